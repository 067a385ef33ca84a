/*
 * Runs the store on real files in a temporary folder and compares the log's bytes as well as the
 * loaded anchors. The fixture opens one store for the scope "scope"; its read and write go to the
 * log directly, past the store, so a test can plant damaged content or see that nothing was
 * written. Damaged logs are mostly made by taking an anchor that would pass validAnchor and
 * breaking one property. The last two tests cover identifiers in file names and the redaction
 * file.
 */
#include "internal/memory/context/context_frame_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory {
namespace {

namespace fs = std::filesystem;

// The opening tag is all that validAnchor asks of a text, so the closing one is left out.
std::string frameText(std::string_view body = "a") { return "<context-frame>\n" + std::string(body); }

class FrameStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    store_ = *openFrameStore(dir_, "sess-1", "scope");
  }
  std::string read() const { return base::ReadFile(store_.path(), 1 << 26).value_or("<missing>"); }
  void write(std::string_view data) const {
    // Tests may write before any append has made the folder.
    fs::create_directories(fs::path(store_.path()).parent_path());
    ASSERT_TRUE(base::WriteFile(store_.path(), data));
  }
  // The hash is computed from the text, so the anchor passes validAnchor unless another scope hash
  // is given.
  contextAnchor valid(std::uint64_t seq, std::string scopeHash = sha256Bytes("scope")) const {
    contextAnchor a{.scope_hash = std::move(scopeHash), .coordinate = {.coordinate = "window_start"}, .sequence = seq,
                    .rendered = frameText()};
    a.content_hash = sha256Bytes(a.rendered);
    return a;
  }
  testutil::TempDir tmp_;
  std::string dir_;
  // frameStore has no default constructor; SetUp replaces this empty one before the test body
  // runs.
  frameStore store_{"", ""};
};

TEST_F(FrameStoreTest, AppendWritesPrivateSyncedLinesWithRisingSequences) {
  auto [first, st1] = store_.append({.coordinate = "before_record", .record_id = "r1"}, 0, frameText("one"));
  ASSERT_TRUE(st1) << st1.error().Message();
  auto [second, st2] = store_.append({.coordinate = "absolute_index", .absolute_index = 4}, 3, frameText("two"));
  ASSERT_TRUE(st2);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(second->sequence, 1u);
  // The anchors append returns must be exactly what stands in the file, one per line.
  EXPECT_EQ(read(), encodeAnchor(*first) + "\n" + encodeAnchor(*second) + "\n");
  // Pins the member order and the omissions: no absolute_index and no redacted member appear.
  EXPECT_EQ(encodeAnchor(*first),
            R"({"schema_version":2,"scope_hash":")" + sha256Bytes("scope") +
                R"(","coordinate":{"coordinate":"before_record","record_id":"r1"},"epoch":0,"sequence":0,)"
                R"("rendered":"<context-frame>\none","content_hash":")" +
                sha256Bytes(frameText("one")) + R"("})");
  EXPECT_EQ(store_.load(), (std::vector{*first, *second}));
  struct stat fileInfo{}, dirInfo{};
  ASSERT_EQ(::stat(store_.path().c_str(), &fileInfo), 0);
  ASSERT_EQ(::stat(fs::path(store_.path()).parent_path().c_str(), &dirInfo), 0);
  // The mask strips the file type bits that st_mode also carries.
  EXPECT_EQ(fileInfo.st_mode & 0777, 0600u);
  EXPECT_EQ(dirInfo.st_mode & 0777, 0700u);
}

TEST_F(FrameStoreTest, TornTailIsDroppedBeforeTheNextAppend) {
  const std::string line = encodeAnchor(valid(0));
  // Thirty bytes end inside the scope hash, so the tail neither parses nor ends in a line break.
  write(line + "\n" + line.substr(0, 30));
  EXPECT_EQ(store_.load().size(), 1u);
  auto [a, st] = store_.append({.coordinate = "window_start"}, 0, frameText("b"));
  ASSERT_TRUE(st);
  // The surviving anchor has sequence 0 and the torn one does not count, so the new one gets 1.
  EXPECT_EQ(a->sequence, 1u);
  EXPECT_EQ(read(), line + "\n" + encodeAnchor(*a) + "\n");
}

TEST_F(FrameStoreTest, UnusableLogsLoadEmptyAndGiveWayToANewOne) {
  // The broken anchors use sequence 1 because they follow a good anchor with 0; the order is then
  // not what refuses them.
  auto badHash = valid(1);
  badHash.content_hash = sha256Bytes("x");
  // The hash still matches the text, so the mark beside a text is the only broken rule.
  auto redactedWithText = valid(1);
  redactedWithText.redacted = true;
  auto notFrame = valid(1);
  notFrame.rendered = "plain text here";
  // Recomputed so that the missing opening tag, not the hash, is what fails.
  notFrame.content_hash = sha256Bytes(notFrame.rendered);
  const std::string first = encodeAnchor(valid(0));
  // Each row opens with a good anchor, which must be lost along with the bad one. In order: a line
  // that does not parse, another scope, a wrong hash, a repeated sequence, a redacted anchor with
  // text, a text that is no frame. The rows end in a line break, so the exception for a torn tail
  // does not apply.
  const std::string rows[] = {
      first + "\n{oops\n" + encodeAnchor(valid(1)) + "\n",
      first + "\n" + encodeAnchor(valid(1, sha256Bytes("other"))) + "\n",
      first + "\n" + encodeAnchor(badHash) + "\n",
      first + "\n" + first + "\n",
      first + "\n" + encodeAnchor(redactedWithText) + "\n",
      first + "\n" + encodeAnchor(notFrame) + "\n",
  };
  for (const std::string& content : rows) {
    write(content);
    EXPECT_TRUE(store_.load().empty()) << content;
    auto [a, st] = store_.append({.coordinate = "window_start"}, 0, frameText("new"));
    ASSERT_TRUE(st);
    // Starting again at 0 shows that nothing of the old log was counted.
    EXPECT_EQ(a->sequence, 0u);
    EXPECT_EQ(read(), encodeAnchor(*a) + "\n");
  }
}

TEST_F(FrameStoreTest, Limits) {
  std::string log;
  // Fills the log to exactly 256 anchors, sequences 0 to 255; the next append must be refused and
  // leave the bytes alone.
  for (std::uint64_t i = 0; i < kMaxFrameAnchors; ++i) log += encodeAnchor(valid(i)) + "\n";
  write(log);
  auto [full, st] = store_.append({.coordinate = "window_start"}, 0, frameText());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context frame history anchor limit exceeded");
  EXPECT_EQ(read(), log);

  // An empty file holds no anchors, which clears the anchor limit for the next check.
  write("");
  // The opening line takes 16 bytes, so 98288 times 'x' brings the text to exactly 98304, which is
  // still accepted; one byte more is refused.
  std::string text = frameText(std::string(kMaxRenderedFrameBytes - frameText("").size(), 'x'));
  EXPECT_TRUE(store_.append({.coordinate = "window_start"}, 0, text).second);
  auto [big, st2] = store_.append({.coordinate = "window_start"}, 0, text + "x");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "rendered context frame exceeds sidecar limit");
}

TEST_F(FrameStoreTest, ScrubAndRetain) {
  ASSERT_TRUE(store_.append({.coordinate = "window_start"}, 0, frameText("old")).second);
  ASSERT_TRUE(store_.append({.coordinate = "window_start"}, 1, frameText("new")).second);
  const std::string before = read();
  // No epoch is below 0, so this call must return before the rewrite.
  ASSERT_TRUE(store_.scrubBeforeEpoch(0));
  EXPECT_EQ(read(), before);  // nothing older: nothing written
  ASSERT_TRUE(store_.scrubBeforeEpoch(1));
  auto anchors = store_.load();
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_TRUE(anchors[0].redacted);
  EXPECT_EQ(anchors[0].rendered, "");
  EXPECT_EQ(anchors[0].content_hash, emptyContentHash());
  EXPECT_FALSE(anchors[1].redacted);
  // Leaves a log that begins at sequence 1, which must still load: only the order counts, not the
  // start.
  ASSERT_TRUE(store_.retain([](const contextAnchor& a) { return a.sequence == 1; }));
  EXPECT_EQ(store_.load().size(), 1u);
  ASSERT_TRUE(store_.retain([](const contextAnchor&) { return false; }));
  EXPECT_FALSE(fs::exists(store_.path()));

  // Loads as empty, so there is nothing to redact, yet the scrub must not leave the unreadable
  // text on disk.
  write("{garbage}\n");
  ASSERT_TRUE(store_.scrubBeforeEpoch(5));
  EXPECT_FALSE(fs::exists(store_.path()));
}

TEST_F(FrameStoreTest, SessionIdentifiersForFileNames) {
  // One above the redaction file's limit of 80 and well within the log's 160, so the two answers
  // differ.
  const std::string long81(81, 'a');
  EXPECT_TRUE(openFrameStore(dir_, long81, "s").has_value());
  EXPECT_EQ(redactionPath(dir_, long81), "");
  EXPECT_FALSE(openFrameStore(dir_, std::string(161, 'a'), "s").has_value());
  // The last one is a non-ASCII letter, whose bytes lie outside the accepted ranges.
  for (const char* bad : {"", "../x", "a b", "a.b", "é"}) {
    EXPECT_FALSE(openFrameStore(dir_, bad, "s").has_value()) << bad;
    EXPECT_EQ(redactionPath(dir_, bad), "") << bad;
  }
  EXPECT_EQ(redactionPath(dir_, "Ab-_9"), dir_ + "/context-redaction/Ab-_9.json");
}

TEST_F(FrameStoreTest, RedactionFileRoundTripsOnlyForItsScope) {
  const std::string path = redactionPath(dir_, "sess-1");
  // schema_version stays at its default of 2, the only version the loader accepts.
  persistedRedaction rec{.redacted_through_absolute = 7, .redact_summary = true, .epoch = 3};
  rec.basis = ContextFrame{.ScopeBinding = "scope", .RunID = "basis", .Revision = std::string(64, '0')};
  saveRedactionFile(path, rec);
  auto back = loadRedactionFile(path, "scope");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->redacted_through_absolute, 7);
  EXPECT_TRUE(back->redact_summary);
  EXPECT_EQ(back->epoch, 3u);
  EXPECT_EQ(back->basis.ScopeBinding, "scope");
  EXPECT_FALSE(loadRedactionFile(path, "other").has_value());
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto data = base::ReadFile(path, 1 << 20);
  EXPECT_FALSE(data->ends_with('\n'));
  // Each text fails at a different check: the version, the missing basis, the negative epoch and
  // the parse.
  for (const char* bad : {R"({"schema_version":1,"basis":{"scope_binding":"scope"}})", R"({"schema_version":2})",
                          R"({"schema_version":2,"epoch":-1,"basis":{"scope_binding":"scope"}})", "not json"}) {
    ASSERT_TRUE(base::WriteFile(path, bad));
    EXPECT_FALSE(loadRedactionFile(path, "scope").has_value()) << bad;
  }
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace molvek::memory
