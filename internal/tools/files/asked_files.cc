#include "internal/tools/files/asked_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/path.h"

namespace molvek::tools {
namespace {

const base::ContextKey<std::shared_ptr<const askedFiles>> kHiddenFilesKey;

// The most names a command's result lists of what was hidden from it.
constexpr std::size_t kNoteNamesMax = 20;

// A folder whose files are none the rules ask for by name or content, the walk passes by: the
// home's package stores (what a package manager unpacked), a repository's objects (compressed,
// named by their hashes) and a build's output (marked as a cache, or a CMake build folder). A
// project's own packages (node_modules, a venv's site-packages) are walked: a second name of a
// key laid there is found as anywhere.
constexpr std::string_view kPassedFolders[] = {
    "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache", ".next", ".nuxt", ".turbo", ".parcel-cache", ".gradle",
};
// The same below a parent of its own name: git's, mercurial's and subversion's objects, the
// home's package stores (cargo's, rustup's, maven's, npm's cache, go's modules, NuGet's).
constexpr std::pair<std::string_view, std::string_view> kPassedBelow[] = {
    {".git", "objects"},        {".git", "lfs"},        {".hg", "store"},         {".svn", "pristine"},
    {".cargo", "registry"},     {".cargo", "git"},      {".rustup", "toolchains"}, {".m2", "repository"},
    {".npm", "_cacache"},       {"pkg", "mod"},         {".nuget", "packages"},   {".cache", "go-build"},
    {".cache", "pip"},
};
// The cache directory tag's first bytes (cargo's target folder and other caches write it).
constexpr std::string_view kCacheTag = "Signature: 8a477f597d28d172789f06886806bc55";

// The most folders a walk that stopped at its bound hides whole, each as it is: past it, folders
// are hidden by their parents.
constexpr std::size_t kUnwalkedMax = 128;

bool HasCacheTag(int dfd) {
  const int fd = ::openat(dfd, "CACHEDIR.TAG", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[kCacheTag.size()];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n == static_cast<ssize_t>(sizeof buf) && std::string_view(buf, sizeof buf) == kCacheTag;
}

bool PassedFolder(std::string_view parent_name, std::string_view name, int dfd) {
  if (std::find(std::begin(kPassedFolders), std::end(kPassedFolders), name) != std::end(kPassedFolders)) return true;
  for (const auto& [parent, child] : kPassedBelow) {
    if (parent == parent_name && child == name) return true;
  }
  if (HasCacheTag(dfd)) return true;
  struct stat st {};
  return ::fstatat(dfd, "CMakeCache.txt", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

struct pendingFolder {
  std::string path;  // its real path
  std::string rel;   // relative to the walk's root
  int depth = 0;
};

struct walkState {
  const AskedFileJudge& asks;
  std::size_t max_entries;
  int root_fd = -1;
  std::size_t entries = 0;
  askedFiles out;
  std::vector<pendingFolder> unwalked;  // met but not listed: hidden whole

  void Stop(std::string why) {
    if (!out.whole) return;
    out.whole = false;
    out.stopped = std::move(why);
  }
};

// Opens the folder rel below the walk's root one name at a time, through no link, so that a
// folder swapped for a link meanwhile is not left. -1 with errno set when it cannot be.
int OpenBeneath(int root_fd, std::string_view rel) {
  int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  while (fd >= 0 && !rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fd = next;
  }
  return fd;
}

// Lists one folder, judging its files and queueing its folders. False when the walk's bound was
// met inside it: the folder is then left unwalked.
bool ListFolder(const pendingFolder& f, std::vector<pendingFolder>& queue, walkState& w) {
  const int dfd = OpenBeneath(w.root_fd, f.rel);
  if (dfd < 0) {
    // A folder the user may not read is one no command of the user's reads either.
    if (errno != EACCES && errno != ENOENT) w.Stop(base::Sprintf("%s could not be opened", f.path));
    return true;
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    w.Stop(base::Sprintf("%s could not be listed", f.path));
    return true;
  }
  const std::string own_name = base::Base(f.path);
  const std::size_t queued = queue.size();
  bool listed = true;
  while (w.out.whole) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) w.Stop(base::Sprintf("%s could not be listed", f.path));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++w.entries > w.max_entries) {
      listed = false;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      w.Stop(base::Sprintf("%s/%s could not be read", f.path, name));
      break;
    }
    const std::string child = f.path == "/" ? "/" + std::string(name) : f.path + "/" + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == EACCES || errno == ENOENT) continue;
        w.Stop(base::Sprintf("%s could not be opened", child));
        break;
      }
      const bool passed = PassedFolder(own_name, name, sub);
      ::close(sub);
      if (passed) continue;
      pendingFolder next{child, f.rel.empty() ? std::string(name) : f.rel + "/" + std::string(name), f.depth + 1};
      // Past the walk's depth a folder is hidden whole rather than met.
      (next.depth > kAskedWalkDepth ? w.unwalked : queue).push_back(std::move(next));
    } else if (S_ISREG(st.st_mode) && w.asks(child, st)) {
      w.out.files.push_back(child);
    }
  }
  ::closedir(d);
  if (!listed) queue.resize(queued);  // its folders are hidden with it
  return listed;
}

// The folders left unwalked, hidden whole: a folder inside another goes with it, and past the
// most that are hidden one by one the deepest give way to their parents. None may be the walk's
// root, which would hide every file the command works on: the walk is then not whole.
void HideUnwalked(walkState& w, const std::string& root) {
  std::vector<pendingFolder>& u = w.unwalked;
  auto tidy = [&] {
    std::sort(u.begin(), u.end(), [](const pendingFolder& a, const pendingFolder& b) { return a.path < b.path; });
    std::vector<pendingFolder> kept;
    for (pendingFolder& f : u) {
      if (!kept.empty() && (f.path == kept.back().path || f.path.starts_with(kept.back().path + "/"))) continue;
      kept.push_back(std::move(f));
    }
    u = std::move(kept);
  };
  tidy();
  while (u.size() > kUnwalkedMax) {
    int deepest = 0;
    for (const pendingFolder& f : u) deepest = std::max(deepest, f.depth);
    for (pendingFolder& f : u) {
      if (f.depth != deepest) continue;
      f.path = base::Dir(f.path);
      f.rel = f.depth > 1 ? std::string(base::Dir(f.rel)) : std::string();
      --f.depth;
    }
    tidy();
  }
  for (const pendingFolder& f : u) {
    if (f.depth == 0 || f.path == root) {
      w.Stop(base::Sprintf("more than %d entries", static_cast<int>(w.max_entries)));
      return;
    }
    w.out.folders.push_back(f.path);
  }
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
  w.root_fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (w.root_fd < 0) {
    if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) w.Stop(base::Sprintf("%s could not be opened", real));
    return std::move(w.out);
  }
  // Breadth first, so that a walk cut short by its bound leaves the deepest folders unmet,
  // each of which is then hidden whole.
  std::vector<pendingFolder> level{{real, "", 0}};
  while (!level.empty() && w.out.whole) {
    std::vector<pendingFolder> next;
    std::size_t i = 0;
    for (; i < level.size() && w.out.whole; ++i) {
      if (!ListFolder(level[i], next, w)) break;
    }
    if (i < level.size() && w.out.whole) {
      // The bound was met: what is not yet listed is hidden whole.
      w.unwalked.insert(w.unwalked.end(), std::make_move_iterator(level.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(level.end()));
      w.unwalked.insert(w.unwalked.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
      break;
    }
    level = std::move(next);
  }
  ::close(w.root_fd);
  if (w.out.whole) HideUnwalked(w, real);
  if (!w.out.whole) w.out.folders.clear();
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

}  // namespace molvek::tools
