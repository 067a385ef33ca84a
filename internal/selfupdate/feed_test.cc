// The update check against a real feed: nginx on loopback serving both layouts.
#include <gtest/gtest.h>

#include <string>

#include "internal/base/strings.h"
#include "internal/selfupdate/manager.h"
#include "internal/selfupdate/release_fixture_test_util.h"

namespace molvek::selfupdate {
namespace {

using testing::Nginx;

// Lines of the access log that contain needle.
std::vector<std::string> LogLines(const Nginx& n, std::string_view needle) {
  std::vector<std::string> out;
  const std::string log = n.Log();
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) nl = log.size();
    std::string line = log.substr(pos, nl - pos);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

class FeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sha_ = std::string(64, 'a');
    const std::string m130 = R"({"version":"v1.3.0","channel":"stable","url":"molvek-1.3.0.tar.gz","sha256":")" + sha_ + "\"}";
    root_.WriteFile("feed/linux/amd64/latest.json", m130);
    root_.WriteFile("feed/dev/linux/amd64/dev.json",
                    R"({"version":"1.4.0-rc.1","url":"https://cdn.example/x.tar.gz","sha256":")" + sha_ + "\"}");
    root_.WriteFile("big/linux/amd64/latest.json", R"({"version":"1.3.0","pad":")" + std::string(1 << 20, 'p') +
                                                       R"(","url":"x.tar.gz","sha256":")" + sha_ + "\"}");
    const std::string gl = "api/v4/projects/7/packages/generic/molvek";
    root_.WriteFile(gl + "/latest/VERSION", "v1.3.0\n");
    root_.WriteFile(gl + "/1.3.0/SHA256SUMS",
                    std::string(64, 'b') + "  molvek-1.3.0-linux-arm64.tar.gz\n" + sha_ + " *dist/molvek-1.3.0-linux-amd64.tar.gz\n");
    gitlab_ = gl;
  }

  std::unique_ptr<Manager> Make(const std::string& feed, std::string auth = "X-Release-Token: s3cret",
                                std::string ca = {}) {
    config::AutoUpdateConfig cfg;
    cfg.FeedURL = feed;
    cfg.AuthHeader = std::move(auth);
    auto tmpl = std::make_shared<HTTPClientTemplate>();
    tmpl->CAFile = std::move(ca);
    return NewManager({.CurrentVersion = "1.2.0", .DataDir = data_.Path(), .Config = cfg, .HTTPClient = tmpl,
                       .TargetOS = "linux", .TargetArch = "amd64", .ReleaseKeys = std::vector<std::string>{}});
  }

  testutil::TempDir root_;
  testutil::TempDir data_;
  std::string sha_;
  std::string gitlab_;
};

std::string nginxLocations() {
  return "location = /always304/linux/amd64/latest.json { return 304; } "
         "location /loop/ { return 302 /loop/; } "
         "location /ZDP41/ { return 302 /cdn/ZDP41/x/; } "
         "location /cdn/ { return 302 /cdn/ZDP41/x/; } "
         "location /hop/ { return 302 http://127.0.0.2:$server_port/feed/linux/amd64/latest.json; } "
         "location /tohttp/ { return 302 http://127.0.0.3/feed/linux/amd64/latest.json; } "
         "location /tohttps/ { return 302 https://127.0.0.3/feed/linux/amd64/latest.json; } ";
}

TEST_F(FeedTest, JsonLayoutWithETagCacheAndBothChannels) {
  Nginx nginx(root_.Path(), nginxLocations());
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  auto m = Make(nginx.URL("/feed/"));

  auto first = m->Check(base::Background());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->update_available);
  EXPECT_FALSE(first->not_modified);
  EXPECT_EQ(first->latest_version, "1.3.0");
  ASSERT_TRUE(first->manifest);
  EXPECT_EQ(first->manifest->url, nginx.URL("/feed/linux/amd64/molvek-1.3.0.tar.gz"));
  EXPECT_EQ(first->manifest->arch, "amd64");

  auto second = m->Check(base::Background());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->not_modified);
  ASSERT_TRUE(second->manifest);
  EXPECT_EQ(second->manifest->version, "1.3.0");
  auto lines = LogLines(nginx, "/feed/linux/amd64/latest.json");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" 200 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("inm=\"-\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" 304 "), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("inm=\"-\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("token=\"s3cret\""), std::string::npos) << lines[1];

  auto dev = m->CheckWithOptions(base::Background(), {.Channel = "DEV"});
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->latest_version, "1.4.0-rc.1");
  EXPECT_EQ(dev->manifest->channel, "stable");  // blank in the manifest: the configured channel
  EXPECT_EQ(LogLines(nginx, "/feed/dev/linux/amd64/dev.json").size(), 1u);

  const std::size_t before = nginx.Log().size();
  auto beta = m->CheckWithOptions(base::Background(), {.Channel = "beta"});
  ASSERT_FALSE(beta);
  EXPECT_EQ(beta.error().Message(), R"(invalid auto_update channel "beta": expected "stable" or "dev")");
  EXPECT_EQ(nginx.Log().size(), before);

  // Failures leave the cache as it was.
  auto missing = m->CheckWithOptions(base::Background(), {.FeedURL = nginx.URL("/nothing")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errHTTPNotFound()));
  EXPECT_EQ(missing.error().Message(),
            "fetch manifest " + nginx.URL("/nothing/linux/amd64/latest.json") + ": HTTP 404: not found");
  EXPECT_EQ(m->Status().last_check->latest_version, "1.4.0-rc.1");

  auto fresh = Make(nginx.URL("/always304"));
  auto no_cache = fresh->Check(base::Background());
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error().Message(), "received HTTP 304 without cached manifest");

  auto big = Make(nginx.URL("/big"))->Check(base::Background());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("parse manifest JSON: ")) << big.error().Message();
}

TEST_F(FeedTest, GenericPackageLayoutFallsBackFromDevToLatest) {
  Nginx nginx(root_.Path(), nginxLocations());
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  const std::string feed = nginx.URL("/" + gitlab_);
  auto m = Make(feed);
  auto dev = m->CheckWithOptions(base::Background(), {.Channel = "dev"});
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->latest_version, "1.3.0");
  ASSERT_TRUE(dev->manifest);
  EXPECT_EQ(dev->manifest->channel, "dev");
  EXPECT_EQ(dev->manifest->sha256, sha_);
  EXPECT_EQ(dev->manifest->filename, "molvek-1.3.0-linux-amd64.tar.gz");
  EXPECT_EQ(dev->manifest->url, feed + "/1.3.0/molvek-1.3.0-linux-amd64.tar.gz");
  EXPECT_EQ(LogLines(nginx, "/dev/VERSION").size(), 1u);

  // The ETag of latest/VERSION makes the next dev check conditional there.
  auto again = m->CheckWithOptions(base::Background(), {.Channel = "dev"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->not_modified);
  EXPECT_EQ(LogLines(nginx, "/1.3.0/SHA256SUMS").size(), 1u);

  auto other_arch = NewManager({.CurrentVersion = "1.2.0", .Config = {.FeedURL = feed}, .TargetOS = "linux",
                                .TargetArch = "riscv64", .ReleaseKeys = std::vector<std::string>{}});
  auto none = other_arch->Check(base::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "SHA256SUMS missing entry for molvek-1.3.0-linux-riscv64.tar.gz");
}

TEST_F(FeedTest, CredentialsStayWithTheFeedOrigin) {
  Nginx nginx(root_.Path(), nginxLocations());
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  // A redirect to another host reaches it without the header or Authorization.
  for (const std::string auth : {"X-Release-Token: s3cret", "Bearer tok"}) {
    auto hop = Make(nginx.URL("/hop"), auth)->Check(base::Background());
    ASSERT_TRUE(hop) << hop.error().Message();
  }
  auto first = LogLines(nginx, "127.0.0.1:" + std::to_string(nginx.Port()) + " /hop/");
  auto second = LogLines(nginx, "127.0.0.2:" + std::to_string(nginx.Port()) + " /feed/");
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(first[0].find("token=\"s3cret\""), std::string::npos) << first[0];
  EXPECT_NE(first[1].find("auth=\"Bearer tok\""), std::string::npos) << first[1];
  for (const auto& l : second) {
    EXPECT_NE(l.find("auth=\"-\" cookie=\"-\" token=\"-\""), std::string::npos) << l;
  }
  // An override feed of another origin gets no credentials at all.
  auto over = Make(nginx.URL("/feed"))->CheckWithOptions(base::Background(),
                                                         {.FeedURL = nginx.URL("/feed", "127.0.0.2")});
  ASSERT_TRUE(over) << over.error().Message();
  auto third = LogLines(nginx, "127.0.0.2:" + std::to_string(nginx.Port()) + " /feed/");
  ASSERT_EQ(third.size(), 3u);
  EXPECT_NE(third[2].find("token=\"-\""), std::string::npos) << third[2];

  auto loop = Make(nginx.URL("/loop"))->Check(base::Background());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "fetch manifest " + nginx.URL("/loop/linux/amd64/latest.json") + ": GET " +
                                        nginx.URL("/loop/") + ": stopped after 10 redirects");
  EXPECT_EQ(LogLines(nginx, " /loop/").size(), 10u);
}

// A short token in the feed's path shows nowhere about the check: not in its error, where the
// redirects' Locations repeat it, nor in the status.
TEST_F(FeedTest, TheFeedsPathTokenShowsNowhere) {
  Nginx nginx(root_.Path(), nginxLocations());
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  auto m = Make(nginx.URL("/ZDP41"));
  auto check = m->Check(base::Background());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "fetch manifest " + nginx.URL("/***/linux/amd64/latest.json") + ": GET " +
                                         nginx.URL("/cdn/***/x/") + ": stopped after 10 redirects");
  EXPECT_EQ(m->Status().config.FeedURL, nginx.URL("/***"));
}

TEST_F(FeedTest, CredentialsAcrossSchemesOnTheDefaultPorts) {
  Nginx nginx(root_.Path(), nginxLocations(), /*default_ports=*/true);
  if (!nginx.Ready() && nginx.Stderr().find("127.0.0.3") != std::string::npos) {
    GTEST_SKIP() << "ports 80 and 443 of 127.0.0.3 unavailable: " << nginx.Stderr();
  }
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  // https -> http on the same host drops them; http -> https keeps them.
  auto down = Make("https://127.0.0.3/tohttp", "X-Release-Token: s3cret", nginx.CAFile())->Check(base::Background());
  ASSERT_TRUE(down) << down.error().Message();
  auto up = Make("http://127.0.0.3/tohttps", "Bearer tok", nginx.CAFile())->Check(base::Background());
  ASSERT_TRUE(up) << up.error().Message();
  auto lines = LogLines(nginx, "127.0.0.3:");
  ASSERT_EQ(lines.size(), 4u) << nginx.Log();
  EXPECT_NE(lines[0].find("127.0.0.3:443 /tohttp/"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("token=\"s3cret\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("127.0.0.3:80 /feed/"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("token=\"-\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("127.0.0.3:80 /tohttps/"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find("127.0.0.3:443 /feed/"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("auth=\"Bearer tok\""), std::string::npos) << lines[3];

  // Without the certificate's authority the https feed is refused.
  auto untrusted = Make("https://127.0.0.3/feed")->Check(base::Background());
  EXPECT_FALSE(untrusted);
}

}  // namespace
}  // namespace molvek::selfupdate

namespace molvek::selfupdate {
namespace {

// What a feed URL shows in errors and the status: no userinfo, no query value, no fragment.
TEST(FeedURLRedaction, UserinfoAndQueryValues) {
  struct row {
    const char* in;
    const char* want;
  };
  for (const row& r : {
           row{"https://updates.example/feed.json", "https://updates.example/feed.json"},
           row{"https://u:p@updates.example/feed.json", "https://***@updates.example/feed.json"},
           row{"https://updates.example/f.json?token=abc123&channel=beta", "https://updates.example/f.json?token=***&channel=***"},
           row{"https://updates.example/f?X-Amz-Signature=s1g&flag&empty=#frag", "https://updates.example/f?X-Amz-Signature=***&***&empty=#***"},
           row{"https://updates.example/f.json#S03FRAG", "https://updates.example/f.json#***"},
           row{"https://updates.example/f.json?k=v#", "https://updates.example/f.json?k=***#"},
           row{"https://updates.example/f?;token=abc&t%6Fken=x&%74oken%3Dabc&SECRET", "https://updates.example/f?;token=***&***&***&***"},
           row{"https://u:pa?ss@updates.example/?private_token=glpat-1", "https://***@updates.example/?private_token=***"},
           // Path parameters and a token that is a path segment; names of paths stay.
           row{"https://updates.example/d/a1b2c3d4e5f6g7h8/f.json;jsessionid=S1", "https://updates.example/d/***/f.json;jsessionid=***"},
           row{"https://updates.example/x;S2/v1/releases/latest-stable-channel.json",
               "https://updates.example/x;***/v1/releases/latest-stable-channel.json"},
           row{"https://updates.example/hooks/ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv/f", "https://updates.example/hooks/***/f"},
           row{"https://updates.example/feed/linux/amd64/molvek-1.3.0.tar.gz", "https://updates.example/feed/linux/amd64/molvek-1.3.0.tar.gz"},
           // A short token in the path, by the rule every shown URL follows.
           row{"https://updates.example/ZDP41/feed", "https://updates.example/***/feed"},
       }) {
    EXPECT_EQ(RedactURLCredentials(r.in), r.want) << r.in;
  }
}

// The feed's path token is masked wherever a text about the feed quotes it: the manifest's URL,
// a redirect's Location (parsed or not) and words of a peer.
TEST(FeedURLRedaction, TheFeedsPathTokenShowsNowhere) {
  const std::string feed = "https://updates.example/ZDP41/stable";
  const std::string text =
      "fetch manifest https://updates.example/ZDP41/stable/linux/amd64/latest.json: Get "
      "\"https://cdn.example/mirror/ZDP41/latest.json\": failed to parse Location header \"h%%ZDP41\": key ZDP41 refused";
  const std::string shown = RedactFeedText(text, feed);
  EXPECT_EQ(shown.find("ZDP41"), std::string::npos) << shown;
  EXPECT_NE(shown.find("https://updates.example/***/stable/linux/amd64/latest.json"), std::string::npos) << shown;
  EXPECT_EQ(RedactFeedText(feed, feed), "https://updates.example/***/stable");
}

}  // namespace
}  // namespace molvek::selfupdate
