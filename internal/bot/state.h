// Package bots: installed agent package folders in the agents directory serve as bots while
// everything that belongs to the bot (runtime fields, memory, conversation index, secrets)
// lives in the store's state directory, so the installer can replace the folder wholesale.
//
//   if (isPackageDir(dir, meta) && packageNeedsMigration(dir, meta)) ...   // state still inside
//   MOLVEK_RETURN_IF_ERROR(MigratePackageDir(agents_dir, "researcher"));   // installer's guard
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bot/definition.h"
#include "internal/bot/record.h"

namespace molvek::bot {

inline constexpr std::array<std::string_view, 4> packageIdentityKeys = {"agent_key", "store_slug", "scenario_key",
                                                                        "store_expert_id"};
inline constexpr std::array<std::string_view, 2> packageIdentityFiles = {".scenario-package-receipt.json",
                                                                         ".wembra-skill-origin.json"};
// The definition keys that belong to the bot, not to the package.
inline constexpr std::array<std::string_view, 18> botRuntimeKeys = {
    "owner_kind",   "tenant_id",         "role_kind",       "named_by_user",     "system_prompt", "avatar",
    "capabilities", "workspace_binding", "main_session_id", "archived_sessions", "discoverable",  "feishu",
    "wecom",        "whatsapp",          "slack",           "revision",          "created_at",    "updated_at"};
// Keys whose presence in a package's metadata means bot state still sits there.
inline constexpr std::array<std::string_view, 5> packageMigrationMarkers = {
    "role_kind", "main_session_id", "archived_sessions", "revision", "named_by_user"};
// Keys that make a schema 3 metadata file a template document.
inline constexpr std::array<std::string_view, 11> v3TemplateKeys = {
    "template",          "dependencies", "tool_policy", "workspace_policy",   "appearance", "greeting",
    "greeting_i18n_key", "delegation",   "memory_seed", "suggested_routines", "bot_card"};
inline constexpr std::string_view kPackageBackupDir = "backup-4149";

base::Result<RawMap> readRawMeta(const std::string& path);
// The store itself wrote the metadata (a bot folder, never a package).
bool botOwnedMeta(const RawMap& meta);
bool hasPackageIdentity(const std::string& dir, const RawMap& meta);
bool isPackageDir(const std::string& dir, const RawMap& meta);
bool packageNeedsMigration(const std::string& dir, const RawMap& meta);
// A record with an `owner_kind` or `tenant_id` key belongs only to exactly that owner; one
// with neither belongs to everyone.
bool ownershipMatches(const RawMap& record, const Ownership& owner);
// The metadata without the 18 runtime keys.
RawMap withoutRuntimeKeys(const RawMap& meta);
// The package view of a bot: its metadata without the runtime keys, the state's keys on top.
RawMap mergePackageState(const RawMap& meta, const RawMap* state);
// The state file's entries (compact JSON texts) without `schema_version`.
std::map<std::string, std::string> botDocFields(const Bot& b);
// A key map as the definition files are written: sorted keys, two-space indent, final newline.
base::Result<std::string> encodeRawMap(const RawMap& m);

// The agent package installer's guard before it replaces a package folder: moves bot state out
// of agents_dir/folder, failing only when that cannot be done.
base::Status MigratePackageDir(std::string_view agents_dir, std::string_view folder);

}  // namespace molvek::bot
