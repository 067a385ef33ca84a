/*
 * Drives edit, delete and fork of session logs, first on a Store and then through the Manager
 * handlers that decode JSON parameters. The tests write a small log into a temporary folder, run
 * an operation and read the records back through a Store, so what is checked is what reached the
 * disk. Side files stand next to the log to show which operations remove them and which leave
 * them. The stores made by one test share its folder, clock, list cache and deletion tracker. One
 * test uses storage fault hooks to run an append in the middle of an edit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/signal.h"
#include "internal/session/json_util.h"
#include "internal/session/manager.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::session {
namespace {

using base::Background;

// Five records: the second has no id, the fourth carries a delivery.
constexpr std::string_view kLog =
    R"({"record_id":"r0","ts":"2025-01-01T00:00:00.000Z","message":{"content":"a","role":"user"}})"
    "\n"
    R"({"ts":"2025-01-01T00:00:01.000Z","message":{"content":[{"text":"b","type":"text"}],"role":"assistant"}})"
    "\n\n"
    R"({"record_id":"r2","ts":"2025-01-01T00:00:02.000Z","message":{"content":"c","role":"user"}})"
    "\n"
    R"({"delivery":{"id":"d","reply":"x"},"record_id":"r3","ts":"2025-01-01T00:00:03.000Z","message":{"content":[{"text":"d","type":"text"}],"role":"assistant"}})"
    "\n"
    R"({"record_id":"  ","ts":"2025-01-01T00:00:04.000Z","message":{"content":"e","role":"user"}})"
    "\n";

// The keys stand in the order in which the stored message is expected to have them, so the tests
// can compare the text exactly.
constexpr std::string_view kEdited = R"({"content":"new","role":"user"})";
// The tests leave the fake clock where it starts, so an edited record must carry exactly this
// time.
constexpr std::string_view kEditTs = "2026-01-02T03:04:05.000Z";

class SessionEditTest : public ::testing::Test {
 protected:
  // Stores get pointers to the fixture's tracker and clock, so they must not outlive the test. The
  // faults move into the storage, and what their hooks capture must live as long as it does.
  Store MakeStore(LocalDirFaults faults = {}) {
    return Store(std::make_shared<LocalDirStorage>(dir_.Path(), std::move(faults)), dir_.Join("images"), cache_,
                 &tracker_, &clock_);
  }
  // The contents are minimal because the tests only ask whether the files exist.
  void WriteSideFiles(std::string_view id) {
    const std::string s(id);
    dir_.WriteFile(s + ".compaction.json", "{}");
    dir_.WriteFile("context-frames/" + s + ".jsonl", "{}\n");
    dir_.WriteFile("context-redaction/" + s + ".json", "{}");
    dir_.WriteFile("prefix-fingerprints/" + s + ".json", "{}");
  }
  // Counts the same four paths that WriteSideFiles makes: 4 means untouched, 0 means all removed,
  // and a value between shows a partial removal.
  int SideFiles(std::string_view id) {
    const std::string s(id);
    int n = 0;
    for (const auto& p : {s + ".compaction.json", "context-frames/" + s + ".jsonl", "context-redaction/" + s + ".json",
                          "prefix-fingerprints/" + s + ".json"}) {
      n += *base::Exists(dir_.Join(p)) ? 1 : 0;
    }
    return n;
  }
  // A failed load is reported as a test failure and gives an empty list, so callers check the size
  // before they index.
  std::vector<StoredSessionRecord> Records(Store& store, std::string_view id) {
    auto r = store.LoadStoredRecords(Background(), id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<StoredSessionRecord>{};
  }
  // Compares records by their serialised form, so a difference in any written field shows up.
  static std::string Line(const StoredSessionRecord& r) { return *base::ToJSON(r); }

  testutil::TempDir dir_;
  // Must stay declared before cache_ and tracker_, whose initialisers use it, since members are
  // initialised in declaration order.
  testutil::FakeClock clock_;
  std::shared_ptr<SessionListCache> cache_ = std::make_shared<SessionListCache>(clock_);
  DeleteWorkerTracker tracker_{clock_};
};

TEST_F(SessionEditTest, EditAndDeleteCutTheLog) {
  struct Case {
    std::string name;
    bool edit;
    std::int64_t index;
    // Records left afterwards: an edit replaces the record at index and drops those behind it,
    // leaving index + 1; a delete drops the record too, leaving index. Editing 3 leaves 4,
    // deleting 2 leaves 2.
    std::size_t want_len;
  };
  const std::vector<Case> cases = {
      {"edit last", true, 4, 5},     {"edit first", true, 0, 1},    {"edit record without id", true, 1, 2},
      {"edit delivery", true, 3, 4}, {"delete first", false, 0, 0}, {"delete middle", false, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the case before has cut the log and removed the side
    // files.
    dir_.WriteFile("s.jsonl", kLog);
    WriteSideFiles("s");
    Store store = MakeStore();
    const auto before = Records(store, "s");
    auto st = c.edit ? store.EditMessage(Background(), "s", c.index, kEdited)
                     : store.DeleteMessage(Background(), "s", c.index);
    ASSERT_TRUE(st) << st.error().Message();
    const auto after = Records(store, "s");
    ASSERT_EQ(after.size(), c.want_len);
    EXPECT_EQ(SideFiles("s"), 0);
    EXPECT_TRUE(*base::Exists(dir_.Join("s.jsonl")));
    // After an edit the last record is the new one and is checked separately below. For "edit
    // first" this gives 0, so the loop does not run.
    const std::size_t kept = c.edit ? c.want_len - 1 : c.want_len;
    for (std::size_t i = 0; i < kept; ++i) {
      StoredSessionRecord same = before[i];
      // The rewrite may fill in an id that the record lacked, as for the second record, so the id
      // is taken over before the rest is compared.
      same.record_id = after[i].record_id;
      EXPECT_EQ(Line(after[i]), Line(same)) << "kept records are written back unchanged";
      // An id that is absent or made only of spaces may change; any other id must survive the
      // rewrite.
      if (before[i].record_id && before[i].record_id->find_first_not_of(' ') != std::string::npos) {
        EXPECT_EQ(after[i].record_id, before[i].record_id);
      }
    }
    if (c.edit) {
      const auto& e = after.back();
      // Matters for index 3, whose record had a delivery before the edit: the new message must not
      // inherit it.
      EXPECT_TRUE(e.delivery.empty());
      EXPECT_EQ(e.ts, kEditTs);
      EXPECT_EQ(e.message.view(), kEdited);
      const auto& old_id = before[static_cast<std::size_t>(c.index)].record_id;
      // Record 1 has no id and record 4 has one of two spaces; both count as having none and get a
      // generated id of 36 characters.
      if (c.index == 1 || c.index == 4) {
        ASSERT_TRUE(e.record_id);
        EXPECT_EQ(e.record_id->size(), 36u) << "a new id for a record without one";
      } else {
        EXPECT_EQ(e.record_id, old_id) << "the edited record keeps its id";
      }
    }
  }
}

TEST_F(SessionEditTest, OutOfBoundsChangesNothing) {
  dir_.WriteFile("s.jsonl", kLog);
  WriteSideFiles("s");
  Store store = MakeStore();
  for (const bool edit : {true, false}) {
    // 5 is the first index past the five records, -1 lies below them, and the largest value would
    // overflow in a check that adds one to it.
    for (const std::int64_t index : {std::int64_t{5}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()}) {
      auto st =
          edit ? store.EditMessage(Background(), "s", index, kEdited) : store.DeleteMessage(Background(), "s", index);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), base::Sprintf("Index %d out of bounds (len=5)", index));
    }
  }
  // A session without a log counts as an empty one, so even index 0 is out of bounds and the
  // length reads 0.
  auto missing = store.DeleteMessage(Background(), "none", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Index 0 out of bounds (len=0)");
  EXPECT_EQ(dir_.ReadFile("s.jsonl"), kLog);
  // All four side files remain, so a refused call must not remove them ahead of its bounds check.
  EXPECT_EQ(SideFiles("s"), 4);
}

TEST_F(SessionEditTest, PendingDeletionRefusesEditsAndForks) {
  dir_.WriteFile("s.jsonl", kLog);
  Store store = MakeStore();
  // The pending state is then met in three roles: as the session to edit, as the source of a fork
  // and as its destination.
  ASSERT_TRUE(store.Delete(Background(), "s"));
  auto st = store.EditMessage(Background(), "s", 0, kEdited);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Session 's' is pending deletion");
  st = store.Fork(Background(), "s", "n", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Session 's' is pending deletion");
  // Session t is not being deleted, so the refusal below can only come from the destination id.
  dir_.WriteFile("t.jsonl", kLog);
  st = store.Fork(Background(), "t", "s", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Session 's' is pending deletion");
}

// An append that arrives while an edit has read the log and is about to replace it waits for
// the edit and lands after the edited log instead of being overwritten.
TEST_F(SessionEditTest, AppendDuringEditIsKept) {
  dir_.WriteFile("s.jsonl", kLog);
  // Filled in further down: the hooks capture it by reference, and the store it is copied from is
  // itself built from the hooks.
  std::shared_ptr<Store> appender;
  std::jthread append_thread;
  base::Result<std::string> appended = std::string();
  std::atomic<bool> editing = false;
  base::Signal reached_storage;
  // Lets the write hook act once, so that one append thread is started and later writes pass
  // straight through.
  bool hooked = false;
  // Acts just before the rename, when the replacement is prepared but the old log is still in
  // place. An append that landed now would go to the old file and be lost with it.
  LocalDirFaults faults{.write = [&](base::AtomicWriteStep step) -> base::Status {
                          if (step != base::AtomicWriteStep::kBeforeRename || hooked) return base::OkStatus();
                          hooked = true;
                          editing = true;
                          base::Signal started;
                          // A copy: the thread may still be inside Close when this hook returns.
                          append_thread = std::jthread([&, started] {
                            started.Close();
                            appended = appender->Append(Background(), "s", R"({"content":"late","role":"user"})");
                          });
                          // Without this wait the 50 ms below could run out before the thread had
                          // even started, and the check would prove nothing.
                          EXPECT_TRUE(started.Wait(Background()));
                          // The append must not get to the file now; give it the chance to show that it would.
                          EXPECT_FALSE(reached_storage.WaitFor(std::chrono::milliseconds(50)));
                          // Cleared while the rename is still to come, since the append may go
                          // ahead once the edit is done. From here on, the record count and order
                          // at the end show whether it waited.
                          editing = false;
                          return base::OkStatus();
                        },
                        .append = [&](AppendStep step) -> base::Status {
                          if (step == AppendStep::kOpen) {
                            EXPECT_FALSE(editing.load()) << "an append reached the log while an edit was replacing it";
                            reached_storage.Close();
                          }
                          return base::OkStatus();
                        }};
  Store store = MakeStore(std::move(faults));
  // Set before EditMessage runs, which is when the write hook starts the thread that uses it.
  appender = std::make_shared<Store>(store);
  ASSERT_TRUE(store.EditMessage(Background(), "s", 2, kEdited));
  // The thread writes appended without a lock, so it must have ended before the result is read.
  append_thread.join();
  ASSERT_TRUE(appended) << appended.error().Message();
  const auto after = Records(store, "s");
  // The edit at index 2 leaves three records, and the late append makes the fourth.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[2].message.view(), kEdited);
  EXPECT_EQ(after[3].record_id, *appended);
}

TEST_F(SessionEditTest, ForkCopiesAPrefix) {
  dir_.WriteFile("src.jsonl", kLog);
  WriteSideFiles("new");
  dir_.WriteFile("src.meta.json", "{}");
  Store store = MakeStore();
  struct Case {
    std::string source;
    std::int64_t keep;
    std::size_t want;
  };
  // The forks all go to the same destination, so each must replace the copy before it: after the
  // five records of the second case, keeping 0 has to leave none. A count of 99 is cut to the five
  // there are, -4 acts as 0, and an unknown source gives an empty copy.
  for (const Case& c :
       {Case{"src", 2, 2}, Case{"src", 99, 5}, Case{"src", 0, 0}, Case{"none", 3, 0}, Case{"src", -4, 0}}) {
    SCOPED_TRACE(c.source + " " + std::to_string(c.keep));
    ASSERT_TRUE(store.Fork(Background(), c.source, "new", c.keep));
    const auto copy = Records(store, "new");
    ASSERT_EQ(copy.size(), c.want);
    // The log file must exist even when no record was copied.
    EXPECT_TRUE(*base::Exists(dir_.Join("new.jsonl")));
    // The blank id of the fifth record begins with a space, so the case that copies all five shows
    // that blank ids are replaced too.
    for (const auto& r : copy) EXPECT_TRUE(r.record_id && !r.record_id->empty() && r.record_id->front() != ' ');
    if (c.want >= 2) {
      EXPECT_EQ(copy[0].record_id, "r0") << "ids are kept";
      EXPECT_EQ(copy[1].record_id->size(), 36u) << "a missing id is filled in the copy";
    }
  }
  EXPECT_EQ(dir_.ReadFile("src.jsonl"), kLog) << "the source is untouched";
  // One of the four files outlives a fork, whereas an edit or a delete leaves none.
  EXPECT_EQ(SideFiles("new"), 1) << "only the new session's context side files are removed";
  EXPECT_FALSE(*base::Exists(dir_.Join("new.meta.json")));
}

// ---- methods ----

class SessionEditMethodsTest : public SessionEditTest {
 protected:
  std::shared_ptr<Manager> Make() { return NewManager({.DataDir = dir_.Path(), .Clock = &clock_}); }
  // Turns either outcome into one string: a failure becomes its code and message, as in "-3
  // request cancelled", and a success its raw JSON, so ok keeps its quotes.
  static std::string Answer(const MethodResult& r) {
    if (!r) return std::to_string(MethodErrorCode(r.error())) + " " + r.error().Message();
    return r->str();
  }
  // Adds the temporary folder to the given members, so the handler works on this test's files; the
  // comma is left out when there are none.
  std::string Params(std::string_view rest) {
    return "{\"sessions_dir\":" + base::QuoteJSON(dir_.Path()) + (rest.empty() ? "" : ",") + std::string(rest) + "}";
  }
};

TEST_F(SessionEditMethodsTest, ParameterErrors) {
  auto m = Make();
  dir_.WriteFile("s.jsonl", kLog);
  using H = MethodResult (Manager::*)(const base::Context&, const RawJSON&);
  struct Case {
    H handler;
    std::string params, want;
  };
  // The rows pin the order of the checks: session_id, then index, then message, so a call lacking
  // several names the first. A value of the wrong type, or a negative index, is reported as
  // missing.
  const std::vector<Case> cases = {
      {&Manager::HandleEditMessage, "[1]", "-2 missing params"},
      {&Manager::HandleEditMessage, "null", "-2 missing params"},
      {&Manager::HandleEditMessage, R"({"index":0})", "-2 missing params.session_id"},
      {&Manager::HandleEditMessage, R"({"session_id":"s","index":-1})", "-2 missing params.index"},
      {&Manager::HandleEditMessage, R"({"session_id":"s","index":"0"})", "-2 missing params.index"},
      {&Manager::HandleEditMessage, R"({"session_id":"s","index":0})", "-2 missing params.message"},
      {&Manager::HandleDeleteMessage, R"({"session_id":5,"index":0})", "-2 missing params.session_id"},
      {&Manager::HandleDeleteMessage, R"({"session_id":"s"})", "-2 missing params.index"},
      {&Manager::HandleFork, "3", "-2 missing params"},
      {&Manager::HandleFork, R"({"session_id":"s","index":1})", "-2 missing params.from_index"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Answer(((*m).*c.handler)(Background(), RawJSON(c.params))), c.want) << c.params;
  }
  // A message that is present but null is reported as invalid, not as missing.
  const std::string null_message =
      Answer(m->HandleEditMessage(Background(), RawJSON(R"({"session_id":"s","index":0,"message":null})")));
  EXPECT_TRUE(null_message.starts_with("-2 invalid message: ")) << null_message;
  const std::string bad_role = Answer(m->HandleEditMessage(
      Background(), RawJSON(Params(R"("session_id":"s","index":0,"message":{"role":"robot","content":"x"})"))));
  EXPECT_TRUE(bad_role.starts_with("-2 invalid message: ")) << bad_role;
  EXPECT_EQ(dir_.ReadFile("s.jsonl"), kLog);
}

TEST_F(SessionEditMethodsTest, EditClearsTheEditedRecordsServerOnlyKeys) {
  auto m = Make();
  dir_.WriteFile("s.jsonl", kLog);
  WriteSideFiles("s");
  auto& metas = *m->MetaStore();

  // Both records get turnOrigin, but only r2 will be edited, so r0 shows whether the clearing
  // reaches further than it should.
  ASSERT_TRUE(
      metas.UpdateMessageSupplementsServer(dir_.Path(), "s",
                                           {{"r2", boost::json::object{{"turnOrigin", "bot"}, {"displayText", "c"}}},
                                            {"r0", boost::json::object{{"turnOrigin", "bot"}}}},
                                           true, ""));
  // The largest unsigned 64-bit value is accepted as an index and lowered to the largest signed
  // one, as the number in the error shows.
  EXPECT_EQ(
      Answer(m->HandleEditMessage(
          Background(),
          RawJSON(Params(R"("session_id":"s","index":18446744073709551615,"message":{"role":"user","content":"x"})")))),
      "-3 Index 9223372036854775807 out of bounds (len=5)");
  EXPECT_EQ(
      Answer(m->HandleEditMessage(
          Background(), RawJSON(Params(R"("session_id":"s","index":5,"message":{"role":"user","content":"x"})")))),
      "-3 Index 5 out of bounds (len=5)");
  EXPECT_EQ(dir_.ReadFile("s.jsonl"), kLog);
  EXPECT_EQ(SideFiles("s"), 4);
  EXPECT_EQ(Answer(m->HandleEditMessage(
                Background(),
                RawJSON(Params(R"("session_id":"s","index":2,"message":{"role":"user","content":"x","id":"drop"})")))),
            R"("ok")");
  // The edited r2 loses turnOrigin but keeps displayText, while r0, which lies before the cut,
  // keeps its entry whole.
  auto meta = metas.Read(dir_.Path(), "s", "", false);
  EXPECT_EQ(*base::ToJSON(meta->Messages, base::JsonWriteOptions{.sort_keys = true}),
            R"({"r0":{"turnOrigin":"bot"},"r2":{"displayText":"c"}})");
  Store store = MakeStore();
  const auto after = Records(store, "s");
  ASSERT_EQ(after.size(), 3u);
  // The id sent inside the message is not stored, and the keys come out sorted although role was
  // sent first.
  EXPECT_EQ(after[2].message.view(), R"({"content":"x","role":"user"})");

  auto [cancelled, cancel] = base::WithCancel(Background());
  cancel();
  EXPECT_EQ(Answer(m->HandleDeleteMessage(cancelled, RawJSON(Params(R"("session_id":"s","index":0)")))),
            "-3 request cancelled");
  // Also proves that the cancelled call changed nothing: had index 0 been deleted, the log would
  // be empty and index 1 out of bounds.
  EXPECT_EQ(Answer(m->HandleDeleteMessage(Background(), RawJSON(Params(R"("session_id":"s","index":1)")))), R"("ok")");
  EXPECT_EQ(Records(store, "s").size(), 1u);
}

TEST_F(SessionEditMethodsTest, ForkAnswersTheNewID) {
  auto m = Make();
  dir_.WriteFile("s.jsonl", kLog);
  auto r = m->HandleFork(Background(), RawJSON(Params(R"("session_id":"s","from_index":99999999999999999999)")));
  ASSERT_FALSE(r) << "a from_index beyond 64 bits does not decode";
  // The largest unsigned 64-bit value still decodes and, being more than the log holds, keeps all
  // five records.
  r = m->HandleFork(Background(), RawJSON(Params(R"("session_id":"s","from_index":18446744073709551615)")));
  ASSERT_TRUE(r) << r.error().Message();
  auto obj = detail::RawObject::Parse(r->view());
  ASSERT_TRUE(obj);
  ASSERT_EQ(obj->members().size(), 1u);
  const auto id = detail::DecodeString(*obj->Get("new_session_id"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  Store store = MakeStore();
  EXPECT_EQ(Records(store, *id).size(), 5u);
}

}  // namespace
}  // namespace molvek::session
