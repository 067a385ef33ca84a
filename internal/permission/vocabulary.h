// The words of risk classification: risk levels, kinds, reasons and categories, the
// classification record, and every read-only table and pattern that classification, command
// analysis and the permission-class resolution consult. All of it is fixed at start-up.
#pragma once

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/tool_classes.h"

namespace re2 {
class RE2;
}

namespace molvek::permission {

// Risk levels.
inline constexpr std::string_view kRiskLow = "low";
inline constexpr std::string_view kRiskHigh = "high";

// LowRiskKind values.
using LowRiskKind = std::string;
inline constexpr std::string_view kKindFileRead = "file_read";
inline constexpr std::string_view kKindFileWrite = "file_write";
inline constexpr std::string_view kKindCommand = "command";
inline constexpr std::string_view kKindComputerRead = "computer_read";

// HighRiskReason values; the first seven always need a fresh confirmation.
using HighRiskReason = std::string;
inline constexpr std::string_view kReasonOutsideWorkspace = "outside_workspace";
inline constexpr std::string_view kReasonUnknownCWD = "unknown_cwd";
inline constexpr std::string_view kReasonUnknownWriteTarget = "unknown_write_target";
inline constexpr std::string_view kReasonCredential = "credential";
inline constexpr std::string_view kReasonDestructive = "destructive";
inline constexpr std::string_view kReasonNetwork = "network";
inline constexpr std::string_view kReasonForegroundTakeover = "foreground_takeover";
inline constexpr std::string_view kReasonOutsideWorkspaceRead = "outside_workspace_read";
inline constexpr std::string_view kReasonSensitiveConfig = "sensitive_config";
inline constexpr std::string_view kReasonMissingPath = "missing_path";
inline constexpr std::string_view kReasonUnparseable = "unparseable";
inline constexpr std::string_view kReasonNotAllowlisted = "not_allowlisted";
inline constexpr std::string_view kReasonNoWorkspace = "no_workspace";
inline constexpr std::string_view kReasonRuntimeHigh = "runtime_high";

// AlwaysConfirmCategoryType values.
using AlwaysConfirmCategoryType = std::string;
inline constexpr std::string_view kCategoryOutsideWrite = "outside_write";
inline constexpr std::string_view kCategoryNetwork = "network";
inline constexpr std::string_view kCategoryCredential = "credential";
inline constexpr std::string_view kCategoryDestructive = "destructive";
inline constexpr std::string_view kCategoryUnknownCWD = "unknown_cwd";
inline constexpr std::string_view kCategoryForegroundTakeover = "foreground_takeover";
inline constexpr std::string_view kCategoryUnknownWriteTarget = "unknown_write_target";

// The program marker for a program that cannot be determined statically.
inline constexpr std::string_view kUnclearProgram = "<unclear>";

// The result of a classification. Kind and Scope are set only on a low risk, Reason on every
// high one.
struct PermissionRisk {
  std::string Risk;
  std::string Kind;
  std::string Scope;
  std::string Reason;

  static PermissionRisk Low(std::string_view kind, std::string scope) {
    return {std::string(kRiskLow), std::string(kind), std::move(scope), {}};
  }
  static PermissionRisk High(std::string_view reason) {
    return {std::string(kRiskHigh), {}, {}, std::string(reason)};
  }
  bool IsHigh() const { return Risk == kRiskHigh; }
  friend bool operator==(const PermissionRisk&, const PermissionRisk&) = default;
};

// Resolves every symbolic link of a path, failing when it cannot (Go's filepath.EvalSymlinks).
using SymlinkResolver = std::function<base::Result<std::string>(const std::string&)>;

// The input of ClassifyPermissionRisk.
struct ClassifyRiskInput {
  std::string Tool;                               // as the model gave it
  std::optional<boost::json::object> Params;      // absent counts as empty
  std::string WorkspaceRoot;                      // usable only when absolute
  std::string RiskLevel;                          // "standard" is the ordinary level
  std::string ConfirmationLevel;
  std::string SideEffect;                         // the tool's free-text declaration
  SymlinkResolver EvalSymlinks;                   // empty: the operating system's resolution
};

// True for a high risk whose reason is one of the always-confirm reasons.
bool MustConfirmEveryTime(const PermissionRisk& risk);
// The category a client shows for an always-confirm risk, otherwise empty.
AlwaysConfirmCategoryType AlwaysConfirmCategory(const PermissionRisk& risk);

// A small immutable set of words with exact, case-sensitive membership.
template <std::size_t N>
struct WordSet {
  std::array<std::string_view, N> words;
  constexpr bool contains(std::string_view w) const {
    for (auto x : words) {
      if (x == w) return true;
    }
    return false;
  }
  constexpr std::size_t size() const { return N; }
  constexpr auto begin() const { return words.begin(); }
  constexpr auto end() const { return words.end(); }
};
template <class... T>
constexpr auto MakeWordSet(T... w) {
  return WordSet<sizeof...(T)>{{std::string_view(w)...}};
}

// Permission-class tool sets: the tools' one list of classed names, which no declaration takes.
inline constexpr WordSet<tools::kClassFileReadTools.size()> classFileReadTools{tools::kClassFileReadTools};
inline constexpr WordSet<tools::kClassFileWriteTools.size()> classFileWriteTools{tools::kClassFileWriteTools};
inline constexpr WordSet<tools::kClassCommandTools.size()> classCommandTools{tools::kClassCommandTools};
inline constexpr WordSet<tools::kClassNetworkTools.size()> classNetworkTools{tools::kClassNetworkTools};

// Evaluation-run tables.
inline constexpr auto safeNonShellEvaluationTools = MakeWordSet("update_plan");

// Classification tables.
inline constexpr auto alwaysConfirmReasons =
    MakeWordSet(kReasonOutsideWorkspace, kReasonUnknownCWD, kReasonUnknownWriteTarget, kReasonCredential,
                kReasonDestructive, kReasonNetwork, kReasonForegroundTakeover);
inline constexpr auto lowRiskFileReadTools = MakeWordSet("read", "read_file");
inline constexpr auto lowRiskListingTools = MakeWordSet("list", "ls", "glob", "grep");
inline constexpr auto lowRiskFileWriteTools = MakeWordSet("write", "write_file", "edit");
inline constexpr auto riskCommandTools = MakeWordSet("run_shell", "run_process", "shell_exec");
// Every tool the classification names by its name is of a class, so no declaration takes it.
static_assert(std::all_of(lowRiskFileReadTools.begin(), lowRiskFileReadTools.end(), tools::IsClassedToolName));
static_assert(std::all_of(lowRiskListingTools.begin(), lowRiskListingTools.end(), tools::IsClassedToolName));
static_assert(std::all_of(lowRiskFileWriteTools.begin(), lowRiskFileWriteTools.end(), tools::IsClassedToolName));
static_assert(std::all_of(riskCommandTools.begin(), riskCommandTools.end(), tools::IsClassedToolName));
inline constexpr auto destructiveWords =
    MakeWordSet("delete", "del", "remove", "rm", "rmdir", "unlink", "move", "mv", "rename", "trash", "destroy", "drop",
                "purge", "wipe", "erase", "truncate", "shred", "srm", "dd", "mkfs", "chmod", "chown");
inline constexpr auto networkWords = MakeWordSet("fetch", "http", "https", "curl", "wget", "download", "upload",
                                                 "webhook", "ssh", "scp", "sftp", "rsync", "ftp", "telnet");
inline constexpr auto networkCommands = MakeWordSet("curl", "wget", "ssh", "scp", "sftp", "rsync", "nc", "ncat",
                                                    "netcat", "telnet", "ftp", "ping", "socat");
inline constexpr auto credentialWords = MakeWordSet("credential", "credentials", "secret", "secrets", "password",
                                                    "passwords", "passphrase", "keychain", "apikey");
inline constexpr auto credentialCommands =
    MakeWordSet("security", "gpg", "gpg2", "pass", "op", "keyring", "ssh-add", "ssh-keygen", "secret-tool");
inline constexpr auto credentialSegments =
    MakeWordSet(".ssh", ".gnupg", ".aws", ".azure", ".kube", ".docker", ".git", ".netrc", ".npmrc", ".pypirc",
                ".git-credentials", ".pgpass", "keychains", "gcloud");
// Folders that hold credentials beneath one parent only: npm's debug logs record each command
// line, and with it a token given to `npm config set` in a shape npm's redaction does not know.
inline constexpr std::array<std::array<std::string_view, 2>, 1> credentialSubfolders = {{{".npm", "_logs"}}};
inline constexpr auto sensitiveConfigSegments = MakeWordSet(".github", ".husky", ".vscode", ".idea", ".circleci");
inline constexpr auto computerReadOnlyActions =
    MakeWordSet("status", "list_apps", "list_windows", "snapshot_tree", "screenshot", "verify", "wait");

// Parameter key lists, in lookup order.
// Every key that names a path (the tools' one list, which the bot's pinned workspace reads too),
// and the lists of the file and folder a reading or listing tool names, drawn from it.
inline constexpr auto riskAnyPathKeys = tools::kPathInputKeys;
inline constexpr auto riskAnyPathArrayKeys = tools::kPathArrayKeys;
inline constexpr std::array<std::string_view, 5> riskPathKeys = {"path", "file_path", "filePath", "file", "target"};
inline constexpr std::array<std::string_view, 4> riskDirectoryKeys = {"path", "directory", "dir", "cwd"};
static_assert(std::all_of(riskPathKeys.begin(), riskPathKeys.end(), tools::IsPathInputKey));
static_assert(std::all_of(riskDirectoryKeys.begin(), riskDirectoryKeys.end(), tools::IsPathInputKey));

// A row of the low-risk command table.
struct lowRiskCommandSpec {
  std::string_view flags;    // every single-letter option the program may take
  std::string_view numeric;  // letters whose option takes a number
  bool digitFlag = false;    // a bare count such as -20 is accepted
};
// The row of an exact program word, or nullptr.
const lowRiskCommandSpec* LookupLowRiskCommand(std::string_view program);

// The compiled patterns, built once at start-up.
struct Patterns {
  std::array<const re2::RE2*, 3> destructiveShellPatterns;
  const re2::RE2* networkToolPhrases;
  const re2::RE2* credentialToolPhrases;
  const re2::RE2* reCamelSplit;
  const re2::RE2* reNonAlnum;
  const re2::RE2* reEffectDestructive;
  const re2::RE2* reEffectNetwork;
  const re2::RE2* reShellSyntax;
  const re2::RE2* reDigitsOnly;
  const re2::RE2* rePositiveInt;
  const re2::RE2* reAttachedFlag;
  const re2::RE2* reProgramExpansion;
  const re2::RE2* reStdDevTarget;
  const re2::RE2* reTargetExpansion;
  const re2::RE2* reCdTargetUnsafe;
  const re2::RE2* reCdKeyword;
  const re2::RE2* reCommandTokenSplit;
  const re2::RE2* reCredentialName;
  const re2::RE2* reSensitiveCfgName;
  const re2::RE2* reComputerDestructive;
  const re2::RE2* reComputerExternalSend;
};
const Patterns& patterns();

// A constant pattern of a table compiled; one that does not compile stops the process.
std::unique_ptr<re2::RE2> CompileTablePattern(std::string_view pattern);
// Whether the pattern matches anywhere in the text.
bool MatchesAnywhere(const re2::RE2& re, std::string_view text);
// A command that any of the destructive shell patterns matches, or one the program table reads
// as deleting, removing git work or running code it cannot see.
bool IsDestructiveShellCommand(std::string_view command);

// The non-empty pieces between "/" and "\" separators.
std::vector<std::string_view> splitPathSegments(std::string_view path);
// True when any segment names credentials (a credential folder or a key, token or env file), or
// a segment and its parent name a credential subfolder.
bool IsCredentialPath(std::string_view path);
// True when the path lies in a tooling folder or its last segment names a build, CI, editor or
// shell configuration file.
bool IsSensitiveConfigPath(std::string_view path);

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::PermissionRisk> {
  using T = molvek::permission::PermissionRisk;
  static constexpr std::string_view kName = "PermissionRisk";
  static constexpr auto kFields =
      std::make_tuple(JsonField("risk", &T::Risk), JsonField("kind", &T::Kind, kOmitEmpty),
                      JsonField("scope", &T::Scope, kOmitEmpty), JsonField("reason", &T::Reason, kOmitEmpty));
};
