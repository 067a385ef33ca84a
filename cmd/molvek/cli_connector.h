// The connector command: the cloud connectors of the signed-in account's active space and the
// connector catalog, offline on the data directory through managers of its own, or against a
// running serve-http (--server).
#pragma once

#include <string>
#include <vector>

#include "cmd/molvek/cli.h"
#include "internal/connector/manager.h"
#include "internal/logging/writer.h"

namespace molvek::cli {

int runConnectorCLI(const runtimeLaunchConfig& cfg, const std::vector<std::string>& args);
void printConnectorUsage(logging::Writer& w);
void printConnectorListTable(logging::Writer& w, const connector::ListResult& r);

}  // namespace molvek::cli
