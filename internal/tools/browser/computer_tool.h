// The computer tool: status, discovery and guarded calls of the computer-use driver's tools
// through the computer-use controller. No controller exists on this platform yet, so the
// process-wide slot stays empty and every call answers that the service is unavailable.
//
//   SetGlobalComputerUseController(controller);          // the engine, in local mode
//   ToolPtr t = NewComputerTool(nullptr, session_id);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

struct ComputerWindowInfo {
  std::int64_t PID = 0;
  std::string WindowID;
  std::string AppName;
  std::string BundleID;
};

struct ComputerActionRequest {
  std::string SessionID;
  std::string Action;
  std::string Summary;
  std::string MCPTool;
  JSONMap MCPArgs;
  std::optional<ComputerWindowInfo> TargetWindow;
  std::string ElementToken;
  std::optional<std::pair<std::int64_t, std::int64_t>> Point;
  std::string DeliveryMode;
  JSONList Steps;
};

// One content item of a driver answer.
struct ComputerMCPContent {
  std::string Type;
  std::string Text;
  std::string Data;
  std::string MimeType;
};

// What ExecuteAction answers: a result, a guard refusal or an error, each with the session state.
struct ComputerActionOutcome {
  struct Result {
    std::vector<ComputerMCPContent> Content;
    JSONValue Structured;  // null when the driver gave none
    JSONMap Frame;         // the recorded ActionFrame
  };
  struct Guard {
    std::string Code;
    std::string Reason;
    std::string Message;
  };
  std::optional<Result> result;
  std::optional<Guard> guard;
  std::optional<std::string> error;
  JSONValue State;
};

// The computer-use controller as the tool sees it; records travel as their JSON forms.
class ComputerUseController {
 public:
  virtual ~ComputerUseController() = default;
  virtual JSONValue Status(const base::Context& ctx, bool probe_permissions) = 0;
  // The session of the principal ctx's call runs for.
  virtual JSONValue State(const base::Context& ctx, std::string_view session_id) = 0;
  virtual base::Result<JSONList> ListTools(const base::Context& ctx, const std::vector<std::string>& names) = 0;
  virtual ComputerActionOutcome ExecuteAction(const base::Context& ctx, const ComputerActionRequest& req) = 0;
};

void SetGlobalComputerUseController(std::shared_ptr<ComputerUseController> ctrl);
std::shared_ptr<ComputerUseController> getGlobalComputerUseController();

class ComputerTool : public Tool {
 public:
  ComputerTool(std::shared_ptr<ComputerUseController> ctrl, std::string_view session_id);
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override;
  ToolSpec Spec() const override;

 private:
  std::shared_ptr<ComputerUseController> ctrl_;
  std::string sessionID_;
};

ToolPtr NewComputerTool(std::shared_ptr<ComputerUseController> ctrl, std::string_view session_id);
ComputerActionRequest buildCUAActionRequest(std::string session_id, std::string tool, std::string summary,
                                            JSONMap args);

}  // namespace molvek::tools
