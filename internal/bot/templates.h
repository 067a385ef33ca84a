// Bot templates: installed agent package folders that describe a ready-made specialist bot.
// ListTemplates gives the gallery; CreateFromTemplate makes a bot from one (or hands back the
// bot already made from it) with its prompt, workspace policy, capabilities, memory seed and
// bundled skills.
//
//   auto list = ListTemplates(ctx, store.get(), "en");
//   auto made = CreateFromTemplate(ctx, store.get(), {.TemplateID = "researcher"}, {});
//   if (made->Opened) ...   // the bot made from it earlier
//
// The manifest parser of the agent package code and the skill store's replacement map reach
// this file through seams (SetAgentPackageParser, SetLegacyReplacementSkills).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/bot/definition.h"
#include "internal/bot/json_fields.h"
#include "internal/bot/record.h"

namespace molvek::bot {

class Store;

// ---- the parsed template (the agent package code's TemplateSpec) ----

struct TemplateDependency {
  std::string Kind;
  std::string ID;
  std::string MinVersion;
  bool Required = false;
  std::string Reason;
};
struct TemplateToolPolicy {
  std::optional<std::vector<std::string>> OnlyTools;
  std::optional<std::vector<std::string>> DisableTools;
  std::optional<std::vector<std::string>> RequiredPermissions;
};
struct TemplateCapabilityBoundary {
  std::string Text;
  std::string TextI18nKey;
  TemplateToolPolicy Tools;
};
struct TemplateAppearance {
  std::string Shape;
  std::string Palette;
  std::string DefaultName;
  std::string DefaultNameI18nKey;
};
struct TemplateDelegation {
  std::string Description;
  std::string DescriptionI18nKey;
  bool Discoverable = false;
};
struct TemplateRoutine {
  std::string ID;
  std::string Title;
  std::string TitleI18nKey;
  std::string Prompt;
  std::string Schedule;
};
struct TemplateSpec {
  std::int64_t SchemaVersion = 0;
  std::string TemplateID;
  std::string TemplateVersion;
  std::string ContentVersion;
  std::string AgentKey;
  std::string Scope;
  std::string UpgradePolicy;
  std::vector<TemplateDependency> Dependencies;
  TemplateCapabilityBoundary CapabilityBoundary;
  std::string WorkspacePolicy;
  TemplateAppearance Appearance;
  std::string Greeting;
  std::string GreetingI18nKey;
  TemplateDelegation Delegation;
  std::string MemorySeed;
  std::vector<TemplateRoutine> SuggestedRoutines;
};
struct TemplateCard {
  std::string Responsibility;
  std::vector<std::string> Proactive;
  std::vector<std::string> Connections;
  std::string Boundary;
};

// The three services of the agent package code that templates use.
struct AgentPackageParser {
  std::function<base::Result<RawMap>(const boost::json::value&)> ParseAgentMetadataInput;
  std::function<base::Result<TemplateSpec>(const RawMap&)> ParseTemplateSpec;
  std::function<TemplateCard(const std::string& dir, const RawMap& meta, TemplateSpec& spec, std::string_view lang)>
      LocalizeTemplateDisplay;
};
// The stand-in until the agent package code registers its own: the schema 1 to 3 keys, their
// defaults and error codes, no message catalogs.
AgentPackageParser builtinAgentPackageParser();
void SetAgentPackageParser(AgentPackageParser parser);
AgentPackageParser agentPackageParser();

// The skill store's map from a legacy agent key to the SKILL.md files of the built-in skill
// packs that replace it; none registered gives an empty map.
using LegacyReplacementSkillsFunc = std::function<std::map<std::string, std::vector<std::string>>(std::string_view)>;
void SetLegacyReplacementSkills(LegacyReplacementSkillsFunc fn);

// A store that can name its built-in skills folder (the cloud-synced store).
class builtinSkillsDirStore {
 public:
  virtual ~builtinSkillsDirStore() = default;
  virtual std::string builtinSkillsDir() const = 0;
};

// ---- requests and results ----

struct TemplateCreateInput {
  std::string TemplateID;
  std::string Name;
  std::string WorkspacePath;
  bool CreateNew = false;
  std::string HandoffContext;
};
struct TemplateCreateOptions {
  std::function<bool(std::string_view dependency_id)> PluginInstalled;
};
struct TemplateCreateResult {
  bot::Bot Bot;
  bool Opened = false;
  std::vector<std::string> Warnings;
};
struct TemplateSummary {
  std::string ID;
  std::string TemplateID;
  std::string Name;
  std::string NameI18nKey;
  std::string Description;
  std::string DescriptionI18nKey;
  std::string Icon;
  std::string Shape;
  std::string Palette;
  std::string Scope;
  std::string WorkspacePolicy;
  std::string Version;
  std::string ExistingBotID;
  TemplateCard Card;
};

inline constexpr std::size_t bundledSkillFileCap = 2000;
inline constexpr std::int64_t bundledSkillByteCap = 33554432;
inline constexpr std::size_t kMaxTemplateIDBytes = 128;

base::Result<std::vector<TemplateSummary>> ListTemplates(const base::Context& ctx, Store* store, std::string_view lang);
base::Result<TemplateCreateResult> CreateFromTemplate(const base::Context& ctx, Store* store,
                                                      const TemplateCreateInput& in,
                                                      const TemplateCreateOptions& options);

// ---- parts, shared with the legacy migration and tested on their own ----

base::Result<std::string> validateTemplateID(std::string_view raw);
std::vector<std::string> templateRoots(Store* store);
struct InstalledTemplate {
  TemplateSpec spec;
  RawMap meta;
};
base::Result<InstalledTemplate> readInstalledTemplate(const std::string& dir,
                                                      const std::map<std::string, std::vector<std::string>>& repl);
bool templateCapable(const RawMap& meta);
RawMap templateMetadataView(const RawMap& meta);
bool templateBotOlder(const Bot& a, const Bot& b);
std::optional<Bot> oldestTemplateBot(const std::vector<Bot>& bots, std::string_view template_id);
// The lexical path from root to path; an error wrapping ErrInvalidInput when it leaves root.
base::Result<std::string> relativeInside(std::string_view root, std::string_view path);
// Copies a regular file (opened without following a link) to a new or truncated file.
base::Result<std::int64_t> copyRegularFile(const std::string& src, const std::string& dst);
// One entry met by walkTreeNoLinks: its folder's descriptor, its name, its path, its type bits.
struct TreeEntry {
  int dirfd;
  std::string name;
  std::string path;
  unsigned mode;
};
// Walks the folder open at dirfd (path names it in errors and entries) in byte order of
// names, a folder before its contents, never following a symbolic link (links are skipped).
base::Status walkTreeNoLinks(int dirfd, const std::string& path,
                             const std::function<base::Status(const TreeEntry&)>& fn);
// A regular file beneath dirfd opened without following a link, checked on the descriptor.
base::Result<base::File> openRegularAt(int dirfd, const std::string& name, const std::string& full);
base::Result<std::int64_t> copyOpenFile(base::File& in, const std::string& dst);
// The rest of in written to out, then out closed; how many bytes.
base::Result<std::int64_t> copyBytes(base::File& in, base::File& out);
base::Status copyBundledSkillTrees(const std::string& template_dir, const std::string& bot_dir);
base::Error bundledSkillLimitError();

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(TemplateCard, JsonField("responsibility", &T::Responsibility, kOmitEmpty),
                  JsonField("proactive", &T::Proactive, kOmitEmpty),
                  JsonField("connections", &T::Connections, kOmitEmpty),
                  JsonField("boundary", &T::Boundary, kOmitEmpty))
MOLVEK_BOT_FIELDS(TemplateCreateInput, JsonField("template_id", &T::TemplateID),
                  JsonField("name", &T::Name, kOmitEmpty), JsonField("workspace_path", &T::WorkspacePath, kOmitEmpty),
                  JsonField("create_new", &T::CreateNew, kOmitEmpty),
                  JsonField("handoff_context", &T::HandoffContext, kOmitEmpty))
MOLVEK_BOT_FIELDS(TemplateCreateResult, JsonField("bot", &T::Bot), JsonField("opened", &T::Opened),
                  JsonField("warnings", &T::Warnings, kOmitEmpty))
MOLVEK_BOT_FIELDS(TemplateSummary, JsonField("id", &T::ID), JsonField("spec_template_id", &T::TemplateID, kOmitEmpty),
                  JsonField("name", &T::Name), JsonField("name_i18n_key", &T::NameI18nKey, kOmitEmpty),
                  JsonField("description", &T::Description, kOmitEmpty),
                  JsonField("description_i18n_key", &T::DescriptionI18nKey, kOmitEmpty),
                  JsonField("icon", &T::Icon, kOmitEmpty), JsonField("shape", &T::Shape, kOmitEmpty),
                  JsonField("palette", &T::Palette, kOmitEmpty), JsonField("scope", &T::Scope),
                  JsonField("workspace_policy", &T::WorkspacePolicy), JsonField("version", &T::Version, kOmitEmpty),
                  JsonField("existing_bot_id", &T::ExistingBotID, kOmitEmpty), JsonField("card", &T::Card))
