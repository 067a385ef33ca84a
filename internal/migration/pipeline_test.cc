#include "internal/migration/pipeline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/config/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::migration {
namespace {

void Write(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, text));
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string Read(const std::string& p) { return base::ReadFile(p, 1 << 20).value_or("<missing>"); }

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  out += "<status " + std::to_string(::pclose(f)) + ">";
  return out;
}

// What Python's tomllib reads of a file, as JSON with sorted keys.
std::string Tomllib(const std::string& path) {
  return Shell("python3 -c 'import sys,tomllib,json; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), "
               "sort_keys=True))' '" + path + "' 2>&1");
}

constexpr std::string_view kTwoProviders = R"([[providers]]
id = "openai"
type = "openai"
api_key = "sk-secret"

[[providers]]
id = "gorvane"
type = "openai-compatible"

[[providers.models]]
name = "m1"

[[providers.models]]
name = "m2"

[defaults]
provider = "openai"
model = "%MODEL%"
)";

std::string WithModel(std::string model) {
  std::string s(kTwoProviders);
  s.replace(s.find("%MODEL%"), 7, model);
  return s;
}

TEST(ForceUnify, ProviderTable) {
  struct Case {
    std::string name;
    std::string file;
    bool changed;
    std::vector<std::string> dropped;
    bool fallback;
    std::string model;      // the default model afterwards
    std::string base_url;   // of gorvane afterwards
  };
  const std::vector<Case> cases = {
      {"kept model", WithModel("m2"), true, {"openai"}, false, "m2", ""},
      {"unknown model", WithModel("zz"), true, {"openai"}, true, "fb", ""},
      {"gorvane with a base url",
       "[[providers]]\nid = \"gorvane\"\ntype = \"openai-compatible\"\nbase_url = \"http://x\"\n\n[defaults]\n"
       "provider = \"gorvane\"\nmodel = \"m\"\n",
       true, {}, true, "fb", ""},
      {"unified", "[[providers]]\nid = \"gorvane\"\ntype = \"openai-compatible\"\n\n[defaults]\nprovider = \"gorvane\"\n",
       false, {}, false, "", ""},
      {"repeated and empty ids",
       "[[providers]]\nid = \"\"\ntype = \"openai\"\n\n[[providers]]\nid = \"gorvane\"\ntype = \"openai\"\n\n"
       "[[providers]]\nid = \"gorvane\"\nbase_url = \"b\"\ntype = \"openai\"\n\n[[providers]]\nid = \"x\"\ntype = \"openai\"\n",
       true, {"", "x"}, true, "fb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir tmp;
    const std::string cfg = tmp.Join("config.toml");
    Write(cfg, c.file);
    auto res = ForceUnifyToGorvane(tmp.Path(), "fb");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->Changed, c.changed);
    EXPECT_EQ(res->DroppedProviderIDs, c.dropped);
    EXPECT_EQ(res->FallbackModelUsed, c.fallback);
    if (!c.changed) {
      EXPECT_EQ(Read(cfg), c.file);
      EXPECT_FALSE(Exists(cfg + ".pre-gorvane.bak"));
      continue;
    }
    EXPECT_EQ(res->BackupPath, cfg + ".pre-gorvane.bak");
    EXPECT_EQ(Read(res->BackupPath), c.file) << "the backup is the file before";
    auto loaded = config::Store(cfg).Load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->Providers.size(), 1u);
    EXPECT_EQ(loaded->Providers[0].ID, "gorvane");
    EXPECT_EQ(loaded->Providers[0].BaseURL, c.base_url);
    EXPECT_EQ(loaded->Defaults.Provider, "gorvane");
    EXPECT_EQ(loaded->Defaults.Model, c.model);
    // Other programs read both files.
    EXPECT_NE(Tomllib(cfg).find("\"id\": \"gorvane\""), std::string::npos) << Tomllib(cfg);
    EXPECT_TRUE(Tomllib(res->BackupPath).ends_with("<status 0>")) << Tomllib(res->BackupPath);
    // A second run changes nothing and keeps the first backup.
    auto again = ForceUnifyToGorvane(tmp.Path(), "other");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Changed);
    EXPECT_EQ(Read(res->BackupPath), c.file);
  }
  // Missing and unparsable files are passed over.
  testutil::TempDir tmp;
  auto missing = ForceUnifyToGorvane(tmp.Path(), "fb");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Changed);
  EXPECT_FALSE(Exists(tmp.Join("config.toml")));
  Write(tmp.Join("config.toml"), "providers = [");
  auto broken = ForceUnifyToGorvane(tmp.Path(), "fb");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->Changed);
}

TEST(DesktopMigration, VersionRange) {
  struct Case {
    int from;
    int through;
    bool config_made;  // step 2
    bool moved;        // step 5
  };
  const std::vector<Case> cases = {{0, 0, true, true}, {8, 0, false, false}, {0, 1, false, false},
                                   {1, 2, true, false}, {4, 5, false, true},  {5, 8, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.through));
    testutil::TempDir tmp;
    Write(tmp.Join("app/Wembra/auth.vault"), "v");
    Write(tmp.Join("agents/writer/CLAUDE.md"), "# w");
    Service svc;
    RunDesktopMigrationRequest req{.FromVersion = c.from,
                                   .ThroughVersion = c.through,
                                   .ConfigDir = tmp.Join("cfg"),
                                   .DefaultModel = "dm",
                                   .AppDataPath = tmp.Join("app"),
                                   .UserDataDir = tmp.Join("app/Molvek"),
                                   .AgentsDir = tmp.Join("agents")};
    auto res = RunDesktopMigration(svc, req);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(Exists(tmp.Join("cfg/config.toml")), c.config_made);
    EXPECT_EQ(Exists(tmp.Join("app/Molvek/auth.vault")), c.moved);
    // The agent step runs whatever the versions.
    EXPECT_EQ(res->AgentCount, 1);
    ASSERT_EQ(res->Mapping.size(), 1u);
    EXPECT_TRUE(Exists(tmp.Join("agents/" + res->Mapping.at("writer") + "/CLAUDE.md")));
  }
  // Without folders the moves are skipped, without error.
  testutil::TempDir tmp;
  Service svc;
  auto res = RunDesktopMigration(svc, {.ConfigDir = tmp.Path(), .AppDataPath = tmp.Path()});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->AgentCount, 0);
  auto text = base::ToJSON(*res);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"mapping\":{}"), std::string::npos);
}

TEST(DesktopMigration, UnparsableConfigurationAtStepThree) {
  testutil::TempDir tmp;
  Write(tmp.Join("config.toml"), "language = [");
  Service svc;
  RunDesktopMigrationResult failed;
  auto res = RunDesktopMigration(
      svc, {.FromVersion = 2, .ConfigDir = tmp.Path(), .LegacyExtras = LegacyConfigExtras{.Language = "de"}}, &failed);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrConfigParseFailed()));
  EXPECT_EQ(res.error().Message(), "MIGRATION_CONFIG_PARSE_FAILED");
  EXPECT_TRUE(failed.Mapping.empty());
  EXPECT_EQ(Read(tmp.Join("config.toml")), "language = [");
}

TEST(DesktopMigration, ExtrasFillOnlyUnsetValues) {
  testutil::TempDir tmp;
  Write(tmp.Join("config.toml"), "language = \"fr\"\n");
  auto channels = base::ParseJSON(R"({"telegram":{"enabled":false}})");
  ASSERT_TRUE(channels);
  auto changed = MigrateExtrasToToml(
      tmp.Path(), LegacyConfigExtras{.Language = "de", .SkillsRoot = " /s ", .Channels = channels->as_object()});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto cfg = config::Store(tmp.Join("config.toml")).Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Language, "fr");
  EXPECT_EQ(cfg->SkillsRoot, " /s ");
  EXPECT_TRUE(cfg->Channels.has_value());
  auto again = MigrateExtrasToToml(tmp.Path(), LegacyConfigExtras{.Language = "de", .SkillsRoot = "/t"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Reads a metadata file as JSON.
boost::json::object Meta(const std::string& dir) {
  auto v = base::ParseJSON(Read(dir + "/molvek-agent.json"));
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

TEST(AgentDirectories, MovesRepairsAndRefusesHostileIDs) {
  testutil::TempDir tmp;
  const std::string agents = tmp.Join("agents"), user = tmp.Join("user");
  Write(agents + "/writer/CLAUDE.md", "# writer");
  Write(agents + "/writer/molvek-agent.json", R"({"color":"blue"})");
  Write(agents + "/writer/sub/notes.txt", "n");
  Write(agents + "/legacy/AGENT.md", "# legacy");
  Write(agents + "/legacy/wembra-agent.json", R"({"id":"legacy","name":"Old"})");
  Write(agents + "/plain/README.md", "no entry file");
  Write(agents + "/named/AGENTS.md", "#");
  Write(agents + "/named/molvek-agent.json", R"({"id":"abc","name":"Named","extra":[1,2]})");
  // Ids that must not reach a path, and one that is another agent's folder.
  Write(agents + "/up/CLAUDE.md", "#");
  Write(agents + "/up/molvek-agent.json", R"({"id":"../x"})");
  Write(agents + "/slash/CLAUDE.md", "#");
  Write(agents + "/slash/molvek-agent.json", R"({"id":"a/b"})");
  Write(agents + "/back/CLAUDE.md", "#");
  Write(agents + "/back/molvek-agent.json", R"({"id":"a\\b"})");
  Write(agents + "/dot/CLAUDE.md", "#");
  Write(agents + "/dot/molvek-agent.json", R"({"id":".."})");
  Write(agents + "/thief/CLAUDE.md", "#");
  Write(agents + "/thief/molvek-agent.json", R"({"id":"legacy"})");
  Write(agents + "/zz-theirs/CLAUDE.md", "#");
  Write(agents + "/zz-theirs/molvek-agent.json", R"({"id":"plain"})");
  Write(user + "/cron-jobs.json",
        R"([{"id":"j1","agentId":"writer","conversationId":"c1","zeta":{"b":1,"a":2}},{"id":"j2","agentId":"other"}])");

  auto mapping = MigrateAgentDirectories(agents, user);
  ASSERT_TRUE(mapping) << mapping.error().Message();
  ASSERT_TRUE(mapping->contains("writer"));
  ASSERT_TRUE(mapping->contains("named"));
  EXPECT_EQ(mapping->size(), 2u) << "only writer and named move";
  const std::string uuid = mapping->at("writer");
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_FALSE(Exists(agents + "/writer"));
  EXPECT_EQ(Read(agents + "/" + uuid + "/sub/notes.txt"), "n");
  auto meta = Meta(agents + "/" + uuid);
  EXPECT_EQ(meta["id"], uuid.c_str());
  EXPECT_EQ(meta["name"], "writer");
  EXPECT_EQ(meta["color"], "blue");
  // Sorted keys, two-space indentation, no final line break.
  EXPECT_EQ(Read(agents + "/" + uuid + "/molvek-agent.json"),
            "{\n  \"color\": \"blue\",\n  \"id\": \"" + uuid + "\",\n  \"name\": \"writer\"\n}");
  EXPECT_EQ(mapping->at("named"), "abc");
  EXPECT_EQ(Meta(agents + "/abc")["extra"], boost::json::array({1, 2}));
  // AGENT.md became AGENTS.md although the id matched the folder.
  EXPECT_TRUE(Exists(agents + "/legacy/AGENTS.md"));
  EXPECT_FALSE(Exists(agents + "/legacy/AGENT.md"));
  EXPECT_TRUE(Exists(agents + "/plain/README.md"));
  for (const char* left : {"up", "slash", "back", "dot", "thief", "zz-theirs"}) {
    SCOPED_TRACE(left);
    EXPECT_TRUE(Exists(agents + "/" + left + "/CLAUDE.md")) << "left in place";
  }
  EXPECT_FALSE(Exists(tmp.Join("x")));
  EXPECT_FALSE(Exists(agents + "/a"));
  EXPECT_EQ(Read(agents + "/legacy/wembra-agent.json"), R"({"id":"legacy","name":"Old"})") << "another agent's, untouched";
  // The desktop's job list follows, keeping what it does not name.
  auto jobs = base::ParseJSON(Read(user + "/cron-jobs.json"));
  ASSERT_TRUE(jobs && jobs->is_array());
  EXPECT_EQ(jobs->as_array()[0].as_object().at("agentId"), uuid.c_str());
  EXPECT_EQ(jobs->as_array()[0].as_object().at("conversationId"), "c1");
  EXPECT_EQ(jobs->as_array()[1].as_object().at("agentId"), "other");
  EXPECT_NE(Read(user + "/cron-jobs.json").find("\"zeta\": {\n      \"a\": 2,"), std::string::npos);
  // A second run moves nothing.
  auto again = MigrateAgentDirectories(agents, user);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(AgentDirectories, FinishesAMoveAKilledRunLeft) {
  testutil::TempDir tmp;
  const std::string agents = tmp.Join("agents");
  const std::string meta = "{\n  \"id\": \"u1\",\n  \"name\": \"w\"\n}";
  // The copy is in place; the old folder was not removed yet.
  Write(agents + "/w/CLAUDE.md", "#");
  Write(agents + "/w/molvek-agent.json", meta);
  Write(agents + "/u1/CLAUDE.md", "#");
  Write(agents + "/u1/molvek-agent.json", meta);
  // Leftovers of a copy and a removal.
  Write(agents + "/.molvek-migrate-staging-u2/CLAUDE.md", "#");
  Write(agents + "/.molvek-migrate-removing-old/x", "#");
  auto mapping = MigrateAgentDirectories(agents, "");
  ASSERT_TRUE(mapping) << mapping.error().Message();
  EXPECT_EQ(*mapping, (std::map<std::string, std::string>{{"w", "u1"}}));
  EXPECT_FALSE(Exists(agents + "/w"));
  EXPECT_TRUE(Exists(agents + "/u1/CLAUDE.md"));
  EXPECT_FALSE(Exists(agents + "/.molvek-migrate-staging-u2"));
  EXPECT_FALSE(Exists(agents + "/.molvek-migrate-removing-old"));
}

TEST(AgentDirectories, JobListErrors) {
  testutil::TempDir tmp;
  const std::map<std::string, std::string> m = {{"a", "b"}};
  EXPECT_TRUE(UpdateCronJobsAgentIDs(tmp.Join("missing.json"), m));
  Write(tmp.Join("obj.json"), "{}");
  EXPECT_FALSE(UpdateCronJobsAgentIDs(tmp.Join("obj.json"), m));
  Write(tmp.Join("bad.json"), "[1]");
  EXPECT_FALSE(UpdateCronJobsAgentIDs(tmp.Join("bad.json"), m));
  Write(tmp.Join("same.json"), R"([{"agentId":"c"}])");
  EXPECT_TRUE(UpdateCronJobsAgentIDs(tmp.Join("same.json"), m));
  EXPECT_EQ(Read(tmp.Join("same.json")), R"([{"agentId":"c"}])") << "unchanged lists are not rewritten";
}

}  // namespace
}  // namespace molvek::migration
