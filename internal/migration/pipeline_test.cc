/*
 * Runs the migration steps on throwaway folders and checks both the returned result and what is
 * left on disk. The small helpers come first: they write and read files, run shell commands and
 * ask Python for a second opinion on the TOML. The tests then go from the provider table to the
 * version-gated desktop run, and from there to moving agent folders, which takes most of the
 * space. Agent tests share one pattern: lay out folders, call MigrateAgentDirectories, compare the
 * mapping of old to new folder names, then often run it again to show that nothing more happens.
 * The kill test repeats that in a forked child that dies one step later each time.
 */
#include "internal/migration/pipeline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/config/store.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::migration {
namespace {

// Parent folders are made first, so tests can name deep paths directly. A failed ASSERT returns
// from this helper only; the calling test goes on and fails at the end.
void Write(const std::string& path, std::string_view text) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path)));
  ASSERT_TRUE(base::WriteFile(path, text));
}

// Uses lstat, so a dangling link counts as existing and a link is not followed to its target.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A failed read gives "<missing>", so a comparison fails with a readable text instead of the test
// having to unwrap a result first.
std::string Read(const std::string& p) { return base::ReadFile(p, 1 << 20).value_or("<missing>"); }

// Returns standard output followed by the raw wait status from pclose: success ends in "<status
// 0>", while exit code 1 shows as "<status 256>". Only a failed popen returns text without a
// status.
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
  // Standard error is merged in so that a Python traceback appears in the failure message. The
  // path stands between single quotes and so must not contain one itself. json.dumps puts a space
  // after each colon, which the searches in the tests rely on.
  return Shell("python3 -c 'import sys,tomllib,json; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), "
               "sort_keys=True))' '" + path + "' 2>&1");
}

// The default names openai, while m1 and m2 belong to gorvane. Dropping openai therefore forces a
// decision about the default model: it can stay only if gorvane lists it.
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
  // 7 is the length of "%MODEL%". The placeholder must stay in the text, since replace throws when
  // find returns npos.
  s.replace(s.find("%MODEL%"), 7, model);
  return s;
}

TEST(ForceUnify, ProviderTable) {
  // One configuration and what must become of it. Where changed is false, model and base_url are
  // not looked at, because the file has to stay byte for byte as it was.
  struct Case {
    std::string name;
    std::string file;
    bool changed;
    // Ids in file order. An empty id is reported as "", but a second gorvane entry is not
    // reported, as that id survives.
    std::vector<std::string> dropped;
    bool fallback;
    std::string model;      // the default model afterwards
    std::string base_url;   // of gorvane afterwards
  };
  // With default "m2", which gorvane lists, the model is kept; with "zz", which it does not, the
  // fallback "fb" is used. A gorvane entry with a base URL loses the URL even though no provider
  // is dropped. Lone gorvane without a URL is already unified, even with no default model set. Of
  // two gorvane entries one remains, with an empty base URL.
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
    // A new folder for each case, so the backup of one case cannot satisfy or disturb the checks
    // of the next.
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
    // Must be an ASSERT: the lines below index the first provider.
    ASSERT_EQ(loaded->Providers.size(), 1u);
    EXPECT_EQ(loaded->Providers[0].ID, "gorvane");
    EXPECT_EQ(loaded->Providers[0].BaseURL, c.base_url);
    EXPECT_EQ(loaded->Defaults.Provider, "gorvane");
    EXPECT_EQ(loaded->Defaults.Model, c.model);
    // Other programs read both files.
    EXPECT_NE(Tomllib(cfg).find("\"id\": \"gorvane\""), std::string::npos) << Tomllib(cfg);
    // For the backup it is enough that tomllib can parse it; its content was compared with the
    // original text above.
    EXPECT_TRUE(Tomllib(res->BackupPath).ends_with("<status 0>")) << Tomllib(res->BackupPath);
    // A second run changes nothing and keeps the first backup.
    auto again = ForceUnifyToGorvane(tmp.Path(), "other");
    ASSERT_TRUE(again);
    // This run was offered "other" as fallback. Changed staying false shows that the default model
    // left by the first run is accepted as it stands.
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
  // An unparsable file is a successful result without a change here, whereas the desktop run
  // reports it as an error at step 3.
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->Changed);
}

// A step runs when its number is above FromVersion and at most ThroughVersion, and a
// ThroughVersion of 0 sets no upper limit. So {1, 2} runs step 2 but not step 5, {4, 5} runs step
// 5 but not step 2, {5, 8} runs neither of them, and {0, 0} runs both.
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
    // The legacy folder needs some content: PerformUserDataDirMigration fails when the target is
    // empty after the copy.
    Write(tmp.Join("app/Wembra/auth.vault"), "v");
    // The entry file is what makes this folder an agent; a folder without one is passed over.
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
    // The mapping goes from the old folder name to the new one, so its value can be used directly
    // as a path component under the agents folder.
    EXPECT_TRUE(Exists(tmp.Join("agents/" + res->Mapping.at("writer") + "/CLAUDE.md")));
  }
  // Without folders the moves are skipped, without error.
  testutil::TempDir tmp;
  Service svc;
  // Versions are left at their defaults and there is neither a "Wembra" folder nor an agents
  // folder. MigrateWembraToMolvek reports a missing legacy folder as skipped, not as an error.
  auto res = RunDesktopMigration(svc, {.ConfigDir = tmp.Path(), .AppDataPath = tmp.Path()});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->AgentCount, 0);
  auto text = base::ToJSON(*res);
  ASSERT_TRUE(text);
  // An empty mapping has to be written as an object, not as null or left out.
  EXPECT_NE(text->find("\"mapping\":{}"), std::string::npos);
}

TEST(DesktopMigration, UnparsableConfigurationAtStepThree) {
  testutil::TempDir tmp;
  Write(tmp.Join("config.toml"), "language = [");
  Service svc;
  // Filled through the last argument when the run fails, since the returned error carries no
  // result. Its mapping is still empty here because no agent was moved.
  RunDesktopMigrationResult failed;
  auto res = RunDesktopMigration(
      svc, {.FromVersion = 2, .ConfigDir = tmp.Path(), .LegacyExtras = LegacyConfigExtras{.Language = "de"}}, &failed);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrConfigParseFailed()));
  EXPECT_EQ(res.error().Message(), "MIGRATION_CONFIG_PARSE_FAILED");
  EXPECT_TRUE(failed.Mapping.empty());
  // The broken file keeps its text, so whatever the user had in it can still be repaired by hand.
  EXPECT_EQ(Read(tmp.Join("config.toml")), "language = [");
}

// Values already in the file win over the legacy ones: "fr" stays although the extras say "de".
// SkillsRoot is unset, so it is taken over, with its surrounding spaces kept.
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
  // Both values are set by now, so "/t" is ignored too and the result is false: nothing was
  // changed.
  auto again = MigrateExtrasToToml(tmp.Path(), LegacyConfigExtras{.Language = "de", .SkillsRoot = "/t"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// Reads a metadata file as JSON.
boost::json::object Meta(const std::string& dir) {
  auto v = base::ParseJSON(Read(dir + "/molvek-agent.json"));
  // Missing or invalid metadata becomes an empty object. Indexing it then yields null, so the
  // comparisons in the tests fail cleanly instead of throwing.
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

// The folders cover the outcomes side by side. No id gives a new UUID (writer), a free id gives a
// move to that name (named), an id equal to the folder name gives no move (legacy), and no entry
// file means no agent (plain). The others carry an id that cannot be a folder name or is already
// taken, and stay where they are.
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
  // In the raw string the JSON text has an escaped backslash, so the id that is parsed is a\b with
  // a single one.
  Write(agents + "/back/molvek-agent.json", R"({"id":"a\\b"})");
  Write(agents + "/dot/CLAUDE.md", "#");
  Write(agents + "/dot/molvek-agent.json", R"({"id":".."})");
  Write(agents + "/thief/CLAUDE.md", "#");
  Write(agents + "/thief/molvek-agent.json", R"({"id":"legacy"})");
  Write(agents + "/zz-theirs/CLAUDE.md", "#");
  // The folder named plain is not an agent, yet its name is taken all the same, so zz-theirs must
  // not move onto or into it.
  Write(agents + "/zz-theirs/molvek-agent.json", R"({"id":"plain"})");
  Write(user + "/cron-jobs.json",
        R"([{"id":"j1","agentId":"writer","conversationId":"c1","zeta":{"b":1,"a":2}},{"id":"j2","agentId":"other"}])");

  auto mapping = MigrateAgentDirectories(agents, user);
  ASSERT_TRUE(mapping) << mapping.error().Message();
  ASSERT_TRUE(mapping->contains("writer"));
  ASSERT_TRUE(mapping->contains("named"));
  EXPECT_EQ(mapping->size(), 2u) << "only writer and named move";
  const std::string uuid = mapping->at("writer");
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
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
  // "../x" joined to the agents folder would end up here, beside it. Likewise "a/b" would have
  // left a folder "a" inside it.
  EXPECT_FALSE(Exists(tmp.Join("x")));
  EXPECT_FALSE(Exists(agents + "/a"));
  EXPECT_EQ(Read(agents + "/legacy/wembra-agent.json"), R"({"id":"legacy","name":"Old"})") << "another agent's, untouched";
  // The desktop's job list follows, keeping what it does not name.
  auto jobs = base::ParseJSON(Read(user + "/cron-jobs.json"));
  ASSERT_TRUE(jobs && jobs->is_array());
  EXPECT_EQ(jobs->as_array()[0].as_object().at("agentId"), uuid.c_str());
  EXPECT_EQ(jobs->as_array()[0].as_object().at("conversationId"), "c1");
  EXPECT_EQ(jobs->as_array()[1].as_object().at("agentId"), "other");
  // Keys are sorted at depth too: zeta was written with b before a and comes back with a first.
  // Its members are indented by six spaces, being three levels down: list, job, zeta.
  EXPECT_NE(Read(user + "/cron-jobs.json").find("\"zeta\": {\n      \"a\": 2,"), std::string::npos);
  // A second run moves nothing.
  auto again = MigrateAgentDirectories(agents, user);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// Who owns a folder is not concluded from how it looks. Matching metadata does not make u1 a
// finished copy of w, and a name with the step's own prefix does not make a folder a leftover to
// be removed.
TEST(AgentDirectories, EqualMetadataIsNoProofAndUnrecordedLeftoversStay) {
  testutil::TempDir tmp;
  const std::string agents = tmp.Join("agents");
  const std::string meta = "{\n  \"id\": \"u1\",\n  \"name\": \"w\"\n}";
  // A copy made in a file manager: the same metadata, no move of ours behind it.
  Write(agents + "/w/CLAUDE.md", "# mine");
  Write(agents + "/w/molvek-agent.json", meta);
  Write(agents + "/u1/CLAUDE.md", "# theirs");
  Write(agents + "/u1/molvek-agent.json", meta);
  // Folders that only look like ours, and ids naming them.
  Write(agents + "/.molvek-migrate-staging-keep/CLAUDE.md", "#");
  Write(agents + "/.molvek-migrate-removing-old/x", "#");
  Write(agents + "/alpha/CLAUDE.md", "#");
  // The id names a folder that exists, yet the reason is "invalid-id" and not "id-in-use": names
  // with the step's prefix are refused as ids as such.
  Write(agents + "/alpha/molvek-agent.json", R"({"id":".molvek-migrate-staging-keep"})");
  Write(agents + "/beta/CLAUDE.md", "#");
  Write(agents + "/beta/molvek-agent.json", R"({"id":".molvek-migrate-removing-old"})");
  // The second round shows that the first left nothing behind that would make a later run decide
  // differently.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    std::map<std::string, std::string> unmapped;
    auto mapping = MigrateAgentDirectories(agents, "", nullptr, &unmapped);
    ASSERT_TRUE(mapping) << mapping.error().Message();
    EXPECT_TRUE(mapping->empty());
    // An exact comparison. The staging-like folder has an entry file but is missing from this map,
    // so it is not taken for an agent at all.
    EXPECT_EQ(unmapped, (std::map<std::string, std::string>{
                            {"w", "id-in-use"}, {"alpha", "invalid-id"}, {"beta", "invalid-id"}}));
    EXPECT_EQ(Read(agents + "/w/CLAUDE.md"), "# mine");
    EXPECT_EQ(Read(agents + "/u1/CLAUDE.md"), "# theirs");
    EXPECT_TRUE(Exists(agents + "/.molvek-migrate-staging-keep/CLAUDE.md"));
    EXPECT_TRUE(Exists(agents + "/.molvek-migrate-removing-old/x"));
    EXPECT_TRUE(Exists(agents + "/alpha/CLAUDE.md"));
    EXPECT_FALSE(Exists(agents + "/.molvek-migrate-journal.json")) << "nothing left to record";
  }
}

// The hostile desktop folder of the kill test: every agent has a file naming its folder, so
// its copy can be found whatever the id.
void HostileAgents(const std::string& agents, const std::string& outside) {
  // who.txt records the original name and moves along with the folder, which is how FolderOf finds
  // an agent again under a new UUID.
  auto agent = [&](const std::string& name, std::string_view meta) {
    Write(agents + "/" + name + "/CLAUDE.md", "# " + name);
    Write(agents + "/" + name + "/who.txt", name);
    Write(agents + "/" + name + "/deep/er/notes.md", "n " + name);
    if (!meta.empty()) Write(agents + "/" + name + "/molvek-agent.json", meta);
  };
  agent("writer", R"({"color":"blue"})");
  agent("alpha", R"({"id":"same-id","name":"A"})");
  // Shares its id with alpha. Only one of them can have the folder same-id: alpha gets it and this
  // one is reported and stays.
  agent("alpha copy", R"({"id":"same-id","name":"A"})");
  agent("keep", R"({"id":".molvek-migrate-staging-keep"})");
  agent("linked", "");
  Write(outside, "outside the agents folder");
  ASSERT_EQ(::symlink(outside.c_str(), (agents + "/linked/out.txt").c_str()), 0);
  agent("sparse", R"({"id":"sparse-id"})");
  const int fd = ::open((agents + "/sparse/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Three bytes at the end of a 64 MiB file, the rest being one hole. A copy that reads straight
  // through would fill the disk with zeros, which the block count shows later.
  ASSERT_EQ(::pwrite(fd, "end", 3, (std::int64_t{64} << 20) - 3), 3);
  ::close(fd);
  agent("fifo-meta", "");
  // Opening a FIFO for reading blocks until a writer comes, so metadata of this kind would hang a
  // step that simply opens it.
  ASSERT_EQ(::mkfifo((agents + "/fifo-meta/molvek-agent.json").c_str(), 0644), 0);
  agent("fifo-legacy", "");
  ASSERT_EQ(::mkfifo((agents + "/fifo-legacy/wembra-agent.json").c_str(), 0644), 0);
  Write(agents + "/.molvek-migrate-removing-user/CLAUDE.md", "a user's folder of that name");
}

// The folder whose who.txt names name, and that it is the only one.
std::string FolderOf(const std::string& agents, const std::string& name) {
  // Empty means not found, and text starting with "<" means a failed listing or a duplicate.
  // Callers must test for both before using it as a folder name.
  std::string found;
  auto entries = base::ReadDir(agents);
  if (!entries) return "<no listing>";
  for (const auto& e : *entries) {
    if (!e.IsDir() || base::ReadFile(agents + "/" + e.name + "/who.txt", 256).value_or("") != name) continue;
    if (!found.empty()) return "<duplicate " + found + " " + e.name + ">";
    found = e.name;
  }
  return found;
}

TEST(AgentDirectories, KilledAtEveryStepThenRunAgainLosesAndDuplicatesNothing) {
  // No upper limit is needed: the loop ends at the first kill_at that the child does not reach,
  // because then it finishes with status 0.
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    testutil::TempDir tmp;
    const std::string agents = tmp.Join("agents"), pristine = tmp.Join("pristine"), user = tmp.Join("user");
    HostileAgents(agents, tmp.Join("outside.txt"));
    Write(user + "/cron-jobs.json", R"([{"id":"j1","agentId":"writer"},{"id":"j2","agentId":"alpha copy"}])");
    // The reference for the later diff. It lies outside the agents folder, so neither the step nor
    // the entry count sees it.
    ASSERT_EQ(Shell("cp -a '" + agents + "' '" + pristine + "'"), "<status 0>");

    // A child runs the step and dies at once (no clean-up at all) after step kill_at.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both ways out. A normal return would run the TempDir
    // destructor and delete the folder the parent is about to check. The hook is set in the
    // child's memory only, so the parent's run is not interrupted.
    if (pid == 0) {
      int n = 0;
      setAgentStepHookForTest([&](std::string_view) {
        if (++n == kill_at) ::_exit(9);
      });
      ::_exit(MigrateAgentDirectories(agents, user) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const bool finished = WEXITSTATUS(status) == 0;
    if (!finished) {
      // 9 is the planned death. A migration that failed by itself exits with 1 and is caught here
      // instead of passing for a kill.
      ASSERT_EQ(WEXITSTATUS(status), 9);
    }

    std::map<std::string, std::string> unmapped;
    // Whatever state the child left, one uninterrupted run has to bring it to the same end result,
    // which the checks below compare.
    auto again = MigrateAgentDirectories(agents, user, nullptr, &unmapped);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(unmapped.count("alpha copy"), 1u);
    EXPECT_EQ(unmapped.count("keep"), 1u);
    EXPECT_EQ(unmapped.count("fifo-meta"), 1u);
    EXPECT_EQ(unmapped.count("fifo-legacy"), 1u);

    for (const char* name : {"writer", "alpha", "alpha copy", "keep", "linked", "sparse", "fifo-meta", "fifo-legacy"}) {
      SCOPED_TRACE(name);
      const std::string folder = FolderOf(agents, name);
      ASSERT_FALSE(folder.empty() || folder.starts_with("<")) << folder;
      if (std::string_view(name).starts_with("fifo")) {
        EXPECT_EQ(folder, name) << "left where it is";
        continue;
      }
      // Everything the desktop had is there; only the metadata gained its id and name.
      EXPECT_EQ(Shell("diff -r -x molvek-agent.json '" + pristine + "/" + name + "' '" + agents + "/" + folder + "'"),
                "<status 0>");
    }
    EXPECT_EQ(FolderOf(agents, "alpha"), "same-id");
    EXPECT_EQ(FolderOf(agents, "alpha copy"), "alpha copy");
    EXPECT_EQ(FolderOf(agents, "keep"), "keep");
    struct stat big{};
    ASSERT_EQ(::stat((agents + "/sparse-id/big.bin").c_str(), &big), 0);
    EXPECT_EQ(big.st_size, std::int64_t{64} << 20);
    // st_blocks counts units of 512 bytes. The limit of 16 MiB lies far below the 64 MiB length
    // but leaves the file system room for its own allocation sizes.
    EXPECT_LT(big.st_blocks * 512, std::int64_t{16} << 20) << "the copy kept its holes";
    struct stat fifo{};
    ASSERT_EQ(::lstat((agents + "/fifo-meta/molvek-agent.json").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    EXPECT_EQ(Read(agents + "/.molvek-migrate-removing-user/CLAUDE.md"), "a user's folder of that name");
    // Nothing of the step's own is left: no working folder, no journal, no marker.
    auto entries = base::ReadDir(agents);
    ASSERT_TRUE(entries);
    // Eight agents, moved or not, plus the user's own folder with the step's prefix. A leftover
    // copy or working folder would make it more.
    EXPECT_EQ(entries->size(), 9u);
    EXPECT_FALSE(Exists(agents + "/.molvek-migrate-journal.json"));
    EXPECT_FALSE(Exists(agents + "/same-id/.molvek-migrated-from.json"));
    auto jobs = base::ParseJSON(Read(user + "/cron-jobs.json"));
    ASSERT_TRUE(jobs && jobs->is_array());
    // Holds for each kill point, so also when the child died between moving the folder and
    // updating the list.
    EXPECT_EQ(jobs->as_array()[0].as_object().at("agentId"), FolderOf(agents, "writer").c_str());
    EXPECT_EQ(jobs->as_array()[1].as_object().at("agentId"), "alpha copy");
    if (finished) {
      // Keeps the loop from ending early unnoticed: if the hook were no longer called, the child
      // would finish at kill_at 1 and the other checks would pass without a single kill.
      EXPECT_GT(kill_at, 30) << "every step of four moves and three removals was a kill point";
      break;
    }
  }
}

// A job list the step cannot read or write (a FIFO, a link to the real list as dotfiles
// managers make, no list at all) never leaves a job naming a folder that is gone: the agents
// stay where they are and are reported; a list with a null in it is still followed.
TEST(AgentDirectories, AJobListThatCannotFollowKeepsTheFolders) {
  struct row {
    const char* name;
    std::function<void(const std::string& user, const std::string& real)> make;
    // Whether the agent is expected to move; if not, it must be reported as
    // "job-list-not-updated".
    bool moves;
  };
  const std::string jobs = R"([null,{"id":"j1","agentId":"writer"}])";
  const std::vector<row> rows = {
      {"fifo", [](const std::string& user, const std::string&) { ASSERT_EQ(::mkfifo((user + "/cron-jobs.json").c_str(), 0644), 0); }, false},
      {"link",
       [&](const std::string& user, const std::string& real) {
         Write(real, jobs);
         ASSERT_EQ(::symlink(real.c_str(), (user + "/cron-jobs.json").c_str()), 0);
       },
       false},
      {"object", [](const std::string& user, const std::string&) { Write(user + "/cron-jobs.json", "{}"); }, false},
      {"null", [&](const std::string& user, const std::string&) { Write(user + "/cron-jobs.json", jobs); }, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::TempDir tmp;
    const std::string agents = tmp.Join("agents"), user = tmp.Join("user");
    Write(agents + "/writer/CLAUDE.md", "#");
    // Needed because the FIFO and link rows create their entry directly, and mkfifo and symlink
    // make no parent folders.
    ASSERT_TRUE(base::MkdirAll(user));
    r.make(user, tmp.Join("dotfiles/cron-jobs.json"));
    std::map<std::string, std::string> partial, unmapped;
    auto mapping = MigrateAgentDirectories(agents, user, &partial, &unmapped);
    ASSERT_TRUE(mapping) << mapping.error().Message();
    EXPECT_EQ(Exists(agents + "/writer/CLAUDE.md"), !r.moves);
    auto listed = base::ReadDir(agents);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u) << "no copy and no journal left beside the agent";
    if (!r.moves) {
      EXPECT_TRUE(mapping->empty());
      EXPECT_EQ(unmapped, (std::map<std::string, std::string>{{"writer", "job-list-not-updated"}}));
      continue;
    }
    ASSERT_EQ(mapping->size(), 1u);
    auto doc = base::ParseJSON(Read(user + "/cron-jobs.json"));
    ASSERT_TRUE(doc && doc->is_array());
    EXPECT_TRUE(doc->as_array()[0].is_null());
    EXPECT_EQ(doc->as_array()[1].as_object().at("agentId"), mapping->at("writer").c_str());
  }
}

// What an agent folder holds that is no plain file: a socket is skipped as a FIFO is, never
// failing the step, and links stay links (to a file, to a folder, dangling).
TEST(AgentDirectories, SocketsAreSkippedAndLinksStayLinks) {
  testutil::TempDir tmp;
  const std::string agents = tmp.Join("agents");
  Write(agents + "/writer/CLAUDE.md", "#");
  Write(tmp.Join("outside/big.bin"), std::string(1 << 16, 'b'));
  ASSERT_EQ(::symlink(tmp.Join("outside/big.bin").c_str(), (agents + "/writer/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Join("outside").c_str(), (agents + "/writer/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (agents + "/writer/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((agents + "/writer/pipe").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = agents + "/writer/agent.sock";
  // sun_path is a short fixed array. With a long temporary path the test stops here instead of
  // binding to a name cut off by snprintf.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
  // bind creates the socket file, and closing the descriptor does not remove it, so the folder
  // holds a socket that no process listens on.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);
  for (int run = 0; run < 2; ++run) {
    auto mapping = MigrateAgentDirectories(agents, "");
    ASSERT_TRUE(mapping) << mapping.error().Message();
    if (run == 1) {
      EXPECT_TRUE(mapping->empty());
      continue;
    }
    ASSERT_EQ(mapping->size(), 1u);
    const std::string moved = agents + "/" + mapping->at("writer");
    for (const char* link : {"file-link", "dir-link", "dangling"}) {
      struct stat st;
      // Must be lstat: stat would follow the links and fail on the dangling one.
      ASSERT_EQ(::lstat((moved + "/" + link).c_str(), &st), 0) << link;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
    }
    // The socket and the pipe are not carried over, and since the old folder is removed as well,
    // they are gone after the move.
    EXPECT_FALSE(Exists(moved + "/agent.sock"));
    EXPECT_FALSE(Exists(moved + "/pipe"));
    EXPECT_FALSE(Exists(agents + "/writer"));
  }
}

// In the held data folder the step works beneath it: a journal that is a planted link or
// another user's file is refused, naming it, with nothing moved or written through; once the
// folder is renamed and another put in its place, the move happens in the folder held and the
// one put there gets nothing.
TEST(AgentDirectories, WorkBeneathTheHeldDataFolder) {
  testutil::TempDir tmp;
  const std::string data = tmp.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  const std::string agents = data + "/agents", journal = agents + "/.molvek-migrate-journal.json";
  Write(agents + "/writer/CLAUDE.md", "# writer");
  Write(tmp.Join("victim"), R"({"made":[".molvek-migrate-staging-x"],"moves":[]})");
  // The assertions inside the callback return only from the callback; this wrapper makes them stop
  // the test. The second planted journal lists writer under "made", so the agent still being there
  // shows that the entry was not acted on.
  ASSERT_NO_FATAL_FAILURE(testutil::ForEachPlantAt(
      journal, tmp.Join("victim"), R"({"made":["writer"],"moves":[]})", [&](const std::string& error) {
        auto mapping = MigrateAgentDirectories(agents, data);
        ASSERT_FALSE(mapping);
        EXPECT_THAT(mapping.error().Message(), ::testing::HasSubstr(error));
        EXPECT_TRUE(Exists(agents + "/writer/CLAUDE.md"));
      }));
  EXPECT_EQ(Read(tmp.Join("victim")), R"({"made":[".molvek-migrate-staging-x"],"moves":[]})");
  ASSERT_TRUE(testutil::SwapHeldFolder(data, tmp.Join("moved")));
  // After the swap the same path leads to the replacement folder, while the held one now lies at
  // "moved". The two texts, "# writer" and "# planted", tell them apart below.
  Write(agents + "/writer/CLAUDE.md", "# planted");
  auto mapping = MigrateAgentDirectories(agents, data);
  ASSERT_TRUE(mapping) << mapping.error().Message();
  ASSERT_EQ(mapping->size(), 1u);
  EXPECT_EQ(Read(tmp.Join("moved/agents/" + mapping->at("writer") + "/CLAUDE.md")), "# writer");
  EXPECT_FALSE(Exists(tmp.Join("moved/agents/writer")));
  EXPECT_EQ(Read(agents + "/writer/CLAUDE.md"), "# planted");
  EXPECT_FALSE(Exists(agents + "/" + mapping->at("writer"))) << "the folder put in its place gets nothing";
}

TEST(AgentDirectories, JobListErrors) {
  testutil::TempDir tmp;
  const std::map<std::string, std::string> m = {{"a", "b"}};
  // No list means no job to follow, which counts as success. A document that is no array is an
  // error instead, since its jobs cannot be found.
  EXPECT_TRUE(UpdateCronJobsAgentIDs(tmp.Join("missing.json"), m));
  Write(tmp.Join("obj.json"), "{}");
  EXPECT_FALSE(UpdateCronJobsAgentIDs(tmp.Join("obj.json"), m));
  Write(tmp.Join("null.json"), R"([null,{"agentId":"a"}])");
  EXPECT_TRUE(UpdateCronJobsAgentIDs(tmp.Join("null.json"), m));
  EXPECT_EQ(Read(tmp.Join("null.json")), "[\n  null,\n  {\n    \"agentId\": \"b\"\n  }\n]");
  Write(tmp.Join("same.json"), R"([{"agentId":"c"}])");
  EXPECT_TRUE(UpdateCronJobsAgentIDs(tmp.Join("same.json"), m));
  // The compact text is the proof: a rewrite would have produced the indented form seen above,
  // even with the same content.
  EXPECT_EQ(Read(tmp.Join("same.json")), R"([{"agentId":"c"}])") << "unchanged lists are not rewritten";
}

}  // namespace
}  // namespace molvek::migration
