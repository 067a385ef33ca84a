// ActiveMCPSpecs on a warm connector cache (no request: cached list, fresh token) with 1 and
// with 500 connected connectors. Compare the two times for the ratio: the work should grow with
// the number of connectors, nothing more (sorting, URL checks and one spec each).
#include <benchmark/benchmark.h>

#include <map>

#include "internal/auth/manager.h"
#include "internal/base/http_server.h"
#include "internal/connector/manager.h"
#include "internal/testutil/temp_dir.h"
#include "internal/vault/vault.h"

namespace {

using namespace molvek;

// Encodes base64url without padding. bits is the number of bits waiting in val less 6, so a
// character is due whenever it reaches 0 or more. For "{" (123) it becomes 2, which emits 123 >> 2
// = 30, "e", and leaves -4.
std::string b64url(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int val = 0, bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    for (bits += 8; bits >= 0; bits -= 6) out.push_back(tbl[(val >> bits) & 0x3F]);
  }
  // Left-over bits are filled up with zeros on the right: after "{" this gives index 48, "w", so
  // the result is "ew". Input whose length is a multiple of 3 ends at -6 and needs no such
  // character.
  if (bits > -6) out.push_back(tbl[((val << 8) >> (bits + 8)) & 0x3F]);
  return out;
}

// An in-process stand-in for the gateway's token refresh and the connector API.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<base::HttpServer> server;
  std::shared_ptr<auth::Manager> am;
  std::shared_ptr<connector::Manager> cm;

  explicit Fixture(int n) {
    std::string list = R"({"ok":true,"data":{"space":null,"connectors":[)";
    for (int i = 0; i < n; ++i) {
      if (i > 0) list += ",";
      // Each connector has its own id and path, but the keys repeat after seven, so 500 connectors
      // share key0 to key6.
      list += R"({"id":"inst-)" + std::to_string(i) + R"(","connectorKey":"key)" + std::to_string(i % 7) +
              R"(","status":"connected","mcpPath":"/v1/connectors/inst-)" + std::to_string(i) +
              R"(/mcp","policy":{"allowedTools":["a","b"],"deniedTools":["c"]}})";
    }
    list += "]}}";
    // Port 0 lets the system choose a free port, which Addr() reports below. The handler keeps its
    // own copy of list, as the constructor's local is gone when later requests arrive.
    server = *base::NewHttpServer({.addr = "127.0.0.1:0"}, [list](base::ResponseWriter& w, base::ServerRequest& r) {
      w.Header().Set("Content-Type", "application/json");
      if (r.Path() == "/v1/connectors") {
        (void)w.Write(list);
        return;
      }
      if (r.Path() == "/v1/connectors/catalog") {
        (void)w.Write(R"({"ok":true,"data":{"items":[]}})");
        return;
      }
      // Any other path gets the token answer. The expiry lies 24 hours ahead of the request, so
      // the token stays fresh during the benchmark.
      const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                           .count();
      (void)w.Write(R"({"ok":true,"data":{"accessToken":"eyJhbGciOiJub25lIn0.)" +
                    b64url(R"({"sub":"u","exp":)" + std::to_string(exp) + "}") +
                    R"(.","sessionToken":"s2","user":{"id":"u","email":"u@x.test"}}})");
    });
    // The lookup ignores the name it is given and doesn't consult the real environment.
    auto keys = vault::NewDefaultKeyProvider({.KeyDir = dir.Path(), .EnvLookup = [](std::string_view) { return std::string(); }});
    // The session is stored before the auth manager asks for a token, with the same folder and key
    // provider the manager gets. Its baseUrl needs the server's address, so the server must be
    // running by now.
    auto store = vault::NewStore(dir.Path() + "/auth.vault", "auth", "global", keys);
    (void)store->Set(base::Background(), auth::kSessionVaultKey,
                     R"({"version":4,"baseUrl":"http://)" + server->Addr() +
                         R"(","sessionToken":"s1","user":{"id":"u"},"currentTenant":null})");
    am = auth::NewManager({.UserDataDir = dir.Path(), .KeyProvider = keys});
    if (!am->EnsureValidToken(base::Background(), false)) std::abort();
    cm = connector::NewManager({.AuthManager = am, .CacheTTL = std::chrono::hours(1)});
    // This first call fills the cache for the timed ones and checks that all n connectors yield a
    // spec; with fewer, the time per connector would be wrong.
    if (cm->ActiveMCPSpecs(base::Background()).size() != static_cast<std::size_t>(n)) std::abort();
  }
};

Fixture& F(int n) {
  // Kept to the end of the process: its servers outlive the static objects they rely on.
  static auto* fixtures = new std::map<int, std::unique_ptr<Fixture>>();
  auto& f = (*fixtures)[n];
  // Built once for each n and then reused, because the library may call a benchmark function
  // several times while it settles the number of iterations.
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

void BM_ActiveMCPSpecsWarm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The fixture is set up here, before the loop, so its requests aren't timed.
  auto& cm = *F(n).cm;
  for (auto _ : state) {
    auto specs = cm.ActiveMCPSpecs(base::Background());
    benchmark::DoNotOptimize(specs);
  }
  state.counters["connectors"] = n;
  // The inverted rate is time divided by connectors and iterations, thus seconds per connector:
  // 250 µs a call with 500 connectors gives 0.5 µs. Similar values for 1 and 500 would mean linear
  // growth.
  state.counters["per_connector"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ActiveMCPSpecsWarm)->Arg(1)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
