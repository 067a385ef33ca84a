// Child processes: spawned from an argument vector (no shell) in a process group of their
// own, with pipes whose reads and writes take a Context, and waits that take one too.
//
//   SpawnOptions o;
//   o.argv = {"rg", "--json", pattern};
//   o.dir = workspace;
//   o.std_out = Stdio::Pipe();
//   MOLVEK_ASSIGN_OR_RETURN(Process p, Spawn(o));
//   MOLVEK_ASSIGN_OR_RETURN(std::string out, p.Stdout()->ReadAll(ctx, 1 << 20));
//   MOLVEK_ASSIGN_OR_RETURN(ExitStatus st, p.Wait(ctx));   // on cancel: p.KillGroup()
//
// A Process that goes out of scope kills its group and reaps the child, so no zombie or
// orphan outlives its owner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace molvek::base {

// Where a child's standard stream goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kFile, kFd, kStdout };
  static Stdio Inherit() { return Of(Kind::kInherit); }
  // /dev/null.
  static Stdio Null() { return Of(Kind::kNull); }
  // A pipe to this process: Process::Stdin/Stdout/Stderr.
  static Stdio Pipe() { return Of(Kind::kPipe); }
  // A file: read for stdin; for stdout and stderr created (0644) and truncated, or appended to.
  static Stdio OpenFile(std::string path, bool append = false) {
    Stdio s = Of(Kind::kFile);
    s.path = std::move(path);
    s.append = append;
    return s;
  }
  // A descriptor of the caller's, duplicated into the child; the caller keeps it.
  static Stdio Fd(int fd) {
    Stdio s = Of(Kind::kFd);
    s.fd = fd;
    return s;
  }
  // For stderr only: wherever stdout goes, one shared stream (a combined output).
  static Stdio SameAsStdout() { return Of(Kind::kStdout); }
  static Stdio Of(Kind k) {
    Stdio s;
    s.kind = k;
    return s;
  }

  Kind kind = Kind::kInherit;
  std::string path{};
  bool append = false;
  int fd = -1;
};

struct SpawnOptions {
  // argv[0] names the program and, when it has no "/", is looked up on PATH with only the folders
  // no other user could have put a program in (TrustedSearchPath). Outside tests, start programs
  // through base::Launch (launch.h), which takes them from the one lookup.
  std::vector<std::string> argv{};
  // When set, the file executed instead of argv[0] (which the child still sees).
  std::string program{};
  // The environment is inherited unless `env` replaces it; `extra_env` ("KEY=value") then adds
  // or overrides entries. For each key the last entry wins. An inherited environment with a
  // `dir` also gets PWD set to it, as Go's os/exec does.
  std::optional<std::vector<std::string>> env{};
  std::vector<std::string> extra_env{};
  // Working folder of the child; empty for this process's.
  std::string dir{};
  Stdio std_in{};
  Stdio std_out{};
  Stdio std_err{};
  // The child leads a new process group (its pgid is its pid), so its descendants can be
  // signalled with it.
  bool new_process_group = true;
  // The child runs under a reaper of its own (a forked sub-reaper), which adopts every
  // descendant the child orphans, whatever group or session it moved to. SweepDescendants
  // (or the Process's end, or the end of the thread that called Spawn) kills all of them.
  // The reaper leaves this process's group, so a kill of that group ends this process and
  // then, through the reaper, the rest. The child leads a new process group either way.
  bool reap_descendants = false;
  // With reap_descendants: the reaper is the first process of a PID namespace of its own,
  // wherever the kernel allows one (as root, or inside a user namespace that maps this user's
  // own ids, so that the child keeps its uid and holds no capability once it runs), with a
  // /proc of that namespace, so that the child's `ps` shows its own tree by the pids it knows.
  // Nothing in the namespace can signal, stop or trace the reaper, or see this process, and the
  // reaper's end, however it comes, ends every process in it. Where no namespace can be made
  // the reaper works as it does without one.
  bool own_pid_namespace = false;
  // Descriptors of this process the child gets as 3, 4, 5, ... in this order, and no other
  // descriptor above its standard streams (not with reap_descendants).
  std::vector<int> pass_fds{};
  // The child is killed (SIGKILL) when the thread that spawned it ends, this process's death
  // (a kill -9) included, from before its program starts: a parent gone by then leaves the
  // program unstarted. For a child that is no reaper's (reap_descendants ties its reaper so).
  bool dies_with_parent = false;
};

// The steps of a start with dies_with_parent, before its program runs.
enum class SpawnStep {
  kForked = 1,  // the child is forked, not yet tied to its parent
  kTied,        // tied, the parent not yet asked after
  kExec,        // its descriptors and folder set, just before the exec
};
// Tests only: each child started with dies_with_parent waits at the step, there opening the
// FIFO fifo to read and reading it until a byte or its writers' end.
void HoldTiedChildrenAtForTest(SpawnStep at, std::string fifo);

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool core_dumped = false;

  bool Exited() const { return signal == 0; }
  bool Success() const { return signal == 0 && code == 0; }
  // Go's ProcessState.String: "exit status 1", "signal: killed", "signal: aborted (core dumped)".
  std::string String() const;
  // OK on success, else an error with String() as its text and an ExitStatusDetail.
  Status ToStatus() const;
};

class ExitStatusDetail : public ErrorDetail {
 public:
  explicit ExitStatusDetail(ExitStatus s) : status_(s) {}
  const ExitStatus& Exit() const { return status_; }

 private:
  ExitStatus status_;
};

// Go's text for a signal ("killed", "terminated", "interrupt"); "signal N" when unknown.
std::string SignalText(int sig);

// What the sweeps of a child's tree could not end.
struct Remains {
  // How many processes may still run: each that no signal of this process reaches, and those
  // a sweep that stopped at its bound still found coming.
  int count = 0;
  // Each named once: a process that could not be signalled ("pid 4242 (sudo): operation not
  // permitted"), or the sweep that gave up at its bound while processes still came.
  std::vector<std::string> lines{};
};

// The reading end of a pipe (non-blocking underneath). One reader at a time; Close it from
// the thread that reads, and cancel the reader's Context to stop a read from elsewhere.
class PipeReader {
 public:
  // Adopts fd.
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for data: the count read, 0 at end of file, ctx's error once it is done.
  Result<std::size_t> Read(const Context& ctx, std::span<char> buf);
  // Everything up to end of file; more than max_bytes fails with an error whose cause is
  // ErrSizeLimit() (the rest is not read).
  Result<std::string> ReadAll(const Context& ctx, std::size_t max_bytes);
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The writing end of a pipe. A reader that went away gives "write |1: broken pipe", never a
// SIGPIPE.
class PipeWriter {
 public:
  explicit PipeWriter(int fd);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of data, waiting while the pipe is full; ctx's error once it is done.
  Status Write(const Context& ctx, std::string_view data);
  // Closes the pipe: the child reads end of file.
  void Close();
  int Fd() const { return fd_; }

 private:
  int fd_;
};

class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group (or the child, without one) and reaps the child when it has not been.
  ~Process();

  int Pid() const;
  // The pipes asked for with Stdio::Pipe(), else nullptr. They live as long as the Process.
  PipeWriter* Stdin();
  PipeReader* Stdout();
  PipeReader* Stderr();

  // Sends sig to the child; "os: process already finished" once it has been reaped.
  Status Signal(int sig);
  // Sends sig to the child's process group (to the child alone without one of its own).
  Status SignalGroup(int sig);
  // SIGKILL to the group; a group that is gone already is no error.
  Status KillGroup();

  // Waits for the child to end and reaps it; ctx's error once ctx is done first (the child
  // is left running: KillGroup, then Wait again). After the child was reaped it answers the
  // same status again. Safe to call from several threads, and alongside Signal/KillGroup.
  Result<ExitStatus> Wait(const Context& ctx);
  // The status when the child has ended (and reaps it), nullopt while it runs.
  Result<std::optional<ExitStatus>> TryWait();
  // With reap_descendants: kills every descendant still alive (the child too, when it still
  // runs) and answers how many outside the child's own process group were killed; the first
  // call does the work, later ones answer the same. Without it, 0.
  int SweepDescendants();
  // Whether the child runs in a PID namespace of its own (own_pid_namespace, where one could
  // be made).
  bool InOwnPidNamespace() const;
  // What the sweeps could not end (nothing when everything ended).
  Remains Remaining() const;

 private:
  friend Result<Process> Spawn(const SpawnOptions& options);
  struct State;
  explicit Process(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Makes this process the sub-reaper of last resort: what its children orphan comes to it
// rather than to pid 1, including what a reaper held when it was killed, so that the run's end
// can still kill it by pid (with Spawn's reaper). Adoptees nobody here waits for are reaped as
// they end, so none stays a zombie. Call once, early in main, before other threads start:
// SIGCHLD is blocked in the caller and the threads it starts, and left to a collector thread.
void AdoptOrphans();

// Starts a child; the primitive under base::Launch. Errors: LookPath's for a program not found, "chdir <dir>: ..." for a
// missing working folder, "open <path>: ..." for a stdio file, "fork/exec <program>: ..."
// when the program cannot be executed, "exec: no command" for an empty argv.
Result<Process> Spawn(const SpawnOptions& options);

// Output of RunCommand.
struct RunResult {
  ExitStatus status{};
  std::string out{};  // stdout (with stderr when std_err is Stdio::SameAsStdout())
  std::string err{};
  bool out_truncated = false;  // more than max_output bytes came; the rest was read and dropped
  bool err_truncated = false;
};

// Go's cmd.Output for bounded output: spawns, feeds `input`, collects up to max_output bytes of
// each of stdout and stderr and waits. Streams left at Inherit are redirected: stdout and
// stderr to pipes, stdin to a pipe fed with `input` (to /dev/null when input is empty). A
// child that stops reading its input early is no error. When ctx ends first the group is
// killed and reaped and ctx's error is returned.
Result<RunResult> RunCommand(const Context& ctx, SpawnOptions options, std::size_t max_output,
                             std::string_view input = {});

// RunCommand's collection from a started child: feeds input, keeps up to max_output bytes of
// each piped output and waits; when ctx ends first (or a pipe fails) the group is killed and
// reaped and the error returned.
Result<RunResult> Collect(const Context& ctx, Process& p, std::size_t max_output, std::string_view input = {});
// The streams RunCommand redirects: those left at Inherit go to pipes, stdin to /dev/null
// without input.
void CollectedStreams(SpawnOptions& options, bool has_input);

// Cause of LookPath failures for names not found: "executable file not found in $PATH".
const Error& ErrExecNotFound();
// Cause when the match was relative to the working folder through a relative PATH element:
// "cannot run executable found relative to current directory".
const Error& ErrExecDot();

// Go's exec.LookPath: a name with "/" is checked as it stands, else each element of $PATH
// (an empty element means "."); errors read `exec: "<name>": <reason>`.
Result<std::string> LookPath(std::string_view name);
// The same over the given PATH-style list.
Result<std::string> LookPathIn(std::string_view name, std::string_view path_list);

// This process's figures from /proc/self/status: its threads and its resident bytes (0 when
// they cannot be read).
struct ProcessFigures {
  std::int64_t threads = 0;
  std::uint64_t resident_bytes = 0;
};
ProcessFigures CurrentProcessFigures();

// The cores this process may run on (as taskset or a cpuset leaves them), which can be fewer
// than the machine's: a thread or child more than there are cores only waits its turn.
std::size_t UsableCores();

}  // namespace molvek::base
