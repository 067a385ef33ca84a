/*
 * Answers plan.state: the parameters are checked, the loader fetches the session's messages, and
 * the plan updates found in them are folded into the reply. Bad parameters are refused before the
 * loader runs. codecTypeDesc words the type errors for parsePlanStateParams, and HandlePlanState
 * adds the prefix and the error code.
 */
#include "internal/tools/collab/plan_state.h"

#include <charconv>
#include <cstdint>

#include "internal/base/strings.h"
#include "internal/tools/collab/plan_tools.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

// from_chars stops at the first character it cannot use, so the end check refuses "12x"; a value
// outside T's range fails through ec.
template <class T>
bool ParsesAs(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string codecTypeDesc(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return "unit value";
  switch (t[0]) {
    case '"': {
      auto s = RawString(t);
      return "string " + LegacyJSON(s.value_or(std::string()));
    }
    case '[':
      return "sequence";
    case 'f':
    case 't':
      return "boolean `" + std::string(t) + "`";
    case 'n':
      return "null";
    case '{':
      return "map";
    default:
      break;
  }
  // Unsigned covers values up to 2^64-1, signed the negative ones. 18446744073709551616 fits
  // neither and is named a floating point.
  const bool no_fraction = t.find_first_of(".eE") == std::string_view::npos;
  if (no_fraction && (ParsesAs<std::uint64_t>(t) || ParsesAs<std::int64_t>(t))) return "integer `" + std::string(t) + "`";
  return "floating point `" + std::string(t) + "`";
}

base::Result<std::string> parsePlanStateParams(std::string_view params) {
  auto members = JSONObject(params);
  if (!members) return base::Unexpected("invalid type: " + codecTypeDesc(params) + ", expected struct PlanStateParams");
  std::optional<std::string> session_id;
  for (const auto& [key, raw] : *members) {
    if (key == "session_id") {
      auto s = RawString(raw);
      if (!s) return base::Unexpected("invalid type: " + codecTypeDesc(raw) + ", expected a string");
      session_id = std::move(*s);
    } else if (key == "sessions_dir" || key == "images_dir") {
      // A null directory passes like an absent one, while a null session_id is refused above. Keys
      // not named here are ignored.
      if (base::TrimSpace(raw) != "null" && !RawString(raw)) {
        return base::Unexpected("invalid type: " + codecTypeDesc(raw) + ", expected a string");
      }
    }
  }
  // Reached only when no member had a wrong type, so a type error wins over a missing id. An empty
  // string counts as present.
  if (!session_id) return base::Unexpected("missing field `session_id`");
  return *session_id;
}

protocol::Response HandlePlanState(const base::Context& ctx, const protocol::Request& req, const PlanHistoryLoader& load) {
  const std::string_view params = base::TrimSpace(req.Params.str());
  if (params.empty() || params == "null") return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params");
  auto session_id = parsePlanStateParams(params);
  if (!session_id) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams,
                                   "invalid plan.state params: " + session_id.error().Message());
  }
  auto history = load(ctx, base::RawJSON(std::string(params)), *session_id);
  if (!history) {
    return protocol::ErrorResponse(req.ID, protocol::ErrInternal, "failed to load session history: " + history.error().Message());
  }
  return protocol::OKResponse(req.ID, FoldPlanState(ExtractPlanUpdates(*history)));
}

}  // namespace molvek::tools
