/*
 * Runs the recap store against a real session log and real session meta in a temporary folder. The
 * tests append or delete log records and write recaps or raw file contents, then compare one-line
 * summaries of what the reads answer. They use the single session "s1", so the steps within a test
 * build on each other and their order matters.
 */
#include "internal/session/recap.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/session/meta_test_util.h"
#include "internal/session/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using testing::Obj;

class RecapStoreTest : public ::testing::Test {
 protected:
  RecapStoreTest() : store_(std::make_shared<LocalDirStorage>(dir_.Path()), "", nullptr, nullptr) {}
  // The text is pasted into the JSON unescaped, so callers pass plain words. The result is the new
  // record's id, or "" after a failed append.
  std::string AppendMessage(std::string_view text) {
    auto id = store_.Append(base::Background(), "s1", R"({"role":"user","content":")" + std::string(text) + R"("})");
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  // Folds the three outcomes into one string: "error: ..." for a failed read, "none" for an empty
  // optional, otherwise "Text|Next|CreatedAt".
  std::string Verified() {
    auto v = recaps_.ReadVerified(base::Background(), dir_.Path(), "s1", &metas_);
    if (!v) return "error: " + v.error().Message();
    if (!*v) return "none";
    return (*v)->Text + "|" + (*v)->Next + "|" + std::to_string((*v)->CreatedAt);
  }

  // Declared before store_ because members are built in declaration order and store_'s initialiser
  // uses dir_.Path().
  testutil::TempDir dir_;
  Store store_;
  MetaStore metas_;
  RecapStore recaps_;
};

TEST_F(RecapStoreTest, VerifiedOnlyWhileTheLogEndsWhereItDid) {
  std::string last;
  for (int i = 0; i < 4; ++i) last = AppendMessage("m" + std::to_string(i));
  auto view =
      recaps_.Write(dir_.Path(), "s1",
                    {.Text = "Trip", .Next = "Book", .CreatedAt = 7, .RecordCount = 4, .LastRecordID = last}, &metas_);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Next, "Book");
  EXPECT_EQ(Verified(), "Trip|Book|7");

  auto text = base::ReadFile(RecapFilePath(dir_.Path(), "s1"), 1000);
  ASSERT_TRUE(text);
  // Pins the exact bytes: two-space indent, keys in the order of the JsonFields tuple, no newline
  // at the end.
  EXPECT_EQ(*text,
            "{\n  \"text\": \"Trip\",\n  \"next\": \"Book\",\n  \"createdAt\": 7,\n  \"recordCount\": 4,\n  "
            "\"lastRecordId\": \"" +
                last + "\"\n}");

  // The fifth record makes the load from index 3 return two records, so the recap no longer
  // verifies. The plain Read still finds it, as it does not look at the log.
  AppendMessage("m4");
  EXPECT_EQ(Verified(), "none");
  auto stored = recaps_.Read(dir_.Path(), "s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->Text, "Trip");

  // The log cut back to its four records verifies again.
  ASSERT_TRUE(store_.DeleteMessage(base::Background(), "s1", 4));
  EXPECT_EQ(Verified(), "Trip|Book|7");
  // Removing index 3 leaves three records, so nothing is left at the remembered position.
  ASSERT_TRUE(store_.DeleteMessage(base::Background(), "s1", 3));
  EXPECT_EQ(Verified(), "none");
}

TEST_F(RecapStoreTest, ZeroCountAndBlankText) {
  const std::string only = AppendMessage("m0");
  // The count of 0 is clamped to index 0, so a log of one record with the right id verifies.
  // CreatedAt keeps its default, hence the last 0.
  ASSERT_TRUE(recaps_.Write(dir_.Path(), "s1", {.Text = "T", .RecordCount = 0, .LastRecordID = only}, &metas_));
  EXPECT_EQ(Verified(), "T||0");
  AppendMessage("m1");
  EXPECT_EQ(Verified(), "none");

  ASSERT_TRUE(recaps_.Write(dir_.Path(), "s1", {.Text = "  ", .RecordCount = 0, .LastRecordID = only}, &metas_));
  EXPECT_EQ(Verified(), "none");
}

TEST_F(RecapStoreTest, FileShapes) {
  struct Case {
    std::string_view content;
    std::string want;
  };
  // Only lastRecordId may be missing. A missing recordCount, a createdAt given as a string, an
  // array and broken JSON each give "none", and the loop also requires that none of them is an
  // error.
  const Case cases[] = {
      {R"({"text":"a","next":"b","createdAt":1,"recordCount":2,"lastRecordId":"r"})", "a|b|1|2|r"},
      {R"({"text":"a","next":"b","createdAt":1,"recordCount":2})", "a|b|1|2|"},
      {R"({"text":"a","next":"b","createdAt":1})", "none"},
      {R"({"text":"a","next":"b","createdAt":"1","recordCount":2})", "none"},
      {R"([1])", "none"},
      {"{broken", "none"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(RecapFilePath(dir_.Path(), "s1"), c.content));
    auto r = recaps_.Read(dir_.Path(), "s1");
    ASSERT_TRUE(r) << c.content;
    const std::string got = *r ? (*r)->Text + "|" + (*r)->Next + "|" + std::to_string((*r)->CreatedAt) + "|" +
                                     std::to_string((*r)->RecordCount) + "|" + (*r)->LastRecordID
                               : "none";
    EXPECT_EQ(got, c.want) << c.content;
  }
  ASSERT_TRUE(recaps_.Delete(dir_.Path(), "s1"));
  // The second delete finds no file and still succeeds.
  ASSERT_TRUE(recaps_.Delete(dir_.Path(), "s1"));
  auto gone = recaps_.Read(dir_.Path(), "s1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(RecapStoreTest, EducationAssignmentWithholdsNext) {
  struct Case {
    std::string_view value;
    bool withheld;
  };
  // One value for each way a JSON value can count as set or unset; the empty object and the empty
  // array count as set.
  const Case cases[] = {{"true", true},   {"1", true},  {"\"x\"", true}, {"{}", true},   {"[]", true},
                        {"false", false}, {"0", false}, {"\"\"", false}, {"null", false}};
  const std::string last = AppendMessage("m0");
  for (const Case& c : cases) {
    auto patch = Obj(std::string(R"({"title":"t","educationAssignment":)") + std::string(c.value) + "}");
    ASSERT_TRUE(metas_.UpdateConversation(dir_.Path(), "s1", patch, {}));
    // Written anew for each case, because a withheld step is not stored and could not come back
    // when the mark is later unset.
    auto view =
        recaps_.Write(dir_.Path(), "s1", {.Text = "T", .Next = "N", .RecordCount = 1, .LastRecordID = last}, &metas_);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Next, c.withheld ? "" : "N") << c.value;
    EXPECT_EQ(Verified(), c.withheld ? "T||0" : "T|N|0") << c.value;
  }
}

}  // namespace
}  // namespace molvek::session
