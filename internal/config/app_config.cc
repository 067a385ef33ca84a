/*
 * Reads and writes the application configuration as JSON through JsonCodec specialisations, one
 * per record type. On reading, a codec takes the raw bytes of its value, ObjectMembers splits them
 * into members, and DecodeField decodes a member through base::ReadJSON, which leads into the
 * codec of a nested record. Most records match keys without regard to case and skip unknown ones,
 * while MCP server entries match exactly and refuse unknown keys. The key arrays and the switch
 * statements share their numbering, so the two must be changed together. Writing goes through the
 * codecs directly, with keys in a fixed or sorted order.
 */
#include "internal/config/app_config.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/config/toml_value.h"

namespace molvek::config {

using base::JsonDecoder;
using base::JsonReader;
using base::JsonType;
using base::JsonWriter;
using base::OkStatus;
using base::Unexpected;

// Gives the spelling used in JSON, which the ProviderType codec uses both for writing and for
// matching on reading. A new provider type needs a case here and an entry in the candidate list of
// that codec's Read, or its name will be refused when read back.
std::string_view ProviderTypeName(ProviderType t) {
  switch (t) {
    case ProviderType::kOpenAI: return "openai";
    case ProviderType::kOpenAICompatible: return "openai-compatible";
    case ProviderType::kAnthropic: return "anthropic";
    // kUnset has its own case instead of a default, so a compiler with switch warnings can point
    // out an enumerator that has no name yet.
    case ProviderType::kUnset: break;
  }
  return "";
}

// Used for writing alone: the matching Read compares against its own literals, so a changed or
// added spelling has to be edited in both places.
std::string_view BrowserProfileModeName(BrowserProfileMode m) {
  switch (m) {
    case BrowserProfileMode::kIsolated: return "isolated";
    case BrowserProfileMode::kChromeProfile: return "chrome-profile";
    case BrowserProfileMode::kUnset: break;
  }
  return "";
}



// Blank text counts as null as well, so a caller handing over an empty or all-whitespace document
// gets the same answer as for a literal null. The literal itself is compared exactly, after
// trimming.
bool isJSONNull(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

// Decides whether the chat section is written at all. Values made of whitespace count as unset, so
// a section holding just those is left out of the output.
bool ChatConfig::IsEmpty() const { return TrimSpace(BusySendMode).empty() && TrimSpace(ChannelBusyMode).empty(); }

// A size or backup count of zero or below counts as unset. With a blank Level and File, MaxSizeMB
// 0 and MaxBackups -1, the section is empty and AppConfig's writer omits it; one positive number
// or one non-blank string is enough to keep it.
bool LoggingConfig::IsEmpty() const {
  return TrimSpace(Level).empty() && TrimSpace(File).empty() && MaxSizeMB <= 0 && MaxBackups <= 0;
}

// An absent section and a present but empty one are treated alike. When this returns false the
// optional holds a value, which is what lets the AppConfig writer dereference it without a further
// test.
bool IsEmpty(const std::optional<ChatConfig>& c) { return !c || c->IsEmpty(); }
bool IsEmpty(const std::optional<LoggingConfig>& c) { return !c || c->IsEmpty(); }

namespace {

// One member of a JSON object, its value kept as raw bytes (a view into the input).
struct Member {
  std::string key;
  // Valid only as long as the text that was parsed, so a Member must not outlive the input buffer.
  // The key is an owned copy and has no such limit.
  std::string_view raw;
};

// The members of the object in raw, in input order. null gives no members (the record then
// keeps its defaults); any other non-object fails with the reader's type error.
Result<std::vector<Member>> ObjectMembers(std::string_view raw) {
  JsonReader r(raw);
  JsonDecoder d(r);
  std::vector<Member> members;
  // The parsing sits in a lambda so that an early return from the macros lands in st, and the
  // error still passes through d.Finish below together with the raw text.
  auto read = [&]() -> Status {
    MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
    if (t == JsonType::kNull) return r.ReadNull();
    if (t != JsonType::kObject) return d.Mismatch(t, "an object");
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    std::string_view key;
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key));
      if (!more) return OkStatus();
      // The key is copied because the same view variable is refilled by the next NextKey call. The
      // value can stay a view, since SkipValue returns a piece of the input.
      std::string k(key);
      MOLVEK_ASSIGN_OR_RETURN(std::string_view value, r.SkipValue());
      members.push_back(Member{std::move(k), value});
    }
  };
  Status st = read();
  // The end-of-input check runs only after a successful read, so that it cannot replace the first
  // error.
  if (st) st = r.Finish();
  MOLVEK_RETURN_IF_ERROR(d.Finish(std::move(st), raw));
  return members;
}

// Decodes one member's raw value with the base codecs; type errors name record.field.
template <class T>
Status DecodeField(std::string_view raw, std::string_view record, std::string_view field, T& out) {
  JsonReader r(raw);
  JsonDecoder d(r);
  Status st;
  {
    // The scope covers the decoding alone and closes before the two Finish calls. The record and
    // field names passed here are what ties a type error to its place in the configuration.
    JsonDecoder::FieldScope scope(d, record, field);
    st = base::ReadJSON(d, out);
  }
  if (st) st = r.Finish();
  return d.Finish(std::move(st), raw);
}

// Index of the declared key that `key` names: an exact match first, then one that differs
// only in letter case; -1 for none.
template <std::size_t N>
int MatchKey(std::string_view key, const std::array<std::string_view, N>& names) {
  // The exact pass runs over the whole array before folding starts, so a name that matches exactly
  // is never taken by an earlier one that differs in case.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (base::json_detail::EqualFoldKey(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Reads the members of a record read by declared key, in input order, so the last spelling
// of a key wins; on_member(index, raw) decodes one.
template <std::size_t N, class OnMember>
Status ReadFolded(std::string_view raw, const std::array<std::string_view, N>& names,
                  OnMember&& on_member) {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Member> members, ObjectMembers(raw));
  for (const Member& m : members) {
    const int i = MatchKey(m.key, names);
    if (i >= 0) MOLVEK_RETURN_IF_ERROR(on_member(i, m.raw));
  }
  return OkStatus();
}

// The members of a record that looks its keys up exactly, as a map (a repeated key keeps its
// last value).
class ExactMembers {
 public:
  static Result<ExactMembers> Read(std::string_view raw) {
    MOLVEK_ASSIGN_OR_RETURN(std::vector<Member> members, ObjectMembers(raw));
    ExactMembers m;
    // Overwriting is what makes the last of several equal keys win; a plain insert would keep the
    // first. The values remain views into raw, so the text must outlive this object.
    for (Member& e : members) m.map_.insert_or_assign(std::move(e.key), e.raw);
    return m;
  }
  // The raw value under key, else under alias; nullptr when neither is there. The first name
  // wins whenever it is there, even as null.
  const std::string_view* Get(std::string_view key, std::string_view alias = {}) const {
    if (auto it = map_.find(key); it != map_.end()) return &it->second;
    if (!alias.empty()) {
      if (auto it = map_.find(alias); it != map_.end()) return &it->second;
    }
    return nullptr;
  }
  // Decodes the member into out when it is there.
  template <class T>
  Status Decode(std::string_view record, std::string_view key, std::string_view alias, T& out) const {
    // Both spellings are noted before the lookup, whether or not they are present. That makes the
    // set describe what the record knows, not what this input happened to contain.
    asked_.emplace(key);
    if (!alias.empty()) asked_.emplace(alias);
    const std::string_view* raw = Get(key, alias);
    // Absence is no error and leaves out untouched, so the caller's initial value serves as the
    // default. Required fields have to be checked by the caller.
    if (raw == nullptr) return OkStatus();
    return DecodeField(*raw, record, key, out);
  }
  // The first member no Decode asked for, in key order.
  std::optional<std::string> FirstUnasked() const {
    for (const auto& [key, raw] : map_) {
      if (!asked_.contains(key)) return key;
    }
    return std::nullopt;
  }

 private:
  // The transparent comparator lets Get look up a string_view without building a std::string
  // first.
  std::map<std::string, std::string_view, std::less<>> map_;
  // Mutable because Decode is const to its callers while still keeping this record of requested
  // names.
  mutable std::set<std::string, std::less<>> asked_;
};

Error MissingField(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

template <class T>
void WriteOptional(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    base::WriteJSON(w, *v);
  } else {
    w.Null();
  }
}

// A member written by a JSON object assembled from a key map (sorted before writing).
using KeyWriter = std::pair<std::string_view, std::function<void(JsonWriter&)>>;

// Sorting happens on the finished list, so the order in which the caller adds keys does not
// matter: command, args, enabled come out as args, command, enabled. Values are produced by the
// callbacks only now, so anything they capture by reference must still be alive.
void WriteSorted(JsonWriter& w, std::vector<KeyWriter>& keys) {
  std::sort(keys.begin(), keys.end(), [](const KeyWriter& a, const KeyWriter& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, write] : keys) {
    w.Key(k);
    write(w);
  }
  w.EndObject();
}

// In this and the following arrays the position of a name is its case number in the matching
// reader. The last name is usually handled by the default label, so a name appended without a new
// case would be decoded into the previous last field.
constexpr std::array<std::string_view, 6> kModelKeys = {"name", "display_name", "enabled", "context_window",
                                                        "max_output_tokens", "capabilities"};
constexpr std::array<std::string_view, 5> kProviderKeys = {"id", "type", "api_key", "base_url", "models"};
constexpr std::array<std::string_view, 2> kDefaultsKeys = {"provider", "model"};
constexpr std::array<std::string_view, 5> kCompactionKeys = {"enabled", "provider", "model", "reserve_tokens",
                                                             "keep_recent_tokens"};
constexpr std::array<std::string_view, 2> kEnvVarKeys = {"name", "source"};
// Parallel to the field pointer lists in ReadChannels and in the ChannelsConfig writer; all three
// must keep the same order.
constexpr std::array<std::string_view, 5> kChannelKeys = {"fiveg", "whatsapp", "feishu", "wecom", "weixin"};
constexpr std::array<std::string_view, 3> kHookStateKeys = {"enabled", "trusted_hash", "settings"};
constexpr std::array<std::string_view, 1> kHooksKeys = {"state"};
constexpr std::array<std::string_view, 2> kAgentBrowserKeys = {"profile_mode", "chrome_profile"};
constexpr std::array<std::string_view, 1> kMcpOAuthKeys = {"client_metadata_base"};
constexpr std::array<std::string_view, 4> kAutoUpdateKeys = {"enabled", "interval_minutes", "channel", "feed_url"};
constexpr std::array<std::string_view, 2> kChatKeys = {"busy_send_mode", "channel_busy_mode"};
constexpr std::array<std::string_view, 4> kLoggingKeys = {"level", "file", "max_size_mb", "max_backups"};
// The numbering follows the switch in AppConfig::UnmarshalJSON, not the order in which the writer
// emits the keys. For example "providers" is 3 and "logging" is 15, the latter reached through the
// default label.
constexpr std::array<std::string_view, 16> kAppKeys = {
    "language",      "system_prompt", "system_prompt_extra", "providers",     "mcp_servers", "defaults",
    "compaction",    "channels",      "skills_root",         "hooks",         "plugins",     "agent_browser",
    "mcp_oauth",     "auto_update",   "chat",                "logging"};

// Collects the members into locals and fills v at the end, so a failed read leaves v as it was.
// {"name":"m"} gives an enabled model without display name or token limits and with no
// capabilities; without a name the record is refused.
Status ReadModel(std::string_view raw, ModelConfig& v) {
  std::optional<std::string> name;
  std::optional<std::string> display_name;
  std::optional<bool> enabled;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  std::vector<std::string> capabilities;
  MOLVEK_RETURN_IF_ERROR(ReadFolded(raw, kModelKeys, [&](int i, std::string_view r) -> Status {
    constexpr std::string_view kRec = "ModelConfig";
    switch (i) {
      case 0: return DecodeField(r, kRec, kModelKeys[0], name);
      case 1: return DecodeField(r, kRec, kModelKeys[1], display_name);
      case 2: return DecodeField(r, kRec, kModelKeys[2], enabled);
      case 3: return DecodeField(r, kRec, kModelKeys[3], context_window);
      case 4: return DecodeField(r, kRec, kModelKeys[4], max_output_tokens);
      default: return DecodeField(r, kRec, kModelKeys[5], capabilities);
    }
  }));
  if (!name) return Unexpected(MissingField("name"));
  // Resets v first, so that nothing from an earlier value survives in a field this function does
  // not set.
  v = ModelConfig{};
  v.Name = std::move(*name);
  v.DisplayName = std::move(display_name);
  // The optional tells an absent key from an explicit false: absent means enabled, while false
  // stays false.
  v.Enabled = enabled.value_or(true);
  v.ContextWindow = context_window;
  v.MaxOutputTokens = max_output_tokens;
  v.Capabilities = std::move(capabilities);
  return OkStatus();
}

// Both id and type are required, and id is reported first when both are missing. An absent
// api_key, base_url or models stays empty and is accepted. As in ReadModel, v changes only after
// all checks have passed.
Status ReadProvider(std::string_view raw, ProviderConfig& v) {
  std::optional<std::string> id;
  std::optional<ProviderType> type;
  std::string api_key;
  std::string base_url;
  std::vector<ModelConfig> models;
  MOLVEK_RETURN_IF_ERROR(
      ReadFolded(raw, kProviderKeys, [&](int i, std::string_view r) -> Status {
        constexpr std::string_view kRec = "ProviderConfig";
        switch (i) {
          case 0: return DecodeField(r, kRec, kProviderKeys[0], id);
          case 1: return DecodeField(r, kRec, kProviderKeys[1], type);
          case 2: return DecodeField(r, kRec, kProviderKeys[2], api_key);
          case 3: return DecodeField(r, kRec, kProviderKeys[3], base_url);
          default: return DecodeField(r, kRec, kProviderKeys[4], models);
        }
      }));
  if (!id) return Unexpected(MissingField("id"));
  if (!type) return Unexpected(MissingField("type"));
  // Positional initialisation, so the order here has to follow the declaration order of
  // ProviderConfig.
  v = ProviderConfig{std::move(*id), *type, std::move(api_key), std::move(base_url), std::move(models)};
  return OkStatus();
}

// Decodes into a fresh record, so absent keys get the defaults of CompactionSettings and not
// whatever v held before. Compaction counts as enabled unless the input says otherwise.
Status ReadCompaction(std::string_view raw, CompactionSettings& v) {
  std::optional<bool> enabled;
  CompactionSettings out;
  MOLVEK_RETURN_IF_ERROR(
      ReadFolded(raw, kCompactionKeys, [&](int i, std::string_view r) -> Status {
        constexpr std::string_view kRec = "CompactionSettings";
        switch (i) {
          case 0: return DecodeField(r, kRec, kCompactionKeys[0], enabled);
          case 1: return DecodeField(r, kRec, kCompactionKeys[1], out.Provider);
          case 2: return DecodeField(r, kRec, kCompactionKeys[2], out.Model);
          case 3: return DecodeField(r, kRec, kCompactionKeys[3], out.ReserveTokens);
          default: return DecodeField(r, kRec, kCompactionKeys[4], out.KeepRecentTokens);
        }
      }));
  out.Enabled = enabled.value_or(true);
  v = std::move(out);
  return OkStatus();
}

// The `type` values that name a Streamable HTTP server, beside which a command contradicts.
constexpr std::string_view kMcpHttpTypes[] = {"http", "streamable_http", "streamable-http", "streamablehttp"};

// Works in stages: decode the transport fields, check that they fit together, fill in the chosen
// transport, then decode the options common to both kinds, and finally look for unknown keys.
// Everything goes into a local record, so v is assigned only for an entry that passed all stages.
Status ReadMcpServer(std::string_view raw, McpServerConfig& v) {
  constexpr std::string_view kRec = "McpServerConfig";
  MOLVEK_ASSIGN_OR_RETURN(ExactMembers m, ExactMembers::Read(raw));

  std::optional<std::string> type;
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "type", {}, type));
  // Checked ahead of the other fields so that an SSE entry gets this specific message and not a
  // later one about its url or transport.
  if (type && IsMcpSSEType(*type)) return Unexpected(std::string(kMcpSSENotSupported));
  std::optional<std::string> bearer_token;
  // Asked for only to be refused: the message points to the supported key, which the general
  // unknown-key error at the end would not do.
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "bearer_token", {}, bearer_token));
  if (bearer_token) return Unexpected("bearer_token is not supported; use bearer_token_env_var");

  // These stay optional until the transport is known, because the checks below test presence and
  // not content. An "args" given as an empty list beside a url is refused just like a filled one.
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<std::vector<std::string>> args;
  std::optional<StringMap> env;
  std::optional<std::vector<McpServerEnvVar>> env_vars;
  std::optional<std::string> cwd;
  std::optional<StringMap> http_headers;
  std::optional<StringMap> env_http_headers;
  std::optional<std::string> bearer_token_env_var;
  std::optional<McpServerOAuthConfig> oauth;
  std::optional<std::string> oauth_resource;
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "command", {}, command));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "url", {}, url));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "args", {}, args));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "env", {}, env));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "env_vars", {}, env_vars));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "cwd", {}, cwd));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "http_headers", "httpHeaders", http_headers));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "env_http_headers", "envHttpHeaders", env_http_headers));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "bearer_token_env_var", "bearerTokenEnvVar", bearer_token_env_var));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "oauth", {}, oauth));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "oauth_resource", "oauthResource", oauth_resource));

  McpServerConfig out;
  // The transport is inferred from which of the two is present, so having both leaves no answer.
  // Decoding came first, so a wrongly typed field is reported before this conflict.
  if (command && url) return Unexpected("command and url cannot both be set for an MCP server");
  // A type that says otherwise than the entry's command or url: which was meant is not ours to guess.
  if (type) {
    // Case and surrounding space are ignored: " HTTP " beside a command becomes "http" and is
    // refused. The type serves as a cross-check only; it does not select the transport and is not
    // stored, and a value outside these lists passes.
    const std::string t = base::ToLower(TrimSpace(*type));
    const bool http = std::find(std::begin(kMcpHttpTypes), std::end(kMcpHttpTypes), t) != std::end(kMcpHttpTypes);
    if (t == "stdio" && url) return Unexpected(base::Sprintf("type %q contradicts url: a stdio server has a command", *type));
    if (http && command) return Unexpected(base::Sprintf("type %q contradicts command: an HTTP server has a url", *type));
  }
  // A blank url still counts as present, so without this test it would be accepted as an HTTP
  // server by the branch below.
  if (url && TrimSpace(*url).empty()) return Unexpected("url is empty");
  // Fields that belong to the other transport are refused by name instead of being ignored, since
  // the writer emits just one transport's main fields and they would be lost on saving.
  if (command) {
    if (http_headers) return Unexpected("http_headers is not supported for stdio");
    if (env_http_headers) return Unexpected("env_http_headers is not supported for stdio");
    if (bearer_token_env_var) return Unexpected("bearer_token_env_var is not supported for stdio");
    if (oauth) return Unexpected("oauth is not supported for stdio");
    if (oauth_resource) return Unexpected("oauth_resource is not supported for stdio");
    out.TransportKind = McpTransportStdio;
    out.Command = std::move(*command);
    if (args) out.Args = std::move(*args);
    out.Env = std::move(env);
    if (env_vars) out.EnvVars = std::move(*env_vars);
    out.Cwd = std::move(cwd);
  } else if (url) {
    if (args) return Unexpected("args is not supported for streamable_http");
    if (env) return Unexpected("env is not supported for streamable_http");
    if (env_vars) return Unexpected("env_vars is not supported for streamable_http");
    if (cwd) return Unexpected("cwd is not supported for streamable_http");
    out.TransportKind = McpTransportStreamableHTTP;
    out.URL = std::move(*url);
    out.BearerTokenEnvVar = std::move(bearer_token_env_var);
    out.HTTPHeaders = std::move(http_headers);
    out.EnvHTTPHeaders = std::move(env_http_headers);
    out.OAuth = std::move(oauth);
    out.OAuthResource = std::move(oauth_resource);
  } else {
    // Reached when neither command nor url is given, even if type names a transport.
    return Unexpected("invalid MCP server transport");
  }

  std::optional<std::string> environment_id;
  std::optional<bool> enabled;
  std::optional<bool> required;
  std::optional<bool> parallel;
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "environment_id", "environmentId", environment_id));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "enabled", {}, enabled));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "required", {}, required));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "supports_parallel_tool_calls", "supportsParallelToolCalls", parallel));
  // From here values are decoded straight into the result, because their absence needs no check
  // and leaves the field at its initial value.
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "startup_timeout_sec", "startupTimeoutSec", out.StartupTimeoutSec));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "tool_timeout_sec", "toolTimeoutSec", out.ToolTimeoutSec));
  MOLVEK_RETURN_IF_ERROR(
      m.Decode(kRec, "default_tools_approval_mode", "defaultToolsApprovalMode", out.DefaultToolsApprovalMode));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "enabled_tools", "enabledTools", out.EnabledTools));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "disabled_tools", "disabledTools", out.DisabledTools));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "scopes", {}, out.Scopes));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "sandbox_secrets", "sandboxSecrets", out.SandboxSecrets));
  MOLVEK_RETURN_IF_ERROR(m.Decode(kRec, "tools", {}, out.Tools));
  // "local" stands in for an absent environment; WriteMcpServer applies the same fallback when the
  // id is empty.
  out.EnvironmentID = environment_id.value_or("local");
  out.Enabled = enabled.value_or(true);
  out.Required = required.value_or(false);
  out.SupportsParallelToolCalls = parallel.value_or(false);
  // A key no field takes would be dropped by the next save without a word (`headers` for
  // `http_headers`): the entry is refused naming it, and kept in the file as it stood.
  if (std::optional<std::string> unknown = m.FirstUnasked()) return Unexpected(base::Sprintf("unknown key %q", *unknown));
  v = std::move(out);
  return OkStatus();
}

// Emits snake_case keys in sorted order, so an entry read with camelCase aliases is written back
// in the main spelling. No type key is written, as ReadMcpServer can tell the transport from
// command or url.
void WriteMcpServer(JsonWriter& w, const McpServerConfig& v) {
  std::vector<KeyWriter> keys;
  // Stores callbacks that refer to v, which is sound because WriteSorted runs them all before this
  // function returns. They write to the writer passed to them, after the key has been placed.
  auto add = [&](std::string_view key, std::function<void(JsonWriter&)> f) { keys.emplace_back(key, std::move(f)); };
  if (v.TransportKind == McpTransportStdio) {
    add("command", [&](JsonWriter& o) { o.String(v.Command); });
    // Lists without presence information are left out when empty, while optional fields are
    // written whenever set. An empty env map therefore survives a save, but an empty args list
    // does not.
    if (!v.Args.empty()) add("args", [&](JsonWriter& o) { base::WriteJSON(o, v.Args); });
    if (v.Env) add("env", [&](JsonWriter& o) { base::WriteJSON(o, *v.Env); });
    if (!v.EnvVars.empty()) add("env_vars", [&](JsonWriter& o) { base::WriteJSON(o, v.EnvVars); });
    if (v.Cwd) add("cwd", [&](JsonWriter& o) { o.String(*v.Cwd); });
  } else {
    add("url", [&](JsonWriter& o) { o.String(v.URL); });
    if (v.BearerTokenEnvVar) add("bearer_token_env_var", [&](JsonWriter& o) { o.String(*v.BearerTokenEnvVar); });
    if (v.HTTPHeaders) add("http_headers", [&](JsonWriter& o) { base::WriteJSON(o, *v.HTTPHeaders); });
    if (v.EnvHTTPHeaders) add("env_http_headers", [&](JsonWriter& o) { base::WriteJSON(o, *v.EnvHTTPHeaders); });
  }
  add("environment_id", [&](JsonWriter& o) { o.String(v.EnvironmentID.empty() ? "local" : v.EnvironmentID); });
  add("enabled", [&](JsonWriter& o) { o.Bool(v.Enabled); });
  // These two flags are written only when true, as an absent key reads back as false. enabled
  // defaults to true on reading, so it is written in both states.
  if (v.Required) add("required", [](JsonWriter& o) { o.Bool(true); });
  if (v.SupportsParallelToolCalls) add("supports_parallel_tool_calls", [](JsonWriter& o) { o.Bool(true); });
  if (v.StartupTimeoutSec) add("startup_timeout_sec", [&](JsonWriter& o) { o.Double(*v.StartupTimeoutSec); });
  if (v.ToolTimeoutSec) add("tool_timeout_sec", [&](JsonWriter& o) { o.Double(*v.ToolTimeoutSec); });
  if (v.DefaultToolsApprovalMode) {
    add("default_tools_approval_mode", [&](JsonWriter& o) { o.String(*v.DefaultToolsApprovalMode); });
  }
  if (v.EnabledTools) add("enabled_tools", [&](JsonWriter& o) { base::WriteJSON(o, *v.EnabledTools); });
  if (v.DisabledTools) add("disabled_tools", [&](JsonWriter& o) { base::WriteJSON(o, *v.DisabledTools); });
  if (v.Scopes) add("scopes", [&](JsonWriter& o) { base::WriteJSON(o, *v.Scopes); });
  if (v.SandboxSecrets) add("sandbox_secrets", [&](JsonWriter& o) { base::WriteJSON(o, *v.SandboxSecrets); });
  if (v.OAuth) add("oauth", [&](JsonWriter& o) { base::WriteJSON(o, *v.OAuth); });
  if (v.OAuthResource) add("oauth_resource", [&](JsonWriter& o) { o.String(*v.OAuthResource); });
  if (!v.Tools.empty()) add("tools", [&](JsonWriter& o) { base::WriteJSON(o, v.Tools); });
  WriteSorted(w, keys);
}

// Accepts a bare string or an object with name and source, and remembers in IsObject which form
// was used so that the writer reproduces it. "TOKEN" gives a plain entry named TOKEN without a
// source, while {"name":"TOKEN"} gives the object form.
Status ReadEnvVar(std::string_view raw, McpServerEnvVar& v) {
  // The form is chosen by the first character, so leading whitespace has to be removed before the
  // test.
  const std::string_view t = TrimSpace(raw);
  if (t.starts_with('"')) {
    std::string name;
    MOLVEK_RETURN_IF_ERROR(DecodeField(t, "McpServerEnvVar", "name", name));
    v = McpServerEnvVar{false, std::move(name), std::nullopt};
    return OkStatus();
  }
  std::optional<std::string> name;
  std::optional<std::string> source;
  MOLVEK_RETURN_IF_ERROR(
      ReadFolded(t, kEnvVarKeys, [&](int i, std::string_view r) -> Status {
        return i == 0 ? DecodeField(r, "McpServerEnvVar", "name", name)
                      : DecodeField(r, "McpServerEnvVar", "source", source);
      }));
  if (!name) return Unexpected("missing field `name` in McpServerEnvVar");
  v = McpServerEnvVar{true, std::move(*name), std::move(source)};
  return OkStatus();
}

// Keeps each channel's settings as raw JSON without looking into them, so their shape is not
// checked here and the writer can put them back unparsed.
Status ReadChannels(std::string_view raw, ChannelsConfig& v) {
  ChannelsConfig out;
  // The index from MatchKey selects the pointer, so this list follows the order of kChannelKeys.
  RawJSON* fields[] = {&out.FiveG, &out.WhatsApp, &out.Feishu, &out.WeCom, &out.Weixin};
  MOLVEK_RETURN_IF_ERROR(
      ReadFolded(raw, kChannelKeys, [&](int i, std::string_view r) -> Status {
        // Null is stored as an empty value, which the writer takes as absent. If a channel appears
        // twice, a later null also clears what the earlier one set.
        if (isJSONNull(r)) {
          fields[i]->clear();
        } else {
          fields[i]->assign(r);
        }
        return OkStatus();
      }));
  v = std::move(out);
  return OkStatus();
}

// Enabled and TrustedHash are decoded normally; settings are first split into raw values and then
// converted one by one. An error in one setting fails the whole record and leaves v unchanged.
Status ReadHookState(std::string_view raw, HookStateConfig& v) {
  HookStateConfig out;
  MOLVEK_RETURN_IF_ERROR(
      ReadFolded(raw, kHookStateKeys, [&](int i, std::string_view r) -> Status {
        constexpr std::string_view kRec = "HookStateConfig";
        if (i == 0) return DecodeField(r, kRec, kHookStateKeys[0], out.Enabled);
        if (i == 1) return DecodeField(r, kRec, kHookStateKeys[1], out.TrustedHash);
        std::map<std::string, RawJSON> settings;
        MOLVEK_RETURN_IF_ERROR(DecodeField(r, kRec, kHookStateKeys[2], settings));
        // A repeated settings key replaces the earlier object instead of merging with it:
        // {"settings":{"a":1},"Settings":{"b":2}} keeps only b.
        out.Settings.clear();
        for (const auto& [k, value] : settings) {
          // The value passes through a TomlValue tree with its numbers preserved, so the
          // difference between whole numbers and floats is still there for the writer, which
          // relies on it to keep floats as floats.
          MOLVEK_ASSIGN_OR_RETURN(TomlValue tree, decodeJSONPreservingNumbers(value.view()));
          out.Settings.emplace(k, TomlToJSONValue(tree));
        }
        return OkStatus();
      }));
  v = std::move(out);
  return OkStatus();
}

}  // namespace

// Recognises the spellings of the SSE transport, ignoring case and surrounding space, so "
// HTTP+SSE " matches. ReadMcpServer uses it to refuse such entries.
bool IsMcpSSEType(std::string_view type) {
  std::string t(TrimSpace(type));
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char may hold for bytes outside ASCII.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t == "sse" || t == "http+sse" || t == "http-sse" || t == "http_sse";
}

Result<std::string> AppConfig::MarshalJSON() const { return base::ToJSON(*this); }

// Checks the document in two passes over the same member list: first the sections that must not be
// null, then the decoding in input order. A new AppConfig is filled, so absent keys keep its
// defaults, and the first failing field ends the read.
Result<AppConfig> AppConfig::UnmarshalJSON(std::string_view data) {
  // ObjectMembers accepts null as an object without members, so without this test a null or blank
  // document would turn into a configuration of pure defaults.
  if (isJSONNull(data)) return Unexpected("invalid type: null, expected struct AppConfig");
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Member> members, ObjectMembers(data));
  // These sections refuse null instead of letting it stand for defaults; a null compaction, for
  // instance, would otherwise read as a record with no members. A repeated key is judged by its
  // last occurrence, so {"providers":null,"providers":[]} gets past this check.
  for (const std::string_view key : {"providers", "defaults", "compaction", "mcp_servers", "hooks", "plugins"}) {
    const Member* last = nullptr;
    for (const Member& m : members) {
      if (m.key == key) last = &m;
    }
    if (last != nullptr && last->raw == "null") {
      return Unexpected(base::Sprintf("invalid type: null for field `%s`", key));
    }
  }
  AppConfig c;
  constexpr std::string_view kRec = "AppConfig";
  for (const Member& m : members) {
    const int i = MatchKey(m.key, kAppKeys);
    // Unknown top-level keys are passed over, unlike unknown keys inside an MCP server entry.
    if (i < 0) continue;
    const std::string_view name = kAppKeys[static_cast<std::size_t>(i)];
    // The result is gathered here and tested once after the switch, so a new case only needs to
    // set st and break.
    Status st;
    switch (i) {
      case 0: st = DecodeField(m.raw, kRec, name, c.Language); break;
      case 1: st = DecodeField(m.raw, kRec, name, c.SystemPrompt); break;
      case 2: st = DecodeField(m.raw, kRec, name, c.SystemPromptExtra); break;
      case 3: st = DecodeField(m.raw, kRec, name, c.Providers); break;
      case 4: st = DecodeField(m.raw, kRec, name, c.McpServers); break;
      case 5: st = DecodeField(m.raw, kRec, name, c.Defaults); break;
      case 6: st = DecodeField(m.raw, kRec, name, c.Compaction); break;
      case 7: st = DecodeField(m.raw, kRec, name, c.Channels); break;
      case 8: st = DecodeField(m.raw, kRec, name, c.SkillsRoot); break;
      case 9: st = DecodeField(m.raw, kRec, name, c.Hooks); break;
      case 10: st = DecodeField(m.raw, kRec, name, c.Plugins); break;
      case 11: st = DecodeField(m.raw, kRec, name, c.AgentBrowser); break;
      case 12: st = DecodeField(m.raw, kRec, name, c.McpOAuth); break;
      case 13: st = DecodeField(m.raw, kRec, name, c.AutoUpdate); break;
      case 14: st = DecodeField(m.raw, kRec, name, c.Chat); break;
      default: st = DecodeField(m.raw, kRec, name, c.Logging); break;
    }
    MOLVEK_RETURN_IF_ERROR(st);
  }
  return c;
}

}  // namespace molvek::config

namespace molvek::base {

using namespace molvek::config;  // NOLINT: the codecs below name every record

namespace {

// Moves the outer reader past one complete value and returns its bytes. The record codecs start
// with it because their read functions make their own pass over the text, and the outer reader is
// then already in place for whatever follows.
Result<std::string_view> TakeRaw(JsonDecoder& d) { return d.reader().SkipValue(); }

}  // namespace

void JsonCodec<ProviderType>::Write(JsonWriter& w, const ProviderType& v) { w.String(ProviderTypeName(v)); }
// A null is consumed and leaves v as it was. A string must equal one of the JSON names exactly,
// including case; the error lists the accepted ones and has to be extended along with the loop.
Status JsonCodec<ProviderType>::Read(JsonDecoder& d, ProviderType& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kString) return d.Mismatch(t, "a string");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
  for (const ProviderType p : {ProviderType::kOpenAI, ProviderType::kAnthropic, ProviderType::kOpenAICompatible}) {
    if (s == ProviderTypeName(p)) {
      v = p;
      return OkStatus();
    }
  }
  return Unexpected(Sprintf("unknown variant `%s`, expected one of `openai-compatible`, `anthropic`, `openai`", s));
}

void JsonCodec<BrowserProfileMode>::Write(JsonWriter& w, const BrowserProfileMode& v) {
  w.String(BrowserProfileModeName(v));
}
// Follows the ProviderType reader: null keeps the current value, anything else that is not a
// string is a type error, and the spelling is case-sensitive.
Status JsonCodec<BrowserProfileMode>::Read(JsonDecoder& d, BrowserProfileMode& v) {
  JsonReader& r = d.reader();
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, r.Peek());
  if (t == JsonType::kNull) return r.ReadNull();
  if (t != JsonType::kString) return d.Mismatch(t, "a string");
  MOLVEK_ASSIGN_OR_RETURN(std::string_view s, r.ReadString());
  if (s == "isolated") {
    v = BrowserProfileMode::kIsolated;
  } else if (s == "chrome-profile") {
    v = BrowserProfileMode::kChromeProfile;
  } else {
    return Unexpected(Sprintf("unknown variant `%s`, expected `isolated` or `chrome-profile`", s));
  }
  return OkStatus();
}

// An absent display name is left out, whereas absent token limits are written as null, so those
// two keys appear in the output for every model.
void JsonCodec<ModelConfig>::Write(JsonWriter& w, const ModelConfig& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  if (v.DisplayName) {
    w.Key("display_name");
    w.String(*v.DisplayName);
  }
  w.Key("enabled");
  w.Bool(v.Enabled);
  w.Key("context_window");
  WriteOptional(w, v.ContextWindow);
  w.Key("max_output_tokens");
  WriteOptional(w, v.MaxOutputTokens);
  w.Key("capabilities");
  WriteJSON(w, v.Capabilities);
  w.EndObject();
}
Status JsonCodec<ModelConfig>::Read(JsonDecoder& d, ModelConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadModel(raw, v);
}

// Writes all five keys even when their values are empty, which guarantees the id and type that
// ReadProvider demands. The API key is written as it is held.
void JsonCodec<ProviderConfig>::Write(JsonWriter& w, const ProviderConfig& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.ID);
  w.Key("type");
  WriteJSON(w, v.Type);
  w.Key("api_key");
  w.String(v.APIKey);
  w.Key("base_url");
  w.String(v.BaseURL);
  w.Key("models");
  WriteJSON(w, v.Models);
  w.EndObject();
}
Status JsonCodec<ProviderConfig>::Read(JsonDecoder& d, ProviderConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadProvider(raw, v);
}

void JsonCodec<DefaultSettings>::Write(JsonWriter& w, const DefaultSettings& v) {
  w.BeginObject();
  w.Key("provider");
  w.String(v.Provider);
  w.Key("model");
  w.String(v.Model);
  w.EndObject();
}
Status JsonCodec<DefaultSettings>::Read(JsonDecoder& d, DefaultSettings& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // Decodes directly into v, so a missing key keeps the value v already had, and after an error
  // the first member may have been changed already.
  return ReadFolded(raw, kDefaultsKeys, [&](int i, std::string_view r) {
    return i == 0 ? DecodeField(r, "DefaultSettings", "provider", v.Provider)
                  : DecodeField(r, "DefaultSettings", "model", v.Model);
  });
}

// Unset options appear as null rather than being left out, so the section shows the same five keys
// whatever is configured.
void JsonCodec<CompactionSettings>::Write(JsonWriter& w, const CompactionSettings& v) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(v.Enabled);
  w.Key("provider");
  WriteOptional(w, v.Provider);
  w.Key("model");
  WriteOptional(w, v.Model);
  w.Key("reserve_tokens");
  WriteOptional(w, v.ReserveTokens);
  w.Key("keep_recent_tokens");
  WriteOptional(w, v.KeepRecentTokens);
  w.EndObject();
}
Status JsonCodec<CompactionSettings>::Read(JsonDecoder& d, CompactionSettings& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadCompaction(raw, v);
}

// IsObject decides the form, not the presence of a source: an entry read as an object without
// source goes back as an object holding just its name.
void JsonCodec<McpServerEnvVar>::Write(JsonWriter& w, const McpServerEnvVar& v) {
  if (!v.IsObject) {
    w.String(v.Name);
    return;
  }
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  if (v.Source) {
    w.Key("source");
    w.String(*v.Source);
  }
  w.EndObject();
}
Status JsonCodec<McpServerEnvVar>::Read(JsonDecoder& d, McpServerEnvVar& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadEnvVar(raw, v);
}

void JsonCodec<McpServerOAuthConfig>::Write(JsonWriter& w, const McpServerOAuthConfig& v) {
  w.BeginObject();
  if (v.ClientID) {
    w.Key("client_id");
    w.String(*v.ClientID);
  }
  w.EndObject();
}
// Uses exact keys with a camelCase alias, like the MCP server entry around it, but does not ask
// for leftovers, so unknown members are ignored here. The writer emits the snake_case spelling
// whichever one was read.
Status JsonCodec<McpServerOAuthConfig>::Read(JsonDecoder& d, McpServerOAuthConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  MOLVEK_ASSIGN_OR_RETURN(ExactMembers m, ExactMembers::Read(raw));
  McpServerOAuthConfig out;
  MOLVEK_RETURN_IF_ERROR(m.Decode("McpServerOAuthConfig", "client_id", "clientId", out.ClientID));
  v = std::move(out);
  return OkStatus();
}

void JsonCodec<McpServerToolConfig>::Write(JsonWriter& w, const McpServerToolConfig& v) {
  w.BeginObject();
  if (v.ApprovalMode) {
    w.Key("approval_mode");
    w.String(*v.ApprovalMode);
  }
  w.EndObject();
}
// Same scheme as the OAuth record: approval_mode is looked up first, then approvalMode, and v is
// replaced only when decoding succeeded.
Status JsonCodec<McpServerToolConfig>::Read(JsonDecoder& d, McpServerToolConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  MOLVEK_ASSIGN_OR_RETURN(ExactMembers m, ExactMembers::Read(raw));
  McpServerToolConfig out;
  MOLVEK_RETURN_IF_ERROR(m.Decode("McpServerToolConfig", "approval_mode", "approvalMode", out.ApprovalMode));
  v = std::move(out);
  return OkStatus();
}

void JsonCodec<McpServerConfig>::Write(JsonWriter& w, const McpServerConfig& v) { WriteMcpServer(w, v); }
Status JsonCodec<McpServerConfig>::Read(JsonDecoder& d, McpServerConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadMcpServer(raw, v);
}

// An empty field means the channel is not configured and produces no key. The others are emitted
// as the stored raw text, so they must already be valid JSON.
void JsonCodec<ChannelsConfig>::Write(JsonWriter& w, const ChannelsConfig& v) {
  const RawJSON* fields[] = {&v.FiveG, &v.WhatsApp, &v.Feishu, &v.WeCom, &v.Weixin};
  w.BeginObject();
  for (std::size_t i = 0; i < kChannelKeys.size(); ++i) {
    if (fields[i]->empty()) continue;
    w.Key(kChannelKeys[i]);
    w.Raw(fields[i]->view());
  }
  w.EndObject();
}
Status JsonCodec<ChannelsConfig>::Read(JsonDecoder& d, ChannelsConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadChannels(raw, v);
}

// Absent parts are left out, so a state with nothing set becomes an empty object.
void JsonCodec<HookStateConfig>::Write(JsonWriter& w, const HookStateConfig& v) {
  w.BeginObject();
  if (v.Enabled) {
    w.Key("enabled");
    w.Bool(*v.Enabled);
  }
  if (v.TrustedHash) {
    w.Key("trusted_hash");
    w.String(*v.TrustedHash);
  }
  if (!v.Settings.empty()) {
    w.Key("settings");
    // Whole-number floats keep their fraction, so that a merge of this form keeps them floats.
    w.BeginObject();
    for (const auto& [k, e] : v.Settings) {
      w.Key(k);
      writeJSONKeepingFloats(w, e);
    }
    w.EndObject();
  }
  w.EndObject();
}
Status JsonCodec<HookStateConfig>::Read(JsonDecoder& d, HookStateConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadHookState(raw, v);
}

void JsonCodec<HooksSettings>::Write(JsonWriter& w, const HooksSettings& v) {
  w.BeginObject();
  if (!v.State.empty()) {
    w.Key("state");
    WriteJSON(w, v.State);
  }
  w.EndObject();
}
Status JsonCodec<HooksSettings>::Read(JsonDecoder& d, HooksSettings& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // The array has a single name, so the callback can ignore the index; a second key would need a
  // switch on it.
  return ReadFolded(raw, kHooksKeys,
                    [&](int, std::string_view r) { return DecodeField(r, "HooksSettings", "state", v.State); });
}

void JsonCodec<AgentBrowserSettings>::Write(JsonWriter& w, const AgentBrowserSettings& v) {
  w.BeginObject();
  w.Key("profile_mode");
  WriteJSON(w, v.ProfileMode);
  if (v.ChromeProfile) {
    w.Key("chrome_profile");
    w.String(*v.ChromeProfile);
  }
  w.EndObject();
}
Status JsonCodec<AgentBrowserSettings>::Read(JsonDecoder& d, AgentBrowserSettings& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // Held in an optional so that an input without profile_mode ends up as kIsolated, independent of
  // the value v had before. ChromeProfile is decoded without regard to the mode.
  std::optional<BrowserProfileMode> mode;
  AgentBrowserSettings out;
  MOLVEK_RETURN_IF_ERROR(ReadFolded(raw, kAgentBrowserKeys, [&](int i, std::string_view r) {
    return i == 0 ? DecodeField(r, "AgentBrowserSettings", "profile_mode", mode)
                  : DecodeField(r, "AgentBrowserSettings", "chrome_profile", out.ChromeProfile);
  }));
  out.ProfileMode = mode.value_or(BrowserProfileMode::kIsolated);
  v = std::move(out);
  return OkStatus();
}

void JsonCodec<McpOAuthSettings>::Write(JsonWriter& w, const McpOAuthSettings& v) {
  w.BeginObject();
  if (v.ClientMetadataBase) {
    w.Key("client_metadata_base");
    w.String(*v.ClientMetadataBase);
  }
  w.EndObject();
}
Status JsonCodec<McpOAuthSettings>::Read(JsonDecoder& d, McpOAuthSettings& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // Writes straight into v, so an object without this key leaves the current value in place.
  return ReadFolded(raw, kMcpOAuthKeys, [&](int, std::string_view r) {
    return DecodeField(r, "McpOAuthSettings", "client_metadata_base", v.ClientMetadataBase);
  });
}

void JsonCodec<AutoUpdateConfig>::Write(JsonWriter& w, const AutoUpdateConfig& v) {
  w.BeginObject();
  w.Key("enabled");
  w.Bool(v.Enabled);
  w.Key("interval_minutes");
  w.Int(v.IntervalMinutes);
  w.Key("channel");
  w.String(v.Channel);
  w.Key("feed_url");
  w.String(v.FeedURL);
  w.EndObject();
}
Status JsonCodec<AutoUpdateConfig>::Read(JsonDecoder& d, AutoUpdateConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // Fields missing from the input keep what v already contains, which for a newly created record
  // means the defaults of AutoUpdateConfig. No range check is made on the interval here.
  return ReadFolded(raw, kAutoUpdateKeys, [&](int i, std::string_view r) -> Status {
    constexpr std::string_view kRec = "AutoUpdateConfig";
    switch (i) {
      case 0: return DecodeField(r, kRec, kAutoUpdateKeys[0], v.Enabled);
      case 1: return DecodeField(r, kRec, kAutoUpdateKeys[1], v.IntervalMinutes);
      case 2: return DecodeField(r, kRec, kAutoUpdateKeys[2], v.Channel);
      default: return DecodeField(r, kRec, kAutoUpdateKeys[3], v.FeedURL);
    }
  });
}

void JsonCodec<ChatConfig>::Write(JsonWriter& w, const ChatConfig& v) {
  w.BeginObject();
  // Empty strings are omitted here, while the decision about the whole section was already made
  // through IsEmpty in the AppConfig writer.
  if (!v.BusySendMode.empty()) {
    w.Key("busy_send_mode");
    w.String(v.BusySendMode);
  }
  if (!v.ChannelBusyMode.empty()) {
    w.Key("channel_busy_mode");
    w.String(v.ChannelBusyMode);
  }
  w.EndObject();
}
Status JsonCodec<ChatConfig>::Read(JsonDecoder& d, ChatConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadFolded(raw, kChatKeys, [&](int i, std::string_view r) {
    return i == 0 ? DecodeField(r, "ChatConfig", "busy_send_mode", v.BusySendMode)
                  : DecodeField(r, "ChatConfig", "channel_busy_mode", v.ChannelBusyMode);
  });
}

void JsonCodec<LoggingConfig>::Write(JsonWriter& w, const LoggingConfig& v) {
  w.BeginObject();
  if (!v.Level.empty()) {
    w.Key("level");
    w.String(v.Level);
  }
  if (!v.File.empty()) {
    w.Key("file");
    w.String(v.File);
  }
  // Zero is treated as not configured and is left out, so reading the result back leaves these
  // numbers at their initial value.
  if (v.MaxSizeMB != 0) {
    w.Key("max_size_mb");
    w.Int(v.MaxSizeMB);
  }
  if (v.MaxBackups != 0) {
    w.Key("max_backups");
    w.Int(v.MaxBackups);
  }
  w.EndObject();
}
Status JsonCodec<LoggingConfig>::Read(JsonDecoder& d, LoggingConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  return ReadFolded(raw, kLoggingKeys, [&](int i, std::string_view r) -> Status {
    constexpr std::string_view kRec = "LoggingConfig";
    switch (i) {
      case 0: return DecodeField(r, kRec, kLoggingKeys[0], v.Level);
      case 1: return DecodeField(r, kRec, kLoggingKeys[1], v.File);
      case 2: return DecodeField(r, kRec, kLoggingKeys[2], v.MaxSizeMB);
      default: return DecodeField(r, kRec, kLoggingKeys[3], v.MaxBackups);
    }
  });
}

// Keys in ascending byte order, each written only when the form asks for it.
void JsonCodec<AppConfig>::Write(JsonWriter& w, const AppConfig& v) {
  w.BeginObject();
  if (v.AgentBrowser) {
    w.Key("agent_browser");
    WriteJSON(w, *v.AgentBrowser);
  }
  if (v.AutoUpdate) {
    w.Key("auto_update");
    WriteJSON(w, *v.AutoUpdate);
  }
  if (v.Channels) {
    w.Key("channels");
    WriteJSON(w, *v.Channels);
  }
  // Uses IsEmpty rather than mere presence, so that a chat section holding nothing does not leave
  // an empty object in the output. Logging is handled the same way.
  if (!IsEmpty(v.Chat)) {
    w.Key("chat");
    WriteJSON(w, *v.Chat);
  }
  // compaction, defaults and providers are written without a condition, even when they hold just
  // defaults. mcp_servers, hooks and plugins, by contrast, disappear when they have no entries.
  w.Key("compaction");
  WriteJSON(w, v.Compaction);
  w.Key("defaults");
  WriteJSON(w, v.Defaults);
  if (!v.Hooks.State.empty()) {
    w.Key("hooks");
    WriteJSON(w, v.Hooks);
  }
  if (v.Language) {
    w.Key("language");
    w.String(*v.Language);
  }
  if (!IsEmpty(v.Logging)) {
    w.Key("logging");
    WriteJSON(w, *v.Logging);
  }
  if (v.McpOAuth) {
    w.Key("mcp_oauth");
    WriteJSON(w, *v.McpOAuth);
  }
  if (!v.McpServers.empty()) {
    w.Key("mcp_servers");
    WriteJSON(w, v.McpServers);
  }
  if (!v.Plugins.State.empty()) {
    w.Key("plugins");
    WriteJSON(w, v.Plugins);
  }
  w.Key("providers");
  WriteJSON(w, v.Providers);
  if (v.SkillsRoot) {
    w.Key("skills_root");
    w.String(*v.SkillsRoot);
  }
  if (v.SystemPrompt) {
    w.Key("system_prompt");
    w.String(*v.SystemPrompt);
  }
  if (v.SystemPromptExtra) {
    w.Key("system_prompt_extra");
    w.String(*v.SystemPromptExtra);
  }
  w.EndObject();
}
Status JsonCodec<AppConfig>::Read(JsonDecoder& d, AppConfig& v) {
  MOLVEK_ASSIGN_OR_RETURN(std::string_view raw, TakeRaw(d));
  // Takes the same path as a top-level parse, so a nested AppConfig is held to the same null
  // checks. A successful read replaces v as a whole and nothing of its earlier content is merged
  // in.
  MOLVEK_ASSIGN_OR_RETURN(v, AppConfig::UnmarshalJSON(raw));
  return OkStatus();
}

}  // namespace molvek::base
