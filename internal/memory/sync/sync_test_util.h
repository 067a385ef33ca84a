// A peer for synchronisation tests and benchmarks: the peer's copy kept in a file (so that a
// child killed mid-write leaves it behind), the local state in a real LocalDirStore, and two
// ways in: as a SyncTransport, or as the host answering the "__memory_sync_*" calls.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include <boost/json.hpp>
#include "internal/memory/host_session.h"
#include "internal/memory/store.h"
#include "internal/memory/sync_codec.h"
#include "internal/memory/sync_lease.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory::synctest {

struct peerCopy {
  SyncSnapshot snapshot;
  bool hasCopy = true;
  std::vector<std::string> applied;  // op ids, in commit order
  std::uint64_t leases = 0;
};

}  // namespace molvek::memory::synctest

template <>
struct molvek::base::JsonFields<molvek::memory::synctest::peerCopy> {
  using R = molvek::memory::synctest::peerCopy;
  static constexpr std::string_view kName = "peerCopy";
  static constexpr auto kFields = std::make_tuple(JsonField("snapshot", &R::snapshot), JsonField("has_copy", &R::hasCopy),
                                                  JsonField("applied", &R::applied), JsonField("leases", &R::leases));
};

namespace molvek::memory::synctest {

// The peer's rules: a lease for whoever asks, commits fenced by generation, each op id
// applied once ("already_committed" after that).
class filePeer {
 public:
  explicit filePeer(std::string path) : path_(std::move(path)) {}
  peerCopy load() {
    std::lock_guard lock(mu_);
    return loadLocked();
  }
  void save(const peerCopy& c) {
    std::lock_guard lock(mu_);
    saveLocked(c);
  }
  syncAcquireResult acquire() {
    std::lock_guard lock(mu_);
    peerCopy c = loadLocked();
    ++c.leases;
    saveLocked(c);
    return {.Outcome = "acquired",
            .Lease = SyncLease{.Token = "tok-" + std::to_string(c.leases), .TTLMS = 30000, .RenewAfterMS = 10000},
            .Snapshot = c.snapshot,
            .RetryAfterMS = std::nullopt};
  }
  // step() runs once the peer has applied and stored the operation, before it answers.
  SyncCommitResult commit(const SyncPendingOperation& op, const std::function<void()>& step = nullptr) {
    std::lock_guard lock(mu_);
    peerCopy c = loadLocked();
    SyncCommitResult r;
    for (const std::string& id : c.applied) {
      if (id == op.OpID) {
        r = {.Outcome = "already_committed", .Snapshot = c.snapshot, .Receipt = syncCommitReceipt{op.OpID, op.Generation}};
        return r;
      }
    }
    if (op.Generation != c.snapshot.Generation) return {.Outcome = "fenced", .Snapshot = c.snapshot, .Receipt = {}};
    SyncSnapshot& s = c.snapshot;
    s.Generation += 1;
    s.Initialized = true;
    c.hasCopy = true;
    if (op.Kind == "replace") {
      s.Objects = op.Objects;
    } else {
      if (op.Kind == "reset") s.Objects.clear();
      s.Control = op.Control.value_or("clear");
      s.ControlID = op.OpID;
    }
    c.applied.push_back(op.OpID);
    saveLocked(c);
    if (step) step();
    return {.Outcome = "committed", .Snapshot = s, .Receipt = syncCommitReceipt{op.OpID, op.Generation}};
  }

 private:
  peerCopy loadLocked() {
    peerCopy c;
    auto text = base::ReadFile(path_, 1 << 24);
    if (text) (void)base::FromJSON(*text, c);
    return c;
  }
  void saveLocked(const peerCopy& c) { (void)base::WriteFileAtomic(path_, *base::ToJSON(c)); }
  std::mutex mu_;
  std::string path_;
};

// A transport over a filePeer and a local directory store, every operation overridable.
class fakeTransport final : public SyncTransport {
 public:
  fakeTransport(const std::string& dir, std::string scope = "scope-a", base::Context ctx = base::Background())
      : peer(dir + "/peer.json"), ctx_(std::move(ctx)) {
    store.root = dir;
    store.scopeBinding = std::move(scope);
  }

  LocalDirStore store;
  filePeer peer;
  std::atomic<bool> enabled{true};
  std::function<base::Result<syncAcquireResult>()> onAcquire;
  std::function<base::Result<std::optional<SyncLease>>(std::string_view)> onRenew;
  std::function<commitOutcome(const SyncPendingOperation&)> onCommit;
  std::function<base::Result<std::optional<SyncSnapshot>>()> onPull;
  // Called at named points: "stored-pending" once a pending operation is durable, "applied"
  // once the peer applied a commit, "installed" once a snapshot without pending is stored.
  std::function<void(std::string_view)> at;
  std::atomic<int> acquires{0}, renews{0}, releases{0}, pulls{0}, commits{0};

  base::Result<syncAcquireResult> Acquire() override {
    ++acquires;
    return onAcquire ? onAcquire() : peer.acquire();
  }
  base::Result<std::optional<SyncWritePlan>> BuildPlan(const SyncSnapshot&, const base::RawJSON&) override {
    return std::optional<SyncWritePlan>();
  }
  bool Cancelled() override { return ctx_.Cancelled(); }
  commitOutcome Commit(const SyncPendingOperation& op) override {
    ++commits;
    if (onCommit) return onCommit(op);
    return peer.commit(op, [this] { point("applied"); });
  }
  const base::Context& Ctx() override { return ctx_; }
  base::Result<bool> Enabled() override { return enabled.load(); }
  base::Result<SyncLocalState> LoadLocal() override { return store.LoadLocal(); }
  base::Result<std::optional<SyncSnapshot>> Pull() override {
    ++pulls;
    if (onPull) return onPull();
    peerCopy c = peer.load();
    if (!c.hasCopy) return std::optional<SyncSnapshot>();
    return std::optional<SyncSnapshot>(c.snapshot);
  }
  base::Status Release(std::string_view) override {
    ++releases;
    return {};
  }
  base::Result<std::optional<SyncLease>> Renew(std::string_view token) override {
    ++renews;
    if (onRenew) return onRenew(token);
    return std::optional<SyncLease>(SyncLease{.Token = std::string(token), .TTLMS = 30000, .RenewAfterMS = 10000});
  }
  std::string Scope() override { return store.scopeBinding; }
  base::Result<SyncLocalState> StoreLocal(std::string_view expected, const SyncLocalUpdate& next) override {
    MOLVEK_ASSIGN_OR_RETURN(storeResult r, store.StoreLocal(expected, next, false));
    point(next.Sync.Pending ? "stored-pending" : "installed");
    return std::move(r.state);
  }

 private:
  void point(std::string_view name) {
    if (at) at(name);
  }
  base::Context ctx_;
};

// The host side of the "__memory_sync_*" calls over a fakeTransport's peer and local store,
// as a desktop host without a local store of this process would answer them.
class hostPeer final : public HostCaller {
 public:
  explicit hostPeer(fakeTransport& t) : t_(t) {}
  std::function<std::string(std::string_view method, std::string_view params)> override_;
  std::atomic<int> calls{0};

  session::HostCallResult CallHostTool(const base::Context&, std::string_view, std::string_view method,
                                       const base::RawJSON& params) override {
    ++calls;
    if (override_) {
      std::string text = override_(method, params.view());
      if (!text.empty()) return {.Text = text, .Failed = text.starts_with("MEMORY_"), .Err = std::nullopt};
    }
    auto answer = [](const auto& v) { return session::HostCallResult{.Text = *base::ToJSON(v)}; };
    auto failed = [](const base::Error& e) { return session::HostCallResult{.Text = e.Message(), .Failed = true}; };
    if (method == "__memory_sync_load_local") {
      auto s = t_.LoadLocal();
      return s ? answer(*s) : failed(s.error());
    }
    if (method == "__memory_sync_store_local") {
      auto raw = base::FromJSON<boost::json::value>(params.view());
      std::string expected(raw->at("expected_local_revision").as_string());
      SyncLocalUpdate next;
      (void)base::FromJSON(boost::json::serialize(raw->at("next")), next);
      auto s = t_.StoreLocal(expected, next);
      return s ? answer(*s) : failed(s.error());
    }
    if (method == "__memory_sync_enabled") return answer(t_.enabled.load());
    if (method == "__memory_sync_acquire") return answer(*t_.Acquire());
    if (method == "__memory_sync_renew") return answer(**t_.Renew("tok"));
    if (method == "__memory_sync_release") return answer(true);
    if (method == "__memory_sync_pull") {
      auto s = t_.Pull();
      return answer(*s);
    }
    if (method == "__memory_sync_commit") {
      auto raw = base::FromJSON<boost::json::value>(params.view());
      SyncPendingOperation op;
      (void)base::FromJSON(boost::json::serialize(raw->at("operation")), op);
      auto r = t_.Commit(op);
      if (!r) return answer(syncCommitTransport{.Transport = "error", .Code = r.error().code, .Dispatched = r.error().dispatched});
      return answer(syncCommitTransport{.Transport = "result", .Result = *r});
    }
    if (method == "__memory_sync_build_plan") return {.Text = buildAnswer ? buildAnswer(params.view()) : "null"};
    return {.Text = "unknown", .Failed = true};
  }
  // The plan the host builds for a write; "null" when unset.
  std::function<std::string(std::string_view params)> buildAnswer;

 private:
  fakeTransport& t_;
};

}  // namespace molvek::memory::synctest
