#include "internal/base/model_reach.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"

namespace molvek::base {

namespace {

// Past this many noted roots a new one is still kept, and the oldest let go: the source's
// folders and the caller's are asked afresh each time, so only long-gone runs' folders drop.
constexpr std::size_t kMaxWriteRoots = 4096;

struct reachState {
  std::mutex mu;
  std::vector<std::string> write_roots;
  // Asked under their own lock, so that a source is not dropped while it is asked.
  std::mutex sources_mu;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, ModelReachSource>> sources;
};

reachState& state() {
  static reachState* s = new reachState;
  return *s;
}

void addRoot(std::vector<std::string>& roots, std::string_view folder) {
  if (folder.empty() || !IsAbs(folder)) return;
  std::string f = Clean(folder);
  if (std::find(roots.begin(), roots.end(), f) == roots.end()) roots.push_back(std::move(f));
}

}  // namespace

ModelReachSourceHandle AddModelReachSource(ModelReachSource source) {
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  const std::uint64_t id = ++s.next_id;
  s.sources.emplace_back(id, std::move(source));
  return ModelReachSourceHandle(id);
}

ModelReachSourceHandle& ModelReachSourceHandle::operator=(ModelReachSourceHandle&& o) noexcept {
  if (this != &o) {
    ModelReachSourceHandle old(std::exchange(id_, std::exchange(o.id_, 0)));
  }
  return *this;
}

ModelReachSourceHandle::~ModelReachSourceHandle() {
  if (id_ == 0) return;
  reachState& s = state();
  std::lock_guard lock(s.sources_mu);
  std::erase_if(s.sources, [this](const auto& e) { return e.first == id_; });
}

void AddModelWriteRoot(std::string_view folder) {
  if (folder.empty() || !IsAbs(folder)) return;
  reachState& s = state();
  std::lock_guard lock(s.mu);
  const std::string f = Clean(folder);
  if (std::find(s.write_roots.begin(), s.write_roots.end(), f) != s.write_roots.end()) return;
  if (s.write_roots.size() >= kMaxWriteRoots) s.write_roots.erase(s.write_roots.begin());
  s.write_roots.push_back(f);
}

ModelReach ModelReach::Now(std::string_view caller_folder) {
  ModelReach r;
  reachState& s = state();
  {
    std::lock_guard lock(s.mu);
    r.roots_ = s.write_roots;
  }
  {
    std::lock_guard lock(s.sources_mu);
    for (const auto& [id, source] : s.sources) {
      if (!source) continue;
      for (const std::string& f : source()) addRoot(r.roots_, f);
    }
  }
  addRoot(r.roots_, caller_folder);
  return r;
}

std::optional<std::string> ModelReach::RootOf(std::string_view path_in, std::string_view dir) const {
  if (path_in.empty() || roots_.empty()) return std::nullopt;
  std::string path(path_in);
  if (!IsAbs(path)) {
    std::string base(dir);
    if (base.empty() || !IsAbs(base)) base = Getwd().value_or("/");
    path = Join(base, path);
  }
  path = Clean(path);
  // A file is judged where its name lies as well as where its links lead: either may be the
  // model's to swap.
  struct stat st {};
  const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  for (const std::string& root : roots_) {
    if (FolderWithin(path, root)) return root;
    if (!folder && path != "/" && FolderWithin(Dir(path), root)) return root;
  }
  return std::nullopt;
}

std::string InModelReachText(std::string_view what, std::string_view root) {
  return Sprintf("%s lies in %s, which the model can write", what, root);
}

}  // namespace molvek::base
