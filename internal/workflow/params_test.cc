/*
 * Tests request decoding by its exact error texts, then snapshot normalisation and limits, then
 * the objects derived from a decoded request. The cases start from one minimal valid request and
 * change a single field or a few, so a differing result can be traced to that change. Because
 * whole messages are compared, rewording an error or reordering a key list in the parser breaks
 * these tests.
 */
#include "internal/workflow/params.h"

#include <gtest/gtest.h>

namespace molvek::workflow {
namespace {

// Parses literal JSON for the tests. A bad literal is recorded as a failure showing its text, and
// a null value is returned so the test can carry on without dereferencing an empty result.
Value J(std::string_view s) {
  auto v = parseValue(s);
  EXPECT_TRUE(v.has_value()) << s;
  return v ? *v : Value();
}

// Leaves out requires_explicit_selection and metadata, so that the snapshot test can see both
// defaults being filled in.
const char* kCap = R"({"id":"c1","kind":"tool","name":"n","description":"d","source":"s","reference":"r"})";

// Holds the required fields and nothing else, so any optional field a test adds is the only one
// present. The session_id and workflow_origin entries feed the origin fields of the derived
// configurations.
Value request() {
  return J(std::string(R"({"run_id":"r","script":"s","cwd":"/w","state_dir":"/st","node_executable":"node",)"
                       R"("capability_snapshot":{"scope_id":"sc","revision":"1","capabilities":[)") +
           kCap + R"(]},"agent_params":{"session_id":"sess","workflow_origin":{"o":1}}})");
}

// Takes the value by copy and returns it, which lets calls nest to change several fields. The last
// argument is JSON text, so a string needs its own quotes: "3" sets a number and R"("3")" a
// string.
Value with(Value v, std::string_view key, std::string_view json) {
  set(v, key, J(json));
  return v;
}

// Removes the key itself, which is not the same as setting it to null: the parser reports a
// missing field for one and, for a required string, an invalid type for the other.
Value without(Value v, std::string_view key) {
  v.object().erase(std::string(key));
  return v;
}

// Folds success and failure into one string, so accepted and rejected requests can share a table.
std::string errorOf(const Value& req) {
  auto p = parseExecParams(req);
  return p ? std::string("ok") : p.error().Message();
}

// Each row pairs a request with the full text expected from the parser. Several rows pin how null
// is treated, which varies by field: allowed for name, max_concurrency and agent_params, but a
// type error for script, resume and completion_policy. The max_concurrency rows cover both ends of
// the 32-bit range and show that 3.0 is refused although its value is whole.
TEST(WorkflowParamsTest, RequestTexts) {
  struct Case {
    Value req;
    std::string want;
  } cases[] = {
      {J("[]"), "invalid type: sequence, expected struct WorkflowExecuteParams"},
      {J("null"), "invalid type: null, expected struct WorkflowExecuteParams"},
      {with(request(), "foo", "1"),
       "unknown field `foo`, expected one of `run_id`, `script`, `cwd`, `state_dir`, `node_executable`, "
       "`capability_snapshot`, `agent_params`, `name`, `args`, `max_concurrency`, `resume`, `delivery_from`, "
       "`delivery_scope_id`, `completion_policy`, `native_host_ops`"},
      {without(request(), "cwd"), "missing field `cwd`"},
      {with(request(), "script", "5"), "invalid type: integer `5`, expected a string"},
      {with(request(), "script", "null"), "invalid type: null, expected a string"},
      {without(request(), "capability_snapshot"), "missing field `capability_snapshot`"},
      {without(request(), "agent_params"), "missing field `agent_params`"},
      {with(request(), "agent_params", "null"), "ok"},
      {with(request(), "name", "null"), "ok"},
      {with(request(), "name", "true"), "invalid type: boolean `true`, expected a string"},
      {with(request(), "resume", "null"), "invalid type: null, expected a boolean"},
      {with(request(), "resume", R"("a\"b")"), "invalid type: string \"a\\\"b\", expected a boolean"},
      {with(request(), "resume", "{}"), "invalid type: map, expected a boolean"},
      {with(request(), "native_host_ops", "false"), "ok"},
      {with(request(), "max_concurrency", "3"), "ok"},
      {with(request(), "max_concurrency", "0"), "ok"},
      {with(request(), "max_concurrency", "17"), "ok"},
      {with(request(), "max_concurrency", "null"), "ok"},
      {with(request(), "max_concurrency", "4294967295"), "ok"},
      {with(request(), "max_concurrency", "4294967296"), "invalid type: integer `4294967296`, expected u32"},
      {with(request(), "max_concurrency", "3.0"), "invalid type: floating point `3.0`, expected u32"},
      {with(request(), "max_concurrency", "-1"), "invalid type: integer `-1`, expected u32"},
      {with(request(), "max_concurrency", "1e2"), "invalid type: floating point `100.0`, expected u32"},
      {with(request(), "max_concurrency", R"("3")"), "invalid type: string \"3\", expected u32"},
      {with(request(), "completion_policy", "null"), "invalid type: null, expected enum WorkflowCompletionPolicy"},
      {with(request(), "completion_policy", R"("x")"),
       "unknown variant `x`, expected `result_only` or `require_primary_artifact`"},
      {with(request(), "delivery_from", "[1]"), "invalid type: sequence, expected a string"},
      {with(request(), "capability_snapshot", "[]"), "invalid type: sequence, expected struct WorkflowCapabilitySnapshot"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b"})"), "missing field `capabilities`"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b","capabilities":null})"),
       "invalid type: null, expected a sequence"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b","x":1,"capabilities":[]})"),
       "unknown field `x`, expected one of `scope_id`, `revision`, `capabilities`"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b","capabilities":[1]})"),
       "invalid type: integer `1`, expected struct WorkflowCapability"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b","capabilities":[{"zz":1}]})"),
       "unknown field `zz`, expected one of `id`, `kind`, `name`, `description`, `source`, `reference`, "
       "`requires_explicit_selection`, `metadata`"},
      {with(request(), "capability_snapshot", R"({"scope_id":"a","revision":"b","capabilities":[{"id":"x"}]})"),
       "missing field `kind`"},
      {with(request(), "capability_snapshot",
            R"({"scope_id":"a","revision":"b","capabilities":[{"id":"c","kind":"plugin","name":"n","description":"d","source":"s","reference":"r"}]})"),
       "unknown variant `plugin`, expected one of `tool`, `skill`, `agent`, `mcp_tool`"},
      {with(request(), "capability_snapshot",
            R"({"scope_id":"a","revision":"b","capabilities":[{"id":"c","kind":"skill","name":"n","description":"d","source":"s","reference":"r","requires_explicit_selection":null}]})"),
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.req), c.want) << toJSON(c.req);
  // Pins the quoting of strings in messages: the bell character becomes \a, a printable non-ASCII
  // letter stays as it is, and the line separator U+2028 is escaped.
  EXPECT_EQ(codecType(J(R"("\u0007\u00ff\u2028")")), "string \"\\a\u00ff\\u2028\"");
}

// Covers the two snapshot steps in the order a caller would use them, parse and then validate.
TEST(WorkflowParamsTest, SnapshotNormalisedAndChecked) {
  auto snap = parseSnapshot(J(std::string(R"({"scope_id":"a","revision":"b","capabilities":[)") + kCap + "]}"));
  ASSERT_TRUE(snap.has_value());
  // The expected text has its keys in alphabetical order, unlike the input, and includes the two
  // defaults that kCap left out.
  EXPECT_EQ(toJSON(*snap),
            R"({"capabilities":[{"description":"d","id":"c1","kind":"tool","metadata":null,"name":"n","reference":"r",)"
            R"("requires_explicit_selection":false,"source":"s"}],"revision":"b","scope_id":"a"})");
  EXPECT_TRUE(validateSnapshot(*snap).has_value());

  // Builds a parsed snapshot of n capabilities with ids c0, c1 and so on, or all "same" when dup
  // is set.
  auto many = [](int n, bool dup, bool empty_ref) {
    Array caps;
    for (int i = 0; i < n; ++i) {
      Value c = J(kCap);
      set(c, "id", dup ? std::string("same") : "c" + std::to_string(i));
      if (empty_ref) set(c, "reference", "");
      caps.push_back(c);
    }
    Value s(Object{});
    set(s, "scope_id", "a");
    set(s, "revision", "b");
    set(s, "capabilities", Value(std::move(caps)));
    // Dereferenced without a check because parsing accepts repeated ids and empty references;
    // rejecting them is left to validateSnapshot, which is what the assertions below exercise.
    return *parseSnapshot(s);
  };
  const std::string unique_text = "workflow capability ids must be unique and references nonempty";
  // 4096 and 4097 sit on either side of the limit. The latter has unique ids and filled
  // references, so its size alone can cause the error.
  EXPECT_TRUE(validateSnapshot(many(4096, false, false)).has_value());
  EXPECT_EQ(validateSnapshot(many(4097, false, false)).error().Message(), "invalid workflow capability snapshot");
  EXPECT_EQ(validateSnapshot(many(2, true, false)).error().Message(), unique_text);
  EXPECT_EQ(validateSnapshot(many(1, false, true)).error().Message(), unique_text);
  // The scope is blanked after parsing, so the check runs on an otherwise valid snapshot.
  Value empty_scope = many(1, false, false);
  set(empty_scope, "scope_id", "");
  EXPECT_EQ(validateSnapshot(empty_scope).error().Message(), "invalid workflow capability snapshot");
}

// Checks which fields each derived object carries, and then which request changes make two
// configurations differ.
TEST(WorkflowParamsTest, DerivedObjects) {
  auto p = parseExecParams(with(with(request(), "name", "null"), "max_concurrency", "4"));
  ASSERT_TRUE(p.has_value());
  const Value prepared = p->preparedConfig();
  EXPECT_TRUE(get(prepared, "name").isNull());
  // Needed beside the null check above, since get gives null for an absent key too. The name must
  // be present and null.
  EXPECT_TRUE(has(prepared, "name"));
  EXPECT_EQ(toJSON(get(prepared, "max_concurrency")), "4");
  EXPECT_FALSE(has(prepared, "completion_policy"));
  EXPECT_EQ(str(get(prepared, "origin_session_id")), "sess");
  EXPECT_EQ(toJSON(get(prepared, "origin_context")), R"({"o":1})");
  const Value worker = p->value();
  // The worker object states the default policy, whereas the prepared configuration above omits
  // it.
  EXPECT_EQ(str(get(worker, "completion_policy")), "result_only");
  EXPECT_FALSE(has(worker, "native_host_ops"));
  EXPECT_FALSE(has(worker, "delivery_from"));
  EXPECT_EQ(get(worker, "resume").asBool(), false);

  auto strict = parseExecParams(with(request(), "completion_policy", R"("require_primary_artifact")"));
  EXPECT_EQ(str(get(strict->savedConfig(), "completion_policy")), "require_primary_artifact");
  EXPECT_EQ(str(get(strict->preparedConfig(), "completion_policy")), "require_primary_artifact");
  // Spelling out the default must leave the saved configuration as if the field had not been sent.
  EXPECT_FALSE(has(parseExecParams(with(request(), "completion_policy", R"("result_only")"))->savedConfig(),
                   "completion_policy"));

  // Which changes between start and resumption keep the saved configuration equal.
  const Value saved = parseExecParams(request())->savedConfig();
  // With same set to true, the change must leave savedConfig equal to that of the plain request.
  // The three agent_params rows show that the session id and the origin matter while an extra key
  // does not.
  struct Change {
    const char* key;
    const char* json;
    bool same;
  } changes[] = {
      {"name", R"("other")", true},
      {"max_concurrency", "9", true},
      {"resume", "true", true},
      {"native_host_ops", "true", true},
      {"args", "[1]", false},
      {"script", R"("t")", false},
      {"cwd", R"("/x")", false},
      {"agent_params", R"({"session_id":"other","workflow_origin":{"o":1}})", false},
      {"agent_params", R"({"session_id":"sess","workflow_origin":{"o":2}})", false},
      {"agent_params", R"({"session_id":"sess","workflow_origin":{"o":1},"other":1})", true},
      {"delivery_from", R"("d")", false},
      {"delivery_scope_id", R"("d")", false},
      {"completion_policy", R"("require_primary_artifact")", false},
      {"capability_snapshot", R"({"scope_id":"sc","revision":"2","capabilities":[]})", false},
  };
  // Each row is applied to a fresh request, so changes do not build up from one row to the next.
  for (const auto& c : changes) {
    auto q = parseExecParams(with(request(), c.key, c.json));
    ASSERT_TRUE(q.has_value()) << c.key;
    EXPECT_EQ(equal(q->savedConfig(), saved), c.same) << c.key << " " << c.json;
  }
  // The counterpart of the name row above: the same rename that savedConfig ignores must make
  // preparedConfig differ.
  auto renamed = parseExecParams(with(request(), "name", R"("other")"));
  EXPECT_FALSE(equal(renamed->preparedConfig(), parseExecParams(request())->preparedConfig()));
}

}  // namespace
}  // namespace molvek::workflow
