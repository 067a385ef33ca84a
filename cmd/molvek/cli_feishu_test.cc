// The feishu command through the real program: wrong use, bind, unbind and status offline
// (the secret kept in the vault and shown masked), onboarding against a loopback stand-in of
// the accounts service (Lark switch, denial, expiry, an interrupt), and the remote routes
// against a stand-in server.
#include "cmd/molvek/cli_feishu.h"
#include "cmd/molvek/cli_qr.h"
#include "cmd/molvek/cli_ops_test_util.h"

#include <csignal>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/bot/manager.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

using Ran = RanMolvek;

// Captures what the command's own usage printer writes, so the expectations in WrongUse follow any
// edit to that text without holding a second copy.
std::string Usage() {
  bufferWriter w;
  printFeishuUsage(w);
  return w.Text();
}

// Every file below dir, concatenated.
std::string AllFiles(const std::string& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Reads through value_or, so a file that fails to read adds an empty string and the walk goes
    // on.
    if (e.is_regular_file()) all += base::ReadFile(e.path().string(), 1 << 24).value_or("");
  }
  return all;
}

TEST(FeishuCLITest, WrongUse) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  struct Case {
    Args args;
    Args env;
    int code;
    std::string out, err;
  };
  // Exit code 2 marks misuse, 1 a bot that is not found, 0 help or an empty listing. Subcommand
  // names match by case, so "Bind" is unknown. A secret of blanks counts as missing in the option
  // and in both variables. The last row expects no bots in d, so the earlier rows that pass d, the
  // refused onboard and the status of "nobody", must not create one.
  const Case cases[] = {
      {{"feishu"}, {}, 2, "", Usage()},
      {{"feishu", "help"}, {}, 0, Usage(), ""},
      {{"feishu", "Bind"}, {}, 2, "", "error: unknown feishu subcommand \"Bind\"\n" + Usage()},
      {{"feishu", "bind", "x"}, {}, 2, "", "error: unexpected positional argument\n"},
      {{"feishu", "bind", "--app-secret", "s"}, {}, 2, "", "error: required option '--app-id <id>' was not provided\n"},
      {{"feishu", "bind", "--app-id", "cli", "--app-secret", "  "},
       {"MOLVEK_FEISHU_APP_SECRET= ", "FEISHU_APP_SECRET="},
       2,
       "",
       "error: --app-secret (or MOLVEK_FEISHU_APP_SECRET / FEISHU_APP_SECRET env var) is required\n"},
      {{"feishu", "bind", "--app-id", "cli", "--app-secret", "s", "--domain", "open.feishu.cn"},
       {},
       2,
       "",
       "error: invalid --domain \"open.feishu.cn\": expected feishu or lark\n"},
      {{"feishu", "onboard", "--group-policy", "Friends", "--data-dir", d},
       {},
       2,
       "",
       "error: invalid --group-policy \"Friends\": expected open, allowlist, blacklist, admin_only, or disabled\n"},
      {{"feishu", "onboard", "now"}, {}, 2, "", "error: unexpected positional argument\n"},
      {{"feishu", "status", "--bot", "nobody", "--data-dir", d}, {}, 1, "", ""},
      {{"feishu", "status", "--data-dir", d}, {}, 0, "No bots found.\n", ""},
  };
  for (const Case& c : cases) {
    ExpectRan(RunMolvek(c.args, c.env), c.code, c.out, c.err, ::testing::PrintToString(c.args));
  }
  // rfind with position 0 can match only at the very start, which makes this a prefix check; the
  // option list after the first line may change freely.
  ASSERT_EQ(RunMolvek({"feishu", "bind", "--help"}).out.rfind("Usage: molvek feishu bind --app-id <id>", 0), 0u);
}

TEST(FeishuCLITest, BindUnbindStatusOffline) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  // This store stays open across the runs below, and its Get has to show what each separate run of
  // the program wrote to the same directory.
  auto store = bot::NewManager(d)->Store();
  // Wraps a short argument list into a full offline call: {"unbind"} becomes feishu unbind
  // --data-dir d. The optional env holds NAME=value entries for that run.
  auto run = [&](Args a, Args env = {}) {
    a.insert(a.begin(), "feishu");
    a.insert(a.end(), {"--data-dir", d});
    return RunMolvek(a, env);
  };
  const std::string primary(bot::kPrimaryBotID);

  // unbind on an empty data directory creates the primary bot first.
  const Ran unbound = run({"unbind"});
  EXPECT_EQ(unbound.code, 0) << unbound.err;
  EXPECT_EQ(unbound.out, "Unbound Feishu from bot " + primary + "\n");

  // The secret from FEISHU_APP_SECRET, unless MOLVEK_FEISHU_APP_SECRET is set too.
  const Ran fallback = run({"bind", "--app-id", " cli_a ", "--owner-open-id", "ou_owner", "--group-policy", "Admin_Only"},
                           {"MOLVEK_FEISHU_APP_SECRET=", "FEISHU_APP_SECRET= fallback-secret-1 "});
  EXPECT_EQ(fallback.code, 0) << fallback.err;
  // Shows the normalising of input: " cli_a " is trimmed, "Admin_Only" is lowered to admin_only,
  // and the domain falls back to feishu since no --domain was given.
  EXPECT_EQ(fallback.out, "Bound Feishu app cli_a to bot " + primary + " (domain=feishu, group_policy=admin_only)\n");
  // An empty MOLVEK_FEISHU_APP_SECRET counts as unset, so the second variable is used, with the
  // blanks around its value trimmed.
  EXPECT_EQ(store->Get(base::Background(), primary)->Feishu->AppSecret, "fallback-secret-1");

  // Users kept by hand stay; without --group-policy and --owner-open-id the stored ones stay.
  bot::FeishuConfig c = *store->Get(base::Background(), primary)->Feishu;
  // The bind options used here do not set these two lists, so they are written straight to the
  // store. The rebind that follows changes app, secret and domain and must carry both lists over
  // instead of building a new config from its options alone.
  c.AllowedUsers = {"ou_friend"};
  c.Admins = {"ou_admin"};
  ASSERT_TRUE(store->Update(base::Background(), primary, {.Feishu = c}));
  const Ran rebound = run({"bind", "--app-id", "cli_b", "--domain", " LARK ", "--json"},
                          {"MOLVEK_FEISHU_APP_SECRET=preferred-secret-2", "FEISHU_APP_SECRET=fallback-secret-1"});
  ASSERT_EQ(rebound.code, 0) << rebound.err;
  auto o = Obj(rebound.out);
  EXPECT_EQ(Str(o.if_contains("bot_id")), primary);
  const auto& summary = o.at("feishu").as_object();
  EXPECT_EQ(Str(summary.if_contains("app_id")), "cli_b");
  EXPECT_EQ(Str(summary.if_contains("domain")), "lark");
  EXPECT_EQ(Str(summary.if_contains("group_policy")), "admin_only");
  EXPECT_EQ(Str(summary.if_contains("owner_open_id")), "ou_owner");
  EXPECT_EQ(Str(summary.if_contains("status")), "disconnected");
  EXPECT_EQ(rebound.out.find("preferred-secret-2"), std::string::npos);
  auto stored = store->Get(base::Background(), primary);
  // Both variables were set for the rebind, so this value shows that MOLVEK_FEISHU_APP_SECRET wins
  // over FEISHU_APP_SECRET.
  EXPECT_EQ(stored->Feishu->AppSecret, "preferred-secret-2");
  EXPECT_EQ(stored->Feishu->AllowedUsers, std::vector<std::string>{"ou_friend"});
  EXPECT_EQ(stored->Feishu->Admins, std::vector<std::string>{"ou_admin"});
  // The secret reaches the vault, never a definition file in plain text.
  EXPECT_EQ(AllFiles(d).find("preferred-secret-2"), std::string::npos);

  // A second bot without a Feishu config lets one status run show both kinds of line, and makes
  // the listing below count two bots: the primary and this one.
  auto made = bot::NewManager(d)->Store()->Create(base::Background(), {.Name = "Helper"});
  ASSERT_TRUE(made);
  const Ran all = run({"status"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_NE(all.out.find(primary + " (" + std::string(bot::kPrimaryBotName) +
                         "): app_id=cli_b domain=lark enabled=true status=disconnected owner=ou_owner "
                         "group_policy=admin_only\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find(made->ID + " (Helper): not configured\n"), std::string::npos) << all.out;
  // For one bot without a binding the JSON form keeps the feishu key with a null value and sets
  // configured to false, so a script can read the same keys either way.
  const Ran one = run({"status", "--bot", made->ID, "--json"});
  EXPECT_EQ(one.out, "{\n  \"bot_id\": \"" + made->ID + "\",\n  \"configured\": false,\n  \"feishu\": null\n}\n");
  EXPECT_EQ(run({"status", "--bot", made->ID}).out, made->ID + " (Helper): not configured\n");
  const Ran listed = run({"status", "--json"});
  EXPECT_EQ(Obj(listed.out).at("bots").as_array().size(), 2u);

  const Ran cleared = run({"unbind", "--bot", primary, "--json"});
  EXPECT_EQ(cleared.out, "{\n  \"bot_id\": \"" + primary + "\",\n  \"ok\": true\n}\n");
  // Unbinding removes the whole optional config, app ID, lists and policy included; it does not
  // merely set Enabled to false.
  EXPECT_FALSE(store->Get(base::Background(), primary)->Feishu.has_value());
}

// A stand-in of the accounts service: init, begin, then the poll answers in turn (the last one
// repeats).
class AccountsStandIn {
 public:
  // The list of poll answers must not be empty, because the last index is computed as size() - 1
  // on an unsigned type. The user code is placed unescaped in the verification URL and quoted in
  // its own field, so it should be plain text that needs no escaping in either JSON or a query.
  explicit AccountsStandIn(std::vector<std::string> polls, std::string user_code = "UC-7")
      : polls_(std::move(polls)), user_code_(std::move(user_code)) {
    srv_.Handle("POST /oauth/v1/app/registration", [this](base::ResponseWriter& w, base::ServerRequest& r) {
      auto body = r.Body(1 << 20);
      // A body that cannot be read is parsed as an empty form. Its action is then empty and, like
      // any action other than init and begin, is answered as a poll.
      auto [form, err] = base::ParseQuery(body ? *body : std::string_view());
      const std::string action(form.Get("action"));
      w.Header().Set("Content-Type", "application/json");
      if (action == "init") {
        (void)w.Write(R"({"supported_auth_methods":["client_secret"]})");
      } else if (action == "begin") {
        (void)w.Write(base::Sprintf(
            R"({"device_code":"dev-1","verification_uri_complete":"https://open.test/page/launcher?user_code=%s","user_code":%s,"interval":1,"expire_in":30})",
            user_code_, base::QuoteJSON(user_code_)));
      } else {
        // The index stops at the last answer while the counter keeps rising. With three answers,
        // polls one to five return items 0, 1, 2, 2, 2, and Polls() reports 5.
        const std::size_t n = std::min(polled_++, polls_.size() - 1);
        (void)w.Write(polls_[n]);
      }
    });
  }
  std::string URL() const { return srv_.BaseURL(); }
  std::size_t Polls() const { return polled_; }

 private:
  std::vector<std::string> polls_;
  std::string user_code_;
  // Atomic because the handler raises it while serving requests, apart from the test body that
  // reads it through Polls().
  std::atomic<std::size_t> polled_ = 0;
  // Must stay the last member. The handler captures this and uses the fields above, so the server
  // has to be built after them and, as members are destroyed in reverse order, be gone before they
  // are.
  testutil::FakeHttpServer srv_;
};

constexpr std::string_view kPending = R"({"error":"authorization_pending"})";
// The tenant_brand of lark is what turns a registration begun with the feishu domain into a stored
// lark binding.
constexpr std::string_view kConfirmedLark =
    R"({"client_id":"cli_new","client_secret":"brand-new-secret","user_info":{"open_id":"ou_me","tenant_brand":"lark"}})";

TEST(FeishuCLITest, OnboardOffline) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  const std::string primary(bot::kPrimaryBotID);
  AccountsStandIn accounts({std::string(kPending), std::string(kPending), std::string(kConfirmedLark)});
  // Mixed case in AllowList and the slash after the base URL are deliberate input: the policy must
  // be stored in lower case, and the slash must not spoil the registration path built from that
  // URL.
  const Ran r = RunMolvek({"feishu", "onboard", "--domain", "feishu", "--group-policy", "AllowList",
                           "--accounts-base-url", accounts.URL() + "/", "--data-dir", d});
  ASSERT_EQ(r.code, 0) << r.err;
  // Counts polls alone, not init or begin. Two pending answers and one confirmation make three, so
  // the program neither gives up on pending nor asks again once confirmed.
  EXPECT_EQ(accounts.Polls(), 3u);
  EXPECT_EQ(r.out, "Feishu onboarded & bound to bot " + primary +
                       "\n  App ID:        cli_new\n  Domain:        lark\n  Owner Open ID: ou_me\n"
                       "  Group Policy:  allowlist\n");
  // The service sent a URL with just user_code=UC-7. The program adds from and tp, and the
  // expected query has its keys in alphabetical order, so a change in how the URL is rebuilt also
  // changes the QR drawing compared below.
  const std::string url = "https://open.test/page/launcher?from=molvek&tp=molvek&user_code=UC-7";
  auto [drawing, ok] = renderTerminalQR(url);
  ASSERT_TRUE(ok);
  bufferWriter box;
  printURLBox(box, "Scan QR with Feishu/Lark or open URL (code=UC-7, bot=" + primary + "):", url);
  // The whole of standard error is compared, so the order is fixed: blank line, drawing, box,
  // waiting line, then the hint on starting the server. Standard output holds just the result.
  EXPECT_EQ(r.err, "\n" + drawing + box.Text() +
                       "Waiting for confirmation (expires in 30s)...\n"
                       "Next: start `molvek serve-http --mode local --headless` (or restart it if already running).\n");
  auto stored = bot::NewManager(d)->Store()->Get(base::Background(), primary);
  ASSERT_TRUE(stored && stored->Feishu);
  EXPECT_EQ(stored->Feishu->Domain, "lark");
  EXPECT_EQ(stored->Feishu->AppID, "cli_new");
  EXPECT_EQ(stored->Feishu->AppSecret, "brand-new-secret");
  EXPECT_EQ(stored->Feishu->OwnerOpenID, "ou_me");
  EXPECT_TRUE(stored->Feishu->Enabled);
  // find gives npos when the secret is absent, and two of them add up, with unsigned wraparound,
  // to the same value as 2 * npos. A hit in either stream would be a small index and change the
  // sum, so one line checks both.
  EXPECT_EQ(r.out.find("brand-new-secret") + r.err.find("brand-new-secret"), 2 * std::string::npos);

  // Without a user code the title has no code; --no-qr leaves the drawing out; --json prints
  // only the result on standard output.
  AccountsStandIn again({std::string(kConfirmedLark)}, "");
  // Runs on the same data directory as the first onboarding, so the primary bot is already bound
  // with the allowlist policy that the last check expects to survive.
  const Ran quiet =
      RunMolvek({"feishu", "onboard", "--no-qr", "--json", "--accounts-base-url", again.URL(), "--data-dir", d});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  // The first character is the top left corner of the box, which proves that no drawing and no
  // blank line comes before it.
  EXPECT_TRUE(quiet.err.starts_with("\u250c")) << quiet.err;
  EXPECT_NE(quiet.err.find("Scan QR with Feishu/Lark or open URL (bot=" + primary + "):"), std::string::npos);
  EXPECT_EQ(Str(Obj(quiet.out).if_contains("bot_id")), primary);
  // The stored group policy stays when the option is not given.
  EXPECT_EQ(Str(Obj(quiet.out).at("feishu").as_object().if_contains("group_policy")), "allowlist");
}

TEST(FeishuCLITest, OnboardEndsWithoutSaving) {
  struct Case {
    std::string poll;
    std::string err_tail;
  };
  // Denial and expiry have their own messages, while a reply that is not JSON ends the wait at
  // once with a decode error. That last text stops at the colon because the parser's own wording
  // follows, which is why err_tail is searched for and not compared whole.
  const Case cases[] = {
      {R"({"error":"access_denied"})", "error: feishu onboarding denied\n"},
      {R"({"error":"expired_token"})", "error: feishu onboarding expired\n"},
      {"<html>gateway</html>", "error: feishu onboard poll failed: feishu registration decode (http=200): "},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    AccountsStandIn accounts({std::string(kPending), c.poll});
    const Ran r = RunMolvek({"feishu", "onboard", "--no-qr", "--accounts-base-url", accounts.URL(), "--bot",
                             std::string(bot::kPrimaryBotID), "--data-dir", dir.Path()});
    EXPECT_EQ(r.code, 1) << c.poll;
    EXPECT_NE(r.err.find(c.err_tail), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // With --bot given there is no need to look up or create the primary bot, so on this fresh
    // directory Get has to fail: the unsuccessful run left no bot behind.
    // InterruptWhileWaitingSavesNothing omits --bot and therefore does find a bot, though an
    // unbound one.
    EXPECT_FALSE(bot::NewManager(dir.Path())->Store()->Get(base::Background(), bot::kPrimaryBotID));
  }
  // Registration that cannot begin.
  const Ran down = RunMolvek({"feishu", "onboard", "--bot", "b", "--accounts-base-url", "http://127.0.0.1:1"});
  // No service answers at this address, so the failure belongs to the begin step and carries its
  // prefix, not the one used for polling.
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("error: start feishu onboard: ")) << down.err;
}

// A hostile accounts service puts terminal controls in the code and the URL: the box shows
// them escaped, never raw.
TEST(FeishuCLITest, OnboardBoxEscapesTheServicesText) {
  testutil::FakeHttpServer srv;
  srv.Handle("POST /oauth/v1/app/registration", [](base::ResponseWriter& w, base::ServerRequest& r) {
    auto body = r.Body(1 << 20);
    auto [form, err] = base::ParseQuery(body ? *body : std::string_view());
    const std::string action(form.Get("action"));
    w.Header().Set("Content-Type", "application/json");
    if (action == "init") {
      (void)w.Write(R"({"supported_auth_methods":["client_secret"]})");
    } else if (action == "begin") {
      (void)w.Write(
          R"({"device_code":"dev-1","verification_uri_complete":"https://open.test/x\u001b]0;pwned\u0007\u001b[2J",)"
          R"("user_code":"UC\u001b[31m\u202e","interval":1,"expire_in":9223372036854775807})");
    } else {
      (void)w.Write(R"({"error":"access_denied"})");
    }
  });
  testutil::TempDir dir;
  const Ran r = RunMolvek({"feishu", "onboard", "--no-qr", "--accounts-base-url", srv.BaseURL(), "--bot",
                           std::string(bot::kPrimaryBotID), "--data-dir", dir.Path()});
  EXPECT_EQ(r.code, 1);
  for (char c : r.err) {
    // The cast matters where char is signed: the bytes of the box-drawing characters lie above
    // 0x7f and would otherwise be negative and fail the 0x20 comparison.
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || c == '\n') << "raw byte " << int(u) << " in " << r.err;
  }
  // These three bytes are U+202E in UTF-8. Each is above 0x20, so the loop above would let them
  // pass and the character needs its own check.
  EXPECT_EQ(r.err.find("\xe2\x80\xae"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("code=UC\\x1b[31m\\u202e"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("https://open.test/x\\x1b]0;pwned\\x07\\x1b[2J"), std::string::npos) << r.err;
  // The lifetime is held to an hour.
  EXPECT_NE(r.err.find("(expires in 3600s)"), std::string::npos) << r.err;
}

TEST(FeishuCLITest, InterruptWhileWaitingSavesNothing) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  AccountsStandIn accounts({std::string(kPending)});
  Child c({"feishu", "onboard", "--no-qr", "--accounts-base-url", accounts.URL(), "--data-dir", d}, {}, false);
  std::string line;
  // Waits for the line printed after registration has begun, so that the signal arrives during
  // polling and not during start-up. The "<eof>" test ends the loop if the program exits early;
  // the assertion below then reports it.
  do {
    line = c.NextErr();
  } while (line != "<eof>" && !line.starts_with("Waiting for confirmation"));
  ASSERT_NE(line, "<eof>");
  // The service answers pending each time, so apart from the 30 second expiry this signal is what
  // ends the run.
  ASSERT_TRUE(c.Signal(SIGINT));
  const std::string err = c.Stderr();
  EXPECT_EQ(c.Wait().code, 1);
  // The signal ends the wait or the request under way, each with the context's error.
  EXPECT_TRUE(err.starts_with("error: feishu onboard poll failed: ")) << err;
  EXPECT_TRUE(err.ends_with("context canceled\n")) << err;
  // One newline means one error line: the interrupt must not add a second message or the hint
  // about starting the server.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  auto stored = bot::NewManager(d)->Store()->Get(base::Background(), bot::kPrimaryBotID);
  // The target bot is resolved before registration begins, so the primary bot already exists here.
  // What must be missing is its Feishu config.
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Feishu.has_value());
}

// A stand-in of the server's bot, Feishu and onboarding routes; records every request.
TEST(FeishuCLITest, RemoteRoutes) {
  // Makes the first poll answer pending and the later ones confirmed. The pending answer already
  // names lark, which the program has to send back on its next poll.
  std::atomic<int> polls = 0;
  testutil::FakeHttpServer srv;
  // The ID holds a slash and a space so that the routes work only if it is escaped as one path
  // segment: p/1 x becomes p%2F1%20x. As the sole bot listed and the primary one, it is also the
  // target when --bot is omitted.
  const std::string primary_view = R"({"id":"p/1 x","name":"P","role_kind":"primary","workspace_binding":{"mode":"default"},"discoverable":false})";
  srv.Reply("GET /v1/bots", testutil::FakeReply::Json(200, R"({"bots":[)" + primary_view + R"(],"total":1})"));
  srv.Handle("POST /v1/channels/feishu/onboard/begin", [](base::ResponseWriter& w, base::ServerRequest&) {
    (void)w.Write(R"({"deviceCode":"dc","qrUrl":"https://open.test/q","directOpenUrl":"https://open.test/q","userCode":"","interval":1,"expireIn":0})");
  });
  srv.Handle("POST /v1/channels/feishu/onboard/poll", [&](base::ResponseWriter& w, base::ServerRequest&) {
    (void)w.Write(++polls == 1 ? R"({"status":"pending","domain":"lark"})"
                               : R"({"status":"confirmed","appId":"cli_r","appSecret":"sec-r","domain":"lark","openId":"ou_r"})");
  });
  // One handler covers all paths below /v1/bots/ and picks its reply by method: PUT saves with a
  // connect_error, DELETE unbinds, anything else returns the status.
  srv.Handle("/v1/bots/{rest...}", [](base::ResponseWriter& w, base::ServerRequest& r) {
    w.Header().Set("Content-Type", "application/json");
    if (r.Method() == "PUT") {
      (void)w.Write(R"({"bot_id":"p/1 x","feishu":{},"connect_error":"app not published"})");
    } else if (r.Method() == "DELETE") {
      (void)w.Write(R"({"ok":true,"bot_id":"p/1 x"})");
    } else {
      (void)w.Write(R"({"bot_id":"p/1 x","configured":true,"feishu":{"app_id":"cli_r","domain":"lark","enabled":true,"connected":false,"status":"error","group_policy":"open","error":"bad secret"}})");
    }
  });
  const Args server = {"--server", srv.BaseURL()};
  auto run = [&](Args a) {
    a.insert(a.begin(), "feishu");
    a.insert(a.end(), server.begin(), server.end());
    return RunMolvek(a);
  };

  const Ran onboard = run({"onboard", "--no-qr", "--domain", "feishu"});
  ASSERT_EQ(onboard.code, 0) << onboard.err;
  EXPECT_EQ(onboard.out,
            "Feishu onboarded & bound to bot p/1 x\n  App ID:        cli_r\n  Domain:        lark\n"
            "  Owner Open ID: ou_r\n");
  // An expireIn of 0 is printed as it came and does not end the wait: the run still polls twice
  // and is confirmed.
  EXPECT_NE(onboard.err.find("Waiting for confirmation (expires in 0s)...\n"), std::string::npos);
  // A failed connection after a successful save is a warning on standard error; the exit code
  // stays 0 because the binding itself was stored.
  EXPECT_NE(onboard.err.find("Warning: saved binding, but auto-connect reported: app not published\n"),
            std::string::npos);
  // Taken before the runs that follow, so the domains and the PUT collected below belong to the
  // onboarding alone.
  std::vector<testutil::CapturedRequest> reqs = srv.Requests();
  std::vector<std::string> poll_domains;
  std::string save_target;
  boost::json::value save_body;
  for (const auto& r : reqs) {
    if (r.path == "/v1/channels/feishu/onboard/poll") poll_domains.push_back(Str(Obj(r.body).if_contains("domain")));
    if (r.method == "PUT") {
      save_target = r.target;
      save_body = boost::json::parse(r.body);
    }
  }
  EXPECT_EQ(poll_domains, (std::vector<std::string>{"feishu", "lark"}));
  EXPECT_EQ(save_target, "/v1/bots/p%2F1%20x/feishu");
  // Both sides are parsed JSON, so the order of keys does not matter, but a missing or extra key
  // fails. The policy is open because neither an option nor the listed bot supplied one.
  EXPECT_EQ(save_body, boost::json::parse(R"({"enabled":true,"app_id":"cli_r","app_secret":"sec-r","domain":"lark","owner_open_id":"ou_r","group_policy":"open","auto_connect":true})"));

  // Calls RunMolvek directly because the run helper above takes no environment, and here the
  // secret comes from FEISHU_APP_SECRET.
  const Ran bound = RunMolvek({"feishu", "bind", "--app-id", "cli_x", "--bot", "b 2", "--server", srv.BaseURL()},
                              {"FEISHU_APP_SECRET=env-secret"});
  EXPECT_EQ(bound.code, 0) << bound.err;
  EXPECT_EQ(bound.out, "Bound Feishu app cli_x to bot b 2 (domain=feishu, group_policy=open)\n");
  EXPECT_EQ(bound.err, "Warning: saved binding, but auto-connect reported: app not published\n");
  EXPECT_EQ(srv.Requests().back().target, "/v1/bots/b%202/feishu");
  EXPECT_EQ(boost::json::parse(srv.Requests().back().body),
            boost::json::parse(R"({"enabled":true,"app_id":"cli_x","app_secret":"env-secret","domain":"feishu","group_policy":"open","auto_connect":true})"));

  // The remote line has a connected field that the offline one lacks. The reply carries no
  // owner_open_id, which prints as <nil>, and its error text goes on an indented line of its own.
  EXPECT_EQ(run({"status", "--bot", "p/1 x"}).out,
            "p/1 x: app_id=cli_r domain=lark enabled=true connected=false status=error owner=<nil> group_policy=open\n"
            "  Error: bad secret\n");
  // Without --bot the lines are built from the bot list, whose entry has no Feishu part, so the
  // same bot reads as not configured although its own status route reports a binding.
  EXPECT_EQ(run({"status"}).out, "p/1 x (P): not configured\n");
  EXPECT_EQ(run({"unbind"}).out, "Unbound Feishu from bot p/1 x\n");
  EXPECT_EQ(srv.Requests().back().method, "DELETE");
}

}  // namespace
}  // namespace molvek::cli
