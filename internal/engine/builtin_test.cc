// The method table each mode gets, and the run handler wiring behind the run entries.
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/agenthost/services.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/engine/engine.h"
#include "internal/engine/engine_test_util.h"
#include "internal/hooks/run_store.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/sandbox/write_layer.h"

namespace molvek::engine {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::Line;
using testing::Req;

// Keeps the names of a call's events, from whatever task sends them.
class RecordingSink final : public StreamSink {
 public:
  // Every text_delta closes the signal, and HelloReply streams two of them, so base::Signal has to
  // accept being closed more than once. The name is stored before the signal closes, so a test
  // woken by first_delta already finds text_delta in Names().
  base::Status SendEvent(std::string_view event, const RawJSON&) override {
    std::lock_guard lock(mu_);
    names_.emplace_back(event);
    if (event == "text_delta") first_delta.Close();
    return {};
  }
  // Raw lines are accepted and dropped, so an empty Names() speaks only of SendEvent calls.
  base::Status SendRawEventLine(std::string_view) override { return {}; }
  // Returns a copy made under the lock, so a test can look through it while a run on another
  // thread still adds names.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }
  // Closed at the first text_delta. AgentCancelEndsARunAborted waits on it to know that a run is
  // in the middle of its stream, and closes it itself when the run ends without one.
  base::Signal first_delta;

 private:
  // Mutable because Names() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

// Builds run parameters whose provider is the fake server, so a run's model requests end up in
// api.server().Requests(). The %s slots carry no quotes of their own because QuoteJSON supplies
// them: session "s1" becomes "session_id":"s1".
std::string RunParams(const testutil::FakeAnthropic& api, std::string_view session_id, std::string_view message) {
  return base::Sprintf(
      R"({"session_id":%s,"message":%s,"provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
      base::QuoteJSON(session_id), base::QuoteJSON(message), base::QuoteJSON(api.BaseURL()));
}

// A complete reply whose text comes in two pieces, "Hel" and "lo". A test that finds "Hello" in a
// run's response therefore also shows that the deltas were joined. It holds no tool call and stops
// with end_turn.
testutil::FakeReply HelloReply() {
  return testutil::AnthropicStream()
      .MessageStart(10, 1)
      .Text(0, {"Hel", "lo"})
      .MessageDelta("end_turn", 5)
      .MessageStop()
      .Reply();
}

TEST(BuiltinTest, ModelViewMethodsInBothModes) {
  // Declared before the engines here and in the other tests, so it is destroyed after them and the
  // data directory outlives the engine that uses it.
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  for (Engine* engine : {local.get(), stateless.get()}) {
    EXPECT_FALSE(engine->IsStreamingMethod("session.project-model-view"));
    // Req without a third argument sends no params, and the method reports them as null. The null
    // sink is enough because the method does not stream.
    EXPECT_EQ(Line(engine->Dispatch(base::Background(), Req("v", "session.project-model-view"), nullptr).Response),
              R"({"id":"v","error":{"code":-2,"message":"invalid type: null, expected internally tagged enum SessionModelViewParams"}})");
    // The one assistant message has the plain string "x" as its content. The repair drops it and
    // counts it under droppedEmptyAssistant, which leaves an empty list with changed set to true
    // and the other counters at 0.
    EXPECT_EQ(Line(engine
                       ->Dispatch(base::Background(),
                                  Req("r", "session.repair-model-history",
                                      R"({"messages":[{"role":"assistant","content":"x"}]})"),
                                  nullptr)
                       .Response),
              R"({"id":"r","result":{"messages":[],"stats":{"changed":true,"droppedEmptyAssistant":1,"droppedOrphanToolResults":0,"insertedMissingToolResults":0,"normalizedAssistant":0}}})");
  }
}

TEST(BuiltinTest, MethodTableByMode) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  const std::vector<std::string> local_names = local->NativeMethodNames();
  const std::vector<std::string> stateless_names = stateless->NativeMethodNames();
  // These names have to be in both tables. The check is for presence only;
  // CoreStatusListsEachModesMethods compares the full lists.
  for (const char* name : {"ping", "version", "core.status", "agent.run", "prompt.render", "prompt.render-preset",
                           "prompt.render-desktop-slot", "temporal.resolve"}) {
    EXPECT_THAT(local_names, Contains(name));
    EXPECT_THAT(stateless_names, Contains(name));
  }
  EXPECT_FALSE(local->IsStreamingMethod("prompt.render"));
  // With base_prompt as the sole input nothing is added around it, so "b" comes back as the whole
  // system prompt.
  EXPECT_EQ(Line(stateless->Dispatch(base::Background(), Req("p", "prompt.render", R"({"base_prompt":"b"})"), nullptr)
                     .Response),
            R"({"id":"p","result":{"system_prompt":"b"}})");
  EXPECT_FALSE(local->IsStreamingMethod("temporal.resolve"));
  const std::string resolved = Line(
      stateless
          ->Dispatch(base::Background(),
                     Req("t", "temporal.resolve",
                         R"({"text":"tomorrow","reference_time":"2025-03-05T10:00:00","timezone":"Asia/Shanghai"})"),
                     nullptr)
          .Response);
  // Only the start of the result is compared: that "tomorrow" matched, as a relative date. The
  // resolved day itself is not checked here.
  EXPECT_THAT(resolved, HasSubstr(R"({"id":"t","result":{"matched":true,"kind":"Date","scope":"Relative",)"));
  // Local-only names. The stateless engine gets them without params and still answers "unknown
  // method", so the table lookup comes before any look at the parameters.
  for (const char* name :
       {"agent.start", "agent.chat", "tool.list", "tool.execute", "session.load", "session.append-all",
        "python-runtime.prepare", "python-runtime.status", "python-runtime.abandon", "skills.discover", "skills.get"}) {
    EXPECT_THAT(local_names, Contains(name));
    EXPECT_THAT(stateless_names, Not(Contains(name)));
    EXPECT_EQ(Line(stateless->Dispatch(base::Background(), Req("u", name), nullptr).Response),
              base::Sprintf(R"({"id":"u","error":{"code":-1,"message":"unknown method: %s"}})", name));
  }
  EXPECT_TRUE(local->IsStreamingMethod("agent.run"));
  EXPECT_TRUE(local->IsStreamingMethod("agent.chat"));
  EXPECT_FALSE(local->IsStreamingMethod("tool.execute"));
  EXPECT_FALSE(local->IsStreamingMethod("python-runtime.prepare"));
  // %q writes the path as a quoted string, so it stands in the JSON without quotes of its own.
  const std::string bare = base::Sprintf(R"({"cwd":%q})", dir.Path());
  // No python-runtime.prepare has run for this directory, so the status is a successful reply with
  // a null snapshot and not an error.
  EXPECT_EQ(Line(local->Dispatch(base::Background(), Req("r", "python-runtime.status", bare), nullptr).Response),
            R"({"id":"r","result":{"snapshot":null}})");

  // core.status lists the whole table, sorted.
  auto status = base::ParseJSON(Line(local->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response));
  // An assertion that stops the test, because the next lines read through the parsed value.
  ASSERT_TRUE(status);
  std::vector<std::string> listed;
  for (const auto& v : status->at("result").at("native_methods").as_array()) listed.emplace_back(v.as_string());
  // NativeMethodNames and core.status have to agree in order as well as in content, so this fails
  // if either one sorts differently.
  EXPECT_EQ(listed, local_names);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
}

// What core.status lists in each mode, family by family in registration order. A family
// joins these lists when its service lands.
const std::vector<std::string> kCoreMethods = {
    "ping", "version", "core.status", "temporal.resolve", "context.capabilities", "context.schema",
    "pii.capabilities", "prompt.render", "prompt.render-preset", "prompt.render-desktop-slot",
    "session.project-model-view", "session.repair-model-history"};
// Registered in both modes: the two expected lists in CoreStatusListsEachModesMethods each include
// this family.
const std::vector<std::string> kRunEntryMethods = {"agent.run", "hosted.tool_result", "exec_world.provision.respond",
                                                   "hosted.run", "hosted.capabilities", "agent.run.capabilities"};
// Expected in full on a local engine. Three of the names, memory.configure, memory.status and
// mcp.request-tools, exist on a stateless engine too, so the stateless checks below treat them
// apart. A name added here is also tested as unknown in stateless mode unless it is exempted
// there.
const std::vector<std::string> kLocalMethods = {
    "agent.start", "agent.chat",
    // sandbox domains
    "permission.respond", "permission.set_hold", "permission.set_session_approval_policy",
    "permission.set_sandbox_settings", "permission.bind_session_policy", "permission.grant_session",
    "python-runtime.prepare", "python-runtime.status", "python-runtime.abandon", "ocr.status", "ocr.install",
    "ocr.check", "ocr.recognize", "mcp.check", "mcp.request-tools", "mcp.oauth.status", "mcp.oauth.login",
    "mcp.oauth.logout", "tool.close-agent-browser-sessions",
    // tools and images
    "tool.list", "tool.execute", "structured_clarification.respond",
    "structured_clarification.list_pending", "images.save", "images.resolve-ref", "images.delete-conversation",
    // skills
    "skills.discover", "skills.get",
    // sessions
    "session.configure", "session.status", "session.list", "session.exists", "session.load", "plan.state", "session.load-records",
    "session.backfill-record-ids", "session.append", "session.append-all", "session.delivery",
    "session.load-compaction", "session.save-compaction", "session.edit-message", "session.delete-message",
    "session.fork", "session.prompt-history-step", "session.migrate-legacy-store", "session.tokenize-search-query", "session.list-delete-states",
    "session.delete-intent", "session.delete",
    // backups
    "backup.begin-turn", "backup.rollback", "backup.list-turns",
    // memory
    "memory.configure", "memory.status", "memory.local.read", "memory.local.ensure_migrated",
    "memory.local.governance_cleanup", "memory.local.clear_candidates", "memory.local.suppress_candidates",
    "memory.local.write_working_snapshot", "memory.local.migrate_scope",
    // capability registry
    "registry.configure", "registry.status", "registry.list_created_by_session",
    "skills.generated.list", "skills.generated.read", "skills.generated.write", "skills.generated.disable",
    "skills.generated.rollback",
    // child agents
    "sub_agent.list", "sub_agent.stop",
    // agent-host
    "agent.compact", "agent.steer",
    // scheduled jobs
    "cron.configure", "cron.status", "cron.list", "cron.get", "cron.create", "cron.update", "cron.delete",
    "cron.trigger", "cron.import_legacy",
    // hooks and plugins
    "hooks.list", "hooks.set-enabled", "hooks.trust", "plugins.list", "plugins.set-enabled", "plugins.set-setting",
    "plugins.trust", "plugins.resolve-action"};
// Both modes.
const std::vector<std::string> kRunActionMethods = {"plugins.run-action"};

// Joins the families and sorts the result, the order core.status uses: {"b","a"} and {"c"} give a,
// b, c. Duplicates are kept, so a name put in two families appears twice and the comparison with
// the engine's list fails.
std::vector<std::string> Sorted(std::vector<std::vector<std::string>> families) {
  std::vector<std::string> all;
  for (auto& f : families) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Asks the engine through Dispatch, so the list is the one a client would see. A gtest ASSERT
// cannot be used in a function that returns a value, hence the EXPECT followed by an early return
// of an empty list, which then fails the caller's comparison as well.
std::vector<std::string> StatusMethods(Engine& e) {
  auto status = base::ParseJSON(Line(e.Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response));
  EXPECT_TRUE(status);
  std::vector<std::string> listed;
  if (!status) return listed;
  for (const auto& v : status->at("result").at("native_methods").as_array()) listed.emplace_back(v.as_string());
  return listed;
}

TEST(BuiltinTest, CoreStatusListsEachModesMethods) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  // The governance and sync methods of memory serve both modes; stateless engines bind each
  // call to the caller's own manager.
  const std::vector<std::string> memory_methods = {
      "memory.governance.schema", "memory.governance.status", "memory.governance.invalidate",
      "memory.governance.begin_change", "memory.governance.finish_change", "memory.governance.plan",
      "memory.sync.schema", "memory.sync.synchronize", "memory.sync.write",
      "memory.learning.schema", "memory.learning.status", "memory.learning.migrate",
      "memory.learning.capture", "memory.learning.suppress",
      "memory.proposal.list", "memory.proposal.respond", "memory.proposal.undo"};
  // A local engine with a host-call broker has the workflow methods.
  const std::vector<std::string> workflow_methods = {
      "workflow.capabilities", "workflow.list", "workflow.get", "workflow.validate", "workflow.prepare",
      "workflow.execute", "workflow.cancel", "workflow.permission", "workflow.flowback.drive",
      "workflow.outbox.claim", "workflow.outbox.heartbeat", "workflow.outbox.receipt", "workflow.outbox.dispatch",
      "workflow.effects", "workflow.effects.resolve"};
  // The comparison is exact, so a method registered or removed without an edit to these lists
  // fails here, and so does one that lands in the wrong mode.
  EXPECT_EQ(StatusMethods(*local),
            Sorted({kCoreMethods, kRunEntryMethods, kLocalMethods, memory_methods, kRunActionMethods, workflow_methods}));
  // The three names in braces belong to kLocalMethods; the rest of that family must be absent from
  // a stateless engine.
  EXPECT_EQ(StatusMethods(*stateless),
            Sorted({kCoreMethods, kRunEntryMethods, memory_methods, {"memory.configure", "memory.status", "mcp.request-tools"}, kRunActionMethods}));

  // The report itself; a stateless engine without a data directory leaves the key out.
  const std::string report = Line(stateless->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response);
  // The two literals join into one string, so the keys are checked in order and without gaps.
  // agent.run comes first because the list is sorted and a stateless engine has no agent.chat or
  // agent.compact ahead of it.
  EXPECT_THAT(report, HasSubstr(R"({"id":"s","result":{"runtime":"quenlo","core_version":"1.52.2","mode":"stateless",)"
                                R"("transports":["stdio","http"],"native_methods":["agent.run",)"));
  // A local engine says last why its commands get no write layer here (empty when they do).
  EXPECT_THAT(report, Not(HasSubstr(R"("write_layer")")));
  auto local_report = base::ParseJSON(Line(local->Dispatch(base::Background(), Req("s", "core.status"), nullptr).Response));
  ASSERT_TRUE(local_report);
  // A reference into local_report, which has to stay alive for the checks that follow.
  const auto& local_result = local_report->at("result").as_object();
  // boost::json::object keeps its keys in insertion order, so the element before end() is the key
  // that was written last.
  EXPECT_EQ((local_result.end() - 1)->key(), "write_layer");
  // The expected text comes from the same function at run time, so the test holds on machines with
  // a write layer and on those without one.
  EXPECT_EQ((local_result.end() - 1)->value().as_string(), tools::sandbox::WriteLayerUnavailableReason());

  // Names of absent services are unknown, each with the fallback its prefix has.
  struct Unknown {
    // Sent to the local engine with {} as params; line is the full reply expected, not a part of
    // it.
    std::string method;
    std::string line;
  } unknown[] = {
      {"registry.store.list_dirs", R"({"id":"u","error":{"code":-2,"message":"unknown method: registry.store.list_dirs"}})"},
      {"hooks.other", R"({"id":"u","error":{"code":-1,"message":"unknown hooks method: hooks.other"}})"},
      {"plugins.other", R"({"id":"u","error":{"code":-1,"message":"unknown hooks method: plugins.other"}})"},
      {"cron.other", R"({"id":"u","error":{"code":-3,"message":"CRON_ENGINE_NOT_CONFIGURED"}})"},
  };
  // The code depends on the prefix: -2 for registry, -1 for hooks and plugins, which share one
  // message, and -3 for cron. The cron case never reaches a verdict on the name, since no
  // cron.configure came before it.
  for (const Unknown& u : unknown) {
    EXPECT_EQ(Line(local->Dispatch(base::Background(), Req("u", u.method, "{}"), nullptr).Response), u.line);
  }
  // The reply is about a missing field and not an unknown method, which shows that the name
  // reached its own parameter check.
  EXPECT_EQ(Line(local->Dispatch(base::Background(), Req("u", "plan.state", "{}"), nullptr).Response),
            R"({"id":"u","error":{"code":-2,"message":"invalid plan.state params: missing field `session_id`"}})");
  for (const std::string& name : kLocalMethods) {
    // A stateless engine serves these three, so they would not answer "unknown method".
    if (name == "memory.configure" || name == "memory.status" || name == "mcp.request-tools") continue;
    EXPECT_EQ(Line(stateless->Dispatch(base::Background(), Req("u", name, "{}"), nullptr).Response),
              base::Sprintf(R"({"id":"u","error":{"code":-1,"message":"unknown method: %s"}})", name));
  }
}

// Each method of the tool, image, session and backup families answers a valid request and
// refuses a malformed one with its own text; none writes an event.
TEST(BuiltinTest, FamilyMethodsAnswerAndRefuse) {
  // One engine serves every case, so state carries over from row to row and the order of the table
  // matters.
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  // Every call uses the id "x" and the same sink. The id shows up in the expected answers, and the
  // sink collects whatever any of the calls might send.
  auto call = [&](std::string method, std::string params) {
    return Line(e->Dispatch(base::Background(), Req("x", std::move(method), std::move(params)), &sink).Response);
  };
  // Creates session s1 with one message. Later rows rely on it: session.exists expects true and
  // session.load expects a total of 1. Without it they would fail for the wrong reason, so the
  // test stops here.
  ASSERT_THAT(call("session.append", R"({"session_id":"s1","message":{"role":"user","content":"hi"}})"),
              HasSubstr(R"("result":{"record_id":)"));
  const std::string ws = dir.Path() + "/ws";
  // The backup rows name this directory as their workspace.
  ASSERT_TRUE(base::MkdirAll(ws, 0755));
  // One row for each method. An empty refusal marks a method with no malformed form to test, and
  // its malformed field is then unused. Rows build on earlier ones: session.append-all creates s2,
  // which the last two rows delete, and backup.begin-turn opens the turn t1 that backup.rollback
  // names.
  struct Case {
    std::string method;
    std::string valid;
    std::string answer;  // part of the valid answer
    std::string malformed;
    std::string refusal;  // the error object
  } cases[] = {
      {"tool.list", R"({"kind":"static"})", R"("name":"read")", R"({"kind":7})",
       R"({"code":-2,"message":"invalid params: field kind: expected a string, got a number"})"},
      {"tool.execute", R"({"name":"nope"})", R"("message":"unknown tool: nope")", "{}",
       R"({"code":-2,"message":"missing params.name"})"},
      {"images.save", R"({"conversation_id":"c1","media_type":"image/png","data":"aGk="})", R"("result":{)", "{}",
       R"({"code":-2,"message":"missing params.conversation_id"})"},
      {"images.resolve-ref", R"({"ref":"nothing"})", R"("id":"x")", "", R"({"code":-2,"message":"missing params"})"},
      {"images.delete-conversation", R"({"conversation_id":"c1"})", R"("result":)", "{}",
       R"({"code":-2,"message":"missing params.conversation_id"})"},
      {"session.status", "{}", R"("result":{)", "", ""},
      {"session.list", R"({"page":1,"per_page":5})", R"("result":{)", "", ""},
      {"session.exists", R"({"session_id":"s1"})", R"({"id":"x","result":true})", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.load", R"({"session_id":"s1"})", R"("total":1)", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.load-records", R"({"session_id":"s1"})", R"("result":{)", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.append-all", R"({"session_id":"s2","messages":[{"role":"user","content":"a"}]})", R"("result":)",
       "{}", R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.load-compaction", R"({"session_id":"s1"})", R"("result":)", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.delivery", R"({"session_id":"s1","delivery_id":"d1"})", R"("id":"x")", "{}",
       R"({"code":-2,"message":"session and delivery required"})"},
      {"session.tokenize-search-query", R"({"query":"hello world"})", R"("result":{"tokens":["hello","world"]})",
       R"({"query":7})",
       R"({"code":-2,"message":"missing params.query"})"},
      {"session.list-delete-states", R"({"session_ids":["s1"]})", R"("result":)", R"({"session_ids":"s1"})",
       R"({"code":-2,"message":"invalid params.session_ids: expected array of strings, got string"})"},
      {"session.fork", R"({"session_id":"s1","from_index":0})", R"("new_session_id":)", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.prompt-history-step", R"({"session_id":"s1","direction":"older"})", R"("id":"x")", "[]",
       R"({"code":-2,"message":"missing params.direction"})"},
      {"session.edit-message", R"({"session_id":"s1","index":0,"message":{"role":"user","content":"hey"}})",
       R"("result":)", "{}", R"({"code":-2,"message":"missing params.session_id"})"},
      {"session.configure", "null", R"("result":)", R"({"backend":"local_dir","root":"rel"})",
       R"({"code":-2,"message":"session.configure local_dir requires an absolute root"})"},
      {"backup.begin-turn", base::Sprintf(R"({"workspace":%q,"session_id":"s1","turn_id":"t1"})", ws), R"("result":)",
       "{}", R"({"code":-2,"message":"missing params.turn_id"})"},
      {"backup.list-turns", base::Sprintf(R"({"workspace":%q})", ws), R"("result":)", "", ""},  // never refuses
      {"backup.rollback", base::Sprintf(R"({"workspace":%q,"turn_id":"t1"})", ws), R"("id":"x")", "{}",
       R"({"code":-2,"message":"missing params.turn_id"})"},
      {"session.delete-intent", R"({"session_ids":["s2"]})", R"("result":)", R"({"session_ids":7})",
       R"({"code":-2,"message":"invalid params.session_ids: expected array of strings, got number"})"},
      {"session.delete", R"({"session_id":"s2"})", R"("result":)", "{}",
       R"({"code":-2,"message":"missing params.session_id"})"},
  };
  for (const Case& c : cases) {
    // The valid answer is matched in part only, since replies can hold generated values such as
    // record ids.
    EXPECT_THAT(call(c.method, c.valid), HasSubstr(c.answer)) << c.method;
    if (c.refusal.empty()) continue;  // nothing the method reads can be malformed
    // A refusal is compared as a whole line. For tool.execute with {} that is
    // {"id":"x","error":{"code":-2,"message":"missing params.name"}}.
    EXPECT_EQ(call(c.method, c.malformed), R"({"id":"x","error":)" + c.refusal + "}") << c.method;
  }
  // Checked once at the end, because the shared sink has seen every valid and every malformed
  // call.
  EXPECT_TRUE(sink.Names().empty());
}

TEST(BuiltinTest, ToolMethodsListTheBuiltinTools) {
  testutil::TempDir dir;
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  const std::string list =
      Line(e->Dispatch(base::Background(), Req("t", "tool.list", R"({"cwd":"/"})"), &sink).Response);
  EXPECT_TRUE(sink.Names().empty());  // only the reply, never an event
  EXPECT_THAT(list, HasSubstr(R"("name":"read")"));
  EXPECT_THAT(list, HasSubstr(R"("name":"grep")"));
  // The name is checked before any tool is looked up, so {} is refused as a bad parameter and not
  // as an unknown tool.
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("t", "tool.execute", "{}"), nullptr).Response),
            R"({"id":"t","error":{"code":-2,"message":"missing params.name"}})");
}

TEST(BuiltinTest, HeadlessAgentRunChecksParamsFirst) {
  testutil::TempDir dir;
  auto headless = New({.DataDir = dir.Path(), .Headless = true});
  // Absent params and a JSON null give the general message. Once there is an object, a session_id
  // that is missing, blank or not a string gives the one that names the field: "  " and 7 are
  // treated like {}.
  struct Case {
    std::string params;
    std::string message;
  } cases[] = {
      {"", "missing params"},
      {"null", "missing params"},
      {"{}", "agent.run requires params.session_id"},
      {R"({"session_id":"  "})", "agent.run requires params.session_id"},
      {R"({"session_id":7})", "agent.run requires params.session_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Line(headless->Dispatch(base::Background(), Req("h", "agent.run", c.params), nullptr).Response),
              base::Sprintf(R"({"id":"h","error":{"code":-2,"message":"%s"}})", c.message))
        << c.params;
  }
  // Without the headless flag the same parameters reach the run handler.
  testutil::TempDir dir2;
  // The headless engine is still alive here, so this one works in a data directory of its own.
  auto plain = New({.DataDir = dir2.Path()});
  // Shows only that the headless check was not applied. What the run handler says about {} is left
  // open.
  EXPECT_THAT(Line(plain->Dispatch(base::Background(), Req("h", "agent.run", "{}"), nullptr).Response),
              Not(HasSubstr("agent.run requires params.session_id")));
}

TEST(BuiltinTest, RunHandlerIsWiredFromTheEngine) {
  testutil::TempDir dir;
  auto local = New({.DataDir = dir.Path(), .DefaultWorkspace = dir.Path(), .ProcessEpoch = "epoch-test"});
  // A reference to options held by the engine's run handler, so it is good only while the engine
  // lives.
  const assembly::HandlerOptions& o = local->RunHandler().Options();
  EXPECT_FALSE(o.Stateless);
  EXPECT_EQ(o.DataDir, dir.Path());
  EXPECT_NE(o.SessionStore, nullptr);
  EXPECT_EQ(o.NativeToolExtensions.size(), 4u);  // built-in, sandbox, scheduled-job and bot tools
  // The handler and the engine share one run coordinator. Compared by pointer, since a second
  // coordinator would know nothing of the runs the engine tracks.
  EXPECT_EQ(o.RunLifecycle, local->RunCoord());
  EXPECT_EQ(o.ProcessEpoch(), "epoch-test");
  EXPECT_EQ(o.DefaultWorkspace(), dir.Path());
  // An empty argument falls back to the sessions directory under the data directory.
  EXPECT_EQ(o.ResolveSessionsDir(""), dir.Path() + "/sessions");
  // These callbacks are empty on a stateless engine, and PublishProcessEvent is called below, so a
  // missing one must end the test here.
  ASSERT_TRUE(o.GoBackground);
  ASSERT_TRUE(o.PublishProcessEvent);

  // A run's process events reach every subscriber as Event lines with a null id.
  auto sub = local->SubscribeProcessEvents(4);
  // Published after the subscription, and read with TryRecv, which does not wait: each event must
  // already be in the subscriber's queue when the publishing call returns.
  o.PublishProcessEvent("run.thing", kernel::EventValue::Object({{"a", kernel::EventValue::String("<b>")}}));
  o.OnRunEvent("hook.started", kernel::EventValue::Int(1));
  EXPECT_EQ(**sub.Events->TryRecv(), R"({"id":null,"event":"run.thing","data":{"a":"\u003cb\u003e"}})");
  EXPECT_EQ(**sub.Events->TryRecv(), R"({"id":null,"event":"hook.started","data":1})");
  // A hook event is in the hook-run store before any subscriber sees it.
  ASSERT_NE(local->HookRuns(), nullptr);
  // The run object is passed as raw JSON, and the event line below repeats it byte for byte. The
  // same call also feeds the hook-run store.
  o.OnRunEvent("hook.completed",
               kernel::EventValue::Object({{"run", kernel::EventValue::Raw(base::RawJSON(
                                                       R"({"id":"h1","key":"k","status":"completed","started_at":5})"))}}));
  // at(0) throws when the store is empty, so a hook event that was not recorded fails the test
  // instead of reading past the end.
  EXPECT_EQ(local->HookRuns()->List().at(0).Status, "completed");
  EXPECT_EQ(**sub.Events->TryRecv(),
            R"({"id":null,"event":"hook.completed","data":{"run":{"id":"h1","key":"k","status":"completed","started_at":5}}})");
  sub.Unsubscribe();

  // Built without a data directory: the store and lifecycle pointers are null and the event
  // callbacks empty. Code that reads these options has to allow for that in stateless mode.
  auto stateless = New({.Mode = "stateless"});
  const assembly::HandlerOptions& so = stateless->RunHandler().Options();
  EXPECT_TRUE(so.Stateless);
  EXPECT_EQ(so.SessionStore, nullptr);
  EXPECT_TRUE(so.NativeToolExtensions.empty());
  EXPECT_EQ(so.RunLifecycle, nullptr);
  EXPECT_FALSE(so.PublishProcessEvent);
  EXPECT_FALSE(so.OnRunEvent);
  EXPECT_EQ(stateless->HookRuns(), nullptr);
}

TEST(BuiltinTest, RunStartedWhileDrainingIsRefused) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  api.SetReply(HelloReply());
  auto e = New({.DataDir = dir.Path()});
  // No run is active, so there is nothing to wait for, but the engine stays in its draining state
  // and turns away what comes after.
  e->DrainActiveRuns(base::Background(), "user_restart", 1);
  for (const char* method : {"agent.run", "agent.start", "agent.chat"}) {
    DispatchOutcome out = e->Dispatch(base::Background(), Req("r", method, RunParams(api, "s1", "hi")), nullptr);
    // agent.chat normally ends without a reply. A refusal happens before any stream exists, so it
    // has to arrive as an ordinary error or the caller would hear nothing.
    EXPECT_FALSE(out.NoTerminalResponse) << method;
    EXPECT_EQ(Line(out.Response), R"({"id":"r","error":{"code":-3,"message":"engine is draining for restart"}})")
        << method;
  }
  // The refusal comes before any request to the model, although a reply was ready.
  EXPECT_TRUE(api.server().Requests().empty());
}

TEST(BuiltinTest, AgentChatStreamsAndWritesNoReply) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  api.SetReply(HelloReply());
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  DispatchOutcome out = e->Dispatch(base::Background(), Req("c", "agent.chat", RunParams(api, "s1", "hi")), &sink);
  // The outcome flag tells the caller to write no line for this request; the sink has already
  // carried the whole run, from agent_start to agent_end.
  EXPECT_TRUE(out.NoTerminalResponse) << Line(out.Response);
  const auto names = sink.Names();
  EXPECT_THAT(names, Contains("agent_start"));
  EXPECT_THAT(names, Contains("text_delta"));
  EXPECT_THAT(names, Contains("agent_end"));

  // One that fails before its run answers the error as usual.
  DispatchOutcome bad = e->Dispatch(base::Background(), Req("c", "agent.chat", R"({"messages":"x"})"), &sink);
  // The flag depends on how the call went and not on the method's name, so a caller has to look at
  // it after each dispatch.
  EXPECT_FALSE(bad.NoTerminalResponse);
  EXPECT_THAT(Line(bad.Response), HasSubstr(R"("error":{"code":-2,)"));
}

TEST(BuiltinTest, AgentCancelEndsARunAborted) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  base::Signal release;
  // The stream sends "par" and then hangs until release closes. The run cannot finish by itself in
  // the meantime, so an end seen before that must come from the cancel.
  api.SetReply(testutil::AnthropicStream().MessageStart().Text(0, {"par"}).Stall(release).MessageStop().Reply());
  auto e = New({.DataDir = dir.Path()});
  RecordingSink sink;
  DispatchOutcome out;
  std::atomic<bool> finished{false};
  // Dispatch blocks until the run ends, so it needs its own thread. The lambda uses the locals
  // above by reference; the jthread is declared last, so it is joined before any of them is
  // destroyed, even when an assertion leaves the test early.
  std::jthread run([&] {
    out = e->Dispatch(base::Background(), Req("r1", "agent.run", RunParams(api, "s1", "hi")), &sink);
    // Set after out is written and before the signal closes. A waiter woken by an early end
    // therefore sees finished as true, and can then read out without a race.
    finished = true;
    sink.first_delta.Close();  // a run that ends early must not leave the test waiting
  });
  sink.first_delta.Wait();
  // The response is streamed into the message only on failure, that is, when finished is true and
  // the other thread is done with out.
  ASSERT_FALSE(finished) << Line(out.Response);
  EXPECT_EQ(e->ActiveRuns().size(), 1u);
  // The target is the request id of the run, "r1", and not its session id. The cancel is sent from
  // this thread while the first Dispatch is still blocked.
  EXPECT_EQ(Line(e->Dispatch(base::Background(), Req("c", "agent.cancel", R"({"target_id":"r1"})"), nullptr).Response),
            R"({"id":"c","result":"cancelled"})");
  // Joined before release closes, which proves that the cancel ends the run even though the
  // provider's stream is still stalled. With the two lines swapped, the run could end normally and
  // the test would show less.
  run.join();
  release.Close();
  // An aborted run still answers its request, with a result that carries the end reason. Reading
  // out is fine now that the thread has been joined.
  EXPECT_THAT(Line(out.Response), HasSubstr(R"("end_reason":"aborted")"));
  EXPECT_TRUE(e->ActiveRuns().empty());
  // The run's event binding went with it.
  EXPECT_EQ(e->AgentHost()->BindingCount(), 0u);
}

// Both modes build the agent-host services and publish them until Close; the dispatcher hands
// them the sideband answers (a headless engine takes the byte-compatible gate path); no run
// leaves its event binding behind, however it ends.
TEST(BuiltinTest, AgentHostServicesAndRunBindings) {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  // Handed out in order: local's r1 gets the first Hello, stateless's r1 the 400 error, and
  // local's r2 the second Hello. The headless engine starts no run, and r3 is refused before it
  // needs a reply.
  api.SetReplies({HelloReply(), testutil::AnthropicErrorReply(400, "invalid_request_error", "bad"), HelloReply()});
  auto headless = New({.DataDir = dir.Path(), .Headless = true});
  auto local = New({.DataDir = dir.Path()});
  auto stateless = New({.Mode = "stateless"});
  // Each engine publishes its services when it is built, and the latest one wins. Here that is the
  // stateless engine, so the order of the three lines above matters.
  EXPECT_EQ(agenthost::Global(), stateless->AgentHost());
  // Sends the same answer to either engine, so a difference in the reply comes from the path
  // alone: the headless engine looks the request id up and reports it as unknown, while the local
  // one rejects the parameters.
  const auto gate = [](Engine& e) {
    return Line(e.Dispatch(base::Background(), Req("g", "tool.gate.respond", R"({"request_id":""})"), nullptr).Response);
  };
  EXPECT_EQ(gate(*headless), R"({"id":"g","error":{"code":-2,"message":"unknown tool gate request: "}})");
  EXPECT_EQ(gate(*local), R"({"id":"g","error":{"code":-2,"message":"invalid tool.gate.respond params"}})");
  EXPECT_EQ(Line(local->Dispatch(base::Background(), Req("s", "sub_agent.start.respond", "{}"), nullptr).Response),
            R"({"id":"s","error":{"code":-2,"message":"invalid sub_agent.start.respond params"}})");

  // The order of the engines decides who meets the provider error, so it has to match the order of
  // the replies above.
  for (Engine* e : {local.get(), stateless.get()}) {
    RecordingSink sink;
    const std::string ok = Line(e->Dispatch(base::Background(), Req("r1", "agent.run", RunParams(api, "s1", "hi")), &sink).Response);
    // Holds for both outcomes: the run that fails with the provider's 400 still reports an end
    // reason.
    EXPECT_THAT(ok, HasSubstr(R"("end_reason")"));
    EXPECT_EQ(e->AgentHost()->BindingCount(), 0u) << ok;
  }
  RecordingSink sink;
  EXPECT_THAT(Line(local->Dispatch(base::Background(), Req("r2", "agent.run", RunParams(api, "s1", "hi")), &sink).Response),
              HasSubstr("Hello"));
  // Neither a session nor a provider is given, yet the complaint is about the gate, so that
  // setting is checked before them. This covers a call that fails before its run gets going.
  EXPECT_THAT(Line(local->Dispatch(base::Background(), Req("r3", "agent.run", R"({"host_tool_gate":{"before":"all"}})"),
                                   &sink)
                       .Response),
              HasSubstr(R"({"code":-2,"message":"invalid host_tool_gate.before: )"));
  EXPECT_EQ(local->AgentHost()->BindingCount(), 0u);

  (void)stateless->Close(base::Background());
  EXPECT_EQ(agenthost::Global(), nullptr);
}

}  // namespace
}  // namespace molvek::engine
