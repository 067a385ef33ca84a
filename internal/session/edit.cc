// Whole-log changes of a session: edit or delete at a position, and forks.
#include <algorithm>

#include "internal/base/format.h"
#include "internal/session/json_util.h"
#include "internal/session/store.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

Status Store::TruncateLog(const Context& ctx, std::string_view session_id, std::int64_t index,
                          std::optional<std::string_view> edited_message) {
  InvalidateCache();
  // ModifyRecords holds the session's append lock from the read to the replace, so an append
  // that arrives meanwhile lands after the new log instead of being overwritten by it. The
  // positions are those of a load, so of a log past its bound the cut keeps nothing older
  // than the window a load shows.
  MOLVEK_RETURN_IF_ERROR(ModifyRecords(ctx, session_id, [&](std::vector<StoredSessionRecord>& records) -> Result<bool> {
    const auto len = static_cast<std::int64_t>(records.size());
    if (index < 0 || index >= len) return Unexpected(Errorf("Index %d out of bounds (len=%d)", index, len));
    std::optional<StoredSessionRecord> edited;
    if (edited_message) {
      const auto& old_id = records[static_cast<std::size_t>(index)].record_id;
      edited = StoredSessionRecord{
          .record_id = old_id && !detail::IsBlank(*old_id) ? *old_id : NewUUIDv4(),
          .ts = NowISO(clock_),
          .message = RawJSON(*edited_message),
      };
    }
    records.resize(static_cast<std::size_t>(index));
    if (edited) records.push_back(std::move(*edited));
    FillMissingRecordIDs(records);
    return true;
  }, /*trims=*/true));
  MOLVEK_RETURN_IF_ERROR(ClearCompaction(ctx, session_id));
  return ClearContextSidecars(ctx, session_id);
}

Status Store::EditMessage(const Context& ctx, std::string_view session_id, std::int64_t index,
                          std::string_view message) {
  return TruncateLog(ctx, session_id, index, message);
}

Status Store::DeleteMessage(const Context& ctx, std::string_view session_id, std::int64_t index) {
  return TruncateLog(ctx, session_id, index, std::nullopt);
}

Status Store::Fork(const Context& ctx, std::string_view source_id, std::string_view new_id, std::int64_t keep_count) {
  InvalidateCache();
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, source_id));
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, new_id));
  MOLVEK_ASSIGN_OR_RETURN(auto records, LoadStoredRecordsUnchecked(ctx, source_id));
  const auto keep =
      static_cast<std::size_t>(std::clamp<std::int64_t>(keep_count, 0, static_cast<std::int64_t>(records.size())));
  records.resize(keep);
  FillMissingRecordIDs(records);
  MOLVEK_RETURN_IF_ERROR(ClearContextSidecars(ctx, new_id));
  // The new session's log is replaced whole, whatever it held.
  return ModifyRecords(
      ctx, new_id,
      [&](std::vector<StoredSessionRecord>& existing) -> Result<bool> {
        existing = std::move(records);
        return true;
      },
      /*trims=*/true);
}

}  // namespace molvek::session
