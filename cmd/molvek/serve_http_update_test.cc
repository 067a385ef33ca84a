// A serve-http daemon that updates itself: run from a copy of the program, it installs the
// newer build of the same program from a signed feed on nginx, waits for a run in flight to
// finish its reply, re-executes in the same process, rolls back the same way, and exits 1 when
// the re-exec fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/selfupdate/release_fixture_test_util.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using selfupdate::testing::Nginx;
using selfupdate::testing::RunTool;
using selfupdate::testing::SigningKey;

constexpr std::string_view kListening = "QUENLO_HTTP_LISTENING ";

// A serve-http child of the program at exe; it keeps its pid across re-execs.
class Daemon {
 public:
  Daemon(const std::string& exe, const std::string& data, std::vector<std::string> env) {
    base::SpawnOptions o;
    o.argv = {exe, "--data-dir", data, "serve-http", "--token", std::string(kServedToken)};
    o.extra_env = {"HOME=" + home_.Path(), "MOLVEK_LOG_FILE=off", "QUENLO_MODE=", "QUENLO_DATA_DIR=",
                   "MOLVEK_LOCK_FILE=", "MOLVEK_HTTP_ADDR=", "MOLVEK_HTTP_TOKEN=", "MOLVEK_HTTP_TOKENS=",
                   "MOLVEK_HTTP_TOKEN_FILE=", "MOLVEK_WATCH_STDIN="};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.std_in = base::Stdio::Null();
    o.std_out = base::Stdio::Null();
    o.std_err = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (p) proc_.emplace(std::move(*p));
  }
  ~Daemon() {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Background());
    }
  }
  // Standard error up to the line that starts with one of the prefixes: that line ("<eof>"
  // when it ended).
  std::string Until(std::initializer_list<std::string_view> prefixes) {
    for (;;) {
      std::string line = NextLineFrom(buf_, [&](std::span<char> chunk) -> std::size_t {
        auto n = proc_->Stderr()->Read(base::Background(), chunk);
        return n ? *n : 0;
      });
      seen_ += line + "\n";
      if (line == "<eof>") return line;
      for (std::string_view p : prefixes) {
        if (line.starts_with(p)) return line;
      }
    }
  }
  std::string Until(std::string_view prefix) { return Until(std::initializer_list<std::string_view>{prefix}); }
  // The base URL of the next listener it announces.
  std::string Listening() { return urlOf(Until(kListening)); }
  static std::string urlOf(const std::string& line) {
    return line.starts_with(kListening) ? line.substr(kListening.size()) : "";
  }
  const std::string& Seen() const { return seen_; }
  int Pid() const { return proc_->Pid(); }
  void Term() { (void)proc_->Signal(SIGTERM); }
  int Wait() { return proc_->Wait(base::Background())->code; }

 private:
  testutil::TempDir home_;
  std::optional<base::Process> proc_;
  std::string buf_;
  std::string seen_;
};

base::HttpResponse Call(const std::string& url, std::string method, std::string_view path, std::string body = {}) {
  base::HttpRequest req(std::move(method), url + std::string(path), std::move(body));
  req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
  if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
  auto res = base::SharedHttpClient().Do(base::Background(), req);
  EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().Message());
  return res ? std::move(*res) : base::HttpResponse{};
}

std::unique_ptr<base::HttpStream> Open(const std::string& url, std::string body) {
  base::HttpRequest req("POST", url + "/rpc/stream", std::move(body));
  req.headers.Set("Authorization", "Bearer " + std::string(kServedToken));
  req.headers.Set("Content-Type", "application/json");
  auto res = base::SharedHttpClient().Open(base::Background(), req);
  EXPECT_TRUE(res) << (res ? "" : res.error().Message());
  return res ? std::move(*res) : nullptr;
}

// The feed under root/feed: release 9.9.9, the program stage/molvek packed and signed by key.
void PublishRelease(const testutil::TempDir& root, const testutil::TempDir& stage, const SigningKey& key) {
  const std::string feed_dir = root.Mkdir("feed/linux/amd64");
  const std::string archive = base::Join(feed_dir, "molvek.tar.gz");
  RunTool({"tar", "-I", "gzip -1", "-cf", archive, "-C", stage.Path(), "molvek"});
  key.Sign(archive, archive + ".sig");
  root.WriteFile("feed/linux/amd64/latest.json",
                 R"({"version":"9.9.9","channel":"stable","arch":"amd64","filename":"molvek.tar.gz","url":"molvek.tar.gz","sha256":")" +
                     selfupdate::testing::Sha256File(archive) + "\"}");
}

TEST(MolvekServeHTTPUpdateTest, TheDaemonRestartsInPlaceIntoTheUpdateAndBack) {
  testutil::TempDir keys, root, bin, data, stage;
  SigningKey key(keys, "release");
  const std::string exe = bin.Join("molvek");
  // Without their debug sections the programs are half the size to copy, pack and swap.
  RunTool({"strip", "--strip-debug", "-o", exe, MOLVEK_BINARY});
  RunTool({"strip", "--strip-debug", "-o", stage.Join("molvek"), MOLVEK_NEXT_BINARY});
  PublishRelease(root, stage, key);
  Nginx nginx(root.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();

  testutil::FakeAnthropic api;
  base::Signal release;
  api.SetReply(testutil::AnthropicStream()
                   .MessageStart(10, 1)
                   .Text(0, {"wait"})
                   .Stall(release)
                   .Text(0, {" over"})
                   .MessageDelta("end_turn", 2)
                   .MessageStop()
                   .Reply());
  Daemon d(exe, data.Path(),
           {"MOLVEK_AUTO_UPDATE_FEED_URL=" + nginx.URL("/feed"),
            "MOLVEK_AUTO_UPDATE_PUBLIC_KEY_FILE=" + key.PublicPath()});
  const std::string url = d.Listening();
  ASSERT_FALSE(url.empty()) << d.Seen();
  auto info = [&](const std::string& at) { return Obj(Call(at, "GET", "/v1/runtime/info").body); };
  EXPECT_EQ(info(url)["version"], "1.52.2");

  // A run in flight; the apply through the operator command answers that the daemon restarts.
  auto run = Open(url, AgentRunLine("r1", api, "s1", "long one"));
  ASSERT_TRUE(run);
  std::string got;
  ASSERT_TRUE(ReadUntil(*run, got, "\"wait\""));
  base::SpawnOptions cmd;
  cmd.argv = {MOLVEK_BINARY, "update", "apply", "--server", url, "--token", std::string(kServedToken)};
  cmd.extra_env = {"MOLVEK_LOG_FILE=off"};
  auto applied = base::RunCommand(base::Background(), cmd, 1 << 20);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status.code, 0) << applied->err;
  EXPECT_EQ(applied->out, "Updated 1.52.2 -> 9.9.9 (" + exe + ")\nDaemon is draining active runs and restarting in place.\n");
  EXPECT_EQ(d.Until("[quenlo] self-update restart requested"), "[quenlo] self-update restart requested; draining active runs");

  // The drain ends the run (to be resumed later) and its client gets the final reply before
  // the process is replaced.
  ASSERT_TRUE(ReadUntil(*run, got, "event: runtime.response")) << got;
  EXPECT_THAT(got, HasSubstr(R"("end_reason":"drained_for_restart")"));
  release.Close();
  EXPECT_EQ(d.Until("[quenlo] re-executing"), "[quenlo] re-executing updated binary: " + exe);
  const std::string next_url = d.Listening();
  ASSERT_FALSE(next_url.empty()) << d.Seen();
  auto updated = info(next_url);
  EXPECT_EQ(updated["version"], "9.9.9");
  EXPECT_EQ(updated["pid"], d.Pid());

  // Rollback brings the old build back in the same process.
  auto back = Obj(Call(next_url, "POST", "/v1/system/update/rollback").body);
  EXPECT_EQ(back["restarting"], true);
  EXPECT_EQ(back["restored_version"], "1.52.2");
  const std::string old_url = d.Listening();
  ASSERT_FALSE(old_url.empty()) << d.Seen();
  auto old = info(old_url);
  EXPECT_EQ(old["version"], "1.52.2");
  EXPECT_EQ(old["pid"], d.Pid());

  // A re-exec that cannot run the file ends the process with status 1. The file is made
  // unexecutable as soon as the rollback (of molvek.prev once more) answers, well within the
  // restart delay; should the re-exec still have come first, the rollback is tried again.
  std::string at = old_url;
  std::string outcome;
  for (int attempt = 0; attempt < 5 && !outcome.starts_with("[quenlo] in-place"); ++attempt) {
    auto again = Call(at, "POST", "/v1/system/update/rollback");
    ASSERT_EQ(again.status, 200) << again.body;
    ASSERT_EQ(::chmod(exe.c_str(), 0644), 0);
    outcome = d.Until({"[quenlo] in-place reexec failed", kListening});
    at = Daemon::urlOf(outcome);
  }
  EXPECT_THAT(outcome, ::testing::AllOf(::testing::StartsWith("[quenlo] in-place reexec failed ("),
                                        ::testing::EndsWith("); exiting for service manager restart")))
      << d.Seen();
  EXPECT_EQ(d.Wait(), 1);
}

// An apply without restart leaves the daemon running the old image of a renamed-over file:
// it still reports its program's path, rolls back and applies again.
TEST(MolvekServeHTTPUpdateTest, AfterAnApplyWithoutRestartTheSameProcessRollsBackAndAppliesAgain) {
  testutil::TempDir keys, root, bin, data, stage;
  SigningKey key(keys, "release");
  const std::string exe = bin.Join("molvek");
  RunTool({"strip", "--strip-debug", "-o", exe, MOLVEK_BINARY});
  // The release: a small program that answers the smoke test.
  ASSERT_TRUE(base::WriteFile(stage.Join("molvek"), selfupdate::testing::FakeProgram("9.9.9"), 0755));
  PublishRelease(root, stage, key);
  Nginx nginx(root.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  Daemon d(exe, data.Path(),
           {"MOLVEK_AUTO_UPDATE_FEED_URL=" + nginx.URL("/feed"),
            "MOLVEK_AUTO_UPDATE_PUBLIC_KEY_FILE=" + key.PublicPath()});
  const std::string url = d.Listening();
  ASSERT_FALSE(url.empty()) << d.Seen();

  // Each apply installs the release without a restart and leaves a process that knows its path.
  auto applyWithoutRestart = [&](const std::string& at) {
    auto applied = Call(at, "POST", "/v1/system/update/apply", R"({"no_restart":true})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(Obj(applied.body)["applied"], true);
    EXPECT_EQ(Obj(applied.body)["restarting"], false);
    EXPECT_EQ(selfupdate::testing::VersionOf(exe), "9.9.9");
    EXPECT_EQ(Obj(Call(at, "GET", "/v1/system/update/status").body)["binary_path"], exe.c_str())
        << "not the replaced image's name";
  };
  applyWithoutRestart(url);
  auto back = Call(url, "POST", "/v1/system/update/rollback");
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(Obj(back.body)["restored_version"], "1.52.2");
  EXPECT_EQ(Obj(back.body)["binary_path"], exe.c_str());
  // The rollback restarts the daemon into the restored program; it applies again there.
  const std::string next_url = d.Listening();
  ASSERT_FALSE(next_url.empty()) << d.Seen();
  applyWithoutRestart(next_url);
}

// A feed URL with a user and password: no answer, start-up line or log line shows them.
TEST(MolvekServeHTTPUpdateTest, FeedURLCredentialsShowNowhere) {
  testutil::TempDir bin, data;
  const std::string exe = bin.Join("molvek");
  RunTool({"cp", MOLVEK_BINARY, exe});
  Daemon d(exe, data.Path(),
           {"MOLVEK_AUTO_UPDATE=1", "MOLVEK_AUTO_UPDATE_FEED_URL=http://user:s3cret@127.0.0.1:9/feed"});
  const std::string url = d.Listening();
  ASSERT_FALSE(url.empty()) << d.Seen();
  std::string answers;
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/v1/system/update/status", ""},
           {"POST", "/v1/system/update/check", ""},
           {"POST", "/v1/system/update/apply", ""},
           {"POST", "/v1/system/update/check", R"({"feed_url":"https://u:s3cret@example.invalid/f"})"},
           {"POST", "/v1/system/update/apply", R"({"feed_url":"https://s3cret@example.invalid/f"})"}}) {
    auto res = Call(url, method, path, body);
    answers += std::to_string(res.status) + " " + res.body;
  }
  EXPECT_THAT(answers, HasSubstr("credentials in the URL are not allowed"));
  EXPECT_THAT(answers, HasSubstr("http://***@127.0.0.1:9/feed"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.Path())) {
    if (entry.is_regular_file()) answers += base::ReadFile(entry.path().string(), 16 << 20).value_or("");
  }
  EXPECT_EQ(answers.find("s3cret"), std::string::npos) << answers;
  d.Term();
  EXPECT_EQ(d.Until("<none>"), "<eof>");
  EXPECT_EQ(d.Seen().find("s3cret"), std::string::npos) << d.Seen();
  EXPECT_THAT(d.Seen(), HasSubstr("feed=http://***@127.0.0.1:9/feed"));
}

// An archive library this host cannot load is the host's failure, naming the library; the
// caller's archive is not called corrupt.
TEST(MolvekServeHTTPLibraryTest, AZipReaderThatCannotLoadIsAnsweredAsTheHosts) {
  testutil::TempDir data, libs, work;
  libs.WriteFile("libzip.so.4", "");
  // Never read: the reader is loaded before the archive is opened.
  work.WriteFile("a.zip", "PK");
  ServedHTTP s(data, {}, {}, {"LD_LIBRARY_PATH=" + libs.Path()});
  ASSERT_FALSE(s.url.empty());
  const std::string target = work.Join("out");
  auto res = s.Call("POST", "/v1/import-review/extract-zip",
                    R"({"zip_path":")" + work.Join("a.zip") + R"(","target_dir":")" + target + R"("})");
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_THAT(res.body, HasSubstr(R"("code":"zip_reader_unavailable")"));
  EXPECT_THAT(res.body, HasSubstr("libzip.so.4 could not be loaded: "));
  EXPECT_EQ(res.body.find("invalid zip archive"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace molvek::cli
