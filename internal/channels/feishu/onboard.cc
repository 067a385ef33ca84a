#include "internal/channels/feishu/onboard.h"

#include <boost/url.hpp>

#include <chrono>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/tools/web/outbound_url.h"
#include "internal/tools/web/ssrf_client.h"

namespace molvek::channels::feishu::wire {

struct InitAnswer {
  std::vector<std::string> supported_auth_methods;
};
struct BeginAnswer {
  std::string device_code, verification_uri_complete, user_code;
  std::int64_t interval = 0, expire_in = 0;
};
struct UserInfo {
  std::string open_id, tenant_brand;
};
struct PollAnswer {
  std::string error, client_id, client_secret;
  UserInfo user_info;
};

}  // namespace molvek::channels::feishu::wire

namespace fow = molvek::channels::feishu::wire;
#define FEISHU_ONBOARD(Type, ...)                                  \
  template <>                                                      \
  struct molvek::base::JsonFields<fow::Type> {                     \
    using T = fow::Type;                                           \
    static constexpr std::string_view kName = #Type;               \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);  \
  }
FEISHU_ONBOARD(InitAnswer, JsonField("supported_auth_methods", &T::supported_auth_methods));
FEISHU_ONBOARD(BeginAnswer, JsonField("device_code", &T::device_code),
               JsonField("verification_uri_complete", &T::verification_uri_complete),
               JsonField("user_code", &T::user_code), JsonField("interval", &T::interval),
               JsonField("expire_in", &T::expire_in));
FEISHU_ONBOARD(UserInfo, JsonField("open_id", &T::open_id), JsonField("tenant_brand", &T::tenant_brand));
FEISHU_ONBOARD(PollAnswer, JsonField("error", &T::error), JsonField("client_id", &T::client_id),
               JsonField("client_secret", &T::client_secret), JsonField("user_info", &T::user_info));
#undef FEISHU_ONBOARD

namespace molvek::channels::feishu {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxRegistrationBytes = std::size_t{1} << 20;
constexpr std::chrono::seconds kOnboardTimeout{10};

template <class Answer>
base::Status postRegistrationForm(const base::Context& ctx, const std::string& base_url, const OnboardOptions& o,
                                  const base::QueryValues& form, Answer& answer) {
  base::HttpRequest req("POST", base_url + "/oauth/v1/app/registration", form.Encode());
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (o.HTTPClient == nullptr) req.options.timeout = kOnboardTimeout;
  req.options.max_body_bytes = 0;
  // A named accounts service off this machine is reached through the guarded client, which checks
  // the addresses its name resolves to and every redirect, not only the URL's text.
  const bool guarded = o.HTTPClient == nullptr && !base::TrimSpace(o.AccountsBaseURL).empty() &&
                       !tools::IsLoopbackBaseURL(base_url);
  auto opened = guarded ? tools::SharedSSRFSafeHTTPClient().Open(ctx, req)
                        : (o.HTTPClient != nullptr ? *o.HTTPClient : base::SharedHttpClient()).Open(ctx, req);
  MOLVEK_ASSIGN_OR_RETURN(auto stream, std::move(opened));
  std::string body;
  MOLVEK_RETURN_IF_ERROR(stream->ReadAtMost(kMaxRegistrationBytes + 1, body));
  MOLVEK_RETURN_IF_ERROR(base::CheckBodyCap("feishu registration response", body.size(), kMaxRegistrationBytes));
  if (auto st = base::FromJSON(body, answer); !st) {
    return base::Unexpected(base::Errorf("feishu registration decode (http=%d): %w", stream->status(), st.error()));
  }
  return base::OkStatus();
}

}  // namespace

base::Status ValidateAccountsBaseURL(std::string_view url) {
  return tools::ValidateSecretBaseURL("accounts_base_url", url);
}

std::string accountsBaseURL(const OnboardOptions& o) {
  std::string base(base::TrimSpace(o.AccountsBaseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = std::string(base::TrimSpace(base));
  if (!base.empty()) return base;
  return std::string(NormalizeDomain(o.Domain) == kDomainLark ? kLarkAccountsBaseURL : kFeishuAccountsBaseURL);
}

std::string appendTrackingParams(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return std::string(address);
  boost::urls::url u(*parsed);
  auto [values, err] = base::ParseQuery(u.encoded_query());
  (void)err;
  values.Set("from", "molvek");
  values.Set("tp", "molvek");
  u.set_encoded_query(values.Encode());
  return std::string(u.buffer());
}

base::Result<OnboardBeginResult> BeginOnboard(const base::Context& ctx, const OnboardOptions& o) {
  MOLVEK_RETURN_IF_ERROR(ValidateAccountsBaseURL(o.AccountsBaseURL));
  const std::string base = accountsBaseURL(o);
  base::QueryValues init_form;
  init_form.Set("action", "init");
  wire::InitAnswer init;
  MOLVEK_RETURN_IF_ERROR(postRegistrationForm(ctx, base, o, init_form, init));
  if (std::find(init.supported_auth_methods.begin(), init.supported_auth_methods.end(), "client_secret") ==
      init.supported_auth_methods.end()) {
    return base::Unexpected(base::Errorf("feishu registration unsupported auth methods: %s",
                                         base::JoinStrings(init.supported_auth_methods, ", ")));
  }
  base::QueryValues form;
  form.Set("action", "begin");
  form.Set("archetype", "PersonalAgent");
  form.Set("auth_method", "client_secret");
  form.Set("request_user_info", "open_id");
  wire::BeginAnswer begin;
  MOLVEK_RETURN_IF_ERROR(postRegistrationForm(ctx, base, o, form, begin));
  if (base::TrimSpace(begin.device_code).empty() || base::TrimSpace(begin.verification_uri_complete).empty()) {
    return base::Unexpected("feishu registration missing device_code or verification_uri_complete");
  }
  const std::string tracked = appendTrackingParams(begin.verification_uri_complete);
  return OnboardBeginResult{.DeviceCode = begin.device_code,
                            .QRURL = tracked,
                            .DirectOpenURL = tracked,
                            .UserCode = begin.user_code,
                            .Interval = begin.interval > 0 ? base::PeerSeconds(begin.interval, 1s, 60s).count() : 5,
                            .ExpireIn = begin.expire_in > 0 ? base::PeerSeconds(begin.expire_in, 1s, 3600s).count() : 600};
}

base::Result<OnboardPollResult> PollOnboardOnce(const base::Context& ctx, std::string_view device_code,
                                                const OnboardOptions& o) {
  const std::string code(base::TrimSpace(device_code));
  if (code.empty()) return base::Unexpected("deviceCode is required");
  MOLVEK_RETURN_IF_ERROR(ValidateAccountsBaseURL(o.AccountsBaseURL));
  const std::string base = accountsBaseURL(o);
  const Domain requested = NormalizeDomain(o.Domain);
  base::QueryValues form;
  form.Set("action", "poll");
  form.Set("device_code", code);
  form.Set("tp", "ob_app");
  wire::PollAnswer poll;
  MOLVEK_RETURN_IF_ERROR(postRegistrationForm(ctx, base, o, form, poll));
  const Domain domain = base::EqualFold(poll.user_info.tenant_brand, "lark") ? Domain(kDomainLark) : requested;
  if (!poll.client_id.empty() && !poll.client_secret.empty()) {
    return OnboardPollResult{.Status = "confirmed",
                             .AppID = poll.client_id,
                             .AppSecret = poll.client_secret,
                             .Domain = domain,
                             .OpenID = poll.user_info.open_id};
  }
  std::string status = "pending";
  if (poll.error == "access_denied") status = "denied";
  if (poll.error == "expired_token") status = "expired";
  return OnboardPollResult{.Status = status, .Domain = domain};
}

base::Result<OnboardPollResult> PollOnboardLoop(const base::Context& ctx, std::int64_t interval,
                                                std::int64_t expire_in, Domain domain,
                                                const OnboardPollOnceFn& once) {
  // The accounts service's numbers are held to sane bounds: no overflow of the deadline, no
  // polling in a loop.
  const auto wait = interval > 0 ? base::PeerSeconds(interval, 1s, 60s) : 5s;
  const auto deadline =
      std::chrono::steady_clock::now() + (expire_in > 0 ? base::PeerSeconds(expire_in, 1s, 3600s) : 600s);
  // The deadline is checked before each poll only: a poll that has started is used.
  while (std::chrono::steady_clock::now() < deadline) {
    MOLVEK_ASSIGN_OR_RETURN(OnboardPollResult answer, once(domain));
    if (answer.Domain == kDomainLark) domain = std::string(kDomainLark);
    if (answer.Status != "pending") return answer;
    if (ctx.SleepFor(wait)) return base::Unexpected(*ctx.Err());
  }
  return OnboardPollResult{.Status = "expired", .Domain = domain};
}

base::Result<OnboardPollResult> PollOnboard(const base::Context& ctx, std::string_view device_code,
                                            std::int64_t interval, std::int64_t expire_in,
                                            const OnboardOptions& options) {
  return PollOnboardLoop(ctx, interval, expire_in, options.Domain, [&](const Domain& domain) {
    OnboardOptions o = options;
    o.Domain = domain;
    return PollOnboardOnce(ctx, device_code, o);
  });
}

}  // namespace molvek::channels::feishu
