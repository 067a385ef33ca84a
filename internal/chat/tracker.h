// The transcript of one chat run, rebuilt from its normalised events, and the finalisation
// that decides what the run leaves behind.
//
//   Tracker t = NewTracker(seed, "hello");
//   t.ApplyEvent(NormalizeWireEvent("text_delta", json::value("Hi")));
//   MessageList shown = t.Messages();            // stays as it is while the run goes on
//   FinalizeOutcome out = t.FinalizeRun(input);  // once, after the executor returned
//
// A delta changes only the trailing message, in place while no list handed out can see it;
// after Messages() the next change copies the list of references and that one message, so
// the cost of an event does not grow with the length of the conversation. The tracker has no
// lock: the run calls it under its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/chat/finalize.h"
#include "internal/chat/message.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {

// The text deltas of an attempt. They are only ever read joined, so they are kept joined (with
// their count): a long reply of short deltas costs its text, not a string per delta. The text
// is held in pieces of at most kPiece bytes, each sized once, so that a long reply neither
// carries the spare room of a buffer regrown by doubling nor is held twice while it is regrown.
struct TextDeltas {
  // A size the first piece reaches exactly by doubling from an empty string's room.
  static constexpr std::size_t kPiece = 15 << 12;
  std::vector<std::string> Pieces;
  std::size_t Count = 0;
  void push_back(std::string_view text) {
    Append(text);
    ++Count;
  }
  // Text of deltas counted already.
  void Append(std::string_view text) {
    if (text.empty()) return;
    if (Pieces.empty() || Pieces.back().size() + text.size() > std::max(kPiece, Pieces.back().capacity())) {
      Pieces.emplace_back();
      if (Pieces.size() > 1) Pieces.back().reserve(std::max(kPiece, text.size()));
    }
    Pieces.back() += text;
  }
  std::string Joined() const {
    std::size_t n = 0;
    for (const std::string& p : Pieces) n += p.size();
    std::string out;
    out.reserve(n);
    for (const std::string& p : Pieces) out += p;
    return out;
  }
  void clear() {
    std::vector<std::string>().swap(Pieces);
    Count = 0;
  }
  bool empty() const { return Count == 0; }
};

class Tracker {
 public:
  MessageList SeedMessages;
  std::optional<std::string> UserMessage;
  std::int64_t SeedCount = 0;
  // The streamed text deltas of the attempt; read them joined with StreamedText(), which adds
  // the run of them still held in the transcript's trailing text block.
  TextDeltas TextParts;
  bool SawMessageComplete = false;
  std::map<std::string, std::string, std::less<>> ToolInputBuffers;
  std::map<std::string, std::string, std::less<>> PendingToolCalls;
  bool SawToolExecutionStart = false;
  bool SawTextContinuation = false;
  bool ContinuationReplyOpen = false;
  bool ProviderIncompleteOutputRetained = false;
  bool PartialRecoveryBlocked = false;
  std::vector<std::string> DroppedIncompleteToolIDs;

  // The live transcript, to keep: later events do not change the list returned.
  MessageList Messages() const { return messages_.Share(); }
  // The live transcript for reading now, before the next event.
  const MessageList& CurrentMessages() const { return messages_.current(); }
  // Every text delta of the attempt, joined.
  std::string StreamedText() const;

  void Reset();
  // An absent event changes nothing.
  void ApplyEvent(const std::optional<NormalizedEvent>& event);
  void ApplyEvent(const NormalizedEvent& event);
  std::vector<std::string> PendingToolNames() const;
  std::vector<std::string> DropIncompleteToolCalls();

  FinalizeOutcome FinalizeRun(const FinalizeInput& in);
  MessageList RetainAuthoritativeTranscript(const MessageList& messages, std::string_view fallback) const;
  MessageList AlignTurnMessagesWithCanonical(const MessageList& turn, const MessageList& canonical) const;
  std::optional<RecoveredReply> RecoverFromPartialToolCall(const MessageList& result, const NoticeConfig& notices) const;
  std::optional<RecoveredReply> RecoverFromPartial(const MessageList& result, bool stopped,
                                                   const NoticeConfig& notices) const;

 private:
  friend Tracker NewTracker(MessageList seed, std::optional<std::string> user_message);

  IDSet pendingSet() const;
  MessageList recordedTurn() const;
  RecoveredReply attachTextToAuthoritative(const std::optional<MessageList>& authoritative, std::string text,
                                           bool added) const;
  std::size_t getOrCreateTrailingAssistant();
  void appendDelta(std::string_view type, const std::string& delta);
  void upsertToolUseMessage(const ToolCall& call);
  void startToolUse(const NormalizedEvent& ev);
  void inputDelta(const NormalizedEvent& ev);
  void forget(const ToolCall& call);

  // Bracket depth of each streamed tool input so far, so that a growing input is parsed only
  // when it can be complete rather than on every piece.
  struct InputScan {
    std::size_t scanned = 0;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    void Feed(std::string_view text);
    bool MayBeComplete() const { return depth == 0 && !in_string; }
  };

  // The latest deltas, while they are the tail of one text block of the transcript and nothing
  // else changed it: kept there only, and copied into TextParts before any other change, so a
  // streamed reply is not held twice.
  struct LiveText {
    std::size_t message = 0, block = 0, start = 0, size = 0;
  };
  std::optional<LiveText> live_;
  std::string_view liveText() const;
  void retireLiveText();

  MessageListEditor messages_;
  std::map<std::string, InputScan, std::less<>> input_scans_;
};

Tracker NewTracker(MessageList seed, std::optional<std::string> user_message);

// The JSON text of the tool result of a blocked call.
std::string buildBlockedToolResultContent(std::string_view source, std::string_view reason);
std::string blockedToolResultMessage(std::string_view source, std::string_view reason);
// The text when it is a terminal blocked result recorded earlier, else empty.
std::string preservedBlockedToolResult(std::string_view text);
// The parsed object of a streamed tool input, or none while it does not parse as one.
std::optional<boost::json::object> parseToolInputBuffer(std::string_view text);
std::optional<ContentBlock> findToolUseBlock(const MessageList& messages, std::string_view id);

}  // namespace molvek::chat
