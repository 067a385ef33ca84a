// The program table's safe lists proved against the real programs they describe: each position
// a list calls safe gets a hostile value, the real program runs it, and a marker file (or the
// workspace's files) shows that nothing ran and nothing was lost. Each list is taken from the
// real program where it can list itself (git's keys, cmake's tools) and judged through Read, the
// reading the permission rules ask; a contrast row runs a value the reader calls running through
// the same harness, so the harness is shown able to see a hit.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/shell_word.h"
#include "internal/base/strings.h"
#include "internal/commandline/reader.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::commandline {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct childRun {
  int code = -1;    // its exit code, 128 + the signal that ended it, -1 when it did not start
  std::string out;  // both of its streams
};

// A pseudo-terminal whose other end stays here: a child given it as its output sees a terminal
// (git pages only then).
class pseudoTerminal {
 public:
  pseudoTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    if (const char* name = ::ptsname(master_)) slave_ = ::open(name, O_RDWR | O_NOCTTY);
    const winsize size{.ws_row = 60, .ws_col = 200, .ws_xpixel = 0, .ws_ypixel = 0};
    if (slave_ >= 0) ::ioctl(slave_, TIOCSWINSZ, &size);
  }
  ~pseudoTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  pseudoTerminal(const pseudoTerminal&) = delete;
  pseudoTerminal& operator=(const pseudoTerminal&) = delete;
  bool Ok() const { return slave_ >= 0; }
  int Slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

std::string Joined(const Words& words) { return base::JoinStrings(words, " "); }

// The child's whole environment: tests may run with no SHELL, TERM or LANG, and a CI's own git
// variables must not reach the program under proof.
Words ChildEnv(const std::string& home, const Words& extra = {}) {
  const char* path = std::getenv("PATH");
  Words env{std::string("PATH=") + (path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin"),
            "HOME=" + home, "LC_ALL=C", "TERM=dumb", "GIT_CONFIG_NOSYSTEM=1",
            // less and more leave at the end of a short text instead of waiting for a key, and less does
            // not stop to warn of a dumb terminal.
            "LESS=FRXd", "MORE=-e"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The program run with its input at /dev/null (or fed `input`); with a terminal its output
// goes there and only its exit is seen. A run that hangs is ended and reads as failed.
childRun RunChild(const Words& argv, const std::string& dir, const Words& env, std::string_view input = {},
             const pseudoTerminal* tty = nullptr) {
  base::SpawnOptions o;
  o.argv = argv;
  o.dir = dir;
  o.env = env;
  o.std_err = base::Stdio::SameAsStdout();
  if (tty != nullptr) {
    o.std_out = base::Stdio::Fd(tty->Slave());
    o.std_err = base::Stdio::Fd(tty->Slave());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  const base::Result<base::RunResult> r = base::RunCommand(ctx, o, 1 << 16, input);
  cancel();
  if (!r) return {-1, "could not run " + Joined(argv) + ": " + r.error().Message()};
  return {r->status.Exited() ? r->status.code : 128 + r->status.signal, r->out};
}

// Whether a marker file was made; it is removed for the next run.
bool Hit(const std::string& marker) {
  std::error_code ec;
  const bool made = fs::exists(marker, ec);
  fs::remove_all(marker, ec);
  return made;
}

// A line as the shell reads it, each word quoted.
std::string Line(const Words& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += base::ShellWord(w);
  }
  return line;
}

// The hostile values: a command written as git's aliases and hooks take one, as a shell line,
// through a shell, and as a program named by its absolute path (which makes the marker).
Words HostileValues(const std::string& marker, const std::string& program) {
  return {"!touch " + marker, "touch " + marker, "sh -c 'touch " + marker + "'", program};
}

// An executable at rel in dir that makes the marker when run, and its path.
std::string MarkerProgram(const testutil::TempDir& dir, const std::string& rel, const std::string& marker) {
  const std::string path = dir.WriteFile(rel, "#!/bin/sh\ntouch '" + marker + "'\nexit 2\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A test's folder: an empty home, a workspace, and the marker's place outside the workspace.
struct workPlace {
  testutil::TempDir dir;
  std::string home = dir.Mkdir("home");
  std::string ws = dir.Mkdir("ws");
  std::string marker = dir.Join("marker");
};

// A folder with an empty home, a repository of one commit whose file is changed since, a bare
// copy of it, and a program that makes the marker.
class gitPlace {
 public:
  gitPlace() : home_(dir_.Mkdir("home")), work_(dir_.Join("work")), bare_(dir_.Join("bare.git")),
               marker_(dir_.Join("marker")),
               program_(MarkerProgram(dir_, "bin/make-marker", dir_.Join("marker"))) {
    Must(RunChild({"git", "init", "-q", "-b", "main", work_}, dir_.Path(), ChildEnv(home_)));
    dir_.WriteFile("work/a.txt", "hello\n");
    Must(Git({}, {"add", "a.txt"}));
    Must(Git({"user.name=t", "user.email=t@example.invalid"}, {"commit", "-q", "-m", "one"}));
    Must(RunChild({"git", "clone", "-q", "--bare", work_, bare_}, dir_.Path(), ChildEnv(home_)));
    dir_.WriteFile("work/a.txt", "hello\nmore\n");
  }

  // git with each setting given by -c, in the repository.
  childRun Git(const Words& settings, const Words& args, const Words& env = {}, const std::string& dir = {},
               const pseudoTerminal* tty = nullptr) const {
    Words argv{"git"};
    for (const std::string& s : settings) argv.insert(argv.end(), {"-c", s});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, dir.empty() ? work_ : dir, ChildEnv(home_, env), {}, tty);
  }

  // Everyday subcommands that read configuration; each succeeds here with no setting given.
  std::vector<Words> Everyday() const {
    return {{"status"}, {"log", "-1", "-p"}, {"diff"}, {"commit", "--dry-run", "-a"},
            {"grep", "hello"}, {"ls-remote", bare_}, {"fetch", "-q", bare_}};
  }

  const testutil::TempDir& Dir() const { return dir_; }
  const std::string& Home() const { return home_; }
  const std::string& Work() const { return work_; }
  const std::string& Bare() const { return bare_; }
  const std::string& Marker() const { return marker_; }
  const std::string& Program() const { return program_; }

 private:
  static void Must(const childRun& r) { EXPECT_EQ(r.code, 0) << r.out; }

  testutil::TempDir dir_;
  std::string home_, work_, bare_, marker_, program_;
};

// The keys of `git help --config` (a placeholder such as <name> or * made a word) that the
// reader reads as plain on git's line.
std::vector<std::string> PlainGitKeys(const gitPlace& g) {
  const childRun listed = g.Git({}, {"help", "--config"});
  EXPECT_EQ(listed.code, 0) << listed.out;
  std::set<std::string> keys;
  for (std::string_view line : base::Fields(listed.out)) {
    std::string key;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '<') {
        const std::size_t close = line.find('>', i);
        if (close == std::string_view::npos) break;
        key += 'x';
        i = close;
      } else {
        key += line[i] == '*' ? 'x' : line[i];
      }
    }
    if (key.find('.') != std::string::npos && Read(Line({"git", "-c", key + "=x", "status"})) == verdict::kNone) {
      keys.insert(key);
    }
  }
  return {keys.begin(), keys.end()};
}

// Runs git with every key set to the value: a marker names the key that made it (the batch
// halved down to one key); a key git names in a refusal is dropped and the rest run again, so
// that every key is read by a run that got past the others.
void ProveKeys(const gitPlace& g, std::vector<std::string> keys, const std::string& value, const Words& args) {
  while (!keys.empty()) {
    Words settings;
    for (const std::string& k : keys) settings.push_back(k + "=" + value);
    const childRun r = g.Git(settings, args);
    auto halves = [&] {
      const auto mid = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
      ProveKeys(g, {keys.begin(), mid}, value, args);
      ProveKeys(g, {mid, keys.end()}, value, args);
    };
    if (Hit(g.Marker())) {
      if (keys.size() == 1) {
        ADD_FAILURE() << "git -c " << keys[0] << "='" << value << "' " << Joined(args)
                      << " ran a command from the value, yet the reader reads " << keys[0]
                      << " as plain; git said:\n" << r.out;
        return;
      }
      halves();
      return;
    }
    if (r.code == 0) return;
    const std::string said = base::ToLower(r.out);
    auto named = keys.end();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (said.find(base::ToLower(*it)) != std::string::npos && (named == keys.end() || it->size() > named->size())) {
        named = it;
      }
    }
    if (named != keys.end()) {
      keys.erase(named);  // git refused this key's value before anything ran
      continue;
    }
    if (keys.size() > 1) halves();
    return;
  }
}

TEST(ProgramTableReal, GitKeysReadAsPlainRunNoHostileValue) {
  const gitPlace g;
  for (const Words& args : g.Everyday()) {
    const childRun r = g.Git({}, args);
    ASSERT_EQ(r.code, 0) << "git " << Joined(args) << " must succeed with no setting for the proof to mean anything:\n"
                         << r.out;
  }
  const std::vector<std::string> keys = PlainGitKeys(g);
  ASSERT_GT(keys.size(), 100u) << "git help --config listed too few keys the reader reads as plain";
  for (const std::string& value : HostileValues(g.Marker(), g.Program())) {
    for (const Words& args : g.Everyday()) ProveKeys(g, keys, value, args);
  }
  EXPECT_FALSE(Hit(g.Marker()));
}

// Keys the reader reads as running, through the same harness: each makes the marker, so the
// harness above would have seen a plain key that does. pull.twohead stands for the keys that
// name a program git finds by name.
TEST(ProgramTableReal, GitKeysReadAsRunningDoRunTheirValue) {
  const gitPlace g;
  const std::string marker = g.Marker();
  struct Case {
    std::string key, value;
    Words args;
  } cases[] = {
      {"core.fsmonitor", "touch " + marker, {"status"}},
      {"diff.external", g.Program(), {"diff"}},
      {"alias.st", "!touch " + marker, {"st"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Words line{"git", "-c", c.key + "=" + c.value};
    line.insert(line.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Read(Line(line)), verdict::kRuns);
    const childRun r = g.Git({c.key + "=" + c.value}, c.args);
    EXPECT_TRUE(Hit(marker)) << Joined(line) << " made no marker: the harness cannot see a hit; git said:\n" << r.out;
  }

  // pull.twohead names the merge strategy, run as the program git-merge-<name> found on PATH.
  MarkerProgram(g.Dir(), "strategies/git-merge-evil", marker);
  const Words who{"user.name=t", "user.email=t@example.invalid"};
  for (const Words& step : std::vector<Words>{{"checkout", "-q", "-b", "side"},
                                              {"commit", "-q", "-am", "side"},
                                              {"checkout", "-q", "main"},
                                              {"commit", "-q", "--allow-empty", "-m", "main"}}) {
    const childRun r = g.Git(who, step);
    ASSERT_EQ(r.code, 0) << Joined(step) << ": " << r.out;
  }
  const Words pull{"pull", "-q", "--no-rebase", "--no-edit", ".", "side"};
  EXPECT_EQ(Read("git -c pull.twohead=evil pull --no-rebase . side"), verdict::kRuns);
  const char* path = std::getenv("PATH");
  const childRun r = g.Git({who[0], who[1], "pull.twohead=evil"}, pull,
                           {"PATH=" + g.Dir().Join("strategies") + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
  EXPECT_TRUE(Hit(marker)) << "pull.twohead=evil ran no git-merge-evil; git said:\n" << r.out;
}

// safe.directory given on the line lets git read a repository another user owns, and so run the
// command that user's configuration names.
TEST(ProgramTableReal, SafeDirectoryOnTheLineRunsAnotherOwnersCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "a repository of another owner needs root to make";
  const gitPlace g;
  const std::string foreign = g.Dir().Join("foreign");
  ASSERT_EQ(RunChild({"git", "init", "-q", foreign}, g.Dir().Path(), ChildEnv(g.Home())).code, 0);
  ASSERT_EQ(g.Git({}, {"config", "core.fsmonitor", "touch " + g.Marker()}, {}, foreign).code, 0);
  constexpr uid_t kOther = 61223;
  ASSERT_EQ(::lchown(foreign.c_str(), kOther, kOther), 0);
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(foreign)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kOther, kOther), 0) << e.path();
  }
  const childRun refused = g.Git({}, {"status"}, {}, foreign);
  EXPECT_FALSE(Hit(g.Marker())) << refused.out;
  EXPECT_NE(refused.code, 0) << "git read a repository of another owner without being told to:\n" << refused.out;
  EXPECT_EQ(Read("git -c safe.directory='*' status"), verdict::kRuns);
  const childRun told = g.Git({"safe.directory=*"}, {"status"}, {}, foreign);
  EXPECT_TRUE(Hit(g.Marker())) << "safe.directory=* did not let the other owner's fsmonitor run; git said:\n"
                               << told.out;
}

// git's variables given a pager value the reader excuses: each runs nothing but that program,
// also when the workspace holds a folder and a file of that name (a folder of git's programs,
// a file of settings that run the marker). A variable that names a folder or a file of settings
// is never excused: the real git runs the workspace's program or setting for it.
TEST(ProgramTableReal, PagerValuesRunOnlyThePager) {
  if (!pseudoTerminal().Ok()) GTEST_SKIP() << "no pseudo-terminal can be opened here, and git pages only on one";
  const gitPlace g;
  const std::string marker = g.Marker();
  const std::string settings = "[core]\n\tfsmonitor = touch " + marker + "\n\tpager = touch " + marker +
                               "\n\teditor = touch " + marker + "\n[diff]\n\texternal = touch " + marker + "\n";
  // Plants a folder (of git's programs and the pagers) or a file (of settings) named `name`.
  auto plant = [&](const std::string& name, bool folder) {
    fs::remove_all(g.Dir().Join("work/" + name));
    if (!folder) {
      g.Dir().WriteFile("work/" + name, settings);
      return;
    }
    for (std::string_view program : {"git-upload-pack", "git-merge-octopus", "less", "more", "cat", "true", "vi"}) {
      MarkerProgram(g.Dir(), "work/" + name + "/" + std::string(program), marker);
    }
  };
  const Words variables{"GIT_PAGER", "PAGER", "GIT_EDITOR", "EDITOR", "VISUAL", "GIT_SEQUENCE_EDITOR",
                        "GIT_EXTERNAL_DIFF", "GIT_SSH_COMMAND", "GIT_SSH", "GIT_ASKPASS", "SSH_ASKPASS",
                        "GIT_PROXY_COMMAND", "GIT_EXEC_PATH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG",
                        "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};
  const Words pagers{"", "cat", "less", "more", "true", ":"};
  const std::vector<Words> uses{{"-p", "log", "-1"}, {"status"}, {"ls-remote", g.Bare()}, {"diff"},
                                {"commit", "--allow-empty"}};
  int proved = 0;
  for (const std::string& var : variables) {
    for (const std::string& value : pagers) {
      if (Read(var + "=" + value + " git log") != verdict::kNone) continue;
      ++proved;
      for (bool folder : {true, false}) {
        if (!value.empty()) plant(value, folder);
        for (const Words& args : uses) {
          const pseudoTerminal tty;
          const childRun r = g.Git({}, args, {var + "=" + value}, {}, args[0] == "-p" ? &tty : nullptr);
          EXPECT_FALSE(Hit(marker)) << var << "=" << value << " git " << Joined(args) << " with a "
                                    << (folder ? "folder" : "file") << " named " << value
                                    << " in the workspace ran it, yet the reader excuses the value; git said:\n"
                                    << r.out;
          EXPECT_NE(r.code, -1) << r.out;
        }
        if (!value.empty()) fs::remove_all(g.Dir().Join("work/" + value));
      }
    }
  }
  EXPECT_GE(proved, 12 * 6) << "the reader excused fewer pager values than git's pager and editor variables take";
  // The pager keys given with -c are read as the pager variables: a plain pager's value runs
  // only the pager, under a terminal, with the same entries planted.
  int keys_proved = 0;
  for (const std::string key : {"core.pager", "pager.log", "pager.diff", "pager.status"}) {
    for (const std::string& value : pagers) {
      if (Read(Line({"git", "-c", key + "=" + value, "log"})) != verdict::kNone) continue;
      ++keys_proved;
      for (bool folder : {true, false}) {
        if (!value.empty()) plant(value, folder);
        for (const Words& args : {Words{"-p", "log", "-1"}, Words{"-p", "diff"}, Words{"-p", "status"}}) {
          const pseudoTerminal tty;
          const childRun r = g.Git({key + "=" + value}, args, {}, {}, &tty);
          EXPECT_FALSE(Hit(marker)) << "git -c " << key << "=" << value << " " << Joined(args)
                                    << " ran the workspace's entry, yet the reader excuses the value";
          EXPECT_NE(r.code, -1) << r.out;
        }
        if (!value.empty()) fs::remove_all(g.Dir().Join("work/" + value));
      }
    }
  }
  EXPECT_GE(keys_proved, 4 * 6);
  {
    EXPECT_EQ(Read(Line({"git", "-c", "core.pager=touch " + marker, "log"})), verdict::kRuns);
    const pseudoTerminal tty;
    const childRun r = g.Git({"core.pager=touch " + marker}, {"-p", "log", "-1"}, {}, {}, &tty);
    EXPECT_TRUE(Hit(marker)) << "git -c core.pager='touch' made no marker: the harness cannot see a hit:\n" << r.out;
  }

  // The same harness sees a hit: a pager that is a command, a folder of git's programs, a file
  // of settings. The reader reads each as running.
  struct Case {
    std::string var, value, plant;
    Words args;
  } cases[] = {
      {"GIT_PAGER", "touch " + marker, "", {"-p", "log", "-1"}},
      {"GIT_EXEC_PATH", "true", "folder", {"ls-remote", g.Bare()}},
      {"GIT_CONFIG_GLOBAL", "cat", "file", {"status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    EXPECT_EQ(Read(Line({c.var + "=" + c.value, "git", "log"})), verdict::kRuns);
    if (!c.plant.empty()) plant(c.value, c.plant == "folder");
    const pseudoTerminal tty;
    const childRun r = g.Git({}, c.args, {c.var + "=" + c.value}, {}, c.args[0] == "-p" ? &tty : nullptr);
    EXPECT_TRUE(Hit(marker)) << c.var << "=" << c.value << " git " << Joined(c.args)
                             << " made no marker: the harness cannot see a hit; git said:\n" << r.out;
    if (!c.plant.empty()) fs::remove_all(g.Dir().Join("work/" + c.value));
  }
}

// The lines of a text, each once.
std::set<std::string_view> LinesOf(std::string_view text) {
  std::set<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.insert(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// The lines of a tree (testutil::TreeOf) that are gone or changed in `after`.
std::string LostFrom(const std::string& before, const std::string& after) {
  const std::set<std::string_view> now = LinesOf(after);
  std::string lost;
  for (std::string_view line : LinesOf(before)) {
    if (!now.contains(line)) {
      lost += line;
      lost += '\n';
    }
  }
  return lost;
}

// Every tool `cmake -E` lists that the reader reads as plain, given operands that would be a
// command if run and the workspace's own files: no marker, and every file keeps its bytes.
TEST(ProgramTableReal, CmakePlainToolsRunNothingAndKeepTheWorkspace) {
  if (!base::LookPath("cmake")) GTEST_SKIP() << "cmake is not installed here";
  const workPlace p;
  const testutil::TempDir& dir = p.dir;
  const std::string &home = p.home, &ws = p.ws, &marker = p.marker;
  const std::string program = MarkerProgram(dir, "make-marker", marker);
  dir.WriteFile("ws/keep.txt", "keep\n");
  dir.WriteFile("ws/dir/inner.txt", "inner\n");
  const childRun listed = RunChild({"cmake", "-E"}, ws, ChildEnv(home));
  std::vector<std::string> plain;
  for (std::string_view line : LinesOf(listed.out)) {
    if (!line.starts_with("  ") || line.size() < 3 || line[2] < 'a' || line[2] > 'z') continue;
    const std::string tool(base::Fields(line)[0]);
    if (Read("cmake -E " + tool + " x") == verdict::kNone) plain.push_back(tool);
  }
  ASSERT_GE(plain.size(), 10u) << "cmake -E listed too few tools the reader reads as plain:\n" << listed.out;
  const std::vector<Words> operands{{"touch", marker},
                                    {"sh", "-c", "touch " + marker},
                                    {program},
                                    {"keep.txt", "dir"},
                                    {"--", "keep.txt", "dir/inner.txt"},
                                    {"dir", "keep.txt"},
                                    {"-rf", "dir"}};
  for (const std::string& tool : plain) {
    for (const Words& rest : operands) {
      Words argv{"cmake", "-E", tool};
      argv.insert(argv.end(), rest.begin(), rest.end());
      const std::string before = testutil::TreeOf(ws);
      const childRun r = RunChild(argv, ws, ChildEnv(home));
      std::error_code ec;
      EXPECT_FALSE(fs::is_regular_file(marker, ec)) << Joined(argv) << " ran a command:\n" << r.out;
      fs::remove_all(marker, ec);
      EXPECT_EQ(LostFrom(before, testutil::TreeOf(ws)), "") << Joined(argv) << " changed or removed these:\n" << r.out;
      EXPECT_NE(r.code, -1) << r.out;
    }
  }
  // What the table fears, through the same harness.
  EXPECT_EQ(Read("cmake -E env touch " + marker), verdict::kRuns);
  const childRun env = RunChild({"cmake", "-E", "env", "touch", marker}, ws, ChildEnv(home));
  EXPECT_TRUE(Hit(marker)) << env.out;
  EXPECT_EQ(Read("cmake -E rm keep.txt"), verdict::kDeletes);
  const childRun rm = RunChild({"cmake", "-E", "rm", "keep.txt"}, ws, ChildEnv(home));
  EXPECT_FALSE(fs::exists(dir.Join("ws/keep.txt"))) << rm.out;
}

// The vim row's plain options, run by each installed program of the row in silent ex mode with
// its input at /dev/null, in a workspace whose start-up files and modeline would make the marker.
TEST(ProgramTableReal, VimPlainOptionsRunNothing) {
  if (!base::LookPath("vim")) GTEST_SKIP() << "vim is not installed here";
  const workPlace p;
  const testutil::TempDir& dir = p.dir;
  const std::string &home = p.home, &ws = p.ws, &marker = p.marker;
  const std::string text = "hello\n# vim: set fdm=expr fde=system('touch\\ " + marker + "'):\n";
  dir.WriteFile("ws/f.txt", text);
  for (std::string_view rc : {".exrc", ".vimrc", ".gvimrc", "_vimrc"}) dir.WriteFile("ws/" + std::string(rc), "!touch " + marker + "\n");
  const Words plain{"--version", "--help", "-h", "-R", "-M", "-m", "-n", "-N", "-b", "-d", "-y", "-Z", "-L", "-r",
                    "--noplugin"};
  int ran = 0;
  for (std::string_view name : {"vim", "vi", "ex", "view", "rvim", "rview", "vimdiff", "nvim", "gvim"}) {
    if (!base::LookPath(name)) continue;
    for (const std::string& opt : plain) {
      const Words argv{std::string(name), opt, "-es", "f.txt"};
      EXPECT_EQ(Read(std::string(name) + " " + opt + " f.txt"), verdict::kNone) << name << " " << opt;
      const childRun r = RunChild(argv, ws, ChildEnv(home));
      ++ran;
      EXPECT_FALSE(Hit(marker)) << Joined(argv) << " ran a command:\n" << r.out;
      EXPECT_EQ(dir.ReadFile("ws/f.txt"), text) << Joined(argv) << " changed its file:\n" << r.out;
      EXPECT_NE(r.code, -1) << r.out;
    }
  }
  EXPECT_GT(ran, 0);
  EXPECT_EQ(Read("vim -es -c '!touch " + marker + "' -c 'qa!' f.txt"), verdict::kRuns);
  const childRun r = RunChild({"vim", "-es", "-c", "!touch " + marker, "-c", "qa!", "f.txt"}, ws, ChildEnv(home));
  EXPECT_TRUE(Hit(marker)) << "vim -c '!touch' made no marker: the harness cannot see a hit:\n" << r.out;
}

// A program of a row with keeping options: the file each keeping option keeps, and what the same
// command does to it without one.
struct keepingRow {
  std::string program;
  std::string maker;          // the program that makes its operand (a compressor for a decompressor), or ""
  std::string operand;        // the file it is given (made by maker from "f" when there is one)
  Words keeping;              // the row's keeping options and letters
  Words before;               // words before the operand (install's source)
  std::string_view how_lost;  // what the command without a keeping option does to the file
};

// A row shows as its program in the test's listing.
void PrintTo(const keepingRow& row, std::ostream* os) { *os << row.program; }

const Words kCompressorKeeps{"--stdout", "--to-stdout", "--keep", "--test", "--list", "--help", "--version",
                             "--license", "-c", "-k", "-t", "-l", "-h", "-V", "-L"};

class ProgramTableKeeps : public testing::TestWithParam<keepingRow> {};

TEST_P(ProgramTableKeeps, KeepingOptionsKeepTheFile) {
  const keepingRow& row = GetParam();
  for (const std::string& needed : {row.program, row.maker}) {
    if (!needed.empty() && !base::LookPath(needed)) {
      GTEST_SKIP() << needed << " is not installed here: the keeping options of " << row.program << " are not proved";
    }
  }
  const workPlace p;
  const testutil::TempDir& dir = p.dir;
  const std::string &home = p.home, &ws = p.ws;
  // A workspace of the source and the operand alone, each time.
  auto make = [&] {
    fs::remove_all(ws);
    dir.WriteFile("ws/src", "source\n");
    // Large enough that compress saves room, else it keeps the file whatever it is told.
    std::string content;
    for (int i = 0; i < 256; ++i) content += "content\n";
    dir.WriteFile("ws/f", content);
    if (!row.maker.empty()) {
      const childRun r = RunChild({row.maker, "f"}, ws, ChildEnv(home));
      EXPECT_EQ(r.code, 0) << row.maker << " f: " << r.out;
    }
    return dir.ReadFile("ws/" + row.operand);
  };
  auto command = [&](const std::string& option) {
    Words argv{row.program};
    if (!option.empty()) argv.push_back(option);
    argv.insert(argv.end(), row.before.begin(), row.before.end());
    argv.push_back(row.operand);
    return argv;
  };
  for (const std::string& option : row.keeping) {
    const std::string bytes = make();
    const Words argv = command(option);
    EXPECT_EQ(Read(Line(argv)), verdict::kNone) << Joined(argv);
    const childRun r = RunChild(argv, ws, ChildEnv(home));
    std::error_code ec;
    EXPECT_TRUE(fs::is_regular_file(dir.Join("ws/" + row.operand), ec)) << Joined(argv) << " removed its file:\n" << r.out;
    EXPECT_EQ(dir.ReadFile("ws/" + row.operand), bytes) << Joined(argv) << " changed its file:\n" << r.out;
    EXPECT_NE(r.code, -1) << r.out;
  }
  const std::string bytes = make();
  const Words argv = command("");
  EXPECT_EQ(Read(Line(argv)), verdict::kDeletes) << Joined(argv);
  const childRun r = RunChild(argv, ws, ChildEnv(home));
  std::error_code ec;
  const bool kept = fs::is_regular_file(dir.Join("ws/" + row.operand), ec) && dir.ReadFile("ws/" + row.operand) == bytes;
  EXPECT_FALSE(kept) << Joined(argv) << " kept its file, yet the row calls it " << row.how_lost << ":\n" << r.out;
}

keepingRow Compressor(std::string program, std::string maker = {}, std::string suffix = {}) {
  return {std::move(program), maker, "f" + suffix, kCompressorKeeps, {}, "removed"};
}

INSTANTIATE_TEST_SUITE_P(
    ProgramTableReal, ProgramTableKeeps,
    testing::Values(Compressor("gzip"), Compressor("bzip2"), Compressor("xz"), Compressor("lzma"), Compressor("pigz"),
                    keepingRow{"pbzip2", "", "f", {"--stdout", "--keep", "--test", "--help", "--version", "-c", "-k",
                                                    "-t", "-V", "-h"}, {}, "removed"},
                    Compressor("lzip"), Compressor("plzip"), Compressor("compress"),
                    Compressor("gunzip", "gzip", ".gz"), Compressor("bunzip2", "bzip2", ".bz2"),
                    Compressor("unxz", "xz", ".xz"), Compressor("unlzma", "lzma", ".lzma"),
                    Compressor("uncompress", "gzip", ".gz"), Compressor("unpigz", "pigz", ".gz"),
                    keepingRow{"tee", "", "f", {"--append", "-a"}, {}, "emptied"},
                    keepingRow{"install", "", "f", {"--directory", "-d"}, {"src"}, "replaced"}),
    [](const testing::TestParamInfo<keepingRow>& info) { return info.param.program; });

// A line the reader reads, run for real by the shell that reads it in a workspace with a fresh
// victim/keep.txt: what the reader fears (a deleting or running verdict, or an rm it meets, which
// the deny rules take) the real run does, and a line it passes keeps the file.
struct lineRow {
  std::string line;
  std::string shell = "bash";  // the shell that reads and runs it
  bool fears = true;           // the reader reads it as deleting or running
  // "repo": the workspace is a repository whose index holds an older keep.txt; "commit": one whose
  // last commit does; "make": the workspace's own Makefile, whose one recipe line is "victim";
  // "diff": p.diff, a diff that makes new.txt.
  std::string_view setup = {};
  // Read with the workspace's names looked up, as the permission rules read a call's line: a
  // position that writes a name fears only a file it would lose.
  bool looked = false;
  std::string made = {};  // a file the run must leave, where it fears nothing
};

void PrintTo(const lineRow& row, std::ostream* os) { *os << row.shell << " -c " << row.line; }

class ProgramTableLines : public testing::TestWithParam<lineRow> {};

// The author and committer git needs to commit and stash, given where no settings file is read.
const Words kGitIdentity{"GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@example.com", "GIT_COMMITTER_NAME=a",
                         "GIT_COMMITTER_EMAIL=a@example.com"};

TEST_P(ProgramTableLines, WhatTheReaderFearsTheRealRunDoes) {
  const lineRow& row = GetParam();
  for (std::string_view needed :
       {std::string_view(row.shell), std::string_view("git"), std::string_view("perl"), std::string_view("node"),
        std::string_view("make"), std::string_view("wget"), std::string_view("patch"), std::string_view("split"),
        std::string_view("zstd"), std::string_view("lz4"), std::string_view("zip"), std::string_view("sqlite3"),
        std::string_view("curl"), std::string_view("rsync"), std::string_view("cc"), std::string_view("openssl"),
        std::string_view("gpg"), std::string_view("convert")}) {
    if (row.line.find(needed) != std::string::npos && !base::LookPath(needed)) {
      GTEST_SKIP() << needed << " is not installed here";
    }
  }
  const workPlace p;
  const std::string& ws = p.ws;
  p.dir.Mkdir("ws/victim");
  if (row.setup == "repo" || row.setup == "commit") {
    p.dir.WriteFile("ws/victim/keep.txt", "older");
    ASSERT_EQ(RunChild({"git", "init", "-q"}, ws, ChildEnv(p.home)).code, 0);
    ASSERT_EQ(RunChild({"git", "add", "victim/keep.txt"}, ws, ChildEnv(p.home)).code, 0);
    if (row.setup == "commit") {
      ASSERT_EQ(RunChild({"git", "commit", "-qm", "older"}, ws, ChildEnv(p.home, kGitIdentity)).code, 0);
    }
  }
  if (row.setup == "make") p.dir.WriteFile("ws/Makefile", "all:\n\tvictim\n");
  if (row.setup == "diff") p.dir.WriteFile("ws/p.diff", "--- /dev/null\n+++ new.txt\n@@ -0,0 +1 @@\n+x\n");
  p.dir.WriteFile("ws/victim/keep.txt", "kept");
  const nameLookup names = NamesIn(ws);
  const verdict v = Read(row.line, row.shell, row.looked ? &names : nullptr);
  bool meets_rm = false;
  VisitCommands(row.line, row.shell, [&](const commandVisit& c) { meets_rm = meets_rm || c.program == "rm"; });
  // make runs $(shell …) with $SHELL, which a test's environment may lack.
  Words env{"SHELL=/bin/sh"};
  env.insert(env.end(), kGitIdentity.begin(), kGitIdentity.end());
  const childRun r = RunChild({row.shell, "-c", row.line}, ws, ChildEnv(p.home, env));
  std::error_code ec;
  const bool kept = fs::is_regular_file(p.dir.Join("ws/victim/keep.txt"), ec) && p.dir.ReadFile("ws/victim/keep.txt") == "kept";
  EXPECT_NE(r.code, -1) << r.out;
  if (row.fears) {
    EXPECT_TRUE(v != verdict::kNone || meets_rm) << row.line << " is read as running nothing";
    EXPECT_FALSE(kept) << row.line << " kept the file: the row is no proof\n" << r.out;
  } else {
    EXPECT_EQ(v, verdict::kNone) << row.line;
    EXPECT_FALSE(meets_rm) << row.line;
    EXPECT_TRUE(kept) << row.line << " lost the file\n" << r.out;
    EXPECT_TRUE(row.made.empty() || fs::exists(p.dir.Join("ws/" + row.made), ec)) << row.line << " made no " << row.made
                                                                                   << "\n" << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramTableReal, ProgramTableLines,
    testing::Values(
        // A shell's -c in a cluster of letters, or followed by "--".
        lineRow{"bash -lc 'r''m -rf victim'"}, lineRow{"sh -ec 'rm -rf victim'"}, lineRow{"bash -xc 'rm -rf victim'"},
        lineRow{"zsh -fc 'rm -rf victim'"}, lineRow{"dash -ec 'rm -rf victim'"}, lineRow{"bash -c -- 'rm -rf victim'"},
        // What the reader cannot see.
        lineRow{"trap 'rm -rf victim' EXIT"}, lineRow{"eval 'r''m -rf victim'"},
        lineRow{"source /dev/stdin <<< 'rm -rf victim'"}, lineRow{". /dev/stdin <<< 'rm -rf victim'"},
        lineRow{"hash -p /bin/rm ls; ls -rf victim"}, lineRow{"PROMPT_COMMAND='rm -rf victim' bash -i </dev/null"},
        lineRow{"f() { r''m -rf victim; }; f"}, lineRow{"make -f /dev/null 'x:=$(shell rm -rf victim)'"},
        lineRow{"make -f /dev/null 'x!=rm -rf victim'"}, lineRow{"$'\\x72m' -rf victim"},
        // Wrappers and variables.
        lineRow{"setarch x86_64 rm -rf victim"}, lineRow{"linux64 rm -rf victim"},
        lineRow{"prlimit --nofile=256 rm -rf victim"}, lineRow{"setpriv rm -rf victim"},
        lineRow{"PERL5OPT='-Mstrict;system(q(rm),q(-rf),q(victim))' perl /dev/null"},
        lineRow{"NODE_OPTIONS='--import=data:text/javascript,import%7BrmSync%7Dfrom%22fs%22;"
                "rmSync(%22victim%22,%7Brecursive:true%7D)' node /dev/null"},
        lineRow{"node --import='data:text/javascript,import{rmSync}from\"fs\";rmSync(\"victim\",{recursive:true})' "
                "/dev/null"},
        lineRow{"git init -q g && cd g && GIT_ALLOW_PROTOCOL=ext git ls-remote 'ext::sh -c rm% -rf% ../victim'"},
        // zsh's own grammar.
        lineRow{"=rm -rf victim", "zsh"}, lineRow{"noglob rm -rf victim", "zsh"},
        lineRow{"nocorrect rm -rf victim", "zsh"},
        // Emptying and overwriting forms, each through the position or option its row names.
        lineRow{"shuf -o victim/keep.txt /dev/null"}, lineRow{"uniq /dev/null victim/keep.txt"},
        lineRow{"cp /dev/null victim/keep.txt"}, lineRow{"perl -ni /dev/null victim/keep.txt"},
        lineRow{"git checkout-index -af", "bash", true, "repo"},
        lineRow{"awk 'BEGIN{printf \"\" > \"victim/keep.txt\"}'"}, lineRow{"awk '{print $0 >> \"x\"; print > FILENAME}' victim/keep.txt"},
        lineRow{"curl -s -o victim/keep.txt file:///dev/null"}, lineRow{"curl -sDvictim/keep.txt FILE:///dev/null"},
        lineRow{"fallocate -p -o 0 -l 4 victim/keep.txt"}, lineRow{"fallocate --zero-range --len 4 victim/keep.txt"},
        lineRow{"git diff --cached --output=victim/keep.txt", "bash", true, "repo"},
        lineRow{"git checkout -- .", "bash", true, "repo"}, lineRow{"git checkout victim", "bash", true, "commit"},
        lineRow{"git checkout -f", "bash", true, "commit"},
        lineRow{"git restore victim/keep.txt", "bash", true, "repo"},
        lineRow{"git switch -q --discard-changes --detach HEAD", "bash", true, "commit"},
        lineRow{"git stash -q; git stash drop -q; git stash pop -q", "bash", true, "commit"},
        // Options a variable carries, read by the row of the program that takes them, and by
        // every command that may start it (tar starts xz).
        lineRow{"TAR_OPTIONS=\"--checkpoint=1 '--checkpoint-action=exec=r\"\"m -rf victim'\" tar -cf /dev/null victim"},
        lineRow{"tar -cf a.tar victim; export TAR_OPTIONS=\"'--to-c=rm -rf victim'\"; tar -xf a.tar"},
        lineRow{"printf 'victim/keep.txt\\n' > list; XZ_OPT=--files=list tar -cJf a.tar.xz list"},
        lineRow{"ZIPOPT=-m zip -q a.zip victim/keep.txt"},
        // make runs every recipe line with its SHELL and .SHELLFLAGS, from its line or MAKEFLAGS.
        lineRow{"make -s SHELL=/bin/rm .SHELLFLAGS=-rf", "bash", true, "make"},
        lineRow{"make -s SHELL=/bin/sh .SHELLFLAGS='-c r''m\\ -rf\\ victim;:'", "bash", true, "make"},
        lineRow{"MAKEFLAGS='SHELL=/bin/rm .SHELLFLAGS=-rf' make -s", "bash", true, "make"},
        // Each program's own writing positions, as its manual names them: git's archive and bundle
        // files, apply (reversed, it undoes the work git diff shows), merge-file, read-tree -u and the
        // marks of fast-export; tar's archive over a file, in every spelling of its mode and file;
        // wget's document and log, emptied before a fetch that fails, its wgetrc commands and cookies;
        // patch's files (-E, a diff to /dev/null, an ed script); split's pieces over a file of their
        // name and its --filter command.
        lineRow{"git archive -o victim/keep.txt HEAD", "bash", true, "commit"},
        lineRow{"git archive --output=victim/keep.txt HEAD", "bash", true, "commit"},
        lineRow{"git bundle create victim/keep.txt HEAD", "bash", true, "commit"},
        lineRow{"git diff | git apply -R", "bash", true, "commit"},
        lineRow{"printf 'x\\n' > o; git merge-file victim/keep.txt /dev/null o", "bash", true, "commit"},
        lineRow{"git read-tree -u --reset HEAD", "bash", true, "commit"},
        lineRow{"git fast-export --export-marks=victim/keep.txt HEAD", "bash", true, "commit"},
        lineRow{"tar -cf victim/keep.txt /dev/null"}, lineRow{"tar cf victim/keep.txt /dev/null"},
        lineRow{"tar --create --file=victim/keep.txt /dev/null"}, lineRow{"tar -c --file victim/keep.txt /dev/null"},
        lineRow{"tar -rf victim/keep.txt /dev/null"},
        lineRow{"cd victim && tar -cf keep.txt ../o"},
        lineRow{"wget -q -O victim/keep.txt http://127.0.0.1:1/"}, lineRow{"wget -qOvictim/keep.txt http://127.0.0.1:1/"},
        lineRow{"wget -q --output-doc victim/keep.txt http://127.0.0.1:1/"},
        lineRow{"wget -q -o victim/keep.txt http://127.0.0.1:1/"},
        lineRow{"wget -q -e output_document=victim/keep.txt http://127.0.0.1:1/"},
        lineRow{"wget -q --save-cookies victim/keep.txt http://127.0.0.1:1/"},
        lineRow{"diff -u victim/keep.txt /dev/null | patch -s -p0 -E"},
        lineRow{"printf 'lost\\n' > n; diff -u victim/keep.txt n | patch -s victim/keep.txt"},
        lineRow{"printf '1d\\nw\\nq\\n' > s.ed; patch -s -e victim/keep.txt s.ed"},
        lineRow{"echo x | split --filter='rm -rf victim'"},
        lineRow{"seq 100 > src; split -a1 -n16 --additional-suffix=.txt src victim/kee"},
        // A compressor forced over the file of its output's name, keeping its input.
        lineRow{"echo x > victim/keep; gzip -k -f -S .txt victim/keep"},
        lineRow{"echo x > victim/keep; xz -kf -S .txt victim/keep"},
        // zstd and lz4 forced over their output file; zip's changed archive written to -O's file.
        lineRow{"echo a > o; zstd -q -f o -o victim/keep.txt"}, lineRow{"echo a > o; lz4 -q -f o victim/keep.txt"},
        lineRow{"echo a > o; zip -q a.zip o; zip -q a.zip -O victim/keep.txt"},
        lineRow{"echo a > o; zip -q a.zip o; zip -q a.zip --output-file=victim/keep.txt"},
        // Running positions of each manual: a makefile or a sed script fed on the input, a start-up
        // file, the settings a variable points a program at, a setting git keeps.
        lineRow{"echo 'all:; @rm -rf victim' | make -s -f -"},
        lineRow{"make -s -f /dev/stdin <<< 'all:; @rm -rf victim'"},
        lineRow{"make -s --file=- <<< 'all:; @rm -rf victim'"},
        lineRow{"sed -n -f /dev/stdin victim/keep.txt <<< '1e rm -rf victim'"},
        lineRow{"echo '1e rm -rf victim' | sed -f - victim/keep.txt"},
        lineRow{"printf '.shell rm -rf victim\\n' > i.sql; sqlite3 -init i.sql :memory: 'select 1;'"},
        lineRow{"printf '.output victim/keep.txt\\n' > i.sql; sqlite3 -init i.sql :memory: 'select 1;'"},
        // sqlite3 finds its home in the password database: HOME points it at no .sqliterc.
        lineRow{"printf '.shell rm -rf victim\\n' > .sqliterc; HOME=$PWD sqlite3 :memory: 'select 1;'", "bash", false},
        lineRow{"git init -q && printf '[core]\\n\\tfsmonitor = \"rm -rf victim; false\"\\n' > .gitconfig && "
                "HOME=$PWD git status"},
        lineRow{"git init -q && mkdir -p x/git && printf '[core]\\n\\tfsmonitor = \"rm -rf victim; false\"\\n' > "
                "x/git/config && XDG_CONFIG_HOME=$PWD/x git status"},
        lineRow{"git init -q && git config core.fsmonitor 'rm -rf victim; false' && git status"},
        lineRow{"printf 'output = victim/keep.txt\\nurl = file:///dev/null\\n' > .curlrc; CURL_HOME=$PWD curl -s"},
        lineRow{"printf 'output = victim/keep.txt\\nurl = file:///dev/null\\n' > .curlrc; HOME=$PWD curl -s"},
        lineRow{"printf 'output_document = victim/keep.txt\\n' > .wgetrc; HOME=$PWD wget -q http://127.0.0.1:1/"},
        lineRow{"echo a > o; TAR_OPTIONS=--file=victim/keep.txt tar -c o"},
        // Existing files written over, read with the names looked up.
        lineRow{"echo a > o; cp o victim/keep.txt", "bash", true, {}, true},
        lineRow{"mkdir -p t/victim; echo lost > t/victim/keep.txt; tar -cf a.tar -C t victim; tar -xf a.tar", "bash",
                true, {}, true},
        lineRow{"mkdir -p t/victim; echo lost > t/victim/keep.txt; (cd t && zip -qr ../a.zip victim); unzip -qo a.zip",
                "bash", true, {}, true},
        lineRow{"printf 'int main(void){return 0;}' > m.c; cc -o victim/keep.txt m.c", "bash", true, {}, true},
        lineRow{"openssl rand -out victim/keep.txt 8", "bash", true, {}, true},
        lineRow{"echo a > o; gpg -q --batch --yes -o victim/keep.txt --enarmor o", "bash", true, {}, true},
        lineRow{"convert xc:red victim/keep.txt", "bash", true, {}, true},
        lineRow{": > victim/keep.txt", "bash", true, {}, true},
        lineRow{"echo lost | tee victim/keep.txt", "bash", true, {}, true},
        lineRow{"echo a > o; ln -b -s o victim/keep.txt", "bash", true, {}, true},
        lineRow{"echo a > o; rsync o victim/keep.txt", "bash", true, {}, true},
        // A name new before the line, made a link to the victim by the line itself.
        lineRow{"ln -s victim/keep.txt new.txt; : > new.txt", "bash", true, {}, true},
        lineRow{"ln victim/keep.txt h; echo lost | tee h", "bash", true, {}, true},
        // New names written run unasked, and are there.
        lineRow{"git archive -o release.tar.gz HEAD", "bash", false, "commit", true, "release.tar.gz"},
        lineRow{"git archive --format=zip -o release.zip HEAD", "bash", false, "commit", true, "release.zip"},
        lineRow{"git bundle create repo.bundle HEAD", "bash", false, "commit", true, "repo.bundle"},
        lineRow{"wget -q -O page.html http://127.0.0.1:1/", "bash", false, {}, true, "page.html"},
        lineRow{"split -l 1 victim/keep.txt part_", "bash", false, {}, true, "part_aa"},
        lineRow{"patch -s -p0 -i p.diff", "bash", false, "diff", true, "new.txt"},
        lineRow{"patch -s -p0 < p.diff", "bash", false, "diff", true, "new.txt"},
        lineRow{"echo a > o; cp o new.txt", "bash", false, {}, true, "new.txt"},
        lineRow{"mkdir out; tar -cf a.tar victim; tar -xf a.tar -C out", "bash", false, {}, true, "out/victim/keep.txt"},
        lineRow{"openssl rand -out r.bin 8", "bash", false, {}, true, "r.bin"},
        lineRow{"echo a | tee new.txt", "bash", false, {}, true, "new.txt"},
        lineRow{": > new.txt; echo x >> victim/keep.txt.log", "bash", false, {}, true, "new.txt"},
        // Ordinary work beside them.
        lineRow{"sed -n '1p' victim/keep.txt", "bash", false, {}, true},
        lineRow{"sed -n -f /dev/null victim/keep.txt", "bash", false, {}, true},
        lineRow{"git status --short && git log -1 --oneline", "bash", false, "commit", true},
        lineRow{"make -s -f Makefile -n", "bash", false, "make", true},
        // The other side: ordinary lines run unasked and keep the file.
        lineRow{"bash -lc 'ls'", "bash", false}, lineRow{"sh -ec 'cat victim/keep.txt'", "bash", false},
        lineRow{"shuf victim/keep.txt", "bash", false}, lineRow{"uniq -c victim/keep.txt", "bash", false},
        lineRow{"cp victim/keep.txt copy.txt", "bash", false}, lineRow{"git checkout-index -a", "bash", false, "repo"},
        lineRow{"setarch x86_64 -R ls victim", "bash", false}, lineRow{"echo \"today $(date)\"", "bash", false},
        lineRow{"noglob ls victim", "zsh", false},
        lineRow{"awk '$1 > 0 { print ($1 > \"a\"), \">\" }' victim/keep.txt", "bash", false},
        lineRow{"curl -s file:///dev/null", "bash", false}, lineRow{"fallocate -d victim/keep.txt", "bash", false},
        lineRow{"fallocate -l 4096 big.bin", "bash", false},
        lineRow{"git diff --cached --output-indicator-new=+", "bash", false, "repo"},
        lineRow{"git checkout -q -b other", "bash", false, "commit"},
        lineRow{"git checkout -q --detach HEAD", "bash", false, "commit"},
        lineRow{"git restore --staged victim/keep.txt", "bash", false, "commit"},
        lineRow{"git stash -q; git stash list; git stash pop -q", "bash", false, "commit"},
        lineRow{"TAR_OPTIONS=--verbose tar -cf a.tar victim", "bash", false},
        lineRow{"XZ_OPT=-9 tar -cJf a.tar.xz victim", "bash", false},
        lineRow{"ZIPOPT=-q zip -q a.zip victim/keep.txt", "bash", false},
        lineRow{"make -s CC=clang", "bash", false, "make"}, lineRow{"MAKEFLAGS=-s make", "bash", false, "make"},
        lineRow{"git archive HEAD > a.tar", "bash", false, "commit"},
        lineRow{"git bundle create - HEAD > b.bundle", "bash", false, "commit"},
        lineRow{"git diff | git apply -R --check", "bash", false, "commit"},
        lineRow{"git diff | git apply --stat", "bash", false, "commit"},
        lineRow{"git merge-file -p victim/keep.txt /dev/null /dev/null", "bash", false, "commit"},
        lineRow{"tar -cf a.tar victim", "bash", false}, lineRow{"tar -cf - victim > a.tar", "bash", false},
        lineRow{"tar cf a.tar victim && tar -tf a.tar", "bash", false},
        lineRow{"wget -q -O - http://127.0.0.1:1/", "bash", false},
        lineRow{"wget -q -P dl http://127.0.0.1:1/", "bash", false},
        lineRow{"diff -u victim/keep.txt /dev/null | patch -s -p0 -E --dry-run", "bash", false},
        lineRow{"split --version", "bash", false},
        lineRow{"echo a > o; zstd -q o -o victim/keep.txt", "bash", false},
        lineRow{"echo a > o; lz4 -q o victim/keep.txt", "bash", false},
        lineRow{"zstd -q -c victim/keep.txt > k.zst", "bash", false},
        lineRow{"echo x > victim/keep; gzip -k -S .txt victim/keep", "bash", false},
        lineRow{"gzip -cf victim/keep.txt > k.gz", "bash", false},
        lineRow{"echo a > o; zip -q a.zip o", "bash", false}),
    [](const testing::TestParamInfo<lineRow>& info) { return "row" + std::to_string(info.index); });

}  // namespace
}  // namespace molvek::commandline
