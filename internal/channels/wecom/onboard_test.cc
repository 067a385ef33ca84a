/*
 * Drives the onboarding client against a local fake service and checks what it makes of the
 * answers. A test scripts the status and body for a path with Serve, calls Start or Poll, then
 * compares the result, its JSON form or the error text. The event recorded by the fake shows how
 * the request URL was escaped. Client() gives no HTTP function and a zero time-out, so the
 * defaults are exercised as well.
 */
#include "internal/channels/wecom/onboard.h"

#include <gtest/gtest.h>

#include "internal/channels/channels.h"
#include "internal/channels/wecom/wecom_fake_test_util.h"

namespace molvek::channels::wecom {
namespace {
namespace json = boost::json;
using testing::WeComFake;

class OnboardTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests use fake_ without
  // checking it.
  void SetUp() override {
    fake_ = WeComFake::Start();
    ASSERT_NE(fake_, nullptr) << "node wecom fake did not start (scripts/setup installs ws)";
  }
  // A later call for the same path replaces the earlier answer; the tables below rely on this to
  // change it row by row.
  void Serve(std::string_view path, int status, std::string body) {
    fake_->Do({{"op", "onboard"}, {"path", path}, {"status", status}, {"body", body}});
  }
  OnboardClient Client() { return NewOnboardClient(fake_->HTTPBase() + "///", nullptr, {}); }
  std::unique_ptr<WeComFake> fake_;
};

TEST_F(OnboardTest, StartBuildsTheQRPageAndEscapesTheScanCode) {
  OnboardClient c = Client();
  EXPECT_EQ(c.baseURL, fake_->HTTPBase());
  EXPECT_EQ(c.timeout, defaultOnboardTimeout);
  EXPECT_EQ(NewOnboardClient("  ", nullptr, {}).baseURL, kDefaultOnboardBaseURL);

  // The outer blanks of the scan code must go and the inner one must stay. The interval 9 and
  // expire_in 5 sent here do not reach the result, which carries the constants 3 and 300.
  Serve("/ai/qc/generate", 200, R"({"data":{"scode":" a b&c ","auth_url":"https://auth/x","interval":9,"expire_in":5}})");
  auto r = c.Start(base::Background());
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->SCode, "a b&c");
  EXPECT_EQ(r->AuthURL, "https://auth/x");
  // The blank becomes "+" and "&" becomes "%26"; unescaped, the "&" would end the scode parameter
  // after "a b".
  EXPECT_EQ(r->QRURL, fake_->HTTPBase() + "/ai/qc/gen?source=molvek&scode=a+b%26c");
  EXPECT_EQ(r->Interval, 3);
  EXPECT_EQ(r->ExpireIn, 300);
  EXPECT_EQ(*base::ToJSON(*r), R"({"scode":"a b&c","auth_url":"https://auth/x","qr_url":")" + r->QRURL +
                                   R"(","interval":3,"expire_in":300})");
  auto req = fake_->WaitEvent("onboard");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at("url"), "/ai/qc/generate?source=molvek");
  EXPECT_EQ(req->at("accept"), "application/json");

  // A numeric scan code is accepted too and must keep all its digits: this one exceeds 32 bits and
  // may not come out in exponent form.
  Serve("/ai/qc/generate", 200, R"({"data":{"scode":12345678901234,"auth_url":"u"}})");
  r = c.Start(base::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->SCode, "12345678901234");

  // Null or a data field of the wrong type counts as missing fields, while a top-level array is
  // reported as invalid JSON. An error status shows the trimmed body, or the standard reason
  // phrase when the body is empty. The oversized row is 1048576 bytes of filling plus 11 of
  // wrapping, so 11 over the cap.
  struct Bad {
    int status;
    std::string body;
    const char* want;  // a prefix of the error
  } bad[] = {
      {200, R"({"data":{"scode":"s"}})", "wecom QR response missing scode or auth_url"},
      {200, R"({"data":"not an object"})", "wecom QR response missing scode or auth_url"},
      {200, "null", "wecom QR response missing scode or auth_url"},
      {200, "[1,2]", "invalid JSON response from WeCom onboard: "},
      // Over the cap the answer is refused as too large, not left to fail its decode.
      {200, "{\"data\":\"" + std::string(maxOnboardResponseSize, 'x') + "\"}", "wecom onboard response exceeds 1 MiB"},
      {500, "", "HTTP 500: Internal Server Error"},
      {502, "  upstream down \n", "HTTP 502: upstream down"},
  };
  for (const Bad& b : bad) {
    Serve("/ai/qc/generate", b.status, b.body);
    auto got = c.Start(base::Background());
    ASSERT_FALSE(got.has_value()) << b.want;
    EXPECT_TRUE(got.error().Message().starts_with(b.want)) << got.error().Message();
  }
}

TEST_F(OnboardTest, PollReportsStatusAndCredentials) {
  OnboardClient c = Client();
  // A blank data.status falls back to the top-level one, and no status at all means pending. Both
  // botid and bot_id are read. Success needs id and secret together: with only "b3" the status
  // turns into missing_credentials and the id is dropped. An expired answer does not pass on the
  // credentials it holds.
  struct Case {
    std::string body;
    std::string status, bot, secret, message, json;
  } cases[] = {
      {R"({})", "pending", "", "", "", R"({"status":"pending"})"},
      {R"({"data":{"status":" "},"status":"SCANNED"})", "scanned", "", "", "", R"({"status":"scanned"})"},
      {R"({"data":{"status":"SUCCESS","bot_info":{"botid":" b1 ","secret":" s1 "}}})", "success", "b1", "s1", "",
       R"({"status":"success","bot_id":"b1","secret":"s1"})"},
      {R"({"data":{"status":"success","bot_info":{"bot_id":"b2","secret":"s2"}}})", "success", "b2", "s2", "", ""},
      {R"({"data":{"status":"success","bot_info":{"botid":"b3"}}})", "missing_credentials", "", "",
       "QR scan succeeded but bot credentials were not returned", ""},
      {R"({"data":{"status":"success","bot_info":"none"}})", "missing_credentials", "", "",
       "QR scan succeeded but bot credentials were not returned", ""},
      {R"({"data":{"status":"expired","message":" code expired ","bot_info":{"botid":"x","secret":"y"}}})", "expired",
       "", "", "code expired", R"({"status":"expired","message":"code expired"})"},
  };
  for (const Case& k : cases) {
    Serve("/ai/qc/query_result", 200, k.body);
    auto r = c.Poll(base::Background(), " s 1&2 ");
    ASSERT_TRUE(r.has_value()) << k.body << r.error().Message();
    EXPECT_EQ(r->Status, k.status) << k.body;
    EXPECT_EQ(r->BotID, k.bot) << k.body;
    EXPECT_EQ(r->Secret, k.secret) << k.body;
    EXPECT_EQ(r->Message, k.message) << k.body;
    // Rows with an empty json column skip this check; the others show that empty optional fields
    // are left out.
    if (!k.json.empty()) {
      EXPECT_EQ(*base::ToJSON(*r), k.json);
    }
  }
  // Every row polled with the same scan code, so any recorded event would show this URL.
  auto req = fake_->WaitEvent("onboard");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->at("url"), "/ai/qc/query_result?scode=s+1%262");

  auto r = c.Poll(base::Background(), "  ");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidInput()));
  EXPECT_EQ(r.error().Message(), "invalid channel input: scode is required");
  // A transport failure comes back as the client's error, the code in its URL masked.
  r = NewOnboardClient("http://127.0.0.1:1", nullptr, std::chrono::seconds(5)).Poll(base::Background(), "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("GET http://127.0.0.1:1/ai/qc/query_result?scode=***: ")) << r.error().Message();
}

}  // namespace
}  // namespace molvek::channels::wecom
