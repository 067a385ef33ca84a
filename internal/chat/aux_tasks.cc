/*
 * Runs three small model tasks through plugin actions: starter questions for an agent, repair of a
 * Mermaid diagram and advice on a permission request. Each Run function has a "prepare" mode that
 * only builds the prompt and a "parse" mode that only reads a given answer; any other mode
 * dispatches the action itself. Suggestions and diagram repair first resolve the action and use
 * its timeout, while permission advice has a fixed timeout and repeats blank answers. Suggestions
 * alone are cached on disk. Trouble with the model is reported in the result's fields, and an
 * error is returned for a missing dispatcher or a failed resolve.
 */
#include "internal/chat/aux_tasks.h"

#include <openssl/evp.h>

#include <boost/json.hpp>

#include <chrono>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/chat/history_hints.h"

namespace molvek::chat {
namespace json = boost::json;

namespace {

// 1048576 bytes. It is the size limit handed to the cache read, and a read that fails is treated
// as a cache miss.
constexpr std::size_t kMaxCacheFileBytes = 1 << 20;

// Gives 64 hex digits, or an empty string if the digest fails. Callers take an empty key as "do
// not cache", so a failure here costs a model call and nothing else.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
// Text of blanks alone counts as missing. Otherwise the trimmed text is returned, so " de " gives
// "de".
std::string orDefault(std::string_view s, std::string_view fallback) {
  std::string t = trimmed(s);
  return t.empty() ? std::string(fallback) : t;
}

// The failure text of an answer that carries no model output.
std::string answerError(const pluginRunActionResponse& r) {
  // An error that is present but empty would leave the user without a message, so it is replaced
  // like an absent one.
  return r.Error && !r.Error->empty() ? *r.Error : std::string(kAuxRequestFailed);
}

// The pointer refers into the request's optional and must not be kept beyond it.
const AuxProviderConfig* providerOf(const std::optional<AuxProviderConfig>& p) { return p ? &*p : nullptr; }

// Returns a reference, so a clock set in deps has to outlive the call that uses it.
const base::Clock& clockOf(const AuxDeps& deps) { return deps.Clock != nullptr ? *deps.Clock : base::SystemClock(); }

// Reads the items the plugin has already parsed. A failure gives an empty list and no error, which
// makes RunAuxExpertSuggestions fall back to the raw text. No trimming or length limits are
// applied here.
std::vector<ExpertSuggestionItem> itemsFromParsedJSON(const base::RawJSON& parsed) {
  if (parsed.empty()) return {};
  std::string text = parsed.str();
  // The parser's output may come as a JSON text inside a string.
  if (auto v = base::ParseJSON(text); v && v->is_string()) text = std::string(v->get_string());
  auto items = base::FromJSON<std::vector<ExpertSuggestionItem>>(text);
  return items ? std::move(*items) : std::vector<ExpertSuggestionItem>{};
}

// The content of one cache file. updatedAt records when it was written; the reader does not
// compare it, so entries do not expire by age.
struct CacheFile {
  std::vector<ExpertSuggestionItem> items;
  std::int64_t updatedAt = 0;
};

}  // namespace
}  // namespace molvek::chat

// The specialisation has to stand outside the unnamed namespace and before the first FromJSON or
// ToJSON of a CacheFile, hence the break in the namespaces. Its field names are the keys on disk,
// so renaming one cuts the code off from files already written.
template <>
struct molvek::base::JsonFields<molvek::chat::CacheFile> {
  using T = molvek::chat::CacheFile;
  static constexpr std::string_view kName = "expertSuggestionsCacheFile";
  static constexpr auto kFields = std::make_tuple(JsonField("items", &T::items), JsonField("updatedAt", &T::updatedAt));
};

namespace molvek::chat {

AuxPrompt BuildExpertSuggestionsPrompt(const AuxExpertSuggestionsRequest& req) {
  // The language is the label, else the locale, else English: a blank label with the locale "de"
  // gives "de".
  std::string language = trimmed(req.LanguageLabel);
  if (language.empty()) language = orDefault(req.Locale, "English");
  const std::string name = trimmed(req.Name);
  const std::string category = orDefault(req.CategoryName, "Unknown");
  const std::string description = orDefault(req.Description, "None");
  // Cut to 1200 UTF-16 units before use, so the prompt text and the inputs hold the same shortened
  // instruction.
  const std::string instruction = TruncateUTF16(orDefault(req.Instruction, "None"), 1200);
  AuxPrompt p;
  p.Prompt =
      "You generate concise starter questions for a desktop AI agent picker.\n"
      "Return strict JSON only with this shape: "
      "{\"items\":[{\"label\":\"short label\",\"prompt\":\"one concrete user prompt\"}]}\n"
      "Rules:\n"
      "- Generate 4 to 6 items.\n"
      "- \"label\" must be 2-8 words or Chinese characters.\n"
      "- \"prompt\" must be a practical first message a user can send to this agent.\n"
      "- Use " + language + ".\n"
      "- Do not mention that suggestions are being generated.\n"
      "\n"
      "Agent name: " + name + "\n"
      "Category: " + category + "\n"
      "Description: " + description + "\n"
      "Instruction: " + instruction;
  p.Inputs = {{"language", language},       {"name", name},
              {"category_name", category},  {"description", description},
              {"instruction", instruction}};
  return p;
}

// Without a CacheKey in the request the result is empty and caching is off. Otherwise the trimmed
// fields are hashed together, so an edited instruction leads to a new file and the old entry is no
// longer found, while added outer blanks change nothing.
std::string BuildExpertSuggestionsCacheKey(const AuxExpertSuggestionsRequest& req) {
  if (base::TrimSpace(req.CacheKey).empty()) return {};
  json::object o;
  o["cacheKey"] = trimmed(req.CacheKey);
  o["categoryName"] = trimmed(req.CategoryName);
  o["description"] = trimmed(req.Description);
  o["instruction"] = trimmed(req.Instruction);
  o["locale"] = trimmed(req.Locale);
  o["name"] = trimmed(req.Name);
  // Sorted keys make the hashed text independent of the order of the assignments above. Sorting
  // and escaping are part of the key: changing either can orphan existing cache files.
  const std::string text = canonicalSortedJSON(o, /*escape_html=*/true);
  return text.empty() ? std::string() : sha256Hex(text);
}

// Bad model output is not an error here: text without an object or without an items array gives an
// empty list, and a malformed entry is skipped without losing its neighbours.
std::vector<ExpertSuggestionItem> ParseExpertSuggestionsOutput(std::string_view raw) {
  std::vector<ExpertSuggestionItem> out;
  const std::optional<json::object> obj = extractJSONObject(raw);
  const json::value* items = obj ? obj->if_contains("items") : nullptr;
  if (items == nullptr || !items->is_array()) return out;
  for (const json::value& e : items->get_array()) {
    // The limit counts accepted entries. Of eight entries with two blank labels, the six good ones
    // are all kept.
    if (out.size() >= 6) break;
    const json::object* item = e.if_object();
    if (item == nullptr) continue;
    const json::value* label = item->if_contains("label");
    const json::value* prompt = item->if_contains("prompt");
    if (label == nullptr || prompt == nullptr || !label->is_string() || !prompt->is_string()) continue;
    const std::string_view l = base::TrimSpace(label->get_string());
    const std::string_view p = base::TrimSpace(prompt->get_string());
    if (l.empty() || p.empty()) continue;
    // Blanks are trimmed before the cut, so they do not use up the 24 and 240 UTF-16 units.
    out.push_back({TruncateUTF16(l, 24), TruncateUTF16(p, 240)});
  }
  return out;
}

// An empty path tells both the reader and the writer to do nothing. The key becomes the file name
// unchanged; RunAuxExpertSuggestions passes a hex digest, which holds no separators.
std::string expertSuggestionsCachePath(std::string_view data_dir, std::string_view key) {
  if (base::TrimSpace(data_dir).empty() || base::TrimSpace(key).empty()) return {};
  return base::Join(data_dir, "cache", "expert-suggestions", std::string(key) + ".json");
}

std::optional<std::vector<ExpertSuggestionItem>> readExpertSuggestionsCache(std::string_view data_dir,
                                                                            std::string_view key) {
  const std::string path = expertSuggestionsCachePath(data_dir, key);
  if (path.empty()) return std::nullopt;
  auto data = base::ReadOwnFile(path, kMaxCacheFileBytes);
  if (!data) return std::nullopt;
  auto file = base::FromJSON<CacheFile>(*data);
  // A damaged file and an empty list are both misses, so the model is asked again and a good
  // answer replaces the file.
  if (!file || file->items.empty()) return std::nullopt;
  // The move is written out because returning a member of a local object would otherwise copy the
  // list.
  return std::move(file->items);
}

// Saving is best effort. The suggestions are already in hand, so a failed write is ignored and
// means only that a later request asks the model again.
void writeExpertSuggestionsCache(std::string_view data_dir, std::string_view key,
                                 const std::vector<ExpertSuggestionItem>& items, const base::Clock& clock) {
  const std::string path = expertSuggestionsCachePath(data_dir, key);
  if (path.empty() || items.empty()) return;
  auto text = base::ToJSON(CacheFile{items, base::UnixMilli(clock.Now())});
  if (!text) return;
  // Each write has a temporary file of its own, so two writers of one key never mix their
  // bytes; the last rename wins.
  (void)base::WriteOwnFileAtomic(path, *text, {.mode = 0600, .create_dirs = true, .dir_mode = 0700});
}

base::Result<AuxExpertSuggestionsResult> RunAuxExpertSuggestions(const base::Context& ctx, const AuxDeps& deps,
                                                                 const AuxExpertSuggestionsRequest& req) {
  AuxExpertSuggestionsResult out;
  // Both offline modes return before the dispatcher is looked at, so they work without one.
  // "parse" does not fill the cache either, although "prepare" hands out the key.
  if (req.Mode == "parse") {
    out.Items = ParseExpertSuggestionsOutput(req.RawOutput);
    out.Enabled = true;
    return out;
  }
  if (req.Mode == "prepare") {
    AuxPrompt p = BuildExpertSuggestionsPrompt(req);
    out.Prompt = std::move(p.Prompt);
    out.Inputs = std::move(p.Inputs);
    out.CacheKey = BuildExpertSuggestionsCacheKey(req);
    out.Enabled = true;
    return out;
  }
  if (!deps.Dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  constexpr std::string_view kPlugin = "expert-suggestions";
  constexpr std::string_view kAction = "generate-suggestions";
  MOLVEK_ASSIGN_OR_RETURN(const pluginActionResolution res,
                          dispatchPluginResolveAction(ctx, deps.Dispatch, kPlugin, kAction));
  if (!res.Enabled || res.Action.Kind != kAuxiliaryModelKind) return out;
  const std::string key = BuildExpertSuggestionsCacheKey(req);
  // Refresh skips the read but not the write further down, so a forced run replaces the stored
  // answer.
  if (!key.empty() && !req.Refresh) {
    if (auto cached = readExpertSuggestionsCache(deps.DataDir, key)) {
      out.Items = std::move(*cached);
      out.Enabled = true;
      out.Cached = true;
      out.CacheKey = key;
      return out;
    }
  }
  out.Enabled = true;
  out.CacheKey = key;
  // This check follows the cache lookup, so stored suggestions are still shown without a provider.
  // On a miss the result is enabled but has no items and no error.
  if (!auxProviderConfigured(req.Provider)) return out;

  // Unlike the prompt builder, this has no English fallback: with neither label nor locale the
  // action receives an empty language. The other inputs are passed as the request holds them,
  // untrimmed.
  std::string language = trimmed(req.LanguageLabel);
  if (language.empty()) language = trimmed(req.Locale);
  const AuxInputs inputs = {{"language", language},
                            {"name", req.Name},
                            {"category_name", req.CategoryName},
                            {"description", req.Description},
                            {"instruction", req.Instruction}};
  auto [run_ctx, cancel] = withActionTimeout(ctx, res.Action.TimeoutMs);
  auto run = dispatchPluginRunAction(run_ctx, deps.Dispatch, kPlugin, kAction, inputs, providerOf(req.Provider), false);
  cancel();
  // A failed call still returns a result, with Enabled and CacheKey kept, so the caller can tell a
  // model failure from a feature that is switched off.
  if (!run) {
    out.Error = run.error().Message();
    return out;
  }
  // The run can report the action as disabled even though the resolve did not. Enabled and the key
  // were set before the call and have to be taken back.
  if (!run->Enabled) {
    out.Enabled = false;
    out.CacheKey.clear();
    return out;
  }
  // A missing Raw is a failure, while a present but useless one goes on to the parser and ends as
  // an empty list without an error.
  if (!run->Raw) {
    out.Error = answerError(*run);
    return out;
  }
  out.Items = itemsFromParsedJSON(run->ParsedJSON);
  // The plugin's own parse has precedence; the raw text is read only if that gave nothing.
  if (out.Items.empty()) out.Items = ParseExpertSuggestionsOutput(*run->Raw);
  // Needs no check of its own: an empty key or an empty list makes the write return at once.
  writeExpertSuggestionsCache(deps.DataDir, key, out.Items, clockOf(deps));
  return out;
}

AuxPrompt BuildMermaidFixPrompt(std::string_view chart, std::string_view error) {
  // Chart and error are shortened before they are used, so the prompt text and the inputs agree. A
  // longer chart loses its end.
  const std::string c = truncateRunes(chart, 4096);
  const std::string e = truncateRunes(error, 4000);
  AuxPrompt p;
  p.Prompt =
      "Repair the Mermaid diagram syntax using the rendering error. Return strict JSON only with this shape: "
      "{\"fixed_chart\":\"...\",\"explanation\":\"...\"}. The fixed_chart value must contain only valid Mermaid "
      "source, without markdown fences. Keep explanation short and omit it when there is nothing useful to "
      "say.\n\nRendering error:\n" +
      e + "\n\nOriginal Mermaid source:\n" + c;
  p.Inputs = {{"chart", c}, {"error", e}};
  return p;
}

// Succeeds only with a fixed_chart that is a non-blank string. Unreadable output, a missing field
// and a wrong type all end in "empty_response".
AuxMermaidFixResult ParseMermaidFixOutput(std::string_view raw) {
  AuxMermaidFixResult out;
  const std::optional<json::object> obj = extractJSONObject(raw);
  const json::value* fixed = obj ? obj->if_contains("fixed_chart") : nullptr;
  if (fixed == nullptr || !fixed->is_string() || base::TrimSpace(fixed->get_string()).empty()) {
    out.ErrorCode = "empty_response";
    return out;
  }
  out.OK = true;
  out.Fixed = trimmed(fixed->get_string());
  // The explanation is optional, so one of the wrong type is ignored and the repair still counts.
  // obj is surely set here, because fixed points into it.
  if (const json::value* ex = obj->if_contains("explanation"); ex != nullptr && ex->is_string()) {
    out.Explanation = trimmed(ex->get_string());
  }
  return out;
}

base::Result<AuxMermaidFixResult> RunAuxMermaidFix(const base::Context& ctx, const AuxDeps& deps,
                                                   std::string_view mode, std::string_view chart,
                                                   std::string_view error, std::string_view raw_output,
                                                   const std::optional<AuxProviderConfig>& provider) {
  AuxMermaidFixResult out;
  if (mode == "parse") return ParseMermaidFixOutput(raw_output);
  if (mode == "prepare") {
    AuxPrompt p = BuildMermaidFixPrompt(chart, error);
    out.OK = true;
    out.Prompt = std::move(p.Prompt);
    out.Inputs = std::move(p.Inputs);
    return out;
  }
  if (!deps.Dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  constexpr std::string_view kPlugin = "mermaid-fix";
  constexpr std::string_view kAction = "fix";
  MOLVEK_ASSIGN_OR_RETURN(const pluginActionResolution res,
                          dispatchPluginResolveAction(ctx, deps.Dispatch, kPlugin, kAction));
  // Sets the failure fields on the shared result and returns a copy of it, so each exit below is a
  // single statement.
  auto code = [&](std::string_view c, std::string text = {}) {
    out.ErrorCode = std::string(c);
    out.Error = std::move(text);
    return out;
  };
  // The action is checked before the provider, so a disabled feature reports "disabled" and does
  // not ask the user to configure a provider.
  if (!res.Enabled || res.Action.Kind != kAuxiliaryModelKind) return code("disabled");
  if (!auxProviderConfigured(provider)) return code("api_not_configured");
  // Chart and error go to the action in full; the limits of BuildMermaidFixPrompt apply to the
  // "prepare" mode alone.
  const AuxInputs inputs = {{"chart", std::string(chart)}, {"error", std::string(error)}};
  auto [run_ctx, cancel] = withActionTimeout(ctx, res.Action.TimeoutMs);
  auto run = dispatchPluginRunAction(run_ctx, deps.Dispatch, kPlugin, kAction, inputs, providerOf(provider), false);
  cancel();
  if (!run) return code("model_error", run.error().Message());
  if (!run->Enabled) return code("disabled");
  // Shares "model_error" with a failed call, but the text comes from the plugin's answer. A Raw
  // that holds no usable chart is left to the parser, which reports "empty_response".
  if (!run->Raw) return code("model_error", answerError(*run));
  return ParseMermaidFixOutput(*run->Raw);
}

AuxPrompt BuildPermissionAdvicePrompt(const AuxPermissionAdviceRequest& req) {
  std::string params = canonicalSortedJSON(req.Params, /*escape_html=*/true);
  if (params.empty()) params = "{}";
  // The cut at 800 UTF-16 units can fall inside a value, so the shortened params are text for the
  // model to read and not JSON to parse again.
  params = TruncateUTF16(params, 800);
  AuxPrompt p;
  p.Prompt =
      "You are helping a user review a pending permission request inside a desktop confirmation dialog.\n"
      "\n"
      "Requirements:\n"
      "- Answer in " + req.LanguageLabel + ".\n"
      "- Keep the response compact for a small modal area.\n"
      "- Focus on concrete consequences and a practical recommendation.\n"
      "- Avoid filler, markdown fences and long preambles.\n"
      "- Prefer 2 to 4 short paragraphs or short bullet points.\n"
      "\n"
      "Operation:\n"
      "- Tool: " + req.Tool + "\n"
      "- Risk level: " + req.RiskLevel + "\n"
      "- Confirmation level: " + req.ConfirmationLevel + "\n"
      "- Reason: " + req.Reason + "\n"
      "- Params: " + params + "\n"
      "\n"
      "Question:\n" + req.Question;
  p.Inputs = {{"language", req.LanguageLabel},
              {"tool", req.Tool},
              {"risk_level", req.RiskLevel},
              {"confirmation_level", req.ConfirmationLevel},
              {"reason", req.Reason},
              {"params", params},
              {"question", req.Question}};
  return p;
}

base::Result<AuxPermissionAdviceResult> RunAuxPermissionAdvice(const base::Context& ctx, const AuxDeps& deps,
                                                               const AuxPermissionAdviceRequest& req) {
  AuxPermissionAdviceResult out;
  // attempts tells the caller how many calls were started when the task ended.
  auto code = [&](std::string_view c, std::int64_t attempts, std::string text = {}) {
    out.ErrorCode = std::string(c);
    out.Attempts = attempts;
    out.Error = std::move(text);
    return out;
  };
  if (req.Mode == "parse") {
    out.Text = trimmed(req.RawOutput);
    out.OK = !out.Text.empty();
    if (!out.OK) out.ErrorCode = "empty_response";
    return out;
  }
  // Built before the mode is examined because the dispatching path needs its inputs too; the
  // prompt text itself is used only by "prepare".
  AuxPrompt prompt = BuildPermissionAdvicePrompt(req);
  if (req.Mode == "prepare") {
    out.OK = true;
    out.Prompt = std::move(prompt.Prompt);
    out.Inputs = std::move(prompt.Inputs);
    return out;
  }
  if (!deps.Dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  // Nothing has been sent yet, hence 0 attempts. There is no resolve step in this task, so a
  // disabled action shows only in the answer to a run.
  if (!auxProviderConfigured(req.Provider)) return code("api_not_configured", 0);

  const std::int64_t max_attempts = req.MaxAttempts > 0 ? req.MaxAttempts : 3;
  // Zero means the default of 250 ms. A negative value is kept and turns the waiting off, since
  // the loop sleeps only for a backoff above zero.
  const std::int64_t backoff = req.BackoffBaseMs == 0 ? 250 : req.BackoffBaseMs;
  const base::Clock& clock = clockOf(deps);
  for (std::int64_t attempt = 1; attempt <= max_attempts; ++attempt) {
    // This attempt has not started, so only the earlier ones are counted: a request cancelled
    // before the first call reports 0.
    if (ctx.Cancelled()) return code("cancelled", attempt - 1);
    // Each attempt gets 120 seconds of its own, so an earlier slow answer does not shorten the
    // next try.
    auto [run_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
    auto run = dispatchPluginRunAction(run_ctx, deps.Dispatch, "permission-advice", "explain", prompt.Inputs,
                                       providerOf(req.Provider), false);
    cancel();
    // Cancellation is tested before the error, as a cancelled call would otherwise be shown as a
    // model failure. An answer that arrives after the caller has cancelled is dropped.
    if (ctx.Cancelled() || (!run && base::Is(run.error(), base::ErrCanceled()))) return code("cancelled", attempt);
    // Failed calls, a disabled action and a missing Raw end the loop at once. Only an answer that
    // is blank after trimming is tried again.
    if (!run) return code("model_error", attempt, run.error().Message());
    if (!run->Enabled) return code("disabled", attempt);
    if (!run->Raw) return code("model_error", attempt, answerError(*run));
    if (std::string text = trimmed(*run->Raw); !text.empty()) {
      out.OK = true;
      out.Text = std::move(text);
      out.Attempts = attempt;
      return out;
    }
    // The wait grows with the attempt: with the defaults it is 250 ms after the first and 500 ms
    // after the second. The last attempt has no wait, as nothing follows it.
    if (attempt < max_attempts && backoff > 0) {
      // The sleep takes ctx, and one that does not complete ends the task as "cancelled", counting
      // the attempt just made.
      if (!clock.Sleep(ctx, std::chrono::milliseconds(backoff * attempt))) return code("cancelled", attempt);
    }
  }
  return code("empty_response", max_attempts);
}

}  // namespace molvek::chat
