// The folders the model can write, as one set: what every host start, every program lookup and
// every place decision asks. The model writes as the user, so "could another user have put it
// there" does not keep its files out; "could the model have written it" does.
//
//   reach_source_ = AddModelReachSource([this] { return RegisteredWorkspaces(); });  // held by the engine
//   reach_store_ = AddModelReachStore({.ledger = data_dir + "/model-reach", .load = stored_folders});
//   AddModelWriteRoot(run_cwd, session_log);                                   // as a run starts
//   if (auto root = ModelReach::Now(caller_cwd).RootOf(script)) { /* the sandbox, or refused */ }
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molvek::base {

// The registered workspaces and the workspace grants, asked at each judgement.
using ModelReachSource = std::function<std::vector<std::string>()>;

// A source of the reach while it is held: dropping it waits for a judgement asking it.
class ModelReachSourceHandle {
 public:
  ModelReachSourceHandle() = default;
  explicit ModelReachSourceHandle(std::uint64_t id) : id_(id) {}
  ModelReachSourceHandle(ModelReachSourceHandle&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  ModelReachSourceHandle& operator=(ModelReachSourceHandle&& o) noexcept;
  ~ModelReachSourceHandle();

 private:
  std::uint64_t id_ = 0;
};

// Added by the layer that knows the workspaces and grants (each engine of the process).
[[nodiscard]] ModelReachSourceHandle AddModelReachSource(ModelReachSource source);
// What a data folder knows of the folders the model worked or wrote in, so that a folder of
// yesterday's run is in the reach of a new process from its first judgement on.
struct ModelReachStore {
  // A file of the data folder: each folder a run wrote in with what made it (the run's session
  // log) and the folder it is (device and inode), added as runs go. A folder renamed or moved
  // (found by what it is beneath the folders above its old name) is followed to its new name; an entry leaves only when
  // its folder is gone, never because what made it was deleted (what the model wrote there
  // stays). Past the bound the entries nearest each other merge into their common folder.
  std::string ledger;
  // The folders the stores name (the jobs', the bots' workspaces), read with the ledger.
  ModelReachSource load;
};
// Read at the first judgement that asks, and kept; ModelReachStoresChanged reads them again.
[[nodiscard]] ModelReachSourceHandle AddModelReachStore(ModelReachStore store);
// Something a store knew was deleted: the stores are read again at the next judgement, so that
// a folder only it named leaves the reach.
void ModelReachStoresChanged();
// A folder a run of this process may write (its working folder, its further roots): in the reach
// for the rest of the process, since what the model wrote there stays, and written to each
// store's ledger with its maker (empty: none, it stays there too).
void AddModelWriteRoot(std::string_view folder, std::string_view maker = {});
// Where the reach says what it changed on its own (a folder followed to its new name, folders
// merged at the bound); unset, nothing is said.
void SetModelReachLog(std::function<void(std::string_view)> log);

class ModelReach {
 public:
  // The reach now: the run's write roots noted so far, the source's folders and the caller's
  // folder (none when empty), each kept folder by the name it has now. Relative and empty names
  // are left out.
  static ModelReach Now(std::string_view caller_folder = {});
  // The root of the reach that path is or lies beneath, decided by device and inode
  // (FolderWithin): a file by its own folder and by the folder its links lead it into, so that
  // neither the link nor what it leads to may be the model's. A relative path is taken against
  // dir (this process's folder when empty). nullopt: outside the reach.
  std::optional<std::string> RootOf(std::string_view path, std::string_view dir = {}) const;
  bool Holds(std::string_view path, std::string_view dir = {}) const { return RootOf(path, dir).has_value(); }
  const std::vector<std::string>& Roots() const { return roots_; }

 private:
  std::vector<std::string> roots_;
};

// Why a folder in the reach is not used for a host start, as the lookups name it.
std::string InModelReachText(std::string_view what, std::string_view root);

}  // namespace molvek::base
