// Local reference folders: folders the user picked in an interactive chat as read-only
// material for the conversation. LocalKnowledge checks each granted folder (kept available or
// downgraded), writes the prompt section that names them, and wraps the run's file tools so
// that any path inside a folder is served read-only through a handle on that folder; every
// other path reaches the ordinary tool unchanged.
//
//   auto k = NewLocalKnowledge(grants, cwd, {data_dir});
//   prompt += k->Prompt();
//   k->Wrap(tools);            // ls, list, read, edit, glob, grep, write, office_convert
//
// Each call that reaches a folder opens it afresh from "/" through real directories only and
// compares its identity ("<device>/<inode>/<birth time in ns>", the birth time 0 where the
// file system records none) with the one the host recorded; a folder replaced since then is
// refused. Nothing below the folder is reached through a link that leaves it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_record.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::string_view kKnowledgeAvailable = "available";
inline constexpr std::string_view kKnowledgeUnavailable = "unavailable";
inline constexpr std::size_t kKnowledgeMaxFileBytes = 8 * 1024 * 1024;

struct LocalKnowledgeDir {
  std::string Path;
  std::string Alias;
  std::string Status;
};

struct LocalKnowledgeGrant {
  LocalKnowledgeDir Dir;
  std::string Identity;
};

class LocalKnowledge : public std::enable_shared_from_this<LocalKnowledge> {
 public:
  LocalKnowledge(std::string cwd, std::vector<LocalKnowledgeGrant> mounts)
      : cwd_(std::move(cwd)), mounts_(std::move(mounts)) {}

  std::string Prompt() const;
  // Replaces the file tools of the list by read-only guards; nothing without a kept folder.
  void Wrap(std::vector<ToolPtr>& tools) const;

  const std::vector<LocalKnowledgeGrant>& mounts() const { return mounts_; }
  const std::string& cwd() const { return cwd_; }

 private:
  std::string cwd_;
  std::vector<LocalKnowledgeGrant> mounts_;
};

// Never fails: grants that cannot be used are dropped (unsafe paths) or kept as unavailable.
std::shared_ptr<const LocalKnowledge> NewLocalKnowledge(const std::vector<LocalKnowledgeGrant>& grants,
                                                        std::string cwd, std::vector<std::string> protected_paths);

// Lexical, case-insensitive containment of cleaned paths (child == parent counts).
bool knowledgeContains(std::string_view parent, std::string_view child);
// The path with its links resolved; the existing prefix of a path that does not exist yet.
std::string knowledgeCanonical(std::string_view path);
// The identity text of an open folder.
base::Result<std::string> knowledgeDirectoryIdentity(int fd);
// A handle on the grant's folder after the identity check.
base::Result<base::ConfinedDir> openAuthorizedRoot(const LocalKnowledgeGrant& grant);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::LocalKnowledgeDir> {
  using T = molvek::tools::LocalKnowledgeDir;
  static constexpr std::string_view kName = "LocalKnowledgeDir";
  static constexpr auto kFields = std::make_tuple(JsonField("path", &T::Path), JsonField("alias", &T::Alias, kOmitEmpty),
                                                  JsonField("status", &T::Status));
};
