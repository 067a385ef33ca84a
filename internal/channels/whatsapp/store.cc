#include "internal/channels/whatsapp/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/own_files.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::channels::whatsapp {

namespace {

// The process-wide cache of the last live lookup, shared by every resolver.
std::shared_mutex processVersionMu;
VersionTriple processCachedVersion;
bool processHasCachedVersion = false;

base::Error ErrnoError(int err) { return base::Error(std::strerror(err)); }

constexpr const char* kDatabaseFiles[] = {"", "-wal", "-shm", "-journal"};

}  // namespace

base::Result<std::string> validateBotID(std::string_view bot_id) {
  std::string_view id = base::TrimSpace(bot_id);
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos || id.find("..") != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {  // a NUL would cut the path short
    return base::Unexpected(base::Errorf("whatsapp store: invalid bot_id %q", bot_id));
  }
  return std::string(id);
}

std::string sessionDatabaseURI(std::string_view db_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // An absolute path gives "file:///..."; a relative one stays relative ("file:a/b"), as a
  // host-like first element would otherwise be read as the URI's authority.
  std::string out = db_path.starts_with('/') ? "file://" : "file:";
  for (unsigned char c : db_path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
        c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += "?_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";
  return out;
}

base::Result<std::shared_ptr<Store>> Store::NewStore(std::string_view session_root, std::string_view bot_id) {
  MOLVEK_ASSIGN_OR_RETURN(std::string id, validateBotID(bot_id));
  std::string_view root = base::TrimSpace(session_root);
  if (root.empty()) return base::Unexpected("whatsapp store: session root is required");
  std::shared_ptr<Store> s(new Store());
  s->botID_ = id;
  s->dirPath_ = base::Join(base::Clean(root), id);
  s->dbPath_ = base::Join(s->dirPath_, "session.db");
  return s;
}

bool Store::SessionExists() const {
  if (dbPath_.empty()) return false;
  if (base::WithinHeldDataFolder(dbPath_)) {
    auto st = base::LstatOwnEntry(dbPath_);
    return st && !st->IsDir();
  }
  struct stat st{};
  return ::stat(dbPath_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<std::shared_ptr<DeviceStore>> Store::Open(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  return openLocked(ctx);
}

base::Result<std::shared_ptr<DeviceStore>> Store::openLocked(const base::Context& ctx) {
  if (db_ && container_) return container_;
  std::string db_path = dbPath_;
  base::File held_dir;
  if (base::WithinHeldDataFolder(dirPath_)) {
    // Made beneath the held data folder, this user's alone; the database and its companions,
    // when there, are this user's regular files.
    auto dir = base::OpenOwnDir(dirPath_, /*create=*/true, 0700);
    if (!dir) return base::Unexpected(base::Errorf("whatsapp store: mkdir %s: %w", dirPath_, dir.error()));
    held_dir = base::File(dir->Release(), dirPath_);
    for (const char* suffix : kDatabaseFiles) {
      if (auto f = base::OpenOwnFile(dbPath_ + suffix, O_RDONLY); !f && !base::IsNotExist(f.error())) {
        return base::Unexpected(base::Errorf("whatsapp store: %w", f.error()));
      }
    }
    // SQLite opens by name: the name the held folder's descriptor has now, every link resolved,
    // so a folder put in the data folder's place gets no database; a link planted on that name
    // meanwhile is refused.
    auto real = base::PathOfOpenFile(held_dir);
    if (!real) return base::Unexpected(base::Errorf("whatsapp store: %w", real.error()));
    db_path = base::Join(*real, "session.db");
  } else if (auto st = base::MkdirAll(dirPath_, 0700); !st) {
    return base::Unexpected(base::Errorf("whatsapp store: mkdir %s: %w", dirPath_, st.error()));
  }
  auto db = SQLiteDB::Open(sessionDatabaseURI(db_path), /*no_follow=*/held_dir.IsOpen());
  if (!db) return base::Unexpected(base::Errorf("whatsapp store: open sqlite: %w", db.error()));
  if (auto st = (*db)->Ping(ctx); !st) {
    (void)(*db)->Close();
    return base::Unexpected(base::Errorf("whatsapp store: ping sqlite: %w", st.error()));
  }
  auto container = std::make_shared<DeviceStore>(*db);
  if (auto st = container->Upgrade(ctx); !st) {
    (void)(*db)->Close();
    return base::Unexpected(base::Errorf("whatsapp store: upgrade schema: %w", st.error()));
  }
  db_ = *db;
  container_ = container;
  return container_;
}

base::Result<Device> Store::Device(const base::Context& ctx) {
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<DeviceStore> container, Open(ctx));
  auto first = container->GetFirstDevice();
  if (!first) return base::Unexpected(base::Errorf("whatsapp store: get device: %w", first.error()));
  if (*first) return std::move(**first);
  return container->NewDevice();
}

base::Status Store::SoftReset(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (!(db_ && container_) && !SessionExists()) return {};
  MOLVEK_RETURN_IF_ERROR(openLocked(ctx));
  if (auto st = db_->Exec("BEGIN"); !st) {
    return base::Unexpected(base::Errorf("whatsapp store: soft reset begin tx: %w", st.error()));
  }
  if (auto st = db_->Exec("DELETE FROM " + std::string(DeviceStore::kSessionTable)); !st) {
    (void)db_->Exec("ROLLBACK");
    return base::Unexpected(
        base::Errorf("whatsapp store: soft reset clear %s: %w", DeviceStore::kSessionTable, st.error()));
  }
  if (auto st = db_->Exec("COMMIT"); !st) {
    (void)db_->Exec("ROLLBACK");
    return base::Unexpected(base::Errorf("whatsapp store: soft reset commit: %w", st.error()));
  }
  return {};
}

base::Status Store::FullReset(const base::Context&) {
  std::lock_guard lock(mu_);
  base::Status close_status = closeLocked();
  std::optional<base::Error> remove_err;
  // In the held data folder the files are removed beneath it.
  std::optional<base::ConfinedDir> dir;
  if (base::WithinHeldDataFolder(dirPath_)) {
    auto held = base::OpenOwnDir(dirPath_);
    if (!held && !base::IsNotExist(held.error())) {
      return base::Unexpected(base::Errorf("whatsapp store: %w", held.error()));
    }
    if (!held) return close_status;
    dir = std::move(*held);
  }
  for (const char* suffix : kDatabaseFiles) {
    std::string path = dbPath_ + suffix;
    const int rc = dir ? ::unlinkat(dir->Fd(), base::Base(path).c_str(), 0) : ::unlink(path.c_str());
    if (rc != 0 && errno != ENOENT && !remove_err) {
      remove_err = base::Errorf("whatsapp store: remove %s: %w", base::Base(path), ErrnoError(errno));
    }
  }
  if (remove_err) return base::Unexpected(*remove_err);
  return close_status;
}

base::Status Store::Close() {
  std::lock_guard lock(mu_);
  return closeLocked();
}

base::Status Store::closeLocked() {
  base::Status result;
  if (container_) {
    result = container_->Close();
    container_.reset();
  }
  if (db_) {
    base::Status st = db_->Close();
    db_.reset();
    if (result && !st) result = st;
  }
  return result;
}

std::shared_ptr<VersionResolver> VersionResolver::NewVersionResolver(VersionResolverOptions opts) {
  std::shared_ptr<VersionResolver> r(new VersionResolver());
  r->timeout_ = opts.Timeout > std::chrono::nanoseconds::zero()
                    ? opts.Timeout
                    : resolveEnvDurationMs("MOLVEK_WHATSAPP_VERSION_TIMEOUT_MS", defaultVersionLookupTimeout);
  r->baseline_ = opts.Baseline;
  if (r->baseline_.IsZero()) r->baseline_ = AnnouncedVersion();
  if (r->baseline_.IsZero()) r->baseline_ = fallbackSyncedWAVersion;
  r->httpClient_ = opts.HTTPClient;
  r->fetch_ = opts.Fetch ? std::move(opts.Fetch) : VersionFetchFunc([](const base::Context& ctx, tools::SSRFSafeHTTPClient* client) {
    return LookupLatestVersion(ctx, client);
  });
  r->apply_ = opts.Apply ? std::move(opts.Apply) : VersionApplyFunc(SetAnnouncedVersion);
  return r;
}

std::pair<VersionTriple, VersionSource> VersionResolver::resolve(const base::Context& ctx) {
  auto [lookup_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  std::pair<VersionTriple, VersionSource> out;
  auto live = fetch_(lookup_ctx, httpClient_);
  if (live && !live->IsZero()) {
    record(*live, kVersionSourceWAWeb, true);
    out = {*live, std::string(kVersionSourceWAWeb)};
  } else if (auto cached = loadCached()) {
    record(*cached, kVersionSourceCache, false);
    out = {*cached, std::string(kVersionSourceCache)};
  } else {
    record(baseline_, kVersionSourceSyncedDefault, false);
    out = {baseline_, std::string(kVersionSourceSyncedDefault)};
  }
  apply_(out.first);
  cancel();
  return out;
}

std::optional<VersionTriple> VersionResolver::loadCached() const {
  {
    std::shared_lock lock(mu_);
    if (hasCached_ && !cached_.IsZero()) return cached_;
  }
  std::shared_lock lock(processVersionMu);
  if (processHasCachedVersion && !processCachedVersion.IsZero()) return processCachedVersion;
  return std::nullopt;
}

void VersionResolver::record(VersionTriple v, std::string_view source, bool update_cache) {
  {
    std::unique_lock lock(mu_);
    current_ = v;
    currentSrc_ = std::string(source);
    if (update_cache) {
      cached_ = v;
      hasCached_ = true;
    }
  }
  if (update_cache) {
    std::unique_lock lock(processVersionMu);
    processCachedVersion = v;
    processHasCachedVersion = true;
  }
}

std::pair<std::string, VersionSource> VersionResolver::Current() const {
  std::shared_lock lock(mu_);
  if (current_.IsZero()) return {};
  return {current_.String(), currentSrc_};
}

std::chrono::nanoseconds resolveEnvDurationMs(const char* name, std::chrono::nanoseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view v = base::TrimSpace(raw);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int64_t ms = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), ms, 10);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || ms <= 0) return fallback;
  if (ms > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count()) {
    return fallback;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace molvek::channels::whatsapp
