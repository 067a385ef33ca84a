/*
 * Lets a client send extra prompts to an agent run that is already active. A run registers under
 * its principal and request id and gets a source to drain; HandleSteer checks a request, finds the
 * run's entry and queues the prompt there until the run collects it. The registry lock covers only
 * the map and is released before an entry is used, while the entry's own lock guards its queue,
 * its closed flag and its wake signal.
 */
#include "internal/agenthost/steer_registry.h"

#include <atomic>
#include <cstdint>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"

namespace molvek::agenthost {

namespace {

struct steerRequest {
  std::string SteerID;
  std::string Prompt;
  std::optional<std::uint32_t> ExpectedTurnID;
};

struct steerParams {
  std::string TargetID;
  std::string SteerID;
  std::string Prompt;
  std::optional<std::uint32_t> ExpectedTurnID;
};

struct steerQueued {
  std::string Status = "queued";
};

}  // namespace
}  // namespace molvek::agenthost

namespace molvek::base {

// Specialized in molvek::base, and ahead of HandleSteer, because a template specialization must be
// declared before the first use that would instantiate it.
template <>
struct JsonFields<agenthost::steerParams> {
  using T = agenthost::steerParams;
  static constexpr std::string_view kName = "steerParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("target_id", &T::TargetID), JsonField("steer_id", &T::SteerID),
                      JsonField("prompt", &T::Prompt), JsonField("expected_turn_id", &T::ExpectedTurnID));
};

template <>
struct JsonFields<agenthost::steerQueued> {
  using T = agenthost::steerQueued;
  static constexpr std::string_view kName = "steerQueued";
  static constexpr auto kFields = std::make_tuple(JsonField("status", &T::Status));
};

}  // namespace molvek::base

namespace molvek::agenthost {

// The steer queue of one run, filled by request handlers and drained by the run. Under mu_ the
// wake signal is closed exactly while the queue holds something.
class steerEntry final : public kernel::SteerSource {
 public:
  // Closing and draining under one lock leaves no gap in which a steer could be accepted after the
  // last drain. If something is returned, admission stays open, since the run has more to work on;
  // an empty result leaves it closed until ReopenSteerAdmission.
  std::vector<kernel::SteerInput> CloseAndDrainSteers() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    auto out = drainLocked();
    if (!out.empty()) closed_ = false;
    return out;
  }
  std::vector<kernel::SteerInput> DrainSteers() override {
    std::lock_guard lock(mu_);
    return drainLocked();
  }
  void ReopenSteerAdmission() override {
    std::lock_guard lock(mu_);
    closed_ = false;
  }
  void SetSteerTurn(std::uint32_t turn) override { turn_.store(turn); }
  // A drain that empties the queue puts a new signal in place of the closed one, so a run that
  // wants to wait again must fetch the signal again.
  base::Signal SteerWake() override {
    std::lock_guard lock(mu_);
    return wake_;
  }

  std::uint32_t turn() const { return turn_.load(); }

  enum class queued { kOK, kClosed, kFull };
  queued queue(steerRequest r) {
    std::lock_guard lock(mu_);
    if (closed_) return queued::kClosed;
    if (queue_.size() >= SteerRegistry::kMaxQueued) return queued::kFull;
    queue_.push_back(std::move(r));
    wake_.Close();  // at most one pending wake: closing again adds nothing
    return queued::kOK;
  }

 private:
  // The caller must hold mu_. Steers come out in order of arrival, and one bound to another turn
  // is discarded: at turn 4, steers expecting no turn, 3 and 4 yield the first and the third.
  std::vector<kernel::SteerInput> drainLocked() {
    std::vector<kernel::SteerInput> out;
    if (queue_.empty()) return out;
    const std::uint32_t turn = turn_.load();
    for (steerRequest& r : queue_) {
      if (!r.ExpectedTurnID || *r.ExpectedTurnID == turn) out.push_back({std::move(r.SteerID), std::move(r.Prompt)});
    }
    queue_.clear();
    if (wake_.IsClosed()) wake_ = base::Signal();  // take the pending wake
    return out;
  }

  std::atomic<std::uint32_t> turn_{0};
  std::mutex mu_;
  base::Signal wake_;
  std::vector<steerRequest> queue_;
  bool closed_ = false;
};

// Gives nothing for an empty id, or when this principal already has an active run of that id;
// another principal may use the same id at the same time.
std::optional<ActiveSteer> SteerRegistry::RegisterActive(const std::string& request_id, std::string_view principal) {
  if (request_id.empty()) return std::nullopt;
  auto entry = std::make_shared<steerEntry>();
  key k{std::string(principal), request_id};
  {
    std::lock_guard lock(mu_);
    if (!entries_.emplace(k, entry).second) return std::nullopt;
  }
  // Weak pointers let the release function outlive the registry and the entry without keeping them
  // alive; once the registry is gone it does nothing.
  std::weak_ptr<SteerRegistry> weak = weak_from_this();
  std::weak_ptr<steerEntry> mine = entry;
  return ActiveSteer{entry, [weak, mine, k = std::move(k)] {
                       auto reg = weak.lock();
                       if (!reg) return;
                       std::lock_guard lock(reg->mu_);
                       auto it = reg->entries_.find(k);
                       // Compares the entry itself, not just the key, so a late or repeated
                       // release cannot remove a newer run registered under the same key.
                       if (it != reg->entries_.end() && it->second == mine.lock()) reg->entries_.erase(it);
                     }};
}

std::size_t SteerRegistry::ActiveCount() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

protocol::Response SteerRegistry::HandleSteer(const protocol::Request& req, std::string_view principal) {
  steerParams p;
  if (req.Params.empty() || !base::FromJSON(req.Params.view(), p, base::MessageParseBound(req.Params.view().size())).has_value() || p.TargetID.empty() ||
      p.SteerID.empty()) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "invalid agent.steer params");
  }
  std::shared_ptr<steerEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key{std::string(principal), p.TargetID});
    // The shared pointer keeps the entry alive after the lock is released, even if the run
    // unregisters meanwhile.
    if (it != entries_.end()) entry = it->second;
  }
  // The principal is part of the key, so another principal's run gets the same answer as one that
  // does not exist.
  if (!entry) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "no active agent with id");
  // Tells the sender of a mismatch at once, for example a steer expecting turn 2 while turn 3 is
  // active. The turn can still advance before the drain, which therefore compares again.
  if (p.ExpectedTurnID && *p.ExpectedTurnID != entry->turn()) {
    return protocol::ErrorResponse(
        req.ID, protocol::ErrConflict,
        base::Sprintf("steer turn mismatch: expected %d, active %d", *p.ExpectedTurnID, entry->turn()));
  }
  // Counts bytes, not characters; a prompt of exactly kMaxPromptBytes is accepted.
  if (p.Prompt.size() > kMaxPromptBytes) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   base::Sprintf("steer prompt too large: %d bytes (at most %d)", p.Prompt.size(),
                                                 kMaxPromptBytes));
  }
  switch (entry->queue({std::move(p.SteerID), std::move(p.Prompt), p.ExpectedTurnID})) {
    case steerEntry::queued::kClosed:
      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "agent is no longer accepting steer");
    case steerEntry::queued::kFull:
      return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                     base::Sprintf("too many pending steers (at most %d)", kMaxQueued));
    case steerEntry::queued::kOK:
      break;
  }
  // Confirms only that the steer is waiting in the queue, not that the run has taken it.
  return protocol::OKResponse(req.ID, steerQueued{});
}

protocol::Response HandleSteer(SteerRegistry* reg, const protocol::Request& req, std::string_view principal) {
  // Without a registry there are no active runs, so the answer is that of an unknown id.
  if (reg == nullptr) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "no active agent with id");
  return reg->HandleSteer(req, principal);
}

}  // namespace molvek::agenthost
