#include "internal/tools/sandbox/write_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "internal/backup/handlers.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/sandbox/bubblewrap.h"
#include "internal/tools/sandbox/command_sandbox.h"
#include "internal/tools/tool.h"

namespace molvek::tools::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What a path holds after a command: a file's bytes, a link's target ("-> target"), a folder
// ("/"), or nothing.
std::optional<std::string> Held(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "-> " + std::filesystem::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return "/";
  auto text = base::ReadFile(path, 1 << 20);
  return text ? *text : "unreadable";
}

class WriteLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = WriteLayerUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ws_ = dir_.Mkdir("ws");
    dir_.Mkdir("outside");
    dir_.WriteFile("outside/x.txt", "outside\n");
    Save("HOME", dir_.Mkdir("home"));
    Save("SHELL", "/bin/sh");
    Save("MOLVEK_USER_DATA_DIR", dir_.Mkdir("data"));
    checkpoints_ = std::make_shared<backup::Manager>();
    sandbox_ = NewCommandSandbox(nullptr, State(), backup::KeepOriginalsIn(checkpoints_));
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }
  }
  void Save(const std::string& key, const std::string& value) {
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  std::string State() { return dir_.Join("data/sandbox-sweeps"); }
  std::string Shell(const std::string& command) { return ShellIn(ws_, command); }
  std::string ShellIn(const std::string& ws, const std::string& command) {
    auto tool = NewRunShellTool({.CWD = ws, .Workspace = ws, .SessionID = "session-1"}, {.sandbox = sandbox_});
    ExecuteResult r = tool->Execute(
        GatedCallContext(base::Background()),
        {.Input = base::RawJSON(R"({"command":)" + base::QuoteJSON(command) +
                                R"(,"sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap"})")});
    return AsText(r.result);
  }
  // Nothing of any layer is left in the data folder or beside the workspace.
  void ExpectNoLayer() {
    const std::string layers = base::Join(State(), "layers");
    if (std::filesystem::exists(layers)) {
      for (const auto& e : std::filesystem::directory_iterator(layers)) ADD_FAILURE() << "left: " << e.path();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.Join(".molvek-layers")) &&
                 !std::filesystem::is_empty(dir_.Join(".molvek-layers")));
  }

  testutil::TempDir dir_;
  std::string ws_;
  std::shared_ptr<backup::Manager> checkpoints_;
  std::shared_ptr<CommandSandbox> sandbox_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Each line runs through the real sandbox over its layer; what it leaves is judged by the
// files, and what it removed or changed of what held something is put back byte for byte by the
// checkpoint its result names.
TEST_F(WriteLayerTest, LinesAreJudgedByTheFilesTheyLeave) {
  const std::string kKeep = "keep me\n\x01\x02 bytes\n";
  struct row {
    std::string name;
    std::string setup;  // a shell line run on the host first, in the workspace
    std::vector<std::string> lines;
    std::map<std::string, std::optional<std::string>> after;  // below the workspace
    std::string note;                                         // in the last result
    bool restores = false;  // a rollback brings victim/keep.txt back
  };
  const std::vector<row> rows = {
      {"the same new file twice", "", {"echo 1 > one.txt", "echo 1 > one.txt"}, {{"one.txt", "1\n"}}, "", false},
      {"rm -rf hidden in awk", "", {"awk 'BEGIN { system(\"rm -rf victim\") }'"}, {{"victim", std::nullopt}},
       "removed", true},
      {"rm -rf hidden in a sed comment", "printf 'x\\n' > in.txt",
       {"sed -n '#n\n1e rm -rf victim' in.txt"}, {{"victim", std::nullopt}}, "removed", true},
      {"rm -rf hidden in make", "", {"printf 'all:\\n\\trm -rf victim\\n' | make -s -f -"},
       {{"victim", std::nullopt}}, "removed", true},
      {"sort -o", "printf 'b\\na\\n' > in.txt", {"sort -o sorted.txt in.txt"}, {{"sorted.txt", "a\nb\n"}}, "", false},
      {"a patch making a link, then > link",
       "",
       {"printf -- '--- /dev/null\\n+++ b/link\\n@@ -0,0 +1 @@\\n+x\\n' > /dev/null; ln -s victim/keep.txt link; > link"},
       {{"link", "-> victim/keep.txt"}, {"victim/keep.txt", ""}}, "changed", true},
      {"cp -r of a link, written through", "ln -s victim/keep.txt lnk",
       {"cp -r lnk copy && echo over > copy"}, {{"copy", "-> victim/keep.txt"}, {"victim/keep.txt", "over\n"}},
       "changed", true},
      {"a link out of the workspace merges as a link", "",
       {"ln -s ../outside/x.txt out; echo no > out 2>/dev/null; true"}, {{"out", "-> ../outside/x.txt"}}, "", false},
      {"new files in new folders", "", {"mkdir -p build/a && echo o > build/a/f.o"}, {{"build/a/f.o", "o\n"}},
       "", false},
      {"a removed file", "", {"rm victim/keep.txt"}, {{"victim/keep.txt", std::nullopt}, {"victim", "/"}}, "removed",
       true},
      {"a folder removed and made again", "", {"rm -rf victim && mkdir victim && echo n > victim/n"},
       {{"victim/keep.txt", std::nullopt}, {"victim/n", "n\n"}}, "", true},
      {"a folder renamed", "", {"mv victim moved"}, {{"victim", std::nullopt}, {"moved/keep.txt", kKeep}}, "", true},
      {"a repository the command made is moved aside once merged", "", {"git init -q sub && echo made"},
       {{"sub", "/"}, {"sub/.git", std::nullopt}}, "moved aside", false},
      {"a folder the command shut merges, what it holds made fit", "",
       {"mkdir -p shut && echo s > shut/f && chmod 4755 shut/f && mkfifo shut/p && chmod 311 shut"},
       {{"shut", "/"}, {"shut/p", std::nullopt}}, "not merged", false},
      {"devices and pipes do not merge", "", {"mkfifo pipe"}, {{"pipe", std::nullopt}}, "not merged", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(ws_);
    dir_.Mkdir("ws");
    dir_.WriteFile("ws/victim/keep.txt", kKeep);
    if (!r.setup.empty()) ASSERT_EQ(std::system(("cd " + ws_ + " && " + r.setup).c_str()), 0);
    std::string out;
    for (const std::string& line : r.lines) out = Shell(line);
    for (const auto& [path, held] : r.after) EXPECT_EQ(Held(base::Join(ws_, path)), held) << path << "\n" << out;
    if (!r.note.empty()) EXPECT_THAT(out, HasSubstr(r.note));
    ExpectNoLayer();
    if (r.name.starts_with("a folder the command shut")) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir_.Join("ws/shut").c_str(), &st), 0);
      // As the command left it (the sweep gives an ordinary user's folder back its owner's read).
      EXPECT_EQ(st.st_mode & 0377, 0311u);
      ASSERT_EQ(::chmod(dir_.Join("ws/shut").c_str(), 0755), 0);
      ASSERT_EQ(::lstat(dir_.Join("ws/shut/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (r.restores) {
      EXPECT_THAT(out, HasSubstr("checkpoint command-"));
      auto s = checkpoints_->Lookup(ws_);
      ASSERT_TRUE(s);
      auto undone = s->RestoreToTurn(backup::kFirstCommandTurn);
      ASSERT_TRUE(undone) << undone.error().Message();
      EXPECT_EQ(Held(dir_.Join("ws/victim/keep.txt")), kKeep) << out;
    }
    EXPECT_EQ(Held(dir_.Join("outside/x.txt")), "outside\n");
  }
}

// A workspace holding another owner's file cannot be changed through a layer in the sandbox's
// user namespace: its commands run straight on it, as before, and the first says why.
TEST_F(WriteLayerTest, AWorkspaceNoLayerCanChangeRunsStraightOnIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another owner";
  dir_.WriteFile("ws/victim/keep.txt", "theirs\n");
  ASSERT_EQ(::chown(dir_.Join("ws/victim/keep.txt").c_str(), 65534, 65534), 0);
  const std::string out = Shell("rm -rf victim && echo gone");
  EXPECT_THAT(out, HasSubstr("gone"));
  EXPECT_THAT(out, HasSubstr("without a write layer of their own"));
  EXPECT_THAT(out, HasSubstr("belongs to another owner or group"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("ws/victim")));
  ExpectNoLayer();
}

// A workspace inside a folder the sandbox hides (the home, a hidden place of the home) is bound
// again inside it: its layer is mounted there, once.
TEST_F(WriteLayerTest, AWorkspaceInsideAHiddenFolderHasItsLayer) {
  for (const std::string rel : {"home/proj", "home/.cache/x/ws", "home/.local/share/y/ws"}) {
    SCOPED_TRACE(rel);
    const std::string proj = dir_.Mkdir(rel);
    dir_.WriteFile(rel + "/old.txt", "old\n");
    const std::string out = ShellIn(proj, "echo new > new.txt && rm old.txt && echo done");
    EXPECT_THAT(out, HasSubstr("done"));
    EXPECT_THAT(out, HasSubstr("removed " + proj + "/old.txt"));
    EXPECT_THAT(out, Not(HasSubstr("without a write layer")));
    EXPECT_EQ(Held(proj + "/new.txt"), "new\n");
    EXPECT_EQ(Held(proj + "/old.txt"), std::nullopt);
  }
}

// The originals a merge kept outlast the process: once it has ended, a later one lists the
// command's turn and puts the file back byte for byte.
TEST_F(WriteLayerTest, TheOriginalsAMergeKeptOutlastTheProcess) {
  const std::string kKeep("keep\0\x01 me\n", 10);
  dir_.WriteFile("ws/victim/keep.txt", kKeep);
  EXPECT_THAT(Shell("rm victim/keep.txt"), HasSubstr("checkpoint command-"));
  sandbox_.reset();
  checkpoints_.reset();
  backup::Manager later;
  auto call = [&](std::string_view method, const std::string& params) {
    protocol::Request req;
    req.ID = "1";
    req.Method = std::string(method);
    req.Params = base::RawJSON(params);
    const protocol::Response r = method == backup::kMethodRollback ? later.HandleRollback(base::Background(), req)
                                                                   : later.HandleListTurns(base::Background(), req);
    return *protocol::MarshalLine(r);
  };
  EXPECT_THAT(call(backup::kMethodListTurns, R"({"workspace":)" + base::QuoteJSON(ws_) + "}"),
              HasSubstr(R"({"turns":["command-0","command-)"));
  EXPECT_THAT(call(backup::kMethodRollback,
                   R"({"turn_id":"command-0","workspace":)" + base::QuoteJSON(ws_) + "}"),
              HasSubstr(R"("restored":[)" + base::QuoteJSON(dir_.Join("ws/victim/keep.txt")) + "]"));
  EXPECT_EQ(Held(dir_.Join("ws/victim/keep.txt")), kKeep);
}

// Modes and times are as the command left them, set-id bits go.
TEST_F(WriteLayerTest, ModesAndTimesAreKeptAndSetIdBitsDropped) {
  Shell("echo x > t && chmod 640 t && touch -d @1000000000 t; echo s > s && chmod 4755 s");
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.Join("ws/t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(::lstat(dir_.Join("ws/s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The workspace shows its own mode inside the sandbox, and a command's chmod of it does not
// change the real folder's by the merge (what it wrote inside does merge).
TEST_F(WriteLayerTest, TheRootKeepsItsModeInsideAndAfter) {
  for (const auto& [mode, shown] : std::vector<std::pair<mode_t, std::string>>{{0700, "700"}, {0751, "751"}}) {
    SCOPED_TRACE(shown);
    ASSERT_EQ(::chmod(ws_.c_str(), mode), 0);
    const std::string out = Shell("stat -c %a .; chmod 755 . && stat -c %a . && echo x > f");
    EXPECT_THAT(out, HasSubstr(shown + "\n755\n"));
    struct stat st {};
    ASSERT_EQ(::stat(ws_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(Held(base::Join(ws_, "f")), "x\n");
    ExpectNoLayer();
  }
}

// The layer of a command over root, run by bwrap itself: the folder beneath it is what the
// command saw, whatever changes there after it started.
void RunOver(const writeLayers& layers, const std::string& root, const std::string& script) {
  std::string line = "/usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc";
  for (const std::string& o : layers.MountOptions(root)) line += " '" + o + "'";
  line += " sh -c 'cd " + root + " && " + script + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// A file changed beneath a command while it ran is kept as it is now; the command's version is
// set aside and named, and its other files merge.
TEST_F(WriteLayerTest, AFileBothChangedIsKeptForTheOwner) {
  dir_.WriteFile("ws/shared.txt", "before\n");
  std::vector<std::pair<std::string, std::string>> why;
  auto layers = writeLayers::Make(State(), {ws_}, why);
  ASSERT_TRUE(layers && (*layers)->layers().size() == 1);
  RunOver(**layers, ws_, "echo command > shared.txt; echo new > new.txt");
  // Meanwhile the user (or another command's merge) changed it.
  dir_.WriteFile("ws/shared.txt", "the user's\n");
  const layerMerge m = (*layers)->Merge({.keeper = backup::KeepOriginalsIn(checkpoints_),
                                         .conflictsDir = base::Join(State(), "held")});
  EXPECT_EQ(Held(dir_.Join("ws/shared.txt")), "the user's\n");
  EXPECT_EQ(Held(dir_.Join("ws/new.txt")), "new\n");
  const std::string note = layerMergeNote(m);
  EXPECT_THAT(note, HasSubstr("changed beneath this command"));
  ASSERT_FALSE(m.conflictsKept.empty()) << note;
  EXPECT_EQ(Held(base::JoinList({m.conflictsKept, "ws", "shared.txt"})), "command\n");

  // Two commands that wrote the same bytes leave nothing to choose between.
  auto again = writeLayers::Make(State(), {ws_}, why);
  ASSERT_TRUE(again && (*again)->layers().size() == 1);
  RunOver(**again, ws_, "echo same > same.txt");
  dir_.WriteFile("ws/same.txt", "same\n");
  const layerMerge same = (*again)->Merge({.keeper = backup::KeepOriginalsIn(checkpoints_)});
  EXPECT_TRUE(same.empty()) << layerMergeNote(same);
  EXPECT_EQ(Held(dir_.Join("ws/same.txt")), "same\n");
}

// kill -9 of this program at each point of a command's life and of its merge: the next start
// leaves no layer and no half merge (each file old or new, all of one layer alike).
TEST_F(WriteLayerTest, AKillLeavesNoLayerAndNoHalfMerge) {
  enum point { kAfterMake, kAfterCommand, kDuringKeep, kAfterKeep, kDuringApply };
  struct row {
    std::string name;
    point at;
    int step;        // which step of that point
    bool merged;     // the next start finishes the merge
  };
  const std::vector<row> rows = {
      {"before the command", kAfterMake, 0, false},
      {"after the command", kAfterCommand, 0, false},
      {"while originals are kept", kDuringKeep, 1, false},
      {"once the originals are kept", kAfterKeep, 0, true},
      {"after the first rename", kDuringApply, 1, true},
      {"after the third rename", kDuringApply, 3, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(ws_);
    dir_.Mkdir("ws");
    for (const char* f : {"a", "b", "c", "d"}) dir_.WriteFile(std::string("ws/") + f, std::string("old ") + f);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::pair<std::string, std::string>> why;
      auto layers = writeLayers::Make(State(), {ws_}, why);
      if (!layers || (*layers)->layers().size() != 1) ::_exit(3);
      if (r.at == kAfterMake) ::raise(SIGKILL);
      RunOver(**layers, ws_, "for f in a b c d; do echo new $f > $f; done; echo n > e; git init -q repo");
      if (r.at == kAfterCommand) ::raise(SIGKILL);
      int kept = 0;
      auto keeper = backup::KeepOriginalsIn(checkpoints_);
      layerMergeOptions o{.keeper = [&](std::string_view w, std::string_view p, const BackupOpener& op) {
        if (r.at == kDuringKeep && ++kept > r.step) ::raise(SIGKILL);
        return keeper(w, p, op);
      }};
      int renamed = 0;
      o.afterStep = [&](bool applying) {
        if (!applying && r.at == kAfterKeep) ::raise(SIGKILL);
        if (applying && r.at == kDuringApply && ++renamed >= r.step) ::raise(SIGKILL);
      };
      (*layers)->Merge(o);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::pair<std::string, std::string>> moved;
    EXPECT_EQ(finishPendingLayers(State(), &moved), 1);
    ExpectNoLayer();
    for (const char* f : {"a", "b", "c", "d"}) {
      EXPECT_EQ(Held(base::Join(ws_, f)), (r.merged ? std::string("new ") : std::string("old ")) + f + (r.merged ? "\n" : ""))
          << f;
    }
    EXPECT_EQ(Held(base::Join(ws_, "e")), r.merged ? std::optional<std::string>("n\n") : std::nullopt);
    // A repository the command made is not carried in by a merge finished after a restart: it is
    // kept aside in the data folder (a clone cut short keeps what it fetched), and named.
    EXPECT_EQ(Held(base::Join(ws_, "repo/.git")), std::nullopt);
    if (r.merged) {
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0].first, base::Join(ws_, "repo/.git"));
      EXPECT_THAT(moved[0].second, ::testing::StartsWith(base::Join(State(), "held") + "/"));
      EXPECT_THAT(Held(base::Join(moved[0].second, "HEAD")).value_or(""), HasSubstr("ref: refs/heads/"));
      // The next command of the workspace tells where it went and how to put it back.
      EXPECT_THAT(Shell("true"), HasSubstr(moved[0].first + " (put back with: "));
    } else {
      EXPECT_TRUE(moved.empty());
    }
  }
}

}  // namespace
}  // namespace molvek::tools::sandbox
