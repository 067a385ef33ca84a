#include "internal/tools/catalog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/base/context.h"
#include "internal/tools/tool_search.h"

namespace molvek::tools {
namespace {

std::string ReadTestdata(const std::string& rel) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FixedTool : public Tool {
 public:
  explicit FixedTool(std::string name) : name_(std::move(name)) {}
  ExecuteResult Execute(const base::Context&, const ToolCall& call) override {
    return ExecuteResult(TextResult(name_ + ":" + call.Input.str()), base::Error("inner error"));
  }
  ToolSpec Spec() const override { return ToolSpec{.Name = name_, .Description = "own"}; }

 private:
  std::string name_;
};

TEST(ToolCatalogTest, EmbeddedDocumentIsTheGoldenFile) {
  const std::string golden = ReadTestdata("golden/tool_catalog.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(EmbeddedToolCatalog(), golden) << "the embedded catalogue and testdata/golden/tool_catalog.json differ";
}

TEST(ToolCatalogTest, EntriesMatchTheTable) {
  struct Row {
    std::string_view name, side_effect;
    bool deferred;
    std::size_t tags;
    bool snippet;
    std::size_t guidelines;
  };
  const Row rows[] = {
      {"browser_active_tab", "read_only", true, 15, false, 2},
      {"browser_adopt_active_tab", "execute", true, 15, false, 3},
      {"browser_back", "execute", true, 15, false, 0},
      {"browser_click", "execute", true, 15, false, 0},
      {"browser_close", "execute", true, 15, false, 0},
      {"browser_console", "read_only", true, 15, false, 0},
      {"browser_dialog", "execute", true, 15, false, 0},
      {"browser_eval", "execute", true, 15, false, 0},
      {"browser_find", "execute", true, 15, false, 0},
      {"browser_get", "read_only", true, 15, false, 0},
      {"browser_navigate", "execute", true, 15, true, 6},
      {"browser_press", "execute", true, 15, false, 0},
      {"browser_screenshot", "write", true, 15, false, 0},
      {"browser_scroll", "execute", true, 15, false, 0},
      {"browser_snapshot", "read_only", true, 15, false, 0},
      {"browser_type", "execute", true, 15, false, 0},
      {"cron_create", "write", true, 29, true, 6},
      {"cron_delete", "write", true, 19, true, 0},
      {"cron_list", "read_only", true, 24, true, 0},
      {"edit", "write", false, 0, true, 3},
      {"glob", "read_only", false, 0, false, 0},
      {"ls", "read_only", false, 0, false, 1},
      {"ocr", "unknown", true, 12, true, 0},
      {"office_convert", "write", true, 28, true, 5},
      {"read", "read_only", false, 0, false, 4},
      {"run_process", "execute", false, 7, true, 13},
      {"run_shell", "execute", false, 4, true, 3},
      {"tool_search", "read_only", false, 0, false, 0},
      {"write", "write", false, 0, true, 1},
  };
  std::vector<std::string> expected_names;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expected_names.emplace_back(row.name);
    const std::optional<ToolSpec> spec = ToolCatalogSpec(row.name);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->Name, row.name);
    EXPECT_EQ(spec->SideEffect, row.side_effect);
    EXPECT_EQ(spec->Write, row.side_effect == "write");
    EXPECT_EQ(spec->Deferred, row.deferred);
    EXPECT_EQ(spec->Tags.size(), row.tags);
    EXPECT_EQ(!spec->PromptSnippet.empty(), row.snippet);
    EXPECT_EQ(spec->PromptGuidelines.size(), row.guidelines);
    EXPECT_FALSE(spec->Description.empty());
    EXPECT_EQ(spec->InputSchema.view().substr(0, 1), "{");
  }
  EXPECT_EQ(ToolCatalogNames(), expected_names);
}

TEST(ToolCatalogTest, TagListsInOrder) {
  EXPECT_EQ(ToolCatalogSpec("run_process")->Tags,
            (std::vector<std::string>{"process", "command", "argv", "python", "uv", "git", "windows"}));
  const std::vector<std::string> browser = ToolCatalogSpec("browser_get")->Tags;
  EXPECT_EQ(browser.front(), "browser");
  EXPECT_EQ(browser.back(), "看网页");
  EXPECT_EQ(ToolCatalogSpec("browser_active_tab")->Tags, browser);
  const std::vector<std::string> ocr = ToolCatalogSpec("ocr")->Tags;
  EXPECT_EQ(ocr[7], "paddleocr");
  EXPECT_EQ(ocr.back(), "图片识别");
  EXPECT_EQ(ToolCatalogSpec("write")->PromptSnippet, "Create or overwrite files");
  EXPECT_EQ(ToolCatalogSpec("edit")->PromptSnippet, "Make precise file edits");
}

TEST(ToolCatalogTest, LookupEdgeCases) {
  const ToolSpec write = *ToolCatalogSpec("write");
  EXPECT_TRUE(write.Write);
  EXPECT_EQ(write.SideEffect, "write");
  const ToolSpec run = *ToolCatalogSpec("run_process");
  EXPECT_FALSE(run.Write);
  EXPECT_EQ(run.SideEffect, "execute");
  const ToolSpec ocr = *ToolCatalogSpec("ocr");
  EXPECT_EQ(ocr.SideEffect, "unknown");
  EXPECT_TRUE(ocr.Deferred);
  EXPECT_FALSE(ToolCatalogSpec("grep").has_value());
  const ToolSpec glob = *ToolCatalogSpec("glob");
  EXPECT_TRUE(glob.PromptSnippet.empty());
  EXPECT_TRUE(glob.PromptGuidelines.empty());

  int deferred = 0;
  for (const std::string& name : ToolCatalogNames()) deferred += ToolCatalogSpec(name)->Deferred ? 1 : 0;
  EXPECT_EQ(deferred, 21);
}

TEST(ToolCatalogTest, WrappingReplacesOnlyCatalogueTools) {
  auto read = std::make_shared<FixedTool>("read");
  auto grep = std::make_shared<FixedTool>("grep");
  std::vector<ToolPtr> wrapped = WithToolCatalogSpecs({read, grep});
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_NE(wrapped[0], read);
  EXPECT_EQ(wrapped[1], grep);
  EXPECT_EQ(wrapped[0]->Spec().Description, ToolCatalogSpec("read")->Description);

  const ToolCall call{.Name = "read", .Input = base::RawJSON(R"({"file_path":"a"})")};
  const ExecuteResult direct = read->Execute(base::Background(), call);
  const ExecuteResult through = wrapped[0]->Execute(base::Background(), call);
  EXPECT_EQ(AsText(through.result), AsText(direct.result));
  ASSERT_TRUE(through.error.has_value());
  EXPECT_EQ(through.error->Message(), "inner error");
}

TEST(ToolCatalogTest, LegacyToolSearchReportsTheCatalogueSpec) {
  auto search = NewToolSearchTool({});
  EXPECT_NE(search->Spec().Description, ToolCatalogSpec("tool_search")->Description);
  EXPECT_EQ(search->WithLegacyWire(true)->Spec().Description, ToolCatalogSpec("tool_search")->Description);
}

TEST(ToolCatalogDeathTest, MissingBuiltInEntryStopsTheProcess) {
  EXPECT_DEATH(CatalogSpecOrDie("no_such_tool"), "tool catalogue lacks built-in tool \"no_such_tool\"");
}

}  // namespace
}  // namespace molvek::tools
