// The job manager: the one object through which the system reaches scheduled jobs. It is
// unbound or bound to one store location, owns that location's store and minute scheduler,
// and announces every change as a cron.changed process event.
//
//   auto m = NewManager(broker);
//   m->SetEventPublisher(publish);
//   m->SetFireExecutor(run_job);              // runs a fired job as an agent run
//   MOLVEK_RETURN_IF_ERROR(m->ConfigureLocalDir(data_dir + "/core-cron"));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/cron/expr.h"
#include "internal/cron/job.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/store.h"
#include "internal/legacycodec/value.h"
#include "internal/tools/tool.h"

namespace molvek::cron {

extern const base::Error ErrNotConfigured;
extern const base::Error ErrInvalidInput;

// Publishes one process event; data is a JSON object.
using EventPublisher = std::function<void(std::string_view event, const base::RawJSON& data)>;
// Runs one fired job and returns only when the run is over.
using FireExecutor = std::function<FireReport(const base::Context& ctx, const Job& job, std::string_view trigger)>;

// Whether the run of a tool-set build was started by the owner; runs that were not may
// schedule jobs only for their own bot and workspace.
using OwnerCheck = std::function<bool(const tools::ExecEnv& env)>;

enum class modeKind { kAccount = 0, kLocalDir = 1, kHost = 2 };

struct mode {
  modeKind kind = modeKind::kAccount;
  std::string root;
};

// A method error: code -1, -2 or -3 and its message.
struct rpcErr {
  std::int64_t code = 0;
  std::string msg;
};

struct CreateJobInput {
  std::string Name;
  std::string Prompt;
  std::string Schedule;
  std::optional<std::string> BotID;
  std::optional<std::string> AgentID;
  std::optional<std::string> SessionMode;
  std::optional<DeliveryTarget> Delivery;
  std::optional<std::string> Workspace;
};

struct UpdateJobInput {
  std::optional<std::string> Name;
  std::optional<std::string> Prompt;
  std::optional<std::string> Schedule;
  std::optional<bool> Enabled;
  bool SetBot = false;
  std::optional<std::string> BotID;
  bool SetAgent = false;
  std::optional<std::string> AgentID;
  bool SetSessionMode = false;
  std::optional<std::string> SessionMode;
  bool SetDelivery = false;
  std::optional<DeliveryTarget> Delivery;
  bool SetWorkspace = false;
  std::optional<std::string> Workspace;
  bool ResetErrors = false;
};

struct ManagerOptions {
  const base::Clock* Clock = nullptr;  // the system clock when none
  Zone LocalZone;                      // the process's local zone when empty
  LogFunc Log;                         // the scheduler's log lines; StdLog when empty
};

class Manager {
 public:
  // The current binding; built whole and replaced whole.
  struct engine {
    cron::mode mode;
    std::string root;
    Store store;
    std::shared_ptr<scheduler> sched;
  };

  Manager(std::shared_ptr<HostCaller> caller, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetEventPublisher(EventPublisher publisher);
  void SetFireExecutor(FireExecutor executor);
  // Stops the scheduler, unbinds and cancels the context of every fired run, then waits for
  // those runs to end.
  void Close();

  std::shared_ptr<const engine> current() const;
  bool IsConfigured() const { return current() != nullptr; }
  // Binds to the location (none: unbinds) and answers the status object.
  std::expected<legacycodec::Object, rpcErr> configure(std::optional<cron::mode> requested);
  legacycodec::Object status() const;
  base::Status ConfigureLocalDir(std::string root);

  base::Result<std::vector<Job>> ListJobs(const base::Context& ctx) const;
  base::Result<std::optional<Job>> GetJob(const base::Context& ctx, std::string_view id) const;
  base::Result<Job> CreateJob(const base::Context& ctx, const CreateJobInput& in);
  base::Result<Job> UpdateJob(const base::Context& ctx, std::string_view id, const UpdateJobInput& in);
  base::Result<bool> DeleteJob(const base::Context& ctx, std::string_view id);
  base::Status TriggerJob(const base::Context& ctx, std::string_view id);
  base::Result<std::size_t> DisableJobsByBot(const base::Context& ctx, std::string_view bot_id);
  void notifyChanged(std::string_view job_id = {});

  // The scheduled-job tools of a run (cron_create, cron_delete, cron_list).
  tools::RegistryExtension ToolsExtension();
  void SetOwnerCheck(OwnerCheck check);
  // The bound store and a callback announcing a change, else the default store and none.
  std::pair<Store, std::function<void()>> binding();

 private:
  base::Result<std::shared_ptr<const engine>> requireEngine() const;
  FireReport fireCallback(const Job& job, std::string_view trigger);

  std::shared_ptr<HostCaller> caller_;
  const base::Clock* clock_;
  Zone zone_;
  LogFunc log_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;  // eng_, publish_event_, fire_exec_, owner_check_
  std::shared_ptr<const engine> eng_;
  EventPublisher publish_event_;
  FireExecutor fire_exec_;
  OwnerCheck owner_check_;
  // The fired runs of every scheduler this manager made; waited for by Close.
  std::shared_ptr<base::TaskGroup> runs_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<HostCaller> caller, ManagerOptions options = {});

// The session mode given (blank: none), or the invalid-input error.
base::Result<std::optional<std::string>> normalizeSessionMode(const std::optional<std::string>& mode);
base::Result<std::optional<DeliveryTarget>> normalizeDelivery(const std::optional<DeliveryTarget>& target);
std::optional<std::string> trimOptionalPtr(const std::optional<std::string>& v);

}  // namespace molvek::cron
