/*
 * Checks the display projection from small block merges up to whole history reductions. Inputs are
 * written as JSON literals and results are encoded back to sorted, compact JSON, so a comparison
 * covers a whole record and ignores member order. The replay tests feed recorded events through
 * replayTurnHintEvents and look at the turns, the prelude and the raw results it leaves. The
 * golden cases at the end run complete requests through ReduceTurnHistoryHints, and their expected
 * times and blocks build on the merge rules tested earlier.
 */
#include "internal/chat/display.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json_record.h"
#include "internal/chat/history_hints.h"
#include "internal/chat/test_util.h"

namespace molvek::chat {
namespace {

using fixtures::J;
using fixtures::L;

DisplayBlock B(std::string_view text) { return J(text).as_object(); }
DisplayBlockList BL(std::string_view text) {
  DisplayBlockList out;
  // The parsed value needs a name: a range loop over an array inside a temporary would outlive the
  // temporary.
  const boost::json::value list = J(text);
  for (const auto& v : list.as_array()) out.push_back(v.as_object());
  return out;
}
// The canonical (sorted, compact) form of a JSON literal.
std::string C(std::string_view text) {
  // Both sides of a comparison pass through here, so literals in the cases may list their keys in
  // any order and break lines freely.
  auto s = base::ToJSON(J(text), base::JsonWriteOptions{.sort_keys = true});
  return s ? *s : "<error>";
}
// Any value in that form: records too are compared by content, not by member order.
template <class T>
std::string Enc(const T& v) {
  // Encodes first and then parses the text again, which gives a record the same sorted form as a
  // literal.
  auto s = base::ToJSON(v);
  return s ? C(*s) : "<error>";
}

// A display prompt of three blanks is not empty, so it replaces "real" and trims to nothing: no
// text block and no display text, while the preview still comes from the prompt. Skill names are
// used as they are, so " x" gives "/ x". In the last case images come first, then files, then the
// text, and the attachment whose ref is blank stays a file.
TEST(UserDisplayBlocks, Cases) {
  struct Case {
    const char* name;
    const char* request;
    const char* want;
  } cases[] = {
      {"padded prompt", R"({"prompt":"  hello  "})",
       R"({"displayBlocks":[{"content":"hello","type":"text"}],"displayText":"hello","preview":"hello"})"},
      {"blank display prompt wins", R"({"prompt":"real","displayPrompt":"   "})",
       R"({"displayBlocks":[],"displayText":"","preview":"real"})"},
      {"skills and prompt", R"({"prompt":"go","selectedSkills":[{"name":"pdf"},{"name":" x"}]})",
       R"({"displayBlocks":[{"content":"/pdf / x\ngo","type":"text"}],"displayText":"/pdf / x\ngo","preview":"go"})"},
      {"images, files, then text",
       R"({"prompt":"p","previewSource":"# Title","images":[{"data":"AAA","mediaType":"image/bmp"},{"data":"B","mediaType":"image/png","ref":"r1"}],
           "files":[{"attachmentKind":"image","ref":" img.PNG ","name":"n"},{"attachmentKind":"image","ref":"  ","name":"f.png"},{"name":"doc.txt","size":3}]})",
       R"({"displayBlocks":[{"data":"AAA","mediaType":"image/bmp","type":"image"},{"mediaType":"image/png","ref":"r1","type":"image"},
           {"mediaType":"image/jpeg","ref":"img.PNG","type":"image"},{"attachmentKind":"image","name":"f.png","ref":"  ","type":"file"},
           {"name":"doc.txt","size":3,"type":"file"},{"content":"p","type":"text"}],"displayText":"p","preview":"Title"})"},
  };
  for (const Case& c : cases) {
    auto req = base::FromJSON<BuildUserDisplayBlocksRequest>(c.request);
    // Ends the whole test on a request that does not parse, since there is nothing to dereference;
    // a wrong result below lets the remaining cases run.
    ASSERT_TRUE(req) << c.name << ": " << req.error().Message();
    EXPECT_EQ(Enc(BuildUserDisplayBlocks(*req)), C(c.want)) << c.name;
  }
}

TEST(UserDisplayBlocks, PreviewAndImageMediaType) {
  const std::string long_line(150, 'a');
  // The underscores in snake_case go with the emphasis marks, leaving snakecase. In the case that
  // opens with "---", the rule is removed first, so the preview is the next line with text, its
  // tab and triple blank each reduced to one blank.
  struct Case {
    std::string in, want;
  } previews[] = {
      {"", ""},
      {"# Heading one\nbody", "Heading one"},
      {"\n\n   \nsecond **bold** and `code` [link](http://x) snake_case", "second bold and code link snakecase"},
      {long_line + "\nnext", std::string(100, 'a') + "..."},
      {"---\n\n  tabs\tand   spaces ", "tabs and spaces"},
      {"é" + std::string(100, 'b'), "é" + std::string(99, 'b') + "..."},
  };
  // The limit counts characters and not bytes: 150 letters keep 100 plus the dots, and a leading
  // two-byte "é" leaves room for 99 letters b. The text after the first line plays no part.
  for (const auto& c : previews) EXPECT_EQ(StripMarkdownPreview(c.in), c.want) << c.in;

  struct MediaCase {
    const char* file;
    const char* want;
  } media[] = {
      {R"({"mimeType":" IMAGE/WEBP "})", "image/webp"},
      {R"({"mimeType":"image/bmp","path":"/x/A.PNG"})", "image/png"},
      {R"({"name":"a.png"})", "image/jpeg"},  // the joined text ends in a blank
      {R"({"name":"a","ref":"b","path":"c.gif"})", "image/gif"},
  };
  // The first case expects a padded, upper-case mimeType to be recognised. The last expects the
  // path's .gif to decide when neither name nor ref has an extension.
  for (const auto& c : media) EXPECT_EQ(sessionImageMediaTypeFromFile(J(c.file).as_object()), c.want) << c.file;
}

TEST(ChannelDisplayBlocks, BuildsSettlesAndFallsBack) {
  BuildChannelDisplayBlocksRequest req;
  // One history with a case for each rule: t1 has a result marked as an error, t2 has no result,
  // the result for zz has no call, and one text block is empty. The images come once with inline
  // data and once as a reference.
  req.Messages = L(R"([
    {"role":"user","content":"hi"},
    {"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"a"},{"type":"text","text":""},
      {"type":"tool_use","id":"t1","name":"read","input":{"b":1,"a":"<x>"}},{"type":"tool_use","id":"t2","name":"shot"},
      {"type":"image","source":{"type":"base64","media_type":"image/bmp","data":"D"}},
      {"type":"image","source":{"type":"ref","media_type":"image/gif","ref":"R"}}]},
    {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"ok"}],"is_error":true},
      {"type":"tool_result","tool_use_id":"zz","content":"lost"}]}])");
  req.FallbackReply = "fallback";
  // t1 takes its status from is_error and t2 is expected as "stopped". The empty text and the
  // result for zz leave no block. The fallback reply is not used, and the input is pretty JSON
  // with sorted keys and an unescaped "<x>".
  EXPECT_EQ(Enc(BuildChannelDisplayBlocks(req)), C(R"([
    {"autoCollapse":true,"collapsed":true,"content":"hm","type":"thinking"},
    {"content":"a","type":"text"},
    {"autoCollapse":true,"collapsed":true,"input":"{\n  \"a\": \"<x>\",\n  \"b\": 1\n}","name":"read","result":"ok","status":"error","toolUseId":"t1","type":"tool_use"},
    {"autoCollapse":true,"collapsed":true,"input":"{}","name":"shot","status":"stopped","toolUseId":"t2","type":"tool_use"},
    {"data":"D","mediaType":"image/png","type":"image"},
    {"mediaType":"image/gif","ref":"R","type":"image"}])"));

  // With nothing but text in the history, the fallback reply is the expected block, not the
  // message's own text.
  req.Messages = L(R"([{"role":"assistant","content":"only text"}])");
  EXPECT_EQ(Enc(BuildChannelDisplayBlocks(req)), C(R"([{"content":"fallback","type":"text"}])"));
  // A blank fallback adds no block, so the list is empty.
  req.FallbackReply = "  ";
  EXPECT_EQ(Enc(BuildChannelDisplayBlocks(req)), "[]");
}

TEST(DisplayText, PrettyJSONResultTextAndRawText) {
  EXPECT_EQ(prettyJSONNoEscape(nullptr), "{}");
  // A default-constructed value is JSON null, which is a different input from the null pointer
  // above but is expected to print the same.
  const boost::json::value null;
  EXPECT_EQ(prettyJSONNoEscape(&null), "{}");
  const boost::json::value obj = J(R"({"b":[1,{}],"a":"<&>"})");
  EXPECT_EQ(prettyJSONNoEscape(&obj), "{\n  \"a\": \"<&>\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");

  const boost::json::value list = J(R"([{"type":"text","text":"a"},{"type":"image","source":{"media_type":"image/jpeg"}},
      {"type":"text","text":""},"skip",{"type":"image"},{"type":"image","source":{}}])");
  // The empty text and the bare string leave no line. An image without a source is expected as
  // "unknown", while an empty source object gives image/png.
  EXPECT_EQ(formatToolResultDisplayText(&list, "read"), "a\n[image:image/jpeg]\n[image:unknown]\n[image:image/png]");
  // For this tool name the image placeholders are left out and only the text remains.
  EXPECT_EQ(formatToolResultDisplayText(&list, "preview_media"), "a");
  const boost::json::value text = J(R"("  as is ")");
  // Display text keeps the blanks of a string result; the raw text of the same value is trimmed
  // further down.
  EXPECT_EQ(formatToolResultDisplayText(&text, ""), "  as is ");
  EXPECT_EQ(formatToolResultDisplayText(nullptr, ""), "");

  const boost::json::value raw = J(R"([{"type":"text","text":" one"},{"type":"image"},7,{"type":"text","text":"two "}])");
  // The image adds an empty line because each object after the first adds a newline. The number 7
  // is no object and adds nothing.
  EXPECT_EQ(extractToolResultRawText(&raw), "one\n\ntwo");
  EXPECT_EQ(extractToolResultRawText(&text), "as is");
  const boost::json::value number = J("3");
  EXPECT_EQ(extractToolResultRawText(&number), "");
}

TEST(ToolBlockMerge, StatusTimesInputResultAndSource) {
  // A running update after the finish keeps the finished status and its source.
  DisplayBlock done = B(R"({"type":"tool_use","toolUseId":"t","name":"x","input":"{\"a\":1}","status":"done",
      "blockSource":"timeout","result":"r","startedAt":100,"endedAt":400,"elapsedMs":9})");
  // Its blank input, name and result must not replace the finished block's values, while collapsed
  // is expected to follow the newer block.
  DisplayBlock running = B(R"({"type":"tool_use","toolUseId":"t","name":"","input":" {} ","status":"running",
      "result":"  ","startedAt":150,"endedAt":300,"collapsed":false})");
  // Times widen to the earliest start and latest end, 100 and 400, and elapsedMs is worked out
  // anew as 300 instead of keeping the 9.
  EXPECT_EQ(Enc(mergeSessionUiToolUseBlock(done, running)),
            C(R"({"blockSource":"timeout","collapsed":false,"elapsedMs":300,"endedAt":400,"input":"{\"a\":1}","name":"x",
                  "result":"r","startedAt":100,"status":"done","toolUseId":"t","type":"tool_use"})"));

  // Two finished versions: the earlier-ending next gives way; equal ends let next win.
  DisplayBlock a = B(R"({"toolUseId":"t","status":"done","endedAt":200})");
  DisplayBlock b = B(R"({"toolUseId":"t","status":"error","endedAt":100,"blockSource":""})");
  EXPECT_EQ(mergeSessionUiToolUseBlock(a, b).at("status"), "done");
  b["endedAt"] = 200;
  EXPECT_EQ(mergeSessionUiToolUseBlock(a, b).at("status"), "error");
  // With no end time on the next block there is nothing to compare, and next is expected to win.
  b.erase("endedAt");
  EXPECT_EQ(mergeSessionUiToolUseBlock(a, b).at("status"), "error");

  // The status keeps the source's type (null when it has none); a non-string result of
  // current is not a fallback; a non-string block source survives.
  DisplayBlock odd_cur = B(R"({"toolUseId":"t","result":5})");
  DisplayBlock odd_next = B(R"({"toolUseId":"t","blockSource":{"k":1},"input":"new"})");
  EXPECT_EQ(Enc(mergeSessionUiToolUseBlock(odd_cur, odd_next)),
            C(R"({"blockSource":{"k":1},"input":"new","name":"","result":5,"status":null,"toolUseId":"t"})"));
  // Negative spans are raised to zero.
  DisplayBlock late = B(R"({"toolUseId":"t","status":"running","startedAt":500})");
  DisplayBlock early = B(R"({"toolUseId":"t","status":"done","endedAt":400.9})");
  EXPECT_EQ(mergeSessionUiToolUseBlock(late, early).at("elapsedMs"), 0);
  // The fractional 400.9 is cut to 400. Against the start at 500 the span would be -100, hence the
  // zero above.
  EXPECT_EQ(mergeSessionUiToolUseBlock(late, early).at("endedAt"), 400);
}

TEST(ToolBlockMerge, UpsertDeltaFoldAndReplace) {
  const DisplayBlockList list = BL(R"([{"type":"text","content":"x"},{"type":"tool_use","toolUseId":"t","input":"{\"a"}])");
  // An empty id or an empty delta leaves the list unchanged.
  EXPECT_EQ(Enc(appendToolInputDelta(list, "", "x", 1)), Enc(list));
  EXPECT_EQ(Enc(appendToolInputDelta(list, "t", "", 1)), Enc(list));
  // The pieces are joined as plain text: {"a followed by ":1} gives {"a":1}. The input need not be
  // valid JSON in between.
  EXPECT_EQ(Enc(appendToolInputDelta(list, "t", "\":1}", 1)[1].at("input")), C(R"("{\"a\":1}")"));
  // A delta for an unknown id creates a running block whose start is the event time, here 7.
  EXPECT_EQ(Enc(appendToolInputDelta({}, "n", "{", 7)),
            C(R"([{"autoCollapse":true,"collapsed":true,"input":"{","name":"","startedAt":7,"status":"running","toolUseId":"n","type":"tool_use"}])"));

  const DisplayBlockList up = upsertToolBlock(list, B(R"({"type":"tool_use","toolUseId":"u","status":"running"})"));
  EXPECT_EQ(up.size(), 3u);
  // The same id updates its block in place, so the size stays at 3.
  EXPECT_EQ(upsertToolBlock(up, B(R"({"type":"tool_use","toolUseId":"u","status":"done"})")).size(), 3u);

  const DisplayBlock tool = B(R"({"type":"tool_use","toolUseId":"n","status":"running"})");
  const DisplayBlock think = B(R"({"type":"thinking","content":"streamed"})");
  // The cases fix where a streamed tool lands: after leading thinking and before the text. A tool
  // that the message already holds is updated in place, as in the last case, where the order stays
  // text, tool_use.
  struct FoldCase {
    const char* message;
    DisplayBlockList streamed;
    const char* want_types;
  } folds[] = {
      {R"([{"type":"thinking"},{"type":"text"}])", {tool}, "thinking,tool_use,text"},
      {R"([{"type":"text"}])", {tool}, "tool_use,text"},
      {R"([])", {tool}, "tool_use"},
      {R"([{"type":"text"}])", {think, think, tool}, "thinking,tool_use,text"},
      {R"([{"type":"text"},{"type":"tool_use","toolUseId":"n","status":"done"}])", {tool}, "text,tool_use"},
  };
  // Only the order of the types is compared here; the content of a kept thinking block is checked
  // separately below.
  for (const FoldCase& f : folds) {
    std::string types;
    const DisplayBlockList out = mergeAssistantDisplayBlocks(BL(f.message), f.streamed);
    for (const DisplayBlock& b : out) types += (types.empty() ? "" : ",") + std::string(b.at("type").as_string());
    EXPECT_EQ(types, f.want_types) << f.message;
  }
  // Two thinking blocks streamed into a message with text: only the first is kept.
  EXPECT_EQ(mergeAssistantDisplayBlocks(BL(R"([{"type":"text"}])"), {think, B(R"({"type":"thinking","content":"2"})")})
                .front()
                .at("content"),
            "streamed");

  // Replace drops unknown and repeated tool blocks and folds in the missing ones.
  const DisplayBlockList display = BL(R"([{"type":"thinking"},{"type":"tool_use","toolUseId":"a"},{"type":"tool_use","toolUseId":"gone"},
      {"type":"text"},{"type":"tool_use","toolUseId":"a"}])");
  const DisplayBlockList tools = BL(R"([{"type":"tool_use","toolUseId":"a","v":1},{"type":"tool_use","toolUseId":"a","v":2},
      {"type":"tool_use","toolUseId":"new"},{"type":"tool_use","toolUseId":""}])");
  // Of the two versions of tool a the later one, v 2, is expected, in the slot of the first a. The
  // tools missing from the display list, including the one with an empty id, go after the thinking
  // block. The second a and "gone" disappear.
  EXPECT_EQ(Enc(replaceAssistantToolDisplayBlocks(display, tools)),
            C(R"([{"type":"thinking"},{"type":"tool_use","toolUseId":"new"},{"type":"tool_use","toolUseId":""},
                 {"type":"tool_use","toolUseId":"a","v":2},{"type":"text"}])"));
}

// Four tools, each with its own fate: t1 finishes before the message, which does not declare it;
// t2 is declared and finishes after the message; t9 is declared but has no events; t3 starts after
// the message and is still pending at agent_end. The streamed thinking is blank, so the message's
// own thinking has to be used.
const char* kReplayEvents = R"([
  {"type":"agent_start","eventAt":100,"delta":"unknown keys are ignored"},
  {"type":"tool_start","eventAt":110,"toolUseId":"t1","name":"read","input":{"path":"a"}},
  {"type":"tool_end","eventAt":120,"toolUseId":"t1","name":"read","resultContent":"ok"},
  {"type":"thinking_delta","eventAt":125,"thinking":"  "},
  {"type":"tool_start","eventAt":130,"toolUseId":"t2","name":"grep"},
  {"type":"message_complete","eventAt":140,"baseBlocks":[{"type":"text","content":"hi"}],"memoryCitation":{"ids":["m"]},
   "message":{"role":"assistant","stop_reason":"tool_use","content":[{"type":"thinking","thinking":" own "},
     {"type":"tool_use","id":"t2","name":"grep","input":{}},{"type":"tool_use","id":"t9","name":"never"}]}},
  {"type":"tool_end","eventAt":150,"toolUseId":"t2","name":"grep","resultContent":[{"type":"text","text":"found"}]},
  {"type":"tool_start","eventAt":155,"toolUseId":"t3","name":"late"},
  {"type":"agent_end","eventAt":160}])";

TEST(TurnHintReplay, SynthesizedTurnPreludeLateResultAndDroppedPending) {
  auto events = base::FromJSON<std::vector<TurnHintEvent>>(kReplayEvents);
  ASSERT_TRUE(events) << events.error().Message();
  const DisplayBlockList prelude = BL(R"([{"type":"tool_use","toolUseId":"p1","name":"pre","status":"done"}])");
  // No start time is passed, so the agent_start event at 100 supplies it.
  TurnHintReplay r = replayTurnHintEvents(*events, prelude, std::nullopt);

  // One turn for the undeclared t1 and one for the message. The pending t3 makes no third turn.
  ASSERT_EQ(r.Turns.size(), 2u);
  const ReducedAssistantTurnHint& synth = r.Turns[0];
  EXPECT_FALSE(synth.MessageKey);
  // The block ran from 110 to 120, which gives elapsedMs 10. The turn's start is the lesser of 110
  // and the activity start at 100. Being the first turn, it also takes the prelude.
  EXPECT_EQ(Enc(synth),
            C(R"({"messageKey":null,"declaredToolUseIds":["t1"],"thinking":"","displayBlocks":[
              {"autoCollapse":true,"collapsed":true,"elapsedMs":10,"endedAt":120,"input":"{\n  \"path\": \"a\"\n}","name":"read",
               "result":"ok","startedAt":110,"status":"done","toolUseId":"t1","type":"tool_use"},
              {"name":"pre","status":"done","toolUseId":"p1","type":"tool_use"}],"startedAt":100,"endedAt":120})"));
  const ReducedAssistantTurnHint& turn = r.Turns[1];
  // Index 5 is the message_complete event.
  EXPECT_EQ(turn.MessageKey, assistantHistoryMessageKey((*events)[5].Message));
  EXPECT_EQ(turn.Thinking, "own");
  // t9 stays declared although no block was made for it.
  EXPECT_EQ(turn.DeclaredToolUseIDs, (std::vector<std::string>{"t2", "t9"}));
  // Because t1 got its own turn, this one began at the message's time, 140, before the lowering.
  EXPECT_EQ(turn.StartedAt, 100);  // lowered to the activity start
  EXPECT_EQ(turn.EndedAt, 150);    // raised by the late result
  EXPECT_EQ(Enc(turn.MemoryCitation), C(R"({"ids":["m"]})"));
  // The base text comes from the event. The tool ran from 130 to 150, across the end of the
  // message, hence elapsedMs 20.
  EXPECT_EQ(Enc(turn.DisplayBlocks),
            C(R"([{"autoCollapse":true,"collapsed":true,"elapsedMs":20,"endedAt":150,"input":"{}","name":"grep","result":"found",
                   "startedAt":130,"status":"done","toolUseId":"t2","type":"tool_use"},{"content":"hi","type":"text"}])"));
  // The prelude is still returned in full although the first turn shows it too.
  EXPECT_EQ(Enc(r.Prelude), Enc(prelude));
  EXPECT_EQ(Enc(r.RawResults), C(R"({"t1":"ok","t2":"found"})"));
  EXPECT_EQ(r.ActivityStartedAt, 100);
  EXPECT_EQ(r.ActivityEndedAt, 160);
}

TEST(TurnHintReplay, EdgeEvents) {
  auto replay = [](std::string_view events_json, const DisplayBlockList& prelude = {},
                   std::optional<std::int64_t> start = std::nullopt) {
    auto events = base::FromJSON<std::vector<TurnHintEvent>>(events_json);
    EXPECT_TRUE(events) << events_json;
    // The empty list lets the calling test go on after a failed parse, which the line above has
    // already reported.
    return replayTurnHintEvents(events.value_or(std::vector<TurnHintEvent>{}), prelude, start);
  };
  const DisplayBlockList prelude = BL(R"([{"type":"tool_use","toolUseId":"p","status":"running"}])");
  TurnHintReplay empty = replay("[]", prelude, 5);
  // The prelude alone makes no turn; that takes an assistant message_complete.
  EXPECT_TRUE(empty.Turns.empty());
  EXPECT_EQ(Enc(empty.Prelude), Enc(prelude));
  EXPECT_EQ(empty.ActivityStartedAt, 5);
  EXPECT_FALSE(empty.ActivityEndedAt);

  const char* assistant_t1 = R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"x"}]})";
  // The prelude goes to the message's turn when no synthesized turn is made; a user message
  // or none completes nothing.
  TurnHintReplay one = replay(std::string(R"([{"type":"message_complete","eventAt":1,"message":{"role":"user","content":"q"}},
      {"type":"message_complete","eventAt":2},
      {"type":"tool_use_start","eventAt":3,"toolUseId":"t1","name":"x"},
      {"type":"tool_input_delta","eventAt":4,"toolUseId":"t1","partialJson":"{\"q\":"},
      {"type":"message_complete","eventAt":9,"message":)") + assistant_t1 + R"(},
      {"type":"tool_input_delta","eventAt":10,"toolUseId":"t1","partialJson":"1}"},
      {"type":"tool_update","eventAt":11,"toolUseId":"t1","name":"x","resultContent":"part"},
      {"type":"tool_end","eventAt":12,"toolUseId":"t1","name":"x","isError":true,"resultContent":"  "},
      {"type":"tool_update","eventAt":13,"toolUseId":"t1","name":"x"}])",
                              prelude);
  ASSERT_EQ(one.Turns.size(), 1u);
  // The phase began with the tool_use_start at 3. No activity start is known that could lower it.
  EXPECT_EQ(one.Turns[0].StartedAt, 3);
  // The message ended at 9; the update, the end and the last update raise that to 11, 12 and then
  // 13. The input delta at 10 does not count.
  EXPECT_EQ(one.Turns[0].EndedAt, 13);
  // The block keeps its own end at 12, so elapsedMs is 12 - 3 = 9. The running update at 13 does
  // not undo the error status, and the blank final result leaves "part" in place. The input was
  // put together from one delta before the message and one after it.
  EXPECT_EQ(Enc(one.Turns[0].DisplayBlocks),
            C(R"([{"status":"running","toolUseId":"p","type":"tool_use"},{"autoCollapse":true,"collapsed":true,"elapsedMs":9,"endedAt":12,
                   "input":"{\"q\":1}","name":"x","result":"part","startedAt":3,"status":"error","toolUseId":"t1","type":"tool_use"}])"));
  // The result of t1 was only blanks, and blank raw text is not recorded.
  EXPECT_TRUE(one.RawResults.empty());

  // After a retry reset, events of an earlier turn's tool start new pending blocks; a
  // discard drops running blocks only, everywhere.
  TurnHintReplay retry = replay(std::string(R"([{"type":"tool_start","eventAt":1,"toolUseId":"t1","name":"x"},
      {"type":"message_complete","eventAt":2,"message":)") + assistant_t1 + R"(},
      {"type":"retry_reset","eventAt":3},
      {"type":"tool_end","eventAt":4,"toolUseId":"t1","name":"x","resultContent":"r"},
      {"type":"server_tool_status","eventAt":5,"toolUseId":"s1","name":"web","status":"RUNNING","metadata":{"q":"w"}},
      {"type":"server_tool_status","eventAt":6,"toolUseId":"s2","name":"web","status":"Failed"},
      {"type":"tool_blocked","eventAt":7,"toolUseId":"b1","name":"rm","reason":"denied"},
      {"type":"tool_call_discarded","eventAt":8,"ids":["s1","s2","p",""]},
      {"type":"message_complete","eventAt":9,"message":{"role":"assistant","content":[{"type":"text","text":"x"}]}}])",
                                prelude);
  // The first message's turn, a turn for the three undeclared tools left after the reset, and the
  // last message's turn.
  ASSERT_EQ(retry.Turns.size(), 3u);
  // Block 0 is t1, because the discard also removed the running prelude block that stood before it
  // in this turn.
  EXPECT_EQ(Enc(retry.Turns[0].DisplayBlocks[0].at("status")), R"("running")");  // untouched by the later tool_end
  // s1 was running and is gone. s2 was listed for discarding as well but had already failed, so it
  // stays.
  EXPECT_EQ(retry.Turns[1].DeclaredToolUseIDs, (std::vector<std::string>{"t1", "s2", "b1"}));
  // s2 has an empty input because its status event carried no metadata, while the other two show
  // "{}" for an empty input object.
  EXPECT_EQ(Enc(retry.Turns[1].DisplayBlocks),
            C(R"([{"autoCollapse":true,"collapsed":true,"endedAt":4,"input":"{}","name":"x","result":"r","status":"done","toolUseId":"t1","type":"tool_use"},
                 {"autoCollapse":true,"collapsed":true,"endedAt":6,"input":"","name":"web","status":"error","toolUseId":"s2","type":"tool_use"},
                 {"autoCollapse":true,"collapsed":true,"endedAt":7,"input":"{}","name":"rm","result":"denied","status":"error","toolUseId":"b1","type":"tool_use"}])"));
  EXPECT_TRUE(retry.Prelude.empty());  // the running prelude block was discarded
}

TEST(HistoryHintHelpers, SteerImagesAndThinking) {
  const std::vector<Message> msgs = L(R"([{"role":"user","content":" again "},{"role":"assistant","content":"a"},
      {"role":"user","content":[{"type":"text","text":"again"}]},{"role":"user","content":"again"},{"role":"user","content":"other"}])")
                                        .ToVector();
  // Trimming makes two prompts "again" and drops the blank one. They remove the first two matching
  // user messages, one with string content and one with a text block. What remains is the
  // assistant message, the third "again" and "other".
  const std::vector<Message> stripped = stripSteerUserMessages(msgs, {"again ", "again", "  "});
  ASSERT_EQ(stripped.size(), 3u);
  EXPECT_EQ(getUserMessageText(stripped[1]), "again");
  // A prompt of blanks matches nothing, so the list keeps its size.
  EXPECT_EQ(stripSteerUserMessages(msgs, {" "}).size(), msgs.size());

  const std::vector<Message> imgs = L(R"([
      {"role":"user","content":[{"type":"image","source":{"type":"ref","ref":"old"}},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"X"}}]},
      {"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":7,"data":"Y"}}]},
      {"role":"assistant","content":[{"type":"image","source":{"type":"base64","data":"Z"}}]}])")
                                        .ToVector();
  // The first image is already a reference and keeps "old", but it still uses up r0, so the second
  // image gets r1.
  const std::vector<Message> refd = attachUserImageRefs(imgs, {"r0", "r1"});
  EXPECT_EQ(Enc(refd[0]), C(R"({"role":"user","content":[{"type":"image","source":{"type":"ref","ref":"old"}},
      {"type":"image","source":{"type":"ref","media_type":"image/png","ref":"r1"}}]})"));
  EXPECT_EQ(Enc(refd[1]), Enc(imgs[1]));  // past the end of the references
  // Images in assistant messages are not rewritten.
  EXPECT_EQ(Enc(refd[2]), Enc(imgs[2]));

  const Message with = J(R"({"role":"assistant","content":[{"type":"thinking","thinking":"mine"}]})").as_object();
  // The message has thinking of its own, which must not be replaced or doubled.
  EXPECT_EQ(Enc(mergeAssistantThinkingIntoMessage(with, "turn")), Enc(with));
  // The string content has to become a text block so that thinking can stand before it. The
  // inserted thinking keeps its blanks.
  EXPECT_EQ(Enc(mergeAssistantThinkingIntoMessage(J(R"({"role":"assistant","content":"t"})").as_object(), " turn ")),
            C(R"({"role":"assistant","content":[{"type":"thinking","thinking":" turn "},{"type":"text","text":"t"}]})"));
  const Message user = J(R"({"role":"user","content":"t"})").as_object();
  EXPECT_EQ(Enc(mergeAssistantThinkingIntoMessage(user, "x")), Enc(user));
}

TEST(HistoryHintHelpers, PlanSettlement) {
  // Builds an update_plan block with its input either as JSON text or as an object, since both
  // forms have to be settled. The members extra and note are there to show that settling writes
  // back only the explanation, the steps and their statuses.
  auto plan = [](std::string_view status, bool as_string) {
    const std::string obj = std::string(R"({"explanation":"why","extra":1,"plan":[{"step":"a","status":"completed","note":1},{"step":"b","status":")") +
                            std::string(status) + R"("}]})";
    DisplayBlock b{{"type", "tool_use"}, {"name", "update_plan"}, {"status", "done"}, {"toolUseId", "p"}};
    b["input"] = as_string ? boost::json::value(obj) : J(obj);
    return b;
  };
  // Brings both input forms to the same canonical text, so one expected value serves both.
  auto settled_input = [](const std::vector<DisplayBlockList>& g, std::size_t gi, std::size_t bi) {
    const boost::json::value& in = g[gi][bi].at("input");
    return in.is_string() ? C(in.as_string()) : Enc(in);
  };
  const std::string all_done = C(R"({"explanation":"why","plan":[{"status":"completed","step":"a"},{"status":"completed","step":"b"}]})");
  const std::string paused = C(R"({"explanation":"why","plan":[{"status":"completed","step":"a"},{"status":"pending","step":"b"}]})");
  // Only the reason "completed" with a false last argument turns the open step into completed. A
  // true last argument, or the reason "aborted", sets it back to pending.
  EXPECT_EQ(settled_input(settleLatestTaskPlanGroups({{plan("in_progress", true)}}, "completed", false), 0, 0), all_done);
  EXPECT_EQ(settled_input(settleLatestTaskPlanGroups({{plan("in_progress", false)}}, "completed", true), 0, 0), paused);
  EXPECT_EQ(settled_input(settleLatestTaskPlanGroups({{plan("in_progress", true)}}, "aborted", false), 0, 0), paused);
  // A string input is written back as pretty JSON.
  const boost::json::value paused_value = J(paused);
  // Compares the exact string, which settled_input would hide by parsing it. The unknown reason
  // "x" is expected to pause the plan as well.
  EXPECT_EQ(settleLatestTaskPlanGroups({{plan("in_progress", true)}}, "x", false)[0][0].at("input").as_string(),
            prettyJSONNoEscape(&paused_value));

  // A later broken plan is skipped; a later valid plan without a step in progress stops the search.
  DisplayBlock broken = plan("in_progress", true);
  broken["input"] = "{not json";
  // The broken plan lies in the later group, so the search has to go on to the earlier one, which
  // is then settled.
  const auto skipped = settleLatestTaskPlanGroups({{plan("in_progress", false)}, {broken}}, "completed", false);
  EXPECT_EQ(settled_input(skipped, 0, 0), all_done);
  const auto stopped = settleLatestTaskPlanGroups({{plan("in_progress", false)}, {plan("pending", false)}}, "completed", false);
  // The earlier plan is expected back whole, with its open step and its extra members, which shows
  // that it was not rewritten.
  EXPECT_EQ(Enc(stopped[0][0]), Enc(plan("in_progress", false)));
}

// Golden reductions: request, expected result.
TEST(ReduceTurnHistoryHints, Golden) {
  // In the replay case the recorded events take the place of the prebuilt turn, whose thinking
  // "never" must not appear, and the request's base blocks replace the event's "ignored" one. The
  // end is 7000, the later of nowMs 5000 and activityEndedAt 7000. The last case has no message
  // key, so the turn is found through tool id k. Its start drops from 10 to 4 and its end becomes
  // 20. There the blocked prelude tool leaves the plan pending despite the reason "completed".
  struct Case {
    const char* name;
    std::string request;
    const char* want;
  } cases[] = {
      {"nothing recorded",
       R"({"messages":[{"role":"user","content":"q"},{"role":"assistant","content":"a"},{"role":"assistant","content":"b"}],
           "assistantBaseBlocks":[[{"type":"text","content":"A"}]]})",
       R"({"messages":[{"content":"q","role":"user"},{"content":"a","role":"assistant"},{"content":"b","role":"assistant"}],
           "alignedAssistantHints":[{"matched":false,"displayBlocks":[{"content":"A","type":"text"}]},{"matched":false,"displayBlocks":[]}],
           "rawToolResultTextById":{}})"},
      {"replay with plan settlement and time window",
       std::string(R"({"messages":[{"role":"user","content":"q"},{"role":"user","content":"steer"},
            {"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"grep","input":{}}],"stop_reason":"tool_use"},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"found"}]},
            {"role":"assistant","content":[{"type":"text","text":"done"}]}],
         "assistantBaseBlocks":[[{"type":"text","content":"base"}],[{"type":"text","content":"done"}]],
         "stripSteerPrompts":["steer"],
         "preludeToolBlocks":[{"type":"tool_use","toolUseId":"plan","name":"update_plan","status":"done",
            "input":"{\"plan\":[{\"step\":\"s\",\"status\":\"in_progress\"}]}"}],
         "recordedEvents":[
           {"type":"agent_start","eventAt":1000},
           {"type":"thinking_delta","eventAt":1010,"thinking":"think "},
           {"type":"thinking_delta","eventAt":1011,"thinking":"more"},
           {"type":"tool_start","eventAt":1020,"toolUseId":"t2","name":"grep"},
           {"type":"message_complete","eventAt":1030,"message":{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"grep","input":{}}],"stop_reason":"tool_use"},
            "baseBlocks":[{"type":"text","content":"ignored"}]},
           {"type":"tool_end","eventAt":1040,"toolUseId":"t2","name":"grep","resultContent":" found "},
           {"type":"agent_end","eventAt":1050}],
         "prebuiltTurns":[{"messageKey":"x","declaredToolUseIds":[],"thinking":"never","displayBlocks":[]}],
         "settleReason":"completed","activityEndedAt":7000,"nowMs":5000})"),
       R"({"messages":[{"content":"q","role":"user"},
            {"content":[{"thinking":"think more","type":"thinking"},{"id":"t2","input":{},"name":"grep","type":"tool_use"}],"role":"assistant","stop_reason":"tool_use"},
            {"content":[{"content":"found","tool_use_id":"t2","type":"tool_result"}],"role":"user"},
            {"content":[{"text":"done","type":"text"}],"role":"assistant"}],
         "alignedAssistantHints":[
           {"matched":true,"thinking":"think more","displayBlocks":[
              {"input":"{\n  \"plan\": [\n    {\n      \"status\": \"completed\",\n      \"step\": \"s\"\n    }\n  ]\n}","name":"update_plan","status":"done","toolUseId":"plan","type":"tool_use"},
              {"autoCollapse":true,"collapsed":true,"elapsedMs":20,"endedAt":1040,"input":"{}","name":"grep","result":" found ","startedAt":1020,"status":"done","toolUseId":"t2","type":"tool_use"},
              {"content":"base","type":"text"}],
            "startedAt":1000,"endedAt":7000},
           {"matched":false,"displayBlocks":[{"content":"done","type":"text"}]}],
         "rawToolResultTextById":{"t2":"found"}})"},
      {"prebuilt turns paired by tool id, prelude blocked",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"k","name":"n"}]}],
           "preludeToolBlocks":[{"type":"tool_use","toolUseId":"z","blockSource":"policy_deny","status":"error"}],
           "prebuiltTurns":[{"messageKey":null,"declaredToolUseIds":["k"],"thinking":"","displayBlocks":[
             {"type":"tool_use","toolUseId":"p","name":"update_plan","status":"done","input":{"plan":[{"step":"s","status":"in_progress"}]}}],"startedAt":10}],
           "settleReason":"completed","activityStartedAt":4,"nowMs":20})",
       R"({"messages":[{"content":[{"id":"k","name":"n","type":"tool_use"}],"role":"assistant"}],
           "alignedAssistantHints":[{"matched":true,"displayBlocks":[
             {"input":{"plan":[{"status":"pending","step":"s"}]},"name":"update_plan","status":"done","toolUseId":"p","type":"tool_use"}],
             "startedAt":4,"endedAt":20}],
           "rawToolResultTextById":{}})"},
  };
  // The first case has base blocks for one of its two assistant messages; the second message is
  // expected to get an empty list and still a hint of its own.
  for (const Case& c : cases) {
    auto req = base::FromJSON<ReduceHistoryHintsRequest>(c.request);
    ASSERT_TRUE(req) << c.name << ": " << req.error().Message();
    // Copied before the call, so that the last check can show the reducer left its request
    // unchanged.
    const ReduceHistoryHintsRequest before = *req;
    EXPECT_EQ(Enc(ReduceTurnHistoryHints(*req)), C(c.want)) << c.name;
    EXPECT_EQ(Enc(*req), Enc(before)) << c.name << ": the request changed";
  }
}

}  // namespace
}  // namespace molvek::chat
