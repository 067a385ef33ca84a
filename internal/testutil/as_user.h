// Runs a piece of a test as an ordinary user: permission bits stop an ordinary user where they
// do not stop root, and the engine runs as an ordinary user on users' machines.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace molvek::testutil {

inline constexpr uid_t kNobody = 65534;

// Gives the tree at path to the user the piece runs as (nobody when this process is root), so
// that it owns what the test planted; nothing when not root.
inline bool GiveTreeToOrdinaryUser(const std::string& path) {
  if (::geteuid() != 0) return true;
  std::error_code ec;
  if (::lchown(path.c_str(), kNobody, kNobody) != 0) return false;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return !ec;
}

// Runs fn as nobody in a forked child when this process is root, else in this process, and
// returns the text it gave; nullopt when the child could not start, change user or report.
// fn must not use gtest assertions (a child's failures do not reach the parent).
inline std::optional<std::string> RunAsOrdinaryUser(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace molvek::testutil
