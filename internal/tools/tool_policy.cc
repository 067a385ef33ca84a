/*
 * Decides, before a tool call runs, whether a fixed rule stops it. EvaluateBridgeToolPolicyGate is
 * the entry: it puts the params through the web fetch URL check first, then, for run_process and
 * run_shell, through the inline Python check, and wraps a refusal in a JSON error result. The URL
 * check and the audit redaction share one strict parser, so they agree on what counts as a URL.
 * Beside the gate stand two independent lookups, one from a tool name to its side effect and one
 * from a workspace path to a key.
 */
#include "internal/tools/tool_policy.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "internal/base/file_confined.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kReadOnlyBridgeTools[] = {"read",     "glob",      "grep",         "ls",
                                                     "web_search", "web_fetch", "tool_search", "preview_file",
                                                     "preview_media", "cron_list"};
constexpr std::string_view kWriteBridgeTools[] = {"write", "edit", "office_convert", "cron_create", "cron_delete"};
constexpr std::string_view kExecuteBridgeTools[] = {"run_process", "run_shell", "browser"};

template <std::size_t N>
bool In(const std::string_view (&table)[N], std::string_view name) {
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

std::optional<boost::urls::url> ParseStrictHTTPURL(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  auto parsed = boost::urls::parse_uri(t);
  if (!parsed) return std::nullopt;
  // The parse result only views the caller's text. The copy owns its characters, so it can be
  // returned and its scheme rewritten in lower case.
  boost::urls::url u(*parsed);
  const std::string scheme = base::ToLower(u.scheme());
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty()) return std::nullopt;
  u.set_scheme(scheme);
  return u;
}

std::optional<std::string> StringParam(const ToolParams& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return RawString(it->second);
}

// Sorted keys make the text the same for equal values, whatever order the members were built in. A
// value that can't be encoded gives an empty string.
std::string Compact(const JSONValue& v) {
  auto text = base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .sort_keys = true});
  return text ? *text : std::string();
}

ToolResult BlockedResult(const JSONValue& body) {
  ToolResult r = ErrorResult(Compact(body));
  return r;
}

}  // namespace

// Names are matched exactly, so "Read" is unknown while "read" is read-only. The three tables
// share no name, so the order of the checks does not matter.
std::string BridgeToolSideEffect(std::string_view tool_name) {
  if (In(kReadOnlyBridgeTools, tool_name)) return std::string(kSideEffectReadOnly);
  if (In(kWriteBridgeTools, tool_name)) return std::string(kSideEffectWrite);
  if (In(kExecuteBridgeTools, tool_name)) return std::string(kSideEffectExecute);
  return std::string(kSideEffectUnknown);
}

bool IsStrictHTTPURL(std::string_view text) { return ParseStrictHTTPURL(text).has_value(); }

std::pair<std::string, bool> RedactURLForAudit(std::string_view text) {
  auto u = ParseStrictHTTPURL(text);
  if (!u) return {"", false};
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  const std::string path(u->encoded_path());
  if (!path.empty() && !path.starts_with('/')) out += '/';
  out += path;
  if (u->has_query()) {
    out += '?';
    if (!u->encoded_query().empty()) out += "[REDACTED]";
  }
  if (u->has_fragment() && !u->encoded_fragment().empty()) out += "#[REDACTED]";
  return {out, true};
}

// Rules on web_fetch alone; other tools are allowed without a look at their params.
ToolEgressDecision EvaluateWebFetchEgress(std::string_view tool_name, const ToolParams& params) {
  if (tool_name != "web_fetch") return {.Allow = true};
  // A non-blank cursor stands in for the URL only when the url member is absent. With url present,
  // even empty, the URL itself is judged.
  if (params.find("url") == params.end()) {
    if (auto cursor = StringParam(params, "cursor"); cursor && !base::TrimSpace(*cursor).empty()) {
      return {.Allow = true};
    }
  }
  const std::string url = StringParam(params, "url").value_or("");
  auto u = ParseStrictHTTPURL(url);
  if (!u) return {.Allow = false, .Reason = "WEB_FETCH_INVALID_URL"};
  if (u->has_userinfo() && (!u->encoded_user().empty() || u->has_password())) {
    return {.Allow = false, .Reason = "WEB_FETCH_URL_CREDENTIALS_BLOCKED", .AuditResource = RedactURLForAudit(url).first};
  }
  return {.Allow = true};
}

// Reduces a program as a caller may spell it to a bare lower-case name: quotes go first, then the
// directories, then ".exe". For example, "C:\Python\PYTHON3.EXE" in double quotes becomes python3.
// Both slash kinds count as separators on every platform.
std::string normalizePolicyProgramName(std::string_view program) {
  std::string_view p = base::TrimSpace(program);
  // A matching pair loses one layer of quotes. Otherwise stray quotes are stripped from either
  // end, so a lone leading quote before uv still gives uv.
  if (p.size() > 1 && ((p.front() == '"' && p.back() == '"') || (p.front() == '\'' && p.back() == '\''))) {
    p = p.substr(1, p.size() - 2);
  } else {
    while (!p.empty() && (p.front() == '"' || p.front() == '\'')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '"' || p.back() == '\'')) p.remove_suffix(1);
  }
  if (const std::size_t sep = p.find_last_of("/\\"); sep != std::string_view::npos) p = p.substr(sep + 1);
  std::string name = base::ToLower(p);
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool UsesInlinePython(const commandline::commandView& c) {
  const std::vector<std::string_view> words(c.words.begin(), c.words.end());
  if (IsPyName(c.program)) return commandline::RunsInlineCode(c.program, words, c.at + 1, c.fed_text);
  if (c.program != "uv") return false;
  // uv's own -c before its subcommand, or a Python it starts with inline code.
  bool options = true;
  // Only a -c before the first word without a dash is uv's own. In "uv run pytest -c pytest.ini"
  // the word run ends that stretch, so the later -c belongs to pytest and does not count.
  for (std::size_t k = c.at + 1; k < words.size(); ++k) {
    const std::string_view a = words[k];
    if (options && (a == "-c" || a.starts_with("-c="))) return true;
    const std::string key = commandline::ProgramKey(a);
    if (IsPyName(key)) return commandline::RunsInlineCode(key, words, k + 1, c.fed_text);
    if (!a.starts_with('-')) options = false;
  }
  return false;
}

bool shellCommandUsesInlinePython(std::string_view command) { return commandline::AnyCommand(command, UsesInlinePython); }

bool pythonArgsUseInlineCode(const std::vector<std::string>& args) {
  const std::vector<std::string_view> words(args.begin(), args.end());
  // The arguments come without a program word, so reading starts at index 0 rather than after the
  // program.
  return commandline::RunsInlineCode("python", words, 0);
}

bool RunProcessUsesInlinePython(const ToolParams& params) {
  // The program with its arguments, and a command line given beside them (run_shell's shell
  // program comes with its command).
  const std::string program = StringParam(params, "program").value_or("");
  if (!program.empty()) {
    std::vector<std::string> words{normalizePolicyProgramName(program)};
    if (auto it = params.find("args"); it != params.end()) {
      if (auto v = DecodeJSONValue(it->second); v && v->AsList() != nullptr) {
        // Items that are not strings are skipped rather than ending the check: [1,"-c","x"] is
        // still read as -c x. If args does not decode to a list, the program is judged without
        // arguments.
        for (const JSONValue& item : *v->AsList()) {
          if (const std::string* s = item.AsString()) words.push_back(*s);
        }
      }
    }
    // The whole word list is searched, not just its first word, so Python started through a
    // wrapper such as flock is found too.
    if (commandline::AnyCommandOfWords(words, UsesInlinePython)) return true;
  }
  return shellCommandUsesInlinePython(StringParam(params, "command").value_or(""));
}

// Returns the block and whether the call is stopped; when it is not, the block is
// default-constructed. The two rules apply to different tool names, so at most one can fire for a
// call.
std::pair<BridgeToolPolicyBlock, bool> EvaluateBridgeToolPolicyGate(std::string_view tool_name,
                                                                    std::string_view working_folder,
                                                                    const ToolParams* params) {
  static const ToolParams kEmpty;
  const ToolParams& p = params != nullptr ? *params : kEmpty;
  if (ToolEgressDecision d = EvaluateWebFetchEgress(tool_name, p); !d.Allow) {
    BridgeToolPolicyBlock b{.Blocked = true, .Rule = "egress", .Reason = d.Reason, .AuditResource = d.AuditResource};
    b.Result = BlockedResult(JSONMap{{"code", "TOOL_POLICY_DENIED"},
                                     {"kind", "tool_blocked"},
                                     {"message", "Tool call blocked by policy_deny: " + d.Reason + "."},
                                     {"reason", d.Reason},
                                     {"retryable", false},
                                     {"source", "policy_deny"},
                                     {"terminal", true}});
    return {std::move(b), true};
  }
  if ((tool_name == "run_process" || tool_name == "run_shell") && RunProcessUsesInlinePython(p)) {
    const std::string_view folder = base::TrimSpace(working_folder).empty() ? "." : working_folder;
    // A new UUID for each refusal keeps suggested scripts apart. The same path goes into
    // write_path and into the run_process arguments, so following the instruction runs the file
    // just written. The gate only names the path and creates nothing.
    const std::string path = base::Join(folder, ".orvy-scratch", NewUUIDv4(), "script.py");
    JSONMap recovery{{"instruction",
                      "Use write to save the Python code at write_path, then call run_process with the supplied "
                      "arguments. Keep final deliverables outside this temporary directory."},
                     {"run_process", JSONMap{{"args", JSONList{JSONValue(path)}}, {"program", "python"}}},
                     {"write_path", path}};
    BridgeToolPolicyBlock b{.Blocked = true, .Rule = "inline_python", .Reason = "INLINE_PYTHON_DISABLED"};
    b.Result = BlockedResult(JSONMap{
        {"error",
         "Inline Python code through run_process or run_shell is disabled. Write the code to a .py file in the "
         "workspace, then run that file with run_process. If it fails, edit the existing file and rerun it."},
        {"recovery", std::move(recovery)}});
    return {std::move(b), true};
  }
  return {BridgeToolPolicyBlock{}, false};
}

std::vector<std::string> TrustedMemoryProjectKeysForWorkspace(std::string_view workspace) {
  const std::string_view t = base::TrimSpace(workspace);
  // A relative path would mean different folders depending on the current directory, so it yields
  // no key.
  if (t.empty() || !base::IsAbs(t)) return {};
  std::string path = base::Clean(t);
  // Resolving links gives a workspace the same key through a symlink as through its real path. If
  // resolution fails, the cleaned path is hashed instead.
  if (auto resolved = base::EvalSymlinks(path); resolved && !resolved->empty()) path = std::move(*resolved);
  const config::SHA256Digest digest = config::SHA256Of(path);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key = "ws_";
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : digest) {
    // Each byte adds 8 bits and the loop emits them 6 at a time from the top. At most 5 bits wait
    // before a byte arrives, so 13 is the most ever pending; older bits shifted out of the
    // unsigned accumulator have already been emitted.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      key.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  // The 32 digest bytes are 256 bits: 42 full characters use 252, and the last 4 bits are shifted
  // left by 2 to fill a 43rd character. No padding is added.
  if (bits > 0) key.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return {key};
}

}  // namespace molvek::tools
