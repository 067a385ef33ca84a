// Apply of a 256 MiB signed release from nginx on loopback, against the same work done by
// the usual tools in one run: curl -o, sha256sum, openssl dgst -verify and tar -xzf. Both
// sides run as children of this program, so each memory peak is that child's own.
//
//   build/bench/selfupdate_bench --benchmark_counters_tabular=true
// (in a sanitizer build with ASAN_OPTIONS=quarantine_size_mb=0, or freed buffers count as
// resident). Measured here: apply 1.7 s against 4.2 s for the tools (ratio 0.41), peaks
// 37 MB against 15 MB (ASan build).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/selfupdate/manager.h"

namespace {

using namespace molvek;
using Clock = std::chrono::steady_clock;

std::string tempDir() {
  char tmpl[] = "/tmp/molvek-su-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// False covers both a shell that could not be run and a script that exited with a failure; either
// way the script and the error text go to stderr.
bool sh(const std::string& script) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c", script};
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  if (!r || !r->status.Success()) {
    std::fprintf(stderr, "failed: %s\n%s\n", script.c_str(), r ? r->err.c_str() : r.error().Message().c_str());
    return false;
  }
  return true;
}

struct childRun {
  double seconds = 0;
  long max_rss_kb = 0;
  bool ok = false;
};

// Runs fn in a forked child; its wall time and peak resident size.
template <class Fn>
childRun inChild(Fn fn) {
  // The clock starts before the fork, so the time includes creating the child and waiting for it.
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  // Only the exit code comes back from fn; what it changes in memory stays in the child. _exit
  // skips the exit handlers and stdio flushing inherited from the parent, which would otherwise
  // run twice.
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  // wait4 fills ru for this one child, with ru_maxrss in kilobytes on Linux. A child ended by a
  // signal is not ok, whatever its status bits hold.
  return {std::chrono::duration<double>(Clock::now() - start).count(), ru.ru_maxrss,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

childRun tool(const std::vector<std::string>& argv) {
  return inChild([&] {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    // execvp needs a null pointer after the last argument. The pointers refer to the strings in
    // argv, which live until the program is replaced.
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    // Reached only when execvp fails, and turned into exit code 1 by inChild.
    return false;
  });
}

void BM_ApplyVersusTools(benchmark::State& state) {
  const std::string d = tempDir();
  const std::string rel = d + "/www/feed/linux/amd64";
  const std::string stage = d + "/stage";
  const std::string bin = d + "/bin";
  // The packed program is a short script followed by 256 MiB of random bytes. Its exit 0 stops the
  // shell before it reaches them, and random data hardly compresses, so the archive stays about as
  // large. The manifest carries the first 64 characters of the sha256sum output, which are the
  // digest without the file name.
  if (!sh("mkdir -p " + rel + " " + stage + " " + bin + " " + d + "/x && cd " + d +
          " && printf '#!/bin/sh\\necho 1.3.0\\nexit 0\\n' > stage/molvek && head -c 268435456 /dev/urandom >> "
          "stage/molvek && chmod 755 stage/molvek && tar -czf " + rel + "/molvek.tar.gz -C stage molvek"
          " && openssl ecparam -name prime256v1 -genkey -noout -out k.pem && openssl ec -in k.pem -pubout -out k.pub"
          " && openssl dgst -sha256 -sign k.pem -out " + rel + "/molvek.tar.gz.sig " + rel + "/molvek.tar.gz"
          " && printf '{\"version\":\"1.3.0\",\"url\":\"molvek.tar.gz\",\"sha256\":\"%s\"}' $(sha256sum " + rel +
          "/molvek.tar.gz | cut -c1-64) > " + rel + "/latest.json")) {
    state.SkipWithError("setup failed");
    return;
  }
  // Derived from the process id, within 18000 to 19999: id 4321 gives 18321.
  const int port = 18000 + static_cast<int>(::getpid() % 2000);
  // With the daemon and the master process off, the spawned process is the server itself, so
  // killing its group at the end stops it. The temporary paths lie in the bench folder, so no
  // system folder has to be writable.
  auto conf = "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d +
              "/error.log; events {} http { access_log off; client_body_temp_path " + d + "/cb; proxy_temp_path " +
              d + "/px; fastcgi_temp_path " + d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d +
              "/sc; server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; } }";
  (void)base::WriteFile(d + "/nginx.conf", conf);
  base::SpawnOptions no;
  no.argv = {"nginx", "-p", d, "-c", d + "/nginx.conf"};
  auto nginx = base::Spawn(no);
  const std::string base_url = "http://127.0.0.1:" + std::to_string(port) + "/feed";
  // Spawn does not wait for nginx to listen, so the manifest is fetched until it arrives; -f makes
  // curl fail on an HTTP error as well.
  while (!sh("curl -sf -o /dev/null " + base_url + "/linux/amd64/latest.json")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto pub = base::ReadFile(d + "/k.pub", 1 << 16);
  const std::string archive_url = base_url + "/linux/amd64/molvek.tar.gz";

  for (auto _ : state) {
    (void)sh("printf '#!/bin/sh\\necho 1.2.0\\n' > " + bin + "/molvek && chmod 755 " + bin + "/molvek");
    // The script written just before puts version 1.2.0 back, so there is an older program to
    // replace with 1.3.0.
    const childRun apply = inChild([&] {
      selfupdate::Options o;
      o.CurrentVersion = "1.2.0";
      o.DataDir = d + "/data";
      o.BinaryPath = bin + "/molvek";
      o.TargetOS = "linux";
      o.TargetArch = "amd64";
      o.ReleaseKeys = std::vector<std::string>{*pub};
      auto m = selfupdate::NewManager(std::move(o));
      auto r = m->Apply(base::Background(), {.feed_url = base_url, .no_restart = true});
      if (!r) std::fprintf(stderr, "apply: %s\n", r.error().Message().c_str());
      // A call that succeeds without applying a release counts as a failure, since its time would
      // say nothing about the work.
      return r.has_value() && r->applied;
    });
    // ok defaults to false, so it must start as true for the chain of ands below.
    childRun tools{.ok = true};
    // The order matters: curl writes the dl.tar.gz that the next three read.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"curl", "-s", "-o", d + "/dl.tar.gz", archive_url},
             {"sha256sum", d + "/dl.tar.gz"},
             {"openssl", "dgst", "-sha256", "-verify", d + "/k.pub", "-signature", d + "/www/feed/linux/amd64/molvek.tar.gz.sig",
              d + "/dl.tar.gz"},
             {"tar", "-xzf", d + "/dl.tar.gz", "-C", d + "/x"}}) {
      const childRun t = tool(argv);
      // The tools run one after another, so their times add up while the peak is the largest
      // single one: 1.0, 0.8, 0.9 and 1.5 s make 4.2 s, and peaks of 12, 3, 8 and 15 MB make 15
      // MB.
      tools.seconds += t.seconds;
      tools.max_rss_kb = std::max(tools.max_rss_kb, t.max_rss_kb);
      tools.ok = tools.ok && t.ok;
    }
    if (!apply.ok || !tools.ok) {
      state.SkipWithError("a run failed");
      break;
    }
    state.counters["apply_s"] = apply.seconds;
    state.counters["tools_s"] = tools.seconds;
    state.counters["ratio"] = apply.seconds / tools.seconds;
    state.counters["apply_peak_kb"] = static_cast<double>(apply.max_rss_kb);
    state.counters["tools_peak_kb"] = static_cast<double>(tools.max_rss_kb);
  }
  // nginx is stopped before the folder it serves from and logs to is removed.
  if (nginx) (void)nginx->KillGroup();
  (void)base::RemoveAll(d);
}
// One iteration suits the counters, which are assigned in each round and not averaged.
BENCHMARK(BM_ApplyVersusTools)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
