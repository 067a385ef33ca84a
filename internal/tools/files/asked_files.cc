#include "internal/tools/files/asked_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/path.h"

namespace molvek::tools {
namespace {

const base::ContextKey<std::shared_ptr<const askedFiles>> kHiddenFilesKey;

// The most names a command's result lists of what was hidden from it.
constexpr std::size_t kNoteNamesMax = 20;

struct walkState {
  const AskedFileJudge& asks;
  std::size_t max_entries;
  std::size_t entries = 0;
  askedFiles out;

  void Stop(std::string why) {
    if (!out.whole) return;
    out.whole = false;
    out.stopped = std::move(why);
  }
};

// Walks the folder open at dfd (taken over), named path; each folder below is opened beneath
// its parent's descriptor through no link, so a folder swapped for a link mid-walk is not left.
void WalkAt(int dfd, const std::string& path, int depth, walkState& w) {
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    w.Stop(base::Sprintf("%s could not be listed", path));
    return;
  }
  errno = 0;
  while (w.out.whole) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) w.Stop(base::Sprintf("%s could not be listed", path));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++w.entries > w.max_entries) {
      w.Stop(base::Sprintf("more than %d entries", static_cast<int>(w.max_entries)));
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      w.Stop(base::Sprintf("%s/%s could not be read", path, name));
      break;
    }
    const std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      if (depth + 1 > kAskedWalkDepth) {
        w.Stop(base::Sprintf("%s lies deeper than %d folders", child, kAskedWalkDepth));
        break;
      }
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // A folder the user may not read is one no command of the user's reads either.
        if (errno == EACCES || errno == ENOENT) continue;
        w.Stop(base::Sprintf("%s could not be opened", child));
        break;
      }
      WalkAt(sub, child, depth + 1, w);
    } else if (S_ISREG(st.st_mode) && w.asks(child, st)) {
      w.out.files.push_back(child);
    }
  }
  ::closedir(d);
}

}  // namespace

askedFiles AskedFilesBeneath(const std::string& folder, const AskedFileJudge& asks, std::size_t max_entries) {
  walkState w{asks, max_entries};
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    // A folder that is not there holds nothing; one that cannot be resolved is not known.
    if (errno != ENOENT) w.Stop(base::Sprintf("%s could not be resolved", folder));
    return std::move(w.out);
  }
  const std::string real(resolved);
  std::free(resolved);
  const int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) w.Stop(base::Sprintf("%s could not be opened", real));
    return std::move(w.out);
  }
  WalkAt(fd, real, 0, w);
  std::sort(w.out.files.begin(), w.out.files.end());
  w.out.files.erase(std::unique(w.out.files.begin(), w.out.files.end()), w.out.files.end());
  return std::move(w.out);
}

base::Context WithHiddenFiles(const base::Context& ctx, std::shared_ptr<const askedFiles> files) {
  return base::WithValue(ctx, kHiddenFilesKey, std::move(files));
}

const askedFiles* HiddenFilesFrom(const base::Context& ctx) {
  const std::shared_ptr<const askedFiles>* files = ctx.Value(kHiddenFilesKey);
  return files == nullptr ? nullptr : files->get();
}

std::string HiddenFilesNote(const std::vector<std::string>& files, const std::string& base) {
  if (files.empty()) return {};
  std::string names;
  for (std::size_t i = 0; i < files.size() && i < kNoteNamesMax; ++i) {
    std::string shown = files[i];
    if (!base.empty() && shown.size() > base.size() && shown.starts_with(base) && shown[base.size()] == '/') {
      shown = shown.substr(base.size() + 1);
    }
    names += (names.empty() ? "" : ", ") + shown;
  }
  if (files.size() > kNoteNamesMax) names += base::Sprintf(" and %d more", static_cast<int>(files.size() - kNoteNamesMax));
  return "HIDDEN_FILES: these files of the command's folders hold credentials and were empty to it: " + names +
         ". To let a command read one, name it on the command line (for instance `: .env; npm test`); the user is "
         "asked once.";
}

}  // namespace molvek::tools
