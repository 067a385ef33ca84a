#include "internal/permission/denials.h"

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include <mutex>

#include "internal/base/json_writer.h"
#include "internal/base/re2_match.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/logging/redact.h"
#include "internal/permission/text.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

namespace {

constexpr std::size_t kMaxSummaryRunes = 240;
constexpr std::string_view kQueryMarker = "?[REDACTED]";
constexpr std::string_view kFragmentMarker = "#[REDACTED]";

struct CredentialPatterns {
  // The value of curl's user options when it carries a password ("user:pass").
  std::unique_ptr<re2::RE2> userOption =
      CompileTablePattern(R"((?:^|\s)(?:-u|-U|--user|--proxy-user)(?:=|\s*)('[^']*'|"[^"]*"|[^\s'"]+))");
  // The user information of an address.
  std::unique_ptr<re2::RE2> urlUserInfo = CompileTablePattern(R"((?i)\b[a-z][a-z0-9+.\-]*://([^\s/?#@'"]+)@)");
  // A query or form parameter; masked when its name is a secret's.
  std::unique_ptr<re2::RE2> queryParam = CompileTablePattern(R"([?&;]([^=&;#\s'"]+)=([^&;#\s'"]*))");
};

const CredentialPatterns& credentialPatterns() {
  static const CredentialPatterns p;
  return p;
}

// The text with the given group of every match that `mask` accepts replaced by the marker.
template <class Pred>
std::string MaskGroup(const re2::RE2& re, std::string_view text, std::size_t group, Pred mask) {
  std::string out;
  std::size_t done = 0;
  base::ForEachRegexMatch(re, text, [&](std::size_t, std::span<const std::string_view> g) {
    if (g.size() <= group || g[group].data() == nullptr || !mask(g)) return;
    const auto start = static_cast<std::size_t>(g[group].data() - text.data());
    out.append(text.substr(done, start - done)).append(logging::kRedacted);
    done = start + g[group].size();
  });
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

}  // namespace

std::string compactWhitespace(std::string_view text) { return JoinStrings(Fields(text), " "); }

std::string limitActionSummary(std::string_view text) {
  std::string s = compactWhitespace(text);
  if (s.empty()) return std::string(kThisAction);
  if (base::RuneCount(s) <= kMaxSummaryRunes) return s;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kMaxSummaryRunes; ++n) pos += base::DecodeRune(std::string_view(s).substr(pos)).width;
  s.resize(pos);
  s.append("...");
  return s;
}

std::string RedactURLForAudit(std::string_view text) {
  auto parsed = boost::urls::parse_uri(TrimSpace(text));
  if (!parsed) return {};
  boost::urls::url u(*parsed);
  const std::string scheme = ToLower(u.scheme());
  if ((scheme != "http" && scheme != "https") || u.encoded_host().empty()) return {};
  u.set_scheme(scheme);
  u.remove_userinfo();
  const bool query = u.has_query() && !u.encoded_query().empty();
  const bool fragment = u.has_fragment() && !u.encoded_fragment().empty();
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  if (query) out.append(kQueryMarker);
  if (fragment) out.append(kFragmentMarker);
  return out;
}

std::string maskCommandCredentials(std::string_view text) {
  const CredentialPatterns& p = credentialPatterns();
  std::string s = logging::RedactString(text);
  s = MaskGroup(*p.userOption, s, 1, [](auto g) { return g[1].find(':') != std::string_view::npos; });
  s = MaskGroup(*p.urlUserInfo, s, 1, [](auto) { return true; });
  s = MaskGroup(*p.queryParam, s, 2, [](auto g) { return !g[2].empty() && logging::IsSensitiveKey(g[1]); });
  return s;
}

std::string summarizeKnownParams(const boost::json::object* input) {
  if (input == nullptr) return {};
  for (std::string_view key : actionParamKeys) {
    auto it = input->find(key);
    if (it == input->end() || !it->value().is_string()) continue;
    const std::string_view value(it->value().get_string());
    if (TrimSpace(value).empty()) continue;
    if (key == "url") {
      if (std::string redacted = RedactURLForAudit(value); !redacted.empty()) return redacted;
    }
    return maskCommandCredentials(compactWhitespace(value));
  }
  auto program = input->find("program");
  if (program == input->end() || !program->value().is_string() || TrimSpace(program->value().get_string()).empty()) {
    return {};
  }
  std::string line(program->value().get_string());
  if (auto args = input->find("args"); args != input->end() && args->value().is_array()) {
    for (const auto& a : args->value().get_array()) {
      if (a.is_string()) line.append(" ").append(a.get_string());
    }
  }
  return maskCommandCredentials(compactWhitespace(line));
}

std::string JoinToolAndSummary(std::string_view tool, std::string_view summary) {
  const std::string_view name = TrimSpace(tool);
  const std::string text = compactWhitespace(summary);
  if (!name.empty() && !text.empty()) {
    std::string joined(name);
    joined.append(": ").append(text);
    return limitActionSummary(joined);
  }
  if (!name.empty()) return limitActionSummary(name);
  if (!text.empty()) return limitActionSummary(text);
  return std::string(kThisAction);
}

std::string SummarizePermissionAction(std::string_view tool, const boost::json::object* input) {
  return JoinToolAndSummary(tool, summarizeKnownParams(input));
}

void DenialTracker::Remember(std::string_view session_id, std::string_view source, std::string_view action) {
  const std::string session(TrimSpace(session_id));
  const std::string_view trimmed = TrimSpace(action);
  RememberedDenial d{session, std::string(source), std::string(trimmed.empty() ? kThisAction : trimmed),
                     base::FormatRFC3339Nano(clock_.Now())};
  std::unique_lock lock(mu_);
  if (!session.empty() && stoppedSessions_.contains(session)) return;
  if (!session.empty()) denialsBySession_[session] = d;
  latestDenial_ = std::move(d);
}

std::optional<RememberedDenial> DenialTracker::Peek(std::string_view session_id) const {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return std::nullopt;
  std::shared_lock lock(mu_);
  if (stoppedSessions_.contains(session)) return std::nullopt;
  if (auto it = denialsBySession_.find(session); it != denialsBySession_.end()) return it->second;
  if (latestDenial_ && (latestDenial_->session_id.empty() || latestDenial_->session_id == session)) {
    return latestDenial_;
  }
  return std::nullopt;
}

void DenialTracker::forgetLatestOf(const std::string& session_id) {
  if (latestDenial_ && (latestDenial_->session_id.empty() || latestDenial_->session_id == session_id)) {
    latestDenial_.reset();
  }
}

void DenialTracker::Consume(std::string_view session_id) {
  const std::string session(TrimSpace(session_id));
  std::unique_lock lock(mu_);
  if (session.empty()) {
    denialsBySession_.clear();
    latestDenial_.reset();
    return;
  }
  denialsBySession_.erase(session);
  forgetLatestOf(session);
}

void DenialTracker::MarkStopped(std::string_view session_id) {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return;
  std::unique_lock lock(mu_);
  stoppedSessions_.insert(session);
  denialsBySession_.erase(session);
  forgetLatestOf(session);
}

void DenialTracker::BeginTurn(std::string_view session_id) {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return;
  std::unique_lock lock(mu_);
  stoppedSessions_.erase(session);
}

bool DenialTracker::IsStopped(std::string_view session_id) const {
  const std::string session(TrimSpace(session_id));
  if (session.empty()) return false;
  std::shared_lock lock(mu_);
  return stoppedSessions_.contains(session);
}

HostDeniedPayload BuildHostPermissionDeniedPayload(std::string_view source, std::string_view tool,
                                                   const boost::json::object* input) {
  const std::string action = SummarizePermissionAction(tool, input);
  const bool timeout = source == kDenialTimeout;
  const std::string_view denial_source = timeout ? kDenialTimeout : kDenialExplicitHumanDeny;
  const std::string_view reason = timeout ? "confirmation_timeout" : "user_denied";
  std::string message;
  if (timeout) {
    message.append("The confirmation request timed out and was not approved. Action: ")
        .append(action)
        .append(
            ". This action timed out and was denied automatically. Do not retry this tool call. Tell the user which "
            "action timed out, and that they can re-run it, allow it when asked, or change the permission mode.");
  } else {
    message.append("The user denied this tool call. Action: ")
        .append(action)
        .append(
            ". Do not retry this tool call. Tell the user which action they denied, and that they can re-run it, "
            "allow it when asked, or change the permission mode.");
  }
  const boost::json::object body{
      {"action", action},          {"code", "TOOL_POLICY_DENIED"}, {"kind", "tool_blocked"},
      {"message", message},        {"reason", reason},             {"retryable", false},
      {"source", denial_source},   {"terminal", true},
  };
  // Strings and booleans only: the encoding cannot fail.
  std::string text = base::MarshalJSONValue(body, {.escape_html = true, .sort_keys = true}).value_or("");
  return HostDeniedPayload{{HostDeniedTextBlock{"text", std::move(text)}},
                           HostDeniedOutcome{"policy_blocked", std::string(denial_source), std::string(reason)},
                           true};
}

}  // namespace molvek::permission
