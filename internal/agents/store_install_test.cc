/*
 * Installs small zip packages built on the fly into a temporary agents folder and checks the
 * results, the metadata on disk and the error texts. The fixture builds an archive with the shell,
 * takes its digest and installs it under one fixed slug, so a second install in a test meets the
 * agent left by the first. Each test is therefore one ordered story: later expectations rest on
 * the version and policy that earlier steps stored. It needs zip, unzip, sha256sum and diff on the
 * machine.
 */
#include "internal/agents/store_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include "internal/agents/metadata.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::agents {
namespace {

using ::testing::HasSubstr;

// Holds only for text without a single quote, which would end the quoting early.
std::string Quote(const std::string& s) { return "'" + s + "'"; }
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A non-zero exit status fails the test here, so callers that ignore the output still have their
  // command checked.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

struct Store {
  testutil::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialized in declaration
  // order.
  std::string agents = dir.Join("agents");
  int n = 0;
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
    // A new number for each call keeps the files of one package out of the next archive.
    const std::string name = "pkg" + std::to_string(++n);
    for (const auto& [p, c] : files) dir.WriteFile(name + "/" + p, c);
    const std::string out = dir.Join(name + ".zip");
    // Zipping from inside the folder puts the files at the archive's top level, with no pkg1/
    // folder around them.
    Shell("cd " + Quote(dir.Join(name)) + " && zip -qr " + Quote(out) + " .");
    return out;
  }
  // sha256sum prints the 64 hex digits first and the file name after them.
  std::string Sha(const std::string& path) { return Shell("sha256sum " + Quote(path)).substr(0, 64); }
  base::Result<StoreAgentInstallResult> Install(const std::string& zip, std::string version, bool org = false,
                                                std::string desc_in_pkg = "Pkg desc") {
    (void)desc_in_pkg;
    return InstallStoreAgent({.ZipPath = zip, .ExpectedSHA256 = Sha(zip), .Slug = "writer", .Version = version,
                              .ExpertID = "e1", .Name = "Writer", .OrganizationManaged = org, .AgentsDir = agents});
  }
  boost::json::object Meta(const std::string& id) { return ReadAgentMetadata(dir.Join("agents/" + id)); }
};

// The description is pasted into the JSON unescaped, so it must hold no quote or backslash. The
// entry carries the legacy name AGENT.md, which an install has to turn into AGENTS.md.
std::vector<std::pair<std::string, std::string>> Pkg(std::string desc = "Pkg desc") {
  return {{"AGENT.md", "# Writer\n"}, {"molvek-agent.json", R"({"description":")" + desc + R"("})"},
          {"docs/a.md", "doc"}};
}

TEST(StoreInstall, InstallUpdateAndDigest) {
  Store s;
  const std::string zip = s.Zip(Pkg());
  auto first = s.Install(zip, "1.10.0");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->EntryFile, "AGENTS.md");
  EXPECT_EQ(first->Name, "Writer");
  const std::string id = first->AgentID;
  auto meta = s.Meta(id);
  EXPECT_EQ(meta.at("source"), "store");
  EXPECT_EQ(meta.at("store_version"), "1.10.0");
  EXPECT_EQ(meta.at("latest_version"), "1.10.0");
  EXPECT_EQ(meta.at("update_policy"), "manual");
  EXPECT_EQ(meta.at("store_expert_id"), "e1");
  const std::string installed_at(meta.at("installed_at").as_string());
  // The tree is unzip's, the entry renamed and the metadata rewritten.
  const std::string ref = s.dir.Mkdir("ref");
  Shell("unzip -q " + Quote(zip) + " -d " + Quote(ref) + " && mv " + Quote(ref + "/AGENT.md") + " " +
        Quote(ref + "/AGENTS.md") + " && rm " + Quote(ref + "/molvek-agent.json"));
  // diff exits with 1 on any difference, which Shell reports as a failure.
  Shell("diff -r -x molvek-agent.json " + Quote(ref) + " " + Quote(s.dir.Join("agents/" + id)));
  auto list = ListAgentsFromDir(s.agents, "en", true);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(list[0].Update);
  EXPECT_FALSE(list[0].Update->updateAvailable);

  // A rename by the user survives, the same version installs again and keeps id and dates.
  ASSERT_TRUE(UpdateAgentMetadata(s.agents, id, *base::ParseJSON(R"({"name":"Mine","description":"x"})")));
  ASSERT_TRUE(SetAgentUpdatePolicy(s.agents, id, "auto_minor", false));
  // "1.10" against the installed "1.10.0" counts as the same version, so this is a reinstall and
  // not a downgrade.
  auto again = s.Install(s.Zip(Pkg("New desc")), "1.10");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->AgentID, id);
  meta = s.Meta(id);
  // The request still says "Writer"; the name the user gave wins over it.
  EXPECT_EQ(meta.at("name"), "Mine");
  EXPECT_EQ(meta.at("description"), "New desc");  // store-owned: the package's description
  EXPECT_EQ(meta.at("installed_at").as_string(), installed_at);
  EXPECT_EQ(meta.at("update_policy"), "auto_minor");

  // Parts compare as numbers: 9 is below 10, though as text "1.9.0" would sort after "1.10".
  auto down = s.Install(zip, "1.9.0");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "STORE_DOWNGRADE_NOT_ALLOWED");

  // The digest must match exactly: the right one in upper case or with a leading blank is refused
  // like a wrong one.
  struct {
    std::string digest;
    const char* text;
  } rows[] = {{base::ToUpper(s.Sha(zip)), "Checksum mismatch"}, {" " + s.Sha(zip), "Checksum mismatch"},
              {std::string(64, '0'), "Checksum mismatch"}};
  for (const auto& row : rows) {
    // 2.0.0 is above the installed version, so the refusal can come only from the digest.
    auto r = InstallStoreAgent({.ZipPath = zip, .ExpectedSHA256 = row.digest, .Slug = "writer", .Version = "2.0.0",
                                .AgentsDir = s.agents});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr(row.text));
  }
  // The refused installs changed nothing, and the version is stored as it was written, not padded
  // to three parts.
  EXPECT_EQ(s.Meta(id).at("store_version"), "1.10");
  EXPECT_TRUE(InstallStoreAgent({.ZipPath = zip, .Slug = "writer", .Version = "1.11", .AgentsDir = s.agents}));
  // A single entry shows that the updates reused the folder and that no staging folder or backup
  // stayed behind.
  EXPECT_EQ(base::ReadDir(s.agents)->size(), 1u);

  for (auto [slug, version, dir, text] :
       {std::tuple{"", "1", s.agents, "missing slug or version"}, {"a", " ", s.agents, "missing slug or version"},
        {"a", "1", std::string(" "), "missing agents_dir"}}) {
    auto r = InstallStoreAgent({.ZipPath = zip, .Slug = slug, .Version = version, .AgentsDir = dir});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), text);
  }
  auto no_entry = InstallStoreAgent(
      {.ZipPath = s.Zip({{"readme.txt", "x"}}), .Slug = "other", .Version = "1", .AgentsDir = s.agents});
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().Message(), "Invalid expert package: no CLAUDE.md or AGENTS.md found");
}

TEST(StoreInstall, PoliciesChecksAndPlans) {
  Store s;
  auto r = s.Install(s.Zip(Pkg()), "1.2.0", /*org=*/true);
  ASSERT_TRUE(r);
  const std::string id = r->AgentID;
  EXPECT_EQ(s.Meta(id).at("update_policy"), "locked");
  EXPECT_EQ(s.Meta(id).at("pinned_version"), "1.2.0");
  // A locked policy answers with an error, not with false, however new the version is.
  auto locked = PlanAgentUpdate(s.agents, id, "9.0.0");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "STORE_UPDATE_POLICY_LOCKED");

  // An unknown policy, or a known one in other letter case, is stored as manual while the call
  // still succeeds.
  struct {
    const char* policy;
    const char* stored;
  } policies[] = {{"auto", "manual"}, {"Locked", "manual"}, {"auto_minor", "auto_minor"}};
  for (const auto& p : policies) {
    ASSERT_TRUE(SetAgentUpdatePolicy(s.agents, id, p.policy, false));
    EXPECT_EQ(s.Meta(id).at("update_policy"), p.stored) << p.policy;
  }
  // From 1.2.0, auto_minor applies 1.3.0 unasked but not 2.0.0, which changes the major version.
  // An organization-managed check never applies.
  struct {
    const char* latest;
    bool org;
    bool want;
  } checks[] = {{"1.3.0", false, true}, {"2.0.0", false, false}, {"1.3.0", true, false}};
  for (const auto& c : checks) {
    // Set anew for each row, because an organization-managed check writes locked over it. That row
    // comes last, and the expectation after the loop reads what it left.
    ASSERT_TRUE(SetAgentUpdatePolicy(s.agents, id, "auto_minor", false));
    auto apply = RecordAgentUpdateCheck({.AgentID = id, .AgentsDir = s.agents, .LatestVersion = c.latest,
                                         .OrganizationManaged = c.org});
    ASSERT_TRUE(apply) << apply.error().Message();
    EXPECT_EQ(*apply, c.want) << c.latest << c.org;
  }
  EXPECT_EQ(s.Meta(id).at("update_policy"), "locked");
  // Without this the plans below would fail with the locked error.
  ASSERT_TRUE(SetAgentUpdatePolicy(s.agents, id, "manual", false));
  EXPECT_TRUE(*PlanAgentUpdate(s.agents, id, "1.2.1"));
  // "1.2" equals the installed 1.2.0, so there is no update, and that is a plain false rather than
  // an error.
  EXPECT_FALSE(*PlanAgentUpdate(s.agents, id, "1.2"));
  auto d = DescribeInstalledAgent(s.agents, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(*base::ToJSON(*d), R"({"slug":"writer","expert_id":"e1","eligible":true,"policy_locked":false})");

  // An agent written by hand has no store metadata, so planning an update for it is an error.
  s.dir.WriteFile("agents/local/AGENTS.md", "# Local\n");
  auto unsupported = PlanAgentUpdate(s.agents, "local", "1");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), "STORE_UPDATE_NOT_SUPPORTED");
  EXPECT_EQ(DescribeInstalledAgent(s.agents, "nope").error().Message(), "Agent not found");
}

}  // namespace
}  // namespace molvek::agents
