#include "internal/hooks/provider_overrides.h"

#include <gtest/gtest.h>

#include "internal/legacycodec/value.h"

namespace molvek::hooks {
namespace {

legacycodec::Object Params(std::string_view json) {
  auto v = legacycodec::Parse(json);
  EXPECT_TRUE(v) << json;
  const legacycodec::Object* o = v->AsObject();
  EXPECT_NE(o, nullptr) << json;
  return o ? *o : legacycodec::Object();
}

constexpr std::string_view kUUID = "3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b";

TEST(AttributionHeadersTest, FiltersAndNormalisesNames) {
  struct Case {
    std::string params;
    std::optional<HeaderMap> want;
    std::string_view err;
  };
  const std::string cap_ok =
      std::string(R"({"default_headers":{"X-Molvek-Capability-Type":"agent","x-molvek-capability-id":"{)") +
      std::string(kUUID) + R"(}","x-molvek-capability-version":"3"}})";
  const Case cases[] = {
      {R"({})", std::nullopt, ""},
      {R"({"default_headers":null})", std::nullopt, "params.default_headers must be an object"},
      {R"({"default_headers":"x"})", std::nullopt, "params.default_headers must be an object"},
      {R"({"default_headers":{}})", std::nullopt, ""},
      {R"({"default_headers":{"X-Molvek-Source":"  desk  ","other":"x","x-molvek-feature":7}})",
       HeaderMap{{"x-molvek-source", "desk"}}, ""},
      {R"({"default_headers":{"x-molvek-channel":"a\nb","x-molvek-turn-id":"a\tb","x-molvek-agent-id":"  "}})",
       HeaderMap{{"x-molvek-turn-id", "a\tb"}}, ""},
      {cap_ok,
       HeaderMap{{"x-molvek-capability-id", "{" + std::string(kUUID) + "}"},
                 {"x-molvek-capability-type", "agent"},
                 {"x-molvek-capability-version", "3"}},
       ""},
      // Case matters for the type; a blocker present even when empty withholds them.
      {std::string(R"({"default_headers":{"x-molvek-capability-type":"Agent","x-molvek-capability-id":")") +
           std::string(kUUID) + R"("}})",
       std::nullopt, ""},
      {std::string(
           R"({"default_headers":{"x-molvek-capability-type":"agent","x-molvek-capability-key":"","x-molvek-capability-id":")") +
           std::string(kUUID) + R"("}})",
       std::nullopt, ""},
      {R"({"default_headers":{"x-molvek-capability-type":"agent","x-molvek-capability-id":"not-a-uuid"}})",
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = AttributionHeaders(Params(c.params));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AttributionHeadersTest, UUIDForms) {
  EXPECT_TRUE(isUUID(kUUID));
  EXPECT_TRUE(isUUID("3f2b7a8e0c1d4e5f9a6b7c8d9e0f1a2b"));
  EXPECT_TRUE(isUUID("urn:uuid:3F2B7A8E-0C1D-4E5F-9A6B-7C8D9E0F1A2B"));
  EXPECT_TRUE(isUUID("{3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2b}"));
  EXPECT_FALSE(isUUID("3f2b7a8e-0c1d4e5f-9a6b-7c8d9e0f1a2b-"));
  EXPECT_FALSE(isUUID("3f2b7a8e-0c1d-4e5f-9a6b-7c8d9e0f1a2g"));
  EXPECT_FALSE(isUUID(""));
}

TEST(InferenceOverridesTest, ValidatesAndKeepsTemperatureAndProtocol) {
  struct Case {
    std::string_view params;
    std::optional<double> temperature;
    std::string_view protocol;
    std::string_view err;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, "", ""},
      {R"({"inference":{"temperature":0.2,"api_protocol":"responses","unknown":1}})", 0.2, "responses", ""},
      {R"({"inference":{"temperature":2,"top_p":1,"reasoning_effort":"xhigh","api_protocol":null}})", 2.0, "", ""},
      {R"({"inference":{"api_protocol":{"auto":null},"built_in_tools":["web_search"],"namespace_tools":null}})",
       std::nullopt, "auto", ""},
      {R"({"inference":{"temperature":2.5}})", std::nullopt, "",
       "params.inference.temperature must be between 0 and 2"},
      {R"({"inference":{"top_p":-0.1}})", std::nullopt, "", "params.inference.top_p must be between 0 and 1"},
      {R"({"inference":{"reasoning_effort":"HIGH"}})", std::nullopt, "",
       "params.inference.reasoning_effort must be none, minimal, low, medium, high, xhigh, or max"},
      {R"({"inference":null})", std::nullopt, "",
       "params.inference is invalid: invalid type: null, expected struct InferenceConfig"},
      {R"({"inference":{"api_protocol":"Responses"}})", std::nullopt, "",
       "params.inference is invalid: unknown variant `Responses`, expected one of `chat_completions`, `responses`, "
       "`auto`"},
      {R"({"inference":{"temperature":"hot"}})", std::nullopt, "",
       "params.inference is invalid: invalid type: string \"hot\", expected f64"},
      {R"({"inference":{"omit_store":null}})", std::nullopt, "",
       "params.inference is invalid: invalid type: null, expected a boolean"},
      {R"({"inference":{"temperature":1e400}})", std::nullopt, "", "params.inference is invalid: number out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = InferenceOverrides(Params(c.params));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Temperature, c.temperature);
    EXPECT_EQ(got->APIProtocol, c.protocol);
  }
}

}  // namespace
}  // namespace molvek::hooks
