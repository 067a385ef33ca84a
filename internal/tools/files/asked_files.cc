#include "internal/tools/files/asked_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/tools/files/home_places.h"

namespace molvek::tools {
namespace {

const base::ContextKey<std::shared_ptr<const askedFiles>> kHiddenFilesKey;

// The most names a command's result lists of what was hidden from it.
constexpr std::size_t kNoteNamesMax = 20;

// A folder being listed: its stream of names, and the length of its path in the walk's path.
struct openFolder {
  DIR* dir;
  std::size_t path_len;
  dev_t dev;  // its device, which its files mostly share
};

dev_t DeviceOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_dev : 0;
}

}  // namespace

askedFiles AskedFilesBeneath(const std::string& folder, const AskedFileJudge& asks, std::size_t max_entries,
                             const std::function<bool(const std::string& real)>& hidden_whole) {
  askedFiles out;
  auto stop = [&](std::string why) {
    if (!out.whole) return;
    out.whole = false;
    out.stopped = std::move(why);
  };
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    // A folder that is not there holds nothing; one that cannot be resolved is not known.
    if (errno != ENOENT) stop(base::Sprintf("%s could not be resolved", folder));
    return out;
  }
  const std::string real(resolved);
  std::free(resolved);
  const int root_fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) {
    if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) stop(base::Sprintf("%s could not be opened", real));
    return out;
  }
  DIR* root_dir = ::fdopendir(root_fd);
  if (root_dir == nullptr) {
    ::close(root_fd);
    stop(base::Sprintf("%s could not be listed", real));
    return out;
  }
  // Depth first, one open folder per level and one path for all: what a walk holds is its
  // depth's folders, however many entries they list.
  std::string path = real == "/" ? std::string() : real;
  std::vector<openFolder> open{{root_dir, path.size(), DeviceOf(root_fd)}};
  std::size_t entries = 0;
  while (!open.empty() && out.whole) {
    const openFolder& at = open.back();
    path.resize(at.path_len);
    errno = 0;
    const dirent* e = ::readdir(at.dir);
    if (e == nullptr) {
      if (errno != 0) stop(base::Sprintf("%s could not be listed", path.empty() ? "/" : path));
      ::closedir(at.dir);
      open.pop_back();
      continue;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > max_entries) {
      stop(base::Sprintf("more than %d entries", static_cast<int>(max_entries)));
      break;
    }
    const int dfd = ::dirfd(at.dir);
    path += '/';
    path += name;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      // A file system that does not say a name's type in its listing.
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        stop(base::Sprintf("%s could not be read", path));
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (hidden_whole && hidden_whole(path)) continue;
      if (open.size() > static_cast<std::size_t>(kAskedWalkDepth)) {
        stop(base::Sprintf("%s is more than %d folders deep", path, kAskedWalkDepth));
        break;
      }
      const int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // A folder the user may not read is one no command of the user's reads either.
        if (errno == EACCES || errno == ENOENT) continue;
        stop(base::Sprintf("%s could not be opened", path));
        break;
      }
      DIR* sub_dir = ::fdopendir(sub);
      if (sub_dir == nullptr) {
        ::close(sub);
        stop(base::Sprintf("%s could not be listed", path));
        break;
      }
      open.push_back({sub_dir, path.size(), DeviceOf(sub)});
    } else if (type == DT_REG) {
      // The judge reads the file's status and then its kept verdict: the lookup's cache misses
      // overlap the status's system call.
      PrefetchRememberedCredential(at.dev, e->d_ino);
      if (!asks(path, dfd, e->d_name)) continue;
      if (out.files.size() >= kAskedWalkFound) {
        stop(base::Sprintf("more than %d files to hide", static_cast<int>(kAskedWalkFound)));
        break;
      }
      out.files.push_back(path);
    }
  }
  for (const openFolder& f : open) ::closedir(f.dir);
  std::sort(out.files.begin(), out.files.end());
  out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
  return out;
}

base::Context WithHiddenFiles(const base::Context& ctx, std::shared_ptr<const askedFiles> files) {
  return base::WithValue(ctx, kHiddenFilesKey, std::move(files));
}

const askedFiles* HiddenFilesFrom(const base::Context& ctx) {
  const std::shared_ptr<const askedFiles>* files = ctx.Value(kHiddenFilesKey);
  return files == nullptr ? nullptr : files->get();
}

namespace {

std::string NoteNames(const std::vector<std::string>& paths, const std::string& base) {
  std::string names;
  for (std::size_t i = 0; i < paths.size() && i < kNoteNamesMax; ++i) {
    std::string shown = paths[i];
    if (!base.empty() && shown.size() > base.size() && shown.starts_with(base) && shown[base.size()] == '/') {
      shown = shown.substr(base.size() + 1);
    }
    names += (names.empty() ? "" : ", ") + shown;
  }
  if (paths.size() > kNoteNamesMax) names += base::Sprintf(" and %d more", static_cast<int>(paths.size() - kNoteNamesMax));
  return names;
}

}  // namespace

std::string HiddenFilesNote(const std::vector<std::string>& files, const std::string& base,
                            const std::vector<std::string>& folders) {
  if (files.empty() && folders.empty()) return {};
  std::string note = "HIDDEN_FILES:";
  if (!files.empty()) {
    note += " these files of the command's folders hold credentials and were empty to it: " + NoteNames(files, base) + ".";
  }
  if (!folders.empty()) {
    note += " These folders were too many entries deep to be checked for credentials and were empty to it: " +
            NoteNames(folders, base) + ".";
  }
  return note + " To let a command read one, name it on the command line (for instance `: .env; npm test`); the "
                "user is asked once.";
}

std::string HiddenWholeFoldersNote(const std::vector<std::string>& folders, const std::string& base) {
  if (folders.empty()) return {};
  return "HIDDEN_FOLDERS: the command's folders hold more files with credentials than the sandbox hides one by one, "
         "so these folders, which hold the most of them, were empty and read-only to it, with all else they hold: " +
         NoteNames(folders, base) + ".";
}

}  // namespace molvek::tools
