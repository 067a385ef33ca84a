// The backup methods as a client calls them, and the file tools' seam onto the sessions.
#include "internal/backup/handlers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/backup/siphash.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/files/workspace.h"

namespace molvek::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

protocol::Request Req(std::string method, std::string params) {
  protocol::Request r;
  r.ID = "1";
  r.Method = std::move(method);
  r.Params = base::RawJSON(std::move(params));
  return r;
}

class BackupMethodsTest : public ::testing::Test {
 protected:
  BackupMethodsTest() : home_env_("HOME", home_.Path().c_str()) { ws_ = *canonicalize(work_.Mkdir("ws")); }

  std::string Call(std::string_view method, std::string params) {
    const protocol::Request req = Req(std::string(method), std::move(params));
    const base::Context ctx = base::Background();
    protocol::Response r = method == kMethodBeginTurn  ? mgr_.HandleBeginTurn(ctx, req)
                           : method == kMethodRollback ? mgr_.HandleRollback(ctx, req)
                                                       : mgr_.HandleListTurns(ctx, req);
    return *protocol::MarshalLine(r);
  }
  std::string Params(std::string_view turn, std::string_view ws) {
    return base::Sprintf(R"({"turn_id":%s,"workspace":%s})", base::QuoteJSON(turn), base::QuoteJSON(ws));
  }
  std::string Save(std::string_view ws, std::string_view file) {
    auto s = mgr_.Lookup(ws);
    if (!s) return "no session";
    auto st = s->SaveBeforeWrite(file);
    return st ? "ok" : st.error().Message();
  }

  testutil::TempDir home_, work_;
  base::testenv::ScopedEnv home_env_;
  Manager mgr_;
  std::string ws_;
};

TEST_F(BackupMethodsTest, ParamsAreCheckedInOrder) {
  struct Case {
    std::string params;
    std::string answer;
  } cases[] = {
      {"", R"({"id":"1","error":{"code":-2,"message":"missing params"}})"},
      {" null ", R"({"id":"1","error":{"code":-2,"message":"missing params"}})"},
      {"[1]", R"({"id":"1","error":{"code":-2,"message":"missing params.turn_id"}})"},
      {"\"x\"", R"({"id":"1","error":{"code":-2,"message":"missing params.turn_id"}})"},
      {R"({"turn_id":1,"workspace":"/w"})", R"({"id":"1","error":{"code":-2,"message":"missing params.turn_id"}})"},
      {R"({"turn_id":"1"})", R"({"id":"1","error":{"code":-2,"message":"missing params.workspace"}})"},
      {R"({"turn_id":"1","workspace":false})", R"({"id":"1","error":{"code":-2,"message":"missing params.workspace"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(kMethodBeginTurn, c.params), c.answer) << c.params;
    EXPECT_EQ(Call(kMethodRollback, c.params), c.answer) << c.params;
  }
  // Ids that cannot name one folder of the session: none would ever be saved.
  const struct {
    std::string id;
    std::string message;
  } bad_ids[] = {
      {"a/b", "must not contain a path separator"},
      {"../x", "must not contain a path separator"},
      {std::string("a\0b", 3), "must not contain a NUL character"},
      {std::string(251, 't'), "longer than 250 bytes"},
      {std::string(5000, 't'), "longer than 250 bytes"},
  };
  for (const auto& b : bad_ids) {
    EXPECT_EQ(Call(kMethodBeginTurn, Params(b.id, ws_)),
              R"({"id":"1","error":{"code":-2,"message":"invalid params.turn_id: )" + b.message + R"("}})");
  }
  EXPECT_EQ(mgr_.Lookup(ws_), nullptr);  // refused before any session was made
  // The longest id that names a folder is saved and listed.
  const std::string longest(kMaxTurnIDBytes, 't');
  EXPECT_EQ(Call(kMethodBeginTurn, Params(longest, ws_)), R"({"id":"1","result":{"ok":true}})");
  EXPECT_EQ(Save(ws_, ws_ + "/f"), "ok");
  EXPECT_EQ(*mgr_.Lookup(ws_)->ListTurns(), std::vector<std::string>{longest});
}

TEST_F(BackupMethodsTest, NullAndEmptyMeanTheEmptyTurnAndTheWorkingDirectory) {
  ASSERT_EQ(::chdir(ws_.c_str()), 0);
  EXPECT_EQ(Call(kMethodBeginTurn, R"({"turn_id":null,"workspace":null})"), R"({"id":"1","result":{"ok":true}})");
  auto s = mgr_.Lookup(ws_);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->CurrentTurn(), "");
  EXPECT_EQ(mgr_.Lookup(""), s);
  EXPECT_EQ(Call(kMethodBeginTurn, R"({"turn_id":"","workspace":""})"), R"({"id":"1","result":{"ok":true}})");
  EXPECT_EQ(Save(ws_, ws_ + "/new.txt"), "ok");
  // list-turns keys by the text as received: the empty key has no session.
  EXPECT_EQ(Call(kMethodListTurns, R"({"workspace":""})"), R"({"id":"1","result":{"turns":[]}})");
  EXPECT_EQ(Call(kMethodListTurns, base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(ws_))),
            R"({"id":"1","result":{"turns":[""]}})");
}

TEST_F(BackupMethodsTest, ListTurnsNeverMakesASession) {
  for (const char* params : {"", "null", "[]", R"({"workspace":7})", R"({"workspace":"/nowhere"})"}) {
    EXPECT_EQ(Call(kMethodListTurns, params), R"({"id":"1","result":{"turns":[]}})") << params;
  }
  EXPECT_EQ(Call(kMethodListTurns, base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(ws_))),
            R"({"id":"1","result":{"turns":[]}})");
  EXPECT_EQ(mgr_.Lookup(ws_), nullptr);
  EXPECT_EQ(Save(ws_, ws_ + "/a"), "no session");
}

TEST_F(BackupMethodsTest, SpellingsOfOneWorkspaceShareItsSession) {
  EXPECT_EQ(componentKey("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(componentKey("./x"), "./x");
  EXPECT_EQ(componentKey("a/../b"), "a/../b");
  EXPECT_EQ(componentKey(""), "");

  // Paths that do not exist are keyed as written, component by component.
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", "/w/p")), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Call(kMethodBeginTurn, Params("2", "/w//p/")), HasSubstr(R"("ok":true)"));
  auto s = mgr_.Lookup("/w/./p");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->CurrentTurn(), "2");
  EXPECT_EQ(base::Base(base::Dir(s->Dir())), workspaceHash("/w/p"));
}

// A run whose working folder is a subfolder of a checkpointed workspace saves into that
// workspace's session, the nearest enclosing one; a folder outside every workspace has none.
TEST_F(BackupMethodsTest, SubfoldersFindTheirWorkspace) {
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", "/w/p")), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", "/w/p/inner")), HasSubstr(R"("ok":true)"));
  const auto outer = mgr_.Lookup("/w/p");
  const auto inner = mgr_.Lookup("/w/p/inner");
  ASSERT_NE(outer, nullptr);
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(outer, inner);
  EXPECT_EQ(mgr_.Lookup("/w/p/src/deep"), outer);
  EXPECT_EQ(mgr_.Lookup("/w/p/inner/x"), inner);
  EXPECT_EQ(mgr_.Lookup("/w/pp"), nullptr);
  EXPECT_EQ(mgr_.Lookup("/w"), nullptr);
  EXPECT_EQ(mgr_.Lookup("/"), nullptr);
}

TEST_F(BackupMethodsTest, LinkedWorkspaceIsKeyedByItsResolvedPath) {
  const std::string link = work_.Join("link");
  ASSERT_EQ(::symlink(ws_.c_str(), link.c_str()), 0);
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", link)), HasSubstr(R"("ok":true)"));
  EXPECT_EQ(Save(link, link + "/a.txt"), "ok");
  EXPECT_EQ(Call(kMethodListTurns, base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(link))),
            R"({"id":"1","result":{"turns":[]}})");
  EXPECT_EQ(Call(kMethodListTurns, base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(ws_ + "/"))),
            R"({"id":"1","result":{"turns":["1"]}})");
  EXPECT_EQ(mgr_.Lookup(link), mgr_.Lookup(ws_));
}

TEST_F(BackupMethodsTest, RollbackThroughTheMethods) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/a.txt", "a0"));
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", ws_)), HasSubstr(R"("ok":true)"));
  EXPECT_EQ(Save(ws_, ws_ + "/a.txt"), "ok");
  ASSERT_TRUE(base::WriteFile(ws_ + "/a.txt", "a1"));
  EXPECT_THAT(Call(kMethodBeginTurn, Params("2", ws_)), HasSubstr(R"("ok":true)"));
  EXPECT_EQ(Save(ws_, ws_ + "/a.txt"), "ok");
  EXPECT_EQ(Save(ws_, ws_ + "/b<&>.txt"), "ok");
  ASSERT_TRUE(base::WriteFile(ws_ + "/a.txt", "a2"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/b<&>.txt", "b2"));

  EXPECT_EQ(Call(kMethodRollback, Params("3", ws_)),
            R"({"id":"1","error":{"code":-3,"message":"rollback failed: turn 3 not found"}})");
  const std::string esc = base::QuoteJSON(ws_ + "/b<&>.txt", /*escape_html=*/true);
  EXPECT_EQ(Call(kMethodRollback, Params("1", ws_)),
            base::Sprintf(R"({"id":"1","result":{"restored":[%s],"removed":[%s],"rolled_back_turns":["2"]}})",
                          base::QuoteJSON(ws_ + "/a.txt"), esc));
  EXPECT_EQ(*base::ReadFile(ws_ + "/a.txt", 64), "a1");
  EXPECT_FALSE(*base::Exists(ws_ + "/b<&>.txt"));

  // A new process has no sessions: the old turns are out of reach.
  Manager restarted;
  const protocol::Request req = Req("backup.rollback", Params("1", ws_));
  EXPECT_EQ(*protocol::MarshalLine(restarted.HandleRollback(base::Background(), req)),
            R"({"id":"1","error":{"code":-3,"message":"rollback failed: turn 1 not found"}})");
  EXPECT_NE(restarted.Lookup(ws_), nullptr);  // the rollback made an empty session
}

// The originals a command's merge kept outlast the process that kept them: a later process lists
// the command turns of every earlier one that is gone (two of one second apart by a suffix) and
// puts the files back byte for byte; listing made no session.
TEST_F(BackupMethodsTest, CommandTurnsOutlastTheirProcess) {
  const std::string kA("a\0\x01 bytes\n", 10), kB = "b\n";
  ASSERT_TRUE(base::WriteFile(ws_ + "/a.txt", kA));
  ASSERT_TRUE(base::WriteFile(ws_ + "/b.txt", kB));
  auto opener = [](std::string path) {
    return [path]() { return base::File::Open(path, O_RDONLY); };
  };
  testutil::FakeClock clock;
  std::vector<std::string> kept;
  {
    // Two processes at once, each a command's merge replacing one file in the same second.
    auto first = std::make_shared<Manager>(clock), second = std::make_shared<Manager>(clock);
    auto t1 = KeepOriginalsIn(first)(ws_, ws_ + "/a.txt", opener(ws_ + "/a.txt"));
    auto t2 = KeepOriginalsIn(second)(ws_, ws_ + "/b.txt", opener(ws_ + "/b.txt"));
    ASSERT_TRUE(t1 && t2);
    EXPECT_EQ(*t1, *t2);
    kept = {*t1};
    ASSERT_TRUE(base::WriteFile(ws_ + "/a.txt", "changed"));
    ASSERT_EQ(::unlink((ws_ + "/b.txt").c_str()), 0);
  }  // both end: their sessions' locks go with them
  const std::string list = base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(ws_));
  const std::string turns = base::Sprintf(R"({"id":"1","result":{"turns":["command-0",%s,%s]}})",
                                          base::QuoteJSON(kept[0]), base::QuoteJSON(kept[0] + "-2"));
  EXPECT_EQ(Call(kMethodListTurns, list), turns);
  EXPECT_EQ(mgr_.Lookup(ws_), nullptr);
  EXPECT_EQ(Call(kMethodListTurns, list), turns);

  EXPECT_THAT(Call(kMethodRollback, Params("command-0", ws_)),
              HasSubstr(base::Sprintf(R"("rolled_back_turns":[%s,%s])", base::QuoteJSON(kept[0]),
                                      base::QuoteJSON(kept[0] + "-2"))));
  EXPECT_EQ(*base::ReadFile(ws_ + "/a.txt", 64), kA);
  EXPECT_EQ(*base::ReadFile(ws_ + "/b.txt", 64), kB);
  EXPECT_EQ(Call(kMethodListTurns, list), R"({"id":"1","result":{"turns":["command-0"]}})");
  // Only this process's session is left in the workspace's folder.
  auto sessions = base::ReadDir(base::Dir(mgr_.Lookup(ws_)->Dir()));
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->size(), 1u);
}

// A rollback killed at any point leaves its files part at one turn and part at another; after
// the restart the first backup call for the workspace takes the dead session over and finishes
// the undo, and says so.
TEST_F(BackupMethodsTest, AnUndoCutShortByAKillIsFinishedAfterTheRestart) {
  constexpr int kFiles = 40;
  auto file = [&](int i) { return ws_ + "/f" + std::to_string(i); };
  auto count = [&](std::string_view content) {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += base::ReadFile(file(i), 64).value_or("") == content;
    return n;
  };
  // Kill points: the journal written, part of the newest turn undone, part of the next one.
  for (int kill_at : {-1, 10, 50, 75}) {
    SCOPED_TRACE(kill_at);
    ASSERT_TRUE(base::RemoveAll(home_.Path() + "/.wembra/checkpoints"));
    for (int i = 0; i < kFiles; ++i) ASSERT_TRUE(base::WriteFile(file(i), "v0"));
    std::string session_dir;
    bool killed = false;
    {
      Manager first;
      for (const char* turn : {"1", "2", "3"}) {
        const protocol::Request begin = Req("backup.begin-turn", Params(turn, ws_));
        ASSERT_THAT(*protocol::MarshalLine(first.HandleBeginTurn(base::Background(), begin)), HasSubstr("ok"));
        for (int i = 0; i < kFiles; ++i) {
          ASSERT_TRUE(first.Lookup(ws_)->SaveBeforeWrite(file(i)));
          ASSERT_TRUE(base::WriteFile(file(i), std::string("v") + turn));
        }
      }
      session_dir = first.Lookup(ws_)->Dir();
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        (void)first.HandleRollback(base::Background(), Req("backup.rollback", Params("1", ws_)));
        ::_exit(0);
      }
      // Undoing turn 3 brings the files back to v2, then undoing turn 2 to v1.
      int status = 0;
      killed = false;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        const bool reached = kill_at < 0 ? *base::Exists(session_dir + "/rollback.json")
                             : kill_at <= kFiles ? count("v2") + count("v1") >= kill_at
                                                 : count("v1") >= kill_at - kFiles;
        if (reached) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          killed = WIFSIGNALED(status);
          break;
        }
        std::this_thread::yield();
      }
    }
    // A new process: the same rollback asked again (even rows) or a new turn begun (odd rows).
    Manager restarted;
    const bool ask_again = (kill_at & 1) == 0;
    const std::string answer =
        ask_again ? *protocol::MarshalLine(restarted.HandleRollback(base::Background(), Req("backup.rollback", Params("1", ws_))))
                  : *protocol::MarshalLine(restarted.HandleBeginTurn(base::Background(), Req("backup.begin-turn", Params("4", ws_))));
    EXPECT_EQ(count("v1"), kFiles) << answer;
    if (!killed) continue;  // the undo ended before the kill came: nothing was left to finish
    EXPECT_EQ(restarted.Lookup(ws_)->Dir(), session_dir);
    EXPECT_EQ(*restarted.Lookup(ws_)->ListTurns(), std::vector<std::string>{"1"});
    EXPECT_FALSE(*base::Exists(session_dir + "/rollback.json"));
    if (ask_again) {
      EXPECT_THAT(answer, HasSubstr(R"("rolled_back_turns":[)"));
      EXPECT_THAT(answer, Not(HasSubstr(R"("error")")));
    } else {
      EXPECT_THAT(answer, HasSubstr(R"("finished_rollback":"1")"));
    }
  }
}

TEST_F(BackupMethodsTest, NoHomeMeansNoSession) {
  base::testenv::ScopedEnv no_home("HOME", nullptr);
  base::testenv::ScopedEnv no_profile("USERPROFILE", nullptr);
  EXPECT_EQ(Call(kMethodBeginTurn, Params("1", ws_)),
            R"({"id":"1","error":{"code":-3,"message":"failed to initialize backup manager"}})");
  EXPECT_EQ(Call(kMethodRollback, Params("1", ws_)),
            R"({"id":"1","error":{"code":-3,"message":"no backup session active"}})");
  EXPECT_EQ(mgr_.Lookup(ws_), nullptr);
}

TEST_F(BackupMethodsTest, SimultaneousFirstCallsMakeOneSession) {
  std::vector<std::shared_ptr<Session>> got(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = *mgr_.ensure(ws_); });
    }
  }
  for (const auto& s : got) EXPECT_EQ(s, got[0]);
  EXPECT_EQ(base::ReadDir(base::Dir(got[0]->Dir()))->size(), 1u);
}

// The write and edit tools reach the session through the resolver, plainly and through an
// opened workspace root, and save only once a turn began.
TEST_F(BackupMethodsTest, FileToolsSaveThroughTheResolver) {
  const tools::BackupResolver resolver = [this](std::string_view ws) -> std::shared_ptr<tools::FileBackup> {
    return ws.empty() ? nullptr : mgr_.Lookup(ws);
  };
  ASSERT_TRUE(base::WriteFile(ws_ + "/plain.txt", "p0"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/rooted.txt", "r0"));
  tools::SaveBackup(resolver, ws_, ws_ + "/plain.txt", nullptr);  // no session yet: nothing
  EXPECT_THAT(Call(kMethodBeginTurn, Params("1", ws_)), HasSubstr(R"("ok":true)"));
  EXPECT_THAT(Call(kMethodBeginTurn, Params("2", ws_)), HasSubstr(R"("ok":true)"));
  tools::SaveBackup(resolver, ws_, ws_ + "/plain.txt", nullptr);
  auto m = tools::OpenWorkspaceMutation(ws_, ws_ + "/rooted.txt");
  ASSERT_TRUE(m) << m.error().Message();
  tools::SaveBackup(resolver, ws_, ws_ + "/rooted.txt", m->get());
  auto fresh = tools::OpenWorkspaceMutation(ws_, ws_ + "/dir/fresh.txt");
  ASSERT_TRUE(fresh);
  tools::SaveBackup(resolver, ws_, ws_ + "/dir/fresh.txt", fresh->get());
  ASSERT_TRUE(base::WriteFile(ws_ + "/plain.txt", "p1"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/rooted.txt", "r1"));
  ASSERT_TRUE(base::MkdirAll(ws_ + "/dir"));
  ASSERT_TRUE(base::WriteFile(ws_ + "/dir/fresh.txt", "f1"));

  // Turn 1 saved nothing and cannot be a target; list and undo turn 2 from an empty turn.
  EXPECT_EQ(Call(kMethodListTurns, base::Sprintf(R"({"workspace":%s})", base::QuoteJSON(ws_))),
            R"({"id":"1","result":{"turns":["2"]}})");
  auto s = mgr_.Lookup(ws_);
  s->BeginTurn("0");
  ASSERT_TRUE(s->SaveBeforeWrite(ws_ + "/unrelated"));
  auto r = s->RestoreToTurn("0");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*base::ReadFile(ws_ + "/plain.txt", 64), "p0");
  EXPECT_EQ(*base::ReadFile(ws_ + "/rooted.txt", 64), "r0");
  EXPECT_FALSE(*base::Exists(ws_ + "/dir/fresh.txt"));
}

}  // namespace
}  // namespace molvek::backup
