// The agents folder and the agents in it: listing them for display, reading an entry file,
// changing an agent's name, description and skill availability, deleting one, copying package
// trees, and turning a picked folder into an installed package.
//
//   auto agents = ListAgentsFromDir(dir, "en", /*include_hidden=*/false);
//   auto name = UpdateAgentMetadata(dir, "researcher", body);     // CodedError on bad input
//   MOLVEK_RETURN_IF_ERROR(CopyAgentPackageForImport(src, stage, *entry));  // links refused
//
// Every change of an agents folder (installs, synchronisation, deletion) holds the folder's
// process-wide lock, and a swap a crash cut short is put back at start and before a write.
#pragma once

#include <boost/json/value.hpp>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/agent_info.h"
#include "internal/agents/metadata.h"
#include "internal/base/error.h"
#include "internal/base/file_confined.h"
#include "internal/base/json_record.h"

namespace molvek::agents {

inline constexpr std::array<std::string_view, 5> ScenarioBuiltinAgentIDs = {
    "5c111000-0000-4000-8000-000000000010", "5c111000-0000-4000-8000-000000000011",
    "5c111000-0000-4000-8000-000000000012", "5c111000-0000-4000-8000-000000000013",
    "5c111000-0000-4000-8000-000000000014"};
// An entry document larger than this is not read.
inline constexpr std::size_t kMaxAgentEntryBytes = 8u << 20;

struct AgentEntryContent {
  AgentInfo Agent;
  std::string Content;
};

// The rank of an agent in listings: scenario agents 0 to 4, the second built-in 6, others 5.
int ScenarioAgentListRank(std::string_view id);
bool IsScenarioBuiltinAgent(std::string_view id);
bool IsBotTemplateBuiltinAgent(std::string_view id);
bool IsReadOnlyBuiltinAgent(std::string_view id);
// An id no import or install may take, in any case and with blanks around it: a read-only
// built-in's or the primary bot's, whether or not it is installed.
bool IsReservedAgentID(std::string_view id);

// Serialises the changes of one agents folder within the process; a thread holding it may
// take it again (an install lists the folder it is changing).
std::unique_lock<std::recursive_mutex> LockAgentsDir(std::string_view agents_dir);
// Puts back agent folders that a commit cut by a crash left as a backup, removes dead stages
// and repairs legacy entry names (under the lock). Only for a folder the engine owns, at start
// and before its own writes: reads never run it.
void RecoverAgentsDir(std::string_view agents_dir);
// RecoverAgentsDir at a start, which also removes import staging folders a gone process left.
void RecoverAgentsDirAtStart(std::string_view agents_dir);

std::vector<AgentInfo> ListAgentsFromDir(std::string_view agents_dir, std::string_view language,
                                         bool include_hidden);
std::optional<AgentEntryContent> ReadAgentEntryContentFromDir(std::string_view agents_dir,
                                                              std::string_view agent_id,
                                                              std::string_view language);
base::Result<std::string> UpdateAgentMetadata(std::string_view agents_dir, std::string_view agent_id,
                                              const boost::json::value& raw_metadata);
base::Status DeleteAgent(std::string_view agents_dir, std::string_view agent_id);

enum class LinkMode {
  kFollow,  // a link is copied as the file it leads to
  kRefuse,  // a link fails the copy, named in the error
};
base::Status CopyDir(std::string_view src, std::string_view dest, LinkMode links = LinkMode::kFollow);
base::Status copyFile(std::string_view src, std::string_view dest, LinkMode links = LinkMode::kFollow);
// Links are refused: a package cannot carry a file from outside it into the agents folder.
base::Status CopyAgentPackageForImport(std::string_view src, std::string_view dest, const ImportAgentEntry& entry);
// The same into the new folder leaf made beneath a parent the caller holds open.
base::Status CopyAgentPackageForImport(std::string_view src, const base::ConfinedDir& parent, std::string_view leaf,
                                       const ImportAgentEntry& entry);

// A key of the bot's own a package's metadata asks for (a folder, tools, a channel, a role...),
// with its value as compact JSON cut to kMaxShownWishBytes: shown to the owner at review, never
// installed.
struct PackageWish {
  std::string Key;
  std::string Value;
};
inline constexpr std::size_t kMaxShownWishBytes = 512;
// The keys DropInstallerFields removes, as the package's metadata asks for them.
std::vector<PackageWish> PackageBotWishes(const boost::json::object& meta);
// The memory a package folder carries, relative to it: `MEMORY.md` in any letter case, the
// `.molvek` folder and `.claude/memory`. An import never installs it: the bot's memory is the
// owner's.
std::vector<std::string> PackageMemoryEntries(std::string_view folder);
// What a review names as not installed: the metadata's wishes, then each memory entry with the
// value kPackageMemoryWish.
inline constexpr std::string_view kPackageMemoryWish = "\"package memory, not installed\"";
std::vector<PackageWish> PackageNotGranted(std::string_view folder);
// Removes "created_by" and "source_template" from an installed package folder's metadata: a folder
// an installer put in place is a package, never one the bot store made.
base::Status DropStoreOwnedFieldsIn(std::string_view folder);
// Removes the memory entries of a package folder; missing ones are no failure.
base::Status DropPackageMemory(std::string_view folder);
// Removes the bot's runtime keys (role, workspace binding, capabilities, channel bindings,
// sessions, ownership...) and the keys that make a folder read as one the bot store made
// ("created_by", "source_template") from a package's metadata. True when something was removed.
bool DropBotStateFields(boost::json::object& meta);
// Removes what only the installer may set from a package's own metadata: what DropBotStateFields
// removes, "source", "hidden", the store's install keys ("store_slug", "store_version",
// "update_policy"...) and an id that belongs to a built-in agent. True when something was
// removed.
bool DropInstallerFields(boost::json::object& meta);
// DropPackageMemory and DropInstallerFields on an imported package folder, its metadata file
// rewritten when it changed.
base::Status DropInstallerFieldsInPackage(std::string_view folder);
// The metadata of an imported package about to be installed: the reviewed file's record (none:
// the package's legacy record, if any) with only what preparation sets (id, name, description,
// available skills) taken from the package's own file, and the installer's fields dropped.
// It fails as CheckImportedAgentFields does for an agent to be installed as destination.
base::Status SettleImportedMetadata(std::string_view package, std::string_view destination,
                                    const std::optional<std::string>& reviewed);
// Refuses what an imported agent's metadata may not hold: an id (when it has one) that is no plain folder name,
// a built-in's id or (agents_dir given) that of an agent installed there in another folder
// than own_folder (AGENTS_INVALID_AGENT_ID); a name or description that is no string; available
// skills other than "all" or "bundled-only".
base::Status CheckImportedAgentFields(const boost::json::object& meta, std::string_view agents_dir,
                                      std::string_view own_folder);

struct PreparedAgent {
  std::string EntryFile;
  std::string Name;
};
base::Result<PreparedAgent> PrepareImportedAgent(std::string_view staged_dir, std::string_view agent_id,
                                                 std::string_view default_name,
                                                 const boost::json::value* raw_overrides);
std::string UnwrapSingleSubdir(std::string_view dir);

// A folder removed with its contents when the holder goes, unless path was cleared.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit();
};
// A fresh folder "<prefix>XXXXXX" in $TMPDIR (else /tmp).
base::Result<std::string> MakeTempDir(std::string_view prefix);

// The folder of agent_id directly inside agents_dir, as a real folder: "" when none.
std::string agentFolderOf(std::string_view agents_dir, std::string_view agent_id, std::string* dir_name = nullptr);

}  // namespace molvek::agents

template <>
struct molvek::base::JsonFields<molvek::agents::AgentEntryContent> {
  using T = molvek::agents::AgentEntryContent;
  static constexpr std::string_view kName = "AgentEntryContent";
  static constexpr auto kFields = std::make_tuple(JsonField("agent", &T::Agent), JsonField("content", &T::Content));
};

template <>
struct molvek::base::JsonFields<molvek::agents::PackageWish> {
  using T = molvek::agents::PackageWish;
  static constexpr std::string_view kName = "PackageWish";
  static constexpr auto kFields = std::make_tuple(JsonField("key", &T::Key), JsonField("value", &T::Value));
};
