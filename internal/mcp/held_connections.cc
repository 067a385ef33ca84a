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
}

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
    if (Pool().keepers > 0) {
      // One connection per server and caller: a later listing's replaces the one of an earlier setting.
      std::erase_if(Pool().slots, [&](auto& e) {
        if (e.second->id != spec.ID || e.second->cwd != spec.CWD || e.second->held_for != spec.HeldFor) return false;
        replaced.push_back(std::move(e.second));
        return true;
      });
      Pool().slots[key] = slot;
      Pool().holding.push_back(slot);
    } else {
      slot->ended = true;
    }
  }
  for (const auto& r : replaced) EndSlot(*r);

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
