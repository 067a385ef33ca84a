// The process-event bus: events that belong to the process rather than to one request (host
// calls, sign-in progress, adapter status...). Each subscriber has a bounded queue of lines.
// Ordinary publishing never waits, so a full queue misses the line; reliable publishing (host
// calls) waits per subscriber until the line is queued, the subscriber leaves or the
// publisher's context ends. Nothing is kept for later subscribers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  EventSubscription Subscribe(int size);
  // An empty line is ignored.
  void Publish(std::string_view line);
  // The context's error when it had ended before or ended during delivery.
  base::Status PublishReliable(const base::Context& ctx, std::string_view line);
  std::size_t SubscriberCount() const;

 private:
  struct Subscriber {
    explicit Subscriber(std::size_t cap) : ch(std::make_shared<base::Chan<EventLine>>(cap)) {}
    std::shared_ptr<base::Chan<EventLine>> ch;
    base::Signal done;
    std::shared_mutex send_mu;  // shared while a line is offered, exclusive to leave
    bool closed = false;
  };
  std::vector<std::shared_ptr<Subscriber>> Snapshot() const;
  // True when the line was queued or the subscriber left; false when ctx cut the wait short.
  static bool Deliver(const base::Context& ctx, Subscriber& sub, const EventLine& line);
  void Leave(std::uint64_t id, const std::shared_ptr<Subscriber>& sub);

  mutable std::shared_mutex subs_mu_;
  std::uint64_t next_sub_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Subscriber>> subs_;
};

}  // namespace molvek::engine
