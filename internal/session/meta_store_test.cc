/*
 * Runs MetaStore against real files in a temporary folder and checks both the values it returns
 * and the bytes it leaves on disk. Many tests plant a file by hand, call the store, then read back
 * through the store, through raw file text or through a folder listing, since an unwanted write,
 * backup or temporary file shows only there. Merge, repair, key protection and listing rules are
 * covered by small JSON cases compared in encoded form. The last two tests bring in threads: one
 * steps a fake clock through the rename delays, the other lets several writers change one file at
 * once.
 */
#include "internal/session/meta_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/time.h"
#include "internal/session/meta_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

namespace json = boost::json;

using testing::Encode;
using testing::Obj;

// Gives each test its own folder, clock and store, so file names such as s1.meta.json can be
// reused without one test seeing another's files.
class MetaStoreTest : public ::testing::Test {
 protected:
  std::string FileText(std::string_view id = "s1") { return dir_.ReadFile(std::string(id) + ".meta.json"); }
  bool FileExists(std::string_view id = "s1") { return *base::Exists(dir_.Join(std::string(id) + ".meta.json")); }
  // Lists the raw entries of the folder, so leftovers such as temporary files and backups show up
  // beside the meta files.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    const auto entries = base::ReadDir(dir_.Path());
    for (const auto& e : *entries) out.push_back(e.name);
    return out;
  }

  // The order of these three members matters: store_ keeps a pointer to clock_, so the clock has
  // to be built before the store and destroyed after it.
  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  MetaStore store_{{.Clock = &clock_}};
};

// A meta with nothing in it still writes both maps, and the text ends at the closing brace without
// a newline.
constexpr std::string_view kEmptyFile = "{\n  \"conversation\": {},\n  \"messages\": {}\n}";

// Reading a missing file, even with repair on, must not create it, while pruning writes the file
// even though there is nothing to prune.
TEST_F(MetaStoreTest, MissingFileReadsEmptyAndPruneCreatesIt) {
  auto meta = store_.Read(dir_.Path(), "s1", "", true);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_TRUE(meta->Conversation.empty());
  EXPECT_TRUE(meta->Messages.empty());
  EXPECT_FALSE(FileExists());
  EXPECT_FALSE(*store_.Exists(dir_.Path(), "s1"));
  ASSERT_TRUE(store_.PruneMessageSupplements(dir_.Path(), "s1", {}, ""));
  EXPECT_EQ(FileText(), kEmptyFile);
  EXPECT_TRUE(*store_.Exists(dir_.Path(), "s1"));
}

TEST_F(MetaStoreTest, FileFormIsByteExact) {
  // Planted directly, because the store itself would not write unsorted keys, 2.50 or raw angle
  // brackets. The write that follows must bring the whole file into the standard form, not just
  // the patched key.
  dir_.WriteFile(
      "s1.meta.json",
      R"({"messages":{"r2":{"b":1,"a":2.50}},"conversation":{"z":3,"big":1e21,"tiny":1e-7,"small":0.000001,)"
      R"("nested":{"y":[1,{"d":true,"c":null}],"x":"<a&b>"},"sep":"a\u2028b","extra":12345678901234567890}})");
  auto meta = store_.UpdateConversation(dir_.Path(), "s1", Obj(R"({"count":7})"), {});
  ASSERT_TRUE(meta) << meta.error().Message();
  // Numbers read from the file are doubles, so 12345678901234567890 comes back as
  // 12345678901234567000, its shortest digits padded with zeros. Exponents begin at 1e+21 for
  // large values and at 1e-7 for small ones, while 0.000001 stays plain. Keys are sorted at each
  // level, but array items keep their order. Changing any of this would alter files that are
  // already stored.
  EXPECT_EQ(FileText(),
            "{\n"
            "  \"conversation\": {\n"
            "    \"big\": 1e+21,\n"
            "    \"count\": 7,\n"
            "    \"extra\": 12345678901234567000,\n"
            "    \"nested\": {\n"
            "      \"x\": \"\\u003ca\\u0026b\\u003e\",\n"
            "      \"y\": [\n"
            "        1,\n"
            "        {\n"
            "          \"c\": null,\n"
            "          \"d\": true\n"
            "        }\n"
            "      ]\n"
            "    },\n"
            "    \"sep\": \"a\\u2028b\",\n"
            "    \"small\": 0.000001,\n"
            "    \"tiny\": 1e-7,\n"
            "    \"z\": 3\n"
            "  },\n"
            "  \"messages\": {\n"
            "    \"r2\": {\n"
            "      \"a\": 2.5,\n"
            "      \"b\": 1\n"
            "    }\n"
            "  }\n"
            "}");
  // The single name also shows that no backup was made: rewriting a sound file leaves no .corrupt
  // copy.
  const auto names = Names();
  EXPECT_EQ(names, std::vector<std::string>{"s1.meta.json"}) << "no temporary file is left";
  auto info = base::Stat(dir_.Join("s1.meta.json"));
  EXPECT_EQ(info->Perm(), 0600u);
}

TEST_F(MetaStoreTest, RepairKeepsTheLeadingObjectAndABackup) {
  struct Case {
    std::string name, content, conversation;
  };
  // The title in the first case holds an escaped quote followed by braces, so counting braces
  // without tracking strings would cut the object short. An empty or blank file counts as damaged,
  // unlike a missing one. In the last case the leading object closes properly but does not decode,
  // because a supplement is the number 1, so the conversation is given up too and the result is an
  // empty meta.
  const std::vector<Case> cases = {
      {"trailing object", R"({"conversation":{"title":"T \"}{\" x"},"messages":{}}{"conversation":{}})",
       R"({"title":"T \"}{\" x"})"},
      {"trailing garbage", "  \n{\"conversation\":{\"a\":1}} trailing", R"({"a":1E0})"},
      {"empty", "", "{}"},
      {"white space", " \t\r\n", "{}"},
      {"not an object", "[1,2]", "{}"},
      {"unclosed", R"({"conversation":{"a":1})", "{}"},
      {"messages not objects", R"({"conversation":{"a":1},"messages":{"r":1}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still during the loop, so each case gets the same backup name; a folder per
    // case keeps the backups apart.
    testutil::TempDir dir;
    MetaStore store({.Clock = &clock_});
    dir.WriteFile("s1.meta.json", c.content);
    // Without repair the read must fail and leave the bytes alone, which is also what lets the
    // repairing read below start from the same damage.
    auto plain = store.Read(dir.Path(), "s1", "", false);
    ASSERT_FALSE(plain) << "a damaged file does not read without repair";
    EXPECT_EQ(dir.ReadFile("s1.meta.json"), c.content);
    auto repaired = store.Read(dir.Path(), "s1", "", true);
    ASSERT_TRUE(repaired) << repaired.error().Message();
    EXPECT_EQ(Encode(repaired->Conversation), Encode(Obj(c.conversation)));
    const std::string backup = base::Sprintf("s1.meta.json.corrupt-%d", base::UnixMilli(clock_.Now()));
    EXPECT_EQ(dir.ReadFile(backup), c.content);
    // Reading with repair off proves that the repaired form reached the disk and was not just
    // returned.
    auto again = store.Read(dir.Path(), "s1", "", false);
    ASSERT_TRUE(again) << "the repaired file is sound";
    EXPECT_EQ(Encode(again->Conversation), Encode(Obj(c.conversation)));
  }
}

// Covers how strings hide braces. In the second case the two backslashes are one escaped
// backslash, so the next quote ends the string and the brace after it closes the object. In the
// third the backslash escapes the quote, so the string goes on and the first brace is plain text.
TEST(ExtractLeadingJSONObjectTest, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(  {"a":{"b":"}"}} rest)", R"({"a":{"b":"}"}})"},
      {R"({"a":"\\"}x)", R"({"a":"\\"})"},
      {R"({"a":"\"}"})", R"({"a":"\"}"})"},
      {"x{}", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    auto got = ExtractLeadingJSONObject(in);
    // The result is a view into the input, so it is copied into a string before being compared.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << in;
  }
}

// A running activity is trusted only when its epoch matches the reader's. The file says e1, so a
// reader in e2 sees it as failed; an empty epoch turns the comparison off.
TEST_F(MetaStoreTest, RunningActivityOfAnotherProcessReadsAsFailed) {
  dir_.WriteFile("s1.meta.json", R"({"conversation":{"latestActivity":{"status":"running","processEpoch":"e1"}}})");
  auto status = [&](std::string_view epoch) {
    auto m = store_.Read(dir_.Path(), "s1", epoch, false);
    return std::string(m->Conversation.at("latestActivity").at("status").as_string());
  };
  EXPECT_EQ(status(""), "running");
  EXPECT_EQ(status("e1"), "running");
  EXPECT_EQ(status("e2"), "failed");
}

TEST_F(MetaStoreTest, ServerOnlyKeysSurviveReplaceAndClientWrites) {
  const std::string d = dir_.Path();
  // The session does not exist yet, so there is no stored session_kind to keep, and the client's
  // value is dropped instead of being taken as the first one.
  ASSERT_TRUE(store_.Replace(d, "s1", SessionUIMeta{Obj(R"({"session_kind":"channel","title":"a"})"), {}}, ""));
  EXPECT_EQ(Encode(store_.Read(d, "s1", "", false)->Conversation), R"({"title":"a"})");

  ASSERT_TRUE(store_.UpdateConversation(d, "s1", Obj(R"({"session_kind":"finding","bot_channel":{"chat_id":"c"}})"),
                                        {.AllowServerOnlyKeys = true}));
  ASSERT_TRUE(store_.UpdateMessageSupplementsServer(
      d, "s1", {{"r1", Obj(R"({"turnOrigin":"bot"})")}, {"r2", Obj(R"({"turnOrigin":"bot"})")}}, true, ""));
  // A client patch can neither change a server-only key nor add one. The final check shows both:
  // session_kind is still finding, and origin_trust is absent, although a replace would have kept
  // it had it been stored.
  ASSERT_TRUE(store_.UpdateConversation(d, "s1", Obj(R"({"session_kind":"x","origin_trust":"trusted_owner"})"), {}));
  ASSERT_TRUE(store_.UpdateMessageSupplements(
      d, "s1", {{"r1", Obj(R"({"turnOrigin":"user","displayText":"hi"})")}, {"r3", Obj(R"({"turnOrigin":"user"})")}},
      false, ""));
  // The client's full replace leaves r2 out and tries to change the rest.
  ASSERT_TRUE(store_.Replace(
      d, "s1",
      SessionUIMeta{Obj(R"({"title":"b","bot_channel":null})"), Obj(R"({"r1":{"turnOrigin":"x"},"r3":{"k":1}})")}, ""));
  auto m = store_.Read(d, "s1", "", false);
  EXPECT_EQ(Encode(m->Conversation), R"({"bot_channel":{"chat_id":"c"},"session_kind":"finding","title":"b"})");
  // Protection follows the records the client sends. r1 gets its stored turnOrigin back but loses
  // displayText, which the replace left out; r2 is gone altogether, although it held a server-only
  // key.
  EXPECT_EQ(Encode(m->Messages), R"({"r1":{"turnOrigin":"bot"},"r3":{"k":1}})");
}

// The stored state is put in place with Replace, so a case must not use server-only keys in it:
// they would be dropped before the patch is tried.
TEST_F(MetaStoreTest, UpdateConversationMergeRules) {
  struct Case {
    std::string name, stored, patch;
    UpdateConversationOptions options;
    std::string want;
  };
  // The option-free cases show that titleSource manual blocks an automatic title even when no
  // title is stored, and that aliases belong to one workspace value: a different workspace without
  // its own aliases removes them. With RetainExplicitEmptyWorkspace, an explicit empty binding
  // beats the patch and is normalised, so a version "1" with blank text becomes 1 and null even if
  // the patch touches only the title. A blank workspace in the patch never erases a stored one,
  // and blankness is judged on trimmed text while " /w " is stored as given.
  const std::vector<Case> cases = {
      {"manual title kept",
       R"({"title":"Mine","titleSource":"manual"})",
       R"({"title":"Auto","titleSource":"auto"})",
       {},
       R"({"title":"Mine","titleSource":"manual"})"},
      {"manual title replaced by a manual one",
       R"({"title":"Mine","titleSource":"manual"})",
       R"({"title":"New","titleSource":"manual"})",
       {},
       R"({"title":"New","titleSource":"manual"})"},
      {"manual without title", R"({"titleSource":"manual"})", R"({"title":"Auto"})", {}, R"({"titleSource":"manual"})"},
      {"null is stored",
       R"({"title":"a","pinnedAt":5})",
       R"({"pinnedAt":null})",
       {},
       R"({"pinnedAt":null,"title":"a"})"},
      {"changed workspace drops aliases",
       R"({"workspace":"/a","workspaceAliases":["/x"]})",
       R"({"workspace":"/b"})",
       {},
       R"({"workspace":"/b"})"},
      {"same workspace keeps aliases",
       R"({"workspace":"/a","workspaceAliases":["/x"]})",
       R"({"workspace":"/a"})",
       {},
       R"({"workspace":"/a","workspaceAliases":["/x"]})"},
      {"new aliases with the workspace",
       R"({"workspace":"/a","workspaceAliases":["/x"]})",
       R"({"workspace":"/b","workspaceAliases":["/y"]})",
       {},
       R"({"workspace":"/b","workspaceAliases":["/y"]})"},
      {"explicit empty binding wins",
       R"({"workspace":"","workspaceBindingSchemaVersion":1})",
       R"({"workspace":"/run"})",
       {.RetainExplicitEmptyWorkspace = true},
       R"({"workspace":null,"workspaceBindingSchemaVersion":1})"},
      {"explicit empty binding as text",
       R"({"workspace":"  ","workspaceBindingSchemaVersion":"1"})",
       R"({"title":"t"})",
       {.RetainExplicitEmptyWorkspace = true},
       R"({"title":"t","workspace":null,"workspaceBindingSchemaVersion":1})"},
      {"blank capture keeps the stored workspace",
       R"({"workspace":"/a","workspaceAliases":["/x"]})",
       R"({"workspace":"  "})",
       {.RetainExplicitEmptyWorkspace = true},
       R"({"workspace":"/a","workspaceAliases":["/x"]})"},
      {"blank capture without a stored workspace",
       R"({"title":"t"})",
       R"({"workspace":""})",
       {.RetainExplicitEmptyWorkspace = true},
       R"({"title":"t"})"},
      {"capture stored untrimmed",
       R"({})",
       R"({"workspace":" /w "})",
       {.RetainExplicitEmptyWorkspace = true},
       R"({"workspace":" /w "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    MetaStore store;
    ASSERT_TRUE(store.Replace(dir.Path(), "s", SessionUIMeta{Obj(c.stored), {}}, ""));
    auto m = store.UpdateConversation(dir.Path(), "s", Obj(c.patch), c.options);
    ASSERT_TRUE(m) << m.error().Message();
    // The returned meta and the file are both compared, so a caller may use the result without
    // reading again.
    EXPECT_EQ(Encode(m->Conversation), Encode(Obj(c.want)));
    EXPECT_EQ(Encode(store.Read(dir.Path(), "s", "", false)->Conversation), Encode(Obj(c.want)));
  }
}

TEST_F(MetaStoreTest, SupplementPatches) {
  const std::string d = dir_.Path();
  ASSERT_TRUE(store_.UpdateMessageSupplements(d, "s1", {{"r1", Obj(R"({"a":1})")}}, false, ""));
  EXPECT_FALSE(FileExists()) << "without create-if-missing a session without meta stays so";
  // Even with create_if_missing set, a patch map with nothing but blank ids must not bring a file
  // into being.
  ASSERT_TRUE(store_.UpdateMessageSupplements(d, "s1", {{" ", Obj(R"({"a":1})")}, {"", Obj("{}")}}, true, ""));
  EXPECT_FALSE(FileExists()) << "blank record ids change nothing";
  // A midTurnSteer of false is not kept, so r1 ends up with just a and b, while the true on r2
  // stays.
  ASSERT_TRUE(store_.UpdateMessageSupplements(
      d, "s1", {{"r1", Obj(R"({"midTurnSteer":false,"a":1})")}, {"r2", Obj(R"({"midTurnSteer":true})")}}, true, ""));
  ASSERT_TRUE(store_.UpdateMessageSupplements(d, "s1", {{"r1", Obj(R"({"b":2})")}}, false, ""));
  EXPECT_EQ(Encode(store_.Read(d, "s1", "", false)->Messages), R"({"r1":{"a":1,"b":2},"r2":{"midTurnSteer":true}})");
  // Valid ids that match no supplement, here the empty one and "gone", add no entries.
  ASSERT_TRUE(store_.PruneMessageSupplements(d, "s1", {"r2", "", "gone"}, ""));
  EXPECT_EQ(Encode(store_.Read(d, "s1", "", false)->Messages), R"({"r2":{"midTurnSteer":true}})");
}

TEST_F(MetaStoreTest, ClearServerOnlyMessageKeysWritesOnlyOnChange) {
  const std::string d = dir_.Path();
  ASSERT_TRUE(store_.UpdateMessageSupplementsServer(
      d, "s1", {{"r1", Obj(R"({"turnOrigin":"bot","displayText":"x"})")}, {"r2", Obj(R"({"turnOrigin":"bot"})")}}, true,
      ""));
  ASSERT_TRUE(store_.ClearServerOnlyMessageKeys(d, "s1", {"r1", "missing"}));
  EXPECT_EQ(Encode(store_.Read(d, "s1", "", false)->Messages),
            R"({"r1":{"displayText":"x"},"r2":{"turnOrigin":"bot"}})");
  // Compact text without a conversation is used as a marker: any write by the store would indent
  // it and add the missing map, so unchanged bytes mean no write took place.
  dir_.WriteFile("s1.meta.json", R"({"messages":{"r1":{}}})");
  ASSERT_TRUE(store_.ClearServerOnlyMessageKeys(d, "s1", {"r1"}));
  EXPECT_EQ(FileText(), R"({"messages":{"r1":{}}})") << "nothing removed, nothing written";
}

TEST_F(MetaStoreTest, DeleteAndDeleteKeepingServerOnlyKeys) {
  const std::string d = dir_.Path();
  // Deleting a session that has no meta counts as success; a directory in the file's place is an
  // error that names the path.
  EXPECT_TRUE(store_.Delete(d, "none"));
  dir_.Mkdir("dir.meta.json");
  auto st = store_.Delete(d, "dir");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "remove " + dir_.Join("dir.meta.json") + ": is a directory");

  ASSERT_TRUE(store_.UpdateConversation(d, "s1", Obj(R"({"bot_channel":{"chat_id":"c"},"title":"t"})"),
                                        {.AllowServerOnlyKeys = true}));
  ASSERT_TRUE(store_.UpdateMessageSupplementsServer(
      d, "s1", {{"r1", Obj(R"({"turnOrigin":"bot","displayText":"x"})")}, {"r2", Obj(R"({"displayText":"y"})")}}, true,
      ""));
  // The title, r1's displayText and the whole of r2 go, since r2 would be left with no keys.
  ASSERT_TRUE(store_.DeleteKeepingServerOnlyKeys(d, "s1"));
  EXPECT_EQ(FileText(),
            "{\n  \"conversation\": {\n    \"bot_channel\": {\n      \"chat_id\": \"c\"\n    }\n  },\n"
            "  \"messages\": {\n    \"r1\": {\n      \"turnOrigin\": \"bot\"\n    }\n  }\n}");

  ASSERT_TRUE(store_.UpdateConversation(d, "s2", Obj(R"({"title":"t"})"), {}));
  // With no server-only key left to hold, the file is removed instead of being written as an empty
  // meta.
  ASSERT_TRUE(store_.DeleteKeepingServerOnlyKeys(d, "s2"));
  EXPECT_FALSE(FileExists("s2"));
}

// Shows what counts as tracked. A blank title, a createdAt of 0 and an empty creatorMode do not,
// nor do supplements alone, but enterpriseKnowledgeEnabled counts even when false. The backup and
// temporary names do not end in .meta.json and so are passed over, as is the directory that does.
TEST_F(MetaStoreTest, ListsTrackedSessionsOnly) {
  const std::string d = dir_.Path();
  dir_.WriteFile("a.meta.json", R"({"conversation":{"title":"A"}})");
  dir_.WriteFile("b.meta.json", R"({"messages":{"r":{"displayText":"x"}}})");
  dir_.WriteFile("c.meta.json", R"({"conversation":{"other":"x","title":"  "}})");
  dir_.WriteFile("d.meta.json", R"({"conversation":{"deletionState":"cleanup_pending"}})");
  dir_.WriteFile("e.meta.json", R"({"conversation":{"enterpriseKnowledgeEnabled":false}})");
  dir_.WriteFile("f.meta.json", R"({"conversation":{"createdAt":0,"creatorMode":""}})");
  dir_.WriteFile("g.meta.json", R"({"conversation":{"updatedAt":5}})");
  dir_.WriteFile("a.meta.json.corrupt-1", R"({"conversation":{"title":"A"}})");
  dir_.WriteFile("a.meta.json.1.2.abc.tmp", R"({"conversation":{"title":"A"}})");
  dir_.Mkdir("h.meta.json");
  auto list = store_.List(d, "");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& e : *list) ids.push_back(e.SessionID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "e", "g"}));
  auto entry = base::ToJSON((*list)[0]);
  EXPECT_EQ(*entry, R"({"sessionId":"a","meta":{"conversation":{"title":"A"},"messages":{}}})");
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(store_.List(dir_.Join("missing"), "")->empty());
}

TEST_F(MetaStoreTest, RenameIsRetriedWithGrowingDelays) {
  // Five failures let the sixth and last attempt succeed; six use up every attempt.
  for (const int failures : {5, 6}) {
    SCOPED_TRACE(failures);
    testutil::TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    int attempts = 0;
    MetaStore store({.Clock = &clock_, .Rename = [&](const std::string& from, const std::string& to) -> base::Status {
                       // The rename runs on the writer thread while the test thread waits on
                       // attempts, so the counter is changed under the mutex.
                       std::lock_guard lock(mu);
                       ++attempts;
                       cv.notify_all();
                       if (attempts <= failures) return base::Unexpected(base::Error("rename busy"));
                       return base::Rename(from, to);
                     }});
    const auto start = clock_.SteadyNow();
    base::Status result;
    // Declared after everything the thread uses, so leaving the scope joins it before those
    // objects are destroyed. result is read only after the join, which makes the unlocked read
    // valid.
    std::jthread writer([&] { result = store.PruneMessageSupplements(dir.Path(), "s1", {}, ""); });
    for (std::size_t k = 0; k < kMetaRenameRetryDelays.size(); ++k) {
      {
        // Attempt k+1 was made, so whoever sleeps now sleeps after it.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return attempts >= static_cast<int>(k) + 1; });
      }
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      // Advances by exactly one delay. If the store slept longer than the table says, the next
      // attempt would not come and the wait above would not end.
      clock_.Advance(kMetaRenameRetryDelays[k]);
    }
    writer.join();
    // The delays add up to 16 + 32 + 64 + 128 + 256 = 496 ms. Both rounds share the clock, so the
    // time is measured from this round's start.
    EXPECT_EQ(clock_.SteadyNow() - start, std::chrono::milliseconds(496));
    EXPECT_EQ(attempts, 6);
    std::vector<std::string> names;
    const auto entries = base::ReadDir(dir.Path());
    for (const auto& e : *entries) names.push_back(e.name);
    if (failures == 5) {
      ASSERT_TRUE(result) << result.error().Message();
      EXPECT_EQ(names, std::vector<std::string>{"s1.meta.json"});
    } else {
      ASSERT_FALSE(result);
      // The caller gets the rename's own error, without added text.
      EXPECT_EQ(result.error().Message(), "rename busy");
      EXPECT_TRUE(names.empty()) << "the temporary file is removed";
    }
  }
}

// Each thread adds its own record id and its own conversation key, so an update lost between
// another writer's read and its write would leave fewer than eight entries in one of the maps.
TEST_F(MetaStoreTest, ConcurrentPatchesOfOneFileAreAllKept) {
  constexpr int kThreads = 8;
  {
    // The inner block ends by destroying the vector, which joins the threads before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([this, i] {
        const std::string id = "r" + std::to_string(i);
        EXPECT_TRUE(store_.UpdateMessageSupplements(dir_.Path(), "s1", {{id, Obj(R"({"a":1})")}}, true, ""));
        EXPECT_TRUE(store_.UpdateConversation(dir_.Path(), "s1", json::object{{"k" + std::to_string(i), i}}, {}));
      });
    }
  }
  auto m = store_.Read(dir_.Path(), "s1", "", false);
  EXPECT_EQ(m->Messages.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(m->Conversation.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace molvek::session
