// The remote sandbox that a hosted run's shell and file tools use: each call becomes one
// signed (or bearer-authorised) execute request to the sandbox service, whose execution result
// the model gets unchanged; every failure on the way becomes a document of the same shape.
//
//   auto box = NewOrvySandbox(cfg, emit, lookup);   // lookup: call id -> execution id
//   for (ToolPtr& t : box->Tools()) list.push_back(t);
//
// Without a configured sandbox id the host is asked for one on first use (exec_world.provision)
// and its answer, an id or a refusal, holds for the rest of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/tools/callback_tool.h"
#include "internal/tools/exec_world.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

struct OrvySandboxConfig {
  std::string Endpoint;
  std::string Bearer;      // when set, requests carry it and are not signed
  std::string HMACSecret;  // the signing key otherwise
  base::RawJSON Binding;   // object carried in every signed request's binding
  std::string SandboxID;   // empty: provisioned through the host on first use
};

// Inputs (compact) and answers above this many bytes are refused.
inline constexpr std::size_t kOrvyMaxBytes = 65536;

struct orvyFailure {
  std::string status;
  std::string reason;
};

class OrvySandbox : public std::enable_shared_from_this<OrvySandbox> {
 public:
  OrvySandbox(OrvySandboxConfig cfg, ProvisionEventEmitter emit, DispatchLookupFunc lookup);

  // sandbox_shell, sandbox_read_file, sandbox_write_file, sandbox_list_files.
  std::vector<ToolPtr> Tools();

  // The run's sandbox id, or why there is none ("__interrupted" when ctx ended first).
  std::pair<std::string, std::optional<orvyFailure>> sandboxID(const base::Context& ctx, std::string_view execution_id,
                                                               std::string_view call_id);
  struct answer {
    int status = 0;
    std::string body;  // at most kOrvyMaxBytes + 1 bytes are read
  };
  base::Result<answer> post(const base::Context& ctx, JSONMap body) const;
  ToolResult execute(const base::Context& ctx, std::string_view operation, const ToolCall& call);

  // For tests.
  std::function<std::uint64_t()> nowMS;
  std::chrono::milliseconds timeout{65000};

 private:
  OrvySandboxConfig cfg_;
  ProvisionEventEmitter emit_;
  DispatchLookupFunc lookup_;
  std::mutex mu_;  // guards memo_ and serialises provisioning
  std::optional<std::pair<std::string, std::optional<orvyFailure>>> memo_;
};

std::shared_ptr<OrvySandbox> NewOrvySandbox(OrvySandboxConfig cfg, ProvisionEventEmitter emit,
                                            DispatchLookupFunc lookup);

// The X-Sandbox-Signature value: the expiry (Unix ms), ".", and the lower-case hex
// HMAC-SHA256, keyed with the key's bytes, over the expiry, one LF and the exact body.
std::string orvySign(std::string_view body, std::string_view key, std::uint64_t expiry_ms);
// The document made in place of an answer.
std::string orvyFailureLiteral(std::string_view execution_id, std::string_view status, std::string_view reason);
// The answer when it is a valid execution result (for this execution id unless it is empty).
std::optional<JSONMap> orvyDecodeResult(std::string_view text, std::string_view execution_id);
// "success", "tool_failure" or "unknown".
std::string orvyClassify(std::string_view text);

}  // namespace molvek::tools
