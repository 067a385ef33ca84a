#include "internal/chat/aux_title.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::chat {
namespace json = boost::json;

const base::Error& ErrRPCDispatcherUnavailable() {
  static const base::Error err("rpc dispatcher unavailable");
  return err;
}

bool auxProviderConfigured(const std::optional<AuxProviderConfig>& p) {
  return p.has_value() && !p->APIKey.empty() && !p->Model.empty();
}

namespace {

constexpr std::string_view kTitleSeparator = " \u00b7 ";

const RE2& reChannelIdentPrefix() {
  static const RE2 re("(?i)^[a-z]{1,4}_[a-z0-9]+$");
  return re;
}
const RE2& reChannelIdentDigits() {
  static const RE2 re("^[0-9]{6,}$");
  return re;
}
const RE2& reChannelIdentWA() {
  static const RE2 re(R"((?i)^[0-9a-z._:-]+@(?:s\.whatsapp\.net|g\.us|lid)$)");
  return re;
}
const RE2& reChannelIdentEmail() {
  static const RE2 re("(?i)^[0-9a-z._:-]+@[0-9a-z.-]+$");
  return re;
}
const RE2& reChannelIdentAscii() {
  static const RE2 re("(?i)^[a-z0-9._:-]+$");
  return re;
}
const RE2& reTitlePrefix() {
  static const RE2 re("(?i)^title\\s*[:\uff1a]\\s*");
  return re;
}
const RE2& reMarkdownTitleWrapper() {
  static const RE2 re("^[#*`\"'\u201c\u201d\u2018\u2019\\s]+|[#*`\"'\u201c\u201d\u2018\u2019\\s]+$");
  return re;
}

std::vector<std::string_view> channelTitlePrefixes(std::string_view channel) {
  if (channel == "whatsapp") return {"WhatsApp", "WhatsApp \u7fa4"};
  if (channel == "feishu") return {"\u98de\u4e66\u7fa4", "\u98de\u4e66\u79c1\u4fe1"};
  if (channel == "wecom") return {"\u4f01\u4e1a\u5fae\u4fe1", "\u4f01\u4e1a\u5fae\u4fe1\u7fa4"};
  return {};
}

std::string stringOf(const json::object& o, std::string_view key) { return std::string(stringField(o, key)); }

// Adds "config_path" to every call and runs the action itself on the fixed title provider.
RPCDispatcher hostedTitleDispatcher(const AuxDeps& deps) {
  const std::string config_path = base::Join(deps.DataDir, "config.toml");
  return [plain = deps.Dispatch, runner = deps.TitleProvider, config_path](
             const base::Context& ctx, std::string_view method,
             const json::value* params) -> base::Result<base::RawJSON> {
    if (params == nullptr || !params->is_object()) {
      return base::Unexpected("expected conversation title action parameters");
    }
    json::value extended = *params;
    extended.get_object()["config_path"] = config_path;
    if (method == "plugins.run-action") {
      return runner(ctx, base::RawJSON(json::serialize(extended)));
    }
    if (!plain) return base::Unexpected(ErrRPCDispatcherUnavailable());
    return plain(ctx, method, &extended);
  };
}

template <class T>
base::Result<T> dispatchDecoded(const base::Context& ctx, const RPCDispatcher& dispatch, std::string_view method,
                                const json::object& params) {
  const json::value v = params;
  MOLVEK_ASSIGN_OR_RETURN(base::RawJSON raw, dispatch(ctx, method, &v));
  return base::FromJSON<T>(raw.view());
}

}  // namespace

std::pair<base::Context, base::CancelFunc> withActionTimeout(const base::Context& ctx, std::int64_t timeout_ms) {
  if (timeout_ms > 0) return base::WithTimeout(ctx, std::chrono::milliseconds(timeout_ms));
  return base::WithCancel(ctx);
}

std::string TruncateUTF16(std::string_view text, std::int64_t max_units) {
  if (max_units < 1) return {};
  std::vector<char32_t> runes;
  std::int64_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text.substr(at));
    at += r.width;
    runes.push_back(r.rune);
    units += r.rune > 0xFFFF ? 2 : 1;
  }
  if (units <= max_units) return std::string(text);
  std::string out;
  std::int64_t used = 0;
  for (char32_t r : runes) {
    const std::int64_t w = r > 0xFFFF ? 2 : 1;
    // A pair cut after its high half loses that half too.
    if (used + w > max_units) break;
    base::AppendRune(out, r);
    used += w;
  }
  return out;
}

std::optional<json::object> extractJSONObject(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  if (text.starts_with("```")) {
    if (std::size_t nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    if (std::size_t fence = text.rfind("```"); fence != std::string_view::npos) text = text.substr(0, fence);
    text = base::TrimSpace(text);
  }
  if (auto v = base::ParseJSON(text); v && v->is_object()) return std::move(v->get_object());
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  if (auto v = base::ParseJSON(text.substr(open, close - open + 1)); v && v->is_object()) {
    return std::move(v->get_object());
  }
  return std::nullopt;
}

std::string normalizeConversationTitle(std::string_view text) { return collapseWhitespace(text); }

std::string extractChannelTitlePrefix(std::string_view title, std::string_view channel) {
  const std::vector<std::string_view> labels = channelTitlePrefixes(channel);
  if (labels.empty() || normalizeConversationTitle(title).empty()) return {};
  std::string_view head = title;
  if (std::size_t sep = title.find(kTitleSeparator); sep != std::string_view::npos) head = title.substr(0, sep);
  for (std::string_view label : labels) {
    if (head == label) return std::string(label);
  }
  return {};
}

bool looksLikeChannelIdentifier(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return false;
  return RE2::FullMatch(t, reChannelIdentPrefix()) || RE2::FullMatch(t, reChannelIdentDigits()) ||
         RE2::FullMatch(t, reChannelIdentWA()) || RE2::FullMatch(t, reChannelIdentEmail()) ||
         RE2::FullMatch(t, reChannelIdentAscii());
}

bool IsDefaultChannelConversationTitle(std::string_view title, std::string_view channel) {
  const std::string label = extractChannelTitlePrefix(title, channel);
  if (label.empty()) return false;
  const std::string normalized = normalizeConversationTitle(title);
  const std::size_t lead = label.size() + kTitleSeparator.size();
  if (normalized.size() <= lead) return false;
  return looksLikeChannelIdentifier(std::string_view(normalized).substr(lead));
}

std::string BuildConversationTitleForDisplay(std::string_view title, std::string_view channel,
                                             std::string_view current_title) {
  std::string t = normalizeConversationTitle(title);
  if (t.empty()) return t;
  const std::string label = extractChannelTitlePrefix(current_title, channel);
  if (label.empty()) return t;
  return label + std::string(kTitleSeparator) + t;
}

bool IsTitleEligible(const json::object* conversation) {
  if (conversation == nullptr) return false;
  if (stringField(*conversation, "titleSource") == "manual") return false;
  const json::value* title = conversation->if_contains("title");
  if (title == nullptr || !title->is_string() || base::TrimSpace(title->get_string()).empty()) return true;
  return IsDefaultChannelConversationTitle(title->get_string(), stringField(*conversation, "channel"));
}

AuxPrompt BuildTitlePrompt(std::string_view user_message, std::string_view assistant_message) {
  const std::string user = truncateRunes(base::TrimSpace(user_message), 500);
  const std::string assistant = truncateRunes(base::TrimSpace(assistant_message), 500);
  AuxPrompt p;
  p.Prompt =
      "Based on this conversation, generate a short title of 7-8 words or characters maximum. Write the title in "
      "the language of the User message. The Assistant reply is context only and does not choose the title "
      "language. Output only the title. If possible, return JSON exactly like {\"title\":\"...\"} with no extra "
      "keys, no markdown, no explanation.\n\nUser: " +
      user + "\nAssistant: " + assistant;
  p.Inputs = {{"user_message", user}, {"assistant_message", assistant}};
  return p;
}

std::string ParseTitleOutput(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return {};
  std::string candidate(trimmed);
  if (auto obj = extractJSONObject(trimmed)) {
    const json::value* t = obj->if_contains("title");
    if (t != nullptr && t->is_string() && !base::TrimSpace(t->get_string()).empty()) {
      candidate = std::string(base::TrimSpace(t->get_string()));
    }
  }
  std::string_view rest = candidate;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      candidate = std::string(line);
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  RE2::Replace(&candidate, reTitlePrefix(), "");
  RE2::GlobalReplace(&candidate, reMarkdownTitleWrapper(), "");
  candidate = collapseWhitespace(candidate);
  if (base::RuneCount(candidate) > 60) candidate = std::string(base::TrimSpace(truncateRunes(candidate, 60)));
  return candidate;
}

std::string FallbackTitle(std::string_view user_message) {
  return std::string(base::TrimSpace(truncateRunes(collapseWhitespace(user_message), 30)));
}

base::Result<pluginActionResolution> dispatchPluginResolveAction(const base::Context& ctx,
                                                                 const RPCDispatcher& dispatch,
                                                                 std::string_view plugin, std::string_view action) {
  json::object params;
  params["name"] = plugin;
  params["source"] = "builtin";
  params["action"] = action;
  return dispatchDecoded<pluginActionResolution>(ctx, dispatch, "plugins.resolve-action", params);
}

base::Result<pluginRunActionResponse> dispatchPluginRunAction(const base::Context& ctx, const RPCDispatcher& dispatch,
                                                              std::string_view plugin, std::string_view action,
                                                              const AuxInputs& inputs,
                                                              const AuxProviderConfig* provider, bool fallback_only) {
  json::object params;
  params["name"] = plugin;
  params["source"] = "builtin";
  params["action"] = action;
  json::object in;
  for (const auto& [k, v] : inputs) in[k] = v;
  params["inputs"] = std::move(in);
  if (fallback_only) {
    params["fallback_only"] = true;
  } else if (provider != nullptr) {
    params["provider_type"] = "openai-compatible";
    params["api_key"] = provider->APIKey;
    if (!provider->BaseURL.empty()) params["base_url"] = provider->BaseURL;
    params["model"] = provider->Model;
    if (!provider->DefaultHeaders.empty()) {
      json::object headers;
      for (const auto& [k, v] : provider->DefaultHeaders) headers[k] = v;
      params["default_headers"] = std::move(headers);
    }
    params["inference"] = json::object{{"api_protocol", "chat_completions"}};
  }
  return dispatchDecoded<pluginRunActionResponse>(ctx, dispatch, "plugins.run-action", params);
}

base::Result<AuxTitleResult> RunAuxTitle(const base::Context& ctx, const AuxDeps& deps, const AuxTitleRequest& req) {
  AuxTitleResult out;
  auto status = [&](std::string_view s) {
    out.Status = std::string(s);
    return out;
  };
  if (req.Mode == "prepare") {
    AuxPrompt p = BuildTitlePrompt(req.UserMessage, req.AssistantMessage);
    out.Prompt = std::move(p.Prompt);
    out.Inputs = std::move(p.Inputs);
    return status("prepared");
  }
  if (req.Mode == "parse") {
    out.Title = ParseTitleOutput(req.RawOutput);
    if (out.Title.empty()) {
      out.Title = FallbackTitle(req.UserMessage);
      out.UsedFallback = !out.Title.empty();
    }
    return status(out.Title.empty() ? "skipped" : "generated");
  }
  if (!deps.Dispatch) return base::Unexpected(ErrRPCDispatcherUnavailable());
  const RPCDispatcher dispatch = deps.TitleProvider ? hostedTitleDispatcher(deps) : deps.Dispatch;
  constexpr std::string_view kPlugin = "conversation-title";
  constexpr std::string_view kAction = "generate-title";

  MOLVEK_ASSIGN_OR_RETURN(const pluginActionResolution first, dispatchPluginResolveAction(ctx, dispatch, kPlugin, kAction));
  if (!first.Enabled) return status("disabled");
  if (first.Action.Kind != kAuxiliaryModelKind) return status("skipped");
  if (ctx.Cancelled()) return status("cancelled");

  const bool storing = !req.SkipMetaPersist && deps.SessionManager != nullptr && !base::TrimSpace(req.SessionID).empty();
  std::string sessions_dir;
  std::string title_before;
  if (storing) {
    sessions_dir = deps.SessionManager->ResolveSessionsDir(req.SessionsDir);
    MOLVEK_ASSIGN_OR_RETURN(const std::optional<json::object> conv,
                            deps.SessionManager->ReadConversation(sessions_dir, req.SessionID, req.ProcessEpoch));
    if (!conv || !IsTitleEligible(&*conv)) return status("skipped");
    title_before = stringOf(*conv, "title");
  }

  const AuxInputs inputs = {{"user_message", req.UserMessage}, {"assistant_message", req.AssistantMessage}};
  std::string title;
  if (deps.TitleProvider || auxProviderConfigured(req.Provider)) {
    auto [run_ctx, cancel] = withActionTimeout(ctx, first.Action.TimeoutMs);
    auto run = dispatchPluginRunAction(run_ctx, dispatch, kPlugin, kAction, inputs,
                                       req.Provider ? &*req.Provider : nullptr, false);
    cancel();
    if (!run) {
      if (ctx.Cancelled()) return status("cancelled");
      out.Warning = run.error().Message();
    } else {
      if (!run->Enabled) return status("disabled");
      if (run->Error) out.Warning = *run->Error;
      if (run->Value.is_string()) title = std::string(base::TrimSpace(run->Value.get_string()));
      out.UsedFallback = run->UsedFallback;
    }
  }
  if (ctx.Cancelled()) return status("cancelled");
  if (title.empty()) {
    auto run = dispatchPluginRunAction(ctx, dispatch, kPlugin, kAction, inputs, nullptr, true);
    if (!run) {
      if (ctx.Cancelled()) return status("cancelled");
      title = FallbackTitle(req.UserMessage);
      out.UsedFallback = !title.empty();
    } else {
      if (!run->Enabled) return status("disabled");
      if (run->Value.is_string()) title = std::string(base::TrimSpace(run->Value.get_string()));
      out.UsedFallback = true;
    }
  }
  if (title.empty()) return status("skipped");
  if (!storing) {
    out.Title = std::move(title);
    return status("generated");
  }

  MOLVEK_ASSIGN_OR_RETURN(const pluginActionResolution again, dispatchPluginResolveAction(ctx, dispatch, kPlugin, kAction));
  if (!again.Enabled) return status("disabled");
  if (ctx.Cancelled() || again.CurrentHash != first.CurrentHash) return status("cancelled");
  MOLVEK_ASSIGN_OR_RETURN(const std::optional<json::object> conv,
                          deps.SessionManager->ReadConversation(sessions_dir, req.SessionID, req.ProcessEpoch));
  if (!conv || !IsTitleEligible(&*conv) || stringOf(*conv, "title") != title_before) return status("skipped");
  std::string display = BuildConversationTitleForDisplay(title, stringField(*conv, "channel"), stringOf(*conv, "title"));
  if (display.empty()) return status("skipped");
  json::object patch;
  patch["title"] = display;
  patch["titleSource"] = "automatic";
  MOLVEK_RETURN_IF_ERROR(deps.SessionManager->UpdateConversation(sessions_dir, req.SessionID, patch, req.ProcessEpoch));
  out.Title = std::move(display);
  return status("generated");
}

}  // namespace molvek::chat
