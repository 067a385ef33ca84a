/*
 * Exercises the edit and undo cycle of MetaStore against real files in a temporary folder. Most
 * tests seed a session, call ApplyEdit, compare the stored JSON, then hand the returned undo
 * record to RollbackEdit or ClearEditPresentation and compare again. Several of them change the
 * session between the edit and the undo, because the undo must leave later changes alone. The last
 * test pins down the equality rule that those decisions rest on.
 */
#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/session/meta_store.h"
#include "internal/session/meta_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

namespace json = boost::json;

using testing::Encode;
using testing::Obj;

// Each test gets its own folder and store, and works on the single session "s", so nothing carries
// over between tests.
class MetaEditTest : public ::testing::Test {
 protected:
  // Writes the starting state in two steps, conversation first and then one patch per message.
  // Both steps use server-side entry points, since the ordinary ones would strip keys such as
  // turnOrigin from the seed.
  void Seed(std::string_view conversation, std::string_view messages) {
    SessionUIMeta meta{Obj(conversation), Obj(messages)};
    // Seeded through the server path so that server-only keys can be part of it.
    ASSERT_TRUE(store_.UpdateConversation(d(), "s", meta.Conversation, {.AllowServerOnlyKeys = true}));
    std::map<std::string, json::object> patches;
    for (const auto& m : meta.Messages) patches.emplace(std::string(m.key()), m.value().as_object());
    if (!patches.empty()) {
      ASSERT_TRUE(store_.UpdateMessageSupplementsServer(d(), "s", patches, true, ""));
    }
  }
  // Repair is off and the process epoch is empty, so looking at the state neither rewrites the
  // file nor changes an activity status.
  SessionUIMeta Meta() { return *store_.Read(d(), "s", "", false); }
  std::string d() const { return dir_.Path(); }

  testutil::TempDir dir_;
  MetaStore store_;
};

TEST_F(MetaEditTest, EditWithoutSupplementRollsBackToNone) {
  Seed(R"({"title":"Old"})", "{}");
  const json::object patch = Obj(R"({"title":"New","lastMessage":"hi"})");
  // midTurnSteer is stored only when it is true, so the false given here appears neither in
  // appliedSupplement nor in the file.
  auto rb = store_.ApplyEdit(d(), "s", "r1", Obj(R"({"displayText":"hi","midTurnSteer":false})"), patch, "");
  ASSERT_TRUE(rb) << rb.error().Message();
  // lastMessage had no stored value, so it is listed as missing rather than recorded as null. That
  // difference makes the rollback erase the key instead of writing null.
  EXPECT_EQ(*base::ToJSON(*rb),
            R"({"recordId":"r1","hadPreviousSupplement":false,"appliedSupplement":{"displayText":"hi"},)"
            R"("previousConversationValues":{"title":"Old"},"missingConversationKeys":["lastMessage"],)"
            R"("hadWorkspaceAliases":false})");
  EXPECT_EQ(Encode(Meta().Messages), R"({"r1":{"displayText":"hi"}})");
  ASSERT_TRUE(store_.RollbackEdit(d(), "s", &*rb, patch, ""));
  EXPECT_EQ(Encode(Meta().Messages), "{}");
  EXPECT_EQ(Encode(Meta().Conversation), R"({"title":"Old"})");
}

TEST_F(MetaEditTest, QuotaFailureGoesAndRollbackRestoresIt) {
  // r2 carries the same server-only key as r1 but is not edited, which shows that the loss of
  // turnOrigin is limited to the edited record.
  Seed("{}", R"({"r1":{"displayText":"a","quotaFailure":{"code":429},"turnOrigin":"bot"},"r2":{"turnOrigin":"bot"}})");
  auto rb = store_.ApplyEdit(d(), "s", "r1", Obj(R"({"displayText":"b"})"), {}, "");
  ASSERT_TRUE(rb) << rb.error().Message();
  EXPECT_TRUE(rb->HadPreviousSupplement);
  EXPECT_EQ(Encode(rb->AppliedSupplement), R"({"displayText":"b"})");
  EXPECT_EQ(Encode(Meta().Messages), R"({"r1":{"displayText":"b"},"r2":{"turnOrigin":"bot"}})")
      << "the edited record loses turnOrigin, the others keep theirs";
  EXPECT_TRUE(rb->MissingConversationKeys.empty());
  EXPECT_EQ(*base::ToJSON(rb->MissingConversationKeys), "[]");

  // The undo record also works after a trip through a client.
  auto back = base::FromJSON<EditMetaRollback>(*base::ToJSON(*rb));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(store_.RollbackEdit(d(), "s", &*back, {}, ""));
  EXPECT_EQ(Encode(Meta().Messages),
            R"({"r1":{"displayText":"a","quotaFailure":{"code":429}},"r2":{"turnOrigin":"bot"}})")
      << "turnOrigin does not come back";
}

TEST_F(MetaEditTest, ChangesMadeSinceTheEditAreKept) {
  // Starts with one plain supplement, so that the edit has something to replace and a full
  // rollback would be visible as displayText "a".
  Seed("{}", R"({"r1":{"displayText":"a"}})");
  auto rb = store_.ApplyEdit(
      d(), "s", "r1", Obj(R"({"displayText":"b","promptText":"p","fileBlocks":[1],"midTurnSteer":true})"), {}, "");
  ASSERT_TRUE(rb);
  // This later write makes the stored supplement differ from AppliedSupplement. RollbackEdit
  // compares the supplement as a whole, so it then leaves all of r1 in place, including the
  // promptText and fileBlocks that came from the edit.
  ASSERT_TRUE(store_.UpdateMessageSupplements(d(), "s", {{"r1", Obj(R"({"displayText":"client"})")}}, false, ""));
  ASSERT_TRUE(store_.RollbackEdit(d(), "s", &*rb, {}, ""));
  EXPECT_EQ(Encode(Meta().Messages),
            R"({"r1":{"displayText":"client","fileBlocks":[1],"midTurnSteer":true,"promptText":"p"}})");
  // Clearing compares key by key instead: promptText and fileBlocks still equal the applied values
  // and go, displayText is now "client" and stays, and midTurnSteer is not a presentation key.
  ASSERT_TRUE(store_.ClearEditPresentation(d(), "s", &*rb, ""));
  EXPECT_EQ(Encode(Meta().Messages), R"({"r1":{"displayText":"client","midTurnSteer":true}})");
}

TEST_F(MetaEditTest, ClearEditPresentationRemovesAnEmptiedSupplement) {
  auto rb = store_.ApplyEdit(d(), "s", "r1", Obj(R"({"displayText":"b","displayBlocks":[{"t":1}]})"), {}, "");
  ASSERT_TRUE(rb);
  ASSERT_TRUE(store_.ClearEditPresentation(d(), "s", &*rb, ""));
  EXPECT_EQ(Encode(Meta().Messages), "{}");
  // The record is already gone, so the second call returns success without writing.
  ASSERT_TRUE(store_.ClearEditPresentation(d(), "s", &*rb, "")) << "nothing left to clear";
  auto st = store_.ClearEditPresentation(d(), "s", nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rollback payload is required");
  st = store_.RollbackEdit(d(), "s", nullptr, {}, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "rollback payload is required");
}

TEST_F(MetaEditTest, ConversationUndoTable) {
  // One row is a full cycle: store the first JSON, apply the patch, optionally write "between",
  // then roll back. An empty "between" means nothing happens in the middle.
  struct Case {
    std::string name, stored, patch, between, after_edit, after_rollback;
  };
  // In the explicit empty binding row the patch has no workspace, yet the edit turns "" into null.
  // The rollback walks the patch's keys alone, so the null stays while the title is removed.
  const std::vector<Case> cases = {
      {"new title removed", R"({"lastMessage":"m"})", R"({"title":"T"})", "", R"({"lastMessage":"m","title":"T"})",
       R"({"lastMessage":"m"})"},
      {"title changed since stays", R"({"title":"A"})", R"({"title":"B"})", R"({"title":"C"})", R"({"title":"B"})",
       R"({"title":"C"})"},
      {"manual title survives", R"({"title":"Mine","titleSource":"manual"})", R"({"title":"Auto"})", "",
       R"({"title":"Mine","titleSource":"manual"})", R"({"title":"Mine","titleSource":"manual"})"},
      {"aliases come back", R"({"workspace":"/a","workspaceAliases":["/x","/y"]})", R"({"workspace":"/b"})", "",
       R"({"workspace":"/b"})", R"({"workspace":"/a","workspaceAliases":["/x","/y"]})"},
      {"explicit empty binding", R"({"workspace":"","workspaceBindingSchemaVersion":1})", R"({"title":"T"})", "",
       R"({"title":"T","workspace":null,"workspaceBindingSchemaVersion":1})",
       R"({"workspace":null,"workspaceBindingSchemaVersion":1})"},
      {"previous null value", R"({"pinnedAt":null})", R"({"pinnedAt":5})", "", R"({"pinnedAt":5})",
       R"({"pinnedAt":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and store per row keep one row's session "s" from leaking into the next.
    testutil::TempDir dir;
    MetaStore store;
    ASSERT_TRUE(store.Replace(dir.Path(), "s", SessionUIMeta{Obj(c.stored), {}}, ""));
    const json::object patch = Obj(c.patch);
    auto rb = store.ApplyEdit(dir.Path(), "s", "r", {}, patch, "");
    ASSERT_TRUE(rb) << rb.error().Message();
    EXPECT_EQ(Encode(store.Read(dir.Path(), "s", "", false)->Conversation), Encode(Obj(c.after_edit)));
    if (!c.between.empty()) {
      ASSERT_TRUE(store.UpdateConversation(dir.Path(), "s", Obj(c.between), {}));
    }
    // The same patch goes to both calls, because the rollback uses its values to tell whether a
    // key still holds what the edit wrote.
    ASSERT_TRUE(store.RollbackEdit(dir.Path(), "s", &*rb, patch, ""));
    EXPECT_EQ(Encode(store.Read(dir.Path(), "s", "", false)->Conversation), Encode(Obj(c.after_rollback)));
  }
}

// Covers the rules the undo relies on: an absent value equals null, 1 equals 1.0, a number never
// equals its text form, and arrays compare by content.
TEST(JSONDeepEqualTest, Cases) {
  const json::value one_int = 1, one_double = 1.0, text = "1", null_value;
  const json::value strings = json::array{"a", "b"}, strings2 = json::array{"a", "b"};
  EXPECT_TRUE(JSONDeepEqual(nullptr, &null_value));
  EXPECT_TRUE(JSONDeepEqual(&one_int, &one_double));
  EXPECT_FALSE(JSONDeepEqual(&one_int, &text));
  EXPECT_FALSE(JSONDeepEqual(&one_int, nullptr));
  EXPECT_TRUE(JSONDeepEqual(&strings, &strings2));
}

}  // namespace
}  // namespace molvek::session
