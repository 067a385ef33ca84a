/*
 * Routes a run's context operations either to local services or to the desktop host. The factory
 * checks the manager's configuration, then fixes the run's scopes, options and local store in the
 * backend; the manager's switch, clients and caller are looked up again at each call. So a
 * reconfiguration during the run can change the route and the scope that CurrentScope reports,
 * while file access stays with the store taken at creation.
 */
#include "internal/memory/context/context_backend.h"

#include <mutex>

#include "internal/memory/context/context_host.h"
#include "internal/memory/context/context_storage.h"
#include "internal/memory/governance/controlled_change.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

namespace {

base::Error code(const char* c) { return base::Error(c); }

// Holds the manager by reference, so the manager must outlive the backend. Apart from the lane,
// everything kept here is const after construction and is read without a lock.
class managerContextBackend final : public ContextBackend {
 public:
  managerContextBackend(Manager& m, base::Context runCtx, std::string contextScope, bool localMemory,
                        std::optional<std::string> memoryScope, std::string requestID,
                        std::shared_ptr<const LocalDirStore> local, KnowledgeFetchOptions knowledge)
      : m_(m),
        runCtx_(std::move(runCtx)),
        contextScope_(std::move(contextScope)),
        localMemory_(localMemory),
        memoryScope_(std::move(memoryScope)),
        requestID_(std::move(requestID)),
        local_(std::move(local)),
        knowledge_(std::move(knowledge)) {}

  base::Result<jsValue> ApplyManage(const base::Context& ctx, jsObj request) override {
    const std::optional<std::string> scope = ownScope();
    // Changes are applied in this process only when it is not hosted and has a confirm broker to
    // ask the user; otherwise the host decides.
    if (!m_.hosted() && Manager::ConfirmBroker(&m_)) {
      MOLVEK_ASSIGN_OR_RETURN(jsObj receipt, applyInlineContextManage(m_, ctx, scope.value_or(""), request));
      return jsValue(std::move(receipt));
    }
    // The scope is the backend's to state: a binding sent by the run is dropped and the own one
    // appended, or null when there is none. {"scope_binding":"forged","action":"forget"} with
    // scope "mem" becomes {"action":"forget","scope_binding":"mem"}.
    request.erase("scope_binding");
    request.append("scope_binding", scope ? jsValue(*scope) : jsValue());
    return contextHostRequest(ctx, m_.callerFor(runCtx_).get(), "context.manage.apply", request);
  }

  std::uint64_t AuthorizationGeneration() override {
    const std::optional<std::string> scope = ownScope();
    // Without a scope there is no governance to read, and the generation counts as 0.
    if (!scope) return 0;
    std::string lane;
    {
      // Copies the lane so that the governance lookup runs without holding the lock. The lane is
      // empty until bindLane is called.
      std::lock_guard lock(mu_);
      lane = lane_;
    }
    return m_.govFor(lane)->currentGeneration(*scope);
  }

  // Reads the manager's present configuration, unlike ownScope, which answers from what was fixed
  // at creation. The local store's binding comes first; under a host backend the run's memory
  // scope is reported.
  std::optional<std::string> CurrentScope() override {
    const std::optional<backendConfig> cfg = m_.backendSnapshot();
    if (!cfg) return std::nullopt;
    if (cfg->local) return cfg->local->scopeBinding;
    return memoryScope_;
  }

  base::Result<std::string> KnowledgeRequest(const base::Context& ctx, const jsValue& request) override {
    if (auto client = Manager::CloudKnowledge(&m_); client && !m_.hosted()) {
      // Only the cloud client needs an object; the host route below passes a value of another kind
      // on as it is.
      if (!request.isObject()) return base::Unexpected(code("invalid_reference"));
      return client->Fetch(ctx, knowledge_, request);
    }
    return hostKnowledgeFetch(ctx, m_.callerFor(runCtx_).get(), requestID_, request);
  }

  // A run with a memory scope reads through a fresh sync transport of that scope at each
  // call: the cloud account's local store, or the host.
  base::Result<SyncLocalState> LoadLocal(const base::Context& ctx) override {
    if (memoryScope_) return newSyncTransport(m_, ctx, *memoryScope_, requestID_, false)->LoadLocal();
    if (local_) return local_->LoadLocal();
    // Neither a memory scope nor a local store: there is no local state to read, and the host is
    // not asked.
    return base::Unexpected(codeErr("MEMORY_SYNC_SCOPE_CHANGED"));
  }

  base::Result<bool> MemoryEnabled(const base::Context& ctx) override {
    // The switch is looked up at each call, so one configured after the backend was created takes
    // effect at once.
    if (auto enabled = m_.localSwitch(); enabled && !m_.hosted()) {
      // A memory scope is asked about even when localMemory is false; that flag matters only to
      // runs without one. For those the local store's binding goes before the context scope: with
      // store "scope-a" and context "ctx", "scope-a" is asked.
      if (memoryScope_) return enabled(*memoryScope_);
      if (!localMemory_) return false;
      return enabled(local_ ? local_->scopeBinding : contextScope_);
    }
    if (memoryScope_) {
      auto on = newSyncTransport(m_, ctx, *memoryScope_, requestID_, false)->Enabled();
      if (!on) return base::Unexpected(on.error());
      return *on;
    }
    if (!localMemory_) return false;
    return hostMemoryEnabled(ctx, m_.callerFor(runCtx_).get(), requestID_, contextScope_);
  }

  base::Result<std::optional<std::string>> ReadContext(std::string_view key) override {
    // Uses the store taken at creation, so a run keeps reading and writing the same directory
    // after a reconfiguration. The host call uses the run's context, as the interface passes none
    // here.
    if (local_) return readContextFile(local_->root, key);
    return hostReadContext(runCtx_, m_.callerFor(runCtx_).get(), key, memoryScope_);
  }

  base::Status WriteContext(std::string_view key, std::string_view text) override {
    if (local_) return writeContextFile(local_->root, key, text);
    return hostWriteContext(runCtx_, m_.callerFor(runCtx_).get(), key, text, memoryScope_);
  }

  void bindLane(std::string_view runID) {
    // Binding may happen while another thread reads the generation.
    std::lock_guard lock(mu_);
    lane_ = runID;
  }

 private:
  // The run's memory scope first, then the captured store's binding. Callers treat an absent scope
  // differently: an empty string for inline changes, null for the host, generation 0 for
  // governance.
  std::optional<std::string> ownScope() const {
    if (memoryScope_) return memoryScope_;
    if (local_) return local_->scopeBinding;
    return std::nullopt;
  }

  Manager& m_;
  const base::Context runCtx_;
  const std::string contextScope_;
  const bool localMemory_;
  const std::optional<std::string> memoryScope_;
  const std::string requestID_;
  const std::shared_ptr<const LocalDirStore> local_;
  const KnowledgeFetchOptions knowledge_;
  std::mutex mu_;
  std::string lane_;
};

}  // namespace

base::Result<std::shared_ptr<ContextBackend>> NewContextBackendWithOptions(
    Manager& m, const base::Context& runCtx, std::string_view contextScope, bool localMemory,
    const std::optional<std::string>& memoryScope, std::string_view requestID, KnowledgeFetchOptions knowledge) {
  const std::optional<backendConfig> cfg = m.backendSnapshot();
  if (!cfg) return base::Unexpected(codeErr("MEMORY_STORE_NOT_CONFIGURED"));
  // A blank account key is filled from the account signed in now and stays fixed for the run; a
  // key given by the caller is kept. Without an auth provider it stays blank.
  if (auto client = Manager::CloudKnowledge(&m); client && !m.hosted() && jsTrim(knowledge.AccountScopeKey).empty()) {
    if (auto* auth = client->auth()) knowledge.AccountScopeKey = auth->CurrentAuth().AccountScopeKey;
  }
  // A run bound to another scope must not reach this store: "scope-b" against a store of "scope-a"
  // fails here. With no local store there is nothing to compare.
  if (memoryScope && cfg->local && cfg->local->scopeBinding != *memoryScope) {
    return base::Unexpected(codeErr("MEMORY_SYNC_SCOPE_CHANGED"));
  }
  return std::make_shared<managerContextBackend>(m, runCtx, std::string(contextScope), localMemory, memoryScope,
                                                 std::string(requestID), cfg->local, std::move(knowledge));
}

void BindRunLane(Manager& m, ContextBackend& backend, std::string_view runID) {
  if (!m.hosted()) return;
  // Another implementation of ContextBackend has no lane and is left as it is.
  if (auto* b = dynamic_cast<managerContextBackend*>(&backend)) b->bindLane(runID);
}

}  // namespace molvek::memory
