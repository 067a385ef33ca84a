// Creating a WeCom AI bot by QR scan: the onboarding service hands out a scan code and an
// authorisation URL, and once the scan is done answers the new bot's id and secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_record.h"

namespace molvek::channels::wecom {

inline constexpr std::string_view kDefaultOnboardBaseURL = "https://work.weixin.qq.com";
inline constexpr std::chrono::seconds defaultOnboardTimeout{15};
inline constexpr std::int64_t defaultOnboardInterval = 3;
inline constexpr std::int64_t defaultOnboardExpireIn = 300;
inline constexpr std::size_t maxOnboardResponseSize = 1048576;

// Sends one request; the body is read from the answer.
using HTTPOpenFunc =
    std::function<base::Result<std::unique_ptr<base::HttpStream>>(const base::Context&, base::HttpRequest)>;

struct OnboardStartResult {
  std::string SCode;
  std::string AuthURL;
  std::string QRURL;
  std::int64_t Interval = 0;
  std::int64_t ExpireIn = 0;
};

struct OnboardPollResult {
  std::string Status;
  std::string BotID;
  std::string Secret;
  std::string Message;
};

class OnboardClient {
 public:
  OnboardClient(std::string base_url, HTTPOpenFunc http, std::chrono::nanoseconds timeout)
      : baseURL(std::move(base_url)), httpClient(std::move(http)), timeout(timeout) {}

  base::Result<OnboardStartResult> Start(const base::Context& ctx) const;
  base::Result<OnboardPollResult> Poll(const base::Context& ctx, std::string_view scode) const;
  base::Result<boost::json::object> fetchJSON(const base::Context& ctx, const std::string& url) const;

  const std::string baseURL;
  const HTTPOpenFunc httpClient;
  const std::chrono::nanoseconds timeout;
};

// Base URL trimmed of blanks and trailing "/" (the service's default when empty), the shared
// client when none is given, 15 s when the time-out is zero or less.
OnboardClient NewOnboardClient(std::string_view base_url, HTTPOpenFunc http, std::chrono::nanoseconds timeout);

}  // namespace molvek::channels::wecom

template <>
struct molvek::base::JsonFields<molvek::channels::wecom::OnboardStartResult> {
  using T = molvek::channels::wecom::OnboardStartResult;
  static constexpr std::string_view kName = "OnboardStartResult";
  static constexpr auto kFields = std::make_tuple(JsonField("scode", &T::SCode), JsonField("auth_url", &T::AuthURL),
                                                  JsonField("qr_url", &T::QRURL), JsonField("interval", &T::Interval),
                                                  JsonField("expire_in", &T::ExpireIn));
};

template <>
struct molvek::base::JsonFields<molvek::channels::wecom::OnboardPollResult> {
  using T = molvek::channels::wecom::OnboardPollResult;
  static constexpr std::string_view kName = "OnboardPollResult";
  static constexpr auto kFields =
      std::make_tuple(JsonField("status", &T::Status), JsonField("bot_id", &T::BotID, kOmitEmpty),
                      JsonField("secret", &T::Secret, kOmitEmpty), JsonField("message", &T::Message, kOmitEmpty));
};
