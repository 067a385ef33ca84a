/*
 * Tests the memory store from the bottom up: digest and parse rules on JSON values built in
 * memory, then loads and stores on a temporary folder, then refusal of unfit files, and last
 * several processes on one store. Most store tests pass StoreLocal the revision that the previous
 * load or store returned, and then compare the returned state with the bytes on disk. The folder
 * is the state that steps of a test share, so their order matters. The StoreProcesses tests run
 * this same binary again, and environment variables tell the child which store to use and whether
 * to stop midway.
 */
#include "internal/memory/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/memory/learning_host.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/store_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

// SHA-256 of the compact text {"agentId":null,"objects":[]}, as DocumentRevision checks below.
constexpr const char* kEmptySource = "7a7612c8405955eb5fd014245b28548d69dce9a69a34c06afcc63c61bfcde110";
// Revision of a document with no objects. A store without a file reports it too, so it is the
// expected revision to pass for a first write.
constexpr const char* kEmptyRevision = "357a34b5c5f358c537d416060dbcb2d651930420f83510b1d875a4c036921598";
constexpr const char* kDurableRel = ".molvek/memory/durable/global/durable.json";
constexpr const char* kPreviousRel = ".molvek/memory/durable/global/previous-version.json";

std::string codeOfResult(const base::Error& e) { return e.Message(); }

SyncLocalUpdate update(std::vector<SyncObject> objects) {
  SyncLocalUpdate u;
  u.Objects = std::move(objects);
  return u;
}

using testing::governanceJS;
using testing::validDoc;

// Takes the document by value, so the caller's base stays intact for the next row. A key that is
// present is replaced in place and keeps its position; an absent one goes to the end. No digest is
// recomputed, which the mismatch rows rely on.
jsObj with(jsObj o, std::string_view key, jsValue v) {
  if (jsValue* m = o.get(key)) {
    *m = std::move(v);
  } else {
    o.append(std::string(key), std::move(v));
  }
  return o;
}

jsObj without(jsObj o, std::string_view key) {
  o.erase(key);
  return o;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON with an object at the
// top.
jsObj syncJS(std::string_view text) { return jsParse(text)->asObject(); }

TEST(DocumentRevision, EmptyDocumentVectors) {
  const doc d = emptyDoc();
  EXPECT_EQ(d.sourceRevision, kEmptySource);
  EXPECT_EQ(d.revision, kEmptyRevision);
  // The digested text lists objects as an array, although the stored document keeps them as a JSON
  // object keyed by id. It has no spaces and counts 29 characters; a change in serialisation would
  // change every source revision.
  EXPECT_EQ(jsText(jsParse(R"({"agentId":null,"objects":[]})").value()).size(), 29u);
  EXPECT_EQ(sha256Hex(R"({"agentId":null,"objects":[]})"), kEmptySource);
}

TEST(ParseDocument, EveryErrorCodeInOrder) {
  const std::vector<objEntry> one = {{"a", "x"}};
  const jsObj good = validDoc(one);
  const jsObj legacy = testing::legacyDocJS();
  // One more than the permitted count. The heavy set below has 32 entries and fails with the entry
  // code instead, so 32 passes the count check.
  jsObj many;
  for (int i = 0; i < 33; ++i) many.append("k" + std::to_string(i), "v");
  jsObj heavy;
  // 2001 + 31 * 2000 = 64001 units, one over the total that the row name gives, while the number
  // of objects stays allowed.
  for (int i = 0; i < 32; ++i) heavy.append("k" + std::to_string(i), std::string(i == 0 ? 2001 : 2000, 'x'));
  std::string emoji_id;
  // Each emoji is two UTF-16 units, so 128 of them make an id of 256 units. It is refused for that
  // length, not for its 128 code points or 512 bytes.
  for (int i = 0; i < 128; ++i) emoji_id += "\U0001F600";
  jsObj summary;
  summary.append("content", "s");
  summary.append("sourceRevision", std::string(64, 'b'));
  summary.append("revision", std::string(64, 'c'));  // not the digest of the content
  jsObj big_sync = syncJS(R"({"version":1,"pending":null,"lastError":null})");
  // An unknown member would be dropped when the state is rebuilt, yet its size still counts: this
  // row expects the too-large code.
  big_sync.append("extra", std::string(512001, 'x'));
  // Changes the content from "x" to "y" and leaves both digests as they were. The source revision
  // is checked first, so its mismatch is the one reported.
  jsObj edited = good;
  edited.get("objects")->asObject().vals[0] = "y";
  // Each row spoils a valid document and names the first check that should stop it. In the last
  // row the source revision still fits, since it covers only the agent and the objects, so the
  // error comes from the document revision. That row's id of 36 dashes passes the governance
  // check, while the row with an uppercase id does not.
  const struct {
    const char* name;
    jsValue value;
    const char* code;
  } rows[] = {
      {"not an object", jsArray{}, "MEMORY_STORE_CORRUPT"},
      {"schema 3", with(good, "schemaVersion", 3), "MEMORY_STORE_SCHEMA_VERSION"},
      {"no schema", without(good, "schemaVersion"), "MEMORY_STORE_SCHEMA_VERSION"},
      {"schema text", with(good, "schemaVersion", "2"), "MEMORY_STORE_SCHEMA_VERSION"},
      {"no scope", without(good, "scope"), "MEMORY_STORE_SCOPE"},
      {"agent number", with(good, "scope", jsParse(R"({"agentId":1})").value()), "MEMORY_STORE_SCOPE"},
      {"legacy no files", without(legacy, "files"), "MEMORY_STORE_FILES"},
      {"legacy odd file", with(legacy, "files", jsParse(R"({"notes.md":"x"})").value()), "MEMORY_STORE_FILE_ENTRY"},
      {"legacy file number", with(legacy, "files", jsParse(R"({"user.md":1})").value()), "MEMORY_STORE_FILE_ENTRY"},
      {"legacy digest", with(legacy, "sourceRevision", std::string(64, 'd')), "MEMORY_STORE_SOURCE_REVISION_MISMATCH"},
      {"no objects", without(good, "objects"), "MEMORY_STORE_OBJECTS"},
      {"33 objects", with(good, "objects", many), "MEMORY_STORE_OBJECTS"},
      {"object number", with(good, "objects", jsParse(R"({"a":1})").value()), "MEMORY_STORE_OBJECT_ENTRY"},
      {"empty id", with(good, "objects", jsParse(R"({"":"x"})").value()), "MEMORY_STORE_OBJECT_ENTRY"},
      {"64001 units", with(good, "objects", heavy), "MEMORY_STORE_OBJECT_ENTRY"},
      {"256-unit id", with(good, "objects", newObj({{emoji_id, "x"}})), "MEMORY_STORE_OBJECT_ENTRY"},
      {"no summary", without(good, "summary"), "MEMORY_STORE_SUMMARY"},
      {"bad summary", with(good, "summary", summary), "MEMORY_STORE_SUMMARY"},
      {"source revision", with(good, "sourceRevision", "x"), "MEMORY_STORE_SOURCE_REVISION"},
      {"revision case", with(good, "revision", std::string(64, 'A')), "MEMORY_STORE_REVISION"},
      {"updatedAt empty", with(good, "updatedAt", ""), "MEMORY_STORE_UPDATED_AT"},
      {"governance null", with(good, "governance", nullptr), "MEMORY_GOVERNANCE_INVALID"},
      {"governance upper", with(good, "governance", governanceJS("123E4567-e89b-42d3-a456-426614174000")),
       "MEMORY_GOVERNANCE_INVALID"},
      {"memorySync null", with(good, "memorySync", nullptr), "MEMORY_SYNC_STATE_INVALID"},
      {"memorySync large", with(good, "memorySync", big_sync), "MEMORY_SYNC_STATE_TOO_LARGE"},
      {"content edited", edited, "MEMORY_STORE_SOURCE_REVISION_MISMATCH"},
      {"governance edited", with(validDoc(one, governanceJS()), "governance", governanceJS(std::string(36, '-'))),
       "MEMORY_STORE_REVISION_MISMATCH"},
  };
  for (const auto& row : rows) {
    auto r = parseDocumentDetailed(row.value);
    ASSERT_FALSE(r.has_value()) << row.name;
    EXPECT_EQ(codeOfResult(r.error()), row.code) << row.name;
  }
  // updatedAt needs to be nonempty text and is not parsed as a date; the row above with "" is
  // refused.
  auto ok = parseDocumentDetailed(with(good, "updatedAt", "whenever"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->current->layout, 0);
  EXPECT_TRUE(parseDocumentDetailed(legacy)->legacy.has_value());
}

TEST(ParseMemorySync, StoredStateRules) {
  const std::string id = "123e4567-e89b-42d3-a456-426614174000";
  // The defaults make a valid "replace" state, so a row passes just the parts it varies. extra is
  // pasted right after objects and must bring its own leading comma; gen and token are raw JSON,
  // so a string token carries its quotes.
  auto pending = [&](std::string kind, std::string extra, std::string gen = "0", std::string token = "\"t\"",
                     std::string objects = "{}") {
    return R"({"version":1,"lastError":null,"pending":{"id":")" + id + R"(","kind":")" + kind + R"(","objects":)" +
           objects + extra + R"(,"request":{"generation":)" + gen + R"(,"leaseToken":)" + token + "}}}";
  };
  // Token length is counted in UTF-16 units: 512 letters pass, while 257 emoji are 514 units and
  // fail, though they are fewer code points.
  std::string long_token(512, 'x');
  std::string emoji_token;
  for (int i = 0; i < 257; ++i) emoji_token += "\U0001F600";
  // Rules to note: pending and lastError must both be present, even when null; a reset may not
  // carry objects; control is refused on a replace even as null, and on a governance entry "clear"
  // is refused where "forget" passes. A generation may be at most 9007199254740991, which is 2^53
  // - 1, the top of the range where a double holds each integer exactly.
  const struct {
    std::string text;
    const char* code;  // nullptr: valid
  } rows[] = {
      {R"({"version":1,"pending":null,"lastError":null})", nullptr},
      {R"({"version":1,"pending":null})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":1,"lastError":null})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":true,"pending":null,"lastError":null})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":1,"pending":0,"lastError":null})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":1,"pending":null,"lastError":null,"outbox":[]})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":1,"pending":null,"lastError":null,"conflict":null})", "MEMORY_SYNC_STATE_INVALID"},
      {R"({"version":1,"pending":null,"lastError":null,"retryRequired":{"id":"x","kind":"reset"}})",
       "MEMORY_SYNC_STATE_INVALID"},
      {pending("reset", "", "0", "\"t\"", R"({"a":"x"})"), "MEMORY_SYNC_STATE_INVALID"},
      {pending("replace", R"(,"control":null)"), "MEMORY_SYNC_STATE_INVALID"},
      {pending("governance", R"(,"control":"clear")"), "MEMORY_SYNC_STATE_INVALID"},
      {pending("governance", R"(,"control":"forget")"), nullptr},
      {pending("replace", "", "9007199254740992"), "MEMORY_SYNC_STATE_INVALID"},
      {pending("replace", "", "9007199254740991"), nullptr},
      {pending("replace", "", "1.5"), "MEMORY_SYNC_STATE_INVALID"},
      {pending("replace", "", "0", "\"   \""), "MEMORY_SYNC_STATE_INVALID"},
      {pending("replace", "", "0", "\"" + long_token + "\""), nullptr},
      {pending("replace", "", "0", "\"" + emoji_token + "\""), "MEMORY_SYNC_STATE_INVALID"},
      {pending("replace", "", "0", "\"t\"", R"({"a":"x\u0000"})"), "MEMORY_SYNC_STATE_INVALID"},
  };
  for (const auto& row : rows) {
    auto v = jsParse(row.text);
    ASSERT_TRUE(v) << row.text;
    auto r = parseMemorySyncState(*v);
    if (row.code == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // valid result.
      EXPECT_TRUE(r.has_value()) << row.text << " " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << row.text.substr(0, 200);
      EXPECT_EQ(r.error().Message(), row.code) << row.text.substr(0, 200);
    }
  }
  // Unknown members are dropped, and the revision is over the rebuilt member.
  auto extra = parseMemorySyncState(*jsParse(R"({"x":1,"version":1,"pending":null,"lastError":"E"})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(jsText(*extra), R"({"version":1,"pending":null,"lastError":"E"})");
  auto stored = validDoc({}, std::nullopt, *extra);
  // Added after validDoc has set the revision. If the digest were taken over the member as it
  // stands in the file, this document would fail with a revision mismatch.
  stored.get("memorySync")->asObject().append("x", 1);
  EXPECT_TRUE(parseDocumentDetailed(stored).has_value());
}

TEST(RuntimeObjects, ConversionsAndBudget) {
  auto dup = runtimeToObjects({{"a", "1"}, {"a", "2"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "MEMORY_SYNC_INVALID_OBJECT");
  EXPECT_FALSE(runtimeToObjects({{"", "1"}}));
  // The length is passed explicitly because a plain literal would end at the NUL and give the
  // valid content "x".
  EXPECT_FALSE(runtimeToObjects({{"a", std::string("x\0y", 3)}}));
  // The budget is measured before line endings are normalised.
  std::vector<SyncObject> crlf(32, SyncObject{"", std::string(1000, 'x') + "\r\n"});
  // Distinct ids, so that the refusal below cannot come from an empty or repeated id.
  for (int i = 0; i < 32; ++i) crlf[i].ObjectID = "k" + std::to_string(i);
  // 64000 - 31 * 1002 - 2 = 32936 letters plus 4 for the line endings gives 32940 units here, and
  // the other 31 objects add 31062: 64002 in all. Normalising would drop 33 units, to 63969, so a
  // budget measured afterwards would let this through.
  crlf[0].Content = std::string(64000 - 31 * 1002 - 2, 'x') + "\r\n\r\n";
  EXPECT_FALSE(runtimeToObjects(crlf)) << "64002 units before normalisation";
  auto entries = runtimeToObjects({{"b", "1\r\n2\r3"}, {"10", ""}, {"a", ""}, {"2", ""}});
  ASSERT_TRUE(entries);
  std::string ids;
  for (const auto& e : *entries) ids += e.id + ",";
  // Ids that are whole numbers come first in numeric order, then the rest in the order given, as a
  // JavaScript object lists its keys. Sorting as text would put "10" before "2".
  EXPECT_EQ(ids, "2,10,b,a,");
  // Index 2 is "b" after the reordering. Both the CR LF pair and the lone CR become a single LF.
  EXPECT_EQ((*entries)[2].content, "1\n2\n3");
  auto readable = objectsToRuntime({{"b", ""}, {"B", ""}, {"a", ""}, {"1", ""}});
  ASSERT_TRUE(readable);
  // In this direction the ids are sorted for reading: digits, then letters with the lowercase form
  // before its capital. Byte order would give "1Bab".
  EXPECT_EQ((*readable)[0].ObjectID + (*readable)[1].ObjectID + (*readable)[2].ObjectID + (*readable)[3].ObjectID, "1abB");
}

// Gives each test its own folder and a store rooted in it. dir_ must stay declared before store_,
// because members are initialised in declaration order and the store takes its root from dir_.
class StoreTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  LocalDirStore store_{.root = dir_.Path(), .scopeBinding = "local"};

  std::string read(const char* rel) const { return dir_.ReadFile(rel); }
  bool exists(const char* rel) const { return std::filesystem::exists(dir_.Join(rel)); }
};

TEST_F(StoreTest, EmptyStoreReadsWithoutWriting) {
  // The second pass shows that the first load left nothing behind that changes the answer.
  for (int i = 0; i < 2; ++i) {
    auto s = store_.LoadLocal();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_TRUE(s->Objects.empty());
    EXPECT_FALSE(s->Governance);
    EXPECT_EQ(s->Sync.SchemaVersion, 1u);
    EXPECT_FALSE(s->Sync.Pending);
    EXPECT_EQ(s->LocalRevision, kEmptyRevision);
  }
  EXPECT_FALSE(exists(".molvek"));
}

TEST_F(StoreTest, ConflictNoOpAndPreviousVersion) {
  // The ids are given out of order on purpose: the durable text checked below must list "2" and
  // "10" first and then "b" and "a" as they came.
  auto first = store_.StoreLocal(kEmptyRevision, update({{"b", "1"}, {"10", "2"}, {"a", "3"}, {"2", "4"}}), true);
  ASSERT_TRUE(first) << first.error().Message();
  // The empty document, built order, became the previous version.
  auto prev = jsParse(read(kPreviousRel));
  ASSERT_TRUE(prev);
  // This document was never read from a file, so sourceRevision stands before summary. Documents
  // that went through the parser have them the other way round, which the check on keys[3] below
  // relies on.
  EXPECT_EQ(prev->asObject().keys,
            (std::vector<std::string>{"schemaVersion", "scope", "objects", "sourceRevision", "summary", "updatedAt", "revision"}));
  EXPECT_EQ(*jsStr(*prev, "revision"), kEmptyRevision);
  const std::string durable = read(kDurableRel);
  EXPECT_EQ(durable.back(), '\n');
  // The first newline is also the last character, so the file is one line of JSON ended by a
  // newline.
  EXPECT_EQ(durable.find("\n"), durable.size() - 1);
  EXPECT_NE(durable.find(R"("objects":{"2":"4","10":"2","b":"1","a":"3"})"), std::string::npos) << durable;
  EXPECT_NE(durable.find(R"("memorySync":{"version":1,"pending":null,"lastError":null},"revision":)"), std::string::npos);
  const std::string rev1 = first->state.LocalRevision;

  // A stale revision changes nothing.
  auto stale = store_.StoreLocal(kEmptyRevision, update({}), true);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "MEMORY_SYNC_LOCAL_CHANGED");
  EXPECT_EQ(read(kDurableRel), durable);

  // The same content again writes nothing, previous version included.
  const std::string previous = read(kPreviousRel);
  auto same = store_.StoreLocal(rev1, update(first->state.Objects), true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->state.LocalRevision, rev1);
  EXPECT_EQ(read(kDurableRel), durable);
  EXPECT_EQ(read(kPreviousRel), previous);

  // A changed object: new digests, and the replaced document (read order) as previous.
  auto changed = store_.StoreLocal(rev1, update({{"a", "changed"}}), true);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->state.LocalRevision, rev1);
  EXPECT_NE(changed->state.SourceRevision, first->state.SourceRevision);
  auto prev2 = jsParse(read(kPreviousRel));
  EXPECT_EQ(*jsStr(*prev2, "revision"), rev1);
  EXPECT_EQ(prev2->asObject().keys[3], "summary");

  // Without preserving, the previous version stays.
  const std::string previous2 = read(kPreviousRel);
  // The revision passed is the current one, so this store does replace durable.json; only the
  // third argument keeps the previous version from moving.
  ASSERT_TRUE(store_.StoreLocal(changed->state.LocalRevision, update({}), false));
  EXPECT_EQ(read(kPreviousRel), previous2);
}

// When previous-version.json cannot be replaced after durable.json was stored, durable.json
// is put back: a failed store leaves both files as they were.
TEST_F(StoreTest, FailedPreviousVersionPutsDurableBack) {
  // Stored without preserving, so previous-version.json does not exist yet and its name is free
  // for the folder made below.
  auto first = store_.StoreLocal(kEmptyRevision, update({{"a", "1"}}), false);
  ASSERT_TRUE(first);
  // The hook goes on a copy, so that store_ can read the result without setting it off again.
  LocalDirStore store = store_;
  // Runs between the two writes. Creating a file beneath the name previous-version.json turns that
  // name into a folder with content, which a file cannot replace.
  store.afterDurableStored = [&] { dir_.WriteFile(std::string(kPreviousRel) + "/blocker", "x"); };
  auto st = store.StoreLocal(first->state.LocalRevision, update({{"a", "2"}}), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "MEMORY_SYNC_HOST_UNAVAILABLE");
  auto after = store_.LoadLocal();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->LocalRevision, first->state.LocalRevision);
  EXPECT_EQ(after->Objects[0].Content, "1");
  // The folder is still there, which also proves that the hook ran and the failure came from the
  // second write.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.Join(kPreviousRel)));
}

TEST_F(StoreTest, GovernanceMarkerAndLeftoverSummary) {
  SyncLocalUpdate u = update({{"a", "x"}});
  u.Governance = SyncGovernanceMarker{"forget", "123e4567-e89b-42d3-a456-426614174000", false};
  auto a = store_.StoreLocal(kEmptyRevision, u, false);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->governanceChanged);
  const std::string changed_at = std::string(*jsStr(*jsParse(read(kDurableRel))->asObject().get("governance"), "changedAt"));
  // Same kind and id, only the cleanup flag differs. This gives a new revision, but it does not
  // count as a governance change and changedAt keeps its first value.
  u.Governance->CleanupPending = true;
  auto b = store_.StoreLocal(a->state.LocalRevision, u, false);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->governanceChanged);
  EXPECT_NE(b->state.LocalRevision, a->state.LocalRevision);
  EXPECT_TRUE(b->state.Governance->CleanupPending);
  EXPECT_EQ(*jsStr(*jsParse(read(kDurableRel))->asObject().get("governance"), "changedAt"), changed_at);
  // An update without a marker removes the stored one, and that does count as a governance change
  // although the objects are the same.
  auto c = store_.StoreLocal(b->state.LocalRevision, update({{"a", "x"}}), false);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->governanceChanged);
  EXPECT_FALSE(c->state.Governance);

  // A file that still holds a summary loads without it and is rewritten in read order.
  jsObj d = validDoc({{"a", "x"}});
  jsObj summary;
  summary.append("content", "s");
  summary.append("sourceRevision", std::string(64, 'b'));
  // This must be the digest of the content "s", or the parser refuses the summary as in
  // ParseDocument. The summary's sourceRevision need not match the document's.
  summary.append("revision", sha256Hex("s"));
  doc withSummary;
  withSummary.objects = {{"a", "x"}};
  withSummary.summary = summary;
  withSummary.sourceRevision = computeSourceRevision(std::nullopt, withSummary.objects);
  withSummary.updatedAt = "t";
  // Computed last, from the fields filled in above; setting one of the digested fields after this
  // would make the file fail its revision check.
  withSummary.revision = withSummary.computeRevision();
  withSummary.layout = 0;
  dir_.WriteFile(kDurableRel, jsText(withSummary.toJS()) + "\n");
  auto loaded = store_.loadCurrent();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->leftover);
  auto read_back = store_.readStore();
  ASSERT_TRUE(read_back);
  const std::string rewritten = read(kDurableRel);
  EXPECT_NE(rewritten.find(R"("summary":null,"sourceRevision")"), std::string::npos) << rewritten;
  // Dropping the summary changes the revision. readStore must return the rewritten one, or the
  // caller's next store would be refused as stale.
  EXPECT_EQ(*jsStr(*jsParse(rewritten), "revision"), read_back->revision);
  EXPECT_FALSE(store_.loadCurrent()->leftover);
}

TEST_F(StoreTest, ForeignAndLegacyFilesRefused) {
  jsObj legacy;
  legacy.append("schemaVersion", 1);
  legacy.append("scope", jsParse(R"({"agentId":null})").value());
  legacy.append("files", jsObj{});
  legacy.append("summary", nullptr);
  legacy.append("sourceRevision", computeLegacySourceRevision(std::nullopt, {}));
  // Not a digest of this document. The expected answer is still that migration is required, so for
  // the old schema just the source revision has to fit.
  legacy.append("revision", std::string(64, 'a'));
  legacy.append("updatedAt", "x");
  // The agent document is valid in itself but belongs to another scope. The two big rows are
  // well-formed JSON whose top value is not an object: 100000 nested arrays, which must give an
  // error and not exhaust the stack, and a string of 17 << 20 = 17825792 characters.
  const struct {
    std::string text;
    const char* code;
  } rows[] = {
      {jsText(legacy), "MEMORY_STORE_MIGRATION_REQUIRED"},
      {jsText(validDoc({}, std::nullopt, std::nullopt, std::string("agent"))), "MEMORY_STORE_SCOPE_MISMATCH"},
      {"{", "MEMORY_STORE_CORRUPT"},
      {"", "MEMORY_STORE_CORRUPT"},
      {std::string(100000, '[') + std::string(100000, ']'), "MEMORY_STORE_CORRUPT"},
      {"\"" + std::string(17 << 20, 'x') + "\"", "MEMORY_STORE_CORRUPT"},
  };
  for (const auto& row : rows) {
    dir_.WriteFile(kDurableRel, row.text);
    auto r = store_.LoadLocal();
    ASSERT_FALSE(r) << row.code << " " << row.text.size();
    EXPECT_EQ(r.error().Message(), row.code);
    // The store reports the same code as the load, not a stale revision, and leaves the unreadable
    // file byte for byte as it was.
    auto s = store_.StoreLocal(kEmptyRevision, update({}), true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), row.code);
    EXPECT_EQ(read(kDurableRel), row.text);
  }
}

TEST_F(StoreTest, LinksPipesAndDevicesRefused) {
  const std::string durable = dir_.Join(kDurableRel);
  const std::string target = dir_.WriteFile("elsewhere.json", "keep");
  std::filesystem::create_directories(std::filesystem::path(durable).parent_path());
  // make plants the object at the durable path and returns whether that worked.
  struct Row {
    const char* name;
    std::function<bool()> make;
    const char* code;
  };
  const Row rows[] = {
      {"link", [&] { return ::symlink(target.c_str(), durable.c_str()) == 0; }, "MEMORY_STORE_SYMLINK"},
      {"fifo", [&] { return ::mkfifo(durable.c_str(), 0600) == 0; }, "MEMORY_STORE_INVALID_FILE"},
      {"device", [&] { return ::mknod(durable.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }, "MEMORY_STORE_INVALID_FILE"},
      {"folder", [&] { return ::mkdir(durable.c_str(), 0700) == 0; }, "MEMORY_STORE_INVALID_FILE"},
  };
  for (const Row& row : rows) {
    // Clears what the previous row planted; for the link this removes the link and not its target.
    // On the first pass there is nothing to remove, which is not an error.
    std::filesystem::remove(durable);
    if (!row.make()) {
      // Only the device row may be skipped. If another row cannot be set up, the test fails here.
      ASSERT_STREQ(row.name, "device") << "cannot make the " << row.name;
      continue;  // making devices needs privileges this run may not have
    }
    auto load = store_.LoadLocal();
    ASSERT_FALSE(load) << row.name;
    EXPECT_EQ(load.error().Message(), row.code) << row.name;
    auto st = store_.StoreLocal(kEmptyRevision, update({{"a", "x"}}), true);
    ASSERT_FALSE(st) << row.name;
    EXPECT_EQ(st.error().Message(), row.code) << row.name;
    EXPECT_FALSE(readText(durable)) << row.name;
  }
  std::filesystem::remove(durable);
  EXPECT_EQ(dir_.ReadFile("elsewhere.json"), "keep");

  // A document that others may write, or that lies in a folder where others may swap it, is
  // never read as ours.
  const std::string folder = base::Dir(durable);
  for (auto [file_mode, folder_mode] : {std::pair<mode_t, mode_t>{0666, 0700}, {0620, 0700}, {0600, 0777}}) {
    // "{}" has no schema version, so if it were read the code would be the schema one. The
    // invalid-file code shows that the modes are checked before the content.
    ASSERT_TRUE(base::WriteFile(durable, "{}", 0600));
    // Set by chmod because the mode given at creation is reduced by the umask, which could quietly
    // remove the very write bits under test.
    ASSERT_EQ(::chmod(durable.c_str(), file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), folder_mode), 0);
    auto load = store_.LoadLocal();
    ASSERT_FALSE(load) << file_mode << " " << folder_mode;
    EXPECT_EQ(load.error().Message(), "MEMORY_STORE_INVALID_FILE");
    // Back to a private folder, so that the next row is refused for its own modes only.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::filesystem::remove(durable);
  }

  // A previous version that is a link stops the store before durable.json changes.
  const std::string previous = dir_.Join(kPreviousRel);
  ASSERT_EQ(::symlink(target.c_str(), previous.c_str()), 0);
  auto st = store_.StoreLocal(kEmptyRevision, update({{"a", "x"}}), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "MEMORY_STORE_SYMLINK");
  EXPECT_FALSE(exists(kDurableRel));
  EXPECT_EQ(dir_.ReadFile("elsewhere.json"), "keep");

  // The JSON write itself refuses links and folders.
  EXPECT_EQ(writeJSONAtomically(previous, jsValue(1)).error().Message(), "MEMORY_STORE_SYMLINK");
  EXPECT_EQ(writeJSONAtomically(dir_.Mkdir("d"), jsValue(1)).error().Message(), "MEMORY_STORE_INVALID_FILE");
}

// The held data folder moved away and another put in its place: the store's writes and reads,
// the document set aside, the candidates and the folders removed all stay in the held one.
TEST(HeldDataFolder, AFolderPutInItsPlaceGetsNothing) {
  testutil::TempDir t;
  // From here on the path in data names the folder put in its place, while the held one is reached
  // through "held/". The checks on disk therefore use t and "held/", and the store keeps using
  // data.
  const std::string data = testing::holdDataFolder(t, /*swap=*/true);
  LocalDirStore store{.root = data, .scopeBinding = "local"};
  auto first = store.StoreLocal(kEmptyRevision, update({{"a", "1"}}), true);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = store.StoreLocal(first->state.LocalRevision, update({{"a", "2"}}), true);
  ASSERT_TRUE(second) << second.error().Message();
  auto loaded = store.LoadLocal();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  ASSERT_EQ(loaded->Objects.size(), 1u);
  EXPECT_EQ(loaded->Objects[0].Content, "2");
  EXPECT_NE(t.ReadFile(std::string("held/") + kPreviousRel).find(R"("a":"1")"), std::string::npos);
  // Spoils the document through the "held/" path, since a write to the path in data would land in
  // the other folder.
  ASSERT_TRUE(base::WriteFile(t.Join(std::string("held/") + kDurableRel), "not json", 0600));
  auto aside = store.MoveCorruptDocumentAside();
  ASSERT_TRUE(aside) << aside.error().Message();
  EXPECT_TRUE(std::filesystem::exists(t.Join(std::string("held/.molvek/memory/durable/global/") + *aside)));
  EXPECT_FALSE(std::filesystem::exists(t.Join(std::string("held/") + kDurableRel)));
  memoryCandidateStore candidates;
  candidates.scope_binding = "local";
  // Loaded before anything is stored, to get the revision that the first store of candidates must
  // present.
  auto empty = loadLocalCandidates(store);
  ASSERT_TRUE(empty) << empty.error().Message();
  auto stored = storeLocalCandidates(store, empty->revision, candidates);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Drops the data path and the slash after it: if data were "/t/data", 7 characters long, the
  // relative part would start at index 8.
  const std::string candidates_rel = "held/" + store.candidatesFile().substr(data.size() + 1);
  EXPECT_TRUE(std::filesystem::exists(t.Join(candidates_rel)));
  ASSERT_TRUE(store.ClearCandidates());
  EXPECT_FALSE(std::filesystem::exists(t.Join(candidates_rel)));
  t.WriteFile("held/" + std::string(kWorkingDir) + "/s.json", "{}");
  ASSERT_TRUE(removeOwnedDirectory(data, kWorkingDir));
  EXPECT_FALSE(std::filesystem::exists(t.Join("held/" + std::string(kWorkingDir))));
  // The decoy folder is still empty after all the writes, moves and removals above.
  EXPECT_EQ(testutil::TreeOf(data), "");
}

// At each of the store's files beneath the held data folder a planted link, or another user's
// file, is refused with the store's code, and nothing is read or written through it.
TEST(HeldDataFolder, PlantedLinksAndOtherUsersFilesAreRefused) {
  testutil::TempDir t;
  const std::string data = testing::holdDataFolder(t);
  const std::string victim = t.WriteFile("victim", "kept");
  LocalDirStore store{.root = data, .scopeBinding = "local"};
  // Success becomes an empty string, so a call that wrongly goes through shows up as a mismatch
  // with the expected code.
  auto code = [](const auto& r) { return r ? std::string() : r.error().Message(); };
  // The calls are chosen so that each one reaches its file: a store takes the lock,
  // ReadDocument(true) reads the previous version, and the candidates report a code of the
  // learning part instead of the store's.
  const struct {
    std::string rel;
    std::function<std::string()> call;
    const char* link_code;
    const char* other_code;
  } rows[] = {
      {kDurableRel, [&] { return code(store.LoadLocal()); }, "MEMORY_STORE_SYMLINK", "MEMORY_STORE_INVALID_FILE"},
      {".molvek/memory/durable/global/durable.lock",
       [&] { return code(store.StoreLocal(kEmptyRevision, update({{"a", "1"}}), true)); }, "MEMORY_STORE_SYMLINK",
       "MEMORY_STORE_INVALID_FILE"},
      {kPreviousRel, [&] { return code(store.ReadDocument(true)); }, "MEMORY_STORE_SYMLINK",
       "MEMORY_STORE_INVALID_FILE"},
      {store.candidatesFile().substr(data.size() + 1), [&] { return code(loadLocalCandidates(store)); },
       "MEMORY_LEARNING_UNSAFE_PATH", "MEMORY_LEARNING_UNSAFE_PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    const std::string path = base::Join(data, row.rel);
    std::filesystem::create_directories(base::Dir(path));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(row.call(), row.link_code);
    EXPECT_EQ(t.ReadFile("victim"), "kept");
    std::filesystem::remove(path);
    if (::geteuid() != 0) continue;  // another user's file can be made by root only
    ASSERT_TRUE(base::WriteFile(path, "planted", 0600));
    // Root can read this file whatever its mode, so the refusal must come from a check of the
    // owner and not from a failed open.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(row.call(), row.other_code);
    EXPECT_EQ(t.ReadFile("data/" + row.rel), "planted");
    std::filesystem::remove(path);
  }
  // Neither store attempt in the lock row got as far as writing a document.
  EXPECT_FALSE(std::filesystem::exists(base::Join(data, kDurableRel)));
}

TEST(FilePrimitives, TextUUIDAndLocks) {
  testutil::TempDir dir;
  // Each run of invalid bytes becomes one U+FFFD: the single byte after x gives one, and so do the
  // three bytes after y.
  EXPECT_EQ(*readText(dir.WriteFile("a", "x\xffy\xff\xfe\xfdz")), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
  EXPECT_TRUE(base::IsNotExist(readText(dir.Join("missing")).error()));
  ASSERT_TRUE(writeJSONAtomically(dir.Join("n/e/w.json"), *jsParse(R"({"a":[1,"\u00e9"]})")));
  EXPECT_EQ(dir.ReadFile("n/e/w.json"), "{\"a\":[1,\"\xc3\xa9\"]}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("n/e")), {}), 1) << "no temporary left";
  for (int i = 0; i < 20; ++i) {
    const std::string u = newUUID();
    ASSERT_EQ(u.size(), 36u);
    // The shape of a random UUID: dashes at 8, 13, 18 and 23, version digit 4 at index 14, and a
    // variant digit of 8, 9, a or b at index 19.
    EXPECT_TRUE(u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-' && u[14] == '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto g = fileLock("/same/path");
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is inside while this one holds the lock. The yield gives other threads a chance to get
        // in, and the count goes down before the lock is released at the end of the loop body.
        if (inside.fetch_add(1) != 0) overlap++;
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
  auto a = fileLock("/one");
  auto b = fileLock("/two");  // another path does not wait
  EXPECT_TRUE(a.owns_lock() && b.owns_lock());
}

// ---- Several processes on one store ----------------------------------------------------

constexpr int kIncrements = 25;

// Child side: adds kIncrements to the counter object, retrying stale revisions.
TEST(StoreChild, Increment) {
  const char* root = std::getenv("MEMORY_TEST_STORE_ROOT");
  // The test is part of the normal binary, so a plain run meets it too and must skip it.
  if (root == nullptr) GTEST_SKIP() << "run by StoreProcesses";
  LocalDirStore store{.root = root, .scopeBinding = "local"};
  if (std::getenv("MEMORY_TEST_HANG_BETWEEN_WRITES") != nullptr) {
    store.afterDurableStored = [&] {
      // Told to the parent on standard output, which it reads until this line comes.
      constexpr std::string_view kStored = "\nMEMORY_TEST_STORED\n";
      (void)!::write(1, kStored.data(), kStored.size());
      // pause returns after a handled signal, hence the loop; the child stays here until it is
      // killed.
      for (;;) ::pause();
    };
    auto s = store.LoadLocal();
    ASSERT_TRUE(s);
    (void)store.StoreLocal(s->LocalRevision, update({{"n", "hang"}}), true);
    return;
  }
  // i moves on only after a successful store. A stale revision means the other writer came first,
  // so the value is loaded again and the addition repeated on the new number; storing the old sum
  // would lose an increment.
  for (int i = 0; i < kIncrements;) {
    auto s = store.LoadLocal();
    ASSERT_TRUE(s) << s.error().Message();
    const int n = s->Objects.empty() ? 0 : std::stoi(s->Objects[0].Content);
    auto st = store.StoreLocal(s->LocalRevision, update({{"n", std::to_string(n + 1)}}), true);
    if (!st) {
      ASSERT_EQ(st.error().Message(), "MEMORY_SYNC_LOCAL_CHANGED");
      continue;
    }
    ++i;
  }
}

// Starts this binary again, limited by the filter to the child test. The first argument is a path
// in /proc that is swapped below for the resolved one, which is also the program to run.
base::Result<base::Process> spawnChild(const std::string& root, bool hang) {
  base::SpawnOptions opts;
  opts.argv = {"/proc/self/exe", "--gtest_filter=StoreChild.Increment"};
  opts.program = std::filesystem::read_symlink("/proc/self/exe").string();
  opts.argv[0] = opts.program;
  opts.extra_env = {"MEMORY_TEST_STORE_ROOT=" + root};
  if (hang) opts.extra_env.push_back("MEMORY_TEST_HANG_BETWEEN_WRITES=1");
  // A pipe only where the parent reads it. Without a reader the child could block once the pipe is
  // full.
  opts.std_out = hang ? base::Stdio::Pipe() : base::Stdio::Null();
  return base::Spawn(opts);
}

TEST(StoreProcesses, TwoWritersLoseNothing) {
  testutil::TempDir dir;
  auto a = spawnChild(dir.Path(), false);
  auto b = spawnChild(dir.Path(), false);
  // Both children are started before either is waited for, so that their loads and stores can
  // overlap.
  ASSERT_TRUE(a && b);
  auto ra = a->Wait(base::Background());
  auto rb = b->Wait(base::Background());
  ASSERT_TRUE(ra && rb);
  EXPECT_TRUE(ra->Success() && rb->Success());
  LocalDirStore store{.root = dir.Path(), .scopeBinding = "local"};
  auto s = store.LoadLocal();
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->Objects.size(), 1u);
  // 2 * 25 = 50. A write that overwrote the other process's increment would leave a smaller
  // number.
  EXPECT_EQ(s->Objects[0].Content, std::to_string(2 * kIncrements));
}

TEST(StoreProcesses, KilledBetweenWritesLeavesAReadablePair) {
  testutil::TempDir dir;
  LocalDirStore store{.root = dir.Path(), .scopeBinding = "local"};
  auto first = store.StoreLocal(kEmptyRevision, update({{"n", "before"}}), true);
  ASSERT_TRUE(first);
  const std::string previous_before = dir.ReadFile(kPreviousRel);
  auto child = spawnChild(dir.Path(), true);
  ASSERT_TRUE(child);
  // The child says so from inside the store, between its two writes, then waits to be killed.
  {
    // Bounds the wait, so a child that never reaches the hook fails the test instead of hanging
    // it.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    std::string out;
    char buf[4096];
    // Searched in all the output so far, because the test runner prints its own lines first and
    // the marker may be split between two reads.
    while (out.find("\nMEMORY_TEST_STORED\n") == std::string::npos) {
      auto n = child->Stdout()->Read(ctx, buf);
      ASSERT_TRUE(n && *n > 0) << "the child ended or hung before storing: " << out;
      out.append(buf, *n);
    }
    cancel();
  }
  // SIGKILL cannot be handled, so the child gets no chance to clean up or to finish its second
  // write. The wait makes sure it is gone before the store is used again.
  ASSERT_TRUE(child->Signal(SIGKILL));
  ASSERT_TRUE(child->Wait(base::Background()));
  auto s = store.LoadLocal();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Objects[0].Content, "hang");
  EXPECT_EQ(dir.ReadFile(kPreviousRel), previous_before) << "the previous version moves only after durable.json";
  auto prev = jsParse(dir.ReadFile(kPreviousRel));
  ASSERT_TRUE(prev && parseDocumentDetailed(*prev));
  // The next store works and sweeps the dead writer's staged temporary file.
  std::size_t temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join(".molvek/memory/durable/global"))) {
    temporaries += e.path().extension() == ".tmp";
  }
  // Exactly one is left: the previous version was already staged when durable.json was stored, and
  // was never moved to its name.
  EXPECT_EQ(temporaries, 1u);
  EXPECT_TRUE(store.StoreLocal(s->LocalRevision, update({{"n", "after"}}), true));
  for (const auto& e : std::filesystem::directory_iterator(dir.Join(".molvek/memory/durable/global"))) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

}  // namespace
}  // namespace molvek::memory
