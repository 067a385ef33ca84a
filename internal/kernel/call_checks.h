// The checks a tool call passes, as one table in the order a call meets them (kCallChecks):
// the one place to add a check, and the only order there is. Each entry has its place, the
// condition under which a run holds it and its code: a kernel entry the step of the run loop
// that runs it, a linked entry the kind of link the run's assembly sets there (the assembly's
// list of links is checked against the table when it compiles). The order a call meets them,
// the README's diagram and the gate list's capacity are all read from the table; none of them
// is written a second time.
//
//   for (const CallCheck& e : CallChecks())
//     if (e.code.kernel && CheckHeld(e, p) && CallMeets(e, p, listed)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace molvek::kernel {

struct RunParams;
}  // namespace molvek::kernel
namespace molvek::tools {
class Tool;
}  // namespace molvek::tools
namespace molvek::kernel {

// The run loop's own types (loop_run.h): a kernel entry's code is a step of it.
namespace loop {
class Run;
struct Batch;
struct DecodedCall;
struct Verdict;
using Gate = Verdict (*)(Run&, Batch&, const DecodedCall&);
// The run loop's steps that are entries of the table.
struct Steps {
  static Verdict RunState(Run&, Batch&, const DecodedCall&);
  static Verdict HeadlessMalformed(Run&, Batch&, const DecodedCall&);
  static Verdict BatchStop(Run&, Batch&, const DecodedCall&);
  static Verdict Malformed(Run&, Batch&, const DecodedCall&);
  static Verdict HardBudget(Run&, Batch&, const DecodedCall&);
  static Verdict InputKeys(Run&, Batch&, const DecodedCall&);
  static Verdict PreToolHook(Run&, Batch&, const DecodedCall&);
  static Verdict PermissionHook(Run&, Batch&, const DecodedCall&);
  static Verdict UnsupportedCall(Run&, Batch&, const DecodedCall&);
};
}  // namespace loop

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

// What a linked entry takes from the run's assembly. kCheck: a check (kernel::RunGate) the
// kernel runs at the entry. kWrap: a wrapper of tools the assembly applies around them.
enum class LinkKind : std::uint8_t { kNone, kCheck, kWrap };

// An entry's code: the run loop's step that runs a kernel entry, or the kind of link a linked
// entry takes. There is no entry without one: it has no default.
class CallCode {
 public:
  static constexpr CallCode Step(loop::Gate step) { return CallCode(step, LinkKind::kNone, true); }
  // A kernel entry with no step would crash every run holding it: a literal null does not
  // compile, and a typed one (`loop::Gate{}`, a cast) fails CallChecksWellFormed.
  static CallCode Step(std::nullptr_t) = delete;
  static constexpr CallCode Link(LinkKind link) { return CallCode(nullptr, link, false); }

  loop::Gate step;
  LinkKind link;
  bool kernel;

 private:
  constexpr CallCode(loop::Gate s, LinkKind l, bool k) : step(s), link(l), kernel(k) {}
};

struct CallCheck {
  CheckID id;
  CheckPlace place;
  CheckWhen when;
  CheckCalls calls;
  std::string_view name;
  std::string_view about;  // what the README's diagram says of it
  CallCode code;
};

inline constexpr std::size_t kCallCheckCount = static_cast<std::size_t>(CheckID::kCount);

// clang-format off
inline constexpr CallCheck kCallChecks[] = {
    {CheckID::kRunState, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "run state", "drain, cancel", CallCode::Step(&loop::Steps::RunState)},
    {CheckID::kHeadlessMalformed, CheckPlace::kBeforeApproval, CheckWhen::kHeadlessBudget, CheckCalls::kEvery,
     "headless malformed call", "headless: answered when the batch ends", CallCode::Step(&loop::Steps::HeadlessMalformed)},
    {CheckID::kBatchStop, CheckPlace::kBeforeApproval, CheckWhen::kStrict, CheckCalls::kEvery,
     "batch stop", "strict headless: after a refusal", CallCode::Step(&loop::Steps::BatchStop)},
    {CheckID::kMalformed, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "malformed arguments", "", CallCode::Step(&loop::Steps::Malformed)},
    {CheckID::kHardBudget, CheckPlace::kBeforeApproval, CheckWhen::kHeadlessBudget, CheckCalls::kEvery,
     "hard budget", "headless: the calls a run may make", CallCode::Step(&loop::Steps::HardBudget)},
    {CheckID::kInputKeys, CheckPlace::kBeforeApproval, CheckWhen::kAlways, CheckCalls::kEvery,
     "input keys", "spelling of the input's keys", CallCode::Step(&loop::Steps::InputKeys)},
    {CheckID::kPreToolHook, CheckPlace::kBeforeApproval, CheckWhen::kHooks, CheckCalls::kEvery,
     "PreToolUse hook", "when the run has hooks", CallCode::Step(&loop::Steps::PreToolHook)},
    {CheckID::kPermissionHook, CheckPlace::kBeforeApproval, CheckWhen::kHooks, CheckCalls::kAsked,
     "PermissionRequest hook", "when the run has hooks", CallCode::Step(&loop::Steps::PermissionHook)},
    {CheckID::kChannelSession, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "channel session", "an untrusted channel, scheduled or cron conversation", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kBot, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "bot", "workspace binding, pinned workspace, bot-triggered turns, untrusted input", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kRequestPolicy, CheckPlace::kApproval, CheckWhen::kLinked, CheckCalls::kAsked,
     "request policy", "deny and allow lists, read-only", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kUnsupportedCall, CheckPlace::kUnknownCall, CheckWhen::kNoUnknownCall, CheckCalls::kUnlisted,
     "unsupported call", "hosted and headless runs with no link below", CallCode::Step(&loop::Steps::UnsupportedCall)},
    {CheckID::kHostUnknown, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "host gate", "the host decides on unknown names, when the request asks", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kDisabledTools, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "disabled tools", "taken away by the only and disable lists", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kBotWorkspace, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "bot workspace", "a bot bound to no workspace has no workspace tools", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kStartingServers, CheckPlace::kUnknownCall, CheckWhen::kLinked, CheckCalls::kUnlisted,
     "starting servers", "a tool of an MCP server still starting", CallCode::Link(LinkKind::kCheck)},
    {CheckID::kReferenceFolders, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "reference folders", "the local knowledge guard", CallCode::Link(LinkKind::kWrap)},
    {CheckID::kHostGate, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "host gate", "before; its after phase replaces the result", CallCode::Link(LinkKind::kWrap)},
    {CheckID::kTimeout, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "time-out", "headless entries with tool_timeout_ms", CallCode::Link(LinkKind::kWrap)},
    {CheckID::kPermissionGate, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "permission gate", "the process's, on the extension tools too", CallCode::Link(LinkKind::kWrap)},
    {CheckID::kPinnedConfinement, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "pinned confinement", "a pinned bot's file tools open beneath its folders", CallCode::Link(LinkKind::kWrap)},
    {CheckID::kPinnedCommands, CheckPlace::kAroundTool, CheckWhen::kLinked, CheckCalls::kWrapped,
     "pinned commands", "a pinned bot's commands run in the command sandbox", CallCode::Link(LinkKind::kWrap)},
};
// clang-format on

// Where a kernel entry may stand: the run loop runs its own steps before the approval and, for
// a call of a name without a tool, ahead of the run's links there. The approval is the run's
// links only, and around the tool only the assembly's wrappers run.
constexpr bool kernelRunsAt(CheckPlace place) {
  return place == CheckPlace::kBeforeApproval || place == CheckPlace::kUnknownCall;
}
// The link a linked entry may take at its place: a check the kernel runs, or a wrapper.
constexpr LinkKind linkAt(CheckPlace place) {
  return place == CheckPlace::kAroundTool ? LinkKind::kWrap : place == CheckPlace::kBeforeApproval ? LinkKind::kNone : LinkKind::kCheck;
}

// Whether two steps are the same step (or a step is null), as the compiler can see it. A build
// that keeps null-pointer checks (the sanitizers') cannot compare two functions' addresses, or
// one with null, at compile time, but it sees a function equal to itself and null equal to
// null: that is all the table's checks need, and they stay constant in every build.
constexpr bool sameStep(loop::Gate a, loop::Gate b) { return __builtin_constant_p(a == b) && a == b; }

// Each id once, the places in their order, no two entries of a place by one name, each place
// with the kind of condition and calls it can have, and each entry with code that can run: a
// kernel entry a step of its own (never null, never one another entry names, which would run
// twice) where the kernel runs steps, a linked one the link its place takes. For a call of a name without a tool the kernel's steps run
// ahead of the run's links, so a kernel entry there stands before every linked one. The table
// is one list, read the same way by everyone, and no entry of it is left that nothing runs.
constexpr bool CallChecksWellFormed(std::span<const CallCheck> table) {
  if (table.size() != kCallCheckCount) return false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CallCheck& e = table[i];
    if (e.name.empty() || e.id >= CheckID::kCount) return false;
    if (i > 0 && e.place < table[i - 1].place) return false;
    if ((e.place == CheckPlace::kAroundTool) != (e.calls == CheckCalls::kWrapped)) return false;
    if (e.place == CheckPlace::kAroundTool && e.when != CheckWhen::kLinked) return false;
    if (e.place == CheckPlace::kApproval && e.calls != CheckCalls::kAsked) return false;
    if (e.place == CheckPlace::kUnknownCall && e.calls != CheckCalls::kUnlisted) return false;
    const bool linked = e.when == CheckWhen::kLinked;
    if (linked == e.code.kernel || linked == (e.code.link == LinkKind::kNone)) return false;
    if (!linked && (!kernelRunsAt(e.place) || sameStep(e.code.step, nullptr))) return false;
    if (linked && e.code.link != linkAt(e.place)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].id == e.id) return false;
      if (table[j].place == e.place && table[j].name == e.name) return false;
      if (table[j].place == e.place && e.code.kernel && !table[j].code.kernel) return false;
      if (e.code.kernel && table[j].code.kernel && sameStep(table[j].code.step, e.code.step)) return false;
    }
  }
  return true;
}

// The table, in its order; each id once.
std::span<const CallCheck> CallChecks();
const CallCheck& CallCheckOf(CheckID id);

// Whether a run of p holds the entry: for a linked entry, whether any of the run's checks sits
// at its place (the kernel knows no more of the run's links).
bool CheckHeld(const CallCheck& e, const RunParams& p);
// Whether a call meets an entry the run holds; `listed`: the run's tool of the call's name, none
// for a name without a tool. A wrapped entry is met by any listed tool; which ones the link
// wraps, its owner knows.
bool CallMeets(const CallCheck& e, const RunParams& p, const tools::Tool* listed);

// The table as the README shows it: each place's entries under it, with what each is for.
std::string CallCheckDiagram();

}  // namespace molvek::kernel
