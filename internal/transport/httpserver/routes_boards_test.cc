/*
 * Drives the board routes through a running test server and compares status, error code and
 * message with what a client should see. Each test starts its own server, so boards made in one
 * don't show up in another, while requests within a test build on the ones before them. Much of
 * the weight lies on the order of checks: requests that are wrong in two ways show which error
 * wins.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "internal/transport/httpserver/routes_boards.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using testing::Running;

// Authentication is off, so the requests need no credentials.
const Options kNoAuth{.DisableAuth = true};

base::HttpResponse send(Running& s, std::string method, std::string_view path, std::string body = {}) {
  base::HttpHeaders h;
  h.Set("Content-Type", "application/json");
  return s.Do(std::move(method), path, h, std::move(body));
}

// Checks that the reply ends in a newline, then parses it. EXPECT is used because the fatal ASSERT
// forms of GoogleTest need a function returning void.
boost::json::object obj(const base::HttpResponse& res) {
  EXPECT_TRUE(!res.body.empty() && res.body.back() == '\n') << res.body;
  return testing::Obj(res.body);
}

// as_string throws when the value has another type, so a reply of the wrong shape fails the test
// instead of comparing as empty.
std::string str(const boost::json::value& v) { return std::string(v.as_string()); }

TEST(BoardRoutes, AccessorAnswersStatelessAndDisabled) {
  Running stateless(kNoAuth, "stateless");
  EXPECT_EQ(stateless.Do("GET", "/v1/boards").status, 404);
  engine::Options off;
  off.DisableBoard = true;
  Running disabled(kNoAuth, "local", off);
  // Covers the scoped list, the list over all scopes, creation and a card route. Each must meet
  // the switched-off store before any other check.
  for (auto [method, path] : {std::pair{"GET", "/v1/boards"}, {"GET", "/v1/boards/all"}, {"POST", "/v1/boards"},
                              {"DELETE", "/v1/boards/b/cards/c"}}) {
    auto res = send(disabled, method, path, "{}");
    EXPECT_EQ(res.status, 501) << path;
    // Compared as whole text, so the order of the keys and the closing newline are fixed too.
    EXPECT_EQ(res.body, R"({"error":{"code":"capability_disabled","message":"kanban board capability is disabled"}})"
                        "\n");
  }
}

TEST(BoardRoutes, ChecksInTheirOrder) {
  Running s(kNoAuth);
  // Runs of blanks in the title collapse to one and the ends are trimmed. The key "PREFIX" is
  // upper case on purpose: it must still fill prefix, which the card key RM-1 at the end proves.
  auto created = send(s, "POST", "/v1/boards", R"({"title":"  Road   map ","PREFIX":"rm"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = str(obj(created).at("id"));
  EXPECT_EQ(str(obj(created).at("title")), "Road map");
  EXPECT_TRUE(obj(created).at("is_default").as_bool());
  struct Row {
    std::string method, path, body;
    int status;
    std::string code, message;  // message "" : not compared
  };
  // One byte above the limit and nothing but blanks: the size must be refused before the content
  // is parsed.
  const std::string over(kBoardBodyLimit + 1, ' ');
  // Exactly the limit: 12 bytes up to the closing quote of "x", then limit - 13 blanks, then 1
  // byte for the brace.
  const std::string at_limit = R"({"title":"x")" + std::string(kBoardBodyLimit - 13, ' ') + "}";
  // Several rows are wrong twice. The id of 65 letters comes with an oversized body and must give
  // 400 invalid_id, not 413.
  const Row rows[] = {
      {"POST", "/v1/boards", "", 400, "invalid_json", ""},
      {"POST", "/v1/boards", "[1]", 400, "invalid_json", ""},
      {"POST", "/v1/boards", over, 413, "body_too_large", "request body exceeds limit"},
      {"POST", "/v1/boards", at_limit, 201, "", ""},
      {"POST", "/v1/boards", R"({"title":"  "})", 400, "invalid_input", "invalid board input: board title is required"},
      // A card route checks its board id before it reads the body; the board PATCH reads first.
      {"POST", "/v1/boards/-x/cards", "{", 400, "invalid_id", ""},
      {"POST", "/v1/boards/a.b/cards", "", 400, "invalid_id", R"(invalid board or card id: unsafe id "a.b")"},
      {"POST", "/v1/boards/" + std::string(65, 'a') + "/cards", over, 400, "invalid_id", ""},
      {"PATCH", "/v1/boards/-x", "{", 400, "invalid_json", ""},
      {"PATCH", "/v1/boards/-x", "{}", 400, "invalid_id", ""},
      {"PATCH", "/v1/boards/" + id + "/cards/c/comments/-bad", "{", 400, "invalid_id", ""},
      {"GET", "/v1/boards/brd_000000000000", "", 404, "not_found", "board or card not found: board brd_000000000000"},
      {"POST", "/v1/boards/" + id + "/cards/nope/move", R"({"status":"done"})", 404, "not_found", ""},
      {"POST", "/v1/boards/" + id + "/cards", R"({"title":"t","status":"doing"})", 400, "invalid_input",
       R"(invalid board input: invalid card status "doing")"},
      {"POST", "/v1/boards/from-plan", R"({"steps":[]})", 400, "invalid_input",
       "invalid board input: steps must contain at least one item"},
  };
  for (const auto& row : rows) {
    auto res = send(s, row.method, row.path, row.body);
    EXPECT_EQ(res.status, row.status) << row.method << " " << row.path.substr(0, 50) << ": " << res.body.substr(0, 200);
    // Rows without a code are successes, whose reply has no "error" object to read.
    if (row.code.empty()) continue;
    auto e = obj(res).at("error");
    EXPECT_EQ(str(e.at("code")), row.code) << row.path.substr(0, 50);
    if (!row.message.empty()) {
      EXPECT_EQ(str(e.at("message")), row.message);
    }
  }
  // The status is trimmed and lowered before it is checked. The number is still 1, so the card
  // refused above for its status "doing" used none up.
  auto card = send(s, "POST", "/v1/boards/" + id + "/cards", R"({"title":"Mixed","status":" In_Progress "})");
  ASSERT_EQ(card.status, 201) << card.body;
  EXPECT_EQ(str(obj(card).at("card").at("status")), "in_progress");
  EXPECT_EQ(str(obj(card).at("card").at("key")), "RM-1");
}

TEST(BoardRoutes, EnsureFlags) {
  Running s(kNoAuth);
  // The two requests with a negative flag must come first, while the server has no board; they
  // would otherwise not show that nothing was created.
  auto none = obj(s.Do("GET", "/v1/boards/all?ensure_inbox=false"));
  EXPECT_EQ(none.at("boards").as_array().size(), 0u);
  EXPECT_EQ(none.at("scopes_scanned").as_int64(), 0);
  EXPECT_EQ(obj(s.Do("GET", "/v1/boards?ensure_default=no")).at("boards").as_array().size(), 0u);
  // The value decodes to " YES ", so blanks and letter case must not matter to the truthy rule.
  auto made = obj(s.Do("GET", "/v1/boards?ensure_default=%20YES%20"));
  ASSERT_EQ(made.at("boards").as_array().size(), 1u);
  EXPECT_EQ(str(made.at("boards").at(0).at("title")), "Inbox");
  EXPECT_EQ(str(made.at("scope")), "personal");
  // Asking again must find the same board and not add a second one.
  EXPECT_EQ(obj(s.Do("GET", "/v1/boards?ensure_default=true")).at("boards").as_array().size(), 1u);
  // A blank value counts as yes, but the Inbox already exists, so the count stays at 1.
  auto all = obj(s.Do("GET", "/v1/boards/all?ensure_inbox="));
  ASSERT_EQ(all.at("boards").as_array().size(), 1u);
  EXPECT_EQ(str(all.at("boards").at(0).at("scope_kind")), "personal");
}

}  // namespace
}  // namespace molvek::transport::httpserver
