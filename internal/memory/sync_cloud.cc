#include "internal/memory/sync_cloud.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/base/strings.h"
#include "internal/memory/js.h"
#include "internal/memory/learning_migrate.h"
#include "internal/memory/manager.h"
#include "internal/memory/sync_transport.h"

namespace molvek::memory {

namespace {

constexpr std::array<std::string_view, 4> kLegacyStoreFiles = {"user.md", "project.md", "feedback.md", "reference.md"};

bool legacyFile(std::string_view id) {
  return std::find(kLegacyStoreFiles.begin(), kLegacyStoreFiles.end(), id) != kLegacyStoreFiles.end();
}

}  // namespace

std::unique_ptr<SyncTransport> newCloudTransportFor(Manager&, const base::Context&, std::string_view, bool) {
  return nullptr;
}

std::string deterministicLegacyUUID(std::string_view scope_id, std::string_view semantic_key, std::string_view purpose) {
  std::string input = "legacy-memory-v2";
  input += '\0';
  input += scope_id;
  input += '\0';
  input += purpose;
  input += '\0';
  input += semantic_key;
  std::string hex = sha256Hex(input).substr(0, 32);
  hex[12] = '5';
  const int v = hex[16] <= '9' ? hex[16] - '0' : hex[16] - 'a' + 10;
  hex[16] = "0123456789abcdef"[(v & 3) | 8];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

base::Result<std::optional<SyncSnapshot>> canonicalizeRemoteSnapshot(const std::optional<SyncSnapshot>& snapshot,
                                                                     std::string_view scope_id,
                                                                     const base::Clock& clock) {
  if (!snapshot) return snapshot;
  memoryLearningMigrateRequest req{.schema_version = 1, .scope_binding = std::string(scope_id), .legacy = {}, .now_ms = 0};
  bool any = false;
  for (const SyncObject& o : snapshot->Objects) {
    if (o.ObjectID == kItemsObjectID) return snapshot;
    if (!legacyFile(o.ObjectID)) continue;
    any = true;
    if (o.ObjectID == "user.md") req.legacy.user = o.Content;
    if (o.ObjectID == "project.md") req.legacy.project = o.Content;
    if (o.ObjectID == "feedback.md") req.legacy.feedback = o.Content;
    if (o.ObjectID == "reference.md") req.legacy.reference = o.Content;
  }
  if (!any) return snapshot;
  req.now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  MOLVEK_ASSIGN_OR_RETURN(migrateResult planned, planLegacyMigration(req));
  for (const migrationWarning& w : planned.plan.warnings) {
    if (w.code == "LEGACY_TRUNCATED" || w.code == "LEGACY_ENTRY_SKIPPED") {
      return base::Unexpected(codeErr("MEMORY_LEGACY_MIGRATION_LOSSY"));
    }
  }
  std::vector<memoryItem> items = std::move(planned.plan.items);
  for (memoryItem& item : items) {
    if (base::TrimSpace(item.semantic_key).empty()) {
      return base::Unexpected(codeErr("MEMORY_LEGACY_MIGRATION_INVALID_ITEM"));
    }
    item.id = deterministicLegacyUUID(scope_id, item.semantic_key, "item");
    item.lineage_id = deterministicLegacyUUID(scope_id, item.semantic_key, "lineage");
    item.observed_at_ms = 0;
    item.updated_at_ms = 0;
  }
  MOLVEK_ASSIGN_OR_RETURN(auto items_object, buildItemsObject(items));
  SyncSnapshot out = *snapshot;
  out.Objects.clear();
  for (const SyncObject& o : snapshot->Objects) {
    if (!legacyFile(o.ObjectID)) out.Objects.push_back(o);
  }
  out.Objects.push_back({std::move(items_object.first), std::move(items_object.second)});
  std::stable_sort(out.Objects.begin(), out.Objects.end(),
                   [](const SyncObject& a, const SyncObject& b) { return localeCmp(a.ObjectID, b.ObjectID) < 0; });
  MOLVEK_RETURN_IF_ERROR(validate(out));
  return std::optional<SyncSnapshot>(std::move(out));
}

}  // namespace molvek::memory
