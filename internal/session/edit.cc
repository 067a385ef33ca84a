// Whole-log changes of a session: edit or delete at a position, and forks.
#include <algorithm>
#include <limits>
#include <mutex>

#include "internal/base/format.h"
#include "internal/session/file_locks.h"
#include "internal/session/json_util.h"
#include "internal/session/store.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Status;
using base::Unexpected;

namespace {
void FillMissingRecordID(StoredSessionRecord& rec) {
  if (!rec.record_id || detail::IsBlank(*rec.record_id)) rec.record_id = NewUUIDv4();
}
}  // namespace

Status Store::TruncateLog(const Context& ctx, std::string_view session_id, std::int64_t index,
                          std::optional<std::string_view> edited_message) {
  InvalidateCache();
  MOLVEK_RETURN_IF_ERROR(EnsureSessionNotDeleted(ctx, session_id));
  // The session's append lock is held from the read to the replace, so an append that arrives
  // meanwhile lands after the new log instead of being overwritten by it. The records before
  // the position are copied one at a time and nothing after it is read. The positions are
  // those of a load, so of a log past its bound the cut keeps nothing older than the window a
  // load shows.
  auto lock = SessionLogLock(*storage_, session_id);
  std::unique_lock hold(*lock);
  MOLVEK_RETURN_IF_ERROR(Rewrite(ctx, session_id, [&](const RecordSink& put) -> Status {
    // A negative position reads the whole log, for the length its refusal names.
    constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
    const std::int64_t wanted = index < 0 || index == kAll ? kAll : index + 1;
    std::int64_t seen = 0;
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t len,
                            ForLeadingRecords(ctx, session_id, wanted, [&](StoredSessionRecord&& rec) -> Status {
                              if (index < 0) return base::OkStatus();
                              if (seen++ < index) {
                                FillMissingRecordID(rec);
                                return put(rec);
                              }
                              if (!edited_message) return base::OkStatus();
                              // The edited record keeps the id of the one it replaces.
                              FillMissingRecordID(rec);
                              return put(StoredSessionRecord{
                                  .record_id = std::move(rec.record_id),
                                  .ts = NowISO(clock_),
                                  .message = RawJSON(*edited_message),
                              });
                            }));
    if (index < 0 || index >= len) return Unexpected(Errorf("Index %d out of bounds (len=%d)", index, len));
    return base::OkStatus();
  }));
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
  MOLVEK_RETURN_IF_ERROR(ClearContextSidecars(ctx, new_id));
  // The new session's log is replaced whole, whatever it held, by the source's first records,
  // copied one at a time; appends to it wait meanwhile.
  auto lock = SessionLogLock(*storage_, new_id);
  std::unique_lock hold(*lock);
  return Rewrite(ctx, new_id, [&](const RecordSink& put) -> Status {
    MOLVEK_RETURN_IF_ERROR(ForLeadingRecords(ctx, source_id, std::max<std::int64_t>(keep_count, 0),
                                             [&](StoredSessionRecord&& rec) -> Status {
                                               FillMissingRecordID(rec);
                                               return put(rec);
                                             }));
    return base::OkStatus();
  });
}

}  // namespace molvek::session
