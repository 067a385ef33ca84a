/*
 * Turns chat-channel bindings into a canonical form and into JSON summaries with masked secrets,
 * and builds the owner part of a bot's prompt. The normalisers are strict: they trim, fill in
 * defaults and return an error for an unknown policy, domain or scope, except the WhatsApp one,
 * which has nothing to refuse. The summary builders accept configs that were never normalised, so
 * they repeat the trimming and use a default where a normaliser would fail. Both sides share the
 * policy tables and NormalizeListenScope, which keeps their idea of a valid value the same. No
 * state is kept between calls.
 */
#include "internal/bot/bindings.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/validate.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

// Entries must be lower case, because the input is lowered before OneOf compares it exactly.
constexpr std::array<std::string_view, 5> kGroupPolicies = {"open", "disabled", "allowlist", "blacklist",
                                                            "admin_only"};
// A fallback passed along with a table has to be one of its entries. "mention", the Slack
// fallback, is only in this table, so checking Slack against kGroupPolicies would turn every empty
// policy into an error.
constexpr std::array<std::string_view, 6> kSlackGroupPolicies = {"open",      "mention",   "disabled",
                                                                 "allowlist", "blacklist", "admin_only"};
// Slack's published prefixes of app-level tokens and of bot tokens, tried in this order.
constexpr std::array<std::string_view, 2> kSlackTokenPrefixes = {"xapp-", "xoxb-"};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& values, std::string_view v) {
  return std::find(values.begin(), values.end(), v) != values.end();
}

template <std::size_t N>
base::Result<std::string> GroupPolicy(std::string_view channel, std::string_view raw, std::string_view fallback,
                                      const std::array<std::string_view, N>& allowed) {
  // The strict form, used when normalising. An empty policy becomes the fallback and still goes
  // through the table check, while the error quotes the raw text. For example, " AllowList " gives
  // "allowlist", and "admins" is refused.
  std::string p = base::ToLower(base::TrimSpace(raw));
  if (p.empty()) p = std::string(fallback);
  if (!OneOf(allowed, p)) return Unexpected(Errorf("%w: invalid %s.group_policy %q", ErrInvalidInput(), channel, raw));
  return p;
}

template <std::size_t N>
std::string SummaryPolicy(std::string_view raw, std::string_view fallback,
                          const std::array<std::string_view, N>& allowed) {
  // The lenient counterpart of GroupPolicy: an empty or unknown policy yields the fallback, so a
  // summary can be built from a config that would not pass normalisation.
  std::string p = base::ToLower(base::TrimSpace(raw));
  return OneOf(allowed, p) ? p : std::string(fallback);
}

boost::json::array List(const std::vector<std::string>& in) {
  boost::json::array out;
  for (const auto& s : dedupeStrings(in)) out.emplace_back(s);
  return out;
}

// An empty value leaves the key out altogether, so readers of a summary have to treat a missing
// key as empty. PutList and PutMap follow the same rule.
void PutString(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutList(boost::json::object& o, std::string_view key, const std::vector<std::string>& v) {
  // The emptiness test looks at the deduplicated list, not at the input.
  auto list = List(v);
  if (!list.empty()) o[key] = std::move(list);
}
void PutMap(boost::json::object& o, std::string_view key, const StringMap& m) {
  if (m.empty()) return;
  boost::json::object out;
  for (const auto& [k, v] : m) out[k] = v;
  o[key] = std::move(out);
}
// Constant values: the builders see only the configuration and know nothing about a live
// connection.
void PutDisconnected(boost::json::object& o) {
  o["status"] = "disconnected";
  o["connected"] = false;
}

}  // namespace

base::Result<ListenScopes> normalizeListenScopes(std::string_view channel, std::string_view default_scope,
                                                 const StringMap& overrides);

namespace {
// The member lists and listen scopes that Feishu, WeCom and Slack bindings share.
template <class C>
base::Status NormalizeMembersAndScopes(std::string_view channel, const C& in, C& out) {
  // Scopes come first because they are the one part that can be refused; on an error the function
  // returns before it has written anything to out.
  MOLVEK_ASSIGN_OR_RETURN(auto scopes, normalizeListenScopes(channel, in.ListenScope, in.GroupListenScopes));
  out.ListenScope = scopes.Scope;
  out.GroupListenScopes = std::move(scopes.Overrides);
  out.AllowedUsers = dedupeStrings(in.AllowedUsers);
  out.BlockedUsers = dedupeStrings(in.BlockedUsers);
  out.Admins = dedupeStrings(in.Admins);
  return base::OkStatus();
}

// The members, scopes and connection fields of the Feishu and WeCom summaries.
template <class C>
void PutMembersAndScopes(boost::json::object& o, const C& c) {
  PutList(o, "allowed_users", c.AllowedUsers);
  PutList(o, "blocked_users", c.BlockedUsers);
  PutList(o, "admins", c.Admins);
  // With no override map and no chat id this is the scope for the binding as a whole. It comes out
  // as "mention" or "all" even when the stored value is empty or unknown.
  o["listen_scope"] = EffectiveListenScope(c.ListenScope, nullptr, "");
  PutMap(o, "group_listen_scopes", c.GroupListenScopes);
  PutDisconnected(o);
}
}  // namespace

// ---- listen scopes ----

std::pair<std::string, bool> NormalizeListenScope(std::string_view raw) {
  // The flag separates unset from refused, since both carry an empty string: "" gives ("", true)
  // and "none" gives ("", false). Callers rely on this to apply their own default to the first and
  // to reject or pass over the second. " At " gives ("mention", true).
  std::string v = base::ToLower(base::TrimSpace(raw));
  if (v.empty()) return {"", true};
  if (v == "at" || v == "mention" || v == "mention_only") return {"mention", true};
  if (v == "all") return {"all", true};
  return {"", false};
}

std::string EffectiveListenScope(std::string_view default_scope, const StringMap* overrides,
                                 std::string_view chat_id) {
  // The most specific setting wins: the chat's override, then the default scope, then "mention".
  // An empty or unrecognised value falls through to the next level instead of failing. With
  // default "all" and the override chat-1 = "at", chat-1 gets "mention" and chat-2 gets "all".
  std::string chat = Trim(chat_id);
  if (!chat.empty() && overrides != nullptr) {
    // Only the chat id is trimmed here; map keys are compared as stored. normalizeListenScopes
    // trims the keys, so lookups expect its output.
    if (auto it = overrides->find(chat); it != overrides->end()) {
      auto [scope, ok] = NormalizeListenScope(it->second);
      if (ok && !scope.empty()) return scope;
    }
  }
  auto [scope, ok] = NormalizeListenScope(default_scope);
  if (ok && !scope.empty()) return scope;
  return "mention";
}

base::Result<ListenScopes> normalizeListenScopes(std::string_view channel, std::string_view default_scope,
                                                 const StringMap& overrides) {
  // Unlike EffectiveListenScope, this refuses an unknown scope, and one bad override fails the
  // whole call.
  auto [scope, ok] = NormalizeListenScope(default_scope);
  if (!ok) {
    return Unexpected(Errorf("%w: invalid %s.listen_scope %q (expected mention or all)", ErrInvalidInput(), channel,
                             default_scope));
  }
  // An unset default is written out as "mention", so Scope is never empty in a successful result.
  ListenScopes out{scope.empty() ? "mention" : scope, {}};
  for (const auto& [raw_key, raw_value] : overrides) {
    std::string key = Trim(raw_key);
    // A blank key is skipped before its value is examined, so a bad value under it raises no
    // error.
    if (key.empty()) continue;
    auto [v, accepted] = NormalizeListenScope(raw_value);
    if (!accepted) {
      return Unexpected(Errorf("%w: invalid %s.group_listen_scopes[%s] %q (expected mention or all)",
                               ErrInvalidInput(), channel, key, raw_value));
    }
    // An unset override is dropped, which makes that chat follow the default. Raw keys that trim
    // to the same text share one entry, and the last non-empty value visited stays.
    if (!v.empty()) out.Overrides[key] = v;
  }
  return out;
}

// ---- normalisers ----

base::Result<FeishuConfig> NormalizeFeishuConfig(const FeishuConfig& c) {
  // The result starts from a default-constructed config, so a field that is not assigned below
  // comes back with its default value. The domain, the policy and the scopes are checked in that
  // order, and the first failure is the one returned.
  FeishuConfig out;
  out.Enabled = c.Enabled;
  std::string domain = base::ToLower(base::TrimSpace(c.Domain));
  if (domain.empty()) domain = "feishu";
  if (domain != "feishu" && domain != "lark") {
    return Unexpected(Errorf("%w: invalid feishu.domain %q (expected feishu or lark)", ErrInvalidInput(), c.Domain));
  }
  MOLVEK_ASSIGN_OR_RETURN(out.GroupPolicy, GroupPolicy("feishu", c.GroupPolicy, "open", kGroupPolicies));
  MOLVEK_RETURN_IF_ERROR(NormalizeMembersAndScopes("feishu", c, out));
  out.Domain = domain;
  out.AppID = Trim(c.AppID);
  out.AppSecret = Trim(c.AppSecret);
  out.OwnerOpenID = Trim(c.OwnerOpenID);
  return out;
}

base::Result<WeComBindingConfig> NormalizeWeComConfig(const WeComBindingConfig& c) {
  WeComBindingConfig out;
  out.Enabled = c.Enabled;
  MOLVEK_ASSIGN_OR_RETURN(out.GroupPolicy, GroupPolicy("wecom", c.GroupPolicy, "open", kGroupPolicies));
  out.WebsocketURL = Trim(c.WebsocketURL);
  // The default address becomes part of the normalised config. BuildWeComSummary applies the same
  // fallback for configs that did not pass through here.
  if (out.WebsocketURL.empty()) out.WebsocketURL = std::string(kDefaultWeComWebsocketURL);
  MOLVEK_RETURN_IF_ERROR(NormalizeMembersAndScopes("wecom", c, out));
  out.BotID = Trim(c.BotID);
  out.Secret = Trim(c.Secret);
  out.OwnerUserID = Trim(c.OwnerUserID);
  return out;
}

base::Result<SlackConfig> NormalizeSlackConfig(const SlackConfig& c) {
  SlackConfig out;
  out.Enabled = c.Enabled;
  MOLVEK_ASSIGN_OR_RETURN(out.GroupPolicy, GroupPolicy("slack", c.GroupPolicy, "mention", kSlackGroupPolicies));
  MOLVEK_RETURN_IF_ERROR(NormalizeMembersAndScopes("slack", c, out));
  out.AppToken = Trim(c.AppToken);
  out.BotToken = Trim(c.BotToken);
  out.TeamID = Trim(c.TeamID);
  out.TeamName = Trim(c.TeamName);
  out.BotUserID = Trim(c.BotUserID);
  out.BotName = Trim(c.BotName);
  out.OwnerUserID = Trim(c.OwnerUserID);
  // Channel lists are not covered by the shared member helper, so they are deduplicated here.
  out.AllowedChannels = dedupeStrings(c.AllowedChannels);
  return out;
}

WhatsAppBindingConfig NormalizeWhatsAppConfig(const WhatsAppBindingConfig& c) {
  // Starts from a full copy, unlike the other normalisers, so fields not touched here pass through
  // unchanged. Nothing can be refused, hence the plain return value instead of a Result.
  WhatsAppBindingConfig out = c;
  out.DefaultSendChannelRef = Trim(c.DefaultSendChannelRef);
  return out;
}

// Bindings are values: a copy is independent of its source.
std::optional<FeishuConfig> CloneFeishuConfig(const std::optional<FeishuConfig>& c) { return c; }
std::optional<WeComBindingConfig> CloneWeComConfig(const std::optional<WeComBindingConfig>& c) { return c; }
std::optional<SlackConfig> CloneSlackConfig(const std::optional<SlackConfig>& c) { return c; }
std::optional<WhatsAppBindingConfig> CloneWhatsAppConfig(const std::optional<WhatsAppBindingConfig>& c) { return c; }

// Both halves are required, and one made of whitespace counts as missing, so the answer is the
// same before and after normalisation. A null config has no credentials.
bool HasFeishuCredentials(const FeishuConfig* c) {
  return c != nullptr && !base::TrimSpace(c->AppID).empty() && !base::TrimSpace(c->AppSecret).empty();
}
bool HasWeComCredentials(const WeComBindingConfig* c) {
  return c != nullptr && !base::TrimSpace(c->BotID).empty() && !base::TrimSpace(c->Secret).empty();
}
bool HasSlackCredentials(const SlackConfig* c) {
  return c != nullptr && !base::TrimSpace(c->AppToken).empty() && !base::TrimSpace(c->BotToken).empty();
}
// The order of the tests matters: the pointer and the optional are checked before either is
// dereferenced. Enabled is not consulted, so a binding that is switched off still counts while it
// holds its credentials.
bool HasFeishuBinding(const Bot* b) { return b != nullptr && b->Feishu && HasFeishuCredentials(&*b->Feishu); }
bool HasWeComBinding(const Bot* b) { return b != nullptr && b->WeCom && HasWeComCredentials(&*b->WeCom); }
bool HasSlackBinding(const Bot* b) { return b != nullptr && b->Slack && HasSlackCredentials(&*b->Slack); }

namespace {
// The last n code points of s.
std::string_view LastChars(std::string_view s, std::size_t n) {
  // Steps back a whole code point at a time, so a multi-byte character is not cut in half. When s
  // has fewer than n characters the walk stops at the start and all of s is returned. The result
  // points into s and must not outlive its buffer.
  std::size_t end = s.size();
  while (n > 0 && end > 0) {
    end -= base::DecodeLastRune(s.substr(0, end)).width;
    --n;
  }
  return s.substr(end);
}
}  // namespace

std::string MaskSecret(std::string_view secret) {
  std::string_view t = base::TrimSpace(secret);
  if (t.empty()) return "";
  // With four characters or fewer, the visible tail would be the entire secret, so it is hidden
  // completely: "abcd" gives "****" and "abcdef" gives "****cdef". The number of stars is fixed
  // and does not reflect the length. A blank secret gives "", which makes PutString omit the key.
  if (base::RuneCount(t) <= 4) return "****";
  return "****" + std::string(LastChars(t, 4));
}

std::string MaskSlackToken(std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (t.empty()) return "";
  for (auto prefix : kSlackTokenPrefixes) {
    if (!t.starts_with(prefix)) continue;
    // The length test applies to what follows the prefix, otherwise a short token would show all
    // of its remainder. "xoxb-12" gives "xoxb-****" and "xapp-abcdef" gives "xapp-****cdef". A
    // token with neither prefix is masked like any other secret.
    std::string_view rest = t.substr(prefix.size());
    if (base::RuneCount(rest) <= 4) return std::string(prefix) + "****";
    return std::string(prefix) + "****" + std::string(LastChars(rest, 4));
  }
  return MaskSecret(t);
}

boost::json::object BuildFeishuSummary(const FeishuConfig& c) {
  boost::json::object o;
  o["enabled"] = c.Enabled;
  // Means that both credentials are present; whether the binding is switched on is reported
  // separately under "enabled".
  o["configured"] = HasFeishuCredentials(&c);
  // Whatever is not "lark" is shown as "feishu", including a domain that NormalizeFeishuConfig
  // would refuse.
  o["domain"] = base::ToLower(base::TrimSpace(c.Domain)) == "lark" ? "lark" : "feishu";
  PutString(o, "app_id", Trim(c.AppID));
  PutString(o, "app_secret_masked", MaskSecret(c.AppSecret));
  PutString(o, "owner_open_id", Trim(c.OwnerOpenID));
  o["group_policy"] = SummaryPolicy(c.GroupPolicy, "open", kGroupPolicies);
  PutMembersAndScopes(o, c);
  return o;
}

boost::json::object BuildWeComSummary(const WeComBindingConfig& c) {
  boost::json::object o;
  o["enabled"] = c.Enabled;
  o["configured"] = HasWeComCredentials(&c);
  PutString(o, "bot_id", Trim(c.BotID));
  PutString(o, "secret_masked", MaskSecret(c.Secret));
  std::string url = Trim(c.WebsocketURL);
  o["websocket_url"] = url.empty() ? std::string(kDefaultWeComWebsocketURL) : url;
  PutString(o, "owner_user_id", Trim(c.OwnerUserID));
  o["group_policy"] = SummaryPolicy(c.GroupPolicy, "open", kGroupPolicies);
  PutMembersAndScopes(o, c);
  return o;
}

boost::json::object BuildWhatsAppSummary(const WhatsAppBindingConfig& c) {
  boost::json::object o;
  o["enabled"] = c.Enabled;
  std::string ref = Trim(c.DefaultSendChannelRef);
  // There is no credential pair to test here, so being enabled or naming a default channel is
  // enough. A disabled binding whose reference is only spaces gives false.
  o["configured"] = c.Enabled || !ref.empty();
  o["auto_reply"] = c.AutoReply;
  o["allow_self_chat"] = c.AllowSelfChat;
  PutString(o, "default_send_channel_ref", ref);
  o["state"] = "disconnected";
  PutDisconnected(o);
  return o;
}

boost::json::object BuildSlackSummary(const SlackConfig& c) {
  boost::json::object o;
  o["enabled"] = c.Enabled;
  o["configured"] = HasSlackCredentials(&c);
  // "configured" needs both tokens; these two flags show which one is missing.
  o["has_app_token"] = !base::TrimSpace(c.AppToken).empty();
  o["has_bot_token"] = !base::TrimSpace(c.BotToken).empty();
  PutString(o, "app_token_masked", MaskSlackToken(c.AppToken));
  PutString(o, "bot_token_masked", MaskSlackToken(c.BotToken));
  PutString(o, "team_id", Trim(c.TeamID));
  PutString(o, "team_name", Trim(c.TeamName));
  PutString(o, "bot_user_id", Trim(c.BotUserID));
  PutString(o, "bot_name", Trim(c.BotName));
  PutString(o, "owner_user_id", Trim(c.OwnerUserID));
  o["group_policy"] = SummaryPolicy(c.GroupPolicy, "mention", kSlackGroupPolicies);
  // These keys are written one by one because their order differs from PutMembersAndScopes: the
  // scopes precede the member lists, and allowed_channels sits before admins. boost::json::object
  // keeps insertion order, so moving a line changes the serialised summary.
  o["listen_scope"] = EffectiveListenScope(c.ListenScope, nullptr, "");
  PutMap(o, "group_listen_scopes", c.GroupListenScopes);
  PutList(o, "allowed_users", c.AllowedUsers);
  PutList(o, "blocked_users", c.BlockedUsers);
  PutList(o, "allowed_channels", c.AllowedChannels);
  PutList(o, "admins", c.Admins);
  PutDisconnected(o);
  return o;
}

// ---- owner prompt ----

std::string PrimaryPromptGuidance(const Bot* b) {
  // A null bot takes the same branch as one the user has named, so b->Name is read only through a
  // valid pointer.
  std::string named = b == nullptr || b->NamedByUser
                          ? "The user can rename you or any specialist Bot at any time via `bot__update`."
                          : base::Sprintf(
                                "Your current placeholder name is %q and the user has not named you yet. On your first "
                                "natural opportunity, gently ask whether they would like to give you a name, and "
                                "remind them that they can rename you or any Bot at any time (use `bot__update` when "
                                "they pick a name).",
                                b->Name);
  // The tool names and `handoff_context` are plain text inside the prompt, so the compiler will
  // not notice if a tool is renamed; this wording has to be changed along with it.
  return "## Bot Management\n" + named +
         "\nWhen the user asks to create a new specialist Bot:\n"
         "1. Call `bot__list` first to avoid creating a duplicate role.\n"
         "2. Suggest a concise, fitting name and short description, and lightly confirm whether to bind a workspace "
         "(`pinned` directory vs `default` or `none`) and which plugins or skills to attach.\n"
         "3. Once confirmed (or when the user already provided the details), proactively distill relevant background "
         "from the current conversation (user goals, project paths, agreed conventions, constraints, and pending "
         "follow-ups) into `handoff_context` when calling `bot__create` so the new specialist starts with full "
         "context.\n"
         "4. In your reply to the user, naturally mention that you have handed over the relevant context to the new "
         "specialist Bot.";
}

// Collects the sections in a fixed order: identity, instructions, memory, bot management, archived
// context. Instructions and memory are left out when blank, so no bare heading appears, and a null
// bot gives an empty string.
std::string OwnerPromptSection(const Bot* b, bool memory_writable, std::optional<std::string_view> memory) {
  if (b == nullptr) return "";
  std::vector<std::string> sections;
  std::string identity = "## Active Bot Identity\n- Name: " + b->Name + "\n- Role: " + b->RoleKind;
  if (std::string d = Trim(b->Description); !d.empty()) identity += "\n- Description: " + d;
  sections.push_back(std::move(identity));
  if (std::string p = Trim(b->SystemPrompt); !p.empty()) sections.push_back("## Bot Instructions\n" + p);
  // Absent memory and blank memory lead to the same prompt.
  if (memory) {
    if (std::string m = Trim(*memory); !m.empty()) sections.push_back("## Bot Dedicated Memory\n" + m);
  }
  // Only the primary role gets the steps for creating specialists; any other RoleKind gets the
  // short renaming note.
  sections.push_back(b->RoleKind == kRolePrimary
                         ? PrimaryPromptGuidance(b)
                         : "## Bot Management\nThe user can rename you at any time; call `bot__update` with your own "
                           "id and the new name when requested.");
  // memory_writable changes just the middle sentence, so a session that cannot save is not told to
  // call `bot__remember`. The leading std::string is needed because two string literals cannot be
  // joined with +.
  sections.push_back(
      std::string("## Memory & Archived Context\n") +
      "You have your own dedicated long-term `MEMORY.md` that persists across `/new` context resets and stays "
      "isolated from other Bots. " +
      (memory_writable ? "When the user shares durable project facts, paths, constraints, or working conventions "
                         "specific to your role, call `bot__remember` to persist them. "
                       : "This session cannot save content to Bot long-term memory. ") +
      "Previous conversations archived via `/new` remain searchable locally. When the user refers to earlier topics "
      "not in the current context window, call `history_search` to retrieve relevant snippets.");
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    // The separator goes before every section but the first, so the prompt neither starts nor ends
    // with an added blank line.
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace molvek::bot
