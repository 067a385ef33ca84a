/*
 * Holds the compiled patterns and the low-risk command table, and answers questions about
 * commands, risks and paths from them. The patterns are compiled together on first use and stay
 * fixed afterwards, so callers may keep the raw pointers. Text that may hold invalid UTF-8 goes
 * through RepairUTF8 before it is matched here. The path checks share splitPathSegments and look
 * only at the text of a path, never at the file system.
 */
#include "internal/permission/vocabulary.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/text.h"

namespace molvek::permission {

namespace {

struct CommandRow {
  std::string_view program;
  lowRiskCommandSpec spec;
};
// Each row gives the accepted letters, those among them that take a number, and whether a bare
// count is accepted. For head that means -n and -c, both with a number, and also -20.
constexpr CommandRow kLowRiskCommands[] = {
    {"ls", {"alhRrtS1AFdi", "", false}}, {"pwd", {"LP", "", false}},  {"cat", {"nbAsvET", "", false}},
    {"head", {"nc", "nc", true}},        {"tail", {"nc", "nc", true}}, {"wc", {"lwcm", "", false}},
    // Not file's -z: for a format libmagic cannot open it starts a decompressor found on PATH.
    {"stat", {"L", "", false}},          {"file", {"bLi", "", false}}, {"du", {"shacd", "d", false}},
};

// Owns the compiled patterns for the life of the process.
struct PatternStore {
  // Growth of the vector moves the unique_ptrs but not the RE2 objects, so pointers already
  // returned by Compile stay valid.
  std::vector<std::unique_ptr<RE2>> owned;
  // Starts with null pointers: a field added to Patterns stays null until the constructor compiles
  // a pattern for it.
  Patterns p{};

  const RE2* Compile(std::string_view pattern) {
    owned.push_back(CompileTablePattern(pattern));
    return owned.back().get();
  }

  PatternStore() {
    // The array has three entries. With fewer initializers the rest would be null, and
    // IsDestructiveShellCommand dereferences each one.
    p.destructiveShellPatterns = {
        Compile(R"((?i)\b(?:rm|rmdir|shred|unlink)\b)"),
        Compile(R"((?i)\b(?:del|erase|rd|rmdir|format|diskpart)\b)"),
        Compile(R"((?i)\b(?:Remove-Item|Clear-Content|Clear-Disk|Format-Volume|Stop-Computer|Restart-Computer)\b)"),
    };
    // Case-sensitive, unlike the patterns marked (?i): it expects lower-case words separated by
    // single spaces, so "open url" matches but "openUrl" does not.
    p.networkToolPhrases = Compile(
        R"((^| )(web (search|fetch|request|browse)|http request|send (email|mail|http|request)|open url|browser (navigate|open|goto|visit)|navigate (to )?url)( |$))");
    p.credentialToolPhrases = Compile(R"((^| )((api|access|auth|refresh|bearer|session) (key|token)s?|private key)( |$))");
    // Captures both sides of a lower-to-upper step so that a replacement can put something between
    // them. "fetchUrl" has such a step at "hU", while "URLFetch" has none.
    p.reCamelSplit = Compile(R"(([a-z0-9])([A-Z]))");
    p.reNonAlnum = Compile(R"([^a-z0-9]+)");
    p.reEffectDestructive = Compile(R"(delete|destructive|remove)");
    p.reEffectNetwork = Compile(R"(network|external|open.?world)");
    p.reShellSyntax = Compile("[;&|<>$(){}\\[\\]*?~!#\\\\`'\"\n\r\t]");
    p.reDigitsOnly = Compile(R"(^\d+$)");
    p.rePositiveInt = Compile(R"(^\+?\d+$)");
    // Splits a letter group from the number attached to it: "n20" gives "n" and "20".
    p.reAttachedFlag = Compile(R"(^([a-zA-Z]+?)(\d+)$)");
    p.reProgramExpansion = Compile(R"([$*?\[\]{}~\\])");
    p.reStdDevTarget = Compile(R"(^/dev/(null|stdout|stderr|stdin|fd/\d+)$)");
    p.reTargetExpansion = Compile(R"([$`~*?{\[])");
    p.reCdTargetUnsafe = Compile(R"([$`~*?\[\]{}()])");
    p.reCdKeyword = Compile(R"(^(then|do|else|elif|if|while|until|!|builtin|command)$)");
    p.reCommandTokenSplit = Compile("[\\s;&|<>$(){}=`'\"]+");
    // Anchored at both ends, so it judges one whole path segment: ".env.local" and "id_rsa.pub"
    // match, "environment" does not.
    p.reCredentialName = Compile(
        R"((?i)^(\.env(\..*)?|id_(rsa|dsa|ecdsa|ed25519)(\.pub)?|.*\.(pem|key|p12|pfx|keystore|jks)|credentials?(\..*)?|secrets?\.(json|ya?ml|toml|txt|env|ini)|tokens?\.(json|ya?ml|toml|txt|env|ini))$)");
    p.reSensitiveCfgName = Compile(
        R"((?i)^(package\.json|makefile|gnumakefile|.*\.mk|justfile|taskfile.*|dockerfile.*|docker-compose.*|compose\.ya?ml|pnpm-workspace\.yaml|\.gitlab-ci\.yml|\.pre-commit-config\.yaml|.*\.config\.(js|cjs|mjs|ts|cts|mts)|setup\.py|setup\.cfg|pyproject\.toml|conftest\.py|cargo\.toml|build\.rs|build\.gradle(\.kts)?|pom\.xml|cmakelists\.txt|.*\.cmake|build\.ninja|\.bashrc|\.bash_profile|\.bash_login|\.bash_logout|\.zshenv|\.zprofile|\.zshrc|\.zlogin|\.zlogout|\.profile|\.envrc)$)");
    // The Chinese words stand outside the \b group because RE2 finds word boundaries only around
    // ASCII word characters; inside it they would fail to match in purely Chinese text.
    p.reComputerDestructive =
        Compile(R"((?i)\b(delete|remove|erase|wipe|format|purge|trash|destroy|rm|uninstall)\b|删除|清空|卸载|销毁|格式化)");
    p.reComputerExternalSend =
        Compile(R"((?i)\b(send|submit|publish|transfer|pay|checkout|wire|broadcast)\b|发送|群发|提交|发布|支付|转账|汇款)");
  }
};

const PatternStore& Store() {
  // Built on the first call; C++ guarantees a single initialization even when several threads
  // arrive at once.
  static const PatternStore store;
  return store;
}

}  // namespace

const Patterns& patterns() { return Store().p; }

std::unique_ptr<re2::RE2> CompileTablePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // A table pattern that does not compile is a programming error: stop before serving.
  if (!re->ok()) std::abort();
  return re;
}

bool MatchesAnywhere(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Tries the cheap patterns on the raw line first, then on each segment, and last asks the program
// table. The raw pass looks for words anywhere, arguments included: "ls format" matches, "ls
// information" does not.
bool IsDestructiveShellCommand(std::string_view command) {
  std::string storage;
  // The view may point into storage, so storage has to live until the last use of text.
  const std::string_view text = RepairUTF8(command, storage);
  for (const RE2* re : patterns().destructiveShellPatterns) {
    if (MatchesAnywhere(*re, text)) return true;
  }
  // The line as its programs read it, the one reading the deny rules take: each simple command
  // the reader meets, with git's own options dropped ("git -C . clean -fdx"), and what the
  // program table finds, git's removing forms among it.
  const CommandSegments segments = commandSegments(text, false);
  for (const std::string& segment : segments.segments) {
    for (const RE2* re : patterns().destructiveShellPatterns) {
      if (MatchesAnywhere(*re, segment)) return true;
    }
    if (commandline::GitRemovesWork(segment)) return true;
  }
  return !LineAsks(text).empty();
}

// The pointer refers to the constant table and stays valid for the life of the process. The
// comparison is exact, so "LS" finds no row.
const lowRiskCommandSpec* LookupLowRiskCommand(std::string_view program) {
  for (const auto& row : kLowRiskCommands) {
    if (row.program == program) return &row.spec;
  }
  return nullptr;
}

bool MustConfirmEveryTime(const PermissionRisk& risk) {
  return risk.Risk == kRiskHigh && alwaysConfirmReasons.contains(risk.Reason);
}

AlwaysConfirmCategoryType AlwaysConfirmCategory(const PermissionRisk& risk) {
  // Past this check the reason is one of alwaysConfirmReasons. A reason added to that set needs a
  // line below, or its category comes out empty.
  if (!MustConfirmEveryTime(risk)) return {};
  const std::string_view r = risk.Reason;
  if (r == kReasonOutsideWorkspace) return std::string(kCategoryOutsideWrite);
  if (r == kReasonNetwork) return std::string(kCategoryNetwork);
  if (r == kReasonCredential) return std::string(kCategoryCredential);
  if (r == kReasonDestructive) return std::string(kCategoryDestructive);
  if (r == kReasonUnknownCWD) return std::string(kCategoryUnknownCWD);
  if (r == kReasonForegroundTakeover) return std::string(kCategoryForegroundTakeover);
  if (r == kReasonUnknownWriteTarget) return std::string(kCategoryUnknownWriteTarget);
  return {};
}

// The pieces are views into path and must not outlive it. "/a//b" gives "a" and "b".
std::vector<std::string_view> splitPathSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the end closes the final piece like a separator.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool IsCredentialPath(std::string_view path) {
  std::string storage;
  // The folders on the way as the path leads ("a/./b" and "a/x/../b" are a/b), for the subfolders.
  std::vector<std::string> way;
  for (std::string_view seg : splitPathSegments(path)) {
    std::string lower = ToLower(seg);
    if (credentialSegments.contains(lower)) return true;
    // Compares with the parent before this segment joins the way. In ".npm/x/../_logs" the ".."
    // removes "x", so "_logs" is seen directly beneath ".npm".
    for (const auto& sub : credentialSubfolders) {
      if (!way.empty() && way.back() == sub[0] && lower == sub[1]) return true;
    }
    if (MatchesAnywhere(*patterns().reCredentialName, RepairUTF8(seg, storage))) return true;
    if (lower == "..") {
      // A ".." with nothing left to remove is ignored. Credential names met earlier have already
      // returned true, so ".ssh/../a" still counts.
      if (!way.empty()) way.pop_back();
    } else if (lower != ".") {
      way.push_back(std::move(lower));
    }
  }
  return false;
}

bool IsSensitiveConfigPath(std::string_view path) {
  const auto segs = splitPathSegments(path);
  if (segs.empty()) return false;
  for (std::string_view seg : segs) {
    if (sensitiveConfigSegments.contains(ToLower(seg))) return true;
  }
  std::string storage;
  // Only the last segment is tested as a file name, while the tooling folders above count at any
  // depth: "Makefile/notes.txt" is not a match, ".github/notes.txt" is.
  return MatchesAnywhere(*patterns().reSensitiveCfgName, RepairUTF8(segs.back(), storage));
}

}  // namespace molvek::permission
