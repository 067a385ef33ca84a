// The review view of an agent package folder before it is imported: a drawing of its tree,
// the capabilities its metadata declares or its text suggests with one risk level, its skills
// and commands, and an audit document of its text files in review order within a budget,
// framed as untrusted data. Only reads the disk; symbolic links are followed only while they
// stay inside the package.
//
//   auto scan = ScanAgentDir("/picked/folder");            // error: no entry file
//   InspectPackageResult r = InspectImportPackage(dir, "CLAUDE.md", text, {"web_fetch"});
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/agents/store_ops.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

struct Capability {
  std::string ID;
  std::string Label;
  std::string Risk;
  bool operator==(const Capability&) const = default;
};

struct AuditCoverage {
  bool Complete = false;
  std::vector<std::string> OmittedPaths;
};

struct InspectPackageResult {
  std::string FileTree;
  std::vector<Capability> Capabilities;
  std::string RiskLevel;
  agents::AuditCoverage AuditCoverage;
  std::string AuditContent;
  // What the package's metadata asks of the bot and the import does not give.
  std::vector<PackageWish> NotGranted;
};

struct ScanSkillSummary {
  std::string Name;
  std::string Description;
};

struct ScanResult {
  std::string ReviewID;
  std::string DirName;
  std::string EntryFile;
  std::string Name;
  std::string Description;
  std::string AvailableSkills;
  std::string FileTree;
  std::vector<Capability> Capabilities;
  std::string RiskLevel;
  agents::AuditCoverage AuditCoverage;
  std::string AuditContent;
  std::vector<ScanSkillSummary> Skills;
  std::vector<PackageWish> NotGranted;
};

struct textFileEntry {
  std::string relativePath;
  std::string content;
};

base::Result<ScanResult> ScanAgentDir(std::string_view src_dir);
InspectPackageResult InspectImportPackage(std::string_view src_dir, std::string_view entry_file,
                                          std::string_view entry_content,
                                          const std::vector<std::string>& declared_permissions);

// A walk of a folder stops after this many entries or once this much text (the drawing's
// lines and the collected files) is held; exceeded, when given, receives why ("folder is too
// large to scan: ..."), empty when the walk was whole.
inline constexpr std::size_t kMaxScanEntries = 10000;
inline constexpr std::size_t kMaxScanBytes = std::size_t{32} << 20;

// Shared with the agent detail.
// Files below the skipped folders, and files that are no text, are not read: each is named in
// omitted, and counted in unread (as is a file cut at its line limit).
std::vector<textFileEntry> collectTextFiles(std::string_view folder, std::string_view base_path,
                                            std::vector<std::string>* omitted, std::string* exceeded = nullptr,
                                            int* unread = nullptr);
std::vector<Capability> resolveCapabilitiesForContent(std::string_view text,
                                                      const std::vector<std::string>& declared_permissions);
std::string riskLevelOf(const std::vector<Capability>& capabilities);

std::vector<std::string> buildFileTree(std::string_view folder, std::string_view prefix,
                                       std::string* exceeded = nullptr);
int getAuditPriority(std::string_view relative_path);
std::vector<Capability> detectCapabilitiesFromDeclared(const std::vector<std::string>& permissions);
std::vector<Capability> detectCapabilitiesFromContent(std::string_view text);
std::string extractFallbackSkillDescription(std::string_view text);
// The string items of the metadata's permissions list, else the entry front matter's.
std::vector<std::string> declaredPermissionsOf(std::string_view folder, std::string_view entry_text);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::Capability> {
  using T = molvek::agents::Capability;
  static constexpr std::string_view kName = "Capability";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("label", &T::Label), JsonField("risk", &T::Risk));
};

template <>
struct molvek::base::JsonFields<molvek::agents::AuditCoverage> {
  using T = molvek::agents::AuditCoverage;
  static constexpr std::string_view kName = "AuditCoverage";
  static constexpr auto kFields =
      std::make_tuple(JsonField("complete", &T::Complete), JsonField("omittedPaths", &T::OmittedPaths));
};

template <>
struct molvek::base::JsonFields<molvek::agents::InspectPackageResult> {
  using T = molvek::agents::InspectPackageResult;
  static constexpr std::string_view kName = "InspectPackageResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("fileTree", &T::FileTree), JsonField("capabilities", &T::Capabilities),
      JsonField("riskLevel", &T::RiskLevel), JsonField("auditCoverage", &T::AuditCoverage),
      JsonField("auditContent", &T::AuditContent), JsonField("notGranted", &T::NotGranted, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScanSkillSummary> {
  using T = molvek::agents::ScanSkillSummary;
  static constexpr std::string_view kName = "ScanSkillSummary";
  static constexpr auto kFields =
      std::make_tuple(JsonField("name", &T::Name), JsonField("description", &T::Description));
};

template <>
struct molvek::base::JsonFields<molvek::agents::ScanResult> {
  using T = molvek::agents::ScanResult;
  static constexpr std::string_view kName = "ScanResult";
  static constexpr auto kFields = std::make_tuple(
      JsonField("reviewId", &T::ReviewID), JsonField("dirName", &T::DirName), JsonField("entryFile", &T::EntryFile),
      JsonField("name", &T::Name), JsonField("description", &T::Description),
      JsonField("availableSkills", &T::AvailableSkills), JsonField("fileTree", &T::FileTree),
      JsonField("capabilities", &T::Capabilities), JsonField("riskLevel", &T::RiskLevel),
      JsonField("auditCoverage", &T::AuditCoverage), JsonField("auditContent", &T::AuditContent),
      JsonField("skills", &T::Skills), JsonField("notGranted", &T::NotGranted, kOmitEmpty));
};
