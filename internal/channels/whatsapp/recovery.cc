// What follows a lost connection: the policy for its code and reason, and the repair of the
// session (clearing the end-to-end sessions, or the whole device) before a new attempt.
#include "internal/base/strings.h"
#include "internal/channels/whatsapp/adapter.h"

namespace molvek::channels::whatsapp {

DisconnectPolicy ClassifyDisconnectCode(std::int64_t code, std::string_view reason) {
  std::string lower = base::ToLower(base::TrimSpace(reason));
  auto contains = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (code == 401 || lower == "loggedout" || lower == "logged_out") {
    return {false, std::string(kRecoveryFullReset), std::string(kStateLoggedOut), false};
  }
  if (code == 440 || code == 402 || code == 403 || code == 406 || code == 411 || contains("forbidden") ||
      contains("replaced") || contains("mismatch") || contains("banned")) {
    if (code == 440 || contains("replaced")) {
      return {false, std::string(kRecoveryNone), std::string(kStateDisconnected), false};
    }
    return {false, std::string(kRecoveryNone), std::string(kStateError), false};
  }
  if (code == 500 || contains("bad_session") || contains("badsession")) {
    return {false, std::string(kRecoverySoftReset), std::string(kStateDisconnected), false};
  }
  if (code == 515 || contains("restart")) {
    return {true, std::string(kRecoveryNone), std::string(kStateDisconnected), true};
  }
  return {true, std::string(kRecoveryNone), std::string(kStateDisconnected), false};
}

void Adapter::onDisconnectEvent(const waClient* client, std::uint64_t gen, std::int64_t code, std::string_view reason,
                                std::string_view message, std::string_view location) {
  std::unique_lock lock(mu_);
  if (!currentLocked(client, gen)) return;
  stopTimerLocked(watchdogTimer_);
  auto [hid, detached] = detachClientLocked(client);
  const std::uint64_t recovery_gen = generation_;
  if (stopRequested_ || closed_) {
    qrCode_.clear();
    state_ = std::string(kStateDisconnected);
    updatedAt_ = nowText();
    StatusSnapshot snap = snapshotLocked();
    lock.unlock();
    go([this, detached = detached, hid = hid] { cleanupClient(detached, hid); });
    emitStatus(snap);
    return;
  }
  DisconnectPolicy policy = ClassifyDisconnectCode(code, reason);
  std::string recovery(kRecoveryNone);
  if (policy.RecoveryMode == kRecoveryNone) {
    recovery = std::string(kRecoveryNone);
  } else if (policy.RecoveryMode == kRecoverySoftReset) {
    if (!recoveryTried_.contains(std::string(kRecoverySoftReset))) {
      recovery = std::string(kRecoverySoftReset);
    } else if (!recoveryTried_.contains(std::string(kRecoveryFullReset))) {
      recovery = std::string(kRecoveryFullReset);
    }
  } else if (!recoveryTried_.contains(std::string(kRecoveryFullReset))) {
    recovery = std::string(kRecoveryFullReset);
  }
  std::optional<std::int64_t> recorded_code;
  if (code > 0) recorded_code = code;
  std::chrono::nanoseconds delay{0};
  std::optional<std::int64_t> attempt;
  if (recovery == kRecoveryNone && policy.ShouldReconnect) {
    delay = nextReconnectDelayLocked(policy.FastRestart);
    attempt = reconnectCount_ + 1;
    scheduleReconnectLocked(delay);
  }
  if (recovery == kRecoveryNone && !policy.ShouldReconnect) qrCode_.clear();
  recordFailureLocked("connection", recorded_code, reason, message, location, attempt, delay, recovery);
  state_ = policy.TerminalState.empty() ? std::string(kStateDisconnected) : policy.TerminalState;
  lastError_ = std::string(base::TrimSpace(message));
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  go([this, detached = detached, hid = hid, recovery, recovery_gen, reason = std::string(reason)] {
    cleanupClient(detached, hid);
    if (recovery != kRecoveryNone) performAutoRecovery(recovery_gen, recovery, reason);
  });
  emitStatus(snap);
}

void Adapter::performAutoRecovery(std::uint64_t expected_gen, std::string mode, std::string reason) {
  std::unique_lock store_lock(storeOpMu_);
  std::unique_lock lock(mu_);
  if (closed_ || stopRequested_ || generation_ != expected_gen) return;
  recoveryTried_.insert(mode);  // before the reset, so a failed reset counts as tried
  qrCode_.clear();
  lock.unlock();
  base::Status reset = mode == kRecoveryFullReset ? store_->FullReset(base::Background())
                                                  : store_->SoftReset(base::Background());
  store_lock.unlock();
  lock.lock();
  if (closed_ || stopRequested_ || generation_ != expected_gen) return;
  if (mode == kRecoveryFullReset) {
    phoneJID_.clear();
    lid_.clear();
  }
  recoveryMode_ = mode;
  appendRecoveryHistoryLocked(mode, reason);
  if (!reset) lastError_ = reset.error().Message();
  updatedAt_ = nowText();
  StatusSnapshot snap = snapshotLocked();
  lock.unlock();
  emitStatus(snap);
  (void)Connect(base::Background());
}

}  // namespace molvek::channels::whatsapp
