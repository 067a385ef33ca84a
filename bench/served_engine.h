// A local engine over a data folder with its HTTP server on a loopback port (no token), served
// on a thread of its own until the end, when the folder is removed; for the route benchmarks.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server.h"

namespace molvek::bench {

struct ServedEngine {
  explicit ServedEngine(std::string data_dir) : data(std::move(data_dir)) {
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
  ~ServedEngine() {
    if (serving.joinable()) cancel();
    if (serving.joinable()) serving.join();
    (void)eng->Close(base::Background());
    (void)base::RemoveAll(data);
  }
  std::string data;
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<transport::httpserver::Server> srv;  // none when it did not start
  std::string base_url;
  base::CancelFunc cancel;
  std::jthread serving;
};

}  // namespace molvek::bench
