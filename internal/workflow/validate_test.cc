// workflow.validate and workflow.prepare on the embedded worker and real node, with stand-in
// runtimes for the worker failures node does not produce on demand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/temp_dir.h"
#include "internal/workflow/manager.h"
#include "internal/workflow/manager_test_util.h"
#include "internal/workflow/store.h"
#include "internal/workflow/test_util.h"

namespace molvek::workflow {
namespace {

using testing::CallMethod;
using testing::J;

// Shared by the tests; they do not collide because each fixture has its own state folder.
constexpr const char* kRun = "cccccccc-2222-4333-8444-555555555555";

// Each test gets its own folders and a Manager on a fake host. TMPDIR points into the fixture for
// the length of a test, so temporary files left behind by a validation show up in tmpEmpty.
class WorkflowValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = dir_.Mkdir("work");
    // Only the path is formed here, unlike the two folders made with Mkdir; preparing a run has to
    // cope with that.
    state_ = dir_.Join("state");
    tmp_ = dir_.Mkdir("tmp");
    // The text is copied at once because the setenv below may invalidate the pointer that getenv
    // returned.
    const char* old = ::getenv("TMPDIR");
    if (old) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    m_ = std::make_shared<Manager>(std::make_shared<testing::FakeHost>(), nullptr, nullptr);
    m_->data_dir = dir_.Path();
  }
  // The optional keeps a TMPDIR that was unset apart from one that was empty, so the environment
  // ends as it began.
  void TearDown() override {
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Validation parameters: the script and node, then members of extra replacing or adding.
  std::string params(const std::string& script, const std::string& node = MOLVEK_NODE,
                     const std::string& extra = "{}") {
    Value v(Object{});
    set(v, "script", script);
    set(v, "node_executable", node);
    set(v, "cwd", cwd_);
    // Members of extra are set last and so win: {"script":7} replaces the script text with a
    // number, and {"node_executable":null} takes the node away.
    Value e = J(extra);
    for (const auto& [k, x] : e.object()) set(v, k, clone(x));
    return toJSON(v);
  }
  // Here extra is raw text spliced into the parameters, so it starts with a comma, as in
  // ,"name":"n". The script is set afterwards and wins over one in extra.
  std::string execParams(const std::string& script, const std::string& extra = "") {
    Value v = J(testing::ExecParams(state_, kRun, cwd_, MOLVEK_NODE, extra));
    set(v, "script", script);
    return toJSON(v);
  }
  // Writes an executable shell script to be passed as the node. Inside it $0 is its own path,
  // which lets it leave files such as fatal.got beside itself.
  std::string standIn(const std::string& name, const std::string& body) {
    const std::string path = dir_.WriteFile(name, "#!/bin/bash\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // A folder that cannot be read counts as not empty, so a failed listing fails the test instead
  // of passing it.
  bool tmpEmpty() {
    auto names = base::ReadDir(tmp_);
    return names && names->empty();
  }

  testutil::TempDir dir_;
  std::string cwd_, state_, tmp_;
  std::optional<std::string> old_tmp_;
  std::shared_ptr<Manager> m_;
};

TEST_F(WorkflowValidateTest, AnswersTheWorkerOrFailsWithItsText) {
  std::string exact = "return 1;\n//";
  // The start is 12 bytes long, so 262132 filler bytes reach the limit exactly. They sit in a
  // comment and leave the script valid.
  exact.append(262144 - exact.size(), 'x');
  // Keeps the line it was sent, answers, then waits on a background sleep. The call returns
  // promptly only if the worker is killed after its reply, since nothing else ends it for 1000
  // seconds.
  const std::string fatal = standIn("fatal", R"(IFS= read -r l; printf '%s\n' "$l" > "$0.got"
echo '{"event":"fatal","data":{"message":"boom"}}'; sleep 1000 & wait
)");
  // Sends 4194400 bytes before the newline, 96 more than the reply cap of 4194304.
  const std::string huge = standIn("huge", "head -c 4194400 /dev/zero | tr '\\0' a; echo\n");
  // The recovery cases name a node that does not exist: getting the policy error and not the start
  // error shows that the policy is checked first.
  struct Case {
    std::string name, params, want;  // want: the answer's start
  } cases[] = {
      {"accepted", params("return 1;"), R"({"ok":true,"preview":{)"},
      {"exactly 256 KiB", params(exact), R"({"ok":true,"preview":{)"},
      {"type error", params("const x: number = \"a\";"), R"({"diagnostics":[{"code":2322,"column":7,"line":1,)"},
      {"one byte more", params(exact + "x"), "error -2: invalid workflow script size"},
      {"blank", params(" \n\t\n "), "error -2: invalid workflow script size"},
      {"not text", params("", MOLVEK_NODE, R"({"script":7})"), "error -2: invalid workflow script size"},
      {"recovery without policy", params("return 1;", "/nonexistent/node", R"({"delivery_from":"/x"})"),
       "error -2: WORKFLOW_DELIVERY_POLICY_REQUIRED: recovery requires a published primary artifact"},
      {"recovery with another policy",
       params("return 1;", "/nonexistent/node", R"({"delivery_from":"/x","completion_policy":"result_only"})"),
       "error -2: WORKFLOW_DELIVERY_POLICY_REQUIRED: recovery requires a published primary artifact"},
      {"no node", params("return 1;", "", R"({"node_executable":null})"), "error -2: node_executable required"},
      {"relative cwd", params("return 1;", MOLVEK_NODE, R"({"cwd":"work"})"), "error -2: absolute cwd required"},
      {"node cannot start", params("return 1;", "/nonexistent/node"),
       "error -2: No such file or directory (os error 2)"},
      {"exits silently", params("return 1;", "/bin/true"), "error -2: validation worker exited"},
      {"fatal first", params("return 1;", fatal), R"(error -2: workflow validation failed: {"message":"boom"})"},
      {"reply past 4 MiB", params("return 1;", huge), "error -2: workflow diagnostics exceed output cap"},
  };
  // The folder is checked after each case, so success, refusal, failed start and early exit must
  // all leave no temporary file.
  for (const Case& c : cases) {
    const std::string got = CallMethod(*m_, "workflow.validate", c.params);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got.substr(0, 400);
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }
  // The worker got one canonical start line with the policy fields as given and the run's folder.
  auto line = base::ReadFile(fatal + ".got", 1 << 16);
  ASSERT_TRUE(line.has_value());
  // Both policy fields are null because the parameters lack them and get answers null for a
  // missing member. The keys appear in byte order, as the writer emits them.
  EXPECT_EQ(*line, R"({"data":{"completion_policy":null,"cwd":)" + base::QuoteJSON(cwd_) +
                       R"(,"delivery_from":null,"script":"return 1;","validate_only":true},"op":"start"})"
                       "\n");
  // The HTTP adapter answers the same bytes and refuses text after the value.
  auto http = m_->ValidateHTTP(base::Background(), params("return 1;"));
  ASSERT_TRUE(http.has_value()) << http.error().Message();
  EXPECT_TRUE(http->starts_with(R"({"ok":true,"preview":{)")) << *http;
  EXPECT_FALSE(m_->ValidateHTTP(base::Background(), params("return 1;") + "x").has_value());
}

// A worker that never answers is killed when the caller gives up.
TEST_F(WorkflowValidateTest, CancelledCallerKillsTheWorker) {
  // The exec keeps the process number, so the number written to the file is that of the sleep
  // itself.
  const std::string hang = standIn("hang", "echo $$ > \"$0.pid\"; exec sleep 1000\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits for the pid file before cancelling, so the cancel surely meets a running worker and not
  // one still to be started.
  std::jthread canceller([&, c = cancel] {
    while (!base::ReadFile(hang + ".pid", 64)) ::usleep(2000);
    c();
  });
  EXPECT_EQ(CallMethod(*m_, "workflow.validate", params("return 1;", hang), nullptr, ctx),
            "error -2: workflow validation cancelled");
  canceller.join();
  auto pid = base::ReadFile(hang + ".pid", 64);
  ASSERT_TRUE(pid.has_value());
  // Signal 0 only asks whether the process exists. An unreaped child would still be found, so this
  // shows that the worker was waited for as well as killed. The newline after the number does not
  // disturb stoi.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(WorkflowValidateTest, PrepareRecordsADraftOnce) {
  // Subscribed before the call, since the event is published while prepare runs.
  auto [events, unsubscribe] = m_->SubscribeEvents(4);
  auto out = m_->PrepareHTTP(base::Background(), execParams("return 1;", R"(,"name":"n","max_concurrency":16)"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  Value got = J(*out);
  EXPECT_TRUE(get(got, "ok").asBool());
  const Value& view = get(got, "view");
  EXPECT_EQ(str(get(view, "status")), "draft");
  EXPECT_EQ(str(get(view, "runId")), kRun);
  EXPECT_EQ(str(get(view, "name")), "n");
  EXPECT_EQ(str(get(view, "originSessionId")), "origin");
  EXPECT_TRUE(get(view, "originContext").isNull());
  EXPECT_EQ(toJSON(get(view, "route")), toJSON(get(got, "preview")));
  for (std::string_view k : {"actors", "logTail", "evidence"}) EXPECT_EQ(toJSON(get(view, k)), "[]") << k;
  EXPECT_FALSE(has(view, "deliveryRoot"));
  struct stat info {};
  // Preparing must have made the run's folder, open to its owner alone.
  ASSERT_EQ(::stat((state_ + "/" + kRun).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The journal holds the draft view and the prepared configuration.
  auto st = openStore(state_);
  // The journal is opened anew from the state folder, so the checks below read what was stored and
  // not what the Manager holds.
  ASSERT_TRUE(st.has_value());
  const Value rid = J(R"({"run_id":")" + std::string(kRun) + R"("})");
  EXPECT_EQ(toJSON(*(*st)->call("view", rid)), toJSON(view));
  // Parsing the same parameters again gives the expected configuration without spelling it out
  // here.
  auto p = parseExecParams(J(execParams("return 1;", R"(,"name":"n","max_concurrency":16)")));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(toJSON(get(*(*st)->call("binding", rid), "prepared")), toJSON(p->preparedConfig()));
  (*st)->close();
  // Published as draft-prepared.
  auto ev = events->TryRecv();
  // TryRecv does not wait, so the event has to be queued by the time PrepareHTTP returns.
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Name, "workflow.event");
  EXPECT_EQ(ev->Payload, R"({"event":{"type":"draft-prepared"},"view":)" + toJSON(view) + "}");
  unsubscribe();

  // The run folder from the first call is still there, and a fresh claim on it fails with EEXIST,
  // which is 17.
  EXPECT_EQ(CallMethod(*m_, "workflow.prepare", execParams("return 1;")), "error -2: File exists (os error 17)");
}

// The diagnostics case differs from the others: it comes back as an answer without the error
// prefix, yet it must not leave a run folder either.
TEST_F(WorkflowValidateTest, PrepareRefusals) {
  struct Case {
    std::string name, params, want;
  } cases[] = {
      {"concurrency 0", execParams("return 1;", R"(,"max_concurrency":0)"),
       "error -2: workflow concurrency must be 1..16"},
      {"concurrency 17", execParams("return 1;", R"(,"max_concurrency":17)"),
       "error -2: workflow concurrency must be 1..16"},
      {"diagnostics", execParams("const x: number = \"a\";", R"(,"max_concurrency":1)"),
       R"({"diagnostics":[{"code":2322,)"},
      {"bad parameters", R"({"run_id":"x"})", "error -2: "},
  };
  for (const Case& c : cases) {
    const std::string got = CallMethod(*m_, "workflow.prepare", c.params);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got.substr(0, 300);
  }
  // Nothing was made for any of them.
  EXPECT_FALSE(base::ReadDir(state_ + "/" + kRun).has_value());
  // A refused script is a successful HTTP answer, so success alone must not publish
  // draft-prepared; the queue has to stay empty.
  auto [events, unsubscribe] = m_->SubscribeEvents(4);
  auto out = m_->PrepareHTTP(base::Background(), execParams("const x: number = \"a\";"));
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(events->TryRecv().has_value());
  unsubscribe();
}

}  // namespace
}  // namespace molvek::workflow
