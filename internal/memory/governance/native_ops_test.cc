/*
 * Checks three layers of the memory document: merging edited text back into stored items, saving
 * and restoring that text against a loopback service, and reading or forcing sync status. The
 * merge test calls pure functions with a fixed clock, while the other two drive a signed-in local
 * store. Within those, control passes from step to step through source revisions: a save or
 * restore must name the revision the document has at that moment, so the steps can't be reordered
 * freely.
 */
#include "internal/memory/governance/native_ops.h"

#include <gtest/gtest.h>

#include "internal/base/json_record.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/sync/sync_cloud_test_util.h"
#include "internal/memory/sync_write.h"

namespace molvek::memory {
namespace {

using namespace cloudtest;

// The fixture items carry updated_at_ms 2, so a value equal to this clock shows that the merge
// rewrote the item.
constexpr double kNow = 1'700'000'000'000.0;

// Builds the item from JSON text so that extra can add raw members, even duplicate ones; extra
// must start with its own comma. The statement is escaped because it may hold line breaks, but the
// id is pasted as it is.
jsObj item(std::string_view id, std::string_view statement, std::string_view extra = "") {
  std::string quoted;
  writeJSString(quoted, statement);
  return jsParse(R"({"id":")" + std::string(id) + R"(","lineage_id":"l-)" + std::string(id) +
                 R"(","semantic_key":"k-)" + std::string(id) + R"(","kind":"preference","value":)" + quoted +
                 R"(,"statement":)" + quoted + R"(,"confidence":0.9,"observed_at_ms":1,"updated_at_ms":2)" +
                 std::string(extra) + "}")
      ->asObject();
}

// "id:statement" per item, "*" for a manual one, "~" marking a rewritten updated_at_ms.
std::string describe(const std::vector<jsObj>& items) {
  std::string out;
  for (const jsObj& o : items) {
    if (!out.empty()) out += " | ";
    const jsValue v(o);
    const bool manual = jsStr(v, "semantic_key")->starts_with("manual:");
    out += manual ? "*" : std::string(*jsStr(v, "id"));
    if (o.get("updated_at_ms")->asNumber() == kNow && !manual) out += "~";
    out += ":" + std::string(*jsStr(v, "statement"));
  }
  return out;
}

TEST(DocumentEditing, MergeKeepsUnchangedParagraphsBoundToTheirItems) {
  // Item x went stale at 5 ms, long before kNow, so it is absent from the edited texts. The merge
  // must still carry it along at the end, or an edit would silently delete something the user
  // never saw.
  const std::vector<jsObj> old = {item("a", "alpha"), item("b", "beta"), item("c", "gamma"),
                                  item("x", "gone", R"(,"kind":"state","stale_after_ms":5)")};
  // The later "kind" of x is a duplicate key: the parser keeps the last value in the first place.
  ASSERT_TRUE(isExpiredJSItem(old[3], kNow));
  EXPECT_EQ(*renderItemsFromContent(nullptr, kNow), "");
  // Unchanged paragraphs anchor their items, and what lies between two anchors is matched in
  // order. In "alpha, be, ta, gamma" the gap holds one old item, b, so "be" takes it over and "ta"
  // becomes a manual item. Moving a paragraph rewrites nothing, and a line of blanks separates
  // paragraphs just as an empty one does. Blank text drops everything, the expired x included.
  struct Row {
    std::string text, want;
  } rows[] = {
      {"alpha\n\nbeta\n\ngamma", "a:alpha | b:beta | c:gamma | x:gone"},
      {"alpha\r\n\r\n\r\nbeta\r\n \r\ngamma\r\n", "a:alpha | b:beta | c:gamma | x:gone"},
      {"beta\n\nalpha\n\ngamma", "b:beta | a:alpha | c:gamma | x:gone"},
      {"alpha\n\nbeta two\n\ngamma", "a:alpha | b~:beta two | c:gamma | x:gone"},
      {"alpha\n\ngamma", "a:alpha | c:gamma | x:gone"},
      {"alpha\n\nbeta\n\nnew one\n\ngamma", "a:alpha | b:beta | *:new one | c:gamma | x:gone"},
      // gamma deleted, a paragraph added between neighbours: it takes gamma's item
      {"alpha\n\nnew one\n\nbeta", "a:alpha | c~:new one | b:beta | x:gone"},
      {"alpha\n\nbe\n\nta\n\ngamma", "a:alpha | b~:be | *:ta | c:gamma | x:gone"},
      // a statement inside a longer paragraph is no anchor
      {"alpha beta\n\ngamma", "a~:alpha beta | c:gamma | x:gone"},
      {"=======\nalpha", "a~:=======\nalpha | x:gone"},
      {"  \n\n ", ""},
  };
  for (const Row& r : rows) {
    auto merged = mergeDocumentItems(old, r.text, kNow);
    ASSERT_TRUE(merged) << r.text;
    EXPECT_EQ(describe(*merged), r.want) << r.text;
  }
  // An item whose statement spans paragraphs takes the whole edited stretch.
  auto multi = mergeDocumentItems({item("m", "one\n\ntwo"), item("z", "zed")}, "one\n\n2\n\nzed", kNow);
  EXPECT_EQ(describe(*multi), "m~:one\n\n2 | z:zed");
  // Unchanged rendering keeps each item member for member.
  auto same = mergeDocumentItems(old, "alpha\n\nbeta\n\ngamma", kNow);
  // Comparing the serialized text also covers member order. Index 3 is the expired x, which has to
  // come back untouched although the text doesn't mention it.
  for (std::size_t i = 0; i < old.size(); ++i) EXPECT_EQ(jsText(jsValue((*same)[i])), jsText(jsValue(old[i])));

  const jsObj manual = newManualMemoryItem("  likes\t tea  \n", kNow);
  // The keys are compared as a list, so their order counts as well as their presence.
  EXPECT_EQ(manual.keys, (std::vector<std::string>{"id", "lineage_id", "semantic_key", "kind", "value", "statement",
                                                   "applicability", "confidence", "observed_at_ms", "updated_at_ms",
                                                   "stale_after_ms", "provenance"}));
  const jsValue manual_value(manual);
  // The hash is taken over the statement with its whitespace collapsed, so "  likes\t tea  \n" and
  // "likes tea" share one key.
  EXPECT_EQ(*jsStr(manual_value, "semantic_key"), "manual:" + sha256Hex("likes tea").substr(0, 24));
  EXPECT_EQ(jsText(*manual.get("provenance")), R"({"source":"owner_user","task_ids":[],"conversation_refs":[]})");

  std::string many;
  // This makes paragraphs p0 to p128, which is 129 and one too many. Cutting the text before
  // "p128" leaves 128, the largest count accepted.
  for (int i = 0; i < 129; ++i) many += "p" + std::to_string(i) + "\n\n";
  EXPECT_EQ(code(mergeDocumentItems({}, many, kNow)), "MEMORY_DOCUMENT_TOO_LARGE");
  EXPECT_EQ(mergeDocumentItems({}, many.substr(0, many.find("p128")), kNow)->size(), 128u);
}

// A signed-in local store whose peer is the loopback snapshot stub.
struct editFixture : cloudFixture {
  // The base revision has no default because a save is refused unless it names the current one. An
  // empty scope passes the scope check, while a different scope is refused.
  base::Result<DocumentSaveResult> save(std::string text, std::string base, bool allow_empty = false,
                                        std::string scope = "") {
    return SaveDocument(m, base::Background(),
                        {.ScopeBinding = std::move(scope), .BaseSourceRevision = std::move(base),
                         .Text = std::move(text), .AllowEmpty = allow_empty});
  }
  // Loads afresh on each call, so the result reflects the latest save or restore.
  std::string source() { return LoadRenderedDocument(m, "", false)->source_revision; }
};

TEST(DocumentEditing, SaveThenRestoreAgainstTheStub) {
  editFixture fx;
  // An empty store is no error: it yields empty text and a revision that the first save can build
  // on.
  auto empty = LoadRenderedDocument(fx.m, "", true);
  ASSERT_EQ(code(empty), "");
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->scope_id, kScope);

  auto first = fx.save("Prefers tea\n\nUses vim", empty->source_revision);
  ASSERT_EQ(code(first), "");
  EXPECT_EQ(first->text, "Prefers tea\n\nUses vim");
  EXPECT_FALSE(first->restored);
  // This second save gives the restore further down a previous version to return to.
  auto second = fx.save("Prefers coffee\n\nUses vim", first->source_revision);
  ASSERT_EQ(code(second), "");
  EXPECT_TRUE(second->can_restore_previous);
  // The service already holds the new text when the save returns, so pushing is part of saving.
  EXPECT_NE(fx.cloud.state().at("files").as_object().at(std::string(kItemsObjectID)).as_string().find("coffee"),
            std::string::npos);

  // Each row must be refused and leave the document alone, which is why they can share one base
  // revision. The row "nothing changes" differs from the stored text only in blank lines. The long
  // text is a single paragraph, so its length and not the paragraph count gets it refused.
  struct Row {
    std::string name, text, base, scope, want;
    bool allow_empty = false;
  } rows[] = {
      {"stale base", "x", first->source_revision, "", "MEMORY_DOCUMENT_CONFLICT"},
      {"empty needs consent", " \n ", second->source_revision, "", "MEMORY_DOCUMENT_EMPTY_CONFIRMATION_REQUIRED"},
      {"conflict marker", "a\n>>>>>>> Latest saved version\nb", second->source_revision, "",
       "MEMORY_DOCUMENT_UNRESOLVED_CONFLICT"},
      {"another scope", "x", second->source_revision, "scope-b", "MEMORY_SCOPE_CHANGED"},
      {"nothing changes", "Prefers coffee\n\n\n\nUses vim", second->source_revision, "", "MEMORY_DOCUMENT_CONFLICT"},
      {"too long", std::string(64001, 'x'), second->source_revision, "", "MEMORY_DOCUMENT_TOO_LARGE"},
  };
  for (const Row& r : rows) EXPECT_EQ(code(fx.save(r.text, r.base, r.allow_empty, r.scope)), r.want) << r.name;
  EXPECT_EQ(LoadRenderedDocument(fx.m, "", false)->text, "Prefers coffee\n\nUses vim");

  // A restore is bound to the current revision in the same way as a save.
  EXPECT_EQ(code(RestorePreviousDocument(fx.m, base::Background(), {.ScopeBinding = "", .BaseSourceRevision = "x"})),
            "MEMORY_DOCUMENT_CONFLICT");
  auto restored = RestorePreviousDocument(fx.m, base::Background(), {.ScopeBinding = "", .BaseSourceRevision = fx.source()});
  ASSERT_EQ(code(restored), "");
  EXPECT_TRUE(restored->restored);
  EXPECT_EQ(restored->text, "Prefers tea\n\nUses vim");

  // A sign-in to another account while the save waits for its lease: nothing is written.
  const std::string before = fx.source();
  fx.auth->onToken = [](CloudAuthSnapshot& s) { s.PersonalMemoryScopeID = "someone-else"; };
  EXPECT_NE(code(fx.save("Hijacked", before)), "");
  // The hook has to go first, since another token request would switch the account again after the
  // scope is put back.
  fx.auth->onToken = nullptr;
  fx.auth->edit([](CloudAuthSnapshot& s) { s.PersonalMemoryScopeID = std::string(kScope); });
  EXPECT_EQ(LoadRenderedDocument(fx.m, "", false)->text, "Prefers tea\n\nUses vim");

  // With consent given, emptying the document deletes the items file from the service instead of
  // storing an empty one.
  auto emptied = fx.save("", fx.source(), true);
  ASSERT_EQ(code(emptied), "");
  EXPECT_EQ(emptied->text, "");
  EXPECT_FALSE(fx.cloud.state().at("files").as_object().contains(std::string(kItemsObjectID)));
}

TEST(SyncStatus, StatusAndSynchronizeNow) {
  editFixture fx;
  ASSERT_EQ(code(fx.save("Prefers tea", fx.source())), "");
  auto status = LoadSyncStatus(fx.m, "");
  ASSERT_EQ(code(status), "");
  // The whole JSON text is compared, so member order and the explicit nulls are fixed too. The
  // local revision is spliced in from the status itself.
  EXPECT_EQ(*base::ToJSON(*status),
            R"({"scope_id":"scope-a","authenticated":true,"state":"synced","pending":0,"local_revision":")" +
                status->local_revision + R"(","remote_revision":null,"error":null})");
  // Replaces the service's content as another device might. The changed local revision below shows
  // that the synchronization took it in.
  fx.cloud.setState({{"files", {{"notes", "from elsewhere"}}}, {"generation", 9}});
  auto now = SynchronizeNow(fx.m, base::Background(), "");
  ASSERT_EQ(code(now), "");
  EXPECT_EQ(now->state, "synced");
  EXPECT_NE(now->local_revision, status->local_revision);

  // Signed out: the stored status, and no request reaches the service.
  fx.auth->edit([](CloudAuthSnapshot& s) { s.Authenticated = false; });
  // The earlier save and synchronization have already logged requests, so only an unchanged count
  // proves that this call sent none.
  const std::size_t requests = fx.cloud.log().size();
  auto offline = SynchronizeNow(fx.m, base::Background(), "");
  ASSERT_EQ(code(offline), "");
  EXPECT_FALSE(offline->authenticated);
  EXPECT_EQ(offline->state, "synced");  // the switch alone decides "paused"
  EXPECT_EQ(fx.cloud.log().size(), requests);
  EXPECT_EQ(code(LoadSyncStatus(fx.m, "scope-b")), "MEMORY_SCOPE_CHANGED");

  // The form of the id is checked before it is matched. A malformed one is an invalid control,
  // while a fresh UUID is well formed but belongs to no change stored here.
  EXPECT_EQ(code(RetryControlledCleanup(fx.m, base::Background(), "", "not-a-uuid")), "MEMORY_INVALID_CONTROL");
  EXPECT_EQ(code(RetryControlledCleanup(fx.m, base::Background(), "", newUUID())), "MEMORY_OPERATION_SUPERSEDED");
}

}  // namespace
}  // namespace molvek::memory
