#include "internal/pythonruntime/intent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace molvek::pythonruntime {
namespace {

using Args = std::vector<std::string>;

struct IntentCase {
  std::string name;
  processInvocation kind;
  std::string program;
  Args args;
  std::optional<pythonIntent> want;
};

pythonIntent Py(Args a) { return {.uvPip = false, .args = std::move(a)}; }
pythonIntent Pip(Args a) { return {.uvPip = true, .args = std::move(a)}; }

void PrintTo(const IntentCase& c, std::ostream* os) { *os << c.name; }

class IntentTable : public ::testing::TestWithParam<IntentCase> {};

TEST_P(IntentTable, Detects) {
  const IntentCase& c = GetParam();
  auto got = detectPythonCommandIntent(c.kind, c.program, c.args);
  ASSERT_EQ(got.has_value(), c.want.has_value());
  if (!got) return;
  EXPECT_EQ(got->uvPip, c.want->uvPip);
  EXPECT_EQ(got->args, c.want->args);
}

constexpr auto kP = processInvocation::kProcess;
constexpr auto kS = processInvocation::kShell;

INSTANTIATE_TEST_SUITE_P(
    Direct, IntentTable,
    ::testing::Values(
        IntentCase{"python_script", kP, "python3", {"x.py", "a"}, Py({"x.py", "a"})},
        IntentCase{"python_bare", kP, "python", {}, Py({})},
        IntentCase{"python_c_single_quotes", kP, "python3", {"-c", "'print(1)'"}, Py({"-c", "print(1)"})},
        IntentCase{"python_c_joined", kP, "py", {"-c", " import os;", "print(2) "}, Py({"-c", "import os; print(2)"})},
        IntentCase{"python_c_alone", kP, "python", {"-c"}, Py({"-c", ""})},
        IntentCase{"python_m_pip", kP, "python", {"-m", "pip", "install", "req"}, Pip({"pip", "install", "req"})},
        IntentCase{"python_pip", kP, "python3", {"pip", "list"}, Pip({"pip", "list"})},
        IntentCase{"pip3_install", kP, "pip3", {"install", "req"}, Pip({"pip", "install", "req"})},
        IntentCase{"pip_bare", kP, "pip", {}, Pip({"pip"})},
        IntentCase{"full_path_not_recognised", kP, "/usr/bin/python3", {"x.py"}, std::nullopt},
        // A versioned name is the program it names.
        IntentCase{"versioned_python", kP, "python3.11", {"x.py"}, Py({"x.py"})},
        IntentCase{"versioned_python_m_pip", kP, "python3.12", {"-m", "pip", "list"}, Pip({"pip", "list"})},
        IntentCase{"versioned_pip", kP, "pip3.11", {"install", "req"}, Pip({"pip", "install", "req"})},
        IntentCase{"python_config_not_python", kP, "python3-config", {"--cflags"}, std::nullopt},
        IntentCase{"uv_c", kP, "uv", {"-c", "\"print(1)\""}, Py({"-c", "print(1)"})},
        IntentCase{"uv_python_script", kP, "uv", {"python", "tools/run.py", "a"}, Py({"tools/run.py", "a"})},
        IntentCase{"uv_python_install", kP, "uv", {"python", "install"}, std::nullopt},
        IntentCase{"uv_python_not_script", kP, "uv", {"python", "thing"}, std::nullopt},
        IntentCase{"uv_pip", kP, "uv", {"pip", "install", "req"}, Pip({"pip", "install", "req"})},
        IntentCase{"uv_run_with_script", kP, "uv", {"run", "--with", "requests", "script.py"}, Py({"script.py"})},
        IntentCase{"uv_run_python_c", kP, "uv", {"run", "--python", "3.12", "python", "-c", "'x'"}, Py({"-c", "x"})},
        IntentCase{"uv_run_dashdash", kP, "uv", {"run", "--", "main.py", "-v"}, Py({"main.py", "-v"})},
        IntentCase{"uv_run_with_equals", kP, "uv", {"run", "--with=rich", "python3", "a.py"}, Py({"a.py"})},
        IntentCase{"uv_run_pytest", kP, "uv", {"run", "pytest"}, std::nullopt},
        IntentCase{"uv_run_pyc", kP, "uv", {"run", "x.pyc"}, std::nullopt},
        IntentCase{"empty_program", kP, "", {"x.py"}, std::nullopt},
        IntentCase{"other_program", kP, "git", {"status"}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Shell, IntentTable,
    ::testing::Values(
        IntentCase{"py_compile", kS, "", {"python3 -m py_compile a.py b.py"}, Py({"-m", "py_compile", "a.py", "b.py"})},
        IntentCase{"activation_prefix", kS, "", {"source .venv/bin/activate && python x.py"}, Py({"x.py"})},
        IntentCase{"dot_activation", kS, "", {". .venv/bin/activate; python3 -V"}, Py({"-V"})},
        IntentCase{"pip_install", kS, "", {"pip install req"}, Pip({"pip", "install", "req"})},
        IntentCase{"pip_alone", kS, "", {"pip"}, Pip({"pip"})},
        IntentCase{"pip_with_pipe", kS, "", {"pip list | grep x"}, std::nullopt},
        IntentCase{"python_m_pip", kS, "", {"python -m pip install req"}, Pip({"pip", "install", "req"})},
        IntentCase{"python_m_pip_alone", kS, "", {"python -m pip"}, Pip({"pip"})},
        IntentCase{"python_c_quoted", kS, "", {"python3 -c \"print(1)\""}, Py({"-c", "print(1)"})},
        IntentCase{"python_c_unquoted", kS, "", {"python3 -c print(1)"}, std::nullopt},
        IntentCase{"python_redirect", kS, "", {"python x.py > out.txt"}, std::nullopt},
        IntentCase{"python_tab", kS, "", {"python\tx.py"}, Py({"x.py"})},
        IntentCase{"versioned_shell", kS, "", {"python3.11 x.py"}, Py({"x.py"})},
        IntentCase{"versioned_pip_shell", kS, "", {"pip3.11 install req"}, Pip({"pip", "install", "req"})},
        IntentCase{"pytest_word", kS, "", {"pytest -q"}, std::nullopt},
        IntentCase{"uv_pip", kS, "", {"uv pip install req"}, Pip({"pip", "install", "req"})},
        IntentCase{"uv_run_script", kS, "", {"uv run --with rich main.py"}, Py({"main.py"})},
        IntentCase{"uv_run_inline", kS, "", {"uv run python -c \"print(1)\""}, Py({"-c", "print(1)"})},
        IntentCase{"uv_run_single_quote", kS, "", {"uv run python -c 'print(1)'"}, std::nullopt},
        IntentCase{"uv_run_chained", kS, "", {"uv run a.py && rm -rf x"}, std::nullopt},
        IntentCase{"cd_then_python", kS, "", {"cd src && python x.py"}, std::nullopt},
        IntentCase{"no_args", kS, "", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ShellBlocking, Table) {
  struct Case {
    std::string command;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"python3 -m py_compile a.py b.py", false},
      {"python3 -m py_compile -q a.py", true},
      {"python3 -m py_compile a.txt", true},
      {"python3 -m py_compile", true},
      {"cd src && python x.py", true},
      {"FOO=1 sudo -E python3 x.py", true},
      {"/opt/tools/bin/PYTHON3 x.py", true},
      {"env -i PATH=/bin nohup pip install x", true},
      {"echo \"use python to do it\"", false},
      {"python3.11 x.py", true},
      {"/usr/bin/python3.11 x.py", true},
      {"pip3.11 install x", true},
      {"python3<<<'import shutil; shutil.rmtree(\"v\")'", true},
      {"cat x<in.txt>out.txt", false},
      {"uv run pytest", true},
      {"uv --directory d run x", true},
      {"uv --python 3.12 python3 -V", true},
      {"uv tool list", false},
      {"uv -c 'x'", true},
      {"uv --project p", false},
      {"ls -la; git status", false},
      {"(cd a; python3.exe t.py)", true},
      {"pip install x", true},
      {"python x.py", true},
      // Wrappers and shells started with a script are seen through.
      {"exec python3 -c 'print(1)'", true},
      {"bash -c 'python3 -c \"print(1)\"'", true},
      {"sh -c \"cd x && python -c 1\"", true},
      {"bash -lc 'python3 -c 1'", true},
      {"env -u HOME A=1 python3 -c 1", true},
      {"nohup python3 -c 1 &", true},
      {"timeout -s KILL 5 python3 -c 1", true},
      {"timeout 5 nohup env python -c 1", true},
      {"bash -c 'ls -la'", false},
      {"timeout 5 ls", false},
  };
  for (const Case& c : cases) EXPECT_EQ(shellCommandHasBlockedPython(c.command), c.blocked) << c.command;
}

}  // namespace
}  // namespace molvek::pythonruntime
