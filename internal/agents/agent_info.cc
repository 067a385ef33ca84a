/*
 * Builds the user-facing record of an installed agent from its metadata, its entry document and
 * its message catalogs. resolveAgentInfo drives the work: it reads the metadata, settles version,
 * id and hiding, then passes each text through resolvePackageMessage, which tries a short list of
 * locales and ends at a plain fallback. Catalogs are loaded on first use into a CatalogCache that
 * the caller owns and shares between lookups. A catalog that can't be read or decoded counts as
 * empty, so a broken translation costs only its own texts.
 */
#include "internal/agents/agent_info.h"

#include <boost/json.hpp>

#include <algorithm>

#include "internal/agents/agent_files.h"
#include "internal/agents/frontmatter.h"
#include "internal/agents/metadata.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key and a value of another type both give "", so callers treat wrongly typed metadata
// as absent.
std::string MetaString(const json::object& m, std::string_view key) {
  auto it = m.find(key);
  return it != m.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
}

std::string DefaultLocale(const json::object& meta) {
  std::string d = Trim(MetaString(meta, "default_locale"));
  return d.empty() ? "en" : d;
}

// A miss stores whatever the loader returns, even an empty catalog, so a locale without a file is
// not looked for again. The reference stays valid while the cache lives, because inserting into a
// std::map moves no existing element.
const MessageCatalog& CachedCatalog(std::string_view locale, CatalogCache& cache, const CatalogLoader& loader) {
  auto it = cache.find(locale);
  if (it == cache.end()) it = cache.emplace(std::string(locale), loader(locale)).first;
  return it->second;
}

bool Contains(std::span<const std::string_view> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool validLocaleElement(std::string_view locale) {
  // The locale becomes one element of a file path, so separators and the dot names are refused,
  // and so is a NUL, which would end the path early in a C call.
  return !locale.empty() && locale != "." && locale != ".." && locale.find('/') == std::string_view::npos &&
         locale.find('\\') == std::string_view::npos && locale.find('\0') == std::string_view::npos;
}

MessageCatalog decodeAgentMessageCatalog(std::string_view bytes) {
  MessageCatalog out;
  auto doc = base::ParseJSON(bytes);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [key, value] : doc->get_object()) {
    // A text may stand directly as the value or under "message" in an object:
    // {"a":{"message":"x"},"c":"y"} gives a=x and c=y. An object without "message" is skipped and
    // the remaining entries are still read.
    const json::value* text = &value;
    if (value.is_object()) {
      auto it = value.get_object().find("message");
      if (it == value.get_object().end()) continue;
      text = &it->value();
    }
    // Blank texts are dropped here so that a lookup moves on to the next locale instead of showing
    // nothing. The text that is kept is stored with its spaces.
    if (!text->is_string() || base::TrimSpace(text->get_string()).empty()) continue;
    out.insert_or_assign(std::string(key), std::string(text->get_string()));
  }
  return out;
}

MessageCatalog readAgentMessageCatalog(std::string_view folder, std::string_view locale) {
  // Checked before the name is joined, since the locale may come from package metadata or the
  // requested language.
  if (!validLocaleElement(locale)) return {};
  const std::string name = "_locales/" + std::string(locale) + "/messages.json";
  // In the held data folder through no link at all, this user's file only.
  if (InHeldDataFolder(folder)) {
    auto text = ReadAgentFile(base::Join(folder, name), kMaxCardFileBytes);
    return text ? decodeAgentMessageCatalog(*text) : MessageCatalog{};
  }
  // Read beneath the package folder: no link or ".." leads out of it.
  auto root = base::ConfinedDir::Open(folder);
  if (!root) return {};
  auto text = root->ReadFile(name, kMaxCardFileBytes);
  if (!text) return {};
  return decodeAgentMessageCatalog(*text);
}

std::string resolvePackageMessage(const boost::json::object& meta, std::string_view key, std::string_view fallback,
                                  std::string_view language, CatalogCache& cache, const CatalogLoader& loader) {
  // Without a key there is nothing to look up, so no catalog is loaded.
  if (key.empty()) return std::string(fallback);
  std::string locale = Trim(language);
  if (locale.empty()) locale = "en";
  // Only a hyphen splits: "zh-HK" gives "zh", while "pt_BR" has none, so find returns npos and the
  // whole string is kept.
  const std::string base_locale = locale.substr(0, locale.find('-'));
  std::vector<std::string> candidates;
  // The order is the preference: "zh-HK" with default locale "zh-CN" tries zh-HK, zh, zh-CN, en.
  // Repeats are dropped, so "en-GB" with default "en" tries just en-GB and en.
  for (const std::string& c : {locale, base_locale, DefaultLocale(meta), std::string("en")}) {
    if (!c.empty() && std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
  }
  for (const auto& c : candidates) {
    // Loads lazily: a hit in an early locale leaves the later catalogs unread.
    const MessageCatalog& catalog = CachedCatalog(c, cache, loader);
    if (auto it = catalog.find(key); it != catalog.end() && !it->second.empty()) return it->second;
  }
  return std::string(fallback);
}

std::string localizeAgentMessage(std::string_view folder, const boost::json::object& meta, std::string_view key,
                                 std::string_view fallback, std::string_view language, CatalogCache& cache) {
  const std::string dir(folder);
  // The loader refers to the local dir, which is enough because it is used only during this call.
  return resolvePackageMessage(meta, key, fallback, language, cache,
                               [&dir](std::string_view locale) { return readAgentMessageCatalog(dir, locale); });
}

TemplateCard LocalizeTemplateDisplay(std::string_view folder, const boost::json::object& meta, TemplateSpec& spec,
                                     std::string_view language) {
  // This cache lasts for one card, so the texts of the card share their catalogs and a later call
  // reads the files again.
  CatalogCache cache;
  return localizedTemplateCard(meta, spec, [&](std::string_view key, std::string_view fallback) {
    return localizeAgentMessage(folder, meta, key, fallback, language, cache);
  });
}

std::vector<boost::json::object> localizeRequiredMaterials(std::string_view folder, const boost::json::object& meta,
                                                           std::string_view language, CatalogCache& cache) {
  std::vector<json::object> out;
  auto it = meta.find("required_materials");
  if (it == meta.end() || !it->value().is_array() || it->value().get_array().empty()) return out;
  const auto& list = it->value().get_array();
  // One item that is not an object empties the whole result; the good items are not returned
  // alone.
  if (!std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_object(); })) return out;
  const std::string default_locale = DefaultLocale(meta);
  const std::string dir(folder);
  CatalogLoader loader = [&dir](std::string_view locale) { return readAgentMessageCatalog(dir, locale); };
  auto message = [&](std::string_view key, std::string_view fallback) {
    return resolvePackageMessage(meta, key, fallback, language, cache, loader);
  };
  for (const auto& item : list) {
    const json::object& m = item.get_object();
    // Starts from a copy, so fields unknown to this code, such as "required", reach the caller
    // unchanged; only the four keys set below are replaced or added.
    json::object l = m;
    const std::string id = MetaString(m, "id");
    const std::string plain_name = MetaString(m, "name");
    const std::string name_key = MetaString(m, "name_i18n_key");
    // The fallback is the plain name, or the id when there is none: an item with only id "visa" is
    // named "visa".
    const std::string name = message(name_key, plain_name.empty() ? id : plain_name);
    std::vector<std::string> names;
    auto add = [&names](std::string s) {
      if (!s.empty() && std::find(names.begin(), names.end(), s) == names.end()) names.push_back(std::move(s));
    };
    // The order of matchNames is fixed here: the shown name, the plain name, the id, then the
    // translations. Empty and repeated names are left out.
    add(name);
    add(plain_name);
    add(id);
    // Collects the name in the supported languages and the default locale, not just the requested
    // one, so a match doesn't depend on the display language. The catalogs are searched directly:
    // going through resolvePackageMessage would put a fallback in place of a missing translation.
    if (!name_key.empty()) {
      std::vector<std::string> locales(SupportedLanguages.begin(), SupportedLanguages.end());
      locales.push_back(default_locale);
      for (const auto& loc : locales) {
        const MessageCatalog& catalog = CachedCatalog(loc, cache, loader);
        if (auto t = catalog.find(name_key); t != catalog.end()) add(Trim(t->second));
      }
    }
    l["name"] = name;
    json::array match;
    for (auto& n : names) match.emplace_back(n);
    l["matchNames"] = std::move(match);
    // Both texts are always set, so an item that gives none gets an empty string.
    l["purpose"] = message(MetaString(m, "purpose_i18n_key"), MetaString(m, "purpose"));
    l["missing_message"] = message(MetaString(m, "missing_guidance_i18n_key"), MetaString(m, "missing_message"));
    out.push_back(std::move(l));
  }
  return out;
}

AgentInfo resolveAgentInfo(std::string_view agents_dir, std::string_view folder_name, std::string_view entry_file,
                           std::string_view entry_text, std::string_view language) {
  const std::string folder = base::Join(agents_dir, folder_name);
  auto [doc_name, doc_description] = summarizeAgentDoc(entry_text, folder_name);
  const json::object meta = ReadAgentMetadata(folder);
  auto s = [&meta](std::string_view key) { return MetaString(meta, key); };

  AgentInfo info;
  std::string installed = s("store_version");
  // The store's version takes precedence; "version" counts only when the metadata has no
  // store_version.
  if (installed.empty()) installed = s("version");
  info.Update = BuildCapabilityUpdateInfo(installed, s("latest_version"), s("pinned_version"),
                                          s("update_policy").empty() ? "manual" : s("update_policy"),
                                          s("last_update_check_at"), s("latest_published_at"), s("latest_changelog"));
  info.ID = s("id").empty() ? std::string(folder_name) : s("id");
  const std::string source = s("source");
  bool hidden = false;
  // An id from this list is hidden whenever the source is "builtin", even if the metadata says
  // "hidden": false.
  if (source == "builtin" && Contains(BotTemplateBuiltinAgentIDs, info.ID)) {
    hidden = true;
  } else if (auto h = meta.find("hidden"); h != meta.end() && h->value().is_bool() && h->value().get_bool()) {
    // The package's own flag counts only for a builtin source with a listed id, so a store or
    // local package can't hide itself.
    hidden = source == "builtin" && Contains(BuiltinAgentIDs, info.ID);
  }
  if (hidden) info.Hidden = true;

  // One cache serves the texts and materials below, so each locale's catalog is read at most once
  // per agent.
  CatalogCache cache;
  auto message = [&](std::string_view key, std::string_view fallback) {
    return localizeAgentMessage(folder, meta, key, fallback, language, cache);
  };
  info.CapabilityBoundary = message(s("capability_boundary_i18n_key"), Trim(s("capability_boundary")));
  if (auto it = meta.find("sample_task_i18n_keys"); it != meta.end() && it->value().is_array()) {
    for (const auto& k : it->value().get_array()) {
      // The key is its own fallback, so an untranslated task shows its key text and keeps its
      // place in the list.
      if (k.is_string()) info.SampleTasks.push_back(message(k.get_string(), k.get_string()));
    }
  }
  if (auto spec = ParseTemplateSpec(meta)) {
    info.TemplateCard = localizedTemplateCard(meta, *spec, message);
  }
  std::string name = Trim(s("name"));
  // Metadata comes first and the entry document fills in when it is blank; a translation found for
  // the i18n key then replaces either.
  if (name.empty()) name = doc_name;
  info.Name = message(s("name_i18n_key"), name);
  std::string description = Trim(s("description"));
  if (description.empty()) description = doc_description;
  info.Description = message(s("description_i18n_key"), description);
  info.RequiredMaterials = localizeRequiredMaterials(folder, meta, language, cache);

  info.DirName = std::string(folder_name);
  info.EntryFile = std::string(entry_file);
  // Any value other than "bundled-only", a missing one included, means "all".
  info.AvailableSkills = s("available_skills") == "bundled-only" ? "bundled-only" : "all";
  info.Source = source;
  info.StoreSlug = s("store_slug");
  info.StoreExpertID = s("store_expert_id");
  info.StoreVersion = s("store_version");
  // Set only for a real boolean, so an explicit false stays distinct from an absent value.
  if (auto it = meta.find("store_local_owner"); it != meta.end() && it->value().is_bool()) {
    info.StoreLocalOwner = it->value().get_bool();
  }
  info.StoreReviewStatus = s("store_review_status");
  info.StoreReviewReason = s("store_review_reason");
  info.AgentKey = s("agent_key");
  info.ScenarioKey = s("scenario_key");
  info.ContentVersion = s("content_version");
  return info;
}

}  // namespace molvek::agents
