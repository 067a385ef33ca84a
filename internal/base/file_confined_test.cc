/*
 * Runs the confined file helpers on real files, links, FIFOs and sockets in temporary folders and
 * checks both the result and what is left on disk. A folder outside the root, or one swapped in
 * under a held folder's old name, shows whether an operation escaped its descriptor. Tables pair
 * each name with its expected outcome, and where cases change the tree their order matters. The
 * removal test runs once per path-resolution method through a process-wide switch that has to be
 * reset afterwards.
 */
#include "internal/base/file_confined.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "internal/testutil/temp_dir.h"

namespace molvek::base {
namespace {

using testutil::TempDir;

// Each case is read with a cap of 10 bytes: the 5 bytes of "hello" fit, the 100-byte file does
// not. A FIFO, a link, a folder and a device must all be turned down with the same text.
TEST(CallerFileTest, OnlyRegularFilesWithinTheCapAreRead) {
  TempDir dir;
  const std::string plain = dir.WriteFile("plain.txt", "hello");
  const std::string big = dir.WriteFile("big.txt", std::string(100, 'x'));
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(plain.c_str(), link.c_str()), 0);
  // Binding leaves a socket entry on disk. open(2) on one fails with ENXIO, so there is no
  // descriptor whose kind could be checked, and the expected text is the open's own error.
  const std::string sock = dir.Join("sock");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string want;  // content, or the error text
    bool ok;
  } cases[] = {
      {plain, "hello", true},
      {fifo, fifo + " is not a regular file", false},  // no writer: the open must not block
      {link, link + " is not a regular file", false},  // a final link is refused
      {dir.Path(), dir.Path() + " is not a regular file", false},
      {"/dev/zero", "/dev/zero is not a regular file", false},
      {sock, "open " + sock + ": no such device or address", false},
      {big, "read " + big + ": file is larger than 10 bytes", false},
      {dir.Join("missing"), "open " + dir.Join("missing") + ": no such file or directory", false},
  };
  for (const Case& c : cases) {
    auto got = ReadCallerFile(c.path, 10);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  // Callers branch on the cause, not the text, so the causes are checked separately.
  EXPECT_TRUE(Is(ReadCallerFile(fifo, 10).error(), ErrNotRegularFile()));
  EXPECT_TRUE(Is(ReadCallerFile(big, 10).error(), ErrSizeLimit()));
  EXPECT_TRUE(IsNotExist(ReadCallerFile(dir.Join("missing"), 10).error()));
  ::close(s);
}

// The parameter picks how names are resolved: true forces the component-by-component walk, false
// lets openat2 be tried. Both must give the same outcomes.
class ConfinedRemoveTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceNoOpenat2ForTest(GetParam()); }
  // The switch outlives the fixture; left on, it would push later tests onto the walk.
  void TearDown() override { ForceNoOpenat2ForTest(false); }
};

// A planted link on the way to, or inside, what is removed never reaches outside the root.
TEST_P(ConfinedRemoveTest, RemovesNothingOutsideTheRoot) {
  TempDir outside;
  outside.WriteFile("victim/keep.txt", "keep");
  TempDir root;
  root.WriteFile("a/b/file.txt", "x");
  root.Mkdir("links");
  ASSERT_EQ(::symlink(outside.Path().c_str(), root.Join("links/out").c_str()), 0);
  // This link sits inside the tree that case "a" deletes, so a removal that descended through it
  // would take keep.txt.
  ASSERT_EQ(::symlink(outside.Join("victim").c_str(), root.Join("a/b/inner").c_str()), 0);
  auto dir = ConfinedDir::Open(root.Path());
  ASSERT_TRUE(dir.has_value());

  // The cases share one tree and run in order. "links/out/victim" needs the link that the last
  // case removes, so "links/out" has to stay at the end.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"links/out/victim", false},  // through a link: refused
      {"../x", false},
      {".", false},
      {"/etc", false},
      {"missing/child", true},  // nothing there: success
      {"a", true},              // removes a/b/inner as a link, not what it points at
      {"links/out", true},      // the link itself goes
  };
  for (const Case& c : cases) {
    auto st = dir->RemoveAll(c.name);
    EXPECT_EQ(st.has_value(), c.ok) << c.name << ": " << (st ? "" : st.error().Message());
  }
  EXPECT_EQ(outside.ReadFile("victim/keep.txt"), "keep");
  // lstat looks at the entry itself; stat on "links/out" would follow the link and report on the
  // outside folder instead. "links" must survive, as only the last component of a name is removed.
  struct stat st {};
  EXPECT_NE(::lstat(root.Join("a").c_str(), &st), 0);
  EXPECT_NE(::lstat(root.Join("links/out").c_str(), &st), 0);
  EXPECT_EQ(::lstat(root.Join("links").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, ConfinedRemoveTest, ::testing::Bool());

// Each target gets a lexical and a resolved verdict. They part only at "out/x": its text begins
// with the root, but the link leads to the other folder. "/../elsewhere" cleans to a sibling of
// the root, so it fails both.
TEST(ContainmentTest, ResolvedPathsDecide) {
  TempDir outside;
  TempDir root;
  root.Mkdir("in");
  ASSERT_EQ(::symlink(outside.Path().c_str(), root.Join("out").c_str()), 0);
  struct Case {
    std::string target;
    bool lexical;
    bool resolved;
  } cases[] = {
      {root.Join("in"), true, true},
      {root.Join("in/new/file"), true, true},  // not there yet
      {root.Path(), true, true},
      {root.Join("out/x"), true, false},  // a link inside the root points anywhere
      {root.Path() + "/../elsewhere", false, false},
      {outside.Path(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathWithin(root.Path(), c.target), c.lexical) << c.target;
    EXPECT_EQ(ResolvedWithin(root.Path(), c.target), c.resolved) << c.target;
  }
  // By text alone the child lies within its parent; the answer is false because the parent cannot
  // be resolved.
  EXPECT_FALSE(ResolvedWithin(root.Join("missing"), root.Join("missing/x")));
}

// "via/sub" and "real/sub" reach the same folder, so only the link piece can explain the refusal,
// both for an absolute path and for a name beneath a handle.
TEST(ConfinedDirTest, OpenNoLinksRefusesALinkPiece) {
  TempDir dir;
  dir.Mkdir("real/sub");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("via").c_str()), 0);
  EXPECT_TRUE(ConfinedDir::OpenNoLinks(dir.Join("real/sub")).has_value());
  auto via = ConfinedDir::OpenNoLinks(dir.Join("via/sub"));
  ASSERT_FALSE(via.has_value());
  EXPECT_TRUE(Is(via.error(), ErrPathChanged()));
  auto root = ConfinedDir::Open(dir.Path());
  ASSERT_TRUE(root.has_value());
  EXPECT_FALSE(root->OpenDirNoLinks("via/sub").has_value());
  EXPECT_TRUE(root->OpenDirNoLinks("real/sub").has_value());
}

// A temporary folder is made beneath the descriptor, private and new each time, whatever its
// name leads to now.
TEST(MakeTempDirInTest, MakesANewPrivateFolderBeneathTheDescriptor) {
  TempDir dir;
  auto held = ConfinedDir::Open(dir.Mkdir("held"));
  ASSERT_TRUE(held);
  // The descriptor stays with the renamed folder while a new folder takes the old name, so the two
  // places a new entry could land can be told apart.
  ASSERT_EQ(::rename(dir.Join("held").c_str(), dir.Join("moved").c_str()), 0);
  dir.Mkdir("held");
  auto a = MakeTempDirIn(*held, ".x-");
  auto b = MakeTempDirIn(*held, ".x-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(".x-"));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.Join("moved/" + *a).c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(::lstat(dir.Join("held/" + *a).c_str(), &st), 0);
}

TEST(SweepTest, RemovesOnlyTheTemporaryFilesOfDeadWriters) {
  // A child that exits at once supplies a pid whose process is gone. It must be reaped first,
  // because a zombie still occupies its pid.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string dead = std::to_string(child);
  // The test's parent process stands for another live writer.
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  TempDir dir;
  const std::vector<std::string> gone = {"s.jsonl.tmp." + dead + ".0123456789abcdef", "s.meta.json.tmp." + dead + "." + uuid,
                                         "m.json." + dead + "." + uuid + ".tmp",
                                         "s.meta.json." + dead + ".1766800000000.9fa3.tmp"};
  // One reason each to stay: a live writer, this very process, no pid in the name, no temporary
  // form at all, and an ending ("short") that is neither hex nor a uuid.
  const std::vector<std::string> kept = {"s.jsonl.tmp." + alive + ".0123456789abcdef", "s.jsonl.tmp." + self + ".0123456789abcdef",
                                         "notes.tmp", "s.jsonl", "s.jsonl.tmp." + dead + ".short"};
  // A writer in another PID namespace looks dead from here: its temporary, written within the
  // grace period, stays.
  const std::string fresh = "cron-jobs.json.tmp." + dead + ".fedcba9876543210";
  // An hour back is well past the ten-minute grace, so age cannot be what spares the kept files.
  // The times are set after each write, since writing would renew them.
  const timespec old_enough[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const std::string& n : gone) {
    dir.WriteFile(n, "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(n).c_str(), old_enough, 0), 0) << n;
  }
  for (const std::string& n : kept) {
    dir.WriteFile(n, "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(n).c_str(), old_enough, 0), 0) << n;
  }
  dir.WriteFile(fresh, "x");
  dir.Mkdir("d.tmp." + dead + ".0123456789abcdef");  // a folder is not a temporary file
  auto removed = SweepDeadTempFiles(dir.Path());
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(*removed, static_cast<int>(gone.size()));
  struct stat st {};
  for (const std::string& n : gone) EXPECT_NE(::lstat(dir.Join(n).c_str(), &st), 0) << n;
  for (const std::string& n : kept) EXPECT_EQ(::lstat(dir.Join(n).c_str(), &st), 0) << n;
  EXPECT_EQ(::lstat(dir.Join(fresh).c_str(), &st), 0) << "a temporary still being written was swept";
  // An error would turn into -1, so 0 proves that a missing folder counts as success.
  EXPECT_EQ(SweepDeadTempFiles(dir.Join("missing")).value_or(-1), 0);
  // Through a folder held open: the one renamed away is swept, not the one put in its place.
  dir.Mkdir("held");
  auto held = ConfinedDir::Open(dir.Join("held"));
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  ASSERT_EQ(::rename(dir.Join("held").c_str(), dir.Join("moved").c_str()), 0);
  for (const char* folder : {"moved/", "held/"}) {
    // The replacement is made only on the second pass, after the rename has freed the name. Both
    // folders then hold an equally old, sweepable file.
    if (std::string_view(folder) == "held/") dir.Mkdir("held");
    dir.WriteFile(folder + gone.front(), "x");
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.Join(folder + gone.front()).c_str(), old_enough, 0), 0);
  }
  EXPECT_EQ(SweepDeadTempFiles(*held).value_or(-1), 1);
  EXPECT_NE(::lstat(dir.Join("moved/" + gone.front()).c_str(), &st), 0);
  EXPECT_EQ(::lstat(dir.Join("held/" + gone.front()).c_str(), &st), 0);
}

}  // namespace
}  // namespace molvek::base
