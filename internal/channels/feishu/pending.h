// Questions a bot asked on Feishu/Lark and is waiting to hear back on: kept in memory and in
// feishu-pending.json, matched against inbound replies, 72 hours at most, 512 at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::channels::feishu {

// Used by Add only when the record comes without an ExpiresAt of its own.
inline constexpr std::chrono::hours kPendingTTL{72};
// Adding to a full store pushes out the oldest record instead of failing.
inline constexpr std::size_t kMaxPending = 512;

struct PendingConfirm {
  std::string ID;
  std::string BotID;
  std::string SessionID;
  std::string ChatID;
  // Stored for the record only: Match goes by the type of the inbound message.
  std::string ChatType;
  // Compared with the parent and root ids of a reply, while RootID is compared with its root and
  // thread ids.
  std::string MessageID;
  std::string RootID;
  // Who may answer. When empty, anyone may, but then only by a reply or in the thread, not by a
  // plain direct message.
  std::vector<std::string> TargetOpenIDs;
  std::string Summary;
  std::string CreatedAt;
  // RFC 3339 text, like CreatedAt.
  std::string ExpiresAt;
};

// The public methods may be called from several threads, as each takes mu_ itself.
class PendingConfirmStore {
 public:
  // The clock is kept by reference and must outlive the store.
  explicit PendingConfirmStore(std::string_view file_path, const base::Clock& clock = base::SystemClock());
  PendingConfirmStore(const PendingConfirmStore&) = delete;
  PendingConfirmStore& operator=(const PendingConfirmStore&) = delete;

  void ConfigureFilePath(std::string_view file_path);
  base::Result<PendingConfirm> Add(PendingConfirm record);
  // Leaves the record in place, so it matches again until Resolve is called with its ID.
  std::optional<PendingConfirm> Match(std::string_view bot_id, std::string_view chat_id, std::string_view chat_type,
                                      std::string_view sender_open_id, std::string_view owner_open_id,
                                      std::string_view parent_id, std::string_view root_id,
                                      std::string_view thread_id);
  base::Result<bool> Resolve(std::string_view bot_id, std::string_view confirm_id);
  void RemoveByBot(std::string_view bot_id);

 private:
  // The caller must hold mu_ for these three; std::mutex is not recursive, so they must not lock
  // it again.
  bool pruneLocked(std::chrono::system_clock::time_point now);
  void loadLocked();
  base::Status saveLocked();

  std::string path_;
  const base::Clock& clock_;
  std::mutex mu_;
  // Oldest first; the cap and the newest-first search both rely on this order.
  std::vector<PendingConfirm> items_;
};

std::unique_ptr<PendingConfirmStore> NewPendingConfirmStore(std::string_view file_path,
                                                            const base::Clock& clock = base::SystemClock());

}  // namespace molvek::channels::feishu

template <>
struct molvek::base::JsonFields<molvek::channels::feishu::PendingConfirm> {
  using T = molvek::channels::feishu::PendingConfirm;
  static constexpr std::string_view kName = "PendingConfirm";
  // These keys are the saved format, so renaming one affects files already on disk.
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("bot_id", &T::BotID), JsonField("session_id", &T::SessionID),
      JsonField("chat_id", &T::ChatID), JsonField("chat_type", &T::ChatType, kOmitEmpty),
      JsonField("message_id", &T::MessageID), JsonField("root_id", &T::RootID, kOmitEmpty),
      JsonField("target_open_ids", &T::TargetOpenIDs, kOmitEmpty), JsonField("summary", &T::Summary),
      JsonField("created_at", &T::CreatedAt), JsonField("expires_at", &T::ExpiresAt));
};
