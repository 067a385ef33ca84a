// The bound shared by the package's short-lived maps (lookup caches, message keys).
#pragma once

#include <cstddef>

namespace molvek::channels::slack {

// Makes room before an insert: once the map holds `cap` entries or more, the expired ones go,
// and when that frees no room, all of them.
template <class Map, class Time, class ExpiryOf>
void MakeRoom(Map& m, std::size_t cap, Time now, ExpiryOf expiry_of) {
  if (m.size() < cap) return;
  std::erase_if(m, [&](const auto& entry) { return !(now < expiry_of(entry.second)); });
  if (m.size() >= cap) m.clear();
}

}  // namespace molvek::channels::slack
