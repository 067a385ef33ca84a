/*
 * Counts the server's requests and runs and renders them, with gauges read on the spot, as one
 * text page. A request's path is first folded by routeLabel; observeRequest then counts it in a
 * lock-free slot, or in a map under mu_ when no slot fits. observeRun works wholly under mu_.
 * write adds slots and map together, so neither place alone holds the full request count. readFrom
 * installs the callbacks that write calls, and must be done before other threads can call write,
 * as they are read without a lock.
 */
#include "internal/transport/httpserver/metrics.h"

#include <malloc.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strconv.h"
#include "internal/engine/engine.h"
#include "internal/engine/methods/memory_methods.h"

namespace molvek::transport::httpserver {
namespace {

// A route's position here goes into the slot keys, and the position past the end, 6, stands for
// "other".
constexpr std::array<std::string_view, 6> kKnownRoutes = {"/health", "/healthz", "/readyz",
                                                          "/metrics", "/rpc",    "/rpc/stream"};

// Must come before the samples of its family. The help text is written unescaped, so it may hold
// no backslash or newline.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Quotes and escapes the three characters the format reserves in label values; a raw quote or
// newline would end the value early and break the page.
void labelValue(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

template <class V>
void sample(std::string& out, std::string_view name, V value) {
  out += name;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Used for seconds, where std::to_string would print 2.5 as 2.500000.
std::string shortest(double v) { return base::FormatFloat(v, 'g', -1); }

// The calling thread itself exists, so a figure below 1 is raised to 1.
std::int64_t threadCount() { return std::max<std::int64_t>(1, base::CurrentProcessFigures().threads); }

}  // namespace

// The result points at the constants above, not into path, so it stays valid after the request is
// gone. Only exact matches count: "/rpc/" is "other".
std::string_view routeLabel(std::string_view path) {
  for (std::string_view known : kKnownRoutes) {
    if (path == known) return known;
  }
  return "other";
}

metrics::metrics() : startedAt(std::chrono::system_clock::now()) {}

void metrics::readFrom(const engine::Engine& eng) {
  pendingToolsFn = [&eng] {
    // An engine without a mailbox reports 0 pending calls.
    const auto& box = eng.Mailbox();
    return box ? static_cast<std::int64_t>(box->PendingCount()) : std::int64_t{0};
  };
  memoryStatsFn = [&eng] {
    const engine::MemoryCounts c = engine::MemoryStats(eng);
    return MemoryStats{.Tenants = c.tenants, .TrackedScopes = c.scopes, .ScopeLocks = c.semaphores};
  };
}

void metrics::observeRequest(std::string_view route_label, int status) {
  const std::size_t route = static_cast<std::size_t>(
      std::find(kKnownRoutes.begin(), kKnownRoutes.end(), route_label) - kKnownRoutes.begin());
  // A label that is neither known nor "other" must go to the map: its index would also be 6, and
  // write would show it as "other".
  if (route_label == "other" || route < kKnownRoutes.size()) {
    // A status outside 16 bits would spill into the route half of the key.
    if (status >= 0 && status <= 0xffff) {
      // For example "/metrics" with 200 is 4 << 16 | 200 = 262344. The added 1 keeps each key
      // different from 0, the mark of a free slot.
      const auto want = static_cast<std::uint32_t>((route + 1) << 16 | static_cast<std::size_t>(status));
      static std::atomic<std::size_t> threads{0};
      // Fixed at a thread's first request. With 8 shards the ninth thread gets ticket 8 and shares
      // shard 0 with the first.
      thread_local const std::size_t shard = threads.fetch_add(1, std::memory_order_relaxed) % requestShards_.size();
      auto& slots = requestShards_[shard].slots;
      const std::size_t n = slots.size();
      // Starts at a slot derived from the key and steps on with wrap-around, so each slot is tried
      // at most once. The product wraps in 32 bits, which is harmless for a hash.
      for (std::size_t i = 0, at = (want * 2654435761u) % n; i < n; ++i, at = (at + 1) % n) {
        requestSlot& slot = slots[at];
        std::uint32_t key = slot.key.load(std::memory_order_acquire);
        // When another thread takes the slot first, the failed exchange loads that thread's key,
        // so the next test still counts here if both wanted the same pair. A claimed slot is never
        // freed.
        if (key == 0 && slot.key.compare_exchange_strong(key, want, std::memory_order_acq_rel)) key = want;
        if (key == want) {
          slot.n.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
    }
  }
  std::string key(route_label);
  key += '|';
  key += std::to_string(status);
  std::lock_guard lock(mu_);
  ++requests_[key];
}

void metrics::observeRun(std::string_view outcome, std::chrono::nanoseconds duration) {
  const double secs = static_cast<double>(duration.count()) / 1e9;
  std::lock_guard lock(mu_);
  // Looks up by view, so a string is built only for the first run of an outcome.
  auto it = runOutcomes_.find(outcome);
  if (it == runOutcomes_.end()) it = runOutcomes_.emplace(std::string(outcome), 0).first;
  ++it->second;
  ++durTotal_;
  durSum_ += secs;
  // Buckets are cumulative, as the histogram format wants: a run of 3 s counts in 5 and every
  // larger bound, one of exactly 5 s likewise, and one of 2000 s only in durTotal_, the +Inf
  // bucket.
  for (std::size_t i = 0; i < runDurationBuckets.size(); ++i) {
    if (runDurationBuckets[i] >= secs) ++durCounts_[i];
  }
}

void metrics::write(std::string& out, std::string_view version) const {
  family(out, "core_build_info", "gauge", "Build information.");
  out += "core_build_info{version=";
  labelValue(out, version);
  out += "} 1\n";
  family(out, "core_uptime_seconds", "gauge", "Seconds since the server started.");
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - startedAt);
  // The system clock can be set back behind startedAt, which would give a negative uptime.
  sample(out, "core_uptime_seconds", std::max<std::int64_t>(0, up.count()));
  family(out, "core_runs_active", "gauge", "Runs currently executing.");
  sample(out, "core_runs_active", activeRuns.load());
  family(out, "core_draining", "gauge", "1 while the server is draining for shutdown.");
  sample(out, "core_draining", draining.load());
  family(out, "core_pending_tool_callbacks", "gauge", "Hosted tool executions waiting for a host reply.");
  sample(out, "core_pending_tool_callbacks", pendingToolsFn ? pendingToolsFn() : std::int64_t{0});
  // Without the callback these families are left out, while the pending callbacks above show 0.
  // Both callbacks run before mu_ is taken.
  if (memoryStatsFn) {
    const MemoryStats ms = memoryStatsFn();
    family(out, "core_memory_tenants", "gauge", "Callers holding personal-memory state.");
    sample(out, "core_memory_tenants", ms.Tenants);
    family(out, "core_memory_tracked_scopes", "gauge", "Memory governance scopes currently tracked.");
    sample(out, "core_memory_tracked_scopes", ms.TrackedScopes);
    family(out, "core_memory_scope_locks", "gauge",
           "Per-scope memory coordination locks currently held in the table.");
    sample(out, "core_memory_scope_locks", ms.ScopeLocks);
  }
  family(out, "core_runs_started_total", "counter", "Runs admitted.");
  sample(out, "core_runs_started_total", runsStarted.load());
  family(out, "core_runs_rejected_total", "counter", "Runs refused before starting.");
  out += "core_runs_rejected_total{reason=\"concurrency_limit\"} " + std::to_string(rejectedLimit.load()) + "\n";
  out += "core_runs_rejected_total{reason=\"draining\"} " + std::to_string(rejectedDrain.load()) + "\n";
  {
    // One consistent snapshot of the runs and requests.
    std::lock_guard lock(mu_);
    family(out, "core_runs_finished_total", "counter",
           "Runs finished, by outcome (completed|aborted|error|budget|failed|cancelled|timeout).");
    for (const auto& [outcome, n] : runOutcomes_) {
      out += "core_runs_finished_total{outcome=";
      labelValue(out, outcome);
      out += "} " + std::to_string(n) + "\n";
    }
    family(out, "core_run_duration_seconds", "histogram", "Run duration.");
    for (std::size_t i = 0; i < runDurationBuckets.size(); ++i) {
      out += "core_run_duration_seconds_bucket{le=\"" + shortest(runDurationBuckets[i]) + "\"} " +
             std::to_string(durCounts_[i]) + "\n";
    }
    out += "core_run_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(durTotal_) + "\n";
    out += "core_run_duration_seconds_sum " + shortest(durSum_) + "\n";
    out += "core_run_duration_seconds_count " + std::to_string(durTotal_) + "\n";
    family(out, "core_http_requests_total", "counter", "HTTP requests by route and status code.");
    // Merged in a copy: adding the slots to requests_ itself would count them again at each write.
    std::map<std::string, std::uint64_t, std::less<>> requests = requests_;
    for (const requestShard& shard : requestShards_) {
      for (const requestSlot& slot : shard.slots) {
        const std::uint32_t key = slot.key.load(std::memory_order_acquire);
        const std::uint64_t n = slot.n.load(std::memory_order_relaxed);
        // Skips free slots and those just claimed whose first count is not visible yet. Slots are
        // not guarded by mu_, so counting goes on during this loop.
        if (key == 0 || n == 0) continue;
        // Undoes the packing: 262344 >> 16 is 4, less 1 gives 3, "/metrics".
        const std::size_t route = (key >> 16) - 1;
        std::string label(route < kKnownRoutes.size() ? kKnownRoutes[route] : std::string_view("other"));
        label += '|';
        label += std::to_string(key & 0xffff);
        // The same pair can sit in several shards and in the map, so it is summed.
        requests[label] += n;
      }
    }
    for (const auto& [key, n] : requests) {
      // The last bar is the separator, as a label may contain one but a status cannot.
      const std::size_t bar = key.rfind('|');
      out += "core_http_requests_total{route=";
      labelValue(out, std::string_view(key).substr(0, bar));
      out += ",code=";
      labelValue(out, std::string_view(key).substr(bar + 1));
      out += "} " + std::to_string(n) + "\n";
    }
  }
  const struct mallinfo2 mi = ::mallinfo2();
  family(out, "core_process_threads", "gauge", "Threads of the process.");
  sample(out, "core_process_threads", threadCount());
  family(out, "core_process_heap_inuse_bytes", "gauge", "Heap bytes allocated and in use.");
  // Blocks that were mapped on their own are not part of the arena figures, so hblkhd is added
  // both here and to the obtained bytes.
  sample(out, "core_process_heap_inuse_bytes", static_cast<std::uint64_t>(mi.uordblks + mi.hblkhd));
  family(out, "core_process_heap_obtained_bytes", "gauge", "Heap bytes obtained from the operating system.");
  sample(out, "core_process_heap_obtained_bytes", static_cast<std::uint64_t>(mi.arena + mi.hblkhd));
}

}  // namespace molvek::transport::httpserver
