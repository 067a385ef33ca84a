/*
 * Exercises sub_agent delegation through table rows, a scripted child runner and real threads. The
 * tool tests share a fixture whose fake runner records start requests and registers children in
 * the registry, so list, stop and followup read state that earlier calls left behind. The
 * concurrency test does the same from several parent threads while children finish on threads of
 * their own. The last test plays the host: it blocks a question on another thread and answers it
 * through the sideband, checking which answers are refused and which one releases the waiter.
 */
#include "internal/agenthost/subagent_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agenthost/agenthost_test_util.h"
#include "internal/agenthost/services.h"
#include "internal/base/json_reader.h"

namespace molvek::agenthost {
namespace {

// Both the dereference and as_object need text that holds a valid JSON object, so pass only object
// literals; an array or a scalar makes as_object throw.
boost::json::object obj(std::string_view text) { return base::ParseJSON(text)->as_object(); }

// Each row gives the child, parent and parent run objects plus the requested names, then the
// expected error and the child as it must look afterwards.
TEST(FilterNestedChildTools, Table) {
  struct row {
    std::string child, parent, parent_run;
    std::vector<std::string> requested;
    std::string err, after;
  };
  // Rows four and five differ only in desktop_tool_order. The string "true" does not count, so the
  // child's own tool_order of read refuses grep; the boolean true lets the parent's tool_order
  // admit it. In the last row ask_user_question survives in native_tools without being requested,
  // the number 3 and the unrequested names are dropped, extra_tools keeps only the object named
  // read, and the malformed only_tools string is replaced by the requested list.
  const std::vector<row> rows = {
      {R"({})", "{}", "{}", {"read", "grep"}, "", R"({"only_tools":["read","grep"]})"},
      {R"({})", "{}", "{}", {"ask_user_question"}, "Unknown child tools: ask_user_question", "{}"},
      {R"({})", "{}", "{}", {"sub_agent", "read", "emit_skill"}, "Unknown child tools: sub_agent, emit_skill", "{}"},
      {R"({"tool_order":["read"]})", R"({"tool_order":["grep"]})", R"({"desktop_tool_order":"true"})", {"grep"},
       "Unknown child tools: grep", R"({"tool_order":["read"]})"},
      {R"({"tool_order":["read"]})", R"({"tool_order":["grep"]})", R"({"desktop_tool_order":true})", {"grep"}, "",
       R"({"tool_order":["read"],"only_tools":["grep"]})"},
      {R"({"native_tools":["ask_user_question","x",3,"read"],"extra_tools":[{"name":"read"},{"name":"y"},"read"],"only_tools":"keep"})",
       "{}", "{}", {"read"}, "",
       R"({"native_tools":["ask_user_question","read"],"extra_tools":[{"name":"read"}],"only_tools":["read"]})"},
  };
  for (const row& r : rows) {
    boost::json::object child = obj(r.child);
    EXPECT_EQ(FilterNestedChildTools(child, obj(r.parent), obj(r.parent_run), r.requested), r.err) << r.child;
    // The same object is compared after the call because the filter edits it in place; on a
    // refusal it must still equal the input.
    EXPECT_EQ(*base::MarshalJSONValue(child), r.after) << r.child;
  }
}

// The tools of a host-prepared child, each row one prepare result's tool lists.
TEST(BuildNativeSubAgentChildTools, Table) {
  struct namedTool : tools::Tool {
    std::string name;
    explicit namedTool(std::string n) : name(std::move(n)) {}
    tools::ToolSpec Spec() const override { return {.Name = name}; }
    tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return {}; }
  };
  // Collects the session passed at each factory call, so a row can check how often the tool was
  // built as well as its result.
  std::vector<std::string> asked_for;
  SubAgentToolOptions with_ask{.AskUserQuestion = [&](const std::string& session) -> tools::ToolPtr {
    asked_for.push_back(session);
    return std::make_shared<namedTool>("ask_user_question");
  }};
  const SubAgentToolOptions without_ask;
  struct row {
    const SubAgentToolOptions* opts;
    std::vector<std::string> descriptors, natives, requested;
    std::vector<std::string> names;
    std::string err;
  };
  // Requesting b filters the descriptors but leaves the native ask_user_question in place, and
  // naming that tool twice yields it once. With nope before emit_skill the error names emit_skill,
  // so forbidden names are looked for ahead of unknown ones. An error also returns no tools, even
  // when descriptor a was acceptable.
  const std::vector<row> rows = {
      {&with_ask, {"a", "b"}, {"ask_user_question", "ask_user_question"}, {"b"}, {"b", "ask_user_question"}, ""},
      {&with_ask, {"a"}, {"nope"}, {}, {}, "unknown native tool: nope"},
      {&with_ask, {}, {"nope", "emit_skill"}, {}, {}, "child native_tools must not include emit_skill"},
      {&with_ask, {}, {"ask_user_question", "sub_agent"}, {}, {}, "child native_tools must not include sub_agent"},
      {&without_ask, {"a"}, {"ask_user_question"}, {}, {}, "unknown native tool: ask_user_question"},
  };
  for (const row& r : rows) {
    asked_for.clear();
    std::vector<tools::ToolDescriptor> ds;
    for (const std::string& d : r.descriptors) ds.push_back({.Name = d});
    auto [got, err] = buildNativeSubAgentChildTools(ds, r.natives, r.requested, "kid", *r.opts, nullptr);
    EXPECT_EQ(err, r.err) << r.natives.size();
    std::vector<std::string> names;
    for (const tools::ToolPtr& t : got) names.push_back(t->Spec().Name);
    EXPECT_EQ(names, r.names) << err;
    const bool asks = std::find(r.names.begin(), r.names.end(), "ask_user_question") != r.names.end();
    // A successful row must call the factory exactly once with the child session. In the row
    // pairing ask_user_question with sub_agent the list must be empty: the refusal comes before
    // anything is built.
    EXPECT_EQ(asked_for, asks ? std::vector<std::string>{"kid"} : std::vector<std::string>{}) << err;
  }
}

// Stands in for the engine's native runner. The callback captures this and is stored in the
// services, so the fixture must stay in place and outlive each call made through its tools.
struct toolFixture {
  std::shared_ptr<Services> s = NewServices(nullptr);
  std::vector<SubAgentStartRequest> starts;
  std::string startErr;
  toolFixture() {
    // The parent must carry the same ids, r1 and s1, that tool() passes, because spawned children
    // are recorded under that parent.
    s->SubAgentRegistry->BeginParentRun("r1", "s1");
    s->NativeSubAgentAsync = [this](const base::Context&, const std::string& key, const SubAgentStartRequest& req)
        -> std::pair<boost::json::object, std::string> {
      // Recorded before the failure check, so starts also counts attempts that fail through
      // startErr.
      starts.push_back(req);
      if (!startErr.empty()) return {{}, startErr};
      // A followup keeps its child's id, while a new spawn is numbered by the requests seen so
      // far. The first spawn is c1 and the second c2; a followup to c2 is the third request yet
      // stays c2.
      const std::string id = req.Continuation ? req.Continuation->ChildID : "c" + std::to_string(starts.size());
      boost::json::object res{{"child_id", id}, {"child_session_id", "s1-sub-" + id}, {"status", "starting"}};
      // The dispatch key ties this start to the name reserved for it; only after that is the
      // child's run begun under the same run id.
      auto [reader, err] = s->SubAgentRegistry->AttachStart("r1", key, res, "run-" + id, std::nullopt);
      if (!err.empty()) return {{}, err};
      s->SubAgentRegistry->BeginChildRun("r1", id, "s1", "s1-sub-" + id, "run-" + id, nullptr);
      return {{{"child_id", id}, {"child_session_id", "s1-sub-" + id}, {"name", req.Name}, {"status", "running"}}, ""};
    };
  }
  tools::ToolPtr tool(bool async) {
    return NewSubAgentTool({.Services = s, .ParentRequestID = "r1", .ParentSessionID = "s1", .AsyncMode = async});
  }
};

// Failures must arrive as tool results rather than as r.error, so the helper checks that and marks
// them with an ERR prefix the tables can match.
std::string run(const tools::ToolPtr& t, std::string_view input) {
  auto r = t->Execute(base::Background(), {.ID = "t", .Name = "sub_agent", .Input = base::RawJSON(std::string(input))});
  EXPECT_FALSE(r.error);
  return std::string(tools::IsError(r.result) ? "ERR " : "") + tools::AsText(r.result);
}

TEST(SubAgentTool, InputsAndAsyncActions) {
  toolFixture f;
  auto t = f.tool(true);
  // Pins the byte length of both input schemas, which differ by mode; an edit to either that
  // changes its length must update the number here.
  EXPECT_EQ(t->Spec().InputSchema.view().size(), 198u);
  EXPECT_EQ(f.tool(false)->Spec().InputSchema.view().size(), 156u);
  // One hundred three-byte characters make 300 bytes, which shows that the name limit counts
  // characters: this name is accepted, and one more x makes 101 and is refused.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\u4e2d";
  // The rows run in order against one registry, so their position matters. An input without action
  // is checked as a synchronous task even on the asynchronous tool. The numeric name 1e6 becomes
  // the text 1e+06, and spawning it again answers the existing c2. After stop, c2 still refuses a
  // followup because its result has not been delivered.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[1]", "ERR invalid sub_agent input: expected an object"},
      {R"({"action":"Spawn"})", "ERR action must be spawn, list, followup or stop"},
      {R"({"task":"  "})", "ERR sub_agent needs a non-empty task."},
      {R"({"action":"spawn","name":""})", "ERR spawn requires a unique name of 1\u2013100 characters"},
      {R"({"action":"spawn","name":")" + hundred + "x\"}", "ERR spawn requires a unique name of 1\u2013100 characters"},
      {R"({"action":"spawn","name":"w","prompt":""})", "ERR prompt must contain 1\u2013131072 bytes"},
      {R"({"action":"list"})", "[]"},
      {R"({"action":"spawn","name":")" + hundred + R"(","prompt":"go"})",
       R"({"id":"c1","name":")" + hundred + R"(","status":"running"})"},
      {R"({"action":"spawn","name":1e6,"prompt":"go"})", R"({"id":"c2","name":"1e+06","status":"running"})"},
      {R"({"action":"spawn","name":1e6,"prompt":"again"})", R"({"id":"c2","name":"1e+06","status":"running"})"},
      {R"({"action":"stop"})", "ERR stop requires id"},
      {R"({"action":"stop","id":"elsewhere"})", "ERR unknown child id for this parent task"},
      {R"({"action":"stop","id":"c2"})", R"({"ok":true})"},
      {R"({"action":"followup","id":"c2","prompt":"more"})",
       "ERR followup requires an idle child whose previous result was delivered"},
  };
  for (const auto& [input, want] : rows) EXPECT_EQ(run(t, input), want) << input;
  EXPECT_EQ(f.starts.size(), 2u) << "a repeated name starts nothing";
  (void)f.s->SubAgentRegistry->collect("r1");
  // The collect call just above delivers the stopped child's result, so the followup refused in
  // the table now succeeds and keeps id c2.
  EXPECT_EQ(run(t, R"({"action":"followup","id":"c2","prompt":"more"})"), R"({"id":"c2","name":"1e+06","status":"running"})");
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(f.starts.back().Continuation);
  EXPECT_EQ(f.starts.back().Continuation->ChildSessionID, "s1-sub-c2");
  EXPECT_EQ(run(t, R"({"action":"list"})"),
            R"([{"id":"c1","session_id":"s1-sub-c1","name":")" + hundred +
                R"(","status":"running"},{"id":"c2","session_id":"s1-sub-c2","name":"1e+06","status":"running"}])");
  // A failed start leaves no reservation.
  f.startErr = "no LLM provider credentials configured for sub_agent";
  EXPECT_EQ(run(t, R"({"action":"spawn","name":"z","prompt":"go"})"), "ERR " + f.startErr);
  EXPECT_EQ(f.s->SubAgentRegistry->listForParentRequest("r1")->size(), 2u);
  // History entries of children that are not live are appended read-only.
  f.s->SubAgentHistory = [](const base::Context&, const std::string&, const std::string&)
      -> base::Result<std::vector<SubAgentHistoryEntry>> {
    // The history holds one id that is also live, c1, and one that is not. The latter comes last
    // in the list, with its Title reported as name.
    return std::vector<SubAgentHistoryEntry>{{.ID = "c1", .SessionID = "s1-sub-c1", .Title = "dup", .Status = "completed"},
                                             {.ID = "old", .SessionID = "s1-sub-old", .Title = "Old", .Status = "interrupted"}};
  };
  EXPECT_THAT(run(t, R"({"action":"list"})"),
              ::testing::EndsWith(R"({"read_only":true,"id":"old","session_id":"s1-sub-old","name":"Old","status":"interrupted"}])"));
}

TEST(SubAgentTool, SyncTaskThroughTheNativeRunner) {
  toolFixture f;
  NativeSubAgentSyncRequest seen;
  f.s->NativeSubAgentSync = [&](const base::Context&, const NativeSubAgentSyncRequest& r) -> std::pair<std::string, std::string> {
    seen = r;
    return {"child says hi", ""};
  };
  auto t = f.tool(false);
  // The number 7 and the empty string in tools are skipped rather than refused, leaving only read.
  EXPECT_EQ(run(t, R"({"task":"say hi","tools":["read",7,""]})"), "child says hi");
  // The id counter is shared by the whole process, so the number depends on what ran earlier. The
  // test reads it after the nine characters of the prefix and expects the child id to be the next
  // one: a name of subagent-4 goes with subagent-5.
  const int n = std::stoi(seen.Name.substr(9));
  EXPECT_EQ(seen.ChildID, "subagent-" + std::to_string(n + 1));
  EXPECT_EQ(seen.AgentID, "");
  EXPECT_EQ(seen.Tools, std::vector<std::string>{"read"});
  EXPECT_EQ(run(NewSubAgentTool({}), R"({"task":"x"})"), "ERR sub_agent host brokers unavailable");
}

// Many parents spawn through their tools while children finish on their own threads: each
// outcome reaches its parent once, and no emit binding or parent record is left.
TEST(SubAgentTool, ConcurrentParentsLeaveNothingBehind) {
  auto s = NewServices(nullptr);
  // Guards finishers, which the runner appends to from several parent threads at once.
  std::mutex mu;
  std::vector<std::thread> finishers;
  s->NativeSubAgentAsync = [&](const base::Context&, const std::string& key, const SubAgentStartRequest& req)
      -> std::pair<boost::json::object, std::string> {
    const std::string id = req.ParentRequestID + "-" + req.Name;
    boost::json::object res{{"child_id", id}, {"child_session_id", "sess-" + id}};
    auto [reader, err] = s->SubAgentRegistry->AttachStart(req.ParentRequestID, key, res, "run-" + id, std::nullopt);
    if (!err.empty()) return {{}, err};
    std::lock_guard lock(mu);
    // The thread outlives the runner call, so it holds its own copies of the services pointer and
    // the ids.
    finishers.emplace_back([s, id, parent = req.ParentRequestID] {
      s->SubAgentRegistry->BeginChildRun(parent, id, "", "sess-" + id, "run-" + id, nullptr);
      s->SubAgentRegistry->MarkChildFinished("sess-" + id, "run-" + id, "completed", id);
    });
    // Reports running although the finisher may already have marked the child completed; either
    // order must still deliver the outcome once.
    return {{{"child_id", id}, {"status", "running"}}, ""};
  };
  constexpr int kParents = 12, kChildren = 4;
  std::atomic<int> delivered{0};
  std::vector<std::thread> parents;
  for (int p = 0; p < kParents; ++p) {
    parents.emplace_back([&, p] {
      const std::string id = "r" + std::to_string(p);
      auto emit = [](std::string_view, const base::RawJSON&) { return base::OkStatus(); };
      // The token identifies this binding and is needed again for UnbindEmit at the end.
      const std::uint64_t token = s->BindEmit(id, emit);
      s->SubAgentRegistry->SetParentEmit(id, emit);
      s->SubAgentRegistry->BeginParentRun(id, "s" + std::to_string(p));
      auto tool = NewSubAgentTool({.Services = s, .ParentRequestID = id, .ParentSessionID = "s" + std::to_string(p), .AsyncMode = true});
      parentFollowUp follow(s->SubAgentRegistry, id);
      for (int c = 0; c < kChildren; ++c) {
        EXPECT_THAT(run(tool, R"({"action":"spawn","name":"n)" + std::to_string(c) + R"(","prompt":"go"})"),
                    ::testing::HasSubstr("running"));
      }
      int got = 0;
      base::Signal never;
      // Counts messages batch by batch and sleeps only while the batch says children are
      // outstanding. The never signal is not raised, so only the registry can end a wait.
      for (;;) {
        kernel::FollowUpBatch b = follow.Collect();
        got += static_cast<int>(b.Messages.size());
        if (!b.Waiting) break;
        follow.Wait(never);
      }
      // One more collect after the loop would expose an outcome delivered late or twice, since the
      // total must match exactly.
      got += static_cast<int>(follow.Collect().Messages.size());
      delivered += got;
      s->SubAgentRegistry->endParentRun(id, false);
      s->UnbindEmit(id, token);
    });
  }
  // Parents are joined first because only their threads append to finishers; after that the vector
  // is stable and can be walked without the lock.
  for (auto& t : parents) t.join();
  for (auto& t : finishers) t.join();
  // 12 parents with 4 children each must give exactly 48 messages: fewer means a lost outcome,
  // more a repeated one.
  EXPECT_EQ(delivered.load(), kParents * kChildren);
  EXPECT_EQ(s->BindingCount(), 0u);
  EXPECT_EQ(s->SubAgentRegistry->ParentCount(), 0u);
}

// The host's answers to sub_agent.start: strict parameters and result, recorded in the registry.
TEST(SubAgentQuestions, StartAnswersAreStrictAndPrepareAnswersLenient) {
  auto s = NewServices(nullptr);
  // Process-wide state, so the test clears it at its end to keep this instance from reaching later
  // tests.
  SetGlobal(s);
  s->SubAgentRegistry->BeginParentRun("r1", "s1");
  auto key = s->SubAgentRegistry->ReserveSpawn("r1", "w").dispatchKey;
  // StartSubAgent blocks until the host answers, so it runs on its own thread, and the test waits
  // for the pending count to rise before it responds.
  auto asked = std::async(std::launch::async, [&] {
    return s->StartSubAgent(base::Background(), key, {.ParentSessionID = "s1", .ParentRequestID = "r1", .Name = "w", .Task = "t1"});
  });
  while (s->SubAgentStart->PendingCount() == 0) std::this_thread::yield();
  auto answer = [&](std::string_view method, std::string params) {
    return answerText(s->HandleSideband(respondRequest(std::string(method), std::move(params))).first);
  };
  const std::string m = "sub_agent.start.respond";
  EXPECT_EQ(answer(m, R"({"request_id":"sub-agent-start-1","result":{"child_id":"c","child_session_id":"x","status":"running"},"extra":1})"),
            "-2 invalid sub_agent.start.respond params");
  // The host may not supply task; the final result takes it from the request instead, here t1.
  EXPECT_EQ(answer(m, R"({"request_id":"sub-agent-start-1","result":{"child_id":"c","child_session_id":"x","status":"running","task":"t"}})"),
            "-2 invalid sub_agent.start.respond params");
  EXPECT_EQ(answer(m, R"({"request_id":"sub-agent-start-1","result":{"child_id":"c"},"error":"x"})"),
            "-2 sub_agent.start.respond requires exactly one of result or error");
  EXPECT_EQ(answer(m, R"({"request_id":"sub-agent-start-9","result":{"child_id":"c","child_session_id":"x","status":"running"}})"),
            "-2 unknown sub_agent start request: sub-agent-start-9");
  // The refused answers above left the question pending, so the same request id can still be
  // answered properly.
  EXPECT_EQ(answer(m, R"({"request_id":"sub-agent-start-1","result":{"child_id":"c","child_session_id":"s1-sub-c","status":"running"}})"),
            R"("ok")");
  auto [got, err] = asked.get();
  EXPECT_EQ(err, "");
  EXPECT_EQ(*base::MarshalJSONValue(got, {.sort_keys = true}),
            R"({"child_id":"c","child_session_id":"s1-sub-c","status":"running","task":"t1"})");
  // The test never attaches this child itself: its running entry comes from the start question and
  // its answer.
  EXPECT_EQ(s->SubAgentRegistry->listForParentRequest("r1")->front().Status, "running");

  // A question asked for a principal is answered by that principal only.
  auto key2 = s->SubAgentRegistry->ReserveSpawn("r1", "v").dispatchKey;
  auto owned = std::async(std::launch::async, [&] {
    return s->StartSubAgent(tools::WithCallbackScope(base::Background(), {.RunID = "r1", .Principal = "alice"}), key2,
                            {.ParentSessionID = "s1", .ParentRequestID = "r1", .Name = "v", .Task = "t2"});
  });
  while (s->SubAgentStart->PendingCount() == 0) std::this_thread::yield();
  const std::string valid =
      R"({"request_id":"sub-agent-start-2","result":{"child_id":"d","child_session_id":"s1-sub-d","status":"running"}})";
  // A different principal gets the same text as for an id that does not exist, and the question
  // stays open for alice.
  EXPECT_EQ(answerText(s->HandleSidebandAs("mallory", respondRequest(m, valid)).first),
            "-2 unknown sub_agent start request: sub-agent-start-2");
  EXPECT_EQ(answerText(s->HandleSidebandAs("alice", respondRequest(m, valid)).first), R"("ok")");
  EXPECT_EQ(owned.get().second, "");

  // Prepare: extra keys of the parameters are ignored; the result is strict.
  auto prepared = std::async(std::launch::async, [&] {
    return s->PrepareSubAgent(base::Background(), {.ParentSessionID = "s1", .ParentRequestID = "r1", .ChildAgentRequestID = "subagent-7", .Task = "t"});
  });
  while (s->SubAgentPrepare->PendingCount() == 0) std::this_thread::yield();
  const std::string p = "sub_agent.prepare.respond";
  EXPECT_EQ(answer(p, R"({"request_id":"subagent-prepare-1","result":{"child_session_id":"c","cwd":"/w","zz":1}})"),
            "-2 invalid sub_agent.prepare.respond params");
  EXPECT_EQ(answer(p, R"({"request_id":"subagent-prepare-1","result":{"child_session_id":"c"}})"),
            "-2 invalid sub_agent.prepare.respond params");
  // A negative or fractional max_turns counts as malformed, which leaves the question pending for
  // another answer.
  for (std::string bad : {"-1", "1.5"}) {
    EXPECT_EQ(answer(p, R"({"request_id":"subagent-prepare-1","result":{"child_session_id":"c","cwd":"/w","max_turns":)" + bad + "}}"),
              "-2 invalid sub_agent.prepare.respond params");
  }
  // Zero is well formed but out of range, and unlike the malformed answers it settles the
  // question: the host and the waiting caller both receive the error, so the get below returns.
  EXPECT_EQ(answer(p, R"({"request_id":"subagent-prepare-1","extra":true,"result":{"child_session_id":"c","cwd":"/w","max_turns":0}})"),
            "-2 params.result.max_turns must be greater than zero");
  EXPECT_EQ(prepared.get().second, "params.result.max_turns must be greater than zero");
  SetGlobal(nullptr);
}

}  // namespace
}  // namespace molvek::agenthost
