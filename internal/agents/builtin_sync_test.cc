/*
 * Runs the sync against a temporary bundle and compares the resulting events and files. The first
 * test is one long sequence in which each sync starts from the folder the previous one left, so
 * its steps can't be reordered. The second checks that a refused replacement leaves the installed
 * files alone.
 */
#include "internal/agents/builtin_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/package_guard.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The ids double as folder names, and the sync classifies agents by folder name. The expected
// reasons below depend on it: "upgrade" for the first two, "refresh" for the third.
constexpr std::string_view kScenario = "5c111000-0000-4000-8000-000000000010";
constexpr std::string_view kTemplate = "5c111000-0000-4000-8000-000000000110";
constexpr std::string_view kPlain = "5c111000-0000-4000-8000-000000000001";

// Serialised events leave out empty optional fields, so the expected strings list just the fields
// that were set.
std::vector<std::string> Events(const EnsureBuiltinResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Events) out.push_back(*base::ToJSON(e));
  return out;
}

// dir must stay the first member, since the initialisers after it use it and members are
// initialised in declaration order. Only the bundle folder is created; agents and skills are mere
// paths until a sync makes them.
struct Source {
  testutil::TempDir dir;
  std::string src = dir.Mkdir("bundle");
  std::string agents = dir.Join("agents");
  std::string skills = dir.Join("skills");
  void Agent(std::string_view id, std::string_view version, bool pack = false) {
    const std::string base = "bundle/" + std::string(id);
    dir.WriteFile(base + "/AGENTS.md", "# Agent\n");
    // The key takes the id from offset 30, its last six characters: the scenario agent gets
    // "k-000010".
    dir.WriteFile(base + "/molvek-agent.json",
                  base::Sprintf(R"({"id":"%s","agent_key":"k-%s","content_version":"%s","source":"builtin"})", id,
                                id.substr(30), version));
    if (pack) {
      dir.WriteFile(base + "/skill-pack/skill-pack.json",
                    R"({"kind":"skill-pack","name":"fin-pack","content_version":"1.0.0"})");
      dir.WriteFile(base + "/skill-pack/SKILL.md", "---\nname: fin-pack\nversion: 1.0.0\n---\nBooks.\n");
    }
  }
  std::string Installed(std::string_view id) const { return dir.Join("agents/" + std::string(id)); }
};

TEST(BuiltinSync, FreshFolderThenEditsAndVersions) {
  Source s;
  s.Agent(kPlain, "1.0.0");
  s.Agent(kScenario, "1.0.0", true);
  s.Agent(kTemplate, "2.0.0");

  auto none = EnsureBuiltinAgentsWithOptions({"", "  ", s.dir.Join("missing")}, s.agents, {});
  EXPECT_TRUE(none.Skipped);
  EXPECT_EQ(*base::ToJSON(none), R"({"skipped":true,"events":[]})");
  // A skipped sync must not even create the target folder.
  EXPECT_FALSE(*base::Exists(s.agents));

  auto first = EnsureBuiltinAgentsWithOptions({"", s.src}, s.agents, {s.skills});
  EXPECT_EQ(first.SourceDir, s.src);
  // ElementsAre checks the order too: agents come in order of folder name, and the scenario's pack
  // event comes before its "installed" event.
  EXPECT_THAT(Events(first),
              ElementsAre(base::Sprintf(R"({"id":"%s","action":"installed","reason":"missing"})", kPlain),
                          base::Sprintf(R"({"id":"%s","action":"skill_pack_installed","reason":"fin-pack","bundledVersion":"1.0.0"})", kScenario),
                          base::Sprintf(R"({"id":"%s","action":"installed","reason":"missing"})", kScenario),
                          base::Sprintf(R"({"id":"%s","action":"installed","reason":"missing"})", kTemplate)));
  // The pack ends up in the skills folder and not in the agent's folder.
  EXPECT_FALSE(*base::Exists(s.Installed(kScenario) + "/skill-pack"));
  EXPECT_TRUE(*base::Exists(s.skills + "/fin-pack/SKILL.md"));
  // Everything current: no events at all.
  EXPECT_TRUE(EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {s.skills}).Events.empty());

  // An edited ordinary built-in is refreshed; an edited scenario copy without a receipt is
  // upgraded, with one it is kept; an edited template is upgraded.
  s.dir.WriteFile("agents/" + std::string(kPlain) + "/AGENTS.md", "edited");
  // Adding a file is enough to make the package hash differ from the source.
  s.dir.WriteFile("agents/" + std::string(kScenario) + "/notes.md", "edited");
  s.dir.WriteFile("agents/" + std::string(kTemplate) + "/notes.md", "edited");
  // No skills folder is passed here, so replacing the scenario agent yields no pack event.
  EXPECT_THAT(Events(EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {})),
              ElementsAre(base::Sprintf(R"({"id":"%s","action":"installed","reason":"refresh"})", kPlain),
                          base::Sprintf(R"({"id":"%s","action":"installed","reason":"upgrade"})", kScenario),
                          base::Sprintf(R"({"id":"%s","action":"installed","reason":"upgrade"})", kTemplate)));
  EXPECT_EQ(s.dir.ReadFile("agents/" + std::string(kPlain) + "/AGENTS.md"), "# Agent\n");
  s.dir.WriteFile("agents/" + std::string(kScenario) + "/notes.md", "edited");
  // The same edit as before, now with a receipt present, must produce no event.
  s.dir.WriteFile("agents/" + std::string(kScenario) + "/.scenario-package-receipt.json", "{}");
  EXPECT_TRUE(EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {}).Events.empty());

  // A newer installed copy is kept even with other contents; a wrong id is invalid.
  s.dir.WriteFile("agents/" + std::string(kPlain) + "/molvek-agent.json",
                  base::Sprintf(R"({"id":"%s","agent_key":"k-%s","content_version":"3.0.0"})", kPlain, kPlain.substr(30)));
  // This metadata has no version either; the id mismatch is decided first, so the result is
  // "invalid" and not a silent skip.
  s.dir.WriteFile("agents/" + std::string(kTemplate) + "/molvek-agent.json", R"({"id":"other"})");
  EXPECT_THAT(Events(EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {})),
              ElementsAre(base::Sprintf(R"({"id":"%s","action":"skip_newer","bundledVersion":"1.0.0","installedVersion":"3.0.0"})", kPlain),
                          base::Sprintf(R"({"id":"%s","action":"installed","reason":"invalid"})", kTemplate)));
  EXPECT_EQ(base::ReadDir(s.agents)->size(), 3u);  // no stage or backup left
}

TEST(BuiltinSync, GuardRefusalLeavesTheFolder) {
  Source s;
  s.Agent(kPlain, "1.0.0");
  ASSERT_TRUE(EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {}).Events.size() == 1);
  // The extra file makes three entries against the source's two, so the sync wants to refresh and
  // reaches the guard.
  s.dir.WriteFile("agents/" + std::string(kPlain) + "/MEMORY.md", "bot memory");
  // With the guard set to null, the sync is expected to refuse a folder that holds this file.
  SetPackageReplaceGuard(nullptr);
  auto r = EnsureBuiltinAgentsWithOptions({s.src}, s.agents, {});
  ASSERT_EQ(r.Events.size(), 1u);
  EXPECT_EQ(r.Events[0].Action, "error");
  EXPECT_EQ(r.Events[0].Error, kPackageHoldsBotStateMessage);
  EXPECT_EQ(s.dir.ReadFile("agents/" + std::string(kPlain) + "/MEMORY.md"), "bot memory");
}

}  // namespace
}  // namespace molvek::agents
