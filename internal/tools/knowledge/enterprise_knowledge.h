// The enterprise knowledge tools: search the spaces of the organisation's knowledge gateway
// that the user may read, and read a document such a search returned. A run key ties one
// turn's calls together: it may search three times, an outcome marked terminal ends its
// searching, and only documents its searches returned can be read.
//
//   auto search = NewEnterpriseKnowledgeSearchTool(auth, "s1:t1");
//   auto read = NewEnterpriseKnowledgeReadDocumentTool(auth, "s1:t1");
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/tools/legacy_compat.h"
#include "internal/tools/registry.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr int kEKMaxAttempts = 3;
inline constexpr std::size_t kEKMaxRuns = 512;
inline constexpr auto kEKRunIdle = std::chrono::minutes(30);
inline constexpr auto kEKRequestTimeout = std::chrono::seconds(12);

struct ekRunState {
  int attempts = 0;
  std::string terminalOutcome;
  std::set<std::string, std::less<>> documentIDs;
  std::chrono::steady_clock::time_point touched;
};

// Runs fn on the key's state under the table lock (pruning a full table, replacing an idle
// state with a fresh one first). No request is made under the lock.
void withEKRun(std::string_view run_key, const std::function<void(ekRunState&)>& fn);
// For tests: an empty table, and the clock that dates states (none: the real one).
void resetEKRunsForTesting(std::function<std::chrono::steady_clock::time_point()> clock = {});
std::size_t ekRunCount();

// The Authorization value: the explicit one, else the bearer token when a tenant is set.
std::optional<std::string> authorizationValue(const EnterpriseKnowledgeAuth& auth);
// base + path as a URL (a bearer token then still goes only where secureGatewayBase allows); none for a blank base, text that does not parse, no scheme, or a web
// URL without a host.
std::optional<std::string> gatewayURL(std::string_view base_url, std::string_view path);
// application/x-www-form-urlencoded bytes.
std::string formURLEncode(std::string_view text);
// Two-blank indented JSON, keys in byte order, no final line break.
std::string ekRender(const JSONMap& object);

// Both tools of a run hold the same credentials and run key, read-only after construction.
class ekTool : public Tool {
 public:
  ekTool(std::optional<EnterpriseKnowledgeAuth> auth, std::string run_key)
      : auth_(std::move(auth)), runKey_(std::move(run_key)) {}

 protected:
  std::optional<EnterpriseKnowledgeAuth> auth_;
  std::string runKey_;
};

class EnterpriseKnowledgeSearchTool : public ekTool {
 public:
  using ekTool::ekTool;
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;
};

class EnterpriseKnowledgeReadDocumentTool : public ekTool {
 public:
  using ekTool::ekTool;
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;
};

// A blank or absent run key gets a random one of its own (build both tools of a run with the
// same key).
ToolPtr NewEnterpriseKnowledgeSearchTool(const std::optional<EnterpriseKnowledgeAuth>& auth,
                                         const std::optional<std::string>& run_key);
ToolPtr NewEnterpriseKnowledgeReadDocumentTool(const std::optional<EnterpriseKnowledgeAuth>& auth,
                                               const std::optional<std::string>& run_key);

}  // namespace molvek::tools
