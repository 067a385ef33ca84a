// Kill -9 against a real run: the real worker and its sandbox child on a short script, with the
// process that hosts the run (molvek), the worker or the sandbox child killed at each point the
// run reaches. The hosting process is a copy of this test binary that announces every point and
// waits to be told to go on, so each kill lands exactly there; a resume then has to finish the
// run without losing or rewriting anything acknowledged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::CallMethod;
using testing::Child;
using testing::childArg;
using testing::J;
using testing::reap;
using testing::say;
using testing::spawnSelf;
using testing::Sqlite3;

constexpr const char* kRun = "cccccccc-2222-4333-8444-555555555555";
// One host call between two logs: the read goes to the desktop host.
constexpr const char* kScript = R"(log("one");
const t = await files.read("in.txt");
log("two " + t);
return "done";)";

std::string params(const std::string& state, const std::string& cwd, bool resume) {
  Value p = J(testing::ExecParams(state, kRun, cwd, MOLVEK_NODE, resume ? R"(,"resume":true)" : ""));
  set(p, "script", kScript);
  return toJSON(p);
}

// In the child: a point is announced, then the child waits for the parent's word on stdin.
void point(const std::string& what) {
  say("point " + what);
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
}

// Every write transaction is a point just before it commits: the last one of a run is its finish.
int onCommit(void*) {
  point("txn");
  return 0;
}
int hookConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, onCommit, nullptr);
  return SQLITE_OK;
}

class PointSink final : public EventSink {
 public:
  base::Status SendRawEventLine(std::string_view line) override {
    const Value v = J(line);
    // How many events the announced view counts: all of them committed.
    say("ack " + toJSON(get(v, {"data", "view", "events"})));
    point("event " + str(get(v, {"data", "event", "type"})));
    return {};
  }
};

TEST(WorkflowKillChild, Run) {
  if (childArg() == nullptr) GTEST_SKIP() << "runs as a child of WorkflowKillTest";
  const std::string both = childArg();
  const auto nl = both.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string arg[] = {both.substr(0, nl), both.substr(nl + 1)};
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(hookConnection));
  auto host = std::make_shared<testing::FakeHost>();
  host->answer = [](std::string_view name, std::string_view) {
    point("host " + std::string(name));
    return HostAnswer{R"("hi")", false, {}};
  };
  auto m = std::make_shared<Manager>(host, nullptr, nullptr);
  m->data_dir = base::Dir(arg[0]);
  PointSink sink;
  const std::string got = CallMethod(*m, "workflow.execute", params(arg[0], arg[1], false), &sink);
  say("result " + got.substr(0, got.find('\n')));
}

// The direct children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  auto tasks = base::ReadDir("/proc/" + std::to_string(pid) + "/task");
  if (!tasks) return out;
  for (const auto& t : *tasks) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + t.name + "/children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string commOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The first node process below `top`, breadth first.
pid_t firstNode(pid_t top) {
  std::vector<pid_t> level = childrenOf(top);
  while (!level.empty()) {
    std::vector<pid_t> below;
    for (pid_t p : level) {
      if (commOf(p) == "node") return p;
      const auto more = childrenOf(p);
      below.insert(below.end(), more.begin(), more.end());
    }
    level = std::move(below);
  }
  return -1;
}

// The worker is the first node process below the hosting one (a reaper stands between them);
// the sandbox child is the first node process below the worker (under bubblewrap when it
// confines).
pid_t victimPid(pid_t host, const std::string& victim) {
  const pid_t worker = firstNode(host);
  if (victim == "worker" || worker < 0) return worker;
  return firstNode(worker);
}

struct Journal {
  std::vector<std::string> events;  // event_json by sequence
  std::string status;
  std::int64_t view_events = -1;
  std::string outbox;
};

Journal readJournal(const std::string& state) {
  const std::string db = state + "/workflow.sqlite";
  EXPECT_EQ(Sqlite3(db, "PRAGMA integrity_check;"), "ok\n");
  Journal j;
  auto st = openStore(state);
  EXPECT_TRUE(st.has_value());
  if (!st) return j;
  const Value view = *(*st)->call("view", J(R"({"run_id":")" + std::string(kRun) + R"("})"));
  if (view.isNull()) return j;
  j.status = str(get(view, "status"));
  j.view_events = std::stoll(toJSON(get(view, "events")));
  const Value snap = *(*st)->call("snapshot", J(R"({"run_id":")" + std::string(kRun) + R"("})"));
  const Array& evs = get(snap, "events").array();
  for (std::size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(toJSON(get(evs[i], "sequence")), std::to_string(i));
    j.events.push_back(toJSON(get(evs[i], "event")));
  }
  j.outbox = Sqlite3(db, "SELECT count(*) FROM workflow_outbox;");
  return j;
}

struct Drive {
  std::vector<std::string> points;  // as announced, up to the kill
  std::string result;               // the hosting process's last line, empty when it was killed
  std::size_t acknowledged = 0;     // the events the last announced view counted
};

// Runs the script in a hosting child, killing `victim` at point `at` (-1: none).
Drive drive(const std::string& state, const std::string& cwd, const std::string& victim, int at) {
  Drive d;
  Child c = spawnSelf("WorkflowKillChild.Run", state + "\n" + cwd);
  std::string buffer;
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) == std::string::npos) {
      char buf[512];
      const ssize_t n = ::read(c.out, buf, sizeof buf);
      if (n <= 0) {
        reap(c);
        return d;
      }
      buffer.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
    if (line.starts_with("result ")) {
      d.result = line.substr(7);
      reap(c);
      return d;
    }
    if (line.starts_with("ack ")) {
      d.acknowledged = std::stoul(line.substr(4));
      continue;
    }
    if (!line.starts_with("point ")) continue;
    d.points.push_back(line.substr(6));
    if (static_cast<int>(d.points.size()) - 1 == at) {
      if (victim == "molvek") {
        ::kill(c.pid, SIGKILL);
        reap(c);
        return d;
      }
      const pid_t v = victimPid(c.pid, victim);
      EXPECT_GT(v, 0) << victim << " not found at " << line;
      if (v > 0) ::kill(v, SIGKILL);
    }
    (void)!::write(c.in, "\n", 1);
  }
}

TEST(WorkflowKillTest, EveryPointEveryProcess) {
  if (childArg() != nullptr) GTEST_SKIP();
  ::signal(SIGPIPE, SIG_IGN);
  testutil::TempDir dir;
  const std::string cwd = dir.Mkdir("work");
  dir.WriteFile("work/in.txt", "x");
  // A run nobody kills: its points, its journal.
  const Drive ref = drive(dir.Join("ref"), cwd, "", -1);
  ASSERT_TRUE(ref.result.starts_with(R"({"settlement":{"artifact":"done")")) << ref.result;
  const Journal whole = readJournal(dir.Join("ref"));
  ASSERT_EQ(whole.status, "completed");
  // The matrix: the hosting process at every event, every host call and inside its finish (the
  // last transaction). The worker at every point before its settlement, and the sandbox child
  // from its first log up to the host call, while each is sure to be alive and waiting.
  struct Case {
    std::string victim;
    int at;
  };
  std::vector<Case> cases;
  int finish = -1;
  bool settling = false, logged = false, past_host = false;
  for (std::size_t i = 0; i < ref.points.size(); ++i) {
    const int k = static_cast<int>(i);
    if (ref.points[i] == "txn") {
      finish = k;
      continue;
    }
    cases.push_back({"molvek", k});
    settling = settling || ref.points[i] == "event run-settled";
    if (!settling) cases.push_back({"worker", k});
    logged = logged || ref.points[i] == "event log";
    if (logged && !past_host) cases.push_back({"sandbox", k});
    past_host = past_host || ref.points[i].starts_with("host ");
  }
  ASSERT_GE(finish, 0);
  ASSERT_EQ(ref.points.back(), "event run-settled");
  cases.push_back({"molvek", finish});

  auto host = std::make_shared<testing::FakeHost>();
  host->answer = [](std::string_view, std::string_view) { return HostAnswer{R"("hi")", false, {}}; };
  auto one = [&](std::size_t n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.victim + " at " + std::to_string(c.at) + " " + ref.points[c.at]);
    const std::string state = dir.Join("s" + std::to_string(n));
    const Drive d = drive(state, cwd, c.victim, c.at);
    const Journal killed = readJournal(state);
    EXPECT_GE(killed.events.size(), d.acknowledged);
    EXPECT_EQ(killed.view_events, static_cast<std::int64_t>(killed.events.size()));
    auto m = std::make_shared<Manager>(host, nullptr, nullptr);
    m->data_dir = dir.Path();
    const std::string got = CallMethod(*m, "workflow.execute", params(state, cwd, true));
    if (killed.status == "completed") {
      EXPECT_EQ(got, "error -3: workflow already completed; create a new run");
    } else {
      EXPECT_TRUE(got.starts_with(R"({"settlement":{"artifact":"done")")) << got;
    }
    const Journal resumed = readJournal(state);
    EXPECT_EQ(resumed.status, "completed") << got;
    EXPECT_EQ(resumed.view_events, static_cast<std::int64_t>(resumed.events.size()));
    // Nothing committed before the kill is lost or rewritten, and nothing is recorded twice.
    ASSERT_GE(resumed.events.size(), killed.events.size());
    for (std::size_t i = 0; i < killed.events.size(); ++i) EXPECT_EQ(resumed.events[i], killed.events[i]) << i;
    const std::string all = base::JoinStrings(resumed.events, "\n");
    EXPECT_EQ(count(all, R"("message":"one")"), 1) << all;
    EXPECT_EQ(count(all, R"("message":"two hi")"), 1) << all;
    // A run the kill made fail has its own delivery, before the resumed run's; a stopped one has none.
    const bool settled_early = killed.status == "errored";
    EXPECT_EQ(resumed.outbox, settled_early ? "2\n" : "1\n") << killed.status;
  };
  // A few cases at a time: each is a process tree of its own.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 6; ++t) {
    pool.emplace_back([&] {
      for (std::size_t n; (n = next++) < cases.size();) one(n);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace molvek::workflow
