/*
 * Fixes the behaviour of the sync records with tables of inputs and expected codes: error codes,
 * UUID forms, object limits, record checks, canonical order, strict decoding and the schema text.
 * Statuses are compared by message, with an empty string for success, so a row pins down which
 * check speaks first as well as whether the input is refused. Where a test changes one value step
 * by step, its statements depend on their order. No transport or manager takes part.
 */
#include "internal/memory/sync_records.h"

#include <gtest/gtest.h>

#include "internal/memory/js.h"
#include "internal/memory/sync_codec.h"

namespace molvek::memory {
namespace {

// Turns a status into the text the tables compare. Inside this unnamed namespace it hides the
// library function of the same name, so that one has to be called with its namespace.
std::string codeOf(const base::Status& st) { return st ? "" : st.error().Message(); }

// A well-formed id for records whose id is checked. Rows that use another text there, such as "x"
// or "nope", expect a refusal.
const char* kID = "123e4567-e89b-42d3-a456-426614174000";

// A code is data: found along the wrap chain, never read from a text, except where a text
// from outside enters and is checked.
TEST(ErrorCodes, CarriedAsDataAndCheckedWhereTextEnters) {
  struct Case {
    base::Error err;
    // `code` is what the wrap chain yields, `reported` what remains once a plain text may also
    // count as a code.
    std::string code, reported;
  };
  // The two long rows sit on either side of the length limit: 7 characters of prefix plus 121 make
  // 128 and pass, 7 plus 122 make 129 and are refused. An error that merely has a code as its text
  // yields "" from the chain, yet is reported after trimming.
  const Case cases[] = {
      {codeErr("MEMORY_SYNC_BUSY"), "MEMORY_SYNC_BUSY", "MEMORY_SYNC_BUSY"},
      {base::Wrap(codeErr("MEMORY_SYNC_FENCED"), "commit"), "MEMORY_SYNC_FENCED", "MEMORY_SYNC_FENCED"},
      {base::Error("MEMORY_SYNC_BUSY"), "", "MEMORY_SYNC_BUSY"},
      {base::Error(" MEMORY_SYNC_BUSY\n"), "", "MEMORY_SYNC_BUSY"},
      {base::Error("MEMORY_" + std::string(122, 'A')), "", ""},
      {base::Error("MEMORY_" + std::string(121, 'A')), "", "MEMORY_" + std::string(121, 'A')},
      {base::Error("MEMORY_sync_busy"), "", ""},
      {base::Error("MEMORY_SYNC_BUSY: socket closed"), "", ""},
      {base::Error("socket closed"), "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory::codeOf(c.err), c.code) << c.err.Message();
    EXPECT_EQ(reportedCode(c.err), c.reported) << c.err.Message();
  }
}

TEST(ValidUUID, FourForms) {
  // Letter case does not matter, and the all-zero id passes, so the check concerns form and not
  // version or variant digits.
  for (const char* ok : {"123e4567e89b42d3a456426614174000", "123E4567-E89B-42D3-A456-426614174000",
                         "{123e4567-e89b-42d3-a456-426614174000}", "urn:uuid:123e4567-e89b-42d3-a456-426614174000",
                         "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(validUUID(ok)) << ok;
  }
  // The first row has the right length of 36 with its last hyphen one place late, so length alone
  // cannot decide. The bracketed row has the length of the braced form with the wrong delimiters,
  // and the last one has 31 digits.
  for (const char* bad : {"123e4567-e89b-42d3-a4564-26614174000", "123e4567-e89b-42d3-a456-4266141740000", "",
                          "123e4567-e89b-42d3-a456-42661417400g", "[123e4567-e89b-42d3-a456-426614174000]",
                          "urn:uuid:{123e4567-e89b-42d3-a456-42661417400}", "123e4567e89b42d3a45642661417400"}) {
    EXPECT_FALSE(validUUID(bad)) << bad;
  }
}

TEST(ValidateSyncObjects, LimitsInOrder) {
  // Fills both limits exactly: 32 objects of 2000 units make 64000. The ids do not count towards
  // that total.
  std::vector<SyncObject> full;
  for (int i = 0; i < 32; ++i) full.push_back({"k" + std::to_string(i), std::string(2000, 'x')});
  EXPECT_EQ(codeOf(validateSyncObjects(full)), "");
  auto more = full;
  // The 33rd object is empty, so the total stays at 64000 and the object count alone causes the
  // refusal.
  more.push_back({"k32", ""});
  EXPECT_EQ(codeOf(validateSyncObjects(more)), "MEMORY_SYNC_TOO_LARGE");
  auto unit = full;
  // Back at 32 objects, one more unit makes 64001 and trips the size limit alone.
  unit[31].Content += "y";
  EXPECT_EQ(codeOf(validateSyncObjects(unit)), "MEMORY_SYNC_TOO_LARGE");
  // An emoji counts two units, a lone bad byte one.
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", std::string(63998, 'x') + "\U0001F600"}})), "");
  // 63999 units plus the emoji's two make 64001, although the text has just 64000 characters.
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", std::string(63999, 'x') + "\U0001F600"}})), "MEMORY_SYNC_TOO_LARGE");
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", std::string(63999, 'x') + "\xff"}})), "");
  // Both rules are broken here, 64001 units and an empty id; the size code has to win.
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", std::string(64001, 'x')}, {"", ""}})), "MEMORY_SYNC_TOO_LARGE");
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", ""}, {"a", ""}})), "MEMORY_SYNC_INVALID_OBJECT");
  EXPECT_EQ(codeOf(validateSyncObjects({{std::string(1025, 'i'), ""}})), "MEMORY_SYNC_INVALID_OBJECT");
  EXPECT_EQ(codeOf(validateSyncObjects({{std::string(1024, 'i'), ""}})), "");
  // The explicit length matters: built from the literal alone the string would end at the NUL and
  // be empty, which is valid content.
  EXPECT_EQ(codeOf(validateSyncObjects({{"a", std::string("\0", 1)}})), "MEMORY_SYNC_INVALID_OBJECT");
}

TEST(ValidateRecords, Codes) {
  SyncSnapshot snap;
  EXPECT_EQ(codeOf(validate(snap)), "");
  // A control and its id belong together: the control alone is refused, then the malformed id, and
  // the pair passes once the id has the right form.
  snap.Control = "correct";
  EXPECT_EQ(codeOf(validate(snap)), "MEMORY_SYNC_INVALID_CONTROL");
  snap.ControlID = "nope";
  EXPECT_EQ(codeOf(validate(snap)), "MEMORY_SYNC_INVALID_CONTROL");
  snap.ControlID = kID;
  EXPECT_EQ(codeOf(validate(snap)), "");
  // Everything else in the record is valid by now, so the code can come from the version alone.
  snap.SchemaVersion = 2;
  EXPECT_EQ(codeOf(validate(snap)), "MEMORY_SYNC_PROTOCOL_MISMATCH");

  // The rows mark the bounds: a retry delay may reach 60000, renewal has to come before the lease
  // ends (5 of 10 passes, 10 of 10 does not), and a token of 513 bytes is too long. A part missing
  // for the outcome gives the host response code, while a bad snapshot keeps its own code.
  const struct {
    syncAcquireResult r;
    const char* code;
  } acquires[] = {
      {{.Outcome = "busy", .RetryAfterMS = 60000}, ""},
      {{.Outcome = "busy", .RetryAfterMS = 60001}, "MEMORY_SYNC_INVALID_ACQUIRE"},
      {{.Outcome = "busy"}, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {{.Outcome = "acquired", .Lease = SyncLease{"t", 10, 5}, .Snapshot = SyncSnapshot{}}, ""},
      {{.Outcome = "acquired", .Lease = SyncLease{"t", 10, 10}, .Snapshot = SyncSnapshot{}}, "MEMORY_SYNC_INVALID_LEASE"},
      {{.Outcome = "acquired", .Lease = SyncLease{std::string(513, 't'), 10, 5}, .Snapshot = SyncSnapshot{}},
       "MEMORY_SYNC_INVALID_LEASE"},
      {{.Outcome = "acquired", .Lease = SyncLease{"t", 10, 5}, .Snapshot = SyncSnapshot{.SchemaVersion = 0}},
       "MEMORY_SYNC_PROTOCOL_MISMATCH"},
      {{.Outcome = "acquired", .Lease = SyncLease{"t", 10, 5}}, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
      {{.Outcome = "other"}, "MEMORY_SYNC_HOST_INVALID_RESPONSE"},
  };
  for (const auto& a : acquires) EXPECT_EQ(codeOf(validate(a.r)), a.code) << a.r.Outcome;

  // The kind decides what a plan may carry: a reset no objects, a replace no control, and a
  // governance plan needs a control. The last row shows that an object error comes through with
  // its own code instead of the plan's.
  const struct {
    SyncWritePlan p;
    const char* code;
  } plans[] = {
      {{.Kind = "reset", .Objects = {{"a", ""}}}, "MEMORY_SYNC_INVALID_PLAN"},
      {{.Kind = "governance"}, "MEMORY_SYNC_INVALID_PLAN"},
      {{.Kind = "replace", .Control = "correct"}, "MEMORY_SYNC_INVALID_PLAN"},
      {{.Kind = "other"}, "MEMORY_SYNC_INVALID_PLAN"},
      {{.Kind = "reset"}, ""},
      {{.Kind = "governance", .Objects = {{"a", ""}}, .Control = "forget"}, ""},
      {{.Kind = "replace", .Objects = {{"a", ""}, {"a", ""}}}, "MEMORY_SYNC_INVALID_OBJECT"},
  };
  for (const auto& p : plans) EXPECT_EQ(codeOf(validate(p.p)), p.code) << p.p.Kind;

  SyncPendingOperation op{.OpID = kID, .LeaseToken = "t", .Kind = "replace"};
  EXPECT_EQ(codeOf(validate(op)), "");
  EXPECT_EQ(codeOf(validate(SyncPendingOperation{.OpID = "x", .LeaseToken = "t", .Kind = "replace"})),
            "MEMORY_SYNC_STATE_INVALID");
  EXPECT_EQ(codeOf(validate(SyncPendingOperation{.OpID = kID, .LeaseToken = "", .Kind = "replace"})),
            "MEMORY_SYNC_STATE_INVALID");
  // Two things are present, a valid pending operation and a retry entry with a bad id, so the
  // refusal comes from the retry entry. Its kind "any" is accepted once the id is right.
  SyncDurableState durable{.Pending = op, .RetryRequired = SyncRetryRequired{"x", "any"}};
  EXPECT_EQ(codeOf(validate(durable)), "MEMORY_SYNC_STATE_INVALID");
  durable.RetryRequired->OpID = kID;
  EXPECT_EQ(codeOf(validate(durable)), "");
  // The durable part is valid here; the empty source revision is what gets refused.
  SyncLocalState local{.LocalRevision = "r", .SourceRevision = "", .Sync = durable};
  EXPECT_EQ(codeOf(validate(local)), "MEMORY_SYNC_LOCAL_STATE_INVALID");
  local.SourceRevision = "s";
  local.Governance = SyncGovernanceMarker{"clear", "x", false};
  EXPECT_EQ(codeOf(validate(local)), "MEMORY_SYNC_LOCAL_STATE_INVALID");
  local.Governance->ControlID = kID;
  EXPECT_EQ(codeOf(validate(local)), "");

  // A committed outcome has to bring its receipt, whereas a fenced one passes without.
  SyncCommitResult commit{.Outcome = "committed"};
  EXPECT_EQ(codeOf(validate(commit)), "MEMORY_SYNC_INVALID_RECEIPT");
  commit.Receipt = syncCommitReceipt{kID, 1};
  EXPECT_EQ(codeOf(validate(commit)), "");
  EXPECT_EQ(codeOf(validate(SyncCommitResult{.Outcome = "fenced"})), "");
}

TEST(CanonicalSyncObjects, NormalisedAndByteOrdered) {
  // Byte order puts "B" (0x42) before "a" (0x61). The two objects named "a" keep their given
  // order, and the duplicate is kept, not refused, because ordering does not validate.
  auto c = canonicalSyncObjects({{"a", "a\r\nb\rc"}, {"B", "1"}, {"a", "second"}});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].ObjectID, "B");
  EXPECT_EQ(c[1].Content, "a\nb\nc");
  EXPECT_EQ(c[2].Content, "second");
  // Both sides are normalised and sorted before the comparison, so neither the order nor the kind
  // of line break makes a difference.
  EXPECT_TRUE(sameObjects({{"a", "x\r\n"}, {"b", ""}}, {{"b", ""}, {"a", "x\n"}}));
  EXPECT_FALSE(sameObjects({{"a", "x"}}, {{"a", "y"}}));
}

TEST(DecodeStrict, TextsAndUnknownMembers) {
  // An explicit null and an absent member give different texts, and a bare `null` reads as an
  // object without members. Unknown members are refused inside nested objects too.
  const struct {
    const char* input;
    const char* error;  // "" for success
  } rows[] = {
      {R"({"schema_version":null})", "invalid type: null, field `schema_version`"},
      {R"({})", "missing field `schema_version`"},
      {"null", "missing field `schema_version`"},
      {R"({"schema_version":1,"extra":true})", "unknown field `extra`"},
      {R"({"schema_version":1,"pending":{"op_id":"x","lease_token":"t","generation":1,"kind":"replace","objects":[{"object_id":"a","content":"b","more":1}]}})",
       "unknown field `more`"},
      {R"(  {"schema_version":1,"pending":null,"last_error":"E"}  )", ""},
      {R"([1])", "invalid type: array, expected a JSON object"},
  };
  for (const auto& row : rows) {
    // A fresh record for each row keeps values of an earlier decode from hiding a failure.
    SyncDurableState s;
    auto st = decodeStrict(row.input, s, {"schema_version"});
    EXPECT_EQ(st ? "" : st.error().Message(), row.error) << row.input;
  }
  SyncDurableState s;
  ASSERT_TRUE(decodeStrict(R"({"schema_version":1,"last_error":"E","retry_required":{"op_id":"o","kind":"reset"}})", s,
                           {"schema_version"}));
  EXPECT_EQ(s.LastError.value_or(""), "E");
  EXPECT_EQ(s.RetryRequired->Kind, "reset");
  SyncDurableState t;
  // Nothing is required in these two calls, so the refusals come from the trailing text and from a
  // string standing where a number belongs.
  EXPECT_FALSE(decodeStrict(R"({"schema_version":1} x)", t, {}));
  EXPECT_FALSE(decodeStrict(R"({"schema_version":"1"})", t, {}));
  // An unset optional is written as null, not left out, and members follow their declaration
  // order.
  EXPECT_EQ(base::ToJSON(SyncStatus{.State = "synced", .LocalRevision = "r"}).value(),
            R"({"state":"synced","pending":0,"local_revision":"r","error":null})");
}

TEST(SyncSchema, DescribesEveryRecord) {
  auto v = jsParse(syncSchemaJSON());
  ASSERT_TRUE(v);
  const jsObj& doc = v->asObject();
  // The comparison includes the order, which is byte order, so a new record has to be inserted at
  // its sorted place.
  const std::vector<std::string> names = {
      "MemorySyncAcquireResult", "MemorySyncCommitResult", "MemorySyncCommitTransportResponse", "MemorySyncDurableState",
      "MemorySyncLease", "MemorySyncLocalState", "MemorySyncLocalUpdate", "MemorySyncPendingOperation",
      "MemorySyncSnapshot", "MemorySyncStatus", "MemorySyncSynchronizeRequest", "MemorySyncWritePlan",
      "MemorySyncWriteRequest"};
  EXPECT_EQ(doc.keys, names);
  for (std::size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(*jsStr(doc.vals[i], "title"), doc.keys[i]);
    EXPECT_EQ(*jsStr(doc.vals[i], "$schema"), "https://json-schema.org/draft/2020-12/schema");
  }
  // The governance marker is absent from the required members, since a local state may have none.
  EXPECT_EQ(jsText(*doc.get("MemorySyncLocalState")->asObject().get("required")),
            R"(["local_revision","source_revision","objects","sync"])");
  EXPECT_EQ(jsText(*doc.get("MemorySyncSnapshot")->asObject().get("additionalProperties")), "false");
}

}  // namespace
}  // namespace molvek::memory
