// The first assistant message of a bot's main session: the primary bot's welcome, a new
// specialist's greeting, the notice after a rotation, in the five application languages,
// and the routine that writes one into a session that has no records yet.
//
//   auto lang = ResolveLanguage(data_dir);                          // "zh-CN" when unset
//   auto seeded = SeedSessionGreetingIfEmpty(ctx, mgr, "", &b, NewContextGreeting(lang));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/bot/record.h"

namespace molvek::session {
class Manager;
}

namespace molvek::bot {

// The normalised `language` of config.toml in the data directory (the default configuration
// when blank); "zh-CN" when the file is missing, unreadable or names none.
std::string ResolveLanguage(std::string_view data_dir);

std::string PrimaryWelcomeGreeting(std::string_view lang);
std::string NewContextGreeting(std::string_view lang);
// Built from the bot's name and the handoff summary or its description.
std::string SpecialistFallbackGreeting(const Bot* b, std::string_view handoff, std::string_view lang);

// Appends text as the first assistant record of the bot's main session when that session
// has no records (or they cannot be read), and records bot_id, lastMessage and updatedAt in
// its conversation meta. False, without error, when nothing was to be written.
base::Result<bool> SeedSessionGreetingIfEmpty(const base::Context& ctx, const session::Manager* mgr,
                                              std::string_view sessions_dir, const Bot* b, std::string_view text);

std::string summarizeHandoffSnippet(std::string_view handoff, std::size_t limit);
std::string truncateRunes(std::string_view text, std::int64_t limit);

}  // namespace molvek::bot
