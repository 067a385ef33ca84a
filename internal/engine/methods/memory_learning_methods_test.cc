/*
 * Runs the learning handlers directly, found by name in the method table, without an engine or its
 * dispatch. One test walks the order of the checks with a local manager and a hosted one that has
 * no caller, then puts a scope into a changing state and tries the writes again. The others check
 * the schema document, first its form and then, where node and ajv are installed, its verdicts on
 * sample records. The helpers reduce each response to a code and a text so that cases can be kept
 * as table rows.
 */
#include "internal/engine/methods/memory_learning_methods.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/process.h"
#include "internal/memory/manager.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::engine {
namespace {

// Memory is on; nothing else is answered.
class silentCaller final : public memory::HostCaller {
 public:
  session::HostCallResult CallHostTool(const base::Context&, std::string_view, std::string_view method,
                                       const base::RawJSON&) override {
    // Other methods get an empty result, so a case that passes does so without any data from the
    // host.
    if (method == "__memory_sync_enabled") return {.Text = "true"};
    return {};
  }
};

// The method name stays empty because the handler is picked by the caller and not through the
// request.
protocol::Request request(std::string params) {
  return protocol::Request{.ID = std::string("r1"), .Method = "", .Params = base::RawJSON(std::move(params))};
}

// Gives null for a name missing from the table, which call turns into an answer instead of calling
// through a null pointer.
learningHandler handlerOf(std::string_view name) {
  for (const learningMethod& lm : learningMethods()) {
    if (lm.name == name) return lm.handle;
  }
  return nullptr;
}

struct answer {
  // Zero stands for success, negative values are the protocol's error codes, and 1 means that the
  // table has no such method.
  std::int64_t code = 0;
  std::string text;  // the message, or the result
};

answer call(memory::Manager& m, std::string_view method, std::string params) {
  learningHandler h = handlerOf(method);
  if (h == nullptr) return {.code = 1, .text = "no handler"};
  protocol::Response r = h(m, base::Background(), request(std::move(params)));
  if (r.Error) return {.code = r.Error->Code, .text = r.Error->Message};
  return {.code = 0, .text = std::string(r.Result.view())};
}

// Each row fails at one step, or passes them all, so the codes together show the order: -2 for
// shape and header, then -3 for the host.
TEST(LearningMethodsTest, ParamsHeaderAndHostAreCheckedInOrder) {
  testutil::TempDir dir;
  memory::Manager local({.Caller = std::make_shared<silentCaller>()});
  // The scope set up here is the one the local rows must name to be answered from this folder.
  ASSERT_TRUE(memory::Manager::ConfigureLocalDir(&local, dir.Path(), "scope-1"));
  // Hosted and given no caller, this manager fails requireHost, so a -3 from it proves that the
  // earlier checks passed.
  memory::Manager hosted({.Hosted = true});
  // This is the longest binding allowed. The list row adds one more letter to make 257 bytes and
  // gets -2, while the hosted status row uses it unchanged, passes the header and gets -3.
  const std::string scope256(256, 's');
  struct Case {
    memory::Manager* m;
    std::string method;
    std::string params;
    std::int64_t code;
    std::string text;  // message, or the result (code 0)
  };
  const std::vector<Case> cases = {
      {&local, "memory.learning.status", "null", -2, "memory.learning.status requires params"},
      {&local, "memory.learning.status", "", -2, "memory.learning.status requires params"},
      {&local, "memory.learning.status", R"({"schema_version":1,"scope_binding":"s","x":1})", -2,
       "invalid memory.learning.status params: unknown field `x`, expected `schema_version` or `scope_binding`"},
      {&local, "memory.learning.status", R"({"schema_version":2,"scope_binding":"s"})", -2,
       "MEMORY_LEARNING_PROTOCOL_MISMATCH"},
      {&local, "memory.proposal.list", R"({"schema_version":1,"scope_binding":")" + scope256 + R"(s"})", -2,
       "MEMORY_LEARNING_INVALID_SCOPE"},
      {&local, "memory.learning.status", R"({"schema_version":1,"scope_binding":"scope-1"})", 0,
       R"({"pending":0,"eligible":0})"},
      {&local, "memory.proposal.list", R"({"schema_version":1,"scope_binding":"scope-1"})", 0, R"({"proposals":[]})"},
      {&local, "memory.proposal.respond",
       R"({"schema_version":1,"scope_binding":"scope-1","proposal_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c","answer":"accept"})", -2,
       "invalid memory.proposal.respond params: missing field `authorization_generation`"},
      {&local, "memory.proposal.undo",
       R"({"schema_version":1,"scope_binding":"scope-1","proposal_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c","write_id":"1d7c2b9f-3a1e-4f9f-8b68-9e3e7a1f2c3d"})", 0,
       R"({"status":"not_found","committed_generation":null})"},
      {&hosted, "memory.learning.status", R"({"schema_version":1,"scope_binding":")" + scope256 + R"("})", -3,
       "memory learning host broker unavailable"},
      {&hosted, "memory.proposal.list", R"({"schema_version":1,"scope_binding":"s"})", -3,
       "memory learning host broker unavailable"},
      {&hosted, "memory.proposal.respond",
       R"({"schema_version":1,"scope_binding":"s","proposal_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c","answer":"reject","authorization_generation":1})",
       -3, "memory learning host broker unavailable"},
      {&hosted, "memory.learning.migrate",
       R"({"schema_version":1,"scope_binding":"s","legacy":{"user":"- Likes tea"},"now_ms":5})", 0, ""},
      {&hosted, "memory.learning.suppress", R"({"schema_version":1,"scope_binding":"s","semantic_keys":["a"]})", -3,
       "memory learning host broker unavailable"},
      {&local, "memory.learning.capture", R"({"schema_version":1})", -2,
       "invalid memory.learning.capture params: missing field `scope_binding`"},
      {&hosted, "memory.learning.migrate", R"({"schema_version":1,"scope_binding":"s"})", -2,
       "invalid memory.learning.migrate params: missing field `legacy`"},
  };
  for (const Case& c : cases) {
    const answer a = call(*c.m, c.method, c.params);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.params << ": " << a.text;
    // An empty text in a row means that only the code is compared. The migration row uses this,
    // and its plan is examined further down.
    if (!c.text.empty()) {
      EXPECT_EQ(a.text, c.text) << c.method << " " << c.params;
    }
  }
  // While the scope changes, captures, answers and undos wait; a suppression goes on.
  auto gov = local.govFor("");
  // The change is begun and not ended, so the scope stays in this state for the rest of the test.
  // The rows above that expect answers for scope-1 must therefore run first.
  ASSERT_TRUE(gov->beginChangeDirect(base::Background(), "scope-1", gov->currentGeneration("scope-1"), std::nullopt));
  // The object is left open on purpose, and each request below adds its own members and the
  // closing brace.
  const std::string scoped = R"({"schema_version":1,"scope_binding":"scope-1",)";
  // The params are complete and valid, since a shape or validation error would answer -2 before
  // the changing scope is looked at.
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"memory.learning.capture", scoped + R"("task_id":"t1","outcome":"completed","observed_at_ms":1,"transcript":[]})"},
           {"memory.proposal.respond",
            scoped + R"("proposal_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c","answer":"accept","authorization_generation":1})"},
           {"memory.proposal.undo", scoped + R"("proposal_id":"0c6b1a8e-2f0d-4f8e-9a57-8d2d6f0e1b2c",)"
                                             R"("write_id":"1d7c2b9f-3a1e-4f9f-8b68-9e3e7a1f2c3d"})"}}) {
    const answer a = call(local, method, params);
    EXPECT_EQ(a.code, -4) << method;
    EXPECT_EQ(a.text, "MEMORY_CHANGE_IN_PROGRESS") << method;
  }
  // Only the absence of -4 is checked, so the outcome of the suppression itself is left open.
  EXPECT_NE(call(local, "memory.learning.suppress", scoped + R"("semantic_keys":["a"]})").code, -4);

  // The migration plan is the answer, every key in place.
  const answer plan = call(hosted, "memory.learning.migrate",
                           R"({"schema_version":1,"scope_binding":"s","legacy":{"user":"- Likes tea"},"now_ms":5})");
  auto v = base::ParseJSON(plan.text);
  ASSERT_TRUE(v && v->is_object()) << plan.text;
  // The legacy text has a single bullet, "- Likes tea", which must count as one entry and give one
  // planned item.
  EXPECT_EQ(v->as_object().at("entries_total").as_int64(), 1);
  EXPECT_EQ(v->as_object().at("plan").as_object().at("items").as_array().size(), 1u);
}

// Checks the form of the document: a final newline, 52 records in name order, and a title equal to
// each record's key. Adding a record to the schema means raising the count here and in the test's
// name.
TEST(LearningMethodsTest, SchemaIsOneSortedDocumentOfFiftyTwoRecords) {
  memory::Manager hosted({.Hosted = true});
  // The last of these has an unknown member, which the strict decoder of the other methods would
  // refuse. The schema method does not decode its params.
  for (const char* params : {"", "null", "{\"x\":1}"}) {
    const answer a = call(hosted, "memory.learning.schema", params);
    ASSERT_EQ(a.code, 0);
    EXPECT_EQ(a.text, learningSchemaJSON());
  }
  const std::string_view text = learningSchemaJSON();
  ASSERT_TRUE(text.ends_with("}\n"));
  auto v = base::ParseJSON(text);
  ASSERT_TRUE(v && v->is_object());
  const auto& members = v->as_object();
  EXPECT_EQ(members.size(), 52u);
  // Starting from the empty string lets the first name pass the same comparison as the rest. The
  // parsed object keeps the members in the order of the text, so this tests the order in which the
  // document is written.
  std::string previous;
  for (const auto& kv : members) {
    const std::string name(kv.key());
    EXPECT_LT(previous, name);
    previous = name;
    EXPECT_EQ(std::string_view(kv.value().as_object().at("title").as_string()), name);
    EXPECT_EQ(std::string_view(kv.value().as_object().at("$schema").as_string()),
              "https://json-schema.org/draft/2020-12/schema");
  }
  // Both forms must survive: one record forbids unknown members outright, and the other leaves the
  // keyword out.
  EXPECT_EQ(members.at("MemoryProposeToolInput").as_object().at("additionalProperties").as_bool(), false);
  EXPECT_FALSE(members.at("MemoryImportPreview").as_object().contains("additionalProperties"));
}

// Each record is written once in the document, and members name the records they use by $id;
// an independent validator gives every record of the table the verdict it gave when every
// member carried its own copies (testdata/learning_schema_inline_defs.json).
TEST(LearningMethodsTest, SchemaWithSharedRecordsGivesTheVerdictsOfTheInlineForm) {
  // References must go through the shared records, so no pointer into a member's own definitions
  // may remain.
  EXPECT_EQ(learningSchemaJSON().find("#/$defs/"), std::string_view::npos);
  // A machine without node or without the ajv package skips the comparison, and only the check
  // above has run there.
  const auto node = base::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::string root = MOLVEK_SOURCE_DIR;
  if (!std::filesystem::exists(root + "/node_modules/ajv/package.json")) {
    GTEST_SKIP() << "ajv is not installed (scripts/setup installs it)";
  }
  const std::string data = MOLVEK_TESTDATA_DIR;
  base::SpawnOptions o;
  // The script gets the inline schema and the sample records as file paths, while the current
  // schema text is handed to RunCommand apart from the arguments.
  o.argv = {*node, data + "/learning_schema_verdicts.mjs", data + "/learning_schema_inline_defs.json",
            data + "/learning_schema_records.json"};
  const auto run = base::RunCommand(base::Background(), o, 1 << 20, std::string(learningSchemaJSON()));
  ASSERT_TRUE(run.has_value()) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->out << run->err;
  std::istringstream lines(run->out);
  int rows = 0, valid = 0;
  for (std::string line; std::getline(lines, line);) {
    auto v = base::ParseJSON(line);
    // Each output line is an array of four. The second item is the expected verdict, the third
    // that of the inline form and the fourth that of the shared form; the first is not compared.
    ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 4u) << line;
    const auto& row = v->as_array();
    EXPECT_EQ(row[2].as_bool(), row[1].as_bool()) << "inline form: " << line;
    EXPECT_EQ(row[3].as_bool(), row[1].as_bool()) << "shared form: " << line;
    ++rows;
    valid += row[1].as_bool() ? 1 : 0;
  }
  // The loop would also pass on empty output, so the totals matter: 20 rows must arrive, 6 of them
  // valid and 14 invalid. A sample added to the records file changes these numbers.
  EXPECT_EQ(rows, 20);
  EXPECT_EQ(valid, 6);
}

}  // namespace
}  // namespace molvek::engine
