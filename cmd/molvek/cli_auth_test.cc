/*
 * Exercises the auth command at three levels: its parsing and formatting helpers called
 * in-process, the command as a child process with piped streams, and the command inside tmux for
 * the interactive picker. The process tests run against a stub gateway that accepts only listed
 * hand-off codes, offline on a data directory or through a served HTTP process. Each of those
 * tests keeps one data directory or server across many commands, so the signed-in session and
 * active tenant left by one command are the starting point of the next. Reordering steps or table
 * rows therefore changes what later ones should see.
 */
#include "cmd/molvek/cli_auth.h"
#include "cmd/molvek/cli_ops_common.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <thread>

#include "cmd/molvek/serve_http_test_util.h"
#include "internal/auth/auth_test_util.h"
#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Builds a membership from the fields these tests compare; the remaining fields keep their
// defaults.
auth::TenantMembership T(std::string id, std::string name, std::string role = "") {
  return {.id = std::move(id), .name = std::move(name), .role = std::move(role)};
}

TEST(AuthCLI, TenantResolution) {
  // The names overlap on purpose: two share "Acme" in different case, and the third contains the
  // id of the first, so a substring search alone would find "ten_1" twice.
  const std::vector<auth::TenantMembership> tenants = {T("ten_1", "Acme Corp"), T("ten_2", "ACME Labs"),
                                                       T("ten_3", "Beta ten_1 group")};
  // Covers the matching steps: "labs" occurs in one name and resolves to ten_2, while "Acme"
  // occurs in two and must be refused with both candidates listed rather than settled by order.
  struct Row {
    std::string target;
    std::string want;  // "personal", an id, or "error: ..."
  } rows[] = {
      {" Personal ", "personal"},
      {"NONE", "personal"},
      {"", "personal"},
      {"ten_1", "ten_1"},  // an id wins over a name that contains it
      {"acme corp", "ten_1"},
      {"labs", "ten_2"},
      {"Acme", "error: ambiguous tenant \"Acme\" matches multiple organizations: Acme Corp (ten_1), ACME Labs (ten_2); "
               "specify an exact tenant ID"},
      {"tnt_unknown", "error: tenant \"tnt_unknown\" not found; available workspaces: personal, Acme Corp (ten_1), "
                      "ACME Labs (ten_2), Beta ten_1 group (ten_3)"},
  };
  for (const auto& r : rows) {
    auto got = resolveTenantTarget(r.target, tenants);
    // Three outcomes fold into one string: an error gets a prefix, a successful result without an
    // id is the personal workspace, and otherwise the id itself is shown.
    const std::string text = got ? (*got ? **got : "personal") : "error: " + got.error().Message();
    EXPECT_EQ(text, r.want) << r.target;
  }
  // The long negative row moves one character from the second group to the first (9-3-4-4-12), so
  // its total length is still 36. It fails only if the group sizes are checked, not just the
  // length and the dashes.
  struct IDRow {
    std::string text;
    bool want;
  } ids[] = {{"123e4567-E89B-12d3-a456-426614174000", true},
             {"Tenant-42", true},
             {"Acme", false},
             {"ten abc", false},
             {"123e4567e-89b-12d3-a456-426614174000", false},
             {"", false}};
  for (const auto& r : ids) EXPECT_EQ(looksLikeTenantID(r.text), r.want) << r.text;
  // The label degrades by what is known: no tenant gives "personal", a missing name or id leaves
  // the other part alone, and parentheses appear only when both are present.
  EXPECT_EQ(formatAuthTenant(std::nullopt), "personal");
  EXPECT_EQ(formatAuthTenant(T("ten_1", "")), "ten_1");
  EXPECT_EQ(formatAuthTenant(T("", "Acme")), "Acme");
  EXPECT_EQ(formatAuthTenant(T("ten_1", "Acme")), "Acme (ten_1)");
}

TEST(AuthCLI, PickerAndPastedInput) {
  // The second tenant has a blank name and no role, so the menu must show its id in place of the
  // name and leave out the role bracket.
  const std::vector<auth::TenantMembership> tenants = {T("ten_1", "Acme", "admin"), T("ten_2", " ", ""),
                                                       T("ten_3", "Gamma")};
  // Traces the retry rule: "7" is outside 0 to 3, so it is reported and the next line "2" selects
  // ten_2. An empty line or immediate end of input keeps the current workspace, which is different
  // from choosing personal with 0.
  struct Row {
    std::vector<std::string> lines;  // the last one ends the input ("EOF" appended)
    std::string want;                // "none", "personal", an id, or "error: ..."
    std::string err_has;
  } rows[] = {
      {{""}, "none", "  [0] "},
      {{}, "none", ""},
      {{"0"}, "personal", ""},
      {{"7", "2"}, "ten_2", "Invalid selection \"7\". Enter a number between 0 and 3, or press Enter to keep current."},
      {{" x"}, "error: invalid selection \"x\"", "Invalid selection \"x\""},
  };
  for (const auto& r : rows) {
    auto err = std::make_shared<bufferWriter>();
    // The picker's messages are captured through the error writer; answers come from the reader
    // below, so no input descriptor is needed.
    scopedOpsIO io({.in_fd = -1, .out = std::make_shared<bufferWriter>(), .err = err});
    std::size_t i = 0;
    // Only the error row delivers its last text together with EOF, as unterminated input would. A
    // bad answer then has no following line to retry with, so it must become an error instead of
    // another prompt.
    const bool last_without_newline = r.want.starts_with("error:");
    lineReader read = [&]() -> std::pair<std::string, std::optional<base::Error>> {
      if (i < r.lines.size()) {
        const bool last = i + 1 == r.lines.size();
        std::string line = r.lines[i++];
        if (last && last_without_newline) return {line, base::Error("EOF")};
        return {line, std::nullopt};
      }
      return {"", base::Error("EOF")};
    };
    auto got = promptSelectTenant(tenants, "ten_3", read);
    // "none" means nothing was selected, whereas a selection without an id means personal;
    // collapsing the two would turn a bare Enter into a tenant switch.
    const std::string text = !got ? "error: " + got.error().Message()
                             : !got->selected ? "none"
                                              : got->tenant_id.value_or("personal");
    EXPECT_EQ(text, r.want);
    EXPECT_THAT(err->Text(), HasSubstr(r.err_has));
    // The full menu is expected in every row, even when input ends at once. The star marks ten_3,
    // passed as the current id.
    EXPECT_THAT(err->Text(), HasSubstr("  [1] Acme (ten_1) [role=admin]\n  [2] ten_2 (ten_2)\n* [3] Gamma (ten_3)\n"));
  }

  // An address that carries its own state leaves the separate state and code fields empty, even
  // though a fallback was given. The fallback is used when the address has no state, and for a
  // bare code, which cannot carry one.
  auto cb = buildRedeemInput(" http://127.0.0.1:9/auth/callback?code=c&state=s ", "fallback", "https://gw");
  EXPECT_EQ(cb.callback_url, "http://127.0.0.1:9/auth/callback?code=c&state=s");
  EXPECT_EQ(cb.state, "");
  EXPECT_EQ(cb.code, "");
  auto no_state = buildRedeemInput("http://127.0.0.1:9/auth/callback?code=c", "fallback", "");
  EXPECT_EQ(no_state.state, "fallback");
  auto code = buildRedeemInput("abc123", "fallback", "https://gw");
  EXPECT_EQ(code.code, "abc123");
  EXPECT_EQ(code.state, "fallback");
  EXPECT_EQ(code.callback_url, "");
}

// The command as a real child: its standard streams are pipes (not a terminal).
struct AuthChild {
  const auth::testing::StubGateway& gw;
  testutil::TempDir data;
  // Every run of one instance uses the same data directory, which is how a later child finds the
  // session an earlier one stored. The global option has to precede the auth command.
  Child Run(std::vector<std::string> args) const {
    std::vector<std::string> full = {"--data-dir", data.Path(), "auth"};
    full.insert(full.end(), args.begin(), args.end());
    return Child(full, {"MOLVEK_VAULT_MASTER_KEY=", "MOLVEK_API_KEY=", "MOLVEK_RELEASE_CHANNEL="});
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  // Runs a command to its end with fixed input. Empty input writes nothing, so a prompt meets end
  // of input, while "\n" gives it an empty line; the login rows expect different errors for the
  // two. Output is collected before waiting, because a child blocked on a full pipe would never
  // exit.
  Outcome RunAll(std::vector<std::string> args, std::string input = "") const {
    Child c = Run(std::move(args));
    if (!input.empty()) c.Send(input);
    c.CloseStdin();
    Outcome o{0, c.Stdout(), c.Stderr()};
    o.code = c.Wait().code;
    return o;
  }
};

TEST(AuthCLI, OfflineSignInStatusTenantsAndLogout) {
  auth::testing::StubGateway gw;
  gw.Control({{"codes", boost::json::array{"good-code", "code-2"}}});
  AuthChild a{gw, {}};

  {
    // A pasted callback URL.
    Child c = a.Run({"login", "--base-url", gw.url, "--no-tenant-prompt"});
    auto [state, cb] = LoginPrompt(c);
    // The terminal test cuts exactly this many characters from the screen, so a change of the
    // state's length has to be made in both places.
    ASSERT_EQ(state.size(), 43u);
    // The gateway address is escaped because it is itself a URL nested in a query parameter.
    // Standard input stays open, so the command must finish on the pasted line without waiting for
    // end of input.
    c.Send(cb + "/auth/callback?code=good-code&state=" + state + "&baseUrl=" + base::QueryEscape(gw.url));
    EXPECT_EQ(c.Stdout(), "Logged in as Ada@Example.COM\n  Tenant:  personal\n  Gateway: " + gw.url + "\n");
    const std::string err = c.Stderr();
    EXPECT_THAT(err, HasSubstr("Note: if molvek serve-http is already running"));
    EXPECT_EQ(c.Wait().code, 0);
  }
  {
    // A hand-off code, then the browser: both reach one signed-in session.
    Child c = a.Run({"login", "--base-url", gw.url, "--json"});
    (void)LoginPrompt(c);
    // A bare code works without a state because the command supplies the one from its own pending
    // login.
    c.Send("code-2");
    const std::string out = c.Stdout();
    EXPECT_THAT(out, HasSubstr(R"("status": "authenticated")"));
    EXPECT_THAT(out, Not(HasSubstr("sess-")));
    EXPECT_THAT(out, Not(HasSubstr("accessToken")));
    // With --json the advisory note is dropped from standard error too, not just kept out of the
    // JSON.
    EXPECT_THAT(c.Stderr(), Not(HasSubstr("Note:")));
    EXPECT_EQ(c.Wait().code, 0);
  }
  {
    // The browser reaches the loopback callback while nothing was typed.
    gw.Control({{"codes", boost::json::array{"code-3"}}});
    // The name is matched without regard to case and the switch happens within the login. The
    // tenant it leaves active is the one the status and tenants rows below expect.
    Child c = a.Run({"login", "--base-url", gw.url, "--tenant", "acme corp"});
    auto [state, cb] = LoginPrompt(c);
    // Plays the browser: nothing is written to the child's standard input, so only this request
    // can complete the login.
    auto r = base::SharedHttpClient().Do(base::Background(),
                                         base::HttpRequest(cb + "/auth/callback?code=code-3&state=" + state +
                                                           "&baseUrl=" + base::QueryEscape(gw.url)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(c.NextErr(), HasSubstr("Received browser callback automatically."));
    EXPECT_EQ(c.Stdout(), "Logged in as Ada@Example.COM\n  Tenant:  Acme Corp (ten_acme)\n  Gateway: " + gw.url + "\n");
    EXPECT_EQ(c.Wait().code, 0);
  }

  {
    // The gateway refuses the browser's hand-off: the page says so and the command ends.
    Child c = a.Run({"login", "--base-url", gw.url});
    // This failure must not disturb the session stored by the previous login; the first status row
    // below still expects it to be authenticated.
    auto [state, cb] = LoginPrompt(c);
    auto r = base::SharedHttpClient().Do(base::Background(),
                                         base::HttpRequest(cb + "/auth/callback?code=refused-code&state=" + state +
                                                           "&baseUrl=" + base::QueryEscape(gw.url)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_THAT(r->body, HasSubstr("Sign-in failed"));
    EXPECT_EQ(c.Stdout(), "");
    EXPECT_THAT(c.Stderr(), HasSubstr("error: invalid hand-off code"));
    EXPECT_EQ(c.Wait().code, 1);
  }

  // The rows run in order on one data directory. Exit code 2 marks arguments rejected as unusable,
  // such as a blank tenant, and 1 marks a command that was understood but failed, such as an
  // ambiguous name or a refused code.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;  // a part of standard output
    std::string err;  // a part of standard error
  } rows[] = {
      {{"status"}, "", 0, "Official Account: authenticated\n  User:    Ada (Ada@Example.COM)\n  Tenant:  Acme Corp (ten_acme)\n", ""},
      {{"status", "--json"}, "", 0, "\"authenticated\": true", ""},
      {{"tenants"}, "", 0, "* ten_acme\tAcme Corp\t(kind=team role=admin)\n  ten_labs\tACME Labs\t(kind=team role=member)\n", ""},
      {{"tenants", "--json"}, "", 0, "\"items\": [", ""},
      {{"switch-tenant", "Acme"}, "", 1, "", "error: ambiguous tenant \"Acme\""},
      {{"switch-tenant", " "}, "", 2, "", "error: target workspace must not be empty"},
      {{"switch-tenant", "personal"}, "", 0, "Switched active tenant to personal\n", ""},
      {{"switch-tenant", "ten_labs", "--json"}, "", 0, "\"id\": \"ten_labs\"", ""},
      {{"login", "extra"}, "", 2, "", "error: unexpected positional argument"},
      {{"login", "--tenant", "  "}, "", 2, "", "error: --tenant value must not be empty"},
      {{"login", "--base-url", gw.url}, "\n", 1, "", "error: empty callback URL/code"},
      {{"login", "--base-url", gw.url}, "", 1, "", "error: failed to read callback input: EOF"},
      {{"login", "--base-url", gw.url}, "wrong-code", 1, "", "error: invalid hand-off code"},
      {{"login", "--callback-url", "http://127.0.0.1:1/auth/callback?code=x&state=y"}, "", 1, "",
       "error: browser login state mismatch"},  // the failed redemption above left its record
  };
  for (const auto& r : rows) {
    auto o = a.RunAll(r.args, r.input);
    EXPECT_EQ(o.code, r.code) << r.args[0] << " " << (r.args.size() > 1 ? r.args[1] : "") << "\n" << o.err;
    EXPECT_THAT(o.out, HasSubstr(r.out)) << r.args[0];
    EXPECT_THAT(o.err, HasSubstr(r.err)) << r.args[0];
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("sess-"))) << r.args[0];
  }

  // A logout whose vault file cannot be removed fails and says so.
  const std::string vault = base::Join(a.data.Path(), "auth.vault");
  // A directory with an entry inside takes the vault's place, since a plain file removal cannot
  // delete it. Unlike a permission change, this also holds when the tests run as root.
  ASSERT_TRUE(base::Rename(vault, vault + ".saved"));
  ASSERT_TRUE(base::MkdirAll(vault + "/held"));
  auto held = a.RunAll({"logout"});
  EXPECT_EQ(held.code, 1);
  EXPECT_THAT(held.err, HasSubstr("error: stored session could not be removed from auth.vault"));
  EXPECT_THAT(held.out, Not(HasSubstr("Logged out.")));
  // The directory has to go first, because a file cannot be renamed over a directory.
  ASSERT_TRUE(base::RemoveAll(vault));
  ASSERT_TRUE(base::Rename(vault + ".saved", vault));
  auto done = a.RunAll({"logout", "--json"});
  EXPECT_EQ(done.code, 0);
  EXPECT_THAT(done.out, HasSubstr("\"ok\": true"));
  // A failed existence check counts as "still there", so an error cannot pass for a removed vault.
  EXPECT_FALSE(base::Exists(vault).value_or(true));
  EXPECT_THAT(a.RunAll({"status"}).out, HasSubstr("Official Account: not authenticated\n  Vault:   keyfile\n"));
}

// The --server forms against a serve-http process whose sign-in manager talks to the gateway
// stand-in.
TEST(AuthCLI, RemoteFormsAgainstServerRoutes) {
  auth::testing::StubGateway gw;
  testutil::TempDir served_data;
  ServedHTTP srv(served_data, {}, {}, {"MOLVEK_VAULT_MASTER_KEY=", "MOLVEK_RELEASE_CHANNEL="});
  ASSERT_FALSE(srv.url.empty());
  // The command gets a data directory separate from the server's, so the check near the end can
  // tell whether anything was stored on the wrong side.
  AuthChild a{gw, {}};
  auto run = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.end(), {"--server", srv.url, "--token", std::string(kServedToken)});
    return a.RunAll(std::move(args), std::move(input));
  };
  gw.Control({{"codes", boost::json::array{"good-code"}}});
  // The same empty line that fails the first login succeeds in the last one, because by then the
  // server already holds a session. The tenants rows before and after the switch differ in their
  // marker: two spaces, then a star.
  struct Row {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
    std::string err;
  } rows[] = {
      {{"status"}, "", 0, "not authenticated", ""},
      {{"login", "--base-url", gw.url}, "\n", 1, "", "error: empty callback URL/code"},
      {{"login", "--base-url", gw.url}, "bad", 1, "", "invalid hand-off code"},
      {{"login", "--base-url", gw.url, "--no-tenant-prompt"}, "good-code", 0, "Logged in as Ada@Example.COM\n", ""},
      {{"login", "--base-url", gw.url, "--no-tenant-prompt"}, "\n", 0, "Logged in as Ada@Example.COM\n", ""},
      {{"status", "--json"}, "", 0, "\"account_root\": \"" + served_data.Path() + "/accounts/", ""},
      {{"tenants"}, "", 0, "  ten_acme\tAcme Corp\t(kind=team role=admin)\n", ""},
      {{"switch-tenant", "acme corp"}, "", 0, "Switched active tenant to Acme Corp (ten_acme)\n", ""},
      {{"tenants"}, "", 0, "* ten_acme\tAcme Corp", ""},
      {{"logout", "--json"}, "", 0, "\"ok\": true", ""},
      {{"status"}, "", 0, "not authenticated", ""},
  };
  for (const auto& r : rows) {
    auto o = run(r.args, r.input);
    EXPECT_EQ(o.code, r.code) << r.args[0] << " " << r.input << "\n" << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr(r.out)) << r.args[0] << " " << r.input;
    EXPECT_THAT(o.err, HasSubstr(r.err)) << r.args[0] << " " << r.input;
    EXPECT_THAT(o.out + o.err, Not(HasSubstr("sess-"))) << r.args[0];
  }
  // The server's manager, not the command, redeemed the code and switched the tenant.
  int redeems = 0, switches = 0;
  for (const auto& e : gw.Log()) {
    redeems += e.at("path").as_string() == "/api/auth/handoffs/redeem";
    switches += e.at("path").as_string() == "/api/auth/switch-tenant";
  }
  // Four logins ran, but the two with an empty line sent no code, which leaves "bad" and
  // "good-code". A refused code still counts as a request.
  EXPECT_EQ(redeems, 2);
  EXPECT_EQ(switches, 1);
  EXPECT_FALSE(base::Exists(base::Join(a.data.Path(), "auth.vault")).value_or(true)) << "nothing signed in locally";
  // Calls the child directly because the helper above would append the valid token. The error must
  // not echo the token it was given.
  auto bad = a.RunAll({"status", "--server", srv.url, "--token", "wrong"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, HasSubstr("error: "));
  EXPECT_THAT(bad.err, Not(HasSubstr("wrong")));
}

// The picker in a real terminal: tmux runs the command; keys are sent with send-keys.
class AuthTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs; started_ is then
    // false, so no tmux call is made.
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed (scripts/setup installs it)";
  }
  void TearDown() override {
    if (started_) (void)Tmux({"kill-server"});
  }
  std::string Tmux(std::vector<std::string> args) { return RunTmux(socket_, dir_.Path(), args); }
  // Polls the screen (capture-pane) until it holds needle; the command's pace is not timed.
  bool WaitForScreen(std::string_view needle) {
    for (int i = 0; i < 1200; ++i) {  // up to a minute on a loaded machine
      // Wrapped lines are joined so that a long login address can be searched as one string, and
      // scrollback is included in case the text has left the visible area.
      screen_ = Tmux({"capture-pane", "-p", "-J", "-S", "-100", "-t", "auth"});
      if (screen_.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The shell prints the exit status and then sleeps, which keeps the pane alive long enough to
  // read the final screen. The arguments go into the shell command unquoted, so a value containing
  // spaces would be split.
  void Start(const std::string& data_dir, const std::string& args) {
    const std::string command = base::Sprintf(
        "env MOLVEK_LOG_FILE=off MOLVEK_VAULT_MASTER_KEY= MOLVEK_RELEASE_CHANNEL= %s --data-dir %s auth %s; echo "
        "\"exit=$?\"; sleep 60",
        MOLVEK_BINARY, data_dir, args);
    // The session name is fixed, so an earlier session must be killed before the next Start. That
    // also keeps an old "exit=0" from satisfying a later wait.
    Tmux({"new-session", "-d", "-s", "auth", "-x", "200", "-y", "50", "sh", "-c", command});
    started_ = true;
  }
  testutil::TempDir dir_;
  // Derived from the temporary directory so that concurrent runs get separate tmux servers; dir_
  // must stay declared before it, as members are initialized in declaration order.
  std::string socket_ = "molvek-auth-" + base::Base(dir_.Path());
  std::string screen_;
  bool started_ = false;
};

TEST_F(AuthTmuxTest, LoginPickerAndSwitchTenantKeys) {
  auth::testing::StubGateway gw;
  testutil::TempDir data;
  Start(data.Path(), "login --base-url " + gw.url);
  ASSERT_TRUE(WaitForScreen("Paste the full redirected callback URL")) << screen_;
  const auto s = screen_.find("state=");
  ASSERT_NE(s, std::string::npos);
  // Skips the six characters of "state=" and takes the fixed-length value after it.
  const std::string state = screen_.substr(s + 6, 43);
  const auto p = screen_.find("ssh -L ");
  // The port lies between "ssh -L " (seven characters) and the next colon: with p at 10 and the
  // colon at 22, the length is 22 - 10 - 7 = 5 digits.
  const std::string port = screen_.substr(p + 7, screen_.find(':', p) - p - 7);
  auto r = base::SharedHttpClient().Do(
      base::Background(), base::HttpRequest("http://127.0.0.1:" + port + "/auth/callback?code=good-code&state=" +
                                            state + "&baseUrl=" + base::QueryEscape(gw.url)));
  ASSERT_TRUE(r && r->status == 200);
  // Keys may be sent only after this message; typed earlier, they would be taken as the pasted
  // login line.
  ASSERT_TRUE(WaitForScreen("Received browser callback automatically.")) << screen_;
  // The first answer goes to the background read that was waiting for a pasted line.
  Tmux({"send-keys", "-t", "auth", "9", "Enter"});
  // With two tenants the range is 0 to 2, so 9 is refused. Seeing it reported proves the line
  // caught by the background read reached the picker instead of being lost.
  ASSERT_TRUE(WaitForScreen("Invalid selection \"9\"")) << screen_;
  Tmux({"send-keys", "-t", "auth", "2", "Enter"});
  ASSERT_TRUE(WaitForScreen("exit=0")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("  [1] Acme Corp (ten_acme) [role=admin]"));
  EXPECT_THAT(screen_, HasSubstr("Switched active tenant to ACME Labs (ten_labs)"));
  EXPECT_THAT(screen_, HasSubstr("Logged in as Ada@Example.COM"));
  EXPECT_THAT(screen_, Not(HasSubstr("sess-")));
  Tmux({"kill-session", "-t", "auth"});

  // Uses the same data directory, so the session and the tenant chosen above must have been
  // stored; the star on entry 2 shows it.
  Start(data.Path(), "switch-tenant");
  ASSERT_TRUE(WaitForScreen("Select workspace [0-2]")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("* [2] ACME Labs (ten_labs)"));
  Tmux({"send-keys", "-t", "auth", "Enter"});
  ASSERT_TRUE(WaitForScreen("exit=0")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Active tenant unchanged."));
  Tmux({"kill-session", "-t", "auth"});

  Start(data.Path(), "switch-tenant");
  ASSERT_TRUE(WaitForScreen("Select workspace [0-2]")) << screen_;
  // Zero is a real choice that leaves the organization, unlike the bare Enter before it, which
  // changed nothing.
  Tmux({"send-keys", "-t", "auth", "0", "Enter"});
  ASSERT_TRUE(WaitForScreen("exit=0")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("Switched active tenant to personal"));
}

}  // namespace
}  // namespace molvek::cli
