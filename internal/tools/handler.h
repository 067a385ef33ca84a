// The tool handler: `tool.list` and `tool.execute` let the desktop host see and run the
// program's tools outside a model run. Every request builds its own tool set: the native
// registry (file tools and tool search), then the handler's extensions in order, first name
// wins, sorted by name.
//
//   auto handler = NewHandler();
//   handler->WithFileTools(NewLocalFileToolsWithBackup);   // the file family's (files/file_tools.h)
//   handler->WithExtension(DefaultBuiltinToolsExtension(opts)).WithGate(permission_gate);
//   for (const ToolMethod& m : ToolHandlerMethods(handler)) table.Register(m.Name, ...);
//
// The handler is filled once at start-up and only read afterwards, so requests may run
// concurrently without a lock.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/envelope.h"
#include "internal/tools/workspace_backup.h"
#include "internal/tools/manifests.h"
#include "internal/tools/tool.h"
#include "internal/tools/tool_search.h"

namespace molvek::tools {

// The five file tools in the order read, write, edit, ls, glob.
using LocalFileToolsFactory = std::function<std::vector<ToolPtr>(
    const std::string& cwd, const std::string& workspace, const BackupResolver& backups)>;

// CWD, Workspace and Params as given; RuntimeCWD and SessionID the `runtime_cwd` and
// `session_id` strings that are not blank (kept untrimmed); BotID `bot_id` trimmed.
ExecEnv ExecEnvFromParams(ParamMap params, std::string cwd, std::string workspace);

// The roots that widen a workspace `own`: trimmed, absolute, each once, `own` itself dropped.
std::vector<std::string> FurtherWorkspaceRoots(const std::vector<std::string>& roots, std::string_view own);

// A method's answer: the result's JSON text, or the envelope error.
using MethodResult = std::expected<std::string, protocol::ErrorBody>;

class Handler {
 public:
  Handler& WithBackup(BackupResolver backups);
  Handler& WithExtension(RegistryExtension extension);
  Handler& WithGate(ExecuteGate gate);
  // Further folders the tools treat as workspace, asked anew for every request.
  Handler& WithExtraWorkspaceRoots(std::function<std::vector<std::string>()> roots);
  // The file tools of the native registry (the file family's NewLocalFileToolsWithBackup, or
  // stand-ins in tests); none without.
  Handler& WithFileTools(LocalFileToolsFactory factory);

  // From the request's raw parameters (and id, for the environment) to the reply.
  MethodResult List(const base::Context& ctx, std::string_view params, const std::optional<std::string>& request_id) const;
  MethodResult Execute(const base::Context& ctx, std::string_view params,
                       const std::optional<std::string>& request_id) const;

  protocol::Response HandleList(const base::Context& ctx, const protocol::Request& req) const;
  protocol::Response HandleExecute(const base::Context& ctx, const protocol::Request& req) const;

  // The merged tool set of one build, sorted by name; `name` is empty for the whole set.
  std::vector<ToolPtr> MergedTools(const base::Context& ctx, const std::string& cwd, const std::string& workspace,
                                   const ExecEnv& env, std::string_view name) const;

 private:
  std::vector<ToolPtr> NativeRegistry(const std::string& cwd, const std::string& workspace) const;
  std::vector<DeferredToolEntry> DeferredSnapshot(const base::Context& ctx, const std::string& cwd,
                                                  const std::string& workspace, const ExecEnv& env) const;

  BackupResolver backups_;
  std::vector<RegistryExtension> extensions_;
  ExecEnv requestEnv(ParamMap params, const std::string& cwd, const std::string& workspace,
                     const std::optional<std::string>& request_id) const;

  ExecuteGate gate_;
  LocalFileToolsFactory file_tools_;
  std::function<std::vector<std::string>()> extra_roots_;
};

std::shared_ptr<Handler> NewHandler();

// One method for the engine's method table.
struct ToolMethod {
  std::string_view Name;
  bool Streaming = false;
  bool Cancellable = false;
  std::function<protocol::Response(const base::Context& ctx, const protocol::Request& req)> Handle;
};
// tool.list (neither streaming nor cancellable) and tool.execute (cancellable).
std::vector<ToolMethod> ToolHandlerMethods(std::shared_ptr<const Handler> handler);

}  // namespace molvek::tools
