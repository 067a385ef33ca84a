/*
 * Drives the context files through their whole path: key check, folder creation, atomic
 * replacement, read back and the mapping of failures to codes. Most tests work in a temporary
 * root, write through writeContextFile, alter the disk by hand and then see what the next read or
 * write answers. One test also runs a frame store next to the context files under a data folder
 * that was swapped. The last two tests belong together: the first is a child body that skips
 * unless its environment variable is set, the second starts it as a separate process and kills it.
 */
#include "internal/memory/context/context_storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/memory/context/context_frame_store.h"
#include "internal/memory/context/context_test_util.h"
#include "internal/memory/store_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

const std::string kRun = "runs/0123abcd-ef01-4567-89ab-cdef01234567.json";
const std::string kSession = "sessions/" + std::string(64, 'a') + ".json";

// Empty text means success, so one EXPECT_EQ against "" checks the status and prints the message
// when it fails.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(ContextStorage, KeysAcceptedAndRefused) {
  struct Row {
    std::string key;
    bool ok;
  };
  // Only length and alphabet count, not UUID shape, which is why 36 dashes pass. The rows with
  // dots and slashes are padded to the exact length so that the alphabet has to refuse them: "../"
  // plus 33 letters is 36 characters, and "../../" plus 58 is 64.
  const Row rows[] = {
      {kRun, true},
      {"runs/" + std::string(36, '-') + ".json", true},
      {kSession, true},
      {"runs/0123ABCD-ef01-4567-89ab-cdef01234567.json", false},
      {"runs/" + std::string(35, 'a') + ".json", false},
      {"runs/" + std::string(37, 'a') + ".json", false},
      {"runs/" + std::string(36, 'a'), false},
      {"runs/" + std::string(36, 'a') + ".JSON", false},
      {"runs" + std::string(36, 'a') + ".json", false},
      {"sessions/" + std::string(63, '0') + ".json", false},
      {"sessions/" + std::string(64, '-') + ".json", false},
      {"other/" + std::string(36, 'a') + ".json", false},
      {"runs/../" + std::string(33, 'a') + ".json", false},
      {"runs/" + std::string(31, 'a') + "/.../.json", false},
      {"sessions/../../" + std::string(58, 'a') + ".json", false},
      {"/runs/" + std::string(36, 'a') + ".json", false},
      {"runs//" + std::string(35, 'a') + ".json", false},
      {"", false},
  };
  testutil::TempDir dir;
  for (const Row& r : rows) {
    auto path = contextPath(dir.Path(), r.key);
    EXPECT_EQ(path.has_value(), r.ok) << r.key;
    if (path) {
      EXPECT_EQ(*path, dir.Join(".molvek/context/" + r.key));
    } else {
      EXPECT_EQ(path.error().Message(), "invalid_context_storage");
      // The write has to fail on the key before it makes any folder; the check after the loop
      // depends on that.
      EXPECT_EQ(errorOf(writeContextFile(dir.Path(), r.key, "x")), "invalid_context_storage") << r.key;
    }
  }
  // Refused keys touch nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".molvek")));
}

TEST(ContextStorage, WritesPrivatelyAndReadsBack) {
  // A new account's root does not exist yet: it and its parents are made on the first write.
  testutil::TempDir top;
  // Offers the same Path and Join as TempDir, but over a root that has not been created, so the
  // folder modes below are those the store itself set.
  struct {
    std::string Path() const { return root; }
    std::string Join(std::string_view rel) const { return root + "/" + std::string(rel); }
    std::string root;
  } dir{top.Join("accounts/acc1/skills-root")};
  // A missing file is a success holding an empty optional, not an error, hence the two separate
  // checks.
  auto missing = readContextFile(dir.Path(), kSession);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // The byte FF is never valid UTF-8. It is replaced when the text is read, so the three bytes
  // expected below are U+FFFD.
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kSession, "{\"a\":1}\xFF")), "");
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "first")), "");
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "second")), "");
  auto got = readContextFile(dir.Path(), kSession);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "{\"a\":1}\xEF\xBF\xBD");
  got = readContextFile(dir.Path(), kRun);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "second");

  auto mode = [&](std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(dir.Join(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(""), 0700u);
  EXPECT_EQ(mode(".."), 0700u);
  EXPECT_EQ(mode(".molvek"), 0700u);
  EXPECT_EQ(mode(".molvek/context"), 0700u);
  EXPECT_EQ(mode(".molvek/context/runs"), 0700u);
  EXPECT_EQ(mode(".molvek/context/" + kRun), 0600u);
  // Temporary files are named after the target plus a UUID and ".tmp", in the same folder, so one
  // left by a finished write would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir.Join(".molvek/context/runs"))) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST(ContextStorage, RefusesLinksSpecialFilesAndOversize) {
  testutil::TempDir dir;
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "manifest")), "");
  const std::string target = dir.WriteFile("outside.json", "secret");
  const std::string runFile = dir.Join(".molvek/context/" + kRun);

  // A link to a regular file in place of the manifest.
  std::filesystem::remove(runFile);
  std::filesystem::create_symlink(target, runFile);
  auto read = readContextFile(dir.Path(), kRun);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "invalid_context_storage");
  // An atomic replacement could simply take the link's place, so the write looks at the entry
  // first and refuses anything that is not a regular file.
  EXPECT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "x")), "invalid_context_storage");
  EXPECT_EQ(dir.ReadFile("outside.json"), "secret");
  std::filesystem::remove(runFile);

  // A FIFO is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(runFile.c_str(), 0600), 0);
  read = readContextFile(dir.Path(), kRun);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "invalid_context_storage");
  EXPECT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "x")), "invalid_context_storage");
  std::filesystem::remove(runFile);

  // Exactly the limit is read; one byte more is written but not read back.
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, std::string(kContextFileMaxBytes, 'a'))), "");
  // The read compares with "greater than", so 256000 bytes pass and 256001 do not. The write has
  // no size check of its own.
  read = readContextFile(dir.Path(), kRun);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->size(), kContextFileMaxBytes);
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, std::string(kContextFileMaxBytes + 1, 'a'))), "");
  read = readContextFile(dir.Path(), kRun);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "invalid_context_storage");

  // A linked folder on the way cannot carry the files elsewhere.
  testutil::TempDir other;
  std::filesystem::create_directories(other.Join("elsewhere"));
  // Possible only because no session has been written in this root yet, so the folder name is
  // still free.
  std::filesystem::create_symlink(other.Join("elsewhere"), dir.Join(".molvek/context/sessions"));
  EXPECT_EQ(errorOf(writeContextFile(dir.Path(), kSession, "x")), "invalid_context_storage");
  read = readContextFile(dir.Path(), kSession);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "invalid_context_storage");
  EXPECT_TRUE(std::filesystem::is_empty(other.Join("elsewhere")));
}

// Beneath the held data folder: a folder put in its place gets no context file or frame log,
// and a planted link or another user's file at either is refused, nothing read or written
// through it.
TEST(ContextStorage, BeneathTheHeldDataFolder) {
  testutil::TempDir t;
  const std::string data = testing::holdDataFolder(t, /*swap=*/true);
  const std::string root = base::Join(data, "accounts/a");
  ASSERT_EQ(errorOf(writeContextFile(root, kRun, "manifest")), "");
  auto read = readContextFile(root, kRun);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "manifest");
  // The path was given under the data folder, yet the file lands under "held", the folder that was
  // opened before the swap.
  EXPECT_EQ(t.ReadFile("held/accounts/a/.molvek/context/" + kRun), "manifest");
  const frameStore frames = *openFrameStore(base::Join(data, "sessions"), "sess-1", "scope");
  auto [anchor, appended] = frames.append({.coordinate = "window_start"}, 0, "<context-frame>\na");
  ASSERT_TRUE(appended) << appended.error().Message();
  EXPECT_EQ(frames.load().size(), 1u);
  EXPECT_EQ(t.ReadFile("held/sessions/context-frames/sess-1.jsonl"), encodeAnchor(*anchor) + "\n");
  EXPECT_EQ(testutil::TreeOf(data), "");

  const std::string victim = t.WriteFile("victim", "kept");
  const std::string run_file = t.Join("held/accounts/a/.molvek/context/" + kRun);
  const std::string log = t.Join("held/sessions/context-frames/sess-1.jsonl");
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a planted link" : "another user's file");
    if (!link && ::geteuid() != 0) continue;  // another user's file can be made by root only
    for (const std::string& path : {run_file, log}) {
      // Removes the entry itself, not a link's target. In the second round this clears the links
      // of the first, so "planted" is not written through them.
      std::filesystem::remove(path);
      if (link) {
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
      } else {
        ASSERT_TRUE(base::WriteFile(path, "planted", 0600));
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      }
    }
    // A link is caught by the look at the entry and gives the bare code. A foreign file is a
    // regular one and passes that look; it is refused later, at the open or the replacement, and
    // its message comes wrapped, so the test searches for a part of it.
    const std::string refused = link ? "invalid_context_storage" : "is owned by another user";
    read = readContextFile(root, kRun);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().Message().find(refused), std::string::npos) << read.error().Message();
    EXPECT_NE(errorOf(writeContextFile(root, kRun, "x")).find(refused), std::string::npos);
    // Loading reports a refused log as no frames, while append returns the error.
    EXPECT_TRUE(frames.load().empty());
    auto [none, refused_append] = frames.append({.coordinate = "window_start"}, 0, "<context-frame>\nb");
    ASSERT_FALSE(refused_append);
    EXPECT_NE(refused_append.error().Message().find(link ? "symbolic link" : "is owned by another user"),
              std::string::npos)
        << refused_append.error().Message();
    EXPECT_EQ(t.ReadFile("victim"), "kept");
    if (!link) {
      EXPECT_EQ(base::ReadFile(run_file, 100).value_or(""), "planted");
      EXPECT_EQ(base::ReadFile(log, 100).value_or(""), "planted");
    }
  }
  EXPECT_EQ(testutil::TreeOf(data), "");
}

TEST(ContextStorage, StorageErrorsForCallers) {
  ContextError e = caStorageError(base::Error("invalid_context_storage"));
  EXPECT_EQ(e.Code(), "invalid_context_storage");
  EXPECT_EQ(e.Error(), "invalid_context_storage");
  // Any text other than the exact code gets the general code and stays as the message.
  e = caStorageError(base::Error("context storage write failed: disk full"));
  EXPECT_EQ(e.Code(), "context_storage_failed");
  EXPECT_EQ(e.Error(), "context storage write failed: disk full");

  SystemContextClock clock;
  // A clock counting seconds instead of milliseconds would be a thousand times too small and fail.
  EXPECT_GT(clock.NowMS(), 1700000000000u);
  const std::string id = clock.UUID();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 opens the third group (8 + 1 + 4 + 1), where a UUID holds its version digit.
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(contextPath("/r", "runs/" + id + ".json"));
}

// Child side: replaces the manifest with whole texts of one letter, forever.
TEST(ContextStorageChild, WriteForever) {
  const char* root = std::getenv("CONTEXT_TEST_STORAGE_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by ContextStorageProcesses";
  for (int i = 0;; ++i) {
    // 200000 bytes stay under the read limit, so the parent can read back whichever text survives.
    // Neighbouring rounds use different letters, which makes a mix of two writes visible.
    ASSERT_EQ(errorOf(writeContextFile(root, kRun, std::string(200000, static_cast<char>('a' + i % 26)))), "");
    // Said once, since the parent stops reading the pipe after the first marker.
    if (i == 0) testing::announceWriting();
  }
}

TEST(ContextStorageProcesses, KilledWriterLeavesAWholeFile) {
  testutil::TempDir dir;
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, std::string(200000, 'z'))), "");
  auto child = testing::spawnWritingChild("ContextStorageChild.WriteForever", "CONTEXT_TEST_STORAGE_ROOT=" + dir.Path());
  ASSERT_TRUE(child);
  // The child is inside its next writes now; it dies in one of them.
  ASSERT_TRUE(child->Signal(SIGKILL));
  // Waits until the child is gone, so nothing can replace the file between the checks below.
  ASSERT_TRUE(child->Wait(base::Background()));
  auto got = readContextFile(dir.Path(), kRun);
  ASSERT_TRUE(got && *got) << (got ? "missing" : got.error().Message());
  ASSERT_EQ((*got)->size(), 200000u);
  // The letter depends on when the kill struck, so each byte is compared with the first one
  // instead of a fixed letter.
  EXPECT_EQ((*got)->find_first_not_of((**got)[0]), std::string::npos) << "a torn file";
  // A temporary file the killed child may have left does not block this write, which picks a new
  // UUID for its own.
  ASSERT_EQ(errorOf(writeContextFile(dir.Path(), kRun, "after")), "");
  EXPECT_EQ(**readContextFile(dir.Path(), kRun), "after");
}

}  // namespace
}  // namespace molvek::memory
