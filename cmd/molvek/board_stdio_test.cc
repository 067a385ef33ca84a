// The board tools through tool.execute of a stdio child: the personal Inbox appears with a
// board.changed line, cards are made, found by key, moved and deleted, a bot's run keeps to its
// own scope, and the switch in the environment or the configuration drops the tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// Calls go one at a time to a single child, and each answer is cut down to its text and outcome.
// Change events share the same output stream, so they are gathered into one global list while
// answers are awaited, and the rest are drained after input closes. The list is compared only
// then, because an event may trail its answer. Fresh children afterwards count the offered tools
// under different settings.
struct Answer {
  std::string text, outcome;
};

// board.changed actions in the order they arrive; they may come before or after the answer of
// the call that caused them.
std::vector<std::string> g_events;

// Lines without an event field, such as answers, are ignored, so every line can be passed in.
void NoteEvent(const boost::json::object& o) {
  if (Str(o.if_contains("event")) == "board.changed") g_events.push_back(Str(o.at("data").as_object().if_contains("action")));
}

Answer Exec(Child& c, std::string_view id, std::string_view tool, std::string_view input, std::string_view bot = "") {
  std::string extra = bot.empty() ? "" : base::Sprintf(R"(,"bot_id":%s)", base::QuoteJSON(bot));
  c.Send(base::Sprintf(R"({"id":%s,"method":"tool.execute","params":{"name":%s,"params":%s%s}})", base::QuoteJSON(id),
                       base::QuoteJSON(tool), input, extra));
  Answer a;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    boost::json::object o = Obj(line);
    // Must run before the id test, which skips the lines that are not this call's answer, events
    // among them.
    NoteEvent(o);
    if (Str(o.if_contains("id")) != id) continue;
    const auto& r = o.at("result").as_object();
    a.text = Str(r.at("content").as_array()[0].as_object().if_contains("text"));
    a.outcome = Str(r.at("outcome").as_object().if_contains("kind"));
    // Events still to come stay in the stream for the next call, or for the final drain. If the
    // child ends first, both fields stay empty and the caller's checks fail.
    break;
  }
  return a;
}

// Starts a new child for each count, so the environment and configuration under test are in place
// from its start. Its lines never reach the event list.
int BoardToolCount(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Child c(args, env);
  c.Send(R"({"id":"l","method":"tool.list","params":{}})");
  const std::string line = c.Next();
  int n = 0;
  // Counts tool names by their text in the answer line; the step past each match makes the next
  // search move on.
  for (std::size_t pos = 0; (pos = line.find("\"name\":\"board_", pos)) != std::string::npos; ++pos) ++n;
  c.CloseStdin();
  c.Wait();
  return n;
}

TEST(MolvekBoardTest, ToolsOverStdio) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio"});
  // This first call already finds the Inbox, though the data folder starts empty.
  Answer list = Exec(c, "1", "board_list", "{}");
  ASSERT_EQ(list.outcome, "success") << list.text;
  EXPECT_THAT(list.text, HasSubstr(R"("id":"brd_25e09e250e20","scope":"personal","title":"Inbox")"));
  // Keys follow creation order: one is QX-1, two is QX-2 and three is QX-3, and the calls below
  // rely on that.
  for (std::string t : {"one", "two", "three"}) {
    EXPECT_EQ(Exec(c, "c" + t, "board_upsert_card", R"({"title":")" + t + R"("})").outcome, "success");
  }
  Answer upd = Exec(c, "2", "board_upsert_card", R"({"key":"QX-3","status":"in_progress"})");
  EXPECT_THAT(upd.text, HasSubstr(R"("key":"QX-3","title":"three","status":"in_progress")"));
  // A lower-case key finds the card, and the answer gives it back in upper case.
  Answer mv = Exec(c, "3", "board_move_card", R"({"key":"qx-1","status":"done"})");
  EXPECT_THAT(mv.text, HasSubstr(R"("key":"QX-1","title":"one","status":"done")"));
  Answer nokey = Exec(c, "4", "board_move_card", R"({"status":"done"})");
  EXPECT_EQ(nokey.text, "invalid board or card id: card id is required");
  Answer comment = Exec(c, "5", "board_add_comment", R"({"key":"QX-2","content":"noticed"})", "ops-less");
  EXPECT_EQ(comment.outcome, "tool_failure");  // a bot's run does not reach the personal board
  // The same card and text succeed without a bot, so the failure above comes from the scope and
  // not from the input.
  Answer own = Exec(c, "6", "board_add_comment", R"({"key":"QX-2","content":"noticed"})");
  EXPECT_THAT(own.text, HasSubstr(R"("author_kind":"ai_discovery")"));
  Answer del = Exec(c, "7", "board_delete_card", R"({"key":"QX-2"})");
  EXPECT_THAT(del.text, HasSubstr(R"({"ok":true,"board_id":"brd_25e09e250e20")"));
  // A bot is told that the personal board does not exist, even when it names the exact id; the
  // next call finds that id without a bot.
  Answer bot = Exec(c, "8", "board_list", R"({"board_id":"brd_25e09e250e20"})", "ops");
  EXPECT_EQ(bot.text, "board or card not found: board brd_25e09e250e20");
  EXPECT_EQ(Exec(c, "9", "board_list", R"({"board_id":"brd_25e09e250e20"})").outcome, "success");
  const std::string file = *base::ReadFile(data.Join("boards/personal/brd_25e09e250e20.json"), 1 << 20);
  EXPECT_TRUE(file.ends_with("}\n"));
  c.CloseStdin();
  // Reads until the child closes its output, so that late events are in the list before it is
  // compared.
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) NoteEvent(Obj(line));
  c.Wait();
  // The second board_created falls between the move and the comment, where the only calls are the
  // move without a key and the bot's failed comment. The later call as ops adds no event.
  EXPECT_EQ(g_events, (std::vector<std::string>{"board_created", "card_created", "card_created", "card_created",
                                                "card_updated", "card_moved", "board_created", "comment_added",
                                                "card_deleted"}));

  // The baseline: with neither switch set, six tools are offered.
  EXPECT_EQ(BoardToolCount({"--data-dir", data.Path(), "stdio"}, {}), 6);
  // The value counts despite its capitals and surrounding spaces.
  EXPECT_EQ(BoardToolCount({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_DISABLE_BOARD= YES "}), 0);
  // Written after the two counts above, because from here on this data folder turns the tools off
  // by itself, with no variable set.
  ASSERT_TRUE(base::WriteFile(data.Join("config.toml"), "[plugins.state.\"capability:kanban_board\"]\nenabled = false\n"));
  EXPECT_EQ(BoardToolCount({"--data-dir", data.Path(), "stdio"}, {}), 0);
}

}  // namespace
}  // namespace molvek::cli
