/*
 * Fixes the JSON forms of tool contents, results, specs, calls and descriptors, along with the
 * defaults filled in for side effects and schemas. Most tests build a value, encode it through the
 * JSON helper and compare the exact text, so field order and left-out fields count. Some decode
 * the text again to show which fields survive. The last test passes an update callback through a
 * context.
 */
#include "internal/tools/tool.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <cmath>
#include <map>

namespace molvek::tools {
namespace {

// A value that cannot be encoded fails the test and gives an empty string, so the caller's
// comparison still runs.
std::string JSON(const auto& v) {
  auto text = base::ToJSON(v);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

TEST(ToolContentTest, OwnEncodedForm) {
  struct Case {
    ToolContent in;
    std::string_view want;
  };
  // There are two written shapes. The exact type image writes data and media_type; the other types
  // here, including the empty one and Image with a capital, are written as text. Fields of the
  // other shape are dropped.
  const Case cases[] = {
      {{"text", "hi", "dropped", "dropped"}, R"({"type":"text","text":"hi"})"},
      {{"", "", "", ""}, R"({"type":"text","text":""})"},
      {{"Image", "t", "AAAA", "image/png"}, R"({"type":"text","text":"t"})"},
      {{"image", "dropped", "", ""}, R"({"type":"image","data":"","media_type":""})"},
      {{"image", "", "AAAA", "image/png"}, R"({"type":"image","data":"AAAA","media_type":"image/png"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSON(c.in), c.want);

  // Decoding drops nothing: an image keeps a text that encoding would leave out.
  auto decoded = base::FromJSON<ToolContent>(R"({"type":"image","text":"t","data":"d","media_type":"m"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Type, "image");
  EXPECT_EQ(decoded->Text, "t");
  EXPECT_EQ(decoded->Data, "d");
  EXPECT_EQ(decoded->MediaType, "m");
}

TEST(ToolResultTest, EncodedForms) {
  EXPECT_EQ(JSON(ToolResult{}), R"({"content":null,"outcome":{"kind":""}})");
  EXPECT_EQ(JSON(TextResult("ok")), R"({"content":[{"type":"text","text":"ok"}],"outcome":{"kind":"success"}})");
  EXPECT_EQ(JSON(PolicyBlockedResult("{}", "policy_deny", "no")),
            R"({"content":[{"type":"text","text":"{}"}],"outcome":{"kind":"policy_blocked","source":"policy_deny","reason":"no"}})");
  // An unknown exit code is written as null, which keeps it apart from exit code 0 below.
  EXPECT_EQ(JSON(ProcessExitResult({}, std::nullopt)),
            R"({"content":null,"outcome":{"kind":"process_exit","exit_code":null,"recovery":{"kind":"after_correction"}}})");
  ToolResult r = ProcessExitResult({ToolContent{"text", "out", "", ""}}, 0);
  r.Details = base::RawJSON(R"({"a":1})");
  // Neither this flag nor the terminal error reaches the JSON, so the decoded copy below has the
  // flag off again.
  r.HostFailure = true;
  r.TerminalError = "never written";
  EXPECT_EQ(JSON(r),
            R"({"content":[{"type":"text","text":"out"}],"details":{"a":1},"outcome":{"kind":"process_exit","exit_code":0,"recovery":{"kind":"after_correction"}}})");
  EXPECT_TRUE(IsError(r));

  auto back = base::FromJSON<ToolResult>(JSON(r));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Content.size(), 1u);
  EXPECT_EQ(back->Details, R"({"a":1})");
  // The decoded exit code is compared as text, not as a number.
  EXPECT_EQ(back->Outcome.ExitCode, "0");
  EXPECT_FALSE(back->HostFailure);
}

TEST(ToolResultTest, ConstructorsAndPredicates) {
  struct Case {
    ToolResult r;
    std::string_view kind;
    bool error;
  };
  // Of the kinds here, success and the empty kind of a default result are the two that do not
  // count as errors.
  const Case cases[] = {
      {TextResult("a"), "success", false},
      {ErrorResult("a"), "tool_failure", true},
      {UnknownResult("a"), "unknown", true},
      {PolicyBlockedResult("a", "s", "r"), "policy_blocked", true},
      {ProcessExitResult({}, 3), "process_exit", true},
      {ToolResult{}, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.r.Outcome.Kind, c.kind);
    EXPECT_EQ(IsError(c.r), c.error) << c.kind;
    EXPECT_TRUE(c.r.Details.empty());
  }
  EXPECT_EQ(ErrorResult("boom").Content.size(), 1u);
  EXPECT_EQ(AsText(ErrorResult("boom")), "boom");
}

TEST(ToolResultTest, AsTextSkipsImages) {
  ToolResult r;
  // The middle item has a text but is an image, so it is skipped and leaves no blank line. The
  // last item has an empty type and counts as text.
  r.Content = {{"text", "a", "", ""}, {"image", "hidden", "AAAA", "image/png"}, {"", "b", "", ""}};
  EXPECT_EQ(AsText(r), "a\nb");
  EXPECT_EQ(AsText(ToolResult{}), "");
}

TEST(ToolResultTest, WithDetails) {
  const ToolResult base = TextResult("x");
  // WithDetails answers a changed copy and leaves its object alone. Map keys come out sorted, and
  // the HTML characters are escaped.
  const ToolResult with = base.WithDetails(std::map<std::string, std::string>{{"b", "<&>"}, {"a", "1"}});
  EXPECT_EQ(with.Details, R"({"a":"1","b":"\u003c\u0026\u003e"})");
  EXPECT_TRUE(base.Details.empty());

  // A value that cannot be encoded, or none, leaves the details in place.
  EXPECT_EQ(with.WithDetails(std::nan("")).Details, with.Details);
  // An empty optional counts as no value, while one holding 5 replaces the earlier details.
  EXPECT_EQ(with.WithDetails(std::optional<int>()).Details, with.Details);
  EXPECT_EQ(with.WithDetails(std::optional<int>(5)).Details, "5");
}

TEST(ToolSpecTest, EffectiveSideEffectAndJSON) {
  // A side effect that is set wins over the Write flag; with none set, Write gives write, and
  // otherwise the tool is read_only.
  EXPECT_EQ(EffectiveSideEffect(ToolSpec{}), "read_only");
  EXPECT_EQ(EffectiveSideEffect(ToolSpec{.Write = true}), "write");
  EXPECT_EQ(EffectiveSideEffect(ToolSpec{.Write = true, .SideEffect = "execute"}), "execute");

  // Name, description and input_schema are written even when the description is empty; the other
  // fields appear when they are set.
  EXPECT_EQ(JSON(ToolSpec{.Name = "n", .InputSchema = base::RawJSON("{}")}),
            R"({"name":"n","description":"","input_schema":{}})");
  ToolSpec full{.Name = "n", .Description = "d", .InputSchema = base::RawJSON(R"({"type":"object"})"), .Write = true,
                .SideEffect = "write", .Deferred = true, .Tags = {"t"}, .PromptSnippet = "s",
                .PromptGuidelines = {"g"}};
  EXPECT_EQ(JSON(full),
            R"({"name":"n","description":"d","input_schema":{"type":"object"},"write":true,"side_effect":"write","deferred":true,"tags":["t"],"prompt_snippet":"s","prompt_guidelines":["g"]})");
  // The provider form replaces a null schema, even one with blanks around it, by the schema of an
  // object without properties.
  EXPECT_EQ(JSON(ToProviderSchema(ToolSpec{.Name = "n", .InputSchema = base::RawJSON(" null ")})),
            R"({"name":"n","description":"","input_schema":{"type":"object","properties":{}}})");
}

TEST(ToolCallTest, JSON) {
  // The owner is not written, and the input loses its inner blank. The execution ID is written
  // once it is set.
  ToolCall call{.ID = "c1", .OwnerID = "req", .Name = "read", .Input = base::RawJSON(R"({"a": 1})")};
  EXPECT_EQ(JSON(call), R"({"id":"c1","name":"read","input":{"a":1}})");
  call.ExecutionID = "ex";
  EXPECT_EQ(JSON(call), R"({"id":"c1","execution_id":"ex","name":"read","input":{"a":1}})");
}

TEST(ToolDescriptorTest, ToSpec) {
  struct Case {
    std::string_view json;
    bool write;
    std::string_view side_effect;
    std::string_view schema;
  };
  // Write and side effect fill each other in when one is missing, but an explicit false stays
  // false even beside the side effect write. A non-null input_schema wins over parameters, and the
  // chosen schema gets sorted keys and short numbers: 1.0 becomes 1.
  const Case cases[] = {
      {R"({"name":"t","write":false,"side_effect":"write"})", false, "write", R"({"type":"object","properties":{}})"},
      {R"({"name":"t"})", false, "read_only", R"({"type":"object","properties":{}})"},
      {R"({"name":"t","side_effect":"write"})", true, "write", R"({"type":"object","properties":{}})"},
      {R"({"name":"t","write":true})", true, "write", R"({"type":"object","properties":{}})"},
      {R"({"name":"t","input_schema":null,"parameters":{"b":1,"a":2}})", false, "read_only", R"({"a":2,"b":1})"},
      {R"({"name":"t","input_schema":{"z":[],"y":1.0},"parameters":{"a":2}})", false, "read_only", R"({"y":1,"z":[]})"},
  };
  for (const Case& c : cases) {
    auto d = base::FromJSON<ToolDescriptor>(c.json);
    ASSERT_TRUE(d) << d.error().Message();
    const ToolSpec s = ToSpec(*d);
    EXPECT_EQ(s.Write, c.write) << c.json;
    EXPECT_EQ(s.SideEffect, c.side_effect) << c.json;
    EXPECT_EQ(s.InputSchema, c.schema) << c.json;
  }
  // A blank raw schema (the word null with blanks) falls through to the parameters.
  ToolDescriptor d{.Name = "t", .InputSchema = base::RawJSON("  null "), .Parameters = base::RawJSON(" {} ")};
  EXPECT_EQ(EffectiveSchema(d), "{}");
  // With neither schema nor parameters left, the default object schema is used.
  d.Parameters = base::RawJSON();
  EXPECT_EQ(EffectiveSchema(d), R"({"type":"object","properties":{}})");
}

TEST(ToolDescriptorTest, JSONRoundTrip) {
  // The explicit false for write must survive the round trip, since a missing write would be
  // derived from the side effect.
  const std::string_view text =
      R"({"name":"h","description":"d","input_schema":{},"write":false,"binding":{"type":"http","url":"https://x","headers":{"A":"1"},"timeout_sec":30}})";
  auto d = base::FromJSON<ToolDescriptor>(text);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_TRUE(d->Binding);
  EXPECT_EQ(d->Binding->TimeoutSec, 30);
  EXPECT_EQ(JSON(*d), text);
}

TEST(UpdateCallbackTest, CarriedByTheContext) {
  // A context without a callback gives a null pointer, so callers have to test it before calling.
  EXPECT_EQ(UpdateCallbackFrom(base::Background()), nullptr);
  std::vector<std::string> seen;
  // The callback keeps a reference to seen, which is declared first and so outlives the context.
  const base::Context ctx = WithUpdateCallback(base::Background(), [&](const ToolResult& r) { seen.push_back(AsText(r)); });
  const UpdateCallback* cb = UpdateCallbackFrom(ctx);
  ASSERT_NE(cb, nullptr);
  (*cb)(TextResult("partial"));
  EXPECT_EQ(seen, std::vector<std::string>{"partial"});
}

}  // namespace
}  // namespace molvek::tools
