// Three small model tasks of the desktop client, each a built-in plugin action: starter
// prompts for an agent (cached on disk per agent description), the repair of a Mermaid
// diagram that failed to render, and advice on a pending permission request.
//
//   Result<AuxExpertSuggestionsResult> r = RunAuxExpertSuggestions(ctx, deps, req);
//   // r->Cached when the answer came from <data>/cache/expert-suggestions/<key>.json
//
// Mode "prepare" only builds the prompt, "parse" only reads a model output the client sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/chat/aux_title.h"

namespace molvek::chat {

// One starter prompt. Equality compares both strings exactly, which lets a cached list be checked
// against the list that was stored.
struct ExpertSuggestionItem {
  std::string Label;
  std::string Prompt;
  friend bool operator==(const ExpertSuggestionItem&, const ExpertSuggestionItem&) = default;
};

// An empty Mode asks for the full run, with cache, action lookup and model call. "prepare" fills
// in the same defaults and cuts but needs no dispatcher.
struct AuxExpertSuggestionsRequest {
  std::string Mode;
  std::string Name;
  // An empty category reaches the prompt inputs as "Unknown".
  std::string CategoryName;
  std::string Description;
  // Cut to 1200 units for the prompt inputs, so an instruction of 1300 ASCII characters loses its
  // last 100.
  std::string Instruction;
  // Empty falls back to "English". The label is not part of the cache key, so two requests that
  // differ only here share one cached answer.
  std::string LanguageLabel;
  std::string Locale;
  // The client's own key, not the file name. The file key is derived from it and changes with
  // Locale; a blank value turns caching off.
  std::string CacheKey;
  // Skips the cache read but still stores the new answer, so a later plain request finds the
  // refreshed list.
  bool Refresh = false;
  std::string RawOutput;
  // Without a provider a full run that misses the cache returns no items, Enabled true and no
  // error.
  std::optional<AuxProviderConfig> Provider;
};

struct AuxExpertSuggestionsResult {
  std::vector<ExpertSuggestionItem> Items;
  // False when the resolved action is not of the auxiliary-model kind or when the run reports
  // itself disabled. It stays true for a failed run, so a client has to look at Error too.
  bool Enabled = false;
  bool Cached = false;
  // The derived key of 64 characters, not the one the client sent.
  std::string CacheKey;
  std::string Prompt;
  AuxInputs Inputs;
  // Message of a failed model run. A failed action lookup is the error of the Result instead.
  std::string Error;
};

struct AuxMermaidFixRequest {
  std::string Mode;
  std::string Chart;
  // Input for the prompt: what the renderer said about Chart. It is unrelated to Error in the
  // result.
  std::string Error;
  std::string RawOutput;
  std::optional<AuxProviderConfig> Provider;
};

struct AuxMermaidFixResult {
  bool OK = false;
  std::string Fixed;
  std::string Explanation;
  // Stable cause for the client to branch on: "disabled", "api_not_configured", "model_error" or
  // "empty_response". Error adds the message in the "model_error" case.
  std::string ErrorCode;
  std::string Error;
  std::string Prompt;
  AuxInputs Inputs;
};

struct AuxPermissionAdviceRequest {
  std::string Mode;
  std::string LanguageLabel;
  std::string Tool;
  std::string RiskLevel;
  std::string ConfirmationLevel;
  std::string Reason;
  // Free-form JSON. The prompt shows it as text with sorted keys, cut to 800 characters, so a long
  // value may end in the middle of a string; null is shown as "null".
  boost::json::value Params;
  std::string Question;
  std::string RawOutput;
  std::optional<AuxProviderConfig> Provider;
  // Zero means the default of three attempts.
  std::int64_t MaxAttempts = 0;
  // Zero means a first wait of 250 ms, and a negative value retries without waiting.
  std::int64_t BackoffBaseMs = 0;
};

struct AuxPermissionAdviceResult {
  bool OK = false;
  std::string Text;
  // Model calls made. It stays 0, and so is left out of the JSON, when the request ends before the
  // first call.
  std::int64_t Attempts = 0;
  std::string ErrorCode;
  std::string Error;
  std::string Prompt;
  AuxInputs Inputs;
};

base::Result<AuxExpertSuggestionsResult> RunAuxExpertSuggestions(const base::Context& ctx, const AuxDeps& deps,
                                                                 const AuxExpertSuggestionsRequest& req);
// Takes the fields of AuxMermaidFixRequest one by one. Model failures come back as a result with
// OK false, while a missing dispatcher is an error of the Result.
base::Result<AuxMermaidFixResult> RunAuxMermaidFix(const base::Context& ctx, const AuxDeps& deps,
                                                   std::string_view mode, std::string_view chart,
                                                   std::string_view error, std::string_view raw_output,
                                                   const std::optional<AuxProviderConfig>& provider);
// Does not look up the action first, so a disabled plugin shows up only in the run's answer. Only
// blank output is retried; a failed run ends the loop at once.
base::Result<AuxPermissionAdviceResult> RunAuxPermissionAdvice(const base::Context& ctx, const AuxDeps& deps,
                                                               const AuxPermissionAdviceRequest& req);

AuxPrompt BuildExpertSuggestionsPrompt(const AuxExpertSuggestionsRequest& req);
AuxPrompt BuildMermaidFixPrompt(std::string_view chart, std::string_view error);
AuxPrompt BuildPermissionAdvicePrompt(const AuxPermissionAdviceRequest& req);
// Empty when the request's cache key is blank.
std::string BuildExpertSuggestionsCacheKey(const AuxExpertSuggestionsRequest& req);
// Finds the JSON object inside surrounding prose, trims each label and prompt, drops entries with
// a blank label or of the wrong type, and keeps at most six. Unusable output gives an empty list.
std::vector<ExpertSuggestionItem> ParseExpertSuggestionsOutput(std::string_view raw);
// Reads "fixed_chart" and "explanation", both trimmed. Output without a JSON object gives OK false
// with "empty_response".
AuxMermaidFixResult ParseMermaidFixOutput(std::string_view raw);

std::string expertSuggestionsCachePath(std::string_view data_dir, std::string_view key);
// Empty when the file cannot be used, which includes a symbolic link in its place.
std::optional<std::vector<ExpertSuggestionItem>> readExpertSuggestionsCache(std::string_view data_dir,
                                                                            std::string_view key);
// Reports no failure to the caller. Concurrent writers of one key must each leave a whole file,
// and a link at the path must not be written through.
void writeExpertSuggestionsCache(std::string_view data_dir, std::string_view key,
                                 const std::vector<ExpertSuggestionItem>& items, const base::Clock& clock);

}  // namespace molvek::chat

namespace molvek::base {

// These names are the wire format and also the format of the items in the cache file, so a rename
// makes stored answers unreadable.
template <>
struct JsonFields<chat::ExpertSuggestionItem> {
  using T = chat::ExpertSuggestionItem;
  static constexpr std::string_view kName = "ExpertSuggestionItem";
  static constexpr auto kFields = std::make_tuple(JsonField("label", &T::Label), JsonField("prompt", &T::Prompt));
};
template <>
struct JsonFields<chat::AuxExpertSuggestionsRequest> {
  using T = chat::AuxExpertSuggestionsRequest;
  static constexpr std::string_view kName = "AuxExpertSuggestionsRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("mode", &T::Mode), JsonField("name", &T::Name), JsonField("categoryName", &T::CategoryName),
      JsonField("description", &T::Description), JsonField("instruction", &T::Instruction),
      JsonField("languageLabel", &T::LanguageLabel), JsonField("locale", &T::Locale),
      JsonField("cacheKey", &T::CacheKey), JsonField("refresh", &T::Refresh), JsonField("rawOutput", &T::RawOutput),
      JsonField("provider", &T::Provider));
};
// "items" and "enabled" lack kOmitEmpty and therefore appear even when empty or false, as in
// {"items":[],"enabled":false}.
template <>
struct JsonFields<chat::AuxExpertSuggestionsResult> {
  using T = chat::AuxExpertSuggestionsResult;
  static constexpr std::string_view kName = "AuxExpertSuggestionsResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("items", &T::Items), JsonField("enabled", &T::Enabled), JsonField("cached", &T::Cached, kOmitEmpty),
      JsonField("cacheKey", &T::CacheKey, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("inputs", &T::Inputs, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty));
};
template <>
struct JsonFields<chat::AuxMermaidFixRequest> {
  using T = chat::AuxMermaidFixRequest;
  static constexpr std::string_view kName = "AuxMermaidFixRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("mode", &T::Mode), JsonField("chart", &T::Chart), JsonField("error", &T::Error),
                      JsonField("rawOutput", &T::RawOutput), JsonField("provider", &T::Provider));
};
template <>
struct JsonFields<chat::AuxMermaidFixResult> {
  using T = chat::AuxMermaidFixResult;
  static constexpr std::string_view kName = "AuxMermaidFixResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("ok", &T::OK), JsonField("fixed", &T::Fixed, kOmitEmpty),
      JsonField("explanation", &T::Explanation, kOmitEmpty), JsonField("errorCode", &T::ErrorCode, kOmitEmpty),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("inputs", &T::Inputs, kOmitEmpty));
};
template <>
struct JsonFields<chat::AuxPermissionAdviceRequest> {
  using T = chat::AuxPermissionAdviceRequest;
  static constexpr std::string_view kName = "AuxPermissionAdviceRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("mode", &T::Mode), JsonField("languageLabel", &T::LanguageLabel), JsonField("tool", &T::Tool),
      JsonField("riskLevel", &T::RiskLevel), JsonField("confirmationLevel", &T::ConfirmationLevel),
      JsonField("reason", &T::Reason), JsonField("params", &T::Params), JsonField("question", &T::Question),
      JsonField("rawOutput", &T::RawOutput), JsonField("provider", &T::Provider),
      JsonField("maxAttempts", &T::MaxAttempts), JsonField("backoffBaseMs", &T::BackoffBaseMs));
};
// "ok" is written even when false; the other fields vanish when empty, so a client must read a
// missing "attempts" as 0.
template <>
struct JsonFields<chat::AuxPermissionAdviceResult> {
  using T = chat::AuxPermissionAdviceResult;
  static constexpr std::string_view kName = "AuxPermissionAdviceResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("ok", &T::OK), JsonField("text", &T::Text, kOmitEmpty), JsonField("attempts", &T::Attempts, kOmitEmpty),
      JsonField("errorCode", &T::ErrorCode, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty),
      JsonField("prompt", &T::Prompt, kOmitEmpty), JsonField("inputs", &T::Inputs, kOmitEmpty));
};

}  // namespace molvek::base
