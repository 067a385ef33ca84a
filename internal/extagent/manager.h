// The external coding-agent manager: the settings, cached statuses and detection of Divud and
// Claude Code, the system-prompt section of the ready ones, the approval step their programs
// ask through, and the runs with their invocation records.
//
//   std::shared_ptr<Manager> m = NewManager({.HomeDir = data_dir, .PublishEvent = publish});
//   m->SetApprovalCallback(ask_user);
//   auto [result, err] = m->Run(ctx, {.Agent = "auto", .Prompt = "fix the tests"});
//   m->Close();
//
// A run holds the manager shared, so hooks a driver calls late find it alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/extagent/store.h"
#include "internal/extagent/types.h"

namespace molvek::extagent {

inline constexpr std::string_view kActivityEvent = "external_agent_activity";
inline constexpr std::size_t kMaxInvocations = 200;
inline constexpr std::size_t kMaxInvocationEvents = 20;

struct Options {
  std::string HomeDir;  // trimmed; empty: memory only
  // Publishes a process event with the value's JSON to the clients of one principal (the
  // name of the HTTP token whose run it is; empty for stdio); absent: nothing is published.
  std::function<base::Status(std::string_view event, std::string_view principal, const base::RawJSON& data)>
      PublishEvent;
  ApprovalCallback ApprovalCB;
  std::chrono::nanoseconds GuardInterval{};  // <= 0: 2 seconds
  std::function<std::chrono::system_clock::time_point()> Now;  // absent: the system clock
  Drivers drivers;  // empty members: the defaults, which find nothing
};

class Manager;
std::shared_ptr<Manager> NewManager(Options options);

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  explicit Manager(Options options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetApprovalCallback(ApprovalCallback cb);
  std::vector<ExternalAgentStatusView> ListStatus() const;
  base::Result<std::vector<ExternalAgentStatusView>> Detect(const base::Context& ctx, std::string_view agent_id);
  base::Result<ExternalAgentStatusView> PatchSettings(std::string_view agent_id, const SettingsPatch& patch);
  std::string PromptSection() const;
  // Cancels every run not yet finalised; waits for none.
  void Close();

  // Blocks until the program has finished. The error is a coded one before the program
  // starts (with an empty result), else the driver's. The run belongs to the principal of
  // ctx's callback scope: only that principal sees its events, lists, reads or stops it.
  std::pair<RunResult, std::optional<base::Error>> Run(const base::Context& ctx, const RunRequest& req);
  // The invocations of principal's runs; another principal's are not found.
  std::vector<ExternalAgentInvocation> ListInvocations(std::string_view session_id, std::string_view bot_id,
                                                       std::string_view principal = {}) const;
  std::pair<ExternalAgentInvocation, bool> GetInvocation(std::string_view invocation_id,
                                                         std::string_view principal = {}) const;
  base::Result<ExternalAgentInvocation> StopInvocation(std::string_view invocation_id,
                                                       std::string_view principal = {});

  // The approval step of the drivers: a session grant, else the callback, else a denial.
  ApprovalDecision requestApproval(const base::Context& ctx, const ApprovalRequest& req);

  // Test seam: the store's atomic writes see this fault hook.
  void setWriteFault(std::function<base::Status(base::AtomicWriteStep)> fault) { store_.writeFault = std::move(fault); }

 private:
  struct detectJob {
    base::Signal done;
  };
  struct invocationRecord {
    ExternalAgentInvocation data;
    std::optional<base::CancelFunc> cancel;
    std::string principal;  // whose run it is
  };
  struct runTarget {
    std::string agentID;
    ExternalAgentSettings settings;
    std::string executable;
  };
  // Saves of one file reach it in the order of their snapshots: a snapshot older than the
  // one already written is dropped (the newer one holds its change).
  struct saveOrder {
    std::uint64_t taken = 0;  // under stateMu_
    std::mutex mu;
    std::uint64_t written = 0;  // under mu
  };

  std::string now() const;
  ExternalAgentStatusView buildViewLocked(std::string_view agent_id) const;
  void detectOne(const base::Context& ctx, const std::string& agent_id);
  base::Result<runTarget> resolveRunTarget(const base::Context& ctx, std::string_view requested);
  base::Result<std::string> resolveExecutableForRun(const base::Context& ctx, const ExternalAgentStatusView& view);
  void registerInvocation(const ExternalAgentInvocation& rec, base::CancelFunc cancel, const std::string& principal);
  void updateInvocation(const std::string& id, const std::function<void(ExternalAgentInvocation&)>& change);
  // The final status, "cancelled" when the user stopped the run first.
  std::string finalizeInvocation(const std::string& id, std::string final_status, const std::string& end,
                                 const std::string& error_text, const executorOutcome& out);
  void broadcastActivity(const ExternalAgentInvocation& inv, std::string_view principal) const;
  runHooks hooksFor(const std::string& id);
  // The folder the program starts in, resolved: inside the run's workspace as it stands,
  // anywhere else once the user allowed it.
  struct checkedFolder {
    std::string path;  // real, with no link on its way
    std::pair<std::uint64_t, std::uint64_t> identity;
  };
  base::Result<checkedFolder> approvedWorkingFolder(const base::Context& ctx, const agentMeta& meta,
                                                  const RunRequest& req);

  store store_;
  std::function<base::Status(std::string_view, std::string_view, const base::RawJSON&)> publishEvent_;
  std::chrono::nanoseconds guardInterval_;
  std::function<std::chrono::system_clock::time_point()> nowFn_;
  Drivers drivers_;

  mutable std::shared_mutex cbMu_;
  ApprovalCallback approvalCB_;

  mutable std::shared_mutex grantMu_;
  std::set<std::string, std::less<>> sessionGrants_;

  mutable std::shared_mutex stateMu_;
  SettingsMap settings_;
  StatusMap statuses_;
  std::map<std::string, std::shared_ptr<detectJob>, std::less<>> detecting_;
  saveOrder settingsSaves_;
  saveOrder statusSaves_;

  mutable std::shared_mutex invMu_;
  std::map<std::string, invocationRecord, std::less<>> invocations_;
  std::vector<std::string> invOrder_;  // oldest first
};

// "detecting", "disabled", "not_installed", "error", "sign_in_needed" or "ready".
std::string computeAgentStatus(const ExternalAgentSettings& settings, const cachedAgentStatus& status, bool detecting);
int preferenceRank(std::string_view preference);
// "ext_" and 16 hexadecimal digits.
std::string newInvocationID();

}  // namespace molvek::extagent
