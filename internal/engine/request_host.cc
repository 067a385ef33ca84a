/*
 * Sends the host calls of one request out on that request's stream and parks the calling thread
 * until the mailbox delivers an answer, the caller's context ends or the request closes. A call
 * takes a slot, registers an execution id, writes its line through emit and then waits;
 * registration comes first because an answer may arrive as soon as the line is out. Closing wakes
 * the waiters through done_ before it shuts the stream under emit_mu_. withMemorySession builds
 * one such host per request and returns its closer along with the context.
 */
#include "internal/engine/request_host.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/base/scope_exit.h"
#include "internal/engine/engine.h"
#include "internal/engine/hostrpc.h"

namespace molvek::engine {
namespace {

const base::Error& ErrHostRPCClosed() {
  static const base::Error err("host RPC closed");
  return err;
}

session::HostCallResult Failure(base::Error err) {
  return session::HostCallResult{.Text = "", .Failed = true, .Err = std::move(err)};
}

session::HostCallResult Cancelled(const base::Context& ctx) {
  return session::HostCallResult{
      .Text = "Tool execution cancelled", .Failed = true, .Err = ctx.Err().value_or(base::ErrCanceled())};
}

}  // namespace

requestHost::requestHost(std::shared_ptr<tools::MailboxBroker> broker, StreamSink* sink, CallbackScope scope,
                         const base::Clock& clock)
    : broker_(std::move(broker)), sink_(sink), scope_(std::move(scope)), clock_(clock) {
  // The channel serves as a counting semaphore: it starts full with 16 tokens, a call takes one to
  // enter and puts it back on leaving.
  for (int i = 0; i < maxRequestHostInflight; ++i) (void)slots_.TrySend(0);
}

void requestHost::Close() {
  std::call_once(once_, [this] {
    done_.Close();
    // The exclusive lock waits out writers holding the shared one, so no line is half written when
    // closed_ turns true.
    std::unique_lock lock(emit_mu_);
    closed_ = true;
  });
}

base::Status requestHost::emit(std::string_view, std::string_view line) {
  // Shared, so that calls don't exclude each other here; the sink itself must cope with lines from
  // several threads.
  std::shared_lock lock(emit_mu_);
  if (closed_) return base::Unexpected(ErrHostRPCClosed());
  return sink_->SendRawEventLine(line);
}

session::HostCallResult requestHost::CallHostTool(const base::Context& ctx, std::string_view owner_id,
                                                  std::string_view method, const RawJSON& params) {
  if (!broker_ || sink_ == nullptr) return Failure(base::Error("host RPC unavailable"));
  if (done_.IsClosed()) return Failure(ErrHostRPCClosed());

  // One context for every wait of the call: it ends with the caller's, or when the request
  // closes.
  base::Context wait_ctx;
  base::CancelFunc cancel_wait;
  std::tie(wait_ctx, cancel_wait) = base::WithCancel(ctx);
  base::Subscription on_close = done_.OnClose([cancel = cancel_wait] { cancel(ErrHostRPCClosed()); });
  // If the caller's context ended and the request closed as well, the cancellation is what gets
  // reported.
  auto gave_up = [&]() -> session::HostCallResult {
    if (ctx.Cancelled()) return Cancelled(ctx);
    return Failure(ErrHostRPCClosed());
  };

  if (!slots_.Recv(wait_ctx)) return gave_up();
  base::ScopeExit slot_back([this] { (void)slots_.TrySend(0); });

  const std::string id = tools::NextExecutionID();
  auto queue = broker_->RegisterScoped(id, scope_);
  if (!queue) return Failure(queue.error());
  auto line = HostToolExecuteLine(owner_id, method, params, id);
  if (line) {
    // A failed write is folded into line, so encoding and write errors share the cleanup that
    // drops the mailbox entry.
    if (auto st = emit(owner_id, *line); !st) line = base::Unexpected(st.error());
  }
  if (!line) {
    broker_->Remove(id);
    return Failure(line.error());
  }

  // Only a context that can never end gets a limit here; the timer wakes on the fake clock in
  // tests and is stopped and joined before the call returns.
  std::atomic<bool> timed_out{false};
  std::jthread timer;
  if (!ctx.CanBeCancelled()) {
    timer = std::jthread([&, cancel = cancel_wait] {
      if (clock_.Sleep(wait_ctx, requestHostTimeout)) {
        timed_out = true;
        cancel();
      }
    });
  }
  auto got = (*queue)->Recv(wait_ctx);
  // Needed even after an answer: it ends the timer's sleep, or the join would last the full 300
  // seconds.
  cancel_wait();
  if (timer.joinable()) timer.join();
  on_close.Cancel();

  if (got) {
    const tools::ToolResult& r = *got;
    session::HostCallResult out;
    // Text is taken from a lone text block; two blocks leave it empty.
    if (r.Content.size() == 1 && r.Content[0].Type == "text") out.Text = r.Content[0].Text;
    out.Failed = !r.Outcome.Kind.empty() && r.Outcome.Kind != tools::kOutcomeSuccess;
    return out;
  }
  if (got.error() == base::ChanStatus::kClosed) return Failure(ErrHostRPCClosed());
  const bool was_pending = broker_->Remove(id);
  auto send_cancel = [&] {
    if (!was_pending) return;
    // The write's outcome is ignored, as the call has already failed.
    if (auto cancel_line = HostToolCancelLine(owner_id, id)) (void)emit(owner_id, *cancel_line);
  };
  if (timed_out) {
    send_cancel();
    return Failure(base::Error("host RPC timed out"));
  }
  if (ctx.Cancelled()) {
    send_cancel();
    return Cancelled(ctx);
  }
  return Failure(ErrHostRPCClosed());
}

std::pair<base::Context, std::function<void()>> Engine::withMemorySession(const base::Context& ctx,
                                                                         StreamSink* sink) {
  const CallbackScope scope = CallbackScopeFrom(ctx);
  HostSession hs{.Principal = scope.Principal, .Caller = nullptr};
  std::function<void()> close = [] {};
  if (sink != nullptr) {
    auto host = std::make_shared<requestHost>(mailbox_, sink, scope);
    // The closer shares ownership, so it works even after the context is gone.
    close = [host] { host->Close(); };
    hs.Caller = std::move(host);
  }
  return {WithHostSession(ctx, std::move(hs)), std::move(close)};
}

}  // namespace molvek::engine
