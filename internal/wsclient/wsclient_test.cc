/*
 * Runs the WebSocket client against a Node peer process that serves well-behaved and deliberately
 * broken endpoints. Tests on the shared peer put an id in the URL they dial, drive the connection,
 * then check two sides: the result the client returned and the lines the peer logged under that
 * id. The log arrives from another process, so a test waits for an event such as "socket-closed"
 * before it counts frames. Error texts are compared literally, which makes them part of the
 * client's contract. The TLS fixture at the end starts a peer of its own with a certificate made
 * on the spot.
 */
#include "internal/wsclient/wsclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::wsclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::Not;
using namespace std::chrono_literals;

// One peer serves the whole suite, so its log holds the lines of earlier tests too. A new test
// needs connection ids not used elsewhere, or Frames and the wait calls may pick up another
// connection's lines.
class WsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns the peer through a raw static pointer, released here and deleted in
    // TearDownTestSuite, so the process ends with the suite and not during static destruction.
    peer_ = testing::WsPeer::Start(MOLVEK_SOURCE_DIR).release();
    ASSERT_NE(peer_, nullptr) << "node ws peer did not start (scripts/setup installs ws)";
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the peer never started.
    delete peer_;
    peer_ = nullptr;
  }

  // Returns a value, so it cannot use ASSERT_*, which needs a void function. A failed dial is
  // recorded with EXPECT_TRUE and gives nullptr; callers must assert on the pointer before using
  // it.
  static std::unique_ptr<Conn> MustDial(const std::string& url, const DialOptions* opts = nullptr,
                                        HTTPResponse* resp = nullptr) {
    auto c = Dial(base::Background(), url, opts, resp);
    EXPECT_TRUE(c.has_value()) << url << ": " << (c ? "" : c.error().Message());
    return c ? std::move(*c) : nullptr;
  }

  // The frames the raw peer logged for a connection.
  static std::vector<boost::json::object> Frames(const std::string& id) {
    std::vector<boost::json::object> out;
    for (auto& l : peer_->Lines(id)) {
      // The log mixes requests, events and frames; lines without a "frame" entry are skipped, and
      // the order of the rest is kept.
      if (l.contains("frame")) out.push_back(l.at("frame").as_object());
    }
    return out;
  }

  static testing::WsPeer* peer_;
};

testing::WsPeer* WsClientTest::peer_ = nullptr;

// Needs no connection, so it stays outside the fixture and runs without the peer.
TEST(WsClientHelpers, AcceptKeyAndTokens) {
  // The key and its answer are the worked example of RFC 6455, which pins the hash, the GUID and
  // the base64 step at once.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The header is a comma-separated list: blanks around a token and its case are ignored, but the
  // whole token must match, so "upgrades" does not count as "upgrade".
  EXPECT_TRUE(headerContainsToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(headerContainsToken(" UPGRADE ", "upgrade"));
  EXPECT_FALSE(headerContainsToken("keep-alive", "upgrade"));
  EXPECT_FALSE(headerContainsToken("upgrades", "upgrade"));
  EXPECT_FALSE(headerContainsToken("", "upgrade"));
}

TEST(WsClientDial, URLFailures) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1/", "wsclient: unsupported scheme \"http\""},
      {"  HTTPS://127.0.0.1/  ", "wsclient: unsupported scheme \"HTTPS\""},
      {"ws://", "wsclient: missing host in url"},
      {"ws://127.0.0.1:1/", "wsclient: dial 127.0.0.1:1: "},
      {"ws://[::1]:1/", "wsclient: dial [::1]:1: "},
      {"ws://a b/", "wsclient: parse url: "},
      {"ws://localhost:1/", "wsclient: dial localhost:1: "},
      // Plain text only on loopback: a platform's link carries its tokens.
      {"ws://example.com/ws", "wsclient: plain ws:// to non-loopback host \"example.com\" refused; use wss://"},
      {"ws://10.1.2.3:8080/", "wsclient: plain ws:// to non-loopback host \"10.1.2.3\" refused; use wss://"},
      {"WS://[::ffff:10.0.0.1]/", "wsclient: plain ws:// to non-loopback host \"::ffff:10.0.0.1\" refused; use wss://"},
      {"ws://127.example.com/", "wsclient: plain ws:// to non-loopback host \"127.example.com\" refused; use wss://"},
      {"ws://127.0.0.1.evil.example/", "wsclient: malformed host in url \"127.0.0.1\""},
      {"wss://127.0.0.1.evil.example:1/", "wsclient: malformed host in url \"127.0.0.1\""},
      {"ws://u:pw@127.0.0.1.evil.example/", "wsclient: malformed host in url \"127.0.0.1\""},
      {"ws://localhost.evil:1/", "wsclient: plain ws:// to non-loopback host \"localhost.evil\" refused"},
      {"ws://127.0.0.1@evil.example/", "wsclient: plain ws:// to non-loopback host \"evil.example\" refused"},
      {"ws://127.0.0.1%2eevil.example/", "wsclient: malformed host in url \"127.0.0.1\""},
      // Forms the resolver reads as loopback are not loopback literals: refused before a lookup.
      {"ws://127.1:1/", "wsclient: plain ws:// to non-loopback host \"127.1\" refused"},
      {"ws://2130706433:1/", "wsclient: plain ws:// to non-loopback host \"2130706433\" refused"},
      {"ws://[::ffff:127.0.0.1]:1/", "wsclient: dial [::ffff:127.0.0.1]:1: "},
  };
  for (const auto& c : cases) {
    auto r = Dial(base::Background(), c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    // A prefix is compared because dial and parse errors end in text from the system or the
    // parser.
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.url;
    // "pw" is the password in one of the URLs; an error that quotes the URL must not carry it into
    // a log.
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("pw"))) << c.url;
  }
}

TEST_F(WsClientTest, RequestAsSeenAndEcho) {
  DialOptions o;
  // The handshake's own headers cannot be replaced by the caller, whatever their case, while a
  // header with two values goes out as two lines.
  o.Headers = {{"X-Extra", {"a", "b"}}, {"sec-WEBSOCKET-key", {"evil"}}, {"Host", {"evil"}}};
  o.Subprotocols = {"chat", "v2"};
  HTTPResponse resp;
  // The peer's URL already ends in "?id=req", so a further parameter is joined with "&".
  auto c = MustDial(peer_->URL("ws", "/echo", "req") + "&x=1", &o, &resp);
  ASSERT_TRUE(c);
  EXPECT_EQ(resp.StatusCode, 101);
  EXPECT_EQ(c->Subprotocol(), "chat");
  auto req = peer_->WaitFor([](const boost::json::object& l) { return l.contains("request") && l.at("id") == "req"; });
  ASSERT_TRUE(req);
  const auto& r = req->at("request").as_object();
  EXPECT_EQ(r.at("method"), "GET");
  EXPECT_EQ(r.at("url"), "/echo?id=req&x=1");
  EXPECT_EQ(r.at("httpVersion"), "1.1");
  std::vector<std::pair<std::string, std::string>> headers;
  const auto& raw = r.at("rawHeaders").as_array();
  // Node lists raw headers flat, as name, value, name, value, hence the step of two. Unlike a map,
  // this keeps duplicates and the spelling sent.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
    headers.emplace_back(std::string(raw[i].as_string()), std::string(raw[i + 1].as_string()));
  // value() stops at the first match, so a duplicate header would go unnoticed without a count
  // beside it.
  auto count = [&](std::string_view name) {
    return std::count_if(headers.begin(), headers.end(), [&](auto& h) { return base::EqualFold(h.first, name); });
  };
  auto value = [&](std::string_view name) {
    for (auto& h : headers)
      if (base::EqualFold(h.first, name)) return h.second;
    return std::string();
  };
  EXPECT_EQ(value("Host"), "127.0.0.1:" + std::to_string(peer_->Port()));
  EXPECT_EQ(count("Host"), 1);
  EXPECT_EQ(count("Sec-WebSocket-Key"), 1);
  EXPECT_NE(value("Sec-WebSocket-Key"), "evil");
  // A key is 16 random bytes, and base64 turns 16 bytes into 24 characters: six groups of four,
  // padding included.
  EXPECT_EQ(value("Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(value("Upgrade"), "websocket");
  EXPECT_EQ(value("Connection"), "Upgrade");
  EXPECT_EQ(value("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(value("Sec-WebSocket-Protocol"), "chat, v2");
  EXPECT_EQ(count("X-Extra"), 2);

  ASSERT_TRUE(c->WriteText("hello"));
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Op, kOpText);
  EXPECT_EQ(m->Payload, "hello");
  // Payloads just past the short-string size come back whole and alone.
  for (std::size_t n : {15, 16, 20, 29, 30, 31}) {
    const std::string text(n, 'x');
    ASSERT_TRUE(c->WriteText(text));
    // The deadline turns such a wait into a failed assertion instead of a hung test.
    auto [bounded, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    m = c->ReadMessage(bounded);  // a short read would wait for bytes that never come
    ASSERT_TRUE(m) << n << ": " << m.error().Message();
    EXPECT_EQ(m->Payload, text);
  }
  // 70,000 is more than 65,535, the most a 2-byte length can state, so this frame needs the 8-byte
  // form.
  const std::string big(70000, 'q');
  ASSERT_TRUE(c->WriteBinary(big));
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Op, kOpBinary);
  EXPECT_EQ(m->Payload, big);
  EXPECT_TRUE(c->Close());
  // No path: the target is "/" and the host line keeps the port.
  auto bare = MustDial("ws://127.0.0.1:" + std::to_string(peer_->Port()) + "?id=bare");
  ASSERT_TRUE(bare);
  auto bare_req =
      peer_->WaitFor([](const boost::json::object& l) { return l.contains("request") && l.at("id") == "bare"; });
  ASSERT_TRUE(bare_req);
  EXPECT_EQ(bare_req->at("request").at("url"), "/?id=bare");
  // Close() is given no code; the server has to see 1000, normal closure.
  auto closed = peer_->WaitEvent("req", "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code"), 1000);
}

// Answers a client must refuse, each with the response it was given.
TEST_F(WsClientTest, HandshakeRefusals) {
  // `status` is what the response holds after the refusal. It is filled in although Dial fails,
  // except where the head never ended: there no status was taken over and it stays 0.
  struct Case {
    std::string path;
    std::string want;
    int status;
  } cases[] = {
      {"/raw/200", "wsclient: unexpected HTTP status 200", 200},
      {"/raw/bad-accept", "wsclient: invalid Sec-WebSocket-Accept: got \"AAAAAAAAAAAAAAAAAAAAAAAAAAA=\", want \"", 101},
      {"/raw/accept-case", "wsclient: invalid Sec-WebSocket-Accept: got ", 101},
      {"/raw/bad-upgrade", "wsclient: invalid Upgrade header \"h2c\"", 101},
      {"/raw/bad-connection", "wsclient: invalid Connection header \"keep-alive\"", 101},
      {"/raw/endless-head", "wsclient: read upgrade response: response head exceeds 65536 bytes", 0},
  };
  for (const auto& c : cases) {
    HTTPResponse resp;
    auto r = Dial(base::Background(), peer_->URL("ws", c.path, "hs" + c.path), nullptr, &resp);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.path;
    EXPECT_EQ(resp.StatusCode, c.status) << c.path;
  }
  // The headers of a refused answer reach the caller as well as its status, so it can look for a
  // reason there.
  HTTPResponse resp;
  ASSERT_FALSE(Dial(base::Background(), peer_->URL("ws", "/raw/200", "hs200b"), nullptr, &resp));
  EXPECT_EQ(resp.Get("x-peer"), "yes");
}

TEST_F(WsClientTest, StalledHandshakeEndsAtDialTimeout) {
  DialOptions o;
  // Far below the 15-second default, so the message can be tied to this option without a long
  // wait.
  o.DialTimeout = 300ms;
  auto r = Dial(base::Background(), peer_->URL("ws", "/raw/stalled-head", "stall"), &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  // A context that ends first aborts the blocked handshake with its own error.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Declared after the context it cancels, so the thread is joined before the context goes away,
  // also when an assertion returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // No options are passed, so the default dial timeout applies and the cancel after 100 ms comes
  // first. The error text tells the two apart: "canceled" here, "deadline exceeded" above.
  r = Dial(ctx, peer_->URL("ws", "/silent", "stall2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

// Waits out the real default, so this test takes at least 15 seconds.
TEST_F(WsClientTest, SilentServerFailsAfterDefaultFifteenSeconds) {
  const auto start = std::chrono::steady_clock::now();
  auto r = Dial(base::Background(), peer_->URL("ws", "/silent", "silent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  // Only the lower bound is checked; a loaded machine may take longer. The steady clock keeps a
  // change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
}

// Hostile frames: each read fails with its text, without reading an announced payload.
TEST_F(WsClientTest, HostileFrames) {
  // A limit of 0 does not mean unlimited: the "huge" row leaves it at 0 and still expects the size
  // error. The rows with 100 or 1 << 20 show that a set limit covers a single frame as well as the
  // sum of a message's fragments.
  struct Case {
    std::string path;
    std::string want;
    std::int64_t limit;
  } cases[] = {
      {"rsv", "wsclient: non-zero RSV bits", 0},
      {"opcode3", "wsclient: unsupported opcode 0x3", 0},
      {"msb", "wsclient: invalid 64-bit frame length MSB", 0},
      {"huge", "wsclient: message exceeds maximum size", 0},
      {"fragmented-ping", "wsclient: fragmented control frame", 0},
      {"big-ping", "wsclient: control frame payload exceeds 125 bytes", 0},
      {"control11", "wsclient: unsupported control opcode 0xb", 0},
      {"lone-continuation", "wsclient: unexpected continuation frame", 0},
      {"data-mid-message", "wsclient: unexpected data frame while assembling fragmented message", 0},
      {"over-limit-frame", "wsclient: message exceeds maximum size", 100},
      {"over-limit-fragments", "wsclient: message exceeds maximum size", 100},
      {"endless-fragments", "wsclient: message exceeds maximum size", 1 << 20},
  };
  for (const auto& c : cases) {
    DialOptions o;
    o.MaxMessageBytes = c.limit;
    auto conn = MustDial(peer_->URL("ws", "/raw/" + c.path, "hf-" + c.path), &o);
    ASSERT_TRUE(conn) << c.path;
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().Message(), c.want) << c.path;
    // Callers recognise an oversized message by the error value, not its text, so both must hold.
    if (c.want == "wsclient: message exceeds maximum size") {
      EXPECT_TRUE(base::Is(m.error(), ErrMessageTooLarge()));
    }
  }
}

// The resident size of this process in bytes.
std::int64_t RSS() {
  // The second field of statm is the resident size, counted in pages: 2,500 pages of 4,096 bytes
  // give 10,240,000.
  auto text = base::ReadFile("/proc/self/statm", 4096);
  // An unreadable statm gives 0 on both calls, and the growth compared in the test below is then
  // 0.
  if (!text) return 0;
  long pages = 0, resident = 0;
  std::sscanf(text->c_str(), "%ld %ld", &pages, &resident);
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

// A message that never ends fails as a protocol error, the peer is told so with close 1002
// (1009 for size), and memory stays flat while it lasts.
TEST_F(WsClientTest, EndlessMessagesFailWithAProtocolClose) {
  struct Case {
    std::string path;
    std::string want;
    std::chrono::milliseconds timeout;
    int close;
  } cases[] = {
      {"empty-continuations", "wsclient: message exceeds 16384 frames", 0ms, 1002},
      {"slow-message", "wsclient: message not completed within 500ms", 500ms, 1002},
      {"rsv", "wsclient: non-zero RSV bits", 0ms, 1002},
      {"lone-continuation", "wsclient: unexpected continuation frame", 0ms, 1002},
      {"over-limit-fragments", "wsclient: message exceeds maximum size", 0ms, 1009},
  };
  for (const auto& c : cases) {
    // Several of these paths are also dialled by HostileFrames on the same peer; the prefix keeps
    // the two sets of log lines apart.
    const std::string id = "endless-" + c.path;
    DialOptions o;
    o.MessageTimeout = c.timeout;
    if (c.path == "over-limit-fragments") o.MaxMessageBytes = 100;
    auto conn = MustDial(peer_->URL("ws", "/raw/" + c.path, id), &o);
    ASSERT_TRUE(conn) << c.path;
    // Measured after the dial, so that the handshake's own memory is not counted as growth.
    const auto before = RSS();
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(m.error().Message(), c.want) << c.path;
    // 32 << 20 is 32 MiB, room for noise from the allocator but not for a message that is gathered
    // without end.
    EXPECT_LT(RSS() - before, 32 << 20) << c.path;
    // Once the peer has seen the socket close, no further frame can come, and the log can be
    // judged as complete.
    ASSERT_TRUE(peer_->WaitEvent(id, "socket-closed")) << c.path;
    auto frames = Frames(id);
    ASSERT_FALSE(frames.empty()) << c.path;
    EXPECT_EQ(frames.back().at("op"), 8) << c.path;
    // A close payload starts with its code as two big-endian bytes, and the peer logs the start of
    // a payload in hex: 1002 is "03ea", 1009 is "03f1". Four digits and no more also show that no
    // reason text was sent.
    EXPECT_EQ(frames.back().at("head").as_string(), base::Sprintf("%04x", c.close)) << c.path;
    // Closed for good: the next read says so at once.
    auto again = conn->ReadMessage();
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrClosed())) << c.path;
  }
}

// The counterpart of the refusals: input that departs from the usual form and must still work.
TEST_F(WsClientTest, AcceptedOddities) {
  // A masked server frame is unmasked; blanks and case around accepted values pass; a frame
  // sent with the response is not lost.
  auto c = MustDial(peer_->URL("ws", "/raw/masked", "masked"));
  ASSERT_TRUE(c);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "hello");
  c = MustDial(peer_->URL("ws", "/raw/accept-blanks", "blanks"));
  ASSERT_TRUE(c);
  // This dial offers no subprotocols, so the value comes from the server's header alone, with its
  // blanks removed.
  EXPECT_EQ(c->Subprotocol(), "chat");
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, "early");
}

// The sizes select each length form at its edge: 5 fits the 7-bit length, 126 is the first that
// needs two bytes, 65,536 the first that needs eight.
TEST_F(WsClientTest, ClientFramesAreMaskedWithFreshKeysAndOneCloseLeaves) {
  auto c = MustDial(peer_->URL("ws", "/raw/accept-blanks", "frames"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteText("abcde"));
  ASSERT_TRUE(c->WriteBinary(std::string(126, 'x')));
  ASSERT_TRUE(c->WriteBinary(std::string(65536, 'y')));
  ASSERT_TRUE(c->WritePong("pp"));
  // Refused before anything is sent: the peer counts five frames in the end, and the close after
  // it still goes through.
  auto over = c->WritePong(std::string(126, 'p'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "wsclient: pong payload exceeds 125 bytes");
  ASSERT_TRUE(c->CloseWithCode(4001, std::string(200, 'r')));
  // A second close succeeds and sends nothing, which the count of five frames confirms.
  ASSERT_TRUE(c->Close());
  auto w = c->WriteText("late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrClosed()));
  ASSERT_TRUE(peer_->WaitEvent("frames", "socket-closed"));
  auto frames = Frames("frames");
  ASSERT_EQ(frames.size(), 5u);
  std::set<std::string> keys;
  // In the order written: text, two binary frames, the pong and the close. The close is 125 bytes
  // long, the most a control frame may carry: 2 for the code and 123 left of the 200-byte reason.
  const std::int64_t lens[] = {5, 126, 65536, 2, 125};
  const std::int64_t ops[] = {1, 2, 2, 10, 8};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].at("masked"), true);
    EXPECT_EQ(frames[i].at("fin"), true);
    EXPECT_EQ(frames[i].at("len"), lens[i]);
    EXPECT_EQ(frames[i].at("op"), ops[i]);
    keys.insert(std::string(frames[i].at("key").as_string()));
  }
  // The set drops repeats, so equal sizes mean that no masking key was used twice.
  EXPECT_EQ(keys.size(), frames.size());
  // 4001 is 0x0fa1 and "r" is 0x72.
  EXPECT_EQ(frames[4].at("head"), "0fa17272");  // 4001, then the reason cut to 123 bytes
}

TEST_F(WsClientTest, ServerMessagesAndCloses) {
  // Three fragments with a ping between: the whole text, after a pong with the ping's payload;
  // the ping also reaches OnPing.
  std::vector<std::string> pings;
  DialOptions po;
  // The handler runs inside ReadMessage, on the calling thread, so the vector needs no lock and
  // can be checked as soon as the read returns. It is captured by reference and has to outlive the
  // connection.
  po.OnPing = [&](std::string_view p) { pings.emplace_back(p); };
  auto c = MustDial(peer_->URL("ws", "/fragments", "frag"), &po);
  ASSERT_TRUE(c);
  auto m = c->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Op, kOpText);
  EXPECT_EQ(m->Payload, "one two three");
  EXPECT_EQ(pings, std::vector<std::string>{"pp"});
  auto pong = peer_->WaitEvent("frag", "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("data"), "pp");

  // 126 bytes (2-byte length form), 65,536 bytes (8-byte form) and 23 bytes.
  c = MustDial(peer_->URL("ws", "/sizes", "sizes"));
  ASSERT_TRUE(c);
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, std::string(126, 'a'));
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Op, kOpBinary);
  EXPECT_EQ(m->Payload, std::string(65536, 'b'));
  // A short message past the inline string size.
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, std::string(23, 'c'));

  // Pongs reach OnPong on the reading thread.
  std::vector<std::string> pongs;
  DialOptions o;
  o.OnPong = [&](std::string_view p) { pongs.emplace_back(p); };
  c = MustDial(peer_->URL("ws", "/pong", "onpong"), &o);
  ASSERT_TRUE(c);
  m = c->ReadMessage();
  ASSERT_TRUE(m);
  // A pong is not returned as a message: the read hands it to the callback and goes on to the next
  // data message.
  EXPECT_EQ(m->Payload, "after");
  EXPECT_EQ(pongs, std::vector<std::string>{"hey"});

  // What the reader is told and what the server gets back can differ. 1005 means that the close
  // carried no code and may not be sent itself, so an empty close is reported as 1005 and answered
  // with 1000.
  struct CloseCase {
    std::string path;
    std::string want;
    int code;
    int echoed;  // code the server saw back
  } closes[] = {
      {"/close1001", "wsclient: close 1001 (bye)", 1001, 1001},
      {"/empty-close", "wsclient: close 1005", 1005, 1000},
  };
  for (const auto& cc : closes) {
    const std::string id = "close" + cc.path;
    c = MustDial(peer_->URL("ws", cc.path, id));
    ASSERT_TRUE(c);
    m = c->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), cc.want);
    auto* ce = base::As<CloseError>(m.error());
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Code, cc.code);
    auto ev = peer_->WaitEvent(id, "close");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("code"), cc.echoed) << cc.path;
    // The close is reported once, with its code; reads after it give ErrClosed.
    m = c->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrClosed()));
  }
}

// The reader still learns the code that arrived, but one that may not appear on the wire (999,
// 1005, 1006) is answered with 1002, protocol error. A one-byte payload cannot hold a code: it
// reads as 1005, like an empty one, yet is answered with 1002 where the empty one gets 1000. 4000
// lies in the range for private use and is echoed.
TEST_F(WsClientTest, HostileCloseCodesAreNotEchoed) {
  struct Case {
    std::string path;
    std::string want;
    int echoed;
  } cases[] = {
      {"close-bad-code", "wsclient: close 999 (!)", 1002},
      {"close-one-byte", "wsclient: close 1005", 1002},
      {"close-1005", "wsclient: close 1005", 1002},
      {"close-1006", "wsclient: close 1006", 1002},
      {"close-empty", "wsclient: close 1005", 1000},
      {"close-4000", "wsclient: close 4000", 4000},
  };
  for (const auto& c : cases) {
    const std::string id = "hc-" + c.path;
    auto conn = MustDial(peer_->URL("ws", "/raw/" + c.path, id));
    ASSERT_TRUE(conn);
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want);
    ASSERT_TRUE(peer_->WaitEvent(id, "socket-closed"));
    auto frames = Frames(id);
    ASSERT_EQ(frames.size(), 1u) << c.path;
    // Two bytes are the code alone; the "!" sent with 999 does not come back.
    EXPECT_EQ(frames[0].at("len"), 2) << c.path;
    EXPECT_EQ(frames[0].at("head").as_string(), base::Sprintf("%04x", c.echoed)) << c.path;
  }
}

TEST_F(WsClientTest, TerminateMidMessage) {
  auto c = MustDial(peer_->URL("ws", "/terminate", "term"));
  ASSERT_TRUE(c);
  auto m = c->ReadMessage();
  ASSERT_FALSE(m);
  // ErrClosed stands for a connection that was closed, by this side or by a close frame. One that
  // breaks off must stay distinguishable from it.
  EXPECT_FALSE(base::Is(m.error(), ErrClosed()));
  // Which text appears depends on how far the read had got and on whether the socket was ended or
  // reset.
  EXPECT_THAT(m.error().Message(), ::testing::AnyOf("EOF", "unexpected EOF", HasSubstr("connection reset")));
}

// Cancelling ends the read, not the connection: the same Conn must deliver the next message whole.
TEST_F(WsClientTest, CancelledReadThenOneThatWorks) {
  auto c = MustDial(peer_->URL("ws", "/echo", "cancel"));
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto m = c->ReadMessage(ctx);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrCanceled()));
  m = c->ReadMessage(ctx);  // already ended: at once
  ASSERT_FALSE(m);
  // Has the peer send on this connection now, after both failed reads, so the message cannot have
  // been taken by either of them.
  peer_->Command({{"id", "cancel"}, {"send", "after cancel"}});
  // A cancelled context stays cancelled, so the read that should work needs a new one.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  m = c->ReadMessage(ctx2);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Payload, "after cancel");
}

TEST_F(WsClientTest, CloseWakesABlockedReader) {
  auto c = MustDial(peer_->URL("ws", "/echo", "wake"));
  ASSERT_TRUE(c);
  // Joined before `c` is destroyed, because it is declared later; the thread uses `c` by
  // reference.
  std::jthread closer([&] {
    std::this_thread::sleep_for(100ms);
    (void)c->Close();
  });
  // This read has no deadline, so a Close that failed to wake it would hang the test. The error
  // must be ErrClosed and not whatever the socket reports when it is shut.
  auto m = c->ReadMessage();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrClosed()));
}

// Frames from several threads must not mix on the wire. Reading goes on while the writers run,
// which drains the echoes; otherwise full socket buffers could block both ends.
TEST_F(WsClientTest, WritersBesideOneReader) {
  auto c = MustDial(peer_->URL("ws", "/echo", "many"));
  ASSERT_TRUE(c);
  constexpr int kWriters = 4, kEach = 100;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // The writer's number and a length that grows with `i` make each text unique: writer 2 at
        // i = 5 sends "w2-" and 205 letters.
        EXPECT_TRUE(c->WriteText("w" + std::to_string(w) + "-" + std::string(200 + i, 'z')));
      }
    });
  }
  // Echoes of different writers arrive in no fixed order, so they are gathered in a set. Its final
  // size of 400 means that none was lost, doubled or altered into another.
  std::set<std::string> seen;
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto m = c->ReadMessage();
    ASSERT_TRUE(m) << m.error().Message();
    seen.insert(m->Payload);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
}

// The members are destroyed in reverse order, so the peer stops before the directory with its
// certificate and key is removed.
class WsClientTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cert = dir_.Join("cert.pem"), key = dir_.Join("key.pem");
    base::SpawnOptions o;
    o.argv = {"openssl", "req",  "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key,     "-out",  cert,      "-days", "1",   "-subj", "/CN=localhost",
              "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    o.std_out = base::Stdio::Null();
    o.std_err = base::Stdio::Null();
    auto p = base::Spawn(o);
    ASSERT_TRUE(p) << "openssl: " << p.error().Message();
    // The files are complete only when openssl has exited, so it is waited for before the
    // certificate is read and the peer started.
    auto st = p->Wait(base::Background());
    ASSERT_TRUE(st && st->Success()) << "openssl req failed (scripts/setup installs openssl)";
    // The certificate is self-signed and so serves as its own root for the client.
    ca_ = dir_.ReadFile("cert.pem");
    peer_ = testing::WsPeer::Start(MOLVEK_SOURCE_DIR, {"--tls", cert, key});
    ASSERT_NE(peer_, nullptr);
  }
  testutil::TempDir dir_;
  std::string ca_;
  std::unique_ptr<testing::WsPeer> peer_;
};

TEST_F(WsClientTLSTest, EchoOverTLSWithTheCAAndRefusalWithout) {
  DialOptions o;
  o.TLSConfig = TLSConfig{.RootCAs = ca_};
  auto c = Dial(base::Background(), peer_->URL("wss", "/echo", "tls"), &o);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->WriteText("secure"));
  auto m = (*c)->ReadMessage();
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Payload, "secure");
  // A TLS record carries at most 16,384 bytes of plain text, so 300,000 bytes span at least 19
  // records, and the reader has to join them.
  const std::string big(300000, 's');
  ASSERT_TRUE((*c)->WriteBinary(big));
  m = (*c)->ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Payload, big);
  EXPECT_TRUE((*c)->Close());

  // The scheme is compared in lower case.
  auto upper = Dial(base::Background(), "WSS://127.0.0.1:" + std::to_string(peer_->Port()) + "/echo?id=upper", &o);
  ASSERT_TRUE(upper) << upper.error().Message();

  // The name the certificate holds works too; another one does not.
  o.TLSConfig->ServerName = "localhost";
  c = Dial(base::Background(), peer_->URL("wss", "/echo", "tls-name"), &o);
  ASSERT_TRUE(c) << c.error().Message();
  o.TLSConfig->ServerName = "example.org";
  c = Dial(base::Background(), peer_->URL("wss", "/echo", "tls-bad-name"), &o);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("wsclient: tls handshake: "));

  // Without options the test's root is unknown to the client, so the handshake must fail even
  // though the address matches the certificate.
  c = Dial(base::Background(), peer_->URL("wss", "/echo", "tls-noca"));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().Message(), StartsWith("wsclient: tls handshake: "));
  EXPECT_THAT(c.error().Message(), HasSubstr("certificate"));
}

}  // namespace
}  // namespace molvek::wsclient
