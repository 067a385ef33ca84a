// Documents the store tests share, and a held data folder for them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/own_files.h"
#include "internal/memory/js.h"
#include "internal/memory/store.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::memory::testing {

// The folder "data" in t, made and held as the process's data folder; with swap it is then
// renamed to "held" and an empty folder put in its place. The path of "data".
inline std::string holdDataFolder(const testutil::TempDir& t, bool swap = false) {
  const std::string data = t.Join("data");
  auto claimed = base::MakePrivateDir(data);
  EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error().Message());
  if (claimed) base::HoldDataFolder(data, std::move(claimed->dir));
  if (swap) {
    EXPECT_EQ(std::rename(data.c_str(), t.Join("held").c_str()), 0);
    EXPECT_EQ(::mkdir(data.c_str(), 0700), 0);
  }
  return data;
}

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
