/*
 * Runs the WebSocket server behind a real HttpServer and checks both the bytes on the wire and
 * what its reader reports. EchoServer upgrades each request, reads until failure and puts what
 * happened into the seen queue, which the tests take out through Next in the same order. RawConn
 * sends handmade bytes, valid or broken, and WsPeer drives a script with the npm client. Every
 * entry has to be taken before the next connection starts, or later expectations would see old
 * ones.
 */
#include "internal/browserbridge/ws_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::browserbridge {
namespace {

using namespace std::chrono_literals;
using base::testnet::RawConn;
using wsclient::testing::WsPeer;

// Shifts the highest byte out first: 65536 in 8 bytes gives five zeros, then 01 00 00.
std::string lengthBytes(std::uint64_t n, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// A client frame: first byte as given, masked with a fixed key unless mask is false.
std::string frame(unsigned char b0, std::string_view payload, bool mask = true) {
  // The top bit of b0 is FIN and the low four bits are the opcode: 0x81 is a whole text message,
  // 0x01 the first fragment of one, and 0x80 the last continuation.
  std::string f(1, static_cast<char>(b0));
  const unsigned char m = mask ? 0x80 : 0;
  if (payload.size() <= 125) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 65535) {
    f.push_back(static_cast<char>(m | 126));
    f += lengthBytes(payload.size(), 2);
  } else {
    f.push_back(static_cast<char>(m | 127));
    f += lengthBytes(payload.size(), 8);
  }
  // The reader takes unmasked frames too, and the 9 MiB fragments below use this form.
  if (!mask) return f.append(payload);
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  // With this key "hi" becomes 79 4B, so frame(0x81, "hi") is 81 82 11 22 33 44 79 4B.
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

// A server whose handler upgrades, reports each message as "<op>:<len>" (echoing short text)
// and the failure that ends reading, then closes with 1000.
struct EchoServer {
  EchoServer() {
    // The handler keeps this, so an EchoServer must stay where it was built for as long as the
    // server runs.
    server = std::move(*base::NewHttpServer({}, [this](base::ResponseWriter& w, base::ServerRequest& r) {
      auto ws = upgradeWebSocket(w, r);
      if (!ws) {
        (void)seen->TrySend("upgrade: " + ws.error().Message());
        return;
      }
      for (;;) {
        auto m = (*ws)->ReadMessage();
        // Reading ends in exactly one failure, which leaves two entries: its text, then how
        // CloseWithCode went. "second close" means that ReadMessage had already shut the stream
        // down.
        if (!m) {
          (void)seen->TrySend(m.error().Message());
          (void)seen->TrySend((*ws)->CloseWithCode(1000, "") ? "closed" : "second close");
          // CloseWithCode has set closed_ by now, whatever it returned, so the write is refused
          // before it touches the socket.
          EXPECT_EQ((*ws)->WriteText("late").error().Message(), "websocket closed");
          return;
        }
        (void)seen->TrySend(base::Sprintf("%d:%d", m->Opcode, static_cast<long long>(m->Payload.size())));
        // The limit just lets the longest text of the client test, 65536 bytes, come back. Binary
        // messages are only reported, which keeps the 16 MiB row from adding bytes to the reply.
        if (m->Opcode == kWSOpText && m->Payload.size() <= 65536) (void)(*ws)->WriteText(m->Payload);
      }
    }));
  }
  std::string Next() {
    // A failed receive becomes a text that no row expects, so the comparison fails instead of an
    // empty result being read.
    auto v = seen->Recv(base::Background());
    return v ? *v : "<nothing>";
  }
  // Declared before server and therefore destroyed after it, so the queue still exists while the
  // server is taken down.
  std::shared_ptr<base::Chan<std::string>> seen = std::make_shared<base::Chan<std::string>>(64);
  std::unique_ptr<base::HttpServer> server;
};

// The mixed case of "WebSocket" and the list in Connection are deliberate input for the comparison
// without case and the token search.
std::string upgradeRequest(std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return base::Sprintf(
      "GET /x HTTP/1.1\r\nHost: a\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: %s\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      key);
}

TEST(WSServer, HandshakeWritesTheExact101AndRefusesWhatIsNoUpgrade) {
  EXPECT_EQ(wsAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  struct Row {
    std::string name, headers, want_reply, want_error;
  };
  // Each row breaks one condition. "upgraded" shows that a token must match as a whole, and the
  // key of blanks only counts as none after trimming.
  const Row rows[] = {
      {"no upgrade", "Connection: Upgrade\r\nSec-WebSocket-Key: k\r\n", "HTTP/1.1 400 Bad Request",
       "upgrade: missing websocket upgrade headers"},
      {"no connection token", "Upgrade: websocket\r\nConnection: keep-alive, upgraded\r\nSec-WebSocket-Key: k\r\n",
       "HTTP/1.1 400 Bad Request", "upgrade: missing websocket upgrade headers"},
      {"no key", "Upgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key:   \r\n", "HTTP/1.1 400 Bad Request",
       "upgrade: missing Sec-WebSocket-Key"},
  };
  EchoServer s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn c(s.server->Port());
    c.Send("GET /x HTTP/1.1\r\nHost: a\r\n" + row.headers + "\r\n");
    // In the status line a CR follows these words, so the pattern matches only the body; by then
    // the whole head has arrived for the checks below.
    ASSERT_TRUE(c.ReadUntil("Bad Request\n"));
    EXPECT_TRUE(c.got().starts_with(row.want_reply)) << c.got();
    EXPECT_NE(c.got().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_EQ(s.Next(), row.want_error);
  }
  // The first frame may come in the same packet as the request.
  RawConn c(s.server->Port());
  // Frame bytes that the HTTP server read along with the request must reach the connection's
  // buffer, or the echo would never come.
  c.Send(upgradeRequest() + frame(0x81, "hi"));
  ASSERT_TRUE(c.ReadUntil("\x81\x02hi"));
  // Comparing everything received shows that no other header was sent and that the echoed frame is
  // unmasked, with a plain 02 as its length byte.
  EXPECT_EQ(c.got(),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n\x81\x02hi");
  EXPECT_EQ(s.Next(), "1:2");

  EXPECT_TRUE(headerHasToken(" keep-alive ,UPGRADE", "upgrade"));
  EXPECT_FALSE(headerHasToken("upgraded", "upgrade"));
}

// Each violation ends reading with its own words and one close frame with 1000.
TEST(WSServer, HostileFramesEndWithTheirTextAndA1000Close) {
  // 88 is FIN with opcode 8, 02 the payload length, and 03 E8 the code 1000.
  const std::string close1000("\x88\x02\x03\xe8", 4);
  const std::string key("\x01\x02\x03\x04", 4);
  // One fragment stays under the frame limit of 16 MiB; two of them make 18 MiB and break the
  // message limit.
  const std::string nine_mib(9u << 20, 'a');
  struct Row {
    std::string name, bytes, want;
    // Set only where a complete message is reported before the failure.
    std::string want_first = "";
  };
  // The first bytes choose the rule that is broken: 0xC1 carries a reserved bit (0x40), 0x09 is a
  // ping without FIN, and 0x8B is opcode 11. The rows with "\x81\xff" claim a masked 8-byte length
  // and stop right after it, so the answer shows that the length alone is enough to refuse. A
  // close payload of one byte is too short for a code and is reported as 1005.
  const std::vector<Row> rows = {
      {"reserved bits", frame(0xC1, "x"), "non-zero RSV bits"},
      {"64-bit length with its top bit", std::string("\x81\xff", 2) + "\x80" + std::string(7, '\0'),
       "invalid 64-bit frame length"},
      {"control over 125 bytes", frame(0x89, std::string(126, 'p')), "invalid websocket control frame"},
      {"control without FIN", frame(0x09, "p"), "invalid websocket control frame"},
      {"opcode 3", frame(0x83, ""), "unsupported websocket opcode 0x3"},
      {"opcode 11", frame(0x8B, ""), "unsupported control opcode 0xb"},
      {"stray continuation", frame(0x80, "c"), "unexpected continuation frame"},
      {"data while assembling", frame(0x01, "a") + frame(0x81, "b"), "unexpected data frame while assembling"},
      {"frame of 16 MiB + 1", std::string("\x81\xff", 2) + lengthBytes((1u << 24) + 1, 8),
       "websocket frame exceeds max size"},
      {"two 9 MiB fragments", frame(0x01, nine_mib, false) + frame(0x80, nine_mib, false),
       "websocket message too large"},
      {"a frame of exactly 16 MiB, then a close without code",
       frame(0x82, std::string(1u << 24, 'b')) + frame(0x88, ""), "websocket close 1005", "2:16777216"},
      {"close with one byte", frame(0x88, "x"), "websocket close 1005"},
      {"close with a reason", frame(0x88, std::string("\x03\xe8", 2) + "bye"), "websocket close 1000 (bye)"},
  };
  EchoServer s;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConn c(s.server->Port());
    c.Send(upgradeRequest());
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
    // Drops the 101, so that the last check sees only what the server sent after it.
    c.got().clear();
    c.Send(row.bytes);
    if (!row.want_first.empty()) {
      EXPECT_EQ(s.Next(), row.want_first);
    }
    EXPECT_EQ(s.Next(), row.want);
    // After a peer's close the connection is closed already: CloseWithCode sends nothing more.
    EXPECT_EQ(s.Next(), row.want.starts_with("websocket close") ? "second close" : "closed");
    // ReadAll runs to the end of the stream, so this shows one close frame and nothing else. After
    // a violation it comes from CloseWithCode, after a peer's close from ReadMessage, which leaves
    // out the reason "bye".
    EXPECT_EQ(c.ReadAll(), close1000);
  }
}

// The npm ws client against the server: the three length forms, fragments with a ping
// between, and the close handshake.
TEST(WSServer, SpeaksWithTheWsPackage) {
  EchoServer s;
  const std::string url = base::Sprintf("ws://127.0.0.1:%d/x", s.server->Port());
  auto peer = WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserbridge/testdata/extension.js", {url, "c"});
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->WaitEvent("c", "open"));
  // Each size is an edge of a length form: 125 is the last in one byte, 126 the first with 2 extra
  // bytes, and 65536 the first with 8. The echo tests the same edges in writeFrame.
  for (int n : {125, 126, 65536}) {
    peer->Command({{"cmd", "sendLen"}, {"n", n}});
    EXPECT_EQ(s.Next(), base::Sprintf("1:%d", n));
    ASSERT_TRUE(peer->WaitFor([&](const boost::json::object& o) {
      return o.contains("len") && o.at("len").as_int64() == n;
    }));
  }
  // The three parts must come out as one message of 6 bytes, and the pong must carry the ping's
  // own data.
  peer->Command({{"cmd", "fragments"}, {"parts", boost::json::array{"ab", "cd", "ef"}}, {"ping", "x"}});
  auto pong = peer->WaitEvent("c", "pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("data").as_string(), "x");
  EXPECT_EQ(s.Next(), "1:6");
  ASSERT_TRUE(peer->WaitFor([](const boost::json::object& o) { return o.contains("text") && o.at("text") == "abcdef"; }));
  // A close without a code is reported as 1005 and answered with 1000.
  peer->Command({{"cmd", "close"}});
  // ReadMessage has answered the close and shut the stream down, so the handler's CloseWithCode
  // reports a second close.
  EXPECT_EQ(s.Next(), "websocket close 1005");
  EXPECT_EQ(s.Next(), "second close");
  auto closed = peer->WaitEvent("c", "close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 1000);

  // The first connection is finished, so a new client under another name tries a close with a code
  // and a reason.
  auto again = WsPeer::StartScript(MOLVEK_SOURCE_DIR, "internal/browserbridge/testdata/extension.js", {url, "d"});
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->WaitEvent("d", "open"));
  again->Command({{"cmd", "close"}, {"code", 4321}, {"reason", "done here"}});
  EXPECT_EQ(s.Next(), "websocket close 4321 (done here)");
  closed = again->WaitEvent("d", "close");
  ASSERT_TRUE(closed);
  // An explicit code comes back unchanged, unlike the missing one above, which was answered with
  // 1000.
  EXPECT_EQ(closed->at("code").as_int64(), 4321);
}

}  // namespace
}  // namespace molvek::browserbridge
