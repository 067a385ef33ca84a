// One WhatsApp bot's linked device kept connected through the multi-device client: QR
// pairing, a connect watchdog, reconnects with back-off, disconnect classification with
// self-repair of the session, inbound messages and sends, and a status snapshot pushed to an
// observer on every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/task_group.h"
#include "internal/channels/whatsapp/client.h"
#include "internal/channels/whatsapp/messages.h"
#include "internal/channels/whatsapp/store.h"

namespace molvek::channels::whatsapp {

struct Config {
  bool Enabled = false;
  bool AutoReply = false;
  bool AllowSelfChat = false;
  std::string DefaultSendChannelRef;
};

using State = std::string;
inline constexpr std::string_view kStateDisconnected = "disconnected";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateQR = "qr";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateLoggedOut = "logged_out";

using RecoveryMode = std::string;
inline constexpr std::string_view kRecoveryNone = "none";
inline constexpr std::string_view kRecoverySoftReset = "soft-reset";
inline constexpr std::string_view kRecoveryFullReset = "full-reset";

using ResetMode = std::string;
using FailureStage = std::string;

struct FailureDiagnostic {
  std::string At;
  FailureStage Stage;
  std::optional<std::int64_t> StatusCode;
  std::string Reason;
  std::string Message;
  std::string Location;
  std::optional<std::int64_t> RetryAttempt;
  std::string RetryAt;
};

struct RecoveryEvent {
  std::string TS;
  RecoveryMode Mode;
  std::string Reason;
};

struct Diagnostics {
  State Status;
  ::molvek::channels::whatsapp::RecoveryMode RecoveryMode;
  std::string LastDisconnectReason;
  std::optional<FailureDiagnostic> LastFailure;
  std::string SessionDir;
  bool SessionFilesPresent = false;
  bool LatestQRAvailable = false;
  std::string ProtocolVersion;
  VersionSource ProtocolVersionSource;
  std::vector<RecoveryEvent> RecoveryHistory;
};

struct StatusSnapshot {
  std::string BotID;
  ::molvek::channels::whatsapp::State State;
  bool Connected = false;
  std::string QRCode;
  std::string PhoneJID;
  std::string LID;
  std::string LastError;
  std::string UpdatedAt;
  ::molvek::channels::whatsapp::Diagnostics Diagnostics;
};

struct QREvent {
  std::string BotID;
  std::string QRCode;
};

using StatusObserver = std::function<void(const StatusSnapshot&)>;
using QRObserver = std::function<void(const QREvent&)>;

// A snapshot and the error of the operation that produced it.
using SnapshotResult = std::pair<StatusSnapshot, base::Status>;

struct AdapterOptions {
  std::string BotID;
  std::string SessionRoot;
  std::string MediaDir;
  ::molvek::channels::whatsapp::Config Config;
  std::shared_ptr<::molvek::channels::whatsapp::VersionResolver> VersionResolver;
  ::molvek::channels::whatsapp::ClientFactory ClientFactory;
  InboundHandler OnInbound;
  StatusObserver OnStatus;
  QRObserver OnQR;
  std::chrono::nanoseconds BaseReconnectDelay{0};
  std::chrono::nanoseconds MaxReconnectDelay{0};
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds SendTimeout{0};
  std::int64_t MaxMediaBytes = 0;
  // Time and jitter; the system clock and a seeded generator when unset.
  const base::Clock* Clock = nullptr;
  std::function<double()> Random;  // uniform in [0, 1)
};

struct DisconnectPolicy {
  bool ShouldReconnect = false;
  ::molvek::channels::whatsapp::RecoveryMode RecoveryMode;
  ::molvek::channels::whatsapp::State TerminalState;
  bool FastRestart = false;
};

DisconnectPolicy ClassifyDisconnectCode(std::int64_t code, std::string_view reason);

class Adapter {
 public:
  static base::Result<std::shared_ptr<Adapter>> NewAdapter(AdapterOptions opts);
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  void SetConfig(const Config& cfg);
  void SetInboundHandler(InboundHandler handler);
  StatusSnapshot Status();
  SnapshotResult Connect(const base::Context& ctx);
  StatusSnapshot Disconnect(const base::Context& ctx);
  SnapshotResult Logout(const base::Context& ctx);
  SnapshotResult Reset(const base::Context& ctx, std::string_view mode);
  base::Status Close(const base::Context& ctx);

  base::Result<SendResult> SendText(const base::Context& ctx, std::string_view remote_jid, std::string_view text);
  base::Status SendChatPresence(const base::Context& ctx, std::string_view remote_jid, bool composing);

  const std::string& botID() const { return botID_; }
  std::chrono::nanoseconds baseReconnectDelay() const { return baseReconnectDelay_; }
  std::chrono::nanoseconds maxReconnectDelay() const { return maxReconnectDelay_; }
  std::chrono::nanoseconds connectTimeout() const { return connectTimeout_; }
  std::chrono::nanoseconds sendTimeout() const { return sendTimeout_; }
  std::int64_t maxMediaBytes() const { return maxMediaBytes_; }
  const std::string& mediaDir() const { return mediaDir_; }

 private:
  Adapter() = default;

  // A pending one-shot timer: its id (so a late firing can tell it was replaced) and cancel.
  struct Timer {
    std::uint64_t id = 0;
    base::CancelFunc cancel;
  };

  std::string nowText() const;
  StatusSnapshot snapshotLocked();
  void emitStatus(const StatusSnapshot& snapshot);
  void cleanupClient(const std::shared_ptr<waClient>& client, std::uint32_t handler_id);
  std::pair<std::uint32_t, std::shared_ptr<waClient>> detachClientLocked(const waClient* client);
  void retireClient(const waClient* client, std::uint64_t gen);
  bool currentLocked(const waClient* client, std::uint64_t gen) const;
  void stopTimerLocked(std::optional<Timer>& timer);
  Timer armTimerLocked(std::chrono::nanoseconds d, std::function<void(std::uint64_t)> fire);
  void startConnectWatchdogLocked(const waClient* client, std::uint64_t gen);
  void scheduleReconnectLocked(std::chrono::nanoseconds delay);
  std::chrono::nanoseconds nextReconnectDelayLocked(bool fast_restart);
  void recordFailureLocked(std::string_view stage, std::optional<std::int64_t> code, std::string_view reason,
                           std::string_view message, std::string_view location, std::optional<std::int64_t> attempt,
                           std::chrono::nanoseconds delay, std::string_view recovery);
  void appendRecoveryHistoryLocked(std::string_view mode, std::string_view reason);
  StatusSnapshot failStartup(std::uint64_t gen, std::string_view reason, const base::Error& err);
  void consumeQRChannel(const waClient* client, std::uint64_t gen, std::shared_ptr<QRChannel> queue,
                        base::Context qr_ctx);
  void handleEvent(const waClient* client, std::uint64_t gen, const Event& event);
  void onConnectedEvent(const waClient* client, std::uint64_t gen);
  void handleSendTimeout(const waClient* client, std::uint64_t gen, std::chrono::nanoseconds timeout);
  // Drops the client after a failure of its connection, records it and schedules a reconnect;
  // releases the lock. An empty last_error shows the message.
  void failConnectionLocked(std::unique_lock<std::mutex>& lock, const waClient* client, std::string_view stage,
                            std::string_view reason, const std::string& message, std::string_view last_error,
                            std::string_view state);
  void onDisconnectEvent(const waClient* client, std::uint64_t gen, std::int64_t code, std::string_view reason,
                         std::string_view message, std::string_view location);
  void performAutoRecovery(std::uint64_t expected_gen, std::string mode, std::string reason);
  void onMessageEvent(const waClient* client, std::uint64_t gen, const MessageEvent& event);
  // Clears what every manual stop clears and detaches the client (or moves the generation).
  std::pair<std::uint32_t, std::shared_ptr<waClient>> manualStopLocked();
  void go(std::function<void()> fn);

  std::string botID_;
  std::shared_ptr<Store> store_;
  std::string mediaDir_;
  std::shared_ptr<VersionResolver> versionResolver_;
  ClientFactory clientFactory_;
  std::chrono::nanoseconds baseReconnectDelay_{0};
  std::chrono::nanoseconds maxReconnectDelay_{0};
  std::chrono::nanoseconds connectTimeout_{0};
  std::chrono::nanoseconds sendTimeout_{0};
  std::int64_t maxMediaBytes_ = 0;
  const base::Clock* clock_ = nullptr;
  std::function<double()> random_;
  StatusObserver onStatus_;
  QRObserver onQR_;
  base::Context life_;
  base::CancelFunc endLife_;

  std::mutex sendMu_;
  std::mutex storeOpMu_;
  std::mutex mu_;
  Config cfg_;
  InboundHandler onInbound_;
  std::shared_ptr<waClient> client_;
  std::uint32_t handlerID_ = 0;
  std::uint64_t generation_ = 0;
  std::optional<base::CancelFunc> qrCancel_;
  std::optional<Timer> reconnectTimer_;
  std::optional<Timer> watchdogTimer_;
  std::uint64_t nextTimerID_ = 0;
  bool stopRequested_ = false;
  bool closed_ = false;
  int reconnectCount_ = 0;
  std::set<RecoveryMode> recoveryTried_;
  std::unordered_set<std::string> sentIDs_;
  std::deque<std::string> sentOrder_;
  State state_;
  std::string qrCode_;
  std::string phoneJID_;
  std::string lid_;
  std::string lastError_;
  std::string updatedAt_;
  RecoveryMode recoveryMode_;
  std::string lastDisconn_;
  std::optional<FailureDiagnostic> lastFailure_;
  std::vector<RecoveryEvent> recoveryHistory_;

  // Last member: destroyed first, so every task ends before the fields it uses.
  base::TaskGroup tasks_;
};

inline constexpr std::size_t kMaxSentIDs = 512;
inline constexpr std::size_t kMaxRecoveryHistory = 5;

}  // namespace molvek::channels::whatsapp

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::FailureDiagnostic> {
  using T = molvek::channels::whatsapp::FailureDiagnostic;
  static constexpr std::string_view kName = "FailureDiagnostic";
  static constexpr auto kFields = std::make_tuple(
      JsonField("at", &T::At), JsonField("stage", &T::Stage), JsonField("status_code", &T::StatusCode),
      JsonField("reason", &T::Reason), JsonField("message", &T::Message),
      JsonField("location", &T::Location, kOmitEmpty), JsonField("retry_attempt", &T::RetryAttempt),
      JsonField("retry_at", &T::RetryAt, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::RecoveryEvent> {
  using T = molvek::channels::whatsapp::RecoveryEvent;
  static constexpr std::string_view kName = "RecoveryEvent";
  static constexpr auto kFields = std::make_tuple(JsonField("ts", &T::TS), JsonField("mode", &T::Mode),
                                                  JsonField("reason", &T::Reason, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::Diagnostics> {
  using T = molvek::channels::whatsapp::Diagnostics;
  static constexpr std::string_view kName = "Diagnostics";
  static constexpr auto kFields = std::make_tuple(
      JsonField("status", &T::Status), JsonField("recovery_mode", &T::RecoveryMode),
      JsonField("last_disconnect_reason", &T::LastDisconnectReason, kOmitEmpty),
      JsonField("last_failure", &T::LastFailure, kOmitEmpty), JsonField("session_dir", &T::SessionDir),
      JsonField("session_files_present", &T::SessionFilesPresent),
      JsonField("latest_qr_available", &T::LatestQRAvailable),
      JsonField("protocol_version", &T::ProtocolVersion, kOmitEmpty),
      JsonField("protocol_version_source", &T::ProtocolVersionSource, kOmitEmpty),
      JsonField("recovery_history", &T::RecoveryHistory));
};

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::StatusSnapshot> {
  using T = molvek::channels::whatsapp::StatusSnapshot;
  static constexpr std::string_view kName = "StatusSnapshot";
  static constexpr auto kFields = std::make_tuple(
      JsonField("bot_id", &T::BotID), JsonField("state", &T::State), JsonField("connected", &T::Connected),
      JsonField("qr_code", &T::QRCode, kOmitEmpty), JsonField("phone_jid", &T::PhoneJID, kOmitEmpty),
      JsonField("lid", &T::LID, kOmitEmpty), JsonField("last_error", &T::LastError, kOmitEmpty),
      JsonField("updated_at", &T::UpdatedAt), JsonField("diagnostics", &T::Diagnostics));
};

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::QREvent> {
  using T = molvek::channels::whatsapp::QREvent;
  static constexpr std::string_view kName = "QREvent";
  static constexpr auto kFields = std::make_tuple(JsonField("bot_id", &T::BotID), JsonField("qr_code", &T::QRCode));
};

template <>
struct molvek::base::JsonFields<molvek::channels::whatsapp::Config> {
  using T = molvek::channels::whatsapp::Config;
  static constexpr std::string_view kName = "Config";
  static constexpr auto kFields = std::make_tuple(
      JsonField("enabled", &T::Enabled), JsonField("auto_reply", &T::AutoReply),
      JsonField("allow_self_chat", &T::AllowSelfChat),
      JsonField("default_send_channel_ref", &T::DefaultSendChannelRef, kOmitEmpty));
};
