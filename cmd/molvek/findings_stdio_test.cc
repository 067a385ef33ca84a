// The findings tools through tool.execute of a stdio child: a bot's run notes, merges, lists,
// handles and resolves findings, and the files land in the bot's scope folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// Sends one tool.execute and returns the tool result's text and outcome kind.
std::pair<std::string, std::string> Exec(Child& c, std::string_view id, std::string_view tool, std::string_view input) {
  // The id and tool name are quoted here, but input is spliced in as it stands, so it must already
  // be valid JSON. The fixed bot_id and session_id come back in later checks, as "bot:ops" and
  // "sess-run".
  c.Send(base::Sprintf(
      R"({"id":%s,"method":"tool.execute","params":{"name":%s,"params":%s,"bot_id":"ops","session_id":"sess-run"}})",
      base::QuoteJSON(id), base::QuoteJSON(tool), input));
  // Lines that carry another id are skipped, so output unrelated to this request does not disturb
  // the match.
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    boost::json::object o = Obj(line);
    if (Str(o.if_contains("id")) != id) continue;
    const auto& r = o.at("result").as_object();
    return {Str(r.at("content").as_array()[0].as_object().if_contains("text")),
            Str(r.at("outcome").as_object().if_contains("kind"))};
  }
  // A child that ends early yields an empty outcome kind, which fails the success checks and
  // prints "<eof>".
  return {"<eof>", ""};
}

// The steps share one child and one data folder, and each builds on the findings left by those
// before it, so their order matters.
TEST(MolvekFindingsTest, ToolsOfABotRunOverStdio) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio"});
  const std::string dir = data.Join("findings/bot_ops");

  auto [created, k1] = Exec(c, "1", "findings_note",
                            R"({"kind":"Smell","title":"Slow loop","where":"./src/a.cc","evidence":"3s"})");
  ASSERT_EQ(k1, "success") << created;
  boost::json::object note = Obj(created);
  EXPECT_EQ(Str(note.if_contains("action")), "created");
  EXPECT_EQ(boost::json::serialize(note.at("scope")), R"({"kind":"bot","id":"bot:ops","label":"ops"})");
  const std::string file = Str(note.at("entry").as_object().if_contains("file"));
  // Only the suffix is checked: it is the title "Slow loop" in lower case with a hyphen for the
  // space.
  EXPECT_TRUE(file.ends_with("-slow-loop.md"));
  struct stat st {};
  ASSERT_EQ(::stat(base::Join(dir, file).c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 means the owner alone can
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(base::Exists(base::Join(dir, ".scope.json")).value());

  // The kind differs in case, and the place has a backslash and a trailing slash instead of a
  // leading "./", yet both notes count as one finding. A new title does not prevent the merge.
  auto [merged, k2] = Exec(c, "2", "findings_note", R"({"kind":"smell","title":"again","where":"src\\a.cc/","evidence":"4s"})");
  EXPECT_EQ(Str(Obj(merged).if_contains("action")), "merged") << merged;
  // The first evidence stays on top of the block, and the merged text follows on a line that
  // begins with a bracket.
  EXPECT_THAT(*base::ReadFile(base::Join(dir, file), 1 << 20), HasSubstr("evidence: |-\n  3s\n  ["));

  auto [other, k3] = Exec(c, "3", "findings_note", R"({"kind":"idea","title":"Cache it","where":"b.cc"})");
  const std::string other_file = Str(Obj(other).at("entry").as_object().if_contains("file"));
  auto [listed, k4] = Exec(c, "4", "findings_list", R"({"unknown":1})");
  // Three notes make two findings, since the second was merged. The unknown input key does not
  // fail the call.
  EXPECT_THAT(listed, HasSubstr(R"("counts":{"open":2,"handling":0,"total":2})"));

  auto [bad, k5] = Exec(c, "5", "findings_handle", R"({"files":[")" + file + R"("],"status":"done"})");
  EXPECT_EQ(k5, "tool_failure");
  EXPECT_EQ(bad, "invalid status \"done\" (expected handling or open)");
  // Case and outer blanks in the status are forgiven, unlike the unknown word "done" just above.
  auto [handled, k6] = Exec(c, "6", "findings_handle", R"({"files":[")" + file + R"("],"status":" Handling "})");
  ASSERT_EQ(k6, "success") << handled;
  EXPECT_THAT(handled, HasSubstr(R"("handling_session_id":"sess-run")"));
  auto [counted, k7] = Exec(c, "7", "findings_list", "{}");
  EXPECT_THAT(counted, HasSubstr(R"("counts":{"open":1,"handling":1,"total":2})"));

  auto [resolved, k8] = Exec(c, "8", "findings_resolve", R"({"files":[")" + other_file + R"("],"status":"wontfix"})");
  ASSERT_EQ(k8, "success") << resolved;
  EXPECT_THAT(resolved, HasSubstr(R"("status":"wontfix")"));
  EXPECT_FALSE(base::Exists(base::Join(dir, other_file)).value());
  EXPECT_THAT(*base::ReadFile(base::Join(dir, "done", other_file), 1 << 20), HasSubstr("status: wontfix\n"));
  // Kind and title both differ from the resolved finding; the matching place, "./b.cc" against
  // "b.cc", is enough for the wontfix to block it.
  auto [blocked, k9] = Exec(c, "9", "findings_note", R"({"kind":"question","title":"q","where":"./b.cc"})");
  boost::json::object b = Obj(blocked);
  EXPECT_EQ(Str(b.if_contains("action")), "blocked_wontfix");
  EXPECT_EQ(Str(b.if_contains("blocked_by")), other_file);
  EXPECT_FALSE(b.contains("entry"));

  // The name is rejected for its path part, before the question of whether such a finding exists.
  auto [missing, k10] = Exec(c, "10", "findings_resolve", R"({"files":["../x.md"],"status":"done"})");
  EXPECT_EQ(missing, "invalid finding filename: unsafe filename \"../x.md\"");
  auto [notitle, k11] = Exec(c, "11", "findings_note", R"({"kind":"idea","title":"  "})");
  EXPECT_EQ(notitle, "invalid findings input: title is required");
  c.CloseStdin();
  c.Wait();
}

}  // namespace
}  // namespace molvek::cli
