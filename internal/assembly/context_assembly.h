// The memory context of a run: `context_assembly` asks for a context frame of evidence from
// personal memory and knowledge sources, placed among the messages of every model request,
// with the context tools through which the model lists, searches and reads more. A governed
// memory change of the run's scope cancels the run.
//
//   MOLVEK_ASSIGN_OR_RETURN(auto setup, setupContextAssembly({.raw = &raw, .memory = mgr, ...}));
//   applyContextSetup(params, setup.get());
//   tools = contextToolsFirst(std::move(tools), setup.get());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/assembly/params.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kernel/run_loop.h"
#include "internal/memory/context/context_coordinator.h"
#include "internal/memory/context/context_runtime.h"
#include "internal/tools/tool.h"

namespace molvek::memory {
class Manager;
}

namespace molvek::assembly {

struct contextAssemblyInput {
  const RawParamMap* raw = nullptr;
  std::shared_ptr<memory::Manager> memory;
  std::string requestID;
  std::string sessionID;    // trimmed
  std::string sessionsDir;  // empty in stateless mode
  base::Context runCtx;
  std::size_t seedCount = 0;
};

struct contextSetup {
  std::string runID;
  std::string scope;
  std::shared_ptr<memory::ContextRuntime> runtime;
  std::shared_ptr<memory::ContextCoordinator> coordinator;
  std::vector<tools::ToolPtr> tools;
  kernel::ProjectMessagesFunc project;
  std::function<void(int compacted, int recent, int before)> afterCmp;
  std::function<void(base::CancelFunc)> bindCancel;
  std::function<void()> cleanup;
};

// None when the run asks for no context frame; a RunError otherwise.
base::Result<std::shared_ptr<contextSetup>> setupContextAssembly(const contextAssemblyInput& in);
void applyContextSetup(kernel::RunParams& params, const contextSetup* setup);
std::vector<tools::ToolPtr> contextToolsFirst(std::vector<tools::ToolPtr> list, const contextSetup* setup);
// A model tool over one context tool.
tools::ToolPtr contextTool(memory::ContextTool def, std::shared_ptr<void> keepAlive);

}  // namespace molvek::assembly
