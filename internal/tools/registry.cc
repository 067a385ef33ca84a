/*
 * Builds the tool lists of a run from its ExecEnv: the parsers turn the raw JSON parameters into
 * search and knowledge credentials, and the two extensions pass these to the constructors in their
 * provider tables. A build asks an extension with a tool name, or with an empty name for a
 * listing, and some tools are offered differently in the two cases. Built-in tools pass through a
 * filter for names switched off by configuration; sandbox tools do not. GatedExtension wraps the
 * tools of an extension so that their calls go through a gate, under a context marked as gated.
 */
#include "internal/tools/registry.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

using RawMembers = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kKnowledgeSearch = "enterprise_knowledge_search";
constexpr std::string_view kKnowledgeRead = "enterprise_knowledge_read_document";

// Members are kept as raw JSON text and decoded here. A missing key gives nullopt, which callers
// can tell from an empty string.
std::optional<std::string> MemberString(const RawMembers& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return RawString(it->second);
}

std::optional<std::string> ParamString(const ParamMap& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  return RawString(it->second.view());
}

std::optional<RawMembers> ParamObject(const ParamMap& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  return JSONObject(it->second.view());
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

WebSearchAttribution AttributionOf(const RawMembers& obj) {
  return WebSearchAttribution{
      .ClientRequestID = MemberString(obj, "client_request_id"),
      .Source = MemberString(obj, "source"),
      .Channel = MemberString(obj, "channel"),
      .SessionID = MemberString(obj, "session_id"),
      .TurnID = MemberString(obj, "turn_id"),
      .ConversationID = MemberString(obj, "conversation_id"),
  };
}

// The attribution of a knowledge context: its own `attribution` object, else the top-level
// `search_upstream` object.
WebSearchAttribution KnowledgeAttribution(const RawMembers& knowledge, const ParamMap& params) {
  // The first source that parses as an object is taken whole: a turn_id missing from `attribution`
  // is not filled in from `search_upstream`. An `attribution` that is no object falls through to
  // it.
  if (auto it = knowledge.find("attribution"); it != knowledge.end()) {
    if (auto obj = JSONObject(it->second)) return AttributionOf(*obj);
  }
  if (auto upstream = ParamObject(params, "search_upstream")) return AttributionOf(*upstream);
  return {};
}

// Drops a tool that the configuration switched off, where the user may switch it off.
class Admission {
 public:
  explicit Admission(std::optional<std::set<std::string>> disabled) : disabled_(std::move(disabled)) {}

  // Null tools, which Make gives for an empty constructor, are skipped here, so callers need no
  // check. A disabled name that the user may not switch off is still added.
  void Add(std::vector<ToolPtr>& out, ToolPtr tool) const {
    if (tool == nullptr) return;
    // With nothing disabled, the tool's Spec is not built just to learn its name.
    if (disabled_ && !disabled_->empty()) {
      const std::string name = tool->Spec().Name;
      if (disabled_->contains(name) && Switchable(name)) return;
    }
    out.push_back(std::move(tool));
  }

 private:
  static bool Switchable(std::string_view name) {
    // Findings and board names are switchable without a look at the manifests. Any other name
    // needs a manifest that marks it user controllable, so a tool without one cannot be switched
    // off.
    return IsFindingsToolName(name) || IsBoardToolName(name) ||
           (HasBuiltinManifest(name) && BuiltinUserControllable(name));
  }

  std::optional<std::set<std::string>> disabled_;
};

template <class F, class... Args>
ToolPtr Make(const F& constructor, Args&&... args) {
  // Calling an empty std::function throws std::bad_function_call, so an unfilled provider becomes
  // a null tool instead.
  if (!constructor) return nullptr;
  return constructor(std::forward<Args>(args)...);
}

bool Ask(const std::function<bool()>& predicate) { return predicate && predicate(); }

void AppendAll(std::vector<ToolPtr>& out, std::vector<ToolPtr> tools) {
  for (ToolPtr& t : tools) {
    if (t != nullptr) out.push_back(std::move(t));
  }
}

}  // namespace

WebSearchAttribution ParseAttribution(std::string_view raw_object) {
  auto obj = JSONObject(raw_object);
  if (!obj) return {};
  return AttributionOf(*obj);
}

std::optional<WebSearchUpstream> NormalizeWebSearchUpstream(std::string_view base_url, std::string_view access_token) {
  std::string_view url = base::TrimSpace(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string token = Trimmed(access_token);
  if (url.empty() || token.empty()) return std::nullopt;
  // parse_uri accepts only a URI with a scheme, so "h/api" is refused here.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  // Only the comparison uses lower case; BaseURL keeps the spelling it was given.
  const std::string scheme = base::ToLower(parsed->scheme());
  if ((scheme != "http" && scheme != "https") || parsed->host().empty()) return std::nullopt;
  return WebSearchUpstream{.BaseURL = std::string(url), .AccessToken = token};
}

std::optional<WebSearchUpstream> ParseSearchUpstreamContext(const ParamMap& params) {
  auto obj = ParamObject(params, "search_upstream");
  if (!obj) return std::nullopt;
  auto upstream = NormalizeWebSearchUpstream(MemberString(*obj, "base_url").value_or(""),
                                             MemberString(*obj, "access_token").value_or(""));
  // Attribution is attached only to a usable upstream. When this function gives nullopt, a caller
  // that finds another upstream must read the attribution again.
  if (upstream) upstream->Attribution = AttributionOf(*obj);
  return upstream;
}

bool HasCurrentTenant(const std::optional<EnterpriseKnowledgeAuth>& auth) {
  if (!auth) return false;
  // A non-blank explicit authorization is enough by itself; neither token nor tenant is then
  // looked at.
  if (auth->Authorization && !Blank(*auth->Authorization)) return true;
  if (Blank(auth->AccessToken)) return false;
  return auth->Tenant && !Blank(auth->Tenant->ID);
}

std::string EnterpriseKnowledgeRunKey(const std::optional<std::string>& run_key) {
  // Runs without a session and turn never share a budget or each other's documents.
  if (!run_key || Blank(*run_key)) return "run:" + NewUUIDv4();
  // A given key is returned untrimmed, so keys that differ only in spaces stay different.
  return *run_key;
}

EnterpriseKnowledgeContext ParseEnterpriseKnowledgeContext(const ParamMap& params) {
  auto obj = ParamObject(params, "enterprise_knowledge");
  if (!obj) return {};
  EnterpriseKnowledgeContext out;
  // The raw JSON text is compared, so only the literal true enables the tools; the quoted string
  // "true" does not.
  if (auto it = obj->find("enabled"); it != obj->end()) out.Enabled = base::TrimSpace(it->second) == "true";
  const WebSearchAttribution attribution = KnowledgeAttribution(*obj, params);

  // The session comes from the top-level parameters and the turn from the attribution. Session s1
  // without a turn gives "s1:"; with both blank the key stays unset, and the extension later draws
  // a random one.
  const std::string session = ParamString(params, "session_id").value_or("");
  const std::string turn = attribution.TurnID.value_or("");
  if (!Blank(session) || !Blank(turn)) out.RunKey = session + ":" + turn;

  if (auto it = obj->find("auth"); it != obj->end()) {
    if (auto auth = JSONObject(it->second)) {
      // The space id is read from the knowledge object itself, not from its `auth` member.
      EnterpriseKnowledgeAuth a{
          .BaseURL = Trimmed(MemberString(*auth, "base_url").value_or("")),
          .AccessToken = Trimmed(MemberString(*auth, "access_token").value_or("")),
          .SpaceID = MemberString(*obj, "space_id"),
          .Authorization = MemberString(*auth, "authorization"),
          .Attribution = attribution,
      };
      // A `tenant` that is no object leaves Tenant unset, so HasCurrentTenant then depends on the
      // explicit authorization alone.
      if (auto t = auth->find("tenant"); t != auth->end()) {
        if (auto tenant = JSONObject(t->second)) {
          a.Tenant = EnterpriseKnowledgeTenant{.ID = Trimmed(MemberString(*tenant, "id").value_or("")),
                                               .Name = MemberString(*tenant, "name")};
        }
      }
      out.Auth = std::move(a);
    }
  }
  return out;
}

// Authorization stays unset, so HasCurrentTenant judges the result by token and tenant id. Space
// and attribution still come from the parameters, since the account's token carries neither.
EnterpriseKnowledgeAuth BuildEnterpriseKnowledgeFallbackAuth(const ParamMap& params, const AuthTokenSnapshot& snap) {
  EnterpriseKnowledgeAuth out{
      .BaseURL = Trimmed(snap.BaseURL),
      .AccessToken = Trimmed(snap.AccessToken),
      .Tenant = EnterpriseKnowledgeTenant{.ID = Trimmed(snap.TenantID)},
  };
  if (auto knowledge = ParamObject(params, "enterprise_knowledge")) {
    out.SpaceID = MemberString(*knowledge, "space_id");
    out.Attribution = KnowledgeAttribution(*knowledge, params);
  }
  return out;
}

bool IsFindingsToolName(std::string_view name) {
  return name == "findings_list" || name == "findings_note" || name == "findings_handle" || name == "findings_resolve";
}

bool IsBoardToolName(std::string_view name) {
  return name == "board_list" || name == "board_create" || name == "board_move_card" ||
         name == "board_add_comment" || name == "board_delete_card" || name == "board_upsert_card";
}

// The options move into the returned closure and serve all its calls, while parameters, disabled
// names and credentials are worked out anew on each call. The order of the Add calls is the order
// of the list.
RegistryExtension BuiltinToolsExtensionWithOptions(BuiltinToolsOptions options) {
  return [options = std::move(options)](const base::Context& ctx, const ExecEnv& env,
                                        std::string_view name) -> std::vector<ToolPtr> {
    const BuiltinToolProviders& p = options.Providers;
    const Admission admit(BuiltinDisabledByConfig(env.Params, env.DataDir));
    std::vector<ToolPtr> out;

    admit.Add(out, Make(p.NewGrepTool, env.CWD));

    EnterpriseKnowledgeContext knowledge = ParseEnterpriseKnowledgeContext(env.Params);
    // The account's token is requested only when knowledge is enabled and the parameters bring no
    // current tenant, so credentials from the run take precedence.
    if (options.AuthProvider && knowledge.Enabled && !HasCurrentTenant(knowledge.Auth)) {
      // A failed or incomplete snapshot is no error for the build: the context keeps whatever
      // authorization the parameters gave.
      if (auto snap = options.AuthProvider->EnsureValidToken(ctx, false);
          snap && !Blank(snap->BaseURL) && !Blank(snap->AccessToken) && !Blank(snap->TenantID)) {
        knowledge.Auth = BuildEnterpriseKnowledgeFallbackAuth(env.Params, *snap);
      }
    }
    // A listing needs a current tenant. A lookup by name needs only the enabled flag, so
    // enterprise_knowledge_search can be built without credentials when asked for by name, yet be
    // absent from the listing.
    const bool offer_knowledge =
        name.empty() ? knowledge.RegisterForList()
                     : knowledge.Enabled && (name == kKnowledgeSearch || name == kKnowledgeRead);
    if (offer_knowledge) {
      // Both tools of the build share one run key, a random one when the run names none.
      knowledge.RunKey = EnterpriseKnowledgeRunKey(knowledge.RunKey);
      admit.Add(out, Make(p.NewEnterpriseKnowledgeSearchTool, knowledge.Auth, knowledge.RunKey));
      admit.Add(out, Make(p.NewEnterpriseKnowledgeReadDocumentTool, knowledge.Auth, knowledge.RunKey));
    }

    std::optional<WebSearchUpstream> upstream = ParseSearchUpstreamContext(env.Params);
    if (options.AuthProvider) {
      // An upstream from the parameters wins; the signed-in account is asked only when they give
      // no usable one.
      if (!upstream) {
        if (auto snap = options.AuthProvider->EnsureValidToken(ctx, false)) {
          upstream = NormalizeWebSearchUpstream(snap->BaseURL, snap->AccessToken);
          if (upstream) {
            // `search_upstream` may lack a usable URL or token and still say who is asking, so its
            // attribution is kept with the account's credentials.
            if (auto obj = ParamObject(env.Params, "search_upstream")) upstream->Attribution = AttributionOf(*obj);
          }
        }
      }
      if (upstream) {
        // An upstream from the parameters gets the refresher too. The closure shares ownership of
        // the provider, so a tool may refresh after the extension is gone. Passing true forces a
        // new token, and only the token is replaced, not the base URL.
        upstream = std::move(*upstream).WithTokenRefresher(
            [provider = options.AuthProvider](const base::Context& c) -> base::Result<std::string> {
              MOLVEK_ASSIGN_OR_RETURN(AuthTokenSnapshot snap, provider->EnsureValidToken(c, true));
              return snap.AccessToken;
            });
      }
    }
    // The constructor is called even without an upstream and receives nullopt then.
    admit.Add(out, Make(p.NewWebSearchTool, std::move(upstream)));
    admit.Add(out, Make(p.NewWebFetchTool, env.SessionID, true));
    admit.Add(out, Make(p.NewPlanUpdateTool, env.SessionID));
    admit.Add(out, Make(p.NewPlanShowTool, env.SessionID));
    if (!options.ServerHeadless) {
      admit.Add(out, Make(p.NewShowWidgetTool));
      admit.Add(out, Make(p.NewCanvasTool));
    }
    const bool image_input = ImageInputDeclared(env.Params);
    admit.Add(out, Make(p.NewPreviewMediaTool, env.CWD, image_input));
    admit.Add(out, Make(p.NewExternalAgentTool, env.CWD, env.SessionID, env.BotID));
    if (!options.ServerHeadless) admit.Add(out, Make(p.NewComputerTool, env.SessionID));

    // A findings context supplies its workspace as it is; otherwise the run's workspace is
    // trimmed. If the outcome is empty in either case, the `cwd` parameter is used. The board
    // tools below get the same folder.
    std::string findings_workspace = env.HasFindingsCtx ? env.FindingsWorkspace : Trimmed(env.Workspace);
    if (findings_workspace.empty()) findings_workspace = Trimmed(ParamString(env.Params, "cwd").value_or(""));

    if (p.NewFindingsTools) {
      for (ToolPtr& t : p.NewFindingsTools(FindingsToolOptions{
               .DataDir = env.DataDir,
               .Workspace = findings_workspace,
               .BotID = env.BotID,
               .SessionID = env.SessionID,
               .BotResolver = env.BotWorkspace,
           })) {
        admit.Add(out, std::move(t));
      }
    }

    bool board_off = options.DisableBoard;
    // The configuration is consulted only when the options have not already switched the board
    // off.
    if (!board_off && p.IsBoardCapabilityDisabled) {
      board_off = p.IsBoardCapabilityDisabled(env.DataDir, ParamString(env.Params, "config_path").value_or(""));
    }
    // Child runs get no board tools, whatever the configuration says.
    if (!board_off && !env.ChildRun && p.NewBoardTools) {
      BoardToolOptions board{
          .Store = options.BoardStore,
          .DataDir = env.DataDir,
          .Workspace = findings_workspace,
          .BotID = env.BotID,
          .SessionID = env.SessionID,
      };
      if (env.BotWorkspace) {
        // Adapts the resolver object to the function type the board tools take. The captured
        // shared pointer keeps the resolver alive as long as those tools hold the function.
        board.BotResolver = [resolver = env.BotWorkspace](const base::Context& c, std::string_view bot) {
          return resolver->PinnedWorkspacePath(c, bot);
        };
      }
      for (ToolPtr& t : p.NewBoardTools(board)) admit.Add(out, std::move(t));
    }
    return out;
  };
}

RegistryExtension NativeSandboxToolsExtensionWithOptions(NativeSandboxToolsOptions options) {
  return [options = std::move(options)](const base::Context& ctx, const ExecEnv& env,
                                        std::string_view name) -> std::vector<ToolPtr> {
    const SandboxToolProviders& p = options.Providers;
    std::vector<ToolPtr> out;
    auto add = [&out](ToolPtr t) {
      if (t != nullptr) out.push_back(std::move(t));
    };

    ProcessToolParams process{
        .CWD = env.CWD,
        .Workspace = env.Workspace,
        .RuntimeCWD = env.RuntimeCWD,
        .SessionID = env.SessionID,
        .ExtraWorkspaceRoots = env.ExtraWorkspaceRoots,
    };
    if (auto it = env.Params.find("selected_skill_files"); it != env.Params.end()) {
      std::vector<std::string> files;
      // The list is parsed into a local first, so text that does not parse leaves SkillFiles empty
      // rather than partly filled.
      if (base::FromJSON(it->second.view(), files)) process.SkillFiles = std::move(files);
    }
    add(Make(p.NewRunProcessTool, process));
    add(Make(p.NewRunShellTool, process));

    const bool ocr_worker = Ask(p.OCRWorkerAvailable);
    // A headless server offers ocr only when a worker is available; elsewhere the tool is offered
    // without one.
    if (!options.ServerHeadless || ocr_worker) add(Make(p.NewOcrTool, env.CWD));
    if (!options.ServerHeadless) add(Make(p.NewOfficeConvertTool, env.CWD));

    const bool driver = Ask(p.AgentBrowserAvailable);
    if ((!options.ServerHeadless || driver) && p.BrowserTools) AppendAll(out, p.BrowserTools(env.SessionID));
    // Headless, only the driver counts. Otherwise a lookup of "browser" by name always tries the
    // constructor, while a listing needs the driver or an embedded browser caller.
    const bool unified = options.ServerHeadless
                             ? driver
                             : name == "browser" || driver || Ask(p.HasEmbeddedBrowserCaller);
    if (unified) {
      // upload_file hands a page only files of the run's own folders.
      std::vector<std::string> roots{env.Workspace};
      roots.insert(roots.end(), env.ExtraWorkspaceRoots.begin(), env.ExtraWorkspaceRoots.end());
      add(Make(p.NewUnifiedBrowserTool, env.SessionID, roots));
    }

    // Extra extensions see the same name and environment, and their tools come last. Empty
    // extensions and null tools are skipped.
    for (const RegistryExtension& extra : options.Extra) {
      if (extra) AppendAll(out, extra(ctx, env, name));
    }
    return out;
  };
}

RegistryExtension GatedExtension(RegistryExtension extension, ExecuteGate gate) {
  return [extension = std::move(extension), gate = std::move(gate)](
             const base::Context& ctx, const ExecEnv& env, std::string_view name) -> std::vector<ToolPtr> {
    // The extension must not return null tools, because GatedTool dereferences its inner tool
    // without a check. Both extensions above drop them.
    std::vector<ToolPtr> tools = extension(ctx, env, name);
    if (tools.empty()) return tools;
    // The caller's environment is only a reference, while tools may outlive this call, so one copy
    // is made and shared by all wrappers. The early return spares that copy when there is nothing
    // to wrap.
    auto shared_env = std::make_shared<const ExecEnv>(env);
    for (ToolPtr& t : tools) t = std::make_shared<GatedTool>(std::move(t), gate, shared_env);
    return tools;
  };
}

namespace {
// The unnamed namespace keeps the key to this file, so other code can set the mark only through
// GatedCallContext.
const base::ContextKey<bool> kGatedCallKey;
}  // namespace

base::Context GatedCallContext(const base::Context& ctx) { return base::WithValue(ctx, kGatedCallKey, true); }

bool IsGatedCall(const base::Context& ctx) {
  const bool* gated = ctx.Value(kGatedCallKey);
  // A context without the mark counts as not gated.
  return gated != nullptr && *gated;
}

// The context arrives already marked by GatedTool, so IsGatedCall is true inside tools run through
// this gate as well.
ExecuteGate AllowAllGate() {
  return [](const base::Context& ctx, const ExecEnv&, Tool& tool, const ToolCall& call) {
    return tool.Execute(ctx, call);
  };
}

}  // namespace molvek::tools
