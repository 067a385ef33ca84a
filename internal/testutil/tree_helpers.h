// Small programs a test builds to attack a process supervisor: a tree that splits faster than
// a sweep, and a descendant that becomes root through a setuid copy. Built with the system's C
// compiler into a test's folder. And how a test names a process that runs in a PID namespace
// of its own by the pid it has here.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace molvek::testutil {

// The user the splitting tree runs as when started by root: its own, so that the process
// limit it runs under counts its processes alone and no other test's.
inline constexpr uid_t kSplitterUser = 61222;

// `splitter FIFO NPROC`: opens FIFO for writing (a hang-up once every process of the tree is
// gone), takes the limit of NPROC processes (as kSplitterUser when root), then each process
// calls setsid, forks twice and exits, the children doing the same.
inline constexpr char kSplitterSource[] = R"(
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 3 || open(argv[1], O_WRONLY) < 0) return 2;
  if (getuid() == 0 && (setgroups(0, 0) != 0 || setgid(61222) != 0 || setuid(61222) != 0)) return 3;
  struct rlimit r = {(rlim_t)atoi(argv[2]), (rlim_t)atoi(argv[2])};
  if (setrlimit(RLIMIT_NPROC, &r) != 0) return 4;
  for (;;) {
    setsid();
    if (fork() == 0) continue;
    if (fork() == 0) continue;
    _exit(0);
  }
}
)";

// The user a copy of a test run as root becomes, to supervise a tree as an ordinary user's
// molvek does.
inline constexpr uid_t kHostUser = 61223;

// `becomeroot FIFO`: as a setuid-root copy, takes root as its real, effective and saved ids
// (as sudo does for its command) where the kernel lets the bit take effect (not in a user
// namespace that maps only its user's ids), opens FIFO for writing, writes a byte to it and
// sleeps.
inline constexpr char kBecomeRootSource[] = R"(
#define _GNU_SOURCE
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  (void)!setresuid(0, 0, 0);
  const int fd = open(argv[1], O_WRONLY);
  if (fd < 0 || write(fd, "r", 1) != 1) return 2;
  for (;;) pause();
}
)";

// `ashostuser UID no-namespace|namespace PROGRAM ARGS...`: started by root, runs PROGRAM as
// the ordinary user UID (its group the same number), as an ordinary user's molvek runs. With
// no-namespace the kernel refuses it and all it starts a new PID namespace, as a kernel or a
// container's policy without them does: a seccomp filter, set without no_new_privs so that a
// setuid program still takes effect.
inline constexpr char kAsHostUserSource[] = R"(
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      /* clone3's flags are behind a pointer: as an older kernel, so that clone is used. */
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWPID, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
  if (strcmp(argv[2], "no-namespace") == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) return 3;
  const uid_t uid = (uid_t)atoi(argv[1]);
  if (setgroups(0, 0) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 4;
  execv(argv[3], argv + 3);
  return 127;
}
)";

// Compiles source into dir/name; the program's path, or empty when no compiler could.
inline std::string BuildHelper(const std::string& dir, const std::string& name, const char* source) {
  const std::string src = dir + "/" + name + ".c";
  const std::string out = dir + "/" + name;
  FILE* f = std::fopen(src.c_str(), "w");
  if (f == nullptr) return {};
  std::fputs(source, f);
  std::fclose(f);
  const std::string cmd = "cc -O1 -o '" + out + "' '" + src + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? out : std::string();
}

// This test program's own file (for a copy of it started through a wrapper).
inline std::string SelfExe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Builds becomeroot into dir as a setuid-root program any user can run (as root); its path, or
// empty when it could not.
inline std::string BuildSetuidRoot(const std::string& dir) {
  const std::string path = BuildHelper(dir, "becomeroot", kBecomeRootSource);
  if (path.empty() || ::chmod(dir.c_str(), 0755) != 0 || ::chmod(path.c_str(), 04755) != 0) return {};
  return path;
}

// What a copy of a test run as kHostUser writes for each process of its that became root:
// "ROOT-LEFT <pid>".
inline constexpr char kRootLeft[] = "ROOT-LEFT ";

// Ends, as root, each process a copy's output names that way and that is still becomeroot;
// answers how many it named.
inline int EndWhatBecameRoot(const std::string& out) {
  int named = 0;
  for (std::size_t at = 0; (at = out.find(kRootLeft, at)) != std::string::npos; ++at, ++named) {
    const int pid = std::atoi(out.c_str() + at + sizeof kRootLeft - 1);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (pid > 0 && std::getline(comm, name) && name == "becomeroot") ::kill(pid, SIGKILL);
  }
  return named;
}

// Kills every process of uid (from a child that takes that uid), so that nothing a failed
// row left of the splitting tree keeps forking.
inline void KillEveryProcessOf(uid_t uid) {
  const pid_t p = ::fork();
  if (p == 0) {
    if (::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) ::kill(-1, SIGKILL);
    ::_exit(0);
  }
  int w;
  if (p > 0) ::waitpid(p, &w, 0);
}

// The PID namespace pid runs in, as its /proc link names it ("pid:[4026531836]"); empty when
// it cannot be read.
inline std::string PidNamespaceOf(pid_t pid) {
  char buf[128];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The pid here of the process that is `inner` in the PID namespace ns (as PidNamespaceOf names
// it); -1 when no such process runs.
inline pid_t HostPidIn(const std::string& ns, pid_t inner) {
  if (ns.empty()) return -1;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(proc)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0 || PidNamespaceOf(pid) != ns) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "NSpid:" lists its pid in each namespace from this one down to its own.
    const std::size_t at = status.find("\nNSpid:");
    if (at == std::string::npos) continue;
    std::istringstream ids(status.substr(at + 7, status.find('\n', at + 1) - at - 7));
    std::string id, last;
    while (ids >> id) last = id;
    if (last == std::to_string(inner)) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace molvek::testutil
