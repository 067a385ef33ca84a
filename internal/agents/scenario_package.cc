/*
 * Plans and installs scenario agent packages, each a zip archive that becomes one agent folder
 * named by a fixed id. Planning compares offered versions with what is on disk, using the agent
 * metadata, a receipt file and a recomputed content hash. Installing checks the archive digest,
 * unpacks into a temp folder, builds a cleaned stage beside the target, writes the receipt there
 * and then swaps the stage in. A bundled skill pack is committed just before that swap and rolled
 * back if the swap fails. The commit step can be replaced process-wide through a mutex-guarded
 * slot.
 */
#include "internal/agents/scenario_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <boost/json.hpp>

#include "internal/agents/agent_files.h"
#include "internal/agents/metadata.h"
#include "internal/agents/package_guard.h"
#include "internal/agents/store_ops.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/capabilityversion/version.h"
#include "internal/skills/skill_pack.h"
#include "internal/storefs/storefs.h"
#include "internal/storefs/zip_reader.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

// 1 << 20 is 1,048,576 bytes, the cap passed to the read of a receipt file.
constexpr std::size_t kMaxReceiptBytes = 1 << 20;

struct KnownScenario {
  std::string_view key, id;
};
// The id is also the folder name under the agents folder and must equal the "id" in the package's
// metadata. Changing an id here would leave an agent installed under the old one unseen by both
// plan and install.
constexpr KnownScenario kScenarioAgents[] = {
    {"builtin.finance-operations", "5c111000-0000-4000-8000-000000000010"},
    {"builtin.hr-operations", "5c111000-0000-4000-8000-000000000011"},
    {"builtin.sales-operations", "5c111000-0000-4000-8000-000000000012"},
    {"builtin.legal-operations", "5c111000-0000-4000-8000-000000000013"},
    {"builtin.marketing-operations", "5c111000-0000-4000-8000-000000000014"},
};

base::Error Coded(std::string_view code, std::string_view message = "") { return NewCodedError(code, message); }

// One object yields one digest: Hex finalizes the context, so nothing may be added after it. The
// hex is lowercase, which matters where it is compared byte for byte.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Lets a NUL separator be fed as a real byte. A "\0" literal passed as a string_view would have
  // length zero and add nothing.
  void Add(char c) { Add(std::string_view(&c, 1)); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return base::HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A missing key and a value that is not a string both read as "". A content_version stored as the
// number 5 therefore counts as no version, not as "5".
std::string MetaText(const json::object& meta, std::string_view key) {
  const json::value* v = meta.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Feeds one record per entry into h, recursing with rel as the path below root. A regular file a/b
// holding "xyz" adds f, NUL, a/b, NUL, 3, NUL, xyz; the separators and the size keep neighbouring
// records from running together. Permissions and times are not hashed, so a chmod leaves the
// digest alone. The entry order of ReadAgentDir is part of the result. A failed read ends the walk
// with an error, never with a partial digest.
base::Status HashTree(Sha256& h, const std::string& root, const std::string& rel) {
  const std::string dir = rel.empty() ? root : base::Join(root, rel);
  MOLVEK_ASSIGN_OR_RETURN(auto entries, ReadAgentDir(dir));
  for (const auto& e : entries) {
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    // The receipt stores this very hash, so it cannot be covered by it. The skip applies at the
    // top level only: docs/skill-pack is still hashed.
    if (rel.empty() && (e.name == kScenarioReceiptFile || e.name == "skill-pack")) continue;
    const std::string path = base::Join(root, r);
    MOLVEK_ASSIGN_OR_RETURN(base::FileInfo st, LstatAgentEntry(path));
    if (st.IsDir()) {
      // The folder gets its own record before its contents, so adding or removing an empty folder
      // changes the digest too.
      h.Add('d'), h.Add('\0'), h.Add(r), h.Add('\0');
      MOLVEK_RETURN_IF_ERROR(HashTree(h, root, r));
      continue;
    }
    if (!st.IsRegular()) {
      // Entries that are neither file nor folder count by name and type code and are never opened.
      // The codes are part of the digest, so changing one makes stored hashes of trees with such
      // an entry stop matching.
      std::uint32_t code = 0;
      switch (st.mode & S_IFMT) {
        case S_IFLNK: code = 134217728; break;
        case S_IFBLK: code = 67108864; break;
        case S_IFCHR: code = 69206016; break;
        case S_IFIFO: code = 33554432; break;
        case S_IFSOCK: code = 16777216; break;
        default: break;
      }
      h.Add('o'), h.Add('\0'), h.Add(r), h.Add('\0'), h.Add(std::to_string(code)), h.Add('\0');
      continue;
    }
    h.Add('f'), h.Add('\0'), h.Add(r), h.Add('\0'), h.Add(std::to_string(st.size)), h.Add('\0');
    // Opened without following a link or blocking on a pipe swapped in since the lstat.
    MOLVEK_ASSIGN_OR_RETURN(base::File f, OpenAgentFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Files pass through in pieces of at most 64 KiB, so memory use does not grow with file size.
    std::string buf(64 << 10, '\0');
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(std::size_t n, f.Read(std::span<char>(buf.data(), buf.size())));
      if (n == 0) break;
      h.Add(std::string_view(buf.data(), n));
    }
  }
  return base::OkStatus();
}

// ContentSHA256 is not required here: a receipt without one still reads, but
// isPublishedScenarioPackageInstalled then refuses to count the package as installed.
bool ValidReceipt(const ScenarioPackageReceipt& r) {
  return r.SchemaVersion == 1 && !r.AgentID.empty() && !r.AgentKey.empty() && !r.ContentVersion.empty() &&
         !r.SHA256.empty() && !r.InstalledAt.empty();
}

// Must run after the last change to the folder's hashed contents, because the content hash is
// taken here and later compared with a fresh one. SHA256 holds the digest of the archive,
// ContentSHA256 that of the unpacked tree.
base::Status writeScenarioPackageReceipt(std::string_view folder, std::string_view key, std::string_view version,
                                         std::string_view digest, std::string_view agent_id,
                                         const std::optional<ScenarioPackageReceiptSkillPack>& pack) {
  ScenarioPackageReceipt r;
  r.SchemaVersion = 1;
  r.AgentID = agent_id;
  r.AgentKey = key;
  r.ContentVersion = version;
  r.SHA256 = digest;
  r.InstalledAt = storefs::NowISO();
  MOLVEK_ASSIGN_OR_RETURN(r.ContentSHA256, ScenarioPackageContentHash(folder));
  r.SkillPack = pack;
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToPrettyJSON(r));
  const std::string path = base::Join(folder, kScenarioReceiptFile);
  // A path in the held data folder goes through the atomic writer for own files; other paths get a
  // plain write.
  if (InHeldDataFolder(path)) return base::WriteOwnFileAtomic(path, text + "\n", {.mode = 0644, .sync_dir = false});
  return base::WriteFile(path, text + "\n", 0644);
}

// True only if receipt, metadata and files on disk all agree with the offered version. The cheap
// comparisons come first and the full tree hash last. An unreadable receipt, a missing entry file
// or an edited, added or deleted hashed file gives false, which the plan turns into an update.
bool isPublishedScenarioPackageInstalled(const std::string& folder, const RemoteScenarioPackageVersion& v,
                                         std::string_view agent_id) {
  auto receipt = readScenarioPackageReceipt(folder);
  if (!receipt || receipt->AgentID != agent_id || receipt->AgentKey != v.AgentKey ||
      receipt->ContentVersion != v.ContentVersion || !base::EqualFold(receipt->SHA256, v.SHA256)) {
    return false;
  }
  const json::object meta = ReadAgentMetadata(folder);
  if (MetaText(meta, "id") != agent_id || MetaText(meta, "agent_key") != v.AgentKey ||
      MetaText(meta, "content_version") != v.ContentVersion) {
    return false;
  }
  if (PeekAgentEntryFile(folder).empty() || base::TrimSpace(receipt->ContentSHA256).empty()) return false;
  auto hash = ScenarioPackageContentHash(folder);
  return hash && base::EqualFold(*hash, receipt->ContentSHA256);
}

// Tells whether an otherwise current agent still needs an install for its skill pack. A skill-pack
// folder inside the installed agent means yes, since an install removes it from the stage.
// Otherwise the receipt's slug and version are checked against the built-in skills folder; with no
// such folder configured, nothing is pending.
bool scenarioSkillPackPending(const std::string& folder, const ScenarioPackageOptions& opts) {
  auto st = LstatAgentEntry(base::Join(folder, "skill-pack"));
  if (st && st->IsDir()) return true;
  const std::string skills_dir(base::TrimSpace(opts.BuiltinSkillsDir));
  if (skills_dir.empty()) return false;
  auto receipt = readScenarioPackageReceipt(folder);
  if (receipt && receipt->SkillPack) {
    return !skills::SkillPackSatisfied(skills_dir, receipt->SkillPack->Slug, receipt->SkillPack->Version);
  }
  return false;
}

// Guards CommitSlot; both the setter and the commit take it before touching the slot.
std::mutex& CommitSlotMu() {
  static std::mutex mu;
  return mu;
}
ScenarioCommitFn& CommitSlot() {
  static ScenarioCommitFn fn;
  return fn;
}

// The standard swap: the landed staged commit, whose backup names the crash recovery of the
// agents folder knows.
base::Result<std::string> commitStagedScenarioPackage(std::string_view stage, std::string_view dest) {
  MOLVEK_RETURN_IF_ERROR(storefs::CommitStagedDirectory(stage, dest));
  return std::string();
}

base::Result<std::string> commitScenarioAgentDir(std::string_view stage, std::string_view dest) {
  // The function is copied under the lock and called after its release, so a slow commit does not
  // block SetScenarioCommitStep and a commit step may itself call it without deadlock.
  ScenarioCommitFn fn;
  {
    std::lock_guard<std::mutex> lock(CommitSlotMu());
    fn = CommitSlot();
  }
  if (fn) return fn(stage, dest);
  return commitStagedScenarioPackage(stage, dest);
}

// Reads a little-endian value; the caller must ensure that at + 3 is inside b. The casts through
// unsigned char stop bytes of 0x80 and above from being sign-extended into the higher bits.
std::uint32_t Le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
// Bytes 0x10 0x27 give 0x2710, that is 10000. The caller must ensure that at + 1 is inside b.
std::uint16_t Le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Whether a stored name in the central directory holds a NUL byte. The zip library hands names
// out as C strings and so cuts them there; the raw records still show it. Archives whose
// directory cannot be walked here (zip64) pass, their names cut as the library cuts them.
bool CentralNamesHoldNul(std::string_view b) {
  if (b.size() < 22) return false;
  // The end record is 22 bytes plus a comment of at most 65535, so it cannot start earlier than
  // this. For 100,000 bytes the floor is 34,443.
  const std::size_t floor = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  // Scans backwards for the end record. The + 1 pairs with the decrement in the condition: for 100
  // bytes the body first sees 78, the last place a 22-byte record fits, and finally the floor
  // itself.
  for (std::size_t at = b.size() - 22 + 1; at-- > floor;) {
    if (b.compare(at, 4, "PK\x05\x06") != 0) continue;
    // Offset 10 holds the total entry count, offset 16 the start of the central directory.
    std::size_t count = Le16(b, at + 10), pos = Le32(b, at + 16);
    for (std::size_t i = 0; i < count; ++i) {
      if (pos + 46 > b.size() || b.compare(pos, 4, "PK\x01\x02") != 0) return false;
      const std::size_t n = Le16(b, pos + 28), m = Le16(b, pos + 30), k = Le16(b, pos + 32);
      if (pos + 46 + n > b.size()) return false;
      if (b.substr(pos + 46, n).find('\0') != std::string_view::npos) return true;
      // A central record is 46 fixed bytes followed by name, extra field and comment. A 9-byte
      // name with neither of the others moves pos by 55.
      pos += 46 + n + m + k;
    }
    return false;
  }
  return false;
}

}  // namespace

// Exact, case-sensitive match; an empty result means the key is unknown, which the plan reports as
// skip_unknown and the install refuses.
std::string ScenarioAgentIDByKey(std::string_view key) {
  for (const auto& k : kScenarioAgents) {
    if (k.key == key) return std::string(k.id);
  }
  return "";
}

// Passing an empty function brings back the standard swap. An install already past its copy of the
// slot keeps the step it copied.
void SetScenarioCommitStep(ScenarioCommitFn fn) {
  std::lock_guard<std::mutex> lock(CommitSlotMu());
  CommitSlot() = std::move(fn);
}

// Gives 2n hex digits, so 8 yields 16 characters. If random bytes cannot be had, it falls back to
// the clock in nanoseconds as decimal digits, so callers must not rely on the length or on hex
// decoding.
std::string randomHexToken(std::size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  return base::HexLower(*bytes);
}

base::Result<std::string> ScenarioPackageContentHash(std::string_view folder) {
  Sha256 h;
  MOLVEK_RETURN_IF_ERROR(HashTree(h, std::string(folder), ""));
  return h.Hex();
}

// A receipt that is missing, unparsable or incomplete gives nullopt, with no error to tell these
// apart. Callers treat each as no receipt.
std::optional<ScenarioPackageReceipt> readScenarioPackageReceipt(std::string_view folder) {
  auto text = ReadAgentFile(base::Join(folder, kScenarioReceiptFile), kMaxReceiptBytes);
  if (!text) return std::nullopt;
  auto r = base::FromJSON<ScenarioPackageReceipt>(*text);
  if (!r || !ValidReceipt(*r)) return std::nullopt;
  return *r;
}

// Decides on the relative path from root to path. With root /a/b, /a/b/c gives "c" and passes,
// /a/b gives "." and fails, /a/x gives "../x" and fails. A child named "..x" passes, since only
// ".." itself or a "../" prefix leaves the root. A path that cannot be resolved counts as outside.
bool isPathStrictlyInside(std::string_view root, std::string_view path) {
  auto a = base::Abs(root), b = base::Abs(path);
  if (!a || !b) return false;
  auto rel = base::Rel(*a, *b);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../") && !base::IsAbs(*rel);
}

// Unpacks entry by entry and stops at the first refusal, leaving what was already written in
// place. The caller must therefore own a throwaway destination, as the install does with its
// guarded temp folder.
base::Status extractScenarioZipSafe(std::string_view archive, std::string_view destination) {
  if (archive.size() > kMaxScenarioArchiveBytes) return base::Unexpected(Coded("SCENARIO_PACKAGE_ARCHIVE_TOO_LARGE"));
  auto zip = storefs::ZipReader::OpenMemory(std::string(archive));
  if (!zip) return base::Unexpected(storefs::OpenedZipError(zip.error()));
  if (zip->Entries().size() > kMaxScenarioEntries) {
    return base::Unexpected(Coded("SCENARIO_PACKAGE_TOO_MANY_ENTRIES"));
  }
  if (CentralNamesHoldNul(archive)) return base::Unexpected(Coded("SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"));
  std::uint64_t total = 0;
  for (const auto& e : zip->Entries()) {
    if (e.IsSymlink()) return base::Unexpected(Coded("SCENARIO_PACKAGE_SYMLINK_NOT_ALLOWED"));
    // The stores' verdict on the name, as every archive road reads it.
    auto judged = storefs::CleanEntryName(e.Name, true);
    if (!judged) {
      if (base::Is(judged.error(), storefs::ErrEntryEscapes())) return base::Unexpected(Coded("SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"));
      return base::Unexpected(judged.error());
    }
    const std::string& clean = *judged;
    // A name that cleans to nothing has no target of its own to create.
    if (clean.empty()) continue;
    const std::string target = base::Join(destination, clean);
    if (!isPathStrictlyInside(destination, target)) return base::Unexpected(Coded("SCENARIO_PACKAGE_ZIP_PATH_ESCAPE"));
    if (e.IsDir()) {
      MOLVEK_RETURN_IF_ERROR(base::MkdirAll(target, 0755));
      continue;
    }
    // An archive need not list its folders, or may list them after their files, so the parent is
    // made for each file.
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(base::Dir(target), 0755));
    // A name already present as a link (from nowhere: the folder is fresh) is never written
    // through.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Unexpected(base::PathError("open", target, errno));
    base::File out(fd, target);
    // Inflated straight into the file, the budget checked on every chunk, so a bomb stops at
    // the first byte past it; the reader also refuses data longer or shorter than declared
    // and a bad CRC.
    base::Status written = base::OkStatus();
    // The budget is shared by the whole archive: if the limit were 100 bytes and the first entry
    // took 60, the next could inflate to at most 40.
    auto read = zip->ReadTo(e, static_cast<std::size_t>(kMaxScenarioExtractedBytes - total),
                            [&](std::string_view chunk) -> base::Status {
                              written = out.WriteAll(chunk);
                              total += chunk.size();
                              return written;
                            });
    // Checked before the read result, so that a failed disk write is reported as itself and not as
    // an invalid archive.
    if (!written) return written;
    if (!read) {
      if (base::Is(read.error(), base::ErrSizeLimit())) {
        return base::Unexpected(Coded("SCENARIO_PACKAGE_EXTRACTED_SIZE_EXCEEDED"));
      }
      return base::Unexpected(base::Errorf("%w: %w", storefs::ErrInvalidArchive(), read.error()));
    }
    MOLVEK_RETURN_IF_ERROR(out.Close());
  }
  return base::OkStatus();
}

// Only reads from disk; the install repeats the checks that matter. Versions lacking a key,
// version or digest produce no action at all, so the result can be shorter than the input.
std::vector<ScenarioPackagePlanAction> PlanScenarioPackageUpdatesWithOptions(
    std::string_view agents_dir, const std::vector<RemoteScenarioPackageVersion>& versions,
    const ScenarioPackageOptions& opts) {
  std::vector<ScenarioPackagePlanAction> out;
  for (const auto& raw : versions) {
    RemoteScenarioPackageVersion v{std::string(base::TrimSpace(raw.AgentKey)),
                                   std::string(base::TrimSpace(raw.ContentVersion)),
                                   std::string(base::TrimSpace(raw.SHA256)), raw.Size};
    if (v.AgentKey.empty() || v.ContentVersion.empty() || v.SHA256.empty()) continue;
    ScenarioPackagePlanAction a{v.AgentKey, "", "", "", v.ContentVersion, v.SHA256};
    const std::string id = ScenarioAgentIDByKey(v.AgentKey);
    if (id.empty()) {
      a.Status = "skip_unknown";
      out.push_back(std::move(a));
      continue;
    }
    a.AgentID = id;
    const std::string folder = base::Join(agents_dir, id);
    a.InstalledVersion = MetaText(ReadAgentMetadata(folder), "content_version");
    // The downgrade test comes before the installed test, so an older offer is skipped even when
    // the local files were edited. With no installed version there is nothing to downgrade from,
    // and the offer becomes an update.
    if (!a.InstalledVersion.empty() && capabilityversion::IsDowngrade(v.ContentVersion, a.InstalledVersion)) {
      a.Status = "skip_downgrade";
    } else if (isPublishedScenarioPackageInstalled(folder, v, id) && !scenarioSkillPackPending(folder, opts)) {
      a.Status = "skip_installed";
    } else {
      a.Status = "update";
    }
    out.push_back(std::move(a));
  }
  return out;
}

namespace {

// The package's root in the folder its archive was unpacked into: the top level, or its only
// folder where the top holds no metadata of its own.
base::Result<std::string> scenarioPackageRoot(const std::string& tmp) {
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(tmp));
  int folders = 0;
  std::string only;
  bool has_meta = false;
  for (const auto& e : entries) {
    if (e.IsDir()) ++folders, only = e.name;
    if (e.name == kAgentMetadataFile) has_meta = true;
  }
  return folders == 1 && !has_meta ? base::Join(tmp, only) : tmp;
}

// The skill pack a bundle carries (none without a skill-pack/ folder), read and judged against
// the built-in skills folder it would go to.
base::Result<std::pair<std::optional<ScenarioPackageReceiptSkillPack>, std::optional<skills::SkillPackInfo>>>
bundledSkillPack(const std::string& pack_dir, const std::string& skills_dir) {
  std::pair<std::optional<ScenarioPackageReceiptSkillPack>, std::optional<skills::SkillPackInfo>> out;
  auto st = base::Lstat(pack_dir);
  // Lstat does not follow links, so only a real folder counts as a bundled pack.
  if (!st || !st->IsDir()) return out;
  if (skills_dir.empty()) {
    return base::Unexpected(Coded("SCENARIO_PACKAGE_SKILL_PACK_TARGET_MISSING",
                                  "bundle contains skill-pack/ but no builtin skills directory is configured"));
  }
  auto info = skills::ReadSkillPackInfo(pack_dir);
  if (!info) return base::Unexpected(Coded("SCENARIO_PACKAGE_SKILL_PACK_INVALID", info.error().Message()));
  MOLVEK_ASSIGN_OR_RETURN(std::string decision, skills::DecideSkillPackInstall(skills_dir, pack_dir, *info));
  out.first = ScenarioPackageReceiptSkillPack{info->Slug, info->Version, decision};
  out.second = *info;
  return out;
}

}  // namespace

// Until the commits near the end, work happens in the temp folder and the stage, so an earlier
// refusal leaves the agent's current contents as they were, and the two guards remove what was
// unpacked or copied.
base::Result<ScenarioPackageInstallResult> InstallScenarioPackageWithOptions(
    std::string_view agents_dir, const RemoteScenarioPackageVersion& version, std::string_view archive,
    const ScenarioPackageOptions& opts) {
  const std::string key(base::TrimSpace(version.AgentKey));
  const std::string content_version(base::TrimSpace(version.ContentVersion));
  // Lowercased because Hex gives lowercase and the comparison below is exact.
  const std::string digest = base::ToLower(base::TrimSpace(version.SHA256));
  if (key.empty() || content_version.empty() || digest.empty()) {
    return base::Unexpected(Coded("SCENARIO_PACKAGE_INVALID_REQUEST"));
  }
  const std::string id = ScenarioAgentIDByKey(key);
  if (id.empty()) return base::Unexpected(Coded("SCENARIO_PACKAGE_UNKNOWN_AGENT_KEY"));
  {
    Sha256 h;
    h.Add(archive);
    if (h.Hex() != digest) return base::Unexpected(Coded("SCENARIO_PACKAGE_SHA256_MISMATCH"));
  }
  RecoverAgentsDir(agents_dir);
  // One swap at a time in an agents folder: two installs of one agent would race on it.
  auto lock = LockAgentsDir(agents_dir);
  const std::string folder = base::Join(agents_dir, id);
  const std::string installed = MetaText(ReadAgentMetadata(folder), "content_version");
  if (!installed.empty() && capabilityversion::IsDowngrade(content_version, installed)) {
    return base::Unexpected(Coded("SCENARIO_PACKAGE_DOWNGRADE_NOT_ALLOWED"));
  }
  MOLVEK_RETURN_IF_ERROR(guardPackageReplace(agents_dir, id));

  MOLVEK_ASSIGN_OR_RETURN(std::string tmp, MakeTempDir("molvek-scenario-package-"));
  RemoveOnExit tmp_guard{tmp};
  MOLVEK_RETURN_IF_ERROR(extractScenarioZipSafe(archive, tmp));
  MOLVEK_ASSIGN_OR_RETURN(const std::string root, scenarioPackageRoot(tmp));
  const json::object meta = ReadAgentMetadata(root);
  // A matching digest only shows that the bytes are the announced ones. This ties them to the
  // requested agent and version, so one agent's package cannot land in another's folder.
  if (MetaText(meta, "id") != id || MetaText(meta, "agent_key") != key ||
      MetaText(meta, "content_version") != content_version) {
    return base::Unexpected(Coded("SCENARIO_PACKAGE_METADATA_MISMATCH"));
  }

  const std::string pack_dir = base::Join(root, "skill-pack");
  const std::string skills_dir(base::TrimSpace(opts.BuiltinSkillsDir));
  MOLVEK_ASSIGN_OR_RETURN(auto pack, bundledSkillPack(pack_dir, skills_dir));
  auto& [pack_record, pack_info] = pack;

  MOLVEK_RETURN_IF_ERROR(MakeAgentDirs(agents_dir, 0755));
  // The stage sits next to the final folder and not in the temp folder, which may be on another
  // file system where a rename into place is impossible. The random suffix keeps it apart from
  // other stages.
  const std::string stage = base::Sprintf("%s.stage-%s", folder, randomHexToken(8));
  RemoveOnExit stage_guard{stage};
  MOLVEK_RETURN_IF_ERROR(CopyDir(root, stage, LinkMode::kRefuse));
  // A bundle describes an agent; what its bot may reach and remembers is the owner's to give.
  MOLVEK_RETURN_IF_ERROR(DropPackageMemory(stage));
  if (json::object staged = ReadAgentMetadata(stage); DropBotStateFields(staged)) {
    MOLVEK_RETURN_IF_ERROR(WriteAgentMetadata(stage, staged));
  }
  // Left in place, this folder would make scenarioSkillPackPending answer true after every
  // install, and the plan would ask for the same update again. The pack itself is staged from the
  // unpacked copy, which still has it.
  MOLVEK_RETURN_IF_ERROR(RemoveAgentTree(base::Join(stage, "skill-pack")));
  // Last write to the stage: the content hash has to cover the metadata and memory as cleaned
  // above, or the installed agent would never match its receipt.
  MOLVEK_RETURN_IF_ERROR(writeScenarioPackageReceipt(stage, key, content_version, digest, id, pack_record));

  // The pack goes in before the agent folder because it can be rolled back: a pack failure returns
  // with the agent folder not yet swapped, and a failed swap undoes the pack.
  std::optional<skills::StagedSkillPack> staged_pack;
  if (pack_record && pack_record->Status == "install") {
    auto staged = skills::StageSkillPack(skills_dir, pack_dir, *pack_info, {key, content_version, digest});
    if (!staged) return base::Unexpected(Coded("SCENARIO_PACKAGE_SKILL_PACK_INSTALL_FAILED", staged.error().Message()));
    staged_pack = std::move(*staged);
    if (auto st = staged_pack->Commit(); !st) {
      return base::Unexpected(Coded("SCENARIO_PACKAGE_SKILL_PACK_INSTALL_FAILED", st.error().Message()));
    }
  }
  // On success the value is text about backup cleanup, empty when there is nothing to report; an
  // error means the swap failed.
  auto cleanup = commitScenarioAgentDir(stage, folder);
  if (!cleanup) {
    if (staged_pack) {
      if (auto rb = staged_pack->Rollback(); !rb) {
        return base::Unexpected(base::Error(base::Sprintf("install agent dir failed (%s) and skill pack rollback failed (%s)",
                                                          cleanup.error().Message(), rb.error().Message())));
      }
    }
    return base::Unexpected(cleanup.error());
  }
  // The stage has now become the agent folder, so its guard is disarmed.
  stage_guard.path.clear();
  ScenarioPackageInstallResult r;
  r.OK = true;
  r.AgentID = id;
  r.AgentKey = key;
  r.FromVersion = installed;
  r.ToVersion = content_version;
  r.BackupCleanupErr = *cleanup;
  if (staged_pack) {
    // A leftover from finalizing the pack does not fail the install. Its text is added to that of
    // the agent swap, so "a" and "b" are reported as "a; b" with OK still true.
    if (std::string text = staged_pack->Finalize(); !text.empty()) {
      r.BackupCleanupErr = r.BackupCleanupErr.empty() ? text : r.BackupCleanupErr + "; " + text;
    }
  }
  r.SkillPack = pack_record;
  return r;
}

}  // namespace molvek::agents
