/*
 * Serves the `molvek agents` subcommands, each taking one JSON request on standard input and
 * answering with one JSON result on standard output. runAgentsCLI picks the operation by name from
 * a fixed table, decodes standard input into a request record shared by the whole table, has its
 * agents folder judged, then runs the operation. Operations call the agents and skills libraries
 * and hand back either encoded JSON text or an error, which the caller turns into an exit code.
 * The JSON field tables between the two halves of the namespace tie the records to their key
 * names.
 */
#include "cmd/molvek/cli_agents.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <map>

#include "cmd/molvek/cli.h"
#include "internal/agents/agent_files.h"
#include "internal/agents/builtin_sync.h"
#include "internal/agents/detail.h"
#include "internal/agents/metadata.h"
#include "internal/agents/scan.h"
#include "internal/agents/store_ops.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/skills/skill_pack.h"

namespace molvek::cli {
namespace {

namespace json = boost::json;

// Requests larger than this are refused as unreadable: no request of these commands comes near.
constexpr std::size_t kMaxAgentsRequestBytes = 64u << 20;

// Written by hand apart from the table in Ops(), so a subcommand added or renamed there has to be
// changed here too.
constexpr std::string_view kAgentsUsage =
    "usage: molvek agents <list|ensure-builtin|entry-content|detail|scan|inspect-package|resolve-dir|skill-context|"
    "available-skills|metadata-read|metadata-write|find-entry|find-import-entry|copy-dir|copy-import>\n";

// One flat record for all subcommands: each operation reads just the fields it needs and ignores
// the rest, so a new field must not change the meaning of one that another operation uses.
struct AgentsRequest {
  std::string agentsDir;
  // Read by EnsureFirst, ahead of list, entry-content and detail; ensure-builtin takes its sources
  // from sourceCandidates instead.
  std::vector<std::string> builtinSourceCandidates;
  std::string language;
  bool includeHidden = false;
  std::vector<std::string> sourceCandidates;
  std::string targetDir;
  std::string agentId;
  std::string sourceDir;
  std::string entryFile;
  std::string entryContent;
  std::vector<std::string> declaredPermissions;
  std::string builtinSkillsDir;
  std::string dir;
  json::object metadata;
  std::string srcDir;
  std::string destDir;
  agents::ImportAgentEntry importEntry;
};

// An empty dirName means that the agent id resolved to no folder; hiddenSkillFiles is then empty
// as well.
struct SkillContext {
  std::string dirName;
  std::vector<std::string> hiddenSkillFiles;
};
struct FoundEntry {
  std::string entryFile;
  bool repaired = false;
};
// The reply of operations with nothing to return, {"ok":true}. A failure is never sent as ok
// false: it leaves as an error, through Ok().
struct OkResult {
  bool ok = true;
};

}  // namespace
}  // namespace molvek::cli

// A specialization has to stand in a namespace enclosing molvek::base, so the anonymous namespace
// is closed above and opened again below. It must also come before the first Encode or FromJSON
// that needs it.
template <>
struct molvek::base::JsonFields<molvek::agents::ImportAgentEntry> {
  using T = molvek::agents::ImportAgentEntry;
  static constexpr std::string_view kName = "ImportAgentEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("entryFile", &T::EntryFile), JsonField("sourceEntryFile", &T::SourceEntryFile));
};
template <>
struct molvek::base::JsonFields<molvek::cli::AgentsRequest> {
  using T = molvek::cli::AgentsRequest;
  static constexpr std::string_view kName = "AgentsRequest";
  // The strings are the keys callers send: a member can be renamed freely, but changing a string
  // breaks callers, and a member missing from this list is not filled from the request.
  static constexpr auto kFields = std::make_tuple(
      JsonField("agentsDir", &T::agentsDir), JsonField("builtinSourceCandidates", &T::builtinSourceCandidates),
      JsonField("language", &T::language), JsonField("includeHidden", &T::includeHidden),
      JsonField("sourceCandidates", &T::sourceCandidates), JsonField("targetDir", &T::targetDir),
      JsonField("agentId", &T::agentId), JsonField("sourceDir", &T::sourceDir), JsonField("entryFile", &T::entryFile),
      JsonField("entryContent", &T::entryContent), JsonField("declaredPermissions", &T::declaredPermissions),
      JsonField("builtinSkillsDir", &T::builtinSkillsDir), JsonField("dir", &T::dir),
      JsonField("metadata", &T::metadata), JsonField("srcDir", &T::srcDir), JsonField("destDir", &T::destDir),
      JsonField("importEntry", &T::importEntry));
};
template <>
struct molvek::base::JsonFields<molvek::cli::SkillContext> {
  using T = molvek::cli::SkillContext;
  static constexpr std::string_view kName = "SkillContext";
  static constexpr auto kFields =
      std::make_tuple(JsonField("dirName", &T::dirName), JsonField("hiddenSkillFiles", &T::hiddenSkillFiles));
};
template <>
struct molvek::base::JsonFields<molvek::cli::FoundEntry> {
  using T = molvek::cli::FoundEntry;
  static constexpr std::string_view kName = "FoundEntry";
  static constexpr auto kFields =
      std::make_tuple(JsonField("entryFile", &T::entryFile), JsonField("repaired", &T::repaired));
};
template <>
struct molvek::base::JsonFields<molvek::cli::OkResult> {
  using T = molvek::cli::OkResult;
  static constexpr std::string_view kName = "OkResult";
  static constexpr auto kFields = std::make_tuple(JsonField("ok", &T::ok));
};

namespace molvek::cli {
namespace {

template <class T>
base::Result<std::string> Encode(const T& v) {
  base::JsonWriteOptions o;
  o.sort_keys = true;
  return base::ToJSON(v, o);
}

// An absent value is a successful reply of null with exit code 0, so callers can tell "not found"
// from a failure, which prints no result and exits 1.
template <class T>
base::Result<std::string> EncodeOptional(const std::optional<T>& v) {
  if (!v) return std::string("null");
  return Encode(*v);
}

// Installs the built-in agents before a read, so that the read already sees them. The outcome is
// dropped on purpose: a failed install still lets the caller answer from what the folder holds.
// Without candidates nothing is installed.
void EnsureFirst(const AgentsRequest& r) {
  if (!r.builtinSourceCandidates.empty()) {
    (void)agents::EnsureBuiltinAgentsWithOptions(r.builtinSourceCandidates, r.agentsDir, {});
  }
}

base::Result<std::string> Ok(const base::Status& st) {
  if (!st) return base::Unexpected(st.error());
  return Encode(OkResult{});
}

using Op = std::function<base::Result<std::string>(const AgentsRequest&)>;

// Built on the first call and never freed, so no destructor runs for it at exit. Lambdas that
// return both plain text and a Result spell out their return type, since deduction needs every
// return to have the same type.
const std::map<std::string, Op, std::less<>>& Ops() {
  static const auto* ops = new std::map<std::string, Op, std::less<>>{
      {"list",
       [](const AgentsRequest& r) {
         EnsureFirst(r);
         return Encode(agents::ListAgentsFromDir(r.agentsDir, r.language, r.includeHidden));
       }},
      {"ensure-builtin",
       [](const AgentsRequest& r) {
         // Here the outcome of the install is itself the reply, unlike in EnsureFirst.
         return Encode(agents::EnsureBuiltinAgentsWithOptions(r.sourceCandidates, r.targetDir, {}));
       }},
      {"entry-content",
       [](const AgentsRequest& r) {
         EnsureFirst(r);
         return EncodeOptional(agents::ReadAgentEntryContentFromDir(r.agentsDir, r.agentId, r.language));
       }},
      {"detail",
       [](const AgentsRequest& r) {
         EnsureFirst(r);
         return EncodeOptional(agents::ReadAgentDetailFromDir(r.agentsDir, r.agentId, r.language));
       }},
      {"scan",
       [](const AgentsRequest& r) -> base::Result<std::string> {
         MOLVEK_ASSIGN_OR_RETURN(agents::ScanResult s, agents::ScanAgentDir(r.sourceDir));
         return Encode(s);
       }},
      {"inspect-package",
       [](const AgentsRequest& r) {
         return Encode(agents::InspectImportPackage(r.sourceDir, r.entryFile, r.entryContent, r.declaredPermissions));
       }},
      {"resolve-dir",
       [](const AgentsRequest& r) -> base::Result<std::string> {
         const std::string name = agents::ResolveAgentDirName(r.agentsDir, r.agentId);
         // An unresolved id answers null rather than an empty string.
         if (name.empty()) return std::string("null");
         return Encode(name);
       }},
      {"skill-context",
       [](const AgentsRequest& r) {
         SkillContext c;
         c.dirName = agents::ResolveAgentDirName(r.agentsDir, r.agentId);
         // Each step that finds nothing (no folder, no agent_key, one that is not a string or is
         // blank, no entry in the map) leaves hiddenSkillFiles empty, and the reply is still a
         // success. The key is trimmed before the lookup, so " abc " is looked up as "abc".
         if (!c.dirName.empty()) {
           const json::object meta = agents::ReadAgentMetadata(base::Join(r.agentsDir, c.dirName));
           const json::value* key = meta.if_contains("agent_key");
           if (key && key->is_string()) {
             const std::string k(base::TrimSpace(key->get_string()));
             if (!k.empty()) {
               auto map = skills::LegacyReplacementSkills(r.builtinSkillsDir);
               if (auto it = map.find(k); it != map.end()) c.hiddenSkillFiles = it->second;
             }
           }
         }
         return Encode(c);
       }},
      {"available-skills",
       [](const AgentsRequest& r) { return Encode(agents::GetAgentAvailableSkills(r.agentsDir, r.agentId)); }},
      {"metadata-read",
       [](const AgentsRequest& r) -> base::Result<std::string> {
         // Tested first so that a folder without readable metadata answers null, distinct from
         // metadata that is an empty object.
         if (agents::getReadableAgentMetadataPath(r.dir).empty()) return std::string("null");
         return Encode(json::value(agents::ReadAgentMetadata(r.dir)));
       }},
      {"metadata-write", [](const AgentsRequest& r) { return Ok(agents::WriteAgentMetadata(r.dir, r.metadata)); }},
      {"find-entry",
       [](const AgentsRequest& r) {
         auto [entry, repaired] = agents::FindAgentEntryFile(r.dir);
         return Encode(FoundEntry{entry, repaired});
       }},
      {"find-import-entry", [](const AgentsRequest& r) { return EncodeOptional(agents::FindImportAgentEntry(r.dir)); }},
      {"copy-dir", [](const AgentsRequest& r) { return Ok(agents::CopyDir(r.srcDir, r.destDir)); }},
      {"copy-import",
       [](const AgentsRequest& r) {
         return Ok(agents::CopyAgentPackageForImport(r.srcDir, r.destDir, r.importEntry));
       }},
  };
  return *ops;
}

}  // namespace

// Returns 0 for a printed result or help, 2 for a wrong command line or undecodable JSON, and 1
// when input can't be read, the folder is refused or the operation fails. Errors go to standard
// error, so standard output carries nothing but the result or help.
int runAgentsCLI(const std::vector<std::string>& args) {
  if (args.empty()) {
    writeStderr(kAgentsUsage);
    return 2;
  }
  // The bare word "help" counts only in this first place; after a subcommand it is an unexpected
  // argument.
  if (args.front() == "--help" || args.front() == "-h" || args.front() == "help") {
    writeStdout(std::string(kAgentsUsage));
    return 0;
  }
  // The subcommand is checked before the request is read: a wrong one never waits for input.
  const auto& ops = Ops();
  auto it = ops.find(args.front());
  if (it == ops.end()) {
    writeStderr(base::Sprintf("unknown agents subcommand: %s\n", args.front()));
    return 2;
  }
  // Its only input is the request on standard input: a help request or any other word is
  // answered before that is read.
  if (args.size() > 1) {
    const std::string usage =
        base::Sprintf("usage: molvek agents %s\nReads one JSON request on standard input and prints the result.\n",
                      args.front());
    if (args[1] == "--help" || args[1] == "-h") {
      writeStdout(usage);
      return 0;
    }
    writeStderr(base::Sprintf("error: unexpected argument %q\n%s", args[1], usage));
    return 2;
  }
  // The limit is inclusive: 64 << 20 is 67108864 bytes, so a request of exactly that size is read
  // and one byte more is an error.
  auto input = ReadStdinUpTo(kMaxAgentsRequestBytes, "request");
  if (!input) {
    writeStderr(base::Sprintf("read input: %v\n", input.error()));
    return 1;
  }
  auto req = base::FromJSON<AgentsRequest>(*input);
  if (!req) {
    writeStderr(base::Sprintf("invalid json: %v\n", req.error()));
    return 2;
  }
  // The agents folder is judged before anything is read from it or installed in it.
  if (auto judged = agents::CheckAgentsFolder(req->agentsDir); !judged) {
    writeStderr(base::Sprintf("%v\n", judged.error()));
    return 1;
  }
  // The iterator found before the input was read is still valid, because the table is never
  // changed once built.
  auto out = it->second(*req);
  if (!out) {
    writeStderr(base::Sprintf("%v\n", out.error()));
    return 1;
  }
  writeStdout(*out + "\n");
  return 0;
}

}  // namespace molvek::cli
