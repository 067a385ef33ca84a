// `hosted.run`: one complete model run for a hosting service that keeps the conversation
// itself. The request carries the system prompt, the whole history, the endpoint and the host
// tools; the answer carries only the messages the run added. No session, memory, approval,
// hook or compaction takes part.
//
//   protocol::Response r = HandleHostedRun(ctx, &sink, {.Mailbox = mailbox}, req);
//   // {"error":null,"new_messages":[...],"protocol":"orvy.hosted/v1","provider_error":null}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/retry.h"
#include "internal/provider/stream.h"

namespace molvek::tools {
class MailboxBroker;
}

namespace molvek::agenthost {

inline constexpr std::size_t kHostedMaxTools = 256;
inline constexpr std::size_t kHostedMaxSystemPrompt = 1 << 20;
inline constexpr std::size_t kHostedMaxToolName = 128;
inline constexpr int kHostedMaxTurns = 16;

// Where a run's events go; it must accept events from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual base::Status SendEvent(std::string_view event, const base::RawJSON& data) = 0;
};

// A sink of any class with a matching SendEvent, as the front ends have.
template <class S>
class EventSinkOf final : public EventSink {
 public:
  explicit EventSinkOf(S& sink) : sink_(sink) {}
  base::Status SendEvent(std::string_view event, const base::RawJSON& data) override {
    return sink_.SendEvent(event, data);
  }

 private:
  S& sink_;
};

struct HostedRunDeps {
  std::shared_ptr<tools::MailboxBroker> Mailbox;  // a fresh one when null
  std::shared_ptr<provider::Streamer> Streamer;   // the default driver when null
  // The kernel's retries of a failed model call; absent is the kernel's default.
  std::optional<provider::RetryPolicy> Retry;
};

// A host tool's input schema as the run offers it: compact, keys in byte order at every level,
// `<` `>` `&` escaped; absent or null is {"type":"object"}.
std::string hostedToolSchema(const base::RawJSON& raw);

// Blocks until the run ends. Refusals are -2 and start nothing; model and tool failures end
// the run and are reported in the answer. A null sink drops every event.
protocol::Response HandleHostedRun(const base::Context& ctx, EventSink* sink, const HostedRunDeps& deps,
                                   const protocol::Request& req);

}  // namespace molvek::agenthost
