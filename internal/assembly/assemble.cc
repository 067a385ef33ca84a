#include "internal/assembly/assemble.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/pfr/core.hpp>

#include "internal/assembly/run_build.h"

namespace molvek::assembly {

// --- toolList ---

base::Status toolList::Add(tools::ToolPtr tool, onRepeat repeat) {
  if (!tool) return base::OkStatus();
  std::string name = tool->Spec().Name;
  if (name.empty()) return base::OkStatus();
  if (auto it = pos_.find(name); it != pos_.end()) {
    if (repeat != onRepeat::kReplace) return std::unexpected(base::Errorf("tool %q is given twice", name));
    tools_[it->second] = std::move(tool);
    return base::OkStatus();
  }
  pos_.emplace(name, tools_.size());
  names_.push_back(std::move(name));
  tools_.push_back(std::move(tool));
  return base::OkStatus();
}

base::Status toolList::AddDeclared(tools::ToolPtr tool) {
  if (!tool) return base::OkStatus();
  const tools::Tool* held = tool.get();
  tools::ToolPtr keep = tool;
  MOLVEK_RETURN_IF_ERROR(Add(std::move(tool)));
  if (declared_.insert(held).second) declared_held_.push_back(std::move(keep));
  return base::OkStatus();
}

std::set<std::string, std::less<>> toolList::BuiltinNames() const {
  std::set<std::string, std::less<>> out;
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    if (Builtin(tools_[i].get())) out.insert(names_[i]);
  }
  return out;
}

void toolList::Filter(const std::function<bool(const tools::ToolPtr& tool, const std::string& name)>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < tools_.size(); ++i) {
    if (!keep(tools_[i], names_[i])) continue;
    if (out != i) {
      tools_[out] = std::move(tools_[i]);
      names_[out] = std::move(names_[i]);
    }
    ++out;
  }
  tools_.resize(out);
  names_.resize(out);
  reindex();
}

void toolList::SortStable(const std::function<bool(const std::string& a, const std::string& b)>& less) {
  std::vector<std::size_t> order(tools_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return less(names_[a], names_[b]); });
  std::vector<tools::ToolPtr> tools;
  std::vector<std::string> names;
  tools.reserve(order.size());
  names.reserve(order.size());
  for (std::size_t i : order) {
    tools.push_back(std::move(tools_[i]));
    names.push_back(std::move(names_[i]));
  }
  tools_ = std::move(tools);
  names_ = std::move(names);
  reindex();
}

void toolList::Reset(std::vector<tools::ToolPtr> tools) {
  tools_.clear();
  names_.clear();
  pos_.clear();
  // The tools come from the list itself, each name once.
  for (tools::ToolPtr& t : tools) (void)Add(std::move(t), onRepeat::kReplace);
}

std::vector<tools::ToolPtr> toolList::Take() {
  std::vector<tools::ToolPtr> out = std::move(tools_);
  tools_.clear();
  names_.clear();
  pos_.clear();
  return out;
}

void toolList::reindex() {
  pos_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) pos_.emplace(names_[i], i);
}

RunEmitFunc rawEventEmitter(std::function<base::Status(std::string_view, const RawJSON&)> emit) {
  return [emit = std::move(emit)](std::string_view event, const kernel::EventValue& data) -> base::Status {
    if (!emit) return base::OkStatus();
    if (data.IsNull()) return emit(event, RawJSON());
    std::string text;
    MOLVEK_RETURN_IF_ERROR(base::AppendJSON(text, data, base::JsonWriteOptions{.escape_html = true}));
    return emit(event, RawJSON(std::move(text)));
  };
}

namespace {

// Whether each kind of child takes a field over from its parent.
struct childTakes {
  bool sub_agent;
  bool bot_dispatch;
};
struct childField {
  void (*copy)(AssembleOptions& child, const AssembleOptions& parent);
  childTakes takes;
};
template <auto Field>
void copyField(AssembleOptions& child, const AssembleOptions& parent) {
  child.*Field = parent.*Field;
}

// Every field of RunOptions, in its order, with what each kind of child makes of it; a field
// added there without its line here does not compile. Both kinds keep the parent's folders,
// mailbox, streamer, registry, connectors and bot stores. A sub_agent child works for the same
// user in the same process: its prompt, host services and its permission gate, since a child
// may not do unasked what its parent must ask about. A bot's child is another bot's turn with
// a session and recovery record of its own: the parent's session and recovery stores, events
// and extensions; its dispatcher puts it behind the asking run's gate. Neither is stateless or
// headless for its parent being so, nor starts work in its background group or lists its
// external agents.
constexpr childField kRunOptionFields[] = {
    {&copyField<&RunOptions::Stateless>, {false, false}},
    {&copyField<&RunOptions::Headless>, {false, false}},
    {&copyField<&RunOptions::ServerHeadless>, {true, false}},
    {&copyField<&RunOptions::ComputerUsePrompt>, {true, false}},
    {&copyField<&RunOptions::PermissionGate>, {true, false}},
    // The sandbox of a session's commands, asked for by each run's own session.
    {&copyField<&RunOptions::CommandPolicy>, {true, true}},
    {&copyField<&RunOptions::DataDir>, {true, true}},
    {&copyField<&RunOptions::SessionStore>, {false, true}},
    {&copyField<&RunOptions::Mailbox>, {true, true}},
    {&copyField<&RunOptions::RecoveryStore>, {false, true}},
    {&copyField<&RunOptions::Streamer>, {true, true}},
    {&copyField<&RunOptions::Backups>, {false, true}},
    {&copyField<&RunOptions::NativeToolExtensions>, {false, true}},
    {&copyField<&RunOptions::Registry>, {true, true}},
    {&copyField<&RunOptions::PublishProcessEvent>, {false, true}},
    {&copyField<&RunOptions::AgentHost>, {true, false}},
    {&copyField<&RunOptions::ResolveSessionsDir>, {false, true}},
    {&copyField<&RunOptions::GoBackground>, {false, false}},
    {&copyField<&RunOptions::ResolveCloudConnectorSpecs>, {true, true}},
    {&copyField<&RunOptions::BotStore>, {true, true}},
    {&copyField<&RunOptions::BotChannels>, {true, true}},
    {&copyField<&RunOptions::ExternalAgents>, {false, false}},
};
static_assert(std::size(kRunOptionFields) == boost::pfr::tuple_size_v<RunOptions>,
              "a field of RunOptions has no line saying which children take it");

// Every field of a run's own options, with what each kind of child makes of it; a field added
// there without its line here does not compile. A sub_agent child takes its parent's workspace
// and memory, a bot's child the discovery of plugin MCP servers and the Feishu adapters (a
// Feishu-bound bot reached by bot__ask has its tools). The rest its caller sets: request id,
// events, epoch, run id, chain and delegator; childRunOptions marks the child.
constexpr childField kAssembleOptionFields[] = {
    {&copyField<&AssembleOptions::DefaultWorkspace>, {true, false}},
    {&copyField<&AssembleOptions::ExtraWorkspaceRoots>, {false, false}},
    {&copyField<&AssembleOptions::StartEntry>, {false, false}},
    {&copyField<&AssembleOptions::RequestID>, {false, false}},
    {&copyField<&AssembleOptions::Emit>, {false, false}},
    {&copyField<&AssembleOptions::BotChain>, {false, false}},
    {&copyField<&AssembleOptions::ChildRun>, {false, false}},
    {&copyField<&AssembleOptions::OutboundHTTPClient>, {false, false}},
    {&copyField<&AssembleOptions::DefaultProcessEpoch>, {false, false}},
    {&copyField<&AssembleOptions::RecoveryRunID>, {false, false}},
    {&copyField<&AssembleOptions::LateToolCalls>, {false, false}},
    {&copyField<&AssembleOptions::PluginMCPDiscover>, {false, true}},
    {&copyField<&AssembleOptions::Memory>, {true, false}},
    {&copyField<&AssembleOptions::FeishuPool>, {false, true}},
    {&copyField<&AssembleOptions::FeishuPending>, {false, true}},
    {&copyField<&AssembleOptions::Delegator>, {false, false}},
};
static_assert(std::size(kAssembleOptionFields) == boost::pfr::tuple_size_v<RunOwnOptions>,
              "a field of a run's own options has no line saying which children take it");

}  // namespace

AssembleOptions childRunOptions(const AssembleOptions& parent, childRunKind kind) {
  AssembleOptions child;
  child.ChildRun = true;
  auto take = [&](const childField& f) {
    if (kind == childRunKind::kSubAgent ? f.takes.sub_agent : f.takes.bot_dispatch) f.copy(child, parent);
  };
  for (const childField& f : kRunOptionFields) take(f);
  for (const childField& f : kAssembleOptionFields) take(f);
  return child;
}

agenthost::ChildAssembleFunc childAssembleFunc(const AssembleOptions& parent) {
  return [base = childRunOptions(parent, childRunKind::kSubAgent)](const base::Context& ctx, std::string_view raw, const std::string& child_request_id,
                std::function<base::Status(std::string_view, const RawJSON&)> emit)
             -> base::Result<agenthost::ChildAssembly> {
    AssembleOptions o = base;
    o.RequestID = child_request_id;
    o.Emit = rawEventEmitter(std::move(emit));
    MOLVEK_ASSIGN_OR_RETURN(AssembledRun run, AssembleRun(ctx, RawJSON(std::string(raw)), std::move(o)));
    return agenthost::ChildAssembly{.Params = std::move(run.Params), .Release = std::move(run.Release)};
  };
}

namespace {

using runStage = base::Status (*)(runBuild&);

// The stages of a run's assembly in the order they add to it, each given the parts of the build
// its signature names: which tool is listed first and which prompt section comes first follow
// from this order.
constexpr runStage kRunStages[] = {
    // Preset and prompt.
    [](runBuild& b) { return readParams(b.env, b.request); },
    [](runBuild& b) { return choosePreset(b.env, b.request, b.shape); },
    [](runBuild& b) { return shapeRun(b.env, b.request, b.shape); },
    [](runBuild& b) { return basePrompt(b.request, b.shape, b.prompt); },
    [](runBuild& b) { return collectMessages(b.env, b.request, b.shape, b.history); },
    [](runBuild& b) { return checkHistoryPreconditions(b.request, b.shape, b.history); },
    // Bot.
    [](runBuild& b) { return resolveBot(b.env, b.request, b.shape, b.bot); },
    [](runBuild& b) { return rememberParent(b.request, b.shape, b.bot); },
    // Memory and context.
    [](runBuild& b) { return setupMemoryContext(b.env, b.request, b.shape, b.bot, b.context); },
    [](runBuild& b) { return chooseWorkingDir(b.env, b.request, b.shape, b.bot, b.context); },
    [](runBuild& b) { return grantLocalKnowledge(b.env, b.request, b.prompt, b.context); },
    [](runBuild& b) { return setupLearning(b.env, b.request, b.context); },
    [](runBuild& b) { return setupEventSink(b.env, b.shape, b.context); },
    // Core tools.
    [](runBuild& b) { return planCoreTools(b.env, b.request, b.shape, b.bot, b.context, b.tools); },
    [](runBuild& b) { return addLocalFileTools(b.env, b.request, b.shape, b.bot, b.context, b.tools); },
    [](runBuild& b) { return addNativeExtensionTools(b.env, b.request, b.shape, b.bot, b.context, b.tools, b.run); },
    [](runBuild& b) { return addHeadlessEntryTools(b.env, b.request, b.shape, b.context, b.tools); },
    [](runBuild& b) { return addHostedCoreTools(b.env, b.request, b.shape, b.context, b.tools); },
    [](runBuild& b) { return addContextTools(b.shape, b.context, b.tools); },
    [](runBuild& b) { return addRequestMCPTools(b.env, b.request, b.shape, b.context, b.tools); },
    [](runBuild& b) { return addDeclaredTools(b.request, b.shape, b.context, b.tools); },
    // Skills and plugins.
    [](runBuild& b) { return resolveSkillManifest(b.env, b.request, b.bot, b.prompt, b.skills); },
    [](runBuild& b) { return addPluginBundles(b.env, b.request, b.shape, b.bot, b.context, b.prompt, b.tools, b.skills); },
    [](runBuild& b) { return addCloudConnectors(b.env, b.shape, b.bot, b.tools, b.skills); },
    // Bot tools.
    [](runBuild& b) { return addBotTools(b.env, b.request, b.shape, b.skills, b.bot, b.tools); },
    [](runBuild& b) { return addBotPromptSections(b.env, b.request, b.bot, b.context, b.prompt); },
    [](runBuild& b) { return addExternalAgentsSection(b.env, b.shape, b.prompt); },
    // Sub-agents.
    [](runBuild& b) { return addAgentHostTools(b.env, b.request, b.shape, b.context, b.tools); },
    // The tool list, its trust, order and gates.
    [](runBuild& b) { return applyToolLists(b.request, b.shape, b.bot, b.tools); },
    [](runBuild& b) { return applyUntrustedPolicy(b.bot, b.tools); },
    [](runBuild& b) { return addSessionPromptSections(b.env, b.request, b.shape, b.tools, b.skills, b.prompt); },
    [](runBuild& b) { return sortCoreToolsFirst(b.shape, b.tools); },
    [](runBuild& b) { return gateHostTools(b.env, b.request, b.context, b.tools); },
    [](runBuild& b) { return applyToolOrder(b.request, b.shape, b.context, b.tools); },
    [](runBuild& b) { return addSkillAndToolGuides(b.env, b.request, b.shape, b.tools, b.skills, b.prompt); },
    [](runBuild& b) { return linkCallChain(b.request, b.bot, b.context, b.tools); },
    // Hosted and history.
    [](runBuild& b) { return setupCompaction(b.env, b.request, b.shape, b.tools, b.history); },
    [](runBuild& b) { return fillRecoveryIdentity(b.env, b.request, b.shape, b.bot, b.context, b.history); },
    [](runBuild& b) { return setupHistory(b.env, b.request, b.shape, b.prompt, b.context, b.tools, b.history); },
    [](runBuild& b) {
      return fillKernelParams(b.env, b.request, b.shape, b.prompt, b.context, b.tools, b.skills, b.history, b.run);
    },
    [](runBuild& b) { return chainReleases(b.shape, b.context, b.run); },
    [](runBuild& b) { return bindAgentHost(b.env, b.request, b.shape, b.context, b.tools, b.run); },
};

}  // namespace

base::Result<AssembledRun> AssembleRun(const base::Context& ctx, const RawJSON& raw_params, AssembleOptions opts,
                                       std::optional<RawParamMap> decoded) {
  runBuild build(ctx, raw_params, opts, std::move(decoded));
  for (runStage stage : kRunStages) MOLVEK_RETURN_IF_ERROR(stage(build));
  return std::move(build.run);
}

}  // namespace molvek::assembly
