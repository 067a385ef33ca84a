/*
 * Selects the hooks that apply to a phase and tool, calls their handlers in list order and folds
 * the outputs into one. RunHooks filters through HookSpec::matches, then fills one summary per
 * handler and emits it before and after the call, so both events share an ID. LastUserPrompt
 * stands apart and only reads a message list. The run counter is the only state kept between
 * calls.
 */
#include "internal/kernel/hooks.h"

#include <atomic>
#include <chrono>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace molvek::kernel {
namespace {

// Atomic so that concurrent runs draw distinct numbers; fetch_add returns the old value, so the
// first ID is hookrun_1.
std::atomic<std::uint64_t> hook_run_counter{0};

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::SystemClock().Now().time_since_epoch()).count();
}

}  // namespace

bool HookSpec::matches(std::string_view phase, std::string_view tool_name) const {
  if (EventName != phase) return false;
  if (phase == kHookStop) return true;
  std::string_view m = base::TrimSpace(Matcher);
  // With no tool name there is nothing to compare, so even a hook whose matcher names a tool runs.
  if (m.empty() || m == "*" || tool_name.empty()) return true;
  while (true) {
    // " read | write " is tested as "read", then "write". The last piece has no bar, and the npos
    // test must come before remove_prefix, because npos + 1 wraps to 0 and the loop would not end.
    std::size_t bar = m.find('|');
    if (base::TrimSpace(m.substr(0, bar)) == tool_name) return true;
    if (bar == std::string_view::npos) return false;
    m.remove_prefix(bar + 1);
  }
}

HookEventOutput RunHooks(const base::Context& ctx, const std::vector<HookSpec>& hooks, const HookEventInput& input,
                         const EmitFunc& emit) {
  HookEventOutput combined;
  std::string_view tool_name = input.ToolCall ? std::string_view(input.ToolCall->Name) : std::string_view();
  for (const HookSpec& hook : hooks) {
    if (!hook.matches(input.Phase, tool_name) || !hook.Handler) continue;
    HookRunSummary summary;
    summary.ID = base::Sprintf("hookrun_%d", hook_run_counter.fetch_add(1) + 1);
    summary.Key = hook.Key.empty() ? hook.EventName : hook.Key;
    summary.EventName = hook.EventName;
    summary.HandlerType = "declarative";
    summary.SourcePath = hook.SourcePath.empty() ? "memory://" + summary.Key : hook.SourcePath;
    summary.Source = hook.PluginName.empty() ? "runtime" : "plugin";
    summary.PluginName = hook.PluginName;
    summary.Status = "running";
    summary.StartedAt = UnixMillis();
    if (emit) emit("hook.started", EventValue::Object({{"run", EventValue::Of(summary)}}));

    HookHandlerResult res = hook.Handler(ctx, input);
    summary.CompletedAt = UnixMillis();
    summary.DurationMs = *summary.CompletedAt - summary.StartedAt;
    summary.Entries = res.Output.Entries;
    // An error outranks a block in the status, yet the block below still takes effect.
    if (res.Err) {
      summary.Entries.push_back({"error", res.Err->Message()});
      summary.Status = "failed";
    } else if (res.Output.Blocked) {
      summary.Status = "blocked";
      if (!res.Output.Reason.empty() && summary.Entries.empty()) summary.Entries.push_back({"warning", res.Output.Reason});
    } else {
      summary.Status = "completed";
    }
    if (emit) emit("hook.completed", EventValue::Object({{"run", EventValue::Of(summary)}}));
    // Merged before the block test, so the blocking hook's own entries are kept.
    combined.Entries.insert(combined.Entries.end(), summary.Entries.begin(), summary.Entries.end());
    if (res.Output.Blocked) {
      combined.Blocked = true;
      combined.Reason = res.Output.Reason;
      combined.Source = res.Output.Source;
      break;
    }
  }
  return combined;
}

std::string LastUserPrompt(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role != provider::kRoleUser) continue;
    std::string prompt;
    if (it->UserContent.IsBlocks) {
      for (const auto& b : it->UserContent.Blocks) {
        if (b.Type != "text") continue;
        std::string_view t = base::TrimSpace(b.Text);
        if (t.empty()) continue;
        if (!prompt.empty()) prompt.push_back('\n');
        prompt.append(t);
      }
    } else {
      prompt = std::string(base::TrimSpace(it->UserContent.Text));
    }
    // A message with only blank text or no text blocks falls through to an older one.
    if (!prompt.empty()) return prompt;
  }
  return {};
}

}  // namespace molvek::kernel
