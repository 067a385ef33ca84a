/*
 * Steps through prompts by way of the manager's method, on logs written with fixed modification
 * times so that the session order is known. Step sends one request and returns its answer as text,
 * Parse turns that into an item, and Walk feeds each item's cursor into the next request until the
 * answer is null, as a client would. The fixture's three sessions cover roles, images, display
 * texts and repeated prompts. The last two tests call the line splitter and the content reader
 * directly.
 */
#include "internal/session/prompt_history.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/base/json_writer.h"
#include "internal/session/json_util.h"
#include "internal/session/manager.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;

// The content goes in as raw JSON, so plain text must pass through Text first while block arrays
// are given as they are. An empty id leaves out record_id.
std::string Rec(std::string_view id, std::string_view role, std::string_view content) {
  std::string out = "{";
  if (!id.empty()) out += "\"record_id\":" + base::QuoteJSON(id) + ",";
  out += R"("ts":"2025-01-01T00:00:00.000Z","message":{"content":)" + std::string(content) + R"(,"role":")" +
         std::string(role) + "\"}}";
  return out;
}

std::string Text(std::string_view s) { return base::QuoteJSON(s); }

class PromptHistoryTest : public ::testing::Test {
 protected:
  // Writes a log whose modification time is `age` seconds in the past.
  void WriteLog(std::string_view id, const std::vector<std::string>& lines, int age, std::string_view eol = "\n") {
    std::string text;
    for (const auto& l : lines) text += l + std::string(eol);
    const std::string path = dir_.WriteFile(std::string(id) + ".jsonl", text);
    // Keeps the exact text written, from which OffsetOf works out the offsets expected in cursors.
    logs_[std::string(id)] = text;
    struct timespec times[2];
    // Sessions are ordered by modification time, so a smaller age means a newer session,
    // regardless of the order or speed in which a test writes its logs.
    times[0].tv_sec = times[1].tv_sec = 1700000000 - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The ages make the order new, mid, old. Each log also holds something that must not turn up as
  // a prompt: an assistant reply, a message with only an image, an empty line or a system message.
  void WriteFixture() {
    WriteLog("old",
             {Rec("o1", "user", Text("o1")), Rec("", "assistant", R"([{"type":"text","text":"a"}])"),
              Rec("", "user", Text("  o2  "))},
             300);
    WriteLog(
        "mid",
        {Rec("", "user",
             R"([{"type":"text","text":" m1a "},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}},null,{"type":"text","text":"m1b"}])"),
         Rec("", "user", R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}])"), "",
         Rec("mid-r3", "user", Text("hidden by display text")), Rec("", "user", Text("dup"))},
        200);
    // The display text replaces the content of record mid-r3 and is trimmed to "shown". The entry
    // "x" has the wrong shape and must not spoil the rest.
    dir_.WriteFile("mid.meta.json", R"({"messages":{"mid-r3":{"displayText":"  shown "},"x":5}})");
    // Begins with "dup", the prompt that also ends mid, so the two equal prompts are neighbours
    // across a session border.
    WriteLog("new",
             {Rec("", "user", Text("dup")), Rec("", "user", Text("n1")), Rec("", "system", Text("sys")),
              Rec("", "user", Text("n2"))},
             100);
  }
  // Goes from the first match of the needle back to the start of its line: one past the LF before
  // it, or 0 on the first line. The needle must therefore not occur earlier in the log.
  std::uint64_t OffsetOf(std::string_view id, std::string_view needle) {
    const auto& text = logs_.at(std::string(id));
    const auto at = text.find(needle);
    EXPECT_NE(at, std::string::npos);
    return text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  }
  // Takes the inside of a JSON object, without braces, and adds the sessions folder. A failure
  // comes back as the code, a space and the message, so tests can compare any outcome as one
  // string.
  std::string Step(std::string_view params) {
    std::string p = "{\"sessions_dir\":" + base::QuoteJSON(dir_.Path());
    if (!params.empty()) p += "," + std::string(params);
    p += "}";
    auto r = manager_->HandlePromptHistoryStep(Background(), RawJSON(p));
    if (!r) return std::to_string(MethodErrorCode(r.error())) + " " + r.error().Message();
    return r->str();
  }
  struct Item {
    std::string value, session;
    std::uint64_t offset = 0;
  };
  // The item of an answer; nullopt for null.
  static std::optional<Item> Parse(const std::string& answer) {
    auto obj = detail::RawObject::Parse(answer);
    EXPECT_TRUE(obj) << answer;
    // A null item is the normal end of the history, not a failed request.
    if (!obj || *obj->Get("item") == "null") return std::nullopt;
    auto entry = base::FromJSON<PromptHistoryEntry>(*obj->Get("item"));
    EXPECT_TRUE(entry) << answer;
    return Item{entry->Value, entry->Cursor.SessionID, entry->Cursor.Offset};
  }
  static std::string CursorParam(const Item& it) {
    return "\"cursor\":{\"session_id\":" + base::QuoteJSON(it.session) + ",\"offset\":" + std::to_string(it.offset) +
           "}";
  }
  // Every value met stepping in one direction from the first answer.
  std::vector<std::string> Walk(std::string_view direction, std::string first_params, std::string_view extra = "") {
    // The first parameters serve the first request only. Settings such as skip_value must be given
    // in extra as well, because the server keeps nothing between steps.
    std::vector<std::string> out;
    std::string params = std::move(first_params);
    // The limit ends the walk if a cursor ever stops advancing; the longer list then fails the
    // comparison instead of hanging the test.
    for (int guard = 0; guard < 50; ++guard) {
      auto it = Parse(Step(params));
      if (!it) break;
      out.push_back(it->value + "@" + it->session);
      params = "\"direction\":\"" + std::string(direction) + "\"," + CursorParam(*it);
      if (!extra.empty()) params += "," + std::string(extra);
    }
    return out;
  }

  // Order matters here: the manager is built from the folder and the clock's address, so both are
  // declared before it and are destroyed after it.
  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  std::shared_ptr<Manager> manager_ = NewManager({.DataDir = dir_.Path(), .Clock = &clock_});
  std::map<std::string, std::string> logs_;
};

TEST_F(PromptHistoryTest, StepsOlderAndNewerAcrossSessions) {
  WriteFixture();
  auto first = Parse(Step(R"("direction":"older")"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, "n2");
  EXPECT_EQ(first->offset, OffsetOf("new", "\"n2\""));
  // Three things are visible in this list: "sys" is absent, "dup" appears once for each session,
  // and the two text blocks of the oldest message in mid arrive as one prompt.
  const std::vector<std::string> older = {"n2@new",    "n1@new",       "dup@new", "dup@mid",
                                          "shown@mid", "m1a\nm1b@mid", "o2@old",  "o1@old"};
  EXPECT_EQ(Walk("older", R"("direction":"older")"), older);
  const Item oldest{"o1", "old", OffsetOf("old", "\"o1\"")};
  // The same list backwards without its last entry: the walk starts at o1, and the prompt under
  // the cursor is not returned again.
  std::vector<std::string> newer(older.rbegin() + 1, older.rend());
  EXPECT_EQ(Walk("newer", R"("direction":"newer",)" + CursorParam(oldest)), newer);
  // Newer without a cursor, and newer from the newest prompt, both have nowhere to go and answer
  // null.
  EXPECT_EQ(Step(R"("direction":"newer")"), R"({"item":null})");
  EXPECT_EQ(Step(R"("direction":"newer",)" + CursorParam(*first)), R"({"item":null})");
}

TEST_F(PromptHistoryTest, SkipStartAndStop) {
  WriteFixture();
  const Item n1{"n1", "new", OffsetOf("new", "\"n1\"")};
  // From n1 the next older prompts are the two "dup" entries, one in each of two sessions. Both
  // are stepped over within a single request.
  EXPECT_EQ(Walk("older", R"("direction":"older","skip_value":"dup",)" + CursorParam(n1), R"("skip_value":"dup")"),
            (std::vector<std::string>{"shown@mid", "m1a\nm1b@mid", "o2@old", "o1@old"}));
  EXPECT_EQ(Parse(Step(R"("direction":"older","start_session_id":"mid")"))->value, "dup");
  // An unknown start session means the search begins at the newest one.
  EXPECT_EQ(Parse(Step(R"("direction":"older","start_session_id":"gone")"))->value, "n2");
  EXPECT_EQ(Parse(Step(R"("direction":"older","start_session_id":7)"))->value, "n2") << "a number counts as absent";
  const Item o1{"o1", "old", OffsetOf("old", "\"o1\"")};
  // The stop session is included: all prompts of mid are met, and the walk ends before new.
  EXPECT_EQ(
      Walk("newer", R"("direction":"newer","stop_session_id":"mid",)" + CursorParam(o1), R"("stop_session_id":"mid")"),
      (std::vector<std::string>{"o2@old", "m1a\nm1b@mid", "shown@mid", "dup@mid"}));
  EXPECT_EQ(Parse(Step(R"("direction":"older","stop_session_id":"old",)" + CursorParam(n1)))->value, "dup")
      << "older ignores the stop session";
  // A cursor naming a session that is not listed bounds the first listed session.
  const Item elsewhere{"x", "gone", OffsetOf("new", "\"n2\"")};
  // The offset is that of n2, so in the first listed session, new, only the lines before n2 remain
  // and n1 is the answer.
  EXPECT_EQ(Parse(Step(R"("direction":"older",)" + CursorParam(elsewhere)))->value, "n1");
}

TEST_F(PromptHistoryTest, CRLFLogsGiveTheSameValues) {
  WriteLog("crlf", {Rec("", "user", Text("one")), Rec("", "user", Text("two"))}, 10, "\r\n");
  auto it = Parse(Step(R"("direction":"older")"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->value, "two");
  // The second line starts two bytes after the first CR, so the offset counts both bytes of the
  // line end although the value shows neither.
  EXPECT_EQ(it->offset, logs_["crlf"].find("\r\n") + 2);
  EXPECT_EQ(Walk("older", R"("direction":"older")"), (std::vector<std::string>{"two@crlf", "one@crlf"}));
}

// The search from the end finds "late" before it gets to the broken line. The next step back from
// there does reach it and fails, and "early" stays out of reach behind it.
TEST_F(PromptHistoryTest, BadLineFailsOnlyWhenReached) {
  WriteLog("bad", {Rec("", "user", Text("early")), "{not json", Rec("", "user", Text("late"))}, 10);
  EXPECT_EQ(Parse(Step(R"("direction":"older")"))->value, "late");
  const std::string answer =
      Step(R"("direction":"older",)" + CursorParam(Item{"late", "bad", OffsetOf("bad", "late")}));
  EXPECT_TRUE(answer.starts_with("-3 Deserialize error: ")) << answer;
}

TEST_F(PromptHistoryTest, PendingDeletionIsNotSearched) {
  WriteFixture();
  // Once this returns, the session must be gone from the history, though it was the newest one;
  // the next step lands on the last prompt of mid.
  auto r = manager_->HandleDelete(
      Background(), RawJSON("{\"sessions_dir\":" + base::QuoteJSON(dir_.Path()) + ",\"session_id\":\"new\"}"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Parse(Step(R"("direction":"older")"))->value, "dup");
  EXPECT_EQ(Parse(Step(R"("direction":"older")"))->session, "mid");
}

TEST_F(PromptHistoryTest, ParameterErrors) {
  // No log is written in this test, so a request that passes the checks answers with a null item.
  // The last case relies on that to show that a null cursor is the same as none.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "-2 missing params.direction"},
      {R"("direction":null)", "-2 missing params.direction"},
      {R"("direction":5)", "-2 invalid params.direction: expected a string, got a number"},
      {R"("direction":"OLDER")", R"(-2 invalid params.direction: unknown variant "OLDER")"},
      {R"("direction":"a\"b")", R"(-2 invalid params.direction: unknown variant "a\"b")"},
      {R"("direction":"older","cursor":5)", "-2 invalid params.cursor"},
      {R"("direction":"older","cursor":{"offset":1})", "-2 invalid params.cursor"},
      {R"("direction":"older","cursor":{"session_id":"s","offset":-1})", "-2 invalid params.cursor"},
      {R"("direction":"older","cursor":null)", R"({"item":null})"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(Step(params), want) << params;
  // Parameters that are not an object are reported like a missing direction.
  auto r = manager_->HandlePromptHistoryStep(Background(), RawJSON("[]"));
  EXPECT_EQ(r.error().Message(), "missing params.direction");
}

TEST(PromptHistoryLinesTest, LineOffsets) {
  struct Case {
    std::string content;
    std::vector<std::pair<std::uint64_t, std::string>> want;
  };
  // A closing LF does not open another empty line, while an LF on its own gives one. The last case
  // loses a single CR of two, and "y" starts at 4 because both CRs and the LF count.
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {{0, "a"}}},
      {"a\n", {{0, "a"}}},
      {"a\r\n\nbc\r", {{0, "a"}, {3, ""}, {4, "bc"}}},
      {"\n\n", {{0, ""}, {1, ""}}},
      {"x\r\r\ny", {{0, "x\r"}, {4, "y"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint64_t, std::string>> got;
    for (const auto& l : ComputeLineOffsets(c.content)) got.emplace_back(l.offset, std::string(l.text));
    EXPECT_EQ(got, c.want) << c.content;
  }
}

TEST(PromptHistoryLinesTest, UserPromptOfContent) {
  // A blank text block adds no empty line to the joined prompt, while a bare string among the
  // blocks discards everything, including the "a" before it.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(" hi ")", "hi"},
      {R"("   ")", std::nullopt},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"  "},{"type":"text","text":" b "}])", "a\nb"},
      {R"([{"type":"text","text":"a"},"str"])", std::nullopt},
      {R"([{"type":"image"}])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"type":"text"})", std::nullopt},
      {"5", std::nullopt},
  };
  for (const auto& [content, want] : cases) EXPECT_EQ(ExtractUserPromptFromMessage(content), want) << content;
}

}  // namespace
}  // namespace molvek::session
