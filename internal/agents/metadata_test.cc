/*
 * Exercises metadata reading, writing and input parsing, entry file and folder lookup, and the
 * package guard on real files in temporary folders. Most tests walk a table of JSON texts and
 * compare parsed values, which ignores the order of members; the writer's layout is pinned byte
 * for byte instead. The guard tests share one process-wide slot, so each sets it up itself and
 * empties it before ending. The last two tests put the writer under stress, from two threads and
 * from a child process killed at work, and require that the file parses afterwards.
 */
#include "internal/agents/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "internal/agents/package_guard.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/bot/state.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

// Takes valid JSON only: the parse result is dereferenced without a check, so broken text belongs
// in files or in ParseJSON calls that are tested.
json::value J(std::string_view text) { return *base::ParseJSON(text); }

TEST(AgentMetadata, WriteIsStableSortedAndUnescaped) {
  testutil::TempDir dir;
  // The keys are out of order at both levels, so the sorting must reach nested objects. Empty
  // arrays and objects stay on one line while filled ones are spread by two spaces a level, and &
  // < > are written as they are.
  json::object rec = J(R"({"z":{"b":[1,{}],"a":"x & <y>"},"name":"N","e":[],"n":2.5})").get_object();
  ASSERT_TRUE(WriteAgentMetadata(dir.Path(), rec));
  const std::string want =
      "{\n  \"e\": [],\n  \"n\": 2.5,\n  \"name\": \"N\",\n  \"z\": {\n    \"a\": \"x & <y>\",\n    \"b\": [\n"
      "      1,\n      {}\n    ]\n  }\n}";
  EXPECT_EQ(dir.ReadFile("molvek-agent.json"), want);
  // Reading and rewriting an unchanged record gives the same bytes.
  json::object again = J(dir.ReadFile("molvek-agent.json")).get_object();
  ASSERT_TRUE(WriteAgentMetadata(dir.Path(), again));
  EXPECT_EQ(dir.ReadFile("molvek-agent.json"), want);
  auto left = base::ReadDir(dir.Path());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);  // no temporary file stays behind
}

TEST(AgentMetadata, ReadPrefersCurrentNameEvenWhenBroken) {
  // A current file that exists wins even when it holds null, an array, a number or broken text:
  // the result is then an empty record, not the legacy one. Just a missing current file lets the
  // legacy file be read, and that record gains an empty description.
  struct Case {
    const char* current;  // nullptr: no molvek-agent.json
    const char* legacy;
    const char* want;
  } cases[] = {
      {nullptr, R"({"name":"old"})", R"({"name":"old","description":""})"},
      {"null", R"({"name":"old"})", "{}"},
      {"[1]", R"({"name":"old"})", "{}"},
      {"{broken", R"({"name":"old"})", "{}"},
      {"3", nullptr, "{}"},
      {nullptr, nullptr, "{}"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.current) dir.WriteFile("molvek-agent.json", c.current);
    if (c.legacy) dir.WriteFile("wembra-agent.json", c.legacy);
    EXPECT_EQ(json::value(ReadAgentMetadata(dir.Path())), J(c.want)) << (c.current ? c.current : "-");
  }
  testutil::TempDir dir;
  dir.WriteFile("wembra-agent.json", R"({"name":"old"})");
  // Reading and writing back is how a legacy record moves on: the write goes to the current name
  // and leaves the legacy file byte for byte as it was.
  ASSERT_TRUE(WriteAgentMetadata(dir.Path(), ReadAgentMetadata(dir.Path())));
  EXPECT_EQ(dir.ReadFile("wembra-agent.json"), R"({"name":"old"})");
  EXPECT_THAT(dir.ReadFile("molvek-agent.json"), HasSubstr("\"old\""));
}

TEST(AgentMetadata, ReadRules) {
  // The reader is lenient: a field of the wrong type is dropped, unknown keys stay, and a missing
  // name or description becomes "". An unknown available_skills string turns into "all" and an
  // unknown update_policy into "manual", while a null available_skills is dropped. The exception
  // is required_materials: one entry without its required flag empties the whole record, name
  // included.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"schema_version":2.0})", R"({"schema_version":2,"name":"","description":""})"},
      {R"({"schema_version":2.5})", R"({"name":"","description":""})"},
      {R"({"schema_version":0,"x":1})", R"({"schema_version":0,"x":1,"name":"","description":""})"},
      {R"({"schema_version":"3"})", R"({"name":"","description":""})"},
      {R"({"available_skills":"Bundled-Only"})", R"({"available_skills":"all","name":"","description":""})"},
      {R"({"available_skills":"bundled-only"})", R"({"available_skills":"bundled-only","name":"","description":""})"},
      {R"({"available_skills":null})", R"({"name":"","description":""})"},
      {R"({"update_policy":"auto"})", R"({"update_policy":"manual","name":"","description":""})"},
      {R"({"update_policy":"locked"})", R"({"update_policy":"locked","name":"","description":""})"},
      {R"({"source":"Store","store_review_status":"approved"})", R"({"name":"","description":""})"},
      {R"({"source":"builtin","store_review_status":"published"})",
       R"({"source":"builtin","store_review_status":"published","name":"","description":""})"},
      {R"({"hidden":false,"store_local_owner":"yes"})", R"({"name":"","description":""})"},
      {R"({"hidden":true,"store_local_owner":false})",
       R"({"hidden":true,"store_local_owner":false,"name":"","description":""})"},
      {R"({"name":5,"description":" d "})", R"({"name":"","description":" d "})"},
      {R"({"id":7,"agent_key":" k ","tags":"a","permissions":["p",1]})",
       R"({"agent_key":" k ","permissions":["p",1],"name":"","description":""})"},
      {R"({"sample_task_i18n_keys":["a",1,"b"]})", R"({"sample_task_i18n_keys":["a","b"],"name":"","description":""})"},
      {R"({"role_kind":"x","revision":null})", R"({"role_kind":"x","revision":null,"name":"","description":""})"},
      {R"({"name":"n","required_materials":[{"id":"x","name":"X","purpose":"p","missing_message":"m"}]})", "{}"},
      {R"({"required_materials":[{"id":" x ","name":" X ","purpose":"p","missing_guidance_i18n_key":"k","required":true,"extra":1}]})",
       R"({"required_materials":[{"id":"x","name":"X","purpose":"p","missing_guidance_i18n_key":"k","required":true,"extra":1}],"name":"","description":""})"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    dir.WriteFile("molvek-agent.json", c.in);
    // Boost.JSON does not hold a double equal to an integer, so the 2.0 row passes only if
    // schema_version really comes back as the integer 2.
    EXPECT_EQ(json::value(ReadAgentMetadata(dir.Path())), J(c.want)) << c.in;
  }
}

TEST(AgentMetadata, InputValidation) {
  // Input is judged more strictly than a stored file: a bad field refuses the whole record with
  // its own code. A schema_version of 0 survives the reader but is refused here. Rows with two bad
  // fields pin which check comes first, for example schema_version before tags and icon before
  // tags. On success agent_key is trimmed, " k " to "k", while name keeps its blanks and may be
  // null.
  struct Case {
    const char* in;
    const char* code;  // "" for success
    const char* want;  // the stored record on success
  } cases[] = {
      {"null", "AGENTS_INVALID_METADATA", ""},
      {"[]", "AGENTS_INVALID_METADATA", ""},
      {R"({"schema_version":2.0,"agent_key":" k ","name":" n ","x":[1]})", "",
       R"({"schema_version":2,"agent_key":"k","name":" n ","x":[1]})"},
      {R"({"name":null})", "", R"({"name":null})"},
      {R"({"schema_version":2.5})", "AGENTS_INVALID_SCHEMA_VERSION", ""},
      {R"({"schema_version":0})", "AGENTS_INVALID_SCHEMA_VERSION", ""},
      {R"({"schema_version":-1})", "AGENTS_INVALID_SCHEMA_VERSION", ""},
      {R"({"schema_version":true,"tags":"a"})", "AGENTS_INVALID_SCHEMA_VERSION", ""},
      {R"({"tags":["a",1]})", "AGENTS_INVALID_TAG", ""},
      {R"({"tags":"a"})", "AGENTS_INVALID_TAGS", ""},
      {R"({"permissions":{}})", "AGENTS_INVALID_PERMISSIONS", ""},
      {R"({"permissions":[null]})", "AGENTS_INVALID_PERMISSION", ""},
      {R"({"sample_task_i18n_keys":[" a "]})", "", R"({"sample_task_i18n_keys":[" a "]})"},
      {R"({"sample_task_i18n_keys":"a"})", "AGENTS_INVALID_SAMPLE_TASK_I18N_KEYS", ""},
      {R"({"sample_task_i18n_keys":[1]})", "AGENTS_INVALID_SAMPLE_TASK_I18N_KEY", ""},
      {R"({"capability_boundary_i18n_key":1,"name":2})", "AGENTS_INVALID_CAPABILITY_BOUNDARY_I18N_KEY", ""},
      {R"({"scenario_key":1,"agent_key":2})", "AGENTS_INVALID_SCENARIO_KEY", ""},
      {R"({"default_locale":false})", "AGENTS_INVALID_DEFAULT_LOCALE", ""},
      {R"({"icon":1,"tags":1})", "AGENTS_INVALID_ICON", ""},
      {R"({"description":1,"version":1})", "AGENTS_INVALID_DESCRIPTION", ""},
      {R"({"available_skills":"All"})", "AGENTS_INVALID_AVAILABLE_SKILLS", ""},
      {R"({"available_skills":" all"})", "AGENTS_INVALID_AVAILABLE_SKILLS", ""},
      {R"({"available_skills":"bundled-only","source":"x","revision":3})", "",
       R"({"available_skills":"bundled-only","source":"x","revision":3})"},
      {R"({"required_materials":{}})", "AGENTS_INVALID_REQUIRED_MATERIALS", ""},
      {R"({"required_materials":[]})", "", R"({"required_materials":[]})"},
  };
  for (const auto& c : cases) {
    auto got = ParseAgentMetadataInput(J(c.in));
    if (std::string_view(c.code).empty()) {
      // ASSERT leaves the test at once, so a failed result is never dereferenced on the next line.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(json::value(*got), J(c.want)) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(ErrorCode(got.error()), c.code) << c.in;
      // These errors carry no separate wording: the message is the code itself, unlike the guard's
      // refusal, which has a sentence of its own.
      EXPECT_EQ(got.error().Message(), c.code) << c.in;
    }
  }
}

TEST(AgentMetadata, RequiredMaterials) {
  // The members of a valid entry except its id, without braces, so a row can put any id, or none,
  // in front of them.
  const std::string ok = R"("name":"N","purpose":"P","missing_message":"M","required":false)";
  // A missing or non-string id has its own code, while a blank one falls under the general code.
  // Ids are compared after trimming, so "x" and " x " in one list are duplicates. The required
  // flag must be a boolean and has no default. For the name, purpose and missing message, an i18n
  // key can stand in for the text.
  struct Case {
    std::string in;
    const char* code;
  } cases[] = {
      {"[1]", "AGENTS_INVALID_REQUIRED_MATERIAL"},
      {"[null]", "AGENTS_INVALID_REQUIRED_MATERIAL"},
      {"[{" + ok + "}]", "AGENTS_INVALID_REQUIRED_MATERIAL_ID"},
      {R"([{"id":3,)" + ok + "}]", "AGENTS_INVALID_REQUIRED_MATERIAL_ID"},
      {R"([{"id":" ",)" + ok + "}]", "AGENTS_INVALID_REQUIRED_MATERIAL"},
      {R"([{"id":"x",)" + ok + R"(},{"id":" x ",)" + ok + "}]", "AGENTS_INVALID_REQUIRED_MATERIAL"},
      {R"([{"id":"x","name":"N","purpose":"P","missing_message":"M"}])", "AGENTS_INVALID_REQUIRED_MATERIAL_REQUIRED"},
      {R"([{"id":"x","name":"N","purpose":"P","missing_message":"M","required":"yes"}])",
       "AGENTS_INVALID_REQUIRED_MATERIAL_REQUIRED"},
      {R"([{"id":"x","name":" ","purpose":"P","missing_message":"M","required":true}])",
       "AGENTS_INVALID_REQUIRED_MATERIAL"},
      {R"([{"id":"x","name_i18n_key":"k","purpose_i18n_key":"p","missing_guidance_i18n_key":"g","required":true}])",
       ""},
      {R"([{"id":"x",)" + ok + R"(},{"id":"y",)" + ok + "}]", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRequiredMaterials(J(c.in));
    if (std::string_view(c.code).empty()) {
      EXPECT_TRUE(got) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(ErrorCode(got.error()), c.code) << c.in;
    }
  }
  auto got = ParseRequiredMaterials(J(R"([{"id":" x ","name":5,"purpose":" p ","purpose_i18n_key":" ",
      "missing_message":"m","recommended_space_key":" s ","required":true}])"));
  ASSERT_FALSE(got);  // the name pair is empty: a non-string counts as empty
  // Now the text of the name is good and its i18n key is the non-string. One usable half is
  // enough, and the unusable half is kept as it came: 5 stays 5 and the blank purpose key stays "
  // ", while the id, the texts and the space key are trimmed.
  got = ParseRequiredMaterials(J(R"([{"id":" x ","name":" n ","name_i18n_key":5,"purpose":" p ","purpose_i18n_key":" ",
      "missing_message":"m","recommended_space_key":" s ","required":true}])"));
  ASSERT_TRUE(got);
  EXPECT_EQ(json::value(*got), J(R"([{"id":"x","name":"n","name_i18n_key":5,"purpose":"p","purpose_i18n_key":" ",
      "missing_message":"m","recommended_space_key":"s","required":true}])"));
}

TEST(AgentMetadata, ImportOverrides) {
  // HasName tells whether a string was given, not whether it says anything: "  " gives true with
  // an empty name, null gives false. The skills key here is availableSkills; the spelling
  // available_skills is ignored, so even a bogus value under it passes.
  struct Case {
    const char* in;  // nullptr: absent
    const char* code;
    bool has_name;
    const char* name;
    bool has_skills;
  } cases[] = {
      {nullptr, "", false, "", false},
      {"null", "", false, "", false},
      {"[]", "AGENTS_INVALID_IMPORT_OVERRIDES", false, "", false},
      {R"({"name":"  "})", "", true, "", false},
      {R"({"name":" a ","availableSkills":"bundled-only"})", "", true, "a", true},
      {R"({"name":null,"description":null})", "", false, "", false},
      {R"({"name":1})", "AGENTS_INVALID_NAME", false, "", false},
      {R"({"description":[]})", "AGENTS_INVALID_DESCRIPTION", false, "", false},
      {R"({"availableSkills":"ALL"})", "AGENTS_INVALID_AVAILABLE_SKILLS", false, "", false},
      {R"({"available_skills":"bogus"})", "", false, "", false},
  };
  for (const auto& c : cases) {
    // A default value is JSON null, so absence is told by the null pointer passed below, not by v.
    json::value v = c.in ? J(c.in) : json::value();
    auto got = ParseAgentImportOverrides(c.in ? &v : nullptr);
    if (std::string_view(c.code).empty()) {
      ASSERT_TRUE(got) << (c.in ? c.in : "-");
      // Success has two layers: an absent or null input parses well but yields an empty optional,
      // while an object yields overrides even when none of its fields is set.
      if (!c.in || std::string_view(c.in) == "null") {
        EXPECT_FALSE(got->has_value());
        continue;
      }
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->HasName, c.has_name) << c.in;
      EXPECT_EQ((*got)->Name, c.name) << c.in;
      EXPECT_EQ((*got)->HasAvailableSkills, c.has_skills) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(ErrorCode(got.error()), c.code) << c.in;
    }
  }
}

TEST(AgentEntryFiles, FindAndRepair) {
  testutil::TempDir dir;
  // With both standard names present, CLAUDE.md wins.
  dir.WriteFile("both/CLAUDE.md", "c");
  dir.WriteFile("both/AGENTS.md", "a");
  EXPECT_EQ(FindStandardAgentEntryFile(dir.Join("both")), "CLAUDE.md");
  EXPECT_EQ(FindAgentEntryFile(dir.Join("both")), std::make_pair(std::string("CLAUDE.md"), false));
  dir.WriteFile("mis/AGENT.md", "x");
  // The import lookup must run before FindAgentEntryFile, which renames AGENT.md; afterwards there
  // would be no misnamed source left to report.
  auto imp = FindImportAgentEntry(dir.Join("mis"));
  ASSERT_TRUE(imp);
  EXPECT_EQ(imp->EntryFile, "AGENTS.md");
  EXPECT_EQ(imp->SourceEntryFile, "AGENT.md");
  EXPECT_EQ(dir.ReadFile("mis/AGENT.md"), "x");  // the import lookup changes nothing
  // The second half of the pair says that a repair took place: the file now has the standard name
  // and its old name is gone.
  EXPECT_EQ(FindAgentEntryFile(dir.Join("mis")), std::make_pair(std::string("AGENTS.md"), true));
  EXPECT_EQ(dir.ReadFile("mis/AGENTS.md"), "x");
  EXPECT_FALSE(*base::Exists(dir.Join("mis/AGENT.md")));
  dir.Mkdir("none");
  EXPECT_EQ(FindAgentEntryFile(dir.Join("none")), std::make_pair(std::string(), false));
  EXPECT_FALSE(FindImportAgentEntry(dir.Join("none")));
}

TEST(AgentDirs, ResolveAndAvailableSkills) {
  testutil::TempDir dir;
  const std::string agents = dir.Join("agents");
  dir.WriteFile("agents/plain/molvek-agent.json", R"({"available_skills":"bundled-only"})");
  // This id looks like a path to the neighbouring folder but must be matched as plain text, so
  // "../plain" finds b-folder and not plain.
  dir.WriteFile("agents/b-folder/molvek-agent.json", R"({"id":"../plain","available_skills":"bundled-only"})");
  dir.WriteFile("agents/c-folder/molvek-agent.json", R"({"id":"uuid-1"})");
  dir.WriteFile("outside/molvek-agent.json", R"({"id":"x"})");
  // The folder behind the link has the id "x". The search by id does not look through the link, so
  // "x" finds nothing, although the link's own name resolves.
  ASSERT_EQ(symlink(dir.Join("outside").c_str(), dir.Join("agents/link").c_str()), 0);
  // An empty want means no match. Ids are not trimmed: " uuid-1" misses the folder that "uuid-1"
  // finds.
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"plain", "plain"},   {"uuid-1", "c-folder"}, {" uuid-1", ""}, {"../plain", "b-folder"},
      {"..", ""},           {".", ""},              {"  ", ""},      {"x", ""},
      {"link", "link"},  // a plain name that is a folder through a link
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveAgentDirName(agents, c.id), c.want) << c.id;
  EXPECT_EQ(GetAgentAvailableSkills(agents, "plain"), "bundled-only");
  // The folder is found but sets no available_skills; a missing folder gives the same default, so
  // callers cannot tell the two apart by this value.
  EXPECT_EQ(GetAgentAvailableSkills(agents, "uuid-1"), "all");
  EXPECT_EQ(GetAgentAvailableSkills(agents, "missing"), "all");
  EXPECT_EQ(ResolveAgentDirName(dir.Join("nowhere"), "a"), "");
}

TEST(PackageGuard, BotStateAndTheGuardSlot) {
  testutil::TempDir dir;
  const std::string agents = dir.Join("agents");
  dir.WriteFile("agents/memfile/MEMORY.md", "m");
  // A folder named MEMORY.md does not count, since just a regular file holds bot state.
  dir.Mkdir("agents/memdir/MEMORY.md");
  // The presence of a marker key is what counts, so a null revision is still bot state.
  dir.WriteFile("agents/rev/molvek-agent.json", R"({"revision":null})");
  dir.WriteFile("agents/clean/molvek-agent.json", R"({"agent_key":"k"})");
  EXPECT_TRUE(packageHoldsBotState(dir.Join("agents/memfile")));
  EXPECT_FALSE(packageHoldsBotState(dir.Join("agents/memdir")));
  EXPECT_TRUE(packageHoldsBotState(dir.Join("agents/rev")));
  EXPECT_FALSE(packageHoldsBotState(dir.Join("agents/clean")));

  // Starts from an empty slot, whatever ran earlier in this process; the folder check alone then
  // decides.
  SetPackageReplaceGuard(nullptr);
  EXPECT_TRUE(guardPackageReplace(agents, "missing"));
  EXPECT_TRUE(guardPackageReplace(agents, "clean"));
  auto held = guardPackageReplace(agents, "rev");
  ASSERT_FALSE(held);
  EXPECT_EQ(ErrorCode(held.error()), "AGENTS_PACKAGE_HOLDS_BOT_STATE");
  EXPECT_EQ(held.error().Message(), kPackageHoldsBotStateMessage);

  const base::Error cause("disk on fire");
  // The guard holds cause by reference, so it must be out of the slot before cause goes out of
  // scope. The clean folder would pass by itself, which leaves the guard as the one reason for the
  // refusal.
  SetPackageReplaceGuard([&](std::string_view, std::string_view) -> base::Status { return base::Unexpected(cause); });
  auto failed = guardPackageReplace(agents, "clean");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "bot state migration failed for clean: disk on fire");
  // The cause is wrapped, not just printed into the message, so callers can still test for it.
  EXPECT_TRUE(base::Is(failed.error(), cause));
  EXPECT_TRUE(guardPackageReplace(agents, "missing"));  // nothing to replace: the guard is not asked
  SetPackageReplaceGuard(nullptr);
}

TEST(PackageGuard, RealBotMigrationMovesStateBeforeReplacement) {
  testutil::TempDir dir;
  const std::string agents = dir.Join("agents");
  dir.WriteFile("agents/pkg/molvek-agent.json", R"({"agent_key":"k","name":"P","main_session_id":"s-1"})");
  dir.WriteFile("agents/pkg/MEMORY.md", "remember this");
  // Installs the bot store's own migration instead of a stub. guardPackageReplace checks the
  // folder again after the guard returns, so it succeeds only if both the session key and
  // MEMORY.md have left the package.
  SetPackageReplaceGuard(bot::MigratePackageDir);
  ASSERT_TRUE(guardPackageReplace(agents, "pkg"));
  SetPackageReplaceGuard(nullptr);
  EXPECT_FALSE(packageHoldsBotState(dir.Join("agents/pkg")));
  EXPECT_FALSE(*base::Exists(dir.Join("agents/pkg/MEMORY.md")));
  // The state lands beside the agents folder, in files named after the package folder, so
  // replacing agents/pkg does not touch it.
  EXPECT_THAT(dir.ReadFile("bot-state/pkg.json"), HasSubstr("s-1"));
  EXPECT_EQ(dir.ReadFile("bot-state/pkg.MEMORY.md"), "remember this");
}

// Two writers of one folder: every state of the file parses (the writes used to share one
// temporary name, so one writer could rename the other's half-written file into place).
TEST(AgentMetadata, ConcurrentWritersNeverLeaveAMixedFile) {
  testutil::TempDir dir;
  auto record = [](int writer, int i) {
    json::object o;
    o["name"] = base::Sprintf("writer %d", writer);
    // The lengths keep the writers apart: 1000 to 1006 characters for writer 0 and 4000 to 4006
    // for writer 1. A short record written over a long one would leave a tail that does not parse.
    o["pad"] = std::string(static_cast<std::size_t>(1000 + (writer * 3000) + i % 7), 'x');
    o["i"] = i;
    return o;
  };
  // Puts a whole file in place before the reader starts.
  ASSERT_TRUE(WriteAgentMetadata(dir.Path(), record(0, 0)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, failed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto text = base::ReadFile(dir.Join("molvek-agent.json"), 1 << 20);
      // A failed read is not counted, only text that was read and does not parse. The threads just
      // raise atomic counters; the expectations run on the main thread after the joins.
      if (text && !base::ParseJSON(*text)) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        if (!WriteAgentMetadata(dir.Path(), record(w, i))) failed++;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after both writers have ended, so the reader watches the whole run of writes.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(base::ParseJSON(dir.ReadFile("molvek-agent.json")));
  EXPECT_EQ(base::ReadDir(dir.Path())->size(), 1u);
}

// A writer killed mid-write leaves the previous or the new record, never a piece.
TEST(AgentMetadata, KilledWriterLeavesAWholeFile) {
  testutil::TempDir dir;
  json::object big;
  // Four MiB make a write last long enough for the kill to have a fair chance of landing inside
  // one.
  big["pad"] = std::string(4u << 20, 'y');
  ASSERT_TRUE(WriteAgentMetadata(dir.Path(), big));
  for (int round = 0; round < 3; ++round) {
    // The child sends one byte when it is running, so the delay before the kill counts from there
    // and not from the fork.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      (void)!write(ready[1], "r", 1);
      // The loop has no way out: the child must never return into the test runner, and SIGKILL is
      // what ends it.
      for (int i = 0;; ++i) {
        json::object o;
        o["pad"] = std::string((4u << 20) + static_cast<std::size_t>(i % 5), 'z');
        (void)WriteAgentMetadata(dir.Path(), o);
      }
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Waits 20, 40 and 60 ms in the three rounds, so the kill falls at different points of the
    // child's work.
    usleep(static_cast<useconds_t>(20000 * (round + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child, so it is surely gone before the file is read.
    waitpid(pid, &status, 0);
    auto doc = base::ParseJSON(dir.ReadFile("molvek-agent.json"));
    ASSERT_TRUE(doc) << "round " << round;
    EXPECT_TRUE(doc->is_object());
  }
}

}  // namespace
}  // namespace molvek::agents
