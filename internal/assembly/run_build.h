// The run being built: what AssembleRun's stages read and add to, in the order they run, held
// as small typed parts. Each stage is one function whose signature says what it needs: the
// shared environment when it reads it, the parts it only reads by const reference and the parts
// it writes by reference; the list of stages in assemble.cc, each with the parts it is given, is
// the assembly. A stage that fails ends the assembly; what the memory context registered is then
// released with the build.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/assemble.h"
#include "internal/assembly/assemble_tools.h"
#include "internal/assembly/bot_capabilities.h"
#include "internal/assembly/bot_conversations.h"
#include "internal/assembly/bot_runtime.h"
#include "internal/assembly/bot_skills.h"
#include "internal/assembly/call_chain.h"
#include "internal/assembly/cloud_connectors.h"
#include "internal/assembly/context_assembly.h"
#include "internal/assembly/hosted_history.h"
#include "internal/assembly/plugin_assembly.h"
#include "internal/base/strings.h"
#include "internal/registry/emit.h"
#include "internal/tools/host_gate.h"
#include "internal/tools/knowledge/local_knowledge.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::assembly {

inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// What every stage works within: the request's context, its params as received, the options.
struct stageEnv {
  const base::Context& ctx;
  const RawJSON& raw_params;
  const AssembleOptions& opts;
};

// The request decoded once: params, members, record, parent run, principal and the gates it names.
struct runRequest {
  std::optional<RawParamMap> decoded_params;  // raw_params' members as the caller decoded them
  std::string_view params;
  std::string inherited;
  std::optional<parentRunProbe> probe;
  std::string parent_kind;
  bool async_sub_agent_child = false;
  std::string principal;
  RunRequestWire wire;
  RawParamMap raw;
  bool hosted_history = false;
  std::optional<tools::hostToolGateConfig> host_gate;
  std::optional<registry::EmitSkillRunFacts> emit_facts;
};

// What kind of run it is: preset and model, hosted or headless entry, child or top-level, session.
struct runShape {
  std::string preset;
  bool desktop = false;
  provider::Config provider_cfg;
  std::shared_ptr<hostedRun> hosted_run;
  bool hosted = false;
  bool headless = false;
  bool start_entry = false;
  bool run_entry = false;
  std::optional<std::chrono::milliseconds> tool_timeout;
  std::optional<kernel::HeadlessOptions> headless_loop;
  std::string session_id;
  bool child_run = false;
  bool remembered = false;
  bool persist_session = false;
  // The turn goes into the session's log, kept by this run or by its caller (a cron job, a bot's
  // channel turn, a sub-agent's runner), whose log then must have room for each step.
  bool keeps_turn = false;
  std::function<base::Status(std::size_t, std::size_t)> room_for_step;  // set where the turn is kept
};

// The system prompt: the base text, then each section a stage appends.
struct runPrompt {
  std::string system_prompt;
};

// The run's bot: its runtime, conversation, trust, workspace, and what its tools found.
struct runBot {
  botRuntime bot_rt;
  botConversationScope scope;
  bool bot_untrusted = false;
  pinnedRoots pinned;
  std::string bot_mode;
  std::string bot_id;
  bool bot_memory_writable = false;
  bool bot_feishu = false;
};

// The memory context and its release, working folder, local knowledge, learning, event sink, URL policy.
struct runContext {
  RawParamMap context_raw;
  std::shared_ptr<contextSetup> context_setup;
  struct contextRelease {
    std::shared_ptr<contextSetup> setup;
    ~contextRelease() {
      if (setup && setup->cleanup) setup->cleanup();
    }
  } context_release;
  std::string cwd;
  bool interactive_desktop = false;
  std::shared_ptr<const tools::LocalKnowledge> local_knowledge;
  std::optional<runLearning> learning;
  RunEmitFunc emit;
  bool allow_private_urls = false;
  bool enforce_ssrf = false;
  descriptorToolEnv descriptor_env;
};

// The process's permission gate over the tools it stands before, each with the environment of
// its build. Extension tools come behind the gate already; it is taken off them as they are
// listed and put back at the gate's entry of the chain, so that the links the table puts inside
// it (a pinned run's confinement) wrap the tool itself.
struct permissionLink {
  struct gateOf {
    tools::ExecuteGate gate;
    std::shared_ptr<const tools::ExecEnv> env;
  };
  std::map<const tools::Tool*, gateOf> gates;
  toolSet only;
  // The process's gate with the run's own environment, for the run's own tools; none: a run
  // without the local tools or a process without a gate.
  std::optional<gateOf> process;
  // A delegated run's: every gate of the link asks as a call of the delegating session.
  std::optional<DelegatedRun> delegator;
  void add(const tools::ToolPtr& t, tools::ExecuteGate gate, std::shared_ptr<const tools::ExecEnv> env) {
    only.add({t});
    gates[t.get()] = {std::move(gate), std::move(env)};
  }
  void addBehindProcess(const tools::ToolPtr& t) {
    if (process) add(t, process->gate, process->env);
  }
  // The tools of an extension, the gate taken off those that came behind one.
  void lift(std::vector<tools::ToolPtr>& built);
  // The link: each tool behind its gate.
  toolEach each() const;
};

// The tool list, the call chain and what it is made of (its links and unknown-call checks), and the core names.
struct runTools {
  toolList list;
  // What the stages ask of the tool call's chain; linkCallChain sets and applies it.
  permissionLink permission_link;
  pendingLink pinned_file_link;
  pendingLink pinned_command_link;
  pendingLink timeout_link;
  pendingLink host_gate_link;
  kernel::GateFunc host_unknown_check;
  kernel::GateFunc disabled_call_check;
  kernel::GateFunc starting_call_check;
  callChain call_chain;
  std::set<std::string, std::less<>> core_set;
  std::set<std::string, std::less<>> core_names;  // the tools the host tool gate may gate
  bool local_desktop = false;
  std::vector<std::string> extra_roots;
  std::map<std::string, tools::DispatchLookupFunc, std::less<>> mcp_identities;
  bool sub_agent_parent = false;
  // The run's shell as its extensions built it, before any tool list narrowed the run: its hook
  // commands run in its sandbox whether or not the model may call it.
  std::shared_ptr<const tools::RunProcessTool> hook_shell;
};

// The skill manifest, the bot's capabilities, the plugin bundles and the cloud connectors.
struct runSkills {
  runManifest skill_manifest;
  botCapabilityEnv capability_env;
  std::optional<botCapabilityResolution> bot_caps;
  runBundles bundles;
  cloudConnectorTools connectors;
};

// The messages, the user message appended, compaction, recovery identity, step or host history.
struct runHistory {
  std::vector<provider::Message> messages;
  std::optional<provider::Message> appended;
  std::optional<kernel::RunCompaction> run_compaction;
  ActiveRunMeta meta;
  std::shared_ptr<LocalStepHistory> step_history;
  std::optional<hostedHistoryRun> host_history;
};

// Request.
base::Status readParams(const stageEnv& env, runRequest& req);
base::Status choosePreset(const stageEnv& env, const runRequest& req, runShape& shape);
base::Status shapeRun(const stageEnv& env, const runRequest& req, runShape& shape);
base::Status basePrompt(const runRequest& req, const runShape& shape, runPrompt& prompt);
base::Status collectMessages(const stageEnv& env, const runRequest& req, runShape& shape, runHistory& history);
base::Status checkHistoryPreconditions(const runRequest& req, const runShape& shape, const runHistory& history);
// Bot.
base::Status resolveBot(const stageEnv& env, const runRequest& req, const runShape& shape, runBot& bot);
base::Status rememberParent(const runRequest& req, const runShape& shape, const runBot& bot);
// Memory and context.
base::Status setupMemoryContext(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                                runContext& context);
base::Status chooseWorkingDir(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                              runContext& context);
base::Status grantLocalKnowledge(const stageEnv& env, runRequest& req, runPrompt& prompt, runContext& context);
base::Status setupLearning(const stageEnv& env, const runRequest& req, runContext& context);
base::Status setupEventSink(const stageEnv& env, const runShape& shape, runContext& context);
// Core tools.
base::Status planCoreTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                           const runContext& context, runTools& tooling);
base::Status addLocalFileTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                               const runContext& context, runTools& tooling);
base::Status addNativeExtensionTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                     const runBot& bot, const runContext& context, runTools& tooling,
                                     AssembledRun& run);
base::Status addHeadlessEntryTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                   const runContext& context, runTools& tooling);
base::Status addHostedCoreTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                const runContext& context, runTools& tooling);
base::Status addContextTools(const runShape& shape, const runContext& context, runTools& tooling);
base::Status addRequestMCPTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                                const runContext& context, runTools& tooling);
base::Status addDeclaredTools(const runRequest& req, const runShape& shape, const runContext& context,
                              runTools& tooling);
// Skills and plugins.
base::Status resolveSkillManifest(const stageEnv& env, const runRequest& req, const runBot& bot, runPrompt& prompt,
                                  runSkills& skills);
base::Status addPluginBundles(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                              const runContext& context, runPrompt& prompt, runTools& tooling, runSkills& skills);
base::Status addCloudConnectors(const stageEnv& env, const runShape& shape, const runBot& bot, runTools& tooling,
                                runSkills& skills);
// Bot tools and sections.
base::Status addBotTools(const stageEnv& env, const runRequest& req, const runShape& shape, const runSkills& skills,
                         runBot& bot, runTools& tooling);
base::Status addBotPromptSections(const stageEnv& env, const runRequest& req, const runBot& bot,
                                  const runContext& context, runPrompt& prompt);
base::Status addExternalAgentsSection(const stageEnv& env, const runShape& shape, runPrompt& prompt);
// Sub-agents and the host's tools.
base::Status addAgentHostTools(const stageEnv& env, const runRequest& req, const runShape& shape,
                               const runContext& context, runTools& tooling);
// The run's tool lists, trust, order and gates.
base::Status applyToolLists(const runRequest& req, const runShape& shape, const runBot& bot, runTools& tooling);
base::Status applyUntrustedPolicy(const runBot& bot, runTools& tooling);
base::Status addSessionPromptSections(const stageEnv& env, const runRequest& req, const runShape& shape,
                                      const runTools& tooling, const runSkills& skills, runPrompt& prompt);
base::Status sortCoreToolsFirst(const runShape& shape, runTools& tooling);
base::Status gateHostTools(const stageEnv& env, const runRequest& req, const runContext& context, runTools& tooling);
base::Status applyToolOrder(const runRequest& req, const runShape& shape, const runContext& context, runTools& tooling);
base::Status addSkillAndToolGuides(const stageEnv& env, const runRequest& req, const runShape& shape,
                                   const runTools& tooling, const runSkills& skills, runPrompt& prompt);
base::Status linkCallChain(const runRequest& req, const runBot& bot, const runContext& context, runTools& tooling);
// Hosted and history.
base::Status setupCompaction(const stageEnv& env, const runRequest& req, const runShape& shape, const runTools& tooling,
                             runHistory& history);
base::Status fillRecoveryIdentity(const stageEnv& env, const runRequest& req, const runShape& shape, const runBot& bot,
                                  const runContext& context, runHistory& history);
base::Status setupHistory(const stageEnv& env, const runRequest& req, const runShape& shape, const runPrompt& prompt,
                          const runContext& context, const runTools& tooling, runHistory& history);
// What the kernel runs is taken out of the parts: every part it moves from is written.
base::Status fillKernelParams(const stageEnv& env, const runRequest& req, runShape& shape, runPrompt& prompt,
                              runContext& context, runTools& tooling, runSkills& skills, runHistory& history,
                              AssembledRun& run);
base::Status chainReleases(const runShape& shape, runContext& context, AssembledRun& run);
base::Status bindAgentHost(const stageEnv& env, const runRequest& req, const runShape& shape, const runContext& context,
                           const runTools& tooling, AssembledRun& run);

// The parts and the run the assembly returns. A failed assembly destroys them in reverse order:
// the memory context is released after the tools and history it served, before the bot.
struct runBuild {
  runBuild(const base::Context& c, const RawJSON& p, const AssembleOptions& o, std::optional<RawParamMap> decoded)
      : env{c, p, o}, request{.decoded_params = std::move(decoded)} {}
  runBuild(const runBuild&) = delete;
  runBuild& operator=(const runBuild&) = delete;

  stageEnv env;
  runRequest request;
  runShape shape;
  runPrompt prompt;
  runBot bot;
  runContext context;
  runTools tools;
  runSkills skills;
  runHistory history;
  AssembledRun run;
};

}  // namespace molvek::assembly
