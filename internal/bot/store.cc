/*
 * Keeps bots as folders on disk and serves listing, creation, updates, session rotation, deletion
 * and memory over them. Operations validate their input first and then take the store's mutex;
 * those that change a bot also hold a lock file in the agents directory, so another process cannot
 * slip in between the read and the write. readBotLocked and writeBotLocked are the core: they tell
 * the store's own folders, whose definition is rewritten in place, from installed packages, whose
 * fields go to a state file. Methods ending in Locked expect the mutex to be held. Observers run
 * after the locks are released, so they may call back into the store.
 */
#include "internal/bot/store.h"

#include <fcntl.h>

#include <algorithm>

#include "internal/base/file.h"
#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/bot/errors.h"
#include "internal/bot/state.h"
#include "internal/bot/validate.h"
#include "internal/config/store.h"
#include "internal/registry/documents.h"
#include "internal/vault/vault.h"

namespace molvek::bot {
namespace {

using base::Errorf;
using base::Unexpected;

// How long a writer waits for another process's write on the same agents directory.
constexpr std::chrono::seconds kStoreLockTimeout{30};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Drops a carriage return only when a line feed follows directly: "a\r\nb" becomes "a\nb", a lone
// "\r" stays, and "\r\r\n" becomes "\r\n".
std::string NormalizeLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Asked once on entry. An operation that has passed it runs to its end, and the wait for the file
// lock does not watch the caller's context either.
base::Status CheckContext(const base::Context& ctx) {
  if (auto err = ctx.Err()) return Unexpected(*err);
  return base::OkStatus();
}

std::string LowerName(const Bot& b) { return base::ToLower(b.Name); }

// A missing or negative revision counts as 1, so 0 gives 2 and 4 gives 5; the result is never
// below 2, which keeps 1 for a new record.
std::int64_t NextRevision(std::int64_t stored) { return std::max<std::int64_t>(stored, 1) + 1; }

// The dead writers' temporaries of a store folder, swept through the folder reached beneath the
// held data folder: a folder put in its place, or one of another user, loses nothing.
void SweepOwnDir(const std::string& dir) { (void)base::SweepOwnDeadTempFiles(dir); }

}  // namespace

// A blank data directory falls back to the one holding the default config file; "/data" gives
// "/data/agents".
std::string DefaultAgentsDir(std::string_view data_dir) {
  std::string dir = Trim(data_dir);
  if (dir.empty()) dir = base::Dir(config::DefaultConfigPath());
  return base::Clean(dir + "/agents");
}

std::string newUUIDv4() { return base::NewUUIDv4(); }
std::string NewSessionID() { return newUUIDv4(); }

// Characters are counted after line ends are unified and the text is trimmed, so neither uses up
// the limit. A text of exactly the limit passes.
base::Result<std::string> validateHandoffContext(std::string_view raw) {
  std::string t = Trim(NormalizeLineEnds(raw));
  if (base::RuneCount(t) > kMaxHandoffChars) {
    return Unexpected(Errorf("%w: handoff_context exceeds %d characters", ErrInvalidInput(), kMaxHandoffChars));
  }
  return t;
}

// Gives the one form in which memory is stored: trimmed, with a single final newline that is added
// after the length check and so does not count.
base::Result<std::string> normalizeMemoryDocument(std::string_view raw) {
  std::string t = Trim(NormalizeLineEnds(raw));
  if (base::RuneCount(t) > kMaxMemoryChars) {
    return Unexpected(Errorf("%w: memory content exceeds %d characters", ErrInvalidInput(), kMaxMemoryChars));
  }
  // Blank input stays empty instead of becoming a lone newline, so memory can be cleared.
  if (t.empty()) return t;
  return t + "\n";
}

// A blank handoff gives an empty string, so no heading without content is produced. A
// default-constructed time means now.
std::string FormatInitialHandoffMemory(std::string_view handoff, base::SysTime at) {
  std::string t = Trim(NormalizeLineEnds(handoff));
  if (t.empty()) return "";
  if (at == base::SysTime{}) at = base::SystemClock().Now();
  // "2025-03-09T14:05:..." gives the date and the hours and minutes.
  std::string iso = base::FormatRFC3339(at);
  // The first 10 characters are the date; position 10 is the "T", and the five after it are the
  // time: "2025-03-09 14:05 UTC".
  std::string stamp = iso.substr(0, 10) + " " + iso.substr(11, 5) + " UTC";
  return "# Bot Memory\n\n## 初始交接上下文 (" + stamp + ")\n\n" + t + "\n";
}

// Scans the listing, so it finds only bots that List shows: a package without a known session is
// missed, and archived sessions are not searched. The result is a copy.
base::Result<std::optional<Bot>> FindBySessionID(const base::Context& ctx, Store* store,
                                                 std::string_view session_id) {
  std::string id = Trim(session_id);
  // A blank id must stop here, or it would match the first bot whose main session is blank.
  if (id.empty() || store == nullptr) return std::optional<Bot>();
  MOLVEK_ASSIGN_OR_RETURN(auto bots, store->List(ctx));
  for (const auto& b : bots) {
    if (Trim(b.MainSessionID) == id) return std::optional<Bot>(cloneBot(b));
  }
  return std::optional<Bot>();
}

// ---- LocalDirStore ----

LocalDirStore::LocalDirStore(std::string_view agents_dir) : agentsDir_(Trim(agents_dir)) {}
LocalDirStore::~LocalDirStore() = default;

// Sweeping is best effort: its errors are dropped, and the store is returned even when the
// directory is missing.
std::shared_ptr<LocalDirStore> NewLocalDirStore(std::string_view agents_dir) {
  auto store = std::make_shared<LocalDirStore>(agents_dir);
  // Temporaries of a writer that died mid-write (a definition, an AGENTS.md, a state file) are
  // swept when the store opens; a live writer's, of this or another process, stays.
  if (const std::string dir = Trim(agents_dir); !dir.empty()) {
    SweepOwnDir(dir);
    // Goes one level deep, since definitions, entry documents and memory files sit directly in
    // each bot's folder.
    if (auto entries = base::ReadOwnDir(dir)) {
      for (const base::DirEntry& e : *entries) {
        if (e.IsDir()) SweepOwnDir(base::Join(dir, e.name));
      }
    }
    SweepOwnDir(base::Dir(base::Clean(dir)) + "/bot-state");  // the channel vaults
  }
  return store;
}

std::string LocalDirStore::AgentsDir() const {
  std::lock_guard lock(mu_);
  return agentsDir_;
}

// Falls back to the agents directory until a templates directory is set; setting a blank one
// brings the fallback back.
std::string LocalDirStore::TemplatesDir() const {
  std::lock_guard lock(mu_);
  return templatesDir_.empty() ? agentsDir_ : templatesDir_;
}

void LocalDirStore::SetTemplatesDir(std::string_view dir) {
  std::lock_guard lock(mu_);
  templatesDir_ = Trim(dir);
}

// The three values change under one lock, so no operation pairs one tenant with another's
// directories. The sweep runs before the lock to keep its disk work from blocking others. Paths
// are trimmed, the tenant id is stored as given.
void LocalDirStore::ConfigureDirs(std::string_view agents_dir, std::string_view state_dir,
                                  std::string_view tenant_id) {
  if (const std::string dir = Trim(state_dir); !dir.empty()) SweepOwnDir(dir);
  std::lock_guard lock(mu_);
  agentsDir_ = Trim(agents_dir);
  stateDir_ = Trim(state_dir);
  tenantID_ = std::string(tenant_id);
}

// Uses its own mutex, so changing the observer does not wait for disk work done under mu_.
void LocalDirStore::SetChangeObserver(ChangeObserver observer) {
  std::unique_lock lock(hookMu_);
  onChange_ = std::move(observer);
}

// Passes a caller's event to the observer without touching the store's files or mu_.
void LocalDirStore::NotifyEvent(const ChangeEvent& event, const std::optional<Bot>& bot) { notify(event, bot); }

void LocalDirStore::SetSessionHistoryProbe(SessionHistoryProbe probe) {
  std::lock_guard lock(mu_);
  historyProbe_ = std::move(probe);
}

// The cached vaultKP_ goes with the old directory, so nothing obtained for it is used with the new
// one.
void LocalDirStore::SetVaultKeyDir(std::string_view dir) {
  std::lock_guard lock(mu_);
  vaultKeyDir_ = Trim(dir);
  vaultKP_.reset();
}

// Copies the observer under the shared lock and calls it after release, so an observer can replace
// itself without a deadlock. It runs on the calling thread and delays the operation's return for
// as long as it takes.
void LocalDirStore::notify(const ChangeEvent& event, const std::optional<Bot>& bot) {
  ChangeObserver observer;
  {
    std::shared_lock lock(hookMu_);
    observer = onChange_;
  }
  if (!observer) return;
  // The observer gets its own clone, so it shares no record with the result handed to the caller.
  std::optional<Bot> copy;
  if (bot) copy = cloneBot(*bot);
  observer(event, copy);
}

// Reads agentsDir_ without locking, so callers hold mu_. The name is joined unchecked: it must be
// a validated id or a name read from the directory.
std::string LocalDirStore::folderPath(std::string_view folder) const { return agentsDir_ + "/" + std::string(folder); }

// The mutex keeps out threads of this store, the lock file other processes. The mutex comes first,
// so only one thread at a time waits for the file. The returned guard owns both; on an early error
// return the local guard gives the mutex back.
base::Result<LocalDirStore::WriteGuard> LocalDirStore::lockForWrite() {
  WriteGuard g{std::unique_lock<std::mutex>(mu_), {}};
  // The lock file lives in the agents directory, so the directory must exist before the file can
  // be opened.
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(agentsDir_, /*create=*/true));
  MOLVEK_ASSIGN_OR_RETURN(base::File lock_file,
                          base::OpenOwnFile(agentsDir_ + "/" + std::string(kStoreLockFile), O_RDWR | O_CREAT, 0600));
  g.file = base::FileLock::Of(std::move(lock_file));
  MOLVEK_RETURN_IF_ERROR(g.file.Lock(base::Background(), kStoreLockTimeout));
  return g;
}

// Builds one bot from its folder, and for a package from its state file too. It can write: a
// package with bot state still inside is migrated on the spot. The raw metadata goes back with the
// bot, because writeBotLocked needs it to encode the definition again.
base::Result<LocalDirStore::ReadResult> LocalDirStore::readBotLocked(std::string_view folder) {
  std::string dir = folderPath(folder);
  std::string def_path = dir + "/" + std::string(kDefinitionFile);
  // Checked from the outside in, so each level is vetted before anything beneath it is opened.
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(agentsDir_, true));
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(dir));
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(def_path));
  auto text = base::ReadOwnFile(def_path, kMaxDefinitionBytes);
  if (!text) {
    // A folder without a definition is simply no bot; other read errors keep their own cause.
    if (base::IsNotExist(text.error())) return Unexpected(Errorf("%w: %s", ErrNotFound(), folder));
    return Unexpected(text.error());
  }
  auto raw = ParseDefinition(*text);
  if (!raw) return Unexpected(Errorf("parse %s: %w", def_path, raw.error()));

  MOLVEK_ASSIGN_OR_RETURN(std::string entry, readAgentEntryFile(dir));
  // An installed package: its runtime fields come from the state file, never from the folder
  // the installer owns.
  const bool package = isPackageDir(dir, *raw);
  // Filled only for a package. The merge must not go into raw, which stays the folder's own
  // metadata for the identity check below and for the caller.
  RawMap view;
  if (package) {
    if (packageNeedsMigration(dir, *raw)) {
      auto cleaned = migrateBackfilledPackageLocked(folder, *raw);
      if (!cleaned) return Unexpected(Errorf("migrate bot state for %s: %w", folder, cleaned.error()));
      *raw = std::move(*cleaned);
      // The migration may have moved a generated entry document out.
      MOLVEK_ASSIGN_OR_RETURN(entry, readAgentEntryFile(dir));
    }
    // No state file is normal for a package that was never changed as a bot; the metadata then
    // stands alone.
    MOLVEK_ASSIGN_OR_RETURN(auto state, readStateLocked(folder));
    view = mergePackageState(*raw, state ? &*state : nullptr);
  }
  const RawMap& m = package ? view : *raw;
  Bot b = botFromRaw(folder, m, entry, def_path);
  // State files are named by the folder: a package bot's id is its folder name. A package never
  // answers for a template, whatever its metadata says it was opened from.
  if (package) {
    b.ID = std::string(folder);
    b.SourceTemplate.reset();
  }
  // The primary is made by the store alone: a folder an installer brought is never it, whatever
  // its metadata says.
  if (b.RoleKind == kRolePrimary && folder != kPrimaryBotID && hasPackageIdentity(dir, *raw)) {
    b.RoleKind = std::string(kRoleSpecialist);
  }

  // Compared against the merged view, since a package's owner keys live in its state. A bot of
  // another owner is reported just like a missing one.
  Ownership want = ownershipForTenant(tenantID_);
  if (!ownershipMatches(m, want)) return Unexpected(Errorf("%w: %s", ErrNotFound(), folder));
  // A record with no owner keys belongs to everyone and takes the current owner here, so the next
  // write records it.
  b.SetOwner(want);
  // Comes after the ownership check, so secrets are not loaded for a record that is about to be
  // refused.
  hydrateChannelSecretsLocked(b);
  return ReadResult{std::move(b), std::move(*raw), package};
}

// Pass null for kept when there is no earlier metadata, and true for secrets_saved only when the
// caller has already stored every channel secret the record carries. Secrets go first: if the
// vault fails, the bot's files stay untouched.
base::Status LocalDirStore::writeBotLocked(const Bot& b, const RawMap* kept, bool secrets_saved) {
  std::string dir = folderPath(b.ID);
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(dir, /*create=*/true));
  if (!secrets_saved) {
    // A secret the record carries (one read in plain from an older file included) reaches
    // the vault before the file is written without it.
    bool slack = b.Slack && (!b.Slack->AppToken.empty() || !b.Slack->BotToken.empty());
    bool feishu = b.Feishu && !b.Feishu->AppSecret.empty();
    bool wecom = b.WeCom && !b.WeCom->Secret.empty();
    if (slack || feishu || wecom) MOLVEK_RETURN_IF_ERROR(saveChannelSecretsLocked(b, slack, feishu, wecom));
  }
  // A package folder belongs to its installer: the bot's fields go to the state file.
  if (isPackageDirLocked(b.ID)) return writeStateLocked(b);
  // Encoded before the first write, so an encoding error leaves the old definition in place.
  MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeDefinition(definitionEntries(b, kept)));
  MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(dir + "/" + std::string(kDefinitionFile), text));
  return base::WriteOwnFileAtomic(dir + "/" + std::string(kEntryFile), entryDocument(b));
}

// Returns the bots of the current owner, primary first. A missing agents directory gives an empty
// list, not an error.
base::Result<std::vector<Bot>> LocalDirStore::listLocked() {
  std::vector<Bot> out;
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(agentsDir_, true));
  auto entries = base::ReadOwnDir(agentsDir_);
  if (!entries) {
    if (base::IsNotExist(entries.error())) return out;
    return Unexpected(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.IsDir() || e.name.starts_with(".")) continue;
    auto r = readBotLocked(e.name);
    // A damaged folder, one without a definition or one of another owner is passed over, so it
    // cannot hide the remaining bots.
    if (!r) continue;
    // An installed package is a bot only once one of its sessions exists.
    if (r->package && !usedAsBotLocked(&r->bot)) continue;
    out.push_back(std::move(r->bot));
  }
  std::stable_sort(out.begin(), out.end(), [](const Bot& a, const Bot& b) {
    bool ap = a.RoleKind == kRolePrimary, bp = b.RoleKind == kRolePrimary;
    // When only one of the two is primary it goes first, whatever the names are.
    if (ap != bp) return ap;
    if (a.Name == b.Name) return a.ID < b.ID;
    return LowerName(a) < LowerName(b);
  });
  return out;
}

// Only the existence of the definition counts. A damaged one or one of another owner still blocks
// the id, although listLocked does not show it, while a folder without a definition is free to
// use.
base::Status LocalDirStore::checkNewIDLocked(std::string_view id) {
  auto st = base::LstatOwnEntry(folderPath(id) + "/" + std::string(kDefinitionFile));
  if (!st) {
    if (base::IsNotExist(st.error())) return base::OkStatus();
    return Unexpected(st.error());
  }
  return Unexpected(Errorf("%w: bot %q already exists", ErrConflict(), id));
}

base::Result<std::vector<Bot>> LocalDirStore::List(const base::Context& ctx) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::lock_guard lock(mu_);
  return listLocked();
}

// The id is validated before it becomes part of a path.
base::Result<Bot> LocalDirStore::Get(const base::Context& ctx, std::string_view raw_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  std::lock_guard lock(mu_);
  MOLVEK_ASSIGN_OR_RETURN(auto r, readBotLocked(id));
  return std::move(r.bot);
}

// Can be called repeatedly: an existing primary comes back unchanged unless it lacks a main
// session. The event stays empty when nothing was written, so observers hear only of real changes.
base::Result<Bot> LocalDirStore::EnsurePrimary(const base::Context& ctx) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  std::optional<ChangeEvent> event;
  Bot result;
  {
    // The search and the creation share one guard; otherwise two processes could both find no
    // primary and both create one.
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_ASSIGN_OR_RETURN(auto bots, listLocked());
    auto it = std::find_if(bots.begin(), bots.end(), [](const Bot& b) { return b.RoleKind == kRolePrimary; });
    if (it != bots.end()) {
      result = cloneBot(*it);
      if (Trim(result.MainSessionID).empty()) {
        // The listing keeps only the bot, so the folder is read again for the raw metadata the
        // write needs.
        if (auto r = readBotLocked(result.ID)) {
          result.MainSessionID = newUUIDv4();
          result.Revision = NextRevision(result.Revision);
          result.UpdatedAt = registry::NowISO();
          MOLVEK_RETURN_IF_ERROR(writeBotLocked(result, &r->raw));
          event = ChangeEvent{result.ID, "updated"};
        }
      }
    } else {
      Bot b;
      b.SetOwner(ownershipForTenant(tenantID_));
      b.ID = std::string(kPrimaryBotID);
      b.Name = std::string(kPrimaryBotName);
      b.Description = std::string(kPrimaryBotDescription);
      b.RoleKind = std::string(kRolePrimary);
      b.Avatar = BotAvatar{std::string(kPrimaryAvatarShape), std::string(kPrimaryAvatarPalette)};
      b.WorkspaceBinding.Mode = "default";
      b.MainSessionID = newUUIDv4();
      b.Discoverable = true;
      b.Revision = 1;
      b.CreatedAt = b.UpdatedAt = registry::NowISO();
      // The listing skips folders it cannot read, so a damaged primary looks absent above. This
      // check turns that case into a conflict instead of overwriting its definition.
      MOLVEK_RETURN_IF_ERROR(checkNewIDLocked(b.ID));
      MOLVEK_RETURN_IF_ERROR(writeBotLocked(b, nullptr));
      result = std::move(b);
      event = ChangeEvent{result.ID, "created"};
    }
  }
  if (event) notify(*event, result);
  return result;
}

// Whatever can be judged from the input alone is checked before the lock, so a bad request touches
// no file. Only the checks that depend on other bots run under the guard.
base::Result<Bot> LocalDirStore::Create(const base::Context& ctx, const CreateInput& in) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string name, ValidateName(in.Name));
  MOLVEK_ASSIGN_OR_RETURN(std::string role, ValidateRoleKind(in.RoleKind));
  MOLVEK_ASSIGN_OR_RETURN(auto texts, validateDescriptionAndPrompt(in.Description, in.SystemPrompt));
  MOLVEK_ASSIGN_OR_RETURN(std::string handoff, validateHandoffContext(in.HandoffContext));
  MOLVEK_ASSIGN_OR_RETURN(WorkspaceBinding workspace,
                          ValidateWorkspaceBinding(in.WorkspaceBinding.value_or(WorkspaceBinding{"default"})));
  Capabilities caps = in.Capabilities ? NormalizeCapabilities(*in.Capabilities) : Capabilities{};
  std::string id = Trim(in.ID);
  if (!id.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(id, ValidateBotID(id));
  } else {
    id = newUUIDv4();
  }
  bool primary = role == kRolePrimary;
  // Unless told otherwise, a specialist counts as named by the user and a primary does not.
  bool named_by_user = in.NamedByUser.value_or(!primary);
  bool discoverable = in.Discoverable.value_or(true);
  std::string main_session = Trim(in.MainSessionID);
  if (main_session.empty()) main_session = newUUIDv4();
  std::optional<BotAvatar> avatar;
  if (in.Avatar) {
    MOLVEK_ASSIGN_OR_RETURN(avatar, ValidateAvatar(*in.Avatar));
  }
  Bot b;
  b.Feishu = in.Feishu;
  b.WeCom = in.WeCom;
  b.WhatsApp = in.WhatsApp;
  b.Slack = in.Slack;
  MOLVEK_RETURN_IF_ERROR(normalizeBindings(b));

  Bot result;
  {
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_RETURN_IF_ERROR(checkNewIDLocked(id));
    std::vector<Bot> bots;
    // Listing reads every bot folder, so it is done only to look for another primary or to choose
    // an avatar against the existing bots. A specialist with a given avatar skips it.
    if (primary || !avatar) {
      MOLVEK_ASSIGN_OR_RETURN(bots, listLocked());
    }
    if (primary) {
      for (const auto& other : bots) {
        if (other.RoleKind == kRolePrimary) {
          return Unexpected(Errorf("%w: a primary bot already exists (%s)", ErrConflict(), other.ID));
        }
      }
    }
    if (!avatar) {
      avatar = primary ? BotAvatar{std::string(kPrimaryAvatarShape), std::string(kPrimaryAvatarPalette)}
                       : AssignSpecialistAvatar(bots);
    }
    b.SetOwner(ownershipForTenant(tenantID_));
    b.ID = id;
    b.Name = name;
    b.NamedByUser = named_by_user;
    b.Description = texts.first;
    b.SystemPrompt = texts.second;
    b.RoleKind = role;
    b.Avatar = avatar;
    b.Capabilities = caps;
    b.WorkspaceBinding = workspace;
    b.MainSessionID = main_session;
    b.Discoverable = discoverable;
    b.SourceTemplate = in.SourceTemplate;
    b.SuggestedRoutines = in.SuggestedRoutines;
    b.TemplateConnectors = in.TemplateConnectors;
    b.Greeting = Trim(in.Greeting);
    b.Revision = 1;
    b.CreatedAt = b.UpdatedAt = registry::NowISO();
    // All present channels are stored here, which is why the write below gets true and does not
    // store them again.
    MOLVEK_RETURN_IF_ERROR(saveChannelSecretsLocked(b, b.Slack.has_value(), b.Feishu.has_value(), b.WeCom.has_value()));
    RawMap kept;
    // Marks the folder as the store's own: metadata with this value is not taken for a package,
    // even with an agent_key beside it.
    kept["created_by"] = "bot_store";
    MOLVEK_RETURN_IF_ERROR(writeBotLocked(b, &kept, true));
    // Written after the bot's folder exists. A blank handoff leaves no memory file, which
    // ReadMemory reports as empty memory.
    if (!handoff.empty()) {
      MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(folderPath(id) + "/" + std::string(kMemoryFile),
                                                       FormatInitialHandoffMemory(handoff)));
    }
    result = std::move(b);
  }
  notify({result.ID, "created"}, result);
  return result;
}

// Applies the fields that are set to a clone of the stored bot and writes it once at the end. Any
// rejected field returns before that, so a patch is never half applied.
base::Result<Bot> LocalDirStore::Update(const base::Context& ctx, std::string_view raw_id, const UpdateInput& p) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  Bot b;
  {
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_ASSIGN_OR_RETURN(auto read, readBotLocked(id));
    b = cloneBot(read.bot);
    const Bot& stored = read.bot;
    if (p.Name) {
      MOLVEK_ASSIGN_OR_RETURN(b.Name, ValidateName(*p.Name));
      // A rename counts as the user's choice unless the patch says otherwise; the next line
      // applies an explicit value, so a rename with false stays false.
      if (!p.NamedByUser) b.NamedByUser = true;
    }
    if (p.NamedByUser) b.NamedByUser = *p.NamedByUser;
    if (p.Description) {
      // The validator takes both texts, so the unchanged one is passed along and only the
      // description is used. A new prompt is checked afterwards against the description already
      // replaced.
      MOLVEK_ASSIGN_OR_RETURN(auto t, validateDescriptionAndPrompt(*p.Description, b.SystemPrompt));
      b.Description = t.first;
    }
    if (p.SystemPrompt) {
      MOLVEK_ASSIGN_OR_RETURN(auto t, validateDescriptionAndPrompt(b.Description, *p.SystemPrompt));
      b.SystemPrompt = t.second;
    }
    if (p.RoleKind) {
      MOLVEK_ASSIGN_OR_RETURN(std::string role, ValidateRoleKind(*p.RoleKind));
      // Sending the current role again is allowed, even for the primary; only a real change can
      // conflict.
      if (role != stored.RoleKind) {
        if (stored.RoleKind == kRolePrimary) {
          return Unexpected(Errorf("%w: primary bot role cannot be demoted", ErrConflict()));
        }
        if (role == kRolePrimary) {
          MOLVEK_ASSIGN_OR_RETURN(auto bots, listLocked());
          for (const auto& other : bots) {
            if (other.RoleKind == kRolePrimary && other.ID != b.ID) {
              return Unexpected(Errorf("%w: another primary bot already exists (%s)", ErrConflict(), other.ID));
            }
          }
        }
      }
      b.RoleKind = role;
    }
    if (p.Avatar) {
      MOLVEK_ASSIGN_OR_RETURN(b.Avatar, ValidateAvatar(*p.Avatar));
    }
    if (p.Capabilities) b.Capabilities = NormalizeCapabilities(*p.Capabilities);
    if (p.WorkspaceBinding) {
      MOLVEK_ASSIGN_OR_RETURN(b.WorkspaceBinding, ValidateWorkspaceBinding(*p.WorkspaceBinding));
    }
    // A blank value is accepted and clears the session; for the primary, EnsurePrimary later fills
    // in a new one.
    if (p.MainSessionID) b.MainSessionID = Trim(*p.MainSessionID);
    if (p.Discoverable) b.Discoverable = *p.Discoverable;
    bool feishu_changed = false, wecom_changed = false, slack_changed = false;
    // Needs the stored bot beside the new one to tell which channels changed; the three flags
    // choose the secrets saved below.
    MOLVEK_RETURN_IF_ERROR(applyBindingPatch(b, stored, p, feishu_changed, wecom_changed, slack_changed));
    b.Revision = NextRevision(stored.Revision);
    b.UpdatedAt = registry::NowISO();
    if (b.CreatedAt.empty()) b.CreatedAt = b.UpdatedAt;
    MOLVEK_RETURN_IF_ERROR(saveChannelSecretsLocked(b, slack_changed, feishu_changed, wecom_changed));
    // The flag is true only when all three channels were saved just above. With Slack alone
    // changed it is false, and writeBotLocked stores whatever secrets the record carries.
    MOLVEK_RETURN_IF_ERROR(writeBotLocked(b, &read.raw, slack_changed && feishu_changed && wecom_changed));
  }
  notify({b.ID, "updated"}, b);
  return b;
}

// Gives the bot a new main session and appends the old one, with the time, to its archive. With
// main session "s-1", the archive ends in "s-1" and the result names both ids.
base::Result<RotateResult> LocalDirStore::RotateSession(const base::Context& ctx, std::string_view raw_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  RotateResult out;
  {
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_ASSIGN_OR_RETURN(auto read, readBotLocked(id));
    Bot b = cloneBot(read.bot);
    std::string previous = Trim(b.MainSessionID);
    std::string next;
    do {
      next = newUUIDv4();
    } while (next == previous);
    // A bot that had no session adds no archive entry, and the result's previous id is empty.
    if (!previous.empty()) {
      b.ArchivedSessions.push_back({previous, base::FormatRFC3339(base::SystemClock().Now())});
    }
    b.MainSessionID = next;
    b.Revision = NextRevision(read.bot.Revision);
    b.UpdatedAt = registry::NowISO();
    if (b.CreatedAt.empty()) b.CreatedAt = b.UpdatedAt;
    MOLVEK_RETURN_IF_ERROR(writeBotLocked(b, &read.raw));
    out = RotateResult{std::move(b), previous, next};
  }
  notify({out.Bot.ID, "rotated"}, out.Bot);
  return out;
}

// Reads the bot first, so a missing or foreign one fails as not found and observers still receive
// the last record after the files are gone.
base::Status LocalDirStore::Delete(const base::Context& ctx, std::string_view raw_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  Bot b;
  {
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_ASSIGN_OR_RETURN(auto read, readBotLocked(id));
    b = std::move(read.bot);
    // Refused before anything is removed, so the primary stays complete.
    if (b.RoleKind == kRolePrimary) return Unexpected(Errorf("%w: %s", ErrPrimaryDeleteProtected(), b.ID));
    if (read.package) {
      // The package folder stays for its installer.
      MOLVEK_RETURN_IF_ERROR(removeStateLocked(id));
    } else {
      // Beneath the folder held: a folder put in the data folder's place loses nothing.
      if (auto agents = base::OpenOwnDir(agentsDir_); agents) {
        MOLVEK_RETURN_IF_ERROR(agents->RemoveAll(id));
      } else if (!base::IsNotExist(agents.error())) {
        return Unexpected(agents.error());
      }
      // Conversations and channel secrets are kept by bot id outside the folder, so removing the
      // folder alone would leave them for a later bot with the same id.
      MOLVEK_RETURN_IF_ERROR(removeConversationsLocked(id));
      deleteChannelSecretsLocked(id);
    }
  }
  notify({b.ID, "deleted"}, b);
  return base::OkStatus();
}

base::Result<BotMemory> LocalDirStore::ReadMemory(const base::Context& ctx, std::string_view raw_id) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  std::lock_guard lock(mu_);
  // The result is not used, but the read proves that the bot exists and belongs to the owner. It
  // may also move a package's memory out of its folder, so it must come before the path is read.
  MOLVEK_ASSIGN_OR_RETURN(auto read, readBotLocked(id));
  std::string path = memoryPathLocked(id);
  MOLVEK_RETURN_IF_ERROR(checkOwnBotEntry(path));
  auto text = base::ReadOwnFile(path, kMaxDefinitionBytes);
  if (!text) {
    // No memory file yet is an empty document without a time, not an error.
    if (base::IsNotExist(text.error())) return BotMemory{id, "", ""};
    return Unexpected(text.error());
  }
  return BotMemory{id, std::move(*text), fileMtimeISO(path)};
}

// Replaces the whole document. Only the memory file is written, so the bot's revision and update
// time stay as they were.
base::Result<BotMemory> LocalDirStore::WriteMemory(const base::Context& ctx, std::string_view raw_id,
                                                   std::string_view content) {
  MOLVEK_RETURN_IF_ERROR(CheckContext(ctx));
  MOLVEK_ASSIGN_OR_RETURN(std::string id, ValidateBotID(raw_id));
  MOLVEK_ASSIGN_OR_RETURN(std::string doc, normalizeMemoryDocument(content));
  Bot b;
  BotMemory out;
  {
    MOLVEK_ASSIGN_OR_RETURN(auto guard, lockForWrite());
    MOLVEK_ASSIGN_OR_RETURN(auto read, readBotLocked(id));
    b = std::move(read.bot);
    std::string path = memoryPathLocked(id);
    // A package's memory lies in the state directory, which may not exist yet.
    MOLVEK_RETURN_IF_ERROR(base::WriteOwnFileAtomic(path, doc, {.create_dirs = true}));
    // Returns the normalized text, which can differ from the input: "remember this" comes back
    // with a final newline.
    out = BotMemory{id, doc, fileMtimeISO(path)};
  }
  notify({b.ID, "memory_updated"}, b);
  return out;
}

}  // namespace molvek::bot
