#include "internal/base/secret_token_forms.h"

#include <algorithm>

namespace molvek::base {

namespace {

bool tokenLower(char c) { return c >= 'a' && c <= 'z'; }
bool tokenUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool tokenDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TokenBodyMixed(std::string_view body) {
  const bool letter = std::any_of(body.begin(), body.end(), [](char c) { return tokenLower(c) || tokenUpper(c); });
  return letter && std::any_of(body.begin(), body.end(), tokenDigit);
}

bool TokenBodyCased(std::string_view body) {
  return std::any_of(body.begin(), body.end(), tokenLower) && std::any_of(body.begin(), body.end(), tokenUpper);
}

bool TokenBodyRandom(std::string_view body) { return TokenBodyMixed(body) && TokenBodyCased(body); }

namespace {

#define MOLVEK_UUID "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"

// OpenAI's keys are random: letters and digits mixed, with upper case among them, or 32 bytes or
// more of one run (DeepSeek's hex). A kebab-case name after "sk-" ("sk-learn-pipeline-2") is none.
bool openAIShaped(std::string_view rest) {
  for (std::string_view kind : {"proj-", "svcacct-", "admin-"}) {
    if (rest.starts_with(kind)) rest.remove_prefix(kind.size());
  }
  const bool upper = std::any_of(rest.begin(), rest.end(), tokenUpper);
  const bool one_run = rest.find_first_of("-_") == std::string_view::npos;
  return TokenBodyMixed(rest) && (upper || (one_run && rest.size() >= 32));
}

constexpr auto M = TokenBodyMixed;
constexpr auto C = TokenBodyCased;
constexpr auto R = TokenBodyRandom;

// By the makers' documented formats. A body of hex or of a fixed structure needs no check; a
// body of letters and digits must mix them, as a random one does, so that a name written after a
// prefix ("test_handles_every_path") is none.
constexpr tokenForm kTokenForms[] = {
    // Code hosting and CI/CD.
    {"github_token", "github_pat_", "[A-Za-z0-9_]{40,255}", M},
    {"github_token", "ghp_", "[A-Za-z0-9]{30,255}", M},
    {"github_token", "gho_", "[A-Za-z0-9]{30,255}", M},
    {"github_token", "ghu_", "[A-Za-z0-9]{30,255}", M},
    {"github_token", "ghs_", "[A-Za-z0-9]{30,255}", M},
    {"github_token", "ghr_", "[A-Za-z0-9]{30,255}", M},
    {"gitlab_token", "glpat-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glptt-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "gldt-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glrt-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glft-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glsoat-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glcbt-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "glimt-", "[A-Za-z0-9_-]{20,255}", M},
    {"gitlab_token", "gloas-", "[A-Za-z0-9_-]{20,255}", M},
    {"bitbucket_token", "ATBB", "[A-Za-z0-9]{28,40}", M},
    {"atlassian_token", "ATATT3", "[A-Za-z0-9_=-]{150,250}", M},
    {"atlassian_token", "ATCTT3", "[A-Za-z0-9_=-]{150,250}", M},
    {"trello_token", "ATTA", "[A-Za-z0-9]{60,72}", M},
    {"circleci_token", "CCIPAT_", "[A-Za-z0-9]{22}_[0-9a-f]{40}"},
    {"circleci_token", "CCIPRJ_", "[A-Za-z0-9]{22}_[0-9a-f]{40}"},
    {"buildkite_token", "bkua_", "[0-9a-f]{40}", M},
    {"jfrog_token", "AKCp", "[A-Za-z0-9]{69}", M},
    {"jfrog_token", "cmVmdGtuOjAxOj", "[A-Za-z0-9]{40,}", M},
    {"sourcegraph_token", "sgp_", "(?:[0-9a-f]{16}_)?[0-9a-f]{40}", M},
    {"harness_token", "pat.", "[A-Za-z0-9_-]{22}\\.[0-9a-f]{24}\\.[A-Za-z0-9]{20}"},
    {"harness_token", "sat.", "[A-Za-z0-9_-]{22}\\.[0-9a-f]{24}\\.[A-Za-z0-9]{20}"},
    {"octopus_key", "API-", "[A-Z0-9]{26,32}", M},
    {"pulumi_token", "pul-", "[0-9a-f]{40}", M},
    {"sonar_token", "sqp_", "[0-9a-f]{40}", M},
    {"sonar_token", "squ_", "[0-9a-f]{40}", M},
    {"sonar_token", "sqa_", "[0-9a-f]{40}", M},
    {"dbt_token", "dbtc_", "[A-Za-z0-9_-]{40,}", M},
    {"infracost_key", "ico-", "[A-Za-z0-9]{32}", M},
    {"rancher_token", "token-", "[a-z0-9]{5}:[a-z0-9]{54}", M},
    {"portainer_token", "ptr_", "[A-Za-z0-9+/=]{43,44}", M},
    // Secret managers.
    {"doppler_token", "dp.pt.", "[A-Za-z0-9]{40,44}", M},
    {"doppler_token", "dp.st.", "(?:[a-z0-9_-]{2,35}\\.)?[A-Za-z0-9]{40,44}", M},
    {"doppler_token", "dp.sa.", "[A-Za-z0-9]{40,44}", M},
    {"doppler_token", "dp.ct.", "[A-Za-z0-9]{40,44}", M},
    {"doppler_token", "dp.scim.", "[A-Za-z0-9]{40,44}", M},
    {"doppler_token", "dp.audit.", "[A-Za-z0-9]{40,44}", M},
    {"vault_token", "hvs.", "[A-Za-z0-9_-]{24,255}", M},
    {"vault_token", "hvb.", "[A-Za-z0-9_-]{24,300}", M},
    {"vault_token", "hvr.", "[A-Za-z0-9_-]{24,255}", M},
    {"onepassword_token", "ops_eyJ", "[A-Za-z0-9+/=_-]{100,}", M},
    {"onepassword_key", "A3-", "[A-Z0-9]{6}-(?:[A-Z0-9]{11}|[A-Z0-9]{6}-[A-Z0-9]{5})-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}"},
    {"age_key", "AGE-SECRET-KEY-1", "[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}"},
    {"infisical_token", "st.", MOLVEK_UUID "\\.[0-9a-f]{32}\\.[0-9a-f]{32}"},
    {"bitwarden_token", "0.", MOLVEK_UUID "\\.[A-Za-z0-9]{30}:[A-Za-z0-9+/]{22}={0,2}"},
    {"akeyless_token", "t-", "[0-9a-f]{32}"},
    // Cloud and hosting.
    {"aws_key_id", "AKIA", "[0-9A-Z]{16}"},
    {"aws_key_id", "ASIA", "[0-9A-Z]{16}"},
    {"aws_key_id", "ABIA", "[0-9A-Z]{16}"},
    {"aws_key_id", "ACCA", "[0-9A-Z]{16}"},
    {"google_api_key", "AIza", "[0-9A-Za-z_-]{35}"},
    {"google_oauth_secret", "GOCSPX-", "[A-Za-z0-9_-]{28}"},
    {"google_oauth_token", "ya29.", "[A-Za-z0-9_-]{30,}", M},
    {"google_oauth_token", "1//0", "[A-Za-z0-9_-]{40,}", M},
    {"digitalocean_token", "dop_v1_", "[0-9a-f]{64}"},
    {"digitalocean_token", "doo_v1_", "[0-9a-f]{64}"},
    {"digitalocean_token", "dor_v1_", "[0-9a-f]{64}"},
    {"heroku_key", "HRKU-AA", "[A-Za-z0-9_-]{58}"},
    {"flyio_token", "fo1_", "[A-Za-z0-9_-]{43}", M},
    {"flyio_token", "fm1a_", "[A-Za-z0-9+/=_-]{100,}", M},
    {"flyio_token", "fm1r_", "[A-Za-z0-9+/=_-]{100,}", M},
    {"flyio_token", "fm2_", "[A-Za-z0-9+/=_-]{100,}", M},
    {"netlify_token", "nfp_", "[A-Za-z0-9]{36}", M},
    {"render_key", "rnd_", "[A-Za-z0-9]{32}", M},
    {"supabase_token", "sbp_", "[0-9a-f]{40}", M},
    {"supabase_key", "sb_secret_", "[A-Za-z0-9_-]{31,}", M},
    {"planetscale_token", "pscale_tkn_", "[A-Za-z0-9_.-]{43}", M},
    {"planetscale_token", "pscale_pw_", "[A-Za-z0-9_.-]{43}", M},
    {"planetscale_token", "pscale_oauth_", "[A-Za-z0-9_.-]{32,64}", M},
    {"scaleway_key", "SCW", "[A-Z0-9]{17}", M},
    {"alibaba_key", "LTAI", "[A-Za-z0-9]{12,20}", M},
    {"tencent_key", "AKID", "[A-Za-z0-9]{32}", M},
    {"cloudflare_key", "v1.0-", "[0-9a-f]{24}-[0-9a-f]{146}"},
    {"cloudflare_token", "eyJhIjoi", "[A-Za-z0-9+/]{100,}={0,2}"},
    {"firebase_key", "AAAA", "[A-Za-z0-9_-]{7}:APA91b[A-Za-z0-9_-]{134}"},
    {"yandex_key", "AQVN", "[A-Za-z0-9_-]{35,38}", M},
    {"yandex_token", "y0_", "[A-Za-z0-9_-]{55}", M},
    {"akamai_token", "akab-", "[a-z0-9]{16}-[a-z0-9]{16}", M},
    {"tailscale_key", "tskey-", "(?:[a-z]+-)?[A-Za-z0-9]{8,}-[A-Za-z0-9]{20,}", M},
    {"appwrite_key", "standard_", "[0-9a-f]{256}"},
    {"amazon_token", "amzn.mws.", MOLVEK_UUID},
    {"amazon_token", "Atza|", "[A-Za-z0-9_-]{50,}", M},
    {"amazon_token", "Atzr|", "[A-Za-z0-9_-]{50,}", M},
    {"adafruit_key", "aio_", "[A-Za-z0-9]{28}", M},
    // Databases and data platforms.
    {"databricks_token", "dapi", "[0-9a-f]{32}(?:-[0-9])?", M},
    {"neon_key", "napi_", "[a-z0-9]{64}", M},
    {"xata_key", "xau_", "[A-Za-z0-9]{32,}", M},
    {"cockroach_key", "CCDB1_", "[A-Za-z0-9]{22}_[A-Za-z0-9]{39}", M},
    {"mongodb_key", "mdb_sa_sk_", "[A-Za-z0-9]{40}", M},
    // Package registries.
    {"npm_token", "npm_", "[A-Za-z0-9]{36}"},
    {"pypi_token", "pypi-AgE", "[A-Za-z0-9_-]{50,}"},
    {"rubygems_key", "rubygems_", "[0-9a-f]{48}"},
    {"crates_token", "cio", "[A-Za-z0-9]{32}", M},
    {"nuget_key", "oy2", "[a-z0-9]{43}", M},
    {"docker_token", "dckr_pat_", "[A-Za-z0-9_-]{27}", M},
    {"docker_token", "dckr_oat_", "[A-Za-z0-9_-]{27,32}", M},
    {"packagist_token", "packagist_", "[a-z]{3}_[A-Za-z0-9]{60,}", M},
    {"deno_token", "ddp_", "[A-Za-z0-9]{36}", M},
    {"deno_token", "ddw_", "[A-Za-z0-9]{36}", M},
    {"clojars_token", "CLOJARS_", "[a-z0-9]{60}", M},
    // Observability.
    {"grafana_token", "glc_", "[A-Za-z0-9+/]{32,400}={0,2}", M},
    {"grafana_token", "glsa_", "[A-Za-z0-9]{32}_[0-9a-f]{8}", M},
    {"sentry_token", "sntrys_eyJ", "[A-Za-z0-9+/=_-]{60,}", M},
    {"sentry_token", "sntryu_", "[0-9a-f]{64}"},
    {"newrelic_key", "NRAK-", "[A-Z0-9]{27}", M},
    {"newrelic_key", "NRII-", "[A-Za-z0-9_-]{32}", M},
    {"newrelic_key", "NRIQ-", "[A-Za-z0-9_-]{32}", M},
    {"dynatrace_token", "dt0", "[a-z][0-9]{2}\\.[A-Z0-9]{24}\\.[A-Z0-9]{64}"},
    {"posthog_key", "phx_", "[A-Za-z0-9]{43}", M},
    {"axiom_token", "xaat-", MOLVEK_UUID},
    {"axiom_token", "xapt-", MOLVEK_UUID},
    {"elastic_key", "essu_", "[A-Za-z0-9+/]{40,}={0,2}", M},
    {"coralogix_key", "cxtp_", "[A-Za-z0-9]{30}", M},
    {"launchdarkly_key", "api-", MOLVEK_UUID},
    {"launchdarkly_key", "sdk-", MOLVEK_UUID},
    // Payments and commerce.
    {"stripe_key", "sk_live_", "[A-Za-z0-9]{16,255}", M},
    {"stripe_key", "sk_test_", "[A-Za-z0-9]{16,255}", M},
    {"stripe_key", "rk_live_", "[A-Za-z0-9]{16,255}", M},
    {"stripe_key", "rk_test_", "[A-Za-z0-9]{16,255}", M},
    {"stripe_key", "whsec_", "[A-Za-z0-9]{24,255}", M},
    {"square_token", "EAAA", "[A-Za-z0-9_-]{60}", M},
    {"square_token", "sq0atp-", "[A-Za-z0-9_-]{22}", M},
    {"square_token", "sq0csp-", "[A-Za-z0-9_-]{43}", M},
    {"braintree_token", "access_token$production$", "[a-z0-9]{16}\\$[0-9a-f]{32}"},
    {"braintree_token", "access_token$sandbox$", "[a-z0-9]{16}\\$[0-9a-f]{32}"},
    {"razorpay_key", "rzp_live_", "[A-Za-z0-9]{14}", M},
    {"razorpay_key", "rzp_test_", "[A-Za-z0-9]{14}", M},
    {"flutterwave_key", "FLWSECK-", "[0-9a-f]{32}-X"},
    {"flutterwave_key", "FLWSECK_TEST-", "[0-9a-f]{32}-X"},
    {"gocardless_token", "live_", "[A-Za-z0-9_-]{40}", M},
    {"mollie_key", "live_", "[A-Za-z0-9]{30}", M},
    {"mollie_key", "test_", "[A-Za-z0-9]{30}", M},
    {"plaid_token", "access-production-", MOLVEK_UUID},
    {"plaid_token", "access-development-", MOLVEK_UUID},
    {"plaid_token", "access-sandbox-", MOLVEK_UUID},
    {"paddle_key", "pdl_live_apikey_", "[A-Za-z0-9_]{40,}", M},
    {"paddle_key", "pdl_sdbx_apikey_", "[A-Za-z0-9_]{40,}", M},
    {"shopify_token", "shpat_", "[0-9a-fA-F]{32}"},
    {"shopify_token", "shpca_", "[0-9a-fA-F]{32}"},
    {"shopify_token", "shppa_", "[0-9a-fA-F]{32}"},
    {"shopify_token", "shpss_", "[0-9a-fA-F]{32}"},
    {"shippo_token", "shippo_live_", "[0-9a-f]{40}"},
    {"shippo_token", "shippo_test_", "[0-9a-f]{40}"},
    {"easypost_key", "EZAK", "[A-Za-z0-9]{54}", M},
    {"easypost_key", "EZTK", "[A-Za-z0-9]{54}", M},
    {"duffel_token", "duffel_live_", "[A-Za-z0-9_-]{43}", M},
    {"duffel_token", "duffel_test_", "[A-Za-z0-9_-]{43}", M},
    {"salesforce_token", "00D", "[A-Za-z0-9]{12,15}![A-Za-z0-9._]{80,}"},
    // Messaging, mail and social.
    {"slack_token", "xoxb-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxa-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxp-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxo-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxs-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxr-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxe-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xoxe.xoxp-", "[A-Za-z0-9-]{10,255}", M},
    {"slack_token", "xapp-", "[0-9]-[A-Za-z0-9-]{10,255}", M},
    {"twilio_key", "SK", "[0-9a-fA-F]{32}", M},
    {"twilio_key", "AC", "[0-9a-f]{32}", M},
    {"sendgrid_key", "SG.", "[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}"},
    {"mailgun_key", "key-", "[0-9a-f]{32}", M},
    {"brevo_key", "xkeysib-", "[0-9a-f]{64}-[A-Za-z0-9]{16}"},
    {"brevo_key", "xsmtpsib-", "[0-9a-f]{64}-[A-Za-z0-9]{16}"},
    {"mailersend_token", "mlsn.", "[0-9a-f]{64}"},
    {"resend_key", "re_", "[A-Za-z0-9_]{30,40}", R},
    {"meta_token", "EAA", "[A-Za-z0-9]{90,}", M},
    {"instagram_token", "IGQV", "[A-Za-z0-9_-]{100,}", M},
    {"twitter_token", "AAAAAAAAAAAAAAAAAAAAA", "[A-Za-z0-9%]{60,}", M},
    {"zoho_token", "1000.", "[0-9a-f]{32}\\.[0-9a-f]{32}"},
    {"matrix_token", "syt_", "[A-Za-z0-9]+_[A-Za-z0-9]{20}_[A-Za-z0-9]{6}"},
    {"ntfy_token", "tk_", "[a-z0-9]{29}", M},
    {"onesignal_key", "os_v2_app_", "[a-z0-9]{50,}", M},
    {"onesignal_key", "os_v2_org_", "[a-z0-9]{50,}", M},
    {"intercom_token", "dG9rOi", "[A-Za-z0-9+/]{40,}={0,2}", M},
    // Work tools and their APIs.
    {"postman_key", "PMAK-", "[0-9a-f]{24}-[0-9a-f]{34}"},
    {"readme_key", "rdme_", "[a-z0-9]{70}", M},
    {"prefect_key", "pnu_", "[A-Za-z0-9]{36}", M},
    {"contentful_token", "CFPAT-", "[A-Za-z0-9_-]{43}", M},
    {"mapbox_token", "sk.eyJ", "[A-Za-z0-9_-]{20,}\\.[A-Za-z0-9_-]{20,}"},
    {"figma_token", "figd_", "[A-Za-z0-9_-]{40}", M},
    {"asana_token", "2/", "[0-9]{16}/[0-9]{16}:[0-9a-f]{32}"},
    {"asana_token", "1/", "[0-9]{13,16}:[0-9a-f]{32}"},
    {"linear_key", "lin_api_", "[A-Za-z0-9]{40}", M},
    {"linear_key", "lin_oauth_", "[0-9a-f]{64}"},
    {"notion_token", "secret_", "[A-Za-z0-9]{43}", M},
    {"notion_token", "ntn_", "[0-9]{11}[A-Za-z0-9]{35}", M},
    {"airtable_token", "pat", "[A-Za-z0-9]{14}\\.[0-9a-f]{64}"},
    {"clickup_token", "pk_", "[0-9]{6,10}_[A-Z0-9]{32}", M},
    {"hubspot_token", "pat-", "(?:na|eu|ap)[0-9]-" MOLVEK_UUID},
    {"typeform_token", "tfp_", "[A-Za-z0-9_-]{40,70}", M},
    {"dropbox_token", "sl.", "(?:u\\.)?[A-Za-z0-9_-]{130,}", M},
    {"okta_token", "00", "[A-Za-z0-9_-]{40}", R},
    {"frameio_token", "fio-u-", "[A-Za-z0-9_=-]{64}", M},
    {"stytch_secret", "secret-live-", "[A-Za-z0-9_=-]{36}", M},
    {"stytch_secret", "secret-test-", "[A-Za-z0-9_=-]{36}", M},
    {"kong_token", "kpat_", "[A-Za-z0-9]{46}", M},
    {"kong_token", "spat_", "[A-Za-z0-9]{46}", M},
    {"apify_token", "apify_api_", "[A-Za-z0-9]{36}", M},
    {"unkey_key", "unkey_", "[A-Za-z0-9]{16,}", M},
    {"zuplo_key", "zpka_", "[0-9a-f]{32}_[0-9a-f]{8}"},
    {"ory_token", "ory_pat_", "[A-Za-z0-9]{32}", M},
    {"ory_token", "ory_at_", "[A-Za-z0-9_.-]{32,}", M},
    // Model providers and AI tools.
    {"anthropic_key", "sk-ant-", "[A-Za-z0-9_-]{32,255}"},
    {"openrouter_key", "sk-or-v1-", "[0-9a-f]{64}"},
    {"langfuse_key", "sk-lf-", MOLVEK_UUID},
    {"groq_key", "gsk_", "[A-Za-z0-9]{52}", M},
    {"xai_key", "xai-", "[A-Za-z0-9]{80}", M},
    {"perplexity_key", "pplx-", "[A-Za-z0-9]{40,56}", M},
    {"replicate_token", "r8_", "[A-Za-z0-9]{37}", M},
    {"huggingface_token", "hf_", "[A-Za-z]{34}", C},
    {"huggingface_token", "api_org_", "[A-Za-z]{34}", C},
    {"together_key", "tgp_v1_", "[A-Za-z0-9_-]{43}", M},
    {"langsmith_key", "lsv2_pt_", "[0-9a-f]{32}_[0-9a-f]{10}"},
    {"langsmith_key", "lsv2_sk_", "[0-9a-f]{32}_[0-9a-f]{10}"},
    {"pinecone_key", "pcsk_", "[A-Za-z0-9]{5,7}_[A-Za-z0-9]{50,70}", M},
    {"elevenlabs_key", "sk_", "[0-9a-f]{48}", M},
    {"cerebras_key", "csk-", "[a-z0-9]{48}", M},
    {"nvidia_key", "nvapi-", "[A-Za-z0-9_-]{64}", M},
    {"anyscale_key", "esecret_", "[A-Za-z0-9]{20,}", M},
    {"voyage_key", "pa-", "[A-Za-z0-9_-]{43}", R},
    {"tavily_key", "tvly-", "(?:dev-|prod-)?[A-Za-z0-9]{32}", M},
    {"firecrawl_key", "fc-", "[0-9a-f]{32}", M},
    {"jina_key", "jina_", "[A-Za-z0-9_]{50,70}", M},
    {"modal_token", "ak-", "[A-Za-z0-9]{22}", R},
    {"modal_token", "as-", "[A-Za-z0-9]{22}", R},
    {"browserbase_key", "bb_live_", "[A-Za-z0-9_-]{27}", M},
    {"fireworks_key", "fw_", "[A-Za-z0-9]{24}", M},
    // OpenAI's form is the widest of "sk-" (DeepSeek's, Stability's, many gateways'): it comes last.
    {"openai_key", "sk-", "[A-Za-z0-9_-]{20,255}", openAIShaped},
};

#undef MOLVEK_UUID

}  // namespace

std::span<const tokenForm> TokenForms() { return kTokenForms; }

}  // namespace molvek::base
