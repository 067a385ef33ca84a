#include "internal/genskills/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/registry/fake_host_test_util.h"

namespace molvek::genskills {
namespace {

using ::testing::HasSubstr;

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = mgr_.HandleConfigure(base::Background(), req("{\"backend\":\"local_dir\",\"root\":\"" + dir_.Path() + "\"}"));
    ASSERT_FALSE(r.Error.has_value());
  }
  static protocol::Request req(std::string params) {
    protocol::Request r;
    r.ID = "1";
    r.Params = base::RawJSON(std::move(params));
    return r;
  }
  std::string call(protocol::Response (Handler::*m)(const base::Context&, const protocol::Request&),
                   std::string params) {
    return *protocol::MarshalLine((h_.*m)(base::Background(), req(std::move(params))));
  }
  testutil::TempDir dir_;
  registry::testing::FakeRegistryHost host_{dir_.Path()};
  registry::Manager mgr_{&host_};
  Handler h_{&mgr_};
};

std::string err(int code, std::string_view message) {
  return base::Sprintf(R"({"id":"1","error":{"code":%d,"message":%s}})", code, *protocol::MarshalLine(std::string(message)));
}

TEST_F(HandlerTest, StrictParameters) {
  using H = Handler;
  const std::string all7 =
      "expected one of `name`, `description`, `body`, `references`, `generator`, `source_run`, `expected_version`";
  const std::string ok_write = R"("name":"ab","description":"d","body":"b","generator":"task-review")";
  struct Row {
    protocol::Response (H::*method)(const base::Context&, const protocol::Request&);
    std::string params;
    std::string want;  // the whole line, or a fragment of a success
  } rows[] = {
      {&H::HandleList, "", R"({"id":"1","result":{"skills":[]}})"},
      {&H::HandleList, " null ", R"({"id":"1","result":{"skills":[]}})"},
      {&H::HandleList, "{}", R"({"id":"1","result":{"skills":[]}})"},
      {&H::HandleList, "[]", R"({"id":"1","result":{"skills":[]}})"},
      {&H::HandleList, R"({"x":1})", err(-2, "unknown field `x`, there are no fields")},
      {&H::HandleList, "[1]", err(-2, "invalid length 1, expected fewer elements in array")},
      {&H::HandleList, "{", err(-2, "invalid JSON: unexpected end of JSON input")},
      {&H::HandleRead, "{}", err(-2, "missing field `name`")},
      {&H::HandleRead, R"({"name":5})", err(-2, "invalid type: integer `5`, expected a string")},
      {&H::HandleRead, "[]", err(-2, "invalid length 0, expected struct SkillsGeneratedNameParams with 1 element")},
      {&H::HandleRead, R"("ab")", err(-2, "invalid type: string \"ab\", expected struct SkillsGeneratedNameParams")},
      {&H::HandleRead, R"(["no-such"])", err(-2, "GENERATED_SKILL_NOT_FOUND: no-such")},
      {&H::HandleRead, R"({"name":"../x"})", err(-2, "GENERATED_SKILL_INVALID: invalid skill name: ../x")},
      {&H::HandleWrite, R"({"zz":1})", err(-2, "unknown field `zz`, " + all7)},
      {&H::HandleWrite, R"({"zz":1,"name":5})", err(-2, "invalid type: integer `5`, expected a string")},
      {&H::HandleWrite, R"({"zz":1})", err(-2, "unknown field `zz`, " + all7)},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":-1})",
       err(-2, "invalid value: integer `-1`, expected u32")},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":4294967296})",
       err(-2, "invalid value: integer `4294967296`, expected u32")},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":18446744073709551615})",
       err(-2, "invalid value: integer `18446744073709551615`, expected u32")},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":2.0})",
       err(-2, "invalid type: floating point `2`, expected u32")},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":1e2})",
       err(-2, "invalid type: floating point `100`, expected u32")},
      {&H::HandleWrite, "{" + ok_write + R"(,"expected_version":4294967295})", err(-2, "GENERATED_SKILL_NOT_FOUND: ab")},
      {&H::HandleWrite, "{" + ok_write + R"(,"references":null})", err(-2, "invalid type: null, expected a map")},
      {&H::HandleWrite, "{" + ok_write + R"(,"references":{"a.md":"x","b.md":3}})",
       err(-2, "invalid type: integer `3`, expected a string")},
      {&H::HandleWrite, "{" + ok_write + R"(,"references":[]})", err(-2, "invalid type: sequence, expected a map")},
      {&H::HandleWrite, R"({"name":true})", err(-2, "invalid type: boolean `true`, expected a string")},
      {&H::HandleWrite, R"({"name":"a\"b"})", err(-2, "missing field `description`")},
      {&H::HandleWrite, "{" + ok_write + R"(,"source_run":null,"expected_version":null})",
       R"({"id":"1","result":{"name":"ab","version":1,"action":"created"}})"},
      {&H::HandleDisable, R"({"name":"ab","expected_version":{}})", err(-2, "invalid type: map, expected u32")},
      {&H::HandleRollback, R"({"name":"ab"})", err(-2, "missing field `to_version`")},
      {&H::HandleRollback, R"(["ab"])", err(-2, "invalid length 1, expected struct SkillsGeneratedRollbackParams with 3 elements")},
      {&H::HandleRollback, R"(["ab",7,null])", err(-2, "GENERATED_SKILL_VERSION_NOT_FOUND: ab v7")},
      {&H::HandleWrite, "{" + ok_write + "}", err(-4, "GENERATED_SKILL_STALE: ab expected=none actual=1")},
  };
  for (const auto& r : rows) EXPECT_EQ(call(r.method, r.params), r.want) << r.params;
}

TEST_F(HandlerTest, ChangesAreAnnouncedAndKindsMapToCodes) {
  using H = Handler;
  auto notices = [&] {
    mgr_.Close();  // waits for the background notices
    int n = 0;
    for (const auto& c : host_.calls()) n += c.method == "registry.changed";
    return n;
  };
  EXPECT_EQ(call(&H::HandleWrite, R"({"name":"ab","description":"d","body":"b","generator":"task-review"})"),
            R"({"id":"1","result":{"name":"ab","version":1,"action":"created"}})");
  EXPECT_EQ(call(&H::HandleWrite,
                 R"({"name":"ab","description":"d","body":"b2","generator":"task-review","expected_version":1})"),
            R"({"id":"1","result":{"name":"ab","version":2,"action":"patched"}})");
  EXPECT_EQ(call(&H::HandleDisable, R"({"name":"ab"})"), R"({"id":"1","result":{"name":"ab","version":2,"changed":true}})");
  EXPECT_EQ(call(&H::HandleDisable, R"({"name":"ab"})"), R"({"id":"1","result":{"name":"ab","version":2,"changed":false}})");
  EXPECT_EQ(call(&H::HandleWrite, R"({"name":"ab","description":"d","body":"b","generator":"task-review"})"),
            err(-4, "GENERATED_SKILL_DISABLED: ab"));
  EXPECT_EQ(call(&H::HandleRollback, R"({"name":"ab","to_version":1})"),
            R"({"id":"1","result":{"name":"ab","version":3,"action":"restored"}})");
  EXPECT_THAT(call(&H::HandleList, ""), HasSubstr(R"("name":"ab","description":"d","version":3,"state":"active",)"
                                                  R"("generator":"task-review","source_run":null,)"));
  EXPECT_THAT(call(&H::HandleRead, R"({"name":"ab"})"),
              HasSubstr(R"("name":"ab","version":3,"state":"active","entry_markdown":"---\nname: ab\ndescription: d\n---\n\nb\n","references":{}})"));
  bool saw = false;
  EXPECT_EQ(notices(), 4);
  for (const auto& c : host_.calls()) {
    if (c.method == "registry.changed" && c.params == R"({"kind":"skill","name":"ab","generated":"rollback","version":3})") saw = true;
  }
  EXPECT_TRUE(saw);
}

TEST(HandlerNoBackendTest, ParametersFirstThenNotConfigured) {
  registry::Manager mgr(nullptr);
  Handler h(&mgr);
  protocol::Request r;
  r.ID = "1";
  r.Params = base::RawJSON(R"({"x":1})");
  EXPECT_EQ(*protocol::MarshalLine(h.HandleList(base::Background(), r)),
            err(-2, "unknown field `x`, there are no fields"));
  r.Params = base::RawJSON("{}");
  EXPECT_EQ(*protocol::MarshalLine(h.HandleList(base::Background(), r)), err(-3, "REGISTRY_ENGINE_NOT_CONFIGURED"));
}

TEST(HandlerStoreFailureTest, AStoreFailureAnswersMinusThree) {
  testutil::TempDir dir;
  registry::testing::FakeRegistryHost host(dir.Path());
  host.script = [](const std::string& method) -> std::optional<session::HostCallResult> {
    if (method == "registry.store.list_dirs") return session::HostCallResult{.Text = "disk on fire", .Failed = true};
    return std::nullopt;
  };
  registry::Manager mgr(&host);
  protocol::Request c;
  c.ID = "1";
  c.Params = base::RawJSON(R"({"backend":"host","root":"~/Registry"})");
  ASSERT_FALSE(mgr.HandleConfigure(base::Background(), c).Error.has_value());
  Handler h(&mgr);
  c.Params = base::RawJSON("{}");
  EXPECT_THAT(*protocol::MarshalLine(h.HandleList(base::Background(), c)),
              HasSubstr(R"({"id":"1","error":{"code":-3,"message":"GENERATED_SKILL_STORE_FAILED: )"));
}

}  // namespace
}  // namespace molvek::genskills
