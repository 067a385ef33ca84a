// Replay of the stream events a client recorded for one turn: one reduced hint per assistant
// message, with the tool blocks that were shown live.
#include <boost/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "internal/base/strings.h"
#include "internal/chat/display.h"
#include "internal/chat/display_util.h"
#include "internal/chat/history_hints.h"

namespace molvek::chat {
namespace json = boost::json;
using display::Int;
using display::IsToolUse;
using display::Str;

namespace {

// Picks the lesser of two optional times, an empty one counting as absent: 130 with 100 gives 100,
// 90 with 100 stays 90, and an empty t takes the second value. Two empty times give an empty
// result.
std::optional<std::int64_t> lowerTo(std::optional<std::int64_t> t, std::optional<std::int64_t> floor) {
  if (floor && (!t || *floor < *t)) return floor;
  return t;
}

// Gathers events in the cur_ fields until an assistant message_complete, a retry_reset or an
// agent_end closes the phase. complete() turns the gathered tools into turns, and owner_ then
// routes later events for those tools back to their turn. Events must be applied in recorded
// order, since the same tool event lands in the pending list or in a finished turn depending on
// what came before it.
class Replayer {
 public:
  Replayer(const DisplayBlockList& prelude, std::optional<std::int64_t> activity_start) {
    out_.Prelude = prelude;
    out_.ActivityStartedAt = activity_start;
  }

  void Apply(const TurnHintEvent& ev) {
    const std::string_view type = ev.Type;
    if (type == "agent_start") {
      // A start time given by the caller, or by an earlier agent_start, is kept.
      if (!out_.ActivityStartedAt) out_.ActivityStartedAt = ev.EventAt;
    } else if (type == "agent_end") {
      out_.ActivityEndedAt = ev.EventAt;
      // Tools still pending at this point belong to no completed message, so they are dropped and
      // reach no turn.
      clearPhase();
    } else if (type == "retry_reset") {
      clearPhase();
      // Without its owner a tool id counts as new: events of the retried attempt build fresh
      // pending blocks instead of changing a turn finished before the reset.
      owner_.clear();
    } else if (type == "text_delta") {
      // Text only marks when the phase began; the displayed text comes from BaseBlocks in
      // complete().
      if (!cur_started_) cur_started_ = ev.EventAt;
    } else if (type == "thinking_delta") {
      if (!cur_started_) cur_started_ = ev.EventAt;
      cur_thinking_ += ev.Thinking;
    } else if (type == "tool_call_start" || type == "tool_use_start") {
      // The input starts empty because its JSON arrives in pieces through tool_input_delta.
      DisplayBlock b = toolBlock(ev, type == "tool_use_start" ? std::string_view(ev.Name) : std::string_view(), "");
      b["status"] = "running";
      b["startedAt"] = ev.EventAt;
      attach(std::move(b), ev.EventAt);
    } else if (type == "tool_start") {
      DisplayBlock b = toolBlock(ev, ev.Name, prettyInput(ev));
      b["status"] = "running";
      b["startedAt"] = ev.EventAt;
      attach(std::move(b), ev.EventAt);
    } else if (type == "tool_input_delta") {
      inputDelta(ev);
    } else if (type == "tool_update") {
      DisplayBlock b = toolBlock(ev, ev.Name, prettyInput(ev));
      b["result"] = formatToolResultDisplayText(&ev.ResultContent, ev.Name);
      b["status"] = "running";
      attach(std::move(b), ev.EventAt);
    } else if (type == "tool_end") {
      DisplayBlock b = toolBlock(ev, ev.Name, prettyInput(ev));
      b["result"] = formatToolResultDisplayText(&ev.ResultContent, ev.Name);
      b["status"] = ev.IsError ? "error" : "done";
      b["endedAt"] = ev.EventAt;
      attach(std::move(b), ev.EventAt);
      // A blank result is not recorded, so it cannot overwrite raw text stored earlier for the
      // same id.
      if (std::string raw = extractToolResultRawText(&ev.ResultContent); !raw.empty()) {
        out_.RawResults[ev.ToolUseID] = std::move(raw);
      }
    } else if (type == "tool_blocked") {
      DisplayBlock b = toolBlock(ev, ev.Name, prettyInput(ev));
      b["status"] = "error";
      b["endedAt"] = ev.EventAt;
      if (!ev.Reason.empty()) b["result"] = ev.Reason;
      attach(std::move(b), ev.EventAt);
    } else if (type == "server_tool_status") {
      serverToolStatus(ev);
    } else if (type == "tool_call_discarded") {
      discard(ev.IDs);
    } else if (type == "message_complete") {
      complete(ev);
    }
  }

  // Moves the result out, so no event may be applied afterwards.
  TurnHintReplay Take() { return std::move(out_); }

 private:
  static std::string prettyInput(const TurnHintEvent& ev) { return prettyJSONNoEscape(&ev.Input); }

  static DisplayBlock toolBlock(const TurnHintEvent& ev, std::string_view name, std::string_view input) {
    return DisplayBlock{{"type", "tool_use"}, {"toolUseId", ev.ToolUseID}, {"name", name},
                        {"input", input},     {"collapsed", true},         {"autoCollapse", true}};
  }

  void clearPhase() {
    cur_thinking_.clear();
    cur_started_.reset();
    cur_tools_.clear();
  }

  // Finds the finished turn that holds the tool, or nullptr while the tool is still pending. The
  // pointer goes into out_.Turns and must not be kept across a push_back there.
  ReducedAssistantTurnHint* ownerOf(std::string_view id) {
    auto it = owner_.find(std::string(id));
    if (it == owner_.end() || it->second >= out_.Turns.size()) return nullptr;
    return &out_.Turns[it->second];
  }

  void attach(DisplayBlock block, std::int64_t at) {
    if (ReducedAssistantTurnHint* turn = ownerOf(Str(block, "toolUseId"))) {
      turn->DisplayBlocks = mergeAssistantDisplayBlocks(turn->DisplayBlocks, {std::move(block)});
      // A result that arrives after its message extends the turn: one ended at 140 with a tool_end
      // at 150 now ends at 150. An earlier time leaves it alone.
      if (!turn->EndedAt || *turn->EndedAt < at) turn->EndedAt = at;
      return;
    }
    if (!cur_started_) cur_started_ = at;
    cur_tools_ = upsertToolBlock(cur_tools_, block);
  }

  void inputDelta(const TurnHintEvent& ev) {
    if (ReducedAssistantTurnHint* turn = ownerOf(ev.ToolUseID)) {
      // The delta is applied to the turn's tool blocks alone and the outcome is folded back among
      // its text and thinking blocks. Unlike attach(), this leaves the turn's EndedAt as it is.
      DisplayBlockList tools;
      for (const DisplayBlock& b : turn->DisplayBlocks) {
        if (IsToolUse(b)) tools.push_back(b);
      }
      tools = appendToolInputDelta(tools, ev.ToolUseID, ev.PartialJSON, ev.EventAt);
      turn->DisplayBlocks = replaceAssistantToolDisplayBlocks(turn->DisplayBlocks, tools);
      return;
    }
    if (!cur_started_) cur_started_ = ev.EventAt;
    cur_tools_ = appendToolInputDelta(cur_tools_, ev.ToolUseID, ev.PartialJSON, ev.EventAt);
  }

  void serverToolStatus(const TurnHintEvent& ev) {
    std::string input;
    // Empty metadata gives an empty input string, not the "{}" that prettyInput() would produce
    // for an empty object.
    if (!ev.Metadata.empty()) {
      const json::value metadata = ev.Metadata;
      input = prettyJSONNoEscape(&metadata);
    }
    DisplayBlock b = toolBlock(ev, ev.Name, input);
    // The comparison ignores case, and a status outside the four finished words counts as running.
    const std::string status = base::ToLower(ev.Status);
    if (status == "completed" || status == "done" || status == "failed" || status == "error") {
      b["status"] = status == "completed" || status == "done" ? "done" : "error";
      b["endedAt"] = ev.EventAt;
    } else {
      b["status"] = "running";
      b["startedAt"] = ev.EventAt;
    }
    attach(std::move(b), ev.EventAt);
  }

  // Removes the listed calls from the pending list, the prelude and the finished turns, but only
  // where their block is still running. A finished block stays even if its id is listed. Empty ids
  // are ignored, and ids that match no running block have no effect.
  void discard(const std::vector<std::string>& raw_ids) {
    std::set<std::string, std::less<>> ids;
    for (const std::string& id : raw_ids) {
      if (!id.empty()) ids.insert(id);
    }
    if (ids.empty()) return;
    std::set<std::string, std::less<>> noted;
    auto drop_running = [&](DisplayBlockList& list) {
      std::erase_if(list, [&](const DisplayBlock& b) {
        const std::string_view id = Str(b, "toolUseId");
        if (!ids.contains(id) || Str(b, "status") != "running") return false;
        noted.emplace(id);
        return true;
      });
    };
    drop_running(cur_tools_);
    drop_running(out_.Prelude);
    for (ReducedAssistantTurnHint& turn : out_.Turns) {
      std::set<std::string, std::less<>> hit;
      for (const DisplayBlock& b : turn.DisplayBlocks) {
        const std::string_view id = Str(b, "toolUseId");
        if (IsToolUse(b) && ids.contains(id) && Str(b, "status") == "running") hit.emplace(id);
      }
      if (hit.empty()) continue;
      std::erase_if(turn.DisplayBlocks,
                    [&](const DisplayBlock& b) { return IsToolUse(b) && hit.contains(Str(b, "toolUseId")); });
      // The aligner pairs turns with messages by these ids too, so a discarded call has to leave
      // them along with its block.
      std::erase_if(turn.DeclaredToolUseIDs, [&](const std::string& id) { return hit.contains(id); });
      noted.insert(hit.begin(), hit.end());
    }
    // Only ids that lost a block give up their owner; a listed but finished tool keeps receiving
    // its late events in its turn.
    for (const std::string& id : noted) owner_.erase(id);
  }

  // Closes the phase with one or two turns. Pending tools that the message does not declare go
  // into a turn of their own, without a message key, placed before the message's turn. A message
  // that is not from the assistant returns early and leaves the phase open.
  void complete(const TurnHintEvent& ev) {
    if (!isAssistant(ev.Message)) return;
    const std::vector<std::string> declared = assistantToolUseIDs(ev.Message);
    // Holds views into declared, which therefore must stay alive and unchanged until the split
    // below is done.
    const std::set<std::string_view> declared_set(declared.begin(), declared.end());
    DisplayBlockList declared_blocks, synthesized_blocks;
    for (DisplayBlock& b : cur_tools_) {
      (declared_set.contains(Str(b, "toolUseId")) ? declared_blocks : synthesized_blocks).push_back(std::move(b));
    }
    DisplayBlockList first_prelude;
    // The prelude goes to the first turn made, whichever kind that is. It is copied because
    // out_.Prelude is also part of the result.
    if (out_.Turns.empty()) first_prelude = out_.Prelude;
    const std::int64_t phase_start = cur_started_.value_or(ev.EventAt);
    bool synthesized = false;
    if (!synthesized_blocks.empty()) {
      ReducedAssistantTurnHint turn;
      for (const DisplayBlock& b : synthesized_blocks) {
        if (const json::value* id = b.if_contains("toolUseId"); id != nullptr && id->is_string()) {
          turn.DeclaredToolUseIDs.emplace_back(id->get_string());
        }
      }
      turn.DisplayBlocks = mergeAssistantDisplayBlocks(first_prelude, synthesized_blocks);
      turn.StartedAt = lowerTo(toolBlockMinStartedAt(synthesized_blocks, phase_start), out_.ActivityStartedAt);
      turn.EndedAt = toolBlockMaxEndedAt(synthesized_blocks, ev.EventAt);
      // The index is taken before push_back, so the current size is the position this turn is
      // about to get.
      for (const std::string& id : turn.DeclaredToolUseIDs) owner_[id] = out_.Turns.size();
      out_.Turns.push_back(std::move(turn));
      synthesized = true;
    }
    std::string thinking(base::TrimSpace(cur_thinking_));
    // Streamed thinking wins; when it is blank, the message's own thinking blocks are used.
    if (thinking.empty()) thinking = extractAssistantThinking(ev.Message);
    DisplayBlockList tools;
    if (!synthesized) tools = std::move(first_prelude);
    tools.insert(tools.end(), std::make_move_iterator(declared_blocks.begin()),
                 std::make_move_iterator(declared_blocks.end()));
    ReducedAssistantTurnHint turn;
    turn.DisplayBlocks = mergeAssistantDisplayBlocks(ev.BaseBlocks, tools);
    turn.MessageKey = assistantHistoryMessageKey(ev.Message);
    // Once the undeclared tools have their own turn, the phase start belongs to that turn and this
    // one begins at the message's event time. Either value is then lowered to the activity start:
    // 140 with activity from 100 gives 100.
    turn.StartedAt = lowerTo(!synthesized && cur_started_ ? *cur_started_ : ev.EventAt, out_.ActivityStartedAt);
    turn.EndedAt = ev.EventAt;
    turn.DeclaredToolUseIDs = declared;
    turn.Thinking = std::move(thinking);
    turn.MemoryCitation = ev.MemoryCitation;
    // Declared ids without a block get an owner as well, so a tool that starts only after the
    // message still joins this turn.
    for (const std::string& id : declared) owner_[id] = out_.Turns.size();
    out_.Turns.push_back(std::move(turn));
    clearPhase();
  }

  TurnHintReplay out_;
  // Maps a tool id to an index in out_.Turns. An index stays valid when the vector grows, where a
  // pointer would not.
  std::unordered_map<std::string, std::size_t> owner_;
  std::string cur_thinking_;
  std::optional<std::int64_t> cur_started_;
  DisplayBlockList cur_tools_;
};

}  // namespace

TurnHintReplay replayTurnHintEvents(const std::vector<TurnHintEvent>& events, const DisplayBlockList& prelude_tool_blocks,
                                    std::optional<std::int64_t> activity_started_at) {
  Replayer r(prelude_tool_blocks, activity_started_at);
  for (const TurnHintEvent& ev : events) r.Apply(ev);
  return r.Take();
}

// Blocks without a startedAt are skipped; the fallback counts only when none has one and is not
// compared with the times found.
std::optional<std::int64_t> toolBlockMinStartedAt(const DisplayBlockList& blocks, std::optional<std::int64_t> fallback) {
  std::optional<std::int64_t> best;
  for (const DisplayBlock& b : blocks) {
    if (std::optional<std::int64_t> t = Int(b, "startedAt"); t && (!best || *t < *best)) best = t;
  }
  return best ? best : fallback;
}

std::optional<std::int64_t> toolBlockMaxEndedAt(const DisplayBlockList& blocks, std::optional<std::int64_t> fallback) {
  std::optional<std::int64_t> best;
  for (const DisplayBlock& b : blocks) {
    if (std::optional<std::int64_t> t = Int(b, "endedAt"); t && (!best || *t > *best)) best = t;
  }
  return best ? best : fallback;
}

// Joins the trimmed thinking blocks with newlines and skips blank ones, so " a ", "" and "b" give
// "a\nb".
std::string extractAssistantThinking(const Message& message) {
  std::string out;
  for (const ContentBlock& b : messageBlocks(message)) {
    if (blockType(b) != "thinking") continue;
    const std::string_view t = base::TrimSpace(Str(b, "thinking"));
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace molvek::chat
