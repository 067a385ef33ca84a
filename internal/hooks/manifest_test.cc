/*
 * Pins the exact error texts of manifest decoding and action validation, the JSON written for both
 * kinds of action, and the confinement of skill files. The first two tests are tables that run a
 * document through decodeManifest, or through decodeAction and validate(), and compare the
 * message, where an empty text stands for success. The last test builds a real folder with a link,
 * a FIFO and an oversized file, and reads each through readPluginSkillFiles.
 */
#include "internal/hooks/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/hooks/hooks_file.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::hooks {
namespace {

// A valid action that the validation rows alter by text replacement. Changing its spelling or
// spacing breaks the rows that search for a piece of it.
constexpr std::string_view kModel = R"({"kind":"auxiliary-model","prompt":"Title: {{user_message}}",
  "inputs":{"user_message":{"max_chars":500}},"max_tokens":2000,"timeout_ms":60000,
  "output":{"json_field":"title","first_nonempty_line":true,"strip_markdown":true,"strip_prefix":"title","max_chars":60,"parser":"conversation-title"},
  "fallback":{"input":"user_message","max_chars":30}})";

// A text that doesn't parse is reported here along with its source, and an empty value is returned
// so that the test can go on.
legacycodec::Any doc(std::string_view text) {
  auto d = parseDocument(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : legacycodec::Any();
}

// Gives "" on success, which lets accepted and refused documents share one table.
std::string manifestError(std::string_view text) {
  manifest m;
  base::Status st = decodeManifest(doc(text), m);
  return st ? "" : st.error().Message();
}

// The rows cover the map form of a variant, {"always-on":null}, and an extension key holding null,
// which must be dropped before the core record sees it. Where several things are wrong the row
// fixes which one is reported: {"name":1} also lacks a version, but the type error comes first.
TEST(Manifest, DecodeTexts) {
  struct {
    std::string_view text, want;
  } rows[] = {
      {R"({"name":"a","version":"1","description":"d"})", ""},
      {R"({"name":"a","version":"1","description":"d","activation":{"always-on":null}})", ""},
      {R"({"name":"a","version":"1","description":"d","prompt":null})", ""},
      {R"([])", "invalid length 0, expected struct Manifest with 5 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Manifest"},
      {R"({"version":"1"})", "missing field `name`"},
      {R"({"name":"a","description":"d"})", "missing field `version`"},
      {R"({"name":1})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"a","version":"1","description":"d","author":"x"})",
       "unknown field `author`, expected one of `name`, `version`, `description`, `activation`, `actions`"},
      {R"({"name":"a","version":"1","description":"d","activation":"sometimes"})",
       "unknown variant `sometimes`, expected `user-controllable` or `always-on`"},
      {R"({"name":"a","version":"1","description":"d","activation":{"always-on":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","version":"1","description":"d","activation":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","version":"1","description":"d","actions":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","version":"1","description":"d","actions":{"x":{"kind":"desktop-notification","event":"reply-completed","extra":1}}})",
       "data did not match any variant of untagged enum PluginAction"},
      {R"({"name":"a","version":"1","description":"d","prompt":5})", "prompt: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","version":"1","description":"d","secrets":["K"," k "]})", "secrets[1]: duplicate secret \"k\""},
      {R"({"name":"a","version":"1","description":"d","secrets":[null]})",
       "secrets[0]: invalid type: null, expected string or object"},
      {R"({"name":"a","version":"1","description":"d","skills":[{"name":" "}]})", "skills[0]: name must be non-empty"},
      {R"({"name":"a","version":"1","description":"d","settings_schema":{"type":"array"}})",
       "settings_schema.type must be \"object\""},
  };
  for (auto& r : rows) EXPECT_EQ(manifestError(r.text), r.want) << r.text;

  manifest m;
  // "z" stands before "b" in the text, so the expected order of actionNames shows that the names
  // come out sorted and not as written.
  ASSERT_TRUE(decodeManifest(doc(R"({"name":"a","version":"1","description":"d","actions":{"z":)" + std::string(kModel) +
                                     R"(,"b":{"kind":"desktop-notification","event":"reply-completed"}}})"),
                             m));
  EXPECT_EQ(m.activation, "user-controllable");
  EXPECT_EQ(m.actionNames, (std::vector<std::string>{"b", "z"}));
  // The document gives no "sound", so this checks that the initial true survives decoding.
  EXPECT_TRUE(m.actions.at("b").Notification->Sound);
  EXPECT_TRUE(m.actions.at("z").Model.has_value());
  // Both flags appear although the input had neither, because they are written whatever their
  // value.
  EXPECT_EQ(m.actions.at("b").MarshalJSON(),
            R"({"kind":"desktop-notification","event":"reply-completed","system_notification":true,"sound":true})");
  // "parser" moves to the front of "output", since the order of writing is fixed and not taken
  // from the input. The unset optional members, such as "default" and "required", do not appear.
  EXPECT_EQ(m.actions.at("z").MarshalJSON(),
            R"({"kind":"auxiliary-model","prompt":"Title: {{user_message}}","inputs":{"user_message":{"max_chars":500}},)"
            R"("max_tokens":2000,"timeout_ms":60000,"output":{"parser":"conversation-title","json_field":"title",)"
            R"("first_nonempty_line":true,"strip_markdown":true,"strip_prefix":"title","max_chars":60},)"
            R"("fallback":{"input":"user_message","max_chars":30}})");
}

// One change to the valid action per row, and the validation text it gives.
TEST(Manifest, ActionValidation) {
  // Replaces the first match of from in a copy of kModel. The check reports a piece that isn't
  // found, so a row can't pass by testing the unchanged action.
  auto patched = [](std::string_view from, std::string_view to) {
    std::string s(kModel);
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Builds i0 to i32 and adds user_message, 34 inputs against the limit of 32. user_message stays
  // because the prompt and the fallback refer to it, which leaves the count as the one broken
  // rule.
  std::string many_inputs = "{";
  for (int i = 0; i < 33; ++i) many_inputs += (i ? "," : "") + std::string("\"i") + std::to_string(i) + "\":{\"max_chars\":1}";
  many_inputs += ",\"user_message\":{\"max_chars\":1}}";
  struct {
    std::string action, want;
  } rows[] = {
      {std::string(kModel), ""},
      {patched("\"max_tokens\":2000", "\"max_tokens\":16385"), "invalid auxiliary-model action constraints"},
      {patched("\"timeout_ms\":60000", "\"timeout_ms\":0"), "invalid auxiliary-model action constraints"},
      {patched("\"parser\":\"conversation-title\"", "\"parser\":\"other\""), "invalid auxiliary-model action constraints"},
      {patched("{\"user_message\":{\"max_chars\":500}}", many_inputs), "invalid auxiliary-model action constraints"},
      {patched("\"json_field\":\"title\"", "\"json_field\":\"\""), "invalid auxiliary-model action constraints"},
      {patched("\"input\":\"user_message\"", "\"input\":\"nope\""), "invalid auxiliary-model action constraints"},
      {patched("{\"user_message\":{\"max_chars\":500}}", "{\"user_message\":{\"max_chars\":500},\"a-b\":{\"max_chars\":1}}"),
       "invalid auxiliary-model action inputs"},
      {patched("{\"user_message\":{\"max_chars\":500}}", "{\"user_message\":{\"max_chars\":0}}"),
       "invalid auxiliary-model action inputs"},
      {patched("{{user_message}}", "{{ user_message }}"), "unsupported action prompt placeholder"},
      {patched("Title: {{user_message}}", "}} {{user_message}}"), ""},
      {patched("Title: {{user_message}}", "{{user_message}} }}"), "unsupported action prompt placeholder"},
      {patched("Title: {{user_message}}", "{{user_message"), "unsupported action prompt placeholder"},
      {R"({"kind":"desktop-notification","event":"other"})", "invalid desktop-notification action"},
  };
  for (auto& r : rows) {
    auto a = decodeAction(doc(r.action));
    // Every row has to decode, so the compared text is known to come from validate(). That holds
    // for the notification with the event "other" too, as its value isn't checked while decoding.
    ASSERT_TRUE(a.has_value()) << r.action << a.error().Message();
    base::Status st = a->validate();
    EXPECT_EQ(st ? "" : st.error().Message(), r.want) << r.action;
  }
  // 4294967296 is one more than a 32-bit unsigned number can hold. It and the fraction fail in
  // decodeAction, before validate() could compare them with the limit of 16384.
  EXPECT_FALSE(decodeAction(doc(patched("\"max_tokens\":2000", "\"max_tokens\":4294967296"))).has_value());
  EXPECT_FALSE(decodeAction(doc(patched("\"max_tokens\":2000", "\"max_tokens\":1.5"))).has_value());
}

TEST(Manifest, SkillFilesStayInsideThePlugin) {
  testutil::TempDir dir;
  std::string plugin = dir.Mkdir("p");
  dir.WriteFile("p/skills/a.md", "A");
  dir.WriteFile("outside.md", "secret");
  // The link lies inside the plugin folder and its target outside, so the path text alone looks
  // harmless and the refusal has to come from resolving it.
  ASSERT_EQ(symlink(dir.Join("outside.md").c_str(), dir.Join("p/link.md").c_str()), 0);
  // Nothing ever writes to this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo(dir.Join("p/fifo.md").c_str(), 0600), 0);
  // One byte over the cap of 1048576, the smallest size that must be refused.
  dir.WriteFile("p/huge.md", std::string(kMaxSkillFileBytes + 1, 'x'));
  // Reduces a result to one string: the error text, "none", or the first entry as "path=text".
  auto read = [&](std::string path) -> std::string {
    auto r = readPluginSkillFiles(plugin, {{.Name = "s", .Path = path}});
    if (!r) return r.error().Message();
    return *r ? (*r)->begin()->first + "=" + (*r)->begin()->second : "none";
  };
  // The key in the result is the cleaned path, not the spelling in the manifest.
  EXPECT_EQ(read("./skills//a.md"), "skills/a.md=A");
  EXPECT_EQ(read("../outside.md"), "skill path \"../outside.md\" must be relative inside plugin directory");
  EXPECT_EQ(read("/etc/passwd"), "skill path \"/etc/passwd\" must be relative inside plugin directory");
  // The wording differs from the two rows above: those fail on the path text, this one after the
  // link is resolved.
  EXPECT_EQ(read("link.md"), "skill path \"link.md\" escapes plugin directory");
  EXPECT_NE(read("fifo.md").find("is not a regular file"), std::string::npos);
  EXPECT_NE(read("huge.md").find("file is larger than"), std::string::npos);
  // The path would be refused if it were looked at. Success with no files shows that inline
  // content makes the reader pass over it.
  auto inline_only = readPluginSkillFiles(plugin, {{.Name = "s", .Content = "x", .Path = "../x"}});
  ASSERT_TRUE(inline_only.has_value());
  EXPECT_FALSE(inline_only->has_value());
}

}  // namespace
}  // namespace molvek::hooks
