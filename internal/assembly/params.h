// The params object of agent.run, agent.start and agent.chat, decoded into its typed record.
// Members match keys in any letter case (an exact match wins); unknown keys are ignored and a
// null value leaves a member empty. Stages that need keys the record does not carry read the
// run's member map (DecodeRunParamMap), whose keys are folded as the record matches them, so
// both forms see one member under one key.
//
//   MOLVEK_ASSIGN_OR_RETURN(RunRequestWire wire, DecodeRunRequestWire(params));
//   RawParamMap raw = DecodeRunParamMap(params);      // empty when params is no object
//   RawParamMap inner = DecodeRawParamMap(tool_input); // other JSON: keys exactly as sent
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/assembly/plugin_bundle.h"
#include "internal/base/error.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/provider/config.h"
#include "internal/provider/messages.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

using base::RawJSON;

struct ApprovalPolicyWire {
  std::vector<std::string> Deny;
  std::vector<std::string> Allow;
  bool ReadOnly = false;
  std::string Reason;
  std::string Source;
};

// A skill a bot run inherits from its parent.
struct botInheritedSkill {
  std::string Name;  // always written
  std::string Description;
  std::string FilePath;
  bool DisableAutoInvocation = false;  // in the manifest, but no entry among the available skills
};

struct RunRequestWire {
  std::string Preset;
  std::string CWD;
  std::string SessionID;
  std::string SessionsDir;
  std::optional<bool> PersistSession;
  std::optional<provider::Config> Provider;
  std::optional<provider::Config> HostedProvider;
  std::string BaseURL;
  std::string APIKey;
  std::string Authorization;
  std::string ProviderType;
  std::string APIProtocol;
  std::string Model;
  std::string RequestID;
  std::map<std::string, std::string> Headers;
  RawJSON DefaultHeaders;
  RawJSON Inference;
  RawJSON PII;
  int MaxTokens = 0;
  std::optional<double> Temperature;
  int MaxTurns = 0;
  std::uint32_t ContextWindow = 0;
  std::optional<bool> CompactionEnabled;
  std::string ConfigPath;
  RawJSON HostedHistory;
  std::uint32_t ModelMaxOutputTokens = 0;
  std::string ImagesDir;
  std::uint32_t CompactionReserveTokens = 0;
  RawJSON SystemPrompt;
  std::vector<provider::Message> Messages;
  std::optional<std::string> Message;
  RawJSON Prompt;
  std::vector<tools::ToolDescriptor> Tools;
  std::vector<tools::ToolDescriptor> ExtraTools;
  std::vector<std::string> DisableTools;
  std::vector<std::string> OnlyTools;
  std::vector<std::string> BlockedToolNames;
  std::vector<std::string> DenyTools;
  bool ReadOnly = false;
  std::optional<ApprovalPolicyWire> ApprovalPolicy;
  std::vector<PluginSkill> Skills;
  std::vector<std::string> SkillDirs;
  std::vector<PluginBundle> Plugins;
  std::vector<std::string> PluginDirs;
  bool UseInstalledPlugins = false;
  std::vector<PluginHookSpec> Hooks;
  std::vector<botInheritedSkill> BotInheritedSkills;
  std::vector<std::string> NativeTools;
  bool AsyncSubAgent = false;
  RawJSON Bot;
  bool StepCheckpoint = false;
  std::string ProcessEpoch;
  std::string RecoveryKind;
  std::string RecoveryRunID;
  std::string AgentID;
  std::string ParentRunID;
  std::string ParentSessionID;
  std::string ChildID;
  std::string ChildName;
};

// json.Unmarshal of the params into a fresh record; the decoder's error on failure.
base::Result<RunRequestWire> DecodeRunRequestWire(std::string_view params);

// Each top-level member's raw JSON under its exact key; empty when params is no object.
using RawParamMap = std::map<std::string, RawJSON>;  // the tools' ParamMap
RawParamMap DecodeRawParamMap(std::string_view params);

// A key as the record's case-insensitive match sees it: ASCII letters in lower case, the
// Kelvin sign (U+212A) as k and the long s (U+017F) as s, every other byte as it is.
std::string FoldParamKey(std::string_view key);
// A run's params as members under their folded keys, decided as the record decides: of the
// members whose keys fold alike the last counts, except that a null one after another leaves
// a member the record keeps on null (a string, number or boolean) as that earlier one was.
// Empty when params is no object.
RawParamMap DecodeRunParamMap(std::string_view params);

// The raw value under key, trimmed; nullptr when absent, empty or null.
const RawJSON* RawParam(const RawParamMap& raw, std::string_view key);
// The string under key when it is a JSON string.
std::optional<std::string> RawParamString(const RawParamMap& raw, std::string_view key);
// The kind of the JSON value the text begins with; none for text that is no JSON value.
std::optional<base::JsonType> JSONKind(std::string_view value);
// Empty or null after trimming: a raw parameter that counts as absent.
bool RawIsBlank(std::string_view value);
// The value's string when it is a JSON string; none for any other value.
std::optional<std::string> JSONStringValue(std::string_view value);

// One folder of `local_knowledge_dirs`: a folder the user granted to an interactive turn.
struct LocalKnowledgeGrant {
  std::string Path;
  std::string Alias;
  std::string Status;  // "available" or "unavailable"
  std::string Identity;
};

// The run asks for request MCP servers: `mcp` is present and neither blank nor null.
bool hasRequestMCP(const RawParamMap& raw);

// The parent of a run as received (before any rewriting of a child's params).
struct parentRunProbe {
  std::string Kind;  // "sub-agent": an asynchronous sub-agent child; "cron": a scheduled bot run
  std::string ChildID;
  std::string ParentRequestID;
  std::string SessionID;
};
// The decoded `parent_run`; none when absent or undecodable.
std::optional<parentRunProbe> ProbeParentRun(const RawParamMap& raw);

// An array's string items in order (other items skipped) and true; nothing and false for
// anything that is not an array.
std::pair<std::vector<std::string>, bool> headlessStringList(const RawJSON* raw);
// The `workspace` string when it is not blank (untrimmed), else cwd.
std::string headlessWorkspace(const RawParamMap& raw, const std::string& cwd);

}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::ApprovalPolicyWire> {
  using T = molvek::assembly::ApprovalPolicyWire;
  static constexpr std::string_view kName = "ApprovalPolicyWire";
  static constexpr auto kFields =
      std::make_tuple(JsonField("deny", &T::Deny, kOmitEmpty), JsonField("allow", &T::Allow, kOmitEmpty),
                      JsonField("read_only", &T::ReadOnly, kOmitEmpty), JsonField("reason", &T::Reason, kOmitEmpty),
                      JsonField("source", &T::Source, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::LocalKnowledgeGrant> {
  using T = molvek::assembly::LocalKnowledgeGrant;
  static constexpr std::string_view kName = "LocalKnowledgeGrant";
  static constexpr auto kFields = std::make_tuple(JsonField("path", &T::Path), JsonField("alias", &T::Alias, kOmitEmpty),
                                                  JsonField("status", &T::Status),
                                                  JsonField("identity", &T::Identity, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::botInheritedSkill> {
  using T = molvek::assembly::botInheritedSkill;
  static constexpr std::string_view kName = "botInheritedSkill";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("file_path", &T::FilePath, kOmitEmpty),
      JsonField("disable_auto_invocation", &T::DisableAutoInvocation, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::RunRequestWire> {
  using T = molvek::assembly::RunRequestWire;
  static constexpr std::string_view kName = "RunRequestWire";
  static constexpr auto kFields = std::make_tuple(
      JsonField("preset", &T::Preset, kOmitEmpty), JsonField("cwd", &T::CWD, kOmitEmpty),
      JsonField("session_id", &T::SessionID, kOmitEmpty), JsonField("sessions_dir", &T::SessionsDir, kOmitEmpty),
      JsonField("persist_session", &T::PersistSession, kOmitEmpty),
      JsonField("provider", &T::Provider, kOmitEmpty), JsonField("hosted_provider", &T::HostedProvider, kOmitEmpty),
      JsonField("base_url", &T::BaseURL, kOmitEmpty), JsonField("api_key", &T::APIKey, kOmitEmpty),
      JsonField("authorization", &T::Authorization, kOmitEmpty),
      JsonField("provider_type", &T::ProviderType, kOmitEmpty),
      JsonField("api_protocol", &T::APIProtocol, kOmitEmpty), JsonField("model", &T::Model, kOmitEmpty),
      JsonField("request_id", &T::RequestID, kOmitEmpty), JsonField("headers", &T::Headers, kOmitEmpty),
      JsonField("default_headers", &T::DefaultHeaders, kOmitEmpty),
      JsonField("inference", &T::Inference, kOmitEmpty), JsonField("pii", &T::PII, kOmitEmpty),
      JsonField("max_tokens", &T::MaxTokens, kOmitEmpty), JsonField("temperature", &T::Temperature, kOmitEmpty),
      JsonField("max_turns", &T::MaxTurns, kOmitEmpty), JsonField("context_window", &T::ContextWindow, kOmitEmpty),
      JsonField("compaction_enabled", &T::CompactionEnabled, kOmitEmpty),
      JsonField("config_path", &T::ConfigPath, kOmitEmpty),
      JsonField("hosted_history", &T::HostedHistory, kOmitEmpty),
      JsonField("model_max_output_tokens", &T::ModelMaxOutputTokens, kOmitEmpty),
      JsonField("images_dir", &T::ImagesDir, kOmitEmpty),
      JsonField("compaction_reserve_tokens", &T::CompactionReserveTokens, kOmitEmpty),
      JsonField("system_prompt", &T::SystemPrompt, kOmitEmpty), JsonField("messages", &T::Messages, kOmitEmpty),
      JsonField("message", &T::Message, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("tools", &T::Tools, kOmitEmpty), JsonField("extra_tools", &T::ExtraTools, kOmitEmpty),
      JsonField("disable_tools", &T::DisableTools, kOmitEmpty), JsonField("only_tools", &T::OnlyTools, kOmitEmpty),
      JsonField("blocked_tool_names", &T::BlockedToolNames, kOmitEmpty),
      JsonField("deny_tools", &T::DenyTools, kOmitEmpty), JsonField("read_only", &T::ReadOnly, kOmitEmpty),
      JsonField("approval_policy", &T::ApprovalPolicy, kOmitEmpty), JsonField("skills", &T::Skills, kOmitEmpty),
      JsonField("skill_dirs", &T::SkillDirs, kOmitEmpty), JsonField("plugins", &T::Plugins, kOmitEmpty),
      JsonField("plugin_dirs", &T::PluginDirs, kOmitEmpty),
      JsonField("use_installed_plugins", &T::UseInstalledPlugins, kOmitEmpty),
      JsonField("hooks", &T::Hooks, kOmitEmpty), JsonField("bot_inherited_skills", &T::BotInheritedSkills, kOmitEmpty),
      JsonField("native_tools", &T::NativeTools, kOmitEmpty),
      JsonField("async_sub_agent", &T::AsyncSubAgent, kOmitEmpty), JsonField("bot", &T::Bot, kOmitEmpty),
      JsonField("step_checkpoint", &T::StepCheckpoint, kOmitEmpty),
      JsonField("process_epoch", &T::ProcessEpoch, kOmitEmpty),
      JsonField("recovery_kind", &T::RecoveryKind, kOmitEmpty),
      JsonField("recovery_run_id", &T::RecoveryRunID, kOmitEmpty), JsonField("agent_id", &T::AgentID, kOmitEmpty),
      JsonField("parent_run_id", &T::ParentRunID, kOmitEmpty),
      JsonField("parent_session_id", &T::ParentSessionID, kOmitEmpty),
      JsonField("child_id", &T::ChildID, kOmitEmpty), JsonField("child_name", &T::ChildName, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::parentRunProbe> {
  using T = molvek::assembly::parentRunProbe;
  static constexpr std::string_view kName = "parentRunProbe";
  static constexpr auto kFields = std::make_tuple(
      JsonField("kind", &T::Kind, kOmitEmpty), JsonField("child_id", &T::ChildID, kOmitEmpty),
      JsonField("parent_request_id", &T::ParentRequestID, kOmitEmpty),
      JsonField("session_id", &T::SessionID, kOmitEmpty));
};
