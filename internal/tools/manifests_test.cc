/*
 * Checks the built-in tool manifests and the settings that switch those tools off. The manifest
 * tests go from the embedded bytes, compared with golden files, to the parsed map and then to the
 * specs built from it, so a change in a manifest usually needs its golden file and its table row
 * changed too. The switch tests write real files to a temporary folder and pass their paths as raw
 * JSON parameters, as a caller would. One of them changes HOME for the whole process and must put
 * it back before it can return.
 */
#include "internal/tools/manifests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/path.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tools/catalog.h"

namespace molvek::tools {
namespace {

// Binary mode keeps the bytes exact for comparison. A file that can't be opened reads as an empty
// string, so it shows up as a content mismatch rather than an error here.
std::string ReadTestdata(const std::string& rel) {
  std::ifstream in(std::string(MOLVEK_TESTDATA_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Values are raw JSON text, so a string value must bring its own quotes: see Quoted below.
ParamMap Params(std::initializer_list<std::pair<const std::string, std::string>> kv) {
  ParamMap out;
  for (const auto& [k, v] : kv) out.emplace(k, base::RawJSON(v));
  return out;
}

TEST(BuiltinManifestsTest, EmbeddedFilesAreTheGoldenFiles) {
  const auto files = EmbeddedBuiltinManifests();
  ASSERT_EQ(files.size(), 19u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    if (i > 0) {
      // Strictly less, so this proves both sorted order and the absence of duplicate names.
      EXPECT_LT(files[i - 1].name, files[i].name);
    }
    EXPECT_EQ(files[i].content, ReadTestdata("golden/builtin_manifests/" + std::string(files[i].name)));
  }
  // The loop only goes from embedded to golden. Comparing the counts also catches a golden file
  // that has no embedded counterpart.
  auto dir = base::ReadDir(std::string(MOLVEK_TESTDATA_DIR) + "/golden/builtin_manifests");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->size(), files.size());
}

TEST(BuiltinManifestsTest, ManifestsMatchTheTable) {
  // snippet only says whether the text is non-empty, and guidelines is a count. tags_present tells
  // a manifest that has a tag list, even an empty one, from a manifest without one.
  struct Row {
    std::string_view name, side_effect, activation;
    bool snippet;
    std::size_t guidelines;
    bool tags_present, host_storage, exclusive;
  };
  const Row rows[] = {
      {"bot__ask", "write", "always-on", true, 3, false, false, false},
      {"bot__create", "write", "always-on", true, 4, false, false, false},
      {"bot__list", "read_only", "always-on", true, 1, false, false, false},
      {"bot__send", "write", "always-on", true, 1, false, false, false},
      {"bot__update", "write", "always-on", true, 2, false, false, false},
      {"canvas", "read_only", "user-controllable", true, 5, false, false, false},
      {"computer", "write", "user-controllable", true, 4, false, false, false},
      {"enterprise_knowledge_read_document", "read_only", "user-controllable", false, 0, false, false, false},
      {"enterprise_knowledge_search", "read_only", "user-controllable", false, 0, false, false, false},
      {"external_agent", "write", "always-on", false, 0, false, false, false},
      {"grep", "read_only", "always-on", false, 0, false, false, false},
      {"load_skill", "read_only", "user-controllable", true, 3, true, false, false},
      {"plan__show", "read_only", "always-on", true, 0, false, false, true},
      {"plan__update", "read_only", "always-on", true, 5, false, false, true},
      {"preview_media", "read_only", "user-controllable", true, 8, false, false, false},
      {"render_a2ui", "unknown", "user-controllable", true, 12, false, false, false},
      {"show_widget", "unknown", "user-controllable", true, 19, false, false, false},
      {"web_fetch", "read_only", "user-controllable", false, 0, false, true, false},
      {"web_search", "read_only", "user-controllable", false, 0, false, false, false},
  };
  const BuiltinManifestMap& all = LoadBuiltinManifests();
  // Equal sizes, together with finding each distinct row name below, mean that the map holds
  // exactly these tools.
  ASSERT_EQ(all.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Must be an ASSERT: the next line dereferences the result of find, which is undefined for a
    // missing name.
    ASSERT_TRUE(HasBuiltinManifest(row.name));
    const BuiltinManifest& m = all.find(row.name)->second;
    EXPECT_EQ(m.SideEffect, row.side_effect);
    EXPECT_EQ(m.Activation, row.activation);
    EXPECT_EQ(m.Handler, "builtin:" + std::string(row.name));
    EXPECT_FALSE(m.Deferred);
    EXPECT_EQ(!m.Snippet.empty(), row.snippet);
    EXPECT_EQ(m.Guidelines.size(), row.guidelines);
    EXPECT_EQ(m.Tags.has_value(), row.tags_present);
    EXPECT_EQ(m.HostManagesResultStorage, row.host_storage);
    EXPECT_EQ(m.RequiresExclusiveExecution, row.exclusive);
    EXPECT_EQ(BuiltinUserControllable(row.name), row.activation == "user-controllable");
    // No manifest tool is also a catalogue tool.
    EXPECT_FALSE(ToolCatalogSpec(row.name).has_value());
  }
  EXPECT_FALSE(HasBuiltinManifest("read"));
}

// Covers what is lost or kept between manifest and spec. load_skill has a tag list and grep has
// none, yet both specs end up with empty Tags. Write is true for the side effect "write";
// "unknown" is passed on as text and leaves Write false.
TEST(BuiltinManifestsTest, SpecEdgeCases) {
  const ToolSpec load_skill = BuiltinSpec("load_skill");
  EXPECT_TRUE(load_skill.Tags.empty());
  EXPECT_EQ(load_skill.PromptGuidelines.size(), 3u);
  const ToolSpec grep = BuiltinSpec("grep");
  EXPECT_TRUE(grep.Tags.empty());
  EXPECT_FALSE(grep.Write);
  EXPECT_EQ(grep.SideEffect, "read_only");
  EXPECT_TRUE(BuiltinSpec("computer").Write);
  const ToolSpec a2ui = BuiltinSpec("render_a2ui");
  EXPECT_EQ(a2ui.SideEffect, "unknown");
  EXPECT_FALSE(a2ui.Write);
  // The schema is the file's bytes, indentation included.
  EXPECT_NE(grep.InputSchema.str().find("\n      \"pattern\""), std::string::npos);
  EXPECT_EQ(BuiltinSpec("plan__update").PromptSnippet, LoadBuiltinManifests().find("plan__update")->second.Snippet);
}

TEST(BuiltinManifestsDeathTest, UnknownNameStopsTheProcess) {
  // The statement runs in a child process, and the pattern is matched against what that child
  // prints to stderr.
  EXPECT_DEATH(BuiltinSpec("nope"), "missing builtin manifest: nope");
}

// GoogleTest builds a new fixture object for each test, so no test sees another's config.toml.
class ToolSwitchesTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. The file name is
  // fixed, so a second call within a test targets the same path.
  std::string WriteConfig(std::string_view text) {
    const std::string path = base::Join(dir_.Path(), "config.toml");
    EXPECT_TRUE(base::WriteFile(path, text));
    return path;
  }
  // Adds quotes but escapes nothing, so it only suits paths without quotes or backslashes.
  static std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

  testutil::TempDir dir_;
};

TEST_F(ToolSwitchesTest, PluginEntriesSwitchToolsOff) {
  // Only web_search qualifies. The others each miss one condition: no name after the prefix,
  // enabled set to true, no enabled key, a different prefix, and "tool:" not at the start of the
  // key.
  const std::string path = WriteConfig(R"(
[plugins.state."tool:"]
enabled = false

[plugins.state."tool:web_search"]
enabled = false

[plugins.state."tool:canvas"]
enabled = true

[plugins.state."tool:grep"]
trusted_hash = "x"

[plugins.state."capability:kanban_board"]
enabled = false

[plugins.state."xtool:computer"]
enabled = false
)");
  const auto off = BuiltinDisabledByConfig(Params({{"config_path", Quoted(path)}}), "");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, (std::set<std::string>{"web_search"}));
}

// The result is an empty optional, not an empty set, so callers can tell "no usable configuration"
// from "nothing switched off".
TEST_F(ToolSwitchesTest, MissingOrBrokenFileSwitchesNothingOff) {
  EXPECT_FALSE(BuiltinDisabledByConfig(Params({{"config_path", Quoted(dir_.Path() + "/absent.toml")}}), "").has_value());
  const std::string broken = WriteConfig("[plugins\n");
  EXPECT_FALSE(BuiltinDisabledByConfig(Params({{"config_path", Quoted(broken)}}), "").has_value());
}

TEST_F(ToolSwitchesTest, NonStringPathFallsBackToTheDataFolder) {
  // The home folder's configuration is not this process's: only the data folder's counts.
  ASSERT_TRUE(base::MkdirAll(base::Join(dir_.Path(), ".wembra")));
  // A decoy: if the home folder were consulted, canvas would appear in the results below.
  ASSERT_TRUE(base::WriteFile(base::Join(dir_.Path(), ".wembra", "config.toml"),
                              "[plugins.state.\"tool:canvas\"]\nenabled = false\n"));
  const std::string data = base::Join(dir_.Path(), "data");
  ASSERT_TRUE(base::MkdirAll(data));
  ASSERT_TRUE(base::WriteFile(base::Join(data, "config.toml"), "[plugins.state.\"tool:show_widget\"]\nenabled = false\n"));
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old only serves to
  // tell an unset HOME from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("HOME", dir_.Path().c_str(), 1);
  EXPECT_EQ(ToolConfigPath({}, data), base::Join(data, "config.toml"));
  // 42 is valid JSON but not a string, so it must act like an absent parameter.
  const auto off = BuiltinDisabledByConfig(Params({{"config_path", "42"}}), data);
  const auto off_absent = BuiltinDisabledByConfig({}, data);
  const auto no_data = BuiltinDisabledByConfig({}, "");
  // Restored before the first ASSERT that follows, since a failing ASSERT returns at once and
  // would leave HOME changed for later tests.
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, (std::set<std::string>{"show_widget"}));
  EXPECT_EQ(off_absent, off);
  EXPECT_FALSE(no_data.has_value());
}

// A path that is not a regular file is refused at once; it is never opened in a way that blocks.
TEST_F(ToolSwitchesTest, ConfigPathMustBeARegularFile) {
  const std::string config = WriteConfig("[plugins.state.\"tool:canvas\"]\nenabled = false\n");
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // hang rather than fail.
  const std::string fifo = base::Join(dir_.Path(), "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The target is a valid regular file, yet the link is refused: the check judges the path itself,
  // not what it points to.
  const std::string link = base::Join(dir_.Path(), "link.toml");
  ASSERT_EQ(::symlink(config.c_str(), link.c_str()), 0);
  const struct {
    std::string path;
    std::string error;  // "" when the path passes
  } cases[] = {
      {config, ""},
      {base::Join(dir_.Path(), "absent.toml"), ""},
      {fifo, "config_path: " + fifo + " is not a regular file"},
      {link, "config_path: " + link + " is not a regular file"},
      {dir_.Path(), "config_path: " + dir_.Path() + " is not a regular file"},
      {"/dev/zero", "config_path: /dev/zero is not a regular file"},
  };
  for (const auto& c : cases) {
    const ParamMap params = Params({{"config_path", Quoted(c.path)}});
    auto st = CheckToolConfigPath(params);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error) << c.path;
    if (!c.error.empty()) {
      // The loader must refuse the path too. For the link this is telling, because following it
      // would return a set holding canvas.
      EXPECT_FALSE(BuiltinDisabledByConfig(params, "").has_value()) << c.path;
    }
  }
}

TEST(ToolSwitchesFromConfigTest, ReadsTheRecord) {
  config::AppConfig cfg;
  cfg.Plugins.State["tool:board_list"].Enabled = false;
  // An unset flag is not the same as false: only an explicit false switches a tool off.
  cfg.Plugins.State["tool:ocr"].Enabled = std::nullopt;
  cfg.Hooks.State["tool:canvas"].Enabled = false;  // hooks are not plugins
  EXPECT_EQ(BuiltinDisabledFromConfig(cfg), (std::set<std::string>{"board_list"}));
}

// Only the exact lower-case string "image" as a direct element of a JSON array counts. A bare
// string, an object key inside the array, null and malformed JSON all give false, as does a
// missing parameter.
TEST(ImageInputTest, Table) {
  const struct {
    std::string_view raw;
    bool want;
  } cases[] = {
      {R"(["text", "image"])", true}, {R"(["Image"])", false}, {R"("image")", false},
      {"null", false},                {"[1, {\"image\":1}]", false}, {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ImageInputDeclared(Params({{"input_modalities", std::string(c.raw)}})), c.want);
  }
  EXPECT_FALSE(ImageInputDeclared({}));
}

}  // namespace
}  // namespace molvek::tools
