#include "internal/tools/sandbox/bubblewrap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/tools/sandbox_runtime.h"

extern char** environ;

namespace molvek::tools::sandbox {
namespace {

constexpr int kBridgeStartTimeoutMs = 10000;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Push(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
  for (std::string_view s : items) out.emplace_back(s);
}

// Writes all of data with write(2) only: safe between fork and _exit.
bool RawWrite(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool RawWriteFile(const char* path, const char* data) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = RawWrite(fd, data, std::strlen(data));
  ::close(fd);
  return ok;
}

// The holder of a bridge's namespaces: runs in a forked child of a threaded program, so only
// system calls. Reports errno (0 for success) with the listener attached.
[[noreturn]] void HolderMain(int control, const char* uid_map, const char* gid_map, std::uint16_t port) {
  ::syscall(SYS_close_range, 0u, static_cast<unsigned>(control) - 1, 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(control) + 1, ~0u, 0u);
  int err = 0;
  int listener = -1;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 || !RawWriteFile("/proc/self/setgroups", "deny") ||
      !RawWriteFile("/proc/self/uid_map", uid_map) || !RawWriteFile("/proc/self/gid_map", gid_map)) {
    err = errno == 0 ? EPERM : errno;
  }
  if (err == 0) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
      err = errno;
    } else {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
      if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
    }
  }
  if (err == 0) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 128) != 0) {
      err = errno;
    }
  }
  char byte = static_cast<char>(err > 127 ? 127 : err);
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  if (err == 0) {
    msg.msg_control = cbuf;
    msg.msg_controllen = sizeof cbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  }
  if (::sendmsg(control, &msg, MSG_NOSIGNAL) < 0 || err != 0) ::_exit(1);
  ::close(listener);
  // Holds the namespaces until the owner closes its end or goes away.
  char sink;
  while (::read(control, &sink, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

std::string unixSocketSeccompProgram() {
  constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args);  // low half on little-endian
#if defined(__x86_64__)
  const sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 41, 1, 0),                  // socket
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 41 | 0x40000000u, 0, 8),    // socket, x32
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 7, 6),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 102, 4, 0),                 // socketcall: its arguments are out of reach
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 359, 0, 2),                 // socket
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
  };
#elif defined(__aarch64__)
  const sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_AARCH64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 198, 0, 2),  // socket
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
  };
#else
#error "the Linux command sandbox has no socket filter for this architecture"
#endif
  return std::string(reinterpret_cast<const char*>(prog), sizeof prog);
}

std::vector<std::string> bubblewrapArgs(const seatbeltRoots& roots, std::string_view mode, std::string_view cwd,
                                        bool shareNetwork, const std::vector<envPair>& env) {
  std::vector<std::string> out;
  Push(out, {"--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL", "--die-with-parent",
             "--new-session"});
  if (shareNetwork) out.emplace_back("--share-net");
  if (mode == kSandboxWorkspaceContained) {
    for (const seatbeltReadRoot& r : roots.read) {
      if (!r.recursive) continue;  // parents appear with the roots below them
      if (IsSymlink(r.path)) {
        char target[4096];
        const ssize_t n = ::readlink(r.path.c_str(), target, sizeof target);
        if (n > 0) Push(out, {"--symlink", std::string_view(target, static_cast<std::size_t>(n)), r.path});
        continue;
      }
      Push(out, {"--ro-bind-try", r.path, r.path});
    }
  } else {
    Push(out, {"--ro-bind", "/", "/"});
  }
  Push(out, {"--dev", "/dev", "--proc", "/proc"});
  for (const seatbeltWriteRoot& w : roots.write) Push(out, {"--bind-try", w.path, w.path});
  // Metadata folders of the workspaces stay as they are; a mount point cannot be replaced.
  std::vector<std::string> frozen;
  for (const seatbeltWriteRoot& w : roots.write) {
    if (!w.protectMetadata) continue;
    for (std::string_view name : macosProtectedMetadataNames) frozen.push_back(base::Join(w.path, name));
    for (const std::string& p : w.excluded) frozen.push_back(sandboxAbsolutePath(p, cwd));
  }
  std::vector<std::string> seen;
  for (const std::string& p : frozen) {
    if (std::find(seen.begin(), seen.end(), p) != seen.end() || !Exists(p) || IsSymlink(p)) continue;
    seen.push_back(p);
    Push(out, {"--ro-bind", p, p});
  }
  for (const std::string& p : roots.denyRead) {
    if (isDir(p)) {
      Push(out, {"--tmpfs", p, "--remount-ro", p});
    } else if (Exists(p)) {
      Push(out, {"--ro-bind", "/dev/null", p});
    }
  }
  // Proxy settings of this program's own environment reach the child only as set here.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    const std::string_view key = kv.substr(0, kv.find('='));
    if (!isSandboxNetworkEnvKey(key)) continue;
    if (std::none_of(env.begin(), env.end(), [&](const envPair& p) { return p.key == key; })) {
      Push(out, {"--unsetenv", key});
    }
  }
  Push(out, {"--chdir", cwd});
  return out;
}

// ---- network bridge

base::Result<std::unique_ptr<networkBridge>> networkBridge::Start(sandboxHTTPProxy& proxy) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Unexpected(base::Error("Linux command sandbox network bridge: " + base::ErrnoText(errno)));
  }
  const std::string uid_map = base::Sprintf("%d %d 1", ::geteuid(), ::geteuid());
  const std::string gid_map = base::Sprintf("%d %d 1", ::getegid(), ::getegid());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return base::Unexpected(base::Error("Linux command sandbox network bridge: fork: " + base::ErrnoText(e)));
  }
  if (pid == 0) HolderMain(sv[1], uid_map.c_str(), gid_map.c_str(), proxy.port());
  ::close(sv[1]);
  std::unique_ptr<networkBridge> bridge(new networkBridge());
  bridge->holder_ = pid;
  bridge->control_ = sv[0];

  pollfd p{sv[0], POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, kBridgeStartTimeoutMs);
  while (rc < 0 && errno == EINTR);
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = cbuf;
  msg.msg_controllen = sizeof cbuf;
  const ssize_t n = rc > 0 ? ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC) : -1;
  int listener = -1;
  if (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr && c->cmsg_type == SCM_RIGHTS) {
    std::memcpy(&listener, CMSG_DATA(c), sizeof(int));
  }
  if (n <= 0 || byte != 0 || listener < 0) {
    if (listener >= 0) ::close(listener);
    const std::string why = rc == 0 ? "timed out" : n > 0 ? base::ErrnoText(byte) : "the namespace holder ended";
    return base::Unexpected(
        base::Error("Linux command sandbox could not create the network namespace of the egress proxy: " + why));
  }
  bridge->listener_ = proxy.serveListener(listener);
  return bridge;
}

networkBridge::~networkBridge() {
  listener_.reset();
  if (control_ >= 0) ::close(control_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    while (::waitpid(holder_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> networkBridge::enterArgs() const {
  return {base::Sprintf("--user=/proc/%d/ns/user", holder_), base::Sprintf("--net=/proc/%d/ns/net", holder_),
          "--preserve-credentials", "--"};
}

// ---- probe

std::string bubblewrapUnavailableReason() {
  // A failure is asked again after a while: bubblewrap may be installed meanwhile.
  constexpr auto kRetryAfter = std::chrono::seconds(30);
  static std::mutex mu;
  static bool works = false;
  static std::string failed;
  static std::chrono::steady_clock::time_point failed_at;
  std::lock_guard lock(mu);
  if (works) return {};
  if (!failed.empty() && std::chrono::steady_clock::now() - failed_at < kRetryAfter) return failed;
  failed_at = std::chrono::steady_clock::now();
  if (!isFile(kBwrapPath)) return failed = "Linux command sandbox is unavailable: " + std::string(kBwrapPath) + " not found";
  base::SpawnOptions o;
  o.argv = {std::string(kBwrapPath), "--unshare-all", "--unshare-user", "--disable-userns", "--cap-drop", "ALL",
            "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/bin/true"};
  o.std_err = base::Stdio::Pipe();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(20));
  auto run = base::RunCommand(ctx, o, 4096);
  cancel();
  if (run && run->status.Success()) {
    works = true;
    return {};
  }
  std::string why = run ? std::string(base::TrimSpace(run->err)) : run.error().Message();
  if (why.empty() && run) why = run->status.String();
  return failed = "Linux command sandbox is unavailable: bubblewrap cannot create its namespaces here: " + why;
}

}  // namespace molvek::tools::sandbox
