#include "internal/agenthost/hosted_capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"

namespace molvek::agenthost {
namespace {

// The fingerprints follow from the bytes of schema/*.json; a change to a listed file changes
// them and these values with them (sha256sum over the files concatenated in list order).
constexpr std::string_view kHostedSHA = "be2ea05731d20f1eac917155139d3eb1298bbe065fd17e2593bcc0a8e621ca17";
constexpr std::string_view kAgentRunSHA = "81481e64d7f6a19844eca3edb77dcfe64c858bb66d3e01fd67b6602aed2f9dc0";

protocol::Request request(std::string id) { return protocol::Request{std::move(id), "x", base::RawJSON("{}"), ""}; }

TEST(HostedCapabilities, AnswersAreGolden) {
  auto a = *base::ToJSON(HandleAgentRunCapabilities(request("1"), "1.52.2"));
  EXPECT_EQ(a, std::string(R"({"id":"1","result":{"async_sub_agent":1,"conversation_history":1,"coordinator_workers":1,)"
                           R"("dynamic_plan":1,"protocol":"orvy.agent-run/v1","request_mcp":1,"schema_sha256":")") +
                   std::string(kAgentRunSHA) + R"(","skill_review":1,"skill_review_pii":1,"version":"1.52.2"}})");
  auto h = *base::ToJSON(HandleHostedCapabilities(request("2"), "1.52.2"));
  EXPECT_EQ(h, std::string(R"({"id":"2","result":{"protocol":"orvy.hosted/v1","schema_sha256":")") +
                   std::string(kHostedSHA) + R"(","single_run":true,"version":"1.52.2"}})");
  // Only the response id differs between calls.
  EXPECT_EQ(base::ToJSON(HandleHostedCapabilities(request("3"), "1.52.2"))->substr(8), h.substr(8));
}

TEST(HostedCapabilities, FingerprintsCoverTheListedFilesInOrder) {
  EXPECT_EQ(hostedSchemaSHA(), kHostedSHA);
  EXPECT_EQ(agentRunSchemaSHA(), kAgentRunSHA);
  EXPECT_EQ(hashSchemaFiles(hostedCapabilitySchemaFiles()), kHostedSHA);
  // The shared event-line schema is in both lists, the knowledge folders in neither.
  auto in = [](const std::vector<std::string_view>& l, std::string_view n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  EXPECT_TRUE(in(agentRunCapabilitySchemaFiles(), "StreamEventLine.json"));
  EXPECT_TRUE(in(hostedCapabilitySchemaFiles(), "StreamEventLine.json"));
  EXPECT_FALSE(in(agentRunCapabilitySchemaFiles(), "AgentRunLocalKnowledgeDirs.json"));
  EXPECT_FALSE(in(hostedCapabilitySchemaFiles(), "AgentRunLocalKnowledgeDirs.json"));
  EXPECT_EQ(agentRunCapabilitySchemaFiles().size(), 15u);
  // Order matters: the same files in another order hash differently.
  std::vector<std::string_view> swapped = hostedCapabilitySchemaFiles();
  std::swap(swapped[0], swapped[1]);
  EXPECT_NE(hashSchemaFiles(swapped), kHostedSHA);
}

// The embedded copies are the schema files byte for byte, each titled with its file name.
TEST(HostedCapabilities, EmbeddedSchemasMatchTheirSources) {
  std::size_t on_disk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(MOLVEK_SOURCE_DIR) + "/internal/agenthost/schema")) {
    ++on_disk;
    std::string name = entry.path().filename().string();
    auto text = base::ReadFile(entry.path().string(), 1 << 20);
    ASSERT_TRUE(text.has_value()) << name;
    auto embedded = readEmbeddedSchema(name);
    ASSERT_TRUE(embedded.has_value()) << name;
    EXPECT_EQ(*embedded, *text) << name;
    EXPECT_THAT(*text, ::testing::HasSubstr("\"title\": \"" + name + "\"")) << name;
  }
  EXPECT_EQ(on_disk, 20u);
  EXPECT_EQ(embeddedSchemaFS().size(), 20u);
  EXPECT_FALSE(readEmbeddedSchema("Missing.json").has_value());
  EXPECT_FALSE(readEmbeddedSchema("../schema/HostedRun.json").has_value());
}

}  // namespace
}  // namespace molvek::agenthost
