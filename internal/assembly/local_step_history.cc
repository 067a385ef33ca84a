#include "internal/assembly/local_step_history.h"

#include <utility>

#include "internal/assembly/params.h"
#include "internal/assembly/recovery_checkpoint.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"

namespace molvek::assembly {
namespace {

struct stepAppendParams {
  std::string SessionID;
  const std::vector<provider::Message>* Messages = nullptr;
  bool Durable = true;
  std::string SessionsDir;
};

struct stepAppendResult {
  std::vector<std::string> RecordIDs;
};

}  // namespace
}  // namespace molvek::assembly

template <>
struct molvek::base::JsonFields<molvek::assembly::stepAppendResult> {
  using T = molvek::assembly::stepAppendResult;
  static constexpr std::string_view kName = "stepAppendResult";
  static constexpr auto kFields = std::make_tuple(JsonField("record_ids", &T::RecordIDs));
};

namespace molvek::assembly {
namespace {

base::Result<std::string> encodeAppend(const stepAppendParams& p) {
  std::string out = "{\"session_id\":";
  base::AppendJSONString(out, p.SessionID);
  out += ",\"messages\":";
  MOLVEK_RETURN_IF_ERROR(base::AppendJSON(out, *p.Messages));
  out += ",\"durable\":true";
  if (!p.SessionsDir.empty()) {
    out += ",\"sessions_dir\":";
    base::AppendJSONString(out, p.SessionsDir);
  }
  out += '}';
  return out;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

LocalStepHistory::LocalStepHistory(LocalStepHistoryOptions o)
    : store_(std::move(o.SessionStore)),
      recovery_(std::move(o.RecoveryStore)),
      sessions_dir_(trimmed(o.SessionsDir)),
      recovery_dir_(trimmed(o.RecoveryDir)),
      session_id_(trimmed(o.SessionID)),
      run_id_(trimmed(o.RunID)),
      initial_count_(o.InitialCount > 0 ? static_cast<std::size_t>(o.InitialCount) : 0),
      flushed_count_(initial_count_) {
  if (recovery_dir_.empty()) recovery_dir_ = sessions_dir_;
}

void LocalStepHistory::SetTurn(int turn) {
  std::lock_guard lock(mu_);
  if (turn > turn_) turn_ = turn;
}

std::vector<std::string> LocalStepHistory::IDs() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(initial_count_);
  out.insert(out.end(), persisted_record_ids_.begin(), persisted_record_ids_.end());
  return out;
}

LocalStepHistory::State LocalStepHistory::Snapshot() {
  std::lock_guard lock(mu_);
  return {.PersistedRecordIDs = persisted_record_ids_,
          .PersistedCount = persisted_count_,
          .LastRecordID = last_record_id_,
          .Turn = turn_};
}

base::Status LocalStepHistory::Flush(const base::Context& ctx, const std::vector<provider::Message>& messages) {
  if (!store_ || session_id_.empty()) return base::OkStatus();
  // Held across the append: the flushes of one run never overlap.
  std::lock_guard lock(mu_);
  if (messages.size() <= flushed_count_) return base::OkStatus();
  std::vector<provider::Message> fresh;
  fresh.reserve(messages.size() - flushed_count_);
  for (std::size_t i = flushed_count_; i < messages.size(); ++i) {
    if (!messages[i].SteerInjected) fresh.push_back(messages[i]);
  }
  if (fresh.empty()) {
    flushed_count_ = messages.size();
    return base::OkStatus();
  }
  auto params = encodeAppend({.SessionID = session_id_, .Messages = &fresh, .SessionsDir = sessions_dir_});
  if (!params) return std::unexpected(base::Wrap(params.error(), "step checkpoint marshal"));
  // A run already cancelled still keeps the step it completed.
  const base::Context append_ctx = ctx.Cancelled() ? base::WithoutCancel(ctx) : ctx;
  protocol::Response resp = store_->HandleAppendAll(
      append_ctx,
      protocol::Request{.ID = std::nullopt, .Method = "session.append-all", .Params = RawJSON(std::move(*params))});
  if (resp.Error) return std::unexpected(base::Errorf("step checkpoint append failed: %s", resp.Error->Message));
  std::vector<std::string> ids;
  if (!RawIsBlank(resp.Result.view())) {
    if (auto decoded = base::FromJSON<stepAppendResult>(base::TrimSpace(resp.Result.view()))) {
      ids = std::move(decoded->RecordIDs);
    }
  }
  flushed_count_ = messages.size();
  persisted_count_ += static_cast<std::int64_t>(fresh.size());
  if (!ids.empty()) last_record_id_ = ids.back();
  persisted_record_ids_.insert(persisted_record_ids_.end(), std::make_move_iterator(ids.begin()),
                               std::make_move_iterator(ids.end()));
  if (recovery_ && !recovery_dir_.empty() && !run_id_.empty()) {
    noteCheckpointWrite(recovery_->UpdateProgress(recovery_dir_, run_id_, turn_, last_record_id_, persisted_count_),
                        "progress", run_id_);
  }
  return base::OkStatus();
}

std::shared_ptr<LocalStepHistory> NewLocalStepHistory(LocalStepHistoryOptions options) {
  return std::make_shared<LocalStepHistory>(std::move(options));
}

}  // namespace molvek::assembly
