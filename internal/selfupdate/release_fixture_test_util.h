// Test peers of the self-update tests: nginx serving a feed from loopback (config written
// here, with an access log of the credentials each request carried), signing keys made with
// openssl, release archives made with GNU tar (hostile ones with Python's tarfile), and fake
// executables that print a version.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::selfupdate::testing {

inline base::RunResult RunTool(std::vector<std::string> argv, std::string dir = {}) {
  base::SpawnOptions o;
  o.argv = std::move(argv);
  o.dir = std::move(dir);
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return {};
  EXPECT_TRUE(r->status.Success()) << o.argv[0] << ": " << r->out << r->err;
  return *r;
}

inline std::string Sha256File(const std::string& path) {
  const std::string out = RunTool({"sha256sum", path}).out;
  return out.substr(0, 64);
}

// A port free on 127.0.0.1 now (and so, almost surely, a moment later).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// An ECDSA P-256 key pair; Sign writes a detached signature as openssl dgst writes it.
class SigningKey {
 public:
  SigningKey(const testutil::TempDir& dir, std::string name) : dir_(dir) {
    priv_ = dir.Join(name + ".key");
    pub_ = dir.Join(name + ".pub");
    RunTool({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", priv_});
    RunTool({"openssl", "ec", "-in", priv_, "-pubout", "-out", pub_});
  }
  std::string PublicPEM() const { return dir_.ReadFile(base::Base(pub_)); }
  const std::string& PublicPath() const { return pub_; }
  void Sign(const std::string& file, const std::string& sig_out) const {
    RunTool({"openssl", "dgst", "-sha256", "-sign", priv_, "-out", sig_out, file});
  }

 private:
  const testutil::TempDir& dir_;
  std::string priv_;
  std::string pub_;
};

// A shell script standing in for molvek: prints the version for --version.
inline std::string FakeProgram(const std::string& version, std::size_t pad_bytes = 0) {
  std::string s = "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\necho run " +
                  version + "\nexit 0\n";
  if (pad_bytes > 0) s += "#" + std::string(pad_bytes, 'p') + "\n";
  return s;
}

// Writes a program file with mode 0755.
inline void WriteProgram(const std::string& path, const std::string& content) {
  ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
  ASSERT_TRUE(base::WriteFile(path, content, 0755));
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Runs program --version: its output, trimmed of the line break.
inline std::string VersionOf(const std::string& program) {
  base::SpawnOptions o;
  o.argv = {program, "--version"};
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  if (!r || !r->status.Success()) return "<failed>";
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// nginx on loopback: 127.0.0.1 and 127.0.0.2 on one free port, and optionally 127.0.0.3 on
// ports 80 and 443 (a self-signed certificate for 127.0.0.3 in CAFile()).
class Nginx {
 public:
  Nginx(std::string root, std::string locations, bool default_ports = false) : root_(std::move(root)) {
    if (default_ports) {
      RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-keyout", dir_.Join("tls.key"), "-out", dir_.Join("tls.crt"), "-days", "2", "-subj", "/CN=127.0.0.3",
               "-addext", "subjectAltName=IP:127.0.0.3"});
    }
    // A free port can be taken between the probe and nginx's bind: try another then.
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = FreePort();
      Start(locations, default_ports);
      if (!ready_ && Stderr().find("Address already in use") == std::string::npos) return;
    }
  }
  ~Nginx() {
    if (proc_) {
      (void)proc_->KillGroup();
      (void)proc_->Wait(base::Background());
    }
  }
  bool Ready() const { return ready_; }

  void Start(const std::string& locations, bool default_ports) {
    if (proc_) {
      (void)proc_->KillGroup();
      (void)proc_->Wait(base::Background());
      proc_.reset();
    }
    const std::string d = dir_.Path();
    std::string tls_server;
    if (default_ports) {
      tls_server = "server { listen 127.0.0.3:80; listen 127.0.0.3:443 ssl; ssl_certificate " + dir_.Join("tls.crt") +
                   "; ssl_certificate_key " + dir_.Join("tls.key") + "; root " + root_ + "; " + locations + " }\n";
    }
    const std::string conf =
        "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid; error_log " + d +
        "/error.log;\nevents { worker_connections 128; }\nhttp {\n"
        "  log_format cred '$server_addr:$server_port $request_uri $status auth=\"$http_authorization\" "
        "cookie=\"$http_cookie\" token=\"$http_x_release_token\" inm=\"$http_if_none_match\"';\n"
        "  access_log " + d + "/access.log cred;\n"
        "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px; fastcgi_temp_path " + d +
        "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
        "  types { application/json json; text/plain txt; }\n  default_type application/octet-stream;\n"
        "  server { listen 127.0.0.1:" + std::to_string(port_) + "; listen 127.0.0.2:" + std::to_string(port_) +
        "; root " + root_ + "; " + locations + " }\n" + tls_server + "}\n";
    dir_.WriteFile("nginx.conf", conf);
    (void)base::WriteFile(dir_.Join("error.log"), "");
    base::SpawnOptions o;
    o.argv = {"nginx", "-p", d, "-c", dir_.Join("nginx.conf")};
    o.std_out = base::Stdio::Null();
    o.std_err = base::Stdio::OpenFile(dir_.Join("stderr.log"));
    auto p = base::Spawn(o);
    if (!p) return;
    proc_.emplace(std::move(*p));
    // Ready once a request is answered, or failed once nginx has exited.
    for (int i = 0; i < 600; ++i) {
      if (auto done = proc_->TryWait(); !done || *done) return;
      base::SpawnOptions c;
      c.argv = {"curl", "-s", "-o", "/dev/null", URL("/")};
      auto r = base::RunCommand(base::Background(), c, 1 << 16);
      if (r && r->status.Success()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::string Stderr() const { return dir_.ReadFile("stderr.log") + dir_.ReadFile("error.log"); }
  int Port() const { return port_; }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const {
    return base::Sprintf("http://%s:%d%s", host, port_, path);
  }
  std::string CAFile() const { return dir_.Join("tls.crt"); }
  // The access log: one line per request. nginx writes a request's line after its response has
  // gone out, so a client can read the log first; a fence request is sent, and once its line is
  // there so are those of every request answered before it. Fence lines are left out.
  std::string Log() const {
    const std::string fence = "/.log-fence-" + std::to_string(++fences_) + " ";
    base::SpawnOptions c;
    c.argv = {"curl", "-s", "-o", "/dev/null", URL(fence.substr(0, fence.size() - 1))};
    (void)base::RunCommand(base::Background(), c, 1 << 16);
    std::string log;
    for (int i = 0; i < 2000; ++i) {
      auto t = base::ReadFile(dir_.Join("access.log"), 64 << 20);
      log = t ? *t : std::string();
      if (log.find(fence) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out;
    for (std::size_t pos = 0; pos < log.size();) {
      std::size_t nl = log.find('\n', pos);
      nl = nl == std::string::npos ? log.size() : nl + 1;
      if (log.substr(pos, nl - pos).find(" /.log-fence-") == std::string::npos) {
        out.append(log, pos, nl - pos);
      }
      pos = nl;
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string root_;
  int port_ = 0;
  std::optional<base::Process> proc_;
  bool ready_ = false;
  mutable int fences_ = 0;
};

}  // namespace molvek::selfupdate::testing
