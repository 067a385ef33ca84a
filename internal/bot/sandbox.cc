/*
 * Judges a tool call by its name, its specification and the paths in its JSON input, and filters
 * tool lists by the same name sets. Path checks first reduce the workspace roots to canonical
 * form, then collect path inputs and compare each one, resolved the same way, with those roots.
 * Trusted and untrusted callers share checkPinnedWorkspaceAccess; the untrusted read check runs it
 * first and then applies a harder test to patterns. Grep input must have its cursor folded in
 * before any path is read from it. No state is kept between calls except the constant name sets.
 */
#include "internal/bot/sandbox.h"

#include <boost/json.hpp>

#include <algorithm>
#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/validate.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/tool_search.h"
#include "internal/tools/input_keys.h"

namespace molvek::bot {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Entries must be lower case without outer blanks, since lookups pass through nameKey. A name
// missing here is kept by StripWorkspaceTools and passes checkPinnedWorkspaceAccess without a look
// at its input.
const NameSet& workspaceRestrictedTools() {
  static const NameSet s{"read",        "write",          "edit",         "ls",
                         "glob",        "grep",           "run_process",  "run_process_direct",
                         "run_process_python", "run_shell", "bash",       "shell",
                         "apply_patch", "ocr",            "office_convert", "office_convert_status",
                         "preview_file", "preview_media"};
  return s;
}
const NameSet& untrustedAlwaysAllowedTools() {
  static const NameSet s{"web_search", "web_fetch", "plan__show", "plan__update", "update_plan", "tool_search"};
  return s;
}
const NameSet& untrustedPinnedReadTools() {
  static const NameSet s{"read", "ls", "glob", "grep"};
  return s;
}
// Each of these names is also in workspaceRestrictedTools and has to be:
// checkPinnedWorkspaceAccess returns early for unrestricted tools, before it asks whether the tool
// is a shell one.
const NameSet& shellTools() {
  static const NameSet s{"run_shell", "bash", "shell", "run_process", "run_process_direct", "run_process_python"};
  return s;
}

// Gives the spelling used for set lookups, so " Grep " and "grep" count as the same tool.
std::string nameKey(std::string_view name) { return base::ToLower(base::TrimSpace(name)); }

PolicyDecision refuse(std::string reason) { return {.allowed = false, .reason = std::move(reason)}; }

// The call's input as an object; nullopt when it is not one (blank input is an empty object).
std::optional<boost::json::object> decodeObject(std::string_view input) {
  if (base::TrimSpace(input).empty()) return boost::json::object();
  base::Result<boost::json::value> v = base::ParseJSON(input);
  // Valid JSON of another kind, such as an array or a bare string, is treated like a parse
  // failure.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

// The pointer refers into the object and holds only until that member is replaced or erased. A
// missing key and a value that is not a string both give null.
const boost::json::string* stringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return nullptr;
  return &it->value().as_string();
}

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

// The path part of a file URL, else empty.
std::string fileURLPath(std::string_view url) {
  std::string_view t = base::TrimSpace(url);
  if (t.size() < 7 || base::ToLower(t.substr(0, 7)) != "file://") return "";
  t.remove_prefix(7);
  // file://host/path: only the local host names a path of this machine.
  if (!t.starts_with('/')) {
    const std::size_t slash = t.find('/');
    if (slash == std::string_view::npos) return "/";
    t.remove_prefix(slash);
  }
  return std::string(t);
}

// A grep cursor carries the path and file filter the search continues with, in place of the
// call's own: the checks read those (a cursor the tool cannot read it refuses).
void withGrepCursor(const tools::ToolSpec& spec, boost::json::object& input) {
  if (nameKey(spec.Name) != "grep") return;
  const auto* cursor = stringMember(input, "cursor");
  if (cursor == nullptr) return;
  std::optional<tools::GrepInput> in = tools::ParseGrepCursor(view(*cursor));
  if (!in) return;
  // A cursor without a path means the search starts at ".", which isPathWithinAnyRoot resolves to
  // the first root. Writing it here also replaces a path given in the call, which would otherwise
  // be judged in its place.
  input["path"] = in->Path && !base::TrimSpace(*in->Path).empty() ? *in->Path : std::string(".");
  if (in->Include) {
    input["include"] = *in->Include;
  } else {
    // Without this, a filter from the call would be judged although the continued search has none.
    input.erase("include");
  }
}

}  // namespace

bool IsWorkspaceRestrictedTool(std::string_view name) { return workspaceRestrictedTools().contains(nameKey(name)); }
bool isUntrustedAlwaysAllowedTool(std::string_view name) { return untrustedAlwaysAllowedTools().contains(nameKey(name)); }
bool isUntrustedPinnedReadTool(std::string_view name) { return untrustedPinnedReadTools().contains(nameKey(name)); }
bool isShellWorkspaceTool(std::string_view name) { return shellTools().contains(base::ToLower(name)); }

// Keeps the order of the remaining tools and drops null entries along with the restricted ones.
std::vector<tools::ToolPtr> StripWorkspaceTools(const std::vector<tools::ToolPtr>& in) {
  std::vector<tools::ToolPtr> out;
  out.reserve(in.size());
  for (const tools::ToolPtr& t : in) {
    if (t && !IsWorkspaceRestrictedTool(t->Spec().Name)) out.push_back(t);
  }
  return out;
}

// Builds two parallel lists: clean[i] is the spelling for messages, canonical[i] the form for
// comparisons. Blank roots are skipped, but one relative root voids the whole set: {"/w", " "}
// gives one root, while {"/w", "w2"} gives ok = false and empty lists.
canonicalRoots canonicalizeWorkspaceRoots(const std::vector<std::string>& roots) {
  canonicalRoots out;
  if (roots.empty()) return out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& r : roots) {
    std::string_view t = base::TrimSpace(r);
    if (t.empty()) continue;
    std::string clean = base::Clean(t);
    if (!clean.starts_with('/')) return canonicalRoots{};
    std::string canonical = resolveCanonicalPath(clean);
    // Duplicates are found by canonical form, so two spellings of one folder take a single slot
    // and the first spelling is the one shown.
    if (!seen.insert(canonical).second) continue;
    out.clean.push_back(std::move(clean));
    out.canonical.push_back(std::move(canonical));
  }
  // A list that is empty or holds only blanks ends up not ok, which the callers turn into a
  // refusal.
  out.ok = !out.canonical.empty();
  if (!out.ok) return canonicalRoots{};
  return out;
}

// One root is printed as "/w", several as ["/w", "/w2"].
std::string formatWorkspaceRootsForError(const std::vector<std::string>& clean) {
  if (clean.size() == 1) return base::Sprintf("%q", clean[0]);
  std::string out = "[";
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::Sprintf("%q", clean[i]);
  }
  out += "]";
  return out;
}

// Picks the tokens worth resolving: those that start at the root or home directory, or climb
// upwards. "/etc/x", "~/x", "../x" and "a/../b" qualify; "src/a.txt", "-o" and anything with "://"
// do not.
bool looksLikePathArg(std::string_view token) {
  if (token.empty() || token.starts_with('-')) return false;
  if (token.find("://") != std::string_view::npos) return false;
  if (token.starts_with("~/") || token == "~" || token.starts_with('/')) return true;
  if (token.starts_with("../") || token == ".." || token.find("/../") != std::string_view::npos) return true;
  return false;
}

// Expects roots already in canonical form. With root "/w", "a.txt" becomes "/w/a.txt", relative
// "a.txt", and is inside; "../etc" becomes "/etc", relative "../etc", and is outside. A blank path
// counts as inside, while an empty root list contains nothing.
bool isPathWithinAnyRoot(const std::vector<std::string>& canonical, std::string_view path) {
  if (canonical.empty()) return false;
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return true;
  std::string p(t);
  if (p == "~" || p.starts_with("~/")) {
    auto home = base::HomeDir();
    // With no known home directory a "~" path cannot be placed, so it counts as outside.
    if (!home || home->empty()) return false;
    p = p == "~" ? *home : base::Join(*home, p.substr(2));
  }
  // Relative paths are taken from the first root even when there are several, so the order of the
  // roots matters.
  p = p.starts_with('/') ? base::Clean(p) : base::Join(canonical[0], p);
  // The roots went through the same function; comparing an unresolved path with them would mix two
  // forms.
  const std::string resolved = resolveCanonicalPath(p);
  for (const std::string& root : canonical) {
    auto rel = base::Rel(root, resolved);
    if (!rel) continue;
    // Testing for "../" with its slash keeps names that merely begin with two dots, such as
    // "..cache", inside the root.
    if (*rel == "." || (*rel != ".." && !rel->starts_with("../"))) return true;
  }
  return false;
}

PolicyDecision checkShellCommandWithin(const std::vector<std::string>& canonical, std::string_view where, bool strict,
                                       std::string_view command) {
  // Quotes and shell punctuation stuck to a token would hide its first character: "/etc/x"; is
  // reduced to /etc/x before it is judged.
  static constexpr std::string_view kTrim = "\"'`;,&|()<>";
  for (std::string_view token : base::Fields(command)) {
    const std::size_t first = token.find_first_not_of(kTrim);
    // A token made only of such punctuation, like &&, has nothing left to judge.
    if (first == std::string_view::npos) continue;
    token = token.substr(first, token.find_last_not_of(kTrim) - first + 1);
    // Strict mode refuses two dots anywhere in a token, so "a/../b" is turned down even where it
    // would resolve inside a root, and so is "main..dev".
    if (strict && token.find("..") != std::string_view::npos) {
      return refuse(base::Sprintf("pinned workspace sandbox: command token %q contains parent traversal", token));
    }
    if (looksLikePathArg(token) && !isPathWithinAnyRoot(canonical, token)) {
      return refuse(base::Sprintf("pinned workspace sandbox: command path %q is outside %s", token, where));
    }
  }
  return {};
}

// Runs from the general to the particular: path keys for each restricted tool, then command and
// args for shell tools, then the remaining inputs that may name files. The first refusal ends the
// check. The strict flag reaches only the shell command test.
PolicyDecision checkPinnedWorkspaceAccess(const std::vector<std::string>& roots, bool strict, const tools::ToolSpec& spec,
                           const tools::ToolCall& call, bool trusted_caller) {
  if (!IsWorkspaceRestrictedTool(spec.Name)) return {};
  const canonicalRoots cr = canonicalizeWorkspaceRoots(roots);
  // Without a usable root there is nothing to compare with, so a restricted tool is refused
  // whatever its input.
  if (!cr.ok) return refuse("pinned workspace sandbox: invalid pinned root");
  const bool with_patterns = trusted_caller;
  // Where this machine keeps the bot's folder is not a stranger's business.
  const std::string where =
      trusted_caller ? "bound workspace " + formatWorkspaceRootsForError(cr.clean) : std::string(kUntrustedWorkspaceName);
  // Input that does not decode to an object is judged here as an empty one;
  // CheckUntrustedPinnedReadMulti decodes it again and refuses it.
  boost::json::object input = decodeObject(call.Input.view()).value_or(boost::json::object());
  // Must come before the candidates are gathered, so that they hold the path the cursor continues
  // with.
  withGrepCursor(spec, input);

  auto outside = [&](std::string_view candidate) {
    return refuse(base::Sprintf("pinned workspace sandbox: path %q is outside %s", candidate, where));
  };
  std::vector<std::string> candidates;
  for (std::string_view key : tools::kPathInputKeys) {
    if (const auto* s = stringMember(input, key); s != nullptr && !base::TrimSpace(view(*s)).empty()) {
      candidates.emplace_back(base::TrimSpace(view(*s)));
    }
  }
  for (std::string_view key : tools::kPathArrayKeys) {
    auto it = input.find(key);
    if (it == input.end() || !it->value().is_array()) continue;
    for (const boost::json::value& v : it->value().as_array()) {
      if (!v.is_string() || base::TrimSpace(view(v.as_string())).empty()) continue;
      candidates.emplace_back(base::TrimSpace(view(v.as_string())));
    }
  }
  for (const std::string& c : candidates) {
    if (!isPathWithinAnyRoot(cr.canonical, c)) return outside(c);
  }

  const std::string lower = base::ToLower(spec.Name);
  if (isShellWorkspaceTool(spec.Name)) {
    if (const auto* command = stringMember(input, "command")) {
      PolicyDecision d = checkShellCommandWithin(cr.canonical, where, strict, view(*command));
      if (!d.allowed) return d;
    }
    // Each element is already one argument, so it is judged whole instead of being split at blanks
    // like a command.
    if (auto it = input.find("args"); it != input.end() && it->value().is_array()) {
      for (const boost::json::value& v : it->value().as_array()) {
        if (!v.is_string()) continue;
        std::string_view arg = base::TrimSpace(view(v.as_string()));
        if (looksLikePathArg(arg) && !isPathWithinAnyRoot(cr.canonical, arg)) {
          return refuse(base::Sprintf("pinned workspace sandbox: argument %q is outside %s", arg, where));
        }
      }
    }
  }

  // The other inputs of the workspace tools that name files: the program and shell of the
  // process tools, glob patterns and grep's file filter when they are written as paths, and
  // file URLs of the media preview.
  std::vector<std::string_view> path_like{"program", "shell"};
  if (with_patterns) path_like.push_back("include");
  // Grep's pattern is the text to search for, not a file name; a search for "/etc" must not be
  // refused as a path.
  if (with_patterns && lower != "grep") path_like.push_back("pattern");
  for (std::string_view key : path_like) {
    const auto* s = stringMember(input, key);
    if (s == nullptr) continue;
    std::string_view v = base::TrimSpace(view(*s));
    // A bare program name such as "python" is not path-like and passes; "/opt/x" has to lie within
    // a root.
    if (looksLikePathArg(v) && !isPathWithinAnyRoot(cr.canonical, v)) return outside(v);
  }
  if (const auto* url = stringMember(input, "url")) {
    // Other URLs yield an empty path and are not judged here.
    if (std::string p = fileURLPath(view(*url)); !p.empty() && !isPathWithinAnyRoot(cr.canonical, p)) {
      return outside(base::TrimSpace(view(*url)));
    }
  }
  return {};
}

PolicyDecision CheckPinnedWorkspaceAccessMulti(const std::vector<std::string>& roots, bool strict,
                                               const tools::ToolSpec& spec, const tools::ToolCall& call) {
  return checkPinnedWorkspaceAccess(roots, strict, spec, call, true);
}

// ---- untrusted input ----

PolicyDecision CheckTaintWriteTool(std::string_view origin_kind, const tools::ToolSpec& spec, bool builtin) {
  if (origin_kind != kOriginBot) return {};
  const std::string& name = spec.Name;
  // This exemption has to precede the write test below, which would refuse these tools if their
  // specification marks them as writing.
  if (builtin && (name == "bot__ask" || name == "bot__list" || name == "bot__send")) return {};
  // Refused by name alone, whether or not the tool is built in or declared as writing, so that the
  // reason is the specific one.
  if (name == "bot__create" || name == "bot__update" || name == "bot__remember") {
    return refuse("BOT_PERMISSION_DENIED: bot-triggered turn cannot create, modify, or write memory for bots");
  }
  // Either sign is enough: the declared flag or the effective side effect.
  if (spec.Write || tools::EffectiveSideEffect(spec) == tools::kSideEffectWrite) {
    return refuse("bot-triggered turn requires owner approval for write tools");
  }
  return {};
}

// Tells two refusals apart. "grep" as a built-in without a pinned workspace gets the second
// message; "grep" from elsewhere gets the first, pinned or not.
PolicyDecision UntrustedToolDecision(std::string_view name, bool pinned, bool builtin) {
  const std::string_view shown = base::TrimSpace(name);
  if (builtin && isUntrustedAlwaysAllowedTool(name)) return {};
  if (!builtin || !isUntrustedPinnedReadTool(name)) {
    return refuse(base::Sprintf(
        "BOT_UNTRUSTED_SCOPE_DENIED: %q is not available in runs triggered by non-owner senders or other Bots", shown));
  }
  if (!pinned) {
    return refuse(base::Sprintf(
        "BOT_UNTRUSTED_SCOPE_DENIED: %q needs a pinned workspace in runs triggered by non-owner senders or other Bots",
        shown));
  }
  return {};
}

namespace {

// The tool search is kept as the built-in itself, every other tool only as the program's own
// of its name: a tool that only takes the name is not. A call of the name is then one of the
// program's tool, or of no tool at all.
bool keptUntrusted(const tools::Tool& t, bool pinned, const BuiltinToolFunc& builtin) {
  const std::string name = t.Spec().Name;
  if (nameKey(name) == "tool_search") return tools::IsBuiltinToolSearch(&t);
  // An empty builtin function counts every tool as foreign, which leaves only the tool search.
  return UntrustedToolDecision(name, pinned, builtin && builtin(t)).allowed;
}

}  // namespace

std::vector<tools::ToolPtr> FilterUntrustedTools(const std::vector<tools::ToolPtr>& in, bool pinned,
                                                 const BuiltinToolFunc& builtin) {
  std::vector<tools::ToolPtr> out;
  for (const tools::ToolPtr& t : in) {
    if (t && keptUntrusted(*t, pinned, builtin)) out.push_back(t);
  }
  return out;
}

// For a run whose own origin is a bot, the chain must be known to start with the owner; an empty
// chain origin makes it untrusted. For other runs only a chain that starts with a bot does.
bool IsUntrusted(const RunCallerContext& caller) {
  if (caller.EffectiveOrigin() == kOriginBot) return caller.ChainOrigin != kOriginOwner;
  return caller.ChainOrigin == kOriginBot;
}

// An inherited origin wins over the caller's own, so an owner-origin step in a chain begun by a
// bot stays "bot". Any value other than the owner's becomes the bot origin.
OriginKind ResolveChainOrigin(std::string_view inherited, const RunCallerContext& caller) {
  if (!inherited.empty()) return std::string(inherited == kOriginOwner ? kOriginOwner : kOriginBot);
  return std::string(caller.EffectiveOrigin() == kOriginOwner ? kOriginOwner : kOriginBot);
}

PolicyDecision CheckUntrustedPinnedReadMulti(const std::vector<std::string>& roots, const tools::ToolSpec& spec,
                                             const tools::ToolCall& call) {
  if (!isUntrustedPinnedReadTool(spec.Name)) return {};
  if (PolicyDecision d = checkPinnedWorkspaceAccess(roots, true, spec, call, false); !d.allowed) return d;
  std::optional<boost::json::object> input = decodeObject(call.Input.view());
  // Needed although the shared check has passed, since that one takes undecodable input for an
  // empty object.
  if (!input) return refuse("BOT_UNTRUSTED_SCOPE_DENIED: unparsable tool input");
  // The input was decoded afresh, so the cursor has to be applied again for its filter to be the
  // one tested.
  withGrepCursor(spec, *input);
  const canonicalRoots cr = canonicalizeWorkspaceRoots(roots);
  if (!cr.ok) return refuse("BOT_UNTRUSTED_SCOPE_DENIED: invalid pinned workspace roots");
  const bool grep = nameKey(spec.Name) == "grep";
  for (std::string_view key : {std::string_view("pattern"), std::string_view("include")}) {
    if (key == "pattern" && grep) continue;
    const auto* s = stringMember(*input, key);
    if (s == nullptr) continue;
    std::string_view v = base::TrimSpace(view(*s));
    if (v.empty()) continue;
    if (v.find("..") != std::string_view::npos || !isPathWithinAnyRoot(cr.canonical, v)) {
      return refuse(base::Sprintf("BOT_UNTRUSTED_SCOPE_DENIED: %s %q escapes the pinned workspace", key, v));
    }
  }
  return {};
}

}  // namespace molvek::bot
