// The update command run as a child: its usage and refused options, the [auto_update]
// settings it stores (read back by Python's tomllib), and offline work from a copy of the
// program against a signed feed on nginx.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/molvek/cli_ops_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/selfupdate/release_fixture_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using selfupdate::testing::Nginx;
using selfupdate::testing::RunTool;
using selfupdate::testing::SigningKey;
using selfupdate::testing::VersionOf;
using selfupdate::testing::WriteProgram;

// program with args and a clean environment plus env.
RanMolvek RunProgram(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
  testutil::TempDir home;
  base::SpawnOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {"HOME=" + home.Path(), "MOLVEK_LOG_FILE=off", "QUENLO_DATA_DIR=", "MOLVEK_HTTP_TOKEN=",
                 "MOLVEK_AUTO_UPDATE=", "MOLVEK_AUTO_UPDATE_FEED_URL=", "MOLVEK_AUTO_UPDATE_CHANNEL="};
  o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
  auto r = base::RunCommand(base::Background(), o, 1 << 20);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return {-1, "", ""};
  return {r->status.code, r->out, r->err};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

TEST(UpdateCLI, UsageAndRefusedOptions) {
  const RanMolvek help = RunMolvek({"update", "help"});
  ASSERT_EQ(help.code, 0);
  ASSERT_TRUE(help.out.starts_with("Usage: molvek update <status|check|apply|rollback|config> [options]\n\n"))
      << help.out;
  EXPECT_EQ(Lines(help.out).size(), 14u) << help.out;
  const std::string usage = help.out;
  const std::string stray = "error: unexpected positional argument\n";
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const Row rows[] = {
      {{"update"}, 2, "", usage},
      {{"update", "--help"}, 0, usage, ""},
      {{"update", "frob"}, 2, "", "error: unknown update subcommand \"frob\"\n" + usage},
      {{"update", "status", "stray"}, 2, "", stray},
      {{"update", "status", "stray", "--help"}, 2, "", stray},
      {{"update", "rollback", "-h"}, 0,
       "Usage: molvek update rollback [--server <url>] [--token <tok>] [--data-dir <dir>] [--json]\n", ""},
      {{"update", "check", "--channel", "beta"}, 2, "",
       "error: invalid auto_update channel \"beta\": expected \"stable\" or \"dev\"\n"},
      {{"update", "apply", "--channel=nightly", "--force"}, 2, "",
       "error: invalid auto_update channel \"nightly\": expected \"stable\" or \"dev\"\n"},
      {{"update", "config", "--interval", "4"}, 2, "", "error: --interval must be an integer >= 5\n"},
      {{"update", "config", "--interval", "5m"}, 2, "", "error: --interval must be an integer >= 5\n"},
      {{"update", "config", "--enable", "--disable"}, 2, "", "error: --enable and --disable cannot be used together\n"},
      {{"update", "config", "--feed-url", "ftp://h.example/x"}, 2, "",
       "error: invalid --feed-url \"ftp://h.example/x\": expected http(s) URL\n"},
      {{"update", "config", "--feed-url", "https:///x"}, 2, "",
       "error: invalid --feed-url \"https:///x\": expected http(s) URL\n"},
      {{"update", "config", "--feed-url", "h.example/x"}, 2, "",
       "error: invalid --feed-url \"h.example/x\": expected http(s) URL\n"},
      {{"update", "config", "--feed-url", "https://h.example/\x1b[2J"}, 2, "",
       "error: invalid --feed-url \"https://h.example/\\x1b[2J\": expected http(s) URL\n"},
      // Credentials go in the header setting: a URL carrying them is refused and not shown.
      {{"update", "config", "--feed-url", "https://u:s3cret@h.example/x"}, 2, "",
       "error: invalid --feed-url \"https://***@h.example/x\": expected http(s) URL\n"},
  };
  for (const Row& row : rows) {
    ExpectRan(RunMolvek(row.args), row.code, row.out, row.err, base::JoinStrings(row.args, " "));
  }
  // config takes no server: refused like any unknown option.
  const RanMolvek server = RunMolvek({"update", "config", "--server", "http://127.0.0.1:1"});
  EXPECT_EQ(server.code, 2);
  EXPECT_TRUE(server.err.starts_with("error: ")) << server.err;
}

TEST(UpdateCLI, ConfigIsStoredWithoutShowingTheHeader) {
  testutil::TempDir data;
  const std::string path = data.Join("config.toml");
  const RanMolvek set = RunMolvek({"--data-dir", data.Path(), "update", "config", "--enable", "--interval", "5",
                                   "--channel", "DEV", "--feed-url", " https://feed.example/u/// ", "--auth-header",
                                   " X-Release-Token: hunter2-secret "});
  ExpectRan(set, 0,
            "Saved [auto_update] to " + path +
                "\n  enabled:          true\n  interval_minutes: 5\n  channel:          dev\n"
                "  feed_url:         https://feed.example/u\n",
            "", "config");
  auto info = base::Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode & 0777, 0600u);
  auto toml = [&] {
    return RunTool({"python3", "-c",
                    "import json, sys, tomllib\n"
                    "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))['auto_update'], sort_keys=True))",
                    path})
        .out;
  };
  EXPECT_EQ(toml(), R"({"auth_header": "X-Release-Token: hunter2-secret", "channel": "dev", "enabled": true, )"
                    R"("feed_url": "https://feed.example/u", "interval_minutes": 5})"
                    "\n");

  // Only what is given changes; the JSON form has no header either.
  const RanMolvek json = RunMolvek({"--data-dir", data.Path(), "update", "config", "--disable", "--json"});
  ExpectRan(json, 0,
            "{\n  \"auto_update\": {\n    \"enabled\": false,\n    \"interval_minutes\": 5,\n    \"channel\": \"dev\",\n"
            "    \"feed_url\": \"https://feed.example/u\"\n  },\n  \"config_path\": \"" +
                path + "\"\n}\n",
            "", "config --json");
  EXPECT_NE(toml().find(R"("enabled": false)"), std::string::npos);
  EXPECT_NE(toml().find("hunter2-secret"), std::string::npos);

  // A status with no state and nothing pending: four lines, no header.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--json"}}) {
    std::vector<std::string> args = {"--data-dir", data.Path(), "update", "status"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RanMolvek status = RunMolvek(args);
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out.find("hunter2"), std::string::npos) << status.out;
    if (!extra.empty()) continue;
    const auto lines = Lines(status.out);
    ASSERT_EQ(lines.size(), 4u) << status.out;
    EXPECT_TRUE(status.out.ends_with("\n"));
    EXPECT_EQ(lines[0], "Version:      1.52.2");
    EXPECT_EQ(lines[1], "Auto-Update:  enabled=false interval=5m channel=dev");
    EXPECT_EQ(lines[2], "Feed URL:     https://feed.example/u");
    EXPECT_TRUE(lines[3].starts_with("Binary Path:  /")) << lines[3];
  }

  // A configuration file that does not parse stops offline work.
  data.WriteFile("config.toml", "[auto_update\n");
  const RanMolvek broken = RunMolvek({"--data-dir", data.Path(), "update", "check"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.starts_with("error: load config.toml: ")) << broken.err;
}

TEST(UpdateCLI, OfflineApplyInstallsFromTheFeedAndRestartsNothing) {
  testutil::TempDir keys, root, work, bin, data;
  SigningKey key(keys, "release");
  const std::string stage = work.Mkdir("stage");
  WriteProgram(base::Join(stage, "molvek"), selfupdate::testing::FakeProgram("9.9.9"));
  const std::string feed_dir = root.Mkdir("feed/linux/amd64");
  const std::string archive = base::Join(feed_dir, "molvek.tar.gz");
  RunTool({"tar", "-czf", archive, "-C", stage, "molvek"});
  key.Sign(archive, archive + ".sig");
  const std::string sha = selfupdate::testing::Sha256File(archive);
  root.WriteFile("feed/linux/amd64/latest.json",
                 R"({"version":"9.9.9","channel":"stable","arch":"amd64","filename":"molvek.tar.gz","url":"molvek.tar.gz","sha256":")" +
                     sha + "\"}");
  Nginx nginx(root.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  // The copy is the executable that offline work replaces.
  const std::string exe = bin.Join("molvek");
  RunTool({"strip", "--strip-debug", "-o", exe, MOLVEK_BINARY});
  const std::vector<std::string> env = {"MOLVEK_AUTO_UPDATE_PUBLIC_KEY_FILE=" + key.PublicPath()};
  const std::string feed = nginx.URL("/feed");

  const RanMolvek check =
      RunProgram(exe, {"--data-dir", data.Path(), "update", "check", "--feed-url", feed, "--channel", "STABLE"}, env);
  ExpectRan(check, 0,
            "Update available: 1.52.2 -> 9.9.9\n  URL:    " + nginx.URL("/feed/linux/amd64/molvek.tar.gz") +
                "\n  SHA256: " + sha + "\n",
            "", "check");
  // Without a loadable archive library the download is checked and then refused in the
  // library's words, and the program stays as it was.
  testutil::TempDir libs;
  libs.WriteFile("libarchive.so.13", "not a library");
  std::vector<std::string> broken = env;
  broken.push_back("LD_LIBRARY_PATH=" + libs.Path());
  const RanMolvek refused =
      RunProgram(exe, {"--data-dir", data.Path(), "update", "apply", "--feed-url", feed}, broken);
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_NE(refused.err.find("libarchive.so.13 could not be loaded: "), std::string::npos) << refused.err;
  EXPECT_EQ(VersionOf(exe), "molvek 1.52.2");
  const RanMolvek apply = RunProgram(exe, {"--data-dir", data.Path(), "update", "apply", "--feed-url", feed}, env);
  ExpectRan(apply, 0,
            "Updated 1.52.2 -> 9.9.9 (" + exe +
                ")\nNote: restart your running molvek service (`molvek service restart`) to activate the new "
                "binary.\n",
            "", "apply");
  EXPECT_EQ(VersionOf(exe), "9.9.9");
  EXPECT_EQ(VersionOf(bin.Join("molvek.prev")), "molvek 1.52.2");

  // The state it recorded is what status shows (run from the kept program, same data folder).
  const RanMolvek status = RunProgram(bin.Join("molvek.prev"), {"--data-dir", data.Path(), "update", "status"}, env);
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("\nLast State:   applied (1.52.2 -> 9.9.9 at "), std::string::npos) << status.out;
}

// Against a server: the token from the environment, the channel sent as typed, the server's
// refusals in the client's form, and the server's texts escaped on the terminal.
TEST(UpdateCLI, ServerAnswersAreShownEscaped) {
  testutil::FakeHttpServer srv;
  srv.Reply("GET /v1/system/update/status",
            testutil::FakeReply::Json(200, R"({"current_version":"1.0.0\u001b]0;owned\u0007","config":{"enabled":false,)"
                                           R"("interval_minutes":60,"channel":"stable","feed_url":"https://f.example"},)"
                                           R"("binary_path":"/x/molvek","writable":false})"));
  srv.Reply("POST /v1/system/update/apply",
            testutil::FakeReply::Json(409, R"({"error":{"code":"update_in_progress","message":"self-update operation already in progress"}})"));
  const std::string addr = srv.URL("").substr(std::string_view("http://").size());
  const std::vector<std::string> env = {"MOLVEK_HTTP_TOKEN=env-tok"};
  const RanMolvek status = RunProgram(MOLVEK_BINARY, {"update", "status", "--server", addr}, env);
  ExpectRan(status, 0,
            "Version:      1.0.0\\x1b]0;owned\\x07\nAuto-Update:  enabled=false interval=60m channel=stable\n"
            "Feed URL:     https://f.example\nBinary Path:  /x/molvek (writable=false)\n",
            "", "status");
  const RanMolvek apply =
      RunProgram(MOLVEK_BINARY, {"update", "apply", "--server", addr, "--channel", " DEV ", "--force"}, env);
  EXPECT_EQ(apply.code, 1);
  EXPECT_EQ(apply.err, "error: server HTTP 409: update_in_progress: self-update operation already in progress\n");
  const auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer env-tok");
  EXPECT_EQ(reqs[1].body, R"({"force":true,"channel":"DEV"})");
  EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
}

// The HTTP client's library is opened with the first request: one that cannot be opened fails
// that command in the library's words, with no secret of the request, and sends nothing;
// commands that make no request never need it.
TEST(UpdateCLI, AnHttpLibraryThatCannotBeLoadedFailsOnlyTheRequest) {
  testutil::FakeHttpServer srv;
  srv.Reply("GET /v1/system/update/status", testutil::FakeReply::Json(200, "{}"));
  const std::string addr = srv.URL("").substr(std::string_view("http://").size());
  testutil::TempDir libs;
  libs.WriteFile("libcurl.so.4", "not a library");
  const std::vector<std::string> env = {"MOLVEK_HTTP_TOKEN=env-tok-secret", "LD_LIBRARY_PATH=" + libs.Path()};
  const RanMolvek status = RunProgram(MOLVEK_BINARY, {"update", "status", "--server", addr}, env);
  EXPECT_EQ(status.code, 1) << status.out;
  EXPECT_NE(status.err.find("libcurl.so.4 could not be loaded: "), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find("env-tok-secret"), std::string::npos) << status.err;
  EXPECT_TRUE(srv.Requests().empty());
  const RanMolvek help = RunProgram(MOLVEK_BINARY, {"update", "help"}, env);
  EXPECT_EQ(help.code, 0) << help.err;
}

}  // namespace
}  // namespace molvek::cli
