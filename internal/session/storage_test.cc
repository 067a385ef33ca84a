/*
 * Exercises session path parsing and the two storage backends, one over a local directory and one
 * over calls to a host. The path tests work on strings and environment variables alone. The local
 * tests work on real files in a temporary directory, and make a chosen step of a write or an
 * append fail through hooks given to the constructor. The host tests talk to a fake host that
 * records its calls, and that can answer from a script instead of its own files. Failures come
 * back as values, so a result is tested before its value or error is relied on.
 */
#include "internal/session/storage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/time.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/session/fake_host_test_util.h"
#include "internal/testutil/dead_pid.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;

TEST(SessionPathTest, ParseRules) {
  // Dots are refused as whole segments, not as characters: `.delete-tombstones` and `...b` pass
  // here, while `./a` and `a/../b` fail below.
  for (const char* ok : {"a.jsonl", ".delete-tombstones/x.json", "a/...b", ""}) {
    auto p = ParseSessionPath(ok);
    ASSERT_TRUE(p.has_value()) << ok;
    EXPECT_EQ(p->String(), ok);
  }
  for (const char* bad : {"/a", "~a", "a\\b", "a//b", "a/", "./a", "a/../b", "a/\tb", "a/\xc2\x85"}) {
    auto p = ParseSessionPath(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().Message(), std::string("invalid session storage path: ") + bad);
  }
  auto root = ParseSessionPath("");
  EXPECT_EQ(root->Join("a/b")->String(), "a/b");
  EXPECT_EQ(root->Join("a")->Join("")->String(), "a");
  EXPECT_EQ(root->ResolveUnder("/r"), "/r");
  // The root's own trailing slash is not doubled: `/r/` and `x/y` give `/r/x/y`.
  EXPECT_EQ(ParseSessionPath("x/y")->ResolveUnder("/r/"), "/r/x/y");
}

TEST(SessionPathTest, SanitizeAndSideFiles) {
  EXPECT_EQ(SanitizeSessionID("ab.c/d"), "ab_c_d");
  // Two bytes that form one character become one underscore, so the replacement counts characters,
  // not bytes. The literal is in two parts because a hex escape would otherwise take the following
  // `1` as another of its digits.
  EXPECT_EQ(SanitizeSessionID("\xc3\xa9" "1"), "_1");
  EXPECT_EQ(SanitizeSessionID("A-z_09"), "A-z_09");
  EXPECT_EQ(SanitizeSessionID("\xff"), "_");
  EXPECT_EQ(RecordsPath("").String(), ".jsonl");
  // Different ids can share a file name: `a/b` and `a_b` both give `a_b.jsonl`. This is why the
  // store records which id a log belongs to.
  EXPECT_EQ(RecordsPath("a/b").String(), "a_b.jsonl");
  EXPECT_EQ(CompactionPath("s").String(), "s.compaction.json");
  EXPECT_EQ(MetaPath("s").String(), "s.meta.json");
  EXPECT_EQ(ContextFramesPath("s").String(), "context-frames/s.jsonl");
  EXPECT_EQ(ContextRedactionPath("s").String(), "context-redaction/s.json");
  EXPECT_EQ(PrefixFingerprintPath("s").String(), "prefix-fingerprints/s.json");
  // A tombstone's name is not sanitized: its slash stays a folder separator. An id such as `../x`
  // is therefore refused by the path rules, and the message shows the path with its suffix already
  // added.
  EXPECT_EQ(TombstoneFilePath("a/b")->String(), ".delete-tombstones/a/b.json");
  EXPECT_EQ(TombstoneFilePath("../x").error().Message(), "invalid session storage path: ../x.json");
}

TEST(SessionPathTest, DefaultRoots) {
  const char* old_home = getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", "/Users/u", 1);
  unsetenv("MOLVEK_IMAGES_DIR");
  EXPECT_EQ(DefaultSessionsRoot("  /data  "), "/data/sessions");
  EXPECT_EQ(DefaultSessionsRoot(""), "/Users/u/.wembra/sessions");
  EXPECT_EQ(DefaultImagesRoot(" "), "/Users/u/.wembra/images");
  EXPECT_EQ(DefaultImagesRoot("/d"), "/d/images");
  // The variable wins over the data directory passed in, and is trimmed like it.
  setenv("MOLVEK_IMAGES_DIR", " /img ", 1);
  EXPECT_EQ(DefaultImagesRoot("/d"), "/img");
  unsetenv("MOLVEK_IMAGES_DIR");
  unsetenv("HOME");
  EXPECT_EQ(DefaultSessionsRoot(""), "/tmp/.wembra/sessions");
  // If HOME was unset at the start, the unsetenv above has already restored that state.
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(LocalDirStorageTest, ReadWriteListRemove) {
  testutil::TempDir dir;
  LocalDirStorage s(dir.Join("root"));
  const auto ctx = Background();
  // A missing file is a successful read with `found` false, so that a caller can tell absence from
  // a read that failed. LogOwnerOf depends on the difference.
  auto missing = s.Read(ctx, RecordsPath("a"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->found);
  EXPECT_TRUE(s.List(ctx, TombstonesDirPath())->empty());
  ASSERT_TRUE(s.Write(ctx, *ParseSessionPath("x/b.json"), "B"));
  ASSERT_TRUE(s.Write(ctx, *ParseSessionPath("x/a.json"), "A"));
  ASSERT_TRUE(s.Write(ctx, *ParseSessionPath("x/a.json"), "A2"));
  auto listed = s.List(ctx, *ParseSessionPath("x"));
  // Three writes made two files, since the second write of `a.json` replaced the first. `b.json`
  // was written first, so finding `a.json` at index 0 shows that the order is by name and not by
  // creation.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "a.json");
  EXPECT_TRUE((*listed)[0].Modified.has_value());
  EXPECT_EQ(s.Read(ctx, *ParseSessionPath("x/a.json"))->text, "A2");
  EXPECT_TRUE(*s.Exists(ctx, *ParseSessionPath("x/a.json")));
  ASSERT_TRUE(s.Remove(ctx, *ParseSessionPath("x/a.json")));
  // Removing a file that is already gone succeeds. Store::ClearContextSidecars removes three side
  // files without checking which exist, and would fail if this were an error.
  ASSERT_TRUE(s.Remove(ctx, *ParseSessionPath("x/a.json")));
  EXPECT_FALSE(*s.Exists(ctx, *ParseSessionPath("x/a.json")));
  EXPECT_EQ(s.CacheKey(), "local:" + dir.Join("root"));
}

TEST(LocalDirStorageTest, FailedWriteLeavesTargetAndNoTemp) {
  testutil::TempDir dir;
  const auto ctx = Background();
  LocalDirStorage good(dir.Path());
  ASSERT_TRUE(good.Write(ctx, *ParseSessionPath("f.json"), "old"));
  // Each of these steps comes before the rename, so the old content must still be in place
  // whichever one fails.
  for (auto step : {base::AtomicWriteStep::kWrite, base::AtomicWriteStep::kSync, base::AtomicWriteStep::kBeforeRename}) {
    LocalDirStorage bad(dir.Path(), {.write = [step](base::AtomicWriteStep s) -> base::Status {
                                       if (s == step) return base::Unexpected(base::Error("boom"));
                                       return {};
                                     }});
    EXPECT_FALSE(bad.Write(ctx, *ParseSessionPath("f.json"), "new"));
    EXPECT_EQ(dir.ReadFile("f.json"), "old");
  }
  // Looked at after all three failures: a temporary left by any of them would still be here.
  const auto entries = base::ReadDir(dir.Path());
  for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp."), std::string::npos) << e.name;
}

// A writer holds its temporary file locked while it writes; the first store of a folder in a
// process removes those of writers that are gone (a process killed mid-fork), in the folder
// and the folders in it, and leaves a live writer's, a locked one's and other files alone.
TEST(LocalDirStorageTest, AStartRemovesTheTemporariesOfWritersThatAreGone) {
  testutil::TempDir dir;
  const pid_t dead = testutil::DeadPid();
  ASSERT_GT(dead, 0);
  const std::string uuid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  struct Case {
    std::string name;
    bool locked;  // as by a writer in another PID namespace, whose pid reads as gone here
    bool stays;
    bool earlier = false;  // last written before this process began
  } cases[] = {
      {base::Sprintf("s1.jsonl.tmp.%d.%s", dead, uuid), false, false},
      {base::Sprintf("context-frames/s1.jsonl.tmp.%d.%s", dead, uuid), false, false},
      {base::Sprintf("s2.jsonl.tmp.%d.%s", dead, uuid), true, true},
      {base::Sprintf("s3.jsonl.tmp.%d.%s", ::getpid(), uuid), false, true},
      {base::Sprintf("notes.tmp.%d.not-a-uuid", dead), false, true},
      // This pid's writer before a restart that gave the process the same pid (PID 1 of a
      // container): gone, though the pid is alive.
      {base::Sprintf("s4.jsonl.tmp.%d.%s", ::getpid(), uuid), false, false, true},
      {base::Sprintf("s5.jsonl.tmp.%d.%s", ::getpid(), uuid), true, true, true},
  };
  // Keeps the descriptors open past the construction of the store below. A flock ends when its
  // open file is closed, and the locked cases would then look abandoned.
  std::vector<base::File> held;
  for (const Case& c : cases) {
    dir.WriteFile(c.name, "{\"partial\":");
    if (c.earlier) {
      // Set after the content is written, because writing would bring the modification time back
      // to now.
      const struct timeval old[2] = {{.tv_sec = 1000000000}, {.tv_sec = 1000000000}};
      ASSERT_EQ(::utimes(dir.Join(c.name).c_str(), old), 0);
    }
    if (!c.locked) continue;
    auto f = base::File::Open(dir.Join(c.name), O_RDONLY);
    ASSERT_TRUE(f);
    ASSERT_EQ(::flock(f->Fd(), LOCK_EX | LOCK_NB), 0);
    held.push_back(std::move(*f));
  }
  // The cleaning happens in this constructor, so the files and locks must be ready before it, and
  // no earlier store in this process may have used the folder.
  LocalDirStorage store(dir.Path());
  for (const Case& c : cases) EXPECT_EQ(base::Exists(dir.Join(c.name)).value_or(false), c.stays) << c.name;

  // The lock is held while the new file is written.
  bool locked_meanwhile = false;
  ASSERT_TRUE(store.WriteStream(Background(), *ParseSessionPath("f.json"), [&](const Storage::PieceSink& put) {
    const auto entries = base::ReadDir(dir.Path());
    for (const auto& e : *entries) {
      if (!e.name.starts_with("f.json.tmp.")) continue;
      // Opening the file again gives a separate open file, so its flock conflicts with the
      // writer's even within one process. EWOULDBLOCK tells a held lock from any other failure.
      auto f = base::File::Open(dir.Join(e.name), O_RDONLY);
      locked_meanwhile = f && ::flock(f->Fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    return put("done");
  }));
  EXPECT_TRUE(locked_meanwhile);
  EXPECT_EQ(dir.ReadFile("f.json"), "done");
}

TEST(LocalDirStorageTest, AppendRepairsTornTail) {
  testutil::TempDir dir;
  LocalDirStorage s(dir.Path());
  const auto ctx = Background();
  const auto path = *ParseSessionPath("s.jsonl");
  struct Case {
    std::string before, want;
  } cases[] = {
      {"", "{\"n\":2}\n"},
      {"{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
      {"{\"n\":1}\n{\"n\":", "{\"n\":1}\n{\"n\":2}\n"},    // torn: cut
      {"{\"n\":1}", "{\"n\":1}\n{\"n\":2}\n"},               // whole value without its line feed: kept
      {"{\"n\":", "{\"n\":2}\n"},                              // torn first line
      {"{\"n\":1}\n   ", "{\"n\":1}\n{\"n\":2}\n"},
  };
  for (const auto& c : cases) {
    dir.WriteFile("s.jsonl", c.before);
    // Without the repair, the new record would be glued to the torn one, and the line feed would
    // turn both into a finished line that loaders refuse. In the third case the file is cut from
    // 13 bytes to the 8 that end at the last line feed, then grows to 16.
    ASSERT_TRUE(s.Append(ctx, path, "{\"n\":2}\n", true));
    EXPECT_EQ(dir.ReadFile("s.jsonl"), c.want) << c.before;
  }
}

TEST(LocalDirStorageTest, FailedAppendIsCutBack) {
  testutil::TempDir dir;
  const auto ctx = Background();
  const auto path = *ParseSessionPath("s.jsonl");
  dir.WriteFile("s.jsonl", "{\"n\":1}\n");
  // The file is written once, before the loop, so the second round also relies on the first having
  // left it unchanged.
  for (auto step : {AppendStep::kWrite, AppendStep::kSync}) {
    LocalDirStorage s(dir.Path(), {.append = [step](AppendStep st) -> base::Status {
                                     if (st == step) return base::Unexpected(base::Error("disk full"));
                                     return {};
                                   }});
    auto st = s.Append(ctx, path, "{\"n\":2}\n", true);
    ASSERT_FALSE(st);
    // The backend passes the error on as it is; the `IO error: ` prefix is added by Store.
    EXPECT_EQ(st.error().Message(), "disk full");
    EXPECT_EQ(dir.ReadFile("s.jsonl"), "{\"n\":1}\n");
  }
}

using testing::FakeHost;

TEST(HostProxyStorageTest, OperationsOverTheHost) {
  auto host = std::make_shared<FakeHost>();
  HostProxyStorage s(host, "/Users/x/sessions");
  const auto ctx = Background();
  const auto path = *ParseSessionPath("a.jsonl");
  EXPECT_FALSE(s.Read(ctx, path)->found);
  ASSERT_TRUE(s.Append(ctx, path, "l1\n", true));
  ASSERT_TRUE(s.Append(ctx, path, "l2\n", false));
  EXPECT_EQ(s.Read(ctx, path)->text, "l1\nl2\n");
  EXPECT_TRUE(*s.Exists(ctx, path));
  ASSERT_TRUE(s.Write(ctx, *ParseSessionPath(".delete-tombstones/t.json"), "{}"));
  auto listed = s.List(ctx, SessionPath());
  ASSERT_EQ(listed->size(), 2u);
  ASSERT_TRUE(s.Remove(ctx, path));
  EXPECT_FALSE(*s.Exists(ctx, path));
  EXPECT_EQ(s.CacheKey(), "host:/Users/x/sessions");
  // Calls are numbered in the order made above: read 0, appends 1 and 2, read 3, exists 4, write
  // 5, list 6. An operation added before the list shifts its index.
  const auto calls = host->calls();
  EXPECT_EQ(calls[0].owner, "session.store");
  EXPECT_EQ(calls[0].method, "session.store.read");
  EXPECT_EQ(calls[0].params, R"({"path":"a.jsonl"})");
  // Parameters are compared as text, so the order of the keys matters as well as their values.
  EXPECT_EQ(calls[1].params, R"({"durable":true,"path":"a.jsonl","text":"l1\n"})");
  EXPECT_EQ(calls[6].method, "session.store.list");
  EXPECT_EQ(calls[6].params, R"({"dir":""})");
}

TEST(HostProxyStorageTest, RepliesAndFailures) {
  struct Case {
    std::string name;
    HostCallResult reply;
    std::string op;  // read, write, exists, list
    std::string want_err;  // empty: success
  } cases[] = {
      {"NullReply", {.Text = "null"}, "write", "session.store.write: invalid host reply: "},
      {"ArrayReply", {.Text = "[]"}, "read", "session.store.read: invalid host reply: "},
      {"HostText", {.Text = "disk full", .Failed = true}, "write", "disk full"},
      {"BlankFailure", {.Text = " ", .Failed = true}, "write", "session.store.write failed"},
      {"BrokerError", {.Text = "Tool execution cancelled", .Failed = true, .Err = base::Error("context canceled")},
       "read", "context canceled"},
      {"ReadMissingText", {.Text = "{}"}, "read", "session.store.read: reply missing text"},
      {"ReadNumberText", {.Text = R"({"text":1})"}, "read", "session.store.read: reply missing text"},
      {"ExistsMissing", {.Text = R"({"exists":"yes"})"}, "exists", "session.store.exists: reply missing exists"},
      {"ExistsNull", {.Text = R"({"exists":null})"}, "exists", ""},
      {"ListMissing", {.Text = R"({"files":{}})"}, "list", "session.store.list: reply missing files"},
      {"ListNull", {.Text = R"({"files":null})"}, "list", ""},
  };
  // For a failed call, the broker's own error comes before the reply's text, and a blank text
  // gives way to a message naming the method. In successful replies, a null `exists` or `files`
  // counts as false or empty, while a value of the wrong type is an error.
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    host->script = [&](const std::string&, const boost::json::object&) { return c.reply; };
    HostProxyStorage s(host, "");
    const auto ctx = Background();
    const auto path = *ParseSessionPath("a.jsonl");
    // The four operations return different result types, so their errors are gathered here and
    // checked once below.
    std::optional<base::Error> err;
    if (c.op == "read") {
      if (auto r = s.Read(ctx, path); !r) err = r.error();
    } else if (c.op == "write") {
      if (auto r = s.Write(ctx, path, "x"); !r) err = r.error();
    } else if (c.op == "exists") {
      if (auto r = s.Exists(ctx, path); !r) err = r.error();
      else EXPECT_FALSE(*r);
    } else {
      if (auto r = s.List(ctx, path); !r) err = r.error();
      else EXPECT_TRUE(r->empty());
    }
    if (c.want_err.empty()) {
      // The streamed message is evaluated only if the check fails, so `err` is not dereferenced
      // when it is empty.
      EXPECT_FALSE(err.has_value()) << c.name << ": " << err->Message();
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      // Compared by prefix, since an invalid reply's message may go on with details of what was
      // wrong.
      EXPECT_TRUE(err->Message().starts_with(c.want_err)) << c.name << ": " << err->Message();
    }
  }
  // A null host is accepted at construction and reported by the operation that needs it.
  HostProxyStorage none(nullptr, "");
  EXPECT_EQ(none.Read(Background(), RecordsPath("a")).error().Message(), "session host broker unavailable");
}

TEST(HostProxyStorageTest, ListItems) {
  auto host = std::make_shared<FakeHost>();
  host->script = [](const std::string&, const boost::json::object&) {
    return HostCallResult{.Text = R"({"files":[{"name":"a.jsonl","modified_ms":1500},{"modified_ms":1},{"name":null},{"name":"b.jsonl"}]})"};
  };
  HostProxyStorage s(host, "/r");
  auto listed = s.List(Background(), SessionPath());
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // Of the four entries, the one without a name and the one with a null name are skipped without
  // failing the list.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Name, "a.jsonl");
  EXPECT_EQ(base::UnixMilli(*(*listed)[0].Modified), 1500);
  // An entry without `modified_ms` is kept with no time, not given a zero one; Store::List then
  // leaves its `updated_at` unset.
  EXPECT_FALSE((*listed)[1].Modified.has_value());
}

}  // namespace
}  // namespace molvek::session
