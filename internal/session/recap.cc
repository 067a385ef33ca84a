/*
 * Stores one recap per session as a JSON side file and answers it to clients only while it still
 * fits the session's log. Writing blanks the next step of an education assignment, then replaces
 * the file under the session's side-file lock. The verified read starts from the plain read,
 * compares the remembered record id with the log's tail, and applies the education rule again,
 * since the mark can be set after the recap was written. A stale, blank or undecodable recap is an
 * empty optional, not an error.
 */
#include "internal/session/recap.h"

#include <boost/json/parse.hpp>

#include "internal/base/file.h"
#include "internal/base/own_files.h"
#include "internal/base/strings.h"
#include "internal/session/storage.h"
#include "internal/session/store.h"

namespace molvek::session {
namespace {

constexpr std::size_t kMaxRecapFileBytes = std::size_t{16} << 20;

// Null, false, zero and "" count as unset. Arrays and objects fall to the default and count as set
// even when empty, so {} marks an assignment while 0 does not.
bool CountsAsSet(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64() != 0;
    case boost::json::kind::uint64:
      return v.get_uint64() != 0;
    case boost::json::kind::double_:
      return v.get_double() != 0;
    case boost::json::kind::string:
      return !v.get_string().empty();
    default:
      return true;
  }
}

}  // namespace

std::string RecapFilePath(std::string_view folder, std::string_view session_id) {
  std::string path(folder);
  // "/s" and "/s/" give the same path. An empty folder gets no slash, which would otherwise turn a
  // relative name into one at the root.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + SanitizeSessionID(session_id) + ".recap.json";
}

bool HasEducationAssignment(MetaStore* metas, std::string_view folder, std::string_view session_id) {
  if (metas == nullptr) return false;
  auto meta = metas->Read(folder, session_id, "", false);
  if (!meta) return false;
  const auto* v = meta->Conversation.if_contains("educationAssignment");
  return v != nullptr && CountsAsSet(*v);
}

base::Result<std::optional<StoredSessionRecap>> RecapStore::Read(std::string_view folder, std::string_view session_id) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, locks_.Hold(folder, session_id));
  auto text = base::ReadOwnFile(RecapFilePath(folder, session_id), kMaxRecapFileBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::nullopt;
    return base::Unexpected(text.error());
  }
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(*text, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto& obj = doc.get_object();
  // Presence is checked on the document because a decoded recap cannot tell an absent recordCount
  // from 0. lastRecordId is not required: without it the id is empty.
  for (std::string_view key : {"text", "next", "createdAt", "recordCount"}) {
    if (!obj.contains(key)) return std::nullopt;
  }
  auto recap = base::FromJSON<StoredSessionRecap>(*text);
  if (!recap) return std::nullopt;
  return std::move(*recap);
}

base::Result<std::optional<SessionRecapView>> RecapStore::ReadVerified(const base::Context& ctx,
                                                                       std::string_view folder,
                                                                       std::string_view session_id, MetaStore* metas) {
  MOLVEK_ASSIGN_OR_RETURN(auto recap, Read(folder, session_id));
  if (!recap || base::TrimSpace(recap->Text).empty()) return std::nullopt;
  Store store(std::make_shared<LocalDirStorage>(std::string(folder)), "", nullptr, nullptr);
  // With RecordCount 4 the load starts at index 3 and must give exactly one record: two mean the
  // log grew, none that it was cut. A count of 0 also starts at index 0.
  auto records = store.LoadUIRecords(ctx, session_id, recap->RecordCount > 0 ? recap->RecordCount - 1 : 0);
  if (!records || records->size() != 1 || records->front().record_id.value_or("") != recap->LastRecordID) {
    return std::nullopt;
  }
  SessionRecapView view{.Text = recap->Text, .Next = recap->Next, .CreatedAt = recap->CreatedAt};
  if (HasEducationAssignment(metas, folder, session_id)) view.Next.clear();
  return view;
}

base::Result<SessionRecapView> RecapStore::Write(std::string_view folder, std::string_view session_id,
                                                 StoredSessionRecap recap, MetaStore* metas) {
  // Cleared in this call's own copy before the write, so neither the file nor the returned view
  // holds the withheld step.
  if (HasEducationAssignment(metas, folder, session_id)) recap.Next.clear();
  {
    MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, locks_.Hold(folder, session_id));
    MOLVEK_RETURN_IF_ERROR(WriteJSONAtomicWithRetry(folder, RecapFilePath(folder, session_id), recap));
  }
  return SessionRecapView{.Text = recap.Text, .Next = recap.Next, .CreatedAt = recap.CreatedAt};
}

base::Status RecapStore::Delete(std::string_view folder, std::string_view session_id) {
  MOLVEK_ASSIGN_OR_RETURN(SideFileLock lock, locks_.Hold(folder, session_id));
  return base::RemoveOwnFile(RecapFilePath(folder, session_id));
}

}  // namespace molvek::session
