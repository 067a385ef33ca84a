#include "internal/engine/hostrpc.h"

#include <optional>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/engine/method.h"

namespace molvek::engine {
namespace {

constexpr std::size_t kMaxQueuedUpdates = 8;

struct WireContent {
  std::string type;
  std::string text;
};
struct WireOutcome {
  std::string kind;
};
struct WireResult {
  std::vector<WireContent> content;
  std::optional<WireOutcome> outcome;
  bool is_error = false;
};
struct ToolRespondWire {
  std::string request_id;
  std::optional<WireResult> result;
};
struct RawResultWire {
  RawJSON result;
};
struct RequestIDWire {
  std::optional<std::string> request_id;
};

}  // namespace
}  // namespace molvek::engine

template <>
struct molvek::base::JsonFields<molvek::engine::WireContent> {
  using T = molvek::engine::WireContent;
  static constexpr std::string_view kName = "engine.toolContentWire";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text));
};
template <>
struct molvek::base::JsonFields<molvek::engine::WireOutcome> {
  using T = molvek::engine::WireOutcome;
  static constexpr std::string_view kName = "engine.toolOutcomeWire";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::kind));
};
template <>
struct molvek::base::JsonFields<molvek::engine::WireResult> {
  using T = molvek::engine::WireResult;
  static constexpr std::string_view kName = "engine.toolResultWire";
  static constexpr auto kFields = std::make_tuple(JsonField("content", &T::content),
                                                  JsonField("outcome", &T::outcome), JsonField("is_error", &T::is_error));
};
template <>
struct molvek::base::JsonFields<molvek::engine::ToolRespondWire> {
  using T = molvek::engine::ToolRespondWire;
  static constexpr std::string_view kName = "engine.toolRespondWire";
  static constexpr auto kFields = std::make_tuple(JsonField("request_id", &T::request_id), JsonField("result", &T::result));
};
template <>
struct molvek::base::JsonFields<molvek::engine::RawResultWire> {
  using T = molvek::engine::RawResultWire;
  static constexpr std::string_view kName = "engine.rawResultWire";
  static constexpr auto kFields = std::make_tuple(JsonField("result", &T::result));
};
template <>
struct molvek::base::JsonFields<molvek::engine::RequestIDWire> {
  using T = molvek::engine::RequestIDWire;
  static constexpr std::string_view kName = "engine.requestIDWire";
  static constexpr auto kFields = std::make_tuple(JsonField("request_id", &T::request_id));
};

namespace molvek::engine {
namespace {

base::Result<std::string> HostCallLine(std::string_view event, std::string_view owner, std::string_view data) {
  std::optional<std::string> id;
  if (!owner.empty()) id = std::string(owner);
  return protocol::MarshalEventLine(id, event, RawJSON(data));
}

// The host's text is its single text block; the outcome kind, when it has one, decides the
// failure flag over is_error.
void ReadHostResult(const WireResult& r, std::string& text, bool& is_error) {
  text.clear();
  if (r.content.size() == 1 && r.content[0].type == "text") text = r.content[0].text;
  if (r.outcome && !r.outcome->kind.empty()) {
    is_error = r.outcome->kind != "success";
  } else {
    is_error = r.is_error;
  }
}

// Parameters as tool.respond and tool.update carry them, or the -2 answer.
std::optional<protocol::Response> DecodeRespond(const protocol::Request& req, std::string_view invalid,
                                                ToolRespondWire& wire) {
  const std::string_view params = base::TrimSpace(req.Params.view());
  if (params.empty() || params == "null") return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params");
  if (!base::FromJSON(params, wire) || wire.request_id.empty() || !wire.result) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::string(invalid));
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<HostRPCBroker> NewReliableHostRPCBroker(EmitFunc emit) {
  return std::make_shared<HostRPCBroker>(std::move(emit));
}

base::Result<std::string> HostToolExecuteLine(std::string_view owner_id, std::string_view method,
                                              const RawJSON& params, std::string_view request_id) {
  std::string data;
  base::JsonWriter w(data, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Key("name");
  w.String(method);
  w.Key("params");
  const std::string_view p = base::TrimSpace(params.view());
  w.Raw(p.empty() ? std::string_view("null") : p);
  w.Key("request_id");
  w.String(request_id);
  w.EndObject();
  if (!w.ok()) return base::Unexpected(w.error());
  return HostCallLine("tool.execute", owner_id, data);
}

base::Result<std::string> HostToolCancelLine(std::string_view owner_id, std::string_view request_id) {
  std::string data;
  base::JsonWriter w(data, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Key("request_id");
  w.String(request_id);
  w.EndObject();
  if (!w.ok()) return base::Unexpected(w.error());
  return HostCallLine("tool.cancel", owner_id, data);
}

std::string PeekToolRequestID(const RawJSON& params) {
  const std::string_view p = base::TrimSpace(params.view());
  if (p.empty() || p == "null" || p.front() != '{') return {};
  RequestIDWire wire;
  if (!base::FromJSON(p, wire) || !wire.request_id) return {};
  return *wire.request_id;
}

session::HostCallResult HostRPCBroker::CallHostTool(const base::Context& ctx, std::string_view owner_id,
                                                    std::string_view method, const RawJSON& params) {
  return CallHostToolWithProgress(ctx, owner_id, method, params, nullptr);
}

bool HostRPCBroker::RemovePending(const std::string& id) {
  std::lock_guard lock(mu_);
  return pending_.erase(id) > 0;
}

session::HostCallResult HostRPCBroker::CallHostToolWithProgress(const base::Context& ctx, std::string_view owner_id,
                                                                std::string_view method, const RawJSON& params,
                                                                const HostToolProgressFunc& on_progress) {
  return Call(ctx, owner_id, method, params, on_progress, nullptr);
}

tools::ExecuteResult HostRPCBroker::CallHostToolResult(const base::Context& ctx, std::string_view owner_id,
                                                       std::string_view method, const RawJSON& params) {
  RawJSON raw;
  session::HostCallResult r = Call(ctx, owner_id, method, params, nullptr, &raw);
  tools::ToolResult out;
  out.Content = {tools::ToolContent{.Type = "text", .Text = std::move(r.Text)}};
  if (r.Err) {
    out.Outcome.Kind = std::string(tools::kOutcomeToolFailure);
    return tools::ExecuteResult(std::move(out), std::move(*r.Err));
  }
  if (!base::TrimSpace(raw.view()).empty()) {
    if (auto decoded = base::FromJSON<tools::ToolResult>(raw.view()); decoded && !decoded->Outcome.Kind.empty()) {
      return std::move(*decoded);
    }
  }
  out.Outcome.Kind = std::string(r.Failed ? tools::kOutcomeToolFailure : tools::kOutcomeSuccess);
  return out;
}

session::HostCallResult HostRPCBroker::Call(const base::Context& ctx, std::string_view owner_id,
                                            std::string_view method, const RawJSON& params,
                                            const HostToolProgressFunc& on_progress, RawJSON* result) {
  auto fail = [](std::string text, base::Error err) {
    return session::HostCallResult{.Text = std::move(text), .Failed = true, .Err = std::move(err)};
  };
  if (!emit_) return fail("", base::Error("host RPC broker unavailable"));

  auto pending = std::make_shared<Pending>();
  pending->principal = CallbackScopeFrom(ctx).Principal;
  const std::string& principal = pending->principal;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail("", base::Error("host RPC broker closed"));
    do {
      id = base::NewID(kHostToolRequestIDPrefix.substr(0, kHostToolRequestIDPrefix.size() - 1), 32);
    } while (pending_.contains(id));
    pending_[id] = pending;
  }

  auto line = HostToolExecuteLine(owner_id, method, params, id);
  if (!line) {
    RemovePending(id);
    return fail("", line.error());
  }
  if (auto st = emit_(ctx, principal, *line); !st) {
    RemovePending(id);
    return fail("Tool execution cancelled", st.error());
  }

  base::Subscription wake = ctx.OnCancel([pending] {
    std::lock_guard lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  for (;;) {
    pending->cv.wait(lock, [&] {
      return pending->reply || pending->reply_closed || !pending->updates.empty() || ctx.Cancelled();
    });
    if (pending->reply) {
      Reply r = std::move(*pending->reply);
      if (result != nullptr) *result = std::move(r.result);
      return session::HostCallResult{.Text = std::move(r.text), .Failed = r.is_error};
    }
    if (pending->reply_closed) return session::HostCallResult{.Text = "tool RPC response channel closed", .Failed = true};
    if (!pending->updates.empty()) {
      HostToolProgress p = std::move(pending->updates.front());
      pending->updates.pop_front();
      if (on_progress) {
        lock.unlock();
        on_progress(p);
        lock.lock();
      }
      continue;
    }
    break;  // the context ended
  }
  lock.unlock();
  wake.Cancel();
  const base::Error cause = ctx.Err().value_or(base::ErrCanceled());
  // A reply being handed over at this moment wins: the entry is gone and no cancel goes out.
  if (RemovePending(id)) {
    if (auto cancel_line = HostToolCancelLine(owner_id, id)) {
      auto [cancel_ctx, cancel] = base::WithTimeout(base::Background(), kHostToolCancelEmitTimeout);
      (void)emit_(cancel_ctx, principal, *cancel_line);
      cancel();
    }
  }
  return fail("Tool execution cancelled", cause);
}

std::shared_ptr<HostRPCBroker::Pending> HostRPCBroker::FindFor(std::string_view principal, const std::string& id,
                                                               bool remove) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  // The call's own principal, or the process's own host, which receives every call.
  if (!it->second->principal.empty() && !principal.empty() && it->second->principal != principal) return nullptr;
  std::shared_ptr<Pending> entry = it->second;
  if (remove) pending_.erase(it);
  return entry;
}

protocol::Response HostRPCBroker::HandleRespond(std::string_view principal, const protocol::Request& req) {
  ToolRespondWire wire;
  if (auto bad = DecodeRespond(req, "invalid tool.respond params", wire)) return *bad;
  Reply reply;
  ReadHostResult(*wire.result, reply.text, reply.is_error);
  std::shared_ptr<Pending> entry = FindFor(principal, wire.request_id, /*remove=*/true);
  if (!entry) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   "unknown tool RPC request: " + wire.request_id);
  }
  RawResultWire raw;
  (void)base::FromJSON(base::TrimSpace(req.Params.view()), raw);
  reply.result = std::move(raw.result);
  {
    std::lock_guard lock(entry->mu);
    entry->reply = std::move(reply);
    entry->cv.notify_all();
  }
  return protocol::OKResponse(req.ID, std::string("ok"));
}

protocol::Response HostRPCBroker::HandleUpdate(std::string_view principal, const protocol::Request& req) {
  ToolRespondWire wire;
  if (auto bad = DecodeRespond(req, "invalid tool.update params", wire)) return *bad;
  HostToolProgress progress;
  ReadHostResult(*wire.result, progress.Text, progress.Failed);
  std::shared_ptr<Pending> entry = FindFor(principal, wire.request_id, /*remove=*/false);
  if (!entry) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   "unknown tool RPC request: " + wire.request_id);
  }
  {
    std::lock_guard lock(entry->mu);
    if (entry->updates.size() < kMaxQueuedUpdates) {
      entry->updates.push_back(std::move(progress));
      entry->cv.notify_all();
    }
  }
  return protocol::OKResponse(req.ID, std::string("ok"));
}

bool HostRPCBroker::HasPending(std::string_view request_id) const {
  if (request_id.empty()) return false;
  std::lock_guard lock(mu_);
  return pending_.find(request_id) != pending_.end();
}

void HostRPCBroker::Close() {
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(pending_);
  }
  for (auto& [id, entry] : waiting) {
    std::lock_guard lock(entry->mu);
    entry->reply_closed = true;
    entry->cv.notify_all();
  }
}

}  // namespace molvek::engine
