#include "internal/assembly/hosted_run.h"

#include <boost/json/serialize.hpp>

#include <map>
#include <optional>
#include <string>

#include "internal/assembly/params.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/provider/messages.h"

namespace molvek::assembly {
namespace {

struct thresholdWire {
  std::optional<std::uint64_t> Soft;
  std::optional<std::uint64_t> Hard;
};

struct runPolicyWire {
  std::optional<std::string> Surface;
  std::optional<thresholdWire> ToolCalls;
  std::optional<thresholdWire> WallClockMS;
  std::optional<thresholdWire> WallClock;
  std::optional<std::uint32_t> FinalizerMaxTokens;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::thresholdWire> {
  using T = molvek::assembly::thresholdWire;
  static constexpr std::string_view kName = "budgetThreshold";
  static constexpr auto kFields = std::make_tuple(JsonField("soft", &T::Soft), JsonField("hard", &T::Hard));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::runPolicyWire> {
  using T = molvek::assembly::runPolicyWire;
  static constexpr std::string_view kName = "runPolicyWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("surface", &T::Surface), JsonField("tool_calls", &T::ToolCalls),
      JsonField("wall_clock_ms", &T::WallClockMS), JsonField("wall_clock", &T::WallClock),
      JsonField("finalizer_max_tokens", &T::FinalizerMaxTokens));
};

namespace molvek::assembly {
namespace {

kernel::RunPolicy defaultRunPolicy(std::string surface) {
  kernel::RunPolicy p;
  if (surface == "sub-agent") {
    p.ToolCalls = {64, 96};
    p.WallClockMS = {600000, 900000};
  } else {
    p.ToolCalls = {128, 256};
    p.WallClockMS = {1800000, 3600000};
  }
  p.Surface = std::move(surface);
  return p;
}

void apply(kernel::Threshold& t, const thresholdWire& w) {
  if (w.Soft) t.Soft = w.Soft;
  if (w.Hard) t.Hard = w.Hard;
}

}  // namespace

base::Result<kernel::RunPolicy> parseRunPolicy(std::string_view raw) {
  runPolicyWire w;
  if (!RawIsBlank(raw)) {
    const std::string_view t = base::TrimSpace(raw);
    auto decoded = base::FromJSON<runPolicyWire>(t);
    if (!decoded) return std::unexpected(base::Errorf("invalid params.run_policy: %v", decoded.error()));
    w = std::move(*decoded);
  }
  if (w.FinalizerMaxTokens && *w.FinalizerMaxTokens == 0) {
    return std::unexpected(base::Error("params.run_policy.finalizer_max_tokens must be greater than zero"));
  }
  kernel::RunPolicy p = defaultRunPolicy(w.Surface.value_or("interactive-chat"));
  if (w.ToolCalls) apply(p.ToolCalls, *w.ToolCalls);
  if (w.WallClockMS) {
    apply(p.WallClockMS, *w.WallClockMS);
  } else if (w.WallClock) {
    apply(p.WallClockMS, *w.WallClock);
  }
  return p;
}

hostedRun::hostedRun(kernel::RunPolicy p, bool id)
    : policy(std::move(p)), identity(id), started(std::chrono::steady_clock::now()) {}

std::shared_ptr<hostedRun> newHostedRun(kernel::RunPolicy policy, bool identity) {
  return std::make_shared<hostedRun>(std::move(policy), identity);
}

void hostedRun::noteTools(const std::vector<tools::ToolPtr>& list) {
  std::lock_guard lock(mu_);
  for (const tools::ToolPtr& t : list) {
    if (!t) continue;
    const tools::ToolSpec spec = t->Spec();
    if (spec.Write || spec.SideEffect == tools::kSideEffectWrite) writeTools_.insert(spec.Name);
  }
}

kernel::RunReceipt hostedRun::buildReceipt(std::string_view end_reason, std::string_view error_text) {
  std::lock_guard lock(mu_);
  return buildReceiptLocked(end_reason, error_text);
}

kernel::RunReceipt hostedRun::buildReceiptLocked(std::string_view end_reason, std::string_view error_text) {
  kernel::RunReceipt r;
  std::string reason(end_reason);
  if (hardHit && hardHit()) {
    reason = "budget";
    r.Budget.HardTriggered = "wall_clock";
  } else if (reason == "error" && callerCancelled && callerCancelled()) {
    cancelledRun_ = true;
    reason = "aborted";
  }
  r.Outcome = (reason == "budget" || reason == "max_turns") ? std::string("budget") : reason;
  r.EndReason = reason;
  if (reason == "error") {
    if (hostFailure_) {
      r.ErrorClass = "tool";
    } else if (auto [status, code, found] = parity.ProviderError(); found) {
      r.ErrorClass = status == 400 ? "provider_invalid_request" : "provider";
    } else {
      r.ErrorClass = kernel::classifyAgentError(error_text);
    }
  }
  r.VisibleChars = visibleChars_;
  r.Budget.Surface = policy.Surface;
  r.Budget.ToolCalls = toolCalls_;
  r.Budget.WallClockMS = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  r.Budget.ToolCallLimits = policy.ToolCalls;
  r.Budget.WallClockLimits = policy.WallClockMS;
  r.WriteReceipts = writes_;
  r.VerifyReceipts = verifies_;
  return r;
}

void hostedRun::count(std::string_view event, const kernel::EventValue& data) {
  // Most events (text deltas) count nothing: they pass without the lock.
  if (event != "tool_end" && event != "message_complete") return;
  std::lock_guard lock(mu_);
  if (event == "tool_end" && data.Members() != nullptr) {
    const kernel::EventValue* name = data.Get("name");
    const std::string tool = name != nullptr && name->AsString() != nullptr ? *name->AsString() : "";
    const kernel::EventValue* result = data.Get("result");
    if (const auto* r = result != nullptr ? result->As<tools::ToolResult>() : nullptr) {
      if (writeTools_.contains(tool)) {
        ++writes_.Attempted;
        ++(tools::IsError(*r) ? writes_.Failed : writes_.Succeeded);
      }
      if (r->HostFailure) hostFailure_ = true;
    }
  } else if (event == "message_complete") {
    if (const auto* m = data.As<provider::AssistantMessage>()) {
      visibleChars_ = base::RuneCount(m->Text());
      for (const provider::ContentBlock& b : m->Content) toolCalls_ += b.Type == "tool_use" ? 1 : 0;
    }
  }
}

kernel::EmitFunc hostedRun::wrapEmit(kernel::EmitFunc next, std::function<void()> cancel) {
  return [this, next = std::move(next), cancel = std::move(cancel)](std::string_view event,
                                                                     const kernel::EventValue& data) {
    count(event, data);
    if (event == "done" && data.Members() != nullptr) {
      if (std::optional<kernel::RunReceipt> r = receipt()) {
        next(event, data.With("run_outcome", kernel::EventValue::Of(std::move(*r))));
        return;
      }
    } else if (event == "usage") {
      next(event, usageWithNulls(data));
      return;
    } else if (event == "tool_start" || event == "tool_update" || event == "tool_end") {
      if (identity) {
        auto [with_id, drop] = parity.AttachExecutionID(event, data);
        if (drop) {
          if (cancel) cancel();
          return;
        }
        next(event, with_id);
        return;
      }
    } else if (event == "agent_end") {
      const kernel::EventValue* reason_v = data.Get("reason");
      const std::string reason = reason_v != nullptr ? reason_v->Text() : "";
      const kernel::EventValue* err_v = data.Get("error");
      std::string error = err_v != nullptr && err_v->AsString() != nullptr ? *err_v->AsString() : "";
      kernel::RunReceipt r;
      bool cancelled = false;
      {
        std::lock_guard lock(mu_);
        r = buildReceiptLocked(reason, error);
        receipt_ = r;
        if (std::string pub = parity.PublicProviderError(); !pub.empty() && reason == "error" && !cancelledRun_) {
          publicError_ = pub;
          error = std::move(pub);
        }
        cancelled = cancelledRun_;
      }
      next("run_outcome", kernel::EventValue::Of(r));
      next(event, kernel::EventValue::Object(
                      {{"error", cancelled ? kernel::EventValue::Null() : kernel::EventValue::StringOrNull(error)},
                       {"reason", kernel::EventValue::String(r.EndReason)}}));
      return;
    }
    next(event, data);
  };
}

tools::DispatchLookupFunc hostedRun::executionLookup() {
  // Weak: the run's own sandbox source holds a lookup too.
  return [weak = weak_from_this()](std::string_view call_id) -> std::optional<std::string> {
    auto run = weak.lock();
    if (!run) return std::nullopt;
    return run->parity.ExecutionID(std::string(call_id));
  };
}

bool hostedRun::allowCore(std::string_view name) const {
  if (disabled.contains(name)) return false;
  return !onlyPresent || only.contains(name);
}

void hostedRun::bindCancel(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

void hostedRun::cancelRun() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void hostedRun::resultFields(resultView& result, std::string_view error_message) const {
  std::lock_guard lock(mu_);
  if (receipt_) {
    result.RunOutcome = receipt_;
    result.EndReason = receipt_->EndReason;
  }
  result.ProviderError = base::RawJSON("null");
  if (auto [status, code, found] = parity.ProviderError(); found && !error_message.empty()) {
    std::string pe = "{\"status\":" + std::to_string(status) + ",\"code\":";
    pe += code.empty() ? std::string("null") : base::QuoteJSON(code);
    pe += '}';
    result.ProviderError = base::RawJSON(std::move(pe));
  }
  if (!publicError_.empty()) result.Error = publicError_;
  if (cancelledRun_) result.Error.reset();
}

std::optional<kernel::RunReceipt> hostedRun::receipt() const {
  std::lock_guard lock(mu_);
  return receipt_;
}

std::string hostedRun::publicError() const {
  std::lock_guard lock(mu_);
  return publicError_;
}

bool hostedRun::cancelledRun() const {
  std::lock_guard lock(mu_);
  return cancelledRun_;
}

std::shared_ptr<provider::Streamer> hostedStreamer(hostedRun* run, std::shared_ptr<provider::Streamer> streamer) {
  if (run == nullptr) return streamer;
  return run->parity.WrapStreamer(std::move(streamer));
}

kernel::EventValue usageWithNulls(const kernel::EventValue& usage) {
  auto text = base::ToJSON(usage);
  if (!text) return usage;
  auto parsed = base::ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return usage;
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : parsed->as_object()) sorted.emplace(std::string(k), boost::json::serialize(v));
  for (std::string_view key :
       {"cache_creation_input_tokens", "cache_miss_input_tokens", "cache_read_input_tokens", "reasoning_tokens"}) {
    sorted.try_emplace(std::string(key), "null");
  }
  std::string out = "{";
  for (const auto& [k, v] : sorted) {
    if (out.size() > 1) out += ',';
    out += base::QuoteJSON(k);
    out += ':';
    out += v;
  }
  out += '}';
  return kernel::EventValue::Raw(base::RawJSON(std::move(out)));
}

}  // namespace molvek::assembly
