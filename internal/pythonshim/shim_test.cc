/*
 * Checks the launcher at three levels: path functions on plain strings, run with faked process
 * facts and hand-written manifests, and the built shim binary started through links against a real
 * virtual environment. The faked runs all stop before a Python program starts, so their exact
 * error texts show which step refused. The process-level tests share one environment, and Spawn
 * collects the exit status and the combined output. Some tests change the working directory of the
 * whole test process and go back to "/" afterwards.
 */
#include "internal/pythonshim/shim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testutil/temp_dir.h"

namespace molvek::pythonshim {
namespace {

TEST(ShimPaths, ComponentsParentJoinAndStem) {
  // nullopt and "" are different answers here: a root or an empty path has no parent, while a
  // single relative piece has an empty one.
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(parent("a/b/"), "a");
  EXPECT_EQ(parent("a"), "");
  EXPECT_EQ(parent("/"), std::nullopt);
  EXPECT_EQ(parent(""), std::nullopt);
  EXPECT_EQ(parent("/u/.wembra/python-tools/bin/fmt.py"), "/u/.wembra/python-tools/bin");
  EXPECT_EQ(parent("./a/./b"), "./a");
  EXPECT_EQ(parent("a/.."), "a");

  auto comps = components("./a//./b/");
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0].kind, cCurDir);
  EXPECT_EQ(comps[1].text, "a");
  EXPECT_EQ(comps[2].text, "b");
  // The text is nine characters long; the end of "b" is 8 because the trailing slash is not part
  // of the piece.
  EXPECT_EQ(comps[2].end, 8u);

  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  EXPECT_EQ(join("a", "/b"), "/b");

  EXPECT_EQ(fileStem("tool.py"), "tool");
  EXPECT_EQ(fileStem("a.b.c"), "a.b");
  EXPECT_EQ(fileStem(".hidden"), ".hidden");
  EXPECT_EQ(fileStem("tool."), "tool");
  EXPECT_EQ(fileStem("a/.."), std::nullopt);
  EXPECT_EQ(splitPaths("a::b:"), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(ShimPaths, InvocationPathResolution) {
  testutil::TempDir dir;
  dir.WriteFile("one/fmt", "");
  dir.WriteFile("two/fmt", "");
  // Both "two" and "one" hold a fmt, so the expected hit in "two" shows that PATH order decides.
  std::string path = dir.Join("none") + ":" + dir.Join("two") + ":" + dir.Join("one");
  EXPECT_EQ(resolveInvocationPath("fmt", "/cwd", path, true, "/exe"), dir.Join("two/fmt"));
  EXPECT_EQ(resolveInvocationPath("fmt", "/cwd", dir.Join("none"), true, "/exe"), "/exe");
  // The same PATH text with path_set false must be ignored, which leaves the executable.
  EXPECT_EQ(resolveInvocationPath("fmt", "/cwd", path, false, "/exe"), "/exe");
  EXPECT_EQ(resolveInvocationPath("bin/fmt", "/cwd", path, true, "/exe"), "/cwd/bin/fmt");
  EXPECT_EQ(resolveInvocationPath("/abs/fmt", "/cwd", path, true, "/exe"), "/abs/fmt");
  EXPECT_EQ(resolveInvocationPath("", "/cwd", path, true, "/exe"), "/exe");
}

// Options whose process facts are given by the test.
Options FakeOptions(std::string arg0, std::string cwd, std::optional<std::string> path) {
  Options opts;
  // Only argv[0] is given, so nothing is appended after the entry's own arguments.
  opts.Args = {std::move(arg0)};
  // This path does not exist, so a test that fell back on it by mistake would fail with a manifest
  // error naming another place.
  opts.Executable = [] { return std::expected<std::string, std::error_code>("/nonexistent/shim"); };
  // The hooks capture by value because they outlive this function's parameters.
  opts.Getwd = [cwd] { return std::expected<std::string, std::error_code>(cwd); };
  opts.LookupEnv = [path](const std::string& name) -> std::optional<std::string> {
    if (name == "PATH") return path;
    return std::nullopt;
  };
  opts.Environ = [] { return std::vector<std::string>{}; };
  return opts;
}

// Each case breaks one step of run and expects that step's exact message.
TEST(ShimRun, ManifestAndEntryFailures) {
  testutil::TempDir dir;
  // An empty file that may not be executed passes the existence check but not the spawn, which
  // gives the "Permission denied" case.
  dir.WriteFile("root/python", "");
  dir.WriteFile("root/tool.py", "");
  std::string manifest = dir.Join("root/manifest.json");
  // Neither this link nor its directory is created: an absolute invocation name is taken without a
  // look at the disk, and only its text yields the entry name and the root.
  std::string invocation = dir.Join("root/bin/fmt.py");
  auto fail = [&](std::string_view content) {
    dir.WriteFile("root/manifest.json", content);
    auto r = run(FakeOptions(invocation, "/", std::nullopt));
    return r ? std::string("ran") : r.error();
  };
  // A valid runtime part, shared by the cases whose fault lies elsewhere; "python" resolves to
  // root/python.
  const std::string runtime = R"("runtime":{"kind":"python-venv","python":"python"})";
  // Where two things are wrong, the expected text fixes the order of checks: the entry that has
  // neither a module nor a usable interpreter must report the interpreter. A byte order mark is
  // valid UTF-8, so it gets past the read and fails in the parser. The -1 is reported at column
  // 19, where the number ends.
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "failed to parse " + manifest + ": expected value at line 1 column 1"},
      {"{}", "failed to parse " + manifest + ": missing field `schemaVersion` at line 1 column 2"},
      {"{\"a\":\"\xff\"}", "failed to read " + manifest + ": stream did not contain valid UTF-8"},
      {R"({"schemaVersion":2,)" + runtime + R"(,"entries":[]})",
       "unsupported manifest schemaVersion: 2"},
      {R"({"schemaVersion":-1,)" + runtime + R"(,"entries":[]})",
       "failed to parse " + manifest + ": invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":1,"runtime":{"kind":"conda","python":"python"},"entries":[]})",
       "unsupported runtime kind: conda"},
      {R"({"schemaVersion":1,)" + runtime + R"(,"entries":[{"name":"other","kind":"script"}]})",
       "entry \"fmt\" not found in " + manifest},
      {R"({"schemaVersion":1,)" + runtime + R"(,"entries":[{"name":"fmt","kind":"script","target":null}]})",
       "entry \"fmt\" is missing target"},
      {R"({"schemaVersion":1,)" + runtime + R"(,"entries":[{"name":"fmt","kind":{"module":null}}]})",
       "entry \"fmt\" is missing module"},
      {R"({"schemaVersion":1,)" + runtime + R"(,"entries":[{"name":"fmt","kind":"script","target":"gone.py"}]})",
       "runtime path does not exist: " + dir.Join("root/gone.py")},
      {R"({"schemaVersion":1,"runtime":{"kind":"python-venv","python":"/no/python"},"entries":[{"name":"fmt","kind":"module"}]})",
       "runtime path does not exist: /no/python"},
      {R"({"schemaVersion":1,)" + runtime +
           R"(,"entries":[{"name":"fmt","kind":"script","target":"tool.py"}]})",
       "failed to start Python " + dir.Join("root/python") + ": Permission denied (os error 13)"},
      // A NUL would cut what runs short of what the manifest names.
      {R"({"schemaVersion":1,)" + runtime +
           R"(,"entries":[{"name":"fmt","kind":"script","target":"tool.py\u0000/etc/passwd"}]})",
       "failed to parse " + manifest + ": entry \"fmt\" target contains a NUL character"},
      {R"({"schemaVersion":1,"runtime":{"kind":"python-venv","python":"python\u0000x"},"entries":[]})",
       "failed to parse " + manifest + ": runtime.python contains a NUL character"},
      {R"({"schemaVersion":1,)" + runtime +
           R"(,"entries":[{"name":"fmt","kind":"script","target":"tool.py","argvPrefix":["-I\u0000-c"]}]})",
       "failed to parse " + manifest + ": entry \"fmt\" argvPrefix contains a NUL character"},
  };
  for (const auto& c : cases) EXPECT_EQ(fail(c.content), c.want) << c.content;

  // A FIFO in the manifest's place answers at once instead of waiting for a writer.
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  // The invocation is unchanged, so the FIFO sits exactly where the manifest is looked for.
  auto fifo = run(FakeOptions(invocation, "/", std::nullopt));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "failed to read " + manifest + ": not a regular file");

  auto missing = run(FakeOptions(dir.Join("elsewhere/bin/fmt"), "/", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to read " + dir.Join("elsewhere/manifest.json") +
                                 ": No such file or directory (os error 2)");
}

// Covers invocation paths that stay relative because they were found through relative PATH pieces.
TEST(ShimRun, RootsFromRelativeInvocations) {
  testutil::TempDir dir;
  dir.WriteFile("fmt", "");
  dir.WriteFile("bin/fmt", "");
  dir.WriteFile("python", "");
  dir.WriteFile("manifest.json", R"({"schemaVersion":1,"runtime":{"kind":"python-venv","python":")" +
                                     dir.Join("python") +
                                     R"("},"entries":[{"name":"fmt","kind":"module","module":"m"}]})");
  // The Getwd hook alone is not enough: the existence checks and the opening of the manifest use
  // the real working directory for relative paths.
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  // Found through an empty PATH piece: one piece, no root.
  auto single = run(FakeOptions("fmt", dir.Path(), std::string("")));
  ASSERT_FALSE(single);
  // The invocation is "fmt", its parent is "" and that has no parent, so the run ends before a
  // manifest is read.
  EXPECT_EQ(single.error(), "failed to locate runtime root for fmt");
  // Found through the relative piece bin: the empty root, refused at the start.
  auto two = run(FakeOptions("fmt", dir.Path(), std::string("bin")));
  ASSERT_FALSE(two);
  // The interpreter exists under its absolute path, so the manifest, the entry and the runtime
  // path all pass; the error comes from the empty root alone.
  EXPECT_EQ(two.error(), "failed to start Python " + dir.Join("python") +
                             ": No such file or directory (os error 2)");
  // Leaves the directory before TempDir goes away, so later tests do not run from a removed one.
  ASSERT_EQ(::chdir("/"), 0);

  // The stem is a single space, which is refused before any file is opened.
  auto stemless = run(FakeOptions("/x/bin/ ", "/", std::nullopt));
  ASSERT_FALSE(stemless);
  EXPECT_EQ(stemless.error(), "failed to derive entry name from /x/bin/ ");
}

struct Outcome {
  // Stays -1 when the process was ended by a signal, which no exit status can be mistaken for.
  int status = -1;
  std::string out;
};

// Takes the file to execute apart from argv[0], so a test can start the shim under a name that
// differs from the link used.
Outcome Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& exe) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child, which holds only the copies
  // made as 1 and 2.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, c_argv.data(), c_env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Outcome o;
  char buf[4096];
  // Reading reaches its end only because the parent's write end is closed by now. It comes before
  // waitpid, since a child that fills the pipe would otherwise block while the parent waits for
  // it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// Builds one virtual environment for the whole suite; the tests only read it, so they can run in
// any order.
class ShimVenv : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    root_ = dir_->Join("python-tools");
    std::string cmd = "python3 -m venv --without-pip " + root_ + "/venv";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Prints what the shim controls: arguments, working directory, two variables and whether the
    // environment's interpreter is in use. A numeric last argument becomes the exit status, and
    // "kill" ends the process with signal 9.
    dir_->WriteFile("python-tools/tool.py",
                    "import os, sys\n"
                    "print(sys.argv[1:], os.getcwd(), os.environ.get('X'), os.environ.get('PATH'),\n"
                    "      sys.prefix.endswith('venv'))\n"
                    "if 'kill' in sys.argv: os.kill(os.getpid(), 9)\n"
                    "sys.exit(int(sys.argv[-1]) if sys.argv[-1].isdigit() else 0)\n");
    // The second "fmt" must lose to the first, the unknown field must be skipped, and "mod" is
    // written as an array in field order: name, kind, target, module, argvPrefix, env. Its module
    // "tool" is found because Python's -m searches the working directory, which the shim sets to
    // the root.
    dir_->WriteFile("python-tools/manifest.json", R"({
  "schemaVersion": 1,
  "runtime": {"kind": "python-venv", "python": "venv/bin/python3"},
  "entries": [
    {"name": "fmt", "kind": "script", "target": "tool.py", "argvPrefix": ["--pre"],
     "env": {"X": "from-manifest", "PATH": "/manifest/bin"}, "unknown": [1, {"a": 2}]},
    {"name": "fmt", "kind": "module", "module": "ignored"},
    ["mod", "module", null, "tool", null, null]
  ]
})");
    dir_->Mkdir("python-tools/bin");
    // Both links lead to the same binary, so only the name tells the entries apart; "fmt.py" also
    // shows that the extension is dropped.
    for (const char* name : {"fmt.py", "mod"}) {
      // The build has to define MOLVEK_PYTHON_SHIM as the path of the shim binary.
      std::filesystem::create_symlink(MOLVEK_PYTHON_SHIM, root_ + "/bin/" + name);
    }
  }
  static void TearDownTestSuite() { delete dir_; }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline std::string root_;
};

TEST_F(ShimVenv, RunsTheEntryThroughALinkAndThroughPath) {
  std::string link = root_ + "/bin/fmt.py";
  // The space in "a b" shows that arguments pass through without a shell, and the final "3" comes
  // back as the exit status.
  auto direct = Spawn({link, "a b", "3"}, {"X=inherited", "PATH=/usr/bin"}, link);
  EXPECT_EQ(direct.status, 3);
  // The manifest's X and PATH replace the inherited values, and "--pre" stands before the caller's
  // arguments.
  EXPECT_EQ(direct.out, "['--pre', 'a b', '3'] " + root_ + " from-manifest /manifest/bin True\n");

  // Invoked by bare name: the shim finds itself on PATH and so its runtime root.
  auto via_path = Spawn({"mod", "0"}, {"PATH=/nowhere:" + root_ + "/bin"}, link);
  EXPECT_EQ(via_path.status, 0);
  // The file executed is the fmt.py link, yet "mod" runs: argv[0] decides. That entry has no env,
  // so X is unset and PATH arrives as inherited.
  EXPECT_EQ(via_path.out, "['0'] " + root_ + " None /nowhere:" + root_ + "/bin True\n");

  auto killed = Spawn({link, "kill"}, {}, link);
  // The 1 comes from the shim, which turns its child's signal into a status; -1 would mean that
  // the shim itself was killed.
  EXPECT_EQ(killed.status, 1);
}

TEST_F(ShimVenv, BrokenManifestIsRefusedWithItsText) {
  testutil::TempDir other;
  // Both "python" and "entries" are missing. The inner object is decoded first, so the error names
  // python at column 55, its closing brace.
  other.WriteFile("manifest.json", R"({"schemaVersion": 1, "runtime": {"kind": "python-venv"}})");
  other.Mkdir("bin");
  std::string link = other.Join("bin/fmt");
  std::filesystem::create_symlink(MOLVEK_PYTHON_SHIM, link);
  auto o = Spawn({link}, {}, link);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "molvek-python-shim: failed to parse " + other.Join("manifest.json") +
                       ": missing field `python` at line 1 column 55\n");
}

TEST_F(ShimVenv, RelativeInvocationStartsFromTheRoot) {
  ASSERT_EQ(::chdir(dir_->Path().c_str()), 0);
  // The name holds a slash, so it is joined to the working directory the child inherits. That
  // makes the root absolute, and the start from there must still find the interpreter and tool.py.
  auto o = Spawn({"python-tools/bin/fmt.py", "7"}, {}, root_ + "/bin/fmt.py");
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(o.status, 7) << o.out;
}

}  // namespace
}  // namespace molvek::pythonshim
