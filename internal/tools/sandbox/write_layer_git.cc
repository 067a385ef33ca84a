#include "internal/tools/sandbox/write_layer_git.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"

namespace molvek::tools::sandbox {
namespace {

constexpr std::string_view kGitFolderName = ".git";

std::vector<std::string_view> GitParts(std::string_view rel) {
  std::vector<std::string_view> out;
  while (!rel.empty()) {
    const std::size_t at = rel.find('/');
    out.push_back(rel.substr(0, at));
    if (at == std::string_view::npos) break;
    rel.remove_prefix(at + 1);
  }
  return out;
}

// A sequencer's or a rebase's list of what it will run next.
bool GitTodo(const std::vector<std::string_view>& p) {
  if (p.size() != 2) return false;
  if (p[0] == "sequencer") return p[1] == "todo";
  return (p[0] == "rebase-merge" || p[0] == "rebase-apply") && p[1].starts_with("git-rebase-todo");
}

bool GitHeld(const std::vector<std::string_view>& p) {
  if (p.empty()) return false;
  if (p[0] == "hooks") return true;
  if (p.size() == 1) return p[0] == "config" || p[0] == "config.worktree" || p[0] == "commondir";
  if (GitTodo(p)) return true;
  if (p[0] == "info") return p.size() == 2 && p[1] == "attributes";
  if (p[0] == "objects") return p.size() == 3 && p[1] == "info" && p[2] == "alternates";
  if (p[0] == "worktrees") {
    return p.size() == 3 && (p[2].starts_with("config") || p[2] == "commondir" || p[2] == "gitdir");
  }
  if (p[0] == "modules") {
    // A submodule's repository, at any depth of modules: its settings and its hooks.
    if (p.size() >= 3 && p.back() == "config") return true;
    return std::find(p.begin() + 2, p.end(), "hooks") != p.end();
  }
  return false;
}

// Folders on the way to a held name: what stands there must be a folder of the command's (a link
// or a file there would lead git elsewhere), and what it holds is looked at.
bool GitOnTheWay(const std::vector<std::string_view>& p) {
  if (p.empty() || p[0] == "modules") return true;
  if (p.size() == 1) {
    return p[0] == "worktrees" || p[0] == "objects" || p[0] == "info" || p[0] == "sequencer" ||
           p[0] == "rebase-merge" || p[0] == "rebase-apply";
  }
  return p.size() == 2 && ((p[0] == "worktrees") || (p[0] == "objects" && p[1] == "info"));
}

bool GitWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

class gitHold {
 public:
  gitHold(const gitSetAside& setAside, const std::string& root, layerMerge& m)
      : setAside_(setAside), root_(root), m_(m) {}

  // path: the layer's entry for rel (below the .git folder, whose own rel is ".git"), depth
  // folders below it.
  void Entry(const std::string& path, const std::string& rel, int depth = 0) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || GitWhiteout(st)) return;
    const std::string in_git = rel == kGitFolderName ? std::string() : rel.substr(kGitFolderName.size() + 1);
    const std::vector<std::string_view> p = GitParts(in_git);
    // Submodules nest without end in a command's layer; past any real depth none of it merges.
    if (depth > kDeepest) {
      Hold(path, rel, false);
      return;
    }
    if (GitHeld(p)) {
      Hold(path, rel, GitTodo(p));
      return;
    }
    if (!GitOnTheWay(p)) return;
    if (!S_ISDIR(st.st_mode)) {
      // A submodule's repository holds files of its own; a link anywhere on the way leads elsewhere.
      if (S_ISLNK(st.st_mode) || p.empty() || p[0] != "modules") Hold(path, rel, false);
      return;
    }
    auto names = base::ReadDir(path);
    if (!names) {  // what it holds cannot be told: none of it merges
      Hold(path, rel, false);
      return;
    }
    for (const base::DirEntry& e : *names) Entry(base::Join(path, e.name), rel + "/" + e.name, depth + 1);
  }

 private:
  void Hold(const std::string& path, const std::string& rel, bool todo) {
    m_.gitHeld.push_back(base::Join(root_, rel));
    if (todo) m_.gitTodoHeld = true;
    if (std::string kept = setAside_(path, rel); !kept.empty()) {
      m_.gitHeldKept = std::move(kept);
      return;
    }
    // Nowhere to keep it: it still must not join the repository.
    if (base::Status gone = base::RemoveAll(path); !gone) {
      m_.errors.push_back(base::Join(root_, rel) + ": " + gone.error().Message());
    }
  }

  static constexpr int kDeepest = 64;
  const gitSetAside& setAside_;
  const std::string& root_;
  layerMerge& m_;
};

}  // namespace

bool leftWritableInLayer(const seatbeltRoots& roots, std::string_view path) {
  return std::any_of(roots.write.begin(), roots.write.end(), [&](const seatbeltWriteRoot& w) {
    if (w.layerUpper.empty() || path != base::Join(w.path, kGitFolderName)) return false;
    // A repository's, not an empty placeholder's: it holds HEAD.
    struct stat st {}, head {};
    const std::string at(path);
    return ::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::lstat(base::Join(at, "HEAD").c_str(), &head) == 0;
  });
}

bool heldInGitFolder(std::string_view rel) { return GitHeld(GitParts(rel)); }

void holdGitCommandFiles(const std::string& upper, const std::string& root, const gitSetAside& setAside,
                         layerMerge& m) {
  struct stat st {};
  const std::string host = base::Join(root, kGitFolderName);
  // A repository the command made is no concern of this rule: the planted-repository sweep judges it.
  if (::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  gitHold(setAside, root, m).Entry(base::Join(upper, kGitFolderName), std::string(kGitFolderName));
}

}  // namespace molvek::tools::sandbox
