// Records that memory synchronisation exchanges with its peer and keeps in the local durable
// state, their checks, the canonical order of object lists and strict request decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::memory {

// A memory error carrying its upper-case code ("MEMORY_SYNC_BUSY") as data; its text is the
// code itself.
base::Error codeErr(std::string_view code);
// The first code along the error's wrap chain ("" for errors without one).
std::string codeOf(const base::Error& err);
// A code a peer hands on as text: "MEMORY_" and upper-case letters, digits and underscores,
// short enough for a status line. Other texts never travel on as codes (they could carry anything).
bool wellFormedMemoryCode(std::string_view text);
// The memory code an error stands for: its code, or for an error that carries only text from
// outside (a peer's answer, a model's failure), that text trimmed when it is well formed; ""
// otherwise. Texts are read only here, where they enter.
std::string reportedCode(const base::Error& err);

struct SyncObject {
  std::string ObjectID;
  std::string Content;
  bool operator==(const SyncObject&) const = default;
};

struct SyncSnapshot {
  std::uint32_t SchemaVersion = 1;
  std::uint64_t Generation = 0;
  bool Initialized = false;
  std::vector<SyncObject> Objects;
  std::optional<std::string> Control;
  std::optional<std::string> ControlID;
};

struct SyncLease {
  std::string Token;
  std::uint64_t TTLMS = 0;
  std::uint64_t RenewAfterMS = 0;
};

struct syncAcquireResult {
  std::string Outcome;
  std::optional<SyncLease> Lease;
  std::optional<SyncSnapshot> Snapshot;
  std::optional<std::uint64_t> RetryAfterMS;
};

struct SyncPendingOperation {
  std::string OpID;
  std::string LeaseToken;
  std::uint64_t Generation = 0;
  std::string Kind;
  std::vector<SyncObject> Objects;
  std::optional<std::string> Control;
  bool operator==(const SyncPendingOperation&) const = default;
};

struct SyncGovernanceMarker {
  std::string Control;
  std::string ControlID;
  bool CleanupPending = false;
  bool operator==(const SyncGovernanceMarker&) const = default;
};

struct SyncRetryRequired {
  std::string OpID;
  std::string Kind;
  bool operator==(const SyncRetryRequired&) const = default;
};

struct SyncDurableState {
  std::uint32_t SchemaVersion = 1;
  std::optional<SyncPendingOperation> Pending;
  std::optional<std::string> LastError;
  std::optional<SyncRetryRequired> RetryRequired;
  bool operator==(const SyncDurableState&) const = default;
};

struct SyncLocalState {
  std::string LocalRevision;
  std::string SourceRevision;
  std::vector<SyncObject> Objects;
  std::optional<SyncGovernanceMarker> Governance;
  SyncDurableState Sync;
};

struct SyncLocalUpdate {
  std::vector<SyncObject> Objects;
  std::optional<SyncGovernanceMarker> Governance;
  SyncDurableState Sync;
};

struct SyncWritePlan {
  std::string Kind;
  std::vector<SyncObject> Objects;
  std::optional<std::string> Control;
};

struct syncCommitReceipt {
  std::string OpID;
  std::uint64_t Generation = 0;
};

struct SyncCommitResult {
  std::string Outcome;
  SyncSnapshot Snapshot;
  std::optional<syncCommitReceipt> Receipt;
};

struct syncCommitTransport {
  std::string Transport;
  std::optional<SyncCommitResult> Result;
  std::optional<std::string> Code;
  std::optional<bool> Dispatched;
};

struct commitError {
  std::string code;
  bool dispatched = false;
};

struct SyncStatus {
  std::string State;
  int Pending = 0;
  std::string LocalRevision;
  std::optional<std::string> Error;
};

// 32 hexadecimal digits, the 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and it.
bool validUUID(std::string_view s);
// Exactly the 36-character 8-4-4-4-12 form, digits of either case.
bool uuidShaped(std::string_view s);

base::Status validateSyncObjects(const std::vector<SyncObject>& objects);
base::Status validate(const SyncSnapshot& s);
base::Status validate(const syncAcquireResult& r);
base::Status validate(const SyncPendingOperation& p);
base::Status validate(const SyncDurableState& s);
base::Status validate(const SyncLocalState& s);
base::Status validate(const SyncWritePlan& p);
base::Status validate(const SyncCommitResult& r);

// Line breaks normalised, stably sorted by object id bytes.
std::vector<SyncObject> canonicalSyncObjects(const std::vector<SyncObject>& objects);
bool sameObjects(const std::vector<SyncObject>& a, const std::vector<SyncObject>& b);

// The JSON Schema document of the sync records, served verbatim.
std::string_view syncSchemaJSON();

}  // namespace molvek::memory
