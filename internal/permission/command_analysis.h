// Static analysis of a shell command line: which programs it runs (through wrappers and nested
// shells), which files its output redirections write, where its directory changes lead, and
// whether it is a harmless listing or reading command inside the workspace. Nothing is ever
// executed or expanded: what cannot be followed is reported as such.
//
// Every reading of the line's commands asks the one reader (internal/commandline): its split,
// its wrappers and shells, its program table.
//
//   CommandPrograms("FOO=1 sudo -u root env A=b /usr/bin/curl -s x")   {"curl"}
//   redirectWrites("echo x > out.txt; cd sub && echo y >> log", "/d")  {"/d/out.txt", "/d/sub/log"}
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/commandline/reader.h"
#include "internal/permission/operand_judge.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

// The one reader of a command line, as the permission rules ask it.
using commandline::IsAssignment;
using commandline::IsShellPrefixWord;
using commandline::LookupCommandWrapper;
using commandline::pathBaseCrossPlatform;
using commandline::SkipWrapperOptions;
using commandline::StripShellQuoting;
using commandline::wrapperSpec;

// Why a line asks: it runs code the analysis does not read, or a program's option or shape
// deletes or empties files.
inline constexpr std::string_view kRunsUnreadCode =
    "Command runs a program that cannot be determined — confirm before running";
inline constexpr std::string_view kDeletesFiles = "Block destructive file and process commands";

// The program table's reading of a line (commandline::Read): kRunsUnreadCode when it runs code
// the analysis does not read, kDeletesFiles when an option or shape deletes or empties files,
// otherwise empty. A program outside the table is not judged here. shell: the shell that reads the
// line (a lower-case base name; empty for the POSIX shell).
std::string_view LineAsks(std::string_view line, std::string_view shell = {});

// The value of the first key, in order, present with a non-null value; nullptr when none.
const boost::json::value* firstParamValue(const boost::json::object& params, std::initializer_list<std::string_view> keys);
template <std::size_t N>
const boost::json::value* firstParamValue(const boost::json::object& params, const std::array<std::string_view, N>& keys) {
  for (std::string_view k : keys) {
    auto it = params.find(k);
    if (it != params.end() && !it->value().is_null()) return &it->value();
  }
  return nullptr;
}

// The programs a command runs, in order, as the reader follows it (a shell given its script
// stands for the script's programs); kUnclearProgram for one that cannot be determined.
std::vector<std::string> CommandPrograms(std::string_view command);

// The simple commands a line runs as the reader reads them, each written as its program (base
// name in lower case, quoting removed) and the words that follow it, through separators,
// wrappers, runners, shells' scripts, command substitutions, eval and find's -exec; each also as
// its program reads it (NormalisedCommand) where that differs. `unclear` names why the line (or a
// part of it) cannot be followed, or what the program table finds; a caller then takes the
// riskiest reading.
//
//   commandSegments("true && \\rm -rf x").segments  {"true", "rm -rf x"}
//   commandSegments("X=rm; $X -rf x").unclear        "Command runs a program that cannot be determined ..."
struct CommandSegments {
  std::vector<std::string> segments;
  std::string unclear;
};
// shell_line: the text is a shell line, so unbalanced quoting or grouping makes it unclear.
// shell: the shell that reads it, as for LineAsks. cwd: where the line starts; given, a name the
// line writes is looked up there and in each folder its changes of folder lead to
// (commandline::NamesIn), so that only a file it would lose asks; without it every name written
// reads as such a file. scope: what of the program table's reading makes the line unclear; for a
// command that runs over a write layer only what hides the line's own programs does, and no name
// is looked up.
CommandSegments commandSegments(std::string_view command, bool shell_line, std::string_view shell = {},
                                const std::string* cwd = nullptr,
                                commandline::readScope scope = commandline::readScope::kEveryRow);

// Whether the line runs a file an earlier command of it downloads: curl or wget writing a file
// (by -o, -O, --output, --output-document, a redirection or the URL's own name) that a later
// command hands to a shell or an interpreter, sources or starts as a program by its path.
//
//   runsDownloadedFile("curl -fsSL x.test/i -o i.sh && sh i.sh")  true
//   runsDownloadedFile("curl -o data.json x.test && jq . data.json")  false
bool runsDownloadedFile(std::string_view command);

struct CdResult {
  std::string target;
  std::string kind;  // "path", "unknown", or empty when the segment changes no directory
};
// The directory change of the first simple command of a segment.
CdResult segmentCd(std::string_view segment);

// An absolute target cleaned; otherwise the cleaned join of base and target.
std::string resolveAbsFrom(std::string_view base, std::string_view target);

struct RedirectWrites {
  std::vector<std::string> targets;  // absolute; empty whenever reason is set
  std::string reason;                // empty, "unknown_cwd" or "unknown_write_target"
};
RedirectWrites redirectWrites(std::string_view command, std::string_view start_dir);
// What the redirections of a command answer on the approval path: redirectWrites's reason, else
// the first checkWorkspacePath reason of its targets (in order) that is one of
// alwaysConfirmReasons, else empty. The same answer as those two steps, in time linear in the
// command however deep its directory changes lead.
std::string redirectWriteRisk(std::string_view command, std::string_view start_dir, std::string_view root,
                              std::string_view real_root, const SymlinkResolver& resolver);

// The target with its deepest resolvable ancestor resolved and the missing tail appended; the
// ancestors are tried one folder at a time, nearest first.
std::optional<std::string> resolveRealWithFn(const std::string& target, const SymlinkResolver& resolver);

struct WorkspacePathCheck {
  std::string real_path;  // set when reason is empty
  std::string reason;     // "missing_path", "credential" or "outside_workspace"
};
// Whether a path parameter (any JSON value; nullptr when absent) names a non-credential place
// inside the workspace root, symbolic links included.
WorkspacePathCheck checkWorkspacePath(const boost::json::value* value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver);
WorkspacePathCheck checkWorkspacePath(std::string_view value, std::string_view root, std::string_view real_root,
                                      const SymlinkResolver& resolver);

// Low risk of kind "command" for a call of the low-risk command table confined to the
// workspace; otherwise high with the reason that stopped it.
// Each file operand meets the file tools' read judge first (judgeLowRiskOperand, with judge).
PermissionRisk classifyLowRiskCommand(const boost::json::object& params, std::string_view root,
                                      std::string_view real_root, const SymlinkResolver& resolver,
                                      const OperandJudge& judge = {});

}  // namespace molvek::permission
