/*
 * Pins down the exact text of message keys and the order in which turns are handed out. Keys are
 * compared with literal strings, with each other, and, for numbers, with what node prints for the
 * same input. The alignment cases build their turns from keys computed by the same function, so
 * they test the matching and not the key text. A changed literal here means that keys already
 * stored with turns would no longer match.
 */
#include "internal/chat/history_hints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

using fixtures::J;
using fixtures::L;

// The message must be a JSON object, since as_object throws for other kinds.
std::string Key(std::string_view message) { return assistantHistoryMessageKey(J(message).as_object()); }

TEST(AssistantHistoryMessageKey, CanonicalForm) {
  EXPECT_EQ(Key(R"({"role":"assistant","content":"S"})"), Key(R"({"role":"assistant","content":[{"type":"text","text":"S"}]})"));
  EXPECT_EQ(Key(R"({"role":"assistant","content":"S"})"), R"({"content":[{"text":"S","type":"text"}],"stopReason":null})");
  EXPECT_EQ(Key(R"({"role":"assistant","content":[],"stop_reason":null})"), Key(R"({"role":"assistant","content":[]})"));
  EXPECT_EQ(Key(R"({"role":"assistant","content":[],"stop_reason":"end_turn"})"),
            R"({"content":[],"stopReason":"end_turn"})");
  // Content that is neither a string nor a list counts as no blocks, while the stop reason is kept
  // whatever its type.
  EXPECT_EQ(Key(R"({"role":"assistant","content":{"not":"a list"},"stop_reason":7})"), R"({"content":[],"stopReason":7})");
  // Text with a structured citation keys as the trimmed text without it; a bare tag does not.
  EXPECT_EQ(Key(R"({"role":"assistant","content":"  hi\n<memory_citation><citation_entries>x</citation_entries></memory_citation>"})"),
            Key(R"({"role":"assistant","content":"hi"})"));
  EXPECT_NE(Key(R"({"role":"assistant","content":"hi <memory_citation>x</memory_citation>"})"),
            Key(R"({"role":"assistant","content":"hi"})"));
  // Members sorted at every depth; <, & and non-ASCII text plain; U+2028 and bad bytes escaped.
  EXPECT_EQ(Key(R"({"role":"assistant","content":[{"type":"tool_use","input":{"z":1,"a":{"y":0.0000001,"b":1e21}},"id":"t","name":"<&>é"}]})"),
            R"({"content":[{"id":"t","input":{"a":{"b":1e+21,"y":1e-7},"z":1},"name":"<&>é","type":"tool_use"}],"stopReason":null})");
  // Built as an object because JSON text may not hold a raw control character or a byte that is
  // not valid UTF-8.
  boost::json::object m{{"role", "assistant"}, {"content", "a\u2028\x01\xff"}};
  EXPECT_EQ(assistantHistoryMessageKey(m), R"({"content":[{"text":"a\u2028\u0001\ufffd","type":"text"}],"stopReason":null})");
}

// The key's numbers must read as a script engine writes them: node is the reference.
TEST(AssistantHistoryMessageKey, NumbersAgreeWithNode) {
  auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  // The values sit around the points where the notation or precision changes: 1e20 is written in
  // full but 1e21 with an exponent, 0.000001 in full but 0.0000001 as 1e-7. Others are integers
  // past 2^53 and the largest and smallest doubles.
  const std::vector<std::string> corpus = {
      "0", "-0", "1", "-1", "0.1", "0.2", "0.30000000000000004", "1.5", "100", "1e2", "123456789", "2147483648",
      "9007199254740991", "9007199254740993", "12345678901234567890", "1e20", "1e21", "1.5e21", "123456789e15",
      "0.000001", "0.0000001", "0.00000123", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308",
      "-1e-7", "-4.35e-10", "3.14159265358979", "1e+300", "0.1e1", "25e-1", "1E-6", "9.999999999999999e20",
      "1.2345678901234567e-5", "-123.456", "4294967295", "18446744073709551615", "1e-6", "6.02214076e23"};
  std::string input = "[";
  // The size is 1 while just the bracket is there, so the first number gets no comma.
  for (const std::string& n : corpus) input += (input.size() > 1 ? "," : "") + n;
  input += "]";
  // Node prints one line per number, in the same member order and compact form as a key, so whole
  // lines can be compared.
  const char* script =
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{"
      "for(const n of JSON.parse(s))console.log(JSON.stringify({content:[],stopReason:n}))})";
  base::SpawnOptions opts;
  opts.argv = {*node, "-e", script};
  auto run = base::RunCommand(base::Background(), opts, 1 << 20, input);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->status.code, 0) << run->err;
  std::vector<std::string> want;
  std::string_view rest = run->out;
  // Each step cuts off one line with its newline; console.log ends the last line with one too, so
  // nothing is left over.
  for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    want.emplace_back(rest.substr(0, nl));
  }
  // Must hold before the loop below, which indexes want by the position in corpus.
  ASSERT_EQ(want.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    EXPECT_EQ(Key(R"({"role":"assistant","content":[],"stop_reason":)" + corpus[i] + "}"), want[i]) << corpus[i];
  }
}

std::vector<AssistantHistoryTurnHintInput> Turns(std::vector<std::pair<std::string, std::vector<std::string>>> t) {
  std::vector<AssistantHistoryTurnHintInput> out;
  for (auto& [k, ids] : t) out.push_back({k, ids});
  return out;
}

TEST(AlignAssistantHistoryHints, KeysFirstThenToolIDs) {
  const char* a = R"({"role":"assistant","content":"same"})";
  const std::string ka = Key(a);
  const char* tool1 = R"({"role":"assistant","content":[{"type":"tool_use","id":"x1","name":"bash"}]})";
  const char* tool2 = R"({"role":"assistant","content":[{"type":"tool_use","id":"x2","name":"bash"}]})";
  const std::string u = R"({"role":"user","content":"q"})";
  struct Case {
    const char* name;
    std::string messages;
    std::vector<std::pair<std::string, std::vector<std::string>>> turns;
    std::vector<std::int64_t> want;
  };
  // The wanted list has a slot per assistant message and none for user messages. In the case with
  // no free turn, the second message takes turn 0 by key in the first pass; the first message
  // shares id x1 with that turn but finds it used, so the result is -1 and 0.
  const Case cases[] = {
      {"equal messages take turns in order", "[" + u + "," + a + "," + a + "]", {{ka, {}}, {"other", {}}, {ka, {}}}, {0, 2}},
      {"taken key falls back to a shared id",
       std::string("[") + tool1 + "," + tool1 + "]", {{Key(tool1), {}}, {"k", {"x1"}}}, {0, 1}},
      {"key match beats an earlier id match",
       std::string("[") + tool1 + "," + tool2 + "]", {{Key(tool2), {"x1"}}, {"k", {"x1"}}}, {1, 0}},
      {"id match with no free turn", std::string("[") + tool1 + "," + tool2 + "]", {{Key(tool2), {"x1"}}}, {-1, 0}},
      {"no turns", "[" + u + "," + a + "]", {}, {-1}},
      {"no assistant messages", "[" + u + "]", {{ka, {}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlignAssistantHistoryHints(L(c.messages), Turns(c.turns)), c.want);
  }
  // An empty result must be written as an empty list, not as null or a missing member.
  AlignHistoryHintsResult empty;
  EXPECT_EQ(base::ToJSON(empty).value(), R"({"aligned_turn_indices":[]})");
}

}  // namespace
}  // namespace molvek::chat
