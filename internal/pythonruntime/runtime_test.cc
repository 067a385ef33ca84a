// The managed runtime against real environments made by the project's stand-in uv over
// Debian's python3 -m venv.
#include "internal/pythonruntime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/base/strings.h"
#include "internal/pythonruntime/methods.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/registry.h"

namespace molvek::pythonruntime {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Searches from the back, so the last of several entries with one key wins: {A=1, A=2} gives "2".
// A missing key gives "", the same as an empty value.
std::string EnvValue(const std::vector<envPair>& env, std::string_view key) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return "";
}

// The order of the members matters: the strings are built from dir_, and the ScopedEnv members
// take pointers into those strings, so each has to come after what it uses.
class RuntimeTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string root_ = canonicalOr(dir_.Path());
  std::string home_ = dir_.Mkdir("home");
  // Lies in the test's own temporary folder, so each test starts without a log and UVRuns() counts
  // only its own runs.
  std::string log_ = dir_.Join("uv.log");
  // Debian's python3 (with python3-venv) as the base interpreter, the stand-in as uv.
  std::string path_ = std::string(MOLVEK_TESTDATA_DIR) + ":/usr/bin:/bin";
  // The uv cache path is built from HOME; without this a test would work in the home folder of
  // whoever runs it.
  ScopedEnv home_env_{"HOME", home_.c_str()};
  ScopedEnv path_env_{"PATH", path_.c_str()};
  ScopedEnv data_env_{"MOLVEK_USER_DATA_DIR", nullptr};
  ScopedEnv log_env_{"FAKE_UV_LOG", log_.c_str()};
  ScopedEnv hang_env_{"FAKE_UV_HANG", nullptr};
  ScopedEnv fail_env_{"FAKE_UV_FAIL", nullptr};
  // molvek's own settings carry its secrets: uv, which may run a project's build backend, never
  // sees them (the stand-in logs any it is handed, which no expected list of runs holds).
  ScopedEnv planted_env_{"MOLVEK_VAULT_MASTER_KEY", "planted-secret"};

  std::string Scratch(std::string_view name = "s1") { return dir_.Mkdir("sess/scratch/" + std::string(name)); }
  std::string Workspace() { return dir_.Mkdir("ws"); }
  // Fills in binDir where a test leaves it unset, so the result does not depend on what
  // InferBinDir() finds next to the test binary.
  std::shared_ptr<Runtime> NewRuntime(RuntimeOptions o = {}) {
    if (!o.binDir) o.binDir = "";
    return New(std::move(o));
  }
  // The uv subcommands run so far (version probes left out).
  std::vector<std::string> UVRuns() {
    std::vector<std::string> out;
    auto content = base::ReadFile(log_, 1 << 20);
    // No log yet means that uv has not run, which tests check with UVRuns().empty().
    if (!content) return out;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // A last line without a newline is still taken whole: with nl at npos, substr(0, npos)
      // yields all of it and the empty rest ends the loop.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Keeps the first word only: "lock --directory /x --python p" becomes "lock". A line without
      // a space is kept whole, because find() then gives npos.
      if (!line.empty() && line != "--version") out.emplace_back(line.substr(0, line.find(' ')));
    }
    return out;
  }
  // The runtime reports canonical paths, so expected paths must be canonical as well; otherwise a
  // temporary folder reached through a symbolic link would fail the comparisons.
  std::string Canon(const std::string& p) { return canonicalOr(p); }
};

// Follows one scratch folder from nothing to a working environment, then uses it through each
// route: direct resolution, process target, run_process, shell environment and pip. The later
// steps rely on the environment made by the first.
TEST_F(RuntimeTest, CreatesTheEnvironmentAndRunsPythonInIt) {
  const std::string scratch = Canon(Scratch());
  auto rt = NewRuntime();
  // No prepare was started, so this call creates the environment itself and returns when it is
  // usable; the reason below tells the two cases apart.
  auto py = rt->resolvePythonExecutionContext(base::Background(), scratch, "", "");
  ASSERT_TRUE(py) << py.error().Message();
  EXPECT_EQ(py->command, scratch + "/.venv/bin/python");
  EXPECT_EQ(py->venvPath, scratch + "/.venv");
  EXPECT_EQ(py->reason, kReasonAutoNoBinding);
  EXPECT_EQ(EnvValue(py->environment, "MOLVEK_PYTHON_RUNTIME_ROOT"), scratch);
  EXPECT_EQ(EnvValue(py->environment, "VIRTUAL_ENV"), scratch + "/.venv");
  EXPECT_EQ(EnvValue(py->environment, "UV_CACHE_DIR"), home_ + "/.wembra/uv-cache");
  // Pins the byte length of the generated file, so an edit to its text needs a new number here.
  EXPECT_EQ(dir_.ReadFile("sess/scratch/s1/pyproject.toml").size(), 99u);
  // The expected version is probed from the base interpreter, so the test holds on machines with
  // different Python versions.
  EXPECT_EQ(dir_.ReadFile("sess/scratch/s1/.python-version"), probeVersion("/usr/bin/python3") + "\n");
  // Ignores everything in the folder except the ignore file itself.
  EXPECT_EQ(dir_.ReadFile("sess/scratch/s1/.molvek/.gitignore"), "*\n!.gitignore\n");
  EXPECT_TRUE(isFile(scratch + "/uv.lock"));
  // The order counts as well: the lock run comes before the environment is made.
  EXPECT_EQ(UVRuns(), (std::vector<std::string>{"lock", "venv"}));

  // A ready runtime starts no uv run.
  ASSERT_TRUE(rt->resolvePythonExecutionContext(base::Background(), scratch + "/", "", ""));
  // Still the two runs from before, although the path had a trailing slash: both spellings lead to
  // the same host directory.
  EXPECT_EQ(UVRuns().size(), 2u);

  // python3 -c through the target resolution of the process tools, run for real.
  tools::processContext pc{.cwd = scratch};
  // The code arrives wrapped in single quotes. Python would take it as a plain string and print
  // nothing, so the output expected below also shows that the quotes are gone by the time it runs.
  auto target = tools::resolveProcessTarget(base::Background(), tools::processInvocation::kProcess, "python3",
                                            {"-c", "'import sys, os; print(sys.prefix); print(os.environ[\"VIRTUAL_ENV\"])'"},
                                            pc, *rt);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->program, scratch + "/.venv/bin/python");
  tools::ToolResult out = tools::spawnAndCapture(base::Background(), target->program, target->args, 30, scratch,
                                                 target->env, "direct");
  // Two separate signs of the environment: sys.prefix comes from the interpreter that was started,
  // VIRTUAL_ENV from the variables passed to it.
  EXPECT_EQ(tools::AsText(out), scratch + "/.venv\n" + scratch + "/.venv\n");

  // run_process of a script through the tool itself.
  dir_.WriteFile("sess/scratch/s1/where.py", "import sys\nprint(sys.executable)\n");
  auto tool = std::make_shared<tools::GatedTool>(
      tools::NewRunProcessTool({.CWD = scratch, .Workspace = scratch}, {.python = rt}), tools::AllowAllGate(),
      std::make_shared<const tools::ExecEnv>());
  tools::ExecuteResult r = tool->Execute(
      base::Background(),
      {.Input = base::RawJSON(R"({"program":"python3","args":["where.py"],"sandbox_mode":"danger-full-access"})")});
  // The relative name where.py is found because the tool runs in CWD, the scratch folder.
  EXPECT_EQ(tools::AsText(r.result), scratch + "/.venv/bin/python\n");

  // Shell commands see the environment; pip runs as uv pip bound to it.
  auto shell_env = rt->resolveShellEnvironment(scratch, "", "");
  EXPECT_EQ(EnvValue(shell_env, "VIRTUAL_ENV"), scratch + "/.venv");
  EXPECT_EQ(EnvValue(shell_env, "MOLVEK_PYTHON_RUNTIME_MODE"), "session-scratch");
  auto pip = rt->resolvePythonIntentTarget(base::Background(), {.uvPip = true, .args = {"pip", "install", "req"}}, pc);
  ASSERT_TRUE(pip);
  EXPECT_EQ(pip->program, "uv");
  // The binding goes between the subcommand and the package, so "req" stays the last argument.
  EXPECT_EQ(pip->args, (std::vector<std::string>{"pip", "install", "--python", scratch + "/.venv", "req"}));
  EXPECT_EQ(EnvValue(pip->env, "UV_PYTHON"), scratch + "/.venv");
  EXPECT_EQ(EnvValue(pip->env, "UV_PROJECT_ENVIRONMENT"), scratch + "/.venv");
  // Checked only as far as lib/, since the folder below it carries the Python version of the
  // machine.
  EXPECT_THAT(EnvValue(pip->env, "PYTHONPATH"), HasSubstr(scratch + "/.venv/lib/"));
}

// Walks through the generations of one directory: the first prepare gives 1, a repeat on a current
// environment stays at 1, and one on an outdated environment gives 2.
TEST_F(RuntimeTest, PrepareGenerationsAndARebuildOnVersionChange) {
  const std::string ws = Canon(Scratch());
  auto rt = NewRuntime();
  // Asking for the status of an unknown directory gives none.
  EXPECT_FALSE(rt->PythonRuntimeStatus(ws, "", "", ""));
  auto first = rt->StartPythonRuntimePrewarm(ws, "", "", "");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Generation, 1u);
  EXPECT_FALSE(first->HasWorkspaceBinding);
  EXPECT_EQ(first->RuntimeHostDir, ws);
  auto done = rt->waitForPrewarm(base::Background(), ws);
  // Three things can be missing: the wait may fail, there may be no result, or the result may hold
  // an error instead of a context. The message prints that error if there is one.
  ASSERT_TRUE(done && *done && (*done)->ctx) << (done && *done ? (*done)->err : "no result");
  auto ready = rt->PythonRuntimeStatus(ws, "", "", "");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, kStatusReady);
  EXPECT_EQ(ready->Command, ws + "/.venv/bin/python");
  // An environment made by a prepare carries this reason; one made by a tool call has
  // kReasonAutoNoBinding.
  EXPECT_EQ(ready->Reason, kReasonForcedManaged);
  EXPECT_EQ(ready->LastError, std::nullopt);

  // Ready and current: the same generation, nothing started.
  auto again = rt->StartPythonRuntimePrewarm(ws, "", "", "auto");
  ASSERT_TRUE(again);
  // The scope is "auto" this time and was empty before, yet both lead to the same host directory
  // and so to the same entry.
  EXPECT_EQ(again->Generation, 1u);
  EXPECT_EQ(again->Status, kStatusReady);
  EXPECT_EQ(UVRuns(), (std::vector<std::string>{"lock", "venv"}));

  // A tool call takes the prepared interpreter.
  auto call = rt->resolvePythonExecutionContext(base::Background(), ws, "", "");
  ASSERT_TRUE(call);
  // This reason shows that the call took the outcome of the prepare instead of resolving afresh.
  EXPECT_EQ(call->reason, kReasonForcedManaged);

  // Another base version: the next prepare rebuilds the environment and keeps uv.lock.
  const std::string lock_before = dir_.ReadFile("sess/scratch/s1/uv.lock");
  // Only the recorded version changes; the environment itself still works. Version 2.0.0 can't
  // equal that of a python3, so the next prepare has to find it outdated.
  dir_.WriteFile("sess/scratch/s1/.venv/pyvenv.cfg", "home = /usr/bin\nversion = 2.0.0\n");
  auto rebuild = rt->StartPythonRuntimePrewarm(ws, "", "", "");
  ASSERT_TRUE(rebuild);
  EXPECT_EQ(rebuild->Generation, 2u);
  done = rt->waitForPrewarm(base::Background(), ws);
  ASSERT_TRUE(done && *done && (*done)->ctx);
  // One more "venv" but no second "lock": the rebuild replaces the environment and leaves the
  // resolved dependencies alone.
  EXPECT_EQ(UVRuns(), (std::vector<std::string>{"lock", "venv", "venv"}));
  EXPECT_EQ(dir_.ReadFile("sess/scratch/s1/uv.lock"), lock_before);
  EXPECT_EQ(readPyvenvVersion(ws + "/.venv"), probeVersion("/usr/bin/python3"));
}

// Abandons two running prepares, one in a scratch folder and one in a workspace, and compares what
// is left of each after the tasks have ended.
TEST_F(RuntimeTest, AbandonWakesWaitersAndRemovesOnlyWhatThePrepareMade) {
  // Holds each prepare in its first uv command, so "preparing" can be checked without a race
  // against a fast finish.
  ScopedEnv hang("FAKE_UV_HANG", "lock");
  const std::string scratch = Canon(Scratch());
  const std::string ws = Canon(Workspace());
  // The scratch folder was there before, with files and folders of its own.
  base::WriteFile(scratch + "/notes.txt", "keep me\n").value();
  // Has the name of a folder the prepare makes, but one level deeper: a cleanup that went by name
  // through the whole tree would delete it.
  base::MkdirAll(scratch + "/out/.molvek").value();
  auto rt = NewRuntime();

  auto s1 = rt->StartPythonRuntimePrewarm(scratch, "", "", "session-scratch");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Status, kStatusPreparing);
  auto s2 = rt->StartPythonRuntimePrewarm(scratch, "", "", "session-scratch");
  ASSERT_TRUE(s2);
  // The second start joins the running prepare, so the generation does not move.
  EXPECT_EQ(s2->Generation, 1u);
  EXPECT_EQ(s2->Status, kStatusPreparing);
  ASSERT_TRUE(rt->StartPythonRuntimePrewarm(ws, ws, "", "workspace"));

  // Written by the waiter thread and read only after join(), which makes the access safe without a
  // lock.
  base::Result<std::optional<pythonResult>> waited = std::optional<pythonResult>();
  // The wait may begin before or after the abandon below. Both orders have to end in the same way,
  // so the test needs no sleep.
  std::jthread waiter([&] { waited = rt->waitForPrewarm(base::Background(), scratch); });
  rt->AbandonPythonRuntimePrewarm(scratch, "", "", "session-scratch");
  waiter.join();
  ASSERT_TRUE(waited);
  // An abandon is not an error for the waiter: the wait succeeds and holds no result.
  EXPECT_FALSE(*waited);
  auto snap = rt->PythonRuntimeStatus(scratch, "", "", "session-scratch");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Status, kStatusAbandoned);
  // Start gave 1 and abandon counted on to 2, which is how the task still running for 1 is known
  // to be superseded.
  EXPECT_EQ(snap->Generation, 2u);
  rt->AbandonPythonRuntimePrewarm(ws, ws, "", "");

  rt->Close();  // the hung runs are cancelled and the superseded tasks end
  // The files are checked only after Close(), because until then a superseded task may still be
  // working in the folder.
  EXPECT_TRUE(isDir(scratch));
  EXPECT_EQ(*base::ReadFile(scratch + "/notes.txt", 1 << 16), "keep me\n");
  EXPECT_TRUE(isDir(scratch + "/out/.molvek"));
  // What the prepare wrote into the scratch folder is gone, while the files from before it stay.
  // The hang in "lock" comes before the environment is made, so .venv must be missing too.
  for (const char* made : {"/pyproject.toml", "/.python-version", "/.molvek", "/.venv"}) {
    EXPECT_FALSE(*base::Exists(scratch + made)) << made;
  }
  EXPECT_TRUE(isDir(ws));
  // In a workspace even the generated project file stays after an abandon, unlike in the scratch
  // folder.
  EXPECT_TRUE(isFile(ws + "/pyproject.toml"));
}

// A workspace's own project files are never replaced: the prepare refuses, saying why.
TEST_F(RuntimeTest, APrepareKeepsTheWorkspacesOwnProject) {
  const std::string ws = Canon(Workspace());
  const std::string own = "[project]\nname = \"mine\"\nversion = \"0.1\"\n";
  // Two rounds, each with one kind of project file, so that either file is shown to be enough for
  // a refusal.
  for (const auto& [file, content] : {std::pair{"pyproject.toml", own}, {".python-version", std::string("3.8\n")}}) {
    // Clears both names so that the second round meets only .python-version. The result is dropped
    // because in the first round there is nothing to remove.
    for (const char* f : {"/pyproject.toml", "/.python-version"}) (void)base::Remove(ws + f);
    base::WriteFile(ws + "/" + file, content).value();
    // A new runtime for each round, as the old one would still hold the failed result for this
    // directory.
    auto rt = NewRuntime();
    ASSERT_TRUE(rt->StartPythonRuntimePrewarm(ws, ws, "", "workspace"));
    auto done = rt->waitForPrewarm(base::Background(), ws);
    ASSERT_TRUE(done && *done);
    // The message names the file that stood in the way, so the user knows which one to look at.
    EXPECT_THAT((*done)->err, HasSubstr("has a Python project of its own (" + std::string(file) +
                                        "); the managed Python runtime does not replace it"));
    EXPECT_EQ(*base::ReadFile(ws + "/" + file, 1 << 16), content);
    // The refusal comes before the first uv command, so nothing is locked or built in the user's
    // project.
    EXPECT_TRUE(UVRuns().empty());
  }
}

// An abandon may arrive for a directory that has no entry; it must leave a usable state behind and
// not block later tool calls.
TEST_F(RuntimeTest, AbandonOfANeverPreparedDirectory) {
  const std::string scratch = Canon(Scratch());
  auto rt = NewRuntime();
  rt->AbandonPythonRuntimePrewarm(scratch, "", "", "");
  auto snap = rt->PythonRuntimeStatus(scratch, "", "", "");
  ASSERT_TRUE(snap);
  // The entry is made by the abandon itself, which counts from 0 to 1.
  EXPECT_EQ(snap->Generation, 1u);
  EXPECT_EQ(snap->Status, kStatusAbandoned);
  // A tool call finds no result for the abandoned generation and creates the environment itself.
  auto py = rt->resolvePythonExecutionContext(base::Background(), scratch, "", "");
  ASSERT_TRUE(py) << py.error().Message();
  EXPECT_EQ(py->reason, kReasonAutoNoBinding);
  EXPECT_TRUE(isDir(scratch));
}

// Checks three limits separately: the one on a uv run, the context of the calling task, and the
// timeout given to the tool.
TEST_F(RuntimeTest, AHungUVIsCutOffAndWaitsEnd) {
  // The first command hangs: a later one would meet the short limit in the steps before it
  // on a loaded machine.
  ScopedEnv hang("FAKE_UV_HANG", "lock");
  const std::string scratch = Canon(Scratch());
  // Waiting is allowed for an hour, so only the 300 ms limit on uv can end this call.
  auto rt = NewRuntime({.uvTimeLimit = std::chrono::milliseconds(300), .prewarmWaitLimit = std::chrono::hours(1)});
  auto py = rt->resolvePythonExecutionContext(base::Background(), scratch, "", "");
  ASSERT_FALSE(py);
  // The message begins with the full command line, uv's path included, so a failed run can be
  // repeated by hand.
  EXPECT_THAT(py.error().Message(), StartsWith(std::string(MOLVEK_TESTDATA_DIR) + "/uv lock --directory " + scratch + " --python "));
  EXPECT_THAT(py.error().Message(), HasSubstr("failed: context deadline exceeded"));

  // A tool call waiting on a hung prepare gives up when its own context ends.
  auto slow = NewRuntime({.uvTimeLimit = std::chrono::hours(1)});
  ASSERT_TRUE(slow->StartPythonRuntimePrewarm(scratch, "", "", ""));
  // Here uv may run for an hour, so only the caller's 200 ms can cut the wait short.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
  auto cut = slow->resolvePythonExecutionContext(ctx, scratch, "", "");
  cancel();
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().Message(), HasSubstr("context deadline exceeded"));

  // The tool's own time limit bounds that wait, as it bounds the command.
  auto tool = std::make_shared<tools::GatedTool>(
      tools::NewRunProcessTool({.CWD = scratch, .Workspace = scratch}, {.python = slow}), tools::AllowAllGate(),
      std::make_shared<const tools::ExecEnv>());
  tools::ExecuteResult r = tool->Execute(
      base::Background(),
      {.Input = base::RawJSON(
           R"({"program":"python3","args":["x.py"],"timeout":0.3,"sandbox_mode":"danger-full-access"})")});
  // The prepare is still hanging, so the script never starts; the user nevertheless gets the usual
  // timeout text of the tool with the 0.3 s that were asked for.
  EXPECT_EQ(tools::AsText(r.result), "Command timed out after 0.3s");
  // Cancels the hung run; with a limit of an hour it would not end by itself in any useful time.
  slow->Close();
}

// A failed prepare is remembered: later tool calls get its message at once and do not start uv
// again.
TEST_F(RuntimeTest, AFailedPrepareKeepsFailingToolCalls) {
  ScopedEnv fail("FAKE_UV_FAIL", "lock");
  const std::string scratch = Canon(Scratch());
  auto rt = NewRuntime();
  ASSERT_TRUE(rt->StartPythonRuntimePrewarm(scratch, "", "", ""));
  // The wait itself succeeds even though the prepare failed, since the failure is carried inside
  // the result; the snapshot below is what shows it.
  ASSERT_TRUE(rt->waitForPrewarm(base::Background(), scratch));
  auto snap = rt->PythonRuntimeStatus(scratch, "", "", "");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Status, kStatusFailed);
  ASSERT_TRUE(snap->LastError);
  EXPECT_THAT(*snap->LastError, HasSubstr(" lock --directory " + scratch + " --python "));
  EXPECT_THAT(*snap->LastError, HasSubstr("--no-python-downloads failed: error: stand-in lock failure"));
  EXPECT_EQ(snap->Command, std::nullopt);
  auto call = rt->resolvePythonExecutionContext(base::Background(), scratch, "", "");
  ASSERT_FALSE(call);
  // The same text, word for word, whether it is read from the status or met in a tool call.
  EXPECT_EQ(call.error().Message(), *snap->LastError);
  // Just the failed "lock" of the prepare; a second entry would mean that the tool call had tried
  // again.
  EXPECT_EQ(UVRuns().size(), 1u);
}

// A Python call that gets no environment says why, in the words the README gives.
TEST_F(RuntimeTest, APythonCallWithoutAnEnvironmentSaysWhy) {
  const std::string scratch = Canon(Scratch());
  // Goes through the complete tool and returns its text, so the test sees what a user of
  // run_process sees and not just the internal error.
  auto run = [&](const std::shared_ptr<Runtime>& rt) {
    auto tool = std::make_shared<tools::GatedTool>(
        tools::NewRunProcessTool({.CWD = scratch, .Workspace = scratch}, {.python = rt}), tools::AllowAllGate(),
        std::make_shared<const tools::ExecEnv>());
    return tools::AsText(
        tool->Execute(base::Background(), {.Input = base::RawJSON(R"({"program":"python3","args":["x.py"],)"
                                                                  R"("sandbox_mode":"danger-full-access"})")})
            .result);
  };
  {
    ScopedEnv no_uv("PATH", "/usr/bin:/bin");
    EXPECT_EQ(run(NewRuntime()), kNoUV);
  }
  ScopedEnv fail("FAKE_UV_FAIL", "lock");
  auto rt = NewRuntime();
  ASSERT_TRUE(rt->StartPythonRuntimePrewarm(scratch, "", "", ""));
  EXPECT_THAT(run(rt), HasSubstr("failed: error: stand-in lock failure"));
}

// A folder that is neither a scratch folder nor a given workspace has no managed runtime. Scripts
// may then use a .venv that is already there; everything else is refused instead of falling back
// to the system's Python.
TEST_F(RuntimeTest, ExistingEnvironmentOnDiskAndBlockedFallback) {
  const std::string cwd = dir_.Mkdir("proj");
  // An empty file is enough, because the test looks only at the resolved target and never starts
  // it.
  dir_.WriteFile("proj/.venv/bin/python", "");
  // Gives the lookup a version folder to find; the PYTHONPATH expected below is built from it.
  dir_.Mkdir("proj/.venv/lib/python3.11/site-packages");
  auto rt = NewRuntime();
  tools::processContext pc{.cwd = cwd, .extraEnv = {{"EXTRA", "1"}}};
  auto target = rt->resolvePythonIntentTarget(base::Background(), {.args = {"x.py"}}, pc);
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->program, cwd + "/.venv/bin/python");
  EXPECT_EQ(target->args, std::vector<std::string>{"x.py"});
  EXPECT_EQ(EnvValue(target->env, "VIRTUAL_ENV"), cwd + "/.venv");
  EXPECT_EQ(EnvValue(target->env, "MOLVEK_PYTHON_RUNTIME_ROOT"), cwd);
  EXPECT_THAT(EnvValue(target->env, "PATH"), StartsWith(cwd + "/.venv/bin:"));
  EXPECT_THAT(EnvValue(target->env, "PYTHONPATH"), StartsWith(cwd + "/.venv/lib/python3.11/site-packages"));
  // Extra variables of the call come last, so for a reader that lets the last entry win they
  // override those of the environment.
  EXPECT_EQ(target->env.back(), (envPair{"EXTRA", "1"}));

  // pip never uses an environment found on disk; with no host directory it is refused.
  auto pip = rt->resolvePythonIntentTarget(base::Background(), {.uvPip = true, .args = {"pip", "list"}}, pc);
  ASSERT_FALSE(pip);
  EXPECT_EQ(pip.error().Message(), kNoIsolatedPython);
  // The same call without a .venv on disk: now the script is refused as pip was.
  tools::processContext bare{.cwd = dir_.Mkdir("bare")};
  auto none = rt->resolvePythonIntentTarget(base::Background(), {.args = {"x.py"}}, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), kNoIsolatedPython);
  // None of these cases may create anything, so uv was not called once.
  EXPECT_TRUE(UVRuns().empty());
}

// Four calls race for a directory with no environment. All must succeed, and only one may do the
// work.
TEST_F(RuntimeTest, ConcurrentToolCallsCreateTheEnvironmentOnce) {
  const std::string scratch = Canon(Scratch());
  auto rt = NewRuntime();
  // Each slot starts as an error, so a call that never stored its result fails the check below.
  std::vector<base::Result<pythonContext>> got(4, base::Unexpected(base::Error("not run")));
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the results
    // are read only after all calls have written.
    std::vector<std::jthread> calls;
    for (auto& slot : got) {
      // Captures a reference to its own slot. The vector does not grow while the threads run, so
      // the slots stay in place and no two threads write to the same one.
      calls.emplace_back([&] { slot = rt->resolvePythonExecutionContext(base::Background(), scratch, "", ""); });
    }
  }
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->command, scratch + "/.venv/bin/python");
  }
  EXPECT_EQ(UVRuns(), (std::vector<std::string>{"lock", "venv"}));
}

// The shell tool refuses Python inside a larger command, but takes a lone py_compile call out of
// the shell and runs it on the managed interpreter.
TEST_F(RuntimeTest, ShellPythonIsRefusedButASyntaxCheckRunsOnTheManagedInterpreter) {
  const std::string scratch = Canon(Scratch());
  dir_.WriteFile("sess/scratch/s1/ok.py", "x = 1\n");
  auto rt = NewRuntime();
  tools::processContext pc{.cwd = scratch};
  auto refused = tools::resolveProcessTarget(base::Background(), tools::processInvocation::kShell, "bash",
                                             {"cd . && python3 ok.py"}, pc, *rt);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("run_shell blocks inline Python"));
  auto check = tools::resolveProcessTarget(base::Background(), tools::processInvocation::kShell, "bash",
                                           {"python3 -m py_compile ok.py"}, pc, *rt);
  ASSERT_TRUE(check) << check.error().Message();
  // The program asked for was "bash"; the target is the interpreter itself, so no shell takes part
  // in the check.
  EXPECT_EQ(check->program, scratch + "/.venv/bin/python");
  // The one command string has been split into separate arguments.
  EXPECT_EQ(check->args, (std::vector<std::string>{"-m", "py_compile", "ok.py"}));
  tools::ToolResult out =
      tools::spawnAndCapture(base::Background(), check->program, check->args, 30, scratch, check->env, "direct");
  EXPECT_FALSE(tools::IsError(out)) << tools::AsText(out);
}

TEST(PipBinding, Table) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(bindUVPipArgsToPython({"pip", "install", "x"}, "/v"), (Args{"pip", "install", "--python", "/v", "x"}));
  // With no subcommand the binding directly follows "pip".
  EXPECT_EQ(bindUVPipArgsToPython({"pip"}, "/v"), (Args{"pip", "--python", "/v"}));
  // The short form -p counts as a choice of interpreter; a second --python would compete with it.
  EXPECT_EQ(bindUVPipArgsToPython({"pip", "install", "-p", "3.12", "x"}, "/v"), (Args{"pip", "install", "-p", "3.12", "x"}));
  // The form with "=" is a single argument, so a search for the bare word "--python" would miss
  // it.
  EXPECT_EQ(bindUVPipArgsToPython({"pip", "list", "--python=/o"}, "/v"), (Args{"pip", "list", "--python=/o"}));
  // Without a leading "pip" the list is not touched, even though it looks like an install.
  EXPECT_EQ(bindUVPipArgsToPython({"install", "x"}, "/v"), (Args{"install", "x"}));
  EXPECT_EQ(bindUVPipArgsToPython({}, "/v"), Args{});
}

TEST(ControlledPython, RefusesAnInterpreterOutsideTheEnvironment) {
  EXPECT_TRUE(validateControlledPython("/h", {.command = "/h/.venv/bin/python", .venvPath = "/h/.venv"}));
  // A correct venvPath does not help when the command itself lies outside it.
  auto outside = validateControlledPython("/h", {.command = "/usr/bin/python3", .venvPath = "/h/.venv"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), std::string(kOutsideControlledVenv) + ": /usr/bin/python3");
  // Command and environment agree with each other here, but they belong to "/o" and not to the
  // host "/h".
  auto other = validateControlledPython("/h", {.command = "/o/.venv/bin/python", .venvPath = "/o/.venv"});
  ASSERT_FALSE(other);
  // The command alone would be acceptable; the missing venvPath is what causes the refusal, and
  // the message then names no interpreter.
  auto empty = validateControlledPython("/h", {.command = "/h/.venv/bin/python"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), kOutsideControlledVenv);
}

// Sends requests through the protocol handler to a single runtime shared by the calls of a test,
// so a prepare is visible to a later request.
class MethodsTest : public RuntimeTest {
 protected:
  protocol::Response Call(std::string method, std::string params) {
    return HandlePythonRuntime(*rt_, {.ID = "7", .Method = std::move(method), .Params = base::RawJSON(params)});
  }
  // Made after the base fixture's members, so the runtime already finds the test's HOME and PATH;
  // it is also destroyed before they are.
  std::shared_ptr<Runtime> rt_ = NewRuntime();
};

TEST_F(MethodsTest, RepliesAndErrors) {
  // Keeps the prepare from finishing, so the reply compared below has no outcome in it.
  ScopedEnv hang("FAKE_UV_HANG", "lock");
  const std::string ws = Canon(Workspace());
  const std::string bare = Canon(dir_.Mkdir("bare"));
  const std::string ws_json = "\"" + ws + "\"";
  // An unknown directory is not an error: the snapshot is null.
  EXPECT_EQ(Call("python-runtime.status", R"({"cwd":)" + ws_json + R"(,"workspace":)" + ws_json + "}").Result,
            R"({"snapshot":null})");

  protocol::Response prepared = Call("python-runtime.prepare", R"({"cwd":)" + ws_json + R"(,"workspace":)" + ws_json +
                                                                   R"(,"runtime_scope":""})");
  // Compared as whole text, which fixes the order of the fields and the nulls for values not yet
  // known.
  EXPECT_EQ(prepared.Result, R"({"snapshot":{"runtime_host_dir":)" + ws_json +
                                 R"(,"generation":1,"status":"preparing","has_workspace_binding":true,)"
                                 R"("command":null,"reason":null,"last_error":null}})");
  EXPECT_EQ(prepared.ID, "7");

  // A scope spelled with a capital W counts as auto, which finds no scratch folder here.
  protocol::Response refused = Call("python-runtime.prepare", R"({"cwd":")" + bare + R"(","runtime_scope":"Workspace"})");
  ASSERT_TRUE(refused.Error);
  // Code -2 reports a failure of the runtime itself; an unknown method gets -1.
  EXPECT_EQ(refused.Error->Code, -2);
  EXPECT_EQ(refused.Error->Message, kNoIsolatedPython);

  // Abandon answers ok even where prepare was refused for want of a host directory, and also for
  // parameters that can't be parsed, so a caller may send it without checking first.
  EXPECT_EQ(Call("python-runtime.abandon", R"({"cwd":")" + bare + R"("})").Result, R"({"ok":true})");
  EXPECT_EQ(Call("python-runtime.abandon", "not json").Result, R"({"ok":true})");

  protocol::Response unknown = Call("python-runtime.reset", "{}");
  ASSERT_TRUE(unknown.Error);
  EXPECT_EQ(unknown.Error->Code, -1);
  EXPECT_EQ(unknown.Error->Message, "unknown python-runtime method: python-runtime.reset");
  rt_->Close();
}

// Only a string member of an object is returned; anything else, such as a number, null, an array
// or no parameters at all, gives "" and not an error.
TEST(RequestString, MembersAndFallbacks) {
  auto req = [](std::string params) { return protocol::Request{.Method = "m", .Params = base::RawJSON(params)}; };
  // The raw string passes the JSON escape on undecoded; it comes back as the two UTF-8 bytes C3
  // A9. The blanks at both ends are kept, so trimming is left to the caller.
  EXPECT_EQ(requestString(req(R"({"cwd": " a\u00e9 "})"), "cwd"), " a\xC3\xA9 ");
  EXPECT_EQ(requestString(req(R"({"cwd": 5})"), "cwd"), "");
  EXPECT_EQ(requestString(req(R"({"cwd": null})"), "cwd"), "");
  EXPECT_EQ(requestString(req(R"(["cwd"])"), "cwd"), "");
  EXPECT_EQ(requestString(req(""), "cwd"), "");
}

}  // namespace
}  // namespace molvek::pythonruntime
