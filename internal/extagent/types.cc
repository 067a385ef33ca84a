#include "internal/extagent/types.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"

namespace molvek::extagent {

agentMeta metaFor(std::string_view agent_id) {
  if (agent_id == kAgentDivud) return {kAgentDivud, "Divud", "divud", "divud login"};
  if (agent_id == kAgentClaudeCode) return {kAgentClaudeCode, "Claude Code", "claude", "claude auth login"};
  return {};
}

bool ValidAgentID(std::string_view agent_id) { return agent_id == kAgentDivud || agent_id == kAgentClaudeCode; }

ExternalAgentSettings DefaultSettings() {
  return {.Enabled = false,
          .Executable = "",
          .SandboxMode = "workspace-write",
          .PermissionMode = "default",
          .ApprovalScope = "agent",
          .Preference = "auto",
          .TosAcknowledgedAt = ""};
}

programSpec programFor(std::string_view agent_id) {
  const agentMeta m = metaFor(agent_id);
  return {.agentID = std::string(m.ID), .cliName = std::string(m.CLIName), .label = std::string(m.Label), .globs = {}};
}

bool isTerminalInvocationStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

namespace {

cachedAgentStatus detectNothing(const Drivers& d, const base::Context& ctx, std::string_view agent_id,
                                const ExternalAgentSettings& settings) {
  cachedAgentStatus st;
  st.CheckedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  resolvedProgram found = d.resolve(ctx, programFor(agent_id), base::TrimSpace(settings.Executable));
  st.ResolvedExecutable = std::move(found.Executable);
  st.Version = std::move(found.Version);
  st.DetectedInstalls = std::move(found.Installs);
  // No driver here can ask a program for its account, so nothing counts as installed.
  return st;
}

executorOutcome noRunner(std::string_view agent_id) {
  return {.Status = "failed",
          .Err = base::Error(base::Sprintf("no runner for %s in this build", metaFor(agent_id).Label))};
}

}  // namespace

Drivers withDefaultDrivers(Drivers d) {
  if (!d.resolve) {
    d.resolve = [](const base::Context&, const programSpec&, std::string_view) { return resolvedProgram{}; };
  }
  if (!d.detectDivud) {
    d.detectDivud = [r = d.resolve](const base::Context& ctx, const ExternalAgentSettings& s) {
      return detectNothing(Drivers{.resolve = r}, ctx, kAgentDivud, s);
    };
  }
  if (!d.detectClaude) {
    d.detectClaude = [r = d.resolve](const base::Context& ctx, const ExternalAgentSettings& s) {
      return detectNothing(Drivers{.resolve = r}, ctx, kAgentClaudeCode, s);
    };
  }
  if (!d.runDivud) {
    d.runDivud = [](const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                    const divudRunHooks&) { return noRunner(kAgentDivud); };
  }
  if (!d.runClaude) {
    d.runClaude = [](const base::Context&, const std::string&, const ExternalAgentSettings&, const RunRequest&,
                     const claudeRunHooks&, std::chrono::nanoseconds) { return noRunner(kAgentClaudeCode); };
  }
  return d;
}

base::Error NewCodedError(std::string_view code, std::string message) {
  auto detail = std::make_shared<const CodedError>(std::string(code), message);
  return base::Error(std::move(message), std::string(code)).WithDetail(std::move(detail));
}

base::Error invalidAgentError(std::string_view agent_id) {
  return NewCodedError(kCodeInvalidAgentID, base::Sprintf("unsupported external agent %q: only %q and %q are supported",
                                                          agent_id, kAgentDivud, kAgentClaudeCode));
}

std::string ErrorCode(const base::Error& err) {
  if (const CodedError* c = base::As<CodedError>(err)) return c->Code;
  if (base::As<GuardError>(err) != nullptr) return std::string(kCodeProjectSettingsGuard);
  return {};
}

std::string summarizeOutput(std::string_view text, std::string_view fallback) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string(fallback);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  t = base::TrimSpace(t);
  constexpr std::size_t kMax = 160;
  std::size_t pos = 0, runes = 0, cut159 = 0;
  while (pos < t.size()) {
    if (runes == kMax - 1) cut159 = pos;
    if (runes == kMax) return std::string(t.substr(0, cut159)) + "…";
    pos += base::DecodeRune(t.substr(pos)).width;
    ++runes;
  }
  return std::string(t);
}

bool isExecutableFile(std::string_view path) {
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

}  // namespace molvek::extagent
