#include "internal/config/store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/config/toml_file.h"
#include "internal/config/toml_value.h"
#include "internal/lockfile/lockfile.h"

namespace molvek::config {

using base::Errorf;
using base::OkStatus;
using base::Unexpected;
using namespace std::chrono_literals;

namespace {

constexpr auto kLockTimeout = 5s;
constexpr auto kSidecarRetryDelay = 10ms;
// Far above any real configuration; keeps a runaway file from filling memory.
constexpr std::size_t kMaxConfigBytes = 64u << 20;

constexpr std::string_view kDefaultTemplate =
    R"(# Calvenor 核心配置文件
# 智能体启动时自动读取此文件；文件不存在时会自动创建此默认配置。

# ─── 官方提供商 ───
# 由 Calvenor 统一管理，凭据在运行时注入，不会写入此文件。
# [[providers]]
# id = "gorvane"
# type = "openai-compatible"
# api_key = ""
# base_url = ""
#   [[providers.models]]
#   name = "model-name"
#   enabled = true
#   context_window = 128000
#   capabilities = ["text", "vision", "tool_use", "thinking"]

# ─── 默认选择 ───

[defaults]
provider = ""
model = ""

# ─── 上下文压缩 ───

[compaction]
enabled = true
# provider = ""              # 用于生成摘要的提供商 ID；未设置时使用 defaults.provider
# model = ""                 # 用于生成摘要的模型；未设置时使用该提供商的第一个已启用模型
# reserve_tokens = 16384     # 为模型输出预留的 token 数
# keep_recent_tokens = 20000 # 保持不压缩的最近 token 数

# ─── MCP 工具 ───
# External MCP servers: a stdio server uses `command` and `args`; a streamable HTTP server uses `url`.
# When a workspace is given, the `mcpServers` of its standard `.mcp.json` are added as a workspace overlay.
# [mcp_servers.example]
# command = "npx"
# args = ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"]
#
# [mcp_servers.stripe]
# url = "https://mcp.stripe.com"
# bearer_token_env_var = "STRIPE_KEY"
)";

Error IOError(const Error& err) { return Errorf("IO error: %w", err); }

const base::Clock& ClockOf(const StoreTestHooks* hooks) {
  return hooks != nullptr && hooks->clock != nullptr ? *hooks->clock : base::SystemClock();
}

// ---- the in-process lock registry ----

struct PathMutexEntry {
  base::Chan<int> ch{1};  // holds its one token while the path is free
  int refs = 0;           // callers holding or waiting for the entry
};

struct LockRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<PathMutexEntry>, std::less<>> entries;
};

LockRegistry& Registry() {
  static LockRegistry* registry = new LockRegistry;  // outlives every static destructor
  return *registry;
}

void DropRef(const std::string& key) {
  LockRegistry& r = Registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(key);
  if (it != r.entries.end() && --it->second->refs == 0) r.entries.erase(it);
}

// A held in-process lock; Release acts once.
class ProcessLock {
 public:
  ProcessLock(std::string key, std::shared_ptr<PathMutexEntry> entry) : key_(std::move(key)), entry_(std::move(entry)) {}
  ProcessLock(ProcessLock&& o) noexcept = default;
  ProcessLock& operator=(ProcessLock&&) = delete;
  ~ProcessLock() { Release(); }
  void Release() {
    if (!entry_) return;
    (void)entry_->ch.TrySend(1);
    entry_.reset();
    DropRef(key_);
  }

 private:
  std::string key_;
  std::shared_ptr<PathMutexEntry> entry_;
};

Result<ProcessLock> acquireProcessLock(const std::string& key, const std::string& display, std::chrono::nanoseconds timeout,
                                       const base::Clock& clock) {
  std::shared_ptr<PathMutexEntry> entry;
  {
    LockRegistry& r = Registry();
    std::lock_guard lock(r.mu);
    auto& slot = r.entries[key];
    if (!slot) {
      slot = std::make_shared<PathMutexEntry>();
      (void)slot->ch.TrySend(1);
    }
    ++slot->refs;
    entry = slot;
  }
  bool got = entry->ch.TryRecv().has_value();
  if (!got) {
    if (&clock == &base::SystemClock()) {
      got = entry->ch.RecvFor(base::Background(), timeout).has_value();
    } else {
      // The time-out runs on the injected clock: a timer task ends the wait.
      auto [wait_ctx, cancel_wait] = base::WithCancel(base::Background());
      auto [timer_ctx, cancel_timer] = base::WithCancel(base::Background());
      std::jthread timer([&clock, timeout, timer_ctx = timer_ctx, cancel_wait = cancel_wait] {
        if (clock.Sleep(timer_ctx, timeout)) cancel_wait();
      });
      got = entry->ch.Recv(wait_ctx).has_value();
      cancel_timer();
    }
  }
  if (!got) {
    DropRef(key);
    return Unexpected(Errorf("configuration is busy: %s", display));
  }
  return ProcessLock(key, std::move(entry));
}

std::string SidecarLockPath(const std::string& canonical) {
  std::string name = base::Base(canonical);
  if (name.empty() || name == "." || name == "/") name = "config.toml";
  return base::Join(base::Dir(canonical), "." + name + ".lock");
}

Error SymlinkRefused(std::string_view path) { return Errorf("refusing to replace symbolic link %s", path); }

// The path of a no-follow store: absolute, not resolved, and not a symbolic link.
Result<std::string> noFollowPath(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string abs, base::Abs(path));
  auto info = base::LstatStoreEntry(abs);
  if (info && info->IsSymlink()) return Unexpected(SymlinkRefused(abs));
  if (!info && !base::IsNotExist(info.error())) return Unexpected(info.error());
  return abs;
}

// The sidecar lock of a no-follow store: opened inside its folder without following a link at
// the folder or at the lock file, then awaited as lockfile::AcquireWithTimeout does.
Result<lockfile::Handle> acquireSidecarNoFollow(const std::string& lock_path, const base::Clock& clock) {
  base::File file;
  if (base::WithinHeldDataFolder(lock_path)) {
    // Beneath the held data folder: a folder put in its place gets no lock file.
    MOLVEK_ASSIGN_OR_RETURN(file, base::OpenOwnFile(lock_path, O_RDWR | O_CREAT, 0600));
  } else {
    MOLVEK_ASSIGN_OR_RETURN(base::File dir, base::File::Open(base::Dir(lock_path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    const std::string name = base::Base(lock_path);
    const int fd = ::openat(dir.Fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return Unexpected(Errorf("refusing to use symbolic link %s", lock_path));
      return Unexpected(base::PathError("open", lock_path, errno));
    }
    file = base::File(fd, lock_path);
  }
  const auto deadline = clock.SteadyNow() + kLockTimeout;
  while (true) {
    Status st = lockfile::TryLockExclusive(file);
    if (st) return lockfile::Handle(lock_path, std::move(file));
    if (!(clock.SteadyNow() < deadline)) {
      return Unexpected(Errorf("configuration is busy: %s (%w)", lock_path, st.error()));
    }
    clock.Sleep(base::Background(), kSidecarRetryDelay);
  }
}

// Whether the folder at dir is missing: looked at beneath the held data folder when it lies in
// it (the held folder itself is never missing: its descriptor is the folder), by its path elsewhere.
bool folderMissing(const std::string& dir) {
  if (base::IsHeldDataFolder(dir)) return false;
  auto info = base::LstatStoreEntry(dir);
  return !info && base::IsNotExist(info.error());
}

// Removes the folder at dir while it is empty: beneath its parent as the stores reach it in the
// held data folder, so a folder put in the data folder's place loses nothing.
void removeEmptyFolder(const std::string& dir) {
  if (!base::WithinHeldDataFolder(dir)) {
    (void)base::Remove(dir);
    return;
  }
  if (base::IsHeldDataFolder(dir)) return;
  if (auto parent = base::OpenOwnDir(base::Dir(dir))) (void)::unlinkat(parent->Fd(), base::Base(dir).c_str(), AT_REMOVEDIR);
}

// Runs op(canonical path) under the in-process lock and then the sidecar file lock.
template <class Op>
auto withWriteLock(const std::string& path, const StoreTestHooks* hooks, bool no_follow, Op&& op,
                   bool undo_on_failure = false) -> decltype(op(std::string())) {
  // With undo_on_failure, a mutation that fails takes back the folders and the lock file it
  // brought into being.
  std::vector<std::string> made;  // deepest first
  for (std::string dir = base::Dir(path); undo_on_failure; dir = base::Dir(dir)) {
    if (!folderMissing(dir) || (!made.empty() && made.back() == dir)) break;
    made.push_back(dir);
  }
  auto unmake = [&made] {
    for (const std::string& dir : made) removeEmptyFolder(dir);
  };
  auto make_folder = [&]() -> Status {
    if (!base::WithinHeldDataFolder(path)) return base::MkdirAll(base::Dir(path), 0700);
    MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(base::Dir(path), /*create=*/true));
    return OkStatus();
  };
  if (auto st = make_folder(); !st) {
    unmake();
    return Unexpected(IOError(st.error()));
  }
  auto canonical = no_follow ? noFollowPath(path) : mutationPath(path);
  if (!canonical) {
    unmake();
    return Unexpected(IOError(canonical.error()));
  }
  const base::Clock& clock = ClockOf(hooks);
  auto process_lock = acquireProcessLock(*canonical, *canonical, kLockTimeout, clock);
  if (!process_lock) {
    unmake();
    return Unexpected(process_lock.error());
  }
  const std::string lock_path = SidecarLockPath(*canonical);
  const bool lock_existed = !undo_on_failure || (base::WithinHeldDataFolder(lock_path)
                                                      ? base::OwnEntryExists(lock_path).value_or(true)
                                                      : base::Lstat(lock_path).has_value());
  auto sidecar = no_follow || base::WithinHeldDataFolder(lock_path)
                     ? acquireSidecarNoFollow(lock_path, clock)
                     : lockfile::AcquireWithTimeout(lock_path, kLockTimeout, kSidecarRetryDelay, clock);
  if (!sidecar) {
    unmake();
    return Unexpected(sidecar.error());
  }
  auto result = op(*canonical);
  if (!result && undo_on_failure) {
    // Removed while still held, so no other writer of this process can have it open.
    if (!lock_existed) (void)base::RemoveOwnFile(lock_path);
    (void)sidecar->Release();
    unmake();
  }
  // Both locks are released on every way out, the sidecar first.
  return result;
}

// ---- reading ----

// The folder of a configuration file, open to read: beneath the held data folder when it lies
// in it, by its path otherwise.
Result<base::File> openConfigFolder(const std::string& dir_path, bool no_follow) {
  if (base::WithinHeldDataFolder(dir_path)) {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir dir, base::OpenOwnDir(dir_path));
    base::File f(::openat(dir.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir_path);
    if (!f.IsOpen()) return Unexpected(base::PathError("open", dir_path, errno));
    return f;
  }
  return base::File::Open(dir_path, O_RDONLY | O_DIRECTORY | (no_follow ? O_NOFOLLOW : 0));
}

// A resolved configuration file's bytes and mode, beneath the held data folder when it lies in it.
Result<std::string> readConfigFile(const std::string& path) {
  return base::ReadStoreFile(path, kMaxConfigBytes);
}
Result<base::FileInfo> statConfig(const std::string& path) {
  if (!base::WithinHeldDataFolder(path)) return base::Stat(path);
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::OpenOwnFile(path, O_RDONLY));
  return f.Stat();
}

Result<std::string> readConfigBytes(const std::string& path, bool no_follow) {
  if (base::WithinHeldDataFolder(path)) {
    // Read beneath the held data folder, through the user's own links only (none in no-follow
    // mode), as its writes reach it.
    if (no_follow) return base::ReadOwnFile(path, kMaxConfigBytes);
    MOLVEK_ASSIGN_OR_RETURN(const std::string target, base::FollowOwnLinks(path));
    return base::ReadOwnFile(target, kMaxConfigBytes);
  }
  MOLVEK_ASSIGN_OR_RETURN(base::File f, base::File::Open(path, O_RDONLY | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0)));
  // The configuration names the programs hooks, plugins and servers start: a file another user
  // owns or may write is never read as ours. Group write is let through: an editor under umask
  // 002 leaves the file so, its group is the user's own, and the data folder around it is 0700.
  // In no-follow mode the file is a service account's, changed by a privileged install that runs
  // nothing it names: it may belong to that account, but still not be open to everyone's writes.
  if (no_follow) {
    struct stat st{};
    if (::fstat(f.Fd(), &st) != 0) return base::Unexpected(base::PathError("fstat", path, errno));
    if ((st.st_mode & S_IWOTH) != 0) return base::Unexpected(base::Sprintf("%s is writable by other users", path));
  } else {
    MOLVEK_RETURN_IF_ERROR(base::CheckOwnFd(path, f.Fd(), /*allow_group_write=*/true));
  }
  return base::ReadRegularFile(f, path, kMaxConfigBytes);
}

Result<LoadedConfig> loadFromPath(const std::string& path, bool no_follow = false) {
  auto bytes = readConfigBytes(path, no_follow);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return LoadedConfig{};
    return Unexpected(IOError(bytes.error()));
  }
  auto cfg = DecodeAppConfigTOML(*bytes);
  if (!cfg) return Unexpected(cfg.error());
  return LoadedConfig{.Config = std::move(*cfg), .Exists = true};
}

bool configBytesAreValid(std::string_view bytes) { return DecodeAppConfigTOML(bytes).has_value(); }

// ---- backups ----

struct BackupTexts {
  std::string_view create, write, sync, close, sync_dir;
};

// Writes content to a new file at `backup` (failing when it exists) with the configuration
// file's mode. Returns the open error unprefixed so that callers can retry another name.
Status WriteBackupFile(const std::string& backup, std::string_view content, mode_t mode, const BackupTexts& t,
                       bool* exists) {
  auto file = base::WithinHeldDataFolder(backup) ? base::OpenOwnFile(backup, O_RDWR | O_CREAT | O_EXCL, mode & 0777)
                                                 : base::File::Open(backup, O_RDWR | O_CREAT | O_EXCL, mode & 0777);
  if (!file) {
    if (exists != nullptr && base::IsExist(file.error())) {
      *exists = true;
      return Unexpected(file.error());
    }
    return Unexpected(Errorf("%s%w", t.create, file.error()));
  }
  auto fail = [&](std::string_view prefix, const Error& err) -> Status {
    if (file->IsOpen()) (void)file->Close();
    (void)base::RemoveOwnFile(backup);
    return Unexpected(Errorf("%s%w", prefix, err));
  };
  if (auto st = file->WriteAll(content); !st) return fail(t.write, st.error());
  (void)::fchmod(file->Fd(), mode & 07777);
  if (auto st = file->Sync(); !st) return fail(t.sync, st.error());
  if (auto st = file->Close(); !st) return fail(t.close, st.error());
  if (auto st = syncParentDirectory(backup); !st) return Unexpected(Errorf("%s%w", t.sync_dir, st.error()));
  return OkStatus();
}

Status writeBackupCopy(const std::string& source, const std::string& backup) {
  auto info = statConfig(source);
  if (!info) return Unexpected(IOError(info.error()));
  auto bytes = readConfigFile(source);
  if (!bytes) return Unexpected(IOError(bytes.error()));
  static constexpr BackupTexts kTexts{"IO error: ", "IO error: ", "IO error: ", "IO error: ",
                                      "IO error: sync import backup directory: "};
  return WriteBackupFile(backup, *bytes, info->mode, kTexts, nullptr);
}

std::atomic<std::uint64_t> recoveryBackupCounter{0};

Result<std::string> writeRecoveryBackup(const std::string& path, std::string_view content, const base::Clock& clock) {
  auto info = statConfig(path);
  if (!info) return Unexpected(IOError(info.error()));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  const int pid = ::getpid();
  const std::string dir = base::Dir(path), name = base::Base(path);
  static constexpr BackupTexts kTexts{"IO error: create recovery backup: ", "IO error: write recovery backup: ",
                                      "IO error: sync recovery backup: ", "IO error: close recovery backup: ",
                                      "IO error: sync recovery backup directory: "};
  while (true) {
    const std::uint64_t n = recoveryBackupCounter.fetch_add(1);
    std::string backup = base::Join(dir, base::Sprintf("%s.corrupt-%d-%d-%d.bak", name, ms, pid, n));
    bool exists = false;
    Status st = WriteBackupFile(backup, content, info->mode, kTexts, &exists);
    if (st) return backup;
    if (!exists) return Unexpected(st.error());
  }
}

std::string ImportBackupPath(const std::string& canonical, std::string_view suffix) {
  std::string name = base::Base(canonical);
  if (suffix.front() != '.') name.push_back('.');
  name.append(suffix);
  return base::Join(base::Dir(canonical), name);
}

// ---- merging ----

boost::json::value mergeJSONValues(const boost::json::value& base_value, const boost::json::value& patch) {
  if (!base_value.is_object() || !patch.is_object()) return patch;
  boost::json::object out = base_value.get_object();
  for (const auto& member : patch.get_object()) {
    auto it = out.find(member.key());
    if (it != out.end()) {
      it->value() = mergeJSONValues(it->value(), member.value());
    } else {
      out.emplace(member.key(), member.value());
    }
  }
  return out;
}

Result<AppConfig> MergeIntoRecord(const AppConfig& current, std::string_view patch) {
  MOLVEK_ASSIGN_OR_RETURN(std::string current_json, current.MarshalJSON());
  MOLVEK_ASSIGN_OR_RETURN(boost::json::value base_value, base::ParseJSON(current_json));
  MOLVEK_ASSIGN_OR_RETURN(boost::json::value patch_value, base::ParseJSON(patch));
  // Free-form members (hook settings, channels) are read back with number preservation: a
  // float written as "5" would come back an integer.
  MOLVEK_ASSIGN_OR_RETURN(std::string merged, marshalJSONKeepingFloats(mergeJSONValues(base_value, patch_value)));
  return AppConfig::UnmarshalJSON(merged);
}

std::string RandomTempName() {
  std::uint64_t n = 0;
  if (auto bytes = base::RandomBytes(sizeof n)) {
    for (unsigned char c : *bytes) n = (n << 8) | c;
  } else {
    static std::atomic<std::uint64_t> fallback{0};
    n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) + fallback.fetch_add(1);
  }
  return ".molvek-config-" + std::to_string(n) + ".tmp";
}

}  // namespace

const Error& ErrChangedBefore() {
  static const Error e("configuration changed before atomic replacement");
  return e;
}

const Error& ErrRecoveryConflict() {
  static const Error e("configuration changed; recovery was not applied");
  return e;
}

SHA256Digest SHA256Of(std::string_view bytes) {
  SHA256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

CompactionSettings DefaultCompactionSettings() { return CompactionSettings{}; }

AppConfig DefaultAppConfig() {
  AppConfig cfg;
  cfg.Compaction = DefaultCompactionSettings();
  return cfg;
}

std::string_view DefaultConfigTemplate() { return kDefaultTemplate; }

std::string DefaultConfigPath(std::string_view data_dir) {
  if (const std::string_view dir = TrimSpace(data_dir); !dir.empty()) return base::Join(dir, "config.toml");
  auto home = base::HomeDir();
  const std::string dir = home && !home->empty() ? *home : std::string("/tmp");
  return base::Join(dir, ".wembra", "config.toml");
}

Store NewStore() { return Store(DefaultConfigPath()); }
Store NewStoreWithPath(std::string path) { return Store(std::move(path)); }
Store StoreForDataDir(std::string_view data_dir) {
  return Store(DefaultConfigPath(data_dir));
}

Store Store::WithTestHooks(std::shared_ptr<const StoreTestHooks> hooks) const {
  Store s = *this;
  s.hooks_ = std::move(hooks);
  return s;
}

Store Store::WithNoFollow() const {
  Store s = *this;
  s.no_follow_ = true;
  return s;
}

Result<LoadedConfig> Store::LoadIfExists() const { return loadFromPath(path_, no_follow_); }

Result<AppConfig> Store::Load() const {
  MOLVEK_ASSIGN_OR_RETURN(LoadedConfig loaded, loadFromPath(path_, no_follow_));
  if (loaded.Exists) return std::move(loaded.Config);
  return withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) -> Result<AppConfig> {
    // Another writer may have created the file meanwhile.
    MOLVEK_ASSIGN_OR_RETURN(LoadedConfig again, loadFromPath(canonical, no_follow_));
    if (again.Exists) return std::move(again.Config);
    MOLVEK_RETURN_IF_ERROR(atomicWrite(canonical, kDefaultTemplate, hooks_.get(), true));
    return DefaultAppConfig();
  });
}

Status Store::Save(const AppConfig& cfg) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeAppConfigTOML(cfg));
  return withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) {
    return atomicWrite(canonical, text, hooks_.get(), true);
  });
}

ImportResult Store::Import(const AppConfig& cfg, std::optional<std::string_view> backup_suffix) const {
  ImportResult result;
  auto text = EncodeAppConfigTOML(cfg);
  if (!text) {
    result.Err = Unexpected(text.error());
    return result;
  }
  result.Err = withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) -> Status {
    if (backup_suffix && !backup_suffix->empty()) {
      const std::string backup = ImportBackupPath(canonical, *backup_suffix);
      auto there = [&]() -> Result<bool> {
        if (base::WithinHeldDataFolder(backup)) return base::OwnEntryExists(backup);
        auto info = base::Lstat(backup);
        if (!info && !base::IsNotExist(info.error())) return Unexpected(info.error());
        return info.has_value();
      }();
      if (!there) return Unexpected(IOError(there.error()));
      if (!*there) {
        MOLVEK_RETURN_IF_ERROR(writeBackupCopy(canonical, backup));
        result.CreatedBackup = backup;
      }
    }
    return atomicWrite(canonical, *text, hooks_.get(), true);
  }, /*undo_on_failure=*/true);
  return result;
}

Result<MergeResult> Store::Merge(std::string_view patch) const {
  return withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) -> Result<MergeResult> {
    MOLVEK_ASSIGN_OR_RETURN(LoadedConfig current, loadFromPath(canonical, no_follow_));
    if (!current.Exists) return MergeResult{.Skipped = true};
    auto merged = MergeIntoRecord(current.Config, patch);
    if (!merged) return Unexpected(Errorf("JSON serialize error: %w", merged.error()));
    AppConfig next = std::move(*merged);
    // The auth header is a credential the JSON form never carries.
    const auto& cur_au = current.Config.AutoUpdate;
    if (cur_au && !cur_au->AuthHeader.empty() && next.AutoUpdate && next.AutoUpdate->AuthHeader.empty()) {
      next.AutoUpdate->AuthHeader = cur_au->AuthHeader;
    }
    // Nor the entries this release could not use: the file keeps them.
    next.McpServersNotLoaded = current.Config.McpServersNotLoaded;
    MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeAppConfigTOML(next));
    MOLVEK_RETURN_IF_ERROR(atomicWrite(canonical, text, hooks_.get(), true));
    return MergeResult{.Merged = std::move(next)};
  });
}

Result<AppConfig> Store::UpdateChecked(const std::function<Status(AppConfig&)>& mutate) const {
  return withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) -> Result<AppConfig> {
    MOLVEK_ASSIGN_OR_RETURN(LoadedConfig current, loadFromPath(canonical, no_follow_));
    AppConfig cfg = current.Exists ? std::move(current.Config) : DefaultAppConfig();
    MOLVEK_RETURN_IF_ERROR(mutate(cfg));
    MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeAppConfigTOML(cfg));
    MOLVEK_RETURN_IF_ERROR(atomicWrite(canonical, text, hooks_.get(), true));
    return cfg;
  });
}

Result<AppConfig> Store::Update(const std::function<void(AppConfig&)>& mutate) const {
  return UpdateChecked([&](AppConfig& cfg) -> Status {
    mutate(cfg);
    return OkStatus();
  });
}

Result<std::string> Store::RecoverInvalid(const SHA256Digest& expected) const {
  return withWriteLock(path_, hooks_.get(), no_follow_, [&](const std::string& canonical) -> Result<std::string> {
    auto bytes = readConfigFile(canonical);
    if (!bytes) {
      if (base::IsNotExist(bytes.error())) return Unexpected(ErrRecoveryConflict());
      return Unexpected(IOError(bytes.error()));
    }
    if (SHA256Of(*bytes) != expected || configBytesAreValid(*bytes)) return Unexpected(ErrRecoveryConflict());
    MOLVEK_ASSIGN_OR_RETURN(std::string backup, writeRecoveryBackup(canonical, *bytes, ClockOf(hooks_.get())));
    auto verify = [&]() -> Result<bool> {
      auto now = readConfigFile(canonical);
      if (!now) {
        if (base::IsNotExist(now.error())) return false;
        return Unexpected(now.error());
      }
      return SHA256Of(*now) == expected && !configBytesAreValid(*now);
    };
    Status st = atomicWriteIfUnchanged(canonical, kDefaultTemplate, verify, hooks_.get(), true);
    if (!st) {
      if (st.error().SameAs(ErrChangedBefore())) return Unexpected(ErrRecoveryConflict());
      return Unexpected(st.error());
    }
    return backup;
  });
}

namespace {

// The replacement itself, inside the folder as opened once. Each step's hook runs after the
// step succeeded, in the order of base::AtomicWriteStep.
Status replaceInFolder(const std::string& path, std::string_view content, const std::function<Result<bool>()>& verify,
                       const std::function<Status(base::AtomicWriteStep)>& step, bool no_follow,
                       std::optional<Error>& verify_error) {
  const std::string dir_path = base::Dir(path);
  const std::string name = base::Base(path);
  auto dir = openConfigFolder(dir_path, no_follow);
  if (!dir) return Unexpected(dir.error());
  struct stat current {};
  bool exists = false;
  // In the held data folder the user's links were followed already (mutationPath): a link there
  // now was planted since, and its target's mode is none of ours.
  const bool no_link = no_follow || base::WithinHeldDataFolder(path);
  if (::fstatat(dir->Fd(), name.c_str(), &current, no_link ? AT_SYMLINK_NOFOLLOW : 0) == 0) {
    if (S_ISLNK(current.st_mode)) return Unexpected(SymlinkRefused(path));
    exists = true;
  } else if (errno != ENOENT) {
    return Unexpected(base::PathError("stat", path, errno));
  }

  // Permission, set-id and sticky bits of the replaced file.
  base::AtomicWriteAt w{.mode = 0600, .chmod = exists ? current.st_mode & 07777 : 0600, .step = step};
  w.temp_name = RandomTempName;
  w.before_rename = [&]() -> Status {
    auto unchanged = verify();
    if (!unchanged) {
      verify_error = Errorf("IO error: verify config: %w", unchanged.error());
    } else if (!*unchanged) {
      verify_error = ErrChangedBefore();
    }
    if (verify_error) return Unexpected(*verify_error);
    return OkStatus();
  };
  // Replaces whatever the name is now, a link too, without following it.
  return base::WriteAtomicAt(dir->Fd(), dir_path, name, content, w);
}

}  // namespace

Status atomicWriteIfUnchanged(const std::string& path, std::string_view content,
                              const std::function<Result<bool>()>& verify, const StoreTestHooks* hooks,
                              bool no_follow) {
  // The last step that succeeded gives each failure its own text.
  std::optional<base::AtomicWriteStep> done;
  std::optional<Error> verify_error;
  auto step = [&](base::AtomicWriteStep s) -> Status {
    if (hooks != nullptr && hooks->fault) MOLVEK_RETURN_IF_ERROR(hooks->fault(s));
    done = s;
    return OkStatus();
  };
  Status st = replaceInFolder(path, content, verify, step, no_follow, verify_error);
  if (st) return st;
  if (verify_error) return Unexpected(*verify_error);
  const Error& err = st.error();
  if (!done) return Unexpected(IOError(err));
  switch (*done) {
    case base::AtomicWriteStep::kCreateTemp:
      return Unexpected(Errorf("IO error: set permissions: %w", err));
    case base::AtomicWriteStep::kChmod:
      return Unexpected(Errorf("IO error: write temporary: %w", err));
    case base::AtomicWriteStep::kWrite:
      return Unexpected(Errorf("IO error: sync temporary: %w", err));
    case base::AtomicWriteStep::kSync:
      return Unexpected(Errorf("IO error: close temporary: %w", err));
    case base::AtomicWriteStep::kClose:
    case base::AtomicWriteStep::kBeforeRename:
      return Unexpected(Errorf("IO error: replace config: %w", err));
    case base::AtomicWriteStep::kRename:
    case base::AtomicWriteStep::kSyncDir:
      break;
  }
  return Unexpected(Errorf("configuration was replaced but parent directory sync failed: %v", err)
                        .WithCause(err)
                        .WithDetail(std::make_shared<DurabilityAfterCommitError>(err)));
}

Status atomicWrite(const std::string& path, std::string_view content, const StoreTestHooks* hooks, bool no_follow) {
  return atomicWriteIfUnchanged(path, content, [] { return Result<bool>(true); }, hooks, no_follow);
}

int SweepStaleTempFiles(std::string_view dir_in) {
  const std::string dir(dir_in);
  // Beneath the folder as the stores reach it: a folder put in the data folder's place loses nothing.
  auto held = base::OpenOwnDir(dir);
  if (!held) return 0;
  auto entries = base::ReadOwnDir(dir);
  if (!entries) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  for (const auto& e : *entries) {
    std::string_view n = e.name;
    if (!n.starts_with(".molvek-config-") || !n.ends_with(".tmp")) continue;
    const std::string_view digits = n.substr(15, n.size() - 19);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st{};
    if (::fstatat(held->Fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - mtime < std::chrono::minutes(10)) continue;
    if (::unlinkat(held->Fd(), e.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Status syncParentDirectory(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(base::File dir, openConfigFolder(base::Dir(path), /*no_follow=*/false));
  // The close result does not matter once the folder is synchronised.
  return dir.Sync();
}

Result<std::string> mutationPath(std::string_view path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string candidate, base::Abs(path));
  if (base::WithinHeldDataFolder(candidate)) {
    // In the held data folder the user's own links are read beneath its descriptor, not by a
    // path that a folder put in its place would answer.
    MOLVEK_ASSIGN_OR_RETURN(const std::string target, base::FollowOwnLinks(candidate));
    if (target != base::Clean(candidate)) {
      if (!base::WithinHeldDataFolder(target)) return mutationPath(target);
      MOLVEK_ASSIGN_OR_RETURN(const bool there, base::OwnEntryExists(target));
      if (!there) return Unexpected(Errorf("refusing to replace broken symbolic link %s", candidate));
    }
    return target;
  }
  std::vector<std::string> missing;  // innermost first
  Error last("");
  while (true) {
    auto resolved = base::RealPath(candidate);
    if (resolved) {
      std::string out = std::move(*resolved);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::Join(out, *it);
      return base::Clean(out);
    }
    const int err = base::ErrnoOf(resolved.error());
    last = base::PathError("lstat", candidate, err);
    if (err != ENOENT) return Unexpected(last);
    if (auto info = base::Lstat(candidate); info && info->IsSymlink()) {
      return Unexpected(Errorf("refusing to replace broken symbolic link %s", candidate));
    }
    const std::string parent = base::Dir(candidate);
    if (parent == candidate) return Unexpected(last);
    missing.push_back(base::Base(candidate));
    candidate = parent;
  }
}

}  // namespace molvek::config
