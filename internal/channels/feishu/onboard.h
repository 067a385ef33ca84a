// Registering a new Feishu/Lark app by a device-code flow against the accounts service: the
// user scans a QR code and approves, and the poll returns the app's id and secret.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"
#include "internal/channels/feishu/api.h"

namespace molvek::channels::feishu {

inline constexpr std::string_view kFeishuAccountsBaseURL = "https://accounts.feishu.cn";
inline constexpr std::string_view kLarkAccountsBaseURL = "https://accounts.larksuite.com";

struct OnboardOptions {
  feishu::Domain Domain;
  std::string AccountsBaseURL;
  // The shared client with 10 s per request when absent.
  base::HttpClient* HTTPClient = nullptr;
};

struct OnboardBeginResult {
  std::string DeviceCode;
  std::string QRURL;
  std::string DirectOpenURL;
  std::string UserCode;
  std::int64_t Interval = 0;
  std::int64_t ExpireIn = 0;
};

struct OnboardPollResult {
  std::string Status;  // "confirmed", "denied", "expired" or "pending"
  std::string AppID;
  std::string AppSecret;
  feishu::Domain Domain;
  std::string OpenID;
};

base::Result<OnboardBeginResult> BeginOnboard(const base::Context& ctx, const OnboardOptions& options);
base::Result<OnboardPollResult> PollOnboardOnce(const base::Context& ctx, std::string_view device_code,
                                                const OnboardOptions& options);
// Polls until the answer is not "pending", waiting interval seconds (5 when not positive)
// between polls, and yields status "expired" once expire_in seconds (600 when not positive)
// have passed; after an answer names Lark, later polls go to Lark. The end of ctx ends the
// wait with its error; a failed request is returned at once.
base::Result<OnboardPollResult> PollOnboard(const base::Context& ctx, std::string_view device_code,
                                            std::int64_t interval, std::int64_t expire_in,
                                            const OnboardOptions& options);
// The loop of PollOnboard over another single poll (given the domain to poll with).
using OnboardPollOnceFn = std::function<base::Result<OnboardPollResult>(const Domain& domain)>;
base::Result<OnboardPollResult> PollOnboardLoop(const base::Context& ctx, std::int64_t interval,
                                                std::int64_t expire_in, Domain domain,
                                                const OnboardPollOnceFn& once);
// An accounts service other than the platform's is sent the device code and hands out the app's
// credentials: a named one is held to the outbound guard (https off this machine, no private or
// metadata hosts, no credentials in the URL).
base::Status ValidateAccountsBaseURL(std::string_view url);
std::string accountsBaseURL(const OnboardOptions& options);
// The address with from=molvek and tp=molvek in its query (keys sorted); unchanged when it
// does not parse.
std::string appendTrackingParams(std::string_view address);

}  // namespace molvek::channels::feishu

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::OnboardBeginResult> {
  using T = molvek::channels::feishu::OnboardBeginResult;
  static constexpr std::string_view kName = "OnboardBeginResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("deviceCode", &T::DeviceCode), JsonField("qrUrl", &T::QRURL),
      JsonField("directOpenUrl", &T::DirectOpenURL), JsonField("userCode", &T::UserCode),
      JsonField("interval", &T::Interval), JsonField("expireIn", &T::ExpireIn));
};

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::OnboardPollResult> {
  using T = molvek::channels::feishu::OnboardPollResult;
  static constexpr std::string_view kName = "OnboardPollResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("status", &T::Status), JsonField("appId", &T::AppID, kOmitEmpty),
      JsonField("appSecret", &T::AppSecret, kOmitEmpty), JsonField("domain", &T::Domain, kOmitEmpty),
      JsonField("openId", &T::OpenID, kOmitEmpty));
};
