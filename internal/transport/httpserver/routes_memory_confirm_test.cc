// Memory change confirmations over the routes: each belongs to the token whose run asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/memory/confirm_broker.h"
#include "internal/memory/manager.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using ::testing::HasSubstr;
using testing::Bearer;
using testing::Obj;

// Plays one confirmation through with two tokens: a run asks on its own thread, the other token
// sees nothing and cannot answer, then the asking token lists it and confirms.
TEST(MemoryConfirmRoutesTest, OnlyTheAskingTokenListsAndAnswers) {
  // The unnamed token acts as principal "default", the one the request below carries; the named
  // token is a different principal.
  testing::Running r({.Token = "alice-secret", .Tokens = {{"bob", "bob-secret"}}});
  auto broker = memory::Manager::ConfirmBroker(r.eng().MemoryManager().get());
  ASSERT_TRUE(broker);
  auto pending = [&](std::string_view token, std::string_view query = "") {
    return r.Do("GET", "/v1/memory/change-confirmations/pending" + std::string(query), Bearer(token)).body;
  };
  auto respond = [&](std::string_view token, const std::string& id) {
    return r.Do("POST", "/v1/memory/change-confirmations/" + id + "/respond", Bearer(token), R"({"option_id":"confirm"})")
        .body;
  };
  // -1 means that no answer has come yet.
  std::atomic<int> answer{-1};
  // Request does not return until it is answered, so it needs a thread of its own.
  std::jthread asking([&] {
    answer = memory::ConfirmBroker::Request(broker.get(), base::Background(),
                                            {.ScopeBinding = "",
                                             .SessionID = "s-alice",
                                             .RunID = "r1",
                                             .Operation = "forget",
                                             .Detail = "Forget it",
                                             .Principal = "default"});
  });
  std::string id;
  // Waits for the request to show up, for at most 3000 rounds of 10 ms, about 30 seconds.
  for (int i = 0; i < 3000 && id.empty(); ++i) {
    auto items = Obj(pending("alice-secret"))["items"].as_array();
    if (!items.empty()) id = std::string(items[0].at("request_id").as_string());
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(id.empty());
  for (std::string_view query : {"", "?session_id=", "?session_id=s-alice"}) {
    EXPECT_EQ(pending("bob-secret", query), "{\"items\":[]}\n") << query;
  }
  EXPECT_THAT(respond("bob-secret", id), HasSubstr(R"("ok":false)"));
  // The refused answer must leave the request waiting.
  EXPECT_EQ(answer.load(), -1);
  EXPECT_THAT(pending("alice-secret", "?session_id=s-alice"), HasSubstr(id));
  EXPECT_THAT(respond("alice-secret", id), HasSubstr(R"("ok":true)"));
  // Joining first makes sure the thread has stored its result before it is compared.
  asking.join();
  EXPECT_EQ(answer.load(), 1);
}

}  // namespace
}  // namespace molvek::transport::httpserver
