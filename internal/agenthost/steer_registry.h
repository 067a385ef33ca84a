// Steering of active runs: one entry per run, keyed by its request id. `agent.steer` queues a
// prompt on an entry; the run kernel takes it in at its next turn boundary through the entry's
// SteerSource. A steer aimed at a turn other than the active one is refused or discarded.
//
//   auto reg = std::make_shared<SteerRegistry>();
//   auto active = reg->RegisterActive("req-1");     // nullopt when the id is taken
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
  std::optional<ActiveSteer> RegisterActive(const std::string& request_id);
  // The agent.steer handler.
  protocol::Response HandleSteer(const protocol::Request& req);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<steerEntry>, std::less<>> entries_;
};

// agent.steer against a registry that may be absent.
protocol::Response HandleSteer(SteerRegistry* reg, const protocol::Request& req);

}  // namespace molvek::agenthost
