// The HTTP server alone, for whole-process load tests: serves an engine of the given mode on
// a free loopback port, prints "listening <addr>" and stops when standard input ends.
//
//   http_health_server <data-dir> [mode]
#include <iostream>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/engine/engine.h"
#include "internal/logging/writer.h"
#include "internal/transport/httpserver/server.h"

namespace hs = molvek::transport::httpserver;

namespace {
int fail(std::string_view text) {
  (void)molvek::logging::ProcessStderr()->Write(std::string(text) + "\n");
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fail("usage: http_health_server <data-dir> [mode]");
    return 2;
  }
  auto eng = molvek::engine::New({.Mode = argc > 2 ? argv[2] : "stateless", .DataDir = argv[1]});
  auto l = hs::Listen("127.0.0.1:0", false);
  if (!l) {
    return fail("error: " + l.error().Message());
  }
  // The benchmark measures the request path, not the token check of protected routes.
  auto srv = hs::New({.Engine = eng.get(), .DisableAuth = true});
  if (!srv) {
    return fail("error: " + srv.error().Message());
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
    return fail("error: " + served.error().Message());
  }
  return 0;
}
