/*
 * Checks the history preparation functions by comparing whole results, mostly as compact JSON
 * text, so a changed key order or a stray field shows up as a failure. J parses the input literals
 * and S turns results back into text. The first two tests follow citations from a single line up
 * to a whole message. The last sends a user message and an assistant message through the functions
 * that shape what is stored, and checks both the stored message and the supplement beside it.
 */
#include "internal/chat/history_prep.h"

#include <gtest/gtest.h>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace molvek::chat {
namespace {

// Dereferences the parse result unchecked, so the literals passed in must be valid JSON.
boost::json::value J(std::string_view text) { return *base::ParseJSON(text); }
std::string S(const boost::json::value& v) { return *base::MarshalJSONValue(v); }
// The word "none" lets one string table expect either an object or its absence.
std::string S(const std::optional<boost::json::object>& v) { return v ? S(boost::json::value(*v)) : "none"; }

// Sixty-four lowercase letters, the form accepted after "@"; the cases below drop one or use
// capitals to get a refusal.
const std::string kRev(64, 'a');

TEST(HistoryPrep, CitationEntries) {
  struct {
    std::string line, want;
  } cases[] = {
      {"user.md:7", R"({"path":"user.md","lineStart":7,"lineEnd":7})"},
      {"project.md:3-102", R"({"path":"project.md","lineStart":3,"lineEnd":102})"},
      {"project.md:3-103", "none"},
      {"user.md:0", "none"},
      {"user.md:5-4", "none"},
      {"memory://user.md#L1-L2@" + kRev, R"({"path":"user.md","lineStart":1,"lineEnd":2,"revision":")" + kRev + R"("})"},
      {"memory://user.md#L1-L2@" + kRev.substr(1), "none"},
      {"memory://user.md#L1-L2@" + std::string(64, 'A'), "none"},
      {"user.md:5|revision=" + std::string(64, 'B'),
       R"({"path":"user.md","lineStart":5,"lineEnd":5,"revision":")" + std::string(64, 'B') + R"("})"},
      {"user.md:5|note=[urgent]", R"({"path":"user.md","lineStart":5,"lineEnd":5,"note":"urgent"})"},
      {"user.md:5 | note=[urgent]", R"({"path":"user.md","lineStart":5,"lineEnd":5})"},
      {"user.md:5|note=[a]b]|x=1", R"({"path":"user.md","lineStart":5,"lineEnd":5,"note":"a]b"})"},
      {"other.md:5", "none"},
      {"   ", "none"},
  };
  // The span limit counts both ends: 3-102 is 102 - 3 + 1 = 100 lines and passes, 3-103 is 101 and
  // fails. Capitals in a revision are refused after "@" but kept after "|revision=". Spaces around
  // the bar lose the note, not the citation.
  for (const auto& c : cases) EXPECT_EQ(S(parseMemoryCitationEntry(c.line)), c.want) << c.line;
}

TEST(HistoryPrep, CitationMergeAndTextParsing) {
  const boost::json::value l = J(R"({"entries":[{"path":"user.md","lineStart":10,"lineEnd":12},{"path":""},3],"rolloutIds":["a"," a ",""]})");
  const boost::json::value r = J(R"({"entries":[{"path":"user.md","lineStart":5,"lineEnd":8,"stale":true,"note":"n"}],"rolloutIds":[1,"b"]})");
  auto merged = mergeMemoryCitationMaps(&l.as_object(), &r.as_object());
  EXPECT_EQ(S(merged), R"({"entries":[{"path":"user.md","lineStart":5,"lineEnd":12,"note":"n","stale":true}],"rolloutIds":["a","b"]})");
  boost::json::array many;
  // Distinct paths keep the 65 entries from joining, so the cap of 64 is what removes one.
  for (int i = 0; i < 65; ++i) many.push_back(boost::json::object{{"path", "p" + std::to_string(i)}});
  boost::json::object left{{"entries", many}};
  EXPECT_EQ(mergeMemoryCitationMaps(&left, nullptr)->at("entries").as_array().size(), 64u);
  EXPECT_EQ(S(mergeMemoryCitationMaps(nullptr, nullptr)), "none");
  const boost::json::value empty = J(R"({"entries":[]})");
  EXPECT_EQ(S(mergeMemoryCitationMaps(&empty.as_object(), nullptr)), "none");

  auto [text, cite] = parseMemoryCitationFromText(
      "Answer.\n\n\n<memory_citation>\n<citation_entries>\nuser.md:7\nbad\n</citation_entries>\n<rollout_ids>\n r1 \n\n</rollout_ids>\n</memory_citation>\n\n\nTail");
  EXPECT_EQ(text, "Answer.\n\nTail");
  EXPECT_EQ(S(cite), R"({"entries":[{"path":"user.md","lineStart":7,"lineEnd":7}],"rolloutIds":["r1"]})");

  // A block that yields no citation stays in the text as written, but goes as well once another
  // block in the same text does yield one.
  const std::string loose = "x <memory_citation>no entries</memory_citation>";
  EXPECT_EQ(parseMemoryCitationFromText(loose).first, loose);
  EXPECT_EQ(parseMemoryCitationFromText(loose + "<memory_citation><citation_entries>user.md:1</citation_entries></memory_citation>").first,
            "x");

  auto [msg, c2] = normalizeAssistantMemoryCitations(J(
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"A<memory_citation><citation_entries>user.md:1</citation_entries></memory_citation>"}]})").as_object());
  EXPECT_EQ(S(boost::json::value(msg)), R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"A"}]})");
  EXPECT_TRUE(c2.has_value());
}

TEST(HistoryPrep, ArtifactsMemoryToolsAndWidgets) {
  // Three line breaks before the artifact shrink to two, and a title in single quotes is read like
  // one in double quotes.
  EXPECT_EQ(summarizeArtifactsInText("Here:\n\n\n<antArtifact type=\"code\" title='Demo'>x</antArtifact>").first,
            "Here:\n\n(History note: a code artifact titled \"Demo\" was displayed in the UI. Its source code is omitted "
            "from model context; do not repeat this note in replies.)");
  // A blank type falls back to the word "artifact".
  EXPECT_EQ(summarizeArtifactsInText("<antArtifact type=\" \">x</antArtifact>").first.substr(0, 40),
            "(History note: a artifact artifact was d");
  EXPECT_FALSE(summarizeArtifactsInText("plain").second);

  StringMap names{{"m1", "memory_search"}, {"m2", "memory_read"}, {"w1", "show_widget"}, {"w2", "render_ui"}, {"e", "show_widget"}};
  // The quotes are escaped because this text is pasted inside a JSON string below; after parsing,
  // the content is the plain receipt.
  const std::string receipt = R"({\"kind\":\"context_governance_receipt\",\"status\":\"committed\"})";
  boost::json::value user = J(std::string(R"({"role":"user","content":[)") +
                              R"({"type":"tool_result","tool_use_id":"m1","content":"secret"},)"
                              R"({"type":"tool_result","tool_use_id":"m2","content":")" + receipt + R"("},)"
                              R"({"type":"tool_result","tool_use_id":"w1","content":[{"type":"text","text":"{\"type\":\"a2ui\",\"messages\":[1]}"}]},)"
                              R"({"type":"tool_result","tool_use_id":"w2","content":"{\"code\":\"x\",\"title\":\"  T  \"}"},)"
                              R"({"type":"tool_result","tool_use_id":"e","is_error":true,"content":"{\"code\":\"x\"}"},)"
                              R"({"type":"tool_result","tool_use_id":"unknown","content":"{\"code\":\"x\"}"}]})");
  // The third argument is empty, so the raw text kept for the UI comes from the message itself.
  auto [prepared, sup] = prepareToolResultForHistory(user.as_object(), names, {});
  const boost::json::array& c = prepared.at("content").as_array();
  EXPECT_EQ(c[0].at("content"), "[Memory details are private. Ask about a specific remembered fact to review or correct it.]");
  // A receipt from a private tool is let through unchanged, unlike the "secret" text before it.
  EXPECT_EQ(c[1], user.at("content").at(1));
  EXPECT_EQ(c[2].at("content"), "show_widget: ready: ");
  EXPECT_EQ(c[3].at("content"), "render_ui: visual ready: T");
  // Failed results, and results whose id has no known tool name, are not summarised even when
  // their text looks like a widget.
  EXPECT_EQ(c[4], user.at("content").at(4));
  EXPECT_EQ(c[5], user.at("content").at(5));
  // Overrides are keyed by tool use id and hold the text before trimming. The private result of m1
  // must not turn up here.
  EXPECT_EQ(S(sup), R"({"toolResultOverrides":{"w1":"{\"type\":\"a2ui\",\"messages\":[1]}","w2":"{\"code\":\"x\",\"title\":\"  T  \"}"}})");

  for (const char* bad : {R"({"kind":"context_governance_receipt","status":"committed","x":1})",
                          R"({"kind":"context_governance_receipt","status":"committed","code":{}})",
                          R"({"kind":"context_governance_receipt","status":"pending"})"}) {
    // Makes a JSON string rather than a parsed object, since a receipt arrives as text. An unknown
    // key, an object as code and a pending status each disqualify it.
    boost::json::value v(bad);
    EXPECT_FALSE(isGovernanceReceiptContent(&v)) << bad;
  }

  boost::json::value reply = J(R"({"role":"assistant","content":[{"type":"text","text":"hi <antArtifact>src</antArtifact>"},)"
                               R"({"type":"tool_use","id":"m1","name":"memory_search","input":{"q":"secret"}},)"
                               R"({"type":"tool_use","id":"t","name":"grep","input":{"b":"<x>","a":1}}]})");
  // With no display blocks passed in, they are built from the message.
  auto [stored, disp] = prepareAssistantForHistory(reply.as_object(), {});
  EXPECT_EQ(stored.at("content").at(1).at("input"), boost::json::object());
  EXPECT_NE(std::string_view(stored.at("content").at(0).at("text").as_string()).find("History note"), std::string::npos);
  const boost::json::array& blocks = disp->at("displayBlocks").as_array();
  // An assertion, not an expectation, because the lines after it index into the array.
  ASSERT_EQ(blocks.size(), 4u);  // text, artifact, two tools
  EXPECT_EQ(blocks[1].at("type"), "artifact");
  EXPECT_EQ(blocks[2].at("input"), "");
  EXPECT_EQ(blocks[2].at("result"), "");
  // Arguments are shown with sorted keys, two-space indentation and unescaped angle brackets.
  EXPECT_EQ(blocks[3].at("input"), "{\n  \"a\": 1,\n  \"b\": \"<x>\"\n}");

  // Hint blocks are kept (redacted) rather than rebuilt.
  auto [same, hinted] = prepareAssistantForHistory(
      J(R"({"role":"assistant","content":[{"type":"text","text":"plain"}]})").as_object(),
      DisplayBlockList{J(R"({"type":"tool_use","name":"memory_read","input":"x","status":"done"})").as_object()});
  // Redaction adds an empty result even where the block had none.
  EXPECT_EQ(S(hinted), R"({"displayBlocks":[{"type":"tool_use","name":"memory_read","input":"","status":"done","result":""}]})");
}

}  // namespace
}  // namespace molvek::chat
