/*
 * Pins the board helpers to exact results, then the board file's bytes, modes, repairs and
 * refusals, and finally how a session fills in a scope. The first two tests need no files; the
 * file tests work in a temporary folder, writing with writeBoardAtomic or raw file calls and
 * reading back through the board readers. Expected error texts are compared in full, so rewording
 * a message breaks these tests. The round trip also runs node, which must be on the PATH.
 */
#include "internal/board/board.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/board/scope.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::board {
namespace {

// An empty string stands for success, so one table can hold accepted and refused inputs.
std::string Err(const base::Result<std::string>& r) { return r ? "" : r.error().Message(); }

TEST(Board, ValidateID) {
  const std::string id64(64, 'a');
  // The check works on bytes: é is 0xC3 0xA9 in UTF-8, and the message names the first of them as
  // the character Ã. The first row passes because the spaces are trimmed before the length is
  // measured.
  const std::pair<std::string, std::string> rows[] = {
      {" " + id64 + " ", ""},
      {std::string(65, 'a'), "invalid board or card id: id \"" + std::string(65, 'a') + "\" must be 1..64 chars"},
      {"", "invalid board or card id: id \"\" must be 1..64 chars"},
      {"-a.b", "invalid board or card id: unsafe id \"-a.b\""},
      {"a/b", "invalid board or card id: unsafe id \"a/b\""},
      {"..", "invalid board or card id: unsafe id \"..\""},
      {"_a", "invalid board or card id: id \"_a\" must start with an alphanumeric character"},
      {"a b", "invalid board or card id: id \"a b\" contains invalid character ' '"},
      {"aé", "invalid board or card id: id \"aé\" contains invalid character 'Ã'"},
      {"éa", "invalid board or card id: id \"éa\" must start with an alphanumeric character"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(Err(ValidateID(in, 64)), want) << in;
  // The table compares text only; this makes sure that the wrapped error can still be matched by
  // identity.
  EXPECT_TRUE(base::Is(ValidateID("a b", 64).error(), ErrInvalidID()));
}

TEST(Board, Vocabularies) {
  // Rows are raw prefix, title, result. A title counts only when the raw prefix has nothing
  // usable, as with "!!".
  const std::tuple<std::string, std::string, std::string> prefixes[] = {
      {"abcdefgh", "", "ABCDEF"}, {"!!", "Roadmap", "ROA"}, {"", "Q3", "Q3"}, {"", "Sprint planning board", "SPB"},
      {"", "a b c d e", "ABCD"},  {"", "TASKS", "QX"},      {"", "名字", "QX"}, {"", "x", "QX"},
      {"a", "", "AT"},            {"", "", "QX"},
  };
  for (const auto& [raw, title, want] : prefixes) EXPECT_EQ(NormalizePrefix(raw, title), want) << raw << title;
  EXPECT_EQ(NormalizeStatus(" In_Progress "), "in_progress");
  // "doing" is a plan word, not a column name, so the strict parser refuses what MapPlanStatus
  // accepts two lines below.
  EXPECT_EQ(NormalizeStatus("doing"), std::nullopt);
  EXPECT_EQ(MapPlanStatus("doing"), "in_progress");
  EXPECT_EQ(MapPlanStatus("Skipped"), "canceled");
  EXPECT_EQ(MapPlanStatus("x"), std::nullopt);
  EXPECT_EQ(NormalizeCommentAuthorKind(""), "human");
  EXPECT_EQ(NormalizeCommentAuthorKind("Human"), "human");
  EXPECT_EQ(NormalizeCommentAuthorKind("ai"), std::nullopt);
  EXPECT_EQ(NormalizePlanStepKey("  Write   The\tTests "), "write the tests");
  // Duplicates are found without regard to case and the first spelling stays.
  EXPECT_EQ(sanitizeLabels({"Urgent", "urgent", " ", "b"}), (std::vector<std::string>{"Urgent", "b"}));
  std::vector<std::string> tags;
  for (int i = 0; i < 13; ++i) tags.push_back("t" + std::to_string(i));
  // Fifteen tags go in: 40 x, then 32 X and a y, then t0 to t12. Cut to 32 and lower-cased, the
  // second equals the first and is dropped, so the limit of 12 keeps the x tag and t0 to t10.
  tags.insert(tags.begin(), std::string(40, 'x'));
  tags.insert(tags.begin() + 1, std::string(32, 'X') + "y");
  auto kept = sanitizeTags(tags);
  EXPECT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept[0], std::string(32, 'x'));
  EXPECT_EQ(kept[1], "t0");
  // An absent kind becomes "file", an absent label is taken from the ref, and an entry with
  // neither label nor ref is dropped.
  EXPECT_EQ(sanitizeArtifacts({{.Ref = " a.md "}, {.Label = "L"}, {}}),
            (std::vector<Artifact>{{"file", "a.md", "a.md"}, {"file", "L", ""}}));
  EXPECT_EQ(Err(sanitizeCommentContent(" \r\n \n")), "invalid board input: comment content is required");
  EXPECT_EQ(*sanitizeDescription("   "), "");
  EXPECT_EQ(Err(validateTitle(std::string(301, 'a'), "card title")),
            "invalid board input: card title exceeds 300 characters");
  EXPECT_EQ(*validateTitle(" a \n b ", "card title"), "a b");
  // This digest is the tail of the personal default board's id, brd_25e09e250e20. A different hash
  // would give existing scopes a second default board.
  EXPECT_EQ(deterministicShortHash("default:personal"), "25e09e250e20");
  // Four characters of "brd_" and 12 hex digits.
  EXPECT_EQ(newBoardID().size(), 16u);
}

TEST(Board, FileRoundTripAndRepairs) {
  testutil::TempDir dir;
  // The title carries the characters the encoder must escape: the three HTML ones and the line
  // separator U+2028.
  Board b{.ID = "brd_1", .Scope = "personal", .Title = "a<b>&c\u2028", .Prefix = "QX", .NextSeq = 2,
          .IsDefault = true, .CreatedAt = "2026-01-01T00:00:00Z", .UpdatedAt = "2026-01-01T00:00:00Z"};
  // 0xFF cannot occur in UTF-8, so the encoder must replace it with U+FFFD for the file to stay
  // valid JSON.
  b.Cards.push_back(Card{.ID = "card_1", .Key = "QX-1", .Title = std::string("bad\xff"), .Status = "queued",
                         .CreatedAt = "t", .UpdatedAt = "t"});
  const std::string path = dir.Join("boards/personal/brd_1.json");
  ASSERT_TRUE(writeBoardAtomic(path, b));
  const std::string text = *base::ReadFile(path, 1 << 20);
  // The whole file is compared, which fixes key order, indentation, omitted empty fields and the
  // final line feed.
  EXPECT_EQ(text,
            "{\n  \"id\": \"brd_1\",\n  \"scope\": \"personal\",\n  \"title\": \"a\\u003cb\\u003e\\u0026c\\u2028\",\n"
            "  \"prefix\": \"QX\",\n  \"next_seq\": 2,\n  \"is_default\": true,\n  \"cards\": [\n    {\n"
            "      \"id\": \"card_1\",\n      \"key\": \"QX-1\",\n      \"title\": \"bad\\ufffd\",\n"
            "      \"status\": \"queued\",\n      \"order\": 0,\n      \"created_at\": \"t\",\n"
            "      \"updated_at\": \"t\"\n    }\n  ],\n  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"2026-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(base::Stat(path)->Perm(), 0600u);
  EXPECT_EQ(base::Stat(dir.Join("boards"))->Perm(), 0700u);
  // node reads the file to the same values.
  const std::string cmd = "node -e 'const b=JSON.parse(require(\"fs\").readFileSync(process.argv[1],\"utf8\"));"
                          "process.stdout.write(b.title+\"|\"+b.cards[0].title+\"|\"+b.next_seq)' " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  // One byte is held back for a terminator, though the string below is built from the count that
  // was read.
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "a<b>&c\u2028|bad\uFFFD|2");

  const std::string scope = dir.Join("boards/personal");
  // No prefix, null cards and a zero counter: the reader derives SP from the initials of "Sprint
  // plan", gives an empty list and raises the counter to 1.
  ASSERT_TRUE(base::WriteFile(scope + "/brd_2.json", R"({"id":"brd_2","title":"Sprint plan","cards":null,"next_seq":0})"));
  auto repaired = readBoardFile(scope + "/brd_2.json");
  ASSERT_TRUE(repaired);
  EXPECT_TRUE(repaired->Cards.empty());
  EXPECT_EQ(repaired->NextSeq, 1);
  EXPECT_EQ(repaired->Prefix, "SP");
  // From here to big.json, entries the listing must pass over: a hidden name, another extension, a
  // dot inside the id, broken JSON, a folder, a symbolic link and a file one byte over the limit.
  ASSERT_TRUE(base::WriteFile(scope + "/.hidden.json", "{}"));
  ASSERT_TRUE(base::WriteFile(scope + "/notes.txt", "{}"));
  ASSERT_TRUE(base::WriteFile(scope + "/a.b.json", "{}"));
  ASSERT_TRUE(base::WriteFile(scope + "/bad.json", "{"));
  ASSERT_TRUE(base::MkdirAll(scope + "/sub.json"));
  ASSERT_EQ(::symlink((scope + "/brd_1.json").c_str(), (scope + "/link.json").c_str()), 0);
  ASSERT_TRUE(base::WriteFile(scope + "/big.json", std::string(kMaxBoardFileBytes + 1, ' ')));
  auto listed = readBoardsInDir(scope);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, "brd_1");
  EXPECT_EQ((*listed)[1].ID, "brd_2");
  // Read directly, the entries that a listing skips do report an error. The link is refused
  // although its target is a good board.
  for (const char* refused : {"/link.json", "/big.json"}) {
    auto r = readBoardFile(scope + refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid board input: non-regular or oversized board file");
  }
  // A missing file keeps its not-exist error, so callers can tell it from a damaged one.
  EXPECT_TRUE(base::IsNotExist(readBoardFile(scope + "/none.json").error()));
  // A finished write leaves no temporary file behind in the scope folder.
  auto entries = base::ReadDir(scope);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.starts_with(".board-")) << e.name;
}

TEST(Board, WriteRefusesWhatTheReaderWouldRefuse) {
  testutil::TempDir dir;
  Board b{.ID = "brd_1", .Title = "t"};
  // The description alone fills the limit, so the surrounding JSON pushes the file over it.
  b.Cards.push_back(Card{.ID = "c", .Description = std::string(kMaxBoardFileBytes, 'x')});
  auto st = writeBoardAtomic(dir.Join("brd_1.json"), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid board input: board file would exceed 16777216 bytes");
  // The refusal comes before anything appears at the target path.
  EXPECT_FALSE(base::Exists(dir.Join("brd_1.json")).value());
}

TEST(BoardScope, SessionFillsIn) {
  SessionContextResolverFunc sessions([](const base::Context&, std::string_view id) {
    // The padded bot id shows that values from a session are trimmed too; one session id also
    // brings a workspace.
    return SessionContext{.BotID = " ops ", .Workspace = id == "s-ws" ? "/tmp" : ""};
  });
  int asked = 0;
  SessionContextResolverFunc counting([&](const base::Context&, std::string_view) {
    ++asked;
    return SessionContext{};
  });
  const auto ctx = base::Background();
  EXPECT_EQ(ResolveScope(ctx, {.SessionID = "s"}, nullptr, &sessions, "").ID, "bot:ops");
  // The session's workspace outranks the bot named in the request.
  EXPECT_EQ(ResolveScope(ctx, {.BotID = "b", .SessionID = "s-ws"}, nullptr, &sessions, "").Kind, "workspace");
  // Bot and workspace are both given, so there is nothing left for the session to fill in and the
  // resolver is not called.
  ResolveScope(ctx, {.BotID = "b", .Workspace = "/tmp", .SessionID = "s"}, nullptr, &counting, "");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(ResolveScope(ctx, {}, nullptr, nullptr, "").ID, "personal");
}

}  // namespace
}  // namespace molvek::board
