// A chat run over serve-http whose data folder fills up: the run that cannot store its turn
// ends failed with the write error, and what was stored before it is still there. The server
// runs in a mount namespace of its own with its data folder on a 2 MiB tmpfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <csignal>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/strings.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

struct FullDiskServer {
  explicit FullDiskServer(const testutil::TempDir& data)
      : child({"--data-dir", data.Path(), "serve-http", "--token", std::string(kServedToken)}, {}, true,
              {"unshare", "-m", "--propagation", "private", "sh", "-c",
               R"(mount -t tmpfs -o size=2m tmpfs "$1" && shift && exec "$@")", "sh", data.Path()}) {
    for (;;) {
      const std::string line = child.NextErr();
      if (line == "<eof>") return;
      if (line.starts_with("QUENLO_HTTP_LISTENING ")) {
        url = line.substr(std::string_view("QUENLO_HTTP_LISTENING ").size());
        return;
      }
    }
  }
  base::HttpRequest Request(std::string method, std::string_view path, std::string body = {}) const {
    base::HttpRequest req(std::move(method), url + std::string(path), std::move(body));
    req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    return req;
  }
  base::HttpResponse Call(std::string method, std::string_view path, std::string body = {}) const {
    auto res = base::SharedHttpClient().Do(base::Background(), Request(std::move(method), path, std::move(body)));
    EXPECT_TRUE(res) << path;
    return res ? std::move(*res) : base::HttpResponse{};
  }
  // One chat run of session s1 to its end; its final snapshot.
  boost::json::object Chat(const testutil::FakeAnthropic& api, std::string_view message) const {
    const std::string params = base::Sprintf(
        R"({"session_id":"s1","message":%s,"provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}})",
        base::QuoteJSON(message), base::QuoteJSON(api.BaseURL()));
    const std::string id = Str(Obj(Call("POST", "/v1/chat/runs", R"({"agent_params":)" + params + "}").body).if_contains("run_id"));
    EXPECT_FALSE(id.empty());
    auto stream = base::SharedHttpClient().Open(base::Background(), Request("GET", "/v1/chat/runs/" + id + "/stream"));
    std::string got;
    if (stream) {
      EXPECT_TRUE(ReadUntil(**stream, got, "event: chat.done")) << got;
    }
    return Obj(Call("GET", "/v1/chat/runs/" + id).body);
  }
  Child child;
  std::string url;
};

testutil::FakeReply TextReply(std::string_view text) {
  return testutil::AnthropicStream().MessageStart().Text(0, {std::string(text)}).MessageDelta("end_turn", 2).MessageStop().Reply();
}
testutil::FakeReply ShellReply(std::string_view command) {
  return testutil::AnthropicStream()
      .MessageStart()
      .ToolUse(0, "toolu_1", "run_shell", {R"({"command": )", base::QuoteJSON(command) + "}"})
      .MessageDelta("tool_use", 9)
      .MessageStop()
      .Reply();
}

TEST(MolvekServeHTTPFullDiskTest, AChatRunWhoseTurnCannotBeStoredEndsFailed) {
  if (::geteuid() != 0 || !base::LookPath("unshare")) GTEST_SKIP() << "no rights to mount a tmpfs";
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  FullDiskServer s(data);
  if (s.url.empty()) GTEST_SKIP() << "no private mount namespace here: " << s.child.Stderr();
  ASSERT_EQ(s.Call("PUT", "/v1/permissions/policy/sandbox",
                   R"({"approval_policy":"never","sandbox_mode":"danger-full-access","network_policy":{"mode":"direct"}})")
                .status,
            200);
  api.SetReply(TextReply("FIRST-REPLY"));
  boost::json::object first = s.Chat(api, "FIRST-TURN-WORDS");
  ASSERT_EQ(Str(first.if_contains("status")), "completed") << boost::json::serialize(first);

  // The run's own command fills the data folder; its reply then cannot be stored.
  const std::string fill = base::Sprintf("head -c 4000000 /dev/zero > %s/fill; echo filled", data.Path());
  // A reply larger than what the last page of the session's file has left.
  api.SetReplies({ShellReply(fill), TextReply("SECOND-REPLY " + std::string(64 << 10, 'x'))});
  boost::json::object second = s.Chat(api, "fill it");
  EXPECT_EQ(Str(second.if_contains("status")), "error") << boost::json::serialize(second);
  EXPECT_THAT(Str(second.if_contains("error")), HasSubstr("no space left on device"));

  // With room again, the first turn is still stored.
  api.SetReplies({ShellReply(base::Sprintf("rm -f %s/fill; grep -rl FIRST-REPLY %s && echo FOUND-IT", data.Path(),
                                           data.Path())),
                  TextReply("done")});
  boost::json::object third = s.Chat(api, "look");
  EXPECT_EQ(Str(third.if_contains("status")), "completed") << boost::json::serialize(third);
  const auto requests = api.server().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, HasSubstr("FOUND-IT"));
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  (void)s.child.Wait();
}

}  // namespace
}  // namespace molvek::cli
