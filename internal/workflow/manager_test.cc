// The workflow methods, the run registry and view reads, against a real journal and real
// lock holders in other processes.
#include "internal/workflow/manager.h"

#include <fcntl.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/testutil/acl.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::J;

// Both ids have the UUID form the methods insist on and differ only in the last group, so one
// state folder can hold the two as separate runs.
constexpr const char* kRun = "11111111-2222-4333-8444-555555555555";
constexpr const char* kRun2 = "11111111-2222-4333-8444-666666666666";

// Every test gets a temporary folder, a fake host and a manager of its own. The policy and the
// agent backend stay null, so a test that needs either has to build its own manager. Requests go
// through the manager, while putRun and storedView go straight to the journal to set up a state or
// to see what was really recorded.
class WorkflowManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This only names the folder. It stays absent until putRun or a request that makes runs
    // creates it, and ParameterEdges relies on that absence.
    state_ = dir_.Join("state");
    host_ = std::make_shared<testing::FakeHost>();
    m_ = std::make_shared<Manager>(host_, nullptr, nullptr);
    // The whole temporary folder counts as the data folder, which puts state_ inside it. With an
    // empty data_dir a state folder that does not exist yet would be refused instead of listing as
    // empty.
    m_->data_dir = dir_.Path();
  }
  // The answer comes back as one string, either the result's JSON text or "error <code>:
  // <message>", so a test can compare both outcomes the same way.
  std::string call(std::string_view method, const std::string& params) {
    return testing::CallMethod(*m_, method, params);
  }
  // The two members come without their braces so that a caller can add more: "{" + scope() +
  // R"(,"reason":"other"})" is a complete object. The path is pasted in unescaped, so it must hold
  // no quote or backslash.
  std::string scope(const char* run = kRun) {
    return R"("state_dir":")" + state_ + R"(","run_id":")" + run + R"(")";
  }
  // Stores a run with the given view (and configuration) through the journal.
  void putRun(const char* run, const std::string& view, const std::string& config = "{}") {
    // Opening the store also makes the state folder, which the mkdir below needs as its parent.
    // The handle closes when the helper returns, so the manager opens the journal afresh.
    auto st = openStore(state_);
    // A failed ASSERT returns from this helper only; the calling test goes on and then fails at
    // its later checks.
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->call("start", J(R"({"run_id":")" + std::string(run) + R"(","config":)" + config +
                                       R"(,"view":)" + view + "}"))
                    .has_value());
    // The journal's "start" records the run but makes no folder for it, so the folder is made
    // here, once per run id and state folder: a second putRun of the same id would fail with
    // EEXIST. No run.lock is put in it.
    ASSERT_EQ(::mkdir((state_ + "/" + run).c_str(), 0700), 0);
  }
  // Reads the record through the journal and not through workflow.get, whose dead-run detection
  // could itself change a view that says running.
  std::string storedView(const char* run = kRun) {
    auto st = openStore(state_);
    return toJSON(*(*st)->call("view", J(R"({"run_id":")" + std::string(run) + R"("})")));
  }

  testutil::TempDir dir_;
  std::string state_;
  std::shared_ptr<testing::FakeHost> host_;
  std::shared_ptr<Manager> m_;
};

TEST_F(WorkflowManagerTest, Capabilities) {
  EXPECT_EQ(kCapabilities.size(), 197u);
  EXPECT_EQ(call("workflow.capabilities", ""), std::string(kCapabilities));
  EXPECT_EQ(Methods.size(), 15u);
  int cancellable = 0;
  // The flag is a bool and adds 0 or 1, so the sum is the number of methods that can be cancelled.
  for (const auto& e : Methods) cancellable += e.cancellable;
  EXPECT_EQ(cancellable, 4);
}

TEST_F(WorkflowManagerTest, ParameterEdges) {
  const std::string rel = R"("state_dir":"rel","run_id":")" + std::string(kRun) + R"(")";
  // The code and the text depend on the method: a relative state_dir is -2 for workflow.get but -3
  // for workflow.outbox.claim. An absent run differs too, being an error for get and effects but a
  // plain false for cancel. "/x" without a run_id is answered with "run_id required", so that
  // check comes ahead of any judgement of the folder.
  struct Case {
    std::string method, params, want;
  } cases[] = {
      {"workflow.list", std::string(R"({"state_dir":")") + state_ + R"("})", "[]"},
      {"workflow.list", R"({"state_dir":"rel"})", "error -2: absolute state_dir required"},
      {"workflow.list", "", "error -2: absolute state_dir required"},
      {"workflow.get", "{" + scope("not-a-uuid") + "}", "error -2: absolute state_dir and UUID run_id required"},
      {"workflow.get", "{" + rel + "}", "error -2: absolute state_dir and UUID run_id required"},
      {"workflow.get", R"({"run_id":")" + std::string(kRun) + R"("})", "error -2: state_dir required"},
      {"workflow.get", R"({"state_dir":"/x"})", "error -2: run_id required"},
      {"workflow.get", "{" + scope() + "}", "error -2: workflow run not found"},
      {"workflow.cancel", "{" + rel + "}", "error -2: invalid workflow scope"},
      {"workflow.cancel", "{" + scope() + "}", "false"},
      {"workflow.effects", "{" + scope() + "}", "error -3: workflow run not found"},
      {"workflow.outbox.claim", "{" + rel + R"(,"delivery_id":"d"})",
       "error -3: absolute state_dir and UUID run_id required"},
      {"workflow.permission", "{" + rel + "}", "error -3: absolute state_dir and UUID run_id required"},
      {"workflow.flowback.drive", "{" + scope() + R"(,"scope_key":"k","extra":1})",
       "error -2: invalid flowback parameters or unavailable host adapter"},
      {"workflow.flowback.drive", "{" + scope() + R"(,"scope_key":"k","recover":"yes"})",
       "error -2: invalid flowback parameters or unavailable host adapter"},
      {"workflow.execute", R"({"run_id":1})", "error -2: invalid workflow parameters or unavailable host adapter"},
      {"workflow.execute", "", "error -2: invalid workflow parameters or unavailable host adapter"},
      {"workflow.start", "{}", "error -2: unknown workflow method"},
      {"workflow.outbox.lease", "{}", "error -2: unknown workflow method"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.params), c.want) << c.method << " " << c.params;
  // A read makes nothing: listing, getting, cancelling and asking for effects where no state
  // folder are answered as an empty store, and no folder or journal appears.
  EXPECT_NE(::access(state_.c_str(), F_OK), 0);
}

// Without a host caller the request is refused with the same text as malformed parameters,
// although the ones given here are complete.
TEST_F(WorkflowManagerTest, ExecuteWithoutHostIsRefused) {
  Manager bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::CallMethod(bare, "workflow.execute", testing::ExecParams(state_, kRun, "/tmp", "/bin/true")),
            "error -2: invalid workflow parameters or unavailable host adapter");
}

// Whether a running run is alive is decided by who holds its run.lock, not by its stored status.
// The steps build on each other: no lock file, a held lock, a free lock, and then the record the
// last read left behind.
TEST_F(WorkflowManagerTest, DeadRunReadsInterrupted) {
  // The actor is stored as running too, to show that an interrupted run takes its actors along and
  // not just its own status.
  putRun(kRun, R"({"runId":")" + std::string(kRun) +
                   R"(","status":"running","events":0,"actors":[{"actorId":"a","status":"running"}]})");
  const std::string lock = state_ + "/" + kRun + "/run.lock";
  // A lock file that does not exist fails the read with the system's text.
  EXPECT_EQ(call("workflow.get", "{" + scope() + "}"), "error -2: No such file or directory (os error 2)");
  // Makes an empty lock file that nobody holds. If open fails it gives -1, and closing -1 fails as
  // well, so the one check covers both calls.
  ASSERT_EQ(::close(::open(lock.c_str(), O_CREAT | O_RDWR, 0600)), 0);

  // Held by another process: the run stays running.
  testing::LockHolder holder(lock);
  Value v = J(call("workflow.get", "{" + scope() + "}"));
  EXPECT_EQ(str(get(v, "status")), "running");
  // The holder has to be gone before the next read: the stored view still says running while the
  // lock is free, which is exactly what a dead run looks like.
  holder.Stop();

  v = J(call("workflow.get", "{" + scope() + "}"));
  EXPECT_EQ(str(get(v, "status")), "stopped");
  EXPECT_EQ(str(get(v, "stopReason")), "interrupted");
  EXPECT_EQ(toJSON(get(v, "flowBack")), "null");
  EXPECT_EQ(toJSON(get(v, "pendingPermissions")), "[]");
  EXPECT_EQ(toJSON(get(v, "actors")), R"([{"actorId":"a","status":"stopped"}])");
  // The read did not merely show the run as stopped, it wrote that to the journal. The permission
  // request below is judged against this settled state.
  EXPECT_EQ(str(get(J(storedView()), "status")), "stopped");
  // A permission for the dead run is stale.
  EXPECT_EQ(call("workflow.permission", "{" + scope() + R"(,"request_id":"p1","status":"pending","record":{}})"),
            "error -3: WORKFLOW_PERMISSION_STALE");
}

TEST_F(WorkflowManagerTest, ReaderNeverTurnsSettledIntoStopped) {
  // A view read as running whose execute settles before the lock probe keeps its settled
  // status: the store changes it only while it still says running.
  putRun(kRun, R"({"runId":")" + std::string(kRun) + R"(","status":"running","events":0})");
  auto st = openStore(state_);
  // The race is played in a fixed order without threads: the run settles first, and only then
  // comes the reader's late attempt to mark it interrupted.
  ASSERT_TRUE((*st)->call("finish", J(R"({"run_id":")" + std::string(kRun) + R"(","view":{"status":"completed"}})")));
  // The late "interrupt_view" is no error. It answers the view as it stands, so the reader gets
  // "completed" and can pass it on.
  EXPECT_EQ(str(get(*(*st)->call("interrupt_view", J(R"({"run_id":")" + std::string(kRun) + R"("})")), "status")),
            "completed");
  EXPECT_EQ(str(get(J(storedView()), "status")), "completed");
}

// A state folder is made only beneath the data folder, through no link, and never where a run's
// commands write (its workspace); a request that makes no run may open a journal that exists
// outside what the model can write.
TEST_F(WorkflowManagerTest, StateFoldersStayInTheDataFolderOutOfTheCommandsReach) {
  // The data folder is narrowed to a subfolder here, so that its siblings in the same temporary
  // folder lie outside it.
  const std::string data = dir_.Mkdir("data");
  const std::string out = dir_.Mkdir("outside");
  const std::string work = dir_.Mkdir("work");
  m_->data_dir = data;
  // The links cover three ways out or round: an absolute target outside, a relative one that
  // climbs out ("../outside" seen from data), and one that never leaves the data folder. The table
  // expects the same refusal for all three, since any link in the path is enough.
  ASSERT_EQ(::symlink(out.c_str(), (data + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(out.c_str(), (work + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", (data + "/rel").c_str()), 0);
  dir_.Mkdir("data/real");
  ASSERT_EQ(::symlink("real", (data + "/in").c_str()), 0);
  dir_.WriteFile("data/file", "x");
  const std::string journal = dir_.Mkdir("elsewhere");
  // The temporary store closes at the end of the statement and leaves its journal on disk. That
  // file is all that sets this folder apart from "empty" below: listing here answers "[]", listing
  // there is refused.
  ASSERT_TRUE(openStore(journal));
  const std::string empty = dir_.Mkdir("empty");
  // Giving a folder to another user takes privileges, so this test needs to run as root. The
  // folders under work are refused for lying in the workspace, whoever owns them and whatever
  // their mode.
  ASSERT_EQ(::chown(dir_.Mkdir("work/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir_.Mkdir("work/open").c_str(), 0777), 0);
  // One whose access list lets another user write, as `setfacl -m u:<other>:rwx` leaves it.
  ASSERT_TRUE(testutil::GrantUser(dir_.Mkdir("work/shared-acl"), 65534, 7));
  // A folder its group may write: refused for a group of others, taken for the user's own
  // private group (a umask of 002).
  const std::string group_shared = dir_.Mkdir("data/shared");
  ASSERT_EQ(::chmod(group_shared.c_str(), 0775), 0);
  // The -1 keeps the owner and changes only the group. data/shared and data/mine then have the
  // same mode 0775 and differ in the group alone, which decides between a refusal and "[]".
  ASSERT_EQ(::chown(group_shared.c_str(), -1, 65534), 0);
  ASSERT_EQ(::chmod(dir_.Mkdir("data/mine").c_str(), 0775), 0);
  // A shared workspace where another user put a link to a journal of theirs in the state
  // folder's place: one writable by all, one with the sticky bit.
  const std::string theirs = dir_.Mkdir("their-journal");
  ASSERT_TRUE(openStore(theirs));
  // The empty name stands for the folder itself. SQLite usually removes the -wal and -shm files
  // when the last connection closes, so a failed chown is expected and ignored.
  for (const char* name : {"", "/workflow.sqlite", "/workflow.sqlite-wal", "/workflow.sqlite-shm"}) {
    (void)::chown((theirs + name).c_str(), 65534, 65534);
  }
  const std::string open_work = dir_.Mkdir("open-work");
  const std::string sticky_work = dir_.Mkdir("sticky-work");
  ASSERT_EQ(::chmod(open_work.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky_work.c_str(), 01777), 0);
  for (const std::string& w : {open_work, sticky_work}) {
    ASSERT_EQ(::symlink(theirs.c_str(), (w + "/state").c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it to the journal folder and
    // leave the link owned by the test's user.
    ASSERT_EQ(::lchown((w + "/state").c_str(), 65534, 65534), 0);
  }
  // The folder and its journal belong to the test's user, but its parent is writable by all, so
  // others could rename it away and put something else there. The expected refusal therefore names
  // the parent, not this folder.
  const std::string mine_open = dir_.Mkdir("open-work/mine");
  ASSERT_TRUE(openStore(mine_open));
  // Taken only after the owners are changed, so the comparison near the end sees nothing but what
  // the requests did.
  const std::string their_tree = testutil::TreeOf(theirs);
  const std::string foreign = "invalid state_dir: a folder in its path belongs to another user or others may write in it";
  const std::string refused = "invalid state_dir: a state folder is made only inside the data folder";
  const auto in_reach = [](const std::string& root) {
    return "invalid state_dir: it lies in " + root +
           ", which the model can write; workflow state is kept where no command writes, inside the data folder";
  };
  const std::string link = "invalid state_dir: a link, or something other than a folder, stands in its path";
  const std::string dots = "invalid state_dir: it must name its folder without \"..\" and without NUL";
  const std::string own = "invalid state_dir: the data folder itself and its sessions folder hold no workflow state";
  // The tail of a request object after its state_dir value. Inside this test the name hides the
  // function get that other tests read view members with.
  const std::string get = std::string(R"(,"run_id":")") + kRun + R"("})";
  const std::string unknown = "error -2: workflow run not found";
  struct Case {
    std::string method, state, want;
  } cases[] = {
      {"workflow.list", data + "/state", "[]"},
      {"workflow.list", data, "error -3: " + own},
      {"workflow.list", data + "/sessions", "error -3: " + own},
      {"workflow.list", data + "/sessions/", "error -3: " + own},
      {"workflow.execute", data, "error -3: " + own},
      {"workflow.execute", work + "/shared-acl/s", "error -3: " + in_reach(work)},
      {"workflow.list", data + "/b/./c//", "[]"},
      {"workflow.list", data + "/../x", "error -3: " + dots},
      {"workflow.list", data + "-evil/s", "error -3: " + refused},
      {"workflow.list", data + "/link", "error -3: " + link},
      {"workflow.list", data + "/link/s", "error -3: " + link},
      {"workflow.list", data + "/rel/s", "error -3: " + link},
      {"workflow.list", data + "/link/../s", "error -3: " + dots},
      {"workflow.list", data + "/in/s", "error -3: " + link},
      {"workflow.list", data + "/n/..", "error -3: " + dots},
      {"workflow.list", "/etc\\u0000/.." + data + "/s", "error -3: " + dots},
      {"workflow.list", data + "/s\\u0000", "error -3: " + dots},
      {"workflow.list", data + "/file/s", "error -3: " + link},
      {"workflow.list", empty, "error -3: " + refused},
      {"workflow.list", journal, "[]"},
      {"workflow.list", journal + "/../elsewhere", "error -3: " + dots},
      {"workflow.list", journal + "/", "[]"},
      {"workflow.get", data + "/../y", "error -2: " + dots},
      {"workflow.get", data + "/link", "error -2: " + link},
      {"workflow.get", journal, unknown},
      {"workflow.get", out + "/s", "error -2: " + refused},
      {"workflow.cancel", out + "/s", "error -2: " + refused},
      {"workflow.permission", out + "/s", "error -3: " + refused},
      {"workflow.outbox.claim", out + "/s", "error -3: " + refused},
      {"workflow.effects", out + "/s", "error -3: " + refused},
      {"workflow.effects.resolve", out + "/s", "error -3: " + refused},
      // A run is made only in the data folder: the worker unavailable here means the folder was
      // let through. In its workspace its commands could cut the journal short.
      {"workflow.execute", data + "/runs", "error -3: workflow worker unavailable"},
      {"workflow.execute", work + "/.state", "error -3: " + in_reach(work)},
      {"workflow.execute", work, "error -3: " + in_reach(work)},
      {"workflow.execute", work + "/link/s", "error -3: " + refused},
      {"workflow.execute", work + "-evil", "error -3: " + refused},
      {"workflow.execute", work + "/theirs", "error -3: " + in_reach(work)},
      {"workflow.execute", work + "/theirs/s", "error -3: " + in_reach(work)},
      {"workflow.execute", work + "/open/s", "error -3: " + in_reach(work)},
      {"workflow.list", data + "/shared", "error -3: " + foreign},
      {"workflow.list", data + "/mine", "[]"},
      {"workflow.execute", data + "/mine/runs", "error -3: workflow worker unavailable"},
      {"workflow.list", theirs, "error -3: " + foreign},
      {"workflow.get", theirs, "error -2: " + foreign},
      {"workflow.list", open_work + "/state", "error -3: invalid state_dir: " + open_work + "/state is a symbolic link owned by another user"},
      {"workflow.list", sticky_work + "/state", "error -3: invalid state_dir: " + sticky_work + "/state is a symbolic link owned by another user"},
      {"workflow.list", mine_open, "error -3: invalid state_dir: " + open_work + " is writable by other users"},
      {"workflow.execute", journal, "error -3: " + refused},
      {"workflow.execute", out + "/s", "error -3: " + refused},
  };
  for (const std::string& w : {open_work, sticky_work}) {
    for (const char* method : {"workflow.get", "workflow.cancel", "workflow.permission", "workflow.effects", "workflow.effects.resolve"}) {
      const std::string got = call(method, R"({"state_dir":")" + w + R"(/state")" + get);
      // The text is searched for and not matched from the start, because the methods in this loop
      // answer with different error codes.
      EXPECT_NE(got.find("invalid state_dir: " + w), std::string::npos) << method << " " << w << ": " << got;
    }
  }
  const std::string before = testutil::TreeOf(out);
  for (const Case& c : cases) {
    std::string got;
    if (c.method == "workflow.execute") {
      // The runtime named here does not exist, so a state folder that passes the checks ends in
      // "workflow worker unavailable" and no script runs.
      got = call(c.method, testing::ExecParams(c.state, kRun, work, dir_.Join("no-such-node")));
    } else {
      got = call(c.method, R"({"state_dir":")" + c.state + R"(")" + (c.method == "workflow.list" ? "}" : get));
    }
    // Only the beginning is compared, so an answer may go on after the expected text, for instance
    // with a reason from the system.
    EXPECT_TRUE(got.starts_with(c.want)) << c.method << " " << c.state << ": " << got;
  }
  EXPECT_EQ(testutil::TreeOf(out), before);
  // Nor in a workspace others share. The data folder holds a run's state wherever the workspace
  // lies, but for a workspace inside it, which the run's commands write.
  struct Placed {
    std::string state, workspace, want;
  } placed[] = {
      {open_work + "/s", open_work, "error -3: " + in_reach(open_work)},
      {mine_open + "/s", open_work, "error -3: " + in_reach(open_work)},
      {data + "/runs-below", dir_.Path(), "error -3: workflow worker unavailable"},
      {data + "/ws/state", dir_.Mkdir("data/ws"), "error -3: " + in_reach(data + "/ws")},
  };
  // The last two cases differ in which folder contains which. With the temporary folder as
  // workspace, data/runs-below lies in both and is allowed, because the data folder is not inside
  // the workspace. With data/ws as workspace, the workspace is inside the data folder and
  // data/ws/state is refused.
  for (const Placed& c : placed) {
    const std::string got = call("workflow.execute", testing::ExecParams(c.state, kRun, c.workspace, dir_.Join("no-such-node")));
    EXPECT_TRUE(got.starts_with(c.want)) << c.state << " in " << c.workspace << ": " << got;
  }
  EXPECT_EQ(testutil::TreeOf(theirs), their_tree);
  // Nothing is made past a link, even one that stays inside.
  EXPECT_NE(::access((data + "/real/s").c_str(), F_OK), 0);
  EXPECT_NE(::access((work + "/theirs/s").c_str(), F_OK), 0);
  EXPECT_NE(::access((work + "/open/s").c_str(), F_OK), 0);
  // These are the places a loosely read path would have reached. "s" comes from data/link/../s:
  // followed by the system, the link leads to outside and ".." from there to the temporary folder,
  // not back to data.
  for (const char* name : {"data-evil", "x", "y", "work-evil", "s"}) {
    EXPECT_NE(::access(dir_.Join(name).c_str(), F_OK), 0) << name;
  }
  EXPECT_NE(::access((empty + "/workflow.sqlite").c_str(), F_OK), 0);
  // Without a data folder no folder takes a new one.
  m_->data_dir.clear();
  // The same kind of path was accepted above while data_dir was set, so the refusal comes from the
  // missing data folder alone.
  EXPECT_EQ(call("workflow.list", R"({"state_dir":")" + data + R"(/new"})"), "error -3: " + refused);
  EXPECT_EQ(call("workflow.execute", testing::ExecParams(data + "/new", kRun, work, dir_.Join("no-such-node"))),
            "error -3: " + refused);
}

TEST_F(WorkflowManagerTest, CancelDrafts) {
  // The reason a caller gives is mapped, not stored as it is: "start_timeout" becomes
  // "interrupted" and an unknown word becomes "user". A null stop marks a run that is no longer a
  // draft, whose view must stay untouched.
  struct Case {
    const char* reason;
    const char* status;
    const char* want;
    const char* stop;
  } cases[] = {
      {"superseded", "draft", "true", "superseded"},
      {"start_timeout", "draft", "true", "interrupted"},
      {"other", "draft", "true", "user"},
      {"superseded", "completed", "false", nullptr},
  };
  for (const Case& c : cases) {
    // Each case has its own state folder because all of them store the same run id. The status is
    // part of the name since "superseded" occurs twice, giving s-superseded-draft and
    // s-superseded-completed.
    state_ = dir_.Join(std::string("s-") + c.reason + "-" + c.status);
    putRun(kRun, std::string(R"({"status":")") + c.status + R"("})");
    EXPECT_EQ(call("workflow.cancel", "{" + scope() + R"(,"reason":")" + c.reason + R"("})"), c.want) << c.reason;
    Value v = J(storedView());
    if (c.stop) {
      EXPECT_EQ(str(get(v, "status")), "stopped");
      EXPECT_EQ(str(get(v, "stopReason")), c.stop);
      EXPECT_TRUE(get(v, "settledAt").isString());
    } else {
      // The whole view is compared, which also shows that no stopReason or settledAt was added.
      EXPECT_EQ(toJSON(v), R"({"status":"completed"})");
    }
  }
  // Here the journal exists but has no such run, and the answer is still false and not an error.
  EXPECT_EQ(call("workflow.cancel", "{" + scope(kRun2) + "}"), "false");
}

TEST_F(WorkflowManagerTest, RegistryAndStops) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(m_->registerRun("k", cancel, ctx));
  EXPECT_EQ(m_->registerRun("k", cancel, ctx).error().Message(), "workflow already active");
  // "user" is also the answer when no stop was asked for, so it alone does not prove that somebody
  // stopped the run.
  EXPECT_EQ(m_->decidedStopReason("k"), "user");
  EXPECT_TRUE(m_->requestStop("k", "interrupted"));
  // A repeated stop still answers true, but the first reason stands: the empty one here does not
  // replace "interrupted".
  EXPECT_TRUE(m_->requestStop("k", ""));
  EXPECT_TRUE(ctx.Cancelled());
  EXPECT_EQ(m_->decidedStopReason("k"), "interrupted");
  m_->releaseRun("k");
  EXPECT_FALSE(m_->requestStop("k", ""));
  // Releasing the key drops its reason along with the entry, so the next run under that key does
  // not inherit "interrupted".
  EXPECT_EQ(m_->decidedStopReason("k"), "user");
  // Two names of one state folder meet in one key; a folder put in its place, or another run of
  // it, is another key.
  const std::string real = dir_.Mkdir("real");
  ASSERT_EQ(::symlink(real.c_str(), dir_.Join("link").c_str()), 0);
  // This store stays open to the end of the test. It holds the folder, so the inode in its key
  // cannot be given to the new folder made below.
  auto named = openStore(real);
  auto linked = openStore(dir_.Join("link"));
  ASSERT_TRUE(named && linked);
  EXPECT_EQ(canonicalRunKey(**linked, kRun), canonicalRunKey(**named, kRun));
  EXPECT_NE(canonicalRunKey(**named, kRun2), canonicalRunKey(**named, kRun));
  ASSERT_EQ(::rename(real.c_str(), dir_.Join("moved").c_str()), 0);
  // The rename took the held folder along, so opening the old name makes a new one with another
  // inode. The key of "named" still belongs to the moved folder, and the same path now yields two
  // different keys.
  auto swapped = openStore(real);
  ASSERT_TRUE(swapped);
  EXPECT_NE(canonicalRunKey(**swapped, kRun), canonicalRunKey(**named, kRun));
}

TEST_F(WorkflowManagerTest, Subscribers) {
  auto [q1, unsub1] = m_->SubscribeEvents(0);
  auto [q2, unsub2] = m_->SubscribeEvents(200);
  // Publishing must not wait for a slow reader: nobody empties the queues during this loop, so a
  // full queue that blocked would hang the test.
  for (int i = 0; i < 129; ++i) m_->publishEvent("workflow.event", J(R"({"n":)" + std::to_string(i) + "}"));
  int n1 = 0;
  while (q1->TryRecv()) ++n1;
  int n2 = 0;
  Event last;
  while (auto e = q2->TryRecv()) {
    ++n2;
    last = *e;
  }
  // A buffer of 0 still gives room for 128 events. The queue takes 128 of the 129 and loses one,
  // while the queue of 200 keeps them all.
  EXPECT_EQ(n1, 128);
  EXPECT_EQ(n2, 129);
  EXPECT_EQ(last.Name, "workflow.event");
  EXPECT_EQ(last.Payload, R"({"n":128})");
  unsub1();
  // Unsubscribing twice has to be harmless, since the function may be called from more than one
  // cleanup path.
  unsub1();
  // The background context never ends, so this Recv returns only because the queue is closed; on
  // an open, empty queue it would wait forever.
  EXPECT_FALSE(q1->Recv(base::Background()).has_value());
  m_->publishEvent("workflow.event", J("{}"));
  EXPECT_TRUE(q2->TryRecv().has_value());
  unsub2();
}

TEST_F(WorkflowManagerTest, DecorateForUI) {
  // A null flowBack is left out altogether, "claimed" is shown as "pending", other states pass
  // unchanged, and a value that is not an object comes back as it is.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"flowBack":null,"status":"completed"})", R"({"status":"completed"})"},
      {R"({"status":"completed"})", R"({"status":"completed"})"},
      {R"({"flowBack":{"status":"claimed"}})", R"({"flowBack":{"status":"pending"}})"},
      {R"({"flowBack":{"status":"delivered"}})", R"({"flowBack":{"status":"delivered"}})"},
      {R"([1])", R"([1])"},
  };
  for (const Case& c : cases) {
    const Value in = J(c.in);
    EXPECT_EQ(toJSON(Manager::DecorateViewForUI(in)), c.want);
    // The view given in must stay as it was; the decoration works on a copy.
    EXPECT_EQ(toJSON(in), toJSON(J(c.in)));
  }
}

TEST_F(WorkflowManagerTest, HostJSON) {
  host_->answer = [](std::string_view, std::string_view) { return HostAnswer{R"({"b":2,"a":1})", false, {}}; };
  EXPECT_EQ(toJSON(*m_->hostJSON(base::Background(), "o", "__workflow_world", J(R"({"z":1,"y":2})"))),
            R"({"a":1,"b":2})");
  // Keys are sorted in both directions: z before y in the call goes out as y, z, and the reply's
  // b, a is read back as a, b.
  EXPECT_EQ(host_->calls.back(), R"(o __workflow_world {"y":2,"z":1})");
  host_->answer = [](std::string_view, std::string_view) { return HostAnswer{"", true, base::Error("x")}; };
  // For an answer marked as an error the message is the answer's text, even when that is empty;
  // the "x" of its err member is not used.
  EXPECT_EQ(m_->hostJSON(base::Background(), "o", "t", J("1")).error().Message(), "");
  host_->answer = [](std::string_view, std::string_view) { return HostAnswer{"not json", false, {}}; };
  EXPECT_TRUE(m_->hostJSON(base::Background(), "o", "t", J("1")).error().Message().starts_with(
      "invalid host adapter response: "));
  Manager bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.hostJSON(base::Background(), "o", "t", J("1")).error().Message(), "host RPC broker unavailable");
}

TEST_F(WorkflowManagerTest, HTTPAdapters) {
  putRun(kRun, R"({"runId":")" + std::string(kRun) + R"(","status":"draft"})");
  EXPECT_EQ(m_->ListViewsHTTP("  relative", false, "").error().Message(), "absolute state_dir required");
  auto list = m_->ListViewsHTTP(" " + state_ + " ", true, "");
  ASSERT_TRUE(list.has_value());
  // Spaces around the path are trimmed, and decoration drops the null flowBack that the
  // undecorated view below still shows.
  EXPECT_EQ(*list, R"([{"pendingPermissions":[],"runId":")" + std::string(kRun) + R"(","status":"draft"}])");
  auto one = m_->GetViewHTTP(state_, std::string(" ") + kRun, false, "");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, R"({"flowBack":null,"pendingPermissions":[],"runId":")" + std::string(kRun) + R"(","status":"draft"})");
  EXPECT_EQ(*m_->CancelHTTP(state_, kRun, " superseded ", ""), "true");
  EXPECT_EQ(str(get(J(storedView()), "stopReason")), "superseded");
  // The first cancel already settled the draft, so a second one finds nothing to cancel and
  // answers false.
  EXPECT_EQ(*m_->CancelHTTP(state_, kRun, "", ""), "false");
  EXPECT_EQ(m_->CancelHTTP(state_, "x", "", "").error().Message(), "absolute state_dir and UUID run_id required");
}

// A run is its principal's: another principal's run is not listed and reads as not found on
// every road that shows or changes it; a run recorded without one is anyone's.
TEST_F(WorkflowManagerTest, AnotherPrincipalsRunIsNotFound) {
  constexpr const char* kOther = "22222222-3333-4444-8555-666666666666";
  // The principal is read from the run's configuration, not from its view. The status is settled
  // because a run stored as running could not be read here without a run.lock file.
  putRun(kRun, R"({"runId":")" + std::string(kRun) + R"(","status":"stopped"})", R"({"principal":"a"})");
  putRun(kOther, R"({"runId":")" + std::string(kOther) + R"(","status":"stopped"})");
  auto ids = [&](std::string_view principal) {
    std::vector<std::string> out;
    const Value list = J(*m_->ListViewsHTTP(state_, false, principal));
    for (const Value& v : list.array()) out.push_back(str(get(v, "runId")));
    // Sorted on both sides so that the test does not depend on the order in which the journal
    // lists its runs.
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> both{kRun, kOther};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(ids("a"), both);
  EXPECT_EQ(ids("b"), (std::vector<std::string>{kOther}));
  const std::string notFound = "workflow run not found";
  EXPECT_EQ(m_->GetViewHTTP(state_, kRun, false, "b").error().Message(), notFound);
  EXPECT_EQ(m_->EffectsHTTP(state_, kRun, "b").error().Message(), notFound);
  // Cancel would answer false for a run that has already stopped. Answering "not found" keeps
  // another principal from learning that the run exists.
  EXPECT_EQ(m_->CancelHTTP(state_, kRun, "", "b").error().Message(), notFound);
  const std::string decision = "{" + scope() + R"(,"effect_id":"e","decision":"confirm"})";
  // Neither the effect "e" nor the request "q" below was ever recorded, yet the answer speaks of
  // the run, so ownership is settled before either is looked up.
  EXPECT_EQ(m_->ResolveEffectHTTP(decision, "b").error().Message(), notFound);
  EXPECT_EQ(m_->PermissionHTTP("{" + scope() + R"(,"request_id":"q","status":"approved"})", "b").error().Message(),
            notFound);
  // The owner's own, and a run without a principal, still answer.
  EXPECT_TRUE(m_->GetViewHTTP(state_, kRun, false, "a").has_value());
  EXPECT_TRUE(m_->EffectsHTTP(state_, kRun, "a").has_value());
  EXPECT_TRUE(m_->GetViewHTTP(state_, kOther, false, "b").has_value());
  // The methods read the principal from the request's context.
  m_->principal_of = [](const base::Context&) { return std::string("b"); };
  EXPECT_EQ(call("workflow.get", "{" + scope() + "}"), "error -2: " + notFound);
  // Only the owned run has to be missing from the text; the run without a principal may still be
  // listed for "b".
  EXPECT_EQ(call("workflow.list", R"({"state_dir":")" + state_ + R"("})").find(kRun), std::string::npos);
}

}  // namespace
}  // namespace molvek::workflow
