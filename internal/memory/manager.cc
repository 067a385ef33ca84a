/*
 * Keeps a manager's memory backend and runtime options behind one mutex and answers the status and
 * configure requests from them. Readers copy what they need under the lock and use it after
 * release, so callbacks are free to call the manager again. Both ways of binding a directory end
 * in bindLocalLocked, which swaps in a new store instead of editing the one others may hold.
 * Governance notices go either to a local callback or to a background host call, and Close waits
 * for the latter.
 */
#include "internal/memory/manager.h"

#include <utility>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/sync_records.h"

namespace molvek::memory {

void Manager::ConfigureLocalRuntime(Manager* m, LocalRuntimeOptions options) {
  // Hosted managers serve many principals: no local hook may reach them.
  if (!m || m->hosted_) return;
  std::lock_guard lock(m->mu_);
  // A call that copied a callback before this point may still run the old one after the swap.
  m->options_ = std::move(options);
}

std::string Manager::LearningMode(Manager* m, std::string_view scope) {
  if (!m) return "auto";
  // The resolver is copied out and called unlocked: mu_ is not recursive, so a resolver that asked
  // the manager anything would otherwise deadlock.
  std::function<std::string(std::string_view)> resolve;
  {
    std::lock_guard lock(m->mu_);
    resolve = m->options_.MemoryLearningMode;
  }
  if (!resolve) return "auto";
  // Blanks are trimmed but case counts: " confirm\n" gives "confirm", "Confirm" gives "auto".
  return jsTrim(resolve(scope)) == "confirm" ? "confirm" : "auto";
}

// The returned pointer shares ownership, so a broker in use survives a later ConfigureLocalRuntime
// that drops it.
std::shared_ptr<memory::ConfirmBroker> Manager::ConfirmBroker(Manager* m) {
  if (!m) return nullptr;
  std::lock_guard lock(m->mu_);
  return m->options_.ConfirmBroker;
}

std::shared_ptr<CloudSyncClient> Manager::CloudSync(Manager* m) {
  if (!m) return nullptr;
  std::lock_guard lock(m->mu_);
  return m->options_.CloudSync;
}

std::shared_ptr<CloudKnowledgeClient> Manager::CloudKnowledge(Manager* m) {
  if (!m) return nullptr;
  std::lock_guard lock(m->mu_);
  return m->options_.CloudKnowledge;
}

bool Manager::LocalEnabled(Manager* m, std::string_view scope) {
  if (!m) return false;
  std::function<bool(std::string_view)> enabled;
  {
    std::lock_guard lock(m->mu_);
    enabled = m->options_.MemoryEnabled;
  }
  return enabled && enabled(scope);
}

namespace {

// Looks at the first character only; "/a/../b" passes and is not normalized here.
bool absoluteRoot(std::string_view root) { return !root.empty() && root.front() == '/'; }

// Keeps the current store when nothing changes, so its holders keep seeing the same object.
void bindLocalLocked(std::optional<backendConfig>& backend, std::string_view root, std::string_view scope) {
  // The caller holds mu_. Root and scope are compared byte for byte, so "/data/a" and "/data/a/"
  // count as different and replace the store.
  if (backend && !backend->host && backend->local && backend->local->root == root &&
      backend->local->scopeBinding == scope) {
    return;
  }
  // A new object is needed because localStore and backendSnapshot hand out shared pointers that
  // are read without the lock; earlier holders keep the old root and scope.
  auto store = std::make_shared<LocalDirStore>();
  store->root = std::string(root);
  store->scopeBinding = std::string(scope);
  backend = backendConfig{.host = false, .local = std::move(store)};
}

}  // namespace

base::Status Manager::ConfigureLocalDir(Manager* m, std::string_view root, std::string_view scope_binding) {
  if (!m) return base::Unexpected(codeErr("MEMORY_STORE_NOT_CONFIGURED"));
  if (m->hosted_) return base::Unexpected(codeErr("MEMORY_LOCAL_UNAVAILABLE"));
  // Trimming serves only to reject a blank scope. The binding is stored as given, so " s1 " later
  // matches " s1 " and not "s1".
  if (!absoluteRoot(root) || jsTrim(scope_binding).empty()) {
    return base::Unexpected(codeErr("MEMORY_SYNC_INVALID_SCOPE"));
  }
  std::lock_guard lock(m->mu_);
  bindLocalLocked(m->backend_, root, scope_binding);
  return {};
}

std::optional<backendConfig> Manager::backendSnapshot() {
  std::lock_guard lock(mu_);
  return backend_;
}

std::function<bool(std::string_view)> Manager::localSwitch() {
  std::lock_guard lock(mu_);
  return options_.MemoryEnabled;
}

bool Manager::IsConfigured(Manager* m) {
  if (!m) return false;
  std::lock_guard lock(m->mu_);
  return m->backend_.has_value();
}

// Returns "" alike for no manager, no backend and the host backend.
std::string Manager::ActiveLocalScope(Manager* m) {
  if (!m) return "";
  std::lock_guard lock(m->mu_);
  if (!m->backend_ || m->backend_->host || !m->backend_->local) return "";
  return m->backend_->local->scopeBinding;
}

void Manager::Close(Manager* m) {
  if (!m) return;
  // The accessor releases mu_ before CancelAll runs. Before "::" name lookup considers the class
  // and not the static method of the same name, so both uses of ConfirmBroker resolve.
  if (auto broker = ConfirmBroker(m)) ConfirmBroker::CancelAll(broker.get());
  m->notify_.Wait();
}

std::shared_ptr<HostCaller> Manager::callerFor(const base::Context& ctx) const {
  if (const HostSession* hs = HostSessionFrom(ctx)) return hs->Caller;
  return caller_;
}

base::Result<std::shared_ptr<const LocalDirStore>> Manager::localStore(std::string_view scope) {
  std::lock_guard lock(mu_);
  // A missing local backend is a success holding null, so callers must test the result and then
  // the pointer.
  if (!backend_ || backend_->host || !backend_->local) return std::shared_ptr<const LocalDirStore>();
  if (backend_->local->scopeBinding != scope) return base::Unexpected(codeErr("MEMORY_SYNC_SCOPE_CHANGED"));
  return backend_->local;
}

void Manager::notifyGovernanceChanged(const base::Context& ctx, std::string_view scope) {
  std::function<void(std::string_view)> callback;
  {
    std::lock_guard lock(mu_);
    callback = options_.OnGovernanceChanged;
  }
  // The callback runs on the calling thread and has finished when this returns, unlike the host
  // call below.
  if (!hosted_ && callback) {
    callback(scope);
    return;
  }
  auto caller = callerFor(ctx);
  if (!caller) return;
  // Written through the JSON writer so that quotes in a scope are escaped: s"1 becomes
  // {"scope_binding":"s\"1"}. The task owns its copy, as it can outlive this call.
  std::string params;
  jsWrite(params, jsValue(newObj({{"scope_binding", jsValue(scope)}})));
  // The request may end before the host answers; the notice still goes out.
  notify_.Go([caller = std::move(caller), ctx = base::WithoutCancel(ctx), params = std::move(params)] {
    (void)caller->CallHostTool(ctx, "memory.store", "memory.store.governance_changed", base::RawJSON(params));
  });
}

statusRecord Manager::status() {
  std::lock_guard lock(mu_);
  statusRecord rec;
  if (!backend_) return rec;
  rec.configured = true;
  // A backend that is neither host nor has a store is also reported as "host"; root and scope stay
  // unset.
  if (backend_->host || !backend_->local) {
    rec.backend = "host";
    return rec;
  }
  rec.backend = "local_dir";
  rec.root = backend_->local->root;
  rec.scope_binding = backend_->local->scopeBinding;
  return rec;
}

bool Manager::rootAllowed(std::string_view root) {
  const std::string cleaned = base::Clean(root);
  std::function<bool(std::string_view)> known;
  {
    std::lock_guard lock(mu_);
    // Both sides are cleaned, so two spellings of one path match. The configured root passes
    // without asking KnownRoot.
    if (backend_ && backend_->local && base::Clean(backend_->local->root) == cleaned) return true;
    known = options_.KnownRoot;
  }
  return known && known(cleaned);
}

protocol::Response Manager::HandleStatus(const base::Context&, const protocol::Request& req) {
  return protocol::OKResponse(req.ID, status());
}

protocol::Response Manager::HandleConfigure(const base::Context&, const protocol::Request& req) {
  std::optional<jsValue> params = jsParse(req.Params.view());
  // Unparsable parameters and non-objects such as [1] leave this null, and therefore clear the
  // backend just as an explicit null does.
  const jsObj* obj = params ? std::get_if<jsObj>(&params->v) : nullptr;
  const jsValue* backend = obj ? obj->get("backend") : nullptr;
  if (!backend || std::holds_alternative<std::nullptr_t>(backend->v)) {
    std::lock_guard lock(mu_);
    backend_.reset();
  } else if (const auto* name = std::get_if<std::string>(&backend->v); name && *name == "host") {
    std::lock_guard lock(mu_);
    backend_ = backendConfig{.host = true, .local = nullptr};
  } else if (name && *name == "local_dir") {
    // Each refusal in this branch returns before backend_ is touched, so a bad request keeps the
    // previous configuration.
    if (hosted_) {
      return protocol::ErrorResponse(req.ID, -2,
                                     "memory.configure local_dir is not supported by the stateless service; use host");
    }
    std::optional<std::string_view> root = jsStr(*params, "root");
    if (!root || !absoluteRoot(*root)) {
      return protocol::ErrorResponse(req.ID, -2, "memory.configure local_dir requires an absolute root");
    }
    std::optional<std::string_view> scope = jsStr(*params, "scope_binding");
    if (!scope || jsTrim(*scope).empty()) {
      return protocol::ErrorResponse(req.ID, -2, "memory.configure local_dir requires scope_binding");
    }
    // Only account roots the engine knows may hold memory; nothing elsewhere is read or written.
    std::function<bool(std::string_view)> known;
    {
      std::lock_guard lock(mu_);
      known = options_.KnownRoot;
    }
    const std::string cleaned = base::Clean(*root);
    if (known && !known(cleaned)) {
      return protocol::ErrorResponse(req.ID, -2, "memory.configure local_dir root is not an account memory root");
    }
    // Taken only now, after known has returned, because no callback may run under mu_.
    std::lock_guard lock(mu_);
    // The checked form is the one kept, so ".." cannot step through a linked folder later.
    bindLocalLocked(backend_, known ? std::string_view(cleaned) : *root, *scope);
  } else {
    return protocol::ErrorResponse(req.ID, -2, "memory.configure backend must be local_dir, host or null");
  }
  // status() locks mu_ itself, so every branch above has to have released it by the end of its
  // block.
  return protocol::OKResponse(req.ID, status());
}

}  // namespace molvek::memory
