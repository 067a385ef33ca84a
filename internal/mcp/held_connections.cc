#include "internal/mcp/held_connections.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace molvek::mcp {

struct heldSlot {
  std::string id, cwd, held_for;  // the server and its caller, whatever its key
  std::mutex mu;
  std::condition_variable cv;
  std::optional<connection> idle;  // here while no call has it
  bool lent = false;
  bool ended = false;     // no call takes it any more
  bool released = false;  // closed, and nothing of it runs
  base::CancelFunc cancel_call;  // of the call that has it
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
};

namespace {

struct heldPool {
  std::mutex mu;
  std::condition_variable closed;  // a connection left `holding`
  int keepers = 0;
  std::map<std::string, std::shared_ptr<heldSlot>> slots;  // the ones calls may take, by SlotKey
  std::vector<std::shared_ptr<heldSlot>> holding;          // every one not released yet
};

// A connection is lent only to calls of the caller whose listing started it.
std::string SlotKey(const ServerSpec& spec) { return spec.HeldFor + '\0' + spec.cacheKey(); }

heldPool& Pool() {
  static auto* pool = new heldPool();
  return *pool;
}

void EndSlot(heldSlot& slot) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(slot.mu);
    slot.ended = true;
    if (slot.lent) cancel = slot.cancel_call;
  }
  slot.cv.notify_all();
  cancel();
}

}  // namespace

void KeepHeldConnections() {
  std::lock_guard lock(Pool().mu);
  ++Pool().keepers;
}

void ReleaseHeldConnections() {
  std::vector<std::shared_ptr<heldSlot>> all;
  {
    std::lock_guard lock(Pool().mu);
    if (Pool().keepers == 0 || --Pool().keepers > 0) return;
    all = Pool().holding;
    Pool().slots.clear();
  }
  for (const auto& slot : all) EndSlot(*slot);
  // Every holder closes its connection and joins its threads before it says released.
  for (const auto& slot : all) {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->released; });
  }
  std::lock_guard lock(Pool().mu);
  std::erase_if(Pool().holding, [&](const auto& s) { return std::ranges::find(all, s) != all.end(); });
  Pool().closed.notify_all();
}

namespace {
// Under the pool's lock: the held connection used longest ago that no call has, ended (so that
// no call takes it meanwhile) and taken out of the ones calls may take; null when every one is
// lent or ending.
std::shared_ptr<heldSlot> TakeLeastRecentlyUsed() {
  for (;;) {
    auto lru = Pool().slots.end();
    std::chrono::steady_clock::time_point oldest{};
    for (auto it = Pool().slots.begin(); it != Pool().slots.end(); ++it) {
      std::lock_guard lock(it->second->mu);
      if (it->second->lent || it->second->ended) continue;
      if (lru == Pool().slots.end() || it->second->last_used < oldest) {
        lru = it;
        oldest = it->second->last_used;
      }
    }
    if (lru == Pool().slots.end()) return nullptr;
    {
      std::lock_guard lock(lru->second->mu);
      if (lru->second->lent) continue;  // a call took it after the search: look again
      lru->second->ended = true;
    }
    auto slot = std::move(lru->second);
    Pool().slots.erase(lru);
    return slot;
  }
}

// Adds the slot once fewer than kMaxHeldConnections are held, closing the least recently used
// to make room; false when no keeper lives or every held one is in a call.
bool AdmitSlot(const std::string& key, const std::shared_ptr<heldSlot>& slot) {
  std::unique_lock lock(Pool().mu);
  for (;;) {
    if (Pool().keepers == 0) return false;
    if (Pool().holding.size() < kMaxHeldConnections) {
      Pool().slots[key] = slot;
      Pool().holding.push_back(slot);
      return true;
    }
    if (auto lru = TakeLeastRecentlyUsed()) {
      lock.unlock();
      EndSlot(*lru);
      lock.lock();
    } else if (Pool().holding.size() <= Pool().slots.size()) {
      return false;  // none is closing: each is in a call
    }
    // Until one of those closing has closed.
    Pool().closed.wait(lock);
  }
}
}  // namespace

void holdListingConnection(const ServerSpec& spec, connection conn) {
  // An HTTP session costs no start, and its server may end it meanwhile.
  if (!conn.c || spec.Transport != config::McpTransportStdio || conn.c->ended()) {
    conn.close();
    return;
  }
  const std::string key = SlotKey(spec);
  auto slot = std::make_shared<heldSlot>();
  slot->id = spec.ID;
  slot->cwd = spec.CWD;
  slot->held_for = spec.HeldFor;
  slot->idle = std::move(conn);
  std::vector<std::shared_ptr<heldSlot>> replaced;
  {
    std::lock_guard lock(Pool().mu);
    // One connection per server and caller: a later listing's replaces the one of an earlier setting.
    std::erase_if(Pool().slots, [&](auto& e) {
      if (e.second->id != spec.ID || e.second->cwd != spec.CWD || e.second->held_for != spec.HeldFor) return false;
      replaced.push_back(std::move(e.second));
      return true;
    });
  }
  for (const auto& r : replaced) EndSlot(*r);
  if (!AdmitSlot(key, slot)) {
    // Not held: nothing waits for it, and it closes now.
    slot->idle->close();
    return;
  }

  std::optional<connection> done;
  {
    std::unique_lock lock(slot->mu);
    for (;;) {
      if (slot->ended) break;
      if (slot->lent) {
        slot->cv.wait(lock);
        continue;
      }
      if (!slot->idle || slot->idle->c->ended()) break;
      if (std::chrono::steady_clock::now() - slot->last_used >= kHeldConnectionIdle) break;
      slot->cv.wait_until(lock, slot->last_used + kHeldConnectionIdle);
    }
    slot->ended = true;
    // A call that has it closes it itself as it gives it back.
    slot->cv.wait(lock, [&] { return !slot->lent; });
    done = std::move(slot->idle);
    slot->idle.reset();
  }
  {
    std::lock_guard lock(Pool().mu);
    if (auto it = Pool().slots.find(key); it != Pool().slots.end() && it->second == slot) Pool().slots.erase(it);
  }
  if (done) done->close();
  done.reset();
  {
    std::lock_guard lock(slot->mu);
    slot->released = true;
  }
  slot->cv.notify_all();
  std::lock_guard lock(Pool().mu);
  std::erase(Pool().holding, slot);
  Pool().closed.notify_all();
}

heldLease borrowHeldConnection(const ServerSpec& spec, base::CancelFunc cancel) {
  std::shared_ptr<heldSlot> slot;
  {
    std::lock_guard lock(Pool().mu);
    auto it = Pool().slots.find(SlotKey(spec));
    if (it == Pool().slots.end()) return {};
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  if (slot->ended || slot->lent || !slot->idle || slot->idle->c->ended()) return {};
  slot->lent = true;
  slot->cancel_call = std::move(cancel);
  heldLease lease{.slot = slot, .conn = std::move(*slot->idle)};
  slot->idle.reset();
  return lease;
}

void returnHeldConnection(heldLease lease, bool answered) {
  if (!lease.slot) return;
  heldSlot& slot = *lease.slot;
  std::optional<connection> back(std::move(lease.conn));
  {
    std::lock_guard lock(slot.mu);
    if (!answered || slot.ended || !back->c || back->c->ended()) {
      // Closed before the holder is told, so that nothing of it runs once the holder is done.
      back->close();
      back.reset();
    } else {
      slot.idle = std::move(back);
      slot.last_used = std::chrono::steady_clock::now();
    }
    slot.lent = false;
    slot.cancel_call = {};
  }
  slot.cv.notify_all();
}

std::size_t heldConnectionCount() {
  std::lock_guard lock(Pool().mu);
  return Pool().holding.size();
}

}  // namespace molvek::mcp
