#include "internal/permission/home_view_keys.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "internal/permission/builtin_rules.h"
#include "internal/permission/path_match.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/files/home_places.h"

namespace molvek::permission {
namespace {

// How often the same folders are read again for what changed in them: a package downloaded into
// a cache is judged within this of the next command.
constexpr std::int64_t kPassIntervalNs = std::int64_t{30} * 1000000000;

// The pass yields the machine to everything else, its reads too.
void RunAtIdlePriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
  constexpr int kWhoProcess = 1;
  constexpr int kClassIdle = 3;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << 13);
}

// Whether the regular file name in dfd holds a private key, read only when no verdict kept says
// it holds no credential. A file past what is read through is left to its name: a cache's
// gigabyte is a program or an archive, and counting it as a key would hide a toolchain's library.
bool HoldsKey(int dfd, const char* name) {
  struct stat st {};
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
      tools::TooLargeToJudge(st)) {
    return false;
  }
  if (const std::optional<bool> kept = tools::RememberedCredential(st); kept && !*kept) return false;
  const int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat now {};
  const bool held = ::fstat(fd, &now) == 0 && !tools::TooLargeToJudge(now) && tools::FileHoldsPrivateKey(fd, now);
  ::close(fd);
  return held;
}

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
    if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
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
    // What was read is kept for the next pass, of this process or the next.
    tools::SaveCredentialVerdicts();
    lock.lock();
    found_ = std::move(found);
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
          return named_dir || placeRule::namedFile(name) || HoldsKey(dfd, name);
        },
        tools::kAskedWalkEntries, hidden_whole);
    if (stop.stop_requested()) return {};
    for (const std::string& real : found.files) {
      if (pathIsInsideBoundary(real, folder.real)) out.push_back(folder.shown + real.substr(folder.real.size()));
    }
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
