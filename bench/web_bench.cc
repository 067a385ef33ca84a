// Outbound web access.
//
// BM_HTMLReader: parseHTMLLite plus the body's text content of a 1 MiB and a 4 MiB article
// page, in MB/s, and `ratio_vs_python`: how many times faster than Python's html.parser
// collecting the text of the same file, measured in the same run.
// BM_GuardedCall: one small GET through the guarded client (resolver, check, pinned
// connection, kept alive) against the same GET through the plain client, both to one
// loopback server; `ratio` is guarded over plain time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/base/http_client.h"
#include "internal/base/process.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/web/html_lite.h"
#include "internal/tools/web/ssrf_client.h"

namespace {

using namespace molvek;

// An article page with the usual furniture, repeated to the size asked for.
std::string Page(std::size_t size) {
  // The script body holds a bare < and a quoted closing div, which HTML treats as plain text until
  // the script's own end tag. A reader that took them for markup would build a different tree from
  // here on.
  const std::string head =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Tidal mills &amp; harbours</title>"
      "<style>body{margin:0}</style><script>var a = 1 < 2 && \"</div>\";</script></head><body>"
      "<header><nav><a href=/news>News</a> <a href=/sport>Sport</a> <a href=/culture>Culture</a></nav></header>"
      "<main><article>";
  // The p, li, tr, th and td elements are left open on purpose of shape, so each repeat makes the
  // reader supply implied end tags as well as decode entities and both quoted and unquoted text
  // runs.
  const std::string block =
      "<h2 class=\"section\">A long campaign</h2><p>The council of Port Ellin voted on Tuesday to restore the "
      "town&rsquo;s 18th-century <a href=\"/mill\" title=\"mill\">tidal mill</a>, ending a decade of debate over "
      "the derelict building on the harbour wall.<p>The &pound;2.4m project will repair the sluice gates, rebuild "
      "the undershot wheel and open the ground floor as a museum.<ul><li>2014: trust formed<li>2019: listed "
      "<li>2024: vote</ul><table><tr><th>Phase<th>Cost<tr><td>Gates<td>&pound;0.9m<tr><td>Wheel<td>1.5m</table>"
      "<div class=\"quote\"><span>&ldquo;We never doubted it,&rdquo;</span> <em>said its chair</em>.</div>\n";
  // Blocks are added only while the result stays below size, and the footer comes after that
  // check. The page therefore ends less than one block short of size or, at most, a footer's
  // length over it.
  std::string out = head;
  while (out.size() + block.size() < size) out += block;
  out += "</article></main><footer><p>&copy; 2024 The Coastal Courier</p></footer></body></html>";
  return out;
}

// Takes the page's path and the number of passes as arguments. Reading and decoding the file
// happen before the clock starts, and the only output is the mean seconds per pass, which
// PythonSeconds reads as one number.
constexpr const char* kPythonBaseline = R"(
import html.parser, sys, time
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
    def handle_data(self, d):
        self.parts.append(d)
src = open(sys.argv[1], encoding="utf-8").read()
n = int(sys.argv[2])
t = time.perf_counter()
for _ in range(n):
    p = P(); p.feed(src); p.close(); text = "".join(p.parts)
print((time.perf_counter() - t) / n)
)";

// Seconds per parse of Python's html.parser on the page.
double PythonSeconds(const std::string& page) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/molvek-web-bench-XXXXXX";
  const int fd = mkstemp(path);
  // Zero stands for "no measurement" and makes the reported ratio 0.
  if (fd < 0) return 0;
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << page;
  // Pages above 2 MiB get 2 passes and smaller ones 5, so the 4 MiB case does not dominate the run
  // while the 1 MiB case is still averaged.
  auto p = base::Spawn({.argv = {"python3", "-c", kPythonBaseline, path, page.size() > (2 << 20) ? "2" : "5"},
                        .std_out = base::Stdio::Pipe()});
  double seconds = 0;
  if (p) {
    auto out = p->Stdout()->ReadAll(base::Background(), 1 << 10);
    // atof gives 0 for text that is not a number, so a script that dies before printing also ends
    // as "no measurement".
    if (out) seconds = std::atof(out->c_str());
    (void)p->Wait(base::Background());
  }
  std::remove(path);
  return seconds;
}

void BM_HTMLReader(benchmark::State& state) {
  const std::string page = Page(static_cast<std::size_t>(state.range(0)) << 20);
  double ours = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    // A clock of its own is kept because the ratio needs plain seconds. It stops before doc goes
    // out of scope, so freeing the document counts in the benchmark's time but not in ours.
    const auto t0 = std::chrono::steady_clock::now();
    auto doc = tools::parseHTMLLite(page);
    std::string text = doc->textContent(doc->body());
    benchmark::DoNotOptimize(text);
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  // Runs after the timed loop, so starting Python adds nothing to the iteration time or the MB/s
  // figure.
  const double python = PythonSeconds(page);
  // Python's seconds per pass over our mean. With 0.05 s for Python and 1 s over 100 runs here,
  // that is 0.05 / 0.01 = 5 times faster.
  state.counters["ratio_vs_python"] = ours > 0 ? python / (ours / static_cast<double>(runs)) : 0;
}
BENCHMARK(BM_HTMLReader)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_GuardedCall(benchmark::State& state) {
  testutil::FakeHttpServer srv;
  srv.Reply("GET /x", testutil::FakeReply::Text(200, "ok"));
  const std::string port = std::to_string(srv.Port());
  // An IPv4-mapped IPv6 address: ten zero bytes, two 0xff bytes, then the four IPv4 bytes. It is a
  // public address, while the loopback address really dialled is not.
  const tools::IPAddr public_ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 34};
  // Both hooks capture locals by reference, so public_ip and port must be declared before the
  // client and outlive it. The dial hook ignores the address it is given and leads to the loopback
  // server.
  auto guarded = tools::NewSSRFSafeHTTPClient(
      {.LookupIPAddr = [&](const base::Context&, std::string_view) -> base::Result<std::vector<tools::IPAddr>> {
         return std::vector{public_ip};
       },
       .DialContext = [&](std::string_view) -> base::Result<std::string> { return "127.0.0.1:" + port; }});
  base::HttpClient plain;
  const base::Context ctx = base::Background();
  // Times one call from opening to the body being read; the stream is released after the time is
  // taken. A failed open or read leaves body different from "ok", so one comparison covers every
  // failure.
  auto once = [&](auto&& open) {
    const auto t0 = std::chrono::steady_clock::now();
    auto stream = open();
    std::string body;
    if (stream) (void)(*stream)->ReadAtMost(1 << 10, body);
    if (body != "ok") state.SkipWithError("call failed");
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  double us_guarded = 0, us_plain = 0;
  for (auto _ : state) {
    // The two calls alternate within each iteration, so a change in machine load falls on both
    // sides of the ratio.
    us_plain += once([&] { return plain.Open(ctx, base::HttpRequest("GET", srv.URL("/x"))); });
    us_guarded += once([&] { return guarded->Open(ctx, base::HttpRequest("GET", "http://site.example:" + port + "/x")); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["us_plain"] = us_plain / n;
  state.counters["us_guarded"] = us_guarded / n;
  state.counters["ratio"] = us_plain > 0 ? us_guarded / us_plain : 0;
}
// The time the library prints covers the plain and the guarded call together; the separate costs
// are in the counters.
BENCHMARK(BM_GuardedCall)->Unit(benchmark::kMicrosecond);

}  // namespace
