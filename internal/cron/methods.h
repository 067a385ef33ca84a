// The cron. envelope methods, answered over the job manager.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/cron/manager.h"
#include "internal/protocol/envelope.h"

namespace molvek::cron {

inline constexpr std::array<std::string_view, 9> Methods = {
    "cron.configure", "cron.status",  "cron.list",    "cron.get",          "cron.create",
    "cron.update",    "cron.delete",  "cron.trigger", "cron.import_legacy"};

// Never fails: every failure is an error response (-1, -2 or -3).
protocol::Response Handle(const base::Context& ctx, Manager& m, const protocol::Request& req);

// A parameter that is a string, trimmed, when not blank; else none.
std::optional<std::string> optionalParam(const std::optional<legacycodec::Object>& params, std::string_view key);
// null: no target; an object with a non-blank channel: the target; else the -2 refusal.
std::expected<std::optional<DeliveryTarget>, rpcErr> parseDeliveryParam(const legacycodec::Any& v);

// The path split at "/", without empty and "." elements (a leading "." kept), ".." kept.
std::string pathComponents(std::string_view path);

}  // namespace molvek::cron
