/*
 * Keeps the settings, detected status and run records of the external agents, and drives a run
 * from request to result. Run picks the agent and its program, has the folder approved, records
 * the run, hands it to a driver and then settles the record; the driver reports back through hooks
 * that change the same record. Four locks split the state: stateMu_ for settings, statuses and
 * detections, invMu_ for records, grantMu_ for grants and cbMu_ for the callback. Copies are taken
 * under a lock, while saves, events, cancels and approval questions happen after it is let go. The
 * object must be owned by a shared_ptr, since runs hold on to it.
 */
#include "internal/extagent/manager.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/extagent/claude.h"
#include "internal/extagent/discovery.h"
#include "internal/extagent/guard.h"
#include "internal/tools/mailbox.h"

namespace molvek::extagent {
namespace {

constexpr std::chrono::nanoseconds kDefaultGuardInterval = std::chrono::seconds(2);
// Used when a request gives no limit or one below 1; kMaxTimeoutSec caps larger ones.
constexpr std::int64_t kDefaultTimeoutSec = 900;
constexpr std::int64_t kMaxTimeoutSec = 3600;
// A program's texts kept in a record (event summaries, steps) are cut here: records are
// copied and published at every change.
constexpr std::size_t kMaxReportedText = 4096;

// At most kMaxReportedText bytes, cut where a character begins.
std::string capped(std::string_view s) {
  if (s.size() <= kMaxReportedText) return std::string(s);
  // s[n] is the first byte left out. If it continues a character, the cut moves back to that
  // character's first byte: a three-byte character starting at 4095 is dropped whole and 4095
  // bytes remain. The size test above keeps s[n] in range.
  std::size_t n = kMaxReportedText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Keeps the newest kMaxInvocationEvents events and drops the oldest. Callers hold invMu_
// exclusively, as the list belongs to a shared record.
void appendInvocationEvent(ExternalAgentInvocation& inv, InvocationEvent ev) {
  inv.RecentEvents.push_back(std::move(ev));
  if (inv.RecentEvents.size() > kMaxInvocationEvents) {
    inv.RecentEvents.erase(inv.RecentEvents.begin(),
                           inv.RecentEvents.end() - static_cast<std::ptrdiff_t>(kMaxInvocationEvents));
  }
}

// The end's word on what of a run's tree its stop could not end.
std::string remainsNote(const base::Remains& r) {
  // The number comes from the count and not from the length of the list, and the joined lines are
  // cut like other reported texts.
  const std::string what = r.count == 1 ? std::string("1 process") : base::Sprintf("%d processes", r.count);
  return capped(what + " of the run may remain: " + base::JoinStrings(r.lines, "; "));
}

// A copy with its own event list.
ExternalAgentInvocation cloneInvocation(const ExternalAgentInvocation& inv) { return inv; }

// Writes snapshots so that an older one never replaces a newer one. Callers take the ticket
// together with the snapshot under stateMu_ but save outside it, so saves may arrive out of order:
// if ticket 2 has been written when ticket 1 arrives, 1 is skipped, as snapshot 2 already holds
// its change. The mutex also keeps two writers from the file at once.
template <class Save>
base::Status saveInOrder(std::mutex& mu, std::uint64_t& written, std::uint64_t ticket, Save save) {
  std::lock_guard lock(mu);
  if (ticket < written) return {};
  base::Status st = save();
  written = ticket;
  return st;
}

}  // namespace

// The way to create a Manager: Run and hooksFor call shared_from_this, which throws for an object
// no shared_ptr owns.
std::shared_ptr<Manager> NewManager(Options options) { return std::make_shared<Manager>(std::move(options)); }

// A missing clock or an interval of zero or less falls back to a default. No detection starts
// here: until one runs, the statuses are those the store held. No lock is needed, as no other
// thread can have the object yet.
Manager::Manager(Options options)
    : store_(options.HomeDir),
      publishEvent_(std::move(options.PublishEvent)),
      guardInterval_(options.GuardInterval > std::chrono::nanoseconds::zero() ? options.GuardInterval
                                                                               : kDefaultGuardInterval),
      nowFn_(options.Now ? std::move(options.Now) : [] { return std::chrono::system_clock::now(); }),
      drivers_(withDefaultDrivers(std::move(options.drivers))),
      approvalCB_(std::move(options.ApprovalCB)) {
  settings_ = store_.loadSettings();
  statuses_ = store_.loadStatuses();
}

std::string Manager::now() const { return base::FormatRFC3339(nowFn_()); }

// Counts for questions asked from now on; one already being asked goes on with the copy it took.
void Manager::SetApprovalCallback(ApprovalCallback cb) {
  std::unique_lock lock(cbMu_);
  approvalCB_ = std::move(cb);
}

// The order of the tests decides: a disabled agent whose last detection failed shows "error", not
// "disabled". An enabled agent never checked shows "not_installed", so whoever needs to tell the
// two apart must look at CheckedAt, as resolveRunTarget does.
std::string computeAgentStatus(const ExternalAgentSettings& settings, const cachedAgentStatus& status, bool detecting) {
  if (detecting) return "detecting";
  if (base::TrimSpace(status.CheckedAt).empty()) return settings.Enabled ? "not_installed" : "disabled";
  if (!base::TrimSpace(status.Error).empty()) return "error";
  if (!status.Installed) return "not_installed";
  if (!status.SignedIn) return "sign_in_needed";
  return settings.Enabled ? "ready" : "disabled";
}

// Lower goes first when an agent is chosen automatically. "explicit_only" and "avoid" also land on
// 2, but resolveRunTarget has removed them before it sorts.
int preferenceRank(std::string_view preference) {
  if (preference == "prefer") return 0;
  if (preference == "auto") return 1;
  return 2;
}

// The caller holds stateMu_, shared or exclusive. The view is a full copy, so it may be used after
// the lock is gone. During a detection it carries the results of the previous one, with Checking
// set.
ExternalAgentStatusView Manager::buildViewLocked(std::string_view agent_id) const {
  const agentMeta meta = metaFor(agent_id);
  auto s = settings_.find(agent_id);
  const ExternalAgentSettings settings = s != settings_.end() ? s->second : DefaultSettings();
  auto c = statuses_.find(agent_id);
  const cachedAgentStatus cached = c != statuses_.end() ? c->second : cachedAgentStatus{};
  const bool detecting = detecting_.contains(agent_id);
  return {.ID = std::string(meta.ID),
          .Label = std::string(meta.Label),
          .CLIName = std::string(meta.CLIName),
          .Status = computeAgentStatus(settings, cached, detecting),
          .Checking = detecting,
          .Installed = cached.Installed,
          .SignedIn = cached.SignedIn,
          .AuthMethod = cached.AuthMethod,
          .SubscriptionType = cached.SubscriptionType,
          .Version = cached.Version,
          .ResolvedExecutable = cached.ResolvedExecutable,
          .DetectedInstalls = cached.DetectedInstalls,
          .CheckedAt = cached.CheckedAt,
          .Error = cached.Error,
          .LoginHint = std::string(meta.LoginHint),
          .Settings = settings};
}

std::vector<ExternalAgentStatusView> Manager::ListStatus() const {
  // One lock for the whole list, so the views show the same moment. Their order is that of
  // SupportedAgentIDs, which also settles ties in automatic choice.
  std::shared_lock lock(stateMu_);
  std::vector<ExternalAgentStatusView> out;
  for (std::string_view id : SupportedAgentIDs) out.push_back(buildViewLocked(id));
  return out;
}

// Runs at most one detection per agent at a time. A second caller does not start another but waits
// for the first, then reads the stored status itself.
void Manager::detectOne(const base::Context& ctx, const std::string& agent_id) {
  std::shared_ptr<detectJob> job;
  ExternalAgentSettings settings;
  {
    std::unique_lock lock(stateMu_);
    if (auto it = detecting_.find(agent_id); it != detecting_.end()) {
      // This copy keeps the job alive after its owner has taken it out of the map. The lock must
      // go before the wait: the owner needs stateMu_ to store its result and leave, so waiting
      // with it held would block both.
      std::shared_ptr<detectJob> running = it->second;
      lock.unlock();
      running->done.Wait(ctx);
      return;
    }
    job = std::make_shared<detectJob>();
    detecting_[agent_id] = job;
    auto s = settings_.find(agent_id);
    // A copy, because the detection runs without the lock. A patch made meanwhile counts from the
    // next detection on.
    settings = s != settings_.end() ? s->second : DefaultSettings();
  }
  // The job leaves on every way out, and its waiters are woken.
  base::ScopeExit done([this, &agent_id, &job] {
    {
      std::unique_lock lock(stateMu_);
      detecting_.erase(agent_id);
    }
    // Closed after the erase, so a woken waiter does not see this detection as still running. This
    // block runs at the end of the function, when the fresh status is already stored.
    job->done.Close();
  });

  // Runs without the lock, so views and patches need not wait for the program being asked.
  cachedAgentStatus fresh = agent_id == kAgentDivud ? drivers_.detectDivud(ctx, settings)
                                                     : drivers_.detectClaude(ctx, settings);
  StatusMap snapshot;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(stateMu_);
    statuses_[agent_id] = std::move(fresh);
    snapshot = statuses_;
    // Taken under the same lock as the snapshot, so a higher ticket always means a later snapshot;
    // saveInOrder relies on this.
    ticket = ++statusSaves_.taken;
  }
  // A failed save is ignored: memory holds the status, the next detection rewrites the file.
  (void)saveInOrder(statusSaves_.mu, statusSaves_.written, ticket, [&] { return store_.saveStatuses(snapshot); });
}

// A blank id detects both agents, an unknown one is an error. The answer lists all supported
// agents, even when only one was asked about.
base::Result<std::vector<ExternalAgentStatusView>> Manager::Detect(const base::Context& ctx, std::string_view agent_id) {
  const std::string id = trimmed(agent_id);
  if (!id.empty() && !ValidAgentID(id)) return base::Unexpected(invalidAgentError(id));
  if (!id.empty()) {
    detectOne(ctx, id);
  } else {
    // The two detections run side by side, so the wait is that of the slower one. The thread
    // refers to ctx and this, hence the join before anything is returned.
    std::thread other([&] { detectOne(ctx, std::string(kAgentClaudeCode)); });
    detectOne(ctx, std::string(kAgentDivud));
    other.join();
  }
  return ListStatus();
}

base::Result<ExternalAgentStatusView> Manager::PatchSettings(std::string_view agent_id, const SettingsPatch& patch) {
  const std::string id = trimmed(agent_id);
  if (!ValidAgentID(id)) return base::Unexpected(invalidAgentError(id));
  SettingsMap snapshot;
  ExternalAgentStatusView view;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(stateMu_);
    auto s = settings_.find(id);
    const ExternalAgentSettings current = s != settings_.end() ? s->second : DefaultSettings();
    // Checked and applied under the lock, so of two patches at once the second builds on the first
    // and neither is lost. An invalid patch returns here with nothing changed.
    MOLVEK_ASSIGN_OR_RETURN(ExternalAgentSettings next, applyAndValidatePatch(id, current, patch, now()));
    settings_[id] = std::move(next);
    snapshot = settings_;
    // Built before the lock goes, so the caller sees its own patch and not a later one.
    view = buildViewLocked(id);
    ticket = ++settingsSaves_.taken;
  }
  // Unlike a failed status save, a failed write here is returned to the caller. Memory has the new
  // settings by then.
  MOLVEK_RETURN_IF_ERROR(
      saveInOrder(settingsSaves_.mu, settingsSaves_.written, ticket, [&] { return store_.saveSettings(snapshot); }));
  return view;
}

// The text that tells the model which agents it may use, or nothing when none is enabled and
// ready. Agents set to "explicit_only" or "avoid" are listed too, since the user may still ask for
// them by name.
std::string Manager::PromptSection() const {
  std::vector<ExternalAgentStatusView> ready;
  for (ExternalAgentStatusView& v : ListStatus()) {
    if (v.Settings.Enabled && v.Status == "ready") ready.push_back(std::move(v));
  }
  if (ready.empty()) return {};
  std::string out =
      "<local_external_agents>\n"
      "Local external coding agents are available via the `external_agent` tool:\n";
  for (const ExternalAgentStatusView& v : ready) {
    out += base::Sprintf("- %s (`%s`, version %s, preference: `%s`)\n", v.Label, v.ID,
                         v.Version.empty() ? std::string("unknown") : v.Version, v.Settings.Preference);
  }
  // The names in these rules are the ones resolveRunTarget compares with, so "auto",
  // "explicit_only" and "avoid" must change in both places.
  out +=
      "Delegation rules:\n"
      "- For complex multi-file refactoring, deep debugging, or large coding tasks, you may autonomously delegate "
      "using `external_agent` with `agent=\"auto\"` when an eligible (`prefer` or `auto`) agent is available.\n"
      "- Agents with preference `explicit_only` or `avoid` must NOT be selected automatically; only invoke them when "
      "the user explicitly requests them.\n"
      "- Always strictly follow the user's explicit instructions to use a specific agent (e.g. \"use Divud\" or \"use "
      "Claude Code\") or to avoid/exclude a specific agent.\n"
      "</local_external_agents>";
  return out;
}

// Asks every run still holding a cancel function to end, and does not wait for it. The records are
// left alone: each Run settles its own once its driver returns. The functions are called after the
// lock is released, so that what they set off does not run under invMu_.
void Manager::Close() {
  std::vector<base::CancelFunc> cancels;
  {
    std::shared_lock lock(invMu_);
    for (const auto& [id, rec] : invocations_) {
      if (rec.cancel) cancels.push_back(*rec.cancel);
    }
  }
  for (const base::CancelFunc& c : cancels) c();
}

// --- Approval ---

ApprovalDecision Manager::requestApproval(const base::Context& ctx, const ApprovalRequest& req) {
  // With agent scope the key is session and agent, so one grant covers all of that agent's
  // operations; with operation scope it covers that one alone. Without a session the key is empty:
  // the question is put each time and the answer is not kept.
  std::string key = approvalGrantKey(req.SessionID, req.AgentID, req.ApprovalScope, req.Operation);
  if (!key.empty()) {
    std::shared_lock lock(grantMu_);
    if (sessionGrants_.contains(key)) return {.Allow = true, .Scope = "session"};
  }
  ApprovalCallback cb;
  {
    std::shared_lock lock(cbMu_);
    // Copied, because an answer may take long: with cbMu_ held during the call,
    // SetApprovalCallback would wait for it.
    cb = approvalCB_;
  }
  if (!cb) return {.Allow = false, .Reason = "approval callback unavailable; operation denied (fail-closed)"};
  ApprovalDecision d = cb(ctx, req);
  // An allowance the policy gave is asked for again next time: the policy may have changed.
  if (!key.empty() && d.Allow && !d.ByPolicy && base::EqualFold(base::TrimSpace(d.Scope), "session")) {
    std::unique_lock lock(grantMu_);
    sessionGrants_.insert(std::move(key));
  }
  return d;
}

// --- Runs ---

std::string newInvocationID() {
  // Eight random bytes give "ext_" and sixteen hex digits. If no random bytes can be had, the
  // clock's nanoseconds take their place, so a run is not refused for that.
  if (auto rnd = base::RandomBytes(8)) return "ext_" + base::HexLower(*rnd);
  return "ext_" + std::to_string(base::UnixNano(std::chrono::system_clock::now()));
}

// Tries the configured program, then the one the last detection found, then a new search. A
// configured program that fails is an error and not a reason to go on: another program must not
// silently stand in for the user's choice.
base::Result<std::string> Manager::resolveExecutableForRun(const base::Context& ctx,
                                                           const ExternalAgentStatusView& view) {
  const std::string configured = trimmed(view.Settings.Executable);
  if (!configured.empty()) {
    // A configured program passes the same trust check as a found one.
    if (isExecutableFile(configured) && !trustedProgramPath(configured)) {
      return base::Unexpected(NewCodedError(
          kCodeAgentUnavailable,
          base::Sprintf("configured %s executable %s could have been changed by another user (it, or a folder or "
                        "link on its way, is not the user's or root's, or others may write to it)",
                        view.Label, configured)));
    }
    // Existence is tested in the trust check too, so a path with no program gets the "not found"
    // message below and not one about other users.
    if (isExecutableFile(configured)) return configured;
    return base::Unexpected(NewCodedError(
        kCodeAgentUnavailable, base::Sprintf("configured %s executable not found: %s", view.Label, configured)));
  }
  const std::string cached = trimmed(view.ResolvedExecutable);
  // Tested again, because the program may have been removed or replaced since it was detected.
  if (!cached.empty() && isExecutableFile(cached)) return cached;
  // What this search finds serves the present run only; the stored status is not changed.
  resolvedProgram found = drivers_.resolve(ctx, programFor(view.ID), "");
  if (!found.Executable.empty()) return found.Executable;
  return base::Unexpected(NewCodedError(
      kCodeAgentUnavailable, base::Sprintf("%s CLI (%s) executable not found on this machine", view.Label, view.CLIName)));
}

// Turns the requested name into an agent, a copy of its settings and a program path. Blank or
// "auto" chooses among the eligible agents, while a name is taken as the user's explicit wish and
// its refusals say what to do about them.
base::Result<Manager::runTarget> Manager::resolveRunTarget(const base::Context& ctx, std::string_view requested) {
  const std::string agent = trimmed(requested);
  auto unavailable = [](std::string message) {
    return base::Unexpected(NewCodedError(kCodeAgentUnavailable, std::move(message)));
  };
  if (agent.empty() || agent == "auto") {
    std::vector<ExternalAgentStatusView> eligible;
    for (ExternalAgentStatusView& v : ListStatus()) {
      const std::string& pref = v.Settings.Preference;
      // Goes by the stored status and starts no detection, so an agent never checked is not
      // "ready" and is passed over.
      if (v.Settings.Enabled && v.Status == "ready" && pref != "explicit_only" && pref != "avoid") {
        eligible.push_back(std::move(v));
      }
    }
    // Stable, so equal preferences keep the order of ListStatus: of two "auto" agents the one
    // listed first wins, while a "prefer" agent goes before an "auto" one wherever it stands.
    std::stable_sort(eligible.begin(), eligible.end(), [](const auto& a, const auto& b) {
      return preferenceRank(a.Settings.Preference) < preferenceRank(b.Settings.Preference);
    });
    if (eligible.empty()) {
      return unavailable(
          "no local external coding agent is enabled, ready, and eligible for automatic delegation (enable Divud or "
          "Claude Code in Settings -> External Agents, or specify an agent explicitly if set to explicit_only)");
    }
    // Only the first choice is tried. If its program cannot be found, that error is returned and
    // the next agent is not taken instead.
    MOLVEK_ASSIGN_OR_RETURN(std::string exe, resolveExecutableForRun(ctx, eligible.front()));
    return runTarget{eligible.front().ID, eligible.front().Settings, std::move(exe)};
  }
  // From here on the preference is not looked at: an agent set to "explicit_only" or "avoid" runs
  // when it is named.
  if (!ValidAgentID(agent)) return base::Unexpected(invalidAgentError(agent));
  // Locks for each look and lets go again, because detectOne between the two looks takes stateMu_
  // itself.
  auto view_of = [&] {
    std::shared_lock lock(stateMu_);
    return buildViewLocked(agent);
  };
  ExternalAgentStatusView view = view_of();
  if (!view.Settings.Enabled) {
    return unavailable(
        base::Sprintf("external agent %s is disabled; enable it in Settings -> External Agents first", view.Label));
  }
  // Never checked, so "not installed" would only be a guess; the agent is detected now and looked
  // at again.
  if (base::TrimSpace(view.CheckedAt).empty()) {
    detectOne(ctx, agent);
    view = view_of();
  }
  if (!view.Installed) {
    // A program found but refused (another user could have changed it) says so.
    if (!base::TrimSpace(view.Error).empty()) return unavailable(view.Error);
    return unavailable(base::Sprintf("%s CLI (%s) is not installed on this machine", view.Label, view.CLIName));
  }
  if (view.SignedIn && view.Status == "ready") {
    MOLVEK_ASSIGN_OR_RETURN(std::string exe, resolveExecutableForRun(ctx, view));
    return runTarget{view.ID, view.Settings, std::move(exe)};
  }
  // A program that could not be started or asked says so, not that nobody signed in.
  if (!base::TrimSpace(view.Error).empty()) return unavailable(view.Error);
  // Signed in and without an error, yet not ready: for example while another caller's detection is
  // under way, when the status is "detecting".
  if (view.SignedIn) return unavailable(base::Sprintf("%s is not ready (status: %s)", view.Label, view.Status));
  return unavailable(
      base::Sprintf("%s is not signed in; run `%s` in your terminal to sign in", view.Label, view.LoginHint));
}

// Best effort: without a publisher, or when the record cannot be written as JSON, the event is
// dropped and the run goes on. Callers pass a copy and no longer hold invMu_, so a slow receiver
// does not hold up the records.
void Manager::broadcastActivity(const ExternalAgentInvocation& inv, std::string_view principal) const {
  if (!publishEvent_) return;
  auto data = base::ToJSON(inv, base::JsonWriteOptions{.escape_html = true});
  if (!data) return;
  (void)publishEvent_(kActivityEvent, principal, base::RawJSON::Compact(std::move(*data)));
}

void Manager::registerInvocation(const ExternalAgentInvocation& rec, base::CancelFunc cancel,
                                 const std::string& principal) {
  std::unique_lock lock(invMu_);
  invocations_[rec.InvocationID] =
      invocationRecord{.data = rec, .cancel = std::move(cancel), .principal = principal};
  invOrder_.push_back(rec.InvocationID);
  // Trim the oldest finished ones; a running oldest stops the trim, so the list may grow.
  std::size_t drop = 0;
  // With a finished, b running and c finished, and two over the limit, a is dropped, b stops the
  // loop and c stays. Running records must stay, since their hooks and finalizeInvocation look
  // them up by id.
  while (invOrder_.size() - drop > kMaxInvocations) {
    auto it = invocations_.find(invOrder_[drop]);
    if (it != invocations_.end() && !isTerminalInvocationStatus(it->second.data.Status)) break;
    if (it != invocations_.end()) invocations_.erase(it);
    ++drop;
  }
  // Taken out in one erase after the loop, so that invOrder_ is shifted once and not for each
  // record.
  if (drop > 0) invOrder_.erase(invOrder_.begin(), invOrder_.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Changes one record and publishes the result. The change runs with invMu_ held exclusively, so it
// must not call a method that takes this lock; the mutex is not recursive. An unknown id is
// ignored.
void Manager::updateInvocation(const std::string& id, const std::function<void(ExternalAgentInvocation&)>& change) {
  ExternalAgentInvocation copy;
  std::string principal;
  {
    std::unique_lock lock(invMu_);
    auto it = invocations_.find(id);
    if (it == invocations_.end()) return;
    change(it->second.data);
    // Set, and the event sent, even when the change left the record as it was.
    it->second.data.UpdatedAt = now();
    copy = cloneInvocation(it->second.data);
    principal = it->second.principal;
  }
  broadcastActivity(copy, principal);
}

// Settles the record once the driver has returned, and gives back the status that stands, which
// may differ from the one passed in: a stop by the user wins over whatever the driver reported.
std::string Manager::finalizeInvocation(const std::string& id, std::string final_status, const std::string& end,
                                        const std::string& error_text, const executorOutcome& out) {
  ExternalAgentInvocation copy;
  std::string principal;
  {
    std::unique_lock lock(invMu_);
    auto it = invocations_.find(id);
    // The record may have been trimmed by a later registration; the driver's status then stands.
    if (it == invocations_.end()) return final_status;
    principal = it->second.principal;
    ExternalAgentInvocation& inv = it->second.data;
    // StopInvocation has already written the step, the event and the end time. They are kept, and
    // the driver's error is not added to a run the user stopped.
    if (inv.Status == "cancelled") {
      final_status = "cancelled";
      if (inv.EndedAt.empty()) inv.EndedAt = end;
    } else {
      inv.Status = final_status;
      if (!out.ExternalSessionID.empty()) inv.ExternalSessionID = out.ExternalSessionID;
      // The hooks count tool uses as they arrive and the driver reports its own total. The larger
      // is kept, so the number shown never falls.
      inv.ToolCount = std::max(inv.ToolCount, out.ToolCount);
      inv.EndedAt = end;
      inv.Error = error_text;
      if (final_status == "cancelled") {
        inv.CurrentStep = "Cancelled";
        appendInvocationEvent(inv, {end, "status", "Cancelled"});
      } else if (final_status == "completed") {
        inv.CurrentStep = "Completed";
        appendInvocationEvent(inv, {end, "status", summarizeOutput(out.Summary, "Completed")});
      } else {
        inv.CurrentStep = "Failed";
        appendInvocationEvent(inv, {end, "error", summarizeOutput(error_text, "Failed")});
      }
    }
    // What it changed through its write layer, and where the originals are, however it ended.
    if (!out.LayerNote.empty()) appendInvocationEvent(inv, {end, "layer", capped(out.LayerNote)});
    // However it ended, a run whose tree could not all be ended says so last.
    if (!out.Remaining.lines.empty()) appendInvocationEvent(inv, {end, "warning", remainsNote(out.Remaining)});
    inv.UpdatedAt = now();
    // From now on Close and StopInvocation find nothing to cancel in this record.
    it->second.cancel.reset();
    copy = cloneInvocation(inv);
  }
  broadcastActivity(copy, principal);
  return final_status;
}

namespace {

// The resolved folder when it is a folder inside (or equal to) root, which is itself no
// folder of everything (the file system's root, the home folder or a folder that holds it,
// also when reached through a link).
bool insideWorkspace(const std::string& folder, std::string_view root) {
  if (base::TrimSpace(root).empty()) return false;
  auto real_root = base::RealPath(root);
  if (!real_root || *real_root == "/") return false;
  if (const std::string home = userHomeDir(); !home.empty()) {
    // The slash makes this a test of whole path parts: the root "/home" holds "/home/u", while
    // "/home/u2" does not. A root that holds the home folder makes no workspace, so each folder in
    // it has to be asked for.
    auto holds_home = [&](const std::string& h) { return h == *real_root || h.starts_with(*real_root + "/"); };
    auto real_home = base::RealPath(home);
    // The home folder is compared as written and as resolved, since it may itself be reached
    // through a link.
    if (holds_home(base::Clean(home)) || (real_home && holds_home(*real_home))) return false;
  }
  // "/w/app/src" lies inside "/w/app", "/w/app2" does not. Both sides must already be free of
  // links, which is why the caller passes a resolved folder.
  return folder == *real_root || folder.starts_with(*real_root + "/");
}

}  // namespace

// Finds the folder a run works in and returns its resolved path with its identity. Inside the
// workspace it is accepted without a question; outside, a person has to allow it. On both ways the
// identity is compared once more before the folder is returned.
base::Result<Manager::checkedFolder> Manager::approvedWorkingFolder(const base::Context& ctx, const agentMeta& meta,
                                                                    const RunRequest& req) {
  std::string cwd = trimmed(req.CWD);
  // Without a workspace of its own the run has the folder the program was started in.
  std::string workspace = trimmed(req.Workspace);
  if (workspace.empty()) workspace = base::Getwd().value_or("");
  if (cwd.empty()) cwd = workspace;
  // A relative folder counts from the workspace: "sub/x" in "/w" becomes "/w/sub/x".
  if (!base::IsAbs(cwd) && !workspace.empty()) cwd = base::Join(workspace, cwd);
  // Links are resolved before the workspace test, so a link inside the workspace that leads out of
  // it is judged by where it leads.
  auto real = base::RealPath(cwd);
  std::optional<std::pair<std::uint64_t, std::uint64_t>> id;
  if (real) id = folderIdentity(*real);
  if (!real || !id) {
    return base::Unexpected(
        NewCodedError(kCodeInvalidSettings, base::Sprintf("working folder %q is not an existing folder", cwd)));
  }
  // The folder checked is the folder used: what the path names is checked again once the
  // answer is in, and by the runner just before the program starts.
  auto unchanged = [&]() -> base::Result<checkedFolder> {
    // Read afresh and compared with the first reading: the same path may by now name another
    // folder.
    if (folderIdentity(*real) != id) {
      return base::Unexpected(NewCodedError(
          kCodeInvalidSettings, base::Sprintf("working folder %s changed after it was checked", *real)));
    }
    return checkedFolder{*real, *id};
  };
  if (insideWorkspace(*real, workspace)) return unchanged();
  // Asked each time and never covered by a grant of the agent's operations: the folder is
  // what the program may change.
  ApprovalCallback cb;
  {
    std::shared_lock lock(cbMu_);
    cb = approvalCB_;
  }
  const std::string question =
      base::Sprintf("%s would work in %s, outside this run's workspace", meta.Label, *real);
  // Without a callback this stays a refusal.
  ApprovalDecision d{.Allow = false};
  if (cb) {
    // The callback is called directly and not through requestApproval, and the scope of the answer
    // is not used: an answer for the session allows this one run only.
    d = cb(ctx, {.AgentID = std::string(meta.ID),
                 .AgentLabel = std::string(meta.Label),
                 .SessionID = trimmed(req.SessionID),
                 .Operation = "working folder " + *real,
                 .Command = "",
                 .Reason = question,
                 .Params = boost::json::object{{"cwd", *real}},
                 .ApprovalScope = "operation"});
  }
  // Only a person answers this question: a run nobody attends (approval policy "never")
  // works inside its workspace or not at all.
  if (d.Allow && d.ByPolicy) {
    return base::Unexpected(NewCodedError(
        kCodeInvalidSettings,
        base::Sprintf("working folder %s is outside this run's workspace and only a person can approve it; "
                      "this run is unattended",
                      *real)));
  }
  if (!d.Allow) {
    return base::Unexpected(NewCodedError(
        kCodeInvalidSettings, base::Sprintf("working folder %s was not approved for %s", *real, meta.Label)));
  }
  // An answer may take minutes, so the folder is compared again now and not taken on the earlier
  // reading.
  return unchanged();
}

// The functions through which a driver reports on run id and asks for approval. Each holds a
// shared_ptr to the Manager and, where needed, its own copy of the id, so a late call from a
// driver still finds both.
runHooks Manager::hooksFor(const std::string& id) {
  std::shared_ptr<Manager> self = shared_from_this();
  runHooks h;
  h.onStatus = [self, id](std::string_view status, std::string_view step) {
    self->updateInvocation(id, [&](ExternalAgentInvocation& inv) {
      // A status that arrives after a stop must not turn the record back into a running one.
      // Events and the session id are still taken.
      if (isTerminalInvocationStatus(inv.Status)) return;
      inv.Status = capped(status);
      if (!step.empty()) inv.CurrentStep = capped(step);
    });
  };
  h.onSessionID = [self, id](std::string_view sid) {
    self->updateInvocation(id, [&](ExternalAgentInvocation& inv) { inv.ExternalSessionID = capped(sid); });
  };
  h.onEvent = [self, id](std::string_view kind, std::string_view summary, bool tool_use) {
    // Read before the lock is asked for, so it is the time of the event and not of the end of a
    // wait.
    const std::string ts = self->now();
    self->updateInvocation(id, [&](ExternalAgentInvocation& inv) {
      if (tool_use) ++inv.ToolCount;
      appendInvocationEvent(inv, {ts, capped(kind), capped(summary)});
    });
  };
  h.approve = [self](const base::Context& ctx, const ApprovalRequest& req) { return self->requestApproval(ctx, req); };
  return h;
}

// Runs one task from start to end and returns only when the driver has. Refusals up to the folder
// check give an empty result with an error and leave no record; from registerInvocation on, the
// run is listed, can be stopped and is settled by finalizeInvocation.
std::pair<RunResult, std::optional<base::Error>> Manager::Run(const base::Context& ctx, const RunRequest& req) {
  // Held for the whole run: the hooks and the records outlive a caller that lets go.
  std::shared_ptr<Manager> self = shared_from_this();
  const std::string prompt = trimmed(req.Prompt);
  if (prompt.empty()) return {RunResult{}, NewCodedError(kCodeInvalidSettings, "prompt is required")};
  auto target = resolveRunTarget(ctx, req.Agent);
  if (!target) return {RunResult{}, target.error()};
  const agentMeta meta = metaFor(target->agentID);
  // Refused before anything is recorded or started: the id becomes a word of the program's
  // command line.
  if (target->agentID == kAgentClaudeCode) {
    if (auto err = checkClaudeSessionID(trimmed(req.ExternalSessionID))) return {RunResult{}, *err};
  }

  auto folder = approvedWorkingFolder(ctx, meta, req);
  if (!folder) return {RunResult{}, folder.error()};
  const std::string cwd = folder->path;
  // Zero or less gives 900 seconds, 30 stays 30, and 5000 becomes 3600.
  std::int64_t limit = req.TimeoutSec < 1 ? kDefaultTimeoutSec : std::min(req.TimeoutSec, kMaxTimeoutSec);
  // The clock starts only now, so the time spent on detection and on waiting for a person to
  // approve the folder does not count against the limit.
  auto [run_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(limit));

  const auto start_tp = nowFn_();
  const std::string start = base::FormatRFC3339(start_tp);
  const std::string id = newInvocationID();
  const std::string starting = "Starting " + std::string(meta.Label);
  ExternalAgentInvocation rec{.InvocationID = id,
                              .SessionID = trimmed(req.SessionID),
                              .BotID = trimmed(req.BotID),
                              .AgentID = target->agentID,
                              .AgentLabel = std::string(meta.Label),
                              .Status = "starting",
                              .TaskSummary = summarizeOutput(prompt, "External agent task"),
                              .CWD = cwd,
                              .ExternalSessionID = trimmed(req.ExternalSessionID),
                              .CurrentStep = starting,
                              .ToolCount = 0,
                              .StartedAt = start,
                              .UpdatedAt = start,
                              .EndedAt = "",
                              .Error = "",
                              .RecentEvents = {{start, "status", starting}}};
  // The owner of the run: listing, reading and stopping it later are answered only for the same
  // principal.
  const std::string principal = tools::CallbackScopeFrom(ctx).Principal;
  // Must come before the driver starts, because the hooks ignore an id that is not registered.
  registerInvocation(rec, cancel, principal);
  broadcastActivity(rec, principal);

  RunRequest driven = req;
  // The driver gets the resolved path that was checked, not the text of the request, and the
  // identity to compare it with before the program starts.
  driven.CWD = cwd;
  driven.CWDIdentity = folder->identity;
  const runHooks hooks = hooksFor(id);
  // Blocks until the run has ended. It uses the settings copied when the agent was chosen, so a
  // patch made meanwhile does not touch it. The guard interval goes to Claude Code runs alone.
  executorOutcome out =
      target->agentID == kAgentDivud
          ? drivers_.runDivud(run_ctx, target->executable, target->settings, driven, hooks)
          : drivers_.runClaude(run_ctx, target->executable, target->settings, driven, hooks, guardInterval_);

  const auto end_tp = nowFn_();
  // The system clock can be set back during a run; a negative difference becomes 0.
  const std::int64_t duration =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end_tp - start_tp).count());
  std::string final_status = out.Status;
  // A driver may leave the status empty; then the presence of an error decides.
  if (final_status.empty()) final_status = out.Err ? "failed" : "completed";
  // Whatever a runner reported, the error text is bounded like the output.
  if (out.Err && out.Err->Message().size() > 2 * kKeptErrorHalf + 100) {
    out.Err = base::Error(boundedCopy(out.Err->Message(), kKeptErrorHalf));
  }
  const std::string error_text = out.Err ? out.Err->Message() : std::string();
  // The status returned goes into the result, so a run the user stopped is reported as "cancelled"
  // even if its driver finished normally.
  final_status = finalizeInvocation(id, std::move(final_status), base::FormatRFC3339(end_tp), error_text, out);

  RunResult result{.InvocationID = id,
                   .AgentID = target->agentID,
                   .ExternalSessionID = out.ExternalSessionID,
                   .Status = final_status,
                   .Summary = summarizeOutput(out.Summary, out.Output),
                   .Output = out.Output,
                   .ToolCount = out.ToolCount,
                   .DurationMs = duration,
                   .LayerNote = out.LayerNote};
  // Releases the timeout of the run's context, which would otherwise stay until its limit.
  cancel();
  // Result and error go back together: a failed run still delivers its output, tool count and
  // duration.
  return {std::move(result), out.Err};
}

// Newest first. A blank session or bot does not filter, but the principal is compared in every
// case, so a caller sees only runs that count as its own.
std::vector<ExternalAgentInvocation> Manager::ListInvocations(std::string_view session_id, std::string_view bot_id,
                                                              std::string_view principal) const {
  const std::string_view session = base::TrimSpace(session_id);
  const std::string_view bot = base::TrimSpace(bot_id);
  std::vector<ExternalAgentInvocation> out;
  std::shared_lock lock(invMu_);
  for (auto it = invOrder_.rbegin(); it != invOrder_.rend(); ++it) {
    auto rec = invocations_.find(*it);
    if (rec == invocations_.end()) continue;
    if (!tools::SamePrincipal(rec->second.principal, principal)) continue;
    const ExternalAgentInvocation& inv = rec->second.data;
    if (!session.empty() && inv.SessionID != session) continue;
    if (!bot.empty() && inv.BotID != bot) continue;
    out.push_back(cloneInvocation(inv));
  }
  return out;
}

std::pair<ExternalAgentInvocation, bool> Manager::GetInvocation(std::string_view invocation_id,
                                                                std::string_view principal) const {
  const std::string_view id = base::TrimSpace(invocation_id);
  std::shared_lock lock(invMu_);
  auto it = invocations_.find(id);
  // A run of another principal gives the same answer as an unknown id, so its existence is not
  // disclosed.
  if (it == invocations_.end() || !tools::SamePrincipal(it->second.principal, principal)) {
    return {ExternalAgentInvocation{}, false};
  }
  return {cloneInvocation(it->second.data), true};
}

// Marks the run as cancelled and tells it to end, without waiting for that: the returned record
// already says "cancelled" while the program may still be stopping. A finished run comes back as
// it is, without an error.
base::Result<ExternalAgentInvocation> Manager::StopInvocation(std::string_view invocation_id,
                                                              std::string_view principal) {
  const std::string id = trimmed(invocation_id);
  ExternalAgentInvocation copy;
  std::optional<base::CancelFunc> cancel;
  bool changed = false;
  std::string owner;
  {
    std::unique_lock lock(invMu_);
    auto it = invocations_.find(id);
    // Another principal's run is answered as one that does not exist.
    if (it == invocations_.end() || !tools::SamePrincipal(it->second.principal, principal)) {
      return base::Unexpected(
          NewCodedError(kCodeInvocationNotFound, base::Sprintf("external agent invocation %q not found", id)));
    }
    ExternalAgentInvocation& inv = it->second.data;
    if (!isTerminalInvocationStatus(inv.Status)) {
      const std::string t = now();
      inv.Status = "cancelled";
      inv.CurrentStep = "Cancelled by user";
      inv.UpdatedAt = t;
      inv.EndedAt = t;
      appendInvocationEvent(inv, {t, "status", "Cancelled by user"});
      changed = true;
    }
    copy = cloneInvocation(inv);
    // Copied while the lock is held, since the record may be gone afterwards. It is empty once the
    // run has been settled.
    cancel = it->second.cancel;
    owner = it->second.principal;
  }
  // Called after the status has been set. The other way round, a driver that ended quickly could
  // settle the record first, and "Cancelled by user" would be lost.
  if (cancel) (*cancel)();
  if (changed) broadcastActivity(copy, owner);
  return copy;
}

}  // namespace molvek::extagent
