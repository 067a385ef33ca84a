// What the skill store knows about an installed skill, kept in a sidecar inside its folder:
// `.molvek-skill-store.json` for user, project and agent skills, `.molvek-builtin-skill.json`
// for built-in ones. A sidecar that cannot be read, decoded or validated is absent.
//
//   auto meta = ReadStoreMetadata("/u/skills/deploy", false);          // nullopt: no store metadata
//   WriteStoreMetadata("/u/skills/deploy", false, "", *meta, std::nullopt);
//   auto reg = ResolveSkillRegistration("/u/skills/deploy/SKILL.md", "user");   // stable ids
//   auto info = BuildCapabilityUpdateInfo("1.2.0", meta);              // updateAvailable ...
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::skills {

const base::Error& ErrInvalidInput();
const base::Error& ErrNotFound();
const base::Error& ErrBuiltinReadOnly();
const base::Error& ErrAlreadyExists();
const base::Error& ErrAccessDenied();

inline constexpr std::string_view kLocalMetadataFile = ".molvek-skill-store.json";
inline constexpr std::string_view kBuiltinMetadataFile = ".molvek-builtin-skill.json";

struct StoreMetadata {
  std::string source;
  std::string storeSlug;
  std::string storeVersion;
  std::string installedAt;
  std::string storeExpertId;
  std::optional<bool> storeLocalOwner;
  std::string storeReviewStatus;
  std::string storeReviewReason;
  std::string storeName;
  std::string storeDescription;
  std::string updatePolicy;
  std::string pinnedVersion;
  std::string latestVersion;
  std::string latestPublishedAt;
  std::string latestChangelog;
  std::string lastUpdateCheckAt;
};

struct CapabilityUpdateInfo {
  std::string installedVersion;
  std::string latestVersion;
  std::string pinnedVersion;
  std::string updatePolicy;
  std::string lastUpdateCheckAt;
  std::string latestPublishedAt;
  std::string latestChangelog;
  bool updateAvailable = false;
};

struct SkillRegistration {
  std::string definitionId;
  std::string installationId;
};

// 8-4-4-4-12 hexadecimal digits of any case, version 1 to 5, variant 8, 9, a or b.
bool IsTrustedUUID(std::string_view text);
std::string newUUIDv4();
// "pending", "approved", "rejected" (trimmed, any case), else "".
std::string normalizeStoreReviewStatus(std::string_view status);
// "manual", "auto_minor" or "locked" exactly, else "manual".
std::string normalizeUpdatePolicy(std::string_view policy);

// The member's text, or "" when it is missing or not a string.
std::string stringMember(const boost::json::object& o, std::string_view key);
// A folder's decoded store or built-in sidecar; nullopt when missing, undecodable or invalid.
std::optional<boost::json::object> readLocalMetadata(std::string_view skill_dir);
std::optional<boost::json::object> readBuiltinMetadata(std::string_view skill_dir);
// Replaces the store or built-in sidecar with o (indented, keys in byte order) through a
// temporary file, keeping the file's mode; a new sidecar is the owner's only.
base::Status writeSidecarObject(std::string_view skill_dir, bool builtin, const boost::json::object& o);

base::Result<std::optional<StoreMetadata>> ReadStoreMetadata(std::string_view skill_dir, bool builtin);
// Refuses a value that would make the sidecar invalid (a review status or update policy
// outside the known ones), so a bad write can never drop the metadata or re-enable a skill.
base::Status WriteStoreMetadata(std::string_view skill_dir, bool builtin, std::string_view skill_id,
                                const StoreMetadata& meta, std::optional<bool> enabled);
base::Result<std::optional<SkillRegistration>> ResolveSkillRegistration(std::string_view file_path,
                                                                        std::string_view source);
std::optional<CapabilityUpdateInfo> BuildCapabilityUpdateInfo(std::string_view installed_version,
                                                              const std::optional<StoreMetadata>& meta);

}  // namespace molvek::skills

template <>
struct molvek::base::JsonFields<molvek::skills::StoreMetadata> {
  using T = molvek::skills::StoreMetadata;
  static constexpr std::string_view kName = "StoreMetadata";
  static constexpr auto kFields = std::make_tuple(
      JsonField("source", &T::source), JsonField("storeSlug", &T::storeSlug),
      JsonField("storeVersion", &T::storeVersion), JsonField("installedAt", &T::installedAt),
      JsonField("storeExpertId", &T::storeExpertId, kOmitEmpty),
      JsonField("storeLocalOwner", &T::storeLocalOwner, kOmitEmpty),
      JsonField("storeReviewStatus", &T::storeReviewStatus, kOmitEmpty),
      JsonField("storeReviewReason", &T::storeReviewReason, kOmitEmpty),
      JsonField("storeName", &T::storeName, kOmitEmpty), JsonField("storeDescription", &T::storeDescription, kOmitEmpty),
      JsonField("updatePolicy", &T::updatePolicy, kOmitEmpty),
      JsonField("pinnedVersion", &T::pinnedVersion, kOmitEmpty),
      JsonField("latestVersion", &T::latestVersion, kOmitEmpty),
      JsonField("latestPublishedAt", &T::latestPublishedAt, kOmitEmpty),
      JsonField("latestChangelog", &T::latestChangelog, kOmitEmpty),
      JsonField("lastUpdateCheckAt", &T::lastUpdateCheckAt, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::skills::CapabilityUpdateInfo> {
  using T = molvek::skills::CapabilityUpdateInfo;
  static constexpr std::string_view kName = "CapabilityUpdateInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("installedVersion", &T::installedVersion), JsonField("latestVersion", &T::latestVersion, kOmitEmpty),
      JsonField("pinnedVersion", &T::pinnedVersion, kOmitEmpty), JsonField("updatePolicy", &T::updatePolicy),
      JsonField("lastUpdateCheckAt", &T::lastUpdateCheckAt, kOmitEmpty),
      JsonField("latestPublishedAt", &T::latestPublishedAt, kOmitEmpty),
      JsonField("latestChangelog", &T::latestChangelog, kOmitEmpty), JsonField("updateAvailable", &T::updateAvailable));
};

template <>
struct molvek::base::JsonFields<molvek::skills::SkillRegistration> {
  using T = molvek::skills::SkillRegistration;
  static constexpr std::string_view kName = "SkillRegistration";
  static constexpr auto kFields =
      std::make_tuple(JsonField("definitionId", &T::definitionId), JsonField("installationId", &T::installationId));
};
