// Test helpers of the OAuth tests: a vault key provider with a fixed key.
#pragma once

#include <string>

#include "internal/vault/vault.h"

namespace molvek::mcp::testing {

class FixedKey final : public vault::KeyProvider {
 public:
  explicit FixedKey(char c = 'k') : key_(32, c) {}
  base::Result<vault::KEK> LoadOrCreateKEK(const base::Context&) override { return vault::KEK{key_, "env"}; }

 private:
  std::string key_;
};

}  // namespace molvek::mcp::testing
