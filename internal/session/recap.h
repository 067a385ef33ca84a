// Session recaps: a short text and a next-step text a client writes once per session, kept in
// "<sanitised id>.recap.json" in the local sessions folder. A recap remembers the log's length
// and last record id when it was written; the verified read answers it only while the log
// still ends there.
//
//   RecapStore recaps;
//   recaps.Write(dir, "s1", {.Text = "Planned the trip", .RecordCount = 4, .LastRecordID = rid}, metas);
//   auto view = recaps.ReadVerified(ctx, dir, "s1", metas);   // nullopt once the log moved on
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/session/meta_store.h"

namespace molvek::session {

struct StoredSessionRecap {
  std::string Text;
  std::string Next;
  std::int64_t CreatedAt = 0;
  std::int64_t RecordCount = 0;
  std::string LastRecordID;
};

struct SessionRecapView {
  std::string Text;
  std::string Next;
  std::int64_t CreatedAt = 0;
};

// The folder joined with the sanitised id and ".recap.json".
std::string RecapFilePath(std::string_view folder, std::string_view session_id);

// Whether the session's meta marks an education assignment (its next step is then withheld).
bool HasEducationAssignment(MetaStore* metas, std::string_view folder, std::string_view session_id);

class RecapStore {
 public:
  RecapStore() = default;
  RecapStore(const RecapStore&) = delete;
  RecapStore& operator=(const RecapStore&) = delete;

  // A missing or undecodable file is nullopt; other read errors are returned.
  base::Result<std::optional<StoredSessionRecap>> Read(std::string_view folder, std::string_view session_id);
  base::Result<std::optional<SessionRecapView>> ReadVerified(const base::Context& ctx, std::string_view folder,
                                                             std::string_view session_id, MetaStore* metas);
  base::Result<SessionRecapView> Write(std::string_view folder, std::string_view session_id, StoredSessionRecap recap,
                                       MetaStore* metas);
  // A missing file is no error.
  base::Status Delete(std::string_view folder, std::string_view session_id);

 private:
  SessionFileLocks locks_;
};

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::StoredSessionRecap> {
  using T = molvek::session::StoredSessionRecap;
  static constexpr std::string_view kName = "StoredSessionRecap";
  static constexpr auto kFields =
      std::make_tuple(JsonField("text", &T::Text), JsonField("next", &T::Next), JsonField("createdAt", &T::CreatedAt),
                      JsonField("recordCount", &T::RecordCount), JsonField("lastRecordId", &T::LastRecordID));
};

template <>
struct molvek::base::JsonFields<molvek::session::SessionRecapView> {
  using T = molvek::session::SessionRecapView;
  static constexpr std::string_view kName = "SessionRecapView";
  static constexpr auto kFields =
      std::make_tuple(JsonField("text", &T::Text), JsonField("next", &T::Next), JsonField("createdAt", &T::CreatedAt));
};
