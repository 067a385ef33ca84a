// Installed skills as the desktop manages them: listing with store metadata, lookup by name
// or folder name, enabling, deleting, local installs, file trees, file reads and the
// preview of publishing a user skill to the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/skills/frontmatter.h"
#include "internal/skills/store_metadata.h"

namespace molvek::skills {

// A blank folder leaves its group out. Precedence does not follow the order of these fields:
// built-in is searched first, then user, project and ExtraDirs in their given order.
struct ManagedListOptions {
  std::string UserSkillsDir;
  std::string BuiltinSkillsDir;
  std::string ProjectSkillsDir;
  std::vector<std::string> ExtraDirs;
  // Used by ListManagedSkills only, as is IncludeDisabled; findManagedSkill ignores both. Empty
  // means no filter, and case and outer spaces do not matter.
  std::string SourceFilter;
  bool IncludeDisabled = false;
};

// One skill as shown to callers, merged from frontmatter, sidecar and store metadata. Its JSON
// form is set by JsonFields below, so a new field has to be added there as well to be written out.
struct ManagedSkill {
  // The store's name when it gives one. It can differ from dir_name, and lookups accept either.
  std::string name;
  std::string dir_name;
  std::string description;
  std::string file_path;
  std::string source;
  // The last non-empty value of frontmatter, built-in sidecar (for built-ins only) and store
  // metadata; empty when none gives one.
  std::string version;
  // Stays true unless the local sidecar holds the boolean false. Built-in skills keep the default.
  bool enabled = true;
  bool disable_auto_invocation = false;
  PythonRuntime python_runtime;
  std::string store_slug;
  std::string store_version;
  std::string store_expert_id;
  // Optional so that unknown stays apart from false. This and the two review fields are not filled
  // in for built-in skills.
  std::optional<bool> store_local_owner;
  std::string store_review_status;
  std::string store_review_reason;
  std::string installed_at;
  std::optional<CapabilityUpdateInfo> update;
};

// content is the trimmed body and stays empty unless the reader was called with with_content.
// Converting to ManagedSkill drops it.
struct ManagedSkillDetail : ManagedSkill {
  std::string content;
};

struct FileNode {
  // Relative to the skill folder and joined with "/", for example docs/b.txt.
  std::string path;
  std::string kind;  // "directory", "markdown" or "file"
  // Set for files only; a directory has no size.
  std::optional<std::int64_t> bytes;
};

// The member names match the JSON keys, unlike the snake_case of ManagedSkill.
struct StorePublishPreview {
  std::string dirName;
  std::string name;
  std::string description;
  std::string instruction;
  // Empty when the skill has no readable store metadata, and then left out of the JSON.
  std::string storeExpertId;
};

// A flat list sorted by path in byte order; a directory comes before its own contents, since its
// path is a prefix of theirs.
struct SkillFileTree {
  std::string dir_name;
  std::vector<FileNode> nodes;
};

struct SkillFileText {
  std::string dir_name;
  std::string text;
};

// The largest skill file ReadSkillFile returns.
inline constexpr std::size_t kMaxManagedFileBytes = 8 * 1024 * 1024;

std::pair<std::string, std::string> DefaultDirsFromDataDir(std::string_view data_dir);
base::Result<std::string> validateDirName(std::string_view name);
// nullopt says only that the folder gives no usable skill, not why. source decides which sidecar
// is read, so it must fit the root that dir lies in.
std::optional<ManagedSkillDetail> readManagedSkillFromDir(std::string_view dir, std::string_view dir_name,
                                                          std::string_view source, bool with_content);
std::vector<ManagedSkill> ListManagedSkills(const ManagedListOptions& options);
// The string in the result is the path of the skill's folder.
base::Result<std::pair<ManagedSkillDetail, std::string>> findManagedSkill(std::string_view name,
                                                                          const ManagedListOptions& options,
                                                                          bool with_content);
// Refuses built-in skills with ErrBuiltinReadOnly, as does DeleteSkill.
base::Result<ManagedSkill> SetSkillEnabled(std::string_view user_dir, std::string_view builtin_dir,
                                           std::string_view name, bool enabled);
base::Result<ManagedSkill> DeleteSkill(std::string_view user_dir, std::string_view builtin_dir, std::string_view name);
// An empty dir_name takes the last component of source_dir. Without overwrite, an existing entry
// of that name gives ErrAlreadyExists.
base::Result<ManagedSkill> InstallLocalSkill(std::string_view user_dir, std::string_view source_dir,
                                             std::string_view dir_name, bool overwrite);
base::Result<SkillFileTree> ListSkillFileTree(std::string_view user_dir, std::string_view builtin_dir,
                                              std::string_view name);
// The file beneath the skill folder; links are followed only while they stay beneath it.
base::Result<SkillFileText> ReadSkillFile(std::string_view user_dir, std::string_view builtin_dir,
                                          std::string_view name, std::string_view rel_path);
base::Result<StorePublishPreview> PrepareStorePublish(std::string_view user_dir, std::string_view dir_name);
std::string extractFallbackDescription(std::string_view text);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::ManagedSkill> {
  using T = molvek::skills::ManagedSkill;
  static constexpr std::string_view kName = "ManagedSkill";
  // The order here is the order of the keys in the output, which a test compares as one whole
  // string. Fields without kOmitEmpty, such as description, are written even when empty.
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("dir_name", &T::dir_name), JsonField("description", &T::description),
      JsonField("file_path", &T::file_path), JsonField("source", &T::source),
      JsonField("version", &T::version, kOmitEmpty), JsonField("enabled", &T::enabled),
      JsonField("disable_auto_invocation", &T::disable_auto_invocation),
      JsonField("python_runtime", &T::python_runtime), JsonField("store_slug", &T::store_slug, kOmitEmpty),
      JsonField("store_version", &T::store_version, kOmitEmpty),
      JsonField("store_expert_id", &T::store_expert_id, kOmitEmpty),
      JsonField("store_local_owner", &T::store_local_owner, kOmitEmpty),
      JsonField("store_review_status", &T::store_review_status, kOmitEmpty),
      JsonField("store_review_reason", &T::store_review_reason, kOmitEmpty),
      JsonField("installed_at", &T::installed_at, kOmitEmpty), JsonField("update", &T::update, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::skills::ManagedSkillDetail> {
  using T = molvek::skills::ManagedSkillDetail;
  static constexpr std::string_view kName = "ManagedSkillDetail";
  // Reuses the base list, so the inherited keys come first and a field added to ManagedSkill shows
  // up here by itself.
  static constexpr auto kFields =
      std::tuple_cat(JsonFields<molvek::skills::ManagedSkill>::kFields,
                     std::make_tuple(JsonField<T, std::string>("content", &T::content)));
};

template <>
struct molvek::base::JsonFields<molvek::skills::FileNode> {
  using T = molvek::skills::FileNode;
  static constexpr std::string_view kName = "FileNode";
  static constexpr auto kFields = std::make_tuple(JsonField("path", &T::path), JsonField("kind", &T::kind),
                                                  JsonField("bytes", &T::bytes, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::skills::StorePublishPreview> {
  using T = molvek::skills::StorePublishPreview;
  static constexpr std::string_view kName = "StorePublishPreview";
  static constexpr auto kFields = std::make_tuple(
      JsonField("dirName", &T::dirName), JsonField("name", &T::name), JsonField("description", &T::description),
      JsonField("instruction", &T::instruction), JsonField("storeExpertId", &T::storeExpertId, kOmitEmpty));
};
