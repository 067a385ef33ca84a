#include "internal/engine/events.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace molvek::engine {

EventSubscription EventBus::Subscribe(SubscribeOptions options) {
  const int size = options.Size;
  auto sub = std::make_shared<Subscriber>(size <= 0 ? kDefaultEventQueueSize : static_cast<std::size_t>(size));
  sub->principal = std::move(options.Principal);
  sub->drop_when_stalled = options.DropWhenStalled;
  {
    std::unique_lock lock(subs_mu_);
    sub->id = ++next_sub_;
    subs_[sub->id] = sub;
  }
  EventSubscription out;
  out.Events = sub->ch;
  out.Unsubscribe = [this, sub] { Leave(sub); };
  return out;
}

void EventBus::SetStallTimeout(std::chrono::nanoseconds d) {
  stall_timeout_ = d < std::chrono::nanoseconds(1) ? std::chrono::nanoseconds(kStalledSubscriberTimeout) : d;
}

void EventBus::Leave(const std::shared_ptr<Subscriber>& sub) {
  std::call_once(sub->leave_once, [&] {
    {
      std::unique_lock lock(subs_mu_);
      subs_.erase(sub->id);
    }
    // Raised before send_mu is taken, so a reliable publisher waiting on the full queue gives
    // up and lets go of its shared hold.
    sub->done.Close();
    std::unique_lock lock(sub->send_mu);
    sub->closed = true;
    sub->ch->Close();
  });
}

std::vector<std::shared_ptr<EventBus::Subscriber>> EventBus::Snapshot(const std::string_view* target) const {
  std::shared_lock lock(subs_mu_);
  std::vector<std::shared_ptr<Subscriber>> out;
  out.reserve(subs_.size());
  for (const auto& [id, sub] : subs_) {
    if (target == nullptr || target->empty() || sub->principal.empty() || sub->principal == *target) {
      out.push_back(sub);
    }
  }
  return out;
}

std::size_t EventBus::SubscriberCount() const {
  std::shared_lock lock(subs_mu_);
  return subs_.size();
}

void EventBus::Publish(std::string_view line) { Offer(Snapshot(), line); }

void EventBus::PublishTo(std::string_view principal, std::string_view line) {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::shared_lock lock(subs_mu_);
    for (const auto& [id, sub] : subs_) {
      if (sub->principal == principal) subs.push_back(sub);
    }
  }
  Offer(subs, line);
}

void EventBus::Offer(const std::vector<std::shared_ptr<Subscriber>>& subs, std::string_view line) {
  if (line.empty() || subs.empty()) return;
  auto copy = std::make_shared<const std::string>(line);
  for (const auto& sub : subs) {
    std::shared_lock lock(sub->send_mu);
    if (!sub->closed) (void)sub->ch->TrySend(copy);
  }
}

bool EventBus::Deliver(const base::Context& ctx, const std::shared_ptr<Subscriber>& sub, const EventLine& line) {
  std::shared_lock lock(sub->send_mu);
  if (sub->closed) return true;
  if (sub->ch->TrySend(line)) return true;
  // Wait for room, the subscriber leaving or the publisher's context, whichever is first; for
  // a subscriber that may be dropped, no longer than the stall time-out.
  auto [wait_ctx, cancel] =
      sub->drop_when_stalled ? base::WithTimeout(ctx, stall_timeout_) : base::WithCancel(ctx);
  base::Subscription on_leave = sub->done.OnClose([c = cancel] { c(); });
  const bool sent = sub->ch->Send(wait_ctx, line).has_value();
  on_leave.Cancel();
  cancel();
  // A subscriber that left loses the line without failing the publisher.
  if (sent || sub->done.IsClosed()) return true;
  if (ctx.Cancelled()) return false;
  // Stalled: it stops holding up this and every later publisher. Leaving needs send_mu.
  lock.unlock();
  Leave(sub);
  return true;
}

base::Status EventBus::PublishReliable(const base::Context& ctx, std::string_view line) {
  return Reliable(ctx, nullptr, line);
}

base::Status EventBus::PublishReliableTo(const base::Context& ctx, std::string_view principal, std::string_view line) {
  return Reliable(ctx, &principal, line);
}

base::Status EventBus::Reliable(const base::Context& ctx, const std::string_view* target, std::string_view line) {
  if (line.empty()) return {};
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  auto subs = Snapshot(target);
  if (subs.empty()) return {};
  auto copy = std::make_shared<const std::string>(line);
  // Only a delivery the context cut short fails the publish: a context that ends once every
  // line is queued must not turn a delivered line into a reported failure.
  std::atomic<bool> cut_short{false};
  if (subs.size() == 1) {
    cut_short = !Deliver(ctx, subs[0], copy);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(subs.size());
    for (const auto& sub : subs) {
      // Most deliveries find room at once; only a full queue needs a task of its own.
      {
        std::shared_lock lock(sub->send_mu);
        if (sub->closed || sub->ch->TrySend(copy)) continue;
      }
      workers.emplace_back([this, &ctx, sub, &copy, &cut_short] {
        if (!Deliver(ctx, sub, copy)) cut_short = true;
      });
    }
  }  // joined here
  if (cut_short) return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  return {};
}

}  // namespace molvek::engine
