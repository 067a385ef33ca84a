/*
 * Exercises the process tool from the JSON of a call to the text of its result. Requests are built
 * first, which covers refusals, defaults and the authorisation of the working directory. Next come
 * the rewrites of commands and the choice of the program to start, then the shaping of captured
 * output, the lookup of executables and the sandbox policy checks. Tests that need files make
 * their own temporary folder. Many expected messages are compared whole, so a change of wording in
 * the tool has to be matched here.
 */
#include "internal/tools/process/process_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/tool_policy.h"

namespace molvek::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The temporary folder may itself lie behind a symlink, while the tool's messages carry resolved
// paths, so expectations are built from the resolved form. If resolving fails the path is used as
// given.
std::string Real(const std::string& p) { return EvalSymlinks(p).value_or(p); }

struct ParamCase {
  processInvocation kind;
  std::string input;
  std::string error;  // empty: accepted
};

// Inputs run from the call's shape through program, profile, network, args and env to the
// directory, and each must give exactly its own message. The last two table entries are the
// accepted ones.
TEST(ProcessParams, RefusalsInCheckOrder) {
  testutil::TempDir dir;
  const std::string ws = Real(dir.Path());
  // Near misses matter here: a null shell, args or env is refused instead of counting as absent,
  // while an empty args array passes. Read-Only fails because modes compare letter case exactly,
  // yet BASH.EXE is caught because program names are normalised first. The shell name " bash "
  // passes with its spaces.
  const std::vector<ParamCase> cases = {
      {processInvocation::kShell, R"({"command":"ls","args":[]})",
       "run_shell requires command: string and does not accept program, args, or mode."},
      {processInvocation::kShell, R"({"command":5})",
       "run_shell requires command: string and does not accept program, args, or mode."},
      {processInvocation::kShell, R"({"command":"   "})", "run_shell requires a non-empty command string"},
      {processInvocation::kShell, R"({"command":"ls","shell":null})", "Parameter shell must be a non-empty string"},
      {processInvocation::kShell, R"({"command":"ls","shell":"perl"})",
       "Parameter shell must be a supported shell executable such as sh, bash, zsh, fish, pwsh, or powershell"},
      {processInvocation::kProcess, R"({"program":"git","command":"ls"})",
       "run_process does not accept command. Use program and args, or use run_shell for shell syntax."},
      {processInvocation::kProcess, R"({"program":"git","mode":"x"})",
       "run_process does not accept mode. Use run_process for structured argv, or use run_shell for shell syntax."},
      {processInvocation::kProcess, R"({"program":"  "})",
       "run_process requires a non-empty program parameter. Example: program='git', args=['status']. Do not "
       "include the program name in args."},
      {processInvocation::kProcess, R"({"program":"/usr/local/bin/BASH.EXE"})",
       "run_process does not run shell interpreters. Use run_shell when shell syntax is required."},
      {processInvocation::kProcess, R"({"program":"git","executionProfile":"docker"})",
       "Parameter executionProfile must be one of: local, macos-seatbelt, linux-bubblewrap"},
      {processInvocation::kProcess, R"({"program":"git","allow_network_access":true})",
       "Parameter allowNetworkAccess is no longer supported; use networkPolicy.mode"},
      {processInvocation::kProcess, R"({"program":"git","sandboxMode":"Read-Only"})",
       "Parameter sandboxMode must be one of: read-only, workspace-contained, workspace-write, danger-full-access. "
       "Got: Read-Only"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","networkPolicy":{"mode":1}})",
       "Parameter networkPolicy.mode must be disabled, proxy, or direct"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","network_policy":{"mode":"open"}})",
       "Parameter networkPolicy.mode must be disabled, proxy, or direct. Got: open"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","args":null})",
       "Parameter args must be an array of strings"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","args":["a",1]})",
       "Parameter args must be an array of strings"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","env":null})",
       "Parameter env must be an object with string values"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","env":{"A":1}})",
       "Parameter env must be an object with string values"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","cwd":"missing"})",
       "cwd is unavailable: " + ws + "/missing: No such file or directory (os error 2)"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","cwd":"/"})",
       "cwd is not authorized: /; approve this execution directory or choose it as the session workspace "
       "(workspace: " + ws + ")"},
      {processInvocation::kProcess, R"({"program":"git","sandbox_mode":"read-only","args":[]})", ""},
      {processInvocation::kShell, R"({"command":"  ls  ","shell":" bash "})", ""},
  };
  for (const ParamCase& c : cases) {
    // A new tool for each case keeps one refusal from influencing the next.
    RunProcessTool tool(c.kind, ws, ws, "", "s1");
    auto req = tool.buildRequest(c.input);
    if (c.error.empty()) {
      // The error may be read only when there is no value, hence the conditional in the failure
      // text.
      EXPECT_TRUE(req.has_value()) << c.input << ": " << (req ? "" : req.error());
    } else {
      // The assertion leaves the whole test, because reading the error of an accepted request on
      // the next line would be invalid.
      ASSERT_FALSE(req.has_value()) << c.input;
      EXPECT_EQ(req.error(), c.error) << c.input;
    }
  }
  // A file named as the directory.
  dir.WriteFile("f.txt", "x");
  // The path exists, so this must not give the "cwd is unavailable" message of the missing folder
  // in the table. The relative name is joined to the workspace before it is reported.
  RunProcessTool tool(processInvocation::kProcess, ws, ws, "", "");
  auto req = tool.buildRequest(R"({"program":"git","sandbox_mode":"read-only","cwd":"f.txt"})");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), "cwd is not a directory: " + ws + "/f.txt");
}

// Checks what a request holds once accepted: which values survive as written, which are replaced,
// and what fills the gaps.
TEST(ProcessParams, ValuesAndDefaults) {
  testutil::TempDir dir;
  const std::string ws = Real(dir.Path());
  RunProcessTool shell(processInvocation::kShell, ws, "", "", "s");
  auto r = shell.buildRequest(
      R"({"command":"  echo hi ","env":{"B":"2","A":"1"},"timeout":"30","sandboxMode":"danger-full-access"})");
  // The timeout was sent as the string "30", which does not count as a number: the request carries
  // 15, not 30.
  ASSERT_TRUE(r) << r.error();
  // Blank commands are refused, but an accepted one keeps its outer spaces. The whole script stays
  // a single argument, and the program is empty because no shell was named.
  EXPECT_THAT(r->args, ElementsAre("  echo hi "));
  EXPECT_EQ(r->program, "");
  EXPECT_EQ(r->timeout, 15);
  EXPECT_EQ(r->pc.workspace, ws);  // the execution directory stands in for an empty workspace
  ASSERT_EQ(r->pc.extraEnv.size(), 2u);
  // The input lists B before A, so the pairs come out ordered by key and not by their place in the
  // JSON.
  EXPECT_EQ(r->pc.extraEnv[0].key, "A");
  // No network policy was sent, so even danger-full-access ends up with proxy and not with direct.
  EXPECT_EQ(r->policy.network, "proxy");
  EXPECT_EQ(r->profile, "local");

  RunProcessTool proc(processInvocation::kProcess, ws, ws, "", "s");
  // Zero, a negative number and 1e999, which is too large for a double, all give 120. The fraction
  // 0.5 is kept, so the value must not be rounded to whole numbers on the way.
  for (auto [input, want] : std::vector<std::pair<std::string, double>>{
           {R"({"program":"x","sandbox_mode":"read-only","timeout":0})", 120},
           {R"({"program":"x","sandbox_mode":"read-only","timeout":-5})", 120},
           {R"({"program":"x","sandbox_mode":"read-only","timeout":1e999})", 120},
           {R"({"program":"x","sandbox_mode":"read-only","timeout":0.5})", 0.5}}) {
    auto q = proc.buildRequest(input);
    ASSERT_TRUE(q) << input;
    EXPECT_EQ(q->timeout, want) << input;
  }
  // The first present key decides, even when its value is no string.
  auto p = proc.buildRequest(
      R"({"program":"x","sandbox_mode":"read-only","executionProfile":null,"execution_profile":"macos-seatbelt"})");
  ASSERT_TRUE(p);
  // The null under executionProfile hides the macos-seatbelt under the other spelling, so the
  // request is left with local.
  EXPECT_EQ(p->profile, "local");
}

// A missing mode and a mode of the wrong type, such as 7, both lead to read-only under
// macos-seatbelt. An explicit local profile without a mode is overridden too, so leaving the mode
// out cannot widen what a call may do. An unknown mode string is different: it is refused, as the
// table of refusals shows.
TEST(ProcessParams, CallsWithoutTheGateRunInTheNarrowestSandbox) {
  testutil::TempDir dir;
  const std::string ws = Real(dir.Path());
  RunProcessTool proc(processInvocation::kProcess, ws, ws, "", "s");
  for (std::string input : {R"({"program":"x"})", R"({"program":"x","sandboxMode":7})",
                            R"({"program":"x","executionProfile":"local"})"}) {
    auto r = proc.buildRequest(input);
    ASSERT_TRUE(r) << input;
    EXPECT_EQ(r->policy.mode, "read-only") << input;
    EXPECT_EQ(r->profile, "macos-seatbelt") << input;
  }
}

// Covers both halves of the directory check: the plain comparison against the roots, and the
// resolving of links that must come before it.
TEST(ProcessCWD, RootsLinksCaseAndApproval) {
  testutil::TempDir dir;
  const std::string root = Real(dir.Path());
  const std::string ws = dir.Mkdir("Proj");
  dir.Mkdir("Proj/src");
  dir.Mkdir("Project2");
  dir.Mkdir("outside");
  // One link leads out of the workspace and the other stays inside it. By their own paths both
  // look as if they were within Proj, so only the targets tell them apart.
  ASSERT_EQ(::symlink((root + "/outside").c_str(), (root + "/Proj/link").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/Proj/src").c_str(), (root + "/Proj/inlink").c_str()), 0);

  // Roots compare without regard to letter case: the lower-case /proj/src counts as inside /Proj.
  EXPECT_TRUE(CommandCWDWithinRoots(base::ToLower(root) + "/proj/src", root + "/Proj", "", {}));
  // Project2 begins with the letters of Proj but is a sibling folder, so containment has to be
  // judged by whole path components and not by string prefix.
  EXPECT_FALSE(CommandCWDWithinRoots(root + "/Project2", root + "/Proj", "", {}));
  // The third argument is the text of a JSON array of further roots. The relative entry in front
  // must not keep the absolute one after it from being used.
  EXPECT_TRUE(CommandCWDWithinRoots(root + "/outside", root + "/Proj", R"(["relative", ")" + root + "/outside\"]", {}));
  // Roots in the list form are trimmed, so the spaces around the path do no harm.
  EXPECT_TRUE(CommandCWDWithinRoots(root + "/outside", root + "/Proj", "", {"  " + root + "/outside  "}));

  // A link inside the workspace resolves to its target, which decides.
  auto in = resolveToolCWD(R"("inlink")", root + "/Proj", root + "/Proj", "", "", {});
  ASSERT_TRUE(in);
  // The caller gets the resolved target and not the link, so the directory that was checked is
  // also the one handed on.
  EXPECT_EQ(*in, root + "/Proj/src");
  auto out = resolveToolCWD(R"("link")", root + "/Proj", root + "/Proj", "", "", {});
  ASSERT_FALSE(out);
  // The message names the link's target, which is the folder that would need approval. The
  // semicolon in the expected prefix shows that the path ends there.
  EXPECT_THAT(out.error().Message(), StartsWith("cwd is not authorized: " + root + "/outside;"));
  // The approval is a JSON string naming the target, and its trailing slash makes no difference.
  auto approved = resolveToolCWD(R"("link")", root + "/Proj", root + "/Proj", "", "\"" + root + "/outside/\"", {});
  EXPECT_TRUE(approved);
  // The approval compares letter case exactly.
  auto upper = resolveToolCWD(R"("link")", root + "/Proj", root + "/Proj", "", "\"" + base::ToUpper(root) + "/OUTSIDE\"", {});
  EXPECT_FALSE(upper);
  (void)ws;
}

// A name is trimmed, cut to its last component after either kind of slash, lower-cased and
// relieved of one known extension. Only one goes: x.cmd.exe becomes x.cmd. A path ending in a
// slash has no last component and stays whole.
TEST(ProcessNames, Normalisation) {
  EXPECT_EQ(normalizeProgramName(" /usr/local/bin/BASH.EXE "), "bash");
  EXPECT_EQ(normalizeProgramName("C:\\Tools\\Pwsh.ps1"), "pwsh");
  EXPECT_EQ(normalizeProgramName("x.cmd.exe"), "x.cmd");
  EXPECT_EQ(normalizeProgramName("dir/"), "dir/");
  EXPECT_TRUE(isSupportedShellProgram("/bin/ZSH"));
  EXPECT_FALSE(isSupportedShellProgram("perl"));
  // The program table's shells: every shell run_process refuses is one whose script the rules read.
  for (std::string_view sh : {"rbash", "ksh", "mksh", "nu", "xonsh", "cmd.exe", "PowerShell.exe"}) {
    EXPECT_TRUE(isSupportedShellProgram(sh)) << sh;
  }
}

// Each rewrite must either give the full new command or leave the old one untouched. The cases
// left alone matter as much as the changed ones, since a wrong rewrite would run something else
// than was asked for.
TEST(ProcessRewrites, BunPipUvAndRepeatedProgram) {
  // Stands in for the lookup of bun, so the result does not depend on whether the machine has it.
  auto bun = [] { return std::string("/opt/bun"); };
  struct BunCase {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> want;  // empty: not rewritten
  };
  // A bare install, a global install and ci stay with npm. Installing a named package turns into
  // add, with -D becoming -d. An option between run and the script name stops the rewrite, and
  // node is replaced only when a script follows, not for --version.
  const std::vector<BunCase> cases = {
      {"npm", {"install"}, {}},
      {"npm", {"install", "--global", "x"}, {}},
      {"npm", {"ci"}, {}},
      {"npm", {"install", "-D", "lodash"}, {"add", "-d", "lodash"}},
      {"pnpm", {"run", "dev"}, {"run", "dev"}},
      {"npm", {"run", "--silent", "dev"}, {}},
      {"node", {"server.js", "8080"}, {"run", "server.js", "8080"}},
      {"node", {"--version"}, {}},
  };
  for (const BunCase& c : cases) {
    bunRewrite r = rewriteDirectCommandToBun(c.program, c.args, bun);
    EXPECT_EQ(r.rewritten, !c.want.empty()) << c.program;
    if (r.rewritten) {
      EXPECT_EQ(r.program, "/opt/bun");
      EXPECT_EQ(r.args, c.want);
    }
  }
  // The note for the reader says plain bun, although the program that is started is the full
  // /opt/bun path.
  EXPECT_EQ(rewriteDirectCommandToBun("npm", {"install", "-D", "lodash"}, bun).note,
            "Calvenor normalized `npm install -D lodash` to `bun add -d lodash`.");
  // An empty path from the lookup means there is no bun, and the command then stays with node.
  EXPECT_FALSE(rewriteDirectCommandToBun("node", {"x.js"}, [] { return std::string(); }).rewritten);

  using PA = std::pair<std::string, std::vector<std::string>>;
  // Only pip run as a module of Python moves to uv; a direct pip3 call on the next check is
  // returned unchanged.
  EXPECT_EQ(rewriteDirectPipLikeCommand("python3", {"-m", "pip", "install", "requests"}),
            (PA{"uv", {"pip", "install", "requests"}}));
  EXPECT_EQ(rewriteDirectPipLikeCommand("pip3", {"install", "x"}), (PA{"pip3", {"install", "x"}}));
  // The argument carries its own quotes, and no shell is there to remove them. Left in place,
  // Python would evaluate a string literal and print nothing.
  EXPECT_EQ(rewriteDirectUVRunPythonCommand("uv", {"run", "python", "-c", "\"print(1)\""}),
            (PA{"python", {"-c", "print(1)"}}));
  // Dropping uv here would also drop the requests package it was asked to provide, so the command
  // stays whole.
  EXPECT_EQ(rewriteDirectUVRunPythonCommand("uv", {"run", "--with", "requests", "python", "x.py"}),
            (PA{"uv", {"run", "--with", "requests", "python", "x.py"}}));
  // Here python is a subcommand of uv and install is its action. In the next check a script path
  // follows, and the command becomes a plain Python run.
  EXPECT_EQ(rewriteDirectUVPythonScriptCommand("uv", {"python", "install", "3.12"}),
            (PA{"uv", {"python", "install", "3.12"}}));
  EXPECT_EQ(rewriteDirectUVPythonScriptCommand("uv", {"python", "scripts/run.py"}), (PA{"python", {"scripts/run.py"}}));

  // The search for -c goes past interpreter switches such as -u but ends at a module or a script.
  // In x.py -c 1 the -c belongs to the script.
  EXPECT_TRUE(pythonArgsUseInlineCode({"-u", "-c", "1"}));
  EXPECT_FALSE(pythonArgsUseInlineCode({"-m", "http.server"}));
  EXPECT_FALSE(pythonArgsUseInlineCode({"x.py", "-c", "1"}));
  EXPECT_TRUE(directCommandUsesInlinePython("uv", {"-c", "x"}));

  // A repeated program name is not dropped blindly. With git the word after it decides: git git
  // status keeps the repeat, git git --version loses it.
  EXPECT_THAT(normalizedRunProcessArgs("git", {"git", "status"}), ElementsAre("git", "status"));
  EXPECT_THAT(normalizedRunProcessArgs("git", {"git", "--version"}), ElementsAre("--version"));
  EXPECT_THAT(normalizedRunProcessArgs("python", {"python", "x.py"}), ElementsAre("x.py"));
}

// The recovery message is itself JSON, so that a caller can follow it by machine. It is parsed for
// the path and compared as text for the order of its keys.
TEST(ProcessRewrites, InlineRecoveryMessage) {
  const std::string msg = inlinePythonRecoveryMessage("stop", "/w");
  auto v = DecodeJSONValue(msg);
  ASSERT_TRUE(v);
  const JSONMap& m = *v->AsMap();
  const std::string path = *m.at("recovery").AsMap()->at("write_path").AsString();
  EXPECT_THAT(path, StartsWith("/w/.orvy-scratch/"));
  // The folder between the scratch directory and script.py is checked by length alone, 32
  // characters.
  EXPECT_EQ(path.size(), std::string("/w/.orvy-scratch/").size() + 32 + std::string("/script.py").size());
  EXPECT_THAT(msg, StartsWith(R"({"error":"stop","recovery":{"instruction":"Use write to save)"));
  // The suggested run must name the very path of the suggested write, or following the advice
  // would start a file that was never saved.
  EXPECT_THAT(msg, HasSubstr(R"("run_process":{"args":[")" + path + R"("],"program":"python"})"));
}

TEST(ProcessShell, AutoShellAndArguments) {
  testutil::TempDir dir;
  const std::string bin = dir.Mkdir("bin");
  // An empty file with mode 0755 is enough, since the lookup does not start the shell it finds.
  dir.WriteFile("bin/bash", "");
  ::chmod((bin + "/bash").c_str(), 0755);
  // The preferred shell wins even though the search path offers a bash.
  auto zsh = resolveAutoShellProgram("/bin/zsh", bin);
  ASSERT_TRUE(zsh);
  EXPECT_EQ(*zsh, "/bin/zsh");
  auto fallback = resolveAutoShellProgram("", bin);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, bin + "/bash");
  // A shell another user could have put first on the way is passed over, whatever its rank.
  const std::string open = dir.Mkdir("open");
  dir.WriteFile("open/nu", "#!/bin/sh\n");
  ::chmod((open + "/nu").c_str(), 0755);
  ::chmod(open.c_str(), 0777);
  auto planted = resolveAutoShellProgram("", open + ":" + bin);
  ASSERT_TRUE(planted);
  EXPECT_EQ(*planted, bin + "/bash");
  // This folder holds only subfolders and the preferred shell does not exist. The search must end
  // in an error and not reach for a shell outside the path it was given.
  auto none = resolveAutoShellProgram("/nonexistent/fish", dir.Path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "No supported shell is available for run_shell. Use run_process with a direct executable or install a "
            "shell runtime.");

  // A command that already starts with a shell switch is passed on as one argument, without
  // another -c in front. The others get the switch their shell expects: -c, /C or -Command.
  EXPECT_THAT(*rewriteAutoShellArgs("bash", {"-lc x"}), ElementsAre("-lc x"));
  EXPECT_THAT(*rewriteAutoShellArgs("bash", {"echo hi"}), ElementsAre("-c", "echo hi"));
  EXPECT_THAT(*rewriteAutoShellArgs("cmd.exe", {"dir"}), ElementsAre("/C", "dir"));
  EXPECT_THAT(*rewriteAutoShellArgs("pwsh", {"Get-Item ."}), ElementsAre("-Command", "Get-Item ."));
  EXPECT_EQ(rewriteAutoShellArgs("sh", {}).error().Message(), "run_shell requires a non-empty command string");
}

// Follows a command to the program that is really started: which Python paths are accepted, what
// happens without a managed runtime, and how a skill project run through uv and a shell command
// get their environment.
TEST(ProcessTarget, PythonPathsAndSkillProjects) {
  testutil::TempDir dir;
  // The pyvenv.cfg file marks the folder as a virtual environment. No interpreter is created in
  // it, so .venv/bin/python below is accepted without one being there.
  dir.WriteFile(".venv/pyvenv.cfg", "home = /usr\n");
  EXPECT_FALSE(validatePythonProcessTarget("/usr/bin/python3", dir.Path()));
  // A versioned interpreter is the Python it names.
  EXPECT_FALSE(validatePythonProcessTarget("/usr/bin/python3.11", dir.Path()));
  EXPECT_FALSE(validatePythonProcessTarget("C:\\Python\\python3.12.exe", dir.Path()));
  EXPECT_TRUE(validatePythonProcessTarget("/usr/bin/python-config", dir.Path()));
  EXPECT_TRUE(validatePythonProcessTarget(".venv/bin/python", dir.Path()));
  // A bare name is no path to a system interpreter, so it passes here; the resolving step below is
  // what turns it down.
  EXPECT_TRUE(validatePythonProcessTarget("python3", dir.Path()));

  // Without a managed runtime Python never falls back to a system interpreter.
  processContext pc{.cwd = dir.Path(), .workspace = dir.Path()};
  for (std::string_view program : {"python3", "python3.11", "python2.7"}) {
    auto py = resolveProcessTarget(base::Background(), processInvocation::kProcess, program, {"x.py"}, pc,
                                   *NoManagedPythonRuntime());
    ASSERT_FALSE(py) << program;
    EXPECT_THAT(py.error().Message(), HasSubstr("unable to resolve an isolated Python environment"));
  }

  auto sh = resolveProcessTarget(base::Background(), processInvocation::kShell, "", {"python3 -c 'print(1)'"}, pc, *NoManagedPythonRuntime());
  ASSERT_FALSE(sh);
  // The refusal has the JSON recovery form and not a plain sentence, and it comes although the
  // runtime passed in manages no Python.
  EXPECT_THAT(sh.error().Message(), StartsWith(R"({"error":"run_shell blocks inline Python.)"));

  dir.WriteFile("skill/SKILL.md", "x");
  dir.WriteFile("skill/pyproject.toml", "x");
  // Claims every command as Python and would answer with managed-python. A result that still says
  // uv therefore proves that a skill project is not sent through the managed runtime.
  class EnvRuntime : public ProcessPythonRuntime {
   public:
    bool shellCommandHasBlockedPython(std::string_view) const override { return false; }
    std::optional<pythonIntent> detectPythonCommandIntent(processInvocation, std::string_view,
                                                          const std::vector<std::string>&) const override {
      return pythonIntent{};  // every command would be Python
    }
    base::Result<resolvedTarget> resolvePythonIntentTarget(const base::Context&, const pythonIntent&,
                                                         const processContext&) const override {
      return resolvedTarget{"managed-python", {}, {}};
    }
    std::vector<envPair> resolveShellEnvironment(std::string_view, std::string_view, std::string_view) const override {
      return {{"VIRTUAL_ENV", "/v"}, {"PATH", "/v/bin"}, {"uv_project_environment", "/v"}};
    }
    base::Result<ManagedPython> resolveManagedPython(const base::Context&, const processContext&) const override {
      return base::Unexpected(base::Error("no"));
    }
    std::string resolveBundledProgram(std::string_view) const override { return {}; }
  } runtime;
  pc.extraEnv = {{"CI", "0"}, {"X", "1"}};
  auto uv = resolveProcessTarget(base::Background(), processInvocation::kProcess, "uv", {"run", "--project", "skill", "python", "x.py"}, pc,
                                 runtime);
  ASSERT_TRUE(uv);
  EXPECT_EQ(uv->program, "uv");
  // VIRTUAL_ENV and the lower-case uv_project_environment are both gone, so the filter ignores
  // letter case and the shared environment is not forced on the skill's own project. The call's
  // variables follow unchanged, CI=0 included.
  EXPECT_EQ(uv->env, (std::vector<envPair>{{"PATH", "/v/bin"}, {"CI", "0"}, {"X", "1"}}));

  // Same environment as its base, but it finds no Python in any command, which lets the shell
  // command through to the ordinary path.
  class ShellRuntime : public decltype(runtime) {
   public:
    std::optional<pythonIntent> detectPythonCommandIntent(processInvocation, std::string_view,
                                                          const std::vector<std::string>&) const override {
      return std::nullopt;
    }
  } shell_runtime;
  auto shell = resolveProcessTarget(base::Background(), processInvocation::kShell, "bash", {"echo hi"}, pc, shell_runtime);
  ASSERT_TRUE(shell);
  EXPECT_THAT(shell->args, ElementsAre("-c", "echo hi"));
  // The fixed variables come last, so they win over the call's own.
  ASSERT_GE(shell->env.size(), 4u);
  // Counted from the back, because the number of variables before the fixed four may vary. The
  // size check above keeps the unsigned subtraction from wrapping.
  EXPECT_EQ(shell->env[shell->env.size() - 4], (envPair{"CI", "1"}));
  EXPECT_EQ(shell->env.back(), (envPair{"TERM", "dumb"}));
}

TEST(ProcessOutput, Truncation) {
  std::string lines150;
  for (int i = 1; i <= 150; ++i) lines150 += "l" + std::to_string(i) + (i < 150 ? "\n" : "");
  const std::string t150 = truncateProcessOutput(lines150);
  // With 150 lines and no final newline, the last 100 are kept: 50 are dropped and l51 comes
  // first.
  EXPECT_THAT(t150, StartsWith("[... 50 lines truncated ...]\nl51\n"));

  std::string lines100;
  for (int i = 1; i <= 100; ++i) lines100 += "l" + std::to_string(i) + "\n";
  // The final newline opens an empty 101st line, which counts towards the limit of 100, so l1 has
  // to go.
  EXPECT_THAT(truncateProcessOutput(lines100), StartsWith("[... 1 lines truncated ...]\nl2\n"));

  const std::string wide(40000, 'x');
  // One line of 40000 bytes is within the line limit but over the byte limit. Its last 30000 bytes
  // are kept, and no line note is added because no whole line was dropped.
  EXPECT_EQ(truncateProcessOutput(wide), std::string(30000, 'x'));

  // A character across the cut is dropped whole, never split.
  const std::string euro = "\xE2\x82\xAC";
  std::string multi = std::string(9, 'a') + euro;
  for (int i = 0; i < 10000; ++i) multi += euro;
  const std::string cut = truncateProcessOutput(multi);
  EXPECT_EQ(cut.size(), 30000u);
  EXPECT_EQ(cut.substr(0, 3), euro);

  // Neighbouring invalid bytes give one replacement character together, and so does the unfinished
  // sequence at the end. The literals are split because b is a hex digit and would otherwise be
  // read as part of the escape before it.
  EXPECT_EQ(decodeProcessOutput("a\xff\xfe" "b\xc3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

// Writes each stream in one piece. The network defaults to direct, so the proxy hint stays out of
// tests that are not about it.
ToolResult Finalize(std::string_view out, std::string_view err, std::optional<int> code, bool ok,
                    std::string_view net = "direct") {
  StreamCapture o, e;
  o.Write(out);
  e.Write(err);
  return finalizeProcessOutput(o, e, code, ok, net);
}

TEST(ProcessOutput, ResultForms) {
  ToolResult quiet = Finalize("", "", 0, true);
  EXPECT_EQ(AsText(quiet), "(no output)");
  EXPECT_EQ(quiet.Outcome.Kind, "success");

  ToolResult three = Finalize("", "", 3, false);
  // The line break before the exit line is there even when nothing was printed.
  EXPECT_EQ(AsText(three), "\n[Exit code: 3]");
  EXPECT_EQ(three.Outcome.Kind, "process_exit");
  EXPECT_EQ(three.Outcome.ExitCode.view(), "3");

  // No exit code stands for death by a signal. The code is held as JSON text, so its absence reads
  // null where the case above reads 3.
  ToolResult killed = Finalize("partial", "", std::nullopt, false);
  EXPECT_EQ(AsText(killed), "partial\n[Process killed by signal]");
  EXPECT_EQ(killed.Outcome.ExitCode.view(), "null");
  EXPECT_THAT(killed.Details.view(), HasSubstr(R"("exit_code":null)"));

  ToolResult both = Finalize("out", "err", 0, true);
  // Standard output comes first and standard error follows directly, with nothing between them;
  // the details keep the two apart.
  EXPECT_EQ(AsText(both), "outerr");
  EXPECT_EQ(both.Details.view(),
            R"({"process_capture":{"stdout":"out","stderr":"err","exit_code":0,"truncated":false}})");

  // A wait that ended with output still held open: no success, and no exit line for code 0.
  ToolResult held = Finalize("x", "", 0, false);
  EXPECT_EQ(AsText(held), "x");
  EXPECT_EQ(held.Outcome.Kind, "process_exit");

  // The hint needs a failed command and the proxy policy as well as the resolver's error text. The
  // two checks after it take away the policy and the failure in turn.
  EXPECT_THAT(AsText(Finalize("", "socket.gaierror: Name or Service Not Known", 1, false, "proxy")),
              HasSubstr("[Network] Sandbox network policy is proxy-only."));
  EXPECT_THAT(AsText(Finalize("", "socket.gaierror", 1, false, "direct")), testing::Not(HasSubstr("[Network]")));
  EXPECT_THAT(AsText(Finalize("gaierror", "", 0, true, "proxy")), testing::Not(HasSubstr("[Network]")));
}

// Output fed in pieces into the bounded capture gives the same text as the whole output.
TEST(ProcessOutput, BoundedCaptureMatchesWholeOutput) {
  // A fixed seed gives the same sizes and pieces on each run, so a failing round can be repeated.
  // The unsigned arithmetic is meant to wrap.
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 12; ++round) {
    std::string out, err;
    // Gives 0 to 152999 bytes, while standard error gets 0 to 81999, so rounds fall on both sides
    // of the limits.
    const std::size_t out_len = (next() % 4) * 50000 + next() % 3000;
    const std::size_t err_len = (round % 3) * 40000 + next() % 2000;
    for (std::size_t i = 0; i < out_len; ++i) out.push_back(next() % 17 == 0 ? '\n' : static_cast<char>('a' + next() % 26));
    // About one newline in 300 bytes puts 100 lines near 30000 bytes, so either the line limit or
    // the byte limit may decide. The shorter lines of standard output favour the line limit.
    for (std::size_t i = 0; i < err_len; ++i) err.push_back(next() % 300 == 0 ? '\n' : 'E');
    StreamCapture o, e;
    for (std::size_t pos = 0; pos < out.size();) {
      // A piece has at least one byte, so the loop always advances, and at most 70000.
      const std::size_t n = std::min<std::size_t>(out.size() - pos, 1 + next() % 70000);
      o.Write(std::string_view(out).substr(pos, n));
      pos += n;
    }
    e.Write(err);
    ToolResult r = finalizeProcessOutput(o, e, 0, true, "direct");
    // The reference cuts the whole joined text at once. The capture must agree even on the number
    // of dropped lines in the note, which includes lines it no longer holds.
    std::string want = truncateProcessOutput(out + err);
    if (want.empty()) want = "(no output)";
    EXPECT_EQ(AsText(r), want) << "round " << round;
    // The total counts all bytes written, not just those kept.
    EXPECT_EQ(o.Total(), out.size());
    // A stream of exactly the limit is not truncated. One flag covers both streams.
    const bool truncated = out.size() > kProcessCaptureMaxBytes || err.size() > kProcessCaptureMaxBytes;
    EXPECT_THAT(r.Details.view(), HasSubstr(truncated ? R"("truncated":true)" : R"("truncated":false})"));
  }
}

TEST(ProcessOutput, NoteGoesInFrontOfTheText) {
  ToolResult r = prependNote(TextResult("body"), "note");
  EXPECT_EQ(AsText(r), "note\n\nbody");
  // With no content to join, the note becomes the only item and gets no blank line after it.
  ToolResult empty = prependNote(ToolResult{}, "note");
  ASSERT_EQ(empty.Content.size(), 1u);
  EXPECT_EQ(empty.Content[0].Text, "note");
}

TEST(ProcessExec, LookupAndEnvironment) {
  testutil::TempDir dir;
  const std::string bin = dir.Mkdir("bin");
  dir.WriteFile("bin/tool", "#!/bin/sh\n");
  dir.WriteFile("bin/plain", "");
  ::chmod((bin + "/tool").c_str(), 0755);
  // PATH is given twice and the tool lies only in the second, so the later value counts. The empty
  // elements in front of bin do not end the search.
  auto found = lookPathIn("tool", "/", {{"PATH", "/nonexistent"}, {"PATH", "::" + bin}});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bin + "/tool");
  // This file got no execute permission, unlike tool, and is reported as not found instead of as
  // forbidden.
  auto plain = lookPathIn("plain", "/", {{"PATH", bin}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "No such file or directory (os error 2)");
  // A name with a slash skips PATH and is joined to the working directory. The file need not
  // exist, so a missing one shows up only later.
  EXPECT_EQ(*lookPathIn("sub/x", "/w", {}), "/w/sub/x");
  EXPECT_EQ(*lookPathIn("/abs/x", "/w", {}), "/abs/x");

  ::setenv("MOLVEK_PROC_TEST_VAR", "old", 1);
  // The call's value must appear once in place of the inherited one, while a name that differs
  // only in letter case is a variable of its own.
  const std::vector<std::string> env = childEnviron({{"MOLVEK_PROC_TEST_VAR", "new"}, {"molvek_proc_test_var", "low"}});
  EXPECT_EQ(std::count(env.begin(), env.end(), "MOLVEK_PROC_TEST_VAR=new"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "molvek_proc_test_var=low"), 1);
  ::unsetenv("MOLVEK_PROC_TEST_VAR");
}

TEST(ProcessExec, SandboxCombinations) {
  using P = processSandboxPolicy;
  // A returned text is the refusal, and no value means the combination is accepted. The empty
  // fallback makes the check fail cleanly if nothing was refused.
  EXPECT_THAT(validateRunProcessSandboxPolicy("local", P{"read-only", "direct"}).value_or(""),
              StartsWith("networkPolicy.mode=direct is only supported"));
  EXPECT_THAT(validateRunProcessSandboxPolicy("macos-seatbelt", P{"danger-full-access", "proxy"}).value_or(""),
              StartsWith("executionProfile=macos-seatbelt requires sandboxMode"));
  EXPECT_FALSE(validateRunProcessSandboxPolicy("local", P{"read-only", "proxy"}));
  EXPECT_FALSE(usesOSSandbox("local", P{"read-only", "proxy"}));
  EXPECT_TRUE(usesOSSandbox("macos-seatbelt", P{"read-only", "proxy"}));
  EXPECT_EQ(effectiveNetworkPolicy("macos-seatbelt", P{"workspace-write", "disabled"}), "disabled");
  // Under local no OS sandbox is used, so a request for disabled still counts as direct.
  EXPECT_EQ(effectiveNetworkPolicy("local", P{"workspace-write", "disabled"}), "direct");
}

}  // namespace
}  // namespace molvek::tools
