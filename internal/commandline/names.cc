// What the names a command writes hold on disk, for the reading to tell a new name from a file
// that would be lost.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "internal/commandline/reader.h"

namespace molvek::commandline {

namespace {

// The most a diff is read for its names, and the most entries a folder is searched for a prefix.
constexpr std::size_t kMaxContents = 256 * 1024;
constexpr std::size_t kMaxEntries = 100000;

// The first bytes of what a compiler or linker makes: ELF, an ar archive, Mach-O, PE.
bool BuiltMagic(std::string_view head) {
  constexpr std::array<std::string_view, 7> kMagic = {"\x7f" "ELF", "!<arch>", "\xcf\xfa\xed\xfe", "\xce\xfa\xed\xfe",
                                                      "\xfe\xed\xfa\xcf", "\xca\xfe\xba\xbe", "MZ"};
  for (std::string_view m : kMagic) {
    if (head.starts_with(m)) return true;
  }
  return false;
}

nameState StateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? nameState::kAbsent : nameState::kFile;
  if (S_ISDIR(st.st_mode)) return nameState::kFolder;
  // Writing to a character device, a pipe or a socket replaces nothing kept.
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return nameState::kAbsent;
  if (!S_ISREG(st.st_mode)) return nameState::kFile;
  if (st.st_size == 0) return nameState::kAbsent;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return nameState::kFile;
  std::array<char, 8> head{};
  const ssize_t n = ::read(fd, head.data(), head.size());
  ::close(fd);
  return n > 0 && BuiltMagic(std::string_view(head.data(), static_cast<std::size_t>(n))) ? nameState::kBuilt
                                                                                          : nameState::kFile;
}

// kFile when the folder holds an entry whose name begins with prefix; a folder that cannot be
// read, or holds more than the bound, may hold one.
nameState PrefixIn(const std::string& folder, std::string_view prefix) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return errno == ENOENT || errno == ENOTDIR ? nameState::kAbsent : nameState::kFile;
  std::size_t seen = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.starts_with(prefix) || ++seen > kMaxEntries) return nameState::kFile;
  }
  return nameState::kAbsent;
}

}  // namespace

nameLookup NamesIn(std::string start) {
  // The folders the line may be in when it writes a name: where it starts and every folder a
  // change of folder leads to (one inside a subshell holds only there, which the reading does not
  // follow), each name judged by the worst of them; none once a change leads where the reading
  // cannot tell, or past the bound.
  constexpr std::size_t kMaxFolders = 8;
  auto folders = std::make_shared<std::vector<std::string>>();
  if (!start.empty()) folders->push_back(std::move(start));
  auto paths = [folders](std::string_view name) {
    std::vector<std::string> out;
    if (name.starts_with('/')) {
      out.emplace_back(name);
      return out;
    }
    for (const std::string& f : *folders) {
      std::string path = f;
      if (!path.ends_with('/')) path += '/';
      path.append(name);
      out.push_back(std::move(path));
    }
    return out;
  };
  nameLookup out;
  out.state = [paths](std::string_view name, bool prefix) {
    const std::vector<std::string> candidates = paths(name);
    if (candidates.empty()) return nameState::kFile;
    nameState worst = nameState::kAbsent;
    for (const std::string& path : candidates) {
      nameState st;
      if (prefix) {
        const std::size_t slash = path.rfind('/');
        st = PrefixIn(slash == 0 ? "/" : path.substr(0, slash), std::string_view(path).substr(slash + 1));
      } else {
        st = StateOf(path);
      }
      // Worst first: a file lost, then a folder taking a copy, then a program made again.
      if (st == nameState::kFile || (st == nameState::kFolder && worst != nameState::kFile) ||
          (st == nameState::kBuilt && worst == nameState::kAbsent)) {
        worst = st;
      }
    }
    return worst;
  };
  out.contents = [paths](std::string_view name) -> std::optional<std::string> {
    const std::vector<std::string> candidates = paths(name);
    // A name that may stand for more than one file is not one diff the reading can read.
    if (candidates.size() != 1) return std::nullopt;
    const int fd = ::open(candidates.front().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    std::array<char, 16384> buf{};
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0 && text.size() <= kMaxContents) {
      text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0 || text.size() > kMaxContents) return std::nullopt;
    return text;
  };
  out.moved = [folders](std::optional<std::string_view> target) {
    if (!target || target->empty()) {
      folders->clear();
      return;
    }
    std::vector<std::string> next;
    if (target->starts_with('/')) {
      next.emplace_back(*target);
    } else {
      for (const std::string& f : *folders) {
        std::string path = f;
        if (!path.ends_with('/')) path += '/';
        path.append(*target);
        next.push_back(std::move(path));
      }
    }
    if (folders->empty() || folders->size() + next.size() > kMaxFolders) {
      folders->clear();
      return;
    }
    folders->insert(folders->end(), next.begin(), next.end());
  };
  return out;
}

}  // namespace molvek::commandline
