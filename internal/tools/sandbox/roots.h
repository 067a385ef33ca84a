// What a sandboxed command may read and write: the roots collected from the sandbox policy,
// the process context and the program, shared by the Seatbelt profile and the Linux sandbox.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::tools::sandbox {

struct seatbeltReadRoot {
  std::string path;
  bool recursive = false;
  friend bool operator==(const seatbeltReadRoot&, const seatbeltReadRoot&) = default;
};

struct seatbeltWriteRoot {
  std::string path;  // symbolic links resolved
  bool protectMetadata = false;
  std::vector<std::string> metadataRoots;
  std::vector<std::string> excluded;
  // The command's own layer over the root, when it has one (write_layer.h): bwrap shows the
  // folder read-only beneath these rather than binding it writable.
  std::string layerUpper;
  std::string layerWork;
};

// The operating system's part of the roots.
struct sandboxPlatform {
  std::string_view label;  // in messages: "macOS", "Linux"
  std::span<const std::string_view> readRoots;
  bool appSupport = false;                            // Application Support is hidden, with exceptions
  bool hideCredentialsReadOnly = false;               // read-only hides what workspace-write hides
  // The root is built from what it shows: the system's table, the run's folders, molvek's runtime
  // and of the home only its ordinary places; what is private inside them is hidden.
  bool homeFromSafeRows = false;
};
const sandboxPlatform& macosPlatform();
const sandboxPlatform& linuxPlatform();

inline constexpr std::string_view macosProtectedMetadataNames[] = {".git", ".agents", ".divud"};

// A cache of the user's shown read-only beneath a writable folder of the run's own.
struct layeredCache {
  std::string lower;  // the user's folder
  std::string upper;  // the run's folder (a homeCaches source)
  std::string work;   // the layer's scratch folder, empty, on the upper's file system
  std::string path;   // where it is shown
};

struct seatbeltRoots {
  std::vector<std::string> denyRead;
  std::vector<homeBind> homeShown;   // what is shown of the home, read-only
  std::vector<homeBind> homeCaches;  // the run's own writable folders at a tool's cache in the home
  // Of those, the ones shown over the user's own cache (processContext::userPackageCache): the
  // user's folder read-only beneath, what the command writes going to the run's folder.
  std::vector<layeredCache> layeredCaches;
  std::string appSupport;
  std::vector<seatbeltReadRoot> appReads;
  std::vector<seatbeltReadRoot> read;
  std::set<std::string, std::less<>> readSeen;
  std::vector<seatbeltWriteRoot> write;
  std::set<std::string, std::less<>> writeSeen;
  // The run's own folders (its workspaces, working folder, runtime folder and private root),
  // as given and resolved: every other bind is judged by what it reaches.
  std::vector<std::string> own;

  void pushRead(std::string_view path, std::string_view cwd);
  void pushReadAncestors(std::string_view path);
  void pushWrite(std::string_view path, std::string_view cwd, bool protect);
};

base::Result<seatbeltRoots> buildSeatbeltRoots(std::string_view program, const std::vector<std::string>& args,
                                               const processSandboxPolicy& policy, const processContext& pc,
                                               const std::vector<envPair>& env, std::string_view privateRoot,
                                               const sandboxPlatform& platform = macosPlatform());

bool isFile(std::string_view path);
bool isDir(std::string_view path);
std::string canonicalOr(std::string_view path);
std::string macosResolveProgramPath(std::string_view program, std::string_view cwd, const std::vector<envPair>& env);
base::Result<std::string> sandboxHostHome();
// What the sandbox hides beneath the home folder: what the file tools ask for there (the home
// table of internal/tools/files/home_places.h).
std::vector<std::string> hostCredentialRoots(std::string_view home);
// What a workspace inside a larger project reads above itself, read-only: the repository's top
// (git finds its .git there), a worktree's repository, and the node_modules folders and
// package.json files of the folders above it. Never the home, what holds it, or a private place
// of it; nothing of a folder one of writable holds.
std::vector<std::string> EnclosingProjectRoots(const std::string& workspace, const std::string& real_home,
                                               const std::vector<std::string>& writable);
std::vector<seatbeltReadRoot> appSupportReadExceptions(std::string_view appSupport, std::string_view resolved,
                                                       const std::vector<std::string>& runtimeFolders,
                                                       const std::vector<std::string>& skillFiles);
// The uv cache, the Python tool folders and molvek's runtime files.
std::vector<std::string> molvekManagedReadRoots();
// molvek's own runtime: the program, the helper programs beside it, its bundled Python and the
// libraries it loaded that the system's table does not show; never the folder that holds them
// (the data folder, the home).
const std::vector<std::string>& molvekRuntimeFiles();
std::string userUVCacheDir();

}  // namespace molvek::tools::sandbox
