// The configuration of a hosted run's gateway tools, from the run's `hosted_tools` member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::tools {

struct HostedToolsConfig {
  std::string GatewayOrigin;
  std::string Authorization;
  std::string RequestID;
  std::string SessionID;  // the request id when not given
  std::string ConversationID;
  std::optional<std::uint64_t> DeadlineMS;  // absolute, Unix milliseconds
};

// None for an absent, blank or null value. The gateway gets the run's credential, so it must
// be reached over https; plain http is accepted only for a loopback host.
base::Result<std::optional<HostedToolsConfig>> ParseHostedTools(std::string_view raw);

}  // namespace molvek::tools
