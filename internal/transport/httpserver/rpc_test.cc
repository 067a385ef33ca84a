/*
 * Sends requests to a running server over /rpc and /rpc/stream, compares status, headers and body
 * bytes, and reads /metrics, /readyz and the access log to see how runs were admitted and counted.
 * RegisterTestMethods adds engine methods with fixed events, results, errors and receipts, which
 * is what makes exact comparison possible. Each server test builds its own Running, so the
 * counters it checks hold only its own requests. A blocked run has to be ended from outside, by
 * the client leaving or by the run time-out. The tests of the helpers and of peekMethod call the
 * functions directly, without a server.
 */
#include "internal/transport/httpserver/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/signal.h"
#include "internal/logging/log_test_util.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Bearer;
using testing::FrameReader;
using testing::Running;

base::HttpHeaders JSONHeaders(std::vector<std::pair<std::string, std::string>> extra = {}) {
  base::HttpHeaders h;
  h.Set("Content-Type", "application/json");
  for (auto& [k, v] : extra) h.Set(k, v);
  return h;
}

// Methods whose behaviour the tests choose.
void RegisterTestMethods(engine::Engine& e, base::Signal* started = nullptr) {
  e.Register({.Name = "test.stream",
              .Streaming = true,
              .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                (void)sink.SendEvent("text_delta", *engine::EncodeEventValue(std::string("<a&b>")));
                (void)sink.SendEvent("bare", base::RawJSON());
                return protocol::OKResponse(req.ID, std::string("done"));
              }});
  // Runs until its context ends, then answers with the context's cause.
  e.Register({.Name = "test.block",
              .Streaming = true,
              .Handler = [started](const base::Context& ctx, const protocol::Request& req, engine::StreamSink& sink) {
                (void)sink.SendEvent("started", base::RawJSON());
                // Closed only after the "started" event was sent. A test that passes no signal
                // leaves the pointer null.
                if (started != nullptr) started->Close();
                // Nothing inside the method ends this wait, so a test that calls it needs a client
                // that leaves or a RunTimeout.
                ctx.Done().Wait();
                // The cause is set once Done has fired, so it can be dereferenced here. After a
                // time-out its message is the text of errRunTimeout, which is how that text
                // reaches the reply.
                return protocol::ErrorResponse(req.ID, protocol::ErrInternal, ctx.Cause()->Message());
              }});
  // Not marked as streaming, so the route, the Accept header or stream=1 decides the form of the
  // reply. In the JSON form serveRPC passes Dispatch a null sink, yet the handler still gets one
  // it can send to, and the event is dropped.
  e.Register({.Name = "test.plain", .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                (void)sink.SendEvent("unseen", base::RawJSON());
                return protocol::OKResponse(req.ID, std::string("plain"));
              }});
  // The result is raw JSON in the shape receiptOutcome reads. "budget" is one of the receipts
  // runOutcome passes on, so a streamed run without an error is counted under that name instead of
  // "completed".
  e.Register({.Name = "test.budget", .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink&) {
                return protocol::Response{req.ID, base::RawJSON(R"({"run_outcome":{"outcome":"budget"}})"), std::nullopt};
              }});
  // An error reply makes a streamed run count as "failed", while over plain /rpc it is still sent
  // with status 200.
  e.Register({.Name = "test.fail", .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink&) {
                return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "boom");
              }});
  // After-response work that sends a frame and registers more of the same.
  e.Register({.Name = "test.after", .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                // The cast gives null for a sink without after-response support, and the result is
                // used unchecked, so this method is called over the stream route only.
                auto* after = dynamic_cast<engine::AfterResponseSink*>(&sink);
                // The work runs from runAfterResponse, after this handler has returned. It
                // therefore copies the local pointer and refers to the sink itself, which
                // serveStream keeps until that work is done.
                after->AfterResponse([&sink, after] {
                  (void)sink.SendEvent("after.1", base::RawJSON());
                  after->AfterResponse([&sink] { (void)sink.SendEvent("after.2", base::RawJSON()); });
                });
                return protocol::OKResponse(req.ID, std::string("replied"));
              }});
}

TEST(RpcTest, JSONRepliesAndRequestErrors) {
  // With a limit of 64 bytes the bodies below have to stay short: the test.plain request is 32
  // bytes long.
  Running r({.Limits = {.MaxBodyBytes = 64}, .DisableAuth = true}, "stateless");
  RegisterTestMethods(r.eng());
  auto ping = r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"1","method":"ping"})");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(ping.body, StartsWith(R"({"id":"1","result":)"));
  EXPECT_THAT(ping.body, ::testing::EndsWith("}\n"));
  // Events of a JSON call go nowhere; a method's own error is still a 200.
  EXPECT_EQ(r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"2","method":"test.plain"})").body,
            "{\"id\":\"2\",\"result\":\"plain\"}\n");
  // Only the value "1" selects the stream form, so stream=true still gets a JSON reply.
  EXPECT_EQ(r.Do("POST", "/rpc?stream=true", JSONHeaders(), R"({"id":"3","method":"test.fail"})").body,
            "{\"id\":\"3\",\"error\":{\"code\":-3,\"message\":\"boom\"}}\n");

  // Refused bodies are answered with a null id, even where the body has one, since the reply is
  // built without a parsed request. The byte offset counts from zero and includes leading spaces:
  // in the second body 'n' of "nothing" is byte 37 and 'o' is byte 38. The 65 spaces are one byte
  // over the limit and get 413 before any parsing, while 32 bytes of request and 32 spaces make
  // exactly 64 and pass.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"id":"x","method":5})", 400, R"({"id":null,"error":{"code":-2,"message":"invalid JSON: )"},
      // A body that is not JSON names the byte of the body the parser stopped at.
      {R"(  {"id":"1","method":"ping","params":nothing})", 400,
       R"j({"id":null,"error":{"code":-2,"message":"invalid JSON: invalid character 'o' in literal null (expecting 'u') (at byte 38 of the body, near \"d\\\":\\\"ping\\\",\\\"params\\\":nothing}\")"}})j" "\n"},
      {R"({"id":"x"})", 400,
       R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})"},
      {std::string(65, ' '), 413, R"({"id":null,"error":{"code":-2,"message":"request body exceeds 64 bytes"}})"},
      // Exactly the limit is read.
      {R"({"id":"4","method":"test.plain"})" + std::string(64 - 32, ' '), 200, R"({"id":"4","result":"plain"})"},
  };
  for (const Case& c : cases) {
    auto res = r.Do("POST", "/rpc", JSONHeaders(), c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    // Compared as a prefix, because some wanted texts stop before the parser's own wording or the
    // final newline.
    EXPECT_THAT(res.body, StartsWith(c.want)) << c.body;
  }
  // The connection stays usable after a refusal.
  EXPECT_EQ(r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"5","method":"ping"})").status, 200);
}

TEST(RpcTest, StreamRepliesInTheirByteForm) {
  Running r({.DisableAuth = true}, "stateless");
  RegisterTestMethods(r.eng());
  // Compared in full, so a change in member order, escaping or blank lines between frames fails
  // the test.
  const std::string want =
      "event: runtime.event\ndata: {\"id\":\"s1\",\"event\":\"text_delta\",\"data\":\"\\u003ca\\u0026b\\u003e\"}\n\n"
      "event: runtime.event\ndata: {\"id\":\"s1\",\"event\":\"bare\"}\n\n"
      "event: runtime.response\ndata: {\"id\":\"s1\",\"result\":\"done\"}\n\n";
  // The route, the Accept header, stream=1 and a streaming method each select the stream form.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
  } cases[] = {
      {"/rpc/stream", {}, "test.stream"},
      {"/rpc", {{"Accept", "application/json, text/event-stream"}}, "test.stream"},
      {"/rpc?stream=1", {}, "test.stream"},
      {"/rpc", {}, "test.stream"},
  };
  // The same body goes out each time. The last case has neither route, header nor query to ask for
  // a stream, so only the engine's IsStreamingMethod can select it.
  for (const Case& c : cases) {
    auto res = r.Do("POST", c.path, JSONHeaders(c.headers), R"({"id":"s1","method":")" + c.method + R"("})");
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache");
    // Tells a proxy such as nginx not to buffer the reply, so frames reach the client as they are
    // written.
    EXPECT_EQ(res.headers.Get("X-Accel-Buffering"), "no");
    EXPECT_EQ(res.body, want) << c.path;
  }
  // A null id, and a method that is not streaming, over the stream route.
  EXPECT_EQ(r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":null,"method":"test.plain"})").body,
            "event: runtime.event\ndata: {\"id\":null,\"event\":\"unseen\"}\n\n"
            "event: runtime.response\ndata: {\"id\":null,\"result\":\"plain\"}\n\n");
  // Work registered after the reply, also from inside such work, runs before the stream ends.
  EXPECT_EQ(r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"a","method":"test.after"})").body,
            "event: runtime.response\ndata: {\"id\":\"a\",\"result\":\"replied\"}\n\n"
            "event: runtime.event\ndata: {\"id\":\"a\",\"event\":\"after.1\"}\n\n"
            "event: runtime.event\ndata: {\"id\":\"a\",\"event\":\"after.2\"}\n\n");
}

// With a limit of one, a second streamed run is refused with 429 while callbacks and JSON calls
// pass; a client that leaves cancels its run and frees the slot.
TEST(RpcTest, GateLimitsStreamedRunsOnly) {
  // Declared before the server and so destroyed after it, since the handler of test.block keeps a
  // pointer to it.
  base::Signal started;
  Running r({.Limits = {.MaxConcurrentRuns = 1, .RetryAfter = std::chrono::milliseconds(1500)}, .DisableAuth = true},
            "stateless");
  RegisterTestMethods(r.eng(), &started);
  auto first = r.Open("POST", "/rpc/stream", JSONHeaders(), R"({"id":"run-1","method":"test.block"})");
  ASSERT_TRUE(first);
  FrameReader frames(*first);
  // The frame shows that the first run has passed the gate and holds the only slot, so the
  // requests below are sure to meet a full gate.
  EXPECT_THAT(*frames.Next(), HasSubstr("\"event\":\"started\""));
  started.Wait();

  // test.plain is not a streaming method, so the route selects the stream in the first case and
  // the Accept header in the second. Both are refused, which gives the count of 2 in the metrics
  // below.
  for (auto [path, accept] : {std::pair<std::string, std::string>{"/rpc/stream", ""}, {"/rpc", "text/event-stream"}}) {
    base::HttpHeaders h = JSONHeaders();
    if (!accept.empty()) h.Set("Accept", accept);
    auto refused = r.Do("POST", path, h, R"({"id":"run-2","method":"test.plain"})");
    EXPECT_EQ(refused.status, 429) << path;
    // setRetryAfter rounds up to whole seconds: 1500 ms becomes 2.
    EXPECT_EQ(refused.headers.Get("Retry-After"), "2");
    // The refusal comes before the stream headers, so it is a plain JSON body with the id of the
    // request.
    EXPECT_EQ(refused.body,
              "{\"id\":\"run-2\",\"error\":{\"code\":-3,\"message\":\"server is at max concurrent runs; retry later\"}}\n");
  }
  EXPECT_EQ(r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"p","method":"ping"})").status, 200);
  // serveRPC streams a callback before it reaches tryAcquire, so it needs no slot and is not
  // counted as a run.
  auto callback = r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"cb","method":"tool.respond","params":{}})");
  EXPECT_EQ(callback.status, 200);
  // Stateless: no host-call broker, so the answer is "unknown method", but streamed.
  EXPECT_THAT(callback.body, StartsWith("event: runtime.response\ndata: {\"id\":\"cb\",\"error\""));

  // The client leaves: its run is cancelled and counted so.
  first->Close();
  // The server notices the closed connection some time later, hence the wait. serveRPC records the
  // outcome and lowers the active count before it releases the slot, so the metrics are final once
  // the gate is idle.
  ASSERT_TRUE(r.srv().runs().waitIdle(std::chrono::seconds(10)));
  auto metrics = r.Do("GET", "/metrics");
  EXPECT_THAT(metrics.body, HasSubstr("core_runs_finished_total{outcome=\"cancelled\"} 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("core_runs_rejected_total{reason=\"concurrency_limit\"} 2\n"));
  // Only the first request was admitted: the refused ones, the callback and the JSON call do not
  // count as started.
  EXPECT_THAT(metrics.body, HasSubstr("core_runs_started_total 1\n"));
  EXPECT_THAT(metrics.body, HasSubstr("core_runs_active 0\n"));
  EXPECT_EQ(r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"run-3","method":"test.plain"})").status, 200);
}

TEST(RpcTest, DrainingRefusesRunsButNotCallbacks) {
  Running r({.Limits = {.RetryAfter = std::chrono::milliseconds(200)}, .DisableAuth = true}, "stateless");
  RegisterTestMethods(r.eng());
  EXPECT_EQ(r.Do("GET", "/readyz").body, "{\"ok\":true,\"ready\":true}\n");
  // Drains the gate alone. The server still accepts connections, so the refusals below come from
  // serveRPC.
  r.srv().runs().startDrain();
  auto refused = r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":null,"method":"test.stream"})");
  EXPECT_EQ(refused.status, 503);
  // 200 ms rounds up to 1, which is also the least setRetryAfter sends.
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused.body,
            "{\"id\":null,\"error\":{\"code\":-3,\"message\":\"server is shutting down; retry on another instance\"}}\n");
  auto ready = r.Do("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "{\"ok\":false,\"ready\":false,\"reason\":\"draining\"}\n");
  // handleReadyz writes its own body and does not go through the refusal that sets this header.
  EXPECT_FALSE(ready.headers.Has("Retry-After"));
  auto callback = r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"cb","method":"tool.respond","params":{}})");
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"p","method":"ping"})").status, 200);
  EXPECT_THAT(r.Do("GET", "/metrics").body, HasSubstr("core_runs_rejected_total{reason=\"draining\"} 1\n"));
}

TEST(RpcTest, RunOutcomes) {
  // The limit holds for each streamed run here. Only test.block waits for it; the others return at
  // once.
  Running r({.Limits = {.RunTimeout = std::chrono::milliseconds(50)}, .DisableAuth = true}, "stateless");
  RegisterTestMethods(r.eng());
  // The time-out ends the run with its own cause; the method's reply is still sent.
  auto timed = r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"t","method":"test.block"})");
  // The handler answers with an error, yet the run counts as "timeout": runOutcome looks at the
  // cause of the context before it looks at the response.
  EXPECT_THAT(timed.body, HasSubstr("event: runtime.response\ndata: {\"id\":\"t\",\"error\":{\"code\":-3,\"message\":"
                                    "\"run exceeded server run timeout\"}}\n\n"));
  r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"b","method":"test.budget"})");
  r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"f","method":"test.fail"})");
  r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"c","method":"test.plain"})");
  auto metrics = r.Do("GET", "/metrics").body;
  for (std::string_view outcome : {"timeout", "budget", "failed", "completed"}) {
    EXPECT_THAT(metrics, HasSubstr("core_runs_finished_total{outcome=\"" + std::string(outcome) + "\"} 1\n"));
  }
  // The time-out cancels the run context as well, so this fails if runOutcome tests for
  // cancellation before the time-out cause. The cancel that ends each run comes after its outcome
  // was taken.
  EXPECT_THAT(metrics, ::testing::Not(HasSubstr("outcome=\"cancelled\"")));
}

TEST(RpcTest, Helpers) {
  EXPECT_TRUE(isCallbackMethod("tool.respond"));
  EXPECT_TRUE(isCallbackMethod("memory.proposal.undo"));
  EXPECT_FALSE(isCallbackMethod("agent.run"));
  EXPECT_EQ(receiptOutcome(base::RawJSON(R"({"run_outcome":{"outcome":"aborted"}})")), "aborted");
  // A run_outcome that is not an object fails the decoding, and the failure reads as no outcome.
  EXPECT_EQ(receiptOutcome(base::RawJSON(R"({"run_outcome":"budget"})")), "");
  EXPECT_EQ(receiptOutcome(base::RawJSON("\"x\"")), "");
  EXPECT_EQ(ownerRunID(base::RawJSON(R"({"target_id":"t","run_id":"r"})")), "t");
  // An empty target_id counts as absent, so run_id is used.
  EXPECT_EQ(ownerRunID(base::RawJSON(R"({"target_id":"","run_id":"r"})")), "r");
  EXPECT_EQ(ownerRunID(base::RawJSON("[1]")), "");
  EXPECT_EQ(truncateID(std::string(200, 'a')).size(), 128u);
}

// What peekMethod can tell without a parse, and what it leaves to the parser: escapes, a
// second "method" anywhere, or a value that is not a plain string.
TEST(RpcTest, PeekMethod) {
  const struct {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":"1","method":"ping"})", "ping"},
      {"{\"method\" :\n \"version\", \"params\":{}}", "version"},
      {R"({"method":""})", ""},
      {R"({"id":"1"})", std::nullopt},
      {R"({"method":5})", std::nullopt},
      {R"({"method":"ping)", std::nullopt},
      {R"({"method"})", std::nullopt},
      {R"({"method":"ping","method":"agent.run"})", std::nullopt},
      {R"({"method":"ping","\u006dethod":"agent.run"})", std::nullopt},
      {R"({"method":"pi\u006eg"})", std::nullopt},
      {R"({"params":{"method":"ping"},"method":"agent.run"})", std::nullopt},
      {R"({"x":"method","method":"ping"})", std::nullopt},  // "method" twice, if once as a value
      {R"({"method":"ping","Method":"agent.run"})", std::nullopt},  // the parser's other-case match
      {R"({"params":{"method":"ping"},"METHOD":"agent.run"})", std::nullopt},
      {R"({"Method":"ping"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is a view into the body, which the table keeps alive. It is copied to a string
    // below for the comparison.
    const auto got = peekMethod(c.body);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.body;
  }
  // The shortest body that passes the size check: eight bytes with one possible place for the key.
  // The key is found there, but no colon follows.
  EXPECT_EQ(peekMethod(R"("method")"), std::nullopt);
  // The quotes are found eight bytes at a time and the last few one at a time: the key, and a
  // second one in another case, at every place across those words.
  for (std::size_t pad = 0; pad < 24; ++pad) {
    // The front is 6 + pad bytes long, so the key starts at bytes 6 to 29 and falls on each
    // position within an eight-byte word.
    const std::string front = "{\"" + std::string(pad, 'a') + "\":1,";
    EXPECT_EQ(peekMethod(front + R"("method":"ping"})"), "ping") << pad;
    EXPECT_EQ(peekMethod(front + R"("method":"ping","METHOD":1})"), std::nullopt) << pad;
    // The second key ends the body, so it starts at the last possible place. With pad 0 that is
    // byte 26: three words cover bytes 0 to 23 and the single steps take 24 to 26. With pad 5 it
    // is byte 31, and four words cover everything.
    EXPECT_EQ(peekMethod(front + R"("method":"ping","x":"mEthod")"), std::nullopt) << pad;
    // The key in the wrong case comes first here: the order makes no difference, as two matches in
    // any case give nothing.
    EXPECT_EQ(peekMethod(front + R"("Method":"ping","method":"x"})"), std::nullopt) << pad;
    // Here the exact key stays at byte 1 and the padding moves the second match, which is a value
    // and counts all the same.
    EXPECT_EQ(peekMethod(R"({"method":"ping",")" + std::string(pad, 'a') + R"(":"Method"})"), std::nullopt) << pad;
  }
}

// The methods the engine answers inline reply over /rpc exactly as any other call, behind the
// token check; a body that only looks like one, a long one, or one that asks for a stream takes
// the ordinary path.
TEST(RpcTest, InlineMethodsAnswerAsAnyCall) {
  Running r({.Token = "tok", .Limits = {.MaxBodyBytes = 8192}}, "stateless", {.Version = "7.7"});
  base::HttpHeaders auth = JSONHeaders({{"Authorization", "Bearer tok"}});
  const struct {
    std::string path;
    base::HttpHeaders headers;
    // Bodies on which peekMethod and the parser differ matter most. With the numeric id and with
    // the nested "method" it finds "ping", but the full parse still refuses them. With the escaped
    // name it finds nothing, and the parser still reads "ping". The 5000 spaces stay below the
    // limit of 8192.
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"/rpc", auth, R"({"id":"1","method":"ping"})", 200, "{\"id\":\"1\",\"result\":\"pong\"}\n"},
      {"/rpc", auth, R"({"method":"version","id":null})", 200, "{\"id\":null,\"result\":\"7.7\"}\n"},
      {"/rpc", auth, R"({"id":"2","method":"ping","params":{"x":[1,2]}})" + std::string(5000, ' '), 200,
       "{\"id\":\"2\",\"result\":\"pong\"}\n"},
      {"/rpc", auth, R"({"id":"3","method":"pi\u006eg"})", 200, "{\"id\":\"3\",\"result\":\"pong\"}\n"},
      {"/rpc", auth, R"({"id":4,"method":"ping"})", 400, R"({"id":null,"error":{"code":-2,"message":"invalid JSON: )"},
      {"/rpc", auth, R"({"params":{"method":"ping"}})", 400,
       R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})"},
      {"/rpc", auth, R"({"id":"5","method":"ping")", 400, R"({"id":null,"error":{"code":-2,"message":"invalid JSON: )"},
      {"/rpc", JSONHeaders(), R"({"id":"6","method":"ping"})", 401, R"({"error":{"code":"unauthorized")"},
      {"/rpc?stream=1", auth, R"({"id":"7","method":"ping"})", 200,
       "event: runtime.response\ndata: {\"id\":\"7\",\"result\":\"pong\"}\n\n"},
      {"/rpc/stream", auth, R"({"id":"8","method":"version"})", 200,
       "event: runtime.response\ndata: {\"id\":\"8\",\"result\":\"7.7\"}\n\n"},
  };
  for (const auto& c : cases) {
    auto res = r.Do("POST", c.path, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_THAT(res.body, StartsWith(c.want)) << c.body;
    // The length is checked for JSON replies only; the path with stream=1 does not equal "/rpc"
    // and is left out.
    if (c.status == 200 && c.path == "/rpc") {
      EXPECT_EQ(res.headers.Get("Content-Length"), std::to_string(res.body.size())) << c.body;
    }
  }
  // The two are the streamed ping and the streamed version. JSON calls are not counted as runs.
  EXPECT_THAT(r.Do("GET", "/metrics", auth).body, HasSubstr("core_runs_finished_total{outcome=\"completed\"} 2\n"));
}

// The access log names the method, the run id (a callback's owner run) and the outcome.
TEST(RpcTest, AccessLogRecordsTheRun) {
  auto capture = std::make_shared<logging::testing::CaptureWriter>();
  logging::StructuredLogger logger(logging::NewJSONHandler(capture, {}));
  Running r({.Logger = logger, .DisableAuth = true}, "stateless");
  RegisterTestMethods(r.eng());
  r.Do("POST", "/rpc/stream", JSONHeaders(), R"({"id":"run-9","method":"test.budget"})");
  r.Do("POST", "/rpc", JSONHeaders(), R"({"id":"c","method":"agent.cancel","params":{"target_id":"run-9"}})");
  // The outcome is noted only after the stream has been written, so the client can have its reply
  // before the log line exists. Stopping the server first lets the log be read complete.
  r.Stop();
  const std::string log = capture->Text();
  EXPECT_THAT(log, HasSubstr(R"("rpc_method":"test.budget","run_id":"run-9","outcome":"budget")"));
  // The request id is "c", but a callback is logged under the target_id of its parameters, so its
  // line can be matched with the run it acts on.
  EXPECT_THAT(log, HasSubstr(R"("rpc_method":"agent.cancel","run_id":"run-9")"));
}

}  // namespace
}  // namespace molvek::transport::httpserver
