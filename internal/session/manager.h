// The session service of a process: it chooses where session logs live (a local folder by
// default, or what `session.configure` names), hands out a Store per request, owns the shared
// list cache and delete workers, and answers the `session.` methods.
//
// Handlers take the request's context and parameters (raw JSON) and give the result as JSON
// text, or an error that carries the envelope code (MethodErrorCode); ToResponse turns either
// into the envelope's reply:
//
//   auto mgr = NewManager({.DataDir = data_dir, .HostCaller = broker});
//   protocol::Response r = ToResponse(req.ID, mgr->HandleAppend(ctx, req.Params));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/session/artifacts.h"
#include "internal/session/cron_history.h"
#include "internal/session/delete.h"
#include "internal/session/meta_store.h"
#include "internal/session/recap.h"
#include "internal/session/storage.h"
#include "internal/session/store.h"
#include "internal/session/turn_queue.h"

namespace molvek::session {

class StorageMigrationService;

// The envelope code of a failed method call.
struct MethodErrorDetail final : base::ErrorDetail {
  explicit MethodErrorDetail(std::int64_t c) : code(c) {}
  std::int64_t code;
};
base::Error MethodError(std::int64_t code, std::string message);
// The code an error carries; -3 when it carries none.
std::int64_t MethodErrorCode(const base::Error& err);

// A method's result as JSON text, or its error.
using MethodResult = base::Result<RawJSON>;
protocol::Response ToResponse(std::optional<std::string> id, MethodResult result);

// The conversation-search tokenizer of the hosted tools: the tokens of a query, nullopt when
// it has none.
using SearchTokenizer = std::function<std::optional<std::vector<std::string>>(std::string_view query)>;

struct ManagerOptions {
  std::string DataDir;
  std::shared_ptr<session::HostCaller> HostCaller;
  SearchTokenizer TokenizeSearchQuery;
  const base::Clock* Clock = nullptr;  // the system clock when null
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A trimmed non-blank override, else a configured local root, else the default root.
  std::string ResolveSessionsDir(std::string_view override_dir) const;
  std::string ConfiguredImagesDir() const;
  // The store for one request's parameters (sessions_dir and images_dir).
  Store ResolveStore(const RawJSON& params) const;
  // A store over the given folder, or the configured (else default) backend when it is blank.
  Store StoreForSessionsDir(std::string_view sessions_dir) const;

  MethodResult HandleConfigure(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleStatus(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleList(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleExists(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleLoad(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleLoadRecords(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleBackfillRecordIDs(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleAppend(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleAppendAll(const base::Context& ctx, const RawJSON& params);
  // The same with params given away: they are freed once read, before the records are written.
  MethodResult HandleAppendAllTaking(const base::Context& ctx, RawJSON params);
  // session.append-all of messages given beside params (whose own messages are not read):
  // encode(i, out) appends message i as it would lie in params.messages, and each is
  // normalised into its record from there, one at a time, its long values written to the log
  // from the encoded text, so that a long turn is held only once more while it is stored. The
  // records are those HandleAppendAll writes for the same messages. size is about what the
  // messages take encoded.
  struct EncodedMessages {
    std::size_t count = 0;
    std::size_t size = 0;
    std::function<base::Status(std::size_t, std::string&)> encode;
  };
  MethodResult HandleAppendEncoded(const base::Context& ctx, const RawJSON& params, const EncodedMessages& messages);
  MethodResult HandleDelivery(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleTokenizeSearchQuery(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleListDeleteStates(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleDeleteIntent(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleDelete(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleLoadCompaction(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleSaveCompaction(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleEditMessage(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleDeleteMessage(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleFork(const base::Context& ctx, const RawJSON& params);
  MethodResult HandlePromptHistoryStep(const base::Context& ctx, const RawJSON& params);
  MethodResult HandleMigrateLegacyStore(const base::Context& ctx, const RawJSON& params);

  // The one storage migration service of the process.
  StorageMigrationService& StorageMigrations() const { return *storage_migrations_; }
  // The folders inside which migrations may read and write: the data folders of this manager
  // and the legacy home folders.
  std::vector<std::string> MigrationRoots() const;

  base::Result<Checkpoint> CompactionCheckpoint(const base::Context& ctx, const RawJSON& params,
                                                std::string_view session_id, std::int64_t covered);
  base::Result<std::vector<RawJSON>> LoadHistory(const base::Context& ctx, const RawJSON& params,
                                                 std::string_view session_id);

  // The engine closes it when it closes: workers stop and are waited for (or for ctx).
  DeleteWorkerTracker& tracker() { return *tracker_; }
  const std::shared_ptr<SessionListCache>& cache() const { return cache_; }
  // The one meta store of the process; every subsystem uses it.
  const std::shared_ptr<session::MetaStore>& MetaStore() const { return meta_store_; }
  // The one turn-queue store of the process.
  const std::shared_ptr<session::TurnQueueStore>& TurnQueueStore() const { return turn_queue_store_; }

  // The one recap store of the process.
  session::RecapStore& RecapStore() const { return *recaps_; }

  // The conversation block of a session's meta (a copy); nullopt for a blank id or an
  // unreadable meta, an empty object for a session without meta.
  std::optional<boost::json::object> LookupSessionConversation(std::string_view sessions_dir,
                                                               std::string_view session_id) const;
  // Merges server-side facts into the conversation; the only path that stores server-only keys.
  base::Status PatchSessionConversation(std::string_view sessions_dir, std::string_view session_id,
                                        const boost::json::object& patch) const;
  // False when the conversation holds localKnowledgeDirs (whatever its value) or cannot be read.
  bool AllowsBotMemoryWrite(std::string_view sessions_dir, std::string_view session_id) const;

  // Every item tried; failures are reported per item, never as a whole.
  SessionLifecycleCleanupResult CleanupSessionArtifacts(const SessionLifecycleCleanupRequest& request) const;

  // The runs of a scheduled job, newest first.
  base::Result<std::vector<CronRunMeta>> ListCronRuns(const base::Context& ctx, std::string_view job_id) const;
  // ErrCronRunNotFound when the run is not one of the job's.
  base::Status DeleteCronRun(const base::Context& ctx, std::string_view job_id, std::string_view run_id) const;
  // The ids deleted, also those deleted before an error.
  std::pair<std::vector<std::string>, base::Status> ClearCronRuns(const base::Context& ctx,
                                                                  std::string_view job_id) const;
  // The finished and interrupted children of a parent, in folder name order; children still
  // running in the process of process_epoch are not history yet.
  base::Result<std::vector<ChildTaskHistoryEntry>> ListSubAgentHistory(const base::Context& ctx,
                                                                       std::string_view sessions_dir,
                                                                       std::string_view parent_id,
                                                                       std::string_view process_epoch) const;

  // The folders a client may name as sessions_dir and images_dir.
  std::vector<std::string> KnownSessionsDirs() const;
  // At start-up: removes the temporary files that dead processes left in the data folder and
  // the default sessions folder.
  void SweepStaleTempFiles() const;
  std::vector<std::string> KnownImagesDirs() const;
  // Refuses a request whose sessions_dir or images_dir is a string that names no known folder.
  // Every member whose key equals one of those in any letter case is checked: the readers
  // behind the check may match keys so (a run's typed record does).
  base::Status CheckClientDirs(const RawJSON& params) const;

  // One entry of the method table: name, whether a cancel may end it, and the handler.
  struct MethodEntry {
    std::string_view name;
    bool cancellable;
    MethodResult (Manager::*handler)(const base::Context&, const RawJSON&);
  };
  static const std::vector<MethodEntry>& Methods();

 private:
  enum class BackendKind { kLocalDir, kHost };
  struct ConfiguredBackend {
    BackendKind kind;
    std::string root;
    std::string display_root;
    std::string images_dir;
    std::shared_ptr<Storage> storage;
  };

  std::shared_ptr<const ConfiguredBackend> Configured() const;
  base::Status DeleteVerifiedCronRun(const base::Context& ctx, Store& store, const std::string& run_id) const;
  std::string StatusJSON() const;
  // session.append-all; params is taken when it points to them.
  MethodResult appendAll(const base::Context& ctx, const RawJSON& params, RawJSON* taken);
  // The answer of both to the records written.
  static MethodResult appendedAnswer(const base::Context& ctx, const base::Result<std::vector<std::string>>& ids);
  // Drops the server-only keys of the supplement of the record at index before it is edited.
  base::Status ClearEditedRecordMarker(const base::Context& ctx, Store& store, std::string_view session_id,
                                       std::int64_t index, const RawJSON& params);

  std::string data_dir_;
  std::shared_ptr<HostCaller> host_caller_;
  SearchTokenizer tokenizer_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ConfiguredBackend> configured_;
  std::shared_ptr<SessionListCache> cache_;
  std::shared_ptr<session::MetaStore> meta_store_;
  std::shared_ptr<session::TurnQueueStore> turn_queue_store_;
  std::unique_ptr<DeleteWorkerTracker> tracker_;
  std::unique_ptr<session::RecapStore> recaps_;
  static std::shared_ptr<StorageMigrationService> NewStorageMigrations(const Manager& m);
  std::shared_ptr<StorageMigrationService> storage_migrations_ = NewStorageMigrations(*this);
};

std::shared_ptr<Manager> NewManager(ManagerOptions options);

// ResolveSessionsDir and ConfiguredImagesDir that also answer for an absent manager.
std::string ResolveSessionsDir(const Manager* m, std::string_view override_dir);
std::string ConfiguredImagesDir(const Manager* m);

}  // namespace molvek::session
