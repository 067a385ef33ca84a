// An engine over a data folder and its HTTP server on a loopback port (no token), for the
// benchmarks of the HTTP routes.
//
//   bench::ServedHTTP s("/tmp/molvek-x-bench", /*remove_data=*/true);
//   client.Do(ctx, base::HttpRequest("GET", s.base_url + "/v1/bots", ""));
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::bench {

struct ServedHTTP {
  explicit ServedHTTP(std::string data_dir, bool remove_data = false)
      : data(std::move(data_dir)), remove(remove_data) {
    namespace hs = molvek::transport::httpserver;
    eng = engine::New({.Mode = "local", .DataDir = data});
    auto l = hs::Listen("127.0.0.1:0", false);
    auto s = hs::New({.Engine = eng.get(), .SkipEngineClose = true, .DisableAuth = true});
    if (!l || !s) return;
    srv = std::move(*s);
    base_url = "http://" + l->Listener->Addr();
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    cancel = cancel_fn;
    serving = std::jthread([this, c = c, listener = std::move(l->Listener)]() mutable {
      (void)srv->Serve(c, std::move(listener));
    });
  }
  ~ServedHTTP() {
    if (serving.joinable()) cancel();
    if (serving.joinable()) serving.join();
    (void)eng->Close(base::Background());
    if (remove) (void)base::RemoveAll(data);
  }
  std::string data;
  bool remove = false;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<transport::httpserver::Server> srv;
  std::string base_url;
  base::CancelFunc cancel;
  std::jthread serving;
};

}  // namespace molvek::bench
