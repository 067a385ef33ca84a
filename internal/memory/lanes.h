// Governance lanes of a hosted manager: one Governance per run (named by the run id) or per
// change begun without a run ("change-" and 16 hexadecimal digits), made on demand, removed as
// soon as they are idle, swept when old, and bounded in number.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/memory/governance.h"

namespace molvek::memory {

inline constexpr std::size_t kLaneCeiling = 50000;
inline constexpr std::chrono::seconds kLaneSweepInterval{60};
inline constexpr std::chrono::seconds kLaneSweepAge{900};

class laneSet {
 public:
  explicit laneSet(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  laneSet(const laneSet&) = delete;
  laneSet& operator=(const laneSet&) = delete;

  std::shared_ptr<Governance> get(std::string_view lane);
  std::size_t len();
  // The lane's Governance, a new one, or none at the ceiling.
  std::shared_ptr<Governance> getOrCreate(std::string_view lane);
  // Removes the lane when its Governance is idle.
  void dropIfIdle(std::string_view lane);

 private:
  using stamp = std::chrono::steady_clock::time_point;
  struct entry {
    std::shared_ptr<Governance> gov;
    stamp created;
  };
  void sweepLocked(stamp now);
  void eraseLocked(std::map<std::string, entry, std::less<>>::iterator it);

  const base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, entry, std::less<>> m_;
  // The lanes by creation time, so a sweep visits only those old enough to go.
  std::set<std::pair<stamp, std::string>> byAge_;
  std::optional<stamp> lastSweep_;
};

}  // namespace molvek::memory
