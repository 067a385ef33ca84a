// Request and run counters of the HTTP server, written in the text exposition format 0.0.4.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/time.h"

namespace molvek::engine {
class Engine;
}

namespace molvek::transport::httpserver {

inline constexpr std::array<double, 11> runDurationBuckets = {0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800};

// The path when it is one of the fixed paths, else "other", so that the label set stays
// small whatever clients request.
std::string_view routeLabel(std::string_view path);

struct MemoryStats {
  std::int64_t Tenants = 0;
  std::int64_t TrackedScopes = 0;
  std::int64_t ScopeLocks = 0;
};

class metrics {
 public:
  metrics();

  void observeRequest(std::string_view route_label, int status);
  void observeRun(std::string_view outcome, std::chrono::nanoseconds duration);
  // The whole exposition, appended to out.
  void write(std::string& out, std::string_view version) const;

  base::SysTime startedAt;
  std::atomic<std::int64_t> activeRuns{0};
  std::atomic<std::int64_t> draining{0};
  std::atomic<std::uint64_t> rejectedLimit{0};
  std::atomic<std::uint64_t> rejectedDrain{0};
  std::atomic<std::uint64_t> runsStarted{0};
  // Set once before serving.
  std::function<std::int64_t()> pendingToolsFn;
  std::function<MemoryStats()> memoryStatsFn;
  // Sets both from the engine that the server serves, which outlives it.
  void readFrom(const engine::Engine& eng);

 private:
  // Requests by route and status, counted without a lock, as every request counts one from
  // whichever loop thread served it: a slot's key is (route index + 1) << 16 | status, 0 while
  // free. A pair that finds no free slot is counted in requests_. Each thread counts in one
  // shard of its own (while there are enough), so that threads counting the same pair do not
  // pass its cache line between them.
  struct requestSlot {
    std::atomic<std::uint32_t> key{0};
    std::atomic<std::uint64_t> n{0};
  };
  struct alignas(64) requestShard {
    std::array<requestSlot, 64> slots;
  };
  std::array<requestShard, 8> requestShards_;
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> requests_;  // "route|code"
  std::map<std::string, std::uint64_t, std::less<>> runOutcomes_;
  std::array<std::uint64_t, runDurationBuckets.size()> durCounts_{};
  double durSum_ = 0;
  std::uint64_t durTotal_ = 0;
};

}  // namespace molvek::transport::httpserver
