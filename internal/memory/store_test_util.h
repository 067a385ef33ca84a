// Documents the store tests share.
#pragma once

#include <optional>

#include "internal/memory/js.h"
#include "internal/memory/store.h"

namespace molvek::memory::testing {

// A valid schema-1 document holding one user file.
inline jsObj legacyDocJS() {
  jsObj legacy;
  legacy.append("schemaVersion", 1);
  legacy.append("scope", jsParse(R"({"agentId":null})").value());
  legacy.append("files", jsParse(R"({"user.md":"hi"})").value());
  legacy.append("summary", nullptr);
  legacy.append("sourceRevision", computeLegacySourceRevision(std::nullopt, {{"user.md", "hi"}}));
  legacy.append("revision", std::string(64, 'a'));
  legacy.append("updatedAt", "x");
  return legacy;
}

}  // namespace molvek::memory::testing
