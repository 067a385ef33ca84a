/*
 * Drives compaction on request from a JSON request to the saved checkpoint, with a real session
 * manager in a temporary directory and a fake Anthropic server as the model. The fixture appends
 * messages, sends the request and reads the checkpoint back, so the tests compare the reply, the
 * stored record and what the model was sent. Replies and errors are both flattened to one string
 * before comparison. The system prompt lookup and the config path check are then tested directly,
 * without a session.
 */
#include "internal/assembly/agent_compact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/prompt/desktop_texts.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::assembly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The stored summary must equal this to the byte, and summary_length must equal its size, so
// nothing may be trimmed or added on the way from the model to the checkpoint.
constexpr std::string_view kSummary =
    "## Goal\nShip it\n\n## Progress\n- Done: a\n\n## Key decisions\nNone\n\n## Next steps\nMore\n\n## Key context\nx";

// An error reads as its code and message, such as "-2 missing params", and a result as its JSON
// text, so one string comparison covers both outcomes.
std::string answer(const protocol::Response& r) {
  if (r.Error) return base::Sprintf("%d %s", r.Error->Code, r.Error->Message);
  return r.Result.str();
}

// One scripted model turn; a test queues one for each compaction that is expected to reach the
// model.
testutil::FakeReply summaryReply() {
  return testutil::AnthropicStream()
      .MessageStart()
      .Text(0, {std::string(kSummary)})
      .MessageDelta("end_turn", 5)
      .MessageStop()
      .Reply();
}

// Member order matters: the manager and the deps are initialised from dir and mgr, so those must
// be declared first. Destruction runs the other way, which keeps the directory in place until the
// manager's holders here are gone.
struct CompactFixture {
  testutil::TempDir dir;
  testutil::FakeAnthropic api;
  std::shared_ptr<session::Manager> mgr = session::NewManager({.DataDir = dir.Path()});
  CompactDeps deps{.Store = NewManagerCompactStore(mgr),
                   .DataDir = dir.Path(),
                   .ResolveSystemPrompt = ResolveSystemPromptFromParams};

  // n user and assistant messages of about 400 tokens each.
  void Append(int n, std::string_view tag) {
    // Even indexes are user messages and odd ones assistant messages. Numbering restarts at 0 on
    // every call, so the tag is what tells two batches apart.
    for (int i = 0; i < n; ++i) {
      const std::string text = base::Sprintf("%s %d ", tag, i) + std::string(1600, 'w');
      const std::string params =
          i % 2 ? base::Sprintf(R"({"session_id":"s1","message":{"role":"assistant","content":[{"type":"text","text":%q}]}})", text)
                : base::Sprintf(R"({"session_id":"s1","message":{"role":"user","content":%q}})", text);
      auto appended = mgr->HandleAppend(base::Background(), base::RawJSON(params));
      // A failed ASSERT returns from Append only; the calling test goes on.
      ASSERT_TRUE(appended) << appended.error().Message() << " " << params;
    }
  }
  std::string Compact(std::string extra = {}) {
    // The extra text is spliced in before the closing brace, so it must begin with a comma. It may
    // repeat a key: a second context_window there is meant to override the 4000.
    const std::string params = base::Sprintf(
        R"({"session_id":"s1","context_window":4000,"provider":{"base_url":%q,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"}%s})",
        api.BaseURL(), extra);
    return answer(HandleCompact(base::Background(), deps,
                                protocol::Request{.ID = "c", .Method = "agent.compact", .Params = base::RawJSON(params)}));
  }
  // Gives "null" while no checkpoint has been saved for the session.
  std::string Stored() {
    return answer(session::ToResponse(std::nullopt, mgr->HandleLoadCompaction(base::Background(),
                                                                             base::RawJSON(R"({"session_id":"s1"})"))));
  }
};

// Each row gets past the checks of the rows it builds on and fails at a later one, so the table
// also pins which refusal is reported when several would apply.
TEST(AgentCompactTest, RefusalsComeBeforeAnythingIsReadOrWritten) {
  CompactFixture f;
  f.Append(2, "m");
  auto call = [&](const CompactDeps& deps, std::string params) {
    return answer(
        HandleCompact(base::Background(), deps, protocol::Request{.ID = "c", .Method = "agent.compact", .Params = base::RawJSON(std::move(params))}));
  };
  // Given at the top level, these satisfy the check that answers "missing provider.model"; the
  // fixture's Compact sends the same settings inside a provider object.
  const std::string model = R"("model":"m","base_url":"http://127.0.0.1:1")";
  // The limits are those of an unsigned 32-bit number: 4294967296 is one too many. A window of 0.5
  // is refused with the message for zero, not the one for a malformed value. The reserve may be
  // sent as a numeric string while the window may not, and a reserve equal to the window is
  // already too large.
  struct row {
    std::string params;
    std::string want;
  } rows[] = {
      {"", "-2 missing params"},
      {"null", "-2 missing params"},
      {"[1]", "-2 missing params"},
      {"{}", "-2 missing params.session_id"},
      {R"({"session_id":7})", "-2 missing params.session_id"},
      {R"({"session_id":"s1","model":7})", "-2 field model: expected a string, got a number"},
      {R"({"session_id":"s1","context_window":4000})", "-2 missing provider.model"},
      {R"({"session_id":"s1",)" + model + "}", "-2 params.context_window must be a positive integer"},
      {R"({"session_id":"s1","context_window":"4000",)" + model + "}",
       "-2 params.context_window must be a positive integer"},
      {R"({"session_id":"s1","context_window":4294967296,)" + model + "}",
       "-2 params.context_window must be a positive integer"},
      {R"({"session_id":"s1","context_window":0.5,)" + model + "}", "-2 context_window must be greater than zero"},
      {R"({"session_id":"nobody","context_window":4000,)" + model + "}", "-2 session is empty, nothing to compact"},
      {R"({"session_id":"s1","context_window":4000,"compaction_reserve_tokens":"4294967296",)" + model + "}",
       "-2 compaction_reserve_tokens must be a positive u32"},
      {R"({"session_id":"s1","context_window":4000,"compaction_reserve_tokens":0,)" + model + "}",
       "-2 compaction_reserve_tokens must be a positive u32"},
      {R"({"session_id":"s1","context_window":4000,"compaction_reserve_tokens":"4000",)" + model + "}",
       "-2 reserve_tokens (4000) must be less than context_window (4000)"},
  };
  for (const row& r : rows) EXPECT_THAT(call(f.deps, r.params), ::testing::StartsWith(r.want)) << r.params;
  EXPECT_EQ(call(CompactDeps{}, R"({"session_id":"s1"})"), "-3 session store unavailable");

  // The copy shares the fixture's store through its shared_ptr, so the check for an unsaved
  // checkpoint below covers this call too.
  CompactDeps checked = f.deps;
  checked.CheckPaths = [](const base::RawJSON&, const RawParamMap&) -> base::Status { return base::Unexpected(base::Error("no way")); };
  EXPECT_EQ(call(checked, R"({"session_id":"s1","context_window":4000,)" + model + "}"), "-2 no way");
  EXPECT_EQ(f.Stored(), "null");
  EXPECT_TRUE(f.api.server().Requests().empty());
}

TEST(AgentCompactTest, CompactsAfterThePreviousCheckpointAndCarriesItsSummaryOn) {
  CompactFixture f;
  // Two replies serve three compactions, since the last one finds nothing to summarise.
  f.api.SetReplies({summaryReply(), summaryReply()});
  f.Append(8, "first");
  const std::string got = f.Compact();
  auto first = base::ParseJSON(got);
  ASSERT_TRUE(first) << got;
  // The split is read from the reply instead of being fixed, so the test holds for any token
  // estimate that summarises at least one message; only the sum of both parts must be 8.
  const std::int64_t summarised = first->at("compacted_message_count").to_number<std::int64_t>();
  EXPECT_GT(summarised, 0);
  EXPECT_EQ(summarised + first->at("recent_message_count").to_number<std::int64_t>(), 8);
  EXPECT_EQ(got, base::Sprintf(R"({"compacted_message_count":%d,"recent_message_count":%d,"session_id":"s1","summary_length":%d})",
                               summarised, 8 - summarised, kSummary.size()));
  auto stored = base::ParseJSON(f.Stored());
  ASSERT_TRUE(stored && stored->is_object()) << f.Stored();
  EXPECT_EQ(stored->at("schema_version").to_number<int>(), 2);
  EXPECT_EQ(stored->at("summary").as_string(), kSummary);
  EXPECT_EQ(stored->at("covered_message_count").to_number<std::int64_t>(), summarised);
  EXPECT_EQ(stored->at("compaction_id").as_string().size(), 36u);

  // More messages: only those after the checkpoint are loaded, the earlier summary goes to
  // the summariser, and the new checkpoint covers both parts.
  f.Append(8, "second");
  // If the first call covered 5 of 8 messages, this one sees the 3 kept and the 8 new ones, 11 in
  // all. Should it summarise 7 of them, the checkpoint then covers 12.
  auto second = base::ParseJSON(f.Compact());
  ASSERT_TRUE(second);
  const std::int64_t more = second->at("compacted_message_count").to_number<std::int64_t>();
  EXPECT_EQ(more + second->at("recent_message_count").to_number<std::int64_t>(), 16 - summarised);
  auto again = base::ParseJSON(f.Stored());
  ASSERT_TRUE(again);
  // The stored count runs from the start of the session, while the reply counts only what this
  // call summarised.
  EXPECT_EQ(again->at("covered_message_count").to_number<std::int64_t>(), summarised + more);
  auto reqs = f.api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].body, Not(HasSubstr("Existing summary")));
  // The body is raw JSON, where a line break is a backslash and an n, hence the doubled backslash.
  EXPECT_THAT(reqs[1].body, HasSubstr("Existing summary:\\n## Goal"));
  // Message 0 is the oldest, so it is covered wherever the first split fell.
  EXPECT_EQ(reqs[1].body.find("first 0 "), std::string::npos);  // covered messages stay out

  // Everything recent: nothing summarised, nothing saved.
  f.Append(0, "");
  // 4294967295 is the largest window accepted, and the whole history fits in its recent part.
  auto none = base::ParseJSON(f.Compact(R"(,"context_window":4294967295)"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at("compacted_message_count").to_number<int>(), 0);
  EXPECT_EQ(base::ParseJSON(f.Stored())->at("covered_message_count").to_number<std::int64_t>(), summarised + more);
}

// Walks down the order of sources: text, object, configuration file, built-in prompt. An empty
// string or a value of the wrong type is passed over, not refused.
TEST(AgentCompactTest, SystemPromptResolution) {
  testutil::TempDir dir;
  const std::string cfg = dir.Path() + "/own.toml";
  ASSERT_TRUE(base::WriteFile(cfg, "system_prompt = \"from the file\"\n"));
  const std::string with_cfg = base::Sprintf(R"("config_path":%q)", cfg);
  // Keys that differ only in case are one key, and the last one sent wins. In the object form,
  // prefix and append are joined by a blank line without the built-in prompt, and replace drops
  // the prefix.
  struct row {
    std::string params;
    std::string want;
  } rows[] = {
      {R"({"system_prompt":"plain"})", "plain"},
      {R"({"system_prompt":"lower","System_Prompt":"last"})", "last"},
      {R"({"system_prompt":{"append":"tail"}})", "tail"},
      {R"({"system_prompt":{"prefix":"head","append":"tail"}})", "head\n\ntail"},
      {R"({"system_prompt":{"replace":"all","prefix":"head"}})", "all"},
      {"{" + with_cfg + R"(,"system_prompt":7})", "from the file"},
      {"{" + with_cfg + R"(,"system_prompt":""})", "from the file"},
      {R"({"system_prompt":7})", std::string(prompt::kDefaultBasePrompt)},
      {"{}", std::string(prompt::kDefaultBasePrompt)},
  };
  for (const row& r : rows) EXPECT_EQ(ResolveSystemPromptFromParams(DecodeRunParamMap(r.params), dir.Path()), r.want) << r.params;
}

TEST(AgentCompactTest, ConfigPathMustLieInTheDataFolder) {
  testutil::TempDir data, outside;
  ASSERT_TRUE(base::WriteFile(data.Path() + "/c.toml", ""));
  std::error_code ec;
  // A path through this link is spelled as if inside the data folder but leads out of it, so
  // comparing the text alone would accept it.
  std::filesystem::create_symlink(outside.Path(), data.Path() + "/link", ec);
  ASSERT_FALSE(ec);
  // The file need not exist, and a blank path counts as not given. A relative path is refused, as
  // is one that climbs out with "..".
  struct row {
    std::string path;
    bool ok;
  } rows[] = {
      {data.Path() + "/c.toml", true},         {data.Path() + "/missing.toml", true},
      {outside.Path() + "/c.toml", false},     {data.Path() + "/../c.toml", false},
      {data.Path() + "/link/c.toml", false},   {"/etc/passwd", false},
      {"relative.toml", false},                {" \t", true},
  };
  for (const row& r : rows) {
    const std::string params = base::Sprintf(R"({"config_path":%q})", r.path);
    auto st = checkCompactConfigPath(DecodeRunParamMap(params), data.Path());
    EXPECT_EQ(st.has_value(), r.ok) << r.path;
    if (!r.ok) {
      // The message repeats the path as it was sent, not as resolved.
      EXPECT_EQ(st.error().Message(), "params.config_path is outside the data folder: " + r.path);
    }
  }
  EXPECT_TRUE(checkCompactConfigPath({}, data.Path()));
  // The path the compaction would read, the last of the keys that fold to config_path, is
  // the one checked.
  auto mixed = checkCompactConfigPath(
      DecodeRunParamMap(base::Sprintf(R"({"config_path":%q,"CONFIG_PATH":"/etc/passwd"})", data.Path() + "/c.toml")),
      data.Path());
  // The first key alone would pass, so the refusal shows that the second one was read.
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "params.config_path is outside the data folder: /etc/passwd");
}

}  // namespace
}  // namespace molvek::assembly
