// The scheduled-job family of a local engine: one job manager over the host-call broker,
// publishing cron.changed on the process-event bus, bound to core-cron of the data folder at
// start-up and moved with the account on sign-in and with a local session store.
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/cron/methods.h"
#include "internal/engine/engine.h"
#include "internal/legacycodec/value.h"
#include "internal/session/storage_migration.h"

namespace molvek::engine {

void Engine::newCronManager() {
  cron_mgr_ = cron::NewManager(host_rpc_);
  cron_mgr_->SetEventPublisher(
      [this](std::string_view event, const RawJSON& data) { (void)PublishEventJSON(event, data); });
  // The fire executor (the job runner that runs a fired job as an agent run) and the
  // owner-initiated check of the bot manager's runs are set where those services are built;
  // until then a firing records "cron executor is not configured".
  if (auth_mgr_) {
    std::weak_ptr<cron::Manager> weak = cron_mgr_;
    auth_mgr_->OnChange([weak](const auth::ChangeEvent& e) {
      auto m = weak.lock();
      if (!m || e.reason == "refresh" || !e.session || !e.AccountRoot.starts_with('/')) return;
      (void)m->ConfigureLocalDir(base::Join(e.AccountRoot, "core-cron"));
    });
  }
}

void Engine::registerCronMethods() {
  if (!cron_mgr_) return;
  for (std::string_view name : cron::Methods) {
    Register({.Name = std::string(name),
              .Handler = [this, configure = name == "cron.configure"](const base::Context& ctx,
                                                                      const protocol::Request& req, StreamSink&) {
                if (configure) {
                  if (auto refused = RefusedStoreRoot(req)) return *refused;
                }
                return cron::Handle(ctx, *cron_mgr_, req);
              }});
  }
}

base::Status CheckStoreRoot(std::string_view root, const std::vector<std::string>& known) {
  if (!session::PathWithinRoots(root, known)) return base::Unexpected(base::Error("is outside the known data folders"));
  // In the held data folder the root is judged where its store will open it, beneath the folder
  // held, not at a name a folder put in its place would answer.
  if (base::WithinHeldDataFolder(root)) {
    MOLVEK_RETURN_IF_ERROR(base::CheckOwnEntryBeneath(base::Clean(root)));
    auto dir = base::OpenOwnDir(base::Clean(root));
    if (!dir && !base::IsNotExist(dir.error()) && base::ErrnoOf(dir.error()) != ENOTDIR) return base::Unexpected(dir.error());
    return base::OkStatus();
  }
  return base::CheckOwnEntry(base::Clean(root));
}

std::vector<std::string> Engine::StoreRoots() const {
  std::vector<std::string> roots;
  if (session_mgr_) roots = session_mgr_->MigrationRoots();
  // The account folders may lie elsewhere when the start-up named them.
  if (auth_mgr_) roots.push_back(auth_mgr_->AccountsRootDir());
  return roots;
}

std::optional<protocol::Response> Engine::RefusedStoreRoot(const protocol::Request& req) const {
  const std::optional<legacycodec::Object> params = legacycodec::ParseObject(req.Params.view());
  if (!params) return std::nullopt;
  auto text = [&](std::string_view key) -> const std::string* {
    const legacycodec::Any* v = params->Find(key);
    return v ? v->AsString() : nullptr;
  };
  std::vector<std::pair<std::string_view, const std::string*>> named;
  if (const std::string* backend = text("backend"); backend && *backend == "local_dir") {
    named.emplace_back("root", text("root"));
  }
  named.emplace_back("account_store_root", text("account_store_root"));
  named.emplace_back("images_dir", text("images_dir"));
  const std::vector<std::string> known = StoreRoots();
  for (const auto& [key, given] : named) {
    // A relative or missing root is the handler's to refuse.
    if (given == nullptr) continue;
    const std::string_view root = base::TrimSpace(*given);
    if (!root.starts_with('/')) continue;
    if (auto st = CheckStoreRoot(root, known); !st) {
      const std::string& why = st.error().Message();
      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                     why.starts_with("is outside")
                                         ? base::Sprintf("%s %s: %s", key, why, root)
                                         : base::Sprintf("%s refused: %s", key, why));
    }
  }
  return std::nullopt;
}

base::Status Engine::ConfigureDefaultCronDir() {
  if (!IsLocal() || !cron_mgr_ || cron_mgr_->IsConfigured()) return {};
  std::string dir(base::TrimSpace(data_dir_));
  if (dir.empty()) dir = base::Dir(config::DefaultConfigPath());
  return cron_mgr_->ConfigureLocalDir(base::Join(dir, "core-cron"));
}

void Engine::followSessionConfigure(const protocol::Request& req, const protocol::Response& resp) {
  if (!cron_mgr_ || resp.Error) return;
  std::optional<legacycodec::Object> params = legacycodec::ParseObject(req.Params.view());
  if (!params) return;
  const legacycodec::Any* backend = params->Find("backend");
  const legacycodec::Any* root = params->Find("root");
  if (!backend || !backend->AsString() || *backend->AsString() != "local_dir" || !root || !root->AsString() ||
      !root->AsString()->starts_with('/')) {
    return;
  }
  (void)cron_mgr_->ConfigureLocalDir(base::Join(base::Dir(*root->AsString()), "core-cron"));
}

void Engine::cronOnBotDeleted(std::string_view bot_id) {
  if (cron_mgr_) (void)cron_mgr_->DisableJobsByBot(base::Background(), bot_id);
}

}  // namespace molvek::engine
