// The tool gate broker: `tool.gate` questions of gated tool calls wait here for the host's
// `tool.gate.respond`. Each question remembers the principal of the asking request and takes
// an answer only from that principal (a question asked without one only from a caller without
// one); any other answer is refused as an unknown id and the question stays pending.
//
//   auto out = gate->Await(ctx, data, /*after=*/false, emit);   // sends tool.gate, waits
//   protocol::Response r = gate->HandleRespondAs(principal, req);   // the host's answer
//
// Headless engines take the byte-compatible answer path (SetLegacyRespond), which also checks
// the shape of results and skill attributions before accepting an answer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/chan.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/host_gate.h"

namespace molvek::agenthost {

using tools::GateAwaitOutcome;
using tools::GateAwaitResult;

// The item delivered to a waiting gate question.
struct gateReply {
  bool allow = false;
  bool userApproved = false;
  bool after = false;
  base::RawJSON denyResult;
  base::RawJSON replacement;
  base::RawJSON skillInvoke;
};

class GateBroker final : public tools::HostToolGate {
 public:
  GateAwaitOutcome Await(const base::Context& ctx, const boost::json::object& data, bool after,
                         const tools::CallbackEmitFunc& emit) override;

  // Without a principal check: the engine's own callers (workflow actors).
  protocol::Response HandleRespond(const protocol::Request& req);
  // With the principal check: answers that arrive through the dispatcher.
  protocol::Response HandleRespondAs(std::string_view principal, const protocol::Request& req);

  void SetLegacyRespond(bool on);
  // Withdraws a pending question (its waiter sees the queue closed); sends nothing.
  bool CancelPending(std::string_view request_id);
  std::size_t PendingCount() const;

 private:
  using replyQueue = base::Chan<gateReply>;
  struct pendingGate {
    bool after = false;
    std::shared_ptr<replyQueue> ch;
    std::string principal;
  };

  protocol::Response respond(std::string_view principal, bool enforce, const protocol::Request& req);
  protocol::Response respondDefault(std::string_view principal, bool enforce, const protocol::Request& req);
  protocol::Response respondLegacy(std::string_view principal, bool enforce, const protocol::Request& req);
  // The pending question of id as the caller may see it; none when unknown to that caller.
  std::optional<pendingGate> findLocked(const std::string& id, std::string_view principal, bool enforce) const;

  std::atomic<std::uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, pendingGate> pending_;
  bool legacyRespond_ = false;
};

std::shared_ptr<GateBroker> NewGateBroker();

// What the waiter makes of a delivered answer; fails with "tool.gate after replacement is not
// a valid ToolResult" or "tool.gate deny result is not a valid ToolResult".
base::Result<GateAwaitResult> decodeGateReply(const gateReply& reply, bool after);

// Empty or exactly null after trimming.
bool isNullRaw(std::string_view raw);

// A `skill_invocation` object; every member a string or null.
struct skillAttribution {
  std::optional<std::string> origin;
  std::optional<std::string> definition_id;
  std::optional<std::string> skill_slug;
  std::optional<std::string> skill_name;
  std::optional<std::string> skill_version;
  std::optional<std::string> content_digest;
  std::optional<std::string> installation_id;

  bool valid() const;
};

// Strict: unknown keys fail; origin, definition_id, skill_slug and content_digest are needed
// and origin is "local", "market" or "builtin".
std::optional<skillAttribution> parseSkillAttribution(std::string_view raw);
// A tool result of the shape the byte-compatible path accepts.
bool validToolResult(std::string_view raw);

}  // namespace molvek::agenthost
