/*
 * Exercises the local directory channel store through its public calls and through the bytes it
 * leaves on disk. The store tests start from a Fixture, append messages, rewrite receipts and
 * compare the returned records, the log and the meta record with each other. Concurrency is tried
 * at two levels: two stores on two threads of one process, and child processes that run
 * ChannelStoreChild.Run, steered by environment variables. The parent checks the shared directory
 * after the writers have ended or been killed. Several checks run shell commands and need jq and
 * cmp on the path.
 */
#include "internal/bot/channel_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/bot/errors.h"
#include "internal/bot/process_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing_util::Shell;

std::string Err(const base::Error& e) { return e.Message(); }

TEST(ChannelIDs, ValidationTable) {
  // The order of the arguments does not matter, so both sides of a conversation reach the same log
  // whichever writes first. Equal ids are kept twice instead of collapsing into one.
  EXPECT_EQ(DMChannelID(" b ", "a"), "dm:a:b");
  EXPECT_EQ(DMChannelID("a", "b"), "dm:a:b");
  EXPECT_EQ(DMChannelID("a", "a"), "dm:a:a");

  struct Row {
    std::string raw, want_id, want_err;
  };
  // The explicit length keeps the NUL inside the string. Built from the bare literal it would end
  // after "a", and the row would test a valid id.
  const std::string nul("a\0b", 3);
  // The rows of 256 and 257 bytes pin both sides of kMaxChannelIDBytes. Messages quote the id as
  // it came in, so " .. " keeps its spaces although it is refused as "..". A byte that is not
  // UTF-8 shows as \xff inside the quoted id, but as the replacement character where the offending
  // character is named.
  const Row rows[] = {
      {"  room-1 ", "room-1", ""},
      {"dm:a:b", "dm:a:b", ""},
      {"a.b", "a.b", ""},
      {std::string(256, 'x'), std::string(256, 'x'), ""},
      {std::string(257, 'x'), "", "invalid bot input: channel_id is too long"},
      {"   ", "", "invalid bot input: channel_id must not be empty"},
      {"a/b", "", "invalid bot input: channel_id \"a/b\" contains invalid path characters"},
      {"a\\b", "", "invalid bot input: channel_id \"a\\\\b\" contains invalid path characters"},
      {"a..b", "", "invalid bot input: channel_id \"a..b\" contains invalid path characters"},
      {"../etc/passwd", "", "invalid bot input: channel_id \"../etc/passwd\" contains invalid path characters"},
      {".", "", "invalid bot input: channel_id \".\" contains invalid path characters"},
      {" .. ", "", "invalid bot input: channel_id \" .. \" contains invalid path characters"},
      {"a b", "", "invalid bot input: channel_id \"a b\" contains unsupported character ' '"},
      {"caf\u00e9", "", "invalid bot input: channel_id \"café\" contains unsupported character 'é'"},
      {nul, "", "invalid bot input: channel_id \"a\\x00b\" contains unsupported character '\\x00'"},
      {"a\xffz", "", "invalid bot input: channel_id \"a\\xffz\" contains unsupported character '\xef\xbf\xbd'"},
  };
  for (const auto& r : rows) {
    auto got = ValidateChannelID(r.raw);
    if (r.want_err.empty()) {
      ASSERT_TRUE(got) << r.raw << ": " << Err(got.error());
      EXPECT_EQ(*got, r.want_id);
    } else {
      ASSERT_FALSE(got) << r.raw;
      EXPECT_EQ(Err(got.error()), r.want_err);
      // The text is for people; code tells errors apart by the sentinel, so each refusal has to
      // wrap it as well.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput()));
    }
  }

  // A blank kind falls back to "question". Matching ignores outer spaces but not case, so "Task"
  // is refused although "task" is a kind.
  EXPECT_EQ(*ValidateMessageKind("  "), "question");
  EXPECT_EQ(*ValidateMessageKind(" proposal "), "proposal");
  EXPECT_EQ(Err(ValidateMessageKind("Task").error()), "invalid bot input: invalid message kind \"Task\"");
}

// Members are initialized in declaration order, channels from dir and store from channels, so
// their order must stay. Nothing here creates bots/channels; that is left to the store.
struct Fixture {
  testutil::TempDir dir;
  std::string channels = dir.Path() + "/bots/channels";
  std::shared_ptr<LocalDirChannelStore> store = NewLocalDirChannelStore(channels);
  base::Context ctx = base::Background();
  std::string Log(const std::string& id) { return channels + "/" + id + ".jsonl"; }
};

TEST(LocalDirChannelStore, AppendRecordFindAndFormat) {
  Fixture f;
  // Padded, repeated and blank ids go in on purpose. The record must list just a and b and the
  // call id must be stored trimmed, while the content keeps its outer spaces. AuthorKind and Kind
  // are left blank to reach their defaults.
  auto m = f.store->AppendMessage(f.ctx, {.ChannelID = DMChannelID("b", "a"),
                                          .AuthorBotID = " b ",
                                          .Mentions = {"a", " a", ""},
                                          .Content = "  <hi> & bye ",
                                          .CallID = " call-1 ",
                                          .Receipts = {{.BotID = "a", .Status = "queued"}}});
  ASSERT_TRUE(m) << Err(m.error());
  EXPECT_EQ(m->AuthorKind, "bot");
  EXPECT_EQ(m->Kind, "question");
  EXPECT_EQ(m->Content, "  <hi> & bye ");
  // A receipt that comes without a time takes the creation time of its message.
  EXPECT_EQ(m->Receipts[0].UpdatedAt, m->CreatedAt);
  EXPECT_EQ(m->ID.size(), 36u);

  // With no AuthorBotID the blank author kind becomes "owner" instead of "bot".
  auto owner = f.store->AppendMessage(f.ctx, {.ChannelID = "room-1", .Kind = "notice", .Content = "x"});
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->AuthorKind, "owner");
  EXPECT_EQ(Err(f.store->AppendMessage(f.ctx, {.ChannelID = "r", .AuthorKind = "Owner", .Content = "x"}).error()),
            "invalid bot input: invalid author_kind \"Owner\"");
  EXPECT_EQ(Err(f.store->AppendMessage(f.ctx, {.ChannelID = "r", .Content = " \n "}).error()),
            "invalid bot input: message content must not be empty");

  std::string meta = *base::ReadFile(f.channels + "/dm:a:b.meta.json", 1 << 20);
  // The record is indented JSON over several lines, unlike the log, where a message must stay
  // compact on one line.
  EXPECT_THAT(meta, HasSubstr("{\n  \"id\": \"dm:a:b\",\n  \"kind\": \"dm\",\n  \"members\": [\n    \"a\",\n"
                              "    \"b\"\n  ],\n  \"message_count\": 1,\n"));
  EXPECT_EQ(meta.back(), '\n');
  std::string line = *base::ReadFile(f.Log("dm:a:b"), 1 << 20);
  EXPECT_THAT(line, HasSubstr("\"content\":\"  \\u003chi\\u003e \\u0026 bye \",\"call_id\":\"call-1\",\"hop\":0,"));
  // jq reads the log line by line; the keys stand in the record's order.
  EXPECT_EQ(Shell("jq -c 'keys_unsorted' " + f.Log("dm:a:b")),
            "[\"id\",\"channel_id\",\"author_kind\",\"author_bot_id\",\"mentions\",\"kind\",\"content\",\"call_id\","
            "\"hop\",\"receipts\",\"created_at\"]\n");

  auto found = f.store->FindByCallID(f.ctx, "dm:a:b", "  call-1\t");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, *m);
  EXPECT_FALSE(f.store->FindByCallID(f.ctx, "bad/id", " ")->has_value());  // blank call id: no check at all
  // A channel without a log is an empty answer for both readers, not an error. A malformed id is
  // one, as the "../x" case below shows.
  EXPECT_FALSE(f.store->FindByCallID(f.ctx, "none", "call-1")->has_value());
  EXPECT_TRUE(f.store->ListMessages(f.ctx, "none")->empty());
  EXPECT_EQ(Err(f.store->ListMessages(f.ctx, "../x").error()),
            "invalid bot input: channel_id \"../x\" contains invalid path characters");
  // A cancelled context must stop the append before it writes: room-1 still holds just the owner's
  // message.
  auto [done, cancel] = base::WithCancel(f.ctx);
  cancel();
  EXPECT_FALSE(f.store->AppendMessage(done, {.ChannelID = "room-1", .Content = "late"}));
  EXPECT_EQ(f.store->ListMessages(f.ctx, "room-1")->size(), 1u);
  // The -A flag lists dot files too, so this proves that no temporary file stays behind and that
  // the refused appends to "r" created nothing.
  EXPECT_EQ(Shell("ls -A " + f.dir.Path() + " " + f.channels), f.dir.Path() + ":\nbots\n\n" + f.channels +
                                                                   ":\n.channels.lock\ndm:a:b.jsonl\ndm:a:b.meta.json\n"
                                                                   "room-1.jsonl\nroom-1.meta.json\n");
}

TEST(LocalDirChannelStore, ReceiptUpdateTouchesOnlyItsLine) {
  Fixture f;
  auto m1 = *f.store->AppendMessage(f.ctx, {.ChannelID = "g", .AuthorBotID = "a", .Content = "one"});
  std::string log = f.Log("g");
  // A blank line, an undecodable line and a CRLF line written by someone else stay as they are.
  ASSERT_TRUE(base::AppendFile(log, "\n{not json}\r\n   \n"));
  // This message lands behind the foreign lines, so the receipt rewrite has to carry lines of both
  // sorts past the one it changes.
  auto m2 = *f.store->AppendMessage(f.ctx, {.ChannelID = "g", .AuthorBotID = "b", .Content = "two"});
  std::string before = *base::ReadFile(log, 1 << 20);

  // Three updates leave two receipts: c is added, c is replaced in place, then d is added. The
  // padded message and bot ids must match their trimmed forms, and a given UpdatedAt is kept.
  auto u = f.store->UpdateReceipt(f.ctx, "g", " " + m1.ID, {.BotID = " c ", .Status = "delivered"});
  ASSERT_TRUE(u) << Err(u.error());
  u = f.store->UpdateReceipt(f.ctx, "g", m1.ID, {.BotID = "c", .Status = "failed", .Error = "boom"});
  ASSERT_TRUE(u);
  u = f.store->UpdateReceipt(f.ctx, "g", m1.ID, {.BotID = "d", .Status = "replied", .UpdatedAt = "T"});
  ASSERT_TRUE(u);
  ASSERT_EQ(u->Receipts.size(), 2u);
  EXPECT_EQ(u->Receipts[0].Status, "failed");
  EXPECT_EQ(u->Receipts[0].Error, "boom");
  EXPECT_EQ(u->Receipts[1].UpdatedAt, "T");

  std::string after = *base::ReadFile(log, 1 << 20);
  // The updated message is the first line, so both versions are split after their first line feed.
  // The first part must differ; the rest must match byte for byte, blank lines and carriage return
  // included.
  std::string first_before = before.substr(0, before.find('\n') + 1);
  std::string first_after = after.substr(0, after.find('\n') + 1);
  EXPECT_NE(first_before, first_after);
  EXPECT_EQ(after.substr(first_after.size()), before.substr(first_before.size()));
  auto list = *f.store->ListMessages(f.ctx, "g");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *u);
  EXPECT_EQ(list[1], m2);

  // The two failures carry different sentinels: a log without that message gives ErrNotFound, a
  // channel without a log gives ErrChannelNotFound.
  EXPECT_TRUE(base::Is(f.store->UpdateReceipt(f.ctx, "g", "nope", {.BotID = "c"}).error(), ErrNotFound()));
  EXPECT_EQ(Err(f.store->UpdateReceipt(f.ctx, "g", "nope", {.BotID = "c"}).error()),
            "bot not found: message nope in channel g");
  auto missing = f.store->UpdateReceipt(f.ctx, "h", m1.ID, {.BotID = "c"});
  EXPECT_TRUE(base::Is(missing.error(), ErrChannelNotFound()));
  EXPECT_EQ(Err(missing.error()), "bot channel not found: h");
  EXPECT_EQ(Err(f.store->UpdateReceipt(f.ctx, "g", " ", {.BotID = "c"}).error()),
            "invalid bot input: message_id must not be empty");
  EXPECT_EQ(Err(f.store->UpdateReceipt(f.ctx, "g", m1.ID, {.BotID = " "}).error()),
            "invalid bot input: receipt.bot_id must not be empty");
}

TEST(LocalDirChannelStore, HugeLineFailsTheUpdateAndKeepsTheFile) {
  Fixture f;
  auto m1 = *f.store->AppendMessage(f.ctx, {.ChannelID = "g", .AuthorBotID = "a", .Content = "one"});
  std::string log = f.Log("g");
  // Five MiB is over the 4 MiB that kMaxChannelLineBytes allows.
  ASSERT_TRUE(base::AppendFile(log, std::string(5u << 20, 'x') + "\n"));
  auto m3 = *f.store->AppendMessage(f.ctx, {.ChannelID = "g", .AuthorBotID = "a", .Content = "three"});
  // The copy is taken after the third append, so the later cmp covers the lines on both sides of
  // the long one.
  ASSERT_EQ(Shell("cp " + log + " " + log + ".orig && echo ok"), "ok\n");

  // The target stands before the long line, and still the update must fail. A rewrite that stopped
  // scanning there and saved what it had would drop m3.
  auto u = f.store->UpdateReceipt(f.ctx, "g", m1.ID, {.BotID = "b", .Status = "delivered"});
  ASSERT_FALSE(u);
  EXPECT_THAT(Err(u.error()), HasSubstr("longer than 4194304 bytes"));
  EXPECT_EQ(Shell("cmp " + log + " " + log + ".orig && echo same"), "same\n");
  // Readers stop at the long line without an error.
  EXPECT_THAT(*f.store->ListMessages(f.ctx, "g"), ElementsAre(m1));
  EXPECT_FALSE(f.store->FindByCallID(f.ctx, "g", m3.ID)->has_value());

  // 4 MiB with its line feed still passes.
  Fixture g;
  auto n1 = *g.store->AppendMessage(g.ctx, {.ChannelID = "g", .AuthorBotID = "a", .Content = "one"});
  // 4194303 letters and the line feed make exactly 4194304 bytes, the largest line accepted. It is
  // not a message either, so a line of legal length that cannot be decoded does not block the
  // update.
  ASSERT_TRUE(base::AppendFile(g.Log("g"), std::string(kMaxChannelLineBytes - 1, 'x') + "\n"));
  EXPECT_TRUE(g.store->UpdateReceipt(g.ctx, "g", n1.ID, {.BotID = "b", .Status = "delivered"}));
}

TEST(LocalDirChannelStore, ListChannelsTable) {
  Fixture f;
  // Before the first append the listing is empty, not an error.
  EXPECT_TRUE(f.store->ListChannels(f.ctx)->empty());
  // Both rooms get the same time, so their order falls to the id and "b-room" comes before "room"
  // although it was written later.
  ASSERT_TRUE(f.store->AppendMessage(
      f.ctx, {.ChannelID = "room", .AuthorBotID = "z", .Content = "x", .CreatedAt = "2030-01-01T00:00:00.000Z"}));
  ASSERT_TRUE(f.store->AppendMessage(
      f.ctx, {.ChannelID = "b-room", .AuthorBotID = "z", .Content = "x", .CreatedAt = "2030-01-01T00:00:00.000Z"}));
  // A log copied without its record: members inferred, time from the file.
  std::string copied =
      "{\"id\":\"1\",\"channel_id\":\"dm:p:q\",\"author_kind\":\"bot\",\"author_bot_id\":\"r\","
      "\"mentions\":[\"s\"],\"kind\":\"task\",\"content\":\"c\",\"hop\":0,"
      "\"receipts\":[{\"bot_id\":\"t\",\"status\":\"queued\",\"updated_at\":\"x\"}],"
      "\"created_at\":\"x\"}\n\nnot json\n";
  f.dir.WriteFile("bots/channels/dm:p:q.jsonl", copied);
  // Fixes the file's modification time: 1700000000 seconds is 2023-11-14T22:13:20Z, the time
  // expected for the inferred channel below.
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(f.Log("dm:p:q").c_str(), times), 0);
  // This directory, the dot file, the foreign extension and the undecodable record must each leave
  // no entry in the list.
  f.dir.Mkdir("bots/channels/whatsapp.jsonl");
  f.dir.WriteFile("bots/channels/.hidden.meta.json", "{\"id\":\"hidden\"}");
  f.dir.WriteFile("bots/channels/notes.txt", "x");
  f.dir.WriteFile("bots/channels/broken.meta.json", "{");
  // Opening a FIFO that has no writer blocks, so a listing that read it would hang here. It still
  // appears as a channel.
  ASSERT_EQ(::mkfifo(f.Log("fifo").c_str(), 0644), 0);  // never opened for reading

  auto list = f.store->ListChannels(f.ctx);
  ASSERT_TRUE(list) << Err(list.error());
  std::vector<std::string> ids;
  for (const auto& c : *list) ids.push_back(c.ID);
  // Newest first: the two 2030 rooms, the FIFO just made, then the log dated 2023.
  ASSERT_THAT(ids, ElementsAre("b-room", "room", "fifo", "dm:p:q"));
  const Channel& dm = (*list)[3];
  EXPECT_EQ(dm.Kind, "dm");
  // p and q come from the id, r is the author and s is mentioned. t has only a receipt, which
  // makes nobody a member.
  EXPECT_THAT(dm.Members, ElementsAre("p", "q", "r", "s"));
  // The blank line and the line that is not JSON do not count.
  EXPECT_EQ(dm.MessageCount, 1);
  EXPECT_EQ(dm.CreatedAt, "2023-11-14T22:13:20.000Z");
  EXPECT_EQ((*list)[0].Kind, "group");
  EXPECT_THAT((*list)[0].Members, ElementsAre("z"));
}

// Two stores on one directory in one process: the advisory lock alone keeps their appends and
// receipt rewrites from losing each other's lines.
TEST(LocalDirChannelStore, TwoStoresOnOneDirectoryLoseNothing) {
  Fixture f;
  auto other = NewLocalDirChannelStore(f.channels);
  // An ASSERT in this lambda leaves just the lambda, so a failing worker ends its own loop and the
  // count after the joins shows the loss. Appending and rewriting by turns lets one store's
  // rewrite meet the other's append.
  auto work = [&](LocalDirChannelStore* s, const std::string& who) {
    for (int i = 0; i < 25; ++i) {
      auto m = s->AppendMessage(f.ctx, {.ChannelID = "g", .AuthorBotID = who, .Content = who + std::to_string(i)});
      ASSERT_TRUE(m);
      ASSERT_TRUE(s->UpdateReceipt(f.ctx, "g", m->ID, {.BotID = "r", .Status = "delivered"}));
    }
  };
  std::thread a(work, f.store.get(), "a");
  std::thread b(work, other.get(), "b");
  a.join();
  b.join();
  auto list = *f.store->ListMessages(f.ctx, "g");
  // Two workers with 25 appends each. The record's count, checked below, must agree with the lines
  // in the log.
  ASSERT_EQ(list.size(), 50u);
  for (const auto& m : list) EXPECT_EQ(m.Receipts.size(), 1u) << m.Content;
  EXPECT_EQ(f.store->ListChannels(f.ctx)->front().MessageCount, 50);
}

// ---- several processes on one channels directory ----

constexpr int kAppends = 40;

// The writer: appends to the shared channel and updates a receipt on each of its messages.
TEST(ChannelStoreChild, Run) {
  // In an ordinary run of the suite the variable is absent and the test skips itself.
  const char* dir = std::getenv("MOLVEK_CHANNEL_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the multi-process tests";
  // Building a string from a null pointer is undefined, so whoever sets the directory must set the
  // name too, as SpawnWriter does.
  const std::string name = std::getenv("MOLVEK_CHANNEL_CHILD_NAME");
  const bool forever = std::getenv("MOLVEK_CHANNEL_CHILD_FOREVER") != nullptr;
  auto store = NewLocalDirChannelStore(dir);
  const auto ctx = base::Background();
  // Added to the content in endless mode only: 64 KiB per message make the writes longer, which
  // gives a kill more chance to land inside one.
  const std::string big(64 << 10, 'y');
  for (int i = 0; forever || i < kAppends; ++i) {
    auto m = store->AppendMessage(
        ctx, {.ChannelID = "shared", .AuthorBotID = name, .Content = name + std::to_string(i) + (forever ? big : "")});
    ASSERT_TRUE(m) << m.error().Message();
    auto u = store->UpdateReceipt(ctx, "shared", m->ID, {.BotID = "peer", .Status = "delivered"});
    ASSERT_TRUE(u) << u.error().Message();
    // Ready is reported after one complete append and update, so at least one whole message exists
    // before the parent kills. The flush is needed because output to a pipe is buffered.
    if (forever && i == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}

base::Result<base::Process> SpawnWriter(const std::string& dir, const std::string& name, bool forever) {
  std::vector<std::string> env = {"MOLVEK_CHANNEL_CHILD_DIR=" + dir, "MOLVEK_CHANNEL_CHILD_NAME=" + name};
  // The child tests whether the variable exists, not its value, so bounded mode has to leave it
  // out.
  if (forever) env.push_back("MOLVEK_CHANNEL_CHILD_FOREVER=1");
  return testing_util::SpawnSelf("ChannelStoreChild.Run", std::move(env));
}

TEST(ChannelStoreProcesses, TwoWritersLoseNothing) {
  Fixture f;
  auto a = SpawnWriter(f.channels, "a", false);
  auto b = SpawnWriter(f.channels, "b", false);
  ASSERT_TRUE(a && b);
  // Output is drained before the wait, since a child blocked on a full pipe would not exit. Both
  // children are already running by now, so their writes overlap.
  std::string out_a = *a->Stdout()->ReadAll(f.ctx, 1 << 20);
  std::string out_b = *b->Stdout()->ReadAll(f.ctx, 1 << 20);
  EXPECT_TRUE(a->Wait(f.ctx)->Success()) << out_a;
  EXPECT_TRUE(b->Wait(f.ctx)->Success()) << out_b;

  auto list = *f.store->ListMessages(f.ctx, "shared");
  ASSERT_EQ(list.size(), 2u * kAppends);
  for (const auto& m : list) {
    ASSERT_EQ(m.Receipts.size(), 1u) << m.Content;
    EXPECT_EQ(m.Receipts[0].Status, "delivered");
  }
  auto channels = *f.store->ListChannels(f.ctx);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].MessageCount, 2 * kAppends);
  EXPECT_THAT(channels[0].Members, ElementsAre("a", "b"));  // receipts add no member
  // An independent JSON reader has to find the same 80 messages, so the check does not rest on the
  // store's own decoder.
  EXPECT_EQ(Shell("jq -c .id " + f.Log("shared") + " | wc -l"), std::to_string(2 * kAppends) + "\n");
}

TEST(ChannelStoreProcesses, KilledWriterLeavesWholeLines) {
  Fixture f;
  std::size_t seen_messages = 0;
  // The rounds share one log, so later ones run over whatever earlier kills left. The pause grows
  // from 20 to 80 ms to move the point of the kill.
  for (int round = 0; round < 4; ++round) {
    auto child = SpawnWriter(f.channels, "k", true);
    ASSERT_TRUE(child);
    ASSERT_TRUE(testing_util::WaitForReady(*child, f.ctx));
    ::usleep(20000 * (round + 1));
    ASSERT_TRUE(child->KillGroup());
    // Ending by SIGKILL also proves that the child was still writing and had not stopped at a
    // failed assertion.
    EXPECT_EQ(child->Wait(f.ctx)->signal, SIGKILL);

    // Every line jq can read (a torn tail at most, which the next append steps over), the
    // record whole, and every message that was there before still there.
    auto list = f.store->ListMessages(f.ctx, "shared");
    ASSERT_TRUE(list);
    EXPECT_GE(list->size(), seen_messages);
    seen_messages = list->size();
    auto meta = base::ReadFile(f.channels + "/shared.meta.json", 1 << 20);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(base::FromJSON<Channel>(*meta)) << *meta;
    // This append needs the lock the killed writer may have held, so it also shows that the lock
    // does not outlive its process.
    auto m = f.store->AppendMessage(f.ctx, {.ChannelID = "shared", .Content = "after"});
    ASSERT_TRUE(m);
    // The new message must decode as the last one even if the log ended in a torn line.
    EXPECT_EQ(f.store->ListMessages(f.ctx, "shared")->back(), *m);
    // Counts the parent's own append, so the next round's lower bound includes it.
    seen_messages += 1;
  }
  // A kill inside an append's write may tear that one line; every other line is whole.
  std::string torn = Shell("grep -v '^$' " + f.Log("shared") +
                           " | while IFS= read -r l; do printf '%s\\n' \"$l\" | "
                           "jq -c .id >/dev/null 2>&1 || echo torn; done | wc -l");
  // The pipeline counts the non-blank lines jq cannot parse. Four rounds with one kill each can
  // tear four lines at most.
  EXPECT_LE(std::stoi(torn), 4) << torn;
  EXPECT_EQ(Shell("jq -c .id " + f.Log("shared") + " 2>/dev/null | wc -l").empty(), false);
}

}  // namespace
}  // namespace molvek::bot
