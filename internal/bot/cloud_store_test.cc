// The cloud-synced bot store against a stand-in of the vendor's cloud bot service on loopback.
#include "internal/bot/cloud_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/value.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/json_record.h"
#include "internal/base/signal.h"
#include "internal/bot/cloud_fake_test_util.h"
#include "internal/bot/errors.h"
#include "internal/bot/process_test_util.h"
#include "internal/testutil/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::bot {
namespace {

using testing::FakeCloudAuth;
using testing::FakeCloudService;
using testutil::FakeReply;

// Exercises a cloud-synced bot store over a temp directory, a manual clock and an in-process HTTP
// service, then checks three things: what the store returns, which requests the service logged,
// and which files lie in the state directory. Tests seed records with Put, queue replies with
// Inject that are used before the service's own answers, and move the clock to expire cached
// lists. Make builds another store over the same directory, so calling it again acts as a process
// restart where knowledge has to come from disk. The migration tests add a child process that
// shares the directory and the service.
struct StoreFixture {
  testutil::TempDir dir;
  FakeCloudService svc;
  // Make hands out this clock's address, so the clock has to outlive the store. Members are
  // destroyed in reverse order, which holds as long as clock stays declared above store.
  testutil::FakeClock clock;
  // This initializer reads svc, so svc must stay declared above auth.
  std::shared_ptr<FakeCloudAuth> auth = std::make_shared<FakeCloudAuth>(svc.BaseURL());
  std::shared_ptr<LocalDirStore> local;
  std::shared_ptr<CloudSyncedStore> store;
  StoreFixture() { store = Make(); }
  // Each call also replaces local. After a second call, local is the instance under the newest
  // store, while the store member still sits on the earlier one.
  std::shared_ptr<CloudSyncedStore> Make() {
    local = NewLocalDirStore(dir.Path() + "/agents");
    local->ConfigureDirs(dir.Path() + "/agents", State(), "");
    return NewCloudSyncedStore(local, auth, {withCloudClock(&clock)});
  }
  std::string State() const { return dir.Path() + "/state"; }
  // Matches the exact target, so reads of a single bot and migration posts are not counted. A
  // query string added to the list request would make this return 0.
  std::size_t ListRequests() const {
    std::size_t n = 0;
    for (const auto& r : svc.Requests()) n += (r.method == "GET" && r.target == "/v1/bots") ? 1 : 0;
    return n;
  }
  // Counts everything that is not a GET. Tests compare the value before and after an operation to
  // show that nothing was sent that could change the service.
  std::size_t Writes() const {
    std::size_t n = 0;
    for (const auto& r : svc.Requests()) n += r.method != "GET" ? 1 : 0;
    return n;
  }
};

// Body for a simulated outage. The outage test sends it with 502 and 504 as well, so the status
// alone varies there.
std::string unavailable503() { return R"({"ok":false,"code":"DOWN","error":"maintenance"})"; }

TEST(CloudStoreTest, ColdReadersShareOneFetchAndTheListStaysFreshFifteenSeconds) {
  StoreFixture f;
  f.svc.Put({.id = "b1", .role_kind = "specialist", .name = "Zed"});
  f.svc.Put({.id = "p1", .role_kind = "primary", .name = "Main"});
  base::Signal release;
  // Repeats the two records put above, because an injected reply replaces the service's own
  // answer. The specialist stands first on purpose: the later check that p1 leads then depends on
  // ordering, not on arrival.
  cloudListResponse listing{.bots = {{.id = "b1", .role_kind = "specialist", .name = "Zed"},
                                     {.id = "p1", .role_kind = "primary", .name = "Main"}},
                            .sync_seq = 2};
  f.svc.Inject(
      FakeReply().Status(200).Header("Content-Type", "application/json").Stall(release).Body(*base::ToJSON(listing)));
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own slot and no lock is needed. A
  // failed read leaves 0, which the check for 2 catches.
  std::vector<std::size_t> counts(32);
  for (int i = 0; i < 32; ++i) {
    readers.emplace_back([&, i] {
      auto r = f.store->List(base::Background());
      counts[i] = r ? r->size() : 0;
    });
  }
  // Waiting for one request rather than for 32 readers is enough. Readers that arrive during the
  // stall have to join the running fetch, and those that come later find a fresh list, so either
  // way a single list request is logged.
  f.svc.server().WaitForRequests(1);
  release.Close();
  for (auto& t : readers) t.join();
  for (auto c : counts) EXPECT_EQ(c, 2u);
  EXPECT_EQ(f.ListRequests(), 1u);

  auto bots = f.store->List(base::Background());
  ASSERT_TRUE(bots);
  EXPECT_EQ((*bots)[0].ID, "p1");  // primary first
  // The clock stands still until here, so the list's age is exact: 14 s is answered from memory,
  // and 2 s more makes 16 s, past the fifteen, which costs a second request.
  f.clock.Advance(std::chrono::seconds(14));
  ASSERT_TRUE(f.store->List(base::Background()));
  EXPECT_EQ(f.ListRequests(), 1u);
  f.clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(f.store->List(base::Background()));
  EXPECT_EQ(f.ListRequests(), 2u);
  EXPECT_EQ(f.store->modeForTest(), "cloud");
}

// Each case warms the cache file through one store, changes one thing, and then asks a second
// store that has just the file to go on. The file counts only if scope key and base URL still
// match and it parses.
TEST(CloudStoreTest, AnOutageIsServedFromTheCacheOfTheSameAccountOnly) {
  struct Case {
    std::string name;
    std::function<void(StoreFixture&)> change;  // between the warm fetch and the outage
    // True expects both bots from the file; false expects ErrCloudUnavailable, as if there were no
    // cache.
    bool served;
  };
  std::vector<Case> cases = {
      {"same account", [](StoreFixture&) {}, true},
      {"other scope key", [](StoreFixture& f) { f.auth->SetScopeKey("scope-2"); }, false},
      {"other base url",
       [](StoreFixture& f) {
         // Rewrite the cache as if another gateway had written it.
         const std::string path = f.State() + "/cloud-cache.json";
         // The document is read, changed in one field and written back, so its bots and scope stay
         // valid and a refusal can come from the base URL alone.
         cloudCacheDoc doc;
         ASSERT_TRUE(base::FromJSON(*base::ReadFile(path, 1 << 20), doc));
         doc.base_url = "https://other.example";
         ASSERT_TRUE(base::WriteFile(path, *base::ToPrettyJSON(doc)));
       },
       false},
      {"garbled cache", [](StoreFixture& f) { ASSERT_TRUE(base::WriteFile(f.State() + "/cloud-cache.json", "{[")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.svc.Put({.id = "b2", .name = "beta"});
    f.svc.Put({.id = "b1", .name = "Alpha"});
    ASSERT_TRUE(f.store->List(base::Background()));
    struct stat st {};
    ASSERT_EQ(::stat((f.State() + "/cloud-cache.json").c_str(), &st), 0);
    // st_mode also carries the file type bits, so they are masked off before comparing. The cache
    // must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    c.change(f);
    auto cold = f.Make();  // a new process: nothing in memory
    // The refused cases run all three statuses against the same cold store, since a failed list
    // leaves nothing in memory to answer from. The served case gets no further than 502.
    for (int status : {502, 503, 504}) {
      f.svc.Inject(FakeReply::Json(status, unavailable503()));
      auto r = cold->List(base::Background());
      // Checked for both outcomes: the mode says that the service could not be reached, not that
      // the cache was usable.
      EXPECT_EQ(cold->modeForTest(), "offline_cache");
      if (c.served) {
        ASSERT_TRUE(r) << r.error().Message();
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0].Name, "Alpha");
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(base::Is(r.error(), ErrCloudUnavailable())) << r.error().Message();
      }
      if (c.served) break;  // later calls answer from memory
    }
  }
}

// A 404 on the list itself means the service has no bot API, whatever code its body carries, and
// is handled like a 501. The store then answers from the device and stops asking until the cache
// is invalidated.
TEST(CloudStoreTest, UnsupportedOrUnauthenticatedServicesSwitchToTheLocalStore) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    bool sticky;  // no further list request until invalidated
  };
  std::vector<Case> cases = {
      {"404 list", {FakeReply::Json(404, R"({"code":"BOT_NOT_FOUND","error":"x"})")}, true},
      {"501", {FakeReply::Text(501, "")}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // The service holds no bots in this test, so getting exactly this one shows that the answer
    // came from the device.
    ASSERT_TRUE(f.local->Create(base::Background(), {.Name = "Local One"}));
    for (auto& r : c.replies) f.svc.Inject(r);
    auto r = f.store->List(base::Background());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].Name, "Local One");
    EXPECT_EQ(f.store->modeForTest(), "local_only");
    const auto before = f.svc.Requests().size();
    ASSERT_TRUE(f.store->List(base::Background()));
    // For a sticky case the request count must not move at all. A case with sticky false would
    // expect exactly one more request.
    EXPECT_EQ(f.svc.Requests().size(), before + (c.sticky ? 0 : 1));
    f.store->InvalidateCloudCache();
    // The queued replies are used up by now, so the service answers this list normally and the
    // mode returns to cloud.
    ASSERT_TRUE(f.store->List(base::Background()));
    EXPECT_EQ(f.store->modeForTest(), "cloud");
  }
}

TEST(CloudStoreTest, ATokenRefusedTwiceMidSyncIsAnErrorNotTheLocalBots) {
  StoreFixture f;
  f.svc.Put({.id = "b1", .name = "B"});
  ASSERT_TRUE(f.store->List(base::Background()));
  // Present so that a wrong fallback would show up as a successful list holding this bot instead
  // of an error.
  ASSERT_TRUE(f.local->Create(base::Background(), {.Name = "Local One"}));
  // Sixteen seconds is past the freshness limit. Without this step List would answer from memory
  // and the refused token would go unnoticed.
  f.clock.Advance(std::chrono::seconds(16));
  f.svc.SetToken("revoked");
  auto r = f.store->List(base::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrCloudUnauthenticated())) << r.error().Message();
  // A refusal leads to one refresh and one more try; the second refusal is final. A higher number
  // would mean the store keeps refreshing.
  EXPECT_EQ(f.auth->Refreshes(), 1);
  // Signing out is what switches to the device's bots.
  f.auth->SignOut();
  auto local = f.store->List(base::Background());
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 1u);
  EXPECT_EQ((*local)[0].Name, "Local One");
  EXPECT_EQ(f.store->modeForTest(), "local_only");
}

// Shows which side wins per field. Unknown values from the service fall back (role boss becomes
// specialist, mode weird becomes default), while paths and the main session come from the device
// overlay.
TEST(CloudStoreTest, MergesRecordsWithTheDeviceOverlay) {
  StoreFixture f;
  // The scope prefix without an id gives a personal bot. The next record's tenant:t1 gives an org
  // bot whose TenantID is t1.
  f.svc.Put({.id = "a", .tenant_scope = "tenant:", .role_kind = "boss", .name = "A", .workspace_mode = "weird"});
  f.svc.Put({.id = "b", .tenant_scope = "tenant:t1", .name = "B", .workspace_mode = "pinned", .template_id = "tpl"});
  f.svc.Put({.id = "c", .name = "C", .workspace_mode = "none", .main_session_id = "cloud-session"});
  ASSERT_TRUE(f.store->updateOverlay("b", [](deviceOverlayEntry& e) {
    e.workspace_extra_paths = {"/x"};
    return base::OkStatus();
  }));
  // Mode none makes the store drop both path settings when it merges, although they stay in the
  // overlay. The session id is still applied and wins over cloud-session.
  ASSERT_TRUE(f.store->updateOverlay("c", [](deviceOverlayEntry& e) {
    e.workspace_path = "/ignored";
    e.workspace_extra_paths = {"/ignored"};
    e.main_session_id = "device-session";
    return base::OkStatus();
  }));
  auto bots = f.store->List(base::Background());
  ASSERT_TRUE(bots);
  ASSERT_EQ(bots->size(), 3u);
  const Bot& a = (*bots)[0];
  EXPECT_EQ(a.RoleKind, "specialist");
  EXPECT_EQ(a.WorkspaceBinding.Mode, "default");
  EXPECT_EQ(a.OwnerKind, "personal");
  // The record carries no avatar, so the store has to supply one.
  ASSERT_TRUE(a.Avatar);
  const Bot& b = (*bots)[1];
  EXPECT_EQ(b.OwnerKind, "org");
  EXPECT_EQ(b.TenantID, "t1");
  // Pinned mode without a path on this device yields an empty path; the extra paths are still
  // merged in.
  EXPECT_EQ(b.WorkspaceBinding.Path, "");
  EXPECT_EQ(b.WorkspaceBinding.ExtraPaths, std::vector<std::string>{"/x"});
  ASSERT_TRUE(b.SourceTemplate);
  EXPECT_EQ(b.SourceTemplate->ID, "tpl");
  const Bot& c = (*bots)[2];
  EXPECT_TRUE(c.WorkspaceBinding.Path.empty());
  EXPECT_TRUE(c.WorkspaceBinding.ExtraPaths.empty());
  EXPECT_EQ(c.MainSessionID, "device-session");

  struct stat st {};
  ASSERT_EQ(::stat((f.State() + "/device-overlay.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(f.State() + "/device-overlay.json", 1 << 20);
  // Pins the file's layout: two-space indent, schema_version first, and bot b leading the map.
  EXPECT_TRUE(text->starts_with("{\n  \"schema_version\": 1,\n  \"bots\": {\n    \"b\": {")) << *text;
}

TEST(CloudStoreTest, HostileIdsNeverReachTheServiceOrTheFiles) {
  StoreFixture f;
  // Covers a parent step, a separator, an empty id and one of 300 characters. Each must be
  // rejected by the store itself, which the empty request log below proves.
  for (std::string bad : std::vector<std::string>{"../x", "a/b", "", std::string(300, 'a')}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.store->Get(base::Background(), bad));
    EXPECT_FALSE(f.store->RotateSession(base::Background(), bad));
    EXPECT_FALSE(f.store->WriteMemory(base::Background(), bad, "x"));
  }
  EXPECT_TRUE(f.svc.Requests().empty());
  // A service that answers a create with a path-like id is refused before any file is named.
  f.svc.Inject(FakeReply::Json(200, R"({"bots":[]})"));
  // Replies are handed out in the order they were queued: the empty list first, then this answer
  // to the create.
  f.svc.Inject(FakeReply::Json(200, R"({"bot":{"id":"../../evil","name":"E"},"sync_seq":1})"));
  auto made = f.store->Create(base::Background(), {.Name = "E"});
  ASSERT_FALSE(made);
  // value_or(true) turns a failed lookup into "exists", so an error fails the check instead of
  // passing it.
  EXPECT_FALSE(base::Exists(f.State() + "/device-overlay.json").value_or(true));
  // A listed record with a path-like id is shown but names no file and cannot be addressed.
  f.svc.Put({.id = "../../x", .role_kind = "primary", .name = "X"});
  f.store->InvalidateCloudCache();
  auto listed = f.store->List(base::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  auto primary = f.store->EnsurePrimary(base::Background());
  ASSERT_TRUE(primary) << primary.error().Message();
  EXPECT_FALSE(f.store->Delete(base::Background(), "../../x"));
  // The fixture's root shows whether an id leaked into a path. Joined to the memory folder,
  // state/cloud-memory/../../x.MEMORY.md would land right here, next to agents and state.
  auto entries = base::ReadDir(f.dir.Path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_TRUE(e.name == "agents" || e.name == "state") << e.name;
  // A single-bot answer for another id is not cached under it.
  f.svc.Put({.id = "other", .name = "O"});
  f.svc.Inject(FakeReply::Json(200, R"({"bot":{"id":"other","name":"O"}})"));
  auto got = f.store->Get(base::Background(), "asked");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
}

TEST(CloudStoreTest, EnsurePrimaryCreatesTheFixedPrimaryOrAdoptsTheExistingOne) {
  StoreFixture f;
  auto p = f.store->EnsurePrimary(base::Background());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ID, kPrimaryBotID);
  EXPECT_FALSE(p->MainSessionID.empty());
  auto reqs = f.svc.Requests();
  // Refers into reqs, the copy taken above, so reqs must stay alive while create is used. The
  // create has to be the last request sent.
  const auto& create = reqs.back();
  EXPECT_EQ(create.method, "POST");
  cloudCreateBotRequest sent;
  ASSERT_TRUE(base::FromJSON(create.body, sent));
  // Compares the raw body, so field names, order and defaults are all fixed by this text. The
  // session id is generated on each run, which is why it is first parsed out of the body and then
  // put back into the expected string.
  EXPECT_EQ(create.body,
            std::string(R"({"id":"5c111000-0000-4000-8000-000000000000","role_kind":"primary","name":"Calvenor",)") +
                R"("named_by_user":false,"description":"Primary assistant bot that coordinates your tasks and can )" +
                R"(create specialist bots.","avatar":{"shape":"bean-note","palette":"butter"},"workspace_mode":)" +
                R"("default","discoverable":true,"main_session_id":")" + sent.main_session_id + R"("})");

  // Another device made the primary meanwhile: the conflict leads to a forced list.
  StoreFixture g;
  // Used up by the first list, which hides the primary put on the next line. The store therefore
  // tries to create one, meets the conflict, and finds p-else when it lists again.
  g.svc.Inject(FakeReply::Json(200, R"({"bots":[]})"));
  g.svc.Put({.id = "p-else", .role_kind = "primary", .name = "Else", .main_session_id = "s1"});
  auto q = g.store->EnsurePrimary(base::Background());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->ID, "p-else");
  EXPECT_EQ(q->MainSessionID, "s1");
}

// While offline, fields kept by the service cannot change, but the session id lives in the device
// overlay and can. The refused operations must fail with exact texts and send no write.
TEST(CloudStoreTest, OfflineWritesAreRefusedAndDeviceOnlyChangesStayOnTheDevice) {
  StoreFixture f;
  f.svc.Put({.id = "b1", .name = "B", .workspace_mode = "default", .main_session_id = "s0", .revision = 3});
  ASSERT_TRUE(f.store->List(base::Background()));
  // The first store's list has written the cache file, so this second store can work offline
  // without ever having reached the service.
  auto cold = f.Make();
  f.svc.SetDown(true);
  ASSERT_TRUE(cold->List(base::Background()));
  ASSERT_EQ(cold->modeForTest(), "offline_cache");
  // Baseline for the two later comparisons; it is taken once the store is known to be offline.
  const auto writes = f.Writes();

  // Turns results of different value types into one optional error so that a single table can hold
  // all operations. An empty optional means the operation went through, which the loop treats as a
  // failure. The return type is spelled out because the two returns differ in type.
  const auto errOf = [](const auto& r) -> std::optional<base::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  struct Case {
    std::string name;
    std::function<std::optional<base::Error>()> op;
    std::string text;
  };
  // The table's lambdas capture this context, cold and errOf by reference, so all three have to
  // outlive the loop below.
  const base::Context bg = base::Background();
  std::vector<Case> cases;
  cases.push_back({"create", [&] { return errOf(cold->Create(bg, {.Name = "N"})); },
                   "cloud bot service unavailable: cannot create bot while offline"});
  cases.push_back({"update name", [&] { return errOf(cold->Update(bg, "b1", {.Name = "N"})); },
                   "cloud bot service unavailable: cannot update cloud bot settings while offline"});
  cases.push_back(
      {"update mode",
       [&] { return errOf(cold->Update(bg, "b1", {.WorkspaceBinding = WorkspaceBinding{.Mode = "none"}})); },
       "cloud bot service unavailable: cannot update cloud bot settings while offline"});
  cases.push_back({"delete", [&] { return errOf(cold->Delete(bg, "b1")); },
                   "cloud bot service unavailable: cannot delete bot while offline"});
  // The cached list holds b1 alone and no primary, so EnsurePrimary would have to create one,
  // which needs the service.
  cases.push_back({"primary", [&] { return errOf(cold->EnsurePrimary(bg)); },
                   "cloud bot service unavailable: cannot create primary bot while offline"});
  // Unlike the writes, this gets a plain not-found: offline, the cached list decides whether a bot
  // exists.
  cases.push_back({"missing", [&] { return errOf(cold->Get(bg, "zz")); }, "bot not found: zz"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.op();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.text);
  }
  EXPECT_EQ(f.Writes(), writes);

  // The same Update call that was refused with a name passes here, because a session id alone
  // touches nothing kept by the service.
  auto up = cold->Update(base::Background(), "b1", {.MainSessionID = "s-device"});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->MainSessionID, "s-device");
  auto rot = cold->RotateSession(base::Background(), "b1");
  ASSERT_TRUE(rot) << rot.error().Message();
  // The session goes from s0 in the cloud record to s-device by the update and then to a new id by
  // the rotation. One archived session is expected after both steps, so the update does not
  // archive.
  EXPECT_EQ(rot->PreviousSessionID, "s-device");
  ASSERT_EQ(rot->Bot.ArchivedSessions.size(), 1u);
  EXPECT_EQ(f.Writes(), writes);
  // Reads the overlay from disk to show that the rotated id was saved and not just held in memory.
  auto overlay = cold->readOverlayDoc(f.State());
  EXPECT_EQ(overlay.bots["b1"].main_session_id, rot->MainSessionID);
}

TEST(CloudStoreTest, OnlineWritesKeepTheCacheAndTheMemoryCopy) {
  StoreFixture f;
  auto b = f.store->Create(base::Background(), {.Name = "Writer", .HandoffContext = "start here"});
  ASSERT_TRUE(b) << b.error().Message();
  // The caller chose the name, hence true. The automatically created primary is sent with
  // named_by_user false.
  EXPECT_TRUE(b->NamedByUser);
  // The service's bot id names the local memory copy, and the handoff text given at creation is
  // part of its first content.
  auto mem = base::ReadFile(f.State() + "/cloud-memory/" + b->ID + ".MEMORY.md", 1 << 20);
  ASSERT_TRUE(mem);
  EXPECT_NE(mem->find("start here"), std::string::npos);

  auto w = f.store->WriteMemory(base::Background(), b->ID, "notes");
  ASSERT_TRUE(w) << w.error().Message();
  // The store ends the content with a newline: notes goes in, and notes plus a newline is stored
  // and read back.
  EXPECT_EQ(*base::ReadFile(f.State() + "/cloud-memory/" + b->ID + ".MEMORY.md", 1 << 20), "notes\n");
  auto r = f.store->ReadMemory(base::Background(), b->ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "notes\n");

  // A stale revision gets the service's copy into the cache and a conflict.
  f.svc.Put({.id = b->ID, .name = "Renamed elsewhere", .revision = 9});
  auto up = f.store->Update(base::Background(), b->ID, {.Name = "Mine"});
  ASSERT_FALSE(up);
  EXPECT_TRUE(base::Is(up.error(), ErrConflict())) << up.error().Message();
  auto got = f.store->Get(base::Background(), b->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "Renamed elsewhere");
  // The same update succeeds now, because the conflict left the service's current copy, with its
  // revision, in the cache.
  auto up2 = f.store->Update(base::Background(), b->ID, {.Name = "Mine"});
  ASSERT_TRUE(up2) << up2.error().Message();
  EXPECT_EQ(up2->Name, "Mine");

  auto p = f.store->EnsurePrimary(base::Background());
  ASSERT_TRUE(p);
  auto del = f.store->Delete(base::Background(), p->ID);
  ASSERT_FALSE(del);
  EXPECT_TRUE(base::Is(del.error(), ErrPrimaryDeleteProtected())) << del.error().Message();
  ASSERT_TRUE(f.store->Delete(base::Background(), b->ID));
  EXPECT_FALSE(base::Exists(f.State() + "/cloud-memory/" + b->ID + ".MEMORY.md").value_or(true));
  auto list = f.store->List(base::Background());
  ASSERT_TRUE(list);
  // The writer bot is gone and the protected primary is what remains.
  EXPECT_EQ(list->size(), 1u);
}

// Channel secrets of a cloud bot stay in the device vault under the bot's id: never in a request
// to the service, the overlay or the cache, and back in every record the store returns.
TEST(CloudStoreTest, ChannelSecretsOfCloudBotsLiveInTheDeviceVault) {
  StoreFixture f;
  auto b = f.store->Create(base::Background(),
                           {.Name = "S",
                            .Feishu = FeishuConfig{.Enabled = true, .AppID = "cli_app1", .AppSecret = "feishu-secret-1"},
                            .Slack = SlackConfig{.Enabled = true, .AppToken = "xapp-secret-1", .BotToken = "xoxb-secret-1"}});
  ASSERT_TRUE(b) << b.error().Message();
  // Joins the tokens in a fixed order, app token, bot token, app secret, with a dash for an absent
  // channel: with the first channel cleared the result is "-|feishu-secret-1". It uses EXPECT and
  // an early return because gtest's ASSERT macros need a function that returns void.
  auto secrets_of = [&](std::string_view id) {
    auto got = f.store->Get(base::Background(), id);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) return std::string();
    return (got->Slack ? got->Slack->AppToken + "|" + got->Slack->BotToken : std::string("-")) + "|" +
           (got->Feishu ? got->Feishu->AppSecret : std::string("-"));
  };
  EXPECT_EQ(secrets_of(b->ID), "xapp-secret-1|xoxb-secret-1|feishu-secret-1");
  // The three tokens set at creation share the ending secret-1, so one search finds them all. A
  // file that cannot be read counts as empty and passes.
  auto no_secret_anywhere = [&] {
    for (const auto& r : f.svc.Requests()) EXPECT_EQ(r.body.find("secret-1"), std::string::npos) << r.body;
    for (std::string_view file : {"device-overlay.json", "cloud-cache.json"}) {
      auto text = base::ReadFile(f.State() + "/" + std::string(file), 1 << 20);
      EXPECT_EQ(text.value_or("").find("secret-1"), std::string::npos) << file;
    }
  };
  no_secret_anywhere();
  // Blank tokens keep the stored ones; a new bot token replaces its own.
  auto up = f.store->Update(base::Background(), b->ID, {.Slack = SlackConfig{.Enabled = true, .BotToken = "xoxb-secret-2"}});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(secrets_of(b->ID), "xapp-secret-1|xoxb-secret-2|feishu-secret-1");
  // Clearing one channel must leave the other channel's secret in place.
  ASSERT_TRUE(f.store->Update(base::Background(), b->ID, {.ClearSlack = true}));
  EXPECT_EQ(secrets_of(b->ID), "-|feishu-secret-1");
  // A store made afresh on the same directory reads them back.
  auto again = f.Make();
  auto fresh = again->Get(base::Background(), b->ID);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->Feishu);
  EXPECT_EQ(fresh->Feishu->AppSecret, "feishu-secret-1");
  ASSERT_TRUE(f.store->Delete(base::Background(), b->ID));
  // A bare record with the deleted bot's id and no secret, which hydration would fill if the vault
  // still had an entry. f.local is by now the instance from the second Make, not the one under
  // f.store, so the deletion has to be visible beyond the store that made it.
  Bot probe{.ID = b->ID, .Feishu = FeishuConfig{.AppID = "cli_app1"}};
  f.local->HydrateChannelSecrets(probe);
  EXPECT_EQ(probe.Feishu->AppSecret, "");
  no_secret_anywhere();
}

}  // namespace
}  // namespace molvek::bot

namespace molvek::bot {
namespace {

TEST(CloudMigrationTest, SendsLocalBotsInBatchesAndKeepsAReceipt) {
  StoreFixture f;
  for (int i = 0; i < 450; ++i) {
    // 450 bots give two full batches of 200 and a rest of 50. The zero-padded ids sort as text in
    // the same order as by number, which the receipt check below relies on.
    ASSERT_TRUE(f.local->Create(base::Background(),
                                {.ID = base::Sprintf("local-%03d", i), .Name = base::Sprintf("Bot %d", i)}));
  }
  ASSERT_TRUE(f.local->WriteMemory(base::Background(), "local-000", "remember"));
  auto before = f.store->CloudStatus(base::Background());
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(before->pending_local_count, 450);

  auto r = f.store->MigrateLocalToCloud(base::Background());
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::size_t> sizes;
  for (const auto& req : f.svc.Requests()) {
    // The log also holds the list requests, so the batches are picked out by target.
    if (req.target != "/v1/bots/migrate") continue;
    cloudMigrateRequest m;
    ASSERT_TRUE(base::FromJSON(req.body, m));
    sizes.push_back(m.bots.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
  EXPECT_EQ(r->created, 450);
  EXPECT_EQ(r->results.size(), 450u);
  EXPECT_EQ(r->status.mode, "cloud");
  EXPECT_EQ(r->status.pending_local_count, 0);
  EXPECT_EQ(r->status.cloud_bot_count, 450);

  auto text = base::ReadFile(f.State() + "/cloud-migration.json", 1 << 22);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"schema_version\": 1,\n  \"migrated_at\": \"")) << text->substr(0, 80);
  // The receipt records the local ids, in sorted order, under the text matched here; later runs
  // use such marks to skip bots.
  EXPECT_NE(text->find("\"migrated_local_ids\": {\n    \"local-000\": true,\n    \"local-001\": true"),
            std::string::npos);
  EXPECT_TRUE(text->ends_with("}\n"));
  // The first result belongs to local-000, the bot given a memory above. Its memory must turn up
  // under the new cloud id.
  const std::string cloud0 = r->results[0].cloud_id;
  EXPECT_EQ(*base::ReadFile(f.State() + "/cloud-memory/" + cloud0 + ".MEMORY.md", 1 << 20), "remember\n");

  // Nothing is sent twice.
  const auto n = f.svc.Requests().size();
  auto again = f.store->MigrateLocalToCloud(base::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->results.empty());
  // The second run may still list, but no migrate request may follow index n.
  for (std::size_t i = n; i < f.svc.Requests().size(); ++i) EXPECT_NE(f.svc.Requests()[i].target, "/v1/bots/migrate");
}

TEST(CloudMigrationTest, AMigratedBotKeepsItsChannelSecretsUnderItsCloudId) {
  StoreFixture f;
  ASSERT_TRUE(f.local->Create(base::Background(),
                              {.ID = "local-slack", .Name = "Slacker",
                               .Slack = SlackConfig{.Enabled = true, .AppToken = "xapp-mig-1", .BotToken = "xoxb-mig-1"}}));
  auto r = f.store->MigrateLocalToCloud(base::Background());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->results.size(), 1u);
  const std::string cloud_id = r->results[0].cloud_id;
  // The ids must differ for the next checks to mean anything: the tokens found under cloud_id were
  // then carried over from local-slack.
  ASSERT_NE(cloud_id, "local-slack");
  auto got = f.store->Get(base::Background(), cloud_id);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->Slack);
  EXPECT_EQ(got->Slack->AppToken + "|" + got->Slack->BotToken, "xapp-mig-1|xoxb-mig-1");
  // Both tokens end in -mig-1, so one search per request body covers them.
  for (const auto& req : f.svc.Requests()) EXPECT_EQ(req.body.find("-mig-1"), std::string::npos) << req.body;
  EXPECT_EQ(base::ReadFile(f.State() + "/device-overlay.json", 1 << 20).value_or("").find("-mig-1"), std::string::npos);
}

TEST(CloudMigrationTest, ABotWithoutAResultOrWithAHostileCloudIdStaysPending) {
  StoreFixture f;
  for (std::string id : {"l1", "l2", "l3"}) ASSERT_TRUE(f.local->Create(base::Background(), {.ID = id, .Name = id}));
  f.svc.Inject(FakeReply::Json(200, R"({"bots":[]})"));  // the forced list
  // l1 gets a proper result, l2 gets none, and l3 gets a cloud id that is a path. A bot is marked
  // as migrated only for a usable result, so l2 and l3 stay pending.
  f.svc.Inject(FakeReply::Json(
      200, R"({"results":[{"local_id":"l1","cloud_id":"c1","action":"created","bot":{"id":"c1","name":"l1"}},)"
           R"({"local_id":"l3","cloud_id":"../../etc","action":"created","bot":{"id":"../../etc"}}],)"
           R"("bots":[{"id":"c1","name":"l1"}],"sync_seq":4})"));
  auto r = f.store->MigrateLocalToCloud(base::Background());
  ASSERT_TRUE(r) << r.error().Message();
  // Counts the created actions the service reported, l3 included, so it can exceed the number of
  // bots actually marked as migrated.
  EXPECT_EQ(r->created, 2);
  std::vector<std::string> pending;
  for (const auto& p : r->status.pending_local_bots) pending.push_back(p.id);
  EXPECT_EQ(pending, (std::vector<std::string>{"l2", "l3"}));
  auto overlay = f.store->readOverlayDoc(f.State());
  EXPECT_TRUE(overlay.bots.contains("c1"));
  // No overlay entry may be made for the path-like id.
  EXPECT_EQ(overlay.bots.size(), 1u);
}

TEST(CloudMigrationTest, ABlankDefaultPrimaryIsSkippedWhenTheAccountHasOne) {
  StoreFixture f;
  // Creates the untouched default primary, which has nothing worth sending once the account has a
  // primary of its own.
  ASSERT_TRUE(f.local->EnsurePrimary(base::Background()));
  f.svc.Put({.id = "cloud-primary", .role_kind = "primary", .name = "Calvenor"});
  auto r = f.store->MigrateLocalToCloud(base::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->results.empty());
  // Without results, the JSON must still be an empty array and not null.
  EXPECT_EQ(*base::ToJSON(r->results), "[]");
  cloudMigrationReceipt receipt;
  ASSERT_TRUE(base::FromJSON(*base::ReadFile(f.State() + "/cloud-migration.json", 1 << 20), receipt));
  // A skipped primary is recorded like a sent one, so it does not come up as pending again.
  EXPECT_TRUE(receipt.migrated_local_ids.contains(std::string(kPrimaryBotID)));

  // Signed out, migration is refused; offline it is refused with its own text.
  StoreFixture g;
  g.svc.SetDown(true);
  auto off = g.store->MigrateLocalToCloud(base::Background());
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), ErrCloudUnavailable())) << off.error().Message();
  g.auth->SignOut();
  // The service is still down at this point, so this also shows that being signed out takes
  // precedence over the outage in the reported error.
  EXPECT_TRUE(base::Is(g.store->MigrateLocalToCloud(base::Background()).error(), ErrCloudUnauthenticated()));
}

// Status is a query that succeeds during an outage: the failure goes into last_error and the
// pending list is built from the device alone.
TEST(CloudMigrationTest, StatusDuringAnOutageListsThePendingBots) {
  StoreFixture f;
  ASSERT_TRUE(f.local->EnsurePrimary(base::Background()));
  ASSERT_TRUE(f.local->Create(base::Background(), {.ID = "l1", .Name = "One"}));
  f.svc.SetDown(true);
  auto st = f.store->CloudStatus(base::Background());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->mode, "offline_cache");
  EXPECT_EQ(st->cloud_bot_count, 0);
  EXPECT_FALSE(st->last_error.empty());
  // Two local bots exist, but the blank default primary does not count as pending, which leaves
  // l1.
  ASSERT_EQ(st->pending_local_count, 1);
  EXPECT_EQ(st->pending_local_bots[0].id, "l1");

  // An address once found unsupported is asked again on refresh.
  f.svc.SetDown(false);
  f.svc.Inject(FakeReply::Text(501, ""));
  ASSERT_TRUE(f.store->List(base::Background()));
  EXPECT_EQ(f.store->modeForTest(), "local_only");
  // The 501 above would otherwise keep the store on the device's bots; RefreshCloud has to drop
  // that finding and ask again.
  auto fresh = f.store->RefreshCloud(base::Background());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->mode, "cloud");
}

}  // namespace
}  // namespace molvek::bot

namespace molvek::bot {
namespace {

TEST(CloudMigrationTest, TwoMigrationsAtOnceSendEachBotOnce) {
  StoreFixture f;
  for (std::string id : {"l1", "l2", "l3"}) ASSERT_TRUE(f.local->Create(base::Background(), {.ID = id, .Name = id}));
  // Results are ignored because either thread may end up doing the work. What counts is the total:
  // 3 bots sent, where two independent runs would send 6.
  std::thread a([&] { (void)f.store->MigrateLocalToCloud(base::Background()); });
  std::thread b([&] { (void)f.store->MigrateLocalToCloud(base::Background()); });
  a.join();
  b.join();
  std::size_t sent = 0;
  for (const auto& req : f.svc.Requests()) {
    if (req.target != "/v1/bots/migrate") continue;
    cloudMigrateRequest m;
    ASSERT_TRUE(base::FromJSON(req.body, m));
    sent += m.bots.size();
  }
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(f.svc.Count(), 3u);
}

}  // namespace
}  // namespace molvek::bot

namespace molvek::bot {
namespace {

TEST(CloudStoreConversationsTest, ACloudBotKeepsItsIndexOnTheDevice) {
  StoreFixture f;
  f.svc.Put({.id = "cb", .name = "Cloud"});
  // The service knows the bot, but the conversation it resolves to is kept in an index on the
  // device, where the list call below must find it.
  auto made = f.store->ResolveScheduledSession(base::Background(), "cb", "job-1", "Daily");
  ASSERT_TRUE(made) << made.error().Message();
  auto list = f.store->ListConversations(base::Background(), "cb");
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SessionID, made->first.SessionID);
  auto missing = f.store->ListConversations(base::Background(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound())) << missing.error().Message();
  // Signed out, the local index checks the bot itself.
  f.auth->SignOut();
  // The index entry still exists, yet the local store has no bot named cb, so the lookup fails.
  EXPECT_FALSE(f.store->ListConversations(base::Background(), "cb"));
}

}  // namespace
}  // namespace molvek::bot

namespace molvek::bot {
namespace {

// Runs a migration against the parent's stand-in; the parent kills it mid-way.
TEST(CloudMigrationChild, Run) {
  // This test is both a normal entry in the binary and the child's program. Without the variable
  // it skips itself; the parent sets the directory and the URL together.
  const char* dir = std::getenv("MOLVEK_CLOUD_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the migration tests";
  // The same two directories as the parent's fixture, so the child works on the parent's bots and
  // receipt.
  auto local = NewLocalDirStore(std::string(dir) + "/agents");
  local->ConfigureDirs(std::string(dir) + "/agents", std::string(dir) + "/state", "");
  auto store = NewCloudSyncedStore(local, std::make_shared<FakeCloudAuth>(std::getenv("MOLVEK_CLOUD_CHILD_URL")), {});
  std::fputs("ready\n", stdout);
  // Output to a pipe is buffered, so without the flush the parent could go on waiting for the
  // ready line while the migration runs.
  std::fflush(stdout);
  (void)store->MigrateLocalToCloud(base::Background());
}

// Kills a real process in the middle of a migration, then checks that the files left behind still
// parse and that a new store sends exactly the bots the receipt does not mark.
TEST(CloudMigrationTest, AMigrationKilledMidWayResendsOnlyUnmarkedBots) {
  StoreFixture f;
  const auto bg = base::Background();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(f.local->Create(bg, {.ID = base::Sprintf("old-%02d", i), .Name = "old"}));
  ASSERT_TRUE(f.store->MigrateLocalToCloud(bg));
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(f.local->Create(bg, {.ID = base::Sprintf("new-%03d", i), .Name = "new"}));

  base::Signal reached;
  // Calls are counted over the service's whole life: the parent's 50 bots were call 1, and the
  // child sends 200 as call 2 and 50 as call 3.
  f.svc.StallMigrateCall(3, reached);  // the second batch of the child's run
  auto child = testing_util::SpawnSelf("CloudMigrationChild.Run", {"MOLVEK_CLOUD_CHILD_DIR=" + f.dir.Path(),
                                                                   "MOLVEK_CLOUD_CHILD_URL=" + f.svc.BaseURL()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing_util::WaitForReady(*child, bg));
  // The time limit turns a child that never gets this far into a failed test instead of a hang.
  ASSERT_TRUE(reached.WaitFor(std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so the child gets no chance to flush or tidy up.
  ASSERT_TRUE(child->Signal(SIGKILL));
  (void)child->Wait(bg);

  for (std::string file : {"/cloud-cache.json", "/device-overlay.json", "/cloud-migration.json"}) {
    auto text = base::ReadFile(f.State() + file, 1 << 22);
    ASSERT_TRUE(text) << file;
    // A generic value is enough here, since the question is whether each file is complete JSON,
    // not what it holds.
    boost::json::value v;
    EXPECT_TRUE(base::FromJSON(*text, v)) << file;
  }
  const auto before = f.svc.Requests().size();
  // A fresh store has to learn from disk what was done, as a restarted process would.
  auto again = f.Make()->MigrateLocalToCloud(bg);
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::size_t> sizes;
  auto reqs = f.svc.Requests();
  for (std::size_t i = before; i < reqs.size(); ++i) {
    if (reqs[i].target != "/v1/bots/migrate") continue;
    cloudMigrateRequest m;
    ASSERT_TRUE(base::FromJSON(reqs[i].body, m));
    for (const auto& b : m.bots) EXPECT_TRUE(b.id.starts_with("new-")) << b.id;
    sizes.push_back(m.bots.size());
  }
  // All 250 new bots go out again, including the 200 of the child's first batch: the service had
  // received them, but the receipt did not yet mark them when the child died. The 50 old ones,
  // marked by the earlier finished run, are not repeated.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 50}));
  EXPECT_EQ(again->status.pending_local_count, 0);
}

}  // namespace
}  // namespace molvek::bot
