// Tool results folded into the blocks of their calls, calls settled at the end of a
// projection, and the entries of one assistant turn merged into one message.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/session/ui_projector.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// Joins tool results to the blocks of their calls, settles calls that got no result, and turns
// projection entries into the messages on display. applyToolResults finds the entry of a call
// through targets and rewrites its block in place; finalizeToolStatusesAndRedact closes what is
// still running. DisplayProjectedSessionMessages gathers the entries of a turn, merges them with
// mergeAssistantTurn and lets withBlockedToolNotes add the notes. Blocks are plain JSON objects,
// so their type, status and id strings are the contract between these steps and must change
// together.
constexpr std::array<std::string_view, 2> kRestartTexts = {
    "Skipped because application is restarting; resume after restart.",
    "tool interrupted due to app restart; inspect current state before retrying"};

// The trimmed text must equal one of the sentences; a longer output that merely contains one is a
// normal result.
bool isRestartText(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  return std::find(kRestartTexts.begin(), kRestartTexts.end(), t) != kRestartTexts.end();
}

bool resultMarksBrowserScreenshot(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return false;
  const boost::json::object& o = v->get_object();
  const boost::json::value* mark = o.if_contains("browserScreenshot");
  return mark != nullptr && mark->is_bool() && mark->get_bool() && Str(&o, "mediaType") == "image";
}

bool blocksContainText(const BlockList& blocks, std::string_view needle) {
  for (const Block& b : blocks) {
    if (TypeOf(b) == "text" && Str(&b, "content").find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The recorded blockSource comes first and the result is parsed only when it is empty.
// "policy_deny" comes back as "", because just refusals by the user and timeouts have a note.
std::string denyOrTimeoutSource(const Block& block) {
  std::string source(Str(&block, "blockSource"));
  if (source.empty()) source = parseSessionToolBlockSource(Str(&block, "result"));
  if (source == "explicit_human_deny" || source == "timeout") return source;
  return "";
}

// Returns a reference into notes, which must outlive it. Sources other than "timeout" get the
// refusal text, so callers filter the source beforehand.
const std::string& noteFor(const BlockedToolNotes& notes, std::string_view source) {
  return source == "timeout" ? notes.Timeout : notes.ExplicitHumanDeny;
}

Block pendingClarification(std::string_view request_id, std::string_view tool_use_id, boost::json::array questions) {
  return Block{{"type", "structured_user_clarification"}, {"requestId", request_id}, {"toolUseId", tool_use_id},
               {"questions", std::move(questions)},       {"status", "pending"},     {"resumableAfterRestart", true}};
}

void setInt64(Block& b, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) b[key] = *v;
}

}  // namespace

// Carries the mark over when a new result replaces a marked one. If the old text is
// {"browserScreenshot":true,"mediaType":"image"} and the new one {"mediaType":"image"}, the new
// one gains the mark. A new result that isn't an image object, or can't be parsed or written, is
// returned unchanged.
std::string preserveBrowserScreenshotMark(std::string_view previous, std::string next) {
  if (!resultMarksBrowserScreenshot(previous) || resultMarksBrowserScreenshot(next)) return next;
  auto v = base::ParseJSON(next);
  if (!v || !v->is_object() || Str(&v->get_object(), "mediaType") != "image") return next;
  v->get_object()["browserScreenshot"] = true;
  auto text = base::MarshalJSONValue(*v, base::JsonWriteOptions{.escape_html = true, .sort_keys = true});
  return text ? std::move(*text) : next;
}

// targets maps a tool use id to an index into entries, so entries must not be reordered or removed
// while it is in use. Returns true once a result has found its block, even if that block needed no
// change; results without a matching block are skipped.
bool applyToolResults(std::vector<SessionUIProjectionEntry>& entries, ToolTargets& targets, std::string_view role,
                      const boost::json::value* content, const boost::json::object* supplement,
                      const BlockedToolNotes& notes) {
  const boost::json::array* list = Arr(content);
  if (role != "user" || list == nullptr) return false;
  const boost::json::object* overrides = Obj(supplement, "toolResultOverrides");
  bool applied = false;
  for (const boost::json::value& ev : *list) {
    const boost::json::object* e = ev.if_object();
    if (e == nullptr || TypeOf(*e) != "tool_result") continue;
    const std::string id(Str(e, "tool_use_id"));
    auto target_it = targets.find(id);
    if (target_it == targets.end()) continue;
    BlockList& blocks = entries[target_it->second].Message.Blocks;
    // A call may already have been turned into a clarification block, so both types are searched
    // under the same id.
    auto block_it = std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) {
      const std::string_view t = TypeOf(b);
      return (t == "tool_use" || t == "structured_user_clarification") && Str(&b, "toolUseId") == id;
    });
    if (block_it == blocks.end()) continue;
    const std::size_t pos = static_cast<std::size_t>(block_it - blocks.begin());
    const std::string block_type(TypeOf(blocks[pos]));
    // A clarification block carries no tool name, so the name of the tool behind it is filled in
    // for the formatter.
    const std::string tool_name =
        block_type == "structured_user_clarification" ? "ask_user_question" : std::string(Str(&blocks[pos], "name"));
    std::string result_text;
    // An override stored for this id takes precedence over the content in the record.
    if (const boost::json::string* o = StrPtr(Get(overrides, id))) {
      result_text = std::string(*o);
    } else {
      result_text = formatToolResultDisplayText(Get(e, "content"), tool_name);
    }
    const boost::json::value* err = Get(e, "is_error");
    const bool is_error = err != nullptr && err->is_bool() && err->get_bool();
    applied = true;

    if (block_type == "structured_user_clarification") {
      Block& b = blocks[pos];
      // An error is not read as an answer even if its text would parse as one.
      auto payload = is_error ? std::nullopt : parseClarificationAnswerPayload(result_text);
      if (payload) {
        if (!payload->requestID.empty()) b["requestId"] = payload->requestID;
        b["answers"] = std::move(payload->answers);
        b["status"] = "answered";
        b.erase("resumableAfterRestart");
        b.erase("error");
      } else if (isRestartText(result_text)) {
        b["status"] = "pending";
        b["resumableAfterRestart"] = true;
        b.erase("error");
      } else if (is_error) {
        b["status"] = "error";
        b["error"] = result_text;
        b.erase("resumableAfterRestart");
      }
      continue;
    }

    if (tool_name == "ask_user_question") {
      boost::json::array questions = parseAskUserQuestionInput(Get(&blocks[pos], "input"));
      // Without readable questions there is nothing to ask again, so the block stays an ordinary
      // tool call and is settled further down.
      if (!questions.empty()) {
        auto payload = is_error ? std::nullopt : parseClarificationAnswerPayload(result_text);
        if (payload) {
          blocks[pos] = Block{{"type", "structured_user_clarification"},
                              {"requestId", payload->requestID.empty() ? id : payload->requestID},
                              {"toolUseId", id},
                              {"questions", std::move(questions)},
                              {"status", "answered"},
                              {"answers", std::move(payload->answers)}};
          continue;
        }
        // Other failures of a question fall through and become a tool block with status "error".
        if (isRestartText(result_text)) {
          blocks[pos] = pendingClarification(id, id, std::move(questions));
          continue;
        }
      }
    }

    if (!is_error && (tool_name == "render_ui" || tool_name == "show_widget")) {
      auto artifact =
          tool_name == "show_widget" ? parseWidgetPanelResult(result_text) : parseRenderUIArtifactResult(result_text);
      // The block of the call is replaced whole, so the id added here is the link back to the
      // call; stableBlockKey uses it to recognise a newer artifact of that call. A result that
      // doesn't parse as an artifact is shown as a normal tool result.
      if (artifact) {
        (*artifact)["sourceToolUseId"] = id;
        blocks[pos] = std::move(*artifact);
        continue;
      }
    }
    Block& b = blocks[pos];
    b["result"] = preserveBrowserScreenshotMark(Str(&b, "result"), result_text);
    b["status"] = is_error ? "error" : "done";
    const std::string source = parseSessionToolBlockSource(result_text);
    if (source.empty()) {
      // Removes the source left by an earlier result, which would otherwise keep marking the call
      // as blocked.
      b.erase("blockSource");
      continue;
    }
    b["blockSource"] = source;
    // A policy denial keeps its source but is neither opened nor explained with a note.
    if (source != "explicit_human_deny" && source != "timeout") continue;
    b["collapsed"] = false;
    b["autoCollapse"] = false;
    const std::string& note = noteFor(notes, source);
    // The check keeps two refused calls in one entry from adding the same sentence twice. b must
    // not be used after the push_back, which may move the blocks.
    if (!note.empty() && !blocksContainText(blocks, note)) blocks.push_back(Block{{"type", "text"}, {"content", note}});
  }
  return applied;
}

// has_later_user decides what an open question becomes: "skipped" when the user has since written
// something else, otherwise "pending" so it can still be answered.
BlockList finalizeToolStatusesAndRedact(BlockList blocks, bool has_later_user) {
  for (Block& b : blocks) {
    const std::string_view type = TypeOf(b);
    const std::string status(Str(&b, "status"));
    if (type == "tool_use" && status == "running") {
      if (Str(&b, "name") == "ask_user_question") {
        boost::json::array questions = parseAskUserQuestionInput(Get(&b, "input"));
        if (!questions.empty()) {
          // Copied out because b is overwritten below and a view would point into the old block.
          const std::string id(Str(&b, "toolUseId"));
          if (has_later_user) {
            b = Block{{"type", "structured_user_clarification"},
                      {"requestId", id},
                      {"toolUseId", id},
                      {"questions", std::move(questions)},
                      {"status", "skipped"}};
          } else {
            b = pendingClarification(id, id, std::move(questions));
          }
          continue;
        }
      }
      // No result has arrived for this call, so it is closed here and won't appear as running
      // forever.
      b["status"] = "stopped";
    } else if (type == "structured_user_clarification" && status == "pending") {
      if (has_later_user) {
        b["status"] = "skipped";
        b.erase("resumableAfterRestart");
      } else {
        b["resumableAfterRestart"] = true;
      }
    }
    // Blanks the values but keeps both keys, so the call itself stays visible without its
    // contents.
    if (isPrivateMemoryToolBlock(b)) {
      b["input"] = "";
      b["result"] = "";
    }
  }
  return blocks;
}

// Combines two sightings of one call; current may be null, in which case next stands alone. Most
// fields prefer next, but status and blockSource come from whichever side is further along.
Block mergeSessionUIToolUseBlock(const Block* current, const Block& next) {
  const std::string_view cur_status = Str(current, "status");
  const std::string_view next_status = Str(&next, "status");
  // Only "running" is unfinished, so a block without a status counts as finished.
  const bool cur_terminal = cur_status != "running";
  const bool next_terminal = next_status != "running";
  const auto cur_ended = int64Field(current, "endedAt");
  const auto next_ended = int64Field(&next, "endedAt");
  // A finished side beats a running one, and of two finished sides the later endedAt wins. With
  // current "done" at 200 and next "error" at 150 the status stays "done"; equal or missing times
  // favour next.
  const Block* source = &next;
  if (current != nullptr) {
    if (cur_terminal && !next_terminal) source = current;
    if (cur_terminal && next_terminal && cur_ended && next_ended && *next_ended < *cur_ended) source = current;
  }

  auto pick = [](std::optional<std::int64_t> a, std::optional<std::int64_t> b, bool smaller) {
    if (a && b) return std::optional<std::int64_t>(smaller ? std::min(*a, *b) : std::max(*a, *b));
    return a ? a : b;
  };
  const auto started = pick(int64Field(current, "startedAt"), int64Field(&next, "startedAt"), true);
  const auto ended = pick(cur_ended, next_ended, false);
  std::optional<std::int64_t> elapsed;
  // Uses the widest span: starts 100 and 120 with ends 150 and 180 give 100, 180 and an elapsed
  // time of 80. The clamp turns an end before the start into 0. A recorded elapsedMs is used only
  // when one end of the span is unknown.
  if (started && ended) {
    elapsed = std::max<std::int64_t>(0, *ended - *started);
  } else {
    elapsed = int64Field(&next, "elapsedMs");
    if (!elapsed) elapsed = int64Field(current, "elapsedMs");
  }

  // Laying next over current keeps members that the code below doesn't handle. The later steps
  // then correct the fields where the newer value must not simply win.
  Block out = current != nullptr ? *current : Block();
  for (const auto& member : next) out[member.key()] = member.value();

  const std::string_view next_name = Str(&next, "name");
  out["name"] = next_name.empty() ? Str(current, "name") : next_name;
  const std::string_view next_input = base::TrimSpace(Str(&next, "input"));
  const std::string_view cur_input = Str(current, "input");
  // An empty input or "{}" doesn't displace arguments already known from the other side.
  if ((next_input.empty() || next_input == "{}") && !cur_input.empty()) {
    out["input"] = cur_input;
  } else {
    out["input"] = Str(&next, "input");
  }
  out["status"] = Str(source, "status");
  // A blank result in next was already copied over by the loop, so the older one has to be put
  // back here.
  if (const boost::json::string* r = StrPtr(Get(&next, "result")); r != nullptr && !IsBlank(*r)) {
    out["result"] = *r;
  } else if (const boost::json::value* cr = Get(current, "result")) {
    out["result"] = *cr;
  }
  setInt64(out, "startedAt", started);
  setInt64(out, "endedAt", ended);
  setInt64(out, "elapsedMs", elapsed);
  for (std::string_view key : {std::string_view("collapsed"), std::string_view("autoCollapse")}) {
    if (const boost::json::value* v = Get(&next, key); v && v->is_bool()) {
      out[key] = v->get_bool();
    } else if (const boost::json::value* c = Get(current, key); c && c->is_bool()) {
      out[key] = c->get_bool();
    }
  }
  // Follows the side that gave the status. The erase is needed because the overlay may have
  // brought in the source of the losing side.
  if (const std::string_view bs = Str(source, "blockSource"); !bs.empty()) {
    out["blockSource"] = bs;
  } else {
    out.erase("blockSource");
  }
  return out;
}

// Two blocks of a turn with equal keys are treated as the same item, and the prefixes keep the
// types apart. Tool calls, text and thinking don't come here.
std::string stableBlockKey(const Block& block) {
  const std::string_view type = TypeOf(block);
  auto cat = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) s.append(p);
    return s;
  };
  if (type == "image") {
    const std::string_view ref = Str(&block, "ref");
    return cat({"image:", ref.empty() ? Str(&block, "data") : ref});
  }
  if (type == "artifact") {
    // With a call id, a changed version still has the same key; without one the content is part of
    // the key, so only an exact copy matches.
    if (const std::string_view src = Str(&block, "sourceToolUseId"); !src.empty()) return cat({"artifact:tool:", src});
    return cat({"artifact:", Str(&block, "artifactType"), ":", Str(&block, "title"), ":", Str(&block, "content")});
  }
  if (type == "memory_proposal") {
    // The proposal ids are joined in order, so p1 and p2 give "memory-proposal:p1,p2" and the
    // reversed list is a different key.
    std::string key = "memory-proposal:";
    bool first = true;
    if (const boost::json::array* list = Arr(&block, "proposals")) {
      for (const boost::json::value& p : *list) {
        const boost::json::object* po = p.if_object();
        if (po == nullptr) continue;
        if (!first) key.push_back(',');
        key.append(Str(po, "proposal_id"));
        first = false;
      }
    }
    return key;
  }
  if (type == "structured_user_clarification") {
    if (const std::string_view id = Str(&block, "toolUseId"); !id.empty()) return cat({"clarification:tool:", id});
    return cat({"clarification:req:", Str(&block, "requestId")});
  }
  // Types not handled above end up here and are told apart by path and name only.
  return cat({"file:", Str(&block, "path"), ":", Str(&block, "name")});
}

// Expects the entries of one turn in order. Tool blocks keep the place of their first appearance,
// text follows them and memory proposals come last.
SessionUIChatMessage mergeAssistantTurn(const std::vector<const SessionUIProjectionEntry*>& turn) {
  if (turn.empty()) return {};
  const SessionUIProjectionEntry& last = *turn.back();
  // A lone finished entry is returned untouched, which keeps its own order of text and tools. One
  // that stopped for a tool goes through the merge and loses its text there.
  if (turn.size() == 1 && last.AssistantStopReason != "tool_use") return last.Message;

  BlockList blocks;
  BlockList proposals;
  // These hold positions in blocks and proposals, which stay right because both lists only grow
  // while the maps are in use.
  std::unordered_map<std::string, std::size_t> tool_pos, key_pos, proposal_pos;
  for (const SessionUIProjectionEntry* e : turn) {
    for (const Block& b : e->Message.Blocks) {
      const std::string_view type = TypeOf(b);
      // Text written between tool calls is left out of the merged message; the text of the last
      // entry is added after the loop, provided the turn has finished.
      if (type == "text") continue;
      if (type == "memory_proposal") {
        std::string key = stableBlockKey(b);
        if (auto it = proposal_pos.find(key); it != proposal_pos.end()) {
          proposals[it->second] = b;
        } else {
          proposal_pos.emplace(std::move(key), proposals.size());
          proposals.push_back(b);
        }
      } else if (type == "thinking") {
        blocks.push_back(b);
      } else if (type == "tool_use") {
        std::string id(Str(&b, "toolUseId"));
        if (auto it = tool_pos.find(id); it != tool_pos.end()) {
          blocks[it->second] = mergeSessionUIToolUseBlock(&blocks[it->second], b);
        } else {
          tool_pos.emplace(std::move(id), blocks.size());
          blocks.push_back(b);
        }
      } else {
        std::string key = stableBlockKey(b);
        if (auto it = key_pos.find(key); it != key_pos.end()) {
          // A newer artifact of the same call or a newer state of a clarification takes the old
          // place. For images, files and artifacts without a call id the first copy stays.
          const bool replaces =
              (type == "artifact" && !Str(&b, "sourceToolUseId").empty()) || type == "structured_user_clarification";
          if (replaces) blocks[it->second] = b;
        } else {
          key_pos.emplace(std::move(key), blocks.size());
          blocks.push_back(b);
        }
      }
    }
  }
  if (last.AssistantStopReason != "tool_use") {
    for (const Block& b : last.Message.Blocks) {
      if (TypeOf(b) == "text") blocks.push_back(b);
    }
  }
  for (Block& p : proposals) blocks.push_back(std::move(p));

  SessionUIChatMessage m;
  // The ids come from the last entry but CreatedAt from the first, so the message keeps the time
  // at which the turn began.
  m.ID = last.Message.ID;
  m.RecordID = last.Message.RecordID;
  m.Role = "assistant";
  m.Blocks = std::move(blocks);
  m.CreatedAt = turn.front()->Message.CreatedAt;
  for (const SessionUIProjectionEntry* e : turn) {
    const SessionUIChatMessage& em = e->Message;
    // Takes the earliest start and the latest end. For the fields after these, a later entry
    // overrides an earlier one only when it has a value, so an error from an early step survives.
    if (em.StartedAt && (!m.StartedAt || *em.StartedAt < *m.StartedAt)) m.StartedAt = em.StartedAt;
    if (em.EndedAt && (!m.EndedAt || *em.EndedAt > *m.EndedAt)) m.EndedAt = em.EndedAt;
    if (!em.Error.empty()) m.Error = em.Error;
    if (!em.QuotaFailure.empty()) m.QuotaFailure = em.QuotaFailure;
    if (!em.MemoryLearningFeedback.empty()) m.MemoryLearningFeedback = em.MemoryLearningFeedback;
    if (em.Source) m.Source = em.Source;
  }
  return m;
}

SessionUIChatMessage withBlockedToolNotes(SessionUIChatMessage message,
                                          const std::vector<const SessionUIProjectionEntry*>& turn,
                                          const BlockedToolNotes& notes) {
  if (message.Role != "assistant") return message;
  // Sources are read from the unmerged entries, since a merged block may have lost its
  // blockSource. If an id occurs in several entries, the last source found counts.
  std::unordered_map<std::string, std::string> collected;
  for (const SessionUIProjectionEntry* e : turn) {
    for (const Block& b : e->Message.Blocks) {
      if (TypeOf(b) != "tool_use") continue;
      std::string source = denyOrTimeoutSource(b);
      if (!source.empty()) collected[std::string(Str(&b, "toolUseId"))] = std::move(source);
    }
  }
  if (collected.empty()) return message;
  std::vector<std::string> recorded;
  for (Block& b : message.Blocks) {
    if (TypeOf(b) != "tool_use") continue;
    std::string source;
    if (auto it = collected.find(std::string(Str(&b, "toolUseId"))); it != collected.end()) {
      source = it->second;
    } else {
      source = denyOrTimeoutSource(b);
    }
    if (source.empty()) continue;
    b["blockSource"] = source;
    b["collapsed"] = false;
    b["autoCollapse"] = false;
    const std::string& note = noteFor(notes, source);
    // A list in place of a set keeps the notes in the order of their calls; with only two possible
    // texts the search is short.
    if (!note.empty() && std::find(recorded.begin(), recorded.end(), note) == recorded.end()) {
      recorded.push_back(note);
    }
  }
  for (const std::string& note : recorded) {
    // applyToolResults may have put the note into an earlier entry, whose text the merge drops, so
    // it is added again here. If it sits in the text of the last entry it is already present and
    // isn't repeated.
    if (!blocksContainText(message.Blocks, note)) message.Blocks.push_back(Block{{"type", "text"}, {"content", note}});
  }
  return message;
}

// Entries after a user message gather until one stops for a reason other than "tool_use". So a
// tool step, a final answer and a user message give two messages. Without notes the turns are
// merged but nothing is added to them.
std::vector<SessionUIChatMessage> DisplayProjectedSessionMessages(const std::vector<SessionUIProjectionEntry>& entries,
                                                                  const std::optional<BlockedToolNotes>& notes) {
  std::vector<SessionUIChatMessage> out;
  // Points into entries, which stays unchanged for the whole call.
  std::vector<const SessionUIProjectionEntry*> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    SessionUIChatMessage m = mergeAssistantTurn(pending);
    // Needs the entries in pending as well as the merged message, so it has to run before the list
    // is cleared.
    if (notes) m = withBlockedToolNotes(std::move(m), pending, *notes);
    out.push_back(std::move(m));
    pending.clear();
  };
  for (const SessionUIProjectionEntry& e : entries) {
    if (e.Message.Role == "user") {
      // A user message closes the open turn first, even one that stopped for a tool; otherwise it
      // would appear ahead of the reply it follows.
      flush();
      out.push_back(e.Message);
      continue;
    }
    pending.push_back(&e);
    if (e.AssistantStopReason != "tool_use") flush();
  }
  // Shows a turn whose last entry is still waiting on a tool, which the loop leaves in pending.
  flush();
  return out;
}

}  // namespace molvek::session
