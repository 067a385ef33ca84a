// What this program tells a host or hosting service before it sends runs: the protocol, the
// optional run features it understands and a fingerprint of the JSON Schema files it carries.
//
//   protocol::Response r = HandleHostedCapabilities(req, "1.52.2");
//   // {"protocol":"orvy.hosted/v1","schema_sha256":"…","single_run":true,"version":"1.52.2"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/protocol/envelope.h"

namespace molvek::agenthost {

inline constexpr std::string_view kAgentRunProtocol = "orvy.agent-run/v1";
inline constexpr std::string_view kHostedProtocol = "orvy.hosted/v1";

// One schema file carried in the program, under "schema/".
struct embeddedSchemaFile {
  std::string_view path;
  std::string_view data;
};
const std::vector<embeddedSchemaFile>& embeddedSchemaFS();
base::Result<std::string_view> readEmbeddedSchema(std::string_view name);

// The files each fingerprint covers, in hashing order.
const std::vector<std::string_view>& agentRunCapabilitySchemaFiles();
const std::vector<std::string_view>& hostedCapabilitySchemaFiles();

// SHA-256 over the named files' bytes, in list order, as 64 lower-case hex digits. A file
// missing from the program is a fault of the build: the process stops.
std::string hashSchemaFiles(const std::vector<std::string_view>& names);

// Computes both fingerprints once; later calls do nothing.
void initSchemaFingerprints();
const std::string& agentRunSchemaSHA();
const std::string& hostedSchemaSHA();

protocol::Response HandleAgentRunCapabilities(const protocol::Request& req, std::string_view version);
protocol::Response HandleHostedCapabilities(const protocol::Request& req, std::string_view version);

}  // namespace molvek::agenthost
