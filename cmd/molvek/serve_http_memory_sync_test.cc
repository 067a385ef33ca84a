// memory.sync.write on a stateless serve-http child: each token's calls run on that
// principal's own memory manager, whose host calls go out on the caller's own stream and are
// answered here by a scripted host over a peer kept in files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <csignal>
#include <string>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/json_record.h"
#include "internal/base/process.h"
#include "internal/memory/sync/sync_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// One memory method over /rpc/stream with the token; every tool.execute line on the stream is
// answered by the host through /rpc with the same token. The final answer line comes back.
std::string callWithHost(const ServedHTTP& s, std::string_view token, memory::synctest::hostPeer& host,
                         const std::string& line) {
  auto stream = s.Open("POST", "/rpc/stream", line, token);
  if (!stream) return "";
  std::string buf;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = buf.find('\n', at);
    if (nl == std::string::npos) {
      auto more = stream->ReadChunk(buf);
      if (!more || !*more) return "<eof> " + buf;
      continue;
    }
    std::string_view l = std::string_view(buf).substr(at, nl - at);
    at = nl + 1;
    if (l.starts_with("data: ")) l.remove_prefix(6);
    if (!l.starts_with("{")) continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(l, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    const auto* event = o.if_contains("event");
    if (!event || !event->is_string() || event->as_string() != "tool.execute") {
      if (o.contains("result") || o.contains("error")) return std::string(l);
      continue;
    }
    const auto& data = o.at("data").as_object();
    const std::string request_id(data.at("request_id").as_string());
    const session::HostCallResult r = host.CallHostTool(base::Background(), "", std::string(data.at("name").as_string()),
                                                        base::RawJSON(boost::json::serialize(data.at("params"))));
    const std::string answer =
        r.Failed ? base::Sprintf(R"({"id":"h","method":"hosted.tool_result","params":{"execution_id":%s,"result":{"content":[{"type":"text","text":%s}],"outcome":{"kind":"tool_failure"}}}})",
                                 base::QuoteJSON(request_id), base::QuoteJSON(r.Text))
                 : base::Sprintf(R"({"id":"h","method":"tool.respond","params":{"request_id":%s,"output":%s}})",
                                 base::QuoteJSON(request_id), base::QuoteJSON(r.Text));
    const std::string got = s.Call("POST", "/rpc", answer, token).body;
    EXPECT_THAT(got, HasSubstr(R"("ok":true)")) << answer;
  }
}

std::string writeLine(std::string_view id, std::string_view extra = "") {
  return base::Sprintf(R"({"id":%s,"method":"memory.sync.write","params":{"schema_version":1,"scope_binding":"s"%s}})",
                       base::QuoteJSON(id), extra) + "\n";
}

TEST(MolvekMemorySyncTest, EachTokenWritesThroughItsOwnManagerAndHost) {
  testutil::TempDir data, alice_dir, bob_dir;
  std::string tokens = "bob=bob-secret";
  // More newcomers than the tenant set holds (256): idle tenants are dropped, Bob's open change
  // is kept.
  constexpr int kNewcomers = 257;
  for (int i = 0; i < kNewcomers; ++i) tokens += base::Sprintf(",p%d=s%d", i, i);
  // Warnings only: an access log line per call would fill the unread standard-error pipe.
  ServedHTTP s(data, {"--tokens", tokens, "--log-level", "warn"}, {"--mode", "stateless"});
  ASSERT_FALSE(s.url.empty());
  memory::synctest::fakeTransport alice_peer(alice_dir.Path(), "s"), bob_peer(bob_dir.Path(), "s");
  memory::synctest::hostPeer alice(alice_peer), bob(bob_peer);
  alice.buildAnswer = [](std::string_view) {
    return std::string(R"({"kind":"replace","objects":[{"object_id":"a","content":"alice's"}],"control":null})");
  };
  bob.buildAnswer = [](std::string_view params) {
    return std::string(params).find(R"("build_request":"reset")") != std::string::npos
               ? std::string(R"({"kind":"reset","objects":[],"control":null})")
               : std::string(R"({"kind":"replace","objects":[{"object_id":"b","content":"bob's"}],"control":null})");
  };

  EXPECT_THAT(callWithHost(s, kServedToken, alice, writeLine("w1")), HasSubstr(R"({"id":"w1","result":{"outcome":"committed")"));
  EXPECT_THAT(callWithHost(s, "bob-secret", bob, writeLine("w2")), HasSubstr(R"({"id":"w2","result":{"outcome":"committed")"));
  EXPECT_EQ(alice_peer.peer.load().snapshot.Objects, (std::vector<memory::SyncObject>{{"a", "alice's"}}));
  EXPECT_EQ(bob_peer.peer.load().snapshot.Objects, (std::vector<memory::SyncObject>{{"b", "bob's"}}));

  // Bob opens a governed change; other principals arrive; his ticket still commits.
  const std::string begun = s.Call("POST", "/rpc",
                                   R"({"id":"g","method":"memory.governance.begin_change","params":{"schema_version":1,"scope_binding":"s","authorization_generation":0}})",
                                   "bob-secret")
                                .body;
  boost::json::value ticket = boost::json::parse(begun).at("result");
  ASSERT_TRUE(ticket.is_object()) << begun;
  // Each newcomer through a curl of its own, as separate callers would come.
  auto curl = base::LookPath("curl");
  ASSERT_TRUE(curl) << "curl is not installed";
  for (int i = 0; i < kNewcomers; ++i) {
    base::SpawnOptions so;
    so.argv = {*curl, "-s", "-H", base::Sprintf("Authorization: Bearer s%d", i), "-H", "Content-Type: application/json",
               "--data-binary", R"({"id":"st","method":"memory.status"})", s.url + "/rpc"};
    auto res = base::RunCommand(base::Background(), so, 1 << 16, "");
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->out, "{\"id\":\"st\",\"result\":{\"configured\":false}}\n") << i;
  }
  const std::string governed = callWithHost(
      s, "bob-secret", bob,
      writeLine("w3", base::Sprintf(R"(,"governance_ticket":%s,"build_request":"reset")", boost::json::serialize(ticket))));
  EXPECT_THAT(governed, HasSubstr(R"({"id":"w3","result":{"outcome":"committed")"));
  // Another token cannot use Bob's ticket: its manager knows no change.
  EXPECT_THAT(callWithHost(s, kServedToken, alice,
                           writeLine("w4", base::Sprintf(R"(,"governance_ticket":%s)", boost::json::serialize(ticket)))),
              HasSubstr(R"({"id":"w4","error":{"code":-4,"message":"MEMORY_SCOPE_CHANGED"}})"));

  const std::string metrics = s.Call("GET", "/metrics").body;
  EXPECT_THAT(metrics, HasSubstr("\ncore_memory_tenants 256\n"));
  EXPECT_THAT(metrics, HasSubstr("\ncore_memory_tracked_scopes 0\n"));
  EXPECT_THAT(metrics, HasSubstr("\ncore_memory_scope_locks 0\n"));
  ExpectPromtoolAccepts(metrics);
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
