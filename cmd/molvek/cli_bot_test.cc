// The bot command through the real program: usage and wrong use, the offline store changes of
// create, update, show and delete, and the same JSON through a loopback stand-in of the bot
// routes that serves the same store.
#include "cmd/molvek/cli_bot.h"
#include "cmd/molvek/cli_ops_test_util.h"
#include "cmd/molvek/serve_http_test_util.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/http_common.h"
#include "internal/bot/manager.h"
#include "internal/testutil/http_server.h"

namespace molvek::cli {
namespace {

using Args = std::vector<std::string>;

using Ran = RanMolvek;

// The expected help text comes from the same printer the command calls, written into a memory
// buffer, so the cases below check which stream and status it goes with and not the wording
// itself.
std::string Usage() {
  bufferWriter w;
  printBotUsage(w);
  return w.Text();
}

// The rows run in order against one data directory. The "No bots found" and empty JSON rows come
// late and hold only while the create rows before them have been refused without storing a bot.
TEST(BotCLITest, WrongUseAndHelp) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  struct Case {
    Args args;
    int code;
    std::string out, err;
  };
  const std::string list_usage =
      "Usage: molvek bot list [--ensure-primary] [--data-dir <dir>] [--server <url>] [--token <tok>] [--json]\n";
  // Status 2 goes with wrong use, 0 with help and an empty listing, 1 with a lookup that finds
  // nothing. "List" shows that subcommand words are case sensitive, and a name of three blanks
  // counts as not given. `list --help extra` gives 2 where `list --help` gives 0, so a stray
  // positional wins over help. Two ids for show are refused with the text for a missing id; the
  // first is not picked.
  const Case cases[] = {
      {{"bot"}, 2, "", Usage()},
      {{"bot", "help"}, 0, Usage(), ""},
      {{"bot", "-h"}, 0, Usage(), ""},
      {{"bot", "List"}, 2, "", "error: unknown bot subcommand \"List\"\n" + Usage()},
      {{"bot", "list", "extra", "--data-dir", d}, 2, "", "error: unexpected positional argument\n"},
      {{"bot", "list", "--help", "extra"}, 2, "", "error: unexpected positional argument\n"},
      {{"bot", "list", "--help"}, 0, list_usage, ""},
      {{"bot", "ensure-primary", "x"}, 2, "", "error: unexpected positional argument\n"},
      {{"bot", "create", "--data-dir", d}, 2, "", "error: required option '--name <name>' was not provided\n"},
      {{"bot", "create", "--name", "   ", "--data-dir", d}, 2, "",
       "error: required option '--name <name>' was not provided\n"},
      {{"bot", "update", "some-id", "--data-dir", d}, 2, "", "error: no update flags provided\n"},
      {{"bot", "update", "--name", "x", "--data-dir", d}, 2, "", "error: bot id is required\n"},
      {{"bot", "show", "a", "b", "--data-dir", d}, 2, "", "error: bot id is required\n"},
      {{"bot", "delete", "--data-dir", d}, 2, "", "error: bot id is required\n"},
      {{"bot", "list", "--data-dir", d}, 0,
       "No bots found. Run `molvek bot ensure-primary` to initialize the Primary Bot.\n", ""},
      {{"bot", "list", "--json", "--data-dir", d}, 0, "{\n  \"bots\": [],\n  \"total\": 0\n}\n", ""},
      {{"bot", "show", "missing", "--data-dir", d}, 1, "", ""},
  };
  for (const Case& c : cases) {
    ExpectRan(RunMolvek(c.args), c.code, c.out, c.err, ::testing::PrintToString(c.args));
  }
  // A parse error wins over help and is printed with the parser's text.
  const Ran bad = RunMolvek({"bot", "list", "--bogus", "--help"});
  EXPECT_EQ(bad.code, 2);
  // Only the prefix is pinned, since the rest of the line is the option parser's own wording.
  EXPECT_TRUE(bad.err.starts_with("error: ")) << bad.err;
  EXPECT_EQ(bad.out, "");
}

// Accepts a reply with the record under "bot" as well as a bare record, so callers can index the
// bot's members either way. A wrong status is reported with EXPECT, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
boost::json::object BotJSON(const Ran& r) {
  EXPECT_EQ(r.code, 0) << r.err;
  auto o = Obj(r.out);
  return o.contains("bot") ? o.at("bot").as_object() : o;
}

// A name planted in a bot's stored definition reaches the terminal with its control
// characters escaped: no title set, no screen cleared, no column or line forged.
TEST(BotCLITest, StoredTextIsEscapedOnTheTerminal) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  // The bot starts with a harmless name because the command refuses control characters in a new
  // one, as checked further down. The stored file is then edited directly to get the text past
  // that refusal.
  const Ran made = RunMolvek({"bot", "create", "--name", "PlainName", "--data-dir", d});
  ASSERT_EQ(made.code, 0) << made.err;
  // JSON escapes of ESC ] 0 ; title BEL, ESC [ 2 J, a tab, a line feed and U+202E.
  const std::string hostile = R"(\u001b]0;pwned\u0007\u001b[2J\tforged\nline\u202e)";
  // The raw string above keeps its backslashes, so what goes into the file is JSON escapes and the
  // file still parses. The control characters come into being only when the store decodes the
  // name.
  int planted = 0;
  // Walks the whole data directory and picks files by content, so the test does not depend on
  // where the store keeps its records.
  for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
    if (!e.is_regular_file()) continue;
    auto text = base::ReadFile(e.path().string(), 1 << 20);
    if (!text || text->find("PlainName") == std::string::npos) continue;
    std::string changed = *text;
    // 9 is the length of "PlainName". Only the first occurrence in each file is replaced.
    changed.replace(changed.find("PlainName"), 9, hostile);
    ASSERT_TRUE(base::WriteFile(e.path().string(), changed, 0600));
    ++planted;
  }
  // Stops here if no file held the name, as the output checks below would then fail for a reason
  // that has nothing to do with escaping.
  ASSERT_GE(planted, 1);
  // Refused as a new name all the same.
  const Ran refused = RunMolvek({"bot", "create", "--name", "a\x1b[2Jb", "--data-dir", d});
  EXPECT_NE(refused.code, 0);
  // Both commands print the stored bot name, so each has to escape it.
  for (const Args& a : {Args{"bot", "list"}, Args{"feishu", "status"}}) {
    Args args = a;
    args.insert(args.end(), {"--data-dir", d});
    const Ran r = RunMolvek(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (char c : r.out) {
      // A plain char may be signed, and the UTF-8 byte 0xe2 would then compare as -30 and look
      // like a control byte. As unsigned it is 226 and passes, while ESC, 27, is still below 0x20
      // and fails.
      const auto u = static_cast<unsigned char>(c);
      // Line feed and tab are let through because the output uses them itself. A forged one is
      // caught by the last check of this loop, which wants \x0a and \x09 spelled out.
      EXPECT_TRUE(u >= 0x20 || c == '\n' || c == '\t') << a[0] << ": raw byte " << int(u) << " in " << r.out;
    }
    // These three bytes are U+202E in UTF-8. Each is above 0x20, so the byte loop cannot notice
    // them and they need a search of their own.
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\\x1b]0;pwned\\x07\\x1b[2J\\x09forged\\x0aline\\u202e"), std::string::npos) << r.out;
  }
}

// One bot is taken through create, a chain of updates, show, list and delete, so each step builds
// on the state the last one left. The commands change the data directory while `store` reads the
// same directory back, which checks what was saved as well as what was printed.
TEST(BotCLITest, OfflineChangesTheStore) {
  testutil::TempDir dir, ws;
  const std::string d = dir.Path(), w1 = ws.Path() + "/one", w2 = ws.Path() + "/two", w3 = ws.Path() + "/three";
  for (const auto& w : {w1, w2, w3}) ASSERT_TRUE(base::MkdirAll(w));
  auto store = bot::NewManager(d)->Store();
  // Takes the arguments by value, so adding the command word and the data directory leaves the
  // caller's list as it was.
  auto run = [&](Args a) {
    a.insert(a.begin(), "bot");
    a.insert(a.end(), {"--data-dir", d});
    return RunMolvek(a);
  };

  const Ran primary = run({"ensure-primary"});
  ASSERT_EQ(primary.code, 0) << primary.err;
  const std::string primary_id(bot::kPrimaryBotID);
  // Compares just the first two lines; the lines after the role are left open.
  EXPECT_TRUE(primary.out.starts_with(base::Sprintf("Bot: %s (%s)\n  Role:      primary\n", bot::kPrimaryBotName,
                                                    primary_id)))
      << primary.out;

  auto created = BotJSON(run({"create", "--name", " Researcher ", "--prompt", "  keep blanks  ", "--description",
                              " reads ", "--workspace", w1, "--json", "--discoverable"}));
  const std::string id = Str(created.if_contains("id"));
  // With an empty id each later step would address no bot at all, so the test ends here.
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Str(created.if_contains("name")), "Researcher");
  // The command sends the prompt as given (see the remote test); the store trims it.
  EXPECT_EQ(Str(created.if_contains("system_prompt")), "keep blanks");
  EXPECT_EQ(Str(created.if_contains("description")), "reads");
  EXPECT_EQ(created.at("discoverable"), true);
  // --workspace was given without --workspace-mode, and the path alone makes the binding pinned.
  EXPECT_EQ(created.at("workspace_binding"), boost::json::parse(base::Sprintf(R"({"mode":"pinned","path":"%s"})", w1)));
  {
    // The keys stand in the order of the view.
    std::vector<std::string> keys;
    // Boost.JSON compares objects without regard to member order, so the order is checked by
    // collecting the keys as they stand.
    for (const auto& kv : created) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "system_prompt", "role_kind",
                                              "workspace_binding", "main_session_id", "discoverable", "created_at",
                                              "updated_at"}));
  }
  // The store refuses a path with mode default; its text is printed with status 1.
  const Ran refused = run({"create", "--name", "X", "--workspace", w1, "--workspace-mode", "default"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;

  // want_binding is the whole binding expected after the step, not just what the step changed.
  struct Step {
    Args args;
    std::string want_binding;
  };
  // The rows are cumulative and must keep their order. Extra directories stay in the order given,
  // w3 before w2. Clearing and adding in one call leaves just the added one, and --bot wins over
  // the positional. An empty --workspace drops the path and turns the mode to default but keeps
  // the extras; mode none drops the extras too. sandbox_strict, once set, lasts through all later
  // rows, and naming a workspace pins the bot again.
  const Step steps[] = {
      {{"update", id, "--extra-dir", w3, "--extra-dir", w2},
       base::Sprintf(R"({"mode":"pinned","path":"%s","extra_paths":["%s","%s"]})", w1, w3, w2)},
      {{"update", "--bot", id, "ignored-positional", "--clear-extra-dirs", "--extra-dir", w2},
       base::Sprintf(R"({"mode":"pinned","path":"%s","extra_paths":["%s"]})", w1, w2)},
      {{"update", id, "--sandbox-strict"},
       base::Sprintf(R"({"mode":"pinned","path":"%s","extra_paths":["%s"],"sandbox_strict":true})", w1, w2)},
      {{"update", id, "--workspace="},
       base::Sprintf(R"({"mode":"default","extra_paths":["%s"],"sandbox_strict":true})", w2)},
      {{"update", id, "--workspace-mode", "none"}, R"({"mode":"none","sandbox_strict":true})"},
      {{"update", id, "--workspace", w2}, base::Sprintf(R"({"mode":"pinned","path":"%s","sandbox_strict":true})", w2)},
  };
  for (const Step& s : steps) {
    Args a = s.args;
    a.push_back("--json");
    auto view = BotJSON(run(a));
    EXPECT_EQ(view.at("workspace_binding"), boost::json::parse(s.want_binding)) << ::testing::PrintToString(s.args);
    auto stored = store->Get(base::Background(), id);
    ASSERT_TRUE(stored);
    // This one compares text, so the wanted JSON is parsed and written out again to lose the
    // formatting it has in the table.
    EXPECT_EQ(*base::ToJSON(stored->WorkspaceBinding), base::MarshalJSONValue(boost::json::parse(s.want_binding)).value());
  }
  // An empty --name is sent as a change, and the store's refusal is printed.
  const Ran empty_name = run({"update", id, "--name="});
  EXPECT_EQ(empty_name.code, 1) << empty_name.out;
  // Being present is what makes --name a change, whatever its value. If an empty value counted as
  // absent, this call would end with the text excluded here.
  EXPECT_NE(empty_name.err, "error: no update flags provided\n");

  // --bot names the bot and the positional "other" is ignored, as in the second update row.
  const Ran shown = run({"show", "--bot", id, "other"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  // The workspace is w2 because the last update row pinned it. Role and session are taken from the
  // create reply, since the store chooses them.
  EXPECT_EQ(shown.out, base::Sprintf("Bot: Researcher (%s)\n  Role:      %s\n  Session:   %s\n  Workspace: pinned (%s)\n"
                                     "  Desc:      reads\n  Feishu:    not configured\n",
                                     id, Str(created.if_contains("role_kind")),
                                     Str(created.if_contains("main_session_id")), w2));
  const Ran listed = run({"list"});
  EXPECT_EQ(listed.code, 0);
  // The line is searched for, not compared with the whole output, because the primary bot is
  // listed as well.
  EXPECT_NE(listed.out.find(base::Sprintf("%s\t[%s]\tResearcher\tsession=%s\tworkspace=(pinned:%s)\tfeishu=(none)\t"
                                          "wecom=(none)\n",
                                          id, Str(created.if_contains("role_kind")),
                                          Str(created.if_contains("main_session_id")), w2)),
            std::string::npos)
      << listed.out;

  // The primary bot cannot be deleted: the command fails with status 1 and the record can still be
  // read from the store.
  const Ran no_primary_delete = run({"delete", primary_id});
  EXPECT_EQ(no_primary_delete.code, 1);
  EXPECT_TRUE(store->Get(base::Background(), primary_id));
  const Ran deleted = run({"delete", id, "--json"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  // Offline, id comes before ok. The remote test below expects ok first, the order its server
  // sends, so the two literals must not be merged.
  EXPECT_EQ(deleted.out, base::Sprintf("{\n  \"id\": \"%s\",\n  \"ok\": true\n}\n", id));
  EXPECT_FALSE(store->Get(base::Background(), id));
}

// A stand-in of the server's bot routes over a real store; bot records carry members the
// command drops.
class BotRoutes {
 public:
  // The exact pattern serves the collection and passes an empty id; the wildcard serves a single
  // bot. Both handlers capture `this`, so the object must stay in place while the server runs.
  explicit BotRoutes(std::string data_dir) : store_(bot::NewManager(data_dir)->Store()) {
    srv_.Handle("/v1/bots", [this](base::ResponseWriter& w, base::ServerRequest& r) { Serve(w, r, ""); });
    srv_.Handle("/v1/bots/{rest...}", [this](base::ResponseWriter& w, base::ServerRequest& r) {
      // Works on the raw path so that an escaped slash remains part of the id:
      // "/v1/bots/a%2Fb%20c" loses its prefix, becomes "a%2Fb%20c" and decodes to "a/b c". If
      // decoding fails, the raw text serves as the id.
      std::string raw = r.RawPath().substr(std::string_view("/v1/bots/").size());
      Serve(w, r, base::PathUnescape(raw).value_or(raw));
    });
  }
  std::string URL() const { return srv_.BaseURL(); }
  std::vector<testutil::CapturedRequest> Requests() const { return srv_.Requests(); }

 private:
  // The added member makes the comparisons with offline output meaningful: a command that passed
  // the server's record straight through would print extra_member and differ.
  static std::string BotRecord(const bot::Bot& b) {
    auto v = boost::json::parse(*base::ToJSON(b));
    v.as_object()["extra_member"] = "dropped";
    return base::MarshalJSONValue(v).value();
  }
  void Reply(base::ResponseWriter& w, int status, const std::string& body) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }
  // Every store error turns into a 400, a missing bot included, which is why the tests look for
  // "server HTTP 400". Quoting the message keeps the body valid JSON when the text itself holds
  // quotes.
  void Fail(base::ResponseWriter& w, const base::Error& e) {
    Reply(w, 400, base::Sprintf(R"({"error":{"code":"bad","message":%s}})", base::QuoteJSON(e.Message())));
  }
  // An empty id stands for the collection. Its GET and POST branches must come first, because the
  // GET below them takes whatever id it is given.
  void Serve(base::ResponseWriter& w, base::ServerRequest& r, const std::string& id) {
    const auto ctx = base::Background();
    // At most 1 << 20 bytes, 1048576, are asked for, and a failed read is treated as an empty
    // body.
    auto body = r.Body(1 << 20);
    const std::string text(body ? *body : std::string_view());
    if (id.empty() && r.Method() == "GET") {
      // The primary bot is made before the list is read, so the same reply already contains it.
      if (r.Query().Get("ensure_primary") == "1") (void)store_->EnsurePrimary(ctx);
      auto bots = store_->List(ctx);
      std::string list;
      // The comma goes in front of each record except the first, so an empty store gives "[]" with
      // no stray comma.
      for (const auto& b : *bots) list += (list.empty() ? "" : ",") + BotRecord(b);
      return Reply(w, 200, base::Sprintf(R"({"bots":[%s],"total":%d})", list, static_cast<int>(bots->size())));
    }
    if (id.empty() && r.Method() == "POST") {
      auto in = base::FromJSON<bot::CreateInput>(text);
      // A body that does not parse and a refusal by the store end up in the same result type, so
      // the next line answers both.
      auto b = in ? store_->Create(ctx, *in) : base::Result<bot::Bot>(base::Unexpected(in.error()));
      return b ? Reply(w, 201, R"({"bot":)" + BotRecord(*b) + "}") : Fail(w, b.error());
    }
    if (r.Method() == "GET") {
      auto b = store_->Get(ctx, id);
      return b ? Reply(w, 200, R"({"bot":)" + BotRecord(*b) + "}") : Fail(w, b.error());
    }
    if (r.Method() == "PATCH") {
      auto in = base::FromJSON<bot::UpdateInput>(text);
      auto b = in ? store_->Update(ctx, id, *in) : base::Result<bot::Bot>(base::Unexpected(in.error()));
      return b ? Reply(w, 200, R"({"bot":)" + BotRecord(*b) + "}") : Fail(w, b.error());
    }
    if (r.Method() == "DELETE") {
      auto st = store_->Delete(ctx, id);
      return st ? Reply(w, 200, base::Sprintf(R"({"ok":true,"id":%s})", base::QuoteJSON(id))) : Fail(w, st.error());
    }
    Reply(w, 405, "{}");
  }

  // Members are destroyed in reverse order, so the server goes first and its handlers never see a
  // store that is gone. Keep store_ above srv_.
  std::shared_ptr<bot::Store> store_;
  testutil::FakeHttpServer srv_;
};

TEST(BotCLITest, RemoteGivesTheOfflineJSON) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  BotRoutes routes(d);
  auto offline = [&](Args a) {
    a.insert(a.begin(), "bot");
    a.insert(a.end(), {"--data-dir", d});
    return RunMolvek(a);
  };
  // The remote form gets a data directory that does not exist, so a command that read local files
  // instead of asking the server could not produce matching output.
  auto remote = [&](Args a) {
    a.insert(a.begin(), "bot");
    a.insert(a.end(), {"--server", routes.URL(), "--data-dir", "/nonexistent/never-used"});
    return RunMolvek(a);
  };
  const Ran made = remote({"create", "--name", "Remote", "--prompt", "  as given  ", "--json"});
  ASSERT_EQ(made.code, 0) << made.err;
  // The prompt leaves the command with its blanks, and a binding of mode default is sent even
  // though no workspace option was given.
  EXPECT_EQ(boost::json::parse(routes.Requests().back().body),
            boost::json::parse(R"({"name":"Remote","system_prompt":"  as given  ","workspace_binding":{"mode":"default"}})"));
  const std::string id = Str(Obj(made.out).at("bot").as_object().if_contains("id"));
  // Both paths act on the same directory, so the texts must agree to the byte, member order and
  // the "bot" wrapper included.
  EXPECT_EQ(made.out, offline({"show", id, "--json"}).out);
  const Ran primary = remote({"ensure-primary", "--json"});
  EXPECT_EQ(primary.code, 0) << primary.err;
  // The second call finds the bot the first one made, so equal output also shows that
  // ensure-primary does not make another.
  EXPECT_EQ(primary.out, offline({"ensure-primary", "--json"}).out);
  for (const Args& a : {Args{"list", "--json"}, Args{"list"}, Args{"show", id}}) {
    const Ran on = remote(a), off = offline(a);
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, off.out) << ::testing::PrintToString(a);
  }
  const Ran patched = remote({"update", id, "--description", "changed", "--extra-dir", d, "--json"});
  EXPECT_EQ(patched.code, 0) << patched.err;
  EXPECT_EQ(patched.out, offline({"show", id, "--json"}).out);

  // An id with a slash and a blank travels as one escaped segment; the server's error text
  // is printed with status 1.
  const Ran odd = remote({"show", "a/b c"});
  EXPECT_EQ(odd.code, 1);
  EXPECT_TRUE(odd.err.starts_with("error: server HTTP 400: ")) << odd.err;
  EXPECT_EQ(routes.Requests().back().target, "/v1/bots/a%2Fb%20c");

  const Ran gone = remote({"delete", id, "--json"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_EQ(gone.out, base::Sprintf("{\n  \"ok\": true,\n  \"id\": \"%s\"\n}\n", id));
  // The bot is already gone, so the store's error returns as a 400 and the command ends with
  // status 1.
  EXPECT_EQ(remote({"delete", id}).code, 1);
}

// The same commands through a real server's bot routes give what the data directory says.
TEST(BotCLITest, RemoteThroughServeHTTPGivesTheOfflineJSON) {
  testutil::TempDir dir;
  const std::string d = dir.Path();
  ServedHTTP served(dir);
  // An empty address means there is no server to talk to, and no later step would make sense.
  ASSERT_FALSE(served.url.empty());
  auto offline = [&](Args a) {
    a.insert(a.begin(), "bot");
    a.insert(a.end(), {"--data-dir", d});
    return RunMolvek(a);
  };
  auto remote = [&](Args a) {
    a.insert(a.begin(), "bot");
    a.insert(a.end(), {"--server", served.url, "--data-dir", "/nonexistent/never-used"});
    // The token travels in the environment and not as --token, which exercises the fallback the
    // commands have for it.
    return RunMolvek(a, {"MOLVEK_HTTP_TOKEN=" + std::string(kServedToken)});
  };
  const Ran primary = remote({"ensure-primary", "--json"});
  ASSERT_EQ(primary.code, 0) << primary.err;
  EXPECT_EQ(primary.out, offline({"ensure-primary", "--json"}).out);
  const Ran made = remote({"create", "--name", "Remote", "--prompt", "as given", "--json"});
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string id = Str(Obj(made.out).at("bot").as_object().if_contains("id"));
  EXPECT_EQ(made.out, offline({"show", id, "--json"}).out);
  const Ran patched = remote({"update", id, "--description", "changed", "--json"});
  EXPECT_EQ(patched.code, 0) << patched.err;
  EXPECT_EQ(patched.out, offline({"show", id, "--json"}).out);
  for (const Args& a : {Args{"list", "--json"}, Args{"show", id}}) {
    const Ran on = remote(a), off = offline(a);
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_EQ(on.out, off.out) << ::testing::PrintToString(a);
  }
  const Ran odd = remote({"show", "a/b c"});
  EXPECT_EQ(odd.code, 1);
  EXPECT_TRUE(odd.err.starts_with("error: ")) << odd.err;
  const Ran gone = remote({"delete", id, "--json"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  // The deletion went through the server, and the data directory read offline must no longer know
  // the bot.
  EXPECT_EQ(offline({"show", id}).code, 1);
  // Without the token the server refuses and nothing changes.
  Args unauth = {"bot", "create", "--name", "Nobody", "--server", served.url, "--data-dir", "/nonexistent/never-used"};
  EXPECT_EQ(RunMolvek(unauth, {"MOLVEK_HTTP_TOKEN="}).code, 1);
  EXPECT_EQ(offline({"list", "--json"}).out, remote({"list", "--json"}).out);
}

}  // namespace
}  // namespace molvek::cli

namespace molvek::cli {
namespace {

// The printers and the remote primary lookup, in process on the command's own streams.
TEST(BotCLITest, PrimaryLookupAndPrinters) {
  testutil::FakeHttpServer srv;
  // Two replies for the same route, used up in order: the first lists two bots, neither with the
  // primary role, and the second lists none.
  srv.ReplySequence("GET /v1/bots",
                    {testutil::FakeReply::Json(
                         200, R"({"bots":[{"id":"s1","name":"S","role_kind":"specialist","workspace_binding":{"mode":"pinned"},)"
                              R"("feishu":{"enabled":true,"configured":true,"app_id":"cli_1","connected":true,"status":"connected"}},)"
                              R"({"id":"s2","name":"T","role_kind":"specialist","workspace_binding":{"mode":""}}]})"),
                     testutil::FakeReply::Json(200, R"({"bots":[]})")});
  const opsFlagMap flags = {{"server", srv.BaseURL()}};
  auto first = ensurePrimaryBotView(base::Background(), {}, flags);
  ASSERT_TRUE(first) << first.error().Message();
  // With no primary in the list the lookup settles for the first bot, s1. Only an empty list is an
  // error, as the second call shows.
  EXPECT_EQ(first->ID, "s1");
  EXPECT_EQ(srv.Requests().back().target, "/v1/bots?ensure_primary=1");
  auto none = ensurePrimaryBotView(base::Background(), {}, flags);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "primary bot not returned by server");

  auto out = std::make_shared<bufferWriter>();
  auto err = std::make_shared<bufferWriter>();
  // From here on the command code writes into these two buffers, which the test shares and can
  // read at any point. There is no input descriptor, hence -1.
  scopedOpsIO io({.in_fd = -1, .out = out, .err = err});
  printBotDetails(*first);
  // A pinned binding without a path prints as plain "pinned" with no brackets, and members the
  // server left out print as empty values after their labels.
  EXPECT_EQ(out->Text(),
            "Bot: S (s1)\n  Role:      specialist\n  Session:   \n  Workspace: pinned\n"
            "  Feishu:    app_id=cli_1 domain= enabled=true owner= group_policy=\n");
  // An empty mode is shown as "default", and extra paths are joined by commas inside brackets.
  EXPECT_EQ(formatCLIWorkspaceSummary({.Mode = "", .ExtraPaths = {"/a", "/b"}}), "default extra=[/a,/b]");
  EXPECT_EQ(formatCLIWorkspaceSummary({.Mode = "pinned", .Path = "/w"}), "pinned:/w");
  // A null bot gives an empty view, so callers need not test the pointer first.
  EXPECT_EQ(toCLIBotView(nullptr).ID, "");

  srv.Reply("GET /v1/bots", testutil::FakeReply::Json(200, R"({"bots":[{"id":"s1","name":"S","role_kind":"specialist",)"
                                                         R"("workspace_binding":{"mode":"pinned"},"feishu":{"enabled":true,)"
                                                         R"("configured":true,"app_id":"cli_1","connected":true}}]})"));
  // The buffer still holds what printBotDetails wrote, so only the text added after this point is
  // compared.
  const std::string before = out->Text();
  EXPECT_EQ(runBotCLI({}, {"list", "--server", srv.BaseURL()}), 0) << err->Text();
  EXPECT_EQ(out->Text().substr(before.size()),
            "s1\t[specialist]\tS\tsession=\tworkspace=(pinned)\tfeishu=(app=cli_1 enabled=true connected=true)\t"
            "wecom=(none)\n");
}

}  // namespace
}  // namespace molvek::cli
