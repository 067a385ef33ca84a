/*
 * Checks the tool search from the query to the answered bytes. Most tests send raw JSON input
 * through Search, and Ranking reads the answer back as name:score strings, so order and points are
 * compared together. Others compare the answer text byte for byte or call the steps of a search
 * directly. The entries are built in the test or come from a JSON fixture, and the expected names
 * and scores depend on that fixture's contents.
 */
#include "internal/tools/tool_search.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/tools/legacy_compat.h"

namespace molvek::tools {
namespace {

// A fixture that cannot be read or decoded fails the running test but still gives an empty list,
// so the caller goes on without touching a missing value.
std::vector<DeferredToolEntry> Fixture() {
  auto text = base::ReadFile(std::string(MOLVEK_TESTDATA_DIR) + "/deferred_tools.json", 1 << 20);
  EXPECT_TRUE(text) << text.error().Message();
  auto entries = base::FromJSON<std::vector<DeferredToolEntry>>(text.value_or("[]"));
  EXPECT_TRUE(entries) << entries.error().Message();
  return entries.value_or(std::vector<DeferredToolEntry>{});
}

// The input is passed as raw text, so a test can send malformed JSON, a bare null or no query at
// all.
ExecuteResult Search(ToolSearchTool& tool, std::string_view input) {
  return tool.Execute(base::Background(), ToolCall{.ID = "c", .Name = "tool_search", .Input = base::RawJSON(input)});
}

// name:score of each match, in order.
std::vector<std::string> Ranking(ToolSearchTool& tool, std::string_view query) {
  const std::string input = "{\"query\":" + base::QuoteJSON(query) + "}";
  const ExecuteResult r = Search(tool, input);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.result.Outcome.Kind, "success") << AsText(r.result);
  auto doc = DecodeJSONValue(AsText(r.result));
  EXPECT_TRUE(doc);
  std::vector<std::string> out;
  // The failed decoding is already recorded; without this return the loop would dereference an
  // empty result.
  if (!doc) return out;
  for (const JSONValue& m : *doc->AsMap()->at("matches").AsList()) {
    const JSONMap& match = *m.AsMap();
    out.push_back(*match.at("name").AsString() + ":" + match.at("score").AsNumberText()->text);
  }
  // total counts the matches listed after the limit is applied, not the entries that qualified.
  EXPECT_EQ(doc->AsMap()->at("total").AsNumberText()->text, std::to_string(out.size()));
  return out;
}

using Names = std::vector<std::string>;

// Points add up over the terms: for send，email！ the term email gives send_email 3 + 2 + 1 and the
// term send gives 3 + 2, together 11. email_search does not match send, so it is left out although
// it scores 4 for email alone.
TEST(ToolSearchTest, RanksTheFixtureInBothLanguages) {
  ToolSearchTool tool(Fixture());
  struct Case {
    std::string_view query;
    Names want;
  };
  const Case cases[] = {
      // Name 3, description 2, tags 1 (once however many tags hold the term).
      {"email", {"send_email:6", "email_search:4"}},
      {"  EMAIL Email ", {"send_email:6", "email_search:4"}},
      // Equal scores come out in name order, whatever the fixture's order.
      {"browser", {"browser_navigate:6", "browser_snapshot:6"}},
      // Every keyword must match in the first pass.
      {"send，email！", {"send_email:11"}},
      {"schedule reminder", {"cron_create:6", "cron_list:5"}},
      // No entry has all four: the keywords that are not stop words must match twice.
      {"please send an email", {"send_email:11"}},
      // Pass 1 finds nothing for the Han keyword; its pairs 帮我 我设 设置 置提 提醒 match three
      // terms of cron_create through its tags (1 point each) and only one of cron_list.
      {"帮我设置提醒", {"cron_create:3"}},
      {"打开浏览器吧", {"browser_navigate:3", "browser_snapshot:2"}},
      // No entry holds two of 邮件 件提 提醒 醒事 事项: one matching term is enough.
      {"邮件提醒事项", {"cron_create:1", "cron_list:1", "email_search:1", "send_email:1"}},
      {"定时", {"cron_create:1"}},
      // Three Han characters are never split into pairs.
      {"提醒事", {}},
      {"teleport", {}},
      {"??", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ranking(tool, c.query), c.want) << c.query;
}

TEST(ToolSearchTest, ExactResponseInBothWireForms) {
  auto tool = NewToolSearchTool(Fixture());
  // The blanks around the query are trimmed in the answer, and the limit of 1 cuts off
  // email_search, which matches too.
  const ExecuteResult plain = Search(*tool, R"({"query":" email ","limit":1})");
  // This form escapes angle brackets in the schema and writes an empty guideline list as []
  // instead of leaving it out.
  EXPECT_EQ(AsText(plain.result),
            R"({"query":"email","limit":1,"total":1,"matches":[{"name":"send_email","description":"Send an email message to recipients.","input_schema":{"properties":{"to":{"description":"\u003caddr\u003e","type":"string"}},"type":"object"},"prompt_snippet":"Send mail.","prompt_guidelines":[],"score":6}]})");

  // WithLegacyWire gives a second tool; the first keeps its own wire form, as the last search on
  // it below shows.
  auto legacy = tool->WithLegacyWire(true);
  EXPECT_TRUE(legacy->legacy_wire());
  const ExecuteResult old = Search(*legacy, R"({"query":"email","limit":1})");
  EXPECT_EQ(AsText(old.result),
            R"({"limit":1,"matches":[{"description":"Send an email message to recipients.","input_schema":{"properties":{"to":{"description":"<addr>","type":"string"}},"type":"object"},"name":"send_email","prompt_guidelines":[],"prompt_snippet":"Send mail.","score":6}],"query":"email","total":1})");

  // A query without matches still answers an object with an empty list, and a missing limit is
  // reported as the default of 10.
  const ExecuteResult none = Search(*legacy, R"({"query":"??"})");
  EXPECT_EQ(AsText(none.result), R"({"limit":10,"matches":[],"query":"??","total":0})");
  const ExecuteResult guided = Search(*tool, R"({"query":"cron_create"})");
  EXPECT_NE(AsText(guided.result).find(R"("prompt_snippet":null,"prompt_guidelines":["Use for reminders.","Confirm the time."])"),
            std::string::npos);
}

// The lower-cased texts are made by the first search: searches that start at once, on the tool
// and on a copy sharing its entries, rank alike.
TEST(ToolSearchTest, FirstSearchesAtOnceRankAlike) {
  // The tool is new, so no earlier search has made the shared texts.
  auto tool = NewToolSearchTool(Fixture());
  auto legacy = tool->WithLegacyWire(true);
  // Sized before the threads start: each thread writes its own element, and the vector must not
  // grow and move them meanwhile.
  std::vector<Names> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ToolSearchTool& t = i % 2 == 0 ? *tool : *legacy;
    // t binds to the tool and g to the element, not to the loop's variables, so both captures stay
    // valid after the round ends.
    threads.emplace_back([&t, &g = got[i]] { g = Ranking(t, "email"); });
  }
  // The results may be read once their writers are joined, not earlier.
  for (auto& t : threads) t.join();
  for (const Names& g : got) EXPECT_EQ(g, (Names{"send_email:6", "email_search:4"}));
}

TEST(ToolSearchTest, LimitIsClamped) {
  std::vector<DeferredToolEntry> many;
  // Counting from 1000 gives each number four digits, so name order is number order; without that,
  // tool_10 would sort before tool_2. The 120 entries exceed the largest limit of 100, which makes
  // the cap visible.
  for (int i = 0; i < 120; ++i) many.push_back(DeferredToolEntry{.Name = "tool_" + std::to_string(1000 + i)});
  ToolSearchTool tool(std::move(many));
  struct Case {
    std::string_view input;
    std::string limit;
    std::size_t total;
  };
  // A null limit counts as a missing one and gives 10; 0 and -5 are raised to 1, and 500 is
  // lowered to 100.
  const Case cases[] = {
      {R"({"query":"tool"})", "10", 10},
      {R"({"query":"tool","limit":null})", "10", 10},
      {R"({"query":"tool","limit":0})", "1", 1},
      {R"({"query":"tool","limit":-5})", "1", 1},
      {R"({"query":"tool","limit":500})", "100", 100},
      {R"({"query":"tool","limit":37})", "37", 37},
  };
  for (const Case& c : cases) {
    auto doc = DecodeJSONValue(AsText(Search(tool, c.input).result));
    ASSERT_TRUE(doc) << c.input;
    // The answer reports the limit in use, not the one asked for: 500 reads back as 100.
    EXPECT_EQ(doc->AsMap()->at("limit").AsNumberText()->text, c.limit) << c.input;
    EXPECT_EQ(doc->AsMap()->at("matches").AsList()->size(), c.total) << c.input;
  }
  // Ties in name order: the first ten names.
  auto doc = DecodeJSONValue(AsText(Search(tool, R"({"query":"tool","limit":2})").result));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->AsMap()->at("matches").AsList()->at(1).AsMap()->at("name").AsString(), "tool_1001");
}

TEST(ToolSearchTest, InputFaults) {
  // No entries are needed, since bad input is answered as a failure even with nothing to search.
  ToolSearchTool tool({});
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // The escapes inside these raw strings are JSON's: the blank query decodes to a space, a tab and
  // an ideographic space, which counts as white space too.
  const Case cases[] = {
      {"{}", "Missing required parameter: query"},
      {"null", "Missing required parameter: query"},
      {R"({"query":null})", "Missing required parameter: query"},
      {R"({"query":" \t\u3000"})", "Parameter `query` must not be empty or whitespace-only"},
      {R"({"query":5})", "Invalid parameters: "},
      {R"({"query":"x","limit":1.5})", "Invalid parameters: "},
      {"{", "Invalid parameters: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    const ExecuteResult r = Search(tool, c.input);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.result.Outcome.Kind, "tool_failure");
    // Compared as a prefix, because some cases leave open what the decoder says after the colon.
    EXPECT_EQ(AsText(r.result).substr(0, c.want.size()), c.want) << c.input << ": " << AsText(r.result);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call. Unlike bad input, a cancelled call sets the error as well as the
  // failed result.
  cancel();
  const ExecuteResult aborted = tool.Execute(ctx, ToolCall{.Input = base::RawJSON(R"({"query":"x"})")});
  EXPECT_EQ(AsText(aborted.result), "Aborted");
  EXPECT_EQ(aborted.result.Outcome.Kind, "tool_failure");
  ASSERT_TRUE(aborted.error.has_value());
  EXPECT_TRUE(base::Is(*aborted.error, base::ErrCanceled()));
}

TEST(ToolSearchTest, Spec) {
  const ToolSpec spec = ToolSearchTool({}).Spec();
  EXPECT_EQ(spec.Name, "tool_search");
  EXPECT_EQ(spec.SideEffect, "read_only");
  // The search must not be deferred, or it would itself have to be found by a search.
  EXPECT_FALSE(spec.Deferred);
  EXPECT_FALSE(spec.Write);
  // 57 is the length of the expected start, so the two must change together.
  EXPECT_EQ(spec.InputSchema.view().substr(0, 57), R"({"type":"object","properties":{"limit":{"type":"integer",)");
  EXPECT_TRUE(base::ValidJSON(spec.InputSchema.view()));
  EXPECT_TRUE(spec.Description.starts_with("If a tool is already visible"));
}

TEST(ToolSearchTest, Steps) {
  // A hyphen does not separate, and neither do the dot, underscore, # and & below.
  EXPECT_EQ(TokenizeSearchQuery("Send-Email"), Names{"send-email"});
  EXPECT_EQ(TokenizeSearchQuery("send, email！"), (Names{"send", "email"}));
  EXPECT_EQ(TokenizeSearchQuery("Email email"), Names{"email"});
  EXPECT_EQ(TokenizeSearchQuery("a.b_c#d&e"), Names{"a.b_c#d&e"});
  // CJK brackets and punctuation separate as blanks do, and neighbouring separators leave no empty
  // keyword between them.
  EXPECT_EQ(TokenizeSearchQuery("【提醒】、《会议》（日程）"), (Names{"提醒", "会议", "日程"}));
  // The no-break space separates as well. É is lower-cased, while ß stays as it is and does not
  // become ss.
  EXPECT_EQ(TokenizeSearchQuery("ÉCOLE\u00a0Straße"), (Names{"école", "straße"}));
  EXPECT_TRUE(IsPureHan("设置提醒"));
  EXPECT_FALSE(IsPureHan("设置a"));
  EXPECT_FALSE(IsPureHan(""));
  // Six characters give five overlapping pairs.
  EXPECT_EQ(CJKBigrams({"帮我设置提醒"}), (Names{"帮我", "我设", "设置", "置提", "提醒"}));
  // Three Han characters stay whole, the repeat is dropped and the stop word disappears.
  EXPECT_EQ(CJKBigrams({"提醒事", "the", "提醒事", "email"}), (Names{"提醒事", "email"}));
  // Stop words never become terms, also as pairs.
  EXPECT_EQ(CJKBigrams({"想要想要"}), (Names{"要想"}));

  // A term in the name of one entry and a tag of another: 3 and 1; several tags: 1.
  const DeferredToolEntry named{.Name = "alpha_chrome", .Description = "x"};
  // chrom is part of three tags here and still scores 1. The capital in the first tag does not
  // matter, because texts are lower-cased before they are compared.
  const DeferredToolEntry tagged{.Name = "beta", .Tags = {"Chrome", "chrome browser", "chromium"}};
  EXPECT_EQ(ScoreDeferredEntry(named, {"chrom"}, 1).score, 3);
  EXPECT_EQ(ScoreDeferredEntry(tagged, {"chrom"}, 1).score, 1);
  EXPECT_FALSE(ScoreDeferredEntry(tagged, {}, 1).qualifies);
  EXPECT_FALSE(ScoreDeferredEntry(tagged, {"chrom"}, 0).qualifies);
  EXPECT_FALSE(ScoreDeferredEntry(tagged, {"chrom", "zzz"}, 2).qualifies);
}

TEST(DeferredEntryTest, FromSpecAndJSON) {
  // Write, SideEffect and Deferred have no field in the entry, so they are not carried over.
  const ToolSpec spec{.Name = "n", .Description = "d", .InputSchema = base::RawJSON(" null "), .Write = true,
                      .SideEffect = "write", .Deferred = true, .Tags = {"t"}, .PromptSnippet = "s"};
  const DeferredToolEntry e = DeferredEntryFromSpec(spec);
  // A schema that is just null, blanks included, becomes the schema of an object without
  // properties.
  EXPECT_EQ(e.InputSchema, R"({"type":"object","properties":{}})");
  EXPECT_EQ(e.Tags, Names{"t"});
  EXPECT_TRUE(e.PromptGuidelines.empty());
  auto json = base::ToJSON(e);
  ASSERT_TRUE(json);
  // The entry's own encoding leaves out the empty guidelines, where a search answer writes a value
  // for them.
  EXPECT_EQ(*json, R"({"name":"n","description":"d","tags":["t"],"input_schema":{"type":"object","properties":{}},"prompt_snippet":"s"})");
  EXPECT_EQ(DeferredEntryFromSpec(ToolSpec{.InputSchema = base::RawJSON(R"({"b":1, "a":2})")}).InputSchema,
            R"({"a":2,"b":1})");
}

TEST(ParseDiscoveredToolNamesTest, Table) {
  struct Case {
    std::string_view text;
    Names want;
  };
  // Repeated names are kept and empty ones skipped. A name of the wrong type, such as 5, gives an
  // empty list and no error.
  const Case cases[] = {
      {R"( {"total":2,"matches":[{"name":"a","score":3},{"name":""},{"name":"b"},{"name":"a"}]} )", {"a", "b", "a"}},
      {R"({"limit":1,"matches":[{"description":"x","name":"c"}],"query":"q","total":1})", {"c"}},
      {R"({"matches":null})", {}},
      {R"({"matches":[{"name":5}]})", {}},
      {R"([1])", {}},
      {"not json", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDiscoveredToolNames(c.text), c.want) << c.text;

  // What a search answers reads back in both wire forms.
  auto tool = NewToolSearchTool(Fixture());
  for (bool legacy : {false, true}) {
    // The temporary tool lives until the end of this statement, and the result is a value of its
    // own.
    const ExecuteResult r = Search(*tool->WithLegacyWire(legacy), R"({"query":"browser"})");
    EXPECT_EQ(ParseDiscoveredToolNames(AsText(r.result)), (Names{"browser_navigate", "browser_snapshot"}));
  }
}

}  // namespace
}  // namespace molvek::tools
