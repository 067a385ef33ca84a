/*
 * Bounds tool calls in time and decides whether a run gets the kernel's headless loop. Wrapped
 * tools run each call on a task group and wait for its outcome over a channel, so the caller gets
 * an answer at the time-out even while the tool is still winding down. The loop's set-up reads
 * both the decoded request and its raw parameters, because the raw text shows what a caller wrote
 * where the decoded field holds only a default. It changes the provider configuration only once
 * the request has passed its checks.
 */
#include "internal/assembly/headless.h"

#include <charconv>
#include <memory>

#include "internal/assembly/assemble.h"
#include "internal/assembly/hosted_run.h"
#include "internal/base/chan.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/base/task_group.h"

namespace molvek::assembly {
namespace {

// Calls that outlived their time-out finish here after their run has moved on, when the
// caller gave no group of its own; the group joins them when the process ends.
const std::shared_ptr<base::TaskGroup>& processLateToolCalls() {
  static const auto group = std::make_shared<base::TaskGroup>();
  return group;
}

// Stands in for another tool, keeping its spec and builtin flag, so a list of tools can be wrapped
// without its users noticing. The task group is shared because calls may go on in it after this
// wrapper is gone.
class timeoutTool final : public tools::Tool {
 public:
  timeoutTool(tools::ToolPtr inner, std::chrono::milliseconds timeout, std::shared_ptr<base::TaskGroup> late_calls)
      : inner_(std::move(inner)), timeout_(timeout), late_calls_(std::move(late_calls)) {}

  tools::ToolSpec Spec() const override { return inner_->Spec(); }
  bool Builtin() const override { return inner_->Builtin(); }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    auto [call_ctx, cancel] = base::WithCancel(ctx);
    // Room for one outcome lets a late call send without a receiver and finish. Both sides share
    // the channel, so it outlives an Execute that has already returned.
    auto outcome = std::make_shared<base::Chan<tools::ExecuteResult>>(1);
    // Everything is captured by value: after a time-out the call still runs, when the caller's
    // arguments and this wrapper may no longer exist.
    const bool started = late_calls_->Go([inner = inner_, call_ctx = call_ctx, call, outcome] {
      (void)outcome->TrySend(inner->Execute(call_ctx, call));
    });
    if (!started) {  // the process is shutting down: run it here
      cancel();
      // Runs on the caller's thread with the caller's context, so the time-out does not apply on
      // this path.
      return inner_->Execute(ctx, call);
    }
    // The wait ignores the caller's context; a cancelled caller reaches the tool through call_ctx,
    // and the tool's own answer is still returned if it comes within the time-out.
    auto got = outcome->RecvFor(base::Background(), timeout_);
    // Needed on both paths: it tells a late call to stop, and after a finished call it ends the
    // derived context.
    cancel();
    if (got) return std::move(*got);
    tools::ToolResult r = tools::ErrorResult(std::string(kToolTimedOut));
    r.HostFailure = true;
    r.TerminalError = std::string(kToolTimedOut);
    return r;
  }

 private:
  tools::ToolPtr inner_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<base::TaskGroup> late_calls_;
};

// The literal of a JSON number, or the text of a JSON string that holds one.
std::optional<std::string> numberLiteral(std::string_view raw) {
  const auto kind = JSONKind(raw);
  if (kind == base::JsonType::kNumber) return std::string(raw);
  if (kind != base::JsonType::kString) return std::nullopt;
  auto s = JSONStringValue(raw);
  if (!s || !base::ValidJSON(*s) || JSONKind(*s) != base::JsonType::kNumber) return std::nullopt;
  return s;
}

}  // namespace

base::Result<std::optional<std::chrono::milliseconds>> parseHeadlessToolTimeout(std::string_view raw) {
  if (RawIsBlank(raw)) return std::optional<std::chrono::milliseconds>();
  const std::string_view t = base::TrimSpace(raw);
  const base::Error invalid("tool_timeout_ms must be an integer from 1 to 3600000");
  auto literal = numberLiteral(t);
  if (!literal) return std::unexpected(invalid);
  std::int64_t ms = 0;
  const char* end = literal->data() + literal->size();
  auto [ptr, ec] = std::from_chars(literal->data(), end, ms);
  // from_chars stops at the first character it cannot use, so for 1.5 it reads 1 and leaves ptr at
  // the point; the ptr check refuses that. A number too large for 64 bits is refused through ec.
  if (ec != std::errc() || ptr != end || ms < 1 || ms > 3600000) return std::unexpected(invalid);
  return std::optional<std::chrono::milliseconds>(ms);
}

std::vector<tools::ToolPtr> wrapWithToolTimeout(std::vector<tools::ToolPtr> list, std::chrono::milliseconds timeout,
                                                 std::shared_ptr<base::TaskGroup> late_calls) {
  if (!late_calls) late_calls = processLateToolCalls();
  for (tools::ToolPtr& t : list) {
    // Null entries stay null, so the list keeps its length and order.
    if (t) t = std::make_shared<timeoutTool>(std::move(t), timeout, late_calls);
  }
  return list;
}

base::Result<kernel::RunPolicy> headlessRunPolicy(const RawParamMap& raw) {
  auto it = raw.find("run_policy");
  const std::string_view value = it == raw.end() ? std::string_view() : it->second.view();
  MOLVEK_ASSIGN_OR_RETURN(kernel::RunPolicy policy, parseRunPolicy(value));
  // parseRunPolicy has already refused a malformed policy; this second reading only copies the
  // finalizer limit, and an absent or null one leaves the policy as parsed.
  if (it != raw.end() && base::TrimSpace(value) != "null") {
    auto members = base::FromJSON<RawParamMap>(base::TrimSpace(value));
    if (members) {
      if (auto f = members->find("finalizer_max_tokens"); f != members->end()) {
        if (auto n = base::FromJSON<std::uint32_t>(base::TrimSpace(f->second.view()))) policy.FinalizerMaxTokens = *n;
      }
    }
  }
  return policy;
}

bool openAIProviderTypeAlias(std::string_view provider_type) {
  std::string t = base::ToLower(base::TrimSpace(provider_type));
  for (char& c : t) {
    if (c == '-') c = '_';
  }
  return t.empty() || t == "openai" || t == "openai_compatible";
}

base::Result<std::optional<kernel::HeadlessOptions>> setupHeadlessLoop(const AssembleOptions& opts,
                                                                       const RunRequestWire& wire,
                                                                       const RawParamMap& raw, bool hosted,
                                                                       provider::Config& provider_cfg) {
  if (!opts.Headless || opts.Stateless || opts.ChildRun || hosted) return std::optional<kernel::HeadlessOptions>();
  // A decoded MaxTurns of 0 may also mean that the field was absent, so the raw text must say 0
  // before the run is refused.
  if (auto it = raw.find("max_turns"); it != raw.end() && wire.MaxTurns == 0 &&
                                       base::TrimSpace(it->second.view()) == "0") {
    return std::unexpected(base::Error("params.max_turns must be greater than zero"));
  }
  MOLVEK_ASSIGN_OR_RETURN(kernel::RunPolicy policy, headlessRunPolicy(raw));
  provider_cfg.Headless = true;
  // Switches to auto only when the request names no provider block or protocol and the configured
  // protocol merely repeats the provider type: openai with openai becomes auto, anthropic stays.
  if (!wire.Provider && !wire.HostedProvider && wire.APIProtocol.empty() &&
      provider_cfg.APIProtocol == wire.ProviderType && openAIProviderTypeAlias(wire.ProviderType)) {
    provider_cfg.APIProtocol = "auto";
  }
  return std::optional<kernel::HeadlessOptions>(kernel::HeadlessOptions{.Policy = std::move(policy)});
}

}  // namespace molvek::assembly
