#include "internal/session/store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/session/fake_host_test_util.h"
#include "internal/session/file_locks.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;
using base::Result;

constexpr std::string_view kUser = R"({"content":"hi","role":"user"})";

class SessionStoreTest : public ::testing::Test {
 protected:
  Store MakeStore(LocalDirFaults faults = {}) {
    return Store(std::make_shared<LocalDirStorage>(dir_.Path(), std::move(faults)), dir_.Join("images"), cache_,
                 &tracker_, &clock_);
  }
  std::vector<std::string> LoadIDs(Store& store, std::string_view id) {
    auto recs = store.LoadUIRecords(Background(), id, 0);
    EXPECT_TRUE(recs.has_value()) << recs.error().Message();
    std::vector<std::string> out;
    if (recs) {
      for (auto& r : *recs) out.push_back(r.record_id.value_or(""));
    }
    return out;
  }

  testutil::TempDir dir_;
  testutil::FakeClock clock_;
  std::shared_ptr<SessionListCache> cache_ = std::make_shared<SessionListCache>(clock_);
  DeleteWorkerTracker tracker_{clock_};
};

TEST_F(SessionStoreTest, AppendsInOrderWithDistinctIDs) {
  Store store = MakeStore();
  auto a = store.Append(Background(), "s1", kUser);
  auto b = store.Append(Background(), "s1", R"({"content":"yo","role":"user"})");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(dir_.ReadFile("s1.jsonl"), "{\"record_id\":\"" + *a +
                                           "\",\"ts\":\"2026-01-02T03:04:05.000Z\",\"message\":{\"content\":\"hi\","
                                           "\"role\":\"user\"}}\n{\"record_id\":\"" +
                                           *b +
                                           "\",\"ts\":\"2026-01-02T03:04:05.000Z\",\"message\":{\"content\":\"yo\","
                                           "\"role\":\"user\"}}\n");
  EXPECT_EQ(LoadIDs(store, "s1"), (std::vector<std::string>{*a, *b}));
  EXPECT_TRUE(store.Load(Background(), "none", 0)->empty());
  auto bad = store.Append(Background(), "s1", "{broken");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Serialize error: ")) << bad.error().Message();
}

TEST_F(SessionStoreTest, AppendAllWithDelivery) {
  Store store = MakeStore({.append = [](AppendStep) -> base::Status { return {}; }});
  int syncs = 0;
  Store counting = MakeStore({.append = [&](AppendStep s) -> base::Status {
    if (s == AppendStep::kSync) ++syncs;
    return {};
  }});
  auto ids = counting.AppendAll(Background(), "s", {std::string(kUser), std::string(kUser), std::string(kUser)},
                                R"({"reply":"r","id":"d1"})", false);
  ASSERT_TRUE(ids.has_value()) << ids.error().Message();
  EXPECT_EQ(ids->size(), 3u);
  EXPECT_EQ(syncs, 1);
  const std::string log = dir_.ReadFile("s.jsonl");
  EXPECT_EQ(log.find("delivery"), log.rfind("delivery"));
  EXPECT_NE(log.find("{\"delivery\":{\"id\":\"d1\",\"reply\":\"r\"},\"record_id\":\"" + (*ids)[2]), std::string::npos);
  auto d = store.LoadDelivery(Background(), "s", "d1");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->str(), R"({"id":"d1","reply":"r"})");
  EXPECT_FALSE(*store.LoadDelivery(Background(), "s", "d2"));

  auto empty = store.AppendAll(Background(), "e", {}, "", false);
  ASSERT_TRUE(empty && empty->empty());
  EXPECT_TRUE(store.Exists(Background(), "e"));
  auto list = store.List(Background());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
}

TEST_F(SessionStoreTest, LoadSkipsBlankLinesAndFailsOnDamage) {
  Store store = MakeStore();
  auto a = *store.Append(Background(), "s", kUser);
  dir_.WriteFile("s.jsonl", dir_.ReadFile("s.jsonl") + "\n   \n" + dir_.ReadFile("s.jsonl"));
  EXPECT_EQ(LoadIDs(store, "s"), (std::vector<std::string>{a, a}));
  EXPECT_EQ(store.LoadUIRecords(Background(), "s", -5)->size(), 2u);
  EXPECT_TRUE(store.LoadUIRecords(Background(), "s", 2)->empty());

  dir_.WriteFile("d.jsonl", "not json\n" + dir_.ReadFile("s.jsonl"));
  auto bad = store.Load(Background(), "d", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Deserialize error: ")) << bad.error().Message();
  auto list = store.List(Background());
  ASSERT_TRUE(list.has_value());
  for (const auto& m : *list) {
    if (m.session_id == "d") {
      EXPECT_EQ(m.message_count, 3);
    }
  }
  // A stored message the validator refuses.
  dir_.WriteFile("m.jsonl", R"({"ts":"t","message":{"role":"tool","content":"x"}})" "\n");
  EXPECT_EQ(store.Load(Background(), "m", 0).error().Message(), R"(Deserialize error: unknown message role "tool")");
}

TEST_F(SessionStoreTest, ListNewestFirstAndHidesDeleted) {
  Store store = MakeStore();
  dir_.WriteFile("b.jsonl", R"({"message":{}})" "\n");
  dir_.WriteFile("a.jsonl", R"({"ts":"2025-01-01T00:00:00.000Z","message":{}})" "\n\n");
  dir_.WriteFile("c.jsonl", "");
  dir_.WriteFile("notes.txt", "x");
  auto touch = [&](const char* name, time_t sec, long nsec) {
    const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.Join(name).c_str(), ts, 0), 0);
  };
  touch("b.jsonl", 1000, 0);
  touch("a.jsonl", 2000, 500000000);
  touch("c.jsonl", 500, 0);
  ASSERT_TRUE(store.DeleteIntent(Background(), {.SessionIDs = {"c"}}));
  auto list = store.List(Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*base::ToJSON((*list)[0]),
            R"({"session_id":"a","created_at":"2025-01-01T00:00:00.000Z","updated_at":"1970-01-01T00:33:20.500+00:00","message_count":1})");
  EXPECT_EQ(*base::ToJSON((*list)[1]),
            R"({"session_id":"b","created_at":"1970-01-01T00:16:40+00:00","updated_at":"1970-01-01T00:16:40+00:00","message_count":1})");
  auto appended = store.Append(Background(), "c", kUser);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().Message(), "Session 'c' is pending deletion");
  EXPECT_FALSE(store.Exists(Background(), "c"));
}

Result<SessionMeta> Listed(Store& store, std::string_view id) {
  auto list = store.List(Background());
  if (!list) return base::Unexpected(list.error());
  for (auto& m : *list) {
    if (m.session_id == id) return m;
  }
  return base::Unexpected(base::Error("not listed"));
}

// One log that cannot be read whole, or not at all, is listed on its own and blocks no other.
TEST_F(SessionStoreTest, ListSurvivesHugeAndUnreadableLogs) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Append(Background(), "ok", kUser));
  ASSERT_EQ(::mkdir(dir_.Join("dir.jsonl").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(dir_.Join("pipe.jsonl").c_str(), 0600), 0);
  // Larger than any whole-file read allows, sparse so that it costs no disk: a record, then
  // one line of zero bytes.
  const std::string huge = dir_.WriteFile("huge.jsonl", R"({"ts":"2025-01-01T00:00:00.000Z","message":{}})" "\n");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 4096), 0);
  auto list = store.List(Background());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->size(), 4u);
  EXPECT_EQ(Listed(store, "ok")->message_count, 1);
  EXPECT_EQ(Listed(store, "dir")->message_count, 0);
  EXPECT_EQ(Listed(store, "pipe")->message_count, 0);
  auto big = Listed(store, "huge");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->message_count, 2);
  EXPECT_EQ(big->created_at, "2025-01-01T00:00:00.000Z");
}

// The streamed count agrees with the trimmed lines of a load, also where a piece of the read
// ends inside a line or inside a character.
TEST_F(SessionStoreTest, ListCountsAcrossReadPieces) {
  Store store = MakeStore();
  const std::string first = R"({"ts":"t0","message":{"content":")" + std::string(70000, 'x') + R"(","role":"user"}})";
  const std::string nbsp = "\xc2\xa0";
  // Blank lines of Unicode white space placed so that the 64 KiB boundaries fall inside them.
  std::string text = first + "\n";
  text += std::string(131072 - 1 - text.size(), ' ') + nbsp + " \n";
  text += "\xe2\x80\x83\n";  // an em space alone
  text += std::string(196608 - 2 - text.size(), ' ') + "\xe2\x80\x83\n";
  text += R"({"ts":"t1","message":{}})" "\n\n  \r\n";
  text += "\xc2";  // a cut character at the end is no white space
  dir_.WriteFile("s.jsonl", text);
  auto m = Listed(store, "s");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->message_count, 3);
  EXPECT_EQ(m->created_at, "t0");
}

// The log is read in 64 KiB pieces: records cut by a piece's end, one ending right at it, a
// final record without its line feed and the unfinished remains of an append.
TEST_F(SessionStoreTest, LoadAcrossReadPieces) {
  Store store = MakeStore();
  auto record = [](int i, std::size_t text_size) {
    return base::Sprintf(R"({"record_id":"r%d","ts":"t","message":{"content":"%s","role":"user"}})", i,
                         std::string(text_size, 'a' + i));
  };
  std::string text = record(0, 40000) + "\n";
  const std::string second = record(1, 10);
  text += record(1, 65536 - text.size() - second.size() - 1 + 10) + "\n";  // ends at 64 KiB
  ASSERT_EQ(text.size(), 65536u);
  text += "  \n" + record(2, 200000) + "\r\n" + record(3, 5);
  dir_.WriteFile("s.jsonl", text);
  EXPECT_EQ(LoadIDs(store, "s"), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  auto messages = store.Load(Background(), "s", 3);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].view(), R"({"content":"ddddd","role":"user"})");

  dir_.WriteFile("s.jsonl", text + "\n" + record(4, 100000).substr(0, 90000));
  EXPECT_EQ(LoadIDs(store, "s"), (std::vector<std::string>{"r0", "r1", "r2", "r3"}));
  dir_.WriteFile("s.jsonl", record(4, 100000).substr(0, 90000) + "\n" + record(5, 1) + "\n");
  auto bad = store.LoadUIRecords(Background(), "s", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Deserialize error: ")) << bad.error().Message();
}

// Records this store did not write itself load as the general record decoder reads them.
TEST_F(SessionStoreTest, LoadReadsEveryRecordForm) {
  Store store = MakeStore();
  dir_.WriteFile("s.jsonl",
                 R"({"Record_ID":"r1","TS":"t1","Message":{"role":"user","content":"a"}})" "\n"
                 R"({"record_id":"x","record_id":"r2","ts":"t2","message":{"content":"b","role":"user"},"extra":1})" "\n"
                 R"({"record_id":null,"ts":null,"message":{"content":"c","role":"user"},"delivery":{"id":"d"}})" "\n"
                 R"({"ts":"t4","message":{"content":"d\u0021","role":"user","id":"m"},"record_id":"r\u0034"})" "\n");
  auto recs = store.LoadUIRecords(Background(), "s", 0);
  ASSERT_TRUE(recs.has_value()) << recs.error().Message();
  ASSERT_EQ(recs->size(), 4u);
  const std::vector<std::string> want_ids = {"r1", "r2", "", "r4"}, want_ts = {"t1", "t2", "", "t4"};
  const std::vector<std::string> want_msgs = {R"({"content":"a","role":"user"})", R"({"content":"b","role":"user"})",
                                              R"({"content":"c","role":"user"})", R"({"content":"d!","role":"user"})"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*recs)[i].record_id.value_or(""), want_ids[i]) << i;
    EXPECT_EQ((*recs)[i].ts, want_ts[i]) << i;
    EXPECT_EQ((*recs)[i].message.view(), want_msgs[i]) << i;
  }
  EXPECT_FALSE((*recs)[2].record_id.has_value());

  // Damage reads as the record decoder and the validator word it.
  struct Damaged {
    std::string line;
    std::string want;
  };
  const Damaged damaged[] = {
      {R"({"ts":5,"message":{"content":"x","role":"user"}})",
       "Deserialize error: " + base::FromJSON<StoredSessionRecord>(R"({"ts":5})").error().Message()},
      {R"({"ts":"t","message":"x"})",
       "Deserialize error: expected Message object: expected an object, got a string"},
      {R"({"ts":"t","message":null})", "Deserialize error: expected Message object"},
      {R"({"ts":"t"})", "Deserialize error: expected Message object"},
      {R"({"ts":"t","message":{"role":"user","content":[{"type":"image","source":{"type":"ref"}}]}})",
       R"(Deserialize error: missing string field "media_type")"},
  };
  for (const auto& d : damaged) {
    dir_.WriteFile("d.jsonl", d.line + "\n");
    auto got = store.Load(Background(), "d", 0);
    ASSERT_FALSE(got.has_value()) << d.line;
    EXPECT_EQ(got.error().Message(), d.want) << d.line;
    // Records before the window are decoded but their messages are not checked.
    dir_.WriteFile("d.jsonl", d.line + "\n" + R"({"ts":"t","message":{"content":"hi","role":"user"}})" "\n");
    if (d.line.find(R"("ts":5)") == std::string::npos) {
      auto windowed = store.Load(Background(), "d", 1);
      ASSERT_TRUE(windowed.has_value()) << d.line << ": " << windowed.error().Message();
      ASSERT_EQ(windowed->size(), 1u);
      EXPECT_EQ((*windowed)[0].view(), kUser);
    }
  }
}

// Tool inputs of every shape the 4 MiB argument cap admits, at 1, 4,097 and 16,385 elements and
// at the cap: appended, read back, and read from a line an older writer left (keys unsorted,
// white space, escapes), all kept; the sorted copy's index stays within its stated bound.
TEST_F(SessionStoreTest, ToolInputsOfEveryShapeAreKept) {
  constexpr std::size_t kCap = std::size_t{4} << 20;
  struct Shape {
    std::string name, element;  // an element of the array under "pad", or a key's member
    bool keys;                  // members of the input itself, numbered
  };
  const Shape shapes[] = {{"pairs", "[1,2]", false},      {"objects", R"({"a":1})", false},
                          {"one-number arrays", "[0]", false}, {"empty objects", "{}", false},
                          {"empty arrays", "[]", false},  {"keys", "", true}};
  const auto key = [](std::size_t i) { return base::Sprintf("k%07d", i); };
  Store store = MakeStore();
  int n = 0;
  for (const Shape& shape : shapes) {
    for (std::size_t count : {std::size_t{1}, std::size_t{4097}, std::size_t{16385}, std::size_t{0}}) {
      // The normal form, and the same written as an older writer may have: members reversed
      // (the last of a repeated key wins), spaced, a key escaped.
      std::string normal, older;
      if (shape.keys) {
        std::vector<std::string> members;
        for (std::size_t i = 0; count == 0 ? normal.size() + 16 < kCap : i < count; ++i) {
          members.push_back("\"" + key(i) + "\":" + std::to_string(i % 10));
          normal += (i == 0 ? "{" : ",") + members.back();
        }
        normal += "}";
        older = "{\"k\\u0030000000\": 9";
        for (auto it = members.rbegin(); it != members.rend(); ++it) older += ", " + *it;
        older += "}";
      } else {
        normal = R"({"pad":[)" + shape.element;
        for (std::size_t i = 1; count == 0 ? normal.size() + shape.element.size() + 16 < kCap : i < count; ++i) {
          normal += "," + shape.element;
        }
        normal += R"(],"path":"x"})";
        older = R"({"path": "x", "pad": )" + normal.substr(7, normal.size() - 7 - 12) + R"(, "path": "\u0078"})";
      }
      ASSERT_LE(normal.size(), kCap);
      SCOPED_TRACE(shape.name + " x" + std::to_string(count) + ", " + std::to_string(normal.size()) + " bytes");
      const auto message = [](std::string_view input) {
        return R"({"content":[{"id":"t","input":)" + std::string(input) +
               R"(,"name":"n","type":"tool_use"}],"role":"assistant","stop_reason":"tool_use"})";
      };
      const std::string want = message(normal);
      const std::string id = "shape" + std::to_string(n++);
      auto stored = ValidateAndNormalizeMessage(message(older), true);
      ASSERT_TRUE(stored) << stored.error().Message();
      EXPECT_TRUE(*stored == want);
      ASSERT_TRUE(store.AppendAll(Background(), id, {std::string(kUser), *stored, std::string(kUser)}, "", false));
      auto loaded = store.Load(Background(), id, 0);
      ASSERT_TRUE(loaded) << loaded.error().Message();
      ASSERT_EQ(loaded->size(), 3u);
      EXPECT_TRUE((*loaded)[1].view() == want);
      // The first line in a form the store does not write itself (a member it does not know)
      // takes the general record decoder.
      dir_.WriteFile(id + "-old.jsonl", "{\"ts\": \"t\", \"title\": \"two\\nlines\", \"message\": " + message(older) + "}\n" +
                                            R"({"record_id":"r","ts":"t","message":)" + message(older) + "}\n");
      auto old = store.LoadUIRecords(Background(), id + "-old", 0);
      ASSERT_TRUE(old) << old.error().Message();
      ASSERT_EQ(old->size(), 2u);
      EXPECT_TRUE((*old)[0].message.view() == want && (*old)[1].message.view() == want);
      EXPECT_LE(ArbitraryJSONBound(older.size()), 33 * older.size() + (std::size_t{1} << 20));
    }
  }
}

TEST_F(SessionStoreTest, BackfillRecordIDs) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Append(Background(), "s", kUser));
  EXPECT_EQ(*store.BackfillRecordIDs(Background(), "s"), 0);
  dir_.WriteFile("s.jsonl", dir_.ReadFile("s.jsonl") + R"({"record_id":"  ","ts":"t","message":{"content":"x","role":"user"}})" "\n" +
                                R"({"ts":"t2","message":{"content":"y","role":"user"}})" "\n");
  EXPECT_EQ(*store.BackfillRecordIDs(Background(), "s"), 2);
  for (const auto& id : LoadIDs(store, "s")) EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(*store.BackfillRecordIDs(Background(), "s"), 0);
}

// An append interrupted anywhere loses no acknowledged record, and the next append brings
// the log back to whole lines.
TEST_F(SessionStoreTest, InterruptedAppendLosesNoAcknowledgedRecord) {
  Store store = MakeStore();
  std::vector<std::string> acked = {*store.Append(Background(), "s", kUser), *store.Append(Background(), "s", kUser)};
  const std::string whole = dir_.ReadFile("s.jsonl");
  const std::string extra = *MarshalJSONNoEscape(StoredSessionRecord{
      .record_id = "torn", .ts = "t", .message = RawJSON(kUser)});
  // A crash part way through writing a third line: every length short of its line feed.
  for (std::size_t cut = 1; cut < extra.size(); ++cut) {
    dir_.WriteFile("s.jsonl", whole + extra.substr(0, cut));
    EXPECT_EQ(LoadIDs(store, "s"), acked) << cut;
  }
  // The whole line without its line feed is a record that reached the disk: it stays.
  dir_.WriteFile("s.jsonl", whole + extra);
  EXPECT_EQ(LoadIDs(store, "s").size(), 3u);
  dir_.WriteFile("s.jsonl", whole + extra.substr(0, 10));
  auto next = store.Append(Background(), "s", kUser);
  ASSERT_TRUE(next);
  acked.push_back(*next);
  EXPECT_EQ(LoadIDs(store, "s"), acked);

  // A failure at each step of an append.
  for (auto step : {AppendStep::kOpen, AppendStep::kLock, AppendStep::kRepairTail, AppendStep::kWrite,
                    AppendStep::kSync, AppendStep::kClose, AppendStep::kSyncDir}) {
    Store failing = MakeStore({.append = [step](AppendStep s) -> base::Status {
      if (s == step) return base::Unexpected(base::Error("injected"));
      return {};
    }});
    auto r = failing.AppendAll(Background(), "s", {std::string(kUser)}, "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "IO error: injected");
    auto ids = LoadIDs(store, "s");
    ASSERT_GE(ids.size(), acked.size());
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + acked.size()), acked);
    auto ok = store.Append(Background(), "s", kUser);
    ASSERT_TRUE(ok);
    acked = LoadIDs(store, "s");
    EXPECT_EQ(acked.back(), *ok);
  }
}

// A batch goes to the log record by record, the first message handed to the log in pieces of
// its own; one refused part way (its third message does not encode) or whose piece is not
// written leaves the log as it was, and a new session's log is not made at all.
TEST_F(SessionStoreTest, BatchRefusedPartWayLeavesTheLogAsItWas) {
  Store store = MakeStore();
  Store failing = MakeStore({.append = [](AppendStep s) -> base::Status {
    if (s == AppendStep::kWrite) return base::Unexpected(base::Error("injected"));
    return {};
  }});
  ASSERT_TRUE(store.Append(Background(), "s", kUser));
  const std::string before = dir_.ReadFile("s.jsonl");
  auto write = [](std::size_t i, std::string& out, const Storage::PieceSink& put) -> base::Status {
    if (i == 2) return base::Unexpected(base::Error("no encoding"));
    if (i == 0) {
      MOLVEK_RETURN_IF_ERROR(put(out));
      out.clear();
      return put(kUser);
    }
    out.append(kUser);
    return base::OkStatus();
  };
  const struct {
    Store* store;
    std::string_view id, error;
  } cases[] = {
      {&store, "s", "Serialize error: no encoding"},
      {&store, "fresh", "Serialize error: no encoding"},
      {&failing, "s", "IO error: injected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.error));
    auto r = c.store->AppendAll(Background(), c.id, 3, 3 * kUser.size(), write, "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(dir_.ReadFile("s.jsonl"), before);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("fresh.jsonl")));
  EXPECT_FALSE(store.Exists(Background(), "fresh"));
}

// A log never grows past what one read takes: appends up to the bound are acknowledged, one
// that would pass it is refused by name and leaves the log as it was, and a log that grew past
// the bound before loads its newest records within it. The logs are sparse, so they cost no disk.
TEST_F(SessionStoreTest, LogStaysWithinItsBound) {
  Store store = MakeStore();
  const off_t bound = static_cast<off_t>(kMaxSessionFileBytes);
  ASSERT_TRUE(store.Append(Background(), "one", kUser));
  const off_t line = static_cast<off_t>(dir_.ReadFile("one.jsonl").size());  // every record's line is as long
  auto sparse_log = [&](const std::string& name, off_t size) {
    const std::string path = dir_.WriteFile(name, "");
    EXPECT_EQ(::truncate(path.c_str(), size - 1), 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    EXPECT_EQ(::write(fd, "\n", 1), 1);
    ::close(fd);
    return path;
  };
  auto size_of = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<off_t>(st.st_size);
  };
  // Another process's append of one record that lands after this one looked at the size and
  // before it took the log's lock.
  bool race = false;
  Store raced = MakeStore({.append = [&](AppendStep step) -> base::Status {
    if (step == AppendStep::kOpen && std::exchange(race, false)) {
      const std::string other = dir_.ReadFile("one.jsonl");
      const int fd = ::open(dir_.Join("b.jsonl").c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
      ::close(fd);
    }
    return base::OkStatus();
  }});
  struct Case {
    off_t room;
    std::size_t records;
    bool acknowledged;
    bool raced = false;
  };
  for (const Case& c : {Case{line + 1, 1, true}, Case{line, 1, true}, Case{line - 1, 1, false}, Case{0, 1, false},
                        Case{2 * line, 2, true}, Case{2 * line - 1, 2, false}, Case{2 * line, 1, true, true},
                        Case{2 * line - 1, 1, false, true}, Case{line, 1, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.room << " " << c.records << " " << c.raced);
    const std::string path = sparse_log("b.jsonl", bound - c.room);
    race = c.raced;
    auto r = (c.raced ? raced : store)
                 .AppendAll(Background(), "b", std::vector<std::string>(c.records, std::string(kUser)), "", false);
    EXPECT_EQ(r.has_value(), c.acknowledged);
    EXPECT_EQ(size_of(path), bound - c.room + (c.raced ? line : 0) +
                                 (c.acknowledged ? static_cast<off_t>(c.records) * line : 0));
    if (!c.acknowledged) {
      EXPECT_NE(r.error().Message().find("the log would pass its bound of 1073741824 bytes"), std::string::npos)
          << r.error().Message();
    }
  }

  // Grown past the bound: an old record, a line of zero bytes reaching past the bound and the
  // newest record. The load reads from the first whole line within the bound of the end.
  const std::string path = dir_.WriteFile("h.jsonl", R"({"record_id":"old","ts":"t","message":{}})" "\n");
  ASSERT_EQ(::truncate(path.c_str(), bound + 4096), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  const std::string newest = "\n" R"({"record_id":"new","ts":"t","message":{"content":"hi","role":"user"}})" "\n";
  ASSERT_EQ(::write(fd, newest.data(), newest.size()), static_cast<ssize_t>(newest.size()));
  ::close(fd);
  EXPECT_EQ(LoadIDs(store, "h"), (std::vector<std::string>{"new"}));
  auto more = store.Append(Background(), "h", kUser);
  ASSERT_FALSE(more);
  EXPECT_NE(more.error().Message().find("the log would pass its bound"), std::string::npos);
  EXPECT_EQ(LoadIDs(store, "h"), (std::vector<std::string>{"new"}));
  // The load tells what it left out: everything before the first whole line of the window.
  std::uint64_t left_out = 0;
  ASSERT_TRUE(store.LoadUIRecords(Background(), "h", 0, &left_out));
  EXPECT_EQ(left_out, static_cast<std::uint64_t>(bound) + 4096 + 1);
  // Every reader sees that window, and a rewrite nobody asked to cut the log (ids filled in)
  // is refused by name rather than dropping what was left out.
  const std::string g = dir_.WriteFile("g.jsonl", "");
  ASSERT_EQ(::truncate(g.c_str(), bound + 4096), 0);
  const int gfd = ::open(g.c_str(), O_WRONLY | O_APPEND);
  const std::string no_id = "\n" R"({"ts":"t","message":{"content":"hi","role":"user"}})" "\n";
  ASSERT_EQ(::write(gfd, no_id.data(), no_id.size()), static_cast<ssize_t>(no_id.size()));
  ::close(gfd);
  ASSERT_EQ(store.LoadStoredRecords(Background(), "g")->size(), 1u);
  auto backfill = store.BackfillRecordIDs(Background(), "g");
  ASSERT_FALSE(backfill);
  EXPECT_NE(backfill.error().Message().find("the log is larger than its bound of 1073741824 bytes and its oldest "
                                            "1073745921 bytes were not read; fork the session or trim it first"),
            std::string::npos)
      << backfill.error().Message();
  EXPECT_EQ(size_of(g), bound + 4096 + static_cast<off_t>(no_id.size()));

  // The room a run asks for before it calls the model.
  sparse_log("b.jsonl", bound - 100);
  EXPECT_TRUE(store.CheckRoom(Background(), "b", 100));
  auto no_room = store.CheckRoom(Background(), "b", 101);
  ASSERT_FALSE(no_room);
  EXPECT_EQ(no_room.error().Message(),
            "session \"b\" has no room for this turn: its log holds 1073741724 bytes of its bound of 1073741824, and "
            "a turn may need 101 more; fork the session (session.fork) or trim it (session.delete-message) to go on");
  EXPECT_TRUE(store.CheckRoom(Background(), "none", 100));
}

TEST_F(SessionStoreTest, InterruptedRewriteLosesNoRecord) {
  Store store = MakeStore();
  dir_.WriteFile("s.jsonl", R"({"ts":"t1","message":{"content":"x","role":"user"}})" "\n" +
                                std::string(R"({"ts":"t2","message":{"content":"y","role":"user"}})") + "\n");
  for (auto step : {base::AtomicWriteStep::kCreateTemp, base::AtomicWriteStep::kWrite, base::AtomicWriteStep::kSync,
                    base::AtomicWriteStep::kClose, base::AtomicWriteStep::kBeforeRename,
                    base::AtomicWriteStep::kRename, base::AtomicWriteStep::kSyncDir}) {
    dir_.WriteFile("s.jsonl", R"({"ts":"t1","message":{"content":"x","role":"user"}})" "\n" +
                                  std::string(R"({"ts":"t2","message":{"content":"y","role":"user"}})") + "\n");
    Store failing = MakeStore({.write = [step](base::AtomicWriteStep s) -> base::Status {
      if (s == step) return base::Unexpected(base::Error("injected"));
      return {};
    }});
    auto r = failing.BackfillRecordIDs(Background(), "s");
    ASSERT_FALSE(r);
    auto recs = store.LoadUIRecords(Background(), "s", 0);
    ASSERT_TRUE(recs.has_value());
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ((*recs)[0].ts, "t1");
    EXPECT_EQ((*recs)[1].ts, "t2");
    // The roads that copy the log a record at a time: until the new log has its name, the
    // old one stands whole and a fork's new session has none.
    if (step >= base::AtomicWriteStep::kRename) continue;
    const std::string before = dir_.ReadFile("s.jsonl");
    EXPECT_FALSE(failing.DeleteMessage(Background(), "s", 1));
    EXPECT_FALSE(failing.EditMessage(Background(), "s", 1, R"({"content":"z","role":"user"})"));
    EXPECT_FALSE(failing.Fork(Background(), "s", "forked", 1));
    EXPECT_EQ(dir_.ReadFile("s.jsonl"), before);
    EXPECT_FALSE(std::filesystem::exists(dir_.Join("forked.jsonl")));
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    }
  }
}

TEST_F(SessionStoreTest, RewriteKeepsConcurrentAppends) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Append(Background(), "s", kUser));
  constexpr int kWriters = 4, kEach = 40;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      Store mine = MakeStore();
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(mine.Append(Background(), "s", kUser));
    });
  }
  threads.emplace_back([&] {
    Store mine = MakeStore();
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(mine.ModifyRecords(Background(), "s", [](auto&) -> base::Result<bool> { return true; }));
    }
  });
  threads.clear();
  EXPECT_EQ(LoadIDs(store, "s").size(), 1u + kWriters * kEach);
}

// An id too long for a file name is refused before any path is made of it (so no error shows
// the folder), and the locks of the sessions used go once nobody holds them.
TEST_F(SessionStoreTest, SessionIDLengthAndLocksThatGo) {
  Store store = MakeStore();
  const std::size_t logs_before = SessionLogLockCount();
  const std::string longest(kMaxSessionIDBytes, 'a'), too_long(kMaxSessionIDBytes + 1, 'a');
  ASSERT_TRUE(store.Append(Background(), longest, kUser));
  EXPECT_EQ(store.Load(Background(), longest, 0)->size(), 1u);
  auto status = [](const auto& r) -> base::Status {
    if (r) return {};
    return base::Unexpected(r.error());
  };
  struct Case {
    const char* op;
    base::Status st;
  } cases[] = {
      {"append", status(store.Append(Background(), too_long, kUser))},
      {"append-all", status(store.AppendAll(Background(), too_long, {std::string(kUser)}, "", false))},
      {"load", status(store.Load(Background(), too_long, 0))},
      {"ui records", status(store.LoadUIRecords(Background(), too_long, 0))},
      {"backfill", status(store.BackfillRecordIDs(Background(), too_long))},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.st) << c.op;
    EXPECT_TRUE(base::Is(c.st.error(), ErrSessionIDTooLong())) << c.op << ": " << c.st.error().Message();
    EXPECT_EQ(c.st.error().Message().find(dir_.Path()), std::string::npos) << c.op;
  }
  EXPECT_FALSE(store.Exists(Background(), too_long));
  EXPECT_EQ(SessionLogLockCount(), logs_before);

  SessionFileLocks locks;
  {
    auto a = locks.Hold(dir_.Path(), "s1");
    auto b = locks.Hold(dir_.Path(), "s2");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(locks.Size(), 2u);
  }
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, &locks, t] {
      for (int i = 0; i < 200; ++i) EXPECT_TRUE(locks.Hold(dir_.Path(), base::Sprintf("s%d", (t + i) % 3)));
    });
  }
  threads.clear();
  EXPECT_EQ(locks.Size(), 0u);
}

TEST_F(SessionStoreTest, ListCache) {
  SessionListCache cache(clock_);
  EXPECT_FALSE(cache.Get("k", std::chrono::seconds(5)));
  cache.Set("k", {{"a", "t"}});
  EXPECT_EQ(cache.Get("k", std::chrono::seconds(5))->size(), 1u);
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(cache.Get("k", std::chrono::seconds(5)));
  cache.Set("k", {});
  Store store = MakeStore();
  cache_->Set(store.storage().CacheKey(), {{"a", "t"}});
  ASSERT_TRUE(store.Append(Background(), "s", kUser));
  EXPECT_FALSE(cache_->Get(store.storage().CacheKey(), std::chrono::seconds(5)));
}

// Ids that sanitise to one file name: the first to write owns the log, the other is refused
// everywhere it would read, extend, copy onto or delete it.
TEST_F(SessionStoreTest, IDsOfOneFileNameNeverShareALog) {
  struct Case {
    std::string first, second;
  } cases[] = {{"a/b", "a_b"}, {"a_b", "a/b"}, {"你好", "日本"}, {"../../x", "______x"}, {"s:1", "s 1"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    ASSERT_EQ(SanitizeSessionID(c.first), SanitizeSessionID(c.second));
    DeleteWorkerTracker tracker{clock_};
    const std::string root = dir_.Join(std::to_string(++n));
    ASSERT_TRUE(base::MkdirAll(root, 0700));
    Store store(std::make_shared<LocalDirStorage>(root), dir_.Join("images"), cache_, &tracker, &clock_);
    ASSERT_TRUE(store.Append(Background(), c.first, kUser));
    auto status = [](const auto& r) -> base::Status {
      if (r) return {};
      return base::Unexpected(r.error());
    };
    const base::Status refused[] = {
        status(store.Append(Background(), c.second, kUser)),
        status(store.AppendAll(Background(), c.second, {std::string(kUser)}, "", false)),
        status(store.Load(Background(), c.second, 0)),
        status(store.LoadUIRecords(Background(), c.second, 0)),
        status(store.BackfillRecordIDs(Background(), c.second)),
        store.Fork(Background(), c.first, c.second, 1),
        store.Delete(Background(), c.second),
    };
    for (const base::Status& st : refused) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("names the file of another session id"), std::string::npos)
          << st.error().Message();
    }
    EXPECT_FALSE(store.Exists(Background(), c.second));
    EXPECT_TRUE(store.Exists(Background(), c.first));
    auto listed = store.List(Background());
    ASSERT_TRUE(listed && listed->size() == 1u);
    EXPECT_EQ((*listed)[0].session_id, c.first);  // listed under the id that opens it
    EXPECT_EQ(store.Load(Background(), c.first, 0)->size(), 1u);
    // Once the owner's session is gone, the name is free for the other id.
    ASSERT_TRUE(store.Delete(Background(), c.first));
    tracker.Close(Background());  // the clean-up has run
    { auto r = store.Append(Background(), c.second, kUser); ASSERT_TRUE(r) << r.error().Message(); }
    EXPECT_EQ(store.Load(Background(), c.second, 0)->size(), 1u);
    EXPECT_FALSE(store.Exists(Background(), c.first));

    // Sent at once through stores that share no lock (as two processes do): one id claims the
    // name, the other is refused before it writes a line.
    const std::string both = dir_.Join(std::to_string(n) + "-at-once");
    ASSERT_TRUE(base::MkdirAll(both, 0700));
    Store one(std::make_shared<LocalDirStorage>(both), dir_.Join("images"), cache_, &tracker, &clock_);
    Store other(std::make_shared<LocalDirStorage>(both + "/"), dir_.Join("images"), cache_, &tracker, &clock_);
    std::latch start(2);
    int wrote[2] = {0, 0};
    std::vector<std::string> errors[2];
    auto send = [&](Store& s, const std::string& id, int k) {
      start.arrive_and_wait();
      for (int i = 0; i < 20; ++i) {
        if (auto r = s.Append(Background(), id, kUser)) {
          ++wrote[k];
        } else {
          errors[k].push_back(r.error().Message());
        }
      }
    };
    std::thread a(send, std::ref(one), c.first, 0), b(send, std::ref(other), c.second, 1);
    a.join();
    b.join();
    ASSERT_EQ(wrote[0] + wrote[1], 20) << wrote[0] << " and " << wrote[1];
    const int winner = wrote[0] > 0 ? 0 : 1;
    for (const std::string& e : errors[1 - winner]) EXPECT_NE(e.find("names the file of another session id"), std::string::npos) << e;
    EXPECT_EQ(one.Load(Background(), winner == 0 ? c.first : c.second, 0)->size(), 20u);

    // A claim whose log is not written yet holds the name too.
    const std::string claimed = dir_.Join(std::to_string(n) + "-claimed");
    ASSERT_TRUE(base::MkdirAll(claimed, 0700));
    ASSERT_TRUE(base::WriteFile(claimed + "/" + SanitizeSessionID(c.first) + ".sid", c.first, 0600));
    Store fresh(std::make_shared<LocalDirStorage>(claimed), dir_.Join("images"), cache_, &tracker, &clock_);
    EXPECT_FALSE(fresh.Append(Background(), c.second, kUser));
    EXPECT_TRUE(fresh.Append(Background(), c.first, kUser));
  }
}

// A log read back from its end gives the records a load gives, newest first, each read once: a
// line longer than the pieces it is read in comes whole, blank lines and the remains of an
// interrupted append are passed over, and the read stops where its reader is full, telling
// where the oldest record it read begins.
TEST_F(SessionStoreTest, ReadsALogBackFromItsEnd) {
  const auto rec = [](std::string_view content) {
    return base::Sprintf(R"({"record_id":"r","ts":"t","message":{"content":"%s","role":"user"}})", content);
  };
  const std::string a = rec("first"), big = rec(std::string(std::size_t{9} << 20, 'x')), c = rec("last");
  struct Case {
    std::string name, log;
    std::size_t stop_after;  // records, 0 for all
    std::uint64_t left_out;
  } cases[] = {
      {"whole", a + "\n" + big + "\n\n" + c + "\n", 0, 0},
      {"cut tail", a + "\n" + big + "\n" + c + "\n" + R"({"record_id":"r","ts)", 0, 0},
      {"unterminated", a + "\n" + big + "\n" + c, 0, 0},
      {"stops when full", a + "\n" + big + "\n" + c + "\n", 2, a.size() + 1},
      {"one line", big, 0, 0},
      {"empty", "", 0, 0},
  };
  Store store = MakeStore();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    dir_.WriteFile("back.jsonl", k.log);
    std::vector<std::string> forward, back;
    std::string text;
    ASSERT_TRUE(store.AppendEachMessage(Background(), "back", text, [&](std::size_t mark) {
      forward.push_back(text.substr(mark));
      return base::OkStatus();
    }));
    std::reverse(forward.begin(), forward.end());
    if (k.stop_after > 0) forward.resize(k.stop_after);
    text.clear();
    std::uint64_t left_out = 99;
    auto st = store.AppendEachMessageFromEnd(
        Background(), "back", text,
        [&](std::size_t mark) -> base::Result<bool> {
          back.push_back(text.substr(mark));
          text.resize(mark);
          return k.stop_after == 0 || back.size() < k.stop_after;
        },
        &left_out);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(back, forward);
    EXPECT_EQ(left_out, k.left_out);
  }
  // A reader that puts notes in place of the older images has them read without their data.
  dir_.WriteFile("back.jsonl",
                 R"({"record_id":"r","ts":"t","message":{"content":[{"type":"image","source":{"type":"base64",)"
                 R"("media_type":"image/png","data":"QUFB"}}],"role":"user"}})"
                 "\n");
  for (const bool without : {false, true}) {
    std::string text;
    ASSERT_TRUE(store.AppendEachMessageFromEnd(
        Background(), "back", text, [](std::size_t) -> base::Result<bool> { return true; }, nullptr, &without));
    EXPECT_EQ(text.find(R"("data":"QUFB")") != std::string::npos, !without) << text;
    EXPECT_EQ(text.find(R"("data":"")") != std::string::npos, without) << text;
  }
}

// A log written before the id was recorded beside it still opens under the id it was made for.
TEST_F(SessionStoreTest, LogsWithoutARecordedIDStillOpen) {
  Store store = MakeStore();
  ASSERT_TRUE(store.Append(Background(), "a/b", kUser));
  ASSERT_TRUE(base::Remove(dir_.Join("a_b.sid")));
  for (std::string_view id : {"a/b", "a_b"}) {
    auto loaded = store.Load(Background(), id, 0);
    ASSERT_TRUE(loaded) << id;
    EXPECT_EQ(loaded->size(), 1u) << id;
  }
  ASSERT_TRUE(store.Append(Background(), "a/b", kUser));
  EXPECT_EQ(store.Load(Background(), "a/b", 0)->size(), 2u);
  EXPECT_FALSE(base::Exists(dir_.Join("a_b.sid")).value());
}

TEST(SessionStoreHostTest, LogOverTheHost) {
  auto host = std::make_shared<testing::FakeHost>();
  DeleteWorkerTracker tracker;
  Store store(std::make_shared<HostProxyStorage>(host, "/h"), "", nullptr, &tracker);
  auto id = store.Append(Background(), "s", kUser);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto msgs = store.Load(Background(), "s", 0);
  ASSERT_TRUE(msgs && msgs->size() == 1u);
  EXPECT_EQ((*msgs)[0].str(), kUser);
  host->script = [](const std::string& m, const boost::json::object&) -> std::optional<HostCallResult> {
    if (m == "session.store.append") return HostCallResult{.Text = "quota exceeded", .Failed = true};
    return std::nullopt;
  };
  EXPECT_EQ(store.Append(Background(), "s", kUser).error().Message(), "IO error: quota exceeded");
}

}  // namespace
}  // namespace molvek::session
