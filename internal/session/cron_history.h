// The sessions the program makes itself and finds again through their meta: runs of a
// scheduled job (channel "cron", channelRef the job id) and sub-agent children (channel
// "sub_agent", channelRef the parent, named "<parent>-sub-<child>").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::session {

struct CronRunMeta {
  std::string ID;
  std::string JobID;
  std::string BotID;
  std::string Title;
  std::string LastMessage;
  std::string Status;  // "running", "success", "failed" or "unknown"
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
};

struct ChildTaskHistoryEntry {
  std::string ID;
  std::string Title;
  std::string Status;
  std::string ParentSessionID;
  std::string SessionID;
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::optional<std::int64_t> CompletedAt;
};

// "cron run not found".
const base::Error& ErrCronRunNotFound();

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::CronRunMeta> {
  using T = molvek::session::CronRunMeta;
  static constexpr std::string_view kName = "CronRunMeta";
  static constexpr auto kFields = std::make_tuple(
      JsonField("id", &T::ID), JsonField("job_id", &T::JobID), JsonField("bot_id", &T::BotID, kOmitEmpty),
      JsonField("title", &T::Title), JsonField("last_message", &T::LastMessage), JsonField("status", &T::Status),
      JsonField("created_at", &T::CreatedAt), JsonField("updated_at", &T::UpdatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::session::ChildTaskHistoryEntry> {
  using T = molvek::session::ChildTaskHistoryEntry;
  static constexpr std::string_view kName = "ChildTaskHistoryEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("title", &T::Title), JsonField("status", &T::Status),
                      JsonField("parentSessionId", &T::ParentSessionID), JsonField("sessionId", &T::SessionID),
                      JsonField("createdAt", &T::CreatedAt), JsonField("updatedAt", &T::UpdatedAt),
                      JsonField("completedAt", &T::CompletedAt, kOmitEmpty));
};
