// What the engine's own channel senders share: the answers of the Slack sends that carried
// an idempotency key, so that a retried tool call or delivery posts once within a day.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"

namespace molvek::engine {

inline constexpr std::chrono::hours kSlackIdempotencyTTL{24};
inline constexpr std::size_t kSlackIdempotencyEntries = 1024;

struct slackSentMessage {
  std::string ChannelRef;
  std::string MessageID;
};

// Keyed by bot, destination and idempotency key; a record holds the text's digest, so a key
// reused for another text is refused. At most kSlackIdempotencyEntries records, the oldest
// going first.
struct slackSendLedger {
  // The earlier answer (none: this caller sends and must call Finish); waits while another
  // send with the key is under way. Errors: the context's, or a reuse for another text.
  base::Result<std::optional<slackSentMessage>> Begin(const base::Context& ctx, const std::string& key,
                                                      const std::string& digest);
  // Ends a Begin that answered none; records sent when present.
  void Finish(const std::string& key, const std::string& digest, const std::optional<slackSentMessage>& sent);
  std::size_t Size();

  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };

 private:
  using Time = std::chrono::system_clock::time_point;
  struct record {
    std::string Digest;
    slackSentMessage Sent;
    Time At;
    std::multimap<Time, std::string>::iterator Age;
  };
  void eraseLocked(std::unordered_map<std::string, record>::iterator it);

  std::mutex mu_;
  std::unordered_map<std::string, record> records_;
  std::multimap<Time, std::string> byAge_;
  std::unordered_map<std::string, base::Signal> inflight_;
};

}  // namespace molvek::engine
