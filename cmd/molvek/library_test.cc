// The library reads the transcripts and sidecars this program writes itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/library/indexer.h"
#include "internal/session/meta_store.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// Reads until the reply of id, passing over its events and other lines.
boost::json::object ReplyOf(Child& c, std::string_view id) {
  // At the end of output the failure is recorded and an empty object returned, so the caller's
  // next check fails too instead of the loop spinning.
  for (;;) {
    const std::string line = c.Next();
    if (line == "<eof>") {
      ADD_FAILURE() << "end of output before the reply of " << id;
      return {};
    }
    auto o = Obj(line);
    if (Str(o.if_contains("id")) == id && !o.contains("event")) return o;
  }
}

// A model reply that stops for a tool call: the program runs the tool and asks the model again,
// which takes the next scripted reply.
testutil::FakeReply ToolTurn(std::string_view id, std::string_view name, const std::string& input) {
  return testutil::AnthropicStream()
      .MessageStart()
      .ToolUse(0, id, name, {input})
      .MessageDelta("tool_use", 9)
      .MessageStop()
      .Reply();
}

// The pointer leads into items, so it is valid only while that list lives. It is null when the id
// is not there, hence the fatal checks before each use.
const library::Item* Find(const std::vector<library::Item>& items, std::string_view id) {
  for (const auto& it : items)
    if (it.ID == id) return &it;
  return nullptr;
}

TEST(MolvekLibraryTest, WrittenDocumentsOfARunAreListedAndRead) {
  testutil::TempDir data, work;
  // 200,000 three-byte characters: the 524,288-byte cut falls inside one.
  std::string big;
  // Each round adds the three UTF-8 bytes of one euro sign, 600,000 bytes in the end.
  for (int i = 0; i < 200000; ++i) big += "\xe2\x82\xac";
  auto done = testutil::AnthropicStream().MessageStart().Text(0, {"Done."}).MessageDelta("end_turn", 2).MessageStop().Reply();
  testutil::FakeAnthropic api;
  // Replies are used up in this order, one per model call. The plan and big.md have relative paths
  // and the report an absolute one, so both forms are covered. "%%" is the format's escape for a
  // single percent sign, so the file starts with "%PDF".
  api.SetReplies({ToolTurn("toolu_1", "write", R"({"file_path":"notes/plan.md","content":"# Plan\n\nShip   it\n"})"),
                  ToolTurn("toolu_2", "write",
                           base::Sprintf(R"({"file_path":%s,"content":"%%PDF-1.4 fake"})",
                                         base::QuoteJSON(work.Path() + "/report.pdf"))),
                  ToolTurn("toolu_3", "write",
                           base::Sprintf(R"({"file_path":"big.md","content":%s})", base::QuoteJSON(big))),
                  done});
  {
    // The block ends the program before the library looks at its files, so nothing is still being
    // written when they are read.
    Child c({"--data-dir", data.Path(), "stdio"});
    // The work folder is the run's cwd, which the relative paths of the write calls are resolved
    // against.
    c.Send(AgentRunLine("r1", api, "s1", "write the plan",
                        base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
    auto reply = ReplyOf(c, "r1");
    ASSERT_THAT(*base::ToJSON(reply), HasSubstr(R"("end_reason":"completed")"));
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
  }
  const std::string sessions = data.Join("sessions");
  const std::string plan = work.Path() + "/notes/plan.md", pdf = work.Path() + "/report.pdf";
  const std::string bigPath = work.Path() + "/big.md";
  // An item's id is computed from the session, the kind and a key, for a document its absolute
  // path. The test can therefore work out the ids without searching the list, but has to use the
  // resolved path, not "notes/plan.md".
  const std::string planID = library::ComputeItemID("s1", "document", plan);
  const std::string pdfID = library::ComputeItemID("s1", "document", pdf);
  const std::string bigID = library::ComputeItemID("s1", "document", bigPath);

  // The host records the session's workspace: written files below /tmp are deliverables only
  // inside it.
  session::MetaStore metas;
  ASSERT_TRUE(metas.UpdateConversation(sessions, "s1", {{"workspace", work.Path()}}, {}));
  auto index = library::NewIndexer();
  auto list = index->List(base::Background(), sessions, {});
  ASSERT_TRUE(list) << list.error().Message();
  // One for each write call; the PDF counts although its content is not served as text.
  EXPECT_EQ(list->Counts.Document, 3);
  EXPECT_EQ(list->SessionsScanned, 1);
  const library::Item* p = Find(list->Items, planID);
  ASSERT_NE(p, nullptr) << *base::ToJSON(*list);
  EXPECT_EQ(p->Title, "plan.md");
  EXPECT_EQ(p->ArtifactType, "markdown");
  EXPECT_EQ(p->Availability, "available");
  // The excerpt turns each run of white space into one space and drops the one at the end: "#
  // Plan\n\nShip   it\n" becomes "# Plan Ship it".
  EXPECT_EQ(p->PreviewExcerpt, "# Plan Ship it");
  EXPECT_EQ(p->FilePath, plan);
  const library::Item* f = Find(list->Items, pdfID);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Title, "report.pdf");
  EXPECT_EQ(f->Availability, "available");

  auto md = index->Get(base::Background(), sessions, planID);
  ASSERT_TRUE(md) << md.error().Message();
  // Unlike the excerpt, the content keeps the line breaks and repeated spaces as they were
  // written.
  EXPECT_EQ(md->Content, "# Plan\n\nShip   it\n");
  EXPECT_EQ(md->ContentEncoding, "utf8");
  auto pd = index->Get(base::Background(), sessions, pdfID);
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->Content, "");
  // A PDF comes back without content, and "none" tells that apart from an empty text file. The
  // size is still the file's: "%PDF-1.4 fake" has 13 bytes.
  EXPECT_EQ(pd->ContentEncoding, "none");
  EXPECT_EQ(pd->SizeBytes, 13);
  auto bg = index->Get(base::Background(), sessions, bigID);
  ASSERT_TRUE(bg);
  EXPECT_TRUE(bg->Truncated);
  // The size is that of the whole file, not of the part returned.
  EXPECT_EQ(bg->SizeBytes, 600000);
  // 524,288 / 3 leaves a remainder of 2, so 174,762 whole characters fit, and 174,762 * 3 =
  // 524,286.
  EXPECT_EQ(bg->Content.size(), 524286u);  // the last whole character before the limit
  EXPECT_EQ(bg->Content, big.substr(0, 524286));

  // The transcript still records the write, so the item has to stay listed and change only its
  // availability. The same indexer is asked again, so it must notice that the file has gone.
  ASSERT_EQ(::unlink(plan.c_str()), 0);
  auto after = index->List(base::Background(), sessions, {});
  ASSERT_TRUE(after);
  ASSERT_NE(Find(after->Items, planID), nullptr);
  EXPECT_EQ(Find(after->Items, planID)->Availability, "missing");
  // Reading an item whose file is gone succeeds and reports it as missing; it is not an error.
  auto gone = index->Get(base::Background(), sessions, planID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Item.Availability, "missing");
}

// Canvas and widget records appended by a host, with a result override in the sidecar.
TEST(MolvekLibraryTest, AppendedCanvasAndWidgetRecordsWithAnOverride) {
  testutil::TempDir data;
  // input goes in as raw JSON, since a tool call holds it as an object.
  auto call = [](std::string_view id, std::string_view name, std::string_view input) {
    return base::Sprintf(R"({"role":"assistant","content":[{"type":"tool_use","id":%s,"name":%s,"input":%s}]})",
                         base::QuoteJSON(id), base::QuoteJSON(name), input);
  };
  // text is quoted, since a tool result holds its JSON as a string inside a text block.
  auto result = [](std::string_view id, std::string_view text) {
    return base::Sprintf(
        R"({"role":"user","content":[{"type":"tool_result","tool_use_id":%s,"content":[{"type":"text","text":%s}]}]})",
        base::QuoteJSON(id), base::QuoteJSON(text));
  };
  // Calls and results alternate, so the result of the nth call is at index 2n - 1. k1 and k4 work
  // on the same canvas, c1; k2 and k3 are separate widgets.
  const std::vector<std::string> messages = {
      call("k1", "canvas", R"({"canvas_id":"c1","mode":"spec","title":"First"})"),
      result("k1", R"({"canvas_id":"c1","mode":"spec","title":"First"})"),
      call("k2", "show_widget", "{}"),
      result("k2", R"({"type":"a2ui","messages":[{"beginRendering":{}}]})"),
      call("k3", "render_ui", "{}"),
      result("k3", R"({"type":"svg","title":"Stored","code":"<svg/>"})"),
      call("k4", "canvas", R"({"canvas_id":"c1","mode":"verify","title":"Second"})"),
      result("k4", R"({"canvas_id":"c1","mode":"verify","title":"Second"})"),
  };
  std::vector<std::string> recordIDs;
  {
    Child c({"--data-dir", data.Path(), "stdio"});
    // Each append is answered before the next is sent, which keeps the records in the order of
    // messages and makes recordIDs[i] the id of messages[i].
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string id = base::Sprintf("a%zu", i);
      c.Send(base::Sprintf(R"({"id":%s,"method":"session.append","params":{"session_id":"s1","message":%s}})",
                           base::QuoteJSON(id), messages[i]));
      auto reply = ReplyOf(c, id);
      const auto* r = reply.if_contains("result");
      ASSERT_TRUE(r && r->is_object()) << *base::ToJSON(reply);
      recordIDs.push_back(Str(r->as_object().if_contains("record_id")));
    }
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
  }
  const std::string sessions = data.Join("sessions");
  session::MetaStore metas;
  boost::json::object patch;
  // The override is keyed by the tool call's id, and its value is the replacing result as JSON
  // text, not as an object.
  patch["toolResultOverrides"] = boost::json::object{{"k3", R"({"type":"svg","title":"Overridden","code":"<svg/>"})"}};
  // Index 5 is the result of k3, the record that the override is attached to.
  ASSERT_TRUE(metas.UpdateMessageSupplements(sessions, "s1", {{recordIDs[5], patch}}, true, ""));

  auto list = library::NewIndexer()->List(base::Background(), sessions, {});
  ASSERT_TRUE(list) << list.error().Message();
  // Two canvas calls but one canvas id, so they make one item; the two widgets are counted as
  // artifacts.
  EXPECT_EQ(list->Counts.Canvas, 1);
  EXPECT_EQ(list->Counts.Artifact, 2);
  const library::Item* canvas = Find(list->Items, library::ComputeItemID("s1", "canvas", "canvas:c1"));
  ASSERT_NE(canvas, nullptr) << *base::ToJSON(*list);
  // The later record of the canvas sets the title, so "First" from k1 is replaced.
  EXPECT_EQ(canvas->Title, "Second");
  // A widget's key is the id of its tool call, whereas the canvas above is keyed by its canvas id.
  const library::Item* widget = Find(list->Items, library::ComputeItemID("s1", "artifact", "k2"));
  ASSERT_NE(widget, nullptr);
  // The result of k2 has no title, so the item gets this default.
  EXPECT_EQ(widget->Title, "Interactive Widget");
  EXPECT_EQ(widget->ArtifactType, "a2ui");
  const library::Item* svg = Find(list->Items, library::ComputeItemID("s1", "artifact", "k3"));
  ASSERT_NE(svg, nullptr);
  // The transcript still says "Stored"; the title comes from the sidecar, which takes precedence.
  EXPECT_EQ(svg->Title, "Overridden");
}

}  // namespace
}  // namespace molvek::cli
