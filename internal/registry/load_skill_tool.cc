#include "internal/registry/load_skill_tool.h"

#include "internal/tools/legacy_compat.h"
#include "internal/tools/manifests.h"

namespace molvek::registry {

tools::ToolSpec LoadSkillTool::Spec() const { return tools::BuiltinSpec("load_skill"); }

tools::ExecuteResult LoadSkillTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  // Input that is not an object is an empty set of parameters, which names no visible skill.
  const RawObject params = DecodeObject(call.Input.view()).value_or(RawObject{});
  DisclosureOutcome out = disclosure_->Load(ctx, params);
  if (out.Content) return tools::TextResult(tools::LegacyJSON(*out.Content));
  return tools::ErrorResult(tools::LegacyJSON(*out.Err));
}

}  // namespace molvek::registry
