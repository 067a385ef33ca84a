// One finished turn reduced to the messages and display hints that are persisted with it.
#include <boost/json.hpp>

#include <map>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/chat/display.h"
#include "internal/chat/display_util.h"
#include "internal/chat/history_hints.h"
#include "internal/session/ui_routes.h"

namespace molvek::chat {
namespace json = boost::json;
using display::IsToolUse;
using display::Str;

namespace {

// A missing time does not count, so the result is empty only when both are.
std::optional<std::int64_t> laterOf(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

// Null and an empty string count as no source, the same test that decides in the merge whether the
// member is kept.
bool hasBlockSource(const DisplayBlock& b) {
  const json::value* v = b.if_contains("blockSource");
  return v != nullptr && !v->is_null() && !(v->is_string() && v->get_string().empty());
}

// The plan object of an "update_plan" input, or nullopt when it is not a valid plan.
std::optional<json::object> parsePlanInput(const json::value* input) {
  if (input == nullptr) return std::nullopt;
  json::object plan;
  // The input may be JSON text or an object already. Text that does not parse to an object gives
  // no plan instead of an error.
  if (input->is_string()) {
    base::Result<json::value> parsed = base::ParseJSON(input->get_string());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    plan = std::move(parsed->get_object());
  } else if (input->is_object()) {
    plan = input->get_object();
  } else {
    return std::nullopt;
  }
  const json::value* steps = plan.if_contains("plan");
  if (steps == nullptr || !steps->is_array()) return std::nullopt;
  // One bad step rejects the whole plan. The settling code depends on this: it reads every step as
  // an object with a "step" member without checking again. An empty step list passes.
  for (const json::value& step : steps->get_array()) {
    const json::object* o = step.if_object();
    if (o == nullptr) return std::nullopt;
    const json::value* text = o->if_contains("step");
    const std::string_view status = Str(*o, "status");
    if (text == nullptr || !text->is_string()) return std::nullopt;
    if (status != "pending" && status != "in_progress" && status != "completed") return std::nullopt;
  }
  return plan;
}

}  // namespace

std::string getUserMessageText(const Message& message) { return session::userMessageTrimmedText(message); }

std::vector<Message> stripSteerUserMessages(const std::vector<Message>& messages,
                                            const std::vector<std::string>& prompts) {
  // Counts how often each text may still be removed. With "go" listed twice and three user
  // messages "go", the first two are dropped and the third stays.
  std::map<std::string, int, std::less<>> counts;
  for (const std::string& p : prompts) {
    if (std::string_view t = base::TrimSpace(p); !t.empty()) ++counts[std::string(t)];
  }
  if (counts.empty()) return messages;
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const Message& m : messages) {
    if (isUser(m)) {
      auto it = counts.find(getUserMessageText(m));
      if (it != counts.end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    out.push_back(m);
  }
  return out;
}

std::vector<Message> attachUserImageRefs(const std::vector<Message>& messages, const std::vector<std::string>& refs) {
  if (refs.empty()) return messages;
  std::vector<Message> out = messages;
  // Runs on across messages and is not reset for each one, as refs is a single list for the whole
  // turn.
  std::size_t pos = 0;
  for (Message& m : out) {
    const json::value* content = m.if_contains("content");
    if (!isUser(m) || (content != nullptr && content->is_string())) continue;
    std::vector<ContentBlock> blocks = messageBlocks(m);
    bool changed = false;
    for (ContentBlock& b : blocks) {
      if (blockType(b) != "image") continue;
      const std::string ref = pos < refs.size() ? refs[pos] : std::string();
      // Advances before the checks below, so an image that is skipped still uses up its ref. With
      // an empty first ref and "r2", the first image is left alone and the second gets "r2".
      ++pos;
      const json::object* src = display::Obj(b, "source");
      if (src == nullptr || ref.empty() || Str(*src, "type") == "ref") continue;
      // The new source is built in full before it is assigned, since src points into the block
      // that is overwritten. Only the media type is carried over; other members of the old source,
      // such as inline data, are dropped.
      json::object next_src{{"type", "ref"}, {"media_type", Str(*src, "media_type")}, {"ref", ref}};
      b["source"] = std::move(next_src);
      changed = true;
    }
    if (changed) m["content"] = blocksArray(std::move(blocks));
  }
  return out;
}

Message mergeAssistantThinkingIntoMessage(const Message& message, std::string_view thinking) {
  if (!isAssistant(message) || base::TrimSpace(thinking).empty()) return message;
  std::vector<ContentBlock> blocks = messageBlocks(message);
  for (const ContentBlock& b : blocks) {
    if (blockType(b) == "thinking" && !base::TrimSpace(Str(b, "thinking")).empty()) return message;
  }
  // Thinking goes in front of the other content. A blank thinking block already there is not
  // removed.
  blocks.insert(blocks.begin(), ContentBlock{{"type", "thinking"}, {"thinking", thinking}});
  Message out = message;
  out["content"] = blocksArray(std::move(blocks));
  return out;
}

std::vector<DisplayBlockList> settleLatestTaskPlanGroups(const std::vector<DisplayBlockList>& groups,
                                                         std::string_view settle_reason, bool completion_blocked) {
  std::vector<DisplayBlockList> out = groups;
  // Searches from the newest block back to the oldest, so the first valid plan found is the latest
  // one.
  for (std::size_t g = out.size(); g-- > 0;) {
    for (std::size_t i = out[g].size(); i-- > 0;) {
      DisplayBlock& b = out[g][i];
      if (!IsToolUse(b) || Str(b, "name") != "update_plan" || Str(b, "status") != "done") continue;
      const json::value* input = b.if_contains("input");
      std::optional<json::object> plan = parsePlanInput(input);
      // A plan that can't be read is passed over and the search goes on to older ones.
      if (!plan) continue;
      const json::array& steps = plan->at("plan").get_array();
      const bool in_progress = std::any_of(steps.begin(), steps.end(), [](const json::value& s) {
        return Str(s.get_object(), "status") == "in_progress";
      });
      // The latest plan decides alone: if it has no step in progress nothing is changed, even when
      // an older plan still has one.
      if (!in_progress) return out;
      // For steps completed, in_progress, pending, a completed turn without a block source gives
      // three completed steps. Otherwise the result is completed, pending, pending.
      const bool complete = settle_reason == "completed" && !completion_blocked;
      json::array settled;
      for (const json::value& s : steps) {
        std::string_view status = Str(s.get_object(), "status");
        if (complete) {
          status = "completed";
        } else if (status == "in_progress") {
          status = "pending";
        }
        settled.push_back(json::object{{"step", s.get_object().at("step")}, {"status", status}});
      }
      json::object settled_plan{{"plan", std::move(settled)}};
      if (std::string_view e = Str(*plan, "explanation"); !e.empty()) settled_plan["explanation"] = e;
      // The input keeps its form: text is written back as text and an object as an object. plan is
      // a copy, so overwriting the block's input does not disturb the steps read above.
      if (input->is_string()) {
        const json::value v = std::move(settled_plan);
        b["input"] = prettyJSONNoEscape(&v);
      } else {
        b["input"] = std::move(settled_plan);
      }
      return out;
    }
  }
  return out;
}

ReduceHistoryHintsResult ReduceTurnHistoryHints(const ReduceHistoryHintsRequest& request) {
  std::vector<Message> messages = request.Messages.ToVector();
  // Stripping comes before attaching, so images of a removed message use up no refs. Only user
  // messages are removed, which leaves the count of assistant messages, and with it the index into
  // AssistantBaseBlocks, as it was.
  if (!request.StripSteerPrompts.empty()) messages = stripSteerUserMessages(messages, request.StripSteerPrompts);
  if (!request.AttachImageRefs.empty()) messages = attachUserImageRefs(messages, request.AttachImageRefs);

  ReduceHistoryHintsResult out;
  std::vector<ReducedAssistantTurnHint> turns;
  DisplayBlockList prelude;
  std::optional<std::int64_t> activity_start = request.ActivityStartedAt;
  std::optional<std::int64_t> activity_end = request.ActivityEndedAt;
  if (!request.RecordedEvents.empty()) {
    TurnHintReplay replay =
        replayTurnHintEvents(request.RecordedEvents, request.PreludeToolBlocks, request.ActivityStartedAt);
    turns = std::move(replay.Turns);
    prelude = std::move(replay.Prelude);
    out.RawToolResultTextByID = std::move(replay.RawResults);
    activity_start = replay.ActivityStartedAt;
    activity_end = laterOf(replay.ActivityEndedAt, request.ActivityEndedAt);
  } else {
    turns = request.PrebuiltTurns;
    prelude = request.PreludeToolBlocks;
  }

  if (!request.SettleReason.empty() && (!prelude.empty() || !turns.empty())) {
    std::vector<DisplayBlockList> groups;
    groups.reserve(turns.size() + 1);
    // The prelude is group 0, which puts turn i at group i + 1; the write-back below uses the same
    // shift. A block source in the prelude or in any turn is enough to keep the plan from being
    // completed.
    groups.push_back(prelude);
    bool blocked = std::any_of(prelude.begin(), prelude.end(), hasBlockSource);
    for (const ReducedAssistantTurnHint& t : turns) {
      DisplayBlockList tools;
      for (const DisplayBlock& b : t.DisplayBlocks) {
        if (!IsToolUse(b)) continue;
        blocked = blocked || hasBlockSource(b);
        tools.push_back(b);
      }
      groups.push_back(std::move(tools));
    }
    std::vector<DisplayBlockList> settled = settleLatestTaskPlanGroups(groups, request.SettleReason, blocked);
    for (std::size_t i = 0; i < turns.size(); ++i) {
      turns[i].DisplayBlocks = replaceAssistantToolDisplayBlocks(turns[i].DisplayBlocks, settled[i + 1]);
    }
  }

  // Times are only widened, never narrowed. A single turn is both first and last and gets both
  // ends.
  if ((activity_start || activity_end) && request.NowMs && !turns.empty()) {
    if (activity_start) {
      std::optional<std::int64_t>& first = turns.front().StartedAt;
      if (!first || *activity_start < *first) first = activity_start;
    }
    // With now at 5000, an activity end of 5200 and a last turn that ended at 4800, the turn's end
    // becomes 5200.
    const std::int64_t window_end = laterOf(request.NowMs, activity_end).value();
    std::optional<std::int64_t>& last = turns.back().EndedAt;
    if (!last || *last < window_end) last = window_end;
  }

  std::vector<AssistantHistoryTurnHintInput> inputs;
  inputs.reserve(turns.size());
  for (const ReducedAssistantTurnHint& t : turns) {
    inputs.push_back({t.MessageKey.value_or(""), t.DeclaredToolUseIDs});
  }
  MessageList list = MessageList::From(messages);
  // Entry k is the turn index for the k-th assistant message. It is worked out before the loop
  // below adds thinking, so it sees the messages without that change.
  const std::vector<std::int64_t> aligned = AlignAssistantHistoryHints(list, inputs);

  std::size_t k = 0;
  for (Message& m : messages) {
    if (!isAssistant(m)) continue;
    const DisplayBlockList* base_blocks =
        k < request.AssistantBaseBlocks.size() ? &request.AssistantBaseBlocks[k] : nullptr;
    const std::int64_t t = k < aligned.size() ? aligned[k] : -1;
    AlignedAssistantPersistHint hint;
    // A negative index means no turn; the upper bound keeps an index outside the list from being
    // used.
    if (t < 0 || static_cast<std::size_t>(t) >= turns.size()) {
      if (base_blocks != nullptr) hint.DisplayBlocks = *base_blocks;
    } else {
      const ReducedAssistantTurnHint& turn = turns[static_cast<std::size_t>(t)];
      // Changes the message in place, so the returned messages carry the thinking as well as the
      // hint.
      m = mergeAssistantThinkingIntoMessage(m, turn.Thinking);
      hint.Matched = true;
      hint.Thinking = turn.Thinking;
      hint.MemoryCitation = turn.MemoryCitation;
      hint.StartedAt = turn.StartedAt;
      hint.EndedAt = turn.EndedAt;
      hint.DisplayBlocks =
          mergeAssistantDisplayBlocks(base_blocks != nullptr ? *base_blocks : DisplayBlockList{}, turn.DisplayBlocks);
    }
    out.AlignedAssistantHints.push_back(std::move(hint));
    // Counts assistant messages only, which keeps base blocks, alignment and hints on the same
    // index.
    ++k;
  }
  if (!request.Messages.absent()) out.Messages = MessageList::From(std::move(messages));
  return out;
}

}  // namespace molvek::chat
