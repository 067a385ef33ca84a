// The checks a tool call passes, as one table in the order a call meets them (kCallChecks in
// call_checks.cc): the one place to add a check, and the only order there is. Each entry has
// its place and the condition under which a run holds it. The kernel builds its gates from the
// entries it runs itself, the run's assembly sets the links it owns at their entries, and the
// order a call meets them, the README's diagram and the gate list's capacity are all read from
// the table; none of them is written a second time.
//
//   for (const CallCheck& e : CallChecks())
//     if (e.when != CheckWhen::kLinked && CheckHeld(e, p) && CallMeets(e, p, tool, listed)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace molvek::kernel {

struct RunParams;

// Before the approval: the kernel's own gates. At the approval: within its wait, a refusal
// blocked like a denial. For a call of a name without a tool: the first to answer it gives the
// result. Around the tool: a wrapper of the tools the link is for, outermost first.
enum class CheckPlace : std::uint8_t { kBeforeApproval, kApproval, kUnknownCall, kAroundTool };

// When a run holds an entry. kLinked: the run's assembly set the link; the others are the
// kernel's own, decided by the run's parameters.
enum class CheckWhen : std::uint8_t {
  kAlways,
  kHeadlessBudget,  // a headless run that keeps a budget of calls
  kStrict,          // a strict headless run
  kHooks,           // the run has hooks
  kApprove,         // the request gave its own approval function
  kNoUnknownCall,   // a hosted or headless run with nothing to answer a call without a tool
  kLinked,
};

// Which calls of a run holding the entry meet it.
enum class CheckCalls : std::uint8_t {
  kEvery,
  kAsked,     // calls the approval is asked about (tool_search only in a strict run)
  kUnlisted,  // calls of a name without a tool
  kWrapped,   // calls of the tools the link wraps
};

enum class CheckID : std::uint8_t {
  kRunState,
  kHeadlessMalformed,
  kBatchStop,
  kMalformed,
  kHardBudget,
  kInputKeys,
  kPreToolHook,
  kPermissionHook,
  kChannelSession,
  kBot,
  kRequestPolicy,
  kApprove,
  kUnsupportedCall,
  kHostUnknown,
  kDisabledTools,
  kBotWorkspace,
  kStartingServers,
  kReferenceFolders,
  kHostGate,
  kTimeout,
  kPermissionGate,
  kPinnedConfinement,
  kPinnedCommands,
  kCount,  // not a check: the number of them
};

struct CallCheck {
  CheckID id;
  CheckPlace place;
  CheckWhen when;
  CheckCalls calls;
  std::string_view name;
  std::string_view about;  // what the README's diagram says of it
};

// The table, in its order; each id once.
std::span<const CallCheck> CallChecks();
inline constexpr std::size_t kCallCheckCount = static_cast<std::size_t>(CheckID::kCount);
const CallCheck& CallCheckOf(CheckID id);

// Whether a run of p holds the entry: for a linked entry, whether any of the run's checks sits
// at its place (the kernel knows no more of the run's links).
bool CheckHeld(const CallCheck& e, const RunParams& p);
// Whether a call of `tool` (`listed`: a tool of the run has that name) meets an entry the run
// holds. A wrapped entry is met by any listed tool; which ones the link wraps, its owner knows.
bool CallMeets(const CallCheck& e, const RunParams& p, std::string_view tool, bool listed);

// The table as the README shows it: each place's entries under it, with what each is for.
std::string CallCheckDiagram();

}  // namespace molvek::kernel
