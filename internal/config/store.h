// The store of config.toml: the only way the program reads and writes its configuration.
//
//   Store store = StoreForDataDir(data_dir);
//   MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, store.Load());        // writes the template when missing
//   MOLVEK_ASSIGN_OR_RETURN(AppConfig next, store.Update([](AppConfig& c) { c.Language = "en"; }));
//
// Reading takes no lock: every write replaces the file atomically (temporary file, sync,
// rename, folder sync), so readers see a whole old or a whole new file. Every write is a
// read-modify-write under two locks, taken in this order and released in reverse: one inside
// the process, keyed on the file's canonical path (so any Store value or spelling of the path
// serialises with the others), then the sidecar lock file ".config.toml.lock" between
// processes. Each wait gives up after 5 seconds. A Store holds no cache and no state beyond
// its path; make one wherever it is needed.
//
// A file that exists but does not parse is never rewritten by Load, Merge or Update (they
// return ErrTOMLParse()); Save and Import replace it whole, and RecoverInvalid replaces it with
// the template only when given the digest of those very bytes.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/config/app_config.h"

namespace molvek::config {

using base::Error;

// "configuration changed before atomic replacement"
const Error& ErrChangedBefore();
// "configuration changed; recovery was not applied"
const Error& ErrRecoveryConflict();

// Detail of the error of a write whose rename succeeded but whose folder synchronisation
// failed: the new file is in place, only its durability is unconfirmed, so callers must treat
// the write as done. Find it with base::As<DurabilityAfterCommitError>(err); the error's text
// is "configuration was replaced but parent directory sync failed: <Err>" and its cause Err.
class DurabilityAfterCommitError final : public base::ErrorDetail {
 public:
  explicit DurabilityAfterCommitError(Error err) : Err(std::move(err)) {}
  Error Err;
};

using SHA256Digest = std::array<std::uint8_t, 32>;
SHA256Digest SHA256Of(std::string_view bytes);

// Enabled, with no provider, model, reserve or keep-recent value.
CompactionSettings DefaultCompactionSettings();
// What a missing file means: no providers, empty defaults, default compaction, nothing else.
AppConfig DefaultAppConfig();
// The text Load writes for a missing file; it decodes to DefaultAppConfig().
std::string_view DefaultConfigTemplate();
// config.toml in the engine's data folder; for a blank one <home>/.wembra/config.toml, /tmp in
// place of an unknown home folder. Its folder is the default per-user data folder.
std::string DefaultConfigPath(std::string_view data_dir = {});

// Test seams: the clock the lock time-outs and backup names use, and a fault injected after
// each step of a file replacement (an error fails the write as if that step had failed).
struct StoreTestHooks {
  const base::Clock* clock = nullptr;
  std::function<base::Status(base::AtomicWriteStep)> fault = nullptr;
};

struct LoadedConfig {
  AppConfig Config;
  bool Exists = false;
};

struct MergeResult {
  std::optional<AppConfig> Merged;  // absent when skipped
  bool Skipped = false;             // the file does not exist; nothing was written
};

struct ImportResult {
  // The backup made by this import, "" when none; it stays even when the write failed.
  std::string CreatedBackup;
  base::Status Err;
};

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // The same store with test seams.
  Store WithTestHooks(std::shared_ptr<const StoreTestHooks> hooks) const;
  // The same store in no-follow mode, for a file in a folder that someone else may write (a
  // privileged install into a service account's data folder): the path is taken as it stands,
  // never resolved, and a symbolic link at the file, at its lock file or at its folder is
  // refused ("refusing to replace symbolic link <path>" for the file), so a link swapped in
  // after a check cannot turn a write elsewhere. Reads do not follow a link at the file either,
  // and take a file that account owns (not one everyone may write).
  Store WithNoFollow() const;

  // The path as configured (not resolved).
  const std::string& Path() const { return path_; }

  // The record in the file; a missing file is created from the template (mode 0600) and gives
  // DefaultAppConfig(). ErrTOMLParse() for a file that does not parse.
  Result<AppConfig> Load() const;
  // Never writes: a missing file gives an empty record and Exists false.
  Result<LoadedConfig> LoadIfExists() const;

  // Replaces the file with the encoding of cfg (the file is not read).
  Status Save(const AppConfig& cfg) const;
  // As Save, after copying the current file to "<name>.<suffix>" when a non-empty suffix is
  // given and that backup does not exist yet (the oldest backup stays).
  ImportResult Import(const AppConfig& cfg, std::optional<std::string_view> backup_suffix) const;
  // Merges a JSON patch into the record's JSON form (objects member by member, anything else
  // replaced whole, null kept as null) and stores the result. The auto-update auth header,
  // which the JSON form leaves out, is carried over. A missing file is skipped.
  Result<MergeResult> Merge(std::string_view patch) const;
  // Read-modify-write; a missing file starts from DefaultAppConfig().
  Result<AppConfig> Update(const std::function<void(AppConfig&)>& mutate) const;
  // As Update; an error of mutate is returned unchanged and nothing is written.
  Result<AppConfig> UpdateChecked(const std::function<Status(AppConfig&)>& mutate) const;
  // Replaces a file that does not parse with the template, after keeping its bytes in
  // "<name>.corrupt-<unix ms>-<pid>-<n>.bak"; returns that backup's path. Only when the file
  // still has the expected digest and still does not parse, up to the rename; otherwise
  // ErrRecoveryConflict().
  Result<std::string> RecoverInvalid(const SHA256Digest& expected_sha256) const;

 private:
  std::string path_;
  std::shared_ptr<const StoreTestHooks> hooks_;
  bool no_follow_ = false;
};

Store NewStore();
Store NewStoreWithPath(std::string path);
// <data dir>/config.toml; NewStore() when the folder is blank.
Store StoreForDataDir(std::string_view data_dir);

// Replaces path with content: a temporary ".molvek-config-<n>.tmp" beside it, created
// exclusively with mode 0600 (or the replaced file's mode), written, synchronised and closed;
// then verify, then the rename and the folder's synchronisation. verify answering false gives
// ErrChangedBefore(). Before the rename every failure removes the temporary file and leaves
// the target untouched; after it, the error carries DurabilityAfterCommitError. Every step
// works inside the folder as opened once, so the folder cannot be swapped in between.
// no_follow: the folder is opened without following a link there, the temporary file is
// created without following one, and a path that is a symbolic link is refused
// ("refusing to replace symbolic link <path>"); otherwise a link at the folder is followed and
// a link at the path is replaced by the new file.
Status atomicWriteIfUnchanged(const std::string& path, std::string_view content,
                              const std::function<Result<bool>()>& verify, const StoreTestHooks* hooks = nullptr,
                              bool no_follow = false);
Status atomicWrite(const std::string& path, std::string_view content, const StoreTestHooks* hooks = nullptr,
                   bool no_follow = false);
// Synchronises the folder of path.
Status syncParentDirectory(const std::string& path);
// Removes the temporary files of writes that a killed process left in dir: this user's
// ".molvek-config-<n>.tmp" files untouched for ten minutes (a live write takes moments, and
// the preferences store writes its temporary files under the same name). The count removed.
int SweepStaleTempFiles(std::string_view dir);
// The path a write goes to: absolute, symbolic links resolved (missing trailing components
// kept), so that a linked file is replaced at its target and the link survives. A dangling
// link fails with "refusing to replace broken symbolic link <path>".
Result<std::string> mutationPath(std::string_view path);

}  // namespace molvek::config
