// Random entries written by MarshalEntry read back to the same texts by ParseEntry and by the
// yaml npm package (failsafe schema: every value a string).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <random>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/findings/entry.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::findings {
namespace {

// Joining one to five pieces forms values the list itself does not hold, such as "0" and "x"
// giving "0x", or "1_" and "00" giving "1_00". The result is never empty, as at least one piece is
// taken and no piece is empty. Without multiline it has no LF, since none of the pieces contains
// one.
std::string RandomText(std::mt19937& rng, bool multiline) {
  static const std::vector<std::string> pieces = {
      "true", "Yes", "NULL", "~", "no", "off", "---", "...", "1.5", "-3", "+7", "1_000", "0x_1F", "0x1.8p3", "1e999",
      "1e-999", ".5", "5.", "inf", "-Infinity", "NaN", "+nan", "0x10", "y", "n", "a-b", "x+y", "$HOME", "why?",
      "- item", "#tag", "a: b", "a #b", "\"q\"", "'s'", "`t`", "{x}", "[y]", "|z", ">w", "%p", "@at", "&a", "*b",
      "!c", ",d", "?e", ":f", "\\", "\t", "\x01", "\x1b", "\x7f", " ", "  ", "α", "名字", "\xE2\x80\xA8", "é",
      "word", "path/to/file.cc", "x", "0", "00", "1_", "_1",
  };
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(1, 5);
  std::string s;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    s += pieces[pick(rng)];
    // About a third of the pieces end a line, and a quarter of those leave an empty line after it.
    // The break can follow the last piece too, so the text may end in line ends.
    if (multiline && rng() % 3 == 0) s += rng() % 4 == 0 ? "\n\n" : "\n";
  }
  return s;
}

// What the writer stores for a value: trimmed, line ends normalised, and no line that holds
// only white space (the reader gives such a line back empty, YAML keeps it).
std::string Stored(std::string s) {
  s = normalizeNewlines(s);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only blank lines change: "a\n  \nb" becomes "a\n\nb", while the spaces at the end of the
    // first line in "a  \nb" stay.
    if (base::TrimSpace(line).empty()) line.clear();
    out += line;
    // The last line gets no LF of its own, so the number of line ends is kept and "a\n" comes back
    // as "a\n".
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

TEST(EntryProperty, ReadersAgree) {
  testutil::TempDir dir;
  // The fixed seed brings the same entries up again on the next run with the same standard
  // library.
  std::mt19937 rng(20260506);
  std::vector<Entry> entries;
  for (int i = 0; i < 400; ++i) {
    Entry e;
    e.File = "2026-01-01-e" + std::to_string(1000 + i) + ".md";
    e.Kind = rng() % 2 ? "smell" : RandomText(rng, false);
    e.Title = Trimmed(Stored(RandomText(rng, rng() % 4 == 0)));
    e.Where = Trimmed(Stored(RandomText(rng, false)));
    e.Evidence = Trimmed(Stored(RandomText(rng, true)));
    e.WhyNotNow = Trimmed(Stored(RandomText(rng, rng() % 2 == 0)));
    // Goes in untrimmed, unlike the title; the check below expects the reader to give it back
    // trimmed.
    e.SourceSessionID = RandomText(rng, false);
    e.Status = rng() % 2 ? "handling" : "open";
    e.HandlingSessionID = "sess-" + std::to_string(i);
    e.HandlingSummary = Trimmed(Stored(RandomText(rng, false)));
    e.UpdatedAt = "2026-01-02T03:04:05Z";
    e.UntrustedContent = rng() % 2;
    e.Body = Trimmed(Stored(RandomText(rng, true)));
    entries.push_back(e);
    ASSERT_TRUE(base::WriteFile(dir.Join(e.File), MarshalEntry(e)));
  }
  const std::string script = std::string(MOLVEK_TESTDATA_DIR) + "/read_front_matter.js";
  const std::string cmd = "NODE_PATH=" + std::string(MOLVEK_SOURCE_DIR) + "/node_modules node " + script + " " +
                          dir.Path();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  // pclose closes the reading end, so the output has to be drained first; node could otherwise
  // fail on a later write.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << cmd;
  const boost::json::object all = boost::json::parse(out).as_object();
  for (const Entry& want : entries) {
    auto got = ParseEntry(want.File, "d", *base::ReadFile(dir.Join(want.File), 1 << 20));
    ASSERT_TRUE(got) << want.File;
    const boost::json::object& y = all.at(want.File).as_object();
    ASSERT_FALSE(y.contains("error")) << want.File << ": " << y.at("error") << "\n"
                                      << MarshalEntry(want);
    const boost::json::object& fm = y.at("fm").as_object();
    auto yv = [&](const char* key) {
      // A missing key counts as empty text, because the writer leaves out optional fields that are
      // empty and the reader gives those back as empty strings.
      return fm.contains(key) ? std::string(fm.at(key).as_string()) : std::string();
    };
    const std::string text = MarshalEntry(want);
    EXPECT_EQ(got->Title, Trimmed(want.Title)) << text;
    EXPECT_EQ(yv("title"), got->Title) << text;
    // The kind may be random mixed-case text here. ParseEntry returns it trimmed and in lower
    // case, so the YAML value gets the same treatment before the comparison.
    EXPECT_EQ(base::ToLower(Trimmed(yv("kind"))), got->Kind) << text;
    EXPECT_EQ(got->Where, want.Where) << text;
    EXPECT_EQ(yv("where"), got->Where) << text;
    EXPECT_EQ(got->Evidence, want.Evidence) << text;
    EXPECT_EQ(yv("evidence"), got->Evidence) << text;
    EXPECT_EQ(yv("why_not_now"), got->WhyNotNow) << text;
    EXPECT_EQ(yv("source_session_id"), got->SourceSessionID) << text;
    EXPECT_EQ(got->SourceSessionID, Trimmed(want.SourceSessionID)) << text;
    EXPECT_EQ(yv("handling_summary"), got->HandlingSummary) << text;
    EXPECT_EQ(got->UntrustedContent, want.UntrustedContent);
    // The flag is written only when set, so false shows up as a missing key and not as "false".
    EXPECT_EQ(yv("untrusted_content"), want.UntrustedContent ? "true" : "");
    EXPECT_EQ(yv("updated_at"), "2026-01-02T03:04:05Z");
    EXPECT_EQ(got->Body, want.Body);
    EXPECT_EQ(std::string(y.at("body").as_string()), got->Body) << text;
  }
}

}  // namespace
}  // namespace molvek::findings
