// Strict decoding of the workflow execution request and its capability snapshot, and the
// configurations derived from it that later executions of the same run must match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/workflow/value.h"

namespace molvek::workflow {

// The codec-style descriptions and checks shared with the flowback parameters.
std::string codecType(const Value& v);
base::Error invalidType(const Value& v, std::string_view expected);
base::Status checkFields(const Value& obj, const std::vector<std::string_view>& allowed);
base::Result<std::string> reqString(const Value& obj, std::string_view key);
base::Result<std::optional<std::string>> optString(const Value& obj, std::string_view key);
base::Result<bool> optBool(const Value& obj, std::string_view key);

struct execParams {
  std::string RunID;
  std::string Script;
  std::string Cwd;
  std::string StateDir;
  std::string NodeExecutable;
  Value Snapshot;  // the normalised snapshot object
  Value AgentParams;
  std::optional<std::string> Name;
  Value Args;
  std::optional<std::uint32_t> MaxConcurrency;
  bool Resume = false;
  std::optional<std::string> DeliveryFrom;
  std::optional<std::string> DeliveryScopeID;
  std::string CompletionPolicy = "result_only";
  bool NativeHostOps = false;

  // The worker's parameter object.
  Value value() const;
  Value maxConcurrency() const;
  Value baseConfig() const;
  Value preparedConfig() const;
  Value savedConfig() const;
};

base::Result<execParams> parseExecParams(const Value& v);
base::Result<Value> parseSnapshot(const Value& v);
base::Status validateSnapshot(const Value& snapshot);

}  // namespace molvek::workflow
