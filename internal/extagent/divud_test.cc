// The divud program here is a stand-in written for these tests (testdata/fake_divud.js, a node
// script on npm json-rpc-2.0) that speaks the app-server's JSON-RPC lines.
#include "internal/extagent/divud.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/extagent/manager.h"
#include "internal/extagent/runner_test_util.h"
#include "internal/extagent/test_env_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::extagent {
namespace {

namespace json = boost::json;
using testenv::Recorder;
using testenv::ScopedEnv;

// Used as the program path itself, both in divudClient::start and runDivud and as
// settings.Executable in the detection and manager cases.
const std::string kFake = testenv::testdata("fake_divud.js");

// One scratch folder, message log and script for one run of the server. The member order matters:
// log is built from dir and logEnv from log, and on destruction the environment entries go before
// the folder they point into. The variables belong to the whole process, so a Stand must exist
// before the server is started, and when several are alive the one built last decides which log
// and script a new server gets.
struct Stand {
  testutil::TempDir dir;
  std::string log = dir.Path() + "/log.jsonl";
  ScopedEnv logEnv{"FAKE_DIVUD_LOG", log.c_str()};
  std::optional<ScopedEnv> scriptEnv;
  explicit Stand(const std::string& script = "{}") { scriptEnv.emplace("FAKE_DIVUD_SCRIPT", script.c_str()); }
  // The empty ExternalSessionID makes runDivud open a new thread with thread/start; "sys-1" is the
  // value the approval checks later look for in SessionID.
  RunRequest req() { return {.Agent = "", .Prompt = "do it", .CWD = dir.Path(), .ExternalSessionID = "", .SessionID = "sys-1"}; }
  std::vector<json::object> read() const { return testenv::readLines(log); }
  // The first logged message with this method, or an empty object when there is none yet. The log
  // is read again at each call, so a test can poll with empty() until a message arrives.
  json::object readOf(std::string_view method) const {
    for (json::object& m : read()) {
      // Indexing a mutable object with an absent key inserts a null there, so a line without a
      // method just fails is_string() and is passed over.
      if (m["method"].is_string() && m["method"].as_string() == method) return m;
    }
    return {};
  }
  // The client's answers to the server's requests, by method.
  std::vector<std::string> answers() const {
    std::vector<std::string> out;
    for (json::object& o : testenv::readLog(log)) {
      if (!o.contains("answer")) continue;
      // Without "t" the rest of the line can be compared with a fixed string.
      o.erase("t");
      out.push_back(json::serialize(o));
    }
    return out;
  }
};

// Ids are counted over the whole test, so adding, dropping or moving a call before the id check
// changes the list expected there.
TEST(DivudClient, IdsRepliesAndErrors) {
  Stand s;
  auto c = divudClient::start(base::Background(), kFake, s.dir.Path());
  ASSERT_TRUE(c) << c.error().Message();
  divudClient& client = **c;
  json::value first, second;
  // The call blocks until its reply comes, and that reply is held back until test/second arrives,
  // so it needs a thread of its own. Waiting below until the log shows test/first fixes the order
  // of the ids: 2 for the first call, 3 for the second.
  std::thread t([&] { EXPECT_TRUE(client.call(base::Background(), "test/first", json::value(json::object()), &first)); });
  // The first reply waits for the second call, so the replies come in the opposite order.
  while (s.readOf("test/first").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(client.call(base::Background(), "test/second", std::nullopt, &second));
  t.join();
  EXPECT_EQ(json::serialize(first), R"({"which":"first"})");
  EXPECT_EQ(json::serialize(second), R"({"which":"second"})");

  // A null result pointer is allowed for a caller that does not want the reply's value. The
  // server's code stays readable as a number through the jsonRPCError detail, not just inside the
  // message text.
  auto err = client.call(base::Background(), "test/fail", std::nullopt, nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "divud rpc error (42): bad thing");
  EXPECT_EQ(base::As<jsonRPCError>(err.error())->Code, 42);
  err = client.call(base::Background(), "no/such", std::nullopt, nullptr);
  EXPECT_EQ(err.error().Message(), "divud rpc error (-32601): Method not found");
  // Replies to no pending call, and lines that are no JSON-RPC message, are dropped.
  json::object raw{{"lines", json::array{R"({"jsonrpc":"2.0","id":99,"result":{}})", R"({"jsonrpc":"2.0","id":"7","result":{}})",
                                          "not json", R"({"id":{"x":1},"error":"text"})"}}};
  // The call still succeeds after the stray lines, which shows that none of them ended the client
  // or was taken for its reply. The string id "7" keeps its quotes in the id's text, so it could
  // not match a numeric 7 either.
  EXPECT_TRUE(client.call(base::Background(), "test/raw", json::value(raw), nullptr));

  std::vector<std::string> ids;
  for (json::object& m : s.read()) ids.push_back(m.contains("id") ? json::serialize(m["id"]) : "-");
  // Id 1 is the handshake request and "-" the initialized notification, which carries no id. Then
  // follow test/first 2, test/second 3, test/fail 4, no/such 5 and test/raw 6, so the failed calls
  // use up an id too.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "-", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(json::serialize(s.read()[0]["params"]),
            R"({"clientInfo":{"name":"calvenor","title":"Calvenor","version":"1.0.0"},"capabilities":{"experimentalApi":false}})");
  EXPECT_EQ(json::serialize(s.read()[1]), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
  client.close();

  // How the server ends and the error text that the waiting call must then return.
  struct Exit {
    int code;
    std::string stderr_text, want;
  };
  // With exit status 1 and "boom\n" on stderr the text holds the status and the output without its
  // newline. Status 0 with nothing on stderr has no detail to give, so the general sentence is
  // used.
  for (const Exit& e : std::vector<Exit>{{1, "boom\n", "divud app-server exited: exit status 1: boom"},
                                         {0, "", "divud app-server disconnected unexpectedly"}}) {
    auto c2 = divudClient::start(base::Background(), kFake, s.dir.Path());
    ASSERT_TRUE(c2);
    // The server exits instead of replying, so the pending call has to be released by the end of
    // the output; otherwise it would wait forever on the background context.
    auto st = (*c2)->call(base::Background(), "test/exit",
                          json::value(json::object{{"code", e.code}, {"stderr", e.stderr_text}}), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), e.want);
    // A call made after the end fails at once with the same text, so a caller sees one cause
    // however late it asks.
    EXPECT_EQ((*c2)->call(base::Background(), "test/second", std::nullopt, nullptr).error().Message(), e.want);
  }
  // A program that does not exist fails in start, with the path in the text, before any message is
  // exchanged.
  auto missing = divudClient::start(base::Background(), s.dir.Path() + "/none", s.dir.Path());
  EXPECT_EQ(missing.error().Message(), "divud executable not found: " + s.dir.Path() + "/none");
}

// Checks decodeRPCMessage alone, without a server. An empty ID means that there is nothing to
// answer, so the text of the id must tell a JSON null from values that merely resemble it.
TEST(DivudClient, NullIDIsANotification) {
  struct idCase {
    std::string line, id;
  };
  // A null id gives an empty ID, with or without blanks around it and whether the line holds a
  // method or a result. The number 0 is a real id and stays "0", and the string "null" keeps its
  // quotes, which sets it apart from the bare null.
  const std::vector<idCase> cases = {
      {R"({"jsonrpc":"2.0","id":null,"method":"item/commandExecution/requestApproval","params":{}})", ""},
      {R"({"jsonrpc":"2.0","id": null ,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":0,"method":"m"})", "0"},
      {R"({"jsonrpc":"2.0","id":"null","method":"m"})", "\"null\""},
  };
  for (const idCase& c : cases) {
    std::optional<jsonRPCMessage> m = decodeRPCMessage(c.line);
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->ID, c.id) << c.line;
  }
}

// One script step that makes the server send a notification. params is pasted in as it is, so it
// must already be valid JSON: notify("a", "{}") gives {"notify":"a","params":{}}.
std::string notify(const std::string& method, const std::string& params) {
  return R"({"notify":")" + method + R"(","params":)" + params + "}";
}
// Joins the steps into a script object. extra is pasted after the closing bracket and so must
// start with its own comma: no steps and ,"threadId":" " give {"turn":[],"threadId":" "}.
std::string turnScript(std::initializer_list<std::string> steps, const std::string& extra = "") {
  std::string s = R"({"turn":[)";
  bool first = true;
  for (const std::string& st : steps) {
    s += (first ? "" : ",") + st;
    first = false;
  }
  return s + "]" + extra + "}";
}
// The normal end of a turn. Its id has to be that of the turn the run started, "turn-1" here,
// because an end that names another turn does not finish the run.
const std::string kCompleted = notify("turn/completed", R"({"turn":{"id":"turn-1","status":"completed"}})");

TEST(DivudRunner, OutcomesTable) {
  // err is compared with the error's message, where "" stands for no error. A case that leaves
  // steps empty skips the checks of the reported statuses and of the thread id.
  struct Case {
    std::string name, script, status, output, summary, err;
    std::int64_t tools = 0;
    std::vector<std::string> steps;  // statuses reported, in order, among the tool ones
  };
  // In the first case five of the started items count as tools; the agentMessage and the params
  // that are no object do not. The deltas "Hel" and "lo" join to "Hello" and win over the
  // completed text "fallback", and the failed end of turn-9 is ignored. Without deltas the last
  // completed agentMessage is the output, so "two" and not the later reasoning text. An end with
  // an empty turn id is still taken as the run's own, as the "failed status" case shows.
  for (const Case& c : std::vector<Case>{
           {"streamed text, items and another turn's end",
            turnScript({notify("item/started", R"({"item":{"id":"1","type":"commandExecution","command":"make test"}})"),
                        notify("item/started", R"({"item":{"type":"agentMessage"}})"),
                        notify("item/started", R"({"item":{"type":"mcpToolCall","tool":" search "}})"),
                        notify("item/started", R"({"item":{"type":"webSearch"}})"),
                        notify("item/started", R"({"item":{"type":"fileChange"}})"),
                        notify("item/started", R"({"item":{"type":"commandExecution","command":" "}})"),
                        notify("item/agentMessage/delta", R"({"delta":"Hel"})"),
                        notify("item/agentMessage/delta", R"({"delta":"lo"})"),
                        notify("item/completed", R"({"item":{"type":"agentMessage","text":"fallback"}})"),
                        notify("turn/completed", R"({"turn":{"id":"turn-9","status":"failed"}})"),
                        notify("some/other", R"({"x":1})"), notify("item/started", R"("not an object")"), kCompleted}),
            "completed", "Hello", "Hello", "", 5,
            {"running|Running command: make test", "running|Calling tool: search", "running|Running webSearch",
             "running|Editing files", "running|Running command"}},
           {"the last agent message",
            turnScript({notify("item/completed", R"({"item":{"type":"agentMessage","text":"one"}})"),
                        notify("item/completed", R"({"item":{"type":"agentMessage","text":"two"}})"),
                        notify("item/completed", R"({"item":{"type":"reasoning","text":"three"}})"), kCompleted}),
            "completed", "two", "two", ""},
           {"interrupted", turnScript({notify("turn/completed", R"({"turn":{"id":"turn-1","status":"interrupted"}})")}),
            "cancelled", "", "Divud run interrupted", "context canceled"},
           {"error message",
            turnScript({notify("turn/completed", R"({"turn":{"id":"turn-1","status":"failed","error":{"message":" quota "}}})")}),
            "failed", "", "quota", "quota"},
           // An error text is bounded like the output: head and tail with a note.
           {"long error message",
            turnScript({notify("turn/completed", R"({"turn":{"id":"turn-1","status":"failed","error":{"message":")" +
                                                       std::string(100000, 'q') + R"("}}})")}),
            "failed", "", boundedCopy(std::string(100000, 'q'), kKeptErrorHalf),
            boundedCopy(std::string(100000, 'q'), kKeptErrorHalf)},
           {"failed status", turnScript({notify("turn/completed", R"({"turn":{"id":"","status":"failed","error":null}})")}),
            "failed", "", "Divud turn failed", "divud turn failed"},
           {"server exits", turnScript({R"({"stderr":"gone\n"})", R"({"exit":2})"}), "failed", "", "",
            "divud app-server exited: exit status 2: gone"},
           {"empty thread id", turnScript({}, R"(,"threadId":" ")"), "failed", "", "", "divud returned empty thread id"},
       }) {
    // A new Stand for each case gives the server its own script and keeps the log of one case out
    // of the next.
    Stand s(c.script);
    Recorder rec;
    executorOutcome o = runDivud(base::Background(), kFake, DefaultSettings(), s.req(), rec.hooks());
    EXPECT_EQ(o.Status, c.status) << c.name;
    EXPECT_EQ(o.Output, c.output) << c.name;
    EXPECT_EQ(o.Summary, c.summary) << c.name;
    EXPECT_EQ(o.Err ? o.Err->Message() : "", c.err) << c.name;
    EXPECT_EQ(o.ToolCount, c.tools) << c.name;
    if (!c.steps.empty()) {
      std::vector<std::string> got;
      for (const std::string& st : rec.statuses) {
        // The capital letter matters: "Running" does not match the prefix "running|", so a status
        // that only carries that state is left out and just the tool steps are compared.
        if (st.find("Running") != std::string::npos || st.find("Calling") != std::string::npos ||
            st.find("Editing") != std::string::npos) {
          got.push_back(st);
        }
      }
      EXPECT_EQ(got, c.steps) << c.name;
      EXPECT_EQ(o.ExternalSessionID, "thr-1");
      EXPECT_EQ(rec.sessions, std::vector<std::string>{"thr-1"});
      // The thread is announced before anything else, so its id is known to the hooks even when
      // the turn fails later.
      EXPECT_EQ(rec.events.front(), "status|Divud thread ready: thr-1");
    }
  }
}

// The script sends five server requests before the turn ends, and the answers must come back in
// the same order. Later parts of the test build further Stands while the first is alive, so each
// run uses the script of the newest one.
TEST(DivudRunner, ThreadsSandboxAndServerRequests) {
  Stand s(turnScript(
      {R"({"request":"item/commandExecution/requestApproval","params":{"itemId":"i1","command":"rm -rf build","reason":""}})",
       R"({"request":"item/fileChange/requestApproval","params":{"itemId":"i2","reason":"Edit main.c"}})",
       R"({"request":"item/commandExecution/requestApproval","params":{}})",
       R"({"request":"item/permissions/requestApproval","params":{"permissions":{"network":true}}})",
       R"({"request":"item/tool/call","params":{}})", kCompleted}));
  Recorder rec;
  // Allows only a command that is named, which gives accept for "rm -rf build" and decline for
  // both the file change and the request without a command.
  rec.decide = [](const base::Context&, const ApprovalRequest& r) {
    return ApprovalDecision{.Allow = r.Operation == "commandExecution" && !r.Command.empty()};
  };
  ExternalAgentSettings settings = DefaultSettings();
  // An unknown sandbox mode is not passed to the server; thread/start below shows
  // "workspace-write" in its place.
  settings.SandboxMode = "bogus";
  settings.ApprovalScope = "operation";
  executorOutcome o = runDivud(base::Background(), kFake, settings, s.req(), rec.hooks());
  EXPECT_EQ(o.Status, "completed");
  // The permissions request is answered with an empty set, which grants nothing, and a method that
  // the runner does not know gets the JSON-RPC code for an unknown method. Neither is put to the
  // approval hook, so five requests lead to only three questions.
  EXPECT_EQ(s.answers(), (std::vector<std::string>{
                             R"({"answer":"item/commandExecution/requestApproval","result":{"decision":"accept"}})",
                             R"({"answer":"item/fileChange/requestApproval","result":{"decision":"decline"}})",
                             R"({"answer":"item/commandExecution/requestApproval","result":{"decision":"decline"}})",
                             R"({"answer":"item/permissions/requestApproval","result":{"permissions":{},"scope":"turn"}})",
                             R"({"answer":"item/tool/call","error":{"code":-32601,"message":"unsupported Divud request: item/tool/call"}})"}));
  ASSERT_EQ(rec.asked.size(), 3u);
  // The reason is chosen in steps: the server's own text when it is not empty, as in "Edit
  // main.c"; else a sentence made from the command; else a general one that names the operation.
  EXPECT_EQ(rec.asked[0].Reason, "Divud wants to run: rm -rf build");
  EXPECT_EQ(rec.asked[0].AgentID, "divud");
  EXPECT_EQ(rec.asked[0].SessionID, "sys-1");
  EXPECT_EQ(rec.asked[0].ApprovalScope, "operation");
  // The params reach the hook complete and with their members in the server's order.
  EXPECT_EQ(json::serialize(rec.asked[0].Params), R"({"itemId":"i1","command":"rm -rf build","reason":""})");
  EXPECT_EQ(rec.asked[1].Operation, "fileChange");
  EXPECT_EQ(rec.asked[1].Reason, "Edit main.c");
  EXPECT_EQ(rec.asked[2].Reason, "Divud requested approval for commandExecution");
  EXPECT_EQ(json::serialize(s.readOf("thread/start")["params"]),
            R"({"cwd":")" + s.dir.Path() + R"(","sandbox":"workspace-write","approvalPolicy":"on-request"})");
  EXPECT_EQ(json::serialize(s.readOf("turn/start")["params"]),
            R"({"threadId":"thr-1","input":[{"type":"text","text":"do it"}]})");
  EXPECT_EQ(testenv::readLog(s.log)[0]["argv"].as_array(), (json::array{"app-server", "--listen", "stdio://"}));

  // Without the approval hook every question is declined.
  Stand bare(turnScript({R"({"request":"item/fileChange/requestApproval","params":{}})", kCompleted}));
  o = runDivud(base::Background(), kFake, settings, bare.req(), {});
  EXPECT_EQ(bare.answers(),
            std::vector<std::string>{R"({"answer":"item/fileChange/requestApproval","result":{"decision":"decline"}})"});

  // Continuing a thread; a refused resume fails the run naming the method.
  Stand resumed(turnScript({kCompleted}));
  RunRequest req = resumed.req();
  // The blanks are trimmed before use: both thread/resume and the outcome carry "thr-old".
  req.ExternalSessionID = " thr-old ";
  settings.SandboxMode = "read-only";
  o = runDivud(base::Background(), kFake, settings, req, {});
  EXPECT_EQ(o.ExternalSessionID, "thr-old");
  EXPECT_EQ(json::serialize(resumed.readOf("thread/resume")["params"]),
            R"({"cwd":")" + resumed.dir.Path() + R"(","sandbox":"read-only","approvalPolicy":"on-request","threadId":"thr-old"})");
  // req is used again as it stands, so this run still asks for the old thread, in the folder of
  // the Stand before it.
  Stand refused(turnScript({}, R"(,"threadError":"no such thread")"));
  o = runDivud(base::Background(), kFake, settings, req, {});
  EXPECT_EQ(o.Status, "failed");
  EXPECT_EQ(o.Err->Message(), "thread/resume failed: divud rpc error (-32000): no such thread");
}

// A stop while an approval is pending: the question's context ends, its answer is still
// sent, the turn is interrupted, and nothing of the server outlives the run.
TEST(DivudRunner, StopInterruptsTheTurn) {
  // The last step waits for something that never comes, so the turn cannot end by itself and only
  // the stop can finish the run. The spawned child gives the final check a process to look for.
  Stand s(turnScript({R"({"spawn":true})", R"({"request":"item/commandExecution/requestApproval","params":{"command":"ls"}})",
                      R"({"wait":"never"})"}));
  Recorder rec;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels the run from inside the question and then waits on the question's own context. The
  // test would hang here if that context did not end with the run's.
  rec.decide = [c = cancel](const base::Context& qctx, const ApprovalRequest&) {
    c();
    qctx.Done().Wait();
    return ApprovalDecision{.Allow = true};
  };
  executorOutcome o = runDivud(ctx, kFake, DefaultSettings(), s.req(), rec.hooks());
  EXPECT_EQ(o.Status, "cancelled");
  EXPECT_EQ(o.Err->Message(), "context canceled");
  EXPECT_EQ(o.ExternalSessionID, "thr-1");
  // The interrupt must name both the thread and the turn, and it has to go out although the run's
  // context has already ended.
  EXPECT_EQ(json::serialize(s.readOf("turn/interrupt")["params"]), R"({"threadId":"thr-1","turnId":"turn-1"})");
  EXPECT_EQ(s.answers(), std::vector<std::string>{
                             R"({"answer":"item/commandExecution/requestApproval","result":{"decision":"accept"}})"});
  // Proves that a child was really started; without it the check that nothing is left would also
  // pass when nothing had been spawned.
  EXPECT_FALSE(testenv::childPids(s.log).empty());
  EXPECT_TRUE(testenv::nothingLeftUnder());
}

// Against a real divud program, when one is installed: its app-server is started and asked
// for the account under a scratch home folder.
TEST(DivudRunner, RealProgramWhenInstalled) {
  auto found = base::LookPath("divud");
  if (!found) GTEST_SKIP() << "no divud program on PATH";
  testutil::TempDir home;
  // With the home folder moved to an empty one, a sign-in kept in the user's own home is not
  // found, hence SignedIn is expected to be false on a machine where the user is signed in.
  ScopedEnv h("HOME", home.Path().c_str());
  ExternalAgentSettings settings = DefaultSettings();
  settings.Executable = *found;
  cachedAgentStatus st = detectDivud(base::Background(), settings);
  EXPECT_TRUE(st.Installed);
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(st.SignedIn);
}

// Detection is checked by itself first, then the whole path through the manager: settings,
// detection, run.
TEST(DivudRunner, DetectionAndTheManager) {
  struct Case {
    std::string account;
    bool signedIn;
    std::string method, plan;
  };
  // The empty entry leaves the account to the fake's default, a "chatgpt" account with plan
  // "plus". A null account means installed but not signed in, which is no error, and an API key
  // account has a method but no plan.
  for (const Case& c : std::vector<Case>{{"", true, "chatgpt", "plus"},
                                         {R"("account":{"account":null})", false, "", ""},
                                         {R"("account":{"account":{"type":"apiKey"}})", true, "apiKey", ""}}) {
    Stand s("{" + c.account + "}");
    ExternalAgentSettings settings = DefaultSettings();
    settings.Executable = kFake;
    cachedAgentStatus st = detectDivud(base::Background(), settings);
    EXPECT_TRUE(st.Installed);
    EXPECT_EQ(st.Version, "0.9.1");
    EXPECT_EQ(st.SignedIn, c.signedIn) << c.account;
    EXPECT_EQ(st.AuthMethod, c.method) << c.account;
    EXPECT_EQ(st.SubscriptionType, c.plan) << c.account;
    EXPECT_EQ(st.Error, "") << c.account;
    // Detection only reads the account and asks for no token refresh.
    EXPECT_EQ(json::serialize(s.readOf("account/read")["params"]), R"({"refreshToken":false})");
  }

  Stand s(turnScript({notify("item/agentMessage/delta", R"({"delta":"done by divud"})"), kCompleted}));
  auto m = NewManager({.HomeDir = s.dir.Path() + "/data"});
  // The settings come before Detect because they name the program that Detect has to start.
  ASSERT_TRUE(m->PatchSettings("divud", {.Enabled = true, .Executable = kFake, .TosAcknowledged = true}));
  ASSERT_TRUE(m->Detect(base::Background(), "divud"));
  auto [res, err] =
      m->Run(base::Background(), {.Agent = "divud", .Prompt = "go", .CWD = s.dir.Path(), .Workspace = s.dir.Path()});
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(res.Status, "completed");
  EXPECT_EQ(res.Output, "done by divud");
  EXPECT_EQ(res.ExternalSessionID, "thr-1");
  m->Close();
}

}  // namespace
}  // namespace molvek::extagent
