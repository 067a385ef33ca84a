/*
 * Serves bot definitions from a signed-in cloud account and hands calls to the local directory
 * store when there is none. Definition calls go through fetchCloudList, whose mode (cloud,
 * offline_cache or local_only) decides the path; cloud records are then merged with an overlay
 * file holding this device's paths, sessions and channel bindings. Successful calls update an
 * in-memory list and its copy on disk, which serves reads while the service is unreachable. mu_
 * guards the in-memory state and lockFiles the files. Writes save secrets and overlay before
 * merging, because the merge reads them back.
 */
#include "internal/bot/cloud_store.h"

#include <algorithm>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/bot/bindings.h"
#include "internal/bot/definition.h"
#include "internal/bot/errors.h"
#include "internal/bot/validate.h"

namespace molvek::bot {

namespace {

constexpr std::string_view kCacheFile = "cloud-cache.json";
constexpr std::string_view kOverlayFile = "device-overlay.json";
// One lock file covers the cache, the overlay, the memory texts and the migration receipt. It is
// separate from them, so rewriting a data file does not touch the file the lock is held on.
constexpr std::string_view kFilesLock = ".cloud-store.lock";
// 64 shifted by 20 is 67,108,864 bytes, or 64 MiB, the limit passed to the reads of state files.
// The value is a size_t before the shift, so the arithmetic is not done in int.
constexpr std::size_t kMaxStoreFileBytes = std::size_t{64} << 20;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Base URLs are compared as plain strings, so spaces around them and slashes at the end must go: "
// host// " becomes "host". A value of slashes alone becomes empty, which callers take as no cloud.
std::string tidyBaseURL(std::string_view s) {
  s = base::TrimSpace(s);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Wall-clock time for documents and status. The age of the cache is measured with clock_ instead,
// so a changed system time does not affect it.
std::string nowISO() { return base::FormatISOMillis(base::SystemClock().Now()); }

bool isContextError(const base::Error& e) {
  return base::Is(e, base::ErrCanceled()) || base::Is(e, base::ErrDeadlineExceeded());
}

// The state folder's files, read and written beneath the held data folder.
base::Status writeStoreFile(const std::string& state_dir, std::string_view name, const std::string& json) {
  return base::WriteOwnFileAtomic(base::Join(state_dir, name), json + "\n", {.create_dirs = true});
}

std::optional<base::Error> ctxErr(const base::Context& ctx) { return ctx.Err(); }

}  // namespace

// The returned option copies the resolver into the store, so one option can be applied to several
// stores. The resolver runs at each builtinSkillsDir call, not here.
CloudStoreOption WithBuiltinSkillsDir(std::function<std::string()> resolver) {
  return [resolver = std::move(resolver)](CloudSyncedStore& s) { s.resolveBuiltinSkillsDir_ = resolver; };
}

// The store keeps the bare pointer and reads the time through it when filling and checking the
// cache, so the clock must outlive the store.
CloudStoreOption withCloudClock(const base::Clock* clock) {
  return [clock](CloudSyncedStore& s) { s.clock_ = clock; };
}

// Store and client share one auth provider: it is copied into auth_ and moved into client_.
// Members are initialised in the order the class declares them, so auth_ has to stay declared
// before client_ or it would copy an emptied pointer.
CloudSyncedStore::CloudSyncedStore(std::shared_ptr<LocalDirStore> local, std::shared_ptr<CloudAuthProvider> auth)
    : local_(std::move(local)), auth_(auth), client_(newCloudClient(std::move(auth), &base::SharedHttpClient())) {}

std::shared_ptr<CloudSyncedStore> NewCloudSyncedStore(std::shared_ptr<LocalDirStore> local,
                                                      std::shared_ptr<CloudAuthProvider> auth,
                                                      const std::vector<CloudStoreOption>& options) {
  auto s = std::make_shared<CloudSyncedStore>(std::move(local), std::move(auth));
  // Options run in the order given, so a later one overrides an earlier one on the same setting.
  // Empty functions are skipped.
  for (const auto& o : options) {
    if (o) o(*s);
  }
  return s;
}

// ---- forwarding ----

std::string CloudSyncedStore::AgentsDir() const { return local_ ? local_->AgentsDir() : std::string(); }
std::string CloudSyncedStore::TemplatesDir() const { return local_ ? local_->TemplatesDir() : std::string(); }
std::string CloudSyncedStore::stateDir() const { return local_ ? local_->StateDir() : std::string(); }

// The local store is switched first, because stateDir reads the folder from it. The cached list
// belonged to the old folder and is dropped after that.
void CloudSyncedStore::ConfigureDirs(std::string_view agents_dir, std::string_view state_dir,
                                     std::string_view tenant_id) {
  if (local_) local_->ConfigureDirs(agents_dir, state_dir, tenant_id);
  InvalidateCloudCache();
}

void CloudSyncedStore::SetChangeObserver(ChangeObserver observer) {
  {
    // The observer goes to both stores: this one reports cloud changes through notify, while calls
    // handed to the local store are left to that store to report.
    std::unique_lock l(hookMu_);
    onChange_ = observer;
  }
  if (local_) local_->SetChangeObserver(std::move(observer));
}

void CloudSyncedStore::NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) {
  notify(event.Action, event.BotID, bot);
}

void CloudSyncedStore::SetSessionHistoryProbe(SessionHistoryProbe probe) {
  if (local_) local_->SetSessionHistoryProbe(std::move(probe));
}

base::Status CloudSyncedStore::MigratePackageBotState(const base::Context& ctx) {
  if (!local_) return base::OkStatus();
  return local_->MigratePackageBotState(ctx);
}

std::string CloudSyncedStore::builtinSkillsDir() const {
  return resolveBuiltinSkillsDir_ ? resolveBuiltinSkillsDir_() : std::string();
}

// Forgets the in-memory state alone; the files stay, and a later offline read may still load them.
// A fetch under way keeps its own pointer to its flight, so callers waiting on it still get their
// answer, while the next caller starts a new fetch.
void CloudSyncedStore::InvalidateCloudCache() {
  std::lock_guard l(mu_);
  mode_.clear();
  tenantScope_.clear();
  lastSyncedAt_.clear();
  lastError_.clear();
  syncSeq_ = 0;
  cachedBots_.clear();
  cacheLoaded_ = false;
  cacheFetchedAt_ = {};
  cacheScopeKey_.clear();
  cacheStateDir_.clear();
  unsupportedBaseURL_.clear();
  listFlight_.reset();
}

// Reads the mode under the lock. CloudStatus and RefreshCloud depend on it as well as tests, so it
// has to stay in ordinary builds.
std::string CloudSyncedStore::modeForTest() const {
  std::lock_guard l(mu_);
  return mode_;
}

// The observer is copied under the shared lock and called after its release, so it may call back
// into the store, even to replace itself. It gets a clone of the bot and can change that without
// touching the caller's.
void CloudSyncedStore::notify(std::string_view action, std::string_view id, const std::optional<Bot>& bot) {
  ChangeObserver obs;
  {
    std::shared_lock l(hookMu_);
    obs = onChange_;
  }
  if (!obs) return;
  obs(ChangeEvent{.BotID = std::string(id), .Action = std::string(action)},
      bot ? std::optional<Bot>(cloneBot(*bot)) : std::nullopt);
}

// ---- modes ----

CloudAuthSnapshot CloudSyncedStore::currentAuthSnapshot() const {
  if (!auth_) return {};
  CloudAuthSnapshot s = auth_->Snapshot();
  s.BaseURL = tidyBaseURL(s.BaseURL);
  s.TenantID = trimmed(s.TenantID);
  s.UserID = trimmed(s.UserID);
  s.ScopeKey = trimmed(s.ScopeKey);
  return s;
}

// Decides without a network call, from the sign-in and the remembered unsupported server. False
// means just that the cloud is worth trying: callers still check the mode fetchCloudList returns.
// It takes mu_ itself, so it must not be called with mu_ held.
bool CloudSyncedStore::shouldUseLocalOnly(const CloudAuthSnapshot& snap) {
  if (!snap.Authenticated || snap.BaseURL.empty()) return true;
  std::lock_guard l(mu_);
  return !unsupportedBaseURL_.empty() && unsupportedBaseURL_ == snap.BaseURL;
}

// Remembers a server that lacks the bot service, so later calls skip it and use the local store.
// The mark is tied to the base URL: moving to another server makes it stop matching. A successful
// list, InvalidateCloudCache, RefreshCloud and MigrateLocalToCloud remove it. Takes mu_.
void CloudSyncedStore::markCloudUnsupported(std::string_view base_url) {
  std::lock_guard l(mu_);
  unsupportedBaseURL_ = tidyBaseURL(base_url);
  mode_ = "local_only";
  lastError_.clear();
  cachedBots_.clear();
  cacheLoaded_ = false;
  cacheFetchedAt_ = {};
}

// Keeps the cached bots but moves the mode off "cloud". That alone disables the age shortcut in
// fetchCloudList, so the next call asks the service again instead of trusting a list that is still
// young.
void CloudSyncedStore::recordOfflineError(const std::optional<base::Error>& err) {
  if (!err) return;
  std::lock_guard l(mu_);
  mode_ = "offline_cache";
  lastError_ = err->Message();
}

// Returns the bots with the mode that tells the caller what to do with them. It tries, in order,
// the unsupported mark, a young cached list, a fetch another caller already has running, and at
// last a fetch of its own. force_refresh skips the first three.
base::Result<CloudSyncedStore::listResult> CloudSyncedStore::fetchCloudList(const base::Context& ctx,
                                                                            bool force_refresh) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  if (!snap.Authenticated || snap.BaseURL.empty()) {
    std::lock_guard l(mu_);
    mode_ = "local_only";
    lastError_.clear();
    return listResult{.mode = "local_only"};
  }
  const std::string state_dir = stateDir();
  std::shared_ptr<listFlight> flight;
  {
    std::unique_lock l(mu_);
    // A change of account scope or state folder makes the cached list someone else's, so it is
    // dropped before the shortcuts can serve it. An unknown value on either side counts as no
    // change: "scope-1" against "scope-2" clears the list, "scope-1" against an empty key keeps
    // it.
    if ((!cacheScopeKey_.empty() && !snap.ScopeKey.empty() && cacheScopeKey_ != snap.ScopeKey) ||
        (!cacheStateDir_.empty() && !state_dir.empty() && cacheStateDir_ != state_dir)) {
      cachedBots_.clear();
      cacheLoaded_ = false;
      cacheFetchedAt_ = {};
      syncSeq_ = 0;
      tenantScope_.clear();
      lastSyncedAt_.clear();
      lastError_.clear();
      mode_.clear();
    }
    if (!force_refresh) {
      // The same test as in shouldUseLocalOnly, written out because mu_ is already held here.
      if (!unsupportedBaseURL_.empty() && unsupportedBaseURL_ == snap.BaseURL) {
        mode_ = "local_only";
        return listResult{.mode = "local_only"};
      }
      // Needs mode "cloud", so a list kept from an outage does not stop the store from trying the
      // service again. A lifetime of zero turns the shortcut off. With a lifetime of 30 s, a list
      // fetched 29 s ago is served and one fetched 30 s ago is not.
      if (cacheLoaded_ && mode_ == "cloud" && cacheTTL_.count() > 0 &&
          clock_->SteadyNow() - cacheFetchedAt_ < cacheTTL_) {
        return listResult{.bots = cloneCloudBotDTOs(cachedBots_), .mode = "cloud"};
      }
      if (listFlight_) {
        auto f = listFlight_;
        // The fetching caller needs mu_ to publish its result and close the signal, so waiting
        // with the lock held would never end. The shared pointer f keeps the flight alive after
        // the slot is cleared.
        l.unlock();
        if (!f->done.Wait(ctx)) return base::Unexpected(*ctx.Err());
        std::lock_guard l2(mu_);
        if (f->err) return base::Unexpected(*f->err);
        return listResult{.bots = cloneCloudBotDTOs(f->bots), .mode = f->mode};
      }
    }
    flight = std::make_shared<listFlight>();
    // A forced fetch may replace a flight that is still running. Later callers then join the newer
    // one, and earlier waiters keep the flight they hold.
    listFlight_ = flight;
  }
  listFlight scratch;
  // Runs without mu_: it does network and file work, and takes the lock itself for short updates.
  auto r = doFetchCloudList(ctx, snap, state_dir, scratch);
  {
    std::lock_guard l(mu_);
    // The result is stored before the signal closes, so a woken waiter finds it complete.
    if (r) {
      flight->bots = cloneCloudBotDTOs(r->bots);
      flight->mode = r->mode;
    } else {
      flight->err = r.error();
    }
    flight->seq = scratch.seq;
    flight->scope = scratch.scope;
    flight->done.Close();
    // By now the slot may hold a newer forced flight, or be empty after InvalidateCloudCache.
    // Without the comparison this would throw away another caller's flight.
    if (listFlight_ == flight) listFlight_.reset();
  }
  return r;
}

base::Result<CloudSyncedStore::listResult> CloudSyncedStore::doFetchCloudList(const base::Context& ctx,
                                                                              const CloudAuthSnapshot& snap,
                                                                              const std::string& state_dir,
                                                                              listFlight& out) {
  // The order of the checks below matters: a canceled caller first, then a refused sign-in, an
  // unsupported server, a temporary failure, and last anything else. The first three leave the
  // offline cache unread, since a temporary failure is the one case in which old data may stand
  // in.
  auto list = client_.listBots(ctx);
  if (list) {
    const std::string now = nowISO();
    const std::string scope = trimmed(list->tenant_scope);
    cloudCacheDoc doc;
    {
      std::lock_guard l(mu_);
      mode_ = "cloud";
      // An answered list proves that the server has the service, so an earlier unsupported mark no
      // longer holds.
      unsupportedBaseURL_.clear();
      lastError_.clear();
      tenantScope_ = scope;
      syncSeq_ = list->sync_seq;
      lastSyncedAt_ = now;
      cachedBots_ = cloneCloudBotDTOs(list->bots);
      cacheLoaded_ = true;
      cacheFetchedAt_ = clock_->SteadyNow();
      cacheScopeKey_ = snap.ScopeKey;
      cacheStateDir_ = state_dir;
    }
    // The document takes a copy of the bots because the list itself is moved into the return value
    // below. It is saved after mu_ is released, and a failed save does not fail the read.
    doc = cloudCacheDoc{.base_url = snap.BaseURL,
                        .scope_key = snap.ScopeKey,
                        .tenant_scope = scope,
                        .sync_seq = list->sync_seq,
                        .last_synced_at = now,
                        .bots = list->bots};
    (void)saveCloudCacheDoc(state_dir, doc);
    out.seq = list->sync_seq;
    out.scope = scope;
    return listResult{.bots = std::move(list->bots), .mode = "cloud"};
  }
  const base::Error& err = list.error();
  // Both parts are needed. A deadline error while the caller's own context is still live did not
  // come from the caller, so it goes on to the checks below and may still end in the offline
  // cache.
  if (isContextError(err) && ctx.Err()) return base::Unexpected(*ctx.Err());
  // A refused sign-in gives local_only, not an error, and sets no unsupported mark, so the next
  // call tries the cloud again.
  if (base::Is(err, ErrCloudUnauthenticated())) {
    std::lock_guard l(mu_);
    mode_ = "local_only";
    lastError_.clear();
    return listResult{.mode = "local_only"};
  }
  if (isCloudUnsupportedError(err)) {
    markCloudUnsupported(snap.BaseURL);
    return listResult{.mode = "local_only"};
  }
  if (isCloudTransientError(err)) {
    if (auto cache = loadOfflineCache(snap, state_dir)) {
      std::lock_guard l(mu_);
      // Loads the cached state back into memory, with the error kept for the status.
      // cacheFetchedAt_ is left alone: the age check does not apply in this mode.
      mode_ = "offline_cache";
      tenantScope_ = cache->tenant_scope;
      syncSeq_ = cache->sync_seq;
      lastSyncedAt_ = cache->last_synced_at;
      lastError_ = err.Message();
      cachedBots_ = cloneCloudBotDTOs(cache->bots);
      cacheLoaded_ = true;
      cacheScopeKey_ = snap.ScopeKey;
      cacheStateDir_ = state_dir;
      out.seq = cache->sync_seq;
      out.scope = cache->tenant_scope;
      return listResult{.bots = std::move(cache->bots), .mode = "offline_cache"};
    }
    {
      std::lock_guard l(mu_);
      mode_ = "offline_cache";
      lastError_ = err.Message();
    }
    return base::Unexpected(base::Errorf("%w: %v", ErrCloudUnavailable(), err));
  }
  {
    // The mode is left as it was: an error of this kind says nothing about whether the service can
    // be reached.
    std::lock_guard l(mu_);
    lastError_ = err.Message();
  }
  return base::Unexpected(*mapCloudError(err));
}

// Prefers the list in memory and reads the disk copy if that is not loaded or belongs to another
// folder or scope. A missing, unreadable or unparsable file counts as no cache. mu_ is released
// before the file is read.
std::optional<cloudCacheDoc> CloudSyncedStore::loadOfflineCache(const CloudAuthSnapshot& snap,
                                                                const std::string& state_dir) {
  {
    std::lock_guard l(mu_);
    if (cacheLoaded_ && cacheStateDir_ == state_dir &&
        (cacheScopeKey_.empty() || snap.ScopeKey.empty() || cacheScopeKey_ == snap.ScopeKey)) {
      return cloudCacheDoc{.base_url = snap.BaseURL,
                           .scope_key = cacheScopeKey_,
                           .tenant_scope = tenantScope_,
                           .sync_seq = syncSeq_,
                           .last_synced_at = lastSyncedAt_,
                           .bots = cloneCloudBotDTOs(cachedBots_)};
    }
  }
  auto doc = readCloudCacheDoc(state_dir);
  if (!doc || !*doc) return std::nullopt;
  const cloudCacheDoc& d = **doc;
  // The file may come from an earlier sign-in, so server and scope must both match. As with the
  // list in memory, an empty value on either side matches: a file for "scope-1" is refused for
  // "scope-2" but accepted when the current scope is unknown.
  if (!d.base_url.empty() && !snap.BaseURL.empty() && d.base_url != snap.BaseURL) return std::nullopt;
  if (d.scope_key.empty() || snap.ScopeKey.empty() || d.scope_key == snap.ScopeKey) return **doc;
  return std::nullopt;
}

// ---- files ----

CloudSyncedStore::fileGuard CloudSyncedStore::lockFiles(const std::string& state_dir) {
  // The mutex serialises threads of this process, the file lock other processes that use the same
  // folder. In this file mu_ and the file lock are never held together: state is copied out under
  // mu_, and files are written after its release. Keep it so, because the wait below can last ten
  // seconds.
  fileGuard g{std::unique_lock(fileMu_), {}};
  // Without the state directory there is nothing to lock; a lock that cannot be taken still
  // leaves fileMu_ serialising this process.
  if (!state_dir.empty()) {
    if (auto f = base::OpenOwnLock(base::Join(state_dir, kFilesLock), 0600, /*create_dir=*/true)) {
      if (f->Lock(base::Background(), std::chrono::seconds(10))) g.file = std::move(*f);
    }
  }
  return g;
}

// Tells an absent file, which is an empty optional, from one that cannot be read or parsed, which
// is an error.
base::Result<std::optional<cloudCacheDoc>> CloudSyncedStore::readCloudCacheDoc(const std::string& state_dir) {
  if (base::TrimSpace(state_dir).empty()) return std::optional<cloudCacheDoc>();
  auto g = lockFiles(state_dir);
  auto text = base::ReadOwnFile(base::Join(state_dir, kCacheFile), kMaxStoreFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<cloudCacheDoc>();
    return base::Unexpected(text.error());
  }
  cloudCacheDoc doc;
  MOLVEK_RETURN_IF_ERROR(base::FromJSON(*text, doc));
  return std::optional<cloudCacheDoc>(std::move(doc));
}

base::Status CloudSyncedStore::saveCloudCacheDoc(const std::string& state_dir,
                                                 const std::optional<cloudCacheDoc>& doc) {
  if (base::TrimSpace(state_dir).empty() || !doc) return base::OkStatus();
  // Encoded before the lock is taken, to keep the time other threads and processes wait short.
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToPrettyJSON(*doc));
  auto g = lockFiles(state_dir);
  return writeStoreFile(state_dir, kCacheFile, json);
}

// Any failure gives an empty overlay, so bots then show their cloud values without device data.
// The fresh value is returned, not doc, because a failed parse may have filled part of it. A
// version of 0, as in a file that lacks the field, reads as 1.
deviceOverlayDoc CloudSyncedStore::readOverlayDoc(const std::string& state_dir) {
  if (base::TrimSpace(state_dir).empty()) return {};
  auto g = lockFiles(state_dir);
  deviceOverlayDoc doc;
  auto text = base::ReadOwnFile(base::Join(state_dir, kOverlayFile), kMaxStoreFileBytes);
  if (!text || !base::FromJSON(*text, doc)) return {};
  if (doc.schema_version == 0) doc.schema_version = 1;
  return doc;
}

// Reads, changes and rewrites the file under one lock, so two updates cannot lose each other's
// entries. change is run with that lock held and should do no more than edit its entry.
base::Status CloudSyncedStore::updateOverlay(std::string_view id,
                                             const std::function<base::Status(deviceOverlayEntry&)>& change) {
  const std::string state_dir = stateDir();
  if (base::TrimSpace(state_dir).empty()) return base::OkStatus();
  auto g = lockFiles(state_dir);
  deviceOverlayDoc doc;
  if (auto text = base::ReadOwnFile(base::Join(state_dir, kOverlayFile), kMaxStoreFileBytes);
      !text || !base::FromJSON(*text, doc)) {
    doc = {};
  }
  // operator[] creates the entry for a bot that has none. An error from change returns before the
  // write, so the file stays as it was.
  MOLVEK_RETURN_IF_ERROR(change(doc.bots[std::string(id)]));
  doc.schema_version = 1;
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToPrettyJSON(doc));
  return writeStoreFile(state_dir, kOverlayFile, json);
}

base::Status CloudSyncedStore::deleteOverlay(std::string_view id) {
  const std::string state_dir = stateDir();
  if (base::TrimSpace(state_dir).empty()) return base::OkStatus();
  auto g = lockFiles(state_dir);
  deviceOverlayDoc doc;
  auto text = base::ReadOwnFile(base::Join(state_dir, kOverlayFile), kMaxStoreFileBytes);
  // Without an entry to remove, the file is neither created nor rewritten.
  if (!text || !base::FromJSON(*text, doc) || doc.bots.erase(std::string(id)) == 0) return base::OkStatus();
  doc.schema_version = 1;
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToPrettyJSON(doc));
  return writeStoreFile(state_dir, kOverlayFile, json);
}

// The id becomes part of a file name, so it must pass ValidateBotID first: "b1" is kept as
// cloud-memory/b1.MEMORY.md. The content is stored as given, with no newline added.
base::Status CloudSyncedStore::saveCloudMemoryCache(const std::string& state_dir, std::string_view id,
                                                    std::string_view content) {
  if (base::TrimSpace(state_dir).empty()) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(std::string clean, ValidateBotID(id));
  auto g = lockFiles(state_dir);
  const std::string dir = base::Join(state_dir, "cloud-memory");
  return base::WriteOwnFileAtomic(base::Join(dir, clean + ".MEMORY.md"), content, {.create_dirs = true});
}

// Returns the text and the file's modification time, which stands in for the service's update time
// while offline. An invalid id or a failed read gives two empty strings.
std::pair<std::string, std::string> CloudSyncedStore::readCloudMemoryCache(const std::string& state_dir,
                                                                           std::string_view id) {
  if (base::TrimSpace(state_dir).empty()) return {};
  auto clean = ValidateBotID(id);
  if (!clean) return {};
  auto g = lockFiles(state_dir);
  const std::string path = base::Join(state_dir, "cloud-memory", *clean + ".MEMORY.md");
  auto text = base::ReadOwnFile(path, kMaxStoreFileBytes);
  if (!text) return {};
  return {std::move(*text), fileMtimeISO(path)};
}

base::Status CloudSyncedStore::deleteCloudMemoryCache(const std::string& state_dir, std::string_view id) {
  if (base::TrimSpace(state_dir).empty()) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(std::string clean, ValidateBotID(id));
  auto g = lockFiles(state_dir);
  return base::RemoveOwnFile(base::Join(state_dir, "cloud-memory", clean + ".MEMORY.md"));
}

// ---- cache updates after single-bot calls ----

std::optional<cloudCacheDoc> CloudSyncedStore::docLocked(const CloudAuthSnapshot& snap,
                                                         const std::string& last_synced) const {
  // The caller holds mu_, since this copies the cached fields. The sync time is passed in because
  // a memory update keeps the old one while a list change sets a new one.
  return cloudCacheDoc{.base_url = snap.BaseURL,
                       .scope_key = snap.ScopeKey,
                       .tenant_scope = tenantScope_,
                       .sync_seq = syncSeq_,
                       .last_synced_at = last_synced,
                       .bots = cloneCloudBotDTOs(cachedBots_)};
}

// Records a successful answer about a single bot: the service is reachable, so the mode returns to
// "cloud" and the error is cleared. change edits the list under mu_, and the copy for the disk is
// taken in the same critical section, so the two agree.
void CloudSyncedStore::confirmCachedList(std::int64_t seq,
                                         const std::function<void(std::vector<cloudBotDTO>&)>& change) {
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  const std::string state_dir = stateDir();
  const std::string now = nowISO();
  std::optional<cloudCacheDoc> doc;
  {
    std::lock_guard l(mu_);
    mode_ = "cloud";
    lastError_.clear();
    lastSyncedAt_ = now;
    // Zero means the answer carried no sequence number, as after getBot or a conflict, and the
    // known one is kept. With syncSeq_ at 12, passing 0 leaves 12 and passing 13 sets 13.
    if (seq > 0) syncSeq_ = seq;
    change(cachedBots_);
    cacheLoaded_ = true;
    cacheFetchedAt_ = clock_->SteadyNow();
    cacheScopeKey_ = snap.ScopeKey;
    cacheStateDir_ = state_dir;
    doc = docLocked(snap, now);
  }
  (void)saveCloudCacheDoc(state_dir, doc);
}

// Replaces the record in place, so the list holds one record per id and keeps its order; an
// unknown id goes to the end.
void CloudSyncedStore::upsertCachedBot(const cloudBotDTO& b, std::int64_t seq) {
  confirmCachedList(seq, [&](std::vector<cloudBotDTO>& bots) {
    auto it = std::find_if(bots.begin(), bots.end(), [&](const cloudBotDTO& c) { return c.id == b.id; });
    if (it != bots.end()) {
      *it = cloneCloudBotDTO(b);
    } else {
      bots.push_back(cloneCloudBotDTO(b));
    }
  });
}

void CloudSyncedStore::removeCachedBot(std::string_view id, std::int64_t seq) {
  confirmCachedList(seq, [&](std::vector<cloudBotDTO>& bots) {
    std::erase_if(bots, [&](const cloudBotDTO& c) { return c.id == id; });
  });
}

void CloudSyncedStore::updateCachedBotMemoryMeta(std::string_view id, bool has_memory, std::int64_t revision,
                                                 std::string_view updated_at) {
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  const std::string state_dir = stateDir();
  std::optional<cloudCacheDoc> doc;
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(cachedBots_.begin(), cachedBots_.end(), [&](const cloudBotDTO& c) { return c.id == id; });
    // A bot that is not in the cached list is left out: the memory answer lacks the fields needed
    // to build a record.
    if (it == cachedBots_.end()) return;
    it->has_memory = has_memory;
    if (revision > 0) it->revision = revision;
    if (!updated_at.empty()) it->updated_at = std::string(updated_at);
    doc = docLocked(snap, lastSyncedAt_);
  }
  (void)saveCloudCacheDoc(state_dir, doc);
}

// ---- merge ----

Bot CloudSyncedStore::mergeBotWithOverlay(const cloudBotDTO& r, const deviceOverlayEntry* e) const {
  // Combines the shared cloud record with what this device knows. e may be null for a bot without
  // an overlay entry, and the result is then built from the record.
  Bot b;
  const std::string role = trimmed(r.role_kind);
  // Unknown roles become "specialist", so later code has two values to deal with. " primary " is
  // trimmed and kept, "admin" turns into "specialist".
  b.RoleKind = (role == "primary" || role == "specialist") ? role : "specialist";
  std::optional<BotAvatar> avatar;
  // An avatar that fails validation is treated like a missing one, and the fallback is derived
  // from the id and the role.
  if (r.avatar) {
    if (auto v = ValidateAvatar(BotAvatar{r.avatar->shape, r.avatar->palette})) avatar = *v;
  }
  b.Avatar = avatar ? *avatar : FallbackAvatarForLegacyBot(r.id, b.RoleKind);
  const std::string mode = trimmed(r.workspace_mode);
  b.WorkspaceBinding.Mode = (mode == "none" || mode == "default" || mode == "pinned") ? mode : "default";
  b.WorkspaceBinding.SandboxStrict = r.sandbox_strict;
  if (e != nullptr) {
    // Paths come from the overlay alone. A pinned workspace takes the path and the extra paths, a
    // default one the extra paths, and mode "none" neither, even if the overlay still stores them
    // from an earlier mode.
    if (b.WorkspaceBinding.Mode == "pinned") {
      b.WorkspaceBinding.Path = trimmed(e->workspace_path);
      b.WorkspaceBinding.ExtraPaths = e->workspace_extra_paths;
    } else if (b.WorkspaceBinding.Mode == "default") {
      b.WorkspaceBinding.ExtraPaths = e->workspace_extra_paths;
    }
  }
  b.MainSessionID = trimmed(r.main_session_id);
  if (e != nullptr) {
    // The overlay's session wins over the cloud's. That keeps a session rotated on this device in
    // use even when the cloud could not be told.
    if (auto s = trimmed(e->main_session_id); !s.empty()) b.MainSessionID = s;
    b.ArchivedSessions = e->archived_sessions;
    b.SourceTemplate = e->source_template;
    b.SuggestedRoutines = e->suggested_routines;
    b.TemplateConnectors = e->template_connectors;
    b.Greeting = e->greeting;
    b.Feishu = CloneFeishuConfig(e->feishu);
    b.WeCom = CloneWeComConfig(e->wecom);
    b.WhatsApp = CloneWhatsAppConfig(e->whatsapp);
    b.Slack = CloneSlackConfig(e->slack);
  }
  // The overlay holds the whole template reference. The cloud knows its id alone, which serves
  // when this device has nothing better.
  if (!b.SourceTemplate && !base::TrimSpace(r.template_id).empty()) {
    b.SourceTemplate = SourceTemplate{.ID = r.template_id};
  }
  b.Capabilities = NormalizeCapabilities(Capabilities{.Plugins = r.capabilities.plugins,
                                                      .Skills = r.capabilities.skills,
                                                      .OnlyTools = r.capabilities.only_tools,
                                                      .DisableTools = r.capabilities.disable_tools,
                                                      .MCP = r.capabilities.mcp});
  constexpr std::string_view kTenant = "tenant:";
  // "tenant:t1" gives an org bot with tenant "t1". A bare "tenant:" names no tenant and counts as
  // personal, as does "user:u1".
  if (r.tenant_scope.starts_with(kTenant) && r.tenant_scope.size() > kTenant.size()) {
    b.OwnerKind = "org";
    b.TenantID = r.tenant_scope.substr(kTenant.size());
  } else {
    b.OwnerKind = "personal";
  }
  b.ID = r.id;
  b.Name = r.name;
  b.NamedByUser = r.named_by_user;
  b.Description = r.description;
  b.SystemPrompt = r.system_prompt;
  b.Discoverable = r.discoverable;
  b.Revision = r.revision;
  b.CreatedAt = r.created_at;
  b.UpdatedAt = r.updated_at;
  // Comes last, when b has its id and channel bindings. The overlay stores those bindings with
  // blank secrets, which have to be filled in from here.
  if (local_) local_->HydrateChannelSecrets(b);
  return b;
}

// Reads the overlay file on each call, so an overlay change must be saved before the merge for the
// result to show it.
Bot CloudSyncedStore::mergeSingleCloudBot(const cloudBotDTO& record) {
  const deviceOverlayDoc doc = readOverlayDoc(stateDir());
  auto it = doc.bots.find(record.id);
  return mergeBotWithOverlay(record, it == doc.bots.end() ? nullptr : &it->second);
}

// Reads the overlay once for the whole list, where merging bot by bot would lock and parse the
// file for each record.
std::vector<Bot> CloudSyncedStore::mergeCloudBots(const std::vector<cloudBotDTO>& records) {
  const deviceOverlayDoc doc = readOverlayDoc(stateDir());
  std::vector<Bot> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    auto it = doc.bots.find(r.id);
    out.push_back(mergeBotWithOverlay(r, it == doc.bots.end() ? nullptr : &it->second));
  }
  std::vector<std::string> lower;
  // Lower-cased names once, not per comparison.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    order[i] = i;
    lower.push_back(base::ToLower(out[i].Name));
  }
  // Sorts indices, not bots, so lower[] and out[] stay aligned while the order changes. The
  // primary goes first; the role test is enough for that because merging leaves two possible
  // roles.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Bot& x = out[a];
    const Bot& y = out[b];
    if (x.RoleKind != y.RoleKind) return x.RoleKind == "primary";
    if (x.Name == y.Name) return x.ID < y.ID;
    return lower[a] < lower[b];
  });
  std::vector<Bot> sorted;
  sorted.reserve(out.size());
  // Every index occurs once in order, so each bot is moved exactly once.
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// ---- reads ----

base::Result<std::vector<Bot>> CloudSyncedStore::List(const base::Context& ctx) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  // An unreachable service is no error as long as a matching cache exists: the list then comes
  // back as offline_cache and is merged like a fresh one.
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->List(ctx);
  return mergeCloudBots(list.bots);
}

// Looks in the list first and asks for the single bot if it is missing, since the cached list may
// be older than a bot made on another device. Offline there is nobody to ask, so a bot missing
// from the cache is not found.
base::Result<Bot> CloudSyncedStore::Get(const base::Context& ctx, std::string_view raw_id) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->Get(ctx, id);
  for (const auto& r : list.bots) {
    if (r.id == id) return mergeSingleCloudBot(r);
  }
  if (list.mode == "offline_cache") return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
  auto got = client_.getBot(ctx, id);
  if (got) {
    // The service must answer for the bot asked about: a record of another id is not cached.
    if (got->id != id) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
    // Passes 0 because a single-bot answer has no sequence number. The next lookup then finds the
    // bot in the list.
    upsertCachedBot(*got, 0);
    return mergeSingleCloudBot(*got);
  }
  if (isCloudUnsupportedError(got.error())) {
    markCloudUnsupported(currentAuthSnapshot().BaseURL);
    return local_->Get(ctx, id);
  }
  if (isCloudTransientError(got.error())) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
  return base::Unexpected(*mapCloudError(got.error()));
}

// Returns the account's primary bot and creates it when the list has none. Offline an existing one
// is still returned, but none is created, as the account may have one the cache does not show.
base::Result<Bot> CloudSyncedStore::EnsurePrimary(const base::Context& ctx) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->EnsurePrimary(ctx);
  for (const auto& r : list.bots) {
    if (trimmed(r.role_kind) == "primary") return ensurePrimaryMainSession(ctx, r, list.mode);
  }
  if (list.mode == "offline_cache") {
    return base::Unexpected(base::Errorf("%w: cannot create primary bot while offline", ErrCloudUnavailable()));
  }
  const std::string session = NewSessionID();
  cloudCreateBotRequest req{.id = std::string(kPrimaryBotID),
                            .role_kind = "primary",
                            .name = std::string(kPrimaryBotName),
                            .named_by_user = false,
                            .description = std::string(kPrimaryBotDescription),
                            .avatar = toCloudAvatar(BotAvatar{"bean-note", "butter"}),
                            .workspace_mode = "default",
                            .discoverable = true,
                            .main_session_id = session};
  auto made = client_.createBot(ctx, req);
  if (made) {
    upsertCachedBot(made->bot, made->sync_seq);
    (void)updateOverlay(made->bot.id, [&](deviceOverlayEntry& e) {
      // Keeps a session that this device already has for the bot. Since the overlay wins in the
      // merge, that session and not the one just sent is then the bot's main session.
      if (base::TrimSpace(e.main_session_id).empty()) e.main_session_id = session;
      return base::OkStatus();
    });
    Bot b = mergeSingleCloudBot(made->bot);
    notify("created", b.ID, b);
    return b;
  }
  if (isCloudUnsupportedError(made.error())) {
    markCloudUnsupported(currentAuthSnapshot().BaseURL);
    return local_->EnsurePrimary(ctx);
  }
  // Another device may create the primary between our list and our create. The conflict is then no
  // failure: a forced fetch gets past the cached list that lacked the bot, and the one found there
  // is returned.
  if (const auto* api = base::As<cloudAPIError>(made.error());
      api != nullptr && api->Status == 409 &&
      (api->Code == "PRIMARY_BOT_ALREADY_EXISTS" || api->Code == "BOT_ALREADY_EXISTS")) {
    MOLVEK_ASSIGN_OR_RETURN(listResult fresh, fetchCloudList(ctx, true));
    for (const auto& r : fresh.bots) {
      if (trimmed(r.role_kind) == "primary") return ensurePrimaryMainSession(ctx, r, "cloud");
    }
  }
  return base::Unexpected(*mapCloudError(made.error()));
}

// Gives the primary a main session if neither the overlay nor the cloud has one; a bot that has
// one is returned without a write or an event.
base::Result<Bot> CloudSyncedStore::ensurePrimaryMainSession(const base::Context& ctx, const cloudBotDTO& record,
                                                             std::string_view mode) {
  Bot b = mergeSingleCloudBot(record);
  if (!base::TrimSpace(b.MainSessionID).empty()) return b;
  const std::string session = NewSessionID();
  (void)updateOverlay(b.ID, [&](deviceOverlayEntry& e) {
    e.main_session_id = session;
    return base::OkStatus();
  });
  // The overlay has the session by now, so telling the cloud is a bonus: when offline, or when the
  // update fails, the bot is returned with the local session all the same.
  if (mode == "cloud") {
    cloudUpdateBotRequest req{.main_session_id = session};
    if (auto up = client_.updateBot(ctx, record.id, req)) {
      upsertCachedBot(up->bot, up->sync_seq);
      Bot merged = mergeSingleCloudBot(up->bot);
      notify("updated", merged.ID, merged);
      return merged;
    }
  }
  b.MainSessionID = session;
  notify("updated", b.ID, b);
  return b;
}

// ---- writes ----

namespace {
base::Error unavailable(const base::Error& err) { return base::Errorf("%w: %v", ErrCloudUnavailable(), err); }

// The overlay holds a binding as the bot file would: its secrets live in the vault.
void stripChannelSecrets(deviceOverlayEntry& e) {
  // Clears the secret fields and leaves the rest of each binding, so the overlay still shows which
  // channels are set up. Callers save the secrets through the local store before this runs.
  if (e.feishu) e.feishu->AppSecret.clear();
  if (e.wecom) e.wecom->Secret.clear();
  if (e.slack) e.slack->AppToken.clear(), e.slack->BotToken.clear();
}
}  // namespace

// Sorts a failed cloud write into three outcomes. No value means the server lacks the service and
// the caller should do the write locally; a temporary failure switches to offline mode and is
// returned as unavailable; anything else is mapped and returned.
std::optional<base::Error> CloudSyncedStore::writeFailure(const base::Error& err) {
  if (isCloudUnsupportedError(err)) {
    markCloudUnsupported(currentAuthSnapshot().BaseURL);
    return std::nullopt;
  }
  if (isCloudTransientError(err)) {
    recordOfflineError(err);
    return unavailable(err);
  }
  return *mapCloudError(err);
}

// Checks all input before the first request, so a bad field leaves nothing half made. After the
// cloud accepts the bot the order is secrets, overlay, cached list, merge and event. When the call
// falls back, the local store gets the untouched input.
base::Result<Bot> CloudSyncedStore::Create(const base::Context& ctx, const CreateInput& in) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  if (shouldUseLocalOnly(currentAuthSnapshot())) return local_->Create(ctx, in);
  MOLVEK_ASSIGN_OR_RETURN(std::string name, ValidateName(in.Name));
  MOLVEK_ASSIGN_OR_RETURN(std::string role, ValidateRoleKind(in.RoleKind));
  MOLVEK_ASSIGN_OR_RETURN(auto texts, validateDescriptionAndPrompt(in.Description, in.SystemPrompt));
  MOLVEK_ASSIGN_OR_RETURN(std::string handoff, validateHandoffContext(in.HandoffContext));
  MOLVEK_ASSIGN_OR_RETURN(WorkspaceBinding binding,
                          ValidateWorkspaceBinding(in.WorkspaceBinding.value_or(WorkspaceBinding{.Mode = "default"})));
  Capabilities caps = in.Capabilities ? NormalizeCapabilities(*in.Capabilities) : Capabilities{};
  std::string id = trimmed(in.ID);
  if (!id.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(id, ValidateBotID(id));
  } else {
    id = newUUIDv4();
  }
  // A specialist counts as named by the user unless the input says otherwise, the primary does
  // not.
  const bool named = in.NamedByUser.value_or(role != "primary");
  const bool discoverable = in.Discoverable.value_or(true);
  std::string session = trimmed(in.MainSessionID);
  if (session.empty()) session = NewSessionID();
  std::optional<BotAvatar> avatar;
  if (in.Avatar) {
    MOLVEK_ASSIGN_OR_RETURN(avatar, ValidateAvatar(*in.Avatar));
  }
  std::optional<FeishuConfig> feishu;
  std::optional<WeComBindingConfig> wecom;
  std::optional<WhatsAppBindingConfig> whatsapp;
  std::optional<SlackConfig> slack;
  if (in.Feishu) {
    MOLVEK_ASSIGN_OR_RETURN(feishu, NormalizeFeishuConfig(*in.Feishu));
  }
  if (in.WeCom) {
    MOLVEK_ASSIGN_OR_RETURN(wecom, NormalizeWeComConfig(*in.WeCom));
  }
  if (in.WhatsApp) whatsapp = NormalizeWhatsAppConfig(*in.WhatsApp);
  if (in.Slack) {
    MOLVEK_ASSIGN_OR_RETURN(slack, NormalizeSlackConfig(*in.Slack));
  }
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->Create(ctx, in);
  // New bots are not queued for later: without the service the call fails before anything is
  // written.
  if (list.mode == "offline_cache") {
    return base::Unexpected(base::Errorf("%w: cannot create bot while offline", ErrCloudUnavailable()));
  }
  if (!avatar) {
    // The avatar is chosen with the account's existing bots at hand, which is why the list must be
    // fetched before this point.
    avatar = role == "primary" ? BotAvatar{"bean-note", "butter"} : AssignSpecialistAvatar(mergeCloudBots(list.bots));
  }
  const std::string memory = handoff.empty() ? std::string() : FormatInitialHandoffMemory(handoff);
  cloudCreateBotRequest req{.id = id,
                            .role_kind = role,
                            .name = name,
                            .named_by_user = named,
                            .description = texts.first,
                            .avatar = toCloudAvatar(avatar),
                            .system_prompt = texts.second,
                            .capabilities = sanitizeCapabilitiesForCloud(caps),
                            .workspace_mode = binding.Mode,
                            .sandbox_strict = binding.SandboxStrict,
                            .discoverable = discoverable,
                            .template_id = in.SourceTemplate ? sanitizeShortIDForCloud(in.SourceTemplate->ID) : "",
                            .main_session_id = sanitizeShortIDForCloud(session),
                            .memory_md = memory};
  auto made = client_.createBot(ctx, req);
  if (!made) {
    // No value here means the server turned out to lack the service, so the bot is made on this
    // device from the original input.
    auto failure = writeFailure(made.error());
    if (!failure) return local_->Create(ctx, in);
    return base::Unexpected(*failure);
  }
  // The answered id names files: it must pass the same check as any bot id.
  auto answered = ValidateBotID(made->bot.id);
  if (!answered || *answered != made->bot.id) {
    return base::Unexpected(base::Errorf("%w: cloud bot-service answered an invalid bot id", ErrCloudUnavailable()));
  }
  // From here on the answered id is used, not the one sent, so secrets and overlay are filed under
  // the id the service knows. The flags name the channels being set; the others are passed as
  // untouched.
  if (slack || feishu || wecom) {
    const Bot secrets{.ID = made->bot.id, .Feishu = feishu, .WeCom = wecom, .Slack = slack};
    MOLVEK_RETURN_IF_ERROR(local_->SaveChannelSecrets(secrets, slack.has_value(), feishu.has_value(), wecom.has_value()));
  }
  MOLVEK_RETURN_IF_ERROR(updateOverlay(made->bot.id, [&](deviceOverlayEntry& e) {
    e.workspace_path = binding.Path;
    e.workspace_extra_paths = binding.ExtraPaths;
    // The full session id is kept here while the cloud got a sanitised one. The merge prefers the
    // overlay, so this device works with the full id.
    e.main_session_id = session;
    e.source_template = in.SourceTemplate;
    e.suggested_routines = in.SuggestedRoutines;
    e.template_connectors = in.TemplateConnectors;
    e.greeting = trimmed(in.Greeting);
    e.feishu = feishu;
    e.wecom = wecom;
    e.whatsapp = whatsapp;
    e.slack = slack;
    // Clears the entry's copies; the configurations in the enclosing function keep their secrets.
    stripChannelSecrets(e);
    return base::OkStatus();
  }));
  if (!memory.empty()) (void)saveCloudMemoryCache(stateDir(), made->bot.id, memory);
  upsertCachedBot(made->bot, made->sync_seq);
  Bot b = mergeSingleCloudBot(made->bot);
  notify("created", b.ID, b);
  return b;
}

// Splits the change in two: shared settings go to the cloud in one patch, while paths, channel
// bindings and the session go to the overlay. The cloud is written first, so a refused patch
// leaves the device's files as they were. A change that touches device data alone works offline
// too.
base::Result<Bot> CloudSyncedStore::Update(const base::Context& ctx, std::string_view raw_id, const UpdateInput& p) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  if (shouldUseLocalOnly(currentAuthSnapshot())) return local_->Update(ctx, id, p);
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->Update(ctx, id, p);
  std::optional<cloudBotDTO> record;
  for (const auto& r : list.bots) {
    if (r.id == id) {
      record = r;
      break;
    }
  }
  if (!record) {
    if (list.mode == "offline_cache") return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
    // The bot may be newer than the cached list, so it is asked for by id, as in Get.
    auto got = client_.getBot(ctx, id);
    if (!got) {
      if (isCloudUnsupportedError(got.error())) {
        markCloudUnsupported(currentAuthSnapshot().BaseURL);
        return local_->Update(ctx, id, p);
      }
      return base::Unexpected(*mapCloudError(got.error()));
    }
    if (got->id != id) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
    upsertCachedBot(*got, 0);
    record = *got;
  }
  // The merged state before the change. It supplies the text not being changed for validation, the
  // mode to compare with, and the stored tokens that blank input keeps.
  const Bot current = mergeSingleCloudBot(*record);
  cloudUpdateBotRequest req;
  bool cloud_change = false;
  if (p.Name) {
    MOLVEK_ASSIGN_OR_RETURN(std::string name, ValidateName(*p.Name));
    req.name = name;
    // Renaming a bot marks it as named by the user, unless the caller sets the flag: the next
    // statement then sends the caller's value.
    if (!p.NamedByUser) req.named_by_user = true;
    cloud_change = true;
  }
  if (p.NamedByUser) req.named_by_user = *p.NamedByUser, cloud_change = true;
  if (p.Description) {
    // The validator takes both texts, so the current prompt is passed along and the description
    // alone is used from the result.
    MOLVEK_ASSIGN_OR_RETURN(auto t, validateDescriptionAndPrompt(*p.Description, current.SystemPrompt));
    req.description = t.first;
    cloud_change = true;
  }
  if (p.SystemPrompt) {
    MOLVEK_ASSIGN_OR_RETURN(auto t, validateDescriptionAndPrompt(current.Description, *p.SystemPrompt));
    req.system_prompt = t.second;
    cloud_change = true;
  }
  if (p.RoleKind) {
    MOLVEK_ASSIGN_OR_RETURN(std::string role, ValidateRoleKind(*p.RoleKind));
    // The primary cannot become a specialist. Sending its present role again is allowed.
    if (role != current.RoleKind && current.RoleKind == "primary") {
      return base::Unexpected(base::Errorf("%w: primary bot role cannot be demoted", ErrConflict()));
    }
    req.role_kind = role;
    cloud_change = true;
  }
  if (p.Avatar) {
    MOLVEK_ASSIGN_OR_RETURN(BotAvatar a, ValidateAvatar(*p.Avatar));
    req.avatar = toCloudAvatar(a);
    cloud_change = true;
  }
  if (p.Capabilities)
    req.capabilities = sanitizeCapabilitiesForCloud(NormalizeCapabilities(*p.Capabilities)), cloud_change = true;
  if (p.Discoverable) req.discoverable = *p.Discoverable, cloud_change = true;
  std::optional<WorkspaceBinding> binding;
  if (p.WorkspaceBinding) {
    MOLVEK_ASSIGN_OR_RETURN(binding, ValidateWorkspaceBinding(*p.WorkspaceBinding));
    // Mode and strictness are sent when they differ from the present state. A new path under the
    // same mode is therefore no cloud change and goes through while offline.
    if (binding->Mode != current.WorkspaceBinding.Mode) req.workspace_mode = binding->Mode, cloud_change = true;
    if (binding->SandboxStrict != current.WorkspaceBinding.SandboxStrict) {
      req.sandbox_strict = binding->SandboxStrict, cloud_change = true;
    }
  }
  std::optional<std::string> session;
  if (p.MainSessionID) {
    session = trimmed(*p.MainSessionID);
    // Offline the session is still changed, in the overlay alone; it is no reason to refuse the
    // update.
    if (list.mode == "cloud") req.main_session_id = sanitizeShortIDForCloud(*session), cloud_change = true;
  }
  std::optional<FeishuConfig> feishu;
  std::optional<WeComBindingConfig> wecom;
  std::optional<WhatsAppBindingConfig> whatsapp;
  std::optional<SlackConfig> slack;
  // A clear flag beats a configuration given in the same call, which is then not even validated.
  if (p.Feishu && !p.ClearFeishu.value_or(false)) {
    MOLVEK_ASSIGN_OR_RETURN(feishu, NormalizeFeishuConfig(*p.Feishu));
  }
  if (p.WeCom && !p.ClearWeCom.value_or(false)) {
    MOLVEK_ASSIGN_OR_RETURN(wecom, NormalizeWeComConfig(*p.WeCom));
  }
  if (p.WhatsApp && !p.ClearWhatsApp.value_or(false)) whatsapp = NormalizeWhatsAppConfig(*p.WhatsApp);
  if (p.Slack && !p.ClearSlack.value_or(false)) {
    // Blank tokens keep the stored ones, as for a bot on this device.
    SlackConfig next = *p.Slack;
    if (current.Slack) {
      if (base::TrimSpace(next.AppToken).empty()) next.AppToken = current.Slack->AppToken;
      if (base::TrimSpace(next.BotToken).empty()) next.BotToken = current.Slack->BotToken;
    }
    MOLVEK_ASSIGN_OR_RETURN(slack, NormalizeSlackConfig(next));
  }
  cloudBotDTO result = *record;
  if (cloud_change) {
    if (list.mode == "offline_cache") {
      return base::Unexpected(
          base::Errorf("%w: cannot update cloud bot settings while offline", ErrCloudUnavailable()));
    }
    // The service can refuse the patch if another device changed the bot since this record was
    // read. A revision of 0 is unknown, and the patch goes out without the condition.
    if (record->revision > 0) req.expected_revision = record->revision;
    auto up = client_.updateBot(ctx, id, req);
    if (!up) {
      auto failure = writeFailure(up.error());
      if (!failure) return local_->Update(ctx, id, p);
      // A conflict answer may bring the current record. It is cached, so that a second attempt
      // starts from the newer revision, but this call still fails: whether the change still fits
      // is for the caller to decide. The id is compared so that no other bot's record is stored.
      if (const auto* api = base::As<cloudAPIError>(up.error());
          api != nullptr && api->Status == 409 && api->Bot && api->Bot->id == id) {
        upsertCachedBot(*api->Bot, 0);
      }
      return base::Unexpected(*failure);
    }
    if (up->bot.id != id) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
    upsertCachedBot(up->bot, up->sync_seq);
    result = up->bot;
  }
  const bool slack_change = p.Slack || p.ClearSlack.value_or(false);
  const bool feishu_change = p.Feishu || p.ClearFeishu.value_or(false);
  const bool wecom_change = p.WeCom || p.ClearWeCom.value_or(false);
  if (slack_change || feishu_change || wecom_change) {
    const Bot secrets{.ID = id, .Feishu = feishu, .WeCom = wecom, .Slack = slack};
    MOLVEK_RETURN_IF_ERROR(local_->SaveChannelSecrets(secrets, slack_change, feishu_change, wecom_change));
  }
  const bool overlay_change = binding || session || p.Feishu || p.WeCom || p.WhatsApp || p.Slack || p.ClearFeishu ||
                              p.ClearWeCom || p.ClearWhatsApp || p.ClearSlack;
  if (overlay_change) {
    MOLVEK_RETURN_IF_ERROR(updateOverlay(id, [&](deviceOverlayEntry& e) {
      if (binding) e.workspace_path = binding->Path, e.workspace_extra_paths = binding->ExtraPaths;
      if (session) e.main_session_id = *session;
      // Each channel has three outcomes: cleared, replaced, or left alone when the input does not
      // mention it.
      if (p.ClearFeishu.value_or(false))
        e.feishu.reset();
      else if (feishu)
        e.feishu = feishu;
      if (p.ClearWeCom.value_or(false))
        e.wecom.reset();
      else if (wecom)
        e.wecom = wecom;
      if (p.ClearWhatsApp.value_or(false))
        e.whatsapp.reset();
      else if (whatsapp)
        e.whatsapp = whatsapp;
      if (p.ClearSlack.value_or(false))
        e.slack.reset();
      else if (slack)
        e.slack = slack;
      // Goes over the whole entry, so a secret that reached the overlay some other way is also
      // gone after this write.
      stripChannelSecrets(e);
      return base::OkStatus();
    }));
  }
  // Reads the overlay and the secrets just saved, so it must stay after both writes.
  Bot b = mergeSingleCloudBot(result);
  notify("updated", b.ID, b);
  return b;
}

// The cloud goes first: as long as it refuses, nothing on the device is removed. Afterwards the
// device data is cleaned up without failing the call, since the bot is already gone.
base::Status CloudSyncedStore::Delete(const base::Context& ctx, std::string_view raw_id) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  if (shouldUseLocalOnly(currentAuthSnapshot())) return local_->Delete(ctx, id);
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->Delete(ctx, id);
  if (list.mode == "offline_cache") {
    return base::Unexpected(base::Errorf("%w: cannot delete bot while offline", ErrCloudUnavailable()));
  }
  std::optional<Bot> before;
  for (const auto& r : list.bots) {
    if (r.id == id) {
      // Taken before the deletion, because the merge needs the overlay entry and the secrets that
      // are removed below. Observers get this last state, or none if the bot was not in the list.
      before = mergeSingleCloudBot(r);
      break;
    }
  }
  auto del = client_.deleteBot(ctx, id);
  if (!del) {
    auto failure = writeFailure(del.error());
    if (!failure) return local_->Delete(ctx, id);
    return base::Unexpected(*failure);
  }
  removeCachedBot(id, del->sync_seq);
  (void)deleteOverlay(id);
  local_->DeleteChannelSecrets(id);
  (void)local_->removeConversations(id);
  (void)deleteCloudMemoryCache(stateDir(), id);
  notify("deleted", id, before);
  return base::OkStatus();
}

// Starts a new main session and archives the old one. The overlay decides which session counts on
// this device, so rotation also works offline; the cloud is told when it can be reached.
base::Result<RotateResult> CloudSyncedStore::RotateSession(const base::Context& ctx, std::string_view raw_id) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  if (shouldUseLocalOnly(currentAuthSnapshot())) return local_->RotateSession(ctx, id);
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, false));
  if (list.mode == "local_only") return local_->RotateSession(ctx, id);
  std::optional<cloudBotDTO> record;
  for (const auto& r : list.bots) {
    if (r.id == id) {
      record = r;
      break;
    }
  }
  if (!record) return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
  const std::string previous = trimmed(mergeSingleCloudBot(*record).MainSessionID);
  // The loop below draws again if the new id equals the old one, so a session is never archived
  // and current at once.
  std::string next = NewSessionID();
  while (next == previous) next = NewSessionID();
  // A failure here ends the call before the cloud or the observer hears of a session that was not
  // saved. A bot without an earlier session gets no archive entry.
  MOLVEK_RETURN_IF_ERROR(updateOverlay(id, [&](deviceOverlayEntry& e) {
    if (!previous.empty()) {
      e.archived_sessions.push_back({.SessionID = previous, .EndedAt = base::FormatRFC3339(base::SystemClock().Now())});
    }
    e.main_session_id = next;
    return base::OkStatus();
  }));
  if (list.mode == "cloud") {
    // A failed update is ignored: the saved overlay already gives the right session in the merge.
    // On success the newer record replaces the old one, so that the returned bot has the current
    // revision.
    if (auto up = client_.updateBot(ctx, id, {.main_session_id = sanitizeShortIDForCloud(next)});
        up && up->bot.id == id) {
      upsertCachedBot(up->bot, up->sync_seq);
      record = up->bot;
    }
  }
  Bot b = mergeSingleCloudBot(*record);
  notify("rotated", id, b);
  return RotateResult{.Bot = b, .PreviousSessionID = previous, .MainSessionID = next};
}

// Asks the service directly, without fetching the list. Each successful read also refreshes the
// text kept for offline use. A refused sign-in or an unsupported server leads to the local store.
base::Result<BotMemory> CloudSyncedStore::ReadMemory(const base::Context& ctx, std::string_view raw_id) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  if (shouldUseLocalOnly(snap)) return local_->ReadMemory(ctx, id);
  auto mem = client_.getMemory(ctx, id);
  if (mem) {
    (void)saveCloudMemoryCache(stateDir(), id, mem->content);
    return BotMemory{.BotID = id, .Content = mem->content, .UpdatedAt = mem->updated_at};
  }
  const base::Error& err = mem.error();
  if (base::Is(err, ErrCloudUnauthenticated())) return local_->ReadMemory(ctx, id);
  if (isCloudUnsupportedError(err)) {
    markCloudUnsupported(snap.BaseURL);
    return local_->ReadMemory(ctx, id);
  }
  if (isCloudTransientError(err)) {
    recordOfflineError(err);
    const std::string state_dir = stateDir();
    // The cached list decides whether the bot exists. No matching cache means unavailable; a cache
    // without the bot means not found.
    auto cache = loadOfflineCache(snap, state_dir);
    if (!cache) return base::Unexpected(unavailable(err));
    for (const auto& b : cache->bots) {
      if (b.id == id) {
        // A known bot whose memory was never read on this device gives empty content and an empty
        // time, not an error.
        auto [content, at] = readCloudMemoryCache(state_dir, id);
        return BotMemory{.BotID = id, .Content = std::move(content), .UpdatedAt = std::move(at)};
      }
    }
    return base::Unexpected(base::Errorf("%w: %s", ErrNotFound(), id));
  }
  return base::Unexpected(*mapCloudError(err));
}

// Writes to the cloud first and caches what the service answered, not what was sent. Offline
// writes are refused, so no local text can drift from the cloud's.
base::Result<BotMemory> CloudSyncedStore::WriteMemory(const base::Context& ctx, std::string_view raw_id,
                                                      std::string_view content) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  // An invalid document is refused on every path. The local store is given the original content,
  // not the normalised one.
  MOLVEK_ASSIGN_OR_RETURN(std::string doc, normalizeMemoryDocument(content));
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  if (shouldUseLocalOnly(snap)) return local_->WriteMemory(ctx, id, content);
  // Sent without an expected revision, so it replaces whatever the service holds.
  auto put = client_.putMemory(ctx, id, {.content = doc});
  if (!put) {
    const base::Error& err = put.error();
    if (base::Is(err, ErrCloudUnauthenticated())) return local_->WriteMemory(ctx, id, content);
    if (isCloudUnsupportedError(err)) {
      markCloudUnsupported(snap.BaseURL);
      return local_->WriteMemory(ctx, id, content);
    }
    if (isCloudTransientError(err)) {
      recordOfflineError(err);
      return base::Unexpected(base::Errorf("%w: cannot write bot memory while offline", ErrCloudUnavailable()));
    }
    return base::Unexpected(*mapCloudError(err));
  }
  (void)saveCloudMemoryCache(stateDir(), id, put->content);
  updateCachedBotMemoryMeta(id, !put->content.empty(), put->revision, put->updated_at);
  // Runs after the cached record is updated, so observers see the new memory state. The write has
  // already succeeded: if the lookup fails, the event goes out without a bot.
  auto b = Get(ctx, id);
  notify("memory_updated", id, b ? std::optional<Bot>(*b) : std::nullopt);
  return BotMemory{.BotID = id, .Content = put->content, .UpdatedAt = put->updated_at};
}

// ---- status and migration ----

namespace {

constexpr std::string_view kReceiptFile = "cloud-migration.json";
// The number of bots in one migrate call; MigrateLocalToCloud cuts longer lists into pieces of
// this size.
constexpr std::size_t kMigrateBatch = 200;

// Covers paths and channel bindings. Sessions, greeting and template do not count as device data
// worth migrating for. overlayEntryHasDeviceData asks the same of an overlay entry, so a new
// channel has to be added to both.
bool hasDeviceOverlayData(const Bot& b) {
  return !base::TrimSpace(b.WorkspaceBinding.Path).empty() || !b.WorkspaceBinding.ExtraPaths.empty() || b.Feishu ||
         b.WeCom || b.WhatsApp || b.Slack;
}

bool overlayEntryHasDeviceData(const deviceOverlayEntry* e) {
  return e != nullptr && (!base::TrimSpace(e->workspace_path).empty() || !e->workspace_extra_paths.empty() ||
                          e->feishu || e->wecom || e->whatsapp || e->slack);
}

// A primary that nobody has touched: default or empty name, no prompt, no memory and no device
// data. Moving it would bring nothing, so it is neither reported as pending nor sent when the
// cloud has a primary. The caller passes the memory text, since the bot does not hold it.
bool isBlankDefaultPrimary(const Bot& b, std::string_view memory) {
  const std::string_view name = base::TrimSpace(b.Name);
  return b.RoleKind == "primary" && !b.NamedByUser && (name.empty() || name == kPrimaryBotName) &&
         base::TrimSpace(b.SystemPrompt).empty() && base::TrimSpace(memory).empty() && !hasDeviceOverlayData(b);
}

// A failed read looks like an empty memory, so one unreadable document does not stop the status or
// the migration.
std::string readLocalBotMemoryText(const base::Context& ctx, LocalDirStore* local, std::string_view id) {
  if (local == nullptr) return {};
  auto m = local->ReadMemory(ctx, id);
  return m ? m->Content : std::string();
}

}  // namespace

cloudMigrationReceipt CloudSyncedStore::readMigrationReceipt(const std::string& state_dir) {
  cloudMigrationReceipt r;
  if (base::TrimSpace(state_dir).empty()) return r;
  auto g = lockFiles(state_dir);
  auto text = base::ReadOwnFile(base::Join(state_dir, kReceiptFile), kMaxStoreFileBytes);
  // Returns a fresh receipt and not r, which a failed parse may have filled in part. With an empty
  // receipt, bots count as not yet migrated.
  if (!text || !base::FromJSON(*text, r)) return cloudMigrationReceipt{};
  return r;
}

base::Status CloudSyncedStore::saveMigrationReceipt(const std::string& state_dir,
                                                    const cloudMigrationReceipt& receipt) {
  if (base::TrimSpace(state_dir).empty()) return base::OkStatus();
  cloudMigrationReceipt out = receipt;
  out.schema_version = 1;
  MOLVEK_ASSIGN_OR_RETURN(std::string json, base::ToPrettyJSON(out));
  auto g = lockFiles(state_dir);
  return writeStoreFile(state_dir, kReceiptFile, json);
}

// Lists local bots the user could still bring to the cloud. Bots on the receipt are left out
// first, so one migrated and later deleted in the cloud is not offered again. A local list that
// cannot be read gives none.
std::vector<PendingLocalBotRef> CloudSyncedStore::computePendingLocalBots(const base::Context& ctx,
                                                                          const std::vector<cloudBotDTO>& list,
                                                                          const cloudMigrationReceipt& receipt) {
  std::vector<PendingLocalBotRef> out;
  if (!local_) return out;
  auto locals = local_->List(ctx);
  if (!locals || locals->empty()) return out;
  // The pointers refer into list and are valid for this call alone.
  std::map<std::string, const cloudBotDTO*> by_id;
  const cloudBotDTO* cloud_primary = nullptr;
  for (const auto& c : list) {
    by_id.emplace(c.id, &c);
    if (trimmed(c.role_kind) == "primary") cloud_primary = &c;
  }
  const deviceOverlayDoc overlay = readOverlayDoc(stateDir());
  for (const Bot& b : *locals) {
    if (receipt.migrated_local_ids.contains(b.ID)) continue;
    const std::string memory = readLocalBotMemoryText(ctx, local_.get(), b.ID);
    const bool has_memory = !base::TrimSpace(memory).empty();
    if (b.RoleKind == "primary") {
      if (isBlankDefaultPrimary(b, memory)) continue;
      // When both primaries share an id, the local one is pending just if it would add something:
      // a user's name, a memory, or device data the cloud side lacks. If the cloud bot has a
      // memory already and the local one has nothing else, it is skipped. A local primary under
      // another id is pending as it is.
      if (cloud_primary != nullptr && cloud_primary->id == b.ID) {
        auto it = overlay.bots.find(b.ID);
        const bool adds =
            (!cloud_primary->named_by_user && b.NamedByUser && !base::TrimSpace(b.Name).empty()) ||
            (!cloud_primary->has_memory && has_memory) ||
            (hasDeviceOverlayData(b) && !overlayEntryHasDeviceData(it == overlay.bots.end() ? nullptr : &it->second));
        if (!adds) continue;
      }
    } else if (by_id.contains(b.ID)) {
      continue;
    }
    out.push_back(
        {.id = b.ID, .name = b.Name, .role_kind = b.RoleKind, .has_memory = has_memory, .description = b.Description});
  }
  return out;
}

CloudSyncStatus CloudSyncedStore::buildCloudStatus(const base::Context& ctx, const std::vector<cloudBotDTO>& list,
                                                   std::string_view mode) {
  CloudSyncStatus st;
  {
    std::lock_guard l(mu_);
    // The caller's mode goes first, then the stored one, then "local_only" if nothing was fetched
    // yet. The fields are copied under one lock so that they belong together, and the files are
    // read after its release.
    st.mode = !mode.empty() ? std::string(mode) : !mode_.empty() ? mode_ : "local_only";
    st.tenant_scope = tenantScope_;
    st.last_synced_at = lastSyncedAt_;
    st.last_error = lastError_;
    st.sync_seq = syncSeq_;
  }
  st.cloud_bot_count = static_cast<int>(list.size());
  const cloudMigrationReceipt receipt = readMigrationReceipt(stateDir());
  st.migrated_at = receipt.migrated_at;
  // Without a cloud there is nowhere to move bots to, so nothing is reported as pending.
  if (st.mode != "local_only") {
    st.pending_local_bots = computePendingLocalBots(ctx, list, receipt);
    st.pending_local_count = static_cast<int>(st.pending_local_bots.size());
  }
  return st;
}

base::Result<CloudSyncStatus> CloudSyncedStore::CloudStatus(const base::Context& ctx) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  auto list = fetchCloudList(ctx, false);
  if (!list) {
    // An unreachable service without a cache is something the status should show, not an error:
    // the caller gets an empty list with the stored mode and last error. Other errors are
    // returned.
    if (!base::Is(list.error(), ErrCloudUnavailable())) return base::Unexpected(list.error());
    return buildCloudStatus(ctx, {}, modeForTest());
  }
  return buildCloudStatus(ctx, list->bots, list->mode);
}

base::Result<CloudSyncStatus> CloudSyncedStore::RefreshCloud(const base::Context& ctx) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  {
    std::lock_guard l(mu_);
    // Gives a server marked as unsupported another chance. The forced fetch would pass the mark
    // anyway, but removing it also lets later writes try the cloud if this fetch fails.
    unsupportedBaseURL_.clear();
  }
  auto list = fetchCloudList(ctx, true);
  if (!list) {
    if (!base::Is(list.error(), ErrCloudUnavailable())) return base::Unexpected(list.error());
    return buildCloudStatus(ctx, {}, modeForTest());
  }
  return buildCloudStatus(ctx, list->bots, list->mode);
}

// Carries a local bot's device data over to its cloud id. Values already in the overlay win and
// the local bot fills the gaps, so a second run does not undo changes made since the first.
base::Status CloudSyncedStore::mountLocalBotOverlayToCloudID(std::string_view cloud_id, const Bot& b) {
  const bool slack = HasSlackCredentials(b.Slack ? &*b.Slack : nullptr);
  const bool feishu = HasFeishuCredentials(b.Feishu ? &*b.Feishu : nullptr);
  const bool wecom = HasWeComCredentials(b.WeCom ? &*b.WeCom : nullptr);
  if (slack || feishu || wecom) {
    // A copy under the cloud id, so the secrets are stored where the merged cloud bot will look
    // for them. The local bot is not changed.
    Bot secrets = b;
    secrets.ID = std::string(cloud_id);
    MOLVEK_RETURN_IF_ERROR(local_->SaveChannelSecrets(secrets, slack, feishu, wecom));
  }
  return updateOverlay(cloud_id, [&](deviceOverlayEntry& e) {
    if (e.workspace_path.empty()) e.workspace_path = trimmed(b.WorkspaceBinding.Path);
    if (e.workspace_extra_paths.empty()) e.workspace_extra_paths = b.WorkspaceBinding.ExtraPaths;
    if (e.main_session_id.empty()) e.main_session_id = trimmed(b.MainSessionID);
    // Archives are joined by session id: with s1 in the overlay and s1 and s2 on the local bot, s2
    // alone is added. Entries without an id are skipped.
    for (const auto& a : b.ArchivedSessions) {
      if (base::TrimSpace(a.SessionID).empty()) continue;
      const bool seen = std::any_of(e.archived_sessions.begin(), e.archived_sessions.end(),
                                    [&](const ArchivedSession& x) { return x.SessionID == a.SessionID; });
      if (!seen) e.archived_sessions.push_back(a);
    }
    if (!e.source_template) e.source_template = b.SourceTemplate;
    if (e.suggested_routines.empty()) e.suggested_routines = b.SuggestedRoutines;
    if (e.template_connectors.empty()) e.template_connectors = b.TemplateConnectors;
    if (e.greeting.empty()) e.greeting = trimmed(b.Greeting);
    // The binding is copied without its secret, which was saved above under the cloud id; the same
    // holds for the two other channels with secrets.
    if (!e.feishu && b.Feishu) {
      e.feishu = b.Feishu;
      e.feishu->AppSecret.clear();
    }
    if (!e.wecom && b.WeCom) {
      e.wecom = b.WeCom;
      e.wecom->Secret.clear();
    }
    if (!e.whatsapp) e.whatsapp = b.WhatsApp;
    if (!e.slack && b.Slack) {
      e.slack = b.Slack;
      e.slack->AppToken.clear();
      e.slack->BotToken.clear();
    }
    return base::OkStatus();
  });
}

// Sends local bots that are not on the receipt, mounts their device data under the ids the cloud
// gives them, and records the outcome. The local bots are not removed. It needs a fresh list in
// mode "cloud", because a cached one could not tell whether the account has a primary.
base::Result<CloudMigrateResponse> CloudSyncedStore::MigrateLocalToCloud(const base::Context& ctx) {
  if (auto e = ctxErr(ctx)) return base::Unexpected(*e);
  const CloudAuthSnapshot snap = currentAuthSnapshot();
  if (!snap.Authenticated || snap.BaseURL.empty()) return base::Unexpected(ErrCloudUnauthenticated());
  // One migration at a time in this store: a second caller waits and then reads the receipt the
  // first one saved. It is taken before mu_ and held across the network calls.
  std::lock_guard migrating(migrateMu_);
  {
    std::lock_guard l(mu_);
    unsupportedBaseURL_.clear();
  }
  MOLVEK_ASSIGN_OR_RETURN(listResult list, fetchCloudList(ctx, true));
  if (list.mode == "local_only") {
    return base::Unexpected(base::Errorf("%w: cloud bot-service is not enabled on this server", ErrCloudUnavailable()));
  }
  if (list.mode == "offline_cache") {
    return base::Unexpected(base::Errorf("%w: cloud bot-service is temporarily unreachable", ErrCloudUnavailable()));
  }
  const std::string state_dir = stateDir();
  cloudMigrationReceipt receipt = readMigrationReceipt(state_dir);
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Bot> locals, local_->List(ctx));
  const bool cloud_has_primary = std::any_of(list.bots.begin(), list.bots.end(),
                                             [](const cloudBotDTO& c) { return trimmed(c.role_kind) == "primary"; });
  std::vector<std::string> skipped;
  // Maps a local id to its bot and memory text, for mounting when the answers arrive. The pointers
  // refer into locals, which must stay unchanged until the end.
  std::map<std::string, std::pair<const Bot*, std::string>> sent;
  std::vector<cloudCreateBotRequest> requests;
  for (const Bot& b : locals) {
    if (receipt.migrated_local_ids.contains(b.ID)) continue;
    std::string memory = readLocalBotMemoryText(ctx, local_.get(), b.ID);
    // A blank primary is sent only when the account has none. Otherwise it is noted as skipped and
    // goes on the receipt, so it is not looked at again.
    if (b.RoleKind == "primary" && cloud_has_primary && isBlankDefaultPrimary(b, memory)) {
      skipped.push_back(b.ID);
      continue;
    }
    requests.push_back({.id = b.ID,
                        .role_kind = b.RoleKind,
                        .name = b.Name,
                        .named_by_user = b.NamedByUser,
                        .description = b.Description,
                        .avatar = toCloudAvatar(b.Avatar),
                        .system_prompt = b.SystemPrompt,
                        .capabilities = sanitizeCapabilitiesForCloud(b.Capabilities),
                        .workspace_mode = b.WorkspaceBinding.Mode.empty() ? "default" : b.WorkspaceBinding.Mode,
                        .sandbox_strict = b.WorkspaceBinding.SandboxStrict,
                        .discoverable = b.Discoverable,
                        .template_id = b.SourceTemplate ? sanitizeShortIDForCloud(b.SourceTemplate->ID) : "",
                        .main_session_id = sanitizeShortIDForCloud(b.MainSessionID),
                        .memory_md = memory});
    // The request above holds its own copy of the memory, so the text can be moved here.
    sent[b.ID] = {&b, std::move(memory)};
  }
  CloudMigrateResponse resp;
  // Nothing to send. The receipt is written if it has gained skipped bots, and an earlier
  // migration time is kept.
  if (requests.empty()) {
    if (!skipped.empty()) {
      for (const auto& id : skipped) receipt.migrated_local_ids[id] = true;
      if (receipt.migrated_at.empty()) receipt.migrated_at = nowISO();
      (void)saveMigrationReceipt(state_dir, receipt);
    }
    resp.status = buildCloudStatus(ctx, list.bots, "cloud");
    return resp;
  }
  std::vector<cloudBotDTO> latest_bots;
  std::int64_t latest_seq = 0;
  // 450 requests go out as 0 to 199, 200 to 399 and 400 to 449; min cuts the last piece short.
  for (std::size_t start = 0; start < requests.size(); start += kMigrateBatch) {
    const std::size_t end = std::min(requests.size(), start + kMigrateBatch);
    std::vector<cloudCreateBotRequest> batch(requests.begin() + static_cast<std::ptrdiff_t>(start),
                                             requests.begin() + static_cast<std::ptrdiff_t>(end));
    auto answer = client_.migrateBots(ctx, batch);
    if (!answer) {
      if (isCloudTransientError(answer.error())) {
        recordOfflineError(answer.error());
        return base::Unexpected(unavailable(answer.error()));
      }
      return base::Unexpected(*mapCloudError(answer.error()));
    }
    // Every answer brings a list of bots and a sequence number, and the last one is kept as the
    // state to cache.
    latest_bots = std::move(answer->bots);
    latest_seq = answer->sync_seq;
    for (const auto& r : answer->results) {
      if (r.action == "created") ++resp.created;
      if (r.action == "merged_primary") ++resp.merged_primary;
      if (r.action == "already_exists") ++resp.already_exists;
      resp.results.push_back({.local_id = r.local_id, .cloud_id = r.cloud_id, .action = r.action, .name = r.bot.name});
      // The cloud id names files on this device: one that fails the id check is not mounted.
      auto clean = ValidateBotID(r.cloud_id);
      // The check must pass and also leave the id unchanged, because the raw id is what the
      // overlay and the receipt use as key.
      const bool usable = clean && *clean == r.cloud_id;
      if (auto it = sent.find(r.local_id); it != sent.end() && usable) {
        MOLVEK_RETURN_IF_ERROR(mountLocalBotOverlayToCloudID(r.cloud_id, *it->second.first));
        // The text is cached for offline reading if the cloud reports a memory for the bot, so the
        // cache does not claim one the service did not take.
        if (!it->second.second.empty() && r.bot.has_memory) {
          (void)saveCloudMemoryCache(state_dir, r.cloud_id, it->second.second);
        }
      }
      // Put on the receipt after its data is mounted, and not at all if the id was unusable or the
      // answer names a bot that was not sent. Such a bot is offered again next time.
      if (!usable || !sent.contains(r.local_id)) continue;
      receipt.migrated_local_ids[r.local_id] = true;
      receipt.id_map[r.local_id] = r.cloud_id;
    }
  }
  for (const auto& id : skipped) receipt.migrated_local_ids[id] = true;
  const std::string now = nowISO();
  receipt.migrated_at = now;
  // Must succeed before the new state is shown: without a stored receipt the next run would send
  // the same bots again.
  MOLVEK_RETURN_IF_ERROR(saveMigrationReceipt(state_dir, receipt));
  std::optional<cloudCacheDoc> doc;
  {
    std::lock_guard l(mu_);
    mode_ = "cloud";
    lastError_.clear();
    lastSyncedAt_ = now;
    if (latest_seq > 0) syncSeq_ = latest_seq;
    cachedBots_ = cloneCloudBotDTOs(latest_bots);
    cacheLoaded_ = true;
    cacheFetchedAt_ = clock_->SteadyNow();
    cacheScopeKey_ = snap.ScopeKey;
    cacheStateDir_ = state_dir;
    doc = docLocked(snap, now);
  }
  (void)saveCloudCacheDoc(state_dir, doc);
  // Many bots may have changed at once, so one event with an empty id and no bot stands for the
  // whole list.
  notify("scope_changed", "", std::nullopt);
  resp.status = buildCloudStatus(ctx, latest_bots, "cloud");
  return resp;
}

// ---- conversation index ----

base::Result<bool> CloudSyncedStore::verifyBotExistsForConversations(const base::Context& ctx,
                                                                     std::string_view bot_id) {
  // The result tells the local store whether it still has to check the bot itself: true in local
  // mode, where it owns the definition, and false once Get has found the bot.
  if (shouldUseLocalOnly(currentAuthSnapshot())) return true;
  MOLVEK_RETURN_IF_ERROR(Get(ctx, bot_id));
  return false;  // a cloud bot has no local definition to check again
}

// Declares verify in the calling function and returns from it on error, so it fits once per scope
// and needs a variable named ctx. It expands to two statements and must not be the body of an if
// without braces. The result type may be a Status or a Result.
#define MOLVEK_CLOUD_VERIFY(bot_id)                           \
  auto verify = verifyBotExistsForConversations(ctx, bot_id); \
  if (!verify) return base::Unexpected(verify.error())

base::Result<std::optional<ConversationEntry>> CloudSyncedStore::FindConversationBySession(
    const base::Context& ctx, std::string_view bot_id, std::string_view session_id) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  // Conversations are kept by the local store for cloud bots too; the methods of this section
  // differ in the call they forward.
  return local_->findConversationBySession(ctx, bot_id, session_id, *verify);
}

base::Result<std::vector<ConversationEntry>> CloudSyncedStore::ListConversations(const base::Context& ctx,
                                                                                 std::string_view bot_id) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->listConversations(ctx, bot_id, *verify);
}

base::Result<std::optional<ConversationEntry>> CloudSyncedStore::LookupChannelSession(
    const base::Context& ctx, const ChannelConversationKey& key) {
  MOLVEK_CLOUD_VERIFY(key.BotID);
  return local_->lookupChannelSession(ctx, key, *verify);
}

base::Result<bool> CloudSyncedStore::MarkChannelSplit(const base::Context& ctx, std::string_view bot_id) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->markChannelSplit(ctx, bot_id, *verify);
}

base::Result<ConversationEntry> CloudSyncedStore::MarkConversationRead(const base::Context& ctx,
                                                                       std::string_view bot_id,
                                                                       std::string_view key_or_session) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->markConversationRead(ctx, bot_id, key_or_session, *verify);
}

base::Result<ConversationEntry> CloudSyncedStore::ResetChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                                      std::string_view reference,
                                                                      const ResetPrepare& prepare) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->resetChannelSession(ctx, bot_id, reference, prepare, *verify);
}

base::Result<std::pair<ConversationEntry, bool>> CloudSyncedStore::ResolveChannelSession(
    const base::Context& ctx, const ChannelConversationKey& key, const ConversationHint& hint) {
  MOLVEK_CLOUD_VERIFY(key.BotID);
  return local_->resolveChannelSession(ctx, key, hint, *verify);
}

base::Result<std::pair<ConversationEntry, bool>> CloudSyncedStore::ResolveScheduledSession(const base::Context& ctx,
                                                                                           std::string_view bot_id,
                                                                                           std::string_view job_id,
                                                                                           std::string_view title) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->resolveScheduledSession(ctx, bot_id, job_id, title, *verify);
}

// Like its neighbours it runs the bot check first, which in cloud mode goes through Get and may
// therefore fetch the list when the cached one is too old.
base::Status CloudSyncedStore::TouchConversation(const base::Context& ctx, std::string_view bot_id,
                                                 std::string_view session_id, std::string_view preview, bool unread) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->touchConversation(ctx, bot_id, session_id, preview, unread, *verify);
}

base::Result<ConversationEntry> CloudSyncedStore::UpsertFindingConversation(
    const base::Context& ctx, std::string_view bot_id, std::string_view finding_id, std::string_view session_id,
    std::string_view title, std::string_view workspace) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->upsertFindingConversation(ctx, bot_id, finding_id, session_id, title, workspace, *verify);
}

base::Status CloudSyncedStore::ClearChannelConversations(const base::Context& ctx, std::string_view bot_id,
                                                         std::string_view channel) {
  MOLVEK_CLOUD_VERIFY(bot_id);
  return local_->clearChannelConversations(ctx, bot_id, channel, *verify);
}

#undef MOLVEK_CLOUD_VERIFY

}  // namespace molvek::bot
