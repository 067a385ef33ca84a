// An installed agent as the user sees it (AgentInfo), and the package's localised texts: the
// message catalogs _locales/<locale>/messages.json, looked up for the requested locale, its
// base locale, the package's default locale and English, each catalog read once per call.
//
//   AgentInfo info = resolveAgentInfo(agents_dir, "researcher", "AGENTS.md", text, "zh-HK");
//   TemplateCard card = LocalizeTemplateDisplay(dir, meta, spec, "pt");
#pragma once

#include <boost/json/object.hpp>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/template_card.h"
#include "internal/agents/version.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

// localizeRequiredMaterials looks in these catalogs for every translated name of a material, and
// this order is the order in which they join matchNames. A language missing here contributes no
// name unless it is the package's default locale.
inline constexpr std::array<std::string_view, 5> SupportedLanguages = {"en", "zh-CN", "zh-HK", "pt", "es"};
// With source "builtin", an agent with one of these ids is hidden only if its metadata has
// "hidden": true; for ids in neither list the flag has no effect.
inline constexpr std::array<std::string_view, 7> BuiltinAgentIDs = {
    "5c111000-0000-4000-8000-000000000001", "5c111000-0000-4000-8000-000000000002",
    "5c111000-0000-4000-8000-000000000010", "5c111000-0000-4000-8000-000000000011",
    "5c111000-0000-4000-8000-000000000012", "5c111000-0000-4000-8000-000000000013",
    "5c111000-0000-4000-8000-000000000014"};
// With source "builtin", these are hidden whatever their metadata flag says. This list is tested
// before BuiltinAgentIDs.
inline constexpr std::array<std::string_view, 5> BotTemplateBuiltinAgentIDs = {
    "5c111000-0000-4000-8000-000000000110", "5c111000-0000-4000-8000-000000000111",
    "5c111000-0000-4000-8000-000000000112", "5c111000-0000-4000-8000-000000000113",
    "5c111000-0000-4000-8000-000000000114"};

// Key -> text (non-blank texts only, untrimmed).
using MessageCatalog = std::map<std::string, std::string, std::less<>>;
// Locale -> its catalog, for one top-level call.
using CatalogCache = std::map<std::string, MessageCatalog, std::less<>>;
using CatalogLoader = std::function<MessageCatalog(std::string_view locale)>;

// Filled by resolveAgentInfo and written as JSON through the JsonFields specialisation below, so a
// new field needs a line there to be written.
struct AgentInfo {
  // The type is qualified because the member's own name hides it inside the struct. Set only when
  // ParseTemplateSpec accepts the metadata.
  std::optional<agents::TemplateCard> TemplateCard;
  // The metadata's id, or the folder name when it has none, so it can differ from DirName.
  std::string ID;
  std::string Name;
  std::string Description;
  std::string DirName;
  std::string EntryFile;
  std::string AvailableSkills;
  std::string Source;
  std::string StoreSlug;
  std::string StoreExpertID;
  // Only the metadata's store_version; the installed version in Update also falls back to
  // "version", so the two can differ.
  std::string StoreVersion;
  std::optional<bool> StoreLocalOwner;
  std::string StoreReviewStatus;
  std::string StoreReviewReason;
  std::string AgentKey;
  std::string ScenarioKey;
  std::string ContentVersion;
  // Copies of the metadata objects with name, matchNames, purpose and missing_message resolved.
  // Empty when the list is missing or holds anything but objects.
  std::vector<boost::json::object> RequiredMaterials;
  std::vector<std::string> SampleTasks;
  std::string CapabilityBoundary;
  // Either true or unset: a visible agent has no value here, not false.
  std::optional<bool> Hidden;
  std::optional<CapabilityUpdateInfo> Update;
};

// Whether locale can name a folder of _locales: one plain path element.
bool validLocaleElement(std::string_view locale);
// Bytes that are not a JSON object give an empty catalog, with no error to tell them from an empty
// file.
MessageCatalog decodeAgentMessageCatalog(std::string_view bytes);
// Empty also for a refused locale, a missing file or one over the size limit.
MessageCatalog readAgentMessageCatalog(std::string_view folder, std::string_view locale);
// Never fails: the fallback is returned when no candidate locale has a non-empty text. The loader
// runs only for locales not yet in cache, so a cache must not be shared between packages: its keys
// hold the locale but not the folder.
std::string resolvePackageMessage(const boost::json::object& meta, std::string_view key, std::string_view fallback,
                                  std::string_view language, CatalogCache& cache, const CatalogLoader& loader);
// resolvePackageMessage with a loader that reads the catalogs of this folder; use one cache per
// folder.
std::string localizeAgentMessage(std::string_view folder, const boost::json::object& meta, std::string_view key,
                                 std::string_view fallback, std::string_view language, CatalogCache& cache);
TemplateCard LocalizeTemplateDisplay(std::string_view folder, const boost::json::object& meta, TemplateSpec& spec,
                                     std::string_view language);
// Returns the items in metadata order. The caller's cache may already hold catalogs of the same
// folder and is filled further.
std::vector<boost::json::object> localizeRequiredMaterials(std::string_view folder, const boost::json::object& meta,
                                                           std::string_view language, CatalogCache& cache);
// entry_text is the content already read from entry_file; this call records the file's name but
// does not open it.
AgentInfo resolveAgentInfo(std::string_view agents_dir, std::string_view folder_name, std::string_view entry_file,
                           std::string_view entry_text, std::string_view language);

}  // namespace molvek::agents

// Specialised outside molvek::agents because a specialisation must stand in a namespace enclosing
// the template's own.
template <>
struct molvek::base::JsonFields<molvek::agents::AgentInfo> {
  using T = molvek::agents::AgentInfo;
  static constexpr std::string_view kName = "AgentInfo";
  // The order here is the order in the JSON. Fields without kOmitEmpty, such as id and name, are
  // written even when empty. For an optional, empty means unset: storeLocalOwner set to false
  // still appears.
  static constexpr auto kFields = std::make_tuple(
      JsonField("templateCard", &T::TemplateCard, kOmitEmpty), JsonField("id", &T::ID), JsonField("name", &T::Name),
      JsonField("description", &T::Description), JsonField("dirName", &T::DirName),
      JsonField("entryFile", &T::EntryFile), JsonField("availableSkills", &T::AvailableSkills),
      JsonField("source", &T::Source, kOmitEmpty), JsonField("storeSlug", &T::StoreSlug, kOmitEmpty),
      JsonField("storeExpertId", &T::StoreExpertID, kOmitEmpty),
      JsonField("storeVersion", &T::StoreVersion, kOmitEmpty),
      JsonField("storeLocalOwner", &T::StoreLocalOwner, kOmitEmpty),
      JsonField("storeReviewStatus", &T::StoreReviewStatus, kOmitEmpty),
      JsonField("storeReviewReason", &T::StoreReviewReason, kOmitEmpty),
      JsonField("agentKey", &T::AgentKey, kOmitEmpty), JsonField("scenarioKey", &T::ScenarioKey, kOmitEmpty),
      JsonField("contentVersion", &T::ContentVersion, kOmitEmpty),
      JsonField("requiredMaterials", &T::RequiredMaterials, kOmitEmpty),
      JsonField("sampleTasks", &T::SampleTasks, kOmitEmpty),
      JsonField("capabilityBoundary", &T::CapabilityBoundary, kOmitEmpty), JsonField("hidden", &T::Hidden, kOmitEmpty),
      JsonField("update", &T::Update, kOmitEmpty));
};
