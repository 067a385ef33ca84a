/*
 * Settles what a run leaves behind: the full transcript, the messages of its turn, the final reply
 * text and whether an error is raised. FinalizeRun drives this from the caller's result together
 * with what the Tracker recorded, namely its messages, pending tool calls and streamed text. When
 * a run failed or was stopped, the recovery methods build a usable reply from the best source left
 * and mark it with a notice. The free functions underneath take a message or list and return an
 * edited one, except for the two Apply functions, which replace the caller's list.
 */
#include "internal/chat/finalize.h"

#include "internal/base/strings.h"
#include "internal/chat/tracker.h"

namespace molvek::chat {

namespace json = boost::json;

namespace {

// The result is a view into the setting or the fallback, so it must not outlive either of them.
std::string_view orDefault(const std::string& set, std::string_view fallback) {
  return set.empty() ? fallback : std::string_view(set);
}

// Trimming the notice lets it match without its separator: "\n[cut]" is found in "hello [cut]". A
// blank notice is not treated as contained.
bool containsTrimmed(std::string_view text, std::string_view notice) {
  const std::string_view trimmed = base::TrimSpace(notice);
  return !trimmed.empty() && text.find(trimmed) != std::string_view::npos;
}

std::string textOf(const json::object& block) { return std::string(stringField(block, "text")); }

std::optional<std::size_t> lastAssistantIndex(const MessageList& messages) {
  // The index is tested before it is lowered, so the unsigned counter ends at zero without
  // wrapping and an empty list skips the loop.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (isAssistant(messages[i])) return i;
  }
  return std::nullopt;
}

MessageList withMessage(const MessageList& list, std::size_t i, Message m) {
  MessageListEditor e(list);
  e.Set(i, std::move(m));
  return e.Share();
}

MessageList withAppended(const MessageList& list, Message m) {
  MessageListEditor e(list);
  e.Append(std::move(m));
  return e.Share();
}

// The list must not be empty, or the index would wrap around.
MessageList withLastReplaced(const MessageList& list, Message m) { return withMessage(list, list.size() - 1, std::move(m)); }

// Only the content changes; the role, stop reason and other fields carry over from the copied
// message.
Message withBlocks(const Message& message, std::vector<ContentBlock> blocks) {
  Message m = message;
  m["content"] = blocksArray(std::move(blocks));
  return m;
}

// The message without the tool-use blocks of pending calls; a "tool_use" stop reason goes
// with them.
Message stripPendingToolCallsFromAssistant(const Message& message, const IDSet& pending) {
  std::vector<ContentBlock> kept;
  bool removed = false;
  for (ContentBlock& b : messageBlocks(message)) {
    if (blockType(b) == "tool_use" && pending.contains(stringField(b, "id"))) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(b));
  }
  // With nothing to remove, the message is returned as it came, so its content is not rebuilt from
  // blocks.
  if (!removed) return message;
  Message m = withBlocks(message, std::move(kept));
  if (stringField(m, "stop_reason") == "tool_use") m["stop_reason"] = nullptr;
  return m;
}

// The flag tells whether the warning was added. The pending calls are taken out in both cases, so
// a false flag does not mean the message is unchanged.
std::pair<Message, bool> appendToolCallWarningToAssistant(const Message& message, std::string_view warning,
                                                          const IDSet& pending) {
  Message stripped = stripPendingToolCallsFromAssistant(message, pending);
  std::vector<ContentBlock> blocks = messageBlocks(stripped);
  // Only a text block at the very end is extended. If another kind of block comes last, the
  // warning becomes a new block after it, which keeps the order of the content.
  if (!blocks.empty() && blockType(blocks.back()) == "text") {
    std::string text = textOf(blocks.back());
    const std::string_view trimmed = base::TrimSpace(warning);
    if (trimmed.empty() || text.find(trimmed) != std::string::npos) {
      return {withBlocks(stripped, std::move(blocks)), false};
    }
    blocks.back()["text"] = text + std::string(warning);
    return {withBlocks(stripped, std::move(blocks)), true};
  }
  // When stripping left no blocks, the warning opens the message, so the blanks meant to set it
  // off from earlier text are dropped.
  const std::string_view body = blocks.empty() ? trimLeftBlanks(warning) : warning;
  blocks.push_back(textBlock(body));
  return {withBlocks(stripped, std::move(blocks)), true};
}

// Fills each slot with the joined names: "{{tools}} cut off" with bash and grep gives "bash, grep
// cut off". Without names the word "tool" takes their place.
std::string fillTools(std::string_view warning, const std::vector<std::string>& names) {
  const std::string tools = names.empty() ? std::string("tool") : base::JoinStrings(names, ", ");
  std::string out;
  constexpr std::string_view kSlot = "{{tools}}";
  for (;;) {
    const std::size_t at = warning.find(kSlot);
    if (at == std::string_view::npos) break;
    out += warning.substr(0, at);
    out += tools;
    // The search moves on past the slot and does not look at inserted names, so a tool name that
    // contains the slot text cannot make the loop run forever.
    warning.remove_prefix(at + kSlot.size());
  }
  out += warning;
  return out;
}

// FinalMessage is unset when the list does not end in an assistant message. It is set with Added
// false when such a message exists but took no notice.
struct NoticeResult {
  MessageList Messages;
  std::optional<Message> FinalMessage;
  bool Added = false;
};

NoticeResult appendPartialNoticeToTrailingAssistant(const MessageList& messages, std::string_view notice) {
  if (!messages.empty() && isAssistant(messages.back())) {
    auto [m, added] = appendNoticeToLastTextBlock(messages.back(), notice);
    if (added) return {withLastReplaced(messages, m), m, true};
    return {messages, messages.back(), false};
  }
  return {messages, std::nullopt, false};
}

// A missing final message turns into a default Message, so callers first make sure the list ends
// in an assistant message.
RecoveredReply replyFrom(NoticeResult r) {
  return RecoveredReply{.Messages = std::move(r.Messages),
                        .FinalMessage = r.FinalMessage ? std::move(*r.FinalMessage) : Message(),
                        .AppendedNotice = r.Added};
}

// The turn is reduced to the recovered message alone. The reply is moved into the outcome last
// because the lines before it still read its messages.
void recoveredAfterFailure(FinalizeOutcome& out, RecoveredReply reply, std::string_view kind) {
  out.CanonicalMessages = reply.Messages;
  out.TurnMessages = MessageList::From({reply.FinalMessage});
  out.HasTurnMessages = true;
  out.RecoveryKind = std::string(kind);
  out.FinalReplyText = ExtractLatestAssistantReply(reply.Messages);
  out.Recovered = std::move(reply);
}

}  // namespace

// Like the three getters below, treats an empty setting as unset. The view may point into this
// config, which has to stay alive while it is used.
std::string_view NoticeConfig::partialReplyNotice() const {
  return orDefault(PartialReplyNotice, kDefaultPartialReplyNotice);
}
std::string_view NoticeConfig::continuationCutoffNotice() const {
  return orDefault(ContinuationCutoffNotice, kDefaultContinuationCutoffNotice);
}
std::string_view NoticeConfig::outputLimitExhaustedNotice() const {
  return orDefault(OutputLimitExhaustedNotice, kDefaultOutputLimitExhaustedNotice);
}
std::string_view NoticeConfig::partialToolCallWarning() const {
  return orDefault(PartialToolCallWarning, kDefaultPartialToolCallWarning);
}

// Walks back to the last text block that is not blank, passing over tool calls and blank texts
// behind it. Only that block is checked for the notice, and the message is returned unchanged if
// the notice is there or no such block exists.
std::pair<Message, bool> appendNoticeToLastTextBlock(const Message& message, std::string_view notice) {
  std::vector<ContentBlock> blocks = messageBlocks(message);
  for (std::size_t i = blocks.size(); i-- > 0;) {
    if (blockType(blocks[i]) != "text") continue;
    std::string text = textOf(blocks[i]);
    if (base::TrimSpace(text).empty()) continue;
    if (containsTrimmed(text, notice)) return {message, false};
    blocks[i]["text"] = text + std::string(notice);
    return {withBlocks(message, std::move(blocks)), true};
  }
  return {message, false};
}

// Does for streamed text, which has no blocks yet, what the function above does for a message.
std::pair<std::string, bool> appendNoticeToString(std::string_view text, std::string_view notice) {
  if (containsTrimmed(text, notice)) return {std::string(text), false};
  return {std::string(text) + std::string(notice), true};
}

MessageList stripRuntimeInjectedEmptyFallback(const MessageList& messages, std::string_view fallback) {
  const std::string_view fb = base::TrimSpace(fallback);
  if (messages.empty() || fallback.empty() || !isAssistant(messages.back())) return messages;
  // The whole visible text has to equal the fallback. A real answer that merely contains or ends
  // with the same words is left alone.
  if (base::TrimSpace(assistantVisibleText(messages.back())) != fb) return messages;
  std::vector<ContentBlock> kept;
  for (ContentBlock& b : messageBlocks(messages.back())) {
    // Blocks other than text are kept, so a message that also carries tool calls loses just the
    // fallback text.
    if (blockType(b) == "text" && base::TrimSpace(stringField(b, "text")) == fb) continue;
    kept.push_back(std::move(b));
  }
  MessageListEditor e(messages);
  // Without any blocks left the message itself goes, rather than staying behind as an empty
  // assistant turn.
  if (kept.empty()) {
    e.RemoveLast();
  } else {
    e.Set(e.size() - 1, withBlocks(messages.back(), std::move(kept)));
  }
  return e.Share();
}

// Cuts the fallback off the end of streamed text. With "EMPTY" as fallback, "Hello\n\nEMPTY \n"
// becomes "Hello", a text that is nothing but the fallback becomes empty, and one with the
// fallback in the middle is unchanged.
std::string stripEmptyFallbackFromText(std::string_view text, std::string_view fallback) {
  const std::string_view fb = base::TrimSpace(fallback);
  if (fb.empty()) return std::string(text);
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed == fb) return {};
  if (!trimmed.ends_with(fb)) return std::string(text);
  // Any trailing white space goes first, so that the cut lands exactly on the fallback even
  // when the text ends in white space beyond blanks and line breaks.
  std::string_view rest = trimRightSpace(text);
  rest.remove_suffix(fb.size());
  return std::string(trimRightBlanks(rest));
}

// Adds the tool results that the tracker recorded and the turn lacks, matched by tool_use_id. An
// empty turn is returned as it is and gains none.
MessageList InsertMissingRecordedToolResults(const MessageList& turn, const MessageList& recorded) {
  if (turn.empty()) return turn;
  IDSet answered;
  for (const Message& m : turn) {
    if (!isToolResultOnlyUserMessage(m)) continue;
    for (const ContentBlock& b : messageBlocks(m)) {
      const std::string_view id = stringField(b, "tool_use_id");
      if (!id.empty()) answered.emplace(id);
    }
  }
  MessageListEditor e(turn);
  for (const Message& m : recorded) {
    if (!isToolResultOnlyUserMessage(m)) continue;
    for (const ContentBlock& b : messageBlocks(m)) {
      const std::string id(stringField(b, "tool_use_id"));
      if (id.empty() || answered.contains(id)) continue;
      // Missing content is passed on as JSON null. The error flag is passed on only if it is a
      // boolean, so that an explicit false stays distinct from no flag.
      const json::value* content = b.if_contains("content");
      const json::value* is_error = b.if_contains("is_error");
      appendToolResultMessage(e, id, content != nullptr ? *content : json::value(nullptr),
                              is_error != nullptr && is_error->is_bool() ? std::optional<bool>(is_error->get_bool())
                                                                          : std::nullopt);
      // Marking the id here means a result recorded twice is added once.
      answered.insert(id);
    }
  }
  return e.Share();
}

// Looks at the latest assistant message even if other messages follow it. The exhausted flag
// forces the notice; otherwise the message's own stop reason must say that a length limit ended
// it. Returns true only when the list was replaced.
bool ApplyOutputLimitExhaustedNotice(MessageList& messages, bool exhausted, std::string_view notice) {
  const std::optional<std::size_t> at = lastAssistantIndex(messages);
  if (!at) return false;
  const std::string_view stop = stringField(messages[*at], "stop_reason");
  if (!exhausted && stop != "max_tokens" && stop != "length") return false;
  auto [m, added] = appendNoticeToLastTextBlock(messages[*at], notice);
  if (!added) return false;
  messages = withMessage(messages, *at, std::move(m));
  return true;
}

// All conditions must hold: the reply was continued, the message ended normally and its text still
// looks cut off. A normal stop reason alone would hide such a cut, which is why the text is
// examined.
bool ApplyContinuationCutoffNotice(MessageList& messages, bool continued, std::string_view notice) {
  const std::optional<std::size_t> at = lastAssistantIndex(messages);
  if (!at || !continued) return false;
  const Message& last = messages[*at];
  if (stringField(last, "stop_reason") != "end_turn" || !LooksTruncatedReplyEnd(assistantVisibleText(last))) {
    return false;
  }
  auto [m, added] = appendNoticeToLastTextBlock(last, notice);
  if (!added) return false;
  // The reference to the last message points into the list being replaced, so it is not used after
  // this assignment.
  messages = withMessage(messages, *at, std::move(m));
  return true;
}

// Prefers the last text block: "Checking" followed by "Done " gives "Done". If the last one is
// blank, all the texts are joined and trimmed, so "Answer" followed by " " still gives "Answer".
std::string ExtractLatestAssistantReply(const MessageList& messages) {
  const std::optional<std::size_t> at = lastAssistantIndex(messages);
  if (!at) return {};
  std::vector<std::string> parts;
  for (const ContentBlock& b : messageBlocks(messages[*at])) {
    const json::value* text = b.if_contains("text");
    if (blockType(b) == "text" && text != nullptr && text->is_string()) parts.emplace_back(text->get_string());
  }
  if (parts.empty()) return {};
  const std::string_view last = base::TrimSpace(parts.back());
  if (!last.empty()) return std::string(last);
  return std::string(base::TrimSpace(base::JoinStrings(parts, "")));
}

IDSet Tracker::pendingSet() const {
  IDSet ids;
  for (const auto& [id, name] : PendingToolCalls) ids.insert(id);
  return ids;
}

// Leaves out the seeded messages at the front of the recorded list, so only what this run added
// remains. A negative count is read as zero, and a list no longer than the seed gives an empty
// turn.
MessageList Tracker::recordedTurn() const {
  const MessageList& cur = messages_.current();
  const std::size_t seed = SeedCount < 0 ? 0 : static_cast<std::size_t>(SeedCount);
  if (cur.size() <= seed) return {};
  return cur.Tail(seed);
}

// The given list stays in charge, and the tracker is consulted only if that list has no trailing
// assistant text. At most one tracked message is added to the stripped list, which lets callers
// detect the addition by comparing sizes.
MessageList Tracker::RetainAuthoritativeTranscript(const MessageList& messages, std::string_view fallback) const {
  const IDSet pending = pendingSet();
  MessageList list = StripDanglingToolUsesFromTrailingAssistant(messages, pending);
  if (!fallback.empty()) list = stripRuntimeInjectedEmptyFallback(list, fallback);
  if (!trailingAssistantText(list).empty()) return list;
  // When a fallback is in play, a trailing assistant message without text is accepted as the end,
  // and no tracked message is put after it.
  if (!fallback.empty() && !list.empty() && isAssistant(list.back())) return list;
  MessageList tracked = messages_.current();
  if (!fallback.empty()) tracked = stripRuntimeInjectedEmptyFallback(tracked, fallback);
  if (!tracked.empty() && isAssistant(tracked.back())) {
    // The tracked message goes into a list of its own so that its unanswered calls can be stripped
    // without touching the rest. It is used only if visible text remains afterwards.
    MessageList alone = StripDanglingToolUsesFromTrailingAssistant(MessageList::From({tracked.back()}), pending);
    if (!alone.empty() && !base::TrimSpace(assistantVisibleText(alone.back())).empty()) {
      return withAppended(list, alone.back());
    }
  }
  return list;
}

MessageList Tracker::AlignTurnMessagesWithCanonical(const MessageList& turn, const MessageList& canonical) const {
  // An absent turn stays absent and is not filled from the canonical list or the tracker.
  if (turn.absent()) return {};
  MessageList list = StripDanglingToolUsesFromTrailingAssistant(turn, pendingSet());
  if (!trailingAssistantText(list).empty()) return list;
  if (!canonical.empty() && isAssistant(canonical.back()) && !trailingAssistantText(canonical).empty()) {
    const std::vector<std::string> ids = assistantToolUseIDs(canonical.back());
    IDSet turn_ids;
    for (const Message& m : list) {
      for (std::string& id : assistantToolUseIDs(m)) turn_ids.insert(std::move(id));
    }
    // If every call of the canonical message is already in the turn, appending that message would
    // repeat them. A message without calls gives an empty id list, which must not count as a
    // match, so its text is still appended.
    const bool all_in_turn =
        !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return turn_ids.contains(id); });
    if (!all_in_turn) return withAppended(list, canonical.back());
  }
  return RetainAuthoritativeTranscript(list, "");
}

// Returns nothing only when no call is pending. Otherwise it always produces a reply, at worst a
// new message that holds just the warning.
std::optional<RecoveredReply> Tracker::RecoverFromPartialToolCall(const MessageList& result,
                                                                  const NoticeConfig& notices) const {
  if (PendingToolCalls.empty()) return std::nullopt;
  const IDSet pending = pendingSet();
  std::vector<std::string> names = PendingToolNames();
  const std::string warning = fillTools(notices.partialToolCallWarning(), names);
  // Works only on a list that ends in an assistant message. The names are copied here because a
  // failed attempt is followed by others that need them too.
  auto attach = [&](const MessageList& list) -> std::optional<RecoveredReply> {
    if (list.empty() || !isAssistant(list.back())) return std::nullopt;
    auto [m, added] = appendToolCallWarningToAssistant(list.back(), warning, pending);
    // The message is copied into the list before the next initialiser moves it; members are
    // initialised in the order written.
    return RecoveredReply{.Messages = withLastReplaced(list, m),
                          .FinalMessage = std::move(m),
                          .Warning = warning,
                          .AppendedWarning = added,
                          .PendingTools = names};
  };
  MessageList base_list;
  if (!result.empty()) {
    MessageList list = StripDanglingToolUsesFromTrailingAssistant(result, pending);
    if (auto r = attach(list)) return r;
    MessageList retained = RetainAuthoritativeTranscript(list, "");
    // A longer list means the tracker supplied an assistant message to carry the warning. At the
    // same length there is nothing new to attach it to.
    if (retained.size() > list.size()) {
      if (auto r = attach(retained)) return r;
    }
    base_list = list;
  } else {
    MessageList list = StripDanglingToolUsesFromTrailingAssistant(messages_.current(), pending);
    if (auto r = attach(list)) return r;
    // Without recorded messages the input is rebuilt from the seed and the user message, so that
    // the warning still follows the question.
    base_list = list.empty() ? buildInputMessages(SeedMessages, UserMessage) : list;
  }
  json::array content;
  content.emplace_back(textBlock(trimLeftBlanks(warning)));
  Message m = newAssistantMessage(std::move(content));
  return RecoveredReply{.Messages = withAppended(base_list, m),
                        .FinalMessage = std::move(m),
                        .Warning = warning,
                        .AppendedWarning = true,
                        .PendingTools = std::move(names)};
}

// Adds the text as a new block to a trailing assistant message, whose other blocks stay, or else
// as a new message. Without an authoritative list the run's input serves as the base.
RecoveredReply Tracker::attachTextToAuthoritative(const std::optional<MessageList>& authoritative, std::string text,
                                                  bool added) const {
  MessageList base_list = authoritative ? *authoritative : buildInputMessages(SeedMessages, UserMessage);
  Message m;
  if (!base_list.empty() && isAssistant(base_list.back())) {
    std::vector<ContentBlock> blocks = messageBlocks(base_list.back());
    blocks.push_back(textBlock(text));
    m = withBlocks(base_list.back(), std::move(blocks));
    base_list = withLastReplaced(base_list, m);
  } else {
    json::array content;
    content.emplace_back(textBlock(text));
    m = newAssistantMessage(std::move(content));
    base_list = withAppended(base_list, m);
  }
  return RecoveredReply{.Messages = std::move(base_list), .FinalMessage = std::move(m), .AppendedNotice = added};
}

// Tries the sources in order of authority: the result's trailing text, the tracker's recorded text
// if there is no result, the streamed text, and for a stopped run the configured stopped reply.
std::optional<RecoveredReply> Tracker::RecoverFromPartial(const MessageList& result, bool stopped,
                                                          const NoticeConfig& notices) const {
  // The fallback text is stripped only for a stopped run; an empty view turns the stripping off in
  // the steps below.
  const std::string_view fallback = stopped ? std::string_view(notices.EmptyFallback) : std::string_view();
  MessageList base_list = messages_.current();
  if (!fallback.empty()) base_list = stripRuntimeInjectedEmptyFallback(base_list, fallback);
  // Left unset when the result is empty, which keeps "no result" apart from a result that has no
  // trailing text.
  std::optional<MessageList> authoritative;
  if (!result.empty()) authoritative = RetainAuthoritativeTranscript(result, fallback);
  const std::string_view notice = notices.partialReplyNotice();
  if (authoritative && !trailingAssistantText(*authoritative).empty()) {
    return replyFrom(appendPartialNoticeToTrailingAssistant(*authoritative, notice));
  }
  if (!authoritative && !trailingAssistantText(base_list).empty()) {
    return replyFrom(appendPartialNoticeToTrailingAssistant(
        StripDanglingToolUsesFromTrailingAssistant(base_list, pendingSet()), notice));
  }
  const std::string streamed = stripEmptyFallbackFromText(StreamedText(), fallback);
  if (base::TrimSpace(streamed).empty()) {
    if (stopped && !notices.StoppedReply.empty()) {
      return attachTextToAuthoritative(authoritative, notices.StoppedReply, false);
    }
    return std::nullopt;
  }
  // A completed message means the stream was not cut off, so its text is not presented as partial
  // unless the user stopped the run.
  if (SawMessageComplete && !stopped) return std::nullopt;
  auto [text, added] = appendNoticeToString(streamed, notice);
  return attachTextToAuthoritative(authoritative, std::move(text), added);
}

// Two paths lead through here. A failed executor is handled first and returns from its own branch;
// any other run has its lists repaired, is then recovered or given notices, and is finally settled
// with or without an error.
FinalizeOutcome Tracker::FinalizeRun(const FinalizeInput& in) {
  // These flags are only raised here and not lowered, so a condition the tracker noted earlier
  // survives an input that does not mention it.
  if (in.ProviderIncompleteOutputRetained) ProviderIncompleteOutputRetained = true;
  if (in.PartialRecoveryBlocked) PartialRecoveryBlocked = true;
  if (in.SawTextContinuation) SawTextContinuation = true;

  FinalizeOutcome out;
  out.TrackerMessageCount = static_cast<std::int64_t>(messages_.size());
  out.PendingToolNames = PendingToolNames();
  out.DroppedIncompleteToolIDs = DroppedIncompleteToolIDs;

  if (in.ExecutorFailed) {
    if (in.UserStopped) {
      std::optional<RecoveredReply> r = RecoverFromPartial(in.Messages, true, in.Notices);
      if (r && !PartialRecoveryBlocked) {
        recoveredAfterFailure(out, std::move(*r), kRecoveryUserStopped);
        return out;
      }
    }
    // A user stop does not reach these recoveries, so a stopped run is not labelled as a partial
    // reply. Tool calls come first: the partial-reply path is tried only when no call is pending.
    if (!PartialRecoveryBlocked && !ProviderIncompleteOutputRetained && !in.UserStopped) {
      if (std::optional<RecoveredReply> r = RecoverFromPartialToolCall(in.Messages, in.Notices)) {
        recoveredAfterFailure(out, std::move(*r), kRecoveryPartialToolCall);
        return out;
      }
      if (std::optional<RecoveredReply> r = RecoverFromPartial(in.Messages, false, in.Notices)) {
        recoveredAfterFailure(out, std::move(*r), kRecoveryPartialReply);
        return out;
      }
    }
    if (PartialRecoveryBlocked) {
      out.BlockPartialRecovery = true;
      out.EmitSuppressedErrorEnd = true;
    }
    // Nothing could be recovered, so the recorded turn is kept next to the error, and the turn is
    // marked as present only if it holds messages.
    MessageList turn = RetainAuthoritativeTranscript(recordedTurn(), "");
    if (!turn.empty()) {
      out.TurnMessages = std::move(turn);
      out.HasTurnMessages = true;
    }
    // The tracker's list stands in when the executor returned no messages.
    out.CanonicalMessages = RetainAuthoritativeTranscript(in.Messages.empty() ? messages_.current() : in.Messages, "");
    out.ShouldThrowError = true;
    out.ErrorMessage = in.Error;
    out.FinalReplyText = ExtractLatestAssistantReply(out.CanonicalMessages);
    return out;
  }

  MessageList canonical = in.Messages;
  // Messages count as a turn even if the caller did not set the flag, while the flag alone marks a
  // turn that may be empty.
  bool has_turn = in.HasTurnMessages || !in.TurnMessages.empty();
  MessageList turn;
  if (has_turn) turn = InsertMissingRecordedToolResults(in.TurnMessages, recordedTurn());
  bool used_canonical = true;
  if (ProviderIncompleteOutputRetained) {
    MessageList retained = RetainAuthoritativeTranscript(canonical, "");
    // The turn is aligned with the retained list before that list is moved away, so both end in
    // the same kept output where possible.
    if (has_turn) turn = AlignTurnMessagesWithCanonical(turn, retained);
    // A changed length shows that the transcript is no longer the caller's own.
    used_canonical = retained.size() == canonical.size();
    canonical = std::move(retained);
  }

  // Retained incomplete output rules out stop recovery, so such a run takes the notice branch
  // below even if it was aborted.
  const bool stop_recovery = (in.EndReason == "aborted" || in.UserStopped) && !ProviderIncompleteOutputRetained;
  if (stop_recovery) {
    if (std::optional<RecoveredReply> r = RecoverFromPartial(canonical, true, in.Notices)) {
      canonical = r->Messages;
      if (has_turn) {
        const std::optional<std::size_t> at = lastAssistantIndex(turn);
        // If the result was empty or ended in an assistant message, the recovered message takes
        // the place of the turn's latest one. Otherwise it is new and goes at the end. The input
        // is checked because canonical already holds the recovered list by now.
        if (at && (in.Messages.empty() || isAssistant(in.Messages.back()))) {
          turn = withMessage(turn, *at, r->FinalMessage);
        } else {
          turn = withAppended(turn, r->FinalMessage);
        }
      } else {
        turn = MessageList::From({r->FinalMessage});
        has_turn = true;
      }
      out.RecoveryKind = std::string(kRecoveryUserStopped);
      out.Recovered = std::move(r);
      used_canonical = false;
    }
  } else {
    const bool exhausted = in.EndReason == "error" && ProviderIncompleteOutputRetained;
    const std::string_view limit_notice = in.Notices.outputLimitExhaustedNotice();
    out.AppendedOutputLimitNotice = ApplyOutputLimitExhaustedNotice(canonical, exhausted, limit_notice);
    // The turn is edited separately to match the transcript, but the outcome's flag reports only
    // what happened to the transcript.
    if (has_turn) ApplyOutputLimitExhaustedNotice(turn, exhausted, limit_notice);
    // A run that ended in error is not given the cutoff notice.
    if (in.EndReason != "error") {
      const std::string_view cutoff = in.Notices.continuationCutoffNotice();
      out.AppendedCutoffNotice = ApplyContinuationCutoffNotice(canonical, SawTextContinuation, cutoff);
      if (has_turn) ApplyContinuationCutoffNotice(turn, SawTextContinuation, cutoff);
    }
  }

  // Captures by reference, so it stores the turn as it stands at the call. The reply text is read
  // from the transcript after the move into the outcome.
  auto settle = [&](MessageList messages) {
    out.CanonicalMessages = std::move(messages);
    out.TurnMessages = turn;
    out.HasTurnMessages = has_turn;
    out.FinalReplyText = ExtractLatestAssistantReply(out.CanonicalMessages);
  };
  // A stopped run ends here without raising an error, even if its end reason is "error" or nothing
  // could be recovered.
  if (in.EndReason != "error" || stop_recovery) {
    out.UsedCanonicalBasis = used_canonical;
    settle(std::move(canonical));
    return out;
  }

  const std::string error_text = in.Error.empty() ? std::string(kChatRunFailed) : in.Error;
  // Moves the transcript out, so it may run only once; each path that calls it returns straight
  // afterwards.
  auto fail = [&] {
    out.UsedCanonicalBasis = used_canonical;
    out.ShouldThrowError = true;
    out.ErrorMessage = error_text;
    settle(std::move(canonical));
  };
  if (ProviderIncompleteOutputRetained) {
    out.EmitSuppressedErrorEnd = true;
    fail();
    return out;
  }
  // Sets the tracker's own flag as well as the outcome's, which makes the check below skip
  // recovery and keeps it blocked for later calls on this tracker.
  if (in.ErrorRetryReason == "provider_protocol") {
    PartialRecoveryBlocked = true;
    out.BlockPartialRecovery = true;
    out.EmitSuppressedErrorEnd = true;
  }
  if (!PartialRecoveryBlocked) {
    // Recovery starts from the caller's messages and not from the transcript edited above, so
    // notices added there do not end up in the recovered reply.
    std::optional<RecoveredReply> r = RecoverFromPartialToolCall(in.Messages, in.Notices);
    std::string_view kind = kRecoveryPartialToolCall;
    if (!r) {
      r = RecoverFromPartial(in.Messages, false, in.Notices);
      kind = kRecoveryPartialReply;
    }
    if (r) {
      out.UsedCanonicalBasis = false;
      out.RecoveryKind = std::string(kind);
      // The messages are copied here because the whole reply is moved into the outcome on the next
      // line.
      settle(r->Messages);
      out.Recovered = std::move(r);
      return out;
    }
  }
  // Reached when recovery is blocked or found nothing to show; the error is then raised together
  // with the settled transcript.
  fail();
  return out;
}

}  // namespace molvek::chat
