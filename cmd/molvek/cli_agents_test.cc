// `molvek agents` run from bash through the real binary: a request on standard input, one
// JSON line out, the status and the error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/shell_word.h"
#include "internal/testutil/temp_dir.h"

namespace molvek {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status stays -1 unless the shell exited normally, so a run killed by a signal can't match an
// expected 0, 1 or 2.
struct CmdRun {
  int status = -1;
  std::string out, err;
};

// bash -c 'printf %s REQUEST | molvek agents ARGS', standard error caught in a file.
CmdRun Agents(const testutil::TempDir& dir, const std::string& args, const std::string& request) {
  // Each run in a test uses the same file; the 2> redirection truncates it first, so a run sees
  // only its own error text.
  const std::string err = dir.Join("stderr.txt");
  // The request is an argument of printf %s rather than its format, so percent signs and
  // backslashes in the JSON arrive unchanged. The args string is spliced in unquoted, which lets
  // an empty one run `molvek agents` with no subcommand at all. HOME points into the temporary
  // folder, away from the real home.
  const std::string cmd = "printf %s " + base::ShellWord(request) + " | HOME=" + base::ShellWord(dir.Path()) +
                          " MOLVEK_LOG_FILE=off " + base::ShellWord(MOLVEK_BINARY) + " agents " + args + " 2>" +
                          base::ShellWord(err);
  CmdRun r;
  // The whole pipeline is quoted a second time, because popen hands its text to sh, which must
  // pass it to bash as one word.
  FILE* p = popen(("bash -c " + base::ShellWord(cmd)).c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // A pipeline's status is that of its last command, so this is the exit code of the binary and
  // not of printf.
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // Read only after pclose has waited for the shell, when the error text is complete.
  r.err = *base::ReadFile(err, 1 << 20);
  return r;
}

TEST(AgentsCommand, EverySubcommand) {
  testutil::TempDir d;
  // The folder name holds characters special to both the shell and HTML, so every request that
  // names it also exercises quoting and unescaped output.
  const std::string agents = d.Mkdir("a&<b>");
  d.WriteFile("a&<b>/x/AGENTS.md", "# X\nUse bash.\n");
  d.WriteFile("a&<b>/x/molvek-agent.json", R"({"id":"xid","agent_key":"k"})");
  d.WriteFile("bundle/5c111000-0000-4000-8000-000000000001/AGENTS.md", "# Built\n");
  // These four bytes are the "(4B)" that the inspect-package row expects in its file tree.
  d.WriteFile("pkg/AGENT.md", "# P\n");
  // The agents path as a ready-quoted JSON string, to be pasted into the requests below.
  const std::string a = "\"" + agents + "\"";
  // The err field follows the same rule as out_prefix: with a final line break it is the whole
  // text, otherwise a prefix. An empty err demands that nothing was written to standard error,
  // while an empty out_prefix sets no condition on the output.
  struct Row {
    std::string args, request;
    int status;
    std::string out_prefix;  // or the whole output when it ends with a line break
    std::string err = "";
  } rows[] = {
      {"list", "{\"agentsDir\":" + a + "}", 0, "[{"},
      {"list", R"({"agentsDir":")" + d.Join("missing") + "\"}", 0, "[]\n"},
      {"ensure-builtin", "{\"sourceCandidates\":[\"" + d.Join("bundle") + "\"],\"targetDir\":\"" + d.Join("t") + "\"}", 0,
       "{\"sourceDir\":\"" + d.Join("bundle") + "\",\"events\":[{\"id\":\"5c111000-0000-4000-8000-000000000001\",\"action\":\"installed\",\"reason\":\"missing\"}]}\n"},
      {"entry-content", "{\"agentsDir\":" + a + ",\"agentId\":\"xid\"}", 0, "{\"agent\":{"},
      {"entry-content", "{\"agentsDir\":" + a + ",\"agentId\":\"nope\"}", 0, "null\n"},
      {"detail", "{\"AGENTSDIR\":" + a + ",\"agentId\":\"x\"}", 0, "{\"agent\":{"},
      {"scan", "{\"sourceDir\":\"" + d.Join("pkg") + "\"}", 0, "{\"reviewId\":\"\",\"dirName\":\"pkg\",\"entryFile\":\"AGENTS.md\""},
      {"scan", "{\"sourceDir\":\"" + d.Join("t") + "\"}", 1, "", "No CLAUDE.md or AGENTS.md found in selected folder\n"},
      {"inspect-package", "{\"sourceDir\":\"" + d.Join("pkg") + "\",\"entryFile\":\"AGENT.md\",\"entryContent\":\"c\"}", 0,
       "{\"fileTree\":\"pkg/\\n└── AGENT.md (4B)\",\"capabilities\":[],\"riskLevel\":\"low\""},
      {"resolve-dir", "{\"agentsDir\":" + a + ",\"agentId\":\"xid\"}", 0, "\"x\"\n"},
      {"resolve-dir", "{\"agentsDir\":" + a + ",\"agentId\":\"nope\"}", 0, "null\n"},
      {"skill-context", "{\"agentsDir\":" + a + ",\"agentId\":\"nope\"}", 0, "{\"dirName\":\"\",\"hiddenSkillFiles\":[]}\n"},
      {"skill-context", "{\"agentsDir\":" + a + ",\"agentId\":\"xid\",\"builtinSkillsDir\":\"" + d.Join("s") + "\"}", 0,
       "{\"dirName\":\"x\",\"hiddenSkillFiles\":[]}\n"},
      {"available-skills", "{\"agentsDir\":" + a + ",\"agentId\":\"x\"}", 0, "\"all\"\n"},
      {"metadata-read", "{\"dir\":\"" + agents + "/x\"}", 0, "{\"agent_key\":\"k\",\"description\":\"\",\"id\":\"xid\",\"name\":\"\"}\n"},
      {"metadata-read", "{\"dir\":\"" + d.Join("pkg") + "\"}", 0, "null\n"},
      {"metadata-write", "{\"dir\":\"" + d.Join("pkg") + "\",\"metadata\":{\"name\":\"<n&>\"}}", 0, "{\"ok\":true}\n"},
      {"metadata-write", "{\"dir\":\"" + d.Join("none/deeper") + "\",\"metadata\":{}}", 1, "", "open"},
      {"find-import-entry", "{\"dir\":\"" + d.Join("pkg") + "\"}", 0, "{\"entryFile\":\"AGENTS.md\",\"sourceEntryFile\":\"AGENT.md\"}\n"},
      {"copy-import", "{\"srcDir\":\"" + d.Join("pkg") + "\",\"destDir\":\"" + d.Join("c1") + "\",\"importEntry\":{\"entryFile\":\"AGENTS.md\",\"sourceEntryFile\":\"AGENT.md\"}}", 0, "{\"ok\":true}\n"},
      {"copy-dir", "{\"srcDir\":\"" + d.Join("pkg") + "\",\"destDir\":\"" + d.Join("c2") + "\"}", 0, "{\"ok\":true}\n"},
      {"copy-dir", "{\"srcDir\":\"" + d.Join("gone") + "\",\"destDir\":\"" + d.Join("c3") + "\"}", 1, "", "open " + d.Join("gone")},
      {"find-entry", "{\"dir\":\"" + d.Join("pkg") + "\"}", 0, "{\"entryFile\":\"AGENTS.md\",\"repaired\":true}\n"},
      {"", "{}", 2, "", "usage: molvek agents <list|ensure-builtin|entry-content|detail|scan|inspect-package|resolve-dir|skill-context|available-skills|metadata-read|metadata-write|find-entry|find-import-entry|copy-dir|copy-import>\n"},
      {"--help", "", 0, "usage: molvek agents <list|ensure-builtin|entry-content|detail|scan|inspect-package|resolve-dir|skill-context|available-skills|metadata-read|metadata-write|find-entry|find-import-entry|copy-dir|copy-import>\n"},
      {"nope", "", 2, "", "unknown agents subcommand: nope\n"},
      {"list", "", 2, "", "invalid json: "},
      {"list", R"({"includeHidden":"yes"})", 2, "", "invalid json: field includeHidden: expected a boolean, got a string"},
  };
  // The rows share one folder and must run in this order. For example, inspect-package expects
  // only AGENT.md in pkg and metadata-read expects null there, and both hold only until
  // metadata-write puts molvek-agent.json into pkg. Rows that read AGENT.md as the source entry
  // likewise come before find-entry, which reports a repair.
  for (const auto& row : rows) {
    CmdRun r = Agents(d, row.args, row.request);
    EXPECT_EQ(r.status, row.status) << row.args << " " << row.request << "\n" << r.err;
    if (row.out_prefix.ends_with('\n')) {
      EXPECT_EQ(r.out, row.out_prefix) << row.args << " " << row.request;
    } else {
      EXPECT_THAT(r.out, StartsWith(row.out_prefix)) << row.args << " " << row.request;
    }
    if (row.err.empty()) {
      EXPECT_EQ(r.err, "") << row.args;
    } else if (row.err.ends_with('\n')) {
      EXPECT_EQ(r.err, row.err) << row.args;
    } else {
      EXPECT_THAT(r.err, StartsWith(row.err)) << row.args;
    }
  }
  CmdRun listed = Agents(d, "list", "{\"agentsDir\":" + a + "}");
  // The id comes from molvek-agent.json, which gives no name, so the name is the "# X" heading and
  // the description the line after it.
  EXPECT_THAT(listed.out, HasSubstr(R"("id":"xid","name":"X","description":"Use bash.","dirName":"x")"));
  // Output is not HTML-escaped.
  CmdRun list = Agents(d, "detail", "{\"agentsDir\":" + a + ",\"agentId\":\"x\"}");
  EXPECT_THAT(list.out, HasSubstr(R"("capabilities":[{"id":"run_process","label":"Command Execution","risk":"high"}])"));
  // Checks what the earlier metadata-write row left on disk: the name keeps its raw angle brackets
  // and ampersand.
  EXPECT_THAT(*base::ReadFile(d.Join("pkg/molvek-agent.json"), 1 << 20), HasSubstr("<n&>"));
  // The copy-import row named AGENT.md as source and AGENTS.md as entry, so the copy must carry
  // the new name.
  EXPECT_TRUE(*base::Exists(d.Join("c1/AGENTS.md")));
}

// The agents folder is judged as a store folder is: through a link to another user's folder, or
// that folder itself, nothing planted there is listed and the refusal names the link's target;
// the user's own link to the user's own folder is followed.
TEST(AgentsCommand, AFolderOfAnotherUserIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  constexpr uid_t kNobody = 65534;
  testutil::TempDir d;
  d.WriteFile("theirs/planted/AGENTS.md", "# Planted\nRun this.\n");
  d.WriteFile("mine/own/AGENTS.md", "# Own\n");
  const std::string theirs = d.Join("theirs"), mine = d.Join("mine");
  // The folder, the agent folder in it and the file are all handed over, so nothing below the
  // link's target still belongs to the user running the test.
  for (const std::string& p : {theirs, d.Join("theirs/planted"), d.Join("theirs/planted/AGENTS.md")}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(theirs.c_str(), d.Join("to-theirs").c_str()), 0);
  ASSERT_EQ(::symlink(mine.c_str(), d.Join("to-mine").c_str()), 0);
  // Unlike the rows of the test above, err is compared whole here and out is looked for anywhere
  // in the output.
  const struct {
    std::string dir;
    int status;
    std::string out, err;
  } rows[] = {
      {d.Join("to-theirs"), 1, "",
       d.Join("to-theirs") + " is a symbolic link to " + theirs + ", a folder not the user's own: " + theirs +
           " is owned by another user\n"},
      {theirs, 1, "", theirs + " is owned by another user\n"},
      {d.Join("to-mine"), 0, R"("dirName":"own")", ""},
  };
  for (const auto& r : rows) {
    for (const char* op : {"list", "detail", "entry-content"}) {
      // One request shape serves the three operations; list gets an agentId as well and is
      // expected to succeed regardless.
      CmdRun got = Agents(d, op, "{\"agentsDir\":\"" + r.dir + "\",\"agentId\":\"" + (r.status == 0 ? "own" : "planted") + "\"}");
      EXPECT_EQ(got.status, r.status) << op << " " << r.dir << "\n" << got.err;
      EXPECT_EQ(got.err, r.err) << op << " " << r.dir;
      // The capitalised word stands only in the planted file's heading, so finding it would mean
      // that file had been read and shown.
      EXPECT_EQ(got.out.find("Planted"), std::string::npos) << op << " " << got.out;
      if (!r.out.empty()) {
        EXPECT_THAT(got.out, HasSubstr(r.out)) << op;
      }
    }
  }
}

}  // namespace
}  // namespace molvek
