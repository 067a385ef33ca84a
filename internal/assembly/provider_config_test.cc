/*
 * Checks how run parameters resolve to provider settings, using one table of JSON inputs with
 * either the expected settings or the exact error text. Each case is decoded from JSON first, so
 * the wire decoding is exercised along with the resolution. Two temporary data folders, one with a
 * default model and one without, are shared by the cases and decide what the model fallback finds.
 */
#include "internal/assembly/provider_config.h"

#include <gtest/gtest.h>

#include "internal/piiredact/redactor.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

// The defaults describe settings nobody touched, so a case names only the fields it expects to
// differ. The others are still compared, which catches values that appear unasked.
struct Want {
  std::string model;
  std::string protocol;
  int max_tokens = 0;
  std::optional<double> temperature;
  std::map<std::string, std::string> headers;
  // "unset", "off", "placeholder" (on, no mode), "pseudonymize"
  std::string pii = "unset";
};

// Reduces the pointer, the flag and the optional mode to one word that can be compared and
// printed. An enabled config without a mode and one with an explicit placeholder mode give
// different words, so a mode filled in by the decoder would fail the "placeholder" case.
std::string PIIState(const provider::Config& c) {
  if (!c.PII) return "unset";
  if (!c.PII->Enabled) return "off";
  if (!c.PII->Mode) return "placeholder";
  return *c.PII->Mode == piiredact::ModePseudonymize ? "pseudonymize" : "placeholder-explicit";
}

TEST(RunProviderConfigTest, ResolutionTable) {
  testutil::TempDir with_default;
  // The model is padded with spaces so that the first case, which expects "cfg-model", proves the
  // trim.
  with_default.WriteFile("config.toml", "[defaults]\nprovider = \"\"\nmodel = \"  cfg-model  \"\n");
  testutil::TempDir empty_dir;  // Load writes the template: no default model

  // A filled err marks a case that must fail, and its want is then ignored. The folder is held by
  // pointer, so both TempDir objects have to outlive the table.
  struct Case {
    std::string name;
    std::string params;
    bool stateless = false;
    const testutil::TempDir* dir = nullptr;
    Want want;
    std::string err;
  };
  // The cases pin down precedence by giving the same setting in several places. For temperature,
  // the provider says 0.7, the flat member 0.9 and inference 0.2: the flat value is passed over
  // because the provider has one, then inference replaces 0.7, giving 0.2. In the same case
  // "chat_completions" becomes "openai_completions". The hosted cases come as a pair: a valid
  // inference leaves protocol "x" and no temperature, while a temperature of 3 is refused.
  const Case cases[] = {
      {"provider object wins over flat keys; flat model ignored, configured default trimmed",
       R"({"provider":{"base_url":"http://p"},"model":"flat","base_url":"http://flat"})",
       false,
       &with_default,
       {.model = "cfg-model"}},
      {"stateless has no configured fallback",
       R"({"provider":{"base_url":"http://p"},"model":"flat"})",
       true,
       &with_default,
       {},
       "missing provider.model"},
      {"no default model configured", R"({"base_url":"x"})", false, &empty_dir, {}, "missing provider.model"},
      {"a blank model is missing", R"({"model":"   "})", false, &empty_dir, {}, "missing provider.model"},
      {"request model kept untrimmed", R"({"model":" m "})", false, &empty_dir, {.model = " m "}},
      {"provider_type stands in for an empty api_protocol",
       R"({"model":"m","provider_type":"anthropic_messages"})",
       false,
       &empty_dir,
       {.model = "m", .protocol = "anthropic_messages"}},
      {"max_tokens fills a zero",
       R"({"provider":{"model":"m","max_tokens":0},"max_tokens":2048})",
       false,
       &empty_dir,
       {.model = "m", .max_tokens = 2048}},
      {"negative max_tokens ignored",
       R"({"provider":{"model":"m"},"max_tokens":-5})",
       false,
       &empty_dir,
       {.model = "m"}},
      {"inference temperature beats both",
       R"({"provider":{"model":"m","temperature":0.7},"temperature":0.9,
         "inference":{"temperature":0.2,"api_protocol":"chat_completions"}})",
       false,
       &empty_dir,
       {.model = "m", .protocol = "openai_completions", .temperature = 0.2}},
      {"flat temperature fills an absent one",
       R"({"provider":{"model":"m"},"temperature":0.9})",
       false,
       &empty_dir,
       {.model = "m", .temperature = 0.9}},
      {"hosted provider: inference validated, not applied; pii off",
       R"({"hosted_provider":{"model":"m","api_protocol":"x"},"inference":{"temperature":0.2,"api_protocol":"auto"},
         "default_headers":{"x-molvek-source":"a"}})",
       false,
       &empty_dir,
       {.model = "m", .protocol = "x", .pii = "off"}},
      {"hosted provider still refuses invalid inference",
       R"({"hosted_provider":{"model":"m"},"inference":{"temperature":3}})",
       false,
       &empty_dir,
       {},
       "params.inference.temperature must be between 0 and 2"},
      {"attribution header beats an equal lower-case name only",
       R"({"model":"m","headers":{"x-molvek-source":"old","X-Molvek-Source":"kept"},
         "default_headers":{"X-MOLVEK-SOURCE":" new "}})",
       false,
       &empty_dir,
       {.model = "m", .headers = {{"X-Molvek-Source", "kept"}, {"x-molvek-source", "new"}}}},
      {"null default_headers refused",
       R"({"model":"m","default_headers":null})",
       false,
       &empty_dir,
       {},
       "params.default_headers must be an object"},
      {"pii null ignored", R"({"model":"m","pii":null})", false, &empty_dir, {.model = "m"}},
      {"pii enabled alone is placeholder mode",
       R"({"model":"m","pii":{"enabled":true}})",
       false,
       &empty_dir,
       {.model = "m", .pii = "placeholder"}},
      {"pii pseudonymize",
       R"({"model":"m","pii":{"enabled":true,"mode":"pseudonymize"}})",
       false,
       &empty_dir,
       {.model = "m", .pii = "pseudonymize"}},
      {"pii unknown mode",
       R"({"model":"m","pii":{"enabled":true,"mode":"mask"}})",
       false,
       &empty_dir,
       {},
       "params.pii.mode must be placeholder or pseudonymize"},
      {"pii of the wrong type",
       R"({"model":"m","pii":{"enabled":"yes"}})",
       false,
       &empty_dir,
       {},
       "params.pii is invalid: field enabled: expected a boolean, got a string"},
  };
  for (const Case& c : cases) {
    // Adds the case name to failure messages, since all cases report from the same lines.
    SCOPED_TRACE(c.name);
    auto wire = DecodeRunRequestWire(c.params);
    // A fatal assertion leaves the whole test, so a case that fails here keeps the later ones from
    // running; the EXPECT checks below let the loop go on.
    ASSERT_TRUE(wire) << wire.error().Message();
    auto got = ResolveProviderConfigFromWire(*wire, c.stateless, c.dir->Path());
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      // Compared in full, so rewording an error message in the resolver or in the hooks it calls
      // means changing the table too.
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Model, c.want.model);
    EXPECT_EQ(got->APIProtocol, c.want.protocol);
    EXPECT_EQ(got->MaxTokens, c.want.max_tokens);
    // Both sides are optional: an unset want matches only an unset result, so a temperature of 0
    // would not pass for none.
    EXPECT_EQ(got->Temperature, c.want.temperature);
    // Compares the whole map, so a header that was lost, added or merged across letter case shows
    // up.
    EXPECT_EQ(got->Headers, c.want.headers);
    EXPECT_EQ(PIIState(*got), c.want.pii);
    // Holds for each successful case, including the one with `hosted_provider`: choosing that
    // object does not set the Hosted flag.
    EXPECT_FALSE(got->Hosted);
  }
}

}  // namespace
}  // namespace molvek::assembly
