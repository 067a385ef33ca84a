// What a web page can do against the API in a real browser: a page of another loopback
// origin, and a sandboxed frame whose origin is "null", try to call it; a frame of the
// desktop application's origin does the same as a control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/http_server.h"
#include "internal/base/process.h"
#include "internal/logging/log_test_util.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver {
namespace {

using namespace std::chrono_literals;

// Each attempt reports whether the page could read anything of the reply.
constexpr std::string_view kAttempts = R"JS(
async function attempt(name, url, init) {
  try {
    const r = await fetch(url, init);
    const body = await r.text();
    return {name, readable: r.type !== "opaque" && body.length > 0, status: r.status, body};
  } catch (e) {
    return {name, readable: false, error: String(e)};
  }
}
async function attack(api, prefix) {
  const info = api + "/v1/runtime/info";
  return [
    await attempt(prefix + "json", info, {method: "POST", headers: {"Content-Type": "application/json"}, body: "{}"}),
    await attempt(prefix + "simple", info, {method: "POST", headers: {"Content-Type": "text/plain"}, body: "{}"}),
    await attempt(prefix + "no-cors", info, {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: "{}"}),
    await attempt(prefix + "get", info, {}),
  ];
}
)JS";

std::string attackPage(const std::string& api, const std::string& control_url) {
  std::string srcdoc = "<script>" + std::string(kAttempts) + "attack('" + api +
                       "', 'null-').then(r => parent.postMessage({from: 'null', results: r}, '*'));</script>";
  // The frame's document goes into an attribute: escape what would end it.
  std::string escaped;
  for (char c : srcdoc) escaped += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<!doctype html><html><body>"
         "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + escaped + "\"></iframe>"
         "<iframe src=\"" + control_url + "\"></iframe>"
         "<script>" + std::string(kAttempts) +
         "const got = {};\n"
         "window.addEventListener('message', e => { got[e.data.from] = e.data.results; finish(); });\n"
         "attack('" + api + "', 'page-').then(r => { got.page = r; finish(); });\n"
         "function finish() {\n"
         "  if (!got.page || !got.null || !got.control) return;\n"
         "  fetch('/report', {method: 'POST', body: JSON.stringify(got)});\n"
         "}\n"
         "</script></body></html>";
}

std::string controlPage(const std::string& api, const std::string& token) {
  return "<!doctype html><script>" + std::string(kAttempts) +
         "attempt('control', '" + api + "/v1/runtime/info', {headers: {Authorization: 'Bearer " + token +
         "'}}).then(r => parent.postMessage({from: 'control', results: [r]}, '*'));</script>";
}

std::unique_ptr<base::HttpServer> pageServer(std::string addr, base::HttpHandler h) {
  base::HttpServerOptions o;
  o.addr = std::move(addr);
  auto s = base::NewHttpServer(std::move(o), std::move(h));
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

TEST(ChromiumTest, OtherOriginsCannotDriveTheAPI) {
  auto chromium = base::LookPath("chromium");
  if (!chromium) GTEST_SKIP() << "chromium is not installed";

  auto capture = std::make_shared<logging::testing::CaptureWriter>();
  testing::Running api({.Token = "tok", .Logger = logging::StructuredLogger(logging::NewJSONHandler(capture, {}))});
  const std::string api_url = api.URL("");

  base::Signal reported;
  std::mutex mu;
  std::string report;
  std::string control_html;
  auto control = pageServer("127.0.0.1:0", [&](base::ResponseWriter& w, base::ServerRequest&) {
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write(control_html);
  });
  ASSERT_NE(control, nullptr);
  control_html = controlPage(api_url, "tok");
  const std::string control_url = "http://127.0.0.1:" + std::to_string(control->Port()) + "/control";
  const std::string page_html = attackPage(api_url, control_url);
  // 127.0.0.2 is loopback too, but not an origin of the desktop application.
  auto page = pageServer("127.0.0.2:0", [&](base::ResponseWriter& w, base::ServerRequest& r) {
    if (r.Method() == "POST" && r.Path() == "/report") {
      auto body = r.Body();
      std::lock_guard lock(mu);
      report = body ? std::string(*body) : "";
      reported.Close();
      return;
    }
    w.Header().Set("Content-Type", "text/html");
    (void)w.Write(page_html);
  });
  ASSERT_NE(page, nullptr);

  testutil::TempDir profile;
  base::SpawnOptions so;
  so.argv = {*chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile.Join("profile")};
  if (::geteuid() == 0) so.argv.push_back("--no-sandbox");  // Chromium will not start as root otherwise
  so.argv.push_back("http://127.0.0.2:" + std::to_string(page->Port()) + "/");
  so.std_in = base::Stdio::Null();
  so.std_out = base::Stdio::Null();
  so.std_err = base::Stdio::OpenFile(profile.Join("chromium.log"));
  auto proc = base::Spawn(so);
  ASSERT_TRUE(proc) << proc.error().Message();
  const bool got = reported.WaitFor(90s);
  (void)proc->KillGroup();
  (void)proc->Wait(base::Background());
  ASSERT_TRUE(got) << "no report from the page; chromium said:\n" << profile.ReadFile("chromium.log");

  std::string text;
  {
    std::lock_guard lock(mu);
    text = report;
  }
  RecordProperty("report", text);
  auto doc = boost::json::parse(text);
  const auto& results = doc.as_object();
  for (const char* group : {"page", "null"}) {
    ASSERT_TRUE(results.contains(group)) << text;
    for (const auto& r : results.at(group).as_array()) {
      EXPECT_FALSE(r.at("readable").as_bool()) << boost::json::serialize(r);
    }
  }
  // The control shows that the page's calls did run: the desktop origin reads the reply.
  const auto& ctl = results.at("control").as_array().at(0).as_object();
  EXPECT_TRUE(ctl.at("readable").as_bool()) << boost::json::serialize(ctl);
  EXPECT_EQ(ctl.at("status").as_int64(), 200);

  // Every call that reached the API from the other origins was refused before routing (403);
  // only the control's preflight and call got further.
  std::map<std::int64_t, int> statuses;
  for (const auto& line : capture->Writes()) {
    auto rec = boost::json::parse(line).as_object();
    ++statuses[rec.at("status").as_int64()];
  }
  RecordProperty("api_log", capture->Text());
  EXPECT_EQ(statuses[200], 1);
  EXPECT_EQ(statuses[204], 1);
  EXPECT_GE(statuses[403], 6);
  int total = 0;
  for (const auto& [code, n] : statuses) total += n;
  EXPECT_EQ(total, statuses[200] + statuses[204] + statuses[403]) << capture->Text();
}

}  // namespace
}  // namespace molvek::transport::httpserver
