/*
 * Checks both handlers from params text to encoded result, so each expectation is one exact JSON
 * string. The projection tests go through the operations one after another, mostly at the edges
 * where ids and messages differ in length. The repair test uses a table whose expected statistics
 * are built by a small helper. All the requests run through call, which turns an error into text
 * and so makes it show up as an ordinary mismatch.
 */
#include "internal/modelview/project.h"

#include <gtest/gtest.h>

#include "internal/modelview/repair.h"

namespace molvek::modelview {
namespace {

// Runs one handler and returns either its encoded result or "error: " with the message. No
// expected value here starts that way, so a decoding failure cannot pass for a result.
std::string call(protocol::Response (*handler)(const protocol::Request&), std::string params) {
  protocol::Request r;
  r.ID = "p";
  r.Params = base::RawJSON(std::move(params));
  protocol::Response resp = handler(r);
  if (resp.Error) return "error: " + resp.Error->Message;
  return resp.Result.str();
}

std::string project(std::string params) { return call(HandleProjectModelView, std::move(params)); }

// The runtime-context message used both as a message in the history and as the runtime_context
// param, which makes their contents equal.
constexpr const char* kRC = R"({"role":"user","content":"<runtime-context>now</runtime-context>"})";

// Both operations leave the view alone when the context is missing or current. Otherwise assemble
// inserts it with a null id before the last genuine user message, and append_runtime adds it at
// the end under the stable id. The context need not be a message object: "s" and 1.0 are inserted
// as they are.
TEST(ModelViewProject, AssembleAndAppendRuntime) {
  // In the append_runtime cases, one id for one message grows to "a", "rc-1", but no ids for one
  // message end as two nulls because the lengths did not match. Two ids for no messages stay as
  // they are when there is no context, since lengths are compared only after an append.
  struct {
    std::string params, want;
  } cases[] = {
      // Current when the last runtime-context message has the same content.
      {std::string(R"({"operation":"assemble","ids":["a",null],"messages":[{"role":"user","content":"hi"},)") + kRC +
           R"(],"runtime_context":)" + kRC + "}",
       std::string(R"({"ids":["a",null],"messages":[{"content":"hi","role":"user"},)") +
           R"({"content":"<runtime-context>now</runtime-context>","role":"user"}]})"},
      // Only an older runtime-context message matches: inserted before the last user message that
      // is not tool-result-only (a tagged one counts).
      {std::string(R"({"operation":"assemble","ids":["a","b","c","d"],"messages":[)") + kRC +
           R"(,{"role":"user","content":"q"},{"role":"user","content":" <runtime-context>old</runtime-context> "},)"
           R"({"role":"user","content":[{"type":"tool_result"}]}],"runtime_context":)" +
           kRC + "}",
       R"({"ids":["a","b",null,"c","d"],"messages":[{"content":"<runtime-context>now</runtime-context>","role":"user"},)"
       R"({"content":"q","role":"user"},{"content":"<runtime-context>now</runtime-context>","role":"user"},)"
       R"({"content":" <runtime-context>old</runtime-context> ","role":"user"},)"
       R"({"content":[{"type":"tool_result"}],"role":"user"}]})"},
      // No genuine user message: appended; an id list shorter than the point gets the null at its end.
      {R"({"operation":"assemble","ids":[],"messages":[{"role":"assistant","content":[]},{"role":"assistant"}],"runtime_context":"s"})",
       R"({"ids":[null],"messages":[{"content":[],"role":"assistant"},{"role":"assistant"},"s"]})"},
      {R"({"operation":"assemble","ids":[],"messages":[],"runtime_context":{"role":"user"}})",
       R"({"ids":[null],"messages":[{"role":"user"}]})"},
      {R"({"operation":"assemble","ids":["x","y"],"messages":[]})", R"({"ids":["x","y"],"messages":[]})"},
      {R"({"operation":"append_runtime","ids":["a"],"messages":[{"role":"user","content":"hi"}],"stable_id":"rc-1","runtime_context":"s"})",
       R"({"ids":["a","rc-1"],"messages":[{"content":"hi","role":"user"},"s"]})"},
      {R"({"operation":"append_runtime","ids":[],"messages":[{"role":"user","content":"hi"}],"stable_id":"rc-1","runtime_context":"s"})",
       R"({"ids":[null,null],"messages":[{"content":"hi","role":"user"},"s"]})"},
      {R"({"operation":"append_runtime","ids":["a","b"],"messages":[],"stable_id":"rc-1"})",
       R"({"ids":["a","b"],"messages":[]})"},
      {R"({"operation":"append_runtime","ids":[],"messages":[],"stable_id":"rc-1","runtime_context":1.0})",
       R"({"ids":["rc-1"],"messages":[1.0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(project(c.params), c.want) << c.params;
}

// Messages here are mostly bare numbers, because neither operation needs a message to be an
// object.
TEST(ModelViewProject, ReattachAndBackfill) {
  // r1 stands on messages 1 and 3, but its attachment goes in only before message 1. The fourth
  // message has no id entry and gets null, and attachment zz matches no id and is left out. Four
  // messages with three ids therefore become five of each.
  EXPECT_EQ(project(R"({"operation":"reattach","ids":["r1",null,"r1"],"messages":[1,2,3,4],)"
                    R"("attachments":{"r1":{"content":"<runtime-context>c</runtime-context>","stableId":"rc-9"},"zz":{"content":"x","stableId":"y"}}})"),
            R"({"ids":["rc-9","r1",null,"r1",null],"messages":[{"content":"<runtime-context>c</runtime-context>","role":"user"},1,2,3,4]})");
  // Even with nothing to attach, the id list is filled up with nulls to the length of the
  // messages.
  EXPECT_EQ(project(R"({"operation":"reattach","ids":[],"messages":[1,2],"attachments":{}})"),
            R"({"ids":[null,null],"messages":[1,2]})");

  // With a seed of 2 the candidates are indexes 2, 3 and 4. Index 3 is a memory snapshot, so the
  // slots are 2 and 4 and one message is skipped.
  const std::string five =
      R"("messages":[1,2,3,{"role":"user","content":"<memory-snapshot>m</memory-snapshot>"},5],"ids":[],"seed_count":2)";
  // Two record ids for two slots: the empty id list grows to 3 entries for "A", then to 5 for "B",
  // with nulls between.
  EXPECT_EQ(project(R"({"operation":"backfill",)" + five + R"(,"record_ids":["A","B"]})"),
            R"({"ids":[null,null,"A",null,"B"],"skippedModelOnly":1})");
  // A third record id breaks the match, so ids is null as a whole and not partly filled. The
  // skipped count does not depend on the match.
  EXPECT_EQ(project(R"({"operation":"backfill",)" + five + R"(,"record_ids":["A","B","C"]})"),
            R"({"ids":null,"skippedModelOnly":1})");
  // A seed beyond the only message leaves no slots: 1 - 3 - 0 gives -2. No record ids for no slots
  // is a match, so the given ids come back unchanged.
  EXPECT_EQ(project(R"({"operation":"backfill","messages":[1],"ids":["q"],"seed_count":3,"record_ids":[]})"),
            R"({"ids":["q"],"skippedModelOnly":-2})");
  EXPECT_EQ(project(R"({"operation":"backfill","messages":[1],"ids":["q"],"seed_count":3,"record_ids":["a"]})"),
            R"({"ids":null,"skippedModelOnly":-2})");
}

// Rendering must be repeatable: a second replay over its own output changes nothing.
TEST(ModelViewProject, ReplayLanguageWrapsPlainUserMessagesOnce) {
  // One message for each path: plain string, missing content, assistant, summary string, list with
  // an image before two text blocks, and stop-hook feedback. These are raw literals, so \n is a
  // JSON escape here and also in the encoded output searched below.
  const std::string msgs =
      R"([{"role":"user","content":"hello"},{"role":"user"},{"role":"assistant","content":"a"},)"
      R"({"role":"user","content":"<compaction-summary>\nS"},)"
      R"({"role":"user","content":[{"type":"image"},{"type":"text","text":"<compaction-summary>\nT"},{"type":"text","text":"2"}]},)"
      R"({"role":"user","content":"<stop-hook-feedback>f</stop-hook-feedback>"}])";
  const std::string once = project(R"({"operation":"replay_language","language":"pt","messages":)" + msgs + "}");
  ASSERT_EQ(once.rfind("{\"messages\":", 0), 0u) << once;
  // Cuts out the bare message array: the prefix {"messages": is 12 characters long, and the
  // closing brace makes 13 to take off the length.
  const std::string inner = once.substr(12, once.size() - 13);
  EXPECT_EQ(project(R"({"operation":"replay_language","language":"pt","messages":)" + inner + "}"), once);
  EXPECT_NE(once.find(R"({"content":null,"role":"user"})"), std::string::npos);
  // A string that opens with the summary tag is left alone.
  EXPECT_NE(once.find(R"({"content":"<compaction-summary>\nS","role":"user"})"), std::string::npos);
  // The second text block of the list is not rendered.
  EXPECT_NE(once.find(R"({"text":"2","type":"text"})"), std::string::npos);
  EXPECT_NE(once.find("Fall back to Português (pt) only"), std::string::npos);
  // The same summary tag inside a text block does not exempt it: the block is wrapped, with its
  // text kept whole in the middle.
  EXPECT_NE(once.find(R"(\n\n<compaction-summary>\nT\n\n<reply-language-reminder>)"), std::string::npos);

  // The leading spaces must survive, because the text is placed between the two reminders
  // untrimmed.
  const std::string slot = renderLanguageSlot("zh-HK", "  x");
  EXPECT_EQ(slot.rfind("<reasoning-language>\nVisible reasoning/thinking text preference: ", 0), 0u);
  EXPECT_NE(slot.find("\n\n  x\n\n<reply-language-reminder>\n"), std::string::npos);
  EXPECT_NE(slot.find("use 繁體中文（香港） (zh-HK). Tool results"), std::string::npos);
  // Text already opening with the response-language tag comes back unchanged, even behind a byte
  // order mark and a space.
  EXPECT_EQ(renderLanguageSlot("en", "\xEF\xBB\xBF <response-language>x"), "\xEF\xBB\xBF <response-language>x");
  std::string en = renderLanguageSlot("en", "q"), es = renderLanguageSlot("es", "q");
  // Swaps the language label, so that the next check shows the Spanish and English slots differ in
  // nothing else. The length is taken in bytes, since ñ takes two in UTF-8, and the loop ends
  // because the replacement does not contain the text searched for.
  for (std::size_t at; (at = es.find("Español (es)")) != std::string::npos;) es.replace(at, std::string_view("Español (es)").size(), "English (en)");
  EXPECT_EQ(en, es);
}

// Every tool call left in the history must be answered in the message right after it, and each
// change made on the way must appear in the counters.
TEST(ModelViewRepair, RepairsHistoriesAndCounts) {
  // The encoded form of an inserted failure result; %ID% is replaced by the call's id.
  constexpr const char* kFailed =
      R"({"content":[{"text":"Tool call result was not recorded before this conversation was resumed. Treat this tool call as failed and continue.","type":"text"}],"is_error":true,"tool_use_id":"%ID%","type":"tool_result"})";
  auto failed = [&](std::string id) {
    std::string s = kFailed;
    s.replace(s.find("%ID%"), 4, id);
    return s;
  };
  auto stats = [](int empty, int orphan, int inserted, int norm) {
    // The expected flag follows from the counters. A user message dropped for its empty list is
    // therefore reported as no change.
    const bool changed = empty + orphan + inserted + norm > 0;
    // The two braces at the end close the stats object and the whole result, so each expectation
    // ends with this call.
    return std::string(R"("stats":{"changed":)") + (changed ? "true" : "false") +
           R"(,"droppedEmptyAssistant":)" + std::to_string(empty) + R"(,"droppedOrphanToolResults":)" +
           std::to_string(orphan) + R"(,"insertedMissingToolResults":)" + std::to_string(inserted) +
           R"(,"normalizedAssistant":)" + std::to_string(norm) + "}}";
  };
  // In the case with calls a and b, the user message answers only b, so the failure for a goes
  // first, ahead of the text "q". A call without an id is answered under the empty id, and call z,
  // last in the history, gets a closing user message: three insertions in all. An assistant image
  // alone is kept as it is, becomes a placeholder when images are stripped, and simply disappears
  // when text stands beside it.
  struct {
    std::string params, want;
  } cases[] = {
      {R"({"messages":[]})", R"({"messages":[],)" + stats(0, 0, 0, 0)},
      {R"({"messages":[{"role":"assistant","content":"s"},{"role":"assistant","content":[{"type":"thinking"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"  "}]}]})",
       R"({"messages":[],)" + stats(3, 0, 0, 0)},
      {R"({"messages":[{"role":"assistant","content":[{"type":"text","text":" "},{"type":"tool_use","id":"t1"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"tool_result","tool_use_id":"t1"},{"type":"tool_result","tool_use_id":"t1"}]}]})",
       R"({"messages":[{"content":[{"id":"t1","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"text":"q","type":"text"},{"tool_use_id":"t1","type":"tool_result"}],"role":"user"}],)" +
           stats(0, 1, 0, 1)},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"},{"type":"tool_use","id":"b"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"q"},{"type":"tool_result","tool_use_id":"b"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use"}]},{"role":"assistant","content":[{"type":"text","text":"x"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"z"}]}]})",
       R"({"messages":[{"content":[{"id":"a","type":"tool_use"},{"id":"b","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[)" + failed("a") + R"(,{"text":"q","type":"text"},{"tool_use_id":"b","type":"tool_result"}],"role":"user"},)"
       R"({"content":[{"type":"tool_use"}],"role":"assistant"},{"content":[)" + failed("") + R"(],"role":"user"},)"
       R"({"content":[{"text":"x","type":"text"}],"role":"assistant"},)"
       R"({"content":[{"id":"z","type":"tool_use"}],"role":"assistant"},{"content":[)" + failed("z") +
           R"(],"role":"user"}],)" + stats(0, 0, 3, 0)},
      // A string user message flushes the calls, so a later result is an orphan and its message goes.
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t"}]},{"role":"user","content":"s"},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},{"role":"user","content":[]}]})",
       R"({"messages":[{"content":[{"id":"t","type":"tool_use"}],"role":"assistant"},{"content":[)" + failed("t") +
           R"(],"role":"user"},{"content":"s","role":"user"}],)" + stats(0, 1, 1, 0)},
      {R"({"messages":[{"role":"user","content":[]}]})", R"({"messages":[],)" + stats(0, 0, 0, 0)},
      {R"({"messages":[{"role":"assistant","content":[{"type":"image"}]}]})",
       R"({"messages":[{"content":[{"type":"image"}],"role":"assistant"}],)" + stats(0, 0, 0, 0)},
      {R"({"messages":[{"role":"assistant","content":[{"type":"image"}]}],"strip_assistant_images":true})",
       R"({"messages":[{"content":[{"text":"[Historical assistant image omitted from model context]","type":"text"}],"role":"assistant"}],)" +
           stats(0, 0, 0, 1)},
      {R"([[{"role":"assistant","content":[{"type":"image"},{"type":"text","text":"t"}]}],true])",
       R"({"messages":[{"content":[{"text":"t","type":"text"}],"role":"assistant"}],)" + stats(0, 0, 0, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(call(HandleRepairModelHistory, c.params), c.want) << c.params;
}

}  // namespace
}  // namespace molvek::modelview
