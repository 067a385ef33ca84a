/*
 * Keeps what changes at run time apart from an installed package's own files. A folder recognised
 * as a package keeps its definition, while the bot's fields, its memory and its conversation index
 * live in the state directory. A bot is turned into encoded JSON fields, written to its state
 * file, and later laid over the definition again. Migration moves such data out of a package
 * folder: it backs up first, then writes the state, and rewrites the definition last. Methods
 * ending in Locked expect the caller to hold the store's `mu_`.
 */
#include "internal/bot/state.h"

#include <algorithm>
#include <boost/json.hpp>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/bot/errors.h"
#include "internal/bot/store.h"
#include "internal/registry/documents.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

// One migration at a time in the process, whichever store runs it; taken with a store lock
// already held, never the other way round.
std::mutex& packageMigrationMu() {
  // The store lock alone is not enough: MigratePackageDir works through a temporary store with a
  // lock of its own, so two stores could otherwise migrate the same folder at once.
  static std::mutex mu;
  return mu;
}

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Looks at the entry itself, so a symbolic link does not count even when it leads to a regular
// file.
bool RegularFileNoFollow(const std::string& path) {
  auto st = base::LstatOwnEntry(path);
  return st && st->IsRegular();
}

// Beneath the held data folder: a folder put in its place loses nothing.
base::Status RemoveIfPresent(const std::string& path) { return base::RemoveOwnFile(path); }

// A folder name is one path element: nothing derived from it may leave its parent.
base::Status CheckFolderName(std::string_view folder) {
  // Refuses "", ".", "..", "a/b" and names with a NUL byte, which would end the path early in a
  // system call.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string_view::npos ||
      folder.find('\0') != std::string_view::npos) {
    return Unexpected(Errorf("%w: bot folder %q is not a single path segment", ErrInvalidInput(), folder));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<RawMap> readRawMeta(const std::string& path) {
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::ReadOwnFile(path, kMaxDefinitionBytes));
  return ParseDefinition(text);
}

// One of the three signs is enough. For `source_template` the mere presence of the key counts,
// even with an empty value.
bool botOwnedMeta(const RawMap& meta) {
  return stringField(meta, "created_by") == "bot_store" || meta.contains("source_template") ||
         stringField(meta, "role_kind") == "primary";
}

// The metadata is asked first and the disk only when it gives no answer. An identity key has to
// hold a non-blank text, and an identity file has to be a regular file, not a link.
bool hasPackageIdentity(const std::string& dir, const RawMap& meta) {
  for (auto key : packageIdentityKeys) {
    if (!stringField(meta, key).empty()) return true;
  }
  std::string source = stringField(meta, "source");
  if (source == "builtin" || source == "store") return true;
  for (auto name : packageIdentityFiles) {
    if (RegularFileNoFollow(dir + "/" + std::string(name))) return true;
  }
  return false;
}

// Signs of a bot's own folder win: with created_by "bot_store" and source "store" together, the
// folder is not a package.
bool isPackageDir(const std::string& dir, const RawMap& meta) {
  return !botOwnedMeta(meta) && hasPackageIdentity(dir, meta);
}

// Either sign is enough: a marker key in the definition, whatever its value, or a memory file
// still lying in the folder.
bool packageNeedsMigration(const std::string& dir, const RawMap& meta) {
  for (auto key : packageMigrationMarkers) {
    if (meta.contains(key)) return true;
  }
  const std::string memory = dir + "/" + std::string(kMemoryFile);
  // Beneath the held data folder its own memory file only; elsewhere a link to one counts.
  auto st = base::WithinHeldDataFolder(memory) ? base::LstatOwnEntry(memory) : base::Stat(memory);
  return st && st->IsRegular();
}

bool ownershipMatches(const RawMap& m, const Ownership& want) {
  auto kind = m.find("owner_kind");
  auto tenant = m.find("tenant_id");
  // A record that says nothing about ownership matches every owner. Once one of the two keys is
  // there, both are judged: a tenant without an owner kind never matches, and an owner kind
  // without a tenant matches only when no tenant is wanted.
  if (kind == m.end() && tenant == m.end()) return true;
  bool kind_ok = kind != m.end() && kind->value().is_string() && kind->value().get_string() == want.OwnerKind;
  bool tenant_ok = tenant == m.end() ? want.TenantID.empty()
                                     : tenant->value().is_string() && tenant->value().get_string() == want.TenantID;
  return kind_ok && tenant_ok;
}

RawMap withoutRuntimeKeys(const RawMap& meta) {
  RawMap out = meta;
  for (auto key : botRuntimeKeys) out.erase(key);
  return out;
}

RawMap mergePackageState(const RawMap& meta, const RawMap* state) {
  // The runtime keys are dropped from the definition even when there is no state. An old value
  // left in the package can't show through where the state lacks that key; for keys in both, the
  // state wins.
  RawMap out = withoutRuntimeKeys(meta);
  if (state != nullptr) {
    for (const auto& kv : *state) out[kv.key()] = kv.value();
  }
  return out;
}

// The values are finished JSON texts, not plain strings: booleans and numbers go in as literals
// and everything else is encoded. Optional fields are left out when empty, so their absence in the
// file means "not set".
std::map<std::string, std::string> botDocFields(const Bot& b) {
  std::map<std::string, std::string> out;
  out["id"] = compactHTMLSafe(b.ID);
  out["name"] = compactHTMLSafe(b.Name);
  out["named_by_user"] = b.NamedByUser ? "true" : "false";
  out["description"] = compactHTMLSafe(b.Description);
  out["system_prompt"] = compactHTMLSafe(b.SystemPrompt);
  out["role_kind"] = compactHTMLSafe(b.RoleKind);
  out["capabilities"] = compactHTMLSafe(b.Capabilities);
  out["workspace_binding"] = compactHTMLSafe(b.WorkspaceBinding);
  out["discoverable"] = b.Discoverable ? "true" : "false";
  out["revision"] = std::to_string(b.Revision);
  out["created_at"] = compactHTMLSafe(b.CreatedAt);
  out["updated_at"] = compactHTMLSafe(b.UpdatedAt);
  if (b.Avatar) out["avatar"] = compactHTMLSafe(*b.Avatar);
  if (!b.OwnerKind.empty()) out["owner_kind"] = compactHTMLSafe(b.OwnerKind);
  if (!b.TenantID.empty()) out["tenant_id"] = compactHTMLSafe(b.TenantID);
  if (!b.MainSessionID.empty()) out["main_session_id"] = compactHTMLSafe(b.MainSessionID);
  if (!b.ArchivedSessions.empty()) out["archived_sessions"] = compactHTMLSafe(b.ArchivedSessions);
  // Channel secrets stay in the vault.
  if (b.Feishu) {
    // Clears the secret in a copy. Doing it on the bot itself would take the secret from the
    // caller, and the bot is const here.
    FeishuConfig c = *b.Feishu;
    c.AppSecret.clear();
    out["feishu"] = compactHTMLSafe(c);
  }
  if (b.WeCom) {
    WeComBindingConfig c = *b.WeCom;
    c.Secret.clear();
    out["wecom"] = compactHTMLSafe(c);
  }
  if (b.WhatsApp) out["whatsapp"] = compactHTMLSafe(*b.WhatsApp);
  if (b.Slack) {
    SlackConfig c = *b.Slack;
    c.AppToken.clear();
    c.BotToken.clear();
    out["slack"] = compactHTMLSafe(c);
  }
  return out;
}

base::Result<std::string> encodeRawMap(const RawMap& m) {
  base::JsonWriteOptions o;
  o.escape_html = true;
  o.pretty = true;
  // Sorted keys give the same text for the same content, so rewriting an unchanged definition
  // produces no difference.
  o.sort_keys = true;
  MOLVEK_ASSIGN_OR_RETURN(std::string text, base::MarshalJSONValue(boost::json::value(m), o));
  text += '\n';
  return text;
}

// ---- LocalDirStore: the state directory ----

std::string LocalDirStore::StateDir() const {
  std::lock_guard lock(mu_);
  return stateDirLocked();
}

// The id goes into the path as it is, so it has to be a single path element already.
std::string LocalDirStore::statePathLocked(std::string_view id) const {
  return stateDirLocked() + "/" + std::string(id) + ".json";
}

std::string LocalDirStore::stateMemoryPathLocked(std::string_view id) const {
  return stateDirLocked() + "/" + std::string(id) + ".MEMORY.md";
}

// A definition that can't be read or parsed counts as no package, and memoryPathLocked then points
// into the bot's folder.
bool LocalDirStore::isPackageDirLocked(std::string_view id) const {
  std::string dir = folderPath(id);
  auto meta = readRawMeta(dir + "/" + std::string(kDefinitionFile));
  return meta && isPackageDir(dir, *meta);
}

// A missing file gives an empty optional, while a failed read or broken JSON is an error.
// Migration depends on the difference: it writes a new state only when there is none, so a damaged
// file is reported and not overwritten.
base::Result<std::optional<RawMap>> LocalDirStore::readStateLocked(std::string_view id) const {
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(statePathLocked(id)));
  auto text = base::ReadOwnFile(statePathLocked(id), kMaxDefinitionBytes);
  if (!text) {
    if (base::IsNotExist(text.error())) return std::optional<RawMap>();
    return Unexpected(text.error());
  }
  MOLVEK_ASSIGN_OR_RETURN(RawMap m, ParseDefinition(*text));
  return std::optional<RawMap>(std::move(m));
}

base::Status LocalDirStore::writeStateLocked(const Bot& b) {
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(stateDirLocked(), /*create=*/true));
  auto fields = botDocFields(b);
  fields["schema_version"] = "1";
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeDefinition(fields));
  return base::WriteOwnFileAtomic(statePathLocked(b.ID), text);
}

// The secrets go last. A file that can't be removed ends the call before they are touched.
base::Status LocalDirStore::removeStateLocked(std::string_view id) {
  MOLVEK_RETURN_IF_ERROR(RemoveIfPresent(statePathLocked(id)));
  MOLVEK_RETURN_IF_ERROR(RemoveIfPresent(stateMemoryPathLocked(id)));
  MOLVEK_RETURN_IF_ERROR(RemoveIfPresent(conversationsPathLocked(id)));
  deleteChannelSecretsLocked(id);
  return base::OkStatus();
}

std::string LocalDirStore::memoryPathLocked(std::string_view id) const {
  if (isPackageDirLocked(id)) return stateMemoryPathLocked(id);
  return folderPath(id) + "/" + std::string(kMemoryFile);
}

// True as soon as the probe knows one of the bot's sessions. The ids held by the bot itself are
// asked first, and the conversation index is read from disk only if none of them is known. Without
// a probe, a bot or a readable index the answer is false.
bool LocalDirStore::usedAsBotLocked(const Bot* b) {
  if (!historyProbe_ || b == nullptr) return false;
  auto ask = [&](std::string_view raw) {
    std::string id = Trim(raw);
    return !id.empty() && historyProbe_(id);
  };
  if (ask(b->MainSessionID)) return true;
  for (const auto& a : b->ArchivedSessions) {
    if (ask(a.SessionID)) return true;
  }
  auto index = readConversationsLocked(b->ID);
  if (!index || !index->Conversations) return false;
  for (const auto& e : *index->Conversations) {
    if (ask(e.SessionID)) return true;
    for (const auto& s : e.ArchivedSessionIDs) {
      if (ask(s)) return true;
    }
  }
  return false;
}

base::Result<RawMap> LocalDirStore::migrateBackfilledPackageLocked(std::string_view folder, const RawMap& meta) {
  std::lock_guard migration(packageMigrationMu());
  MOLVEK_RETURN_IF_ERROR(CheckFolderName(folder));
  const std::string dir = folderPath(folder);
  const std::string meta_path = dir + "/" + std::string(kDefinitionFile);
  const std::string backup = stateDirLocked() + "/" + std::string(kPackageBackupDir) + "/" + std::string(folder);
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(backup, /*create=*/true));

  MOLVEK_ASSIGN_OR_RETURN(std::string meta_bytes, base::ReadOwnFile(meta_path, kMaxDefinitionBytes));
  // The definition is copied as raw bytes before anything changes. It is rewritten only in the
  // last step, so a run repeated after an interruption still backs up the full original.
  MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(backup + "/" + std::string(kDefinitionFile), meta_bytes));

  MOLVEK_ASSIGN_OR_RETURN(auto state, readStateLocked(folder));
  // An existing state is newer than what the package holds and is kept. This also lets a repeated
  // run pass over the part already done.
  if (!state) {
    MOLVEK_ASSIGN_OR_RETURN(std::string entry, readAgentEntryFile(dir));
    Bot b = botFromRaw(folder, meta, entry, meta_path);
    // The folder name is the id, whatever the definition says, because the state file is looked up
    // by it.
    b.ID = std::string(folder);
    b.SetOwner({stringField(meta, "owner_kind"), stringField(meta, "tenant_id")});
    MOLVEK_RETURN_IF_ERROR(writeStateLocked(b));
  }

  RawMap cleaned = withoutRuntimeKeys(meta);
  // A definition marked 3 without any of the template keys is set to 2; with one of them present
  // it stays 3.
  if (auto v = int64Field(cleaned, "schema_version"); v && *v == 3) {
    bool has_template_key = std::any_of(v3TemplateKeys.begin(), v3TemplateKeys.end(),
                                        [&](std::string_view k) { return cleaned.contains(k); });
    if (!has_template_key) cleaned["schema_version"] = 2;
  }

  const std::string agents_md = dir + "/" + std::string(kEntryFile);
  // The entry file goes only if the legacy one is there, so the folder is not left without either.
  // It must also equal, byte for byte, the text generated from the definition, with the
  // description in place of an empty prompt. A file edited by hand differs and stays.
  if (base::LstatOwnEntry(dir + "/" + std::string(kLegacyEntryFile))) {
    if (auto text = base::ReadOwnFile(agents_md, kMaxDefinitionBytes)) {
      std::string prompt = stringField(meta, "system_prompt");
      std::string description = stringField(meta, "description");
      std::string generated =
          registry::BuildEntryMarkdown(stringField(meta, "name"), description, prompt.empty() ? description : prompt);
      if (*text == generated) {
        MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(backup + "/" + std::string(kEntryFile), *text));
        MOLVEK_RETURN_IF_ERROR(RemoveIfPresent(agents_md));
      }
    }
  }

  const std::string memory = dir + "/" + std::string(kMemoryFile);
  if (auto text = base::ReadOwnFile(memory, kMaxDefinitionBytes)) {
    const std::string state_memory = stateMemoryPathLocked(folder);
    auto exists = base::OwnEntryExists(state_memory);
    if (!exists) return Unexpected(exists.error());
    // A memory already in the state directory wins. The package's copy still goes to the backup
    // before it is removed, so its text is not lost in that case.
    if (!*exists) MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(state_memory, *text));
    MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(backup + "/" + std::string(kMemoryFile), *text));
    MOLVEK_RETURN_IF_ERROR(RemoveIfPresent(memory));
  }

  MOLVEK_ASSIGN_OR_RETURN(std::string text, encodeRawMap(cleaned));
  // Has to be the last write: until then the definition still holds its runtime keys, and a
  // failure in an earlier step leaves them there for the next run.
  MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(meta_path, text));
  return cleaned;
}

// Takes the store lock before the process-wide migration lock, which is the order both have to be
// taken in.
base::Result<RawMap> LocalDirStore::migratePackageFolder(std::string_view folder, const RawMap& meta) {
  std::lock_guard lock(mu_);
  return migrateBackfilledPackageLocked(folder, meta);
}

base::Status LocalDirStore::MigratePackageBotState(const base::Context& ctx) {
  // Cancellation is looked at once, before the walk; folders are not checked one by one.
  if (auto err = ctx.Err()) return Unexpected(*err);
  std::lock_guard lock(mu_);
  auto entries = base::ReadOwnDir(agentsDir_);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return base::OkStatus();
    return Unexpected(entries.error());
  }
  std::optional<base::Error> first;
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    auto r = readBotLocked(e.name);
    // A folder that fails does not stop the others. The first error is kept and returned after the
    // loop, and a folder without a bot is not counted as one.
    if (!r && !base::Is(r.error(), ErrNotFound()) && !first) first = r.error();
  }
  if (first) return Unexpected(*first);
  return base::OkStatus();
}

// Migrates a single folder for callers without a store. A missing definition, a folder that is no
// package and one with nothing to move all end in success. The name is checked before it is first
// joined to a path.
base::Status MigratePackageDir(std::string_view agents_dir, std::string_view folder) {
  MOLVEK_RETURN_IF_ERROR(CheckFolderName(folder));
  LocalDirStore tmp(base::TrimSpace(agents_dir));
  std::string dir = std::string(agents_dir) + "/" + std::string(folder);
  auto meta = readRawMeta(dir + "/" + std::string(kDefinitionFile));
  if (!meta) {
    if (base::IsNotExist(meta.error())) return base::OkStatus();
    return Unexpected(meta.error());
  }
  if (!isPackageDir(dir, *meta) || !packageNeedsMigration(dir, *meta)) return base::OkStatus();
  auto cleaned = tmp.migratePackageFolder(folder, *meta);
  if (!cleaned) return Unexpected(cleaned.error());
  return base::OkStatus();
}

}  // namespace molvek::bot
