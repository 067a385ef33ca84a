#include "internal/engine/wiring/computer_use_wiring.h"

#include "internal/cua/controller.h"
#include "internal/engine/engine.h"

namespace molvek::engine {

ComputerUse::ComputerUse(std::shared_ptr<cua::Controller> controller, std::shared_ptr<tools::ComputerUseController> tool)
    : controller_(std::move(controller)), tool_(std::move(tool)) {}

std::string ComputerUse::PromptSection() const { return controller_->PromptSection(); }

void ComputerUse::Close() {
  // Another engine of the process may have installed its own since.
  if (tools::getGlobalComputerUseController() == tool_) tools::SetGlobalComputerUseController(nullptr);
  controller_->Close();
}

std::shared_ptr<ComputerUse> installComputerUse(Engine& engine) {
  auto controller = cua::NewController(
      // A session's activity reaches only the clients of the principal whose session it is.
      {.PublishEvent = [&engine](std::string_view event, std::string_view principal,
                                 const cua::SessionState& state) -> base::Status {
        auto data = base::ToJSON(state);
        if (!data) return base::Unexpected(data.error());
        return engine.PublishEventJSONTo(principal, event, base::RawJSON::Compact(std::move(*data)));
      }});
  auto tool = cua::NewComputerUseTool(controller);
  tools::SetGlobalComputerUseController(tool);
  return std::make_shared<ComputerUse>(std::move(controller), std::move(tool));
}

}  // namespace molvek::engine
