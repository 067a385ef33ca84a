#include "internal/kernel/normalize.h"

#include <gtest/gtest.h>

namespace molvek::kernel {
namespace {

using provider::ContentBlock;
using provider::Message;
using provider::UserContentBlock;

Message asst(std::vector<ContentBlock> blocks) {
  return Message{.Role = "assistant", .AssistantContent = std::move(blocks), .StopReason = "tool_use"};
}
ContentBlock call(std::string id, std::string name = "read") {
  return ContentBlock{.Type = "tool_use", .ID = std::move(id), .Name = std::move(name), .Input = base::RawJSON("{}")};
}
ContentBlock text(std::string t) { return ContentBlock{.Type = "text", .Text = std::move(t)}; }
UserContentBlock result(std::string id, std::string t = "ok") {
  UserContentBlock b{.Type = "tool_result", .ToolUseID = std::move(id)};
  b.Content.Text = std::move(t);
  return b;
}
Message userBlocks(std::vector<UserContentBlock> blocks) {
  return Message{.Role = "user", .UserContent = {.IsBlocks = true, .Blocks = std::move(blocks)}};
}
UserContentBlock unrecorded(std::string id) {
  UserContentBlock b{.Type = "tool_result", .ToolUseID = std::move(id), .IsError = true};
  b.Content.Text = std::string(kUnrecordedToolResultText);
  return b;
}

TEST(NormalizeTest, Table) {
  const Message hi = provider::NewUserTextMessage("hi");
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<std::string> ids;
    std::vector<Message> want;
    std::vector<std::string> want_ids;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}, {}},
      {"trailing calls answered in order",
       {hi, asst({call("a"), call("b")})},
       {"r1", "r2"},
       {hi, asst({call("a"), call("b")}), userBlocks({unrecorded("a"), unrecorded("b")})},
       {"r1", "r2", ""}},
      {"two assistants in a row",
       {asst({call("a")}), asst({text("again")})},
       {"r1", "r2"},
       {asst({call("a")}), userBlocks({unrecorded("a")}), asst({text("again")})},
       {"r1", "", "r2"}},
      {"orphan result dropped, later ids stay",
       {hi, userBlocks({result("zz")}), provider::NewUserTextMessage("next")},
       {"r1", "r2", "r3"},
       {hi, provider::NewUserTextMessage("next")},
       {"r1", "r3"}},
      {"partial answer gets the other in front",
       {asst({call("a"), call("b")}), userBlocks({result("b"), {.Type = "text", .Text = "note"}})},
       {"r1", "r2"},
       {asst({call("a"), call("b")}), userBlocks({unrecorded("a"), result("b"), {.Type = "text", .Text = "note"}})},
       {"r1", "r2"}},
      {"text user after a call becomes blocks",
       {asst({call("a")}), provider::NewUserTextMessage("  go on ")},
       {"r1", "r2"},
       {asst({call("a")}), userBlocks({unrecorded("a"), {.Type = "text", .Text = "  go on "}})},
       {"r1", "r2"}},
      {"invisible assistant dropped after answering pending",
       {asst({call("a")}), asst({{.Type = "thinking", .Thinking = "hmm"}, text("  ")}), hi},
       {"r1", "r2", "r3"},
       {asst({call("a")}), userBlocks({unrecorded("a")}), hi},
       {"r1", "", "r3"}},
      {"assistant image dropped, blank call dropped, duplicate id once",
       {asst({text("see"), {.Type = "image"}, call(" ", "read"), call("a", ""), call("a"), call("a")})},
       {"r1"},
       {asst({text("see"), call("a"), call("a")}), userBlocks({unrecorded("a")})},
       {"r1", ""}},
      {"second result for a call dropped, blank user dropped, system dropped",
       {asst({call("a")}), userBlocks({result("a"), result("a", "dup")}), provider::NewUserTextMessage(" \n"),
        Message{.Role = "system"}, hi},
       {"r1", "r2", "r3", "r4", "r5"},
       {asst({call("a")}), userBlocks({result("a")}), hi},
       {"r1", "r2", "r5"}},
      {"missing ids are empty, unknown user blocks dropped",
       {userBlocks({{.Type = "document"}, {.Type = "image"}}), hi},
       {},
       {userBlocks({{.Type = "image"}}), hi},
       {"", ""}},
  };
  for (const auto& c : cases) {
    const auto before = c.in;
    auto [msgs, ids] = NormalizeWithIDs(c.in, c.ids);
    EXPECT_EQ(msgs, c.want) << c.name;
    EXPECT_EQ(ids, c.want_ids) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
}

TEST(NormalizeTest, MalformedToolUseArgumentsRepaired) {
  const Message in = asst({{.Type = "malformed_tool_use", .ID = "m", .Name = "write", .Arguments = R"({"path":"a.t)"}});
  auto [msgs, ids] = NormalizeWithIDs({in}, {"r"});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].AssistantContent[0].Type, "malformed_tool_use");
  EXPECT_EQ(msgs[0].AssistantContent[0].Arguments, R"({"path":"a.t"})");
  EXPECT_EQ(msgs[1], userBlocks({unrecorded("m")}));
}

TEST(NormalizeTest, RepairToolArguments) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"a.txt","content":"hel)", R"({"path":"a.txt","content":"hel"})"},
       {R"([1,{"a":2)", R"([1,{"a":2}])"},
       {R"({"a":1,)", "{}"},
       {"", ""},
       {" {\"a\":1} \n", " {\"a\":1} \n"},
       {R"({"a":"x\"y)", R"({"a":"x\"y"})"},
       {R"({"a":"\\)", R"({"a":"\\"})"},
       {R"({"a":[1]]})", "{}"},
       {R"(  {"é":"日本)", R"({"é":"日本"})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(repairToolArguments(in), want) << in;
}

}  // namespace
}  // namespace molvek::kernel
