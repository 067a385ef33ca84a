#include "internal/permission/hidden_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include <re2/re2.h>

#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/commandline/reader.h"
#include "internal/permission/path_match.h"
#include "internal/tools/files/home_places.h"
#include "internal/tools/sandbox/roots.h"

namespace molvek::permission {
namespace {

// The word with the expansions the gate can tell replaced ($PWD, ${PWD}, a leading ~); nullopt
// when another expansion is left, which no reading before the run can follow (the sandbox still
// hides what it would name).
std::optional<std::string> Expanded(std::string_view word, std::string_view cwd) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    if (word.substr(i).starts_with("${PWD}")) {
      out += cwd;
      i += 6;
    } else if (word.substr(i).starts_with("$PWD") &&
               (i + 4 == word.size() || !(std::isalnum(static_cast<unsigned char>(word[i + 4])) || word[i + 4] == '_'))) {
      out += cwd;
      i += 4;
    } else if (word[i] == '$' || word[i] == '`') {
      return std::nullopt;
    } else {
      out += word[i++];
    }
  }
  return expandTilde(out);
}

bool IsGlob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The paths a word may name: the word itself, what follows an option's "=", what follows a
// revision's or a host's ":" (git show HEAD:.env), and an option's value written onto a short
// option (-f.env).
std::vector<std::string_view> Candidates(std::string_view word) {
  std::vector<std::string_view> out{word};
  for (const char mark : {'=', ':'}) {
    if (const std::size_t at = word.find(mark); at != std::string_view::npos && at + 1 < word.size()) {
      out.push_back(word.substr(at + 1));
    }
  }
  if (word.size() > 2 && word[0] == '-' && word[1] != '-') out.push_back(word.substr(2));
  return out;
}

}  // namespace

namespace {

struct fileIdentity {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const fileIdentity&, const fileIdentity&) = default;
};

// The regular file name in folder_fd, when it has more than one name.
std::optional<fileIdentity> LinkedFile(int folder_fd, const char* name) {
  struct stat st {};
  if (::fstatat(folder_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
    return std::nullopt;
  }
  return fileIdentity{st.st_dev, st.st_ino};
}

// The most bytes one walk reads of files whose verdict is not kept from an earlier command: past
// it the files left are judged by name, and the next command reads on from what this one kept.
constexpr std::int64_t kWalkReadMax = std::int64_t{2} << 30;

// The folders the walk meets: the run's folders (real paths, in run) and what the sandbox shows
// above them, a repository's top and the packages of the folders above a package of it, each
// folder inside another walked with it.
std::vector<std::string> WalkedFolders(const std::vector<std::string>& roots, std::vector<std::string>& run) {
  for (const std::string& root : roots) {
    if (!root.empty() && root.starts_with('/')) run.push_back(canonicalPath(root, "/"));
  }
  std::vector<std::string> tops = run;
  if (auto home = tools::sandbox::sandboxHostHome(); home && !run.empty()) {
    const std::string real_home = tools::sandbox::canonicalOr(*home);
    for (const std::string& r : run) {
      for (const std::string& shown : tools::sandbox::EnclosingProjectRoots(r, real_home, run)) {
        tops.push_back(canonicalPath(shown, "/"));
      }
    }
  }
  std::sort(tops.begin(), tops.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<std::string> walked;
  for (const std::string& t : tops) {
    if (std::none_of(walked.begin(), walked.end(), [&](const std::string& w) { return pathIsInsideBoundary(t, w); })) {
      walked.push_back(t);
    }
  }
  return walked;
}

// The private places of the home, which the sandbox hides whole (a run of the home folder does
// not list their files one by one), sorted; a toolchain the user's PATH names is shown, private
// as its name may be.
std::vector<std::string> HiddenWholePlaces() {
  std::vector<std::string> out;
  auto home = tools::sandbox::sandboxHostHome();
  if (!home || home->empty()) return out;
  const std::string real_home = tools::sandbox::canonicalOr(*home);
  out = tools::PrivateHomeEntries(real_home);
  std::erase_if(out, [&](const std::string& p) {
    return p.size() <= real_home.size() || tools::OnPathToolchain(real_home, p.substr(real_home.size() + 1));
  });
  std::sort(out.begin(), out.end());
  return out;
}

// A regular file with more than one name, met by the walk.
struct linkedName {
  fileIdentity id;
  nlink_t links;
  std::string path;
  bool in_run;  // in the run's folders, not only in what the sandbox shows above them
};

// One walk's judge of the files it meets: by name, by what a file holds (a private key, read
// once per status: the verdicts of earlier commands are kept), and the files with a second name
// kept aside by their device and inode.
class walkJudge {
 public:
  walkJudge(const placeRule& rule, const std::vector<std::string>& run) : rule_(rule), run_(run) {}

  // Whether the file real, name in dfd, found walking the folder shown, is hidden.
  bool Hides(const std::string& real, int dfd, const char* name, const std::string& shown) {
    const std::string_view dir = std::string_view(real).substr(0, real.rfind('/'));
    if (dir != folder_ || folder_.empty()) {
      folder_.assign(dir);
      plain_ = rule_.plainFolderOf(dir.empty() ? "/" : dir, shown);
    }
    if (plain_) {
      if (plain_->named || placeRule::namedFile(name)) return true;
    } else {
      // This program's own folders are absent from every sandbox already: their files are
      // neither hidden again nor named to the model in a command's note.
      if (rule_.holds(real)) return false;
      if (rule_.hidesByName(real, dfd, name, shown)) return true;
    }
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    // A key is hidden by what it holds wherever the walk meets it: in the run's folders and in
    // what the sandbox shows above them (a repository's top, the packages hoisted there).
    if (HoldsKey(dfd, name, st)) return true;
    if (st.st_nlink < 2) return false;
    // The run's folder the file lies in, for its second names.
    const std::string* root = nullptr;
    for (const std::string& r : run_) {
      if (pathIsInsideBoundary(real, r)) root = &r;
    }
    return KeepLinked(real, dfd, name, st, root);
  }

  // Whether a file of a folder of the user's PATH (no place of the run's, nor of the home's
  // table) is hidden: by a credential's name, or by a key it holds, as in the run's folders.
  bool HidesOnPath(int dfd, const char* name, bool named_folder) {
    if (named_folder || placeRule::namedFile(name)) return true;
    struct stat st {};
    return ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && HoldsKey(dfd, name, st);
  }

  std::vector<linkedName>& linked() { return linked_; }
  // Why the walk vouches for less than it met, when it does.
  const std::string& unread() const { return unread_; }

 private:
  // Whether the file's bytes hold a private key (tools::FileHoldsPrivateKey): read only when no
  // verdict of an earlier read is kept, or when that verdict is that it holds a credential. A
  // file this walk cannot open is not vouched for (unread_).
  bool HoldsKey(int dfd, const char* name, const struct stat& st) {
    if (st.st_size == 0) return false;
    if (const std::optional<bool> kept = tools::RememberedCredential(st); kept && !*kept) return false;
    // Past the bound the rest is judged by name alone (done before): a command never waits on,
    // nor asks for, gigabytes changed since the last one, and the next reads on where it stopped.
    if (st.st_size > read_left_) return false;
    const int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      // What the user may not read no command of the user's reads either; a file gone is none.
      if (errno != EACCES && errno != ENOENT && unread_.empty()) unread_ = base::Sprintf("%s could not be read", name);
      return false;
    }
    struct stat now {};
    const bool held = ::fstat(fd, &now) != 0 || tools::FileHoldsPrivateKey(fd, now);
    ::close(fd);
    read_left_ -= now.st_size;
    return held;
  }

  // Keeps a second name aside; true when past the bound of what is kept (hidden, unjudged).
  bool KeepLinked(const std::string& real, int dfd, const char* name, const struct stat& st,
                  const std::string* root) {
    // A package manager's own second name (pnpm's store, bun's cache), which only whoever read
    // the file could have given it, is the package's.
    if (root != nullptr) {
      const int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      const bool store = fd >= 0 && tools::PackageStoreLink(*root, real.substr(root->size() + 1), fd);
      if (fd >= 0) ::close(fd);
      if (store) return false;
    }
    if (linked_.size() >= tools::kAskedWalkFound) return true;
    linked_.push_back({{st.st_dev, st.st_ino}, st.st_nlink, real, root != nullptr});
    return false;
  }

  const placeRule& rule_;
  const std::vector<std::string>& run_;
  std::vector<linkedName> linked_;
  // The folder of the files met last and its short road, which most folders take.
  std::string folder_;
  std::optional<placeRule::plainFolder> plain_;
  std::int64_t read_left_ = kWalkReadMax;
  std::string unread_;
};

// A file with a second name is hidden under every name when one of them is hidden, or when one
// of the run's folders names it and another name lies outside what was walked (a credential
// store of the home among them): nothing says that name is not one the view hides. What the
// sandbox shows above the run's folders (a repository's top, the packages of the folders above)
// is read-only to every command, and hides only second names of what is hidden.
void HideSecondNames(std::vector<linkedName>& linked, std::vector<std::string>& files) {
  std::set<fileIdentity> hidden_ids;
  for (const std::string& f : files) {
    if (auto id = LinkedFile(AT_FDCWD, f.c_str())) hidden_ids.insert(*id);
  }
  std::sort(linked.begin(), linked.end(), [](const linkedName& a, const linkedName& b) { return a.id < b.id; });
  for (std::size_t i = 0; i < linked.size();) {
    std::size_t j = i;
    while (j < linked.size() && linked[j].id == linked[i].id) ++j;
    const bool all_met = j - i >= linked[i].links;
    const bool in_run = std::any_of(linked.begin() + static_cast<std::ptrdiff_t>(i),
                                    linked.begin() + static_cast<std::ptrdiff_t>(j),
                                    [](const linkedName& n) { return n.in_run; });
    if ((!all_met && in_run) || hidden_ids.contains(linked[i].id)) {
      for (std::size_t k = i; k < j; ++k) files.push_back(std::move(linked[k].path));
    }
    i = j;
  }
}

// A folder of a toolchain as the walk by name last listed it, kept while its status stays as it
// was: it lists the same names, and the rule hides the same of them.
struct listedFolder {
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::string top;                   // the toolchain it was judged in
  std::vector<std::string> folders;  // the names of its folders
  std::vector<std::string> hidden;   // the names of its files the rule hides
};

// The most toolchain folders kept across commands (a ~/.pyenv of nine versions has 11,500), some
// tens of MiB at most; past it the kept ones are let go.
constexpr std::size_t kListedFoldersMax = 200000;

std::int64_t Nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Adds the folder shown (where the view shows it) with its real path, unless it is no folder or
// lies in a folder walked or one added before.
void AddUnmetFolder(std::vector<std::pair<std::string, std::string>>& out, const std::vector<std::string>& walked,
                    const std::string& shown) {
  const std::string real = canonicalPath(shown, "/");
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto inside = [&](const std::string& t) { return pathIsInsideBoundary(real, t); };
  if (std::any_of(walked.begin(), walked.end(), inside) ||
      std::any_of(out.begin(), out.end(), [&](const auto& t) { return inside(t.second); })) {
    return;
  }
  out.emplace_back(shown, real);
}

// The toolchains of the user's PATH the view shows (tools::PathToolchainRows), each where the view
// shows it and at its real path, but those the walk of the run's folders meets already.
std::vector<std::pair<std::string, std::string>> ShownToolchains(const std::vector<std::string>& walked) {
  std::vector<std::pair<std::string, std::string>> out;
  auto home = tools::sandbox::sandboxHostHome();
  if (!home || home->empty()) return out;
  std::vector<std::string> rows = tools::PathToolchainRows(*home);
  // An outer toolchain first, so that one inside it (its bin) is met with it.
  std::sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (const std::string& rel : rows) {
    AddUnmetFolder(out, walked, base::Join(*home, rel));
  }
  return out;
}

// The names of the folder open at fd (real: its real path) that have a credential's name (all
// of its files when named: a folder on its way has a credential folder's name), and of its
// folders; false when the walk's bound is met or the folder cannot be listed. No place of the
// home's table lies in a toolchain (tools::PathToolchainRows), so its names alone decide.
bool ListToolchainFolder(int fd, const std::string& real, bool named, std::size_t& entries, listedFolder& into,
                         std::string& stopped) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    stopped = base::Sprintf("%s could not be listed", real);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        ok = false;
        stopped = base::Sprintf("%s could not be listed", real);
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > tools::kAskedWalkEntries) {
      ok = false;
      stopped = base::Sprintf("more than %d entries", static_cast<int>(tools::kAskedWalkEntries));
      break;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      into.folders.emplace_back(name);
    } else if (type == DT_REG && (named || placeRule::namedFile(name))) {
      into.hidden.emplace_back(name);
    }
  }
  ::closedir(dir);
  return ok;
}

// Hides of a toolchain of the user's PATH what has a credential's name, named where the view
// shows it (shown; real: its real path). A folder is listed again only once its status changed
// since a command listed it, so a later command of the process opens each folder and lists
// none: a toolchain of a few hundred thousand files costs its folders' count.
void HideToolchainNames(const std::string& shown, const std::string& real,
                        const std::function<bool(const std::string&)>& hidden_whole, tools::askedFiles& out) {
  static std::mutex mu;
  static std::unordered_map<std::string, listedFolder> kept;
  const std::lock_guard<std::mutex> lock(mu);
  const std::int64_t start = tools::WallClockNs();
  const std::int64_t step = tools::CoarseClockStepNs();
  std::size_t entries = 0;
  std::vector<std::pair<std::string, int>> todo{{std::string(), 0}};  // below real, and depth
  auto stop = [&](std::string why) {
    if (!out.whole) return;
    out.whole = false;
    out.stopped = std::move(why);
  };
  while (!todo.empty() && out.whole) {
    const auto [rel, depth] = std::move(todo.back());
    todo.pop_back();
    const std::string at = real + rel;
    const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      // What the user may not read no command of the user's reads either; a folder gone is none.
      if (fd >= 0 || (errno != EACCES && errno != ENOENT && errno != ENOTDIR && errno != ELOOP)) {
        stop(base::Sprintf("%s could not be opened", at));
      }
      continue;
    }
    auto found = kept.find(at);
    const bool same = found != kept.end() && found->second.dev == st.st_dev && found->second.ino == st.st_ino &&
                      found->second.mtime_ns == Nanos(st.st_mtim) && found->second.ctime_ns == Nanos(st.st_ctim) &&
                      found->second.top == real;
    listedFolder listed;
    if (same) {
      ::close(fd);
    } else {
      listed = {st.st_dev, st.st_ino, Nanos(st.st_mtim), Nanos(st.st_ctim), real, {}, {}};
      std::string why;
      if (!ListToolchainFolder(fd, at, placeRule::namedFolder(rel), entries, listed, why)) {
        stop(std::move(why));
        break;
      }
      if (found != kept.end()) kept.erase(found);
      // A folder changed within the clock's step of now may change again unseen by its times.
      if (tools::TimesSettled(st, start, step)) {
        if (kept.size() >= kListedFoldersMax) kept.clear();
        found = kept.emplace(at, std::move(listed)).first;
      } else {
        found = kept.end();
      }
    }
    const listedFolder& folder = found != kept.end() ? found->second : listed;
    for (const std::string& name : folder.hidden) {
      if (out.files.size() >= tools::kAskedWalkFound) {
        stop(base::Sprintf("more than %d files to hide", static_cast<int>(tools::kAskedWalkFound)));
        break;
      }
      out.files.push_back(shown + rel + "/" + name);
    }
    for (const std::string& name : folder.folders) {
      std::string sub = rel + "/" + name;
      if (hidden_whole && hidden_whole(real + sub)) continue;
      if (depth >= tools::kAskedWalkDepth) {
        stop(base::Sprintf("%s is more than %d folders deep", at, tools::kAskedWalkDepth));
        break;
      }
      todo.emplace_back(std::move(sub), depth + 1);
    }
  }
}

// The folders of the user's PATH (this program's environment) below the home that the walk of
// the run's folders does not meet, each where the view shows it and at its real path.
std::vector<std::pair<std::string, std::string>> PathFolders(const std::vector<std::string>& walked) {
  std::vector<std::pair<std::string, std::string>> out;
  auto home = tools::sandbox::sandboxHostHome();
  if (!home || home->empty()) return out;
  const std::string clean_home = base::Clean(*home);
  for (const auto& [dir, rel] : tools::HomePathFolders(*home)) {
    // Only what the view shows: a private place of the home on PATH is hidden whole already.
    if (tools::HomePlaceOf(rel) != tools::homePlace::kOrdinary && !tools::OnPathToolchain(clean_home, rel)) continue;
    AddUnmetFolder(out, walked, dir);
  }
  return out;
}

}  // namespace

std::shared_ptr<const tools::askedFiles> hiddenCommandFiles(const std::vector<std::string>& roots,
                                                            const placeRule& rule) {
  auto out = std::make_shared<tools::askedFiles>();
  std::vector<std::string> run;
  const std::vector<std::string> walked = WalkedFolders(roots, run);
  const std::vector<std::string> private_places = HiddenWholePlaces();
  auto hidden_whole = [&](const std::string& real) {
    return std::binary_search(private_places.begin(), private_places.end(), real);
  };
  walkJudge judge(rule, run);
  auto walk = [&](const std::string& top) {
    tools::askedFiles found = tools::AskedFilesBeneath(
        top, [&](const std::string& real, int dfd, const char* name) { return judge.Hides(real, dfd, name, top); },
        tools::kAskedWalkEntries, hidden_whole);
    out->files.insert(out->files.end(), found.files.begin(), found.files.end());
    if (!found.whole && out->whole) {
      out->whole = false;
      out->stopped = std::move(found.stopped);
    }
  };
  for (const std::string& top : walked) walk(top);
  for (const auto& [shown, real] : ShownToolchains(walked)) {
    out->toolchains.push_back(shown);
    if (out->whole) HideToolchainNames(shown, real, hidden_whole, *out);
  }
  // The user's own folders on PATH (~/bin, ~/.local/bin) hold the user's scripts: read for keys
  // as the run's folders are. The package caches and installed toolchains the view shows hold
  // published packages (a crate's, a module's test keys among them): shown as they are, what
  // the home's table makes private inside them hidden by the view itself.
  for (const auto& [shown, real] : PathFolders(walked)) {
    std::string dir;
    bool named_dir = false;
    tools::askedFiles found = tools::AskedFilesBeneath(
        real,
        [&](const std::string& path, int dfd, const char* name) {
          const std::string_view at = std::string_view(path).substr(0, path.rfind('/'));
          if (at != dir) {
            dir.assign(at);
            named_dir =
                dir.size() > real.size() && placeRule::namedFolder(std::string_view(dir).substr(real.size() + 1));
          }
          return judge.HidesOnPath(dfd, name, named_dir);
        },
        tools::kAskedWalkEntries, hidden_whole);
    for (const std::string& f : found.files) {
      if (pathIsInsideBoundary(f, real)) out->files.push_back(shown + f.substr(real.size()));
    }
    if (!found.whole && out->whole) {
      out->whole = false;
      out->stopped = std::move(found.stopped);
    }
  }
  if (!judge.unread().empty() && out->whole) {
    out->whole = false;
    out->stopped = judge.unread();
  }
  // What was read is kept for the next command, of this process or the next.
  tools::SaveCredentialVerdicts();
  HideSecondNames(judge.linked(), out->files);
  std::sort(out->files.begin(), out->files.end());
  out->files.erase(std::unique(out->files.begin(), out->files.end()), out->files.end());
  return out;
}

std::vector<std::string> namedHiddenFiles(std::string_view line, std::string_view shell, std::string_view cwd,
                                          const tools::askedFiles& hidden) {
  std::vector<std::string> named;
  if (hidden.files.empty() && hidden.folders.empty()) return named;
  auto consider_in = [&](std::string_view word, const std::string& dir) {
    const std::optional<std::string> expanded = Expanded(word, dir);
    if (!expanded || expanded->empty()) return;
    const std::string abs = base::Clean(expanded->starts_with('/') ? *expanded : base::Join(dir, *expanded));
    if (IsGlob(abs)) {
      // The shell's own expansion: "*" and "?" match no "/" and no leading dot.
      for (const std::string& f : hidden.files) {
        if (::fnmatch(abs.c_str(), f.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) named.push_back(f);
      }
      return;
    }
    const std::string real = canonicalPath(abs, "/");
    for (const std::string& f : hidden.files) {
      if (f == abs || f == real) named.push_back(f);
    }
    // A path in a folder the walk left unmet names that folder.
    for (const std::string& f : hidden.folders) {
      if (pathIsInsideBoundary(abs, f) || pathIsInsideBoundary(real, f)) named.push_back(f);
    }
  };
  const std::string start(cwd);
  // Where a "cd" of the line has gone: a word is read against both folders.
  std::string moved = start;
  auto consider = [&](std::string_view word) {
    for (std::string_view c : Candidates(word)) {
      consider_in(c, start);
      if (moved != start) consider_in(c, moved);
    }
  };
  commandline::VisitCommands(line, shell, [&](const commandline::commandVisit& v) {
    for (const std::string& w : v.command.words) consider(w);
    for (const commandline::redirection& r : v.command.redirs) consider(r.target);
    if (v.program == "cd" && v.at + 1 < v.command.words.size()) {
      if (const std::optional<std::string> to = Expanded(v.command.words[v.at + 1], moved)) {
        moved = base::Clean(to->starts_with('/') ? *to : base::Join(moved, *to));
      }
    }
  });
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

std::vector<std::string> namedSecretVariables(std::string_view line) {
  static const RE2 expansion(R"(\$\{?([A-Za-z_][A-Za-z0-9_]*))");
  std::vector<std::string> out;
  re2::StringPiece in(line.data(), line.size());
  std::string name;
  while (RE2::FindAndConsume(&in, expansion, &name)) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || base::IsHostSetting(name)) continue;
    if (tools::SecretVariableName(name) || tools::HasCredentialShape(value)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace molvek::permission
