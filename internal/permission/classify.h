// Risk classification of a tool call: "low" with a kind and scope that a scoped grant may
// cover, or "high" with a reason, some of which force a question on every call. Pure apart
// from resolving symbolic links; it never fails.
#pragma once

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/permission/vocabulary.h"

namespace molvek::permission {

PermissionRisk ClassifyPermissionRisk(const ClassifyRiskInput& input);

// The high-risk reason that a tool's name, parameters, side effect or command line implies
// whatever the workspace, or empty.
std::string semanticRisk(std::string_view tool, const boost::json::object& params, std::string_view side_effect);
// The lower-case words of a tool name ("deleteFile" gives delete, file).
std::vector<std::string> ToolWords(std::string_view tool);

// Desktop computer-use rules.
bool isComputerReadOnlyAction(std::string_view action);
PermissionRisk classifyComputerToolRisk(const boost::json::object& params, std::string_view risk_level,
                                        std::string_view confirmation_level);
bool isDestructiveHotkey(const boost::json::object& params);
bool isComputerForegroundTakeover(std::string_view action, const boost::json::object& params);

}  // namespace molvek::permission
