/*
 * Converts between the text of config.toml and the AppConfig record, by a different route in each
 * direction. Reading checks UTF-8, parses the text into a value tree, sets aside the MCP servers
 * that cannot be used, and passes the rest as JSON to AppConfig's own decoder; the update
 * credential is then copied straight from the tree. Writing goes from the record to text section
 * by section, in a fixed order, and only the free-form parts pass through a value tree again. The
 * writers append to one buffer and share a flag that says whether an empty line is due before the
 * next header. Servers set aside on reading are kept in the record, so a later write puts them
 * back.
 */
#include "internal/config/toml_file.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/utf8.h"
#include "internal/config/toml_value.h"

namespace molvek::config {

namespace {

// A timeout may be written 30 or 30.5, which the parser stores as different kinds.
bool IsNumber(const TomlValue& v) { return v.IsInteger() || v.IsFloat(); }

// Every server entry is a table whose timeouts, when given, are numbers: the record reads
// them as doubles, and the JSON form alone would not tell a quoted number from a string
// field that happens to hold digits.
bool CheckMcpTimeouts(const TomlTable& root) {
  // Decode calls this after TakeUnusableMcpServers, which has already removed entries that are not
  // tables or have other timeouts. What is left to refuse there is an mcp_servers that is itself
  // not a table, such as mcp_servers = 3.
  const TomlValue* servers = Find(root, "mcp_servers");
  if (servers == nullptr) return true;
  if (!servers->IsTable()) return false;
  for (const auto& [name, server] : servers->Table()) {
    if (!server.IsTable()) return false;
    for (const std::string_view key : {"startup_timeout_sec", "startupTimeoutSec", "tool_timeout_sec", "toolTimeoutSec"}) {
      const TomlValue* t = Find(server.Table(), key);
      if (t != nullptr && !IsNumber(*t)) return false;
    }
  }
  return true;
}

// The JSON form of the tree's members that keep says to keep.
Result<std::string> JSONForm(const TomlValue& root, const std::function<bool(std::string_view)>& keep) {
  std::string json;
  base::JsonWriter w(json);
  // The channel and hook settings are free-form: their floats must read back as floats.
  w.BeginObject();
  for (const auto& [k, e] : root.Table()) {
    // The filter applies to top-level members only; a kept member is written whole. Decode uses
    // this to test one member at a time.
    if (!keep(k)) continue;
    w.Key(k);
    WriteTOMLAsJSON(w, e, /*keep_float_fraction=*/k == "channels" || k == "hooks");
  }
  w.EndObject();
  if (!w.ok()) return base::Unexpected(ErrTOMLParse());
  return json;
}

// Where the document first defines the top-level key (a header naming it, or a line setting
// it), for the error of a value of the wrong shape; npos when no plain line does.
std::size_t FirstDefinition(std::string_view bytes, std::string_view key) {
  // The character after the key must end it, so that looking for "chat" does not stop at "chat_x =
  // 1". A dot counts as an end, since "chat.x = 1" and [chat.x] define chat too.
  auto key_at = [&](std::string_view text) {
    return text.starts_with(key) &&
           (text.size() == key.size() || std::string_view(" \t=.]").find(text[key.size()]) != std::string_view::npos);
  };
  // Works on the text line by line, without parsing it, so a key written in quotes is found only
  // if the caller passes it quoted. The result serves to give error messages a position.
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    // On a blank line find_first_not_of returns npos; min turns that into the line's length, which
    // substr accepts. The same guard is used after the bracket below.
    const std::size_t indent = std::min(line.find_first_not_of(" \t"), line.size());
    std::string_view text = line.substr(indent);
    const bool header = text.starts_with('[');
    if (header) {
      text.remove_prefix(text.starts_with("[[") ? 2 : 1);
      text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    }
    // The offset is that of the first character after the indent, which for a header is its
    // bracket: for "  [chat]" at the start of the text it is 2, shown as column 3.
    if (key_at(text)) return start + indent;
    start = end + 1;
  }
  return std::string_view::npos;
}

// Where the entry name of [mcp_servers] is defined: its own header or dotted key, else its key
// beneath a [mcp_servers] header; the first mention of mcp_servers (or the start) otherwise.
std::size_t McpEntryAt(std::string_view bytes, std::string_view name) {
  const std::string key = formatTOMLKey(name);
  // Tried first because it is the most exact. It matches [mcp_servers.name], and also a deeper
  // header such as [mcp_servers.name.env] when that comes first.
  if (const std::size_t at = FirstDefinition(bytes, "mcp_servers." + key); at != std::string_view::npos) return at;
  // Visits each line that FirstDefinition finds for mcp_servers, since several headers can begin
  // with that name and the plain [mcp_servers] one need not be the first. from stays at the start
  // of a line, which FirstDefinition needs to split the rest correctly; the offsets it returns are
  // relative to the part it was given.
  for (std::size_t from = 0; from < bytes.size();) {
    const std::size_t at = FirstDefinition(bytes.substr(from), "mcp_servers");
    if (at == std::string_view::npos) break;
    const std::size_t start = from + at;
    const std::size_t eol = std::min(bytes.find('\n', start), bytes.size());
    std::string line;
    // Dropping spaces and tabs lets "[ mcp_servers ]" match too, and starts_with allows a comment
    // after the bracket.
    for (const char ch : bytes.substr(start, eol - start)) {
      if (ch != ' ' && ch != '\t') line.push_back(ch);
    }
    if (line.starts_with("[mcp_servers]")) {
      const std::size_t in = FirstDefinition(bytes.substr(eol), key);
      if (in != std::string_view::npos) return eol + in;
    }
    from = eol + 1;
  }
  const std::size_t first = FirstDefinition(bytes, "mcp_servers");
  return first == std::string_view::npos ? 0 : first;
}

// Why this release cannot use the [mcp_servers] entry: an SSE transport, timeouts that are not
// numbers, or a table the record refuses (both command and url, a url that is a number); empty
// when it loads.
std::string McpEntryRefusal(const std::string& name, const TomlValue& entry) {
  // Must come first: the lookups below call Table(), which throws on a value of another kind.
  if (!entry.IsTable()) return "an MCP server entry must be a table";
  if (const TomlValue* type = Find(entry.Table(), "type"); type && type->IsString() && IsMcpSSEType(type->String())) {
    return std::string(kMcpSSENotSupported);
  }
  for (const std::string_view key : {"startup_timeout_sec", "startupTimeoutSec", "tool_timeout_sec", "toolTimeoutSec"}) {
    const TomlValue* t = Find(entry.Table(), key);
    if (t != nullptr && !IsNumber(*t)) return base::Sprintf("%s must be a number", key);
  }
  // Wraps the entry as the only server of an otherwise empty document and runs it through the same
  // JSON form and decoder that Decode uses. An entry the decoder would refuse in the full document
  // is thus found here, on its own, together with its reason.
  TomlTable servers;
  servers.emplace(name, entry);
  TomlTable one;
  one.emplace("mcp_servers", TomlValue(std::move(servers)));
  auto json = JSONForm(TomlValue(std::move(one)), [](std::string_view) { return true; });
  if (!json) return json.error().Message();
  auto decoded = AppConfig::UnmarshalJSON(*json);
  return decoded ? std::string() : decoded.error().Message();
}

// The [mcp_servers] entries this release cannot use, taken out of the tree so that one bad
// entry leaves the other servers usable: each named with where it stands and why, its table
// kept so that a save writes it back as it was.
std::vector<McpServerNotLoaded> TakeUnusableMcpServers(std::string_view bytes, TomlTable& root) {
  std::vector<McpServerNotLoaded> out;
  auto servers = root.find("mcp_servers");
  // An mcp_servers that is not a table is left in place for CheckMcpTimeouts to refuse.
  if (servers == root.end() || !servers->second.IsTable()) return out;
  TomlTable& entries = servers->second.Table();
  // The iterator advances either by ++ for a kept entry or through erase's return value for a
  // removed one; using ++ after erase would step from an invalid iterator.
  for (auto it = entries.begin(); it != entries.end();) {
    const std::string why = McpEntryRefusal(it->first, it->second);
    if (why.empty()) {
      ++it;
      continue;
    }
    // The position, the name and the JSON copy are all taken from the entry, so they must be built
    // before the erase below destroys it.
    const std::size_t at = McpEntryAt(bytes, it->first);
    std::string json;
    base::JsonWriter w(json);
    // Fractions are kept so that a float such as 2.0 does not come back from the stored JSON as an
    // integer when Encode writes the entry again.
    WriteTOMLAsJSON(w, it->second, /*keep_float_fraction=*/true);
    out.push_back({.Name = it->first,
                   .Reason = base::Sprintf("%s: mcp_servers.%s: %s", TOMLPositionAt(bytes, at), it->first, why),
                   .Entry = RawJSON(std::move(json))});
    it = entries.erase(it);
  }
  return out;
}

// Why the settings' top-level member `key` was refused: a field the decoder names inside it is
// named by its whole path from the top ("field compaction.reserve_tokens: ..."), once.
std::string memberRefusal(std::string_view key, std::string_view why) {
  // With key "compaction", the reason "field reserve_tokens: bad" becomes "field
  // compaction.reserve_tokens: bad", "field compaction.reserve_tokens: bad" stays as it is, and a
  // plain "bad" becomes "compaction: bad".
  constexpr std::string_view kField = "field ";
  if (!why.starts_with(kField)) return std::string(key) + ": " + std::string(why);
  const std::string_view path = why.substr(kField.size());
  // The key must be followed by a colon or a dot. Otherwise a field "chat_x" inside "chat" would
  // be taken for a path that already starts at the top.
  const bool whole = path.starts_with(key) && path.size() > key.size() && (path[key.size()] == ':' || path[key.size()] == '.');
  if (whole) return std::string(why);
  return std::string(kField) + std::string(key) + "." + std::string(path);
}

Result<AppConfig> Decode(std::string_view bytes) {
  if (!base::ValidUTF8(bytes)) {
    std::size_t at = 0;
    // Walks forward to the first invalid byte so that the error can point at it. A width of at
    // most 1 on a byte from 0x80 up means that no sequence could be decoded, since valid non-ASCII
    // characters take at least two bytes. For "ab" followed by 0xFF, at ends as 2. The max
    // guarantees progress even if a width of 0 is reported.
    for (std::string_view rest = bytes; !rest.empty();) {
      const auto d = base::DecodeRune(rest);
      if (d.width <= 1 && static_cast<unsigned char>(rest.front()) >= 0x80) break;
      rest.remove_prefix(std::max<std::size_t>(1, d.width));
      at = bytes.size() - rest.size();
    }
    return base::Unexpected(TOMLParseErrorAt(bytes, at, "invalid UTF-8"));
  }
  MOLVEK_ASSIGN_OR_RETURN(TomlTable root_table, parseTOMLDocument(bytes));
  // Has to run before the tree is decoded as a whole, where one refused entry would fail the
  // entire configuration. It edits the table in place, hence the const root is made only
  // afterwards.
  std::vector<McpServerNotLoaded> not_loaded = TakeUnusableMcpServers(bytes, root_table);
  const TomlValue root(std::move(root_table));
  if (!CheckMcpTimeouts(root.Table())) {
    return base::Unexpected(base::Errorf("%w: an MCP server's timeouts must be numbers", ErrTOMLParse()));
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string json, JSONForm(root, [](std::string_view) { return true; }));
  auto decoded = AppConfig::UnmarshalJSON(json);
  if (!decoded) {
    // Only on this failure: which member is of the wrong shape, and where it stands.
    for (const auto& [k, e] : root.Table()) {
      // Decodes the document again with this member alone; one that passes is not the cause. The
      // members come in the byte order of their keys, so with several bad ones the first in that
      // order gives the position, not the first in the file.
      auto one = JSONForm(root, [&k](std::string_view name) { return name == k; });
      if (!one || AppConfig::UnmarshalJSON(*one)) continue;
      const std::size_t at = FirstDefinition(bytes, k);
      // Without a plain line to point at, for example when the key is quoted in the file, the
      // search ends and the error below goes out without a position. The same error serves when
      // each member decodes on its own and only the combination fails.
      if (at != std::string_view::npos) {
        return base::Unexpected(TOMLParseErrorAt(bytes, at, memberRefusal(k, decoded.error().Message())));
      }
      break;
    }
    return base::Unexpected(base::Errorf("%w: %v", ErrTOMLParse(), decoded.error()));
  }
  AppConfig cfg = std::move(*decoded);
  cfg.McpServersNotLoaded = std::move(not_loaded);
  // The credential never travels in the JSON form, so it comes from the tree itself.
  if (const TomlValue* au = Find(root.Table(), "auto_update")) {
    if (!au->IsTable()) return base::Unexpected(base::Errorf("%w: auto_update must be a table", ErrTOMLParse()));
    if (const TomlValue* header = Find(au->Table(), "auth_header")) {
      if (!header->IsString()) {
        return base::Unexpected(base::Errorf("%w: auto_update.auth_header must be a string", ErrTOMLParse()));
      }
      // The decoder saw no auth_header, so the optional may still be empty here and must be filled
      // before it is dereferenced.
      if (!cfg.AutoUpdate) cfg.AutoUpdate.emplace();
      cfg.AutoUpdate->AuthHeader = header->String();
    }
  }
  return cfg;
}

// The file's text under construction: one buffer, a line feed after every line.
class Out {
 public:
  explicit Out(std::string& buf) : buf_(buf) {}

  // The buffer and the flag are handed out by reference because writeDynamicTable works on them
  // directly, without an Out. Text written by either side then follows the same spacing.
  std::string& buf() { return buf_; }
  bool& section() { return section_; }

  // An empty line before every section but the first.
  void StartSection(std::string_view header) {
    if (section_) buf_.push_back('\n');
    section_ = true;
    Line(header);
  }
  // A header inside a section: always after an empty line.
  void SubHeader(std::string_view header) {
    // Leaves the flag alone: the callers have already opened a section, so it is set by then.
    buf_.push_back('\n');
    Line(header);
  }
  void Line(std::string_view text) {
    buf_.append(text);
    buf_.push_back('\n');
  }
  // value must already be valid TOML, as it is copied unchanged. Plain text belongs in String,
  // which quotes and escapes it.
  void Key(std::string_view key, std::string_view value) {
    buf_.append(key);
    buf_.append(" = ");
    buf_.append(value);
    buf_.push_back('\n');
  }
  void String(std::string_view key, std::string_view value) {
    buf_.append(key);
    buf_.append(" = ");
    appendTOMLString(buf_, value);
    buf_.push_back('\n');
  }
  void OptString(std::string_view key, const std::optional<std::string>& value) {
    // Tests presence, not content: a present but empty string is written as key = "".
    if (value) String(key, *value);
  }
  void Bool(std::string_view key, bool v) { Key(key, v ? "true" : "false"); }
  void Int(std::string_view key, std::int64_t v) { Key(key, std::to_string(v)); }
  void Strings(std::string_view key, std::span<const std::string> items) { Key(key, formatTOMLStringSlice(items)); }
  void Map(const StringMap& m) {
    for (const auto& [k, v] : m) String(formatTOMLKey(k), v);
  }

 private:
  std::string& buf_;
  bool section_ = false;
};

void writeMcpCommonScalars(Out& o, const McpServerConfig& s) {
  // These keys must be written before the first sub-header of the server, because a key in TOML
  // belongs to the header above it. Optional settings that are absent and flags that are false
  // leave no line, except enabled, which is written either way.
  o.String("environment_id", s.EnvironmentID.empty() ? "local" : s.EnvironmentID);
  o.Bool("enabled", s.Enabled);
  if (s.Required) o.Line("required = true");
  if (s.SupportsParallelToolCalls) o.Line("supports_parallel_tool_calls = true");
  if (s.StartupTimeoutSec) o.Key("startup_timeout_sec", formatTOMLFloat(*s.StartupTimeoutSec));
  if (s.ToolTimeoutSec) o.Key("tool_timeout_sec", formatTOMLFloat(*s.ToolTimeoutSec));
  o.OptString("default_tools_approval_mode", s.DefaultToolsApprovalMode);
  if (s.EnabledTools) o.Strings("enabled_tools", *s.EnabledTools);
  if (s.DisabledTools) o.Strings("disabled_tools", *s.DisabledTools);
  if (s.Scopes) o.Strings("scopes", *s.Scopes);
  if (s.SandboxSecrets) o.Strings("sandbox_secrets", *s.SandboxSecrets);
  o.OptString("oauth_resource", s.OAuthResource);
}

void WriteMcpServer(Out& o, const std::string& name, const McpServerConfig& s) {
  const std::string prefix = "mcp_servers." + formatTOMLKey(name);
  o.StartSection("[" + prefix + "]");
  if (s.TransportKind == McpTransportStdio) {
    o.String("command", s.Command);
    if (!s.Args.empty()) o.Strings("args", s.Args);
    bool any_object = false;
    // env_vars takes one form for the whole list. If no item is an object, it becomes a single
    // line such as env_vars = ["A", "B"]; if at least one is, each item gets a [[...env_vars]]
    // block, and a plain name then simply has no source line. Mixing the forms would define the
    // key twice.
    for (const auto& e : s.EnvVars) any_object = any_object || e.IsObject;
    if (!s.EnvVars.empty() && !any_object) {
      std::vector<std::string> names;
      names.reserve(s.EnvVars.size());
      for (const auto& e : s.EnvVars) names.push_back(e.Name);
      o.Strings("env_vars", names);
    }
    o.OptString("cwd", s.Cwd);
    writeMcpCommonScalars(o, s);
    // A present but empty map still gets its header, so that reading the file back can tell it
    // from an absent one.
    if (s.Env) {
      o.SubHeader("[" + prefix + ".env]");
      o.Map(*s.Env);
    }
    if (any_object) {
      for (const auto& e : s.EnvVars) {
        o.SubHeader("[[" + prefix + ".env_vars]]");
        o.String("name", e.Name);
        o.OptString("source", e.Source);
      }
    }
  } else {
    o.String("url", s.URL);
    o.OptString("bearer_token_env_var", s.BearerTokenEnvVar);
    writeMcpCommonScalars(o, s);
    if (s.HTTPHeaders) {
      o.SubHeader("[" + prefix + ".http_headers]");
      o.Map(*s.HTTPHeaders);
    }
    if (s.EnvHTTPHeaders) {
      o.SubHeader("[" + prefix + ".env_http_headers]");
      o.Map(*s.EnvHTTPHeaders);
    }
    if (s.OAuth) {
      o.SubHeader("[" + prefix + ".oauth]");
      o.OptString("client_id", s.OAuth->ClientID);
    }
  }
  for (const auto& [tool, cfg] : s.Tools) {
    // The header is written even without an approval mode, which keeps the tool's name in the
    // file.
    o.SubHeader("[" + prefix + ".tools." + formatTOMLKey(tool) + "]");
    o.OptString("approval_mode", cfg.ApprovalMode);
  }
}

void WriteProvider(Out& o, const ProviderConfig& p) {
  o.StartSection("[[providers]]");
  o.String("id", p.ID);
  o.String("type", ProviderTypeName(p.Type));
  o.String("api_key", p.APIKey);
  o.String("base_url", p.BaseURL);
  if (p.Models.empty()) {
    // With no models there is no [[providers.models]] block to imply the key, so the empty list is
    // spelled out. It still falls under the [[providers]] header above.
    o.Line("models = []");
    return;
  }
  // TOML attaches each [[providers.models]] block to the latest [[providers]] element, so the
  // models must follow their own provider before the next one starts.
  for (const ModelConfig& m : p.Models) {
    o.SubHeader("[[providers.models]]");
    o.String("name", m.Name);
    o.OptString("display_name", m.DisplayName);
    o.Bool("enabled", m.Enabled);
    if (m.ContextWindow) o.Int("context_window", *m.ContextWindow);
    if (m.MaxOutputTokens) o.Int("max_output_tokens", *m.MaxOutputTokens);
    o.Strings("capabilities", m.Capabilities);
  }
}

Status writeHooksSection(Out& o, std::string_view root, const std::map<std::string, HookStateConfig>& state) {
  for (const auto& [name, hook] : state) {
    if (o.section()) o.buf().push_back('\n');
    o.section() = true;
    // The header is needed for the entry's own keys, and also when the entry has nothing at all,
    // as its name would otherwise vanish. With settings alone it is left out, because
    // [root.state.name.settings] implies the parent table.
    if (hook.Enabled || hook.TrustedHash || hook.Settings.empty()) {
      o.Line("[" + std::string(root) + ".state." + formatTOMLKey(name) + "]");
    }
    bool wrote = false;
    if (hook.Enabled) {
      o.Bool("enabled", *hook.Enabled);
      wrote = true;
    }
    if (hook.TrustedHash) {
      o.String("trusted_hash", *hook.TrustedHash);
      wrote = true;
    }
    if (!hook.Settings.empty()) {
      const std::string path[] = {std::string(root), "state", name, "settings"};
      // The settings sit four key segments below the root, and that starting depth is passed along
      // so that the nesting limit counts from the top of the document.
      MOLVEK_ASSIGN_OR_RETURN(TomlTable tree, normalizeSettingsForTOML(hook.Settings, static_cast<int>(std::size(path))));
      // A local flag stands in for the shared one. After keys of the entry itself the settings
      // header needs an empty line before it; with settings alone that line was already added at
      // the top of the loop, and a second would double it.
      bool own = wrote;
      MOLVEK_RETURN_IF_ERROR(writeDynamicTable(o.buf(), own, path, tree));
    }
  }
  return base::OkStatus();
}

Result<std::string> Encode(const AppConfig& c) {
  std::string buf;
  Out o(buf);
  o.OptString("language", c.Language);
  o.OptString("system_prompt", c.SystemPrompt);
  o.OptString("system_prompt_extra", c.SystemPromptExtra);
  // Has to stand among the top-level keys: after the first header the line would belong to that
  // header's table. When there are providers, the [[providers]] blocks define the key instead.
  if (c.Providers.empty()) o.Line("providers = []");
  o.OptString("skills_root", c.SkillsRoot);
  // If a top-level line was written, the first section needs an empty line before it; if not, the
  // file begins directly with a header.
  o.section() = !buf.empty();

  for (const ProviderConfig& p : c.Providers) WriteProvider(o, p);
  for (const auto& [name, s] : c.McpServers) WriteMcpServer(o, name, s);
  // An entry this release could not use is written back as it was read.
  TomlTable plain_entries;
  for (const McpServerNotLoaded& n : c.McpServersNotLoaded) {
    // A usable server of the same name takes precedence; writing both would define the same table
    // twice.
    if (c.McpServers.contains(n.Name)) continue;
    MOLVEK_ASSIGN_OR_RETURN(TomlValue entry, decodeJSONPreservingNumbers(n.Entry.view(), 2));
    // An entry such as name = 3 cannot have a header of its own. These are collected and written
    // together below, because a separate [mcp_servers] header for each would repeat the table.
    if (!entry.IsTable()) {
      plain_entries.emplace(n.Name, std::move(entry));
      continue;
    }
    const std::string path[] = {"mcp_servers", n.Name};
    MOLVEK_RETURN_IF_ERROR(writeDynamicTable(buf, o.section(), path, entry.Table()));
  }
  if (!plain_entries.empty()) {
    const std::string path[] = {"mcp_servers"};
    MOLVEK_RETURN_IF_ERROR(writeDynamicTable(buf, o.section(), path, plain_entries));
  }

  o.StartSection("[defaults]");
  o.String("provider", c.Defaults.Provider);
  o.String("model", c.Defaults.Model);

  o.StartSection("[compaction]");
  o.Bool("enabled", c.Compaction.Enabled);
  o.OptString("provider", c.Compaction.Provider);
  o.OptString("model", c.Compaction.Model);
  if (c.Compaction.ReserveTokens) o.Int("reserve_tokens", *c.Compaction.ReserveTokens);
  if (c.Compaction.KeepRecentTokens) o.Int("keep_recent_tokens", *c.Compaction.KeepRecentTokens);

  if (c.Channels) {
    MOLVEK_ASSIGN_OR_RETURN(TomlTable channels, parseChannelsForTOML(*c.Channels));
    // Channels that are present but hold nothing keep a bare header, so the section survives being
    // read again.
    if (channels.empty()) {
      o.StartSection("[channels]");
    } else {
      const std::string path[] = {"channels"};
      MOLVEK_RETURN_IF_ERROR(writeDynamicTable(buf, o.section(), path, channels));
    }
  }

  if (!c.Hooks.State.empty()) MOLVEK_RETURN_IF_ERROR(writeHooksSection(o, "hooks", c.Hooks.State));
  if (!c.Plugins.State.empty()) MOLVEK_RETURN_IF_ERROR(writeHooksSection(o, "plugins", c.Plugins.State));

  if (c.AgentBrowser) {
    o.StartSection("[agent_browser]");
    const std::string_view mode = BrowserProfileModeName(c.AgentBrowser->ProfileMode);
    // A mode without a name is written as "isolated", so profile_mode is not left empty.
    o.String("profile_mode", mode.empty() ? "isolated" : mode);
    o.OptString("chrome_profile", c.AgentBrowser->ChromeProfile);
  }
  if (c.McpOAuth) {
    o.StartSection("[mcp_oauth]");
    o.OptString("client_metadata_base", c.McpOAuth->ClientMetadataBase);
  }
  if (c.AutoUpdate) {
    const AutoUpdateConfig& au = *c.AutoUpdate;
    o.StartSection("[auto_update]");
    o.Bool("enabled", au.Enabled);
    // Zero and negative numbers are treated as not set and leave no line, as with the log limits
    // further down.
    if (au.IntervalMinutes > 0) o.Int("interval_minutes", au.IntervalMinutes);
    // Written as stored: only the resolvers trim these.
    if (!TrimSpace(au.Channel).empty()) o.String("channel", au.Channel);
    if (!TrimSpace(au.FeedURL).empty()) o.String("feed_url", au.FeedURL);
    if (!TrimSpace(au.AuthHeader).empty()) o.String("auth_header", au.AuthHeader);
  }
  // The dereferences below rely on IsEmpty being true when there is no value.
  if (!IsEmpty(c.Chat)) {
    o.StartSection("[chat]");
    // Unlike the auto_update strings, the trimmed text itself is written here: " x " is stored as
    // "x".
    if (const auto m = TrimSpace(c.Chat->BusySendMode); !m.empty()) o.String("busy_send_mode", m);
    if (const auto m = TrimSpace(c.Chat->ChannelBusyMode); !m.empty()) o.String("channel_busy_mode", m);
  }
  if (!IsEmpty(c.Logging)) {
    const LoggingConfig& l = *c.Logging;
    o.StartSection("[logging]");
    if (const auto v = TrimSpace(l.Level); !v.empty()) o.String("level", v);
    if (const auto v = TrimSpace(l.File); !v.empty()) o.String("file", v);
    if (l.MaxSizeMB > 0) o.Int("max_size_mb", l.MaxSizeMB);
    if (l.MaxBackups > 0) o.Int("max_backups", l.MaxBackups);
  }
  return buf;
}

}  // namespace

Result<AppConfig> DecodeAppConfigTOML(std::string_view bytes) {
  auto cfg = Decode(bytes);
  // Errors that already wrap the sentinel pass through unchanged, so its text is not put in front
  // twice; others are wrapped here, so callers can test for one error.
  if (!cfg && !base::Is(cfg.error(), ErrTOMLParse())) return base::Unexpected(base::Errorf("%w: %v", ErrTOMLParse(), cfg.error()));
  return cfg;
}

Result<std::string> EncodeAppConfigTOML(const AppConfig* cfg) {
  // No configuration gives empty text, not an error.
  if (cfg == nullptr) return std::string();
  return Encode(*cfg);
}

Result<TomlTable> parseChannelsForTOML(const ChannelsConfig& channels) {
  TomlTable out;
  const std::pair<std::string_view, const RawJSON*> fields[] = {{"fiveg", &channels.FiveG},
                                                                {"whatsapp", &channels.WhatsApp},
                                                                {"feishu", &channels.Feishu},
                                                                {"wecom", &channels.WeCom},
                                                                {"weixin", &channels.Weixin}};
  for (const auto& [name, raw] : fields) {
    // A channel whose raw JSON is empty or blank is left out, since there is nothing to decode.
    // The result is ordered by name, not in the order of this list.
    if (TrimSpace(raw->view()).empty()) continue;
    // Written under [channels.<name>].
    MOLVEK_ASSIGN_OR_RETURN(TomlValue tree, decodeJSONPreservingNumbers(raw->view(), 2));
    out.emplace(name, std::move(tree));
  }
  return out;
}

Status writeDynamicTable(std::string& out, bool& section, std::span<const std::string> path, const TomlTable& t) {
  std::vector<const std::pair<const std::string, TomlValue>*> scalars;
  std::vector<const std::pair<const std::string, TomlValue>*> tables;
  // Only tables get headers of their own. Arrays, including arrays of tables, go with the scalars
  // and are written as values on one key. The pointers stay valid because t is not changed here.
  for (const auto& kv : t) (kv.second.IsTable() ? tables : scalars).push_back(&kv);
  // A table that holds nothing but sub-tables needs no header, as theirs imply it: with path p,
  // the tree a, b, x = 1 gives just [p.a.b]. An empty table does get one, or it would be lost.
  // Scalars come before the sub-tables because a key after [p.a] would belong to a.
  if (!scalars.empty() || tables.empty()) {
    if (section) out.push_back('\n');
    section = true;
    out.push_back('[');
    out.append(joinTOMLPath(path));
    out.append("]\n");
    for (const auto* kv : scalars) {
      // On failure the text written so far stays in out, so a caller must discard the buffer, as
      // Encode does by returning the error.
      MOLVEK_ASSIGN_OR_RETURN(std::string value, formatTOMLValue(kv->second));
      out.append(formatTOMLKey(kv->first));
      out.append(" = ");
      out.append(value);
      out.push_back('\n');
    }
  }
  // One path vector serves all sub-tables: the name is added for the recursive call and removed
  // after it, so the next sibling starts from the same parent path.
  std::vector<std::string> sub(path.begin(), path.end());
  for (const auto* kv : tables) {
    sub.push_back(kv->first);
    MOLVEK_RETURN_IF_ERROR(writeDynamicTable(out, section, sub, kv->second.Table()));
    sub.pop_back();
  }
  return base::OkStatus();
}

}  // namespace molvek::config
