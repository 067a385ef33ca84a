// Plugin bundles: the unit in which a run receives capabilities beyond its built-in tools (a
// prompt fragment, skills, tool descriptors, MCP servers, hooks, declared settings and secrets),
// their JSON forms, their validation and their normalisation into one ordered list.
//
//   MOLVEK_RETURN_IF_ERROR(ValidateCapabilityBundles(bundles));
//   std::vector<PluginBundle> ordered = NormalizeCapabilityBundles(skills, bundles);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/tools/tool.h"

namespace molvek::assembly {

// The body may arrive in Content or in Prompt, so readers go through skillEffectiveBody rather
// than either field. Normalisation drops a skill whose body is blank, even a named one.
struct PluginSkill {
  std::string Name;
  std::string Description;
  std::string Content;
  std::string Prompt;
  std::string Path;
};

struct PluginHookSpec {
  std::string Key;
  std::string Event;
  std::string EventName;  // wins over Event; both empty means PreToolUse
  std::string Matcher;
  bool Block = false;
  std::string Reason;
  std::string Source;
  std::string Feedback;
  std::string Message;
  std::string Command;
  std::string CommandWindows;  // carried, never run here
  // Being an integer, it makes a hook with 1.5 or "2" fail to decode, and the whole bundle fails
  // with it; nothing is rounded or converted.
  std::int64_t TimeoutSec = 0;  // 0 or less: 15 s
  std::string OnError;
  std::string SourcePath;  // never serialised
};

// A declared secret: no value is ever part of it. Decodes from a bare string (the name) or
// an object.
struct PluginSecret {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string Env;
};

// One type covers both transports: Command, Args and Env describe a stdio process, URL and the
// header maps an HTTP endpoint. An explicit transport settles which side is used even if both are
// filled in; without one, exactly one of URL and Command must be set.
struct PluginMCPServer {
  std::string Transport;
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
  // Loses to Headers on a shared name: Authorization "hh" here and "h" there merge to "h".
  std::map<std::string, std::string> HTTPHeaders;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  // A relative folder is resolved against the bundle's SourceDir, or the run's folder for inline
  // bundles: "tools" under "/plug" becomes "/plug/tools".
  std::string CWD;
  // An explicit false skips the server before its transport is checked, so an incomplete entry can
  // be switched off without failing validation.
  std::optional<bool> Enabled;
  // Absent counts as required: a failed discovery then fails the run. False forgives that failure,
  // but not a bad transport, a bad URL or a policy refusal.
  std::optional<bool> Required;
  std::optional<double> StartupTimeoutSec;
  std::optional<double> ToolTimeoutSec;
  std::vector<std::string> EnabledTools;
  std::vector<std::string> DisabledTools;

  // transport, else type; trimmed and lower-cased.
  std::string effectiveTransport() const;
  // http_headers, then headers over them; names trimmed, blank names dropped; nullopt when
  // both maps are empty.
  std::optional<std::map<std::string, std::string>> mergedHeaders() const;
};

// Both an input and the result of normalisation, so a value may hold untrimmed names and
// duplicates until normalizeSinglePluginBundle has run over it.
struct PluginBundle {
  std::string Name;
  std::string Version;
  std::string Description;
  std::optional<bool> Enabled;  // absent counts as enabled
  std::string Prompt;
  std::vector<PluginSkill> Skills;
  std::vector<tools::ToolDescriptor> Tools;
  // The map iterates in byte order, which decides the server a validation error names: "B" is
  // reported ahead of "a".
  std::map<std::string, PluginMCPServer> MCPServers;
  std::vector<PluginHookSpec> Hooks;
  base::RawJSON SettingsSchema;
  std::vector<PluginSecret> Secrets;
  base::RawJSON Settings;
  // Decoding leaves it empty, so whoever loads a bundle from a folder has to set it afterwards.
  std::string SourceDir;  // never serialised; empty for inline bundles

  // Tests for presence first because dereferencing an empty optional is undefined; an absent flag
  // therefore gives false.
  bool disabled() const { return Enabled.has_value() && !*Enabled; }
};

// ---- validation

base::Status ValidatePluginBundleConnectors(const PluginBundle& bundle);
base::Status ValidateCapabilityBundles(const std::vector<PluginBundle>& bundles);
base::Status validatePluginBundleMCPServers(const PluginBundle& bundle);
// Whether the server speaks stdio (else Streamable HTTP), or why it cannot be used.
base::Result<bool> resolvePluginMCPTransport(std::string_view plugin_name, std::string_view server_name,
                                             const PluginMCPServer& server);

// ---- normalisation

std::string skillEffectiveBody(const PluginSkill& skill);
// Names are matched without regard to case, so "Deploy" and "deploy" are twins. Unnamed skills are
// matched by trimmed body: "x" and " x " collapse into one.
std::string skillDedupKey(const PluginSkill& skill);
std::vector<PluginSkill> normalizePluginSkillList(const std::vector<PluginSkill>& skills);
// Drops a tool with neither name nor binding and merges names that differ by case, so "search" and
// " Search " leave "Search". Unnamed tools with different bindings stay apart.
std::vector<tools::ToolDescriptor> normalizePluginToolList(const std::vector<tools::ToolDescriptor>& list);
// Orders by the effective event, EventName before Event. A hook without either is kept and sorts
// first.
std::vector<PluginHookSpec> normalizePluginHookList(const std::vector<PluginHookSpec>& hooks);
// Blank names go, and of names equal but for case the byte-wise smallest stays: "ACCOUNT" beats
// "account".
std::vector<PluginSecret> normalizePluginSecretList(const std::vector<PluginSecret>& secrets);
std::pair<std::string, std::string> toolBindingSortKey(const tools::ToolDescriptor& d);
std::map<std::string, PluginMCPServer> normalizePluginMCPServers(const std::map<std::string, PluginMCPServer>& servers);
PluginBundle normalizeSinglePluginBundle(const PluginBundle& bundle);
// The bundle is named "skill:" plus the skill's name, or "skill:unnamed"; a skill with no body
// gives no bundle.
std::optional<PluginBundle> NormalizeStandaloneSkillToBundle(const PluginSkill& skill);
std::vector<PluginBundle> NormalizeStandaloneSkillsToBundles(const std::vector<PluginSkill>& skills);
// Plugins take precedence over standalone skills: an enabled plugin's skill shadows one of the
// same name, and a plugin called "skill:notes" hides the bundle made from skill "notes". Disabled
// plugins are left out and shadow nothing.
std::vector<PluginBundle> NormalizeCapabilityBundles(const std::vector<PluginSkill>& skills,
                                                     const std::vector<PluginBundle>& bundles);

}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::PluginSkill> {
  using T = molvek::assembly::PluginSkill;
  static constexpr std::string_view kName = "PluginSkill";
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("description", &T::Description, kOmitEmpty),
      JsonField("content", &T::Content, kOmitEmpty), JsonField("prompt", &T::Prompt, kOmitEmpty),
      JsonField("path", &T::Path, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::PluginHookSpec> {
  using T = molvek::assembly::PluginHookSpec;
  static constexpr std::string_view kName = "PluginHookSpec";
  static constexpr auto kFields = std::make_tuple(
      JsonField("key", &T::Key, kOmitEmpty), JsonField("event", &T::Event, kOmitEmpty),
      JsonField("event_name", &T::EventName, kOmitEmpty), JsonField("matcher", &T::Matcher, kOmitEmpty),
      JsonField("block", &T::Block, kOmitEmpty), JsonField("reason", &T::Reason, kOmitEmpty),
      JsonField("source", &T::Source, kOmitEmpty), JsonField("feedback", &T::Feedback, kOmitEmpty),
      JsonField("message", &T::Message, kOmitEmpty), JsonField("command", &T::Command, kOmitEmpty),
      JsonField("command_windows", &T::CommandWindows, kOmitEmpty),
      JsonField("timeout_sec", &T::TimeoutSec, kOmitEmpty), JsonField("on_error", &T::OnError, kOmitEmpty));
};

// Written by hand because a field table describes one object shape, while a secret may also be a
// bare string.
template <>
struct molvek::base::JsonCodec<molvek::assembly::PluginSecret> {
  static void Write(JsonWriter& w, const molvek::assembly::PluginSecret& v);
  // Trims the text fields while decoding. A null entry becomes a secret with an empty name, which
  // normalizePluginSecretList later drops.
  static Status Read(JsonDecoder& d, molvek::assembly::PluginSecret& v);
  static std::string TypeName() { return "assembly.PluginSecret"; }
};

template <>
struct molvek::base::JsonFields<molvek::assembly::PluginMCPServer> {
  using T = molvek::assembly::PluginMCPServer;
  static constexpr std::string_view kName = "PluginMCPServer";
  static constexpr auto kFields = std::make_tuple(
      JsonField("transport", &T::Transport, kOmitEmpty), JsonField("type", &T::Type, kOmitEmpty),
      JsonField("url", &T::URL, kOmitEmpty), JsonField("headers", &T::Headers, kOmitEmpty),
      JsonField("http_headers", &T::HTTPHeaders, kOmitEmpty), JsonField("command", &T::Command, kOmitEmpty),
      JsonField("args", &T::Args, kOmitEmpty), JsonField("env", &T::Env, kOmitEmpty),
      JsonField("cwd", &T::CWD, kOmitEmpty), JsonField("enabled", &T::Enabled, kOmitEmpty),
      JsonField("required", &T::Required, kOmitEmpty),
      JsonField("startup_timeout_sec", &T::StartupTimeoutSec, kOmitEmpty),
      JsonField("tool_timeout_sec", &T::ToolTimeoutSec, kOmitEmpty),
      JsonField("enabled_tools", &T::EnabledTools, kOmitEmpty),
      JsonField("disabled_tools", &T::DisabledTools, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::PluginBundle> {
  using T = molvek::assembly::PluginBundle;
  static constexpr std::string_view kName = "PluginBundle";
  // Only name lacks kOmitEmpty, so an empty bundle encodes as {"name":""}. These encodings also
  // break ties between bundles of equal name and version, so adding or reordering fields can
  // change which twin survives.
  static constexpr auto kFields = std::make_tuple(
      JsonField("name", &T::Name), JsonField("version", &T::Version, kOmitEmpty),
      JsonField("description", &T::Description, kOmitEmpty), JsonField("enabled", &T::Enabled, kOmitEmpty),
      JsonField("prompt", &T::Prompt, kOmitEmpty), JsonField("skills", &T::Skills, kOmitEmpty),
      JsonField("tools", &T::Tools, kOmitEmpty), JsonField("mcp_servers", &T::MCPServers, kOmitEmpty),
      JsonField("hooks", &T::Hooks, kOmitEmpty), JsonField("settings_schema", &T::SettingsSchema, kOmitEmpty),
      JsonField("secrets", &T::Secrets, kOmitEmpty), JsonField("settings", &T::Settings, kOmitEmpty));
};
