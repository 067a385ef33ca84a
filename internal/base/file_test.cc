/*
 * Runs the file helpers against real files, folders and links and checks both results and exact
 * error texts. Each test that writes makes its own temporary directory, so the tests share no
 * state. Errors are checked by message, which names operation and path, and by class, through
 * predicates that read the errno kept inside. For the atomic write, hooks in its options stop it
 * at a chosen step or look at its temporary file, and a directory listing afterwards shows what
 * was left behind.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/format.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::base {
namespace {

using testutil::TempDir;

// Gives the entry names in the order ReadDir returns them. Comparing the whole list also catches a
// stray temporary file, which a check of the target alone would miss.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  const auto entries = ReadDir(dir);
  for (const DirEntry& e : entries.value()) names.push_back(e.name);
  return names;
}

TEST(FileTest, ErrorsInGoForm) {
  struct Case {
    int err;
    const char* text;
  } texts[] = {{ENOENT, "no such file or directory"},
               {EACCES, "permission denied"},
               {EEXIST, "file exists"},
               {EISDIR, "is a directory"},
               {ENOTEMPTY, "directory not empty"},
               {EPIPE, "broken pipe"},
               {EAGAIN, "resource temporarily unavailable"},
               {9999, "errno 9999"}};
  for (const auto& c : texts) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;

  auto missing = ReadFile("/nonexistent-molvek/x", 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open /nonexistent-molvek/x: no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_FALSE(IsExist(missing.error()));
  EXPECT_FALSE(IsPermission(missing.error()));
  // The errno survives wrapping.
  const Error wrapped = Errorf("load config: %w", missing.error());
  EXPECT_TRUE(IsNotExist(wrapped));
  // The detail is found through the cause that %w attached, so callers can read operation and path
  // without parsing the message.
  const auto* detail = As<ErrnoDetail>(wrapped);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Op(), "open");
  EXPECT_EQ(detail->Path(), "/nonexistent-molvek/x");
  EXPECT_TRUE(IsPermission(PathError("open", "/x", EPERM)));
  EXPECT_TRUE(IsExist(PathError("mkdir", "/x", EEXIST)));
  EXPECT_EQ(LinkError("rename", "/a", "/b", ENOENT).Message(), "rename /a /b: no such file or directory");
  EXPECT_EQ(SyscallError("pipe2", EMFILE).Message(), "pipe2: too many open files");
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(FileTest, ReadFileIsBounded) {
  TempDir dir;
  const std::string path = dir.WriteFile("ten", "0123456789");
  // The limit is inclusive: ten bytes pass with 10, while 9 gives an error and no shortened
  // content.
  EXPECT_EQ(ReadFile(path, 10).value(), "0123456789");
  EXPECT_EQ(ReadFile(dir.WriteFile("empty", ""), 0).value(), "");
  auto big = ReadFile(path, 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrSizeLimit()));
  EXPECT_EQ(big.error().Message(), "read " + path + ": file is larger than 9 bytes");
  // Files whose size stat does not know are read to their end too.
  auto status = ReadFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error().Message();
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // For files under /proc stat reports size 0, so a check of that size alone would let this
  // through. The limit has to hold for the bytes really read.
  EXPECT_FALSE(ReadFile("/proc/self/status", 10).has_value());
  // Linux lets a directory be opened read-only and fails only at the read, which is why the
  // message starts with "read" and not "open".
  auto is_dir = ReadFile(dir.Path(), 10);
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().Message(), "read " + dir.Path() + ": is a directory");
}

TEST(FileTest, WriteFileAtomicReplacesAndKeepsMode) {
  TempDir dir;
  const std::string path = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0600).has_value());
  EXPECT_EQ(dir.ReadFile("state.json"), "one");
  EXPECT_EQ(Stat(path)->Perm(), 0600u);

  // 0640 differs from the mode of the first write and from the 0644 passed next, so finding it
  // afterwards proves that it was taken from the existing file.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0644, {.keep_mode = true}).has_value());
  EXPECT_EQ(dir.ReadFile("state.json"), "two");
  EXPECT_EQ(Stat(path)->Perm(), 0640u);
  // Without keep_mode the argument decides, even for a file that exists: 0640 becomes 0644.
  ASSERT_TRUE(WriteFileAtomic(path, "three", 0644).has_value());
  EXPECT_EQ(Stat(path)->Perm(), 0644u);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"state.json"});

  const std::string nested = dir.Join("a/b/c.json");
  EXPECT_TRUE(IsNotExist(WriteFileAtomic(nested, "x").error()));
  ASSERT_TRUE(WriteFileAtomic(nested, "x", 0644, {.create_dirs = true}).has_value());
  EXPECT_EQ(dir.ReadFile("a/b/c.json"), "x");
}

// Injects a failure at one step after another and checks that the target holds either all of the
// old or all of the new content. The table lists the steps in the order they run, because the last
// part compares it by position with the steps seen; a new step must be added at its place.
TEST(FileTest, WriteFileAtomicFailureAtEveryStepLeavesAWholeFile) {
  const std::string old_data = "old content";
  const std::string new_data(200000, 'n');
  const struct {
    AtomicWriteStep step;
    bool replaced;  // the failure came after the rename
  } cases[] = {
      {AtomicWriteStep::kCreateTemp, false}, {AtomicWriteStep::kChmod, false},  {AtomicWriteStep::kWrite, false},
      {AtomicWriteStep::kSync, false},       {AtomicWriteStep::kClose, false},  {AtomicWriteStep::kBeforeRename, false},
      {AtomicWriteStep::kRename, true},      {AtomicWriteStep::kSyncDir, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.WriteFile("target", old_data);
    std::vector<AtomicWriteStep> seen;
    WriteFileOptions options{.keep_mode = true};
    options.fault = [&](AtomicWriteStep s) -> Status {
      seen.push_back(s);
      if (s == c.step) return Unexpected(Error("injected"));
      return OkStatus();
    };
    Status st = WriteFileAtomic(path, new_data, 0644, options);
    ASSERT_FALSE(st.has_value()) << static_cast<int>(c.step);
    EXPECT_EQ(st.error().Message(), "injected");
    EXPECT_EQ(seen.back(), c.step);
    // At kRename and kSyncDir the call returns an error although the new content is already in
    // place. A caller cannot take an error to mean that the file is unchanged.
    EXPECT_EQ(dir.ReadFile("target"), c.replaced ? new_data : old_data) << static_cast<int>(c.step);
    EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"target"}) << "temporary file left behind";
  }

  // Every step is reached in order when nothing fails.
  TempDir dir;
  std::vector<AtomicWriteStep> seen;
  WriteFileOptions options{.keep_mode = true};
  options.fault = [&](AtomicWriteStep s) -> Status {
    seen.push_back(s);
    return OkStatus();
  };
  // The target does not exist yet, so keep_mode finds no mode to keep, and the chmod step is still
  // expected.
  ASSERT_TRUE(WriteFileAtomic(dir.Join("f"), "data", 0644, options).has_value());
  EXPECT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].step);
}

TEST(FileTest, WriteFileAtomicTempNameAndVerify) {
  TempDir dir;
  const std::string path = dir.WriteFile("cfg", "v1");
  std::string temp_seen;
  WriteFileOptions options;
  options.temp_path = [&](std::string_view p) { return std::string(p) + ".tmp.custom"; };
  // Runs once the temporary file holds the full data but before the target changes, so it can
  // still refuse the replacement. Its error is passed on as it is, and the temporary file is
  // removed.
  options.before_rename = [&]() -> Status {
    temp_seen = dir.ReadFile("cfg.tmp.custom");
    return Unexpected(Error("configuration changed before atomic replacement"));
  };
  Status st = WriteFileAtomic(path, "v2", 0644, options);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "configuration changed before atomic replacement");
  EXPECT_EQ(temp_seen, "v2");
  EXPECT_EQ(dir.ReadFile("cfg"), "v1");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"cfg"});

  // The temporary file is created exclusively: an existing one is not clobbered.
  dir.WriteFile("cfg.tmp.custom", "someone else's");
  options.before_rename = nullptr;
  // This namer returns the same name each time, so the clash cannot be resolved and the call must
  // end with an error instead of trying for ever.
  st = WriteFileAtomic(path, "v3", 0644, options);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsExist(st.error()));
  EXPECT_EQ(dir.ReadFile("cfg.tmp.custom"), "someone else's");
  EXPECT_EQ(dir.ReadFile("cfg"), "v1");

  // A namer that draws names is asked again while its names clash.
  dir.WriteFile("cfg.tmp.1", "taken");
  dir.WriteFile("cfg.tmp.2", "taken");
  int draws = 0;
  options.temp_path = [&](std::string_view p) { return std::string(p) + ".tmp." + std::to_string(++draws); };
  // Names 1 and 2 are taken and the third is free, hence three draws. The file with that name is
  // gone afterwards because it was renamed onto the target.
  ASSERT_TRUE(WriteFileAtomic(path, "v4", 0644, options).has_value());
  EXPECT_EQ(draws, 3);
  EXPECT_EQ(dir.ReadFile("cfg"), "v4");
  EXPECT_EQ(dir.ReadFile("cfg.tmp.1"), "taken");
  EXPECT_FALSE(Stat(dir.Join("cfg.tmp.3")).has_value());
}

TEST(FileTest, AppendFileAppends) {
  TempDir dir;
  const std::string path = dir.Join("logs/run.jsonl");
  ASSERT_TRUE(AppendFile(path, "{\"a\":1}\n", {.sync = true, .sync_dir = true, .create_dirs = true, .mode = 0600}));
  // The mode counts only when the file is created: this call passes none, and the file keeps 0600.
  ASSERT_TRUE(AppendFile(path, "{\"b\":2}\n"));
  EXPECT_EQ(dir.ReadFile("logs/run.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(Stat(path)->Perm(), 0600u);
  // O_APPEND: writes land at the end even when another descriptor moved on meanwhile.
  auto f = File::Open(path, O_WRONLY);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(AppendFile(path, "c\n"));
  EXPECT_EQ(dir.ReadFile("logs/run.jsonl"), "{\"a\":1}\n{\"b\":2}\nc\n");
  EXPECT_TRUE(IsNotExist(AppendFile(dir.Join("missing/x"), "y").error()));
}

TEST(FileTest, FoldersAndRemoval) {
  TempDir dir;
  const std::string deep = dir.Join("a/b/c");
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(deep + "/"));
  EXPECT_TRUE(Stat(deep)->IsDir());
  const std::string file = dir.WriteFile("a/file", "x");
  // The error names the path element that is in the way, not the full path asked for.
  auto over_file = MkdirAll(file + "/sub");
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(MkdirAll(file).error().Message(), "mkdir " + file + ": not a directory");
  EXPECT_TRUE(IsExist(Mkdir(deep).error()));

  // RemoveAll takes symbolic links away, not what they point to.
  const std::string outside = dir.WriteFile("outside/keep", "kept");
  ASSERT_EQ(::symlink(dir.Join("outside").c_str(), dir.Join("a/b/link").c_str()), 0);
  dir.WriteFile("a/b/c/d/e", "deep");
  auto not_empty = Remove(dir.Join("a"));
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().Message(), "remove " + dir.Join("a") + ": directory not empty");
  // A folder that is not empty counts as "exists" too, though its errno is ENOTEMPTY and not
  // EEXIST.
  EXPECT_TRUE(IsExist(not_empty.error()));
  ASSERT_TRUE(RemoveAll(dir.Join("a/")));
  EXPECT_FALSE(Exists(dir.Join("a")).value());
  EXPECT_EQ(dir.ReadFile("outside/keep"), "kept");
  EXPECT_TRUE(RemoveAll(dir.Join("never/was")));
  // A path ending in . or .. is refused as an invalid argument; the second would name the parent
  // of the folder given.
  EXPECT_FALSE(RemoveAll(dir.Join("outside") + "/.").has_value());
  EXPECT_EQ(RemoveAll(dir.Join("outside") + "/..").error().Message(),
            "RemoveAll " + dir.Join("outside") + "/..: invalid argument");
  ASSERT_TRUE(RemoveAll(outside));
  ASSERT_TRUE(Remove(dir.Join("outside")));
  EXPECT_TRUE(IsNotExist(Remove(dir.Join("outside")).error()));
}

TEST(FileTest, StatExistsReadDirRename) {
  TempDir dir;
  dir.WriteFile("b.txt", "12345");
  dir.Mkdir("a");
  ASSERT_EQ(::symlink("b.txt", dir.Join("c").c_str()), 0);
  auto info = Stat(dir.Join("c"));
  ASSERT_TRUE(info.has_value());
  // Stat follows the link, so type and size are those of b.txt, but the name is the one asked for.
  // Lstat describes the link itself.
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->name, "c");
  EXPECT_TRUE(Lstat(dir.Join("c"))->IsSymlink());
  EXPECT_GT(UnixSeconds(info->mod_time), 1600000000);
  EXPECT_TRUE(Exists(dir.Join("a")).value());
  EXPECT_FALSE(Exists(dir.Join("z")).value());
  EXPECT_EQ(Stat(dir.Join("z")).error().Message(), "stat " + dir.Join("z") + ": no such file or directory");

  auto entries = ReadDir(dir.Path());
  ASSERT_TRUE(entries.has_value());
  // The entries come sorted by name, although b.txt was made before a, and without . and ..
  // entries. The type of c is that of the link, not of its target.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_TRUE(S_ISREG((*entries)[1].type));
  EXPECT_TRUE(S_ISLNK((*entries)[2].type));
  EXPECT_TRUE(IsNotExist(ReadDir(dir.Join("z")).error()));

  ASSERT_TRUE(Rename(dir.Join("b.txt"), dir.Join("d.txt")));
  EXPECT_EQ(dir.ReadFile("d.txt"), "12345");
  EXPECT_EQ(Rename(dir.Join("b.txt"), dir.Join("e")).error().Message(),
            "rename " + dir.Join("b.txt") + " " + dir.Join("e") + ": no such file or directory");
  EXPECT_TRUE(SyncDir(dir.Path()));
}

TEST(FileTest, FileWrapper) {
  TempDir dir;
  const std::string path = dir.Join("f");
  {
    auto f = File::Create(path, 0600);
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->IsOpen());
    ASSERT_TRUE(f->WriteAll("hello world"));
    ASSERT_TRUE(f->Sync());
    EXPECT_EQ(f->Stat()->size, 11);
    EXPECT_NE(::fcntl(f->Fd(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(f->Close());
    EXPECT_FALSE(f->IsOpen());
    EXPECT_FALSE(f->Close().has_value());
  }
  auto f = File::OpenRead(path);
  ASSERT_TRUE(f.has_value());
  char buf[5];
  EXPECT_EQ(f->Read(buf).value(), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // Reading goes on at the current offset: five bytes are taken, so six are left. At the end Read
  // returns 0, not an error.
  EXPECT_EQ(f->ReadAll(100).value(), " world");
  EXPECT_EQ(f->Read(buf).value(), 0u);
  EXPECT_EQ(f->WriteAll("x").error().Message(), "write " + path + ": bad file descriptor");
  // Moving hands over the descriptor and leaves the source closed, so only one object owns it.
  File moved = std::move(*f);
  EXPECT_FALSE(f->IsOpen());
  // Release gives the descriptor to the caller without closing it. The close below succeeds only
  // because it is still open.
  const int fd = moved.Release();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(::close(fd), 0);
}

}  // namespace
}  // namespace molvek::base
