// Web page extraction.
//
// BM_Extract: extractWebDocument of a 1 MiB and a 4 MiB article page (decoding, gate, removal,
// links, breaks, white space), in MB/s, and `ratio_vs_parse`: its time over that of the HTML
// reader's parse and text content alone on the same page, measured in the same run.
//
// BM_ExtractVsPythonHTMLParser: extraction of a 2 MiB article against Python's html.parser
// reading the same page (feed and text collection), each measured in a process of its own:
// `ratio` is our time over Python's, `peak_mib` and `python_peak_mib` the memory each took
// above its process's start.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "internal/tools/web/html_lite.h"
#include "internal/tools/web/web_extract.h"

namespace {

using namespace molvek;

// Article paragraphs with links, a list, boilerplate and a hidden block, to the size asked for.
std::string ArticlePage(std::size_t size) {
  std::string out =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Harbour notes</title></head><body>"
      "<nav><a href=/a>A</a> <a href=/b>B</a></nav><main><article><h1>Harbour notes</h1>";
  const std::string unit =
      "<p>The sluice gates were <a href=\"../gates#history\">rebuilt</a> in the spring, and the wheel\t\t "
      "turned again for visitors &amp; residents.</p>\n\n<ul><li>gates<li>wheel</ul>"
      "<div class=\"share-buttons\"><a href=/share>Share</a></div><p hidden>draft</p>\n";
  while (out.size() + unit.size() < size) out += unit;
  return out + "</article></main><footer>Courier</footer></body></html>";
}

double SecondsOf(const std::function<void()>& f, int n) {
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() / n;
}

void BM_Extract(benchmark::State& state) {
  const std::string page = ArticlePage(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto doc = tools::extractWebDocument(page, "text/html; charset=utf-8", "https://news.example/a/page");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  const double parse = SecondsOf([&] { auto doc = tools::parseHTMLLite(page);
    benchmark::DoNotOptimize(doc->textContent(doc->body())); }, 3);
  const double extract = SecondsOf(
      [&] { benchmark::DoNotOptimize(tools::extractWebDocument(page, "text/html", "https://news.example/a/page")); }, 3);
  state.counters["ratio_vs_parse"] = parse > 0 ? extract / parse : 0;
}
BENCHMARK(BM_Extract)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// Resident bytes now and at the peak of this process.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}
double PeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

// Runs f in a forked child: its seconds and the memory it took above the child's start.
std::pair<double, double> InChild(const std::function<void()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double before = ResidentMiB();
    const auto t = std::chrono::steady_clock::now();
    f();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    const double out[2] = {secs, PeakMiB() - before};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double in[2] = {0, 0};
  (void)!::read(fds[0], in, sizeof in);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {in[0], in[1]};
}

void BM_ExtractVsPythonHTMLParser(benchmark::State& state) {
  const std::string page = ArticlePage(std::size_t{2} << 20);
  char tmpl[] = "/tmp/molvek-web-bench-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  (void)!::write(fd, page.data(), page.size());
  ::close(fd);
  const std::string script =
      "import resource,sys,time\n"
      "from html.parser import HTMLParser\n"
      "class P(HTMLParser):\n"
      "  def __init__(s):\n    super().__init__(); s.parts=[]\n"
      "  def handle_data(s,d): s.parts.append(d)\n"
      "data=open(sys.argv[1],encoding='utf-8').read()\n"
      "base=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
      "t=time.perf_counter(); p=P(); p.feed(data); p.close(); text=''.join(p.parts)\n"
      "e=time.perf_counter()-t\n"
      "print(e, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss-base)/1024)\n";
  double ours = 0, ours_peak = 0, py = 0, py_peak = 0;
  for (auto _ : state) {
    std::tie(ours, ours_peak) = InChild([&] {
      benchmark::DoNotOptimize(tools::extractWebDocument(page, "text/html; charset=utf-8", "https://news.example/a"));
    });
    const std::string cmd = "python3 -c \"" + script + "\" " + tmpl;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      if (std::fscanf(p, "%lf %lf", &py, &py_peak) != 2) py = py_peak = 0;
      ::pclose(p);
    }
  }
  ::unlink(tmpl);
  state.counters["seconds"] = ours;
  state.counters["python_seconds"] = py;
  state.counters["ratio"] = py > 0 ? ours / py : 0;
  state.counters["peak_mib"] = ours_peak;
  state.counters["python_peak_mib"] = py_peak;
}
BENCHMARK(BM_ExtractVsPythonHTMLParser)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
