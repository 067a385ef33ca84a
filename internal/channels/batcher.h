// Inbound batching and slash commands: the messages of one chat are collected until the chat
// has been quiet for a while and handed on as one batch, in order, on a worker of the chat.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/base/time.h"
#include "internal/channels/binding_store.h"
#include "internal/channels/channels.h"

namespace molvek::channels {

// "new", "reset" or "help"; empty for no command.
using SlashCommand = std::string;

SlashCommand ParseSlashCommand(std::string_view text);

struct InboundMessage {
  std::string ChannelKind;
  std::string ChannelRef;
  std::string ChatID;
  std::string SenderID;
  std::string MessageID;
  std::string Title;
  std::string DefaultAgentID;
  std::string Text;
  std::vector<MediaAttachment> Media;
  boost::json::object Meta;
  base::SysTime ReceivedAt{};
};

struct InboundBatch {
  std::string ChannelKind;
  std::string ChannelRef;
  std::string Text;
  std::vector<std::string> MessageIDs;
  std::vector<MediaAttachment> Media;
  boost::json::object Meta;
  std::optional<ConversationBinding> Binding;
};

struct BatcherConfig {
  std::chrono::nanoseconds TextDelay{0};      // 600 ms when zero or less
  std::chrono::nanoseconds MediaDelay{0};     // 1.5 s
  std::chrono::nanoseconds MediaOnlyHold{0};  // 60 s
  bool FlushMediaOnly = false;
};

using FlushFunc = std::function<void(const base::Context&, const InboundBatch&)>;

class MessageBatcher {
 public:
  MessageBatcher(BatcherConfig cfg, FlushFunc on_flush, const base::Clock& clock = base::SystemClock());
  ~MessageBatcher();
  MessageBatcher(const MessageBatcher&) = delete;
  MessageBatcher& operator=(const MessageBatcher&) = delete;

  const BatcherConfig& Config() const { return cfg_; }

  // Adds the message to its chat's pending batch and restarts the quiet period; a batch of
  // 256 messages leaves at once. False when the batcher is closed and the message was dropped.
  bool Enqueue(const InboundMessage& msg, const ConversationBinding* binding);
  // Discards the chat's pending batch; queued batches are not touched.
  void Clear(std::string_view kind, std::string_view channel_ref);
  // Hands on what is ready, refuses new messages and waits for the workers or ctx.
  base::Status Close(const base::Context& ctx);

  // Chats with a worker running now (workers leave once their chat's queue is empty).
  std::size_t Workers() const;
  // How often the timer thread went to sleep on the clock. Tests driving a fake clock read it
  // before a change and wait with WaitTimerSlept until the thread slept again, so that an
  // Advance cannot fall between its reading the time and its sleep.
  std::uint64_t TimerSleeps() const;
  void WaitTimerSlept(std::uint64_t after) const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  using Timers = std::multimap<Time, std::string>;
  struct Pending {
    InboundBatch batch;
    Timers::iterator timer;
    bool expire = false;
    std::size_t messages = 0;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable room;
    std::deque<InboundBatch> items;
  };

  void TimerLoop(std::stop_token stop);
  void DispatchLocked(const std::string& key, InboundBatch batch);
  void Work(std::string key, std::shared_ptr<Queue> q);

  BatcherConfig cfg_;
  FlushFunc on_flush_;
  const base::Clock& clock_;
  base::Context base_ctx_;
  base::CancelFunc cancel_base_;

  mutable std::mutex mu_;
  std::condition_variable_any timers_changed_;
  bool closed_ = false;
  std::map<std::string, Pending> pending_;
  std::map<std::string, std::shared_ptr<Queue>> queues_;
  Timers timers_;
  std::optional<Time> sleeping_until_;
  std::uint64_t sleeps_ = 0;
  mutable std::condition_variable slept_;
  base::CancelFunc wake_;

  base::TaskGroup workers_;
  std::jthread timer_thread_;
};

std::unique_ptr<MessageBatcher> NewMessageBatcher(BatcherConfig cfg, FlushFunc on_flush,
                                                  const base::Clock& clock = base::SystemClock());

}  // namespace molvek::channels

// Times of receipt travel as RFC 3339 text.
template <>
struct molvek::base::JsonCodec<molvek::base::SysTime> {
  static void Write(JsonWriter& w, const SysTime& v);
  static Status Read(JsonDecoder& d, SysTime& v);
  static std::string TypeName() { return "time.Time"; }
};

template <>
struct molvek::base::JsonFields<molvek::channels::InboundMessage> {
  using T = molvek::channels::InboundMessage;
  static constexpr std::string_view kName = "InboundMessage";
  static constexpr auto kFields = std::make_tuple(
      JsonField("channel_kind", &T::ChannelKind, kOmitEmpty), JsonField("channel_ref", &T::ChannelRef),
      JsonField("chat_id", &T::ChatID, kOmitEmpty), JsonField("sender_id", &T::SenderID, kOmitEmpty),
      JsonField("message_id", &T::MessageID, kOmitEmpty), JsonField("title", &T::Title, kOmitEmpty),
      JsonField("default_agent_id", &T::DefaultAgentID, kOmitEmpty), JsonField("text", &T::Text, kOmitEmpty),
      JsonField("media", &T::Media, kOmitEmpty), JsonField("meta", &T::Meta, kOmitEmpty | kSortKeys),
      JsonField("received_at", &T::ReceivedAt));
};

template <>
struct molvek::base::JsonFields<molvek::channels::InboundBatch> {
  using T = molvek::channels::InboundBatch;
  static constexpr std::string_view kName = "InboundBatch";
  static constexpr auto kFields = std::make_tuple(
      JsonField("channel_kind", &T::ChannelKind), JsonField("channel_ref", &T::ChannelRef),
      JsonField("text", &T::Text), JsonField("message_ids", &T::MessageIDs, kOmitEmpty),
      JsonField("media", &T::Media, kOmitEmpty), JsonField("meta", &T::Meta, kOmitEmpty | kSortKeys),
      JsonField("binding", &T::Binding, kOmitEmpty));
};
