#include "internal/assembly/context_assembly.h"

#include <gtest/gtest.h>

namespace molvek::assembly {
namespace {

struct namedTool final : tools::Tool {
  explicit namedTool(std::string n) : name(std::move(n)) {}
  tools::ToolSpec Spec() const override { return {.Name = name}; }
  tools::ExecuteResult Execute(const base::Context&, const tools::ToolCall&) override { return tools::TextResult(""); }
  std::string name;
};

std::vector<std::string> names(const std::vector<tools::ToolPtr>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t->Spec().Name);
  return out;
}

memory::ContextTool def(std::string name, bool write, std::string answer, bool failed) {
  return {.Name = std::move(name),
          .Description = "d",
          .Schema = R"({"type":"object", "properties":{}})",
          .Tags = {"context"},
          .Write = write,
          .Run = [answer, failed](const base::Context&, std::string_view input) {
            return memory::ContextToolResult{.Text = answer + std::string(input), .IsError = failed};
          }};
}

TEST(ContextAssembly, ContextToolsGoFirstSortedByName) {
  contextSetup setup;
  setup.tools = {contextTool(def("context_read", false, "", false), nullptr),
                 contextTool(def("context_list", false, "", false), nullptr)};
  std::vector<tools::ToolPtr> list{std::make_shared<namedTool>("b_tool"), setup.tools[0],
                                   std::make_shared<namedTool>("a_tool"), setup.tools[1]};
  EXPECT_EQ(names(contextToolsFirst(list, &setup)),
            (std::vector<std::string>{"context_list", "context_read", "b_tool", "a_tool"}));
  EXPECT_EQ(names(contextToolsFirst(list, nullptr)), names(list));
}

TEST(ContextAssembly, ContextToolSpecAndAnswers) {
  auto read = contextTool(def("context_read", false, "ok:", false), nullptr);
  auto manage = contextTool(def("context_manage", true, "no:", true), nullptr);
  const tools::ToolSpec spec = read->Spec();
  EXPECT_EQ(spec.InputSchema.str(), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(spec.SideEffect, "read_only");
  EXPECT_FALSE(spec.Deferred);
  EXPECT_EQ(manage->Spec().SideEffect, "write");
  auto ok = read->Execute(base::Background(), {.Name = "context_read", .Input = base::RawJSON(R"({"ref":"x"})")});
  EXPECT_FALSE(ok.error);
  ASSERT_EQ(ok.result.Content.size(), 1u);
  EXPECT_EQ(ok.result.Content[0].Text, R"(ok:{"ref":"x"})");
  EXPECT_EQ(ok.result.Outcome.Kind, "success");
  auto failed = manage->Execute(base::Background(), {.Name = "context_manage", .Input = base::RawJSON("{}")});
  EXPECT_FALSE(failed.error);
  EXPECT_EQ(failed.result.Outcome.Kind, "tool_failure");
}

TEST(ContextAssembly, NoContextAsked) {
  RawParamMap raw{{"context_assembly", base::RawJSON("null")}};
  auto none = setupContextAssembly({.raw = &raw});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  raw = {{"memory_scope_binding", base::RawJSON(R"("s")")}, {"context_frame", base::RawJSON("{}")}};
  none = setupContextAssembly({.raw = &raw});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace molvek::assembly
