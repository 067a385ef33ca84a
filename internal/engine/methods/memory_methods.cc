/*
 * Wires the memory RPC methods into the engine in two forms that share most method names. One
 * builds a single manager around the host connection, configures its local runtime with callbacks
 * into auth, preferences and engine events, then registers handlers bound to that manager. The
 * other registers handlers that open a session and look up a manager for each call. An auth
 * adapter hands the cloud clients snapshots of the current account, and a path check limits which
 * store roots the local runtime accepts.
 */
#include "internal/engine/methods/memory_methods.h"

#include <string>

#include "internal/auth/manager.h"
#include "internal/base/http_client.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/memory_learning_methods.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/local_scope_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_cloud.h"
#include "internal/memory/sync/sync_methods.h"
#include "internal/memory/sync/sync_tenants.h"

namespace molvek::engine {

namespace {

// Payload of the memory.governance.changed event; the scope string passed to the callback becomes
// its one field.
struct governanceChanged {
  std::string scope_binding;
};

}  // namespace

}  // namespace molvek::engine

// A specialization has to sit in a namespace enclosing molvek::base, which is why the engine
// namespace is closed above and reopened below. It must also come before the PublishEvent call
// that serializes the struct. A scope "s1" is described as the field scope_binding with the value
// "s1".
template <>
struct molvek::base::JsonFields<molvek::engine::governanceChanged> {
  using T = molvek::engine::governanceChanged;
  static constexpr std::string_view kName = "engine.governanceChanged";
  static constexpr auto kFields = std::make_tuple(JsonField("scope_binding", &T::scope_binding));
};

namespace molvek::engine {

// Purely a test on path text: true when root is exactly one folder below accounts_root followed by
// "skills-root". Empty or relative input on either side is refused, so a missing accounts
// directory matches nothing.
bool isAccountMemoryRoot(std::string_view accounts_root, std::string_view root) {
  if (accounts_root.empty() || accounts_root.front() != '/' || root.empty() || root.front() != '/') return false;
  // The trailing slash makes the prefix end on a folder boundary. Without it,
  // "/data/accounts-old/u1/skills-root" would pass as lying under "/data/accounts".
  const std::string prefix = base::Clean(accounts_root) + "/";
  const std::string cleaned = base::Clean(root);
  if (!cleaned.starts_with(prefix)) return false;
  // With accounts_root "/data/accounts" and root "/data/accounts/u1/skills-root", rest is
  // "u1/skills-root" and slash is 2, so the tail "skills-root" matches. For "u1/x/skills-root" the
  // tail after the first slash is "x/skills-root", which fails, so deeper nesting is refused.
  const std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  const std::size_t slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && rest.substr(slash + 1) == "skills-root";
}

// Fills the fields that come from the account scope rather than from a token, so both snapshot
// paths describe the account alike. It dereferences mgr_, so callers check for null first.
void engineMemoryAuthProvider::fillAccount(memory::CloudAuthSnapshot& snap) const {
  const auth::ScopeInfo scope = mgr_->GetScopeInfo();
  snap.AccountScopeKey = scope.ScopeKey;
  snap.PersonalMemoryScopeID = scope.PersonalMemoryScopeID;
  snap.AccountRoot = scope.AccountRoot;
  snap.ReleaseChannel = mgr_->ReleaseChannel();
}

// Reports the present state without asking for a token refresh. With no auth manager the snapshot
// stays at its defaults; with a manager but no session, the token, tenant and user fields stay
// unset while the account fields are still filled.
memory::CloudAuthSnapshot engineMemoryAuthProvider::CurrentAuth() {
  memory::CloudAuthSnapshot snap;
  if (!mgr_) return snap;
  if (std::optional<auth::Session> s = mgr_->CurrentSession()) {
    snap.AccessToken = s->AccessToken;
    snap.BaseURL = s->BaseURL;
    // A session may have no current tenant, in which case the ID is left empty.
    snap.TenantID = s->CurrentTenant ? s->CurrentTenant->id : std::string();
    snap.UserID = s->User.id;
  }
  fillAccount(snap);
  snap.Authenticated = mgr_->IsAuthenticated();
  return snap;
}

// Unlike CurrentAuth, a null manager is an error here, because the caller needs a usable token and
// not merely a description of the state.
base::Result<memory::CloudAuthSnapshot> engineMemoryAuthProvider::EnsureValidToken(const base::Context& ctx,
                                                                                   bool forceRefresh) {
  if (!mgr_) return base::Unexpected(base::Error("not signed in"));
  // A failed token request returns from here, so Authenticated is set to true below only once a
  // token has been obtained.
  MOLVEK_ASSIGN_OR_RETURN(auth::TokenSnapshot token, mgr_->EnsureValidToken(ctx, forceRefresh));
  memory::CloudAuthSnapshot snap{.AccessToken = std::move(token.access_token),
                                 .BaseURL = std::move(token.base_url),
                                 .TenantID = std::move(token.tenant_id),
                                 .UserID = std::move(token.user_id)};
  fillAccount(snap);
  snap.Authenticated = true;
  return snap;
}

// Returns null and registers nothing when the engine has no host connection. The callbacks and
// handlers keep a reference to the engine and the raw preferences pointer, so both must outlive
// them.
std::shared_ptr<memory::Manager> RegisterMemoryMethods(Engine& engine) {
  if (!engine.HostRPC()) return nullptr;
  auto m = std::make_shared<memory::Manager>(memory::ManagerOptions{.Caller = engine.HostRPC()});
  // The runtime callbacks handed to the manager use this raw pointer; capturing the shared pointer
  // in them could make the manager keep itself alive.
  memory::Manager* raw = m.get();
  auto publish = [&engine](std::string_view event, const base::RawJSON& data) {
    return engine.PublishEventJSON(event, data);
  };
  const std::shared_ptr<auth::Manager>& auth = engine.AuthManager();
  config::DesktopPrefsStore* prefs = engine.DesktopPrefs();
  memory::LocalRuntimeOptions o;
  // Confirmations use the signed-in account's personal scope when there is one, and fall back to
  // the manager's active local scope when auth is missing or that ID is empty.
  o.ConfirmBroker = std::make_shared<memory::ConfirmBroker>(memory::ConfirmBrokerOptions{
      .publishEvent = publish, .currentScope = [auth, raw] {
        std::string scope = auth ? auth->GetScopeInfo().PersonalMemoryScopeID : std::string();
        return scope.empty() ? memory::Manager::ActiveLocalScope(raw) : scope;
      }});
  // Needs both a signed-in account and the preference for the scope; without an auth manager
  // memory counts as disabled.
  o.MemoryEnabled = [auth, prefs](std::string_view scope) {
    return auth && auth->IsAuthenticated() && config::IsMemoryEnabled(prefs, scope);
  };
  // Each knowledge request carries its own 20 s limit (context_knowledge.cc).
  o.CloudKnowledge = std::make_shared<memory::CloudKnowledgeClient>(std::make_shared<engineMemoryAuthProvider>(auth),
                                                                    std::make_shared<base::HttpClient>());
  // The signed-in account's snapshot service is the peer of a local store; each attempt of an
  // exchange carries its own 20 s limit (sync_cloud.cc).
  o.CloudSync = std::make_shared<memory::CloudSyncClient>(
      std::make_shared<engineMemoryAuthProvider>(auth), std::make_shared<base::HttpClient>(),
      [prefs](std::string_view scope) { return config::IsMemoryEnabled(prefs, scope); });
  o.MemoryLearningMode = [prefs](std::string_view scope) { return config::MemoryLearningMode(prefs, scope); };
  // Publishing is best effort: the result is dropped, so a failed event does not reach the code
  // that changed governance. The scope view is copied into an owned string for the payload.
  o.OnGovernanceChanged = [&engine](std::string_view scope) {
    (void)engine.PublishEvent("memory.governance.changed", governanceChanged{std::string(scope)});
  };
  // Memory roots named in requests stay inside the account folders this engine keeps, judged
  // as every other store's root is.
  o.KnownRoot = [auth](std::string_view root) {
    // Both checks must pass, the cheap shape test first and then CheckStoreRoot against the
    // accounts directory. Without an auth manager no root is accepted.
    return auth && isAccountMemoryRoot(auth->AccountsRootDir(), root) &&
           CheckStoreRoot(root, {auth->AccountsRootDir()}).has_value();
  };
  // Runs before any method below is registered, so no handler can be reached through the engine
  // while the local runtime is still unconfigured. The options are moved, so o must not be used
  // afterwards.
  memory::Manager::ConfigureLocalRuntime(raw, std::move(o));

  // Adapts a plain function to an engine handler. Each handler holds a share of the manager, which
  // keeps it alive while the handler exists, even if the caller drops the returned pointer. Only
  // captureless lambdas and free functions fit the pointer type.
  auto reg = [&engine, m](std::string name, protocol::Response (*handle)(memory::Manager&, const base::Context&,
                                                                         const protocol::Request&)) {
    engine.Register({.Name = std::move(name),
                     .Handler = [m, handle](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                       return handle(*m, ctx, req);
                     }});
  };
  reg("memory.configure", [](memory::Manager& mm, const base::Context& ctx, const protocol::Request& req) {
    return mm.HandleConfigure(ctx, req);
  });
  reg("memory.status", [](memory::Manager& mm, const base::Context& ctx, const protocol::Request& req) {
    return mm.HandleStatus(ctx, req);
  });
  // These handlers are members of the governance object, not of the manager, so the object is
  // fetched through govFor on every call and the member pointer is applied to it.
  for (auto [name, handle] : {
           std::pair{"memory.governance.schema", &memory::Governance::HandleSchema},
           std::pair{"memory.governance.status", &memory::Governance::HandleStatus},
           std::pair{"memory.governance.invalidate", &memory::Governance::HandleInvalidate},
           std::pair{"memory.governance.begin_change", &memory::Governance::HandleBeginChange},
           std::pair{"memory.governance.finish_change", &memory::Governance::HandleFinishChange},
           std::pair{"memory.governance.plan", &memory::Governance::HandlePlan},
       }) {
    engine.Register({.Name = name, .Handler = [m, handle](const base::Context& ctx, const protocol::Request& req,
                                                          StreamSink&) { return ((*m->govFor("")).*handle)(ctx, req); }});
  }
  reg("memory.sync.schema", memory::HandleSyncSchema);
  // Registered directly because reg does not set Cancellable, which these two need.
  for (auto [name, handle] : {std::pair{"memory.sync.synchronize", &memory::HandleSynchronize},
                              std::pair{"memory.sync.write", &memory::HandleWrite}}) {
    engine.Register({.Name = name, .Cancellable = true,
                     .Handler = [m, handle](const base::Context& ctx, const protocol::Request& req, StreamSink&) {
                       return handle(*m, ctx, req);
                     }});
  }
  // Names, cancel flags and handlers come from one table that the stateless registration also
  // walks, so an entry added there appears in both forms.
  for (const learningMethod& lm : learningMethods()) {
    engine.Register({.Name = std::string(lm.name), .Cancellable = lm.cancellable,
                     .Handler = [m, handle = lm.handle](const base::Context& ctx, const protocol::Request& req,
                                                        StreamSink&) { return handle(*m, ctx, req); }});
  }
  reg("memory.local.read", memory::HandleLocalRead);
  reg("memory.local.ensure_migrated", memory::HandleLocalEnsureMigrated);
  reg("memory.local.governance_cleanup", memory::HandleLocalGovernanceCleanup);
  reg("memory.local.clear_candidates", memory::HandleLocalClearCandidates);
  reg("memory.local.suppress_candidates", memory::HandleLocalSuppressCandidates);
  reg("memory.local.write_working_snapshot", memory::HandleLocalWriteWorkingSnapshot);
  reg("memory.local.migrate_scope", memory::HandleLocalMigrateScope);
  return m;
}

// Here the returned root is not what handlers operate on directly: it carries the tenant set, and
// memory::For picks the manager for each call. The memory.local methods registered by name above
// are not bound in this form.
std::shared_ptr<memory::Manager> RegisterStatelessMemoryMethods(Engine& engine) {
  auto root = std::make_shared<memory::Manager>(
      memory::ManagerOptions{.Tenants = std::make_shared<memory::tenantSet>()});
  using op = protocol::Response (*)(memory::Manager&, const base::Context&, const protocol::Request&);
  // The tenant binder: the caller's host session over its own stream, then its manager.
  auto bind = [&engine, root](std::string name, bool cancellable, op handle) {
    engine.Register({.Name = std::move(name), .Cancellable = cancellable,
                     .Handler = [&engine, root, handle](const base::Context& ctx, const protocol::Request& req,
                                                        StreamSink& sink) {
                       // The session's context replaces ctx for the lookup and the handler alike;
                       // passing the original ctx would bypass the session just opened.
                       auto [call_ctx, close] = engine.withMemorySession(ctx, &sink);
                       // Closes the session on every way out, including the error return. As it is
                       // declared before m, it is destroyed after it, so the call's hold on the
                       // manager is released before the session closes.
                       base::ScopeExit closing(std::move(close));
                       auto m = memory::For(root, call_ctx);
                       // A failed lookup answers this request with code -4 and the lookup's
                       // message; the handler is not run.
                       if (!m) return protocol::ErrorResponse(req.ID, -4, m.error().Message());
                       return handle(**m, call_ctx, req);
                     }});
  };
  bind("memory.configure", false, [](memory::Manager& mm, const base::Context& ctx, const protocol::Request& req) {
    return mm.HandleConfigure(ctx, req);
  });
  bind("memory.status", false, [](memory::Manager& mm, const base::Context& ctx, const protocol::Request& req) {
    return mm.HandleStatus(ctx, req);
  });
  for (const char* name : {"memory.governance.schema", "memory.governance.status", "memory.governance.invalidate",
                           "memory.governance.begin_change", "memory.governance.finish_change",
                           "memory.governance.plan"}) {
    // All six names share this one handler, so HandleGovernance has to tell them apart from the
    // request itself.
    bind(name, false, [](memory::Manager& mm, const base::Context& ctx, const protocol::Request& req) {
      return mm.HandleGovernance(ctx, req);
    });
  }
  bind("memory.sync.schema", false, memory::HandleSyncSchema);
  bind("memory.sync.synchronize", true, memory::HandleSynchronize);
  bind("memory.sync.write", true, memory::HandleWrite);
  for (const learningMethod& lm : learningMethods()) bind(std::string(lm.name), lm.cancellable, lm.handle);
  return root;
}

// Copies the counters out of the memory layer's own struct, so callers of the engine need not
// depend on that type.
MemoryCounts MemoryStats(const Engine& engine) {
  const memory::tenantStats s = memory::Stats(engine.MemoryManager().get());
  return {.tenants = s.tenants, .scopes = s.scopes, .semaphores = s.semaphores};
}

}  // namespace molvek::engine
