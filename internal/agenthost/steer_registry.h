// Steering of active runs: one entry per run, keyed by its request id and the principal that
// started it (request ids are the callers' own, so only the same principal reaches a run).
// `agent.steer` queues a prompt on an entry; the run kernel takes it in at its next turn
// boundary through the entry's SteerSource. A steer aimed at a turn other than the active one
// is refused or discarded.
//
//   auto reg = std::make_shared<SteerRegistry>();
//   auto active = reg->RegisterActive("req-1", principal);   // nullopt when the id is taken
//   params.Steer = active->Source;
//   ... run ...
//   active->Unregister();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/kernel/run_loop.h"
#include "internal/protocol/envelope.h"

namespace molvek::agenthost {

class steerEntry;

struct ActiveSteer {
  std::shared_ptr<kernel::SteerSource> Source;
  std::function<void()> Unregister;
};

class SteerRegistry : public std::enable_shared_from_this<SteerRegistry> {
 public:
  // Nothing for an empty id or one already registered: the first registration stays.
  std::optional<ActiveSteer> RegisterActive(const std::string& request_id, std::string_view principal = {});
  // The agent.steer handler, for a caller of principal.
  protocol::Response HandleSteer(const protocol::Request& req, std::string_view principal = {});
  std::size_t ActiveCount() const;

  // Longest steer text taken; a longer one is refused before it is queued.
  static constexpr std::size_t kMaxPromptBytes = 1 << 20;
  // Steers queued on one run at most until its next turn boundary.
  static constexpr std::size_t kMaxQueued = 64;

 private:
  using key = std::pair<std::string, std::string>;  // (principal, request id)
  mutable std::mutex mu_;
  std::map<key, std::shared_ptr<steerEntry>> entries_;
};

// agent.steer against a registry that may be absent.
protocol::Response HandleSteer(SteerRegistry* reg, const protocol::Request& req, std::string_view principal = {});

}  // namespace molvek::agenthost
