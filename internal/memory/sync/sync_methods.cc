/*
 * Answers the three memory.sync requests. The two that take params follow one path: decode
 * strictly into a request record, check version and scope, run the synchronise or write step over
 * a transport, then turn the outcome into a protocol response. The helpers return an optional
 * response in which an empty value means "go on", so a handler returns at the first filled one.
 * Both handlers note the governance control before the main step, because that step may change the
 * local state it is later compared with. A write is also bracketed by its governed-write object:
 * admit comes before the write, wrap goes around the plan builder, and finish runs after it.
 */
#include "internal/memory/sync/sync_methods.h"

#include <optional>
#include <string>

#include "internal/base/strings.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_codec.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {

// Params of HandleSynchronize. The zero default of SchemaVersion is not an accepted version, so a
// record that was never filled in fails checkHeader.
struct syncSynchronizeRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
};

// Params of HandleWrite. Only the version and the scope are required; the other members keep these
// defaults when their key is absent, and the defaults agree with those published in the
// MemorySyncWriteRequest schema.
struct syncWriteRequest {
  std::uint32_t SchemaVersion = 0;
  std::string ScopeBinding;
  bool AllowPaused = false;
  // Unset means that the caller named no revision, which differs from naming an empty one;
  // HandleWrite passes it to write as it is.
  std::optional<std::string> ExpectedSourceRevision;
  // The type is written with its namespace because the member has the same name; unqualified, the
  // name would change its meaning inside the struct, which compilers may reject.
  std::optional<memory::GovernanceTicket> GovernanceTicket;
  // Kept as raw JSON because this layer does not interpret it; it goes to the host's BuildPlan
  // together with the snapshot.
  base::RawJSON BuildRequest;
  bool PreservePreviousVersion = false;
};

}  // namespace molvek::memory

namespace molvek::base {
// Ties each JSON key to its member. The keys must match both the required lists that the handlers
// pass to parseSyncParams and the property names in the published schema.
MOLVEK_MEMORY_RECORD(syncSynchronizeRequest, JsonField("schema_version", &R::SchemaVersion),
                     JsonField("scope_binding", &R::ScopeBinding));
// A new write option needs a member, an entry here and a property in the MemorySyncWriteRequest
// schema, since that schema forbids additional properties and clients checking against it would
// refuse the new key.
MOLVEK_MEMORY_RECORD(syncWriteRequest, JsonField("schema_version", &R::SchemaVersion),
                     JsonField("scope_binding", &R::ScopeBinding), JsonField("allow_paused", &R::AllowPaused),
                     JsonField("expected_source_revision", &R::ExpectedSourceRevision),
                     JsonField("governance_ticket", &R::GovernanceTicket), JsonField("build_request", &R::BuildRequest),
                     JsonField("preserve_previous_version", &R::PreservePreviousVersion));
}  // namespace molvek::base

namespace molvek::memory {

namespace {

using protocol::ErrorResponse;

// Decodes the params into out and returns nothing on success, or the finished error response on
// failure. word is the method's last name part and serves only the messages: blank params with the
// word "write" give "memory.sync.write requires params". After a failure the caller should not use
// out, which may not have been filled.
template <class T>
std::optional<protocol::Response> parseSyncParams(const protocol::Request& req, std::string_view word, T& out,
                                                  std::initializer_list<std::string_view> required) {
  // A view into the request, not a copy, so req must outlive it; that holds here because decoding
  // ends before the function returns.
  const std::string_view raw = req.Params.view();
  if (base::TrimSpace(raw).empty() || raw == "null") {
    return ErrorResponse(req.ID, -2, base::Sprintf("memory.sync.%s requires params", word));
  }
  // Runs after the blank check so that missing params get their own message instead of a decoder
  // error. The names in required are JSON keys, not member names.
  if (auto st = decodeStrict(raw, out, required); !st) {
    return ErrorResponse(req.ID, -2, base::Sprintf("invalid memory.sync.%s params: %v", word, st.error().Message()));
  }
  return std::nullopt;
}

// The version is tested before the scope, so a request with version 2 and a malformed scope
// reports MEMORY_SYNC_PROTOCOL_MISMATCH: the scope rule belongs to version 1 and is not applied to
// other versions. Both handlers call this before they create a transport.
std::optional<protocol::Response> checkHeader(const protocol::Request& req, std::uint32_t version,
                                              std::string_view scope) {
  if (version != 1) return ErrorResponse(req.ID, -2, "MEMORY_SYNC_PROTOCOL_MISMATCH");
  if (!validScopeBinding(scope)) return ErrorResponse(req.ID, -2, "MEMORY_SYNC_INVALID_SCOPE");
  return std::nullopt;
}

// Gives the control id as an optional, so that "no governed operation" is a value of its own and
// can be compared: going from no marker to a marker, or back, counts as a change just like going
// from one id to another.
std::optional<std::string> controlOf(const SyncLocalState& s) {
  return s.Governance ? std::optional(s.Governance->ControlID) : std::nullopt;
}

}  // namespace

// Needs neither the manager nor the context and does not look at the params, so it answers the
// same document whatever the request carries. The text is copied into a string because the
// response holds its result as raw JSON built from one.
protocol::Response HandleSyncSchema(Manager&, const base::Context&, const protocol::Request& req) {
  protocol::Response r{.ID = req.ID, .Result = base::RawJSON(std::string(syncSchemaJSON())), .Error = std::nullopt};
  return r;
}

// Runs one synchronisation and returns its status. Afterwards it reloads the local state and
// reports a changed control id to governance, so a control that arrived through the
// synchronisation is observed before the caller gets its answer. A failure to load or to observe
// replaces the status with an error, even though the synchronisation itself has already run.
protocol::Response HandleSynchronize(Manager& m, const base::Context& ctx, const protocol::Request& req) {
  syncSynchronizeRequest p;
  if (auto bad = parseSyncParams(req, "synchronize", p, {"schema_version", "scope_binding"})) return *bad;
  if (auto bad = checkHeader(req, p.SchemaVersion, p.ScopeBinding)) return *bad;
  // A request without an id gives the transport an empty string. The false at the end of the
  // transport arguments stands where HandleWrite passes PreservePreviousVersion to the host; a
  // synchronise request has no such option.
  const std::string request_id = req.ID.value_or("");
  // The signed-in cloud account is the peer only for a local engine; the cloud transport
  // decides whether it applies.
  std::unique_ptr<SyncTransport> t =
      m.hosted() ? std::make_unique<rpcHost>(m, p.ScopeBinding, request_id, ctx, false)
                 : newSyncTransport(m, ctx, p.ScopeBinding, request_id, false);
  // Must come before synchronize: read afterwards, the two values would both describe the new
  // state and no change would show.
  const notedControl before = noteControl(*t);
  auto status = synchronize(m, *t);
  if (!status) return ErrorResponse(req.ID, -2, status.error().Message());
  // Loaded through the same transport that synchronize used, so the comparison looks at the store
  // that was just synchronised.
  auto after = t->LoadLocal();
  if (!after) return ErrorResponse(req.ID, -3, after.error().Message());
  // Two levels of optional meet here. An empty before means that no earlier control was noted, and
  // then nothing is reported. A filled before may itself hold "no control": if it does and the
  // state now carries id X, the two differ and X is observed; if it held X and still does, nothing
  // happens.
  if (before && *before != controlOf(*after)) {
    // The empty lane is also the one HandleWrite uses for a write without a ticket. The id passed
    // may be absent, which tells governance that the marker has gone.
    if (auto st = m.govFor("")->observeRemoteControl(p.ScopeBinding, controlOf(*after)); !st) {
      return ErrorResponse(req.ID, -3, st.error().Message());
    }
  }
  return protocol::OKResponse(req.ID, *status);
}

// Performs one write whose plan the host builds from the current snapshot. The checks run from
// cheap to costly: params, header, the ticket's scope, admission, and only then the transport and
// the write. The error code tells the stages apart: -2 for a refused request or a failed write, -4
// for a refused admission, -3 for a failed finish.
protocol::Response HandleWrite(Manager& m, const base::Context& ctx, const protocol::Request& req) {
  syncWriteRequest p;
  if (auto bad = parseSyncParams(req, "write", p, {"schema_version", "scope_binding"})) return *bad;
  // An absent build_request becomes the JSON value null, the default named in the schema, so
  // BuildPlan receives a JSON text instead of zero bytes.
  if (p.BuildRequest.empty()) p.BuildRequest = base::RawJSON(std::string("null"));
  if (auto bad = checkHeader(req, p.SchemaVersion, p.ScopeBinding)) return *bad;
  // The lane comes from the ticket and falls back to the empty one. The same value selects the
  // governance object and is given to laneDrop, so both refer to one lane.
  const std::string lane = p.GovernanceTicket ? p.GovernanceTicket->RunLane : "";
  governedWrite g{.m = m, .scope = p.ScopeBinding, .ticket = p.GovernanceTicket, .gov = m.govFor(lane)};
  // Lives until the handler returns, on the error paths as well. Being declared after g and before
  // t, it is destroyed after the transport and before g, so the order of these declarations
  // matters.
  const laneDrop drop{m, lane};
  // A ticket holds for the scope it names. A ticket for scope A in a request for scope B is
  // refused here, before admit is asked and before the host is involved.
  if (g.ticket && g.ticket->ScopeBinding != g.scope) return ErrorResponse(req.ID, -2, "MEMORY_SCOPE_CHANGED");
  // Must precede the write: a refusal returns here, when no transport exists and nothing has been
  // sent.
  if (auto st = g.admit(); !st) return ErrorResponse(req.ID, -4, st.error().Message());
  // Always the host: it builds the plan, also when a cloud account is signed in.
  rpcHost t(m, p.ScopeBinding, req.ID.value_or(""), ctx, p.PreservePreviousVersion);
  // Noted before write and handed to wrap, for the same reason as in HandleSynchronize: afterwards
  // the earlier control could no longer be told from the new one.
  const notedControl before = noteControl(t);
  // A named local for the lambda below, which captures it and t by reference. Both outlive the
  // call to write; keeping the wrapped builder beyond this handler would leave those references
  // dangling.
  const base::RawJSON build_request = p.BuildRequest;
  // The plan is passed as a callback, not as a value, because it depends on the snapshot that
  // write supplies. The lambda goes through wrap, so the governed-write object stands between
  // write and the host's BuildPlan.
  auto result = write(m, t, {.allowPaused = p.AllowPaused, .expectedSourceRevision = p.ExpectedSourceRevision},
                      g.wrap(before, [&t, &build_request](const SyncSnapshot& snapshot) {
                        return t.BuildPlan(snapshot, build_request);
                      }));
  bool invalid_control = false;
  // Called before the result is examined, so that finish also sees a failed write. If both failed,
  // the caller gets the error of finish with code -3, not the one from the write.
  if (auto st = g.finish(result, &invalid_control); !st) return ErrorResponse(req.ID, -3, st.error().Message());
  if (!result) return ErrorResponse(req.ID, -2, result.error().Message());
  // result has two levels: the outer one tells whether the write failed, the inner one whether
  // there is something to report. An empty inner value is a success and gives an OK response
  // without a result.
  if (!*result) return protocol::OKResponse(req.ID);
  return protocol::OKResponse(req.ID, **result);
}

}  // namespace molvek::memory
