#include "internal/transport/httpserver/rpc.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/http_server.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/accesslog.h"
#include "internal/transport/httpserver/server.h"
#include "internal/transport/httpserver/sse.h"

namespace molvek::transport::httpserver {
namespace {

struct runOutcomeWire {
  std::string outcome;
};
struct receiptWire {
  std::optional<runOutcomeWire> run_outcome;
};
struct ownerWire {
  std::string target_id;
  std::string run_id;
};

}  // namespace
}  // namespace molvek::transport::httpserver

template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::runOutcomeWire> {
  using T = molvek::transport::httpserver::runOutcomeWire;
  static constexpr std::string_view kName = "runOutcomeWire";
  static constexpr auto kFields = std::make_tuple(JsonField("outcome", &T::outcome));
};
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::receiptWire> {
  using T = molvek::transport::httpserver::receiptWire;
  static constexpr std::string_view kName = "receiptWire";
  static constexpr auto kFields = std::make_tuple(JsonField("run_outcome", &T::run_outcome));
};
template <>
struct molvek::base::JsonFields<molvek::transport::httpserver::ownerWire> {
  using T = molvek::transport::httpserver::ownerWire;
  static constexpr std::string_view kName = "ownerWire";
  static constexpr auto kFields = std::make_tuple(JsonField("target_id", &T::target_id), JsonField("run_id", &T::run_id));
};

namespace molvek::transport::httpserver {
namespace {

constexpr std::size_t kMaxRunIDBytes = 128;

// A JSON object's text, or nothing.
std::optional<std::string_view> objectText(const base::RawJSON& raw) {
  const std::string_view text = base::TrimSpace(raw.view());
  if (text.empty() || text.front() != '{') return std::nullopt;
  return text;
}

}  // namespace

bool isCallbackMethod(std::string_view method) {
  return std::find(callbackMethods.begin(), callbackMethods.end(), method) != callbackMethods.end();
}

const base::Error& errRunTimeout() {
  static const base::Error err("run exceeded server run timeout");
  return err;
}

namespace {

// A high bit in each of the eight bytes at p that is a quote, and in no other.
std::uint64_t quoteBytes(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t t = v ^ 0x2222222222222222ULL;  // a quote is a zero byte now
  return ~(((t & kLow7) + kLow7) | t) & ~kLow7;
}

}  // namespace

std::optional<std::string_view> peekMethod(std::string_view body) {
  // Without a backslash no key is spelled with escapes and no string holds a quote, so the one
  // "method" followed by a colon is the only key of that name.
  // The parser also takes a key in another case when the exact one is missing, so a "Method"
  // anywhere (or a nested "method" beside it) could name what runs: only a body whose one key
  // of that name, in any case, is spelled exactly qualifies.
  constexpr std::string_view kKey = "\"method\"";
  if (body.size() < kKey.size() || body.find('\\') != std::string_view::npos) return std::nullopt;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t at = kNone;
  bool twice = false;
  // Only a quote before an m in either case can open the key; ASCII folding says the same as
  // Unicode's here: no other character folds to a letter of "method".
  auto opens = [&](std::size_t q) {
    if ((body[q + 1] | 0x20) != 'm' || !base::EqualFoldASCII({body.data() + q, kKey.size()}, kKey)) return;
    twice = twice || at != kNone;
    at = q;
  };
  const std::size_t last = body.size() - kKey.size();  // the last place the key can start
  std::size_t q = 0;
  // The quotes eight bytes at a time, then one at a time; the order they are taken in does not
  // matter, only whether the key opens once.
  for (; q + 8 <= last + 1 && !twice; q += 8) {
    for (std::uint64_t bits = quoteBytes(body.data() + q); bits != 0; bits &= bits - 1) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(bits));
      opens(q + (std::endian::native == std::endian::little ? bit / 8 : 7 - bit / 8));
    }
  }
  for (; q <= last && !twice; ++q) {
    if (body[q] == '"') opens(q);
  }
  if (twice || at == kNone || std::memcmp(body.data() + at, kKey.data(), kKey.size()) != 0) return std::nullopt;
  std::size_t i = at + kKey.size();
  auto skip_space = [&] {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  };
  skip_space();
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  ++i;
  skip_space();
  if (i >= body.size() || body[i] != '"') return std::nullopt;
  const std::size_t end = body.find('"', ++i);
  if (end == std::string_view::npos) return std::nullopt;
  return body.substr(i, end - i);
}

bool Server::inlineRPC(const base::ServerRequest& r) const {
  const auto body = r.ReadBody();
  if (!body || body->size() > static_cast<std::size_t>(limits_.MaxBodyBytes)) return false;
  if (r.Headers().Get("Accept").find("text/event-stream") != std::string_view::npos || r.Query().Get("stream") == "1") {
    return false;
  }
  const auto method = peekMethod(*body);
  return method && eng_->InlineMethod(*method) != nullptr;
}

std::string truncateID(std::string_view id) { return std::string(id.substr(0, kMaxRunIDBytes)); }

std::string receiptOutcome(const base::RawJSON& result) {
  // The outcome is a short member: a lent answer is read without its long strings.
  const std::string_view text = base::TrimSpace(result.Outline());
  if (text.empty() || text.front() != '{') return {};
  receiptWire wire;
  if (!base::FromJSON(text, wire) || !wire.run_outcome) return {};
  return wire.run_outcome->outcome;
}

std::string ownerRunID(const base::RawJSON& params) {
  auto text = objectText(params);
  if (!text) return {};
  ownerWire wire;
  if (!base::FromJSON(*text, wire)) return {};
  return wire.target_id.empty() ? wire.run_id : wire.target_id;
}

std::string runOutcome(const base::Context& run_ctx, const protocol::Response& resp) {
  if (auto cause = run_ctx.Cause(); cause && base::Is(*cause, errRunTimeout())) return "timeout";
  if (run_ctx.Cancelled()) return "cancelled";
  if (resp.Error) return "failed";
  std::string receipt = receiptOutcome(resp.Result);
  if (receipt == "error" || receipt == "budget" || receipt == "aborted") return receipt;
  return "completed";
}

void Server::setRetryAfter(base::ResponseWriter& w) const {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(limits_.RetryAfter).count();
  w.Header().Set("Retry-After", std::to_string(std::max<std::int64_t>(1, secs)));
}

void Server::handleRPC(base::ResponseWriter& w, base::ServerRequest& r) const { serveRPC(w, r, false); }

void Server::handleRPCStream(base::ResponseWriter& w, base::ServerRequest& r) const { serveRPC(w, r, true); }

void Server::serveRPC(base::ResponseWriter& w, base::ServerRequest& r, bool forced_stream) const {
  // The read deadline of BodyReadTimeout is the HTTP server's own (set in Serve).
  auto body = r.Body(static_cast<std::size_t>(limits_.MaxBodyBytes));
  if (!body) {
    if (base::Is(body.error(), base::ErrRequestBodyTooLarge())) {
      writeJSONResponse(w, 413,
                        protocol::ErrorResponse(std::nullopt, protocol::ErrInvalidParams,
                                                base::Sprintf("request body exceeds %d bytes", limits_.MaxBodyBytes)));
    } else {
      writeJSONResponse(w, 400,
                        protocol::ErrorResponse(std::nullopt, protocol::ErrInvalidParams,
                                                base::Sprintf("read body: %v", body.error())));
    }
    return;
  }
  auto parsed = protocol::ParseRequest(*body);
  if (!parsed) {
    writeJSONResponse(w, 400,
                      protocol::ErrorResponse(std::nullopt, protocol::ErrInvalidParams,
                                              protocol::RefusedRequestText(*body, parsed.error(), "body")));
    return;
  }
  const protocol::Request& req = *parsed;
  const bool callback = isCallbackMethod(req.Method);
  reqInfo* info = noted(r);
  if (info != nullptr) {
    info->method = req.Method;
    if (req.ID) info->runID = truncateID(*req.ID);
    if (callback) {
      if (std::string owner = ownerRunID(req.Params); !owner.empty()) info->runID = truncateID(owner);
    }
  }

  const bool stream = forced_stream || r.Headers().Get("Accept").find("text/event-stream") != std::string_view::npos ||
                      r.Query().Get("stream") == "1" || eng_->IsStreamingMethod(req.Method);
  if (!stream) {
    engine::DispatchOutcome out = eng_->Dispatch(r.Ctx(), req, nullptr);
    writeJSONResponse(w, 200, out.Response);
    return;
  }
  protocol::Response resp;
  if (callback) {
    serveStream(w, r.Ctx(), resp, req);
    return;
  }

  auto refuse = [&](int status, std::string_view message, std::string_view outcome) {
    setRetryAfter(w);
    writeJSONResponse(w, status, protocol::ErrorResponse(req.ID, protocol::ErrInternal, std::string(message)));
    if (info != nullptr) info->outcome = std::string(outcome);
  };
  // After the engine's own drain (the runtime drain route) every new run would fail inside its
  // stream: refuse it up front as the server's drain does, while the gate stays untouched.
  switch (eng_->IsDraining() ? runGate::kDraining : runs_.tryAcquire(limits_.MaxConcurrentRuns)) {
    case runGate::kAtLimit:
      ++metrics_.rejectedLimit;
      refuse(429, "server is at max concurrent runs; retry later", "rejected_concurrency_limit");
      return;
    case runGate::kDraining:
      ++metrics_.rejectedDrain;
      refuse(503, "server is shutting down; retry on another instance", "rejected_draining");
      return;
    case runGate::kAdmitted:
      break;
  }
  ++metrics_.runsStarted;
  ++metrics_.activeRuns;
  const auto start = std::chrono::steady_clock::now();
  auto [run_ctx, cancel_run] = base::WithCancel(r.Ctx());
  // The time-out ends the run with a cause of its own, so that it is not taken for a client
  // that went away.
  base::Context timer_ctx;
  base::CancelFunc cancel_timer;
  base::Subscription on_timeout;
  if (limits_.RunTimeout > std::chrono::nanoseconds(0)) {
    std::tie(timer_ctx, cancel_timer) = base::WithTimeout(base::Background(), limits_.RunTimeout);
    on_timeout = timer_ctx.OnCancel([c = cancel_run] { c(errRunTimeout()); });
  }
  serveStream(w, run_ctx, resp, req);
  const std::string outcome = runOutcome(run_ctx, resp);
  metrics_.observeRun(outcome, std::chrono::steady_clock::now() - start);
  if (info != nullptr) info->outcome = outcome;
  on_timeout.Cancel();
  cancel_timer();
  cancel_run();
  --metrics_.activeRuns;
  runs_.release();
}

void Server::serveStream(base::ResponseWriter& w, const base::Context& ctx, protocol::Response& slot,
                         const protocol::Request& req) const {
  setStreamHeaders(w);
  w.WriteHeader(200);
  // The client sees the stream open before the method starts.
  (void)w.Flush();
  sseSink sink(req.ID, w);
  engine::DispatchOutcome out = eng_->Dispatch(ctx, req, &sink);
  if (!out.NoTerminalResponse) (void)sink.writeResponse(out.Response);
  // Kept for the run's outcome once it is written: the answer is not held twice meanwhile.
  slot = std::move(out.Response);
  sink.runAfterResponse();
}

void Server::handleReadyz(base::ResponseWriter& w, base::ServerRequest&) const {
  if (runs_.isDraining()) {
    writeJSONBody(w, 503, R"({"ok":false,"ready":false,"reason":"draining"})");
    return;
  }
  writeJSONBody(w, 200, R"({"ok":true,"ready":true})");
}

}  // namespace molvek::transport::httpserver
