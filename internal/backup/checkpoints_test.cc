// Saving, listing and rolling back the checkpoints of one workspace, on real files.
#include "internal/backup/checkpoints.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/backup/siphash.h"
#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::backup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CheckpointTest : public ::testing::Test {
 protected:
  CheckpointTest() : home_env_("HOME", home_.Path().c_str()) {
    ws_ = *canonicalize(work_.Mkdir("ws"));
    auto s = createSession(ws_, clock_);
    EXPECT_TRUE(s) << s.error().Message();
    session_ = *s;
  }

  std::string File(std::string_view rel) const { return ws_ + "/" + std::string(rel); }
  void Write(std::string_view rel, std::string_view content) const {
    ASSERT_TRUE(base::WriteFile(File(rel), content));
  }
  std::string Read(std::string_view rel) const {
    auto d = base::ReadFile(File(rel), 1 << 20);
    return d ? *d : "<" + d.error().Message() + ">";
  }
  // What a tool does: save, then write.
  void ToolWrite(std::string_view rel, std::string_view content) const {
    ASSERT_TRUE(session_->SaveBeforeWrite(File(rel)));
    Write(rel, content);
  }
  std::string TurnDir(std::string_view id) const { return session_->Dir() + "/turn-" + std::string(id); }
  std::string Manifest(std::string_view id) const {
    auto d = base::ReadFile(TurnDir(id) + "/manifest.json", 1 << 20);
    return d ? *d : "<missing>";
  }
  std::vector<std::string> Turns() const {
    auto t = session_->ListTurns();
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::vector<std::string>{};
  }

  testutil::TempDir home_, work_;
  base::testenv::ScopedEnv home_env_;
  testutil::FakeClock clock_;
  std::string ws_;
  std::shared_ptr<Session> session_;
};

TEST_F(CheckpointTest, SessionFolderLiesUnderTheHomeFolder) {
  const std::string parent = home_.Path() + "/.wembra/checkpoints/" + workspaceHash(ws_);
  EXPECT_EQ(base::Dir(session_->Dir()), parent);
  EXPECT_EQ(base::Base(session_->Dir()).size(), 36u);  // a fresh UUID per session
  auto info = base::Stat(session_->Dir());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm() & 0700, 0700);
  auto other = createSession(ws_, clock_);
  ASSERT_TRUE(other);
  EXPECT_EQ(base::Dir((*other)->Dir()), parent);
  EXPECT_NE((*other)->Dir(), session_->Dir());
  EXPECT_FALSE(session_->CurrentTurn());
}

TEST(CreateSessionTest, HomeFromTheEnvironment) {
  testutil::TempDir profile;
  {
    base::testenv::ScopedEnv no_home("HOME", nullptr);
    base::testenv::ScopedEnv no_profile("USERPROFILE", nullptr);
    auto s = createSession("/w/p");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "cannot resolve home directory");
  }
  base::testenv::ScopedEnv no_home("HOME", nullptr);
  base::testenv::ScopedEnv with_profile("USERPROFILE", profile.Path().c_str());
  auto s = createSession("/w/p");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Dir().rfind(profile.Path() + "/.wembra/checkpoints/" + workspaceHash("/w/p") + "/", 0), 0u);
}

TEST_F(CheckpointTest, SaveWithoutATurnWritesNothing) {
  Write("a.txt", "old");
  auto st = session_->SaveBeforeWrite(File("a.txt"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoActiveTurn()));
  EXPECT_EQ(st.error().Message(), "no active turn \u2014 call begin_turn() first");
  // Only the lock that tells other processes the session is in use, and the journal's room.
  auto entries = *base::ReadDir(session_->Dir());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, ".lock");
  EXPECT_EQ(entries[1].name, "rollback.room");
  EXPECT_THAT(Turns(), IsEmpty());
}

TEST_F(CheckpointTest, ManifestRecordsModifyAndCreate) {
  Write("a.txt", "old <&> content");
  ASSERT_EQ(::chmod(File("a.txt").c_str(), 0640), 0);
  session_->BeginTurn("1");
  ToolWrite("a.txt", "new");
  ToolWrite("b.txt", "fresh");
  const std::string bak = pathHash(File("a.txt")) + ".bak";
  EXPECT_EQ(Manifest("1"), "{\n"
                           "  \"turn_id\": \"1\",\n"
                           "  \"started_at\": \"1767323045\",\n"
                           "  \"changes\": [\n"
                           "    {\n"
                           "      \"op\": \"modify\",\n"
                           "      \"path\": \"" + File("a.txt") + "\",\n"
                           "      \"backup\": \"originals/" + bak + "\",\n"
                           "      \"mode\": 416\n"
                           "    },\n"
                           "    {\n"
                           "      \"op\": \"create\",\n"
                           "      \"path\": \"" + File("b.txt") + "\"\n"
                           "    }\n"
                           "  ]\n"
                           "}");
  const std::string copy = TurnDir("1") + "/originals/" + bak;
  EXPECT_EQ(*base::ReadFile(copy, 1 << 10), "old <&> content");
  EXPECT_EQ(base::Stat(copy)->Perm(), 0600u);
  EXPECT_EQ(base::Stat(TurnDir("1") + "/manifest.json")->Perm(), 0600u);
  EXPECT_THAT(Turns(), ElementsAre("1"));
}

TEST_F(CheckpointTest, EachPathIsSavedOncePerTurn) {
  Write("Notes.md", "v0");
  session_->BeginTurn("1");
  ToolWrite("Notes.md", "v1");
  ToolWrite("Notes.md", "v2");
  EXPECT_EQ(readManifest(TurnDir("1"))->changes.size(), 1u);
  EXPECT_EQ(*base::ReadFile(TurnDir("1") + "/originals/" + pathHash(File("Notes.md")) + ".bak", 64), "v0");

  // A new turn saves it again; going back to turn 1 continues its set.
  session_->BeginTurn("2");
  ToolWrite("Notes.md", "v3");
  session_->BeginTurn("1");
  ToolWrite("Notes.md", "v4");
  EXPECT_EQ(readManifest(TurnDir("1"))->changes.size(), 1u);
  EXPECT_EQ(readManifest(TurnDir("2"))->changes.size(), 1u);
  EXPECT_EQ(session_->CurrentTurn(), "1");
}

// On a disk that tells names apart by letter case, names that differ only in case are files of
// their own: each is saved and undone, whether the turn changed or made it, and a turn an earlier
// release saved (its copies named by the folded path) keeps its copy when another spelling of a
// name is saved in it.
TEST_F(CheckpointTest, NamesThatDifferInCaseAreEachUndone) {
  Write("a.txt", "a0");
  Write("A.txt", "A0");
  Write("old.txt", "o0");
  Write("OLD.txt", "O0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  // As an earlier release left the turn: OLD.txt saved under the folded name.
  session_->BeginTurn("2");
  ToolWrite("OLD.txt", "O2");
  ASSERT_EQ(readManifest(TurnDir("2"))->changes[0].backup, "originals/" + pathHash(File("old.txt")) + ".bak");
  Session taken_over(session_->Dir(), ws_, clock_);
  taken_over.BeginTurn("2");
  ASSERT_TRUE(taken_over.SaveBeforeWrite(File("old.txt")));
  Write("old.txt", "o2");
  ASSERT_TRUE(taken_over.SaveBeforeWrite(File("a.txt")));
  Write("a.txt", "a2");
  ASSERT_TRUE(taken_over.SaveBeforeWrite(File("A.txt")));
  Write("A.txt", "A2");
  ASSERT_TRUE(taken_over.SaveBeforeWrite(File("New.txt")));
  Write("New.txt", "n2");
  ASSERT_TRUE(taken_over.SaveBeforeWrite(File("nEW.txt")));
  Write("nEW.txt", "N2");
  EXPECT_EQ(readManifest(TurnDir("2"))->changes.size(), 6u);

  auto r = taken_over.RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Refused, IsEmpty());
  EXPECT_THAT(r->Removed, ElementsAre(File("nEW.txt"), File("New.txt")));
  EXPECT_THAT(r->Restored, ElementsAre(File("A.txt"), File("a.txt"), File("old.txt"), File("OLD.txt")));
  for (const auto& [name, was] : std::map<std::string, std::string>{
           {"a.txt", "a0"}, {"A.txt", "A0"}, {"old.txt", "o0"}, {"OLD.txt", "O0"}}) {
    EXPECT_EQ(Read(name), was) << name;
  }
  EXPECT_FALSE(*base::Exists(File("New.txt")));
  EXPECT_FALSE(*base::Exists(File("nEW.txt")));
}

TEST_F(CheckpointTest, RollbackUndoesLaterTurnsNewestFirst) {
  Write("a.txt", "a0");
  Write("keep.txt", "k0");
  session_->BeginTurn("1");
  ToolWrite("keep.txt", "k1");
  session_->BeginTurn("2");
  ToolWrite("a.txt", "a2");
  ToolWrite("new.txt", "n2");
  base::MkdirAll(File("sub"));
  ToolWrite("sub/made.txt", "m2");
  session_->BeginTurn("3");
  ToolWrite("a.txt", "a3");
  ToolWrite("gone.txt", "g3");
  ASSERT_TRUE(base::Remove(File("gone.txt")));  // already gone: skipped silently
  ASSERT_TRUE(base::Remove(File("a.txt")));     // deleted meanwhile: made again
  EXPECT_THAT(Turns(), ElementsAre("1", "2", "3"));

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Restored, ElementsAre(File("a.txt"), File("a.txt")));
  EXPECT_THAT(r->Removed, ElementsAre(File("sub/made.txt"), File("new.txt")));
  EXPECT_THAT(r->RolledBackTurns, ElementsAre("2", "3"));
  EXPECT_EQ(Read("a.txt"), "a0");
  EXPECT_EQ(Read("keep.txt"), "k1");  // the target turn's own change stays
  EXPECT_FALSE(*base::Exists(File("new.txt")));
  EXPECT_TRUE(*base::Exists(File("sub")));  // folders the turn made are not removed
  EXPECT_FALSE(*base::Exists(TurnDir("2")));
  EXPECT_FALSE(*base::Exists(TurnDir("3")));
  EXPECT_THAT(Turns(), ElementsAre("1"));
  EXPECT_EQ(session_->CurrentTurn(), "3");

  // The current turn was undone: its next save starts a fresh folder and manifest.
  ToolWrite("a.txt", "a4");
  EXPECT_EQ(readManifest(TurnDir("3"))->changes.size(), 1u);
  EXPECT_EQ(*base::ReadFile(TurnDir("3") + "/originals/" + pathHash(File("a.txt")) + ".bak", 64), "a0");
}

TEST_F(CheckpointTest, TurnOrderIsByteOrder) {
  Write("f", "0");
  session_->BeginTurn("9");
  ToolWrite("f", "9");
  session_->BeginTurn("10");
  ToolWrite("f", "10");
  EXPECT_THAT(Turns(), ElementsAre("10", "9"));
  auto r = session_->RestoreToTurn("10");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->RolledBackTurns, ElementsAre("9"));
  EXPECT_EQ(Read("f"), "0");  // what turn 9 saved: the file before turn 9 wrote it
}

TEST_F(CheckpointTest, RollbackTargetsAndEdges) {
  Write("f", "0");
  session_->BeginTurn("");
  ToolWrite("f", "1");
  EXPECT_TRUE(*base::Exists(session_->Dir() + "/turn-"));
  session_->BeginTurn("a");
  ToolWrite("f", "2");
  session_->BeginTurn("empty");  // nothing saved: no folder, not listed
  EXPECT_THAT(Turns(), ElementsAre("", "a"));

  auto last = session_->RestoreToTurn("a");
  ASSERT_TRUE(last);
  EXPECT_EQ(*base::ToJSON(*last), R"({"restored":[],"removed":[],"rolled_back_turns":[]})");
  EXPECT_EQ(Read("f"), "2");
  for (const char* missing : {"empty", "A", "b"}) {
    auto r = session_->RestoreToTurn(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), std::string("turn ") + missing + " not found");
  }
  auto first = session_->RestoreToTurn("");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->RolledBackTurns, ElementsAre("a"));
  EXPECT_EQ(Read("f"), "1");
}

TEST_F(CheckpointTest, FailuresLeaveThePathUnmarked) {
  session_->BeginTurn("1");
  int calls = 0;
  auto failing = [&]() -> base::Result<base::File> {
    ++calls;
    return base::Unexpected(base::PathError("open", "x", EACCES));
  };
  auto st = session_->SaveBeforeWriteFrom(File("x"), failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open x: permission denied");
  EXPECT_FALSE(*base::Exists(TurnDir("1") + "/manifest.json"));
  // Not marked as saved, so the next write of it tries again.
  EXPECT_FALSE(session_->SaveBeforeWriteFrom(File("x"), failing));
  EXPECT_EQ(calls, 2);

  // A pipe is refused rather than read: the save must never block the write.
  ASSERT_EQ(::mkfifo(File("pipe").c_str(), 0644), 0);
  auto pipe = session_->SaveBeforeWrite(File("pipe"));
  ASSERT_FALSE(pipe);
  EXPECT_THAT(pipe.error().Message(), ::testing::HasSubstr("not a regular file"));

  // A path that JSON could not carry back exactly is not recorded.
  EXPECT_FALSE(session_->SaveBeforeWrite(File("bad\xff.txt")));
  EXPECT_THAT(Turns(), IsEmpty());
}

TEST_F(CheckpointTest, BrokenManifestStopsTheRollback) {
  Write("f", "0");
  session_->BeginTurn("1");
  ToolWrite("f", "1");
  session_->BeginTurn("2");
  ToolWrite("f", "2");
  ASSERT_TRUE(base::WriteFile(TurnDir("2") + "/manifest.json", "{not json"));
  auto r = session_->RestoreToTurn("1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("invalid manifest: invalid character"));
  EXPECT_EQ(Read("f"), "2");
  // A save into it now fails the same way and marks nothing.
  ToolWrite("f", "3");  // "f" is already in turn 2's set: no read of the manifest
  Write("g", "0");
  auto st = session_->SaveBeforeWrite(File("g"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("invalid manifest: "));

  // A backup member that points anywhere but the turn's own copies is never read.
  ASSERT_TRUE(base::WriteFile(TurnDir("2") + "/manifest.json",
                              R"({"turn_id":"2","started_at":"1","changes":[{"op":"modify","path":")" + File("f") +
                                  R"(","backup":"../turn-1/manifest.json"},{"op":"rename","path":"x"}],"extra":1})"));
  auto ok = session_->RestoreToTurn("1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(ok->Restored, IsEmpty());
  EXPECT_EQ(Read("f"), "3");
}

TEST_F(CheckpointTest, ConcurrentSavesLoseNoManifestEntry) {
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) Write("f" + std::to_string(i), std::to_string(i));
  session_->BeginTurn("0");
  ToolWrite("base", "b");
  session_->BeginTurn("1");
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Every thread saves every file: each must end up saved exactly once.
        for (int i = 0; i < kFiles; ++i) {
          (void)session_->SaveBeforeWrite(File("f" + std::to_string((i + t * 5) % kFiles)));
        }
      });
    }
  }
  auto m = readManifest(TurnDir("1"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->changes.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) Write("f" + std::to_string(i), "changed");
  auto r = session_->RestoreToTurn("0");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Restored.size(), static_cast<std::size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read("f" + std::to_string(i)), std::to_string(i));
}

}  // namespace
}  // namespace molvek::backup

namespace molvek::backup {
namespace {

namespace fs = std::filesystem;

// Every entry beneath dir: its kind and its bytes or link target.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "file:" + *base::ReadFile(e.path().string(), 1 << 20);
    }
  }
  return out;
}

// Links the model planted after the tools wrote (a file made a link to the user's shell
// configuration, a folder made a link to a folder outside, a created file made a dangling
// link) change nothing outside the workspace: the linked file is replaced by its saved copy,
// and the paths beneath the linked folder are refused and reported.
TEST_F(CheckpointTest, RollbackAfterPlantedLinksStaysInsideTheWorkspace) {
  const std::string outside = work_.Mkdir("outside");
  ASSERT_TRUE(base::WriteFile(outside + "/.bashrc", "export PATH=mine\n"));
  ASSERT_TRUE(base::MkdirAll(outside + "/folder", 0755));
  ASSERT_TRUE(base::WriteFile(outside + "/folder/keep.txt", "outside keep"));
  ASSERT_TRUE(base::WriteFile(outside + "/folder/new.txt", "outside new"));
  Write("a.txt", "a original");
  ASSERT_TRUE(base::MkdirAll(File("sub"), 0755));
  Write("sub/keep.txt", "keep original");
  session_->BeginTurn("1");
  ToolWrite("seed.txt", "seed");
  session_->BeginTurn("2");
  ToolWrite("a.txt", "a changed");
  ToolWrite("sub/keep.txt", "keep changed");
  ToolWrite("sub/new.txt", "new");
  ToolWrite("made.txt", "made");

  // What the model does next, with a shell.
  fs::remove(File("a.txt"));
  fs::create_symlink(outside + "/.bashrc", File("a.txt"));
  fs::remove_all(File("sub"));
  fs::create_directory_symlink(outside + "/folder", File("sub"));
  fs::remove(File("made.txt"));
  fs::create_symlink(outside + "/made-by-rollback.txt", File("made.txt"));
  const auto before = Tree(outside);

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Tree(outside), before);
  EXPECT_THAT(r->Restored, ElementsAre(File("a.txt")));
  EXPECT_THAT(r->Removed, ElementsAre(File("made.txt")));
  EXPECT_THAT(r->Refused, ElementsAre(File("sub/new.txt"), File("sub/keep.txt")));
  EXPECT_FALSE(fs::is_symlink(File("a.txt")));
  EXPECT_EQ(Read("a.txt"), "a original");
  EXPECT_FALSE(fs::exists(fs::symlink_status(File("made.txt"))));
  EXPECT_EQ(*base::ToJSON(*r),
            R"({"restored":[")" + File("a.txt") + R"("],"removed":[")" + File("made.txt") +
                R"("],"rolled_back_turns":["2"],"refused":[")" + File("sub/new.txt") + R"(",")" +
                File("sub/keep.txt") + R"("]})");
}

// A path the turn made that is now a folder of the user's (with their files in it) is not the
// turn's to remove or overwrite: it is refused, nothing in it is touched, and the rest is undone.
TEST_F(CheckpointTest, AFolderWhereTheTurnWroteAFileIsRefusedAndTheRestUndone) {
  Write("f", "0");
  Write("m.txt", "m0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  session_->BeginTurn("2");
  ToolWrite("d.txt", "made");
  ToolWrite("e.txt", "made");
  ToolWrite("m.txt", "m2");
  ToolWrite("f", "2");
  // The user's own folders now stand at two of those paths, one of them empty.
  fs::remove(File("d.txt"));
  fs::remove(File("e.txt"));
  fs::remove(File("m.txt"));
  ASSERT_TRUE(base::MkdirAll(File("d.txt")));
  Write("d.txt/keep", "user's");
  ASSERT_TRUE(base::MkdirAll(File("e.txt")));
  ASSERT_TRUE(base::MkdirAll(File("m.txt")));
  Write("m.txt/keep", "user's");

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Refused, ElementsAre(File("m.txt"), File("e.txt"), File("d.txt")));
  EXPECT_THAT(r->Restored, ElementsAre(File("f")));
  EXPECT_EQ(Read("f"), "0");
  EXPECT_EQ(Read("d.txt/keep"), "user's");
  EXPECT_EQ(Read("m.txt/keep"), "user's");
  EXPECT_TRUE(fs::is_directory(File("e.txt")));
  // The refused changes stay in their turn with the saved copy: once the user's folder is gone
  // the next undo writes the saved bytes back.
  EXPECT_THAT(Turns(), ElementsAre("1", "2"));
  ASSERT_EQ(readManifest(TurnDir("2"))->changes.size(), 3u);
  fs::remove_all(File("m.txt"));
  auto again = session_->RestoreToTurn("1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(again->Restored, ElementsAre(File("m.txt")));
  EXPECT_THAT(again->Refused, ElementsAre(File("e.txt"), File("d.txt")));
  EXPECT_EQ(Read("m.txt"), "m0");
  EXPECT_EQ(Read("f"), "0");
  EXPECT_EQ(Read("d.txt/keep"), "user's");
}

// Sessions left by processes that are gone: their saved copies are pruned when the workspace
// gets a new session, unless one holds an unfinished undo, which the new session takes over.
// A session still held by a live process is left alone.
TEST_F(CheckpointTest, EarlierSessionsOfGoneProcessesArePrunedOrTakenOver) {
  const std::string parent = base::Dir(session_->Dir());
  Write("f", "0");
  session_->BeginTurn("1");
  ToolWrite("f", "1");
  const std::string gone = session_->Dir();
  session_.reset();
  auto live = createSession(ws_, clock_);
  ASSERT_TRUE(live);
  EXPECT_FALSE(*base::Exists(gone));
  auto second = createSession(ws_, clock_);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*base::Exists((*live)->Dir()));  // held by its process
  EXPECT_FALSE((*second)->InterruptedRollback());

  // A dead session with a rollback journal, and a folder some process made and died before naming.
  // Each has the lock file its process made.
  const std::string dead = parent + "/" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(dead + "/turn-1"));
  ASSERT_TRUE(base::WriteFile(dead + "/.lock", ""));
  ASSERT_TRUE(base::WriteFile(dead + "/rollback.json", R"({"target":"0"})"));
  const std::string staging = parent + "/.new-" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(staging));
  ASSERT_TRUE(base::WriteFile(staging + "/.lock", ""));
  // A journal that cannot be read says nothing of what was undone: that folder is kept.
  const std::string unreadable = parent + "/" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(unreadable + "/turn-1"));
  ASSERT_TRUE(base::WriteFile(unreadable + "/.lock", ""));
  ASSERT_TRUE(base::WriteFile(unreadable + "/rollback.json", "{torn"));
  auto adopter = createSession(ws_, clock_);
  ASSERT_TRUE(adopter);
  EXPECT_EQ((*adopter)->Dir(), dead);
  EXPECT_EQ((*adopter)->InterruptedRollback(), "0");
  EXPECT_FALSE(*base::Exists(staging));
  EXPECT_TRUE(*base::Exists(unreadable + "/turn-1"));
  EXPECT_TRUE(*base::Exists((*live)->Dir()));
  EXPECT_TRUE(*base::Exists((*second)->Dir()));
  // Its target is gone too: the undo stays unfinished and says so, nothing is touched.
  EXPECT_FALSE((*adopter)->FinishInterruptedRollback());
  EXPECT_EQ((*adopter)->InterruptedRollback(), "0");

  // A folder without a lock file may be an earlier release's still saving into it (and one with
  // a journal, or a new folder not yet locked, the same): left alone until it has been quiet for
  // a week, then judged like the others.
  std::vector<std::string> unlocked;
  for (const char* prefix : {"", "", ".new-"}) unlocked.push_back(parent + "/" + prefix + base::NewUUIDv4());
  ASSERT_TRUE(base::MkdirAll(unlocked[0] + "/turn-1/originals"));
  ASSERT_TRUE(base::WriteFile(unlocked[0] + "/turn-1/manifest.json", R"({"turn_id":"1","started_at":"1","changes":[]})"));
  ASSERT_TRUE(base::MkdirAll(unlocked[1] + "/turn-1"));
  ASSERT_TRUE(base::WriteFile(unlocked[1] + "/rollback.json", R"({"target":"0"})"));
  ASSERT_TRUE(base::MkdirAll(unlocked[2]));
  auto young = createSession(ws_, clock_);
  ASSERT_TRUE(young);
  EXPECT_FALSE((*young)->InterruptedRollback());
  EXPECT_TRUE(*base::Exists(unlocked[0] + "/turn-1/manifest.json"));
  EXPECT_TRUE(*base::Exists(unlocked[1] + "/rollback.json"));
  EXPECT_TRUE(*base::Exists(unlocked[2]));
  EXPECT_FALSE(*base::Exists(unlocked[0] + "/.lock"));
  const auto quiet = std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now() - std::chrono::hours(24 * 8));
  const timespec times[2] = {{.tv_sec = quiet.time_since_epoch().count(), .tv_nsec = 0},
                             {.tv_sec = quiet.time_since_epoch().count(), .tv_nsec = 0}};
  for (const std::string& dir : unlocked) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto old = createSession(ws_, clock_);
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->Dir(), unlocked[1]);
  EXPECT_EQ((*old)->InterruptedRollback(), "0");
  EXPECT_FALSE(*base::Exists(unlocked[0]));
  EXPECT_FALSE(*base::Exists(unlocked[2]));

  // A gone process's session holding a command turn (the originals a command's merge replaced)
  // is not pruned: its turn moves into the next session.
  const std::string commands = parent + "/" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(commands + "/turn-command-5/originals"));
  ASSERT_TRUE(base::WriteFile(commands + "/.lock", ""));
  ASSERT_TRUE(base::WriteFile(commands + "/turn-command-5/manifest.json",
                              R"({"turn_id":"command-5","started_at":"1","changes":[]})"));
  auto keeper = createSession(ws_, clock_);
  ASSERT_TRUE(keeper);
  auto turns = (*keeper)->ListTurns();
  ASSERT_TRUE(turns);
  EXPECT_NE(std::find(turns->begin(), turns->end(), "command-5"), turns->end());
  EXPECT_FALSE((*keeper)->InterruptedRollback());
}

// Each start takes the command turns of the one before it over, within the turn bound (the first
// command turn kept), and the gone folders go; client turns of a gone session are not taken.
TEST_F(CheckpointTest, CommandTurnsOfGoneSessionsMoveWithinTheBound) {
  base::testenv::ScopedEnv bound("MOLVEK_CHECKPOINT_MAX_TURNS", "3");
  session_->BeginTurn("1");
  ASSERT_TRUE(session_->SaveBeforeWrite(File("client")));
  for (int i = 1; i <= 4; ++i) {
    session_.reset();
    auto s = createSession(ws_, clock_);
    ASSERT_TRUE(s);
    session_ = *s;
    ASSERT_TRUE(session_->AddEmptyTurn(kFirstCommandTurn));
    session_->BeginTurn("command-" + std::to_string(i));
    ASSERT_TRUE(session_->SaveBeforeWrite(File("f")));
  }
  const std::string parent = base::Dir(session_->Dir());
  session_.reset();
  auto last = createSession(ws_, clock_);
  ASSERT_TRUE(last);
  EXPECT_THAT(*(*last)->ListTurns(), ElementsAre("command-0", "command-3", "command-4"));
  auto folders = base::ReadDir(parent);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->size(), 1u);
}

// A session taken over keeps what its turns saved: beginning a surviving turn again after the
// interrupted undo is finished saves nothing twice, so an undo past it restores the first bytes.
TEST_F(CheckpointTest, ATurnBegunAgainAfterATakeoverKeepsItsSavedCopy) {
  Write("a.txt", "A0");
  session_->BeginTurn("a");
  ToolWrite("seed", "s");
  session_->BeginTurn("b");
  ToolWrite("a.txt", "A1");
  session_->BeginTurn("c");
  ToolWrite("a.txt", "A2");
  // The process dies during an undo to "b".
  const std::string dir = session_->Dir();
  ASSERT_TRUE(base::WriteFile(dir + "/rollback.json", R"({"target":"b"})"));
  session_.reset();
  auto adopter = createSession(ws_, clock_);
  ASSERT_TRUE(adopter);
  session_ = *adopter;
  ASSERT_EQ(session_->Dir(), dir);
  ASSERT_TRUE(session_->FinishInterruptedRollback());
  EXPECT_EQ(Read("a.txt"), "A1");

  session_->BeginTurn("b");
  ToolWrite("a.txt", "A3");
  EXPECT_EQ(readManifest(TurnDir("b"))->changes.size(), 1u);
  EXPECT_EQ(*base::ReadFile(TurnDir("b") + "/originals/" + pathHash(File("a.txt")) + ".bak", 64), "A0");
  // A second session object on the folder reads the same set from the manifest.
  Session again(dir, ws_, clock_);
  again.BeginTurn("b");
  ASSERT_TRUE(again.SaveBeforeWrite(File("a.txt")));
  EXPECT_EQ(readManifest(TurnDir("b"))->changes.size(), 1u);
  auto r = session_->RestoreToTurn("a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read("a.txt"), "A0");
}

// The tree holds copies of the user's secrets: its folders are the user's alone, a folder an
// earlier release left open is closed, the copies are private, and an undo gives the restored
// file its own bits again (a manifest without them restores the copy's).
TEST_F(CheckpointTest, TheCheckpointTreeIsPrivateAndAnUndoRestoresTheOriginalsMode) {
  const std::string tree = home_.Path() + "/.wembra/checkpoints";
  const std::string parent = base::Dir(session_->Dir());
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
  auto fresh = createSession(ws_, clock_);
  ASSERT_TRUE(fresh);
  session_ = *fresh;
  Write(".env", "API_KEY=sk-secret");
  ASSERT_EQ(::chmod(File(".env").c_str(), 0640), 0);
  Write("old.txt", "old0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  session_->BeginTurn("2");
  ToolWrite(".env", "API_KEY=changed");
  ToolWrite("old.txt", "old2");
  ASSERT_EQ(::chmod(File(".env").c_str(), 0666), 0);
  const std::string copy = TurnDir("2") + "/originals/" + pathHash(File(".env")) + ".bak";
  for (const std::string& dir : {tree, parent, session_->Dir(), TurnDir("2"), TurnDir("2") + "/originals"}) {
    EXPECT_EQ(base::Stat(dir)->Perm(), 0700u) << dir;
  }
  EXPECT_EQ(base::Stat(copy)->Perm(), 0600u);
  EXPECT_EQ(*base::ReadFile(copy, 64), "API_KEY=sk-secret");
  // A manifest an earlier release wrote has no bits: its copy carried the original's.
  auto m = *readManifest(TurnDir("2"));
  m.changes[1].mode.reset();
  ASSERT_TRUE(base::WriteFile(TurnDir("2") + "/manifest.json", *base::ToJSON(m)));
  ASSERT_EQ(::chmod((TurnDir("2") + "/originals/" + pathHash(File("old.txt")) + ".bak").c_str(), 0604), 0);

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read(".env"), "API_KEY=sk-secret");
  EXPECT_EQ(base::Stat(File(".env"))->Perm(), 0640u);
  EXPECT_EQ(Read("old.txt"), "old0");
  EXPECT_EQ(base::Stat(File("old.txt"))->Perm(), 0604u);
}

// Sets or clears the immutable flag of path; false where the file system or the user's rights
// do not allow it.
bool SetImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// What the file system will not let change (a created file that is immutable, a file the turn
// created or changed in a folder that cannot change, a changed file that is immutable) is
// refused and the rest undone; the undo ends, so neither a later one nor a restart meets it again.
TEST_F(CheckpointTest, WhatCannotChangeIsRefusedAndTheRestUndone) {
  Write("a.txt", "a0");
  Write("frozen.txt", "f0");
  ASSERT_TRUE(base::MkdirAll(File("ro"), 0755));
  Write("ro/m.txt", "m0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  session_->BeginTurn("2");
  ToolWrite("a.txt", "a2");
  ToolWrite("made.txt", "made");
  ToolWrite("frozen.txt", "f2");
  ToolWrite("ro/new.txt", "new");
  ToolWrite("ro/m.txt", "m2");
  if (!SetImmutable(File("made.txt"), true)) GTEST_SKIP() << "no immutable files here";
  struct Thaw {
    std::vector<std::string> paths;
    ~Thaw() {
      for (const std::string& p : paths) SetImmutable(p, false);
    }
  } thaw{{File("made.txt"), File("frozen.txt"), File("ro")}};
  ASSERT_TRUE(SetImmutable(File("frozen.txt"), true));
  ASSERT_TRUE(SetImmutable(File("ro"), true));

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Refused, ElementsAre(File("ro/m.txt"), File("ro/new.txt"), File("frozen.txt"), File("made.txt")));
  EXPECT_THAT(r->Restored, ElementsAre(File("a.txt")));
  EXPECT_EQ(Read("a.txt"), "a0");
  EXPECT_EQ(Read("frozen.txt"), "f2");
  EXPECT_EQ(Read("ro/m.txt"), "m2");
  EXPECT_EQ(Read("made.txt"), "made");
  // The refused changes stay in turn 2 with their saved copies; what was undone left it.
  EXPECT_THAT(Turns(), ElementsAre("1", "2"));
  EXPECT_EQ(readManifest(TurnDir("2"))->changes.size(), 4u);
  EXPECT_EQ(*base::ReadFile(TurnDir("2") + "/originals/" + pathHash(File("frozen.txt")) + ".bak", 64), "f0");
  EXPECT_FALSE(*base::Exists(TurnDir("2") + "/originals/" + pathHash(File("a.txt")) + ".bak"));
  EXPECT_FALSE(*base::Exists(session_->Dir() + "/rollback.json"));
  EXPECT_FALSE(session_->InterruptedRollback());
  auto blocked = session_->RestoreToTurn("1");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->Refused.size(), 4u);
  // Once nothing stands in the way, the next undo restores the saved bytes.
  for (const std::string& p : thaw.paths) ASSERT_TRUE(SetImmutable(p, false));
  auto thawed = session_->RestoreToTurn("1");
  ASSERT_TRUE(thawed) << thawed.error().Message();
  EXPECT_THAT(thawed->Restored, ElementsAre(File("ro/m.txt"), File("frozen.txt")));
  EXPECT_THAT(thawed->Removed, ElementsAre(File("ro/new.txt"), File("made.txt")));
  EXPECT_THAT(thawed->Refused, IsEmpty());
  EXPECT_EQ(Read("frozen.txt"), "f0");
  EXPECT_EQ(Read("ro/m.txt"), "m0");
  EXPECT_FALSE(*base::Exists(File("made.txt")));
  EXPECT_FALSE(*base::Exists(File("ro/new.txt")));
  EXPECT_THAT(Turns(), ElementsAre("1"));
  session_.reset();
  auto next = createSession(ws_, clock_);
  ASSERT_TRUE(next);
  EXPECT_FALSE((*next)->InterruptedRollback());
}

// On a full disk the undo still has its journal (written into room set aside while there was
// space) and restores what it can: a created file's removal frees room for a restore, a restore
// with no room is refused and kept (in every turn that changed the path, so the older bytes are
// written last), and made once there is room again.
TEST_F(CheckpointTest, OnAFullDiskTheUndoRestoresWhatItCan) {
  const std::string disk = work_.Mkdir("disk");
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  base::testenv::ScopedEnv home("HOME", (disk + "/home").c_str());
  ASSERT_TRUE(base::MkdirAll(disk + "/ws", 0700));
  ws_ = disk + "/ws";
  auto fresh = createSession(ws_, clock_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  session_ = *fresh;
  const std::string a0(16 << 10, 'a');
  Write("a.txt", a0);
  Write("c.txt", "c0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  session_->BeginTurn("2");
  ToolWrite("c.txt", "C2");
  ToolWrite("a.txt", "A2");
  ToolWrite("big.bin", std::string(64 << 10, 'b'));
  session_->BeginTurn("3");
  ToolWrite("c.txt", "C3");
  {
    base::File filler = *base::File::Create(disk + "/filler", 0600);
    const std::string block(4096, 'f');
    while (filler.WriteAll(block)) {
    }
  }
  ASSERT_FALSE(base::WriteFile(disk + "/probe", "x"));  // not one block is free

  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_THAT(r->Refused, ElementsAre(File("c.txt")));
  EXPECT_THAT(r->Removed, ElementsAre(File("big.bin")));
  EXPECT_THAT(r->Restored, ElementsAre(File("a.txt")));
  EXPECT_EQ(Read("a.txt"), a0);
  EXPECT_EQ(Read("c.txt"), "C3");
  EXPECT_FALSE(*base::Exists(session_->Dir() + "/rollback.json"));
  EXPECT_THAT(Turns(), ElementsAre("1", "2", "3"));

  ASSERT_TRUE(base::Remove(disk + "/filler"));
  auto again = session_->RestoreToTurn("1");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_THAT(again->Restored, ElementsAre(File("c.txt"), File("c.txt")));
  EXPECT_THAT(again->Refused, IsEmpty());
  EXPECT_EQ(Read("c.txt"), "c0");
  EXPECT_THAT(Turns(), ElementsAre("1"));
  EXPECT_TRUE(*base::Exists(session_->Dir() + "/rollback.room"));
  session_.reset();
}

// A copy that fails part way leaves nothing behind: neither half a copy nor its temporary file.
TEST_F(CheckpointTest, AFailedCopyIsRemoved) {
  session_->BeginTurn("1");
  // A regular file whose first read fails.
  auto st = session_->SaveBeforeWriteFrom(File("x"), [] { return base::File::Open("/proc/self/mem", O_RDONLY); });
  ASSERT_FALSE(st);
  EXPECT_THAT(*base::ReadDir(TurnDir("1") + "/originals"), IsEmpty());
  EXPECT_THAT(Turns(), IsEmpty());
}

// A FIFO (or a link to one) standing at a dead session's journal, a manifest or a saved copy is
// never opened to wait for a writer: each answers "not a regular file" at once.
TEST_F(CheckpointTest, AFifoInTheTreeIsNotARegularFile) {
  const std::string parent = base::Dir(session_->Dir());
  const std::string fifo = work_.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A dead session whose journal is a FIFO says nothing of its undo: kept, not taken over.
  const std::string dead = parent + "/" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(dead + "/turn-1"));
  ASSERT_EQ(::mkfifo((dead + "/rollback.json").c_str(), 0600), 0);
  const std::string linked = parent + "/" + base::NewUUIDv4();
  ASSERT_TRUE(base::MkdirAll(linked + "/turn-1"));
  fs::create_symlink(fifo, linked + "/rollback.json");
  auto s = createSession(ws_, clock_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->InterruptedRollback());
  EXPECT_TRUE(*base::Exists(dead + "/turn-1"));
  EXPECT_TRUE(*base::Exists(linked + "/turn-1"));

  Write("a.txt", "a0");
  Write("b.txt", "b0");
  session_->BeginTurn("1");
  ToolWrite("seed", "s");
  session_->BeginTurn("2");
  ToolWrite("a.txt", "a2");
  session_->BeginTurn("3");
  ToolWrite("b.txt", "b3");
  // A saved copy made a FIFO.
  const std::string copy = TurnDir("3") + "/originals/" + pathHash(File("b.txt")) + ".bak";
  ASSERT_TRUE(base::Remove(copy));
  ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
  auto r = session_->RestoreToTurn("2");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("not a regular file"));
  EXPECT_EQ(Read("b.txt"), "b3");
  // A manifest made a link to a FIFO: the undo and a save into that turn both refuse it at once.
  ASSERT_TRUE(base::Remove(TurnDir("2") + "/manifest.json"));
  fs::create_symlink(fifo, TurnDir("2") + "/manifest.json");
  session_->BeginTurn("2");
  Write("c.txt", "c0");
  auto st = session_->SaveBeforeWrite(File("c.txt"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), TurnDir("2") + "/manifest.json is a symbolic link");
  ASSERT_TRUE(base::Remove(copy));
  auto again = session_->RestoreToTurn("1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), TurnDir("2") + "/manifest.json is a symbolic link");
  EXPECT_EQ(Read("a.txt"), "a2");
}

// The tree lies in the data folder: held, it is reached through the folder's descriptor, so a
// folder put in its place gets nothing. A link planted at a file of the tree is written through
// by no undo, and another user's manifest is refused with its name.
TEST_F(CheckpointTest, TheTreeIsReachedBeneathTheHeldDataFolder) {
  const std::string data = home_.Path() + "/.wembra", moved = home_.Path() + "/moved";
  auto claimed = base::MakePrivateDir(data);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  base::HoldDataFolder(data, std::move(claimed->dir));
  Write("f", "0");
  session_->BeginTurn("1");
  ToolWrite("f", "1");
  ASSERT_EQ(::rename(data.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::chmod(home_.Mkdir(".wembra").c_str(), 0777), 0);
  const std::string held_session = moved + session_->Dir().substr(data.size());
  session_->BeginTurn("2");
  ToolWrite("f", "2");
  EXPECT_TRUE(*base::Exists(held_session + "/turn-2/manifest.json"));
  auto r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read("f"), "1");
  ASSERT_TRUE(createSession(ws_, clock_));
  EXPECT_THAT(*base::ReadDir(data), IsEmpty()) << "nothing lands in the folder put in the held one's place";

  const std::string victim = work_.WriteFile("victim", "VICTIM\n");
  ASSERT_TRUE(base::Remove(held_session + "/rollback.room"));
  fs::create_symlink(victim, held_session + "/rollback.room");
  session_->BeginTurn("3");
  ToolWrite("f", "3");
  r = session_->RestoreToTurn("1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Read("f"), "1");
  EXPECT_EQ(*base::ReadFile(victim, 64), "VICTIM\n");
  EXPECT_TRUE(base::Lstat(held_session + "/rollback.room")->IsSymlink());

  if (::geteuid() != 0) return;  // giving a file away needs root
  session_->BeginTurn("4");
  ToolWrite("f", "4");
  ASSERT_EQ(::chown((held_session + "/turn-4/manifest.json").c_str(), 65534, 65534), 0);
  Write("g", "0");
  auto st = session_->SaveBeforeWrite(File("g"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), TurnDir("4") + "/manifest.json is owned by another user");
  r = session_->RestoreToTurn("1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), TurnDir("4") + "/manifest.json is owned by another user");
  EXPECT_EQ(Read("f"), "4");
}

// Starts at the same moment never take each other's new folder for a dead one: each makes its
// folder with its lock already held, and every start answers with a session of its own.
TEST_F(CheckpointTest, EightSimultaneousStartsEachGetASession) {
  constexpr int kStarts = 8;
  for (int round = 0; round < 25; ++round) {
    std::latch go(kStarts);
    std::vector<base::Result<std::shared_ptr<Session>>> got(kStarts, base::Unexpected(base::Error("not run")));
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kStarts; ++i) {
        starts.emplace_back([&, i] {
          go.arrive_and_wait();
          got[i] = createSession(ws_, clock_);
        });
      }
    }
    std::set<std::string> dirs;
    for (const auto& s : got) {
      ASSERT_TRUE(s) << "round " << round << ": " << s.error().Message();
      dirs.insert((*s)->Dir());
      EXPECT_TRUE(*base::Exists((*s)->Dir() + "/.lock"));
    }
    EXPECT_EQ(dirs.size(), static_cast<std::size_t>(kStarts));
  }
}

// Past the bound the oldest turns are pruned as new ones begin saving; the current one stays.
TEST_F(CheckpointTest, StorageKeepsTheNewestTurns) {
  Session bounded(session_->Dir() + "-bounded", ws_, clock_, 3);
  for (std::string id : {"1", "2", "3", "4", "5"}) {
    bounded.BeginTurn(id);
    ASSERT_TRUE(bounded.SaveBeforeWrite(File("f" + id)));
    ASSERT_TRUE(bounded.SaveBeforeWrite(File("g" + id)));
  }
  EXPECT_THAT(*bounded.ListTurns(), ElementsAre("3", "4", "5"));
  // The empty first command turn, which a rollback of every command's turn names, is never pruned.
  Session commands(session_->Dir() + "-commands", ws_, clock_, 3);
  ASSERT_TRUE(commands.AddEmptyTurn(kFirstCommandTurn));
  for (std::string id : {"command-1", "command-2", "command-3", "command-4"}) {
    commands.BeginTurn(id);
    ASSERT_TRUE(commands.SaveBeforeWrite(File("c" + id)));
  }
  EXPECT_THAT(*commands.ListTurns(), ElementsAre("command-0", "command-3", "command-4"));
  {
    base::testenv::ScopedEnv env("MOLVEK_CHECKPOINT_MAX_TURNS", " 7 ");
    EXPECT_EQ(maxCheckpointTurns(), 7u);
  }
  for (const char* bad : {"0", "-1", "x", ""}) {
    base::testenv::ScopedEnv env("MOLVEK_CHECKPOINT_MAX_TURNS", bad);
    EXPECT_EQ(maxCheckpointTurns(), kDefaultMaxCheckpointTurns) << bad;
  }
}

}  // namespace
}  // namespace molvek::backup
