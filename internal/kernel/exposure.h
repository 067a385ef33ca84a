// Which tools the model sees: the static ones up front, the deferred ones behind
// "tool_search" until a search names them, and the "Tool guidelines" section of the system
// prompt built from the static tools.
//
//   ToolExposure ex = ToolExposure::Prepare(params.Tools, params.SystemPrompt, hosted, messages);
//   req.SystemPrompt = ex.SystemPrompt();
//   req.Tools = ex.Schemas();                       // asked again every turn
//   ex.NoteResult("tool_search", result);           // finds more for the next turn
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/messages.h"
#include "internal/tools/tool.h"

namespace molvek::kernel {

using ToolsByName = std::map<std::string, tools::ToolPtr, std::less<>>;

inline constexpr std::string_view kToolSearchName = "tool_search";

// The base prompt, followed by "\n\n# Tool guidelines\n" and the snippet and guideline lines
// of the tools when there are any.
std::string SystemPromptWithToolGuidelines(std::string_view base_prompt, const std::vector<tools::ToolPtr>& static_tools);

// The deferred tools found by earlier successful searches of the conversation, in the order
// found.
std::vector<std::string> RestoreDiscoveredDeferredTools(const std::vector<provider::Message>& messages,
                                                        const ToolsByName& pool);

class ToolExposure {
 public:
  static ToolExposure Prepare(const std::vector<tools::ToolPtr>& tools, std::string_view system_prompt,
                              bool legacy_search_wire, const std::vector<provider::Message>& messages);

  const std::string& SystemPrompt() const { return system_prompt_; }
  // Every named tool of the run, deferred ones included, and the search tool.
  const ToolsByName& AllTools() const { return all_; }
  tools::ToolPtr Lookup(std::string_view name) const;
  // The static schemas in order, then the discovered ones in the order found.
  std::vector<provider::ToolSchema> Schemas() const;
  // Takes the discoveries of a finished call (only a successful "tool_search" finds any).
  void NoteResult(std::string_view tool_name, const tools::ToolResult& result);
  const std::vector<std::string>& Discovered() const { return discovered_; }

 private:
  void Discover(const std::vector<std::string>& names);

  std::string system_prompt_;
  ToolsByName all_;
  std::vector<tools::ToolPtr> static_;
  ToolsByName pool_;
  std::vector<std::string> discovered_;
  std::set<std::string, std::less<>> discovered_set_;
};

provider::ToolSchema SchemaOf(const tools::ToolSpec& spec);

}  // namespace molvek::kernel
