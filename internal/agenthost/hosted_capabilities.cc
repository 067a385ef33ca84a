/*
 * Answers the two capability requests with a protocol name, the program version and a SHA-256
 * fingerprint of the embedded JSON Schema files. Each handler fills a plain record, which the
 * JsonFields tables below map to JSON keys. The fingerprints come from two ordered file lists, are
 * computed together on first use and are then shared by all later requests. A listed file that is
 * not embedded ends the process instead of producing a fingerprint.
 */
#include "internal/agenthost/hosted_capabilities.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_record.h"

namespace molvek::agenthost {

namespace {

// The features set to 1 are fixed defaults; the handler fills only the three strings.
struct agentRunCapabilities {
  std::int64_t AsyncSubAgent = 1;
  std::int64_t ConversationHistory = 1;
  std::int64_t CoordinatorWorkers = 1;
  std::int64_t DynamicPlan = 1;
  std::string Protocol;
  std::int64_t RequestMCP = 1;
  std::string SchemaSHA256;
  std::int64_t SkillReview = 1;
  std::int64_t SkillReviewPII = 1;
  std::string Version;
};

struct hostedCapabilities {
  std::string Protocol;
  std::string SchemaSHA256;
  bool SingleRun = true;
  std::string Version;
};

struct fingerprints {
  std::string agentRun;
  std::string hosted;
};

// Guards the one write to the fingerprints. Every reader goes through it first, so the strings can
// be read without a lock afterwards.
std::once_flag fingerprintsOnce;
fingerprints& schemaFingerprints() {
  static fingerprints f;
  return f;
}

}  // namespace
}  // namespace molvek::agenthost

namespace molvek::base {

// A specialization has to be declared in the namespace of its template, hence the switch to
// molvek::base, and before its first use, hence its place ahead of the handlers.
template <>
struct JsonFields<agenthost::agentRunCapabilities> {
  using T = agenthost::agentRunCapabilities;
  static constexpr std::string_view kName = "agentRunCapabilities";
  static constexpr auto kFields = std::make_tuple(
      JsonField("async_sub_agent", &T::AsyncSubAgent), JsonField("conversation_history", &T::ConversationHistory),
      JsonField("coordinator_workers", &T::CoordinatorWorkers), JsonField("dynamic_plan", &T::DynamicPlan),
      JsonField("protocol", &T::Protocol), JsonField("request_mcp", &T::RequestMCP),
      JsonField("schema_sha256", &T::SchemaSHA256), JsonField("skill_review", &T::SkillReview),
      JsonField("skill_review_pii", &T::SkillReviewPII), JsonField("version", &T::Version));
};

template <>
struct JsonFields<agenthost::hostedCapabilities> {
  using T = agenthost::hostedCapabilities;
  static constexpr std::string_view kName = "hostedCapabilities";
  static constexpr auto kFields =
      std::make_tuple(JsonField("protocol", &T::Protocol), JsonField("schema_sha256", &T::SchemaSHA256),
                      JsonField("single_run", &T::SingleRun), JsonField("version", &T::Version));
};

}  // namespace molvek::base

namespace molvek::agenthost {

// The 7 is the length of "schema/": for "HostedRun.json" the path must have 14 + 7 = 21
// characters. Testing the size first also keeps substr(7) within the path. The match is exact, and
// the returned view points at the embedded data, not at a copy.
base::Result<std::string_view> readEmbeddedSchema(std::string_view name) {
  for (const embeddedSchemaFile& f : embeddedSchemaFS()) {
    if (f.path.size() == name.size() + 7 && f.path.starts_with("schema/") && f.path.substr(7) == name) return f.data;
  }
  return std::unexpected(base::Errorf("open schema/%s: file does not exist", name));
}

// Order is part of the fingerprint: moving, adding or removing a name changes the value hosts see,
// even when no schema changed.
const std::vector<std::string_view>& agentRunCapabilitySchemaFiles() {
  static const std::vector<std::string_view> names = {
      "AgentRunHostedProvider.json",  "AgentRunToolExecute.json",     "AgentRunToolRespond.json",
      "ExecWorldProvisionRequest.json", "ExecWorldProvisionReply.json", "ExecWorldExecutionBound.json",
      "AgentRunResult.json",          "AgentRunHostToolGate.json",    "AgentRunToolGateRequest.json",
      "AgentRunToolGateRespond.json", "AgentRunPrompt.json",          "StreamEventLine.json",
      "AgentRunSkillReview.json",     "SkillGenerated.json",          "SkillReviewSkipped.json"};
  return names;
}

// StreamEventLine.json is in both lists, so an edit to it changes both fingerprints.
const std::vector<std::string_view>& hostedCapabilitySchemaFiles() {
  static const std::vector<std::string_view> names = {"HostedRun.json", "HostedResult.json", "HostedToolRequest.json",
                                                      "HostedToolReply.json", "StreamEventLine.json"};
  return names;
}

// Feeds the files into one running digest. Only their bytes count, not their names, so the result
// equals the hash of all files joined together.
std::string hashSchemaFiles(const std::vector<std::string_view>& names) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (std::string_view name : names) {
    auto data = readEmbeddedSchema(name);
    if (!data.has_value()) {
      // Carries the lookup error along, for example "agenthost: embedded schema A.json: open
      // schema/A.json: file does not exist".
      std::string msg = base::Sprintf("agenthost: embedded schema %s: %v\n", name, data.error().Message());
      std::fputs(msg.c_str(), stderr);
      std::abort();
    }
    EVP_DigestUpdate(md.get(), data->data(), data->size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // len is 32 for SHA-256, which gives 64 hex digits; the buffer is sized for the largest digest.
  return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Concurrent first callers block until both values are written. Calling this early moves the
// hashing, and a possible abort, out of the first capability request.
void initSchemaFingerprints() {
  std::call_once(fingerprintsOnce, [] {
    schemaFingerprints().agentRun = hashSchemaFiles(agentRunCapabilitySchemaFiles());
    schemaFingerprints().hosted = hashSchemaFiles(hostedCapabilitySchemaFiles());
  });
}

// The reference stays valid and unchanged, since the strings are static and written once.
const std::string& agentRunSchemaSHA() {
  initSchemaFingerprints();
  return schemaFingerprints().agentRun;
}

const std::string& hostedSchemaSHA() {
  initSchemaFingerprints();
  return schemaFingerprints().hosted;
}

// version is copied into the record, so the caller's buffer is not referenced by it.
protocol::Response HandleAgentRunCapabilities(const protocol::Request& req, std::string_view version) {
  agentRunCapabilities caps;
  caps.Protocol = std::string(kAgentRunProtocol);
  caps.SchemaSHA256 = agentRunSchemaSHA();
  caps.Version = std::string(version);
  return protocol::OKResponse(req.ID, caps);
}

protocol::Response HandleHostedCapabilities(const protocol::Request& req, std::string_view version) {
  hostedCapabilities caps;
  caps.Protocol = std::string(kHostedProtocol);
  caps.SchemaSHA256 = hostedSchemaSHA();
  caps.Version = std::string(version);
  return protocol::OKResponse(req.ID, caps);
}

}  // namespace molvek::agenthost
