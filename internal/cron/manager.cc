/*
 * Ties one job store and one scheduler together as an engine that is never altered once bound,
 * only replaced. Calls take a shared snapshot of it under mu_ and then work without the lock, so a
 * rebind cannot pull the store from under them. Input is trimmed and checked before the store is
 * touched, and a change that succeeded ends in notifyChanged. In the other direction the scheduler
 * calls back through fireCallback, which hands the job to the executor set from outside.
 */
#include "internal/cron/manager.h"

#include <map>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::cron {

namespace lc = legacycodec;

const base::Error ErrNotConfigured("CRON_ENGINE_NOT_CONFIGURED");
const base::Error ErrInvalidInput("invalid cron input");

namespace {

constexpr std::uint32_t kMaxErrors = 5;

// Wraps the shared error, so a message reads "invalid cron input: missing id".
base::Error invalid(std::string_view detail) { return base::Errorf("%w: %s", ErrInvalidInput, detail); }

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Status checkSchedule(const std::string& schedule) {
  if (auto e = ParseExpr(schedule); !e) {
    return base::Unexpected(
        base::Errorf("%w: Invalid cron expression: %s (%v)", ErrInvalidInput, schedule, e.error()));
  }
  return base::OkStatus();
}

// Takes the engine as an argument rather than calling current(), so configure can use it while it
// holds mu_. An account binding gets no backend key; a local one reports its root as root, a host
// one as display_root.
lc::Object statusOf(const Manager::engine* eng) {
  if (eng == nullptr) return lc::Object{{"configured", false}};
  lc::Object out{{"configured", true}, {"account_store_root", eng->root}, {"store_path", eng->store.FilePath()}};
  if (eng->mode.kind == modeKind::kLocalDir) {
    out.Set("backend", "local_dir");
    out.Set("root", eng->mode.root);
  } else if (eng->mode.kind == modeKind::kHost) {
    out.Set("backend", "host");
    out.Set("display_root", eng->mode.root);
  }
  return out;
}

}  // namespace

// Absent and blank both become absent, and " a " becomes "a", so ids stored through here are never
// empty strings.
std::optional<std::string> trimOptionalPtr(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Success has two forms: an empty optional means no mode was given, which callers treat
// differently from the error for an unknown one.
base::Result<std::optional<std::string>> normalizeSessionMode(const std::optional<std::string>& mode) {
  std::optional<std::string> t = trimOptionalPtr(mode);
  if (!t) return std::optional<std::string>();
  if (ValidSessionMode(*t)) return t;
  return base::Unexpected(invalid("session_mode must be 'bot_scheduled', 'isolated' or 'bot_main'"));
}

// No target at all is fine, but a target with a blank channel is an error. A blank chat id or
// target is merely dropped.
base::Result<std::optional<DeliveryTarget>> normalizeDelivery(const std::optional<DeliveryTarget>& target) {
  if (!target) return std::optional<DeliveryTarget>();
  std::string channel = trim(target->Channel);
  if (channel.empty()) return base::Unexpected(invalid("delivery.channel must not be empty"));
  return std::optional<DeliveryTarget>(
      DeliveryTarget{std::move(channel), trimOptionalPtr(target->ChatID), trimOptionalPtr(target->Target)});
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<HostCaller> caller, ManagerOptions options) {
  return std::make_shared<Manager>(std::move(caller), std::move(options));
}

// The clock is held as a plain pointer, so one passed in must outlive the manager. The context
// made here belongs to the manager, not to a caller, so fired runs do not end with the request
// that configured it.
Manager::Manager(std::shared_ptr<HostCaller> caller, ManagerOptions options)
    : caller_(std::move(caller)),
      clock_(options.Clock ? options.Clock : &base::SystemClock()),
      zone_(options.LocalZone ? std::move(options.LocalZone) : LocalZone()),
      log_(std::move(options.Log)),
      runs_(std::make_shared<base::TaskGroup>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

Manager::~Manager() { Close(); }

// An announcement that has already copied the old publisher may still call it after this returns.
void Manager::SetEventPublisher(EventPublisher publisher) {
  std::lock_guard lock(mu_);
  publish_event_ = std::move(publisher);
}

void Manager::SetFireExecutor(FireExecutor executor) {
  std::lock_guard lock(mu_);
  fire_exec_ = std::move(executor);
}

// The order matters. The scheduler is shut down and the engine unbound under the lock, then the
// context is cancelled so that running jobs are told to stop, and only then are they waited for.
// Waiting before cancelling could last as long as the longest run.
void Manager::Close() {
  std::shared_ptr<const engine> old;
  {
    std::lock_guard lock(mu_);
    if (eng_) eng_->sched->shutdown();
    old = std::move(eng_);
  }
  cancel_();
  // Done without mu_: releasing the last reference joins the tick loop, and that thread may itself
  // be waiting for mu_ in fireCallback or notifyChanged. A call still holding a snapshot keeps the
  // engine alive until it returns.
  old.reset();
  runs_->Close();
  runs_->Wait();
}

// The returned pointer keeps the store and scheduler alive even if the manager is rebound
// meanwhile; a caller should take it once and use it throughout.
std::shared_ptr<const Manager::engine> Manager::current() const {
  std::lock_guard lock(mu_);
  return eng_;
}

base::Result<std::shared_ptr<const Manager::engine>> Manager::requireEngine() const {
  std::shared_ptr<const engine> eng = current();
  if (!eng) return base::Unexpected(ErrNotConfigured);
  return eng;
}

lc::Object Manager::status() const { return statusOf(current().get()); }

std::expected<lc::Object, rpcErr> Manager::configure(std::optional<cron::mode> requested) {
  // A root in the data folder, however named, is kept as a name beneath the folder held.
  if (requested && requested->kind != modeKind::kHost) requested->root = base::HeldDataName(requested->root);
  std::shared_ptr<const engine> old;  // released after the lock: dropping it joins its tick loop
  std::unique_lock lock(mu_);
  // Asking for the present binding again keeps the running scheduler. The root was normalized
  // above, as the stored one was, so two spellings of one data folder compare equal.
  if (eng_ && requested && eng_->mode.kind == requested->kind && eng_->mode.root == requested->root) {
    return statusOf(eng_.get());
  }
  // The old engine goes before the new one is built, so two schedulers of this manager are never
  // bound at once. If making the folder fails below, the manager stays unbound.
  if (eng_) {
    eng_->sched->shutdown();
    old = std::move(eng_);
  }
  if (!requested) return lc::Object{{"configured", false}};
  // Account and local folder bindings both use a folder on disk; only a host binding goes through
  // the caller.
  std::shared_ptr<Storage> storage;
  if (requested->kind == modeKind::kHost) {
    storage = std::make_shared<hostStorage>(caller_, requested->root);
  } else {
    // Made where its stores open their files (beneath the held data folder when it lies in it).
    // Temporaries of a job-file write whose process died are swept; a live writer's stay.
    base::Status made = base::OkStatus();
    if (auto dir = base::OpenOwnDir(requested->root, /*create=*/true); !dir) {
      made = base::Unexpected(dir.error());
    } else {
      (void)base::SweepDeadTempFiles(*dir);
    }
    if (!made) return std::unexpected(rpcErr{-3, "create cron root: " + tools::LegacyIOError(made.error())});
    storage = NewLocalDirStorage(requested->root);
  }
  // Stays empty for a host binding, whose root is not opened as a folder here.
  std::string claim_file;
  if (requested->kind != modeKind::kHost) claim_file = joinName(requested->root, ".cron-claims");
  Store store(std::move(storage), std::make_shared<std::mutex>(), clock_);
  // Both callbacks hold a bare this, so the manager must outlive the scheduler and its runs.
  // Handing over runs_ is what lets Close wait for runs of earlier bindings too.
  auto sched = std::make_shared<scheduler>(
      store, kMaxErrors, [this](const Job& job, std::string_view trigger) { return fireCallback(job, trigger); },
      [this](const std::string& id) { notifyChanged(id); },
      SchedulerOptions{
          .Clock = clock_, .LocalZone = zone_, .Log = log_, .Runs = runs_, .ClaimFile = std::move(claim_file)});
  // A bound store is ticked whether or not it holds jobs now: another process on the same
  // job folder may add one at any time, and only a tick reads it.
  sched->start();
  // A tick that fires right after start() blocks in fireCallback until this function releases mu_,
  // so it cannot see a half-made binding.
  eng_ = std::make_shared<const engine>(engine{*requested, requested->root, std::move(store), std::move(sched)});
  return statusOf(eng_.get());
}

// A relative root is refused before configure is called, so the present binding survives that
// mistake.
base::Status Manager::ConfigureLocalDir(std::string root) {
  if (!root.starts_with('/')) {
    return base::Unexpected(invalid("cron.configure local_dir requires an absolute root"));
  }
  auto out = configure(cron::mode{modeKind::kLocalDir, std::move(root)});
  if (!out) {
    if (out.error().code == -2) return base::Unexpected(invalid(out.error().msg));
    return base::Unexpected(out.error().msg);
  }
  return base::OkStatus();
}

// The executor is copied under the lock and run outside it, because a run may be long and may
// itself call methods here that take mu_. Without an executor the fire is reported as failed with
// executor_unavailable. The manager's own context is passed, which is how Close reaches the run.
FireReport Manager::fireCallback(const Job& job, std::string_view trigger) {
  FireExecutor exec;
  {
    std::lock_guard lock(mu_);
    exec = fire_exec_;
  }
  if (!exec) {
    return FireReport{.Failed = true, .ErrText = "cron executor is not configured", .ErrCode = "executor_unavailable"};
  }
  return exec(ctx_, job, trigger);
}

base::Result<std::vector<Job>> Manager::ListJobs(const base::Context& ctx) const {
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  return eng->store.Load(ctx);
}

// A blank id is reported even when nothing is bound; the update, delete and trigger calls check
// the binding first.
base::Result<std::optional<Job>> Manager::GetJob(const base::Context& ctx, std::string_view id) const {
  const std::string key = trim(id);
  if (key.empty()) return base::Unexpected(invalid("missing id"));
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  return eng->store.Get(ctx, key);
}

// Checks run in the order schedule, name, prompt, mode, delivery and stop at the first failure, so
// a request with both schedule and name blank answers "missing schedule" and stores nothing.
base::Result<Job> Manager::CreateJob(const base::Context& ctx, const CreateJobInput& in) {
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  JobConfig cfg;
  cfg.Schedule = trim(in.Schedule);
  if (cfg.Schedule.empty()) return base::Unexpected(invalid("missing schedule"));
  MOLVEK_RETURN_IF_ERROR(checkSchedule(cfg.Schedule));
  cfg.Name = trim(in.Name);
  if (cfg.Name.empty()) return base::Unexpected(invalid("missing name"));
  cfg.Prompt = trim(in.Prompt);
  if (cfg.Prompt.empty()) return base::Unexpected(invalid("missing prompt"));
  MOLVEK_ASSIGN_OR_RETURN(cfg.SessionMode, normalizeSessionMode(in.SessionMode));
  // The default is stored with the job, because a job without a mode counts as isolated even when
  // it has a bot. With bot id "b1" and no mode given, bot_scheduled is stored.
  if (!cfg.SessionMode) cfg.SessionMode = DefaultSessionModeFor(in.BotID, in.AgentID);
  MOLVEK_ASSIGN_OR_RETURN(cfg.Delivery, normalizeDelivery(in.Delivery));
  cfg.BotID = trimOptionalPtr(in.BotID);
  cfg.AgentID = trimOptionalPtr(in.AgentID);
  cfg.Workspace = trimOptionalPtr(in.Workspace);
  MOLVEK_ASSIGN_OR_RETURN(Job job, eng->store.Create(ctx, cfg));
  notifyChanged(job.ID);
  return job;
}

// An absent name, prompt, schedule or enabled value means "leave it". The other fields may also be
// cleared, so each has a Set flag: flag off leaves the value, flag on with a blank value removes
// it.
base::Result<Job> Manager::UpdateJob(const base::Context& ctx, std::string_view id, const UpdateJobInput& in) {
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  const std::string key = trim(id);
  if (key.empty()) return base::Unexpected(invalid("missing id"));
  std::optional<std::string> schedule, name, prompt;
  if (in.Schedule) {
    schedule = trim(*in.Schedule);
    if (schedule->empty()) return base::Unexpected(invalid("schedule must not be empty"));
    MOLVEK_RETURN_IF_ERROR(checkSchedule(*schedule));
  }
  if (in.Name) {
    name = trim(*in.Name);
    if (name->empty()) return base::Unexpected(invalid("name must not be empty"));
  }
  if (in.Prompt) {
    prompt = trim(*in.Prompt);
    if (prompt->empty()) return base::Unexpected(invalid("prompt must not be empty"));
  }
  std::optional<std::string> session_mode;
  // A blank mode clears the stored one; unlike in CreateJob, no default takes its place.
  if (in.SetSessionMode) {
    MOLVEK_ASSIGN_OR_RETURN(session_mode, normalizeSessionMode(in.SessionMode));
  }
  std::optional<DeliveryTarget> delivery;
  if (in.SetDelivery) {
    MOLVEK_ASSIGN_OR_RETURN(delivery, normalizeDelivery(in.Delivery));
  }
  const std::optional<std::string> bot = trimOptionalPtr(in.BotID);
  const std::optional<std::string> agent = trimOptionalPtr(in.AgentID);
  const std::optional<std::string> workspace = trimOptionalPtr(in.Workspace);
  // All input has been checked by now, so the change itself has no failure path and cannot leave a
  // job half updated.
  MOLVEK_ASSIGN_OR_RETURN(Job job, eng->store.Update(ctx, key, [&](Job& j) {
    if (name) j.Name = *name;
    if (prompt) j.Prompt = *prompt;
    if (schedule) j.Schedule = *schedule;
    if (in.Enabled) j.Enabled = *in.Enabled;
    if (in.SetBot) {
      j.BotID = bot;
      // Without this the old agent id would take over as soon as the bot id is cleared, since
      // EffectiveBotID falls back to it. A caller that sets both keeps both.
      if (!in.SetAgent) j.AgentID.reset();
    }
    if (in.SetAgent) j.AgentID = agent;
    if (in.SetSessionMode) j.SessionMode = session_mode;
    if (in.SetDelivery) j.Delivery = delivery;
    if (in.SetWorkspace) j.Workspace = workspace;
    if (in.ResetErrors) {
      j.ConsecutiveErrors = 0;
      j.LastRunError.reset();
      j.LastRunErrorCode.reset();
    }
  }));
  notifyChanged(job.ID);
  return job;
}

base::Result<bool> Manager::DeleteJob(const base::Context& ctx, std::string_view id) {
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  const std::string key = trim(id);
  if (key.empty()) return base::Unexpected(invalid("missing id"));
  MOLVEK_ASSIGN_OR_RETURN(bool removed, eng->store.Delete(ctx, key));
  // Deleting an id that is not there answers false and announces nothing.
  if (removed) notifyChanged(key);
  return removed;
}

base::Status Manager::TriggerJob(const base::Context& ctx, std::string_view id) {
  MOLVEK_ASSIGN_OR_RETURN(auto eng, requireEngine());
  const std::string key = trim(id);
  if (key.empty()) return base::Unexpected(invalid("missing id"));
  return eng->sched->fireManual(ctx, key);
}

base::Result<std::size_t> Manager::DisableJobsByBot(const base::Context& ctx, std::string_view bot_id) {
  const std::string bot = trim(bot_id);
  // This guard is essential: a job without a bot has an empty effective id, so a blank argument
  // would otherwise match and disable all such jobs.
  if (bot.empty()) return std::size_t{0};
  std::shared_ptr<const engine> eng = current();
  if (!eng) return std::size_t{0};
  MOLVEK_ASSIGN_OR_RETURN(std::vector<Job> jobs, eng->store.Load(ctx));
  std::size_t count = 0;
  for (const Job& j : jobs) {
    if (!j.Enabled || j.EffectiveBotID() != bot) continue;
    // A job whose update fails is passed over and not counted: with three matches and one failure
    // the answer is 2. The change touches only Enabled on the job the store hands in, not the copy
    // loaded above.
    if (eng->store.Update(ctx, j.ID, [](Job& x) { x.Enabled = false; })) ++count;
  }
  // One event without a job id stands for the whole batch.
  if (count > 0) notifyChanged();
  return count;
}

// Must not be called with mu_ held, since it locks mu_ itself and the mutex is not recursive. The
// publisher is copied out and called without the lock, so it may call back into the manager.
void Manager::notifyChanged(std::string_view job_id) {
  // A job's folder is one the model works in: the reach reads the jobs again at its next
  // judgement, so a job made or moved now counts from now on.
  base::ModelReachStoresChanged();
  EventPublisher publish;
  std::shared_ptr<const engine> eng;
  {
    std::lock_guard lock(mu_);
    publish = publish_event_;
    eng = eng_;
  }
  if (eng) eng->sched->start();  // again, in case the thread could not be started at binding
  if (!publish) return;
  std::map<std::string, std::string> data;
  // With id "cron_1" the data is {"job_id":"cron_1"}; with a blank id it is an empty object.
  if (std::string id = trim(job_id); !id.empty()) data.emplace("job_id", std::move(id));
  base::Result<std::string> text = base::ToJSON(data, base::JsonWriteOptions{.escape_html = true});
  if (text) publish("cron.changed", base::RawJSON(std::move(*text)));
}

}  // namespace molvek::cron
