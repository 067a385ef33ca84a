// Per-scope one-holder slots. An entry exists only while someone holds a reference to it, so
// the map does not grow with the number of scopes ever seen.
//
//   auto [slot, release] = sems.acquire(scope);
//   if (slot->Send(ctx, {})) { work(); slot->TryRecv(); }
//   release();
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/chan.h"

namespace molvek::memory {

struct semToken {};
using semSlot = base::Chan<semToken>;

class scopeSemaphores {
 public:
  scopeSemaphores() = default;
  scopeSemaphores(const scopeSemaphores&) = delete;
  scopeSemaphores& operator=(const scopeSemaphores&) = delete;

  // The scope's slot (capacity one) and a release function that drops the reference once,
  // however often it is called, removing the entry after its last reference. The release
  // function may outlive the set.
  std::pair<std::shared_ptr<semSlot>, std::function<void()>> acquire(std::string_view scope);
  // Scopes that currently have an entry.
  std::size_t len();

 private:
  struct semEntry {
    std::shared_ptr<semSlot> ch = std::make_shared<semSlot>(1);
    int refs = 0;
  };
  struct table {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<semEntry>, std::less<>> m;
  };
  const std::shared_ptr<table> t_ = std::make_shared<table>();
};

}  // namespace molvek::memory
