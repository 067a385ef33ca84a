// The file layer of an agent package folder: its metadata file (read with the known keys
// normalised, validated when it comes from a client, written in one stable form), its entry
// document, the folder an agent id names, and which skills an agent may use.
//
//   boost::json::object meta = ReadAgentMetadata(dir);          // never fails: {} on trouble
//   auto clean = ParseAgentMetadataInput(body);                 // a CodedError on bad input
//   MOLVEK_RETURN_IF_ERROR(WriteAgentMetadata(dir, *clean));
//   auto [entry, repaired] = FindAgentEntryFile(dir);           // AGENT.md becomes AGENTS.md
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace molvek::agents {

inline constexpr std::string_view kAgentMetadataFile = "molvek-agent.json";
inline constexpr std::string_view kLegacyAgentMetadataFile = "wembra-agent.json";
inline constexpr std::array<std::string_view, 2> AgentEntryFiles = {"CLAUDE.md", "AGENTS.md"};
inline constexpr std::string_view kMisnamedAgentEntryFile = "AGENT.md";
// Keys whose presence in a package's metadata means bot state still lives in the folder.
inline constexpr std::array<std::string_view, 5> botRuntimeMarkerKeys = {"role_kind", "main_session_id",
                                                                         "archived_sessions", "revision",
                                                                         "named_by_user"};
// A metadata file larger than this reads as an empty record.
inline constexpr std::size_t kMaxAgentMetadataBytes = 8u << 20;

struct ImportOverrides {
  bool HasName = false;
  std::string Name;
  bool HasDescription = false;
  std::string Description;
  bool HasAvailableSkills = false;
  std::string AvailableSkills;
};

struct ImportAgentEntry {
  std::string EntryFile;
  std::string SourceEntryFile;
};

// A whole number of the signed 64-bit range: an integer, or a finite float without a fraction.
std::optional<std::int64_t> integerValue(const boost::json::value& v);

std::string getReadableAgentMetadataPath(std::string_view folder);
boost::json::object ReadAgentMetadata(std::string_view folder);
// The record as molvek-agent.json: keys sorted at every level, two-space indentation, no
// HTML escaping, no final line break. Writes of one folder are serialised in the process and
// each goes through a temporary file of its own, so the file is always one whole record.
base::Status WriteAgentMetadata(std::string_view folder, const boost::json::object& record);
// The metadata encoding WriteAgentMetadata writes.
base::Result<std::string> EncodeAgentMetadata(const boost::json::object& record);

base::Result<boost::json::object> ParseAgentMetadataInput(const boost::json::value& value);
base::Result<std::vector<std::string>> parseRequiredStringSlice(const boost::json::value& value,
                                                                std::string_view item_code,
                                                                std::string_view list_code);
base::Result<boost::json::array> ParseRequiredMaterials(const boost::json::value& value);
// value is null (or nullptr) when absent.
base::Result<std::optional<ImportOverrides>> ParseAgentImportOverrides(const boost::json::value* value);

std::string FindStandardAgentEntryFile(std::string_view folder);
std::pair<std::string, bool> FindAgentEntryFile(std::string_view folder);
// "<name>.stage-<16 hex>", "<name>.backup-<uuid>" and the ".import-" folders of a
// materialised import: what an install cut short leaves in an agents folder, never taken for
// an agent.
bool IsAgentStageName(std::string_view name);
bool IsLeftoverAgentDirName(std::string_view name);
// The <name> of "<name>.import-backup-<uuid>", where a materialised import moves the folder it
// replaces; "" for any other name.
std::string ImportBackupOwner(std::string_view entry);
// ".<name>.import-<random>": the staging folder of a materialised import.
bool IsImportStagingName(std::string_view entry);
// The entry file as it stands, the legacy AGENT.md included; nothing is renamed.
std::string PeekAgentEntryFile(std::string_view folder);
std::optional<ImportAgentEntry> FindImportAgentEntry(std::string_view folder);

std::string ResolveAgentDirName(std::string_view agents_dir, std::string_view agent_id);
std::string GetAgentAvailableSkills(std::string_view agents_dir, std::string_view agent_id);

}  // namespace molvek::agents
