// A server of the package on a free loopback port, for the package's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/http_client.h"
#include "internal/base/signal.h"
#include "internal/engine/engine.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::transport::httpserver::testing {

// A server on a free loopback port, served on a thread of its own until the fixture ends.
class Running {
 public:
  explicit Running(Options o, std::string mode = "local") {
    eng_ = engine::New({.Mode = mode, .DataDir = dir_.Join("data")});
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
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  const base::Signal& done() const { return done_; }

  base::HttpResponse Do(std::string method, std::string_view path, base::HttpHeaders headers = {},
                        std::string body = {}) {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = URL(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto res = client_.Do(base::Background(), req);
    EXPECT_TRUE(res) << res.error().Message();
    return res ? *res : base::HttpResponse{};
  }

 private:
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

}  // namespace molvek::transport::httpserver::testing
