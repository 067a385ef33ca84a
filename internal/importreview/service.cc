#include "internal/importreview/service.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::importreview {

namespace {

std::unexpected<base::Error> coded(std::string_view code) { return base::Unexpected(codedErr(code)); }

// The destination's folder, and the staging, install and backup folders made beside it, lie in
// the data folder (an agent's or a skill's folder): there they are made, examined, moved and
// removed beneath the held data folder, through no link and as this user's own only, so a folder
// put in the data folder's place between two calls gets nothing. The reviewed source and the
// review's snapshot in the system's temporary folder are used by path.
bool inDataFolder(const std::string& path) { return base::WithinHeldDataFolder(path); }

// Removes path with everything below it through a handle on its parent: no symbolic link
// inside it is followed.
base::Status removeBeneathParent(std::string_view path) {
  if (path.empty()) return base::OkStatus();
  const std::string clean = base::Clean(path);
  if (clean == "/" || clean == ".") return base::OkStatus();
  if (inDataFolder(clean)) return base::RemoveOwnTree(base::Dir(clean), base::Base(clean));
  return base::RemoveAllBeneath(base::Dir(clean), base::Base(clean));
}

base::Result<base::FileInfo> lstatEntry(const std::string& path) {
  return inDataFolder(path) ? base::LstatOwnEntry(path) : base::Lstat(path);
}

base::Status renameEntry(const std::string& from, const std::string& to) {
  return inDataFolder(from) && inDataFolder(to) ? base::RenameOwnFile(from, to) : base::Rename(from, to);
}

// The staged package, to be copied again at the commit: in the data folder it is read where the
// folder held is now (its descriptor's path), not in a folder put in its place; what is read is
// proved against the manifest all the same.
std::string stagedSource(const std::string& package) {
  if (!inDataFolder(package)) return package;
  auto dir = base::OpenOwnDir(package);
  if (!dir) return package;
  char real[PATH_MAX];
  const ssize_t n = ::readlink(base::Sprintf("/proc/self/fd/%d", dir->Fd()).c_str(), real, sizeof real - 1);
  if (n <= 0 || real[0] != '/') return package;
  return std::string(real, static_cast<std::size_t>(n));
}

// A new folder in parent (made with its parents, 0755) named prefix + six random characters,
// as mkdtemp(3) makes one: mode 0700, never one that was there; beneath the held data folder
// when parent lies in it.
base::Result<std::string> makeTempDirIn(const std::string& parent, const std::string& prefix) {
  if (!inDataFolder(parent)) {
    MOLVEK_RETURN_IF_ERROR(base::MkdirAll(parent, 0755));
    std::string path = base::Join(parent, prefix + "XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return base::Unexpected(base::PathError("mkdirtemp", path, errno));
    return path;
  }
  MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(parent, /*create=*/true, 0755));
  MOLVEK_ASSIGN_OR_RETURN(const std::string name, base::MakeTempDirIn(dir, prefix));
  return base::Join(parent, name);
}

std::string decisionTime(std::chrono::system_clock::time_point t) { return base::FormatRFC3339Nano(t); }

// A manifest as name -> what the line gives after the name (":<sha256>" a file, "/" a folder).
std::map<std::string, std::string, std::less<>> manifestEntries(std::string_view manifest) {
  std::map<std::string, std::string, std::less<>> out;
  for (std::size_t at = 0; at < manifest.size();) {
    std::size_t end = manifest.find('\n', at);
    if (end == std::string_view::npos) end = manifest.size();
    const std::string_view line = manifest.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    std::size_t cut = line.ends_with('/') ? line.size() - 1 : line.rfind(':');
    if (cut == std::string_view::npos) cut = line.size();
    out.emplace(std::string(line.substr(0, cut)), std::string(line.substr(cut)));
  }
  return out;
}

// The package copied for install is what was reviewed, but for what preparation may change:
// the rewritten file, and the legacy entry name standing under its new name with its bytes.
bool sameAsReviewed(std::string_view reviewed, std::string_view installing, const PreparedFiles& prepared) {
  if (reviewed == installing) return true;
  auto want = manifestEntries(reviewed);
  auto have = manifestEntries(installing);
  if (!prepared.Rewritten.empty()) {
    want.erase(prepared.Rewritten);
    have.erase(prepared.Rewritten);
  }
  const std::string& from = prepared.RenamedFrom;
  const std::string& to = prepared.RenamedTo;
  if (!from.empty() && !to.empty() && want.contains(from) && !want.contains(to) && have.contains(to) &&
      !have.contains(from)) {
    auto node = have.extract(to);
    node.key() = from;
    have.insert(std::move(node));
  }
  return want == have;
}

}  // namespace

std::string newRandomUUID() {
  auto bytes = base::RandomBytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  const std::string h = base::HexLower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

void cleanupReviewTempDir(std::string_view kind, std::string_view temp_dir) {
  if (temp_dir.empty()) return;
  const std::string prefix = base::Sprintf("wembra-%s-", kind);
  if (!base::Base(temp_dir).starts_with(prefix)) return;
  if (!isPathInside(systemTempDir(), temp_dir)) return;
  (void)removeBeneathParent(temp_dir);
}

Service::Service(ServiceOptions options) : options_(std::move(options)) {}

Service::~Service() {
  timer_.request_stop();
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
  Close();
}

int SweepStaleReviewTempDirs(std::chrono::system_clock::time_point older_than) {
  const std::string temp = systemTempDir();
  auto entries = base::ReadDir(temp);
  if (!entries) return 0;
  int removed = 0;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("wembra-agent-review-") && !e.name.starts_with("wembra-skill-review-") &&
        !e.name.starts_with("wembra-agent-zip-")) {
      continue;
    }
    const std::string path = base::Join(temp, e.name);
    auto st = base::Lstat(path);
    if (!st || !st->IsDir() || st->mod_time >= older_than) continue;
    if (removeBeneathParent(path)) ++removed;
  }
  return removed;
}

std::unique_ptr<Service> NewService(ServiceOptions options) { return std::make_unique<Service>(std::move(options)); }

std::chrono::system_clock::time_point Service::now() const {
  return options_.Clock != nullptr ? options_.Clock->Now() : std::chrono::system_clock::now();
}

// One timer for every review: it sleeps until the earliest expiry and removes what is due
// then. New reviews and removals wake it to look again.
void Service::timerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::optional<std::chrono::system_clock::time_point> earliest;
    for (const auto& [id, rec] : reviews_) {
      if (!earliest || rec.expiresAt < *earliest) earliest = rec.expiresAt;
    }
    for (const auto& [id, st] : staged_) {
      if (!earliest || st.expiresAt < *earliest) earliest = st.expiresAt;
    }
    for (const auto& [dir, snap] : snapshots_) {
      if (!earliest || snap.expiresAt < *earliest) earliest = snap.expiresAt;
    }
    if (!earliest) {
      const std::uint64_t seen = generation_;
      wake_.wait(lock, stop, [&] { return generation_ != seen; });
      continue;
    }
    const auto wall = now();
    if (*earliest > wall) {
      const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest - wall);
      // Woken early by a new review or a removal: look again.
      const std::uint64_t seen = generation_;
      wake_.wait_for(lock, stop, wait, [&] { return generation_ != seen; });
      continue;
    }
    for (auto it = reviews_.begin(); it != reviews_.end();) {
      auto next = std::next(it);
      if (it->second.expiresAt <= wall) removeRecordLocked(it);
      it = next;
    }
    for (const auto& st : takeExpiredStagesLocked(wall)) {
      (void)removeBeneathParent(st.stagingDir);
      cleanupReviewTempDir(st.kind, st.reviewTempDir);
    }
    dropExpiredSnapshotsLocked(wall);
  }
}

void Service::dropExpiredSnapshotsLocked(std::chrono::system_clock::time_point at) {
  for (auto it = snapshots_.begin(); it != snapshots_.end();) {
    auto next = std::next(it);
    if (it->second.expiresAt <= at) {
      cleanupReviewTempDir(it->second.kind, it->first);
      snapshots_.erase(it);
    }
    it = next;
  }
}

void Service::startTimerLocked() {
  // The timer starts with the first snapshot or review: a server nobody imports into keeps none.
  if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
}

base::Result<SnapshotResult> Service::Snapshot(std::string_view kind, std::string_view source_dir,
                                               const std::optional<Limits>& limits, std::optional<bool> no_follow) {
  MOLVEK_ASSIGN_OR_RETURN(SnapshotResult snap, SnapshotPackage(kind, source_dir, limits, no_follow));
  {
    std::lock_guard lock(mu_);
    if (snapshots_.size() >= kMaxOpenReviews) {
      cleanupReviewTempDir(kind, snap.TempDir);
      return base::Unexpected(base::Error("too many open import reviews"));
    }
    startTimerLocked();
    snapshots_.insert_or_assign(
        snap.TempDir,
        snapshotRecord{.kind = std::string(kind),
                       .sourceDir = snap.SourceDir,
                       .manifest = snap.Manifest,
                       .expiresAt = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.TTL)});
    ++generation_;
  }
  wake_.notify_all();
  return snap;
}

std::vector<Service::stagedRecord> Service::takeExpiredStagesLocked(std::chrono::system_clock::time_point at) {
  std::vector<stagedRecord> out;
  for (auto it = staged_.begin(); it != staged_.end();) {
    auto next = std::next(it);
    if (it->second.expiresAt <= at) {
      out.push_back(std::move(it->second));
      staged_.erase(it);
    }
    it = next;
  }
  return out;
}

base::Result<Service::reviewRecord*> Service::getRecordLocked(std::string_view id, std::string_view kind) {
  if (base::TrimSpace(id).empty()) return coded("IMPORT_REVIEW_INVALID_ID");
  auto it = reviews_.find(id);
  if (it == reviews_.end() || it->second.kind != kind) return coded("IMPORT_REVIEW_NOT_FOUND");
  if (now() < it->second.expiresAt) return &it->second;
  removeRecordLocked(it);
  return coded("IMPORT_REVIEW_EXPIRED");
}

void Service::removeRecordLocked(std::map<std::string, reviewRecord, std::less<>>::iterator it) {
  const std::string kind = it->second.kind;
  const std::string temp = it->second.tempDir;
  payloadBytes_ -= it->second.payload.size();
  reviews_.erase(it);
  cleanupReviewTempDir(kind, temp);
}

base::Result<std::string> Service::CreateReview(const CreateReviewInput& in) {
  if (in.Kind != "agent" && in.Kind != "skill") return base::Unexpected(base::Error("invalid kind: " + in.Kind));
  std::string id = newRandomUUID();
  reviewRecord rec{.kind = in.Kind,
                   .sourceDir = "",
                   .tempDir = "",
                   .manifest = "",
                   .payload = in.Payload.empty() ? base::RawJSON("null") : in.Payload,
                   .decision = std::nullopt,
                   .expiresAt = {}};
  {
    std::lock_guard lock(mu_);
    // A caller cannot grow the tables without bound: every review holds its payload.
    if (reviews_.size() >= kMaxOpenReviews || payloadBytes_ + rec.payload.size() > kMaxPayloadBytes) {
      return base::Unexpected(base::Error("too many open import reviews"));
    }
    // The package of a review is a snapshot this service made, taken once: a caller cannot
    // point a review at a folder of its own or at another review's snapshot.
    if (!in.TempDir.empty()) {
      auto snap = snapshots_.find(in.TempDir);
      if (snap == snapshots_.end() || snap->second.kind != in.Kind ||
          (!in.SourceDir.empty() && in.SourceDir != snap->second.sourceDir) ||
          (!in.Manifest.empty() && in.Manifest != snap->second.manifest)) {
        return coded("IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY");
      }
      rec.tempDir = snap->first;
      rec.sourceDir = std::move(snap->second.sourceDir);
      rec.manifest = std::move(snap->second.manifest);
      snapshots_.erase(snap);
    }
    startTimerLocked();
    payloadBytes_ += rec.payload.size();
    rec.expiresAt = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.TTL);
    reviews_.insert_or_assign(id, std::move(rec));
    ++generation_;
  }
  wake_.notify_all();
  return id;
}

base::Result<base::RawJSON> Service::GetReview(std::string_view id, std::string_view kind) {
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
  return rec->payload;
}

base::Status Service::MarkAnalyzed(std::string_view id, std::string_view kind, std::string_view risk_level) {
  if (risk_level != "low" && risk_level != "medium" && risk_level != "high") {
    return base::Unexpected(base::Error("invalid riskLevel: " + std::string(risk_level)));
  }
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
  rec->decision = Decision{.Status = "analyzed",
                           .AnalyzedAt = decisionTime(now()),
                           .Result = AnalysisResult{.RiskLevel = std::string(risk_level)},
                           .SkippedAt = "",
                           .Reason = ""};
  return base::OkStatus();
}

base::Status Service::MarkSkipped(std::string_view id, std::string_view kind, std::string_view reason) {
  const std::string_view trimmed = base::TrimSpace(reason);
  if (base::RuneCount(trimmed) < 3 || base::RuneCount(reason) > 500) {
    return coded("IMPORT_REVIEW_SKIP_REASON_REQUIRED");
  }
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
  rec->decision = Decision{.Status = "skipped",
                           .AnalyzedAt = "",
                           .Result = std::nullopt,
                           .SkippedAt = decisionTime(now()),
                           .Reason = std::string(trimmed)};
  return base::OkStatus();
}

base::Result<Decision> Service::GetDecision(std::string_view id, std::string_view kind) {
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
  if (!rec->decision) return coded("IMPORT_REVIEW_ANALYSIS_REQUIRED");
  return *rec->decision;
}

namespace {

// The room the files below dir take on a file system of `block`-byte blocks: each file and
// folder rounded up to whole blocks (the service's own snapshot, already within its limits).
base::Result<std::int64_t> treeBytes(const std::string& dir, std::int64_t block) {
  const auto blocks = [block](std::int64_t n) { return (n + block - 1) / block * block; };
  MOLVEK_ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  std::int64_t total = block;  // the folder itself
  for (const auto& e : entries) {
    const std::string path = base::Join(dir, e.name);
    MOLVEK_ASSIGN_OR_RETURN(auto st, base::Lstat(path));
    if (st.IsDir()) {
      MOLVEK_ASSIGN_OR_RETURN(std::int64_t below, treeBytes(path, block));
      total += below;
    } else if (st.IsRegular()) {
      total += blocks(st.size);
    }
  }
  return total;
}

base::Error insufficientSpace(std::int64_t need) {
  constexpr std::int64_t kMiB = 1 << 20;
  return codedErr("IMPORT_REVIEW_INSUFFICIENT_SPACE",
                  base::Sprintf("insufficient disk space: need %d MB", (need + kMiB - 1) / kMiB));
}

// The file system of path's nearest existing folder.
base::Result<struct statvfs> fileSystemOf(std::string folder) {
  struct statvfs vfs{};
  while (::statvfs(folder.c_str(), &vfs) != 0) {
    if (errno != ENOENT || base::Dir(folder) == folder) return base::Unexpected(base::PathError("statvfs", folder, errno));
    folder = base::Dir(folder);
  }
  return vfs;
}

std::int64_t blockSize(const struct statvfs& vfs) {
  return vfs.f_frsize > 0 ? static_cast<std::int64_t>(vfs.f_frsize) : 4096;
}

// Whether the folder of destination has room for `copies` copies of the package: refused
// before the review or the stage is taken, a full disk leaves it to be committed again once
// there is room.
base::Status checkFreeSpace(const std::string& package, const std::string& destination, int copies) {
  MOLVEK_ASSIGN_OR_RETURN(struct statvfs vfs, fileSystemOf(base::Dir(destination)));
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t need, treeBytes(package, blockSize(vfs)));
  need *= copies;
  const auto room = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  if (room < need) return base::Unexpected(insufficientSpace(need));
  return base::OkStatus();
}

}  // namespace

base::Result<Service::reviewRecord> Service::takeReview(std::string_view id, std::string_view kind) {
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
  if (!rec->decision) return coded("IMPORT_REVIEW_ANALYSIS_REQUIRED");
  if (staged_.size() >= kMaxStages) return base::Unexpected(base::Error("too many staged imports"));
  auto node = reviews_.extract(reviews_.find(id));
  payloadBytes_ -= node.mapped().payload.size();
  return std::move(node.mapped());
}

base::Result<StagedMaterializeResult> Service::StageMaterialize(std::string_view id, std::string_view kind,
                                                                std::string_view destination) {
  // Room for the stage and the copy put in place, judged before the review is taken.
  std::string reviewed;
  {
    std::lock_guard lock(mu_);
    if (auto rec = getRecordLocked(id, kind)) reviewed = (*rec)->sourceDir;
  }
  if (auto abs = base::Abs(destination); abs && !reviewed.empty()) {
    MOLVEK_RETURN_IF_ERROR(checkFreeSpace(reviewed, base::Clean(*abs), 2));
  }
  MOLVEK_ASSIGN_OR_RETURN(auto rec, takeReview(id, kind));
  // The review is out of the table: whatever fails from here ends it.
  auto fail = [&](base::Error err) {
    cleanupReviewTempDir(rec.kind, rec.tempDir);
    return base::Unexpected(std::move(err));
  };
  // A review without a snapshot of the service's own has nothing that was reviewed.
  if (rec.manifest.empty() || rec.sourceDir.empty()) return fail(codedErr("IMPORT_REVIEW_SNAPSHOT_CHANGED"));
  auto abs = base::Abs(destination);
  if (!abs) return fail(abs.error());
  const std::string dest = base::Clean(*abs);
  auto made = makeTempDirIn(base::Dir(dest), "." + base::Base(dest) + ".import-");
  if (!made) return fail(made.error());
  const std::string staging = std::move(*made);
  const std::string package = base::Join(staging, "package");
  auto manifest = runSnapshotCopy(rec.sourceDir, package, DefaultLimits, true);
  if (!manifest) {
    (void)removeBeneathParent(staging);
    return fail(manifest.error());
  }
  if (rec.manifest.empty() || *manifest != rec.manifest) {
    (void)removeBeneathParent(staging);
    return fail(codedErr("IMPORT_REVIEW_SNAPSHOT_CHANGED"));
  }
  std::string stage_id = newRandomUUID();
  {
    std::lock_guard lock(mu_);
    staged_.insert_or_assign(
        stage_id,
        stagedRecord{.kind = rec.kind,
                     .reviewTempDir = rec.tempDir,
                     .stagingDir = staging,
                     .stagedPackage = package,
                     .reviewedPackage = rec.sourceDir,
                     .destination = dest,
                     .manifest = rec.manifest,
                     .expiresAt = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.TTL)});
    ++generation_;
  }
  wake_.notify_all();
  return StagedMaterializeResult{.StageID = std::move(stage_id), .StagedPackage = package, .Payload = rec.payload};
}

base::Result<CommitMaterializeResult> Service::CommitMaterialize(std::string_view stage_id) {
  std::string package, destination;
  {
    std::lock_guard lock(mu_);
    auto it = staged_.find(stage_id);
    if (it == staged_.end()) return coded("IMPORT_REVIEW_NOT_FOUND");
    package = it->second.reviewedPackage;
    destination = it->second.destination;
  }
  MOLVEK_RETURN_IF_ERROR(checkFreeSpace(package, destination, 1));
  stagedRecord st;
  {
    std::lock_guard lock(mu_);
    auto it = staged_.find(stage_id);
    if (it == staged_.end()) return coded("IMPORT_REVIEW_NOT_FOUND");
    st = std::move(it->second);
    staged_.erase(it);
  }
  base::ScopeExit at_exit([&st] {
    (void)removeBeneathParent(st.stagingDir);
    cleanupReviewTempDir(st.kind, st.reviewTempDir);
  });
  auto hook = [&](CommitStep step, std::string_view path) -> base::Status {
    return options_.CommitHook ? options_.CommitHook(step, path) : base::OkStatus();
  };
  const std::shared_ptr<void> held =
      options_.LockDestination ? options_.LockDestination(st.kind, st.destination) : nullptr;
  if (now() >= st.expiresAt) return coded("IMPORT_REVIEW_EXPIRED");
  // The staged folder was handed out: what is put in place is a copy of it, made into a folder
  // of the service's own and hashed as it is written, so a file changed, linked or swapped in
  // the staged folder during the commit cannot reach the destination unchecked.
  const PreparedFiles prepared = options_.Prepared ? options_.Prepared(st.kind) : PreparedFiles{};
  // What stands at the destination is moved aside only when it is this user's own.
  if (inDataFolder(st.destination)) MOLVEK_RETURN_IF_ERROR(base::CheckOwnEntryBeneath(st.destination));
  MOLVEK_ASSIGN_OR_RETURN(const std::string install_dir,
                          makeTempDirIn(base::Dir(st.destination), "." + base::Base(st.destination) + ".import-"));
  base::ScopeExit drop_install([&install_dir] { (void)removeBeneathParent(install_dir); });
  const std::string install = base::Join(install_dir, "package");
  auto installing = runSnapshotCopy(stagedSource(st.stagedPackage), install, DefaultLimits, true,
                                    /*refuse_hard_links=*/true);
  if (!installing) {
    if (base::ErrnoOf(installing.error()) == ENOSPC || base::ErrnoOf(installing.error()) == EDQUOT) {
      auto vfs = fileSystemOf(base::Dir(st.destination));
      auto need = treeBytes(st.reviewedPackage, vfs ? blockSize(*vfs) : 4096);
      return base::Unexpected(need ? insufficientSpace(*need).WithCause(installing.error()) : installing.error());
    }
    return coded("IMPORT_REVIEW_SNAPSHOT_CHANGED");
  }
  if (!sameAsReviewed(st.manifest, *installing, prepared)) return coded("IMPORT_REVIEW_SNAPSHOT_CHANGED");
  // The one file preparation may change is still a file: a folder or a link in its place is a
  // changed snapshot, not a failure of the installer.
  if (!prepared.Rewritten.empty()) {
    auto st_rewritten = lstatEntry(base::Join(install, prepared.Rewritten));
    if (st_rewritten ? !st_rewritten->IsRegular() : !base::IsNotExist(st_rewritten.error())) {
      return coded("IMPORT_REVIEW_SNAPSHOT_CHANGED");
    }
  }
  // The reviewed bytes of the rewritten file, proved against the manifest.
  std::optional<std::string> reviewed_rewritten;
  if (!prepared.Rewritten.empty()) {
    const auto lines = manifestEntries(st.manifest);
    if (auto it = lines.find(prepared.Rewritten); it != lines.end()) {
      auto text = base::ReadCallerFile(base::Join(st.reviewedPackage, prepared.Rewritten),
                                       static_cast<std::size_t>(DefaultLimits.MaxFileBytes));
      if (!text || it->second != ":" + sha256Hex(*text)) return coded("IMPORT_REVIEW_SNAPSHOT_CHANGED");
      reviewed_rewritten = std::move(*text);
    }
  }
  if (options_.BeforeInstall) {
    MOLVEK_RETURN_IF_ERROR(options_.BeforeInstall(st.kind, install, st.destination, reviewed_rewritten));
  }
  const std::string backup = base::Sprintf("%s.import-backup-%s", st.destination, newRandomUUID());
  bool moved = false;
  if (lstatEntry(st.destination)) {
    MOLVEK_RETURN_IF_ERROR(hook(CommitStep::kBackupRename, backup));
    MOLVEK_RETURN_IF_ERROR(renameEntry(st.destination, backup));
    moved = true;
  }
  base::Status installed = hook(CommitStep::kInstallRename, st.destination);
  if (installed) installed = renameEntry(install, st.destination);
  if (!installed) {
    if (moved) {
      if (auto exists = lstatEntry(st.destination); !exists && base::IsNotExist(exists.error())) {
        (void)renameEntry(backup, st.destination);
      }
    }
    return base::Unexpected(installed.error());
  }
  CommitMaterializeResult out{.OK = true, .BackupWarning = ""};
  if (moved) {
    base::Status removed = hook(CommitStep::kBackupRemove, backup);
    if (removed) removed = removeBeneathParent(backup);
    if (!removed) out.BackupWarning = removed.error().Message();
  }
  return out;
}

void Service::AbortMaterialize(std::string_view stage_id) {
  std::optional<stagedRecord> st;
  {
    std::lock_guard lock(mu_);
    auto it = staged_.find(stage_id);
    if (it == staged_.end()) return;
    st = std::move(it->second);
    staged_.erase(it);
  }
  (void)removeBeneathParent(st->stagingDir);
  cleanupReviewTempDir(st->kind, st->reviewTempDir);
}

base::Result<MaterializeResult> Service::Materialize(std::string_view id, std::string_view kind,
                                                     std::string_view destination) {
  MOLVEK_ASSIGN_OR_RETURN(auto staged, StageMaterialize(id, kind, destination));
  MOLVEK_ASSIGN_OR_RETURN(auto committed, CommitMaterialize(staged.StageID));
  return MaterializeResult{.Payload = std::move(staged.Payload), .BackupWarning = std::move(committed.BackupWarning)};
}

base::Status Service::DiscardReview(std::string_view id, std::string_view kind) {
  {
    std::lock_guard lock(mu_);
    MOLVEK_ASSIGN_OR_RETURN(auto* rec, getRecordLocked(id, kind));
    (void)rec;
    removeRecordLocked(reviews_.find(id));
  }
  return base::OkStatus();
}

void Service::SweepExpired(std::chrono::system_clock::time_point at) {
  std::vector<stagedRecord> stages;
  {
    std::lock_guard lock(mu_);
    for (auto it = reviews_.begin(); it != reviews_.end();) {
      auto next = std::next(it);
      if (it->second.expiresAt <= at) removeRecordLocked(it);
      it = next;
    }
    stages = takeExpiredStagesLocked(at);
    dropExpiredSnapshotsLocked(at);
  }
  for (const auto& st : stages) {
    (void)removeBeneathParent(st.stagingDir);
    cleanupReviewTempDir(st.kind, st.reviewTempDir);
  }
}

void Service::Close() {
  std::map<std::string, stagedRecord, std::less<>> stages;
  {
    std::lock_guard lock(mu_);
    while (!reviews_.empty()) removeRecordLocked(reviews_.begin());
    dropExpiredSnapshotsLocked(std::chrono::system_clock::time_point::max());
    stages.swap(staged_);
  }
  for (auto& [id, st] : stages) {
    (void)removeBeneathParent(st.stagingDir);
    cleanupReviewTempDir(st.kind, st.reviewTempDir);
  }
}

}  // namespace molvek::importreview
