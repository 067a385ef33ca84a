// serve-http and stdio's HTTP server as a host sees them: real child processes on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "cmd/molvek/cli.h"
#include "cmd/molvek/frontend.h"
#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/http_client.h"
#include "internal/base/http_server.h"
#include "internal/base/raw_conn_test_util.h"
#include "internal/base/strings.h"
#include "internal/lockfile/lockfile.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads standard error up to the line that starts with prefix; the line, or "<eof>".
std::string WaitForErrLine(Child& c, std::string_view prefix, std::string* seen = nullptr) {
  // Lines are used up as they are read, so calls must follow the order in which the child prints.
  // Those passed over are lost unless seen collects them. A child that exits early ends the loop
  // with "<eof>" instead of leaving the test waiting for a line that won't come.
  for (;;) {
    std::string line = c.NextErr();
    if (seen) *seen += line + "\n";
    if (line == "<eof>" || line.starts_with(prefix)) return line;
  }
}

// The address of the listening line "QUENLO_HTTP_LISTENING http://127.0.0.1:1234".
std::string ListeningAddr(Child& c, std::string* seen = nullptr) {
  const std::string line = WaitForErrLine(c, "QUENLO_HTTP_LISTENING ", seen);
  // An EXPECT, because an ASSERT can't be used in a function that returns a value. The caller gets
  // an empty string on failure and has to check for it before building an address from it.
  EXPECT_NE(line, "<eof>");
  return line == "<eof>" ? std::string() : line.substr(std::string_view("QUENLO_HTTP_LISTENING http://").size());
}

// Sends one request and waits for the full reply. An empty token sends no Authorization header at
// all, which is how the tests make a request without credentials. A transport error is recorded as
// a failure and gives back a default response, so callers can read status and body without a check
// of their own.
base::HttpResponse Call(std::string method, const std::string& url, std::string token = {}, std::string body = {}) {
  base::HttpRequest req(std::move(method), url, std::move(body));
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
  auto res = base::SharedHttpClient().Do(base::Background(), req);
  EXPECT_TRUE(res) << url << ": " << (res ? "" : res.error().Message());
  return res ? std::move(*res) : base::HttpResponse{};
}

// The text comes in two pieces so that a test can tell a single delta, "Hel", from the joined
// "Hello" that ends up in the transcript.
testutil::FakeReply HelloReply() {
  return testutil::AnthropicStream()
      .MessageStart(10, 1)
      .Text(0, {"Hel", "lo"})
      .MessageDelta("end_turn", 5)
      .MessageStop()
      .Reply();
}

TEST(MolvekServeHTTPTest, AnswersHealthRunsAnAgentRunAndStopsOnSIGTERM) {
  testutil::FakeAnthropic api;
  api.SetReply(HelloReply());
  testutil::TempDir data;
  // The 30 seconds leave room for the stalled run at the end of this test to finish after SIGTERM.
  Child c({"--data-dir", data.Path(), "serve-http", "--shutdown-timeout", "30s"});
  std::string err;
  const std::string addr = ListeningAddr(c, &err);
  ASSERT_FALSE(addr.empty());
  EXPECT_THAT(addr, ::testing::StartsWith("127.0.0.1:"));
  // The search goes on from where ListeningAddr stopped reading, so this line must be printed
  // after the listening line. The token notice checked below comes before it and was collected in
  // err.
  EXPECT_EQ(WaitForErrLine(c, "[quenlo] http active"),
            base::Sprintf("[quenlo] http active addr=%s channel=local auth=true", addr));
  // With no token configured one is made, and the line before says where it is.
  EXPECT_THAT(err, HasSubstr("[quenlo] http bearer token generated file=" + data.Join("http-token")));
  const std::string token(base::TrimSpace(data.ReadFile("http-token")));
  ASSERT_FALSE(token.empty());

  // The health route answers without a token, while the ping right after it is refused for the
  // lack of one.
  EXPECT_EQ(Call("GET", "http://" + addr + "/health").body, "{\"ok\":true,\"runtime\":\"quenlo\"}\n");
  EXPECT_EQ(Call("POST", "http://" + addr + "/rpc", "", R"({"id":"p","method":"ping"})").status, 401);

  const std::string run = AgentRunLine("r1", api, "s1", "hi");
  base::HttpResponse res = Call("POST", "http://" + addr + "/rpc/stream", token, run);
  EXPECT_EQ(res.status, 200);
  // The first delta arrives as an event of its own; the transcript below holds the joined text.
  EXPECT_THAT(res.body, HasSubstr(R"(data: {"id":"r1","event":"text_delta","data":"Hel"})"));
  EXPECT_THAT(res.body, HasSubstr(R"("end_reason":"completed")"));
  EXPECT_THAT(data.ReadFile("sessions/s1.jsonl"), HasSubstr("Hello"));

  // A run still streaming when SIGTERM comes is given the shutdown time, then the process
  // stops cleanly.
  base::Signal release;
  api.SetReply(testutil::AnthropicStream().MessageStart(10, 1).Text(0, {"wait"}).Stall(release).Reply());
  base::HttpRequest stalled("POST", "http://" + addr + "/rpc/stream", AgentRunLine("r2", api, "s1", "again"));
  stalled.headers.Set("Authorization", "Bearer " + token);
  stalled.headers.Set("Content-Type", "application/json");
  // Open hands back the stream while the reply is still running. Call would wait for its end and
  // leave no moment to send the signal.
  auto stream = base::SharedHttpClient().Open(base::Background(), stalled);
  ASSERT_TRUE(stream);
  std::string got;
  while (got.find("\"wait\"") == std::string::npos) ASSERT_TRUE(*(*stream)->ReadChunk(got));
  // The signal is sent while the model's reply is held open, and the reply is released only
  // afterwards. The final event must therefore have been produced by a server already told to
  // stop.
  ASSERT_TRUE(c.Signal(SIGTERM));
  // The run finishes within the drain and its reply reaches the client.
  release.Close();
  (void)(*stream)->ReadAtMost(1 << 20, got);
  // The text read before the signal can't contain this, as the run had not ended then.
  EXPECT_THAT(got, HasSubstr("event: runtime.response"));
  EXPECT_TRUE(c.Wait().Success());
}

// With auto-update on, the local server says so (never the credential) and starts the loop,
// which ends with the server.
TEST(MolvekServeHTTPTest, AutoUpdateLoopStartsWithTheServerAndEndsWithIt) {
  struct Case {
    std::vector<std::string> env;
    std::string line;  // empty: no auto-update line
  };
  // The first case shows how settings appear in the line: an interval of 2 minutes is reported as
  // 5m, the channel DEV in lower case, and the feed without its closing slash. The second case
  // sets a feed but switches the feature off, and must print nothing about it.
  for (const Case& k : std::vector<Case>{
           {{"MOLVEK_AUTO_UPDATE=on", "MOLVEK_AUTO_UPDATE_CHANNEL=DEV", "MOLVEK_AUTO_UPDATE_FEED_URL=http://127.0.0.1:9/feed/",
             "MOLVEK_AUTO_UPDATE_AUTH_HEADER=X-Release-Token: s3cret", "MOLVEK_AUTO_UPDATE_INTERVAL_MINUTES=2"},
            "[quenlo] auto-update enabled interval=5m channel=dev feed=http://127.0.0.1:9/feed"},
           {{"MOLVEK_AUTO_UPDATE=off", "MOLVEK_AUTO_UPDATE_FEED_URL=http://127.0.0.1:9/feed"}, ""}}) {
    testutil::TempDir data;
    Child c({"--data-dir", data.Path(), "serve-http"}, k.env);
    std::string err;
    // err gathers the output from the first line on, since the auto-update line may come before or
    // after the listening line.
    ASSERT_FALSE(ListeningAddr(c, &err).empty());
    (void)WaitForErrLine(c, "[quenlo] http active", &err);
    ASSERT_TRUE(c.Signal(SIGTERM));
    // Adds what is still unread to the lines already taken, so that the checks below look at the
    // whole output, including what is printed while stopping.
    err += c.Stderr();
    EXPECT_TRUE(c.Wait().Success()) << err;
    if (k.line.empty()) {
      EXPECT_THAT(err, Not(HasSubstr("auto-update")));
    } else {
      EXPECT_THAT(err, HasSubstr(k.line + "\n"));
    }
    // Checked for both cases. The first one does pass a credential in its environment, so there
    // the text could really show up.
    EXPECT_THAT(err, Not(HasSubstr("s3cret")));
  }
}

TEST(MolvekServeHTTPTest, StartUpFailuresAndTheirExitCodes) {
  testutil::TempDir data;
  // The listener stays open until the test ends, which keeps its port taken for the first row.
  auto busy = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  const std::string busy_addr = (*busy)->Addr();
  const std::string open_tokens = data.WriteFile("open-tokens", "ci=1\n");
  // The mode is set explicitly because the mode a file is created with depends on the umask, and
  // the row that uses this file expects 0644 in its message.
  ASSERT_EQ(::chmod(open_tokens.c_str(), 0644), 0);
  // A data directory below a regular file can hold no token file.
  data.WriteFile("plain", "");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  };
  // In these rows a bad option or variable exits with 2 and an address that can't be bound exits
  // with 1. The mistakes cover flags, environment variables and token files alike. A run timeout
  // of "5" is refused for having no unit, where the "30s" used elsewhere is a valid duration.
  const Case cases[] = {
      {{"--addr", busy_addr}, {}, 1,
       "error: listen " + busy_addr + ": the address " + busy_addr + " is in use by another program (stop it, or choose another port)\n"},
      {{"--token", "t", "--tokens", "default=x"}, {}, 2, "error: token name \"default\" is reserved for --token\n"},
      {{"--max-concurrent-runs", "-1"}, {}, 2, "error: invalid max-concurrent-runs \"-1\""},
      {{}, {"QUENLO_RUN_TIMEOUT=5"}, 2, "error: invalid run-timeout \"5\""},
      {{"--token-file", data.Join("missing")}, {}, 2, "error: token-file: "},
      {{"--token-file", open_tokens}, {}, 2,
       "error: token-file: token file " + open_tokens + " is open to other users (mode 0644): make it owner-only"},
      {{"--disable-auth", "--token", "t"}, {}, 2,
       "error: disable-auth cannot be combined with --token or MOLVEK_HTTP_TOKEN\n"},
      {{"--mode", "stateless", "--allowed-hosts", "box:80"}, {}, 2, "error: invalid allowed-hosts entry \"box:80\""},
      {{"--bogus"}, {}, 2, "flag provided but not defined: -bogus\n"},
      {{"extra"}, {}, 2, "error: unexpected argument \"extra\"\n"},
      {{"--mode", "cloud"}, {}, 2, "error: invalid mode \"cloud\""},
      {{"--sandbox-mode", "open"}, {}, 2, "error: invalid sandbox mode \"open\""},
      {{}, {"MOLVEK_APPROVAL_POLICY=always"}, 2, "error: invalid approval policy \"always\""},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args = {"--data-dir", data.Path(), "serve-http"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    Child c(args, k.env, false);
    const std::string err = c.Stderr();
    EXPECT_EQ(c.Wait().code, k.code) << err;
    // A substring match, so a row may give just the start of a longer message.
    EXPECT_THAT(err, HasSubstr(k.err));
    // A host waits for the listening line to learn the address, so a start that fails must not
    // have printed it.
    EXPECT_THAT(err, Not(HasSubstr("QUENLO_HTTP_LISTENING")));
  }
  // A stateless worker with no token and nowhere to keep one is told which options serve.
  {
    // "plain" is a regular file, so no folder can be made below it and a generated token would
    // have nowhere to go. The exit code is 1 and not 2: the options are valid in themselves, and
    // it is the start that fails.
    Child c({"--data-dir", data.Join("plain/data"), "--mode", "stateless", "serve-http"}, {}, false);
    const std::string err = c.Stderr();
    EXPECT_EQ(c.Wait().code, 1) << err;
    EXPECT_THAT(err, HasSubstr("error: http server: generate bearer token: "));
    EXPECT_THAT(err, HasSubstr("hint: no bearer token is configured and none can be kept in the data directory; give "
                               "one with --token, --tokens or --token-file"));
    EXPECT_THAT(err, HasSubstr("--disable-auth=true (MOLVEK_HTTP_DISABLE_AUTH)"));
  }

  // A held lock file: 41 and the start-up error line.
  auto held = lockfile::Acquire(data.Join("serve.lock"));
  // The test process holds this lock itself, and held must stay in scope while the child tries to
  // take it.
  ASSERT_TRUE(held);
  Child locked({"--data-dir", data.Path(), "serve-http", "--lock-file", data.Join("serve.lock")}, {}, false);
  // A code of its own lets a host tell a lock that is already held from the failures above, which
  // exit with 1 or 2.
  EXPECT_EQ(locked.Wait().code, 41);
  EXPECT_THAT(locked.Stderr(), HasSubstr("MOLVEK_STARTUP_ERROR {"));
}

// A stateless worker reached under a name of its own, with tokens turned off on purpose; the
// start-up line says "generated" only for a token made then.
TEST(MolvekServeHTTPTest, AllowedHostsTokensOffAndTheTokenLine) {
  testutil::TempDir data;
  {
    // The worker gets a data folder of its own, so the check below that no token file was written
    // isn't upset by the local servers later in this test.
    Child worker({"--data-dir", data.Join("worker"), "--mode", "stateless", "serve-http", "--addr", "127.0.0.1:0",
                  "--allowed-hosts", "worker.internal"},
                 {"MOLVEK_HTTP_DISABLE_AUTH=true"});
    std::string err;
    const std::string addr = ListeningAddr(worker, &err);
    ASSERT_FALSE(addr.empty());
    const std::string port = addr.substr(addr.rfind(':') + 1);
    EXPECT_THAT(WaitForErrLine(worker, "[quenlo] http active"), HasSubstr(" auth=false"));
    EXPECT_THAT(err, Not(HasSubstr("bearer token")));
    // An error in the lookup counts as if the file were there, so it fails the test instead of
    // passing unseen.
    EXPECT_FALSE(base::Exists(data.Join("worker/http-token")).value_or(true));
    struct Case {
      std::string host;
      int status;
    };
    // Each request goes to the same loopback address; only the Host header differs. The listed
    // name is accepted with or without a port and in other letter case, the loopback address needs
    // no listing, and another name gets 403. With tokens off, that refusal can't come from
    // authentication.
    for (const Case& k : {Case{"worker.internal:" + port, 200}, Case{"WORKER.internal", 200},
                          Case{"127.0.0.1:" + port, 200}, Case{"other.internal:" + port, 403}}) {
      base::HttpRequest req("POST", "http://127.0.0.1:" + port + "/rpc", R"({"id":"p","method":"ping"})");
      req.headers.Set("Host", k.host);
      req.headers.Set("Content-Type", "application/json");
      auto res = base::SharedHttpClient().Do(base::Background(), req);
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status, k.status) << k.host << ": " << res->body;
    }
    ASSERT_TRUE(worker.Signal(SIGTERM));
    EXPECT_TRUE(worker.Wait().Success());
  }
  // The order matters. The first server finds no token file and makes one, while the second starts
  // on the same folder, finds that file and reports it as kept.
  for (const std::string word : {"generated", "kept"}) {
    Child local({"--data-dir", data.Path(), "serve-http", "--watch-stdin"});
    std::string err;
    ASSERT_FALSE(ListeningAddr(local, &err).empty());
    EXPECT_THAT(err, HasSubstr("[quenlo] http bearer token " + word + " file=" + data.Join("http-token")));
    // With --watch-stdin the end of standard input is the request to stop, so no signal is sent
    // here.
    local.CloseStdin();
    EXPECT_TRUE(local.Wait().Success());
  }
}

TEST(MolvekServeHTTPTest, FallbackWatchStdinAndServersSharingADataDir) {
  testutil::TempDir data;
  auto busy = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  // A busy address with fallback comes up on a free port; a second server without a lock
  // file shares the directory and its token.
  Child first({"--data-dir", data.Path(), "serve-http", "--addr", (*busy)->Addr(), "--fallback", "--watch-stdin"});
  const std::string a1 = ListeningAddr(first);
  // The other listener still holds the requested port, so the fallback must have picked a
  // different one.
  EXPECT_NE(a1, (*busy)->Addr());
  Child second({"--data-dir", data.Path(), "serve-http", "--token", "secret", "--channel", "desk"},
               {"MOLVEK_WATCH_STDIN=1"});
  const std::string a2 = ListeningAddr(second);
  EXPECT_EQ(WaitForErrLine(second, "[quenlo] http active"),
            base::Sprintf("[quenlo] http active addr=%s channel=desk auth=true", a2));
  // The file holds the first server's token. The second was given "secret" on its command line,
  // yet both run on the same folder at once.
  const std::string token(base::TrimSpace(data.ReadFile("http-token")));
  EXPECT_EQ(Call("POST", "http://" + a1 + "/rpc", token, R"({"id":"p","method":"ping"})").body,
            "{\"id\":\"p\",\"result\":\"pong\"}\n");
  EXPECT_EQ(Call("POST", "http://" + a2 + "/rpc", "secret", R"({"id":"p","method":"ping"})").status, 200);
  // The end of standard input stops each server cleanly.
  first.CloseStdin();
  // The first server watches its input because of the flag, the second because of the environment
  // variable. Both must then stop with success.
  second.CloseStdin();
  EXPECT_TRUE(first.Wait().Success());
  EXPECT_TRUE(second.Wait().Success());

  // A closed standard input from the start: up and down at once.
  Child closed({"--data-dir", data.Path(), "serve-http", "--watch-stdin"}, {}, false);
  // The last argument starts the child with its standard input already closed. It still gets as
  // far as announcing its address and then exits with success, so an early end of input doesn't
  // count as a failed start.
  EXPECT_TRUE(closed.Wait().Success());
  EXPECT_THAT(closed.Stderr(), HasSubstr("QUENLO_HTTP_LISTENING http://127.0.0.1:"));
}

// Token holders on kept-alive connections of one server: each request is judged by the token
// it sends, whatever the connection had accepted before, and a refused one ends its connection.
TEST(MolvekServeHTTPTest, EveryKeptAliveRequestIsJudgedByItsOwnToken) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "serve-http", "--token", "tok-default", "--tokens", "desk=tok-desk,ci=tok-ci"});
  const std::string addr = ListeningAddr(c);
  ASSERT_FALSE(addr.empty());
  const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // One request: the connection it uses, the header it sends and the status it must get. On each
  // of the five connections the 401 is the last step, because the server closes it then.
  // Connection 0 passes through three valid tokens before it fails on tok-defaulT, so neither an
  // earlier success nor a change of holder may decide a later request.
  struct Step {
    int conn;
    std::string auth;
    int want;
  } const steps[] = {
      {0, "Bearer tok-desk", 200}, {0, "Bearer tok-desk", 200}, {1, "Bearer tok-ci", 200},
      {0, "Bearer tok-ci", 200},      // another holder's token on the same connection
      {0, "Bearer tok-default", 200}, {1, "Bearer tok-ci", 200},
      {1, "Bearer tok-cj", 401},      // one byte differs
      {0, "Bearer tok-default", 200}, {0, "Bearer tok-defaulT", 401},
      {2, "Bearer tok-desk", 200},    {2, "Bearer tok-des", 401},  // one byte fewer
      {3, "Bearer tok-ci", 200},      {3, "Bearer tok-ci2", 401},  // one byte more
      {4, "Bearer tok-ci", 200},      {4, "", 401},
  };
  std::vector<std::unique_ptr<base::testnet::RawConn>> conns;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(base::Sprintf("step %d: %q", i, st.auth));
    while (conns.size() <= static_cast<std::size_t>(st.conn)) conns.push_back(std::make_unique<base::testnet::RawConn>(port));
    // Raw connections are used so that the test decides which request goes over which connection.
    // A pooling client could open a new one unnoticed.
    base::testnet::RawConn& conn = *conns[st.conn];
    // The step number in the id makes each reply distinct, so an earlier pong on the same
    // connection can't be taken for this one.
    const std::string body = base::Sprintf(R"({"id":"s%d","method":"ping"})", i);
    std::string req = "POST /rpc HTTP/1.1\r\nHost: " + addr + "\r\nContent-Type: application/json\r\n";
    if (!st.auth.empty()) req += "Authorization: " + st.auth + "\r\n";
    // The length tells the server where this request ends, so the next one can follow on the same
    // connection.
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // got() holds all that the connection has received so far. Its size before sending marks where
    // this step's answer begins.
    const std::size_t before = conn.got().size();
    conn.Send(req);
    if (st.want == 200) {
      ASSERT_TRUE(conn.ReadUntil(base::Sprintf(R"({"id":"s%d","result":"pong"})", i), before)) << conn.got().substr(before);
      EXPECT_TRUE(conn.got().substr(before).starts_with("HTTP/1.1 200 OK\r\n"));
    } else {
      // ReadAll returns once the server has closed the connection, so a server that kept it open
      // after a refusal would not get past this line. The earlier answers are cut off by before.
      const std::string answer = conn.ReadAll().substr(before);  // the server closes it
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
      EXPECT_THAT(answer, HasSubstr(R"({"error":{"code":"unauthorized","message":"invalid or missing bearer token"}})"));
    }
  }
  EXPECT_TRUE(c.Signal(SIGTERM));
  EXPECT_TRUE(c.Wait().Success());
}

TEST(MolvekStdioHTTPTest, ServesHTTPBesideTheLoopOnOneEngine) {
  testutil::TempDir data;
  Child c({"--data-dir", data.Path(), "stdio", "--http-addr", "127.0.0.1:0", "--http-token", "tok"});
  const std::string active = WaitForErrLine(c, "[quenlo] http active");
  ASSERT_NE(active, "<eof>");
  // The prefix is 26 characters long, which is also where the search for the next space starts.
  // Its position less 26 is the length of the address. The 26 has to be changed together with the
  // prefix.
  const std::string addr = active.substr(std::string_view("[quenlo] http active addr=").size(),
                                         active.find(' ', 26) - std::string_view("[quenlo] http active addr=").size());
  EXPECT_EQ(active, base::Sprintf("[quenlo] http active addr=%s channel=local auth=true", addr));
  // A session written over stdio is seen over HTTP: one engine.
  c.Send(
      R"({"id":"a","method":"session.append","params":{"session_id":"s1","message":{"role":"user","content":"hi"}}})");
  // The reply is awaited before HTTP is asked, so the session is known to be stored by then.
  EXPECT_THAT(c.Next(), HasSubstr(R"({"id":"a","result":)"));
  EXPECT_EQ(Call("POST", "http://" + addr + "/rpc", "tok",
                 R"({"id":"e","method":"session.exists","params":{"session_id":"s1"}})")
                .body,
            "{\"id\":\"e\",\"result\":true}\n");
  c.CloseStdin();
  EXPECT_TRUE(c.Wait().Success());
  const std::string err = c.Stderr();
  // The HTTP side of stdio reports itself with the "http active" line; the listening line belongs
  // to serve-http.
  EXPECT_THAT(err, Not(HasSubstr("QUENLO_HTTP_LISTENING")));
  // The listener is gone with the process.
  EXPECT_FALSE(base::SharedHttpClient().Do(base::Background(), base::HttpRequest("http://" + addr + "/health")));
}

TEST(MolvekStdioHTTPTest, HTTPFailuresAreWarningsAndAnEmptyOptionTurnsItOff) {
  testutil::TempDir data;
  auto busy = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(busy);
  {
    // The address is taken, so HTTP can't start. The stdio loop must answer all the same and the
    // process must exit with success, leaving the failure as a line on standard error.
    Child c({"--data-dir", data.Path(), "stdio", "--http-addr", (*busy)->Addr()});
    c.Send(R"({"id":"p","method":"ping"})");
    EXPECT_EQ(c.Next(), R"({"id":"p","result":"pong"})");
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
    EXPECT_THAT(c.Stderr(), HasSubstr("[quenlo] http startup failed addr=" + (*busy)->Addr() + " err="));
  }
  {
    // The option is given with nothing after the equals sign while the variable names a usable
    // address. The option wins, so no HTTP line is printed at all.
    Child c({"--data-dir", data.Path(), "stdio", "--http-addr="}, {"MOLVEK_HTTP_ADDR=127.0.0.1:0"});
    c.Send(R"({"id":"p","method":"ping"})");
    EXPECT_EQ(c.Next(), R"({"id":"p","result":"pong"})");
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
    EXPECT_THAT(c.Stderr(), Not(HasSubstr("[quenlo] http")));
  }
  {
    // Fallback from the busy address, from the variable.
    Child c({"--data-dir", data.Path(), "stdio"}, {"MOLVEK_HTTP_ADDR=" + (*busy)->Addr(), "MOLVEK_HTTP_FALLBACK=1"});
    // Both the address and the fallback come from the environment here. The line gives the
    // requested and the actual address, so a host can see where the server ended up.
    const std::string line = WaitForErrLine(c, "[quenlo] http port fallback");
    EXPECT_THAT(line, HasSubstr("requested=" + (*busy)->Addr() + " actual=127.0.0.1:"));
    c.CloseStdin();
    EXPECT_TRUE(c.Wait().Success());
  }
}

// The restart requested by a self-update: the first request wins, the engine's runs drain and
// the server is told to stop, once.
TEST(RestartControllerTest, FirstRequestDrainsAndStopsOnce) {
  testutil::TempDir data;
  auto eng = engine::New({.Mode = "local", .DataDir = data.Path()});
  auto [server_ctx, stop] = base::WithCancel(base::Background());
  // The controller is given the engine to drain and the stop function that cancels server_ctx. No
  // child process is needed, as both effects can be seen on the objects themselves.
  restartController restart(eng.get(), std::chrono::nanoseconds(0), stop);
  EXPECT_EQ(restart.Path(), "");
  restart.Request("/opt/new/molvek");
  // A second request with another path must change nothing: Path still gives the first one.
  restart.Request("/opt/other/molvek");
  EXPECT_EQ(restart.Path(), "/opt/new/molvek");
  // Checked without any waiting, so by the time Request returns the server has been told to stop
  // and the engine is draining.
  EXPECT_TRUE(server_ctx.Done().IsClosed());
  EXPECT_TRUE(eng->IsDraining());
  (void)eng->Close(base::Background());
}

}  // namespace
}  // namespace molvek::cli
