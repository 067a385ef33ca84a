/*
 * Tests the local operations on temporary directories, mostly by sending JSON parameters to a
 * handler and comparing the whole answer, code and text. The managers are configured for scope
 * "s1", so other scopes show how requests for foreign data are refused or kept apart. Files are
 * written and read back directly, which lets the tests prove what was left untouched as well as
 * what changed. The governor permit, the owned-directory functions and the folder locks are also
 * called without a handler.
 */
#include "internal/memory/local_ops.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/memory/governance_test_util.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_codec.h"
#include "internal/memory/learning_records.h"
#include "internal/memory/manager.h"
#include "internal/memory/store_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

using testing::Answer;
using testing::err;

// Spelled out instead of using kDurableGlobalDir, so a change of that constant makes the cases
// that write files here fail.
constexpr char kGlobal[] = ".molvek/memory/durable/global";

// Builds the text of a valid document; without an agent it is one the global store accepts, and
// with one it serves the scope mismatch case.
std::string docText(std::optional<std::string> agent, std::vector<objEntry> objects) {
  doc d = emptyDoc();
  d.agentID = std::move(agent);
  d.objects = std::move(objects);
  d.sourceRevision = computeSourceRevision(d.agentID, d.objects);
  d.updatedAt = "2026-01-02T03:04:05.000Z";
  // The revision comes last, once the other fields it may draw on are set.
  d.revision = d.computeRevision();
  std::string out;
  jsWrite(out, d.toJS());
  return out;
}

// The document as the store writes it back: its canonical member order.
std::string canon(std::string_view text) {
  auto parsed = parseDocumentDetailed(jsParse(text).value());
  std::string out;
  jsWrite(out, parsed.value().current.value().toJS());
  return out;
}

// The empty document of a missing file carries the time of the read.
Answer withoutTime(Answer a) {
  constexpr std::string_view kKey = R"("updatedAt":")";
  // Turns every "updatedAt":"2026-01-02T03:04:05.000Z" into "updatedAt":"T", in the previous
  // document as well as the current one. The search resumes one character past the last match, so
  // a replaced key is not found again.
  for (std::size_t at = a.result.find(kKey); at != std::string::npos; at = a.result.find(kKey, at + 1)) {
    const std::size_t from = at + kKey.size();
    a.result.replace(from, a.result.find('"', from) - from, "T");
  }
  return a;
}

std::string legacyText() { return jsText(testing::legacyDocJS()); }

// The scope goes in without escaping, so it must not contain quotes or backslashes.
std::string readParams(std::string_view scope, bool previous) {
  return R"({"schema_version":1,"scope_binding":")" + std::string(scope) + R"(","include_previous":)" +
         (previous ? "true" : "false") + "}";
}

// Goes through the handler, so decoding and error codes are tested along with the read.
Answer read(Manager& m, std::string_view params) {
  return testing::answer(HandleLocalRead(m, base::Background(), testing::request("memory.local.read", params)));
}

TEST(LocalRead, AnswersTheDocumentOrTheFirstFailure) {
  // The two documents hold different objects, so an answer that swapped current and previous would
  // not match.
  const std::string prev = docText(std::nullopt, {{"a", "remember this"}});
  const std::string current = docText(std::nullopt, {{"b", "now"}});
  struct Case {
    std::string name;
    // Prepares the directory before the request; null leaves it empty.
    std::function<void(testutil::TempDir&)> setup;
    std::string params;
    Answer want;  // an empty result: compared below against the files
  };
  // Exactly the longest scope allowed. It passes the size check and fails only because the store
  // belongs to "s1", while one more byte fails the size check itself.
  const std::string scope256(256, 's');
  const std::vector<Case> cases = {
      {"null params", nullptr, "null", err(-2, "memory.local.read requires params")},
      {"no params", nullptr, "", err(-2, "memory.local.read requires params")},
      {"unknown key", nullptr, R"({"schema_version":1,"scope_binding":"s","x":1})",
       err(-2, "invalid memory.local.read params: unknown field `x`")},
      {"missing scope", nullptr, R"({"schema_version":1})",
       err(-2, "invalid memory.local.read params: missing field `scope_binding`")},
      {"version before scope", nullptr, R"({"schema_version":2,"scope_binding":""})",
       err(-2, "MEMORY_SYNC_PROTOCOL_MISMATCH")},
      {"empty scope", nullptr, readParams("", false), err(-2, "MEMORY_SYNC_INVALID_SCOPE")},
      {"257 bytes", nullptr, readParams(scope256 + "s", false), err(-2, "MEMORY_SYNC_INVALID_SCOPE")},
      {"256 bytes is another scope", nullptr, readParams(scope256, false), err(-4, "MEMORY_SYNC_SCOPE_CHANGED")},
      {"missing folders", nullptr, readParams("s1", true),
       testing::ok(R"({"document":)" + docText(std::nullopt, {}) + R"(,"can_restore_previous":false})")},
      {"linked .molvek",
       [](testutil::TempDir& d) {
         // The target is a real directory, so it is the link alone that causes the refusal.
         d.Mkdir("elsewhere");
         std::filesystem::create_directory_symlink(d.Join("elsewhere"), d.Join(".molvek"));
       },
       readParams("s1", false), err(-2, "MEMORY_CLEANUP_UNSAFE_PATH")},
      {"global is a file", [](testutil::TempDir& d) { d.WriteFile(kGlobal, "x"); }, readParams("s1", false),
       err(-2, "MEMORY_CLEANUP_UNSAFE_PATH")},
      {"previous",
       [&](testutil::TempDir& d) {
         // The trailing newline is not part of the expected answer, which is the document written
         // anew.
         d.WriteFile(std::string(kGlobal) + "/durable.json", current + "\n");
         d.WriteFile(std::string(kGlobal) + "/previous-version.json", prev);
       },
       readParams("s1", true),
       testing::ok(R"({"document":)" + canon(current) + R"(,"previous":)" + canon(prev) +
                   R"(,"can_restore_previous":true})")},
      {"previous not asked for",
       [&](testutil::TempDir& d) { d.WriteFile(std::string(kGlobal) + "/previous-version.json", "{"); },
       readParams("s1", false),
       testing::ok(R"({"document":)" + docText(std::nullopt, {}) + R"(,"can_restore_previous":false})")},
      {"previous corrupt",
       [&](testutil::TempDir& d) { d.WriteFile(std::string(kGlobal) + "/previous-version.json", "{"); },
       readParams("s1", true), err(-2, "MEMORY_PREVIOUS_VERSION_CORRUPT")},
      {"previous legacy",
       [&](testutil::TempDir& d) { d.WriteFile(std::string(kGlobal) + "/previous-version.json", legacyText()); },
       readParams("s1", true), err(-2, "MEMORY_PREVIOUS_VERSION_INVALID")},
      {"previous of an agent",
       [&](testutil::TempDir& d) {
         // A valid document in every other way, so only the agent ID can cause the mismatch.
         d.WriteFile(std::string(kGlobal) + "/previous-version.json", docText("agent-7", {}));
       },
       readParams("s1", true), err(-2, "MEMORY_STORE_SCOPE_MISMATCH")},
      {"previous is a link",
       [&](testutil::TempDir& d) {
         d.WriteFile("other.json", prev);
         // Creating a link does not create its parent folder, so the folder has to be made first.
         d.Mkdir(kGlobal);
         // The link leads to a valid document; following it would make the read succeed.
         std::filesystem::create_symlink(d.Join("other.json"), d.Join(std::string(kGlobal) + "/previous-version.json"));
       },
       readParams("s1", true), err(-2, "MEMORY_STORE_SYMLINK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory and manager, so no files or locks carry over.
    testutil::TempDir dir;
    if (c.setup) c.setup(dir);
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    // The time is masked on both sides, because an empty document is stamped when it is read and
    // no fixed text could match it.
    EXPECT_EQ(withoutTime(read(m, c.params)), withoutTime(c.want));
  }
}

TEST(LocalRead, StoreRefusals) {
  Manager none;
  EXPECT_EQ(read(none, readParams("s1", false)), err(-2, "MEMORY_STORE_NOT_CONFIGURED"));
  // This manager has no store either, yet it answers differently because the hosted check runs
  // before the store lookup.
  Manager hosted({.Hosted = true});
  EXPECT_EQ(read(hosted, readParams("s1", false)), err(-2, "MEMORY_LOCAL_UNAVAILABLE"));
}

std::string clearParams(std::string_view scope, std::string_view root = {}) {
  std::string p = R"({"schema_version":1,"scope_binding":")" + std::string(scope) + "\"";
  // An empty root leaves the key out altogether, which selects the configured store.
  if (!root.empty()) p += R"(,"root":")" + std::string(root) + "\"";
  return p + "}";
}

Answer clear(Manager& m, std::string_view params, const base::Context& ctx = base::Background()) {
  return testing::answer(
      HandleLocalClearCandidates(m, ctx, testing::request("memory.local.clear_candidates", params)));
}

TEST(LocalClearCandidates, RemovesOnlyTheScopesFileAndRefusesForeignRoots) {
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  // These stores serve to compute file names: the root is the same and the scopes differ, so their
  // candidates files lie side by side.
  LocalDirStore s1{.root = dir.Path(), .scopeBinding = "s1"};
  LocalDirStore s2{.root = dir.Path(), .scopeBinding = "s2"};
  const std::string ok = testing::ok(R"({"ok":true})").result;

  // Nothing there yet: nothing to clear.
  EXPECT_EQ(clear(m, clearParams("s1")).result, ok);
  // WriteFile takes a path relative to the directory, so the root and the slash after it are cut
  // off: with a root of 6 characters the rest starts at position 7.
  dir.WriteFile(s1.candidatesFile().substr(dir.Path().size() + 1), "{}");
  dir.WriteFile(s2.candidatesFile().substr(dir.Path().size() + 1), "{\"keep\":1}");
  EXPECT_EQ(clear(m, clearParams("s1")).result, ok);
  EXPECT_FALSE(std::filesystem::exists(s1.candidatesFile()));
  // The neighbouring scope's file keeps its exact bytes, so clearing goes by file and not by
  // folder.
  EXPECT_EQ(dir.ReadFile(s2.candidatesFile().substr(dir.Path().size() + 1)), "{\"keep\":1}");

  // Another scope's file, named by a root the engine knows (the configured one).
  EXPECT_EQ(clear(m, clearParams("s2", dir.Path() + "/./")).result, ok);
  EXPECT_FALSE(std::filesystem::exists(s2.candidatesFile()));

  // Roots the engine does not know are refused before anything is looked at.
  testutil::TempDir foreign;
  // The same scope as the configured one, so only the root can be the reason for the refusal.
  LocalDirStore f{.root = foreign.Path(), .scopeBinding = "s1"};
  foreign.WriteFile(f.candidatesFile().substr(foreign.Path().size() + 1), "{}");
  // A system folder, a relative path, an existing but unknown directory, and a path that starts
  // with the known root but climbs out of it.
  for (const std::string& root : {std::string("/etc"), std::string("relative"), foreign.Path(), dir.Path() + "/.."}) {
    EXPECT_EQ(clear(m, clearParams("s1", root)), err(-2, "MEMORY_LEARNING_UNSAFE_PATH")) << root;
  }
  EXPECT_TRUE(std::filesystem::exists(f.candidatesFile()));
  // The same root is accepted once the callback knows it, which shows that the refusals above came
  // from the root check.
  Manager::ConfigureLocalRuntime(&m, {.KnownRoot = [&](std::string_view r) { return r == foreign.Path(); }});
  EXPECT_EQ(clear(m, clearParams("s1", foreign.Path())).result, ok);
  EXPECT_FALSE(std::filesystem::exists(f.candidatesFile()));

  // A candidates file that is a link is unsafe and stays.
  dir.WriteFile("target.json", "{}");
  // The earlier clear removed this file but left its folder, so the link can take its name.
  std::filesystem::create_symlink(dir.Join("target.json"), s1.candidatesFile());
  EXPECT_EQ(clear(m, clearParams("s1")), err(-2, "MEMORY_LEARNING_UNSAFE_PATH"));
  EXPECT_TRUE(std::filesystem::is_symlink(s1.candidatesFile()));

  Manager hosted({.Hosted = true});
  // The root is given on purpose: this manager does not know it, so checking roots before hosting
  // would give MEMORY_LEARNING_UNSAFE_PATH instead.
  EXPECT_EQ(clear(hosted, clearParams("s1", dir.Path())), err(-2, "MEMORY_LOCAL_UNAVAILABLE"));
}

TEST(GovernorPermit, WaitsForTheHolderAndGivesUpWithTheContext) {
  testutil::TempDir dir;
  Manager m;
  ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
  // Takes the only slot of "s1", so the clear below has to wait.
  auto held = acquireGovernorPermit(m, base::Background(), "s1");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the wait ends at once and the test cannot hang.
  cancel();
  EXPECT_EQ(clear(m, clearParams("s1"), ctx), err(-2, "MEMORY_LEARNING_CANCELLED"));
  // Another scope has its own slot.
  auto other = acquireGovernorPermit(m, ctx, "s2");
  // The context is already cancelled, but a free slot is taken without waiting, so the permit is
  // still granted.
  ASSERT_TRUE(other);
  (*other)();
  (*held)();
  // Every entry is gone, including the one the cancelled clear had acquired; a missing release on
  // that path would leave a count here.
  EXPECT_EQ(m.governors().len(), 0u);
  // The same cancelled context now gets through, because the slot has room.
  EXPECT_EQ(clear(m, clearParams("s1"), ctx).code, 0);
}

TEST(OwnedDirectory, RemovesLinksAsLinksAndRefusesLinkedWays) {
  testutil::TempDir dir;
  testutil::TempDir outside;
  outside.WriteFile("keep.txt", "k");
  dir.WriteFile(".molvek/memory/working/a.json", "{}");
  // A link inside the tree that leads out of it; descending through it would delete keep.txt.
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join(".molvek/memory/working/out"));
  ASSERT_TRUE(removeOwnedDirectory(dir.Path(), ".molvek/memory/working"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".molvek/memory/working")));
  EXPECT_EQ(outside.ReadFile("keep.txt"), "k");
  EXPECT_TRUE(removeOwnedDirectory(dir.Path(), ".molvek/memory/working"));  // missing is fine

  // Here the link is on the way to the folder. There is no "runs" behind it, yet the answer is a
  // refusal and not "missing", because the walk stops at the link first.
  std::filesystem::create_directory_symlink(outside.Path(), dir.Join(".molvek/context"));
  auto st = removeOwnedDirectory(dir.Path(), ".molvek/context/runs");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "MEMORY_CLEANUP_UNSAFE_PATH");
  EXPECT_EQ(outside.ReadFile("keep.txt"), "k");
  // Compares addresses: both spellings must give the very same mutex. The folders need not exist.
  EXPECT_EQ(&dirRWLock(dir.Join("a//b/../c/")), &dirRWLock(dir.Join("a/c")));
}

}  // namespace
}  // namespace molvek::memory

namespace molvek::memory {
namespace {

// Builds the text of a candidates file for "s1" from bare keys. A repeated key gives two
// candidates, so {"a","b","a"} makes three.
std::string storeText(const std::vector<std::string>& candidate_keys, const std::vector<std::string>& pending_keys) {
  memoryCandidateStore st;
  st.scope_binding = "s1";
  for (const auto& k : candidate_keys) {
    memoryCandidate c;
    c.candidate_id = "c-" + k;
    c.semantic_key = k;
    st.candidates.push_back(c);
  }
  for (const auto& k : pending_keys) {
    memoryPendingProposal p;
    p.proposal.proposal_id = "p-" + k;
    p.proposal.item.semantic_key = k;
    st.pending_proposals.push_back(p);
  }
  // An older suppression is always included, so a rewrite that lost it would not match the
  // expected bytes.
  pushSuppression(st, "old", std::string(64, 'd'), 5);
  std::string out;
  // The result is compared byte for byte with what the store writes, so it has to take the same
  // sorted form.
  jsWrite(out, jsParse(rsSorted(st).value()).value());
  return out;
}

TEST(LocalSuppressCandidates, DropsTheKeysCandidatesAndProposalsOnly) {
  // Candidates a, b, a and one proposal p: the key "a" leaves one candidate and reports 2, and "p"
  // leaves all three and reports 0.
  const std::string keys3 = storeText({"a", "b", "a"}, {"p"});
  struct Case {
    std::string name;
    std::string before;  // the file's text; empty: no file
    std::string keys;
    Answer want;
    std::string after;   // the file's text afterwards; empty: unchanged
  };
  // Keys are compared exactly, so " a" with a leading space does not match "a". The foreign-scope
  // case changes the first "s1" in the text to "s9" and expects the file to stay as it was, even
  // though its candidate has the requested key.
  const std::vector<Case> cases = {
      {"duplicates and blanks act once", keys3, R"(["a","","a"])", testing::ok(R"({"suppressed":2})"),
       storeText({"b"}, {"p"})},
      {"no match leaves the bytes", keys3, R"(["z"," a"])", testing::ok(R"({"suppressed":0})"), ""},
      {"only a proposal", keys3, R"(["p"])", testing::ok(R"({"suppressed":0})"), storeText({"a", "b", "a"}, {})},
      {"no keys", "", R"([""])", testing::ok(R"({"suppressed":0})"), ""},
      {"another scope's file reads as empty",
       storeText({"a"}, {}).replace(storeText({"a"}, {}).find("\"s1\""), 4, "\"s9\""), R"(["a"])",
       testing::ok(R"({"suppressed":0})"), ""},
      {"missing keys", keys3, "", err(-2, "invalid memory.local.suppress_candidates params: missing field "
                                          "`semantic_keys`"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    Manager m;
    ASSERT_TRUE(Manager::ConfigureLocalDir(&m, dir.Path(), "s1"));
    LocalDirStore st{.root = dir.Path(), .scopeBinding = "s1"};
    const std::string rel = st.candidatesFile().substr(dir.Path().size() + 1);
    if (!c.before.empty()) dir.WriteFile(rel, c.before);
    std::string params = R"({"schema_version":1,"scope_binding":"s1")";
    // Without keys the member is left out entirely, which is the missing field case; a list with
    // one blank key is a different case.
    if (!c.keys.empty()) params += R"(,"semantic_keys":)" + c.keys;
    params += "}";
    EXPECT_EQ(testing::answer(HandleLocalSuppressCandidates(
                  m, base::Background(), testing::request("memory.local.suppress_candidates", params))),
              c.want);
    // With no file before, the request must not create one.
    if (c.before.empty()) {
      EXPECT_FALSE(std::filesystem::exists(st.candidatesFile()));
    } else {
      // Compares the whole text, so even a rewrite with equal content but another layout would
      // show.
      EXPECT_EQ(dir.ReadFile(rel), c.after.empty() ? c.before : c.after);
    }
  }
}

}  // namespace
}  // namespace molvek::memory
