#include "internal/permission/home_view_keys.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "internal/permission/builtin_rules.h"
#include "internal/permission/path_match.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/files/verdict_index.h"

namespace molvek::permission {
namespace {

// How often the same folders are read again for what changed in them: a package downloaded into
// a cache is judged within this of the next command.
constexpr std::int64_t kPassIntervalNs = std::int64_t{30} * 1000000000;

// The pass yields the machine to everything else, its reads too: the kernel's I/O scheduler gives
// a thread of the lowest priority the lowest of its class.
void RunAtIdlePriority() { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19); }

// The most files of the home view whose verdicts a pass keeps (a record of 48 bytes each): past
// it a file is read again by each pass.
constexpr std::size_t kKeptMax = std::size_t{1} << 20;

// The verdicts of the home view's files, kept apart from those of the run's folders (which every
// process holds from its start): read from their own file by each pass and let go after it, so a
// process holds none of them between passes and they never crowd the run's folders' out.
std::string KeptPath() {
  const std::string walk = tools::KeptCredentialVerdictsPath();
  return walk.empty() ? std::string() : walk.substr(0, walk.rfind('/') + 1) + "home-view-verdicts";
}

bool SameFile(const tools::verdictRecord& a, const tools::verdictRecord& b) { return a.dev == b.dev && a.ino == b.ino; }
bool Before(const tools::verdictRecord& a, const tools::verdictRecord& b) {
  return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
}

// One pass's judge of a file's bytes: a file whose status is as a kept record says is not read.
class keptVerdicts {
 public:
  explicit keptVerdicts(std::vector<tools::verdictRecord> kept) : kept_(std::move(kept)) {
    std::sort(kept_.begin(), kept_.end(), Before);
    now_.reserve(std::min(kept_.size() + 1024, kKeptMax));
  }

  // Whether the regular file name in dfd holds a private key. A file past what is read through
  // is left to its name: a cache's gigabyte is a program or an archive, and counting it as a key
  // would hide a toolchain's library.
  bool HoldsKey(int dfd, const char* name, std::int64_t start_ns, std::int64_t step_ns) {
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
        tools::TooLargeToJudge(st)) {
      return false;
    }
    tools::verdictRecord r{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_size,
                           Nanos(st.st_mtim), Nanos(st.st_ctim), false};
    const auto at = std::lower_bound(kept_.begin(), kept_.end(), r, Before);
    if (at != kept_.end() && SameFile(*at, r) && at->size == r.size && at->mtime_ns == r.mtime_ns &&
        at->ctime_ns == r.ctime_ns) {
      Keep(*at);
      return at->held;
    }
    const int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // The verdict is the opened file's, kept under its own status: a name given to another file
    // since it was listed is judged as that file.
    struct stat now {};
    const bool judged = ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && !tools::TooLargeToJudge(now);
    const bool held = judged && tools::ReadHoldsPrivateKey(fd, now);
    ::close(fd);
    changed_ = true;
    // A file changed within the clock's step of now may change again unseen by its times.
    if (judged && tools::TimesSettled(now, start_ns, step_ns)) {
      Keep({static_cast<std::uint64_t>(now.st_dev), static_cast<std::uint64_t>(now.st_ino), now.st_size,
            Nanos(now.st_mtim), Nanos(now.st_ctim), held});
    }
    return held;
  }

  // Whether the records differ from those the pass began with.
  bool Changed() const { return changed_ || now_.size() != kept_.size(); }
  std::vector<tools::verdictRecord>& Now() { return now_; }

 private:
  static std::int64_t Nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  void Keep(const tools::verdictRecord& r) {
    if (now_.size() < kKeptMax) now_.push_back(r);
  }

  std::vector<tools::verdictRecord> kept_;
  std::vector<tools::verdictRecord> now_;
  bool changed_ = false;
};

}  // namespace

homeViewKeys::~homeViewKeys() = default;

std::vector<std::string> homeViewKeys::Found(const std::vector<shownFolder>& folders,
                                             const std::vector<std::string>& private_places) {
  std::lock_guard lock(mu_);
  const bool changed = folders != judged_;
  if (!folders.empty() && (asked_ || changed || (!running_ && tools::WallClockNs() - began_ns_ >= kPassIntervalNs))) {
    next_ = folders;
    next_private_ = private_places;
    asked_ = asked_ || changed || !running_;
    if (!worker_.joinable()) {
      // A thread that cannot start leaves the folders to their names, as before any pass; the
      // next command tries again.
      try {
        worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
      } catch (const std::system_error&) {
        asked_ = false;
      }
    }
    cv_.notify_all();
  }
  std::vector<std::string> out;
  for (const std::string& f : found_) {
    if (std::any_of(folders.begin(), folders.end(), [&](const shownFolder& d) { return pathIsInsideBoundary(f, d.shown); })) {
      out.push_back(f);
    }
  }
  return out;
}

void homeViewKeys::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !asked_ && !running_; });
}

void homeViewKeys::Stop() {
  std::jthread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  // Joined as it goes, outside the lock the thread takes.
  worker.request_stop();
}

void homeViewKeys::Loop(std::stop_token stop) {
  RunAtIdlePriority();
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [&] { return asked_; })) {
    asked_ = false;
    running_ = true;
    judged_ = next_;
    began_ns_ = tools::WallClockNs();
    const std::vector<shownFolder> folders = judged_;
    const std::vector<std::string> private_places = next_private_;
    lock.unlock();
    std::vector<std::string> found = Pass(folders, private_places, stop);
    lock.lock();
    if (stop.stop_requested()) {
      judged_.clear();  // a pass cut short: the next Found asks for one again
    } else {
      found_ = std::move(found);
    }
    running_ = false;
    cv_.notify_all();
  }
  asked_ = running_ = false;
  cv_.notify_all();
}

std::vector<std::string> homeViewKeys::Pass(const std::vector<shownFolder>& folders,
                                            const std::vector<std::string>& private_places,
                                            const std::stop_token& stop) {
  // Once stopped, no folder is entered more: a process that ends does not wait for the walk.
  auto hidden_whole = [&](const std::string& real) {
    return stop.stop_requested() || std::binary_search(private_places.begin(), private_places.end(), real);
  };
  const std::string path = KeptPath();
  keptVerdicts verdicts(path.empty() ? std::move(unkept_) : tools::ReadVerdictIndex(path, kKeptMax));
  const std::int64_t start = tools::WallClockNs();
  const std::int64_t step = tools::CoarseClockStepNs();
  std::vector<std::string> out;
  for (const shownFolder& folder : folders) {
    // The folder of the files met last, and whether its way below the shown folder has a
    // credential folder's name.
    std::string dir;
    bool named_dir = false;
    tools::askedFiles found = tools::AskedFilesBeneath(
        folder.real,
        [&](const std::string& real, int dfd, const char* name) {
          if (stop.stop_requested()) return false;
          const std::string_view at = std::string_view(real).substr(0, real.rfind('/'));
          if (at != dir) {
            dir.assign(at);
            named_dir = dir.size() > folder.real.size() &&
                        placeRule::namedFolder(std::string_view(dir).substr(folder.real.size() + 1));
          }
          return named_dir || placeRule::namedFile(name) || verdicts.HoldsKey(dfd, name, start, step);
        },
        tools::kAskedWalkEntries, hidden_whole);
    if (stop.stop_requested()) return {};
    for (const std::string& real : found.files) {
      if (pathIsInsideBoundary(real, folder.real)) out.push_back(folder.shown + real.substr(folder.real.size()));
    }
  }
  // The records only spare reading: a failed write costs the next pass a read, nothing more.
  if (path.empty()) {
    unkept_ = std::move(verdicts.Now());
  } else if (verdicts.Changed()) {
    (void)tools::ReplaceVerdictIndex(path, verdicts.Now());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

homeViewKeys& HomeViewKeys() {
  static homeViewKeys judge;
  return judge;
}

}  // namespace molvek::permission
