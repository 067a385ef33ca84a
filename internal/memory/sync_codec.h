// JSON forms of the sync records (members in record order; nullable members written as null,
// optional ones left out) and the strict decoding of requests and host answers.
//
//   SyncDurableState s;
//   MOLVEK_RETURN_IF_ERROR(decodeStrict(raw, s, {"schema_version"}));
#pragma once

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/memory/sync_records.h"

namespace molvek::base {

// The field table of a memory record, in its JSON key order; the other memory headers use it
// for their records too.
#define MOLVEK_MEMORY_RECORD(T, ...)                                 \
  template <>                                                       \
  struct JsonFields<molvek::memory::T> {                            \
    using R = molvek::memory::T;                                    \
    static constexpr std::string_view kName = #T;                   \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__);   \
  }

MOLVEK_MEMORY_RECORD(SyncObject, JsonField("object_id", &R::ObjectID), JsonField("content", &R::Content));
MOLVEK_MEMORY_RECORD(SyncSnapshot, JsonField("schema_version", &R::SchemaVersion), JsonField("generation", &R::Generation),
                     JsonField("initialized", &R::Initialized), JsonField("objects", &R::Objects),
                     JsonField("control", &R::Control), JsonField("control_id", &R::ControlID));
MOLVEK_MEMORY_RECORD(SyncLease, JsonField("token", &R::Token), JsonField("ttl_ms", &R::TTLMS),
                     JsonField("renew_after_ms", &R::RenewAfterMS));
MOLVEK_MEMORY_RECORD(syncAcquireResult, JsonField("outcome", &R::Outcome), JsonField("lease", &R::Lease, kOmitEmpty),
                     JsonField("snapshot", &R::Snapshot, kOmitEmpty),
                     JsonField("retry_after_ms", &R::RetryAfterMS, kOmitEmpty));
MOLVEK_MEMORY_RECORD(SyncPendingOperation, JsonField("op_id", &R::OpID), JsonField("lease_token", &R::LeaseToken),
                     JsonField("generation", &R::Generation), JsonField("kind", &R::Kind),
                     JsonField("objects", &R::Objects), JsonField("control", &R::Control));
MOLVEK_MEMORY_RECORD(SyncGovernanceMarker, JsonField("control", &R::Control), JsonField("control_id", &R::ControlID),
                     JsonField("cleanup_pending", &R::CleanupPending));
MOLVEK_MEMORY_RECORD(SyncRetryRequired, JsonField("op_id", &R::OpID), JsonField("kind", &R::Kind));
MOLVEK_MEMORY_RECORD(SyncDurableState, JsonField("schema_version", &R::SchemaVersion), JsonField("pending", &R::Pending),
                     JsonField("last_error", &R::LastError), JsonField("retry_required", &R::RetryRequired));
MOLVEK_MEMORY_RECORD(SyncLocalState, JsonField("local_revision", &R::LocalRevision),
                     JsonField("source_revision", &R::SourceRevision), JsonField("objects", &R::Objects),
                     JsonField("governance", &R::Governance), JsonField("sync", &R::Sync));
MOLVEK_MEMORY_RECORD(SyncLocalUpdate, JsonField("objects", &R::Objects), JsonField("governance", &R::Governance),
                     JsonField("sync", &R::Sync));
MOLVEK_MEMORY_RECORD(SyncWritePlan, JsonField("kind", &R::Kind), JsonField("objects", &R::Objects),
                     JsonField("control", &R::Control));
MOLVEK_MEMORY_RECORD(syncCommitReceipt, JsonField("op_id", &R::OpID), JsonField("generation", &R::Generation));
MOLVEK_MEMORY_RECORD(SyncCommitResult, JsonField("outcome", &R::Outcome), JsonField("snapshot", &R::Snapshot),
                     JsonField("receipt", &R::Receipt));
MOLVEK_MEMORY_RECORD(syncCommitTransport, JsonField("transport", &R::Transport), JsonField("result", &R::Result, kOmitEmpty),
                     JsonField("code", &R::Code, kOmitEmpty), JsonField("dispatched", &R::Dispatched, kOmitEmpty));
MOLVEK_MEMORY_RECORD(SyncStatus, JsonField("state", &R::State), JsonField("pending", &R::Pending),
                     JsonField("local_revision", &R::LocalRevision), JsonField("error", &R::Error));

}  // namespace molvek::base

namespace molvek::memory {

namespace strict_detail {

template <class T>
struct isOptional : std::false_type {};
template <class U>
struct isOptional<std::optional<U>> : std::true_type {
  using type = U;
};
template <class T>
struct isVector : std::false_type {};
template <class U>
struct isVector<std::vector<U>> : std::true_type {
  using type = U;
};

base::Status skipValue(base::JsonReader& r);

// Walks the next value as a T, refusing members that T (or a record inside it) does not
// declare; values of other shapes are left to the typed decoder.
template <class T>
base::Status rejectUnknown(base::JsonReader& r) {
  if constexpr (isOptional<T>::value) {
    return rejectUnknown<typename isOptional<T>::type>(r);
  } else if constexpr (isVector<T>::value) {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
    if (type != base::JsonType::kArray) return skipValue(r);
    MOLVEK_RETURN_IF_ERROR(r.BeginArray());
    for (;;) {
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextElement());
      if (!more) return {};
      MOLVEK_RETURN_IF_ERROR(rejectUnknown<typename isVector<T>::type>(r));
    }
  } else if constexpr (base::JsonRecord<T>) {
    MOLVEK_ASSIGN_OR_RETURN(base::JsonType type, r.Peek());
    if (type != base::JsonType::kObject) return skipValue(r);
    MOLVEK_RETURN_IF_ERROR(r.BeginObject());
    for (;;) {
      std::string_view key_view;
      MOLVEK_ASSIGN_OR_RETURN(bool more, r.NextKey(key_view));
      if (!more) return {};
      const std::string key(key_view);
      bool known = false;
      base::Status st;
      std::apply(
          [&](const auto&... field) {
            ((!known && field.name == key
                  ? (known = true,
                     st = rejectUnknown<std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>(r), 0)
                  : 0),
             ...);
          },
          base::JsonFields<T>::kFields);
      if (!known) return base::Unexpected(base::Error("unknown field `" + key + "`"));
      MOLVEK_RETURN_IF_ERROR(st);
    }
  } else {
    return skipValue(r);
  }
}

// The members of a JSON object (or of `null`) as raw texts, and the reader's error otherwise.
base::Result<std::vector<std::pair<std::string, std::string>>> rawMembers(std::string_view text);

}  // namespace strict_detail

// Decodes one JSON object strictly into `target`: each required member must be present
// ("missing field `x`") and not null ("invalid type: null, field `x`"), in the order given;
// members the record does not declare are refused at every depth ("unknown field `x`").
template <class T>
base::Status decodeStrict(std::string_view raw, T& target, std::initializer_list<std::string_view> required) {
  MOLVEK_ASSIGN_OR_RETURN(auto members, strict_detail::rawMembers(raw));
  for (std::string_view name : required) {
    auto it = std::find_if(members.rbegin(), members.rend(), [&](const auto& m) { return m.first == name; });
    if (it == members.rend()) return base::Unexpected(base::Error("missing field `" + std::string(name) + "`"));
    if (it->second == "null") return base::Unexpected(base::Error("invalid type: null, field `" + std::string(name) + "`"));
  }
  const std::string_view text = raw.substr(raw.find_first_not_of(" \t\r\n"));
  {
    base::JsonReader r(text);
    MOLVEK_RETURN_IF_ERROR(strict_detail::rejectUnknown<T>(r));
  }
  return base::FromJSON(text, target);
}

}  // namespace molvek::memory
