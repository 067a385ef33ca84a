// A tool call whose id is longer than what the program copies into a line (the reply's answer,
// the next request's body and the session's record lend it instead): every one of them carries
// the id as the model sent it, escapes and runes across the places it is cut included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/json_lent.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

TEST(MolvekLongCallTest, ALongCallIdReachesTheAnswerTheNextRequestAndTheSession) {
  std::string id;
  while (id.size() < 3 * base::LentJSON::kLendAtLeast) id += "call-\"q\"\\<b>&\xc3\xa9\xe6\x97\xa5\xe2\x80\xa8/";
  testutil::FakeHttpServer server;
  std::mutex mu;
  std::vector<std::string> bodies;
  server.Handle("POST /v1/messages", [&](base::ResponseWriter& w, base::ServerRequest& r) {
    const std::string body(r.Body(64 << 20).value_or(""));
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
      n = bodies.size();
    }
    (n == 1 ? testutil::AnthropicToolCallReply(id, "no_such_tool", R"({"x":1})")
            : testutil::AnthropicStream().MessageStart().Text(0, {"done"}).MessageDelta("end_turn", 4).MessageStop().Reply())
        .Serve(w, r);
  });
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(
      R"({"id":"r","method":"agent.run","params":{"session_id":"long","message":"go","provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(server.URL("/v1"))));
  std::string answer;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(R"({"id":"r","result")")) {
      answer = line;
      break;
    }
  }
  ASSERT_THAT(answer, HasSubstr(R"("end_reason":"completed")"));
  const boost::json::object result = Obj(answer).at("result").as_object();
  // The answer: the conversation and the run's own messages, each with the call and its result.
  for (const char* key : {"messages", "run_messages"}) {
    const boost::json::array& messages = result.at(key).as_array();
    ASSERT_GE(messages.size(), 3u) << key;
    const std::string_view call_id = messages[messages.size() - 3].at("content").as_array()[0].at("id").as_string();
    const std::string_view result_id = messages[messages.size() - 2].at("content").as_array()[0].at("tool_use_id").as_string();
    EXPECT_TRUE(call_id == id) << key;
    EXPECT_TRUE(result_id == id) << key;
  }
  // The answer's strings are escaped as every other line's (HTML characters too).
  EXPECT_THAT(answer, HasSubstr(base::QuoteJSON(id.substr(0, 40), true).substr(1, 30)));
  // The next request: the call and the result, as the wire writes them.
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    const std::string quoted = base::QuoteJSON(id);
    EXPECT_THAT(bodies[1], HasSubstr(R"("id":)" + quoted));
    EXPECT_THAT(bodies[1], HasSubstr(R"("tool_use_id":)" + quoted));
    EXPECT_TRUE(base::ValidJSON(bodies[1]));
  }
  // The session's records.
  c.Send(R"({"id":"ld","method":"session.load","params":{"session_id":"long"}})");
  std::string loaded;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(R"({"id":"ld")")) {
      loaded = line;
      break;
    }
  }
  EXPECT_THAT(loaded, HasSubstr(base::QuoteJSON(id, true)));
  c.CloseStdin();
  const std::string err = c.Stderr();
  EXPECT_TRUE(c.Wait().Success()) << err;
}

}  // namespace
}  // namespace molvek::cli
