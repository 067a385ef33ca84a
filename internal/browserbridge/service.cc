#include "internal/browserbridge/service.h"

namespace molvek::browserbridge {

Snapshot Public(Snapshot s) {
  s.URL.clear();
  s.RPCURL.clear();
  s.Token.clear();
  return s;
}

EventHub::EventHub() : subs_(std::make_shared<subscribers>()) {}

EventSubscription EventHub::Subscribe(int size) {
  auto q = std::make_shared<base::Chan<Event>>(static_cast<std::size_t>(size <= 0 ? kDefaultEventQueue : size));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(subs_->mu);
    id = ++subs_->next;
    subs_->queues.emplace(id, q);
  }
  auto cancel = [weak_subs = std::weak_ptr(subs_), weak_q = std::weak_ptr(q), id] {
    if (auto subs = weak_subs.lock()) {
      std::lock_guard lock(subs->mu);
      subs->queues.erase(id);
    }
    if (auto q = weak_q.lock()) q->Close();
  };
  return {std::move(q), std::move(cancel)};
}

void EventHub::Publish(std::string_view name, std::string payload) {
  std::vector<EventQueue> queues;
  {
    std::lock_guard lock(subs_->mu);
    queues.reserve(subs_->queues.size());
    for (const auto& [id, q] : subs_->queues) queues.push_back(q);
  }
  const Event ev{std::string(name), std::move(payload)};
  for (const auto& q : queues) (void)q->TrySend(ev);
}

std::size_t EventHub::SubscriberCount() const {
  std::lock_guard lock(subs_->mu);
  return subs_->queues.size();
}

}  // namespace molvek::browserbridge
