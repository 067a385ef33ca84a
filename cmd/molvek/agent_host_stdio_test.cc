// agent.compact and agent.steer through a real molvek stdio child with the fake model endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a child process with one JSON request per line and compares the raw answer text, so field
// order in the answers matters. The first test builds a session, checks that refused compactions
// leave no trace, then compacts for real with this text as the fake model's reply, and last steers
// runs that are not active. The second starts the child in stateless mode and expects both agent
// methods to be unknown there.
constexpr std::string_view kSummary =
    "## Goal\nShip it\n\n## Progress\n- Done: a\n\n## Key decisions\nNone\n\n## Next steps\nMore\n\n## Key context\nx";

// The answer line of request id, without the id; process events in between are skipped.
std::string AnswerOf(Child& c, std::string_view id, std::string_view method, std::string_view params) {
  c.Send(base::Sprintf(R"({"id":%s,"method":%s,"params":%s})", base::QuoteJSON(id), base::QuoteJSON(method), params));
  // The match needs id to be the first field of the line. Lines passed over are lost, so only one
  // request may be outstanding; an id can be used again once its answer has been read.
  const std::string prefix = R"({"id":)" + base::QuoteJSON(id) + ",";
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    if (line.starts_with(prefix)) return "{" + line.substr(prefix.size());
  }
  // The child ended without answering; this text fails the callers' comparisons instead of hanging
  // them.
  return "<eof>";
}

TEST(AgentHostStdio, CompactWritesACheckpointAndRefusesFoldersOutsideTheKnownOnes) {
  testutil::TempDir data, outside;
  testutil::FakeAnthropic api;
  api.SetReply(
      testutil::AnthropicStream().MessageStart().Text(0, {std::string(kSummary)}).MessageDelta("end_turn", 5).MessageStop().Reply());
  Child c({"--data-dir", data.Path(), "stdio"});
  // Eight turns alternate from user (even i) to assistant (odd i). Each text has 1607 characters,
  // 12,856 in all, which gives the compaction with a context window of 4000 a real history to
  // shorten.
  for (int i = 0; i < 8; ++i) {
    const std::string text = "turn " + std::to_string(i) + " " + std::string(1600, 'w');
    const std::string message =
        i % 2 ? base::Sprintf(R"({"role":"assistant","content":[{"type":"text","text":%s}]})", base::QuoteJSON(text))
              : base::Sprintf(R"({"role":"user","content":%s})", base::QuoteJSON(text));
    ASSERT_THAT(AnswerOf(c, "a" + std::to_string(i), "session.append", R"({"session_id":"s1","message":)" + message + "}"),
                HasSubstr("record_id"));
  }
  const std::string provider = base::Sprintf(
      R"("provider":{"base_url":%s,"api_key":"k","model":"claude-test-1","api_protocol":"anthropic_messages"})",
      base::QuoteJSON(api.BaseURL()));

  // Folders and files outside the known ones are refused before anything is read or made.
  const std::string made = outside.Path() + "/made.toml";
  // Each extra is spliced in ahead of the provider field, so it must end with its own comma. The
  // wanted text is matched as a prefix of the message, which lets the folder rows leave out the
  // rest of the wording.
  struct row {
    std::string extra;
    std::string want;
  } rows[] = {
      {base::Sprintf(R"("config_path":%s,)", base::QuoteJSON(made)),
       "params.config_path is outside the data folder: " + made},
      {R"("config_path":"/etc/passwd",)", "params.config_path is outside the data folder: /etc/passwd"},
      {base::Sprintf(R"("sessions_dir":%s,)", base::QuoteJSON(outside.Path())), "params.sessions_dir is not a known"},
      {base::Sprintf(R"("images_dir":%s,)", base::QuoteJSON(outside.Path())), "params.images_dir is not a known"},
  };
  for (const row& r : rows) {
    EXPECT_THAT(AnswerOf(c, "bad", "agent.compact", R"({"session_id":"s1","context_window":4000,)" + r.extra + provider + "}"),
                StartsWith(R"({"error":{"code":-2,"message":")" + r.want))
        << r.extra;
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.Path()));
  // This check has to stay ahead of the valid compaction below, which does call the endpoint.
  EXPECT_TRUE(api.server().Requests().empty());

  const std::string got = AnswerOf(c, "c1", "agent.compact", R"({"session_id":"s1","context_window":4000,)" + provider + "}");
  EXPECT_THAT(got, StartsWith(R"({"result":{"compacted_message_count":)")) << got;
  // 99 is the byte length of kSummary, newlines included, so editing that text changes this
  // number.
  EXPECT_THAT(got, HasSubstr(R"("session_id":"s1","summary_length":99})"));
  const std::string stored = AnswerOf(c, "l1", "session.load-compaction", R"({"session_id":"s1"})");
  EXPECT_THAT(stored, HasSubstr(R"("schema_version":2)"));
  // In a raw string \n is a backslash and an n, which is how the newline appears inside the JSON
  // answer.
  EXPECT_THAT(stored, HasSubstr(R"("summary":"## Goal\nShip it)"));

  // A steer for no run, and for a run that has ended, reaches nothing.
  api.SetReply(DoneReply());
  c.Send(AgentRunLine("r1", api, "s2", "hi"));
  // Waits for the result line of r1, so that the run is over before it is steered. Other lines
  // carrying its id do not match, because the prefix also asks for the result field.
  for (std::string line = c.Next(); line != "<eof>" && !line.starts_with(R"({"id":"r1","result")"); line = c.Next()) {
  }
  for (std::string_view target : {"r1", "nobody"}) {
    EXPECT_EQ(AnswerOf(c, "st", "agent.steer", base::Sprintf(R"({"target_id":%s,"steer_id":"x","prompt":"p"})",
                                                             base::QuoteJSON(target))),
              R"({"error":{"code":-2,"message":"no active agent with id"}})");
  }
  // End of input is what lets the child finish, so it must come before the wait.
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

TEST(AgentHostStdio, AStatelessEngineHasNoLocalAgentHostMethods) {
  Child c({"--mode", "stateless", "stdio"});
  for (std::string_view method : {"agent.steer", "agent.compact"}) {
    // One params object carries the fields of both methods. Code -1 marks a method that does not
    // exist, unlike the -2 given above for refused parameters.
    EXPECT_EQ(AnswerOf(c, "u", method, R"({"target_id":"r","steer_id":"s","session_id":"s"})"),
              base::Sprintf(R"({"error":{"code":-1,"message":"unknown method: %s"}})", method));
  }
  // A method that does answer shows that the child is up and that the refusals concern just those
  // two.
  EXPECT_THAT(AnswerOf(c, "h", "hosted.capabilities", "{}"), StartsWith(R"({"result":)"));
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
