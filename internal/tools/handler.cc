/*
 * Answers the two tool requests by decoding the parameters, building an execution environment and
 * merging the native tools with those of the extensions. Listing filters the merged set and
 * converts each spec to its wire form; executing picks one tool by name, wraps it in the gate if
 * there is one, and runs it. Parameters are decoded twice, once into a typed struct and once into
 * a raw map that the environment carries. Failures travel as MethodResult errors until Reply turns
 * them into envelope errors.
 */
#include "internal/tools/handler.h"

#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "internal/base/format.h"
#include "internal/base/json_canonical.h"
#include "internal/base/strings.h"
#include "internal/tools/catalog.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/registry.h"
#include "internal/tools/starting_servers.h"

namespace molvek::tools {
namespace {

struct ListParams {
  // Optional, so that a missing kind can default to "all" while an empty string is rejected as
  // invalid.
  std::optional<std::string> kind;
  std::string cwd;
  std::string workspace;
};

struct ExecuteParams {
  std::optional<std::string> name;
  // Kept as raw JSON and handed to the tool undecoded, since each tool has its own input shape.
  base::RawJSON params;
  std::string cwd;
  std::string workspace;
};

struct ListedTool {
  std::string name;
  std::string description;
  base::RawJSON input_schema;
  std::string side_effect;
  bool deferred = false;
  std::vector<std::string> tags;
  std::string prompt_snippet;
  std::vector<std::string> prompt_guidelines;
};

struct ListResult {
  std::string kind;
  std::vector<ListedTool> tools;
  // Counts the tools left after the kind filter, not the whole merged set.
  std::size_t total = 0;
  std::vector<std::string> starting_servers;  // whose tools are missing because they are still starting
  std::vector<std::string> failed_servers;    // whose tools are missing because their start failed
};

}  // namespace
}  // namespace molvek::tools

// These specialisations stand at global scope because a template may only be specialised in a
// namespace that encloses it. The structs in the unnamed namespace can still be reached by
// qualified name within this translation unit.
template <>
struct molvek::base::JsonFields<molvek::tools::ListParams> {
  using T = molvek::tools::ListParams;
  static constexpr std::string_view kName = "toolListParams";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::kind), JsonField("cwd", &T::cwd),
                                                  JsonField("workspace", &T::workspace));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ExecuteParams> {
  using T = molvek::tools::ExecuteParams;
  static constexpr std::string_view kName = "toolExecuteParams";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::name), JsonField("params", &T::params), JsonField("cwd", &T::cwd),
                      JsonField("workspace", &T::workspace));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ListedTool> {
  using T = molvek::tools::ListedTool;
  static constexpr std::string_view kName = "listedToolWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::name), JsonField("description", &T::description),
      JsonField("input_schema", &T::input_schema), JsonField("side_effect", &T::side_effect),
      JsonField("deferred", &T::deferred), JsonField("tags", &T::tags),
      JsonField("prompt_snippet", &T::prompt_snippet, kOmitEmpty),
      JsonField("prompt_guidelines", &T::prompt_guidelines, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ListResult> {
  using T = molvek::tools::ListResult;
  static constexpr std::string_view kName = "toolListResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("kind", &T::kind), JsonField("tools", &T::tools), JsonField("total", &T::total),
                      JsonField("starting_servers", &T::starting_servers, kOmitEmpty),
                      JsonField("failed_servers", &T::failed_servers, kOmitEmpty));
};

namespace molvek::tools {
namespace {

// Compared in two places: the deferred snapshot leaves this tool out, and Execute swaps in an
// instance that knows the snapshot.
constexpr std::string_view kToolSearchName = "tool_search";

protocol::ErrorBody Failure(std::int64_t code, std::string message) {
  return protocol::ErrorBody{.Code = code, .Message = std::move(message)};
}

// Trimmed, neither empty nor null.
bool Present(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  return !t.empty() && t != "null";
}

// A blank cwd means the process's working directory; when that cannot be read the given
// value stays.
std::string EffectiveCWD(std::string cwd) {
  // A value that is not blank is returned untrimmed.
  if (!base::TrimSpace(cwd).empty()) return cwd;
  // getcwd fails when the path and its terminator do not fit in the buffer, and the blank value is
  // then returned.
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return cwd;
  // Cuts the string at the terminator; otherwise it would keep its 4096 characters, padded with
  // NULs.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

ParamMap DecodeParamMap(std::string_view params) {
  ParamMap out;
  // Cleared on failure, so a caller sees either the complete map or an empty one, not a partly
  // filled one.
  if (!base::FromJSON(params, out)) out.clear();
  return out;
}

// Encoded as standard JSON (HTML characters escaped), as every envelope reply is.
template <class T>
MethodResult Encode(const T& value) {
  auto text = base::ToJSON(value, base::JsonWriteOptions{.escape_html = true});
  if (!text) return std::unexpected(Failure(protocol::ErrInternal, base::Sprintf("failed to serialize response result: %v", text.error())));
  // An empty text is not valid JSON, so `null` stands in for it.
  if (text->empty()) return std::string("null");
  return std::move(*text);
}

protocol::Response Reply(const std::optional<std::string>& id, MethodResult result) {
  if (!result) return protocol::ErrorResponse(id, result.error().Code, std::move(result.error().Message));
  return protocol::Response{.ID = id, .Result = base::RawJSON(std::move(*result))};
}

// Takes the spec by value so that its strings and lists can be moved out rather than copied.
ListedTool Listed(ToolSpec spec) {
  ListedTool out{
      .name = std::move(spec.Name),
      .description = std::move(spec.Description),
      .input_schema = base::CanonicalJSON(spec.InputSchema.view()),
      .side_effect = EffectiveSideEffect(spec),
      .deferred = spec.Deferred,
      .tags = std::move(spec.Tags),
      .prompt_snippet = std::move(spec.PromptSnippet),
      .prompt_guidelines = std::move(spec.PromptGuidelines),
  };
  return out;
}

}  // namespace

ExecEnv ExecEnvFromParams(ParamMap params, std::string cwd, std::string workspace) {
  ExecEnv env;
  env.CWD = std::move(cwd);
  env.Workspace = std::move(workspace);
  // A missing key, a value that is not a string and a blank string all give nullopt, which leaves
  // the environment's field at its default.
  auto text = [&params](std::string_view key) -> std::optional<std::string> {
    auto it = params.find(std::string(key));
    if (it == params.end()) return std::nullopt;
    auto s = RawString(it->second.view());
    if (!s || base::TrimSpace(*s).empty()) return std::nullopt;
    return s;
  };
  if (auto v = text("runtime_cwd")) env.RuntimeCWD = std::move(*v);
  if (auto v = text("session_id")) env.SessionID = std::move(*v);
  if (auto v = text("bot_id")) env.BotID = std::string(base::TrimSpace(*v));
  // Moved last, because `text` holds a reference to the map and the look-ups above still need it.
  env.Params = std::move(params);
  return env;
}

Handler& Handler::WithBackup(BackupResolver backups) {
  backups_ = std::move(backups);
  return *this;
}

// Appends, and the order matters: when two extensions offer the same name, the one added first
// supplies the tool.
Handler& Handler::WithExtension(RegistryExtension extension) {
  extensions_.push_back(std::move(extension));
  return *this;
}

// There is one gate; a second call replaces the first. Without a gate, Execute runs the tool
// unwrapped.
Handler& Handler::WithGate(ExecuteGate gate) {
  gate_ = std::move(gate);
  return *this;
}

Handler& Handler::WithExtraWorkspaceRoots(std::function<std::vector<std::string>()> roots) {
  extra_roots_ = std::move(roots);
  return *this;
}

// Does not set CWDOfProcess: by now the cwd has been filled in, so the callers note beforehand
// whether it was blank and set the field themselves.
ExecEnv Handler::requestEnv(ParamMap params, const std::string& cwd, const std::string& workspace,
                            const std::optional<std::string>& request_id) const {
  ExecEnv env = ExecEnvFromParams(std::move(params), cwd, workspace);
  if (request_id) env.RequestID = *request_id;
  if (extra_roots_) env.ExtraWorkspaceRoots = FurtherWorkspaceRoots(extra_roots_(), workspace);
  return env;
}

std::vector<std::string> FurtherWorkspaceRoots(const std::vector<std::string>& roots, std::string_view own) {
  std::vector<std::string> out;
  const std::string_view own_root = base::TrimSpace(own);
  for (const std::string& r : roots) {
    const std::string_view root = base::TrimSpace(r);
    // With own "/w", the roots " /a ", "/w", "b" and "/a" give just "/a". Roots are compared as
    // text without path cleaning, so "/a/" and "/a" would both stay.
    if (!root.starts_with('/') || root == own_root || std::find(out.begin(), out.end(), root) != out.end()) continue;
    out.emplace_back(root);
  }
  return out;
}

Handler& Handler::WithFileTools(LocalFileToolsFactory factory) {
  file_tools_ = std::move(factory);
  return *this;
}

std::vector<ToolPtr> Handler::NativeRegistry(const std::string& cwd, const std::string& workspace) const {
  std::vector<ToolPtr> tools;
  if (file_tools_) tools = file_tools_(cwd, workspace, backups_);
  // Made with no deferred entries, which is enough for its name and spec; Execute builds the
  // instance that really searches.
  tools.push_back(NewToolSearchTool({}));
  return WithToolCatalogSpecs(std::move(tools));
}

std::vector<ToolPtr> Handler::MergedTools(const base::Context& ctx, const std::string& cwd,
                                          const std::string& workspace, const ExecEnv& env,
                                          std::string_view name) const {
  std::vector<ToolPtr> kept;
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  // Shared by the native set and the extensions, so `seen` spans them: the native tools are walked
  // first, and an extension's tool of the same name is dropped.
  auto walk = [&](std::vector<ToolPtr> tools) {
    for (ToolPtr& t : tools) {
      if (t == nullptr) continue;
      std::string n = t->Spec().Name;
      if (!seen.insert(n).second) continue;
      // `names` and `kept` grow together, so names[i] belongs to kept[i]; the sort below relies on
      // that.
      names.push_back(std::move(n));
      kept.push_back(std::move(t));
    }
  };
  walk(NativeRegistry(cwd, workspace));
  for (const RegistryExtension& extension : extensions_) {
    const ExecEnv copy = env;
    walk(extension(ctx, copy, name));
  }
  // Specs are pure, so each tool's name is read once for the sort.
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices rather than tools: names c, a, b give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&names](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<ToolPtr> sorted;
  sorted.reserve(kept.size());
  // Each index occurs once, so no pointer is moved from twice.
  for (std::size_t i : order) sorted.push_back(std::move(kept[i]));
  return sorted;
}

std::vector<DeferredToolEntry> Handler::DeferredSnapshot(const base::Context& ctx, const std::string& cwd,
                                                         const std::string& workspace, const ExecEnv& env) const {
  std::vector<DeferredToolEntry> out;
  // The empty name asks for the whole set, not for one tool.
  for (const ToolPtr& t : MergedTools(ctx, cwd, workspace, env, "")) {
    ToolSpec spec = t->Spec();
    // Besides tools that are not deferred, this leaves out the search tool itself and the names
    // with this prefix, so a search does not offer them.
    if (!spec.Deferred || spec.Name == kToolSearchName || spec.Name.starts_with("enterprise_knowledge_")) continue;
    out.push_back(DeferredEntryFromSpec(spec));
  }
  return out;
}

MethodResult Handler::List(const base::Context& ctx, std::string_view params,
                           const std::optional<std::string>& request_id) const {
  ListParams p;
  ParamMap raw;
  // Missing or null parameters are fine for a listing: the defaults then give kind "all" and the
  // process's directory.
  if (Present(params)) {
    if (auto st = base::FromJSON(params, p); !st) {
      return std::unexpected(Failure(protocol::ErrInvalidParams, base::Sprintf("invalid params: %v", st.error().Message())));
    }
    raw = DecodeParamMap(params);
  }
  const std::string kind = p.kind.value_or("all");
  if (kind != "all" && kind != "static" && kind != "deferred") {
    return std::unexpected(Failure(protocol::ErrInvalidParams,
                                   base::Sprintf("invalid kind: %q (expected \"static\" | \"deferred\" | \"all\")", kind)));
  }
  // Has to be read before the next line moves p.cwd away and fills in a blank one.
  const bool of_process = base::TrimSpace(p.cwd).empty();
  const std::string cwd = EffectiveCWD(std::move(p.cwd));
  ExecEnv env = requestEnv(std::move(raw), cwd, p.workspace, request_id);
  env.CWDOfProcess = of_process;

  ListResult result{.kind = kind};
  // A listing does not wait for servers still starting: it names them, and a later listing
  // has their tools.
  auto starting = std::make_shared<StartingServers>();
  // The environment keeps the requested workspace, while the native tools are built with an empty
  // one; Execute passes the workspace to both.
  for (const ToolPtr& t : MergedTools(WithStartingServers(ctx, starting), cwd, "", env, "")) {
    ToolSpec spec = t->Spec();
    if ((kind == "static" && spec.Deferred) || (kind == "deferred" && !spec.Deferred)) continue;
    result.tools.push_back(Listed(std::move(spec)));
  }
  result.total = result.tools.size();
  // Read after the merge, because the record starts empty and is reached through the context given
  // to the extensions.
  result.starting_servers = starting->Names();
  result.failed_servers = starting->FailedNames();
  return Encode(result);
}

MethodResult Handler::Execute(const base::Context& ctx, std::string_view params,
                              const std::optional<std::string>& request_id) const {
  if (!Present(params)) return std::unexpected(Failure(protocol::ErrInvalidParams, "missing params"));
  ExecuteParams p;
  if (auto st = base::FromJSON(params, p); !st) {
    return std::unexpected(Failure(protocol::ErrInvalidParams, base::Sprintf("invalid params: %v", st.error().Message())));
  }
  if (!p.name || base::TrimSpace(*p.name).empty()) {
    return std::unexpected(Failure(protocol::ErrInvalidParams, "missing params.name"));
  }
  const std::string name(base::TrimSpace(*p.name));
  const bool of_process = base::TrimSpace(p.cwd).empty();
  const std::string cwd = EffectiveCWD(std::move(p.cwd));
  // A tool called without parameters gets an empty object, so it has JSON to decode.
  base::RawJSON input = base::TrimSpace(p.params.view()).empty() ? base::RawJSON("{}") : std::move(p.params);

  // The map comes from the whole request, not from the inner `params`, so `session_id` and its
  // like are looked up beside `name`.
  ExecEnv env = requestEnv(DecodeParamMap(params), cwd, p.workspace, request_id);
  env.CWDOfProcess = of_process;

  ToolPtr tool;
  // Waits for a server still starting as a run does; one that failed is named with why.
  auto starting = std::make_shared<StartingServers>(kRunServerStartWait);
  // The name goes along so that an extension can tell which tool is wanted. The set may still hold
  // others, hence the exact comparison below.
  for (ToolPtr& t : MergedTools(WithStartingServers(ctx, starting), cwd, p.workspace, env, name)) {
    if (t->Spec().Name == name) {
      tool = std::move(t);
      break;
    }
  }
  if (tool == nullptr) {
    // A tool whose server is still starting or has failed is answered with an error result inside
    // a normal reply. Only a name that no such server accounts for becomes an invalid-params
    // error.
    if (std::optional<StartingServer> s = starting->ForTool(name)) return Encode(ErrorResult(StartingServerCallError(*s, name)));
    return std::unexpected(Failure(protocol::ErrInvalidParams, base::Sprintf("unknown tool: %s", name)));
  }
  // Done after the look-up, so the deferred tools are gathered a second time only when the search
  // tool is the one called.
  if (name == kToolSearchName) tool = NewToolSearchTool(DeferredSnapshot(ctx, cwd, p.workspace, env));
  // Wrapped last, so that the gate also covers the search tool just swapped in. It gets its own
  // shared copy of the environment.
  if (gate_) tool = std::make_shared<GatedTool>(std::move(tool), gate_, std::make_shared<const ExecEnv>(env));

  // These calls come from a request rather than a model, so they share one constant call id.
  ToolCall call{.ID = std::string(kRPCToolCallID), .Name = name, .Input = std::move(input)};
  ExecuteResult out = tool->Execute(ctx, call);
  // Only an error together with a cancelled context becomes an envelope error. Other tool failures
  // are returned in the encoded result, and a tool that finished without error keeps its result
  // even if the context was cancelled meanwhile.
  if (out.error && ctx.Cancelled()) {
    return std::unexpected(Failure(protocol::ErrInternal,
                                   base::Sprintf("request aborted: %v", ctx.Err().value_or(base::ErrCanceled()))));
  }
  return Encode(out.result);
}

protocol::Response Handler::HandleList(const base::Context& ctx, const protocol::Request& req) const {
  // The id is used twice: Reply puts it on the response, and List passes it to the tools through
  // the environment.
  return Reply(req.ID, List(ctx, req.Params.view(), req.ID));
}

protocol::Response Handler::HandleExecute(const base::Context& ctx, const protocol::Request& req) const {
  return Reply(req.ID, Execute(ctx, req.Params.view(), req.ID));
}

std::shared_ptr<Handler> NewHandler() { return std::make_shared<Handler>(); }

// Both closures hold a shared pointer to the handler, so it lives as long as the method table
// keeps either of them.
std::vector<ToolMethod> ToolHandlerMethods(std::shared_ptr<const Handler> handler) {
  return {
      ToolMethod{.Name = "tool.list",
                 .Streaming = false,
                 .Cancellable = false,
                 .Handle = [handler](const base::Context& ctx, const protocol::Request& req) {
                   return handler->HandleList(ctx, req);
                 }},
      ToolMethod{.Name = "tool.execute",
                 .Streaming = false,
                 .Cancellable = true,
                 .Handle = [handler](const base::Context& ctx, const protocol::Request& req) {
                   return handler->HandleExecute(ctx, req);
                 }},
  };
}

}  // namespace molvek::tools
