// The update loop, restart scheduling, the status snapshot, the state file and the process
// replacement.
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/config/resolvers.h"
#include "internal/logging/logger.h"
#include "internal/selfupdate/client.h"
#include "internal/selfupdate/manager.h"

extern char** environ;

namespace molvek::selfupdate {
namespace {

constexpr const char* kStateFile = "update-state.json";
constexpr std::size_t kMaxStateBytes = 1 << 20;

}  // namespace

Manager::~Manager() {
  std::vector<std::jthread> threads;
  if (bg_) {
    std::lock_guard lock(bg_->mu);
    bg_->stop_loop();
    threads = std::move(bg_->threads);
  }
  threads.clear();  // request stop and join each
}

std::chrono::nanoseconds computeBackoff(std::chrono::nanoseconds base, int n) {
  using namespace std::chrono_literals;
  constexpr std::chrono::nanoseconds kMax = 24h;
  std::chrono::nanoseconds d = base;
  for (int i = 1; i < n && d < kMax; ++i) {
    if (d > 12h) {
      d = kMax;
      break;
    }
    d *= 2;
  }
  return d > kMax ? kMax : d;
}

bool Manager::triggerRestartAsync(const std::string& binary_path) {
  const auto delay = restart_delay_;
  logging::Default().Info("selfupdate.restart.scheduled", "component", "selfupdate", "binary_path", binary_path,
                          "delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  std::lock_guard lock(bg_->mu);
  bg_->threads.emplace_back([fn = restart_, binary_path, delay](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // Only the manager's own end comes before the restart.
    if (cv.wait_for(l, stop, delay, [] { return false; }); stop.stop_requested()) return;
    fn(binary_path);
  });
  return true;
}

void Manager::StartLoop(const base::Context& ctx) {
  if (!config_.Enabled) return;
  {
    std::unique_lock lock(state_mu_);
    if (loop_started_) return;
    loop_started_ = true;
  }
  const std::chrono::nanoseconds interval =
      loop_interval_ > std::chrono::nanoseconds(0) ? loop_interval_ : std::chrono::minutes(config_.IntervalMinutes);
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(bg_->mu);
  bg_->stop_loop = cancel;
  bg_->threads.emplace_back([this, loop_ctx, interval] { loop(loop_ctx, interval); });
}

void Manager::loop(const base::Context& ctx, std::chrono::nanoseconds base_interval) {
  std::chrono::nanoseconds delay = base_interval;
  int failures = 0;
  auto failed = [&](std::string_view what, const base::Error& err) {
    ++failures;
    delay = computeBackoff(base_interval, failures);
    logf(base::Sprintf("[quenlo] auto-update %s failed (attempt=%d next=%s): %v", what, failures,
                       base::FormatDuration(delay), err));
  };
  while (true) {
    if (ctx.Done().WaitFor(delay)) return;
    auto check = Check(ctx);
    if (!check) {
      failed("check", check.error());
      continue;
    }
    if (!check->update_available) {
      delay = base_interval;
      failures = 0;
      continue;
    }
    logf(base::Sprintf("[quenlo] auto-update found new version %s (current=%s); applying", check->latest_version,
                       current_version_));
    auto applied = Apply(ctx, {});
    if (!applied) {
      failed("apply", applied.error());
      continue;
    }
    if (applied->applied && applied->restarting) {
      logf(base::Sprintf("[quenlo] auto-update applied %s -> %s; awaiting graceful restart",
                         applied->previous_version, applied->target_version));
      return;
    }
    delay = base_interval;
    failures = 0;
  }
}

StatusSnapshot Manager::Status() const {
  StatusSnapshot s;
  s.current_version = current_version_;
  if (auto exe = resolveBinaryPath()) s.binary_path = *exe;
  s.writable = !s.binary_path.empty() && isDirWritable(base::Dir(s.binary_path));
  {
    std::shared_lock lock(state_mu_);
    s.last_check = last_check_;
    s.state = state_;
  }
  if (!s.state) {
    if (auto st = loadStateFromDisk(data_dir_); st && *st) s.state = std::move(**st);
  }
  if (s.last_check && s.last_check->update_available) s.available_version = s.last_check->latest_version;
  s.config = config::Sanitized(config_);
  s.config.FeedURL = RedactFeedText(s.config.FeedURL, s.config.FeedURL);
  return s;
}

base::Result<std::optional<UpdateState>> loadStateFromDisk(const std::string& data_dir) {
  if (data_dir.empty()) return std::optional<UpdateState>();
  // Without blocking, beneath the held data folder: a FIFO, a link or another user's file in
  // its place is refused.
  auto text = base::ReadOwnFile(base::Join(data_dir, kStateFile), kMaxStateBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<UpdateState>();
    return base::Unexpected(text.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(UpdateState s, base::FromJSON<UpdateState>(*text));
  return std::optional<UpdateState>(std::move(s));
}

base::Status saveStateToDisk(const std::string& data_dir, const UpdateState& state) {
  if (data_dir.empty()) return base::OkStatus();
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ToPrettyJSON(state));
  text += "\n";
  // Written beneath the held data folder: a folder put in its place gets no state.
  return base::WriteOwnFileAtomic(base::Join(data_dir, kStateFile), text,
                                  {.create_dirs = true, .temp_name = [](std::string_view, std::string_view) {
                                     return ".molvek-update-state-" + base::NewID("", 16) + ".tmp";
                                   }});
}

base::Error ReexecSelf(const std::string& path, const std::vector<std::string>& args,
                       const std::optional<std::vector<std::string>>& env) {
  std::string p = path;
  if (p.empty()) {
    auto self = base::RealPath("/proc/self/exe");
    if (!self) return base::Errorf("resolve executable: %w", self.error());
    p = *self;
  }
  if (auto real = base::RealPath(p)) p = *real;
  std::vector<std::string> a = args.empty() ? std::vector<std::string>{p} : args;
  std::vector<char*> argv;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e;
  std::vector<char*> envp;
  if (env) {
    e = *env;
    for (std::string& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
  ::execve(p.c_str(), argv.data(), env ? envp.data() : environ);
  return base::ErrnoError(errno);
}

}  // namespace molvek::selfupdate
