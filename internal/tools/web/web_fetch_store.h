// The web_fetch tool's snapshot store: per run key, the extracted texts of the pages fetched
// (at most 8, 8 MiB of text together, oldest leave first with their cursors) and the cursors
// issued into them. Process-wide, in memory only; at most 64 runs, and a run unused for six
// hours is dropped at the next use of any run.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace molvek::tools {

inline constexpr std::size_t kWebRunSnapshots = 8;
inline constexpr std::size_t kWebRunBytes = 8388608;
inline constexpr std::size_t kWebMaxRuns = 64;
inline constexpr auto kWebRunIdle = std::chrono::hours(6);

struct webCursor {
  std::string id;  // the snapshot it points into
  std::size_t start = 0;
};

// Everything but tokens is fixed once the snapshot is stored; tokens change under the store lock.
struct webSnapshot {
  std::string id, originalURL, retrievedAt, title, method, coverage, finalURL;
  std::vector<std::string> warnings;
  std::string bytes;
  std::map<std::size_t, std::string> tokens;  // page start offset to the cursor issued for it
};

struct webRun {
  std::deque<std::shared_ptr<webSnapshot>> entries;  // oldest first
  std::map<std::string, webCursor, std::less<>> cursors;
  std::chrono::steady_clock::time_point lastUsed;

  // Drops the oldest snapshots until one of incoming bytes fits.
  void evictFor(std::size_t incoming);
  std::shared_ptr<webSnapshot> find(std::string_view id) const;
  void registerCursor(webSnapshot& snap, std::size_t end, const std::string& cursor);
};

class webFetchStore {
 public:
  static webFetchStore& process();
  // Runs op on the key's run (created when missing) under the store lock, after dropping idle
  // runs and, for a new key in a full store, the least recently used one.
  void withRun(std::string_view key, const std::function<void(webRun&)>& op);
  std::size_t runCount();
  // For tests: the clock that dates runs.
  void setClockForTesting(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
  }
  // For tests: no runs, and the real clock again.
  void resetForTesting() {
    std::lock_guard lock(mu_);
    runs_.clear();
    clock_ = [] { return std::chrono::steady_clock::now(); };
  }

 private:
  std::mutex mu_;
  std::map<std::string, webRun, std::less<>> runs_;
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace molvek::tools
