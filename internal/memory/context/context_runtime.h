// One run's context frame carried through the turn loop: before every model request the
// frame is prepared again, checked against the one before (evidence may not silently change
// under the conversation), a receipt of what the request carries is recorded, derived history
// is redacted when the evidence moved, and the rendered frame is placed at a stable place in
// the history that the session's anchor log remembers across runs.
//
//   auto rt = NewContextRuntime(frame, host, scope, nullptr);
//   params.ProjectMessages = [&](auto& ctx, auto& msgs) { return (*rt)->PrepareMessages(ctx, msgs); };
//   params.AfterCompaction = [&](int c, int r, int b) { (*rt)->AfterCompaction(c, r, b); };
//
// Only the frame is shared (Snapshot may be read from another task); everything else is used
// from the run's own task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/context/context_frame.h"
#include "internal/memory/context/context_frame_store.h"
#include "internal/provider/messages.h"

namespace molvek::memory {

inline constexpr std::string_view kAssistantWithheld = "[Earlier generated context withheld after evidence invalidation.]";
inline constexpr std::string_view kSummaryWithheld =
    "[Earlier generated summary invalidated. Use current evidence; do not replay completed external actions.]";
inline constexpr std::string_view kToolResultWithheld =
    "[Completed tool result withheld after context invalidation. Do not replay the action.]";
inline constexpr std::string_view kFrameWithheld = "[Earlier context frame withheld after evidence invalidation.]";

struct ContextScope {
  std::string SessionsDir;
  std::string SessionID;
  std::int64_t WindowOffset = 0;
  bool PersistFrameStore = false;
  std::vector<std::string> HistoryRecordIDs;
  bool HasHistoryRecordID = false;
};

struct historyRedaction {
  std::optional<ContextFrame> previous;  // canonical basis of the last observed frame
  std::int64_t redactedThrough = 0;      // relative to the current window
  std::int64_t windowOffset = 0;
  bool redactSummary = false;
  std::uint64_t epoch = 0;
};

using ContextNowFunc = std::function<std::uint64_t()>;

class ContextRuntime {
 public:
  ContextRuntime(ContextFrame frame, std::shared_ptr<ContextHost> host, ContextNowFunc now)
      : frame_(std::move(frame)), host_(std::move(host)), nowMS_(std::move(now)) {}

  ContextFrame Snapshot();
  base::Result<ContextFrame> Refresh(const base::Context& ctx);
  bool ObserveHistory(const ContextFrame& frame, std::int64_t messageCount);
  std::vector<provider::Message> ProjectHistory(const std::vector<provider::Message>& messages) const;
  base::Result<std::vector<provider::Message>> PrepareMessages(const base::Context& ctx,
                                                               const std::vector<provider::Message>& messages);
  base::Result<std::vector<provider::Message>> PrepareMessagesForHistory(
      const base::Context& ctx, const std::vector<provider::Message>& messages, std::int64_t historyCount,
      const std::vector<std::string>& recordIDs);
  void AfterCompaction(int compacted, int recent, int before);

  // Inserts the frame messages; may append to and rewrite the anchor log.
  std::vector<provider::Message> projectFrameHistory(std::vector<provider::Message> messages,
                                                     const std::string& rendered, std::int64_t historyCount,
                                                     bool useIDs, const std::vector<std::string>& recordIDs);

  const historyRedaction& history() const { return history_; }
  historyRedaction& mutableHistory() { return history_; }
  const std::vector<contextAnchor>& anchors() const { return anchors_; }
  const std::optional<frameStore>& store() const { return store_; }
  const std::vector<std::string>& recordIDs() const { return recordIDs_; }
  bool hasIDs() const { return hasIDs_; }

 private:
  friend base::Result<std::unique_ptr<ContextRuntime>> NewContextRuntime(ContextFrame frame,
                                                                         std::shared_ptr<ContextHost> host,
                                                                         const std::optional<ContextScope>& scope,
                                                                         ContextNowFunc now);
  base::Result<std::vector<provider::Message>> prepare(const base::Context& ctx,
                                                       const std::vector<provider::Message>& messages,
                                                       std::int64_t historyCount, bool useIDs,
                                                       const std::vector<std::string>& recordIDs);
  void scrub(std::uint64_t epoch);
  void saveRedaction();
  // A stored anchor, or one for this run only when the log refused it.
  contextAnchor appendAnchor(const anchorCoordinate& coordinate, const std::string& rendered);
  std::vector<provider::Message> placeByRecord(std::vector<provider::Message> messages,
                                               const std::string& rendered, const std::vector<std::string>& ids);
  std::vector<provider::Message> placeByIndex(std::vector<provider::Message> messages,
                                              const std::string& rendered, std::int64_t historyCount);

  std::mutex mu_;
  ContextFrame frame_;
  std::shared_ptr<ContextHost> host_;
  historyRedaction history_;
  std::string redactPath_;
  std::string savedRedaction_;  // the text last written to redactPath_
  std::vector<contextAnchor> anchors_;
  std::uint64_t prepared_ = 0;
  std::optional<frameStore> store_;
  std::vector<std::string> recordIDs_;
  bool hasIDs_ = false;
  ContextNowFunc nowMS_;
};

// Fails with the frame's validation error; a null clock is nowUnixMilli.
base::Result<std::unique_ptr<ContextRuntime>> NewContextRuntime(ContextFrame frame, std::shared_ptr<ContextHost> host,
                                                                const std::optional<ContextScope>& scope,
                                                                ContextNowFunc now);

std::uint64_t nowUnixMilli();
bool isCompactionSummary(const provider::Message& m);
bool isGovernanceReceipt(const provider::ToolResultContent& content);
// Every message replaced by its placeholder form; turn structure and tool call ids stay.
std::vector<provider::Message> redactDerivedHistory(const std::vector<provider::Message>& messages);
// The index of the latest user turn, if any.
std::optional<std::size_t> latestUserTurn(const std::vector<provider::Message>& messages);
std::optional<std::size_t> resolveAnchorPosition(const anchorCoordinate& c,
                                                 const std::vector<provider::Message>& messages,
                                                 const std::vector<std::string>& ids);
anchorCoordinate anchorTarget(const std::vector<provider::Message>& messages, const std::vector<std::string>& ids);

}  // namespace molvek::memory
