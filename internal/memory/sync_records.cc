/*
 * Checks the sync records against fixed limits and compares object lists in a canonical form. The
 * validators nest, an acquire answer checking its snapshot and the snapshot its objects, and the
 * first broken rule is returned as an error code. Callers in the lease code rely on them before
 * dereferencing optional members.
 */
#include "internal/memory/sync_records.h"

#include <algorithm>
#include <unordered_set>

#include "internal/base/strings.h"
#include "internal/memory/js.h"

namespace molvek::memory {

base::Error codeErr(std::string_view code) { return base::Error(std::string(code), std::string(code)); }

// The outermost non-empty code wins, so a wrapper with its own code hides that of its cause.
std::string codeOf(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (!e->Code().empty()) return e->Code();
  }
  return "";
}

bool wellFormedMemoryCode(std::string_view text) {
  // The prefix is 7 characters long, so "MEMORY_" alone is accepted.
  if (text.size() < 7 || text.size() > 128 || !text.starts_with("MEMORY_")) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string reportedCode(const base::Error& err) {
  std::string code = codeOf(err);
  // The message is tried only when no error in the chain has a code. A code that is present but
  // badly formed gives an empty result, whatever the message says.
  if (code.empty()) code = base::TrimSpace(err.Message());
  return wellFormedMemoryCode(code) ? code : std::string();
}

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool uuidShaped(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

namespace {

base::Status fail(std::string_view code) { return base::Unexpected(codeErr(code)); }

bool tokenOK(std::string_view t) { return !t.empty() && t.size() <= 512; }

// A "reset" carries neither control nor objects, "governance" needs a control, and "replace" must
// not have one; the last two may come with or without objects. Other kinds fail with the caller's
// code.
base::Status kindRule(const std::string& kind, bool has_control, bool has_objects, std::string_view code) {
  if (kind == "reset" && !has_control && !has_objects) return {};
  if (kind == "governance" && has_control) return {};
  if (kind == "replace" && !has_control) return {};
  return fail(code);
}

}  // namespace

// The length selects the form: 32 bare digits, 36 with dashes, 38 with braces around those 36, or
// 45 with the 9 characters of "urn:uuid:" in front.
bool validUUID(std::string_view s) {
  switch (s.size()) {
    case 32:
      return std::all_of(s.begin(), s.end(), isHex);
    case 36:
      return uuidShaped(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && uuidShaped(s.substr(1, 36));
    case 45:
      return s.starts_with("urn:uuid:") && uuidShaped(s.substr(9));
    default:
      return false;
  }
}

base::Status validateSyncObjects(const std::vector<SyncObject>& objects) {
  if (objects.size() > 32) return fail("MEMORY_SYNC_TOO_LARGE");
  // Holds views into the caller's objects, which outlive the set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  std::size_t total = 0;
  for (const SyncObject& o : objects) {
    if (o.ObjectID.empty() || o.ObjectID.size() > 1024 || o.Content.find('\0') != std::string::npos ||
        !seen.insert(o.ObjectID).second) {
      return fail("MEMORY_SYNC_INVALID_OBJECT");
    }
    total += utf16Len(o.Content);
    // The limit covers all contents together and is inclusive: 40000 and 24000 pass, 40000 and
    // 24001 do not.
    if (total > 64000) return fail("MEMORY_SYNC_TOO_LARGE");
  }
  return {};
}

base::Status validate(const SyncSnapshot& s) {
  if (s.SchemaVersion != 1) return fail("MEMORY_SYNC_PROTOCOL_MISMATCH");
  if (auto st = validateSyncObjects(s.Objects); !st) return st;
  // Control and its id come together or not at all; installRemote builds its marker only from the
  // pair.
  if (s.Control.has_value() != s.ControlID.has_value()) return fail("MEMORY_SYNC_INVALID_CONTROL");
  if (s.ControlID && !validUUID(*s.ControlID)) return fail("MEMORY_SYNC_INVALID_CONTROL");
  return {};
}

base::Status validate(const syncAcquireResult& r) {
  // A busy answer without a retry time, or an acquired one without lease or snapshot, matches
  // neither branch and ends as an invalid response.
  if (r.Outcome == "busy" && r.RetryAfterMS) {
    return *r.RetryAfterMS <= 60000 ? base::Status{} : fail("MEMORY_SYNC_INVALID_ACQUIRE");
  }
  if (r.Outcome == "acquired" && r.Lease && r.Snapshot) {
    const SyncLease& l = *r.Lease;
    if (!tokenOK(l.Token) || l.TTLMS == 0 || l.RenewAfterMS == 0 || l.RenewAfterMS >= l.TTLMS) {
      return fail("MEMORY_SYNC_INVALID_LEASE");
    }
    return validate(*r.Snapshot);
  }
  return fail("MEMORY_SYNC_HOST_INVALID_RESPONSE");
}

base::Status validate(const SyncPendingOperation& p) {
  if (!validUUID(p.OpID) || !tokenOK(p.LeaseToken)) return fail("MEMORY_SYNC_STATE_INVALID");
  if (auto st = validateSyncObjects(p.Objects); !st) return st;
  return kindRule(p.Kind, p.Control.has_value(), !p.Objects.empty(), "MEMORY_SYNC_STATE_INVALID");
}

base::Status validate(const SyncDurableState& s) {
  if (s.SchemaVersion != 1) return fail("MEMORY_SYNC_STATE_INVALID");
  if (s.Pending) {
    if (auto st = validate(*s.Pending); !st) return st;
  }
  if (s.RetryRequired && !validUUID(s.RetryRequired->OpID)) return fail("MEMORY_SYNC_STATE_INVALID");
  return {};
}

base::Status validate(const SyncLocalState& s) {
  auto revOK = [](const std::string& r) { return !r.empty() && r.size() <= 1024; };
  if (!revOK(s.LocalRevision) || !revOK(s.SourceRevision)) return fail("MEMORY_SYNC_LOCAL_STATE_INVALID");
  if (auto st = validateSyncObjects(s.Objects); !st) return st;
  if (auto st = validate(s.Sync); !st) return st;
  if (s.Governance && !validUUID(s.Governance->ControlID)) return fail("MEMORY_SYNC_LOCAL_STATE_INVALID");
  return {};
}

base::Status validate(const SyncWritePlan& p) {
  if (auto st = validateSyncObjects(p.Objects); !st) return st;
  return kindRule(p.Kind, p.Control.has_value(), !p.Objects.empty(), "MEMORY_SYNC_INVALID_PLAN");
}

base::Status validate(const SyncCommitResult& r) {
  if (auto st = validate(r.Snapshot); !st) return st;
  // The receipt is required only for the two committed outcomes, where publishPending dereferences
  // it. An unknown outcome passes here and is refused at the end of publishPending.
  if ((r.Outcome == "committed" || r.Outcome == "already_committed") && (!r.Receipt || !validUUID(r.Receipt->OpID))) {
    return fail("MEMORY_SYNC_INVALID_RECEIPT");
  }
  return {};
}

std::vector<SyncObject> canonicalSyncObjects(const std::vector<SyncObject>& objects) {
  std::vector<SyncObject> out;
  out.reserve(objects.size());
  for (const SyncObject& o : objects) out.push_back({o.ObjectID, normalizeMemoryText(o.Content)});
  // Sorting by id makes the result independent of the order in which the objects were given.
  std::stable_sort(out.begin(), out.end(), [](const SyncObject& a, const SyncObject& b) { return a.ObjectID < b.ObjectID; });
  return out;
}

// Order and differences that normalizeMemoryText removes do not count. Comparing sizes first
// spares the copying and sorting when the lists cannot match.
bool sameObjects(const std::vector<SyncObject>& a, const std::vector<SyncObject>& b) {
  return a.size() == b.size() && canonicalSyncObjects(a) == canonicalSyncObjects(b);
}

}  // namespace molvek::memory
