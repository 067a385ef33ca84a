// The records of the external coding agents (Divud and Claude Code): the fixed agent table,
// settings and their change requests, cached detection results, invocation records, the
// approval question a running program asks, coded errors, and the driver seam.
//
//   ExternalAgentSettings s = DefaultSettings();
//   base::Error e = NewCodedError(kCodeAgentUnavailable, "...");
//   ErrorCode(e);                                    // "AGENT_UNAVAILABLE"
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"

namespace molvek::extagent {

inline constexpr std::string_view kAgentDivud = "divud";
inline constexpr std::string_view kAgentClaudeCode = "claude_code";
// Every list, loop and file uses this order.
inline constexpr std::string_view SupportedAgentIDs[] = {kAgentDivud, kAgentClaudeCode};

struct agentMeta {
  std::string_view ID, Label, CLIName, LoginHint;
};
// The agent's fixed description; a zero one for an unknown id.
agentMeta metaFor(std::string_view agent_id);
// Exactly one of the two ids, byte for byte.
bool ValidAgentID(std::string_view agent_id);

struct ExternalAgentSettings {
  bool Enabled = false;
  std::string Executable;
  std::string SandboxMode;
  std::string PermissionMode;
  std::string ApprovalScope;
  std::string Preference;
  std::string TosAcknowledgedAt;

  bool operator==(const ExternalAgentSettings&) const = default;
};
ExternalAgentSettings DefaultSettings();

// A partial change: an absent member leaves its setting as it is.
struct SettingsPatch {
  std::optional<bool> Enabled;
  std::optional<std::string> Executable;
  std::optional<std::string> SandboxMode;
  std::optional<std::string> PermissionMode;
  std::optional<std::string> ApprovalScope;
  std::optional<std::string> Preference;
  std::optional<bool> TosAcknowledged;
};

struct DetectedInstall {
  std::string Path, Version, Source;
  bool operator==(const DetectedInstall&) const = default;
};

// The last installation check of one agent; the zero record means never checked.
struct cachedAgentStatus {
  bool Installed = false;
  bool SignedIn = false;
  std::string AuthMethod;
  std::string SubscriptionType;
  std::string Version;
  std::string ResolvedExecutable;
  std::vector<DetectedInstall> DetectedInstalls;
  std::string CheckedAt;
  std::string Error;

  bool operator==(const cachedAgentStatus&) const = default;
};

struct ExternalAgentStatusView {
  std::string ID, Label, CLIName, Status;
  bool Checking = false;
  bool Installed = false;
  bool SignedIn = false;
  std::string AuthMethod, SubscriptionType, Version, ResolvedExecutable;
  std::vector<DetectedInstall> DetectedInstalls;
  std::string CheckedAt, Error, LoginHint;
  ExternalAgentSettings Settings;
};

// The task of one run (in-process only).
struct RunRequest {
  std::string Agent;
  std::string Prompt;
  std::string CWD;
  // The run's own workspace: a CWD that is it or a folder inside it starts without a
  // question; any other folder is asked about first.
  std::string Workspace;
  std::string ExternalSessionID;
  std::string SessionID;
  std::string BotID;
  std::int64_t TimeoutSec = 0;
  // Set by the manager once CWD was checked (and approved when asked): the folder's device
  // and inode then. The runners start nothing once CWD names another folder.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> CWDIdentity = std::nullopt;
};

struct RunResult {
  std::string InvocationID, AgentID, ExternalSessionID, Status, Summary, Output;
  std::int64_t ToolCount = 0;
  std::int64_t DurationMs = 0;
  // What the agent changed in the workspace through its write layer and where the originals
  // are kept; empty when it changed nothing there.
  std::string LayerNote;
};

struct InvocationEvent {
  std::string TS, Kind, Summary;
};

struct ExternalAgentInvocation {
  std::string InvocationID, SessionID, BotID, AgentID, AgentLabel, Status, TaskSummary, CWD, ExternalSessionID,
      CurrentStep;
  std::int64_t ToolCount = 0;
  std::string StartedAt, UpdatedAt, EndedAt, Error;
  std::vector<InvocationEvent> RecentEvents;
};

bool isTerminalInvocationStatus(std::string_view status);

// A permission question of a running program.
struct ApprovalRequest {
  std::string AgentID, AgentLabel, SessionID, Operation, Command, Reason;
  boost::json::object Params;
  std::string ApprovalScope;  // "operation": a grant per operation; else per agent
};

struct ApprovalDecision {
  bool Allow = false;
  std::string Scope;  // "session": the allowance lasts for the rest of the session
  std::string Reason;
  // Allowed by the session's approval policy rather than by the user: it holds only while
  // that policy does, so it is never kept as a session grant.
  bool ByPolicy = false;
};

using ApprovalCallback = std::function<ApprovalDecision(const base::Context& ctx, const ApprovalRequest& req)>;

// What a driver reports back when its program ends.
struct executorOutcome {
  std::string ExternalSessionID, Status, Output, Summary;
  std::int64_t ToolCount = 0;
  std::optional<base::Error> Err;
  // What of the program's tree its stop could not end: said in the run's end.
  base::Remains Remaining{};
  // What its write layer merged (agentProcess::LayerNote): said in the run's end.
  std::string LayerNote{};
};

// The hooks a driver calls while its program runs; each may be absent.
struct runHooks {
  std::function<void(std::string_view status, std::string_view step)> onStatus;
  std::function<void(std::string_view id)> onSessionID;
  std::function<void(std::string_view kind, std::string_view summary, bool tool_use)> onEvent;
  std::function<ApprovalDecision(const base::Context& ctx, const ApprovalRequest& req)> approve;
};
using divudRunHooks = runHooks;
using claudeRunHooks = runHooks;

// The description of one agent program.
struct programSpec {
  std::string agentID, cliName, label;
  std::vector<std::string> globs;  // install-location patterns of discovery
};
programSpec programFor(std::string_view agent_id);

struct resolvedProgram {
  std::string Executable, Version;
  std::vector<DetectedInstall> Installs;
  // Copies found where another user could have put them: there, but never started.
  std::vector<std::string> Refused;
};

// The drivers and discovery of the two programs. A member left empty takes its default: the
// real discovery and runners.
struct Drivers {
  std::function<cachedAgentStatus(const base::Context&, const ExternalAgentSettings&)> detectDivud;
  std::function<cachedAgentStatus(const base::Context&, const ExternalAgentSettings&)> detectClaude;
  std::function<executorOutcome(const base::Context&, const std::string& executable, const ExternalAgentSettings&,
                                const RunRequest&, const divudRunHooks&)>
      runDivud;
  std::function<executorOutcome(const base::Context&, const std::string& executable, const ExternalAgentSettings&,
                                const RunRequest&, const claudeRunHooks&, std::chrono::nanoseconds guard_interval)>
      runClaude;
  std::function<resolvedProgram(const base::Context&, const programSpec&, std::string_view configured)> resolve;
};
// Every member filled: the given ones, the defaults for the rest.
Drivers withDefaultDrivers(Drivers d);

// --- Errors ---
inline constexpr std::string_view kCodeInvalidAgentID = "INVALID_AGENT_ID";
inline constexpr std::string_view kCodeInvalidSettings = "INVALID_SETTINGS";
inline constexpr std::string_view kCodeTosAckRequired = "TOS_ACK_REQUIRED";
inline constexpr std::string_view kCodeAgentUnavailable = "AGENT_UNAVAILABLE";
inline constexpr std::string_view kCodeInvocationNotFound = "INVOCATION_NOT_FOUND";
inline constexpr std::string_view kCodeProjectSettingsGuard = "PROJECT_SETTINGS_GUARD";

// Carried by an error whose text is Message.
struct CodedError final : base::ErrorDetail {
  CodedError(std::string code, std::string message) : Code(std::move(code)), Message(std::move(message)) {}
  std::string Code, Message;
};
base::Error NewCodedError(std::string_view code, std::string message);
base::Error invalidAgentError(std::string_view agent_id);

// A project-settings guard violation of a Claude Code run.
struct GuardError final : base::ErrorDetail {
  std::string File, Key, Problem;
};

// The first coded error's code along the chain; else PROJECT_SETTINGS_GUARD for a guard
// violation; else empty.
std::string ErrorCode(const base::Error& err);

// --- Helpers the drivers share ---
// The first line of the trimmed text, trimmed, at most 160 code points (159 and "…");
// fallback when the text is blank.
std::string summarizeOutput(std::string_view text, std::string_view fallback);
// The trimmed text, at most max code points: max-1 and "…" when longer (the first alone for
// a max of 1).
std::string truncateText(std::string_view text, std::size_t max);
// A non-blank path naming an existing entry that is no folder and has an execute bit.
bool isExecutableFile(std::string_view path);
// Device and inode of the folder at the absolute path when no link is on its way (the path is
// its own real path); nullopt otherwise.
std::optional<std::pair<std::uint64_t, std::uint64_t>> folderIdentity(const std::string& path);
// Checked just before an agent program starts: the program is one nobody else can have put
// or changed (trustedProgramPath), and req.CWD still names the folder it named when it was
// checked. The error says which is not so.
std::optional<base::Error> checkStartable(const std::string& program, const RunRequest& req);
// The trust half of checkStartable, run before every start of a program, probes included.
std::optional<base::Error> checkTrusted(const std::string& program);

// Half of what is kept of an agent's text: its first and its last this many bytes.
inline constexpr std::size_t kKeptOutputHalf = std::size_t{2} << 20;
// The same for an error text an agent reports: it goes beside the output (which may hold the
// same text) into the tool's result, the activity events and the next model request.
inline constexpr std::size_t kKeptErrorHalf = std::size_t{16} << 10;

// Text an agent streams, bounded: the whole while it is short, else its head and its tail
// (kept_half bytes each, cut where a character begins) with a note of how much was cut in
// between. Memory stays flat however much the program sends.
class boundedText {
 public:
  explicit boundedText(std::size_t kept_half = kKeptOutputHalf) : half_(kept_half) {}
  void append(std::string_view s);
  bool empty() const { return head_.empty() && tail_.empty(); }
  std::string str() const;

 private:
  std::size_t half_;
  std::string head_, tail_;
  std::uint64_t cut_ = 0;  // bytes dropped from the front of tail_
};
// The text through a boundedText.
std::string boundedCopy(std::string_view text, std::size_t kept_half = kKeptOutputHalf);
// An agent's own approval question, bounded as an error text is wherever it goes (the event,
// the prompt, the record): the head and tail of each text, of the input's too.
void boundApprovalTexts(ApprovalRequest& req);

}  // namespace molvek::extagent

template <>
struct molvek::base::JsonFields<molvek::extagent::ExternalAgentSettings> {
  using T = molvek::extagent::ExternalAgentSettings;
  static constexpr std::string_view kName = "ExternalAgentSettings";
  static constexpr auto kFields = std::make_tuple(
      JsonField("enabled", &T::Enabled), JsonField("executable", &T::Executable),
      JsonField("sandboxMode", &T::SandboxMode), JsonField("permissionMode", &T::PermissionMode),
      JsonField("approvalScope", &T::ApprovalScope), JsonField("preference", &T::Preference),
      JsonField("tosAcknowledgedAt", &T::TosAcknowledgedAt));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::SettingsPatch> {
  using T = molvek::extagent::SettingsPatch;
  static constexpr std::string_view kName = "SettingsPatch";
  static constexpr auto kFields = std::make_tuple(
      JsonField("enabled", &T::Enabled, kOmitEmpty), JsonField("executable", &T::Executable, kOmitEmpty),
      JsonField("sandboxMode", &T::SandboxMode, kOmitEmpty),
      JsonField("permissionMode", &T::PermissionMode, kOmitEmpty),
      JsonField("approvalScope", &T::ApprovalScope, kOmitEmpty), JsonField("preference", &T::Preference, kOmitEmpty),
      JsonField("tosAcknowledged", &T::TosAcknowledged, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::DetectedInstall> {
  using T = molvek::extagent::DetectedInstall;
  static constexpr std::string_view kName = "DetectedInstall";
  static constexpr auto kFields =
      std::make_tuple(JsonField("path", &T::Path), JsonField("version", &T::Version), JsonField("source", &T::Source));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::cachedAgentStatus> {
  using T = molvek::extagent::cachedAgentStatus;
  static constexpr std::string_view kName = "cachedAgentStatus";
  static constexpr auto kFields = std::make_tuple(
      JsonField("installed", &T::Installed), JsonField("signedIn", &T::SignedIn),
      JsonField("authMethod", &T::AuthMethod), JsonField("subscriptionType", &T::SubscriptionType),
      JsonField("version", &T::Version), JsonField("resolvedExecutable", &T::ResolvedExecutable),
      JsonField("detectedInstalls", &T::DetectedInstalls), JsonField("checkedAt", &T::CheckedAt),
      JsonField("error", &T::Error));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::ExternalAgentStatusView> {
  using T = molvek::extagent::ExternalAgentStatusView;
  static constexpr std::string_view kName = "ExternalAgentStatusView";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("label", &T::Label), JsonField("cliName", &T::CLIName),
      JsonField("status", &T::Status), JsonField("checking", &T::Checking), JsonField("installed", &T::Installed),
      JsonField("signedIn", &T::SignedIn), JsonField("authMethod", &T::AuthMethod),
      JsonField("subscriptionType", &T::SubscriptionType), JsonField("version", &T::Version),
      JsonField("resolvedExecutable", &T::ResolvedExecutable), JsonField("detectedInstalls", &T::DetectedInstalls),
      JsonField("checkedAt", &T::CheckedAt), JsonField("error", &T::Error), JsonField("loginHint", &T::LoginHint),
      JsonField("settings", &T::Settings));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::RunResult> {
  using T = molvek::extagent::RunResult;
  static constexpr std::string_view kName = "RunResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("invocationId", &T::InvocationID), JsonField("agentId", &T::AgentID),
      JsonField("externalSessionId", &T::ExternalSessionID), JsonField("status", &T::Status),
      JsonField("summary", &T::Summary), JsonField("output", &T::Output), JsonField("toolCount", &T::ToolCount),
      JsonField("durationMs", &T::DurationMs), JsonField("layerNote", &T::LayerNote, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::InvocationEvent> {
  using T = molvek::extagent::InvocationEvent;
  static constexpr std::string_view kName = "InvocationEvent";
  static constexpr auto kFields =
      std::make_tuple(JsonField("ts", &T::TS), JsonField("kind", &T::Kind), JsonField("summary", &T::Summary));
};

template <>
struct molvek::base::JsonFields<molvek::extagent::ExternalAgentInvocation> {
  using T = molvek::extagent::ExternalAgentInvocation;
  static constexpr std::string_view kName = "ExternalAgentInvocation";
  static constexpr auto kFields = std::make_tuple(
      JsonField("invocationId", &T::InvocationID), JsonField("sessionId", &T::SessionID),
      JsonField("botId", &T::BotID), JsonField("agentId", &T::AgentID), JsonField("agentLabel", &T::AgentLabel),
      JsonField("status", &T::Status), JsonField("taskSummary", &T::TaskSummary), JsonField("cwd", &T::CWD),
      JsonField("externalSessionId", &T::ExternalSessionID), JsonField("currentStep", &T::CurrentStep),
      JsonField("toolCount", &T::ToolCount), JsonField("startedAt", &T::StartedAt),
      JsonField("updatedAt", &T::UpdatedAt), JsonField("endedAt", &T::EndedAt), JsonField("error", &T::Error),
      JsonField("recentEvents", &T::RecentEvents));
};
