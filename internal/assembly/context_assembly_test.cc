#include "internal/assembly/context_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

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

TEST(ContextAssembly, AGovernedChangeCancelsTheRunEvenBeforeTheKernelBinds) {
  testutil::TempDir dir;
  auto m = std::make_shared<memory::Manager>();
  ASSERT_TRUE(memory::Manager::ConfigureLocalDir(m.get(), dir.Mkdir("root"), "scope-a"));
  RawParamMap raw{{"context_assembly",
                   base::RawJSON(R"({"local_memory":true,"scope_binding":"scope-a","session_id":"sess-1"})")},
                  {"memory_scope_binding", base::RawJSON(R"("scope-a")")},
                  {"history_record_ids", base::RawJSON(R"([null,"r2"])")}};
  auto setup = setupContextAssembly({.raw = &raw,
                                     .memory = m,
                                     .requestID = "req-1",
                                     .sessionID = "sess-1",
                                     .sessionsDir = dir.Join("sessions"),
                                     .runCtx = base::Background(),
                                     .seedCount = 2});
  ASSERT_TRUE(setup) << setup.error().Message();
  ASSERT_NE(*setup, nullptr);
  const contextSetup& s = **setup;
  EXPECT_EQ(s.scope, "scope-a");
  EXPECT_EQ(s.runtime->recordIDs(), (std::vector<std::string>{"", "r2"}));
  EXPECT_EQ(names(s.tools), (std::vector<std::string>{"context_list", "context_search", "context_read"}));
  ASSERT_TRUE(m->govFor("")->invalidateScope("scope-a"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  s.bindCancel(cancel);
  EXPECT_TRUE(ctx.Cancelled());

  // The frame joins the messages; its anchor log is private to the user.
  auto msgs = s.project(base::Background(), {provider::NewUserTextMessage("a"), provider::NewUserTextMessage("b")});
  ASSERT_TRUE(msgs) << msgs.error().Message();
  EXPECT_EQ(msgs->size(), 3u);
  EXPECT_EQ(std::filesystem::status(dir.Join("sessions/context-frames")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  s.cleanup();
  s.cleanup();  // once is enough; a second call does nothing

  raw["history_record_ids"] = base::RawJSON(R"(["r1"])");
  auto mismatch = setupContextAssembly({.raw = &raw, .memory = m, .seedCount = 2});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "params.history_record_ids must have the same length as params.messages");
}

}  // namespace
}  // namespace molvek::assembly
