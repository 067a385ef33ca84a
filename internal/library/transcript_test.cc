/*
 * Checks the transcript parser by writing small JSONL files to a temporary folder and comparing
 * the items it returns. callLine and resultLine build the paired records, and the fixture's parse
 * writes them to disk, takes the lstat that the parser demands and runs it. Most tests walk a
 * table of cases, where an empty expected field means that the case must give no item. Path rules
 * and the bounded line reader are also tested directly, without going through a transcript.
 */
#include "internal/library/transcript.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::library {
namespace {

// One assistant record calling a tool and one user record answering it.
std::string callLine(std::string_view id, std::string_view name, std::string_view input, std::string_view ts,
                     std::string_view recordID = "") {
  // The input is pasted in as raw JSON, so it must be valid by itself or the whole record becomes
  // a malformed line. An empty record id leaves the field out, and the parser then has to number
  // the record.
  std::string rec = recordID.empty() ? "" : "\"record_id\":\"" + std::string(recordID) + "\",";
  return "{" + rec + "\"ts\":\"" + std::string(ts) +
         "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"" + std::string(id) +
         "\",\"name\":\"" + std::string(name) + "\",\"input\":" + std::string(input) + "}]}}\n";
}
// content is raw JSON too: a plain text result needs its own quotes, and a JSON payload inside it
// needs escaped quotes. Passing an array instead gives a result made of content blocks.
std::string resultLine(std::string_view id, std::string_view content, std::string_view ts, bool isError = false,
                       std::string_view recordID = "") {
  std::string rec = recordID.empty() ? "" : "\"recordId\":\"" + std::string(recordID) + "\",";
  // An empty time drops the field here, while callLine writes it as an empty string, so a pair
  // built with no times covers both forms.
  std::string tsField = ts.empty() ? "" : "\"ts\":\"" + std::string(ts) + "\",";
  return "{" + rec + tsField + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" +
         std::string(id) + "\",\"is_error\":" + (isError ? "true" : "false") + ",\"content\":" + std::string(content) +
         "}]}}\n";
}

class TranscriptTest : public ::testing::Test {
 protected:
  // Each call writes the same s1.jsonl, so a table of cases can share one fixture. The lstat must
  // follow the write, because the parser wants the file that the stat describes. The checks are
  // EXPECT and not ASSERT, since a fatal gtest assertion can only stand in a function returning
  // void.
  base::Result<std::vector<cachedItem>> parse(const std::string& body, const sessionSidecarMeta& meta = {},
                                              std::int64_t maxLine = 0) {
    const std::string path = dir_.Path() + "/s1.jsonl";
    EXPECT_TRUE(base::WriteFile(path, body));
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return parseSessionJSONL(base::Background(), path, st, "s1", meta, maxLine);
  }
  testutil::TempDir dir_;
};

// Records without an id are named legacy-N, where N counts the earlier lines that were not blank.
// With two blank lines first, the call is legacy-0 and its result legacy-1; with one too-long line
// first they are legacy-1 and legacy-2. A miscount would attach a stored override to the wrong
// record.
TEST_F(TranscriptTest, LegacyIdsCountTooLongAndMalformedLines) {
  // The override under the result record's id shows which id that record got.
  const std::string call = callLine("c1", "canvas", R"({"title":"From input"})", "2024-05-01T10:00:00.000Z");
  const std::string result = resultLine("c1", R"("{\"title\":\"From result\"}")", "2024-05-01T10:00:01.000Z");
  // This line is 509 bytes with its newline, over the 400 byte limit of its case, while the call
  // and result lines stay below that limit.
  const std::string tooLong = "{\"x\":\"" + std::string(500, 'a') + "\"}\n";
  // The two 4 MiB cases differ by one byte. 4194303 spaces and a newline just fit, so the line is
  // read as blank and not counted, and the result is legacy-1. One more space makes it too long
  // and counted; the result becomes legacy-2 and the override under legacy-1 no longer applies.
  struct Case {
    std::string name, body, overrideKey;
    std::int64_t maxLine;
    std::string wantTitle;
  } cases[] = {
      {"blank first line", "\n  \n" + call + result, "legacy-1", 64 * 1024, "Overridden"},
      {"too-long line counted", tooLong + call + result, "legacy-2", 400, "Overridden"},
      {"malformed line counted", "not json\n[1]\n" + call + result, "legacy-3", 0, "Overridden"},
      {"wrong field type counted", "{\"ts\":5,\"message\":{}}\n" + call + result, "legacy-2", 0, "Overridden"},
      {"other key", call + result, "legacy-0", 0, "From result"},
      // A 4 MiB + 1 byte line is too long for the default limit and is still counted.
      {"4 MiB + 1", std::string(4 * 1024 * 1024, ' ') + "\n" + call + result, "legacy-1", 0, "From result"},
      {"4 MiB exactly", std::string(4 * 1024 * 1024 - 1, ' ') + "\n" + call + result, "legacy-1", 0, "Overridden"},
      {"4 MiB + 1 without newline", std::string(4 * 1024 * 1024 + 1, 'x'), "legacy-0", 0, ""},
  };
  for (const Case& c : cases) {
    sessionSidecarMeta meta;
    // The map is optional and starts out unset, so it must be created before the next line
    // dereferences it.
    meta.overrides.emplace();
    (*meta.overrides)[c.overrideKey]["c1"] = R"({"title":"Overridden"})";
    auto items = parse(c.body, meta, c.maxLine);
    ASSERT_TRUE(items) << c.name << ": " << items.error().Message();
    // A transcript with nothing usable, such as a single too-long line with no newline, gives an
    // empty list and not an error.
    if (c.wantTitle.empty()) {
      EXPECT_TRUE(items->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(items->size(), 1u) << c.name;
    EXPECT_EQ((*items)[0].item.Title, c.wantTitle) << c.name;
  }
}

// With a limit of 4, "abc\n" fits exactly and "abcd\n" is one byte over. The long line comes back
// once, flagged and with no bytes, and reading goes on at "de", so one bad line does not cost the
// ones after it.
TEST_F(TranscriptTest, ReadLineBoundedCountsTheNewline) {
  struct Case {
    std::string body;
    std::size_t max;
    std::vector<std::pair<std::string, bool>> want;  // bytes, tooLong
  } cases[] = {
      {"abc\nde", 4, {{"abc\n", false}, {"de", false}}},
      {"abcd\nde", 4, {{"", true}, {"de", false}}},
      {"abcde", 4, {{"", true}}},
      {"a\n\nb\n", 2, {{"a\n", false}, {"\n", false}, {"b\n", false}, {"", false}}},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.Path() + "/lines";
    ASSERT_TRUE(base::WriteFile(path, c.body));
    auto file = base::File::OpenRead(path);
    ASSERT_TRUE(file);
    // The reader keeps a reference to the file and holds bytes it has read ahead, so the file must
    // outlive it and one reader must serve the whole loop. A new reader for each line would lose
    // what was buffered.
    lineReader reader(*file);
    std::vector<std::pair<std::string, bool>> got;
    for (;;) {
      auto line = readLineBounded(reader, c.max);
      ASSERT_TRUE(line);
      // Input that ends in a newline yields one last empty line with eof set. It is recorded only
      // when the case still expects an entry, as the fourth one does: three lines, then the empty
      // one.
      if (line->eof && line->bytes.empty() && !line->tooLong) {
        if (got.size() < c.want.size()) got.emplace_back("", false);
        break;
      }
      got.emplace_back(line->bytes, line->tooLong);
      if (line->eof) break;
    }
    EXPECT_EQ(got, c.want) << c.body;
  }
}

// The payload is taken from the result when that is a JSON object and otherwise from the call's
// input. A type such as "HTML " is trimmed and lower-cased, an empty code falls back to content,
// and a missing title becomes "Visual". A failed result or a tool that is not tracked gives
// nothing, even when the payload is good.
TEST_F(TranscriptTest, Artifacts) {
  // Gives n zeros in 2n - 1 bytes. 200000 of them take 399999 bytes and 2000000 take 3999999,
  // still under the 4194304 byte line limit, so the larger call is refused by the 16 MiB parse
  // bound and not for its length. The 100 nested arrays in another case go past Boost.JSON's
  // default depth of 32, so the parser has to allow more.
  const auto numbers = [](int n) {
    std::string out = "0";
    for (int i = 1; i < n; ++i) out += ",0";
    return out;
  };
  const std::string widget = R"({"type":"a2ui","messages":[{"beginRendering":{}}]})";
  struct Case {
    std::string name, tool, input, result;
    bool isError;
    std::string wantType, wantTitle, wantContent;
  } cases[] = {
      {"widget", "show_widget", "{}", "\"" + std::string(R"({\"type\":\"a2ui\",\"messages\":[{\"beginRendering\":{}}]})") + "\"",
       false, "a2ui", "Interactive Widget", widget},
      {"widget payload from render_ui", "render_ui", "{}",
       "\"" + std::string(R"({\"type\":\"a2ui\",\"messages\":[{\"beginRendering\":{}}]})") + "\"", false, "", "", ""},
      {"capital type, empty code", "render_ui", "{}", R"("{\"type\":\"HTML \",\"code\":\"\",\"content\":\"<p>Hi</p>\"}")",
       false, "html", "Visual", "<p>Hi</p>"},
      {"result not json, input used", "render_ui", R"({"type":"svg","title":" Chart ","code":"<svg/>"})",
       R"("Rendered.")", false, "svg", "Chart", "<svg/>"},
      {"text blocks joined by a line feed", "render_ui", "{}",
       R"([{"type":"text","text":"{\"type\":\"mermaid\","},{"type":"image"},{"type":"text","text":"\"code\":\"graph TD\"}"}])",
       false, "mermaid", "Visual", "graph TD"},
      {"deeply nested input", "render_ui",
       R"({"type":"svg","code":"<svg/>","deep":)" + std::string(100, '[') + std::string(100, ']') + "}", R"("done")",
       false, "svg", "Visual", "<svg/>"},
      {"chart of numbers", "render_ui", R"({"type":"svg","code":"<svg/>","data":[)" + numbers(200000) + "]}",
       R"("done")", false, "svg", "Visual", "<svg/>"},
      // A call of a few MiB of small numbers parses to many times its size: it reads as no call.
      {"numbers past the parse bound", "render_ui", R"({"type":"svg","code":"<svg/>","data":[)" + numbers(2000000) + "]}",
       R"("done")", false, "", "", ""},
      {"error result", "render_ui", R"({"type":"svg","code":"<svg/>"})", R"("boom")", true, "", "", ""},
      {"untracked tool", "bash", R"({"type":"svg","code":"<svg/>"})", R"("{\"type\":\"svg\",\"code\":\"x\"}")", false,
       "", "", ""},
  };
  for (const Case& c : cases) {
    auto items = parse(callLine("t1", c.tool, c.input, "2024-05-01T10:00:00.000Z") +
                       resultLine("t1", c.result, "2024-05-01T10:00:02.500Z", c.isError));
    ASSERT_TRUE(items) << c.name;
    if (c.wantType.empty()) {
      EXPECT_TRUE(items->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(items->size(), 1u) << c.name;
    const cachedItem& it = (*items)[0];
    // The id is built from the tool call id, so it stays the same when the transcript is parsed
    // again.
    EXPECT_EQ(it.item.ID, ComputeItemID("s1", "artifact", "t1")) << c.name;
    EXPECT_EQ(it.item.Kind, "artifact");
    EXPECT_EQ(it.item.ArtifactType, c.wantType) << c.name;
    EXPECT_EQ(it.item.Title, c.wantTitle) << c.name;
    EXPECT_EQ(it.inlineContent, c.wantContent) << c.name;
    EXPECT_EQ(it.item.Availability, "inline");
    // The time is the result's, not the call's, which is 2.5 seconds earlier. Trailing zeros of
    // the fraction are dropped: .500 becomes .5.
    EXPECT_EQ(it.item.CreatedAt, "2024-05-01T10:00:02.5Z") << c.name;
  }
}

// Calls that never get their results are held to a bound while the transcript is read: past it
// the oldest are given up, and later calls still become deliverables.
TEST_F(TranscriptTest, UnansweredCallsGiveWayToLaterOnes) {
  const std::string ts = "2024-05-01T10:00:00.000Z";
  const std::string svg = R"({"type":"svg","code":"<svg/>"})";
  std::string body = callLine("early", "render_ui", svg, ts);
  // These calls are never answered and push out "early", the oldest one waiting. Its result comes
  // after them and finds no call to pair with, while "late" is called and answered at once.
  for (int i = 0; i < 150000; ++i) body += callLine("u" + std::to_string(i), "render_ui", "{}", ts);
  body += resultLine("early", R"("Rendered.")", ts) + callLine("late", "render_ui", svg, ts) +
          resultLine("late", R"("Rendered.")", ts);
  auto items = parse(body);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].item.ID, ComputeItemID("s1", "artifact", "late"));
}

// k1 and k3 name the same canvas, k3 only in its result and with spaces that are trimmed for the
// id, so they become one item. k2 names no canvas and gets an item keyed by its call id.
TEST_F(TranscriptTest, CanvasCallsMergeByCanvasId) {
  sessionSidecarMeta meta{.botID = "b1", .workspace = "/w", .overrides = std::nullopt};
  const std::string body =
      callLine("k1", "canvas", R"({"canvas_id":"c1","mode":"spec","title":"First"})", "2024-05-01T10:00:00.000Z") +
      resultLine("k1", R"("{\"canvas_id\":\"c1\",\"mode\":\"spec\",\"title\":\"First\"}")", "2024-05-01T10:00:01.000Z") +
      callLine("k2", "canvas", R"({"title":"Loose","mode":"Poster"})", "2024-05-01T10:01:00.000Z") +
      resultLine("k2", R"("Canvas updated.")", "2024-05-01T10:01:01.000Z") +
      callLine("k3", "canvas", R"({})", "2024-05-01T10:02:00.000Z") +
      resultLine("k3", R"("{\"canvas_id\":\" c1 \",\"mode\":\"verify\",\"title\":\"Second\",\"pins\":[1]}")",
                 "2024-05-01T10:02:01.000Z");
  auto items = parse(body, meta);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  // The merged canvas keeps its first place in the list and its first creation time, 10:00:01.
  // Title, type, excerpt and content come from the last call, which also sets the update time to
  // 10:02:01.
  const cachedItem& c1 = (*items)[0];
  EXPECT_EQ(c1.item.ID, ComputeItemID("s1", "canvas", "canvas:c1"));
  EXPECT_EQ(c1.item.Title, "Second");
  EXPECT_EQ(c1.item.ArtifactType, "verify");
  EXPECT_EQ(c1.item.PreviewExcerpt, "Visual comparison (1 pins)");
  EXPECT_EQ(c1.item.CreatedAt, "2024-05-01T10:00:01Z");
  EXPECT_EQ(c1.item.UpdatedAt, "2024-05-01T10:02:01Z");
  EXPECT_EQ(c1.inlineContent, R"({"canvas_id":" c1 ","mode":"verify","title":"Second","pins":[1]})");
  EXPECT_EQ(c1.item.BotID, "b1");
  EXPECT_EQ(c1.item.Workspace, "/w");
  const cachedItem& loose = (*items)[1];
  EXPECT_EQ(loose.item.ID, ComputeItemID("s1", "canvas", "tool:k2"));
  EXPECT_EQ(loose.item.ArtifactType, "poster");
  EXPECT_EQ(loose.item.Title, "Loose");
  // The input had title before mode, so the content is written anew and is not a copy of the
  // call's text. Its mode keeps the capital that the item's type loses.
  EXPECT_EQ(loose.inlineContent, R"({"mode":"Poster","title":"Loose"})");
}

// The path may come under file_path or path and is trimmed, and the extension is matched without
// regard to case. Excerpts collapse white space; HTML and SVG also lose their tags, Markdown keeps
// them, and PDF and images have none.
TEST_F(TranscriptTest, WrittenFiles) {
  struct Case {
    std::string name, input, result, workspace;
    bool isError;
    std::string wantPath, wantKind, wantType, wantTitle, wantExcerpt;
  } cases[] = {
      {"relative, success message", R"({"file_path":"notes/plan.md","content":"# Plan\n\nShip  it"})",
       R"("Successfully wrote 17 bytes to /Users/u/proj/notes/plan.md")", "/Users/u/proj", false,
       "/Users/u/proj/notes/plan.md", "document", "markdown", "plan.md", "# Plan Ship it"},
      {"relative, empty result", R"({"file_path":"notes/plan.md","content":"x"})", R"("")", "/Users/u/proj", false,
       "/Users/u/proj/notes/plan.md", "document", "markdown", "plan.md", "x"},
      {"path key, image", R"({"path":" /w/shot.PNG ","content":"bin"})", R"("ok")", "", false, "/w/shot.PNG", "image",
       "png", "shot.PNG", ""},
      {"pdf has no excerpt", R"({"file_path":"/w/r.pdf","content":"%PDF"})", R"("ok")", "", false, "/w/r.pdf",
       "document", "pdf", "r.pdf", ""},
      {"html excerpt", R"({"file_path":"/w/a.html","content":"<h1>Hi</h1>"})", R"("ok")", "", false, "/w/a.html",
       "document", "html", "a.html", "Hi"},
      {"markdown keeps its tags", R"({"file_path":"/w/a.md","content":"<b>x</b>  y"})", R"("ok")", "", false,
       "/w/a.md", "document", "markdown", "a.md", "<b>x</b> y"},
      {"path from the result", R"({"file_path":"a.svg","content":"<svg><text>S</text></svg>"})",
       R"("Successfully wrote 9 bytes to /p/a.svg")", "/p", false, "/p/a.svg", "document", "svg", "a.svg", "S"},
      {"error result", R"({"file_path":"/w/r.pdf"})", R"("denied")", "", true, "", "", "", "", ""},
      {"txt", R"({"file_path":"/w/a.txt"})", R"("ok")", "", false, "", "", "", "", ""},
      {"htm", R"({"file_path":"/w/a.htm"})", R"("ok")", "", false, "", "", "", "", ""},
      {"json", R"({"file_path":"/w/a.json"})", R"("ok")", "", false, "", "", "", "", ""},
      {"node_modules", R"({"file_path":"/w/node_modules/x/a.md"})", R"("ok")", "/w", false, "", "", "", "", ""},
      {".git", R"({"file_path":"/w/.GIT/a.md"})", R"("ok")", "/w", false, "", "", "", "", ""},
      {"no path", R"({"content":"x"})", R"("ok")", "/w", false, "", "", "", "", ""},
      {"input not object", R"("a.md")", R"("ok")", "/w", false, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    sessionSidecarMeta meta;
    meta.workspace = c.workspace;
    // The call is answered twice, and only the first answer counts. In the error case the later
    // success must not bring the file back, and in the others it must neither add an item nor move
    // the creation time to 10:00:02.
    auto items = parse(callLine("w1", "write", c.input, "2024-05-01T10:00:00.000Z") +
                           resultLine("w1", c.result, "2024-05-01T10:00:01.000Z", c.isError) +
                           resultLine("w1", c.result, "2024-05-01T10:00:02.000Z"),
                       meta);
    ASSERT_TRUE(items) << c.name;
    if (c.wantPath.empty()) {
      EXPECT_TRUE(items->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(items->size(), 1u) << c.name;
    const Item& it = (*items)[0].item;
    EXPECT_EQ(it.FilePath, c.wantPath) << c.name;
    // Written files are keyed by kind and resolved path instead of call id, so repeated writes of
    // one file share an item.
    EXPECT_EQ(it.ID, ComputeItemID("s1", c.wantKind, c.wantPath)) << c.name;
    EXPECT_EQ(it.Kind, c.wantKind) << c.name;
    EXPECT_EQ(it.ArtifactType, c.wantType) << c.name;
    EXPECT_EQ(it.Title, c.wantTitle) << c.name;
    EXPECT_EQ(it.PreviewExcerpt, c.wantExcerpt) << c.name;
    EXPECT_EQ(it.Availability, "missing") << c.name;
    EXPECT_EQ(it.CreatedAt, "2024-05-01T10:00:01Z") << c.name;
  }
}

// The workspace's own prefix is left out of the check for hidden folders: .config is accepted
// inside the workspace path but is noise when no workspace is given. A workspace of /tmp itself
// does not exempt its files, whereas /tmp/work does. Names match as whole path segments, so
// /tmpfiles is not temporary.
TEST(WrittenPath, NoiseAndResolution) {
  struct Case {
    std::string path, workspace;
    bool noise;
  } cases[] = {
      {"/Users/u/proj/.hidden/a.md", "/Users/u/proj", true},
      {"/Users/u/.config/proj/a.md", "/Users/u/.config/proj", false},
      {"/Users/u/.config/proj/a.md", "", true},
      {"/tmp/work/report.pdf", "", true},
      {"/tmp/work/report.pdf", "/tmp", true},
      {"/tmp/work/report.pdf", "/TMP/", true},
      {"/tmp/work/report.pdf", "/tmp/work", false},
      {"/tmp/report.pdf", "/tmp/work", true},
      {"/var/tmp/x/a.md", "", true},
      {"/tmpfiles/a.md", "", false},
      {"/w/.a.md", "/w", true},
      {"/w/sub/a.md", "/w", false},
      {"/w/.orvy-scratch/a.md", "/w", true},
      {"/other/a.md", "/w", false},
      {"rel/a.md", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isNoiseDeliverablePath(c.path, c.workspace), c.noise) << c.path << " @" << c.workspace;

  // The success message is used only when it ends with its path and that path is absolute; a
  // further line of text or a relative path sends the lookup to the workspace. There "../x.md"
  // under /w/a gives /w/x.md. A workspace that is not absolute is ignored, and the raw path is
  // only cleaned.
  struct Resolve {
    std::string raw, result, workspace, want;
  } resolves[] = {
      {"/a//b/../c.md", "", "/w", "/a/c.md"},
      {"x.md", "Successfully wrote 3 bytes to /r/x.md", "/w", "/r/x.md"},
      {"x.md", "  Successfully wrote 3 bytes to  /r/./x.md \n", "/w", "/r/x.md"},
      {"x.md", "Successfully wrote 3 bytes to /r/x.md\nmore", "/w", "/w/x.md"},
      {"x.md", "Successfully wrote 3 bytes to r/x.md", "/w", "/w/x.md"},
      {"../x.md", "", " /w/a ", "/w/x.md"},
      {"./x.md", "", "rel", "x.md"},
  };
  for (const Resolve& r : resolves) EXPECT_EQ(resolveWrittenFilePath(r.raw, r.result, r.workspace), r.want) << r.raw;
}

TEST_F(TranscriptTest, OverridesAndTimes) {
  sessionSidecarMeta meta;
  // An override applies only when both the result's record id and the call id match. k1 is
  // answered in r2 and is replaced; k2 is answered in r4, so the entry under r9 leaves it alone.
  meta.overrides.emplace();
  (*meta.overrides)["r2"]["k1"] = R"({"title":"Overridden","mode":"spec"})";
  (*meta.overrides)["r9"]["k2"] = R"({"title":"Not this record"})";
  const std::string body =
      callLine("k1", "canvas", "{}", "2024-05-01T10:00:00.000Z", "r1") +
      resultLine("k1", R"([{"type":"text","text":"{\"title\":\"Stored\"}"}])", "2024-05-01T10:00:01.000Z", false, "r2") +
      callLine("k2", "canvas", R"({"title":"From call"})", "", "r3") +
      resultLine("k2", R"("{\"title\":\"No time\"}")", "", false, "r4");
  // The fixture's parse is not used here, because the file times must be set between the write and
  // the lstat.
  const std::string path = dir_.Path() + "/s1.jsonl";
  ASSERT_TRUE(base::WriteFile(path, body));
  // The second entry is the modification time, which stands in as the creation time of k2, whose
  // records carry no time.
  struct timeval times[2] = {{1714557600, 0}, {1714557600, 0}};  // 2024-05-01T10:00:00Z
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  auto items = parseSessionJSONL(base::Background(), path, st, "s1", meta, 0);
  ASSERT_TRUE(items) << items.error().Message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].item.Title, "Overridden");
  EXPECT_EQ((*items)[0].item.ArtifactType, "spec");
  EXPECT_EQ((*items)[1].item.Title, "No time");
  EXPECT_EQ((*items)[1].item.CreatedAt, "2024-05-01T10:00:00Z");
}

TEST_F(TranscriptTest, RefusesSwappedFileAndCancelledContext) {
  const std::string path = dir_.Path() + "/s1.jsonl";
  const std::string other = dir_.Path() + "/s2.jsonl";
  ASSERT_TRUE(base::WriteFile(path, "\n"));
  ASSERT_TRUE(base::WriteFile(other, "\n"));
  struct stat seen {};
  ASSERT_EQ(::lstat(path.c_str(), &seen), 0);
  // The old name has to go first, as symlink fails on a path that exists. The link leads to a
  // readable transcript with the same content, so the refusal comes from the file not being the
  // one seen earlier.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
  auto swapped = parseSessionJSONL(base::Background(), path, seen, "s1", {}, 0);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(base::ErrnoOf(swapped.error()), EINVAL);

  // This file is untouched and its stat matches, which leaves the cancelled context as the only
  // cause of failure.
  struct stat st {};
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(parseSessionJSONL(ctx, other, st, "s2", {}, 0));
  // A transcript that no longer exists is an error and not an empty list; the stat passed is
  // merely borrowed from the other file.
  EXPECT_FALSE(parseSessionJSONL(base::Background(), dir_.Path() + "/gone.jsonl", st, "gone", {}, 0));
}

}  // namespace
}  // namespace molvek::library
