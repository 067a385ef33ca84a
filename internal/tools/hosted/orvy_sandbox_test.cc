#include "internal/tools/hosted/orvy_sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/chan.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/hosted/orvy_sandbox_fake.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools {
namespace {

// Digests made by python3's hmac module over the same expiry, LF and body.
TEST(OrvySignTest, MatchesHMACSHA256OverExpiryAndBody) {
  // The header is the expiry in decimal, a dot and the digest in lower-case hex. The receiver
  // needs the readable expiry to rebuild the signed bytes.
  EXPECT_EQ(orvySign(R"({"a":1})", "k", 1700000000000),
            "1700000000000.40fe0d6e473d908312db52e55a799847d029d45bfb47494edd7853adfd4c32ca");
  EXPECT_EQ(orvySign("", "", 0), "0.43db443c33e9a8f9c06ce4f67cd26e5bc7c70526dc28d1c903f89735eb1bea20");
  // The key begins with a NUL byte, so its length of 8 is given; read as a C string it would be
  // empty. The expiry is the largest unsigned 64-bit value, which a signed conversion would print
  // as -1.
  EXPECT_EQ(orvySign(std::string(70000, 'x'), std::string("\0\xffsecret", 8), 18446744073709551615ull),
            "18446744073709551615.a5a6e09444ecbd2cc1befdb01b4f01df1639628eff9b5654d944ae9612d8ff58");
  // The signature covers the body bytes exactly and moves with the expiry.
  EXPECT_NE(orvySign(R"({"a":1})", "k", 1), orvySign(R"({"a": 1})", "k", 1));
  EXPECT_NE(orvySign("b", "k", 1), orvySign("b", "k", 2));
}

// python3 splits the header at the dot, signs expiry, LF and file bytes anew, and compares the two
// digests.
TEST(OrvySignTest, Python3VerifiesTheHeader) {
  testutil::TempDir dir;
  const std::string body = "{\"command\":\"echo \\u003cb\\u003e\",\"z\":\"\xe4\xb8\xad\"}\n";
  const std::string path = dir.Path() + "/body";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 opens it.
  std::ofstream(path, std::ios::binary) << body;
  const std::string header = orvySign(body, "per-run key", 1767000000123);
  const std::string cmd =
      "python3 -c 'import hmac,hashlib,sys; e,d=sys.argv[2].split(\".\"); b=open(sys.argv[1],\"rb\").read(); "
      "print(hmac.compare_digest(d, hmac.new(b\"per-run key\", e.encode()+b\"\\n\"+b, hashlib.sha256).hexdigest()))' " +
      path + " " + header;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[16] = {};
  const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(buf, n), "True\n");
}


// The sandbox service has no public peer: testdata/fake_orvy_sandbox.py stands in for it.
const std::string kFakeScript = std::string(MOLVEK_TESTDATA_DIR) + "/fake_orvy_sandbox.py";

// Keeps each event as a line: its name, a space and the data's JSON. The mutex is needed because
// the provisioning test runs calls on several threads at once.
struct events {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Chan<std::string> provisions{64};
  ProvisionEventEmitter emit() {
    return [this](std::string_view event, const JSONMap& data) {
      // A provisioning request also goes into the channel, so that a test can wait for it instead
      // of polling the lines.
      if (event == "exec_world.provision") (void)provisions.TrySend(LegacyJSON(data));
      std::lock_guard lock(mu);
      lines.push_back(std::string(event) + " " + LegacyJSON(data));
    };
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mu);
    // The space makes the prefix match the whole name: counting exec_world.provision does not also
    // count an exec_world.provision.respond line.
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(std::string(event) + " "); });
  }
};

ToolResult run(Tool& tool, std::string id, std::string input, const base::Context& ctx = base::Background()) {
  return tool.Execute(ctx, {.ID = std::move(id), .Name = tool.Spec().Name, .Input = base::RawJSON(std::move(input))}).result;
}

// The expected text comes from the code under test; DecodeAndClassify checks its exact bytes once
// against a written-out literal.
std::string doc(std::string_view id, std::string_view status, std::string_view reason) {
  return orvyFailureLiteral(id, status, reason);
}

TEST(OrvySandboxTest, ToolsAndSchemas) {
  auto box = NewOrvySandbox({.Endpoint = "http://127.0.0.1:1", .Bearer = "t", .SandboxID = "sb"}, nullptr, lookupAll());
  std::vector<std::string> names;
  for (const ToolPtr& t : box->Tools()) {
    const ToolSpec s = t->Spec();
    names.push_back(s.Name);
    EXPECT_EQ(s.SideEffect, "unknown");
    EXPECT_FALSE(s.Write);
    EXPECT_EQ(s.InputSchema.view(), LegacyJSON(*DecodeJSONValue(s.InputSchema.view()))) << "compact, keys sorted";
  }
  EXPECT_THAT(names, ::testing::ElementsAre("sandbox_shell", "sandbox_read_file", "sandbox_write_file", "sandbox_list_files"));
  EXPECT_EQ(box->Tools()[2]->Spec().InputSchema.view(),
            R"({"additionalProperties":false,"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})");
  EXPECT_EQ(box->Tools()[3]->Spec().Description, "列举本 Run 工作目录的文件；使用 . 列举根目录。");
}

TEST(OrvySandboxTest, EveryRowOfTheFailureTable) {
  FakeSandbox srv(kFakeScript);
  events ev;
  // srv.URL() already ends in a slash, so the endpoint ends in three and requests must still
  // arrive. The configured SandboxID makes provisioning needless.
  auto box = NewOrvySandbox({.Endpoint = srv.URL() + "//", .HMACSecret = "per-run key",
                             .Binding = base::RawJSON(R"({"tenant":"t1","deadline":1})"), .SandboxID = "sb-1"},
                            ev.emit(), lookupAll());
  // Keeps the hang row short, since only this limit ends it.
  box->timeout = std::chrono::milliseconds(1500);
  ToolPtr shell = box->Tools()[0];
  struct row {
    std::string command;
    std::string status, reason;  // the document; empty: the answer itself
    std::string kind;
  } rows[] = {
      {"ok", "", "", "success"},
      {"exit2", "", "", "tool_failure"},
      {"timeout", "", "", "tool_failure"},
      {"unknown", "", "", "unknown"},
      {"exact", "", "", "success"},
      {"s429", "resource_exhausted", "capacity_exhausted", "tool_failure"},
      {"s400", "rejected", "request_denied", "tool_failure"},
      {"s401", "rejected", "request_denied", "tool_failure"},
      {"s403", "rejected", "request_denied", "tool_failure"},
      {"s413", "rejected", "request_denied", "tool_failure"},
      {"s500", "unknown", "transport_lost", "unknown"},
      {"s302", "unknown", "transport_lost", "unknown"},
      {"big", "unknown", "transport_lost", "unknown"},
      {"notjson", "unknown", "transport_lost", "unknown"},
      {"drop", "unknown", "transport_lost", "unknown"},
      {"hang", "unknown", "transport_lost", "unknown"},  // the request's own time limit
      {"otherid", "unknown", "invalid_response", "unknown"},
      {"nullexit", "unknown", "invalid_response", "unknown"},
      {"frac", "unknown", "invalid_response", "unknown"},
      {"longreason", "unknown", "invalid_response", "unknown"},
  };
  // Call c-ok gets the execution id exec-c-ok. Rows with a status expect the tool's own failure
  // document in place of the service's answer; the others expect that answer to come through, even
  // when its kind is a failure.
  for (const row& r : rows) {
    SCOPED_TRACE(r.command);
    ToolResult got = run(*shell, "c-" + r.command, R"({"command":")" + r.command + R"("})");
    EXPECT_EQ(got.Outcome.Kind, r.kind);
    if (!r.status.empty()) {
      EXPECT_EQ(AsText(got), doc("exec-c-" + r.command, r.status, r.reason));
    } else {
      EXPECT_THAT(AsText(got), ::testing::HasSubstr(R"("executionId":"exec-c-)" + r.command + "\""));
    }
  }
  // The request as sent: the binding with its deadline replacing the configured one, the
  // operation, the input and the ids; a bound event per call, never a provisioning.
  ToolResult echo = run(*box->Tools()[2], "c-w", R"({"path":"echo","content":"<a&b>","n":1.50})");
  auto answer = DecodeJSONValue(AsText(echo));
  ASSERT_TRUE(answer);
  const std::string sent = *answer->AsMap()->at("stdout").AsString();
  // The pattern must match the whole body. The configured deadline 1 has become 13 digits, a Unix
  // time in milliseconds; 1.50 is written as 1.5, and the keys are sorted at both levels.
  EXPECT_THAT(sent, ::testing::MatchesRegex(
                        R"re(\{"binding":\{"deadline":[0-9]{13},"tenant":"t1"\},"executionId":"exec-c-w","input":\{"content":"\\u003ca\\u0026b\\u003e","n":1.5,"path":"echo"\},"name":"write_file","sandboxId":"sb-1"\})re"));
  EXPECT_EQ(ev.count("exec_world.provision"), 0u);
  // 20 rows and the echo make 21, counted before the calls below.
  EXPECT_EQ(ev.count("exec_world.execution_bound"), std::size(rows) + 1);

  // Refusals before anything is sent.
  EXPECT_EQ(AsText(run(*shell, "nobody", "{}")), "missing host dispatch identity");
  // Cancelled before Execute starts, the call gets a text of its own; a cancel during the wait for
  // a sandbox reads differently, as the provisioning test shows.
  auto [done_ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_EQ(AsText(run(*shell, "c1", "{}", done_ctx)), "Execution cancelled before dispatch");
  // The JSON around the command takes 14 bytes, so this input is exactly kOrvyMaxBytes long, the
  // largest size accepted.
  const std::string exact = R"({"command":")" + std::string(kOrvyMaxBytes - 14, 'x') + R"("})";
  ASSERT_EQ(exact.size(), kOrvyMaxBytes);
  EXPECT_EQ(run(*shell, "c-exact-in", exact).Outcome.Kind, "success");
  // A deeply nested input or answer is no danger to the stack.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // The 60000 brackets are valid JSON but no object. The tool still runs with them as input, while
  // the same text as an answer is unknown.
  EXPECT_EQ(run(*shell, "c-deep", deep).Outcome.Kind, "success");
  EXPECT_EQ(orvyClassify(deep), "unknown");
  // Insignificant white space does not count.
  EXPECT_EQ(run(*shell, "c-spaced-in", R"({ "command" : ")" + std::string(kOrvyMaxBytes - 14, 'x') + R"(" })").Outcome.Kind,
            "success");
  // One byte over the limit, and refused. The spaced input above is 4 bytes over as written, yet
  // passes because only its compact form is measured.
  EXPECT_EQ(AsText(run(*shell, "c2", R"({"command":")" + std::string(kOrvyMaxBytes - 13, 'x') + R"("})")),
            R"({"error":"input_too_large"})");
}

TEST(OrvySandboxTest, BearerAndBadCredentials) {
  FakeSandbox srv(kFakeScript);
  // A bearer token is sent instead of a signature, even with a signing key configured.
  auto bearer = NewOrvySandbox({.Endpoint = srv.URL(), .Bearer = "tok", .HMACSecret = "wrong", .SandboxID = "sb"},
                               nullptr, lookupAll());
  ToolResult echo = run(*bearer->Tools()[0], "c", R"({"command":"echo"})");
  EXPECT_EQ(echo.Outcome.Kind, "success") << AsText(echo);
  // Without a configured binding the request still carries one, for the deadline. The quotes are
  // escaped because the request sits inside the stdout string.
  EXPECT_THAT(AsText(echo), ::testing::HasSubstr(R"(\"binding\":{\"deadline\")"));
  for (OrvySandboxConfig cfg : {OrvySandboxConfig{.Endpoint = srv.URL(), .Bearer = "other", .SandboxID = "sb"},
                                OrvySandboxConfig{.Endpoint = srv.URL(), .HMACSecret = "wrong key", .SandboxID = "sb"}}) {
    auto box = NewOrvySandbox(cfg, nullptr, lookupAll());
    EXPECT_EQ(AsText(run(*box->Tools()[0], "c", R"({"command":"ok"})")), doc("exec-c", "rejected", "request_denied"));
  }
  // Neither credential: nothing is sent.
  auto none = NewOrvySandbox({.Endpoint = "http://127.0.0.1:1", .SandboxID = "sb"}, nullptr, lookupAll());
  EXPECT_EQ(AsText(run(*none->Tools()[0], "c", "{}")), doc("exec-c", "rejected", "request_denied"));
}

// The host answers each question of this emitter through exec_world.provision.respond.
ProvisionEventEmitter answering(events& ev, std::string reply_members) {
  auto inner = ev.emit();
  return [inner, reply_members](std::string_view event, const JSONMap& data) {
    inner(event, data);
    if (event != "exec_world.provision") return;
    const std::string id = *data.at("request_id").AsString();
    // The reply comes from a thread of its own, so that the emitter returns without waiting for
    // it. That thread can outlast this call, so it holds copies of the id and the members.
    std::thread([id, reply_members] {
      auto resp = HandleExecWorldProvisionRespond(
          protocol::Request{.ID = "r", .Method = std::string(kExecWorldProvisionRespondMethod),
                            .Params = base::RawJSON(R"({"request_id":")" + id + "\"," + reply_members + "}")},
          "");
      EXPECT_FALSE(resp.Error) << resp.Error->Message;
    }).detach();
  };
}

TEST(OrvySandboxTest, ProvisioningHappensOnceThroughTheHost) {
  FakeSandbox srv(kFakeScript);
  events ev;
  auto box = NewOrvySandbox({.Endpoint = srv.URL(), .Bearer = "tok"}, answering(ev, R"("sandbox_id":"sb-9")"), lookupAll());
  ToolPtr shell = box->Tools()[0];
  // Two calls race for the first use. Whichever one asks the host, both must run in sb-9, with one
  // request and two bound events.
  auto first = std::async(std::launch::async, [&] { return run(*shell, "c1", R"({"command":"echo"})"); });
  auto second = std::async(std::launch::async, [&] { return run(*shell, "c2", R"({"command":"echo"})"); });
  for (auto* f : {&first, &second}) {
    ToolResult r = f->get();
    EXPECT_THAT(AsText(r), ::testing::HasSubstr(R"(\"sandboxId\":\"sb-9\")"));
  }
  EXPECT_EQ(ev.count("exec_world.provision"), 1u);
  EXPECT_EQ(ev.count("exec_world.execution_bound"), 2u);

  // What the host replies and what the call then reports. With status unknown the host's reason is
  // not passed on: "secret detail" becomes provision_unavailable.
  struct row {
    std::string reply;
    std::string status, reason, kind;
  } rows[] = {
      {R"("failure":{"status":"rejected","reason":"quota"})", "rejected", "quota", "tool_failure"},
      {R"("failure":{"status":"resource_exhausted","reason":"busy"})", "resource_exhausted", "busy", "tool_failure"},
      {R"("failure":{"status":"unknown","reason":"secret detail"})", "unknown", "provision_unavailable", "unknown"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reply);
    events fev;
    auto failing = NewOrvySandbox({.Endpoint = srv.URL(), .Bearer = "tok"}, answering(fev, r.reply), lookupAll());
    for (std::string id : {"a", "b"}) {  // the refusal holds without asking again
      ToolResult got = run(*failing->Tools()[1], id, R"({"path":"ok"})");
      EXPECT_EQ(AsText(got), doc("exec-" + id, r.status, r.reason));
      EXPECT_EQ(got.Outcome.Kind, r.kind);
    }
    EXPECT_EQ(fev.count("exec_world.provision"), 1u);
    EXPECT_EQ(fev.count("exec_world.execution_bound"), 0u);
  }

  // A wait that the caller ends is interrupted and leaves no memory: the next call asks again.
  events silent;
  auto waiting = NewOrvySandbox({.Endpoint = srv.URL(), .Bearer = "tok"}, silent.emit(), lookupAll());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto pending = std::async(std::launch::async, [&, ctx = ctx] { return run(*waiting->Tools()[0], "w", "{}", ctx); });
  // Waits until the request has been emitted. Cancelled any earlier, the call could be refused
  // before dispatch and give the other text.
  ASSERT_TRUE(silent.provisions.Recv(base::Background()));
  cancel();
  ToolResult interrupted = pending.get();
  EXPECT_EQ(AsText(interrupted), "host tool interrupted; effects unknown");
  EXPECT_EQ(interrupted.Outcome.Kind, "unknown");
}

TEST(OrvySandboxTest, DecodeAndClassify) {
  const std::string ok = R"({"version":1,"executionId":"e","status":"exited","exitCode":0,"stdout":"","stderr":"","truncated":false)";
  EXPECT_EQ(orvyClassify(ok + "}"), "success");
  // A null reason is not the same as no reason and spoils the answer, while the unknown members of
  // the next line are ignored.
  EXPECT_EQ(orvyClassify(ok + R"(,"reason":null})"), "unknown");
  EXPECT_EQ(orvyClassify(ok + R"(,"stopped":true,"extra":[1]})"), "success");
  EXPECT_TRUE(orvyDecodeResult(ok + "}", "e"));
  EXPECT_FALSE(orvyDecodeResult(ok + "}", "f"));
  EXPECT_EQ(orvyClassify(doc("e", "rejected", "x")), "tool_failure");
  // At 129 characters the reason is too long, and the whole document becomes unknown instead of
  // being cut.
  EXPECT_EQ(orvyClassify(doc("e", "rejected", std::string(129, 'r'))), "unknown");
  EXPECT_EQ(orvyClassify("null"), "unknown");
  // Fixes the member order, the null exitCode and the escaping of the id and the reason.
  EXPECT_EQ(doc("<e>", "unknown", "a&b"),
            R"({"version":1,"executionId":"\u003ce\u003e","status":"unknown","reason":"a\u0026b","exitCode":null,"stdout":"","stderr":"","truncated":false})");
}

}  // namespace
}  // namespace molvek::tools
