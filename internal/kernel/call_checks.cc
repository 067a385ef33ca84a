#include "internal/kernel/call_checks.h"

#include <array>
#include <iterator>

namespace molvek::kernel {
namespace {

// clang-format off
constexpr CallCheck kCallChecks[] = {
    {CheckID::kRunState, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "run state", "drain, cancel"},
    {CheckID::kHeadlessMalformed, CheckPlace::kBeforeApproval, CheckWhen::kHeadlessBudget, CheckCalls::kEvery,
     "headless malformed call", "headless: answered when the batch ends"},
    {CheckID::kBatchStop, CheckPlace::kBeforeApproval, CheckWhen::kStrict, CheckCalls::kEvery,
     "batch stop", "strict headless: after a refusal"},
    {CheckID::kMalformed, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "malformed arguments", ""},
    {CheckID::kHardBudget, CheckPlace::kBeforeApproval, CheckWhen::kHeadlessBudget, CheckCalls::kEvery,
     "hard budget", "headless: the calls a run may make"},
    {CheckID::kInputKeys, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "input keys", "spelling of the input's keys"},
    {CheckID::kPreToolHook, CheckPlace::kBeforeApproval, CheckWhen::kHooks, CheckCalls::kEvery,
     "PreToolUse hook", "when the run has hooks"},
    {CheckID::kPermissionHook, CheckPlace::kBeforeApproval, CheckWhen::kHooks, CheckCalls::kAsked,
     "PermissionRequest hook", "when the run has hooks"},
    {CheckID::kChannelSession, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "channel session", "an untrusted channel, scheduled or cron conversation"},
    {CheckID::kBot, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "bot", "workspace binding, pinned workspace, bot-triggered turns, untrusted input"},
    {CheckID::kRequestPolicy, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "request policy", "deny and allow lists, read-only"},
    {CheckID::kApprove, CheckPlace::kApproval, CheckWhen::kApprove, CheckCalls::kAsked,
     "approve", "the request's own approval"},
    {CheckID::kUnsupportedCall, CheckPlace::kUnknownCall, CheckWhen::kNoUnknownCall, CheckCalls::kUnlisted,
     "unsupported call", "hosted and headless runs with no link below"},
    {CheckID::kHostUnknown, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "host gate", "the host decides on unknown names, when the request asks"},
    {CheckID::kDisabledTools, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "disabled tools", "taken away by the only and disable lists"},
    {CheckID::kBotWorkspace, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "bot workspace", "a bot bound to no workspace has no workspace tools"},
    {CheckID::kStartingServers, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "starting servers", "a tool of an MCP server still starting"},
    {CheckID::kReferenceFolders, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "reference folders", "the local knowledge guard"},
    {CheckID::kHostGate, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "host gate", "before; its after phase replaces the result"},
    {CheckID::kTimeout, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "time-out", "headless entries with tool_timeout_ms"},
    {CheckID::kPermissionGate, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "permission gate", "the process's, on the extension tools too"},
    {CheckID::kPinnedConfinement, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "pinned confinement", "a pinned bot's file tools open beneath its folders"},
    {CheckID::kPinnedCommands, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "pinned commands", "a pinned bot's commands run in the command sandbox"},
};
// clang-format on

// Each id once, the places in their order, no two entries of a place by one name, and each
// place with the kind of condition and calls it can have: the table is one list, read the same
// way by everyone.
constexpr bool wellFormed() {
  if (std::size(kCallChecks) != kCallCheckCount) return false;
  for (std::size_t i = 0; i < std::size(kCallChecks); ++i) {
    const CallCheck& e = kCallChecks[i];
    if (e.name.empty() || e.id == CheckID::kCount) return false;
    if (i > 0 && e.place < kCallChecks[i - 1].place) return false;
    if ((e.place == CheckPlace::kAroundTool) != (e.calls == CheckCalls::kWrapped)) return false;
    if (e.place == CheckPlace::kAroundTool && e.when != CheckWhen::kLinked) return false;
    if (e.place == CheckPlace::kApproval && e.calls != CheckCalls::kAsked) return false;
    if (e.place == CheckPlace::kUnknownCall && e.calls != CheckCalls::kUnlisted) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCallChecks[j].id == e.id) return false;
      if (kCallChecks[j].place == e.place && kCallChecks[j].name == e.name) return false;
    }
  }
  return true;
}
static_assert(wellFormed(), "the table of a call's checks is out of order");

// Where each id sits in the table.
constexpr std::array<std::size_t, kCallCheckCount> indexOfIds() {
  std::array<std::size_t, kCallCheckCount> at{};
  for (std::size_t i = 0; i < std::size(kCallChecks); ++i) at[static_cast<std::size_t>(kCallChecks[i].id)] = i;
  return at;
}
constexpr std::array<std::size_t, kCallCheckCount> kIndexOf = indexOfIds();

std::string_view placeName(CheckPlace place) {
  switch (place) {
    case CheckPlace::kBeforeApproval:
      return "before approval";
    case CheckPlace::kApproval:
      return "approval";
    case CheckPlace::kUnknownCall:
      return "unknown call";
    case CheckPlace::kAroundTool:
      return "around the tool";
  }
  return "";
}

}  // namespace

std::span<const CallCheck> CallChecks() { return kCallChecks; }

const CallCheck& CallCheckOf(CheckID id) { return kCallChecks[kIndexOf[static_cast<std::size_t>(id)]]; }

std::string CallCheckDiagram() {
  constexpr std::size_t kPlaceWidth = 17, kNameWidth = 24;
  std::string out;
  const CallCheck* last = nullptr;
  for (const CallCheck& e : kCallChecks) {
    std::string line(last != nullptr && last->place == e.place ? std::string_view() : placeName(e.place));
    line.resize(kPlaceWidth, ' ');
    line += e.name;
    if (!e.about.empty()) {
      if (line.size() < kPlaceWidth + kNameWidth) line.resize(kPlaceWidth + kNameWidth, ' ');
      line += "(";
      line += e.about;
      line += ")";
    }
    out += line;
    out += '\n';
    last = &e;
  }
  out += "the tool\n";
  return out;
}

}  // namespace molvek::kernel
