// One WhatsApp adapter per bot, made on first use with the pool's settings, and text sends
// made idempotent by a caller's key for 24 hours.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/channels/whatsapp/adapter.h"

namespace molvek::channels::whatsapp {

inline constexpr std::chrono::hours outboundIdempotencyTTL{24};
inline constexpr std::size_t maxIdempotencyEntries = 1024;

struct PoolOptions {
  std::string SessionRoot;
  std::string MediaDir;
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
  // Time and jitter for the pool and its adapters; the system's when unset.
  const base::Clock* Clock = nullptr;
  std::function<double()> Random;
};

// SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string hashOutboundPayload(std::string_view text);

class Pool {
 public:
  static std::shared_ptr<Pool> NewPool(PoolOptions opts = {});

  void SetInboundHandler(InboundHandler handler);
  void ConfigureSessionRoot(std::string_view session_root);
  SnapshotResult SyncBot(const base::Context& ctx, std::string_view bot_id, const Config& cfg);
  SnapshotResult Connect(const base::Context& ctx, std::string_view bot_id, const Config& cfg);
  StatusSnapshot Disconnect(const base::Context& ctx, std::string_view bot_id);
  SnapshotResult Logout(const base::Context& ctx, std::string_view bot_id);
  SnapshotResult Reset(const base::Context& ctx, std::string_view bot_id, std::string_view mode);
  StatusSnapshot Remove(const base::Context& ctx, std::string_view bot_id);
  // The bot's adapter, or nullptr.
  std::shared_ptr<::molvek::channels::whatsapp::Adapter> Adapter(std::string_view bot_id);
  base::Result<SendResult> SendText(const base::Context& ctx, std::string_view bot_id, std::string_view remote_chat_id,
                                    std::string_view text, std::string_view idempotency_key);
  StatusSnapshot Status(std::string_view bot_id);
  std::vector<StatusSnapshot> ListStatuses();
  base::Status Close(const base::Context& ctx);

  std::size_t idempotencySize();

 private:
  using Time = std::chrono::system_clock::time_point;
  // Composite keys by the time their record was made, oldest first.
  using AgeIndex = std::multimap<Time, std::string>;
  struct idempotencyRecord {
    std::string payloadHash;
    std::string channelRef;
    std::string messageID;
    Time createdAt;
    AgeIndex::iterator age;
  };

  Pool() = default;
  base::Result<std::shared_ptr<::molvek::channels::whatsapp::Adapter>> getOrCreateAdapter(std::string_view bot_id,
                                                                                          const Config& cfg,
                                                                                          bool overwrite);
  // A found record, none (the key is then reserved for this caller), or a conflict.
  base::Result<std::optional<SendResult>> lookupIdempotency(const base::Context& ctx, const std::string& key,
                                                            const std::string& hash);
  void recordIdempotency(const std::string& key, const std::string& hash, const std::string& channel_ref,
                         const std::string& message_id);
  void releaseReservation(const std::string& key);
  void eraseRecordLocked(std::unordered_map<std::string, idempotencyRecord>::iterator it);

  std::string mediaDir_;
  std::shared_ptr<::molvek::channels::whatsapp::VersionResolver> versionResolver_;
  ::molvek::channels::whatsapp::ClientFactory clientFactory_;
  std::chrono::nanoseconds baseReconnectDelay_{0};
  std::chrono::nanoseconds maxReconnectDelay_{0};
  std::chrono::nanoseconds connectTimeout_{0};
  std::chrono::nanoseconds sendTimeout_{0};
  std::int64_t maxMediaBytes_ = 0;
  const base::Clock* clock_ = nullptr;
  std::function<double()> random_;

  std::shared_mutex mu_;
  std::string sessionRoot_;
  std::map<std::string, std::shared_ptr<::molvek::channels::whatsapp::Adapter>> adapters_;
  InboundHandler onInbound_;
  StatusObserver onStatus_;
  QRObserver onQR_;
  std::unordered_map<std::string, idempotencyRecord> idempotency_;
  AgeIndex byAge_;
  // Keys whose send is under way; closed when it ends.
  std::unordered_map<std::string, base::Signal> inflight_;
};

}  // namespace molvek::channels::whatsapp
