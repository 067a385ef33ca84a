/*
 * Checks the WebSocket client from both ends of a connection, with error texts compared word for
 * word. The URL splitter is tested alone, without a socket. The other tests start a local Bridge,
 * dial it over loopback and pick the peer's behaviour by URL path. What the client returned is
 * then held against the events the bridge recorded, such as the request head, message sizes and
 * frames sent back.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/browserhost/browserhost_test_util.h"
#include "internal/browserhost/wsconn.h"

namespace molvek::browserhost {
namespace {

using testing::Bridge;
using testing::Is;

TEST(WsURL, SplitTable) {
  struct Row {
    std::string url;
    std::string err;
    std::string host, port, host_header, target;
    bool has_port = true;
  };
  // User info ends at the last "@", so "a@b@[::1]x" leaves "[::1]x". Brackets come off the host
  // but stay in the Host header, and an unclosed "[::1" is kept whole. The fragment is dropped,
  // and a target without a path gets a leading slash: "h?q=1#f" gives "/?q=1". Rows with an error
  // leave the other fields unset.
  const Row rows[] = {
      {"ws://127.0.0.1:4040/browser-extension?token=abc", "", "127.0.0.1", "4040", "127.0.0.1:4040",
       "/browser-extension?token=abc"},
      {"ws://user:pw@[::1]:9000#frag", "", "::1", "9000", "[::1]:9000", "/"},
      {"ws://a@b@[::1]x/p", "", "::1", "", "[::1]x", "/p", false},
      {"ws://[::1/p", "", "[::1", "", "[::1", "/p", false},
      {"ws://h?q=1#f", "", "h", "", "h", "/?q=1", false},
      {"ws://h/p#f", "", "h", "", "h", "/p", false},
      {"ws://h#f", "", "h", "", "h", "/", false},
      {"ws://h:", "", "h", "", "h:", "/"},
      {"", "HTTP format error: empty string"},
      {"ws://:80/", "HTTP format error: empty string"},
      {"ws://u@/", "HTTP format error: empty string"},
      {"ws://h /", "HTTP format error: invalid uri character"},
      {"ws://h/\xc3\xa9", "HTTP format error: invalid uri character"},
      {"ws://h/{x}", "HTTP format error: invalid uri character"},
      {"ws://h/\x7f", "HTTP format error: invalid uri character"},
      {"ws:/h", "HTTP format error: invalid format"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    auto got = splitURL(r.url);
    // An empty err marks a row that must split; error rows stop here because there is no value to
    // look into.
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->host, r.host);
    EXPECT_EQ(got->port.has_value(), r.has_port);
    if (r.has_port) {
      EXPECT_EQ(*got->port, r.port);
    }
    EXPECT_EQ(got->hostHeader, r.host_header);
    EXPECT_EQ(got->target, r.target);
  }
}

// Returns a loopback port with no listener, so that connecting to it is refused. The zeroed
// address asks the kernel for a free port, getsockname reads back which one it chose, and the
// socket is closed without ever listening.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(WsDial, FailureTexts) {
  auto bridge = Bridge::Start("tok");
  ASSERT_TRUE(bridge);
  const std::string at = "127.0.0.1:" + std::to_string(bridge->Port());
  // Pins which error wins. With an explicit port the connection comes before the scheme check, so
  // http to a closed port reports the refusal, yet http to the bridge reports the scheme. Port
  // 65536 is one past the largest, and "+80" fails because a sign is not accepted. Status 418 has
  // no reason phrase in the expected text, unlike 503.
  const std::pair<std::string, std::string> rows[] = {
      {"http://" + at + "/", "URL error: URL scheme not supported"},
      {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "IO error: Connection refused (os error 111)"},
      {"http://127.0.0.1/", "URL error: URL scheme not supported"},
      {"wss://" + at + "/", "URL error: TLS support not compiled in"},
      {"ws://127.0.0.1:65536/", "HTTP format error: invalid port number"},
      {"ws://127.0.0.1:+80/", "HTTP format error: invalid port number"},
      {"ws://127.0.0.1:/", "HTTP format error: invalid port number"},
      {"ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "IO error: Connection refused (os error 111)"},
      {"ws://no-such-host.invalid:80/",
       "IO error: failed to lookup address information: nodename nor servname provided, or not known"},
      {"ws://" + at + "/browser-extension?token=wrong", "HTTP error: 401 Unauthorized"},
      {"ws://" + at + "/raw/status?code=418", "HTTP error: 418"},
      {"ws://" + at + "/raw/status?code=503", "HTTP error: 503 Service Unavailable"},
      {"ws://" + at + "/raw/accept-case", "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
      {"ws://" + at + "/raw/no-upgrade", "WebSocket protocol error: No \"Upgrade: websocket\" header"},
      {"ws://" + at + "/raw/no-connection", "WebSocket protocol error: No \"Connection: upgrade\" header"},
      {"ws://" + at + "/raw/bad-version", "HTTP format error: invalid HTTP version"},
      {"ws://" + at + "/raw/bad-status", "HTTP format error: invalid status code"},
      {"ws://" + at + "/raw/unfinished", "WebSocket protocol error: Handshake not finished"},
      {"ws://" + at + "/raw/huge-head", "HTTP format error: response head too large"},
  };
  for (const auto& [url, want] : rows) {
    SCOPED_TRACE(url);
    auto got = dial(url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), want);
  }
  // The refused schemes still reached the bridge's port first, and the connection was closed.
  EXPECT_TRUE(bridge->WaitEvent("raw-closed"));
}

TEST(WsDial, SendsTheExactRequestAndIsAccepted) {
  auto bridge = Bridge::Start("tok");
  ASSERT_TRUE(bridge);
  const std::string at = "127.0.0.1:" + std::to_string(bridge->Port());
  // No token is set in the options, so the one in the URL goes out unchanged in the request target
  // and the 101 needs no proof.
  auto conn = dial("ws://" + at + "/browser-extension?token=tok");
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto open = bridge->WaitEvent("open");
  ASSERT_TRUE(open);
  std::string req(open->at("request").as_string());
  const std::string head = "GET /browser-extension?token=tok HTTP/1.1\r\nHost: " + at +
                           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: ";
  ASSERT_TRUE(req.starts_with(head)) << req;
  // The key is 16 bytes in base64, 24 characters ending in "==", and the 4 are the two line ends
  // that finish the head. The exact size rules out any further header.
  EXPECT_EQ(req.size(), head.size() + 24 + 4);
  EXPECT_TRUE(req.ends_with("==\r\n\r\n"));

  // Every length form, masked (ws refuses unmasked client frames).
  for (size_t n : {5u, 200u, 70000u}) {
    // The quotes count towards n. A length of 5 fits the 7-bit field, 200 needs the 16-bit form
    // and 70000 the 64-bit one. WriteText returns an error text or nothing, so false means
    // success.
    ASSERT_FALSE((*conn)->WriteText("\"" + std::string(n - 2, 'x') + "\""));
  }
  for (int size : {5, 200, 70000}) {
    EXPECT_TRUE(bridge->WaitFor([&](const boost::json::object& o) {
      return Is(o, "message") && o.at("size").as_int64() == size;
    }));
  }
  bridge->Command({{"cmd", "close"}, {"id", open->at("id")}, {"code", 4001}, {"reason", "Another extension connected"}});
  auto got = (*conn)->ReadText();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->closed);
  // Destroys the client, which closes its socket, before waiting for the bridge to report the
  // close with the code it sent.
  conn->reset();
  auto closed = bridge->WaitEvent("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->at("code").as_int64(), 4001);
}

TEST(WsRead, RawFramesTable) {
  auto bridge = Bridge::Start("tok");
  ASSERT_TRUE(bridge);
  const std::string at = "ws://127.0.0.1:" + std::to_string(bridge->Port()) + "/raw/";
  struct Row {
    std::string kase;
    std::string text;  // expected text, or "" with err or closed
    std::string err;
    bool closed = false;
    // Frames the client must have sent: opcode and hex payload.
    std::vector<std::pair<int, std::string>> sent;
  };
  // Exactly kMaxFrameBytes long. Dropping two letters makes room for the quotes, so the largest
  // accepted frame is 16777214 letters plus 2; the next row is one byte over.
  const std::string big(16777216, 'a');
  // The top-bit length is 2^63 + 1 and must be reported as unsigned. Bad UTF-8 has a different
  // text in binary and text messages. A close is answered with the code alone: 0fa1 is 4001.
  const Row rows[] = {
      {"upgrade-case", "\"ok\""},
      {"frame-size?n=16777216", "\"" + big.substr(2) + "\""},
      {"frame-size?n=16777217", "", "Space limit exceeded: Message too long: 16777217 > 16777216"},
      {"top-bit", "", "Space limit exceeded: Message too long: 9223372036854775809 > 16777216"},
      {"fragments", "[1,2,3]", "", false, {{10, "7069"}}},
      {"close-one", "", "", true, {{8, ""}}},
      {"close-code", "", "", true, {{8, "0fa1"}}},
      {"binary-utf8", "\"h\xc3\xa9\""},
      {"binary-bad", "", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"text-bad", "", "UTF-8 encoding error"},
      {"rsv", "", "WebSocket protocol error: Reserved bits are non-zero"},
      {"opcode", "", "WebSocket protocol error: Encountered unknown opcode: 3"},
      {"continue", "", "WebSocket protocol error: Continue frame while not processing any message"},
      {"data-in-fragments", "", "WebSocket protocol error: Received data frame while waiting for continue frame"},
      {"drop", "", "WebSocket protocol error: Connection reset without closing handshake"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.kase);
    auto conn = dial(at + r.kase);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto raw = bridge->WaitFor([&](const boost::json::object& o) {
      // The event names the case without its query, so "frame-size?n=16777216" is matched as
      // "frame-size"; a name without "?" is compared whole.
      return Is(o, "raw") && o.at("case").as_string() == r.kase.substr(0, r.kase.find('?'));
    });
    ASSERT_TRUE(raw);
    auto got = (*conn)->ReadText();
    if (!r.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.err);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->closed, r.closed);
      EXPECT_EQ(got->text.size(), r.text.size());
      // Compared as a bool so that a mismatch does not print 16 MiB of text; the size check above
      // gives the useful numbers.
      EXPECT_TRUE(got->text == r.text);
    }
    // Ties the frames to this row's connection. Both close rows expect opcode 8, so without the id
    // one could match the other's frame.
    int64_t id = raw->at("id").as_int64();
    for (const auto& [opcode, payload] : r.sent) {
      auto f = bridge->WaitFor([&](const boost::json::object& o) {
        return Is(o, "frame") && o.at("id").as_int64() == id && o.at("opcode").as_int64() == opcode;
      });
      ASSERT_TRUE(f);
      EXPECT_EQ(f->at("payload").as_string(), payload);
      EXPECT_TRUE(f->at("masked").as_bool());
      EXPECT_TRUE(f->at("fin").as_bool());
    }
  }
}

}  // namespace
}  // namespace molvek::browserhost
