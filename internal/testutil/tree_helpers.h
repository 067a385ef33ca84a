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

// `becomeroot FIFO`: as a setuid-root copy, takes root as its real, effective and saved ids
// (as sudo does for its command), opens FIFO for writing and sleeps.
inline constexpr char kBecomeRootSource[] = R"(
#include <fcntl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  if (argc < 2 || setresuid(0, 0, 0) != 0 || open(argv[1], O_WRONLY) < 0) return 2;
  for (;;) pause();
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
