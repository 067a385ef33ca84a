#include "internal/permission/command_analysis.h"

#include <re2/re2.h>

#include "internal/base/path.h"
#include "internal/permission/path_match.h"
#include "internal/permission/regex_util.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

constexpr int kMaxShellDepth = 4;

bool IsOperatorChar(char c) {
  switch (c) {
    case '\n': case '&': case '(': case ')': case ';': case '<': case '>': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool Matches(const RE2* re, std::string_view text) { return MatchesAnywhere(*re, text); }

// Passes over a wrapper's own options and operands from `start`; answers where the wrapped
// command begins, which may lie past the last word when an option's value is missing.
std::size_t SkipWrapperOptions(const std::vector<std::string_view>& words, std::size_t start, const wrapperSpec& spec) {
  int counter = spec.positional;
  std::size_t i = start;
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") return i + 1;
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      bool takes_value = false;
      if (eq == std::string_view::npos) {
        for (std::string_view l : spec.longArg) takes_value = takes_value || l == name;
      }
      i += takes_value ? 2 : 1;
      continue;
    }
    if (w.size() > 1 && w.front() == '-') {
      const std::string_view letters = w.substr(1);
      bool has_digit = false;
      for (char c : letters) has_digit = has_digit || IsAsciiDigit(c);
      const bool takes_value = !has_digit && spec.arg.find(letters.back()) != std::string_view::npos;
      i += takes_value ? 2 : 1;
      continue;
    }
    if (Matches(patterns().reEnvAssign, w)) {
      ++i;
      continue;
    }
    if (counter > 0) {
      --counter;
      ++i;
      continue;
    }
    return i;
  }
  return i;
}

}  // namespace

const boost::json::value* firstParamValue(const boost::json::object& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = params.find(k);
    if (it != params.end() && !it->value().is_null()) return &it->value();
  }
  return nullptr;
}

std::string StripShellQuoting(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && i + 1 < command.size()) {
      out += command[++i];
    } else if (c != '\'' && c != '"') {
      out += c;
    }
  }
  return out;
}

std::string MaskQuotedOperators(std::string_view command) {
  enum class Quote { kNone, kSingle, kDouble } state = Quote::kNone;
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\\' && state != Quote::kSingle && i + 1 < command.size()) {
      out += c;
      const char next = command[++i];
      out += IsOperatorChar(next) ? '_' : next;
      continue;
    }
    if (state == Quote::kNone) {
      if (c == '\'') state = Quote::kSingle;
      if (c == '"') state = Quote::kDouble;
      out += c;
      continue;
    }
    if ((state == Quote::kSingle && c == '\'') || (state == Quote::kDouble && c == '"')) {
      state = Quote::kNone;
      out += c;
    } else {
      out += IsOperatorChar(c) ? '_' : c;
    }
  }
  return out;
}

std::string pathBaseCrossPlatform(std::string_view word) {
  std::string_view w = word;
  while (!w.empty() && (w.back() == '/' || w.back() == '\\')) w.remove_suffix(1);
  if (w.empty()) return std::string(word);
  const std::size_t sep = w.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? w : w.substr(sep + 1));
}

std::vector<std::string> CommandPrograms(std::string_view command) {
  std::string storage;
  return commandProgramsDepth(RepairUTF8(command, storage), 0);
}

std::vector<std::string> commandProgramsDepth(std::string_view command, int depth) {
  if (depth > kMaxShellDepth) return {std::string(kUnclearProgram)};
  std::string storage;
  command = RepairUTF8(command, storage);
  std::vector<std::string> out;
  for (std::string_view segment : RegexSplit(*patterns().reSegmentSplit, command)) {
    const std::vector<std::string_view> words = Fields(segment);
    std::size_t i = 0;
    while (i < words.size()) {
      const std::string_view w = words[i];
      if (Matches(patterns().reEnvAssign, w)) {
        ++i;
        continue;
      }
      std::string key = ToLower(pathBaseCrossPlatform(w));
      if (shellNames.contains(key)) {
        std::size_t c = i + 1;
        while (c < words.size() && words[c] != "-c") ++c;
        if (c == words.size()) {
          out.push_back(std::move(key));
        } else if (c + 1 < words.size()) {
          std::vector<std::string_view> rest(words.begin() + static_cast<std::ptrdiff_t>(c + 1), words.end());
          for (auto& p : commandProgramsDepth(JoinStrings(rest, " "), depth + 1)) out.push_back(std::move(p));
        }
        break;
      }
      if (const wrapperSpec* spec = LookupCommandWrapper(key)) {
        const std::size_t next = SkipWrapperOptions(words, i + 1, *spec);
        if (next > words.size() || (next == words.size() && next > i + 1)) out.emplace_back(kUnclearProgram);
        i = next;
        continue;
      }
      out.push_back(std::move(key));
      break;
    }
  }
  return out;
}

std::vector<std::string_view> splitCommandList(std::string_view masked) {
  std::vector<std::string_view> out;
  const std::size_t n = masked.size();
  std::size_t start = 0;
  auto cut = [&](std::size_t at, std::size_t width) {
    out.push_back(masked.substr(start, at - start));
    start = at + width;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char c = masked[i];
    const char prev = i > 0 ? masked[i - 1] : '\0';
    const char next = i + 1 < n ? masked[i + 1] : '\0';
    if (c == '\n' || c == '\r' || c == ';') {
      cut(i, 1);
    } else if (c == '&') {
      if (next == '&') {
        cut(i, 2);
        ++i;
      } else if (!(prev == '>' || prev == '&' || IsAsciiDigit(prev) || next == '>' || next == '&')) {
        cut(i, 1);
      }
    } else if (c == '|') {
      if (next == '|') {
        cut(i, 2);
        ++i;
      } else if (!(prev == '>' || prev == '&')) {
        cut(i, 1);
      }
    }
  }
  out.push_back(masked.substr(start));
  return out;
}

std::vector<std::string> segmentRedirectTargets(std::string_view segment) {
  std::vector<std::string> out;
  ForEachMatch(*patterns().reRedirectTarget, segment,
               [&](std::size_t, std::size_t, const std::vector<re2::StringPiece>& m) {
                 std::string t = StripShellQuoting(std::string_view(m[1].data(), m[1].size()));
                 if (t.empty() || Matches(patterns().reFDTarget, t)) return;
                 out.push_back(std::move(t));
               });
  return out;
}

CdResult segmentCd(std::string_view segment) {
  const std::string unquoted = StripShellQuoting(segment);
  std::string_view s = unquoted;
  while (!s.empty() && std::string_view(" \t\n\r({").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  const auto words = Fields(s);
  std::size_t i = 0;
  while (i < words.size() && (Matches(patterns().reEnvAssign, words[i]) || Matches(patterns().reCdKeyword, words[i]))) ++i;
  if (i == words.size()) return {};
  const std::string verb = ToLower(words[i]);
  if (verb != "cd" && verb != "pushd" && verb != "popd") return {};
  if (verb == "popd") return {"", "unknown"};
  std::vector<std::string_view> args;
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    if (words[k] != "-P" && words[k] != "-L" && words[k] != "--") args.push_back(words[k]);
  }
  if (args.size() == 1 && args[0] != "-" && !args[0].starts_with("-") && !Matches(patterns().reCdTargetUnsafe, args[0])) {
    return {std::string(args[0]), "path"};
  }
  return {"", "unknown"};
}

std::string resolveAbsFrom(std::string_view base, std::string_view target) {
  if (base::IsAbs(target)) return base::Clean(target);
  return base::Join(base, target);
}

RedirectWrites redirectWrites(std::string_view command, std::string_view start_dir) {
  std::string storage;
  command = RepairUTF8(command, storage);
  const Patterns& p = patterns();
  const std::string masked = MaskQuotedOperators(command);
  const bool nested_outside_quotes = Matches(p.reNestedShell, masked);
  const std::string unquoted = StripShellQuoting(command);
  if (Matches(p.reNestedShell, command) && Matches(p.reDirChangePrefix, unquoted)) {
    return {{}, std::string(kReasonUnknownCWD)};
  }
  RedirectWrites out;
  std::string cwd(start_dir);
  for (std::string_view segment : splitCommandList(masked)) {
    CdResult cd = segmentCd(segment);
    if (!cd.kind.empty()) {
      if (cd.kind == "unknown" || nested_outside_quotes) return {{}, std::string(kReasonUnknownCWD)};
      cwd = resolveAbsFrom(cwd, cd.target);
      continue;
    }
    for (const std::string& t : segmentRedirectTargets(segment)) {
      if (Matches(p.reTargetExpansion, t)) return {{}, std::string(kReasonUnknownWriteTarget)};
      std::string abs = resolveAbsFrom(cwd, t);
      if (!Matches(p.reStdDevTarget, abs)) out.targets.push_back(std::move(abs));
    }
  }
  return out;
}

std::optional<std::string> resolveRealWithFn(const std::string& target, const SymlinkResolver& resolver) {
  if (base::IsAbs(target) && base::Clean(target) == target) {
    // Resolvability only ever stops going deeper along a clean absolute path (a path that
    // resolves has ancestors that do), so the deepest resolvable ancestor is found by bisection
    // over the separator positions: a command that nests thousands of missing folders costs a
    // few resolver calls per target rather than one per level.
    if (auto real = resolver(target)) return base::Clean(*real);
    std::vector<std::size_t> cuts;  // ancestor k is target[0, cuts[k]); cut 0 gives "/"
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target[i] == '/') cuts.push_back(i);
    }
    auto ancestor = [&](std::size_t k) { return cuts[k] == 0 ? std::string("/") : target.substr(0, cuts[k]); };
    std::optional<std::string> best;
    std::size_t best_k = 0;
    std::size_t lo = 0;
    std::size_t hi = cuts.size();  // candidates are [lo, hi); deeper is larger k
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (auto real = resolver(ancestor(mid))) {
        best = std::move(*real);
        best_k = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (!best) return std::nullopt;
    return base::Clean(*best + "/" + target.substr(cuts[best_k] + 1));
  }
  std::string cur = target;
  std::vector<std::string> missing;
  for (;;) {
    auto real = resolver(cur);
    if (real) {
      std::string out = std::move(*real);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        out += '/';
        out += *it;
      }
      return base::Clean(out);
    }
    std::string parent = base::Dir(cur);
    if (parent == cur) return std::nullopt;
    missing.push_back(base::Base(cur));
    cur = std::move(parent);
  }
}

WorkspacePathCheck checkWorkspacePath(const boost::json::value* value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver) {
  if (value == nullptr || !value->is_string()) return {"", std::string(kReasonMissingPath)};
  const auto& s = value->get_string();
  return checkWorkspacePath(std::string_view(s.data(), s.size()), root, real_root, resolver);
}

WorkspacePathCheck checkWorkspacePath(std::string_view value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver) {
  if (TrimSpace(value).empty() || value.find('\0') != std::string_view::npos) {
    return {"", std::string(kReasonMissingPath)};
  }
  const std::string target = ResolvePath(value, root);
  std::string boundary;
  if (isPathInsideRoot(root, target)) {
    boundary = std::string(root);
  } else if ((target.starts_with("/var/") || target.starts_with("/tmp/")) && real_root.starts_with("/private")) {
    boundary = std::string(real_root.substr(std::string_view("/private").size()));
  } else {
    boundary = std::string(real_root);
  }
  if (isPathInsideRoot(boundary, target)) {
    auto rel = relativeToRoot(boundary, target);
    if (rel && IsCredentialPath(*rel)) return {"", std::string(kReasonCredential)};
    auto real = resolveRealWithFn(target, resolver);
    if (real && isPathInsideRoot(real_root, *real)) {
      auto real_rel = relativeToRoot(real_root, *real);
      if (!real_rel || !IsCredentialPath(*real_rel)) return {std::move(*real), ""};
      return {"", std::string(kReasonCredential)};
    }
  }
  return {"", std::string(kReasonOutsideWorkspace)};
}

PermissionRisk classifyLowRiskCommand(const boost::json::object& params, std::string_view root,
                                      std::string_view real_root, const SymlinkResolver& resolver) {
  const Patterns& p = patterns();
  const boost::json::value* cmd = firstParamValue(params, {"command", "cmd"});
  if (cmd == nullptr || !cmd->is_string()) return PermissionRisk::High(kReasonUnparseable);
  const std::string_view command(cmd->get_string().data(), cmd->get_string().size());
  if (TrimSpace(command).empty() || Matches(p.reShellSyntax, command)) return PermissionRisk::High(kReasonUnparseable);

  std::vector<std::string_view> tokens;
  const std::string_view trimmed = TrimSpace(command);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= trimmed.size(); ++i) {
    if (i == trimmed.size() || trimmed[i] == ' ') {
      if (i > start) tokens.push_back(trimmed.substr(start, i - start));
      start = i + 1;
    }
  }
  if (tokens.empty()) return PermissionRisk::High(kReasonUnparseable);
  const lowRiskCommandSpec* spec = LookupLowRiskCommand(tokens[0]);
  if (spec == nullptr) return PermissionRisk::High(kReasonNotAllowlisted);

  auto read_reason = [](std::string reason) {
    return reason == kReasonOutsideWorkspace ? std::string(kReasonOutsideWorkspaceRead) : reason;
  };
  WorkspacePathCheck dir;
  if (const boost::json::value* v = firstParamValue(params, {"cwd", "workdir"})) {
    dir = checkWorkspacePath(v, root, real_root, resolver);
  } else {
    dir = checkWorkspacePath(root, root, real_root, resolver);
  }
  if (!dir.reason.empty()) return PermissionRisk::High(read_reason(dir.reason));
  const std::string& real_dir = dir.real_path;

  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string_view tok = tokens[i];
    if (tok.starts_with("--")) return PermissionRisk::High(kReasonUnparseable);
    if (tok.size() > 1 && tok.front() == '-') {
      std::string_view letters = tok.substr(1);
      if (spec->digitFlag && Matches(p.reDigitsOnly, letters)) continue;
      re2::StringPiece group;
      const bool attached =
          RE2::FullMatch(re2::StringPiece(letters.data(), letters.size()), *p.reAttachedFlag, &group);
      if (attached) letters = std::string_view(group.data(), group.size());
      for (char c : letters) {
        if (spec->flags.find(c) == std::string_view::npos) return PermissionRisk::High(kReasonNotAllowlisted);
      }
      if (spec->numeric.find(letters.back()) != std::string_view::npos) {
        if (attached) {
          if (letters.size() != 1) return PermissionRisk::High(kReasonUnparseable);
        } else {
          if (i + 1 >= tokens.size() || !Matches(p.rePositiveInt, tokens[i + 1])) {
            return PermissionRisk::High(kReasonUnparseable);
          }
          ++i;
        }
      } else if (attached) {
        return PermissionRisk::High(kReasonUnparseable);
      }
      continue;
    }
    WorkspacePathCheck operand = checkWorkspacePath(resolveAbsFrom(real_dir, tok), root, real_root, resolver);
    if (!operand.reason.empty()) return PermissionRisk::High(read_reason(operand.reason));
  }

  std::string scope = real_dir;
  for (std::string_view t : tokens) {
    scope += '\0';
    scope.append(t);
  }
  return PermissionRisk::Low(kKindCommand, std::move(scope));
}

}  // namespace molvek::permission

