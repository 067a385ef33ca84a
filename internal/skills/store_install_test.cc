/*
 * Runs store installs, update checks, policies and previews on real archives, and judges them by
 * the returned values and by what is left on disk. Each test builds its packages in its own
 * temporary folder and points the user and builtin skill folders there, so no state passes between
 * tests. Within a test the steps share those folders and depend on their order: an install records
 * a version, and later updates, plans and policy checks are measured against it. The last two
 * tests go beyond direct calls, one through handler construction on a half-finished swap and one
 * through HTTP answers from a local server.
 */
#include "internal/skills/store_install.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/testutil/http_server.h"
#include "internal/base/path.h"
#include "internal/skills/discovery.h"
#include "internal/skills/managed.h"
#include "internal/skills/store_metadata.h"
#include "internal/storefs/storefs.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

using testutil::TempDir;

// A zip of the given files, made with Debian's zip from a folder tree.
std::string Zip(const TempDir& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  // The tree and the archive are both named after name, so a name must be used once per TempDir.
  // With a reused name, files of the earlier tree would end up in the later archive.
  std::string tree = dir.Join("tree-" + name);
  for (const auto& [rel, content] : files) dir.WriteFile("tree-" + name + "/" + rel, content);
  std::string out = dir.Join(name + ".zip");
  // Changing into the tree first makes the entry names relative to it, so pkg/README.md is stored
  // as just that, without the temporary path in front.
  std::string cmd = "cd '" + tree + "' && zip -qr '" + out + "' .";
  // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
  // returns a value.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// A failed read becomes the text <missing>, so a comparison fails with a readable value instead of
// dereferencing an error.
std::string Read(const std::string& p) { return base::ReadFile(p, 1 << 20).value_or("<missing>"); }

// A package made by Python's zipfile, as store packages are: its names outside ASCII install
// under their UTF-8 names, and the sidecars it ships are not its metadata.
TEST(StoreInstall, UTF8NamesInstallAndPlantedSidecarsDoNot) {
  TempDir dir;
  StoreDirs dirs{.UserDir = dir.Join("skills"), .BuiltinDir = dir.Join("builtin-skills")};
  const std::string zip = dir.Join("pkg.zip");
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('ref/SKILL.md', '---\\nname: ref\\n---\\nbody\\n')\n"
      "    z.writestr('ref/\\u53c2\\u8003.md', 'cankao')\n"
      "    z.writestr('ref/.molvek-builtin-skill.json', '{\"source\":\"builtin\",\"id\":\"ref\",\"version\":\"9\"}')\n"
      "    z.writestr('ref/.molvek-skill-store.json', '{\"source\":\"store\",\"storeReviewStatus\":\"approved\",\"storeLocalOwner\":true}')\n";
  dir.WriteFile("make.py", script);
  ASSERT_EQ(std::system(("LC_ALL=C python3 '" + dir.Join("make.py") + "' '" + zip + "'").c_str()), 0);
  auto got = InstallStoreSkill({.ZipPath = zip, .Slug = "ref-slug", .Version = "1.0.0", .Dirs = dirs});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->source, "user");
  // These six bytes are the UTF-8 form of the two escaped characters in the script: E5 8F 82 is
  // U+53C2 and E8 80 83 is U+8003.
  EXPECT_EQ(Read(dir.Join("skills/ref/\xE5\x8F\x82\xE8\x80\x83.md")), "cankao");
  EXPECT_FALSE(*base::Exists(dir.Join("skills/ref/.molvek-builtin-skill.json")));
  auto meta = ReadStoreMetadata(dir.Join("skills/ref"), false);
  // Two layers are checked before any field is read: the read must succeed, and it must have found
  // metadata.
  ASSERT_TRUE(meta && *meta);
  // The planted store sidecar has no slug, so this value can only come from the install request.
  EXPECT_EQ((*meta)->storeSlug, "ref-slug");
  EXPECT_NE((*meta)->storeReviewStatus, "approved");
  // Compared with an optional holding true, so both an unset field and false pass.
  EXPECT_NE((*meta)->storeLocalOwner, std::optional<bool>(true));
}

TEST(StoreInstall, InstallUpdateDowngradeAndPolicies) {
  TempDir dir;
  StoreDirs dirs{.UserDir = dir.Join("skills"), .BuiltinDir = dir.Join("builtin-skills")};
  std::string v1 = Zip(dir, "v1", {{"pkg/skills/deploy/SKILL.md", "---\nname: deploy\n---\nv1 body\n"},
                                   {"pkg/skills/deploy/scripts/run.py", "print(1)"},
                                   {"pkg/README.md", "readme"}});
  // This request is reused and changed step by step below. Its slug stays deploy-slug throughout,
  // which ties the later packages to this first install.
  StoreSkillInstallRequest req{.ZipPath = v1, .Slug = "deploy-slug", .Version = "1.2.0", .ExpertID = "e1",
                               .Name = "Deploy", .Description = "Ships", .Dirs = dirs};
  auto first = InstallStoreSkill(req);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->dir_name, "deploy");
  EXPECT_EQ(first->source, "user");
  // The pkg/skills part of the archive path is gone: the folder holding SKILL.md is what gets
  // installed, subfolders included.
  EXPECT_EQ(Read(dir.Join("skills/deploy/scripts/run.py")), "print(1)");
  auto meta = ReadStoreMetadata(dir.Join("skills/deploy"), false);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->storeVersion, "1.2.0");
  // The request has no field for a policy, so manual is what a first install records by itself.
  EXPECT_EQ((*meta)->updatePolicy, "manual");
  EXPECT_EQ((*meta)->storeName, "Deploy");

  // An older package is refused and the installed copy stays byte for byte.
  std::string v0 = Zip(dir, "v0", {{"other/SKILL.md", "---\nname: other\n---\nv0\n"}});
  // The package folder is now called other, yet 1.0.0 is still held against the recorded 1.2.0,
  // because the slug is the same.
  req.ZipPath = v0;
  req.Version = "1.0.0";
  auto down = InstallStoreSkill(req);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "STORE_DOWNGRADE_NOT_ALLOWED");
  EXPECT_EQ(Read(dir.Join("skills/deploy/SKILL.md")), "---\nname: deploy\n---\nv1 body\n");

  // The same slug under another folder name updates the installed folder; a wrong digest stops it.
  std::string v2 = Zip(dir, "v2", {{"renamed/SKILL.md", "---\nname: renamed\n---\nv2 body\n"}});
  req.ZipPath = v2;
  // 1.5.0 is newer than the installed 1.2.0, so the version check passes and the digest alone
  // makes the next call fail.
  req.Version = "1.5.0";
  req.Name = "";
  req.ExpectedSHA256 = std::string(64, '0');
  auto bad_sum = InstallStoreSkill(req);
  ASSERT_FALSE(bad_sum);
  EXPECT_TRUE(bad_sum.error().Message().starts_with("Checksum mismatch"));
  req.ExpectedSHA256 = "";
  // The same package and version again, now without an expected digest. Success also shows that
  // the refused attempt left nothing behind that blocks a retry.
  auto update = InstallStoreSkill(req);
  ASSERT_TRUE(update) << update.error().Message();
  // Both the package folder and its front matter say renamed, but the recorded slug leads to the
  // existing folder, which keeps its name.
  EXPECT_EQ(update->dir_name, "deploy");
  EXPECT_EQ(update->name, "deploy");
  EXPECT_EQ(Read(dir.Join("skills/deploy/SKILL.md")), "---\nname: renamed\n---\nv2 body\n");
  EXPECT_FALSE(*base::Exists(dir.Join("skills/deploy/scripts"))) << "the old files went with the old folder";
  EXPECT_EQ(base::ReadDir(dirs.UserDir)->size(), 1u) << "no stage or backup left";
  // A stage a crash left behind, sidecar and all, is neither listed nor taken as the install.
  dir.WriteFile("skills/.molvek-staging/deploy.stage-x/SKILL.md", "---\nname: deploy\n---\nhalf\n");
  // This sidecar repeats the live slug with a higher version, 9.0.0, so a search that looked
  // inside the staging folder would find a second, newer-looking install.
  dir.WriteFile("skills/.molvek-staging/deploy.stage-x/.molvek-skill-store.json",
                R"({"source":"store","storeSlug":"deploy-slug","storeVersion":"9.0.0","installedAt":"x"})");
  // Disabled skills are included, so a count of one cannot come from the leftover being filtered
  // out as disabled.
  EXPECT_EQ(ListManagedSkills({.UserSkillsDir = dirs.UserDir, .IncludeDisabled = true}).size(), 1u);
  meta = ReadStoreMetadata(dir.Join("skills/deploy"), false);
  EXPECT_EQ((*meta)->storeName, "") << "an empty name clears the recorded one";

  // Plans, checks and policies.
  EXPECT_TRUE(*PlanSkillUpdate(dirs, "deploy", "1.6.0"));
  // The installed version is 1.5.0: 1.6.0 counts as an update, while an equal version gives a
  // plain false and not an error.
  EXPECT_FALSE(*PlanSkillUpdate(dirs, "deploy", "1.5.0"));
  // Policy names are case-sensitive. The call with Auto_Minor succeeds, but the recorded policy is
  // still manual afterwards.
  ASSERT_TRUE(SetSkillUpdatePolicy(dirs, "deploy", "Auto_Minor", false));
  EXPECT_EQ((*ReadStoreMetadata(dir.Join("skills/deploy"), false))->updatePolicy, "manual");
  ASSERT_TRUE(SetSkillUpdatePolicy(dirs, "deploy", "auto_minor", false));
  struct Row {
    std::string latest;
    bool org;
    bool want;
  };
  // The result says whether the update may be applied without asking. From 1.5.0 under auto_minor,
  // 1.9.0 keeps the major version and gives true, while 2.0.0 changes it and gives false. The
  // check installs nothing, so both rows start from 1.5.0.
  for (Row row : {Row{"1.9.0", false, true}, Row{"2.0.0", false, false}}) {
    auto apply = RecordSkillUpdateCheck({.DirName = "deploy", .Dirs = dirs, .LatestVersion = row.latest});
    ASSERT_TRUE(apply) << apply.error().Message();
    EXPECT_EQ(*apply, row.want) << row.latest;
  }
  // The same 1.9.0 gave true a moment ago; organization management alone turns the answer to
  // false. The call also rewrites the policy, so the plans and policy changes that need an
  // unlocked skill have to come before it.
  EXPECT_FALSE(*RecordSkillUpdateCheck({.DirName = "deploy", .Dirs = dirs, .LatestVersion = "1.9.0",
                                        .OrganizationManaged = true}));
  EXPECT_EQ((*ReadStoreMetadata(dir.Join("skills/deploy"), false))->updatePolicy, "locked");
  // The pin is the installed version, not the 1.9.0 that was offered.
  EXPECT_EQ((*ReadStoreMetadata(dir.Join("skills/deploy"), false))->pinnedVersion, "1.5.0");
  // A locked skill answers with an error, unlike the plain false for a version that is not newer.
  EXPECT_EQ(PlanSkillUpdate(dirs, "deploy", "9.0.0").error().Message(), "STORE_UPDATE_POLICY_LOCKED");
  auto desc = DescribeInstalledSkill(dirs, "deploy");
  // A lock does not take eligibility away; the two flags are independent.
  EXPECT_TRUE(desc->eligible && desc->policy_locked);
  EXPECT_EQ(DescribeInstalledSkill(dirs, "none").error().Message(), "Skill not found");

  // A skill without store metadata cannot be updated.
  dir.WriteFile("skills/local/SKILL.md", "---\nname: local\nversion: \"1\"\n---\n");
  EXPECT_EQ(PlanSkillUpdate(dirs, "local", "2").error().Message(), "STORE_UPDATE_NOT_SUPPORTED");
  // A skill that exists without store metadata is described as not eligible, whereas an unknown
  // folder name is an error.
  EXPECT_FALSE(DescribeInstalledSkill(dirs, "local")->eligible);
}

TEST(StoreInstall, PackageShapes) {
  TempDir dir;
  StoreDirs dirs{.UserDir = dir.Join("skills"), .BuiltinDir = dir.Join("builtin-skills")};
  dir.WriteFile("builtin-skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
  auto install = [&](const std::string& zip, const std::string& slug) {
    return InstallStoreSkill({.ZipPath = zip, .Slug = slug, .Version = "1.0.0", .Dirs = dirs});
  };
  // SKILL.md at the top of the archive: installed under the slug, not the temporary folder's name.
  auto top = install(Zip(dir, "top", {{"SKILL.md", "---\nname: top-skill\n---\n"}, {"a.txt", "a"}, {"b/c.txt", "c"}}),
                     "top-skill");
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(top->dir_name, "top-skill");
  EXPECT_EQ(Read(dir.Join("skills/top-skill/b/c.txt")), "c");
  // With SKILL.md at the top, the slug becomes the folder name, so ../evil would point outside the
  // skills folder and must be refused as invalid input.
  auto bad_slug = install(Zip(dir, "top2", {{"SKILL.md", "x"}, {"a.txt", "a"}}), "../evil");
  ASSERT_FALSE(bad_slug);
  EXPECT_TRUE(base::Is(bad_slug.error(), ErrInvalidInput()));

  // The builtin pdf folder has no store metadata to match the slug pdf-slug. The folder name
  // decides, and the package replaces the builtin copy instead of adding one under the user
  // folder.
  auto builtin = install(Zip(dir, "pdf", {{"pdf/SKILL.md", "---\nname: pdf\n---\nnew\n"}}), "pdf-slug");
  ASSERT_TRUE(builtin) << builtin.error().Message();
  EXPECT_EQ(builtin->source, "builtin");
  EXPECT_EQ(Read(dir.Join("builtin-skills/pdf/SKILL.md")), "---\nname: pdf\n---\nnew\n");

  std::string two = Zip(dir, "two", {{"p/skills/a/SKILL.md", "a"}, {"p/skills/b/SKILL.md", "b"}});
  // Two candidate skills are refused with the same message as none: a package must lead to exactly
  // one SKILL.md, and the installer does not choose.
  EXPECT_EQ(install(two, "two").error().Message(), "Invalid skill package: no installable SKILL.md found");
  EXPECT_EQ(install(Zip(dir, "none", {{"p/readme.txt", "x"}, {"q/x", "y"}}), "n").error().Message(),
            "Invalid skill package: no installable SKILL.md found");
  // A slug of blanks counts as missing. The archive is itself not installable, so getting this
  // message shows that the input is checked before the package contents.
  EXPECT_EQ(InstallStoreSkill({.ZipPath = two, .Slug = " ", .Version = "1", .Dirs = dirs}).error().Message(),
            "invalid skill input: missing slug or version");

  auto preview = PreviewStoreSkillInstruction(
      Zip(dir, "pv", {{"p/SKILL.md", "---\r\nname: p\r\n---\r\n  Do the thing.\n"}}), "");
  ASSERT_TRUE(preview) << preview.error().Message();
  // The front matter is removed even with CRLF line endings, and the spaces and newline around the
  // body are trimmed.
  EXPECT_EQ(*preview, "Do the thing.");
  EXPECT_EQ(PreviewStoreSkillInstruction(two, "").error().Message(),
            "Invalid skill package: no previewable SKILL.md found");
}

// A crash between moving the old folder aside and putting the new one in place: the next
// start (the skills handler of the data directory) brings the old folder back whole.
TEST(StoreInstall, StartRecoversAnInterruptedSwap) {
  TempDir dir;
  // Only the backup exists and there is no deploy folder, which is the state between the two
  // moves. The part of the name before .backup- tells recovery where the folder belongs.
  dir.WriteFile("data/skills/deploy.backup-0b8e4f7c-3a5d-4e6b-9c1d-2f3a4b5c6d7e/SKILL.md", "---\nname: deploy\n---\n");
  dir.WriteFile("data/skills/deploy.backup-0b8e4f7c-3a5d-4e6b-9c1d-2f3a4b5c6d7e/.molvek-skill-store.json", "{}");
  // Constructing the handler is the whole trigger; no request is made before the result is
  // checked.
  Handler handler(dir.Join("data"));
  EXPECT_EQ(Read(dir.Join("data/skills/deploy/SKILL.md")), "---\nname: deploy\n---\n");
  // One entry means the backup was moved back rather than copied.
  EXPECT_EQ(base::ReadDir(dir.Join("data/skills"))->size(), 1u);
}

// The skill store is a vendor cloud; this loopback stub stands in for it, serving a package
// description, the package itself and the update endpoint, and the install and the update
// check run on what it answers.
TEST(StoreInstall, AgainstLoopbackStoreStub) {
  TempDir dir;
  StoreDirs dirs{.UserDir = dir.Join("skills"), .BuiltinDir = dir.Join("builtin-skills")};
  std::string zip = Zip(dir, "pkg", {{"deploy/SKILL.md", "---\nname: deploy\n---\nfrom the store\n"}});
  std::string bytes = *base::ReadFile(zip, 1 << 20);
  // The digest comes from the sha256sum tool, so it does not depend on the hashing code being
  // tested. The tool prints the file name after the digest, and cut keeps only the 64 hex digits.
  std::string sum_cmd = "sha256sum '" + zip + "' | cut -c1-64 > '" + dir.Join("sum") + "'";
  ASSERT_EQ(std::system(sum_cmd.c_str()), 0);
  std::string sha = base::ReadFile(dir.Join("sum"), 100)->substr(0, 64);

  testutil::FakeHttpServer store;
  store.Reply("GET /v1/skills/deploy",
              testutil::FakeReply::Json(200, R"({"slug":"deploy","version":"1.2.0","name":"Deploy","description":"Ships",)"
                                             R"("sha256":")" + sha + R"(","download":"/v1/skills/deploy/1.2.0.zip"})"));
  store.Reply("GET /v1/skills/deploy/1.2.0.zip", testutil::FakeReply::Text(200, bytes));
  store.Reply("GET /v1/skills/deploy/updates",
              testutil::FakeReply::Json(200, R"({"latestVersion":"1.3.0","publishedAt":"2026-12-01T00:00:00.000Z"})"));

  base::HttpClient client;
  auto get = [&](const std::string& path) {
    auto r = client.Do(base::Background(), base::HttpRequest(store.URL(path)));
    EXPECT_TRUE(r && r->status == 200);
    // A transport failure is recorded and gives an empty body; parsing that as JSON then throws,
    // which ends the test.
    return r ? r->body : std::string();
  };
  auto desc = boost::json::parse(get("/v1/skills/deploy")).as_object();
  std::string package = dir.Join("download.zip");
  ASSERT_TRUE(base::WriteFile(package, get(std::string(desc.at("download").as_string()))));
  // The digest, slug, version and texts all come from the description reply, and the digest is
  // checked against the downloaded file, so the bytes must survive the HTTP transfer unchanged.
  auto installed = InstallStoreSkill({.ZipPath = package,
                                      .ExpectedSHA256 = std::string(desc.at("sha256").as_string()),
                                      .Slug = std::string(desc.at("slug").as_string()),
                                      .Version = std::string(desc.at("version").as_string()),
                                      .Name = std::string(desc.at("name").as_string()),
                                      .Description = std::string(desc.at("description").as_string()),
                                      .Dirs = dirs});
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(Read(dir.Join("skills/deploy/SKILL.md")), "---\nname: deploy\n---\nfrom the store\n");

  auto updates = boost::json::parse(get("/v1/skills/deploy/updates")).as_object();
  // 1.3.0 is newer than the installed 1.2.0, but a fresh install has the manual policy, so the
  // answer is false. The finding is still recorded, and the listing below reports it.
  auto apply = RecordSkillUpdateCheck({.DirName = "deploy",
                                       .Dirs = dirs,
                                       .LatestVersion = std::string(updates.at("latestVersion").as_string()),
                                       .LatestPublishedAt = std::string(updates.at("publishedAt").as_string())});
  ASSERT_TRUE(apply);
  EXPECT_FALSE(*apply) << "manual policy: the update waits for the user";
  auto listed = ListManagedSkills({.UserSkillsDir = dirs.UserDir, .BuiltinSkillsDir = dirs.BuiltinDir});
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].update);
  EXPECT_TRUE(listed[0].update->updateAvailable);
  EXPECT_EQ(listed[0].update->latestVersion, "1.3.0");
  // The listing shows the name given by the store, Deploy, and not the lower-case name in the
  // front matter.
  EXPECT_EQ(listed[0].name, "Deploy");
}

}  // namespace
}  // namespace molvek::skills
