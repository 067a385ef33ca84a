/*
 * Turns the raw hosted_tools JSON into a HostedToolsConfig, or into an error that names the first
 * member at fault. The object is split into raw member literals, which two helpers then read one
 * by one, so a member of the wrong type counts as missing. Origin, authorization and request id
 * are required and checked in that order; the rest is optional.
 */
#include "internal/tools/hosted_tools.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <map>

#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace molvek::tools {
namespace {

// A JSON string literal's text, trimmed; "" for anything else.
std::string memberString(const std::map<std::string, base::RawJSON>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return "";
  auto s = base::FromJSON<std::string>(base::TrimSpace(it->second.view()));
  // The check for a quote keeps out any other literal, such as null, that might decode to a
  // string. It comes after the decode, which fails on blank text, so front() has a character to
  // read.
  if (!s || base::TrimSpace(it->second.view()).front() != '"') return "";
  return std::string(base::TrimSpace(*s));
}

std::optional<std::uint64_t> memberU64(const std::map<std::string, base::RawJSON>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const std::string_view lit = base::TrimSpace(it->second.view());
  // Only plain digits count: -1, 1.0 and 1e3 give no value instead of an error.
  if (lit.empty() || lit.find_first_of(".eE-") != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Catches overflow, as with 18446744073709551616, and anything left over after the digits.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) return std::nullopt;
  return v;
}

bool loopbackHost(const boost::urls::url_view& u) {
  const std::string host = base::ToLower(u.host_address());
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

base::Result<std::optional<HostedToolsConfig>> ParseHostedTools(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text == "null") return std::optional<HostedToolsConfig>();
  std::map<std::string, base::RawJSON> members;
  // Input that is no object, such as [1], leaves the map empty and so fails below as a missing
  // gateway_origin.
  if (auto decoded = base::FromJSON<std::map<std::string, base::RawJSON>>(text)) members = std::move(*decoded);

  HostedToolsConfig cfg;
  cfg.GatewayOrigin = memberString(members, "gateway_origin");
  if (cfg.GatewayOrigin.empty()) return std::unexpected(base::Error("hosted_tools.gateway_origin is required"));
  auto url = boost::urls::parse_uri(cfg.GatewayOrigin);
  if (!url || url->scheme().empty()) return std::unexpected(base::Error("hosted_tools.gateway_origin must be a URL"));
  const std::string scheme = base::ToLower(url->scheme());
  if (scheme != "https" && !(scheme == "http" && loopbackHost(*url))) {
    return std::unexpected(base::Error("hosted_tools.gateway_origin must use https"));
  }
  cfg.Authorization = memberString(members, "authorization");
  if (cfg.Authorization.empty()) return std::unexpected(base::Error("hosted_tools.authorization is required"));
  cfg.RequestID = memberString(members, "request_id");
  if (cfg.RequestID.empty()) return std::unexpected(base::Error("hosted_tools.request_id is required"));
  cfg.SessionID = memberString(members, "session_id");
  if (cfg.SessionID.empty()) cfg.SessionID = cfg.RequestID;
  cfg.ConversationID = memberString(members, "conversation_id");
  cfg.DeadlineMS = memberU64(members, "deadline_ms");
  return std::optional<HostedToolsConfig>(std::move(cfg));
}

}  // namespace molvek::tools
