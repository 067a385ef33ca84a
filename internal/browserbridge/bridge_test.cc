// The bridge against a ws script that plays the extension (testdata/extension.js; the system
// has no extension of its own here), curl on its RPC endpoint, and raw HTTP requests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <re2/re2.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/browserbridge/service.h"
#include "internal/browserhost/bridge_proof.h"
#include "internal/testutil/temp_dir.h"
#include "internal/base/file.h"
#include "internal/tools/browser/browser_extension.h"
#include "internal/wsclient/ws_peer_test_util.h"

namespace molvek::browserbridge {
namespace {

using namespace std::chrono_literals;
using base::testenv::ScopedEnv;
using tools::JSONMap;
using tools::JSONValue;
using wsclient::testing::WsPeer;

// Relative to the source root, which is passed to StartScript separately.
constexpr const char* kScript = "internal/browserbridge/testdata/extension.js";

// The bridgeUrl of a host configuration file; empty when there is none.
std::string ConfiguredURL(const std::string& path) {
  boost::system::error_code ec;
  // A missing file reads as empty text, which fails to parse and gives an empty URL. The
  // error-code form keeps half-written or broken JSON from throwing, which matters because the
  // handshake test polls this file.
  auto v = boost::json::parse(base::ReadFile(path, 1 << 16).value_or(""), ec);
  if (ec || !v.is_object() || !v.as_object().contains("bridgeUrl")) return {};
  return std::string(v.as_object().at("bridgeUrl").as_string());
}

// Port 0 lets the system choose a free port, so tests do not compete for a fixed one, and no
// native host is installed.
Options quiet() { return Options{.PreferredPort = 0, .SkipNativeHostInstall = true}; }

// Reaches SendRequest and Connected through the tool-side interface. The cast shares ownership
// with the service, and gives null if the service does not implement that interface.
std::shared_ptr<tools::BrowserBridgeCaller> caller(const std::shared_ptr<Service>& s) {
  return std::dynamic_pointer_cast<tools::BrowserBridgeCaller>(s);
}

std::string json(const JSONValue& v) { return base::ToJSON(v).value(); }

// Starts the script as an extension named by its label; with `answer` false it leaves requests for
// the test to answer by hand. It may return null, so callers assert on it. The "open" event is the
// client's view of the connection; waitConnected checks the bridge's.
std::unique_ptr<WsPeer> extension(const Snapshot& snap, const std::string& label, bool answer = true) {
  std::vector<std::string> args{snap.URL, label};
  if (answer) args.push_back("answer");
  auto peer = WsPeer::StartScript(MOLVEK_SOURCE_DIR, kScript, args);
  if (peer) {
    EXPECT_TRUE(peer->WaitEvent(label, "open")) << label;
  }
  return peer;
}

// The text of the first message the script received that contains `part`.
std::string received(WsPeer& peer, const std::string& part) {
  // Events without a string "text", such as open and close, are passed over. When no message
  // matches, the marker "<nothing>" is returned, which tests compare against instead of handling
  // an empty optional.
  auto line = peer.WaitFor([&](const boost::json::object& o) {
    auto* t = o.if_contains("text");
    return t && t->is_string() && std::string_view(t->as_string()).find(part) != std::string_view::npos;
  });
  return line ? std::string(line->at("text").as_string()) : "<nothing>";
}

// Polls for up to 3000 × 10 ms, or 30 seconds, in either direction. A failed ASSERT leaves just
// this helper, so the calling test carries on after it.
void waitConnected(const std::shared_ptr<Service>& s, bool want) {
  auto c = caller(s);
  for (int i = 0; i < 3000 && c->Connected() != want; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(c->Connected(), want);
}

struct Curl {
  // Stays 0 when curl could not be run, which no expected status equals.
  int status = 0;
  std::string body;
};
Curl curl(std::vector<std::string> args) {
  base::SpawnOptions o;
  o.argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto ran = base::RunCommand(base::Background(), std::move(o), 1 << 20);
  if (!ran) return {};
  // curl writes the body, then a newline and the status, so the split is at the last newline.
  // "Unauthorized\n\n401" gives status 401 and the body "Unauthorized\n", with the body's own
  // newline kept.
  const std::size_t nl = ran->out.rfind('\n');
  return {std::atoi(ran->out.c_str() + nl + 1), ran->out.substr(0, nl)};
}

TEST(Bridge, StartsOnceKeepsItsTokenAndFallsBackFromATakenPort) {
  // Holds a port open for the whole test, so the preferred port is certain to be taken and the
  // bridge has to pick another.
  auto taken = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  Options o = quiet();
  o.PreferredPort = (*taken)->Port();
  auto bridge = NewService(o);
  EXPECT_EQ(bridge->Snapshot().State, "stopped");
  // Spaces and capitals in the channel are tolerated: " Preview " leads to the "dev" profile
  // below.
  bridge->SetChannel(" Preview ");
  auto first = bridge->Start();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_NE(*first->Port, (*taken)->Port());
  EXPECT_EQ(first->Profile, "dev");
  EXPECT_EQ(first->State, "listening");
  EXPECT_TRUE(RE2::FullMatch(first->Token, "[A-Za-z0-9_-]{32}")) << first->Token;
  EXPECT_EQ(first->URL, base::Sprintf("ws://127.0.0.1:%d/browser-extension?token=%s", *first->Port, first->Token));
  EXPECT_EQ(first->RPCURL, base::Sprintf("http://127.0.0.1:%d/browser-extension/rpc", *first->Port));
  bridge->SetChannel("stable");  // running: nothing changes
  auto again = bridge->Start();
  EXPECT_EQ(again->Port, first->Port);
  EXPECT_EQ(again->Token, first->Token);
  EXPECT_EQ(again->Profile, "dev");
  // The snapshot struct carries the token, but its JSON form must not, since that is the form
  // shown to others. An empty capability list must be written as [] and not null.
  const std::string pub = base::ToJSON(bridge->Snapshot()).value();
  EXPECT_EQ(pub.find(first->Token), std::string::npos) << pub;
  EXPECT_NE(pub.find(R"("capabilities":[])"), std::string::npos) << pub;

  const std::string base_url = base::Sprintf("http://127.0.0.1:%d", *first->Port);
  EXPECT_EQ(curl({base_url + "/elsewhere"}).body, "404 page not found\n");
  // Four ways to lack the token: no parameter, an empty one, the right token with one more
  // character, and a wrong one of the right length. The third would pass a prefix comparison, the
  // fourth a length check.
  for (const std::string& q :
       std::vector<std::string>{"", "?token=", "?token=" + first->Token + "x", "?token=" + std::string(32, 'A')}) {
    auto r = curl({base_url + "/browser-extension" + q});
    EXPECT_EQ(r.status, 401) << q;
    EXPECT_EQ(r.body, "Unauthorized\n");
  }
  // The right token without the upgrade headers: the handshake refuses it.
  EXPECT_EQ(curl({base_url + "/browser-extension?token=" + first->Token}).status, 400);

  // A restart keeps the token too, so an extension that already knows it can connect again.
  ASSERT_TRUE(bridge->Restart());
  EXPECT_EQ(bridge->Start()->Token, first->Token);
  bridge->Stop("");
  const Snapshot stopped = bridge->Snapshot();
  EXPECT_EQ(stopped.State, "stopped");
  // After a stop the port is absent rather than stale, and the start time is back to zero.
  EXPECT_FALSE(stopped.Port);
  EXPECT_EQ(stopped.StartedAt, 0);

  // With no preferred port in the options the environment decides, and the spaces around the 0 are
  // accepted. No channel was set on this service, which gives the "local" profile.
  ScopedEnv port("MOLVEK_BROWSER_BRIDGE_PORT", " 0 ");
  auto any = NewService(Options{.SkipNativeHostInstall = true});
  auto s = any->Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Profile, "local");
  EXPECT_GT(*s->Port, 0);
}

// The host proves the token without sending it, and the bridge proves it back in its 101,
// bound to the key, to the port the host dialled and to the nonce of the listener that wrote
// the host configuration. A listener takes each key once, and a restart on the same port makes
// every earlier proof worthless: a captured handshake cannot be played again.
TEST(Bridge, TheHandshakeProvesTheTokenBothWaysOnceForEachListener) {
  testutil::TempDir dir;
  // Unlike quiet(), this lets the install run, because the test reads the nonce from the
  // configuration file it writes. The overrides keep the files in the temporary directory, and the
  // host binary is a stub.
  const InstallOptions io{.HostBinPath = dir.WriteFile("bin/molvek-browser-host", "#!/bin/sh\n"),
                          .ConfigDirOverride = dir.Join("cfg"),
                          .ManifestDirOverride = dir.Join("hosts")};
  int port = 0;
  {
    // The scope ends before the bridge starts, which releases the port for it. Fixing the number
    // matters because proofs are bound to the port and must be tried again after a restart on the
    // same one.
    auto free_port = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(free_port);
    port = (*free_port)->Port();
  }
  auto bridge = NewService(Options{.PreferredPort = port, .InstallOpts = io});
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  ASSERT_EQ(*snap->Port, port);
  const std::string token = snap->Token;
  // Reads the file anew on each call, so it gives the current listener's nonce. "&nonce=" is 7
  // characters long, and the nonce must be the URL's last parameter because the rest of the text
  // is taken.
  auto nonce = [&] {
    const std::string url = ConfiguredURL(dir.Join("cfg/browser-host-config.local.json"));
    const std::size_t at = url.find("&nonce=");
    return at == std::string::npos ? std::string("<none>") : url.substr(at + 7);
  };
  const std::string first = nonce();
  ASSERT_TRUE(RE2::FullMatch(first, "[0-9a-f]{32}")) << first;
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==", other_key = "b3RoZXIgc2FtcGxlIGtleQ==";
  // Port 0 and an empty token stand for the real ones, so a row can spoil one ingredient of the
  // proof and leave the others right. The refusal then comes from that ingredient.
  auto host = [&](const std::string& k, const std::string& n, int p = 0, const std::string& t = "") {
    return browserhost::BridgeProof(t.empty() ? token : t, "host", k, p == 0 ? port : p, n);
  };
  enum class Before { kNothing, kRestart, kFillRecord };
  struct Row {
    std::string name;
    Before before;  // kRestart: on the same port; kFillRecord: the current nonce's keys
    std::string target;
    std::string key;
    // A function, not a string: the rows after the restart need the nonce of the moment they run,
    // while the table is built before any of them.
    std::function<std::string()> proof;  // empty text: no header
    std::string want;                    // the status line's start
    bool upgrade = true;                 // the upgrade headers sent
  };
  // The keys the current nonce's proofs took, and the nonce a full record had.
  std::size_t used = 0;
  std::string full_nonce;
  const std::string third_key = "dGhpcmQgc2FtcGxlIGtleQ==", fresh_key = "ZnJlc2ggc2FtcGxlIGtleQ==";
  // The rows run in order against one bridge and build on each other: a key accepted in one row is
  // spent for the next, and the restart and the filled record last for the rows below. Reordering
  // them changes the expected statuses.
  const Row rows[] = {
      {"the host's proof", Before::kNothing, "/browser-extension", key, [&] { return host(key, first); }, "HTTP/1.1 101 "},
      {"the same handshake again", Before::kNothing, "/browser-extension", key, [&] { return host(key, first); }, "HTTP/1.1 401 "},
      {"the token in the query", Before::kNothing, "/browser-extension?token=" + token, key, [] { return std::string(); },
       "HTTP/1.1 101 "},
      {"the bridge's own proof sent back", Before::kNothing, "/browser-extension", other_key,
       [&] { return browserhost::BridgeProof(token, "bridge", other_key, port, first); }, "HTTP/1.1 401 "},
      {"a proof for another port", Before::kNothing, "/browser-extension", other_key, [&] { return host(other_key, first, port + 1); },
       "HTTP/1.1 401 "},
      {"a proof with another token", Before::kNothing, "/browser-extension", other_key,
       [&] { return host(other_key, first, 0, "x" + token); }, "HTTP/1.1 401 "},
      {"a proof without the nonce", Before::kNothing, "/browser-extension", other_key, [&] { return host(other_key, ""); },
       "HTTP/1.1 401 "},
      {"no proof, no token", Before::kNothing, "/browser-extension", other_key, [] { return std::string(); }, "HTTP/1.1 401 "},
      {"a fresh key, never used, for the listener before a restart", Before::kRestart, "/browser-extension", other_key,
       [&] { return host(other_key, first); }, "HTTP/1.1 401 "},
      {"the host's proof for the new listener", Before::kNothing, "/browser-extension", other_key,
       [&] { return host(other_key, nonce()); }, "HTTP/1.1 101 "},
      {"no proof without the upgrade", Before::kNothing, "/browser-extension", third_key,
       [&] { return host(third_key, nonce(), 0, "x" + token); }, "HTTP/1.1 401 ", false},
      // A sibling bridge asking whether this one runs behind the file it names.
      {"the host's proof without the upgrade", Before::kNothing, "/browser-extension", third_key,
       [&] { return host(third_key, nonce()); }, "HTTP/1.1 204 ", false},
      {"its key, which the ask spent", Before::kNothing, "/browser-extension", third_key,
       [&] { return host(third_key, nonce()); }, "HTTP/1.1 401 "},
      // The record full: a new nonce, and the file names it.
      {"a fresh key over the nonce of a full record", Before::kFillRecord, "/browser-extension", fresh_key,
       [&] { return host(fresh_key, full_nonce); }, "HTTP/1.1 401 "},
      {"the same fresh key over the renewed nonce", Before::kNothing, "/browser-extension", fresh_key,
       [&] { return host(fresh_key, nonce()); }, "HTTP/1.1 101 "},
  };
  // Speaks raw HTTP so a row can leave out the upgrade headers or the proof. It reads up to the
  // blank line, which is enough for the status line and the proof header.
  auto handshake = [&](const std::string& target, const std::string& k, const std::string& proof, bool upgrade) {
    base::testnet::RawConn c(static_cast<std::uint16_t>(port));
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (upgrade) req += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    req += "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + k + "\r\n";
    if (!proof.empty()) req += "X-Molvek-Host-Proof: " + proof + "\r\n";
    c.Send(req + "\r\n");
    (void)c.ReadUntil("\r\n\r\n");
    return c.got();
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before == Before::kRestart) {
      ASSERT_TRUE(bridge->Restart());
      // The port has to be the same, otherwise the old proof would fail for its port and say
      // nothing about the nonce.
      ASSERT_EQ(bridge->Snapshot().Port, port);
      ASSERT_NE(nonce(), first);
      // The new nonce starts with an empty record, so the count of keys spent starts again.
      used = 0;
    }
    if (r.before == Before::kFillRecord) {
      // Every key the record takes, the last one included, is a host's good handshake.
      // Hosts at once, as the browser may start them.
      full_nonce = nonce();
      // Counts on from the keys already spent, so the total ends exactly at 1 << 16, or 65536.
      // After the restart two rows were accepted, one with 101 and one with 204, so `used` is 2
      // and the threads send keys 2 to 65535, which is 65534 handshakes.
      std::atomic<std::size_t> next{used}, refused{0};
      std::vector<std::thread> hosts;
      for (int t = 0; t < 8; ++t) {
        hosts.emplace_back([&] {
          // fetch_add gives each index to a single thread, so no key is sent twice and a 401
          // cannot be blamed on a repeat. Each thread stops at its first index past the limit.
          for (std::size_t i; (i = next.fetch_add(1)) < std::size_t{1} << 16;) {
            const std::string k = "fill-" + std::to_string(i);
            if (!handshake("/browser-extension", k, host(k, full_nonce), true).starts_with("HTTP/1.1 101 ")) ++refused;
          }
        });
      }
      for (auto& h : hosts) h.join();
      // None may be refused, not even the one that fills the record: the change of nonce must not
      // cost a host its valid handshake.
      ASSERT_EQ(refused.load(), 0u);
      // The host finds the new nonce in the file, which the keeper writes.
      for (int i = 0; i < 3000 && nonce() == full_nonce; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_NE(nonce(), full_nonce);
      ASSERT_TRUE(RE2::FullMatch(nonce(), "[0-9a-f]{32}")) << nonce();
      // Renewing the nonce is ordinary work for the bridge and must not show up as an error.
      EXPECT_EQ(bridge->Snapshot().LastError, "");
    }
    const std::string got = handshake(r.target, r.key, r.proof(), r.upgrade);
    EXPECT_TRUE(got.starts_with(r.want)) << got;
    if (r.want == "HTTP/1.1 101 " || r.want == "HTTP/1.1 204 ") {
      // Only proofs spend keys. The row with the token in the query has another target and is not
      // counted; it even succeeds with a key already spent.
      if (r.target == "/browser-extension") ++used;
      // An accepted reply must carry the bridge's proof, made with the role "bridge" and the key
      // just sent. The host can recompute it because it holds the same token, port and nonce.
      const std::string back = browserhost::BridgeProof(token, "bridge", r.key, port, nonce());
      EXPECT_NE(got.find("\r\nX-Molvek-Bridge-Proof: " + back + "\r\n"), std::string::npos) << got;
    } else {
      // A refusal must not contain a proof header, or a caller without the token could collect
      // proofs made with it.
      EXPECT_EQ(got.find("Proof"), std::string::npos) << got;
    }
  }
  EXPECT_NE(nonce(), full_nonce);
  // Waits for the handlers still running, which hold the bridge while they do.
  bridge->Stop("");
}

// Any local process can connect without the token, but its connections do not keep the
// extension out: answered ones close, silent ones make room when the cap is reached and end
// at the short head time-out.
TEST(Bridge, IdleLocalConnectionsDoNotKeepTheExtensionOut) {
  // More silent connections than the bridge's cap, both ends in this process.
  constexpr int kIdle = 600;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Each connection takes a descriptor at both ends, so 600 need 1200, plus 256 for everything
  // else: 1456. The soft limit is raised as far as the hard limit allows, and the test is skipped
  // if that is still too low.
  if (files.rlim_cur < 2 * kIdle + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kIdle + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "too few file descriptors allowed";
  }
  auto bridge = NewService(quiet());
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  const auto port = static_cast<std::uint16_t>(*snap->Port);
  // The pointers keep the silent connections open until the test ends; dropping one would close it
  // and free its place.
  std::vector<std::unique_ptr<base::testnet::RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<base::testnet::RawConn>(port));
    ASSERT_TRUE(idle.back()->ok());
  }
  std::vector<std::unique_ptr<base::testnet::RawConn>> answered;
  // These come on top of the 600 silent ones, so they are served only if the bridge makes room.
  for (int i = 0; i < 200; ++i) {
    answered.push_back(std::make_unique<base::testnet::RawConn>(port));
    answered.back()->Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : answered) {
    // Answered and closed, not kept alive.
    EXPECT_TRUE(c->ReadAll().starts_with("HTTP/1.1 404 ")) << c->got();
  }
  auto ext = extension(*snap, "e");
  ASSERT_NE(ext, nullptr);
  waitConnected(bridge, true);
  // A silent connection is let go at the head time-out.
  EXPECT_EQ(idle.front()->ReadAll(), "");
}

TEST(Bridge, AnswersTheExtensionAndCompletesItsRequests) {
  auto bridge = NewService(quiet());
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  auto ext = extension(*snap, "e");
  ASSERT_NE(ext, nullptr);
  waitConnected(bridge, true);
  EXPECT_EQ(bridge->Snapshot().State, "connected");

  struct Row {
    std::string send, want;
  };
  // The replies fix the edge cases. The capability 5 is dropped because it is not a string; a
  // missing id is answered with null; params that are not an object count as a parse error and
  // lose the id 4; an unknown method gets its id back as sent, even an array. The ping rows stop
  // at "now", whose value varies.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"hello","params":{"extensionVersion":"1.2","capabilities":["tabs",5,"dom"]}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"ok":true,"protocolVersion":1,"server":"molvek-browser-extension-bridge"}})"},
      {R"({"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{"now":)"},
      {R"({"id":"p","method":"ping"})", R"({"id":"p","jsonrpc":"2.0","result":{"now":)"},
      {"not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"hello","params":5})", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":[9],"method":"tabs.list"})", R"({"error":{"code":-32601,"message":"Method not found"},"id":[9],"jsonrpc":"2.0"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.send);
    ext->Command({{"cmd", "send"}, {"text", row.send}});
    // received() finds the text anywhere in a message; starts_with then requires the reply to
    // begin with it.
    EXPECT_TRUE(received(*ext, row.want).starts_with(row.want));
  }
  EXPECT_NE(received(*ext, R"("pong":true})"), "<nothing>");
  const Snapshot s = bridge->Snapshot();
  EXPECT_EQ(s.ExtensionVersion, "1.2");
  EXPECT_EQ(s.Capabilities, (std::vector<std::string>{"tabs", "dom"}));
  EXPECT_EQ(s.ClientID.size(), 16u);
  EXPECT_GT(s.LastSeenAt, 0);

  auto c = caller(bridge);
  const JSONValue params = JSONMap{{"a", JSONValue(std::int64_t{1})}, {"b", "<x>"}};
  // The method is trimmed before sending, and a time-out of 0 does not expire at once. The "<x>"
  // must come back unchanged, whatever escaping was used on the way.
  EXPECT_EQ(json(c->SendRequest(base::Background(), " test.echo ", params, 0ms).value()), R"({"a":1,"b":"<x>"})");
  EXPECT_EQ(json(c->SendRequest(base::Background(), "test.string-id", params, 5s).value()), R"({"a":1,"b":"<x>"})");
  EXPECT_EQ(json(c->SendRequest(base::Background(), "tabs.go", nullptr, 5s).value()), R"({"done":"tabs.go"})");
  // Null params are sent as an explicit null, not left out.
  EXPECT_NE(received(*ext, R"("method":"tabs.go","params":null)"), "<nothing>");
  struct Failure {
    std::string method;
    JSONValue params;
    std::string want;
  };
  // Covers failures found before sending (blank method, number out of range, oversized message)
  // and those of the other side (its error text, a default text when it gives none, silence). The
  // last size is 2 << 20, or 2097152 bytes of x, plus 66 bytes of JSON around them with a
  // one-digit request id; enough added requests above to reach two digits would change it.
  const Failure failures[] = {
      {"  ", nullptr, "method is required"},
      {"test.error", JSONMap{{"message", "boom"}}, "boom"},
      {"test.error", JSONMap{}, "Browser extension request failed"},
      {"test.silent", nullptr, "Browser extension request timed out: test.silent"},
      // What the browser's channel cannot carry fails here; the connection stays.
      {"test.echo", JSONMap{{"x", JSONValue(tools::JSONNumber{"1e400"})}},
       "Browser extension request holds a number out of range: 1e400"},
      {"test.echo", tools::JSONList{JSONValue(1.5), JSONValue(tools::JSONNumber{"-2e308"})},
       "Browser extension request holds a number out of range: -2e308"},
      {"test.echo", JSONMap{{"text", std::string(2 << 20, 'x')}},
       "Browser extension request of 2097218 bytes exceeds the browser's limit of 1048576 bytes"},
  };
  for (const Failure& f : failures) {
    // 200 ms keeps the silent row short and still leaves the answering rows time to finish.
    auto r = c->SendRequest(base::Background(), f.method, f.params, 200ms);
    ASSERT_FALSE(r) << f.method;
    EXPECT_EQ(r.error().Message(), f.want);
  }
  // The same connection still works, so none of the failures above cost the extension its link.
  EXPECT_EQ(json(c->SendRequest(base::Background(), "test.echo", params, 5s).value()), R"({"a":1,"b":"<x>"})");
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The 30-second time-out is far longer than the test needs, so "Aborted" can be put down to
    // the cancel.
    auto waiting = std::async(std::launch::async, [&] { return c->SendRequest(ctx, "test.silent", nullptr, 30s); });
    ASSERT_NE(received(*ext, R"("method":"test.silent")"), "<nothing>");
    cancel();
    EXPECT_EQ(waiting.get().error().Message(), "Aborted");
  }
  // An answer to a request that is gone, and one with an id never used, change nothing.
  ext->Command({{"cmd", "send"}, {"text", R"({"id":5,"result":1})"}});
  // The echo that follows would get the wrong result, or none, if either stray answer were matched
  // to a live request.
  ext->Command({{"cmd", "send"}, {"text", R"({"id":"999","result":1})"}});
  EXPECT_EQ(json(c->SendRequest(base::Background(), "test.echo", JSONMap{{"n", "after"}}, 5s).value()),
            R"({"n":"after"})");

  // The RPC endpoint, with curl.
  const std::string rpc = snap->RPCURL;
  const std::string bearer = "Authorization: Bearer " + snap->Token;
  // The oversized timeout_ms is not a reason to refuse the call. The reply carries the bridge's
  // status as well, so the token is looked for in the whole body.
  auto ok = curl({"-H", bearer, "--data", R"({"method":"test.echo","params":{"q":1},"timeout_ms":999999})", rpc});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with(R"({"ok":true,"result":{"q":1},"status":{"profile":"local","state":"connected")"))
      << ok.body;
  EXPECT_EQ(ok.body.find(snap->Token), std::string::npos);
  struct RPCRow {
    std::vector<std::string> args;
    int status;
    std::string body;
  };
  // Without --data curl sends a GET, which is refused for its method although it has no token
  // either. A token in the query serves when the Authorization header is not a bearer one.
  // "METHOD" shows that keys match without regard to case. An error from the extension becomes a
  // 502 with the status attached and its angle brackets escaped.
  const std::vector<RPCRow> rpc_rows = {
      {{rpc}, 405, R"({"error":"Method not allowed","ok":false})"},
      {{"-H", "Authorization: Bearer wrong", "--data", "{}", rpc}, 401, R"({"error":"Unauthorized","ok":false})"},
      {{"-H", "Authorization: Basic x", "--data", R"({"method":" "})", rpc + "?token=" + snap->Token}, 400,
       R"({"error":"method is required","ok":false})"},
      {{"-H", bearer, "--data", "[1]", rpc}, 400,
       R"({"error":"expected an object, got an array","ok":false})"},
      {{"-H", bearer, "--data", R"({"METHOD":"test.error","params":{"message":"no <tab>"}})", rpc}, 502,
       R"({"error":"no \u003ctab\u003e","ok":false,"status":{"profile":"local")"},
  };
  for (const RPCRow& row : rpc_rows) {
    auto r = curl(row.args);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_TRUE(r.body.starts_with(row.body)) << r.body;
    // The rows give only the start of a body, so this checks that the object is complete and ends
    // with a newline.
    EXPECT_TRUE(r.body.ends_with("}\n")) << r.body;
  }
}

TEST(Bridge, ConnectionsEndTheirRequestsAndTheNewestWins) {
  auto bridge = NewService(quiet());
  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  auto c = caller(bridge);
  auto first = extension(*snap, "first");
  ASSERT_NE(first, nullptr);
  waitConnected(bridge, true);
  // Waits on another thread because SendRequest blocks; the message in the error then shows what
  // ended it, long before the 30 seconds are up.
  auto pending = std::async(std::launch::async, [&] { return c->SendRequest(base::Background(), "test.silent", nullptr, 30s); });
  // The request must have reached the first extension before the second connects, otherwise it
  // could be sent to the new one instead.
  ASSERT_NE(received(*first, "test.silent"), "<nothing>");
  auto second = extension(*snap, "second");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(pending.get().error().Message(), "Another browser extension connected");
  auto replaced = first->WaitEvent("first", "close");
  ASSERT_TRUE(replaced);
  // The replaced extension is told why by the close code and reason, while the waiting caller gets
  // its own wording above.
  EXPECT_EQ(replaced->at("code").as_int64(), 4001);
  EXPECT_EQ(replaced->at("reason").as_string(), "Another extension connected");
  // The replaced connection's end leaves the new one alone.
  EXPECT_EQ(json(c->SendRequest(base::Background(), "test.echo", JSONMap{{"to", "second"}}, 5s).value()),
            R"({"to":"second"})");

  pending = std::async(std::launch::async, [&] { return c->SendRequest(base::Background(), "test.silent", nullptr, 30s); });
  ASSERT_NE(received(*second, "test.silent"), "<nothing>");
  // This time the extension itself closes, so the waiting request fails with the plain disconnect
  // message.
  second->Command({{"cmd", "close"}, {"code", 1000}});
  EXPECT_EQ(pending.get().error().Message(), "Browser extension disconnected");
  waitConnected(bridge, false);

  // Stopping asks a connected extension to close every tab first, then fails what waits.
  auto third = extension(*snap, "third", false);
  ASSERT_NE(third, nullptr);
  waitConnected(bridge, true);
  pending = std::async(std::launch::async, [&] { return c->SendRequest(base::Background(), "test.silent", nullptr, 30s); });
  ASSERT_NE(received(*third, "test.silent"), "<nothing>");
  // 204 characters in all. A WebSocket control frame holds 125 bytes, 2 of which are the close
  // code, so 123 are left for the reason; the waiting caller still gets the full text.
  const std::string reason = "bye " + std::string(200, 'x');  // the close frame carries 123 bytes of it
  // Runs on its own thread because Stop waits for the extension's answer, which this thread has to
  // send.
  auto stopping = std::async(std::launch::async, [&] { bridge->Stop(reason); });
  const std::string close_req = received(*third, "browser.close");
  EXPECT_TRUE(RE2::FullMatch(close_req, R"(\{"id":\d+,"jsonrpc":"2\.0","method":"browser\.close","params":\{"all":true\}\})"))
      << close_req;
  // Cuts the id out of the request: {"id": is 6 characters, and the id runs to the first comma.
  // With {"id":12, the comma is at 8, so 2 characters are taken and the answer carries id 12.
  third->Command({{"cmd", "send"}, {"text", R"({"id":)" + close_req.substr(6, close_req.find(',') - 6) + R"(,"result":{}})"}});
  stopping.get();
  EXPECT_EQ(pending.get().error().Message(), "Browser extension bridge stopped: " + reason);
  auto stopped = third->WaitEvent("third", "close");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->at("code").as_int64(), 1001);
  EXPECT_EQ(stopped->at("reason").as_string(), reason.substr(0, 123));
}

TEST(Bridge, EventsReachEachSubscriberWithoutWaitingAndTheRequiredOneIsThrottled) {
  // A clock moved by hand makes the throttle window and the time stamps exact. It is atomic
  // because the bridge may read it from its own threads.
  std::atomic<std::int64_t> now_s{1'700'000'000};
  Options o = quiet();
  o.Now = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load())); };
  auto bridge = NewService(o);
  // The queue of 2 stands for a subscriber that does not read. Size 0 asks for the default, which
  // has to hold all 13 status events below.
  auto [slow, cancel_slow] = bridge->SubscribeEvents(2);
  auto [all, cancel_all] = bridge->SubscribeEvents(0);
  auto c = caller(bridge);
  // Calls fall at 0, 60 and 120 seconds. The first announces the missing extension at 22:13:20,
  // the one at 22:14:20 is held back, and the third at 22:15:20 announces again. All three fail
  // alike: the throttle affects the event, not the error.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c->SendRequest(base::Background(), "browser.get", nullptr, 1s).error().Message(),
              "Browser extension is not connected");
    now_s += 60;  // the second call falls within the first's window, the third not
  }
  std::vector<std::string> required;
  while (auto ev = all->TryRecv()) required.push_back(ev->Name + " " + ev->Payload);
  EXPECT_EQ(required, (std::vector<std::string>{R"(extension-required {"ts":"2023-11-14T22:13:20Z"})",
                                                R"(extension-required {"ts":"2023-11-14T22:15:20Z"})"}));
  // Both announcements fill this queue, so whatever comes next finds it full.
  EXPECT_EQ(slow->Len(), 2u);

  auto snap = bridge->Start();
  ASSERT_TRUE(snap);
  auto ext = extension(*snap, "e");
  ASSERT_NE(ext, nullptr);
  for (int i = 0; i < 10; ++i) ext->Command({{"cmd", "send"}, {"text", R"({"method":"ping"})"}});
  for (int i = 0; i < 10; ++i) EXPECT_NE(received(*ext, R"("pong":true)"), "<nothing>");
  // Starting, listening, connected and ten messages: the full queue kept its first two.
  std::vector<std::string> states;
  // Blocks for each event because they arrive from the bridge's threads, and stops at 13: three
  // state changes and one for each of the ten pings.
  for (;;) {
    auto ev = all->Recv(base::Background());
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Name, "bridge-status-changed");
    EXPECT_EQ(ev->Payload.find(snap->Token), std::string::npos);
    // Keeps the part before "host", which holds the profile and state; what follows varies from
    // run to run.
    states.push_back(ev->Payload.substr(0, ev->Payload.find(",\"host\"")));
    if (states.size() == 13) break;
  }
  EXPECT_EQ(states[0], R"({"profile":"local","state":"starting")");
  EXPECT_EQ(states[1], R"({"profile":"local","state":"listening")");
  EXPECT_EQ(states[12], R"({"profile":"local","state":"connected")");
  // Still the two old events: a full queue loses the new ones, and neither the bridge nor the
  // other subscriber was held up by it.
  EXPECT_EQ(slow->Len(), 2u);
  cancel_slow();
  cancel_all();
}

}  // namespace
}  // namespace molvek::browserbridge
