#include "internal/pythonruntime/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::pythonruntime {
namespace {

using base::testenv::ScopedEnv;
using ::testing::HasSubstr;

std::string Real(const std::string& p) { return canonicalOr(p); }

TEST(UserFolders, HomeTmpdirAndDataDir) {
  {
    ScopedEnv home("HOME", "/home/someone");
    ScopedEnv data("MOLVEK_USER_DATA_DIR", nullptr);
    EXPECT_EQ(pythonToolDirs().toolDir, "/home/someone/.wembra/python-tools/envs");
    EXPECT_EQ(pythonToolDirs().toolBinDir, "/home/someone/.wembra/python-tools/bin");
    EXPECT_EQ(userUVCacheDir(), "/home/someone/.wembra/uv-cache");
  }
  {
    ScopedEnv home("HOME", "");
    ScopedEnv tmp("TMPDIR", "");
    ScopedEnv data("MOLVEK_USER_DATA_DIR", nullptr);
    EXPECT_EQ(pythonToolDirs().toolBinDir, "/tmp/wembra/python-tools/bin");
    EXPECT_EQ(userUVCacheDir(), "/tmp/wembra/uv-cache");
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv tmp("TMPDIR", "/var/t");
    ScopedEnv data("MOLVEK_USER_DATA_DIR", "/data/dir");
    EXPECT_EQ(wembraUserDir("python-tools"), "/var/t/wembra/python-tools");
    EXPECT_EQ(userUVCacheDir(), "/data/dir/uv-cache");
  }
}

TEST(HostDirectory, ScratchWalkAndScopes) {
  testutil::TempDir dir;
  const std::string root = Real(dir.Path());
  dir.Mkdir("a/scratch/s1/x/y");
  dir.Mkdir("a/scratch/s2");
  dir.Mkdir("plain/deep");
  dir.Mkdir("ws/.venv/bin");
  dir.Mkdir("half/.venv/bin");
  EXPECT_EQ(normalizeSessionScratchDir(dir.Join("a/scratch/s1/x/y")), root + "/a/scratch/s1");
  EXPECT_EQ(normalizeSessionScratchDir(dir.Join("plain/deep")), "");
  EXPECT_EQ(normalizeSessionScratchDir(dir.Join("a/scratch")), "");
  EXPECT_EQ(normalizeSessionScratchDir(dir.Join("missing")), "");
  EXPECT_EQ(normalizeSessionScratchDir(""), "");

  dir.WriteFile("ws/.venv/bin/python", "");
  dir.WriteFile("ws/.venv/pyvenv.cfg", "version = 3.11.2\n");
  dir.WriteFile("half/.venv/bin/python", "");  // no pyvenv.cfg
  const std::string cwd = dir.Join("a/scratch/s1/x");
  EXPECT_EQ(resolveRuntimeHostDir(cwd, dir.Join("ws"), "", "auto"), root + "/ws");
  EXPECT_EQ(resolveRuntimeHostDir(cwd, dir.Join("half"), "", "auto"), root + "/a/scratch/s1");
  EXPECT_EQ(resolveRuntimeHostDir(cwd, dir.Join("half"), dir.Join("a/scratch/s2"), "whatever"), root + "/a/scratch/s2");
  EXPECT_EQ(resolveRuntimeHostDir(cwd, dir.Join("half"), "", "workspace"), root + "/half");
  EXPECT_EQ(resolveRuntimeHostDir(cwd, dir.Join("nope"), "", "workspace"), "");
  EXPECT_EQ(resolveRuntimeHostDir(dir.Join("plain"), dir.Join("ws"), dir.Join("plain"), "session-scratch"), "");
  EXPECT_EQ(resolveRuntimeHost(cwd, dir.Join("ws"), "", "auto").kind, hostKind::kWorkspace);
  EXPECT_EQ(resolveRuntimeHost(cwd, "", "", "auto").kind, hostKind::kSessionScratch);
  EXPECT_EQ(autoManagedReason(dir.Join("half")), "auto-existing-runtime");
  EXPECT_EQ(autoManagedReason(dir.Join("plain")), "");
}

TEST(VersionProbe, FieldsCacheAndRejection) {
  testutil::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    const std::string p = dir.WriteFile(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  };
  const std::string py = script("bin/python3", "echo \"Python 3.12.4\" >&2\n");
  EXPECT_EQ(probeVersion(py), "3.12.4");
  const std::string uv = script("uv", "echo uv 0.4.18 '(abc 2024-01-01)'\n");
  EXPECT_EQ(probeVersion(uv), "0.4.18");
  const std::string none = script("none/python3", "echo Python unknown\n");
  EXPECT_EQ(probeVersion(none), "");
  // The empty version is cached too: a later change of the program is not seen.
  script("none/python3", "echo Python 3.9.0\n");
  EXPECT_EQ(probeVersion(none), "");
  EXPECT_EQ(findRuntime(dir.Join("none"), {"python3"})->version, "");
  // A python3 in binDir with no version ends the search: PATH is not tried after it.
  EXPECT_FALSE(bestPythonRuntime(dir.Join("none")).has_value());
  // A failed run is not cached.
  const std::string failing = script("flaky", "exit 3\n");
  EXPECT_EQ(probeVersion(failing), "");
  script("flaky", "echo flaky 1.2\n");
  EXPECT_EQ(probeVersion(failing), "1.2");
  // The local interpreter folder beside the program folder comes first.
  // The probe gets the trusted PATH, the home, the temporary folder and the locale of this
  // program: never its keys or tokens.
  {
    ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-PLANTED");
    ScopedEnv token("MOLVEK_HTTP_TOKEN", "http-PLANTED");
    ScopedEnv lang("LANG", "C.UTF-8");
    const std::string seen = dir.Join("probe-env.txt");
    const std::string dumps = script("dumps/python3", "env > " + seen + "\necho Python 3.11.2\n");
    EXPECT_EQ(probeVersion(dumps), "3.11.2");
    const std::string env = "\n" + base::ReadFile(seen, 1 << 20).value_or("");
    EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
    EXPECT_NE(env.find("\nLANG=C.UTF-8\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("PLANTED"), std::string::npos) << env;
  }
  const std::string local = script("pkg/runtime/python/bin/python3", "echo Python 3.13.1\n");
  dir.Mkdir("pkg/bin");
  auto best = bestPythonRuntime(dir.Join("pkg/bin"));
  ASSERT_TRUE(best);
  EXPECT_EQ(best->command, local);
  EXPECT_EQ(best->version, "3.13.1");
}

TEST(PyvenvVersion, LinesAndRecreate) {
  testutil::TempDir dir;
  const std::string venv = dir.Mkdir("v");
  EXPECT_EQ(readPyvenvVersion(venv), "");
  dir.WriteFile("v/pyvenv.cfg", "home = /usr/bin\nnoequals\n  version_info =  3.11.2  \nversion = 9\n");
  EXPECT_EQ(readPyvenvVersion(venv), "3.11.2");
  EXPECT_TRUE(venvNeedsRecreate(venv, "3.11.2"));  // no bin/python yet
  dir.WriteFile("v/bin/python", "");
  EXPECT_FALSE(venvNeedsRecreate(venv, "3.11.2"));
  EXPECT_TRUE(venvNeedsRecreate(venv, "3.11"));
  dir.WriteFile("v/pyvenv.cfg", std::string(70 << 10, 'x') + "\nversion = 3.11.2\n");
  EXPECT_EQ(readPyvenvVersion(venv), "");
}

TEST(RuntimeStateIgnored, ExcludeFileOrGitignore) {
  testutil::TempDir dir;
  dir.WriteFile("repo/.git/info/exclude", "# local\n*.log");
  const std::string host = dir.Mkdir("repo/sub/h");
  ASSERT_TRUE(ensureRuntimeStateIgnored(host));
  EXPECT_EQ(dir.ReadFile("repo/.git/info/exclude"), "# local\n*.log\n.molvek/\n");
  dir.WriteFile("repo/.git/info/exclude", "a\n   .molvek/  \n");
  ASSERT_TRUE(ensureRuntimeStateIgnored(host));
  EXPECT_EQ(dir.ReadFile("repo/.git/info/exclude"), "a\n   .molvek/  \n");
  EXPECT_FALSE(isDir(base::Join(host, ".molvek")));

  const std::string lone = dir.Mkdir("lone");
  ASSERT_TRUE(ensureRuntimeStateIgnored(lone));
  EXPECT_EQ(dir.ReadFile("lone/.molvek/.gitignore"), "*\n!.gitignore\n");
}

// A host in the held data folder keeps its state beneath it: a planted link or another user's
// file at the state's .gitignore is refused, naming it, and nothing is written through; once the
// folder is renamed and another put in its place, the state lands in the folder held.
TEST(RuntimeStateIgnored, KeptBeneathTheHeldDataFolder) {
  testutil::TempDir dir;
  const std::string data = dir.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  const std::string host = dir.Mkdir("data/scratch/s1");
  const std::string ignore = host + "/.molvek/.gitignore";
  dir.Mkdir("data/scratch/s1/.molvek");
  const std::string victim = dir.WriteFile("victim", "kept\n");
  ASSERT_NO_FATAL_FAILURE(testutil::ForEachPlantAt(ignore, victim, "theirs\n", [&](const std::string& error) {
    auto st = ensureRuntimeStateIgnored(host);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(error));
  }));
  EXPECT_EQ(dir.ReadFile("victim"), "kept\n");
  ASSERT_TRUE(testutil::SwapHeldFolder(data, dir.Join("moved")));
  dir.Mkdir("data/scratch/s1");
  ASSERT_TRUE(ensureRuntimeStateIgnored(host));
  EXPECT_EQ(dir.ReadFile("moved/scratch/s1/.molvek/.gitignore"), "*\n!.gitignore\n");
  EXPECT_FALSE(isDir(base::Join(host, ".molvek"))) << "the folder put in its place gets nothing";
}

TEST(ProcessEnvironment, PathOrderAndVariables) {
  ScopedEnv home("HOME", "/h");
  ScopedEnv path("PATH", "/usr/bin:/bin:/usr/bin");
  ScopedEnv data("MOLVEK_USER_DATA_DIR", nullptr);
  EXPECT_EQ(buildPythonEnvironment("/w/.venv", "/opt/m/bin", "/c"),
            (std::vector<envPair>{{"PATH", "/w/.venv/bin:/h/.wembra/python-tools/bin:/opt/m/bin:/usr/bin:/bin:/usr/bin"},
                                  {"VIRTUAL_ENV", "/w/.venv"},
                                  {"UV_CACHE_DIR", "/c"}}));
  EXPECT_EQ(buildPythonEnvironment("", "", ""),
            (std::vector<envPair>{{"PATH", "/h/.wembra/python-tools/bin:/usr/bin:/bin:/usr/bin"}}));
  auto managed = managedPythonEnvironment("/w", "/w/.venv", "", false);
  ASSERT_EQ(managed.size(), 5u);
  EXPECT_EQ(managed[2], (envPair{"UV_CACHE_DIR", "/h/.wembra/uv-cache"}));
  EXPECT_EQ(managed[3], (envPair{"MOLVEK_PYTHON_RUNTIME_ROOT", "/w"}));
  EXPECT_EQ(managed[4], (envPair{"MOLVEK_PYTHON_RUNTIME_MODE", "session-scratch"}));
  ScopedEnv empty_path("PATH", "");
  EXPECT_EQ(buildPythonEnvironment("", "/b", "")[0].value, "/h/.wembra/python-tools/bin:/b");
}

}  // namespace
}  // namespace molvek::pythonruntime
