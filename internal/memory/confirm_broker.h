// Confirmations of memory changes: a run that wants to correct or forget memory asks the user
// through a pending confirmation. The broker publishes "memory.change.request", waits for the
// answer, the time limit, the end of the run's context or a change of the signed-in scope, and
// publishes "memory.change.cancelled" when the request is withdrawn or declined.
//
//   ConfirmBroker broker({.publishEvent = publish, .currentScope = scope, .ttl = 300s});
//   bool yes = ConfirmBroker::Request(&broker, ctx, input);          // in the run's task
//   ConfirmBroker::Respond(&broker, caller, id, "confirm");          // from the memory routes
//
// A confirmation belongs to the principal that asked: another principal's Respond and Pending
// see nothing of it. Every operation takes the broker by pointer and accepts none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/memory/sync_codec.h"

namespace molvek::memory {

struct ConfirmChangePreview {
  std::string before;
  std::string after;
};

struct PendingConfirmationView {
  std::string request_id;
  std::string session_id;
  std::string run_id;
  std::string operation;
  std::string detail;
  std::vector<ConfirmChangePreview> changes;
  std::int64_t created_at = 0;
};

struct ConfirmRespondResult {
  bool ok = false;
  std::string error;       // left out when empty
  bool cancelled = false;  // left out when false
};

struct ConfirmRequestInput {
  std::string ScopeBinding;
  std::string SessionID;
  std::string RunID;
  std::string Operation;
  std::string Detail;
  std::vector<ConfirmChangePreview> Changes;
  // Who asks: the principal of the run (empty for the process's own host).
  std::string Principal;
};

// Who answers or lists: the caller's principal and, when known, its session.
struct ConfirmCaller {
  std::string Principal;
  std::string SessionID;  // blank: any session of the principal
};

// Publishes one process event: its name and its value's JSON (HTML-safe).
using ConfirmEventPublisher = std::function<base::Status(std::string_view event, const base::RawJSON& data)>;

inline constexpr std::chrono::seconds kConfirmTTL{300};

struct ConfirmBrokerOptions {
  ConfirmEventPublisher publishEvent;
  std::function<std::string()> currentScope;
  std::chrono::nanoseconds ttl = kConfirmTTL;
  const base::Clock* clock = nullptr;  // the system clock when null
};

class ConfirmBroker {
 public:
  explicit ConfirmBroker(ConfirmBrokerOptions options);
  ConfirmBroker(const ConfirmBroker&) = delete;
  ConfirmBroker& operator=(const ConfirmBroker&) = delete;

  // Waits for the user's answer; true only for a confirmation that still fits the scope.
  static bool Request(ConfirmBroker* b, const base::Context& ctx, const ConfirmRequestInput& input);
  static ConfirmRespondResult Respond(ConfirmBroker* b, const ConfirmCaller& caller, std::string_view request_id,
                                      std::string_view option_id);
  // The caller's pending confirmations (of its session when one is given), oldest first.
  static std::vector<PendingConfirmationView> Pending(ConfirmBroker* b, const ConfirmCaller& caller);
  // Withdraws the pending requests of every scope other than active_scope.
  static void CancelByScopeMismatch(ConfirmBroker* b, std::string_view active_scope);
  static void CancelAll(ConfirmBroker* b);
  static bool scopeMatches(ConfirmBroker* b, std::string_view expected);

  // Removes the request and hands its waiter the answer; true when it was still pending.
  bool settle(std::string_view request_id, bool confirmed);

 private:
  struct answerSlot {
    std::optional<bool> answer;  // set under mu_ by whoever settles
    base::CancelFunc wake;       // ends the waiter's sleep
  };
  struct pendingConfirmation {
    std::string scopeBinding;
    std::string principal;
    PendingConfirmationView view;
    std::shared_ptr<answerSlot> resp;
  };
  void publishCancelled(std::string_view request_id);
  template <class Pred>
  void cancelWhere(Pred pred);

  const ConfirmEventPublisher publishEvent_;
  const std::function<std::string()> currentScope_;
  const base::Clock& clock_;
  std::mutex mu_;
  const std::chrono::nanoseconds ttl_;
  std::map<std::string, pendingConfirmation, std::less<>> pending_;
};

// The text shown to the user for the changes of an operation.
std::string FormatConfirmDetail(std::string_view operation, const std::vector<ConfirmChangePreview>& changes);

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(ConfirmChangePreview, JsonField("before", &R::before), JsonField("after", &R::after));
MOLVEK_MEMORY_RECORD(PendingConfirmationView, JsonField("request_id", &R::request_id),
                     JsonField("session_id", &R::session_id), JsonField("run_id", &R::run_id),
                     JsonField("operation", &R::operation), JsonField("detail", &R::detail),
                     JsonField("changes", &R::changes), JsonField("created_at", &R::created_at));
MOLVEK_MEMORY_RECORD(ConfirmRespondResult, JsonField("ok", &R::ok), JsonField("error", &R::error, kOmitEmpty),
                     JsonField("cancelled", &R::cancelled, kOmitEmpty));

}  // namespace molvek::base
