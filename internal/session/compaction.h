// Compaction checkpoints: a side file records that the first N records of a log were replaced
// by a summary, bound to those records by the last one's id and a hash over their ids and
// timestamps, so a checkpoint whose prefix changed reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/records.h"

namespace molvek::session {

inline constexpr std::uint32_t kCompactionSchemaVersion = 2;

struct CompactionData {
  std::uint32_t SchemaVersion = 0;
  std::string CompactionID;
  std::string Summary;
  std::int64_t CoveredMessageCount = 0;
  std::string CoveredThroughRecordID;
  std::string CoveredRecordIDsHash;
  std::optional<std::string> UpdatedAt;  // left out when absent
};

struct Checkpoint {
  std::string covered_through_record_id;
  std::string covered_record_ids_hash;
};

// The covered-through id and the hash of records 1..n; touches no file.
base::Result<Checkpoint> CheckpointForRecords(const std::vector<StoredSessionRecord>& records, std::int64_t n);

// The summary holds, in order and each with a non-empty body, the level-2 headings Goal,
// Progress, Key decisions, Next steps, Key context (or their Chinese forms).
bool IsValidCompactionSummary(std::string_view summary);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::CompactionData> {
  using T = molvek::session::CompactionData;
  static constexpr std::string_view kName = "CompactionData";
  static constexpr auto kFields = std::make_tuple(
      JsonField("schema_version", &T::SchemaVersion), JsonField("compaction_id", &T::CompactionID),
      JsonField("summary", &T::Summary), JsonField("covered_message_count", &T::CoveredMessageCount),
      JsonField("covered_through_record_id", &T::CoveredThroughRecordID),
      JsonField("covered_record_ids_hash", &T::CoveredRecordIDsHash),
      JsonField("updated_at", &T::UpdatedAt, kOmitEmpty));
};
