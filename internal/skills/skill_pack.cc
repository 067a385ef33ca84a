/*
 * Validates a scenario skill pack, decides whether it should replace the installed built-in of the
 * same slug, and swaps it in by renames. ReadSkillPackInfo yields the slug and version that the
 * decision, the staging and the metadata sidecar all rest on. StageSkillPack builds a complete
 * copy beside the destination without touching what is installed; Commit then moves the old folder
 * to a backup and the stage into its place. The flags movedOld and committed record how far that
 * got, and Rollback and Finalize act on them, so they must be called on the same object that was
 * committed.
 */
#include "internal/skills/skill_pack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/time.h"
#include "internal/skills/builtin.h"
#include "internal/skills/frontmatter.h"
#include "internal/skills/skill_files.h"
#include "internal/skills/store_metadata.h"

namespace molvek::skills {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxManifestBytes = 1 << 20;

// Accepts 1 to 64 characters of a-z, 0-9 and '-', with no '-' in front: "notes-2" passes, "-notes"
// and "Notes" fail. With no slash or dot allowed, a slug joined to builtin_dir names a direct
// child of it and can't match a dot-prefixed stage or backup folder.
bool isSlug(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
    if (!ok) return false;
  }
  return true;
}

// The value of a key matched without regard to letter case; the last match wins, as a
// case-insensitive decoder overwrites.
const json::value* findKey(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& [k, v] : o) {
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) found = &v;
  }
  return found;
}

// A link is not regular here even when it points at a regular file. size may be null and is
// written only when the result is true.
bool isRegularNoFollow(const std::string& path, off_t* size) {
  auto info = lstatSkillEntry(path);
  if (!info || !info->IsRegular()) return false;
  if (size) *size = info->size;
  return true;
}

}  // namespace

// The version comes from the SKILL.md frontmatter when it is a non-blank string there, else from
// the manifest: frontmatter " 1.2.0 " with content_version "1.1.0" gives "1.2.0". A pack with
// neither is refused.
base::Result<SkillPackInfo> ReadSkillPackInfo(std::string_view pack_dir) {
  std::string manifest_path = base::Join(pack_dir, "skill-pack.json");
  if (!isRegularNoFollow(manifest_path, nullptr)) return base::Unexpected("skill pack: missing skill-pack.json");
  auto data = readSkillText(manifest_path, kMaxManifestBytes);
  if (!data) return base::Unexpected("skill pack: missing skill-pack.json");
  boost::system::error_code ec;
  json::value v = json::parse(*data, ec);
  if (ec || !v.is_object()) {
    return base::Unexpected(
        base::Errorf("skill pack: invalid skill-pack.json: %s", ec ? ec.message() : std::string("not a JSON object")));
  }
  std::string fields[4];
  // The later code reads fields by position, so this order must stay in step with the indexes 0 to
  // 3 used below.
  const char* names[4] = {"name", "kind", "content_version", "legacy_agent_key"};
  for (int i = 0; i < 4; ++i) {
    const json::value* f = findKey(v.as_object(), names[i]);
    // A missing or null key leaves its field empty; for name and kind that fails the check below,
    // while content_version and legacy_agent_key may stay empty.
    if (!f || f->is_null()) continue;
    if (!f->is_string()) {
      return base::Unexpected(base::Errorf("skill pack: invalid skill-pack.json: %s is not a string", names[i]));
    }
    fields[i] = std::string(f->as_string());
  }
  SkillPackInfo info{.Slug = std::string(base::TrimSpace(fields[0])), .Version = "", .LegacyAgentKey = fields[3]};
  if (fields[1] != "skill-pack" || !isSlug(info.Slug)) {
    return base::Unexpected("skill pack: invalid kind or name in skill-pack.json");
  }
  off_t size = 0;
  if (!isRegularNoFollow(base::Join(pack_dir, "SKILL.md"), &size) || size < 1) {
    return base::Unexpected("skill pack: missing or empty SKILL.md");
  }
  auto read_prefix = [&]() -> base::Result<std::string> {
    MOLVEK_ASSIGN_OR_RETURN(auto root, openSkillFolder(pack_dir));
    MOLVEK_ASSIGN_OR_RETURN(auto file, openSkillFileIn(root, pack_dir, "SKILL.md"));
    return readFrontmatterPrefix(file);
  };
  auto prefix = read_prefix();
  if (!prefix) return base::Unexpected(base::Errorf("skill pack: read SKILL.md: %w", prefix.error()));
  parsedFrontmatter fm = parseFrontmatter(*prefix);
  // The frontmatter name is optional: only a non-blank string is compared, and then it must equal
  // the manifest's slug.
  if (auto name = fm.Get("name"); name && name->kind == fmValue::Kind::kString && !base::TrimSpace(name->str).empty()) {
    std::string trimmed(base::TrimSpace(name->str));
    if (trimmed != info.Slug) {
      return base::Unexpected(base::Errorf("skill pack: entry name %q does not match %q", trimmed, info.Slug));
    }
  }
  if (auto version = fm.Get("version"); version && version->kind == fmValue::Kind::kString) {
    info.Version = std::string(base::TrimSpace(version->str));
  }
  if (info.Version.empty()) info.Version = std::string(base::TrimSpace(fields[2]));
  if (info.Version.empty()) return base::Unexpected("skill pack: missing version");
  return info;
}

base::Result<SkillPackDecision> DecideSkillPackInstall(std::string_view builtin_dir, std::string_view pack_dir,
                                                       const SkillPackInfo& info) {
  std::string target = base::Join(builtin_dir, info.Slug);
  // Asked first because it needs only the installed folder; a newer built-in ends the decision
  // before the pack is hashed.
  if (!getNewerInstalledBuiltinVersion(target, info.Slug, info.Version).empty()) return SkillPackDecision("skip_newer");
  MOLVEK_ASSIGN_OR_RETURN(std::string hash, HashBuiltinSkillDir(pack_dir));
  if (isBuiltinSkillCurrent(target, info.Slug, info.Version, hash)) return SkillPackDecision("skip_current");
  return SkillPackDecision("install");
}

// A newer installed version satisfies the request without a look at its content. An equal version
// counts only if the folder still hashes to the contentHash recorded at install, so a changed or
// damaged copy gives false, as does a missing hash or one that can't be computed.
bool SkillPackSatisfied(std::string_view builtin_dir, std::string_view slug, std::string_view version) {
  std::string target = base::Join(builtin_dir, slug);
  if (!getNewerInstalledBuiltinVersion(target, slug, version).empty()) return true;
  auto meta = readBuiltinMetadata(target);
  if (!meta || stringMember(*meta, "id") != slug || builtinMetadataVersion(meta) != version) return false;
  std::string recorded = stringMember(*meta, "contentHash");
  if (recorded.empty()) return false;
  auto fresh = HashBuiltinSkillDir(target);
  return fresh && *fresh == recorded;
}

base::Result<StagedSkillPack> StageSkillPack(std::string_view builtin_dir, std::string_view pack_dir,
                                             const SkillPackInfo& info, const ScenarioPackSource& source) {
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(builtin_dir, /*create=*/true, 0700));
  std::string suffix;
  // Eight random bytes give 16 hex digits; if the random source fails, the clock's nanoseconds
  // stand in so that staging can still go on.
  if (auto bytes = base::RandomBytes(8)) {
    suffix = base::HexLower(*bytes);
  } else {
    suffix = std::to_string(base::UnixNano(std::chrono::system_clock::now()));
  }
  StagedSkillPack p;
  p.Info = info;
  p.dest = base::Join(builtin_dir, info.Slug);
  // For slug "notes" this is ".notes.stage-" plus the suffix. Both names share the destination's
  // parent, so Commit needs only renames within one folder, and the leading dot makes
  // LegacyReplacementSkills pass them over.
  p.stage = base::Join(builtin_dir, base::Sprintf(".%s.stage-%s", info.Slug, suffix));
  p.backup = base::Join(builtin_dir, base::Sprintf(".%s.backup-%s", info.Slug, suffix));
  auto fill = [&]() -> base::Status {
    MOLVEK_RETURN_IF_ERROR(copySkillDir(pack_dir, p.stage));
    // The pack's own sidecars are not its metadata: the one written below is.
    for (std::string_view sidecar : {kLocalMetadataFile, kBuiltinMetadataFile}) {
      MOLVEK_RETURN_IF_ERROR(removeSkillTree(base::Join(p.stage, sidecar)));
    }
    // Taken after the pack's sidecars are removed and before the new one is written, so the
    // recorded hash describes the content as staged.
    MOLVEK_ASSIGN_OR_RETURN(std::string hash, HashBuiltinSkillDir(p.stage));
    std::string installation;
    // A reinstall keeps the installationId of the folder it replaces; a new one is made only when
    // the old is absent or not a trusted UUID. This has to be read before Commit moves dest away.
    if (auto old = readBuiltinMetadata(p.dest)) installation = stringMember(*old, "installationId");
    if (!IsTrustedUUID(installation)) installation = newUUIDv4();
    std::string sha = std::string(base::TrimSpace(source.bundle_sha256));
    for (char& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    json::object o;
    o["contentHash"] = hash;
    o["id"] = info.Slug;
    o["installationId"] = installation;
    o["installedAt"] = base::FormatISOMillis(std::chrono::system_clock::now());
    o["scenario_pack_source"] = json::object{{"agent_key", base::TrimSpace(source.agent_key)},
                                             {"content_version", base::TrimSpace(source.content_version)},
                                             {"bundle_sha256", sha}};
    o["skillDefinitionId"] = BuiltinSkillDefinitionID(info.Slug);
    o["source"] = "builtin";
    o["version"] = info.Version;
    return writeSidecarObject(p.stage, true, o);
  };
  if (auto st = fill(); !st) {
    (void)removeSkillTree(p.stage);
    return base::Unexpected(st.error());
  }
  return p;
}

// If the first rename fails, dest is as it was and only the stage is dropped. If the second fails,
// the backup is renamed back and the swap's error returned. Should that fail too, both errors are
// reported and movedOld stays true, as the previous version is still at backup.
base::Status StagedSkillPack::Commit() {
  if (auto old = base::LstatOwnEntry(dest); old) {
    if (auto st = base::RenameOwnFile(dest, backup); !st) {
      (void)removeSkillTree(stage);
      return st;
    }
    movedOld = true;
  }
  auto swapped = base::RenameOwnFile(stage, dest);
  if (swapped) {
    committed = true;
    return base::OkStatus();
  }
  (void)removeSkillTree(stage);
  if (!movedOld) return swapped;
  if (auto back = base::RenameOwnFile(backup, dest); !back) {
    return base::Unexpected(base::Errorf("skill pack install failed (%v) and rollback failed (%v)",
                                         swapped.error().Message(), back.error().Message()));
  }
  movedOld = false;
  return swapped;
}

// Before a successful Commit there is only a stage to delete. After one, the new folder goes first
// to free the name for the backup. Finalize clears movedOld, so a Rollback after it removes dest
// and has nothing to put back.
base::Status StagedSkillPack::Rollback() {
  if (!committed) return removeSkillTree(stage);
  MOLVEK_RETURN_IF_ERROR(removeSkillTree(dest));
  committed = false;
  if (movedOld) {
    MOLVEK_RETURN_IF_ERROR(base::RenameOwnFile(backup, dest));
    movedOld = false;
  }
  return base::OkStatus();
}

std::string StagedSkillPack::Finalize() {
  if (!movedOld) return "";
  // On failure movedOld stays set, so a later call tries the removal again.
  if (auto st = removeSkillTree(backup); !st) return st.error().Message();
  movedOld = false;
  return "";
}

std::pair<SkillPackInstall, std::optional<base::Error>> InstallSkillPackDir(std::string_view builtin_dir,
                                                                            std::string_view pack_dir,
                                                                            const ScenarioPackSource& source) {
  auto info = ReadSkillPackInfo(pack_dir);
  if (!info) return {{}, info.error()};
  SkillPackInstall out{.info = *info, .decision = ""};
  auto decision = DecideSkillPackInstall(builtin_dir, pack_dir, *info);
  if (!decision) return {out, decision.error()};
  if (*decision == "install") {
    auto staged = StageSkillPack(builtin_dir, pack_dir, *info, source);
    if (!staged) return {out, staged.error()};
    // Once Commit succeeds the pack is in place, so a backup that can't be deleted does not make
    // the install fail.
    if (auto st = staged->Commit(); !st) return {out, st.error()};
    (void)staged->Finalize();
  }
  out.decision = *decision;
  return {out, std::nullopt};
}

std::map<std::string, std::vector<std::string>> LegacyReplacementSkills(std::string_view builtin_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto entries = listSkillFolder(builtin_dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    std::string dir = base::Join(builtin_dir, e.name);
    auto info = ReadSkillPackInfo(dir);
    // A folder that doesn't read as a valid pack is passed over rather than failing the whole map.
    // The folder name must equal the slug, so a copy under another name isn't listed; packs that
    // share a key gather in one vector.
    if (!info || info->Slug != e.name || info->LegacyAgentKey.empty()) continue;
    out[info->LegacyAgentKey].push_back(base::Join(dir, "SKILL.md"));
  }
  return out;
}

}  // namespace molvek::skills
