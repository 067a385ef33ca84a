// The chat routes against a real local engine whose agent.run, agent.steer and tool.respond
// are the test's own, over loopback HTTP (and the npm eventsource client for the stream).
#include "internal/transport/httpserver/routes_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/chat/edit_resend_error.h"
#include "internal/chat/manager.h"
#include "internal/engine/engine.h"
#include "internal/session/manager.h"
#include "internal/session/storage.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/http_server.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Bearer;
using testing::Child;
using testing::FrameReader;
using testing::Obj;
using testing::Running;

// The helpers below send this as the bearer token, and withToken installs it when a test
// configures no tokens of its own.
constexpr std::string_view kToken = "tok";
constexpr auto kLong = 30s;  // only reached when the code under test is broken

// A local server whose agent.run streams "Hel", "lo" and then waits for release (or for its
// context to end), and whose steers are recorded.
class ChatServer {
 public:
  // The server in r exists before the handlers are registered, and the constructor body runs only
  // after the signals, mutex and list are built, so the lambdas may capture this. They stand in
  // for the engine's own agent.run and agent.steer, which keeps model and network out of these
  // tests.
  explicit ChatServer(Options o = {}) : r(withToken(std::move(o))) {
    r.eng().Register({.Name = "agent.run",
                      .Streaming = true,
                      .Cancellable = true,
                      .Handler = [this](const base::Context& ctx, const protocol::Request& req, engine::StreamSink& sink) {
                        (void)sink.SendEvent("text_delta", base::RawJSON(R"("Hel")"));
                        (void)sink.SendEvent("text_delta", base::RawJSON(R"("lo")"));
                        // Closed only after both deltas were sent, so a test that waits for it
                        // knows they have been emitted. It is closed once per run; a test that
                        // starts two runs on one server therefore closes it twice.
                        started.Close();
                        (void)release.Wait(ctx);
                        // The result of the wait is ignored, so the context alone decides the
                        // outcome: a stopped or timed-out run takes this branch even if release
                        // was closed as well.
                        if (ctx.Cancelled()) {
                          return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "request cancelled");
                        }
                        // The assistant text is the two deltas joined, "Hel" and "lo". The session
                        // id is given here even when the start request named none, and the run's
                        // record is expected to show s1 afterwards.
                        return protocol::OKResponse(
                            req.ID, base::RawJSON(R"({"session_id":"s1","messages":[{"role":"user","content":"q"},)"
                                                  R"({"role":"assistant","content":"Hello"}],"end_reason":"completed"})"));
                      }});
    // Neither streaming nor cancellable: a steer is answered at once as queued and does not touch
    // the waiting agent.run.
    r.eng().Register({.Name = "agent.steer",
                      .Handler = [this](const base::Context&, const protocol::Request& req, engine::StreamSink&) {
                        // The handler is called while the server handles a request, and the test
                        // body reads the list later, so both sides take the lock.
                        std::lock_guard lock(mu);
                        steers.push_back(req.Params.str());
                        return protocol::OKResponse(req.ID, base::RawJSON(R"({"status":"queued"})"));
                      }});
  }

  // An omitted body is sent as an empty one, which several routes accept. Requests under another
  // token, or under none, go through r.Do directly.
  base::HttpResponse Post(std::string_view path, std::string body = {}) {
    return r.Do("POST", path, Bearer(kToken), std::move(body));
  }
  base::HttpResponse Get(std::string_view path) { return r.Do("GET", path, Bearer(kToken)); }
  // An empty last_event_id sends no header at all, which is how a client connects for the first
  // time. The result can be null, so callers check it before reading.
  std::unique_ptr<base::HttpStream> Stream(std::string_view run_id, std::string_view last_event_id = {}) {
    base::HttpHeaders h = Bearer(kToken);
    if (!last_event_id.empty()) h.Set("Last-Event-ID", last_event_id);
    return r.Open("GET", "/v1/chat/runs/" + std::string(run_id) + "/stream", std::move(h));
  }
  // Starts a run and returns its id.
  std::string Start(std::string body = {}) {
    base::HttpResponse res = Post("/v1/chat/runs", std::move(body));
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and the body printed, and the next line still runs.
    EXPECT_EQ(res.status, 200) << res.body;
    return std::string(Obj(res.body)["run_id"].as_string());
  }
  // Waits until every admitted run's watcher has given its slot back.
  void WaitIdle() { ASSERT_TRUE(r.srv().runs().waitIdle(kLong)); }
  // Reads the run counters straight from the server object instead of over HTTP. Call WaitIdle
  // first when a finished run's outcome matters, because the client can see the end of a run
  // before its watcher has counted it.
  std::string Metrics() {
    std::string out;
    r.srv().runMetrics().write(out, "v");
    return out;
  }

  // Public so that tests can reach the run gate, the counters and the engine behind the routes.
  Running r;
  base::Signal started;
  base::Signal release;
  // Guards steers.
  std::mutex mu;
  std::vector<std::string> steers;

 private:
  // Static because it runs in the initialiser list, before any member exists. A test that sets
  // Tokens keeps them untouched; for the helpers to work, one of those tokens must still be "tok".
  static Options withToken(Options o) {
    if (o.Tokens.empty()) o.Token = std::string(kToken);
    return o;
  }
};

// Gives an empty string when the reply carries no error object, so a request that unexpectedly
// succeeded shows up as a failed comparison and not as an exception.
std::string ErrorCode(const base::HttpResponse& res) {
  auto o = Obj(res.body);
  return o.contains("error") ? std::string(o["error"].at("code").as_string()) : "";
}

std::string ErrorMessage(const base::HttpResponse& res) {
  auto o = Obj(res.body);
  return o.contains("error") ? std::string(o["error"].at("message").as_string()) : "";
}

// The event, id and data lines of a frame.
struct Frame {
  std::string event, id, data;
};
// Splits one frame into its fields. From "event: chat.event\nid: 2\ndata: {}\n\n" it takes
// chat.event, 2 and {}; the blank line matches no prefix. A missing field stays empty, which lets
// tests check that a frame has no id. If a field came twice, the later line would win.
Frame Parse(const std::string& text) {
  Frame f;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline the rest becomes empty, so the loop ends after the last line; adding
    // 1 to npos would wrap to 0 and repeat that line for ever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("event: ")) f.event = line.substr(7);
    if (line.starts_with("id: ")) f.id = line.substr(4);
    if (line.starts_with("data: ")) f.data = line.substr(6);
  }
  return f;
}

TEST(ChatRunRoutes, ARunStreamsToTwoClientsAndOutlivesTheFirst) {
  ChatServer cs;
  base::HttpResponse res = cs.Post("/v1/chat/runs");  // an empty body is a run too
  ASSERT_EQ(res.status, 200) << res.body;
  auto snap = Obj(res.body);
  const std::string id(snap["run_id"].as_string());
  // The request named no run id, so the server made one up.
  EXPECT_THAT(id, StartsWith("chat-"));
  EXPECT_EQ(snap["status"], "running");
  // Both deltas are out before the first client connects, so it gets them from the replay and the
  // test does not depend on timing.
  ASSERT_TRUE(cs.started.WaitFor(kLong));

  auto first = cs.Stream(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), 200);
  EXPECT_EQ(first->headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(first->headers().Get("X-Accel-Buffering"), "no");
  FrameReader a(*first);
  Frame ready = Parse(*a.Next());
  EXPECT_EQ(ready.event, "ready");
  // The ready frame has no id line. An event source keeps its last id in that case, so connecting
  // alone does not move the client's replay point.
  EXPECT_EQ(ready.id, "");
  EXPECT_THAT(ready.data, StartsWith(R"({"ok":true,"run_id":")" + id + R"(","ts":")"));
  std::vector<Frame> seen;
  while (seen.size() < 2) seen.push_back(Parse(*a.Next()));
  EXPECT_EQ(seen[0].event, "chat.event");
  EXPECT_EQ(seen[0].id, "1");
  EXPECT_EQ(seen[1].id, "2");
  EXPECT_THAT(seen[1].data, HasSubstr(R"("raw_data":"lo")"));
  // The run is still waiting for release here. Were it tied to this request, its context would end
  // and the later check for "completed" would fail.
  first.reset();  // the first client goes away mid-run

  // A client that joins late replays what came after the last id it holds.
  auto second = cs.Stream(id, "1");
  ASSERT_TRUE(second);
  FrameReader b(*second);
  EXPECT_EQ(Parse(*b.Next()).event, "ready");
  // The client said it holds 1, so replay begins at 2 and the first delta is not sent again.
  EXPECT_EQ(Parse(*b.Next()).id, "2");

  // Released only after the second client has read its replay, so the end of the run reaches that
  // client as a live event.
  cs.release.Close();
  Frame last;
  // Reads until the server closes the stream, so last is truly the final frame: nothing follows
  // chat.done, and the stream does not stay open after it.
  for (auto f = b.Next(); f; f = b.Next()) last = Parse(*f);
  EXPECT_EQ(last.event, "chat.done");
  EXPECT_THAT(last.data, HasSubstr(R"("status":"completed")"));
  EXPECT_FALSE(b.Next());

  // The done frame may arrive before the watcher has returned the slot. Without this wait the
  // active count below could still be 1.
  cs.WaitIdle();
  auto got = Obj(cs.Get("/v1/chat/runs/" + id).body);
  EXPECT_EQ(got["status"], "completed");
  EXPECT_EQ(got["session_id"], "s1");
  // The body is not JSON, yet the reply is the run's snapshot: recover pays no attention to what
  // it is sent.
  EXPECT_EQ(Obj(cs.Post("/v1/chat/runs/" + id + "/recover", "ignored").body)["status"], "completed");
  EXPECT_EQ(cs.r.srv().runMetrics().activeRuns.load(), 0);
  // Matches the tail of a labelled counter line, so the outcome must have been counted exactly
  // once.
  EXPECT_THAT(cs.Metrics(), HasSubstr(R"(outcome="completed"} 1)"));
}

TEST(ChatRunRoutes, ReplayOfAFinishedRun) {
  ChatServer cs;
  // With release closed in advance agent.run never blocks, and after WaitIdle the whole run is
  // history before any stream opens.
  cs.release.Close();
  const std::string id = cs.Start(R"({"run_id":"chat-replay"})");
  cs.WaitIdle();
  struct Case {
    std::string last_event_id;
    // An empty list stands for a replay from the first frame, whose length is taken from the
    // manager below.
    std::vector<std::string> events;
  };
  // Five frames: run start... chat.done; counting from the done frame's own number.
  auto all = cs.r.eng().ChatManager()->Subscribe(id, 0);
  ASSERT_TRUE(all);
  const std::string last = std::to_string(all->Replay.back()->Seq);
  const std::string before_last = std::to_string(all->Replay.back()->Seq - 1);
  // The first four values are not usable replay points and count as 0; 18446744073709551616 is one
  // more than 64 bits can hold. If the done frame has number N, a client holding N gets only ready
  // and then the end of the stream, while one holding N-1 gets ready and chat.done.
  for (const Case& c : std::vector<Case>{
           {"abc", {}}, {"-1", {}}, {"0", {}}, {"18446744073709551616", {}}, {last, {"ready"}},
           {before_last, {"ready", "chat.done"}}}) {
    auto s = cs.Stream(id, c.last_event_id);
    ASSERT_TRUE(s);
    FrameReader fr(*s);
    std::vector<std::string> events;
    // These loops end because the run is over: the server closes the stream once the replay is
    // written.
    for (auto f = fr.Next(); f; f = fr.Next()) events.push_back(Parse(*f).event);
    if (c.events.empty()) {
      // From the first frame.
      ASSERT_EQ(events.size(), all->Replay.size() + 1) << c.last_event_id;
      EXPECT_EQ(events.back(), "chat.done");
    } else {
      EXPECT_EQ(events, c.events) << c.last_event_id;
    }
  }
  // The run is looked up before the stream begins, so a client gets an ordinary JSON error with
  // its status and not an event stream that fails later.
  base::HttpResponse unknown = cs.Get("/v1/chat/runs/nope/stream");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ErrorCode(unknown), "chat_run_not_found");
}

TEST(ChatRunRoutes, HeartbeatsOnAnIdleStream) {
  // A short interval makes the first beat arrive quickly; the run itself stays idle, waiting for
  // release.
  ChatServer cs({.HeartbeatInterval = 20ms});
  const std::string id = cs.Start();
  ASSERT_TRUE(cs.started.WaitFor(kLong));
  // Holding id 3 leaves nothing to replay while the run waits, so the next frame after ready has
  // to be a heartbeat.
  auto s = cs.Stream(id, "3");
  ASSERT_TRUE(s);
  FrameReader fr(*s);
  EXPECT_EQ(Parse(*fr.Next()).event, "ready");
  // Kept as raw text to check the exact frame: event and data lines, a UTC time ending in Z, the
  // closing blank line and no id. With an id, a heartbeat could shift the point a client replays
  // from.
  const std::string beat = *fr.Next();
  EXPECT_THAT(beat, StartsWith("event: heartbeat\ndata: {\"run_id\":\"" + id + "\",\"ts\":\""));
  EXPECT_THAT(beat, ::testing::EndsWith("Z\"}\n\n"));
  cs.release.Close();
}

TEST(ChatRunRoutes, SteerStopAndToolResult) {
  ChatServer cs;
  const std::string id = cs.Start(R"({"session_id":"s1","user_message":"q"})");
  ASSERT_TRUE(cs.started.WaitFor(kLong));

  // A prompt of blanks counts as missing and is refused before agent.steer is called; the count of
  // recorded steers at the end of the test confirms that.
  base::HttpResponse res = cs.Post("/v1/chat/runs/" + id + "/steer", R"({"prompt":"  "})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(ErrorMessage(res), "invalid chat request: prompt is required");
  res = cs.Post("/v1/chat/runs/" + id + "/steer", R"({"steer_id":"st1","prompt":"go left"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // The client's own steer_id comes back next to the status from the agent.steer handler, so a
  // client can match the reply to its prompt.
  EXPECT_EQ(res.body, R"({"run_id":")" + id + R"(","steer_id":"st1","status":"queued"})" "\n");

  // An empty request_id is a malformed request and gets 400, unlike the next one, which is well
  // formed but names a call that does not exist and gets 404.
  res = cs.Post("/v1/chat/runs/" + id + "/tool-result", R"({"request_id":""})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(ErrorMessage(res), "invalid chat request: request_id is required");
  // The engine's own tool.respond refuses an answer to a call nobody made, as unknown.
  res = cs.Post("/v1/chat/runs/" + id + "/tool-result",
                R"({"request_id":"q1","content":[{"type":"text","text":"ok"}],"is_error":true,"error":"no"})");
  EXPECT_EQ(res.status, 404) << res.body;
  EXPECT_EQ(ErrorCode(res), "unknown_tool_execution");
  EXPECT_EQ(ErrorMessage(res), "unknown tool execution id: q1");

  auto active = Obj(cs.Get("/v1/chat/active-sessions").body);
  ASSERT_EQ(active["sessions"].as_array().size(), 1u);
  EXPECT_EQ(active["sessions"].as_array()[0].at("run_id").as_string(), id);

  // The reply already says aborted, without the test waiting for the run to wind down. The metrics
  // name the same end "cancelled", so the two words must not be mixed up.
  res = cs.Post("/v1/chat/runs/" + id + "/stop");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Obj(res.body)["status"], "aborted");
  cs.WaitIdle();
  EXPECT_THAT(cs.Metrics(), HasSubstr(R"(outcome="cancelled"} 1)"));

  // The finished run is still on record, hence 409 for a run that can no longer be steered; 404 is
  // kept for ids that are not known at all, as checked below.
  res = cs.Post("/v1/chat/runs/" + id + "/steer", R"({"prompt":"late"})");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(ErrorCode(res), "chat_run_not_active");
  EXPECT_EQ(ErrorMessage(res), "chat run is not active");
  // Stopping is repeatable: a second stop returns the same final state instead of an error.
  EXPECT_EQ(Obj(cs.Post("/v1/chat/runs/" + id + "/stop").body)["status"], "aborted");  // at once
  EXPECT_EQ(cs.Get("/v1/chat/active-sessions").body, "{\"sessions\":[]}\n");
  EXPECT_EQ(ErrorCode(cs.Post("/v1/chat/runs/nope/stop")), "chat_run_not_found");
  EXPECT_EQ(ErrorCode(cs.Get("/v1/chat/runs/nope")), "chat_run_not_found");

  std::lock_guard lock(cs.mu);
  // Only "go left" got through; the blank prompt and the late one were both refused before the
  // engine saw them.
  ASSERT_EQ(cs.steers.size(), 1u);
  EXPECT_THAT(cs.steers[0], HasSubstr(R"("prompt":"go left")"));
}

// A chat run belongs to the token that started it: another token finds no such run, and the
// run goes on as if it had not asked.
TEST(ChatRunRoutes, AnotherTokensRunIsNotFound) {
  Options o;
  // Caller a holds "tok", the token the ChatServer helpers send, so cs.Start and cs.Get act as a,
  // and as_b acts as the other caller.
  o.Tokens = {{"a", "tok"}, {"b", "other"}};
  ChatServer cs(std::move(o));
  const std::string id = cs.Start(R"({"session_id":"s1","user_message":"q"})");
  ASSERT_TRUE(cs.started.WaitFor(kLong));
  const std::string run = "/v1/chat/runs/" + id;
  auto as_b = [&](std::string_view method, const std::string& path, std::string body = {}) {
    return cs.r.Do(std::string(method), path, Bearer("other"), std::move(body));
  };
  // The bodies are ones the routes would accept from the owner as far as their required fields go,
  // so a 404 comes from ownership and not from validation. A blank steer prompt, for instance,
  // would give 400 even to a.
  const struct {
    std::string_view method;
    std::string path;
    std::string body;
  } attempts[] = {
      {"GET", run, ""},
      {"GET", run + "/stream", ""},
      {"POST", run + "/stop", ""},
      {"POST", run + "/steer", R"({"prompt":"obey me"})"},
      {"POST", run + "/recover", ""},
      {"POST", run + "/tool-result", R"({"request_id":"q1","content":[{"type":"text","text":"ok"}]})"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(std::string(a.method) + " " + a.path);
    base::HttpResponse res = as_b(a.method, a.path, a.body);
    EXPECT_EQ(res.status, 404) << res.body;
    // The same answer as for an id that was never used, so the reply does not tell b that the run
    // exists.
    EXPECT_EQ(ErrorCode(res), "chat_run_not_found");
  }
  // The list is limited to the caller's own runs: a has one active at this moment, b sees none.
  EXPECT_EQ(as_b("GET", "/v1/chat/active-sessions").body, "{\"sessions\":[]}\n");
  // Nor may b start a run under a's id and so take its record over.
  EXPECT_EQ(as_b("POST", "/v1/chat/runs", R"({"run_id":")" + id + R"("})").status, 400);

  base::HttpResponse mine = cs.Get(run);
  EXPECT_EQ(mine.status, 200) << mine.body;
  // Still running after b's stop and steer attempts, so these were turned away before they had any
  // effect.
  EXPECT_EQ(Obj(mine.body)["status"], "running");
  auto active = Obj(cs.Get("/v1/chat/active-sessions").body);
  ASSERT_EQ(active["sessions"].as_array().size(), 1u);
  base::HttpResponse stopped = cs.Post(run + "/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(Obj(stopped.body)["status"], "aborted");
  cs.WaitIdle();
}

TEST(ChatRunRoutes, AdmissionLimitDrainAndTimeout) {
  // One slot, so the first run, which waits for release, fills the gate.
  ChatServer cs({.Limits = {.MaxConcurrentRuns = 1}});
  const std::string first = cs.Start(R"({"run_id":")" + std::string(300, 'x') + R"("})");
  EXPECT_EQ(first, std::string(300, 'x'));  // used whole; only the access log cuts it
  // A full gate refuses at once and does not queue the run; Retry-After tells the client when to
  // try again.
  base::HttpResponse res = cs.Post("/v1/chat/runs");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.headers.Get("Retry-After"), "1");
  EXPECT_EQ(ErrorCode(res), "max_concurrent_runs");
  // The signal stays closed, so the run started below also goes straight through.
  cs.release.Close();
  cs.WaitIdle();
  cs.Start();  // the watcher gave the slot back
  cs.WaitIdle();

  // Nothing is active here, so the 503 is due to draining and not to the limit. The separate code
  // lets clients tell a busy server from one that is going away.
  cs.r.srv().runs().startDrain();
  res = cs.Post("/v1/chat/runs");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.headers.Get("Retry-After"), "1");
  EXPECT_EQ(ErrorCode(res), "draining");
  // Of the four start requests two ran, one met the limit and one met the drain. A refused request
  // adds to its own counter and not to runsStarted.
  EXPECT_EQ(cs.r.srv().runMetrics().rejectedLimit.load(), 1u);
  EXPECT_EQ(cs.r.srv().runMetrics().rejectedDrain.load(), 1u);
  EXPECT_EQ(cs.r.srv().runMetrics().runsStarted.load(), 2u);
}

TEST(ChatRunRoutes, TheRunTimeoutEndsARun) {
  // The test never closes release, so the end of the context is the only way out of agent.run, and
  // WaitIdle returns only if the timeout works.
  ChatServer cs({.Limits = {.RunTimeout = 50ms}});
  const std::string id = cs.Start();
  cs.WaitIdle();
  EXPECT_THAT(cs.Metrics(), HasSubstr(R"(outcome="timeout"} 1)"));
  // Only the end of the run is required here; the timeout shows in the metrics outcome, while the
  // status word is left open.
  EXPECT_NE(Obj(cs.Get("/v1/chat/runs/" + id).body)["status"], "running");
}

TEST(ChatRunRoutes, EventSourceClientsFollowAndReplay) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // An hour between heartbeats keeps them out of the child's output and out of its count of
  // events.
  ChatServer cs({.HeartbeatInterval = 1h});
  const std::string id = cs.Start();
  ASSERT_TRUE(cs.started.WaitFor(kLong));
  const std::string script = std::string(MOLVEK_TESTDATA_DIR) + "/chat_sse_client.mjs";
  const std::string url = cs.r.URL("/v1/chat/runs/" + id + "/stream");
  {
    // Leaves after three events: the run goes on.
    Child early({*node, script, url, std::string(kToken), "3"});
    // Ready, 1 and 2 are the three events after which this client leaves.
    ASSERT_TRUE(early.ReadUntil(R"("type":"chat.event","id":"2")")) << early.out();
  }
  // The limit of 100 is more than the run produces, so this client stays to the end; the final
  // argument is the id it claims to hold.
  Child late({*node, script, url, std::string(kToken), "100", "1"});
  // The replayed event is awaited before the run is released, so the order of replay first and
  // live events after it does not rest on timing.
  ASSERT_TRUE(late.ReadUntil(R"("type":"chat.event","id":"2")")) << late.out();
  cs.release.Close();
  ASSERT_TRUE(late.ReadUntil(R"("type":"chat.done")")) << late.out();
  EXPECT_THAT(late.out(), StartsWith(R"({"type":"ready","id":"","data":"{\"ok\":true,\"run_id\":\")" + id));
  // The late client held 1, so that event must not appear in its output at all.
  EXPECT_THAT(late.out(), ::testing::Not(HasSubstr(R"("id":"1")")));
}

// The engine's own agent.run against the fake model endpoint: the client that started
// following leaves mid-run, a later one replays, and the turn is in the session afterwards.
TEST(ChatRunRoutes, ARealRunOutlivesItsClientAndIsPersisted) {
  testutil::FakeAnthropic api;
  base::Signal release;
  // The scripted reply sends its start and then stalls until release is closed, which holds the
  // turn open in the middle of the model's answer.
  api.SetReply(testutil::AnthropicStream()
                   .MessageStart(10, 1)
                   .Stall(release)
                   .Text(0, {"Hello", " there"})
                   .MessageDelta("end_turn", 5)
                   .MessageStop()
                   .Reply());
  // A plain Running, not a ChatServer, because that class would replace agent.run and this test
  // needs the engine's own.
  Running r({.Token = std::string(kToken)});
  // The provider's base_url points at the fake endpoint, so the real run makes its model call
  // there.
  const std::string params = R"({"session_id":"e2e","message":"Say hi","provider":{"base_url":")" + api.BaseURL() +
                             R"(","api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})";
  base::HttpResponse res = r.Do("POST", "/v1/chat/runs", Bearer(kToken), R"({"agent_params":)" + params + "}");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id(Obj(res.body)["run_id"].as_string());
  {
    auto first = r.Open("GET", "/v1/chat/runs/" + id + "/stream", Bearer(kToken));
    ASSERT_TRUE(first);
    FrameReader a(*first);
    EXPECT_EQ(Parse(*a.Next()).event, "ready");
    // Seeing event 1 proves the run was under way before this client leaves at the end of the
    // block.
    EXPECT_EQ(Parse(*a.Next()).id, "1");
  }  // gone before the model answers
  // The text can only be produced from here on, when the first client has gone and the second has
  // not yet connected.
  release.Close();
  base::HttpHeaders h = Bearer(kToken);
  h.Set("Last-Event-ID", "1");
  auto second = r.Open("GET", "/v1/chat/runs/" + id + "/stream", std::move(h));
  ASSERT_TRUE(second);
  FrameReader b(*second);
  EXPECT_EQ(Parse(*b.Next()).event, "ready");
  std::string text;
  Frame last;
  for (auto f = b.Next(); f; f = b.Next()) {
    last = Parse(*f);
    // Checked on each frame and not just the first, since a replay that overlaps could repeat the
    // event anywhere.
    EXPECT_NE(last.id, "1");
    text += last.data;
  }
  EXPECT_EQ(last.event, "chat.done");
  EXPECT_THAT(last.data, HasSubstr(R"("status":"completed")"));
  // The quotes are part of the search: the second delta has to appear as a JSON string of its own,
  // not just inside the joined text.
  EXPECT_THAT(text, HasSubstr(R"(" there")"));
  // Waits for the run to be over before the session is read back.
  ASSERT_TRUE(r.srv().runs().waitIdle(kLong));

  auto view = Obj(r.Do("POST", "/v1/chat/history/load-model-view", Bearer(kToken), R"({"sessionId":"e2e"})").body);
  // The stream carried "Hello" and " there" separately; the stored turn holds them as one text.
  EXPECT_THAT(boost::json::serialize(view["history"]), HasSubstr("Hello there"));
}

TEST(ChatRoutes, BodiesAndPureOperations) {
  ChatServer cs;
  struct Case {
    std::string path, body;
    int status;
    std::string want;  // the whole body, or its beginning when it ends with "..."
  };
  // Some results are easy to break. An unknown event becomes null instead of vanishing, so results
  // keep their positions. Two assistant messages without hints give two -1 entries, and the user
  // message gives none. Permission advice without a configured API is a 200 with ok false. The
  // steer cases use a run that does not exist yet expect 400, so the body is checked before the
  // run is looked up, and "[1]" fails because valid JSON that is not an object is refused too.
  const std::vector<Case> cases = {
      {"/v1/chat/normalize-events", "", 200, "{\"events\":[]}\n"},
      {"/v1/chat/normalize-events", R"({"events":[{"event":"no_such_event","data":1}]})", 200, "{\"events\":[null]}\n"},
      {"/v1/chat/normalize-events", R"({"events":[{"event":"text_delta","data":"hi"}]})", 200,
       "{\"events\":[{\"type\":\"text_delta\",\"text\":\"hi\"}]}\n"},
      {"/v1/chat/align-history-hints", R"({"messages":[{"role":"assistant","content":"a"},{"role":"user","content":"u"},)"
                                       R"({"role":"assistant","content":"b"}]})",
       200, "{\"aligned_turn_indices\":[-1,-1]}\n"},
      {"/v1/chat/resolve-final-reply", R"({"messages":[{"role":"assistant","content":"done"}],"run_start_index":-4})",
       200, "{\"reply\":\"done\",\"effective_reply\":\"done\",\"used_fallback\":false,..."},
      {"/v1/chat/recover-transport", R"({"messages":[],"mode":"chat"})", 200,
       "{\"recovered\":false,\"reply_length\":0,\"appended_notice\":false,\"messages\":[]}\n"},
      {"/v1/chat/aux/permission-advice", "{}", 200, "{\"ok\":false,\"errorCode\":\"api_not_configured\"..."},
      {"/v1/chat/aux/title", R"({"mode":"prepare","userMessage":"hi","assistantMessage":"hello"})", 200,
       "{\"title\":\"\",\"status\":\"prepared\",\"prompt\":..."},
      {"/v1/chat/user-display-blocks", R"({"prompt":"hi <b>","sessionId":"ignored"})", 200, "{\"displayBlocks\":[..."},
      {"/v1/chat/reduce-history-hints", R"({"messages":[{"role":"assistant","content":"a"}]})", 200,
       "{\"messages\":[{\"content\":\"a\",\"role\":\"assistant\"}],\"alignedAssistantHints\":[{\"matched\":false,..."},
      {"/v1/chat/workspace/unbind", R"({"workspace":"/nowhere"})", 200, "{\"sessionIds\":[]}\n"},
      {"/v1/chat/runs/x/steer", "{", 400, "{\"error\":{\"code\":\"invalid_request\",\"message\":\"invalid JSON body: ..."},
      {"/v1/chat/runs/x/steer", "[1]", 400, "{\"error\":{\"code\":\"invalid_request\",\"message\":\"invalid JSON body: ..."},
  };
  for (const Case& c : cases) {
    base::HttpResponse res = cs.Post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    // A trailing "..." turns the comparison into a prefix check: the three dots are cut off and
    // the remainder must begin the body. This suits replies whose later part is long or variable.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(res.body, StartsWith(c.want.substr(0, c.want.size() - 3))) << c.path;
    } else {
      EXPECT_EQ(res.body, c.want) << c.path;
    }
  }
  // Past 32 MiB the body is not read on: too large, as on every route.
  std::string big = R"({"events":[)";
  while (big.size() < 33u << 20) big += R"({"event":"text_delta","data":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},)";
  // Turns the last comma into the closing bracket, so the body is valid JSON of at least 33 MiB
  // and its size is the only reason left to refuse it.
  big.back() = ']';
  big += '}';
  base::HttpResponse res = cs.Post("/v1/chat/normalize-events", std::move(big));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(ErrorMessage(res), "request body exceeds 33554432 bytes");
  // Without a token nothing reaches a handler.
  EXPECT_EQ(cs.r.Do("GET", "/v1/chat/active-sessions").status, 401);
}

TEST(ChatRoutes, HistoryPersistLoadAndCompaction) {
  ChatServer cs;
  // Only folders the session manager knows may be named.
  for (std::string body : {R"({"sessionId":"s1","sessionsDir":"/etc","messages":[]})",
                           R"({"sessionId":"s1","imagesDir":"/tmp","messages":[]})"}) {
    base::HttpResponse res = cs.Post("/v1/chat/history/persist", body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(ErrorCode(res), "invalid_request");
    // Both folder kinds are checked, although the message list is empty and there would be nothing
    // to store.
    EXPECT_THAT(ErrorMessage(res), HasSubstr("is not a known"));
  }
  // These bodies lack other fields the operations would want, yet the complaint is about the
  // folder, so that check comes first. The message calls the field params.sessions_dir whichever
  // route was asked.
  for (std::string path : {"/v1/chat/history/load-model-view", "/v1/chat/history/commit-compaction",
                           "/v1/chat/history/commit-anchors", "/v1/chat/workspace/unbind", "/v1/chat/aux/title"}) {
    base::HttpResponse res = cs.Post(path, R"({"sessionId":"s1","sessionsDir":"/"})");
    EXPECT_EQ(res.status, 400) << path << ": " << res.body;
    EXPECT_THAT(ErrorMessage(res), HasSubstr("params.sessions_dir is not a known sessions folder: /")) << path;
  }

  // An empty name resolves to the manager's own folder. Sending that path back shows that a client
  // may name a folder as long as it is a known one.
  const std::string dir = session::ResolveSessionsDir(cs.r.eng().SessionManager().get(), "");
  base::HttpResponse res = cs.Post("/v1/chat/history/persist",
                                   R"({"sessionId":"s1","sessionsDir":")" + dir + R"(","messages":[)"
                                   R"({"role":"user","content":"question"},{"role":"assistant","content":[{"type":"text","text":"answer"}]}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto persisted = Obj(res.body);
  ASSERT_EQ(persisted["persisted"].as_array().size(), 2u) << res.body;
  EXPECT_FALSE(persisted["firstUserRecordId"].as_string().empty());

  // No folder is named this time, and the session is still found, so the default and the explicit
  // folder above are the same place.
  auto view = Obj(cs.Post("/v1/chat/history/load-model-view", R"({"sessionId":"s1"})").body);
  ASSERT_EQ(view["history"].as_array().size(), 2u);
  EXPECT_THAT(boost::json::serialize(view["history"].as_array()[1]), HasSubstr(R"("text":"answer")"));
  // The ids run alongside the history, so entry 0 is the record id that persist reported for the
  // first user message. Edits address messages by such ids.
  EXPECT_EQ(view["historyIds"].as_array()[0], persisted["firstUserRecordId"]);

  // Claims three messages skipped earlier but compacts only one, and is refused. The reply uses
  // the code as its message too, so clients should compare the code.
  res = cs.Post("/v1/chat/history/commit-compaction",
                R"({"sessionId":"s1","summary":"sum","compactedMessageCount":1,"previouslySkipped":3})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body,
            "{\"error\":{\"code\":\"RUNTIME_COMPACTION_NO_DURABLE_PROGRESS\",\"message\":"
            "\"RUNTIME_COMPACTION_NO_DURABLE_PROGRESS\"}}\n");
  // One message compacted on top of none skipped gives a coverage of 1.
  res = cs.Post("/v1/chat/history/commit-compaction",
                R"({"sessionId":"s1","summary":"## Goal\ng\n## Progress\np\n## Key decisions\nk\n## Next steps\nn\n)"
                R"(## Key context\nc","compactedMessageCount":1,"previouslySkipped":0})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Obj(res.body)["coveredMessageCount"], 1);
  view = Obj(cs.Post("/v1/chat/history/load-model-view", R"({"sessionId":"s1"})").body);
  // The count comes back from a fresh load, so the checkpoint was stored with the session and not
  // just echoed in the reply.
  EXPECT_EQ(view["previouslySkipped"], 1);
}

TEST(ChatRoutes, DisplayOCRAndModelListing) {
  ChatServer cs;
  struct Case {
    std::string path, body;
    int status;
    std::string want;
  };
  // Replies are compared whole. " a\n\nb " is trimmed at its ends but keeps its inner blank line,
  // which is not counted, hence 2 lines. The fallback reply is used only when the messages yield
  // no block: with "hi" present, "f" does not appear. A base_url of blanks counts as missing.
  const std::vector<Case> cases = {
      {"/v1/chat/parse-ocr", R"({"raw":" a\n\nb ","sessionId":"ignored"})", 200,
       "{\"text\":\"a\\n\\nb\",\"recognizedLineCount\":2}\n"},
      {"/v1/chat/parse-ocr", "", 200, "{\"text\":\"\",\"recognizedLineCount\":0}\n"},
      {"/v1/chat/channel-display-blocks", R"({"fallbackReply":"fallback"})", 200,
       "{\"blocks\":[{\"content\":\"fallback\",\"type\":\"text\"}]}\n"},
      {"/v1/chat/channel-display-blocks",
       R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"hi"}]}],"fallbackReply":"f"})", 200,
       "{\"blocks\":[{\"content\":\"hi\",\"type\":\"text\"}]}\n"},
      {"/v1/chat/models/fetch", R"({"api_key":"k","base_url":"  "})", 400,
       "{\"error\":{\"code\":\"invalid_request\",\"message\":\"invalid chat request: base_url is required\"}}\n"},
  };
  for (const Case& c : cases) {
    base::HttpResponse res = cs.Post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    EXPECT_EQ(res.body, c.want) << c.path;
  }

  testutil::FakeHttpServer provider;
  // Only this path is served, so the route must append /models to the base_url it was given.
  provider.Reply("GET /v1/models", testutil::FakeReply::Json(200, R"({"data":[{"id":"m1","context_length":8192}]})"));
  base::HttpResponse res = cs.Post("/v1/chat/models/fetch", R"({"api_key":"sk","base_url":")" + provider.URL("/v1") + R"("})");
  EXPECT_EQ(res.status, 200) << res.body;
  // The provider sent no name, so the id fills in for it, and context_length is passed on as
  // contextWindow.
  EXPECT_EQ(res.body, "{\"models\":[{\"id\":\"m1\",\"name\":\"m1\",\"contextWindow\":8192}]}\n");
  auto reqs = provider.Requests();
  // Exactly one call was made, which also shows that the refused blank base_url reached no
  // provider here.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer sk");
  // The provider's 404 must not become the route's own status, which would read as if the route
  // were missing. It is reported as 500 chat_error with the upstream status in the message.
  res = cs.Post("/v1/chat/models/fetch", R"({"base_url":")" + provider.URL("/missing") + R"("})");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(ErrorCode(res), "chat_error");
  EXPECT_THAT(ErrorMessage(res), HasSubstr("HTTP 404"));
}

TEST(ChatRoutes, ReduceHistoryHintsReplaysEventsAndStripsSteers) {
  ChatServer cs;
  // The request combines three jobs: drop the user message equal to a steering prompt, swap inline
  // image data for a stored reference, and rebuild the display of the assistant turn from recorded
  // events. The prompt is given as " steer me " with blanks around it and still matches "steer
  // me".
  base::HttpResponse res = cs.Post("/v1/chat/reduce-history-hints", R"({
      "messages":[{"role":"user","content":"steer me"},{"role":"user","content":"q"},
        {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}}]},
        {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"grep","input":{}}]}],
      "stripSteerPrompts":[" steer me "],"attachImageRefs":["img-1"],"nowMs":500,
      "recordedEvents":[{"type":"agent_start","eventAt":100},
        {"type":"tool_start","eventAt":110,"toolUseId":"t1","name":"grep"},
        {"type":"message_complete","eventAt":115,"message":{"role":"assistant","stop_reason":"tool_use",
          "content":[{"type":"tool_use","id":"t1","name":"grep","input":{}}]}},
        {"type":"tool_end","eventAt":120,"toolUseId":"t1","name":"grep","resultContent":"found"}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto out = Obj(res.body);
  const boost::json::array& messages = out["messages"].as_array();
  // Four messages went in and three come out.
  ASSERT_EQ(messages.size(), 3u) << res.body;  // the steering prompt is gone
  EXPECT_EQ(messages[0].at("content"), "q");
  // The base64 data is gone and img-1 takes its place, while the media type is kept.
  EXPECT_EQ(boost::json::serialize(messages[1].at("content").at(0).at("source")),
            R"({"media_type":"image/png","ref":"img-1","type":"ref"})");
  const boost::json::object& hint = out["alignedAssistantHints"].as_array().at(0).as_object();
  EXPECT_TRUE(hint.at("matched").as_bool()) << res.body;
  // The time is that of agent_start, 100, not of the first tool event at 110 nor the nowMs of 500.
  EXPECT_EQ(hint.at("startedAt"), 100);
  EXPECT_THAT(boost::json::serialize(hint.at("displayBlocks")), HasSubstr(R"("result":"found")"));
  // The result text exists only in the tool_end event; the id t1 ties it to the tool_use block in
  // the message, and it is returned both in the display blocks and in this map.
  EXPECT_EQ(out["rawToolResultTextById"].at("t1"), "found");
}

TEST(ChatRoutes, PrepareInputStoresImagesOnlyInKnownFolders) {
  ChatServer cs;
  // The same image data goes into both requests, so the folder is the only difference between
  // them.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // The default images folder under the engine's data directory, one the route accepts without
  // further setup.
  const std::string known = session::DefaultImagesRoot(cs.r.eng().DataDir());
  auto body = [&](std::string_view images_dir) {
    return R"({"sessionId":"s1","userVisibleRequest":"Describe this","visionCapable":true,)"
           R"("images":{"conversationId":"s1","imagesDir":")" +
           std::string(images_dir) + R"(","images":[{"data":")" + png + R"(","mediaType":"image/png"}]}})";
  };
  base::HttpResponse res = cs.Post("/v1/chat/prepare-input", body(known));
  ASSERT_EQ(res.status, 200) << res.body;
  auto out = Obj(res.body);
  EXPECT_THAT(std::string(out["modelPrompt"].as_string()), HasSubstr("Describe this"));
  ASSERT_EQ(out["files"].as_array().size(), 1u) << res.body;
  // The stored path must lie under the named folder, not merely exist.
  EXPECT_THAT(std::string(out["files"].at(0).at("path").as_string()), StartsWith(known));
  EXPECT_TRUE(out["warnings"].as_array().empty()) << res.body;

  // A folder the request names itself is never trusted.
  res = cs.Post("/v1/chat/prepare-input", body("/tmp"));
  // Unlike the persist route, which answers 400 for an unknown folder, input preparation still
  // succeeds: the image is left out and a warning says why, so the user's prompt is not lost.
  ASSERT_EQ(res.status, 200) << res.body;
  out = Obj(res.body);
  EXPECT_TRUE(out["files"].as_array().empty()) << res.body;
  ASSERT_EQ(out["warnings"].as_array().size(), 1u) << res.body;
  EXPECT_THAT(std::string(out["warnings"].at(0).as_string()), HasSubstr("not a known images folder"));
}

TEST(ChatRoutes, EditResendCommitsAndResigns) {
  ChatServer cs;
  // Two full turns, four messages in all; the edit at the end of the test targets the first and
  // its count of removed messages depends on this number.
  base::HttpResponse res = cs.Post("/v1/chat/history/persist", R"({"sessionId":"s1","messages":[)"
                                   R"({"role":"user","content":"first"},{"role":"assistant","content":[{"type":"text","text":"a1"}]},)"
                                   R"({"role":"user","content":"second"},{"role":"assistant","content":[{"type":"text","text":"a2"}]}],)"
                                   R"("userMeta":{"prompt":"first"}})");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string record = std::string(Obj(res.body)["firstUserRecordId"].as_string());

  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // " Resign " gets the resign error, so the operation is trimmed and compared without regard to
  // case. "resign-all" is not that operation and is handled as an edit, which fails for want of a
  // target. The /resign path needs no operation field. A record that is not in the session is 404,
  // while incomplete payloads are 400.
  const std::vector<Case> errors = {
      {"/v1/chat/edit-resend", R"({"operation":" Resign "})", 400, "AI_INVALID_HISTORICAL_ATTACHMENT_RESIGN_PAYLOAD"},
      {"/v1/chat/edit-resend", R"({"operation":"resign-all","sessionId":"s1"})", 400, "AI_INVALID_EDIT_RESEND_TARGET"},
      {"/v1/chat/edit-resend/resign", "{}", 400, "AI_INVALID_HISTORICAL_ATTACHMENT_RESIGN_PAYLOAD"},
      {"/v1/chat/edit-resend/resign", R"({"sessionId":"s1","recordId":"nope"})", 404,
       "AI_HISTORICAL_ATTACHMENT_MESSAGE_NOT_FOUND"},
      {"/v1/chat/edit-resend", R"({"sessionId":"s1","recordId":"r","sessionsDir":"/etc"})", 400, "invalid_request"},
      {"/v1/chat/edit-resend/resign", R"({"sessionId":"s1","recordId":"r","imagesDir":"/tmp"})", 400, "invalid_request"},
  };
  for (const Case& c : errors) {
    res = cs.Post(c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body << ": " << res.body;
    EXPECT_EQ(ErrorCode(res), c.code) << c.path << " " << c.body;
  }

  // Resigning works through either path. The first message is plain text with no attachments, so
  // both lists are empty, and this counts as success.
  res = cs.Post("/v1/chat/edit-resend", R"({"operation":"resign","sessionId":"s1","recordId":")" + record + R"("})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"files\":[],\"images\":[]}\n");
  res = cs.Post("/v1/chat/edit-resend/resign", R"({"sessionId":"s1","recordId":")" + record + R"("})");
  EXPECT_EQ(res.status, 200) << res.body;

  // Without an operation the request is an edit. It comes last because it cuts the history that
  // the requests above rely on.
  res = cs.Post("/v1/chat/edit-resend", R"({"sessionId":"s1","recordId":")" + record +
                                            R"(","message":{"role":"user","content":"edited"},"prompt":"edited"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto commit = Obj(res.body);
  // The edited message keeps its record id and its place at index 0. The three messages after it
  // are cut: 4 - 1 = 3.
  EXPECT_EQ(commit["recordId"], record.c_str());
  EXPECT_EQ(commit["recordIndex"], 0);
  EXPECT_EQ(commit["truncatedCount"], 3);
  auto view = Obj(cs.Post("/v1/chat/history/load-model-view", R"({"sessionId":"s1"})").body);
  // The model view has only the new text; the old wording and the answers to it are no longer part
  // of the history.
  ASSERT_EQ(view["history"].as_array().size(), 1u) << boost::json::serialize(view);
  EXPECT_EQ(view["history"].at(0).at("content"), "edited");
}

TEST(ChatRoutes, ErrorMapping) {
  struct Case {
    base::Error err;
    int status;
    std::string code, message;
  };
  // A coded edit error is recognised even when wrapped, and the wrapper's "resign" prefix stays
  // out of the reply; a status of 0 falls back to 400. The run errors work differently: the code
  // comes from the wrapped error, but the full text with ": busy" is kept. ErrRunnerMissing has no
  // mapping of its own and ends as 500 chat_error.
  const std::vector<Case> cases = {
      {chat::EditResendError("AI_INVALID_EDIT_RESEND_TARGET", 400), 400, "AI_INVALID_EDIT_RESEND_TARGET",
       "AI_INVALID_EDIT_RESEND_TARGET"},
      {base::Wrap(chat::EditResendError("AI_HISTORICAL_IMAGE_NOT_FOUND", 404), "resign"), 404,
       "AI_HISTORICAL_IMAGE_NOT_FOUND", "AI_HISTORICAL_IMAGE_NOT_FOUND"},
      {chat::EditResendError("X_CODE", 0), 400, "X_CODE", "X_CODE"},
      {chat::ErrRunNotFound(), 404, "chat_run_not_found", "chat run not found"},
      {base::Errorf("%w: busy", chat::ErrSteerConflict()), 409, "chat_steer_conflict", "chat steer conflict: busy"},
      {base::Errorf("%w: gone", chat::ErrSteerRejected()), 409, "chat_steer_rejected", "chat steer rejected: gone"},
      {chat::ErrRunNotActive(), 409, "chat_run_not_active", "chat run is not active"},
      {chat::ErrRunnerMissing(), 500, "chat_error", "chat run executor unavailable"},
  };
  for (const Case& c : cases) {
    // An in-memory writer, so the mapping can be checked without a server. A new one is made for
    // each case, which keeps status and body from carrying over.
    struct capture : base::ResponseWriter {
      base::HttpHeaders h;
      int status = 0;
      std::string body;
      base::HttpHeaders& Header() override { return h; }
      void WriteHeader(int s) override {
        // The first status stands, as in HTTP, where a reply has a single status line; a second
        // WriteHeader would otherwise hide the one under test.
        if (status == 0) status = s;
      }
      base::Status Write(std::string_view d) override {
        // Appends, since a reply may be written in several pieces.
        body += d;
        return {};
      }
      base::Status Flush() override { return {}; }
      int StatusCode() const override { return status; }
    } w;
    writeChatError(w, c.err);
    EXPECT_EQ(w.status, c.status) << c.code;
    auto o = Obj(w.body);
    EXPECT_EQ(o["error"].at("code").as_string(), c.code);
    EXPECT_EQ(o["error"].at("message").as_string(), c.message);
  }
  // Blanks around the number are ignored.
  EXPECT_EQ(parseLastEventID(" 42 "), 42u);
  // The largest 64-bit value is still accepted; one more is treated as 0, as the replay test
  // shows.
  EXPECT_EQ(parseLastEventID("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(parseLastEventID("+1"), 0u);
  // Trailing characters spoil the whole value: the result is 0, not the leading 1, so a garbled id
  // leads to a full replay and not to lost events.
  EXPECT_EQ(parseLastEventID("1x"), 0u);
}

}  // namespace
}  // namespace molvek::transport::httpserver
