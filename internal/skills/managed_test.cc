/*
 * Runs the skill operations against real folders in a temporary directory and checks both what
 * they return and what they leave on disk. Most tests start from one shared fixture with a
 * built-in root, a user root and a file outside both, so shadowing, metadata layering and links
 * can be tried on the same data. Further tests fill a small mounted disk, and plant links or swap
 * folders beneath a held data folder. Steps that need root are skipped for other users.
 */
#include "internal/skills/managed.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::skills {
namespace {

using testutil::TempDir;

struct Dirs {
  TempDir dir;
  // dir has to be declared before these two, because members are initialised in order of
  // declaration and both paths are made from it.
  std::string user = dir.Join("skills"), builtin = dir.Join("builtin-skills");
  Dirs() {
    dir.WriteFile("builtin-skills/pdf/SKILL.md", "---\nname: pdf\ndescription: Built in\n---\n");
    dir.WriteFile("builtin-skills/pdf/.molvek-builtin-skill.json", R"({"source":"builtin","id":"pdf","version":"3"})");
    // The same name as the built-in skill, to show which of the two wins in a listing and which
    // one a change is refused for.
    dir.WriteFile("skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
    // The version is quoted so that it parses as a string, the only kind taken over. The spaces
    // around the body show that content is trimmed.
    dir.WriteFile("skills/notes/SKILL.md", "---\nname: notes\nversion: \"1.0\"\n---\n  Body text  \n");
    // The upper-case extension checks that a file is recognised as markdown regardless of case.
    dir.WriteFile("skills/notes/docs/A.MD", "# a");
    dir.WriteFile("skills/notes/docs/b.txt", "bee");
    dir.WriteFile("skills/Upper/SKILL.md", "---\nname: Upper\n---\n");
    // Without frontmatter the folder still counts as a skill and goes by its folder name.
    dir.WriteFile("skills/plain/SKILL.md", "no front matter\n");
    dir.WriteFile("skills/store/SKILL.md", "---\nname: store\n---\n");
    // Name, version and expert id here are meant to win over the frontmatter above, which has only
    // a name.
    dir.WriteFile("skills/store/.molvek-skill-store.json",
                  R"({"source":"store","storeSlug":"s","storeVersion":"2.0.0","installedAt":"2026-01-01T00:00:00.000Z",)"
                  R"("storeName":"Store Name","storeExpertId":"e1"})");
    dir.WriteFile("secret.txt", "outside");
    // Lies inside the skill but leads out of it: the tree must leave it out, a read must refuse
    // it, and a delete must remove the link alone.
    EXPECT_EQ(::symlink(dir.Join("secret.txt").c_str(), dir.Join("skills/notes/leak.txt").c_str()), 0);
  }
};

// Puts the source before each name, so one comparison covers order, origin and shown name.
std::vector<std::string> Names(const std::vector<ManagedSkill>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.source + ":" + s.name);
  return out;
}

TEST(ManagedSkills, ListLookupAndMetadata) {
  Dirs d;
  ManagedListOptions o{.UserSkillsDir = d.user, .BuiltinSkillsDir = d.builtin};
  auto all = ListManagedSkills(o);
  // The user pdf is hidden by the built-in one, and the folder Upper yields no skill. "Store Name"
  // comes last because skills are ordered by folder name, here store, not by shown name.
  EXPECT_EQ(Names(all), (std::vector<std::string>{"builtin:pdf", "user:notes", "user:plain", "user:Store Name"}));
  // Comes from the built-in sidecar; the frontmatter of pdf has no version.
  EXPECT_EQ(all[0].version, "3");
  // Comparing the whole string fixes the key order and shows that empty store fields are left out,
  // while the empty description is still written.
  EXPECT_EQ(*base::ToJSON(all[1]),
            R"({"name":"notes","dir_name":"notes","description":"","file_path":")" + d.user +
                R"(/notes/SKILL.md","source":"user","version":"1.0","enabled":true,"disable_auto_invocation":false,)"
                R"("python_runtime":{"tools":[],"scripts":[]},"update":{"installedVersion":"1.0","updatePolicy":"manual",)"
                R"("updateAvailable":false}})");
  EXPECT_EQ(all[3].store_expert_id, "e1");
  EXPECT_EQ(all[3].version, "2.0.0");
  o.SourceFilter = "  USER ";
  // The four are notes, pdf, plain and store; the filter keeps the built-in pdf from claiming the
  // name.
  EXPECT_EQ(ListManagedSkills(o).size(), 4u) << "the user pdf shows when built-ins are filtered out";
  o.SourceFilter = "nobody";
  EXPECT_TRUE(ListManagedSkills(o).empty());

  o.SourceFilter.clear();
  // The shown name comes from the store metadata, yet the lookup leads back to the folder called
  // store.
  auto by_store = findManagedSkill("Store Name", o, true);
  ASSERT_TRUE(by_store);
  EXPECT_EQ(by_store->first.dir_name, "store");
  // The spaces around the name are trimmed before matching, and asking for content brings the
  // trimmed body.
  auto notes = findManagedSkill(" notes ", o, true);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->first.content, "Body text");
  EXPECT_TRUE(base::Is(findManagedSkill("none", o, false).error(), ErrNotFound()));
  EXPECT_EQ(findManagedSkill(" ", o, false).error().Message(), "invalid skill input: missing skill name");
}

TEST(ManagedSkills, EnableDeleteAndBuiltinsReadOnly) {
  Dirs d;
  // The user root has a pdf of its own, but the built-in one is found first, so both changes are
  // refused.
  EXPECT_TRUE(base::Is(SetSkillEnabled(d.user, d.builtin, "pdf", false).error(), ErrBuiltinReadOnly()));
  EXPECT_TRUE(base::Is(DeleteSkill(d.user, d.builtin, "pdf").error(), ErrBuiltinReadOnly()));
  auto off = SetSkillEnabled(d.user, d.builtin, "notes", false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_FALSE(off->enabled);
  // notes had no sidecar before, so the new file holds the enabled flag and nothing else.
  EXPECT_EQ(*base::ReadFile(d.dir.Join("skills/notes/.molvek-skill-store.json"), 100), "{\n  \"enabled\": false\n}");
  ManagedListOptions o{.UserSkillsDir = d.user, .BuiltinSkillsDir = d.builtin};
  // Built-in pdf, plain and Store Name remain. Including disabled skills brings back notes for
  // four, while the user pdf stays hidden.
  EXPECT_EQ(ListManagedSkills(o).size(), 3u);
  o.IncludeDisabled = true;
  EXPECT_EQ(ListManagedSkills(o).size(), 4u);
  // notes is disabled at this point, which shows that a lookup for deletion does not skip disabled
  // skills.
  auto gone = DeleteSkill(d.user, d.builtin, "notes");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*base::Exists(d.dir.Join("skills/notes")));
  EXPECT_TRUE(*base::Exists(d.dir.Join("secret.txt"))) << "a link inside the skill is removed, not its target";
}

TEST(ManagedSkills, LocalInstall) {
  Dirs d;
  d.dir.WriteFile("src/new-skill/SKILL.md", "---\nname: new-skill\n---\n");
  // Says disabled, so an installed skill that comes back enabled proves that this file was not
  // taken along.
  d.dir.WriteFile("src/new-skill/.molvek-skill-store.json", R"({"enabled":false})");
  // The empty name makes the install use the source folder's own name, new-skill.
  auto ok = InstallLocalSkill(d.user, d.dir.Join("src/new-skill"), "", false);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->enabled);
  EXPECT_FALSE(*base::Exists(d.dir.Join("skills/new-skill/.molvek-skill-store.json")));
  EXPECT_TRUE(base::Is(InstallLocalSkill(d.user, d.dir.Join("src/new-skill"), "", false).error(), ErrAlreadyExists()));
  EXPECT_TRUE(InstallLocalSkill(d.user, d.dir.Join("src/new-skill"), "", true));

  struct Row {
    std::string source, name, message;
  };
  std::vector<Row> rows = {
      {"", "", "invalid skill input: missing source_dir"},
      {d.dir.Join("nowhere"), "", "invalid skill input: source_dir does not exist or is not a directory"},
      {d.dir.Join("src/new-skill"), "../x", "invalid skill input: invalid skill directory name \"../x\""},
      {d.dir.Join("src"), "", "invalid skill input: source_dir does not contain a valid SKILL.md"},
      // An overwrite of the folder by itself, or by a folder inside it, would destroy the source.
      {d.dir.Join("skills/new-skill"), "", "invalid skill input: source_dir overlaps the destination directory"},
  };
  d.dir.WriteFile("skills/new-skill/inner/SKILL.md", "---\nname: inner\n---\n");
  // The source lies inside the destination, so replacing new-skill would remove it.
  rows.push_back({d.dir.Join("skills/new-skill/inner"), "new-skill", "invalid skill input: source_dir overlaps the destination directory"});
  d.dir.WriteFile("SKILL.md", "---\nname: top\n---\n");
  // Here the source holds the user root itself. No skill named top exists, so it is the second
  // overlap test that refuses this.
  rows.push_back({d.dir.Path(), "top", "invalid skill input: source_dir overlaps the destination directory"});
  for (const auto& r : rows) {
    // Overwrite is on for each row, so a refusal cannot come from the name being taken.
    auto got = InstallLocalSkill(d.user, r.source, r.name, true);
    ASSERT_FALSE(got) << r.source;
    EXPECT_EQ(got.error().Message(), r.message);
  }
  // The refused overwrites above named this skill as their destination; it must still be there.
  EXPECT_TRUE(*base::Exists(d.dir.Join("skills/new-skill/SKILL.md")));

  // Sidecars a folder brings are not its metadata: neither survives the install.
  d.dir.WriteFile("src/claims/SKILL.md", "---\nname: claims\n---\n");
  d.dir.WriteFile("src/claims/.molvek-builtin-skill.json", R"({"source":"builtin","id":"claims","version":"9"})");
  d.dir.WriteFile("src/claims/.molvek-skill-store.json", R"({"source":"store","storeReviewStatus":"approved"})");
  auto claims = InstallLocalSkill(d.user, d.dir.Join("src/claims"), "", false);
  ASSERT_TRUE(claims) << claims.error().Message();
  // The folder came with a sidecar claiming to be built-in, but the source follows the root it was
  // installed into.
  EXPECT_EQ(claims->source, "user");
  for (const char* sidecar : {".molvek-builtin-skill.json", ".molvek-skill-store.json"}) {
    EXPECT_FALSE(*base::Exists(d.dir.Join(std::string("skills/claims/") + sidecar))) << sidecar;
  }
}

// An overwrite that runs out of room keeps the installed skill byte for byte.
TEST(ManagedSkills, OverwriteOnAFullDiskKeepsTheOldSkill) {
  TempDir dir;
  const std::string mnt = dir.Join("small");
  ASSERT_TRUE(base::MkdirAll(mnt));
  // Mounting needs root, and it can fail even then, so either case skips the test rather than
  // failing it.
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "a small tmpfs needs root";
  }
  // Declared after dir, so it is destroyed first and the mount is gone before the temporary folder
  // is cleaned up. MNT_DETACH lets the unmount go through even if something still holds the mount.
  base::ScopeExit unmount([at = mnt] { ::umount2(at.c_str(), MNT_DETACH); });
  const std::string user = mnt + "/skills";
  dir.WriteFile("old/SKILL.md", "---\nname: tool\n---\nold body\n");
  dir.WriteFile("old/notes.md", "old notes");
  // The skills folder does not exist on the new mount yet; the install creates it.
  ASSERT_TRUE(InstallLocalSkill(user, dir.Join("old"), "tool", false));
  dir.WriteFile("new/SKILL.md", "---\nname: tool\n---\nnew body\n");
  // 512 KiB cannot fit on the 256 KiB disk, so the copy must fail partway.
  dir.WriteFile("new/big.bin", std::string(512 * 1024, 'x'));
  auto over = InstallLocalSkill(user, dir.Join("new"), "tool", true);
  ASSERT_FALSE(over);
  EXPECT_EQ(base::ReadFile(user + "/tool/SKILL.md", 1 << 20).value_or(""), "---\nname: tool\n---\nold body\n");
  EXPECT_EQ(base::ReadFile(user + "/tool/notes.md", 1 << 20).value_or(""), "old notes");
  EXPECT_FALSE(*base::Exists(user + "/tool/big.bin"));
  // Lists the whole user root, because leftovers of a failed install would lie beside the skill
  // and not in it.
  auto left = base::ReadDir(user);
  ASSERT_TRUE(left);
  std::vector<std::string> names;
  for (const auto& e : *left) names.push_back(e.name);
  EXPECT_EQ(names, std::vector<std::string>{"tool"}) << "no stage or backup is left beside it";
}

TEST(ManagedSkills, FileTreeAndReads) {
  Dirs d;
  auto tree = ListSkillFileTree(d.user, d.builtin, "notes");
  ASSERT_TRUE(tree);
  std::string got;
  for (const auto& n : tree->nodes) got += n.path + "=" + n.kind + (n.bytes ? std::to_string(*n.bytes) : "") + " ";
  // 49 is the byte count of SKILL.md: 4 + 12 + 15 + 4 for the frontmatter lines and 14 for the
  // body line. leak.txt is absent because the tree leaves links out, and A.MD comes before b.txt
  // in byte order.
  EXPECT_EQ(got, "SKILL.md=markdown49 docs=directory docs/A.MD=markdown3 docs/b.txt=file3 ");

  struct Row {
    std::string rel, want;  // want: the text, or "!" + the error message
  };
  std::vector<Row> rows = {
      {"docs/b.txt", "bee"},
      {"docs/../docs/b.txt", "bee"},
      {"/docs/b.txt", "bee"},
      {"../pdf/SKILL.md", "!access denied: file outside skill directory"},
      {".", "!access denied: file outside skill directory"},
      {"leak.txt", "!access denied: file outside skill directory"},
      {"docs/none", "!file not found: docs/none"},
      {"  ", "!invalid skill input: missing file path"},
  };
  // Each row goes through the same call, and the leading "!" decides whether a text or an error is
  // expected.
  for (const auto& r : rows) {
    auto read = ReadSkillFile(d.user, d.builtin, "notes", r.rel);
    if (r.want.starts_with("!")) {
      ASSERT_FALSE(read) << r.rel;
      EXPECT_EQ(read.error().Message(), r.want.substr(1)) << r.rel;
    } else {
      ASSERT_TRUE(read) << r.rel << ": " << read.error().Message();
      EXPECT_EQ(read->text, r.want);
    }
  }
  // The message above starts with "file not found" and not with the skill's own wording, so this
  // checks that the error still matches ErrNotFound through its cause.
  EXPECT_TRUE(base::Is(ReadSkillFile(d.user, d.builtin, "notes", "docs/none").error(), ErrNotFound()));
}

TEST(ManagedSkills, PublishPreviewAndFallbackDescription) {
  Dirs d;
  // The heading and the key line are skipped, so the third line becomes the description, without
  // its list marker and backticks.
  d.dir.WriteFile("skills/pub/SKILL.md", "# Title\nkey: value\n- Use `tool` well\n");
  auto p = PrepareStorePublish(d.user, "pub");
  ASSERT_TRUE(p);
  // name falls back to the folder name since the file has no frontmatter, and storeExpertId is
  // left out because it is empty.
  EXPECT_EQ(*base::ToJSON(*p),
            R"({"dirName":"pub","name":"pub","description":"Use tool well","instruction":"Use the bundled skill \"pub\" )"
            R"(when the user's request matches its purpose. Prefer the files under skills/pub/ as the source of truth for )"
            R"(this package."})");
  EXPECT_EQ(PrepareStorePublish(d.user, "store")->storeExpertId, "e1");
  // Not even the folder exists here; its failure to open is reported like a missing SKILL.md.
  EXPECT_EQ(PrepareStorePublish(d.user, "none").error().Message(), "skill not found: No SKILL.md found");
  // The pairs of near misses: a space before the colon makes it no key, and seven '#' make no
  // heading. Frontmatter alone leaves nothing to use.
  EXPECT_EQ(extractFallbackDescription("a b: c\n"), "a b: c");
  EXPECT_EQ(extractFallbackDescription("####### seven\n"), "####### seven");
  EXPECT_EQ(extractFallbackDescription("---\nname: x\n---\n"), "");
  auto dirs = DefaultDirsFromDataDir(" /data ");
  EXPECT_EQ(dirs.first, "/data/skills");
  EXPECT_EQ(dirs.second, "/data/builtin-skills");
  // Only the ending is checked, since the start of the default path depends on the environment.
  EXPECT_TRUE(DefaultDirsFromDataDir("").first.ends_with("/.wembra/skills"));
}

// In the held data folder the skill store's files are reached beneath it, through no link and
// only when the user's own: a link planted at a sidecar or the staging folder, or another user's
// sidecar or SKILL.md, is refused by name and left as it was, nothing written through it; and
// once the folder is renamed and another put in its place, the store goes on in the one held.
TEST(ManagedSkills, StoreFilesOnlyTheUsersOwnBeneathTheHeldDataFolder) {
  TempDir root;
  const std::string data = root.Mkdir("data");
  auto claimed = base::MakePrivateDir(data);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  // Hands the opened folder over to be held. The later calls pass plain paths, so they show
  // whether those paths are reached through the held folder.
  base::HoldDataFolder(data, std::move(claimed->dir));
  const std::string user = base::Join(data, "skills"), builtin = base::Join(data, "builtin-skills");
  root.WriteFile("src/s/SKILL.md", "---\nname: s\n---\n");
  root.WriteFile("src/late/SKILL.md", "---\nname: late\n---\n");
  const std::string victim = root.WriteFile("victim", "VICTIM");
  const std::string outside = root.Mkdir("outside");
  // Installed before anything is planted, so the sidecar rows have a skill to toggle and can fail
  // only because of the plant.
  ASSERT_TRUE(InstallLocalSkill(user, root.Join("src/s"), "", false));
  const std::string sidecar = base::Join(user, "s/.molvek-skill-store.json");
  const std::string staging = base::Join(user, ".molvek-staging");
  struct Row {
    std::string at;
    bool theirs;  // another user's file rather than a link to the victim (or the outside folder)
    std::string error;
  } const rows[] = {
      {sidecar, false, sidecar + " is a symbolic link"},
      {sidecar, true, sidecar + " is owned by another user"},
      {staging, false, staging + " is a symbolic link"},
  };
  // Each round plants one thing, expects the refusal, checks that nothing changed and removes the
  // plant. The removal matters because the first two rows use the same path.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at + (r.theirs ? ": another user's file" : ": a planted link"));
    // Giving a file to another user needs root, so this row is passed over otherwise.
    if (r.theirs && ::geteuid() != 0) continue;
    if (r.theirs) {
      ASSERT_TRUE(base::WriteFile(r.at, "PLANTED", 0644));
      ASSERT_EQ(::chown(r.at.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(::symlink((r.at == staging ? outside : victim).c_str(), r.at.c_str()), 0);
    }
    // The staging folder comes into play in an install, the sidecar in a toggle. The install uses
    // the new name t, so it cannot fail for a name already taken.
    auto got = r.at == staging ? InstallLocalSkill(user, root.Join("src/s"), "t", false)
                               : SetSkillEnabled(user, builtin, "s", false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
    EXPECT_EQ(root.ReadFile("victim"), "VICTIM");
    EXPECT_TRUE(base::ReadDir(outside)->empty());
    // Lstat looks at the link itself; following it would report on the victim or the outside
    // folder instead.
    auto left = base::Lstat(r.at);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->IsSymlink(), !r.theirs) << "the plant is left as it was";
    ASSERT_TRUE(base::Remove(r.at));
  }
  if (::geteuid() == 0) {
    // Another user's SKILL.md in a folder of the user's is no skill of theirs.
    root.WriteFile("data/skills/u/SKILL.md", "---\nname: u\n---\n");
    // The folder stays the caller's own and only the file changes hands, so it is the file's owner
    // that keeps u out of the list below.
    ASSERT_EQ(::chown(base::Join(user, "u/SKILL.md").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Names(ListManagedSkills({.UserSkillsDir = user})), std::vector<std::string>{"user:s"});
  }

  // The data folder renamed away and one open to everyone put in its place.
  ASSERT_EQ(::rename(data.c_str(), root.Join("moved").c_str()), 0);
  // Creates a new data folder with an empty skills folder at the old path. Both are opened to
  // everyone, so a store that went by path alone would find somewhere to write.
  ASSERT_EQ(::chmod(root.Mkdir("data/skills").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  ASSERT_TRUE(InstallLocalSkill(user, root.Join("src/late"), "", false));
  ASSERT_TRUE(SetSkillEnabled(user, builtin, "s", false));
  // The path given to the install names the new folder, yet the skill arrives in the renamed one,
  // which is still held.
  EXPECT_EQ(root.ReadFile("moved/skills/late/SKILL.md"), "---\nname: late\n---\n");
  EXPECT_EQ(root.ReadFile("moved/skills/s/.molvek-skill-store.json"), "{\n  \"enabled\": false\n}");
  EXPECT_TRUE(base::ReadDir(user)->empty()) << "nothing lands in the folder put there";
}

}  // namespace
}  // namespace molvek::skills
