// The model's way into progressive skill disclosure: a thin tool over the run's Disclosure.
//
//   auto tool = std::make_shared<LoadSkillTool>(std::make_shared<Disclosure>(entries, roots, store));
//   tool->Execute(ctx, {.Name = "load_skill", .Input = base::RawJSON(R"({"name":"deploy"})")});
//   // success: {"kind":"trusted_skill_content",...}; a refusal: tool_failure {"kind":"skill_load_error",...}
#pragma once

#include <memory>

#include "internal/registry/disclosure.h"
#include "internal/tools/tool.h"

namespace molvek::registry {

class LoadSkillTool final : public tools::Tool {
 public:
  explicit LoadSkillTool(std::shared_ptr<Disclosure> disclosure) : disclosure_(std::move(disclosure)) {}
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;
  tools::ToolSpec Spec() const override;

 private:
  std::shared_ptr<Disclosure> disclosure_;
};

}  // namespace molvek::registry
