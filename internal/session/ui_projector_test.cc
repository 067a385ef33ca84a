// Golden sessions: each file of testdata/ui_projector holds records, a meta and options, with
// the projection entries and the display messages they must give. MOLVEK_UPDATE_GOLDEN=1
// rewrites the expected parts (review the diff before keeping it).
#include "internal/session/ui_projector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace molvek::session {
namespace {

namespace fs = std::filesystem;

// Replays recorded sessions through the projection and the display step, then checks record
// decoding and input preservation with hand-written cases. LoadCase turns a parsed document into
// typed inputs; the golden test passes them to ProjectSessionRecords and hands the resulting
// entries to DisplayProjectedSessionMessages. Both results go through AsValue and Pretty, so they
// are compared as text against the values stored in the same document. The directory is listed
// while the suite is being registered, so a new .json file there becomes a test without a code
// change.
std::string Pretty(const boost::json::value& v) { return *base::MarshalJSONValue(v, {.pretty = true}); }

// Serialises v and parses the text again, so the comparison covers the JSON a client would read
// and not the C++ fields.
template <class T>
boost::json::value AsValue(const T& v) {
  auto text = base::ToJSON(v);
  EXPECT_TRUE(text.has_value());
  return *base::ParseJSON(*text);
}

struct GoldenCase {
  std::vector<UIProjectInputRecord> records;
  std::optional<SessionUIMeta> meta;
  UIProjectOptions options;
  // True unless the options say otherwise; false hands the display step no notes at all, which
  // differs from notes in the default language.
  bool notes = true;
};

GoldenCase LoadCase(const boost::json::object& doc) {
  GoldenCase c;
  for (const boost::json::value& r : doc.at("records").as_array()) {
    UIProjectInputRecord rec;
    // Goes back to text so that the record passes through UnmarshalJSON and the golden files
    // exercise that decoder too.
    auto text = base::MarshalJSONValue(r);
    EXPECT_TRUE(rec.UnmarshalJSON(*text).has_value()) << *text;
    c.records.push_back(std::move(rec));
  }
  // Without a meta key the optional stays empty and the projection gets a null pointer, a
  // different input from a meta with neither member.
  if (const boost::json::value* m = doc.if_contains("meta")) {
    SessionUIMeta meta;
    if (const auto* conv = m->as_object().if_contains("conversation")) meta.Conversation = conv->as_object();
    if (const auto* msgs = m->as_object().if_contains("messages")) meta.Messages = msgs->as_object();
    c.meta = std::move(meta);
  }
  if (const boost::json::value* o = doc.if_contains("options")) {
    const boost::json::object& opts = o->as_object();
    if (auto* v = opts.if_contains("offset")) c.options.Offset = static_cast<int>(v->as_int64());
    if (auto* v = opts.if_contains("includeFileBlocks")) c.options.IncludeFileBlocks = v->as_bool();
    if (auto* v = opts.if_contains("lang")) c.options.Lang = std::string(v->as_string());
    if (auto* v = opts.if_contains("platform")) c.options.Platform = std::string(v->as_string());
    if (auto* v = opts.if_contains("notes")) c.notes = v->as_bool();
  }
  return c;
}

class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, ProjectsAsRecorded) {
  const std::string path = std::string(MOLVEK_TESTDATA_DIR) + "/ui_projector/" + GetParam();
  auto text = base::ReadFile(path, 1 << 22);
  ASSERT_TRUE(text.has_value());
  auto parsed = base::ParseJSON(*text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // A mutable copy: update mode replaces the two results in it and writes the records, meta and
  // options back beside them.
  boost::json::object doc = parsed->as_object();
  GoldenCase c = LoadCase(doc);

  auto entries = ProjectSessionRecords(c.records, c.meta ? &*c.meta : nullptr, c.options);
  std::optional<BlockedToolNotes> notes;
  if (c.notes) notes = BlockedToolNotesForLang(c.options.Lang);
  auto messages = DisplayProjectedSessionMessages(entries, notes);
  const boost::json::value got_entries = AsValue(entries);
  const boost::json::value got_messages = AsValue(messages);

  // Only the presence of the variable counts, so an empty value turns updating on too. This branch
  // returns before the comparisons, so only a run without the variable checks the projection.
  if (std::getenv("MOLVEK_UPDATE_GOLDEN") != nullptr) {
    doc["entries"] = got_entries;
    doc["messages"] = got_messages;
    ASSERT_TRUE(base::WriteFile(path, Pretty(doc) + "\n").has_value());
    return;
  }
  ASSERT_TRUE(doc.contains("entries") && doc.contains("messages")) << "run with MOLVEK_UPDATE_GOLDEN=1";
  EXPECT_EQ(Pretty(doc.at("entries")), Pretty(got_entries));
  EXPECT_EQ(Pretty(doc.at("messages")), Pretty(got_messages));
}

std::vector<std::string> GoldenFiles() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(std::string(MOLVEK_TESTDATA_DIR) + "/ui_projector")) {
    if (e.path().extension() == ".json") names.push_back(e.path().filename().string());
  }
  // directory_iterator gives no defined order; sorting keeps the order of the tests the same on
  // different machines.
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Sessions, GoldenTest, ::testing::ValuesIn(GoldenFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Drops the five characters of ".json" and replaces '-', because gtest
                           // allows only letters, digits and underscores here: "tool-deny.json"
                           // becomes "tool_deny". Files that differ only in '-' and '_' would
                           // clash.
                           std::string n = info.param.substr(0, info.param.size() - 5);
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(UIProjectInputRecordTest, DecodesEitherRecordIdKey) {
  struct Case {
    std::string json;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"recordId":"a","record_id":"b","ts":"t","message":{}})", "a"},
      {R"({"recordId":null,"record_id":"b","ts":"t","message":{}})", "b"},
      {R"({"recordId":"","record_id":"b","ts":"t","message":{}})", ""},
      {R"({"ts":"t","message":{"role":"user"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    UIProjectInputRecord r;
    ASSERT_TRUE(r.UnmarshalJSON(c.json).has_value()) << c.json;
    EXPECT_EQ(r.RecordID, c.id) << c.json;
    EXPECT_EQ(r.TS, "t");
  }
  UIProjectInputRecord r;
  // A value of the wrong type and text that breaks off in the middle must both be reported as
  // errors.
  EXPECT_FALSE(r.UnmarshalJSON(R"({"ts":5})").has_value());
  EXPECT_FALSE(r.UnmarshalJSON(R"({"ts":)").has_value());
  // Written back with recordId only when present.
  r.RecordID.reset();
  r.TS = "x";
  r.Message = base::RawJSON(std::string_view("{}"));
  EXPECT_EQ(*base::ToJSON(r), R"({"ts":"x","message":{}})");
  // Lists of records decode by the same rules.
  auto list = base::FromJSON<std::vector<UIProjectInputRecord>>(
      R"([{"record_id":"x","ts":"t","message":{"role":"user"}},null,{"recordId":"y","ts":"u","message":null}])");
  ASSERT_TRUE(list.has_value());
  // The null element still takes a place as a default record, so later records keep their index.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RecordID, "x");
  EXPECT_EQ((*list)[0].Message.str(), R"({"role":"user"})");
  EXPECT_EQ((*list)[1].RecordID, std::nullopt);
  EXPECT_EQ((*list)[2].RecordID, "y");
  // One bad element fails the whole list.
  EXPECT_FALSE(base::FromJSON<std::vector<UIProjectInputRecord>>(R"([{"ts":1}])").has_value());
}

TEST(ProjectSessionRecordsTest, LeavesItsInputsUnchanged) {
  SessionUIMeta meta;
  meta.Messages["a1"] = boost::json::object{
      {"displayBlocks", boost::json::array{boost::json::object{{"type", "text"}, {"content", "[r](/tmp/a b.md)"}}}},
      {"quotaFailure", boost::json::object{{"version", 1}}}};
  const SessionUIMeta before = meta;
  std::vector<UIProjectInputRecord> records(1);
  records[0].RecordID = "a1";
  records[0].Message = base::RawJSON(std::string_view(R"({"role":"assistant","content":[]})"));
  auto entries = ProjectSessionRecords(records, &meta, {});
  ASSERT_EQ(entries.size(), 1u);
  // The link "[r](/tmp/a b.md)" is reduced to its label in the entry, while the stored display
  // block must keep the full link.
  EXPECT_EQ(entries[0].Message.Blocks[0].at("content"), "r");
  EXPECT_EQ(meta.Messages, before.Messages);
}

}  // namespace
}  // namespace molvek::session
