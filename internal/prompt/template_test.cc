#include "internal/prompt/template.h"

#include <gtest/gtest.h>

#include "internal/legacycodec/value.h"

namespace molvek::prompt {
namespace {

TEST(ReplaceFirst, ExpandsDollarSequences) {
  struct Case {
    std::string_view tmpl, pattern, replacement, want;
  };
  const Case cases[] = {
      {"a {{name}} b", "{{name}}", "X", "a X b"},
      {"no token", "{{name}}", "$&$$$'", "no token"},
      {"{{name}} and {{name}}", "{{name}}", "Ann", "Ann and {{name}}"},
      {"<{{name}}>", "{{name}}", "$&", "<{{name}}>"},
      {"<{{name}}>", "{{name}}", "cost$", "<cost$>"},
      {"<{{name}}>", "{{name}}", "$$", "<$>"},
      {"<{{name}}>", "{{name}}", "$$$&", "<${{name}}>"},
      {"pre{{n}}post", "{{n}}", "[$`|$']", "pre[pre|post]post"},
      {"<{{name}}>", "{{name}}", "$1$x", "<$1$x>"},
      {"abc", "", "X", "Xabc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replaceFirst(c.tmpl, c.pattern, c.replacement), c.want) << c.tmpl << " / " << c.replacement;
  }
}

TEST(ReplaceFirst, ALaterTokenBroughtInByAnEarlierValueIsTheOneReplaced) {
  std::string out = replaceFirst("{{a}} {{b}}", "{{a}}", "{{b}}");
  out = replaceFirst(out, "{{b}}", "B");
  EXPECT_EQ(out, "B {{b}}");
}

TEST(JsonStringArray, EscapesAsTheCodecWriter) {
  EXPECT_EQ(jsonStringArray({}), "[]");
  EXPECT_EQ(jsonStringArray({"run", "a\"b\\c", "é\n"}), "[\"run\",\"a\\\"b\\\\c\",\"é\\n\"]");
}

TEST(IsLegacyWhitespace, Table) {
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u00A0', U'\u1680', U'\u2000', U'\u200A', U'\u2028', U'\u2029',
                     U'\u202F', U'\u205F', U'\u3000', U'\uFEFF'}) {
    EXPECT_TRUE(isLegacyWhitespace(c)) << static_cast<int>(c);
  }
  for (char32_t c : {U'\u0085', U'a', U'\u200B', U'\u0008', U'\u180E'}) {
    EXPECT_FALSE(isLegacyWhitespace(c)) << static_cast<int>(c);
  }
}

base::Result<DesktopPromptPythonRuntime> decodeRuntime(std::string_view json) {
  auto v = legacycodec::Parse(json);
  if (!v) return std::unexpected(v.error());
  DesktopPromptPythonRuntime r;
  MOLVEK_RETURN_IF_ERROR(decPythonRuntime(r)(*v));
  return r;
}

TEST(PythonRuntimePrompt, FullSection) {
  auto r = decodeRuntime(R"({"tool_dir":"/uv/tools","tool_bin_dir":"/uv/bin","cache_dir":"/uv/cache","owners":[
      {"label":"agent:data","source_root":"/agents/data","has_project_environment":true,
       "tools":[{"package":"ruff","executable":"ruff"}],
       "scripts":[{"name":"clean","path":"/agents/data/clean.py"}]},
      {"label":"skill:pdf","source_root":"","has_project_environment":false,
       "tools":[{"package":"ruff","executable":"ruff"}],
       "scripts":[["extract","/skills/pdf/x \"q\".py"]]},
      {"label":"agent:data","source_root":"/agents/data","has_project_environment":true,
       "tools":[{"package":"ruff","executable":"ruff"}]}]})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pythonRuntimePrompt(*r),
            "## Persistent Python Runtime\n\n"
            "Agents and skills may declare reusable Python tooling and uv project environments. Prefer declared "
            "tools or scripts when they fit the task. If the declared script does not fit, write a task-specific "
            "Python script in the current workspace and run it with the relevant uv project environment instead of "
            "installing dependencies into the workspace.\n"
            "- uv tool envs: /uv/tools\n- uv tool bin: /uv/bin\n- uv cache: /uv/cache\n\n"
            "Standard Python CLI tools:\n- agent:data:ruff (ruff)\n- skill:pdf:ruff (ruff)\n\n"
            "Reusable uv project environments (for generated workspace scripts when declared scripts are not "
            "enough):\n"
            "- agent:data -> project=\"/agents/data\", generated script command: program=\"uv\", "
            "args=[\"run\",\"--project\",\"/agents/data\",\"--no-python-downloads\",\"python\","
            "\"/absolute/path/to/workspace-task.py\"]\n\n"
            "Declared Python scripts (try these first when they match the task; otherwise use the environment "
            "above):\n"
            "- agent:data:clean -> reference script /agents/data/clean.py; program=\"uv\", "
            "args=[\"run\",\"--project\",\"/agents/data\",\"--no-python-downloads\",\"python\","
            "\"/agents/data/clean.py\"]\n"
            "- skill:pdf:extract -> reference script /skills/pdf/x \"q\".py");
}

TEST(PythonRuntimePrompt, EnvironmentOnlyAndEmptyRoot) {
  auto r = decodeRuntime(
      R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":[{"label":"L","source_root":"",
         "has_project_environment":true,"scripts":[{"name":"s","path":"/p.py"}]}]})");
  ASSERT_TRUE(r);
  const std::string s = pythonRuntimePrompt(*r);
  EXPECT_NE(s.find("- L -> project=\"\", generated script command: program=\"uv\", args=[\"run\",\"--project\",\"\","),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("\n- L:s -> reference script /p.py")) << s;
  EXPECT_EQ(s.find("Standard Python CLI tools:"), std::string::npos);

  r = decodeRuntime(R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":[{"label":"L","source_root":"/r",
         "has_project_environment":true}]})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(pythonRuntimePrompt(*r).ends_with("\"/absolute/path/to/workspace-task.py\"]"));
}

TEST(PythonRuntimePrompt, NothingDeclaredIsEmpty) {
  auto r = decodeRuntime(R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(pythonRuntimePrompt(*r), "");
  r = decodeRuntime(R"(["t","b","c",[{"label":"L","source_root":"/r","has_project_environment":false}]])");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pythonRuntimePrompt(*r), "");
}

TEST(PythonRuntimeDecode, Errors) {
  struct Case {
    std::string_view json, want;
  };
  const Case cases[] = {
      {R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","extra":1})",
       "unknown field `extra`, expected one of `tool_dir`, `tool_bin_dir`, `cache_dir`, `owners`"},
      {R"({"tool_dir":"t","cache_dir":"c"})", "missing field `tool_bin_dir`"},
      {R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":null})",
       "invalid type: null, expected a sequence"},
      {R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":[{"label":"L","source_root":"r",
          "has_project_environment":"yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"tool_dir":"t","tool_bin_dir":"b","cache_dir":"c","owners":[{"label":"L","source_root":"r",
          "has_project_environment":true,"tools":[{"package":"p"}]}]})",
       "missing field `executable`"},
      {R"("x")", "invalid type: string \"x\", expected struct DesktopPromptPythonRuntime"},
      {R"(["t","b"])", "invalid length 2, expected struct DesktopPromptPythonRuntime with 4 elements"},
      {R"(["t","b","c",[],1])", "invalid length 5, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    auto r = decodeRuntime(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace molvek::prompt
