/*
 * Checks the auxiliary model tasks (conversation titles, starter prompts, Mermaid repair and
 * permission advice) without a real model. Most tests script a fake dispatcher with one reply per
 * expected call, run a task, then compare the JSON it returns and the calls that were recorded.
 * Titles also go through an in-memory conversation store, and starter prompts through real cache
 * files in a temporary directory. Clocks are replaced so that timestamps are fixed and back-off
 * waits are recorded instead of slept. The last test swaps the scripted replies for a dispatcher
 * that sends HTTP requests to a local fake endpoint.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/http_client.h"
#include "internal/base/json_reader.h"
#include "internal/base/path.h"
#include "internal/chat/aux_tasks.h"
#include "internal/chat/aux_title.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/fake_openai.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::chat {
namespace {
namespace json = boost::json;

// The default lookup answer. Its hash "h1" equals the one in RunAnswer, so a run counts as
// unchanged unless a test scripts another lookup.
constexpr const char* kResolved = R"({"enabled":true,"current_hash":"h1","action":{"kind":"auxiliary-model","timeout_ms":0}})";

// Answers the plugin methods from scripted replies and records every call.
class FakeDispatcher {
 public:
  using Handler = std::function<base::Result<base::RawJSON>(const json::object& params)>;
  std::deque<Handler> resolves;  // empty: kResolved
  std::deque<Handler> runs;      // empty: an error

  // The handler owns a copy of the text, so one handler can be copied into several table rows and
  // used after the argument is gone.
  static Handler Answer(std::string text) {
    return [text](const json::object&) -> base::Result<base::RawJSON> { return base::RawJSON(text); };
  }
  static Handler Fail(std::string message) {
    return [message](const json::object&) -> base::Result<base::RawJSON> { return base::Unexpected(message); };
  }

  // The returned function captures this and not a copy, so the FakeDispatcher must outlive the
  // AuxDeps that hold it.
  RPCDispatcher Fn() {
    return [this](const base::Context&, std::string_view method,
                  const json::value* params) -> base::Result<base::RawJSON> {
      // Missing or non-object parameters are recorded as an empty object, which lets a test
      // inspect any call without a null check.
      const json::object p = params != nullptr && params->is_object() ? params->get_object() : json::object();
      // Recorded before a reply is chosen, so calls that fail are counted as well.
      calls.push_back({std::string(method), p});
      // Every method other than the lookup takes its reply from runs.
      std::deque<Handler>& q = method == "plugins.resolve-action" ? resolves : runs;
      if (q.empty()) {
        // Lookups succeed by default, but an unscripted run is an error. A model call that a test
        // did not expect therefore shows up in its result.
        if (method == "plugins.resolve-action") return base::RawJSON(kResolved);
        return base::Unexpected("no scripted run");
      }
      // Moved out and popped before the call, so each reply serves once and the handler does not
      // live in the queue while it runs.
      Handler h = std::move(q.front());
      q.pop_front();
      return h(p);
    };
  }
  // Each comparison adds 0 or 1.
  std::size_t Count(std::string_view method) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.first == method;
    return n;
  }
  // Method and parameters in call order. In a plain run index 0 is the lookup and index 1 the
  // model run.
  std::vector<std::pair<std::string, json::object>> calls;
};

// Conversation store for the title tests. It ignores the directory and the last argument and looks
// conversations up by id alone.
class MemoryMeta : public AuxSessionMeta {
 public:
  // An id that is absent reads as an empty object, while an id stored with an empty optional reads
  // as no conversation at all.
  std::map<std::string, std::optional<json::object>> conversations;
  int updates = 0;
  std::function<void()> on_read;
  std::string ResolveSessionsDir(std::string_view override_dir) override {
    return override_dir.empty() ? "/sessions" : std::string(override_dir);
  }
  base::Result<std::optional<json::object>> ReadConversation(std::string_view, std::string_view id,
                                                             std::string_view) override {
    reads++;
    auto it = conversations.find(std::string(id));
    if (it == conversations.end()) return std::optional<json::object>(json::object());
    return it->second;
  }
  base::Status UpdateConversation(std::string_view, std::string_view id, const json::object& patch,
                                  std::string_view) override {
    // Counted before anything else, so a test can prove that nothing was written by expecting 0.
    updates++;
    auto& c = conversations[std::string(id)];
    // operator[] has just inserted an empty optional for a new id, which must hold an object
    // before keys can be set.
    if (!c) c = json::object();
    // Merges key by key: fields that the patch does not name, such as "channel", survive.
    for (const auto& kv : patch) (*c)[kv.key()] = kv.value();
    return base::OkStatus();
  }
  int reads = 0;
};

// A complete provider. Leaving it out of a request is how the tests reach the "not configured" and
// fallback-only paths.
AuxProviderConfig Provider() { return {.APIKey = "sk-test", .BaseURL = "http://x", .Model = "m"}; }

// --- text helpers ---

TEST(AuxText, TruncateAndExtract) {
  EXPECT_EQ(TruncateUTF16("ab\xF0\x9F\x98\x80", 3), "ab");  // the emoji would be cut in half
  // The limit counts UTF-16 units: two letters plus the two units of the emoji make exactly 4,
  // although the string has 6 bytes.
  EXPECT_EQ(TruncateUTF16("ab\xF0\x9F\x98\x80", 4), "ab\xF0\x9F\x98\x80");
  EXPECT_EQ(TruncateUTF16("abc", 0), "");
  // The accented letter takes two bytes in UTF-8 but one unit, so a limit of 2 keeps it whole.
  EXPECT_EQ(TruncateUTF16("héllo", 2), "hé");
  // Fences and prose around an object are tolerated. Braces in the wrong order, a bare array and
  // an unclosed object all count as no object.
  const std::pair<const char*, const char*> extract[] = {
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"Sure! {\"a\":{\"b\":2}} hope it helps", R"({"a":{"b":2}})"},
      {"} nothing {", ""},
      {"[1,2]", ""},
      {"  ", ""},
      {"{broken", ""},
  };
  for (const auto& [in, want] : extract) {
    // An empty optional is compared as "", so the rows that expect no object can share this table.
    auto o = extractJSONObject(in);
    EXPECT_EQ(o ? json::serialize(*o) : "", want) << in;
  }
}

TEST(AuxTitle, ParseAndFallback) {
  // The parser accepts JSON, fenced JSON or a plain first line, from which it strips a "Title:"
  // prefix, Markdown marks and quotes. A model title is cut at 60 units.
  const std::pair<std::string, std::string> cases[] = {
      {R"(  {"title":"  Trip plan "} )", "Trip plan"},
      {"\n\nTitle: **Weekly report**\nmore", "Weekly report"},
      {"title\uff1a\u201cQuoted\u201d", "Quoted"},
      {"```json\n{\"title\":\"Fenced\"}\n```", "Fenced"},
      {"# `Heading` #", "Heading"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"   ", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(ParseTitleOutput(raw), want) << raw;
  // The fallback is built from the user's message: runs of whitespace become one space and the cut
  // comes at 30, half the limit for a model title.
  EXPECT_EQ(FallbackTitle("  hello    big \n world "), "hello big world");
  EXPECT_EQ(FallbackTitle(std::string(40, 'y')), std::string(30, 'y'));
}

// A default title is a channel's label, the separator and a chat id. It counts as default only for
// its own channel and only when the part after the separator looks like an id, so an empty or
// Chinese suffix fails.
TEST(AuxTitle, ChannelDefaultTitles) {
  const std::string sep = " \u00b7 ";
  struct Case {
    std::string title, channel;
    bool is_default;
  };
  const Case cases[] = {
      {"\u98de\u4e66\u7fa4" + sep + "oc_a1b2c3", "feishu", true},
      {"\u98de\u4e66\u7fa4" + sep + "oc_a1b2c3", "wecom", false},
      {"WhatsApp \u7fa4" + sep + "120363012345@g.us", "whatsapp", true},
      {"WhatsApp \u7fa4" + sep + "\u4e2d\u6587", "whatsapp", false},
      {"\u4f01\u4e1a\u5fae\u4fe1" + sep + "12345678", "wecom", true},
      {"\u4f01\u4e1a\u5fae\u4fe1" + sep, "wecom", false},
      {"Plain", "feishu", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDefaultChannelConversationTitle(c.title, c.channel), c.is_default) << c.title;
  // The label of the old default title is kept and the id behind it is replaced by the trimmed,
  // collapsed new title.
  EXPECT_EQ(BuildConversationTitleForDisplay(" New  title ", "feishu", "\u98de\u4e66\u7fa4" + sep + "oc_1"),
            "\u98de\u4e66\u7fa4" + sep + "New title");
  // The old title belongs to another channel than the one given, so no label is carried over.
  EXPECT_EQ(BuildConversationTitleForDisplay("New", "wecom", "\u98de\u4e66\u7fa4" + sep + "oc_1"), "New");

  // A manual source blocks generation even when the title is blank, because the user may have
  // cleared it on purpose.
  json::object manual{{"title", ""}, {"titleSource", "manual"}};
  EXPECT_FALSE(IsTitleEligible(&manual));
  EXPECT_FALSE(IsTitleEligible(nullptr));
  json::object blank{{"title", " "}};
  EXPECT_TRUE(IsTitleEligible(&blank));
  // An existing title blocks generation too, whatever its source; otherwise each run would replace
  // the previous automatic title.
  json::object named{{"title", "Mine"}, {"titleSource", "automatic"}};
  EXPECT_FALSE(IsTitleEligible(&named));
}

// Builds a run answer by splicing text. The value must need no JSON escaping, and raw is a
// complete JSON token, which is why its default carries its own quotes.
std::string RunAnswer(std::string_view value, bool used_fallback = false, std::string_view raw = "\"r\"") {
  return R"({"enabled":true,"value":")" + std::string(value) + R"(","used_fallback":)" +
         (used_fallback ? "true" : "false") + R"(,"current_hash":"h1","raw":)" + std::string(raw) +
         R"(,"error":null})";
}

TEST(AuxTitle, GeneratesAndStoresUnderTheChannelLabel) {
  FakeDispatcher d;
  MemoryMeta meta;
  // The stored title is label plus id, which counts as not yet titled. The run answers " Trip ",
  // so the expected title is the same label followed by "Trip".
  meta.conversations["s1"] = json::object{{"title", "\u98de\u4e66\u7fa4 \u00b7 oc_abc123"}, {"channel", "feishu"}};
  d.runs.push_back(FakeDispatcher::Answer(RunAnswer(" Trip ")));
  AuxDeps deps{.SessionManager = &meta, .DataDir = "/data", .Dispatch = d.Fn()};
  AuxTitleRequest req{.SessionID = "s1", .UserMessage = "plan a trip", .AssistantMessage = "ok",
                      .Provider = Provider()};
  auto r = RunAuxTitle(base::Background(), deps, req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Status, "generated");
  EXPECT_EQ(r->Title, "\u98de\u4e66\u7fa4 \u00b7 Trip");
  EXPECT_EQ(meta.conversations["s1"]->at("titleSource").as_string(), "automatic");
  EXPECT_EQ(meta.conversations["s1"]->at("title").as_string(), r->Title);
  // The run carries the client's provider with the fixed protocol.
  const json::object& run = d.calls[1].second;
  EXPECT_EQ(d.calls[1].first, "plugins.run-action");
  // Compared as one string, so the order of the keys is part of the expectation, as are the inputs
  // in alphabetical order.
  EXPECT_EQ(json::serialize(run), R"({"name":"conversation-title","source":"builtin","action":"generate-title",)"
                                  R"("inputs":{"assistant_message":"ok","user_message":"plan a trip"},)"
                                  R"("provider_type":"openai-compatible","api_key":"sk-test","base_url":"http://x",)"
                                  R"("model":"m","inference":{"api_protocol":"chat_completions"}})");
  // Empty and false fields are left out, so a clean run answers just these two.
  EXPECT_EQ(base::ToJSON(*r).value(), R"({"title":"飞书群 · Trip","status":"generated"})");
}

// Each row changes one condition of a title run. Rows with status "generated" do store a title,
// which is compared; the others must leave the store without an update.
TEST(AuxTitle, OutcomesWithoutStoringATitle) {
  struct Case {
    const char* name;
    std::optional<json::object> conversation;
    std::optional<AuxProviderConfig> provider;
    std::vector<FakeDispatcher::Handler> runs;
    std::vector<FakeDispatcher::Handler> resolves;
    // Runs inside the scripted model call, which places a change between the check before the run
    // and the check after it.
    std::function<void(MemoryMeta&)> during_run;
    std::string status, title;
    bool used_fallback;
    std::size_t run_calls;
  };
  const std::string resolved_h2 = R"({"enabled":true,"current_hash":"h2","action":{"kind":"auxiliary-model"}})";
  std::vector<Case> cases;
  // No run is scripted and none may happen: eligibility is decided before the model is asked.
  cases.push_back({"manual title: skipped before any run", json::object{{"title", "x"}, {"titleSource", "manual"}},
                   Provider(), {}, {}, nullptr, "skipped", "", false, 0});
  cases.push_back({"no provider: fallback only", json::object{}, std::nullopt,
                   {FakeDispatcher::Answer(RunAnswer("Fallback", true))}, {}, nullptr, "generated", "Fallback", true, 1});
  // The title was free before the run and taken after it. The conversation has to be read again
  // before storing, or the user's new name would be overwritten.
  cases.push_back({"user renamed during the run", json::object{}, Provider(), {}, {},
                   [](MemoryMeta& m) { m.conversations["s1"] = json::object{{"title", "Mine"}}; }, "skipped", "", false,
                   1});
  // The lookup before the run answers "h1" and the one after it "h2". The differing hash means the
  // output came from an older plugin, so it is dropped.
  cases.push_back({"plugin changed during the run", json::object{}, Provider(),
                   {FakeDispatcher::Answer(RunAnswer("T"))},
                   {FakeDispatcher::Answer(kResolved), FakeDispatcher::Answer(resolved_h2)}, nullptr, "cancelled", "",
                   false, 1});
  cases.push_back({"disabled plugin", json::object{}, Provider(), {}, {FakeDispatcher::Answer(R"({"enabled":false})")},
                   nullptr, "disabled", "", false, 0});
  // Both the first run and the fallback run fail. The title then comes from the message itself:
  // "hello   there" collapses to "hello there", and two runs are counted.
  cases.push_back({"run and fallback fail: cut user message", json::object{}, Provider(),
                   {FakeDispatcher::Fail("boom"), FakeDispatcher::Fail("boom")}, {}, nullptr, "generated",
                   "hello there", true, 2});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDispatcher d;
    MemoryMeta meta;
    // A row may store an empty optional here, which the store would report as a missing
    // conversation.
    meta.conversations["s1"] = c.conversation;
    for (auto& r : c.resolves) d.resolves.push_back(r);
    if (c.during_run) {
      // The handler keeps its own copy of the function but refers to meta, which lives as long as
      // the dispatcher in this loop pass.
      auto change = c.during_run;
      d.runs.push_back([&meta, change](const json::object&) -> base::Result<base::RawJSON> {
        change(meta);
        return base::RawJSON(RunAnswer("T"));
      });
    }
    for (auto& r : c.runs) d.runs.push_back(r);
    AuxDeps deps{.SessionManager = &meta, .Dispatch = d.Fn()};
    auto r = RunAuxTitle(base::Background(), deps,
                         {.SessionID = "s1", .UserMessage = "hello   there", .Provider = c.provider});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->UsedFallback, c.used_fallback);
    EXPECT_EQ(d.Count("plugins.run-action"), c.run_calls);
    if (c.status != "generated") {
      EXPECT_EQ(meta.updates, 0);
    } else {
      EXPECT_EQ(meta.conversations["s1"]->at("title").as_string(), c.title);
    }
    // Converted to std::string because comparing two char pointers would compare addresses.
    // Without a provider the run must say so with "fallback_only" and must not send a key; this
    // expected path raises no warning.
    if (c.name == std::string("no provider: fallback only")) {
      EXPECT_TRUE(d.calls[1].second.at("fallback_only").as_bool());
      EXPECT_FALSE(d.calls[1].second.contains("api_key"));
      EXPECT_EQ(r->Warning, "");
    }
  }
}

TEST(AuxTitle, ModesAndHostedProvider) {
  FakeDispatcher d;
  MemoryMeta meta;
  AuxDeps none;
  // The default mode needs a dispatcher and reports its absence as an error. The two calls below
  // show that "prepare" and "parse" work without one.
  EXPECT_EQ(RunAuxTitle(base::Background(), none, {}).error().Message(), "rpc dispatcher unavailable");
  auto prepared = RunAuxTitle(base::Background(), none, {.Mode = "prepare", .UserMessage = "  hi  ", .AssistantMessage = "yo"});
  EXPECT_EQ(prepared->Status, "prepared");
  EXPECT_TRUE(prepared->Prompt.ends_with("\n\nUser: hi\nAssistant: yo"));
  // Blank output is no failure in this mode: the title falls back to the user's message, with "a
  // b" collapsed to "a b".
  auto parsed = RunAuxTitle(base::Background(), none, {.Mode = "parse", .UserMessage = "a  b", .RawOutput = " "});
  EXPECT_EQ(parsed->Title, "a b");
  EXPECT_TRUE(parsed->UsedFallback);

  // A fixed title provider runs the action itself; every call learns the config path.
  std::vector<json::value> hosted;
  AuxDeps deps{.SessionManager = &meta, .DataDir = "/data", .Dispatch = d.Fn(),
               .TitleProvider = [&](const base::Context&, const base::RawJSON& params) -> base::Result<base::RawJSON> {
                 hosted.push_back(*base::ParseJSON(params.view()));
                 return base::RawJSON(RunAnswer("Hosted"));
               }};
  // The request has no provider of its own, so the run goes to TitleProvider while the lookup
  // still goes through Dispatch. SkipMetaPersist also skips the reads, which is why meta.reads
  // stays 0.
  auto r = RunAuxTitle(base::Background(), deps, {.SessionID = "s1", .UserMessage = "q", .SkipMetaPersist = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Title, "Hosted");
  EXPECT_EQ(meta.reads, 0);
  // Stops the test here if the provider was not called, since the next line indexes the vector.
  ASSERT_EQ(hosted.size(), 1u);
  EXPECT_EQ(hosted[0].at("config_path").as_string(), "/data/config.toml");
  // Derived from DataDir: "/data" gives "/data/config.toml", for the lookup as well as for the
  // run.
  EXPECT_EQ(d.calls[0].second.at("config_path").as_string(), "/data/config.toml");
  EXPECT_EQ(d.Count("plugins.run-action"), 0u);

  // The context ended before the model ran.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Cancellation is a status of a successful Result, not an error.
  EXPECT_EQ(RunAuxTitle(ctx, {.Dispatch = d.Fn()}, {.UserMessage = "q"})->Status, "cancelled");
}

// --- expert suggestions ---

std::string Items(int n, std::string_view first_label = "L") {
  std::string out = R"({"items":[)";
  for (int i = 0; i < n; ++i) {
    // The parentheses matter: without them the conditional would take the whole concatenation as
    // its last operand.
    out += (i ? "," : "") + std::string(R"({"label":")") + (i == 0 ? std::string(first_label) : "L" + std::to_string(i)) +
           R"(","prompt":"P)" + std::to_string(i) + R"("})";
  }
  return out + "]}";
}

// Wraps model output as the answer of a run. Serializing escapes quotes inside raw, so it can hold
// JSON text. The value stays empty because these tasks read raw, unlike titles.
std::string RawAnswer(std::string_view raw) {
  json::object o{{"enabled", true}, {"value", ""}, {"raw", raw}, {"error", nullptr}};
  return json::serialize(o);
}

TEST(ExpertSuggestions, ParseCutsAndLimits) {
  auto items = ParseExpertSuggestionsOutput("here: " + Items(8, "A label far longer than twenty-four units"));
  ASSERT_EQ(items.size(), 6u);
  // The cut comes after trimming and is not trimmed again: the 24th unit is the space after
  // "than", and it stays.
  EXPECT_EQ(items[0].Label, "A label far longer than ");
  // Of three entries one survives: the first has a blank label and the last is not an object. The
  // prompt " p " is trimmed.
  auto skipped = ParseExpertSuggestionsOutput(R"({"items":[{"label":" ","prompt":"p"},{"label":"ok","prompt":" p "},7]})");
  EXPECT_EQ(skipped, (std::vector<ExpertSuggestionItem>{{"ok", "p"}}));
  EXPECT_TRUE(ParseExpertSuggestionsOutput(R"({"items":{}})").empty());
}

TEST(ExpertSuggestions, CacheKeysAndCache) {
  testutil::TempDir dir;
  AuxExpertSuggestionsRequest a{.Name = "Coder", .LanguageLabel = "English", .Locale = "en", .CacheKey = "agent-1"};
  AuxExpertSuggestionsRequest b = a;
  b.LanguageLabel = "Deutsch";
  AuxExpertSuggestionsRequest c = a;
  c.Locale = "de";
  // The language label does not change the key but the locale does, so a switch of locale asks the
  // model again.
  EXPECT_EQ(BuildExpertSuggestionsCacheKey(a), BuildExpertSuggestionsCacheKey(b));
  EXPECT_NE(BuildExpertSuggestionsCacheKey(a), BuildExpertSuggestionsCacheKey(c));
  EXPECT_EQ(BuildExpertSuggestionsCacheKey(a).size(), 64u);
  AuxExpertSuggestionsRequest blank = a;
  // Blank means only spaces here. The name and locale are still set, yet they do not make a key by
  // themselves.
  blank.CacheKey = "  ";
  EXPECT_EQ(BuildExpertSuggestionsCacheKey(blank), "");

  FakeDispatcher d;
  testutil::FakeClock clock;
  AuxDeps deps{.DataDir = dir.Path(), .Dispatch = d.Fn(), .Clock = &clock};
  a.Provider = Provider();
  // Only one run is scripted. If the second request below missed the cache, its run would fail and
  // return no items.
  d.runs.push_back(FakeDispatcher::Answer(RawAnswer(Items(4))));
  auto first = RunAuxExpertSuggestions(base::Background(), deps, a);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Items.size(), 4u);
  EXPECT_FALSE(first->Cached);
  const std::string key = BuildExpertSuggestionsCacheKey(a);
  EXPECT_EQ(first->CacheKey, key);
  const std::string path = base::Join(dir.Path(), "cache", "expert-suggestions", key + ".json");
  // Read straight from disk, so the path and the file format are checked independently of the
  // cache reader.
  auto file = base::ReadFile(path, 1 << 20);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->starts_with(R"({"items":[{"label":"L","prompt":"P0"})")) << *file;
  // The timestamp comes from the injected clock, which is what makes an exact comparison possible.
  EXPECT_TRUE(file->ends_with(R"(],"updatedAt":1767323045000})")) << *file;

  auto cached = RunAuxExpertSuggestions(base::Background(), deps, a);
  EXPECT_TRUE(cached->Cached);
  EXPECT_TRUE(cached->Enabled);
  EXPECT_EQ(cached->Items, first->Items);
  EXPECT_EQ(d.Count("plugins.run-action"), 1u);

  // The cache now holds four items. Five in the result show that it was not read, and five from
  // the reader afterwards show that it was overwritten.
  a.Refresh = true;
  d.runs.push_back(FakeDispatcher::Answer(RawAnswer(Items(5))));
  auto refreshed = RunAuxExpertSuggestions(base::Background(), deps, a);
  EXPECT_FALSE(refreshed->Cached);
  EXPECT_EQ(refreshed->Items.size(), 5u);
  EXPECT_EQ(d.Count("plugins.run-action"), 2u);
  EXPECT_EQ(readExpertSuggestionsCache(dir.Path(), key)->size(), 5u);

  // A blank key never touches the cache and answers no key.
  blank.Provider = Provider();
  d.runs.push_back(FakeDispatcher::Answer(RawAnswer(Items(2))));
  auto uncached = RunAuxExpertSuggestions(base::Background(), deps, blank);
  EXPECT_EQ(uncached->CacheKey, "");
  EXPECT_EQ(base::ToJSON(*uncached).value().find("cacheKey"), std::string::npos);
}

// Writers of one key never share a temporary file: the file is always one whole answer.
TEST(ExpertSuggestions, ConcurrentCacheWritesStayWhole) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  // The lists differ in both count and length, so a file mixed from two writers would either fail
  // to parse or equal neither list.
  const std::vector<ExpertSuggestionItem> a(3, {"a", std::string(4000, 'a')});
  const std::vector<ExpertSuggestionItem> b(5, {"b", std::string(3000, 'b')});
  {
    // The inner block ends the threads' lifetime: std::jthread joins on destruction, so the read
    // below starts after the last write.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      // w is captured by value because the loop changes it while earlier threads are running. Odd
      // writers store a and even ones b, 25 times each.
      writers.emplace_back([&, w] {
        for (int i = 0; i < 25; ++i) writeExpertSuggestionsCache(dir.Path(), "k", w % 2 ? a : b, clock);
      });
    }
  }
  auto items = readExpertSuggestionsCache(dir.Path(), "k");
  ASSERT_TRUE(items.has_value());
  // Which writer came last is open, so either list is right.
  EXPECT_TRUE(*items == a || *items == b);
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(base::Join(dir.Path(), "cache", "expert-suggestions"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

// The cache is the user's own file: a link in its place is neither read nor written through.
TEST(ExpertSuggestions, ACacheFileThatIsALinkIsNotUsed) {
  testutil::TempDir dir;
  testutil::FakeClock clock;
  const std::vector<ExpertSuggestionItem> items(2, {"a", "b"});
  writeExpertSuggestionsCache(dir.Path(), "k", items, clock);
  const std::string path = expertSuggestionsCachePath(dir.Path(), "k");
  const std::string victim = dir.Join("victim.json");
  // The valid cache file becomes the link's target. Its content would parse, so an empty result
  // from the reader can only be due to the link.
  ASSERT_EQ(::rename(path.c_str(), victim.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  // The bytes before the second write. They must still be there afterwards, whatever becomes of
  // the link itself.
  const std::string kept = *base::ReadFile(victim, 1 << 20);
  EXPECT_FALSE(readExpertSuggestionsCache(dir.Path(), "k"));
  writeExpertSuggestionsCache(dir.Path(), "k", std::vector<ExpertSuggestionItem>(3, {"c", "d"}), clock);
  EXPECT_EQ(*base::ReadFile(victim, 1 << 20), kept);
}

TEST(ExpertSuggestions, RunOutcomes) {
  struct Case {
    const char* name;
    std::optional<AuxProviderConfig> provider;
    // A null handler means no run is scripted for the row; an empty std::function tests false
    // below.
    FakeDispatcher::Handler run;
    std::string json;
  };
  // A failed run keeps "enabled" true and fills "error"; an answer without raw output and without
  // a message gets a generic one. Ready-made "parsed_json" is preferred over raw and taken
  // untouched, so the spaces in its label remain.
  const Case cases[] = {
      {"not configured", std::nullopt, nullptr, R"({"items":[],"enabled":true})"},
      {"run fails", Provider(), FakeDispatcher::Fail("down"), R"({"items":[],"enabled":true,"error":"down"})"},
      {"not enabled", Provider(), FakeDispatcher::Answer(R"({"enabled":false})"), R"({"items":[],"enabled":false})"},
      {"no raw output", Provider(), FakeDispatcher::Answer(R"({"enabled":true,"raw":null,"error":""})"),
       R"({"items":[],"enabled":true,"error":"auxiliary model request failed"})"},
      {"parsed json wins", Provider(),
       FakeDispatcher::Answer(R"({"enabled":true,"raw":"x","parsed_json":[{"label":"  as is ","prompt":"p"}]})"),
       R"({"items":[{"label":"  as is ","prompt":"p"}],"enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDispatcher d;
    if (c.run) d.runs.push_back(c.run);
    // Without a cache key the request bypasses the cache, so each row reaches the dispatcher.
    auto r = RunAuxExpertSuggestions(base::Background(), {.Dispatch = d.Fn()}, {.Provider = c.provider});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base::ToJSON(*r).value(), c.json);
  }
  FakeDispatcher off;
  // The action is enabled but of a kind this task cannot run, which counts the same as disabled.
  off.resolves.push_back(FakeDispatcher::Answer(R"({"enabled":true,"action":{"kind":"other"}})"));
  EXPECT_FALSE(RunAuxExpertSuggestions(base::Background(), {.Dispatch = off.Fn()}, {})->Enabled);
  FakeDispatcher bad;
  // A failed lookup is the error of the Result, whereas a failed run in the table above is a field
  // of the result.
  bad.resolves.push_back(FakeDispatcher::Fail("plugin action not found"));
  EXPECT_EQ(RunAuxExpertSuggestions(base::Background(), {.Dispatch = bad.Fn()}, {}).error().Message(),
            "plugin action not found");
  // Default dependencies are enough to prepare a prompt. It shows the two defaults and the cut
  // from 1300 to 1200.
  auto prepared = RunAuxExpertSuggestions(base::Background(), {}, {.Mode = "prepare", .Instruction = std::string(1300, 'i')});
  EXPECT_EQ(prepared->Inputs.at("language"), "English");
  EXPECT_EQ(prepared->Inputs.at("category_name"), "Unknown");
  EXPECT_EQ(prepared->Inputs.at("instruction").size(), 1200u);
}

// --- Mermaid repair ---

TEST(MermaidFix, ParseAndRunOutcomes) {
  // Parsing alone, before any dispatcher is involved: the chart is trimmed, and the missing
  // explanation is left out of the JSON.
  EXPECT_EQ(base::ToJSON(ParseMermaidFixOutput(R"({"fixed_chart":" graph TD; A-->B "})")).value(),
            R"({"ok":true,"fixed":"graph TD; A-->B"})");
  EXPECT_EQ(base::ToJSON(ParseMermaidFixOutput("not json")).value(), R"({"ok":false,"errorCode":"empty_response"})");
  struct Case {
    const char* name;
    std::optional<AuxProviderConfig> provider;
    std::vector<FakeDispatcher::Handler> resolves;
    FakeDispatcher::Handler run;
    std::string json;
  };
  // "disabled" can come from the lookup or from the run, and both give the same code. A run that
  // answers without raw output passes its own message on under "model_error".
  const Case cases[] = {
      {"disabled", Provider(), {FakeDispatcher::Answer(R"({"enabled":false})")}, nullptr,
       R"({"ok":false,"errorCode":"disabled"})"},
      {"not configured", std::nullopt, {}, nullptr, R"({"ok":false,"errorCode":"api_not_configured"})"},
      {"run fails", Provider(), {}, FakeDispatcher::Fail("boom"), R"({"ok":false,"errorCode":"model_error","error":"boom"})"},
      {"run disabled", Provider(), {}, FakeDispatcher::Answer(R"({"enabled":false})"), R"({"ok":false,"errorCode":"disabled"})"},
      {"no raw", Provider(), {}, FakeDispatcher::Answer(R"({"enabled":true,"error":"auxiliary model request timed out"})"),
       R"({"ok":false,"errorCode":"model_error","error":"auxiliary model request timed out"})"},
      {"fixed", Provider(), {},
       FakeDispatcher::Answer(RawAnswer(R"({"fixed_chart":"graph LR","explanation":" closed bracket "})")),
       R"({"ok":true,"fixed":"graph LR","explanation":"closed bracket"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDispatcher d;
    // Rows without lookups fall back to kResolved.
    for (auto& h : c.resolves) d.resolves.push_back(h);
    if (c.run) d.runs.push_back(c.run);
    auto r = RunAuxMermaidFix(base::Background(), {.Dispatch = d.Fn()}, "", "graph", "err", "", c.provider);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base::ToJSON(*r).value(), c.json);
  }
  // A chart of 5000 characters is cut to 4096. The prompt search pins the order: rendering error
  // first, then the source.
  auto prepared = RunAuxMermaidFix(base::Background(), {}, "prepare", std::string(5000, 'c'), "E", "", std::nullopt);
  EXPECT_EQ(prepared->Inputs.at("chart").size(), 4096u);
  EXPECT_TRUE(prepared->Prompt.find("Rendering error:\nE\n\nOriginal Mermaid source:\nccc") != std::string::npos);
  // The provider is present, so the error is due to the missing dispatcher alone.
  EXPECT_EQ(RunAuxMermaidFix(base::Background(), {}, "", "", "", "", Provider()).error().Message(),
            "rpc dispatcher unavailable");
}

// --- permission advice ---

// Records the waits and lets them pass at once.
class RecordingClock final : public base::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return {}; }
  std::chrono::steady_clock::time_point SteadyNow() const override { return {}; }
  // Follows the contract of a real wait: false tells the caller that the context was cancelled and
  // it should stop.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    std::lock_guard lock(mu_);
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return !ctx.Cancelled();
  }
  // Mutable because Sleep is const in the interface but has to record its argument.
  mutable std::mutex mu_;
  mutable std::vector<std::int64_t> waits;
};

TEST(PermissionAdvice, AttemptsAndBackoff) {
  struct Case {
    const char* name;
    std::int64_t max_attempts, backoff;
    std::vector<FakeDispatcher::Handler> runs;
    std::string json;
    std::vector<std::int64_t> waits;
  };
  // Blank but present output is the one outcome that is retried.
  const auto blank = FakeDispatcher::Answer(RawAnswer("  "));
  // Waits fall between attempts and never after the last: two attempts give one wait of 250, three
  // give 250 and 500. Zero selects the defaults, -1 suppresses waiting, and a base of 100 makes
  // the first wait 100. A null raw is a model error and not blank output, so it ends after one
  // attempt.
  const Case cases[] = {
      {"two blank outputs", 2, 0, {blank, blank}, R"({"ok":false,"attempts":2,"errorCode":"empty_response"})", {250}},
      {"default three attempts", 0, 0, {blank, blank, blank},
       R"({"ok":false,"attempts":3,"errorCode":"empty_response"})", {250, 500}},
      {"negative back-off never waits", 3, -1, {blank, blank, blank},
       R"({"ok":false,"attempts":3,"errorCode":"empty_response"})", {}},
      {"blank then advice", 3, 100, {blank, FakeDispatcher::Answer(RawAnswer(" Safe to allow. "))},
       R"({"ok":true,"text":"Safe to allow.","attempts":2})", {100}},
      {"failure is not retried", 3, 0, {FakeDispatcher::Fail("rate limited")},
       R"({"ok":false,"attempts":1,"errorCode":"model_error","error":"rate limited"})", {}},
      {"disabled", 3, 0, {FakeDispatcher::Answer(R"({"enabled":false})")},
       R"({"ok":false,"attempts":1,"errorCode":"disabled"})", {}},
      {"no raw output", 3, 0, {FakeDispatcher::Answer(R"({"enabled":true,"raw":null})")},
       R"({"ok":false,"attempts":1,"errorCode":"model_error","error":"auxiliary model request failed"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDispatcher d;
    for (auto& h : c.runs) d.runs.push_back(h);
    RecordingClock clock;
    auto r = RunAuxPermissionAdvice(base::Background(), {.Dispatch = d.Fn(), .Clock = &clock},
                                    {.Provider = Provider(), .MaxAttempts = c.max_attempts, .BackoffBaseMs = c.backoff});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base::ToJSON(*r).value(), c.json);
    EXPECT_EQ(clock.waits, c.waits);
    // Advice goes straight to the run; the lookup used by the other tasks must not appear.
    EXPECT_EQ(d.Count("plugins.resolve-action"), 0u);
  }
  FakeDispatcher d;
  // No model call was made, so "attempts" is 0 and missing from the JSON.
  EXPECT_EQ(base::ToJSON(*RunAuxPermissionAdvice(base::Background(), {.Dispatch = d.Fn()}, {})).value(),
            R"({"ok":false,"errorCode":"api_not_configured"})");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // The context is checked before the first attempt, so no attempt is counted.
  EXPECT_EQ(base::ToJSON(*RunAuxPermissionAdvice(ctx, {.Dispatch = d.Fn()}, {.Provider = Provider()})).value(),
            R"({"ok":false,"errorCode":"cancelled"})");
  // The same cancelled context does not matter to "parse", which calls no model and reports the
  // blank text instead.
  EXPECT_EQ(base::ToJSON(*RunAuxPermissionAdvice(ctx, {}, {.Mode = "parse", .RawOutput = " "})).value(),
            R"({"ok":false,"errorCode":"empty_response"})");
}

TEST(PermissionAdvice, LongParamsAreCutInPromptAndInput) {
  AuxPermissionAdviceRequest req{.LanguageLabel = "English", .Tool = "bash", .Question = "Is it safe?"};
  // The keys are inserted as z, a but must come out sorted, and the long value pushes the text
  // past the limit of 800.
  req.Params = json::object{{"z", std::string(900, 'x')}, {"a", "<&>"}};
  const AuxPrompt p = BuildPermissionAdvicePrompt(req);
  const std::string& params = p.Inputs.at("params");
  EXPECT_EQ(params.size(), 800u);
  // The characters <, & and > are written as escapes, so the limit applies to the escaped text.
  EXPECT_TRUE(params.starts_with(R"({"a":"\u003c\u0026\u003e","z":"xxx)")) << params;
  // The prompt must contain exactly the string given as input; cutting the two separately could
  // let them differ.
  EXPECT_NE(p.Prompt.find("- Params: " + params + "\n\nQuestion:\nIs it safe?"), std::string::npos);
  EXPECT_TRUE(p.Prompt.starts_with("You are helping a user review a pending permission request inside a desktop "
                                   "confirmation dialog.\n\nRequirements:\n- "));
  // Null parameters still give readable text instead of an empty line.
  req.Params = nullptr;
  EXPECT_EQ(BuildPermissionAdvicePrompt(req).Inputs.at("params"), "null");
}

// End to end: a dispatcher that runs the action against the fake model endpoint, as the
// engine's plugin runner does, streams the chat completion and answers its raw text.
TEST(AuxTasks, AgainstTheFakeModelEndpoint) {
  testutil::FakeOpenAI api;
  // Replies are used in order: the first for the Mermaid repair, the blank second and the third
  // for the advice. The first splits its JSON across two chunks, so it parses only after they are
  // joined.
  api.SetChatReplies({testutil::OpenAIChatStream().Role().Text({"{\"fixed_chart\":", "\"graph TD; A-->B\"}"}).Finish("stop").Done().Reply(),
                      testutil::OpenAIChatStream().Role().Text({""}).Finish("stop").Done().Reply(),
                      testutil::OpenAIChatStream().Role().Text({"Allow ", "it."}).Finish("stop").Done().Reply()});
  base::HttpClient client;
  RPCDispatcher dispatch = [&](const base::Context& ctx, std::string_view method,
                               const json::value* params) -> base::Result<base::RawJSON> {
    if (method == "plugins.resolve-action") return base::RawJSON(kResolved);
    const json::object& p = params->get_object();
    // The inputs become a JSON string inside the message, which adds one more level of escaping to
    // the request body.
    json::object body{{"model", p.at("model")}, {"stream", true},
                      {"messages", json::array{json::object{{"role", "user"}, {"content", json::serialize(p.at("inputs"))}}}}};
    base::HttpRequest req;
    req.method = "POST";
    req.url = std::string(p.at("base_url").as_string()) + "/chat/completions";
    req.headers = base::HttpHeaders{{"Content-Type", "application/json"},
                                    {"Authorization", "Bearer " + std::string(p.at("api_key").as_string())}};
    req.body = json::serialize(body);
    // On failure this returns the error from the lambda, so the task sees it as a failed run.
    MOLVEK_ASSIGN_OR_RETURN(base::HttpResponse resp, client.Do(ctx, req));
    std::string raw;
    // A view into resp.body, which stays alive until the lambda returns.
    std::string_view rest = resp.body;
    // Takes one line per pass and drops it together with its newline; a last line without a
    // newline would be ignored.
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      std::string_view line = rest.substr(0, nl);
      // Skips the blank lines between events and the end marker, which is not JSON.
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      // 6 is the length of "data: ".
      auto chunk = base::ParseJSON(line.substr(6));
      if (!chunk) continue;
      const json::array& choices = chunk->at("choices").as_array();
      if (choices.empty()) continue;
      // A delta may carry only a role or a finish, so content is looked up without assuming it
      // exists.
      if (const json::value* c = choices[0].at("delta").as_object().if_contains("content"); c && c->is_string()) {
        raw += c->get_string();
      }
    }
    return base::RawJSON(RawAnswer(raw));
  };
  AuxProviderConfig provider{.APIKey = "sk-e2e", .BaseURL = api.BaseURL(), .Model = "small"};
  RecordingClock clock;
  AuxDeps deps{.Dispatch = dispatch, .Clock = &clock};

  auto fixed = RunAuxMermaidFix(base::Background(), deps, "", "graph TD; A-->", "Parse error", "", provider);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(base::ToJSON(*fixed).value(), R"({"ok":true,"fixed":"graph TD; A-->B"})");

  auto advice = RunAuxPermissionAdvice(base::Background(), deps,
                                       {.LanguageLabel = "English", .Tool = "bash", .Params = json::object{{"cmd", "ls"}},
                                        .Question = "safe?", .Provider = provider});
  ASSERT_TRUE(advice.has_value());
  // The first advice reply is blank and triggers a retry; the second joins "Allow " and "it.".
  // With both limits left at zero the defaults apply, hence the single wait of 250.
  EXPECT_EQ(base::ToJSON(*advice).value(), R"({"ok":true,"text":"Allow it.","attempts":2})");
  EXPECT_EQ(clock.waits, (std::vector<std::int64_t>{250}));

  auto requests = api.RequestsTo("/v1/chat/completions");
  // One request for the repair and two for the advice. The check also guards the indexing below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer sk-e2e");
  // The last request is the retried advice. Params is text inside the inputs, which are text
  // inside the body, so its inner quotes are escaped twice and appear with three backslashes.
  EXPECT_NE(requests[2].body.find(R"(\"params\":\"{\\\"cmd\\\":\\\"ls\\\"}\")"), std::string::npos) << requests[2].body;
}

}  // namespace
}  // namespace molvek::chat
