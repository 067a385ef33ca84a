// The fixed list of built-in rules (writes inside the workspace allowed, credential and system
// folders protected, destructive commands blocked, process execution asked about) and the
// matching of rules and session grants against a call.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/policy_engine.h"
#include "internal/permission/vocabulary.h"
#include "internal/tools/files/home_places.h"

namespace re2 {
class RE2;
}

namespace molvek::permission {

enum class matcherKind : int {
  kPathGlob = 0,
  kCommandPattern = 1,
  kAlways = 2,
  kDownloadThenRun = 3,  // the command runs a file it downloads (runsDownloadedFile)
  kRemovesGitWork = 4,   // a git command of it removes work (commandline::GitRemovesWork)
};

struct rule {
  std::vector<std::string_view> tools;  // policy subjects the rule applies to
  matcherKind kind = matcherKind::kAlways;
  std::string glob;                     // kPathGlob; may begin with "~" and hold "${workspace}"
  const re2::RE2* re = nullptr;         // kCommandPattern
  Decision action;
  std::string description;

  // The call's subject, canonical target path, command text and boundary root.
  bool matches(std::string_view tool, std::string_view path, bool has_path, std::string_view command,
               bool has_command, std::string_view workspace) const;
};

// The rules in the order they are consulted.
std::span<const rule> builtinRules();

// Whether a session grant covers the call (its action and fingerprint are not looked at).
bool matches(const sessionGrant& g, std::string_view tool, std::string_view path, bool has_path,
             std::string_view command, bool has_command);

// The policy subjects whose answer carries the contents of the files they read.
inline constexpr auto contentSubjects =
    MakeWordSet("read", "grep", "preview_file", "preview_media", "ocr", "office_convert");

// The policy subjects that list names: judged as the content subjects are where they list.
inline constexpr auto listingSubjects = MakeWordSet("ls", "glob");

// Why a content or listing tool's call may not read unasked: a place that holds the user's
// credentials (named, reached through a link, or a file the search program would read below the
// folder it searches), or this program's own folders.
struct contentHazard {
  bool programFolder = false;  // inside this program's data: refused, never asked
  std::string reason;
  // A place outside what sandboxed commands see (nothing known of it to hold a credential):
  // a command's operand there is judged by where it lies, not as a credential.
  bool outsideView = false;
  // A file too large to read through for a credential: a search passes over it, saying so.
  bool tooLarge = false;
};
// This program's data folders, and the folders inside them that the tools may read.
struct programFolders {
  std::vector<std::string> hidden;
  std::vector<std::string> open;
};

// The one rule for what a file tool reads or lists, judged on a real path: this program's
// folders are refused; the places that hold the user's credentials ask. Those are, beneath the
// home folder, what the home table (internal/tools/files/home_places.h) makes private: its
// credential stores wherever the run works, and outside the run's folders every hidden entry,
// ~/.config/*, ~/.local/share/* and the browser profiles unless the table names them ordinary.
// Anywhere: a regular file with a second name (but for a pnpm store's file linked into a project
// in the run's folders, tools::PackageStoreLink), and a repository's settings that hold a token.
// Inside the run's folders the names decide (copies of credential folders, .env files but not
// their templates, .envrc, SSH private keys, .netrc and its kind, secrets.yaml and
// credentials.json); a source file never asks for its name (credentials.ts, tokens.json,
// testdata/server.pem). Outside them also every name that looks like a credential's and every
// file whose text has a credential's shape (a private key block, a token in a URL).
// Folders a path is held against, each with whether it is absolute, lexically clean and all
// ASCII (read once: the judge of a listing holds every file's path against each of them).
struct folderList {
  folderList() = default;
  folderList(std::vector<std::string> folders);  // NOLINT(google-explicit-constructor): a list
  auto begin() const { return paths.begin(); }
  auto end() const { return paths.end(); }
  bool empty() const { return paths.empty(); }
  std::vector<std::string> paths;
  std::vector<char> clean;
};

class placeRule {
 public:
  // roots: the canonical workspace and the run's other folders; working_dir resolves relative
  // folders.
  placeRule(std::vector<std::string> roots, const programFolders& folders, std::string_view working_dir);
  // real: a path with its links resolved. fd: an open descriptor of it, for a place judged by
  // what it holds (-1: read by path). known: the file's status when already read (of fd, else by
  // path without following a final link). seen: shown the bytes of fd when its read takes the
  // whole file in one piece (tools::FileHoldsCredential), given known.
  std::optional<contentHazard> judge(std::string_view real, int fd = -1, const struct stat* known = nullptr,
                                     const tools::WholeFileSeen* seen = nullptr) const;
  // The same, with fd -1, for a file listed in a folder held open: what it holds is read by
  // opening name beneath folder_fd (the folder of real), as known was read; seen is shown the
  // bytes when that read takes the whole file in one piece (tools::FileHoldsCredential).
  std::optional<contentHazard> judgeBeneath(std::string_view real, int folder_fd, std::string_view name,
                                            const struct stat* known,
                                            const tools::WholeFileSeen* seen = nullptr) const;
  // What a command's sandbox hides of a regular file the walk of the run's folders and what they
  // show met at real, by its place and name alone: judge's verdict but for what a file holds and
  // its second names (the walk finds those by device and inode), and with no question of the
  // view (the sandbox shows what it was walked for). shown: the folder walked, which the sandbox
  // shows as a project of the run's (a repository's top above it), whose names are judged as
  // the run's own folders' are. Only a settings file of the home's table is still read for a
  // credential's shape (opened beneath folder_fd as name), as the home view shows it empty then.
  bool hidesByName(std::string_view real, int folder_fd, std::string_view name, std::string_view shown) const;
  // The walk's short road through a folder: when no place the rule knows (the home and its
  // links' targets, the runtime folder, this program's folders) lies at or above folder or
  // directly in it, hidesByName of a regular file in it is the folder's `named` (a credential
  // folder's name on the way from the run's folder it lies in, else from shown) or namedFile of
  // its name; nullopt when the long road decides.
  struct plainFolder {
    bool named = false;
  };
  std::optional<plainFolder> plainFolderOf(std::string_view folder, std::string_view shown) const;
  // What the place decides of each file directly in folder, when it decides alike for all of
  // them: no place the rule knows is a file of folder, each holds it or not as its bytes say
  // (with no question of letter case), no home nor a home link's target or toolchain holds it,
  // and a run's folder does. A grep's check judges its listing a folder at a time with it.
  struct filesPlace {
    std::optional<contentHazard> hazard;  // of every file in it
    const std::string* root = nullptr;    // the run's folder it lies in
    bool root_clean_ascii = false;
    bool named = false;  // a credential folder's name on the way from root
  };
  std::optional<filesPlace> placeOfFiles(std::string_view folder) const;
  // judge (fd) or judgeBeneath (folder_fd) of the file real, directly in a folder of that place,
  // named name (one segment of clean ASCII).
  std::optional<contentHazard> judgeIn(const filesPlace& folder, std::string_view real, std::string_view name, int fd,
                                       const struct stat* known, int folder_fd,
                                       const tools::WholeFileSeen* seen) const;
  // Whether a file of that name in a plain folder has a credential's name.
  static bool namedFile(std::string_view name);
  // Whether a folder on the way rel (below a folder walked) has a credential folder's name.
  static bool namedFolder(std::string_view rel);
  // Whether the path lies in this program's folders (not in one the tools may read).
  bool hides(std::string_view path) const;
  // Whether the path lies in this program's folders at all, those the tools may read included.
  bool holds(std::string_view path) const;

 private:
  std::optional<contentHazard> judgeAt(std::string_view real, int fd, const struct stat* known, int folder_fd,
                                       std::string_view name, const tools::WholeFileSeen* seen) const;
  // What the place of real decides before anything of the file itself is read; root and
  // ordinary_row and alias_through are set for the rest of the judgement.
  struct placeFacts {
    const std::string* root = nullptr;  // the run's folder real lies in
    bool ordinary_row = false;          // within an ordinary row of the home's table
    bool settings_file = false;         // an ordinary row's own file (~/.gitconfig)
    std::optional<tools::homePlace> alias_through;
    bool clean_ascii = false;       // real is clean and all ASCII
    bool root_clean_ascii = false;  // and root
  };
  std::optional<contentHazard> judgePlace(std::string_view real, placeFacts& facts) const;
  // What is judged of the file itself once its place decided nothing. folder_named: its folder's
  // way from the root has a credential folder's name (set when the folder was judged once for
  // its files, whose own name is last).
  std::optional<contentHazard> judgeFile(std::string_view real, const placeFacts& place,
                                         std::optional<bool> folder_named, int fd, const struct stat* known,
                                         int folder_fd, std::string_view name, const tools::WholeFileSeen* seen,
                                         std::string_view last = {}) const;

  folderList roots_;
  folderList hidden_;
  folderList open_;
  folderList homes_;
  std::vector<tools::homePlaceAlias> aliases_;
  folderList runtime_;
  folderList toolchains_;  // the home's toolchains the user's PATH names
};

// The hazard of a call of a content or listing subject, or nullopt when it reads only ordinary
// files. roots: the canonical workspace (or working folder) first, then the run's other folders.
// A grep of a folder is judged on the files its search program lists there. *real receives the
// real path of what the call names; *listing the files listed for a grep of a folder, whole,
// for the search to read.
std::optional<contentHazard> contentReadHazard(std::string_view subject, const ToolInput& input,
                                               std::string_view working_dir, const std::vector<std::string>& roots,
                                               const programFolders& folders, std::string* real = nullptr,
                                               std::shared_ptr<const tools::GrepListing>* listing = nullptr);

// The names of the tools of connected MCP servers begin with this.
inline constexpr std::string_view kConnectorToolPrefix = "mcp__";

// The hazard of a connector tool's call: each path value of its input, under any key and at any
// depth, judged as a read of that place (placeRule), so that what `read` asks for asks there too.
std::optional<contentHazard> pathValuesHazard(const ToolInput& input, std::string_view working_dir,
                                              const std::vector<std::string>& roots, const programFolders& folders);

// Why a writing subject (write, edit, office_convert's output) may not write the file it names:
// a file in this program's own folders, wherever they lie (a run of the home folder holds the
// data folder), named or reached through a link. nullopt when it names none there.
std::optional<std::string> programFolderWriteHazard(std::string_view subject, const ToolInput& input,
                                                    std::string_view working_dir, const programFolders& folders);

}  // namespace molvek::permission
