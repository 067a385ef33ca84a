/*
 * Checks hook matching and running, the search for the last prompt, the exposure of deferred tools
 * and the JSON form of event values. The hook tests use stub handlers and a recorder that captures
 * the emitted events as text, so exact JSON fragments, field order included, are part of what they
 * pin down. The exposure tests follow a deferred tool from hidden to discovered, both live and
 * from a stored conversation. The event value tests cover key order, typed access and who owns
 * lent text.
 */
#include "internal/kernel/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/kernel/exposure.h"
#include "internal/kernel/kernel_test_util.h"

namespace molvek::kernel {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The rows cover trimming around the bar, case-sensitive names, a missing tool name, Stop ignoring
// its matcher, a padded star, and a phase mismatch that wins over an empty matcher.
TEST(HooksTest, Matching) {
  struct Case {
    std::string phase, matcher, hook_phase, tool;
    bool want;
  } cases[] = {
      {"PreToolUse", " read | write ", "PreToolUse", "write", true},
      {"PreToolUse", " read | write ", "PreToolUse", "Write", false},
      {"PreToolUse", "read", "PreToolUse", "other", false},
      {"SessionStart", "read", "SessionStart", "", true},
      {"Stop", "read", "Stop", "other", true},
      {"PreToolUse", " * ", "PreToolUse", "any", true},
      {"PostToolUse", "", "PreToolUse", "any", false},
  };
  for (const auto& c : cases) {
    HookSpec h;
    h.EventName = c.hook_phase;
    h.Matcher = c.matcher;
    EXPECT_EQ(h.matches(c.phase, c.tool), c.want) << c.phase << " " << c.matcher << " " << c.tool;
  }
}

// Three hooks share one phase: the first fails, the second blocks, and the third only counts its
// calls to prove that it was not reached.
TEST(HooksTest, RunnerReportsEachHandlerAndStopsAtTheFirstBlock) {
  Recorder rec;
  int third = 0;
  std::vector<HookSpec> hooks{
      Hook("Stop", [](const base::Context&, const HookEventInput&) -> HookHandlerResult {
        // An error with an unblocked output marks this run as failed but lets the next hook go
        // ahead.
        return {HookEventOutput{}, base::Error("handler broke")};
      }),
      Hook("Stop", [](const base::Context&, const HookEventInput&) -> HookHandlerResult { return Block("not yet", "plugin_x"); }),
      Hook("Stop", [&](const base::Context&, const HookEventInput&) -> HookHandlerResult {
        ++third;
        return HookEventOutput{};
      }),
  };
  hooks[1].PluginName = "px";
  hooks[1].Key = "k2";
  HookEventOutput out = RunHooks(base::Background(), hooks, {.Phase = "Stop"}, rec.Sink());
  EXPECT_TRUE(out.Blocked);
  EXPECT_EQ(out.Reason, "not yet");
  EXPECT_EQ(out.Source, "plugin_x");
  EXPECT_EQ(third, 0);
  // One entry comes from the error message. The other is the block reason, which the runner turns
  // into a warning when the handler supplied no entries of its own.
  ASSERT_EQ(out.Entries.size(), 2u);
  EXPECT_EQ(out.Entries[0].Kind, "error");
  EXPECT_EQ(out.Entries[1].Kind, "warning");
  EXPECT_THAT(rec.Names(), ElementsAre("hook.started", "hook.completed", "hook.started", "hook.completed"));
  auto started = rec.All("hook.started");
  auto completed = rec.All("hook.completed");
  EXPECT_THAT(started[0], HasSubstr(R"("key":"Stop","event_name":"Stop","handler_type":"declarative",)"
                                    R"("source_path":"memory://Stop","source":"runtime","status":"running")"));
  // An empty entries list is still written, whereas the unset completion time is omitted from the
  // started event.
  EXPECT_THAT(started[0], HasSubstr(R"("entries":[]})"));
  EXPECT_EQ(started[0].find("completed_at"), std::string::npos);
  EXPECT_THAT(completed[0], HasSubstr(R"("status":"failed")"));
  EXPECT_THAT(completed[0], HasSubstr(R"("entries":[{"kind":"error","text":"handler broke"}])"));
  // Setting Key changes the derived path as well, and a non-empty PluginName switches the source
  // to plugin.
  EXPECT_THAT(completed[1], HasSubstr(R"("key":"k2","event_name":"Stop","handler_type":"declarative",)"
                                      R"("source_path":"memory://k2","source":"plugin","plugin_name":"px","status":"blocked")"));
  EXPECT_THAT(completed[1], HasSubstr(R"("entries":[{"kind":"warning","text":"not yet"}])"));
  EXPECT_THAT(completed[1], HasSubstr(R"("duration_ms":)"));
}

TEST(HooksTest, LastUserPromptSkipsMessagesWithoutText) {
  provider::Message blocks;
  blocks.Role = "user";
  blocks.UserContent.IsBlocks = true;
  // Text blocks are trimmed and joined with a newline, and the blank one adds no empty line, so
  // the result is "a\nb".
  blocks.UserContent.Blocks = {{.Type = "text", .Text = " a "}, {.Type = "text", .Text = "  "}, {.Type = "text", .Text = "b"}};
  provider::Message image;
  image.Role = "user";
  image.UserContent.IsBlocks = true;
  image.UserContent.Blocks = {{.Type = "image"}};
  provider::Message reply;
  reply.Role = "assistant";
  // The search runs backwards: the image message has no text, the reply has the wrong role, so the
  // oldest message supplies the prompt.
  EXPECT_EQ(LastUserPrompt({blocks, reply, image}), "a\nb");
  EXPECT_EQ(LastUserPrompt({}), "");
}

TEST(ExposureTest, GuidelinesAndSchemas) {
  auto plain = EchoTool("plain");
  auto guided = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "guided", .PromptGuidelines = {"be careful"}},
      [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult(""); });
  // A tool without guidelines leaves the prompt untouched, with no empty heading added.
  EXPECT_EQ(SystemPromptWithToolGuidelines("base", {plain}), "base");
  EXPECT_EQ(SystemPromptWithToolGuidelines("base", {plain, guided}), "base\n\n# Tool guidelines\n  - be careful");

  // With no deferred tool in the list, tool_search is not added.
  ToolExposure none = ToolExposure::Prepare({plain}, "p", false, {});
  ASSERT_EQ(none.Schemas().size(), 1u);
  EXPECT_EQ(none.Lookup("tool_search"), nullptr);
  EXPECT_EQ(none.Schemas()[0].InputSchema.str(), R"({"type":"object"})");

  auto hidden = std::make_shared<FuncTool>(
      tools::ToolSpec{.Name = "hidden", .Description = "secret", .Deferred = true, .PromptSnippet = "never shown"},
      [](const base::Context&, const tools::ToolCall&) -> tools::ExecuteResult { return tools::TextResult(""); });
  // One deferred tool is enough to add tool_search. The two schemas are plain and tool_search;
  // hidden stays out, and its snippet does not reach the system prompt.
  ToolExposure ex = ToolExposure::Prepare({plain, hidden}, "p", false, {});
  auto schemas = ex.Schemas();
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[1].Name, "tool_search");
  EXPECT_EQ(ex.SystemPrompt(), "p");
  EXPECT_NE(ex.Lookup("hidden"), nullptr);  // callable by name before discovery

  // A failed search reveals nothing, even though its text names a tool that exists.
  ex.NoteResult("tool_search", tools::ErrorResult(R"({"matches":[{"name":"hidden"}]})"));
  EXPECT_TRUE(ex.Discovered().empty());
  // plain is not deferred, so it is no discovery, and the repeated hidden counts once. After that,
  // the schema of hidden is listed last.
  ex.NoteResult("tool_search", tools::TextResult(R"({"matches":[{"name":"plain"},{"name":"hidden"},{"name":"hidden"}]})"));
  EXPECT_THAT(ex.Discovered(), ElementsAre("hidden"));
  EXPECT_EQ(ex.Schemas().back().Name, "hidden");
}

// Discoveries are rebuilt by pairing each tool_search call with its result through the shared ID.
TEST(ExposureTest, RestoresDiscoveriesFromTheConversation) {
  auto hidden = EchoTool("hidden");
  ToolsByName pool{{"hidden", hidden}, {"other", EchoTool("other")}};
  auto call = [](std::string id) {
    provider::Message m;
    m.Role = "assistant";
    m.AssistantContent.push_back({.Type = "tool_use", .ID = id, .Name = "tool_search", .Input = base::RawJSON("{}")});
    return m;
  };
  auto result = [](std::string id, std::string text, bool err) {
    provider::Message m;
    m.Role = "user";
    m.UserContent.IsBlocks = true;
    provider::UserContentBlock b{.Type = "tool_result", .ToolUseID = id, .IsError = err};
    b.Content.Text = text;
    m.UserContent.Blocks.push_back(b);
    return m;
  };
  // Only hidden survives: the s1 result is an error, nope is not in the pool, and the second
  // result for s2 is ignored because that call has already been answered.
  std::vector<provider::Message> msgs{call("s1"), result("s1", R"({"matches":[{"name":"other"}]})", true),
                                      call("s2"), result("s2", R"({"matches":[{"name":"hidden"},{"name":"nope"}]})", false),
                                      result("s2", R"({"matches":[{"name":"other"}]})", false)};
  EXPECT_THAT(RestoreDiscoveredDeferredTools(msgs, pool), ElementsAre("hidden"));
}

TEST(EventValueTest, ObjectsAreWrittenWithSortedKeys) {
  EventValue v = EventValue::Object({{"b", EventValue::Int(2)},
                                     {"a", EventValue::Raw(base::RawJSON(R"( {"x" : 1.50} )"))},
                                     {"c", EventValue::StringOrNull(" ")}});
  // Keys come out sorted whatever the insertion order. Raw JSON loses its spaces but keeps 1.50 as
  // written, and the blank string becomes null.
  EXPECT_EQ(base::ToJSON(v).value(), R"({"a":{"x":1.50},"b":2,"c":null})");
  EXPECT_EQ(base::ToJSON(v.With("b", EventValue::Bool(true))).value(), R"({"a":{"x":1.50},"b":true,"c":null})");
  EventValue typed = EventValue::Of(provider::TokenUsage{.InputTokens = 1});
  ASSERT_NE(typed.As<provider::TokenUsage>(), nullptr);
  // Asking for a type other than the stored one yields null instead of a conversion.
  EXPECT_EQ(typed.As<provider::AssistantMessage>(), nullptr);
  EXPECT_EQ(typed.Text(), R"({"input_tokens":1,"output_tokens":0})");
}

// A lent text is written as a copied one is; whoever keeps the event keeps a copy that owns it.
TEST(EventValueTest, LentTextIsOwnedByACopy) {
  std::string id = "call_1";
  base::RawJSON input(R"({"path":"x"})");
  std::vector<EventMember> members;
  members.emplace_back("id", EventValue::LentString(id));
  members.emplace_back("input", EventValue::LentRaw(input));
  EventValue lent = EventValue::Object(std::move(members));
  EventValue moved = std::move(lent);
  // Moving keeps the loan, while copy construction and copy assignment each take their own text;
  // both are made before the originals change.
  EventValue kept = moved;
  EventValue assigned;
  assigned = moved;
  EXPECT_EQ(base::ToJSON(moved).value(), R"({"id":"call_1","input":{"path":"x"}})");
  // The moved value shows the new text because it still refers to id, so id and input must outlive
  // it. The two copies keep "call_1" and the old input.
  id = "changed";
  input.assign("null");
  EXPECT_EQ(*moved.Get("id")->AsString(), "changed");
  for (const EventValue* v : {&kept, &assigned}) {
    EXPECT_EQ(base::ToJSON(*v).value(), R"({"id":"call_1","input":{"path":"x"}})");
    EXPECT_EQ(v->Get("id")->Text(), "call_1");
  }
}

}  // namespace
}  // namespace molvek::kernel
