// session.migrate-legacy-store, and the storage migration service the manager keeps.
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/session/manager.h"
#include "internal/session/method_util.h"
#include "internal/session/migrate_child_tasks.h"
#include "internal/session/migrate_legacy.h"
#include "internal/session/storage.h"
#include "internal/session/storage_migration.h"

namespace molvek::session {

using namespace method;

// Lists the folders a migration may name. The first entry is the parent of the default sessions
// folder, so a new folder beside that one is accepted as well.
std::vector<std::string> Manager::MigrationRoots() const {
  std::vector<std::string> roots{base::Dir(DefaultSessionsRoot(data_dir_)), ResolveSessionsDir(""),
                                 ConfiguredImagesDir(), DefaultImagesRoot(data_dir_), LegacyChildTaskHomeDir()};
  // An unknown or empty home directory adds no root; the other roots still apply.
  if (auto home = base::HomeDir(); home && !home->empty()) roots.push_back(base::Join(*home, ".wembra"));
  return roots;
}

// The callback and the clock pointer both refer to m, so m must stay at its address and outlive
// every holder of the returned service. Roots are worked out when the callback runs, not here.
std::shared_ptr<StorageMigrationService> Manager::NewStorageMigrations(const Manager& m) {
  return std::make_shared<StorageMigrationService>(
      StorageMigrationServiceOptions{.KnownRoots = [&m] { return m.MigrationRoots(); }, .Clock = &m.clock_});
}

MethodResult Manager::HandleMigrateLegacyStore(const Context& ctx, const RawJSON& params) {
  const auto obj = DecodeParamsObj(params);
  if (!obj) return Fail(kInvalid, "missing params");
  LegacyStoreMigrationInput in;
  // Pairs each JSON key with the address of the field it fills. Both the reading loop and the root
  // check walk this table, so a directory added here gets both.
  const std::pair<std::string_view, std::string*> dirs[] = {{"legacy_sessions_dir", &in.LegacySessionsDir},
                                                            {"legacy_images_dir", &in.LegacyImagesDir},
                                                            {"target_sessions_dir", &in.TargetSessionsDir},
                                                            {"target_images_dir", &in.TargetImagesDir}};
  for (const auto& [key, out] : dirs) {
    auto v = ExtractStringField(obj, key);
    // An absent key or a null ends here. An empty or blank string goes on to the checks below.
    if (!v) return Fail(kInvalid, "invalid params: missing required directory fields");
    *out = std::move(*v);
  }
  // An absent key or a null leaves the field at its default; any other value must decode into the
  // field's type or the request fails.
  auto decode = [&](std::string_view key, auto& out) -> base::Status {
    auto raw = obj->Get(key);
    if (!raw || IsNullJSON(*raw)) return {};
    return base::FromJSON(*raw, out);
  };
  for (const auto& [key, out] : {std::pair<std::string_view, std::string*>{"account_scope_id", &in.AccountScopeID},
                                 {"migration_id", &in.MigrationID}}) {
    if (auto st = decode(key, *out); !st) return Fail(kInvalid, "invalid params: " + st.error().Message());
  }
  for (const auto& [key, out] : {std::pair<std::string_view, IDMap*>{"session_id_map", &in.SessionIDMap},
                                 {"tombstone_id_map", &in.TombstoneIDMap}}) {
    if (auto st = decode(key, *out); !st) return Fail(kInvalid, "invalid params: " + st.error().Message());
  }
  // The folders come from the client: only folders of this program's data may be read or filled.
  const std::vector<std::string> roots = MigrationRoots();
  for (const auto& [key, dir] : dirs) {
    // Blank folders pass this check on purpose of order: MigrateLegacyStore answers for them
    // itself, so a blank target comes back as a store error (-3) and not as invalid params (-2).
    if (detail::IsBlank(*dir) || PathWithinRoots(*dir, roots)) continue;
    return Fail(kInvalid, base::Sprintf("invalid params: %s is outside the known data folders: %s", key, *dir));
  }
  // The last point where cancelling has an effect: the migration gets no context and runs until it
  // finishes or fails.
  if (ctx.Cancelled()) return Cancelled();
  auto res = MigrateLegacyStore(in);
  if (!res) return StoreError(res.error());
  return ValueResult(*res);
}

}  // namespace molvek::session
