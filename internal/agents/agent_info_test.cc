/*
 * Checks how an agent's shown fields and localised texts are chosen. The Localisation tests go
 * from the lookup order, with a loader that records its calls, to catalog files on disk and the
 * names of required materials. The AgentInfoTest cases run resolveAgentInfo on small packages
 * written to a temporary folder, and the last one goes through the bot template listing. That last
 * test replaces the package parser used by the bot code and puts the builtin one back at its end.
 */
#include "internal/agents/agent_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agents/install.h"
#include "internal/base/json_reader.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/bot/store.h"
#include "internal/bot/templates.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// The parse result is dereferenced unchecked, so the text must be a valid JSON object.
json::object Obj(std::string_view text) { return base::ParseJSON(text)->get_object(); }

TEST(Localisation, CandidateOrderAndOneLoadPerLocale) {
  std::vector<std::string> loads;
  CatalogLoader loader = [&](std::string_view locale) {
    // Records each call, which makes both the candidate order and the effect of the cache visible.
    loads.emplace_back(locale);
    MessageCatalog c;
    if (locale == "en") c["k"] = "english";
    if (locale == "zh-CN") c["cn"] = "简体";
    return c;
  };
  // The spaces check that the default locale is trimmed before it becomes a candidate.
  const json::object meta = Obj(R"({"default_locale":" zh-CN "})");
  CatalogCache cache;
  // Only "en" has the key, so all four candidates are loaded on the way to it.
  EXPECT_EQ(resolvePackageMessage(meta, "k", "fb", "zh-HK", cache, loader), "english");
  EXPECT_THAT(loads, ElementsAre("zh-HK", "zh", "zh-CN", "en"));
  // Found in the third candidate, zh-CN, by way of the package's default locale.
  EXPECT_EQ(resolvePackageMessage(meta, "cn", "fb", "zh-HK", cache, loader), "简体");
  EXPECT_EQ(resolvePackageMessage(meta, "none", "fb", "zh-HK", cache, loader), "fb");
  EXPECT_EQ(loads.size(), 4u);  // the cache served every later lookup
  EXPECT_EQ(resolvePackageMessage(meta, "", "fb", "pt", cache, loader), "fb");
  EXPECT_EQ(loads.size(), 4u);  // an empty key loads nothing

  // Each row gives the locales expected to be loaded for a key that no catalog has, which forces
  // the whole list to be tried. "pt_BR" stays whole because only a hyphen splits, and "en-GB" with
  // default "en" shows repeats being dropped.
  struct Case {
    const char* language;
    const char* default_locale;
    std::vector<std::string> want;
  } cases[] = {
      {" pt ", "", {"pt", "en"}},
      {"", "", {"en"}},
      {"pt_BR", "es", {"pt_BR", "es", "en"}},
      {"en-GB", "en", {"en-GB", "en"}},
  };
  for (const auto& c : cases) {
    loads.clear();
    // A fresh cache for each row; a shared one would hide loads already made by earlier rows.
    CatalogCache fresh;
    json::object m;
    m["default_locale"] = c.default_locale;
    resolvePackageMessage(m, "missing", "", c.language, fresh, loader);
    EXPECT_EQ(loads, c.want) << c.language;
  }
}

TEST(Localisation, CatalogFilesAndHostileLocales) {
  testutil::TempDir dir;
  // One entry per case of the decoder: a text with spaces, a blank one, a direct string, a number,
  // an object without "message" and an array. Only a and c are to survive.
  dir.WriteFile("pkg/_locales/pt/messages.json",
                R"({"a":{"message":" spaced "},"b":{"message":"  "},"c":"direct","d":7,"e":{"text":"x"},"f":["y"]})");
  dir.WriteFile("pkg/_locales/en/messages.json", R"({"b":"from en"})");
  // The text alone is 1 MiB, and the JSON around it makes the file slightly larger; the reader is
  // expected to refuse it for its size.
  dir.WriteFile("pkg/_locales/big/messages.json", "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}");
  dir.WriteFile("secret/messages.json", R"({"a":"leaked"})");
  dir.WriteFile("pkg/_locales/xx/not-a-catalog", "");
  // "link" is a valid locale element, so the name check lets it through; it is the confined read
  // beneath the package that must refuse to follow it out to the other folder.
  ASSERT_EQ(symlink(dir.Join("secret").c_str(), dir.Join("pkg/_locales/link").c_str()), 0);
  const std::string pkg = dir.Join("pkg");
  MessageCatalog pt = readAgentMessageCatalog(pkg, "pt");
  EXPECT_EQ(pt, (MessageCatalog{{"a", " spaced "}, {"c", "direct"}}));
  // The refusals come at different steps: "", ".", ".." and the names with a slash fail the name
  // check, "link" and "big" fail on reading, and "xx" is a folder without messages.json.
  for (const char* bad : {"", ".", "..", "../secret", "/abs", "link", "big", "xx", "a/b"}) {
    EXPECT_TRUE(readAgentMessageCatalog(pkg, bad).empty()) << bad;
  }
  CatalogCache cache;
  const json::object meta;
  EXPECT_EQ(localizeAgentMessage(pkg, meta, "b", "fb", "pt", cache), "from en");  // a blank text falls through
  CatalogCache cache2;
  // The refused locale yields an empty catalog, not an error, so the lookup goes on to "en".
  EXPECT_EQ(localizeAgentMessage(pkg, meta, "b", "fb", "../secret", cache2), "from en");
  EXPECT_TRUE(decodeAgentMessageCatalog("null").empty());
  EXPECT_TRUE(decodeAgentMessageCatalog("[1]").empty());
}

TEST(Localisation, RequiredMaterialsMatchNames) {
  testutil::TempDir dir;
  dir.WriteFile("agents/a/_locales/en/messages.json", R"({"mat":"Passport","why":"To travel"})");
  dir.WriteFile("agents/a/_locales/zh-CN/messages.json", R"({"mat":" 护照 "})");
  dir.WriteFile("agents/a/_locales/pt/messages.json", R"({"mat":"Passport"})");
  // The first item has keys with translations and an unknown field "extra"; the second has keys
  // that no catalog holds, so it must rest on its fallbacks.
  dir.WriteFile("agents/a/molvek-agent.json", R"({"default_locale":"zh-CN","required_materials":[
      {"id":"passport","name":"passport doc","name_i18n_key":"mat","purpose":"p","purpose_i18n_key":"why",
       "missing_message":"bring it","required":true,"extra":1},
      {"id":"visa","purpose":"p2","name_i18n_key":"none","missing_guidance_i18n_key":"none","required":false}]})");
  AgentInfo info = resolveAgentInfo(dir.Join("agents"), "a", "AGENTS.md", "", "pt");
  ASSERT_EQ(info.RequiredMaterials.size(), 2u);
  const json::object& m = info.RequiredMaterials[0];
  EXPECT_EQ(m.at("name"), "Passport");
  // Traced for "pt": the shown name Passport, the plain name, the id, then the translations. The
  // en and pt texts repeat Passport and are dropped; the zh-CN text is added once, trimmed.
  EXPECT_EQ(json::value(m.at("matchNames")), base::ParseJSON(R"(["Passport","passport doc","passport","护照"])").value());
  // The pt catalog has no "why", so the purpose comes from en.
  EXPECT_EQ(m.at("purpose"), "To travel");
  EXPECT_EQ(m.at("missing_message"), "bring it");
  EXPECT_EQ(m.at("extra"), 1);
  const json::object& v = info.RequiredMaterials[1];
  EXPECT_EQ(v.at("name"), "visa");  // no name: the id
  EXPECT_EQ(json::value(v.at("matchNames")), base::ParseJSON(R"(["visa"])").value());
}

// Covers three kinds of package: metadata without translations, no metadata at all, and a store
// package with translations. The table at the end covers the hiding rule.
TEST(AgentInfoTest, FieldsFallbacksAndHiding) {
  testutil::TempDir dir;
  const std::string agents = dir.Join("agents");
  dir.WriteFile("agents/plain/molvek-agent.json", R"({"name":"  Named  ","version":"1.0","store_local_owner":false})");
  dir.WriteFile("agents/nometa/x", "");
  dir.WriteFile("agents/loc/molvek-agent.json", R"({"id":"loc-id","name":"N","name_i18n_key":"n",
      "description_i18n_key":"d","capability_boundary":" B ","sample_task_i18n_keys":["t1","t2"],
      "source":"store","store_version":"2","latest_version":"3","hidden":true,"agent_key":"k"})");
  dir.WriteFile("agents/loc/_locales/es/messages.json", R"({"n":"Nombre","d":"Descripción","t1":"Tarea"})");
  auto info = resolveAgentInfo(agents, "plain", "AGENTS.md", "# Heading\nText", "en");
  EXPECT_EQ(info.ID, "plain");
  EXPECT_EQ(info.Name, "Named");
  EXPECT_EQ(info.Description, "Text");
  // Compares the whole text, so it fixes the field order and shows which unset fields are left
  // out. storeLocalOwner appears although it is false, because it was set.
  EXPECT_EQ(*base::ToJSON(info),
            R"({"templateCard":{},"id":"plain","name":"Named","description":"Text","dirName":"plain","entryFile":"AGENTS.md",)"
            R"("availableSkills":"all","storeLocalOwner":false,)"
            R"("update":{"installedVersion":"1.0","updatePolicy":"manual","updateAvailable":false}})");
  // Without metadata the name comes from the document: the front matter name wins over the
  // heading. The two calls further down show the heading used next, and the folder name when there
  // is neither.
  auto bare = resolveAgentInfo(agents, "nometa", "CLAUDE.md", "---\nname: FM\n---\n# H", "en");
  EXPECT_EQ(bare.Name, "FM");
  // No version is known, so there is no update record.
  EXPECT_FALSE(bare.Update);
  EXPECT_EQ(resolveAgentInfo(agents, "nometa", "CLAUDE.md", "plain words", "en").Name, "nometa");
  EXPECT_EQ(resolveAgentInfo(agents, "nometa", "CLAUDE.md", "# Head\nx", "en").Name, "Head");

  // "es-MX" has no catalog of its own, so the texts come from its base locale "es".
  auto loc = resolveAgentInfo(agents, "loc", "AGENTS.md", "", "es-MX");
  EXPECT_EQ(loc.ID, "loc-id");
  EXPECT_EQ(loc.Name, "Nombre");
  EXPECT_EQ(loc.Description, "Descripción");
  EXPECT_EQ(loc.CapabilityBoundary, "B");
  // t2 has no translation and shows as its own key.
  EXPECT_THAT(loc.SampleTasks, ElementsAre("Tarea", "t2"));
  EXPECT_FALSE(loc.Hidden);  // a store agent's hidden flag has no effect
  ASSERT_TRUE(loc.Update);
  EXPECT_TRUE(loc.Update->updateAvailable);
  ASSERT_TRUE(loc.TemplateCard);  // version 2 metadata parses as a template
  // The card keeps the spaces of the metadata text, while CapabilityBoundary above is trimmed.
  EXPECT_EQ(loc.TemplateCard->Boundary, " B ");

  // The first two rows use a bot template id: hidden for a builtin source despite "hidden": false,
  // and not hidden for a local one. The others show that the flag needs a builtin source and a
  // listed id together; the id ending in 03 is in neither list.
  struct Case {
    const char* meta;
    bool hidden;
  } cases[] = {
      {R"({"id":"5c111000-0000-4000-8000-000000000110","source":"builtin","hidden":false})", true},
      {R"({"id":"5c111000-0000-4000-8000-000000000110","source":"local"})", false},
      {R"({"id":"5c111000-0000-4000-8000-000000000012","source":"builtin","hidden":true})", true},
      {R"({"id":"5c111000-0000-4000-8000-000000000012","source":"builtin"})", false},
      {R"({"id":"5c111000-0000-4000-8000-000000000003","source":"builtin","hidden":true})", false},
      {R"({"id":"5c111000-0000-4000-8000-000000000012","source":"store","hidden":true})", false},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each row, which works because resolveAgentInfo reads the
    // metadata anew on each call.
    dir.WriteFile("agents/h/molvek-agent.json", c.meta);
    EXPECT_EQ(resolveAgentInfo(agents, "h", "AGENTS.md", "", "en").Hidden.value_or(false), c.hidden) << c.meta;
  }
}

TEST(AgentInfoTest, BotTemplateListingShowsTheLocalisedCard) {
  base::testenv::ScopedEnv master{"MOLVEK_VAULT_MASTER_KEY",
                                  "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  testutil::TempDir dir;
  dir.WriteFile("agents/guide/molvek-agent.json", R"({"schema_version":3,"id":"guide-tpl","version":"1.0",
      "source":"builtin","name":"Guide","name_i18n_key":"name","default_locale":"en",
      "capability_boundary":"Only reads","capability_boundary_i18n_key":"boundary",
      "delegation":{"description":"Guides you","description_i18n_key":"desc"},
      "dependencies":[{"kind":"connector","id":"gmail"},{"kind":"skill","id":"style"},{"kind":"plugin","id":"cal"}],
      "suggested_routines":[{"id":"daily","title_i18n_key":"daily","prompt":"p","schedule":"0 9 * * *"},
                            {"id":"weekly","title_i18n_key":"missing","prompt":"p","schedule":"0 9 * * 1"}],
      "bot_card":{"findings_i18n_key":"finds","connections":" and the web "}})");
  dir.WriteFile("agents/guide/AGENTS.md", "# Guide\nYou guide.");
  // The catalog is for "zh" while the listing asks for "zh-CN", so the texts are found through the
  // base locale.
  dir.WriteFile("agents/guide/_locales/zh/messages.json",
                R"({"name":"向导","desc":"为你引路","boundary":"只读","daily":"每日简报","finds":"发现"})");
  // Must come before ListTemplates, so that the listing uses the agents package's own parsing and
  // localisation.
  InstallBotPackageServices();
  auto store = bot::NewLocalDirStore(dir.Join("agents"));
  auto list = bot::ListTemplates(base::Background(), store.get(), "zh-CN");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  const bot::TemplateCard& card = (*list)[0].Card;
  EXPECT_EQ(card.Responsibility, "为你引路");
  EXPECT_EQ(card.Boundary, "只读");
  // The weekly routine's title key has no translation, so its id stands in; the localised findings
  // text comes after the routines.
  EXPECT_THAT(card.Proactive, ElementsAre("每日简报", "weekly", "发现"));
  // The connector and the plugin are listed but the skill "style" is not; the card's own
  // connections text follows, trimmed.
  EXPECT_THAT(card.Connections, ElementsAre("gmail", "cal", "and the web"));
  // The metadata check is the real one now: a bad tag list is refused with its code.
  dir.WriteFile("agents/bad/molvek-agent.json", R"({"schema_version":3,"id":"b","version":"1","tags":"x"})");
  auto again = bot::ListTemplates(base::Background(), store.get(), "en");
  ASSERT_TRUE(again);
  // The refused package is left out and the listing still succeeds with the good one.
  EXPECT_EQ(again->size(), 1u);
  // The installed parser would otherwise stay in place for later tests in the same process.
  bot::SetAgentPackageParser(bot::builtinAgentPackageParser());
}

}  // namespace
}  // namespace molvek::agents
