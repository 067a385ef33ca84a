// Documents the store tests share.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// A valid read-order document over the objects, with the given extra members hashed in.
inline jsObj validDoc(std::vector<objEntry> objects, std::optional<jsObj> governance = std::nullopt,
                      std::optional<jsObj> memory_sync = std::nullopt, std::optional<std::string> agent = std::nullopt) {
  doc d;
  d.agentID = agent;
  d.objects = std::move(objects);
  d.governance = std::move(governance);
  d.memorySync = std::move(memory_sync);
  d.sourceRevision = computeSourceRevision(agent, d.objects);
  d.updatedAt = "2025-03-07T09:05:00.120Z";
  d.revision = d.computeRevision();
  d.layout = 0;
  return d.toJS();
}

inline jsObj governanceJS(std::string epoch = "123e4567-e89b-42d3-a456-426614174000",
                          std::string_view operation = "correct", bool cleanup_pending = false) {
  return jsParse(R"({"epoch":")" + epoch + R"(","operation":")" + std::string(operation) +
                 R"(","changedAt":"2025-03-07T09:05:00Z","cleanupPending":)" + (cleanup_pending ? "true" : "false") +
                 "}")
      ->asObject();
}

}  // namespace molvek::memory::testing
