/*
 * Pins the message conversion and the execution-id table by comparing exact JSON and exact ids.
 * The conversion tests are tables whose rows are parsed, converted and serialised again, so key
 * order, omitted fields and escapes count as much as the values. The execution-id tests feed
 * hand-built events through attachHostedToolExecutionID with one table per test, which makes the
 * order of the calls matter.
 */
#include "internal/agenthost/hosted_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json_record.h"

namespace molvek::agenthost {
namespace {

std::string toJSON(const auto& v) { return *base::ToJSON(v); }

// The literal must parse, as the result is dereferenced without a check. Field names match in any
// letter case, which the row with ROLE and TOOLCALLS relies on.
std::vector<HostedMessage> parse(std::string_view text) { return *base::FromJSON<std::vector<HostedMessage>>(text); }

// Hosted messages in, model messages as stored JSON out.
TEST(HostedMessages, InputConversion) {
  struct row {
    std::string hosted;
    std::string model;
  } rows[] = {
      {R"([{"role":"user","content":"hi"}])", R"([{"role":"user","content":"hi"}])"},
      {R"([{"role":"user"}])", R"([{"role":"user","content":""}])"},
      {R"([{"role":"tool","toolCallId":"c1","content":"42"}])",
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"42"}]}])"},
      {R"([{"role":"assistant"}])", R"([{"role":"assistant","content":[],"stop_reason":null}])"},
      {R"([{"ROLE":"assistant","Content":"ok","TOOLCALLS":[{"id":"c1","name":"f","arguments":" {\"a\": 1} "}]}])",
       R"([{"role":"assistant","content":[{"type":"text","text":"ok"},{"type":"tool_use","id":"c1","name":"f","input":{"a":1}}],"stop_reason":null}])"},
      {R"([{"role":"assistant","toolCalls":[{"id":"c1","name":"f","arguments":""},{"id":"c2","name":"g","arguments":"{bad"}]}])",
       R"([{"role":"assistant","content":[{"type":"malformed_tool_use","id":"c1","name":"f","arguments":""},)"
       R"({"type":"malformed_tool_use","id":"c2","name":"g","arguments":"{bad"}],"stop_reason":null}])"},
  };
  // Among the rows, missing content reads as empty text, padded arguments are compacted into an
  // input object, and empty or broken arguments keep their text in a malformed block.
  for (const row& r : rows) {
    auto got = hostedInputMessages(parse(r.hosted));
    ASSERT_TRUE(got.has_value()) << r.hosted;
    EXPECT_EQ(toJSON(*got), r.model) << r.hosted;
  }
}

// Role names are case-sensitive, so "User" is refused like any unknown word; quotes and newlines
// in a role appear escaped in the error.
TEST(HostedMessages, UnknownRolesAreRefusedWithTheQuotedRole) {
  for (auto [role, want] : std::vector<std::pair<std::string, std::string>>{
           {"User", R"(unsupported hosted message role "User")"},
           {"system", R"(unsupported hosted message role "system")"},
           {"a\"b\n", R"(unsupported hosted message role "a\"b\n")"},
           {"", R"(unsupported hosted message role "")"}}) {
    // The valid first message shows that one bad role fails the whole list, not just its own
    // entry.
    auto got = hostedInputMessages({{"user", "fine", {}, ""}, {role, "x", {}, ""}});
    ASSERT_FALSE(got.has_value()) << role;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Model messages as stored JSON in, hosted messages out.
TEST(HostedMessages, OutputConversion) {
  struct row {
    std::string model;
    std::string hosted;
  } rows[] = {
      {R"([{"role":"user","content":"hi"},{"role":"user","content":""}])", R"([{"role":"user","content":"hi"}])"},
      {R"([{"role":"user","content":[{"type":"text","text":"skip"},{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}])",
       R"([{"role":"tool","content":"a\nb","toolCallId":"c1"}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"one "},{"type":"thinking","thinking":"t"},{"type":"text","text":"two"}]}])",
       R"([{"role":"assistant","content":"one two"}])"},
      {R"([{"role":"assistant","content":null}])", R"([{"role":"assistant"}])"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"q":"<a&b>\u2028"}}]}])",
       R"([{"role":"assistant","toolCalls":[{"id":"c1","name":"f","arguments":"{\"q\":\"\\u003ca\\u0026b\\u003e\\u2028\"}"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f"}]}])",
       R"([{"role":"assistant","toolCalls":[{"id":"c1","name":"f","arguments":"null"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"malformed_tool_use","id":"c1","name":"f","arguments":""},{"type":"malformed_tool_use","id":"c2","name":"g","arguments":"{\"x\n"}]}])",
       R"([{"role":"assistant","toolCalls":[{"id":"c1","name":"f","arguments":"{\"invalid_arguments\":\"\"}"},)"
       R"({"id":"c2","name":"g","arguments":"{\"invalid_arguments\":\"{\\\"x\\n\"}"}]}])"},
  };
  // The rows cover what the outward form drops or rewrites: empty user text and thinking blocks
  // vanish, the text parts of a tool result are joined by a newline, a missing input reads null,
  // and angle brackets and ampersands are escaped inside the arguments string.
  for (const row& r : rows) {
    auto model = base::FromJSON<std::vector<provider::Message>>(r.model);
    ASSERT_TRUE(model.has_value()) << r.model;
    EXPECT_EQ(toJSON(hostedOutputMessages(*model)), r.hosted) << r.model;
  }
  EXPECT_TRUE(hostedOutputMessages({}).empty());
}

// What went out as hosted messages comes back unchanged.
TEST(HostedMessages, RoundTrip) {
  // Equality holds because the arguments are already valid, compact and free of characters that
  // get escaped; spaces between their tokens would not come back.
  auto hosted = parse(
      R"([{"role":"user","content":"q"},{"role":"assistant","content":"x","toolCalls":[{"id":"c1","name":"f","arguments":"{\"a\":[1,2]}"}]},)"
      R"({"role":"tool","content":"r","toolCallId":"c1"}])");
  auto model = hostedInputMessages(hosted);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(hostedOutputMessages(*model), hosted);
}

kernel::EventValue toolEvent(std::string_view id) {
  return kernel::EventValue::Object({{"id", kernel::EventValue::String(std::string(id))}});
}

// An empty string stands for a missing or non-string executionId, so the tests can compare without
// handling null.
std::string execID(const kernel::EventValue& v) {
  const auto* e = v.Get("executionId");
  return e != nullptr && e->AsString() != nullptr ? *e->AsString() : "";
}

// Takes call c1 through start, update, a second start and end on one table, so the steps cannot be
// reordered.
TEST(HostedExecutionIDs, FollowEachCallFromStartToEnd) {
  hostedRunExecutions table;
  auto [start, drop0] = attachHostedToolExecutionID(&table, "tool_start", toolEvent("c1"));
  EXPECT_FALSE(drop0);
  std::string id = execID(start);
  // 36 characters is the UUID text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(table.get("c1"), id);
  auto [update, drop1] = attachHostedToolExecutionID(&table, "tool_update", toolEvent("c1"));
  EXPECT_FALSE(drop1);
  EXPECT_EQ(execID(update), id);

  // A second start replaces the id; the end carries the second one and removes the entry.
  std::string second = execID(attachHostedToolExecutionID(&table, "tool_start", toolEvent("c1")).first);
  EXPECT_NE(second, id);
  auto [end, drop2] = attachHostedToolExecutionID(&table, "tool_end", toolEvent("c1"));
  EXPECT_FALSE(drop2);
  EXPECT_EQ(execID(end), second);
  EXPECT_FALSE(table.get("c1").has_value());
  // The first end took the entry, so a repeated end counts as one without a start.
  EXPECT_TRUE(attachHostedToolExecutionID(&table, "tool_end", toolEvent("c1")).second);
}

TEST(HostedExecutionIDs, EventsOutOfOrderAreDropped) {
  hostedRunExecutions table;
  // An update or end without a usable id or a table entry is dropped, while a start without an id,
  // data that is not an object and other event names pass. No row adds an entry, so the rows do
  // not affect each other.
  struct row {
    std::string event;
    kernel::EventValue data;
    bool drop;
    bool has_id;
  } rows[] = {
      {"tool_start", kernel::EventValue::Object({}), false, false},
      {"tool_end", kernel::EventValue::Object({}), true, false},
      {"tool_update", toolEvent("never"), true, false},
      {"tool_end", toolEvent("never"), true, false},
      {"tool_end", kernel::EventValue::Object({{"id", kernel::EventValue::Int(3)}}), true, false},
      {"tool_end", kernel::EventValue::String("not an object"), false, false},
      {"text_delta", toolEvent("c1"), false, false},
  };
  for (const row& r : rows) {
    auto [data, drop] = attachHostedToolExecutionID(&table, r.event, r.data);
    EXPECT_EQ(drop, r.drop) << r.event;
    EXPECT_EQ(execID(data).empty(), !r.has_id) << r.event;
  }
  // Without a table there is no order to check, so even an end for an unknown call passes.
  EXPECT_FALSE(attachHostedToolExecutionID(nullptr, "tool_end", toolEvent("c1")).second);
}

}  // namespace
}  // namespace molvek::agenthost
