#include "internal/extagent/types.h"

#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/extagent/claude.h"
#include "internal/extagent/discovery.h"
#include "internal/extagent/divud.h"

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
  if (agent_id == kAgentDivud) return divudProgram();
  if (agent_id == kAgentClaudeCode) return claudeProgram();
  return {};
}

bool isTerminalInvocationStatus(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled";
}

Drivers withDefaultDrivers(Drivers d) {
  if (!d.resolve) {
    d.resolve = [](const base::Context& ctx, const programSpec& spec, std::string_view configured) {
      return resolve(ctx, spec, configured);
    };
  }
  if (!d.detectDivud) d.detectDivud = detectDivud;
  if (!d.detectClaude) d.detectClaude = detectClaude;
  if (!d.runDivud) d.runDivud = runDivud;
  if (!d.runClaude) d.runClaude = runClaude;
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

namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// n moved back to where a character begins.
std::size_t charStartAtOrBefore(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && continuationByte(s[n])) --n;
  return n;
}

}  // namespace

void boundedText::append(std::string_view s) {
  if (tail_.empty() && cut_ == 0 && head_.size() + s.size() <= 2 * half_) {
    head_.append(s);
    return;
  }
  if (tail_.empty() && cut_ == 0) {
    // The first time it grows past the bound: the head keeps its first half.
    if (head_.size() > half_) {
      const std::size_t keep = charStartAtOrBefore(head_, half_);
      tail_.append(head_, keep, std::string::npos);
      head_.resize(keep);
    } else {
      const std::size_t take = charStartAtOrBefore(s, half_ - head_.size());
      head_.append(s.substr(0, take));
      s.remove_prefix(take);
    }
  }
  tail_.append(s);
  // Cut in steps, so keeping the end stays linear in what was appended.
  if (tail_.size() > 2 * half_) {
    const std::size_t drop = tail_.size() - half_;
    tail_.erase(0, drop);
    cut_ += drop;
  }
}

std::string boundedText::str() const {
  if (tail_.empty() && cut_ == 0) return head_;
  std::string_view tail = tail_;
  std::uint64_t cut = cut_;
  if (tail.size() > half_) {
    cut += tail.size() - half_;
    tail.remove_prefix(tail.size() - half_);
  }
  while (!tail.empty() && continuationByte(tail.front())) {
    tail.remove_prefix(1);
    ++cut;
  }
  if (cut == 0) return head_ + std::string(tail);
  return head_ + base::Sprintf("\n\n[… %d bytes of agent output cut …]\n\n", cut) + std::string(tail);
}

std::string boundedCopy(std::string_view text, std::size_t kept_half) {
  boundedText b(kept_half);
  b.append(text);
  return b.str();
}

std::string truncateText(std::string_view text, std::size_t max) {
  const std::string_view t = base::TrimSpace(text);
  std::size_t pos = 0, runes = 0, cut = 0;
  while (pos < t.size()) {
    if (runes + 1 == max) cut = pos;
    if (runes == max) {
      if (max <= 1) return std::string(t.substr(0, pos));
      return std::string(t.substr(0, cut)) + "…";
    }
    pos += std::max<std::size_t>(1, base::DecodeRune(t.substr(pos)).width);
    ++runes;
  }
  return std::string(t);
}

std::string summarizeOutput(std::string_view text, std::string_view fallback) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::string(fallback);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return truncateText(t, 160);
}

bool isExecutableFile(std::string_view path) {
  const std::string p(base::TrimSpace(path));
  if (p.empty()) return false;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> folderIdentity(const std::string& path) {
  auto real = base::RealPath(path);
  if (!real || *real != path) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino};
}

namespace {

// Every text in the value through boundedCopy, keys included; answers the bytes it holds.
std::size_t boundStrings(boost::json::value& v, std::size_t kept_half) {
  std::size_t bytes = 0;
  if (v.is_string()) {
    if (v.as_string().size() > 2 * kept_half) v = boundedCopy(v.as_string(), kept_half);
    return v.as_string().size();
  }
  if (v.is_array()) {
    for (boost::json::value& e : v.as_array()) bytes += boundStrings(e, kept_half) + 1;
  } else if (v.is_object()) {
    boost::json::object& o = v.as_object();
    boost::json::object bounded;
    for (auto& kv : o) {
      std::string key = kv.key().size() > 2 * kept_half ? boundedCopy(kv.key(), kept_half) : std::string(kv.key());
      bytes += key.size() + boundStrings(kv.value(), kept_half) + 2;
      bounded[key] = std::move(kv.value());
    }
    o = std::move(bounded);
  } else {
    bytes = 8;
  }
  return bytes;
}

}  // namespace

void boundApprovalTexts(ApprovalRequest& req) {
  for (std::string* text : {&req.Operation, &req.Command, &req.Reason}) {
    if (text->size() > 2 * kKeptErrorHalf) *text = boundedCopy(*text, kKeptErrorHalf);
  }
  boost::json::value params(std::move(req.Params));
  // Many small texts add up as well: past the bound the input goes on as one text, cut alike.
  if (boundStrings(params, kKeptErrorHalf) > 8 * kKeptErrorHalf) {
    params = boost::json::object{{"input", boundedCopy(boost::json::serialize(params), kKeptErrorHalf)}};
  }
  req.Params = std::move(params.as_object());
}

std::optional<base::Error> checkTrusted(const std::string& program) {
  // The program and what its first line runs, found on the PATH the program will get.
  const std::vector<std::string> env = EnvFor(program);
  const std::string_view path = env.empty() ? std::string_view() : std::string_view(env.back()).substr(5);
  if (base::Status st = base::CheckTrustedProgram(program, path); !st) return st.error();
  // Nor one the model could have written or made it load (a workspace's `.venv/bin/claude`, a
  // venv whose `.pth` names the workspace), in this data folder's reach of any day.
  if (auto found = base::Program::Find(program, path)) {
    base::SpawnOptions o;
    o.argv = {program};
    if (std::optional<base::ReachFinding> f =
            base::StartInModelReach(*found, o, base::ModelReach::Now(), base::StartNames::kProgramAndImports)) {
      return base::Error(program + " is not started: " + (f->is_program ? base::InModelReachText("it", f->root) : f->Text()));
    }
  }
  return std::nullopt;
}

std::optional<base::Error> checkStartable(const std::string& program, const RunRequest& req) {
  if (auto err = checkTrusted(program)) return err;
  if (req.CWDIdentity && folderIdentity(req.CWD) != req.CWDIdentity) {
    return base::Error(
        base::Sprintf("working folder %s changed after it was checked; the agent was not started", req.CWD));
  }
  return std::nullopt;
}

}  // namespace molvek::extagent
