/*
 * Exercises the findings store against real files in a temporary folder, with a clock fixed by the
 * fixture so that dated file names can be predicted. Most tests create findings through Note,
 * drive them through handling, sessions or resolving, and then check both the returned result and
 * what lies on disk. Others plant files, links or legacy folders by hand before calling the store,
 * to pin down what it skips, moves or refuses. Error texts are compared word for word, so
 * rewording a message in the store means changing it here as well.
 */
#include "internal/findings/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/time.h"
#include "internal/findings/prompt.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

using std::chrono::system_clock;

// Each test gets a fresh folder and store. tmp_ is declared before store_, so it is built first
// and destroyed last, and the folder outlives the store that works in it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // The lambda reads now_ at each call, not when it is made. That is why the store can be built
    // before now_ is assigned on the next line, and why a test could move the clock later.
    store_ = NewStore(tmp_.Path(), {WithClock([this] { return now_; })});
    now_ = *base::ParseRFC3339("2026-05-06T12:00:00Z");
    // File names carry the local date, so today_ is formatted with the local offset. Noon UTC on 6
    // May is already 7 May at UTC+13, where a fixed "2026-05-06" would fail.
    today_ = base::FormatRFC3339(now_, base::LocalOffset(now_)).substr(0, 10);
  }
  std::string Dir(std::string_view scope = "personal") const { return tmp_.Join("findings/" + std::string(scope)); }
  // Fills in a source session because a note without one is marked untrusted. On failure it
  // records the error and returns an empty result, in which Entry has no value.
  NoteResult MustNote(NoteRequest r) {
    if (r.SourceSessionID.empty()) r.SourceSessionID = "s-main";
    auto got = store_->Note(ctx_, r);
    EXPECT_TRUE(got) << got.error().Message();
    return got ? *got : NoteResult{};
  }

  testutil::TempDir tmp_;
  base::Context ctx_ = base::Background();
  system_clock::time_point now_;
  std::string today_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, NoteCreatesMergesAndBlocks) {
  // Kind and place are deliberately untidy: "Smell" must match "smell" later, and "./src\\a.cc/"
  // must match "src/a.cc".
  NoteResult a = MustNote({.Kind = "Smell", .Title = "Slow Loop!!", .Where = "./src\\a.cc/", .Evidence = "took 3s"});
  EXPECT_EQ(a.Action, "created");
  ASSERT_TRUE(a.Entry);
  EXPECT_EQ(a.Entry->File, today_ + "-slow-loop.md");
  // The place is stored as typed; normalising serves only the comparison.
  EXPECT_EQ(a.Entry->Where, "./src\\a.cc/");
  EXPECT_EQ(a.Entry->Evidence, "took 3s");
  EXPECT_FALSE(a.Entry->UntrustedContent);
  EXPECT_FALSE(a.Entry->Prompt.empty());
  const std::string path = base::Join(Dir(), a.Entry->File);
  // Finding files are readable and writable by their owner alone.
  EXPECT_EQ(base::Stat(path)->Perm(), 0600u);

  // Same kind, same normalised place: merged; the same evidence again changes nothing.
  NoteResult b = MustNote({.Kind = "smell", .Title = "other", .Where = "src/a.cc", .Evidence = "took 4s", .Body = "B"});
  EXPECT_EQ(b.Action, "merged");
  EXPECT_EQ(b.Entry->File, a.Entry->File);
  // The first evidence stays undated, and what a merge adds is put on a new line with the date of
  // the merge.
  EXPECT_EQ(b.Entry->Evidence, "took 3s\n[" + today_ + "] took 4s");
  NoteResult c = MustNote({.Kind = "smell", .Title = "x", .Where = "src/a.cc", .Evidence = "took 4s", .Body = "C"});
  // "took 4s" is already part of the evidence, so the second merge adds nothing, although its body
  // is new and is still appended.
  EXPECT_EQ(c.Entry->Evidence, b.Entry->Evidence);
  // "B" met an empty body and was taken as it is; "C" found text there and so gets the dated
  // heading.
  EXPECT_EQ(c.Entry->Body, "B\n\n### 补充 (" + today_ + ")\n\nC");
  MustNote({.Kind = "smell", .Title = "x", .Where = "src/a.cc", .Body = "C"});
  // Reads the file back instead of using the returned entry, to show that repeating "C" changed
  // nothing on disk either.
  EXPECT_EQ(ParseEntry("f", "d", *base::ReadFile(path, 1 << 20))->Body, c.Entry->Body);

  // Another kind at that place is a new finding.
  EXPECT_EQ(MustNote({.Kind = "idea", .Title = "Slow loop", .Where = "src/a.cc"}).Entry->File,
            today_ + "-slow-loop-2.md");

  // A wontfix there blocks any kind; a done one does not.
  ASSERT_TRUE(store_->Resolve(ctx_, {.Files = {a.Entry->File}, .Status = " WontFix "}));
  // An open idea still exists at this place, yet the wontfix smell wins, and it does so for a kind
  // that neither of them has.
  NoteResult blocked = MustNote({.Kind = "question", .Title = "q", .Where = "src/a.cc"});
  EXPECT_EQ(blocked.Action, "blocked_wontfix");
  EXPECT_EQ(blocked.BlockedBy, a.Entry->File);
  EXPECT_FALSE(blocked.Entry);
  auto json = base::ToJSON(blocked);
  // A blocked result must leave the key out, so that a reader can tell it from a result with an
  // entry.
  EXPECT_EQ(json->find("\"entry\""), std::string::npos);
}

TEST_F(StoreTest, NoteNamesAndErrors) {
  // Without a place every note is new; names count up past those taken in done.
  EXPECT_EQ(MustNote({.Kind = "idea", .Title = "T"}).Entry->File, today_ + "-t.md");
  // Puts "-t-2.md" into done by hand while "-t.md" is active. The next note must skip both and
  // take "-t-3.md", or resolving it later could collide with the archived file.
  ASSERT_TRUE(base::MkdirAll(Dir() + "/done"));
  ASSERT_TRUE(base::WriteFile(Dir() + "/done/" + today_ + "-t-2.md", "---\nstatus: done\n---\n"));
  EXPECT_EQ(MustNote({.Kind = "idea", .Title = "T"}).Entry->File, today_ + "-t-3.md");
  // A title without usable characters falls back to a fixed word, so the file name never ends up
  // with an empty slug.
  EXPECT_EQ(Slugify("  ?! ,, "), "finding");
  EXPECT_EQ(Slugify(std::string(100, 'x')), std::string(60, 'x'));
  // Only ASCII letters are lowered: "ÄÖ" keeps its case. Runs of blanks and punctuation shrink to
  // one dash, and the trailing "!" leaves none behind.
  EXPECT_EQ(Slugify("Hello,  World -- ÄÖ 名字 42!"), "hello-world-ÄÖ-名字-42");
  EXPECT_EQ(NormalizeWhere(" ././a\\b// "), "a/b");
  auto bad = store_->Note(ctx_, {.Kind = "bug", .Title = "x"});
  EXPECT_EQ(bad.error().Message(),
            "invalid findings input: invalid kind \"bug\" (expected smell, assumption, question, or idea)");
  EXPECT_EQ(store_->Note(ctx_, {.Kind = "idea", .Title = " "}).error().Message(),
            "invalid findings input: title is required");
  // Building a store over a blank folder name works; it is the operation that reports the missing
  // configuration.
  auto none = NewStore(" ")->Note(ctx_, {.Kind = "idea", .Title = "x"});
  EXPECT_EQ(none.error().Message(), "invalid findings input: findings data directory is not configured");
  // An exclusive create never replaces a file that appeared under the picked name.
  EXPECT_EQ(truncateRunes(" a\n\tb  c ", 10), "a b c");
  // Over the limit the ellipsis comes on top of the 160 characters. The next line checks the
  // boundary: exactly 160 are left untouched.
  EXPECT_EQ(truncateRunes(std::string(500, 'x'), 160), std::string(160, 'x') + "…");
  EXPECT_EQ(truncateRunes(std::string(160, 'x'), 160), std::string(160, 'x'));
}

TEST_F(StoreTest, TrustAndTaint) {
  int tainted = 0;
  // True from this resolver means untrusted, so "chan" is the tainted source and "main" is not.
  auto store = NewStore(tmp_.Path(), {WithSourceTrustResolver([](const base::Context&, std::string_view,
                                                                 std::string_view s) { return s == "chan"; }),
                                      WithOnTainted([&](const Entry& e) {
                                        ++tainted;
                                        EXPECT_EQ(e.FindingSessionID, "fs");
                                      })});
  // No source session: untrusted whatever the resolver says.
  auto anon = store->Note(ctx_, {.Kind = "idea", .Title = "anon"});
  EXPECT_TRUE(anon->Entry->UntrustedContent);
  auto trusted = store->Note(ctx_, {.SourceSessionID = "main", .Kind = "smell", .Title = "t", .Where = "w"});
  EXPECT_FALSE(trusted->Entry->UntrustedContent);
  // Binds session "fs" so the callback has something to report. It also shows that the validator
  // and the marker may be null.
  ASSERT_TRUE(store->BeginSession(ctx_, {.File = trusted->Entry->File}, [] { return "fs"; }, nullptr, nullptr));
  // The first untrusted merge into a trusted finding sets the flag and fires the callback.
  auto m1 = store->Note(ctx_, {.SourceSessionID = "chan", .Kind = "smell", .Title = "t", .Where = "w"});
  EXPECT_TRUE(m1->Entry->UntrustedContent);
  auto m2 = store->Note(ctx_, {.SourceSessionID = "chan", .Kind = "smell", .Title = "t", .Where = "w"});
  EXPECT_EQ(m2->Action, "merged");
  // The second untrusted merge finds the flag already set and stays silent, as did creating the
  // anonymous note, so the count is one.
  EXPECT_EQ(tainted, 1);
}

TEST_F(StoreTest, ListHandleResolve) {
  auto a = MustNote({.Kind = "idea", .Title = "A"});
  auto b = MustNote({.Kind = "idea", .Title = "B"});
  // The planted files each test one listing rule: stale is listed, done is not even in the active
  // folder, broken front matter is skipped, and so are other extensions and links.
  ASSERT_TRUE(base::WriteFile(Dir() + "/2099-01-01-stale.md", "---\ntitle: s\nstatus: stale\n---\n"));
  ASSERT_TRUE(base::WriteFile(Dir() + "/2099-01-02-done.md", "---\nstatus: done\n---\n"));
  // The title line reads "a\" with its quotes, so the backslash escapes the closing quote and the
  // string never ends.
  ASSERT_TRUE(base::WriteFile(Dir() + "/2099-01-03-bad.md", "---\ntitle: \"a\\\"\n---\n"));
  ASSERT_TRUE(base::WriteFile(Dir() + "/notes.txt", "x"));
  // The link has a valid finding name, so only a check of the file type can keep its target from
  // being read.
  ASSERT_EQ(::symlink("/etc/passwd", (Dir() + "/2099-01-04-link.md").c_str()), 0);
  auto l = store_->List(ctx_, "", "");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Entries.size(), 3u);
  // The 2099 file comes before today's, but A still comes before B on the same date, so the order
  // is not a plain reverse sort by name.
  EXPECT_EQ(l->Entries[0].File, "2099-01-01-stale.md");
  EXPECT_EQ(l->Entries[1].File, a.Entry->File);
  EXPECT_EQ(l->Counts.Open, 2);
  EXPECT_EQ(l->Counts.Total, 3);

  // Handling by name, given twice; the parser's error for the broken one.
  auto h = store_->Handle(ctx_, {.Files = {a.Entry->File, " " + a.Entry->File}, .Status = "HANDLING",
                                 .HandlingSessionID = "run-1"});
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_EQ(h->Entries.size(), 1u);
  EXPECT_EQ(h->Entries[0].HandlingSessionID, "run-1");
  EXPECT_EQ(store_->Handle(ctx_, {.Files = {a.Entry->File}, .Status = "handling"}).error().Message(),
            "invalid findings input: handling_session_id is required when status is handling");
  // Both files are passed over by List, but naming them directly is an error: broken content
  // counts as invalid input, a link as an invalid file.
  EXPECT_TRUE(base::Is(store_->Handle(ctx_, {.Files = {"2099-01-03-bad.md"}, .Status = "open"}).error(),
                       ErrInvalidInput()));
  EXPECT_TRUE(base::Is(store_->Handle(ctx_, {.Files = {"2099-01-04-link.md"}, .Status = "open"}).error(),
                       ErrInvalidFile()));
  auto open = store_->Handle(ctx_, {.Files = {a.Entry->File}, .Status = "open"});
  EXPECT_EQ(open->Entries[0].HandlingSessionID, "");
  EXPECT_EQ(open->Entries[0].Status, "open");

  // One good name and one missing name. The check that B is still active shows that nothing is
  // moved unless the whole batch can be found.
  auto r = store_->Resolve(ctx_, {.Files = {b.Entry->File, "2000-01-01-missing.md"}, .Status = "done"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "finding not found: 2000-01-01-missing.md");
  EXPECT_TRUE(base::Exists(Dir() + "/" + b.Entry->File).value());
  auto ok = store_->Resolve(ctx_, {.Files = {b.Entry->File}, .Status = "done"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Resolved, std::vector<std::string>{b.Entry->File});
  EXPECT_EQ(base::Stat(Dir() + "/done/" + b.Entry->File)->Perm(), 0600u);
  // Resolve looks in the active folder, so resolving the same finding again reports it as not
  // found.
  EXPECT_TRUE(base::Is(store_->Resolve(ctx_, {.Files = {b.Entry->File}, .Status = "done"}).error(), ErrNotFound()));

  const std::pair<std::string, std::string> names[] = {
      {" a.md ", ""},
      {"a.txt", "invalid finding filename: filename \"a.txt\" must end with .md"},
      {".md", "invalid finding filename: filename \".md\" must end with .md"},
      {"../a.md", "invalid finding filename: unsafe filename \"../a.md\""},
      {"x/a.md", "invalid finding filename: unsafe filename \"x/a.md\""},
      {"  ", "invalid finding filename: filename must not be empty"},
      {std::string(253, 'a') + ".md", "invalid finding filename: unsafe filename \"" + std::string(253, 'a') + ".md\""},
  };
  // An empty second value in the table means the name is valid. The longest name has 253 letters
  // plus ".md", 256 bytes in all, one more than the usual file name limit of 255.
  for (const auto& [n, want] : names) {
    auto v = ValidateFileName(n);
    EXPECT_EQ(v ? "" : v.error().Message(), want) << n;
  }
  EXPECT_EQ(*ValidateFileName(" a.md "), "a.md");
}

TEST_F(StoreTest, EmptyListAndLegacyScratch) {
  testutil::TempDir home;
  const char* old = std::getenv("HOME");
  // Copies the value before HOME is changed, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  ::setenv("HOME", home.Path().c_str(), 1);
  const std::string scratch = CanonicalWorkspaceRoot(home.Join("Calvenor/default"));
  // Rebuilds the legacy folder name from the hash of the canonical workspace path. HOME must
  // already point to the temporary folder here, since the store derives the same path from it.
  const std::string legacy = tmp_.Join("findings/workspace_" + sha256HexPrefix(scratch));
  ASSERT_TRUE(base::MkdirAll(legacy + "/done"));
  ASSERT_TRUE(base::WriteFile(legacy + "/2026-01-01-a.md", "---\ntitle: a\n---\n"));
  ASSERT_TRUE(base::WriteFile(legacy + "/2026-01-01-b.md", "---\ntitle: legacy b\n---\n"));
  ASSERT_TRUE(base::WriteFile(legacy + "/done/2026-01-01-c.md", "---\nstatus: done\n---\n"));
  ASSERT_TRUE(base::WriteFile(legacy + "/.scope.json", "{}"));
  ASSERT_TRUE(base::MkdirAll(Dir()));
  // The same name exists in both folders with different titles, so the move must decide between
  // them.
  ASSERT_TRUE(base::WriteFile(Dir() + "/2026-01-01-b.md", "---\ntitle: personal b\n---\n"));
  // Listing the personal scope is what sets off the migration. HOME is restored before the first
  // check, so a failing assertion cannot leave it changed for other tests.
  auto l = store_->List(ctx_, "", "");
  ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(l);
  // Two entries: the moved "a" and the personal "b". The legacy "b" is neither merged nor written
  // over it.
  EXPECT_EQ(l->Entries.size(), 2u);
  EXPECT_TRUE(base::Exists(Dir() + "/done/2026-01-01-c.md").value());
  EXPECT_TRUE(base::Exists(legacy + "/2026-01-01-b.md").value());  // a clash stays behind
  EXPECT_FALSE(base::Exists(legacy + "/.scope.json").value());

  auto empty = store_->List(ctx_, "", "some-bot");
  ASSERT_TRUE(empty);
  // An empty scope must give "entries":[] and not null, and reading it must not create its folder.
  EXPECT_EQ(base::ToJSON(*empty).value(),
            R"({"scope":{"kind":"bot","id":"bot:some-bot","label":"some-bot"},"entries":[],"counts":{"open":0,"handling":0,"total":0}})");
  EXPECT_FALSE(base::Exists(tmp_.Join("findings/bot_some-bot")).value());
}

TEST_F(StoreTest, HandlingSessions) {
  auto a = MustNote({.Kind = "idea", .Title = "A"});
  const std::string file = a.Entry->File;
  int n = 0, marks = 0;
  // Numbered ids show how often the generator ran: a reused session keeps "sess-1", and the next
  // new one must be "sess-2".
  auto gen = [&] { return "sess-" + std::to_string(++n); };
  auto accept = [](std::string_view, std::string_view) { return true; };
  auto refuse = [](std::string_view, std::string_view) { return false; };
  auto mark = [&](std::string_view, std::string_view) -> base::Status {
    ++marks;
    return {};
  };
  auto first = store_->BeginSession(ctx_, {.File = file}, gen, accept, mark);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(first->SessionID, "sess-1");
  EXPECT_EQ(first->Entry.HandlingState, "running");
  EXPECT_FALSE(first->Entry.Prompt.empty());
  const std::string before = *base::ReadFile(Dir() + "/" + file, 1 << 20);
  auto second = store_->BeginSession(ctx_, {.File = file}, gen, accept, mark);
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->SessionID, "sess-1");
  // Reusing an accepted session leaves the file unchanged to the byte. The mark count checked
  // further down shows that the marker is not called again either.
  EXPECT_EQ(*base::ReadFile(Dir() + "/" + file, 1 << 20), before);

  // Outcomes: only from the bound session, states exactly as named.
  struct Row {
    std::string session, state, summary;
    bool updated;
    std::string want_state, want_summary;
  };
  const std::string long_summary = "line\n" + std::string(500, 'y');
  // The rows run in order against one finding, so each starts from what the last one left. A
  // running report ignores its summary, an empty summary keeps the old one, and a foreign or empty
  // session changes nothing but still gets the stored entry back.
  const Row rows[] = {
      {"sess-1", "awaiting_confirmation", "done so far", true, "awaiting_confirmation", "done so far"},
      {"sess-1", "running", "ignored", true, "running", "done so far"},
      {"sess-1", "failed", "", true, "failed", "done so far"},
      {"other", "failed", "x", false, "failed", "done so far"},
      {"", "failed", "x", false, "failed", "done so far"},
      {"sess-1", "failed", long_summary, true, "failed", truncateRunes(long_summary, 160)},
  };
  for (const Row& r : rows) {
    auto got = store_->RecordSessionOutcome(ctx_, {.File = file, .SessionID = r.session, .State = r.state,
                                                   .Summary = r.summary});
    ASSERT_TRUE(got) << r.state;
    EXPECT_EQ(got->Updated, r.updated) << r.session << r.state;
    EXPECT_EQ(got->Entry.HandlingState, r.want_state);
    EXPECT_EQ(got->Entry.HandlingSummary, r.want_summary);
  }
  // Unlike the status in Handle and Resolve, a handling state is not trimmed, so one leading blank
  // makes it invalid.
  EXPECT_EQ(store_->RecordSessionOutcome(ctx_, {.File = file, .SessionID = "sess-1", .State = " failed"})
                .error()
                .Message(),
            "invalid findings input: invalid handling state \" failed\"");

  // A refused session gets a fresh one with the old summary cleared.
  auto third = store_->BeginSession(ctx_, {.File = file}, gen, refuse, mark);
  // The refused "sess-1" is replaced, and its summary goes with it because it described the
  // earlier session's work.
  EXPECT_TRUE(third->Created);
  EXPECT_EQ(third->SessionID, "sess-2");
  EXPECT_EQ(third->Entry.HandlingSummary, "");
  EXPECT_EQ(marks, 2);
  auto blank = store_->BeginSession(ctx_, {.File = file}, [] { return "  "; }, refuse, mark);
  EXPECT_EQ(blank.error().Message(), "invalid findings input: empty session id");
  // A blank id is rejected before the marker runs, so the count stays at two.
  EXPECT_EQ(marks, 2);
  EXPECT_EQ(store_->BeginSession(ctx_, {.File = file}, nullptr, nullptr, nullptr).error().Message(),
            "invalid findings input: session id generator is required");

  // Resolved: archived with its session, no write; without one an error.
  ASSERT_TRUE(store_->Resolve(ctx_, {.Files = {file}, .Status = "done"}));
  auto archived = store_->BeginSession(ctx_, {.File = file}, gen, nullptr, nullptr);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->Archived);
  EXPECT_EQ(archived->SessionID, "sess-2");
  EXPECT_EQ(archived->Entry.Prompt, "");
  auto gone = store_->RecordSessionOutcome(ctx_, {.File = file, .SessionID = "sess-2", .State = "failed"});
  // A late report about a resolved finding is not an error. It returns an empty entry and leaves
  // the archive alone.
  EXPECT_FALSE(gone->Updated);
  EXPECT_EQ(gone->Entry, Entry{});
  auto found = store_->FindByFile(ctx_, "", "", file);
  EXPECT_TRUE(found->Archived);
  EXPECT_TRUE(base::Is(store_->FindByFile(ctx_, "", "", "2000-01-01-x.md").error(), ErrNotFound()));
  auto b = MustNote({.Kind = "idea", .Title = "B"});
  ASSERT_TRUE(store_->Resolve(ctx_, {.Files = {b.Entry->File}, .Status = "wontfix"}));
  // B was resolved without ever having a session, so there is nothing to reopen, and the message
  // says so rather than claiming the file is unknown.
  EXPECT_EQ(store_->BeginSession(ctx_, {.File = b.Entry->File}, gen, nullptr, nullptr).error().Message(),
            "finding not found: " + b.Entry->File + " is resolved and has no handling session");
}

TEST_F(StoreTest, ResolveRefusesALinkedDoneFolder) {
  auto a = MustNote({.Kind = "idea", .Title = "A"});
  testutil::TempDir elsewhere;
  // With done linked to another folder, a move would carry the finding out of the store. The test
  // expects an error, an empty target and the finding still in place.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), (Dir() + "/done").c_str()), 0);
  auto r = store_->Resolve(ctx_, {.Files = {a.Entry->File}, .Status = "done"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "create findings done directory: mkdir " + Dir() + "/done: not a directory");
  EXPECT_TRUE(base::ReadDir(elsewhere.Path())->empty());
  EXPECT_TRUE(base::Exists(Dir() + "/" + a.Entry->File).value());
}

TEST_F(StoreTest, LinkedScopeFolderIsRefused) {
  testutil::TempDir elsewhere;
  ASSERT_TRUE(base::MkdirAll(tmp_.Join("findings")));
  // Bot "ops" maps to the folder bot_ops, so the link stands exactly where the store would write.
  ASSERT_EQ(::symlink(elsewhere.Path().c_str(), tmp_.Join("findings/bot_ops").c_str()), 0);
  auto r = store_->Note(ctx_, {.BotID = "ops", .SourceSessionID = "s", .Kind = "idea", .Title = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid findings input: scope folder bot_ops is not a directory");
  EXPECT_TRUE(base::ReadDir(elsewhere.Path())->empty());
}

TEST_F(StoreTest, NoteTooLargeToReadBackIsRefused) {
  // 5 << 20 is 5242880 bytes, above the limit of 4194304. Without the check on writing, a file
  // could be stored that is too large to read again.
  const std::string huge(5 << 20, 'e');
  auto r = store_->Note(ctx_, {.SourceSessionID = "s", .Kind = "idea", .Title = "big", .Evidence = huge});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid findings input: finding exceeds 4194304 bytes");
  MustNote({.Kind = "idea", .Title = "small", .Where = "w"});
  auto merge = store_->Note(ctx_, {.SourceSessionID = "s", .Kind = "idea", .Title = "x", .Where = "w", .Body = huge});
  ASSERT_FALSE(merge);
  // The refused note left no file, and the refused merge left the small finding listed, so exactly
  // one remains.
  EXPECT_EQ(store_->List(ctx_, "", "")->Counts.Total, 1);
}

TEST_F(StoreTest, StoresOverOneFolderShareTheLock) {
  // The trailing slash must not produce a second lock: the comparison is by mutex address, and
  // another spelling of the same folder has to lead to the same one.
  auto other = NewStore(tmp_.Path() + "/");
  EXPECT_EQ(&other->Mutex(), &store_->Mutex());
  EXPECT_NE(&NewStore(tmp_.Join("x"))->Mutex(), &store_->Mutex());
}

}  // namespace
}  // namespace molvek::findings
