// The methods that edit, delete and fork session logs, and the prompt history step.
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/session/manager.h"
#include "internal/session/method_util.h"

namespace molvek::session {

using base::Context;
using base::Result;
using detail::RawObject;
using namespace method;  // NOLINT: the handlers' shared helpers

namespace {

// obj is always set once ReadIndexed succeeds, so handlers dereference it without a check.
struct IndexedRequest {
  std::optional<RawObject> obj;
  std::string session_id;
  std::int64_t index = 0;
};

// Stops at the first missing item, in the order params, session_id, index. The caller names the
// index key because a fork sends "from_index" where edit and delete send "index".
Result<IndexedRequest> ReadIndexed(const RawJSON& params, std::string_view index_key) {
  IndexedRequest req{.obj = DecodeParamsObj(params)};
  if (!req.obj) return Fail(kInvalid, "missing params");
  auto id = ExtractStringField(req.obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  auto index = ExtractUint64Field(req.obj, index_key);
  if (!index) return Fail(kInvalid, base::Sprintf("missing params.%s", index_key));
  req.session_id = std::move(*id);
  req.index = Clamp(*index);
  return req;
}

}  // namespace

base::Status Manager::ClearEditedRecordMarker(const Context& ctx, Store& store, std::string_view session_id,
                                              std::int64_t index, const RawJSON& params) {
  // Without a metadata store there are no markers to clear, and the edit goes ahead.
  if (!meta_store_) return base::OkStatus();
  // Only the records up to the edited one are read, one at a time.
  auto record_id = store.RecordIDAt(ctx, session_id, index);
  // A failed lookup is not reported here: the edit that follows reads the same log and refuses an
  // index out of bounds itself. A record without an id has no key to clear.
  if (!record_id || !*record_id) return base::OkStatus();
  const std::string folder =
      ResolveSessionsDir(ExtractStringField(DecodeParamsObj(params), "sessions_dir").value_or(""));
  return meta_store_->ClearServerOnlyMessageKeys(folder, session_id, {**record_id});
}

MethodResult Manager::HandleEditMessage(const Context& ctx, const RawJSON& params) {
  MOLVEK_ASSIGN_OR_RETURN(IndexedRequest req, ReadIndexed(params, "index"));
  const auto message = req.obj->Get("message");
  if (!message) return Fail(kInvalid, "missing params.message");
  auto norm = ValidateAndNormalizeMessage(*message, true);
  if (!norm) return Fail(kInvalid, base::Sprintf("invalid message: %v", norm.error()));
  if (ctx.Cancelled()) return Cancelled();
  Store store = ResolveStore(params);
  // The edited record keeps the id of the one it replaces, so a marker left under that id would
  // carry over to the new message. Clearing comes first, and if it fails the log is not touched.
  if (auto st = ClearEditedRecordMarker(ctx, store, req.session_id, req.index, params); !st) {
    return StoreError(st.error());
  }
  if (auto st = store.EditMessage(ctx, req.session_id, req.index, *norm); !st) return StoreFailure(ctx, st.error());
  return OKString("ok");
}

// Removes the record at the index and everything after it: index 2 in a log of five leaves records
// 0 and 1. An edit at 2 would leave those two plus the edited one.
MethodResult Manager::HandleDeleteMessage(const Context& ctx, const RawJSON& params) {
  MOLVEK_ASSIGN_OR_RETURN(IndexedRequest req, ReadIndexed(params, "index"));
  if (ctx.Cancelled()) return Cancelled();
  if (auto st = ResolveStore(params).DeleteMessage(ctx, req.session_id, req.index); !st) {
    return StoreFailure(ctx, st.error());
  }
  return OKString("ok");
}

// from_index serves as the number of records to keep, so 3 copies records 0, 1 and 2 but not
// record 3, and 0 makes an empty fork. The source log is only read.
MethodResult Manager::HandleFork(const Context& ctx, const RawJSON& params) {
  MOLVEK_ASSIGN_OR_RETURN(IndexedRequest req, ReadIndexed(params, "from_index"));
  const std::string new_id = NewUUIDv4();
  if (auto st = ResolveStore(params).Fork(ctx, req.session_id, new_id, req.index); !st) return StoreError(st.error());
  ResultWriter rw;
  rw.w().BeginObject();
  rw.w().Key("new_session_id");
  rw.w().String(new_id);
  rw.w().EndObject();
  return rw.Done();
}

MethodResult Manager::HandlePromptHistoryStep(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  const auto direction_raw = obj ? obj->Get("direction") : std::nullopt;
  if (!direction_raw || IsNullJSON(*direction_raw)) return Fail(kInvalid, "missing params.direction");
  auto direction_text = detail::DecodeString(*direction_raw);
  if (!direction_text) return Fail(kInvalid, base::Sprintf("invalid params.direction: %v", direction_text.error()));
  PromptHistoryDirection direction;
  if (*direction_text == "older") {
    direction = PromptHistoryDirection::kOlder;
  } else if (*direction_text == "newer") {
    direction = PromptHistoryDirection::kNewer;
  } else {
    return Fail(kInvalid, base::Sprintf("invalid params.direction: unknown variant %q", *direction_text));
  }
  std::optional<PromptHistoryCursor> cursor;
  // A missing or null cursor is allowed and passed on as none, but one that is present must be an
  // object with both session_id and offset. A partial cursor is refused, not treated as a fresh
  // start.
  if (auto raw = obj->Get("cursor"); raw && !IsNullJSON(*raw)) {
    auto c = RawObject::Parse(*raw);
    if (!c) return Fail(kInvalid, "invalid params.cursor");
    const std::optional<RawObject> cobj(std::move(*c));
    auto session_id = ExtractStringField(cobj, "session_id");
    auto offset = ExtractUint64Field(cobj, "offset");
    if (!session_id || !offset) return Fail(kInvalid, "invalid params.cursor");
    cursor = PromptHistoryCursor{.SessionID = std::move(*session_id), .Offset = *offset};
  }
  auto entry = ResolveStore(params).PromptHistoryStep(
      ctx, direction, cursor, ExtractStringField(obj, "start_session_id"), ExtractStringField(obj, "stop_session_id"),
      ExtractStringField(obj, "skip_value"));
  if (!entry) return StoreError(entry.error());
  ResultWriter rw;
  rw.w().BeginObject();
  rw.w().Key("item");
  // Finding no entry is a success, answered as {"item":null}; errors have already returned above.
  if (*entry) {
    base::WriteJSON(rw.w(), **entry);
  } else {
    rw.w().Null();
  }
  rw.w().EndObject();
  return rw.Done();
}

}  // namespace molvek::session
