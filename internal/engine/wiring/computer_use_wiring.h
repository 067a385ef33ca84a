// Computer use in local mode: the one controller of the process, installed as the computer
// tool's controller and publishing its session states as process events; the engine stops its
// driver on close.
//
//   computer_use_ = installComputerUse(*this);   // local mode
//   computer_use_->Close();
#pragma once

#include <memory>
#include <string>

namespace molvek::cua {
class Controller;
}
namespace molvek::tools {
class ComputerUseController;
}

namespace molvek::engine {

class Engine;

class ComputerUse {
 public:
  ComputerUse(std::shared_ptr<cua::Controller> controller, std::shared_ptr<tools::ComputerUseController> tool);
  const std::shared_ptr<cua::Controller>& Controller() const { return controller_; }
  // The run's system-prompt section; empty without a driver.
  std::string PromptSection() const;
  // Leaves the computer tool without a controller (when it is still this one) and stops the driver.
  void Close();

 private:
  std::shared_ptr<cua::Controller> controller_;
  std::shared_ptr<tools::ComputerUseController> tool_;
};

std::shared_ptr<ComputerUse> installComputerUse(Engine& engine);

}  // namespace molvek::engine
