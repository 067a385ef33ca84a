// The capability registry's current backend, its configuration methods and its change
// notifications to the host.
//
//   Manager m(&broker);
//   m.HandleConfigure(ctx, req);                       // {"backend":"local_dir","root":"/abs"}
//   if (auto store = m.Store()) (*store)->ReadText(ctx, MustPath("skills/a/SKILL.md"));
//   m.NotifyChanged(base::RawJSON(R"({"kind":"skill","names":["a"]})"));   // returns at once
//   m.Close();                                          // waits for pending notifications
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/protocol/envelope.h"
#include "internal/registry/store.h"

namespace molvek::registry {

inline constexpr std::chrono::seconds kChangeNotifyTimeout{2};

class Manager {
 public:
  // caller may be null: then no change is announced and a host backend cannot reach the host.
  explicit Manager(HostCaller* caller) : caller_(caller) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager() { Close(); }

  // The current store; it stays usable on its own backend after a reconfiguration.
  std::optional<std::shared_ptr<registry::Store>> Store() const;
  // The local folder when the backend is local_dir with a root.
  std::optional<std::string> LocalRoot() const;
  // Tells the host in the background (registry.changed); never waits.
  void NotifyChanged(base::RawJSON description);
  // Waits for the running notifications, then drops the backend.
  void Close();

  protocol::Response HandleConfigure(const base::Context& ctx, const protocol::Request& req);
  protocol::Response HandleStatus(const base::Context& ctx, const protocol::Request& req);
  // registry.list_created_by_session: {"entries": [...]} of the session_id.
  protocol::Response HandleListCreatedBySession(const base::Context& ctx, const protocol::Request& req);

 private:
  struct Backend {
    std::string kind;  // "local_dir" or "host"
    std::string root;
    std::string display_root;
    std::shared_ptr<registry::Store> store;
  };
  protocol::Response status(const std::optional<std::string>& id) const;

  HostCaller* caller_;
  mutable std::shared_mutex mu_;
  std::optional<Backend> cfg_;
  base::TaskGroup notify_;
};

}  // namespace molvek::registry
