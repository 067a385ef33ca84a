// A server of the package on a free loopback port, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/base/http_server.h"
#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver::testing {

// Records what a handler answers: the first status and the body.
class AnswerRecorder final : public base::ResponseWriter {
 public:
  base::HttpHeaders& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Status Write(std::string_view data) override {
    WriteHeader(200);
    body_ += data;
    return base::OkStatus();
  }
  base::Status Flush() override { return base::OkStatus(); }
  int StatusCode() const override { return status_; }
  // The status and the body, trimmed; RawAnswer keeps the body as written.
  std::string Answer() const { return std::to_string(status_) + " " + std::string(base::TrimSpace(body_)); }
  std::string RawAnswer() const { return std::to_string(status_) + " " + body_; }

 private:
  base::HttpHeaders headers_;
  int status_ = 0;
  std::string body_;
};


// A server on a free loopback port, served on a thread of its own until the fixture ends.
class Running {
 public:
  explicit Running(Options o, std::string mode = "local", engine::Options eo = {}) {
    eo.Mode = mode;
    eo.DataDir = dir_.Join("data");
    eng_ = engine::New(std::move(eo));
    o.Engine = eng_.get();
    auto l = Listen(o.Addr, false);
    EXPECT_TRUE(l) << l.error().Message();
    auto s = New(std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    port_ = l->Listener->Port();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    thread_ = std::jthread([this, ctx, listener = std::move(l->Listener)]() mutable {
      served_ = srv_->Serve(ctx, std::move(listener));
      done_.Close();
    });
  }
  ~Running() { Stop(); }

  void Stop() {
    cancel_();
    done_.Wait();
  }
  Server& srv() { return *srv_; }
  engine::Engine& eng() { return *eng_; }
  const testutil::TempDir& dir() const { return dir_; }
  std::uint16_t port() const { return port_; }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const base::Signal& done() const { return done_; }

  base::HttpResponse Do(std::string method, std::string_view path, base::HttpHeaders headers = {},
                        std::string body = {}) {
    auto res = client_.Do(base::Background(), Request(std::move(method), path, std::move(headers), std::move(body)));
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : base::HttpResponse{};
  }
  // A response read as it arrives; null (and a test failure) when it cannot be opened.
  std::unique_ptr<base::HttpStream> Open(std::string method, std::string_view path, base::HttpHeaders headers = {},
                                         std::string body = {}) {
    auto res = client_.Open(base::Background(), Request(std::move(method), path, std::move(headers), std::move(body)));
    EXPECT_TRUE(res) << res.error().Message();
    return res ? std::move(*res) : nullptr;
  }

 private:
  base::HttpRequest Request(std::string method, std::string_view path, base::HttpHeaders headers, std::string body) const {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = URL(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    return req;
  }

  testutil::TempDir dir_;
  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<Server> srv_;
  std::uint16_t port_ = 0;
  base::CancelFunc cancel_;
  base::Status served_;
  base::Signal done_;
  base::HttpClient client_;
  std::jthread thread_;
};

// Reads a server-sent stream one frame (the text up to and with its empty line) at a time.
class FrameReader {
 public:
  explicit FrameReader(base::HttpStream& s) : s_(s) {}
  // The next frame; nothing once the stream ended or failed.
  std::optional<std::string> Next() {
    for (;;) {
      if (const std::size_t end = buf_.find("\n\n"); end != std::string::npos) {
        std::string frame = buf_.substr(0, end + 2);
        buf_.erase(0, end + 2);
        return frame;
      }
      auto more = s_.ReadChunk(buf_);
      if (!more || !*more) return std::nullopt;
    }
  }

 private:
  base::HttpStream& s_;
  std::string buf_;
};

// A child process whose standard output the test reads as it comes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    base::SpawnOptions o;
    o.argv = std::move(argv);
    o.dir = MOLVEK_SOURCE_DIR;  // node_modules of the repository
    o.std_out = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (p) proc_.emplace(std::move(*p));
  }
  // Reads until the output holds text (true) or ends (false), for at most 30 s.
  bool ReadUntil(std::string_view text) {
    if (!proc_) return false;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    char buf[4096];
    while (out_.find(text) == std::string::npos) {
      auto n = proc_->Stdout()->Read(ctx, buf);
      if (!n || *n == 0) {
        cancel();
        return false;
      }
      out_.append(buf, *n);
    }
    cancel();
    return true;
  }
  const std::string& out() const { return out_; }

 private:
  std::optional<base::Process> proc_;
  std::string out_;
};

// A reply body that must be a JSON object; an empty object (and a test failure) otherwise.
inline boost::json::object Obj(std::string_view body) {
  auto v = base::ParseJSON(body);
  EXPECT_TRUE(v && v->is_object()) << body;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

inline base::HttpHeaders Bearer(std::string_view token) {
  base::HttpHeaders h;
  h.Set("Authorization", "Bearer " + std::string(token));
  h.Set("Content-Type", "application/json");
  return h;
}

// A local server whose token is kToken, and calls that carry it.
class TokenServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kToken = "tok";
  base::HttpResponse Call(std::string method, std::string_view path, std::string body = {}) {
    return r.Do(std::move(method), path, Bearer(kToken), std::move(body));
  }
  Running r{{.Token = std::string(kToken)}};
};

}  // namespace molvek::transport::httpserver::testing
