// Model actors against a scripted agent run: the run emits the events a real run does and waits
// for the gate answers and tool results that the actor hands back; the worker side is a real
// pipe read by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/run.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::J;

constexpr const char* kRun = "dddddddd-2222-4333-8444-555555555555";

// What a scripted run sees of the actor.
struct Script {
  // The fake backend puts answers here with TrySend, and the script takes them out. The helpers
  // below wait without a deadline, so a script may use them only where the actor does send an
  // answer.
  base::Chan<Value> gates{16};
  base::Chan<std::pair<std::string, Value>> tools{16};
  // Called on the actor's runner thread, not on the test's. The channels above are how it meets
  // the thread that handles its events.
  std::function<protocol::Response(const base::Context&, const protocol::Request&, AgentSink&, Script&)> run;
  std::mutex mu;
  std::vector<std::string> requests;

  // Emits an event and, for gates and tools, waits for the actor's answer.
  Value gate(AgentSink& sink, const std::string& data) {
    EXPECT_TRUE(sink.SendEvent("tool.gate", data).has_value());
    auto g = gates.Recv(base::Background());
    return g ? *g : Value();
  }
  Value tool(AgentSink& sink, const std::string& data) {
    EXPECT_TRUE(sink.SendEvent("tool.execute", data).has_value());
    auto t = tools.Recv(base::Background());
    return t ? t->second : Value();
  }
};

// Takes the result as raw text, so a case can hand the actor something that is not JSON.
protocol::Response result(const std::string& json) {
  protocol::Response r;
  r.ID = "s";
  r.Result = base::RawJSON(json);
  return r;
}

const char* kDone = R"({"end_reason":"completed","messages":[{"role":"assistant","content":"done"}]})";

// Three threads meet here: the test thread calls ask and handles events, the runner thread plays
// the script, and worker_ reads the pipe and resolves submits. Host, backend and worker are
// replaced; the journal and the pipe are real.
class WorkflowActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.Join("state");
    dir_path_ = state_ + "/" + kRun;
    auto st = openStore(state_);
    ASSERT_TRUE(st.has_value());
    st_ = std::move(*st);
    ASSERT_TRUE(st_->call("start", J(R"({"run_id":")" + std::string(kRun) + R"(","config":{},"view":{"status":"running"}})")));
    ASSERT_EQ(::mkdir(dir_path_.c_str(), 0700), 0);
    host_ = std::make_shared<testing::FakeHost>();
    // The answers are read from the fixture's fields at each call, so a test can change prepared_,
    // gate_answer_ or tool_answer_ between asks without installing a new host function.
    host_->answer = [this](std::string_view name, std::string_view params) -> HostAnswer {
      if (name == "__workflow_actor_prepare") return {prepared_, false, {}};
      if (name == "__workflow_tool_gate") return {gate_answer_, false, {}};
      (void)params;
      return {tool_answer_, false, {}};
    };
    backend_ = std::make_shared<AgentBackend>();
    backend_->Run = [this](const base::Context& ctx, const protocol::Request& req, AgentSink& sink) {
      {
        std::lock_guard lock(script_.mu);
        script_.requests.push_back(req.Method + " " + std::string(req.Params.view()));
      }
      return script_.run(ctx, req, sink, script_);
    };
    backend_->RespondGate = [this](const Value& reply) -> base::Status {
      // Accepts a reply unless "allow" is false and no "result" comes with it. The refusal goes
      // back through RespondGate's status, and gate in the actor turns it into the error of the
      // ask.
      if (!get(reply, "allow").isBool() || get(reply, "allow").asBool() || has(reply, "result")) {
        (void)script_.gates.TrySend(clone(reply));
        return {};
      }
      return base::Unexpected("tool.gate.respond with allow=false requires a valid result");
    };
    backend_->DeliverTool = [this](std::string_view id, const Value& r) {
      (void)script_.tools.TrySend({std::string(id), clone(r)});
      return true;
    };
    m_ = std::make_shared<Manager>(host_, nullptr, backend_);
    m_->data_dir = dir_.Path();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    writer_ = std::make_unique<base::PipeWriter>(fds[1]);
    reader_fd_ = fds[0];
    rpc_ = std::make_unique<workerRPC>(writer_.get(), io_);
    p_ = *parseExecParams(J(testing::ExecParams(state_, kRun, "/tmp", "node")));
    actors_.m = m_.get();
    actors_.owner = "req-1";
    actors_.p = &p_;
    actors_.dir = dir_path_;
    actors_.rpc = rpc_.get();
    actors_.st = st_.get();
    // Started last, because readWorker uses reader_fd_ and rpc_ from its first line on.
    worker_ = std::thread([this] { readWorker(); });
  }
  // The order matters: readWorker returns only when a read fails or yields nothing, so the sending
  // side is closed before the join, and the descriptor is closed after the thread has stopped
  // using it.
  void TearDown() override {
    rpc_->close();
    worker_.join();
    ::close(reader_fd_);
  }
  // The worker's side: collects every line and answers submits with the next verdict.
  void readWorker() {
    // Reads through a duplicate, so reader_fd_ stays with the fixture, which closes it in
    // TearDown.
    base::PipeReader in(::dup(reader_fd_));
    std::string pending;
    char buf[4096];
    while (true) {
      auto n = in.Read(base::Background(), buf);
      if (!n || *n == 0) return;
      // One read may end in the middle of a line or hold several. After "ab\ncd" the line "ab" is
      // handled and "cd" waits in pending for the rest.
      pending.append(buf, *n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        Value msg = J(line);
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        line_seen_.notify_all();
        if (str(get(msg, "op")) == "submit") {
          // With no verdict queued a submit is accepted, so only tests that need a rejection have
          // to fill verdicts_. Resolving by the message's id is what lets the actor's blocked
          // submit return.
          const std::string verdict = verdicts_.empty() ? R"({"kind":"accept"})" : verdicts_.front();
          if (!verdicts_.empty()) verdicts_.erase(verdicts_.begin());
          rpc_->resolve(str(get(msg, "id")), J(verdict));
        }
      }
    }
  }
  // Folds both outcomes into one string, so a test can compare a value or an "error: ..." text in
  // the same way.
  std::string ask(const std::string& data, const base::Context& ctx = base::Background()) {
    auto r = actors_.ask(ctx, J(data));
    return r ? toJSON(*r) : "error: " + r.error().Message();
  }
  // The ops of the lines read so far, once the reader has read at least `lines` of them (what
  // the actor wrote before its answer may still be in the pipe).
  std::vector<std::string> ops(std::size_t lines = 0) {
    std::unique_lock lock(mu_);
    // Running out of time does not fail here; the lines seen so far are returned, and the caller's
    // comparison shows what is absent. The default of 0 does not wait at all.
    line_seen_.wait_for(lock, std::chrono::seconds(60), [&] { return lines_.size() >= lines; });
    std::vector<std::string> out;
    for (const std::string& l : lines_) out.push_back(str(get(J(l), "op")));
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Reads through a second store opened on the same folder, so the check does not depend on what
  // st_ holds in memory.
  std::string effects() {
    auto st = openStore(state_);
    return toJSON(*(*st)->call("effects", J(R"({"run_id":")" + std::string(kRun) + R"("})")));
  }

  testutil::TempDir dir_;
  std::string state_, dir_path_;
  std::unique_ptr<store> st_;
  std::shared_ptr<testing::FakeHost> host_;
  std::shared_ptr<AgentBackend> backend_;
  std::shared_ptr<Manager> m_;
  Script script_;
  // "read" is the only read-only tool here. A call to "write", or to a name not listed such as
  // "edit", therefore counts as a mutation.
  std::string prepared_ = R"({"tools":[{"name":"read","side_effect":"read_only"},{"name":"write","side_effect":"write"}]})";
  std::string gate_answer_ = R"({"allow":true})";
  std::string tool_answer_ = "tool says hi";
  base::Context io_ = base::Background();
  std::unique_ptr<base::PipeWriter> writer_;
  int reader_fd_ = -1;
  std::unique_ptr<workerRPC> rpc_;
  execParams p_;
  actorRun actors_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable line_seen_;
  std::vector<std::string> lines_;
  std::vector<std::string> verdicts_;
};

const char* kTyped =
    R"({"session_id":"actor-1","instance":{"siteId":"s1","ordinal":0},"persona":{"p":1},)"
    R"("message":{"instructions":"Do it","typed":true,"schema":{"type":"object"}}})";
const char* kPlain =
    R"({"session_id":"actor-1","instance":{"siteId":"s1","ordinal":0},"persona":null,"message":{"instructions":"Do it"}})";

// Walks a typed ask through a rejected result, an accepted one and a late call to "write". The
// first call uses request_id and params, the second execution_id and input, so both spellings of
// an event are covered.
TEST_F(WorkflowActorTest, TypedAskAnsweredBySubmitResult) {
  verdicts_ = {R"({"kind":"reject","violations":["x"]})", R"({"kind":"accept"})"};
  std::vector<Value> answers;
  script_.run = [&](const base::Context&, const protocol::Request&, AgentSink& sink, Script& s) {
    answers.push_back(s.tool(sink, R"({"request_id":"t1","name":"submit_result","params":{"result":{"a":0}}})"));
    answers.push_back(s.tool(sink, R"({"execution_id":"t2","name":"submit_result","input":{"result":{"a":1}}})"));
    answers.push_back(s.tool(sink, R"({"request_id":"t3","name":"write","params":{}})"));
    EXPECT_TRUE(sink.SendEvent("usage", R"({"total_tokens":42})").has_value());
    return result(R"({"end_reason":"Completed","messages":[{"role":"user","content":"q"},)"
                  R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}]})");
  };
  // toolCalls stays 0, as submit_result is not counted and "write" came after the acceptance. The
  // "Completed" of the result matches only after snakeCase, and the image part adds nothing to the
  // text.
  EXPECT_EQ(ask(kTyped), R"({"final_text":"a\nb","stats":{"tokens":0,"toolCalls":0,"turns":1,"worldToolCalls":0}})");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(toJSON(answers[0]),
            R"({"content":[{"text":"Fix the structured result and submit it again: {\"kind\":\"reject\",\"violations\":[\"x\"]}","type":"text"}],"outcome":{"kind":"tool_failure"}})");
  EXPECT_EQ(toJSON(answers[1]), R"({"content":[{"text":"Result accepted. Close briefly.","type":"text"}],"outcome":{"kind":"success"}})");
  EXPECT_EQ(str(get(get(answers[2], "content").array()[0], "text")),
            "The result was already submitted. This task will not run more tools.");
  // The late "write" was turned away before recordEffect, so the journal has no entry.
  EXPECT_EQ(effects(), "[]");
  // Each submit gives progress, submit, progress. The refused "write" gives only its opening
  // progress, as executeTool returns early, and usage gives ask-stats: 3 + 3 + 1 + 1 = 8 lines.
  // Waiting for all eight also makes the look at the last line below reliable.
  EXPECT_EQ(base::JoinStrings(ops(8), ","), "ask-progress,submit,ask-progress,ask-progress,submit,ask-progress,ask-progress,ask-stats");
  EXPECT_EQ(lines().back(),
            R"({"data":{"instance":{"ordinal":0,"siteId":"s1"},"tokens":42,"toolCalls":0,"turns":1,"worldToolCalls":0},"op":"ask-stats"})");
  // The run: agent.start on the actor session with the submit tool and the schema instruction.
  const std::string req = script_.requests.at(0);
  EXPECT_TRUE(req.starts_with("agent.start ")) << req;
  // "agent.start " is 12 characters long; what follows is the JSON of the params.
  const Value params = J(req.substr(12));
  EXPECT_EQ(str(get(params, "surface")), "workflow-actor");
  EXPECT_EQ(str(get(params, "session_id")), "actor-1");
  EXPECT_EQ(toJSON(get(params, "native_tools")), "[]");
  EXPECT_TRUE(get(params, "persist_session").asBool());
  EXPECT_EQ(str(get(params, "message")),
            "Do it\nWhen finished, call submit_result. result must match this JSON Schema: {\"type\":\"object\"}");
  EXPECT_EQ(str(get(get(params, "tools").array().back(), "name")), "submit_result");
  EXPECT_EQ(host_->Calls().at(0),
            R"(req-1 __workflow_actor_prepare {"capability_revision":"rev1","persona":{"p":1},"session_id":"actor-1"})");
}

// Shows which calls are counted, which leave an effect, and how a "run" object changes the
// request. Here "write" has no side_effect at all, which is enough for it to be treated as a
// mutation.
TEST_F(WorkflowActorTest, GatesAndEffects) {
  prepared_ = R"({"tools":[{"name":"read","side_effect":"read_only"},{"name":"write"}],"run":{"max_turns":3,"extra_tools":[]},)"
              R"("actor_prompt":{"system":"Be brief","skills":[{"name":"k","content":"use k"}]}})";
  std::vector<Value> gates;
  script_.run = [&](const base::Context&, const protocol::Request&, AgentSink& sink, Script& s) {
    gates.push_back(s.gate(sink, R"({"request_id":"g1","phase":"before","name":"read","params":{}})"));
    gates.push_back(s.gate(sink, R"({"request_id":"g2","phase":"before","name":"write","params":{}})"));
    gates.push_back(s.gate(sink, R"({"request_id":"g3","phase":"after","name":"write","result":{}})"));
    (void)s.tool(sink, R"({"execution_id":"x1","name":"__context_search","params":{}})");
    (void)s.tool(sink, R"({"execution_id":"x2","name":"edit","params":{"f":1}})");
    return result(kDone);
  };
  // The four calls are g1, g2, x1 and x2. The gate g3 has the phase "after" and is not counted.
  EXPECT_EQ(ask(kPlain), R"({"final_text":"done","stats":{"tokens":0,"toolCalls":4,"turns":1,"worldToolCalls":4}})");
  ASSERT_EQ(gates.size(), 3u);
  // The host's reply carries no id; the actor adds the request_id of the gate it answers.
  EXPECT_EQ(toJSON(gates[0]), R"({"allow":true,"request_id":"g1"})");
  const std::string eff = effects();
  // g2 and x2 are recorded because neither tool is marked read-only. g1 is a listed read-only
  // tool, and x1 escapes through its "__context_" prefix although the list does not name it.
  EXPECT_NE(eff.find(R"("request_id":"g2")"), std::string::npos) << eff;
  EXPECT_NE(eff.find(R"("request_id":"x2")"), std::string::npos) << eff;
  EXPECT_EQ(eff.find(R"("request_id":"g1")"), std::string::npos) << eff;
  EXPECT_EQ(eff.find("x1"), std::string::npos) << eff;
  const Value params = J(script_.requests.at(0).substr(10));
  EXPECT_TRUE(script_.requests.at(0).starts_with("agent.run ")) << script_.requests.at(0);
  EXPECT_EQ(toJSON(get(params, "max_turns")), "3");
  EXPECT_EQ(toJSON(get(params, "system_prompt")), R"({"append":"Be brief\n\nSelected Skill k:\nuse k"})");
  EXPECT_EQ(str(get(get(params, "extra_tools").array().back(), "name")), "submit_result");
  // With a "run" object the actor does not add the empty native_tools list that an agent.start
  // request gets.
  EXPECT_FALSE(has(params, "native_tools"));
  const auto calls = host_->Calls();
  EXPECT_EQ(calls.back(), R"(req-1 __workflow_tool {"capability_revision":"rev1","name":"edit","params":{"f":1},"session_id":"actor-1"})");

  // A refusal without a result is passed on as the host gave it; the broker refuses it.
  gate_answer_ = R"({"allow":false})";
  // Sends the event directly instead of through s.gate, which would wait forever: the backend
  // refuses this reply and puts nothing into gates.
  script_.run = [&](const base::Context&, const protocol::Request&, AgentSink& sink, Script& s) {
    (void)sink.SendEvent("tool.gate", R"({"request_id":"g9","phase":"before","name":"write"})");
    (void)s;
    return result(kDone);
  };
  EXPECT_EQ(ask(kPlain), "error: tool.gate.respond with allow=false requires a valid result");
}

// Each case lists the results of successive runs, the start of the expected answer and the number
// of runs. The prefix comparison lets the "not json" case leave the parser's wording open.
TEST_F(WorkflowActorTest, RetriesAndSettlements) {
  const char* retryable = R"({"end_reason":"error","error":"overloaded","error_retry":{"llm_error_retryable":true}})";
  struct Case {
    const char* name;
    std::vector<std::string> results;
    bool mutate_first;
    std::string want;
    int runs;
  } cases[] = {
      {"retried then done", {retryable, kDone}, false, R"({"final_text":"done")", 2},
      {"three retryable failures", {retryable, retryable, retryable}, false, "error: workflow actor stopped: overloaded", 3},
      {"no retry after a mutation", {retryable, kDone}, true, "error: workflow actor stopped: overloaded", 1},
      {"max turns", {R"({"end_reason":"MaxTurns"})"}, false, "error: workflow actor stopped (max_turns)", 1},
      {"not json", {"nope"}, false, "error: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    script_.requests.clear();
    script_.run = [&](const base::Context&, const protocol::Request&, AgentSink& sink, Script& s) {
      const int n = runs++;
      // The mutation happens in the first run only, so a retry, if one were made, would reach
      // kDone and show up in both the answer and the count.
      if (c.mutate_first && n == 0) (void)s.tool(sink, R"({"execution_id":"m1","name":"write","params":{}})");
      return result(c.results.at(n));
    };
    const std::string got = ask(kPlain);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_EQ(runs.load(), c.runs);
    if (c.runs > 1) {
      // The last request must carry the continuation text in place of "Do it".
      EXPECT_NE(script_.requests.back().find("The previous model response was interrupted by a temporary error"),
                std::string::npos);
    }
  }
  const auto all = lines();
  bool saw = false;
  for (const auto& l : all) {
    // The first failure is attempt 0 in the loop and is reported as 1. Keys appear in sorted order
    // in the written JSON, so the whole line can be compared.
    if (l == R"({"data":{"attempt":1,"instance":{"ordinal":0,"siteId":"s1"},"run_id":")" + std::string(kRun) +
                 R"("},"op":"ask-retrying"})") {
      saw = true;
    }
  }
  EXPECT_TRUE(saw);
  script_.run = [&](const base::Context&, const protocol::Request&, AgentSink&, Script&) {
    protocol::Response r;
    // An error in the protocol response itself, as opposed to a result that ends with "error": its
    // code and message are returned as JSON.
    r.Error = protocol::ErrorBody{-3, "boom"};
    return r;
  };
  EXPECT_EQ(ask(kPlain), R"(error: {"code":-3,"message":"boom"})");
  tool_answer_ = R"({"content":[],"outcome":{"kind":"policy_blocked","reason":"no"}})";
  script_.run = [&](const base::Context&, const protocol::Request&, AgentSink& sink, Script& s) {
    (void)s.tool(sink, R"({"execution_id":"p1","name":"edit","params":{}})");
    return result(kDone);
  };
  // The script receives the blocked answer and still returns kDone, yet the ask fails: the error
  // from executeTool ends the attempt whatever the run reports afterwards.
  EXPECT_EQ(ask(kPlain), "error: Child operation edit was rejected: no");
  // The missing session is found before the host is asked to prepare anything. The missing
  // instructions are found later, while the params are being built, after the tools have been
  // checked.
  EXPECT_EQ(ask(R"({"instance":{},"message":{"instructions":"x"}})"), "error: actor session missing");
  EXPECT_EQ(ask(R"({"session_id":"s","instance":{},"message":{}})"), "error: ask instructions missing");
  prepared_ = "{}";
  EXPECT_EQ(ask(kPlain), "error: actor tools missing");
  // Without a backend the ask is refused before a session slot is taken. actors_.m points to a
  // local from here on, so this has to stay the last use of actors_ in the test.
  Manager bare(host_, nullptr, nullptr);
  actors_.m = &bare;
  EXPECT_EQ(ask(kPlain), "error: WORKFLOW_ACTOR_UNAVAILABLE: native workflow actors require agent.run");
}

// The first half measures how many runs overlap, on one session and then on two; the second half
// cancels a run that is in progress.
TEST_F(WorkflowActorTest, SessionsSerialiseAndCancelAskEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int most = 0;
  int entered = 0;
  script_.run = [&](const base::Context& ctx, const protocol::Request& req, AgentSink&, Script&) {
    std::unique_lock lock(mu);
    ++inside;
    ++entered;
    most = std::max(most, inside);
    cv.notify_all();
    // Runs on different sessions wait for each other; those on one session cannot.
    const bool wait_pair = J(std::string(req.Params.view())).isObject() &&
                           str(get(J(std::string(req.Params.view())), "session_id")) != "actor-1";
    // Runs on x and y hold on until both have entered, which makes the overlap certain instead of
    // a matter of timing. The wait releases mu, so the other run can get in, and the limit of 20
    // seconds keeps a failure from hanging the test.
    if (wait_pair) cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= 2 || ctx.Cancelled(); });
    --inside;
    return result(kDone);
  };
  auto asker = [&](const char* session) {
    return std::thread([&, session] {
      const std::string data = std::string(R"({"session_id":")") + session +
                               R"(","instance":{"siteId":"s","ordinal":0},"message":{"instructions":"x"}})";
      EXPECT_TRUE(ask(data).starts_with(R"({"final_text")"));
    });
  };
  {
    std::thread a = asker("actor-1"), b = asker("actor-1");
    a.join();
    b.join();
    EXPECT_EQ(most, 1);
  }
  // Both threads have been joined, so the counters can be reset without taking mu.
  most = 0;
  entered = 0;
  {
    std::thread a = asker("x"), b = asker("y");
    a.join();
    b.join();
    EXPECT_EQ(most, 2);
  }

  // cancel-ask ends a running turn, without retry.
  std::atomic<int> runs{0};
  // Blocks until the ask's context ends, then returns an error that would normally be retried. The
  // cancellation must win over it, which the count of one run at the end confirms.
  script_.run = [&](const base::Context& ctx, const protocol::Request&, AgentSink&, Script&) {
    ++runs;
    (void)ctx.Done().Wait(base::Background());
    return result(R"({"end_reason":"error","error_retry":{"llm_error_retryable":true}})");
  };
  const Value instance = J(R"({"siteId":"s1","ordinal":0})");
  actors_.cancelAsk(instance);  // nothing in flight: no effect
  // Registers the ask under its instance, which is what makes it reachable for cancelAsk; ask
  // itself does not register anything.
  auto [ask_ctx, finish] = actors_.begin(base::Background(), instance);
  std::string got;
  std::thread t([&, c = ask_ctx] { got = ask(kPlain, c); });
  while (runs.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The members are in the other order than in instance above. The entry is still found, because
  // both are written as the same JSON text.
  actors_.cancelAsk(J(R"({"ordinal":0,"siteId":"s1"})"));
  t.join();
  // cancelAsk has already removed the entry, so erasing it again changes nothing.
  finish();
  EXPECT_EQ(got, "error: workflow actor cancelled or disconnected");
  EXPECT_EQ(runs.load(), 1);
}

TEST(WorkflowActorHelpersTest, SnakeCaseAndFinalText) {
  EXPECT_EQ(snakeCase("MaxTurns"), "max_turns");
  EXPECT_EQ(snakeCase("completed"), "completed");
  EXPECT_EQ(snakeCase("Completed"), "completed");
  EXPECT_EQ(lastAssistantText(J(R"([{"role":"assistant","content":"a"},{"role":"user","content":"u"}])")), "a");
  // Content that is an object, neither text nor a list, gives an empty answer instead of an error.
  EXPECT_EQ(lastAssistantText(J(R"([{"role":"assistant","content":{"x":1}}])")), "");
  EXPECT_EQ(lastAssistantText(J("[]")), "");
}

}  // namespace
}  // namespace molvek::workflow
