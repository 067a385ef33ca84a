// Bot channel turns: one message that a bot receives in an outside chat (Feishu, Slack, WeCom,
// WhatsApp) becomes one chat run in the bot's session for that chat and one reply there.
//
//   auto svc = std::make_shared<Service>(Deps{.Chat = chat, .Sessions = sessions, .Bots = store, ...});
//   svc->runBotChannelTurn(ctx, req, responder);   // resolves, queues, runs, replies, persists
//
// The platform runners fill a channelRunRequest and a responder; everything after that call
// lives here: the session (sessions.cc), the busy policy, the session slot and the bot's
// limiter, the provider, the seed, the run, partial replies (stream.cc), the final reply, the
// persisted turn and the chat.run.started / chat.run.finished process events.
//
// Locks: a turn takes its session's slot, then one unit of its bot's limiter, and gives them
// back in the reverse order. The limiter's map lock is never held while waiting for a unit.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/bot/conversations.h"
#include "internal/bot/record.h"
#include "internal/bot/store.h"
#include "internal/chat/manager.h"
#include "internal/logging/logger.h"
#include "internal/provider/config.h"
#include "internal/session/manager.h"

namespace molvek::botchannel {

inline constexpr std::string_view kOriginTrustedOwner = "trusted_owner";
inline constexpr std::string_view kOriginUntrustedExternal = "untrusted_external";
inline constexpr std::string_view kSessionKindChannel = "channel";
inline constexpr std::string_view kSessionKindMain = "main";

inline constexpr std::string_view kBusyModeQueue = "queue";
inline constexpr std::string_view kBusyModeSteer = "steer";
inline constexpr std::string_view kBusyModeInterrupt = "interrupt";
inline constexpr std::string_view kBusyModeEnv = "MOLVEK_CHANNEL_BUSY_MODE";
inline constexpr std::string_view kConcurrencyEnv = "CALVENOR_BOT_CHANNEL_CONCURRENCY";
inline constexpr int kDefaultBotChannelConcurrency = 3;
// Runs of external-visible history a channel seed keeps.
inline constexpr std::size_t kChannelSeedRuns = 40;
inline constexpr std::chrono::milliseconds kDefaultStreamInterval{600};
// Messages of one bot handed to background tasks and not yet finished; a flood beyond this
// is dropped instead of holding a thread each while it waits for the bot's limiter.
inline constexpr int kMaxInFlightTurnsPerBot = 64;
// Of those, what one sender may have: a flooding sender's excess is refused before it can take
// the others' share. The owner's messages count against neither: past this many they queue.
inline constexpr int kMaxInFlightTurnsPerSender = 8;

// Texts sent into the outside chat.
inline constexpr std::string_view kTextNoCredentials =
    "未检测到可用模型凭据，请先通过桌面端登录、运行 `molvek auth login`，或在环境变量（MOLVEK_API_KEY）/ config.toml "
    "中配置模型 API Key 后重试。";
inline constexpr std::string_view kTextInitFailed = "执行初始化失败：";
inline constexpr std::string_view kTextStartFailed = "启动对话失败：";
inline constexpr std::string_view kTextRunFailed = "处理失败：";
inline constexpr std::string_view kTextDone = "已完成处理。";
inline constexpr std::string_view kTextInterrupted = "已中断。";
inline constexpr std::string_view kTextTooManyMessages = "消息过多，这条未处理，请稍后再发。";
inline constexpr std::string_view kTextReceipt = "已收到，处理结果已回到发起询问的对话。";
inline constexpr std::string_view kSplitMarkerText = "此后飞书 / 企微消息在独立对话中显示";

// ---- responders ----

class channelResponder {
 public:
  virtual ~channelResponder() = default;
  // Posts the final Markdown text; the id of the message it posted, empty when none.
  virtual std::string ReplyFinal(const base::Context& ctx, std::string_view text) = 0;
};

class channelStreamingResponder {
 public:
  virtual ~channelStreamingResponder() = default;
  virtual bool CanStream(bool mirror_to_chat) = 0;
  // Zero or negative: 600 ms.
  virtual std::chrono::nanoseconds StreamInterval() = 0;
  // The whole reply so far, never a delta.
  virtual base::Status StreamUpdate(const base::Context& ctx, std::string_view text) = 0;
};

class channelTypingResponder {
 public:
  virtual ~channelTypingResponder() = default;
  // The stop function, or an empty one.
  virtual std::function<void()> StartTyping(const base::Context& ctx) = 0;
};

class channelPlaceholderResponder {
 public:
  virtual ~channelPlaceholderResponder() = default;
  virtual std::string AbortedFallbackText() = 0;
  virtual void SendPlaceholder(const base::Context& ctx, std::string_view session_id, bool mirror_to_chat) = 0;
};

class channelThreadHistoryProvider {
 public:
  virtual ~channelThreadHistoryProvider() = default;
  virtual base::Result<chat::MessageList> LoadThreadHistory(const base::Context& ctx) = 0;
};

// ---- the request ----

struct channelAudience {
  std::string SessionKind;
  std::string ChannelSessionKey;
  bool MirrorToChat = true;
  bool PostsToSessionChat = true;
  bool TouchConversation = false;
};

using SourceMap = boost::json::object;

struct channelRunRequest {
  std::string Channel;
  std::shared_ptr<const bot::Bot> Bot;
  std::string ChatType;
  std::string ThreadID;
  bot::ChannelConversationKey ConversationKey;
  bot::ConversationHint Hint;
  std::string OriginTrust;
  bool OwnerInitiated = false;
  bool Owner = false;  // the bot's owner sent it: the bot's limiter serves it first
  std::string DisplayText;
  std::string ModelPrompt;
  std::string TargetSessionID;
  bool CrossBoundaryReply = false;
  std::function<channelAudience(const base::Context&, std::string_view session_id,
                                const std::optional<bot::ConversationEntry>& entry)>
      ResolveAudience;
  // (direction, message id); absent: the source is null.
  std::function<SourceMap(std::string_view direction, std::string_view message_id)> BuildSource;
};

enum class channelBusyDecision { proceed, steered };

struct channelBusyInput {
  std::string SessionID;
  std::string Channel;
  std::string SteerPrompt;
  bool OwnerInitiated = false;
  bool CrossBoundaryReply = false;
};

// "steered", "interrupted" (proceed with a target) or "proceed".
std::string_view busyDecisionLabel(channelBusyDecision d, std::string_view target_run);

// ---- the per-bot limiter ----

// One first-in-first-out counting semaphore per bot, created on the bot's first message with
// the capacity then in force and never removed. The owner's callers are served before any
// other waiting caller, in their own order.
class botChannelLimiter {
 public:
  explicit botChannelLimiter(int limit = 0) : limit_(limit) {}
  botChannelLimiter(const botChannelLimiter&) = delete;
  botChannelLimiter& operator=(const botChannelLimiter&) = delete;

  // limit when positive; else CALVENOR_BOT_CHANNEL_CONCURRENCY when a positive integer; else 3.
  int capacity() const;
  // The release function (frees the unit once, however often called), or the context's error.
  base::Result<std::function<void()>> acquire(const base::Context& ctx, std::string_view bot_id,
                                              bool owner = false);
  // Callers of the bot waiting for a unit now (for tests and diagnostics).
  std::size_t waiting(std::string_view bot_id);

 private:
  struct semaphore {
    std::mutex mu;
    std::condition_variable cv;
    int free = 0;
    std::uint64_t next = 0;
    std::deque<std::uint64_t> waiters;
    std::deque<std::uint64_t> owner_waiters;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<semaphore>, std::less<>> slots_;
  int limit_ = 0;
};

// ---- what the turn needs of the engine ----

struct Deps {
  std::shared_ptr<chat::Manager> Chat;
  std::shared_ptr<session::Manager> Sessions;
  std::shared_ptr<bot::Store> Bots;
  std::string DataDir;
  // A provider for a run without a user; nothing when none is configured.
  std::function<std::optional<provider::Config>(const base::Context&)> ResolveProvider;
  // The managed autonomous-run policy; absent: parameters unchanged.
  std::function<base::Result<base::RawJSON>(const base::Context&, const base::RawJSON&)> ScopeRun;
  std::function<std::string()> ProcessEpoch;
  std::function<std::string()> DefaultWorkspace;
  // One encoded process-event line, offered without waiting.
  std::function<void(std::string_view line)> Publish;
  // Runs the function on an engine background task; false once the engine closes.
  std::function<bool(std::function<void(const base::Context&)>)> GoBackground;
  const base::Clock* Clock = nullptr;  // null: the system clock
};

// Who sent an inbound message, as the runners decide it from the sender's ids on the bot's
// binding (decideSender).
struct inboundSender {
  std::string ID;      // the platform's user id; empty ones count as one sender
  bool Owner = false;  // the bot's owner: first under a crowd, never refused for flooding
  bool Admin = false;  // one of the binding's admins
  // The turn is the owner's, in any kind of chat: the owner's and the admins'.
  bool OwnerInitiated() const { return Owner || Admin; }
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Deps& deps() const { return deps_; }
  const base::Clock& clock() const { return *clock_; }
  bot::ConversationStore* conversations() const;
  bool goBackground(std::function<void(const base::Context&)> fn) const;
  // Runs fn on a background task counted against the sender's and the bot's in-flight
  // messages; false (nothing runs) when either is full, the engine is closing or no task can
  // be started. The owner's messages count against neither: past the sender's share they
  // queue, and the owner's tasks take them in order.
  bool goInbound(std::string_view bot_id, const inboundSender& sender, std::function<void(const base::Context&)> fn);
  // goInbound, and a refused message is logged and answered through reply: none vanishes.
  void acceptInbound(std::string_view channel, std::string_view bot_id, const inboundSender& sender,
                     std::function<void(const base::Context&)> fn,
                     const std::function<void(std::string_view text)>& reply);

  void runBotChannelTurn(const base::Context& ctx, channelRunRequest req,
                         const std::shared_ptr<channelResponder>& responder);

  std::string EffectiveChannelBusyMode() const;
  std::pair<channelBusyDecision, std::string> applyChannelBusyPolicy(const base::Context& ctx,
                                                                     const channelBusyInput& in);
  base::Result<base::RawJSON> buildChannelAgentRunParams(const bot::Bot& b, std::string_view session_id,
                                                         const provider::Config& provider,
                                                         const chat::MessageList& seed, std::string_view prompt,
                                                         bool owner_initiated) const;
  void publishChannelEvent(std::string_view event, const boost::json::value& data) const;

  // ---- sessions ----
  base::Result<bot::ConversationEntry> resolveBotChannelSession(const base::Context& ctx, const bot::Bot* b,
                                                                bot::ChannelConversationKey key,
                                                                const bot::ConversationHint& hint);
  base::Result<bot::ConversationEntry> ResetBotChannelSession(const base::Context& ctx, std::string_view bot_id,
                                                              std::string_view reference);
  void touchBotConversation(const base::Context& ctx, std::string_view bot_id, std::string_view session_id,
                            std::string_view preview, bool unread);
  void markMainChannelSplit(const base::Context& ctx, const bot::Bot& b);
  chat::MessageList loadChannelSessionSeed(const base::Context& ctx, std::string_view session_id,
                                           bool external_visible_only);
  std::pair<std::string, std::string> botSessionKind(const base::Context& ctx, std::string_view bot_id,
                                                     std::string_view session_id);
  std::optional<bot::ConversationEntry> botSessionConversation(const base::Context& ctx, std::string_view bot_id,
                                                               std::string_view session_id);
  bool hasKnownChannelConversation(const base::Context& ctx, const bot::ChannelConversationKey& key);

  botChannelLimiter& botChannelSlots() { return slots_; }

 private:
  Deps deps_;
  const base::Clock* clock_;
  botChannelLimiter slots_{0};
  std::mutex inflight_mu_;
  std::map<std::string, int, std::less<>> inflight_;  // per bot, the owner's not counted
  std::map<std::pair<std::string, std::string>, int> inflightBySender_;  // bot id, sender id
  struct ownerQueue {
    int running = 0;
    std::deque<std::function<void(const base::Context&)>> waiting;
  };
  std::map<std::string, ownerQueue, std::less<>> ownerInbound_;  // per bot
  bool goOwnerInbound(const std::string& bot, std::function<void(const base::Context&)> fn);
};

// ---- shared turn functions ----

chat::MessageList currentTurnMessages(const chat::RunSnapshot* snap);
std::string extractFinalAssistantText(const chat::RunSnapshot* snap);
std::string extractTextFromChatMessage(const chat::Message& m);
boost::json::array buildTurnMessagesForPersist(const chat::RunSnapshot* snap, std::string_view user_prompt,
                                               std::string_view assistant_text);

// ---- session helpers ----

bool isDirectChatType(std::string_view chat_type);
bool isRunStartMessage(const chat::Message& m);
bool isCompactionSummaryMessage(const chat::Message* m);
chat::MessageList trimHistoryToLastRuns(const chat::MessageList& history, std::size_t n);
boost::json::object channelSessionMetaPatch(std::string_view bot_id, const bot::ConversationEntry& entry,
                                            std::string_view requested_trust);

// ---- streaming ----

using FlushFunc = std::function<base::Status(const base::Context&, std::string_view text)>;
// Follows the frames (the recorded ones, then the live queue) until chat.done, the queue's
// close or the context's end, and hands the accumulated text to flush: the first text at
// once, later text at most once per interval, unchanged text never twice, nothing after the end.
void streamChannelUpdates(const base::Context& ctx, const chat::FrameReplay& replay,
                          const std::shared_ptr<chat::FrameQueue>& live, std::chrono::nanoseconds interval,
                          const FlushFunc& flush, const base::Clock& clock = base::SystemClock());

// Log fields shared by the runners.
logging::StructuredLogger channelLog(std::string_view channel);

}  // namespace molvek::botchannel
