#include "internal/channels/whatsapp/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "internal/base/own_files.h"
#include "internal/base/scoped_env_test_util.h"
#include "internal/testutil/http_server.h"
#include "internal/tools/web/ssrf_client.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::channels::whatsapp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the sqlite3 shell prints for one statement against the database.
std::string Sqlite(const std::string& db, const std::string& sql) {
  std::string cmd = "sqlite3 '" + db + "' \"" + sql + "\" 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(StoreTest, NewStoreValidatesTheBotIDBeforeTheRoot) {
  struct Row {
    std::string root, id, want_dir, want_err;
  };
  const Row rows[] = {
      {"/var/wa//", "  bot-1 ", "/var/wa/bot-1", ""},
      {"/var/./x/../wa", "b", "/var/wa/b", ""},
      {"/var/wa", "", "", "whatsapp store: invalid bot_id \"\""},
      {"/var/wa", "   ", "", "whatsapp store: invalid bot_id \"   \""},
      {"/var/wa", ".", "", "whatsapp store: invalid bot_id \".\""},
      {"/var/wa", "..", "", "whatsapp store: invalid bot_id \"..\""},
      {"/var/wa", "a/b", "", "whatsapp store: invalid bot_id \"a/b\""},
      {"/var/wa", "a\\b", "", "whatsapp store: invalid bot_id \"a\\\\b\""},
      {"/var/wa", "a..b", "", "whatsapp store: invalid bot_id \"a..b\""},
      {"  ", "bot", "", "whatsapp store: session root is required"},
      {"", "../x", "", "whatsapp store: invalid bot_id \"../x\""},
      {"/var/wa", std::string("a\0b", 3), "", "whatsapp store: invalid bot_id \"a\\x00b\""},
  };
  for (const Row& r : rows) {
    auto s = Store::NewStore(r.root, r.id);
    if (r.want_err.empty()) {
      ASSERT_TRUE(s) << r.id << ": " << s.error().Message();
      EXPECT_EQ((*s)->dirPath(), r.want_dir);
      EXPECT_EQ((*s)->dbPath(), r.want_dir + "/session.db");
    } else {
      ASSERT_FALSE(s) << r.id;
      EXPECT_EQ(s.error().Message(), r.want_err);
    }
  }
}

TEST(StoreTest, DatabaseURIEscapesThePathAndCarriesThePragmas) {
  EXPECT_EQ(sessionDatabaseURI("/data/my bots/#1?/session.db"),
            "file:///data/my%20bots/%231%3F/session.db"
            "?_pragma=foreign_keys(1)&_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)");
  EXPECT_TRUE(sessionDatabaseURI("rel/bot/session.db").starts_with("file:rel/bot/session.db?"));
}

TEST(StoreTest, OpenMakesAnOwnerOnlyFolderAndAWriteAheadLoggedDatabase) {
  testutil::TempDir dir;
  auto s = Store::NewStore(dir.Join("sessions with space"), "bot");
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->SessionExists());
  auto c1 = (*s)->Open(base::Background());
  ASSERT_TRUE(c1) << c1.error().Message();
  auto c2 = (*s)->Open(base::Background());
  ASSERT_TRUE(c2);
  EXPECT_EQ(c1->get(), c2->get()) << "a second Open returns the same device store";
  struct stat st{};
  ASSERT_EQ(::stat((*s)->dirPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*s)->SessionExists());

  auto dev = (*s)->Device(base::Background());
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_FALSE(dev->Paired()) << "a fresh database gives a new unpaired device";
  EXPECT_EQ(Sqlite((*s)->dbPath(), "SELECT COUNT(*) FROM wa_device"), "0") << "the new device is not written";

  EXPECT_EQ(Sqlite((*s)->dbPath(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Sqlite((*s)->dbPath(), "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            "wa_device\nwa_sessions");
  ASSERT_TRUE((*s)->Close());
  ASSERT_TRUE((*s)->Close()) << "closing twice is harmless";
}

TEST(StoreTest, SoftResetClearsSessionsAndKeepsTheDevice) {
  testutil::TempDir dir;
  auto s = *Store::NewStore(dir.Path(), "bot");
  // Never opened and no database: nothing to clear, nothing created.
  ASSERT_TRUE(s->SoftReset(base::Background()));
  EXPECT_FALSE(fs::exists(s->dirPath()));

  auto c = *s->Open(base::Background());
  Device d = c->NewDevice();
  d.ID = "15550001:3@s.whatsapp.net";
  ASSERT_TRUE(c->PutDevice(d));
  ASSERT_TRUE(c->PutSession("a.0", "s1"));
  ASSERT_TRUE(c->PutSession("b.0", "s2"));
  ASSERT_TRUE(s->Close());

  ASSERT_TRUE(s->SoftReset(base::Background()));  // opens the closed store
  EXPECT_EQ(Sqlite(s->dbPath(), "SELECT COUNT(*) FROM wa_sessions"), "0");
  auto dev = s->Device(base::Background());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ID, "15550001:3@s.whatsapp.net") << "the identity stays";
  auto again = s->Open(base::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->CountSessions(), 0) << "the store stays open after the reset";
}

TEST(StoreTest, FullResetRemovesTheFilesReportsTheFirstFailureAndKeepsTheFolder) {
  testutil::TempDir dir;
  auto s = *Store::NewStore(dir.Path(), "bot");
  ASSERT_TRUE(s->FullReset(base::Background())) << "nothing to remove is no failure";

  ASSERT_TRUE(s->Open(base::Background()));
  ASSERT_TRUE(s->FullReset(base::Background()));
  EXPECT_TRUE(fs::is_directory(s->dirPath()));
  for (const char* f : {"session.db", "session.db-wal", "session.db-shm", "session.db-journal"}) {
    EXPECT_FALSE(fs::exists(s->dirPath() + "/" + f)) << f;
  }
  // FullReset then Open starts a fresh, empty database.
  auto c = s->Open(base::Background());
  ASSERT_TRUE(c);
  EXPECT_EQ(*(*c)->CountSessions(), 0);
  ASSERT_TRUE(s->FullReset(base::Background()));

  // Two that cannot be removed (non-empty folders): the first is reported, the others go.
  fs::create_directories(s->dirPath() + "/session.db/x");
  fs::create_directories(s->dirPath() + "/session.db-shm/x");
  dir.WriteFile("bot/session.db-wal", "w");
  dir.WriteFile("bot/session.db-journal", "j");
  auto st = s->FullReset(base::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("whatsapp store: remove session.db: ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(s->dirPath() + "/session.db-wal"));
  EXPECT_FALSE(fs::exists(s->dirPath() + "/session.db-journal"));
  EXPECT_FALSE(s->SessionExists()) << "session.db as a folder is no session";
}

TEST(StoreTest, OpenFailuresNameTheirStep) {
  testutil::TempDir dir;
  dir.WriteFile("root", "a file where the folder should be");
  auto s = *Store::NewStore(dir.Join("root"), "bot");
  auto c = s->Open(base::Background());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("whatsapp store: mkdir " + dir.Join("root/bot") + ": "))
      << c.error().Message();

  dir.WriteFile("r2/bot/session.db", "this is not a database, only text long enough to be read as a header......");
  auto bad = *Store::NewStore(dir.Join("r2"), "bot");
  auto c2 = bad->Open(base::Background());
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().Message().starts_with("whatsapp store: ")) << c2.error().Message();
}

// In the held data folder the session folder is made and the database opened beneath it: a
// folder put in its place gets no database, and a link planted at session.db or another
// user's session.db is refused by name.
TEST(StoreTest, OpensBeneathTheHeldDataFolder) {
  for (const testutil::HeldFolderRow& r : testutil::HeldFolderRows()) {
    SCOPED_TRACE(r.name);
    testutil::TempDir root, aside;
    const std::string data = root.Join("data");
    ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
    auto s = *Store::NewStore(data + "/channels/whatsapp", "bot");
    if (r.name == "swapped") {
      ASSERT_TRUE(testutil::SwapHeldFolder(data, root.Join("moved")));
    } else if (r.name == "planted link") {
      aside.WriteFile("db", "");
      root.Mkdir("data/channels/whatsapp/bot");
      ASSERT_EQ(::symlink(aside.Join("db").c_str(), s->dbPath().c_str()), 0);
    } else {
      root.WriteFile("data/channels/whatsapp/bot/session.db", "");
      ASSERT_EQ(::chown(s->dbPath().c_str(), 65534, 65534), 0);
    }
    auto c = s->Open(base::Background());
    if (r.err.empty()) {
      ASSERT_TRUE(c) << c.error().Message();
      ASSERT_TRUE(s->Close());
      EXPECT_FALSE(fs::exists(data + "/channels")) << "the folder put in its place gets nothing";
      EXPECT_TRUE(fs::is_regular_file(root.Join("moved/channels/whatsapp/bot/session.db")));
      ASSERT_TRUE(s->FullReset(base::Background()));
      EXPECT_FALSE(fs::exists(root.Join("moved/channels/whatsapp/bot/session.db")));
      continue;
    }
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "whatsapp store: " + s->dbPath() + r.err);
    if (r.name == "planted link") {
      EXPECT_EQ(aside.ReadFile("db"), "") << "nothing is written through the link";
    }
  }
}

TEST(StoreTest, KillNineWhileWritingSessionsLeavesASoundDatabase) {
  testutil::TempDir dir;
  auto s = *Store::NewStore(dir.Path(), "bot");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto c = s->Open(base::Background());
    if (!c) ::_exit(2);
    for (int i = 0;; ++i) {
      if (!(*c)->PutSession("peer-" + std::to_string(i % 500), std::string(200 + i % 300, 'x'))) ::_exit(3);
      if (i == 200 && ::write(fds[1], "r", 1) != 1) ::_exit(4);
    }
  }
  ::close(fds[1]);
  char ready = 0;
  ASSERT_EQ(::read(fds[0], &ready, 1), 1);
  ::close(fds[0]);
  ::usleep(20000);  // let it be in the middle of writing
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(Sqlite(s->dbPath(), "PRAGMA integrity_check"), "ok");
  auto c = s->Open(base::Background());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_GE(*(*c)->CountSessions(), 200) << "every acknowledged write survives";
}

// Runs body in a child process, so the process-wide version cache it fills is its own.
void InChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (see above)";
}

void ResolverFallbacks() {
  std::vector<VersionTriple> applied;
  bool live_ok = false;
  VersionTriple live{2, 3000, 1};
  auto make = [&](VersionTriple baseline) {
    VersionResolverOptions o;
    o.Baseline = baseline;
    o.Fetch = [&](const base::Context&, tools::SSRFSafeHTTPClient*) -> base::Result<VersionTriple> {
      if (live_ok) return live;
      return base::Unexpected("lookup failed");
    };
    o.Apply = [&](VersionTriple v) { applied.push_back(v); };
    return VersionResolver::NewVersionResolver(o);
  };

  auto r1 = make({});
  EXPECT_EQ(r1->Current(), (std::pair<std::string, VersionSource>{}));
  // No success anywhere in the process yet: the baseline (the announced one, else the fallback).
  auto [v1, src1] = r1->resolve(base::Background());
  EXPECT_EQ(src1, "synced-default");
  EXPECT_EQ(v1, fallbackSyncedWAVersion);
  EXPECT_EQ(r1->Current().first, "2.3000.1046401417");

  live_ok = true;
  auto [v2, src2] = r1->resolve(base::Background());
  EXPECT_EQ(src2, "wa-web");
  EXPECT_EQ(v2, live);

  // Another resolver, failing: the process-wide cache answers.
  live_ok = false;
  auto r2 = make({9, 9, 9});
  auto [v3, src3] = r2->resolve(base::Background());
  EXPECT_EQ(src3, "cache");
  EXPECT_EQ(v3, live);
  EXPECT_EQ(r2->Current(), (std::pair<std::string, VersionSource>{"2.3000.1", "cache"}));

  // A fallback does not change the cache: a later success and failure keep the live value.
  live = {2, 3000, 2};
  live_ok = true;
  r1->resolve(base::Background());
  live_ok = false;
  EXPECT_EQ(r1->resolve(base::Background()).first, (VersionTriple{2, 3000, 2}));
  EXPECT_EQ(applied.size(), 5u) << "every resolve applies exactly one version";
}

TEST(VersionResolverTest, FallsBackFromTheLiveLookupToTheCachesAndTheBaseline) { InChild(ResolverFallbacks); }

TEST(VersionResolverTest, WebClientPageRevision) {
  struct row {
    std::string page;
    std::optional<VersionTriple> want;
  };
  const std::vector<row> rows = {
      {R"(x={"client_revision":1012345678,"y":1})", VersionTriple{2, 3000, 1012345678}},
      {R"(JSON.parse("{\"client_revision\": 42}"))", VersionTriple{2, 3000, 42}},
      {R"("client_revision":0)", std::nullopt},
      {R"("client_revision":4294967296)", std::nullopt},
      {R"("client_revision":12345678901)", std::nullopt},
      {R"("client_revision":"12")", std::nullopt},
      {"no revision here", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(parseWebClientVersion(r.page), r.want) << r.page;
}

// The live lookup over the guarded client, its resolver and its dialer sending the web
// client's host to a loopback page: each row serves one page and resolves once.
void LiveLookupOverALoopbackPage() {
  testutil::FakeReply current;  // outlives the server, whose handlers read it
  testutil::FakeHttpServer page;
  page.Handle("GET /sw.js", [&](base::ResponseWriter& w, base::ServerRequest& r) { current.Serve(w, r); });
  auto guarded = tools::NewSSRFSafeHTTPClient(
      {.LookupIPAddr = [](const base::Context&, std::string_view) -> base::Result<std::vector<tools::IPAddr>> {
         return std::vector<tools::IPAddr>{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 93, 184, 216, 34}};
       },
       .DialContext = [&](std::string_view) -> base::Result<std::string> {
         return "127.0.0.1:" + std::to_string(page.Port());
       }});
  VersionResolverOptions o;
  o.Timeout = 2s;
  o.HTTPClient = guarded.get();
  o.Baseline = {2, 2, 2};
  o.Fetch = [](const base::Context& ctx, tools::SSRFSafeHTTPClient* client) {
    return LookupLatestVersion(ctx, client, "http://web.whatsapp.com/sw.js");
  };
  o.Apply = [](VersionTriple) {};
  auto resolver = VersionResolver::NewVersionResolver(o);

  // The page that stops sending holds the lookup until the resolver's time-out.
  base::Signal release;
  std::string huge(kWebClientPageMaxBytes, 'x');
  struct row {
    std::string what;
    testutil::FakeReply reply;
    std::string version, source;
  };
  const std::vector<row> rows = {
      {"missing page, nothing ever found", testutil::FakeReply::Text(404, "not here"), "2.2.2", "synced-default"},
      {"the page", testutil::FakeReply::Text(200, R"(self.x=JSON.parse("{\"client_revision\":1012345678}"))"),
       "2.3000.1012345678", "wa-web"},
      {"no revision", testutil::FakeReply::Text(200, "self.x={}"), "2.3000.1012345678", "cache"},
      {"past the size bound", testutil::FakeReply().Status(200).Chunk(huge).Chunk(R"("client_revision":1099999999)"),
       "2.3000.1012345678", "cache"},
      {"a page that stops sending", testutil::FakeReply().Status(200).Chunk("self.x=").Pause(release),
       "2.3000.1012345678", "cache"},
  };
  for (const row& r : rows) {
    current = r.reply;
    auto [v, src] = resolver->resolve(base::Background());
    EXPECT_EQ(v.String(), r.version) << r.what;
    EXPECT_EQ(src, r.source) << r.what;
  }
  release.Close();
}

// The lookup starts HTTP client threads, which a forked copy of a process that already ran
// other tests cannot be trusted with: the test runs in a fresh run of this program instead.
TEST(VersionResolverTest, LiveLookupOverALoopbackPage) {
  if (std::getenv("MOLVEK_WHATSAPP_LIVE_LOOKUP_CHILD") != nullptr) {
    LiveLookupOverALoopbackPage();
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("MOLVEK_WHATSAPP_LIVE_LOOKUP_CHILD", "1", 1);
    const char* argv[] = {"channels_whatsapp_test", "--gtest_filter=VersionResolverTest.LiveLookupOverALoopbackPage",
                          nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the fresh run's checks failed (see above)";
}

TEST(VersionResolverTest, EnvDurationsTakeOnlyPositiveWholeMilliseconds) {
  const char* kName = "MOLVEK_WHATSAPP_TEST_TIMEOUT_MS";
  struct Row {
    const char* value;
    std::chrono::nanoseconds want;
  };
  const Row rows[] = {{" 2000 ", 2s}, {"0", 7s},  {"-5", 7s},   {"1.5", 7s},
                      {"abc", 7s},    {"", 7s},   {nullptr, 7s}, {"+250", 250ms}};
  for (const Row& r : rows) {
    base::testenv::ScopedEnv env(kName, r.value);
    EXPECT_EQ(resolveEnvDurationMs(kName, 7s), r.want) << (r.value ? r.value : "(unset)");
  }
}

}  // namespace
}  // namespace molvek::channels::whatsapp
