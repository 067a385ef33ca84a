// The process-event bus: events that belong to the process rather than to one request (host
// calls, sign-in progress, adapter status...). Each subscriber has a bounded queue of lines.
// Ordinary publishing never waits, so a full queue misses the line; reliable publishing (host
// calls) waits per subscriber until the line is queued, the subscriber leaves or the
// publisher's context ends. A subscriber that asks for it is dropped when it stalls a reliable
// publisher past the bus's stall time-out, so one client that stops reading holds up neither
// the host calls nor the other subscribers. Nothing is kept for later subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::engine {

// One published line, shared by every subscriber that receives it; never changed.
using EventLine = std::shared_ptr<const std::string>;

inline constexpr int kDefaultEventQueueSize = 1024;
// How long a reliable publisher waits for room in the queue of a subscriber that may be
// dropped.
inline constexpr std::chrono::seconds kStalledSubscriberTimeout{2};

struct SubscribeOptions {
  int Size = 0;  // 0 or less means 1024
  // Whom the subscriber reads for: the name of the HTTP token of its client. Host calls made
  // for a principal reach only that principal's subscribers and those without one (the
  // process's own host on stdio).
  std::string Principal;
  // Reliable publishing waits for this subscriber only up to the stall time-out, then drops
  // it: its queue closes after the lines already queued.
  bool DropWhenStalled = false;
};

struct EventSubscription {
  // Closed once the subscriber leaves, after the lines already queued.
  std::shared_ptr<base::Chan<EventLine>> Events;
  // Leaves; may be called any number of times, from any thread.
  std::function<void()> Unsubscribe;
};

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // size 0 or less means 1024.
  EventSubscription Subscribe(int size) { return Subscribe(SubscribeOptions{.Size = size}); }
  EventSubscription Subscribe(SubscribeOptions options);
  // An empty line is ignored.
  void Publish(std::string_view line);
  // As Publish, to the subscribers whose principal is exactly principal: an empty principal
  // reaches only those without one.
  void PublishTo(std::string_view principal, std::string_view line);
  // To every subscriber. The context's error when it had ended before or ended during
  // delivery.
  base::Status PublishReliable(const base::Context& ctx, std::string_view line);
  // As PublishReliable, for a host call made for principal: to that principal's subscribers
  // and those without a principal; an empty principal reaches every subscriber.
  base::Status PublishReliableTo(const base::Context& ctx, std::string_view principal, std::string_view line);
  std::size_t SubscriberCount() const;
  // Below 1 ns: kStalledSubscriberTimeout. Set before publishing.
  void SetStallTimeout(std::chrono::nanoseconds d);

 private:
  struct Subscriber {
    explicit Subscriber(std::size_t cap) : ch(std::make_shared<base::Chan<EventLine>>(cap)) {}
    std::shared_ptr<base::Chan<EventLine>> ch;
    base::Signal done;
    std::shared_mutex send_mu;  // shared while a line is offered, exclusive to leave
    bool closed = false;
    std::uint64_t id = 0;
    std::string principal;
    bool drop_when_stalled = false;
    std::once_flag leave_once;
  };
  // Every subscriber, or (with a target) those a host call of that principal reaches.
  std::vector<std::shared_ptr<Subscriber>> Snapshot(const std::string_view* target = nullptr) const;
  base::Status Reliable(const base::Context& ctx, const std::string_view* target, std::string_view line);
  // Queues the line where there is room, without waiting.
  void Offer(const std::vector<std::shared_ptr<Subscriber>>& subs, std::string_view line);
  // True when the line was queued, the subscriber left or was dropped for stalling; false when
  // ctx cut the wait short.
  bool Deliver(const base::Context& ctx, const std::shared_ptr<Subscriber>& sub, const EventLine& line);
  void Leave(const std::shared_ptr<Subscriber>& sub);

  mutable std::shared_mutex subs_mu_;
  std::uint64_t next_sub_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Subscriber>> subs_;
  std::chrono::nanoseconds stall_timeout_ = kStalledSubscriberTimeout;
};

}  // namespace molvek::engine
