// EnsureValidToken on the fresh-token path (no request), with 1 and 64 callers, against a
// plain mutex-guarded copy of a token snapshot. Compare the ns per call of the two at the same
// thread count for the ratio.
#include <benchmark/benchmark.h>

#include <mutex>

#include "internal/auth/manager.h"
#include "internal/base/http_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace {

using namespace molvek;

// An in-process stand-in for the gateway's token refresh: unsigned JWTs valid for a day.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<base::HttpServer> server;
  std::shared_ptr<auth::Manager> mgr;

  Fixture() {
    server = *base::NewHttpServer({.addr = "127.0.0.1:0"}, [](base::ResponseWriter& w, base::ServerRequest&) {
      const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                           .count();
      const std::string claims = R"({"sub":"u","exp":)" + std::to_string(exp) + "}";
      std::string b64;
      static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
      int val = 0, bits = -6;
      for (unsigned char c : claims) {
        val = (val << 8) + c;
        for (bits += 8; bits >= 0; bits -= 6) b64.push_back(tbl[(val >> bits) & 0x3F]);
      }
      if (bits > -6) b64.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(R"({"ok":true,"data":{"accessToken":"eyJhbGciOiJub25lIn0.)" + b64 +
                    R"(.","sessionToken":"s2","user":{"id":"u","email":"u@x.test"}}})");
    });
    auto keys = vault::NewDefaultKeyProvider(
        {.KeyDir = dir.Path(), .EnvLookup = [](std::string_view) { return std::string(); }});
    auto store = vault::NewStore(dir.Path() + "/auth.vault", "auth", "global", keys);
    (void)store->Set(base::Background(), auth::kSessionVaultKey,
                     R"({"version":4,"baseUrl":"http://)" + server->Addr() +
                         R"(","sessionToken":"s1","user":{"id":"u"},"currentTenant":null})");
    mgr = auth::NewManager({.UserDataDir = dir.Path(), .KeyProvider = keys});
    if (!mgr->EnsureValidToken(base::Background(), false)) std::abort();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_EnsureValidTokenFresh(benchmark::State& state) {
  auto& m = *F().mgr;
  for (auto _ : state) {
    auto t = m.EnsureValidToken(base::Background(), false);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_EnsureValidTokenFresh)->Threads(1)->Threads(64)->UseRealTime();

// The baseline: one snapshot behind a mutex, copied out on every call.
void BM_MutexGuardedCopy(benchmark::State& state) {
  static std::mutex mu;
  static const auth::TokenSnapshot snap = *F().mgr->EnsureValidToken(base::Background(), false);
  for (auto _ : state) {
    std::lock_guard lock(mu);
    auth::TokenSnapshot t = snap;
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_MutexGuardedCopy)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace
