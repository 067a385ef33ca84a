/*
 * Keeps one optional registry backend behind a shared mutex and answers the requests that set,
 * report and query it. A configure request is checked first without the lock, then compared and
 * swapped in under the exclusive lock, and finally answered with the new status. Readers copy what
 * they need under the shared lock, so listing a session's entries runs outside it. Change notices
 * run as background tasks, and closing waits for them before it drops the backend.
 */
#include "internal/registry/manager.h"

#include <boost/json.hpp>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/registry/created.h"
#include "internal/registry/documents.h"

namespace molvek::registry {

// The shared pointer is copied under the lock, so a caller's store outlives a later
// reconfiguration or Close.
std::optional<std::shared_ptr<registry::Store>> Manager::Store() const {
  std::shared_lock lock(mu_);
  if (!cfg_) return std::nullopt;
  return cfg_->store;
}

std::optional<std::string> Manager::LocalRoot() const {
  std::shared_lock lock(mu_);
  if (!cfg_ || cfg_->kind != "local_dir" || cfg_->root.empty()) return std::nullopt;
  return cfg_->root;
}

void Manager::NotifyChanged(base::RawJSON description) {
  if (caller_ == nullptr) return;
  // The task captures the caller pointer and the description, not this Manager, and takes no lock
  // on mu_. The host's reply is dropped.
  notify_.Go([caller = caller_, description = std::move(description)] {
    // A fresh context: the change is announced even when the caller's request has ended.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kChangeNotifyTimeout);
    (void)caller->CallHostTool(ctx, kStoreOwnerID, "registry.changed", description);
    cancel();
  });
}

void Manager::Close() {
  // The wait comes before mu_ is taken, so a slow host does not hold up Store() or a status
  // request. A second Close, as from the destructor, finds cfg_ already empty.
  notify_.Close();
  notify_.Wait();
  std::unique_lock lock(mu_);
  cfg_.reset();
}

protocol::Response Manager::status(const std::optional<std::string>& id) const {
  boost::json::object out;
  {
    // Takes mu_ itself, so a caller must not hold it: the mutex is not recursive.
    std::shared_lock lock(mu_);
    if (!cfg_) {
      out["configured"] = false;
    } else {
      out["backend"] = cfg_->kind;
      out["configured"] = true;
      if (cfg_->kind == "local_dir") {
        out["root"] = cfg_->root;
      } else {
        out["display_root"] = cfg_->display_root;
      }
    }
  }
  return protocol::detail::OKResponseFromJSON(id, base::MarshalJSONValue(out, {.escape_html = true}));
}

protocol::Response Manager::HandleStatus(const base::Context&, const protocol::Request& req) {
  return status(req.ID);
}

protocol::Response Manager::HandleConfigure(const base::Context&, const protocol::Request& req) {
  const RawObject params = DecodeObject(req.Params.view()).value_or(RawObject{});
  std::optional<Backend> next;
  auto backend_it = params.find("backend");
  // A missing or null backend, and params that are no object at all, leave next empty, which
  // clears the configuration below.
  if (backend_it != params.end() && backend_it->second.view() != "null") {
    auto kind = RequiredField<std::string>(params, "backend");
    if (kind && *kind == "host") {
      // A missing display_root becomes empty text. DisplayPath adds its own "/", so trailing ones
      // are cut: "~/Registry///" becomes "~/Registry".
      auto display = RequiredField<std::string>(params, "display_root").value_or("");
      while (!display.empty() && display.back() == '/') display.pop_back();
      next = Backend{"host", "", std::move(display), nullptr};
    } else if (kind && *kind == "local_dir") {
      auto root = RequiredField<std::string>(params, "root");
      // A zero byte would cut the folder's name short at the system call.
      if (!root || root->empty() || root->front() != '/' || root->find('\0') != std::string::npos) {
        return protocol::ErrorResponse(req.ID, -2, "registry.configure local_dir requires an absolute root");
      }
      // A root in the data folder, however named (the user's own link to it), is kept as a
      // name beneath the folder held: what it opens later is that folder, not what the other
      // name leads to by then.
      next = Backend{"local_dir", base::HeldDataName(*root), "", nullptr};
    } else {
      return protocol::ErrorResponse(req.ID, -2, "registry.configure backend must be local_dir, host or null");
    }
  }
  {
    // Held from the comparison to the swap, so two configure requests cannot interleave.
    std::unique_lock lock(mu_);
    if (!next) {
      cfg_.reset();
    } else if (cfg_ && cfg_->kind == next->kind && cfg_->root == next->root &&
               cfg_->display_root == next->display_root) {
      // The same backend again: the existing store stays in place.
    } else if (next->kind == "host") {
      next->store = std::make_shared<HostProxyStore>(caller_, next->display_root);
      cfg_ = std::move(next);
    } else {
      // The folder is opened or created before cfg_ changes, so a failure here leaves the earlier
      // backend in use.
      if (auto st = base::OpenOwnDir(next->root, /*create=*/true); !st) {
        return protocol::ErrorResponse(req.ID, -3, base::Sprintf("create registry root: %v", st.error()));
      }
      next->store = std::make_shared<LocalDirStore>(next->root);
      cfg_ = std::move(next);
    }
  }
  return status(req.ID);
}

protocol::Response Manager::HandleListCreatedBySession(const base::Context& ctx, const protocol::Request& req) {
  const RawObject params = DecodeObject(req.Params.view()).value_or(RawObject{});
  // A blank id is trimmed to nothing and refused like a missing one.
  const std::string session_id(base::TrimSpace(RequiredField<std::string>(params, "session_id").value_or("")));
  if (session_id.empty()) {
    return protocol::ErrorResponse(req.ID, -2, "registry.list_created_by_session requires session_id");
  }
  auto store = Store();
  if (!store || !*store) return protocol::ErrorResponse(req.ID, -3, "REGISTRY_ENGINE_NOT_CONFIGURED");
  auto entries = ListCreatedBySession(ctx, **store, session_id);
  if (!entries) return protocol::ErrorResponse(req.ID, -3, entries.error().Message());
  return protocol::OKResponse(req.ID, CreatedList{std::move(*entries)});
}

}  // namespace molvek::registry
