// Registry extensions: each tool-set build asks them for tools made for its ExecEnv.
//
//   RegistryExtension builtin = BuiltinToolsExtensionWithOptions({.ServerHeadless = true});
//   RegistryExtension sandbox = NativeSandboxToolsExtensionWithOptions({.Extra = {mcp}});
//   RegistryExtension gated = GatedExtension(sandbox, permission_gate);
//   std::vector<ToolPtr> tools = gated(ctx, env, "");          // every tool runs behind the gate
//
// The built-in tools live in packages above this one (the tool families files, process, web,
// media and knowledge, and the hosted, browser, collaboration, findings and board tools); the
// extensions reach their constructors through the provider tables of their options, which the
// default tool set (tools/toolset) and the engine fill. A constructor left empty offers no
// tool, and a predicate left empty answers false.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/manifests.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

// Who asked for a web search, passed on to the search gateway.
struct WebSearchAttribution {
  std::optional<std::string> ClientRequestID;
  std::optional<std::string> Source;
  std::optional<std::string> Channel;
  std::optional<std::string> SessionID;
  std::optional<std::string> TurnID;
  std::optional<std::string> ConversationID;
};

// Gives a fresh access token (forcing a refresh), or the error.
using TokenRefresher = std::function<base::Result<std::string>(const base::Context& ctx)>;

// The upstream search gateway of the web_search tool.
struct WebSearchUpstream {
  std::string BaseURL;
  std::string AccessToken;
  WebSearchAttribution Attribution;
  bool OmitVersion = false;  // requests carry no protocol version header
  TokenRefresher Refresher;  // empty: no refresh

  WebSearchUpstream WithTokenRefresher(TokenRefresher refresher) && {
    Refresher = std::move(refresher);
    return std::move(*this);
  }
};

// The string members client_request_id, source, channel, session_id, turn_id and
// conversation_id of a JSON object; nothing for text that is no object.
WebSearchAttribution ParseAttribution(std::string_view raw_object);
// Both trimmed (the URL also of trailing slashes); an upstream only for a non-blank token and
// an http or https URL with a host.
std::optional<WebSearchUpstream> NormalizeWebSearchUpstream(std::string_view base_url, std::string_view access_token);
// The `search_upstream` object of a build's parameters as an upstream with its attribution.
std::optional<WebSearchUpstream> ParseSearchUpstreamContext(const ParamMap& params);

struct EnterpriseKnowledgeTenant {
  std::string ID;
  std::optional<std::string> Name;
};

struct EnterpriseKnowledgeAuth {
  std::string BaseURL;
  std::string AccessToken;
  std::optional<EnterpriseKnowledgeTenant> Tenant;
  std::optional<std::string> SpaceID;
  std::optional<std::string> Authorization;
  WebSearchAttribution Attribution;
};

// An explicit authorization, or an access token with a tenant whose id is not blank.
bool HasCurrentTenant(const std::optional<EnterpriseKnowledgeAuth>& auth);

struct EnterpriseKnowledgeContext {
  bool Enabled = false;
  std::optional<EnterpriseKnowledgeAuth> Auth;
  std::optional<std::string> RunKey;

  // Offered in a listing: enabled, with a current tenant.
  bool RegisterForList() const { return Enabled && HasCurrentTenant(Auth); }
};

// The `enterprise_knowledge` object of a build's parameters.
EnterpriseKnowledgeContext ParseEnterpriseKnowledgeContext(const ParamMap& params);
// The run key both knowledge tools of a build use: the context's, else a fresh random one.
std::string EnterpriseKnowledgeRunKey(const std::optional<std::string>& run_key);
// The knowledge authorisation made from the signed-in account's token.
EnterpriseKnowledgeAuth BuildEnterpriseKnowledgeFallbackAuth(const ParamMap& params, const AuthTokenSnapshot& snap);

bool IsFindingsToolName(std::string_view name);
bool IsBoardToolName(std::string_view name);

// The findings and board stores belong to packages above this one; they travel opaquely.
using OpaqueStore = std::shared_ptr<void>;

struct FindingsToolOptions {
  OpaqueStore Store;
  std::string DataDir;
  std::string Workspace;
  std::string BotID;
  std::string SessionID;
  std::shared_ptr<BotWorkspaceResolver> BotResolver;
};

// Gives a bot's pinned workspace for the board tools.
using BoardWorkspaceResolver = std::function<std::optional<std::string>(const base::Context& ctx, std::string_view bot_id)>;

struct BoardToolOptions {
  OpaqueStore Store;
  std::string DataDir;
  std::string Workspace;
  std::string BotID;
  std::string SessionID;
  BoardWorkspaceResolver BotResolver;  // empty when the build has no bot workspace resolver
};

// Constructors of the built-in extension's tools.
struct BuiltinToolProviders {
  std::function<ToolPtr(const std::string& cwd)> NewGrepTool;
  std::function<ToolPtr(const std::optional<EnterpriseKnowledgeAuth>& auth, const std::optional<std::string>& run_key)>
      NewEnterpriseKnowledgeSearchTool;
  std::function<ToolPtr(const std::optional<EnterpriseKnowledgeAuth>& auth, const std::optional<std::string>& run_key)>
      NewEnterpriseKnowledgeReadDocumentTool;
  std::function<ToolPtr(std::optional<WebSearchUpstream> upstream)> NewWebSearchTool;
  // `rpc`: every call runs under a fresh execution id instead of the call's id.
  std::function<ToolPtr(const std::string& session_id, bool rpc)> NewWebFetchTool;
  std::function<ToolPtr(const std::string& session_id)> NewPlanUpdateTool;
  std::function<ToolPtr(const std::string& session_id)> NewPlanShowTool;
  std::function<ToolPtr()> NewShowWidgetTool;
  std::function<ToolPtr()> NewCanvasTool;
  std::function<ToolPtr(const std::string& cwd, bool include_image)> NewPreviewMediaTool;
  std::function<ToolPtr(const std::string& cwd, const std::string& session_id, const std::string& bot_id)>
      NewExternalAgentTool;
  std::function<ToolPtr(const std::string& session_id)> NewComputerTool;
  // findings_note, findings_list, findings_handle, findings_resolve.
  std::function<std::vector<ToolPtr>(const FindingsToolOptions& options)> NewFindingsTools;
  // board_list, board_create, board_upsert_card, board_move_card, board_delete_card, board_add_comment.
  std::function<std::vector<ToolPtr>(const BoardToolOptions& options)> NewBoardTools;
  std::function<bool(const std::string& data_dir, const std::string& config_path)> IsBoardCapabilityDisabled;
};

struct BuiltinToolsOptions {
  std::shared_ptr<AuthTokenProvider> AuthProvider;  // none without a sign-in manager
  bool ServerHeadless = false;                      // no widget, canvas or computer-use tools
  OpaqueStore BoardStore;
  bool DisableBoard = false;
  BuiltinToolProviders Providers;
};

// grep, enterprise knowledge, web search and fetch, plan, widget and canvas, media preview,
// external agent, computer use, findings and board tools; switchable tools that the
// configuration turns off are left out.
RegistryExtension BuiltinToolsExtensionWithOptions(BuiltinToolsOptions options);

// What the process tools are built with.
struct ProcessToolParams {
  std::string CWD;
  std::string Workspace;
  std::string RuntimeCWD;
  std::string SessionID;
  std::vector<std::string> ExtraWorkspaceRoots;
  std::vector<std::string> SkillFiles;
};

// Constructors of the sandbox extension's tools.
struct SandboxToolProviders {
  std::function<ToolPtr(const ProcessToolParams& params)> NewRunProcessTool;
  std::function<ToolPtr(const ProcessToolParams& params)> NewRunShellTool;
  std::function<ToolPtr(const std::string& cwd)> NewOcrTool;
  std::function<bool()> OCRWorkerAvailable;
  std::function<ToolPtr(const std::string& cwd)> NewOfficeConvertTool;
  // The catalogue's browser tools for a session; none without the browser driver.
  std::function<std::vector<ToolPtr>(const std::string& session_id)> BrowserTools;
  // `upload_roots`: the folders whose files the tool may hand to a page.
  std::function<ToolPtr(const std::string& session_id, const std::vector<std::string>& upload_roots)>
      NewUnifiedBrowserTool;
  std::function<bool()> AgentBrowserAvailable;
  std::function<bool()> HasEmbeddedBrowserCaller;
};

class ProcessPythonRuntime;
class CommandSandbox;
struct processContext;

// The files of a command's folders its sandbox hides (processContext::hiddenFiles), for a
// command the run starts on its own: the same list the permission gate gives the run's commands.
// An error when the folders could not all be checked: the command does not start.
using HiddenFilesFinder = std::function<base::Result<std::vector<std::string>>(const processContext& pc)>;

struct NativeSandboxToolsOptions {
  bool ServerHeadless = false;
  // What the default tool set builds run_process and run_shell with when the providers leave
  // them empty; empty: no managed Python runtime and no command sandbox.
  std::shared_ptr<const ProcessPythonRuntime> PythonRuntime;
  std::shared_ptr<CommandSandbox> Sandbox;
  // What the commands the run starts on its own (hooks) hide of its folders.
  HiddenFilesFinder HiddenFiles;
  // Further extensions (the MCP connectors') whose tools follow, in order.
  std::vector<RegistryExtension> Extra;
  SandboxToolProviders Providers;
};

// run_process, run_shell, ocr, office_convert, the browser tools, then the tools of Extra.
RegistryExtension NativeSandboxToolsExtensionWithOptions(NativeSandboxToolsOptions options);

// The context under which a gate runs a call. Control parameters that only a gate may set
// (the process tools' sandbox mode, say) are trusted only from calls under it, since without
// a gate nothing removes what the model wrote there itself.
base::Context GatedCallContext(const base::Context& ctx);
bool IsGatedCall(const base::Context& ctx);

// A tool whose Execute runs the gate with the build's environment in its place.
class GatedTool : public Tool {
 public:
  // The tools of one build share one read-only copy of its environment.
  GatedTool(ToolPtr inner, ExecuteGate gate, std::shared_ptr<const ExecEnv> env)
      : inner_(std::move(inner)), gate_(std::move(gate)), env_(std::move(env)) {}
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override {
    return gate_(GatedCallContext(ctx), *env_, *inner_, call);
  }
  ToolSpec Spec() const override { return inner_->Spec(); }
  bool Builtin() const override { return inner_->Builtin(); }
  const ToolPtr& inner() const { return inner_; }
  const ExecuteGate& gate() const { return gate_; }
  const std::shared_ptr<const ExecEnv>& env() const { return env_; }

 private:
  ToolPtr inner_;
  ExecuteGate gate_;
  std::shared_ptr<const ExecEnv> env_;
};

// Every tool of the extension, in order, behind the gate.
RegistryExtension GatedExtension(RegistryExtension extension, ExecuteGate gate);

// A gate that runs every call unchanged. For tests until the permission engine's gate exists;
// never for a run.
ExecuteGate AllowAllGate();

}  // namespace molvek::tools
