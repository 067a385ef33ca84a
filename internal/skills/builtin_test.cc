/*
 * Runs the built-in skill installer and the skill-pack installer against real folders in a
 * temporary directory, then reads the installed files and their metadata sidecars back. The
 * content hash is pinned first, byte for byte, because the later tests depend on it: a run
 * compares hashes, versions and ids to choose between install, repair, up to date and skipped as
 * newer. The long tests are sequences in which each step starts from the folders the step before
 * left behind, so their order matters. Packs go through decide, stage and commit, and then either
 * roll back or finalize.
 */
#include "internal/skills/builtin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/skills/skill_pack.h"
#include "internal/skills/store_metadata.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

using testutil::TempDir;
namespace json = boost::json;

// A missing sidecar gives an empty object, so the checks made through Str see "" instead of
// crashing. Text that is not JSON makes json::parse throw, which fails the test.
json::object Sidecar(const TempDir& dir, const std::string& rel) {
  auto text = base::ReadFile(dir.Join(rel + "/" + std::string(kBuiltinMetadataFile)), 1 << 20);
  if (!text) return {};
  return json::parse(*text).as_object();
}

// An absent member and one of another type both come back as "", so only a match with a non-empty
// value proves that the member is there.
std::string Str(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

TEST(BuiltinSkillDefinitionID, FixedAndDerived) {
  // These ids are written to the sidecars as skillDefinitionId, so the exact values are pinned:
  // another derivation would no longer agree with skills already installed.
  EXPECT_EQ(BuiltinSkillDefinitionID("pdf"), "5c111100-0000-4000-8000-000000000002");
  EXPECT_EQ(BuiltinSkillDefinitionID("abc"), "961fd451-42cc-45a2-9329-bcbc461e1d43");
  for (std::string id : {"x", "my-skill", "zz"}) {
    std::string d = BuiltinSkillDefinitionID(id);
    EXPECT_EQ(d, BuiltinSkillDefinitionID(id));
    // In the text form of a UUID, index 14 opens the third group and holds the version digit, and
    // index 19 opens the fourth, whose variant bits leave 8, 9, a or b. The id of "abc" above has
    // 4 and 9 there.
    EXPECT_EQ(d[14], '4');
    EXPECT_NE(std::string("89ab").find(d[19]), std::string::npos) << d;
  }
}

TEST(ShouldHashBuiltinSkillFile, Table) {
  struct Row {
    const char* rel;
    bool want;
  };
  // SKILL.md must match in exact case, while the extension of a script may be in any case. The
  // last extension decides, so x.tar.yml counts as .yml, and a name without an extension, such as
  // Makefile, does not count.
  for (Row r : std::initializer_list<Row>{{"SKILL.md", true},
                                          {"skill.md", false},
                                          {"notes.txt", false},
                                          {"scripts/a/b/run.py", true},
                                          {"scripts/RUN.PY", true},
                                          {"scripts/Makefile", false},
                                          {"scripts/.hidden", false},
                                          {"other/a.json", false},
                                          {"templates/x.tar.yml", true},
                                          {"assets/a.bin", false}}) {
    EXPECT_EQ(shouldHashBuiltinSkillFile(r.rel), r.want) << r.rel;
  }
}

// The hash byte stream: counted entries in name order as "file:"/"link:" records.
TEST(HashBuiltinSkillDir, ByteStreamAndSelection) {
  TempDir dir;
  dir.WriteFile("s/SKILL.md", "hello");
  dir.WriteFile("s/scripts/run.py", "print(1)");
  // The link is hashed by its target text, "run.py", and not by the content of the file it leads
  // to.
  ASSERT_EQ(::symlink("run.py", dir.Join("s/scripts/alias.py").c_str()), 0);
  // The lengths are given because a plain C string would end at the first NUL. For the first
  // record that is 13 bytes of "file:SKILL.md", a NUL, 5 bytes of "hello" and a NUL, 20 in all; a
  // changed name or content needs a new count.
  std::string stream = std::string("file:SKILL.md\0hello\0", 20) + std::string("link:scripts/alias.py\0run.py\0", 29) +
                       std::string("file:scripts/run.py\0print(1)\0", 29);
  std::string want_file = dir.WriteFile("stream.bin", stream);
  // The expected digest comes from the sha256sum tool, so the check does not lean on the project's
  // own hashing. The cut keeps the 64 hex digits and drops the file name printed after them.
  std::string cmd = "sha256sum " + want_file + " | cut -c1-64 > " + dir.Join("want.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string want = *base::ReadFile(dir.Join("want.txt"), 100);
  // Drops the newline that cut writes after the digits.
  want.pop_back();
  auto got = HashBuiltinSkillDir(dir.Join("s"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // Files outside the counted set change nothing.
  dir.WriteFile("s/notes.txt", "x");
  dir.WriteFile("s/scripts/Makefile", "x");
  dir.WriteFile("s/other/a.json", "{}");
  // The sidecar has to stay out of the hash because it stores that hash itself: counting it would
  // change the result as soon as it was written.
  dir.WriteFile("s/" + std::string(kBuiltinMetadataFile), "{}");
  EXPECT_EQ(*HashBuiltinSkillDir(dir.Join("s")), want);
  // A counted file that cannot be read fails the whole hash instead of being left out. Root reads
  // it in spite of mode 0, hence the check of the effective user.
  ASSERT_EQ(::chmod(dir.Join("s/scripts/run.py").c_str(), 0), 0);
  if (::geteuid() != 0) {
    EXPECT_FALSE(HashBuiltinSkillDir(dir.Join("s")));
  }
}

TEST(EnsureBuiltinSkills, SyncStatesAcrossRuns) {
  TempDir dir;
  dir.WriteFile("app/skills/pdf/SKILL.md", "---\nname: pdf\nversion: \"2\"\n---\nbody\n");
  dir.WriteFile("app/skills/pdf/scripts/run.py", "print(1)");
  ASSERT_EQ(::chmod(dir.Join("app/skills/pdf/scripts/run.py").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("../../etc", dir.Join("app/skills/pdf/scripts/escape").c_str()), 0);
  // The version here is a bare YAML number, not a string as in pdf, so it is not taken and the
  // sidecar gets 0.0.0.
  dir.WriteFile("app/skills/num/SKILL.md", "---\nversion: 2\n---\n");
  // None of the next three entries is a skill: a folder without SKILL.md, a plain file and a link
  // to a skill folder. They are passed over without an entry in errors.
  dir.WriteFile("app/skills/nofile/README.md", "no SKILL.md");
  dir.WriteFile("app/skills/plain.txt", "x");
  ASSERT_EQ(::symlink("pdf", dir.Join("app/skills/linked").c_str()), 0);
  std::string target = dir.Join("data/builtin-skills");

  auto first = EnsureBuiltinSkills(dir.Join("app"), target);
  ASSERT_TRUE(first) << first.error().Message();
  // The names come in sorted order, although pdf was written first.
  EXPECT_EQ(first->installed, (std::vector<std::string>{"num", "pdf"}));
  EXPECT_TRUE(first->errors.empty());
  json::object pdf = Sidecar(dir, "data/builtin-skills/pdf");
  EXPECT_EQ(Str(pdf, "version"), "2");
  EXPECT_EQ(Str(Sidecar(dir, "data/builtin-skills/num"), "version"), "0.0.0");
  EXPECT_EQ(Str(pdf, "skillDefinitionId"), "5c111100-0000-4000-8000-000000000002");
  EXPECT_EQ(Str(pdf, "source"), "builtin");
  EXPECT_TRUE(IsTrustedUUID(Str(pdf, "installationId")));
  // The recorded hash equals that of the source folder, which still holds the escape link that the
  // copy lacks.
  EXPECT_EQ(Str(pdf, "contentHash"), *HashBuiltinSkillDir(dir.Join("app/skills/pdf")));
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("data/builtin-skills/pdf/scripts/run.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // lstat looks at the link itself. From the copied scripts folder "../../etc" would lead to
  // data/builtin-skills/etc, which does not exist, so stat would fail even if the link had been
  // copied.
  EXPECT_NE(::lstat(dir.Join("data/builtin-skills/pdf/scripts/escape").c_str(), &st), 0) << "links are not copied";

  auto second = EnsureBuiltinSkills(dir.Join("app"), target);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->up_to_date, (std::vector<std::string>{"num", "pdf"}));
  EXPECT_TRUE(second->installed.empty());
  // Empty lists are written as [] and not left out.
  EXPECT_EQ(*base::ToJSON(*second), R"({"installed":[],"repaired":[],"up_to_date":["num","pdf"],"skipped_newer":[]})");

  // An edit to a counted file reinstalls, keeping the installation id; other edits do not.
  dir.WriteFile("data/builtin-skills/pdf/notes.txt", "mine");
  // notes.txt is not a counted file, so the hash still matches and the user's own file does not
  // trigger a reinstall.
  EXPECT_EQ(EnsureBuiltinSkills(dir.Join("app"), target)->up_to_date.size(), 2u);
  dir.WriteFile("data/builtin-skills/pdf/scripts/run.py", "print(2)");
  auto third = EnsureBuiltinSkills(dir.Join("app"), target);
  EXPECT_EQ(third->installed, (std::vector<std::string>{"pdf"}));
  EXPECT_EQ(Str(Sidecar(dir, "data/builtin-skills/pdf"), "installationId"), Str(pdf, "installationId"));

  // A newer copy from the store without identity is repaired once, then skipped as newer.
  json::object newer = {{"source", "builtin"}, {"id", "num"}, {"version", "9.0.0"}, {"extra", "kept"},
                        {"contentHash", *HashBuiltinSkillDir(dir.Join("data/builtin-skills/num"))}};
  dir.WriteFile("data/builtin-skills/num/" + std::string(kBuiltinMetadataFile), json::serialize(newer));
  auto fourth = EnsureBuiltinSkills(dir.Join("app"), target);
  EXPECT_EQ(fourth->repaired, (std::vector<std::string>{"num"}));
  json::object num = Sidecar(dir, "data/builtin-skills/num");
  // The repair adds the identity to the existing sidecar and does not write a new one, so unknown
  // members survive.
  EXPECT_EQ(Str(num, "extra"), "kept");
  EXPECT_EQ(Str(num, "skillDefinitionId"), BuiltinSkillDefinitionID("num"));
  EXPECT_TRUE(IsTrustedUUID(Str(num, "installationId")));
  EXPECT_EQ(EnsureBuiltinSkills(dir.Join("app"), target)->skipped_newer, (std::vector<std::string>{"num"}));

  // A sidecar with an untrusted installation id is invalid: reinstalled with a new id.
  dir.WriteFile("data/builtin-skills/pdf/" + std::string(kBuiltinMetadataFile),
                R"({"source":"builtin","id":"pdf","installationId":"not-a-uuid"})");
  EXPECT_EQ(EnsureBuiltinSkills(dir.Join("app"), target)->installed, (std::vector<std::string>{"pdf"}));
  EXPECT_NE(Str(Sidecar(dir, "data/builtin-skills/pdf"), "installationId"), "not-a-uuid");
}

TEST(EnsureBuiltinSkills, Arguments) {
  TempDir dir;
  // A path of blanks counts as missing, the same as an empty one.
  auto no_source = EnsureBuiltinSkills("  ", dir.Path());
  ASSERT_FALSE(no_source);
  EXPECT_TRUE(base::Is(no_source.error(), ErrInvalidInput()));
  EXPECT_TRUE(no_source.error().Message().ends_with(": missing source_dir"));
  auto no_target = EnsureBuiltinSkills(dir.Path(), "");
  ASSERT_FALSE(no_target);
  EXPECT_TRUE(no_target.error().Message().ends_with(": missing target_dir"));
  // A source folder that does not exist is no error: the run succeeds with nothing to do.
  auto missing = EnsureBuiltinSkills(dir.Join("nowhere"), dir.Join("t"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*base::ToJSON(*missing), R"({"installed":[],"repaired":[],"up_to_date":[],"skipped_newer":[]})");
}

TEST(SkillPack, ReadAndLegacyReplacements) {
  TempDir dir;
  auto pack = [&](const std::string& folder, const std::string& manifest, const std::string& skill) {
    dir.WriteFile("b/" + folder + "/skill-pack.json", manifest);
    dir.WriteFile("b/" + folder + "/SKILL.md", skill);
    return dir.Join("b/" + folder);
  };
  // Manifest keys are matched in any letter case and the name is trimmed before it is checked.
  auto ok = ReadSkillPackInfo(pack("my-pack", R"({"Kind":"skill-pack","NAME":"  my-pack ","content_version":"1.2",
      "legacy_agent_key":"old-agent"})", "---\nname: my-pack\n---\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Slug, "my-pack");
  EXPECT_EQ(ok->Version, "1.2");
  struct Row {
    std::string manifest, skill, message;
  };
  // The rows follow the checks: an upper-case name, a wrong kind, an empty SKILL.md, a
  // front-matter name that differs, and no version. In the last one the bare number 3 in the front
  // matter does not stand in for content_version.
  std::vector<Row> rows = {
      {R"({"kind":"skill-pack","name":"My-Pack","content_version":"1"})", "x", "skill pack: invalid kind or name in skill-pack.json"},
      {R"({"kind":"pack","name":"p","content_version":"1"})", "x", "skill pack: invalid kind or name in skill-pack.json"},
      {R"({"kind":"skill-pack","name":"p","content_version":"1"})", "", "skill pack: missing or empty SKILL.md"},
      {R"({"kind":"skill-pack","name":"p","content_version":"1"})", "---\nname: q\n---\n",
       "skill pack: entry name \"q\" does not match \"p\""},
      {R"({"kind":"skill-pack","name":"p"})", "---\nversion: 3\n---\n", "skill pack: missing version"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Every row gets a folder of its own, so no files of an earlier row can influence the result.
    auto got = ReadSkillPackInfo(pack("bad" + std::to_string(i), rows[i].manifest, rows[i].skill));
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(got.error().Message(), rows[i].message);
  }
  EXPECT_EQ(ReadSkillPackInfo(dir.Join("nowhere")).error().Message(), "skill pack: missing skill-pack.json");
  // Two decoys with the same manifest: a staging folder, and a folder whose name differs from the
  // pack's. Neither may appear beside b/my-pack in the table.
  pack(".my-pack.stage-0011", R"({"kind":"skill-pack","name":"my-pack","content_version":"1","legacy_agent_key":"old-agent"})",
       "x");
  pack("other", R"({"kind":"skill-pack","name":"my-pack","content_version":"1","legacy_agent_key":"old-agent"})", "x");
  auto table = LegacyReplacementSkills(dir.Join("b"));
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table["old-agent"], (std::vector<std::string>{dir.Join("b/my-pack/SKILL.md")}));
  EXPECT_TRUE(LegacyReplacementSkills(dir.Join("nowhere")).empty());
}

TEST(SkillPack, DecideStageCommitRollbackFinalize) {
  TempDir dir;
  dir.WriteFile("pack/skill-pack.json", R"({"kind":"skill-pack","name":"my-pack","content_version":"1.0.0"})");
  dir.WriteFile("pack/SKILL.md", "---\nname: my-pack\n---\nv1\n");
  std::string builtin = dir.Join("builtin-skills");
  // The blanks and capitals are deliberate: the sidecar must hold the trimmed key and the
  // lower-case digest.
  ScenarioPackSource src{.agent_key = " agent ", .content_version = "1", .bundle_sha256 = " ABCDEF "};
  auto info = *ReadSkillPackInfo(dir.Join("pack"));
  EXPECT_EQ(*DecideSkillPackInstall(builtin, dir.Join("pack"), info), "install");

  // A first install rolled back leaves nothing behind.
  auto first = StageSkillPack(builtin, dir.Join("pack"), info, src);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->Commit());
  ASSERT_TRUE(first->Rollback());
  // The target folder itself stays; it is readable and empty, with no staging folder left in it.
  EXPECT_TRUE(base::ReadDir(builtin)->empty());

  auto [done, err] = InstallSkillPackDir(builtin, dir.Join("pack"), src);
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(done.decision, "install");
  json::object meta = Sidecar(dir, "builtin-skills/my-pack");
  EXPECT_EQ(json::serialize(meta.at("scenario_pack_source")),
            R"({"agent_key":"agent","bundle_sha256":"abcdef","content_version":"1"})");
  EXPECT_TRUE(SkillPackSatisfied(builtin, "my-pack", "1.0.0"));
  EXPECT_FALSE(SkillPackSatisfied(builtin, "my-pack", "2.0.0"));
  EXPECT_EQ(*DecideSkillPackInstall(builtin, dir.Join("pack"), info), "skip_current");

  // Same version, new content: installed over the old copy; rollback brings the old one back.
  dir.WriteFile("pack/SKILL.md", "---\nname: my-pack\n---\nv2\n");
  // info was read before the edit and still says 1.0.0. The decision changes because the content
  // of the pack folder is looked at again, so an equal version alone does not mean current.
  EXPECT_EQ(*DecideSkillPackInstall(builtin, dir.Join("pack"), info), "install");
  auto second = StageSkillPack(builtin, dir.Join("pack"), info, src);
  ASSERT_TRUE(second);
  // From here until Rollback or Finalize both copies exist: the new one in place and the old one
  // kept as a backup.
  ASSERT_TRUE(second->Commit());
  EXPECT_EQ(*base::ReadFile(dir.Join("builtin-skills/my-pack/SKILL.md"), 100), "---\nname: my-pack\n---\nv2\n");
  ASSERT_TRUE(second->Rollback());
  EXPECT_EQ(*base::ReadFile(dir.Join("builtin-skills/my-pack/SKILL.md"), 100), "---\nname: my-pack\n---\nv1\n");
  // One entry means that my-pack is alone, without a staging or backup folder beside it.
  EXPECT_EQ(base::ReadDir(builtin)->size(), 1u);

  auto third = StageSkillPack(builtin, dir.Join("pack"), info, src);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->Commit());
  EXPECT_EQ(third->Finalize(), "");
  EXPECT_EQ(base::ReadDir(builtin)->size(), 1u) << "the backup is gone";
  // Replacing the content keeps the identity: the installation id is still the one from the first
  // install.
  EXPECT_EQ(Str(Sidecar(dir, "builtin-skills/my-pack"), "installationId"), Str(meta, "installationId"));

  // A newer copy wins even when its files were edited.
  json::object newer = Sidecar(dir, "builtin-skills/my-pack");
  newer["version"] = "9.0.0";
  dir.WriteFile("builtin-skills/my-pack/" + std::string(kBuiltinMetadataFile), json::serialize(newer));
  // The sidecar still holds the hash of the v2 files, so this copy now counts as both edited and
  // newer. The version has to be weighed first, or the edit would lead to an install over it.
  dir.WriteFile("builtin-skills/my-pack/SKILL.md", "edited");
  EXPECT_EQ(*DecideSkillPackInstall(builtin, dir.Join("pack"), info), "skip_newer");
}

}  // namespace
}  // namespace molvek::skills
