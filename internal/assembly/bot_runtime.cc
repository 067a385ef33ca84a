/*
 * Works out which bot a run acts as and on whose behalf, and turns that into limits on its tools.
 * Resolution yields a shared setup holding the bot, its caller chain and a dispatch counter, or
 * null for a run without a bot. The workspace helpers read the bot's binding from that setup, and
 * the gates judge each tool call against the binding and the chain's origin. For pinned bots,
 * wrappers around the command and file tools then apply the bound folders while a call executes,
 * after the gate has passed it.
 */
#include "internal/assembly/bot_runtime.h"

#include <algorithm>

#include <boost/json.hpp>

#include "internal/assembly/approval_gate.h"
#include "internal/assembly/child_params.h"
#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/bot/sandbox.h"
#include "internal/bot/store.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/registry.h"
#include "internal/tools/sandbox/confinement.h"

namespace molvek::assembly {
namespace {

std::string trimmedText(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A JSON null counts as no caller context, the same as a missing one, so the run falls through to
// its session's bot.
bool blankOrNull(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

std::shared_ptr<bot::DispatchCounter> newCounter() { return std::make_shared<bot::DispatchCounter>(); }

// The options' resolver, where set, has the last word on the directory; otherwise the given one is
// used trimmed.
std::string resolvedSessionsDir(const AssembleOptions& opts, std::string_view sessions_dir) {
  if (opts.ResolveSessionsDir) return trimmedText(opts.ResolveSessionsDir(sessions_dir));
  return trimmedText(sessions_dir);
}

// A blank ID, a failed read and an unknown bot all give nothing, which lets the caller go on to
// its next candidate.
std::optional<bot::Bot> getBot(const base::Context& ctx, bot::Store& store, std::string_view id) {
  if (base::TrimSpace(id).empty()) return std::nullopt;
  auto b = store.Get(ctx, base::TrimSpace(id));
  if (!b) return std::nullopt;
  return std::move(*b);
}

}  // namespace

// Either sign is enough: the ID's prefix or a checkpoint found for it. A session "botask-b1-m1" is
// delegated even without a recovery store, but then has no checkpoint, so users of the result must
// test for one. An ID of another form counts once a checkpoint is found. A blank ID is never
// delegated.
delegatedSession lookupDelegatedSession(const AssembleOptions& opts, std::string_view sessions_dir,
                                        std::string_view session_id) {
  const std::string id = trimmedText(session_id);
  if (id.empty()) return {};
  delegatedSession out{.delegated = id.starts_with("botask-")};
  if (opts.RecoveryStore) {
    const std::string dir = resolvedSessionsDir(opts, sessions_dir);
    if (!dir.empty()) {
      if (auto cp = opts.RecoveryStore->FindDelegatedBySession(dir, id)) {
        out.checkpoint = std::move(*cp);
        out.delegated = true;
      }
    }
  }
  return out;
}

namespace {

// One run's bot, stage by stage: the bot the request's caller context names, with the chain it
// inherits, or else the bot the run's session belongs to, acting as that session's caller. A
// stage for the other way returns at once.
struct botResolution {
  // The references and views are borrowed from the arguments of resolveBotRuntime, so the object
  // must not outlive that call.
  const base::Context& ctx;
  std::string_view raw_bot, session_id, sessions_dir;
  const AssembleOptions& opts;
  const botRuntimeInput& in;
  std::optional<bot::RunCallerContext> caller;  // named by the request
  std::optional<bot::Bot> session_bot;          // the session's, without a named caller
  delegatedSession delegated;
  // Stays null until a bot is found, and a null setup at the end means the run has no bot.
  botRuntime setup;

  // Text that is present but cannot be parsed stops the resolution, so a malformed caller is not
  // mistaken for an absent one.
  base::Status readCaller() {
    if (blankOrNull(raw_bot)) return base::OkStatus();
    MOLVEK_ASSIGN_OR_RETURN(caller, bot::ParseCallerContext(raw_bot));
    return base::OkStatus();
  }

  // A request that names a bot fails when the bot cannot be resolved and does not go on without
  // it. The setup made here is what inheritChain fills in next.
  base::Status resolveNamedBot() {
    if (!caller) return base::OkStatus();
    if (opts.Stateless || !opts.BotStore) return base::Unexpected(base::Error("bot context is unavailable in stateless mode"));
    bot::ResolveRunBotResult resolved = bot::ResolveRunBot(ctx, opts.BotStore.get(), caller);
    if (resolved.error) return base::Unexpected(*resolved.error);
    setup = std::make_shared<botRuntimeSetup>();
    setup->resolvedBot = std::move(resolved.value.bot);
    setup->caller = std::move(resolved.value.caller);
    return base::OkStatus();
  }

  // The chain a named caller continues: its dispatcher's, its parent sub-agent run's, or the
  // delegation its session records.
  base::Status inheritChain() {
    if (!caller) return base::OkStatus();
    std::string inherited;
    if (opts.BotChain) {
      // A dispatcher that passes no origin is taken as a bot. For example, an empty Origin becomes
      // "bot" and not "owner".
      inherited = opts.BotChain->Origin.empty() ? std::string(bot::kOriginBot) : opts.BotChain->Origin;
      // Sharing the dispatcher's counter makes dispatches further down the chain count together
      // with those above; the other ways start a fresh one.
      setup->counter = opts.BotChain->Counter ? opts.BotChain->Counter : newCounter();
    } else if (in.parentRunKind == "sub-agent" && !base::TrimSpace(in.parentSessionID).empty()) {
      // The chain origins remember "bot" for a session they do not know.
      inherited = parentChainOrigin(in.parentSessionID);
      setup->counter = newCounter();
    } else {
      delegatedSession d = lookupDelegatedSession(opts, sessions_dir, session_id);
      if (d.delegated) {
        // Owner is inherited just when the checkpoint says so. A delegated session without a
        // checkpoint, or with any other recorded origin, continues as bot. A session that is not
        // delegated leaves the inherited origin empty for ResolveChainOrigin to settle from the
        // caller.
        inherited = d.checkpoint && d.checkpoint->chain_origin == bot::kOriginOwner ? std::string(bot::kOriginOwner)
                                                                                     : std::string(bot::kOriginBot);
      }
      setup->counter = newCounter();
    }
    bot::RunCallerContext& c = setup->caller;
    c.ChainOrigin = bot::ResolveChainOrigin(inherited, c);
    // A request may describe itself as the owner's while its chain comes from a bot. The chain
    // wins: both the kind and the owner flag are changed, because the gate's write check reads the
    // effective origin and not the chain origin.
    if (c.ChainOrigin == bot::kOriginBot && c.EffectiveOrigin() == bot::kOriginOwner) {
      c.OriginKind = std::string(bot::kOriginBot);
      c.OwnerInitiated = false;
    }
    return base::OkStatus();
  }

  // The session's own bot, else the one its meta names, else the delegation's target or bot.
  base::Status findSessionBot() {
    const std::string id = trimmedText(session_id);
    // A named caller takes precedence, so the session is not consulted at all when the request
    // carries one.
    if (caller || opts.Stateless || !opts.BotStore || id.empty()) return base::OkStatus();
    auto found = bot::FindBySessionID(ctx, opts.BotStore.get(), id);
    if (!found) return base::OkStatus();
    session_bot = std::move(*found);
    if (!session_bot) {
      if (auto* lookup = dynamic_cast<sessionBotLookup*>(opts.SessionStore.get())) {
        session_bot = getBot(ctx, *opts.BotStore, lookup->LookupSessionBotID(sessions_dir, id));
      }
    }
    // Looked up even when the bot is already known, because callSessionBot needs it to decide
    // whether the owner or another bot is asking.
    delegated = lookupDelegatedSession(opts, sessions_dir, session_id);
    if (!session_bot && delegated.delegated && delegated.checkpoint) {
      // The target is tried before bot_id, since the target is the bot that answers in a delegated
      // session.
      session_bot = getBot(ctx, *opts.BotStore, delegated.checkpoint->target_bot_id);
      if (!session_bot) session_bot = getBot(ctx, *opts.BotStore, delegated.checkpoint->bot_id);
    }
    // Going on here would run a delegated session with a null setup, and so without the bot's gate
    // and binding. An ordinary session without a bot does go on that way.
    if (!session_bot && delegated.delegated) {
      return base::Unexpected(base::Errorf(
          "BOT_DELEGATED_SESSION_UNRESOLVED: session %q belongs to a Bot delegation whose Bot cannot be resolved",
          session_id));
    }
    return base::OkStatus();
  }

  // The session's bot answers its owner, or, in a delegated session, the bot that delegated.
  base::Status callSessionBot() {
    if (!session_bot) return base::OkStatus();
    setup = std::make_shared<botRuntimeSetup>();
    bot::RunCallerContext& c = setup->caller;
    c.BotID = session_bot->ID;
    c.RoleKind = session_bot->RoleKind;
    // In a delegated session the origin kind is bot even where the owner began the chain; the
    // owner then shows in ChainOrigin alone.
    if (delegated.delegated) {
      c.OwnerInitiated = false;
      c.OriginKind = std::string(bot::kOriginBot);
      c.Hop = 1;
      c.ChainOrigin = std::string(bot::kOriginBot);
      if (const auto& cp = delegated.checkpoint) {
        c.CallerBotID = cp->caller_bot_id;
        // The hop starts at 1 and is replaced by a positive recorded value: a checkpoint with 3
        // gives 3, one with 0 leaves 1.
        if (cp->hop > 0) c.Hop = cp->hop;
        c.Chain = cp->chain;
        if (cp->chain_origin == bot::kOriginOwner) c.ChainOrigin = std::string(bot::kOriginOwner);
      }
    } else {
      c.OwnerInitiated = true;
      c.OriginKind = std::string(bot::kOriginOwner);
      c.ChainOrigin = std::string(bot::kOriginOwner);
    }
    // The bot is moved out here, so its ID and role have to be copied into the caller before this
    // line.
    setup->resolvedBot = std::move(session_bot);
    setup->counter = newCounter();
    return base::OkStatus();
  }
};

using botStage = base::Status (botResolution::*)();

// The order matters. The first stage fills the caller that the next two depend on, resolveNamedBot
// creates the setup that inheritChain writes to, and findSessionBot finds the bot and the
// delegation that callSessionBot turns into a setup.
constexpr botStage kBotStages[] = {&botResolution::readCaller, &botResolution::resolveNamedBot,
                                   &botResolution::inheritChain, &botResolution::findSessionBot,
                                   &botResolution::callSessionBot};

}  // namespace

base::Result<botRuntime> resolveBotRuntime(const base::Context& ctx, std::string_view raw_bot,
                                           std::string_view session_id, std::string_view sessions_dir,
                                           const AssembleOptions& opts, const botRuntimeInput& in) {
  botResolution r{.ctx = ctx,
                  .raw_bot = raw_bot,
                  .session_id = session_id,
                  .sessions_dir = sessions_dir,
                  .opts = opts,
                  .in = in};
  // The first stage that fails ends the resolution, and its error is returned in place of a partly
  // filled setup.
  for (botStage stage : kBotStages) MOLVEK_RETURN_IF_ERROR((r.*stage)());
  return std::move(r.setup);
}

// ---- workspace roots and trust ----

std::vector<std::string> pinnedRoots::all() const {
  // The bound folder comes first and the extra ones follow in their order. Without a pinned folder
  // the list would hold one empty root, so test ok before using it.
  std::vector<std::string> out{pinned};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

pinnedRoots pinnedWorkspaceRoots(const botRuntimeSetup* s) {
  if (s == nullptr || !s->resolvedBot) return {};
  const bot::WorkspaceBinding& w = s->resolvedBot->WorkspaceBinding;
  // ok stays false unless the mode is "pinned" and the path is more than spaces. The path itself
  // is passed on untrimmed.
  if (w.Mode != "pinned" || base::TrimSpace(w.Path).empty()) return {};
  return {.pinned = w.Path, .extra = w.ExtraPaths, .strict = w.SandboxStrict, .ok = true};
}

std::vector<std::string> extraWorkspaceRoots(const botRuntimeSetup* s) {
  // Extra folders count in other modes than "pinned" too; just "none" hides them.
  if (s == nullptr || !s->resolvedBot || s->resolvedBot->WorkspaceBinding.Mode == "none") return {};
  return s->resolvedBot->WorkspaceBinding.ExtraPaths;
}

// All three fields change together, because some checks read the chain's origin and others the
// caller's own. Call it before the gate is built or used, since the gate reads the shared setup at
// each call.
void forceUntrusted(botRuntimeSetup* s) {
  if (s == nullptr) return;
  s->caller.ChainOrigin = std::string(bot::kOriginBot);
  s->caller.OriginKind = std::string(bot::kOriginBot);
  s->caller.OwnerInitiated = false;
}

// A run without a bot setup is not untrusted.
bool isUntrusted(const botRuntimeSetup* s) { return s != nullptr && bot::IsUntrusted(s->caller); }

std::string botWorkspaceMode(const botRuntimeSetup* s) {
  return s != nullptr && s->resolvedBot ? s->resolvedBot->WorkspaceBinding.Mode : std::string();
}

// Without extra folders there is no section, even for a pinned bot. With a cwd "/w" and one extra
// folder "/x", the lines are the heading, the primary workspace "/w", the label, an indented "/x"
// and the closing sentence.
std::string botWorkspacePromptSection(const botRuntimeSetup* s, std::string_view cwd) {
  if (s == nullptr || !s->resolvedBot || botWorkspaceMode(s) == "none") return "";
  const std::vector<std::string> extra = extraWorkspaceRoots(s);
  if (extra.empty()) return "";
  std::vector<std::string> lines{"## Workspace Directories"};
  if (std::string_view dir = base::TrimSpace(cwd); !dir.empty()) {
    lines.push_back(base::Sprintf("- Primary workspace (cwd): %s", dir));
  }
  lines.emplace_back("- Additional allowed directories:");
  for (const std::string& p : extra) lines.push_back("  - " + p);
  lines.emplace_back(
      "File and command tools may access the primary workspace and any of the additional allowed directories listed "
      "above.");
  return base::JoinStrings(lines, "\n");
}

RawParamMap withoutContextAssembly(const RawParamMap& params) {
  // The erasing is done on a copy, so the caller's parameters keep their context keys.
  RawParamMap out = params;
  for (std::string_view key : {"context_frame", "memory_scope_binding", "context_assembly"}) {
    if (auto it = out.find(std::string(key)); it != out.end()) out.erase(it);
  }
  return out;
}

// ---- the gate ----

kernel::GateFunc botApprovalCheck(botRuntime setup, std::set<std::string, std::less<>> builtin) {
  // The checks run in turn and the first refusal decides: the unbound mode, the pinned folders,
  // writes by tainted origin, then the tools and read paths of an untrusted run. A run without a
  // bot gets no gate.
  if (!setup) return nullptr;
  // The gate owns a share of the setup, so it can be called after the run's assembly has let go of
  // it.
  return [setup = std::move(setup), builtin = std::move(builtin)](
             const base::Context&, const tools::ToolSpec& spec, const tools::ToolCall& call) -> kernel::GateAnswer {
    auto deny = [](std::string reason) { return kernel::GateAnswer::Refuse(std::move(reason), "policy_deny"); };
    const botRuntimeSetup* s = setup.get();
    if (botWorkspaceMode(s) == "none" && bot::IsWorkspaceRestrictedTool(spec.Name)) {
      return deny(base::Sprintf("workspace_binding mode=none forbids local workspace tool %q", spec.Name));
    }
    const pinnedRoots roots = pinnedWorkspaceRoots(s);
    const bool untrusted = isUntrusted(s);
    if (roots.ok) {
      // An untrusted run's patterns meet the stricter test below, with its own reason.
      if (auto d = bot::checkPinnedWorkspaceAccess(roots.all(), roots.strict, spec, call, !untrusted); !d.allowed) {
        return deny(std::move(d.reason));
      }
    }
    // A tool counts as built in by its name in the set given when the gate was made, and both
    // checks below use that answer.
    const bool own = builtin.contains(spec.Name);
    if (auto d = bot::CheckTaintWriteTool(s->caller.EffectiveOrigin(), spec, own); !d.allowed) {
      return deny(std::move(d.reason));
    }
    if (untrusted) {
      if (auto d = bot::UntrustedToolDecision(spec.Name, roots.ok, own); !d.allowed) return deny(std::move(d.reason));
      if (roots.ok) {
        // This path check needs bound folders to compare with. An untrusted run without them is
        // judged by the tool decision above alone.
        if (auto d = bot::CheckUntrustedPinnedReadMulti(roots.all(), spec, call); !d.allowed) {
          return deny(std::move(d.reason));
        }
      }
    }
    return kernel::GateAnswer::Continue();
  };
}

// The mode is read once, when the gate is built, and the gate keeps no pointer to the setup.
// Unlike the gate above it goes by the call's name and answers with a tool error in place of a
// policy refusal.
kernel::GateFunc botUnboundToolCheck(const botRuntimeSetup* s) {
  if (botWorkspaceMode(s) != "none") return nullptr;
  return [](const base::Context&, const tools::ToolSpec&, const tools::ToolCall& call) -> kernel::GateAnswer {
    if (!bot::IsWorkspaceRestrictedTool(call.Name)) return kernel::GateAnswer::Continue();
    return kernel::GateAnswer::RefuseWith(
        tools::ErrorResult(base::Sprintf("workspace_binding mode=none: tool %q is disabled", call.Name)));
  };
}

namespace {

class storeWorkspaceResolver final : public tools::BotWorkspaceResolver {
 public:
  explicit storeWorkspaceResolver(std::shared_ptr<bot::Store> store) : store_(std::move(store)) {}
  std::optional<std::string> PinnedWorkspacePath(const base::Context& ctx, std::string_view bot_id) override {
    // The store is asked on each call and no binding is kept here. A failed read, a mode other
    // than "pinned" and a blank path all give no path.
    auto b = store_->Get(ctx, bot_id);
    if (!b || b->WorkspaceBinding.Mode != "pinned" || base::TrimSpace(b->WorkspaceBinding.Path).empty()) {
      return std::nullopt;
    }
    return b->WorkspaceBinding.Path;
  }

 private:
  std::shared_ptr<bot::Store> store_;
};

}  // namespace

std::shared_ptr<tools::BotWorkspaceResolver> botWorkspaceResolver(std::shared_ptr<bot::Store> store) {
  if (!store) return nullptr;
  return std::make_shared<storeWorkspaceResolver>(std::move(store));
}

// ---- the command sandbox of pinned bots ----

namespace {

class pinnedCommandTool final : public tools::Tool {
 public:
  explicit pinnedCommandTool(tools::ToolPtr inner) : inner_(std::move(inner)) {}
  // The specification and the built-in mark pass through, so gates and listings see the same tool
  // as without the wrapper.
  tools::ToolSpec Spec() const override { return inner_->Spec(); }
  bool Builtin() const override { return inner_->Builtin(); }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    // Asked at each call. With no profile the command is refused, because running it anyway would
    // leave the pinned folders unenforced.
    const std::string profile = tools::sandbox::ActiveSandboxProfile();
    if (profile.empty()) {
      return tools::ErrorResult(
          "pinned workspace sandbox: a pinned Bot runs process and shell commands only inside the command sandbox, "
          "which cannot start on this machine");
    }
    base::Result<boost::json::value> v = base::ParseJSON(call.Input.view());
    // Input that is not a JSON object is replaced by an empty one, so the inner tool receives the
    // sandbox settings below and nothing of the malformed text.
    boost::json::object input = v && v->is_object() ? std::move(v->as_object()) : boost::json::object();
    // Whatever the run's permission gate chose, the command reads and writes only its
    // workspace roots (and the system's program folders), with credentials out of sight: of
    // the control keys only a network turned off is kept.
    std::string network(tools::kNetworkProxy);
    // The model's network choice has to be read before the control keys are erased. Just the mode
    // kNetworkDisabled is carried over; a missing policy or another mode gives the proxy.
    if (auto* net = input.if_contains("network_policy"); net != nullptr && net->is_object()) {
      if (auto* mode = net->as_object().if_contains("mode");
          mode != nullptr && mode->is_string() && mode->as_string() == tools::kNetworkDisabled) {
        network = std::string(tools::kNetworkDisabled);
      }
    }
    // Erasing comes before setting, so no control key from the caller survives beside the three
    // values written next.
    for (std::string_view key : tools::userSandboxControlKeys) input.erase(key);
    input["sandbox_mode"] = tools::kSandboxWorkspaceContained;
    input["execution_profile"] = profile;
    input["network_policy"] = boost::json::object{{"mode", network}};
    // The call is constant, so the rewritten input goes into a copy that keeps its other fields.
    tools::ToolCall confined = call;
    confined.Input = base::RawJSON(boost::json::serialize(input));
    return inner_->Execute(tools::GatedCallContext(ctx), confined);
  }

 private:
  tools::ToolPtr inner_;
};

// The file tools of a pinned run open what they act on beneath the bound folders: the check
// before the call resolved the path once, and a link swapped in since must not lead outside.
class pinnedFileTool final : public tools::Tool {
 public:
  pinnedFileTool(tools::ToolPtr inner, std::vector<std::string> roots)
      : inner_(std::move(inner)), roots_(std::move(roots)) {}
  tools::ToolSpec Spec() const override { return inner_->Spec(); }
  bool Builtin() const override { return inner_->Builtin(); }
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    // The folders travel in the context and not in the input, so the call reaches the inner tool
    // unchanged.
    return inner_->Execute(tools::WithConfinedFileRoots(ctx, roots_), call);
  }

 private:
  tools::ToolPtr inner_;
  std::vector<std::string> roots_;
};

// Each tool that wrap picks, wrapped; the others as they are.
template <class Wrap>
std::vector<tools::ToolPtr> wrapPicked(std::vector<tools::ToolPtr> list, const Wrap& wrap) {
  // Replacing happens in place, so the list keeps its length and order, and null entries stay
  // null. A null answer from wrap means the tool was not picked.
  for (tools::ToolPtr& t : list) {
    if (!t) continue;
    if (tools::ToolPtr w = wrap(t)) t = std::move(w);
  }
  return list;
}

}  // namespace

std::vector<tools::ToolPtr> confinePinnedCommandTools(std::vector<tools::ToolPtr> list) {
  return wrapPicked(std::move(list), [](const tools::ToolPtr& t) -> tools::ToolPtr {
    // Which tools run commands is decided by name, through the bot package's own test.
    if (!bot::isShellWorkspaceTool(t->Spec().Name)) return nullptr;
    return std::make_shared<pinnedCommandTool>(t);
  });
}

// Tools outside the fixed list of names are returned unwrapped, so a new file tool needs its name
// added here to be held to the folders. Each wrapper copies the roots, so the list passed in need
// not outlive the call.
std::vector<tools::ToolPtr> confinePinnedFileTools(std::vector<tools::ToolPtr> list, const std::vector<std::string>& roots) {
  return wrapPicked(std::move(list), [&](const tools::ToolPtr& t) -> tools::ToolPtr {
    const std::string name = t->Spec().Name;
    static constexpr std::string_view kConfined[] = {"read", "write", "edit", "ls", "glob", "grep", "preview_media", "ocr"};
    if (std::find(std::begin(kConfined), std::end(kConfined), name) == std::end(kConfined)) return nullptr;
    return std::make_shared<pinnedFileTool>(t, roots);
  });
}

}  // namespace molvek::assembly
