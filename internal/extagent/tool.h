// The model's external_agent tool: starts a task on a local coding agent, continues one of its
// sessions, reads the invocations of the run's session, or stops one.
//
//   SetGlobalExternalAgentManager(mgr);                          // the engine, in local mode
//   tools::ToolPtr t = NewExternalAgentTool(nullptr, cwd, session_id, bot_id);
#pragma once

#include <memory>
#include <string>

#include "internal/extagent/manager.h"
#include "internal/tools/tool.h"

namespace molvek::extagent {

// The process-wide manager the tools use when they have none of their own; nullptr clears it.
void SetGlobalExternalAgentManager(std::shared_ptr<Manager> mgr);
std::shared_ptr<Manager> getGlobalExternalAgentManager();
// Clears the handle only while it holds mgr (another engine may have installed its own).
void ClearGlobalExternalAgentManagerIf(const std::shared_ptr<Manager>& mgr);

tools::ToolPtr NewExternalAgentTool(std::shared_ptr<Manager> mgr, const std::string& cwd, const std::string& session_id,
                                    const std::string& bot_id);

}  // namespace molvek::extagent
