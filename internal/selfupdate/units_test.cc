// The pure rules of the feed and the installer, as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/selfupdate/manager.h"
#include "internal/testutil/data_folder.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::selfupdate {
namespace {

using namespace std::chrono_literals;

// Runs tables of inputs through the feed and install rules and compares each result with the
// wanted one, naming the input on a mismatch where the message would not show it. The URL, header,
// digest, path, back-off and version rules are free functions called directly, with no server
// behind them. Manifest validation needs a manager, built with a fixed platform so that the host
// does not matter. The last test works on disk and depends on its order: the data folder is held
// first, then files are planted, then the folder is swapped.
TEST(FeedRulesTest, BuildManifestURL) {
  struct Row {
    std::string feed, channel, want;
  };
  // Blanks and trailing slashes around the feed are dropped before the path is added. Stable has
  // no channel folder and reads latest.json, while dev gets a lower-cased folder and a file of its
  // own name. A feed that ends in .json, in either case, is taken as the manifest address itself,
  // and channel and platform are ignored.
  for (const Row& r : std::vector<Row>{
           {"https://r.example/feed", "stable", "https://r.example/feed/linux/amd64/latest.json"},
           {"https://r.example/feed/", "stable", "https://r.example/feed/linux/amd64/latest.json"},
           {" https://r.example/feed// ", "DEV", "https://r.example/feed/dev/linux/amd64/dev.json"},
           {"https://r.example/feed", "dev", "https://r.example/feed/dev/linux/amd64/dev.json"},
           {"https://r.example/m.JSON", "dev", "https://r.example/m.JSON"},
           {"https://r.example/m.json/", "stable", "https://r.example/m.json"},
       }) {
    EXPECT_EQ(BuildManifestURL(r.feed, r.channel, "linux", "amd64"), r.want) << r.feed << " " << r.channel;
  }
}

TEST(FeedRulesTest, AuthHeaderAndOrigin) {
  struct Auth {
    std::string setting, name, value;  // name empty: no header
  };
  // The text is trimmed before the colon is looked for, so " : v" counts as starting with a colon
  // and goes whole into Authorization. Header names come back in canonical case, private-token as
  // Private-Token. A name with a blank value gives no header at all.
  for (const Auth& a : std::vector<Auth>{{"Bearer abc", "Authorization", "Bearer abc"},
                                         {" token ", "Authorization", "token"},
                                         {":odd", "Authorization", ":odd"},
                                         {"private-token: s3cret", "Private-Token", "s3cret"},
                                         {"X-Key:  v ", "X-Key", "v"},
                                         {"X-Key:", "", ""},
                                         {" : v", "Authorization", ": v"},
                                         {"X-Key : ", "", ""},
                                         {"   ", "", ""}}) {
    auto h = parseAuthHeader(a.setting);
    if (a.name.empty()) {
      EXPECT_FALSE(h) << a.setting;
    } else {
      ASSERT_TRUE(h) << a.setting;
      EXPECT_EQ(h->first, a.name);
      EXPECT_EQ(h->second, a.value);
    }
  }
  struct Origin {
    std::string url, feed;
    bool same;
  };
  // Hosts compare without case, and ports by their effective value, so 8443 differs from the
  // implied 443. Moving from an http feed to https keeps the credentials, but the reverse would
  // send them in clear text and is refused. Equal ftp origins still fail, as do addresses without
  // a host.
  for (const Origin& o : std::vector<Origin>{
           {"https://r.example/a", "https://r.example/feed", true},
           {"https://R.Example/a", "https://r.example/feed", true},
           {"http://r.example/a", "https://r.example/feed", false},
           {"https://r.example/a", "http://r.example/feed", true},
           {"https://r.example:8443/a", "https://r.example/feed", false},
           {"https://other.example/a", "https://r.example/feed", false},
           {"ftp://r.example/a", "ftp://r.example/feed", false},
           {"https:///a", "https://r.example/feed", false},
           {"https://r.example/a", "not a url", false},
       }) {
    EXPECT_EQ(sameAuthOrigin(o.url, o.feed), o.same) << o.url << " vs " << o.feed;
  }
}

TEST(FeedRulesTest, LookupSHA256Sum) {
  const std::string d(64, 'a');
  const std::string D(64, 'A');
  const std::string name = "molvek-1.3.0-linux-amd64.tar.gz";
  struct Row {
    std::string text, want;
  };
  // The name matches with case after a "*" mark or a folder prefix with either slash is removed,
  // and further words on the line are ignored. The digest must be 64 hex characters and comes back
  // in lower case. The 70000-character line ends the search, so the good line after it is not
  // found.
  for (const Row& r : std::vector<Row>{
           {d + "  " + name + "\n", d},
           {d + " *" + name + "\n", d},
           {d + "  dist/" + name + "\n", d},
           {d + "  dist\\sub\\" + name + "\n", d},
           {D + "  " + name + "\n", d},
           {"# " + d + " " + name + "\n\n" + d + " " + name + " extra\n", d},
           {std::string(63, 'a') + "  " + name + "\n", ""},
           {std::string(63, 'a') + "g  " + name + "\n", ""},
           {d + "  MOLVEK-1.3.0-linux-amd64.tar.gz\n", ""},
           {d + "\n", ""},
           {std::string(70000, 'x') + "\n" + d + "  " + name + "\n", ""},
           {std::string(64, 'b') + "  other\n" + d + "  " + name + "\n" + std::string(64, 'c') + "  " + name, d},
       }) {
    // The text is cut to keep the message readable for the row with the very long line.
    EXPECT_EQ(lookupSHA256Sum(r.text, name), r.want) << r.text.substr(0, 120);
  }
}

TEST(InstallRulesTest, TarEntryPaths) {
  struct Row {
    std::string name, cleaned;  // cleaned empty: unsafe
  };
  // Backslashes count as separators when looking for "..", so Windows-style climbs fail too. Only
  // a whole ".." component is refused: "a..b" passes, while "dist/.." fails though it stays inside
  // the root. The explicit length 7 keeps the NUL byte in the name, which would otherwise end the
  // string at "mol".
  for (const Row& r : std::vector<Row>{
           {"molvek", "molvek"},
           {"./molvek", "molvek"},
           {"dist//bin/./molvek", "dist/bin/molvek"},
           {"dist/", "dist"},
           {"a..b/molvek", "a..b/molvek"},
           {"", ""},
           {std::string("mol\0vek", 7), ""},
           {"../molvek", ""},
           {"dist/../../molvek", ""},
           {"dist/..", ""},
           {"..\\molvek", ""},
           {"dist\\..\\..\\x", ""},
           {"/etc/passwd", ""},
           {"\\etc\\passwd", ""},
           {"C:molvek", ""},
           {"c:\\molvek", ""},
       }) {
    auto got = validateTarEntryPath(r.name);
    if (r.cleaned.empty()) {
      EXPECT_FALSE(got) << r.name;
    } else {
      ASSERT_TRUE(got) << r.name;
      EXPECT_EQ(*got, r.cleaned);
    }
  }
}

TEST(InstallRulesTest, BackoffAndVersionOutput) {
  struct Row {
    std::chrono::nanoseconds base;
    int n;
    std::chrono::nanoseconds want;
  };
  // The wait is base times 2^(n-1), so 60 minutes gives 16 h at n=5, and the 32 h of n=6 is cut to
  // 24 h. At n=40 the plain product would not fit in 64-bit nanoseconds, yet the cap must still
  // come out. A base above the cap is cut at once, and n=0 gives the base.
  for (const Row& r : std::vector<Row>{{60min, 1, 1h},  {60min, 2, 2h},  {60min, 3, 4h},  {60min, 4, 8h},
                                       {60min, 5, 16h}, {60min, 6, 24h}, {60min, 40, 24h}, {5min, 1, 5min},
                                       {5min, 2, 10min}, {5min, 6, 160min}, {5min, 10, 24h}, {13h, 2, 24h},
                                       {25h, 1, 24h},   {60min, 0, 1h}}) {
    EXPECT_EQ(computeBackoff(r.base, r.n), r.want) << r.base.count() << " n=" << r.n;
  }
  struct Out {
    std::string text, want;
  };
  // A later version wins, so "built 9.9.9" hides 1.3.0, but "2.0" has only two parts and does not
  // count.
  for (const Out& o : std::vector<Out>{{"1.3.0\n", "1.3.0"},
                                       {"molvek v1.3.0-rc.1 (build 2.0)", "1.3.0-rc.1"},
                                       {"molvek 1.3.0 built 9.9.9", "9.9.9"},
                                       {"no version here", ""},
                                       {"", ""}}) {
    EXPECT_EQ(extractVersionFromOutput(o.text), o.want) << o.text;
  }
}

TEST(FeedRulesTest, ManifestValidation) {
  // The key list is present but empty, so the default release keys are not consulted.
  auto m = NewManager({.CurrentVersion = "1.2.0", .DataDir = "", .TargetOS = "linux", .TargetArch = "amd64",
                       .ReleaseKeys = std::vector<std::string>{}});
  // Relative addresses resolve against this one: "molvek.tar.gz" lands beside latest.json, and
  // "../sigs/y.sig" climbs from amd64 to linux/sigs. The signature address uses it too, even when
  // the archive is on another host.
  const std::string src = "https://r.example/feed/linux/amd64/latest.json";
  const std::string sha(64, 'e');
  struct Row {
    Manifest in;
    std::string err;  // empty: valid
    Manifest want;
  };
  const std::vector<Row> rows = {
      {{.version = "v1.3.0", .arch = "AMD64", .url = "molvek.tar.gz", .sha256 = " " + std::string(64, 'E') + " "},
       "",
       {.version = "1.3.0", .channel = "stable", .arch = "amd64", .filename = "molvek.tar.gz",
        .url = "https://r.example/feed/linux/amd64/molvek.tar.gz", .sha256 = sha}},
      {{.version = "1.3.0", .channel = "dev", .url = "//cdn.example/x/y.tgz", .sha256 = sha,
        .signature_url = "../sigs/y.sig"},
       "",
       {.version = "1.3.0", .channel = "dev", .arch = "amd64", .filename = "y.tgz", .url = "https://cdn.example/x/y.tgz",
        .sha256 = sha, .signature_url = "https://r.example/feed/linux/sigs/y.sig"}},
      {{.version = "1.3", .url = "x", .sha256 = sha}, R"(manifest version invalid: invalid version "1.3": expected MAJOR.MINOR.PATCH)", {}},
      {{.version = "1.3.0", .arch = "arm64", .url = "x", .sha256 = sha}, R"(manifest arch "arm64" does not match runtime arch "amd64")", {}},
      {{.version = "1.3.0", .url = "x", .sha256 = sha.substr(1)}, "manifest sha256 invalid: expected 64 hex characters", {}},
      {{.version = "1.3.0", .url = " ", .sha256 = sha}, "manifest url is empty", {}},
      {{.version = "1.3.0", .url = "file:///etc/passwd", .sha256 = sha}, R"(manifest url scheme "file" not allowed)", {}},
      {{.version = "1.3.0", .url = "x", .sha256 = sha, .signature_url = "ftp://h/s"}, R"(manifest signature_url scheme "ftp" not allowed)", {}},
      {{.version = "1.3.0", .filename = "..", .url = "x", .sha256 = sha}, R"(manifest filename ".." is invalid)", {}},
      {{.version = "1.3.0", .filename = "a/b", .url = "x", .sha256 = sha}, R"(manifest filename "a/b" contains forbidden path characters)", {}},
      {{.version = "1.3.0", .filename = "a..b", .url = "x", .sha256 = sha}, R"(manifest filename "a..b" contains forbidden path characters)", {}},
      {{.version = "1.3.0", .url = "https://h/", .sha256 = sha}, R"(manifest filename "/" contains forbidden path characters)", {}},
  };
  for (const Row& r : rows) {
    // Validation rewrites the manifest in place, so it works on a copy of the const row.
    Manifest got = r.in;
    auto st = m->validateAndNormalizeManifest(got, src);
    if (!r.err.empty()) {
      ASSERT_FALSE(st) << r.err;
      EXPECT_EQ(st.error().Message(), r.err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    // Comparing the JSON covers every field at once and prints both manifests on a mismatch.
    EXPECT_EQ(base::ToJSON(got).value(), base::ToJSON(r.want).value());
  }
}

// The state file is read and written beneath the held data folder, as this user's own file
// only: a planted link or another user's file is refused and left as it is, and once the
// folder is renamed and another put in its place the state lands in the folder held.
TEST(StateFileTest, KeptBeneathTheHeldDataFolderAsTheUsersOwn) {
  testutil::TempDir root;
  const std::string data = root.Join("data");
  ASSERT_TRUE(testutil::HoldPrivateDataFolder(data));
  const std::string file = base::Join(data, "update-state.json");
  const std::string victim = root.WriteFile("victim", "kept\n");
  // An ASSERT inside the lambda leaves only the lambda, so this wrapper is what stops the test
  // when one plant fails.
  ASSERT_NO_FATAL_FAILURE(
      testutil::ForEachPlantAt(file, victim, "{\"status\":\"planted\"}\n", [&](const std::string& error) {
        auto saved = saveStateToDisk(data, UpdateState{.status = "applied"});
        ASSERT_FALSE(saved);
        EXPECT_THAT(saved.error().Message(), ::testing::HasSubstr(error));
        auto loaded = loadStateFromDisk(data);
        ASSERT_FALSE(loaded);
        EXPECT_THAT(loaded.error().Message(), ::testing::HasSubstr(error));
      }));
  // A save that had written through a planted link would have changed this file.
  EXPECT_EQ(root.ReadFile("victim"), "kept\n");
  ASSERT_TRUE(testutil::SwapHeldFolder(data, root.Join("moved")));
  ASSERT_TRUE(saveStateToDisk(data, UpdateState{.status = "applied"}));
  EXPECT_NE(::access(root.Join("moved/update-state.json").c_str(), F_OK), -1);
  EXPECT_EQ(::access(file.c_str(), F_OK), -1) << "the folder put in its place gets nothing";
  // The path still names the replacement folder, which has no state file, so a state found here
  // was read from the held folder. A missing file would load successfully but empty, hence the
  // second check.
  auto loaded = loadStateFromDisk(data);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->status, "applied");
}

}  // namespace
}  // namespace molvek::selfupdate
