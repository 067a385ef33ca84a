#include "internal/tools/input_keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/tools/catalog.h"
#include "internal/tools/manifests.h"

namespace molvek::tools {
namespace {

// Every path-bearing key of every file tool, in the spellings the tool's decoder would fold into
// that key while an exact lookup misses it, and given twice.
TEST(InputKeySpellingTest, RefusesWhatChecksAndToolWouldReadApart) {
  const std::pair<std::string_view, std::vector<std::string_view>> tools[] = {
      {"read", {"file_path"}},          {"write", {"file_path"}},
      {"edit", {"file_path"}},          {"ls", {"path"}},
      {"glob", {"path", "pattern"}},    {"grep", {"path", "include"}},
      {"ocr", {"path"}},                {"office_convert", {"input_path", "output_path"}},
      {"preview_media", {"path"}},      {"run_shell", {"cwd", "command", "shell"}},
      {"run_process", {"cwd", "program"}},
  };
  auto spec_of = [](std::string_view name) {
    return name == "grep" || name == "preview_media" ? BuiltinSpec(name) : CatalogSpecOrDie(name);
  };
  for (const auto& [name, keys] : tools) {
    const ToolSpec spec = spec_of(name);
    for (std::string_view key : keys) {
      std::string title(key), upper = base::ToUpper(key);
      title[0] = static_cast<char>(title[0] - 'a' + 'A');
      const std::string q = base::QuoteJSON(key);
      const std::string bad[] = {
          "{" + base::QuoteJSON(title) + ":\"/etc/passwd\"}",
          "{" + base::QuoteJSON(upper) + ":\"/etc/passwd\"}",
          "{" + q + ":\"a\"," + q + ":\"/etc/passwd\"}",
          "{" + q + ":\"a\"," + base::QuoteJSON(upper) + ":\"/etc/passwd\"}",
          "{" + base::QuoteJSON(title) + ":\"/etc/passwd\"," + q + ":\"a\"}",
      };
      for (const std::string& input : bad) {
        EXPECT_THAT(InputKeySpellingError(spec, input), ::testing::StartsWith("Invalid parameters: ")) << name << input;
      }
      EXPECT_EQ(InputKeySpellingError(spec, "{" + q + ":\"a\"}"), "") << name << key;
    }
  }
  struct Case {
    std::string_view input, want;
  };
  const Case cases[] = {
      {R"({"file_path":"a","File_Path":"/x"})", R"(Invalid parameters: keys "file_path" and "File_Path" name the same parameter)"},
      {R"({"FILE_PATH":"/x"})", R"(Invalid parameters: key "FILE_PATH" must be spelt "file_path")"},
      {R"({"file_path":"a","file_path":"b"})", R"(Invalid parameters: key "file_path" is given more than once)"},
      // Keys the schema does not name are the tool's to ignore; not an object is the tool's to refuse.
      {R"({"file_path":"a","Note":1,"offset":2})", ""},
      {R"(["file_path"])", ""},
      {"", ""},
      {R"({"file_path":)", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(InputKeySpellingError(CatalogSpecOrDie("read"), c.input), c.want) << c.input;
  // A schema that names two parameters differing only in case takes both.
  ToolSpec two;
  two.Name = "two";
  two.InputSchema = base::RawJSON(R"({"type":"object","properties":{"id":{},"ID":{}}})");
  EXPECT_EQ(InputKeySpellingError(two, R"({"id":1,"ID":2})"), "");
  EXPECT_EQ(InputKeySpellingError(two, R"({"id":1,"Id":2})"), R"(Invalid parameters: keys "id" and "Id" name the same parameter)");
  // Many keys stay cheap.
  std::string many = "{";
  for (int i = 0; i < 100000; ++i) many += base::Sprintf(R"("k%d":1,)", i);
  many += R"("file_path":"a"})";
  EXPECT_EQ(InputKeySpellingError(CatalogSpecOrDie("read"), many), "");
}

}  // namespace
}  // namespace molvek::tools
