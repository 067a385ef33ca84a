// The run being built: what AssembleRun's stages read and add to, in the order they run. Each
// stage is one member function that adds tools, prompt sections, gates or history; the list of
// stages in assemble.cc is the assembly. A stage that fails ends the assembly; what the memory
// context registered is then released with the build.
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

namespace molvek::assembly {

inline std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct runBuild {
  runBuild(const base::Context& c, const RawJSON& p, AssembleOptions& o, std::optional<RawParamMap> decoded)
      : ctx(c), raw_params(p), opts(o), decoded_params(std::move(decoded)) {}
  runBuild(const runBuild&) = delete;
  runBuild& operator=(const runBuild&) = delete;

  // Request.
  base::Status readParams();
  base::Status choosePreset();
  base::Status shapeRun();
  base::Status basePrompt();
  base::Status collectMessages();
  base::Status checkHistoryPreconditions();
  // Bot.
  base::Status resolveBot();
  base::Status rememberParent();
  // Memory and context.
  base::Status setupMemoryContext();
  base::Status chooseWorkingDir();
  base::Status grantLocalKnowledge();
  base::Status setupLearning();
  base::Status setupEventSink();
  // Core tools.
  base::Status planCoreTools();
  base::Status addLocalFileTools();
  void confinePinned(const std::vector<tools::ToolPtr>& tools, bool commands);
  base::Status addNativeExtensionTools();
  base::Status addHeadlessEntryTools();
  base::Status addHostedCoreTools();
  base::Status addContextTools();
  base::Status addRequestMCPTools();
  base::Status addDeclaredTools();
  // Skills and plugins.
  base::Status resolveSkillManifest();
  base::Status addPluginBundles();
  base::Status addCloudConnectors();
  // Bot tools and sections.
  base::Status addBotTools();
  base::Status addBotPromptSections();
  base::Status addExternalAgentsSection();
  // Sub-agents and the host's tools.
  base::Status addAgentHostTools();
  // The run's tool lists, trust, order and gates.
  base::Status applyToolLists();
  base::Status applyUntrustedPolicy();
  base::Status addSessionPromptSections();
  base::Status sortCoreToolsFirst();
  base::Status gateHostTools();
  base::Status applyToolOrder();
  base::Status addSkillAndToolGuides();
  base::Status linkCallChain();
  // Hosted and history.
  base::Status setupCompaction();
  base::Status fillRecoveryIdentity();
  base::Status setupHistory();
  base::Status fillKernelParams();
  base::Status chainReleases();
  base::Status bindAgentHost();

  const base::Context& ctx;
  const RawJSON& raw_params;
  AssembleOptions& opts;
  std::optional<RawParamMap> decoded_params;  // raw_params' members as the caller decoded them

  // Request.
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
  std::string system_prompt;
  std::string session_id;
  bool child_run = false;
  bool remembered = false;
  bool persist_session = false;
  std::vector<provider::Message> messages;
  std::optional<provider::Message> appended;

  // Bot.
  botRuntime bot_rt;
  botConversationScope scope;
  bool bot_untrusted = false;
  pinnedRoots pinned;
  std::string bot_mode;
  std::string bot_id;

  // Memory and context: released with the build when assembly fails, else when the run ends.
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

  // Tools; core_names are the tools the host tool gate may gate.
  toolList list;
  // What the stages ask of the tool call's chain; linkCallChain orders and applies it.
  pendingLink permission_link;
  pendingLink pinned_file_link;
  pendingLink pinned_command_link;
  pendingLink timeout_link;
  pendingLink host_gate_link;
  kernel::GateFunc host_unknown_check;
  kernel::GateFunc disabled_call_check;
  kernel::GateFunc starting_call_check;
  callChain call_chain;
  std::set<std::string, std::less<>> core_set;
  std::set<std::string, std::less<>> core_names;
  bool local_desktop = false;
  std::vector<std::string> extra_roots;
  std::map<std::string, tools::DispatchLookupFunc, std::less<>> mcp_identities;

  // Skills, plugins, connectors and the bot's own tools.
  runManifest skill_manifest;
  botCapabilityEnv capability_env;
  std::optional<botCapabilityResolution> bot_caps;
  runBundles bundles;
  cloudConnectorTools connectors;
  bool bot_memory_writable = false;
  bool bot_feishu = false;
  bool sub_agent_parent = false;

  // Hosted and history.
  std::optional<kernel::RunCompaction> run_compaction;
  ActiveRunMeta meta;
  std::shared_ptr<LocalStepHistory> step_history;
  std::optional<hostedHistoryRun> host_history;
  AssembledRun run;
};

}  // namespace molvek::assembly
