// The capability registry from the host's side: skills loaded window by window by a headless
// stdio run, skills emitted and listed per session, a channel question bound to the asking
// token and chat input reading selected skills only inside the registry, over real children.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every line up to the reply of id, whoever it belongs to.
std::vector<std::string> linesUntilReply(Child& c, std::string_view id) {
  std::vector<std::string> out;
  const std::string prefix = R"({"id":")" + std::string(id) + "\",";
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    out.push_back(line);
    if (line.starts_with(prefix) && line.find(R"("event")") == std::string::npos) return out;
  }
  ADD_FAILURE() << "end of output before the reply of " << id;
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

TEST(MolvekRegistryTest, HeadlessRunLoadsASkillWindowByWindow) {
  testutil::TempDir data, work, outside;
  work.WriteFile("skills/deploy/SKILL.md", "---\nname: deploy\n---\nline-three\nline-four\nline-five\n");
  work.WriteFile("skills/deploy/steps.md", "step-one\n");
  outside.WriteFile("secret.md", "outside-secret\n");
  ASSERT_EQ(symlink(outside.Join("secret.md").c_str(), work.Join("skills/deploy/leak.md").c_str()), 0);
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "load_skill", R"({"name":"deploy","relative_path":"steps.md"})"),
                  ToolCallReply("toolu_2", "load_skill", R"({"name":"deploy","max_lines":3})"),
                  ToolCallReply("toolu_3", "load_skill", R"({"name":"deploy","start_line":4,"max_lines":2})"),
                  ToolCallReply("toolu_4", "load_skill", R"({"name":"deploy","relative_path":"leak.md"})"),
                  ToolCallReply("toolu_5", "load_skill", R"({"name":"deploy","relative_path":"../../x/SKILL.md"})"),
                  ToolCallReply("toolu_6", "load_skill", R"({"name":"../deploy"})"), DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"}, {"QUENLO_HEADLESS=1", "HOME=" + data.Path()});
  const std::string scope = base::Sprintf(
      R"("skill_disclosure":{"entries":[{"name":"deploy","file_path":%s}],"allowed_roots":[%s]},"cwd":%s,)",
      base::QuoteJSON(work.Join("skills/deploy/SKILL.md")), base::QuoteJSON(work.Join("skills")),
      base::QuoteJSON(work.Path()));
  c.Send(AgentRunLine("r1", api, "s1", "deploy it", scope));
  EXPECT_THAT(joined(linesUntilReply(c, "r1")), HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_THAT(reqs[0].body, HasSubstr(R"("name":"load_skill")"));
  // A reference before its SKILL.md is refused; then the windows follow the lines asked for.
  EXPECT_THAT(reqs[1].body, HasSubstr("SKILL_ENTRY_NOT_LOADED"));
  EXPECT_THAT(reqs[2].body, HasSubstr("name: deploy"));
  EXPECT_THAT(reqs[2].body, Not(HasSubstr("line-three")));
  EXPECT_THAT(reqs[3].body, HasSubstr("line-three"));
  EXPECT_THAT(reqs[3].body, HasSubstr("line-four"));
  EXPECT_THAT(reqs[3].body, Not(HasSubstr("line-five")));
  EXPECT_THAT(reqs[4].body, HasSubstr("SKILL_SYMLINK_ESCAPE"));
  EXPECT_THAT(reqs[5].body, HasSubstr("SKILL_PATH_ESCAPE"));
  EXPECT_THAT(reqs[6].body, HasSubstr("SKILL_NOT_AVAILABLE"));
  EXPECT_THAT(reqs[6].body, Not(HasSubstr("outside-secret")));

  // A malformed scope fails the run before the model is asked.
  c.Send(AgentRunLine("r2", api, "s2", "x", R"("skill_disclosure":{"entries":[]},)"));
  EXPECT_THAT(linesUntilReply(c, "r2").back(),
              HasSubstr(R"("code":-2,"message":"invalid skill_disclosure: missing field `allowed_roots`")"));
  EXPECT_EQ(api.server().Requests().size(), 7u);
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

TEST(MolvekRegistryTest, EmittedSkillIsAnnouncedAndListedForItsSessionOnly) {
  testutil::TempDir data;
  const std::string root = data.Join("registry");
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "emit_skill", R"({"mode":"skill","name":"../evil","body":"x"})"),
                  ToolCallReply("toolu_2", "emit_skill",
                                R"({"mode":"skill","name":"ship-it","body":"Steps","references":{"../../x.md":"t"}})"),
                  ToolCallReply("toolu_3", "emit_skill",
                                R"({"mode":"skill","name":"ship-it","description":"Ships","body":"Steps","references":{"a.md":"A"}})"),
                  DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"});
  c.Send(base::Sprintf(R"({"id":"c1","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                       base::QuoteJSON(root)));
  EXPECT_THAT(c.Next(), HasSubstr(R"("configured":true)"));
  c.Send(AgentRunLine("r1", api, "s1", "make a skill", R"("native_tools":["emit_skill"],"emit_skill":{},)"));
  const std::string run = joined(linesUntilReply(c, "r1"));
  EXPECT_THAT(run, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(run, HasSubstr(R"("event":"emit_skill.written")"));
  EXPECT_THAT(run, HasSubstr(R"("dir":"skills/ship-it")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(emit_skill failed: Invalid skill name \"../evil\".)"));
  EXPECT_THAT(reqs[2].body, HasSubstr(R"(emit_skill failed: Invalid reference path \"../../x.md\".)"));
  // The refused emission wrote nothing, so the third creates the skill.
  EXPECT_THAT(reqs[3].body, HasSubstr("Created skill `ship-it` at " + root + "/skills/ship-it."));
  EXPECT_FALSE(std::filesystem::exists(data.Join("evil")));
  EXPECT_FALSE(std::filesystem::exists(data.Join("x.md")));
  EXPECT_TRUE(std::filesystem::exists(root + "/skills/ship-it/references/a.md"));

  // The host hears of the change (as a host call, given up unanswered); the listing is per
  // session.
  std::string changed = run;
  for (std::string line; changed.find(R"("name":"registry.changed")") == std::string::npos; changed += line) {
    if ((line = c.Next()) == "<eof>") break;
  }
  EXPECT_THAT(changed, HasSubstr(R"("event":"tool.execute","data":{"name":"registry.changed","params":{"agent_id":null,)"
                                 R"("dir":"skills/ship-it","kind":"skill")"));
  c.Send(R"({"id":"l1","method":"registry.list_created_by_session","params":{"session_id":"s1"}})");
  const std::string mine = linesUntilReply(c, "l1").back();
  EXPECT_THAT(mine, HasSubstr(R"({"dir_name":"ship-it","name":"ship-it","description":"Ships",)"));
  c.Send(R"({"id":"l2","method":"registry.list_created_by_session","params":{"session_id":"s2"}})");
  EXPECT_EQ(linesUntilReply(c, "l2").back(), R"({"id":"l2","result":{"entries":[]}})");
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
}

TEST(MolvekRegistryTest, ServedChannelQuestionBelongsToTheAskingToken) {
  testutil::TempDir data;
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "channel_send_message", R"({"channel":"telegram","text":"hello"})"),
                  DoneReply()});
  ServedHTTP s(data, {"--tokens", "other=other-secret"});
  ASSERT_FALSE(s.url.empty());
  auto stream = s.Open("POST", "/rpc/stream",
                       AgentRunLine("h1", api, "s-h1", "tell them", R"("native_tools":["channel_send_message"],)"));
  ASSERT_TRUE(stream);
  std::string got;
  ASSERT_TRUE(ReadUntil(*stream, got, "channel_send_message.send")) << got;
  ASSERT_TRUE(ReadUntil(*stream, got, "}\n")) << got;
  std::string id;
  ASSERT_TRUE(RE2::PartialMatch(got, R"re("request_id":"(channel-send-message-[0-9a-f]{32})")re", &id)) << got;
  EXPECT_THAT(got, HasSubstr(R"("session_id":"s-h1")"));
  auto respond = [&](std::string_view token) {
    return s
        .Call("POST", "/rpc",
              base::Sprintf(R"({"id":"a","method":"channel_send_message.send.respond","params":{"request_id":%s,)"
                            R"("result":{"channel_ref":"c1","message_id":"m1"}}})",
                            base::QuoteJSON(id)),
              token)
        .body;
  };
  EXPECT_THAT(respond("other-secret"), HasSubstr("unknown channel_send_message request: " + id));
  EXPECT_EQ(respond(kServedToken), "{\"id\":\"a\",\"result\":\"ok\"}\n");
  ASSERT_TRUE(ReadUntil(*stream, got, R"("end_reason")")) << got;
  EXPECT_THAT(got, HasSubstr(R"("end_reason":"completed")"));
  auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[1].body, HasSubstr(R"(Message sent.\n- channel: telegram\n- conversation_ref: c1\n- message_id: m1)"));
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

TEST(MolvekRegistryTest, ServedPrepareInputReadsSkillsOnlyInsideTheRegistry) {
  testutil::TempDir data, outside;
  const std::string root = data.Join("registry");
  data.WriteFile("registry/skills/deploy/SKILL.md", "registry-skill-text\n");
  outside.WriteFile("mine/SKILL.md", "outside-skill-text\n");
  ASSERT_EQ(symlink(outside.Join("mine").c_str(), data.Join("registry/skills/linked").c_str()), 0);
  ServedHTTP s(data);
  ASSERT_FALSE(s.url.empty());
  auto prepare = [&](std::string_view name, const std::string& file, const std::string& allowed) {
    return s.Call("POST", "/v1/chat/prepare-input",
                  base::Sprintf(R"({"sessionId":"s1","userVisibleRequest":"use it","selectedSkills":[{"name":%s,)"
                                R"("filePath":%s}],"allowedRoots":[%s],"availablePaths":[%s]})",
                                base::QuoteJSON(name), base::QuoteJSON(file), base::QuoteJSON(allowed),
                                base::QuoteJSON(file)));
  };
  const std::string inside = root + "/skills/deploy/SKILL.md";
  // Before the registry is configured no skill file is read.
  EXPECT_EQ(prepare("deploy", inside, root + "/skills").status, 403);
  EXPECT_THAT(s.Call("POST", "/rpc",
                     base::Sprintf(R"({"id":"1","method":"registry.configure","params":{"backend":"local_dir","root":%s}})",
                                   base::QuoteJSON(root)))
                  .body,
              HasSubstr(R"("configured":true)"));
  base::HttpResponse ok = prepare("deploy", inside, root + "/skills");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_THAT(ok.body, HasSubstr("registry-skill-text"));
  for (const auto& [name, file, allowed] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"mine", outside.Join("mine/SKILL.md"), outside.Path()},
           {"linked", root + "/skills/linked/SKILL.md", root + "/skills"}}) {
    base::HttpResponse res = prepare(name, file, allowed);
    EXPECT_EQ(res.status, 403) << name << ": " << res.body;
    EXPECT_THAT(res.body, HasSubstr("Access denied: skill outside allowed roots (" + name + ")"));
    EXPECT_THAT(res.body, Not(HasSubstr("outside-skill-text")));
  }
  s.child.CloseStdin();
  ASSERT_TRUE(s.child.Signal(SIGTERM));
  EXPECT_TRUE(s.child.Wait().Success());
}

}  // namespace
}  // namespace molvek::cli
