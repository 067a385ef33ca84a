// Where a job file lives (a folder on disk, or the desktop host through host calls) and the
// job store over it, which performs every change as one read, change and rewrite under its
// lock.
//
//   Store store(NewLocalDirStorage("/data/core-cron"));
//   MOLVEK_ASSIGN_OR_RETURN(Job job, store.Create(ctx, {.Name = "n", .Prompt = "p", .Schedule = "0 9 * * *"}));
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/cron/job.h"
#include "internal/session/storage.h"

namespace molvek::cron {

using HostCaller = session::HostCaller;

// A place that holds named texts; names are plain file names.
class Storage {
 public:
  virtual ~Storage() = default;
  // The text, or none when nothing is stored under the name.
  virtual base::Result<std::optional<std::string>> Read(const base::Context& ctx, std::string_view name) = 0;
  virtual base::Status Write(const base::Context& ctx, std::string_view name, std::string_view text) = 0;
  virtual base::Result<bool> Exists(const base::Context& ctx, std::string_view name) = 0;
  virtual std::string DisplayPath(std::string_view name) const = 0;
};

// The largest job file a local storage reads.
inline constexpr std::size_t kMaxJobFileBytes = 64u << 20;

class localDirStorage final : public Storage {
 public:
  localDirStorage(std::string root, std::string jobs_file) : root_(std::move(root)), jobs_file_(std::move(jobs_file)) {}
  base::Result<std::optional<std::string>> Read(const base::Context& ctx, std::string_view name) override;
  base::Status Write(const base::Context& ctx, std::string_view name, std::string_view text) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view name) override;
  std::string DisplayPath(std::string_view name) const override;

  const std::string& root() const { return root_; }
  const std::string& jobsFile() const { return jobs_file_; }
  // Test seam: called after each step of a write, as the atomic writer's fault hook.
  std::function<base::Status(base::AtomicWriteStep)> fault;

 private:
  base::Result<std::string> resolve(std::string_view name) const;
  std::string root_;
  std::string jobs_file_;
};

class hostStorage final : public Storage {
 public:
  hostStorage(std::shared_ptr<HostCaller> caller, std::string display_root)
      : caller_(std::move(caller)), display_root_(std::move(display_root)) {}
  base::Result<std::optional<std::string>> Read(const base::Context& ctx, std::string_view name) override;
  base::Status Write(const base::Context& ctx, std::string_view name, std::string_view text) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view name) override;
  std::string DisplayPath(std::string_view name) const override;

 private:
  base::Result<legacycodec::Object> call(const base::Context& ctx, std::string_view method,
                                         const legacycodec::Object& params);
  std::shared_ptr<HostCaller> caller_;
  std::string display_root_;
};

// A configured folder holding cron-jobs.json.
std::shared_ptr<localDirStorage> NewLocalDirStorage(std::string root);
// A storage for one job file at path (an older store's file of any valid name).
std::shared_ptr<localDirStorage> localJobsFileStorage(std::string_view path);
// root joined with name by one "/" unless root already ends with one; name alone for an empty
// root.
std::string joinName(std::string_view root, std::string_view name);

// The current time in UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string FormatChronoRFC3339UTC(base::SysTime t);

// What Create stores besides the id, the timestamps and the initial state.
struct JobConfig {
  std::string Name;
  std::string Prompt;
  std::string Schedule;
  std::optional<std::string> BotID;
  std::optional<std::string> AgentID;
  std::optional<std::string> Workspace;
  std::optional<std::string> SessionMode;
  std::optional<DeliveryTarget> Delivery;
};

struct ImportAbsentResult {
  std::size_t Added = 0;
  bool AlreadyDone = false;
};

struct ImportJobsResult {
  std::vector<Job> Jobs;
  std::size_t Added = 0;
};

extern const base::Error ErrJobNotFound;

// A job store: copies share the storage and the lock.
class Store {
 public:
  Store(std::shared_ptr<Storage> storage, std::shared_ptr<std::mutex> mu = nullptr,
        const base::Clock* clock = nullptr);

  base::Result<std::vector<Job>> Load(const base::Context& ctx) const;
  base::Result<std::optional<Job>> Get(const base::Context& ctx, std::string_view id) const;
  base::Result<Job> Create(const base::Context& ctx, const JobConfig& cfg) const;
  base::Result<Job> Update(const base::Context& ctx, std::string_view id, const std::function<void(Job&)>& change) const;
  base::Result<bool> Delete(const base::Context& ctx, std::string_view id) const;
  base::Result<ImportAbsentResult> ImportAbsent(const base::Context& ctx, const std::vector<Job>& jobs) const;
  base::Result<ImportJobsResult> ImportJobs(const base::Context& ctx, const std::vector<Job>& jobs) const;
  std::string FilePath() const;

  const std::shared_ptr<Storage>& storage() const { return storage_; }

 private:
  base::Result<std::vector<Job>> loadLocked(const base::Context& ctx) const;
  base::Status saveLocked(const base::Context& ctx, const std::vector<Job>& jobs) const;
  std::string now() const;

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<std::mutex> mu_;
  const base::Clock* clock_;
};

// The fallback store of the tools: cron-jobs.json under $MOLVEK_HOME, else ~/.molvek. Stores
// of the same folder share one lock.
Store DefaultStore();

}  // namespace molvek::cron
