/*
 * Keeps the cron jobs as one JSON list and changes it by whole rewrites: a store operation takes
 * the mutex, reads and decodes the list, alters its own copy and writes it all back. Underneath, a
 * storage object turns a fixed name into text, either in a local folder or through tool calls to a
 * host. A missing or blank file means no jobs, while one that cannot be read or parsed is an
 * error, so it is not replaced by a shorter list. DefaultStore hands stores on the same path one
 * mutex.
 */
#include "internal/cron/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/legacycodec/write.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::cron {

namespace lc = legacycodec;

const base::Error ErrJobNotFound("cron job not found");

namespace {

std::atomic<std::uint64_t> temp_counter{0};

base::Error refusedName(std::string_view name) {
  return base::Error(base::Sprintf("invalid cron storage path: %s", name));
}

std::string osText(const base::Error& err) { return tools::LegacyIOError(err); }

// The first 12 hexadecimal digits of a fresh version-4 UUID.
std::string uuid12() {
  // The dash after the eighth digit is skipped: 0f8c2a1b-93de-4... gives 0f8c2a1b93de. The twelve
  // digits end just before the version digit, so all of them are random.
  std::string hex;
  for (char c : base::NewUUIDv4()) {
    if (c != '-') hex.push_back(c);
    if (hex.size() == 12) break;
  }
  return hex;
}

}  // namespace

std::string joinName(std::string_view root, std::string_view name) {
  if (root.empty()) return std::string(name);
  std::string out(root);
  if (!root.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

std::string FormatChronoRFC3339UTC(base::SysTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t frac = ns % 1000000000;
  // The remainder takes the sign of the dividend, so a time before 1970 can give a negative one: 1
  // ns before the epoch is -1, which becomes 999999999.
  if (frac < 0) frac += 1000000000;
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 ns takes 3, 1500000 ns
  // takes 6 and 1 ns takes 9.
  const int digits = frac == 0 ? 0 : frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
  return base::FormatRFC3339Fraction(t, std::chrono::seconds(0), digits, false, false);
}

// --- Local storage ---

std::shared_ptr<localDirStorage> NewLocalDirStorage(std::string root) {
  return std::make_shared<localDirStorage>(std::move(root), std::string(kJobsFile));
}

// Splits the path of a jobs file into folder and file name: "jobs.json" gives the folder ".",
// "/jobs.json" gives "/", and "/d/jobs.json/" gives "/d". A last part that ValidName turns down is
// replaced by kJobsFile in the same folder.
std::shared_ptr<localDirStorage> localJobsFileStorage(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  std::string root;
  std::string_view last;
  if (const std::size_t slash = path.rfind('/'); slash == std::string_view::npos) {
    root = ".";
    last = path;
  } else {
    root = slash == 0 ? "/" : std::string(path.substr(0, slash));
    last = path.substr(slash + 1);
  }
  return std::make_shared<localDirStorage>(std::move(root), ValidName(last) ? std::string(last) : std::string(kJobsFile));
}

base::Result<std::string> localDirStorage::resolve(std::string_view name) const {
  if (!ValidName(name)) return base::Unexpected(refusedName(name));
  // Only the jobs name is mapped to this storage's own file; other names, such as the import
  // marker, are used as they are in the same folder.
  return joinName(root_, name == kJobsFile ? std::string_view(jobs_file_) : name);
}

base::Result<std::optional<std::string>> localDirStorage::Read(const base::Context&, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(std::string path, resolve(name));
  // A job file runs prompts with approvals lifted: one that another user could have written is
  // never read as ours. Opened beneath the held data folder through no link and without
  // blocking, and checked on the descriptor: a FIFO in the file's place would hold the read,
  // and with it the store's lock, for good.
  // Nor one its group may write.
  base::Result<std::string> data = [&]() -> base::Result<std::string> {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(base::Dir(path)));
    struct stat st{};
    if (::fstatat(dir.Fd(), base::Base(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return base::Unexpected(base::PathError("read", path, EISDIR));
    }
    MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, O_RDONLY));
    MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(path, f.Fd()));
    return base::ReadRegularFile(f, path, kMaxJobFileBytes);
  }();
  if (!data) {
    // No file, or no folder yet, is not a failure: the empty optional lets the store begin with no
    // jobs.
    if (base::IsNotExist(data.error())) return std::optional<std::string>();
    // What the folder's judgement refused is said so; a failing read keeps its system text.
    if (base::ErrnoOf(data.error()) != 0 || base::Is(data.error(), base::ErrSizeLimit()) ||
        base::Is(data.error(), base::ErrNotRegularFile())) {
      return base::Unexpected(base::Sprintf("read cron store: %s", osText(data.error())));
    }
    return base::Unexpected(base::Sprintf("read cron store: refused: %s", data.error().Message()));
  }
  if (!base::ValidUTF8(*data)) return base::Unexpected("read cron store: stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*data));
}

base::Status localDirStorage::Write(const base::Context&, std::string_view name, std::string_view text) {
  MOLVEK_ASSIGN_OR_RETURN(std::string path, resolve(name));
  if (auto dir = base::OpenOwnDir(base::Dir(path), /*create=*/true); !dir) {
    return base::Unexpected(base::Sprintf("create cron store dir: %s", osText(dir.error())));
  }
  // The temporary file is flushed before the rename and removed when the write fails, so a
  // crash leaves the previous file, never a torn one.
  bool renaming = false;
  base::OwnWriteOptions opts;
  opts.temp_name = [](std::string_view file, std::string_view) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return base::Sprintf(".%s.%d.%d.%d.tmp", file, static_cast<long long>(getpid()), static_cast<long long>(nanos),
                         temp_counter.fetch_add(1));
  };
  // The flag is set before fault is asked, so a failure that fault returns at kBeforeRename
  // already counts as a commit failure.
  opts.fault = [this, &renaming](base::AtomicWriteStep step) -> base::Status {
    if (step == base::AtomicWriteStep::kBeforeRename) renaming = true;
    if (fault) return fault(step);
    return base::OkStatus();
  };
  if (auto st = base::WriteOwnFileAtomic(path, text, opts); !st) {
    if (!renaming) return base::Unexpected(base::Sprintf("write cron tmp store: %s", osText(st.error())));
    // The folder's synchronisation failing after the rename leaves the new file in place.
    return base::Unexpected(base::Sprintf("commit cron store: %s", osText(st.error())));
  }
  return base::OkStatus();
}

base::Result<bool> localDirStorage::Exists(const base::Context&, std::string_view name) {
  MOLVEK_ASSIGN_OR_RETURN(std::string path, resolve(name));
  return base::OwnEntryExists(path);
}

std::string localDirStorage::DisplayPath(std::string_view name) const {
  base::Result<std::string> path = resolve(name);
  return path ? *path : std::string(name);
}

// --- Host storage ---

base::Result<lc::Object> hostStorage::call(const base::Context& ctx, std::string_view method,
                                           const lc::Object& params) {
  session::HostCallResult r =
      caller_ ? caller_->CallHostTool(ctx, "cron.store", method, base::RawJSON(lc::ToString(lc::Any(params))))
              : session::HostCallResult{.Failed = true};
  if (r.Failed) {
    if (!r.Text.empty()) return base::Unexpected(r.Text);
    return base::Unexpected(base::Sprintf("%s failed", method));
  }
  base::Result<lc::Any> reply = lc::Parse(r.Text);
  if (!reply) return base::Unexpected(base::Sprintf("%s: invalid host reply: %v", method, reply.error()));
  // A reply that is valid JSON but no object becomes an empty object: Write accepts it, while Read
  // and Exists then report their missing field.
  if (const lc::Object* obj = reply->AsObject()) return *obj;
  return lc::Object();
}

base::Result<std::optional<std::string>> hostStorage::Read(const base::Context& ctx, std::string_view name) {
  if (!ValidName(name)) return base::Unexpected(refusedName(name));
  MOLVEK_ASSIGN_OR_RETURN(lc::Object reply, call(ctx, "cron.store.read", lc::Object{{"path", std::string(name)}}));
  const lc::Any* text = reply.Find("text");
  // Null says that there is no file. A missing or mistyped field is an error instead, because
  // taking it for no file would let the next save drop the stored jobs.
  if (text && text->IsNull()) return std::optional<std::string>();
  if (text && text->AsString()) return std::optional<std::string>(*text->AsString());
  return base::Unexpected("cron.store.read: reply missing text");
}

base::Status hostStorage::Write(const base::Context& ctx, std::string_view name, std::string_view text) {
  if (!ValidName(name)) return base::Unexpected(refusedName(name));
  MOLVEK_RETURN_IF_ERROR(
      call(ctx, "cron.store.write", lc::Object{{"path", std::string(name)}, {"text", std::string(text)}}));
  return base::OkStatus();
}

base::Result<bool> hostStorage::Exists(const base::Context& ctx, std::string_view name) {
  if (!ValidName(name)) return base::Unexpected(refusedName(name));
  MOLVEK_ASSIGN_OR_RETURN(lc::Object reply, call(ctx, "cron.store.exists", lc::Object{{"path", std::string(name)}}));
  const lc::Any* exists = reply.Find("exists");
  if (exists && exists->AsBool()) return *exists->AsBool();
  return base::Unexpected("cron.store.exists: reply missing exists");
}

std::string hostStorage::DisplayPath(std::string_view name) const { return joinName(display_root_, name); }

// --- Store ---

Store::Store(std::shared_ptr<Storage> storage, std::shared_ptr<std::mutex> mu, const base::Clock* clock)
    : storage_(std::move(storage)),
      mu_(mu ? std::move(mu) : std::make_shared<std::mutex>()),
      clock_(clock ? clock : &base::SystemClock()) {}

std::string Store::now() const { return FormatChronoRFC3339UTC(clock_->Now()); }

// The caller holds mu_ here and in saveLocked, from the load through the save; otherwise a change
// made by another thread in between would be overwritten by the older list.
base::Result<std::vector<Job>> Store::loadLocked(const base::Context& ctx) const {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> text, storage_->Read(ctx, kJobsFile));
  if (!text || base::TrimSpace(*text).empty()) return std::vector<Job>();
  base::Result<std::vector<Job>> jobs = decodeJobs(*text);
  if (!jobs) return base::Unexpected(base::Sprintf("parse cron store: %v", jobs.error()));
  return jobs;
}

base::Status Store::saveLocked(const base::Context& ctx, const std::vector<Job>& jobs) const {
  return storage_->Write(ctx, kJobsFile, encodeJobs(jobs));
}

base::Result<std::vector<Job>> Store::Load(const base::Context& ctx) const {
  std::lock_guard lock(*mu_);
  return loadLocked(ctx);
}

base::Result<std::optional<Job>> Store::Get(const base::Context& ctx, std::string_view id) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  for (Job& j : jobs) {
    if (j.ID == id) return std::optional<Job>(std::move(j));
  }
  return std::optional<Job>();
}

base::Result<Job> Store::Create(const base::Context& ctx, const JobConfig& cfg) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  Job job;
  job.ID = "cron_" + uuid12();
  job.Name = cfg.Name;
  job.Prompt = cfg.Prompt;
  job.Schedule = cfg.Schedule;
  job.Enabled = true;
  job.BotID = cfg.BotID;
  job.AgentID = cfg.AgentID;
  job.SessionMode = cfg.SessionMode;
  job.Delivery = cfg.Delivery;
  job.Workspace = cfg.Workspace;
  job.CreatedAt = now();
  job.UpdatedAt = job.CreatedAt;
  jobs.push_back(job);
  MOLVEK_RETURN_IF_ERROR(saveLocked(ctx, jobs));
  return job;
}

base::Result<Job> Store::Update(const base::Context& ctx, std::string_view id,
                                const std::function<void(Job&)>& change) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Job& j) { return j.ID == id; });
  if (it == jobs.end()) return base::Unexpected(base::Errorf("%w: %s", ErrJobNotFound, id));
  // Runs with the mutex held, so change must not call a method of this store that locks it again.
  // A value it gives UpdatedAt is overwritten on the next line.
  change(*it);
  it->UpdatedAt = now();
  MOLVEK_RETURN_IF_ERROR(saveLocked(ctx, jobs));
  return *it;
}

base::Result<bool> Store::Delete(const base::Context& ctx, std::string_view id) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  const std::size_t before = jobs.size();
  std::erase_if(jobs, [&](const Job& j) { return j.ID == id; });
  if (jobs.size() == before) return false;
  MOLVEK_RETURN_IF_ERROR(saveLocked(ctx, jobs));
  return true;
}

// Brings in a list once: the marker makes later calls return early, so a job deleted after the
// import does not come back.
base::Result<ImportAbsentResult> Store::ImportAbsent(const base::Context& ctx, const std::vector<Job>& given) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(bool done, storage_->Exists(ctx, kImportMarker));
  if (done) return ImportAbsentResult{.Added = 0, .AlreadyDone = true};
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  std::set<std::string, std::less<>> ids;
  for (const Job& j : jobs) ids.insert(j.ID);
  std::size_t added = 0;
  for (const Job& j : given) {
    // The insert both checks and records the id, so repeats within given are dropped too: with a
    // stored and a, b, b given, only one b is added.
    if (!ids.insert(j.ID).second) continue;
    jobs.push_back(j);
    ++added;
  }
  // The jobs go in before the marker. If the marker's write fails, the next call runs again and
  // skips the ids already stored; in the reverse order a failed save would leave the import marked
  // as done. The marker is also written when nothing was added.
  if (added > 0) MOLVEK_RETURN_IF_ERROR(saveLocked(ctx, jobs));
  MOLVEK_RETURN_IF_ERROR(storage_->Write(ctx, kImportMarker, now()));
  return ImportAbsentResult{.Added = added, .AlreadyDone = false};
}

// Can be repeated: the result has one job for each given job, in the same order, whether it was
// found by key or added.
base::Result<ImportJobsResult> Store::ImportJobs(const base::Context& ctx, const std::vector<Job>& given) const {
  std::lock_guard lock(*mu_);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, loadLocked(ctx));
  std::set<std::string, std::less<>> ids;
  std::map<std::string, Job, std::less<>> by_key;
  for (const Job& j : jobs) {
    ids.insert(j.ID);
    // Keys are compared trimmed on both sides, so a key stored with blanks around it still
    // finds its job on the next import.
    const std::string_view key = j.LegacyImportKey ? base::TrimSpace(*j.LegacyImportKey) : std::string_view();
    if (!key.empty()) by_key.try_emplace(std::string(key), j);
  }
  ImportJobsResult out;
  for (Job j : given) {
    const std::string key(j.LegacyImportKey ? base::TrimSpace(*j.LegacyImportKey) : std::string_view());
    if (!key.empty()) {
      if (auto it = by_key.find(key); it != by_key.end()) {
        // The stored job is returned as it is, so edits made since the earlier import survive, and
        // it is not counted in Added.
        out.Jobs.push_back(it->second);
        continue;
      }
    }
    // A taken id gets a new one built from up to 24 bytes of the key, or from random digits
    // without a key. For the key old-7 that is cron_import_old-7, then cron_import_old-7_1,
    // cron_import_old-7_2 and so on until one is free.
    if (ids.contains(j.ID)) {
      const std::string base_id = "cron_import_" + (key.empty() ? uuid12() : key.substr(0, 24));
      std::string id = base_id;
      for (int n = 1; ids.contains(id); ++n) id = base::Sprintf("%s_%d", base_id, n);
      j.ID = std::move(id);
    }
    // Recording the id and key at once lets later entries of the same batch see them, so a key
    // given twice adds one job.
    ids.insert(j.ID);
    if (!key.empty()) by_key.insert_or_assign(key, j);
    jobs.push_back(j);
    out.Jobs.push_back(std::move(j));
    ++out.Added;
  }
  if (out.Added > 0) MOLVEK_RETURN_IF_ERROR(saveLocked(ctx, jobs));
  return out;
}

std::string Store::FilePath() const { return storage_->DisplayPath(kJobsFile); }

// --- The default store ---

namespace {

// MOLVEK_HOME is the folder itself, while the other two are parents to which .molvek is added.
// USERPROFILE is looked at only when HOME is not set; an empty HOME gives a .molvek folder
// relative to the working directory.
std::string defaultRoot() {
  if (const char* home = std::getenv("MOLVEK_HOME")) return home;
  if (const char* home = std::getenv("HOME")) return *home ? joinName(home, ".molvek") : ".molvek";
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return joinName(profile, ".molvek");
  return ".molvek";
}

}  // namespace

// The folder is worked out on each call, but stores on one path share a mutex kept here for the
// life of the process. With a mutex each, two stores could load the same list and the later save
// would undo the earlier change.
Store DefaultStore() {
  static std::mutex locks_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  auto storage = NewLocalDirStorage(defaultRoot());
  std::shared_ptr<std::mutex> mu;
  {
    std::lock_guard lock(locks_mu);
    std::shared_ptr<std::mutex>& slot = locks[storage->DisplayPath(kJobsFile)];
    if (!slot) slot = std::make_shared<std::mutex>();
    mu = slot;
  }
  return Store(std::move(storage), std::move(mu));
}

}  // namespace molvek::cron
