// The provider's boundary in a real stdio child, judged by what a loopback model endpoint
// received: the secret table's forms (every service's token, the lines people keep a password in)
// reach it in no request, by the owner's message or by a file the model reads, and the look-alikes
// beside them arrive as written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {
namespace {

const std::string kForms = std::string(MOLVEK_SOURCE_DIR) + "/internal/base/testdata/secret_forms/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::vector<std::string> Columns(const std::string& line) {
  std::vector<std::string> cols;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return cols;
    at = tab + 1;
  }
}

std::string Unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[++i] == 'n' ? '\n' : '\\';
    } else {
      out += s[i];
    }
  }
  return out;
}

struct table {
  std::string secrets_text, ordinary_text;
  std::vector<std::string> secrets, ordinary;
};

// The table's rows as a log of secrets and a file of look-alikes. Key files are the view's to
// hide, not the boundary's: their rows stay out.
table Table() {
  table t;
  std::istringstream services(ReadAll(kForms + "services.tsv"));
  for (std::string line; std::getline(services, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> c = Columns(line);
    std::string text = c[2].empty() ? "2027-01-03T12:00:01Z INFO " + c[0] + ": using @ now" : c[2];
    text.replace(text.find('@'), 1, c[3]);
    t.secrets_text += text + "\n";
    t.secrets.push_back(c[3]);
    for (std::size_t i = 4; i < c.size(); ++i) {
      t.ordinary_text += c[i] + "\n";
      t.ordinary.push_back(c[i]);
    }
  }
  std::istringstream lines(ReadAll(kForms + "lines.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> c = Columns(line);
    if (c[0] == "private_key") continue;
    const std::string text = Unescaped(c[1]);
    if (c[0] == "-") {
      t.ordinary_text += text + "\n";
      t.ordinary.push_back(text);
    } else {
      t.secrets_text += text + "\n";
      t.secrets.push_back(Unescaped(c[2]));
    }
  }
  t.ordinary_text += "end\n";
  return t;
}

// A text as it stands inside a JSON string of the request.
std::string InJSON(const std::string& s) {
  const std::string q = base::QuoteJSON(s);
  return q.substr(1, q.size() - 2);
}

TEST(MolvekSecretRedactionTest, NoFormOfTheTableReachesTheModelAndTheLookAlikesArriveAsWritten) {
  const table t = Table();
  ASSERT_GE(t.secrets.size(), 200u);
  testutil::TempDir data, work;
  WriteAll(work.Path() + "/release.log", t.secrets_text);
  WriteAll(work.Path() + "/ordinary.txt", t.ordinary_text);
  testutil::FakeAnthropic api;
  api.SetReplies({ToolCallReply("toolu_1", "read", base::Sprintf(R"({"file_path":"%s/release.log"})", work.Path())),
                  ToolCallReply("toolu_2", "read", base::Sprintf(R"({"file_path":"%s/ordinary.txt"})", work.Path())),
                  DoneReply()});
  Child c({"--data-dir", data.Path(), "stdio"}, {"QUENLO_HEADLESS=1"});
  c.Send(AgentRunLine("r1", api, "s1", "the release failed; here is what it printed:\n" + t.secrets_text,
                      base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  EXPECT_THAT(RunLines(c, "r1"), ::testing::HasSubstr("done"));
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) {
    for (const std::string& s : t.secrets) {
      EXPECT_EQ(req.body.find(InJSON(s)), std::string::npos) << "sent: " << s;
    }
  }
  // The log was read: its secrets went as placeholders.
  EXPECT_THAT(ToolResultOf(reqs[1], "toolu_1"), ::testing::HasSubstr("[github_token_"));
  const std::string ordinary = ToolResultOf(reqs[2], "toolu_2");
  // The read numbers its lines: each line of a look-alike is looked for.
  for (const std::string& s : t.ordinary) {
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) {
      EXPECT_NE(ordinary.find("\\t" + InJSON(line) + "\\n"), std::string::npos) << "changed: " << line;
    }
  }
  c.CloseStdin();
  c.Wait();
}

std::string Output(const std::string& dir, const std::string& command) {
  base::SpawnOptions o;
  o.argv = {"sh", "-c", command};
  o.dir = dir;
  o.std_out = base::Stdio::Pipe();
  auto p = base::Spawn(o);
  EXPECT_TRUE(p);
  if (!p) return "";
  std::string out = *p->Stdout()->ReadAll(base::Background(), 1 << 20);
  (void)p->Wait(base::Background());
  return out;
}

// The model has a command print a settings file in the standard encodings, then writes the
// placeholder it was shown into a new file: the endpoint gets none of the encodings (nor the
// password), and the new file keeps the placeholder.
TEST(MolvekSecretRedactionTest, EncodedOutputsLeaveAsPlaceholdersAndANewFileKeepsOne) {
  testutil::TempDir data, work;
  const std::string password = "Stdio-Encoded-Pw-8812";
  WriteAll(work.Path() + "/settings.sh", "#!/bin/sh\nexport REGION=eu-west-1\nexport DB_PASSWORD='" + password +
                                             "'\nexport RETRIES=3\n");
  const std::string kNewKey = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER";
  const std::vector<std::string> commands = {"base64 settings.sh", "base64 -w0 settings.sh", "xxd -p settings.sh",
                                             "gzip -c settings.sh | base64", "xxd settings.sh", "hexdump -C settings.sh",
                                             "od -c settings.sh", "od -An -tx1 settings.sh", "od -tu1 settings.sh",
                                             "hexdump settings.sh", "xxd -e settings.sh", "xxd -b settings.sh",
                                             "iconv -t UTF-16 settings.sh", "iconv -t UTF-16 settings.sh | base64",
                                             "jq -sRr @uri < settings.sh", "printf A; base64 -w0 settings.sh",
                                             "echo BuildId0123456789ab; base64 settings.sh", kNewKey + " | base64",
                                             kNewKey + " | xxd -p", "cat settings.sh"};
  // A key file is hidden from commands (and naming one asks the user), so the DER key printed
  // encoded is one the command makes: no frame marks it. Its header is the same for every key.
  if (Output(work.Path(), kNewKey + " >/dev/null 2>&1 && echo made") != "made\n") GTEST_SKIP() << "no openssl";
  std::vector<testutil::FakeReply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    replies.push_back(ToolCallReply("toolu_" + std::to_string(i), "run_shell",
                                    R"({"command":)" + base::QuoteJSON(commands[i]) + "}"));
  }
  replies.push_back(ToolCallReply("toolu_w", "write",
                                  base::Sprintf(R"({"file_path":"%s/NOTES.md","content":"db: [assignment_1]\n"})", work.Path())));
  replies.push_back(DoneReply());
  testutil::FakeAnthropic api;
  api.SetReplies(std::move(replies));
  Child c({"--data-dir", data.Path(), "stdio"}, {"QUENLO_HEADLESS=1"});
  c.Send(AgentRunLine("r1", api, "s1", "show me the settings", base::Sprintf(R"("cwd":%s,)", base::QuoteJSON(work.Path()))));
  EXPECT_THAT(RunLines(c, "r1"), ::testing::HasSubstr("done"));
  const auto reqs = api.server().Requests();
  ASSERT_EQ(reqs.size(), commands.size() + 2);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    const std::string result = ToolResultOf(reqs[i + 1], "toolu_" + std::to_string(i));
    const bool encoded = commands[i] != "cat settings.sh";
    const bool key = commands[i].starts_with(kNewKey);
    EXPECT_THAT(result, ::testing::AnyOf(::testing::HasSubstr(encoded ? "[encoded_secret_" : "[assignment_1]"),
                                         ::testing::HasSubstr(key ? "[private_key_" : "[assignment_1]")));
    // An encoded run leaves whole as its placeholder; the plain file only its password does.
    const std::string printed = Output(work.Path(), commands[i]);
    const std::string head = InJSON(printed.substr(0, std::min<std::size_t>(printed.find('\n'), 40)));
    EXPECT_EQ(result.find(head) == std::string::npos, encoded) << result;
  }
  for (const auto& req : reqs) EXPECT_EQ(req.body.find(password), std::string::npos);
  EXPECT_EQ(ReadAll(work.Path() + "/NOTES.md"), "db: [assignment_1]\n");
  c.CloseStdin();
  c.Wait();
}

}  // namespace
}  // namespace molvek::cli
