// The one-time copy of the bots of the older single-folder layout (agents, bot-state, sessions,
// bot channel logs and WhatsApp sessions in the data directory) into a signed-in account's
// folders. Nothing in the legacy layout is changed and nothing in the targets is overwritten;
// the receipt `.legacy-bots-migrated` stops later runs and tells sibling accounts what was taken.
//
//   MOLVEK_RETURN_IF_ERROR(migrateLegacyBotsForAccount(data_dir, account_root, root + "/bots/agents",
//                                                      root + "/bots/bot-state", root + "/bots/channels",
//                                                      {"personal", ""}));
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/bot/json_fields.h"
#include "internal/bot/record.h"

namespace molvek::bot {

inline constexpr std::string_view kLegacyMigrationMarker = ".legacy-bots-migrated";

struct legacyBotMigrationReceipt {
  std::int64_t SchemaVersion = 0;
  std::string MigratedAt;
  std::vector<std::string> MigratedBotIDs;
  std::string SkippedReason;
  std::vector<std::string> PendingDirs;
};

base::Status migrateLegacyBotsForAccount(std::string_view legacy_dir, std::string_view account_root,
                                         std::string_view target_agents, std::string_view target_state,
                                         std::string_view target_channels, const Ownership& owner);

// Copies src to dst unless something exists at dst, through a temporary folder `.bot-copy-*`
// beside it; a file that appears at dst meanwhile is never replaced.
base::Status copyFileIfMissing(const std::string& src, const std::string& dst);
// Copies the tree at src file by file where dst lacks the file; links are skipped, never followed.
base::Status copyDirNonDestructive(const std::string& src, const std::string& dst);

}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(legacyBotMigrationReceipt, JsonField("schema_version", &T::SchemaVersion),
                  JsonField("migrated_at", &T::MigratedAt), JsonField("migrated_bot_ids", &T::MigratedBotIDs),
                  JsonField("skipped_reason", &T::SkippedReason, kOmitEmpty),
                  JsonField("pending_dirs", &T::PendingDirs, kOmitEmpty))
