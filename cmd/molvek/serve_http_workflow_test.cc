// The workflow routes of a serve-http child, called with curl: the manager's answers and
// their statuses, a draft prepared on real node and cancelled, and a stateless child that
// has none of them.
#include <gtest/gtest.h>

#include <string>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/process.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kRun = "ffffffff-2222-4333-8444-555555555555";
// Used only by the prepare that is refused for its state_dir, so it stays apart from the run
// drafted under kRun.
constexpr std::string_view kRun2 = "ffffffff-2222-4333-8444-666666666666";

// "<status> <body>" of one curl call.
std::string curl(const ServedHTTP& s, const std::string& method, const std::string& path, const std::string& body) {
  auto bin = base::LookPath("curl");
  EXPECT_TRUE(bin) << "curl is not installed";
  // The empty string matches no expected start, so the calling case fails as well.
  if (!bin) return "";
  base::SpawnOptions o;
  // With -w curl prints the three-digit status right after the body, on the same output. There is
  // no -f, so the bodies of 4xx answers are kept for comparison.
  o.argv = {*bin, "-s", "-w", "%{http_code}", "-o", "-", "-X", method, "-H",
            "Authorization: Bearer " + std::string(kServedToken), "-H", "Content-Type: application/json"};
  // An empty body adds no data option at all, so such a POST really goes out without one;
  // --data-binary sends the text unchanged.
  if (!body.empty()) o.argv.insert(o.argv.end(), {"--data-binary", body});
  o.argv.push_back(s.url + path);
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r || r->out.size() < 3) return "";
  // Moves the status to the front: an output of "[]" followed by "200" becomes "200 []".
  return r->out.substr(r->out.size() - 3) + " " + r->out.substr(0, r->out.size() - 3);
}

TEST(MolvekServeHTTPWorkflowTest, RoutesOverCurl) {
  testutil::TempDir data;
  ServedHTTP s(data, {"--log-level", "warn"});
  ASSERT_FALSE(s.url.empty());
  // Inside the data folder, as the routes demand. Two cases below try to get past that: the data
  // path plus "-evil" shares its leading text but is a sibling, and state + "/../../x" climbs out
  // to a neighbour of the data folder. A plain comparison of leading text would let both through.
  const std::string state = data.Join("state");
  const std::string run = "/v1/workflows/" + std::string(kRun);
  // Put into the URL without escaping, so the temp folder's path must hold no character that is
  // special in a query.
  const std::string q = "?state_dir=" + state;
  // QuoteJSON adds the quotes around the folder, which is why its %s has none while the one for
  // run_id does.
  const std::string prepare = base::Sprintf(
      R"({"run_id":"%s","script":"return 1;","cwd":"/","state_dir":%s,"node_executable":"node",)"
      R"("capability_snapshot":{"scope_id":"s","revision":"r","capabilities":[]},"agent_params":{}})",
      kRun, base::QuoteJSON(state));
  // The order matters, as the cases share one child and one state folder. Looking up kRun must
  // give 404 before prepare creates it, and the list must show it afterwards. The first cancel
  // then answers true, the second false because the run is already stopped, and the effects cases
  // rely on that stopped draft.
  struct Case {
    std::string method, path, body, want;  // want: the start of "<status> <body>"
  } cases[] = {
      {"GET", "/v1/workflows/capabilities", "",
       R"(200 {"compiled_preview":true,"durable_journal":true,"http_api":true,"native_artifact_publish":true,"native_world_read":true,"runtime_owned":true,"schema_version":1,"sqlite_storage":true,"typescript_worker":true,"workflow_completion_policy":1,"workflow_delivery_recovery":1})"
       "\n"},
      {"GET", "/v1/workflows?state_dir=rel", "",
       R"(400 {"error":{"code":"invalid_request","message":"absolute state_dir required"}})"},
      {"GET", "/v1/workflows/x" + q, "",
       R"(400 {"error":{"code":"invalid_request","message":"absolute state_dir and UUID run_id required"}})"},
      {"GET", run + q, "", R"(404 {"error":{"code":"workflow_not_found","message":"workflow run not found"}})"},
      {"POST", "/v1/workflows/validate", R"({"script":"  ","node_executable":"node","cwd":"/"})",
       R"(400 {"error":{"code":"invalid_request","message":"invalid workflow script size"}})"},
      {"POST", "/v1/workflows/validate", R"({"script":"return 1;","cwd":"/"})",
       R"(400 {"error":{"code":"invalid_request","message":"node_executable required"}})"},
      {"POST", "/v1/workflows/validate", R"({"script":"const x: number = \"a\";","node_executable":"node","cwd":"/"})",
       R"(200 {"diagnostics":[{"code":2322,)"},
      {"POST", "/v1/workflows/prepare", prepare, R"(200 {"ok":true,"preview":{)"},
      {"GET", "/v1/workflows" + q, "", R"(200 [{"actors":[],)"},
      {"POST", run + "/permission", "", R"(400 {"error":{"code":"invalid_request","message":"invalid JSON body: )"},
      {"POST", run + "/cancel" + q, R"({"reason":"superseded"})", "200 {\"cancelled\":true,\"ok\":true}\n"},
      {"POST", run + "/cancel" + q, "", "200 {\"cancelled\":false,\"ok\":true}\n"},
      // A stopped draft has no uncertain effect to decide.
      {"GET", run + "/effects" + q, "", "200 []"},
      {"POST", run + "/effects/resolve", base::Sprintf(R"({"state_dir":%s,"effect_id":"e","decision":"confirm"})", base::QuoteJSON(state)),
       R"(404 {"error":{"code":"workflow_not_found","message":"workflow effect not found"}})"},
      {"POST", run + "/effects/resolve", base::Sprintf(R"({"state_dir":%s,"effect_id":"e","decision":"maybe"})", base::QuoteJSON(state)),
       R"(400 {"error":{"code":"invalid_request","message":"invalid effect decision: \"confirm\" or \"discard\" required"}})"},
      // State folders are made only inside the data folder (or a run's workspace).
      {"GET", "/v1/workflows?state_dir=" + data.Path() + "-evil", "", R"(400 {"error":{"code":"invalid_request","message":"invalid state_dir: )"},
      {"GET", "/v1/workflows?state_dir=" + state + "/../../x", "", R"(400 {"error":{"code":"invalid_request","message":"invalid state_dir: )"},
      {"GET", run + "/effects?state_dir=/tmp", "", R"(400 {"error":{"code":"invalid_request","message":"invalid state_dir: )"},
      {"POST", "/v1/workflows/prepare", base::Sprintf(R"({"run_id":"%s","script":"return 1;","cwd":"/nowhere","state_dir":"/var/tmp/x",)"
       R"("node_executable":"node","capability_snapshot":{"scope_id":"s","revision":"r","capabilities":[]},"agent_params":{}})", kRun2),
       R"(400 {"error":{"code":"invalid_request","message":"invalid state_dir: )"},
  };
  // Only the start is compared, since many bodies go on with text that varies or is long. A want
  // ending in a newline pins the body up to its end of line. A failing case does not stop the
  // later ones, so after a failed prepare expect the cases that need the draft to fail too.
  for (const Case& c : cases) {
    const std::string got = curl(s, c.method, c.path, c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << c.method << " " << c.path << ": " << got.substr(0, 300);
  }
  // Checked after the whole table: the reason from the first cancel is stored with the run, and
  // the second cancel, sent without a body, has not replaced it.
  EXPECT_NE(curl(s, "GET", run + q + "&decorate=false", "").find(R"("stopReason":"superseded")"), std::string::npos);
}

}  // namespace
}  // namespace molvek::cli
