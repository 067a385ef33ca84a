// The minute scheduler: about one second after every minute boundary it reads the job store
// and starts a run for each enabled job that is due and has not run in that minute, at most
// three runs at a time; it also starts runs on request. A run's outcome is written back into
// its job, and five failures in a row disable it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/cron/expr.h"
#include "internal/cron/job.h"
#include "internal/cron/store.h"

namespace molvek::cron {

inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerManual = "manual";
inline constexpr std::size_t kMaxConcurrentRuns = 3;

// What one run reports back.
struct FireReport {
  std::optional<std::string> ProviderID;
  std::optional<std::string> Model;
  bool Failed = false;
  std::string ErrText;
  std::string ErrCode;
};

using FireFunc = std::function<FireReport(const Job& job, std::string_view trigger)>;

extern const base::Error ErrAlreadyRunning;
extern const base::Error ErrConcurrencyLimit;

// Writes one line of the process's plain standard logger: the local date and time, a blank
// and the message.
using LogFunc = std::function<void(const std::string& line)>;
void StdLog(const base::Clock& clock, const std::string& line);

// The wait from t to about one second after the next minute boundary of the zone's clock.
std::chrono::milliseconds untilNextMinute(base::SysTime t, std::chrono::seconds offset);

struct SchedulerOptions {
  const base::Clock* Clock = nullptr;  // the system clock when none
  Zone LocalZone;                      // the process's local zone when empty
  LogFunc Log;                         // StdLog when empty
  // Where run tasks are started; the scheduler's own group when none.
  std::shared_ptr<base::TaskGroup> Runs;
  // The file through which the processes sharing one job folder claim each due firing, so that
  // only one of them runs it; none claims (every due job fires here).
  std::string ClaimFile;
};

// Whether this process takes the scheduled firing of job id in the minute `minute` (minutes
// since the epoch): true for the first caller on claim_file in that minute, false for every
// later one, in this or another process. The file keeps only the current minute's claims. A
// claim file that cannot be used takes every firing, as a scheduler without one does.
bool claimFiring(const std::string& claim_file, std::string_view id, std::int64_t minute);

class scheduler {
 public:
  scheduler(Store store, std::uint32_t max_errors, FireFunc fire, std::function<void(const std::string&)> post_fire,
            SchedulerOptions options);
  ~scheduler();
  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;

  // Starts the tick loop; once started, or after shutdown, it does nothing.
  void start();
  bool started() const;
  // Ends the tick loop, also mid-wait; runs already started go on.
  void shutdown();
  base::Status fireManual(const base::Context& ctx, std::string_view id);
  // One pass over the store.
  base::Status checkAndFire();

 private:
  enum class reserve { kReserved, kAlreadyRunning, kLimitReached };
  void tickLoop();
  reserve tryReserve(const std::string& id);
  void spawnReserved(std::string trigger, Job job);

  // What a run task needs; shared with the tasks, which may outlive the scheduler.
  struct shared {
    explicit shared(Store s) : store(std::move(s)) {}
    Store store;
    std::uint32_t max_errors = 1;
    FireFunc fire;
    std::function<void(const std::string&)> post_fire;
    const base::Clock* clock = nullptr;
    LogFunc log;
    std::mutex mu;  // running
    std::set<std::string, std::less<>> running;
    std::string claim_file;
  };
  static void runOne(const std::shared_ptr<shared>& s, const std::string& trigger, const Job& job);

  std::shared_ptr<shared> s_;
  Zone zone_;
  std::shared_ptr<base::TaskGroup> runs_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex start_mu_;  // loop_
  std::jthread loop_;
};

}  // namespace molvek::cron
