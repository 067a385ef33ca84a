/*
 * Answers the session.* method calls: a handler decodes its raw JSON params, checks them, opens a
 * Store through ResolveStore and turns the outcome into a JSON reply or an error that carries a
 * method code. The state the handlers share is the configured backend, an immutable snapshot
 * behind mu_ that HandleConfigure replaces whole and the others copy through Configured(). Without
 * one, sessions live under a folder named by the call or under the default root of the data
 * folder. The stores made here are short-lived, but all get the manager's one list cache, delete
 * tracker and clock. Methods() is the table that ties the method names to the handlers.
 */
#include "internal/session/manager.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_escape.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/logging/logger.h"
#include "internal/session/artifacts.h"
#include "internal/session/json_util.h"
#include "internal/session/method_util.h"

namespace molvek::session {

using base::Context;
using base::Errorf;
using base::Result;
using base::Unexpected;
using detail::RawObject;
using namespace method;  // NOLINT: the handlers' shared helpers

namespace {

// Stricter than DecodeRawArray, which reads null as an empty list: here null or blank text is an
// error, while [] gives an empty vector. One wrong element refuses the whole list, so ["a",3]
// fails with "expected string element, got number" and returns nothing of "a".
Result<std::vector<std::string>> DecodeStrictStringSlice(std::string_view raw) {
  if (IsNullJSON(raw)) return Unexpected(base::Error("expected array of strings, got null"));
  base::JsonReader r(raw);
  MOLVEK_ASSIGN_OR_RETURN(base::JsonType t, r.Peek());
  if (t != base::JsonType::kArray) {
    return Unexpected(base::Error("expected array of strings, got " + std::string(detail::JsonKindName(t))));
  }
  std::vector<std::string> out;
  MOLVEK_RETURN_IF_ERROR(r.BeginArray());
  for (;;) {
    MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
    if (!more) break;
    // The kind is looked at before the read, so that a wrong element is reported by its kind in
    // this function's own words.
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType et, r.Peek());
    if (et != base::JsonType::kString) {
      return Unexpected(base::Error("expected string element, got " + std::string(detail::JsonKindName(et))));
    }
    std::string s;
    MOLVEK_RETURN_IF_ERROR(r.ReadString(s));
    out.push_back(std::move(s));
  }
  MOLVEK_RETURN_IF_ERROR(r.Finish());
  return out;
}

// [start, end) of a window over n items.
std::pair<std::size_t, std::size_t> Window(std::size_t n, std::int64_t start, std::int64_t count) {
  // A negative start counts as 0. With n = 10, start = 8 and count = 5 the sum 13 is cut to 10,
  // which gives [8, 10).
  if (start < 0) start = 0;
  const auto total = static_cast<std::int64_t>(n);
  // A count of zero or less, or a start at or past the end, gives the empty window [0, 0), so
  // callers can loop over it without a check of their own.
  if (count <= 0 || start >= total) return {0, 0};
  std::int64_t end = 0;
  // The sum can pass the largest int64 when a caller asks for a huge count; that is read as "up to
  // the end" rather than wrapping to a negative end.
  if (__builtin_add_overflow(start, count, &end) || end > total) end = total;
  return {static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

// Delivery metadata must be an object whose id and reply are both non-empty strings. Other members
// are not looked at, and the raw bytes are what the callers pass on.
bool IsValidDeliveryMetadata(std::string_view raw) {
  if (IsNullJSON(raw)) return false;
  auto obj = RawObject::Parse(raw);
  if (!obj) return false;
  for (std::string_view key : {"id", "reply"}) {
    auto v = obj->Get(key);
    // The null test comes before front(): it also holds for blank text, so front() has at least
    // one byte to read.
    if (!v || IsNullJSON(*v) || v->front() != '"') return false;
    auto s = detail::DecodeString(*v);
    if (!s || s->empty()) return false;
  }
  return true;
}

}  // namespace

// Puts the code on the error as a detail, where MethodErrorCode finds it again when ToResponse
// builds the reply. The message itself does not carry the code.
base::Error MethodError(std::int64_t code, std::string message) {
  return base::Error(std::move(message)).WithDetail(std::make_shared<MethodErrorDetail>(code));
}

// An error without the detail, such as one from a lower layer passed up as it is, is answered as
// kInternal.
std::int64_t MethodErrorCode(const base::Error& err) {
  if (const auto* d = base::As<MethodErrorDetail>(err)) return d->code;
  return kInternal;
}

// Turns a handler's outcome into the protocol reply. A successful but empty result becomes the
// JSON text null, so that the reply still holds a value.
protocol::Response ToResponse(std::optional<std::string> id, MethodResult result) {
  if (!result) return protocol::ErrorResponse(std::move(id), MethodErrorCode(result.error()), result.error().Message());
  protocol::Response r;
  r.ID = std::move(id);
  // Moved: a reply can be as large as a whole session.
  r.Result = result->empty() ? RawJSON("null") : std::move(*result);
  return r;
}

// ---- manager ----

Manager::Manager(ManagerOptions options)
    : data_dir_(detail::TrimSpace(options.DataDir)),
      host_caller_(std::move(options.HostCaller)),
      tokenizer_(std::move(options.TokenizeSearchQuery)),
      clock_(options.Clock != nullptr ? *options.Clock : base::SystemClock()),
      cache_(std::make_shared<SessionListCache>(clock_)),
      meta_store_(NewMetaStore({.Clock = &clock_})),
      turn_queue_store_(NewTurnQueueStore({.Clock = &clock_})),
      tracker_(std::make_unique<DeleteWorkerTracker>(clock_)),
      recaps_(std::make_unique<session::RecapStore>()) {
  // What a writer killed mid-fork or mid-rewrite left goes at the start, not at the first call.
  if (!data_dir_.empty()) SweepAbandonedWrites(DefaultSessionsRoot(data_dir_));
}

std::shared_ptr<Manager> NewManager(ManagerOptions options) { return std::make_shared<Manager>(std::move(options)); }

// Hands out the current snapshot, or null when nothing is configured. The lock covers the copy of
// the pointer alone; the object behind it is const, so a caller goes on reading it unlocked, and
// keeps it alive, while HandleConfigure installs another.
std::shared_ptr<const Manager::ConfiguredBackend> Manager::Configured() const {
  std::shared_lock lock(mu_);
  return configured_;
}

// The order is a non-blank override, then the root of a configured local folder, then the default.
// A host backend has no root in this process, so with one configured the answer is still the
// default folder.
std::string Manager::ResolveSessionsDir(std::string_view override_dir) const {
  const std::string_view o = detail::TrimSpace(override_dir);
  if (!o.empty()) return std::string(o);
  auto cfg = Configured();
  if (cfg && cfg->kind == BackendKind::kLocalDir && !cfg->root.empty()) return cfg->root;
  return DefaultSessionsRoot(data_dir_);
}

std::string Manager::ConfiguredImagesDir() const {
  auto cfg = Configured();
  if (cfg && !cfg->images_dir.empty()) return cfg->images_dir;
  return DefaultImagesRoot(data_dir_);
}

// The same choice for callers that may have no manager. With a null manager neither a
// configuration nor a data folder is known, so the default root is asked for with an empty data
// folder.
std::string ResolveSessionsDir(const Manager* m, std::string_view override_dir) {
  if (m != nullptr) return m->ResolveSessionsDir(override_dir);
  const std::string_view o = detail::TrimSpace(override_dir);
  if (!o.empty()) return std::string(o);
  return DefaultSessionsRoot("");
}

std::string ConfiguredImagesDir(const Manager* m) {
  return m != nullptr ? m->ConfiguredImagesDir() : DefaultImagesRoot("");
}

// Picks the storage for one call. A configured backend wins over the call's sessions_dir, which
// counts just while nothing is configured; images_dir works the other way round, the call's value
// coming first, then the configured one, then the default.
Store Manager::ResolveStore(const RawJSON& params) const {
  const auto obj = DecodeParamsObj(params);
  // An empty folder would put session files in the working directory: it counts as not given.
  auto sessions_dir = ExtractStringField(obj, "sessions_dir");
  if (sessions_dir && sessions_dir->empty()) sessions_dir.reset();
  auto images_dir = ExtractStringField(obj, "images_dir");
  if (images_dir && images_dir->empty()) images_dir.reset();
  // Read once, so that the storage and the images folder below come from the same configuration
  // even if another is installed meanwhile.
  auto cfg = Configured();
  std::string images = DefaultImagesRoot(data_dir_);
  if (cfg && !cfg->images_dir.empty()) images = cfg->images_dir;
  if (images_dir) images = *images_dir;
  std::shared_ptr<Storage> storage;
  if (cfg) {
    storage = cfg->storage;
  } else {
    // Made anew for the call, whereas a configured storage is one object shared by the stores that
    // use it.
    storage = std::make_shared<LocalDirStorage>(sessions_dir ? *sessions_dir : DefaultSessionsRoot(data_dir_));
  }
  // The tracker and the clock go in as plain pointers to the manager's own, so the manager has to
  // outlive what uses them; the cache is shared by count.
  return Store(std::move(storage), std::move(images), cache_, tracker_.get(), &clock_);
}

// Here a folder given by the caller wins over the configured backend, the reverse of ResolveStore.
// A blank one falls back to the configured storage, and then to the default root.
Store Manager::StoreForSessionsDir(std::string_view sessions_dir) const {
  const std::string_view dir = detail::TrimSpace(sessions_dir);
  auto cfg = Configured();
  std::shared_ptr<Storage> storage;
  if (!dir.empty()) {
    storage = std::make_shared<LocalDirStorage>(std::string(dir));
  } else if (cfg) {
    storage = cfg->storage;
  } else {
    storage = std::make_shared<LocalDirStorage>(DefaultSessionsRoot(data_dir_));
  }
  return Store(std::move(storage), ConfiguredImagesDir(), cache_, tracker_.get(), &clock_);
}

// Takes mu_ itself, and a shared mutex must not be locked again by the thread that holds it, so
// callers have to let go of it first. Members are written in byte order of their keys; a
// configured images folder is not reported.
std::string Manager::StatusJSON() const {
  std::shared_lock lock(mu_);
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.escape_html = true});
  w.BeginObject();
  if (!configured_) {
    w.Key("configured");
    w.Bool(false);
  } else if (configured_->kind == BackendKind::kLocalDir) {
    w.Key("backend");
    w.String("local_dir");
    w.Key("configured");
    w.Bool(true);
    w.Key("root");
    w.String(configured_->root);
  } else {
    w.Key("backend");
    w.String("host");
    w.Key("configured");
    w.Bool(true);
    w.Key("display_root");
    w.String(configured_->display_root);
  }
  w.EndObject();
  return out;
}

MethodResult Manager::HandleStatus(const Context&, const RawJSON&) { return RawJSON(StatusJSON()); }

// Installs, keeps or clears the backend. Params of null, or a backend that is absent or null,
// clear it; anything else must name local_dir or host. The input is checked in full before mu_ is
// taken, so a refusal leaves the current configuration as it was.
MethodResult Manager::HandleConfigure(const Context&, const RawJSON& params) {
  // Checked first, so without a host caller even a local_dir backend or a clearing call is
  // refused.
  if (host_caller_ == nullptr) return Fail(kInternal, "session host broker unavailable");
  constexpr std::string_view kBadBackend = "session.configure backend must be local_dir, host or null";
  std::optional<RawObject> obj;
  if (!IsNullJSON(params.view())) {
    auto parsed = RawObject::Parse(params.view());
    if (!parsed) return Fail(kInvalid, std::string(kBadBackend));
    obj = std::move(*parsed);
  }
  std::string images_dir;
  // An images_dir that is blank or relative is taken as not given and raises no error, unlike a
  // relative root, which is refused below.
  if (auto s = ExtractStringField(obj, "images_dir")) {
    const std::string_view t = detail::TrimSpace(*s);
    if (!t.empty() && t.front() == '/') images_dir = std::string(t);
  }
  std::optional<BackendKind> kind;
  std::string root, display_root;
  const auto backend_raw = obj ? obj->Get("backend") : std::nullopt;
  // Absent and null are told apart from a wrong value here: the former leave kind empty and so
  // clear the backend, while a backend of 5 or "disk" is an error.
  if (backend_raw && !IsNullJSON(*backend_raw)) {
    const auto backend = ExtractStringField(obj, "backend");
    if (!backend) return Fail(kInvalid, std::string(kBadBackend));
    if (*backend == "host") {
      kind = BackendKind::kHost;
      // Trailing slashes are dropped so that "/srv/a//" and "/srv/a" compare equal in the test for
      // an unchanged configuration; "/" alone becomes empty. The value is not required to be given
      // or to be absolute.
      display_root = ExtractStringField(obj, "display_root").value_or("");
      while (!display_root.empty() && display_root.back() == '/') display_root.pop_back();
    } else if (*backend == "local_dir") {
      kind = BackendKind::kLocalDir;
      const auto r = ExtractStringField(obj, "root");
      if (!r || r->empty() || r->front() != '/') {
        return Fail(kInvalid, "session.configure local_dir requires an absolute root");
      }
      root = *r;
    } else {
      return Fail(kInvalid, std::string(kBadBackend));
    }
  }

  // Deletions of sessions and images run beneath these roots: a root that is or encloses the
  // system's, the home folder's or the data folder's files is never accepted.
  bool create_root = false;
  // The check answers with a flag that decides what follows: with true the root is created when it
  // is installed, with false it must already be a folder.
  if (kind == BackendKind::kLocalDir) {
    auto inside = CheckCallerRoot(root, data_dir_);
    if (!inside) return Fail(kInvalid, "session.configure refuses root: " + inside.error().Message());
    create_root = *inside;
    if (!create_root) {
      auto info = base::Stat(root);
      if (!info || !info->IsDir()) {
        return Fail(kInvalid, "session.configure root outside the data folder must be an existing folder");
      }
    }
  }
  // Checked even when the call clears the backend, so a refused images_dir makes that call fail as
  // well. Nothing here asks that the folder exist.
  if (!images_dir.empty()) {
    if (auto inside = CheckCallerRoot(images_dir, data_dir_); !inside) {
      return Fail(kInvalid, "session.configure refuses images_dir: " + inside.error().Message());
    }
  }

  std::shared_ptr<Storage> storage;
  {
    // Held from the comparison to the assignment, so two calls at once cannot both find the old
    // configuration and each install over it unseen.
    std::unique_lock lock(mu_);
    // The same backend with the same root and images folder is answered from the state in place,
    // without new storage and without another reconciliation. The same root with a different
    // images_dir does not match and is installed anew.
    if (configured_ && kind && configured_->kind == *kind && configured_->images_dir == images_dir &&
        ((*kind == BackendKind::kLocalDir && configured_->root == root) ||
         (*kind == BackendKind::kHost && configured_->display_root == display_root))) {
      // StatusJSON locks mu_ itself and would block on the lock held here.
      lock.unlock();
      return RawJSON(StatusJSON());
    }
    // Drops the manager's own reference. Stores already handed out hold the storage by shared
    // pointer and finish their work on it.
    if (!kind) {
      configured_.reset();
      return RawJSON(R"({"configured":false})");
    }
    if (*kind == BackendKind::kLocalDir) {
      // A root in the data folder is made beneath the folder held open.
      if (create_root) {
        // A failure returns before configured_ is assigned, so the former backend stays in force.
        if (auto made = base::OpenOwnDir(root, /*create=*/true); !made) {
          return Fail(kInternal, base::Sprintf("create sessions root: %v", made.error()));
        }
      }
      storage = std::make_shared<LocalDirStorage>(root);
    } else {
      storage = std::make_shared<HostProxyStorage>(host_caller_, display_root);
    }
    // A new object rather than a change to the old one, because other threads may be reading the
    // old one without a lock.
    configured_ = std::make_shared<const ConfiguredBackend>(
        ConfiguredBackend{*kind, root, display_root, images_dir, storage});
  }
  // Set up after the lock is gone, with the storage just installed; the unchanged and the cleared
  // cases returned earlier and do not come here. An empty images_dir must be resolved to the
  // default folder now, since the controller takes the path as given.
  DeleteController reconcile(storage, images_dir.empty() ? DefaultImagesRoot(data_dir_) : images_dir,
                             tracker_.get(), &clock_);
  // The controller is captured by value because the job may outlive this call. A failed
  // reconciliation is logged and does not turn the configuration into an error.
  tracker_->Spawn([reconcile](const Context& ctx) mutable {
    if (auto st = reconcile.ReconcileAll(ctx); !st) {
      logging::Default().Warn("session delete reconciliation failed", "error", st.error().Message());
    }
  });
  return RawJSON(StatusJSON());
}

// Pages count from 1, and a page of 0 is read as 1. Page 3 of 20 starts at item 40 and shows items
// 40 to 59, or as many of them as exist. A per_page of 0 gives no items but still the total.
MethodResult Manager::HandleList(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  std::int64_t page = Clamp(ExtractUint64Field(obj, "page").value_or(1));
  if (page < 1) page = 1;
  const std::int64_t per_page = Clamp(ExtractUint64Field(obj, "per_page").value_or(20));
  Store store = ResolveStore(params);
  auto list = store.List(ctx);
  if (!list) return StoreError(list.error());
  std::int64_t start = 0;
  // A product too large for int64 is set to the largest value, which Window sees as past the end:
  // a far page is empty instead of wrapping back into the list.
  if (__builtin_mul_overflow(per_page, page - 1, &start)) start = kMaxInt64;
  const auto [b, e] = Window(list->size(), start, per_page);
  ResultWriter rw;
  auto& w = rw.w();
  w.BeginObject();
  w.Key("items");
  w.BeginArray();
  for (std::size_t i = b; i < e; ++i) base::WriteJSON(w, (*list)[i]);
  w.EndArray();
  w.Key("page");
  w.Int(page);
  w.Key("per_page");
  w.Int(per_page);
  // The size of the whole list and not of the page, so that a client can work out how many pages
  // there are.
  w.Key("total");
  w.Int(static_cast<std::int64_t>(list->size()));
  w.EndObject();
  return rw.Done();
}

MethodResult Manager::HandleExists(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  return RawJSON(ResolveStore(params).Exists(ctx, *id) ? "true" : "false");
}

namespace {
// The part of a session a load asks for. No limit means everything from offset on, which is
// different from a limit of 0, which asks for no items and still reports the total.
struct LoadWindow {
  std::string session_id;
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
};

// Only a missing session_id is an error. An offset that cannot be extracted becomes 0, and such a
// limit is left unset.
Result<LoadWindow> ReadLoadParams(const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  LoadWindow lw{.session_id = std::move(*id), .offset = Clamp(ExtractUint64Field(obj, "offset").value_or(0))};
  if (auto l = ExtractUint64Field(obj, "limit")) lw.limit = Clamp(*l);
  return lw;
}

// Writes the reply for one window over items already loaded. key has to be "messages" or
// "records": it decides where the array goes, and with another key no array would be written at
// all.
template <class Items, class WriteItem>
MethodResult WindowResult(const LoadWindow& lw, Items& items, std::string_view key, std::uint64_t left_out,
                          WriteItem&& write_item) {
  const auto total = static_cast<std::int64_t>(items.size());
  // Without a limit in the call the reply names the total as its limit, which is the window that
  // was in effect used.
  const std::int64_t limit = lw.limit.value_or(total);
  const auto [b, e] = Window(items.size(), lw.offset, limit);
  ResultWriter rw;
  auto& w = rw.w();
  w.BeginObject();
  if (left_out > 0) {
    w.Key("left_out_bytes");
    w.Uint(left_out);
  }
  auto write_items = [&] {
    w.Key(key);
    w.BeginArray();
    for (std::size_t i = b; i < e; ++i) write_item(w, items[i]);
    w.EndArray();
  };
  w.Key("limit");
  w.Int(limit);
  // The two places keep the members in byte order of their keys: left_out_bytes, limit, messages,
  // offset, records, total.
  if (key == "messages") write_items();
  w.Key("offset");
  w.Int(lw.offset);
  if (key == "records") write_items();
  w.Key("total");
  w.Int(total);
  w.EndObject();
  return rw.Done();
}
}  // namespace

// Builds the same reply shape as WindowResult for messages, but as text put together by hand, so
// the two have to agree on the names and the order of the members.
MethodResult Manager::HandleLoad(const Context& ctx, const RawJSON& params) {
  MOLVEK_ASSIGN_OR_RETURN(LoadWindow lw, ReadLoadParams(params));
  Store store = ResolveStore(params);
  // Each message goes into the reply as it is read, so the log's messages are held once; the
  // reply's head, which needs their count, is put in front at the end, in the room reserved
  // for it. The messages are seldom longer than their records, so a reply sized to the log
  // never grows by a copy of itself.
  constexpr std::size_t kHeadRoom = 128;
  std::string out;
  // Without a size hint the load still works and the buffer grows as needed. The hint is capped
  // before it is used, so an oversized log does not lead to an equally large allocation up front.
  if (auto size = store.LogSizeHint(ctx, lw.session_id)) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, kMaxSessionFileBytes)) + kHeadRoom);
  }
  std::int64_t total = 0;
  std::uint64_t left_out = 0;
  bool any = false;
  // Each message is normalised into the reply where it goes; one outside the window is read
  // (and so checked) all the same, and dropped. Each kept one is followed by its comma.
  auto st = store.AppendEachMessage(ctx, lw.session_id, out, [&](std::size_t mark) -> base::Status {
    // Counted before the window test, so total covers the messages that are dropped too.
    const std::int64_t i = total++;
    // With offset 2 and limit 3 the messages 2, 3 and 4 are kept. i - offset is compared with the
    // limit, rather than i with offset + limit, because that sum could overflow; the first test
    // has already made the difference non-negative.
    if (i < lw.offset || (lw.limit && (*lw.limit <= 0 || i - lw.offset >= *lw.limit))) {
      // The message is already in the reply from mark on; cutting back to mark takes out that one
      // and leaves the earlier ones as they are.
      out.resize(mark);
      return base::OkStatus();
    }
    // A normalised message is compact, so the reply's escaping changes only the bytes of <, >,
    // & and U+2028/U+2029, which stand only in its strings.
    base::EscapeHTMLInCompactJSON(out, mark);
    out.push_back(',');
    any = true;
    return base::OkStatus();
  }, &left_out);
  if (!st) return StoreError(st.error());
  // A log that grew past its bound loads its newest records; the answer says what it left out.
  out.insert(0, base::Sprintf(R"({%s"limit":%d,"messages":[)",
                              left_out > 0 ? base::Sprintf(R"("left_out_bytes":%d,)", left_out) : std::string(),
                              lw.limit.value_or(total)));
  // Removes the comma after the last kept message. With none kept, the last byte is the "[" of the
  // head just put in front, which must stay; that is why a flag decides and not the length of the
  // text.
  if (any) out.pop_back();
  out += base::Sprintf(R"(],"offset":%d,"total":%d})", lw.offset, total);
  return RawJSON::Compact(std::move(out));
}

// Unlike HandleLoad, this reads the records into a list first and cuts the window from it
// afterwards; total is the length of that list.
MethodResult Manager::HandleLoadRecords(const Context& ctx, const RawJSON& params) {
  MOLVEK_ASSIGN_OR_RETURN(LoadWindow lw, ReadLoadParams(params));
  std::uint64_t left_out = 0;
  auto records = ResolveStore(params).LoadUIRecords(ctx, lw.session_id, 0, &left_out);
  if (!records) return StoreError(records.error());
  return WindowResult(lw, *records, "records", left_out,
                      [](base::JsonWriter& w, const SessionRecord& r) { base::WriteJSON(w, r); });
}

// Works through the sessions one by one with no rollback: on cancellation or a store error the
// sessions already updated stay updated, and the counts so far are not returned. The list is
// decoded in full first, so a malformed one touches no session.
MethodResult Manager::HandleBackfillRecordIDs(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!HasKey(obj, "session_ids")) return Fail(kInvalid, "missing params.session_ids");
  auto ids = DecodeStrictStringSlice(*obj->Get("session_ids"));
  if (!ids) return Fail(kInvalid, base::Sprintf("invalid params.session_ids: %v", ids.error()));
  if (ctx.Cancelled()) return Cancelled();
  Store store = ResolveStore(params);
  std::int64_t updated = 0, updated_records = 0, skipped_missing = 0, skipped_unchanged = 0;
  for (const auto& id : *ids) {
    if (ctx.Cancelled()) return Cancelled();
    // A session that does not exist is counted and passed over, so one stale id does not stop the
    // rest.
    if (!store.Exists(ctx, id)) {
      ++skipped_missing;
      continue;
    }
    auto n = store.BackfillRecordIDs(ctx, id);
    if (!n) return StoreError(n.error());
    // updated counts sessions and updated_records the records changed in them: two sessions with 3
    // and 4 changed records give 2 and 7.
    if (*n > 0) {
      ++updated;
      updated_records += *n;
    } else {
      ++skipped_unchanged;
    }
  }
  return RawJSON(base::Sprintf(R"({"skipped_missing_session":%d,"skipped_unchanged":%d,"updated":%d,"updated_records":%d})",
                         skipped_missing, skipped_unchanged, updated, updated_records));
}

// The message is validated and normalised before a store is opened, so a bad one is refused as
// invalid params without touching storage. The reply carries the id of the new record.
MethodResult Manager::HandleAppend(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  const auto message = obj->Get("message");
  if (!message) return Fail(kInvalid, "missing params.message");
  auto norm = ValidateAndNormalizeMessage(*message, true);
  if (!norm) return Fail(kInvalid, base::Sprintf("invalid message: %v", norm.error()));
  if (ctx.Cancelled()) return Cancelled();
  auto rid = ResolveStore(params).Append(ctx, *id, *norm);
  if (!rid) return StoreFailure(ctx, rid.error());
  ResultWriter rw;
  rw.w().BeginObject();
  rw.w().Key("record_id");
  rw.w().String(*rid);
  rw.w().EndObject();
  return rw.Done();
}

MethodResult Manager::HandleAppendAll(const Context& ctx, const RawJSON& params) {
  return appendAll(ctx, params, nullptr);
}

// params is this function's own copy, and it is passed twice: once to be read and once as the
// object appendAll may empty.
MethodResult Manager::HandleAppendAllTaking(const Context& ctx, RawJSON params) {
  return appendAll(ctx, params, &params);
}

// When taken is given it may be the very object params refers to. obj, messages_raw and the
// elements are views into its text, so whatever is needed later must be copied out before it is
// given away.
MethodResult Manager::appendAll(const Context& ctx, const RawJSON& params, RawJSON* taken) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  const auto messages_raw = obj->Get("messages");
  if (!messages_raw) return Fail(kInvalid, "missing params.messages");
  // Tested here because DecodeRawArray would read null as an empty list and the call would pass as
  // an append of nothing. An actual [] is let through.
  if (IsNullJSON(*messages_raw)) return Fail(kInvalid, "invalid messages: expected array");
  auto elems = detail::DecodeRawArray(*messages_raw);
  if (!elems) return Fail(kInvalid, base::Sprintf("invalid messages: %v", elems.error()));
  std::vector<std::string> messages;
  messages.reserve(elems->size());
  // The whole batch is normalised before the store is called, so one bad message means that none
  // of them is written.
  for (std::string_view m : *elems) {
    auto norm = ValidateAndNormalizeMessage(m, true);
    if (!norm) return Fail(kInvalid, base::Sprintf("invalid messages: %v", norm.error()));
    messages.push_back(std::move(*norm));
  }
  std::string delivery;
  if (const auto d = obj->Get("delivery")) {
    // Delivery metadata goes with the messages of its batch, so it is refused when there are none,
    // even if it is well formed.
    if (!IsValidDeliveryMetadata(*d) || messages.empty()) return Fail(kInvalid, "invalid delivery metadata");
    // A copy, as the view would dangle once the params are let go below.
    delivery = *d;
  }
  const bool durable = ExtractBool(obj, "durable");
  if (ctx.Cancelled()) return Cancelled();
  Store store = ResolveStore(params);
  // Everything is read from the params now: given away, they are let go before the records
  // are written, so that a long reply is not held in them, normalised and in its record at once.
  if (taken != nullptr) {
    // The text moves into a local that dies at the closing brace, which frees it right here. From
    // this point obj and the views taken from it must not be used; the store was resolved above
    // because that also reads params.
    RawJSON gone = std::move(*taken);
  }
  return appendedAnswer(ctx, store.AppendAll(ctx, *id, messages, delivery, durable));
}

// The counterpart of appendAll for messages that come from a callback instead of the params. Each
// is encoded, validated and handed to the log when the store asks for it, so the batch need not be
// in memory at once.
MethodResult Manager::HandleAppendEncoded(const Context& ctx, const RawJSON& params, const EncodedMessages& messages) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  std::string delivery;
  if (const auto d = obj->Get("delivery")) {
    if (!IsValidDeliveryMetadata(*d) || messages.count == 0) return Fail(kInvalid, "invalid delivery metadata");
    delivery = *d;
  }
  const bool durable = ExtractBool(obj, "durable");
  if (ctx.Cancelled()) return Cancelled();
  Store store = ResolveStore(params);
  // The message refused, as the method refuses it; the batch is then written not at all.
  std::optional<base::Error> invalid;
  auto write = [&](std::size_t i, std::string& out, const Storage::PieceSink& put) -> base::Status {
    // out may already hold text the store put there. The message is what stands from mark on, and
    // both the compactness check and the rewrite below must leave the bytes before it alone.
    const std::size_t mark = out.size();
    // Has to live until the pieces are written at the end of this call, since the long values
    // refer to bytes inside it.
    std::string encoded;
    if (auto st = messages.encode(i, encoded); !st) return st;
    // The normalised form is about the size of the encoded one: its record grows once.
    out.reserve(out.size() + encoded.size() + encoded.size() / 16 + 64);
    // A long value (a text, an id) goes to the log from the encoded message where it lies,
    // so that the record holds it no second time.
    std::vector<LongValue> long_values;
    if (auto st = AppendValidatedMessage(encoded, true, out, long_values); !st) {
      // Kept outside the callback so that, after AppendAll has returned, a refused message can be
      // told from a failure of the storage.
      invalid = st.error();
      return st;
    }
    // The text from `from` up to the last long value and the values, in order, handed to
    // each; the offset of what follows the last is returned.
    auto pieces = [&](std::size_t from, const Storage::PieceSink& each) -> base::Result<std::size_t> {
      for (const LongValue& v : long_values) {
        MOLVEK_RETURN_IF_ERROR(each(std::string_view(out).substr(from, v.at - from)));
        MOLVEK_RETURN_IF_ERROR(each(v.bytes));
        from = v.at + kLongValueStandIn.size();
      }
      return from;
    };
    // Written as a raw value is: the normalised form is compact, so it stands as it is (a
    // stand-in checks as the value it stands for would).
    auto compact = base::IsCompactJSON(std::string_view(out).substr(mark));
    if (!compact) return base::Unexpected(Store::RawValueError(compact.error()));
    if (!*compact) {
      std::string loose;
      MOLVEK_ASSIGN_OR_RETURN(std::size_t rest, pieces(mark, [&](std::string_view p) {
                                loose.append(p);
                                return base::OkStatus();
                              }));
      // Adds what follows the last long value, and must come before out is cut back to mark,
      // because rest is an offset into the text as it still stands.
      loose.append(out, rest);
      // The rewritten text holds the values themselves, so the old positions no longer apply; if
      // they were kept, the final pieces call would cut into the new text and write the values
      // twice.
      long_values.clear();
      out.resize(mark);
      if (auto st = base::AppendCompactJSON(out, loose); !st) return base::Unexpected(Store::RawValueError(st.error()));
    }
    // Starts at 0 and not at mark, so the text before the message goes out ahead of it, in order.
    MOLVEK_ASSIGN_OR_RETURN(std::size_t written, pieces(0, put));
    // What has been handed to the sink is removed, and the tail after the last long value stays in
    // out for the store to write. Without long values written is 0 and the whole record stays
    // there.
    out.erase(0, written);
    return base::OkStatus();
  };
  // The size passed is an estimate with a sixteenth added: 1600 encoded bytes are announced as
  // 1700.
  auto ids = store.AppendAll(ctx, *id, messages.count, messages.size + messages.size / 16, write, delivery, durable);
  // Looked at before ids, which also holds an error in this case: a refused message is answered as
  // invalid params and not as a store failure.
  if (invalid) return Fail(kInvalid, base::Sprintf("invalid messages: %v", *invalid));
  return appendedAnswer(ctx, std::move(ids));
}

// The reply shared by both ways of appending. appended is the number of ids, so it agrees with the
// list beside it.
MethodResult Manager::appendedAnswer(const Context& ctx, const base::Result<std::vector<std::string>>& ids) {
  if (!ids) return StoreFailure(ctx, ids.error());
  ResultWriter rw;
  auto& w = rw.w();
  w.BeginObject();
  w.Key("appended");
  w.Int(static_cast<std::int64_t>(ids->size()));
  w.Key("record_ids");
  w.BeginArray();
  for (const auto& r : *ids) w.String(r);
  w.EndArray();
  w.EndObject();
  return rw.Done();
}

MethodResult Manager::HandleDelivery(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto id = ExtractStringField(obj, "session_id");
  const auto delivery_id = ExtractStringField(obj, "delivery_id");
  if (!id || !delivery_id) return Fail(kInvalid, "session and delivery required");
  auto d = ResolveStore(params).LoadDelivery(ctx, *id, *delivery_id);
  if (!d) return StoreError(d.error());
  // Two layers are unpacked: the outer one holds a store error, the inner one is empty when there
  // is no such delivery, which is answered with null and not with an error.
  if (!*d) return RawJSON("null");
  return std::move(**d);
}

// The reply tells no tokens from an empty list: null when the tokenizer returned nothing, [] when
// it returned a list without entries. A manager made without a tokenizer answers with an internal
// error.
MethodResult Manager::HandleTokenizeSearchQuery(const Context&, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto query = ExtractStringField(obj, "query");
  if (!query) return Fail(kInvalid, "missing params.query");
  if (!tokenizer_) return Fail(kInternal, "search tokenizer unavailable");
  const auto tokens = tokenizer_(*query);
  ResultWriter rw;
  auto& w = rw.w();
  w.BeginObject();
  w.Key("tokens");
  if (!tokens) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : *tokens) w.String(t);
    w.EndArray();
  }
  w.EndObject();
  return rw.Done();
}

MethodResult Manager::HandleListDeleteStates(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  std::vector<std::string> ids;
  // Passed on beside ids, because an empty list alone would not show whether the call left
  // session_ids out or sent [].
  const bool filter = HasKey(obj, "session_ids");
  if (filter) {
    auto parsed = DecodeStrictStringSlice(*obj->Get("session_ids"));
    if (!parsed) return Fail(kInvalid, base::Sprintf("invalid params.session_ids: %v", parsed.error()));
    ids = std::move(*parsed);
  }
  auto states = ResolveStore(params).ListDeleteStates(ctx, ids, filter);
  if (!states) return StoreError(states.error());
  ResultWriter rw;
  auto& w = rw.w();
  w.BeginObject();
  w.Key("items");
  base::WriteJSON(w, *states);
  w.EndObject();
  return rw.Done();
}

MethodResult Manager::HandleDeleteIntent(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  if (!obj->Has("session_ids")) return Fail(kInvalid, "missing params.session_ids");
  auto ids = DecodeStrictStringSlice(*obj->Get("session_ids"));
  if (!ids) return Fail(kInvalid, base::Sprintf("invalid params.session_ids: %v", ids.error()));
  SessionDeleteIntentInput in{.SessionIDs = std::move(*ids),
                              .LinkedSessionID = ExtractStringField(obj, "linked_session_id"),
                              .AbandonScratch = ExtractBool(obj, "abandon_scratch"),
                              .ScratchRoot = ExtractStringField(obj, "scratch_root")};
  // The patch is optional extra information: one that is not an object, or that has neither
  // channel nor channel_ref, is left out without an error, and the deletion goes on.
  if (auto cp = obj->Get("channel_patch"); cp && !IsNullJSON(*cp)) {
    if (auto patch = RawObject::Parse(*cp)) {
      // Wrapped in an optional because ExtractStringField takes its object in that form, as
      // DecodeParamsObj returns it.
      std::optional<RawObject> p(std::move(*patch));
      ChannelPatchSummary summary{.Channel = ExtractStringField(p, "channel"),
                                  .ChannelRef = ExtractStringField(p, "channel_ref")};
      if (summary.Channel || summary.ChannelRef) in.ChannelPatch = std::move(summary);
    }
  }
  if (ctx.Cancelled()) return Cancelled();
  auto status = ResolveStore(params).DeleteIntent(ctx, in);
  if (!status) return StoreFailure(ctx, status.error());
  return ValueResult(*status);
}

// The short form of HandleDeleteIntent: one id, no linked session, scratch folder or channel
// patch, and a plain "ok" in place of the status.
MethodResult Manager::HandleDelete(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  if (ctx.Cancelled()) return Cancelled();
  auto status = ResolveStore(params).DeleteIntent(ctx, SessionDeleteIntentInput{.SessionIDs = {*id}});
  if (!status) return StoreFailure(ctx, status.error());
  return OKString("ok");
}

// A session without a compaction is answered with null; an error means that reading it failed.
MethodResult Manager::HandleLoadCompaction(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  auto data = ResolveStore(params).LoadCompaction(ctx, *id);
  if (!data) return StoreError(data.error());
  if (!*data) return RawJSON("null");
  return ValueResult(**data);
}

// Saves a compaction or, with a blank summary, clears it. Apart from that case every field is
// required, and a missing one is named in the error before anything is stored.
MethodResult Manager::HandleSaveCompaction(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  const auto id = ExtractStringField(obj, "session_id");
  if (!id) return Fail(kInvalid, "missing params.session_id");
  const auto summary = ExtractStringField(obj, "summary");
  if (!summary) return Fail(kInvalid, "missing params.summary");
  // Decided before the other fields are read, so a clearing call needs no more than session_id and
  // a summary such as "" or "  ".
  if (detail::IsBlank(*summary)) {
    if (ctx.Cancelled()) return Cancelled();
    if (auto st = ResolveStore(params).ClearCompaction(ctx, *id); !st) return StoreError(st.error());
    return OKString("ok");
  }
  const auto covered = ExtractUint64Field(obj, "covered_message_count");
  if (!covered) return Fail(kInvalid, "missing params.covered_message_count");
  const auto schema = ExtractUint64Field(obj, "schema_version");
  if (!schema) return Fail(kInvalid, "missing params.schema_version");
  const auto compaction_id = ExtractStringField(obj, "compaction_id");
  if (!compaction_id) return Fail(kInvalid, "missing params.compaction_id");
  const auto through = ExtractStringField(obj, "covered_through_record_id");
  if (!through) return Fail(kInvalid, "missing params.covered_through_record_id");
  const auto hash = ExtractStringField(obj, "covered_record_ids_hash");
  if (!hash) return Fail(kInvalid, "missing params.covered_record_ids_hash");
  // Both range checks have to come before the casts further down, which would change a large value
  // silently: a schema_version of 4294967296 would be stored as 0 in 32 bits.
  if (*covered > static_cast<std::uint64_t>(kMaxInt64)) {
    return Fail(kInvalid, "params.covered_message_count is out of range");
  }
  if (*schema > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(kInvalid, "params.schema_version is out of range");
  }
  if (ctx.Cancelled()) return Cancelled();
  CompactionData data{.SchemaVersion = static_cast<std::uint32_t>(*schema),
                      .CompactionID = *compaction_id,
                      .Summary = *summary,
                      .CoveredMessageCount = static_cast<std::int64_t>(*covered),
                      .CoveredThroughRecordID = *through,
                      .CoveredRecordIDsHash = *hash};
  if (auto st = ResolveStore(params).SaveCompaction(ctx, *id, data); !st) return StoreFailure(ctx, st.error());
  return OKString("ok");
}

// params serves to pick the store, by its folders; the session comes from the argument, and a
// session_id inside params is not consulted.
Result<Checkpoint> Manager::CompactionCheckpoint(const Context& ctx, const RawJSON& params,
                                                 std::string_view session_id, std::int64_t covered) {
  return ResolveStore(params).CompactionCheckpoint(ctx, session_id, covered);
}

Result<std::vector<RawJSON>> Manager::LoadHistory(const Context& ctx, const RawJSON& params,
                                                  std::string_view session_id) {
  return ResolveStore(params).Load(ctx, session_id, 0);
}

// Built on the first call and kept for the life of the process, so the reference stays valid.
// HandleAppendAllTaking and HandleAppendEncoded are not listed: they take their arguments in
// another form, and session.append-all goes to the handler that leaves its params untouched.
const std::vector<Manager::MethodEntry>& Manager::Methods() {
  static const std::vector<MethodEntry> kMethods = {
      {"session.configure", false, &Manager::HandleConfigure},
      {"session.status", false, &Manager::HandleStatus},
      {"session.list", false, &Manager::HandleList},
      {"session.exists", false, &Manager::HandleExists},
      {"session.load", false, &Manager::HandleLoad},
      {"session.load-records", false, &Manager::HandleLoadRecords},
      {"session.backfill-record-ids", false, &Manager::HandleBackfillRecordIDs},
      {"session.append", true, &Manager::HandleAppend},
      {"session.append-all", true, &Manager::HandleAppendAll},
      {"session.delivery", false, &Manager::HandleDelivery},
      {"session.load-compaction", false, &Manager::HandleLoadCompaction},
      {"session.save-compaction", true, &Manager::HandleSaveCompaction},
      {"session.tokenize-search-query", false, &Manager::HandleTokenizeSearchQuery},
      {"session.list-delete-states", false, &Manager::HandleListDeleteStates},
      {"session.delete-intent", true, &Manager::HandleDeleteIntent},
      {"session.delete", true, &Manager::HandleDelete},
      {"session.edit-message", true, &Manager::HandleEditMessage},
      {"session.delete-message", true, &Manager::HandleDeleteMessage},
      {"session.fork", false, &Manager::HandleFork},
      {"session.prompt-history-step", false, &Manager::HandlePromptHistoryStep},
      {"session.migrate-legacy-store", false, &Manager::HandleMigrateLegacyStore},
  };
  return kMethods;
}

}  // namespace molvek::session
