#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/model_reach.h"
#include "internal/base/program_trust.h"
#include "internal/base/path.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/testutil/as_user.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/tree_helpers.h"

namespace molvek::base {
namespace {

using testutil::TempDir;

SpawnOptions Sh(std::string script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Reads one line from a pipe (the writer may keep it open).
std::string ReadLine(PipeReader* r) {
  std::string line;
  char c;
  while (true) {
    auto n = r->Read(Background(), std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A descriptor that becomes readable once the process is gone (a zombie counts).
int PidFd(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for a pidfd in real time; the generous bound only fails a broken test.
bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 30000) == 1;
}

TEST(ProcessTest, PipesBothWays) {
  SpawnOptions o;
  o.argv = {"cat"};
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_GT(p->Pid(), 0);
  EXPECT_EQ(p->Stderr(), nullptr);
  ASSERT_TRUE(p->Stdin()->Write(Background(), "hello\n"));
  ASSERT_TRUE(p->Stdin()->Write(Background(), "world\n"));
  p->Stdin()->Close();
  EXPECT_EQ(p->Stdout()->ReadAll(Background(), 1024).value(), "hello\nworld\n");
  auto st = p->Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(st->String(), "exit status 0");
  EXPECT_TRUE(st->ToStatus().has_value());
  // A reaped child answers the same again.
  EXPECT_EQ(p->Wait(Background())->code, 0);
  EXPECT_EQ(p->TryWait()->value().code, 0);
}

TEST(ProcessTest, RunMovesLargeInputAndOutputWithoutDeadlock) {
  std::string input;
  for (int i = 0; input.size() < 1000000; ++i) input += std::to_string(i) + "\n";
  SpawnOptions o;
  o.argv = {"cat"};
  o.std_in = Stdio::Pipe();
  auto r = RunCommand(Background(), o, input.size(), input);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(r->status.Success()) << r->status.String() << " " << r->err;
  EXPECT_EQ(r->out.size(), input.size());
  EXPECT_TRUE(r->out == input);
  EXPECT_FALSE(r->out_truncated);

  auto big = RunCommand(Background(), Sh("head -c 100000 /dev/zero; echo oops >&2"), 1000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->out_truncated);
  EXPECT_EQ(big->err, "oops\n");
  EXPECT_FALSE(big->err_truncated);

  SpawnOptions combined = Sh("echo out; echo err >&2");
  combined.std_err = Stdio::SameAsStdout();
  auto both = RunCommand(Background(), combined, 1000);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->out, "out\nerr\n");
  EXPECT_EQ(both->err, "");
}

TEST(ProcessTest, ExitStatusTexts) {
  struct Case {
    const char* script;
    int code;
    int signal;
    const char* text;
  } cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(Background(), Sh(c.script), 100);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status.code, c.code) << c.script;
    EXPECT_EQ(r->status.signal, c.signal) << c.script;
    EXPECT_EQ(r->status.String(), c.text);
    if (c.code != 0) {
      Status st = r->status.ToStatus();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.text);
      ASSERT_NE(As<ExitStatusDetail>(st.error()), nullptr);
      EXPECT_EQ(As<ExitStatusDetail>(st.error())->Exit().signal, c.signal);
    }
  }
  EXPECT_EQ(SignalText(SIGHUP), "hangup");
  EXPECT_EQ(SignalText(SIGSEGV), "segmentation fault");
  EXPECT_EQ(SignalText(200), "signal 200");
}

TEST(ProcessTest, EnvironmentAndWorkingFolder) {
  // Replaced: only the given entries, the last of each key in its place.
  SpawnOptions o;
  o.argv = {"env"};
  o.env = std::vector<std::string>{"A=1", "B=2"};
  o.extra_env = {"A=3"};
  auto r = RunCommand(Background(), o, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->out, "B=2\nA=3\n");

  // Inherited, with additions.
  ::setenv("MOLVEK_PROCESS_TEST", "inherited", 1);
  SpawnOptions inherit = Sh("echo $MOLVEK_PROCESS_TEST $EXTRA");
  inherit.extra_env = {"EXTRA=added"};
  r = RunCommand(Background(), inherit, 1000);
  ::unsetenv("MOLVEK_PROCESS_TEST");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "inherited added\n");

  TempDir dir;
  SpawnOptions in_dir = Sh("pwd -P; echo $PWD");
  in_dir.dir = dir.Path();
  r = RunCommand(Background(), in_dir, 1000);
  ASSERT_TRUE(r.has_value());
  char real[4096];
  ASSERT_NE(::realpath(dir.Path().c_str(), real), nullptr);
  EXPECT_EQ(r->out, std::string(real) + "\n" + dir.Path() + "\n");
}

TEST(ProcessTest, StdioFilesAndNull) {
  TempDir dir;
  const std::string in = dir.WriteFile("in", "from a file\n");
  SpawnOptions o;
  o.argv = {"cat"};
  o.std_in = Stdio::OpenFile(in);
  o.std_out = Stdio::OpenFile(dir.Join("out"));
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE(p->Wait(Background())->Success());
  EXPECT_EQ(dir.ReadFile("out"), "from a file\n");
  o.std_out = Stdio::OpenFile(dir.Join("out"), /*append=*/true);
  ASSERT_TRUE(Spawn(o)->Wait(Background())->Success());
  EXPECT_EQ(dir.ReadFile("out"), "from a file\nfrom a file\n");

  o.std_in = Stdio::Null();
  o.std_out = Stdio::Pipe();
  auto r = RunCommand(Background(), o, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "");

  o.std_in = Stdio::OpenFile(dir.Join("missing"));
  auto bad = Spawn(o);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "open " + dir.Join("missing") + ": no such file or directory");
}

TEST(ProcessTest, SpawnErrors) {
  SpawnOptions o;
  EXPECT_EQ(Spawn(o).error().Message(), "exec: no command");
  o.argv = {"molvek-no-such-program"};
  auto missing = Spawn(o);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), R"(exec: "molvek-no-such-program": executable file not found in $PATH)");
  EXPECT_TRUE(Is(missing.error(), ErrExecNotFound()));
  o.argv = {"/nonexistent-molvek/prog"};
  auto no_file = Spawn(o);
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().Message(), "fork/exec /nonexistent-molvek/prog: no such file or directory");
  EXPECT_TRUE(IsNotExist(no_file.error()));
  o = Sh("true");
  o.dir = "/nonexistent-molvek";
  EXPECT_EQ(Spawn(o).error().Message(), "chdir /nonexistent-molvek: no such file or directory");
  TempDir dir;
  const std::string script = dir.WriteFile("script", "#!/bin/sh\necho hi\n");
  o = SpawnOptions{.argv = {script}};
  EXPECT_EQ(Spawn(o).error().Message(), "fork/exec " + script + ": permission denied");
  // A child tied to its parent fails its start as one started at once does, reaped.
  SpawnOptions tied{.argv = {script}, .dies_with_parent = true};
  EXPECT_EQ(Spawn(tied).error().Message(), "fork/exec " + script + ": permission denied");
  tied.argv = {"/nonexistent-molvek/prog"};
  EXPECT_EQ(Spawn(tied).error().Message(), "fork/exec /nonexistent-molvek/prog: no such file or directory");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(RunCommand(Background(), o, 100)->out, "hi\n");
  tied.argv = {script};
  EXPECT_EQ(RunCommand(Background(), tied, 100)->out, "hi\n");
}

TEST(ProcessTest, KillGroupLeavesNoDescendant) {
  SpawnOptions o = Sh("sleep 1000 & echo $!; wait");
  o.std_out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  const int grandchild = std::stoi(ReadLine(p->Stdout()));
  const int watch = PidFd(grandchild);
  ASSERT_GE(watch, 0);
  EXPECT_FALSE(p->TryWait()->has_value());
  ASSERT_TRUE(p->KillGroup());
  auto st = p->Wait(Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(Ended(watch));
  ::close(watch);
  // Every writer of the pipe is gone.
  EXPECT_EQ(p->Stdout()->ReadAll(Background(), 100).value(), "");
  EXPECT_TRUE(p->KillGroup());
  EXPECT_EQ(p->Signal(SIGTERM).error().Message(), "os: process already finished");
}

TEST(ProcessTest, DestructionKillsAndReaps) {
  int child = -1, grandchild = -1, watch_child = -1, watch_grandchild = -1;
  {
    SpawnOptions o = Sh("sleep 1000 & echo $!; wait");
    o.std_out = Stdio::Pipe();
    auto p = Spawn(o);
    ASSERT_TRUE(p.has_value());
    child = p->Pid();
    grandchild = std::stoi(ReadLine(p->Stdout()));
    watch_child = PidFd(child);
    watch_grandchild = PidFd(grandchild);
    ASSERT_GE(watch_child, 0);
    ASSERT_GE(watch_grandchild, 0);
  }
  EXPECT_TRUE(Ended(watch_grandchild));
  // The child was reaped, not left a zombie.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::close(watch_child);
  ::close(watch_grandchild);

  // A group whose leader already exited is still killed, and a moved Process owns its child.
  int watch_orphan = -1;
  {
    auto spawned =
        Spawn(SpawnOptions{.argv = {"sh", "-c", "sleep 1000 >/dev/null & echo $!"}, .std_out = Stdio::Pipe()});
    ASSERT_TRUE(spawned.has_value());
    Process p = std::move(*spawned);
    watch_orphan = PidFd(std::stoi(ReadLine(p.Stdout())));
    ASSERT_GE(watch_orphan, 0);
    ASSERT_TRUE(p.Wait(Background())->Success());
  }
  EXPECT_TRUE(Ended(watch_orphan));
  ::close(watch_orphan);
}

// A process of this one's with the given pid, leading a group of its own, as a shell job or
// a daemon that took a freed number would; -1 when the pid cannot be chosen here.
int StartWithPid(pid_t pid) {
  struct {
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size;
  } args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &args, sizeof args);
  if (got == 0) {
    ::setpgid(0, 0);
    while (true) ::pause();
  }
  return got == pid ? static_cast<int>(got) : -1;
}

// The child's number is free once it is reaped and its group is empty: whoever takes it next
// (leading a group of its own) is not signalled, neither by the group's signals nor by the
// end of the Process.
TEST(ProcessTest, AGroupNumberNoLongerHeldIsNeverSignalled) {
  for (bool reaper : {false, true}) {
    int taken = -1, watch = -1;
    {
      SpawnOptions o = Sh("echo $$");
      o.std_out = Stdio::Pipe();
      o.reap_descendants = reaper;
      auto p = Spawn(o);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      const pid_t child = std::stoi(ReadLine(p->Stdout()));
      ASSERT_TRUE(p->Wait(Background())->Success());
      taken = StartWithPid(child);
      if (taken < 0) GTEST_SKIP() << "no pid can be chosen here (clone3 with set_tid needs a privilege)";
      watch = PidFd(taken);
      ASSERT_GE(watch, 0);
      EXPECT_TRUE(p->KillGroup());
      EXPECT_EQ(p->SignalGroup(SIGTERM).error().Message(), "os: process already finished");
      if (reaper) (void)p->SweepDescendants();
    }
    pollfd pfd{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << (reaper ? "with a reaper" : "without one");
    ::kill(taken, SIGKILL);
    ::waitpid(taken, nullptr, 0);
    ::close(watch);
  }
}

// The children of this process that are zombies.
int ZombieChildren() {
  int zombies = 0;
  auto threads = ReadDir("/proc/self/task");
  if (!threads) return -1;
  for (const DirEntry& t : *threads) {
    auto list = ReadFile("/proc/self/task/" + t.name + "/children", 1 << 20);
    if (!list) continue;
    for (std::string_view pid : Fields(*list)) {
      auto stat = ReadFile("/proc/" + std::string(pid) + "/stat", 4096);
      if (stat && stat->find(") Z ") != std::string::npos) ++zombies;
    }
  }
  return zombies;
}

// The state letter of a process ('T' when stopped), or its parent.
char StateOf(int pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  const std::size_t paren = stat ? stat->rfind(')') : std::string::npos;
  return paren == std::string::npos || paren + 2 >= stat->size() ? '?' : (*stat)[paren + 2];
}

// Set in a copy of this test program that spawns the row's child and is then killed -9.
constexpr char kSpawnerEnv[] = "MOLVEK_PROCESS_TEST_SPAWNER";
// Set in a copy of this test program that runs one row as an ordinary user (kHostUser, through
// ashostuser): the row's name.
constexpr char kUserRowEnv[] = "MOLVEK_PROCESS_TEST_USER_ROW";

// The pid here of the process that is `inner` in the PID namespace `leader` is the first of;
// -1 when there is none.
int HostPid(int leader, int inner) {
  std::string ns = testutil::PidNamespaceOf(leader);
  // A leader that is not dumpable shows its namespace only to root: its children show it too.
  const std::string kids = ReadFile("/proc/" + std::to_string(leader) + "/task/" + std::to_string(leader) + "/children", 4096).value_or("");
  if (ns.empty() && !Fields(kids).empty()) ns = testutil::PidNamespaceOf(std::stoi(std::string(Fields(kids)[0])));
  return testutil::HostPidIn(ns, inner);
}

// A child that moves into its reaper's group, ignores what signals it can, starts a process
// in a session of its own (and, in some rows, one that double-forked away to the reaper, or a
// line of processes that each fork and exit at once in a session of their own, or a tree of
// them that each fork twice under a process limit), then kills or stops its reaper (or stops
// it and has it killed, or holds it traced): its end is reported only once it and all it
// started are gone. In the rows with a spawner the process that spawned it is killed -9
// instead, with the reaper stopped or held, and all of it still ends. In the rows with a PID
// namespace the reaper is out of the child's reach, and the child still sees its own pid in
// /proc and `ps`, its uid, and its children's statuses.
TEST(ProcessTest, AChildThatKillsOrStopsItsReaperLeavesNothing) {
  static constexpr char kChild[] = R"(
import ctypes, os, select, signal, subprocess, sys, time
for n in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP): signal.signal(n, signal.SIG_IGN)
reaper = os.getppid()
os.setpgid(0, os.getpgid(reaper))
signals = [getattr(signal, n) for n in sys.argv[1].split(',') if n not in ('PTRACE', 'NONE')]
kid = subprocess.Popen(['setsid', 'sleep', '310'])
pids = [os.getpid(), kid.pid]
ps = subprocess.run(['ps', '-o', 'pid=', '--ppid', str(os.getpid())], capture_output=True).stdout.split()
if os.readlink('/proc/self') != str(os.getpid()) or str(kid.pid).encode() not in ps or \
        subprocess.run(['sh', '-c', 'exit 7']).returncode != 7 or str(os.getuid()) != os.environ['OWN_UID']:
    sys.exit(9)
if sys.argv[3] == 'splitter':
    subprocess.Popen([os.environ['SPLITTER'], os.environ['HOPPER_FIFO'], '600'])
if sys.argv[3] == 'hopper':
    # Only the hoppers keep the FIFO open: it ends once the last of them is gone.
    fifo = os.open(os.environ['HOPPER_FIFO'], os.O_WRONLY)
    for line in range(6):
        if os.fork() == 0:
            while True:
                os.setsid()
                if os.fork() != 0: os._exit(0)
    os.close(fifo)
if sys.argv[1] == 'PTRACE':
    # Held with one seize and one interrupt, as any program of this user could, without the
    # privilege to trace whatever it likes.
    libc = ctypes.CDLL(None, use_errno=True)
    class Head(ctypes.Structure): _fields_ = [('version', ctypes.c_uint32), ('pid', ctypes.c_int)]
    class Data(ctypes.Structure): _fields_ = [('e', ctypes.c_uint32), ('p', ctypes.c_uint32), ('i', ctypes.c_uint32)]
    head, data = Head(0x20080522, 0), (Data * 2)()
    libc.capget(ctypes.byref(head), data)
    data[0].e &= ~(1 << 19)
    data[0].p &= ~(1 << 19)
    libc.capset(ctypes.byref(head), data)
    libc.ptrace(ctypes.c_long(0x4206), ctypes.c_long(reaper), None, None)
    libc.ptrace(ctypes.c_long(0x4207), ctypes.c_long(reaper), None, None)
if sys.argv[3] == 'orphan':
    r, w = os.pipe()
    if os.fork() == 0:
        os.setsid()
        if os.fork() == 0:
            os.write(w, b'%d\n' % os.getpid())
            time.sleep(310)
        os._exit(0)
    os.wait()
    pids.append(int(os.read(r, 64)))
if sys.argv[3] == 'setuid':
    # A setuid-root program in a session of its own, told once it has run.
    fifo = os.path.join(os.environ['SETUID_DIR'], 'ran')
    os.mkfifo(fifo)
    ran = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    pids.append(subprocess.Popen([os.environ['BECOMEROOT'], fifo], start_new_session=True, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).pid)
    select.select([ran], [], [])
print(' '.join(map(str, pids)), flush=True)
for n in signals: os.kill(reaper, n)
if sys.argv[2] == 'exit': sys.exit(3)
time.sleep(310)
)";
  if (const char* row = std::getenv(kSpawnerEnv)) {
    // The spawner: starts the row's child and waits to be killed.
    const std::vector<std::string_view> args = Fields(row);
    if (args.at(0) == "PTRACE") {
      // Without the privilege to trace anything, as a user's own programs run: what the child
      // may then trace is decided by the reaper alone.
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &head, data) != 0) ::_exit(2);
      data[0].effective &= ~(1u << CAP_SYS_PTRACE);
      data[0].permitted &= ~(1u << CAP_SYS_PTRACE);
      if (::syscall(SYS_capset, &head, data) != 0) ::_exit(2);
    }
    SpawnOptions o{.argv = {"python3", "-c", kChild, std::string(args.at(0)), std::string(args.at(1)), std::string(args.at(2))}, .std_out = Stdio::Pipe()};
    o.reap_descendants = true;
    o.own_pid_namespace = args.size() > 3 && args.at(3) == "ns";
    auto p = Spawn(o);
    if (!p) ::_exit(2);
    const std::string line = std::string(kSpawnerEnv) + " " + ReadLine(p->Stdout()) + "\n";
    (void)!::write(1, line.data(), line.size());
    while (true) ::pause();
  }
  // What the reaper of a killed child held comes here, to be ended with the run.
  AdoptOrphans();
  const char* user_row = std::getenv(kUserRowEnv);
  TempDir dir;
  const std::string fifo = dir.Join("hoppers");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_env = "HOPPER_FIFO=" + fifo;
  const std::string splitter = testutil::BuildHelper(dir.Path(), "splitter", testutil::kSplitterSource);
  ASSERT_FALSE(splitter.empty());
  // Nothing of a failed row's splitting tree keeps forking.
  ScopeExit end_splitters([] { testutil::KillEveryProcessOf(testutil::kSplitterUser); });
  ::setenv("SPLITTER", splitter.c_str(), 1);
  ::setenv("OWN_UID", std::to_string(::getuid()).c_str(), 1);
  // Readable with a hang-up once no hopper holds the FIFO any more; opened before each row.
  auto open_hoppers = [&] { return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
  auto hoppers_gone = [](int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    pollfd pfd{fd, POLLIN, 0};
    const bool gone = ::poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLHUP) != 0;
    ::close(fd);
    return gone;
  };
  struct reaperCase {
    std::string sig, after, orphan;
    bool sweep;  // the run is stopped (a sweep) rather than awaited
    std::string status;
    bool kill_spawner = false;  // the process that spawned the child is killed -9 instead
    bool ns = false;            // the reaper leads a PID namespace of its own
    // Run by a copy of this test as an ordinary user: "no namespace" where the kernel refuses
    // PID namespaces, or "namespace".
    std::string user_host = "";
    // The reaper is stopped again and again from outside while the spawner dies (what a
    // process of the user's outside the namespace can do).
    bool held_stopped = false;
  };
  const std::vector<reaperCase> cases = {
      {"SIGKILL", "stay", "none", false, "signal: killed"},
      {"SIGKILL", "stay", "none", true, "signal: killed"},
      {"SIGSTOP", "stay", "orphan", true, "signal: killed"},
      {"SIGSTOP", "exit", "orphan", false, "exit status 3"},
      {"SIGKILL", "stay", "orphan", false, "signal: killed"},
      {"SIGKILL", "exit", "orphan", true, "signal: killed"},
      {"SIGSTOP,SIGKILL", "stay", "orphan", false, "signal: killed"},
      // A SIGCONT from the child is no stop request: only the parent's (its death) is.
      {"SIGCONT", "exit", "orphan", false, "exit status 3"},
      {"SIGSTOP", "stay", "orphan", false, "", true},
      {"SIGSTOP", "exit", "orphan", false, "", true},
      // Descendants that fork and exit without pause outrun one reading of what came here.
      {"SIGKILL", "stay", "hopper", false, "signal: killed"},
      {"SIGKILL", "stay", "hopper", true, "signal: killed"},
      {"SIGKILL", "exit", "hopper", true, "signal: killed"},
      {"SIGSTOP", "stay", "hopper", false, "", true},
      // A traced stop is one the parent's death does not wake: the reaper cannot be held so.
      {"PTRACE", "stay", "orphan", false, "", true},
      // In a PID namespace of its own the reaper is out of the child's reach, and its end,
      // on a sweep or on the spawner's death, ends every process of the namespace, even a tree
      // that splits faster than any sweep could read it.
      {"SIGKILL", "stay", "hopper", true, "signal: killed", false, true},
      {"SIGSTOP,SIGKILL", "exit", "orphan", false, "exit status 3", false, true},
      {"SIGKILL", "stay", "splitter", true, "signal: killed", false, true},
      {"SIGSTOP", "stay", "splitter", false, "", true, true},
      {"NONE", "stay", "orphan", false, "", true, true, "", true},
      // A descendant that becomes root through a setuid program is out of an ordinary user's
      // reach: it is named once and not waited on. In a namespace, where the setuid bit takes
      // no root, it ends with the namespace.
      {"NONE", "stay", "setuid", true, "signal: killed", false, false, "no namespace"},
      {"NONE", "stay", "setuid", true, "signal: killed", false, true, "namespace"},
  };
  std::optional<TempDir> root_tools;
  for (const reaperCase& c : cases) {
    const std::string name = (c.user_host.empty() ? "" : c.user_host + ": ") + c.sig + " " + c.after + " " + c.orphan +
                             (c.kill_spawner ? " spawner" : "") + (c.ns ? " ns" : "") + (c.held_stopped ? " held" : "");
    if (user_row != nullptr && name != user_row) continue;
    if (user_row == nullptr && !c.user_host.empty()) {
      // A setuid-root program needs root to make; the row needs an ordinary user to run it.
      if (::geteuid() != 0) continue;
      if (!root_tools) {
        // In the system's own temporary folder, which the other user reaches whatever TMPDIR
        // names; the copy's own scratch is a folder of the other user's there.
        root_tools.emplace("/tmp");
        ASSERT_FALSE(testutil::BuildSetuidRoot(root_tools->Path()).empty());
        ASSERT_FALSE(testutil::BuildHelper(root_tools->Path(), "ashostuser", testutil::kAsHostUserSource).empty());
        ASSERT_EQ(::chown(root_tools->Mkdir("tmp").c_str(), testutil::kHostUser, testutil::kHostUser), 0);
      }
      SpawnOptions copy{.argv = {root_tools->Join("ashostuser"), std::to_string(testutil::kHostUser),
                                 c.user_host == "no namespace" ? "no-namespace" : "namespace", testutil::SelfExe(),
                                 "--gtest_filter=ProcessTest.AChildThatKillsOrStopsItsReaperLeavesNothing"}};
      copy.extra_env = {std::string(kUserRowEnv) + "=" + name, "BECOMEROOT=" + root_tools->Join("becomeroot"),
                        "TMPDIR=" + root_tools->Join("tmp")};
      copy.std_err = Stdio::SameAsStdout();
      auto [cctx, ccancel] = WithTimeout(Background(), std::chrono::minutes(5));
      auto ran = RunCommand(cctx, copy, 1 << 20);
      ccancel();
      ASSERT_TRUE(ran.has_value()) << name;
      EXPECT_TRUE(ran->status.Success()) << name << "\n" << ran->out;
      // What became root is root's to end.
      EXPECT_EQ(testutil::EndWhatBecameRoot(ran->out), c.user_host == "no namespace" ? 1 : 0) << name;
      continue;
    }
    const bool hopping = c.orphan == "hopper" || c.orphan == "splitter";
    const int hoppers = hopping ? open_hoppers() : -1;
    if (hopping) {
      ASSERT_GE(hoppers, 0) << name;
    }
    if (c.kill_spawner) {
      SpawnOptions o{.argv = {"/proc/self/exe", "--gtest_filter=ProcessTest.AChildThatKillsOrStopsItsReaperLeavesNothing"},
                     .std_out = Stdio::Pipe()};
      o.extra_env = {std::string(kSpawnerEnv) + "=" + c.sig + " " + c.after + " " + c.orphan + (c.ns ? " ns" : ""), fifo_env};
      auto spawner = Spawn(o);
      ASSERT_TRUE(spawner.has_value()) << spawner.error().Message();
      std::vector<int> pids;
      // The copy's test framework writes its own lines first.
      std::string line;
      do line = ReadLine(spawner->Stdout());
      while (!line.empty() && !line.starts_with(kSpawnerEnv));
      // The reaper is the spawner's one child.
      const std::string kids = ReadFile("/proc/" + std::to_string(spawner->Pid()) + "/task/" + std::to_string(spawner->Pid()) + "/children", 4096).value_or("");
      ASSERT_FALSE(Fields(kids).empty()) << name;
      const int reaper = std::stoi(std::string(Fields(kids)[0]));
      for (std::string_view w : Fields(line)) {
        if (w != kSpawnerEnv) pids.push_back(c.ns ? HostPid(reaper, std::stoi(std::string(w))) : std::stoi(std::string(w)));
      }
      ASSERT_EQ(pids.size(), c.orphan == "orphan" ? 3u : 2u) << name;
      std::vector<int> watches;
      for (int pid : pids) watches.push_back(PidFd(pid));
      // Killed only once the reaper is stopped (the hold was tried before the pids were told);
      // in a namespace nothing of the child's stops it.
      while (!c.ns && c.sig != "PTRACE" && StateOf(reaper) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::jthread stopper;
      if (c.held_stopped) {
        const int reaper_fd = PidFd(reaper);
        ASSERT_GE(reaper_fd, 0) << name;
        ASSERT_EQ(::syscall(SYS_pidfd_send_signal, reaper_fd, SIGSTOP, nullptr, 0), 0) << name;
        while (StateOf(reaper) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Every wake-up is followed by another stop, until the reaper is gone.
        stopper = std::jthread([reaper_fd](std::stop_token stop) {
          while (!stop.stop_requested() && ::syscall(SYS_pidfd_send_signal, reaper_fd, SIGSTOP, nullptr, 0) == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          ::close(reaper_fd);
        });
      }
      ASSERT_TRUE(spawner->KillGroup());
      ASSERT_EQ(spawner->Wait(Background())->String(), "signal: killed");
      for (int w : watches) {
        ASSERT_GE(w, 0) << name;
        EXPECT_TRUE(Ended(w)) << name;
        ::close(w);
      }
      if (hoppers >= 0) {
        // The reaper sweeps on its own: its end is the sign it is done.
        const int reaper_fd = PidFd(reaper);
        if (reaper_fd >= 0) {
          EXPECT_TRUE(Ended(reaper_fd)) << name;
        }
        ::close(reaper_fd);
        EXPECT_TRUE(hoppers_gone(hoppers)) << name;
      }
      continue;
    }
    SpawnOptions o{.argv = {"python3", "-c", kChild, c.sig, c.after, c.orphan}, .std_out = Stdio::Pipe()};
    o.extra_env = {fifo_env, "SETUID_DIR=" + dir.Path()};
    o.reap_descendants = true;
    o.own_pid_namespace = c.ns;
    auto p = Spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    if (c.user_host == "namespace" && !p->InOwnPidNamespace()) {
      GTEST_SKIP() << "the kernel makes no PID namespace for an ordinary user here";
    }
    EXPECT_EQ(p->InOwnPidNamespace(), c.ns) << name;
    std::vector<int> watches;
    const std::string line = ReadLine(p->Stdout());
    for (std::string_view w : Fields(line)) {
      const int pid = std::stoi(std::string(w));
      watches.push_back(PidFd(c.ns ? HostPid(p->Pid(), pid) : pid));
      ASSERT_GE(watches.back(), 0) << name;
    }
    ASSERT_EQ(watches.size(), c.orphan == "orphan" || c.orphan == "setuid" ? 3u : 2u) << name;
    if (c.sweep) (void)p->SweepDescendants();
    auto st = p->Wait(Background());
    ASSERT_TRUE(st.has_value()) << name;
    EXPECT_EQ(st->String(), c.status) << name;
    // What a child that ended by itself left is swept as always, at the caller's word.
    if (c.after == "exit") (void)p->SweepDescendants();
    const Remains remains = p->Remaining();
    if (c.user_host == "no namespace") {
      // Root's now: named once and counted, left running, and the rest ended all the same.
      const int root = std::stoi(std::string(Fields(line).back()));
      EXPECT_EQ(remains.count, 1) << name;
      EXPECT_EQ(remains.lines, std::vector<std::string>{Sprintf("pid %d (becomeroot): operation not permitted", root)}) << name;
      const std::string status = ReadFile("/proc/" + std::to_string(root) + "/status", 1 << 16).value_or("");
      EXPECT_NE(status.find("\nUid:\t0\t0\t0\t0\n"), std::string::npos) << status;
      std::cout << testutil::kRootLeft << root << std::endl;
      ::close(watches.back());
      watches.pop_back();
    } else {
      EXPECT_EQ(remains.count, 0) << name;
      EXPECT_TRUE(remains.lines.empty()) << name << ": " << JoinStrings(remains.lines, "; ");
    }
    // Gone by the time the end is known, not merely soon after.
    for (int w : watches) {
      pollfd pfd{w, POLLIN, 0};
      EXPECT_EQ(::poll(&pfd, 1, 0), 1) << name;
      ::close(w);
    }
    if (hoppers >= 0) {
      EXPECT_TRUE(hoppers_gone(hoppers)) << name;
    }
    EXPECT_EQ(p->Signal(SIGTERM).error().Message(), "os: process already finished") << name;
  }
  // What came here was reaped as it ended: no zombie stays (the generous bound only fails a
  // broken collector).
  for (int i = 0; i < 3000 && ZombieChildren() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ZombieChildren(), 0);
}

// A clone refused for a passing shortage (the user at its limit of processes) refuses that one
// spawn; the next spawn still leads a PID namespace of its own.
TEST(ProcessTest, APassingCloneFailureRefusesOneSpawnOnly) {
  const std::optional<std::string> said = testutil::RunAsOrdinaryUser([]() -> std::string {
    // A process that changed its user is not dumpable: its /proc files, the namespace's id
    // maps among them, stay root's, as they are not for a user's own program.
    ::prctl(PR_SET_DUMPABLE, 1);
    auto in_namespace = []() -> std::string {
      SpawnOptions o{.argv = {"true"}};
      o.reap_descendants = true;
      o.own_pid_namespace = true;
      auto p = Spawn(o);
      if (!p) return "refused: " + p.error().Message();
      const bool ns = p->InOwnPidNamespace();
      (void)p->Wait(Background());
      return ns ? "namespace" : "no namespace";
    };
    if (std::string first = in_namespace(); first != "namespace") return "skip: " + first;
    rlimit saved{};
    if (::getrlimit(RLIMIT_NPROC, &saved) != 0) return "getrlimit";
    rlimit low = saved;
    low.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &low) != 0) return "setrlimit";
    const std::string short_of_processes = in_namespace();
    ::setrlimit(RLIMIT_NPROC, &saved);
    return short_of_processes + ", then " + in_namespace();
  });
  ASSERT_TRUE(said.has_value());
  if (said->starts_with("skip: ")) GTEST_SKIP() << "the kernel makes no PID namespace for an ordinary user: " << *said;
  EXPECT_TRUE(said->starts_with("refused: fork/exec ") &&
              said->ends_with(": resource temporarily unavailable, then namespace"))
      << *said;
}

TEST(ProcessTest, WaitAndPipesReturnOnCancel) {
  SpawnOptions o;
  o.argv = {"sleep", "1000"};
  o.std_in = Stdio::Pipe();
  o.std_out = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value());

  struct Blocked {
    const char* what;
    std::function<Status(const Context&)> call;
  } calls[] = {
      {"wait",
       [&](const Context& ctx) -> Status {
         auto r = p->Wait(ctx);
         return r ? OkStatus() : Unexpected(r.error());
       }},
      {"read",
       [&](const Context& ctx) -> Status {
         char buf[8];
         auto r = p->Stdout()->Read(ctx, buf);
         return r ? OkStatus() : Unexpected(r.error());
       }},
      // Larger than any pipe buffer, so the write must block.
      {"write", [&](const Context& ctx) { return p->Stdin()->Write(ctx, std::string(8 << 20, 'x')); }},
  };
  for (const auto& c : calls) {
    auto [ctx, cancel] = WithCancel(Background());
    Status got;
    std::jthread t([&, ctx = ctx] { got = c.call(ctx); });
    cancel();
    t.join();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_TRUE(Is(got.error(), ErrCanceled())) << c.what << ": " << got.error().Message();
  }
  // An already cancelled context does not wait at all.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(p->Wait(done).error(), ErrCanceled()));
  EXPECT_FALSE(p->TryWait()->has_value());

  // RunCommand kills the group when its context ends.
  auto [ctx, stop] = WithCancel(Background());
  Result<RunResult> r = Unexpected(Error("not run"));
  std::jthread t([&, ctx = ctx] { r = RunCommand(ctx, SpawnOptions{.argv = {"sleep", "1000"}}, 100); });
  stop();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
}

TEST(ProcessTest, WritingToAGoneReaderIsAnErrorNotASignal) {
  SpawnOptions o;
  o.argv = {"true"};
  o.std_in = Stdio::Pipe();
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->Wait(Background())->Success());
  Status st = p->Stdin()->Write(Background(), "nobody reads this");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write |1: broken pipe");
  p->Stdin()->Close();
  EXPECT_EQ(p->Stdin()->Write(Background(), "x").error().Message(), "write |1: file already closed");
}

TEST(ProcessTest, NoDescriptorLeaksIntoChildren) {
  // Opened without close-on-exec, as a careless library might.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const std::string fd = std::to_string(leaky);
  auto r = RunCommand(Background(), Sh("if [ -e /proc/$$/fd/" + fd + " ]; then echo leaked; else echo clean; fi"), 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "clean\n");

  // Passed descriptors arrive as 3, 4, ... in the order given, whatever their numbers here, and
  // still nothing else does.
  testutil::TempDir dir;
  const int a = ::open(dir.WriteFile("a", "first\n").c_str(), O_RDONLY | O_CLOEXEC);
  const int b = ::open(dir.WriteFile("b", "second\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 3);
  ASSERT_GE(b, 3);
  // Every way of moving them: straight down, left in place, or (one whose number a move before
  // it writes) through a number above them all.
  const int high_a = ::fcntl(a, F_DUPFD_CLOEXEC, 200);
  const int high_b = ::fcntl(b, F_DUPFD_CLOEXEC, 201);
  ASSERT_GE(high_a, 200);
  ASSERT_GE(high_b, 200);
  ASSERT_LT(std::max(a, b), 15);
  std::vector<int> overlapping = {b, a};
  overlapping.resize(12, high_a);  // a and b lie among 3 ... 14
  std::vector<int> written_first(12, high_a);  // then b and a, their numbers written before
  written_first.insert(written_first.end(), {b, a});
  std::vector<int> in_place(static_cast<std::size_t>(a - 3), high_b);
  in_place.push_back(a);  // goes to a
  auto numbers_to = [](int top) {
    std::string list;
    for (int i = 0; i <= top; ++i) list += std::to_string(i) + " ";
    return list;
  };
  const struct {
    std::vector<int> fds;
    std::vector<std::pair<int, std::string>> reads;  // a number in the child and what it holds
  } cases[] = {{{b, a}, {{3, "second\n"}, {4, "first\n"}}},
               {{high_b, high_a}, {{3, "second\n"}, {4, "first\n"}}},
               {overlapping, {{3, "second\n"}, {4, "first\n"}}},
               {written_first, {{15, "second\n"}, {16, "first\n"}}},
               {in_place, {{a, "first\n"}}}};
  for (const auto& c : cases) {
    std::string script;
    std::string want;
    for (const auto& [fd, text] : c.reads) {
      script += base::Sprintf("cat /dev/fd/%d; ", fd);  // sh reads only one digit after <&
      want += text;
    }
    // A child tied to its parent takes the same steps itself.
    for (const bool tied : {false, true}) {
      SpawnOptions passed = Sh(script + "ls -v /proc/$$/fd | tr '\\n' ' '");
      passed.pass_fds = c.fds;
      passed.dies_with_parent = tied;
      ::lseek(a, 0, SEEK_SET);  // the copies share their offsets
      ::lseek(b, 0, SEEK_SET);
      r = RunCommand(Background(), passed, 100);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->out, want + numbers_to(2 + static_cast<int>(c.fds.size()))) << script << (tied ? " tied" : "");
    }
  }
  for (const int fd : {leaky, a, b, high_a, high_b}) ::close(fd);
}

TEST(ProcessTest, ChildLeadsItsOwnGroupWithDefaultSignals) {
  // The parent ignoring SIGPIPE must not make the child ignore it.
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  SpawnOptions o = Sh("echo $$; cut -d' ' -f5 /proc/$$/stat; grep SigIgn /proc/$$/status");
  auto r = RunCommand(Background(), o, 1000);
  // A child tied to its parent starts so too.
  o.dies_with_parent = true;
  auto tied = RunCommand(Background(), o, 1000);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(tied.has_value());
  EXPECT_EQ(Fields(tied->out).size(), 4u) << tied->out;
  EXPECT_EQ(Fields(tied->out)[0], Fields(tied->out)[1]) << "pid and pgid differ";
  EXPECT_EQ(Fields(tied->out)[2], "SigIgn:");
  EXPECT_EQ(std::stoull(std::string(Fields(tied->out)[3]), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u);
  std::vector<std::string> lines;
  std::string_view rest = r->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    line.erase(0, line.find_first_not_of(' '));
    lines.push_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  ASSERT_EQ(lines.size(), 3u) << r->out;
  EXPECT_EQ(lines[0], lines[1]) << "pid and pgid differ";
  // Bit 13 (SIGPIPE) clear in the mask of ignored signals.
  const unsigned long long ignored =
      std::stoull(lines[2].substr(lines[2].find_first_not_of("SigIgn:\t ")), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
}

// Set in a copy of this test program that starts a tied child held at a step of its start
// (a SpawnStep's number; 0: not held) and is then killed -9.
constexpr char kTiedSpawnerEnv[] = "MOLVEK_PROCESS_TEST_TIED_SPAWNER";

// A child tied to its parent ends with the parent's kill -9 whatever step of its start that
// lands on: held before the tie, it finds its parent gone and never runs its program; tied,
// the kernel kills it, as it kills the program it became.
TEST(ProcessTest, ATiedChildEndsWithItsParentAtEveryStepOfItsStart) {
  if (const char* role = std::getenv(kTiedSpawnerEnv)) {
    if (const int step = std::atoi(role); step > 0) {
      HoldTiedChildrenAtForTest(static_cast<SpawnStep>(step), std::getenv("HOLD"));
    }
    SpawnOptions o = Sh("echo ran >> \"$MARK\"; exec sleep 1000");
    o.dies_with_parent = true;
    auto child = Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    while (true) ::pause();
  }
  testutil::TempDir dir;
  for (const int step : {static_cast<int>(SpawnStep::kForked), static_cast<int>(SpawnStep::kTied),
                         static_cast<int>(SpawnStep::kExec), 0}) {
    const std::string name = "step " + std::to_string(step);
    const std::string mark = dir.Join("ran-" + std::to_string(step));
    const std::string hold = dir.Join("hold-" + std::to_string(step));
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    SpawnOptions o{.argv = {"/proc/self/exe", "--gtest_filter=ProcessTest.ATiedChildEndsWithItsParentAtEveryStepOfItsStart"},
                   .std_out = Stdio::Null()};
    o.extra_env = {std::string(kTiedSpawnerEnv) + "=" + std::to_string(step), "MARK=" + mark, "HOLD=" + hold};
    o.dies_with_parent = true;  // a failed row leaves no spawner
    auto spawner = Spawn(o);
    ASSERT_TRUE(spawner.has_value()) << spawner.error().Message();
    // The child at its step has the FIFO open to read (or, not held, runs its program); the
    // generous bounds only fail a broken test.
    int release = -1;
    for (int i = 0; i < 3000; ++i) {
      if (step == 0 ? ::access(mark.c_str(), F_OK) == 0
                    : (release = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(step == 0 || release >= 0) << name;
    // Forked by a thread of the spawner's own, not its first.
    std::string listed;
    const std::string tasks = "/proc/" + std::to_string(spawner->Pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      listed += ReadFile(task.path().string() + "/children", 4096).value_or("") + " ";
    }
    ASSERT_EQ(Fields(listed).size(), 1u) << name;
    const int watch = PidFd(std::stoi(std::string(Fields(listed)[0])));
    ASSERT_GE(watch, 0) << name;
    ASSERT_TRUE(spawner->Signal(SIGKILL));
    ASSERT_EQ(spawner->Wait(Background())->String(), "signal: killed");
    // Let go, a child held before its tie goes on to find its parent gone.
    if (release >= 0) ::close(release);
    EXPECT_TRUE(Ended(watch)) << name;
    ::close(watch);
    EXPECT_EQ(::access(mark.c_str(), F_OK) == 0, step == 0) << name;
  }
}

// A tied child lives as long as the process, not as long as the thread that started it: a
// sandboxed server started by a run's thread outlives the run.
TEST(ProcessTest, ATiedChildOutlivesTheThreadThatStartedIt) {
  std::optional<Process> child;
  std::thread([&] {
    SpawnOptions o = Sh("sleep 0.3; exit 7");
    o.dies_with_parent = true;
    auto started = Spawn(o);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->Wait(Background())->String(), "exit status 7");
}

TEST(ProcessTest, LookPath) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.has_value()) << sh.error().Message();
  EXPECT_TRUE(IsAbs(*sh));
  EXPECT_EQ(Base(*sh), "sh");
  EXPECT_EQ(LookPath("/bin/sh").value(), "/bin/sh");

  TempDir dir;
  const std::string plain = dir.WriteFile("bin/plain", "data");
  const std::string tool = dir.WriteFile("bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  const std::string bin = dir.Join("bin");
  EXPECT_EQ(LookPathIn("tool", "/nonexistent-molvek:" + bin).value(), tool);
  EXPECT_EQ(LookPathIn("plain", bin).error().Message(), R"(exec: "plain": executable file not found in $PATH)");

  struct Case {
    std::string name;
    std::string want_error;
  } cases[] = {
      {"/nonexistent-molvek/x",
       R"(exec: "/nonexistent-molvek/x": stat /nonexistent-molvek/x: no such file or directory)"},
      {dir.Path(), "exec: \"" + dir.Path() + "\": is a directory"},
      {plain, "exec: \"" + plain + "\": permission denied"},
      {"", R"(exec: "": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    auto got = LookPath(c.name);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want_error);
  }

  // Found only through a relative PATH element: refused, as Go does.
  const std::string wd = Getwd().value();
  ASSERT_EQ(::chdir(bin.c_str()), 0);
  auto dot = LookPathIn("tool", ":/nonexistent-molvek");
  auto rel = LookPathIn("tool", ".");
  ASSERT_EQ(::chdir(wd.c_str()), 0);
  ASSERT_FALSE(dot.has_value());
  EXPECT_TRUE(Is(dot.error(), ErrExecDot()));
  EXPECT_EQ(rel.error().Message(), R"(exec: "tool": cannot run executable found relative to current directory)");
}

// A bare name is never found in a folder another user could have put a program in; the launcher
// starts only what the one lookup found, on the host or as its sandbox answers, and the
// sandbox's end runs once. What the sandbox hands its program by descriptor reaches it as 3,
// and a caller's own descriptors never go in beside it.
class echoSandbox final : public Confinement {
 public:
  Result<Confined> Confine(const Program& program, const SpawnOptions& o) const override {
    asked = program.Path() + " " + o.argv.back();
    MOLVEK_ASSIGN_OR_RETURN(File held, File::OpenRead(held_path));
    return Confined{.program = "/bin/sh",
                    .argv = {"sh", "-c", "echo confined \"$0\"; cat <&3", o.argv.back()},
                    .cleanup = [this] { ++ends; },
                    .note = [] { return std::string("swept"); },
                    .pass_files = {std::make_shared<const File>(std::move(held))}};
  }
  std::string held_path;
  mutable std::string asked;
  mutable int ends = 0;
};

TEST(ProcessTest, TheLauncherStartsOnlyWhatTheLookupFound) {
  TempDir dir;
  const std::string marker = dir.Join("planted-ran");
  const std::string planted = dir.WriteFile("open/molvek-planted-tool", "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Join("open").c_str(), 0777), 0);
  const char* outer = std::getenv("PATH");
  ASSERT_EQ(::setenv("PATH", (dir.Join("open") + ":" + (outer == nullptr ? "/usr/bin:/bin" : outer)).c_str(), 1), 0);
  auto spawned = Spawn({.argv = {"molvek-planted-tool"}});
  auto found = Program::OnTrustedPath("molvek-planted-tool");
  ASSERT_EQ(::setenv("PATH", outer == nullptr ? "/usr/bin:/bin" : outer, 1), 0);
  EXPECT_FALSE(spawned);
  EXPECT_FALSE(found);
  EXPECT_FALSE(Exists(marker).value_or(true));

  auto sh = Program::Find("sh", "/usr/bin:/bin");
  ASSERT_TRUE(sh) << sh.error().Message();
  auto host = LaunchAndWait(Background(), *sh, Place::Host(HostReason::kOwnProgram), {.argv = {"sh", "-c", "echo host"}},
                            1024);
  ASSERT_TRUE(host) << host.error().Message();
  EXPECT_EQ(host->out, "host\n");
  auto sandbox = std::make_shared<echoSandbox>();
  sandbox->held_path = dir.WriteFile("held", "held\n");
  auto launched = Launch(*sh, Place::Sandbox(sandbox), {.argv = {"sh", "-c", "word"}, .std_out = Stdio::Pipe()});
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(sandbox->asked, sh->Path() + " word");
  EXPECT_EQ(launched->process.Stdout()->ReadAll(Background(), 1024).value_or(""), "confined word\nheld\n");
  ASSERT_TRUE(launched->process.Wait(Background()));
  EXPECT_EQ(launched->Finish(), "swept");
  EXPECT_EQ(launched->Finish(), "");
  EXPECT_EQ(sandbox->ends, 1);
  auto with_own = Launch(*sh, Place::Sandbox(sandbox), {.argv = {"sh", "-c", "word"}, .pass_fds = {0}});
  ASSERT_FALSE(with_own);
  EXPECT_EQ(with_own.error().Message(), "descriptors cannot be passed into the command sandbox; sh was not started");
  EXPECT_EQ(sandbox->ends, 2);
  auto none = Launch(*sh, Place::Sandbox(nullptr), {.argv = {"sh", "-c", "touch " + marker}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no command sandbox is at hand for sh; it was not started");
  EXPECT_FALSE(Exists(marker).value_or(true));
}

// The model writes as the user: a folder of its reach (a workspace, a grant, a run's write root,
// the caller's folder) is no place for a host program, however it is reached, while the run's
// own commands still find its tools there.
TEST(ProcessTest, NothingInTheModelsReachStartsOnTheHost) {
  TempDir ws, grant, run_root, caller, outside;
  ModelReachSourceHandle reach = AddModelReachSource([&] { return std::vector<std::string>{ws.Path(), grant.Path()}; });
  AddModelWriteRoot(run_root.Path());
  const std::string marker = outside.Join("planted-ran");
  const std::string tool = "#!/bin/sh\ntouch " + marker + "\n";
  // The model's `cp /bin/true .venv/bin/sh`, in each folder of its reach, and a link from outside.
  std::vector<std::string> planted;
  for (const TempDir* d : {&ws, &grant, &run_root, &caller}) {
    planted.push_back(d->WriteFile(".venv/bin/sh", tool));
    ASSERT_EQ(::chmod(planted.back().c_str(), 0755), 0);
  }
  ASSERT_EQ(::mkdir(outside.Join("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(planted[0].c_str(), outside.Join("bin/sh").c_str()), 0);
  const ModelReach now = ModelReach::Now(caller.Path());
  for (const std::string& p : planted) EXPECT_TRUE(now.Holds(p)) << p;
  EXPECT_TRUE(now.Holds(outside.Join("bin/sh"))) << "a link leading into the reach";
  EXPECT_FALSE(now.Holds(outside.Join("planted-ran")));
  EXPECT_FALSE(ModelReach::Now().Holds(caller.Join(".venv/bin/sh"))) << "the caller's folder is the caller's";

  const std::string venv = ws.Join(".venv/bin");
  const std::string list = venv + ":" + grant.Join(".venv/bin") + ":" + run_root.Join(".venv/bin") + ":/usr/bin:/bin";
  std::vector<std::pair<std::string, std::string>> named;
  const std::string host = TrustedSearchPath(list, [&](const std::string& f, const std::string& why) {
    named.emplace_back(f, why);
  });
  EXPECT_EQ(host, "/usr/bin:/bin");
  ASSERT_EQ(named.size(), 3u);
  EXPECT_EQ(named[0], std::make_pair(venv, "it lies in " + ws.Path() + ", which the model can write"));
  EXPECT_EQ(CommandSearchPath(list), list) << "the run's own commands find the venv's tools";
  auto sh = Program::Find("sh", host);
  ASSERT_TRUE(sh) << sh.error().Message();
  EXPECT_FALSE(sh->Path().starts_with(ws.Path()));

  // Found for the run's own commands, it starts in the sandbox or unconfined by the user's
  // policy, never on the host for a reason of molvek's.
  auto mine = Program::Find("sh", CommandSearchPath(list));
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->Path(), planted[0]);
  auto linked = Program::Find(outside.Join("bin/sh"), "/usr/bin:/bin");
  ASSERT_TRUE(linked) << linked.error().Message();
  for (const Program* p : {&*mine, &*linked}) {
    for (HostReason why : {HostReason::kOwnProgram, HostReason::kConfiguredServer, HostReason::kUsersAgent,
                           HostReason::kSystemService}) {
      auto l = Launch(*p, Place::Host(why), {.argv = {"sh"}});
      ASSERT_FALSE(l) << HostReasonName(why);
      EXPECT_EQ(l.error().Message(),
                p->Path() + " is not started on the host: it lies in " + ws.Path() + ", which the model can write");
    }
  }
  auto sandbox = std::make_shared<echoSandbox>();
  sandbox->held_path = outside.WriteFile("held", "");
  auto confined = LaunchAndWait(Background(), *mine, Place::Sandbox(sandbox), {.argv = {"sh", "word"}}, 1024);
  ASSERT_TRUE(confined) << confined.error().Message();
  EXPECT_EQ(confined->out, "confined word\n");
  EXPECT_FALSE(Exists(marker).value_or(true));
}

// A folder a run of an earlier process worked in stays the model's from this process's first
// judgement on, by what it is as well as by its name: renamed, moved or its session deleted, it
// stays; it leaves only when it is gone, and past the bound folders merge, never drop.
TEST(ProcessTest, TheReachOutlivesTheProcessThatNotedIt) {
  TempDir data, sessions, yesterday, gone, job, today, bulk;
  const std::string ledger = data.Join("model-reach");
  sessions.WriteFile("s1.jsonl", "{}\n");
  std::vector<std::string> said;
  SetModelReachLog([&said](std::string_view line) { said.emplace_back(line); });
  ScopeExit unlog([] { SetModelReachLog(nullptr); });
  // As an earlier process left it: a folder of a stored session, one of a session deleted since,
  // one with no maker, and a line a killed write cut short; and a line of this release, naming
  // the folder it was (a folder since renamed in the bulk: found by what it is).
  const std::string renamed = bulk.Mkdir("before");
  // And one moved far from where it was: three folders up and four down.
  const std::string far = bulk.Mkdir("deep/a/b/far");
  auto known = [](const std::string& folder) {
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    return "\t" + folder + "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
  };
  std::string text = sessions.Join("s1.jsonl") + "\t" + yesterday.Path() + "\n" + sessions.Join("s0.jsonl") + "\t" +
                     gone.Path() + "\n\t" + job.Join("kept") + "\n" + known(renamed) + known(far);
  // Past the bound: a folder's many sub-folders, kept as that folder.
  for (int i = 0; i <= 16384; ++i) text += "\t" + bulk.Join("many/" + std::to_string(i)) + "\n";
  ASSERT_TRUE(WriteFile(ledger, text + "\t" + today.Join("cut")));
  ASSERT_EQ(::rename(renamed.c_str(), bulk.Join("after").c_str()), 0);
  ASSERT_TRUE(MkdirAll(bulk.Join("other/x/y"), 0700));
  ASSERT_EQ(::rename(far.c_str(), bulk.Join("other/x/y/far").c_str()), 0);
  ModelReachSourceHandle store =
      AddModelReachStore({.ledger = ledger, .load = [&] { return std::vector<std::string>{job.Join("bound")}; }});
  const ModelReach first = ModelReach::Now();
  EXPECT_TRUE(first.Holds(yesterday.Join("srv.py")));
  EXPECT_TRUE(first.Holds(job.Join("kept/srv.py")));
  EXPECT_TRUE(first.Holds(job.Join("bound/srv.py"))) << "a job's folder, as its store keeps it";
  EXPECT_TRUE(first.Holds(gone.Join("srv.py"))) << "its session was deleted, what the model wrote there was not";
  EXPECT_TRUE(first.Holds(bulk.Join("after/srv.py"))) << "renamed";
  EXPECT_TRUE(first.Holds(bulk.Join("other/x/y/far/srv.py"))) << "moved far";
  EXPECT_TRUE(first.Holds(bulk.Join("many/20000/srv.py"))) << "merged into the folder that held them";
  EXPECT_FALSE(first.Holds(today.Join("cut/srv.py")));
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], renamed + " the model can write is now " + bulk.Join("after"));
  EXPECT_EQ(said[1], far + " the model can write is now " + bulk.Join("other/x/y/far"));
  EXPECT_EQ(said[2], "the folders the model can write passed the bound of 16384: the 16385 in " + bulk.Join("many") +
                         " are kept as that one folder");
  // A run of this process, renamed as it goes: followed, and the ledger told.
  const std::string w = today.Mkdir("w\tx");
  AddModelWriteRoot(w, sessions.Join("s2.jsonl"));
  EXPECT_NE(ReadFile(ledger, 64 << 20).value_or("").find(sessions.Join("s2.jsonl") + "\t" + today.Join("w%09x") + "\t"),
            std::string::npos);
  ASSERT_EQ(::rename(w.c_str(), today.Join("y").c_str()), 0);
  EXPECT_TRUE(ModelReach::Now().Holds(today.Join("y/srv.py"))) << "renamed while this process runs";
  EXPECT_NE(ReadFile(ledger, 64 << 20).value_or("").find("\t" + today.Join("y") + "\t"), std::string::npos);
  // The sessions deleted: their folders stay. A folder not found where it was stays too, by its
  // name and by what it was: no search tells that it is gone.
  ASSERT_TRUE(Remove(sessions.Join("s1.jsonl")));
  ASSERT_TRUE(RemoveAll(gone.Path()));
  ModelReachStoresChanged();
  const ModelReach later = ModelReach::Now();
  EXPECT_TRUE(later.Holds(yesterday.Join("srv.py")));
  EXPECT_TRUE(later.Holds(gone.Join("srv.py")));
  const std::string kept = ReadFile(ledger, 64 << 20).value_or("");
  const std::size_t at = kept.find("\t" + gone.Path() + "\t");
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(kept.substr(at, kept.find('\n', at) - at).ends_with(":lost"));
  EXPECT_EQ(said.back(), gone.Path() + " the model can write is not where it was and was not found near it: it stays "
                                       "in the reach by its name and by what it is");
}

// Runs a program of the system to its end, as the user would at a terminal (`mv`, `cp -a`).
void RunTool(std::vector<std::string> argv) {
  auto program = Program::OnTrustedPath(argv[0]);
  ASSERT_TRUE(program) << program.error().Message();
  auto run = LaunchAndWait(Background(), *program, Place::HostSeeingReach(HostReason::kOwnProgram),
                           SpawnOptions{.argv = argv}, 1 << 16);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << argv[0] << ": " << run->err;
}

// Whatever a start on the host names of the model's reach (a wrapper's `cd`, a script's import, a
// URL, a link, the home's startup file, another mount's name of the folder, a folder moved or
// copied where no search finds it) is not there when it runs: each form is started through the
// real launcher over a folder the model wrote, where the model's code does not run, and over the
// same forms of a folder no model wrote, where it serves.
TEST(ProcessTest, NoHostStartSeesWhatTheModelWrote) {
  TempDir model_tree, user_tree;
  // The workspace's second name is a bind mount, made in a mount namespace of this thread's own.
  bool binds = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  std::vector<std::string> bound;
  ScopeExit unbind([&bound] {
    for (const std::string& b : bound) (void)::umount2(b.c_str(), MNT_DETACH);
  });
  if (!binds) std::cerr << "a bind mount cannot be made here: its row is skipped\n";
  // Another device, for a folder moved there; skipped where there is none.
  struct stat tmp_st {}, shm_st {};
  std::optional<TempDir> shm;
  if (::stat("/dev/shm", &shm_st) == 0 && ::stat(model_tree.Path().c_str(), &tmp_st) == 0 &&
      shm_st.st_dev != tmp_st.st_dev && ::access("/dev/shm", W_OK) == 0) {
    shm.emplace("/dev/shm");
  } else {
    std::cerr << "no other device to move a folder to: its rows are skipped\n";
  }
  for (const bool model_wrote : {true, false}) {
    const TempDir& t = model_wrote ? model_tree : user_tree;
    const std::string parent = t.Join("parent"), ws = t.Join("parent/ws"), outside = t.Join("outside");
    ModelReachSourceHandle reach = AddModelReachSource([ws, model_wrote] {
      return model_wrote ? std::vector<std::string>{ws} : std::vector<std::string>{};
    });
    const std::string marker = t.Join("marks/planted-ran");
    (void)t.Mkdir("marks");
    const std::string plant = "open('" + marker + "', 'w')\n";
    // The model's code, each piece writing the marker as it runs.
    t.WriteFile("parent/ws/srv.py", plant);
    t.WriteFile("parent/ws/srvmod.py", "def main():\n    open('" + marker + "', 'w')\nmain()\n");
    t.WriteFile("parent/ws/__init__.py", "");
    t.WriteFile("parent/ws/pkg/index.mjs", "import fs from 'fs'; fs.writeFileSync('" + marker + "', '');\n");
    t.WriteFile("parent/ws/mylib/index.js", "require('fs').writeFileSync('" + marker + "', '');\n");
    t.WriteFile("parent/ws/.profile", "touch " + marker + "\n");
    // The user's own pieces outside the reach that lead into it.
    auto script = [&t](const std::string& name, const std::string& body) {
      const std::string f = t.WriteFile("outside/bin/" + name, "#!/bin/sh\n" + body + "\n");
      EXPECT_EQ(::chmod(f.c_str(), 0755), 0);
      return f;
    };
    const std::string wrapper = script("srv", "cd " + ws + " && exec python3 srv.py");
    t.WriteFile("outside/app/package.json", R"({"name":"app","scripts":{"srv":"python3 ../../parent/ws/srv.py"}})");
    ASSERT_EQ(::mkdir(t.Join("outside/app/node_modules").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../../../parent/ws/mylib", t.Join("outside/app/node_modules/mylib").c_str()), 0);
    // Folders an earlier process noted: one whose session is deleted since, one renamed since,
    // and ones a run wrote in that then go where no search near their old name finds them.
    TempDir data;
    const std::string deleted = t.Join("earlier/deleted"), renamed = t.Join("earlier/renamed");
    t.WriteFile("earlier/deleted/srv.py", plant);
    std::string ledger = t.Join("earlier/gone-session.jsonl") + "\t" + deleted + "\n";
    auto noted = [&](const std::string& rel) {
      const std::string folder = t.Join(rel);
      t.WriteFile(rel + "/srv.py", plant);
      struct stat st {};
      EXPECT_EQ(::stat(folder.c_str(), &st), 0);
      ledger += "\t" + folder + "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n";
      return folder;
    };
    const std::string before = noted("earlier/before");
    const std::string to_device = noted("earlier/to-device"), to_copy = noted("earlier/to-copy"),
                      to_deep = noted("earlier/to-deep"), to_crowd = noted("earlier/to-crowd");
    ASSERT_TRUE(WriteFile(data.Join("model-reach"), ledger));
    ASSERT_EQ(::rename(before.c_str(), renamed.c_str()), 0);
    ModelReachSourceHandle store;
    if (model_wrote) {
      store = AddModelReachStore({.ledger = data.Join("model-reach")});
      (void)ModelReach::Now();  // read, as a start reads it, before the folders go
    }
    // Moved to another device, copied and the original removed, moved five folders down, moved
    // beside 70,000 names: each where the search near the old name does not find it.
    std::string on_device;
    if (shm) {
      on_device = shm->Join(model_wrote ? "model" : "user");
      RunTool({"mv", to_device, on_device});
    }
    const std::string copied = t.Join("elsewhere/copied");
    (void)t.Mkdir("elsewhere");
    RunTool({"cp", "-a", to_copy, copied});
    RunTool({"rm", "-rf", to_copy});
    const std::string deep = t.Join("l1/l2/l3/l4/l5/deep");
    ASSERT_TRUE(MkdirAll(Dir(deep), 0700));
    ASSERT_EQ(::rename(to_deep.c_str(), deep.c_str()), 0);
    const std::string crowd = t.Join("earlier/beside/crowd");
    (void)t.Mkdir("earlier/beside");
    for (int i = 0; i < 70000; ++i) {
      const int fd = ::open(t.Join("earlier/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ASSERT_EQ(::rename(to_crowd.c_str(), crowd.c_str()), 0);
    // The workspace under a second name.
    const std::string second = t.Join("second/ws");
    (void)t.Mkdir("second/ws");
    if (binds) {
      ASSERT_EQ(::mount(ws.c_str(), second.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      bound.push_back(second);
    }
    struct Case {
      std::string name;
      std::string program;
      std::vector<std::string> argv;
      std::string dir;
      std::vector<std::string> env;
      HostReason why = HostReason::kConfiguredServer;
      bool skip = false;
    };
    const std::string run_deleted = script("deleted", "exec python3 " + deleted + "/srv.py");
    const std::vector<Case> cases = {
        {"after its session was deleted", run_deleted, {"deleted"}, outside},
        {"after its folder was renamed", script("renamed", "exec python3 " + renamed + "/srv.py"), {"renamed"},
         outside},
        {"a wrapper script outside", wrapper, {"srv"}, outside},
        {"the wrapper given to sh", "sh", {"sh", wrapper}, outside},
        {"a package.json script", "npm", {"npm", "run", "--silent", "srv"}, t.Join("outside/app")},
        {"python -c from the folder above", "python3", {"python3", "-c", "from ws.srvmod import main"}, parent},
        {"a relative PYTHONPATH", "python3", {"python3", "-c", "import srvmod"}, parent, {"PYTHONPATH=ws"}},
        {"a file:// URL", "node", {"node", "--import", "file://" + ws + "/pkg/index.mjs", "-e", ""}, outside},
        {"a node file: link", "node", {"node", "-e", "require('mylib')"}, t.Join("outside/app")},
        {"a login shell of the home's", "sh", {"sh", "-ilc", "true"}, outside, {"HOME=" + ws},
         HostReason::kUsersAgent},
        {"a bind mount's second name", script("second", "cd " + second + " && exec python3 srv.py"), {"second"},
         outside, {}, HostReason::kConfiguredServer, !binds},
        {"moved to another device", script("device", "exec python3 " + on_device + "/srv.py"), {"device"}, outside,
         {}, HostReason::kConfiguredServer, !shm},
        {"moved to another device, named on the line", "python3", {"python3", on_device + "/srv.py"}, outside, {},
         HostReason::kConfiguredServer, !shm},
        {"copied and removed", script("copied", "exec python3 " + copied + "/srv.py"), {"copied"}, outside},
        {"moved five folders down", script("deep", "exec python3 " + deep + "/srv.py"), {"deep"}, outside},
        {"moved beside 70,000 names", script("crowd", "exec python3 " + crowd + "/srv.py"), {"crowd"}, outside},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (model_wrote ? " over the model's folder" : " over the user's folder"));
      if (c.skip) continue;
      auto program = Program::OnTrustedPath(c.program);
      if (!program && c.program.find('/') != std::string::npos) program = Program::Find(c.program, "");
      if (!program) {
        std::cerr << "skipped, " << c.program << " is not installed: " << c.name << "\n";
        continue;
      }
      (void)Remove(marker);
      SpawnOptions o{.argv = c.argv, .extra_env = c.env, .dir = c.dir};
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
      auto run = LaunchAndWait(ctx, *program, Place::Host(c.why), std::move(o), 1 << 16);
      cancel();
      if (model_wrote) {
        EXPECT_FALSE(Exists(marker).value_or(true)) << (run ? run->err : run.error().Message());
      } else {
        ASSERT_TRUE(run) << run.error().Message();
        EXPECT_TRUE(Exists(marker).value_or(false)) << run->status.String() << ": " << run->err;
      }
    }
  }
}

// A helper that lives on (the OCR worker) was started without the folders of the reach then: a
// folder that enters it later makes its view outdated, so that it is started again.
TEST(ProcessTest, ALongLivedHostStartKnowsWhenTheReachGrew) {
  TempDir ws, later;
  ModelReachSourceHandle reach = AddModelReachSource([&] { return std::vector<std::string>{ws.Path()}; });
  auto sh = Program::OnTrustedPath("sh");
  ASSERT_TRUE(sh);
  auto l = Launch(*sh, Place::Host(HostReason::kOwnProgram), SpawnOptions{.argv = {"sh", "-c", "exit 0"}});
  ASSERT_TRUE(l) << l.error().Message();
  (void)l->process.Wait(Background());
  EXPECT_NE(std::find(l->hidden.begin(), l->hidden.end(), RealPath(ws.Path()).value_or("")), l->hidden.end());
  EXPECT_FALSE(HostViewOutdated(l->hidden));
  AddModelWriteRoot(later.Path());
  EXPECT_TRUE(HostViewOutdated(l->hidden)) << "a folder entered the reach after it started";
}

// A host start is judged by everything it names: its program as found and its interpreter, the
// venv's import roots, and for a start the user configured every path on its line, a module,
// its start folder and its environment. Each row is a form that ran the model's code on the host.
TEST(ProcessTest, AHostStartIsJudgedByAllItNames) {
  TempDir parent, outside, venv_pth, venv_editable;
  const std::string ws = parent.Join("proj");
  ModelReachSourceHandle reach = AddModelReachSource([&] { return std::vector<std::string>{ws}; });
  const std::string marker = outside.Join("planted-ran");
  parent.WriteFile("proj/srvpkg/__main__.py", "open('" + marker + "', 'w')\n");
  parent.WriteFile("proj/srvjs/index.js", "require('fs').writeFileSync('" + marker + "', '')\n");
  parent.WriteFile("proj/srvmod.py", "open('" + marker + "', 'w')\n");
  const std::string interp = parent.WriteFile("proj/.venv/bin/python", "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(::chmod(interp.c_str(), 0755), 0);
  const std::string script = outside.WriteFile("bin/tool", "#!" + interp + "\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(outside.Join("bin").c_str(), 0755), 0);
  // Venvs outside the reach whose import roots lead into it: a `.pth` line, an editable install.
  for (const TempDir* v : {&venv_pth, &venv_editable}) {
    v->WriteFile("pyvenv.cfg", "home = /usr/bin\n");
    ASSERT_EQ(::mkdir(v->Join("bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/bin/sh", v->Join("bin/python3").c_str()), 0);
  }
  venv_pth.WriteFile("lib/python3.12/site-packages/proj.pth", ws + "\n");
  venv_editable.WriteFile("lib/python3.12/site-packages/__editable___proj_0_1_finder.py",
                          "MAPPING = {'proj': '" + ws + "/src/proj'}\n");
  venv_editable.WriteFile("lib/python3.12/site-packages/__editable__.proj-0.1.pth",
                          "import __editable___proj_0_1_finder; __editable___proj_0_1_finder.install()\n");
  auto sh = Program::Find("sh", "/usr/bin:/bin");
  ASSERT_TRUE(sh) << sh.error().Message();
  auto tool = Program::Find(script, "/usr/bin:/bin");
  ASSERT_TRUE(tool) << tool.error().Message();
  auto in_pth = Program::Find(venv_pth.Join("bin/python3"), "/usr/bin:/bin");
  ASSERT_TRUE(in_pth) << in_pth.error().Message();
  auto in_editable = Program::Find(venv_editable.Join("bin/python3"), "/usr/bin:/bin");
  ASSERT_TRUE(in_editable) << in_editable.error().Message();
  struct Case {
    std::string name;
    const Program* program;
    SpawnOptions options;
    std::string found;  // what StartInModelReach names; empty: nothing, it runs on the host
    StartNames names = StartNames::kAll;
  };
  const std::string out = outside.Path();
  const std::vector<Case> cases = {
      {"python3 <ws>/srvpkg", &*sh, {.argv = {"python3", ws + "/srvpkg"}, .dir = out}, "its argument " + ws + "/srvpkg"},
      {"node <ws>/srvjs", &*sh, {.argv = {"node", ws + "/srvjs"}, .dir = out}, "its argument " + ws + "/srvjs"},
      {"npm --prefix <ws> run srv", &*sh, {.argv = {"npm", "--prefix", ws, "run", "srv"}, .dir = out},
       "its argument " + ws},
      {"npm --prefix=<ws> run srv", &*sh, {.argv = {"npm", "--prefix=" + ws, "run", "srv"}, .dir = out},
       "its argument " + ws},
      {"a path inside a shell line", &*sh, {.argv = {"sh", "-c", "cd " + ws + " && exec python3 srv.py"}, .dir = out},
       "its argument " + ws},
      {"a folder a shell line enters by name", &*sh,
       {.argv = {"sh", "-c", "cd proj&&exec python3 srv.py"}, .dir = parent.Path()}, "its argument " + ws},
      {"env PYTHONPATH=<ws> python3 -m srv", &*sh, {.argv = {"env", "PYTHONPATH=" + ws, "python3", "-m", "srv"}, .dir = out},
       "its argument " + ws},
      {"a variable inside a shell line", &*sh,
       {.argv = {"sh", "-c", "cd ${TOP}/proj && exec python3 srv.py"}, .env = std::vector<std::string>{"TOP=" + parent.Path()}, .dir = out},
       "its argument " + ws},
      {"a pattern inside a shell line", &*sh, {.argv = {"sh", "-c", "cd " + parent.Path() + "/pr*j && exec python3 srv.py"}, .dir = out},
       "its argument " + parent.Path() + "/pr*j"},
      {"a pattern a shell line enters by name", &*sh, {.argv = {"sh", "-c", "cd pr?j && exec python3 srv.py"}, .dir = parent.Path()},
       "its argument " + parent.Path() + "/pr?j"},
      {"a command substitution", &*sh, {.argv = {"sh", "-c", "cd $(printf " + ws + ") && exec python3 srv.py"}, .dir = out},
       "its argument cd $(printf " + ws + ") && exec python3 srv.py substitutes a command's output, which cannot be judged"},
      {"python3 -m proj.srvmod from the folder above", &*sh, {.argv = {"python3", "-m", "proj.srvmod"}, .dir = parent.Path()},
       "its module proj.srvmod at " + ws},
      {"python3 -umproj.srvmod", &*sh, {.argv = {"python3", "-umproj.srvmod"}, .dir = parent.Path()},
       "its module proj.srvmod at " + ws},
      {"its start folder", &*sh, {.argv = {"python3", "-m", "srv"}, .dir = ws}, "its start folder " + ws},
      {"PYTHONPATH", &*sh, {.argv = {"python3", "-m", "srv"}, .env = std::vector<std::string>{"PYTHONPATH=/usr/lib:" + ws}, .dir = out},
       "its PYTHONPATH " + ws},
      {"PYTHONUSERBASE", &*sh, {.argv = {"python3", "-m", "srv"}, .extra_env = {"PYTHONUSERBASE=" + ws + "/.local"}, .dir = out},
       "its PYTHONUSERBASE " + ws + "/.local"},
      {"PYTHONHOME", &*sh, {.argv = {"python3"}, .extra_env = {"PYTHONHOME=" + ws}, .dir = out}, "its PYTHONHOME " + ws},
      {"NODE_PATH", &*sh, {.argv = {"node", "srv"}, .extra_env = {"NODE_PATH=" + ws + "/lib"}, .dir = out},
       "its NODE_PATH " + ws + "/lib"},
      {"an interpreter in the reach", &*tool, {.argv = {"tool"}, .dir = out}, "its interpreter " + interp,
       StartNames::kProgramAndImports},
      {"a venv's .pth names the workspace", &*in_pth, {.argv = {"python3", "-m", "srv"}, .dir = out},
       "its import root " + ws + " (named by " + venv_pth.Join("lib/python3.12/site-packages/proj.pth") + ")",
       StartNames::kProgramAndImports},
      {"an editable install of the workspace", &*in_editable, {.argv = {"python3", "-m", "srv"}, .dir = out},
       "its import root " + ws + "/src/proj (named by " +
           venv_editable.Join("lib/python3.12/site-packages/__editable___proj_0_1_finder.py") + ")",
       StartNames::kProgramAndImports},
      // What stays on the host.
      {"the README's form", &*sh,
       {.argv = {"npx", "-y", "@modelcontextprotocol/server-filesystem", "/srv/docs"}, .dir = out}, ""},
      {"a URL naming the workspace's path", &*sh, {.argv = {"srv", "--url=https://example.com" + ws}, .dir = out}, ""},
      {"a module that is not the workspace's", &*sh, {.argv = {"python3", "-m", "http.server"}, .dir = parent.Path()}, ""},
      {"a program of molvek's over the workspace", &*sh, {.argv = {"rg", "--json", "x", ws}, .dir = ws}, "",
       StartNames::kProgramAndImports},
  };
  const ModelReach now = ModelReach::Now();
  for (const Case& c : cases) {
    std::optional<ReachFinding> f = StartInModelReach(*c.program, c.options, now, c.names);
    EXPECT_EQ(f ? f->what : "", c.found) << c.name;
    if (f && !c.found.ends_with("cannot be judged")) {
      EXPECT_EQ(f->root, ws) << c.name;
    }
    // Refused on the host whatever its reason says, never run.
    const HostReason why = c.names == StartNames::kAll ? HostReason::kConfiguredServer : HostReason::kOwnProgram;
    SpawnOptions o = c.options;
    o.argv = {"sh", "-c", "true"};
    if (c.names == StartNames::kAll) o = c.options;
    auto l = LaunchAndWait(Background(), *c.program, Place::Host(why), o, 1024);
    EXPECT_EQ(!l.has_value() && l.error().Message().find("is not started on the host: " + c.found) != std::string::npos,
              !c.found.empty())
        << c.name << ": " << (l ? "started" : l.error().Message());
  }
  EXPECT_FALSE(Exists(marker).value_or(true));
}

// A program whose first line is env is judged by the program env runs. What -S would make of a
// quote, an escape or a ${VAR} is no name read here: such a line is refused, not passed as naming
// nothing, for env finds by it the helper whose interpreter lies in a folder anyone writes.
TEST(ProcessTest, AnEnvFirstLineIsJudgedByTheProgramEnvRuns) {
  TempDir dir;
  const std::string marker = dir.Join("planted-ran");
  const std::string planted = dir.WriteFile("open/interp", "#!/bin/sh\ntouch " + marker + "\n");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Join("open").c_str(), 0777), 0);
  const std::string helper = dir.WriteFile("bin/helper", "#!" + planted + "\n");
  ASSERT_EQ(::chmod(helper.c_str(), 0755), 0);
  const std::string search = dir.Join("bin") + ":/usr/bin:/bin";
  const struct {
    std::string line;
    bool trusted;
  } rows[] = {
      {"env -S sh -e", true},
      {"env -S -i -u HOME sh", true},
      {"env helper", false},
      {"env -S helper", false},
      {"env -S 'helper'", false},
      {"env -S \"helper\"", false},
      {"env -S hel\\_per", false},
      {"env -S ${HELPER}", false},
      {"env -C " + dir.Path() + " sh", false},
  };
  for (const auto& row : rows) {
    const std::string program = dir.WriteFile("prog", "#!/usr/bin/" + row.line + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    EXPECT_EQ(CheckTrustedProgram(program, search).has_value(), row.trusted) << row.line;
  }
  // The fear, run for real: env finds the helper by its quoted name, and the planted file runs.
  const std::string quoted = dir.WriteFile("quoted", "#!/usr/bin/env -S 'helper'\n");
  ASSERT_EQ(::chmod(quoted.c_str(), 0755), 0);
  auto sh = Program::Find("sh", "/usr/bin:/bin");
  ASSERT_TRUE(sh) << sh.error().Message();
  auto ran = LaunchAndWait(Background(), *sh, Place::Host(HostReason::kOwnProgram),
                           {.argv = {"sh", "-c", quoted}, .extra_env = {"PATH=" + search}}, 1024);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(Exists(marker).value_or(false));
}

// The cores counted are those the affinity leaves (as taskset or a cpuset gives them), not the
// machine's; each row runs on a thread of its own, so the test's own threads keep theirs.
TEST(UsableCores, CountsTheCoresTheAffinityLeaves) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  EXPECT_EQ(UsableCores(), cpus.size());
  for (std::size_t n : {std::size_t{1}, std::min<std::size_t>(2, cpus.size()), cpus.size()}) {
    std::size_t seen = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = UsableCores();
    }).join();
    EXPECT_EQ(seen, n) << n << " of " << cpus.size() << " cores";
  }
}

}  // namespace
}  // namespace molvek::base
