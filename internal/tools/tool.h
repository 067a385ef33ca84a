// The tool contract: every tool a run can offer describes itself with a ToolSpec, is called
// with a ToolCall and answers a ToolResult.
//
//   class EchoTool : public Tool {
//    public:
//     ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override {
//       return {TextResult(call.Input.str())};
//     }
//     ToolSpec Spec() const override { return {.Name = "echo", .InputSchema = base::RawJSON("{}")}; }
//   };
//
// Failures the model should read are results whose outcome kind is not "success"; an error
// beside the result only says that the call itself did not complete (as a rule a
// cancellation).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::tools {

// "read_only", "write", "execute" or "unknown"; empty means derived from the write flag.
using SideEffect = std::string;
inline constexpr std::string_view kSideEffectReadOnly = "read_only";
inline constexpr std::string_view kSideEffectWrite = "write";
inline constexpr std::string_view kSideEffectExecute = "execute";
inline constexpr std::string_view kSideEffectUnknown = "unknown";

inline constexpr std::string_view kOutcomeSuccess = "success";
inline constexpr std::string_view kOutcomeToolFailure = "tool_failure";
inline constexpr std::string_view kOutcomeProcessExit = "process_exit";
inline constexpr std::string_view kOutcomePolicyBlocked = "policy_blocked";
inline constexpr std::string_view kOutcomeUnknown = "unknown";

// The id of calls made through tool.execute.
inline constexpr std::string_view kRPCToolCallID = "rpc_tool_exec";

struct ToolSpec {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;
  bool Write = false;
  tools::SideEffect SideEffect;
  bool Deferred = false;
  std::vector<std::string> Tags;
  std::string PromptSnippet;
  std::vector<std::string> PromptGuidelines;
};

// The spec's side effect, else "write" when it writes, else "read_only".
SideEffect EffectiveSideEffect(const ToolSpec& spec);

// A tool as offered to the model: name, description and the canonical input schema.
struct ToolSchema {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;
};
ToolSchema ToProviderSchema(const ToolSpec& spec);

// The workspace mutation handle through which write and edit calls change their target.
class WorkspaceMutation;

struct ToolResult;
// Puts a question the tool itself must have answered to the user through the run's approval
// engine, showing the call's input; present: the result the call ends with, as nobody allowed
// it. Unset on a call: no one can be asked, and the tool refuses.
using ConfirmFunc = std::function<std::optional<ToolResult>(const base::Context& ctx, std::string_view input,
                                                            std::string_view reason)>;
// The tools that put every question about a call to the user themselves, naming what the call
// changes: the permission gate gives them Confirm and asks nothing of its own, so the user is
// asked once.
inline bool AsksItsOwnQuestion(std::string_view tool) {
  return tool == "bot__create" || tool == "bot__update" || tool == "bot__remember";
}

struct ToolCall {
  std::string ID;
  std::string ExecutionID;
  std::string OwnerID;  // never serialised
  std::shared_ptr<WorkspaceMutation> Mutation;  // never serialised
  std::string Name;
  base::RawJSON Input;
  ConfirmFunc Confirm;  // never serialised; set by the permission gate
};

// One block of a result: "text" (or empty) or "image".
struct ToolContent {
  std::string Type;
  std::string Text;
  std::string Data;       // base64 of an image's bytes
  std::string MediaType;  // "image/png"
};

struct ToolOutcome {
  std::string Kind;
  base::RawJSON ExitCode;  // a JSON number, or null for a process killed by a signal
  base::RawJSON Recovery;
  std::string Source;
  std::string Reason;
};

struct ToolResult {
  // Written as null when empty.
  std::vector<ToolContent> Content;
  base::RawJSON Details;
  ToolOutcome Outcome;
  bool HostFailure = false;   // never serialised
  std::string TerminalError;  // never serialised

  // A copy whose Details is v encoded as Go's json.Marshal does (maps sorted, HTML
  // characters escaped); the old Details stay when v cannot be encoded.
  template <class T>
  ToolResult WithDetails(const T& v) const {
    ToolResult out = *this;
    if (auto text = base::ToJSON(v, base::JsonWriteOptions{.escape_html = true, .sort_keys = true})) {
      out.Details = base::RawJSON(std::move(*text));
    }
    return out;
  }
  // As above; an absent value keeps the old Details.
  template <class T>
  ToolResult WithDetails(const std::optional<T>& v) const {
    if (!v) return *this;
    return WithDetails(*v);
  }
};

// The outcome kind is neither empty nor "success".
bool IsError(const ToolResult& r);
// The texts of the text blocks (type "text" or empty), joined by line feeds.
std::string AsText(const ToolResult& r);

ToolResult TextResult(std::string text);
ToolResult ErrorResult(std::string message);
ToolResult UnknownResult(std::string message);
ToolResult PolicyBlockedResult(std::string text, std::string source, std::string reason);
// Kind "process_exit" with recovery {"kind":"after_correction"}; exit_code null without a code.
ToolResult ProcessExitResult(std::vector<ToolContent> content, std::optional<int> exit_code);

// What Execute answers: the result, and an error only when the call did not complete.
struct ExecuteResult {
  ExecuteResult() = default;
  ExecuteResult(ToolResult r) : result(std::move(r)) {}  // implicit: most tools answer a plain result
  ExecuteResult(ToolResult r, base::Error e) : result(std::move(r)), error(std::move(e)) {}

  ToolResult result;
  std::optional<base::Error> error;
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) = 0;
  // Called often (listings, sorts, lookups): cheap and without effects.
  virtual ToolSpec Spec() const = 0;
  // Whether this is one of the program's own tools, made here, rather than one a plugin, an MCP
  // server or the request declares. An exemption granted by a tool's name holds only for the
  // tool that declares this, so a foreign tool that takes a built-in's name is never exempt. A
  // wrapper around a tool answers for the tool it wraps.
  virtual bool Builtin() const { return false; }
};
using ToolPtr = std::shared_ptr<Tool>;

struct ToolBinding {
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string ToolName;
  std::optional<double> TimeoutSec;  // seconds, fractions allowed
};

// A tool declared from outside the program (host run parameters, plugins, MCP bindings).
struct ToolDescriptor {
  std::string Name;
  std::string Description;
  base::RawJSON InputSchema;
  base::RawJSON Parameters;  // used when input_schema is blank or null
  std::optional<bool> Write;
  tools::SideEffect SideEffect;
  bool Deferred = false;
  std::vector<std::string> Tags;
  std::string PromptSnippet;
  std::vector<std::string> PromptGuidelines;
  std::optional<ToolBinding> Binding;
};

// The canonical input_schema, else the canonical parameters, else the empty object schema.
base::RawJSON EffectiveSchema(const ToolDescriptor& d);
ToolSpec ToSpec(const ToolDescriptor& d);

// Gives a bot's pinned workspace folder, nullopt when the bot has none.
class BotWorkspaceResolver {
 public:
  virtual ~BotWorkspaceResolver() = default;
  virtual std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) = 0;
};

// The environment of one tool-set build; never serialised.
struct ExecEnv {
  std::string CWD;
  // CWD is this process's own folder, the call having named none: no caller works there.
  bool CWDOfProcess = false;
  std::string Workspace;
  std::vector<std::string> ExtraWorkspaceRoots;
  std::string RuntimeCWD;
  std::string SessionID;
  std::string BotID;
  std::string RequestID;
  std::string DataDir;
  std::string FindingsWorkspace;
  bool HasFindingsCtx = false;
  bool ChildRun = false;
  std::shared_ptr<BotWorkspaceResolver> BotWorkspace;
  std::map<std::string, base::RawJSON> Params;
};

// The tools an extension adds for one build; `name` is empty when the whole set is wanted.
using RegistryExtension =
    std::function<std::vector<ToolPtr>(const base::Context& ctx, const ExecEnv& env, std::string_view name)>;
// Runs in place of the tool's Execute: refuses with a result, or calls Execute itself.
using ExecuteGate = std::function<ExecuteResult(const base::Context& ctx, const ExecEnv& env, Tool& tool,
                                                const ToolCall& call)>;
using LocalToolPolicy = std::function<std::vector<ToolPtr>(const ExecEnv& env, std::vector<ToolPtr> tools)>;

struct AuthTokenSnapshot {
  std::string BaseURL;
  std::string AccessToken;
  std::string TenantID;
  std::string UserID;
};

class AuthTokenProvider {
 public:
  virtual ~AuthTokenProvider() = default;
  virtual base::Result<AuthTokenSnapshot> EnsureValidToken(const base::Context& ctx, bool force_refresh) = 0;
};

// Partial results of a running call; may be called from any thread.
using UpdateCallback = std::function<void(const ToolResult&)>;
base::Context WithUpdateCallback(const base::Context& ctx, UpdateCallback callback);
// The callback the context carries, or nullptr.
const UpdateCallback* UpdateCallbackFrom(const base::Context& ctx);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ToolSpec> {
  using T = molvek::tools::ToolSpec;
  static constexpr std::string_view kName = "ToolSpec";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("input_schema", &T::InputSchema), JsonField("write", &T::Write, kOmitEmpty),
      JsonField("side_effect", &T::SideEffect, kOmitEmpty), JsonField("deferred", &T::Deferred, kOmitEmpty),
      JsonField("tags", &T::Tags, kOmitEmpty), JsonField("prompt_snippet", &T::PromptSnippet, kOmitEmpty),
      JsonField("prompt_guidelines", &T::PromptGuidelines, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolSchema> {
  using T = molvek::tools::ToolSchema;
  static constexpr std::string_view kName = "ToolSchema";
  static constexpr auto kFields = std::make_tuple(JsonField("name", &T::Name),
                                                  JsonField("description", &T::Description),
                                                  JsonField("input_schema", &T::InputSchema));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolCall> {
  using T = molvek::tools::ToolCall;
  static constexpr std::string_view kName = "ToolCall";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("execution_id", &T::ExecutionID, kOmitEmpty),
                      JsonField("name", &T::Name), JsonField("input", &T::Input));
};

// Written in its own form: an "image" block as type, data and media_type, every other block
// as type "text" and text; decoded key by key.
template <>
struct molvek::base::JsonCodec<molvek::tools::ToolContent> {
  static void Write(JsonWriter& w, const molvek::tools::ToolContent& v);
  static Status Read(JsonDecoder& d, molvek::tools::ToolContent& v);
  static std::string TypeName() { return "tools.ToolContent"; }
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolOutcome> {
  using T = molvek::tools::ToolOutcome;
  static constexpr std::string_view kName = "ToolOutcome";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind), JsonField("exit_code", &T::ExitCode, kOmitEmpty),
      JsonField("recovery", &T::Recovery, kOmitEmpty), JsonField("source", &T::Source, kOmitEmpty),
      JsonField("reason", &T::Reason, kOmitEmpty));
};

template <>
struct molvek::base::JsonCodec<molvek::tools::ToolResult> {
  static void Write(JsonWriter& w, const molvek::tools::ToolResult& v);
  static Status Read(JsonDecoder& d, molvek::tools::ToolResult& v);
  static std::string TypeName() { return "tools.ToolResult"; }
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolBinding> {
  using T = molvek::tools::ToolBinding;
  static constexpr std::string_view kName = "ToolBinding";
  static constexpr auto kFields = std::make_tuple(
      JsonField("type", &T::Type), JsonField("url", &T::URL, kOmitEmpty),
      JsonField("headers", &T::Headers, kOmitEmpty), JsonField("tool_name", &T::ToolName, kOmitEmpty),
      JsonField("timeout_sec", &T::TimeoutSec, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ToolDescriptor> {
  using T = molvek::tools::ToolDescriptor;
  static constexpr std::string_view kName = "ToolDescriptor";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("input_schema", &T::InputSchema), JsonField("parameters", &T::Parameters, kOmitEmpty),
      JsonField("write", &T::Write, kOmitEmpty), JsonField("side_effect", &T::SideEffect, kOmitEmpty),
      JsonField("deferred", &T::Deferred, kOmitEmpty), JsonField("tags", &T::Tags, kOmitEmpty),
      JsonField("prompt_snippet", &T::PromptSnippet, kOmitEmpty),
      JsonField("prompt_guidelines", &T::PromptGuidelines, kOmitEmpty),
      JsonField("binding", &T::Binding, kOmitEmpty));
};
