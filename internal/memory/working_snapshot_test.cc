/*
 * Exercises working snapshots from the summary cut up to the request handler, against a manager
 * set up on a fresh temporary folder. Requests are built from one valid parameter set with single
 * fields overridden, and the answers are compared with error codes or with the bytes on disk. The
 * parser cases start from a snapshot the writer itself produced, then damage it one edit at a
 * time, so writer and parser are held to the same format.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/memory/local_ops.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::err;

// Lower case matters: the same length in capitals is one of the refused cases.
const std::string kHash(64, 'c');

// Overrides go after the defaults, so a case names only what it changes. The session id holds path
// separators on purpose, and the summary has blanks around it, with `\n` as a JSON escape, to show
// the trimming.
std::string snapshotParams(std::string_view overrides = {}) {
  std::string p = R"({"schema_version":1,"scope_binding":"s1","session_id":"sess/../1","compaction_id":"c1",)"
                  R"("reason":"threshold","covered_message_count":4,"covered_through_record_id":"r4",)"
                  R"("covered_record_ids_hash":")" +
                  kHash + R"(","summary":"  the story so far \n")";
  if (!overrides.empty()) p += "," + std::string(overrides);
  return p + "}";
}

// Goes through the handler rather than the store, so parameter decoding and the mapping to an
// answer are covered too.
Answer write(Manager& m, std::string_view params) {
  return testing::answer(HandleLocalWriteWorkingSnapshot(
      m, base::Background(), testing::request("memory.local.write_working_snapshot", params)));
}

TEST(WorkingSummary, KeepsHeadAndTailWithinTheUnits) {
  const std::string exact(2400, 'a');
  EXPECT_EQ(truncateWorkingSummary(exact, 2400), exact);
  // 2401 units, one over the limit: making room for the marker drops four units, one 'h', the 'X'
  // and two 't'.
  const std::string long_text = std::string(1200, 'h') + "X" + std::string(1200, 't');
  const std::string cut = truncateWorkingSummary(long_text, 2400);
  EXPECT_EQ(cut, std::string(1199, 'h') + "\n\u2026\n" + std::string(1198, 't'));
  EXPECT_EQ(utf16Len(cut), 2400u);
  // A cut through a pair leaves U+FFFD; a limit below the marker keeps the head only.
  EXPECT_EQ(truncateWorkingSummary("ab\U0001F600cd", 3), "ab\uFFFD");
  // Thirteen units cut to 6 leave a budget of 3: a head of 2, which splits the pair, and a tail of
  // 1.
  EXPECT_EQ(truncateWorkingSummary("a\U0001F600" + std::string(10, 'z'), 6), "a\uFFFD\n\u2026\nz");
}

TEST(LocalWriteWorkingSnapshot, RefusesBadFieldsInOrder) {
  struct Case {
    std::string overrides;
    std::string code;
  };
  // Listed in the order the writer checks them, each breaking one field of a valid request.
  // 9007199254740992 is 2^53, the first count past the bound, and "Threshold" shows that the
  // reason is case-sensitive.
  const std::vector<Case> cases = {
      {R"("session_id":"  ")", "MEMORY_WORKING_INVALID_ID"},
      {R"("compaction_id":"")", "MEMORY_WORKING_INVALID_ID"},
      {R"("source_memory_revision":")" + std::string(64, 'A') + "\"", "MEMORY_WORKING_INVALID_SOURCE_REVISION"},
      {R"("reason":"Threshold")", "MEMORY_WORKING_FIELDS"},
      {R"("covered_message_count":-1)", "MEMORY_WORKING_INVALID_COVERAGE"},
      {R"("covered_message_count":9007199254740992)", "MEMORY_WORKING_INVALID_COVERAGE"},
      {R"("covered_through_record_id":" ")", "MEMORY_WORKING_INVALID_CHECKPOINT"},
      {R"("covered_record_ids_hash":")" + std::string(64, 'C') + "\"", "MEMORY_WORKING_INVALID_CHECKPOINT"},
      {R"("summary":" \n\t ")", "MEMORY_WORKING_EMPTY_SUMMARY"},
  };
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  for (const Case& c : cases) {
    // A duplicate key keeps the later value.
    EXPECT_EQ(write(m, snapshotParams(c.overrides)), err(-2, c.code)) << c.overrides;
  }
  // A missing field is refused while the parameters are decoded, with a message instead of a code.
  EXPECT_EQ(write(m, R"({"schema_version":1,"scope_binding":"s1"})"),
            err(-2, "invalid memory.local.write_working_snapshot params: missing field `session_id`"));
  // Refused requests must not even create the store's folder.
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".molvek")));
}

TEST(LocalWriteWorkingSnapshot, IdempotentByRevision) {
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  // A second store on the same root, used only to work out the file's path.
  LocalDirStore store{.root = dir.Path(), .scopeBinding = "s1"};
  const std::string path = store.workingFile("sess/../1");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.Join(".molvek/memory/working"));

  // Zero is the lowest count accepted.
  const Answer first = write(m, snapshotParams(R"("covered_message_count":0)"));
  ASSERT_EQ(first.code, 0) << first.message;
  auto parsed = jsParse(first.result);
  ASSERT_TRUE(parsed);
  const jsObj& o = parsed->asObject();
  // The key order is part of the stored text, so it is compared as a list.
  EXPECT_EQ(o.keys,
            (std::vector<std::string>{"schemaVersion", "kind", "sessionId", "compactionId", "sourceMemoryRevision",
                                      "reason", "coveredMessageCount", "coveredThroughRecordId", "coveredRecordIdsHash",
                                      "summary", "summaryRevision", "updatedAt", "revision"}));
  EXPECT_EQ(*jsStr(*parsed, "summary"), "the story so far");
  EXPECT_TRUE(o.get("sourceMemoryRevision")->isNull());
  // The file holds the answer's text plus a final line break.
  EXPECT_EQ(dir.ReadFile(path.substr(dir.Path().size() + 1)), first.result + "\n");
  auto stored = parseWorkingSnapshot(first.result, "sess/../1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second, computeWorkingSnapshotRevision(o));

  // The same content, null written out: the stored snapshot, its own time, untouched.
  const auto mtime = std::filesystem::last_write_time(path);
  EXPECT_EQ(write(m, snapshotParams(R"("covered_message_count":0,"source_memory_revision":null)")), first);
  // The time catches a rewrite with identical bytes, which comparing contents would miss.
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);

  // Another summary is another revision and replaces the file.
  const Answer second = write(m, snapshotParams(R"("covered_message_count":0,"summary":"later")"));
  ASSERT_EQ(second.code, 0);
  EXPECT_NE(*jsStr(*jsParse(second.result), "revision"), *jsStr(*parsed, "revision"));
  EXPECT_EQ(dir.ReadFile(path.substr(dir.Path().size() + 1)), second.result + "\n");

  // A stored file that does not parse, or lacks a key, is replaced.
  for (std::string bad :
       {std::string("{"),
        std::string(second.result).replace(second.result.find("\"sourceMemoryRevision\":null,"), 28, "")}) {
    // The second text lacks a key that hashes like null, so its revision still matches and only
    // the parser's field check turns it down. Neither text ends in a line break, so a file left in
    // place would fail the comparison below.
    dir.WriteFile(path.substr(dir.Path().size() + 1), bad);
    const Answer again = write(m, snapshotParams(R"("covered_message_count":0,"summary":"later")"));
    EXPECT_EQ(dir.ReadFile(path.substr(dir.Path().size() + 1)), again.result + "\n");
  }

  // A linked snapshot, or a linked working folder, is refused and nothing is written.
  testutil::TempDir outside;
  std::filesystem::remove(path);
  // The link's target does not exist, so the refusal has to come from looking at the link itself.
  std::filesystem::create_symlink(outside.Join("x.json"), path);
  EXPECT_EQ(write(m, snapshotParams()), err(-2, "MEMORY_STORE_SYMLINK"));
  std::filesystem::remove_all(dir.Join(".molvek/memory/working"));
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join(".molvek/memory/working"));
  // The folder is checked before the file, hence a different code from the linked file above.
  EXPECT_EQ(write(m, snapshotParams()), err(-2, "MEMORY_CLEANUP_UNSAFE_PATH"));
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
}

TEST(ParseWorkingSnapshot, NamesTheFirstBrokenRule) {
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  const std::string good = write(m, snapshotParams()).result;
  // `from` must occur in the snapshot: `replace` throws when given the npos of a failed search.
  // Only the first occurrence changes.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    std::string session;
    std::string code;
  };
  // The edited summary fails the field check through its own hash, while the edited `compactionId`
  // is still a valid field and only the revision gives it away. The last case is an intact
  // snapshot asked for under another session.
  const std::vector<Case> cases = {
      {"{", "sess/../1", "MEMORY_WORKING_CORRUPT"},
      {"[]", "sess/../1", "MEMORY_WORKING_SCHEMA_VERSION"},
      {edit("\"schemaVersion\":2", "\"schemaVersion\":1"), "sess/../1", "MEMORY_WORKING_SCHEMA_VERSION"},
      {edit("\"coveredMessageCount\":4", "\"coveredMessageCount\":4.5"), "sess/../1", "MEMORY_WORKING_FIELDS"},
      {edit("\"summary\":\"the", "\"summary\":\"The"), "sess/../1", "MEMORY_WORKING_FIELDS"},
      {edit("\"compactionId\":\"c1\"", "\"compactionId\":\"c2\""), "sess/../1", "MEMORY_WORKING_REVISION_MISMATCH"},
      {good, "sess/1", "MEMORY_WORKING_SESSION_MISMATCH"},
  };
  for (const Case& c : cases) {
    auto got = parseWorkingSnapshot(c.text, c.session);
    // Stops the test here, since `error()` may not be called on a result that holds a value.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.code) << c.text;
  }
  // An unknown key is accepted, as it is neither checked nor hashed.
  EXPECT_TRUE(parseWorkingSnapshot(edit("{", R"({"extra":1,)"), "sess/../1"));
}

}  // namespace
}  // namespace molvek::memory
