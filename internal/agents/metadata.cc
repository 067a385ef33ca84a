/*
 * Reads, checks and writes the JSON record of an agent package folder, and finds its entry
 * document and the folder an agent id belongs to. Stored records are read leniently, with bad
 * values dropped or defaulted, while client input is checked strictly and stops at the first bad
 * field with a coded error. The id lookup and the skill setting build on the lenient read, so a
 * damaged record does not make them fail. Writers queue on a lock within the process; readers take
 * none and rely on the file being replaced as a whole.
 */
#include "internal/agents/metadata.h"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>

#include "internal/agents/agent_files.h"
#include "internal/agents/types.h"
#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/ids.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/storefs/storefs.h"

namespace molvek::agents {
namespace {

using base::Unexpected;
namespace json = boost::json;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error Code(std::string_view code) { return NewCodedError(code); }

// A lookup that fails for any reason counts as absent, not just a missing entry.
bool PathExists(const std::string& p) { return LstatAgentEntry(p).has_value(); }

// The value of key unless it is absent or null.
const json::value* Present(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

// The error code is built from the key, so a new entry here also creates a new code: agent_key
// gives AGENTS_INVALID_AGENT_KEY.
constexpr std::string_view kTrimmedInputKeys[] = {"scenario_key",         "agent_key",
                                                  "content_version",      "default_locale",
                                                  "name_i18n_key",        "description_i18n_key",
                                                  "capability_boundary",  "capability_boundary_i18n_key"};
// On reading, a value under one of these keys that is not a string is erased. The name and
// description are left out because they become "" instead.
constexpr std::string_view kStringReadKeys[] = {
    "id",          "scenario_key",        "agent_key",       "content_version", "default_locale",
    "name_i18n_key", "description_i18n_key", "capability_boundary", "capability_boundary_i18n_key",
    "version",     "author",              "icon",            "store_slug",      "store_expert_id",
    "store_version", "store_review_reason", "installed_at",  "pinned_version",  "latest_version",
    "latest_published_at", "latest_changelog", "last_update_check_at"};

// The match is exact, so case and surrounding spaces count, and a value that is not a string never
// matches.
bool OneOf(const json::value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  for (auto a : allowed) {
    if (v.get_string() == a) return true;
  }
  return false;
}

// Upper-case code of a key: AGENTS_INVALID_ and the key in capitals.
std::string InvalidCode(std::string_view key) { return "AGENTS_INVALID_" + base::ToUpper(key); }

// One mutex per stripe of folders: writers of one folder queue, memory stays fixed.
std::mutex& FolderWriteMutex(std::string_view folder) {
  // The path is cleaned before hashing so that spellings Clean makes equal share a lock. Different
  // folders can land on the same stripe, and the mutex is not recursive, so a thread holding one
  // must not ask for another.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string>{}(base::Clean(folder)) % stripes.size()];
}

}  // namespace

// An unsigned value above INT64_MAX is refused before the cast. A float has to be whole: 3.0 gives
// 3, 3.5 gives nothing.
std::optional<std::int64_t> integerValue(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // The upper bound is exclusive because 2^63 exists as a double but not as an int64, while
    // -2^63 is valid in both. Casting a double outside this range would be undefined behaviour.
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

// The current name wins when both files exist. Writes go to the current name only, so a legacy
// file stops being read after the first write.
std::string getReadableAgentMetadataPath(std::string_view folder) {
  std::string current = base::Join(folder, kAgentMetadataFile);
  if (PathExists(current)) return current;
  std::string legacy = base::Join(folder, kLegacyAgentMetadataFile);
  if (PathExists(legacy)) return legacy;
  return "";
}

// A missing, unreadable or malformed file gives an empty object, so a caller cannot tell these
// cases apart. A record that was read has at least a name and a description, both strings. Keys
// not handled below pass through untouched.
boost::json::object ReadAgentMetadata(std::string_view folder) {
  const std::string path = getReadableAgentMetadataPath(folder);
  if (path.empty()) return {};
  auto text = ReadAgentFile(path, kMaxAgentMetadataBytes);
  if (!text) return {};
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_object()) return {};
  json::object out = std::move(doc->get_object());

  // Each step looks its key up again, because erasing or inserting can invalidate iterators into
  // the object. A whole float is stored back as an integer, 2.0 as 2.
  if (auto it = out.find("schema_version"); it != out.end()) {
    if (auto n = integerValue(it->value())) {
      it->value() = *n;
    } else {
      out.erase(it);
    }
  }
  for (auto key : kStringReadKeys) {
    if (auto it = out.find(key); it != out.end() && !it->value().is_string()) out.erase(it);
  }
  // Runs for absent keys too, so readers find both as strings.
  for (std::string_view key : {"name", "description"}) {
    auto it = out.find(key);
    if (it == out.end() || !it->value().is_string()) out[key] = "";
  }
  if (auto it = out.find("sample_task_i18n_keys"); it != out.end()) {
    if (it->value().is_array()) {
      json::array keep;
      for (const auto& e : it->value().get_array()) {
        if (e.is_string()) keep.push_back(e);
      }
      it->value() = std::move(keep);
    } else {
      out.erase(it);
    }
  }
  // Only the array shape is checked; elements of other types stay, so a reader has to test each
  // one.
  for (std::string_view key : {"permissions", "tags"}) {
    if (auto it = out.find(key); it != out.end() && !it->value().is_array()) out.erase(it);
  }
  // Null means not set, while an unknown value such as "none" becomes "all".
  if (auto it = out.find("available_skills"); it != out.end()) {
    if (it->value().is_null()) {
      out.erase(it);
    } else if (!OneOf(it->value(), {"bundled-only"})) {
      it->value() = "all";
    }
  }
  if (auto it = out.find("required_materials"); it != out.end()) {
    if (it->value().is_null()) {
      out.erase(it);
    } else {
      auto mats = ParseRequiredMaterials(it->value());
      // One bad material empties the whole record, its id included, so the folder can then no
      // longer be found by a metadata id.
      if (!mats) return {};
      it->value() = std::move(*mats);
    }
  }
  // An unknown source is dropped rather than replaced by a default, unlike the skill setting
  // above.
  if (auto it = out.find("source"); it != out.end() && !OneOf(it->value(), {"store", "local", "builtin"})) {
    out.erase(it);
  }
  if (auto it = out.find("store_local_owner"); it != out.end() && !it->value().is_bool()) out.erase(it);
  if (auto it = out.find("store_review_status");
      it != out.end() && !OneOf(it->value(), {"pending_review", "published", "rejected"})) {
    out.erase(it);
  }
  if (auto it = out.find("update_policy"); it != out.end()) {
    if (it->value().is_null()) {
      out.erase(it);
    } else if (!OneOf(it->value(), {"manual", "locked", "auto_minor"})) {
      it->value() = "manual";
    }
  }
  // Only a true value survives, so the presence of the key already means hidden.
  if (auto it = out.find("hidden"); it != out.end() && !(it->value().is_bool() && it->value().get_bool())) {
    out.erase(it);
  }
  return out;
}

// Sorted keys make the text depend on the values alone, not on the order in which they were
// inserted.
base::Result<std::string> EncodeAgentMetadata(const boost::json::object& record) {
  base::JsonWriteOptions o;
  o.escape_html = false;
  o.pretty = true;
  o.sort_keys = true;
  return base::MarshalJSONValue(json::value(record), o);
}

base::Status WriteAgentMetadata(std::string_view folder, const boost::json::object& record) {
  // Encoding comes before the lock and the file work, so a record that cannot be encoded leaves
  // the disk untouched.
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeAgentMetadata(record));
  const std::string target = base::Join(folder, kAgentMetadataFile);
  // Covers both ways of writing below, but not a read the caller made earlier: reading, changing
  // and writing back is not one step.
  std::lock_guard lock(FolderWriteMutex(folder));
  if (InHeldDataFolder(target)) {
    // Beneath the held folder, its temporary named as below; a link or another user's file
    // at the target is refused, not replaced.
    return base::WriteOwnFileAtomic(
        target, text,
        {.mode = 0644, .sync_dir = false, .temp_name = [](std::string_view name, std::string_view) {
           return std::string(name) + "." + std::to_string(::getpid()) + "." + base::NewUUIDv4() + ".tmp";
         }});
  }
  // Elsewhere a temporary file of this write's own (exclusive, random suffix) in the target's folder,
  // renamed over the target: another writer, in this process or another, never renames a
  // file this one is still filling. Its name carries the writer's pid, so the file of a
  // writer that died is known and swept (RecoverAgentsDir).
  std::string tmp;
  base::Result<base::File> f = base::Unexpected(base::Error("no temporary file"));
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = target + "." + std::to_string(::getpid()) + "." + base::NewUUIDv4() + ".tmp";
    f = base::File::Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    // Only a name that is already taken is worth another try; any other error ends the loop at
    // once.
    if (f || !base::IsExist(f.error())) break;
  }
  if (!f) return base::Unexpected(f.error());
  // Used once the temporary file exists. The result of the removal is ignored so that the caller
  // sees the error that came first.
  auto fail = [&](const base::Error& err) -> base::Status {
    (void)base::Remove(tmp);
    return base::Unexpected(err);
  };
  // The mode passed to open is reduced by the process umask; this sets 0644 whatever the umask is.
  if (fchmod(f->Fd(), 0644) != 0) return fail(base::PathError("chmod", tmp, errno));
  if (auto st = f->WriteAll(text); !st) return fail(st.error());
  // Closing can still report a failed write, so it has to succeed before the target is replaced.
  if (auto st = f->Close(); !st) return fail(st.error());
  if (auto st = base::Rename(tmp, target); !st) return fail(st.error());
  return base::OkStatus();
}

// Stops at the first element that is not a string. A value that is no list gets list_code, a bad
// element item_code, and an empty list passes.
base::Result<std::vector<std::string>> parseRequiredStringSlice(const boost::json::value& value,
                                                                std::string_view item_code,
                                                                std::string_view list_code) {
  if (!value.is_array()) return Unexpected(Code(list_code));
  std::vector<std::string> out;
  out.reserve(value.get_array().size());
  for (const auto& e : value.get_array()) {
    if (!e.is_string()) return Unexpected(Code(item_code));
    out.emplace_back(e.get_string());
  }
  return out;
}

base::Result<boost::json::object> ParseAgentMetadataInput(const boost::json::value& value) {
  if (!value.is_object()) return Unexpected(Code("AGENTS_INVALID_METADATA"));
  // Starting from a copy lets unknown keys and null values through unchanged; the steps below
  // overwrite only what they normalise.
  json::object out = value.get_object();
  const json::object& in = value.get_object();
  if (const auto* v = Present(in, "schema_version")) {
    auto n = integerValue(*v);
    // Stricter than the read, which accepts any whole number: here 0 and negative versions are
    // refused.
    if (!n || *n < 1) return Unexpected(Code("AGENTS_INVALID_SCHEMA_VERSION"));
    out["schema_version"] = *n;
  }
  for (auto key : kTrimmedInputKeys) {
    if (const auto* v = Present(in, key)) {
      if (!v->is_string()) return Unexpected(Code(InvalidCode(key)));
      out[key] = Trim(v->get_string());
    }
  }
  if (const auto* v = Present(in, "sample_task_i18n_keys")) {
    MOLVEK_ASSIGN_OR_RETURN(auto keys, parseRequiredStringSlice(*v, "AGENTS_INVALID_SAMPLE_TASK_I18N_KEY",
                                                                "AGENTS_INVALID_SAMPLE_TASK_I18N_KEYS"));
    json::array arr;
    for (auto& k : keys) arr.emplace_back(k);
    out["sample_task_i18n_keys"] = std::move(arr);
  }
  // These are checked for type only and stay as sent, surrounding spaces included.
  for (std::string_view key : {"name", "description", "version", "author", "icon"}) {
    if (const auto* v = Present(in, key); v != nullptr && !v->is_string()) return Unexpected(Code(InvalidCode(key)));
  }
  if (const auto* v = Present(in, "permissions")) {
    // Called for its check alone; the list itself is already in the copy.
    MOLVEK_RETURN_IF_ERROR(parseRequiredStringSlice(*v, "AGENTS_INVALID_PERMISSION", "AGENTS_INVALID_PERMISSIONS"));
  }
  if (const auto* v = Present(in, "tags")) {
    MOLVEK_RETURN_IF_ERROR(parseRequiredStringSlice(*v, "AGENTS_INVALID_TAG", "AGENTS_INVALID_TAGS"));
  }
  if (const auto* v = Present(in, "available_skills"); v != nullptr && !OneOf(*v, {"all", "bundled-only"})) {
    return Unexpected(Code("AGENTS_INVALID_AVAILABLE_SKILLS"));
  }
  if (const auto* v = Present(in, "required_materials")) {
    MOLVEK_ASSIGN_OR_RETURN(auto mats, ParseRequiredMaterials(*v));
    out["required_materials"] = std::move(mats);
  }
  return out;
}

// Serves both the client check and the stored read. The order of the checks decides which code an
// item with several faults gets.
base::Result<boost::json::array> ParseRequiredMaterials(const boost::json::value& value) {
  if (!value.is_array()) return Unexpected(Code("AGENTS_INVALID_REQUIRED_MATERIALS"));
  static constexpr std::string_view kTrimmed[] = {"name",    "name_i18n_key",   "purpose",
                                                  "purpose_i18n_key", "missing_message",
                                                  "missing_guidance_i18n_key", "recommended_space_key"};
  json::array out;
  std::set<std::string> seen;  // linear in the list, however long it is
  for (const auto& item : value.get_array()) {
    if (!item.is_object()) return Unexpected(Code("AGENTS_INVALID_REQUIRED_MATERIAL"));
    const json::object& o = item.get_object();
    auto id_it = o.find("id");
    if (id_it == o.end() || !id_it->value().is_string()) {
      return Unexpected(Code("AGENTS_INVALID_REQUIRED_MATERIAL_ID"));
    }
    // Ids are compared after trimming, so "a" and " a " in one list are duplicates and the list is
    // refused.
    const std::string id = Trim(id_it->value().get_string());
    auto text = [&](std::string_view key) -> std::string {
      auto it = o.find(key);
      return it != o.end() && it->value().is_string() ? Trim(it->value().get_string()) : "";
    };
    // Each of the three texts may come as plain text or as a translation key, and one of the pair
    // is enough. A blank or wrongly typed value counts as empty, so a purpose of "  " passes only
    // with a purpose_i18n_key.
    const bool texts = (!text("name").empty() || !text("name_i18n_key").empty()) &&
                       (!text("purpose").empty() || !text("purpose_i18n_key").empty()) &&
                       (!text("missing_message").empty() || !text("missing_guidance_i18n_key").empty());
    if (id.empty() || !texts || seen.contains(id)) {
      return Unexpected(Code("AGENTS_INVALID_REQUIRED_MATERIAL"));
    }
    auto req = o.find("required");
    if (req == o.end() || !req->value().is_bool()) {
      return Unexpected(Code("AGENTS_INVALID_REQUIRED_MATERIAL_REQUIRED"));
    }
    json::object copy = o;
    copy["id"] = id;
    copy["required"] = req->value().get_bool();
    // Only texts that are not empty overwrite the copy; a blank one stays as it was sent, and so
    // do unknown keys.
    for (auto key : kTrimmed) {
      if (std::string t = text(key); !t.empty()) copy[key] = std::move(t);
    }
    seen.insert(id);
    out.push_back(std::move(copy));
  }
  return out;
}

// There are three outcomes: an error, an empty optional when nothing was sent, and a set of
// overrides. The Has flags tell a field sent blank from one not sent: a name of "  " gives HasName
// with an empty Name.
base::Result<std::optional<ImportOverrides>> ParseAgentImportOverrides(const boost::json::value* value) {
  if (value == nullptr || value->is_null()) return std::optional<ImportOverrides>();
  if (!value->is_object()) return Unexpected(Code("AGENTS_INVALID_IMPORT_OVERRIDES"));
  const json::object& o = value->get_object();
  ImportOverrides out;
  if (const auto* v = Present(o, "name")) {
    if (!v->is_string()) return Unexpected(Code("AGENTS_INVALID_NAME"));
    out.HasName = true;
    out.Name = Trim(v->get_string());
  }
  if (const auto* v = Present(o, "description")) {
    if (!v->is_string()) return Unexpected(Code("AGENTS_INVALID_DESCRIPTION"));
    out.HasDescription = true;
    out.Description = Trim(v->get_string());
  }
  if (const auto* v = Present(o, "availableSkills")) {
    if (!OneOf(*v, {"all", "bundled-only"})) return Unexpected(Code("AGENTS_INVALID_AVAILABLE_SKILLS"));
    out.HasAvailableSkills = true;
    out.AvailableSkills = std::string(v->get_string());
  }
  return std::optional<ImportOverrides>(std::move(out));
}

// The order of AgentEntryFiles decides, so CLAUDE.md wins when both files exist.
std::string FindStandardAgentEntryFile(std::string_view folder) {
  for (auto name : AgentEntryFiles) {
    if (PathExists(base::Join(folder, name))) return std::string(name);
  }
  return "";
}

// May change the folder: the flag is true only when the rename took place. The rename is tried
// only after neither standard name was found, and a failed one reads as no entry file.
std::pair<std::string, bool> FindAgentEntryFile(std::string_view folder) {
  if (std::string name = FindStandardAgentEntryFile(folder); !name.empty()) return {name, false};
  const std::string misnamed = base::Join(folder, kMisnamedAgentEntryFile);
  if (!PathExists(misnamed)) return {"", false};
  if (!RenameAgentEntry(misnamed, base::Join(folder, "AGENTS.md"))) return {"", false};
  return {"AGENTS.md", true};
}

std::string PeekAgentEntryFile(std::string_view folder) {
  if (std::string name = FindStandardAgentEntryFile(folder); !name.empty()) return name;
  if (PathExists(base::Join(folder, kMisnamedAgentEntryFile))) return std::string(kMisnamedAgentEntryFile);
  return "";
}

// Leaves the folder alone and reports both names instead: a misnamed file gives AGENTS.md as the
// entry and AGENT.md as its source.
std::optional<ImportAgentEntry> FindImportAgentEntry(std::string_view folder) {
  if (std::string name = FindStandardAgentEntryFile(folder); !name.empty()) return ImportAgentEntry{name, name};
  if (PathExists(base::Join(folder, kMisnamedAgentEntryFile))) {
    return ImportAgentEntry{"AGENTS.md", std::string(kMisnamedAgentEntryFile)};
  }
  return std::nullopt;
}

bool IsAgentStageName(std::string_view name) {
  constexpr std::string_view kMark = ".stage-";
  // At least one character has to stand before the mark. The mark has 7 characters and the suffix
  // 16, so the shortest match has 24, with the mark at position 1. Capital hex digits do not
  // match.
  if (name.size() <= kMark.size() + 16) return false;
  const std::size_t at = name.size() - 16 - kMark.size();
  if (name.substr(at, kMark.size()) != kMark) return false;
  return std::all_of(name.end() - 16, name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr std::string_view kImportBackupMark = ".import-backup-";

std::string ImportBackupOwner(std::string_view entry) {
  // 36 is the length of a UUID as text, and the extra one demands a name before the mark. For
  // "bot" the entry has 3 + 15 + 36 = 54 characters, so the mark starts at 3 and "bot" is
  // returned. The last 36 characters are counted, not examined.
  if (entry.size() < kImportBackupMark.size() + 37) return "";
  const std::size_t at = entry.size() - 36 - kImportBackupMark.size();
  if (entry.substr(at, kImportBackupMark.size()) != kImportBackupMark) return "";
  return std::string(entry.substr(0, at));
}

bool IsImportStagingName(std::string_view entry) {
  // The search starts at 1 so that the leading dot cannot belong to the mark. The backup of a
  // folder whose own name starts with a dot also contains ".import-", so backups are ruled out by
  // their owner.
  return entry.size() > 1 && entry.front() == '.' && entry.find(".import-", 1) != std::string_view::npos &&
         ImportBackupOwner(entry).empty();
}

bool IsLeftoverAgentDirName(std::string_view name) {
  return IsAgentStageName(name) || storefs::IsBackupName(name) || !ImportBackupOwner(name).empty() ||
         IsImportStagingName(name);
}

// A folder of that name wins over any metadata id. Otherwise the records are read one by one and
// the first match in listing order is returned, or "" when there is none.
std::string ResolveAgentDirName(std::string_view agents_dir, std::string_view agent_id) {
  // Trimming serves only this blank test; the id is compared as given, spaces included.
  if (base::TrimSpace(agent_id).empty()) return "";
  // Only a plain name is tried as a folder; anything path-like must match a metadata id.
  const bool plain = agent_id != "." && agent_id != ".." && agent_id.find('/') == std::string_view::npos &&
                     agent_id.find('\0') == std::string_view::npos && !IsLeftoverAgentDirName(agent_id);
  if (plain) {
    auto st = StatAgentEntry(base::Join(agents_dir, agent_id));
    if (st && st->IsDir()) return std::string(agent_id);
  }
  auto entries = ReadAgentDir(agents_dir);
  if (!entries) return "";
  for (const auto& e : *entries) {
    // A leftover copy can carry the same id as the live folder, so it must be passed over before
    // its record is read.
    if (!e.IsDir() || IsLeftoverAgentDirName(e.name)) continue;
    json::object meta = ReadAgentMetadata(base::Join(agents_dir, e.name));
    auto it = meta.find("id");
    if (it != meta.end() && it->value().is_string() && it->value().get_string() == agent_id) return e.name;
  }
  return "";
}

// Only an exact "bundled-only" in the record narrows the choice. An unknown id, an unreadable
// record or an absent key all give "all".
std::string GetAgentAvailableSkills(std::string_view agents_dir, std::string_view agent_id) {
  const std::string dir = ResolveAgentDirName(agents_dir, agent_id);
  if (dir.empty()) return "all";
  json::object meta = ReadAgentMetadata(base::Join(agents_dir, dir));
  auto it = meta.find("available_skills");
  if (it != meta.end() && it->value().is_string() && it->value().get_string() == "bundled-only") {
    return "bundled-only";
  }
  return "all";
}

}  // namespace molvek::agents
