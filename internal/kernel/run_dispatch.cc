#include "internal/kernel/loop_run.h"

#include "internal/base/format.h"
#include "internal/base/scope_exit.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/provider/request_error.h"
#include "internal/tools/input_keys.h"

namespace molvek::kernel::loop {
namespace {

// The first of the run's own checks at `place` that does not let the call on, each at its
// entry in the table's order; `ended` is set when that one ended the run.
std::optional<GateAnswer> FirstStop(const RunLinks& links, CheckPlace place, const base::Context& ctx,
                                    const tools::ToolSpec& spec, const tools::ToolCall& call, bool* ended) {
  if (links.misplaced) return GateAnswer::Refuse(std::string(kIncompleteChain), "policy_deny");
  for (const CallCheck& e : kCallChecks) {
    if (e.place != place) continue;
    const GateFunc* check = links.of(e.id);
    if (check == nullptr) continue;
    GateAnswer a = (*check)(ctx, spec, call);
    if (a.What == GateAnswer::Kind::kContinue) continue;
    if (a.What == GateAnswer::Kind::kEnd && ended != nullptr) *ended = true;
    return a;
  }
  return std::nullopt;
}

// The content of a call refused by a hook or the approval gate.
std::string BlockedCallText(std::string_view source, std::string_view reason) {
  std::string out;
  base::JsonWriter w(out, {.escape_html = true});
  w.BeginObject();
  w.Key("code");
  w.String(source == "policy_deny"           ? "TOOL_POLICY_DENIED"
           : source == "explicit_human_deny" ? "TOOL_HUMAN_DENIED"
                                             : "TOOL_BLOCKED");
  w.Key("kind");
  w.String("tool_blocked");
  w.Key("message");
  w.String(Blank(reason) ? std::string_view("Tool execution was blocked") : reason);
  w.Key("reason");
  Blank(reason) ? w.Null() : w.String(reason);
  w.Key("source");
  Blank(source) ? w.Null() : w.String(source);
  w.EndObject();
  return out;
}

}  // namespace

RunLinks::RunLinks(const RunParams& p) {
  for (const RunGate& g : p.Gates) {
    if (!g.Check) continue;
    const std::size_t i = static_cast<std::size_t>(g.Row);
    if (i >= kCallCheckCount || CallCheckOf(g.Row).code.link != LinkKind::kCheck || at[i] != nullptr) {
      misplaced = true;
      continue;
    }
    at[i] = &g.Check;
  }
}

bool RunLinks::any(CheckPlace place) const {
  for (const CallCheck& e : kCallChecks) {
    if (e.place == place && of(e.id) != nullptr) return true;
  }
  return false;
}

bool holds(const CallCheck& e, const RunParams& p, const RunLinks& links, bool headless_budget) {
  switch (e.when) {
    case CheckWhen::kAlways:
      return true;
    case CheckWhen::kHeadlessBudget:
      return headless_budget;
    case CheckWhen::kStrict:
      return p.Headless;
    case CheckWhen::kHooks:
      return !p.Hooks.empty();
    case CheckWhen::kNoUnknownCall:
      return (p.HostedSemantics || p.Headless) && !p.UnknownTool && !links.any(CheckPlace::kUnknownCall);
    case CheckWhen::kLinked:
      return e.code.link == LinkKind::kCheck && links.of(e.id) != nullptr;
  }
  return false;
}

ApprovalDecision Decide(const RunLinks& links, const base::Context& ctx, const tools::ToolSpec& spec,
                        const tools::ToolCall& call, bool* ended) {
  std::optional<GateAnswer> a = FirstStop(links, CheckPlace::kApproval, ctx, spec, call, ended);
  if (!a) return ApprovalDecision{.Allowed = true};
  if (a->What == GateAnswer::Kind::kEnd) return ApprovalDecision{};
  return ApprovalDecision{false, a->Reason(), std::move(a->Source)};
}

UnknownToolAnswer AnswerUnknown(const RunParams& p, const RunLinks& links, const base::Context& ctx,
                                const tools::ToolSpec& spec, const tools::ToolCall& call, bool* ended) {
  if (std::optional<GateAnswer> a = FirstStop(links, CheckPlace::kUnknownCall, ctx, spec, call, ended)) {
    if (a->What == GateAnswer::Kind::kEnd) return {};
    return {.Result = std::move(a->Result), .Handled = true};
  }
  if (p.UnknownTool) return p.UnknownTool(ctx, call);
  return {};
}

// Every call passes the gate chain and, let through, runs; each call gets one result, and an
// ending that cuts the batch short answers the calls that never ran. The calls are the
// conversation's own, each lent its id and input while it is dispatched: a call's id may be
// megabytes, and is held by the conversation and its result once each.
std::optional<RunResult> Run::Dispatch(const std::vector<ContentBlock*>& blocks, int turn) {
  if (auto end = CheckStoredConversation(turn)) return end;
  Batch batch(blocks);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    DecodedCall c = Decode(*blocks[i]);
    lent_ = &c;
    base::ScopeExit give_back([this] { ReturnLent(); });
    Verdict v = PassGates(batch, c);
    if (v.kind == Verdict::Kind::kContinue) v = RunCall(batch, c, i, turn);
    if (batch.run_end) return std::move(batch.run_end);
    ReturnLent();
    if (v.kind == Verdict::Kind::kEnd) {
      FillFrom(batch, i, kSkipText);
      batch.waiting_approval = v.waiting_approval;
      batch.drained = true;
      break;
    }
    if (v.form == Verdict::Form::kText) {
      batch.results.push_back(TextResultBlock(c.block.ID, std::move(v.text), v.is_error));
    } else if (v.form == Verdict::Form::kOneTextBlock) {
      batch.results.push_back(OneTextBlockResult(c.block.ID, std::move(v.text), v.is_error));
    }
    if (v.kind == Verdict::Kind::kRan && EndsAfter(batch, i)) break;
  }
  return FinishBatch(batch, turn);
}

// The stored conversation must still be sound before tools act on it.
std::optional<RunResult> Run::CheckStoredConversation(int turn) {
  if (!hr_) return std::nullopt;
  if (auto st = hr_->history().Validate(ctx_); !st) {
    if (ctx_.Cancelled()) return AbortEnd();
    emit_("turn_end", TurnValue(turn));
    return FailEnd(st.error().Message());
  }
  return std::nullopt;
}

// The call as every gate and the tool see it: a blank input reads as an empty object, a name
// without a tool gets an open schema of unknown side effect. Its id and input are lent out of
// the block.
DecodedCall Run::Decode(ContentBlock& b) const {
  DecodedCall c{.block = b, .malformed = b.Type == "malformed_tool_use"};
  c.lender = &b;
  c.call.ID = std::move(b.ID);
  c.call.OwnerID = p_.RequestID;
  c.call.Name = b.Name;
  if (Blank(b.Input.view())) {
    c.call.Input = base::RawJSON("{}");
  } else {
    c.call.Input = std::move(b.Input);
    c.input_lent = true;
  }
  c.tool = exposure_.Lookup(c.call.Name);
  if (c.tool) {
    c.spec = c.tool->Spec();
  } else {
    c.spec.Name = c.call.Name;
    c.spec.InputSchema = base::RawJSON(R"({"type":"object"})");
    c.spec.SideEffect = std::string(tools::kSideEffectUnknown);
  }
  return c;
}

// Headless, hosted, bot and history-backed runs differ in which of the table's entries they
// hold and in what the steps around the gates do.
Run::Chain Run::PickChain(const RunParams& p, bool headless_budget) {
  Chain chain;
  chain.links = RunLinks(p);
  chain.strict = p.Headless;
  chain.unknown_starts_when_handled = p.Headless;
  chain.answers_cancelled_batch = p.HostedSemantics;
  chain.unknown_call_checks = chain.links.any(CheckPlace::kUnknownCall);
  Gates& gates = chain.gates;
  bool approval = false;
  for (const CallCheck& e : kCallChecks) {
    if (!holds(e, p, chain.links, headless_budget)) continue;
    if (e.place == CheckPlace::kApproval) {
      // The approval's entries run inside one wait, each at its entry (Decide).
      if (!approval) gates.Add({&Run::Approval, e.calls, "approval"});
      approval = true;
    } else if (e.code.kernel) {
      gates.Add({e.code.step, e.calls, e.name});
    }
  }
  return chain;
}

Verdict Run::PassGates(Batch& batch, const DecodedCall& c) {
  // A chain that could not hold all its gates lets no call through.
  if (chain_.links.misplaced || chain_.gates.Overflowed()) return Verdict::Refuse(std::string(kIncompleteChain));
  Verdict v;
  for (const NamedGate& gate : chain_.gates) {
    if (!meets(gate.calls, p_, c.tool.get())) continue;
    v = gate.fn(*this, batch, c);
    if (v.kind != Verdict::Kind::kContinue) break;
  }
  return v;
}

// The table's kernel entries, in its order: each entry's step is the run's gate of that name.
Verdict Steps::RunState(Run& r, Batch& b, const DecodedCall& c) { return r.RunStateGate(b, c); }
Verdict Steps::HeadlessMalformed(Run& r, Batch& b, const DecodedCall& c) { return r.HeadlessMalformedGate(b, c); }
Verdict Steps::BatchStop(Run& r, Batch& b, const DecodedCall& c) { return r.BatchStopGate(b, c); }
Verdict Steps::Malformed(Run& r, Batch& b, const DecodedCall& c) { return r.MalformedGate(b, c); }
Verdict Steps::HardBudget(Run& r, Batch& b, const DecodedCall& c) { return r.HardBudgetGate(b, c); }
Verdict Steps::InputKeys(Run& r, Batch& b, const DecodedCall& c) { return r.InputKeyGate(b, c); }
Verdict Steps::PreToolHook(Run& r, Batch& b, const DecodedCall& c) { return r.PreToolHookGate(b, c); }
Verdict Steps::PermissionHook(Run& r, Batch& b, const DecodedCall& c) { return r.PermissionHookGate(b, c); }
Verdict Steps::UnsupportedCall(Run& r, Batch& b, const DecodedCall& c) { return r.UnsupportedCallGate(b, c); }

Verdict Run::RunStateGate(Batch& batch, const DecodedCall&) {
  if (Drained()) return Verdict::Drain(false);
  if (ctx_.Cancelled()) return EndRun(batch, AbortEnd());
  return Verdict::Continue();
}

// The headless policy answers malformed calls when it finishes the batch.
Verdict Run::HeadlessMalformedGate(Batch&, const DecodedCall& c) {
  return c.malformed ? Verdict::Refuse("", Verdict::Form::kNone) : Verdict::Continue();
}

Verdict Run::BatchStopGate(Batch& batch, const DecodedCall& c) {
  if (!batch.AbortNext(ReadOnly(c.call.Name))) return Verdict::Continue();
  if (hl_) ++hl_->toolCalls;
  return Verdict::Refuse(std::string(kBatchAbortText));
}

Verdict Run::MalformedGate(Batch&, const DecodedCall& c) {
  if (!c.malformed) return Verdict::Continue();
  // The arguments go back to the model and into the log: their first few KiB say what was wrong,
  // and a long call is not kept twice.
  return Verdict::Refuse(base::Sprintf("Tool call %q contained invalid JSON arguments: %s", c.block.Name,
                                       provider::CutPeerErrorText(c.block.Arguments)));
}

Verdict Run::HardBudgetGate(Batch& batch, const DecodedCall&) {
  auto [remaining, limited] = hl_->remainingHardToolCalls();
  if (limited && remaining == 0) {
    batch.hard_rejected = true;
    return Verdict::Refuse(std::string(kHardBudgetRefusal), Verdict::Form::kOneTextBlock);
  }
  ++hl_->toolCalls;
  return Verdict::Continue();
}

// Hooks, gates and the tool must all read the input the same way.
Verdict Run::InputKeyGate(Batch&, const DecodedCall& c) {
  std::string bad = tools::InputKeySpellingError(c.spec, c.call.Input.view());
  if (bad.empty()) return Verdict::Continue();
  return Verdict::Refuse(std::move(bad));
}

Verdict Run::PreToolHookGate(Batch& batch, const DecodedCall& c) { return AskHooks(batch, c, kHookPreToolUse); }

Verdict Run::PermissionHookGate(Batch& batch, const DecodedCall& c) {
  return AskHooks(batch, c, kHookPermissionRequest);
}

Verdict Run::AskHooks(Batch& batch, const DecodedCall& c, std::string_view phase) {
  HookEventInput in = HookInput(phase);
  in.ToolCall = c.call;
  HookEventOutput out = RunHooks(ctx_, p_.Hooks, in, emit_);
  if (!out.Blocked) return Verdict::Continue();
  std::string source = out.Source.empty() ? std::string("policy_deny") : out.Source;
  EventValue reason_value = out.Reason.empty() ? EventValue::Null() : EventValue::String(out.Reason);
  return Verdict::Refuse(
      Blocked(batch, c.call, source, out.Reason, EventValue::String(source), std::move(reason_value)));
}

// A drain cancels the wait for a decision: the call is left for the resumed run.
Verdict Run::ApprovalGate(Batch& batch, const DecodedCall& c) {
  if (p_.OnApprovalWait) p_.OnApprovalWait(true);
  DrainCut cut(ctx_, p_.Drain);
  bool ended = false;
  ApprovalDecision d = Decide(chain_.links, cut.Context(), c.spec, c.call, &ended);
  cut.Stop();
  if (p_.OnApprovalWait) p_.OnApprovalWait(false);
  if (Drained()) return Verdict::Drain(true);
  if (ctx_.Cancelled() || ended) return EndRun(batch, AbortEnd());
  if (d.Allowed) return Verdict::Continue();
  return Verdict::Refuse(Blocked(batch, c.call, d.Source, d.Reason,
                                 d.Source.empty() ? EventValue::Null() : EventValue::String(d.Source),
                                 d.Reason.empty() ? EventValue::Null() : EventValue::String(d.Reason)));
}

Verdict Run::UnsupportedCallGate(Batch&, const DecodedCall& c) {
  return Verdict::Refuse("unsupported call: " + c.call.Name);
}

std::string Run::Blocked(Batch& batch, const tools::ToolCall& call, std::string source, std::string reason,
                              EventValue source_value, EventValue reason_value) {
  std::string content;
  if (chain_.strict) {
    content = headlessBlockedContent(source, "blocked by hook");
    reason_value = EventValue::String("blocked by hook");
    batch.Stop(ReadOnly(call.Name));
  } else {
    content = BlockedCallText(source, reason);
  }
  emit_("tool_blocked", ToolValue(call, {{"reason", std::move(reason_value)}, {"source", std::move(source_value)}}));
  return content;
}

}  // namespace molvek::kernel::loop
