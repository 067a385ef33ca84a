// The first assistant message of a bot's main session: the primary bot's welcome, a new
// specialist's greeting (configured, written by the model, or fixed) and the notice after a
// rotation, in the five application languages.
//
//   std::string lang = ResolveLanguage(data_dir);
//   std::string text = GenerateSpecialistGreeting(ctx, streamer, cfg, &b, handoff, lang);
//   auto wrote = SeedSessionGreetingIfEmpty(ctx, sessions.get(), "", &b, text);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bot/record.h"
#include "internal/provider/config.h"
#include "internal/provider/stream.h"

namespace molvek::session {
class Manager;
}

namespace molvek::bot {

inline constexpr std::size_t kGreetingHandoffSummaryChars = 110;
inline constexpr std::size_t kGreetingInstructionsChars = 600;
inline constexpr std::size_t kGreetingHandoffChars = 1500;
inline constexpr int kGreetingMaxTokens = 240;
inline constexpr std::chrono::seconds kGreetingModelTimeout{12};
inline constexpr std::size_t kGreetingPreviewChars = 160;

// The configured language of the data directory's config.toml (the default configuration
// when blank); "zh-CN" when the file or its setting is missing, blank or unreadable.
std::string ResolveLanguage(std::string_view data_dir);

std::string PrimaryWelcomeGreeting(std::string_view lang);
std::string NewContextGreeting(std::string_view lang);
// The fixed greeting of a new specialist (b may be null).
std::string SpecialistFallbackGreeting(const Bot* b, std::string_view handoff, std::string_view lang);

struct GreetingPrompt {
  std::string System;
  std::string User;
};
GreetingPrompt BuildSpecialistGreetingPrompt(const Bot* b, std::string_view handoff, std::string_view lang);

// The model's greeting for a new specialist, else the fixed one: never empty, never an error.
// A null streamer means a new driver over cfg's endpoint (none: the fixed greeting).
std::string GenerateSpecialistGreeting(const base::Context& ctx, std::shared_ptr<provider::Streamer> streamer,
                                       const provider::Config& cfg, const Bot* b, std::string_view handoff,
                                       std::string_view lang);

// Writes text as the only record of b's empty main session and patches the session's meta;
// true when it wrote. The emptiness test and the write hold the session log's lock, so two
// seeders of one empty session write one greeting.
base::Result<bool> SeedSessionGreetingIfEmpty(const base::Context& ctx, session::Manager* sessions,
                                              std::string_view sessions_dir, const Bot* b, std::string_view text);

// The greeting record's message JSON (<, > and & escaped).
std::string greetingRecordJSON(std::string_view text);
std::string summarizeHandoffSnippet(std::string_view handoff, std::size_t limit);
std::string truncateRunes(std::string_view text, std::size_t limit);

}  // namespace molvek::bot
