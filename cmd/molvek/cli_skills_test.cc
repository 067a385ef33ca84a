// `molvek skills` as an operator runs it and skills.discover and skills.get as a host asks for
// them over stdio, over real folders: user, project and built-in skills, a shadowed name, a
// linked skill folder, links that lead out, a FIFO and a front matter that never ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/json_writer.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

struct Outcome {
  int code = -1;
  std::string out, err;
};

class SkillsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.WriteFile("data/skills/deploy/SKILL.md",
                   "---\nname: deploy\ndescription: Ships <it> & more\n---\nUser body\n\npython_tools:\n  - package: ruff\n");
    dir_.WriteFile("data/skills/open-ended/SKILL.md", "---\nname: never-closed\n" + std::string(70000, '#'));
    dir_.WriteFile("outside/secret.md", "---\nname: leak\n---\nSECRET");
    dir_.WriteFile("outside/elsewhere/SKILL.md", "---\nname: linked\n---\n");
    link(dir_.Join("outside/elsewhere"), "data/skills/linked");
    dir_.Mkdir("data/skills/leak");
    link(dir_.Join("outside/secret.md"), "data/skills/leak/SKILL.md");
    dir_.Mkdir("data/skills/pipe");
    EXPECT_EQ(::mkfifo(dir_.Join("data/skills/pipe/SKILL.md").c_str(), 0600), 0);
    dir_.WriteFile("project/deploy/SKILL.md", "---\nname: deploy\ndescription: project deploy\n---\n");
    dir_.WriteFile("project/review/SKILL.md", "---\ndescription: Reviews\ndisable-auto-invocation: true\n---\nLook\n");
    dir_.WriteFile("data/builtin-skills/seeded/SKILL.md", "---\ndescription: built in\n---\n");
    // A private data folder, as the program makes it: no run has to tighten it first.
    ASSERT_EQ(::chmod(dir_.Join("data").c_str(), 0700), 0);
  }
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.Join(rel).c_str()), 0) << rel;
  }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data_});
    Child c(std::move(args), {}, /*pipe_stdin=*/false);
    Outcome o;
    o.out = c.Stdout();
    o.err = c.Stderr();
    o.code = c.Wait().code;
    return o;
  }
  // One summary as the command prints it: keys sorted, two blanks per level, inside the list.
  std::string Summary(std::string_view name, std::string_view description, std::string_view rel, std::string_view source,
                      bool off = false) {
    return base::Sprintf(
        "    {\n      \"description\": %s,\n      \"disable_auto_invocation\": %s,\n      \"file_path\": %s,\n"
        "      \"name\": \"%s\",\n      \"python_runtime\": {\n        \"scripts\": [],\n        \"tools\": []\n"
        "      },\n      \"source\": \"%s\"\n    }",
        base::QuoteJSON(description), off ? "true" : "false", base::QuoteJSON(dir_.Join(rel)), name, source);
  }

  testutil::TempDir dir_;
  std::string data_ = dir_.Join("data");
  std::string project_ = dir_.Join("project");
};

TEST_F(SkillsCommandTest, UsageAndWrongUse) {
  const std::string usage = "Usage: molvek skills <discover|get> [options]\n";
  const std::string get_usage = "Usage: molvek skills get <NAME> [--user-dir <DIR>] [--project-dir <DIR>]\n";
  const std::string required = "error: required argument '<NAME>' was not provided\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } rows[] = {
      {{"skills"}, 2, "", usage},
      {{"skills", "-h"}, 0, usage, ""},
      {{"skills", "help"}, 0, usage, ""},
      {{"skills", "list"}, 2, "", "error: unrecognized subcommand 'list'\n"},
      {{"skills", "discover", "extra"}, 2, "", "error: unexpected positional argument\n"},
      {{"skills", "discover", "--user-dir", "x", "--help"}, 0,
       "Usage: molvek skills discover [--user-dir <DIR>] [--project-dir <DIR>]\n", ""},
      {{"skills", "discover", "--name", "x"}, 2, "", "error: unexpected argument '--name'\n"},
      {{"skills", "get"}, 2, "", required},
      {{"skills", "get", "a", "b"}, 2, "", required},
      {{"skills", "get", "--help"}, 0, get_usage, ""},
      {{"skills", "get", "a", "b", "-h"}, 0, get_usage, ""},
      {{"skills", "get", "x", "--user-dir"}, 2, "", "error: a value is required for '--user-dir'\n"},
      {{"skills", "get", "nope"}, 1, "", "error: skill not found: nope\n"},
      // Names that would be paths, and files that must not be read, are simply not found.
      {{"skills", "get", "../outside/secret"}, 1, "", "error: skill not found: ../outside/secret\n"},
      {{"skills", "get", "leak"}, 1, "", "error: skill not found: leak\n"},
      {{"skills", "get", "linked"}, 1, "", "error: skill not found: linked\n"},
      {{"skills", "get", "pipe"}, 1, "", "error: skill not found: pipe\n"},
      {{"skills", "get", "never-closed"}, 1, "", "error: skill not found: never-closed\n"},
      {{"--mode", "stateless", "skills", "discover"}, 1, "", "error: unknown method: skills.discover\n"},
  };
  for (const auto& r : rows) {
    Outcome o = Run(r.args);
    EXPECT_EQ(o.code, r.code) << ::testing::PrintToString(r.args) << "\n" << o.err;
    EXPECT_EQ(o.out, r.out) << ::testing::PrintToString(r.args);
    EXPECT_EQ(o.err, r.err) << ::testing::PrintToString(r.args);
  }
}

TEST_F(SkillsCommandTest, DiscoverAndGetMatchTheStdioMethods) {
  Outcome listed = Run({"skills", "discover", "--project-dir", project_});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, "{\n  \"skills\": [\n" + Summary("deploy", "Ships <it> & more", "data/skills/deploy/SKILL.md", "user") +
                            ",\n" + Summary("open-ended", "", "data/skills/open-ended/SKILL.md", "user") + ",\n" +
                            Summary("review", "Reviews", "project/review/SKILL.md", "project", true) +
                            "\n  ],\n  \"total\": 3\n}\n");
  Outcome got = Run({"skills", "get", "--project-dir", project_, "deploy"});
  Outcome got_after = Run({"skills", "get", "deploy", "--project-dir", project_});
  EXPECT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, got_after.out);
  EXPECT_EQ(got.out, base::Sprintf("{\n  \"content\": \"User body\\n\\npython_tools:\\n  - package: ruff\",\n"
                                   "  \"description\": \"Ships <it> & more\",\n  \"disable_auto_invocation\": false,\n"
                                   "  \"file_path\": %s,\n  \"name\": \"deploy\",\n  \"python_runtime\": {\n"
                                   "    \"scripts\": [],\n    \"tools\": [\n      {\n        \"executable\": \"ruff\",\n"
                                   "        \"package\": \"ruff\"\n      }\n    ]\n  },\n  \"source\": \"user\"\n}\n",
                                   base::QuoteJSON(dir_.Join("data/skills/deploy/SKILL.md"))));
  Outcome project_only = Run({"skills", "get", "deploy", "--user-dir", project_});
  EXPECT_THAT(project_only.out, HasSubstr("\"description\": \"project deploy\""));

  // The same answers from a host over stdio; the built-in folder joins as an extra folder.
  Child c({"--data-dir", data_, "stdio"});
  const std::string dirs = base::Sprintf(R"("project_dir":%s)", base::QuoteJSON(project_));
  c.Send(R"({"id":"d","method":"skills.discover","params":{)" + dirs + "}}");
  c.Send(R"({"id":"g","method":"skills.get","params":{"name":"deploy",)" + dirs + "}}");
  c.Send(base::Sprintf(R"({"id":"b","method":"skills.discover","params":{"user_dir":"","extra_dirs":[%s]}})",
                       base::QuoteJSON(dir_.Join("data/builtin-skills"))));
  c.Send(R"({"id":"n","method":"skills.get","params":{"name":"..\/outside\/secret\u0000"}})");
  c.Send(R"({"id":"m","method":"skills.get","params":{"name":["deploy"]}})");
  c.Send(R"({"id":"p","method":"skills.get","params":{"name":"pipe"}})");
  std::map<std::string, std::string> replies;
  while (replies.size() < 6) {
    const std::string line = c.Next();
    ASSERT_NE(line, "<eof>");
    auto v = base::ParseJSON(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    replies[std::string(v->at("id").as_string())] = line;
  }
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
  auto result = [&](const std::string& id) {
    auto v = base::ParseJSON(replies[id]);
    return FormatCLIResult(*base::MarshalJSONValue(v->at("result"))).value_or("") + "\n";
  };
  EXPECT_EQ(result("d"), listed.out);
  EXPECT_EQ(result("g"), got.out);
  EXPECT_THAT(replies["g"], HasSubstr(R"("description":"Ships \u003cit\u003e \u0026 more")"));
  EXPECT_EQ(replies["b"], base::Sprintf(R"({"id":"b","result":{"skills":[{"name":"seeded","description":"built in","file_path":%s,"source":"agent","disable_auto_invocation":false,"python_runtime":{"tools":[],"scripts":[]}}],"total":1}})",
                                        base::QuoteJSON(dir_.Join("data/builtin-skills/seeded/SKILL.md"))));
  EXPECT_EQ(replies["n"], R"({"id":"n","error":{"code":-2,"message":"skill not found: ../outside/secret\u0000"}})");
  EXPECT_EQ(replies["m"], R"({"id":"m","error":{"code":-2,"message":"missing params.name"}})");
  EXPECT_EQ(replies["p"], R"({"id":"p","error":{"code":-2,"message":"skill not found: pipe"}})");
}

}  // namespace
}  // namespace molvek::cli
