/*
 * Pins down how ParseTemplateSpec reads a metadata document, mostly through tables of small JSON
 * texts. Obj turns a literal into an object, and V3 lays a patch over a minimal version 3
 * document, so that a row shows only the member under test. The tests cover the lenient older
 * versions, the defaults for scope and upgrade policy, the exact error text and code of the strict
 * version, the values of a fully filled document, and very long lists. The error texts begin with
 * the path of the offending member, so renaming a path or reordering checks can break rows here.
 */
#include "internal/agents/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agents/types.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"

namespace molvek::agents {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;

// The text must hold a JSON object, since the result is taken as one without asking for its kind.
json::object Obj(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v->get_object();
}

// A valid version 3 document with patch's members laid over it (null members removed).
json::object V3(std::string_view patch) {
  json::object doc = Obj(R"({"schema_version":3,"id":"t","version":"1.0"})");
  // Members are replaced whole, not merged. A patch of {"id":null} leaves id in the document with
  // a null value, and a patched block takes nothing from an earlier one.
  for (const auto& [k, v] : Obj(patch)) doc[k] = v;
  return doc;
}

// Junk that version 3 refuses, such as a string for dependencies, a number for tool_policy or a
// workspace path, must not make an older document fail.
TEST(TemplateSpecTest, LenientVersionsNeverFail) {
  json::object doc = Obj(R"({"id":" t ","version":" 2 ","name":" N ","description":" d ","hidden":true,
      "dependencies":"junk","tool_policy":7,"workspace":"/x","appearance":{"shape":"bogus"},
      "source":"store","author":" Cal venor ","update_policy":"locked","capability_boundary":" b "})");
  auto s = ParseTemplateSpec(doc);
  ASSERT_TRUE(s) << s.error().Message();
  // No schema_version is given, and such a document is read as version 2.
  EXPECT_EQ(s->SchemaVersion, 2);
  EXPECT_EQ(s->TemplateID, "t");
  EXPECT_EQ(s->Appearance.DefaultName, "N");
  // Names and ids are trimmed, while the description and the boundary text keep their spaces as
  // written.
  EXPECT_EQ(s->Delegation.Description, " d ");
  EXPECT_EQ(s->CapabilityBoundary.Text, " b ");
  EXPECT_FALSE(s->Delegation.Discoverable);
  EXPECT_EQ(s->Scope, "community") << "an author's name makes no template official";
  // "locked" in update_policy is the older spelling of what the spec calls "pin".
  EXPECT_EQ(s->UpgradePolicy, "pin");
  EXPECT_EQ(s->WorkspacePolicy, "default");
  // The unknown shape "bogus" is dropped here; version 3 reports an unknown shape as an error.
  EXPECT_TRUE(s->Appearance.Shape.empty());
  // An unset optional, which is not the same as an empty list: the unusable tool_policy sets no
  // restriction at all.
  EXPECT_FALSE(s->CapabilityBoundary.Tools.OnlyTools);
  doc["schema_version"] = 1;
  EXPECT_TRUE(ParseTemplateSpec(doc));
  // Even an empty document parses, so in the lenient versions no member is required.
  EXPECT_TRUE(ParseTemplateSpec({}));
}

// Scope follows source and store_slug. The source is matched exactly, so "STORE" gives "personal",
// while the slug " builtin.x" counts in spite of its leading space. The policy is "pin" for a
// locked update_policy or a non-blank pinned_version, and a pinned_version of only spaces leaves
// it at "follow". A template block asking for "official" gets it only where the source already
// grants it, but "community" does narrow a builtin one.
TEST(TemplateSpecTest, ScopeAndUpgradeDefaults) {
  struct Case {
    const char* doc;
    const char* scope;
    const char* upgrade;
  } cases[] = {
      // Official by where it came from, never by the author it names.
      {R"({"source":"store","author":"MOLVEK"})", "community", "follow"},
      {R"({"source":"store","author":" mol vek ","store_slug":"acme.x"})", "community", "follow"},
      {R"({"source":"store","author":"calvenor"})", "community", "follow"},
      {R"({"source":"store","store_slug":" builtin.x"})", "official", "follow"},
      {R"({"source":"store","author":"someone"})", "community", "follow"},
      {R"({"source":"STORE","author":"molvek"})", "personal", "follow"},
      {R"({"source":"builtin"})", "official", "follow"},
      {R"({"source":5,"pinned_version":" 1 "})", "personal", "pin"},
      {R"({"pinned_version":"  "})", "personal", "follow"},
      {R"({"update_policy":"locked"})", "personal", "pin"},
      // A template's own block may narrow its scope, never make itself official.
      {R"({"schema_version":3,"id":"t","version":"1","source":"store","template":{"scope":"official"}})", "community", "follow"},
      {R"({"schema_version":3,"id":"t","version":"1","template":{"scope":"official"}})", "personal", "follow"},
      {R"({"schema_version":3,"id":"t","version":"1","source":"store","store_slug":"builtin.x","template":{"scope":"official"}})",
       "official", "follow"},
      {R"({"schema_version":3,"id":"t","version":"1","source":"builtin","template":{"scope":"community"}})", "community", "follow"},
  };
  // Both values are compared for each row, so a row about scope also guards the upgrade default.
  for (const auto& c : cases) {
    auto s = ParseTemplateSpec(Obj(c.doc));
    ASSERT_TRUE(s) << c.doc;
    EXPECT_EQ(s->Scope, c.scope) << c.doc;
    EXPECT_EQ(s->UpgradePolicy, c.upgrade) << c.doc;
  }
}

// Each row patches the minimal document and names the exact error. Several rows come in pairs
// around a limit: 3.0 passes as an integer and 2.5 does not, and a memory_seed of 16000 characters
// passes where 16001 fails. A schedule is judged by its number of fields only, so "a b c d e" is
// accepted and "* * * *" is refused with "got 4".
TEST(TemplateSpecTest, EveryDetailTextWithItsPath) {
  const std::string name121(121, 'n');
  // One character more than a default name may have.
  std::string ideographs;
  // Each ideograph takes three bytes in UTF-8, so 120 of them make 360 bytes. The name is
  // accepted, which shows that the limit counts code points and not bytes.
  for (int i = 0; i < 120; ++i) ideographs += "\xE5\xAD\x97";  // 字
  struct Case {
    // Secret names match as whole keys in any letter case: "Api_Key" and "SECRETS" are refused at
    // any depth in a block, while "api-key" and "my_token" pass. Keys at the top level of the
    // document are not examined.
    std::string patch;
    // Indexes in the path are zero-based. Duplicates are judged by kind and trimmed id together:
    // of skill "a", plugin "a" and skill " a " only the third clashes, hence dependencies[2]. A
    // tool listed twice in only_tools is reported by its first position there.
    std::string message;  // "" for success
    // The default fits all rows but the one for version 4, which has a code of its own so that a
    // caller can tell a newer format from a bad document.
    const char* code = "AGENTS_INVALID_TEMPLATE";
  } cases[] = {
      {R"({"schema_version":3.0})", ""},
      {R"({"schema_version":2.5})", "schema_version: must be an integer"},
      {R"({"schema_version":"3"})", "schema_version: must be an integer"},
      {R"({"schema_version":true})", "schema_version: must be an integer"},
      {R"({"schema_version":1e300})", "schema_version: must be an integer"},
      {R"({"schema_version":0})", "schema_version: invalid template schema version 0"},
      {R"({"schema_version":-4})", "schema_version: invalid template schema version -4"},
      {R"({"schema_version":4})", "schema_version: unsupported template schema version 4",
       "AGENTS_UNSUPPORTED_TEMPLATE_SCHEMA_VERSION"},
      {R"({"id":null})", "id: must be non-empty"},
      {R"({"id":" "})", "id: must be non-empty"},
      {R"({"id":1})", "id: must be a string"},
      {R"({"version":"-._"})", "version: invalid version"},
      {R"({"workspace":null})", "workspace: templates must not carry paths"},
      {R"({"workspace_path":"x","workspace":"y"})", "workspace_path: templates must not carry paths"},
      {R"({"template":[]})", "template: must be an object"},
      {R"({"template":{"scope":1}})", "template.scope: must be a string"},
      {R"({"template":{"scope":"Official"}})", "template.scope: unsupported value \"Official\""},
      {R"({"template":{"upgrade_policy":"always"}})", "template.upgrade_policy: unsupported value \"always\""},
      {R"({"template":{"nested":{"Api_Key":"x"}}})", "template.nested.Api_Key: templates must not carry secrets"},
      {R"({"dependencies":{}})", "dependencies: must be an array"},
      {R"({"dependencies":[1]})", "dependencies[0]: must be an object"},
      {R"({"dependencies":[{"id":"a"}]})", "dependencies[0].kind: must be non-empty"},
      {R"({"dependencies":[{"kind":"Skill","id":"a"}]})", "dependencies[0].kind: unsupported value \"Skill\""},
      {R"({"dependencies":[{"kind":"skill","id":"Abc"}]})", "dependencies[0].id: invalid id \"Abc\""},
      {R"({"dependencies":[{"kind":"skill","id":"./x"}]})",
       "dependencies[0].id: templates must not carry paths (\"./x\")"},
      {R"({"dependencies":[{"kind":"skill","id":"a"},{"kind":"plugin","id":"a"},{"kind":"skill","id":" a "}]})",
       "dependencies[2].id: duplicate dependency skill \"a\""},
      {R"({"dependencies":[{"kind":"skill","id":"a","required":"yes"}]})",
       "dependencies[0].required: must be a boolean"},
      {R"({"dependencies":[{"kind":"skill","id":"a","min_version":2}]})",
       "dependencies[0].min_version: must be a string"},
      {R"({"dependencies":[{"kind":"skill","id":"a","min_version":"/opt"}]})",
       "dependencies[0].min_version: templates must not carry paths (\"/opt\")"},
      {R"({"dependencies":[{"kind":"skill","id":"a","min_version":"C:\\x"}]})",
       "dependencies[0].min_version: templates must not carry paths (\"C:\\\\x\")"},
      {R"({"dependencies":[{"kind":"skill","id":"a","min_version":"","reason":[]}]})",
       "dependencies[0].reason: must be a string"},
      {R"({"dependencies":[{"kind":"skill","id":"a","auth":{"token":"t"}}]})",
       "dependencies[0].auth.token: templates must not carry secrets"},
      {R"({"capability_boundary":1})", "capability_boundary: must be a string"},
      {R"({"capability_boundary":{"password":1}})", "capability_boundary.password: templates must not carry secrets"},
      {R"({"tool_policy":"x"})", "tool_policy: must be an object"},
      {R"({"tool_policy":{"only_tools":"read"}})", "tool_policy.only_tools: must be an array of strings"},
      {R"({"tool_policy":{"only_tools":["a",2]}})", "tool_policy.only_tools[1]: must be a string"},
      {R"({"tool_policy":{"only_tools":["a"," "]}})", "tool_policy.only_tools[1]: invalid tool name \"\""},
      {R"({"tool_policy":{"only_tools":["./run"]}})", "tool_policy.only_tools[0]: templates must not carry paths (\"./run\")"},
      {R"({"tool_policy":{"only_tools":["a","b","a"],"disable_tools":["c","a"]}})",
       "tool_policy.disable_tools[1]: tool \"a\" is also listed in tool_policy.only_tools[0]"},
      {R"({"tool_policy":{"required_permissions":["Net"]}})", "tool_policy.required_permissions[0]: invalid permission \"Net\""},
      {R"({"tool_policy":{"x":[{"y":{"SECRETS":1}}]}})", "tool_policy.x[0].y.SECRETS: templates must not carry secrets"},
      {R"({"tool_policy":{"api-key":1,"my_token":2}})", ""},
      {R"({"workspace_policy":1})", "workspace_policy: must be a string"},
      {R"({"workspace_policy":"None"})", "workspace_policy: unsupported value \"None\""},
      {R"({"appearance":1})", "appearance: must be an object"},
      {R"({"appearance":{"shape":1}})", "appearance.shape: must be a string"},
      {R"({"appearance":{"shape":"Rounded"}})", "appearance.shape: unsupported value \"Rounded\""},
      {R"({"appearance":{"shape":" ","palette":"teal"}})", "appearance.palette: unsupported value \"teal\""},
      {R"({"appearance":{"default_name":false}})", "appearance.default_name: must be a string"},
      {R"({"appearance":{"default_name_i18n_key":[]}})", "appearance.default_name_i18n_key: must be a string"},
      {R"({"name":")" + name121 + R"("})", "appearance.default_name: exceeds 120 runes"},
      {R"({"appearance":{"default_name":")" + name121 + R"("}})", "appearance.default_name: exceeds 120 runes"},
      {R"({"name":")" + ideographs + R"("})", ""},
      {R"({"greeting":1})", "greeting: must be a string"},
      {R"({"greeting_i18n_key":{}})", "greeting_i18n_key: must be a string"},
      {R"({"delegation":[]})", "delegation: must be an object"},
      {R"({"delegation":{"description":1}})", "delegation.description: must be a string"},
      {R"({"delegation":{"description_i18n_key":1}})", "delegation.description_i18n_key: must be a string"},
      {R"({"delegation":{"discoverable":"yes"}})", "delegation.discoverable: must be a boolean"},
      {R"({"memory_seed":")" + std::string(16001, 'm') + R"("})", "memory_seed: exceeds 16000 runes"},
      {R"({"memory_seed":")" + std::string(16000, 'm') + R"("})", ""},
      {R"({"bot_card":"x"})", "bot_card: must be an object"},
      {R"({"bot_card":{"findings":1}})", "bot_card.findings: must be a string"},
      {R"({"bot_card":{"connections_i18n_key":1}})", "bot_card.connections_i18n_key: must be a string"},
      {R"({"bot_card":{"Credential":"c"}})", "bot_card.Credential: templates must not carry secrets"},
      {R"({"suggested_routines":{}})", "suggested_routines: must be an array"},
      {R"({"suggested_routines":["x"]})", "suggested_routines[0]: must be an object"},
      {R"({"suggested_routines":[{"id":"_a","prompt":"p","schedule":"* * * * *","title":"t"}]})",
       "suggested_routines[0].id: invalid id \"_a\""},
      {R"({"suggested_routines":[{"id":"a","schedule":"* * * * *","title":"t"}]})",
       "suggested_routines[0].prompt: must be non-empty"},
      {R"({"suggested_routines":[{"id":"a","prompt":"p","title":"t"}]})",
       "suggested_routines[0].schedule: must be non-empty"},
      {R"({"suggested_routines":[{"id":"a","prompt":"p","schedule":"* * * *","title":"t"}]})",
       "suggested_routines[0].schedule: must have exactly 5 fields, got 4"},
      {R"({"suggested_routines":[{"id":"a","prompt":"p","schedule":"a b c d e"}]})",
       "suggested_routines[0].title: title or title_i18n_key is required"},
      {R"({"suggested_routines":[{"id":"a","prompt":"p","schedule":"a b c d e","title":1}]})",
       "suggested_routines[0].title: must be a string"},
      {R"({"suggested_routines":[{"id":"a","prompt":"p","schedule":"a b c d e","title_i18n_key":"k"},
          {"id":"a","prompt":"p","schedule":"a b c d e","title":"t"}]})",
       "suggested_routines[1].id: duplicate routine id \"a\""},
      {R"({"secret":"top-level keys are not examined"})", ""},
  };
  for (const auto& c : cases) {
    auto s = ParseTemplateSpec(V3(c.patch));
    // An empty message marks a row that must parse. The loop moves on at once, because there is no
    // error to compare.
    if (c.message.empty()) {
      // The text streamed after EXPECT_TRUE is evaluated only on failure, so error() is not called
      // on a good result.
      EXPECT_TRUE(s) << c.patch.substr(0, 80) << ": " << s.error().Message();
      continue;
    }
    // The patch is cut to 80 characters because some rows hold thousands and would flood the log.
    ASSERT_FALSE(s) << c.patch.substr(0, 80);
    EXPECT_EQ(s.error().Message(), c.message);
    // Checked apart from the message, since callers can branch on the code while the text is meant
    // for people.
    EXPECT_EQ(ErrorCode(s.error()), c.code) << c.message;
  }
  // Version 2 takes the long name.
  EXPECT_TRUE(ParseTemplateSpec(Obj(R"({"name":")" + name121 + R"("})")));
}

// Fills nearly every block with values of its own, many padded with spaces, to show which are
// trimmed, which are kept as written and which source wins when two give the same thing.
TEST(TemplateSpecTest, VersionThreeBlocks) {
  auto s = ParseTemplateSpec(V3(R"({"id":" tpl ","version":" 2.1 ","name":"N","name_i18n_key":"nk",
      "description":"D","description_i18n_key":"dk","template":{"scope":"org","upgrade_policy":"pin"},
      "dependencies":[{"kind":" connector ","id":" gh ","min_version":" 1.2 ","reason":" r "},
                      {"kind":"skill","id":"gh","required":false}],
      "capability_boundary":" text ","capability_boundary_i18n_key":" bk ",
      "tool_policy":{"only_tools":[" read ","write","read"],"disable_tools":[],"required_permissions":null},
      "workspace_policy":"user_choice","appearance":{"shape":" dogear ","palette":"mint","default_name":" Alt "},
      "greeting":" hi ","greeting_i18n_key":" gk ","delegation":{"description":"  ","discoverable":false},
      "memory_seed":" seed ","suggested_routines":[{"id":"daily","prompt":" p ","schedule":" 0  9 * * 1 ",
      "title":" T ","title_i18n_key":" tk "}]})"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->TemplateID, "tpl");
  EXPECT_EQ(s->TemplateVersion, "2.1");
  EXPECT_EQ(s->Scope, "org");
  EXPECT_EQ(s->UpgradePolicy, "pin");
  // Both dependencies have the id "gh", but their kinds differ, so they are not duplicates.
  ASSERT_EQ(s->Dependencies.size(), 2u);
  EXPECT_EQ(s->Dependencies[0].Kind, "connector");
  EXPECT_EQ(s->Dependencies[0].ID, "gh");
  EXPECT_EQ(s->Dependencies[0].MinVersion, "1.2");
  EXPECT_EQ(s->Dependencies[0].Reason, "r");
  // A dependency without a "required" member counts as required; only an explicit false turns that
  // off.
  EXPECT_TRUE(s->Dependencies[0].Required);
  EXPECT_FALSE(s->Dependencies[1].Required);
  EXPECT_EQ(s->CapabilityBoundary.Text, " text ");
  // The key is trimmed although the text beside it is not, as a key with spaces around it would
  // match no catalog entry.
  EXPECT_EQ(s->CapabilityBoundary.TextI18nKey, "bk");
  // The second "read" is dropped without an error, and the order of first appearance is kept.
  EXPECT_THAT(*s->CapabilityBoundary.Tools.OnlyTools, ElementsAre("read", "write"));
  // An empty list stays set and empty, whereas the null in required_permissions counts as not
  // given. The ASSERT also guards the dereference on the next line.
  ASSERT_TRUE(s->CapabilityBoundary.Tools.DisableTools);
  EXPECT_TRUE(s->CapabilityBoundary.Tools.DisableTools->empty());
  EXPECT_FALSE(s->CapabilityBoundary.Tools.RequiredPermissions);
  EXPECT_EQ(s->WorkspacePolicy, "user_choice");
  EXPECT_EQ(s->Appearance.Shape, "dogear");
  // The name in the appearance block, trimmed, takes precedence over the top-level name "N".
  EXPECT_EQ(s->Appearance.DefaultName, "Alt");
  // The appearance block gives no key of its own, so the key beside the top-level name stays in
  // force.
  EXPECT_EQ(s->Appearance.DefaultNameI18nKey, "nk");
  EXPECT_EQ(s->Greeting, " hi ");
  EXPECT_EQ(s->GreetingI18nKey, "gk");
  EXPECT_EQ(s->Delegation.Description, "D");  // a blank delegation description leaves it
  EXPECT_EQ(s->Delegation.DescriptionI18nKey, "dk");
  // The block's blank description is passed over, yet its discoverable flag still applies: members
  // are taken one by one.
  EXPECT_FALSE(s->Delegation.Discoverable);
  EXPECT_EQ(s->MemorySeed, " seed ");
  ASSERT_EQ(s->SuggestedRoutines.size(), 1u);
  // Only the ends are trimmed. The double space inside stays, and the text still counts as five
  // fields.
  EXPECT_EQ(s->SuggestedRoutines[0].Schedule, "0  9 * * 1");
  EXPECT_EQ(s->SuggestedRoutines[0].Title, "T");
  EXPECT_EQ(s->SuggestedRoutines[0].TitleI18nKey, "tk");

  // The counterpart to the blank description above: a delegation description with text in it takes
  // the place of the top-level one.
  auto replaced = ParseTemplateSpec(V3(R"({"description":"D","description_i18n_key":"dk",
      "delegation":{"description":" New "}})"));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Delegation.Description, " New ");
  // The old key has to go along with the old text. If "dk" stayed, a lookup could show the
  // translation of "D" in place of " New ".
  EXPECT_EQ(replaced->Delegation.DescriptionI18nKey, "");
}

}  // namespace
}  // namespace molvek::agents

namespace molvek::agents {
namespace {

// Repeats are looked up, not scanned for: a document with very many items is parsed in one
// pass (the pairwise scan took minutes here).
TEST(TemplateSpecTest, LongListsStayLinear) {
  // The items end in a comma, so a last element can be appended to close the list.
  std::string deps;
  std::string tools;
  for (int i = 0; i < 60000; ++i) {
    deps += base::Sprintf(R"({"kind":"skill","id":"d%d"},)", i);
    tools += base::Sprintf(R"("t%d",)", i);
  }
  // The items d0 to d59999 fill the indexes 0 to 59999, so this repeat of the first lands on index
  // 60000, and all the items before it have to be passed to find it.
  deps += R"({"kind":"skill","id":"d0"})";
  auto s = ParseTemplateSpec(V3(R"({"dependencies":[)" + deps + "]}"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "dependencies[60000].id: duplicate dependency skill \"d0\"");
  // The extra "t1" in only_tools is a mere repeat and is dropped. The error has to come from
  // disable_tools, whose very first item is already in the other list.
  auto t = ParseTemplateSpec(V3(R"({"tool_policy":{"only_tools":[)" + tools + R"("t1"],"disable_tools":[)" + tools +
                                "\"x\"]}}"));
  ASSERT_FALSE(t);
  // Both positions are 0, as each list starts with "t0" and the first clash ends the parse.
  EXPECT_EQ(t.error().Message(), "tool_policy.disable_tools[0]: tool \"t0\" is also listed in tool_policy.only_tools[0]");
}

}  // namespace
}  // namespace molvek::agents
