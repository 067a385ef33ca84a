#include "internal/cron/scheduler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "internal/base/file_lock.h"
#include "internal/base/format.h"
#include "internal/base/own_files.h"
#include "internal/base/time.h"

namespace molvek::cron {

const base::Error ErrAlreadyRunning("cron job is already running");
const base::Error ErrConcurrencyLimit("cron scheduler concurrency limit reached");

void StdLog(const base::Clock& clock, const std::string& line) {
  using namespace std::chrono;
  const base::SysTime now = clock.Now();
  const auto local = floor<seconds>(now + base::LocalOffset(now));
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(local - day);
  std::string out = base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  out += line;
  if (!out.ends_with('\n')) out.push_back('\n');
  // One write per line, so lines of concurrent writers do not interleave.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::chrono::milliseconds untilNextMinute(base::SysTime t, std::chrono::seconds offset) {
  using namespace std::chrono;
  const auto local = floor<milliseconds>(t + offset);
  const auto in_minute = std::min<std::int64_t>((local - floor<minutes>(local)).count(), 59999);
  return milliseconds(61000 - in_minute);
}

bool claimFiring(const std::string& claim_file, std::string_view id, std::int64_t minute) {
  constexpr std::size_t kMaxClaimBytes = 1u << 20;
  // Beneath the cron root as its stores reach it (the held data folder's descriptor there):
  // through no link, and only a claims file of this user's.
  auto lock = base::OpenOwnLock(claim_file, 0600);
  if (!lock) return true;
  if (!lock->Lock(base::Background(), std::chrono::seconds(10))) return true;
  const int fd = lock->Fd();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  std::string text;
  if (static_cast<std::size_t>(st.st_size) <= kMaxClaimBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Lines "<minute> <id>"; those of earlier minutes are dropped.
  const std::string stamp = std::to_string(minute) + " ";
  std::string kept;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(stamp)) continue;
    if (line.substr(stamp.size()) == id) return false;
    kept.append(line).push_back('\n');
  }
  kept.append(stamp).append(id).push_back('\n');
  if (::ftruncate(fd, 0) != 0) return true;
  for (std::size_t done = 0; done < kept.size();) {
    const ssize_t n = ::pwrite(fd, kept.data() + done, kept.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

scheduler::scheduler(Store store, std::uint32_t max_errors, FireFunc fire,
                     std::function<void(const std::string&)> post_fire, SchedulerOptions options)
    : s_(std::make_shared<shared>(std::move(store))),
      zone_(options.LocalZone ? std::move(options.LocalZone) : LocalZone()),
      runs_(options.Runs ? std::move(options.Runs) : std::make_shared<base::TaskGroup>()) {
  s_->max_errors = max_errors == 0 ? 1 : max_errors;
  s_->fire = std::move(fire);
  s_->post_fire = std::move(post_fire);
  s_->clock = options.Clock ? options.Clock : &base::SystemClock();
  s_->log = std::move(options.Log);
  s_->claim_file = std::move(options.ClaimFile);
  if (!s_->log) s_->log = [clock = s_->clock](const std::string& line) { StdLog(*clock, line); };
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

scheduler::~scheduler() {
  shutdown();
  if (loop_.joinable()) loop_.join();
}

void scheduler::start() {
  std::lock_guard lock(start_mu_);
  if (loop_.joinable() || ctx_.Cancelled()) return;
  try {
    loop_ = std::jthread([this] { tickLoop(); });
  } catch (const std::system_error&) {
    // Out of threads: the job is stored, and the next change of the jobs tries again.
  }
}

bool scheduler::started() const {
  std::lock_guard lock(start_mu_);
  return loop_.joinable();
}

void scheduler::shutdown() { cancel_(); }

void scheduler::tickLoop() {
  for (;;) {
    const base::SysTime now = s_->clock->Now();
    if (!s_->clock->Sleep(ctx_, untilNextMinute(now, zone_(now)))) return;
    if (auto st = checkAndFire(); !st) s_->log(base::Sprintf("[molvek-cron] cron scheduler tick failed: %v", st.error()));
  }
}

scheduler::reserve scheduler::tryReserve(const std::string& id) {
  std::lock_guard lock(s_->mu);
  if (s_->running.contains(id)) return reserve::kAlreadyRunning;
  if (s_->running.size() >= kMaxConcurrentRuns) return reserve::kLimitReached;
  s_->running.insert(id);
  return reserve::kReserved;
}

base::Status scheduler::checkAndFire() {
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, s_->store.Load(ctx_));
  const base::SysTime now = s_->clock->Now();
  for (Job& job : jobs) {
    if (!job.Enabled) continue;
    base::Result<Expr> expr = ParseExpr(job.Schedule);
    if (!expr || !expr->IsDueWithDedup(now, job.LastRunAt, zone_)) continue;
    const reserve r = tryReserve(job.ID);
    if (r == reserve::kAlreadyRunning) continue;
    if (r == reserve::kLimitReached) break;
    const std::int64_t minute = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
    if (!s_->claim_file.empty() && !claimFiring(s_->claim_file, job.ID, minute)) {
      std::lock_guard lock(s_->mu);  // another process on this job folder runs it
      s_->running.erase(job.ID);
      continue;
    }
    spawnReserved(std::string(kTriggerSchedule), std::move(job));
  }
  return base::OkStatus();
}

base::Status scheduler::fireManual(const base::Context& ctx, std::string_view id) {
  MOLVEK_ASSIGN_OR_RETURN(std::optional<Job> job, s_->store.Get(ctx, id));
  if (!job) return base::Unexpected(base::Errorf("%w: %s", ErrJobNotFound, id));
  switch (tryReserve(job->ID)) {
    case reserve::kAlreadyRunning:
      return base::Unexpected(base::Errorf("%w: %s", ErrAlreadyRunning, id));
    case reserve::kLimitReached:
      return base::Unexpected(ErrConcurrencyLimit);
    case reserve::kReserved:
      break;
  }
  spawnReserved(std::string(kTriggerManual), std::move(*job));
  return base::OkStatus();
}

void scheduler::spawnReserved(std::string trigger, Job job) {
  const std::string id = job.ID;
  if (!runs_->Go([s = s_, trigger = std::move(trigger), job = std::move(job)] { runOne(s, trigger, job); })) {
    std::lock_guard lock(s_->mu);  // the owner is closing: nothing more runs
    s_->running.erase(id);
  }
}

void scheduler::runOne(const std::shared_ptr<shared>& s, const std::string& trigger, const Job& job) {
  const FireReport report = s->fire(job, trigger);
  {
    std::lock_guard lock(s->mu);
    s->running.erase(job.ID);
  }
  const std::string now = FormatChronoRFC3339UTC(s->clock->Now());
  const std::uint32_t max_errors = s->max_errors;
  // The failure count is read inside the same store operation that writes it, so two
  // writebacks of one job never lose a failure.
  auto change = [&](Job& j) {
    j.LastRunAt = now;
    j.LastProviderID = report.ProviderID;
    j.LastModel = report.Model;
    j.LastFallbackUsed.reset();
    j.LastFallbackReason.reset();
    if (report.Failed) {
      const std::uint32_t count =
          j.ConsecutiveErrors == std::numeric_limits<std::uint32_t>::max() ? j.ConsecutiveErrors : j.ConsecutiveErrors + 1;
      if (count >= max_errors) j.Enabled = false;
      j.LastRunOK = false;
      j.LastRunError = report.ErrText;
      j.LastRunErrorCode = report.ErrCode;
      j.ConsecutiveErrors = count;
    } else {
      j.LastRunOK = true;
      j.LastRunError.reset();
      j.LastRunErrorCode.reset();
      j.ConsecutiveErrors = 0;
    }
  };
  if (auto st = s->store.Update(base::Background(), job.ID, change); !st) {
    s->log(base::Sprintf("cron writeback failed for %s: %v", job.ID, st.error()));
    return;
  }
  if (s->post_fire) s->post_fire(job.ID);
}

}  // namespace molvek::cron
