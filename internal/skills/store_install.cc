/*
 * Installs store packages as skills, previews their instructions and keeps each skill's store
 * metadata current. An install verifies and unpacks the zip into a TempFolder, resolves which
 * folder it belongs in, refuses a downgrade, then has installSkillFolder build a stage and commit
 * it with its metadata already inside. The update calls instead find the skill by folder name and
 * rewrite its metadata in place. Both paths go through writeSkillStoreUpdate, which merges the new
 * input with what is stored. Nothing is cached here: each call lists the installed skills anew, so
 * a write is seen by the next lookup.
 */
#include "internal/skills/store_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/skills/builtin.h"
#include "internal/skills/managed.h"
#include "internal/skills/skill_files.h"
#include "internal/skills/store_metadata.h"
#include "internal/storefs/storefs.h"

namespace molvek::skills {
namespace {

using base::Errorf;

constexpr std::string_view kStagingDir = ".molvek-staging";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Where a skill lives or is about to live. synthetic marks a target made up for a slug that no
// installed skill carries; it has no version to compare and is written as enabled.
struct installedSkillTarget {
  ManagedSkill skill;
  std::string skillDir;
  std::string source;
  bool synthetic = false;
};

// dirName is the folder name proposed for the installed skill, which can differ from the last part
// of skillDir when the package has SKILL.md at its top.
struct skillSourceDir {
  std::string skillDir;
  std::string dirName;
};

// An absent optional keeps the stored value. A blank one clears storeName and storeDescription but
// leaves the latest* fields as they were. readDir names the folder to read current metadata from;
// empty means the target's own.
struct skillMetadataInput {
  std::string slug, version, expertID;
  std::optional<std::string> storeName, storeDescription, latestVersion, latestPublishedAt, latestChangelog;
  std::string checkedAt, updatePolicy;
  bool organizationManaged = false;
  std::string readDir;
};

// Disabled skills are included, so they can still be found, checked and updated instead of being
// taken for missing.
std::vector<ManagedSkill> installed(const StoreDirs& d) {
  return ListManagedSkills({.UserSkillsDir = d.UserDir, .BuiltinSkillsDir = d.BuiltinDir, .IncludeDisabled = true});
}

installedSkillTarget targetOf(const StoreDirs& d, ManagedSkill s) {
  std::string dir = base::Join(s.source == kSourceBuiltin ? d.BuiltinDir : d.UserDir, s.dir_name);
  // dir and source are copied out before s is moved into the result. A source other than built-in
  // is looked for under UserDir.
  std::string source = s.source;
  return {.skill = std::move(s), .skillDir = dir, .source = source, .synthetic = false};
}

base::Result<installedSkillTarget> locateInstalledSkill(const StoreDirs& d, std::string_view dir_name) {
  for (auto& s : installed(d)) {
    if (s.dir_name == dir_name) return targetOf(d, std::move(s));
  }
  return base::Unexpected("Skill not found");
}

// The first skill in listing order with this slug wins; the folder's name plays no part.
std::optional<installedSkillTarget> findSkillBySlug(const StoreDirs& d, std::string_view slug) {
  for (auto& s : installed(d)) {
    if (s.store_slug == slug) return targetOf(d, std::move(s));
  }
  return std::nullopt;
}

bool isSkillFile(const std::string& path) { return storefs::IsRegularFile(path); }

// Prefers the version in the update record, then the store's, then the skill's own, passing over
// blank ones: a blank record with store_version "1.2.0" and version "1.0.0" gives "1.2.0". Empty
// when all three are blank.
std::string installedSkillVersion(const ManagedSkill& s) {
  if (s.update && !trimmed(s.update->installedVersion).empty()) return trimmed(s.update->installedVersion);
  if (!trimmed(s.store_version).empty()) return trimmed(s.store_version);
  return trimmed(s.version);
}

bool skillUpdateEligible(const ManagedSkill& s) {
  return !trimmed(s.store_slug).empty() && (!trimmed(s.store_version).empty() || !trimmed(s.version).empty());
}

bool isPolicy(std::string_view p) { return p == "manual" || p == "locked" || p == "auto_minor"; }

// Organization management overrides everything with "locked". Otherwise a blank request keeps a
// valid stored policy, and an unknown one falls to "manual": with "auto_minor" stored, "" gives
// "auto_minor" and "weekly" gives "manual".
std::string nextSkillUpdatePolicy(const std::optional<StoreMetadata>& cur, std::string_view asked, bool org) {
  if (org) return "locked";
  if (base::TrimSpace(asked).empty()) return cur && isPolicy(cur->updatePolicy) ? cur->updatePolicy : "manual";
  return isPolicy(asked) ? std::string(asked) : "manual";
}

// A blank input does not erase: "" over "1.2.0" gives "1.2.0". providedOrExisting differs just
// there, as a given but blank value wins and yields "".
std::string coalesceOptional(const std::optional<std::string>& in, std::string_view existing) {
  if (in && !trimmed(*in).empty()) return trimmed(*in);
  return trimmed(existing);
}

std::string providedOrExisting(const std::optional<std::string>& in, std::string_view existing) {
  return in ? trimmed(*in) : trimmed(existing);
}

// The result starts from a default StoreMetadata, not from a copy of the current one, so a field
// that isn't assigned here is lost on the next write. A field added to the metadata needs its own
// line.
StoreMetadata buildNextSkillStoreMetadata(const std::optional<StoreMetadata>& cur, const skillMetadataInput& in) {
  StoreMetadata c = cur.value_or(StoreMetadata{});
  StoreMetadata m;
  m.source = "store";
  m.storeSlug = in.slug;
  m.storeVersion = in.version;
  // The first install time survives later updates, checks and policy changes.
  m.installedAt = trimmed(c.installedAt).empty() ? storefs::NowISO() : trimmed(c.installedAt);
  m.storeExpertId = trimmed(in.expertID).empty() ? c.storeExpertId : trimmed(in.expertID);
  if (c.storeLocalOwner && *c.storeLocalOwner) m.storeLocalOwner = true;
  m.storeReviewStatus = c.storeReviewStatus;
  m.storeReviewReason = c.storeReviewReason;
  m.storeName = providedOrExisting(in.storeName, c.storeName);
  m.storeDescription = providedOrExisting(in.storeDescription, c.storeDescription);
  m.updatePolicy = nextSkillUpdatePolicy(cur, in.updatePolicy, in.organizationManaged);
  m.pinnedVersion = trimmed(c.pinnedVersion);
  // A stored pin is kept whatever the policy becomes. Locking a skill that has none pins it to the
  // version being written, so locking at "1.2.0" records "1.2.0".
  if (m.pinnedVersion.empty() && m.updatePolicy == "locked") m.pinnedVersion = in.version;
  m.latestVersion = coalesceOptional(in.latestVersion, c.latestVersion);
  m.latestPublishedAt = coalesceOptional(in.latestPublishedAt, c.latestPublishedAt);
  m.latestChangelog = coalesceOptional(in.latestChangelog, c.latestChangelog);
  m.lastUpdateCheckAt = trimmed(in.checkedAt).empty() ? trimmed(c.lastUpdateCheckAt) : trimmed(in.checkedAt);
  return m;
}

base::Status writeSkillStoreUpdate(const installedSkillTarget& t, const skillMetadataInput& in) {
  bool builtin = t.source == kSourceBuiltin;
  // Reading and writing may use different folders: during an install the stage has no metadata
  // yet, so the current values come from readDir while the result goes to t.skillDir. The name
  // passed on below is dir_name, because a stage folder's own name is not the skill's.
  MOLVEK_ASSIGN_OR_RETURN(auto cur, ReadStoreMetadata(in.readDir.empty() ? t.skillDir : in.readDir, builtin));
  return WriteStoreMetadata(t.skillDir, builtin, t.skill.dir_name, buildNextSkillStoreMetadata(cur, in),
                            t.synthetic ? true : t.skill.enabled);
}

// A package whose SKILL.md stands at its top has no folder name of its own: it is named by
// fallback (the slug) rather than by the temporary folder it was unpacked into.
base::Result<skillSourceDir> findStoreSkillSourceDir(const std::string& root, const std::string& unpack_dir,
                                                     std::string_view fallback, const char* invalid) {
  if (isSkillFile(base::Join(root, "SKILL.md"))) {
    std::string name = base::Clean(root) == base::Clean(unpack_dir) ? std::string(fallback) : base::Base(root);
    return skillSourceDir{.skillDir = root, .dirName = name};
  }
  std::string skills = base::Join(root, "skills");
  // Lstat does not follow a link, so a "skills" entry that is a link to a folder is refused as an
  // invalid package.
  auto info = base::Lstat(skills);
  if (!info || !info->IsDir()) return base::Unexpected(invalid);
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(skills));
  std::vector<std::string> matches;
  for (const auto& e : entries) {
    if (e.IsDir() && isSkillFile(base::Join(skills, e.name, "SKILL.md"))) matches.push_back(e.name);
  }
  // The package must hold exactly one skill; with none there is nothing to install, and with two
  // or more there is no telling which one is meant.
  if (matches.size() != 1) return base::Unexpected(invalid);
  return skillSourceDir{.skillDir = base::Join(skills, matches.front()), .dirName = matches.front()};
}

// An installed skill with the same slug keeps its folder, even if the package now proposes another
// name. Only for an unknown slug does dir_name count: it goes to the built-in folder if a skill of
// that name stands there, else to the user folder.
base::Result<installedSkillTarget> resolveStoreSkillTarget(const StoreDirs& d, std::string_view slug,
                                                           std::string_view dir_name) {
  if (auto found = findSkillBySlug(d, slug)) return std::move(*found);
  // The name can come from inside the package, so it is validated before being joined to a skills
  // folder.
  MOLVEK_ASSIGN_OR_RETURN(std::string name, validateDirName(dir_name));
  installedSkillTarget t;
  t.skill.name = name;
  t.skill.dir_name = name;
  t.skill.enabled = true;
  t.synthetic = true;
  if (isSkillFile(base::Join(d.BuiltinDir, name, "SKILL.md"))) {
    t.source = std::string(kSourceBuiltin);
    t.skillDir = base::Join(d.BuiltinDir, name);
  } else {
    t.source = std::string(kSourceUser);
    t.skillDir = base::Join(d.UserDir, name);
  }
  t.skill.source = t.source;
  return t;
}

base::Status rejectSkillDowngrade(const installedSkillTarget& t, std::string_view version) {
  if (t.synthetic) return base::OkStatus();
  // A skill with no recorded version can't be compared, so the install goes ahead.
  std::string have = installedSkillVersion(t.skill);
  if (!have.empty() && capabilityversion::IsDowngrade(version, have)) {
    return base::Unexpected(base::Error("STORE_DOWNGRADE_NOT_ALLOWED", "STORE_DOWNGRADE_NOT_ALLOWED"));
  }
  return base::OkStatus();
}

// A fresh folder in the system's temporary location, removed with everything in it on scope exit.
class TempFolder {
 public:
  static base::Result<TempFolder> Make(std::string_view prefix) {
    const char* tmp = ::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in this string in
    // place, so after the call pattern is the path of the new folder.
    std::string pattern = base::Join(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) return base::Unexpected(base::PathError("mkdtemp", pattern, errno));
    TempFolder t;
    t.path_ = pattern;
    return t;
  }
  TempFolder() = default;
  // The source is emptied explicitly, so exactly one object owns the path; otherwise the
  // moved-from object's destructor could delete a folder still in use.
  TempFolder(TempFolder&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  TempFolder& operator=(TempFolder&&) = delete;
  ~TempFolder() {
    if (!path_.empty()) (void)base::RemoveAll(path_);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// source.skillDir is a path inside tmp, so the folder is gone once this object is. Keep it alive
// until copying or reading is done.
struct unpacked {
  TempFolder tmp;
  skillSourceDir source;
};

// The digest is verified before extraction, so a zip that doesn't match is not unpacked. If a
// later step fails, TempFolder's destructor clears what was extracted. all_invalid reports any
// failure to find the skill's source folder as the invalid text; errors from the digest check or
// extraction pass through unchanged.
base::Result<unpacked> unpackPackage(std::string_view zip, std::string_view sha, std::string_view prefix,
                                     std::string_view fallback, const char* invalid, bool all_invalid) {
  MOLVEK_RETURN_IF_ERROR(storefs::VerifySHA256File(zip, sha));
  MOLVEK_ASSIGN_OR_RETURN(TempFolder tmp, TempFolder::Make(prefix));
  MOLVEK_RETURN_IF_ERROR(storefs::ExtractZip(zip, tmp.Path()));
  MOLVEK_ASSIGN_OR_RETURN(std::string root, storefs::ResolveExtractedRoot(tmp.Path()));
  auto src = findStoreSkillSourceDir(root, tmp.Path(), fallback, invalid);
  if (!src) return base::Unexpected(all_invalid ? base::Error(invalid) : src.error());
  return unpacked{.tmp = std::move(tmp), .source = std::move(*src)};
}

}  // namespace

base::Result<StoreSkillDescription> DescribeInstalledSkill(const StoreDirs& dirs, std::string_view dir_name) {
  MOLVEK_ASSIGN_OR_RETURN(auto t, locateInstalledSkill(dirs, dir_name));
  return StoreSkillDescription{.slug = t.skill.store_slug,
                               .expert_id = t.skill.store_expert_id,
                               .eligible = skillUpdateEligible(t.skill),
                               .policy_locked = t.skill.update && t.skill.update->updatePolicy == "locked"};
}

// True only if incoming is strictly newer: with "1.2.0" installed, "1.3.0" gives true and "1.2.0"
// false. An ineligible or locked skill is an error, not false, so the caller can tell it from one
// that is up to date.
base::Result<bool> PlanSkillUpdate(const StoreDirs& dirs, std::string_view dir_name, std::string_view incoming) {
  MOLVEK_ASSIGN_OR_RETURN(auto t, locateInstalledSkill(dirs, dir_name));
  if (!skillUpdateEligible(t.skill)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED", "STORE_UPDATE_NOT_SUPPORTED"));
  if (t.skill.update && t.skill.update->updatePolicy == "locked") {
    return base::Unexpected(base::Error("STORE_UPDATE_POLICY_LOCKED", "STORE_UPDATE_POLICY_LOCKED"));
  }
  std::string have = installedSkillVersion(t.skill);
  return capabilityversion::Compare(incoming, have.empty() ? "0.0.0" : have) == 1;
}

// Only the policy is meant to change: the version written is the one installed, and the store
// name, description and latest* fields are left unset so that the merge keeps them.
base::Status SetSkillUpdatePolicy(const StoreDirs& dirs, std::string_view dir_name, std::string_view policy,
                                  bool organization_managed) {
  MOLVEK_ASSIGN_OR_RETURN(auto t, locateInstalledSkill(dirs, dir_name));
  if (!skillUpdateEligible(t.skill)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED", "STORE_UPDATE_NOT_SUPPORTED"));
  std::string have = installedSkillVersion(t.skill);
  skillMetadataInput in{.slug = t.skill.store_slug,
                        .version = have.empty() ? "0.0.0" : have,
                        .expertID = t.skill.store_expert_id,
                        .updatePolicy = std::string(policy),
                        .organizationManaged = organization_managed};
  return writeSkillStoreUpdate(t, in);
}

// Stores what the check found and answers whether the update may be applied unattended. With
// policy "auto_minor" and "1.2.0" installed, a latest of "1.3.0" marked as available gives true;
// "2.0.0" gives false, being another major version.
base::Result<bool> RecordSkillUpdateCheck(const StoreSkillCheckRequest& r) {
  MOLVEK_ASSIGN_OR_RETURN(auto t, locateInstalledSkill(r.Dirs, r.DirName));
  if (!skillUpdateEligible(t.skill)) return base::Unexpected(base::Error("STORE_UPDATE_NOT_SUPPORTED", "STORE_UPDATE_NOT_SUPPORTED"));
  std::string have = installedSkillVersion(t.skill);
  if (have.empty()) have = "0.0.0";
  // updatePolicy is left blank, so a check keeps the stored policy unless the organization manages
  // the skill, which locks it.
  skillMetadataInput in{.slug = t.skill.store_slug,
                        .version = have,
                        .expertID = t.skill.store_expert_id,
                        .latestVersion = r.LatestVersion,
                        .latestPublishedAt = r.LatestPublishedAt,
                        .latestChangelog = r.LatestChangelog,
                        .checkedAt = storefs::NowISO(),
                        .organizationManaged = r.OrganizationManaged};
  MOLVEK_RETURN_IF_ERROR(writeSkillStoreUpdate(t, in));
  // The skill is looked up again because t was read before the write; the policy and
  // updateAvailable used below must reflect the metadata just stored.
  MOLVEK_ASSIGN_OR_RETURN(auto again, locateInstalledSkill(r.Dirs, r.DirName));
  const auto& u = again.skill.update;
  std::string policy = u ? u->updatePolicy : "manual";
  std::string latest = r.LatestVersion ? trimmed(*r.LatestVersion) : "";
  return !r.OrganizationManaged && policy == "auto_minor" && u && u->updateAvailable && !latest.empty() &&
         capabilityversion::IsSameMajor(have, latest);
}

// Copies source_dir into a stage, strips its sidecars, lets fill add metadata and then commits, so
// files and metadata reach dest together. A failure before the commit drops the stage and leaves
// dest alone. fill may be empty, and must write into the stage path it is given, not into dest.
base::Status installSkillFolder(std::string_view parent, std::string_view dest, std::string_view source_dir,
                                const std::function<base::Status(const std::string& stage)>& fill) {
  // A commit cut short by a crash leaves the old folder beside its place: put it back first.
  MOLVEK_RETURN_IF_ERROR(storefs::RecoverStagedDirectory(dest));
  // The stage is built in a hidden folder of the same parent (one file system, so the swap is
  // one rename) where no listing looks: a stage a crash left behind is never taken for a
  // skill, nor found by its store slug as the skill to update.
  std::string staging = base::Join(parent, kStagingDir);
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(staging, /*create=*/true, 0700));
  // The UUID keeps installs that run at the same time, even of the same skill, from sharing a
  // stage.
  std::string stage = base::Join(staging, base::Base(base::Clean(dest)) + ".stage-" + storefs::NewUUID());
  auto staged = [&]() -> base::Status {
    MOLVEK_RETURN_IF_ERROR(copySkillDir(source_dir, stage));
    // Sidecars shipped in the package would otherwise pass for this installation's metadata. They
    // must go before fill runs, or the file it writes would be deleted too.
    for (std::string_view sidecar : {kLocalMetadataFile, kBuiltinMetadataFile}) {
      MOLVEK_RETURN_IF_ERROR(removeSkillTree(base::Join(stage, sidecar)));
    }
    if (fill) MOLVEK_RETURN_IF_ERROR(fill(stage));
    return storefs::CommitStagedDirectory(stage, dest);
  }();
  // This has to precede the removal of the staging folder below: AT_REMOVEDIR takes only an empty
  // folder, so a stage left inside would keep it there.
  if (!staged) (void)removeSkillTree(stage);
  // Left when another install is staging at the same time.
  if (auto folder = base::OpenOwnDir(parent)) {
    (void)::unlinkat(folder->Fd(), std::string(kStagingDir).c_str(), AT_REMOVEDIR);
  }
  return staged;
}

// The package, the target and the version are all checked before the skills folder is created or
// changed, so a refused install leaves the installed skill as it was.
base::Result<StoreSkillInstallResult> InstallStoreSkill(const StoreSkillInstallRequest& r) {
  std::string slug = trimmed(r.Slug), version = trimmed(r.Version);
  if (slug.empty() || version.empty()) return base::Unexpected(Errorf("%w: missing slug or version", ErrInvalidInput()));
  constexpr const char* kInvalid = "Invalid skill package: no installable SKILL.md found";
  MOLVEK_ASSIGN_OR_RETURN(auto pkg, unpackPackage(r.ZipPath, r.ExpectedSHA256, "molvek-store-skill-install-", slug,
                                                  kInvalid, false));
  MOLVEK_ASSIGN_OR_RETURN(auto target, resolveStoreSkillTarget(r.Dirs, slug, pkg.source.dirName));
  MOLVEK_RETURN_IF_ERROR(rejectSkillDowngrade(target, version));
  std::string parent = target.source == kSourceBuiltin ? r.Dirs.BuiltinDir : r.Dirs.UserDir;
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(parent, /*create=*/true, 0700));
  // The target must be a direct child of parent, because installSkillFolder stages under parent
  // and relies on the final move staying within it.
  if (base::Clean(base::Dir(base::Clean(target.skillDir))) != base::Clean(parent)) {
    return base::Unexpected("Invalid skill directory");
  }
  auto staged = installSkillFolder(parent, target.skillDir, pkg.source.skillDir, [&](const std::string& stage) {
    // The copy differs from target only in its folder, so the metadata lands in the stage. readDir
    // points at the installed folder, which still holds the previous metadata at this point, so
    // the install time, pin and policy carry over.
    installedSkillTarget in_stage = target;
    in_stage.skillDir = stage;
    skillMetadataInput in{.slug = slug,
                          .version = version,
                          .expertID = r.ExpertID,
                          .storeName = r.Name,
                          .storeDescription = r.Description,
                          .latestVersion = version,
                          .latestPublishedAt = r.LatestPublishedAt,
                          .latestChangelog = r.LatestChangelog,
                          .checkedAt = storefs::NowISO(),
                          .organizationManaged = r.OrganizationManaged,
                          .readDir = target.skillDir};
    return writeSkillStoreUpdate(in_stage, in);
  });
  if (!staged) return base::Unexpected(staged.error());
  std::string name = trimmed(r.Name);
  return StoreSkillInstallResult{.dir_name = target.skill.dir_name,
                                 .name = name.empty() ? target.skill.dir_name : name,
                                 .source = target.source};
}

// Returns the text of SKILL.md without its frontmatter and installs nothing; the unpacked copy is
// deleted when pkg goes out of scope. The file is read with a limit of kMaxManagedFileBytes.
base::Result<std::string> PreviewStoreSkillInstruction(std::string_view zip_path, std::string_view expected_sha256) {
  constexpr const char* kInvalid = "Invalid skill package: no previewable SKILL.md found";
  MOLVEK_ASSIGN_OR_RETURN(auto pkg, unpackPackage(zip_path, expected_sha256, "molvek-store-skill-preview-", "preview",
                                                  kInvalid, true));
  MOLVEK_ASSIGN_OR_RETURN(std::string text,
                          base::ReadFile(base::Join(pkg.source.skillDir, "SKILL.md"), kMaxManagedFileBytes));
  std::string_view body = text;
  // Gives the length of the line break at a position: 1 for LF, 2 for CRLF, 0 for none. The
  // position may equal the size, where substr yields an empty view, but past it substr throws.
  auto line_end = [](std::string_view s, std::size_t at) -> std::size_t {
    if (s.substr(at, 1) == "\n") return 1;
    if (s.substr(at, 2) == "\r\n") return 2;
    return 0;
  };
  // The opening dashes must be followed directly by a line break, so a text starting with "----"
  // is kept whole. In "---\nname: a\n---\nHello" the scan stops at the break at 11, end becomes
  // 15, then 16 past the last break, leaving "Hello". Without a closing line the text is returned
  // uncut.
  if (body.starts_with("---")) {
    if (std::size_t first = line_end(body, 3); first > 0) {
      for (std::size_t i = 3 + first; i < body.size(); ++i) {
        std::size_t le = line_end(body, i);
        if (le == 0 || body.substr(i + le, 3) != "---") continue;
        std::size_t end = i + le + 3;
        end += line_end(body, end);
        body = body.substr(end);
        break;
      }
    }
  }
  return std::string(base::TrimSpace(body));
}

}  // namespace molvek::skills
