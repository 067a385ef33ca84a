// The id a session log was made for, kept beside it (<id>.sid, the id's bytes as they are):
// ids that sanitise to one file name (a/b and a_b) never share one log.
//
//   MOLVEK_ASSIGN_OR_RETURN(LogOwner owner, LogOwnerOf(ctx, storage, "a_b"));
//   if (owner == LogOwner::kOther) return base::Unexpected(OtherSessionsLog("a_b"));
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/session/storage.h"

namespace molvek::session {

SessionPath SessionIDPath(std::string_view session_id);  // <id>.sid

// Whose log the id's file name holds: none yet, this id's, a log from before ids were recorded
// (open to every id of its file name, as it was), or another id's (recorded, its log made or
// still being made).
enum class LogOwner { kNone, kThis, kUnrecorded, kOther };
base::Result<LogOwner> LogOwnerOf(const base::Context& ctx, Storage& storage, std::string_view session_id);
// Refuses kOther, else, for a name none holds yet (kNone), records the id beside it in one
// step that fails when another id recorded itself first (then refused), and writes the log with
// write_log. The caller holds the session's log lock exclusively.
base::Status ClaimLog(const base::Context& ctx, Storage& storage, std::string_view session_id,
                      const std::function<base::Status()>& write_log);
// "session_id %q names the file of another session id; choose another id"
base::Error OtherSessionsLog(std::string_view session_id);

}  // namespace molvek::session
