// One conversation route of the sidebar, as the UI projection builds it from a session's
// conversation block.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace molvek::session {

struct SessionConversationRoute {
  std::string ID;
  std::string Title;
  std::string TitleSource;
  std::optional<boost::json::object> LatestActivity;
  std::string LastMessage;
  std::int64_t UpdatedAt = 0;
  std::int64_t CreatedAt = 0;
  boost::json::value PinnedAt;
  bool HasPinnedAt = false;
  boost::json::value Workspace;
  bool HasWorkspace = false;
  std::vector<std::string> WorkspaceAliases;
  std::string Channel;
  std::string ChannelRef;
  std::string BotID;

  // Compact, without HTML escaping, keys in byte order; pinnedAt and workspace are written
  // (null included) exactly when their Has flag is set.
  base::Result<std::string> EncodeJSON() const;
};

}  // namespace molvek::session
