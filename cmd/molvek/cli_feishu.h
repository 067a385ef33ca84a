// The feishu command: onboard (a new Feishu/Lark app by device-code registration, shown as a
// terminal QR code), bind, unbind and status, offline on the data directory's bot store or
// against a running serve-http (--server), which also connects the bot's adapter.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/cli_bot.h"
#include "cmd/molvek/cli_ops_common.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/channels/feishu/onboard.h"
#include "internal/logging/writer.h"

namespace molvek::cli {

namespace feishu = channels::feishu;

int runFeishuCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printFeishuUsage(logging::Writer& w);
base::Result<feishu::Domain> validateFeishuDomain(std::string_view raw);
base::Result<std::string> validateFeishuGroupPolicy(std::string_view raw);
// The bot option, trimmed, else the primary bot (created when missing).
base::Result<std::string> resolveTargetBotID(const base::Context& ctx, const runtimeLaunchConfig& cfg,
                                             const opsFlagMap& flags);
int runFeishuOnboardCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
base::Result<feishu::OnboardPollResult> pollFeishuOnboardRemote(const base::Context& ctx, const opsHTTPClient& client,
                                                                std::string_view device_code,
                                                                const feishu::Domain& domain,
                                                                std::string_view accounts_base_url,
                                                                std::int64_t interval, std::int64_t expire_in);
int runFeishuBindCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runFeishuUnbindCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
int runFeishuStatusCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printBotFeishuSummaryLine(const cliBotView& v);
void printRemoteFeishuStatus(std::string_view bot_id, const boost::json::object& reply);

// What offline onboarding begins and polls with (replaceable).
using feishuBeginOnboardFunc = std::function<base::Result<feishu::OnboardBeginResult>(
    const base::Context& ctx, const feishu::Domain& domain, std::string_view accounts_base_url,
    base::HttpClient* client)>;
using feishuPollOnboardFunc = std::function<base::Result<feishu::OnboardPollResult>(
    const base::Context& ctx, std::string_view device_code, std::int64_t interval, std::int64_t expire_in,
    const feishu::Domain& domain, std::string_view accounts_base_url, base::HttpClient* client)>;
extern feishuBeginOnboardFunc feishuBeginOnboardFn;
extern feishuPollOnboardFunc feishuPollOnboardFn;

}  // namespace molvek::cli
