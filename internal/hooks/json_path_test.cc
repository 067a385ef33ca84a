/*
 * Checks parseJSONPath by rendering its steps back to text and comparing that, or the error
 * message, with a table.
 */
#include "internal/hooks/json_path.h"

#include <gtest/gtest.h>

namespace molvek::hooks {
namespace {

// The steps as ".key" and "[n]", or the error.
std::string steps(std::string_view path) {
  auto got = parseJSONPath(path);
  if (!got) return got.error().Message();
  std::string out;
  // Keys are printed raw, so the key from a[""] shows as a bare dot at the end of ".a.".
  for (const jsonPathSegment& s : *got) out += s.isIndex ? "[" + std::to_string(s.index) + "]" : "." + s.key;
  return out;
}

// "$..a" passes because "$." is removed first and the remaining ".a" may start with a dot, while
// "a..b" has two dots inside the path and fails. Errors quote the path untrimmed, as the row " a[0
// " shows. The twenty-digit index overflows 64 bits and is refused, not wrapped.
TEST(JSONPath, Syntax) {
  struct {
    std::string_view path, want;
  } rows[] = {
      {"$.a.b[0]", ".a.b[0]"},
      {"a.b[0]", ".a.b[0]"},
      {"$[\"a\"].b", ".a.b"},
      {"['a'][0]", ".a[0]"},
      {"a[0]b", ".a[0].b"},
      {".a", ".a"},
      {"$..a", ".a"},
      {" $.a [ +1 ] ", ".a[1]"},
      {"a[-0]", ".a[0]"},
      {"a[\"\"]", ".a."},
      {"a['x\\'']", ".a.x\\'"},
      {"", "empty json_path"},
      {"  ", "empty json_path"},
      {"$", "json_path must reference at least one field or index"},
      {"$.", "empty json_path"},
      {"$a", R"(unexpected syntax after '$' in "$a")"},
      {"a..b", R"(invalid dot placement in "a..b")"},
      {"a.[0]", R"(invalid dot placement in "a.[0]")"},
      {"a.", R"(invalid dot placement in "a.")"},
      {" a[0 ", R"(unclosed '[' in " a[0 ")"},
      {"a[ ]", R"(empty index '[]' in "a[ ]")"},
      {"a[-1]", R"(invalid array index "-1" in "a[-1]")"},
      {"a[x]", R"(invalid array index "x" in "a[x]")"},
      {"a[99999999999999999999]", R"(invalid array index "99999999999999999999" in "a[99999999999999999999]")"},
      {"a]b", R"(unexpected ']' in "a]b")"},
      {"a. .b", R"(empty key segment in "a. .b")"},
  };
  for (const auto& r : rows) EXPECT_EQ(steps(r.path), r.want) << r.path;
}

}  // namespace
}  // namespace molvek::hooks
