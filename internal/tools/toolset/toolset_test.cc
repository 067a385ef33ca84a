/*
 * Builds the sandbox extension from empty options and checks that its first two tools are the
 * process and shell tools, set up from the environment.
 */
#include "internal/tools/toolset/toolset.h"

#include <gtest/gtest.h>

#include "internal/tools/process/process_tool.h"

namespace molvek::tools {
namespace {

ParamMap Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  ParamMap out;
  for (const auto& [k, v] : kv) out.emplace(k, base::RawJSON(v));
  return out;
}

TEST(SandboxExtensionTest, OffersThisPackagesProcessToolsByDefault) {
  auto ext = DefaultSandboxToolsExtension({});
  // Both roots name one folder: blanks and the closing slash are removed and the repeat is
  // dropped, which leaves /r.
  ExecEnv env{.CWD = "/w", .Workspace = "/w", .ExtraWorkspaceRoots = {" /r/ ", "/r"}};
  env.Params = Params({{"selected_skill_files", R"(["/a/SKILL.md"])"}});
  auto tools = ext(base::Background(), env, "");
  ASSERT_GE(tools.size(), 2u);
  // Both tools share one class, so the name and the kind tell them apart.
  auto process = std::dynamic_pointer_cast<RunProcessTool>(tools[0]);
  auto shell = std::dynamic_pointer_cast<RunProcessTool>(tools[1]);
  ASSERT_TRUE(process && shell);
  EXPECT_EQ(process->Spec().Name, "run_process");
  EXPECT_EQ(shell->Spec().Name, "run_shell");
  EXPECT_EQ(shell->kind(), processInvocation::kShell);
  EXPECT_EQ(process->extraWorkspaceRoots(), (std::vector<std::string>{"/r"}));
  EXPECT_EQ(shell->skillFiles(), (std::vector<std::string>{"/a/SKILL.md"}));
}

}  // namespace
}  // namespace molvek::tools
