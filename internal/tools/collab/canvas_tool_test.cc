/*
 * Runs the canvas tool end to end on literal JSON inputs and compares its answers as exact text,
 * so a change in wording, key order or trimming shows up as a failed row. Most tests are tables: a
 * local Row pairs an input with the expected text, and one loop drives all rows through the Canvas
 * helper. The string helpers build the inputs that are too long or too repetitive to write out.
 * The splitter and the image address check are also called directly, which pins their edge cases
 * without a whole document around them.
 */
#include "internal/tools/collab/canvas_tool.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

// Builds a new tool for each call, so no row can depend on an earlier one, and keeps only the tool
// result of what Execute answers.
ToolResult Canvas(std::string input) {
  return NewCanvasTool()->Execute(base::Background(), ToolCall{.ID = "c", .Input = base::RawJSON(std::move(input))}).result;
}

// Joins n copies of s; the count is in copies, not bytes, so 201 copies of a three-byte character
// give 603 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Gives a JSON array of n valid options: for n = 2, ids "o0" and "o1", both titled "T". The ids
// differ and the titles are filled in, so a row with the wrong number of options can fail on the
// count alone.
std::string Options(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"id":"o)") + std::to_string(i) + R"(","title":"T"})";
  return out + "]";
}

// The members of a valid comparison without the outer braces; a row puts "{" before it and its own
// members and "}" after it.
const std::string kBase = R"("mode":"verify","title":"T","baseline":{"caption":"a"},"candidate":{"caption":"b"})";

// Some inputs are wrong in two ways, and the message then fixes the order of the checks. The row
// with mode "nope" and a numeric canvas_id expects the canvas_id message, so that type check has
// to stay ahead of the mode check.
TEST(CanvasTool, RefusalsCarryTheFirstFailingCheck) {
  struct Row {
    std::string input;
    std::string message;
  };
  // One character over the title limit of 200 but 603 bytes long; together with the 200-character
  // title accepted further down it shows that the limit counts characters, not bytes.
  const std::string big_title = Repeat("中", 201);
  // Less obvious rows: a section without an id gets one from its position, so the second becomes
  // "s2" and collides with an explicit "s2" before it. The number 1e400 is valid JSON syntax but
  // too large for a double, and is refused like a non-number. Two headings with no text under them
  // yield no section at all. In the last row the markdown alone fills the byte limit, so the JSON
  // around it takes the input over.
  const std::vector<Row> rows = {
      {"[1]", "canvas input must be a JSON object"},
      {"not json", "canvas input must be a JSON object"},
      {R"({"title":"T"})", "Missing required parameter: mode"},
      {R"({"mode":"  ","title":"T"})", "Missing required parameter: mode"},
      {R"({"mode":"spec","title":7})", "Missing required parameter: title"},
      {R"({"mode":"spec","title":")" + big_title + R"("})", "title exceeds 200 characters"},
      {R"({"mode":"nope","title":"T","canvas_id":5})", "canvas_id must be a string"},
      {R"({"mode":"spec","title":"T","subtitle":[]})", "subtitle must be a string"},
      {R"({"mode":"Spec","title":"T"})", "Invalid mode: must be one of artboard, spec, whiteboard, verify"},
      // artboard
      {R"({"mode":"artboard","title":"T"})", "mode=artboard requires options array"},
      {R"({"mode":"artboard","title":"T","options":)" + Options(7) + "}", "mode=artboard requires between 2 and 6 options"},
      {R"({"mode":"artboard","title":"T","options":)" + Options(1) + "}", "mode=artboard requires between 2 and 6 options"},
      {R"({"mode":"artboard","title":"T","options":[1,2]})", "options[0] must be an object"},
      {R"({"mode":"artboard","title":"T","options":[{"id":"a","title":"x"},{"id":3,"title":"x"}]})", "options[1].id is required"},
      {R"({"mode":"artboard","title":"T","options":[{"id":"a","title":"x"},{"id":" a ","title":"x"}]})", "duplicate option id: a"},
      {R"({"mode":"artboard","title":"T","options":[{"id":"a"},{"id":"b","title":"x"}]})", "options[0].title is required"},
      {R"({"mode":"artboard","title":"T","options":[{"id":"a","title":"x","summary":1},{"id":"b","title":"x"}]})", "options[0].summary must be a string"},
      // spec
      {R"({"mode":"spec","title":"T"})", "mode=spec requires either sections or markdown"},
      {R"({"mode":"spec","title":"T","markdown":3})", "markdown must be a string"},
      {R"({"mode":"spec","title":"T","sections":{}})", "sections must be an array"},
      {R"({"mode":"spec","title":"T","sections":[]})", "sections must contain at least 1 section"},
      {R"({"mode":"spec","title":"T","sections":[{"content":" "}]})", "sections[0].content is required"},
      {R"({"mode":"spec","title":"T","sections":[{"content":"a","id":"s2"},{"content":"b"}]})", "duplicate section id: s2"},
      {R"({"mode":"spec","title":"T","sections":[{"content":"a","heading":false}]})", "sections[0].heading must be a string"},
      {R"({"mode":"spec","title":"T","markdown":"# A\n## B"})", "mode=spec markdown produced no readable sections"},
      {R"({"mode":"spec","title":"T","markdown":")" + Repeat("p\\n\\n", 101) + R"("})", "markdown produces 101 sections, exceeding maximum of 100"},
      // whiteboard
      {R"({"mode":"whiteboard","title":"T","nodes":[]})", "mode=whiteboard requires at least 1 node"},
      {R"({"mode":"whiteboard","title":"T","nodes":"x"})", "mode=whiteboard requires nodes array"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":"1","y":2}]})", "nodes[0] requires numeric x and y coordinates"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1e400,"y":2}]})", "nodes[0] requires numeric x and y coordinates"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1,"y":2},{"id":"a","title":"B","x":1,"y":2}]})", "duplicate node id: a"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1,"y":2,"sticky":"yes"}]})", "nodes[0].sticky must be a boolean"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1,"y":2}],"edges":[{"from":"a","to":"b"}]})", "edges[0] references unknown node id (a -> b)"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1,"y":2}],"edges":[{"from":"a"}]})", "edges[0] requires from and to node ids"},
      {R"({"mode":"whiteboard","title":"T","nodes":[{"id":"a","title":"A","x":1,"y":2}],"edges":{}})", "edges must be an array"},
      // verify
      {R"({"mode":"verify","title":"T","candidate":{"caption":"b"}})", "mode=verify requires baseline object"},
      {R"({"mode":"verify","title":"T","baseline":{"title":"only"},"candidate":{"caption":"b"}})", "baseline requires at least one of html, imageUrl, or caption"},
      {R"({"mode":"verify","title":"T","baseline":{"caption":"a"},"candidate":{"html":"  "}})", "candidate requires at least one of html, imageUrl, or caption"},
      {R"({"mode":"verify","title":"T","baseline":{"caption":1},"candidate":{"caption":"b"}})", "baseline.caption must be a string"},
      {R"({"mode":"verify","title":"T","baseline":{"imageUrl":"//evil.example/x.png"},"candidate":{"caption":"b"}})", "baseline.imageUrl uses an unsupported URL scheme"},
      {R"({"mode":"verify","title":"T","baseline":{"imageUrl":"javascript:alert"},"candidate":{"caption":"b"}})", "baseline.imageUrl uses an unsupported URL scheme"},
      {"{" + kBase + R"(,"pins":[{"x":100.5,"y":0,"note":"n"}]})", "pins[0] x and y must be numbers between 0 and 100"},
      {"{" + kBase + R"(,"pins":[{"x":1,"y":1,"note":""}]})", "pins[0].note is required"},
      {"{" + kBase + R"(,"pins":"x"})", "pins must be an array"},
      {R"({"mode":"spec","title":"T","markdown":")" + std::string(kCanvasMaxBytes, 'a') + R"("})", "canvas input exceeds 250000 UTF-8 bytes"},
  };
  for (const Row& row : rows) {
    const ToolResult r = Canvas(row.input);
    // The input is cut to 120 bytes in the failure output because the longest row is over 250000
    // bytes.
    EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << row.input.substr(0, 120);
    EXPECT_EQ(AsText(r), row.message) << row.input.substr(0, 120);
    // A refusal carries its message in the text only; the details stay empty, so a reader of the
    // details finds no half-made document there.
    EXPECT_TRUE(r.Details.str().empty());
  }
}

// The expected texts have their keys in alphabetical order at every level, whatever order the
// input used, and must match byte for byte.
TEST(CanvasTool, DocumentsAreNormalised) {
  struct Row {
    std::string input;
    std::string text;
  };
  // What is dropped and what is kept differs by member: a false sticky, a null description and an
  // empty pins list vanish, while whiteboard edges are written even when empty. A tag is trimmed
  // but html keeps its blanks. Of two headings in a row the later one names the section. Pin ids
  // follow the position, so the third pin is "p3" although the second brought its own id "q".
  const std::vector<Row> rows = {
      {R"({"mode":" whiteboard ","title":" T ","canvas_id":" c1 ","subtitle":"<b>&","nodes":[{"id":"a","title":"A","x":10,"y":0.5,"sticky":false},{"id":"b","title":"B","x":-1,"y":2,"sticky":true,"type":" t "}]})",
       R"({"canvas_id":"c1","edges":[],"mode":"whiteboard","nodes":[{"id":"a","title":"A","x":10,"y":0.5},{"id":"b","sticky":true,"title":"B","type":"t","x":-1,"y":2}],"subtitle":"<b>&","title":"T","version":1})"},
      {R"({"mode":"artboard","title":"T","canvas_id":"c","options":[{"id":"a","title":"x","html":"  ","tag":" hot "},{"id":"b","title":"y","description":null}]})",
       R"({"canvas_id":"c","mode":"artboard","options":[{"html":"  ","id":"a","tag":"hot","title":"x"},{"id":"b","title":"y"}],"title":"T","version":1})"},
      {R"({"mode":"spec","title":"T","canvas_id":"c","markdown":"# One\n# Two\ntext"})",
       R"({"canvas_id":"c","markdown":"# One\n# Two\ntext","mode":"spec","sections":[{"content":"text","heading":"Two","id":"s1"}],"title":"T","version":1})"},
      {R"({"mode":"spec","title":"T","canvas_id":"c","sections":[{"content":" a ","heading":" H "},{"content":"b","id":"x"}]})",
       R"({"canvas_id":"c","mode":"spec","sections":[{"content":"a","heading":"H","id":"s1"},{"content":"b","id":"x"}],"title":"T","version":1})"},
      {R"({"mode":"verify","title":"T","canvas_id":"c","baseline":{"imageUrl":" HTTPS://x/a.png ","title":" B "},"candidate":{"imageUrl":"/local.png"},"pins":[{"x":100,"y":0,"note":"n"},{"x":1,"y":2,"note":"m","id":" q "},{"x":3,"y":4,"note":"o"}]})",
       R"({"baseline":{"imageUrl":"HTTPS://x/a.png","title":"B"},"candidate":{"imageUrl":"/local.png"},"canvas_id":"c","mode":"verify","pins":[{"id":"p1","note":"n","x":100,"y":0},{"id":"q","note":"m","x":1,"y":2},{"id":"p3","note":"o","x":3,"y":4}],"title":"T","version":1})"},
      {"{" + kBase + R"(,"canvas_id":"c","pins":[]})",
       R"({"baseline":{"caption":"a"},"candidate":{"caption":"b"},"canvas_id":"c","mode":"verify","title":"T","version":1})"},
  };
  for (const Row& row : rows) {
    const ToolResult r = Canvas(row.input);
    // On failure this prints the answered text, which then holds the refusal message and tells
    // which check stopped the row.
    EXPECT_EQ(r.Outcome.Kind, kOutcomeSuccess) << AsText(r);
    EXPECT_EQ(AsText(r), row.text);
  }
  // The details escape markup characters; the text does not.
  const ToolResult r = Canvas(rows[0].input);
  EXPECT_NE(r.Details.str().find(R"("subtitle":"\u003cb\u003e\u0026")"), std::string::npos) << r.Details.str();
}

TEST(CanvasTool, TitlesIdsAndSizeLimits) {
  // 200 characters in 600 bytes, exactly at the title limit, must still pass.
  const ToolResult wide = Canvas(R"({"mode":"spec","title":")" + Repeat("中", 200) + R"(","markdown":"x"})");
  EXPECT_EQ(wide.Outcome.Kind, kOutcomeSuccess) << AsText(wide);
  // A blank, a null and a missing canvas_id all have to lead to a generated one. Each fragment
  // brings its own trailing comma, so the input stays valid JSON even for the empty fragment.
  for (std::string id : {R"("canvas_id":"   ",)", R"("canvas_id":null,)", ""}) {
    const std::string text = AsText(Canvas("{" + id + R"("mode":"spec","title":"T","markdown":"x"})"));
    const auto at = text.find(R"("canvas_id":"canvas-)");
    ASSERT_NE(at, std::string::npos) << text;
    // The searched prefix is 20 characters long, so these nine are the eight digits and the
    // closing quote. The first character that is no hex digit must be at index 8, which rules out
    // shorter and longer ids as well as upper-case digits.
    const std::string hex = text.substr(at + 20, 9);
    EXPECT_EQ(hex.back(), '"');
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 8u) << hex;
  }
  // Exactly at the input cap is read; the document made from it is then too big to hand out.
  std::string input = R"({"mode":"spec","title":"T","markdown":")";
  const std::string tail = R"("})";
  // The opening text takes 39 bytes and the tail 2, so 249959 letters fill the input to exactly
  // 250000 bytes.
  input += std::string(kCanvasMaxBytes - input.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(input.size(), kCanvasMaxBytes);
  // The message says "payload", not "input": the input check passed and the output check refused.
  // The document repeats the text in both markdown and the section content, which makes it about
  // twice as long as the input.
  EXPECT_EQ(AsText(Canvas(input)), "canvas payload exceeds 250000 UTF-8 bytes");
}

TEST(CanvasTool, MarkdownSplitter) {
  struct Row {
    std::string markdown;
    std::string sections;
  };
  // The edge cases here: a heading needs no space after "#", but "###" with no text is ordinary
  // content. Carriage returns are dropped. Inside a fence neither "#" nor a blank line has a
  // meaning, an unclosed fence runs to the end, and text directly after a closing fence stays in
  // the same section. Headings without a paragraph give an empty list.
  const std::vector<Row> rows = {
      {"para\n\n# Head\nbody\n\nlast", R"([{"content":"para","id":"s1"},{"content":"body","heading":"Head","id":"s2"},{"content":"last","id":"s3"}])"},
      {"#Tight\ntext\r\nmore", R"([{"content":"text\nmore","heading":"Tight","id":"s1"}])"},
      {"###\nbody", R"([{"content":"###\nbody","id":"s1"}])"},
      {"```\n# not\n\nkept\n```\nafter", R"([{"content":"```\n# not\n\nkept\n```\nafter","id":"s1"}])"},
      {"```\nopen\n\n# x", R"([{"content":"```\nopen\n\n# x","id":"s1"}])"},
      {"# A\n\n\n# B\n", "[]"},
  };
  for (const Row& row : rows) EXPECT_EQ(LegacyJSON(splitMarkdownToSpecSections(row.markdown)), row.sections) << row.markdown;
}

TEST(CanvasTool, ImageURLs) {
  // An empty address passes, the scheme may be in upper case and blanks around a path are ignored.
  for (std::string_view ok : {"", "https://a/b.png", "HTTP://a", "data:image/png;base64,AA", " /img/x.png ", "/"}) {
    EXPECT_TRUE(isSafeCanvasImageURL(ok)) << ok;
  }
  // "//host/x" starts with a slash yet names another host, and "data:text/html,x" shows that data:
  // is accepted for images only. A relative path without a leading slash is refused too.
  for (std::string_view bad : {"//host/x", "img/x.png", "javascript:alert", "file:///etc/passwd", "data:text/html,x", "ftp://a"}) {
    EXPECT_FALSE(isSafeCanvasImageURL(bad)) << bad;
  }
}

// Pins the name, the side-effect class and the user's control over the tool, which other code may
// look up by these exact strings.
TEST(CanvasTool, SpecComesFromTheManifest) {
  const ToolSpec spec = NewCanvasTool()->Spec();
  EXPECT_EQ(spec.Name, "canvas");
  EXPECT_EQ(spec.SideEffect, "read_only");
  EXPECT_TRUE(BuiltinUserControllable("canvas"));
}

}  // namespace
}  // namespace molvek::tools
