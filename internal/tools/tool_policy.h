// Fixed rules applied to tool calls before anything runs, whatever the user's approval
// settings: a web fetch carries no credentials in its URL, and a process or shell call runs
// no inline Python code.
//
//   auto [block, blocked] = EvaluateBridgeToolPolicyGate("run_shell", workspace, params);
//   if (blocked) return block.Result;   // rule "inline_python", reason "INLINE_PYTHON_DISABLED"
//
//   RedactURLForAudit("https://u:p@h/x?q=1#f")   {"https://h/x?[REDACTED]#[REDACTED]", true}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/commandline/reader.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// Python's and pip's names, as the one reader of a command line knows them.
using commandline::IsPipName;
using commandline::IsPyName;

// Call parameters: member names to their raw JSON texts.
using ToolParams = std::map<std::string, std::string, std::less<>>;

struct ToolEgressDecision {
  bool Allow = false;
  std::string Reason;
  std::optional<std::string> AuditResource;
};

struct BridgeToolPolicyBlock {
  bool Blocked = false;
  std::string Rule;
  std::string Reason;
  std::optional<std::string> AuditResource;
  ToolResult Result;
};

// "read_only", "write" or "execute" for the bridge tools; "unknown" for any other name.
std::string BridgeToolSideEffect(std::string_view tool_name);

// The URL with user information removed and the query and fragment replaced by
// "[REDACTED]"; empty and false for text that is no http or https URL with a host.
std::pair<std::string, bool> RedactURLForAudit(std::string_view text);
bool IsStrictHTTPURL(std::string_view text);
ToolEgressDecision EvaluateWebFetchEgress(std::string_view tool_name, const ToolParams& params);
std::string normalizePolicyProgramName(std::string_view program);
// Python arguments that hand it inline code (-c) rather than a script or module, read as Python
// reads its options.
bool pythonArgsUseInlineCode(const std::vector<std::string>& args);
// A command the reader meets that is Python given inline code (-c, a here-string or
// here-document for input), or uv starting such a Python (or given -c itself).
bool UsesInlinePython(const commandline::commandView& command);
bool RunProcessUsesInlinePython(const ToolParams& params);
// A shell command line that hands inline code to python or uv, in any command it runs.
bool shellCommandUsesInlinePython(std::string_view command);
// Absent params count as an empty object.
std::pair<BridgeToolPolicyBlock, bool> EvaluateBridgeToolPolicyGate(std::string_view tool_name,
                                                                    std::string_view working_folder,
                                                                    const ToolParams* params);
// "ws_" and the unpadded URL-safe Base64 SHA-256 of the resolved absolute workspace; none
// for an empty or relative path.
std::vector<std::string> TrustedMemoryProjectKeysForWorkspace(std::string_view workspace);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ToolEgressDecision> {
  using T = molvek::tools::ToolEgressDecision;
  static constexpr std::string_view kName = "ToolEgressDecision";
  static constexpr auto kFields =
      std::make_tuple(JsonField("allow", &T::Allow), JsonField("reason", &T::Reason, kOmitEmpty),
                      JsonField("auditResource", &T::AuditResource, kOmitEmpty));
};
