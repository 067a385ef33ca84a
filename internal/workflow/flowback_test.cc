// The flowback driver against a real journal, a scripted desktop host and a fake clock; the
// journal's own time is moved with the clock by shifting the stored lease and retry times.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/base/strings.h"

#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using namespace std::chrono_literals;
using testing::J;
using testing::Lines;

// The driver demands a UUID run id, so tests that need several runs vary the last digits and keep
// the full length.
constexpr const char* kRun = "11111111-2222-4333-8444-555555555555";

// Matches one exact sleep. The driver sleeps 20 s between heartbeats and 5100 ms before a retry,
// so the length tells a test which of the two waits has been reached.
auto remaining(std::chrono::milliseconds want) {
  return [want](std::chrono::nanoseconds d) { return d == want; };
}

// The text is the host's JSON, so a turn that replies Done. is written with its quotes inside the
// raw string. The text of hostError is plain and becomes the message of the failure.
HostAnswer ok(std::string text) { return {std::move(text), false, {}}; }
HostAnswer hostError(std::string text) { return {std::move(text), true, {}}; }

}  // namespace

// Each test gets its own state directory, host, clock and manager. The test thread steers the
// driver by replacing context_, run_ and abort_, by moving clock_, and by editing the journal. It
// learns how far the driver has got from the sleep the driver is in.
class FlowbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.Join("state");
    host_ = std::make_shared<testing::FakeHost>();
    // Looks the three answers up at call time, so a test can replace them after SetUp. The context
    // answer gets its call number, counted from 1.
    host_->answer = [this](std::string_view name, std::string_view params) {
      if (name == "__workflow_flowback_context") return context_(++context_calls_);
      if (name == "__workflow_flowback_run") return run_(params);
      if (name == "__workflow_flowback_abort") return abort_;
      return hostError("unexpected host tool");
    };
    m_ = std::make_shared<Manager>(host_, nullptr, nullptr);
    m_->data_dir = dir_.Path();
    // The manager keeps a plain pointer to the clock. clock_ is declared before m_ and is
    // therefore destroyed after it.
    m_->clock = &clock_;
    // Subscribed before anything is driven, so the queue holds the notices until published()
    // drains them.
    auto [queue, unsubscribe] = m_->SubscribeEvents(0);
    events_ = queue;
    unsubscribe_ = unsubscribe;
  }
  void TearDown() override { unsubscribe_(); }

  // Stores a run and settles it as `status`; a completed or errored run with an origin
  // session gets its flowback entry.
  void settle(const std::string& run, std::string_view status = "completed", std::string_view extra = "") {
    // The origin session, the workspace and the scope key "k" are what a recovery checks before it
    // resumes an entry. The agent, runtime and storage ids are what it copies into the rebuilt
    // context.
    const std::string view = R"({"runId":")" + run +
                             R"(","status":"running","name":"Report","originSessionId":"sess","workspaceCwd":"/ws",)"
                             R"("originContext":{"scopeKey":"k","agentId":"agent-1","runtimeScope":"desktop",)"
                             R"("storageScopeId":"store-1"})" +
                             std::string(extra) + "}";
    auto st = openStore(state_);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->call("start", J(R"({"run_id":")" + run + R"(","config":{},"view":)" + view + "}")));
    Value done = J(view);
    set(done, "status", status);
    set(done, "resultPreview", "\"42\"");
    Value data(Object{});
    set(data, "run_id", run);
    set(data, "view", done);
    ASSERT_TRUE((*st)->call("finish", data));
    // mkdir fails on an existing directory, so a run id can be settled only once per test.
    ASSERT_EQ(::mkdir((state_ + "/" + run).c_str(), 0700), 0);
  }
  std::string params(const std::string& extra = "", const std::string& run = kRun) {
    // The extra text is spliced in as raw JSON and must start with a comma. The scope key equals
    // the one settle() stores, otherwise every recovery would end before its first wait.
    return R"({"state_dir":")" + state_ + R"(","run_id":")" + run + R"(","scope_key":"k")" + extra + "}";
  }
  // Blocks until the driver ends. On the fake clock a drive that has to wait must therefore run on
  // another thread while the test moves the clock, wakes the driver or cancels.
  std::string drive(const std::string& extra = "", EventSink* sink = nullptr,
                    const base::Context& ctx = base::Background(), const std::string& run = kRun) {
    return testing::CallMethod(*m_, "workflow.flowback.drive", params(extra, run), sink, ctx);
  }
  std::future<std::string> driveAsync(const base::Context& ctx, EventSink* sink = nullptr,
                                      const std::string& extra = "") {
    // The sink is captured as a pointer and must outlive the call. The future of std::async joins
    // when destroyed, so a test has to let the driver finish.
    return std::async(std::launch::async, [this, ctx, sink, extra] { return drive(extra, sink, ctx); });
  }
  Value entry(const std::string& run = kRun) {
    // Reads through a store opened for this call, so the test sees what is in the journal and not
    // what the driver holds.
    auto st = openStore(state_);
    return *(*st)->call("outbox", J(R"({"run_id":")" + run + R"("})"));
  }
  std::string sql(const std::string& stmt) { return testing::Sqlite3(state_ + "/workflow.sqlite", stmt); }
  // Moves the journal's stored times as if ms had passed for it.
  void age(std::int64_t ms) {
    const std::string n = std::to_string(ms);
    // Has no WHERE clause and shifts every entry of the journal. With ms 5100, a retry time 5100
    // ms ahead becomes due now. A NULL time stays NULL.
    sql("UPDATE workflow_outbox SET retry_at=retry_at-" + n + ", lease_until=lease_until-" + n + ";");
  }
  // The names of the host tools called so far.
  std::vector<std::string> tools() {
    std::vector<std::string> out;
    for (const std::string& c : host_->Calls()) {
      // A recorded call is the owner, the tool and the parameters, parted by spaces. For "req-1
      // __workflow_flowback_run {}" the spaces are at 5 and 29, so substr(6, 23) is the tool. A
      // call without an owner starts with the space, which gives a = 0 and still works.
      const std::size_t a = c.find(' ');
      out.push_back(c.substr(a + 1, c.find(' ', a + 1) - a - 1));
    }
    return out;
  }
  // The parameters of the last call of a host tool.
  Value lastParams(std::string_view tool) {
    // Stays null if the tool was never called. Each match overwrites the one before, and
    // everything after the second space is taken, so spaces inside the JSON do no harm.
    Value out;
    for (const std::string& c : host_->Calls()) {
      const std::size_t a = c.find(' ');
      const std::size_t b = c.find(' ', a + 1);
      if (c.substr(a + 1, b - a - 1) == tool) out = J(c.substr(b + 1));
    }
    return out;
  }
  // The host's turn answers "late" only once release_ is set; asked_ is set when it starts.
  void holdTheTurn() {
    // Good for one turn per test: a second set_value on the same promise throws. The wait ignores
    // the cancelled context, so a held turn ends only when the test releases it.
    run_ = [this](std::string_view) {
      asked_.set_value();
      released_.wait();
      return ok(R"("late")");
    };
  }
  std::vector<Value> published() {
    std::vector<Value> out;
    // Takes what is queued without blocking, so a second call returns only newer notices. Call it
    // once the drive has returned or is in its retry wait, since the notice is published before
    // either.
    while (auto ev = events_->TryRecv()) {
      EXPECT_EQ(ev->Name, "workflow.flowback");
      out.push_back(J(ev->Payload));
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string state_;
  // Starts at the real time because a recovery subtracts this clock's time from lease and retry
  // times that the tests and the journal take from real time.
  testutil::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<testing::FakeHost> host_;
  std::shared_ptr<Manager> m_;
  EventQueue events_;
  std::function<void()> unsubscribe_;
  // Atomic because both the driver and the attempt it starts ask for the context.
  std::atomic<int> context_calls_{0};
  // Within one drive, call 1 is the driver's check before the claim, call 2 the attempt's check
  // before the turn, and call 3 the attempt's question after a blank reply.
  std::function<HostAnswer(int)> context_ = [](int) { return ok(R"({"active":true,"language":"en"})"); };
  std::function<HostAnswer(std::string_view)> run_ = [](std::string_view) { return ok(R"("Done.")"); };
  HostAnswer abort_ = ok("{}");
  std::promise<void> asked_;
  std::promise<void> release_;
  // Built from release_ and so must be declared after it, as members are initialised in order of
  // declaration.
  std::shared_future<void> released_ = release_.get_future().share();
};

namespace {

long countOf(const std::vector<std::string>& names, std::string_view name) {
  return std::count(names.begin(), names.end(), name);
}

// The names come in the object's own order, which is sorted, so expected lists are alphabetical
// and not in the order the driver sets the fields. Anything but an object gives an empty list.
std::vector<std::string> keys(const Value& v) {
  std::vector<std::string> out;
  if (v.isObject()) {
    for (const auto& [k, _] : v.object()) out.push_back(k);
  }
  return out;
}

TEST_F(FlowbackTest, DeliversTheResultOnceAsOneTurn) {
  settle(kRun);
  Lines lines;
  EXPECT_EQ(drive(R"(,"context":{"session":"s1"})", &lines), "null");
  // The context is asked for twice: by the driver before it claims, and by the attempt just before
  // the turn, because the account may have changed in between.
  EXPECT_EQ(tools(), (std::vector<std::string>{"__workflow_flowback_context", "__workflow_flowback_context",
                                               "__workflow_flowback_run"}));
  // Without recover the caller's context goes to the host as it came.
  EXPECT_EQ(toJSON(lastParams("__workflow_flowback_context")), R"({"session":"s1"})");
  const Value turn = lastParams("__workflow_flowback_run");
  EXPECT_EQ(keys(turn), (std::vector<std::string>{"context", "delivery", "prompt", "scope"}));
  const std::string id = std::string("workflow:") + kRun + ":1";
  EXPECT_EQ(toJSON(get(turn, "delivery")), R"({"generationStarted":false,"id":")" + id + R"("})");
  EXPECT_EQ(keys(get(turn, "scope")),
            (std::vector<std::string>{"delivery_id", "ownership_token", "run_id", "state_dir"}));
  EXPECT_TRUE(validUUID(str(get(turn, {"scope", "ownership_token"}))));
  const std::string prompt = str(get(turn, "prompt"));
  EXPECT_TRUE(prompt.starts_with("<workflow_result>\n{")) << prompt;
  // The stored preview is 42 inside quotation marks, which JSON escapes. The settle time varies,
  // so only its field name and opening quote are checked.
  for (const std::string& part : {R"("run_id":")" + std::string(kRun) + R"(")", std::string(R"("status":"completed")"),
                                 std::string(R"("name":"Report")"), std::string(R"("result":"\"42\"")"),
                                 std::string(R"("settled_at":")")}) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part << " in " << prompt;
  }

  const Value e = entry();
  EXPECT_EQ(str(get(e, "status")), "applied");
  EXPECT_EQ(str(get(e, "reply")), "Done.");
  // The claim counts the attempt, so a first delivery that succeeds leaves 1 and not 0.
  EXPECT_EQ(toJSON(get(e, "attempts")), "1");

  // One notice to listeners and one line on the stream, with the reply and the entry's seq.
  auto notices = published();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(keys(notices[0]), (std::vector<std::string>{"context", "reply", "seq", "view"}));
  EXPECT_EQ(str(get(notices[0], "reply")), "Done.");
  EXPECT_EQ(toJSON(get(notices[0], "seq")), "1");
  ASSERT_EQ(lines.Get().size(), 1u);
  const Value line = J(lines.Get()[0]);
  EXPECT_EQ(keys(line), (std::vector<std::string>{"data", "event", "id"}));
  EXPECT_EQ(str(get(line, "event")), "workflow.flowback");
  EXPECT_EQ(str(get(line, "id")), "req-1");
  EXPECT_TRUE(equal(get(line, "data"), notices[0]));

  // An applied entry is left alone: the host is asked about the context and nothing runs.
  EXPECT_EQ(drive(), "null");
  // The three calls of the first drive plus one context check. The driver then sees the applied
  // entry and returns before claiming.
  EXPECT_EQ(tools().size(), 4u);
}

// A host that names no language, or one the prompt has no text for, gets the default one.
TEST_F(FlowbackTest, AContextWithoutALanguageAppliesOnceInTheDefault) {
  // Keeps the prompt from the closing tag onward. The payload before it holds the run id and
  // differs between runs, while the text after it depends on the language alone.
  auto instruction = [](const std::string& prompt) { return prompt.substr(prompt.find("</workflow_result>")); };
  std::string want;
  int i = 0;
  for (const char* answer : {R"({"active":true,"language":"en"})", R"({"active":true})",
                             R"({"active":true,"language":null})", R"({"active":true,"language":"fr"})",
                             R"({"active":true,"language":7})"}) {
    SCOPED_TRACE(answer);
    const std::string run = "11111111-2222-4333-8444-00000000020" + std::to_string(i++);
    settle(run);
    context_ = [answer](int) { return ok(answer); };
    EXPECT_EQ(drive("", nullptr, base::Background(), run), "null");
    const Value e = entry(run);
    EXPECT_EQ(str(get(e, "status")), "applied") << toJSON(e);
    EXPECT_EQ(toJSON(get(e, "attempts")), "1");
    const std::string got = instruction(str(get(lastParams("__workflow_flowback_run"), "prompt")));
    // The first answer names "en" and sets the expected text. The other four, with no language,
    // null, an unlisted one and a number, must produce the same.
    if (want.empty()) want = got;
    EXPECT_EQ(got, want);
  }
}

TEST_F(FlowbackTest, EventLinesCarryTheOwnerOrNull) {
  for (const std::optional<std::string>& id : {std::optional<std::string>("7"), std::optional<std::string>()}) {
    const std::string run = id ? "11111111-2222-4333-8444-000000000001" : "11111111-2222-4333-8444-000000000002";
    settle(run);
    Lines lines;
    // Built by hand because the CallMethod helper sends the id req-1, and this test needs a
    // request with no id at all.
    protocol::Request req;
    req.ID = id;
    req.Method = "workflow.flowback.drive";
    req.Params = base::RawJSON(params("", run));
    protocol::Response r = m_->Handle(base::Background(), &lines, req);
    ASSERT_FALSE(r.Error);
    ASSERT_EQ(lines.Get().size(), 1u);
    EXPECT_EQ(toJSON(get(J(lines.Get()[0]), "id")), id ? R"("7")" : "null");
    // The host calls go in the owner's name too.
    EXPECT_TRUE(host_->Calls().back().starts_with((id ? *id : "") + " __workflow_flowback_run ")) << host_->Calls().back();
  }
}

TEST_F(FlowbackTest, InactiveContextRecordsNothing) {
  settle(kRun);
  context_ = [](int) { return ok(R"({"active":false})"); };
  EXPECT_EQ(drive(), "null");
  EXPECT_EQ(tools(), std::vector<std::string>{"__workflow_flowback_context"});
  const Value e = entry();
  EXPECT_EQ(str(get(e, "status")), "pending");
  // The driver returns before the claim, so no attempt is counted and the entry can still be
  // delivered by a later call.
  EXPECT_EQ(toJSON(get(e, "attempts")), "0");
  EXPECT_TRUE(published().empty());
}

TEST_F(FlowbackTest, FailedAttemptsAreRecordedAndRetried) {
  // 1500 characters, of which the failed receipt stores the first 1000.
  const std::string long_error(1500, 'x');
  struct Case {
    std::string name;
    std::function<HostAnswer(int)> context;
    std::function<HostAnswer(std::string_view)> run;
    std::string stored;
  };
  auto active = [](int) { return ok(R"({"active":true,"language":"en"})"); };
  auto reply = [](std::string text) { return [text](std::string_view) { return ok(text); }; };
  const std::vector<Case> cases = {
      {"blank reply, host text",
       [](int n) {
         // Calls 1 and 2 let the turn start. Call 3 comes after the blank reply and supplies the
         // host's own wording, which is stored in place of the error code.
         return ok(n < 3 ? R"({"active":true,"language":"pt"})" : R"({"active":true,"empty_reply":"Nothing came back"})");
       },
       reply(R"(" \n\t ")"), "Nothing came back"},
      {"blank reply", active, reply(R"("")"), "WORKFLOW_FLOWBACK_EMPTY_REPLY"},
      {"reply not text", active, reply("5"), "invalid flowback reply"},
      {"host error cut", active, [long_error](std::string_view) { return hostError(long_error); },
       std::string(1000, 'x')},
      {"account switched, host text",
       [](int n) { return ok(n == 1 ? R"({"active":true})" : R"({"active":false,"account_switched":"Signed out"})"); },
       reply(R"("x")"), "Signed out"},
      {"account switched", [](int n) { return ok(n == 1 ? R"({"active":true})" : R"({"active":"yes"})"); },
       reply(R"("x")"), "WORKFLOW_ACCOUNT_CHANGED"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "11111111-2222-4333-8444-00000000010" + std::to_string(i++);
    settle(run);
    // The context answers depend on the call number within one drive, so the count starts again
    // for each case.
    context_calls_ = 0;
    context_ = c.context;
    run_ = c.run;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Lines lines;
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return drive("", &lines, ctx, run); });
    // The driver reaches this sleep only after it has written the failed receipt and told the
    // listeners, so the checks below do not race with it.
    ASSERT_TRUE(clock_.WaitForSleep(remaining(5100ms)));
    const Value e = entry(run);
    EXPECT_EQ(str(get(e, "status")), "failed");
    EXPECT_EQ(str(get(e, "error")), c.stored);
    EXPECT_EQ(toJSON(get(e, "attempts")), "1");  // retryable: the attempt is not used up
    // The notice carries the flow context and the view only.
    ASSERT_EQ(lines.Get().size(), 1u);
    EXPECT_EQ(keys(get(J(lines.Get()[0]), "data")), (std::vector<std::string>{"context", "view"}));
    EXPECT_EQ(published().size(), 1u);
    // The call ends between attempts once cancelled.
    cancel();
    EXPECT_EQ(done.get(), "null");
  }
}

TEST_F(FlowbackTest, UncertainFailureIsNotRetried) {
  settle(kRun);
  // The driver looks for the code anywhere in the message. Finding it makes the receipt not
  // retryable and ends the drive with no wait.
  run_ = [](std::string_view) { return hostError("WORKFLOW_FLOWBACK_UNCERTAIN: the turn may have run"); };
  Lines lines;
  EXPECT_EQ(drive("", &lines), "null");
  const Value e = entry();
  EXPECT_EQ(str(get(e, "status")), "failed");
  // One above the 4 attempts a recovery accepts, so a recovering call does not pick the entry up
  // either.
  EXPECT_EQ(toJSON(get(e, "attempts")), "5");
  EXPECT_EQ(lines.Get().size(), 1u);
  EXPECT_EQ(clock_.Sleepers(), 0u);
  // The journal refuses every later claim, so a new call returns without running a turn.
  EXPECT_EQ(drive(), "null");
  EXPECT_EQ(countOf(tools(), "__workflow_flowback_run"), 1);
}

TEST_F(FlowbackTest, ASecondCallStartsAWaitingRetryAtOnce) {
  settle(kRun);
  std::atomic<int> runs{0};
  run_ = [&](std::string_view) { return ++runs == 1 ? hostError("boom") : ok(R"("Done.")"); };
  auto first = driveAsync(base::Background());
  ASSERT_TRUE(clock_.WaitForSleep(remaining(5100ms)));
  // A recovery call finds the driver and leaves it waiting.
  EXPECT_EQ(drive(R"(,"recover":true)"), "null");
  // Only a call without recover ends the wait. The one sleeper is still the first driver.
  EXPECT_EQ(clock_.Sleepers(), 1u);
  EXPECT_EQ(runs, 1);
  // Makes the retry due in the journal, or the claim after the wake would be refused. The fake
  // clock is left alone, so nothing but the wake can end the driver's wait.
  age(5100);
  // This call only signals and returns. The second attempt runs in the first driver, which is why
  // its future is awaited before the entry is read.
  EXPECT_EQ(drive(), "null");
  EXPECT_EQ(first.get(), "null");
  EXPECT_EQ(runs, 2);
  const Value e = entry();
  EXPECT_EQ(str(get(e, "status")), "applied");
  EXPECT_EQ(toJSON(get(e, "attempts")), "2");
}

TEST_F(FlowbackTest, RecoveryWithoutAResumableEntryLeavesTheHostAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string& run)> prepare;
    std::string scope_key = "k";
  };
  // Edits the stored view of a settled run through the store, so each case can break a single
  // condition of the recovery check.
  auto saveView = [this](const std::string& run, const std::function<void(Value&)>& change) {
    auto st = openStore(state_);
    Value view = *(*st)->call("view", J(R"({"run_id":")" + run + R"("})"));
    change(view);
    Value data(Object{});
    set(data, "run_id", run);
    set(data, "view", view);
    ASSERT_TRUE((*st)->call("save_view", data));
  };
  const std::vector<Case> cases = {
      {"applied",
       [this](const std::string& run) {
         auto st = openStore(state_);
         const std::string id = "workflow:" + run + ":1";
         // Claims and applies the delivery as a driver would: the receipt must carry the token
         // that the claim handed out.
         Value claim = *(*st)->call("claim", J(R"({"run_id":")" + run + R"(","delivery_id":")" + id + R"("})"));
         Value r = J(R"({"status":"applied","reply":"r"})");
         set(r, "run_id", run);
         set(r, "delivery_id", id);
         set(r, "ownership_token", clone(get(claim, "ownership_token")));
         ASSERT_EQ(toJSON(*(*st)->call("receipt", r)), "true");
       }},
      {"missing", [this](const std::string& run) { sql("DELETE FROM workflow_outbox WHERE run_id='" + run + "';"); }},
      {"five attempts", [this](const std::string& run) { sql("UPDATE workflow_outbox SET attempts=5 WHERE run_id='" + run + "';"); }},
      {"no origin session", [&](const std::string& run) { saveView(run, [](Value& v) { set(v, "originSessionId", ""); }); }},
      {"no workspace", [&](const std::string& run) { saveView(run, [](Value& v) { del(v, {"workspaceCwd"}); }); }},
      {"scope key number",
       [&](const std::string& run) { saveView(run, [](Value& v) { set(v, "originContext", J(R"({"scopeKey":1})")); }); }},
      {"another scope", [](const std::string&) {}, "other"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "11111111-2222-4333-8444-00000000020" + std::to_string(i++);
    settle(run);
    c.prepare(run);
    const std::string before = toJSON(entry(run));
    // Calls the method directly because params() always sends the scope key "k", and the last case
    // needs another one.
    EXPECT_EQ(testing::CallMethod(*m_, "workflow.flowback.drive",
                                  R"({"state_dir":")" + state_ + R"(","run_id":")" + run + R"(","scope_key":")" +
                                      c.scope_key + R"(","recover":true})"),
              "null");
    // The check comes before the first wait and the first host call, so a refused recovery leaves
    // no trace at the host or in the journal.
    EXPECT_TRUE(host_->Calls().empty());
    EXPECT_EQ(toJSON(entry(run)), before);
  }
}

TEST_F(FlowbackTest, RecoveryWaitsOutLeaseAndRetryTime) {
  // A lease that ended 10 s ago: 100 ms, then the delivery, with the flow context rebuilt.
  settle(kRun);
  // With the lease end at now - 10000 and no later retry time, the later of the two lies in the
  // past, so the wait is the minimum of 100 ms.
  const std::string now = std::to_string(nowMillis());
  sql("UPDATE workflow_outbox SET status='claimed', ownership_token='dead', attempts=1, lease_until=" + now +
      "-10000;");
  auto done = driveAsync(base::Background(), nullptr, R"(,"recover":true)");
  ASSERT_TRUE(clock_.WaitForSleep(remaining(100ms)));
  EXPECT_TRUE(host_->Calls().empty());
  clock_.Advance(100ms);
  EXPECT_EQ(done.get(), "null");
  // The call passed no context. Every field here comes from the stored view or from the call's
  // state directory and scope key.
  EXPECT_EQ(toJSON(get(lastParams("__workflow_flowback_run"), "context")),
            R"({"agentId":"agent-1","originSessionId":"sess","runtimeScope":"desktop","scopeKey":"k","stateDir":")" +
                state_ + R"(","storageScopeId":"store-1","workspaceCwd":"/ws"})");
  EXPECT_EQ(str(get(entry(), "status")), "applied");
  EXPECT_EQ(toJSON(get(entry(), "attempts")), "2");

  // A retry time 5 minutes ahead: the wait is cut to 65 s, then the claim is refused.
  const std::string run = "11111111-2222-4333-8444-000000000301";
  settle(run);
  // 300000 ms ahead is beyond the limit of 64900, so the wait is capped at 65000 ms.
  sql("UPDATE workflow_outbox SET status='failed', attempts=1, retry_at=" + std::to_string(nowMillis()) +
      "+300000 WHERE run_id='" + run + "';");
  const std::size_t calls = host_->Calls().size();
  auto refused = std::async(std::launch::async, [&] { return drive(R"(,"recover":true)", nullptr, base::Background(), run); });
  ASSERT_TRUE(clock_.WaitForSleep(remaining(65000ms)));
  // Moves the driver's clock only. For the journal the retry time is still minutes away, so it
  // refuses the claim and the driver returns with nothing written.
  clock_.Advance(65000ms);
  EXPECT_EQ(refused.get(), "null");
  EXPECT_EQ(host_->Calls().size(), calls + 1);  // the context check only
  EXPECT_EQ(str(get(entry(run), "status")), "failed");
  EXPECT_EQ(toJSON(get(entry(run), "attempts")), "1");
}

TEST_F(FlowbackTest, HeartbeatsKeepTheLeaseAndALostLeaseAbortsTheTurn) {
  settle(kRun);
  holdTheTurn();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Lines lines;
  auto done = driveAsync(ctx, &lines);
  // Waits until the turn is really running. From then on the driver's only sleeps are those
  // between heartbeats.
  asked_.get_future().wait();
  ASSERT_TRUE(clock_.WaitForSleep(remaining(20s)));
  // A call while the turn runs returns at once and leaves nothing for the driver's next wait.
  EXPECT_EQ(drive(), "null");
  std::int64_t lease = 0;
  asI64(get(entry(), "leaseUntil"), lease);
  age(30000);  // the journal's lease has 30 s left: a heartbeat renews it to 60 s
  clock_.Advance(20s);
  ASSERT_TRUE(clock_.WaitForSleep(remaining(20s)));
  std::int64_t renewed = 0;
  asI64(get(entry(), "leaseUntil"), renewed);
  // Without the renewal the lease would still be 30 s below its first value. Equality is allowed
  // because hardly any real time has passed.
  EXPECT_GE(renewed, lease);
  EXPECT_EQ(countOf(tools(), "__workflow_flowback_abort"), 0);

  // Another holder took the delivery: the next heartbeat is refused and the turn aborted.
  sql("UPDATE workflow_outbox SET ownership_token='other';");
  clock_.Advance(20s);
  // After an abort the host accepted, the driver goes on sleeping in heartbeat steps until the
  // turn itself ends.
  ASSERT_TRUE(clock_.WaitForSleep(remaining(20s)));
  EXPECT_EQ(tools().back(), "__workflow_flowback_abort");
  EXPECT_EQ(toJSON(lastParams("__workflow_flowback_abort")), "{}");
  // The reply that still arrives is refused by the journal; the failure waits for its retry.
  release_.set_value();
  ASSERT_TRUE(clock_.WaitForSleep(remaining(5100ms)));
  const Value e = entry();
  // The applied and the failed receipt both carry the replaced token, so neither changes the
  // entry, which stays with its new holder.
  EXPECT_EQ(str(get(e, "status")), "claimed");
  EXPECT_TRUE(get(e, "reply").isNull());
  EXPECT_EQ(lines.Get().size(), 1u);
  // Must come before the clock reaches the retry: a second turn would set asked_ again and throw.
  cancel();
  EXPECT_EQ(done.get(), "null");
}

TEST_F(FlowbackTest, AFailedAbortEndsTheCallWithItsError) {
  settle(kRun);
  holdTheTurn();
  abort_ = hostError("host gone");
  auto done = driveAsync(base::Background());
  asked_.get_future().wait();
  ASSERT_TRUE(clock_.WaitForSleep(remaining(20s)));
  // An expired lease makes the next heartbeat fail, which leads the driver to call the abort tool.
  sql("UPDATE workflow_outbox SET lease_until=0;");
  clock_.Advance(20s);
  // The driver returns while the turn still runs; the turn's store stays usable.
  EXPECT_EQ(done.get(), "error -3: host gone");
  // The turn must be released before the manager is reset, since the reset joins the attempt and
  // would otherwise wait forever.
  release_.set_value();
  unsubscribe_();
  // TearDown calls unsubscribe_ again, by which time the manager is gone, so it gets a function
  // that does nothing.
  unsubscribe_ = [] {};
  m_.reset();  // joins the attempt
  // Read after the join, so the late reply has already been offered to the journal and refused.
  EXPECT_EQ(str(get(entry(), "status")), "claimed");
  EXPECT_TRUE(get(entry(), "reply").isNull());
}

TEST_F(FlowbackTest, ErrorsOfTheDriverAreReturned) {
  settle(kRun);
  struct Case {
    std::string params;
    std::string want;
  };
  // Parameters that do not parse give -2, errors from the driver itself give -3. The two cases
  // that expect the context error show that a null recover counts as false and that the context
  // may be any JSON value.
  const std::vector<Case> cases = {
      {R"({"state_dir":"rel","run_id":")" + std::string(kRun) + R"(","scope_key":"k"})",
       "error -3: absolute state_dir and UUID run_id required"},
      {R"({"state_dir":")" + state_ + R"(","run_id":"not-a-uuid","scope_key":"k"})",
       "error -3: absolute state_dir and UUID run_id required"},
      {R"({"state_dir":")" + state_ + R"(","run_id":"11111111-2222-4333-8444-999999999999","scope_key":"k","recover":true})",
       "error -3: workflow run not found"},
      {R"({"state_dir":")" + state_ + R"(","run_id":")" + std::string(kRun) + R"(","scope_key":"k","recover":null})",
       "context error"},
      {R"({"state_dir":")" + state_ + R"(","run_id":")" + std::string(kRun) + R"(","scope_key":"k","context":[1]})",
       "context error"},
      {R"({"state_dir":")" + state_ + R"(","scope_key":"k"})",
       "error -2: invalid flowback parameters or unavailable host adapter"},
      {R"({"state_dir":")" + state_ + R"(","run_id":")" + std::string(kRun) + R"(","scope_key":3})",
       "error -2: invalid flowback parameters or unavailable host adapter"},
      {R"([1])", "error -2: invalid flowback parameters or unavailable host adapter"},
  };
  // The error strikes before the claim, so the entry stays pending and several cases in a row can
  // get as far as the host.
  context_ = [](int) { return hostError("context error"); };
  for (const Case& c : cases) {
    const std::string want = c.want == "context error" ? "error -3: context error" : c.want;
    EXPECT_EQ(testing::CallMethod(*m_, "workflow.flowback.drive", c.params), want) << c.params;
  }
  // Without a host caller nothing is driven.
  Manager bare(nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::CallMethod(bare, "workflow.flowback.drive", params()),
            "error -2: invalid flowback parameters or unavailable host adapter");
}

// The child of the kill test: drives the delivery on the real clock; its host marks the turn
// dispatched, says so and then never answers.
TEST(FlowbackKillChild, Run) {
  // Null in an ordinary run of the test binary, where this test has no work of its own and skips.
  const char* state = testing::childArg();
  if (state == nullptr) GTEST_SKIP() << "runs as a child of FlowbackTest.AKilledAttemptIsTakenOverAfterTheLease";
  auto host = std::make_shared<testing::FakeHost>();
  const std::string state_dir = state;
  host->answer = [state_dir](std::string_view name, std::string_view params) {
    if (name != "__workflow_flowback_run") return ok(R"({"active":true,"language":"en"})");
    auto st = openStore(state_dir);
    // Records in the journal that generation has started, using the scope the driver sent,
    // ownership token included. The parent later checks that this mark outlives the process.
    const std::string marked = toJSON(*(*st)->call("dispatch", get(J(params), "scope")));
    testing::say(marked == "true" ? "dispatched" : "dispatch refused");
    // Sleeps in real time, as this process does not use the fake clock. The driver beside it holds
    // the lease until the kill.
    std::this_thread::sleep_for(120s);  // the parent kills it long before
    ::_exit(1);
    return ok("null");
  };
  auto m = std::make_shared<Manager>(host, nullptr, nullptr);
  testing::say(testing::CallMethod(*m, "workflow.flowback.drive",
                                   R"({"state_dir":")" + state_dir + R"(","run_id":")" + kRun +
                                       R"(","scope_key":"k"})"));
}

TEST_F(FlowbackTest, AKilledAttemptIsTakenOverAfterTheLease) {
  // Keeps a child process from spawning children of its own.
  if (testing::childArg() != nullptr) GTEST_SKIP();
  settle(kRun);
  testing::Child child = testing::spawnSelf("FlowbackKillChild.Run", state_);
  std::string buffer;
  ASSERT_TRUE(testing::readUntil(child.out, "dispatched", buffer));
  // SIGKILL cannot be caught, so the child runs no cleanup and writes no receipt. The entry stays
  // claimed under a lease that nobody renews.
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  const int status = testing::reap(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  Value e = entry();
  EXPECT_EQ(str(get(e, "status")), "claimed");
  EXPECT_EQ(toJSON(get(e, "attempts")), "1");
  EXPECT_EQ(toJSON(get(e, "generationStarted")), "true");
  // Saved now because the takeover claims the entry again under a new token.
  const std::string dead_token = sql("SELECT ownership_token FROM workflow_outbox;");

  // A recovering driver waits until the dead driver's lease has ended, then takes over.
  auto done = driveAsync(base::Background(), nullptr, R"(,"recover":true)");
  // A range, because the child claimed in real time. If it claimed 300 ms after the fake clock's
  // start, a 60 s lease plus the 100 ms slack gives a wait of 60400 ms.
  auto left = clock_.WaitForSleep([](std::chrono::nanoseconds d) { return d > 50s && d <= 65s; });
  ASSERT_TRUE(left);
  EXPECT_TRUE(host_->Calls().empty());
  // More than the longest wait the driver can choose, so the lease has ended for the journal as
  // well when the driver claims.
  age(65000);
  clock_.Advance(*left);
  EXPECT_EQ(done.get(), "null");
  // The new attempt passes on the dead one's mark, which tells the host that generation had
  // already begun for this delivery.
  EXPECT_EQ(toJSON(get(lastParams("__workflow_flowback_run"), "delivery")),
            R"({"generationStarted":true,"id":"workflow:)" + std::string(kRun) + R"(:1"})");
  // Counts the parent's host only. The turn that was killed went to the child's own host.
  EXPECT_EQ(countOf(tools(), "__workflow_flowback_run"), 1);
  e = entry();
  EXPECT_EQ(str(get(e, "status")), "applied");
  EXPECT_EQ(str(get(e, "reply")), "Done.");
  EXPECT_EQ(toJSON(get(e, "attempts")), "2");
  // The dead driver's token can no longer record anything.
  Value late = J(R"({"status":"applied","reply":"twice"})");
  set(late, "run_id", kRun);
  set(late, "delivery_id", std::string("workflow:") + kRun + ":1");
  set(late, "ownership_token", std::string(base::TrimSpace(dead_token)));
  auto st = openStore(state_);
  // Same run and delivery as the applied entry, so the old token is what sets this receipt apart
  // from the one that was accepted.
  EXPECT_EQ(toJSON(*(*st)->call("receipt", late)), "false");
  EXPECT_EQ(str(get(entry(), "reply")), "Done.");
}

}  // namespace
}  // namespace molvek::workflow
