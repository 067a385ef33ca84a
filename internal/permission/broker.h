// The permission broker: puts one question to the user as a `permission_request` event line
// and blocks the asking task until an answer, the time-out (held time not counted), the
// asking context's end or the run's drain settles it. Answers and holds come from other
// tasks through Resolve and SetHold.
//
//   Broker broker(PublishProcessEvent, kDefaultPromptTimeout);
//   Outcome o = broker.Request(ctx, "run_shell", input, "Run it?", "s1", options);
//   // elsewhere, on the host's answer:
//   broker.Resolve({request_id, "allow", "session"});
#pragma once

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/permission/grants.h"
#include "internal/permission/vocabulary.h"

namespace molvek::permission {

inline constexpr std::chrono::seconds kDefaultPromptTimeout{60};
inline constexpr std::string_view kPermissionRequestEvent = "permission_request";
inline constexpr std::string_view kScopeOnce = "once";
inline constexpr std::string_view kScopeSession = "session";

// What the user is told about the call.
struct PromptOptions {
  std::string RiskLevel;          // "standard" or "high"
  std::string ConfirmationLevel;  // "standard" or "high"
  std::optional<std::uint64_t> CountdownSeconds;
  bool AllowSessionScope = false;
  std::string GrantSubject;  // what a session approval covers; empty: the call's policy subject
  std::string PermissionClass;
  std::string SessionScopeWithheld;
  std::optional<ScopedPermissionWire> ScopedPermission;
  std::optional<PermissionRisk> RiskClassification;
};

// An answer to one question; callers normalise the decision and scope first.
struct Response {
  std::string RequestID;
  std::string Decision;  // "allow" or "deny"
  std::string Scope;     // "once", "session" or empty
  // Who answers: the name of the caller's HTTP token, empty on stdio. Only the principal whose
  // run asked may answer or hold its question.
  std::string Principal;
};

struct Outcome {
  std::string Decision;  // "allow" or "deny"
  std::string Scope;     // the answer's, empty unless an answer arrived
  bool TimedOut = false;
  // Whether the question reached the emitter, and whether a person's answer settled it. A
  // deny with neither an answer nor a time-out is nobody's refusal: the question could not be
  // put, or its context ended or the run drained first.
  bool Asked = false;
  bool Answered = false;

  // Denied with no answer and no time-out.
  bool Unanswered() const { return !Answered && !TimedOut; }
};

// Publishes one event line without waiting; it must copy the line if it keeps it. ctx is the
// asking call's: its callback scope names the principal the question belongs to, and only
// that principal's clients may be shown it.
using Emitter = std::function<void(const base::Context& ctx, std::string_view line)>;
// n bytes of the cryptographic random source.
using RandomSource = std::function<base::Result<std::string>(std::size_t n)>;

class Broker {
 public:
  // No emitter: every question is denied at once. A time-out of zero or less times every
  // question out after publishing it.
  Broker(Emitter emit, std::chrono::nanoseconds timeout, const base::Clock& clock = base::SystemClock(),
         RandomSource random = {});
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Blocks the calling task until the question is settled. Any failure denies.
  Outcome Request(const base::Context& ctx, std::string_view tool, const ToolInput& input, std::string_view reason,
                  std::string_view session_id, const PromptOptions& options);
  // Delivers the answer; false when no waiting question of the response's principal has that
  // id (also a second answer).
  bool Resolve(const Response& response);
  // Holds (true) or releases (false) the question's time-out; false for an unknown id or one
  // another principal's run asked.
  bool SetHold(std::string_view request_id, bool held, std::string_view principal = {});

  // "perm-" and a version-4 UUID from the random source; fails with the source.
  base::Result<std::string> newRequestID() const;

 private:
  struct pending;
  using countKey = std::pair<std::string, std::string>;  // session id, grant subject

  // Forgets a waiting question; the entry when it was still there (and, with a principal
  // given, asked by that principal).
  std::shared_ptr<pending> remove(const std::string& request_id, const std::string_view* principal = nullptr);
  std::shared_ptr<pending> find(std::string_view request_id, std::string_view principal);
  // The question's answer, taken after remove found it gone: Resolve has it on the way.
  Outcome settleAfterRemove(const std::string& request_id, const std::shared_ptr<pending>& entry, Outcome otherwise);
  Outcome wait(const base::Context& ctx, const std::string& request_id, const std::shared_ptr<pending>& entry,
               std::chrono::steady_clock::time_point asked_at);

  const Emitter emit_;
  const std::chrono::nanoseconds timeout_;
  const base::Clock& clock_;
  const RandomSource random_;

  std::mutex mu_;  // pending_ and counts_; never held while emitting or waiting
  std::unordered_map<std::string, std::shared_ptr<pending>> pending_;
  std::map<countKey, std::uint32_t> counts_;
};

// The data of a permission_request line, as the host receives it.
struct PermissionRequestLine {
  std::string_view RequestID;
  std::string_view Tool;
  const ToolInput& Input;
  std::string_view Reason;
  std::string_view SessionID;
  std::uint32_t RequestCount = 0;
  const PromptOptions& Options;
};
// The event line: {"data":{...},"event":"permission_request","id":...}.
base::Result<std::string> EncodePermissionRequest(const PermissionRequestLine& request);

}  // namespace molvek::permission
