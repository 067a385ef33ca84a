#include "internal/engine/memory_methods.h"

#include <string>

#include "internal/auth/manager.h"
#include "internal/base/http_client.h"
#include "internal/base/path.h"
#include "internal/engine/engine.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"

namespace molvek::engine {

namespace {

struct governanceChanged {
  std::string scope_binding;
};

}  // namespace

}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::governanceChanged> {
  using T = molvek::engine::governanceChanged;
  static constexpr std::string_view kName = "engine.governanceChanged";
  static constexpr auto kFields = std::make_tuple(JsonField("scope_binding", &T::scope_binding));
};

namespace molvek::engine {

bool isAccountMemoryRoot(std::string_view accounts_root, std::string_view root) {
  if (accounts_root.empty() || accounts_root.front() != '/' || root.empty() || root.front() != '/') return false;
  const std::string prefix = base::Clean(accounts_root) + "/";
  const std::string cleaned = base::Clean(root);
  if (!cleaned.starts_with(prefix)) return false;
  const std::string_view rest = std::string_view(cleaned).substr(prefix.size());
  const std::size_t slash = rest.find('/');
  return slash != std::string_view::npos && slash > 0 && rest.substr(slash + 1) == "skills-root";
}

void engineMemoryAuthProvider::fillAccount(memory::CloudAuthSnapshot& snap) const {
  const auth::ScopeInfo scope = mgr_->GetScopeInfo();
  snap.AccountScopeKey = scope.ScopeKey;
  snap.PersonalMemoryScopeID = scope.PersonalMemoryScopeID;
  snap.AccountRoot = scope.AccountRoot;
  snap.ReleaseChannel = mgr_->ReleaseChannel();
}

memory::CloudAuthSnapshot engineMemoryAuthProvider::CurrentAuth() {
  memory::CloudAuthSnapshot snap;
  if (!mgr_) return snap;
  if (std::optional<auth::Session> s = mgr_->CurrentSession()) {
    snap.AccessToken = s->AccessToken;
    snap.BaseURL = s->BaseURL;
    snap.TenantID = s->CurrentTenant ? s->CurrentTenant->id : std::string();
    snap.UserID = s->User.id;
  }
  fillAccount(snap);
  snap.Authenticated = mgr_->IsAuthenticated();
  return snap;
}

base::Result<memory::CloudAuthSnapshot> engineMemoryAuthProvider::EnsureValidToken(const base::Context& ctx,
                                                                                   bool forceRefresh) {
  if (!mgr_) return base::Unexpected(base::Error("not signed in"));
  MOLVEK_ASSIGN_OR_RETURN(auth::TokenSnapshot token, mgr_->EnsureValidToken(ctx, forceRefresh));
  memory::CloudAuthSnapshot snap{.AccessToken = std::move(token.access_token),
                                 .BaseURL = std::move(token.base_url),
                                 .TenantID = std::move(token.tenant_id),
                                 .UserID = std::move(token.user_id)};
  fillAccount(snap);
  snap.Authenticated = true;
  return snap;
}

std::shared_ptr<memory::Manager> RegisterMemoryMethods(Engine& engine) {
  if (!engine.HostRPC()) return nullptr;
  auto m = std::make_shared<memory::Manager>(memory::ManagerOptions{.Caller = engine.HostRPC()});
  memory::Manager* raw = m.get();
  auto publish = [&engine](std::string_view event, const base::RawJSON& data) {
    return engine.PublishEventJSON(event, data);
  };
  const std::shared_ptr<auth::Manager>& auth = engine.AuthManager();
  config::DesktopPrefsStore* prefs = engine.DesktopPrefs();
  memory::LocalRuntimeOptions o;
  o.ConfirmBroker = std::make_shared<memory::ConfirmBroker>(memory::ConfirmBrokerOptions{
      .publishEvent = publish, .currentScope = [auth, raw] {
        std::string scope = auth ? auth->GetScopeInfo().PersonalMemoryScopeID : std::string();
        return scope.empty() ? memory::Manager::ActiveLocalScope(raw) : scope;
      }});
  o.MemoryEnabled = [auth, prefs](std::string_view scope) {
    return auth && auth->IsAuthenticated() && config::IsMemoryEnabled(prefs, scope);
  };
  // Each knowledge request carries its own 20 s limit (context_knowledge.cc).
  o.CloudKnowledge = std::make_shared<memory::CloudKnowledgeClient>(std::make_shared<engineMemoryAuthProvider>(auth),
                                                                    std::make_shared<base::HttpClient>());
  o.MemoryLearningMode = [prefs](std::string_view scope) { return config::MemoryLearningMode(prefs, scope); };
  o.OnGovernanceChanged = [&engine](std::string_view scope) {
    (void)engine.PublishEvent("memory.governance.changed", governanceChanged{std::string(scope)});
  };
  // Memory roots named in requests stay inside the account folders this engine keeps.
  o.KnownRoot = [auth](std::string_view root) { return auth && isAccountMemoryRoot(auth->AccountsRootDir(), root); };
  memory::Manager::ConfigureLocalRuntime(raw, std::move(o));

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
  reg("memory.local.read", memory::HandleLocalRead);
  reg("memory.local.ensure_migrated", memory::HandleLocalEnsureMigrated);
  reg("memory.local.governance_cleanup", memory::HandleLocalGovernanceCleanup);
  reg("memory.local.clear_candidates", memory::HandleLocalClearCandidates);
  reg("memory.local.suppress_candidates", memory::HandleLocalSuppressCandidates);
  reg("memory.local.write_working_snapshot", memory::HandleLocalWriteWorkingSnapshot);
  return m;
}

}  // namespace molvek::engine
