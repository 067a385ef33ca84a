// Crash safety and concurrency against real processes: the test binary re-runs itself as the
// child, and the sqlite3 program is a second writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "internal/testutil/temp_dir.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::Call;
using testing::Child;
using testing::childArg;
using testing::J;
using testing::readUntil;
using testing::reap;
using testing::say;
using testing::spawnSelf;
using testing::Sqlite3;

constexpr int kCommits = 6;


// The child: a fixed sequence of operations, announcing each one after it returned.
TEST(WorkflowCrashChild, Run) {
  if (childArg() == nullptr) GTEST_SKIP() << "runs as a child of WorkflowCrashTest";
  const std::string arg = childArg();
  const auto colon = arg.find(':');
  const int stop_after = std::stoi(arg.substr(0, colon));
  auto st = openStore(arg.substr(colon + 1));
  ASSERT_TRUE(st.has_value());
  Value view = J(R"({"status":"running","events":0,"originSessionId":"s","actors":[]})");
  Value data(Object{});
  set(data, "run_id", "r");
  set(data, "config", J(R"({"c":1})"));
  set(data, "view", view);
  ASSERT_TRUE((*st)->call("start", data).has_value());
  say("op 0");
  if (stop_after == 0) ::pause();
  for (int i = 1; i <= kCommits; ++i) {
    Value commit = J(R"({"run_id":"r","ops":[{"method":"putNode","args":[{"runId":"r","ordinal":0}]},)"
                     R"({"method":"appendEvent","args":["r",{"type":"log"}]}]})");
    set(commit.object()["ops"].array()[0].object()["args"].array()[0], "siteId", "n" + std::to_string(i));
    set(commit.object()["ops"].array()[0].object()["args"].array()[0], "pad", std::string(20000, 'p'));
    set(view, "events", num(i));
    set(commit, "view", view);
    ASSERT_TRUE((*st)->call("journal_commit", commit).has_value());
    say("op " + std::to_string(i));
    if (stop_after == i) ::pause();
  }
  set(view, "status", "completed");
  set(data, "view", view);
  ASSERT_TRUE((*st)->call("finish", data).has_value());
  say("op " + std::to_string(kCommits + 1));
  if (stop_after >= kCommits + 1) ::pause();
}

// What a killed child left behind must be whole operations only.
void checkJournal(const std::string& state_dir, int acknowledged) {
  const std::string db = state_dir + "/workflow.sqlite";
  ASSERT_EQ(Sqlite3(db, "PRAGMA integrity_check;"), "ok\n");
  auto st = openStore(state_dir);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  const std::string view_text = Call(**st, "view", R"({"run_id":"r"})");
  if (view_text == "null") {
    EXPECT_LT(acknowledged, 0);
    return;
  }
  const Value view = J(view_text);
  const Value snap = *(*st)->call("snapshot", J(R"({"run_id":"r"})"));
  const Array& evs = get(snap, "events").array();
  for (std::size_t i = 0; i < evs.size(); ++i) EXPECT_EQ(toJSON(get(evs[i], "sequence")), std::to_string(i));
  EXPECT_EQ(toJSON(get(view, "events")), std::to_string(evs.size())) << view_text;
  const bool finished = str(get(view, "status")) == "completed";
  // Every commit put one node and appended one event; finish appended one event more.
  EXPECT_EQ(get(snap, "nodes").array().size() + (finished ? 1 : 0), evs.size());
  EXPECT_EQ(Sqlite3(db, "SELECT count(*) FROM workflow_outbox;"), finished ? "1\n" : "0\n");
  const int ops_present = finished ? kCommits + 2 : static_cast<int>(evs.size()) + 1;
  EXPECT_GE(ops_present, acknowledged + 1);
}

TEST(WorkflowCrashTest, KilledAfterEachOperationAndInsideTransactions) {
  if (childArg() != nullptr) GTEST_SKIP();
  for (int k = 0; k <= kCommits + 1; ++k) {
    testutil::TempDir dir;
    Child c = spawnSelf("WorkflowCrashChild.Run", std::to_string(k) + ":" + dir.Path());
    std::string buffer;
    ASSERT_TRUE(readUntil(c.out, "op " + std::to_string(k), buffer)) << k;
    ::kill(c.pid, SIGKILL);
    reap(c);
    checkJournal(dir.Path(), k);
  }
  // How long the operations take here, so that the kills below land inside them.
  std::int64_t span_us = 0;
  {
    testutil::TempDir dir;
    Child c = spawnSelf("WorkflowCrashChild.Run", "99:" + dir.Path());
    std::string buffer;
    ASSERT_TRUE(readUntil(c.out, "op 0", buffer));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(readUntil(c.out, "op " + std::to_string(kCommits + 1), buffer));
    span_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ::kill(c.pid, SIGKILL);
    reap(c);
  }
  std::mt19937 rng(136);
  for (int round = 0; round < 8; ++round) {
    testutil::TempDir dir;
    Child c = spawnSelf("WorkflowCrashChild.Run", "99:" + dir.Path());
    std::string buffer;
    // Once the store is open, kill at a random instant of the run of operations.
    ASSERT_TRUE(readUntil(c.out, "op 0", buffer));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span_us + 1)));
    ::kill(c.pid, SIGKILL);
    // Whatever was announced before the kill must be there.
    int acknowledged = 0;
    for (int k = 1; k <= kCommits + 1; ++k) {
      if (buffer.find("op " + std::to_string(k) + "\n") != std::string::npos) acknowledged = k;
    }
    reap(c);
    checkJournal(dir.Path(), acknowledged);
  }
}

// The claim child: claims in a loop and proves, with an exclusive file, that no other claim
// is live while it holds one; then gives the row back by ending its lease.
TEST(WorkflowClaimChild, Run) {
  if (childArg() == nullptr) GTEST_SKIP() << "runs as a child of WorkflowConcurrencyTest";
  const std::string dir = childArg();
  auto st = openStore(dir);
  ASSERT_TRUE(st.has_value());
  auto raw = openDatabase(dir + "/workflow.sqlite");
  ASSERT_TRUE(raw.has_value());
  int claims = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = (*st)->call("claim", J(R"({"run_id":"r","delivery_id":"workflow:r:1"})"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (r->isNull()) continue;
    ++claims;
    const std::string holder = dir + "/holder";
    const int fd = ::open(holder.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) say("two live claims");
    Value hb = J(R"({"run_id":"r","delivery_id":"workflow:r:1"})");
    set(hb, "ownership_token", get(*r, "ownership_token"));
    auto beat = (*st)->call("heartbeat", hb);
    if (!beat || !beat->asBool()) say("lost own lease");
    if (fd >= 0) {
      ::close(fd);
      ::unlink(holder.c_str());
    }
    // Taken as a writer from the start, as every write of the store is: a reader that would
    // upgrade meets a writer of another process at once, without waiting.
    auto expire = (*raw)->exec("BEGIN IMMEDIATE; UPDATE workflow_outbox SET lease_until=0, attempts=0; COMMIT;");
    ASSERT_TRUE(expire.has_value()) << expire.error().Message();
  }
  say("claims " + std::to_string(claims));
}

TEST(WorkflowConcurrencyTest, FourProcessesNeverHoldTwoClaims) {
  if (childArg() != nullptr) GTEST_SKIP();
  testutil::TempDir dir;
  {
    auto st = openStore(dir.Path());
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(Call(**st, "start", R"({"run_id":"r","config":{},"view":{"status":"running","originSessionId":"s"}})"), "null");
    ASSERT_EQ(Call(**st, "finish", R"({"run_id":"r","view":{"status":"completed","originSessionId":"s"}})").find("error"),
              std::string::npos);
  }
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) children.push_back(spawnSelf("WorkflowClaimChild.Run", dir.Path()));
  int total = 0;
  for (Child& c : children) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const int status = reap(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("two live claims"), std::string::npos) << out;
    EXPECT_EQ(out.find("lost own lease"), std::string::npos) << out;
    const auto at = out.find("claims ");
    ASSERT_NE(at, std::string::npos) << out;
    total += std::stoi(out.substr(at + 7));
  }
  EXPECT_GT(total, 0);
}

// Threads of one process share the one connection; their operations never interleave.
TEST(WorkflowConcurrencyTest, ThreadsShareOneConnection) {
  if (childArg() != nullptr) GTEST_SKIP();
  testutil::TempDir dir;
  {
    auto st = openStore(dir.Path());
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(Call(**st, "start", R"({"run_id":"r","config":{},"view":{"status":"running"}})"), "null");
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto st = openStore(dir.Path());
        if (!st) {
          ++failures;
          continue;
        }
        auto r = (*st)->call("journal_commit", J(R"({"run_id":"r","view":{"status":"running"},)"
                                                 R"("ops":[{"method":"appendEvent","args":["r",{"type":"log"}]}]})"));
        if (!r) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = openStore(dir.Path());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Call(**st, "view", R"({"run_id":"r"})"), R"({"events":100,"status":"running"})");
}

// A second writer holding BEGIN IMMEDIATE: waited out within the busy time-out, refused after.
TEST(WorkflowConcurrencyTest, WaitsForAnotherWriter) {
  if (childArg() != nullptr) GTEST_SKIP();
  testutil::TempDir dir;
  auto st = openStore(dir.Path());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(Call(**st, "start", R"({"run_id":"r","config":{},"view":{"status":"running"}})"), "null");
  for (int hold : {2, 6}) {
    // The hold starts once the lock is taken: sqlite3 itself sleeps inside the transaction.
    const std::string cmd = "printf \"BEGIN IMMEDIATE;\\nSELECT 'held';\\n.shell sleep " + std::to_string(hold) +
                            "\\nCOMMIT;\\n\" | sqlite3 '" + (*st)->path() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_STREQ(line, "held\n");
    const std::string r = Call(**st, "save_view", R"({"run_id":"r","view":{"status":"running","n":1}})");
    if (hold == 2) {
      EXPECT_EQ(r, R"({"n":1,"status":"running"})");
    } else {
      EXPECT_EQ(r, "error: database is locked");
    }
    ::pclose(p);
  }
  EXPECT_EQ(Call(**st, "view", R"({"run_id":"r"})"), R"({"n":1,"status":"running"})");
}

}  // namespace
}  // namespace molvek::workflow
