#include "cmd/molvek/cli_feishu.h"

#include <boost/json.hpp>

#include <cstdlib>

#include "cmd/molvek/cli_qr.h"
#include "cmd/molvek/frontend.h"
#include "internal/base/format.h"
#include "internal/base/peer_text.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"

namespace molvek::cli {

feishuBeginOnboardFunc feishuBeginOnboardFn = [](const base::Context& ctx, const feishu::Domain& domain,
                                                 std::string_view accounts_base_url, base::HttpClient* client) {
  return feishu::BeginOnboard(
      ctx, {.Domain = domain, .AccountsBaseURL = std::string(accounts_base_url), .HTTPClient = client});
};
feishuPollOnboardFunc feishuPollOnboardFn = [](const base::Context& ctx, std::string_view device_code,
                                               std::int64_t interval, std::int64_t expire_in,
                                               const feishu::Domain& domain, std::string_view accounts_base_url,
                                               base::HttpClient* client) {
  return feishu::PollOnboard(ctx, device_code, interval, expire_in,
                             {.Domain = domain, .AccountsBaseURL = std::string(accounts_base_url), .HTTPClient = client});
};

namespace {

logging::Writer& out() { return *opsIO().out; }
logging::Writer& err() { return *opsIO().err; }

constexpr std::string_view kOnboardUsage =
    "Usage: molvek feishu onboard [--bot <id>] [--domain feishu|lark] "
    "[--group-policy open|allowlist|blacklist|admin_only|disabled] [--no-qr] [--data-dir <dir>] [--server <url>] "
    "[--token <tok>] [--json]\n";
constexpr std::string_view kBindUsage =
    "Usage: molvek feishu bind --app-id <id> [--app-secret <secret>] [--bot <id>] [--domain feishu|lark] "
    "[--owner-open-id <ou_xxx>] [--group-policy open|allowlist|blacklist|admin_only|disabled] [--data-dir <dir>] "
    "[--server <url>] [--token <tok>] [--json]\n"
    "Note: --app-secret can also be supplied via MOLVEK_FEISHU_APP_SECRET or FEISHU_APP_SECRET.\n";
constexpr std::string_view kUnbindUsage =
    "Usage: molvek feishu unbind [--bot <id>] [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kStatusUsage =
    "Usage: molvek feishu status [--bot <id>] [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
constexpr std::string_view kSecretEnv = "MOLVEK_FEISHU_APP_SECRET";
constexpr std::string_view kSecretEnvFallback = "FEISHU_APP_SECRET";

void fail(const base::Error& e) { writeTo(err(), base::Sprintf("error: %v\n", e)); }

// The target bot; nullopt after printing why it cannot be found or made (status 1).
std::optional<std::string> targetBotOrFail(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                                           const parsedOpsArgs& parsed) {
  auto target = resolveTargetBotID(ctx, cfg, parsed.flags);
  if (!target) {
    writeTo(err(), base::Sprintf("error: resolve target bot: %v\n", target.error()));
    return std::nullopt;
  }
  return std::move(*target);
}

// The checked domain and group policy; false after printing the refusal (status 2).
bool checkDomainAndPolicy(const parsedOpsArgs& parsed, feishu::Domain& domain, std::string& policy) {
  auto d = validateFeishuDomain(parsed.Get("domain"));
  auto p = d ? validateFeishuGroupPolicy(parsed.Get("group-policy")) : base::Result<std::string>(std::string());
  if (!d || !p) {
    fail(!d ? d.error() : p.error());
    return false;
  }
  domain = std::move(*d);
  policy = std::move(*p);
  return true;
}

std::string jsonText(const boost::json::value& v) { return base::MarshalJSONValue(v).value_or("null"); }

// A JSON object reply of a server call.
base::Result<boost::json::object> remoteObject(const base::Context& ctx, const opsHTTPClient& client,
                                               std::string_view method, std::string_view path,
                                               const std::optional<std::string>& body) {
  boost::json::value reply;
  MOLVEK_RETURN_IF_ERROR(client.doJSON(ctx, method, path, body, &reply));
  if (reply.is_null()) return boost::json::object();
  if (!reply.is_object()) return base::Unexpected("decode server response: not a JSON object");
  return std::move(reply.as_object());
}

std::string envTrimmed(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(base::TrimSpace(v));
}

// Go's default text form of a decoded JSON value; "<nil>" for an absent or null one.
std::string defaultText(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_number()) return base::Sprintf("%v", v->to_number<double>());
  return jsonText(*v);
}

// The existing binding with the new credentials; the policy changes only when asked for or
// unset, and the user lists and listen scopes stay.
bot::FeishuConfig mergedBinding(const bot::Bot& b, std::string_view app_id, std::string_view secret,
                                const feishu::Domain& domain, std::string_view owner, const std::string& policy,
                                std::string_view policy_option) {
  bot::FeishuConfig c = bot::CloneFeishuConfig(b.Feishu).value_or(bot::FeishuConfig{});
  c.Enabled = true;
  c.AppID = std::string(app_id);
  c.AppSecret = std::string(secret);
  c.Domain = domain;
  if (!owner.empty()) c.OwnerOpenID = std::string(owner);
  if (!base::TrimSpace(policy_option).empty() || base::TrimSpace(c.GroupPolicy).empty()) c.GroupPolicy = policy;
  return c;
}

std::string saveBody(std::string_view app_id, std::string_view secret, const feishu::Domain& domain,
                     std::string_view owner, const std::string& policy, bool owner_always) {
  boost::json::object o;
  o["enabled"] = true;
  o["app_id"] = app_id;
  o["app_secret"] = secret;
  o["domain"] = domain;
  if (owner_always || !owner.empty()) o["owner_open_id"] = owner;
  o["group_policy"] = policy;
  o["auto_connect"] = true;
  return jsonText(o);
}

void warnConnectError(const boost::json::object& reply) {
  const std::string ce = summaryString(reply, "connect_error");
  if (!ce.empty()) writeTo(err(), base::Sprintf("Warning: saved binding, but auto-connect reported: %s\n", ce));
}

// {"bot_id": id, "feishu": summary}, the summary in its own key order.
int printBotIDAndSummary(std::string_view id, const boost::json::object& summary) {
  return printOpsJSON(out(), base::Sprintf("{\"bot_id\":%s,\"feishu\":%s}", jsonText(boost::json::string(id)),
                                           jsonText(summary)));
}

}  // namespace

base::Result<feishu::Domain> validateFeishuDomain(std::string_view raw) {
  const std::string v = base::ToLower(base::TrimSpace(raw));
  if (v.empty() || v == feishu::kDomainFeishu) return std::string(feishu::kDomainFeishu);
  if (v == feishu::kDomainLark) return std::string(feishu::kDomainLark);
  return base::Unexpected(base::Errorf("invalid --domain %q: expected feishu or lark", raw));
}

base::Result<std::string> validateFeishuGroupPolicy(std::string_view raw) {
  const std::string v = base::ToLower(base::TrimSpace(raw));
  if (v.empty()) return std::string("open");
  for (std::string_view ok : {"open", "allowlist", "blacklist", "admin_only", "disabled"}) {
    if (v == ok) return v;
  }
  return base::Unexpected(base::Errorf(
      "invalid --group-policy %q: expected open, allowlist, blacklist, admin_only, or disabled", raw));
}

base::Result<std::string> resolveTargetBotID(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                                             const opsFlagMap& flags) {
  auto it = flags.find("bot");
  if (it != flags.end() && !base::TrimSpace(it->second).empty()) return std::string(base::TrimSpace(it->second));
  MOLVEK_ASSIGN_OR_RETURN(cliBotView primary, ensurePrimaryBotView(ctx, cfg, flags));
  return primary.ID;
}

base::Result<feishu::OnboardPollResult> pollFeishuOnboardRemote(const base::Context& ctx, const opsHTTPClient& client,
                                                                std::string_view device_code,
                                                                const feishu::Domain& domain,
                                                                std::string_view accounts_base_url,
                                                                std::int64_t interval, std::int64_t expire_in) {
  return feishu::PollOnboardLoop(ctx, interval, expire_in, domain, [&](const feishu::Domain& current) {
    boost::json::object body;
    body["device_code"] = device_code;
    body["domain"] = current;
    body["accounts_base_url"] = accounts_base_url;
    feishu::OnboardPollResult r;
    auto st = client.doJSON(ctx, "POST", "/v1/channels/feishu/onboard/poll", jsonText(body),
                            [&](std::string_view text) { return base::FromJSON(text, r); });
    if (!st) return base::Result<feishu::OnboardPollResult>(base::Unexpected(st.error()));
    return base::Result<feishu::OnboardPollResult>(std::move(r));
  });
}

int runFeishuOnboardCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"bot", "domain", "accounts-base-url", "group-policy", "data-dir", "server", "token"},
                      {"no-qr", "json"}, false, kOnboardUsage, code);
  if (!parsed) return code;
  feishu::Domain domain;
  std::string policy;
  if (!checkDomainAndPolicy(*parsed, domain, policy)) return 2;
  const std::string accounts(base::TrimSpace(parsed->Get("accounts-base-url")));
  const bool json = parsed->Bool("json");
  SignalContext sig;
  const base::Context& ctx = sig.ctx();

  auto target = targetBotOrFail(ctx, cfg, *parsed);
  if (!target) return 1;
  const std::string& bot_id = *target;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  const bool remote = !client.baseURL.empty();

  auto begin_remote = [&]() -> base::Result<feishu::OnboardBeginResult> {
    boost::json::object body;
    body["domain"] = domain;
    body["accounts_base_url"] = accounts;
    feishu::OnboardBeginResult r;
    MOLVEK_RETURN_IF_ERROR(client.doJSON(ctx, "POST", "/v1/channels/feishu/onboard/begin", jsonText(body),
                                         [&](std::string_view text) { return base::FromJSON(text, r); }));
    return r;
  };
  auto started = remote ? begin_remote() : feishuBeginOnboardFn(ctx, domain, accounts, nullptr);
  if (!started) {
    writeTo(err(), base::Sprintf("error: start feishu onboard: %v\n", started.error()));
    return 1;
  }
  if (!parsed->Bool("no-qr")) {
    if (auto [drawing, ok] = renderTerminalQR(started->QRURL); ok) writeTo(err(), "\n" + drawing);
  }
  // The code and the URL come from the accounts service: escaped before they reach the terminal.
  const std::string title =
      started->UserCode.empty()
          ? base::Sprintf("Scan QR with Feishu/Lark or open URL (bot=%s):", base::EscapeControl(bot_id))
          : base::Sprintf("Scan QR with Feishu/Lark or open URL (code=%s, bot=%s):",
                          base::EscapeControl(started->UserCode), base::EscapeControl(bot_id));
  printURLBox(err(), title, base::EscapeControl(started->QRURL));
  writeTo(err(), base::Sprintf("Waiting for confirmation (expires in %ds)...\n", started->ExpireIn));

  auto result = remote ? pollFeishuOnboardRemote(ctx, client, started->DeviceCode, domain, accounts,
                                                 started->Interval, started->ExpireIn)
                       : feishuPollOnboardFn(ctx, started->DeviceCode, started->Interval, started->ExpireIn, domain,
                                             accounts, nullptr);
  if (!result) {
    writeTo(err(), base::Sprintf("error: feishu onboard poll failed: %v\n", result.error()));
    return 1;
  }
  if (result->Status != "confirmed") {
    writeTo(err(), base::Sprintf("error: feishu onboarding %s\n", result->Status));
    return 1;
  }
  const feishu::Domain final_domain = feishu::NormalizeDomain(result->Domain);

  if (remote) {
    auto reply = remoteObject(ctx, client, "PUT", botRoutePath(bot_id) + "/feishu",
                              saveBody(result->AppID, result->AppSecret, final_domain, result->OpenID, policy, true));
    if (!reply) {
      writeTo(err(), base::Sprintf("error: save & connect feishu binding: %v\n", reply.error()));
      return 1;
    }
    if (json) return printOpsJSON(out(), boost::json::value(std::move(*reply)));
    writeTo(out(), base::Sprintf("Feishu onboarded & bound to bot %s\n  App ID:        %s\n  Domain:        %s\n"
                                 "  Owner Open ID: %s\n",
                                 base::EscapeControl(bot_id), base::EscapeControl(result->AppID), final_domain,
                                 base::EscapeControl(result->OpenID)));
    if (summaryString(*reply, "connect_error").empty()) writeTo(out(), "  Connection:    connected (live daemon)\n");
    warnConnectError(*reply);
    return 0;
  }

  auto store = openOfflineBotStore(cfg, parsed->flags);
  auto current = store->Get(ctx, bot_id);
  if (!current) {
    writeTo(err(), base::Sprintf("error: load bot %s: %v\n", bot_id, current.error()));
    return 1;
  }
  bot::UpdateInput patch;
  patch.Feishu = mergedBinding(*current, base::TrimSpace(result->AppID), base::TrimSpace(result->AppSecret),
                               final_domain, "", policy, parsed->Get("group-policy"));
  // The confirming user owns the new app.
  patch.Feishu->OwnerOpenID = std::string(base::TrimSpace(result->OpenID));
  auto updated = store->Update(ctx, bot_id, patch);
  if (!updated) {
    writeTo(err(), base::Sprintf("error: persist feishu binding: %v\n", updated.error()));
    return 1;
  }
  const boost::json::object summary = bot::BuildFeishuSummary(updated->Feishu.value_or(bot::FeishuConfig{}));
  if (json) return printBotIDAndSummary(updated->ID, summary);
  writeTo(out(), base::Sprintf("Feishu onboarded & bound to bot %s\n  App ID:        %s\n  Domain:        %s\n"
                               "  Owner Open ID: %s\n  Group Policy:  %s\n",
                               base::EscapeControl(updated->ID), base::EscapeControl(summaryString(summary, "app_id")),
                               summaryString(summary, "domain"),
                               base::EscapeControl(summaryString(summary, "owner_open_id")),
                               summaryString(summary, "group_policy")));
  writeTo(err(), "Next: start `molvek serve-http --mode local --headless` (or restart it if already running).\n");
  return 0;
}

int runFeishuBindCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args,
                      {"bot", "app-id", "app-secret", "domain", "owner-open-id", "group-policy", "data-dir", "server",
                       "token"},
                      {"json"}, false, kBindUsage, code);
  if (!parsed) return code;
  const std::string app_id(base::TrimSpace(parsed->Get("app-id")));
  if (app_id.empty()) {
    writeTo(err(), "error: required option '--app-id <id>' was not provided\n");
    return 2;
  }
  std::string secret(base::TrimSpace(parsed->Get("app-secret")));
  if (secret.empty()) secret = envTrimmed(kSecretEnv);
  if (secret.empty()) secret = envTrimmed(kSecretEnvFallback);
  if (secret.empty()) {
    writeTo(err(), base::Sprintf("error: --app-secret (or %s / %s env var) is required\n", kSecretEnv,
                                 kSecretEnvFallback));
    return 2;
  }
  feishu::Domain domain;
  std::string policy;
  if (!checkDomainAndPolicy(*parsed, domain, policy)) return 2;
  const std::string owner(base::TrimSpace(parsed->Get("owner-open-id")));
  const base::Context ctx = base::Background();
  auto target = targetBotOrFail(ctx, cfg, *parsed);
  if (!target) return 1;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  const bool json = parsed->Bool("json");
  if (!client.baseURL.empty()) {
    auto reply = remoteObject(ctx, client, "PUT", botRoutePath(*target) + "/feishu",
                              saveBody(app_id, secret, domain, owner, policy, false));
    if (!reply) {
      fail(reply.error());
      return 1;
    }
    if (json) return printOpsJSON(out(), boost::json::value(std::move(*reply)));
    writeTo(out(), base::Sprintf("Bound Feishu app %s to bot %s (domain=%s, group_policy=%s)\n", app_id, *target,
                                 domain, policy));
    warnConnectError(*reply);
    return 0;
  }
  auto store = openOfflineBotStore(cfg, parsed->flags);
  auto current = store->Get(ctx, *target);
  if (!current) {
    fail(current.error());
    return 1;
  }
  bot::UpdateInput patch;
  patch.Feishu = mergedBinding(*current, app_id, secret, domain, owner, policy, parsed->Get("group-policy"));
  auto updated = store->Update(ctx, *target, patch);
  if (!updated) {
    fail(updated.error());
    return 1;
  }
  const boost::json::object summary = bot::BuildFeishuSummary(updated->Feishu.value_or(bot::FeishuConfig{}));
  if (json) return printBotIDAndSummary(updated->ID, summary);
  writeTo(out(), base::Sprintf("Bound Feishu app %s to bot %s (domain=%s, group_policy=%s)\n",
                               summaryString(summary, "app_id"), updated->ID, summaryString(summary, "domain"),
                               summaryString(summary, "group_policy")));
  return 0;
}

int runFeishuUnbindCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"bot", "data-dir", "server", "token"}, {"json"}, false, kUnbindUsage, code);
  if (!parsed) return code;
  const base::Context ctx = base::Background();
  auto target = targetBotOrFail(ctx, cfg, *parsed);
  if (!target) return 1;
  const opsHTTPClient client = botOpsClient(parsed->flags);
  const bool json = parsed->Bool("json");
  if (!client.baseURL.empty()) {
    auto reply = remoteObject(ctx, client, "DELETE", botRoutePath(*target) + "/feishu", std::nullopt);
    if (!reply) {
      fail(reply.error());
      return 1;
    }
    if (json) return printOpsJSON(out(), boost::json::value(std::move(*reply)));
  } else {
    auto updated = openOfflineBotStore(cfg, parsed->flags)->Update(ctx, *target, {.ClearFeishu = true});
    if (!updated) {
      fail(updated.error());
      return 1;
    }
    if (json) return printOpsJSON(out(), boost::json::value({{"bot_id", *target}, {"ok", true}}));
  }
  writeTo(out(), base::Sprintf("Unbound Feishu from bot %s\n", *target));
  return 0;
}

int runFeishuStatusCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  int code = 0;
  auto parsed = startOpsSubcommand(args, {"bot", "data-dir", "server", "token"}, {"json"}, false, kStatusUsage, code);
  if (!parsed) return code;
  const std::string id(base::TrimSpace(parsed->Get("bot")));
  const bool json = parsed->Bool("json");
  const base::Context ctx = base::Background();
  const opsHTTPClient client = botOpsClient(parsed->flags);
  std::vector<cliBotView> views;
  if (!client.baseURL.empty()) {
    if (!id.empty()) {
      auto reply = remoteObject(ctx, client, "GET", botRoutePath(id) + "/feishu", std::nullopt);
      if (!reply) {
        fail(reply.error());
        return 1;
      }
      if (json) return printOpsJSON(out(), boost::json::value(std::move(*reply)));
      printRemoteFeishuStatus(id, *reply);
      return 0;
    }
    std::string bots_text = "[]";
    auto st = client.doJSON(ctx, "GET", "/v1/bots", std::nullopt, [&](std::string_view body) -> base::Status {
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(body, ec);
      if (ec) return base::Status(base::Unexpected(ec.message()));
      const boost::json::value* list = v.is_object() ? v.as_object().if_contains("bots") : nullptr;
      if (list == nullptr || list->is_null()) return base::OkStatus();
      if (!list->is_array()) return base::Status(base::Unexpected("bots is not a list"));
      bots_text = jsonText(*list);
      return base::FromJSON(bots_text, views);
    });
    if (!st) {
      fail(st.error());
      return 1;
    }
    if (json) return printOpsJSON(out(), "{\"bots\":" + bots_text + "}");
  } else {
    auto store = openOfflineBotStore(cfg, parsed->flags);
    if (!id.empty()) {
      auto b = store->Get(ctx, id);
      if (!b) {
        fail(b.error());
        return 1;
      }
      if (json) {
        const bool configured = bot::HasFeishuCredentials(b->Feishu ? &*b->Feishu : nullptr);
        const std::string summary = b->Feishu ? jsonText(bot::BuildFeishuSummary(*b->Feishu)) : "null";
        return printOpsJSON(out(), base::Sprintf("{\"bot_id\":%s,\"configured\":%t,\"feishu\":%s}",
                                                 jsonText(boost::json::string(b->ID)), configured, summary));
      }
      printBotFeishuSummaryLine(toCLIBotView(&*b));
      return 0;
    }
    auto bots = store->List(ctx);
    if (!bots) {
      fail(bots.error());
      return 1;
    }
    for (const bot::Bot& b : *bots) views.push_back(toCLIBotView(&b));
    if (json) return printOpsJSON(out(), "{\"bots\":" + viewsJSON(views) + "}");
  }
  if (views.empty()) {
    writeTo(out(), "No bots found.\n");
    return 0;
  }
  for (const cliBotView& v : views) printBotFeishuSummaryLine(v);
  return 0;
}

void printBotFeishuSummaryLine(const cliBotView& v) {
  if (!v.Feishu || !summaryBool(*v.Feishu, "configured")) {
    writeTo(out(), base::Sprintf("%s (%s): not configured\n", base::EscapeControl(v.ID), base::EscapeControl(v.Name)));
    return;
  }
  const auto& f = *v.Feishu;
  const bool enabled = summaryBool(f, "enabled");
  std::string status = summaryString(f, "status");
  if (status.empty()) status = enabled ? "configured (offline)" : "disabled";
  const auto esc = [](std::string_view s) { return base::EscapeControl(s); };
  writeTo(out(), base::Sprintf("%s (%s): app_id=%s domain=%s enabled=%t status=%s owner=%s group_policy=%s\n",
                               esc(v.ID), esc(v.Name), esc(summaryString(f, "app_id")), esc(summaryString(f, "domain")),
                               enabled, esc(status), esc(summaryString(f, "owner_open_id")),
                               esc(summaryString(f, "group_policy"))));
}

void printRemoteFeishuStatus(std::string_view bot_id, const boost::json::object& reply) {
  const boost::json::value* configured = reply.if_contains("configured");
  if (configured == nullptr || !configured->is_bool() || !configured->as_bool()) {
    writeTo(out(), base::Sprintf("%s: not configured\n", bot_id));
    return;
  }
  const boost::json::value* f = reply.if_contains("feishu");
  if (f == nullptr || !f->is_object()) {
    writeTo(out(), base::Sprintf("%s: configured\n", bot_id));
    return;
  }
  const auto& o = f->as_object();
  // A remote daemon's answer is remote text: escaped before it reaches the terminal.
  auto at = [&](std::string_view k) { return base::EscapeControl(defaultText(o.if_contains(k))); };
  std::string text =
      base::Sprintf("%s: app_id=%s domain=%s enabled=%s connected=%s status=%s owner=%s group_policy=%s\n",
                    base::EscapeControl(bot_id), at("app_id"), at("domain"), at("enabled"), at("connected"),
                    at("status"), at("owner_open_id"), at("group_policy"));
  const std::string error = summaryString(o, "error");
  if (!error.empty()) text += base::Sprintf("  Error: %s\n", base::EscapeControl(error));
  writeTo(out(), text);
}

void printFeishuUsage(logging::Writer& w) {
  writeTo(w,
          "Usage: molvek feishu <onboard|bind|unbind|status> [options]\n"
          "\n"
          "Subcommands:\n"
          "  onboard  Create & bind a Feishu/Lark PersonalAgent by scanning terminal QR / opening URL\n"
          "  bind     Bind an existing Feishu/Lark app non-interactively (--app-id / --app-secret or env)\n"
          "  unbind   Remove Feishu binding from a bot\n"
          "  status   Show Feishu binding and live connection status\n"
          "\n"
          "Common options:\n"
          "  --bot <id>          Target bot ID (defaults to Primary Bot, auto-created if needed)\n"
          "  --data-dir <dir>    Local data directory override (offline mode)\n"
          "  --server <url>      Operate against a running molvek serve-http daemon (auto-connects)\n"
          "  --token <token>     Bearer token for --server (falls back to MOLVEK_HTTP_TOKEN)\n"
          "  --json              Emit machine-readable JSON output\n");
}

int runFeishuCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args) {
  static constexpr opsSubcommand kSubcommands[] = {{"onboard", runFeishuOnboardCLI},
                                                   {"bind", runFeishuBindCLI},
                                                   {"unbind", runFeishuUnbindCLI},
                                                   {"status", runFeishuStatusCLI}};
  return dispatchOpsSubcommands("feishu", cfg, args, printFeishuUsage, kSubcommands);
}

}  // namespace molvek::cli
