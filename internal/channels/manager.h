// The channel hub: the meeting point for chat channels served by clients outside the program.
// It keeps their conversation bindings and statuses, de-duplicates and batches their
// messages and publishes hub events to its own subscribers. It holds no platform connection.
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/channels/batcher.h"
#include "internal/channels/binding_store.h"
#include "internal/channels/channels.h"

namespace molvek::channels {

struct ManagerOptions {
  std::string DataDir;
  channels::BatcherConfig BatcherConfig;
  std::chrono::nanoseconds DedupTTL{0};  // 300 s when zero or less
  // The clock of time stamps, de-duplication and batching; the system clock when null.
  const base::Clock* Clock = nullptr;
};

struct SendRequest {
  std::string Channel;
  std::string ConversationRef;
  std::string Text;
  std::string IdempotencyKey;
  std::string SessionID;
};

struct IngestResult {
  bool Accepted = false;
  bool Deduplicated = false;
  bool Batched = false;
  bool IsNew = false;
  SlashCommand Command;
  std::optional<ConversationBinding> Binding;
};

using EventQueue = std::shared_ptr<base::Chan<Event>>;

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  BindingStore& Bindings() { return bindings_; }
  const std::string& DataDir() const { return data_dir_; }
  const std::string& MediaDir() const { return media_dir_; }

  std::vector<StatusSnapshot> ListChannels() const;
  base::Result<StatusSnapshot> Status(std::string_view kind) const;
  base::Result<StatusSnapshot> UpdateExternalStatus(std::string_view kind, std::string_view status,
                                                    std::string_view error_text, boost::json::object details);

  // The hub serves no channel of its own: these refuse every kind.
  base::Result<StatusSnapshot> Connect(const base::Context& ctx, std::string_view kind, std::string_view config_json);
  base::Result<StatusSnapshot> Disconnect(const base::Context& ctx, std::string_view kind);
  base::Result<StatusSnapshot> Logout(const base::Context& ctx, std::string_view kind);
  base::Result<SendResult> SendText(const base::Context& ctx, const SendRequest& req);
  // Always not handled: (nothing, false).
  base::Result<std::pair<std::optional<boost::json::object>, bool>> TryNativeChannelSend(
      const base::Context& ctx, const boost::json::object& params);

  base::Result<std::vector<Destination>> ListDestinations(const base::Context& ctx, std::string_view kind) const;
  base::Result<IngestResult> IngestInbound(const base::Context& ctx, InboundMessage msg);
  base::Result<IngestResult> IngestExternalMessage(const base::Context& ctx, std::string_view kind,
                                                   InboundMessage msg);
  void ClearPendingBatch(std::string_view kind, std::string_view channel_ref);

  // A queue of size events (256 when zero or less) and the function that unsubscribes.
  std::pair<EventQueue, std::function<void()>> SubscribeEvents(int size);
  void PublishEvent(Event ev);
  base::Status Close(const base::Context& ctx);

 private:
  base::Error KindLookup(std::string_view kind) const;
  void HandleFlushedBatch(const InboundBatch& batch);

  const base::Clock& clock_;
  std::string data_dir_;
  std::string media_dir_;
  BindingStore bindings_;
  DedupCache dedup_;

  mutable std::shared_mutex mu_;
  std::map<std::string, StatusSnapshot> external_;
  bool closed_ = false;

  mutable std::shared_mutex subs_mu_;
  std::uint64_t next_sub_ = 0;
  std::map<std::uint64_t, EventQueue> subs_;

  // Last: its workers call back into the hub, so it goes first on destruction.
  std::unique_ptr<MessageBatcher> batcher_;
};

std::unique_ptr<Manager> NewManager(ManagerOptions options);

}  // namespace molvek::channels

template <>
struct molvek::base::JsonFields<molvek::channels::IngestResult> {
  using T = molvek::channels::IngestResult;
  static constexpr std::string_view kName = "IngestResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("accepted", &T::Accepted), JsonField("deduplicated", &T::Deduplicated, kOmitEmpty),
      JsonField("batched", &T::Batched, kOmitEmpty), JsonField("is_new", &T::IsNew, kOmitEmpty),
      JsonField("command", &T::Command, kOmitEmpty), JsonField("binding", &T::Binding, kOmitEmpty));
};
