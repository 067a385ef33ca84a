// Records to projection entries: blocks per record, internal records hidden, quota failures
// attached to the turn they ended, tool statuses settled at the end.
#include "internal/session/ui_projector.h"

#include <cmath>
#include <limits>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// The result points into meta, so it holds only while meta is unchanged. Null is an ordinary
// answer that callers hand straight to the lookup helpers.
const boost::json::object* supplementFor(const SessionUIMeta& meta, std::string_view id) {
  return Obj(meta.Messages.if_contains(id));
}

// The call's input as two-space indented JSON, keys sorted, "{}" when it cannot be written.
std::string encodeToolInput(const boost::json::value* input) {
  // Being a named static, it lets the line below bind a reference either way without copying the
  // input.
  static const boost::json::value kEmpty = boost::json::object();
  const boost::json::value& v = IsNullOrAbsent(input) ? kEmpty : *input;
  auto text = base::MarshalJSONValue(v, base::JsonWriteOptions{.pretty = true, .sort_keys = true});
  return text ? std::move(*text) : std::string("{}");
}

Block textBlock(std::string content) { return Block{{"type", "text"}, {"content", std::move(content)}}; }

}  // namespace

// Reads the three number forms a JSON value can have; 2.9 gives 2 and -2.9 gives -2. Strings,
// booleans and null have no reading, so "5" comes back absent.
std::optional<std::int64_t> int64Value(const boost::json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::int64_t* i = v->if_int64()) return *i;
  if (const std::uint64_t* u = v->if_uint64()) {
    // An unsigned value above the int64 maximum would turn negative in the cast.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(*u);
  }
  if (const double* d = v->if_double()) {
    // NaN has to be stopped here: it compares false with both bounds below and would reach the
    // cast.
    if (!std::isfinite(*d)) return std::nullopt;
    // Truncating first leaves a whole number for the range check. The bounds are -2^63, which
    // fits, and 2^63, which does not, hence the "less than" on one side and "at least" on the
    // other.
    const double t = std::trunc(*d);
    // Beyond the int64 range a value has no integer reading.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

std::optional<std::int64_t> int64Field(const boost::json::object* m, std::string_view key) {
  return int64Value(Get(m, key));
}

// Accepts the failure record only when all checked members fit, and then returns the whole object,
// including members not looked at here, with scope and reason pulled out for the message text.
std::optional<QuotaFailureInfo> isValidQuotaFailure(const boost::json::value* v) {
  const boost::json::object* o = Obj(v);
  if (o == nullptr || o->empty()) return std::nullopt;
  // An absent version compares unequal to 1, so it is refused as well. The lenient integer reading
  // lets 1.0 count as 1.
  if (int64Field(o, "version") != 1) return std::nullopt;
  const std::string_view scope = Str(o, "scope");
  const std::string_view reason = Str(o, "reason");
  if (scope != "tenant" && scope != "member" && scope != "department") return std::nullopt;
  if (reason != "exhausted" && reason != "not_configured") return std::nullopt;
  // Both members must be strings, though their text is not checked.
  if (StrPtr(Get(o, "diagnosticId")) == nullptr || StrPtr(Get(o, "tenantName")) == nullptr) return std::nullopt;
  // tenantId is optional: missing, null and a string pass, while for example a number rejects the
  // whole record.
  if (const boost::json::value* t = Get(o, "tenantId"); t != nullptr && !t->is_null() && !t->is_string()) {
    return std::nullopt;
  }
  // Copies are made here because the views above point into the caller's value.
  return QuotaFailureInfo{*o, std::string(scope), std::string(reason)};
}

// A source without a channel is no source at all; other gaps are tolerated and become empty
// strings, which the JSON form leaves out.
std::optional<SessionMessageSource> normalizeMessageSource(const boost::json::value* raw) {
  const boost::json::object* o = Obj(raw);
  if (o == nullptr || o->empty()) return std::nullopt;
  SessionMessageSource s;
  s.Channel = Trimmed(Str(o, "channel"));
  if (s.Channel.empty()) return std::nullopt;
  s.Direction = Trimmed(Str(o, "direction"));
  // The match is exact after trimming, so " outbound " stays outbound, while "Outbound" and a
  // missing direction both become inbound.
  if (s.Direction != "inbound" && s.Direction != "outbound") s.Direction = "inbound";
  auto field = [&](std::string_view key) { return Trimmed(Str(o, key)); };
  s.ChatType = field("chatType");
  s.ChatID = field("chatId");
  s.ChatName = field("chatName");
  s.SenderID = field("senderId");
  s.SenderName = field("senderName");
  s.MessageID = field("messageId");
  s.ConfirmID = field("confirmId");
  s.JobID = field("jobId");
  s.JobName = field("jobName");
  s.SessionMode = field("sessionMode");
  s.TriggeredBy = field("triggeredBy");
  s.ParentSessionID = field("parentSessionId");
  s.ChildID = field("childId");
  s.ChildName = field("childName");
  s.Mode = field("mode");
  return s;
}

// Walks the content events in order and skips what it cannot show: items that are not objects,
// empty texts and unknown types. Content that is a plain string gives no blocks.
BlockList buildAssistantBlocks(const boost::json::value* content, std::string_view platform) {
  BlockList blocks;
  const boost::json::array* list = Arr(content);
  if (list == nullptr) return blocks;
  for (const boost::json::value& ev : *list) {
    const boost::json::object* e = ev.if_object();
    if (e == nullptr) continue;
    const std::string_view type = TypeOf(*e);
    if (type == "text") {
      const std::string_view text = Str(e, "text");
      if (text.empty()) continue;
      // Links are rewritten before the text is expanded, and expansion may turn one text into
      // several blocks.
      BlockList split = expandTextBlocks({textBlock(normalizeLocalFileMarkdownLinks(text, platform))});
      const boost::json::array* citations = Arr(e, "citations");
      // Citations belong to the text as a whole. Once it has split into several blocks, or become
      // something other than text, nothing here tells which piece they refer to, so they are left
      // off.
      if (citations != nullptr && !citations->empty() && split.size() == 1 && TypeOf(split[0]) == "text") {
        split[0]["citations"] = *citations;
      }
      for (Block& b : split) blocks.push_back(std::move(b));
    } else if (type == "image") {
      if (auto img = toImageBlock(Obj(e, "source"))) blocks.push_back(std::move(*img));
    } else if (type == "thinking") {
      const std::string_view thinking = Str(e, "thinking");
      if (thinking.empty()) continue;
      blocks.push_back(Block{{"type", "thinking"}, {"content", thinking}, {"collapsed", true}, {"autoCollapse", true}});
    } else if (type == "tool_use") {
      // The input is stored as text, not as an object. "running" is provisional: applyToolResults
      // and the last pass of ProjectSessionRecords work on the block afterwards.
      blocks.push_back(Block{{"type", "tool_use"},
                             {"toolUseId", Str(e, "id")},
                             {"name", Str(e, "name")},
                             {"input", encodeToolInput(Get(e, "input"))},
                             {"status", "running"},
                             {"collapsed", true},
                             {"autoCollapse", true}});
    }
  }
  return blocks;
}

// Callers take an empty result as "no override" and build from the record's content, so a list
// with no objects in it behaves like a missing one.
BlockList supplementDisplayBlocks(const boost::json::object* supplement) {
  BlockList out;
  const boost::json::array* list = Arr(supplement, "displayBlocks");
  if (list == nullptr) return out;
  for (const boost::json::value& e : *list) {
    if (const boost::json::object* b = e.if_object()) out.push_back(*b);
  }
  return out;
}

BlockList normalizeDisplayBlocks(const BlockList& blocks, std::string_view platform) {
  BlockList out = blocks;
  for (Block& b : out) {
    // The right side is a finished string before content is replaced, so the view into the old
    // text is not used after it is gone.
    if (TypeOf(b) == "text") b["content"] = normalizeLocalFileMarkdownLinks(Str(&b, "content"), platform);
  }
  return out;
}

// The user counterpart of normalizeDisplayBlocks. It also sanitizes each text, and drops a block
// whose text turns out blank, where the other function would keep it.
BlockList normalizeUserDisplayBlocks(const BlockList& blocks, std::string_view platform) {
  return MapTextBlocks(blocks, [&](const Block& b, BlockList& out) {
    const std::string text = SanitizePromptHistoryValue(Str(&b, "content"));
    if (IsBlank(text)) return;
    Block copy = b;
    copy["content"] = normalizeLocalFileMarkdownLinks(text, platform);
    out.push_back(std::move(copy));
  });
}

// Sources are tried by rank: display blocks replace everything else; otherwise images come first,
// then files, and the text last, taken from displayText or else from the content.
BlockList buildUserBlocks(const boost::json::value* content, const boost::json::object* supplement,
                          std::string_view platform) {
  // One display block is enough to settle it: the content is not consulted afterwards, even if
  // sanitizing empties the list.
  if (BlockList display = supplementDisplayBlocks(supplement); !display.empty()) {
    return normalizeUserDisplayBlocks(display, platform);
  }
  BlockList blocks;
  const boost::json::array* list = Arr(content);
  if (list != nullptr) {
    for (const boost::json::value& ev : *list) {
      const boost::json::object* e = ev.if_object();
      if (e == nullptr || TypeOf(*e) != "image") continue;
      if (auto img = toImageBlock(Obj(e, "source"))) blocks.push_back(std::move(*img));
    }
  }
  if (const boost::json::array* files = Arr(supplement, "fileBlocks")) {
    for (const boost::json::value& f : *files) {
      const boost::json::object* fo = f.if_object();
      if (fo == nullptr) continue;
      Block copy = *fo;
      // Overwrites whatever type the stored entry had, so it is handled as a file block from here
      // on.
      copy["type"] = "file";
      blocks.push_back(std::move(copy));
    }
  }
  auto addText = [&](std::string_view raw) {
    const std::string text = SanitizePromptHistoryValue(raw);
    if (!text.empty()) blocks.push_back(textBlock(normalizeLocalFileMarkdownLinks(text, platform)));
  };
  if (const std::string_view display = Str(supplement, "displayText"); !IsBlank(display)) {
    addText(base::TrimSpace(display));
    return blocks;
  }
  if (const boost::json::string* s = StrPtr(content)) {
    addText(*s);
  } else if (list != nullptr) {
    // Parts are trimmed, blank ones skipped and the rest joined by line breaks: "a ", " " and "b"
    // give "a\nb". Sanitizing runs once on the joined text, so it can see across parts.
    std::string joined;
    bool first = true;
    for (const boost::json::value& ev : *list) {
      const boost::json::object* e = ev.if_object();
      if (e == nullptr || TypeOf(*e) != "text") continue;
      const std::string_view t = base::TrimSpace(Str(e, "text"));
      if (t.empty()) continue;
      if (!first) joined.push_back('\n');
      joined.append(t);
      first = false;
    }
    addText(joined);
  }
  return blocks;
}

// Unlike the text in buildUserBlocks, nothing is trimmed or skipped: "a " and "" give "a \n".
// ProjectSessionRecords uses it to look for an A2UI submission, not for display.
std::string extractUserPlainText(const boost::json::value* content) {
  if (const boost::json::string* s = StrPtr(content)) return std::string(*s);
  const boost::json::array* list = Arr(content);
  if (list == nullptr) return "";
  std::string out;
  bool first = true;
  for (const boost::json::value& ev : *list) {
    const boost::json::object* e = ev.if_object();
    if (e == nullptr || TypeOf(*e) != "text") continue;
    if (!first) out.push_back('\n');
    out.append(Str(e, "text"));
    first = false;
  }
  return out;
}

// Works in passes: records become entries, or are folded into earlier ones or hidden; then quota
// failures are attached from the back, synthetic entries are merged in, and tool statuses are
// settled last, so they see the final order.
std::vector<SessionUIProjectionEntry> ProjectSessionRecords(const std::vector<UIProjectInputRecord>& records,
                                                            const SessionUIMeta* meta_in,
                                                            const UIProjectOptions& opts) {
  const std::string platform = opts.Platform.empty() ? std::string("darwin") : opts.Platform;
  const BlockedToolNotes notes = BlockedToolNotesForLang(opts.Lang);
  // Stands in for a null meta, so the lookups below need no separate case.
  static const SessionUIMeta kEmptyMeta;
  const SessionUIMeta& meta = meta_in != nullptr ? *meta_in : kEmptyMeta;

  std::vector<SessionUIProjectionEntry> entries;
  entries.reserve(records.size());
  // Holds indexes rather than pointers, since entries may reallocate. They stay right because this
  // loop only appends; the merge further down shifts positions, but targets is no longer used by
  // then.
  ToolTargets targets;

  for (std::size_t p = 0; p < records.size(); ++p) {
    const UIProjectInputRecord& record = records[p];
    auto decoded = base::ParseJSON(record.Message.view());
    if (!decoded || !decoded->is_object()) continue;
    const boost::json::object& message = decoded->get_object();
    const std::string_view role = Str(&message, "role");
    const boost::json::value* content = Get(&message, "content");

    // Counts positions in the input, including records that are skipped, so hiding one does not
    // renumber the next. With Offset 40 and p 2 the index is 42, and a record without an id
    // becomes "legacy-42".
    const std::int64_t index = static_cast<std::int64_t>(opts.Offset) + static_cast<std::int64_t>(p);
    const bool has_id = record.RecordID && !record.RecordID->empty();
    const std::string message_id = has_id ? *record.RecordID : "legacy-" + std::to_string(index);
    const std::string stable_id = has_id ? *record.RecordID : std::string();
    // Looked up by the display id, so a record known only as "legacy-42" can have a supplement
    // too.
    const boost::json::object* supplement = supplementFor(meta, message_id);

    SessionUIProjectionEntry entry;
    entry.RecordIndex = static_cast<double>(index);
    entry.RecordID = message_id;
    SessionUIChatMessage& m = entry.Message;
    m.ID = message_id;
    m.RecordID = stable_id;
    m.CreatedAt = parseISOTimestampMs(record.TS);
    if (supplement != nullptr) m.Source = normalizeMessageSource(Get(supplement, "source"));

    if (role == "assistant") {
      BlockList blocks = supplementDisplayBlocks(supplement);
      blocks = blocks.empty() ? buildAssistantBlocks(content, platform) : normalizeDisplayBlocks(blocks, platform);
      blocks = expandLocalFileMarkdownBlocks(blocks, opts.IncludeFileBlocks, platform);
      if (blocks.empty()) continue;
      std::optional<boost::json::object> feedback;
      if (const boost::json::value* f = Get(supplement, "memoryLearningFeedback"); !IsNullOrAbsent(f)) {
        feedback = normalizeMemoryLearningFeedback(f);
      }
      // Points into feedback, so the proposal block has to be built before feedback is moved into
      // the message.
      const boost::json::array* proposals = feedback ? Arr(&*feedback, "proposals") : nullptr;
      m.Blocks = withMemoryProposalBlock(std::move(blocks), proposals);
      if (feedback) m.MemoryLearningFeedback = std::move(*feedback);
      if (const std::string_view stop = Str(&message, "stop_reason"); !stop.empty()) {
        entry.AssistantStopReason = std::string(stop);
      }
      m.Role = "assistant";
      m.StartedAt = int64Field(supplement, "startedAt");
      m.EndedAt = int64Field(supplement, "endedAt");
      entries.push_back(std::move(entry));
      // Runs after the push, because the index of the entry is only then size minus one. If a tool
      // id turns up again, the later entry takes its place.
      for (const Block& b : entries.back().Message.Blocks) {
        const std::string_view type = TypeOf(b);
        const std::string_view id = Str(&b, "toolUseId");
        if ((type == "tool_use" || type == "structured_user_clarification") && !id.empty()) {
          targets[std::string(id)] = entries.size() - 1;
        }
      }
      continue;
    }

    // A stored prompt text wins over the content, even when it is empty.
    const boost::json::string* prompt = StrPtr(Get(supplement, "promptText"));
    m.A2UISubmission = parseA2UISubmission(prompt != nullptr ? std::string(*prompt) : extractUserPlainText(content));
    // Comes before the hiding checks and the block building: when it returns true, the record gets
    // no entry of its own.
    if (applyToolResults(entries, targets, role, content, supplement, notes)) continue;
    if (isLegacyDelegatedOutcomePrompt(role, content) || isChildOutcomeMessage(role, content) ||
        isStopHookFeedbackMessage(role, content)) {
      continue;
    }
    m.Blocks =
        expandLocalFileMarkdownBlocks(buildUserBlocks(content, supplement, platform), opts.IncludeFileBlocks, platform);
    if (m.Blocks.empty()) continue;
    // Only a literal true counts. Otherwise the member stays absent, and the message is treated as
    // the start of a turn in the quota pass.
    if (const boost::json::value* steer = Get(supplement, "midTurnSteer");
        steer && steer->is_bool() && steer->get_bool()) {
      m.MidTurnSteer = true;
    }
    // The stored role is not checked again, so any record that is not "assistant" and gets this
    // far is shown as the user's.
    m.Role = "user";
    entries.push_back(std::move(entry));
  }

  // Quota failures, from the last user message back. Synthetic messages are gathered with the
  // index they go before and merged in once, so a long session costs one pass.
  auto isTurnUser = [&](std::size_t i) {
    // A message sent to steer a running turn does not begin a new one, so the turn's quota failure
    // can reach past it.
    return entries[i].Message.Role == "user" && entries[i].Message.MidTurnSteer != true;
  };
  std::vector<std::pair<std::size_t, SessionUIProjectionEntry>> synthetic;
  std::size_t next_user = entries.size();
  for (std::size_t k = entries.size(); k-- > 0;) {
    if (!isTurnUser(k)) continue;
    // The turn covers the entries after k and before end. With user 0, assistants 1 and 2 and user
    // 3, the turn of user 0 has end 3 and its last assistant is 2.
    const std::size_t end = next_user;
    next_user = k;
    auto quota = isValidQuotaFailure(Get(supplementFor(meta, entries[k].RecordID), "quotaFailure"));
    if (!quota) continue;
    std::string text = QuotaFailureErrorMessage(opts.Lang, quota->scope, quota->reason);
    // end doubles as "none found", as it lies outside the searched range.
    std::size_t target = end;
    for (std::size_t j = end; j-- > k + 1;) {
      if (entries[j].Message.Role == "assistant") {
        target = j;
        break;
      }
    }
    if (target != end) {
      entries[target].Message.Error = std::move(text);
      entries[target].Message.QuotaFailure = std::move(quota->copy);
      continue;
    }
    SessionUIProjectionEntry quota_entry;
    // Half a step puts the entry between its neighbours: after user record 7 it gets 7.5, ahead of
    // record 8.
    quota_entry.RecordIndex = entries[k].RecordIndex + 0.5;
    quota_entry.RecordID = "quota:" + entries[k].RecordID;
    quota_entry.Message.ID = quota_entry.RecordID;
    quota_entry.Message.RecordID = quota_entry.RecordID;
    quota_entry.Message.Role = "assistant";
    quota_entry.Message.Error = std::move(text);
    quota_entry.Message.QuotaFailure = std::move(quota->copy);
    // end refers to positions before the merge and lies after any steering messages of the turn.
    synthetic.emplace_back(end, std::move(quota_entry));
  }
  if (!synthetic.empty()) {
    std::vector<SessionUIProjectionEntry> merged;
    merged.reserve(entries.size() + synthetic.size());
    auto next = synthetic.rbegin();  // gathered from the back, so ascending from rbegin
    // Goes one past the last entry so that a failure in the final turn, whose position equals the
    // size, is placed too. Users 0 and 1, both failing with no assistant, come out as user, quota,
    // user, quota.
    for (std::size_t i = 0; i <= entries.size(); ++i) {
      for (; next != synthetic.rend() && next->first == i; ++next) merged.push_back(std::move(next->second));
      if (i < entries.size()) merged.push_back(std::move(entries[i]));
    }
    entries = std::move(merged);
  }

  // Here a steering message does count as a later user message, unlike in the quota pass. The flag
  // is raised after the entry is handled, so a message does not count as later than itself.
  bool later_user = false;
  for (std::size_t k = entries.size(); k-- > 0;) {
    entries[k].Message.Blocks = finalizeToolStatusesAndRedact(std::move(entries[k].Message.Blocks), later_user);
    if (entries[k].Message.Role == "user") later_user = true;
  }
  return entries;
}

}  // namespace molvek::session
