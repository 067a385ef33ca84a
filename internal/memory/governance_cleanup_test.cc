/*
 * Checks the clean-up after a governed change by looking at what remains on disk. A test fills a
 * temporary folder with a document whose clean-up is pending and with left-over files, points a
 * Manager at it under scope s1, runs the clean-up and reads the folder back. The operation id
 * links the two sides: the document stores kEpoch as its epoch, and a request with another id must
 * remove nothing. Most requests enter as JSON through the handler; the concurrent test calls the
 * operation directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/memory/store_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::err;

// Serves both as the stored epoch and as the default request id. It has to be a valid UUID, since
// the id's form is checked before anything is read.
constexpr char kEpoch[] = "123e4567-e89b-42d3-a456-426614174000";
constexpr char kDurable[] = ".molvek/memory/durable/global/durable.json";
// Lies in the same folder as the document, so moving that folder behind a link takes both files
// along.
constexpr char kPrevious[] = ".molvek/memory/durable/global/previous-version.json";

// What a governed change leaves behind for the clean-up, under dir.
struct Leftovers {
  // The facts are an arbitrary value and not a list, so that a test can store a malformed
  // removedFacts. Without them the member is absent.
  explicit Leftovers(const testutil::TempDir& d, std::string_view operation = "correct",
                     std::optional<jsValue> facts = std::nullopt)
      : dir(d) {
    jsObj gov = testing::governanceJS(kEpoch, operation, true);
    if (facts) gov.append("removedFacts", *facts);
    d.WriteFile(kDurable, jsText(jsValue(testing::validDoc({{"o", "kept"}}, gov))) + "\n");
    d.WriteFile(kPrevious, jsText(jsValue(testing::validDoc({{"o", "old"}}))) + "\n");
    // One file in each place is enough to make its folder exist, which is what present() looks at.
    for (const char* rel : {".molvek/memory/working/w.json", ".molvek/context/runs/r.json", ".claude/memory/user.md",
                            ".molvek/memory/durable/agents/a/durable.json"}) {
      d.WriteFile(rel, "x");
    }
    // Both scopes hold the same key. That tells suppression, which must touch s1 alone, from a
    // clear, which removes the candidates of both.
    for (const char* scope : {"s1", "s2"}) {
      LocalDirStore s{.root = d.Path(), .scopeBinding = scope};
      memoryCandidateStore st;
      st.scope_binding = scope;
      memoryCandidate c;
      c.candidate_id = "c1";
      c.semantic_key = "k1";
      st.candidates.push_back(c);
      // candidatesFile() starts with the root while WriteFile takes a path relative to it, so the
      // root and the slash after it are cut off.
      d.WriteFile(s.candidatesFile().substr(d.Path().size() + 1), rsSorted(st).value());
    }
  }
  // Which of the left-over places are still there.
  std::string present() const {
    // Gives one digit per place in list order. After "correct" the result is "000011": the
    // candidates and the previous version stay, because only a clear removes them. The existence
    // check follows links, so a linked folder whose target exists counts as 1.
    std::string out;
    for (const char* rel : {".molvek/memory/working", ".molvek/context", ".claude/memory",
                            ".molvek/memory/durable/agents", ".molvek/memory/durable/candidates", kPrevious}) {
      out += std::filesystem::exists(dir.Join(rel)) ? "1" : "0";
    }
    return out;
  }
  // Reads the document from disk each time, so it shows what was really written and not what the
  // answer claims.
  jsObj governance() const { return jsParse(dir.ReadFile(kDurable))->asObject().get("governance")->asObject(); }
  // Held by reference, so the temporary folder must be declared before this object and outlive it.
  const testutil::TempDir& dir;
};

std::string cleanupParams(std::string_view operation, std::string_view extra = {}, std::string_view id = kEpoch) {
  std::string p = R"({"schema_version":1,"scope_binding":"s1","operation_id":")" + std::string(id) +
                  R"(","operation":")" + std::string(operation) + "\"";
  if (!extra.empty()) p += "," + std::string(extra);
  return p + "}";
}

// Goes through the handler so that errors in decoding the parameters are covered along with those
// of the clean-up itself.
Answer cleanup(Manager& m, std::string_view params) {
  return testing::answer(
      HandleLocalGovernanceCleanup(m, base::Background(), testing::request("memory.local.governance_cleanup", params)));
}

TEST(LocalGovernanceCleanup, RemovesOnlyForTheDocumentsLatestChange) {
  struct Case {
    std::string name;
    std::string operation;  // stored in the document
    std::string params;
    Answer want;  // an empty result: success, checked through `after`
    std::string after;
  };
  // The request's operation decides what is removed, while the stored one is what gets reported.
  // So "clear" sent for a stored "forget" empties all six places yet answers "forget". Operation
  // names are case-sensitive, hence the refusal of "Clear". A missing field fails in decoding,
  // before its bad id "x" is looked at. The operation "link" is only a marker for the setup below.
  const std::vector<Case> cases = {
      {"a random operation id", "correct", cleanupParams("correct", "", "0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c"),
       err(-4, "MEMORY_OPERATION_SUPERSEDED"), "111111"},
      {"not an id", "correct", cleanupParams("correct", R"("suppress_semantic_keys":["k1"])", "../../etc"),
       err(-2, "MEMORY_GOVERNANCE_INVALID_CONTROL_ID"), "111111"},
      {"an unknown operation", "correct", cleanupParams("Clear"), err(-2, "MEMORY_INVALID_CONTROL"), "111111"},
      {"missing operation", "correct", R"({"schema_version":1,"scope_binding":"s1","operation_id":"x"})",
       err(-2, "invalid memory.local.governance_cleanup params: missing field `operation`"), "111111"},
      {"a linked document folder", "link", cleanupParams("correct"), err(-2, "MEMORY_CLEANUP_UNSAFE_PATH"), "111111"},
      {"correct", "correct", cleanupParams("correct"), {}, "000011"},
      {"forget named as clear keeps the stored operation", "forget", cleanupParams("clear"), {}, "000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Leftovers left(dir, c.operation == "link" ? "correct" : c.operation);
    if (c.operation == "link") {
      // The document and its folder stand elsewhere, reached through a link.
      std::filesystem::rename(dir.Join(".molvek/memory/durable/global"), dir.Join("global"));
      // The document stays readable through the link, so the refusal comes from the folder check
      // and not from a missing file.
      std::filesystem::create_directory_symlink(dir.Join("global"), dir.Join(".molvek/memory/durable/global"));
    }
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    const Answer got = cleanup(m, c.params);
    if (c.want.code != 0) {
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_EQ(got.code, 0) << got.message;
      auto r = jsParse(got.result);
      EXPECT_EQ(*jsStr(*r, "operation"), c.operation);
      EXPECT_TRUE(r->asObject().get("cleaned")->asBool());
      EXPECT_FALSE(left.governance().get("cleanupPending")->asBool());
      // Dropping the pending flag changes the document, so the answer must carry the revision of
      // the file as it now stands.
      EXPECT_EQ(*jsStr(*r, "revision"), *jsStr(*jsParse(dir.ReadFile(kDurable)), "revision"));
    }
    EXPECT_EQ(left.present(), c.after);
  }
}

TEST(LocalGovernanceCleanup, ClearTakesEveryScopesCandidatesAndRepeatsAsANoOp) {
  testutil::TempDir dir;
  Leftovers left(dir, "clear");
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  // A clear records no removed facts, since keeping them would preserve part of what it was meant
  // to erase.
  const Answer first = cleanup(m, cleanupParams("clear", R"("removed_facts":["ignored"])"));
  ASSERT_EQ(first.code, 0) << first.message;
  EXPECT_EQ(left.present(), "000000");
  EXPECT_FALSE(left.governance().has("removedFacts"));
  const std::string stored = dir.ReadFile(kDurable);
  const auto mtime = std::filesystem::last_write_time(dir.Join(kDurable));
  // The folders are already gone and the flag is already false, so the repeat succeeds with the
  // same answer. Leaving out the facts makes no difference, as a clear ignores them.
  EXPECT_EQ(cleanup(m, cleanupParams("clear")), first);
  EXPECT_EQ(dir.ReadFile(kDurable), stored);
  // Equal text could also come from a rewrite; the unchanged time shows that the write was
  // skipped.
  EXPECT_EQ(std::filesystem::last_write_time(dir.Join(kDurable)), mtime);
}

TEST(LocalGovernanceCleanup, RecordsRemovedFactsNewestFirstWithinFifty) {
  jsArray stored;
  for (int i = 0; i < 45; ++i) stored.emplace_back("old " + std::to_string(i));
  struct Case {
    std::string name;
    std::optional<jsValue> before;
    std::string facts;
    std::vector<std::string> want;  // empty: no removedFacts member
  };
  std::vector<std::string> fifty;
  for (int i = 0; i < 10; ++i) fifty.push_back("new " + std::to_string(i));
  // 10 new and 45 stored facts make 55. The new ones come first and the list is cut at 50, so "old
  // 40" to "old 44" fall off the end.
  for (int i = 0; i < 40; ++i) fifty.push_back("old " + std::to_string(i));
  std::string ten;
  // Each fact is padded with blanks, yet the expected ones are not, which covers the trimming.
  for (int i = 0; i < 10; ++i) ten += (i ? ",\" new " : "\" new ") + std::to_string(i) + " \"";
  // Blank facts trim down to nothing, and then the member isn't touched at all. A stored value
  // that is no list is replaced instead of merged.
  const std::vector<Case> cases = {
      {"45 stored and 10 new", jsValue(stored), "[" + ten + "]", fifty},
      {"blank facts change nothing", std::nullopt, R"([" ",""])", {}},
      {"a stored value that is no list", jsValue("text"), R"(["a"])", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Leftovers left(dir, "forget", c.before);
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    ASSERT_EQ(cleanup(m, cleanupParams("forget", R"("removed_facts":)" + c.facts)).code, 0);
    const jsObj gov = left.governance();
    const jsValue* facts = gov.get("removedFacts");
    if (c.want.empty()) {
      EXPECT_FALSE(facts);
      continue;
    }
    std::vector<std::string> got;
    for (const jsValue& v : facts->asArray()) got.push_back(v.asString());
    EXPECT_EQ(got, c.want);
  }
}

TEST(LocalGovernanceCleanup, AFailedRemovalLeavesTheCleanupPending) {
  testutil::TempDir dir;
  Leftovers left(dir, "correct");
  testutil::TempDir outside;
  outside.WriteFile("keep.txt", "k");
  std::filesystem::remove_all(dir.Join(".molvek/memory/working"));
  // The working folder is the first one removed. Putting a link there makes the removal fail at
  // once, before any other place is reached.
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join(".molvek/memory/working"));
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  const Answer got =
      cleanup(m, cleanupParams("correct", R"("removed_facts":["gone"],"suppress_semantic_keys":["k1","k1"])"));
  // A failed removal is not a failed request: the answer is a success with cleaned false, and the
  // pending flag stays set so that the clean-up can be repeated.
  ASSERT_EQ(got.code, 0) << got.message;
  auto r = jsParse(got.result);
  EXPECT_FALSE(r->asObject().get("cleaned")->asBool());
  // Suppression runs before the folders are removed, so it has taken effect despite the failure.
  // Naming k1 twice still counts its one candidate once.
  EXPECT_EQ(r->asObject().get("suppressed_candidates")->asNumber(), 1);
  EXPECT_TRUE(left.governance().get("cleanupPending")->asBool());
  EXPECT_EQ(jsText(*left.governance().get("removedFacts")), R"(["gone"])");
  EXPECT_EQ(left.present(), "111111");  // the later removals did not happen
  // The removal must not follow the link and delete what lies behind it.
  EXPECT_EQ(outside.ReadFile("keep.txt"), "k");
  // Only this scope's candidates were suppressed.
  LocalDirStore s2{.root = dir.Path(), .scopeBinding = "s2"};
  EXPECT_NE(dir.ReadFile(s2.candidatesFile().substr(dir.Path().size() + 1)).find("\"k1\""), std::string::npos);
}

TEST(LocalGovernanceCleanup, SnapshotWritersNeverLeaveHalfAFileBehind) {
  testutil::TempDir dir;
  Leftovers left(dir, "correct");
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  std::vector<std::thread> writers;
  // Counted atomically because four threads may add to it.
  std::atomic<int> failures = 0;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      LocalWriteWorkingSnapshotRequest req{.schema_version = 1,
                                           .scope_binding = "s1",
                                           .session_id = "session-" + std::to_string(w),
                                           .compaction_id = "c",
                                           .reason = "threshold",
                                           .covered_through_record_id = "r",
                                           .covered_record_ids_hash = std::string(64, 'b')};
      for (int i = 0; i < 30; ++i) {
        req.summary = "summary " + std::to_string(i);
        if (!LocalWriteWorkingSnapshot(m, req)) ++failures;
      }
    });
  }
  // The epoch outlives a finished clean-up, so the same request is accepted all 20 times. Each run
  // removes the working folder while the writers are filling it, and neither side may fail because
  // of the other.
  for (int i = 0; i < 20; ++i) {
    auto r = LocalGovernanceCleanup(m, base::Background(),
                                    {.schema_version = 1,
                                     .scope_binding = "s1",
                                     .operation_id = kEpoch,
                                     .operation = "correct",
                                     .suppress_semantic_keys = {"k1"}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->cleaned);
  }
  // The writers must have ended before the folder is listed, or files could still change during
  // the check.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  // The folder is missing if a clean-up came after the last write, which is a valid outcome.
  if (std::filesystem::exists(dir.Join(".molvek/memory/working"))) {
    for (const auto& e : std::filesystem::directory_iterator(dir.Join(".molvek/memory/working"))) {
      // Another extension would mean that an unfinished file was left behind, and text that
      // doesn't parse would mean a partly written one.
      EXPECT_TRUE(e.path().extension() == ".json") << e.path();
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(jsParse(text)) << e.path();
    }
  }
}

}  // namespace
}  // namespace molvek::memory
