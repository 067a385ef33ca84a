#include "internal/transport/httpserver/sse.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "internal/base/process.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/base/strings.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Bearer;
using testing::Child;
using testing::FrameReader;
using testing::Running;

constexpr std::string_view kToken = "tok";

// The number of a numbered frame, or -1.
long FrameID(std::string_view frame) {
  if (!frame.starts_with("id: ")) return -1;
  return std::stol(std::string(frame.substr(4, frame.find('\n') - 4)));
}

// The request id inside a tool.execute frame; empty for other frames.
std::string ToolExecuteID(std::string_view frame) {
  if (frame.find("\"event\":\"tool.execute\"") == std::string_view::npos) return {};
  const std::string key = R"("request_id":")";
  const std::size_t at = frame.find(key) + key.size();
  return std::string(frame.substr(at, frame.find('"', at) - at));
}

std::string RespondBody(std::string_view id, std::string_view text) {
  return R"({"id":"h","method":"tool.respond","params":{"request_id":")" + std::string(id) +
         R"(","result":{"content":[{"type":"text","text":")" + std::string(text) + R"("}]}}})";
}

TEST(SseTest, EventStreamIsNumberedWithHeartbeats) {
  Running r({.Token = std::string(kToken), .Channel = "beta", .Version = "9.9.9", .HeartbeatInterval = 20ms});
  base::HttpHeaders h = Bearer(kToken);
  h.Set("Last-Event-ID", "41");  // not read: nothing is replayed, numbering starts again
  auto s = r.Open("GET", "/v1/events/stream", h);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->headers().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(s->headers().Get("Connection"), "keep-alive");
  FrameReader frames(*s);
  const std::string ready = *frames.Next();
  EXPECT_TRUE(RE2::FullMatch(
      ready, "id: 1\nevent: ready\ndata: \\{\"channel\":\"beta\",\"http_addr\":\"127\\.0\\.0\\.1:[0-9]+\",\"mode\":\"local\","
             "\"ok\":true,\"pid\":[0-9]+,\"runtime\":\"quenlo\",\"ts\":\"[0-9-]+T[0-9:]+Z\",\"version\":\"9\\.9\\.9\"\\}\n\n"))
      << ready;

  // Every process event is forwarded, its line break trimmed; heartbeats share the numbering.
  r.eng().PublishProcessEvent("{\"id\":null,\"event\":\"any.thing\",\"data\":{\"n\":1}}\n");
  long last = 1;
  bool event_seen = false;
  int beats = 0;
  while (!event_seen || beats < 2) {
    auto f = frames.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(FrameID(*f), last + 1) << *f;
    last = FrameID(*f);
    if (f->find("event: heartbeat\n") != std::string::npos) {
      EXPECT_TRUE(RE2::FullMatch(*f, "id: [0-9]+\nevent: heartbeat\ndata: \\{\"ts\":\"[0-9-]+T[0-9:]+Z\"\\}\n\n")) << *f;
      ++beats;
    } else {
      EXPECT_EQ(f->substr(f->find('\n') + 1),
                "event: runtime.event\ndata: {\"id\":null,\"event\":\"any.thing\",\"data\":{\"n\":1}}\n\n");
      event_seen = true;
    }
  }
  // The token check guards the stream.
  EXPECT_EQ(r.Do("GET", "/v1/events/stream").status, 401);
}

TEST(SseTest, ProcessEventsArePlainWithoutHeartbeats) {
  Running r({.Token = std::string(kToken), .HeartbeatInterval = 1ms});
  auto s = r.Open("GET", "/events", Bearer(kToken));
  ASSERT_TRUE(s);
  FrameReader frames(*s);
  EXPECT_EQ(*frames.Next(), "event: ready\ndata: {\"ok\":true}\n\n");
  r.eng().PublishProcessEvent("  {\"id\":null,\"event\":\"a\",\"data\":null}\r\n");
  EXPECT_EQ(*frames.Next(), "event: runtime.event\ndata: {\"id\":null,\"event\":\"a\",\"data\":null}\n\n");
  r.eng().PublishProcessEvent("{\"id\":null,\"event\":\"b\",\"data\":null}");
  EXPECT_EQ(*frames.Next(), "event: runtime.event\ndata: {\"id\":null,\"event\":\"b\",\"data\":null}\n\n");
}

// Shutting the server down ends the open streams rather than waiting for them.
TEST(SseTest, ShutdownEndsTheStreams) {
  Running r({.Token = std::string(kToken), .HeartbeatInterval = 1h});
  auto numbered = r.Open("GET", "/v1/events/stream", Bearer(kToken));
  auto plain = r.Open("GET", "/events", Bearer(kToken));
  ASSERT_TRUE(numbered && plain);
  FrameReader a(*numbered), b(*plain);
  ASSERT_TRUE(a.Next());
  ASSERT_TRUE(b.Next());
  r.Stop();
  EXPECT_FALSE(a.Next());
  EXPECT_FALSE(b.Next());
  EXPECT_EQ(r.eng().ProcessEventSubscriberCount(), 0u);
}

TEST(SseTest, CurlReadsBothStreams) {
  auto curl = base::LookPath("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  Running r({.Token = std::string(kToken), .HeartbeatInterval = 1h});
  for (std::string path : {"/v1/events/stream", "/events"}) {
    Child c({*curl, "-sN", "-H", "Authorization: Bearer " + std::string(kToken), r.URL(path)});
    ASSERT_TRUE(c.ReadUntil("event: ready\n")) << c.out();
    ASSERT_TRUE(c.ReadUntil("\n\n")) << c.out();
    r.eng().PublishProcessEvent(R"({"id":null,"event":"via.curl","data":1})");
    ASSERT_TRUE(c.ReadUntil("via.curl\",\"data\":1}\n\n")) << c.out();
    EXPECT_THAT(c.out(), HasSubstr("event: runtime.event\ndata: {\"id\":null,\"event\":\"via.curl\",\"data\":1}\n\n"));
    if (path == "/v1/events/stream") {
      EXPECT_THAT(c.out(), HasSubstr("id: 2\nevent: runtime.event\n"));
    }
  }
}

TEST(SseTest, EventSourceClientReadsTheStreams) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  Running r({.Token = std::string(kToken), .HeartbeatInterval = 1h});
  const std::string script = std::string(MOLVEK_TESTDATA_DIR) + "/sse_client.mjs";
  for (std::string path : {"/v1/events/stream", "/events"}) {
    Child c({*node, script, r.URL(path), std::string(kToken), "2"});
    ASSERT_TRUE(c.ReadUntil("\"type\":\"ready\"")) << c.out();
    ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
    r.eng().PublishProcessEvent(R"({"id":null,"event":"via.eventsource","data":"<&>"})");
    ASSERT_TRUE(c.ReadUntil("via.eventsource")) << c.out();
    ASSERT_TRUE(c.ReadUntil("}\n")) << c.out();
    const bool numbered = path == "/v1/events/stream";
    EXPECT_THAT(c.out(), StartsWith(numbered ? R"({"type":"ready","id":"1","data":"{\"channel\":)"
                                             : R"({"type":"ready","id":"","data":"{\"ok\":true}"})"));
    EXPECT_THAT(c.out(), HasSubstr(std::string(R"({"type":"runtime.event","id":")") + (numbered ? "2" : "") +
                                   R"(","data":"{\"id\":null,\"event\":\"via.eventsource\",\"data\":\"<&>\"}"})"));
  }
}

// A host call made for principal, on a thread of its own until it is answered.
std::jthread HostCallFor(Running& r, std::string principal, session::HostCallResult& res) {
  return std::jthread([&r, &res, principal = std::move(principal)] {
    const base::Context ctx = engine::WithCallbackScope(base::Background(), {.RunID = "", .Principal = principal});
    res = r.eng().HostRPC()->CallHostTool(ctx, "session.store", "session.store.read", base::RawJSON("{}"));
  });
}

// A host call goes only to the principal it is made for and is answered only by it.
TEST(SseTest, HostCallsReachAndAreAnsweredByTheirPrincipal) {
  Running r({.Tokens = {{"desk", "tok-desk"}, {"other", "tok-other"}}});
  auto desk = r.Open("GET", "/events", Bearer("tok-desk"));
  auto other = r.Open("GET", "/events", Bearer("tok-other"));
  ASSERT_TRUE(desk && other);
  FrameReader desk_frames(*desk), other_frames(*other);
  ASSERT_TRUE(desk_frames.Next());
  ASSERT_TRUE(other_frames.Next());

  session::HostCallResult res;
  std::jthread caller = HostCallFor(r, "desk", res);
  const std::string id = ToolExecuteID(*desk_frames.Next());
  ASSERT_FALSE(id.empty());
  auto forged = r.Do("POST", "/rpc", Bearer("tok-other"), RespondBody(id, "forged"));
  EXPECT_EQ(forged.body, "{\"id\":\"h\",\"error\":{\"code\":-2,\"message\":\"unknown tool RPC request: " + id + "\"}}\n");
  EXPECT_EQ(r.Do("POST", "/rpc", Bearer("tok-desk"), RespondBody(id, "real")).body, "{\"id\":\"h\",\"result\":\"ok\"}\n");
  caller.join();
  EXPECT_EQ(res.Text, "real");
  EXPECT_FALSE(res.Failed);
  // The other client never saw the call: its next frame is the line published after it.
  r.eng().PublishProcessEvent(R"({"id":null,"event":"marker","data":null})");
  EXPECT_THAT(*other_frames.Next(), HasSubstr("\"event\":\"marker\""));
}

// A connection's requests each run as the caller their own token names: a stream opened with
// one token after a request made with another subscribes for its own caller.
TEST(SseTest, AStreamAfterAnotherCallersRequestOnItsConnectionIsItsOwnCallers) {
  Running r({.Tokens = {{"desk", "tok-desk"}, {"other", "tok-other"}}});
  auto desk = r.Open("GET", "/events", Bearer("tok-desk"));
  ASSERT_TRUE(desk);
  FrameReader desk_frames(*desk);
  ASSERT_TRUE(desk_frames.Next());
  base::testnet::RawConn c(r.port());
  const std::string ping = R"({"id":"1","method":"ping"})";
  c.Send("POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-desk\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping);
  ASSERT_TRUE(c.ReadUntil("pong")) << c.got();
  c.Send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-other\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("event: ready\n")) << c.got();

  session::HostCallResult res;
  std::jthread caller = HostCallFor(r, "desk", res);
  const std::string id = ToolExecuteID(*desk_frames.Next());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(r.Do("POST", "/rpc", Bearer("tok-desk"), RespondBody(id, "real")).body, "{\"id\":\"h\",\"result\":\"ok\"}\n");
  caller.join();
  r.eng().PublishProcessEvent(R"({"id":null,"event":"marker","data":null})");
  ASSERT_TRUE(c.ReadUntil("marker")) << c.got();
  EXPECT_EQ(c.got().find(id), std::string::npos) << c.got();
}

// A raw connection that reads the head and the greeting of a stream, then stops reading.
class StalledClient {
 public:
  StalledClient(std::uint16_t port, std::string_view path, std::string_view token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(token) + "\r\n\r\n";
    EXPECT_EQ(::send(fd_, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~StalledClient() { ::close(fd_); }
  // Reads until text has arrived or the connection ends; false for the end.
  bool ReadUntil(std::string_view text) {
    char buf[65536];
    while (got_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<std::size_t>(n));
      // Only the tail matters once text was not found in it.
      if (got_.size() > (1u << 20)) got_.erase(0, got_.size() - 65536);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// A client that stops reading is dropped by the host calls it holds up (after the stall
// time-out), while those calls are delivered to and answered by a reading client; the stalled
// client then sees its stream end.
TEST(SseTest, StalledSubscriberIsDroppedWhileHostCallsComplete) {
  Running r({.Token = std::string(kToken)}, "local", {.StalledSubscriberTimeout = 100ms});
  StalledClient stalled(static_cast<std::uint16_t>(std::stoi(r.URL("").substr(r.URL("").rfind(':') + 1))), "/events",
                        kToken);
  ASSERT_TRUE(stalled.ReadUntil("event: ready\n"));

  // The reading client answers every call it receives.
  auto good = r.Open("GET", "/v1/events/stream", Bearer(kToken));
  ASSERT_TRUE(good);
  std::atomic<int> answered{0};
  std::jthread host([&] {
    FrameReader frames(*good);
    base::HttpClient client;
    while (auto f = frames.Next()) {
      const std::string id = ToolExecuteID(*f);
      if (id.empty()) continue;
      base::HttpRequest req("POST", r.URL("/rpc"), RespondBody(id, "ok"));
      req.headers = Bearer(kToken);
      auto res = client.Do(base::Background(), req);
      if (res && res->body == "{\"id\":\"h\",\"result\":\"ok\"}\n") ++answered;
    }
  });
  ASSERT_EQ(r.eng().ProcessEventSubscriberCount(), 2u);

  // Fill the stalled connection and its queue.
  const std::string filler = R"({"id":null,"event":"filler","data":")" + std::string(8192, 'x') + "\"}";
  for (int i = 0; i < 4000; ++i) r.eng().PublishProcessEvent(filler);

  const base::Context as_host = engine::WithCallbackScope(base::Background(), {.RunID = "", .Principal = "default"});
  int calls = 0;
  while (r.eng().ProcessEventSubscriberCount() == 2u && calls < 200) {
    // Keep the queue full however much the socket buffers took meanwhile.
    for (int i = 0; i < 64; ++i) r.eng().PublishProcessEvent(filler);
    auto [ctx, cancel] = base::WithTimeout(as_host, 20s);
    auto res = r.eng().HostRPC()->CallHostTool(ctx, "session.store", "m", base::RawJSON("{}"));
    cancel();
    ++calls;
    ASSERT_FALSE(res.Failed) << res.Text;
    EXPECT_EQ(res.Text, "ok");
  }
  EXPECT_EQ(r.eng().ProcessEventSubscriberCount(), 1u) << "after " << calls << " calls";
  // Reading again, the stalled client gets what was queued and then the end of its stream.
  EXPECT_TRUE(stalled.ReadUntil("\r\n0\r\n\r\n"));
  good->Close();
  host.join();
  EXPECT_EQ(answered.load(), calls);
}


std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (30 s at most) until the bus has n subscribers.
bool SubscribersBecome(engine::Engine& eng, std::size_t n) {
  for (int i = 0; i < 6000 && eng.ProcessEventSubscriberCount() != n; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  return eng.ProcessEventSubscriberCount() == n;
}

// Open streams wait on the event loop: opening hundreds more adds no thread, each gets every
// event, and the clients that hang up leave the bus at once while the others stay.
TEST(SseTest, OpenStreamsHoldNoThreadsAndHangUpsLeaveTheBus) {
  Running r({.Token = std::string(kToken), .HeartbeatInterval = 1h});
  const auto port = static_cast<std::uint16_t>(std::stoi(r.URL("").substr(r.URL("").rfind(':') + 1)));
  std::vector<std::unique_ptr<StalledClient>> clients;
  auto open = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const char* path = i % 4 == 0 ? "/v1/events/stream" : "/events";
      clients.push_back(std::make_unique<StalledClient>(port, path, kToken));
      ASSERT_TRUE(clients.back()->ReadUntil("event: ready\n"));
    }
  };
  open(100);  // every loop thread has started
  const std::size_t threads = ThreadCount();
  open(300);
  EXPECT_LE(ThreadCount(), threads + 2);
  ASSERT_EQ(r.eng().ProcessEventSubscriberCount(), clients.size());
  EXPECT_EQ(r.Do("GET", "/health").status, 200);

  r.eng().PublishProcessEvent(R"({"id":null,"event":"to.all","data":1})");
  for (auto& c : clients) ASSERT_TRUE(c->ReadUntil("\"event\":\"to.all\",\"data\":1}\n\n"));
  for (std::size_t i = 1; i < clients.size(); i += 2) clients[i].reset();
  EXPECT_TRUE(SubscribersBecome(r.eng(), clients.size() / 2)) << r.eng().ProcessEventSubscriberCount();
  r.eng().PublishProcessEvent(R"({"id":null,"event":"to.rest","data":2})");
  for (std::size_t i = 0; i < clients.size(); i += 2) ASSERT_TRUE(clients[i]->ReadUntil("\"event\":\"to.rest\""));
}

}  // namespace
}  // namespace molvek::transport::httpserver
