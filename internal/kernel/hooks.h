// Lifecycle hooks of a run: the records handed to and returned by hook handlers, and the
// runner that calls the matching handlers of one phase in order.
//
//   HookEventOutput out = RunHooks(ctx, params.Hooks, {.Phase = kHookPreToolUse, .ToolCall = call}, emit);
//   if (out.Blocked) ... the phase's caller decides what the block means ...
//
// Each handler run is reported as "hook.started" and "hook.completed" with a HookRunSummary.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/kernel/event.h"
#include "internal/provider/messages.h"
#include "internal/tools/tool.h"

namespace molvek::kernel {

using HookPhase = std::string;
inline constexpr std::string_view kHookSessionStart = "SessionStart";
inline constexpr std::string_view kHookUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kHookPreCompact = "PreCompact";
inline constexpr std::string_view kHookPostCompact = "PostCompact";
inline constexpr std::string_view kHookPreToolUse = "PreToolUse";
inline constexpr std::string_view kHookPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kHookPostToolUse = "PostToolUse";
inline constexpr std::string_view kHookStop = "Stop";
inline constexpr std::string_view kHookRunEnd = "RunEnd";

using EndReason = std::string;

struct HookCompactionInfo {
  std::string Reason;
  int MessageCount = 0;
  int CompactedMessageCount = 0;
  int RecentMessageCount = 0;
  std::string Summary;
};

struct HookEventInput {
  HookPhase Phase;
  std::string SessionID;
  std::string Model;
  std::string UserPrompt;
  std::optional<tools::ToolCall> ToolCall;
  std::optional<tools::ToolResult> ToolResult;
  std::optional<HookCompactionInfo> Compaction;
  kernel::EndReason EndReason;
};

struct HookOutputEntry {
  std::string Kind;
  std::string Text;
};

struct HookEventOutput {
  bool Blocked = false;
  std::string Reason;
  std::string Source;
  std::vector<HookOutputEntry> Entries;
};

// What a handler answers: its output and, when the handler failed, the error. Both may be
// set (a failed handler can still block).
struct HookHandlerResult {
  HookHandlerResult() = default;
  HookHandlerResult(HookEventOutput o) : Output(std::move(o)) {}  // implicit: most handlers just answer
  HookHandlerResult(HookEventOutput o, base::Error e) : Output(std::move(o)), Err(std::move(e)) {}
  HookEventOutput Output;
  std::optional<base::Error> Err;
};

using HookHandler = std::function<HookHandlerResult(const base::Context& ctx, const HookEventInput& input)>;

struct HookSpec {
  std::string Key;
  HookPhase EventName;
  std::string PluginName;
  std::string SourcePath;
  std::string Matcher;  // tool names separated by "|"; empty or "*" matches every tool
  HookHandler Handler;  // a hook without one is skipped

  // Whether the hook runs at `phase` for a call of `tool_name` (empty: no call).
  bool matches(std::string_view phase, std::string_view tool_name) const;
};

struct HookRunSummary {
  std::string ID;
  std::string Key;
  HookPhase EventName;
  std::string HandlerType;
  std::string SourcePath;
  std::string Source;
  std::string PluginName;
  std::string Status;
  std::int64_t StartedAt = 0;
  std::optional<std::int64_t> CompletedAt;
  std::optional<std::int64_t> DurationMs;
  std::vector<HookOutputEntry> Entries;
};

// Runs the matching hooks of input.Phase one after another until one blocks; the combined
// output carries the blocking hook's reason and source and every entry collected.
HookEventOutput RunHooks(const base::Context& ctx, const std::vector<HookSpec>& hooks, const HookEventInput& input,
                         const EmitFunc& emit);

// The prompt of the latest user message that has any text; empty when none has.
std::string LastUserPrompt(const std::vector<provider::Message>& messages);

}  // namespace molvek::kernel

template <>
struct molvek::base::JsonFields<molvek::kernel::HookCompactionInfo> {
  using T = molvek::kernel::HookCompactionInfo;
  static constexpr std::string_view kName = "HookCompactionInfo";
  static constexpr auto kFields = std::make_tuple(
      JsonField("reason", &T::Reason), JsonField("message_count", &T::MessageCount, kOmitEmpty),
      JsonField("compacted_message_count", &T::CompactedMessageCount, kOmitEmpty),
      JsonField("recent_message_count", &T::RecentMessageCount, kOmitEmpty),
      JsonField("summary", &T::Summary, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::HookOutputEntry> {
  using T = molvek::kernel::HookOutputEntry;
  static constexpr std::string_view kName = "HookOutputEntry";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::Kind), JsonField("text", &T::Text));
};

template <>
struct molvek::base::JsonFields<molvek::kernel::HookRunSummary> {
  using T = molvek::kernel::HookRunSummary;
  static constexpr std::string_view kName = "HookRunSummary";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("key", &T::Key), JsonField("event_name", &T::EventName),
      JsonField("handler_type", &T::HandlerType), JsonField("source_path", &T::SourcePath),
      JsonField("source", &T::Source), JsonField("plugin_name", &T::PluginName, kOmitEmpty),
      JsonField("status", &T::Status), JsonField("started_at", &T::StartedAt),
      JsonField("completed_at", &T::CompletedAt, kOmitEmpty), JsonField("duration_ms", &T::DurationMs, kOmitEmpty),
      JsonField("entries", &T::Entries));
};
