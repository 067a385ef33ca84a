// The chat run manager: every chat run of a local engine. A run executes on a task of its
// own once its session's slot is free, turns each event it emits into a numbered frame kept
// in its history and offered to live subscribers, follows its transcript, is finalised into
// a status and an end reason, and ends with a chat.done frame carrying its final snapshot.
// Finished runs stay readable until 64 newer runs have finished.
//
//   auto mgr = NewManager({.Executor = exec});
//   Result<RunSnapshot> run = mgr->StartRun(ctx, {.SessionID = "s1", .UserMessage = "hi"});
//   Result<FrameSubscription> sub = mgr->Subscribe(run->RunID, 0);
//   for (FramePtr f : sub->Replay) ...;           // every frame so far
//   while (auto f = sub->Frames->Recv(ctx)) ...;  // then the live ones, up to chat.done
//
// Frames are immutable and shared: a FramePtr is as good as a copy. Subscriber queues hold
// 256 frames and are never waited on: a reader that falls that far behind finds its queue
// closed and subscribes again from the last number it received.
//
// Lock order: the manager's lock before a run's lock, never the other way round. The
// executor, the handlers, the cancel functions and the finished callback run with no lock
// held.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/chat/finalize.h"
#include "internal/chat/message.h"
#include "internal/chat/normalize.h"
#include "internal/chat/session_slot.h"

namespace molvek::chat {

using RunStatus = std::string;
inline constexpr std::string_view kRunStatusRunning = "running";
inline constexpr std::string_view kRunStatusCompleted = "completed";
inline constexpr std::string_view kRunStatusAborted = "aborted";
inline constexpr std::string_view kRunStatusError = "error";

using RunTrustLevel = std::string;
inline constexpr std::string_view kRunTrustOwner = "owner";
inline constexpr std::string_view kRunTrustBot = "bot";

// The last frame of every run; its raw data is the final snapshot.
inline constexpr std::string_view kChatDoneEvent = "chat.done";
inline constexpr std::size_t kSubscriberQueueSize = 256;
inline constexpr std::size_t kDefaultMaxRetained = 64;

const base::Error& ErrRunNotFound();      // "chat run not found"
const base::Error& ErrRunNotActive();     // "chat run is not active"
const base::Error& ErrInvalidRequest();   // "invalid chat request"
const base::Error& ErrRunnerMissing();    // "chat run executor unavailable"
const base::Error& ErrSteerMissing();     // "chat steer handler unavailable"
const base::Error& ErrSteerConflict();    // "chat steer conflict"
const base::Error& ErrSteerRejected();    // "chat steer rejected"
const base::Error& ErrToolReplyFailed();  // "chat tool result handler unavailable"
// A tool result for an execution id that nothing waits for.
const base::Error& ErrUnknownToolExecution();  // "unknown tool execution id"

// An instant written in UTC as RFC 3339 with up to nine fraction digits.
struct UTCTime {
  base::SysTime Time{};
  friend bool operator==(const UTCTime&, const UTCTime&) = default;
};

struct CompactionCheckpoint {
  std::string Summary;
  std::int64_t CompactedMessageCount = 0;
  std::string CompactedRecordHash;
  friend bool operator==(const CompactionCheckpoint&, const CompactionCheckpoint&) = default;
};

using AgentResultMap = std::map<std::string, base::RawJSON>;

struct StartRunRequest {
  std::string RunID;
  std::string SessionID;
  MessageList SeedMessages;
  std::optional<std::string> UserMessage;
  NoticeConfig Notices;
  base::RawJSON AgentParams;
  // Set only by in-process callers; never read from JSON.
  RunTrustLevel TrustLevel;
  std::string SourceChannel;
  // The principal whose request started the run; set only by in-process callers.
  std::string Principal;
};

// Who asks about a run: a principal reaches only the runs it started, the host itself
// (nullopt) every run.
using RunCaller = std::optional<std::string_view>;

struct RunSnapshot {
  std::string RunID;
  std::string SessionID;
  RunStatus Status;
  std::string EndReason;
  std::string Error;
  UTCTime StartedAt;
  std::optional<UTCTime> FinishedAt;
  std::optional<std::int64_t> LastTurn;
  MessageList Messages;
  MessageList TurnMessages;
  std::optional<chat::CompactionCheckpoint> CompactionCheckpoint;
  std::optional<FinalizeOutcome> Finalize;
  AgentResultMap AgentResult;
};

struct EventFrame {
  std::uint64_t Seq = 0;
  std::string RunID;
  std::string SessionID;
  std::string Event;
  std::string OwnerID;
  std::optional<NormalizedEvent> Normalized;
  base::RawJSON RawData;
  UTCTime Timestamp;
};
using FramePtr = std::shared_ptr<const EventFrame>;
using FrameQueue = base::Chan<FramePtr>;

// The frames after a number, in order, made one by one as they are read from the run's
// backlog (a late reader of a long run does not get a copy of every frame at once).
class FrameReplay {
 public:
  using Getter = std::function<FramePtr(std::uint64_t seq)>;
  FrameReplay() = default;
  // Frames first to last (none when last < first), each from get.
  FrameReplay(std::uint64_t first, std::uint64_t last, Getter get)
      : first_(first), count_(last >= first ? last - first + 1 : 0), get_(std::move(get)) {}

  class iterator {
   public:
    using value_type = FramePtr;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    FramePtr operator*() const { return r_->operator[](i_); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    friend class FrameReplay;
    iterator(const FrameReplay* r, std::size_t i) : r_(r), i_(i) {}
    const FrameReplay* r_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  FramePtr operator[](std::size_t i) const { return get_(first_ + i); }
  FramePtr front() const { return (*this)[0]; }
  FramePtr back() const { return (*this)[count_ - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }
  // Every frame at once.
  operator std::vector<FramePtr>() const { return {begin(), end()}; }

 private:
  std::uint64_t first_ = 1;
  std::size_t count_ = 0;
  Getter get_;
};

struct FrameSubscription {
  // The frames after the number asked for, in order.
  FrameReplay Replay;
  // Later frames; closed at the end of the run, on overflow or by Unsubscribe. Already
  // closed for a run that has ended.
  std::shared_ptr<FrameQueue> Frames;
  // May be called any number of times, from any thread.
  std::function<void()> Unsubscribe;
};

struct ExecutionResult {
  std::string SessionID;
  MessageList Messages;
  MessageList TurnMessages;
  bool HasTurnMessages = false;
  std::string EndReason;
  std::string Error;
  std::string ErrorRetryReason;
  std::optional<chat::CompactionCheckpoint> CompactionCheckpoint;
  AgentResultMap AgentResult;  // empty: none
  // The run failed around its model loop (its turn could not be stored, say): what it streamed
  // is not recovered into a completed reply.
  bool PartialRecoveryBlocked = false;
  // Started on a task of its own once the run has ended.
  std::function<void()> After;
};

// What an executor returns: the result, which counts also when the executor failed, and
// the failure.
struct ExecutionOutcome {
  ExecutionResult Result;
  std::optional<base::Error> Err;
};

struct SteerRequest {
  std::string SteerID;
  std::string Prompt;
  std::optional<std::int64_t> ExpectedTurnID;
};

struct SteerResponse {
  std::string RunID;
  std::string SteerID;
  std::string Status;
};

struct ToolResultRequest {
  std::string RequestID;
  std::vector<ContentBlock> Content;
  bool IsError = false;
  std::string Error;
};

struct ActiveSessionInfo {
  std::string SessionID;
  std::string RunID;
  RunStatus Status;
  UTCTime StartedAt;
  std::optional<std::int64_t> LastTurn;
};

struct ActiveRunInfo {
  std::string RunID;
  RunTrustLevel TrustLevel;
  std::string SourceChannel;
};

// Event data is the event's value as a plain JSON document; null stands for no data.
using EmitFunc = std::function<void(std::string_view event, const boost::json::value& data)>;
using OwnedEmitFunc =
    std::function<void(std::string_view owner_id, std::string_view event, const boost::json::value& data)>;

using RunExecutor = std::function<ExecutionOutcome(const base::Context& ctx, std::string_view run_id,
                                                   const base::RawJSON& agent_params, const EmitFunc& emit)>;
using SteerHandler = std::function<base::Result<std::string>(
    const base::Context& ctx, std::string_view run_id, std::string_view steer_id, std::string_view prompt,
    std::optional<std::int64_t> expected_turn)>;
using ToolResultHandler = std::function<base::Status(const base::Context& ctx, const ToolResultRequest& req)>;
// How the request-side operations reach the engine's methods: the raw JSON result.
using RPCDispatcher = std::function<base::Result<base::RawJSON>(const base::Context& ctx, std::string_view method,
                                                                const boost::json::value* params)>;

// The owned emit function of a run travels in its context, so that events a run loop
// forwards on behalf of another request keep that request's id as their owner.
base::Context WithOwnedEmit(const base::Context& ctx, OwnedEmitFunc emit);
// Nothing when the context carries none.
const OwnedEmitFunc* OwnedEmitFrom(const base::Context& ctx);

// "chat-" and 24 lower-case hexadecimal digits.
std::string newRunID();

// Whether a cancel function (the context's own or a parent's) ended the context; a passed
// deadline does not count.
bool cancelledByCall(const base::Context& ctx);

struct ManagerOptions {
  RunExecutor Executor;  // required by StartRun
  SteerHandler Steer;    // required by Steer
  ToolResultHandler ToolResult;  // required by SubmitToolResult
  // Called once for every finished run, on the run's task, before the done signal.
  std::function<void(const RunSnapshot&)> OnFinished;
  std::size_t MaxRetained = kDefaultMaxRetained;  // 0: the default
  const base::Clock* Clock = nullptr;              // null: the system clock
};

struct Run;

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Cancels every run and waits for the run tasks and their after-run work.
  ~Manager();

  // The snapshot of the new run, taken once its task has started; ErrRunnerMissing without
  // an executor. A run id already known replaces the earlier record.
  base::Result<RunSnapshot> StartRun(const base::Context& ctx, StartRunRequest req);
  // A run of another principal is not found, as an unknown one.
  base::Result<RunSnapshot> GetRun(std::string_view run_id, RunCaller caller = std::nullopt) const;
  // Closed once the run has completely ended; nothing for a run id that is not held.
  std::optional<base::Signal> Done(std::string_view run_id) const;
  base::Result<FrameSubscription> Subscribe(std::string_view run_id, std::uint64_t after_seq,
                                            RunCaller caller = std::nullopt);
  // A run of another principal is not found, as an unknown one.
  base::Result<SteerResponse> Steer(const base::Context& ctx, std::string_view run_id, const SteerRequest& req,
                                    RunCaller caller = std::nullopt);
  base::Status CancelRun(std::string_view run_id);
  // The snapshot once the run has ended or 3 s have passed.
  base::Result<RunSnapshot> Stop(std::string_view run_id, RunCaller caller = std::nullopt);
  // An empty run id reaches the handler without any lookup.
  base::Status SubmitToolResult(const base::Context& ctx, std::string_view run_id, const ToolResultRequest& req,
                                RunCaller caller = std::nullopt);
  std::optional<ActiveRunInfo> ActiveRunForSession(std::string_view session_id) const;
  std::optional<std::string> ActiveRunIDForSession(std::string_view session_id) const;
  // In no defined order; only the caller's own runs.
  std::vector<ActiveSessionInfo> ActiveSessions(RunCaller caller = std::nullopt) const;
  base::Result<SlotRelease> AcquireSessionSlot(const base::Context& ctx, std::string_view session_id);
  // Cancels every run without waiting; the manager stays usable.
  void Close();
  // Waits until every run known now has finished (its chat.done frame sent to its
  // subscribers), or ctx ends; true when they all did.
  bool WaitRunsDone(const base::Context& ctx) const;

 private:
  std::shared_ptr<Run> find(std::string_view run_id, RunCaller caller = std::nullopt) const;
  void driveRun(const std::shared_ptr<Run>& run, const base::RawJSON& agent_params);
  void markCompleted(const Run& run);
  base::SysTime now() const;

  RunExecutor executor_;
  SteerHandler steerFn_;
  ToolResultHandler toolReplyFn_;
  std::size_t maxRetained_;
  std::function<void(const RunSnapshot&)> onFinished_;
  const base::Clock& clock_;

  mutable std::shared_mutex mu_;  // runs_, completedOrder_, activeSessions_
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  std::deque<std::string> completedOrder_;
  std::map<std::string, std::string, std::less<>> activeSessions_;

  std::unique_ptr<sessionFIFOQueue> sessionQueue_;
  base::TaskGroup tasks_;  // last: run tasks use everything above
};

std::shared_ptr<Manager> NewManager(ManagerOptions options);

}  // namespace molvek::chat

namespace molvek::base {

template <>
struct JsonCodec<chat::UTCTime> {
  static void Write(JsonWriter& w, const chat::UTCTime& v);
  static Status Read(JsonDecoder& d, chat::UTCTime& v);
  static std::string TypeName() { return "time.Time"; }
};

template <>
struct JsonFields<chat::CompactionCheckpoint> {
  using T = chat::CompactionCheckpoint;
  static constexpr std::string_view kName = "CompactionCheckpoint";
  static constexpr auto kFields = std::make_tuple(
      JsonField("summary", &T::Summary), JsonField("compactedMessageCount", &T::CompactedMessageCount),
      JsonField("compactedRecordHash", &T::CompactedRecordHash, kOmitEmpty));
};

template <>
struct JsonFields<chat::StartRunRequest> {
  using T = chat::StartRunRequest;
  static constexpr std::string_view kName = "StartRunRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::RunID, kOmitEmpty), JsonField("session_id", &T::SessionID, kOmitEmpty),
      JsonField("seed_messages", &T::SeedMessages, kOmitEmpty), JsonField("user_message", &T::UserMessage, kOmitEmpty),
      JsonField("notices", &T::Notices), JsonField("agent_params", &T::AgentParams, kOmitEmpty));
};

template <>
struct JsonFields<chat::RunSnapshot> {
  using T = chat::RunSnapshot;
  static constexpr std::string_view kName = "RunSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("run_id", &T::RunID), JsonField("session_id", &T::SessionID, kOmitEmpty),
      JsonField("status", &T::Status), JsonField("end_reason", &T::EndReason, kOmitEmpty),
      JsonField("error", &T::Error, kOmitEmpty), JsonField("started_at", &T::StartedAt),
      JsonField("finished_at", &T::FinishedAt, kOmitEmpty), JsonField("last_turn", &T::LastTurn, kOmitEmpty),
      JsonField("messages", &T::Messages, kOmitEmpty), JsonField("turn_messages", &T::TurnMessages, kOmitEmpty),
      JsonField("compaction_checkpoint", &T::CompactionCheckpoint, kOmitEmpty),
      JsonField("finalize", &T::Finalize, kOmitEmpty), JsonField("agent_result", &T::AgentResult, kOmitEmpty));
};

template <>
struct JsonFields<chat::EventFrame> {
  using T = chat::EventFrame;
  static constexpr std::string_view kName = "EventFrame";
  static constexpr auto kFields = std::make_tuple(
      JsonField("seq", &T::Seq), JsonField("run_id", &T::RunID), JsonField("session_id", &T::SessionID, kOmitEmpty),
      JsonField("event", &T::Event), JsonField("owner_id", &T::OwnerID, kOmitEmpty),
      JsonField("normalized", &T::Normalized, kOmitEmpty), JsonField("raw_data", &T::RawData, kOmitEmpty),
      JsonField("ts", &T::Timestamp));
};

template <>
struct JsonFields<chat::SteerRequest> {
  using T = chat::SteerRequest;
  static constexpr std::string_view kName = "SteerRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("steer_id", &T::SteerID, kOmitEmpty), JsonField("prompt", &T::Prompt),
                      JsonField("expected_turn_id", &T::ExpectedTurnID, kOmitEmpty));
};

template <>
struct JsonFields<chat::SteerResponse> {
  using T = chat::SteerResponse;
  static constexpr std::string_view kName = "SteerResponse";
  static constexpr auto kFields = std::make_tuple(JsonField("run_id", &T::RunID), JsonField("steer_id", &T::SteerID),
                                                  JsonField("status", &T::Status));
};

template <>
struct JsonFields<chat::ToolResultRequest> {
  using T = chat::ToolResultRequest;
  static constexpr std::string_view kName = "ToolResultRequest";
  static constexpr auto kFields = std::make_tuple(
      JsonField("request_id", &T::RequestID), JsonField("content", &T::Content, kOmitEmpty | kSortKeys),
      JsonField("is_error", &T::IsError, kOmitEmpty), JsonField("error", &T::Error, kOmitEmpty));
};

template <>
struct JsonFields<chat::ActiveSessionInfo> {
  using T = chat::ActiveSessionInfo;
  static constexpr std::string_view kName = "ActiveSessionInfo";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::SessionID), JsonField("run_id", &T::RunID),
                      JsonField("status", &T::Status), JsonField("started_at", &T::StartedAt),
                      JsonField("last_turn", &T::LastTurn, kOmitEmpty));
};

}  // namespace molvek::base
