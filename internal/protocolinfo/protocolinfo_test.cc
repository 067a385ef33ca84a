// The protocol-information answers, and the shape of the embedded schema document.
#include "internal/protocolinfo/protocolinfo.h"

#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"

namespace molvek::protocolinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace json = boost::json;

// The params text is wrapped without parsing, which lets a caller pass input such as "not json".
// The fixed ID "q" reappears in the expected lines.
protocol::Request Req(std::string params) {
  protocol::Request r;
  r.ID = "q";
  r.Method = "x";
  r.Params = base::RawJSON(std::move(params));
  return r;
}

// Comparing whole lines covers key order and spacing as well as values.
std::string Line(const protocol::Response& r) { return *protocol::MarshalLine(r); }
// Parsed values compare objects without regard to key order but arrays by position; use S where
// the exact text matters.
json::value P(std::string_view text) { return *base::ParseJSON(text); }
std::string S(const json::value& v) { return *base::MarshalJSONValue(v); }

TEST(ProtocolInfoTest, CapabilitiesIgnoreParams) {
  for (const char* params : {"", "null", "[1,2]", R"({"schema_version":9})", "not json"}) {
    EXPECT_EQ(Line(HandleContextCapabilities(Req(params))),
              R"({"id":"q","result":{"max_context_chars":48000,"per_request_refresh":true,)"
              R"("personal_memory_scope_binding":true,"request_receipts":true,"schema_version":1}})")
        << params;
    EXPECT_EQ(Line(HandlePiiCapabilities(Req(params))),
              R"({"id":"q","result":{"gateway_headers":true,"modes":["placeholder","pseudonymize"],"schema_version":1}})")
        << params;
    EXPECT_EQ(Line(HandleContextSchema(Req(params))), Line(HandleContextSchema(Req(""))));
  }
  // Without an ID the answer still carries the key, written as null. The 20 characters compared
  // are 6 for the opening brace, "id" and colon, 4 for null, and 10 for the comma, "result" and
  // colon.
  protocol::Request no_id = Req("");
  no_id.ID.reset();
  EXPECT_EQ(Line(HandlePiiCapabilities(no_id)).substr(0, 20), R"({"id":null,"result":)");
}

TEST(ProtocolInfoTest, SchemaIsDecodedOnceAndAnsweredCompact) {
  // Comparing addresses rather than contents shows that the second call returns the stored object
  // instead of an equal new one.
  const base::Result<base::RawJSON>* first = &loadContextSchema();
  EXPECT_EQ(&loadContextSchema(), first);
  ASSERT_TRUE(*first) << first->error().Message();
  const std::string a = Line(HandleContextSchema(Req("")));
  const std::string b = Line(HandleContextSchema(Req("{}")));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, R"({"id":"q","result":)" + *base::CompactJSON(contextSchemaJSON) + "}");
  // The source begins on several indented lines, so the compact form expected above is really a
  // changed text and not the input handed back.
  EXPECT_TRUE(contextSchemaJSON.starts_with("{\n  \"AgentChatParams\": {\n"));

  // This input stops inside an array. Decoding it directly exercises the error path without
  // touching the stored result of loadContextSchema.
  auto bad = decodeContextSchema("{\"a\": [1,");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Line(contextSchemaResponse("q", bad)),
            R"({"id":"q","error":{"code":-3,"message":"invalid embedded context schema: unexpected end of JSON input"}})");
  // A failed load is answered the same way on every call.
  EXPECT_EQ(Line(contextSchemaResponse("q", bad)), Line(contextSchemaResponse("q", bad)));
}

// Every object's keys in ascending byte order, at every level.
void ExpectSortedKeys(const json::value& v, const std::string& where) {
  if (v.is_object()) {
    std::string prev;
    // An empty string is a legal key, so prev alone cannot mark the start: a first key of "" would
    // be compared with the initial "" and fail the strict test.
    bool first = true;
    for (const auto& [k, child] : v.as_object()) {
      const std::string key(k);
      if (!first) {
        EXPECT_LT(prev, key) << where;
      }
      prev = key;
      first = false;
      // The path grows with each level, such as "/ContextFrame/properties", so a failure names the
      // object holding the misplaced key. Array elements add "[]" without an index.
      ExpectSortedKeys(child, where + "/" + key);
    }
  } else if (v.is_array()) {
    for (const json::value& child : v.as_array()) ExpectSortedKeys(child, where + "[]");
  }
}

// The names of every "#/$defs/X" reference below v.
void CollectRefs(const json::value& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.as_object()) {
      // Only a string value counts as a reference; a property that happens to be called "$ref" but
      // holds an object is just walked like the others.
      if (k == "$ref" && child.is_string()) {
        const std::string ref(child.as_string());
        EXPECT_TRUE(ref.starts_with("#/$defs/")) << ref;
        // The prefix "#/$defs/" is 8 characters long, so "#/$defs/ContextFrame" is stored as
        // "ContextFrame". The set folds repeated references into one.
        out.insert(ref.substr(8));
      }
      // The walk also enters "$defs", so references made by one definition to another are
      // collected too.
      CollectRefs(child, out);
    }
  } else if (v.is_array()) {
    for (const json::value& child : v.as_array()) CollectRefs(child, out);
  }
}

std::vector<std::string> Strings(const json::value* v) {
  std::vector<std::string> out;
  // A null pointer or a value that is not an array gives an empty list, so an absent "required" or
  // "enum" shows up as a mismatch with the expected names.
  if (v && v->is_array()) {
    for (const json::value& s : v->as_array()) out.emplace_back(s.as_string());
  }
  return out;
}

TEST(ProtocolInfoTest, SchemaDocumentShape) {
  auto doc = base::ParseJSON(contextSchemaJSON);
  // Fatal on purpose, since as_object below throws for anything but an object.
  ASSERT_TRUE(doc && doc->is_object());
  ExpectSortedKeys(*doc, "");
  const json::object& top = doc->as_object();
  std::vector<std::string> names;
  for (const auto& [k, v] : top) names.emplace_back(k);
  // ElementsAre checks order and completeness, so an added, dropped or moved member fails here.
  EXPECT_THAT(names, ElementsAre("AgentChatParams", "ContextAssemblyParams", "ContextFrame", "ContextPrepareRequest",
                                 "ContextRequestReceipt", "ContextResource"));

  // Each list is in document order, not sorted, and is compared by position. A new top-level
  // member needs an entry, because required.at(name) throws for an unknown name.
  const std::map<std::string, std::vector<std::string>> required = {
      {"AgentChatParams", {"context_window", "tools"}},
      {"ContextAssemblyParams", {"scope_binding", "session_id"}},
      {"ContextFrame", {"schema_version", "scope_binding", "run_id", "revision", "expires_at_ms", "blocks"}},
      {"ContextPrepareRequest", {"schema_version", "scope_binding", "run_id", "previous_revision"}},
      {"ContextRequestReceipt", {"run_id", "frame_revision", "references", "input_chars"}},
      {"ContextResource", {"source_kind", "object_id", "title", "freshness"}},
  };
  // Members not listed here are expected to have no definitions, so ContextAssemblyParams, for
  // one, must count 0.
  const std::map<std::string, std::size_t> def_counts = {
      {"AgentChatParams", 19}, {"ContextFrame", 8}, {"ContextResource", 4}};
  // Gathers definitions across all members by name; the checks after the loop look them up here.
  std::map<std::string, json::value> seen_defs;
  for (const auto& [k, member] : top) {
    const std::string name(k);
    const json::object& m = member.as_object();
    EXPECT_EQ(m.at("$schema"), "https://json-schema.org/draft/2020-12/schema") << name;
    EXPECT_EQ(m.at("title"), name.c_str());
    EXPECT_EQ(m.at("type"), "object") << name;
    EXPECT_TRUE(m.at("properties").is_object()) << name;
    EXPECT_THAT(Strings(m.if_contains("required")), ElementsAreArray(required.at(name))) << name;
    if (name == "AgentChatParams") {
      // AgentChatParams leaves the keyword out and so accepts unknown keys, while the other
      // members set it to false and reject them.
      EXPECT_FALSE(m.contains("additionalProperties"));
    } else {
      EXPECT_EQ(m.at("additionalProperties"), false) << name;
    }
    // Self-contained: every reference names a definition of the member itself.
    std::set<std::string> refs;
    CollectRefs(member, refs);
    // Null stands for a member without "$defs"; it counts as 0 definitions, and any reference
    // found in such a member then fails.
    const json::object* defs = m.contains("$defs") ? &m.at("$defs").as_object() : nullptr;
    const std::size_t want = def_counts.contains(name) ? def_counts.at(name) : 0;
    EXPECT_EQ(defs ? defs->size() : 0u, want) << name;
    for (const std::string& r : refs) EXPECT_TRUE(defs && defs->contains(r)) << name << " refers to " << r;
    if (defs == nullptr) continue;
    for (const auto& [dk, def] : *defs) {
      const std::string dname(dk);
      EXPECT_FALSE(def.as_object().contains("$schema")) << dname;
      EXPECT_FALSE(def.as_object().contains("title")) << dname;
      // One definition, one form, wherever it appears.
      if (auto it = seen_defs.find(dname); it != seen_defs.end()) {
        // The first occurrence is the yardstick, so the name in the message is the later member
        // that disagrees with it.
        EXPECT_EQ(it->second, def) << dname << " differs in " << name;
      } else {
        seen_defs.emplace(dname, def);
      }
    }
  }
  // The two records carried inside AgentChatParams equal their top-level members.
  for (const char* inner : {"ContextAssemblyParams", "ContextFrame"}) {
    // Works on a copy, leaving the parsed document intact. The keys removed are those a top-level
    // member has but its nested form lacks, its definitions being held by the outer member
    // instead. Erasing an absent key does nothing, as with "$defs" of ContextAssemblyParams, and
    // any reordering caused by erase does not affect equality.
    json::object stripped = top.at(inner).as_object();
    stripped.erase("$schema");
    stripped.erase("title");
    stripped.erase("$defs");
    EXPECT_EQ(json::value(stripped), seen_defs.at(inner)) << inner;
  }
  // This definition must therefore come from ContextFrame or ContextResource, the other members
  // that have definitions, which gives the total of 19 + 1 = 20 below.
  EXPECT_FALSE(top.at("AgentChatParams").as_object().at("$defs").as_object().contains("ContextResourceCapability"));

  const std::map<std::string, std::vector<std::string>> enums = {
      {"AgentPiiRedactionMode", {"placeholder", "pseudonymize"}},
      {"BridgeToolSideEffect", {"read_only", "write", "execute", "verify", "unknown"}},
      {"ContextBlockKind", {"catalog", "routing", "evidence"}},
      {"ContextFreshness", {"current", "stale", "unknown"}},
      {"ContextResourceCapability", {"read", "govern_update", "govern_forget"}},
      {"ContextSourceKind",
       {"personal_memory", "knowledge_document", "compiled_wiki", "conversation", "tool_evidence", "file_document"}},
      {"ContextUsePolicy", {"evidence", "navigation_only"}},
      {"SkillUsageOrigin", {"market", "builtin", "local"}},
  };
  for (const auto& [name, values] : enums) {
    // Stops the test before at() would throw for a missing definition.
    ASSERT_TRUE(seen_defs.contains(name)) << name;
    const json::object& d = seen_defs.at(name).as_object();
    EXPECT_EQ(d.at("type"), "string") << name;
    EXPECT_THAT(Strings(d.if_contains("enum")), ElementsAreArray(values)) << name;
  }
  EXPECT_EQ(seen_defs.size(), 20u);  // the 19 of AgentChatParams and ContextResourceCapability

  // The nullable and integer forms.
  const json::object& acp = top.at("AgentChatParams").as_object().at("properties").as_object();
  // The description is spliced in from the document itself, so its wording may change freely while
  // every other key, its value and the order stay fixed. Null is allowed beside integers from 1
  // upwards.
  EXPECT_EQ(S(acp.at("max_turns")),
            R"({"description":)" + S(acp.at("max_turns").at("description")) +
                R"(,"format":"uint32","minimum":1,"type":["integer","null"]})");
  EXPECT_EQ(acp.at("pii").at("anyOf"), P(R"([{"$ref":"#/$defs/AgentPiiConfig"},{"type":"null"}])"));
  EXPECT_EQ(acp.at("tools").at("items"), P(R"({"$ref":"#/$defs/BridgeToolDescriptor"})"));
  const json::object& tool = seen_defs.at("BridgeToolDescriptor").as_object().at("properties").as_object();
  EXPECT_EQ(tool.at("input_schema").at("default"), P(R"({"properties":{},"type":"object"})"));
  // The key has to be present with an explicit null, since at() throws when it is absent.
  EXPECT_TRUE(tool.at("prompt_snippet").at("default").is_null());
  EXPECT_EQ(top.at("ContextRequestReceipt").at("properties").at("input_chars").at("format"), "uint");
  const json::object& citation = seen_defs.at("ContextCitationMetadata").as_object();
  EXPECT_FALSE(citation.contains("type"));
  // Fatal because the next line picks a branch by index: position 1 is the second of three, so the
  // order of the branches matters.
  ASSERT_EQ(citation.at("oneOf").as_array().size(), 3u);
  EXPECT_EQ(citation.at("oneOf").at(1).at("properties").at("type").at("const"), "knowledge_document");
}

}  // namespace
}  // namespace molvek::protocolinfo
