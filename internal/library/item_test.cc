/*
 * Checks the item helpers against tables of inputs and expected results, one loop per table, with
 * the failing input printed. The excerpt, id and time tests work on plain strings. The read tests
 * create real files, links and a FIFO in a temporary directory, because the checks under test
 * compare device, inode and file type.
 */
#include "internal/library/item.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/base/file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::library {
namespace {

using namespace std::chrono_literals;

// The second and third rows change just the session or just the kind of the first, so each must
// enter the hash. The fixed ids also hold the separators, the order of the parts and the digit
// count in place.
TEST(ItemID, ComputedFromSessionKindAndKey) {
  struct Case {
    std::string session, kind, key, want;
  } cases[] = {
      {"s1", "canvas", "canvas:c1", "lib_56732ad663321009b6aa"},
      {"s2", "canvas", "canvas:c1", "lib_25c2742e342f821e566a"},
      {"s1", "artifact", "canvas:c1", "lib_34c67ea18a5251bb1d80"},
  };
  for (const Case& c : cases) {
    std::string id = ComputeItemID(c.session, c.kind, c.key);
    EXPECT_EQ(id, c.want) << c.session << " " << c.kind;
    EXPECT_TRUE(IsValidItemID(id));
  }
}

// Lengths 16 and 32 are the accepted ends, 15 and 33 the first refused ones. Blanks and a final
// newline are refused, not trimmed, and upper case fails in the prefix as in the digits.
TEST(ItemID, ValidForms) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"lib_" + std::string(16, 'a'), true},
      {"lib_" + std::string(20, '0'), true},
      {"lib_" + std::string(32, 'f'), true},
      {"lib_0123456789abcdef", true},
      {"lib_" + std::string(15, 'a'), false},
      {"lib_" + std::string(33, 'a'), false},
      {"lib_0123456789ABCDEF", false},
      {"lib_0123456789abcdeg", false},
      {" lib_0123456789abcdef", false},
      {"lib_0123456789abcdef ", false},
      {"lib_0123456789abcdef\n", false},
      {"LIB_0123456789abcdef", false},
      {"", false},
      {"lib_", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidItemID(c.id), c.valid) << "[" << c.id << "]";
}

TEST(ItemTime, ParseAndFormat) {
  // A fallback of 42 seconds cannot be confused with the zero instant or with a time from the
  // table.
  const base::SysTime fallback = base::FromUnixSeconds(42);
  const base::SysTime ten = *base::ParseRFC3339("2024-05-01T10:00:00Z");
  // The last column is the parsed time formatted again: offsets become UTC, so 12:00+02:00 reads
  // 10:00Z, and a fraction of .000 disappears while .25 stays. A date without a time and a month
  // 13 count as no time.
  struct Case {
    std::string raw;
    base::SysTime want;
    std::string text;
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", ten, "2024-05-01T10:00:00Z"},
      {"  2024-05-01T10:00:00Z\n", ten, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.000Z", ten, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.25Z", ten + 250ms, "2024-05-01T10:00:00.25Z"},
      {"2024-05-01T10:00:00.5Z", ten + 500ms, "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.123456789-01:00", ten + 1h + 123456789ns, "2024-05-01T11:00:00.123456789Z"},
      {"", fallback, "1970-01-01T00:00:42Z"},
      {"   ", fallback, "1970-01-01T00:00:42Z"},
      {"yesterday", fallback, "1970-01-01T00:00:42Z"},
      {"2024-05-01", fallback, "1970-01-01T00:00:42Z"},
      {"2024-13-01T10:00:00Z", fallback, "1970-01-01T00:00:42Z"},
  };
  for (const Case& c : cases) {
    base::SysTime got = parseRecordTimestamp(c.raw, fallback);
    EXPECT_EQ(got, c.want) << c.raw;
    EXPECT_EQ(formatRFC3339UTC(got), c.text) << c.raw;
  }
  // The zero instant is no time at all and gives an empty text, unlike the fallback.
  EXPECT_EQ(formatRFC3339UTC(base::SysTime{}), "");
}

TEST(ItemExcerpt, Collapse) {
  const std::string letters300(300, 'x');
  // In the row of 199 y's the blank would be the 200th character; it is dropped at the end,
  // leaving 199. "héllo w" shows that the limit counts characters, since é takes two bytes. The
  // broken start of a euro sign counts as two characters, one for each byte.
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"  a \n\t b  ", 200, "a b"},
      {letters300, 200, std::string(200, 'x')},
      {std::string(199, 'y') + " zzzz", 200, std::string(199, 'y')},
      {"", 200, ""},
      {" \t\r\n\v\f", 200, ""},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
      {"a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k", 200, "a b c d e f g h i j k"},
      // Not white space: zero-width space and the byte-order mark stay.
      {"a\u200bb\ufeffc", 200, "a\u200bb\ufeffc"},
      // Invalid bytes count one character each and are written as U+FFFD.
      {"a\xff\xfe b", 200, "a\ufffd\ufffd b"},
      {"\xe2\x82 z", 2, "\ufffd\ufffd"},
      {"ab cd", 3, "ab"},
      {"héllo wörld", 7, "héllo w"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(collapseAndTrimRunes(c.in, c.max), c.want) << c.in;
}

TEST(ItemExcerpt, Artifact) {
  const std::string long_para = "<p>" + std::string(250, 'w') + "</p>";
  // "<STYLE>" in upper case misses the script and style branch, so its x stays in the text. The
  // type "HTML" is not "html" either, and its tags are kept. Markdown and csv only have their
  // white space collapsed.
  struct Case {
    std::string type, content, want;
  } cases[] = {
      {"html", "<style>p { color: red }</style><p>Hello <b>there</b></p>", "Hello there"},
      {"html", "<script type=\"x\">var a = '<p>no</p>';</script>\n<h1>Title</h1>", "Title"},
      {"html", "<div><br/></div>", "<div><br/></div>"},
      {"svg", "<svg><text>Chart</text><STYLE>x</STYLE></svg>", "Chart x"},
      {"html", long_para, std::string(200, 'w')},
      {"html", "<p>a\xff</p>", "a\ufffd"},
      {"HTML", "<p>kept</p>", "<p>kept</p>"},
      {"markdown", "# Plan\n\n- <b>one</b>\n- two", "# Plan - <b>one</b> - two"},
      {"csv", "a,b\n1,2\n", "a,b 1,2"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildArtifactPreviewExcerpt(c.type, c.content), c.want) << c.content;
}

TEST(ItemExcerpt, Canvas) {
  // Members of the wrong type count as absent: a string baseline, a numeric title and an object
  // for pins leave "Visual comparison", and the title "T" is not used. The whiteboard row counts
  // seven nodes, among them an empty title and a bare string, but names the first four titles and
  // leaves out n5.
  struct Case {
    std::string mode, payload, want;
  } cases[] = {
      {"verify", R"({"baseline":{"title":"A"},"candidate":{"title":" B "},"pins":[1,2,3]})", "A vs B (3 pins)"},
      {"verify", R"({})", "Visual comparison"},
      {"verify", R"({"baseline":{"title":"A"},"pins":[]})", "A"},
      {"verify", R"({"baseline":"A","candidate":{"title":7},"pins":{"n":1},"title":"T"})", "Visual comparison"},
      {"whiteboard",
       R"({"nodes":[{"title":"n1"},{"title":""},{"title":"n2"},"x",{"title":"n3"},{"title":"n4"},{"title":"n5"}],"edges":[{},{}]})",
       "7 nodes, 2 edges: n1, n2, n3, n4"},
      {"whiteboard", R"({"title":"ignored"})", "0 nodes, 0 edges"},
      {"spec", R"({"sections":[{"heading":"Intro"},{"heading":"Goals","content":"Ship it"},{"heading":"Later"}]})",
       "Intro: Goals: Ship it"},
      {"spec", R"({"markdown":"  # Spec\n\nbody ","sections":[{"heading":"x"}]})", "# Spec body"},
      {"spec", R"({"sections":[{"heading":" "},"s"],"title":" Fallback  title "})", "Fallback title"},
      {"artboard", R"({"options":[{"title":"Dark"},{},{"title":"Light"}]})", "3 options: Dark, Light"},
      {"artboard", R"({"options":[{}],"title":"Board"})", "Board"},
      {"spec", R"({"subtitle":" Sub ","markdown":"m"})", "Sub"},
      {"verify", R"({"subtitle":"Sub wins"})", "Sub wins"},
      {"canvas", R"({"subtitle":"  ","title":"Plain"})", "Plain"},
      {"poster", R"({"title":42})", ""},
  };
  for (const Case& c : cases) {
    // Each payload in the table must be a JSON object, since as_object throws on anything else.
    boost::json::value v = boost::json::parse(c.payload);
    EXPECT_EQ(buildCanvasPreviewExcerpt(c.mode, v.as_object()), c.want) << c.mode << " " << c.payload;
  }
}

TEST(ItemTruncate, CutsOnCharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  // Limits 3 and 4 fall inside the euro sign and 5 right behind it. Cutting to nothing still
  // reports truncation, as the two euro signs at 2 show. One literal is split before its b because
  // a hexadecimal escape would take the b as a further digit.
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
    bool truncated;
  } cases[] = {
      {"ab" + euro + "cd", 4, "ab", true},
      {"ab" + euro + "cd", 3, "ab", true},
      {"ab" + euro + "cd", 5, "ab" + euro, true},
      {"ab" + euro, 5, "ab" + euro, false},
      {"abc", 3, "abc", false},
      {"abcd", 3, "abc", true},
      {"a\xff\xfe" "b", 10, "a\ufffd" "b", false},
      {"ab\xff\xffxyz", 4, "ab", true},
      {euro + euro, 2, "", true},
      {"", 0, "", false},
  };
  for (const Case& c : cases) {
    auto [text, truncated] = truncateUTF8(c.in, c.max);
    EXPECT_EQ(text, c.want) << c.in << " " << c.max;
    EXPECT_EQ(truncated, c.truncated) << c.in << " " << c.max;
  }
}

// lstat, not stat, so that a link yields its own inode. EXPECT is used because the ASSERT macros
// need a function that returns void.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ItemRead, BoundedRegularFile) {
  testutil::TempDir dir;
  const std::string text = dir.Path() + "/notes.md";
  const std::string other = dir.Path() + "/other.md";
  const std::string link = dir.Path() + "/link.md";
  const std::string fifo = dir.Path() + "/fifo";
  // The é takes two bytes, which makes the text 12 bytes long: a limit of 12 is an exact fit and a
  // limit of 2 falls inside the é.
  ASSERT_TRUE(base::WriteFile(text, "h\xc3\xa9llo world"));
  ASSERT_TRUE(base::WriteFile(other, "other"));
  ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Every refused row returns an empty text with ok false. The FIFO row passes its own status, so
  // device and inode agree and the file type is what refuses it.
  struct Case {
    std::string name, path;
    struct stat info;
    std::size_t max;
    BoundedRead want;
  } cases[] = {
      {"whole", text, lstatOf(text), 100, {"h\u00e9llo world", false, true}},
      {"exact", text, lstatOf(text), 12, {"h\u00e9llo world", false, true}},
      {"cut inside é", text, lstatOf(text), 2, {"h", true, true}},
      {"other file's status", text, lstatOf(other), 100, {"", false, false}},
      {"link's own status", link, lstatOf(link), 100, {"", false, false}},
      {"fifo", fifo, lstatOf(fifo), 100, {"", false, false}},
      {"missing", dir.Path() + "/gone", lstatOf(text), 100, {"", false, false}},
  };
  for (const Case& c : cases) {
    BoundedRead got = readRegularFileBounded(c.path, c.info, c.max);
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.truncated, c.want.truncated) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
  }

  // The path swapped for a link to the same content after the look is refused.
  struct stat before = lstatOf(other);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  ASSERT_EQ(::symlink(text.c_str(), other.c_str()), 0);
  // The path now leads to the first file, whose inode differs from the one recorded before the
  // swap.
  EXPECT_FALSE(readRegularFileBounded(other, before, 100).ok);
}

TEST(ItemRead, LargeFileReadsOnlyTheBound) {
  testutil::TempDir dir;
  const std::string path = dir.Path() + "/big.md";
  std::string body(600000, 'a');
  // The character takes bytes 524286 to 524288 and the limit keeps bytes up to 524287, so its last
  // byte is left out and the whole character must go. Three bytes replace three, and the size
  // stays 600000.
  body.replace(524286, 3, "\xe2\x82\xac");  // a character across the limit
  ASSERT_TRUE(base::WriteFile(path, body));
  BoundedRead got = readRegularFileBounded(path, lstatOf(path), 524288);
  ASSERT_TRUE(got.ok);
  EXPECT_TRUE(got.truncated);
  EXPECT_EQ(got.text.size(), 524286u);
  EXPECT_EQ(got.text, body.substr(0, 524286));
}

TEST(ItemJSON, EveryKeyWritten) {
  // Most members stay empty on purpose: their keys must still appear, in the order of the field
  // list.
  Item item;
  item.ID = "lib_56732ad663321009b6aa";
  item.Kind = std::string(kKindCanvas);
  item.Availability = std::string(kAvailabilityInline);
  EXPECT_EQ(*base::ToJSON(item),
            R"({"id":"lib_56732ad663321009b6aa","kind":"canvas","artifact_type":"","title":"","preview_excerpt":"",)"
            R"("file_path":"","availability":"inline","session_id":"","bot_id":"","workspace":"","created_at":"",)"
            R"("updated_at":""})");
}

}  // namespace
}  // namespace molvek::library
