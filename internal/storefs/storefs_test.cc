/*
 * Runs the install steps, and the zip reader beneath them, on real folders and archives in
 * temporary directories. Archives come from a Python script or a command-line packer, pass through
 * ExtractZip or ZipReader, and are then judged by the error text and by what is on disk. The
 * commit tests build folder trees, break or kill a swap part way through an injected rename or
 * hook, and check which tree recovery leaves. Python and zip must be on the machine, and
 * MOLVEK_TESTDATA_DIR must be defined by the build. Most error messages are compared word for
 * word, so rewording one means changing it here too.
 */
#include "internal/storefs/storefs.h"
#include "internal/storefs/zip_reader.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/shell_word.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::storefs {
namespace {

using testutil::TempDir;

// Runs the archive maker of testdata; fails the test when it fails.
std::string MakeZip(const TempDir& dir, const std::string& name, const std::vector<std::string>& args) {
  // The script gets the output path first and then the caller's words, each quoted for the shell,
  // so newlines and backslashes inside an entry argument arrive unchanged.
  std::string out = dir.Join(name);
  std::string cmd =
      "python3 " + base::ShellWord(std::string(MOLVEK_TESTDATA_DIR) + "/make_zip.py") + " " + base::ShellWord(out);
  for (const auto& a : args) cmd += " " + base::ShellWord(a);
  // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. The path is
  // returned even after a failure, and the caller's own checks then fail as well.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// A read error comes back as its message in angle brackets, so a content comparison fails and
// prints the reason instead of dereferencing a failed result.
std::string Read(const std::string& path) {
  auto r = base::ReadFile(path, 1 << 20);
  return r ? *r : "<" + r.error().Message() + ">";
}

TEST(VerifySHA256File, Table) {
  TempDir dir;
  std::string file = dir.WriteFile("a.bin", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The expected digest trims to nothing, which ends the check with success before the file
  // matters: this one does not exist.
  EXPECT_TRUE(VerifySHA256File(dir.Join("missing"), "  \t"));
  EXPECT_TRUE(VerifySHA256File(file, digest));
  std::string upper = digest;
  // The comparison is case-sensitive: an upper-case digest of the right file is still a mismatch.
  // The message shows the first 12 characters of each digest, and a shorter expectation such as
  // "abc" is shown whole.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto bad = VerifySHA256File(file, upper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Checksum mismatch: expected BA7816BF8F01\u2026, got ba7816bf8f01\u2026");
  EXPECT_EQ(VerifySHA256File(file, "abc").error().Message(), "Checksum mismatch: expected abc\u2026, got ba7816bf8f01\u2026");
  // Once there is a digest to compare, a file that cannot be read is a failure, unlike the blank
  // expectation above.
  EXPECT_FALSE(VerifySHA256File(dir.Join("missing"), digest));
}

TEST(CleanEntryName, Table) {
  struct Row {
    std::string name;
    std::string want;  // "!" for the escape error
  };
  // Empty and "." components drop out, so "a//./b" becomes "a/b" and "./." becomes empty, meaning
  // the destination itself. "pkg/.." would also lead there, yet it is refused because it holds a
  // "..". The NUL row gives its length of 3, since a plain literal would end at "a".
  std::vector<Row> rows = {
      {"a/b.txt", "a/b.txt"},      {"./", ""},           {"", ""},
      {"a//./b", "a/b"},           {"/etc/passwd", "!"}, {"\\etc\\passwd", "!"},
      {"../x", "!"},               {"a/../../x", "!"},   {"..\\..\\x", "!"},
      {"..", "!"},                 {std::string("a\0b", 3), "!"},
      {"pkg/..", "!"},             {"pkg\\..\\", "!"},   {"./.", ""},
      // Read apart by other readers: a ".." that climbs back in, a backslash within a name.
      {"a/../b.txt", "!"},         {"pkg/../pkg/notes.md", "!"},  {"pkg\\evil.md", "!"},
  };
  for (const auto& row : rows) {
    auto got = CleanEntryName(row.name);
    if (row.want == "!") {
      // The error may be read only from a failed result, so this check has to be fatal; the same
      // goes for the value in the other branch.
      ASSERT_FALSE(got) << row.name;
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidArchive()));
      EXPECT_EQ(got.error().Message(), "invalid zip archive: path escapes destination");
    } else {
      ASSERT_TRUE(got) << row.name;
      EXPECT_EQ(*got, row.want) << row.name;
    }
  }
  // A name in another code page (CP437's "é") is no name every reader reads alike.
  auto cp437 = CleanEntryName("pkg/caf\x82.md");
  // Byte 0x82 is a continuation byte in UTF-8 and cannot follow the plain "f" before it, so the
  // name is invalid whatever code page wrote it.
  ASSERT_FALSE(cp437);
  EXPECT_TRUE(base::Is(cp437.error(), ErrEntryNameNotUTF8()));
  EXPECT_EQ(cp437.error().Message(), "invalid zip archive: entry name is not UTF-8");
  // A colon is refused anywhere in the name, not just after a leading letter, and only on request:
  // "a/b:c" fails with the flag and passes unchanged without it.
  EXPECT_FALSE(CleanEntryName("C:/x", true));
  EXPECT_FALSE(CleanEntryName("a/b:c", true));
  EXPECT_EQ(*CleanEntryName("a/b:c", false), "a/b:c");
}

TEST(PathInside, Table) {
  EXPECT_TRUE(PathInside("/r", "/r"));
  // Dots are resolved before comparing: this path becomes "/r/b", inside, while "/r/../s" becomes
  // "/s", outside. "/rs" shares the characters of the root but is a sibling, so a bare prefix test
  // would be wrong.
  EXPECT_TRUE(PathInside("/r", "/r/a/../b"));
  EXPECT_FALSE(PathInside("/r", "/r/../s"));
  EXPECT_FALSE(PathInside("/r", "/rs"));
}

// Hostile archives: each is refused with its message, and nothing lands outside the destination.
TEST(ExtractZip, RefusesHostileArchives) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("tree/inner")));
  ASSERT_TRUE(base::WriteFile(dir.Join("tree/inner/f.txt"), "x"));
  ASSERT_EQ(::symlink("f.txt", dir.Join("tree/inner/link").c_str()), 0);
  std::string link_zip = dir.Join("link.zip");
  // The -y option stores the link itself. Without it zip would follow the link and store a plain
  // file, and the symlink row would have nothing to refuse.
  std::string cmd = "cd " + base::ShellWord(dir.Join("tree")) + " && zip -qry " + base::ShellWord(link_zip) + " inner";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string not_zip = dir.WriteFile("not.zip", "plain text, not an archive");

  struct Row {
    std::string archive;
    std::string message;
  };
  // Each row trips a different check or a different spelling of an escape. 100001 entries is one
  // above kMaxZipEntries. The liar's data is 67108864 bytes against a recorded 100, which passes
  // the checks on declared sizes and is caught only while inflating.
  std::vector<Row> rows = {
      {MakeZip(dir, "up.zip", {"entries", "ok.txt=1", "../up.txt=x"}), "invalid zip archive: path escapes destination"},
      {MakeZip(dir, "deep.zip", {"entries", "a/b/../../../up.txt=x"}), "invalid zip archive: path escapes destination"},
      {MakeZip(dir, "abs.zip", {"entries", "/tmp/abs.txt=x"}), "invalid zip archive: path escapes destination"},
      {MakeZip(dir, "back.zip", {"entries", "..\\up.txt=x"}), "invalid zip archive: path escapes destination"},
      {link_zip, "invalid zip archive: symlink not allowed"},
      {MakeZip(dir, "many.zip", {"many", "100001"}), "invalid zip archive: too many entries"},
      {MakeZip(dir, "liar.zip", {"liar", "67108864", "100"}), "invalid zip archive: entry is larger than its recorded size"},
  };
  for (const auto& row : rows) {
    // Each archive gets its own destination, named after it, so that the checks after the loop can
    // look into the folders of two particular rows.
    std::string dest = dir.Join("out-" + base::Base(row.archive));
    ASSERT_TRUE(base::MkdirAll(dest));
    auto st = ExtractZip(row.archive, dest);
    ASSERT_FALSE(st) << row.archive;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidArchive())) << st.error().Message();
    EXPECT_EQ(st.error().Message(), row.message) << row.archive;
    // The destination is a direct child of the temporary folder, so "../up.txt", and
    // "a/b/../../../up.txt" once resolved, would both land here.
    EXPECT_FALSE(*base::Exists(dir.Join("up.txt")));
  }
  // The liar stopped at once: its partial file is tiny, not the 64 MiB it inflates to.
  auto liar = base::Stat(dir.Join("out-liar.zip/liar.bin"));
  // A failed extraction leaves what it had written, so the partial file has to exist before its
  // size can be judged.
  ASSERT_TRUE(liar);
  EXPECT_LE(liar->size, 1 << 20);
  // 100,001 entries fail before anything is written.
  EXPECT_TRUE(base::ReadDir(dir.Join("out-many.zip"))->empty());

  // The text after the prefix depends on how the archive fails to open, so only the prefix and the
  // wrapped error are fixed.
  auto opened = ExtractZip(not_zip, dir.Join("out-not"));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), ErrInvalidArchive()));
  EXPECT_TRUE(opened.error().Message().starts_with("invalid zip archive: ")) << opened.error().Message();
}

// A NUL byte in a stored name, and an archive cut short, are refused before anything is
// written; the reader gives the whole stored name.
TEST(ExtractZip, NulNamesAndCutArchivesAreRefused) {
  TempDir dir;
  // The script turns "#0" into a NUL byte. Code that treats the name as a C string would see just
  // "safe" and miss the climbing part behind it.
  std::string zip = MakeZip(dir, "nul.zip", {"entries", "ok.txt=fine", "safe#0/../../../up.txt=x"});
  auto listed = ZipReader::OpenFile(zip);
  ASSERT_TRUE(listed);
  // The length of 21 is needed to carry the NUL: 4 letters, the NUL, and 16 characters of path
  // after it. Opening from memory must give the same full name as opening from the file.
  EXPECT_EQ(listed->Entries().at(1).Name, std::string("safe\0/../../../up.txt", 21));
  std::string bytes = Read(zip);
  auto in_memory = ZipReader::OpenMemory(bytes);
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(in_memory->Entries().at(1).Name, listed->Entries().at(1).Name);
  const std::string cut = dir.Join("cut.zip");
  // The closing record of a zip without a comment takes 22 bytes, so cutting 30 removes it and the
  // tail of the entry directory before it.
  ASSERT_TRUE(base::WriteFile(cut, bytes.substr(0, bytes.size() - 30)));
  for (const std::string& archive : {zip, cut}) {
    std::string dest = dir.Join("out-" + base::Base(archive));
    ASSERT_TRUE(base::MkdirAll(dest));
    auto st = ExtractZip(archive, dest);
    ASSERT_FALSE(st) << archive;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidArchive())) << st.error().Message();
    // The first entry, ok.txt, is harmless, so an empty folder shows that the second name was
    // checked before the first file was written.
    EXPECT_TRUE(base::ReadDir(dest)->empty()) << archive;
  }
  EXPECT_FALSE(*base::Exists(dir.Join("up.txt")));
  // With the NUL kept in the first component, one ".." cancels that component and the other two
  // climb from the destination past the temporary folder into its parent. A file there would be
  // the escape.
  EXPECT_FALSE(*base::Exists(base::Dir(dir.Path()) + "/up.txt"));
}

TEST(ExtractZip, ExactEntryLimitAndModes) {
  TempDir dir;
  // The limit is inclusive: this count equals kMaxZipEntries, while the hostile table uses one
  // more.
  std::string many = MakeZip(dir, "many.zip", {"many", "100000"});
  ASSERT_TRUE(base::MkdirAll(dir.Join("m")));
  ASSERT_TRUE(ExtractZip(many, dir.Join("m"))) << "exactly 100,000 entries unpack";

  std::string modes = MakeZip(dir, "modes.zip", {"modes"});
  std::string dest = dir.Join("out");
  ASSERT_TRUE(base::MkdirAll(dest));
  // The old text is longer than the 10 bytes that replace it, so writing without truncating would
  // leave a tail and fail the content check below.
  dir.WriteFile("out/pkg/run.sh", "old existing file is overwritten");
  auto st = ExtractZip(modes, dest);
  ASSERT_TRUE(st) << st.error().Message();
  // Extracted files and folders end with the fixed modes 0644 and 0755, so a script does not come
  // out executable.
  EXPECT_EQ(base::Stat(dir.Join("out/pkg/run.sh"))->Perm(), 0644u);
  EXPECT_EQ(base::Stat(dir.Join("out/pkg/private"))->Perm(), 0755u);
  EXPECT_EQ(Read(dir.Join("out/pkg/run.sh")), "#!/bin/sh\n");
}

TEST(ExtractZip, GoodPackageByteForByteAndRoot) {
  TempDir dir;
  // The "./" entry cleans to an empty path and is skipped, and "docs/./b.txt" lands at
  // "docs/b.txt".
  std::string zip = MakeZip(dir, "good.zip", {"entries", "my-skill/SKILL.md=---\nname: my-skill\n---\nbody\n",
                                              "my-skill/docs/./b.txt=bee", "README=readme", "./=skip"});
  std::string dest = dir.Join("out");
  ASSERT_TRUE(base::MkdirAll(dest));
  auto st = ExtractZip(zip, dest);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Read(dir.Join("out/my-skill/SKILL.md")), "---\nname: my-skill\n---\nbody\n");
  EXPECT_EQ(Read(dir.Join("out/my-skill/docs/b.txt")), "bee");
  // README is no package entry and is not a folder, so it does not keep the single sub-folder from
  // being chosen as the root.
  EXPECT_EQ(*ResolveExtractedRoot(dest), dir.Join("out/my-skill"));
}

// What the common writers make opens and extracts: libarchive's local extra fields and data
// descriptors, Info-ZIP's zip64 records of "-fz", Python's plain archives.
TEST(ExtractZip, CommonWritersInstall) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("src/my-skill/docs")));
  ASSERT_TRUE(base::WriteFile(dir.Join("src/my-skill/SKILL.md"), "---\nname: my-skill\n---\nbody\n"));
  // A long run of one byte shrinks well, so writers that compress really do deflate this file and
  // the read-back exercises inflating.
  ASSERT_TRUE(base::WriteFile(dir.Join("src/my-skill/docs/b.txt"), std::string(5000, 'b')));
  // The rows differ in record layout, not in content. The pipe row matters because its output
  // cannot be rewound to fill in sizes, so they follow the data. The git row gives its own
  // identity, needing no user configuration, and removes its repository from the shared source
  // folder afterwards.
  struct Row {
    std::string label, tool, command;
  } rows[] = {
      {"bsdtar deflated", "bsdtar", "bsdtar --format zip -cf OUT my-skill"},
      {"bsdtar stored", "bsdtar", "bsdtar --format zip --options zip:compression=store -cf OUT my-skill"},
      {"bsdtar zip64", "bsdtar", "bsdtar --format zip --options zip:zip64 -cf OUT my-skill"},
      {"Info-ZIP -fz", "zip", "zip -q -fz -r OUT my-skill"},
      {"Info-ZIP", "zip", "zip -q -r OUT my-skill"},
      {"Python", "python3", "python3 -m zipfile -c OUT my-skill"},
      {"bsdtar to a pipe", "bsdtar", "bsdtar --format zip -cf - my-skill > OUT"},
      {"jar", "jar", "jar cfM OUT my-skill"},
      {"git archive", "git",
       "git init -q . && git add my-skill && git -c user.name=t -c user.email=t@t commit -qm s && "
       "git archive --format=zip -o OUT HEAD && rm -rf .git"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.label);
    // A missing packer skips its row, so a pass covers just the tools installed on this machine.
    if (std::system(("command -v " + row.tool + " >/dev/null").c_str()) != 0) continue;
    const std::string zip = dir.Join("w" + std::to_string(i) + ".zip");
    std::string cmd = row.command;
    // Each command holds the placeholder once and only the first is replaced. The path put in is
    // that of the temporary folder, not relative to the source folder, because the command runs
    // after a cd there so that entry names start at "my-skill".
    cmd.replace(cmd.find("OUT"), 3, base::ShellWord(zip));
    ASSERT_EQ(std::system(("cd " + base::ShellWord(dir.Join("src")) + " && " + cmd).c_str()), 0) << cmd;
    // Opening from memory is tried besides the extraction by path, so both ways into the reader
    // accept every writer's output.
    auto reader = ZipReader::OpenMemory(Read(zip));
    ASSERT_TRUE(reader) << reader.error().Message();
    const std::string dest = dir.Join("out" + std::to_string(i));
    ASSERT_TRUE(base::MkdirAll(dest));
    auto st = ExtractZip(zip, dest);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(Read(dest + "/my-skill/SKILL.md"), "---\nname: my-skill\n---\nbody\n");
    EXPECT_EQ(Read(dest + "/my-skill/docs/b.txt"), std::string(5000, 'b'));
  }
}

// Names outside ASCII come out under their UTF-8 names whatever the locale (tests run in C).
TEST(ExtractZip, NonASCIINamesKeepTheirUTF8Names) {
  TempDir dir;
  // The names are spelled as bytes, so the encoding of the source file has no say: two three-byte
  // characters in a file name, then a two-byte one in both a folder and a file name.
  std::string zip = MakeZip(dir, "cjk.zip", {"entries", "pkg/SKILL.md=---\nname: pkg\n---\n",
                                             "pkg/\xE5\x8F\x82\xE8\x80\x83.md=ref", "pkg/caf\xC3\xA9/\xC3\xB1.txt=n"});
  std::string dest = dir.Join("out");
  ASSERT_TRUE(base::MkdirAll(dest));
  auto st = ExtractZip(zip, dest);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(Read(dir.Join("out/pkg/\xE5\x8F\x82\xE8\x80\x83.md")), "ref");
  EXPECT_EQ(Read(dir.Join("out/pkg/caf\xC3\xA9/\xC3\xB1.txt")), "n");
}

// A deflate bomb that inflates past 2 GiB is refused from its recorded size, before any write.
TEST(ExtractZip, RefusesBombBeyondLimit) {
  TempDir dir;
  // One byte above the limit, 2147483649, so the test fails if the bound is moved or compared the
  // wrong way.
  std::string zip = MakeZip(dir, "bomb.zip", {"bomb", std::to_string(kMaxExtractedBytes + 1)});
  std::string dest = dir.Join("out");
  ASSERT_TRUE(base::MkdirAll(dest));
  auto st = ExtractZip(zip, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid zip archive: extracted data is too large");
  EXPECT_TRUE(base::ReadDir(dest)->empty());
}

TEST(ResolveExtractedRoot, Table) {
  TempDir dir;
  // Builds a small tree under the given name and returns its path; folders are made first, and
  // each case uses a fresh name so that none sees another's files.
  auto make = [&](const std::string& root, const std::vector<std::string>& files, const std::vector<std::string>& dirs) {
    for (const auto& d : dirs) EXPECT_TRUE(base::MkdirAll(dir.Join(root + "/" + d)));
    for (const auto& f : files) dir.WriteFile(root + "/" + f, "x");
    return dir.Join(root);
  };
  // README.md does not mark a package, so the lookup goes down into the only folder; SKILL.md in
  // the next case does, and the lookup stays put.
  EXPECT_EQ(*ResolveExtractedRoot(make("r1", {"README.md"}, {"pkg"})), dir.Join("r1/pkg"));
  EXPECT_EQ(*ResolveExtractedRoot(make("r2", {"SKILL.md"}, {"pkg"})), dir.Join("r2"));
  // A folder called "skills" is itself a package entry, so its parent is the root even though it
  // is the single sub-folder.
  EXPECT_EQ(*ResolveExtractedRoot(make("r3", {}, {"skills"})), dir.Join("r3"));
  // With two sub-folders there is no single candidate, and the folder itself is returned instead
  // of an error.
  EXPECT_EQ(*ResolveExtractedRoot(make("r4", {}, {"a", "b"})), dir.Join("r4"));
  EXPECT_EQ(*ResolveExtractedRoot(make("r5", {"AGENTS.md"}, {"a"})), dir.Join("r5"));
  // Following the link would count two sub-folders and return "r6"; counting real folders leaves
  // one.
  std::string r6 = make("r6", {}, {"real"});
  ASSERT_EQ(::symlink("real", dir.Join("r6/alias").c_str()), 0);
  EXPECT_EQ(*ResolveExtractedRoot(r6), dir.Join("r6/real")) << "a link to a folder is not a sub-folder";
}

// Puts the same content word into both files, so a test can tell whether a skill and its metadata
// come from the same tree.
void MakeTree(const TempDir& dir, const std::string& rel, const std::string& content) {
  dir.WriteFile(rel + "/SKILL.md", content);
  dir.WriteFile(rel + "/.molvek-skill-store.json", "{\"v\": \"" + content + "\"}");
}

TEST(CommitStagedDirectory, SwapsAndRestores) {
  TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Join("skills")));
  MakeTree(dir, "stage1", "new1");
  // Nothing is at the destination yet, so this is the first-install path, with no old folder to
  // set aside; the next commit replaces an existing one.
  ASSERT_TRUE(CommitStagedDirectory(dir.Join("stage1"), dir.Join("skills/s")));
  EXPECT_EQ(Read(dir.Join("skills/s/SKILL.md")), "new1");
  EXPECT_EQ(base::ReadDir(dir.Join("skills"))->size(), 1u) << "no backup left";

  MakeTree(dir, "stage2", "new2");
  ASSERT_TRUE(CommitStagedDirectory(dir.Join("stage2"), dir.Join("skills/s")));
  EXPECT_EQ(Read(dir.Join("skills/s/SKILL.md")), "new2");
  EXPECT_EQ(base::ReadDir(dir.Join("skills"))->size(), 1u);
  EXPECT_FALSE(*base::Exists(dir.Join("stage2")));

  // The swap fails: the old folder returns and the failed move's error comes back.
  MakeTree(dir, "stage3", "new3");
  CommitOptions fail_swap;
  fail_swap.rename = [&](std::string_view from, std::string_view to) -> Status {
    // Only the move out of the stage fails. Setting the old folder aside and putting it back still
    // use the real rename, so the rollback can succeed.
    if (from == dir.Join("stage3")) return base::Unexpected("rename refused");
    return base::Rename(from, to);
  };
  auto st = CommitStagedDirectory(dir.Join("stage3"), dir.Join("skills/s"), fail_swap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rename refused");
  EXPECT_EQ(Read(dir.Join("skills/s/SKILL.md")), "new2");
  EXPECT_FALSE(*base::Exists(dir.Join("stage3")));
  EXPECT_EQ(base::ReadDir(dir.Join("skills"))->size(), 1u);

  // The rollback fails too: the message names where the old folder is kept.
  MakeTree(dir, "stage4", "new4");
  CommitOptions fail_both;
  fail_both.rename = [&](std::string_view from, std::string_view to) -> Status {
    if (from == dir.Join("stage4")) return base::Unexpected("rename refused");
    // The backup's name is the source of a move only when rolling back. In the first step it is
    // the target, so that step still works and the old folder is truly away from its place when
    // the rollback fails.
    if (from.find(".backup-") != std::string_view::npos) return base::Unexpected("rollback refused");
    return base::Rename(from, to);
  };
  st = CommitStagedDirectory(dir.Join("stage4"), dir.Join("skills/s"), fail_both);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("rename refused; rollback failed, previous install preserved at ")) << st.error().Message();
  EXPECT_TRUE(st.error().Message().ends_with(": rollback refused"));
  // The failed rollback left the destination missing with one backup beside it, which is the state
  // recovery repairs.
  ASSERT_TRUE(RecoverStagedDirectory(dir.Join("skills/s")));
  EXPECT_EQ(Read(dir.Join("skills/s/SKILL.md")), "new2") << "the next start puts the old folder back";
}

// The folder a commit swaps in is the user's own: through a link in its place, or into another
// user's folder, nothing is moved, and the stage is dropped.
TEST(CommitStagedDirectory, RefusesALinkOrAnotherUsersFolderAsItsParent) {
  TempDir dir, outside;
  ASSERT_EQ(::symlink(outside.Path().c_str(), dir.Join("skills").c_str()), 0);
  struct Row {
    bool theirs;  // another user's folder rather than a link
    std::string error;
  } rows[] = {{false, dir.Join("skills") + " is a symbolic link"},
              {true, dir.Join("skills") + " is owned by another user"}};
  // The order of the rows matters: the first uses the link made above, and the second removes it
  // to put a real folder under the same name.
  for (const Row& r : rows) {
    if (r.theirs) {
      // Giving a folder to another user takes root, so this row is skipped for an ordinary user.
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::unlink(dir.Join("skills").c_str()), 0);
      ASSERT_EQ(::chown(dir.Mkdir("skills").c_str(), 65534, 65534), 0);
    }
    // The stage is built anew for each row, since a refused commit also removes it.
    MakeTree(dir, "stage", "new");
    auto st = CommitStagedDirectory(dir.Join("stage"), dir.Join("skills/s"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), r.error);
    EXPECT_FALSE(*base::Exists(dir.Join("stage")));
    // For the link row the folder behind the link is inspected, as that is where a commit
    // following it would have written.
    EXPECT_TRUE(base::ReadDir(r.theirs ? dir.Join("skills") : outside.Path())->empty());
    // Recovery moves and deletes folders too, so it must refuse the same parents.
    EXPECT_FALSE(RecoverStagedDirectory(dir.Join("skills/s")));
  }
}

// A process killed before each step of a commit: after recovery the skill folder is the old one
// or the new one, whole, with its metadata.
TEST(CommitStagedDirectory, KillAtEachStepLeavesOneWholeFolder) {
  // The rollback step is left out because a commit reaches it only after a failed swap, and no
  // swap fails here.
  for (CommitStep at : {CommitStep::kBackup, CommitStep::kSwap, CommitStep::kRemoveBackup}) {
    TempDir dir;
    MakeTree(dir, "skills/s", "old");
    MakeTree(dir, "skills/.stage-s", "new");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CommitOptions opts;
      // The hook runs before the step is taken. Killed before the backup, the old folder is still
      // in place; before the swap, it exists only as a backup and recovery returns it; before the
      // removal, the new one is in place and recovery drops the backup. SIGKILL cannot be caught,
      // so no cleanup code softens the crash.
      opts.before_step = [at](CommitStep s) {
        if (s == at) ::kill(::getpid(), SIGKILL);
      };
      (void)CommitStagedDirectory(dir.Join("skills/.stage-s"), dir.Join("skills/s"), opts);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that finishes leaves through _exit(0) and fails here, which proves that the chosen
    // step was reached. Leaving that way also keeps the child from carrying on with the parent's
    // tests.
    ASSERT_TRUE(WIFSIGNALED(status)) << static_cast<int>(at);
    ASSERT_TRUE(RecoverStagedDirectories(dir.Join("skills")));
    std::string skill = Read(dir.Join("skills/s/SKILL.md"));
    ASSERT_TRUE(skill == "old" || skill == "new") << skill;
    // Both files must carry the same word; a mix would mean a folder put together from two
    // versions.
    EXPECT_EQ(Read(dir.Join("skills/s/.molvek-skill-store.json")), "{\"v\": \"" + skill + "\"}");
    auto left = base::ReadDir(dir.Join("skills"));
    ASSERT_TRUE(left);
    for (const auto& e : *left) {
      EXPECT_EQ(e.name.find(".backup-"), std::string::npos) << e.name;
    }
  }
}

}  // namespace
}  // namespace molvek::storefs

namespace molvek::storefs {
namespace {

// The reopened unnamed namespace is the same one as above within this source, so TempDir, MakeZip
// and Read are usable here.
TEST(ZipReaderTest, EntriesFromFileAndMemory) {
  TempDir dir;
  const std::string path = MakeZip(dir, "r.zip", {"reader"});
  auto zip = ZipReader::OpenFile(path);
  ASSERT_TRUE(zip) << zip.error().Message();
  auto mem = ZipReader::OpenMemory(Read(path));
  ASSERT_TRUE(mem) << mem.error().Message();
  // The same checks run on both readers, so an archive opened from memory cannot drift from one
  // opened by path.
  for (const ZipReader* r : {&*zip, &*mem}) {
    const auto& es = r->Entries();
    ASSERT_EQ(es.size(), 5u);
    EXPECT_EQ(es[0].Name, "pkg/run.sh");
    EXPECT_EQ(es[0].MadeByOS, kZipOpsysUnix);
    // The mode includes the file type: 0100000 for a regular file plus the permissions 0755.
    EXPECT_EQ(es[0].UnixMode(), 0100755u);
    EXPECT_EQ(es[0].Size, 10u);
    EXPECT_EQ(*r->Read(es[0], 1 << 20), "#!/bin/sh\n");
    // An entry not made on Unix has no Unix mode and reports 0, while its raw attributes are still
    // handed over.
    EXPECT_EQ(es[1].MadeByOS, 0);
    EXPECT_EQ(es[1].UnixMode(), 0u);
    EXPECT_EQ(es[1].ExternalAttributes, 0x20u);
    EXPECT_TRUE(es[2].IsSymlink());
    EXPECT_TRUE(es[3].IsDir());
    // Method 0 is stored data, so changed bytes cannot upset an inflater and the checksum alone
    // has to notice them.
    EXPECT_EQ(es[4].Method, 0);
    auto forged = r->Read(es[4], 1 << 20);
    ASSERT_FALSE(forged);  // the data no longer matches the CRC of its header
    EXPECT_THAT(forged.error().Message(), ::testing::HasSubstr("pkg/crc.txt"));
    // The entry holds 10 bytes against a cap of 4. The read fails as a whole instead of returning
    // a shortened text.
    auto capped = r->Read(es[0], 4);
    ASSERT_FALSE(capped);
    EXPECT_TRUE(base::Is(capped.error(), base::ErrSizeLimit()));
  }
}

TEST(ZipReaderTest, HostileArchives) {
  TempDir dir;
  // Sixty-four MiB of zeros in a few kilobytes: the read stops at its cap.
  const std::string bomb = MakeZip(dir, "bomb.zip", {"bomb", std::to_string(64 << 20)});
  auto zip = ZipReader::OpenFile(bomb);
  ASSERT_TRUE(zip);
  auto data = zip->Read(zip->Entries()[0], 1 << 20);
  ASSERT_FALSE(data);
  EXPECT_TRUE(base::Is(data.error(), base::ErrSizeLimit()));
  // A recorded size smaller than the data is found out.
  const std::string liar = MakeZip(dir, "liar.zip", {"liar", "100000", "10"});
  auto lz = ZipReader::OpenFile(liar);
  ASSERT_TRUE(lz);
  // The cap of 1048576 is above the real 100000 bytes, so it is the declared size of 10 that ends
  // this read, with a message of its own.
  auto lied = lz->Read(lz->Entries()[0], 1 << 20);
  ASSERT_FALSE(lied);
  EXPECT_THAT(lied.error().Message(), ::testing::HasSubstr("exceeds the declared size 10"));
  std::string whole = Read(MakeZip(dir, "ok.zip", {"entries", "a.txt=hello"}));
  // One byte short damages just the closing record, half loses the whole entry directory, and 3
  // bytes do not even fill a signature. The braces give all three values one type, which the list
  // needs.
  for (std::size_t cut : {whole.size() - 1, whole.size() / 2, std::size_t{3}}) {
    EXPECT_FALSE(ZipReader::OpenMemory(whole.substr(0, cut))) << cut;
  }
  EXPECT_FALSE(ZipReader::OpenFile(dir.Join("missing.zip")));
  EXPECT_FALSE(ZipReader::OpenMemory("not a zip at all"));
}

// An entry is handed over as it inflates: never more than one chunk at a time, each chunk
// checked before the sink sees it, and the sink's own failure ends the read there.
TEST(ZipReaderTest, ReadToStreamsInBoundedChunks) {
  TempDir dir;
  const std::string bomb = MakeZip(dir, "bomb.zip", {"bomb", std::to_string(8 << 20)});
  auto zip = ZipReader::OpenFile(bomb);
  ASSERT_TRUE(zip);
  const ZipEntry& e = zip->Entries()[0];
  std::size_t chunks = 0, largest = 0, total = 0;
  // Captures the counters by reference, so they must be set to zero before each further read that
  // uses it.
  auto count = [&](std::string_view chunk) {
    ++chunks;
    largest = std::max(largest, chunk.size());
    total += chunk.size();
    return base::OkStatus();
  };
  // The cap equals the entry's size, so it is inclusive: reading exactly that much succeeds.
  ASSERT_TRUE(zip->ReadTo(e, 8 << 20, count));
  EXPECT_EQ(total, std::size_t{8} << 20);
  // 8 MiB in pieces of at most 65536 bytes takes 128 calls or more, so a count above 100 rules out
  // delivery in a few large blocks.
  EXPECT_GT(chunks, 100u);
  EXPECT_LE(largest, 65536u);
  // Past the cap: the sink has seen no more than the cap.
  chunks = largest = total = 0;
  auto capped = zip->ReadTo(e, 1 << 20, count);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), base::ErrSizeLimit()));
  EXPECT_LE(total, std::size_t{1} << 20);
  int calls = 0;
  // The sink's own error comes back with its message unchanged, and the single call shows that no
  // further chunk was offered after it.
  auto stopped = zip->ReadTo(e, 8 << 20, [&](std::string_view) -> base::Status {
    ++calls;
    return base::Unexpected(base::Error("disk full"));
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
  // A lying size stops at the declared size, before the sink sees more.
  auto lz = ZipReader::OpenFile(MakeZip(dir, "liar.zip", {"liar", "1000000", "10"}));
  ASSERT_TRUE(lz);
  total = 0;
  EXPECT_FALSE(lz->ReadTo(lz->Entries()[0], 1 << 20, count));
  // The real 1000000 bytes fit under the cap of 1048576, so the declared 10 is the tighter bound
  // on what the sink may receive.
  EXPECT_LE(total, 10u);
}

}  // namespace
}  // namespace molvek::storefs
