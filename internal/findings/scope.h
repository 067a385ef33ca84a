// Scopes of boards and findings: personal, one per workspace (by the hash of its canonical
// root), one per bot; their folder names and the `.scope.json` that describes a folder.
// Both the findings store and the board store resolve and name their folders here.
//
//   Scope s = ResolveScopeWithDefaultScratch(ctx, "/src/app/sub", "", nullptr, "");
//   // {workspace, workspace:<16 hex>, app, /src/app} when /src/app holds .git
//   std::string dir = ScopeDir(s);   // workspace_<16 hex>
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/findings/entry.h"

namespace molvek::findings {

struct Scope {
  std::string Kind;
  std::string ID;
  std::string Label;
  std::string Root;

  bool operator==(const Scope&) const = default;
};

Scope PersonalScope();

// The first 16 lower-case hexadecimal digits of the SHA-256 of s.
std::string sha256HexPrefix(std::string_view s);
std::string workspaceLabelFromRoot(std::string_view root);
std::string resolveSymlinksBestEffort(std::string_view path);
// The canonical root of a workspace path; empty for a blank path.
std::string CanonicalWorkspaceRoot(std::string_view path);
std::vector<std::string> DefaultScratchWorkspaceRoots(std::string_view default_root);
bool IsDefaultScratchWorkspace(std::string_view path, std::string_view default_root);

Scope ResolveScopeWithDefaultScratch(const base::Context& ctx, std::string_view workspace, std::string_view bot_id,
                                     const BotWorkspaceResolver* bots, std::string_view default_root);

// A folder-name segment made of ASCII letters, digits, `-`, `.` and `_`; never empty.
std::string SanitizeScopeSegment(std::string_view raw);
// The folder name of a scope, from its id alone.
std::string ScopeDir(const Scope& s);

struct ScopeDirName {
  bool ok = false;
  std::string kind;
  std::string suffix;
};
ScopeDirName parseScopeDirName(std::string_view name);

// True when target lies strictly inside root.
bool isWithinRoot(std::string_view root, std::string_view target);

// How a store replaces its scope meta.
enum class MetaWriteMode {
  kFindings,  // the findings writer; the folder must exist
  kBoard,     // folders made 0700, `.scope-*.tmp`, 0600
};
// Records the scope in `.scope.json` of the folder unless it already says so; best effort,
// and a meta that is not a regular file (a link) is never read or replaced.
void ensureScopeMetaLocked(std::string_view folder, const Scope& scope, MetaWriteMode mode);
// The scope a folder's meta describes, when it is acceptable for that folder.
std::optional<Scope> readScopeMeta(std::string_view folder, std::string_view name, std::string_view kind,
                                   std::string_view suffix);
// The bytes of `.scope.json` for a scope.
std::string encodeScopeMeta(const Scope& s);

// Replaces path through a flushed temporary file named by pattern (its `*` replaced by a
// random part) with the mode, creating missing folders with 0700.
base::Status writeFileAtomicPerm(const std::string& path, std::string_view data, std::string_view pattern,
                                 mode_t mode);

// One lock per kind of store and data folder in the process, so that two stores over one
// folder (the engine's and one the tools open) never interleave a read and a rewrite. An empty
// folder gets a lock of its own.
std::shared_ptr<std::mutex> SharedDirLock(std::string_view kind, const std::string& data_dir);

}  // namespace molvek::findings

template <>
struct molvek::base::JsonFields<molvek::findings::Scope> {
  using S = molvek::findings::Scope;
  static constexpr std::string_view kName = "Scope";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &S::Kind), JsonField("id", &S::ID),
                                                  JsonField("label", &S::Label),
                                                  JsonField("root", &S::Root, kOmitEmpty));
};
