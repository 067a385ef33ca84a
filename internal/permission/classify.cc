/*
 * Sorts one tool call into a PermissionRisk, where the first check with an answer wins.
 * ClassifyPermissionRisk asks semanticRisk first, hands the computer tool to its own rules, then
 * scans paths and shell redirects for reasons that must not be masked. Only after that do the
 * levels and the workspace count, and last the per-tool lists that can give a low result. Many
 * helpers pass views into the parameters or into local strings, so the order and lifetime of those
 * locals matter.
 */
#include "internal/permission/classify.h"

#include <re2/re2.h>

#include "internal/base/path.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/path_match.h"
#include "internal/base/re2_match.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

bool Matches(const RE2* re, std::string_view text) { return MatchesAnywhere(*re, text); }

// Borrows the bytes, so the view is valid only while the JSON string lives unchanged.
std::string_view View(const boost::json::string& s) { return {s.data(), s.size()}; }

// The text of a parameter holding a string value, or nullptr.
const boost::json::string* StringParam(const boost::json::object& params, std::string_view key) {
  auto it = params.find(key);
  if (it == params.end() || !it->value().is_string()) return nullptr;
  return &it->value().get_string();
}

// A missing key, a value of another type and an empty string all come back as empty text.
std::string StringParamOr(const boost::json::object& params, std::string_view key) {
  const auto* s = StringParam(params, key);
  return s ? std::string(View(*s)) : std::string();
}

// Non-empty tokens of text between runs of token separators.
std::vector<std::string_view> CommandTokens(std::string_view text) {
  // The tokens are views, so the text they were cut from must outlive the vector.
  std::vector<std::string_view> out;
  for (std::string_view t : base::RegexSplit(*patterns().reCommandTokenSplit, text)) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Gives the reason a command line carries by itself, or empty. The order of the checks decides
// between several matches: "curl x; rm y" is destructive, not network.
std::string CommandRisk(std::string_view raw_command) {
  // The view returned by RepairUTF8 may point into storage, so storage has to live as long as
  // command.
  std::string storage;
  const std::string_view command = RepairUTF8(raw_command, storage);
  const std::string unquoted = StripShellQuoting(command);
  // The text is scanned with and without its quoting, so a word counts when either form shows it.
  for (std::string_view text : {command, std::string_view(unquoted)}) {
    for (std::string_view tok : CommandTokens(text)) {
      // The lower-case base name is compared, so /bin/RM matches rm. Position is ignored: the word
      // counts as an argument too.
      if (destructiveWords.contains(ToLower(pathBaseCrossPlatform(tok)))) return std::string(kReasonDestructive);
    }
  }
  // Programs from both forms share one list. Duplicates do no harm, as the loops only test
  // membership.
  std::vector<std::string> programs = CommandPrograms(command);
  const std::vector<std::string> unquoted_programs = CommandPrograms(unquoted);
  programs.insert(programs.end(), unquoted_programs.begin(), unquoted_programs.end());
  // Network and credential each get a full pass, so a credential program followed by a network one
  // still reports network.
  for (const auto& prog : programs) {
    if (networkCommands.contains(prog)) return std::string(kReasonNetwork);
  }
  for (const auto& prog : programs) {
    if (credentialCommands.contains(prog)) return std::string(kReasonCredential);
  }
  // A program that could not be determined counts as network, but only after the known names, so a
  // credential program beside it still reports credential.
  for (const auto& prog : programs) {
    if (prog == kUnclearProgram) return std::string(kReasonNetwork);
  }
  for (const auto& prog : unquoted_programs) {
    if (Matches(patterns().reProgramExpansion, prog)) return std::string(kReasonNetwork);
  }
  // Arguments are judged last, which is how "cat server.pem" becomes a credential risk.
  for (std::string_view tok : CommandTokens(command)) {
    if (IsCredentialPath(tok)) return std::string(kReasonCredential);
  }
  return {};
}

// Fills in the file system resolver when none is set, so later code can call the result without a
// check.
SymlinkResolver OrDefault(const SymlinkResolver& resolver) {
  if (resolver) return resolver;
  return [](const std::string& path) { return EvalSymlinks(path); };
}

// Gives reads outside the workspace a reason of their own, apart from writes there. Other reasons
// pass through.
std::string ReadReason(const std::string& reason) {
  return reason == kReasonOutsideWorkspace ? std::string(kReasonOutsideWorkspaceRead) : reason;
}

}  // namespace

std::vector<std::string> ToolWords(std::string_view tool) {
  std::string split(tool);
  // The camel-case split must come before lowering, because it needs the capitals to find the
  // boundaries.
  RE2::GlobalReplace(&split, *patterns().reCamelSplit, "\\1 \\2");
  std::vector<std::string> out;
  const std::string lower = ToLower(split);
  for (std::string_view piece : base::RegexSplit(*patterns().reNonAlnum, lower)) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// Destructive is tested before network and network before credential. The side effect text takes
// part only in the first two.
std::string semanticRisk(std::string_view tool, const boost::json::object& params, std::string_view side_effect) {
  const Patterns& p = patterns();
  const std::vector<std::string> words = ToolWords(tool);
  // One spelling for the phrase patterns: get_api_key and getApiKey both become "get api key".
  const std::string phrase = JoinStrings(words, " ");
  const std::string effect = ToLower(side_effect);
  auto any_word = [&](const auto& set) {
    for (const auto& w : words) {
      if (set.contains(w)) return true;
    }
    return false;
  };
  if (any_word(destructiveWords) || Matches(p.reEffectDestructive, effect)) return std::string(kReasonDestructive);
  if (any_word(networkWords) || Matches(p.networkToolPhrases, phrase) || Matches(p.reEffectNetwork, effect)) {
    return std::string(kReasonNetwork);
  }
  if (any_word(credentialWords) || Matches(p.credentialToolPhrases, phrase)) return std::string(kReasonCredential);
  // Values under the listed keys are judged whatever their shape, so {"filename":"id_ed25519"}
  // counts although it has no slash.
  for (std::string_view key : riskAnyPathKeys) {
    if (const auto* s = StringParam(params, key); s && IsCredentialPath(View(*s))) return std::string(kReasonCredential);
  }
  for (std::string_view key : riskAnyPathArrayKeys) {
    auto it = params.find(key);
    if (it == params.end() || !it->value().is_array()) continue;
    for (const boost::json::value& v : it->value().as_array()) {
      if (v.is_string() && IsCredentialPath(View(v.as_string()))) return std::string(kReasonCredential);
    }
  }
  // A path-shaped value under any other key is judged as a path: a key outside the list
  // (source_path, sourcePath, fileName, local_path) is no way around the question.
  auto path_shaped = [](std::string_view v) {
    v = TrimSpace(v);
    // Inner whitespace marks the value as prose: "see a/b" is rejected, while "./keys/id" passes
    // because of its slash.
    return !v.empty() && v.find_first_of(" \t\r\n") == std::string_view::npos &&
           (v.starts_with('/') || v.starts_with('~') || v.find('/') != std::string_view::npos);
  };
  for (const auto& member : params) {
    auto judged = [&](const boost::json::value& v) {
      return v.is_string() && path_shaped(View(v.as_string())) && IsCredentialPath(View(v.as_string()));
    };
    if (judged(member.value())) return std::string(kReasonCredential);
    // Array elements are judged like single values, so a path among
    // {"inputs":["a.txt","/home/me/.ssh/id_rsa"]} is found.
    if (member.value().is_array()) {
      for (const boost::json::value& v : member.value().as_array()) {
        if (judged(v)) return std::string(kReasonCredential);
      }
    }
  }
  // The command line is read only for command tools, whose names match after trimming and
  // lowering.
  if (riskCommandTools.contains(ToLower(TrimSpace(tool)))) {
    const boost::json::value* cmd = firstParamValue(params, {"command", "cmd"});
    if (cmd != nullptr && cmd->is_string()) {
      if (std::string r = CommandRisk(View(cmd->get_string())); !r.empty()) return r;
    }
  }
  return {};
}

bool isComputerReadOnlyAction(std::string_view action) {
  return computerReadOnlyActions.contains(ToLower(TrimSpace(action)));
}

// Pools "key" and "keys" before judging, so key "Ctrl" with keys ["DEL"] is a match. Order and
// repeats do not matter, and a modifier or a deleting key alone gives false.
bool isDestructiveHotkey(const boost::json::object& params) {
  std::vector<std::string> keys;
  if (const auto* k = StringParam(params, "key"); k && !TrimSpace(View(*k)).empty()) {
    keys.push_back(ToLower(TrimSpace(View(*k))));
  }
  if (auto it = params.find("keys"); it != params.end() && it->value().is_array()) {
    for (const auto& v : it->value().get_array()) {
      if (v.is_string() && !TrimSpace(View(v.get_string())).empty()) keys.push_back(ToLower(TrimSpace(View(v.get_string()))));
    }
  }
  // Entries must be lower-case, since the collected keys are lowered before the lookup.
  static constexpr auto kModifiers =
      MakeWordSet("alt", "cmd", "ctrl", "meta", "shift", "super", "option", "command", "control");
  static constexpr auto kDeleting = MakeWordSet("del", "delete", "backspace", "forwarddelete");
  bool modifier = false;
  bool deleting = false;
  for (const auto& k : keys) {
    modifier = modifier || kModifiers.contains(k);
    deleting = deleting || kDeleting.contains(k);
  }
  return modifier && deleting;
}

namespace {

// The outer call has depth 0, so a run_steps at depth 63 is still opened and one at depth 64 is a
// takeover unread. This also bounds the recursion.
constexpr int kMaxStepDepth = 64;

// The action is compared exactly, so callers must pass it trimmed and lower-case. For a step,
// params are the step's own args.
bool ForegroundTakeover(std::string_view action, const boost::json::object& params, int depth) {
  if (const auto* m = StringParam(params, "delivery_mode"); m && EqualFold(TrimSpace(View(*m)), "foreground")) return true;
  if (auto it = params.find("target"); it != params.end() && it->value().is_object()) {
    const auto* kind = StringParam(it->value().get_object(), "kind");
    if (kind && EqualFold(TrimSpace(View(*kind)), "desktop")) return true;
  }
  // A step's double and right clicks at a point are driven in the foreground as well, so they
  // count here as the driver counts them.
  const bool pointer = action == "click" || action == "drag" || action == "scroll" ||
                       (depth > 0 && (action == "double_click" || action == "right_click"));
  if (pointer) {
    const auto* token = StringParam(params, "element_token");
    // A blank token counts as no token, and below a null coordinate counts as no coordinate.
    const bool no_token = token == nullptr || TrimSpace(View(*token)).empty();
    auto present = [&](std::string_view key) {
      auto it = params.find(key);
      return it != params.end() && !it->value().is_null();
    };
    // One coordinate is enough: {"x":3} without a token is a click at a point.
    if (no_token && (present("x") || present("y"))) return true;
  }
  if (action == "run_steps") {
    // Steps do not nest in practice; past the bound hostile input is taken as a takeover
    // rather than followed further.
    if (depth >= kMaxStepDepth) return true;
    if (auto it = params.find("steps"); it != params.end() && it->value().is_array()) {
      for (const auto& step : it->value().get_array()) {
        // Entries without an args object are passed over, and the steps after them are still
        // judged.
        if (!step.is_object()) continue;
        const auto& obj = step.get_object();
        auto args = obj.find("args");
        if (args == obj.end() || !args->value().is_object()) continue;
        const std::string tool = ToLower(TrimSpace(StringParamOr(obj, "tool")));
        if (ForegroundTakeover(tool, args->value().get_object(), depth + 1)) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Starting at depth 0 keeps a direct double_click with x and y from counting, while the same
// action inside run_steps does.
bool isComputerForegroundTakeover(std::string_view action, const boost::json::object& params) {
  return ForegroundTakeover(action, params, 0);
}

// Only a read-only action at standard levels is low. For everything else the checks just choose
// which reason is reported.
PermissionRisk classifyComputerToolRisk(const boost::json::object& params, std::string_view risk_level,
                                        std::string_view confirmation_level) {
  const Patterns& p = patterns();
  const std::string action = ToLower(TrimSpace(StringParamOr(params, "action")));
  // An empty level counts as standard here, unlike for the other tools in ClassifyPermissionRisk.
  auto standard = [](std::string_view level) { return level.empty() || level == "standard"; };
  const bool standard_levels = standard(risk_level) && standard(confirmation_level);
  if (isComputerReadOnlyAction(action)) {
    if (standard_levels) return PermissionRisk::Low(kKindComputerRead, "computer:" + action);
    return PermissionRisk::High(kReasonRuntimeHigh);
  }
  // The space keeps the last word of the summary from joining the first word of the text. The
  // string is a named local because the view below may point into it.
  const std::string joined = StringParamOr(params, "summary") + " " + StringParamOr(params, "text");
  std::string storage;
  const std::string_view text = RepairUTF8(TrimSpace(joined), storage);
  if (!text.empty()) {
    if (Matches(p.reComputerDestructive, text)) return PermissionRisk::High(kReasonDestructive);
    if (Matches(p.reComputerExternalSend, text)) return PermissionRisk::High(kReasonNetwork);
  }
  // Content is judged before the levels, so cmd with backspace at an elevated level reports
  // destructive, not the runtime reason.
  if (action == "hotkey" && isDestructiveHotkey(params)) return PermissionRisk::High(kReasonDestructive);
  if (isComputerForegroundTakeover(action, params)) return PermissionRisk::High(kReasonForegroundTakeover);
  return PermissionRisk::High(standard_levels ? kReasonNotAllowlisted : kReasonRuntimeHigh);
}

PermissionRisk ClassifyPermissionRisk(const ClassifyRiskInput& input) {
  // The reference needs an object that outlives this statement when no Params are given.
  static const boost::json::object kEmpty;
  const boost::json::object& params = input.Params ? *input.Params : kEmpty;
  const std::string name = ToLower(TrimSpace(input.Tool));

  // Runs before the levels and the workspace are looked at, so neither can replace its reason. The
  // computer tool passes through it as well.
  if (std::string r = semanticRisk(input.Tool, params, input.SideEffect); !r.empty()) return PermissionRisk::High(r);
  if (name == "computer") return classifyComputerToolRisk(params, input.RiskLevel, input.ConfirmationLevel);

  const SymlinkResolver resolver = OrDefault(input.EvalSymlinks);
  std::string root;
  std::string real_root;
  // The untrimmed root must start with a slash. For "relative/ws" or " /ws" the root stays empty
  // and the call ends as having no workspace.
  if (!TrimSpace(input.WorkspaceRoot).empty() && input.WorkspaceRoot.starts_with("/")) {
    root = base::Clean(input.WorkspaceRoot);
    // A root that fails to resolve leaves real_root empty, which makes the workspace unusable.
    if (auto r = resolver(root)) real_root = std::move(*r);
  }
  const bool usable = !root.empty() && !real_root.empty();
  const bool is_command = riskCommandTools.contains(name);

  if (usable) {
    // Read, listing and command tools are left to their own branches. The scan returns only
    // always-confirm reasons, and others fall through so that later checks can name them.
    if (!lowRiskFileReadTools.contains(name) && !lowRiskListingTools.contains(name) && !is_command) {
      for (std::string_view key : riskAnyPathKeys) {
        // A working directory is not a file being touched, so "cwd":"/" raises nothing here.
        if (key == "cwd" || key == "workdir" || key == "working_directory") continue;
        const auto* s = StringParam(params, key);
        if (s == nullptr || TrimSpace(View(*s)).empty()) continue;
        auto check = checkWorkspacePath(View(*s), root, real_root, resolver);
        if (alwaysConfirmReasons.contains(check.reason)) return PermissionRisk::High(check.reason);
      }
    }
    const boost::json::value* cmd = is_command ? firstParamValue(params, {"command", "cmd"}) : nullptr;
    if (cmd != nullptr && cmd->is_string()) {
      // Relative redirect targets start from the workspace root unless cwd says otherwise: with
      // cwd "/", "> out.txt" means /out.txt and lies outside.
      std::string start = root;
      if (const boost::json::value* cwd = firstParamValue(params, {"cwd", "workdir"});
          cwd != nullptr && cwd->is_string() && !TrimSpace(View(cwd->get_string())).empty()) {
        start = resolveAbsFrom(root, TrimSpace(View(cwd->get_string())));
      }
      std::string reason = redirectWriteRisk(View(cmd->get_string()), start, root, real_root, resolver);
      if (!reason.empty()) return PermissionRisk::High(std::move(reason));
    }
  }

  // Both levels must be the exact word, so an empty one is high too. No low result for these tools
  // is possible before this point.
  if (input.RiskLevel != "standard" || input.ConfirmationLevel != "standard") {
    return PermissionRisk::High(kReasonRuntimeHigh);
  }
  // Code below relies on root and real_root both being set.
  if (!usable) return PermissionRisk::High(kReasonNoWorkspace);

  if (lowRiskFileReadTools.contains(name) || lowRiskFileWriteTools.contains(name)) {
    const boost::json::value* value = nullptr;
    // The write tool accepts file_path alone. Given only {"path":"src/new.c"}, value stays null
    // and the path is reported missing.
    if (name == "write") {
      if (auto it = params.find("file_path"); it != params.end()) value = &it->value();
    } else {
      value = firstParamValue(params, riskPathKeys);
    }
    const bool writing = lowRiskFileWriteTools.contains(name);
    auto check = checkWorkspacePath(value, root, real_root, resolver);
    if (check.reason.empty()) {
      if (writing) {
        // The resolved path is measured against the resolved root, so a link to a sensitive file
        // is judged by its target.
        auto rel = relativeToRoot(real_root, check.real_path);
        if (rel && IsSensitiveConfigPath(*rel)) return PermissionRisk::High(kReasonSensitiveConfig);
      }
      // The scope is the directory, so src/a.c and src/b.c share one scope.
      return PermissionRisk::Low(writing ? kKindFileWrite : kKindFileRead, base::Dir(check.real_path));
    }
    return PermissionRisk::High(writing ? check.reason : ReadReason(check.reason));
  }

  if (lowRiskListingTools.contains(name)) {
    auto check = checkWorkspacePath(firstParamValue(params, riskDirectoryKeys), root, real_root, resolver);
    if (!check.reason.empty()) return PermissionRisk::High(ReadReason(check.reason));
    const boost::json::value* pattern = firstParamValue(params, {"pattern", "query", "glob"});
    // The pattern is part of the scope, so one that is not text cannot be classed as low.
    if (pattern != nullptr && !pattern->is_string()) return PermissionRisk::High(kReasonUnparseable);
    std::string scope = name;
    // A NUL cannot occur in a path, so name, directory and pattern stay distinct. It is appended
    // as a character, because a "\0" literal would add nothing.
    scope += '\0';
    scope += check.real_path;
    scope += '\0';
    if (pattern != nullptr) scope.append(View(pattern->get_string()));
    return PermissionRisk::Low(kKindFileRead, std::move(scope));
  }

  if (is_command) return classifyLowRiskCommand(params, root, real_root, resolver);
  return PermissionRisk::High(kReasonNotAllowlisted);
}

}  // namespace molvek::permission
