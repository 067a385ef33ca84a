#include "internal/kernel/exposure.h"

#include "internal/base/json_canonical.h"
#include "internal/tools/tool_search.h"

namespace molvek::kernel {

provider::ToolSchema SchemaOf(const tools::ToolSpec& spec) {
  return provider::ToolSchema{spec.Name, spec.Description, base::CanonicalJSON(spec.InputSchema.view())};
}

std::string SystemPromptWithToolGuidelines(std::string_view base_prompt, const std::vector<tools::ToolPtr>& static_tools) {
  std::string lines;
  for (const auto& tool : static_tools) {
    tools::ToolSpec spec = tool->Spec();
    if (!spec.PromptSnippet.empty()) {
      if (!lines.empty()) lines.push_back('\n');
      lines += "- " + spec.Name + ": " + spec.PromptSnippet;
    }
    for (const auto& g : spec.PromptGuidelines) {
      if (!lines.empty()) lines.push_back('\n');
      lines += "  - " + g;
    }
  }
  std::string out(base_prompt);
  if (!lines.empty()) out += "\n\n# Tool guidelines\n" + lines;
  return out;
}

std::vector<std::string> RestoreDiscoveredDeferredTools(const std::vector<provider::Message>& messages,
                                                        const ToolsByName& pool) {
  std::vector<std::string> found;
  if (pool.empty() || messages.empty()) return found;
  std::set<std::string, std::less<>> open;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleAssistant) {
      open.clear();
      for (const auto& b : m.AssistantContent) {
        if (b.Type == "tool_use" && b.Name == kToolSearchName && !b.ID.empty()) open.insert(b.ID);
      }
    } else if (m.Role == provider::kRoleUser) {
      if (m.UserContent.IsBlocks) {
        for (const auto& b : m.UserContent.Blocks) {
          if (b.Type != "tool_result" || b.IsError || !open.contains(b.ToolUseID)) continue;
          for (auto& name : tools::ParseDiscoveredToolNames(b.Content.AsText())) {
            if (pool.contains(name) && seen.insert(name).second) found.push_back(std::move(name));
          }
        }
      }
      open.clear();
    }
  }
  return found;
}

ToolExposure ToolExposure::Prepare(const std::vector<tools::ToolPtr>& tool_list, std::string_view system_prompt,
                                   bool legacy_search_wire, const std::vector<provider::Message>& messages) {
  ToolExposure ex;
  std::vector<tools::ToolPtr> deferred;
  for (const auto& tool : tool_list) {
    if (!tool) continue;
    tools::ToolSpec spec = tool->Spec();
    if (spec.Name.empty()) continue;
    ex.all_[spec.Name] = tool;
    if (!spec.Deferred || spec.Name == kToolSearchName) {
      ex.static_.push_back(tool);
    } else {
      ex.pool_[spec.Name] = tool;
      deferred.push_back(tool);
    }
  }
  ex.system_prompt_ = SystemPromptWithToolGuidelines(system_prompt, ex.static_);
  if (!ex.pool_.empty()) {
    std::vector<tools::DeferredToolEntry> entries;
    entries.reserve(deferred.size());
    for (const auto& t : deferred) entries.push_back(tools::DeferredEntryFromSpec(t->Spec()));
    tools::ToolPtr search = tools::NewToolSearchTool(std::move(entries))->WithLegacyWire(legacy_search_wire);
    ex.all_[std::string(kToolSearchName)] = search;
    bool placed = false;
    for (auto& t : ex.static_) {
      if (t->Spec().Name == kToolSearchName) {
        t = search;
        placed = true;
        break;
      }
    }
    if (!placed) ex.static_.push_back(search);
    ex.Discover(RestoreDiscoveredDeferredTools(messages, ex.pool_));
  }
  return ex;
}

tools::ToolPtr ToolExposure::Lookup(std::string_view name) const {
  auto it = all_.find(name);
  return it == all_.end() ? nullptr : it->second;
}

std::vector<provider::ToolSchema> ToolExposure::Schemas() const {
  std::vector<provider::ToolSchema> out;
  out.reserve(static_.size() + discovered_.size());
  for (const auto& t : static_) out.push_back(SchemaOf(t->Spec()));
  for (const auto& name : discovered_) {
    if (auto it = pool_.find(name); it != pool_.end()) out.push_back(SchemaOf(it->second->Spec()));
  }
  return out;
}

void ToolExposure::Discover(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (pool_.contains(n) && discovered_set_.insert(n).second) discovered_.push_back(n);
  }
}

void ToolExposure::NoteResult(std::string_view tool_name, const tools::ToolResult& result) {
  if (tool_name != kToolSearchName) return;
  if (!result.Outcome.Kind.empty() && result.Outcome.Kind != tools::kOutcomeSuccess) return;
  Discover(tools::ParseDiscoveredToolNames(tools::AsText(result)));
}

}  // namespace molvek::kernel
