/*
 * Hands out one shared slot per scope and counts its references under the table's mutex, so that
 * the last release removes the entry.
 */
#include "internal/memory/scope_semaphores.h"

#include <atomic>

namespace molvek::memory {

std::pair<std::shared_ptr<semSlot>, std::function<void()>> scopeSemaphores::acquire(std::string_view scope) {
  std::shared_ptr<semEntry> entry;
  {
    std::lock_guard lock(t_->mu);
    auto it = t_->m.find(scope);
    if (it == t_->m.end()) it = t_->m.emplace(std::string(scope), std::make_shared<semEntry>()).first;
    entry = it->second;
    ++entry->refs;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  // Capturing the table pointer by value keeps the mutex and the map alive after the set is gone.
  auto release = [t = t_, entry, once, key = std::string(scope)] {
    if (once->exchange(true)) return;
    std::lock_guard lock(t->mu);
    if (--entry->refs > 0) return;
    auto it = t->m.find(key);
    if (it != t->m.end() && it->second == entry) t->m.erase(it);
  };
  return {entry->ch, std::move(release)};
}

std::size_t scopeSemaphores::len() {
  std::lock_guard lock(t_->mu);
  return t_->m.size();
}

}  // namespace molvek::memory
