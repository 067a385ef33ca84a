/*
 * Tests parsing and ordering of versions, first against fixed tables and then against the npm
 * semver package. The tables pin exact error texts, so rewording a message in the parser breaks
 * them. The last test builds random version strings, writes them to a temporary file, has a node
 * process sort them and compares its output with a sort by Version::Compare. It needs node and an
 * installed semver package, and fails rather than skips when either is missing.
 */
#include "internal/selfupdate/version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::selfupdate {
namespace {

TEST(ParseVersionTest, EdgeTable) {
  struct Row {
    std::string in;
    std::string canonical;  // empty: fails with err
    std::string err;
  };
  // 6 characters and 123 more make 129, one above the limit of 128, so the length check is what
  // fails.
  const std::string too_long = "1.2.3-" + std::string(123, 'a');
  const std::vector<Row> rows = {
      {"1.2.3", "1.2.3", ""},
      {"v1.2.3", "1.2.3", ""},
      {"V1.2.3", "1.2.3", ""},
      {"  1.2.3\t", "1.2.3", ""},
      {"V1.2.3-rc.1+build.7", "1.2.3-rc.1", ""},
      {"1.2.3+x", "1.2.3", ""},
      {"1.2.3+01", "1.2.3", ""},
      {"1.2.3-rc-1", "1.2.3-rc-1", ""},
      {"1.2.3-0.a", "1.2.3-0.a", ""},
      {"", "", "empty version string"},
      {"   ", "", "empty version string"},
      {too_long, "", "version string too long"},
      {"1.2.3-01", "", R"(invalid prerelease in version "1.2.3-01")"},
      {"1.2", "", R"(invalid version "1.2": expected MAJOR.MINOR.PATCH)"},
      {"1.2.3.4", "", R"(invalid version "1.2.3.4": expected MAJOR.MINOR.PATCH)"},
      {"1.2.x", "", R"(invalid patch version in "1.2.x": non-digit character in "x")"},
      {"01.2.3", "", R"(invalid major version in "01.2.3": leading zero in "01")"},
      {"1..2", "", R"(invalid version "1..2": forbidden characters)"},
      {"1.2.3-", "", R"(invalid prerelease in version "1.2.3-")"},
      {"1.2.3+", "", R"(invalid build metadata in version "1.2.3+")"},
      {"1.2.3+a+b", "", R"(invalid build metadata in version "1.2.3+a+b")"},
      {"v", "", R"(invalid version "v")"},
      {"1.2.3-a..b", "", R"(invalid version "1.2.3-a..b": forbidden characters)"},
      {"1.2.3:4", "", R"(invalid version "1.2.3:4": forbidden characters)"},
      {"1.2 .3", "", R"(invalid version "1.2 .3": forbidden characters)"},
      {"1.2.3/../x", "", R"(invalid version "1.2.3/../x": forbidden characters)"},
      {"1.2.3\\x", "", R"(invalid version "1.2.3\\x": forbidden characters)"},
      {"1.2.3-a_b", "", R"(invalid prerelease in version "1.2.3-a_b")"},
      {"1.2.3-\xc3\xa9", "", "invalid prerelease in version \"1.2.3-\xc3\xa9\""},
      {"1.-2.3", "", R"(invalid version "1.-2.3": expected MAJOR.MINOR.PATCH)"},
      {"1.2.-3", "", R"(invalid patch version in "1.2.-3": empty numeric segment)"},
      {"1.2.12345678901234567890", "", R"(invalid patch version in "1.2.12345678901234567890": invalid integer "12345678901234567890")"},
      {"1.9223372036854775807.0", "1.9223372036854775807.0", ""},
  };
  EXPECT_EQ(too_long.size(), 129u);
  for (const Row& r : rows) {
    auto v = ParseVersion(r.in);
    // An empty canonical text marks a row that must fail. The ASSERT lines stop the test before
    // the error or the value is read from a result in the wrong state.
    if (r.canonical.empty()) {
      ASSERT_FALSE(v) << r.in;
      EXPECT_EQ(v.error().Message(), r.err) << r.in;
    } else {
      ASSERT_TRUE(v) << r.in << ": " << v.error().Message();
      EXPECT_EQ(v->Canonical(), r.canonical) << r.in;
    }
  }
  // Raw keeps the v and loses only the outer spaces, while Build and Prerelease are stored without
  // their + and - signs.
  auto v = ParseVersion(" v1.2.3-rc.1+b.7 ");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Raw, "v1.2.3-rc.1+b.7");
  EXPECT_EQ(v->Build, "b.7");
  EXPECT_EQ(v->Prerelease, (std::vector<std::string>{"rc", "1"}));
}

TEST(CompareVersionsTest, OrderAndEquality) {
  // Neighbours test the ordering rules, such as beta.2 before beta.11 (by value, though 11 comes
  // first as text) and 1.2.10 before 1.10.0 (minor before patch).
  const std::vector<std::string> increasing = {"1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta",
                                               "1.2.3-beta.2", "1.2.3-beta.11", "1.2.3-rc.1", "1.2.3",
                                               "1.2.10", "1.10.0", "2.0.0"};
  // Compares every pair in both directions and each entry with itself, so a wrong sign or a false
  // tie shows up.
  for (std::size_t i = 0; i < increasing.size(); ++i) {
    for (std::size_t j = 0; j < increasing.size(); ++j) {
      auto c = CompareVersions(increasing[i], increasing[j]);
      ASSERT_TRUE(c);
      EXPECT_EQ(*c, i < j ? -1 : (i > j ? 1 : 0)) << increasing[i] << " vs " << increasing[j];
    }
  }
  struct Eq {
    std::string a, b;
  };
  for (const Eq& e : std::vector<Eq>{{"v1.2.3", "1.2.3"}, {"V1.2.3", "1.2.3"}, {"1.2.3+a", "1.2.3+b"}}) {
    // 9 is no possible result of Compare, so a parse failure cannot pass as equality.
    EXPECT_EQ(CompareVersions(e.a, e.b).value_or(9), 0) << e.a;
  }
  EXPECT_EQ(comparePrereleaseIdent("B", "a"), -1);
  EXPECT_EQ(comparePrereleaseIdent("abc", "abcd"), -1);
  EXPECT_EQ(comparePrereleaseIdent("99", "a"), -1);

  // The fallback is the opposite of the expected answer, so an error fails the test as well.
  EXPECT_EQ(IsNewer("1.2.3", "1.2.3-rc.1").value_or(false), true);
  EXPECT_EQ(IsNewer("1.2.3", "1.2.3").value_or(true), false);
  auto bad = IsNewer("1.2.3", "dev");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(parse version "dev": invalid version "dev": expected MAJOR.MINOR.PATCH)");
}

std::string nodeModules() {
  if (const char* p = std::getenv("MOLVEK_TEST_NODE_MODULES"); p != nullptr && *p != '\0') return p;
  return std::string(MOLVEK_SOURCE_DIR) + "/node_modules";
}

// The npm semver package orders the same versions the same way: thousands of random
// versions sorted by both must come out in one order (stable sorts, so equal ones keep
// their input order in both).
TEST(CompareVersionsTest, OrdersThousandsOfVersionsAsSemverDoes) {
  // The fixed seed lets a failing run of the same binary be repeated with the same versions.
  std::mt19937 rng(20261228);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The list holds words that differ only in case, a hyphen inside an identifier, and 0a, which
  // starts with a zero yet is not numeric and so is valid.
  static const std::vector<std::string> words = {"alpha", "beta", "rc", "Alpha", "RC", "a", "b", "x-y", "pre", "0a"};
  auto ident = [&]() -> std::string {
    switch (pick(3)) {
      case 0:
        return std::to_string(pick(4) == 0 ? pick(1000) : pick(12));
      case 1:
        return words[pick(static_cast<int>(words.size()))];
      default:
        return words[pick(static_cast<int>(words.size()))] + std::to_string(pick(3));
    }
  };
  std::vector<std::string> versions;
  for (int i = 0; i < 4000; ++i) {
    std::string v = pick(5) == 0 ? "v" : "";
    // The small ranges make equal and nearly equal versions common; one patch in four is drawn
    // from 0 to 199, which brings in numbers of different lengths.
    v += std::to_string(pick(3)) + "." + std::to_string(pick(4)) + "." + std::to_string(pick(4) == 0 ? pick(200) : pick(3));
    if (pick(3) != 0) {
      const int n = 1 + pick(3);
      for (int k = 0; k < n; ++k) v += (k == 0 ? "-" : ".") + ident();
    }
    if (pick(6) == 0) v += "+build." + std::to_string(pick(100));
    // Stops on a string the parser refuses, so the unchecked dereference further down has a value
    // to read.
    ASSERT_TRUE(ParseVersion(v)) << v;
    versions.push_back(v);
  }
  testutil::TempDir dir;
  std::string input;
  for (const auto& v : versions) input += v + "\n";
  dir.WriteFile("in.txt", input);

  const std::string semver = nodeModules() + "/semver";
  ASSERT_TRUE(base::Exists(semver + "/package.json").value_or(false)) << "npm semver missing at " << semver;
  base::SpawnOptions o;
  // With node -e there is no script path, so argv[1] is the input file. Exit code 3 reports a
  // version that semver itself calls invalid, before any sorting.
  o.argv = {"node", "-e",
            "const semver = require(process.env.SEMVER);"
            "const fs = require('fs');"
            "const vs = fs.readFileSync(process.argv[1], 'utf8').split('\\n').filter(Boolean);"
            "for (const v of vs) if (semver.valid(v) === null) { console.error('invalid ' + v); process.exit(3); }"
            "vs.sort(semver.compare);"
            "process.stdout.write(vs.join('\\n') + '\\n');",
            dir.Join("in.txt")};
  o.extra_env = {"SEMVER=" + semver};
  auto run = base::RunCommand(base::Background(), o, 8 << 20);
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(run->status.Success()) << run->err;

  std::vector<Version> parsed;
  for (const auto& v : versions) parsed.push_back(*ParseVersion(v));
  std::stable_sort(parsed.begin(), parsed.end(), [](const Version& a, const Version& b) { return a.Compare(b) < 0; });
  std::string ours;
  // Raw is written and not Canonical, because node prints the input lines with their v and build
  // parts.
  for (const auto& v : parsed) ours += v.Raw + "\n";
  EXPECT_EQ(ours, run->out);
}

}  // namespace
}  // namespace molvek::selfupdate
