// Apply, rollback and the loop against real peers: nginx serving signed releases, archives
// made by GNU tar and Python's tarfile, fake programs run as the smoke test, a fault server
// for broken bodies, and children of this test binary killed part way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/scope_exit.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/logging/log_test_util.h"
#include "internal/logging/logger.h"
#include "internal/selfupdate/manager.h"
#include "internal/selfupdate/release_fixture_test_util.h"
#include "internal/testutil/http_server.h"

namespace molvek::selfupdate {
namespace {

using testing::Nginx;
using testing::RunTool;
using testing::SigningKey;
using testing::VersionOf;
using testing::WriteProgram;

struct Entry {
  std::string name;
  std::string type = "file";  // file, dir, symlink, hardlink
  std::string content{};
  std::string link{};
};

// A gzip-compressed tar archive with exactly these entries (Python's tarfile writes names as
// they are given, which GNU tar would clean).
void MakeTar(const std::string& out, const std::vector<Entry>& entries) {
  std::string spec = "[";
  for (const Entry& e : entries) {
    if (spec.size() > 1) spec += ",";
    spec += "[" + base::QuoteJSON(e.name) + "," + base::QuoteJSON(e.type) + "," + base::QuoteJSON(e.content) + "," +
            base::QuoteJSON(e.link) + "]";
  }
  spec += "]";
  RunTool({"python3", "-c",
       "import io, json, sys, tarfile\n"
       "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
       "  for name, kind, content, link in json.loads(sys.argv[2]):\n"
       "    i = tarfile.TarInfo(name); i.mode = 0o755\n"
       "    data = content.encode()\n"
       "    if kind == 'dir': i.type = tarfile.DIRTYPE\n"
       "    elif kind == 'symlink': i.type = tarfile.SYMTYPE; i.linkname = link\n"
       "    elif kind == 'hardlink': i.type = tarfile.LNKTYPE; i.linkname = link\n"
       "    else: i.size = len(data)\n"
       "    t.addfile(i, io.BytesIO(data) if kind == 'file' else None)\n",
       out, spec});
}

// The names in a folder.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  auto entries = base::ReadDir(dir);
  if (entries) {
    for (const auto& e : *entries) out.insert(e.name);
  }
  return out;
}

std::string Manifest130(const std::string& sha, const std::string& extra = "") {
  return R"({"version":"1.3.0","channel":"stable","arch":"amd64","filename":"molvek.tar.gz","url":"molvek.tar.gz","sha256":")" +
         sha + "\"" + extra + "}";
}

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : key_(keys_, "release"), other_key_(keys_, "other") {}

  void SetUp() override {
    exe_ = bin_.Join("molvek");
    WriteProgram(exe_, testing::FakeProgram("1.2.0"));
  }

  // A release folder c/<name> with the manifest, archive and (unless told otherwise) its
  // signature by the release key.
  std::string Release(const std::string& name, const std::string& archive_src, bool sign = true,
                      const SigningKey* by = nullptr, const std::string& manifest_sha = "") {
    const std::string dir = root_.Mkdir("c/" + name + "/linux/amd64");
    const std::string archive = base::Join(dir, "molvek.tar.gz");
    RunTool({"cp", archive_src, archive});
    if (sign) (by != nullptr ? by : &key_)->Sign(archive, archive + ".sig");
    const std::string sha = manifest_sha.empty() ? testing::Sha256File(archive) : manifest_sha;
    root_.WriteFile("c/" + name + "/linux/amd64/latest.json", Manifest130(sha));
    return "/c/" + name;
  }

  // An archive made by GNU tar of one program file named molvek.
  std::string GoodArchive(const std::string& version, std::size_t pad = 0) {
    const std::string stage = work_.Mkdir("stage-" + version + std::to_string(pad));
    WriteProgram(base::Join(stage, "molvek"), testing::FakeProgram(version, pad));
    const std::string out = work_.Join("good-" + version + std::to_string(pad) + ".tar.gz");
    RunTool({"tar", "-czf", out, "-C", stage, "molvek"});
    return out;
  }

  std::unique_ptr<Manager> Make(const std::string& current = "1.2.0", std::optional<std::vector<std::string>> keys = {},
                                RestartFn restart = nullptr) {
    if (!keys) keys = std::vector<std::string>{key_.PublicPEM()};
    return NewManager({.CurrentVersion = current, .DataDir = data_.Path(), .BinaryPath = exe_, .TargetOS = "linux",
                       .TargetArch = "amd64", .RestartFunc = std::move(restart),
                       .RestartDelay = std::chrono::milliseconds(1), .ReleaseKeys = keys});
  }

  // What a manager on each feed shows of it: the errors of a check, an apply and a check
  // naming the feed, and its status, per feed. Every call is expected to fail.
  std::vector<std::pair<std::string, std::string>> FeedTexts(const std::vector<std::string>& feeds) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& feed : feeds) {
      config::AutoUpdateConfig cfg{.FeedURL = feed};
      auto m = NewManager({.CurrentVersion = "1.2.0", .DataDir = data_.Path(), .Config = cfg, .BinaryPath = exe_,
                           .TargetOS = "linux", .TargetArch = "amd64",
                           .ReleaseKeys = std::vector<std::string>{key_.PublicPEM()}});
      std::string seen;
      auto check = m->Check(base::Background());
      EXPECT_FALSE(check) << feed;
      if (!check) seen += check.error().Message() + "\n";
      auto applied = m->Apply(base::Background(), {});
      EXPECT_FALSE(applied) << feed;
      if (!applied) seen += applied.error().Message() + "\n";
      auto over = m->CheckWithOptions(base::Background(), {.FeedURL = feed});
      EXPECT_FALSE(over) << feed;
      if (!over) seen += over.error().Message() + "\n";
      auto status = base::ToJSON(m->Status());
      EXPECT_TRUE(status) << feed;
      out.emplace_back(seen, status.value_or(""));
    }
    return out;
  }

  testutil::TempDir keys_;
  testutil::TempDir root_;
  testutil::TempDir work_;
  testutil::TempDir bin_;
  testutil::TempDir data_;
  SigningKey key_;
  SigningKey other_key_;
  std::string exe_;
};

TEST_F(ApplyTest, InstallsAVerifiedReleaseAndRollsBack) {
  const std::string feed = Release("ok", GoodArchive("1.3.0"));
  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  auto log = std::make_shared<logging::testing::CaptureWriter>();
  logging::SetDefault(logging::StructuredLogger(logging::NewJSONHandler(log, {})));
  base::ScopeExit restore_log([] { logging::SetDefault(logging::DiscardLogger()); });
  base::Signal restarted;
  std::string restart_path;
  auto m = Make("1.2.0", std::nullopt, [&, restarted](const std::string& p) {
    restart_path = p;
    restarted.Close();
  });
  auto r = m->Apply(base::Background(), {.feed_url = nginx.URL(feed)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->restarting);
  EXPECT_EQ(r->previous_version, "1.2.0");
  EXPECT_EQ(r->target_version, "1.3.0");
  EXPECT_EQ(r->binary_path, exe_);
  EXPECT_EQ(r->backup_path, bin_.Join("molvek.prev"));
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
  EXPECT_EQ(VersionOf(bin_.Join("molvek.prev")), "1.2.0");
  EXPECT_EQ(Listing(bin_.Path()), (std::set<std::string>{"molvek", "molvek.prev", ".molvek-update.lock"}));
  ASSERT_TRUE(restarted.WaitFor(std::chrono::seconds(60)));
  EXPECT_EQ(restart_path, exe_);
  const std::string records = log->Text();
  for (const std::string& want : {
           R"("msg":"selfupdate.apply.started","component":"selfupdate","current_version":"1.2.0","target_version":"1.3.0","channel":"stable","binary_path":")" + exe_ + "\"}",
           R"("msg":"selfupdate.restart.scheduled","component":"selfupdate","binary_path":")" + exe_ + R"(","delay_ms":1})",
           R"("msg":"selfupdate.apply.completed","component":"selfupdate","previous_version":"1.2.0","target_version":"1.3.0","binary_path":")" + exe_ + R"(","restarting":true})"}) {
    EXPECT_NE(records.find(want), std::string::npos) << want << "\n" << records;
  }

  const std::string state_text = data_.ReadFile("update-state.json");
  EXPECT_TRUE(state_text.ends_with("}\n"));
  auto state = base::FromJSON<UpdateState>(state_text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "applied");
  EXPECT_EQ(state->target_version, "1.3.0");
  auto snap = m->Status();
  EXPECT_TRUE(snap.writable);
  EXPECT_EQ(snap.binary_path, exe_);
  ASSERT_TRUE(snap.state);
  EXPECT_EQ(snap.state->status, "applied");
  EXPECT_EQ(base::ToJSON(snap.config).value().find("auth"), std::string::npos);

  // The rollback restores molvek.prev, and again on a second call.
  auto plain = Make();
  for (int i = 0; i < 2; ++i) {
    auto back = plain->Rollback(base::Background());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->rolled_back);
    EXPECT_FALSE(back->restarting);
    EXPECT_EQ(back->restored_version, "1.2.0");
    EXPECT_EQ(VersionOf(exe_), "1.2.0");
  }
  EXPECT_EQ(base::FromJSON<UpdateState>(data_.ReadFile("update-state.json"))->status, "rolled_back");
  ASSERT_TRUE(base::Remove(bin_.Join("molvek.prev")));
  auto none = plain->Rollback(base::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoBackupAvailable()));

  // An older release is not fetched unless forced.
  const std::size_t archive_gets = nginx.Log().find("molvek.tar.gz ") == std::string::npos ? 0 : 1;
  EXPECT_EQ(archive_gets, 1u);
  auto newer_running = Make("1.4.0");
  auto up = newer_running->Apply(base::Background(), {.feed_url = nginx.URL(feed)});
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_FALSE(up->applied);
  EXPECT_TRUE(up->already_up_to_date);
  EXPECT_EQ(up->target_version, "1.3.0");
  const std::string access = nginx.Log();
  std::size_t gets = 0;
  for (std::size_t p = access.find("/molvek.tar.gz "); p != std::string::npos; p = access.find("/molvek.tar.gz ", p + 1)) ++gets;
  EXPECT_EQ(gets, 1u) << access;
  auto forced = newer_running->Apply(base::Background(), {.force = true, .feed_url = nginx.URL(feed), .no_restart = true});
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_TRUE(forced->applied);
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
  EXPECT_EQ(VersionOf(bin_.Join("molvek.prev")), "1.2.0");

  auto bad_current = Make("dev")->Apply(base::Background(), {.force = true, .feed_url = nginx.URL(feed)});
  ASSERT_FALSE(bad_current);
  EXPECT_EQ(bad_current.error().Message(),
            R"(compare versions (remote=1.3.0 current=dev): parse version "dev": invalid version "dev": expected MAJOR.MINOR.PATCH)");
}

TEST_F(ApplyTest, RefusedReleasesChangeNothing) {
  const std::string good = GoodArchive("1.3.0");
  const std::string other_file = work_.WriteFile("other.bin", "not the archive");
  struct Case {
    std::string name;
    std::string feed;
    std::string err;  // the error text, with {url} for the archive URL
  };
  std::vector<Case> cases;
  auto archive_of = [&](const std::string& name, const std::vector<Entry>& entries) {
    const std::string out = work_.Join(name + ".tar.gz");
    MakeTar(out, entries);
    return out;
  };
  const std::string prog = testing::FakeProgram("1.3.0");
  {
    const std::string feed = Release("badsig", good, /*sign=*/false);
    key_.Sign(other_file, root_.Join("c/badsig/linux/amd64/molvek.tar.gz.sig"));
    cases.push_back({"bad signature", feed, "signature verification failed for {url}"});
  }
  cases.push_back({"missing signature", Release("nosig", good, false), "fetch signature {url}.sig: HTTP 404: not found"});
  cases.push_back({"another key", Release("otherkey", good, true, &other_key_), "signature verification failed for {url}"});
  {
    const std::string wrong(64, 'd');
    cases.push_back({"digest mismatch", Release("digest", good, true, nullptr, wrong),
                     "sha256 mismatch: expected " + wrong + ", got " + testing::Sha256File(good)});
  }
  cases.push_back({"parent name", Release("dotdot", archive_of("dotdot", {{"../molvek", "file", prog}})),
                   R"(unsafe tar entry path "../molvek")"});
  cases.push_back({"backslash parent", Release("bs", archive_of("bs", {{"dist\\..\\..\\molvek", "file", prog}})),
                   R"(unsafe tar entry path "dist\\..\\..\\molvek")"});
  cases.push_back({"absolute name", Release("abs", archive_of("abs", {{"molvek", "file", prog}, {"/etc/x", "file", "x"}})),
                   R"(unsafe tar entry path "/etc/x")"});
  cases.push_back({"drive name", Release("drive", archive_of("drive", {{"C:molvek", "file", prog}})),
                   R"(unsafe tar entry path "C:molvek")"});
  cases.push_back({"symlink out", Release("sym", archive_of("sym", {{"molvek", "file", prog}, {"l", "symlink", "", "../../etc/passwd"}})),
                   R"(unsafe tar link target "l" -> "../../etc/passwd")"});
  cases.push_back({"hardlink out", Release("hard", archive_of("hard", {{"h", "hardlink", "", "/etc/shadow"}, {"molvek", "file", prog}})),
                   R"(unsafe tar link target "h" -> "/etc/shadow")"});
  cases.push_back({"two programs", Release("two", archive_of("two", {{"molvek", "file", prog}, {"dist/molvek", "file", prog}})),
                   R"(archive contains multiple "molvek" binaries)"});
  cases.push_back({"no program", Release("none", archive_of("none", {{"dist/", "dir"}, {"dist/README", "file", "x"}})),
                   R"(archive does not contain "molvek" binary)"});
  cases.push_back({"program as link only", Release("linkonly", archive_of("linkonly", {{"molvek", "symlink", "", "x"}})),
                   R"(archive does not contain "molvek" binary)"});
  cases.push_back({"empty program", Release("empty", archive_of("empty", {{"bin/molvek", "file", ""}})),
                   "extracted binary is empty"});
  cases.push_back({"other version", Release("older", GoodArchive("1.1.0")),
                   R"(smoke test failed: unexpected --version output "1.1.0": expected version "1.3.0")"});
  {
    const std::string stage = work_.Mkdir("failing");
    WriteProgram(base::Join(stage, "molvek"), "#!/bin/sh\necho broken >&2\nexit 3\n");
    RunTool({"tar", "-czf", work_.Join("failing.tar.gz"), "-C", stage, "molvek"});
    cases.push_back({"failing program", Release("failing", work_.Join("failing.tar.gz")),
                     "smoke test failed: execute " + bin_.Join(".molvek-update-1.3.0.tmp") +
                         R"( --version: exit status 3 (output="broken"))"});
  }
  {
    root_.WriteFile("c/notgz/linux/amd64/x", "plain text");
    const std::string feed = Release("notgz", root_.Join("c/notgz/linux/amd64/x"));
    cases.push_back({"not gzip", feed, "open gzip stream: gzip: invalid header"});
  }

  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  auto m = Make();
  WriteProgram(bin_.Join("molvek.prev"), testing::FakeProgram("1.0.0"));
  ASSERT_TRUE(base::WriteFile(bin_.Join(".molvek-update.lock"), ""));
  const std::string before = bin_.ReadFile("molvek");
  const std::set<std::string> listing = Listing(bin_.Path());
  for (const Case& c : cases) {
    const std::string url = nginx.URL(c.feed + "/linux/amd64/molvek.tar.gz");
    std::string want = c.err;
    if (auto p = want.find("{url}"); p != std::string::npos) want.replace(p, 5, url);
    auto r = m->Apply(base::Background(), {.feed_url = nginx.URL(c.feed)});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), want) << c.name;
    EXPECT_EQ(bin_.ReadFile("molvek"), before) << c.name;
    EXPECT_EQ(VersionOf(bin_.Join("molvek.prev")), "1.0.0") << c.name;
    EXPECT_EQ(Listing(bin_.Path()), listing) << c.name;
  }

  // No key at all: refused before anything is downloaded.
  const std::size_t log_before = nginx.Log().size();
  auto keyless = Make("1.2.0", std::vector<std::string>{"not a key"});
  auto r = keyless->Apply(base::Background(), {.feed_url = nginx.URL(Release("keyless", good))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no release signing key configured");
  EXPECT_EQ(nginx.Log().substr(log_before).find(".tar.gz"), std::string::npos);
  EXPECT_EQ(Listing(bin_.Path()), listing);
}

// Names planted in the program's folder lead nowhere: the lock is not switched off by a
// link, and links at the staging and backup names are replaced, never written through.
TEST_F(ApplyTest, PlantedLinksInTheFolderLeadNowhere) {
  const std::string feed = Release("ok", GoodArchive("1.3.0"));
  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  const std::string outside = work_.WriteFile("outside", "keep");
  std::filesystem::create_symlink(work_.Join("made-by-lock"), bin_.Join(".molvek-update.lock"));
  auto locked = Make()->Apply(base::Background(), {.feed_url = nginx.URL(feed)});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Message(), "open " + bin_.Join(".molvek-update.lock") + ": too many levels of symbolic links");
  EXPECT_FALSE(base::Exists(work_.Join("made-by-lock")).value_or(true));
  ASSERT_TRUE(base::Remove(bin_.Join(".molvek-update.lock")));

  std::filesystem::create_symlink(outside, bin_.Join(".molvek-update-1.3.0.tmp"));
  std::filesystem::create_symlink(outside, bin_.Join("molvek.prev"));
  std::filesystem::create_symlink(outside, bin_.Join(".molvek-copy-planted.tmp"));
  auto r = Make()->Apply(base::Background(), {.feed_url = nginx.URL(feed)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(work_.ReadFile("outside"), "keep");
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
  EXPECT_FALSE(base::Lstat(bin_.Join("molvek.prev"))->IsSymlink());
  EXPECT_EQ(VersionOf(bin_.Join("molvek.prev")), "1.2.0");
  EXPECT_EQ(Listing(bin_.Path()), (std::set<std::string>{"molvek", "molvek.prev", ".molvek-update.lock"}));
}

// Bodies nginx cannot send: cut short, and one byte over the cap.
TEST_F(ApplyTest, BrokenAndOversizedDownloadsLeaveNothing) {
  testutil::FakeHttpServer srv;
  const std::string sha(64, 'a');
  srv.Reply("GET /cut/linux/amd64/latest.json", testutil::FakeReply::Json(200, Manifest130(sha)));
  srv.Reply("GET /big/linux/amd64/latest.json", testutil::FakeReply::Json(200, Manifest130(sha)));
  srv.Reply("GET /cut/linux/amd64/molvek.tar.gz.sig", testutil::FakeReply::Text(200, "sig"));
  srv.Reply("GET /big/linux/amd64/molvek.tar.gz.sig", testutil::FakeReply::Text(200, "sig"));
  srv.Reply("GET /cut/linux/amd64/molvek.tar.gz", testutil::FakeReply::Text(200, "")
                                                      .Header("Content-Length", "100000")
                                                      .Chunk(std::string(5000, 'x'))
                                                      .Abort());
  srv.Handle("GET /big/linux/amd64/molvek.tar.gz", [](base::ResponseWriter& w, base::ServerRequest&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(200);
    const std::string chunk(1 << 20, 'z');
    for (std::int64_t sent = 0; sent <= kMaxArchiveBytes; sent += static_cast<std::int64_t>(chunk.size())) {
      if (!w.Write(chunk)) return;
    }
  });
  auto m = Make();
  const std::set<std::string> listing = Listing(bin_.Path());
  auto cut = m->Apply(base::Background(), {.feed_url = srv.URL("/cut")});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with("write archive: ")) << cut.error().Message();
  auto big = m->Apply(base::Background(), {.feed_url = srv.URL("/big")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "archive exceeds maximum allowed size (536870912 bytes)");
  std::set<std::string> after = Listing(bin_.Path());
  after.erase(".molvek-update.lock");
  EXPECT_EQ(after, listing);
  EXPECT_EQ(VersionOf(exe_), "1.2.0");
}

TEST_F(ApplyTest, LoopRetriesWithBackoffThenApplies) {
  const std::string archive = GoodArchive("1.3.0");
  key_.Sign(archive, work_.Join("a.sig"));
  testutil::FakeHttpServer srv;
  srv.ReplySequence("GET /feed/linux/amd64/latest.json",
                    {testutil::FakeReply::Text(500, "down"), testutil::FakeReply::Text(502, "down"),
                     testutil::FakeReply::Json(200, Manifest130(testing::Sha256File(archive)))});
  srv.Reply("GET /feed/linux/amd64/molvek.tar.gz", testutil::FakeReply::Text(200, work_.ReadFile(base::Base(archive))));
  srv.Reply("GET /feed/linux/amd64/molvek.tar.gz.sig", testutil::FakeReply::Text(200, work_.ReadFile("a.sig")));
  std::mutex mu;
  std::vector<std::string> lines;
  base::Signal restarted;
  config::AutoUpdateConfig cfg{.Enabled = true, .FeedURL = srv.URL("/feed")};
  auto m = NewManager({.CurrentVersion = "1.2.0", .DataDir = data_.Path(), .Config = cfg, .BinaryPath = exe_,
                       .TargetOS = "linux", .TargetArch = "amd64",
                       .RestartFunc = [restarted](const std::string&) { restarted.Close(); },
                       .LogFunc =
                           [&](const std::string& l) {
                             std::lock_guard lock(mu);
                             lines.push_back(l);
                           },
                       .RestartDelay = std::chrono::milliseconds(1),
                       .LoopInterval = std::chrono::milliseconds(20),
                       .ReleaseKeys = std::vector<std::string>{key_.PublicPEM()}});
  m->StartLoop(base::Background());
  m->StartLoop(base::Background());  // once per manager
  ASSERT_TRUE(restarted.WaitFor(std::chrono::seconds(120)));
  m.reset();  // joins the loop
  const std::string manifest_url = srv.URL("/feed/linux/amd64/latest.json");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[quenlo] auto-update check failed (attempt=1 next=20ms): fetch manifest " + manifest_url + ": HTTP 500",
                       "[quenlo] auto-update check failed (attempt=2 next=40ms): fetch manifest " + manifest_url + ": HTTP 502",
                       "[quenlo] auto-update found new version 1.3.0 (current=1.2.0); applying",
                       "[quenlo] auto-update applied 1.2.0 -> 1.3.0; awaiting graceful restart"}));
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
}

// A feed URL's user and password never show: refused before any request, redacted in the
// error, the log record and the status.
TEST_F(ApplyTest, FeedURLCredentialsAreRefusedAndNeverShown) {
  auto log = std::make_shared<logging::testing::CaptureWriter>();
  logging::SetDefault(logging::StructuredLogger(logging::NewJSONHandler(log, {})));
  base::ScopeExit restore_log([] { logging::SetDefault(logging::DiscardLogger()); });
  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  const std::vector<std::string> feeds = {
      "http://user:s3cret@127.0.0.1:" + std::to_string(nginx.Port()) + "/c/x",
      "http://s3cret@127.0.0.1:" + std::to_string(nginx.Port()) + "/c/x",
      "https://user:s3cret@[::1]/feed",
      "user:s3cret@host/feed",
  };
  std::string seen;
  for (const auto& [errors, status] : FeedTexts(feeds)) {
    EXPECT_NE(status.find("***@"), std::string::npos) << status;
    seen += errors + status + "\n";
  }
  seen += log->Text();
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  EXPECT_NE(seen.find("credentials in the URL are not allowed"), std::string::npos) << seen;
  EXPECT_EQ(nginx.Log().find("/c/x"), std::string::npos) << "nothing was fetched: " << nginx.Log();
}

// A feed's query carries its token as often as its userinfo, in any spelling: no form of it
// shows in the error of a check or an apply, the log record or the status, nor does a
// redirect's signed URL.
TEST_F(ApplyTest, FeedQuerySecretsNeverShow) {
  auto log = std::make_shared<logging::testing::CaptureWriter>();
  logging::SetDefault(logging::StructuredLogger(logging::NewJSONHandler(log, {})));
  base::ScopeExit restore_log([] { logging::SetDefault(logging::DiscardLogger()); });
  Nginx nginx(root_.Path(), "location /loop/ { return 302 /loop/?sig=SEKRET-LOOP; } ");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());
  const std::vector<std::string> feeds = {
      base + "/none?token=SEKRET-A1",
      base + "/none?channel=beta&sig=SEKRET-B2",
      base + "/none?;token=SEKRET-C3",
      base + "/none?%74oken%3DSEKRET%2DD4",
      base + "/none?SEKRET-E5",
      base + "/none.json?key=SEKRET-F6#SEKRET-G7",
      base + "/loop/",
  };
  std::string seen;
  for (const auto& [errors, status] : FeedTexts(feeds)) seen += errors + status + "\n";
  seen += log->Text();
  EXPECT_EQ(seen.find("SEKRET"), std::string::npos) << seen;
  // The fragment (and the manifest path built after it) is masked whole.
  EXPECT_NE(seen.find("/none.json?key=***#***: HTTP 404"), std::string::npos) << seen;
  EXPECT_NE(seen.find("stopped after 10 redirects"), std::string::npos) << seen;
  EXPECT_NE(nginx.Log().find("SEKRET-A1"), std::string::npos) << "the feed got its query: " << nginx.Log();
}

// What a killed apply left beside the program is swept when the next manager is built; a FIFO
// in the state file's place neither holds that up nor counts as a state.
TEST_F(ApplyTest, LeftoversSweptAtStartAndAFifoStateIsNoState) {
  for (const char* name : {".molvek-download-abc123.tar.gz.tmp", ".molvek-update-1.3.0.tmp", ".molvek-copy-x1.tmp",
                           ".molvek-rollback-17.tmp"}) {
    bin_.WriteFile(name, "partial");
  }
  bin_.WriteFile("notes.tmp", "a user's");
  ASSERT_EQ(::mkfifo(data_.Join("update-state.json").c_str(), 0600), 0);
  auto m = Make();
  EXPECT_EQ(Listing(bin_.Path()), (std::set<std::string>{"molvek", "notes.tmp", ".molvek-update.lock"}));
  const StatusSnapshot s = m->Status();
  EXPECT_FALSE(s.state);
  EXPECT_EQ(s.binary_path, exe_);
  // Nothing to sweep: no lock file is made either.
  testutil::TempDir clean;
  WriteProgram(clean.Join("molvek"), testing::FakeProgram("1.2.0"));
  auto quiet = NewManager({.CurrentVersion = "1.2.0", .DataDir = data_.Path(), .BinaryPath = clean.Join("molvek")});
  EXPECT_EQ(Listing(clean.Path()), (std::set<std::string>{"molvek"}));
}

// ---- Other processes: killed part way, or applying at the same time ----

// Run as a child: applies from MOLVEK_SU_FEED to MOLVEK_SU_BIN and prints the outcome. With
// MOLVEK_SU_HOLD it says "holding" inside its smoke test and waits for its input to close.
TEST(ApplyChild, Run) {
  const char* feed = std::getenv("MOLVEK_SU_FEED");
  if (feed == nullptr) GTEST_SKIP() << "run by the process tests";
  auto key = base::ReadFile(std::getenv("MOLVEK_SU_KEY"), 1 << 16);
  ASSERT_TRUE(key);
  SmokeTestFn hold;
  if (std::getenv("MOLVEK_SU_HOLD") != nullptr) {
    hold = [](const base::Context&, const std::string&, const std::string&) -> base::Status {
      std::fputs("holding\n", stdout);
      std::fflush(stdout);
      char c;
      while (::read(0, &c, 1) > 0) {
      }
      return base::OkStatus();
    };
  }
  auto m = NewManager({.CurrentVersion = "1.2.0", .DataDir = std::getenv("MOLVEK_SU_DATA"),
                       .BinaryPath = std::getenv("MOLVEK_SU_BIN"), .TargetOS = "linux", .TargetArch = "amd64",
                       .SmokeTestFunc = hold, .ReleaseKeys = std::vector<std::string>{*key}});
  auto r = m->Apply(base::Background(), {.feed_url = feed, .no_restart = true});
  std::printf("result: %s\n", r ? "applied" : r.error().Message().c_str());
}

base::SpawnOptions ChildOptions(const std::string& feed, const std::string& bin, const std::string& key,
                                const std::string& data, bool hold) {
  base::SpawnOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ApplyChild.Run"};
  o.extra_env = {"MOLVEK_SU_FEED=" + feed, "MOLVEK_SU_BIN=" + bin, "MOLVEK_SU_KEY=" + key, "MOLVEK_SU_DATA=" + data};
  if (hold) o.extra_env.push_back("MOLVEK_SU_HOLD=1");
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Null();
  return o;
}

TEST_F(ApplyTest, TwoProcessesApplyingAtOnceOneIsRefused) {
  const std::string feed = Release("ok", GoodArchive("1.3.0"));
  Nginx nginx(root_.Path(), "");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();
  auto first = base::Spawn(ChildOptions(nginx.URL(feed), exe_, key_.PublicPath(), data_.Path(), true));
  ASSERT_TRUE(first);
  std::string got;
  char buf[256];
  while (got.find("holding\n") == std::string::npos) {
    auto n = first->Stdout()->Read(base::Background(), buf);
    ASSERT_TRUE(n && *n > 0) << got;
    got.append(buf, *n);
  }
  auto second = base::Spawn(ChildOptions(nginx.URL(feed), exe_, key_.PublicPath(), data_.Path(), false));
  ASSERT_TRUE(second);
  second->Stdin()->Close();
  auto out2 = second->Stdout()->ReadAll(base::Background(), 1 << 20);
  ASSERT_TRUE(out2);
  EXPECT_NE(out2->find("result: self-update operation already in progress"), std::string::npos) << *out2;
  first->Stdin()->Close();
  auto out1 = first->Stdout()->ReadAll(base::Background(), 1 << 20);
  ASSERT_TRUE(out1);
  EXPECT_NE(out1->find("result: applied"), std::string::npos) << *out1;
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
}

TEST_F(ApplyTest, KilledAnywhereLeavesARunnableProgram) {
  // 64 MiB that do not compress, sent at a limited rate, so a kill lands in every stage.
  const std::string stage = work_.Mkdir("stage-big");
  const std::string prog = base::Join(stage, "molvek");
  WriteProgram(prog, testing::FakeProgram("1.3.0"));
  RunTool({"sh", "-c", "head -c 67108864 /dev/urandom >> \"$0\"", prog});
  RunTool({"tar", "-czf", work_.Join("big.tar.gz"), "-C", stage, "molvek"});
  const std::string feed = Release("big", work_.Join("big.tar.gz"));
  Nginx nginx(root_.Path(), "location /c/ { limit_rate 96m; }");
  ASSERT_TRUE(nginx.Ready()) << nginx.Stderr();

  std::mt19937 rng(std::random_device{}());
  for (int run = 0; run < 8; ++run) {
    WriteProgram(exe_, testing::FakeProgram("1.2.0"));
    auto child = base::Spawn(ChildOptions(nginx.URL(feed), exe_, key_.PublicPath(), data_.Path(), false));
    ASSERT_TRUE(child);
    child->Stdin()->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2500));
    (void)child->KillGroup();
    (void)child->Wait(base::Background());

    const std::string v = VersionOf(exe_);
    EXPECT_TRUE(v == "1.2.0" || v == "1.3.0") << "run " << run << ": " << v;
    if (base::Exists(bin_.Join("molvek.prev")).value_or(false)) {
      EXPECT_EQ(VersionOf(bin_.Join("molvek.prev")), "1.2.0") << run;
    }
    if (auto text = base::ReadFile(data_.Join("update-state.json"), 1 << 20)) {
      EXPECT_TRUE(base::FromJSON<UpdateState>(*text)) << *text;
    }
  }
  WriteProgram(exe_, testing::FakeProgram("1.2.0"));
  auto r = Make()->Apply(base::Background(), {.feed_url = nginx.URL(feed)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(VersionOf(exe_), "1.3.0");
  EXPECT_EQ(Listing(bin_.Path()), (std::set<std::string>{"molvek", "molvek.prev", ".molvek-update.lock"}));
}

}  // namespace
}  // namespace molvek::selfupdate
