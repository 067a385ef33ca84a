/*
 * Runs whole calls through Execute and calls the exported checkers directly where a bound is
 * easier to reach that way. Small builders assemble the JSON text of components, messages and
 * calls, so a table row shows little beyond what it tests. Error messages are compared in full,
 * which also fixes which check answers first when several could. The later tests cover the
 * serialised document, the nesting and pointer limits, and where the schema comes from.
 */
#include "internal/tools/collab/widget_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kCatalog = "https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json";
// Repeats the tool's own text, which sits in an unnamed namespace and cannot be used from here, so
// a change of wording must be made in both places.
constexpr std::string_view kInvalid =
    "Invalid A2UI 1.0 payload: follow show_widget type=a2ui schema; functions, extensions, unsafe paths, and depth "
    ">32 are forbidden";

// Uses a new tool for each call. The input is passed on as raw text and need not be valid JSON,
// which the "not json" row depends on.
ToolResult Widget(std::string input) {
  return NewShowWidgetTool()->Execute(base::Background(), ToolCall{.ID = "w", .Input = base::RawJSON(std::move(input))}).result;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Text is the non-interactive leaf, while Field and Check build interactive ones. The builders
// insert ids without escaping, so ids must not contain quotes or backslashes.
std::string Text(std::string_view id) { return R"({"component":"Text","id":")" + std::string(id) + R"(","text":"hi"})"; }
std::string Field(std::string_view id) { return R"({"component":"TextField","id":")" + std::string(id) + R"(","label":"L"})"; }
std::string Check(std::string_view id) {
  return R"({"component":"CheckBox","id":")" + std::string(id) + R"(","label":"L","value":true})";
}
// A non-interactive level with a single child, used to put distance between a Button and an
// interactive descendant, or to make a reference that is cyclic or does not resolve.
std::string Card(std::string_view id, std::string_view child) {
  return R"({"component":"Card","id":")" + std::string(id) + R"(","child":")" + std::string(child) + R"("})";
}
// The id is fixed to root, so the surface meets the root rule without a further component, but one
// message can hold only one of these.
std::string Button(std::string_view child) {
  return R"({"component":"Button","id":"root","child":")" + std::string(child) + R"(","action":{"event":{"name":"go"}}})";
}
// Uses the children list, so together with Card both ways of referring to a component are
// exercised.
std::string Column(std::string_view id, const std::vector<std::string>& children) {
  std::string list;
  for (const std::string& c : children) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return R"({"component":"Column","id":")" + std::string(id) + R"(","children":[)" + list + "]}";
}
std::string Create(std::string_view surface, const std::vector<std::string>& components) {
  return R"({"version":"1.0","createSurface":{"surfaceId":")" + std::string(surface) + R"(","catalogId":")" +
         std::string(kCatalog) + R"(","components":[)" + Join(components) + "]}}";
}
// The body must be a complete JSON value, since it is inserted as it stands.
std::string Op(std::string_view op, std::string_view body) {
  return R"({"version":"1.0",")" + std::string(op) + R"(":)" + std::string(body) + "}";
}
// The title is filled in because an a2ui call without one fails the schema; rows about the title
// write out the call by hand.
std::string A2UI(const std::vector<std::string>& messages) {
  return R"({"type":"a2ui","title":"T","messages":[)" + Join(messages) + "]}";
}
// A chain root -> c1 -> ... of n Columns in all.
std::vector<std::string> Chain(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    const std::string id = i == 0 ? "root" : "c" + std::to_string(i);
    // The last Column has an empty list, so all references resolve: Chain(3) is root -> c1 -> c2.
    out.push_back(i + 1 < n ? Column(id, {"c" + std::to_string(i + 1)}) : Column(id, {}));
  }
  return out;
}

TEST(ShowWidgetTool, EdgeTable) {
  struct Row {
    std::string input;
    std::string message;  // empty: accepted
  };
  std::vector<std::string> ten;
  // Ten surfaces are exactly the limit; s10 below is the eleventh.
  for (int i = 0; i < 10; ++i) ten.push_back(Create("s" + std::to_string(i), {Text("root")}));
  std::vector<std::string> eleven = ten;
  eleven.push_back(Create("s10", {Text("root")}));
  std::vector<std::string> many;  // 201 definitions, none of the messages above 200
  for (int i = 0; i < 201; ++i) many.push_back(i == 0 ? Text("root") : Text("t" + std::to_string(i)));
  // Splits the definitions into 150 and 51. A single list of 201 would fail the 200-entry list
  // bound with the general payload error and never reach the count of definitions.
  const std::vector<std::string> first(many.begin(), many.begin() + 150), rest(many.begin() + 150, many.end());
  // Limits are tested on both sides, as with 10 and 11 surfaces or chains of 40 and 41. The row
  // that deletes and recreates s shows that an id stays used, and the one that turns a TextField
  // root into a Text shows that redefinition in a later message is allowed.
  const std::vector<Row> rows = {
      {"not json", "Missing required parameter: type"},
      {R"({"type":5})", "Missing required parameter: type"},
      {R"({"type":"SVG","title":"","code":""})", "Use type=a2ui with messages, or html/svg/mermaid/react with code"},
      {R"({"type":" svg","title":"","code":""})", "Use type=a2ui with messages, or html/svg/mermaid/react with code"},
      {R"({"type":"a2ui","code":null})", "type=a2ui accepts messages, not code"},
      {R"({"type":"svg","title":"t","code":"c","messages":null})", "Use type=a2ui with messages, or html/svg/mermaid/react with code"},
      {R"({"type":"svg","title":"","code":""})", ""},
      {R"({"type":"react","code":"x"})", "Missing required parameter: title"},
      {R"({"type":"html","title":"t","code":1})", "Missing required parameter: code"},
      {R"({"type":"a2ui","messages":[)" + Create("s", {Text("root")}) + "]}", std::string(kInvalid)},
      {R"({"type":"a2ui","title":")" + std::string(201, 'x') + R"(","messages":[)" + Create("s", {Text("root")}) + "]}",
       std::string(kInvalid)},
      {A2UI({Create("s", {Text("root")})}), ""},
      {A2UI({Op("updateComponents", R"({"surfaceId":"old","components":[]})")}),
       "Create the surface in this call before updating or deleting it"},
      {A2UI({Op("deleteSurface", R"({"surfaceId":"old"})")}), "Create the surface in this call before updating or deleting it"},
      {A2UI(ten), ""},
      {A2UI(eleven), "A2UI requires unique surface IDs and at most 10 surfaces per call"},
      {A2UI({Create("s", {Text("root")}), Op("deleteSurface", R"({"surfaceId":"s"})"), Create("s", {Text("root")})}),
       "A2UI requires unique surface IDs and at most 10 surfaces per call"},
      {A2UI({Create("s", {Button("t"), Text("t")})}), ""},
      {A2UI({Create("s", {Button("f"), Field("f")})}), "A2UI Button descendants must not contain interactive components"},
      {A2UI({Create("s", {Button("c"), Card("c", "x"), Check("x")})}),
       "A2UI Button descendants must not contain interactive components"},
      {A2UI({Create("s", Chain(40))}), ""},
      {A2UI({Create("s", Chain(41))}), "A2UI component chains must not exceed 40 levels including the root"},
      {A2UI({Create("s", {Card("root", "root")})}), "A2UI component references must be acyclic"},
      {A2UI({Create("s", {Text("root"), Card("lone", "missing")})}), "A2UI component references must resolve"},
      {A2UI({Create("s", {Text("root"), Text("root")})}), "Duplicate component id in one message"},
      {A2UI({Create("s", {Field("root")}), Op("updateComponents", R"({"surfaceId":"s","components":[)" + Text("root") + "]}")}),
       ""},
      {A2UI({Create("s", {Text("other")})}), "A2UI surface requires root"},
      {A2UI({Create("s", {Text("root")}), Op("updateDataModel", R"({"surfaceId":"s","path":"/a","value":{"call":1}})")}),
       std::string(kInvalid)},
      {A2UI({Create("s", {R"({"component":"Text","id":"root","text":{"@path":"/a/__proto__"}})"})}), std::string(kInvalid)},
      {A2UI({Create("s", {R"({"component":"Text","id":"root","text":{"@path":"/a~1b/~0c"}})"})}), ""},
      {A2UI({Create("s", {Text("root")}), Op("updateDataModel", R"({"surfaceId":"s","path":"/x/constructor","value":1})")}),
       "Invalid data model JSON Pointer"},
      {A2UI({Create("s", {Text("root")}), Op("updateDataModel", R"({"surfaceId":"s","path":"/~0constructor","value":1})")}),
       ""},
      {A2UI({Create("s", first), Op("updateComponents", R"({"surfaceId":"s","components":[)" + Join(rest) + "]}")}),
       "A2UI exceeds 200 component definitions"},
      {A2UI({Create("s", {Text("root")}), Op("deleteSurface", R"({"surfaceId":"s"})")}), ""},
      {A2UI({R"({"version":"1.0","createSurface":{"surfaceId":"s","catalogId":"https://a2ui.org/other.json"}})"}),
       std::string(kInvalid)},
      {A2UI({Create("s", {R"({"component":"Text","id":"root","text":"x","onClick":"f"})"})}), std::string(kInvalid)},
  };
  for (const Row& row : rows) {
    const ToolResult r = Widget(row.input);
    // Shortened because some rows carry well over a hundred components.
    const std::string label = row.input.substr(0, 160);
    if (row.message.empty()) {
      // The tool's text is printed as well, since on an unexpected failure it names the check that
      // refused the input.
      EXPECT_EQ(r.Outcome.Kind, kOutcomeSuccess) << label << "\n" << AsText(r);
    } else {
      EXPECT_EQ(r.Outcome.Kind, kOutcomeToolFailure) << label;
      EXPECT_EQ(AsText(r), row.message) << label;
    }
  }
}

TEST(ShowWidgetTool, DocumentsKeepTheInput) {
  const ToolResult svg = Widget(R"({"type":"svg","title":" <T> ","code":"<svg>&</svg>"})");
  EXPECT_EQ(AsText(svg), R"({"code":"<svg>&</svg>","title":" <T> ","type":"svg"})");
  EXPECT_EQ(svg.Details.str(), R"({"code":"\u003csvg\u003e\u0026\u003c/svg\u003e","title":" \u003cT\u003e ","type":"svg"})");
  // Numbers keep their value but not their spelling: 1.50 comes back as 1.5 and 1E2 as 100.0.
  const ToolResult a2ui = Widget(A2UI({Create("s", {R"({"component":"Slider","id":"root","max":1.50,"value":1E2})"})}));
  ASSERT_EQ(a2ui.Outcome.Kind, kOutcomeSuccess) << AsText(a2ui);
  EXPECT_EQ(AsText(a2ui), R"({"messages":[{"createSurface":{"catalogId":")" + std::string(kCatalog) +
                              R"(","components":[{"component":"Slider","id":"root","max":1.5,"value":100.0}],"surfaceId":"s"},"version":"1.0"}],"title":"T","type":"a2ui"})");
}

TEST(ShowWidgetTool, SafetyBounds) {
  // A value 33 levels below the payload fails whatever it is: messages sits one level down.
  auto nested = [](int levels) {
    // Wraps the number in the given count of lists, so two levels give [[1]].
    std::string v = "1";
    for (int i = 0; i < levels; ++i) v = "[" + v + "]";
    return v;
  };
  auto payload = [&](int levels) {
    auto v = DecodeJSONValue(R"({"title":"T","messages":)" + nested(levels) + "}");
    return std::move(*v);
  };
  // The outermost list is at depth 1, so 31 lists put the number at depth 32, the last one
  // allowed; one more list moves it to 33.
  EXPECT_TRUE(a2uiSafeJSON(payload(31), 0));
  EXPECT_FALSE(a2uiSafeJSON(payload(32), 0));
  // Any key starting with @ is refused unless it is @path, whatever its value.
  EXPECT_FALSE(a2uiSafeJSON(*DecodeJSONValue(R"({"@id":1})"), 0));
  EXPECT_FALSE(a2uiSafeJSON(*DecodeJSONValue(R"({"a":{"functionCall":{}}})"), 0));
  EXPECT_TRUE(a2uiSafeJSON(*DecodeJSONValue(R"({"@path":""})"), 0));
  // "/" holds one empty segment, "/~01" decodes to "~1" and not to a slash, and "/proto" shows
  // that only whole segments are matched.
  for (std::string_view ok : {"", "/", "/a/b", "/~01", "/proto"}) EXPECT_TRUE(a2uiValidPath(ok)) << ok;
  // The first lacks the leading slash. In the last, the escaped slash is a segment of its own and
  // the check still goes on to the one after it.
  for (std::string_view bad : {"a", "/prototype", "/a/~1/__proto__"}) EXPECT_FALSE(a2uiValidPath(bad)) << bad;

  // The size check comes before the schema: a long title fails with the size message.
  const std::string huge = R"({"type":"a2ui","title":")" + std::string(kA2UIMaxBytes, 'x') + R"(","messages":[]})";
  EXPECT_EQ(AsText(Widget(huge)), "A2UI input exceeds 200000 UTF-8 bytes");
}

TEST(ShowWidgetTool, SchemaIsTheRenderManifests) {
  const JSONMap& schema = a2uiInputSchema();
  // Equal addresses show that both calls return the same decoded object and not a fresh copy.
  EXPECT_EQ(&schema, &a2uiInputSchema());
  EXPECT_TRUE(schema.contains("$defs"));
  // The tool advertises the show_widget manifest but validates against render_a2ui, so this checks
  // that the advertised schema names the catalog which the accepted rows use.
  EXPECT_NE(LoadBuiltinManifests().find("show_widget")->second.InputSchema.str().find(kCatalog), std::string::npos);
  EXPECT_EQ(NewShowWidgetTool()->Spec().Name, "show_widget");
}

}  // namespace
}  // namespace molvek::tools
