// The HTTP server alone, for whole-process load tests: serves an engine of the given mode on
// a free loopback port, prints "listening <addr>" and stops when standard input ends.
//
//   http_health_server <data-dir> [mode]
#include <iostream>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/engine/engine.h"
#include "internal/transport/httpserver/server.h"

namespace hs = molvek::transport::httpserver;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_health_server <data-dir> [mode]\n";
    return 2;
  }
  auto eng = molvek::engine::New({.Mode = argc > 2 ? argv[2] : "stateless", .DataDir = argv[1]});
  auto l = hs::Listen("127.0.0.1:0", false);
  if (!l) {
    std::cerr << "error: " << l.error().Message() << "\n";
    return 1;
  }
  // The benchmark measures the request path, not the token check of protected routes.
  auto srv = hs::New({.Engine = eng.get(), .DisableAuth = true});
  if (!srv) {
    std::cerr << "error: " << srv.error().Message() << "\n";
    return 1;
  }
  std::cout << "listening " << l->Listener->Addr() << std::endl;
  auto [ctx, cancel] = molvek::base::WithCancel(molvek::base::Background());
  molvek::base::Status served;
  std::jthread serving([&, ctx = ctx, listener = std::move(l->Listener)]() mutable {
    served = (*srv)->Serve(ctx, std::move(listener));
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  cancel();
  serving.join();
  if (!served) {
    std::cerr << "error: " << served.error().Message() << "\n";
    return 1;
  }
  return 0;
}
