/*
 * Exercises the conversation services, the artifact clean-up, the folder check and the route
 * encoder. The fixture runs a manager over its own temporary data folder, and the tests compare
 * what its calls return with the files found on disk afterwards. Some meta is written straight
 * through the manager's meta store with default options, which stands for a client's update as
 * opposed to the server's patch. The path and encoder tests need no manager.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/session/artifacts.h"
#include "internal/session/conversation_route.h"
#include "internal/session/manager.h"
#include "internal/session/meta_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using testing::Encode;
using testing::Obj;

// Each test gets a fresh data folder and manager, so session ids such as "s1" can be used again
// without one test seeing another's files.
class ConversationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the manager is made, so that an images folder set in the surrounding
    // environment cannot influence the results.
    unsetenv("MOLVEK_IMAGES_DIR");
    mgr_ = NewManager({.DataDir = dir_.Path()});
    sessions_ = mgr_->ResolveSessionsDir("");
  }
  // Declared before mgr_, and so destroyed after it: the fixture lets go of its manager while the
  // folder still exists.
  testutil::TempDir dir_;
  std::shared_ptr<Manager> mgr_;
  std::string sessions_;
};

TEST_F(ConversationRoutesTest, LookupPatchAndServerOnlyKeys) {
  EXPECT_FALSE(mgr_->LookupSessionConversation("", "  "));
  // A session that has no meta yet is found with an empty conversation, unlike the blank id above,
  // which gives nullopt.
  auto empty = mgr_->LookupSessionConversation("", "s1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The value_or fallback is the answer that fails the expectation, so an error from Exists cannot
  // pass for the wanted result. The same holds for the other Exists checks.
  EXPECT_FALSE(base::Exists(MetaFilePath(sessions_, "s1")).value_or(true));

  // The padded id must reach the same file as "s1", which the next two reads confirm.
  ASSERT_TRUE(mgr_->PatchSessionConversation("", " s1 ", Obj(R"({"session_kind":"channel","bot_id":"b"})")));
  EXPECT_TRUE(base::Exists(MetaFilePath(sessions_, "s1")).value_or(false));
  auto conv = mgr_->LookupSessionConversation("", "s1");
  ASSERT_TRUE(conv);
  EXPECT_EQ(Encode(*conv), R"({"bot_id":"b","session_kind":"channel"})");

  // A client's conversation update cannot set it.
  ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(sessions_, "s2", Obj(R"({"session_kind":"channel","x":1})"), {}));
  auto client = mgr_->LookupSessionConversation("", "s2");
  ASSERT_TRUE(client);
  // The update as a whole succeeds; just the server-only key is left out.
  EXPECT_FALSE(client->contains("session_kind"));

  // Nothing to do: success without a file.
  ASSERT_TRUE(mgr_->PatchSessionConversation("", "s3", {}));
  ASSERT_TRUE(mgr_->PatchSessionConversation("", " ", Obj(R"({"a":1})")));
  EXPECT_FALSE(base::Exists(MetaFilePath(sessions_, "s3")).value_or(true));

  // A damaged meta is neither read nor repaired by the lookup.
  ASSERT_TRUE(base::MkdirAll(sessions_));
  // The text after the closing brace makes the file invalid JSON although the object itself is
  // well formed. The lookup must give nullopt here, not the empty conversation of a missing file.
  ASSERT_TRUE(base::WriteFile(MetaFilePath(sessions_, "bad"), "{\"conversation\":{}} trailing"));
  EXPECT_FALSE(mgr_->LookupSessionConversation("", "bad"));
  EXPECT_FALSE(mgr_->AllowsBotMemoryWrite("", "bad"));
}

TEST_F(ConversationRoutesTest, BotMemoryWrite) {
  // No meta means nothing forbids the write, whereas a blank id names no session and is refused.
  EXPECT_TRUE(mgr_->AllowsBotMemoryWrite("", "none-yet"));
  EXPECT_FALSE(mgr_->AllowsBotMemoryWrite("", " "));
  // An empty list, null and a filled list must all refuse, since the key's presence is what
  // counts.
  for (std::string_view v : {"[]", "null", "[\"/k\"]"}) {
    ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(
        sessions_, "k", Obj(std::string(R"({"localKnowledgeDirs":)") + std::string(v) + "}"), {}));
    EXPECT_FALSE(mgr_->AllowsBotMemoryWrite("", "k")) << v;
  }
  ASSERT_TRUE(mgr_->MetaStore()->UpdateConversation(sessions_, "free", Obj(R"({"title":"t"})"), {}));
  EXPECT_TRUE(mgr_->AllowsBotMemoryWrite("", "free"));
}

TEST_F(ConversationRoutesTest, CleanupReportsPerItem) {
  auto empty = mgr_->CleanupSessionArtifacts({});
  EXPECT_TRUE(empty.OK);
  // With no failures the list is still written, as [], so a reader of the result finds the key
  // either way.
  EXPECT_EQ(*base::ToJSON(empty), R"({"ok":true,"failures":[]})");

  ASSERT_TRUE(mgr_->RecapStore().Write(sessions_, "s1", {.Text = "t"}, nullptr));
  ASSERT_TRUE(mgr_->RecapStore().Write(sessions_, "s2", {.Text = "t"}, nullptr));
  // Recaps stay when their removal is not asked for.
  EXPECT_TRUE(mgr_->CleanupSessionArtifacts({.SessionIDs = {"s1"}}).OK);
  EXPECT_TRUE(base::Exists(RecapFilePath(sessions_, "s1")).value_or(false));

  // The workspace, reached through a link, holds the copies of " s1 " under the trimmed id.
  const std::string ws = dir_.Path() + "/ws";
  // The folder name is the digest of the trimmed id. The target below passes " s1 ", so its copies
  // are found only if the id is trimmed before hashing.
  const std::string copies = ws + "/.molvek/tmp/chat-attachments/" + SHA256Hex("s1");
  ASSERT_TRUE(base::MkdirAll(copies));
  ASSERT_TRUE(base::WriteFile(copies + "/a.png", "x"));
  ASSERT_EQ(::symlink(ws.c_str(), (dir_.Path() + "/link").c_str()), 0);
  // A recap path that is a non-empty folder fails its removal; the later items still run.
  ASSERT_TRUE(base::MkdirAll(RecapFilePath(sessions_, "blocked") + "/x"));

  // "blocked" comes first so that its failure shows the loop carrying on to " s2 ". The empty id,
  // the blank workspace, the blank session and the missing workspace have nothing to remove and
  // must not be reported as failures.
  SessionLifecycleCleanupRequest req{.SessionIDs = {"blocked", " s2 ", ""},
                                     .DeleteRecaps = true,
                                     .AttachmentTargets = {{.SessionID = " s1 ", .Workspace = dir_.Path() + "/link"},
                                                           {.SessionID = "s1", .Workspace = " "},
                                                           {.SessionID = " ", .Workspace = ws},
                                                           {.SessionID = "s1", .Workspace = dir_.Path() + "/missing"}}};
  auto r = mgr_->CleanupSessionArtifacts(req);
  EXPECT_FALSE(r.OK);
  // Of the three ids and four targets, just the blocked recap may be reported.
  ASSERT_EQ(r.Failures.size(), 1u);
  EXPECT_EQ(r.Failures[0].Kind, "recap");
  EXPECT_EQ(r.Failures[0].SessionID, "blocked");
  EXPECT_FALSE(base::Exists(RecapFilePath(sessions_, "s2")).value_or(true));
  EXPECT_FALSE(base::Exists(copies).value_or(true));
  // The workspace folder itself stays; the clean-up takes away the copies beneath it.
  EXPECT_TRUE(base::Exists(ws).value_or(false));
}

// A link planted anywhere on the way to the copies never lets the clean-up remove outside the
// workspace: the walk follows no link, and a link as the target is removed as a link.
TEST_F(ConversationRoutesTest, CleanupFollowsNoPlantedLink) {
  testutil::TempDir outside;
  const std::string digest = SHA256Hex("s1");
  // Files are laid out where a walk that followed the link would end. With .molvek linked to the
  // outside folder it would reach tmp/chat-attachments/<digest>, with .molvek/tmp linked it would
  // reach chat-attachments/<digest>, and with the digest folder linked it would reach <digest>.
  outside.WriteFile(digest + "/keep.txt", "keep");
  outside.WriteFile("tmp/chat-attachments/" + digest + "/keep.txt", "keep");
  outside.WriteFile("chat-attachments/" + digest + "/keep.txt", "keep");
  const struct {
    std::string link;     // below the workspace
    std::string pointed;  // what it points at, each holding <digest>/keep.txt where the walk would go
    bool fails;
  } cases[] = {
      {".molvek/tmp/chat-attachments", outside.Join("tmp/chat-attachments"), true},
      {".molvek/tmp", outside.Path(), true},
      {".molvek", outside.Path(), true},
      {".molvek/tmp/chat-attachments/" + digest, outside.Join(digest), false},  // the link itself goes
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string ws = dir_.Join("ws" + std::to_string(i++));
    // The parents are made as real folders, so the link is the one unusual step on the path in
    // each case.
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(ws, c.link))));
    ASSERT_EQ(::symlink(c.pointed.c_str(), base::Join(ws, c.link).c_str()), 0) << c.link;
    auto r = mgr_->CleanupSessionArtifacts({.AttachmentTargets = {{.SessionID = "s1", .Workspace = ws}}});
    EXPECT_EQ(!r.OK, c.fails) << c.link;
    // The emptiness test keeps the indexing below from reading past an empty list if the
    // expectation above has already failed.
    if (c.fails && !r.Failures.empty()) {
      EXPECT_EQ(r.Failures[0].Kind, "attachments");
      EXPECT_EQ(r.Failures[0].Message, "attachment cleanup target escapes workspace");
    }
  }
  EXPECT_EQ(outside.ReadFile(digest + "/keep.txt"), "keep");
  EXPECT_EQ(outside.ReadFile("tmp/chat-attachments/" + digest + "/keep.txt"), "keep");
  EXPECT_EQ(outside.ReadFile("chat-attachments/" + digest + "/keep.txt"), "keep");
}

TEST(SubPathTest, Cases) {
  struct Case {
    std::string_view parent, target;
    bool inside;
  };
  // Paths are compared after their dot steps are resolved and by whole names: /a/b/../c is /a/c
  // and inside, /a/../b is /b and outside, /ab merely shares letters with /a. An absolute parent
  // does not hold a relative target, and "..x" is an ordinary name, not a step up.
  const Case cases[] = {{"/a", "/a", true},       {"/a", "/a/b", true}, {"/a/", "/a/b/../c", true},
                        {"/a", "/a/../b", false}, {"/a", "/ab", false}, {"/a", "b", false},
                        {"/a/b", "/a", false},    {"a", "a/..x", true}};
  for (const Case& c : cases) EXPECT_EQ(isSubPathInside(c.parent, c.target), c.inside) << c.parent << " " << c.target;
}

TEST_F(ConversationRoutesTest, ClientFoldersMustBeKnown) {
  struct Case {
    std::string params;
    bool ok;
  };
  const std::string images = DefaultImagesRoot(dir_.Path());
  const Case cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"sessions_dir":""})", true},
      {R"({"sessions_dir":")" + sessions_ + R"("})", true},
      {R"({"sessions_dir":")" + sessions_ + R"(/"})", true},
      {R"({"sessions_dir":"/"})", false},
      {R"({"sessions_dir":"  "})", false},
      {R"({"sessions_dir":")" + dir_.Path() + R"("})", false},
      {R"({"images_dir":")" + images + R"("})", true},
      {R"({"images_dir":"/etc"})", false},
      {R"({"sessions_dir":7,"images_dir":null})", true},
      // A key in another letter case is read so by a run's typed record: it is checked too,
      // also beside a known folder under the exact key.
      {R"({"SESSIONS_DIR":"/"})", false},
      {R"({"Images_Dir":"/etc"})", false},
      {R"({"sessions_dir":")" + sessions_ + R"(","Sessions_Dir":"/"})", false},
      {R"({"\u017Fessions_dir":"/"})", false},
  };
  for (const Case& c : cases) {
    auto st = mgr_->CheckClientDirs(RawJSON(c.params));
    EXPECT_EQ(st.has_value(), c.ok) << c.params;
    if (!st) {
      EXPECT_EQ(MethodErrorCode(st.error()), -2);
    }
  }
  auto st = mgr_->CheckClientDirs(RawJSON(R"({"sessions_dir":"/"})"));
  ASSERT_FALSE(st);
  // The message uses the parameter's canonical name and repeats the refused folder as it was
  // given.
  EXPECT_EQ(st.error().Message(), "params.sessions_dir is not a known sessions folder: /");
}

}  // namespace
}  // namespace molvek::session

namespace molvek::session {
namespace {

// Covers the smallest route first, then one with the optional fields set. "<T>" must come out
// unchanged in both, as the text is not HTML-escaped.
TEST(ConversationRouteTest, Encoding) {
  SessionConversationRoute r{.ID = "s1", .Title = "<T>", .UpdatedAt = 2, .CreatedAt = 1};
  r.Workspace = "/w";  // not written without HasWorkspace
  EXPECT_EQ(*r.EncodeJSON(), R"({"createdAt":1,"id":"s1","lastMessage":"","title":"<T>","updatedAt":2})");
  r.HasWorkspace = true;
  r.Workspace = nullptr;
  // PinnedAt keeps its default null, so the expected "pinnedAt":null shows that the flag, not the
  // value, decides.
  r.HasPinnedAt = true;
  r.LatestActivity = testing::Obj(R"({"z":1,"a":2})");
  r.WorkspaceAliases = {"/a"};
  r.Channel = "cron";
  r.ChannelRef = "job";
  r.BotID = "b";
  r.TitleSource = "manual";
  // Encoding through a const reference makes the test stop compiling if EncodeJSON loses its
  // const.
  const SessionConversationRoute& ref = r;
  EXPECT_EQ(*ref.EncodeJSON(),
            R"({"bot_id":"b","channel":"cron","channelRef":"job","createdAt":1,"id":"s1","lastMessage":"",)"
            R"("latestActivity":{"a":2,"z":1},"pinnedAt":null,"title":"<T>","titleSource":"manual","updatedAt":2,)"
            R"("workspace":null,"workspaceAliases":["/a"]})");
}

}  // namespace
}  // namespace molvek::session
