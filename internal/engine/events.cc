#include "internal/engine/events.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace molvek::engine {

EventSubscription EventBus::Subscribe(int size) {
  auto sub = std::make_shared<Subscriber>(size <= 0 ? kDefaultEventQueueSize : static_cast<std::size_t>(size));
  std::uint64_t id;
  {
    std::unique_lock lock(subs_mu_);
    id = ++next_sub_;
    subs_[id] = sub;
  }
  auto once = std::make_shared<std::once_flag>();
  EventSubscription out;
  out.Events = sub->ch;
  out.Unsubscribe = [this, id, sub, once] { std::call_once(*once, [&] { Leave(id, sub); }); };
  return out;
}

void EventBus::Leave(std::uint64_t id, const std::shared_ptr<Subscriber>& sub) {
  {
    std::unique_lock lock(subs_mu_);
    subs_.erase(id);
  }
  // Raised before send_mu is taken, so a reliable publisher waiting on the full queue gives
  // up and lets go of its shared hold.
  sub->done.Close();
  std::unique_lock lock(sub->send_mu);
  sub->closed = true;
  sub->ch->Close();
}

std::vector<std::shared_ptr<EventBus::Subscriber>> EventBus::Snapshot() const {
  std::shared_lock lock(subs_mu_);
  std::vector<std::shared_ptr<Subscriber>> out;
  out.reserve(subs_.size());
  for (const auto& [id, sub] : subs_) out.push_back(sub);
  return out;
}

std::size_t EventBus::SubscriberCount() const {
  std::shared_lock lock(subs_mu_);
  return subs_.size();
}

void EventBus::Publish(std::string_view line) {
  if (line.empty()) return;
  auto subs = Snapshot();
  if (subs.empty()) return;
  auto copy = std::make_shared<const std::string>(line);
  for (const auto& sub : subs) {
    std::shared_lock lock(sub->send_mu);
    if (!sub->closed) (void)sub->ch->TrySend(copy);
  }
}

bool EventBus::Deliver(const base::Context& ctx, Subscriber& sub, const EventLine& line) {
  std::shared_lock lock(sub.send_mu);
  if (sub.closed) return true;
  if (sub.ch->TrySend(line)) return true;
  // Wait for room, the subscriber leaving or the publisher's context, whichever is first.
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  base::Subscription on_leave = sub.done.OnClose([c = cancel] { c(); });
  const bool sent = sub.ch->Send(wait_ctx, line).has_value();
  on_leave.Cancel();
  cancel();
  // A subscriber that left loses the line without failing the publisher.
  return sent || sub.done.IsClosed();
}

base::Status EventBus::PublishReliable(const base::Context& ctx, std::string_view line) {
  if (line.empty()) return {};
  if (auto err = ctx.Err()) return base::Unexpected(*err);
  auto subs = Snapshot();
  if (subs.empty()) return {};
  auto copy = std::make_shared<const std::string>(line);
  // Only a delivery the context cut short fails the publish: a context that ends once every
  // line is queued must not turn a delivered line into a reported failure.
  std::atomic<bool> cut_short{false};
  if (subs.size() == 1) {
    cut_short = !Deliver(ctx, *subs[0], copy);
  } else {
    std::vector<std::jthread> workers;
    workers.reserve(subs.size());
    for (const auto& sub : subs) {
      workers.emplace_back([&ctx, sub, &copy, &cut_short] {
        if (!Deliver(ctx, *sub, copy)) cut_short = true;
      });
    }
  }  // joined here
  if (cut_short) return base::Unexpected(ctx.Err().value_or(base::ErrCanceled()));
  return {};
}

}  // namespace molvek::engine
