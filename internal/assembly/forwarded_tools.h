// The host-forwarded tools a run's native_tools names: channel_send_message, and emit_skill
// writing to the capability registry when the run carries emit facts and the registry has a
// store, else asking the host.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/registry/emit.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

struct AssembleOptions;

struct forwardedToolsInput {
  const std::vector<std::string>* NativeTools = nullptr;
  std::string SessionID;
  bool ChildRun = false;
  std::optional<registry::EmitSkillRunFacts> Facts;
  std::function<void(std::string_view event, const base::RawJSON& data)> Emit;  // the run's stream
};

// None unless the run has agent-host services, a session id and a request id, is no child
// and is not stateless.
std::vector<tools::ToolPtr> hostForwardedTools(const AssembleOptions& opts, const forwardedToolsInput& in);

}  // namespace molvek::assembly
