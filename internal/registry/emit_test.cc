/*
 * Exercises emission end to end: name rules, files on disk, exact texts, conflicts, refused paths,
 * links and the parsing of run facts. The EmitTest cases call Emit through a fixture whose store_
 * works on the temporary folder dir_, so results are checked both through the returned outcome and
 * by reading that folder directly. Files planted in dir_ stand for entries that emission did not
 * make. Within a case the steps build on each other, as later emissions meet the folders left by
 * earlier ones.
 */
#include "internal/registry/emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "internal/registry/created.h"
#include "internal/registry/fake_host_test_util.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::registry {
namespace {

TEST(ValidateEmitName, Table) {
  // The two long names sit on either side of the upper limit: 48 characters pass and 49 fail.
  const std::string s48(48, 'a'), s49(49, 'a');
  for (const std::string& ok : std::vector<std::string>{"ab", s48, "e2e-acceptance-skill", "a1"}) {
    EXPECT_TRUE(ValidateEmitName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"a", s49, "1ab", "ab-", "a--b", "aB", "ab\xc3\xa9", "", "-ab",
                               "a b", "../x", "a/b"}) {
    EXPECT_FALSE(ValidateEmitName(bad)) << bad;
  }
}

// Emission runs the same against the local folder and against the host answering from one.
class EmitTest : public testing::BackendTest {
 protected:
  base::Result<EmitOutcome> emit(EmitRequest req) { return Emit(ctx_, *store_, req); }
  // Besides returning the kind, this checks that the error's message is exactly what
  // FormatEmitError makes of its detail, so each use covers both. An unexpected success is
  // reported first and then given a stand-by value, because there is no error to read from it.
  EmitErrorKind kindOf(const base::Result<EmitOutcome>& r) {
    EXPECT_FALSE(r);
    if (r) return EmitErrorKind::EmitWriteFailed;
    const EmitError* e = AsEmitError(r.error());
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(r.error().Message(), FormatEmitError(*e));
    return e->Kind;
  }
};

TEST_P(EmitTest, SkillWritesVerifiesAndReplacesOnlyItsOwn) {
  // The body is one code point outside the basic plane, four bytes in UTF-8. The references are
  // given with "z.md" first to show that the map's key order, not the order of the request,
  // decides the output.
  auto first = emit({.SessionID = "s1", .Mode = "skill", .Name = "deploy-app", .Description = "Ships it",
                     .Body = "\xf0\x9f\x9a\x80", .References = {{"z.md", "zed"}, {"a/b.md", "bee"}}});
  ASSERT_TRUE(first) << first.error().Message();
  // Origin record, SKILL.md and two references make four; the body's single code point counts as
  // two UTF-16 units.
  EXPECT_EQ(first->VerifiedFiles, 4);
  EXPECT_EQ(first->BodyUTF16Len, 2);
  EXPECT_FALSE(first->Overwritten);
  EXPECT_EQ(first->WroteReferences, (std::vector<std::string>{"references/a/b.md", "references/z.md"}));
  const std::string text = FormatSuccess(*first, "en");
  const std::string want_dir = store_->DisplayPath(MustPath("skills/deploy-app"));
  EXPECT_EQ(text, "Created skill `deploy-app` at " + want_dir +
                      ".\nSKILL.md written (2 chars).\nArtifact receipt: write=ok, verify=ok (4 files).\n"
                      "References: references/a/b.md, references/z.md.\n"
                      "The user can find the new skill under \"Agents\" and invoke it with /deploy-app.");
  // Read from the folder itself, so it does not depend on the store's own read-back.
  EXPECT_EQ(dir_.ReadFile("skills/deploy-app/SKILL.md"),
            "---\nname: deploy-app\ndescription: Ships it\n---\n\n\xf0\x9f\x9a\x80\n");

  // The same session again: replaced, and the reference written only the first time is gone.
  auto second = emit({.SessionID = "s1", .Mode = "skill", .Name = "deploy-app", .Body = "v2"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Overwritten);
  EXPECT_TRUE(FormatSuccess(*second, "zh-CN").starts_with("Updated skill"));
  EXPECT_NE(FormatSuccess(*second, "zh-CN").find("\"我的智能体\""), std::string::npos);
  // access returns -1 when the file is not there, which shows that replacement clears the old
  // folder instead of writing over it.
  EXPECT_EQ(access(dir_.Join("skills/deploy-app/references/z.md").c_str(), F_OK), -1);

  // Another session, a generated skill and a folder without an origin record all conflict.
  EXPECT_EQ(kindOf(emit({.SessionID = "s2", .Mode = "skill", .Name = "deploy-app", .Body = "x"})),
            EmitErrorKind::EmitNameConflict);
  // Session and name both match the request here, so the generator field alone causes the
  // conflict.
  dir_.WriteFile("skills/gen/.wembra-skill-origin.json",
                 R"({"sessionId":"s1","updatedAt":"t","name":"gen","generator":"review"})");
  EXPECT_EQ(kindOf(emit({.SessionID = "s1", .Mode = "skill", .Name = "gen", .Body = "x"})),
            EmitErrorKind::EmitNameConflict);
  dir_.WriteFile("skills/bare/SKILL.md", "user's own");
  auto bare = emit({.SessionID = "s1", .Mode = "skill", .Name = "bare", .Body = "x"});
  EXPECT_EQ(kindOf(bare), EmitErrorKind::EmitNameConflict);
  EXPECT_EQ(bare.error().Message(),
            "A skill named \"bare\" already exists and was not created by this session. Pick a different name or "
            "delete the existing skill first.");
  // A conflict has to be found before the removal, so the file already in the folder keeps its
  // text.
  EXPECT_EQ(dir_.ReadFile("skills/bare/SKILL.md"), "user's own");
}

TEST_P(EmitTest, HostileNamesAndReferencesStayInside) {
  auto bad_name = emit({.SessionID = "s1", .Mode = "skill", .Name = "../evil", .Body = "x"});
  EXPECT_EQ(kindOf(bad_name), EmitErrorKind::EmitInvalidName);
  EXPECT_TRUE(bad_name.error().Message().starts_with("Invalid skill name \"../evil\". `name` must be strict"));
  // The name is valid, which lets the request get past the name check and fail on its mode.
  EXPECT_EQ(kindOf(emit({.SessionID = "s1", .Mode = "tool", .Name = "ok-name", .Body = "x"})),
            EmitErrorKind::EmitWriteFailed);
  // Covers parent steps, empty and "." segments, an absolute path, a colon, a backslash and the
  // empty key, which would name the references folder itself.
  for (const std::string& key : std::vector<std::string>{"../../escape.md", "a//b", "/abs", "c:d", "", "a/./b", "..\\x"}) {
    auto r = emit({.SessionID = "s1", .Mode = "skill", .Name = "refs", .Body = "x", .References = {{key, "t"}}});
    EXPECT_EQ(kindOf(r), EmitErrorKind::EmitInvalidReference) << key;
    EXPECT_EQ(r.error().Message(), "Invalid reference path \"" + key + "\".");
    // Refused before anything is written: no half-made skill is left to be listed.
    EXPECT_EQ(access(dir_.Join("skills/refs").c_str(), F_OK), -1) << key;
  }
  // A refused update of the session's own skill keeps the skill it had.
  ASSERT_TRUE(emit({.SessionID = "s1", .Mode = "skill", .Name = "kept", .Body = "v1"}));
  // A valid key beside a bad one shows that the whole map is checked before the old folder is
  // removed: SKILL.md still holds "v1", and "fine.md" was not written.
  EXPECT_EQ(kindOf(emit({.SessionID = "s1", .Mode = "skill", .Name = "kept", .Body = "v2",
                         .References = {{"fine.md", "t"}, {"../out.md", "t"}}})),
            EmitErrorKind::EmitInvalidReference);
  EXPECT_EQ(dir_.ReadFile("skills/kept/SKILL.md"), "---\nname: kept\ndescription: \n---\n\nv1\n");
  EXPECT_EQ(access(dir_.Join("skills/kept/references").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir_.Join("../escape.md").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir_.Join("escape.md").c_str(), F_OK), -1);

  // A link in the registry pointing out is never written, read or removed through.
  testutil::TempDir outside;
  outside.WriteFile("keep/SKILL.md", "theirs");
  ASSERT_EQ(symlink(outside.Path().c_str(), dir_.Join("skills/link").c_str()), 0);
  EXPECT_EQ(kindOf(emit({.SessionID = "s1", .Mode = "skill", .Name = "link", .Body = "x"})),
            EmitErrorKind::EmitWriteFailed);
  // The origin record is the first file an emission writes, so its absence shows that nothing went
  // through the link.
  EXPECT_EQ(access(outside.Join(".wembra-skill-origin.json").c_str(), F_OK), -1);
  // These two calls go to the store directly, because Emit already stops earlier and would not
  // reach a path below the link.
  EXPECT_FALSE(store_->ReadText(ctx_, MustPath("skills/link/keep/SKILL.md")));
  EXPECT_FALSE(store_->RemoveDir(ctx_, MustPath("skills/link/keep")));
  // Now the parent folder itself is the link, so emitAgent fails while listing, before it has
  // chosen an id.
  ASSERT_EQ(symlink(outside.Path().c_str(), dir_.Join("agents").c_str()), 0);
  EXPECT_FALSE(store_->ListDirs(ctx_, MustPath("agents")));
  EXPECT_EQ(kindOf(emit({.SessionID = "s1", .Mode = "agent", .Name = "coach", .Body = "x"})),
            EmitErrorKind::EmitWriteFailed);
  EXPECT_EQ(outside.ReadFile("keep/SKILL.md"), "theirs");
}

TEST_P(EmitTest, AgentsReuseTheirIdWithinASession) {
  // The line break in the description checks JSON escaping: the metadata file must hold it as a
  // backslash and an n, with the two spaces kept.
  auto a1 = emit({.SessionID = "s1", .Mode = "agent", .Name = "coach", .Description = "Helps\n  you", .Body = "B"});
  ASSERT_TRUE(a1) << a1.error().Message();
  ASSERT_TRUE(a1->AgentID && IsAgentDirName(*a1->AgentID));
  // Origin record, AGENTS.md, SKILL.md and the metadata file, with no references.
  EXPECT_EQ(a1->VerifiedFiles, 4);
  const std::string dir = "agents/" + *a1->AgentID;
  EXPECT_EQ(dir_.ReadFile(dir + "/AGENTS.md"), dir_.ReadFile(dir + "/SKILL.md"));
  EXPECT_EQ(dir_.ReadFile(dir + "/molvek-agent.json"),
            "{\n  \"id\": \"" + *a1->AgentID +
                "\",\n  \"name\": \"coach\",\n  \"description\": \"Helps\\n  you\",\n  \"version\": \"1.0.0\",\n"
                "  \"author\": \"expert-creator\",\n  \"source\": \"local\",\n  \"available_skills\": \"all\"\n}");
  // "es" has no label of its own and falls back to "Agents"; without references the text has no
  // such line.
  EXPECT_EQ(FormatSuccess(*a1, "es"),
            "Created agent `coach` (" + *a1->AgentID + ") at " + store_->DisplayPath(a1->Dir) +
                ".\nAGENTS.md and SKILL.md written (1 chars).\nArtifact receipt: write=ok, verify=ok (4 files).\n"
                "This agent can now be published to the store.\n"
                "The user can find this agent under \"Agents\" and invoke it with the agent selector.");
  // Same session, name and mode, so the folder is found again and its id reused, although the body
  // differs.
  auto a2 = emit({.SessionID = "s1", .Mode = "agent", .Name = "coach", .Body = "B2"});
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->AgentID, a1->AgentID);
  EXPECT_TRUE(a2->Overwritten);
  // Another session may use the same name: it gets its own folder, and nothing is overwritten.
  auto other = emit({.SessionID = "s2", .Mode = "agent", .Name = "coach", .Body = "B"});
  ASSERT_TRUE(other);
  EXPECT_NE(other->AgentID, a1->AgentID);
  EXPECT_FALSE(other->Overwritten);

  // The created list names only the session's own, newest first, skills before agents at a tie.
  ASSERT_TRUE(emit({.SessionID = "s1", .Mode = "skill", .Name = "mine", .Body = "Mine does things"}));
  // Matches the session but not the UUID layout of folder names, so it must be left out however
  // new its time is.
  dir_.WriteFile("agents/not-a-uuid/.wembra-skill-origin.json",
                 R"({"sessionId":"s1","updatedAt":"9999","name":"x","mode":"agent"})");
  // Differs from "s1" only in case, which shows that session ids are compared exactly.
  dir_.WriteFile("skills/case/.wembra-skill-origin.json", R"({"sessionId":"S1","updatedAt":"9999","name":"case"})");
  // The lowest time puts this one last, at index 2, and having no SKILL.md it must still be
  // listed, with an empty description.
  dir_.WriteFile("skills/nodoc/.wembra-skill-origin.json", R"({"sessionId":"s1","updatedAt":"0000","name":"nodoc"})");
  auto list = ListCreatedBySession(ctx_, *store_, "s1");
  ASSERT_TRUE(list) << list.error().Message();
  // The agent "coach" and the skills "mine" and "nodoc"; the agent of session "s2" does not count.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2].dir_name, "nodoc");
  EXPECT_EQ((*list)[2].description, "");
  // The other two entries take their times from the clock, so they are told apart by mode and
  // folder name, not by index.
  for (const CreatedEntry& e : *list) {
    if (e.mode == "agent") {
      EXPECT_EQ(e.agent_id, a1->AgentID);
      EXPECT_EQ(e.name, "coach");
    } else if (e.dir_name == "mine") {
      // No description was given for this skill, so the expected one is the text of its body.
      EXPECT_EQ(e.description, "Mine does things");
    }
  }
  auto none = ListCreatedBySession(ctx_, *store_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A folder name with a colon makes the listing fail as a whole instead of being skipped. This
  // step comes last because the folder stays in place and would fail later listings too.
  dir_.WriteFile("skills/a:b/.wembra-skill-origin.json", R"({"sessionId":"s1","updatedAt":"t","name":"x"})");
  EXPECT_FALSE(ListCreatedBySession(ctx_, *store_, "s1"));
}

// Runs each EmitTest case twice, once for each value of the parameter.
INSTANTIATE_TEST_SUITE_P(Backends, EmitTest, ::testing::Bool());

TEST(ParseEmitSkillRunFacts, Table) {
  // A non-empty err means the parse must fail with that message, and the other columns are then
  // ignored. An empty mode stands for a CreatorMode that is not set.
  struct Row {
    std::string params;
    bool present;
    std::string err, mode, lang;
  } rows[] = {
      {"", false, "", "", ""},
      {"garbage", false, "", "", ""},
      {R"({"x":1})", false, "", "", ""},
      {R"({"emit_skill":null})", false, "", "", ""},
      {R"({"emit_skill":{}})", true, "", "", "en"},
      {R"({"emit_skill":{"creator_mode":"skill","language":"zh-HK"}})", true, "", "skill", "zh-HK"},
      {R"({"emit_skill":{"creator_mode":null,"language":null}})", true, "", "", "en"},
      {R"({"emit_skill":[]})", false, "params.emit_skill must be an object", "", ""},
      {R"({"emit_skill":{"creator_mode":"Agent"}})", false, "emit_skill.creator_mode must be \"agent\" or \"skill\"",
       "", ""},
      {R"({"emit_skill":{"creator_mode":3}})", false, "emit_skill.creator_mode must be \"agent\" or \"skill\"", "", ""},
      {R"({"emit_skill":{"language":"zh-cn"}})", false, "emit_skill.language must be one of en, zh-CN, zh-HK, pt, es",
       "", ""},
  };
  for (const Row& r : rows) {
    auto got = ParseEmitSkillRunFacts(r.params);
    if (!r.err.empty()) {
      ASSERT_FALSE(got) << r.params;
      EXPECT_EQ(got.error().Message(), r.err);
      continue;
    }
    ASSERT_TRUE(got) << r.params;
    // Checked with ASSERT before the facts are read, since an absent optional has no fields to
    // compare.
    ASSERT_EQ(got->has_value(), r.present) << r.params;
    if (!r.present) continue;
    EXPECT_EQ((*got)->CreatorMode.value_or(""), r.mode);
    EXPECT_EQ((*got)->Language, r.lang);
  }
}

}  // namespace
}  // namespace molvek::registry
