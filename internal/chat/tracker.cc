/*
 * Applies a run's events in order to an editable message list, turning streamed text, thinking,
 * tool calls and results into messages. Text, thinking and completed messages go to the trailing
 * assistant or start a new one, while a tool event finds its call by id in whichever message holds
 * it. Streamed tool input gathers in a buffer per id and reaches the transcript once it parses as
 * an object. The newest run of reply text lives only in the transcript, addressed by position, so
 * it must be copied out before any other change to the messages.
 */
#include "internal/chat/tracker.h"

#include <algorithm>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::chat {

namespace json = boost::json;

namespace {

// The message's content as a list of object blocks, rewritten into one when it is anything
// else, so that a block can be changed in place.
json::array& blockList(Message& m) {
  // An empty array passes the check too and is returned as it is, ready for its first block.
  if (json::value* c = m.if_contains("content")) {
    if (json::array* a = c->if_array()) {
      if (std::all_of(a->begin(), a->end(), [](const json::value& e) { return e.is_object(); })) return *a;
    }
  }
  // The blocks are built before the slot is touched, because they are read from the very content
  // that the assignment replaces.
  json::array blocks = blocksArray(messageBlocks(m));
  json::value& slot = m["content"];
  slot = std::move(blocks);
  return slot.get_array();
}

// Adds the key only when it is absent, so a reason that came with a completed message, such as
// "tool_use", survives later deltas.
void defaultStopReason(Message& m) {
  if (!m.contains("stop_reason")) m["stop_reason"] = nullptr;
}

bool sameID(const json::object& block, std::string_view key, std::string_view id) {
  return stringField(block, key) == id;
}

// Looks at object elements only, so a list with stray scalars can be searched without rewriting
// the message first.
bool holdsToolUse(const Message& m, std::string_view id) {
  const json::array* list = contentList(m);
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), [&](const json::value& e) {
    const json::object* b = e.if_object();
    return b != nullptr && blockType(*b) == "tool_use" && sameID(*b, "id", id);
  });
}

// The tool-use block of the id in the list, or null; valid until the list changes.
const json::object* toolUseBlockIn(const MessageList& messages, std::string_view id) {
  // Both loops run backwards, so when an id occurs more than once the latest block wins.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const json::array* list = isAssistant(messages[i]) ? contentList(messages[i]) : nullptr;
    if (list == nullptr) continue;
    for (std::size_t j = list->size(); j-- > 0;) {
      const json::object* b = (*list)[j].if_object();
      if (b != nullptr && blockType(*b) == "tool_use" && sameID(*b, "id", id)) return b;
    }
  }
  return nullptr;
}

// Updates the first tool-use block with the call's id, or appends a new one. The list must come
// from blockList: get_object below does not check that an element is an object.
void upsertToolUseBlocks(json::array& blocks, const ToolCall& call) {
  for (json::value& e : blocks) {
    json::object& b = e.get_object();
    if (blockType(b) != "tool_use" || !sameID(b, "id", call.ID)) continue;
    // An empty name or input means "not known here" and keeps what the block has. A tool_start
    // with input {} therefore leaves an input parsed from the stream in place.
    if (!call.Name.empty()) b["name"] = call.Name;
    if (!call.Input.empty()) b["input"] = call.Input;
    return;
  }
  blocks.emplace_back(json::object{{"type", "tool_use"}, {"id", call.ID}, {"name", call.Name}, {"input", call.Input}});
}

// Gives a tool result at least one block: a missing result and one with empty content both become
// the "(no output)" text.
json::array normalizeToolResultContent(const std::optional<ToolResult>& result) {
  if (result && !result->Content.empty()) return blocksArray(result->Content);
  json::array out;
  out.emplace_back(textBlock("(no output)"));
  return out;
}

}  // namespace

// The seed and user message must be stored before Reset, which builds the transcript from them.
Tracker NewTracker(MessageList seed, std::optional<std::string> user_message) {
  Tracker t;
  t.SeedMessages = std::move(seed);
  t.UserMessage = std::move(user_message);
  t.Reset();
  return t;
}

// Returns to the start of an attempt, with SeedCount counting the user message too: two seed
// messages and a user message give 3. ProviderIncompleteOutputRetained, PartialRecoveryBlocked and
// DroppedIncompleteToolIDs are left alone, so they carry over from one attempt to the next.
void Tracker::Reset() {
  messages_.Assign(buildInputMessages(SeedMessages, UserMessage));
  SeedCount = static_cast<std::int64_t>(messages_.size());
  // The live run is a position in the list just replaced, so it is dropped rather than copied out;
  // its text belongs to the discarded attempt.
  live_.reset();
  TextParts.clear();
  ToolInputBuffers.clear();
  input_scans_.clear();
  PendingToolCalls.clear();
  SawMessageComplete = false;
  SawToolExecutionStart = false;
  SawTextContinuation = false;
  ContinuationReplyOpen = false;
}

// Returns the index of the last message, which is then an assistant. After tool results the last
// message is a user one, so the next delta opens a new assistant message.
std::size_t Tracker::getOrCreateTrailingAssistant() {
  if (messages_.empty() || !isAssistant(messages_.current().back())) messages_.Append(newAssistantMessage());
  return messages_.size() - 1;
}

namespace {

// A long reply grows one string a delta at a time. Doubling leaves up to the reply's size again
// unused and holds three times it while copying; an eighth more each time keeps both small,
// and the copies stay linear in the reply.
void appendGrowingByAnEighth(json::string& s, std::string_view delta) {
  // With 80 bytes held at capacity 80, a delta of 8 needs 88 and reserves 88 + 11 = 99, so the
  // next delta of 8 fits without a copy.
  const std::size_t need = s.size() + delta.size();
  if (need > s.capacity()) {
    // Using the same storage lets the swap exchange buffers instead of copying characters between
    // memory resources.
    json::string grown(s.storage());
    grown.reserve(need + need / 8);  // a fresh string takes exactly what it is asked for
    grown.append(s);
    s.swap(grown);
  }
  s.append(delta);
}

}  // namespace

// The type is both the block's "type" and the key of its text, as in
// {"type":"thinking","thinking":"hmm"}. Only the last block is extended, so text, thinking, text
// gives three blocks in the order they arrived.
void Tracker::appendDelta(std::string_view type, const std::string& delta) {
  Message& m = messages_.Edit(getOrCreateTrailingAssistant());
  json::array& blocks = blockList(m);
  if (!blocks.empty() && blockType(blocks.back().get_object()) == type) {
    json::value& v = blocks.back().get_object()[type];
    if (v.is_string()) {
      appendGrowingByAnEighth(v.get_string(), delta);
    } else {
      v = delta;
    }
  } else {
    blocks.emplace_back(json::object{{"type", type}, {type, delta}});
  }
  defaultStopReason(m);
}

// Writes the call into the newest assistant message that already holds its id, which need not be
// the last one: updates go on arriving after another call's result was appended. A call with an
// unknown or empty id goes to the trailing assistant.
void Tracker::upsertToolUseMessage(const ToolCall& call) {
  const MessageList& cur = messages_.current();
  std::optional<std::size_t> pos;
  if (!call.ID.empty()) {
    for (std::size_t i = cur.size(); i-- > 0;) {
      if (isAssistant(cur[i]) && holdsToolUse(cur[i], call.ID)) {
        pos = i;
        break;
      }
    }
  }
  if (!pos) pos = getOrCreateTrailingAssistant();
  Message& m = messages_.Edit(*pos);
  upsertToolUseBlocks(blockList(m), call);
  defaultStopReason(m);
}

// Removes an id from all three maps together. They are keyed alike, and a scan left behind would
// describe a buffer that is gone.
void Tracker::forget(const ToolCall& call) {
  if (call.ID.empty()) return;
  PendingToolCalls.erase(call.ID);
  ToolInputBuffers.erase(call.ID);
  input_scans_.erase(call.ID);
}

// Records the call as pending and puts its block in the transcript. An event without a name
// creates the entry but does not erase a name learned earlier.
void Tracker::startToolUse(const NormalizedEvent& ev) {
  if (!ev.Name.empty()) {
    PendingToolCalls.insert_or_assign(ev.ID, ev.Name);
  } else {
    PendingToolCalls.try_emplace(ev.ID);
  }
  // Input may have streamed in before this event, so whatever the buffer holds already is tried
  // now.
  auto buf = ToolInputBuffers.find(ev.ID);
  std::optional<json::object> input = parseToolInputBuffer(buf == ToolInputBuffers.end() ? "" : buf->second);
  // Without a parsed input the block keeps the one it has: an empty input changes nothing.
  upsertToolUseMessage(ToolCall{.ID = ev.ID, .Name = ev.Name, .Input = input ? std::move(*input) : json::object()});
}

void Tracker::inputDelta(const NormalizedEvent& ev) {
  // The pointer is good only until the list changes, so the name is copied out before
  // upsertToolUseMessage edits the message.
  const json::object* block = toolUseBlockIn(messages_.current(), ev.ID);
  std::string name = block == nullptr ? std::string() : std::string(stringField(*block, "name"));
  if (!name.empty()) {
    PendingToolCalls.insert_or_assign(ev.ID, name);
  } else {
    PendingToolCalls.try_emplace(ev.ID);
  }
  std::string& buf = ToolInputBuffers[ev.ID];
  InputScan& scan = input_scans_[ev.ID];
  // ToolInputBuffers is a public member. A length that differs from the scanned count means the
  // bracket state no longer describes the buffer, and a fresh scan reads it from the start.
  if (scan.scanned != buf.size()) scan = InputScan{};  // the buffer was set by other means
  buf += ev.PartialJSON;
  // Only the unscanned tail is fed, so each byte is normally looked at once however many pieces
  // arrive. After {"pa the depth is 1 inside a string and nothing is parsed; th":"a.txt"} closes
  // both, and the buffer is parsed.
  scan.Feed(std::string_view(buf).substr(scan.scanned));
  scan.scanned = buf.size();
  std::optional<json::object> input = scan.MayBeComplete() ? parseToolInputBuffer(buf) : std::nullopt;
  upsertToolUseMessage(
      ToolCall{.ID = ev.ID, .Name = std::move(name), .Input = input ? std::move(*input) : json::object()});
}

// The state outlives the call, so a piece may end inside a string or right after a backslash.
// Braces and brackets share one count and are not matched by kind; this only decides when parsing
// is worth a try, and the parser has the last word.
void Tracker::InputScan::Feed(std::string_view text) {
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

void Tracker::ApplyEvent(const std::optional<NormalizedEvent>& event) {
  if (event) ApplyEvent(*event);
}

// The view points into the transcript's own string and ends with the next change to it, so callers
// copy it at once.
std::string_view Tracker::liveText() const {
  if (!live_) return {};
  const json::array* blocks = contentList(messages_.current()[live_->message]);
  const json::string& text = (*blocks)[live_->block].as_object().at("text").as_string();
  return std::string_view(text.data(), text.size()).substr(live_->start, live_->size);
}

// Uses Append rather than push_back because ApplyEvent counted these deltas when they arrived.
// Without a live run it appends nothing.
void Tracker::retireLiveText() {
  TextParts.Append(liveText());
  live_.reset();
}

// Retired pieces come first, as the live run is always the newest text.
std::string Tracker::StreamedText() const {
  std::string out = TextParts.Joined();
  out += liveText();
  return out;
}

void Tracker::ApplyEvent(const NormalizedEvent& ev) {
  const std::string& type = ev.Type;
  // The other events can replace, strip or extend the blocks that the live positions refer to, so
  // the run is copied out before any of them acts.
  if (type != "text_delta") retireLiveText();
  if (type == "text_delta") {
    if (ev.Text.empty()) return;
    ++TextParts.Count;
    appendDelta("text", ev.Text);
    // appendDelta only ever extends the trailing text block or starts a new one, so a live run
    // in another block is still intact here.
    const std::size_t message = messages_.size() - 1;
    const json::array* blocks = contentList(messages_.current()[message]);
    const std::size_t block = blocks->size() - 1;
    const std::size_t end = (*blocks)[block].as_object().at("text").as_string().size();
    // The run goes on only if the block grew by exactly this delta. With "reply" + "a" the run
    // starts at 5 with size 1; adding "b" makes the end 7 = 5 + 1 + 1, so the size becomes 2.
    if (live_ && live_->message == message && live_->block == block && live_->start + live_->size + ev.Text.size() == end) {
      live_->size += ev.Text.size();
    } else {
      retireLiveText();
      live_ = LiveText{.message = message, .block = block, .start = end - ev.Text.size(), .size = ev.Text.size()};
    }
  } else if (type == "thinking_delta") {
    if (!ev.Thinking.empty()) appendDelta("thinking", ev.Thinking);
  } else if (type == "turn_start") {
    // A turn that starts while a reply is still open keeps the continuation mark; it is cleared
    // only once message_complete has closed the reply.
    if (!ContinuationReplyOpen) SawTextContinuation = false;
    ContinuationReplyOpen = true;
  } else if (type == "message_complete") {
    ContinuationReplyOpen = false;
    SawMessageComplete = true;
    // The flags above are set even when the event carries no message; the transcript then stays as
    // streamed.
    if (ev.Message.empty()) return;
    if (!messages_.empty() && isAssistant(messages_.current().back())) {
      messages_.Set(messages_.size() - 1, ev.Message);
    } else {
      messages_.Append(ev.Message);
    }
  } else if (type == "tool_call_start") {
    if (ev.ID.empty()) return;
    // The id becomes pending without a block in the transcript, and try_emplace keeps a buffer or
    // name that is already there.
    ToolInputBuffers.try_emplace(ev.ID);
    PendingToolCalls.try_emplace(ev.ID);
  } else if (type == "tool_use_start") {
    if (!ev.ID.empty()) startToolUse(ev);
  } else if (type == "tool_input_delta") {
    if (!ev.ID.empty() && !ev.PartialJSON.empty()) inputDelta(ev);
  } else if (type == "tool_start" || type == "tool_update" || type == "tool_end") {
    SawToolExecutionStart = true;
    if (!ev.Call) return;
    // From here the event's own call is the source of name and input, so the streamed state is
    // dropped. Only tool_end goes on to record a result.
    forget(*ev.Call);
    upsertToolUseMessage(*ev.Call);
    if (type == "tool_end") {
      appendToolResultMessage(messages_, ev.Call->ID, normalizeToolResultContent(ev.Result),
                              ev.Result ? ev.Result->IsError : false);
    }
  } else if (type == "tool_blocked") {
    if (!ev.Call) return;
    forget(*ev.Call);
    upsertToolUseMessage(*ev.Call);
    // A terminal blocked result recorded earlier for this id takes precedence over one built from
    // this event's source and reason.
    std::string text = preservedBlockedToolResult(findRecordedToolResultText(messages_.current(), ev.Call->ID));
    if (text.empty()) text = buildBlockedToolResultContent(ev.Source, ev.Reason);
    appendToolResultMessage(messages_, ev.Call->ID, json::value(text), true);
  } else if (type == "run_outcome") {
    const std::string_view error_class = stringField(ev.Receipt, "error_class");
    if (error_class == "provider_incomplete") ProviderIncompleteOutputRetained = true;
    if (error_class == "provider_protocol") PartialRecoveryBlocked = true;
  } else if (type == "provider_continuation") {
    // Here only the unfinished tool calls go: text already streamed stays, and the continuation
    // mark is not set.
    if (ev.Mode == "continue" && ev.DiscardPartial.value_or(false)) {
      for (std::string& id : DropIncompleteToolCalls()) DroppedIncompleteToolIDs.push_back(std::move(id));
      return;
    }
    // Without an explicit flag, every mode but "continue" discards: "restart" or a missing mode
    // resets the attempt. An explicit false keeps the partial output in any mode.
    const bool discarded = ev.DiscardPartial ? *ev.DiscardPartial : ev.Mode != "continue";
    if (discarded) {
      Reset();
    } else {
      SawTextContinuation = true;
    }
  }
}

std::vector<std::string> Tracker::PendingToolNames() const {
  // The ordered set both sorts and removes duplicates, so " write " and "write" yield one name.
  std::set<std::string, std::less<>> names;
  for (const auto& [id, name] : PendingToolCalls) {
    std::string_view trimmed = base::TrimSpace(name);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> Tracker::DropIncompleteToolCalls() {
  // This is public and can be called outside ApplyEvent, so it saves the live run itself before
  // the trailing message is rewritten.
  retireLiveText();
  const MessageList& cur = messages_.current();
  const IDSet satisfied = collectToolResultIDs(cur);
  IDSet dropped;
  for (const auto& [id, name] : PendingToolCalls) {
    if (!id.empty() && !satisfied.contains(id)) dropped.insert(id);
  }
  // The trailing assistant is searched as well as the pending map, since a completed message can
  // bring in tool calls that were never streamed.
  if (!cur.empty() && isAssistant(cur.back())) {
    for (std::string& id : assistantToolUseIDs(cur.back())) {
      if (!satisfied.contains(id)) dropped.insert(std::move(id));
    }
  }
  if (dropped.empty()) return {};
  for (const std::string& id : dropped) {
    PendingToolCalls.erase(id);
    ToolInputBuffers.erase(id);
    input_scans_.erase(id);
  }
  messages_.Assign(StripDanglingToolUsesFromTrailingAssistant(cur, dropped));
  return {dropped.begin(), dropped.end()};
}

// Blank text counts as a call without arguments and gives an empty object, while unfinished or
// invalid text gives none.
std::optional<json::object> parseToolInputBuffer(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return json::object();
  // Only a complete object can parse as one; this spares a parse for most streamed pieces.
  if (trimmed.front() != '{' || trimmed.back() != '}') return std::nullopt;
  base::Result<json::value> v = base::ParseJSON(trimmed);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

std::optional<ContentBlock> findToolUseBlock(const MessageList& messages, std::string_view id) {
  const json::object* b = toolUseBlockIn(messages, id);
  if (b == nullptr) return std::nullopt;
  return *b;
}

// Either sign of a timeout selects the timeout sentence, even when the source names something
// else.
std::string blockedToolResultMessage(std::string_view source, std::string_view reason) {
  if (source == "timeout" || reason == "confirmation_timeout") {
    return "The confirmation request timed out and was not approved.";
  }
  return base::Sprintf(
      "Tool call blocked by %s: %s. This is a non-retryable policy decision; do not retry the same action or "
      "attempt to bypass it with another tool.",
      source.empty() ? std::string_view("unknown_source") : source, reason.empty() ? std::string_view("blocked") : reason);
}

std::string buildBlockedToolResultContent(std::string_view source, std::string_view reason) {
  std::string_view src = source;
  // The reason supplies a source only where none was given, so the code, message and source
  // written below agree.
  if (src.empty() && reason == "confirmation_timeout") src = "timeout";
  std::string_view code = "TOOL_BLOCKED";
  if (src == "timeout" || src == "policy_deny") {
    code = "TOOL_POLICY_DENIED";
  } else if (src == "explicit_human_deny") {
    code = "TOOL_HUMAN_DENIED";
  }
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("kind");
  w.String("tool_blocked");
  w.Key("message");
  w.String(blockedToolResultMessage(src, reason));
  w.Key("reason");
  // A timeout without a reason gets "confirmation_timeout"; otherwise an absent reason is written
  // as null, although the message text says "blocked".
  if (!reason.empty()) {
    w.String(reason);
  } else if (src == "timeout") {
    w.String("confirmation_timeout");
  } else {
    w.Null();
  }
  w.Key("source");
  if (src.empty()) {
    w.Null();
  } else {
    w.String(src);
  }
  w.EndObject();
  return out;
}

std::string preservedBlockedToolResult(std::string_view text) {
  if (text.empty()) return {};
  base::Result<json::value> parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return {};
  std::string kind;
  std::string source;
  bool terminal = false;
  // Keys match without regard to case and a later key wins, as a struct decoding reads them.
  for (const json::key_value_pair& kv : parsed->get_object()) {
    const json::value& v = kv.value();
    // A null leaves the value read so far, whereas a wrong type under one of the three keys
    // rejects the whole text.
    if (v.is_null()) continue;
    const std::string_view key(kv.key().data(), kv.key().size());
    if (base::EqualFold(key, "kind")) {
      if (!v.is_string()) return {};
      kind = v.get_string();
    } else if (base::EqualFold(key, "terminal")) {
      if (!v.is_bool()) return {};
      terminal = v.get_bool();
    } else if (base::EqualFold(key, "source")) {
      if (!v.is_string()) return {};
      source = v.get_string();
    }
  }
  const bool known = source == "timeout" || source == "explicit_human_deny" || source == "policy_deny";
  if (kind != "tool_blocked" || !terminal || !known) return {};
  // The text is returned as recorded, not written anew, so additional keys and the spelling of the
  // known ones survive.
  return std::string(text);
}

}  // namespace molvek::chat
