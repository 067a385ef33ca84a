#include "internal/tools/sandbox/write_layer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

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
    if (!r.setup.empty()) { ASSERT_EQ(std::system(("cd " + ws_ + " && " + r.setup).c_str()), 0); }
    std::string out;
    for (const std::string& line : r.lines) out = Shell(line);
    for (const auto& [path, held] : r.after) EXPECT_EQ(Held(base::Join(ws_, path)), held) << path << "\n" << out;
    if (!r.note.empty()) { EXPECT_THAT(out, HasSubstr(r.note)); }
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

// A file a command of the session made merges again unasked only while it is as that merge left
// it: once the owner rewrote it in place (same inode, same birth), the next command's change keeps
// the owner's version in a checkpoint first.
TEST_F(WriteLayerTest, AFileTheSessionMadeAndTheOwnerRewroteIsKeptBeforeItChanges) {
  Shell("echo made > made.txt");
  ASSERT_EQ(Held(base::Join(ws_, "made.txt")), "made\n");
  EXPECT_THAT(Shell("echo again > made.txt"), ::testing::Not(HasSubstr("checkpoint command-")));
  ASSERT_TRUE(base::WriteFile(base::Join(ws_, "made.txt"), "owner's\n"));  // in place: O_TRUNC
  const std::string out = Shell("echo command > made.txt");
  EXPECT_THAT(out, HasSubstr("checkpoint command-"));
  EXPECT_EQ(Held(base::Join(ws_, "made.txt")), "command\n");
  auto s = checkpoints_->Lookup(ws_);
  ASSERT_TRUE(s);
  auto undone = s->RestoreToTurn(backup::kFirstCommandTurn);
  ASSERT_TRUE(undone) << undone.error().Message();
  EXPECT_EQ(Held(base::Join(ws_, "made.txt")), "owner's\n");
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

// Past what the checkpoints keep per command (a bound of two here), a run that can ask is asked
// once, after the command, naming what the bound held back: yes merges the command's versions
// with no original kept, no leaves them as they were; a run that cannot ask (no one to answer, or
// approval "never") is not asked and leaves them as they were. Each merge that changed anything
// is shown to the desktop with what it did.
TEST_F(WriteLayerTest, PastTheBoundTheRunIsAskedOnceAfterTheCommand) {
  Save("MOLVEK_TEST_LAYER_ORIGINALS_BOUND", "2");
  std::vector<std::pair<std::string, boost::json::object>> told;
  sandbox_ = NewCommandSandbox(nullptr, State(), backup::KeepOriginalsIn(checkpoints_), true,
                               [&](std::string_view principal, const boost::json::object& data) {
                                 told.emplace_back(std::string(principal), data);
                               });
  struct row {
    std::string name;
    std::optional<bool> answer;  // none: the call has no one to ask
    std::string approval;
    bool asked;
    std::string c;  // what sub/c.txt holds after
    std::string note;
    bool userWritesWhileAsked = false;  // the user changes sub/c.txt meanwhile
  };
  const std::vector<row> rows = {
      {"yes", true, "on-request", true, "new c\n", "at the user's word this command changed or removed"},
      {"no", false, "on-request", true, "old c", "kept as they were"},
      {"nobody to ask", std::nullopt, "on-request", false, "old c", "kept as they were"},
      {"approval never", true, "never", false, "old c", "kept as they were"},
      {"yes, the user changed one meanwhile", true, "on-request", true, "the user's c", "changed beneath this command",
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(ws_);
    dir_.Mkdir("ws");
    // A name with a line break is shown escaped in the question.
    for (const char* f : {"a", "b", "sub/c", "sub/d\n"}) {
      dir_.WriteFile(std::string("ws/") + f + ".txt", std::string("old ") + base::Base(f).substr(0, 1));
    }
    ASSERT_EQ(::chmod(dir_.Join("ws/sub").c_str(), 0750), 0);
    told.clear();
    std::vector<std::string> questions;
    ToolCall call{.Input = base::RawJSON(
                      R"({"command":"for f in a b sub/c; do echo new ${f#sub/} > $f.txt; done; rm sub/d*; echo n > new.txt",)"
                      R"("sandbox_mode":"workspace-write","execution_profile":"linux-bubblewrap","approval_policy":")" +
                      r.approval + R"("})")};
    if (r.answer) {
      call.Confirm = [&, yes = *r.answer](const base::Context&, std::string_view, std::string_view question)
          -> std::optional<ToolResult> {
        questions.emplace_back(question);
        // Asked while the held files are still in the layer, unmerged.
        EXPECT_EQ(Held(dir_.Join("ws/sub/c.txt")), "old c");
        if (r.userWritesWhileAsked) dir_.WriteFile("ws/sub/c.txt", "the user's c");
        if (yes) return std::nullopt;
        return ErrorResult("denied");
      };
    }
    auto tool = NewRunShellTool({.CWD = ws_, .Workspace = ws_, .SessionID = "session-1"}, {.sandbox = sandbox_});
    const std::string out = AsText(tool->Execute(GatedCallContext(base::Background()), call).result);
    ASSERT_EQ(questions.size(), r.asked ? 1u : 0u) << out;
    if (r.asked) {
      EXPECT_THAT(questions[0], HasSubstr("the command changed or removed 2 files that held something, more than the "
                                          "checkpoints keep per command"));
      EXPECT_THAT(questions[0], HasSubstr(dir_.Join("ws/sub/c.txt") + ", " + dir_.Join("ws/sub/d\\x0a.txt") + ";"));
      EXPECT_THAT(questions[0], HasSubstr("keep the command's versions (no original kept) or leave them as they were?"));
    }
    EXPECT_EQ(Held(dir_.Join("ws/a.txt")), "new a\n");
    EXPECT_EQ(Held(dir_.Join("ws/b.txt")), "new b\n");
    EXPECT_EQ(Held(dir_.Join("ws/sub/c.txt")), r.c) << out;
    const bool merged = r.answer.value_or(false) && r.asked;
    EXPECT_EQ(Held(dir_.Join("ws/sub/d\n.txt")), merged ? std::nullopt : std::optional<std::string>("old d"));
    struct stat st {};
    ASSERT_EQ(::lstat(dir_.Join("ws/sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(Held(dir_.Join("ws/new.txt")), "n\n");
    EXPECT_THAT(out, HasSubstr(r.note));
    EXPECT_THAT(out, HasSubstr("checkpoint command-"));
    ExpectNoLayer();

    ASSERT_EQ(told.size(), 1u) << out;
    const boost::json::object& e = told[0].second;
    auto first = [&](const char* kind) { return std::string(e.at(kind).at("first").at(0).as_string()); };
    EXPECT_EQ(told[0].first, "");
    EXPECT_EQ(e.at("session_id"), "session-1");
    EXPECT_EQ(e.at("created").at("count"), 1);
    EXPECT_EQ(first("created"), dir_.Join("ws/new.txt"));
    EXPECT_EQ(e.at("changed").at("count"), 2);
    EXPECT_EQ(first("changed"), dir_.Join("ws/a.txt"));
    EXPECT_EQ(e.at("removed").at("count"), 0);
    ASSERT_EQ(e.at("checkpoints").as_array().size(), 1u);
    EXPECT_THAT(std::string(e.at("checkpoints").at(0).as_string()), HasSubstr("command-"));
    EXPECT_EQ(e.at("held_back").at("count"), merged ? 0 : 2);
    EXPECT_EQ(e.at("conflicts").at("count"), r.userWritesWhileAsked ? 1 : 0);
    EXPECT_EQ(e.at("merged_without_originals").at("count"), merged ? (r.userWritesWhileAsked ? 1 : 2) : 0);
    EXPECT_EQ(first(merged ? (r.userWritesWhileAsked ? "conflicts" : "merged_without_originals") : "held_back"),
              dir_.Join("ws/sub/c.txt"));
  }
}

// kill -9 of this program at each point of a command's life and of its merge: the next start
// leaves no layer and no half merge (each file old or new, all of one layer alike). Past the
// bound (one original here), a kill while the run is asked leaves what it held back as it was,
// and one during the answer's merge is finished.
TEST_F(WriteLayerTest, AKillLeavesNoLayerAndNoHalfMerge) {
  enum point { kAfterMake, kAfterCommand, kDuringKeep, kAfterKeep, kDuringApply, kWhileAsked, kDuringAnswer };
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
      {"while the run is asked past the bound", kWhileAsked, 0, false},
      {"after the answer's first rename", kDuringAnswer, 1, true},
      {"after the answer's second rename", kDuringAnswer, 2, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool asks = r.at >= kWhileAsked;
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
      bool asked = false;
      o.afterStep = [&](bool applying) {
        if (!applying && r.at == kAfterKeep) ::raise(SIGKILL);
        if (applying && (r.at == kDuringApply || (r.at == kDuringAnswer && asked)) && ++renamed >= r.step) {
          ::raise(SIGKILL);
        }
      };
      o.maxOriginals = asks ? 1 : kLayerOriginalsBound;
      o.holdPastBound = asks;
      layerMerge m = (*layers)->Merge(o);
      if (asks) {
        if (r.at == kWhileAsked) ::raise(SIGKILL);
        asked = true;
        (*layers)->MergeHeldBack(o, m);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::pair<std::string, std::string>> moved;
    EXPECT_EQ(finishPendingLayers(State(), &moved), 1);
    ExpectNoLayer();
    for (const char* f : {"a", "b", "c", "d"}) {
      // Within the bound, a merged before the question.
      const bool merged = r.merged || (asks && std::string_view(f) == "a");
      EXPECT_EQ(Held(base::Join(ws_, f)), (merged ? std::string("new ") : std::string("old ")) + f + (merged ? "\n" : ""))
          << f;
    }
    EXPECT_EQ(Held(base::Join(ws_, "e")), r.merged || asks ? std::optional<std::string>("n\n") : std::nullopt);
    // A repository the command made is not carried in by a merge finished after a restart: it is
    // kept aside in the data folder (a clone cut short keeps what it fetched), and named.
    if (!asks) { EXPECT_EQ(Held(base::Join(ws_, "repo/.git")), std::nullopt); }
    if (r.merged && !asks) {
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

// What a command or a local process may try against the merge itself, judged by what is left
// outside the layer's reach and by what the merge reports.
TEST_F(WriteLayerTest, AttacksOnTheMergeHold) {
  const std::string victim = dir_.Join("outside/victim");
  const std::string inner = base::Join(ws_, "inner");
  auto keeper = [&] { return layerMergeOptions{.keeper = backup::KeepOriginalsIn(checkpoints_)}; };
  auto make = [&](const std::string& state, const std::string& root) {
    std::vector<std::pair<std::string, std::string>> why;
    auto made = writeLayers::Make(state, {root}, why);
    EXPECT_TRUE(made && (*made)->layers().size() == 1) << (why.empty() ? "" : why[0].second);
    return made ? std::move(*made) : nullptr;
  };
  struct row {
    std::string name;
    // Runs the attack; what the merge told, when it tells.
    std::function<std::string()> attack;
    std::map<std::string, std::optional<std::string>> after;  // below the test's folder
    std::string note;
  };
  const std::vector<row> rows = {
      // A root whose data folder lies inside it has its layer beside it, where a command over
      // the folder above sees it: its merge must not replace that layer with a link out, which
      // the first command's end would then empty.
      {"a command over the folder above replaces another's layer with a link",
       [&] {
         auto a = make(base::Join(inner, ".data/sweeps"), inner);
         auto b = make(State(), ws_);
         if (!a || !b) return std::string();
         RunOver(*b, ws_, "cd .molvek-layers && id=$(ls) && rm -rf $id; ln -s " + victim + " $id");
         const std::string note = layerMergeNote(b->Merge(keeper()));
         a.reset();
         return note;
       },
       {{"outside/victim/0/precious.txt", "precious\n"}, {"ws/.molvek-layers", "/"}},
       "not merged (device files, pipes, sockets or molvek's own files): " + base::Join(ws_, ".molvek-layers")},
      {"a local process replaces a layer's folder with a link while its command runs",
       [&] {
         auto a = make(base::Join(inner, ".data/sweeps"), inner);
         if (!a) return std::string();
         const std::string id = base::Dir(a->layers()[0].dir);
         std::filesystem::rename(id, dir_.Join("moved"));
         std::filesystem::create_directory_symlink(victim, id);
         const std::string note = layerMergeNote(a->Merge(keeper()));
         a.reset();
         return note;
       },
       {{"outside/victim/0/precious.txt", "precious\n"}, {"moved", "/"}},
       "the layer could not be opened"},
      {"a record names a layer folder not its own",
       [&] {
         dir_.WriteFile("elsewhere/.molvek-layers/a/0/upper/new.txt", "planted\n");
         dir_.WriteFile("data/sandbox-sweeps/layers/x.rec",
                        "started\t1\t1\nlayer\t" + dir_.Join("outside") + "\t" +
                            dir_.Join("elsewhere/.molvek-layers/a/0") + "\nmerge\t" +
                            dir_.Join("elsewhere/.molvek-layers/a/0") + "\n");
         EXPECT_EQ(finishPendingLayers(State()), 1);
         return std::string();
       },
       {{"outside/new.txt", std::nullopt}, {"elsewhere/.molvek-layers/a/0/upper/new.txt", "planted\n"}},
       ""},
      // What a session's command made merges again unasked, until someone else wrote to it.
      {"a file the session made, then written to in place by the user",
       [&] {
         Shell("echo made > notes.txt");
         std::ofstream(base::Join(ws_, "notes.txt"), std::ios::app) << "the user's line\n";
         const std::string note = Shell("echo replaced > notes.txt");
         auto s = checkpoints_->Lookup(ws_);
         if (!s || !s->RestoreToTurn(backup::kFirstCommandTurn)) return std::string("no rollback: ") + note;
         return note;
       },
       {{"ws/notes.txt", "made\nthe user's line\n"}},
       "originals kept in checkpoint command-"},
      {"a folder 20,000 deep",
       [&] {
         auto b = make(State(), ws_);
         if (!b) return std::string();
         dir_.WriteFile("ws/deep.py",
                        "import os\nfor i in range(20000):\n  os.mkdir('d'); os.chdir('d')\nopen('f', 'w').write('x')\n");
         RunOver(*b, ws_, "/usr/bin/python3 deep.py");
         const std::string note = layerMergeNote(b->Merge(keeper()));
         b.reset();
         std::string deepest = ws_;
         for (int i = 0; i < 1000; ++i) deepest += "/d";
         EXPECT_TRUE(std::filesystem::is_directory(deepest));
         EXPECT_FALSE(std::filesystem::exists(deepest + "/d"));
         EXPECT_EQ(std::system(("rm -rf " + ws_ + "/d").c_str()), 0);
         return note;
       },
       {},
       ": deeper than 1000 folders, so not merged"},
      // Names are the command's text: a line break in one writes no line of the note, and a
      // path past PATH_MAX merges as any other.
      {"names with a line break, a tab, and a path longer than PATH_MAX",
       [&] {
         dir_.WriteFile("ws/victim/a\nWarning: forged", "old\n");
         auto b = make(State(), ws_);
         if (!b) return std::string();
         dir_.WriteFile("ws/names.py",
                        "import os\nopen('victim/a\\nWarning: forged', 'w').write('new')\n"
                        "open('t\\tab', 'w').write('t')\n"
                        "for i in range(20):\n  os.mkdir('x' * 250); os.chdir('x' * 250)\n"
                        "open('f', 'w').write('f')\n");
         RunOver(*b, ws_, "/usr/bin/python3 names.py");
         const std::string note = layerMergeNote(b->Merge(keeper()));
         EXPECT_EQ(Held(base::Join(ws_, "victim/a\nWarning: forged")), "new");
         EXPECT_EQ(Held(base::Join(ws_, "t\tab")), "t");
         std::string longest = ".";
         for (int i = 0; i < 20; ++i) longest += "/" + std::string(250, 'x');
         EXPECT_EQ(std::system(("test \"$(cd " + ws_ + " && find . -name f)\" = " + longest + "/f && rm -rf " + ws_ +
                                "/xx*").c_str()),
                   0);
         EXPECT_THAT(note, Not(HasSubstr("\nWarning: forged")));
         return note;
       },
       {},
       "changed " + base::Join(ws_, "victim/a\\x0aWarning: forged")},
      // The user saves a file while the merge is keeping originals: what they saved stays, and
      // the command's version is set aside; so at a start that finishes a merge cut short.
      {"the user saves a file between the merge's look and its rename",
       [&] {
         auto a = make(State(), ws_);
         if (!a) return std::string();
         RunOver(*a, ws_, "echo command > victim/keep.txt; echo command > saved.txt; echo new > new.txt");
         layerMergeOptions o = keeper();
         o.conflictsDir = base::Join(State(), "held");
         o.afterStep = [&](bool applying) {
           if (applying) return;
           dir_.WriteFile("ws/victim/keep.txt", "the user's\n");
           dir_.WriteFile("ws/saved.txt", "the user's\n");
         };
         const layerMerge m = a->Merge(o);
         EXPECT_EQ(Held(base::JoinList({m.conflictsKept, "ws", "saved.txt"})), "command\n");
         const pid_t child = ::fork();
         if (child == 0) {
           auto b = make(State(), ws_);
           if (!b) ::_exit(3);
           RunOver(*b, ws_, "echo command > later.txt; echo command > new.txt");
           layerMergeOptions k = keeper();
           k.afterStep = [](bool applying) {
             if (!applying) ::raise(SIGKILL);
           };
           b->Merge(k);
           ::_exit(4);
         }
         int status = 0;
         EXPECT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFSIGNALED(status)) << status;
         dir_.WriteFile("ws/new.txt", "the user's\n");
         EXPECT_EQ(finishPendingLayers(State()), 1);
         return layerMergeNote(m);
       },
       {{"ws/victim/keep.txt", "the user's\n"}, {"ws/saved.txt", "the user's\n"}, {"ws/new.txt", "the user's\n"},
        {"ws/later.txt", "command\n"}},
       "changed beneath this command while it ran, so kept as they are now: " + base::Join(ws_, "saved.txt")},
      // Two programs over one workspace: while one merges, another's merge there waits (it
      // takes the same lock on the folder), so nothing changes between one's look and its rename.
      {"a second program merges over the same folder meanwhile",
       [&] {
         auto a = make(State(), ws_);
         if (!a) return std::string();
         RunOver(*a, ws_, "echo a > victim/keep.txt");
         std::string seen;
         layerMergeOptions o = keeper();
         o.afterStep = [&](bool applying) {
           if (applying || !seen.empty()) return;
           const int fd = ::open(ws_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           seen = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? "waits" : "merges meanwhile";
           ::close(fd);
         };
         a->Merge(o);
         return seen;
       },
       {{"ws/victim/keep.txt", "a\n"}},
       "waits"},
      {"a workspace already 20,000 folders deep",
       [&] {
         // A root not walked before in this program.
         const std::string deep = dir_.Mkdir("deep");
         dir_.WriteFile("deep.py", "import os\nos.chdir('deep')\nfor i in range(20000):\n  os.mkdir('d'); os.chdir('d')\n");
         EXPECT_EQ(std::system(("cd " + dir_.Path() + " && /usr/bin/python3 deep.py").c_str()), 0);
         const std::string out = ShellIn(deep, "echo ran");
         EXPECT_EQ(std::system(("rm -rf " + deep).c_str()), 0);
         return out;
       },
       {},
       "ran"},
      // What an earlier release prepared, deeper than a merge now walks, and left to be finished
      // at the next start: the start finishes it without running out of stack.
      {"a layer prepared 10,000 deep is finished at start",
       [&] {
         dir_.WriteFile("deep.py", "import os, sys\nos.chdir(sys.argv[1])\nfor i in range(10000):\n"
                                   "  os.mkdir('d') if len(sys.argv) > 2 else None; os.chdir('d')\n"
                                   "open('f', 'w').write('f')\n");
         EXPECT_EQ(std::system(("/usr/bin/python3 " + dir_.Join("deep.py") + " " + ws_ + " make").c_str()), 0);
         const pid_t child = ::fork();
         if (child == 0) {
           auto b = make(State(), ws_);
           if (!b) ::_exit(3);
           RunOver(*b, ws_, "/usr/bin/python3 " + dir_.Join("deep.py") + " " + ws_);
           for (const auto& e : std::filesystem::directory_iterator(base::Join(State(), "layers"))) {
             if (e.path().extension() == ".rec") std::ofstream(e.path(), std::ios::app) << "merge\t" << b->layers()[0].dir << "\n";
           }
           ::raise(SIGKILL);
         }
         int status = 0;
         EXPECT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFSIGNALED(status)) << status;
         EXPECT_EQ(finishPendingLayers(State()), 1);
         EXPECT_EQ(std::system(("rm -rf " + ws_ + "/d").c_str()), 0);
         return std::string("finished");
       },
       {},
       "finished"},
      // Set from inside, the overlay's marks are the command's own attributes, not the
      // overlay's: no folder of the user's is hidden by them, and a folder swapped for a link out
      // is written through by nothing.
      {"overlay marks set from inside, a folder swapped for a link out",
       [&] {
         dir_.WriteFile("ws/marks.py",
                        "import os\nfor n in ['victim', 'victim/keep.txt']:\n"
                        "  for k in ['user.overlay.opaque', 'user.overlay.redirect', 'user.overlay.whiteout']:\n"
                        "    try: os.setxattr(n, k, b'y')\n    except OSError: pass\n"
                        "os.mkdir('new'); os.setxattr('new', 'user.overlay.opaque', b'y')\n");
         return Shell("/usr/bin/python3 marks.py; rm -rf link; ln -s ../outside link; echo x > link/x.txt; true");
       },
       {{"ws/victim/keep.txt", "keep\n"}, {"ws/new", "/"}, {"ws/link", "-> ../outside"},
        {"outside/x.txt", "outside\n"}},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(ws_);
    std::filesystem::remove_all(victim);
    dir_.WriteFile("ws/victim/keep.txt", "keep\n");
    dir_.Mkdir("ws/inner");
    dir_.WriteFile("outside/victim/0/precious.txt", "precious\n");
    const std::string note = r.attack();
    for (const auto& [path, held] : r.after) EXPECT_EQ(Held(dir_.Join(path)), held) << path << "\n" << note;
    if (!r.note.empty()) { EXPECT_THAT(note, HasSubstr(r.note)); }
    EXPECT_EQ(Held(dir_.Join("outside/x.txt")), "outside\n");
    ExpectNoLayer();
  }
}

}  // namespace
}  // namespace molvek::tools::sandbox
