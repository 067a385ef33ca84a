/*
 * Keeps one adapter per trimmed bot id, creates it on first need with the pool's options and
 * passes calls on to it. mu_ guards the adapter map, the handlers, the session root and the
 * idempotency records; connecting, sending, resetting and closing run after it is released. For a
 * bot without an adapter, status, logout and removal work on the session store directly. A send
 * with an idempotency key first reserves the key, then sends, records the result and releases the
 * key, in that order.
 */
#include "internal/channels/whatsapp/pool.h"

#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/channels.h"

namespace molvek::channels::whatsapp {

// The result is the lowercase hex of SHA-256, 64 characters, so records hold a digest of fixed
// size instead of the message text.
std::string hashOutboundPayload(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::shared_ptr<Pool> Pool::NewPool(PoolOptions opts) {
  std::shared_ptr<Pool> p(new Pool());
  p->versionResolver_ = opts.VersionResolver ? opts.VersionResolver : VersionResolver::NewVersionResolver();
  p->sessionRoot_ = std::string(base::TrimSpace(opts.SessionRoot));
  p->mediaDir_ = std::string(base::TrimSpace(opts.MediaDir));
  p->clientFactory_ = std::move(opts.ClientFactory);
  p->baseReconnectDelay_ = opts.BaseReconnectDelay;
  p->maxReconnectDelay_ = opts.MaxReconnectDelay;
  p->connectTimeout_ = opts.ConnectTimeout;
  p->sendTimeout_ = opts.SendTimeout;
  p->maxMediaBytes_ = opts.MaxMediaBytes;
  // The clock is kept as a plain pointer, so one passed in must outlive the pool.
  p->clock_ = opts.Clock != nullptr ? opts.Clock : &base::SystemClock();
  p->random_ = std::move(opts.Random);
  p->onInbound_ = std::move(opts.OnInbound);
  p->onStatus_ = std::move(opts.OnStatus);
  p->onQR_ = std::move(opts.OnQR);
  return p;
}

void Pool::SetInboundHandler(InboundHandler handler) {
  std::unique_lock lock(mu_);
  onInbound_ = handler;
  // Storing the handler and updating the adapters happen under one lock, so an adapter created at
  // the same time gets the new handler one way or the other.
  for (auto& [id, a] : adapters_) a->SetInboundHandler(handler);
}

// Only adapters created later get the new root from here; those already in the map are not
// touched.
void Pool::ConfigureSessionRoot(std::string_view session_root) {
  std::unique_lock lock(mu_);
  sessionRoot_ = std::string(base::TrimSpace(session_root));
  // Each record holds an iterator into byAge_, so the two containers must be cleared together.
  idempotency_.clear();
  byAge_.clear();
}

base::Result<std::shared_ptr<Adapter>> Pool::getOrCreateAdapter(std::string_view bot_id, const Config& cfg,
                                                                bool overwrite) {
  std::string id(base::TrimSpace(bot_id));
  if (id.empty()) return base::Unexpected(base::Errorf("%w: bot_id is required", ErrInvalidInput()));
  // The lock is held from the search to the insertion, so two callers with the same id cannot each
  // create an adapter. If creation fails nothing is inserted, and the next call tries again.
  std::unique_lock lock(mu_);
  if (auto it = adapters_.find(id); it != adapters_.end()) {
    // Without overwrite, an existing adapter keeps its configuration and cfg is ignored.
    if (overwrite) it->second->SetConfig(cfg);
    return it->second;
  }
  AdapterOptions o;
  o.BotID = id;
  o.SessionRoot = sessionRoot_;
  o.MediaDir = mediaDir_;
  o.Config = cfg;
  o.VersionResolver = versionResolver_;
  o.ClientFactory = clientFactory_;
  o.OnInbound = onInbound_;
  o.OnStatus = onStatus_;
  o.OnQR = onQR_;
  o.BaseReconnectDelay = baseReconnectDelay_;
  o.MaxReconnectDelay = maxReconnectDelay_;
  o.ConnectTimeout = connectTimeout_;
  o.SendTimeout = sendTimeout_;
  o.MaxMediaBytes = maxMediaBytes_;
  o.Clock = clock_;
  o.Random = random_;
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<whatsapp::Adapter> a, Adapter::NewAdapter(std::move(o)));
  adapters_[id] = a;
  return a;
}

SnapshotResult Pool::Connect(const base::Context& ctx, std::string_view bot_id, const Config& cfg) {
  if (auto err = ctx.Err()) return {StatusSnapshot{}, base::Unexpected(*err)};
  auto a = getOrCreateAdapter(bot_id, cfg, true);
  if (!a) return {StatusSnapshot{}, base::Unexpected(a.error())};
  auto [snap, st] = (*a)->Connect(ctx);
  // The context may have ended while the adapter was connecting. The adapter is then taken out of
  // the pool and closed, with a background context because the caller's is already over.
  if (auto err = ctx.Err()) {
    {
      std::unique_lock lock(mu_);
      auto it = adapters_.find(std::string(base::TrimSpace(bot_id)));
      // The lock was free during the connect, so the entry may by now belong to another adapter;
      // only the one used here is removed.
      if (it != adapters_.end() && it->second == *a) adapters_.erase(it);
    }
    (void)(*a)->Close(base::Background());
    // A connect that succeeded too late is reported with the context's error; an earlier failure
    // keeps its own.
    if (st) st = base::Unexpected(*err);
  }
  return {snap, st};
}

SnapshotResult Pool::SyncBot(const base::Context& ctx, std::string_view bot_id, const Config& cfg) {
  if (cfg.Enabled) {
    auto a = getOrCreateAdapter(bot_id, cfg, true);
    if (!a) return {StatusSnapshot{}, base::Unexpected(a.error())};
    return (*a)->Connect(ctx);
  }
  // A disabled bot gets no adapter just to be switched off. An existing one takes the new
  // configuration, is disconnected and stays in the pool.
  if (auto a = Adapter(bot_id)) {
    a->SetConfig(cfg);
    return {a->Disconnect(ctx), {}};
  }
  return {Status(bot_id), {}};
}

StatusSnapshot Pool::Disconnect(const base::Context& ctx, std::string_view bot_id) {
  if (auto a = Adapter(bot_id)) return a->Disconnect(ctx);
  return Status(bot_id);
}

SnapshotResult Pool::Logout(const base::Context& ctx, std::string_view bot_id) {
  // The type is qualified because inside Pool the plain name Adapter finds the method.
  std::shared_ptr<whatsapp::Adapter> a;
  std::string root;
  {
    std::shared_lock lock(mu_);
    if (auto it = adapters_.find(std::string(base::TrimSpace(bot_id))); it != adapters_.end()) a = it->second;
    root = sessionRoot_;
  }
  if (a) return a->Logout(ctx);
  auto store = Store::NewStore(root, bot_id);
  if (!store) {
    return {StatusSnapshot{},
            base::Unexpected(base::Errorf("%w: %v", ErrInvalidInput(), store.error().Message()))};
  }
  base::Status reset = (*store)->FullReset(ctx);
  // Taken after the reset, so the snapshot shows whether session files are still there.
  StatusSnapshot snap = Status(bot_id);
  if (!reset) return {snap, reset};
  StatusObserver observer;
  {
    std::shared_lock lock(mu_);
    // The observer is copied under the lock and called without it, so it can call back into the
    // pool without blocking on mu_.
    observer = onStatus_;
  }
  if (observer) {
    StatusSnapshot copy = snap;
    observer(copy);
  }
  return {snap, {}};
}

SnapshotResult Pool::Reset(const base::Context& ctx, std::string_view bot_id, std::string_view mode) {
  std::string normalized = base::ToLower(base::TrimSpace(mode));
  if (normalized != "soft" && normalized != "full") {
    return {StatusSnapshot{},
            base::Unexpected(base::Errorf("%w: invalid reset mode %q (expected soft or full)", ErrInvalidInput(), mode))};
  }
  // This configuration matters only when the bot has no adapter yet, since overwrite is false
  // below.
  Config cfg;
  cfg.AutoReply = true;
  auto a = getOrCreateAdapter(bot_id, cfg, false);
  if (!a) return {StatusSnapshot{}, base::Unexpected(a.error())};
  return (*a)->Reset(ctx, normalized);
}

StatusSnapshot Pool::Remove(const base::Context& ctx, std::string_view bot_id) {
  std::string id(base::TrimSpace(bot_id));
  std::shared_ptr<whatsapp::Adapter> a;
  std::string root;
  {
    std::unique_lock lock(mu_);
    if (auto it = adapters_.find(id); it != adapters_.end()) {
      a = it->second;
      // The adapter leaves the map before the slow logout, so later lookups no longer find it. The
      // local pointer keeps it alive until it is closed.
      adapters_.erase(it);
    }
    root = sessionRoot_;
  }
  if (a) {
    StatusSnapshot snap = a->Logout(ctx).first;
    (void)a->Close(ctx);
    return snap;
  }
  if (auto store = Store::NewStore(root, id)) (void)(*store)->FullReset(ctx);
  return Status(id);
}

// The caller shares ownership, so the adapter stays valid even if it is removed from the pool
// meanwhile. Null means that the bot has none.
std::shared_ptr<Adapter> Pool::Adapter(std::string_view bot_id) {
  std::shared_lock lock(mu_);
  auto it = adapters_.find(std::string(base::TrimSpace(bot_id)));
  return it == adapters_.end() ? nullptr : it->second;
}

base::Result<SendResult> Pool::SendText(const base::Context& ctx, std::string_view bot_id,
                                        std::string_view remote_chat_id, std::string_view text,
                                        std::string_view idempotency_key) {
  auto a = Adapter(bot_id);
  if (!a) return base::Unexpected(ErrNotConnected());
  std::string channel_ref = ToChannelRef(remote_chat_id);
  std::string trimmed(base::TrimSpace(text));
  std::string key_text(base::TrimSpace(idempotency_key));
  std::string key, hash;
  if (!key_text.empty()) {
    // The NUL separators keep the parts apart: "a" with "bc" and "ab" with "c" give different
    // keys. The normalized channel reference lets different spellings of one chat share a key.
    key = std::string(base::TrimSpace(bot_id)) + '\0' + channel_ref + '\0' + key_text;
    // The trimmed text is hashed, the same text that is sent, so a retry differing only in outer
    // whitespace is no conflict.
    hash = hashOutboundPayload(trimmed);
    auto found = lookupIdempotency(ctx, key, hash);
    if (!found) {
      if (base::Is(found.error(), ErrIdempotencyConflict())) {
        return base::Unexpected(base::Errorf("%w: idempotency_key %q reused with different payload",
                                             ErrIdempotencyConflict(), key_text));
      }
      return base::Unexpected(found.error());
    }
    // This send was already made; the recorded result is returned with Duplicate set and nothing
    // goes out.
    if (*found) return **found;
  }
  auto sent = a->SendText(ctx, remote_chat_id, trimmed);
  if (!key.empty()) {
    // The record must exist before the reservation is released. In the other order a waiting send
    // could wake, find neither and send the message a second time. A failed send leaves no record,
    // so a waiter may try itself.
    if (sent) recordIdempotency(key, hash, sent->ChannelRef, sent->MessageID);
    releaseReservation(key);
  }
  if (!sent) return sent;
  sent->Duplicate = false;
  return sent;
}

// A stored result means the message was already sent. An empty optional means that this caller now
// holds the reservation and must end it with releaseReservation. An error, from a conflict or an
// ended context, reserves nothing.
base::Result<std::optional<SendResult>> Pool::lookupIdempotency(const base::Context& ctx, const std::string& key,
                                                                 const std::string& hash) {
  // Each wake-up starts again from the records, because the other send may have failed or a
  // further caller may have reserved the key first.
  for (;;) {
    base::Signal pending;
    {
      std::unique_lock lock(mu_);
      auto now = clock_->Now();
      if (auto it = idempotency_.find(key); it != idempotency_.end()) {
        // A record exactly as old as the limit still counts; past it the record is erased and the
        // key is free again.
        if (now - it->second.createdAt > outboundIdempotencyTTL) {
          eraseRecordLocked(it);
        } else if (it->second.payloadHash == hash) {
          return SendResult{it->second.channelRef, it->second.messageID, true};
        } else {
          return base::Unexpected(ErrIdempotencyConflict());
        }
      }
      // Search and reservation are one step under the lock: the first caller inserts the signal,
      // later ones get the existing one and wait on it after the lock is released.
      auto [slot, reserved] = inflight_.try_emplace(key);
      if (reserved) return std::optional<SendResult>();
      pending = slot->second;
    }
    // Another send with this key is under way: its record answers this one, or, when it
    // failed, this one sends.
    if (!pending.Wait(ctx)) return base::Unexpected(ctx.Cause().value_or(base::ErrCanceled()));
  }
}

void Pool::recordIdempotency(const std::string& key, const std::string& hash, const std::string& channel_ref,
                             const std::string& message_id) {
  std::unique_lock lock(mu_);
  auto now = clock_->Now();
  // Expired records are swept only when the table is full, so most calls skip that work.
  if (idempotency_.size() >= maxIdempotencyEntries) {
    // Expired records sit at the old end of the index.
    while (!byAge_.empty() && now - byAge_.begin()->first > outboundIdempotencyTTL) {
      eraseRecordLocked(idempotency_.find(byAge_.begin()->second));
    }
  }
  // A record with the same key is replaced, which does not grow the table. Otherwise, if the sweep
  // freed nothing, the oldest record makes room, so the size stays within maxIdempotencyEntries.
  if (auto it = idempotency_.find(key); it != idempotency_.end()) {
    eraseRecordLocked(it);
  } else if (idempotency_.size() >= maxIdempotencyEntries) {
    eraseRecordLocked(idempotency_.find(byAge_.begin()->second));
  }
  // The index entry comes first because the record stores its iterator, which later lets the entry
  // be erased without a search.
  auto age = byAge_.emplace(now, key);
  idempotency_.emplace(key, idempotencyRecord{hash, channel_ref, message_id, now, age});
}

// Needs mu_ held exclusively and an iterator to an existing record. The index entry goes first,
// since its position is read from the record erased next.
void Pool::eraseRecordLocked(std::unordered_map<std::string, idempotencyRecord>::iterator it) {
  byAge_.erase(it->second.age);
  idempotency_.erase(it);
}

void Pool::releaseReservation(const std::string& key) {
  base::Signal done;
  {
    std::unique_lock lock(mu_);
    auto it = inflight_.find(key);
    if (it == inflight_.end()) return;
    done = it->second;
    inflight_.erase(it);
  }
  // Waiters take mu_ as soon as they wake, so the signal is closed after the lock is released.
  done.Close();
}

std::size_t Pool::idempotencySize() {
  std::shared_lock lock(mu_);
  return idempotency_.size();
}

StatusSnapshot Pool::Status(std::string_view bot_id) {
  std::string id(base::TrimSpace(bot_id));
  std::shared_ptr<whatsapp::Adapter> a;
  std::string root;
  {
    std::shared_lock lock(mu_);
    if (auto it = adapters_.find(id); it != adapters_.end()) a = it->second;
    root = sessionRoot_;
  }
  if (a) return a->Status();
  StatusSnapshot s;
  s.BotID = id;
  s.State = std::string(kStateDisconnected);
  s.UpdatedAt = base::FormatRFC3339Nano(clock_->Now());
  s.Diagnostics.Status = std::string(kStateDisconnected);
  s.Diagnostics.RecoveryMode = std::string(kRecoveryNone);
  std::tie(s.Diagnostics.ProtocolVersion, s.Diagnostics.ProtocolVersionSource) = versionResolver_->Current();
  if (!root.empty() && !id.empty()) {
    if (auto store = Store::NewStore(root, id)) {
      s.Diagnostics.SessionDir = (*store)->dirPath();
      s.Diagnostics.SessionFilesPresent = (*store)->SessionExists();
    } else {
      // If the store cannot be opened, the folder is still reported as the plain join of root and
      // id, and SessionFilesPresent keeps its default.
      s.Diagnostics.SessionDir = base::Join(root, id);
    }
  }
  return s;
}

std::vector<StatusSnapshot> Pool::ListStatuses() {
  std::vector<std::shared_ptr<whatsapp::Adapter>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, a] : adapters_) all.push_back(a);
  }
  std::vector<StatusSnapshot> out;
  out.reserve(all.size());
  // Statuses are read from copied pointers without mu_, so a slow adapter does not hold up the
  // pool.
  for (auto& a : all) out.push_back(a->Status());
  // Sorting by bot id makes the order independent of the map.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.BotID < y.BotID; });
  return out;
}

base::Status Pool::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<whatsapp::Adapter>> all;
  {
    std::unique_lock lock(mu_);
    // Emptying the map under the lock means each adapter is closed by one caller only, and a
    // second Close finds nothing left to do.
    for (auto& [id, a] : adapters_) all.push_back(std::move(a));
    adapters_.clear();
  }
  {
    std::vector<std::jthread> closers;
    closers.reserve(all.size());
    // The adapters close in parallel, so the wait is about that of the slowest. The threads are
    // joined at the end of this block, which keeps the reference to ctx valid and means that all
    // are done on return. Errors from single adapters are dropped.
    for (auto& a : all) closers.emplace_back([&ctx, a] { (void)a->Close(ctx); });
  }
  return {};
}

}  // namespace molvek::channels::whatsapp
