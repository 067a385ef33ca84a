// Host calls bound to one request. A stateless engine has no host-call broker and a hosted
// caller sees only its own request's event stream, yet memory is stored on the caller's side:
// a call goes out as a `tool.execute` line on that request's sink, under an execution id of
// the tool mailbox, and comes back as `hosted.tool_result` or `tool.respond` naming that id.
//
//   auto [ctx2, close] = engine.withMemorySession(ctx, &sink);
//   const HostSession* hs = HostSessionFrom(ctx2);   // memory picks hs->Principal's tenant
//   hs->Caller->CallHostTool(ctx2, "", "memory.read", params);
//   close();                                         // before the handler returns
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/engine/method.h"
#include "internal/memory/host_session.h"
#include "internal/session/storage.h"
#include "internal/tools/mailbox.h"

namespace molvek::engine {

inline constexpr int maxRequestHostInflight = 16;
// Only for calls whose context can never end; any other caller bounds its own wait.
inline constexpr std::chrono::seconds requestHostTimeout{300};

// The memory package owns the record memory reads from a request's context.
using memory::HostSession;
using memory::HostSessionFrom;
using memory::WithHostSession;

class requestHost final : public session::HostCaller {
 public:
  // sink must stay valid until Close returns; clock drives the time-out.
  requestHost(std::shared_ptr<tools::MailboxBroker> broker, StreamSink* sink, CallbackScope scope,
              const base::Clock& clock = base::SystemClock());
  requestHost(const requestHost&) = delete;
  requestHost& operator=(const requestHost&) = delete;
  ~requestHost() override { Close(); }

  // Failed with an empty text for every failure of this layer, except a caller that gave up,
  // which gets "Tool execution cancelled".
  session::HostCallResult CallHostTool(const base::Context& ctx, std::string_view owner_id, std::string_view method,
                                       const RawJSON& params) override;
  // Ends waiting calls with "host RPC closed" and returns only once no line is being written.
  void Close();
  // Writes one event line; "host RPC closed" once closed.
  base::Status emit(std::string_view owner_id, std::string_view line);

 private:
  std::shared_ptr<tools::MailboxBroker> broker_;
  StreamSink* sink_;
  CallbackScope scope_;
  const base::Clock& clock_;
  base::Signal done_;
  base::Chan<char> slots_{maxRequestHostInflight};
  std::once_flag once_;
  std::shared_mutex emit_mu_;
  bool closed_ = false;
};

}  // namespace molvek::engine
