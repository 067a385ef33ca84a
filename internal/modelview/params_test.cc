/*
 * Drives both request handlers with literal JSON params and pins what a client gets back. Error
 * cases run through the whole handler, so each one covers the decoder's text and the failure frame
 * around it. The success cases show which odd inputs are let through and how numbers, key order
 * and markup characters come out in the encoded result.
 */
#include "internal/modelview/params.h"

#include <gtest/gtest.h>

#include "internal/modelview/project.h"
#include "internal/modelview/repair.h"

namespace molvek::modelview {
namespace {

// Builds a request around raw params text, which may be empty or badly typed on purpose. The id
// defaults to "7" so that tests can check its echo; std::nullopt stands for a request sent without
// one.
protocol::Request request(std::string params, std::optional<std::string> id = "7") {
  protocol::Request r;
  r.ID = std::move(id);
  r.Method = "x";
  r.Params = base::RawJSON(std::move(params));
  return r;
}

// One rejected params text and the exact error message it must produce.
struct Case {
  const char* params;
  const char* error;
};

// The order of checks is part of the contract: operation comes first, then messages, then ids,
// then the fields of the chosen operation. With ids holding 3 and seed_count 1.0 both wrong, the
// answer is about the 3. Reordering the decoder's checks would change the text for params with
// more than one mistake.
TEST(ModelViewDecode, ProjectionErrorTextsMatchByteForByte) {
  // Empty params read the same as null, and an empty list answers like an empty object, while [1]
  // is refused as a sequence. For seed_count the spelling of the number decides: 1.0 and 1e3 are
  // floating point whatever their value, whereas -1, -0 and 9223372036854775808 are integers
  // outside the accepted range.
  const Case cases[] = {
      {"", "invalid type: null, expected internally tagged enum SessionModelViewParams"},
      {"null", "invalid type: null, expected internally tagged enum SessionModelViewParams"},
      {"[]", "missing field `operation`"},
      {"[1]", "invalid type: sequence, expected internally tagged enum SessionModelViewParams"},
      {"3", "invalid type: integer `3`, expected internally tagged enum SessionModelViewParams"},
      {"\"a\\nb\"", "invalid type: string \"a\\nb\", expected internally tagged enum SessionModelViewParams"},
      {"{}", "missing field `operation`"},
      {R"({"operation":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"operation":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"operation":"fetch"})",
       "unknown variant `fetch`, expected one of `replay_language`, `append_runtime`, `assemble`, `reattach`, "
       "`backfill`"},
      {R"({"operation":"Assemble"})",
       "unknown variant `Assemble`, expected one of `replay_language`, `append_runtime`, `assemble`, `reattach`, "
       "`backfill`"},
      {R"({"operation":"assemble"})", "missing field `messages`"},
      {R"({"operation":"assemble","messages":null})", "invalid type: null, expected a sequence"},
      {R"({"operation":"assemble","messages":{}})", "invalid type: map, expected a sequence"},
      {R"({"operation":"assemble","messages":[]})", "missing field `ids`"},
      {R"({"operation":"assemble","messages":[],"ids":[1.5]})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"operation":"append_runtime","messages":[],"ids":[]})", "missing field `stable_id`"},
      {R"({"operation":"append_runtime","messages":[],"ids":[],"stable_id":null})",
       "invalid type: null, expected a string"},
      {R"({"operation":"backfill","messages":[],"ids":[3],"seed_count":1.0})",
       "invalid type: integer `3`, expected a string"},
      {R"({"operation":"backfill","messages":[],"ids":[]})", "missing field `seed_count`"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":1.0})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":1e3})",
       "invalid type: floating point `1e3`, expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":"2"})",
       "invalid type: string \"2\", expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":-0})",
       "invalid value: integer `-0`, expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected usize"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":0})", "missing field `record_ids`"},
      {R"({"operation":"backfill","messages":[],"ids":[],"seed_count":0,"record_ids":[null]})",
       "invalid type: null, expected a string"},
      {R"({"operation":"reattach","messages":[],"ids":[]})", "missing field `attachments`"},
      {R"({"operation":"reattach","messages":[],"ids":[],"attachments":[]})", "invalid type: sequence, expected a map"},
      {R"({"operation":"reattach","messages":[],"ids":[],"attachments":{"r":1}})",
       "invalid type: integer `1`, expected struct ModelViewAttachment"},
      {R"({"operation":"reattach","messages":[],"ids":[],"attachments":{"r":{"stableId":"s"}}})",
       "missing field `content`"},
      {R"({"operation":"reattach","messages":[],"ids":[],"attachments":{"r":{"content":"c","stableId":false}}})",
       "invalid type: boolean `false`, expected a string"},
      {R"({"operation":"replay_language","messages":[]})", "missing field `language`"},
      {R"({"operation":"replay_language","messages":[],"language":"EN"})",
       "unknown variant `EN`, expected one of `en`, `zh-CN`, `zh-HK`, `pt`, `es`"},
      {R"({"operation":"replay_language","messages":[],"language":" en"})",
       "unknown variant ` en`, expected one of `en`, `zh-CN`, `zh-HK`, `pt`, `es`"},
  };
  for (const Case& c : cases) {
    protocol::Response r = HandleProjectModelView(request(c.params));
    // Stops the test here on an unexpected success, because the next lines read through r.Error.
    ASSERT_TRUE(r.Error.has_value()) << c.params;
    EXPECT_EQ(r.Error->Code, -2) << c.params;
    EXPECT_EQ(r.Error->Message, c.error) << c.params;
    // A failure frame still carries the request's id, and its result stays empty.
    EXPECT_EQ(r.ID, "7");
    EXPECT_TRUE(r.Result.empty());
  }
}

// The counterpart of the error table: inputs close to a rejected one that must decode. Only the
// absence of an error is checked here, not the result.
TEST(ModelViewDecode, ProjectionAcceptsEdgeValues) {
  // 9223372036854775807 is the largest seed_count taken, one below the rejected value. A null
  // runtime_context counts as none, and unknown keys are ignored at the top level and inside an
  // attachment. replay_language never looks at ids, so a 5 there does no harm. When a key is
  // repeated the last one wins, which is why operation "x" followed by "assemble" passes.
  const char* accepted[] = {
      R"({"operation":"backfill","messages":[],"ids":[null,"a"],"seed_count":9223372036854775807,"record_ids":[]})",
      R"({"operation":"assemble","messages":[],"ids":[],"runtime_context":null})",
      R"({"operation":"assemble","messages":[],"ids":[],"runtime_context":"text","extra":1})",
      R"({"operation":"reattach","messages":[],"ids":[],"attachments":{"r":{"content":"c","stableId":"s","x":1}}})",
      R"({"operation":"replay_language","messages":[],"language":"zh-HK","ids":5})",
      R"({"operation":"x","operation":"assemble","messages":[],"ids":[]})",
  };
  for (const char* p : accepted) {
    protocol::Response r = HandleProjectModelView(request(p));
    EXPECT_FALSE(r.Error.has_value()) << p << ": " << r.Error->Message;
  }
}

// Repair params come as an object or as a positional list of messages and the strip flag. The flag
// may be left out, but an explicit null is an error in both forms, not a request for the default.
TEST(ModelViewDecode, RepairErrorTextsAndListForms) {
  const Case cases[] = {
      {"", "invalid type: null, expected struct SessionRepairModelHistoryParams"},
      {"null", "invalid type: null, expected struct SessionRepairModelHistoryParams"},
      {"\"x\"", "invalid type: string \"x\", expected struct SessionRepairModelHistoryParams"},
      {"[]", "invalid length 0, expected struct SessionRepairModelHistoryParams with 2 elements"},
      {"[[],true,1]", "invalid length 3, expected fewer elements in array"},
      {"[[],null]", "invalid type: null, expected a boolean"},
      {"{}", "missing field `messages`"},
      {R"({"messages":null})", "invalid type: null, expected a sequence"},
      {R"({"messages":[],"strip_assistant_images":null})", "invalid type: null, expected a boolean"},
      {R"({"messages":[],"strip_assistant_images":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    // Sent without an id, so the response must have none either.
    protocol::Response r = HandleRepairModelHistory(request(c.params, std::nullopt));
    ASSERT_TRUE(r.Error.has_value()) << c.params;
    EXPECT_EQ(r.Error->Code, -2);
    EXPECT_EQ(r.Error->Message, c.error) << c.params;
    EXPECT_FALSE(r.ID.has_value());
  }
  // A one-element list is enough: the missing flag falls back to false. An empty list and a list
  // of three are both refused in the table above.
  auto p = decodeRepairParams("[[]]");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->StripAssistantImages);
  p = decodeRepairParams("[[{\"role\":\"user\"}],true]");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->StripAssistantImages);
  // The message given in the first position must arrive in the decoded params.
  EXPECT_EQ(p->Messages.size(), 1u);
}

// Assemble without a runtime context hands the messages back untouched, so whatever differs
// between input and output here comes from the encoding alone.
TEST(ModelViewDecode, ResultKeepsNumberTextAndSortsKeysWithoutHTMLEscaping) {
  protocol::Response r = HandleProjectModelView(request(
      R"({"operation":"assemble","ids":["a"],"messages":[{"role":"user","z":1.50,"content":"<b>&</b>","a":1E2}]})"));
  ASSERT_FALSE(r.Error.has_value());
  // 1.50 and 1E2 keep their spelling because numbers are never converted, the message keys move
  // from role, z, content, a to a, content, role, z, and the angle brackets and ampersand stay as
  // they are.
  EXPECT_EQ(r.Result.str(), R"({"ids":["a"],"messages":[{"a":1E2,"content":"<b>&</b>","role":"user","z":1.50}]})");
}

}  // namespace
}  // namespace molvek::modelview
