// Refused tool calls: a short, safe one-line summary of the refused action (web addresses
// and credentials masked), the tracker of each session's latest refusal and stopped mark,
// and the tool result the desktop host returns to the model for a call it refused itself.
//
//   SummarizePermissionAction("web_fetch", {url: "https://u:p@x.io/a?t=1"})
//       "web_fetch: https://x.io/a?[REDACTED]"
//   tracker.Remember("s1", kDenialExplicitHumanDeny, summary);
//   tracker.Peek("s1")->action == summary
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::permission {

using DenialSource = std::string;
inline constexpr std::string_view kDenialTimeout = "timeout";
inline constexpr std::string_view kDenialExplicitHumanDeny = "explicit_human_deny";

inline constexpr std::string_view kThisAction = "this action";

struct RememberedDenial {
  std::string session_id;
  DenialSource source;
  std::string action;
  std::string recorded_at;  // UTC, RFC 3339 with up to nine fraction digits
  friend bool operator==(const RememberedDenial&, const RememberedDenial&) = default;
};

// The latest refusal of each session and the sessions stopped after one. In memory only.
class DenialTracker {
 public:
  explicit DenialTracker(const base::Clock& clock = base::SystemClock()) : clock_(clock) {}
  DenialTracker(const DenialTracker&) = delete;
  DenialTracker& operator=(const DenialTracker&) = delete;

  // Nothing is recorded for a stopped session. A refusal without a session is seen by every
  // session that has none of its own.
  void Remember(std::string_view session_id, std::string_view source, std::string_view action);
  std::optional<RememberedDenial> Peek(std::string_view session_id) const;
  // Forgets the session's refusal; the blank id forgets all of them. Stopped marks stay.
  void Consume(std::string_view session_id);
  void MarkStopped(std::string_view session_id);
  void BeginTurn(std::string_view session_id);
  bool IsStopped(std::string_view session_id) const;

 private:
  // Drops latestDenial_ when it belongs to the session or to none; under the write lock.
  void forgetLatestOf(const std::string& session_id);

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, RememberedDenial> denialsBySession_;
  std::optional<RememberedDenial> latestDenial_;
  std::set<std::string> stoppedSessions_;
};

// The input keys whose value describes an action, in the order tried.
inline constexpr std::string_view actionParamKeys[] = {"command", "cmd",       "url",   "target", "path",
                                                       "filePath", "file_path", "query", "code",   "script"};

// The tool and its most telling input value, e.g. "run_shell: ls -la".
std::string SummarizePermissionAction(std::string_view tool, const boost::json::object* input);
std::string JoinToolAndSummary(std::string_view tool, std::string_view summary);
// The input's most telling value, compacted and with credentials masked; possibly empty.
std::string summarizeKnownParams(const boost::json::object* input);
// An http(s) address without its user information, query and fragment (each of the last two
// replaced by a marker); empty when the text is no such address.
std::string RedactURLForAudit(std::string_view text);
// Compacted; "this action" when empty; cut to 240 characters and "..." when longer.
std::string limitActionSummary(std::string_view text);
// Runs of white space become single blanks; none at either end.
std::string compactWhitespace(std::string_view text);
// Bearer tokens, provider keys, "-u user:pass" values and the user information and secret
// query values of addresses inside a command text, masked.
std::string maskCommandCredentials(std::string_view text);

struct HostDeniedTextBlock {
  std::string type;
  std::string text;
};

struct HostDeniedOutcome {
  std::string kind;
  std::string source;
  std::string reason;
};

struct HostDeniedPayload {
  std::vector<HostDeniedTextBlock> content;
  HostDeniedOutcome outcome;
  bool is_error = true;
};

// The result for the model of a call the host refused: a time-out or, for any other source,
// the user's refusal.
HostDeniedPayload BuildHostPermissionDeniedPayload(std::string_view source, std::string_view tool,
                                                   const boost::json::object* input);

}  // namespace molvek::permission

template <>
struct molvek::base::JsonFields<molvek::permission::RememberedDenial> {
  using T = molvek::permission::RememberedDenial;
  static constexpr std::string_view kName = "RememberedDenial";
  static constexpr auto kFields =
      std::make_tuple(JsonField("session_id", &T::session_id), JsonField("source", &T::source),
                      JsonField("action", &T::action), JsonField("recorded_at", &T::recorded_at));
};

template <>
struct molvek::base::JsonFields<molvek::permission::HostDeniedTextBlock> {
  using T = molvek::permission::HostDeniedTextBlock;
  static constexpr std::string_view kName = "HostDeniedTextBlock";
  static constexpr auto kFields = std::make_tuple(JsonField("type", &T::type), JsonField("text", &T::text));
};

template <>
struct molvek::base::JsonFields<molvek::permission::HostDeniedOutcome> {
  using T = molvek::permission::HostDeniedOutcome;
  static constexpr std::string_view kName = "HostDeniedOutcome";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::kind), JsonField("source", &T::source),
                                                  JsonField("reason", &T::reason));
};

template <>
struct molvek::base::JsonFields<molvek::permission::HostDeniedPayload> {
  using T = molvek::permission::HostDeniedPayload;
  static constexpr std::string_view kName = "HostDeniedPayload";
  static constexpr auto kFields = std::make_tuple(JsonField("content", &T::content),
                                                  JsonField("outcome", &T::outcome), JsonField("is_error", &T::is_error));
};
