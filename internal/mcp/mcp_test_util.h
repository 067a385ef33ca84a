// Test helpers: MCP servers as real child processes (the scripted server of testdata and the
// npm packages), and their record files.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/launch.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp::testing {

// A command sandbox that records the folder each server would start in, and then starts it as
// it stands (run) or refuses it: what it was asked is what would have run confined.
class RecordingSandbox final : public base::Confinement {
 public:
  explicit RecordingSandbox(bool run = true) : run_(run) {}
  base::Result<base::Confined> Confine(const base::Program& program, const base::SpawnOptions& o) const override {
    asked.push_back(o.dir);
    if (!run_) return base::Unexpected(base::Error("recorded, not started"));
    return base::Confined{.program = program.Path(), .argv = o.argv, .env = o.env.value_or(std::vector<std::string>{})};
  }
  mutable std::vector<std::string> asked;

 private:
  bool run_;
};

inline std::string Testdata(std::string_view name) { return std::string(MOLVEK_TESTDATA_DIR) + "/" + std::string(name); }
inline std::string NodeModule(std::string_view rel) {
  return std::string(MOLVEK_SOURCE_DIR) + "/node_modules/" + std::string(rel);
}

inline ServerSpec StdioSpec(std::vector<std::string> args, std::string id = "scripted") {
  ServerSpec s;
  s.ID = id;
  s.ToolNameComponent = ServerToolNameComponent(id);
  s.Transport = config::McpTransportStdio;
  s.Command = "node";
  s.Args = std::move(args);
  return s;
}

// The scripted server in one mode, recording into `record` when given.
inline ServerSpec Scripted(std::string_view mode, std::string record = {}) {
  std::vector<std::string> args = {Testdata("scripted_server.mjs"), std::string(mode)};
  if (!record.empty()) args.push_back(std::move(record));
  return StdioSpec(std::move(args));
}

inline ServerSpec HTTPSpec(std::string url, std::string id = "remote") {
  ServerSpec s;
  s.ID = id;
  s.ToolNameComponent = ServerToolNameComponent(id);
  s.Transport = config::McpTransportStreamableHTTP;
  s.URL = std::move(url);
  return s;
}

inline std::vector<std::string> RecordLines(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::ReadFile(path, 64u << 20);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t nl = text->find('\n', start);
    if (nl == std::string::npos) nl = text->size();
    out.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A node program serving HTTP; `ready` is read from the stream named by `from_stderr` until
// it contains the marker, and the text read is returned.
struct NodeHttpServer {
  base::Process proc;
  std::string seen;
};

inline NodeHttpServer StartNode(std::vector<std::string> argv, std::vector<std::string> env, bool from_stderr,
                                std::string_view marker) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.extra_env = std::move(env);
  o.dir = MOLVEK_SOURCE_DIR;
  o.std_out = from_stderr ? base::Stdio::Null() : base::Stdio::Pipe();
  o.std_err = from_stderr ? base::Stdio::Pipe() : base::Stdio::Null();
  auto p = base::Spawn(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  NodeHttpServer s{std::move(*p), {}};
  base::PipeReader* r = from_stderr ? s.proc.Stderr() : s.proc.Stdout();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
  char buf[4096];
  while (s.seen.find(marker) == std::string::npos) {
    auto n = r->Read(ctx, buf);
    if (!n || *n == 0) break;
    s.seen.append(buf, *n);
  }
  EXPECT_NE(s.seen.find(marker), std::string::npos) << s.seen;
  return s;
}

// Follows the authorization URL's redirects as a browser would; with `stop_at` it stops at
// the first redirect to that prefix and returns it instead of requesting it.
inline std::string Browse(const std::string& url, const std::string& jar, const std::string& stop_at = {}) {
  std::string next = url;
  for (int hop = 0; hop < 12; ++hop) {
    if (!stop_at.empty() && next.starts_with(stop_at)) return next;
    base::SpawnOptions o;
    o.argv = {"curl", "-s", "-o", "/dev/null", "-c", jar, "-b", jar, "-w", "%{redirect_url}", next};
    auto r = base::RunCommand(base::Background(), o, 1 << 16);
    if (!r) return "curl failed";
    const std::string loc(base::TrimSpace(r->out));
    if (loc.empty()) return next;
    next = loc;
  }
  return "too many redirects";
}

inline bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether the scripted server whose record file is given (its first line "started <pid>") is
// gone, waited for up to 10 s.
inline bool StartedServerGone(const std::string& record) {
  const std::vector<std::string> lines = RecordLines(record);
  if (lines.empty()) return false;
  const int pid = std::stoi(lines[0].substr(std::string("started ").size()));
  // Its pidfd turns readable when it ends: a wait, not a poll of its state.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  int r;
  do r = ::poll(&p, 1, 10'000);
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r == 1;
}

}  // namespace molvek::mcp::testing
