#include "internal/mcp/held_connections.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/logging/logger.h"
#include "internal/mcp/tool.h"

namespace molvek::mcp {

// A held connection and the one state it is in. The state changes only in Enter, called by the
// methods below under the slot's lock:
//   idle  --Lend-->  lent  --GiveBack, answered-->  idle
//   lent  --GiveBack, not answered or its server ended-->  ending  (the call closed it)
//   idle  --End, kHeldConnectionIdle without a call, or its server ended-->  ending
//   lent  --End-->  lentEnding  --GiveBack-->  ending  (the call closes it as it gives it back)
//   ending  --Released-->  released  (its holder closed it, and nothing of it runs)
class heldSlot {
 public:
  heldSlot(const ServerSpec& spec, connection conn)
      : id(spec.ID), cwd(spec.CWD), held_for(spec.HeldFor), conn_(std::move(conn)) {}

  const std::string id, cwd, held_for;  // the server and its caller, whatever its key

  // The waiting connection for a call; none unless it is idle and its server still runs.
  std::optional<connection> Lend(base::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    if (state_ != state::idle || conn_->c->ended()) return std::nullopt;
    std::optional<connection> out = std::exchange(conn_, std::nullopt);
    Enter(state::lent, std::move(cancel));
    return out;
  }

  // The call's end: an answered call's connection waits again; any other is closed, before the
  // holder is told, so that nothing of it runs once the holder is done.
  void GiveBack(connection back, bool answered) {
    {
      std::lock_guard lock(mu_);
      if (state_ != state::lent && state_ != state::lentEnding) return;
      if (answered && state_ == state::lent && back.c && !back.c->ended()) {
        conn_ = std::move(back);
        Enter(state::idle);
      } else {
        back.close();
        Enter(state::ending);
      }
    }
    cv_.notify_all();
  }

  // No call takes it any more; a call that has it is cancelled.
  void End() {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      if (state_ == state::idle) Enter(state::ending);
      if (state_ == state::lent) {
        cancel = cancel_call_;
        Enter(state::lentEnding);
      }
    }
    cv_.notify_all();
    cancel();
  }

  // Ends it when no call has it, so that no call takes it meanwhile; false when a call has it.
  bool EndIfIdle() {
    {
      std::lock_guard lock(mu_);
      if (state_ != state::idle) return false;
      Enter(state::ending);
    }
    cv_.notify_all();
    return true;
  }

  // Ends it when no call has it and its server, started on the host, would see a folder that
  // entered the model's reach since; false otherwise.
  bool EndIfOutdated() {
    {
      std::lock_guard lock(mu_);
      if (state_ != state::idle || !conn_->c->viewOutdated()) return false;
      Enter(state::ending);
    }
    cv_.notify_all();
    return true;
  }

  // When it was last given back, while no call has it.
  std::optional<std::chrono::steady_clock::time_point> IdleSince() {
    std::lock_guard lock(mu_);
    if (state_ != state::idle) return std::nullopt;
    return since_;
  }

  // A call has it, and nothing ends it.
  bool InCall() {
    std::lock_guard lock(mu_);
    return state_ == state::lent;
  }

  // The holder's wait: returns once it ends, with the connection for the holder to close (none
  // when the call that had it closed it).
  std::optional<connection> Hold() {
    std::unique_lock lock(mu_);
    for (;;) {
      switch (state_) {
        case state::idle:
          if (conn_->c->ended() || std::chrono::steady_clock::now() - since_ >= kHeldConnectionIdle) {
            Enter(state::ending);
          } else {
            cv_.wait_until(lock, since_ + kHeldConnectionIdle);
          }
          break;
        case state::lent:
        case state::lentEnding:
          cv_.wait(lock);
          break;
        case state::ending:
        case state::released:
          return std::exchange(conn_, std::nullopt);
      }
    }
  }

  // Its holder closed it and joined its threads.
  void Released() {
    {
      std::lock_guard lock(mu_);
      Enter(state::released);
    }
    cv_.notify_all();
  }

  void WaitReleased() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return state_ == state::released; });
  }

 private:
  enum class state { idle, lent, lentEnding, ending, released };

  // Under mu_: what each state keeps is set as it is entered.
  void Enter(state next, base::CancelFunc cancel = {}) {
    state_ = next;
    if (next == state::idle) since_ = std::chrono::steady_clock::now();
    cancel_call_ = next == state::lent ? std::move(cancel) : base::CancelFunc{};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  state state_ = state::idle;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();  // idle: given back then
  std::optional<connection> conn_;  // idle, and ending until its holder closes it
  base::CancelFunc cancel_call_;    // lent: of the call that has it
};

namespace {

// How long the last keeper's release waits for the listings it ends to let their servers go.
constexpr std::chrono::seconds kEndingListingsWait{2};

struct heldPool {
  std::mutex mu;
  std::condition_variable closed;  // a connection left `holding`
  int keepers = 0;
  // Of the starts of held connections under way while the keepers live: the last release ends
  // them, so that no server that never answers outlives the keepers.
  base::Context starts = base::Background();
  base::CancelFunc end_starts;
  std::map<std::string, std::shared_ptr<heldSlot>> slots;  // the ones calls may take, by SlotKey
  std::vector<std::shared_ptr<heldSlot>> holding;          // every one not released yet
  // Connections being started for a caller, by SlotKey: closed once it is held or failed, so a
  // call waits for its caller's own process rather than starting a second one.
  std::map<std::string, std::shared_ptr<base::Signal>> starting;
};

// A connection is lent only to calls of the caller whose listing started it.
std::string SlotKey(const ServerSpec& spec) { return spec.HeldFor + '\0' + spec.cacheKey(); }

heldPool& Pool() {
  static auto* pool = new heldPool();
  return *pool;
}

}  // namespace

void KeepHeldConnections() {
  std::lock_guard lock(Pool().mu);
  if (Pool().keepers++ == 0) std::tie(Pool().starts, Pool().end_starts) = base::WithCancel(base::Background());
}

void ReleaseHeldConnections() {
  std::vector<std::shared_ptr<heldSlot>> all;
  {
    std::lock_guard lock(Pool().mu);
    if (Pool().keepers == 0 || --Pool().keepers > 0) return;
    all = Pool().holding;
    Pool().slots.clear();
    Pool().end_starts();
  }
  // Listings still waiting for a server end too: nothing is left to take their connections.
  endRunningDiscoveries(kEndingListingsWait);
  for (const auto& slot : all) slot->End();
  // Every holder closes its connection and joins its threads before it says released.
  for (const auto& slot : all) slot->WaitReleased();
  std::lock_guard lock(Pool().mu);
  std::erase_if(Pool().holding, [&](const auto& s) { return std::ranges::find(all, s) != all.end(); });
  Pool().closed.notify_all();
}

namespace {
// Under the pool's lock: ends the held connection used longest ago that no call has and takes it
// out of the ones calls may take; false when every one is in a call or ending.
bool EndLeastRecentlyUsed() {
  for (;;) {
    auto lru = Pool().slots.end();
    std::chrono::steady_clock::time_point oldest{};
    for (auto it = Pool().slots.begin(); it != Pool().slots.end(); ++it) {
      const auto since = it->second->IdleSince();
      if (since && (lru == Pool().slots.end() || *since < oldest)) {
        lru = it;
        oldest = *since;
      }
    }
    if (lru == Pool().slots.end()) return false;
    if (!lru->second->EndIfIdle()) continue;  // a call took it after the search: look again
    Pool().slots.erase(lru);
    return true;
  }
}

// Whether the process is within the thread and memory budget of held connections.
bool WithinHeldBudget() {
  const base::ProcessFigures f = base::CurrentProcessFigures();
  return f.threads < kHeldThreadBudget && f.resident_bytes < kHeldMemoryBudget;
}

// Adds the slot once fewer than kMaxHeldConnections are held and the process is within its
// budget, closing the least recently used to make room; false when no keeper lives, every held
// one is in a call, or none is held and the process is still past its budget.
bool AdmitSlot(const std::string& key, const std::shared_ptr<heldSlot>& slot) {
  std::unique_lock lock(Pool().mu);
  for (;;) {
    if (Pool().keepers == 0) return false;
    const bool within = WithinHeldBudget();
    if (within && Pool().holding.size() < kMaxHeldConnections) {
      Pool().slots[key] = slot;
      Pool().holding.push_back(slot);
      return true;
    }
    if (!within && Pool().holding.empty()) return false;
    if (!EndLeastRecentlyUsed() && std::ranges::all_of(Pool().holding, [](const auto& s) { return s->InCall(); })) {
      return false;  // none is closing: each is in a call
    }
    // Until one of those closing has closed.
    Pool().closed.wait(lock);
  }
}
}  // namespace

namespace {
// Ends the caller's start: its calls stop waiting and take what is held, if anything.
void EndStart(const std::string& key) {
  std::shared_ptr<base::Signal> started;
  {
    std::lock_guard lock(Pool().mu);
    auto it = Pool().starting.find(key);
    if (it == Pool().starting.end()) return;
    started = std::move(it->second);
    Pool().starting.erase(it);
  }
  started->Close();
}
}  // namespace

bool reserveHeldStart(const ServerSpec& spec) {
  if (spec.RequestOwned || spec.Transport != config::McpTransportStdio) return false;
  const std::string key = SlotKey(spec);
  std::lock_guard lock(Pool().mu);
  if (Pool().keepers == 0 || Pool().slots.contains(key) || Pool().starting.contains(key)) return false;
  // No more start at once than could be held: callers in ever new workspaces start no more.
  if (Pool().starting.size() >= kMaxHeldConnections) return false;
  Pool().starting.emplace(key, std::make_shared<base::Signal>());
  return true;
}

void startHeldConnection(const ServerSpec& spec) {
  if (!reserveHeldStart(spec)) return;
  base::Context starts;
  {
    std::lock_guard lock(Pool().mu);
    starts = Pool().starts;
  }
  try {
    goDetached([spec, starts] {
      // Bounded as a listing is, so that a server that never answers holds no thread for ever.
      ServerSpec bounded = spec;
      if (bounded.StartupTimeout <= std::chrono::nanoseconds(0)) bounded.StartupTimeout = kDefaultListingTimeout;
      bool budget = false;
      base::Result<connection> conn = connectServer(starts, bounded, nullptr, budget);
      holdListingConnection(spec, conn ? std::move(*conn) : connection{});
    });
  } catch (const std::system_error&) {
    // No thread to be had: this caller's calls start their own process, as with none held.
    EndStart(SlotKey(spec));
  }
}

void holdListingConnection(const ServerSpec& spec, connection conn) {
  const std::string key = SlotKey(spec);
  // An HTTP session costs no start, and its server may end it meanwhile.
  if (!conn.c || spec.Transport != config::McpTransportStdio || conn.c->ended()) {
    conn.close();
    EndStart(key);
    return;
  }
  auto slot = std::make_shared<heldSlot>(spec, std::move(conn));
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
  for (const auto& r : replaced) r->End();
  // Not held: nothing waits for it, and it closes now.
  if (!AdmitSlot(key, slot)) slot->End();
  EndStart(key);

  std::optional<connection> done = slot->Hold();
  {
    std::lock_guard lock(Pool().mu);
    if (auto it = Pool().slots.find(key); it != Pool().slots.end() && it->second == slot) Pool().slots.erase(it);
  }
  if (done) done->close();
  done.reset();
  slot->Released();
  std::lock_guard lock(Pool().mu);
  std::erase(Pool().holding, slot);
  Pool().closed.notify_all();
}

heldLease borrowHeldConnection(const base::Context& ctx, const ServerSpec& spec, base::CancelFunc cancel) {
  const std::string key = SlotKey(spec);
  std::shared_ptr<heldSlot> slot;
  bool restarted = false;
  for (;;) {
    std::shared_ptr<base::Signal> starting;
    {
      std::lock_guard lock(Pool().mu);
      if (auto it = Pool().slots.find(key); it != Pool().slots.end()) slot = it->second;
      if (!slot) {
        auto it = Pool().starting.find(key);
        if (it == Pool().starting.end()) return {};
        starting = it->second;
      }
    }
    if (slot) {
      if (!slot->EndIfOutdated()) break;
      // Its server would see a folder that entered the model's reach after it started: it ends,
      // and this call waits for one started without it, as after an idle end (its state goes).
      {
        std::lock_guard lock(Pool().mu);
        if (auto it = Pool().slots.find(key); it != Pool().slots.end() && it->second == slot) Pool().slots.erase(it);
      }
      logging::Default().Info("mcp.server.restarted", "component", "mcp", "server", spec.ID, "reason",
                              "a folder entered the model's reach after it started on the host");
      // The reach grew again meanwhile: the call starts a server of its own.
      if (std::exchange(restarted, true)) return {};
      slot.reset();
      startHeldConnection(spec);
      continue;
    }
    if (!starting->Wait(ctx)) return {};
  }
  std::optional<connection> conn = slot->Lend(std::move(cancel));
  if (!conn) return {};
  return heldLease{.slot = std::move(slot), .conn = std::move(*conn)};
}

void returnHeldConnection(heldLease lease, bool answered) {
  if (lease.slot) lease.slot->GiveBack(std::move(lease.conn), answered);
}

void endIdleHeldConnections() {
  std::lock_guard lock(Pool().mu);
  std::erase_if(Pool().slots, [](auto& e) { return e.second->EndIfIdle(); });
}

std::size_t heldConnectionCount() {
  std::lock_guard lock(Pool().mu);
  return Pool().holding.size();
}

}  // namespace molvek::mcp
