/*
 * Exercises the index through its public calls on real files in a temporary folder. Small helpers
 * build transcript and sidecar text, the fixture writes it and lists a subfolder, and most tests
 * then run a table of cases. The count of transcript reads shows whether a result came from the
 * cache. Some tables depend on order, because the fixture's one index keeps its cache for the
 * whole test.
 */
#include "internal/library/indexer.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::library {
namespace {

// Two transcript lines, a tool call and its result, tied by the same id. The arguments are pasted
// in unescaped, so the input must be valid JSON and the other texts must not need escaping.
std::string callAndResult(std::string_view id, std::string_view name, std::string_view input, std::string_view ts) {
  return "{\"ts\":\"" + std::string(ts) + "\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"" +
         std::string(id) + "\",\"name\":\"" + std::string(name) + "\",\"input\":" + std::string(input) + "}]}}\n" +
         "{\"ts\":\"" + std::string(ts) + "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"" +
         std::string(id) + "\",\"content\":\"ok\"}]}}\n";
}
std::string canvas(std::string_view id, std::string_view title, std::string_view ts = "2024-05-01T10:00:00.000Z") {
  return callAndResult(id, "canvas", "{\"title\":\"" + std::string(title) + "\"}", ts);
}
std::string sidecar(std::string_view bot, std::string_view workspace) {
  return "{\"conversation\":{\"bot_id\":\"" + std::string(bot) + "\",\"workspace\":\"" + std::string(workspace) +
         "\"},\"messages\":{}}";
}

class IndexerTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the calling test, which runs on.
  void write(const std::string& rel, const std::string& body) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(dir_.Path() + "/" + rel)));
    ASSERT_TRUE(base::WriteFile(dir_.Path() + "/" + rel, body));
  }
  // An error is recorded as a test failure and an empty result returned, so the caller can go on
  // without dereferencing a failed one.
  ListResult list(std::string_view sub, const ListQuery& q = {}) {
    auto r = index_->List(base::Background(), dir_.Path() + "/" + std::string(sub), q);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : ListResult{};
  }
  testutil::TempDir dir_;
  std::unique_ptr<Indexer> index_ = NewIndexer();
};

TEST_F(IndexerTest, ScansOnlyRegularTranscripts) {
  // Each name but the first breaks a name rule: leading dot, upper-case suffix, nothing before the
  // suffix, or a further suffix. The title repeats the name, so the surviving item tells which
  // file was read.
  for (std::string name : {"a.jsonl", ".b.jsonl", "c.JSONL", ".jsonl", "f.jsonl.bak"}) write("s/" + name, canvas("k", name));
  // A folder and a symbolic link with acceptable names: these are turned away by file type, not by
  // name.
  ASSERT_TRUE(base::MkdirAll(dir_.Path() + "/s/d.jsonl"));
  ASSERT_EQ(::symlink((dir_.Path() + "/s/a.jsonl").c_str(), (dir_.Path() + "/s/e.jsonl").c_str()), 0);
  ListResult r = list("s");
  EXPECT_EQ(r.SessionsScanned, 1);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Title, "a.jsonl");
  EXPECT_EQ(r.Items[0].SessionID, "a");
  // A missing folder and a blank name are an empty library.
  EXPECT_EQ(list("nope").SessionsScanned, 0);
  // Calls List directly, since the helper would put the temporary folder in front and the name
  // would no longer be blank.
  auto blank = index_->List(base::Background(), "  ", {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->SessionsScanned, 0);
}

TEST_F(IndexerTest, CacheRereadsOnlyWhatChanged) {
  write("s/a.jsonl", canvas("k1", "A"));
  write("s/b.jsonl", canvas("k1", "B"));
  write("s/b.meta.json", sidecar("bot1", "/w"));
  write("t/c.jsonl", canvas("k1", "C"));
  list("s");
  list("t");
  // Two transcripts in one folder and one in the other, each read once.
  EXPECT_EQ(index_->transcriptReads(), 3u);

  // The steps build on each other and can't be reordered. The changed sidecar is one byte longer
  // than before, so its stamp differs even if the clock has not moved on. Deleting the folder
  // drops its cached sessions, which is why its return costs a read, while the other folder is
  // still served with none.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string folder;
    std::uint64_t rereads;
    std::size_t items;
  } steps[] = {
      {"unchanged", [] {}, "s", 0, 2},
      {"sidecar changed", [&] { write("s/b.meta.json", sidecar("bot2", "/w2")); }, "s", 1, 2},
      {"sidecar created", [&] { write("s/a.meta.json", sidecar("bot3", "")); }, "s", 1, 2},
      {"new transcript", [&] { write("s/n.jsonl", canvas("k1", "N")); }, "s", 1, 3},
      {"transcript deleted", [&] { ASSERT_TRUE(base::Remove(dir_.Path() + "/s/n.jsonl")); }, "s", 0, 2},
      {"folder deleted", [&] { ASSERT_TRUE(base::RemoveAll(dir_.Path() + "/s")); }, "s", 0, 0},
      {"other folder kept", [] {}, "t", 0, 1},
      {"folder back", [&] { write("s/a.jsonl", canvas("k1", "A")); }, "s", 1, 1},
  };
  for (const Step& s : steps) {
    s.change();
    // The counter runs for the index's whole life, so each step compares the difference.
    const std::uint64_t before = index_->transcriptReads();
    ListResult r = list(s.folder);
    EXPECT_EQ(index_->transcriptReads() - before, s.rereads) << s.name;
    EXPECT_EQ(r.Items.size(), s.items) << s.name;
  }
  ListResult r = list("t");
  EXPECT_EQ(r.Items[0].Title, "C");
}

TEST_F(IndexerTest, SidecarGivesBotAndWorkspace) {
  write("s/a.jsonl", canvas("k1", "A"));
  struct Case {
    std::string meta, bot, workspace;
  } cases[] = {
      {sidecar(" b1 ", " /w "), "b1", "/w"},
      {R"({"conversation":{"bot_id":"  ","botId":"b2"}})", "b2", ""},
      {R"({"conversation":{"bot_id":7,"workspace":["x"]}})", "", ""},
      {R"({"conversation":"x"})", "", ""},
      {R"({"conversation":{"bot_id":"b"},"messages":{"r":5}})", "", ""},
      {R"({"conversation":{"bot_id":"b"},"messages":{"r":null}})", "b", ""},
      {"not json", "", ""},
  };
  // The transcript stays as it is and only the sidecar is rewritten, so a new bot or workspace
  // must come from rereading on a sidecar change. A number as bot id just gives an empty one,
  // while a number in place of a message drops the whole sidecar, bot "b" included; null there
  // keeps it.
  for (const Case& c : cases) {
    write("s/a.meta.json", c.meta);
    ListResult r = list("s");
    ASSERT_EQ(r.Items.size(), 1u) << c.meta;
    EXPECT_EQ(r.Items[0].BotID, c.bot) << c.meta;
    EXPECT_EQ(r.Items[0].Workspace, c.workspace) << c.meta;
  }
}

TEST_F(IndexerTest, ListFiltersCountsSortsAndLimits) {
  std::string many;
  // All 250 share one update time, so their order rests on the id alone.
  for (int i = 0; i < 250; ++i) many += canvas("k" + std::to_string(i), "Same time");
  write("s/many.jsonl", many);
  // Later dates than the 250 above, the image last, so it leads whenever it passes the filters.
  write("s/x.jsonl", canvas("k1", "Quarterly PLAN", "2024-06-01T00:00:00.000Z") +
                         callAndResult("w1", "write", R"({"file_path":"/nowhere/Report.pdf"})", "2024-06-02T00:00:00.000Z") +
                         callAndResult("w2", "write", R"({"file_path":"/nowhere/shot.png"})", "2024-06-03T00:00:00.000Z"));
  write("s/x.meta.json", sidecar("bot1", "/Users/u/Proj"));

  // The full total is 253: 250 + 1 canvases, one document and one image. Asking for images returns
  // 1 item but still counts 253. "many" is the session id of the large transcript and finds
  // nothing; "pdf" finds the report through its file name.
  struct Case {
    std::string name;
    ListQuery q;
    std::size_t items;
    Counts counts;
    std::string first;
  } cases[] = {
      {"default limit", {}, 100, {253, 0, 251, 1, 1}, "shot.png"},
      {"limit above max", {.Limit = 500}, 200, {253, 0, 251, 1, 1}, "shot.png"},
      {"kind image counts all", {.Kind = "image"}, 1, {253, 0, 251, 1, 1}, "shot.png"},
      {"bot", {.BotID = " bot1 "}, 3, {3, 0, 1, 1, 1}, "shot.png"},
      {"workspace trailing slash", {.Workspace = "/Users/u/Proj/"}, 3, {3, 0, 1, 1, 1}, "shot.png"},
      {"text in title", {.Query = " plan "}, 1, {1, 0, 1, 0, 0}, "Quarterly PLAN"},
      {"text in path", {.Query = "REPORT"}, 1, {1, 0, 0, 1, 0}, "Report.pdf"},
      {"text in workspace", {.Query = "users/u/proj"}, 3, {3, 0, 1, 1, 1}, "shot.png"},
      {"not in session id", {.Query = "many"}, 0, {0, 0, 0, 0, 0}, ""},
      {"not in artifact type", {.Query = "pdf"}, 1, {1, 0, 0, 1, 0}, "Report.pdf"},
  };
  for (const Case& c : cases) {
    ListResult r = list("s", c.q);
    EXPECT_EQ(r.Items.size(), c.items) << c.name;
    EXPECT_EQ(r.Counts.Total, c.counts.Total) << c.name;
    EXPECT_EQ(r.Counts.Canvas, c.counts.Canvas) << c.name;
    EXPECT_EQ(r.Counts.Document, c.counts.Document) << c.name;
    EXPECT_EQ(r.Counts.Image, c.counts.Image) << c.name;
    if (!c.first.empty() && !r.Items.empty()) {
      EXPECT_EQ(r.Items[0].Title, c.first) << c.name;
    }
    for (const Item& it : r.Items) {
      // The written files lie in a folder that is not there, so they must be missing; canvases are
      // inline and have no file.
      if (it.Kind != kKindCanvas) {
        EXPECT_EQ(it.Availability, "missing") << c.name;
      }
    }
  }
  // Equal update times: ascending id.
  ListResult all = list("s", {.Kind = "canvas", .Limit = 200});
  // Starts at 2 because item 0 is the June canvas, which leads by date whatever its id. The pairs
  // from items 1 and 2 onward share one time.
  for (std::size_t i = 2; i < all.Items.size(); ++i) EXPECT_LT(all.Items[i - 1].ID, all.Items[i].ID);
  // An empty list must be written as [], and the zero counts must still appear.
  EXPECT_EQ(*base::ToJSON(ListResult{}), R"({"items":[],"counts":{"total":0,"artifact":0,"canvas":0,"document":0,"image":0},"sessions_scanned":0})");
}

TEST_F(IndexerTest, GetContentOfItems) {
  const std::string docs = dir_.Path() + "/docs";
  ASSERT_TRUE(base::MkdirAll(docs));
  std::string big(600000, 'm');
  // The character takes bytes 524287 and 524288, counted from 0. A cut at 524288 bytes would keep
  // only its first half, so the content must end one byte earlier, at 524287.
  big.replace(524287, 2, "\xc3\xa9");  // a two-byte character across the limit
  ASSERT_TRUE(base::WriteFile(docs + "/big.md", big));
  ASSERT_TRUE(base::WriteFile(docs + "/report.pdf", std::string(1234, 'p')));
  ASSERT_TRUE(base::WriteFile(docs + "/small.md", "# Small"));
  const std::string payload = R"({"title":"Board","mode":"whiteboard"})";
  write("s/a.jsonl", callAndResult("w1", "write", "{\"file_path\":\"" + docs + "/big.md\"}", "2024-05-01T10:00:00.000Z") +
                         callAndResult("w2", "write", "{\"file_path\":\"" + docs + "/report.pdf\"}", "2024-05-01T10:00:00.000Z") +
                         callAndResult("w3", "write", "{\"file_path\":\"" + docs + "/small.md\"}", "2024-05-01T10:00:00.000Z") +
                         callAndResult("w4", "write", "{\"file_path\":\"" + docs + "/gone.md\"}", "2024-05-01T10:00:00.000Z") +
                         callAndResult("c1", "canvas", payload, "2024-05-01T10:00:00.000Z"));
  // The files lie under the temporary folder: they count because the session's workspace holds them.
  write("s/a.meta.json", sidecar("", docs));
  const std::string sdir = dir_.Path() + "/s";
  // The content size and the reported size are separate: the big file returns 524287 bytes but
  // reports 600000, and the PDF returns none but reports 1234. The PDF's id carries spaces and a
  // newline to show that ids are trimmed.
  struct Case {
    std::string name, id;
    std::string availability, encoding;
    std::size_t contentSize;
    bool truncated;
    std::int64_t size;
  } cases[] = {
      {"big markdown", ComputeItemID("a", "document", docs + "/big.md"), "available", "utf8", 524287, true, 600000},
      {"pdf", "  " + ComputeItemID("a", "document", docs + "/report.pdf") + "\n", "available", "none", 0, false, 1234},
      {"small markdown", ComputeItemID("a", "document", docs + "/small.md"), "available", "utf8", 7, false, 7},
      {"deleted file", ComputeItemID("a", "document", docs + "/gone.md"), "missing", "none", 0, false, 0},
      {"canvas", ComputeItemID("a", "canvas", "tool:c1"), "inline", "utf8", payload.size(), false,
       static_cast<std::int64_t>(payload.size())},
  };
  for (const Case& c : cases) {
    auto d = index_->Get(base::Background(), sdir, c.id);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->Item.Availability, c.availability) << c.name;
    EXPECT_EQ(d->ContentEncoding, c.encoding) << c.name;
    EXPECT_EQ(d->Content.size(), c.contentSize) << c.name;
    EXPECT_EQ(d->Truncated, c.truncated) << c.name;
    EXPECT_EQ(d->SizeBytes, c.size) << c.name;
  }
  // Upper-case hex digits make the id invalid, which is a different error from a well-formed id
  // that nothing has.
  auto upper = index_->Get(base::Background(), sdir, "lib_0123456789ABCDEF");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(base::Is(upper.error(), ErrInvalidItemID()));
  EXPECT_EQ(upper.error().Message(), "invalid library item id: \"lib_0123456789ABCDEF\"");
  auto unknown = index_->Get(base::Background(), sdir, " lib_0123456789abcdef ");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound()));
  // The id appears trimmed here, whereas the invalid-id message quotes its input.
  EXPECT_EQ(unknown.error().Message(), "library item not found: lib_0123456789abcdef");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Cancelled before the call, so List must fail even though the folder is readable.
  EXPECT_FALSE(index_->List(ctx, sdir, {}));
}

TEST(ParseKindTest, Forms) {
  struct Case {
    std::string raw, kind;
    bool ok;
  } cases[] = {{"", "", true},        {" ALL ", "", true},  {"Image", "image", true}, {"document", "document", true},
               {"artifact", "artifact", true}, {"canvas", "canvas", true}, {"images", "", false}, {"pdf", "", false}};
  // The empty kind comes back both for "all" and for unknown words such as "images", so the flag
  // is checked as well.
  for (const Case& c : cases) {
    auto [kind, ok] = ParseKind(c.raw);
    EXPECT_EQ(kind, c.kind) << c.raw;
    EXPECT_EQ(ok, c.ok) << c.raw;
  }
}

TEST_F(IndexerTest, BoundedCacheGivesTheSameResults) {
  // Each canvas holds over 2000 bytes inline, so 20 of them pass 40000 and can't fit the 16384
  // allowed below; eviction is certain.
  for (int i = 0; i < 20; ++i) write("s/s" + std::to_string(i) + ".jsonl", canvas("k1", std::string(2000, 'x')));
  auto small = NewIndexer({.maxCacheBytes = 16 * 1024});
  auto r1 = small->List(base::Background(), dir_.Path() + "/s", {});
  ASSERT_TRUE(r1);
  EXPECT_LE(small->cacheBytes(), 16u * 1024);
  EXPECT_GT(small->cacheBytes(), 0u);
  auto r2 = small->List(base::Background(), dir_.Path() + "/s", {});
  ASSERT_TRUE(r2);
  // Compared as JSON, so each serialized field must agree, whether a session came from the cache
  // or was read again.
  EXPECT_EQ(*base::ToJSON(*r1), *base::ToJSON(*r2));
  // The first list alone needs 20 reads, so anything above that comes from the second.
  EXPECT_GT(small->transcriptReads(), 20u);  // dropped sessions were read again
  EXPECT_LE(small->cacheBytes(), 16u * 1024);
}

TEST_F(IndexerTest, ConcurrentListAndGet) {
  for (int i = 0; i < 8; ++i) write("s/s" + std::to_string(i) + ".jsonl", canvas("k1", "T" + std::to_string(i)));
  const std::string sdir = dir_.Path() + "/s";
  // The id belongs to a session whose files stay untouched during the run, so its title must
  // remain "T3".
  const std::string id = ComputeItemID("s3", "canvas", "tool:k1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2 == 0) {
          auto r = index_->List(base::Background(), sdir, {});
          EXPECT_TRUE(r && r->Items.size() == 8);
        } else {
          auto d = index_->Get(base::Background(), sdir, id);
          EXPECT_TRUE(d && d->Item.Title == "T3");
        }
        // One thread rewrites a sidecar at rounds 0, 5, 10 and 15, so that session is parsed and
        // replaced while others read it. The list must still hold 8 items: a sidecar caught half
        // written costs only the bot and workspace, not the item.
        if (t == 0 && i % 5 == 0) write("s/s0.meta.json", sidecar("b" + std::to_string(i), ""));
      }
    });
  }
  // The threads use this function's locals by reference, so they are joined before those go out of
  // scope.
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace molvek::library
