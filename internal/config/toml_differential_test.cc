// The reader against an independent TOML parser (smol-toml, run by Node): on a corpus of
// documents the reader accepts, both must build the same tree; the deliberate differences
// are listed below and checked on both sides.
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/process.h"
#include "internal/config/toml.h"

namespace molvek::config {
namespace {

// The tagged form the Node script writes (see testdata/toml_tagged.mjs).
boost::json::value Tag(const TomlValue& v) {
  // Integers travel as decimal text and floats as their bit pattern, because a JSON number becomes
  // a double in Node, where 9007199254740993 would turn into 9007199254740992. The tags also keep
  // integer 1, i with "1", apart from float 1.0, f with "3ff0000000000000".
  switch (v.Kind()) {
    case TomlKind::kTable: {
      boost::json::object o;
      for (const auto& [k, e] : v.Table()) o.emplace(k, Tag(e));
      return boost::json::object{{"t", o}};
    }
    case TomlKind::kArray: {
      boost::json::array a;
      for (const auto& e : v.Array()) a.push_back(Tag(e));
      return boost::json::object{{"a", a}};
    }
    // Shares the tag of a plain array, so the comparison does not see whether an array came from
    // [[header]] lines or from brackets.
    case TomlKind::kTableArray: {
      boost::json::array a;
      for (const auto& t : v.TableArray().tables) a.push_back(Tag(TomlValue(t)));
      return boost::json::object{{"a", a}};
    }
    case TomlKind::kString:
      return boost::json::object{{"s", v.String()}};
    case TomlKind::kInteger:
      return boost::json::object{{"i", std::to_string(v.Integer())}};
    case TomlKind::kFloat: {
      // Sixteen hex digits and the terminating zero. Comparing bits rather than values also tells
      // -0.0 (8000000000000000) from 0.0.
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v.Float())));
      return boost::json::object{{"f", hex}};
    }
    case TomlKind::kBool:
      return boost::json::object{{"b", v.Bool()}};
  }
  return nullptr;
}

// smol-toml's verdict on each document: the tagged tree, or null when it refused it.
std::vector<boost::json::value> RunSmolToml(const std::vector<std::string>& docs) {
  auto node = base::LookPath("node");
  if (!node) return {};
  boost::json::array input;
  for (const auto& d : docs) input.push_back(boost::json::string(d));
  auto json = base::MarshalJSONValue(input);
  EXPECT_TRUE(json.has_value());
  base::SpawnOptions o;
  o.argv = {*node, std::string(MOLVEK_TESTDATA_DIR) + "/toml_tagged.mjs"};
  o.dir = MOLVEK_SOURCE_DIR;  // node_modules of the repository
  auto run = base::RunCommand(base::Background(), o, 64 << 20, *json);
  EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().Message());
  // EXPECT_TRUE records a failure and carries on, so this return is what keeps a missing result
  // from being dereferenced. The empty list then fails the size check in the calling test.
  if (!run) return {};
  EXPECT_TRUE(run->status.Success()) << run->err;
  auto parsed = base::ParseJSON(run->out);
  EXPECT_TRUE(parsed.has_value()) << run->out.substr(0, 200);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<boost::json::value> out;
  for (const auto& r : parsed->as_array()) {
    // Null is free to mean a refusal: an accepted document is a table, and a table is tagged as an
    // object.
    out.push_back(r.as_object().at("ok").as_bool() ? r.as_object().at("value") : boost::json::value(nullptr));
  }
  return out;
}

class TomlDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Without it, a machine that lacks Node
    // would fail the size checks on RunSmolToml's empty list instead of reporting skipped tests.
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(TomlDifferentialTest, CorpusAgrees) {
  const std::string dir = std::string(MOLVEK_TESTDATA_DIR) + "/toml_corpus";
  auto entries = base::ReadDir(dir);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  std::vector<std::string> docs;
  for (const auto& e : *entries) {
    auto text = base::ReadFile(dir + "/" + e.name, 1 << 20);
    ASSERT_TRUE(text.has_value()) << e.name;
    names.push_back(e.name);
    docs.push_back(*text);
  }
  // Without a lower bound, an emptied corpus directory would pass with nothing compared.
  ASSERT_GE(docs.size(), 10u);
  const auto theirs = RunSmolToml(docs);
  // Results are matched to documents by index, so the loop may start only when there is exactly
  // one for each.
  ASSERT_EQ(theirs.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto ours = parseTOMLDocument(docs[i]);
    ASSERT_TRUE(ours.has_value()) << names[i];
    ASSERT_FALSE(theirs[i].is_null()) << names[i] << " refused by smol-toml";
    // Boost.JSON compares objects without regard to member order, so the byte order of TomlTable
    // cannot cause a mismatch.
    EXPECT_EQ(Tag(TomlValue(std::move(*ours))), theirs[i]) << names[i] << "\nsmol-toml: " << theirs[i];
  }
}

// Where this reader means to differ from TOML 1.1 as smol-toml reads it.
TEST_F(TomlDifferentialTest, DeliberateDifferences) {
  // ours and theirs say whether each reader accepts doc. The bracket case nests kMaxTOMLDepth + 10
  // = 522 arrays, ten past the limit.
  const struct {
    std::string doc;
    bool ours;
    bool theirs;
    std::string_view why;
  } cases[] = {
      {"d = 1979-05-27\n", false, true, "no dates or times of any kind"},
      {"d = 1979-05-27T07:32:00Z\n", false, true, "no date-times"},
      {"t = 07:32:00\n", false, true, "no local times"},
      {"f = inf\n", false, true, "no words for infinity"},
      {"f = -inf\n", false, true, "no words for infinity"},
      {"f = nan\n", false, true, "no not-a-number"},
      {"a = 1\n\rb = 2\n", true, false, "a lone carriage return between lines counts as a line break"},
      {"s = \"\"\"a\r\nb\"\"\"\n", true, true, "CR LF inside a multi-line string is stored as LF"},
      {"s = '''a\r\nb'''\n", true, true, "the same in a multi-line literal string"},
      {"a = " + std::string(kMaxTOMLDepth + 10, '[') + std::string(kMaxTOMLDepth + 10, ']') + "\n", false, true,
       "nesting is bounded"},
  };
  std::vector<std::string> docs;
  for (const auto& c : cases) docs.push_back(c.doc);
  const auto theirs = RunSmolToml(docs);
  ASSERT_EQ(theirs.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(parseTOMLDocument(docs[i]).has_value(), cases[i].ours) << cases[i].why;
    EXPECT_EQ(!theirs[i].is_null(), cases[i].theirs) << cases[i].why;
  }
  // Both read the multi-line strings, with different contents.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Of the cases above, this picks the two multi-line strings. In the tagged tree their text
    // sits under t (the root table), s (the key) and s again (the string tag).
    if (!docs[i].starts_with("s = ")) continue;
    EXPECT_EQ(parseTOMLDocument(docs[i])->at("s").String(), "a\nb");
    EXPECT_EQ(theirs[i].at("t").at("s").at("s").as_string(), "a\r\nb");
  }
}

// Refused documents of the reader's own tests that TOML refuses as well.
TEST_F(TomlDifferentialTest, BothRefuse) {
  // Some of these are near misses of valid input. A carriage return straight after a value is
  // refused, though one at the start of a line is accepted above; six quotes after x are one more
  // than the closing three plus the two that may belong to the text; [a.b] cannot reopen a table
  // made by the dotted key a.b.c.
  const std::vector<std::string> docs = {
      "a = 1\na = 2\n",          "[a]\n[a]\n",          "a.b.c = 1\n[a.b]\n",   "x = {a = 1}\nx.b = 2\n",
      "v = [1]\n[[v]]\n",        "a = 1__0\n",          "a = 0x_1\n",           "a = 00\n",
      "a = 1.\n",                "a = \"\\q\"\n",       "a = \"\\uD800\"\n",    "a = \"\"\"x\"\"\"\"\"\"\n",
      "a = 1\rb = 2\n",          "a =\n1\n",             "\"\"\"k\"\"\" = 1\n",   "a = 0XFF\n",
      "a = +0x1\n",              "t = {a = {b = 1}, a.c = 2}\n", "[[a]]\n[a]\n", "a = [,]\n",
  };
  const auto theirs = RunSmolToml(docs);
  ASSERT_EQ(theirs.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_FALSE(parseTOMLDocument(docs[i]).has_value()) << docs[i];
    EXPECT_TRUE(theirs[i].is_null()) << docs[i];
  }
}

}  // namespace
}  // namespace molvek::config
