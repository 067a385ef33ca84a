// The board and library routes over a real serve-http child: the boards' check order, body
// limit, ensure flags and comment limit, the library's tables over transcripts that real runs
// wrote, and board files that a kill -9 in the middle of writes leaves whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/strings.h"
#include "internal/board/board.h"
#include "internal/library/item.h"
#include "internal/session/meta_store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// Runs real serve-http children on temporary data directories and judges them by status, body and
// the files they leave. ExpectRows sends its rows one after another to the same server, so each
// table is a script in which a row sees what the earlier ones changed. The route tests first
// create objects through the API, take their ids with IDOf and build later paths and expected
// texts from them. The library test fills its directory with a stdio child, which must have exited
// before the server starts on it. The last test kills the server and reads the board files
// directly.
struct Row {
  std::string method, path, body;
  int status;
  std::string code;     // error code; "" for a success
  std::string message;  // the error's message, or the start of the success body; "": not compared
};

// A wrong status or message is noted and the table goes on. A body without its final newline ends
// this function, so the remaining rows are not sent, but the calling test continues after it.
void ExpectRows(const ServedHTTP& s, std::span<const Row> rows) {
  for (const auto& row : rows) {
    auto res = s.Call(row.method, row.path, row.body);
    // Paths and bodies are cut because some rows send overlong ids and some answers list whole
    // boards.
    const std::string where = row.method + " " + row.path.substr(0, 60);
    EXPECT_EQ(res.status, row.status) << where << ": " << res.body.substr(0, 300);
    ASSERT_TRUE(!res.body.empty() && res.body.back() == '\n') << where;
    // For a success the message is a prefix, so a row can pin the leading fields and leave out
    // times and generated values; for an error it must match in full.
    if (row.code.empty()) {
      if (!row.message.empty()) {
        EXPECT_THAT(res.body, ::testing::StartsWith(row.message)) << where;
      }
      continue;
    }
    // auto copies the value, so err does not depend on the object that Obj returned.
    auto err = Obj(res.body).at("error");
    EXPECT_EQ(Str(err.as_object().if_contains("code")), row.code) << where;
    if (!row.message.empty()) {
      EXPECT_EQ(Str(err.as_object().if_contains("message")), row.message) << where;
    }
  }
}

// Follows the keys from the root, so {"card", "id"} reads root.card.id. parse throws on a body
// that is not JSON, hence the callers check the status first. The string is made before root goes
// out of scope.
std::string IDOf(const base::HttpResponse& res, std::initializer_list<std::string_view> path) {
  const boost::json::value* v = nullptr;
  boost::json::value root = boost::json::parse(res.body);
  v = &root;
  for (std::string_view key : path) v = v->as_object().if_contains(key);
  return Str(v);
}

TEST(ServeHTTPBoardRoutes, EveryRouteWithItsChecks) {
  testutil::TempDir data, work;
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  // The last argument replaces the bearer token; every other call in this test uses the server's
  // own.
  EXPECT_EQ(s.Call("GET", "/v1/boards", "", "wrong").status, 401);

  // Nothing yet; then the personal Inbox, once.
  ExpectRows(s, std::vector<Row>{
                    {"GET", "/v1/boards/all?ensure_inbox=0", "", 200, "", R"({"boards":[],"scopes_scanned":0})"},
                    {"GET", "/v1/boards", "", 200, "", R"({"scope":"personal","scope_info":{"kind":"personal","id":"personal","label":"personal"},"boards":[]})"},
                    {"GET", "/v1/boards?ensure_default=%20YES%20", "", 200, "", ""},
                });
  auto inbox = Obj(s.Call("GET", "/v1/boards?ensure_default=YES").body);
  // The last row above already asked for the Inbox, with " YES " once decoded, so a single board
  // here shows that asking twice adds no second one.
  ASSERT_EQ(inbox.at("boards").as_array().size(), 1u);
  EXPECT_EQ(inbox.at("boards").at(0).at("title").as_string(), "Inbox");
  const std::string inbox_id(inbox.at("boards").at(0).at("id").as_string());

  // A board of a workspace scope, its cards, and comments that find it without a scope.
  const std::string ws = "workspace=" + base::QueryEscape(work.Path());
  auto created = s.Call("POST", "/v1/boards",
                        base::Sprintf(R"({"workspace":%s,"title":"Launch <1> & go","prefix":"ln"})",
                                      base::QuoteJSON(work.Path())));
  ASSERT_EQ(created.status, 201) << created.body;
  // The raw body is searched, because parsing it would turn the escapes back into <, > and &.
  EXPECT_THAT(created.body, HasSubstr(R"(Launch \u003c1\u003e \u0026 go)"));
  const std::string board = IDOf(created, {"id"});
  auto card = s.Call("POST", "/v1/boards/" + board + "/cards?" + ws, R"({"title":"First","status":"In_Progress"})");
  ASSERT_EQ(card.status, 201) << card.body;
  // The prefix was sent as "ln" and the status as "In_Progress": the board stores the prefix in
  // upper case and the status in lower case, and numbers its first card 1.
  EXPECT_EQ(IDOf(card, {"card", "key"}), "LN-1");
  EXPECT_EQ(IDOf(card, {"card", "status"}), "in_progress");
  const std::string card_id = IDOf(card, {"card", "id"});
  const std::string cards = "/v1/boards/" + board + "/cards/";
  // The card is addressed by its key, and the bot and workspace given here match no scope of the
  // board. The 201 shows that comment routes do not depend on them, whereas the card routes in
  // this test are sent with the real workspace.
  auto comment = s.Call("POST", cards + "LN-1/comments?bot_id=x&workspace=/nowhere", R"({"content":"hello"})");
  ASSERT_EQ(comment.status, 201) << comment.body;
  const std::string comment_id = IDOf(comment, {"comment", "id"});
  // One byte more than 2 MiB (2097152). It is all spaces, so the row with the 65-character id also
  // shows that a bad id is reported before the size of the body.
  const std::string over(2097153, ' ');
  // Exactly 2097152 bytes: the opening part has 12, the closing brace 1, and the spaces in between
  // make up the other 2097152 - 13. Spaces are legal there in JSON, so this body must be accepted
  // while one byte more gets 413.
  const std::string at_limit = R"({"title":"x")" + std::string(2097152 - 13, ' ') + "}";

  // The body "{" is broken JSON, so an invalid_id answer to it proves that the ids were checked
  // first, and invalid_json for the board PATCH proves the reverse. Order matters: LN-1 is moved
  // and commented on before the last row deletes it, and the Inbox must still lead the list after
  // other boards were made.
  ExpectRows(
      s, std::vector<Row>{
             // Path ids, in path order, before the body; the board PATCH reads its body first.
             {"POST", "/v1/boards/-bad/cards", "{", 400, "invalid_id",
              R"(invalid board or card id: id "-bad" must start with an alphanumeric character)"},
             {"PATCH", "/v1/boards/a.b/cards/x", "{", 400, "invalid_id", R"(invalid board or card id: unsafe id "a.b")"},
             {"POST", "/v1/boards/" + std::string(65, 'b') + "/cards/x/move", over, 400, "invalid_id",
              "invalid board or card id: id \"" + std::string(65, 'b') + "\" must be 1..64 chars"},
             {"PATCH", cards + "LN-1/comments/c%20d", "{", 400, "invalid_id", ""},
             {"PATCH", "/v1/boards/a.b", "{", 400, "invalid_json", ""},
             {"PATCH", "/v1/boards/a.b", R"({"title":"t"})", 400, "invalid_id", ""},
             {"POST", "/v1/boards", "", 400, "invalid_json", ""},
             {"POST", "/v1/boards", over, 413, "body_too_large", "request body exceeds limit"},
             {"POST", "/v1/boards", at_limit, 201, "", ""},
             {"POST", "/v1/boards", R"({"title":" "})", 400, "invalid_input", "invalid board input: board title is required"},
             {"GET", "/v1/boards/all?ensure_inbox=false", "", 200, "", R"({"boards":[{"id":")" + inbox_id},
             {"GET", "/v1/boards/" + board, "", 200, "", R"({"id":")" + board},
             {"GET", "/v1/boards/brd_ffffffffffff", "", 404, "not_found", "board or card not found: board brd_ffffffffffff"},
             {"PATCH", "/v1/boards/" + board + "?" + ws, R"({"prefix":" "})", 400, "invalid_input",
              "invalid board input: prefix must not be empty"},
             {"PATCH", "/v1/boards/" + board + "?" + ws, R"({"Title":"Launch"})", 200, "", R"({"id":")" + board},
             {"POST", "/v1/boards/" + board + "/cards?" + ws, R"({"title":"t","status":"doing"})", 400, "invalid_input",
              R"(invalid board input: invalid card status "doing")"},
             {"PATCH", cards + card_id + "?" + ws, R"({"description":"d","labels":["a"]})", 200, "", R"({"card":{"id":")" + card_id},
             {"POST", cards + "LN-1/move?" + ws, R"({"status":"nope"})", 400, "invalid_input", ""},
             {"POST", cards + "LN-9/move?" + ws, R"({"status":"done"})", 404, "not_found", "board or card not found: card LN-9"},
             {"POST", cards + "LN-1/move?" + ws, R"({"status":"done","order":0})", 200, "", ""},
             {"PATCH", cards + "LN-1/comments/" + comment_id, "{}", 400, "invalid_input",
              "invalid board input: at least one comment field must be provided"},
             {"PATCH", cards + "LN-1/comments/" + comment_id + "?workspace=/x", R"({"dismissed":true})", 200, "",
              R"({"comment":{"id":")" + comment_id},
             {"PATCH", cards + "LN-1/comments/cmt_000000000000", R"({"dismissed":true})", 404, "not_found", ""},
             {"POST", "/v1/boards/from-plan", R"({"steps":[]})", 400, "invalid_input",
              "invalid board input: steps must contain at least one item"},
             {"POST", "/v1/boards/from-plan", R"({"steps":[{"text":"Ship  it","status":"doing"},{"text":"Test","status":"todo"}]})", 200,
              "", ""},
             {"GET", "/v1/boards/from-plan", "", 404, "not_found", "board or card not found: board from-plan"},
             {"DELETE", cards + "LN-1?" + ws, "", 200, "", R"({"ok":true,"board_id":")" + board + R"(","card_id":")" + card_id},
         });
  // Only the step whose status changed is an update.
  auto again = s.Call("POST", "/v1/boards/from-plan", R"({"steps":[{"text":"Ship it","status":"todo"},{"text":"Test","status":"todo"}]})");
  EXPECT_EQ(Obj(again.body).at("created_count").as_int64(), 0) << again.body;
  EXPECT_EQ(Obj(again.body).at("updated_count").as_int64(), 1) << again.body;

  // 200 comments on one card, then the 201st is refused.
  const std::string inbox_cards = "/v1/boards/" + inbox_id + "/cards/";
  auto target = s.Call("POST", "/v1/boards/" + inbox_id + "/cards", R"({"title":"Busy"})");
  ASSERT_EQ(target.status, 201);
  const std::string busy = inbox_cards + IDOf(target, {"card", "key"}) + "/comments";
  // The ASSERT stops at the first refusal and prints its index, since the check after the loop
  // means something only on a card with exactly 200 comments.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(s.Call("POST", busy, base::Sprintf(R"({"content":"c%d","author_kind":"ai_discovery"})", i)).status, 201)
        << i;
  }
  // The board is deleted with its workspace and then asked for without one: the 404 shows that the
  // search across scopes no longer finds it either.
  ExpectRows(s, std::vector<Row>{
                    {"POST", busy, R"({"content":"one more"})", 400, "invalid_input",
                     "invalid board input: card comment limit (200) reached"},
                    {"POST", busy, R"({"content":"x","author_kind":"robot"})", 400, "invalid_input", ""},
                    {"DELETE", "/v1/boards/" + board + "?" + ws, "", 200, "", R"({"ok":true,"board_id":")" + board},
                    {"DELETE", "/v1/boards/" + board, "", 404, "not_found", ""},
                });
}

// A run over the fake model writes documents and an image; a host appends a canvas. The
// library lists and reads them from what the runs wrote.
TEST(ServeHTTPLibraryRoutes, TablesOverTranscriptsRealRunsWrote) {
  testutil::TempDir data, work;
  // One reply for each write, then a closing text, so the run makes six model requests. The file
  // paths are relative and resolve against the cwd of the run. shot.png gets the same kind of text
  // as the others, so the library can only know it as an image by its name.
  std::vector<testutil::FakeReply> replies;
  const std::vector<std::string> files = {"a.md", "b.md", "c.csv", "d.html", "shot.png"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    replies.push_back(ToolCallReply(
        base::Sprintf("toolu_%d", static_cast<int>(i)), "write",
        base::Sprintf(R"({"file_path":%s,"content":"# Part %d <b>\n"})", base::QuoteJSON(files[i]), static_cast<int>(i))));
  }
  replies.push_back(
      testutil::AnthropicStream().MessageStart().Text(0, {"Done."}).MessageDelta("end_turn", 2).MessageStop().Reply());
  testutil::FakeAnthropic api;
  api.SetReplies(std::move(replies));
  {
    // The block ends the child before the server is started, so the transcripts are complete when
    // the library reads them.
    Child c({"--data-dir", data.Path(), "stdio"});
    // The reply line of id, passing over events and other lines.
    auto reply = [&c](std::string_view id) {
      // Ends at the line wanted or at the end of output. "<eof>" is returned like a line, so a
      // child that dies fails the caller's match instead of hanging the test.
      for (;;) {
        const std::string line = c.Next();
        if (line == "<eof>") return line;
        auto o = Obj(line);
        // A line with an event field is passed over even if it carries the id.
        if (!o.contains("event") && Str(o.if_contains("id")) == id) return line;
      }
    };
    c.Send(AgentRunLine("r1", api, "s1", "write them", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
    EXPECT_THAT(reply("r1"), HasSubstr(R"("end_reason":"completed")"));
    // The canvas comes from two appended messages, without a model: this call with id k1, and
    // below it the result that refers to k1.
    c.Send(R"({"id":"a1","method":"session.append","params":{"session_id":"s2","message":{"role":"assistant","content":[{"type":"tool_use","id":"k1","name":"canvas","input":{"canvas_id":"c1","mode":"spec","title":"Plan"}}]}}})");
    EXPECT_THAT(reply("a1"), HasSubstr(R"("record_id")"));
    c.Send(R"({"id":"a2","method":"session.append","params":{"session_id":"s2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"k1","content":[{"type":"text","text":"{\"canvas_id\":\"c1\",\"mode\":\"spec\",\"title\":\"Plan\"}"}]}]}}})");
    EXPECT_THAT(reply("a2"), HasSubstr(R"("record_id")"));
    c.CloseStdin();
    // The end of standard input is what makes the child exit, and it must do so with success.
    EXPECT_TRUE(c.Wait().Success());
  }
  const std::string sessions = data.Path() + "/sessions";
  // The host records the session's workspace, as the desktop does.
  ASSERT_TRUE(session::MetaStore().UpdateConversation(sessions, "s1", {{"workspace", work.Path()}}, {}));
  // The ids are computed from session, kind and absolute path (or the canvas key), so the test can
  // predict them without reading the list first.
  const std::string md = library::ComputeItemID("s1", "document", work.Path() + "/a.md");
  const std::string png = library::ComputeItemID("s1", "image", work.Path() + "/shot.png");
  const std::string canvas = library::ComputeItemID("s2", "canvas", "canvas:c1");
  // Removed after the run but before the server starts: the transcript still names the file, so it
  // stays in the list and is later reported as missing.
  ASSERT_EQ(::unlink((work.Path() + "/b.md").c_str()), 0);

  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  auto all = Obj(s.Call("GET", "/v1/library/items").body);
  // Five files and one canvas make six; b.md still counts, and the csv and html files are
  // documents like the two md files. The text comparison also fixes the order of the fields.
  EXPECT_EQ(boost::json::serialize(all.at("counts")),
            R"({"total":6,"artifact":0,"canvas":1,"document":4,"image":1})");
  EXPECT_EQ(all.at("items").as_array().size(), 6u);
  EXPECT_EQ(all.at("sessions_scanned").as_int64(), 2);
  const std::string counts = R"("counts":{"total":6,"artifact":0,"canvas":1,"document":4,"image":1})";
  // items is compared only for a 200. The last field is then a part of the body, where an empty
  // one matches anything; for other statuses it is the whole error message.
  struct Count {
    std::string query;
    int status;
    std::size_t items;
    std::string code_or_message;
  };
  // limit and kind shorten the items but leave the counts at six, while q and bot_id narrow the
  // counts too. The workspace filter gives five because only s1 had its workspace recorded, and a
  // trailing slash makes no difference there or in sessions_dir. With both kind and limit wrong,
  // kind is the one reported.
  const Count lists[] = {
      {"limit=1", 200, 1, counts},
      {"limit=%205%20", 200, 5, counts},
      {"limit=500", 200, 6, counts},
      {"limit=0", 400, 0, "limit must be a positive integer"},
      {"limit=-3", 400, 0, "limit must be a positive integer"},
      {"limit=ten", 400, 0, "limit must be a positive integer"},
      {"limit=2.5", 400, 0, "limit must be a positive integer"},
      {"kind=ALL", 200, 6, counts},
      {"kind=", 200, 6, counts},
      {"kind=%20Image", 200, 1, counts},
      {"kind=document&limit=2", 200, 2, counts},
      {"kind=canvas&q=PLAN", 200, 1, R"("counts":{"total":1,"artifact":0,"canvas":1,"document":0,"image":0})"},
      {"kind=video", 400, 0, "kind must be one of artifact, canvas, document, image, or all"},
      {"kind=video&limit=0", 400, 0, "kind must be one of artifact, canvas, document, image, or all"},
      {"workspace=" + base::QueryEscape(work.Path() + "/"), 200, 5, ""},
      {"bot_id=nobody", 200, 0, R"("counts":{"total":0,)"},
      {"sessions_dir=" + base::QueryEscape(sessions + "/"), 200, 6, counts},
      {"sessions_dir=" + base::QueryEscape(work.Path()), 400, 0,
       "sessions_dir is not a known sessions folder: " + work.Path()},
      {"sessions_dir=/", 400, 0, "sessions_dir is not a known sessions folder: /"},
  };
  for (const auto& row : lists) {
    auto res = s.Call("GET", "/v1/library/items?" + row.query);
    EXPECT_EQ(res.status, row.status) << row.query << ": " << res.body;
    if (row.status != 200) {
      EXPECT_EQ(Str(Obj(res.body).at("error").as_object().if_contains("message")), row.code_or_message) << row.query;
      EXPECT_EQ(Str(Obj(res.body).at("error").as_object().if_contains("code")), "invalid_request");
      continue;
    }
    EXPECT_EQ(Obj(res.body).at("items").as_array().size(), row.items) << row.query;
    EXPECT_THAT(res.body, HasSubstr(row.code_or_message)) << row.query;
  }
  // Newest first: the canvas was appended after the run.
  EXPECT_EQ(Str(all.at("items").at(0).as_object().if_contains("id")), canvas);

  const std::string b_md = library::ComputeItemID("s1", "document", work.Path() + "/b.md");
  // The malformed ids are too short (3 digits), in upper case, or one digit over the 32 allowed,
  // and get 400. Sixteen zeros are well formed but unknown, hence 404. b.md answers 200 although
  // its file is gone.
  ExpectRows(s, std::vector<Row>{
                    {"GET", "/v1/library/items/" + md, "", 200, "",
                     R"({"item":{"id":")" + md + R"(","kind":"document","artifact_type":"markdown","title":"a.md")"},
                    {"GET", "/v1/library/items/" + png, "", 200, "", ""},
                    {"GET", "/v1/library/items/" + canvas, "", 200, "", ""},
                    {"GET", "/v1/library/items/" + b_md, "", 200, "", ""},
                    {"GET", "/v1/library/items/lib_123", "", 400, "invalid_item_id", "itemId must match ^lib_[0-9a-f]{16,32}$"},
                    {"GET", "/v1/library/items/" + base::ToUpper(md), "", 400, "invalid_item_id", ""},
                    {"GET", "/v1/library/items/lib_" + std::string(33, 'a'), "", 400, "invalid_item_id", ""},
                    {"GET", "/v1/library/items/lib_0000000000000000", "", 404, "not_found",
                     "library item not found: lib_0000000000000000"},
                    {"GET", "/v1/library/items/" + md + "?sessions_dir=/etc", "", 400, "invalid_request",
                     "sessions_dir is not a known sessions folder: /etc"},
                });
  auto doc = Obj(s.Call("GET", "/v1/library/items/" + md).body);
  // a.md was the first write, so its number is 0; parsing the response has undone any escaping of
  // <b>.
  EXPECT_EQ(Str(doc.if_contains("content")), "# Part 0 <b>\n");
  EXPECT_EQ(Str(doc.if_contains("content_encoding")), "utf8");
  EXPECT_EQ(Str(doc.at("item").as_object().if_contains("availability")), "available");
  auto image = Obj(s.Call("GET", "/v1/library/items/" + png).body);
  // "none" is the answer for an image that is there as well as for the missing b.md below; the
  // availability field tells them apart.
  EXPECT_EQ(Str(image.if_contains("content_encoding")), "none");
  auto gone = Obj(s.Call("GET", "/v1/library/items/" + b_md).body);
  EXPECT_EQ(Str(gone.at("item").as_object().if_contains("availability")), "missing");
  EXPECT_EQ(Str(gone.if_contains("content_encoding")), "none");
  auto drawn = Obj(s.Call("GET", "/v1/library/items/" + canvas).body);
  // A canvas has no file: its content comes from the transcript itself, so it is neither available
  // nor missing.
  EXPECT_EQ(Str(drawn.at("item").as_object().if_contains("availability")), "inline");
  EXPECT_THAT(Str(drawn.if_contains("content")), HasSubstr(R"("title":"Plan")"));
}

// Card writes over HTTP cut by kill -9: every board file parses and holds every card whose
// creation was answered.
TEST(ServeHTTPBoardRoutes, KillDuringWritesLeavesEveryBoardWhole) {
  // The fixed seed repeats the same delays with the same standard library; where in a write the
  // kill lands still depends on the machine.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_ms(20, 200);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    testutil::TempDir data;
    std::atomic<int> acked{0};
    std::string board;
    {
      ServedHTTP s(data);
      ASSERT_FALSE(s.url.empty());
      auto created = s.Call("POST", "/v1/boards", R"({"title":"Hot"})");
      ASSERT_EQ(created.status, 201);
      board = IDOf(created, {"id"});
      // Declared after s, so it is joined before s is destroyed, and acked is final once the block
      // is left. After the kill its next request fails, which ends the loop long before 2000 cards
      // in the usual case.
      std::jthread writer([&] {
        // About 6 kB for each card makes the board file grow quickly, so writes take longer and
        // the kill is more likely to fall inside one.
        const std::string big(6000, 'd');
        for (int k = 0; k < 2000; ++k) {
          auto req = s.Request("POST", "/v1/boards/" + board + "/cards",
                               base::Sprintf(R"({"title":"c%d","description":"%s"})", k, big));
          auto res = base::SharedHttpClient().Do(base::Background(), req);
          if (!res || res->status != 201) return;
          // Counted only after a 201 has arrived, so the number never runs ahead of what the
          // server confirmed.
          acked.fetch_add(1);
          // Each new card is moved to the front of another column, which adds a second kind of
          // write between creations. Moves are not counted.
          auto move = s.Request("POST", "/v1/boards/" + board + "/cards/" + IDOf(*res, {"card", "id"}) + "/move",
                                R"({"status":"done","order":0})");
          if (!base::SharedHttpClient().Do(base::Background(), move)) return;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
      // SIGKILL cannot be caught, so the server gets no chance to finish or tidy up a write.
      ASSERT_TRUE(s.child.Signal(SIGKILL));
      (void)s.child.Wait();
    }
    int files = 0;
    // Files with another extension are passed over; each .json file, whichever board it holds,
    // must parse.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.Path() + "/boards")) {
      if (!e.is_regular_file() || e.path().extension() != ".json") continue;
      auto b = board::readBoardFile(e.path().string());
      ASSERT_TRUE(b) << e.path() << ": " << b.error().Message();
      if (b->ID != board) continue;
      ++files;
      // The writer sends one request at a time, so at most one card can be stored without its
      // answer having arrived: with 17 answered, the file holds 17 or 18.
      EXPECT_GE(static_cast<int>(b->Cards.size()), acked.load());
      EXPECT_LE(static_cast<int>(b->Cards.size()), acked.load() + 1);
    }
    // Without this, a board file that vanished would pass, because the loop would simply compare
    // nothing.
    EXPECT_EQ(files, 1);
  }
}

}  // namespace
}  // namespace molvek::cli
