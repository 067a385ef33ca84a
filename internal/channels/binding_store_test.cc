/*
 * Tests the binding store through its public calls and through the bytes it leaves on disk. Most
 * tests build a store over a temporary folder, change it, then read the file or open a second
 * store on the same path to see what survived. A fake clock makes times and aside names
 * predictable where they are compared. The last two tests work as a pair: one starts this same
 * binary as a child that runs the other in a loop, then kills it to check that the file still
 * loads.
 */
#include "internal/channels/binding_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/channels/channels.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b.
constexpr const char* kUUID = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Pins the exact file text, so a change in key order, indentation, escaping or omitted fields
// shows here.
TEST(BindingStore, GoldenBytes) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  const std::string path = dir.Join("channels/bindings.json");
  BindingStore store(path, clock);
  ASSERT_TRUE(store.Put("feishu", {.ChannelRef = "chat-2", .ConversationID = "c2", .AISessionID = "s2",
                                   .Title = "<a&b>", .DefaultAgentID = "agent"}));
  // Kind and reference are normalized to "slack" and "x", but a conversation id that is not blank
  // is kept as given, so " c3 " comes back with its spaces.
  ASSERT_TRUE(store.Put(" Slack ", {.ChannelRef = " x ", .ConversationID = " c3 "}));
  // The entries stored before this carry 03:04:05Z and those after it 03:04:06.5Z, which shows
  // that a save keeps the times of bindings it did not change.
  clock.Advance(1500ms);
  // Stored after chat-2 yet expected before it, since the file follows key order and not the order
  // of the calls.
  ASSERT_TRUE(store.Put("feishu", {.ChannelRef = "chat-1", .ConversationID = "c1"}));
  ASSERT_TRUE(store.Put("wecom", {.ChannelRef = "gone", .ConversationID = "c4"}));
  // Removing the last binding leaves the kind behind, hence the empty "wecom" object below.
  ASSERT_TRUE(*store.Delete("wecom", "gone", ""));
  EXPECT_EQ(dir.ReadFile("channels/bindings.json"), R"({
  "version": 1,
  "channels": {
    "feishu": {
      "chat-1": {
        "channel_ref": "chat-1",
        "conversation_id": "c1",
        "updated_at": "2026-01-02T03:04:06.5Z"
      },
      "chat-2": {
        "channel_ref": "chat-2",
        "conversation_id": "c2",
        "ai_session_id": "s2",
        "title": "\u003ca\u0026b\u003e",
        "default_agent_id": "agent",
        "updated_at": "2026-01-02T03:04:05Z"
      }
    },
    "slack": {
      "x": {
        "channel_ref": "x",
        "conversation_id": " c3 ",
        "updated_at": "2026-01-02T03:04:05Z"
      }
    },
    "wecom": {}
  }
}
)");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Other users get no access to the file or to the folder, which the first save created.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Join("channels").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // And it loads back as it was.
  BindingStore again(path, clock);
  // The kind is lowered on lookup too, so "FEISHU" finds what was stored under "feishu".
  auto list = again.List("FEISHU");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ChannelRef, "chat-1");
  EXPECT_EQ(list[1].Title, "<a&b>");
  EXPECT_TRUE(again.List("wecom").empty());
}

TEST(BindingStore, EnsureResetDelete) {
  testutil::FakeClock clock;
  BindingStore store("", clock);  // memory only
  auto a = store.Ensure("feishu", "chat", "", "");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Created);
  EXPECT_THAT(a->Binding.ConversationID, MatchesRegex(kUUID));
  // Moves the time on, so that a fill can be told from an untouched binding by its UpdatedAt.
  clock.Advance(1s);
  // The reference is trimmed to "chat" and finds the binding made above; its empty title and agent
  // are filled in one call.
  auto b = store.Ensure("feishu", " chat ", "  Title ", "agent-1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Created);
  EXPECT_EQ(b->Binding.ConversationID, a->Binding.ConversationID);
  EXPECT_EQ(b->Binding.Title, "  Title ");  // filled unchanged
  EXPECT_NE(b->Binding.UpdatedAt, a->Binding.UpdatedAt);
  // Both fields now hold a value, so neither argument has an effect.
  auto c = store.Ensure("feishu", "chat", "Other", "agent-2");
  EXPECT_EQ(c->Binding.Title, "  Title ");
  EXPECT_EQ(c->Binding.DefaultAgentID, "agent-1");

  // Gives the binding an agent session, so that Reset below has one to drop.
  ASSERT_TRUE(store.Put("feishu", {.ChannelRef = "chat", .ConversationID = a->Binding.ConversationID,
                                   .AISessionID = "sess", .Title = "T", .DefaultAgentID = "ag"}));
  auto r = store.Reset("feishu", "chat");
  ASSERT_TRUE(r);
  EXPECT_NE(r->ConversationID, a->Binding.ConversationID);
  EXPECT_EQ(r->Title, "T");
  EXPECT_EQ(r->DefaultAgentID, "ag");
  EXPECT_EQ(r->AISessionID, "");
  // An unknown chat is not an error for Reset: it gets a binding with a new conversation.
  auto fresh = store.Reset("feishu", "new-chat");
  ASSERT_TRUE(fresh);
  EXPECT_THAT(fresh->ConversationID, MatchesRegex(kUUID));

  ASSERT_TRUE(store.Put("feishu", {.ChannelRef = "s", .ConversationID = "conv-s", .AISessionID = "sess-s"}));
  // The reference matches nothing, so the search goes on to the ids and finds "sess-s" in
  // AISessionID.
  EXPECT_TRUE(*store.Delete("feishu", "no-such-ref", "sess-s"));  // by agent session id
  EXPECT_FALSE(store.Get("feishu", "s"));
  EXPECT_FALSE(*store.Delete("feishu", "", "nothing"));
  EXPECT_FALSE(*store.Delete("other", "chat", ""));
  // The id given is trimmed before it is compared, and it is the one Reset handed out, since the
  // id from Ensure is gone by now.
  EXPECT_TRUE(*store.Delete("feishu", "", " " + r->ConversationID + " "));
  auto put = store.Put("x", {.ChannelRef = "r", .ConversationID = "  "});
  EXPECT_THAT(put->ConversationID, MatchesRegex(kUUID));
}

TEST(BindingStore, BadInputRefusedAndFileUntouched) {
  testutil::TempDir dir;
  const std::string path = dir.Join("bindings.json");
  BindingStore store(path);
  // A good call first, so that there is a file whose bytes the refused calls could change.
  ASSERT_TRUE(store.Ensure("k", "r", "", ""));
  const std::string before = dir.ReadFile("bindings.json");
  const std::string required = "invalid channel input: kind and channel_ref are required";
  std::vector<std::pair<base::Error, std::string>> errs;
  errs.emplace_back(store.Put(" ", {.ChannelRef = "r"}).error(), required);
  errs.emplace_back(store.Put("k", {.ChannelRef = "  "}).error(), required);
  errs.emplace_back(store.Ensure("k", "\t", "", "").error(), required);
  errs.emplace_back(store.Reset("", "r").error(), required);
  // Delete needs a kind and just one of the other two, so its message differs from that of the
  // other calls.
  errs.emplace_back(store.Delete("k", " ", " ").error(),
                    "invalid channel input: kind and either channel_ref or conversation_id are required");
  errs.emplace_back(store.Delete("", "r", "c").error(),
                    "invalid channel input: kind and either channel_ref or conversation_id are required");
  for (const auto& [e, want] : errs) {
    EXPECT_EQ(e.Message(), want);
    EXPECT_TRUE(base::Is(e, ErrInvalidInput()));
  }
  // Valid input that matches nothing is no error, and it must not rewrite the file either.
  EXPECT_FALSE(*store.Delete("k", "", "no-match"));
  EXPECT_EQ(dir.ReadFile("bindings.json"), before);
}

TEST(BindingStore, OddKindsAndEmptyKeysOnLoad) {
  testutil::TempDir dir;
  // Under feishu, the blank key with a channel_ref is rescued as "chat-1" and the one without is
  // dropped. The blank kind is skipped whole, and for Slack the key wins over the differing
  // channel_ref.
  dir.WriteFile("bindings.json", R"({"version": "ignored", "channels": {
    " Feishu ": {"": {"channel_ref": " chat-1 ", "conversation_id": "c1"}, "  ": {"conversation_id": "lost"}},
    "": {"r": {"conversation_id": "blank kind"}},
    "Slack": {" key ": {"channel_ref": "other", "conversation_id": "c2"}}
  }, "extra": [1, 2]})");
  BindingStore store(dir.Join("bindings.json"));
  auto feishu = store.List("feishu");
  ASSERT_EQ(feishu.size(), 1u);
  EXPECT_EQ(feishu[0].ChannelRef, "chat-1");
  EXPECT_EQ(feishu[0].ConversationID, "c1");
  auto slack = store.Get("slack", "key");
  ASSERT_TRUE(slack);
  EXPECT_EQ(slack->ChannelRef, "key");
  EXPECT_TRUE(store.List("").empty());
}

// A file that does not load is kept aside before the first save, so no save wipes it.
TEST(BindingStore, CorruptFileKeptAside) {
  // Text that is not JSON, a number where a string belongs, an array where an object belongs, and
  // zero bytes. The last needs its explicit length, since a C string would end at the first zero.
  const std::string cases[] = {
      "{not json",
      R"({"version":1,"channels":{"k":{"r":{"conversation_id":5}}}})",
      R"({"version":1,"channels":[]})",
      std::string("\0\0\0", 3),
  };
  for (const auto& content : cases) {
    testutil::TempDir dir;
    testutil::FakeClock clock;
    dir.WriteFile("channels/bindings.json", content);
    BindingStore store(dir.Join("channels/bindings.json"), clock);
    // Holds for the second case too, although its outer structure is sound: one bad field rejects
    // the whole file, with no partial load.
    EXPECT_TRUE(store.List("k").empty());
    EXPECT_EQ(dir.ReadFile("channels/bindings.json"), content);  // nothing happens before a save
    ASSERT_TRUE(store.Ensure("k", "r2", "", ""));
    // The clock has not moved since the save, so the test can work out the same milliseconds the
    // store put in the name.
    const std::string aside = "channels/bindings.json.corrupt-" + std::to_string(base::UnixMilli(clock.Now()));
    EXPECT_EQ(dir.ReadFile(aside), content);
    BindingStore reloaded(dir.Join("channels/bindings.json"));
    // One binding, "r2": the new file starts from the empty store and takes nothing over from the
    // one moved aside.
    EXPECT_EQ(reloaded.List("k").size(), 1u);
  }
  // A folder in the file's place cannot be read: it is moved aside too.
  testutil::TempDir dir;
  // The inner folder makes it non-empty, so the move must carry a whole tree out of the way before
  // a regular file can take the name.
  dir.Mkdir("bindings.json/inner");
  BindingStore store(dir.Join("bindings.json"));
  ASSERT_TRUE(store.Ensure("k", "r", "", ""));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Join("bindings.json")));
}

TEST(BindingStore, FailedSaveKeepsTheChangeInMemory) {
  testutil::TempDir dir;
  // A regular file stands where the store needs a folder, so the save cannot create its parent and
  // Ensure returns an error.
  dir.WriteFile("blocker", "a file, not a folder");
  BindingStore store(dir.Join("blocker/bindings.json"));
  auto r = store.Ensure("k", "r", "", "");
  ASSERT_FALSE(r);
  // The insert came before the save, so the binding can be read although the caller was told of a
  // failure.
  EXPECT_TRUE(store.Get("k", "r"));
}

// Run as a child: loops over Ensure and Delete until killed, reporting progress.
TEST(BindingStoreChild, Loop) {
  const char* path = std::getenv("MOLVEK_BINDINGS_LOOP");
  // In a normal run the variable is not set and the endless loop below must not start.
  if (path == nullptr) GTEST_SKIP() << "runs as the child of KillNineLeavesAFileThatLoads";
  BindingStore store(path);
  for (int i = 0;; ++i) {
    ASSERT_TRUE(store.Ensure("k", "chat-" + std::to_string(i), "title", ""));
    // The previous chat goes after the new one is stored, so from the first save on, each version
    // of the file holds at least one binding.
    if (i > 0) {
      ASSERT_TRUE(store.Delete("k", "chat-" + std::to_string(i - 1), ""));
    }
    if (i % 20 == 0) {
      std::printf("progress %d\n", i);
      // Standard output is a pipe here and would be buffered in blocks; without the flush the
      // parent could wait long for its lines.
      std::fflush(stdout);
    }
  }
}

TEST(BindingStore, KillNineLeavesAFileThatLoads) {
  testutil::TempDir dir;
  const std::string path = dir.Join("channels/bindings.json");
  // The rounds share one path, so from the second on the child starts from the file the last kill
  // left.
  for (int round = 0; round < 3; ++round) {
    base::SpawnOptions o;
    // Runs this test binary again, with a filter that picks just the loop.
    o.argv = {"/proc/self/exe", "--gtest_filter=BindingStoreChild.Loop"};
    o.program = "/proc/self/exe";
    o.extra_env = {"MOLVEK_BINDINGS_LOOP=" + path};
    o.std_out = base::Stdio::Pipe();
    auto child = base::Spawn(o);
    ASSERT_TRUE(child) << child.error().Message();
    // Wait for a few progress lines, then kill it mid-loop.
    std::string seen;
    char buf[4096];
    int lines = 0;
    // Waits for 3, 4, then 5 lines. Progress comes at 0, 20, 40 and so on, so the first kill falls
    // no earlier than step 40.
    while (lines < 3 + round) {
      auto n = child->Stdout()->Read(base::Background(), std::span<char>(buf, sizeof buf));
      ASSERT_TRUE(n && *n > 0) << "child ended early: " << seen;
      seen.append(buf, *n);
      // Counted anew over all the text so far, since one read may end in the middle of a word.
      lines = 0;
      for (std::size_t at = seen.find("progress "); at != std::string::npos; at = seen.find("progress ", at + 1))
        ++lines;
    }
    // SIGKILL cannot be caught, so the child gets no chance to finish a write or remove its
    // temporary file.
    ASSERT_TRUE(child->Signal(SIGKILL));
    (void)child->Wait(base::Background());
    // Read directly first, because a store opened on a missing file would just look empty.
    auto text = base::ReadFile(path, 1 << 20);
    ASSERT_TRUE(text) << text.error().Message();
    // Opening the store sweeps leftover temporary files, so it must come before the folder is
    // listed.
    BindingStore store(path);
    const auto list = store.List("k");
    EXPECT_GE(list.size(), 1u);
    EXPECT_LE(list.size(), 2u);
    // Nothing was kept aside: the file loaded. Leftover temporary files were swept.
    auto entries = base::ReadDir(dir.Join("channels"));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_EQ(e.name, "bindings.json");
  }
}

}  // namespace
}  // namespace molvek::channels
