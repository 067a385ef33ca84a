// Moves the personal memory of several scope roots into one target root: the sources'
// documents (current layout, earlier layout, or the legacy Markdown files) are merged into
// the target's durable document under a journal that makes the move safe to repeat and to
// resume after a crash. Sources are only read.
//
//   MOLVEK_RETURN_IF_ERROR(MigratePersonalMemoryScope(target_root, {{"scope-a", root_a}}));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/memory/sync_codec.h"
#include "internal/protocol/envelope.h"

namespace molvek::memory {

class Manager;

struct LocalScopeSource {
  std::string scope_id;
  std::string root;
};

struct LocalMigrateScopeRequest {
  std::uint32_t schema_version = 0;
  std::string target_root;
  std::vector<LocalScopeSource> sources;
};

struct LocalMigrateScopeResult {
  bool ok = false;
};

inline constexpr std::string_view kScopeJournalRel = ".molvek/memory/migrations/personal-scope-v1.json";

// Test seam: runs after each journal write with the status written, and with "durable" once
// the target document is written.
extern std::function<void(std::string_view status)> afterScopeMigrationStep;

base::Status MigratePersonalMemoryScope(std::string_view target_root, const std::vector<LocalScopeSource>& sources);
// Refuses roots the engine does not keep (the configured store's, or an account's) before
// anything is read.
base::Result<LocalMigrateScopeResult> LocalMigrateScope(Manager& m, const LocalMigrateScopeRequest& req);
protocol::Response HandleLocalMigrateScope(Manager& m, const base::Context& ctx, const protocol::Request& req);

}  // namespace molvek::memory

namespace molvek::base {

MOLVEK_MEMORY_RECORD(LocalScopeSource, JsonField("scope_id", &R::scope_id), JsonField("root", &R::root));
MOLVEK_MEMORY_RECORD(LocalMigrateScopeRequest, JsonField("schema_version", &R::schema_version),
                     JsonField("target_root", &R::target_root), JsonField("sources", &R::sources));
MOLVEK_MEMORY_RECORD(LocalMigrateScopeResult, JsonField("ok", &R::ok));

}  // namespace molvek::base
