// What the import review and agent package route tests share: a local server with a token and
// its own temporary folder, JSON posts, archives made by Python's zipfile or Debian zip, and
// a recorder for the error mappings.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/base/http_server.h"
#include "internal/base/path.h"
#include "internal/base/shell_word.h"
#include "internal/base/strings.h"
#include "internal/testutil/temp_dir.h"
#include "internal/transport/httpserver/server_test_util.h"

namespace molvek::transport::httpserver::testing {

struct Reply {
  int status = 0;
  boost::json::value body;
  std::string code() const {
    if (auto* o = body.if_object(); o && o->contains("error")) return std::string(body.at("error").at("code").as_string());
    return "";
  }
  std::string message() const { return std::string(body.at("error").at("message").as_string()); }
};

// A local server with the token "secret", TMPDIR pointed at a folder of the test's own.
class ImportRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's data folder first, so that it lies outside the temporary folder.
    srv_ = std::make_unique<Running>(Options{.Token = "secret"});
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
    agents_ = srv_->dir().Mkdir("data/agents");
  }
  void TearDown() override {
    srv_.reset();
    ::unsetenv("TMPDIR");
  }
  Reply Call(std::string method, std::string_view path, std::string body = {}, base::HttpHeaders headers = {}) {
    if (!headers.Has("Authorization")) headers.Set("Authorization", "Bearer secret");
    if (!body.empty() && !headers.Has("Content-Type")) headers.Set("Content-Type", "application/json");
    auto res = srv_->Do(std::move(method), path, std::move(headers), std::move(body));
    Reply r{.status = res.status, .body = nullptr};
    boost::system::error_code ec;
    r.body = boost::json::parse(res.body, ec);
    return r;
  }
  Reply Post(std::string_view path, const boost::json::value& body) {
    return Call("POST", path, boost::json::serialize(body));
  }
  // pick-dir of src and a low-risk analysis of its review; the review id ("" on failure).
  std::string PickDirAnalyzed(const std::string& src) {
    auto picked = Post("/v1/agents/import/pick-dir", boost::json::object{{"sourceDir", src}});
    EXPECT_EQ(picked.status, 200) << boost::json::serialize(picked.body);
    if (picked.status != 200) return "";
    const std::string id(picked.body.at("scan").at("reviewId").as_string());
    auto analyzed = Post("/v1/import-review/reviews/" + id + "/analyzed",
                         boost::json::object{{"kind", "agent"}, {"riskLevel", "low"}});
    EXPECT_EQ(analyzed.status, 200);
    return id;
  }
  Reply Materialize(const std::string& id, const std::string& dest) {
    return Post("/v1/import-review/reviews/" + id + "/materialize",
                boost::json::object{{"kind", "agent"}, {"destination", dest}});
  }
  // An archive of make_zip.py's case.
  std::string PyZip(std::string_view c) {
    const std::string out = tmp_.Join("in-" + std::string(c) + ".zip");
    Shell("python3 " + base::ShellWord(std::string(MOLVEK_SOURCE_DIR) + "/internal/importreview/testdata/make_zip.py") +
          " " + std::string(c) + " " + base::ShellWord(out));
    return out;
  }
  static void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
  // The snapshot and extraction folders left in the temporary folder.
  int Leftovers(std::string_view prefix = "wembra-") const {
    int n = 0;
    const auto listed = base::ReadDir(tmp_.Path());
    if (!listed) return -1;
    for (const auto& e : *listed) n += e.name.starts_with(prefix) ? 1 : 0;
    return n;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Running> srv_;
  std::string agents_;
};

}  // namespace molvek::transport::httpserver::testing
