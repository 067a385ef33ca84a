/*
 * Checks archive extraction, archive reading and package snapshots against real files, and the
 * limit and path rules beneath them partly by direct calls. Zip archives come from a Python script
 * run through the shell, and each test that touches the disk works in a temporary folder of its
 * own. Refusals are mostly told apart by ErrorCode, and where cleanup matters the test also looks
 * at what is left on disk. The snapshot tests share a fixture that redirects the system temporary
 * folder, so that stray review folders can be counted.
 */
#include "internal/importreview/intake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::importreview {
namespace {

using testutil::TempDir;

// Makes s one shell word. A single quote inside s would end the quoting early, so callers pass
// paths without one.
std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

// Returns void because ASSERT_EQ needs that. A failed command ends only this helper, so the
// calling test is marked failed but runs on.
void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// c picks the script's case and also names the file, so one case made twice in the same dir has
// the same path.
std::string MakeZip(const TempDir& dir, std::string_view c) {
  const std::string out = dir.Join(std::string(c) + ".zip");
  Shell("python3 " + Quote(std::string(MOLVEK_TESTDATA_DIR) + "/make_zip.py") + " " + std::string(c) + " " + Quote(out));
  return out;
}

// Lstat does not follow a link, so a dangling link still counts as existing.
bool Exists(const std::string& p) { return base::Lstat(p).has_value(); }

TEST(Limits, DefaultsFillFieldsAtOrBelowZeroAndCapLargerOnes) {
  EXPECT_EQ(normalizeLimits(std::nullopt), DefaultLimits);
  // MaxDepth is left out and therefore 0, which takes the default 20 just as the explicit 0 and -1
  // take theirs.
  const Limits l = normalizeLimits(Limits{.MaxArchiveBytes = 5, .MaxEntries = 0, .MaxFileBytes = -1, .MaxTotalBytes = 7});
  EXPECT_EQ(l, (Limits{.MaxArchiveBytes = 5, .MaxEntries = 1000, .MaxFileBytes = 16777216, .MaxTotalBytes = 7, .MaxDepth = 20}));
  // A caller may tighten the limits but not raise them: values above the defaults come back as the
  // defaults.
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(normalizeLimits(Limits{.MaxArchiveBytes = huge, .MaxEntries = huge, .MaxFileBytes = huge,
                                   .MaxTotalBytes = huge, .MaxDepth = huge}),
            DefaultLimits);
}

TEST(Budget, ValuesAtTheirLimitPassAndOneMoreFails) {
  // The order of the calls matters, since the budget keeps its counts between them. After the
  // first call 10 of 15 bytes are used, so 6 more would make 16.
  resourceBudget b{.limits = {.MaxArchiveBytes = 1, .MaxEntries = 2, .MaxFileBytes = 10, .MaxTotalBytes = 15, .MaxDepth = 2}};
  EXPECT_TRUE(b.reserve("a\\b", 10));
  EXPECT_EQ(ErrorCode(b.reserve("a/b/c", 0).error()), "IMPORT_REVIEW_MAX_DEPTH_EXCEEDED");
  EXPECT_EQ(ErrorCode(b.reserve("x", 6).error()), "IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED");
  // Only one call has passed, yet the limit of 2 entries is reached: a refused call can use up an
  // entry too.
  EXPECT_EQ(ErrorCode(b.reserve("y", 0).error()), "IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED");
  // A fresh budget with room for entries and bytes, so that only the size of the single file can
  // fail.
  resourceBudget f{.limits = DefaultLimits};
  EXPECT_EQ(ErrorCode(f.reserve("big", DefaultLimits.MaxFileBytes + 1).error()), "IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED");
  EXPECT_EQ(codedErr("X_CODE").Message(), "X_CODE");
  EXPECT_EQ(ErrorCode(base::Wrap(codedErr("X_CODE"), "outer")), "X_CODE");
}

TEST(Containment, LexicalRule) {
  EXPECT_TRUE(isPathInside("/a/b", "/a/b"));
  EXPECT_TRUE(isPathInside("/a/b", "/a/b/c/../d"));
  // A name that merely begins with two dots is no step to the parent, so a bare prefix test for
  // ".." would be wrong here.
  EXPECT_TRUE(isPathInside("/a/b", "/a/b/..c"));
  // Cleans to /a/c, outside the parent although the text starts with /a/b.
  EXPECT_FALSE(isPathInside("/a/b", "/a/b/../c"));
  EXPECT_FALSE(isPathInside("/a/b", "/a"));
}

// The archives that pass, and what they leave.
TEST(ExtractZipToTemp, KeepsPlainEntriesSkipsDotFolderAndWritesPipesAsFiles) {
  TempDir dir;
  struct row {
    const char* c;
    const char* file;
    const char* content;
  };
  for (const row& r : {row{"dotslash", "a.txt", "hello"}, row{"fifo", "p", "pipe data"},
                       row{"dosdir", "d/f.txt", "in d"}, row{"depth20", "d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/f", "x"},
                       row{"entries1000", "f0999", "x"}, row{"file16m", nullptr, nullptr}}) {
    SCOPED_TRACE(r.c);
    const std::string target = dir.Join(std::string("out-") + r.c);
    ASSERT_TRUE(ExtractZipToTemp(MakeZip(dir, r.c), target, std::nullopt)) << r.c;
    // A row without a file asks only that the extraction succeeds.
    if (r.file == nullptr) continue;
    auto st = base::Lstat(base::Join(target, r.file));
    ASSERT_TRUE(st);
    // Lstat would report a link or a pipe as such, so this proves a regular file was written in
    // its place.
    EXPECT_TRUE(st->IsRegular());
    EXPECT_EQ(*base::ReadFile(base::Join(target, r.file), 1 << 20), r.content);
  }
  // Relies on the dosdir row above having filled this folder.
  EXPECT_TRUE(base::Lstat(dir.Join("out-dosdir/d"))->IsDir());
}

TEST(ExtractZipToTemp, RefusesATargetThatHoldsSomethingAndLeavesItAlone) {
  TempDir dir;
  // This archive is itself refused, as the end of the test shows. Getting ErrTargetNotEmpty for a
  // full folder therefore proves that the target is judged before the archive's entries.
  const std::string zip = MakeZip(dir, "dotdot");
  dir.WriteFile("full/keep.txt", "mine");
  auto st = ExtractZipToTemp(zip, dir.Join("full"), std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrTargetNotEmpty()));
  EXPECT_EQ(dir.ReadFile("full/keep.txt"), "mine");
  // A file or a link in the target's place is no folder to extract into either.
  ASSERT_EQ(::symlink(dir.Join("full").c_str(), dir.Join("link").c_str()), 0);
  // The link leads to a folder with content; neither the link check nor any cleanup may reach
  // through it.
  EXPECT_TRUE(base::Is(ExtractZipToTemp(zip, dir.Join("link"), std::nullopt).error(), ErrTargetNotEmpty()));
  EXPECT_EQ(dir.ReadFile("full/keep.txt"), "mine");
  // An empty folder is taken, and removed with what failed in it.
  dir.Mkdir("empty");
  EXPECT_EQ(ErrorCode(ExtractZipToTemp(zip, dir.Join("empty"), std::nullopt).error()), "IMPORT_REVIEW_ZIP_PATH_ESCAPE");
  EXPECT_FALSE(Exists(dir.Join("empty")));
}

TEST(ReadImportArchive, RefusesLinksFoldersAndFilesOverTheLimit) {
  TempDir dir;
  const std::string zip = MakeZip(dir, "dotslash");
  ASSERT_EQ(::symlink(zip.c_str(), dir.Join("link.zip").c_str()), 0);
  dir.Mkdir("folder.zip");
  EXPECT_EQ(ErrorCode(readImportArchive(dir.Join("link.zip"), DefaultLimits).error()), "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED");
  EXPECT_EQ(ErrorCode(readImportArchive(dir.Join("folder.zip"), DefaultLimits).error()),
            "IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.zip").c_str(), 0600), 0);
  EXPECT_EQ(ErrorCode(readImportArchive(dir.Join("pipe.zip"), DefaultLimits).error()),
            "IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE");
  // Taken from the file itself, so the boundary holds whatever size the script produces: size
  // passes, size - 1 fails.
  auto size = base::Lstat(zip)->size;
  Limits exact = DefaultLimits;
  exact.MaxArchiveBytes = size;
  EXPECT_TRUE(readImportArchive(zip, exact));
  exact.MaxArchiveBytes = size - 1;
  EXPECT_EQ(ErrorCode(readImportArchive(zip, exact).error()), "IMPORT_REVIEW_MAX_ARCHIVE_SIZE_EXCEEDED");
}

// Points TMPDIR at the test's own folder before each test, so snapshots land beside the sources
// and Leftovers sees no other process's folders.
class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
    src_ = tmp_.Mkdir("src/pkg");
    tmp_.WriteFile("src/pkg/AGENTS.md", "# agent\n");
    tmp_.WriteFile("src/pkg/b/z.txt", "zz");
    tmp_.WriteFile("src/pkg/a.txt", "aa");
  }
  void TearDown() override {
    // A hook may capture a test's locals by reference, so it must be gone before another test
    // copies anything. TearDown also runs after a failed ASSERT.
    SetSnapshotReadHookForTest(nullptr);
    ::unsetenv("TMPDIR");
  }
  // The snapshot folders left in the temporary folder.
  int Leftovers() const {
    int n = 0;
    // Kept in a variable so that the listing outlives the loop over it.
    const auto listed = base::ReadDir(tmp_.Path());
    for (const auto& e : *listed) n += e.name.starts_with("wembra-") ? 1 : 0;
    return n;
  }
  TempDir tmp_;
  std::string src_;
};

TEST_F(Snapshot, CopiesWithASortedManifestThatRepeats) {
  auto a = SnapshotPackage("agent", src_, std::nullopt, std::nullopt);
  ASSERT_TRUE(a) << a.error().Message();
  // The order is by bytes: capital A sorts before small a, and a folder's line comes before those
  // of its content. No line break follows the last line.
  EXPECT_EQ(a->Manifest,
            "AGENTS.md:c8e34939499ae67f95dfde29d517d58a0d1d3e2db4fac9910935f877305a7517\n"
            "a.txt:961b6dd3ede3cb8ecbaacbd68de040cd78eb2ed5889130cceb4c49268ea4d506\n"
            "b/\n"
            "b/z.txt:4a60bf7d4bc1e485744cf7e8d0860524752fca1ce42331be7c439fd23043f151");
  EXPECT_TRUE(base::Base(a->TempDir).starts_with("wembra-agent-review-"));
  // The copy keeps the source folder's own name, one level below the temporary folder.
  EXPECT_EQ(a->SourceDir, base::Join(a->TempDir, "pkg"));
  EXPECT_EQ(*base::ReadFile(base::Join(a->SourceDir, "b/z.txt"), 10), "zz");
  EXPECT_EQ(base::Lstat(a->TempDir)->Perm(), 0700u);
  // Another listing order (files made in another order) gives the same manifest.
  const std::string other = tmp_.Mkdir("other/pkg");
  tmp_.WriteFile("other/pkg/b/z.txt", "zz");
  tmp_.WriteFile("other/pkg/a.txt", "aa");
  tmp_.WriteFile("other/pkg/AGENTS.md", "# agent\n");
  auto b = SnapshotPackage("agent", other, std::nullopt, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Manifest, b->Manifest);
  auto again = runSnapshotCopy(src_, tmp_.Join("copy"), DefaultLimits, true);
  EXPECT_EQ(*again, a->Manifest);
  // Names are encoded so that no name forges a line: a name holding a line break and the
  // "lines" it would forge give two manifests; a plain name stands as it is.
  const std::string sha_aa = "961b6dd3ede3cb8ecbaacbd68de040cd78eb2ed5889130cceb4c49268ea4d506";
  // One file whose name contains a line break. Written raw, its line would read "a.txt:<sha>", a
  // break, then "b.txt:<sha>", exactly the manifest of the two files in forged/two.
  tmp_.WriteFile("forged/one/a.txt:" + sha_aa + "\nb.txt", "aa");
  tmp_.WriteFile("forged/two/a.txt", "aa");
  tmp_.WriteFile("forged/two/b.txt", "aa");
  struct row {
    const char* name;
    const char* line;
  };
  // Spaces and colons stay plain, because the hash after the last colon contains none and a reader
  // can cut there. Tabs, quotes and invalid UTF-8 force the quoted form.
  for (const row& r : {row{"plain name:1.md", "plain name:1.md:"}, row{"tab\there", "\"tab\\there\":"},
                       row{"\"quoted\"", "\"\\\"quoted\\\"\":"}, row{"bad\xff", "\"bad\\xff\":"}}) {
    // A folder for each row, so the manifest is that single line.
    TempDir one;
    one.WriteFile(r.name, "aa");
    EXPECT_EQ(*runSnapshotCopy(one.Path(), "", DefaultLimits, true), std::string(r.line) + sha_aa) << r.name;
  }
  auto one = runSnapshotCopy(tmp_.Join("forged/one"), "", DefaultLimits, true);
  auto two = runSnapshotCopy(tmp_.Join("forged/two"), "", DefaultLimits, true);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(*two, "a.txt:" + sha_aa + "\nb.txt:" + sha_aa);
  // An empty package has an empty manifest.
  auto empty = SnapshotPackage("skill", tmp_.Mkdir("empty"), std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Manifest, "");
}

TEST_F(Snapshot, RefusesLinksPipesAndBadSourcesLeavingNothing) {
  ASSERT_EQ(::symlink(src_.c_str(), tmp_.Join("linked").c_str()), 0);
  tmp_.WriteFile("plain", "x");
  const std::string with_pipe = tmp_.Mkdir("pipe/pkg");
  ASSERT_EQ(::mkfifo(tmp_.Join("pipe/pkg/fifo").c_str(), 0600), 0);
  const std::string with_link = tmp_.Mkdir("inner/pkg/deep");
  ASSERT_EQ(::symlink("/etc/passwd", tmp_.Join("inner/pkg/deep/passwd").c_str()), 0);
  struct row {
    std::string src;
    std::string code;
  };
  // The first two sources fail as the package root itself; the other two hold the forbidden entry
  // inside, where the walk has to find it.
  for (const row& r : {row{tmp_.Join("linked"), "IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY"},
                       row{tmp_.Join("plain"), "IMPORT_REVIEW_INVALID_SOURCE_DIRECTORY"},
                       row{with_pipe, "IMPORT_REVIEW_UNSUPPORTED_FILE_TYPE"},
                       row{tmp_.Join("inner/pkg"), "IMPORT_REVIEW_SYMLINK_NOT_ALLOWED"}}) {
    // Turning no_follow off does not admit links: both settings must give the same code.
    for (bool no_follow : {true, false}) {
      auto s = SnapshotPackage("agent", r.src, std::nullopt, no_follow);
      ASSERT_FALSE(s) << r.src;
      EXPECT_EQ(ErrorCode(s.error()), r.code) << r.src;
    }
  }
  EXPECT_EQ(Leftovers(), 0);
  // The kind is case-sensitive, and a bad one gives a plain error, hence the empty code below.
  auto bad = SnapshotPackage("Agent", src_, std::nullopt, std::nullopt);
  EXPECT_EQ(bad.error().Message(), "invalid import package kind: Agent");
  EXPECT_EQ(ErrorCode(bad.error()), "");
}

TEST_F(Snapshot, AFileThatGrowsWhileCopiedFails) {
  tmp_.WriteFile("src/pkg/grow.bin", std::string(200000, 'g'));
  const std::string grow = tmp_.Join("src/pkg/grow.bin");
  // Appends after each chunk read from this one file, so it always ends longer than it was when
  // the copy began.
  SetSnapshotReadHookForTest([&](std::string_view path) {
    if (path == grow) (void)base::AppendFile(grow, std::string(70000, 'h'));
  });
  // The second round starts from the file as the first one left it, already longer than 200000
  // bytes.
  for (bool no_follow : {true, false}) {
    auto s = SnapshotPackage("agent", src_, std::nullopt, no_follow);
    ASSERT_FALSE(s);
    EXPECT_EQ(ErrorCode(s.error()), "IMPORT_REVIEW_SOURCE_CHANGED");
  }
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(Snapshot, SparseFilesAtTheLimits) {
  const std::string pkg = tmp_.Mkdir("sparse/pkg");
  // Sets a file's length up or down without writing data, so large sizes cost little to make.
  auto truncate = [&](const std::string& name, std::int64_t size) {
    Shell("truncate -s " + std::to_string(size) + " " + Quote(base::Join(pkg, name)));
  };
  truncate("f0", 16 << 20);
  auto one = SnapshotPackage("agent", pkg, std::nullopt, std::nullopt);
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(base::Lstat(base::Join(one->SourceDir, "f0"))->size, 16 << 20);
  // One byte above MaxFileBytes, 16777216.
  truncate("f0", (16 << 20) + 1);
  EXPECT_EQ(ErrorCode(SnapshotPackage("agent", pkg, std::nullopt, std::nullopt).error()),
            "IMPORT_REVIEW_MAX_FILE_SIZE_EXCEEDED");
  // 64 MiB in all passes; a byte more does not.
  truncate("f0", 16 << 20);
  truncate("f1", 16 << 20);
  truncate("f2", 16 << 20);
  truncate("f3", 16 << 20);
  EXPECT_TRUE(SnapshotPackage("agent", pkg, std::nullopt, std::nullopt));
  // A single byte is fine for a file, but four times 16777216 is already MaxTotalBytes, 67108864.
  truncate("f4", 1);
  EXPECT_EQ(ErrorCode(SnapshotPackage("agent", pkg, std::nullopt, std::nullopt).error()),
            "IMPORT_REVIEW_MAX_TOTAL_SIZE_EXCEEDED");
}

TEST_F(Snapshot, FoldersCountAsEntriesAndDepthIsBounded) {
  const std::string pkg = tmp_.Mkdir("many/pkg");
  // 999 files and the folder sub make exactly 1000 entries; the package root is not counted.
  for (int i = 0; i < 999; ++i) tmp_.WriteFile("many/pkg/sub/f" + std::to_string(i), "");
  EXPECT_TRUE(SnapshotPackage("agent", pkg, std::nullopt, std::nullopt));
  tmp_.WriteFile("many/pkg/one-more", "");
  EXPECT_EQ(ErrorCode(SnapshotPackage("agent", pkg, std::nullopt, std::nullopt).error()),
            "IMPORT_REVIEW_MAX_ENTRIES_EXCEEDED");
  std::string deep = "deep/pkg";
  // Twenty nested folders reach MaxDepth and pass even though the last is empty; a file inside it
  // would stand at depth 21.
  for (int i = 0; i < 20; ++i) deep += "/d";
  tmp_.Mkdir(deep);
  EXPECT_TRUE(SnapshotPackage("agent", tmp_.Join("deep/pkg"), std::nullopt, std::nullopt));
  tmp_.WriteFile(deep + "/f", "");
  EXPECT_EQ(ErrorCode(SnapshotPackage("agent", tmp_.Join("deep/pkg"), std::nullopt, std::nullopt).error()),
            "IMPORT_REVIEW_MAX_DEPTH_EXCEEDED");
}

}  // namespace
}  // namespace molvek::importreview
