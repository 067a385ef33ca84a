// The two backends of the capability registry behind one interface.
//
//   LocalDirStore local("/home/u/.molvek/registry");
//   auto text = local.ReadText(ctx, MustPath("skills/a/SKILL.md"));   // nullopt: not found
//   HostProxyStore proxy(&broker, "~/Registry");                       // the registry.store.* calls
//
// A missing file is "not found", never an error. Skill reads refuse, with the exact texts
// below, files over 512 KiB, files holding a zero byte and links resolving outside the folder.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/registry/path.h"
#include "internal/session/storage.h"

namespace molvek::registry {

using HostCaller = session::HostCaller;

inline constexpr std::size_t kSkillReadLimit = 524288;
inline constexpr std::string_view kSkillFileTooLarge = "SKILL_FILE_TOO_LARGE";
inline constexpr std::string_view kSkillFileNotText = "SKILL_FILE_NOT_TEXT";
inline constexpr std::string_view kSkillSymlinkEscape = "SKILL_SYMLINK_ESCAPE";
inline constexpr std::string_view kStoreOwnerID = "registry.store";

struct SkillText {
  std::string Text;
  std::string RelativePath;  // the file's path relative to the skill folder
  bool Found = false;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::string DisplayPath(const Path& path) const = 0;
  virtual base::Result<std::vector<std::string>> ListDirs(const base::Context& ctx, const Path& dir) = 0;
  virtual base::Result<SkillText> ReadSkillText(const base::Context& ctx, const Path& dir, const Path& file) = 0;
  // nullopt when the file does not exist.
  virtual base::Result<std::optional<std::string>> ReadText(const base::Context& ctx, const Path& path) = 0;
  virtual base::Status RemoveDir(const base::Context& ctx, const Path& dir) = 0;
  virtual base::Status WriteText(const base::Context& ctx, const Path& path, std::string_view text) = 0;
};

// A folder on this machine. Writes replace files atomically (temporary file, sync, rename,
// folder sync) so that a crash leaves either the old or the new text, never a torn file.
class LocalDirStore final : public Store {
 public:
  // fault: test seam handed to the atomic write's steps.
  explicit LocalDirStore(std::string root, std::function<base::Status(base::AtomicWriteStep)> fault = nullptr);
  const std::string& Root() const { return root_; }

  std::string DisplayPath(const Path& path) const override { return resolve(path); }
  base::Result<std::vector<std::string>> ListDirs(const base::Context& ctx, const Path& dir) override;
  base::Result<SkillText> ReadSkillText(const base::Context& ctx, const Path& dir, const Path& file) override;
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx, const Path& path) override;
  base::Status RemoveDir(const base::Context& ctx, const Path& dir) override;
  base::Status WriteText(const base::Context& ctx, const Path& path, std::string_view text) override;

 private:
  std::string resolve(const Path& path) const;
  // self: the folder path itself rather than the folder holding it.
  base::Status confine(const Path& path, bool self = false) const;
  std::string root_;
  std::function<base::Status(base::AtomicWriteStep)> fault_;
};

// The registry behind the desktop host, reached through the registry.store.* host calls.
class HostProxyStore final : public Store {
 public:
  HostProxyStore(HostCaller* caller, std::string display_root)
      : caller_(caller), display_root_(std::move(display_root)) {}

  std::string DisplayPath(const Path& path) const override;
  base::Result<std::vector<std::string>> ListDirs(const base::Context& ctx, const Path& dir) override;
  base::Result<SkillText> ReadSkillText(const base::Context& ctx, const Path& dir, const Path& file) override;
  base::Result<std::optional<std::string>> ReadText(const base::Context& ctx, const Path& path) override;
  base::Status RemoveDir(const base::Context& ctx, const Path& dir) override;
  base::Status WriteText(const base::Context& ctx, const Path& path, std::string_view text) override;

 private:
  HostCaller* caller_;
  std::string display_root_;
};

}  // namespace molvek::registry
