// Helpers shared by the store tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <string_view>

#include "internal/workflow/store.h"

namespace molvek::workflow::testing {

inline Value J(std::string_view s) {
  auto v = parseValue(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// The call's result as canonical text, or "error: <text>".
inline std::string Call(store& st, std::string_view action, const Value& data) {
  auto r = st.call(action, data);
  return r ? toJSON(*r) : "error: " + r.error().Message();
}

inline std::string Call(store& st, std::string_view action, const char* json) {
  return Call(st, action, J(json));
}

// Output of the sqlite3 program on the database (second process, read only use).
inline std::string Sqlite3(const std::string& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// A copy of this test binary as a child process, for crash tests that kill it.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int in = -1;  // the child's standard input
};

// Starts this test binary running only `filter`, with MOLVEK_WF_CHILD set to `arg`. The pipes
// are close-on-exec, so a child started meanwhile by another thread does not hold them open.
inline Child spawnSelf(const std::string& filter, const std::string& arg) {
  int fds[2];
  int ins[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(ins, O_CLOEXEC), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(ins[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("MOLVEK_WF_CHILD", arg.c_str(), 1);
    const std::string f = "--gtest_filter=" + filter;
    ::execl("/proc/self/exe", "workflow_test", f.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(ins[0]);
  c.out = fds[0];
  c.in = ins[1];
  return c;
}

// Reads the child's output until a line equal to `want` (true) or end of output (false).
inline bool readUntil(int fd, const std::string& want, std::string& buffer) {
  for (;;) {
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == want) return true;
    }
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
}

inline int reap(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  if (c.in >= 0) ::close(c.in);
  return status;
}

inline const char* childArg() { return std::getenv("MOLVEK_WF_CHILD"); }

inline void say(const std::string& line) {
  const std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

}  // namespace molvek::workflow::testing
