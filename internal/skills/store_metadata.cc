/*
 * Reads, checks and writes the JSON sidecar that ties a skill folder to the store, and derives
 * registration ids and update details from it. A read runs through readSidecar, which turns a
 * broken or rule-breaking file into nullopt, and then toStoreMetadata, which keeps only complete
 * store records. A write for a user skill merges new values over the object just read, so keys
 * unknown to this code survive; a built-in write starts from a fresh object. Both kinds end in
 * writeSidecar. A value the read rules reject must therefore be refused before it is written, or
 * the whole sidecar would count as absent.
 */
#include "internal/skills/store_metadata.h"

#include <boost/json.hpp>
#include <re2/re2.h>

#include <set>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/skills/skill_files.h"

namespace molvek::skills {

namespace json = boost::json;

// A function-local static is built on first use, so the error is ready even for code that runs
// during static initialisation.
const base::Error& ErrInvalidInput() {
  static const base::Error e("invalid skill input");
  return e;
}
const base::Error& ErrNotFound() {
  static const base::Error e("skill not found");
  return e;
}
const base::Error& ErrBuiltinReadOnly() {
  static const base::Error e("builtin skill is read-only");
  return e;
}
const base::Error& ErrAlreadyExists() {
  static const base::Error e("skill already exists");
  return e;
}
const base::Error& ErrAccessDenied() {
  static const base::Error e("access denied");
  return e;
}

namespace {

// The %w keeps ErrInvalidInput in the chain, so base::Is still matches it while the message reads,
// for example, "invalid skill input: missing file_path".
base::Error invalidInput(std::string_view detail) { return base::Errorf("%w: %s", ErrInvalidInput(), detail); }

// A known key with the wrong type spoils the whole sidecar, not just that key: "enabled":"no"
// makes a user skill's file read as absent.
const std::set<std::string_view>& localBoolKeys() {
  static const std::set<std::string_view> k{"enabled", "storeLocalOwner"};
  return k;
}
const std::set<std::string_view>& localStringKeys() {
  static const std::set<std::string_view> k{
      "source",          "storeSlug",     "storeVersion",  "installedAt",       "storeExpertId",
      "storeReviewStatus", "storeReviewReason", "storeName", "storeDescription", "updatePolicy",
      "pinnedVersion",   "latestVersion", "latestPublishedAt", "latestChangelog", "lastUpdateCheckAt",
      "skillDefinitionId", "installationId"};
  return k;
}
// Unlike the local set, this one holds id, version and contentHash but no review keys, so a review
// status in a built-in sidecar is not checked.
const std::set<std::string_view>& builtinStringKeys() {
  static const std::set<std::string_view> k{
      "source",         "id",            "version",       "contentHash",     "installedAt",
      "storeSlug",      "storeVersion",  "storeExpertId", "storeName",       "storeDescription",
      "updatePolicy",   "pinnedVersion", "latestVersion", "latestPublishedAt", "latestChangelog",
      "lastUpdateCheckAt", "skillDefinitionId", "installationId"};
  return k;
}

// Callers cannot tell a missing key from an empty string, so the rules below test for empty rather
// than for presence.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Compares exactly, with no trimming or case folding, so "Manual" is refused although a review
// status of " Approved " is accepted.
bool isUpdatePolicy(std::string_view p) { return p == "manual" || p == "auto_minor" || p == "locked"; }
// Empty is allowed because WriteStoreMetadata adds no ids itself; ResolveSkillRegistration fills
// them in later.
bool emptyOrUUID(std::string_view id) { return id.empty() || IsTrustedUUID(id); }

// The sidecar's object when it decodes with the known keys' types and passes its rules.
std::optional<json::object> readSidecar(std::string_view dir, bool builtin) {
  auto data = readSkillText(base::Join(dir, builtin ? kBuiltinMetadataFile : kLocalMetadataFile), 1 << 20);
  if (!data) return std::nullopt;
  boost::system::error_code ec;
  // With an error_code, malformed JSON is reported through ec instead of thrown.
  json::value v = json::parse(*data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  json::object& o = v.as_object();
  // Keys outside the known sets are not checked and stay in the object, so a later merge writes
  // them back unchanged.
  for (const auto& [key, value] : o) {
    // null decodes as the empty value of its key's type.
    if (value.is_null()) continue;
    if (!builtin && localBoolKeys().contains(key) && !value.is_bool()) return std::nullopt;
    const auto& strings = builtin ? builtinStringKeys() : localStringKeys();
    if (strings.contains(key) && !value.is_string()) return std::nullopt;
    if (builtin && key == "scenario_pack_source" && !value.is_object()) return std::nullopt;
  }
  const std::string source = str(o, "source");
  if (!isUpdatePolicy(str(o, "updatePolicy")) && !str(o, "updatePolicy").empty()) return std::nullopt;
  if (!emptyOrUUID(str(o, "skillDefinitionId")) || !emptyOrUUID(str(o, "installationId"))) return std::nullopt;
  if (builtin) {
    // A source of "builtin" is valid here but still gives no store metadata, since toStoreMetadata
    // asks for "store".
    if ((source != "builtin" && source != "store") || str(o, "id").empty()) return std::nullopt;
  } else {
    // The source may be empty: a sidecar that holds only enabled or the registration ids is still
    // a valid one.
    if (!source.empty() && source != "store") return std::nullopt;
    const std::string review = str(o, "storeReviewStatus");
    // Unknown text normalises to "", so "maybe" is caught by being non-empty before and empty
    // after. A status of spaces alone fails in the same way.
    if (!review.empty() && normalizeStoreReviewStatus(review).empty()) return std::nullopt;
  }
  // o is a reference into v, so a plain return would copy the object; the move takes its contents
  // instead.
  return std::move(o);
}

// Gives nullopt unless the record comes from the store and has a slug, a version and an install
// time.
std::optional<StoreMetadata> toStoreMetadata(const std::optional<json::object>& o, bool builtin) {
  if (!o || str(*o, "source") != "store") return std::nullopt;
  StoreMetadata m{.source = "store",
                  .storeSlug = str(*o, "storeSlug"),
                  .storeVersion = str(*o, "storeVersion"),
                  .installedAt = str(*o, "installedAt")};
  // Trimming serves the test only: an installedAt of "  " drops the record, while an accepted
  // value keeps its spaces.
  if (base::TrimSpace(m.storeSlug).empty() || base::TrimSpace(m.storeVersion).empty() ||
      base::TrimSpace(m.installedAt).empty()) {
    return std::nullopt;
  }
  m.storeExpertId = str(*o, "storeExpertId");
  m.storeName = str(*o, "storeName");
  m.storeDescription = str(*o, "storeDescription");
  m.pinnedVersion = str(*o, "pinnedVersion");
  m.latestVersion = str(*o, "latestVersion");
  m.latestPublishedAt = str(*o, "latestPublishedAt");
  m.latestChangelog = str(*o, "latestChangelog");
  m.lastUpdateCheckAt = str(*o, "lastUpdateCheckAt");
  m.updatePolicy = normalizeUpdatePolicy(str(*o, "updatePolicy"));
  if (!builtin) {
    m.storeReviewReason = str(*o, "storeReviewReason");
    m.storeReviewStatus = normalizeStoreReviewStatus(str(*o, "storeReviewStatus"));
    // Only a stored true is carried over. A stored false leaves the optional unset, so writing
    // this metadata back does not touch the flag in the file.
    if (const json::value* owner = o->if_contains("storeLocalOwner"); owner && owner->is_bool() && owner->as_bool()) {
      m.storeLocalOwner = true;
    }
  }
  return m;
}

// Indented, keys in byte order, <>& escaped; a new file is the owner's only. Replaced whole
// through a temporary file, so a crash never leaves a torn sidecar that reads as absent.
base::Status writeSidecar(std::string_view dir, bool builtin, const json::object& o) {
  auto text = base::MarshalJSONValue(o, {.escape_html = true, .pretty = true, .sort_keys = true});
  if (!text) return base::Unexpected(text.error());
  while (!text->empty() && text->back() == '\n') text->pop_back();
  const std::string path = base::Join(dir, builtin ? kBuiltinMetadataFile : kLocalMetadataFile);
  // The file it replaces keeps its mode; the write itself refuses anything there not ours.
  mode_t mode = 0600;
  // Only a regular file lends its mode to the replacement; with nothing there, or something of
  // another kind, the mode stays 0600.
  if (auto old = base::LstatOwnEntry(path); old && old->IsRegular()) mode = old->Perm();
  return base::WriteOwnFileAtomic(path, *text, {.mode = mode});
}

// Because empty values are skipped, a merge can change a key but not clear it: an empty
// latestChangelog leaves the stored one in place.
void setIfNotEmpty(json::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

}  // namespace

std::string stringMember(const json::object& o, std::string_view key) { return str(o, key); }

// Writes o without checking it against the read rules, so the caller must pass an object that
// readSidecar would accept.
base::Status writeSidecarObject(std::string_view skill_dir, bool builtin, const json::object& o) {
  return writeSidecar(skill_dir, builtin, o);
}

std::optional<json::object> readLocalMetadata(std::string_view skill_dir) { return readSidecar(skill_dir, false); }
std::optional<json::object> readBuiltinMetadata(std::string_view skill_dir) { return readSidecar(skill_dir, true); }

bool IsTrustedUUID(std::string_view text) {
  // Compiled once and shared, which RE2 allows across threads. FullMatch ties both ends, so a
  // leading space is enough to fail.
  static const RE2 pattern("(?i)[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return RE2::FullMatch(text, pattern);
}

std::string newUUIDv4() { return base::NewUUIDv4(); }

// The result is lower case, so " Approved " gives "approved". An empty result stands for both no
// status and an unknown one; callers that must tell them apart look at the input as well.
std::string normalizeStoreReviewStatus(std::string_view status) {
  const std::string s = base::ToLower(base::TrimSpace(status));
  return s == "pending" || s == "approved" || s == "rejected" ? s : std::string();
}

std::string normalizeUpdatePolicy(std::string_view policy) {
  return isUpdatePolicy(policy) ? std::string(policy) : std::string("manual");
}

// Only a blank folder is an error. An absent or invalid sidecar is a success holding nullopt, so
// callers check the Result first and then the optional.
base::Result<std::optional<StoreMetadata>> ReadStoreMetadata(std::string_view skill_dir, bool builtin) {
  const std::string_view dir = base::TrimSpace(skill_dir);
  if (dir.empty()) return base::Unexpected(invalidInput("missing skill_dir"));
  return toStoreMetadata(readSidecar(dir, builtin), builtin);
}

// Checks its input before building the object, so a refused call leaves the sidecar as it was.
// skill_id matters only for built-in skills and enabled only for the others; meta.source is
// ignored, as "store" is written in both cases.
base::Status WriteStoreMetadata(std::string_view skill_dir, bool builtin, std::string_view skill_id,
                                const StoreMetadata& meta, std::optional<bool> enabled) {
  const std::string dir(base::TrimSpace(skill_dir));
  if (dir.empty()) return base::Unexpected(invalidInput("missing skill_dir"));
  auto folder = isSkillFolder(dir);
  // A refusal (another user's folder, a link in the data folder) is told as such; it has no errno.
  if (!folder && base::ErrnoOf(folder.error()) == 0) return base::Unexpected(folder.error());
  // Failures that do carry an errno end up here together with paths that are not a folder, and are
  // reported as invalid input.
  if (!folder || !*folder) return base::Unexpected(invalidInput("skill_dir does not exist or is not a directory"));
  if (!meta.updatePolicy.empty() && !isUpdatePolicy(meta.updatePolicy)) {
    return base::Unexpected(invalidInput("invalid updatePolicy"));
  }
  const std::string review = normalizeStoreReviewStatus(meta.storeReviewStatus);
  if (!meta.storeReviewStatus.empty() && review.empty()) return base::Unexpected(invalidInput("invalid storeReviewStatus"));

  json::object o;
  // Starting afresh means an older built-in sidecar's registration ids and content hash are not
  // carried over.
  if (builtin) {
    std::string id(base::TrimSpace(skill_id));
    // The id falls back to the folder's name, such as deploy for /u/skills/deploy, because a
    // built-in sidecar with an empty id reads as absent.
    if (id.empty()) id = base::Base(base::Clean(dir));
    o = {{"source", "store"},           {"id", id},
         {"version", meta.storeVersion}, {"storeVersion", meta.storeVersion},
         {"storeSlug", meta.storeSlug},  {"installedAt", meta.installedAt}};
  } else {
    // An absent or invalid sidecar gives an empty object, so nothing from an invalid file is
    // merged.
    o = readSidecar(dir, false).value_or(json::object{});
    const json::value* old = o.if_contains("enabled");
    // The caller's value wins, then the stored boolean, then true. A disabled skill therefore
    // stays disabled when an update passes no value.
    o["enabled"] = enabled ? *enabled : (old && old->is_bool() ? old->as_bool() : true);
    o["source"] = "store";
    o["storeSlug"] = meta.storeSlug;
    o["storeVersion"] = meta.storeVersion;
    o["installedAt"] = meta.installedAt;
    if (meta.storeLocalOwner) o["storeLocalOwner"] = *meta.storeLocalOwner;
    // Stores the normalised status, not the text the caller gave.
    setIfNotEmpty(o, "storeReviewStatus", review);
    setIfNotEmpty(o, "storeReviewReason", meta.storeReviewReason);
  }
  setIfNotEmpty(o, "storeExpertId", meta.storeExpertId);
  setIfNotEmpty(o, "storeName", meta.storeName);
  setIfNotEmpty(o, "storeDescription", meta.storeDescription);
  setIfNotEmpty(o, "updatePolicy", meta.updatePolicy);
  setIfNotEmpty(o, "pinnedVersion", meta.pinnedVersion);
  setIfNotEmpty(o, "latestVersion", meta.latestVersion);
  setIfNotEmpty(o, "latestPublishedAt", meta.latestPublishedAt);
  setIfNotEmpty(o, "latestChangelog", meta.latestChangelog);
  setIfNotEmpty(o, "lastUpdateCheckAt", meta.lastUpdateCheckAt);
  return writeSidecar(dir, builtin, o);
}

// Looks in the folder holding file_path. Built-in skills are only read, and need both ids; for any
// other source missing ids are created and saved, which is what keeps them the same from call to
// call.
base::Result<std::optional<SkillRegistration>> ResolveSkillRegistration(std::string_view file_path,
                                                                        std::string_view source) {
  const std::string_view path = base::TrimSpace(file_path);
  if (path.empty()) return base::Unexpected(invalidInput("missing file_path"));
  const std::string dir = base::Dir(path);
  if (source == "builtin") {
    auto o = readSidecar(dir, true);
    if (!o || !IsTrustedUUID(str(*o, "skillDefinitionId")) || !IsTrustedUUID(str(*o, "installationId"))) {
      return std::nullopt;
    }
    return SkillRegistration{str(*o, "skillDefinitionId"), str(*o, "installationId")};
  }
  // A missing folder gives nullopt before ids are made, whereas a refusal from isSkillFolder goes
  // back to the caller as an error.
  MOLVEK_ASSIGN_OR_RETURN(const bool folder, isSkillFolder(dir));
  if (!folder) return std::nullopt;
  json::object o = readSidecar(dir, false).value_or(json::object{});
  SkillRegistration reg{str(o, "skillDefinitionId"), str(o, "installationId")};
  // The two ids are judged apart, so a present one is kept when only the other is missing.
  if (!IsTrustedUUID(reg.definitionId)) reg.definitionId = newUUIDv4();
  if (!IsTrustedUUID(reg.installationId)) reg.installationId = newUUIDv4();
  o["skillDefinitionId"] = reg.definitionId;
  o["installationId"] = reg.installationId;
  // Saved before returning: if the write fails the caller gets the error, not ids that would
  // differ on the next call.
  MOLVEK_RETURN_IF_ERROR(writeSidecar(dir, false, o));
  return reg;
}

// Gives nullopt only for a blank installed version. Without metadata the result still carries that
// version, with policy "manual" and no update.
std::optional<CapabilityUpdateInfo> BuildCapabilityUpdateInfo(std::string_view installed_version,
                                                              const std::optional<StoreMetadata>& meta) {
  const std::string installed(base::TrimSpace(installed_version));
  if (installed.empty()) return std::nullopt;
  CapabilityUpdateInfo info{.installedVersion = installed, .updatePolicy = "manual"};
  if (!meta) return info;
  info.updatePolicy = normalizeUpdatePolicy(meta->updatePolicy);
  info.latestVersion = base::TrimSpace(meta->latestVersion);
  info.pinnedVersion = base::TrimSpace(meta->pinnedVersion);
  info.lastUpdateCheckAt = base::TrimSpace(meta->lastUpdateCheckAt);
  info.latestPublishedAt = base::TrimSpace(meta->latestPublishedAt);
  info.latestChangelog = base::TrimSpace(meta->latestChangelog);
  // Compare ranks 1.10.0 above 1.2.0, which plain text order would not. Neither the policy nor the
  // pinned version affects this flag.
  info.updateAvailable = !info.latestVersion.empty() && capabilityversion::Compare(info.latestVersion, installed) > 0;
  return info;
}

}  // namespace molvek::skills
