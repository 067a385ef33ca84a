/*
 * Pins down the text form of the job file from both sides: what encodeJobs writes byte for byte,
 * and what decodeJobs accepts or refuses, down to the wording and position of its messages. The
 * tests start from a small valid job or its JSON text and alter a few values. The last test covers
 * the values derived from a job and the check on file names, which involve no file text.
 */
#include "internal/cron/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"

namespace molvek::cron {
namespace {

// Sets the seven values that are neither optional nor the error count, so the output holds no
// optional key until a test adds one.
Job minimal() {
  Job j;
  j.ID = "cron_1";
  j.Name = "n";
  j.Prompt = "p";
  j.Schedule = "0 9 * * *";
  j.Enabled = true;
  j.CreatedAt = "2026-01-02T03:04:05+00:00";
  j.UpdatedAt = j.CreatedAt;
  return j;
}

TEST(JobFile, WritesTheFileForm) {
  EXPECT_EQ(encodeJobs({}), "[]");
  EXPECT_EQ(encodeJobs({minimal()}),
            "[\n  {\n    \"id\": \"cron_1\",\n    \"name\": \"n\",\n    \"prompt\": \"p\",\n    \"schedule\": \"0 9 * * *\",\n"
            "    \"enabled\": true,\n    \"created_at\": \"2026-01-02T03:04:05+00:00\",\n"
            "    \"updated_at\": \"2026-01-02T03:04:05+00:00\",\n    \"consecutive_errors\": 0\n  }\n]");
  Job full = minimal();
  // Present but empty differs from absent: this bot_id must be written as "", while the unset
  // agent_id gets no line at all.
  full.BotID = "";
  full.Delivery = DeliveryTarget{"feishu", "c1", std::nullopt};
  full.Prompt = "a\"\\\b\t\n\f\r\x01/\x7f\xc3\xa9";
  full.LastRunOK = false;
  full.ConsecutiveErrors = 4294967295u;
  full.LegacyImportKey = "k";
  const std::string text = encodeJobs({full, minimal()});
  EXPECT_THAT(text, testing::HasSubstr("\"prompt\": \"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001/\x7f\xc3\xa9\""));
  EXPECT_THAT(text, testing::HasSubstr(
                        "\"bot_id\": \"\",\n    \"delivery\": {\n      \"channel\": \"feishu\",\n      \"chat_id\": \"c1\"\n    },"));
  // Reading the written file gives the same jobs and the same bytes back.
  auto back = decodeJobs(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, (std::vector<Job>{full, minimal()}));
  EXPECT_EQ(encodeJobs(*back), text);
}

// JSON.stringify with an indent of 2 acts as an independent judge of the format, so the test needs
// a node program. The prompt carries U+2028 and a closing script tag, which some JSON writers
// escape and which must stay raw here.
TEST(JobFile, NodeWritesTheSameBytes) {
  Job j = minimal();
  j.Prompt = "line\nquote\" tab\t \xe4\xbd\xa0\xe5\xa5\xbd \xe2\x80\xa8 </script>";
  j.Delivery = DeliveryTarget{"slack", std::nullopt, "t"};
  j.LastRunAt = "2026-01-02T03:04:05.5+00:00";
  const std::string text = encodeJobs({j, minimal()});
  auto out = base::RunCommand(base::Background(),
                              {.argv = {"node", "-e",
                                        "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>"
                                        "process.stdout.write(JSON.stringify(JSON.parse(s),null,2)))"}},
                              1 << 20, text);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->out, text);
}

TEST(JobFile, ReadErrors) {
  const std::string ok =
      R"({"id":"a","name":"n","prompt":"p","schedule":"s","enabled":true,"created_at":"c","updated_at":"u")";
  // Positions name the last character of the failing element, not its start. The shared text is 97
  // characters long, so in the third case 101 columns precede the 7 at column 102. A wrong type or
  // value inside a job carries no position, but a missing field does, even one of the nested
  // delivery: column 113 is the brace that closes the whole job.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"a\":1}", "invalid type: map, expected a sequence at line 1 column 7"},
      {"[\"x\"]", "invalid type: string \"x\", expected struct CronJob at line 1 column 4"},
      {"[" + ok + "}, 7]", "invalid type: integer `7`, expected struct CronJob at line 1 column 102"},
      {"[\n  {\"id\":\"a\"\n  }\n]", "missing field `name` at line 3 column 3"},
      {"[" + ok + ",\"consecutive_errors\":1.0}]",
       "invalid type: floating point `1.0`, expected u32"},
      {"[" + ok + ",\"consecutive_errors\":-1}]", "invalid value: integer `-1`, expected u32"},
      {"[" + ok + ",\"consecutive_errors\":4294967296}]", "invalid value: integer `4294967296`, expected u32"},
      {"[" + ok + ",\"enabled\":1}]", "invalid type: integer `1`, expected a boolean"},
      {"[" + ok + ",\"delivery\":\"x\"}]", "invalid type: string \"x\", expected struct DeliveryTarget"},
      {"[" + ok + ",\"delivery\":{}}]", "missing field `channel` at line 1 column 113"},
      // A type error of a present key wins over a missing one; byte order among present keys.
      {R"([{"name":5,"enabled":"x"}])", "invalid type: string \"x\", expected a boolean"},
      {R"([{"id":"a","name":"n","prompt":"p","schedule":"s"}])", "missing field `enabled` at line 1 column 50"},
      {"[1,", "unexpected EOF"},
      {"", "EOF"},
  };
  // Text cut short is reported before its elements are judged: "[1," gives unexpected EOF, not a
  // type error for the 1.
  for (const Case& c : cases) {
    auto r = decodeJobs(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.want) << c.text;
  }
}

TEST(JobFile, ReadsWhatItMay) {
  const std::string ok =
      R"({"id":"a","name":"n","prompt":"p","schedule":"s","enabled":true,"created_at":"c","updated_at":"u")";
  // Null reads as absent, an empty string stays a present value, the unknown key x is skipped and
  // text after the closing bracket is ignored.
  auto r = decodeJobs("[" + ok + R"(,"bot_id":null,"agent_id":"","consecutive_errors":4294967295,"x":1}] trailing)");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].BotID);
  EXPECT_EQ((*r)[0].AgentID, "");
  EXPECT_EQ((*r)[0].ConsecutiveErrors, 4294967295u);
  EXPECT_TRUE(decodeJobs("[]")->empty());
  // An element may be positional; only consecutive_errors may be left off its end.
  auto pos = decodeJobs(R"([["a","n","p","s",true,null,null,null,null,null,null,null,"c","u"]])");
  // Fourteen values reach only as far as updated_at, the 14th of 25 fields; column 66 is the
  // bracket closing the row.
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Message(), "invalid length 14, expected struct CronJob with 25 elements at line 1 column 66");
}

TEST(JobFile, DerivedValuesAndNames) {
  Job j = minimal();
  j.SessionMode = "bot_main";
  EXPECT_EQ(j.EffectiveSessionMode(), "isolated");
  j.AgentID = " a ";
  EXPECT_EQ(j.EffectiveBotID(), "a");
  j.SessionMode = " bot_main ";
  EXPECT_EQ(j.EffectiveSessionMode(), "bot_main");
  j.SessionMode.reset();
  // With a bot but no stored mode the answer is isolated, although DefaultSessionModeFor gives
  // bot_scheduled for the same ids.
  EXPECT_EQ(j.EffectiveSessionMode(), "isolated");
  EXPECT_EQ(DefaultSessionModeFor(std::string("  "), std::nullopt), "isolated");
  EXPECT_EQ(DefaultSessionModeFor(std::nullopt, std::string("x")), "bot_scheduled");
  // The bytes c2 85 are U+0085, a control character outside ASCII, so testing single bytes for
  // ASCII controls would miss it; é, also two bytes, must pass.
  for (std::string_view bad : {"", ".", "..", "a/b", "a\\b", "a\tb", "a\x7f", "a\xc2\x85", "../cron-jobs.json"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  for (std::string_view good : {".desktop-import-done", "cron-jobs.json", "...", "\xc3\xa9"}) EXPECT_TRUE(ValidName(good));
}

}  // namespace
}  // namespace molvek::cron
