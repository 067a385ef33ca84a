// The delivery outbox and delivery reservations.
#include "internal/base/format.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// How long a claim or a heartbeat holds a delivery, in milliseconds. A holder that stays silent
// for 60 seconds loses it.
constexpr std::int64_t kLeaseMs = 60000;
// The wait after a failed receipt before the delivery can be claimed again.
constexpr std::int64_t kRetryMs = 5000;
// Upper bound on the summed size of a run's node records in delivery_source; exactly 262144 bytes
// still pass.
constexpr std::size_t kMaxSourceBytes = 262144;

// The row may move only while its run still stands where it settled.
const char* const kRunStillSettled =
    "EXISTS(SELECT 1 FROM workflow_run r WHERE r.run_id=workflow_outbox.run_id AND "
    "json_extract(r.view_json,'$.status') IN ('completed','errored') AND "
    "json_extract(r.view_json,'$.events')=workflow_outbox.terminal_sequence)";

Value listValue(std::vector<Value> items) {
  return Value(Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

// Counts runs of any status, since an attempt that failed has used its share of the budget as
// well.
base::Result<std::int64_t> runsWithRoot(txn& t, std::string_view root) {
  return t.count("SELECT COUNT(*) FROM workflow_run WHERE json_extract(view_json,'$.deliveryRoot')=" + sqlText(root));
}

base::Result<Value> runView(txn& t, std::string_view run_id) {
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, t.rows(viewSQL(run_id)));
  if (r.empty()) return base::Unexpected("workflow run not found");
  return parseOptional(r[0]["view_json"]);
}

// The WHERE clause a lease holder's transitions share.
std::string holderClause(std::string_view rid, std::string_view delivery_id, std::string_view token, std::int64_t now) {
  // rid must already be quoted as SQL; delivery_id and token are quoted here. The token alone is
  // not enough: once the lease has run out the update matches no row, even if nobody else has
  // claimed the delivery since.
  return " WHERE run_id=" + std::string(rid) + " AND delivery_id=" + sqlText(delivery_id) +
         " AND status='claimed' AND ownership_token=" + sqlText(token) + " AND lease_until>" + sqlInt(now) + " AND " +
         kRunStillSettled;
}

}  // namespace

// Finds the earliest run under this root that really delivered: its view is completed and it has a
// completed artifact node marked primary. A completed run without such an artifact does not count.
// The comparison with 1 works because SQLite extracts JSON true as 1. No match is a success with
// an empty optional.
base::Result<std::optional<std::string>> completedDelivery(txn& t, std::string_view root) {
  MOLVEK_ASSIGN_OR_RETURN(
      ResultSet r,
      t.rows("SELECT r.run_id AS run_id FROM workflow_run r WHERE json_extract(r.view_json,'$.deliveryRoot')=" +
             sqlText(root) +
             " AND json_extract(r.view_json,'$.status')='completed' AND EXISTS(SELECT 1 FROM workflow_node n WHERE "
             "n.run_id=r.run_id AND json_extract(n.record_json,'$.kind')='artifact' AND "
             "json_extract(n.record_json,'$.status')='completed' AND json_extract(n.record_json,'$.result.primary')=1) "
             "ORDER BY r.rowid LIMIT 1"));
  if (r.empty()) return std::optional<std::string>();
  return std::optional<std::string>(str(r[0]["run_id"]));
}

// Turns an existing delivery into an error that names the run holding the artifact, so a caller
// can use that one instead of starting over.
base::Status ensureDeliveryOpen(txn& t, std::string_view root) {
  MOLVEK_ASSIGN_OR_RETURN(auto done, completedDelivery(t, root));
  if (done) {
    return base::Unexpected(base::Errorf(
        "WORKFLOW_DELIVERY_ALREADY_COMPLETED: delivery succeeded in %s; use the published artifact", *done));
  }
  return {};
}

// Checks that a new run may start under its delivery root; a view without a root passes unchecked.
// Nothing is written here: the count grows as run rows carrying this root are stored.
base::Status reserveDelivery(txn& t, const Value& view) {
  const Value& root = get(view, "deliveryRoot");
  if (!root.isString()) return {};
  MOLVEK_RETURN_IF_ERROR(ensureDeliveryOpen(t, root.string()));
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t used, runsWithRoot(t, root.string()));
  // With 0 or 1 runs already under the root the new one passes; the third is refused.
  if (used >= 2) return base::Unexpected("WORKFLOW_DELIVERY_BUDGET_EXHAUSTED: two delivery attempts already reserved");
  return {};
}

// Returns the delivery with the highest terminal sequence, or null when the run has none. A run
// that settled more than once therefore shows its latest outcome.
base::Result<Value> outbox(txn& t, std::string_view run_id) {
  MOLVEK_ASSIGN_OR_RETURN(
      ResultSet r,
      t.rows("SELECT delivery_id, terminal_sequence, status, reply, last_error, applied_at, attempts, lease_until, "
             "generation_started, retry_at FROM workflow_outbox WHERE run_id=" +
             sqlText(run_id) + " ORDER BY terminal_sequence DESC LIMIT 1"));
  if (r.empty()) return Value();
  Row& row = r[0];
  Value d(Object{});
  set(d, "deliveryId", std::move(row["delivery_id"]));
  set(d, "seq", std::move(row["terminal_sequence"]));
  set(d, "status", std::move(row["status"]));
  set(d, "reply", std::move(row["reply"]));
  set(d, "error", std::move(row["last_error"]));
  set(d, "appliedAt", std::move(row["applied_at"]));
  set(d, "attempts", std::move(row["attempts"]));
  set(d, "leaseUntil", std::move(row["lease_until"]));
  // The column holds a number, which dispatch sets to 1; callers get a boolean.
  std::int64_t started = 0;
  asI64(row["generation_started"], started);
  set(d, "generationStarted", started != 0);
  set(d, "retryAt", std::move(row["retry_at"]));
  return d;
}

base::Result<Value> outboxOperation(txn& t, std::string_view action, const Value& data, bool& handled) {
  handled = true;
  const std::string run_id = runIdOf(data);
  const std::string rid = sqlText(run_id);
  if (action == "outbox") return outbox(t, run_id);
  // A claim hands the delivery to one worker for the length of a lease. The new token replaces the
  // old one, so an earlier holder can no longer update the row.
  if (action == "claim") {
    MOLVEK_ASSIGN_OR_RETURN(std::string delivery_id, text(data, "delivery_id"));
    const std::string token = newUUID();
    const std::int64_t now = nowMillis();
    // The test and the takeover are one UPDATE, so two workers cannot both win. A claimed row is
    // free again once lease_until<=now, the exact opposite of the holder's lease_until>now. The
    // attempt is counted at the claim, so a worker that dies has used one: the claim that raises
    // attempts from 4 to 5 is the last.
    MOLVEK_ASSIGN_OR_RETURN(
        std::int64_t n,
        t.changes("UPDATE workflow_outbox SET status='claimed',ownership_token=" + sqlText(token) +
                  ",lease_until=" + sqlInt(now + kLeaseMs) + ",attempts=attempts+1 WHERE run_id=" + rid +
                  " AND delivery_id=" + sqlText(delivery_id) + " AND status<>'applied' AND attempts<5 AND retry_at<=" +
                  sqlInt(now) + " AND (status<>'claimed' OR lease_until<=" + sqlInt(now) + ") AND " + kRunStillSettled));
    // Nothing to claim is an ordinary answer, null, and not an error.
    if (n != 1) return Value();
    // Read after the update, so the returned delivery shows the new lease and attempt count.
    MOLVEK_ASSIGN_OR_RETURN(Value delivery, outbox(t, run_id));
    Value out(Object{});
    set(out, "ownership_token", token);
    set(out, "delivery", std::move(delivery));
    return out;
  }
  // These three actions differ only in the columns they set. All go through holderClause, so they
  // need the token of a live lease.
  if (action == "heartbeat" || action == "dispatch" || action == "receipt") {
    MOLVEK_ASSIGN_OR_RETURN(std::string token, text(data, "ownership_token"));
    MOLVEK_ASSIGN_OR_RETURN(std::string delivery_id, text(data, "delivery_id"));
    const std::int64_t now = nowMillis();
    std::string set_list;
    if (action == "heartbeat") {
      set_list = "lease_until=" + sqlInt(now + kLeaseMs);
    } else if (action == "dispatch") {
      // Records that generation has begun. It does not extend the lease; that takes a heartbeat.
      set_list = "generation_started=1";
    } else if (const Value& st = get(data, "status"); st.isString() && st.string() == "applied") {
      // An applied receipt must carry its reply. Once the status is applied, no later claim can
      // take the row.
      MOLVEK_ASSIGN_OR_RETURN(std::string reply, text(data, "reply"));
      set_list = "status='applied',reply=" + sqlText(reply) + ",applied_at=" + sqlInt(now) + ",lease_until=NULL";
    } else {
      MOLVEK_ASSIGN_OR_RETURN(std::string error, text(data, "error"));
      const Value& retryable_v = get(data, "retryable");
      // A missing or non-boolean flag counts as retryable.
      const bool retryable = retryable_v.isBool() ? retryable_v.asBool() : true;
      // A failure that must not be retried sets attempts to 5, which the attempts<5 test in claim
      // then refuses for good. Otherwise the count stays and the row opens again after the wait: a
      // failure at 100000 can be claimed from 105000.
      set_list = "status='failed',last_error=" + sqlText(error) + ",retry_at=" + sqlInt(now + kRetryMs) +
                 ",lease_until=NULL,attempts=CASE WHEN " + sqlBool(retryable) + " THEN attempts ELSE 5 END";
    }
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t n, t.changes("UPDATE workflow_outbox SET " + set_list +
                                                      holderClause(rid, delivery_id, token, now)));
    // False means the update matched no row: a wrong token, an expired lease, or a run that has
    // moved on since it settled. The worker has to check this, as no error is raised.
    return Value(n == 1);
  }
  if (action == "delivery_check") {
    MOLVEK_ASSIGN_OR_RETURN(Value view, runView(t, run_id));
    const Value& root = get(view, "deliveryRoot");
    if (!root.isString()) return base::Unexpected("workflow delivery root missing");
    // Looks just for a finished delivery; the limit of two attempts is not checked here.
    MOLVEK_RETURN_IF_ERROR(ensureDeliveryOpen(t, root.string()));
    return Value();
  }
  if (action == "delivery_source") {
    MOLVEK_ASSIGN_OR_RETURN(Value view, runView(t, run_id));
    const Value& root_v = get(view, "deliveryRoot");
    // A run without a delivery root is treated as the root of its own delivery.
    const std::string root = root_v.isString() ? root_v.string() : run_id;
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t used, runsWithRoot(t, root));
    // The cast makes LENGTH count bytes; on text SQLite counts characters, which would come out
    // too low for non-ASCII records. A run without nodes sums to 0.
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t size, t.count("SELECT COALESCE(SUM(LENGTH(CAST(record_json AS BLOB))),0) FROM "
                                                       "workflow_node WHERE run_id=" + rid));
    // Tested before the actor and node records are loaded, so an oversized run is refused without
    // building the large answer.
    if (size > static_cast<std::int64_t>(kMaxSourceBytes)) {
      return base::Unexpected(
          "WORKFLOW_DELIVERY_SOURCE_TOO_LARGE: results remain in the journal; inspect the saved files before delivery "
          "recovery");
    }
    MOLVEK_ASSIGN_OR_RETURN(auto completed, completedDelivery(t, root));
    MOLVEK_ASSIGN_OR_RETURN(Value run, t.getJSON(recordSQL(run_id)));
    MOLVEK_ASSIGN_OR_RETURN(ResultSet cfg, t.rows("SELECT config_json FROM workflow_run WHERE run_id=" + rid));
    Value config;
    if (!cfg.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(config, parseOptional(cfg[0]["config_json"]));
    }
    MOLVEK_ASSIGN_OR_RETURN(auto actors, t.listJSON("SELECT record_json FROM workflow_actor WHERE run_id=" + rid + " ORDER BY id"));
    MOLVEK_ASSIGN_OR_RETURN(auto nodes, t.listJSON("SELECT record_json FROM workflow_node WHERE run_id=" + rid + " ORDER BY id"));
    Value out(Object{});
    set(out, "view", std::move(view));
    set(out, "used", num(used));
    set(out, "root", root);
    set(out, "completedRunId", completed ? Value(*completed) : Value());
    set(out, "run", std::move(run));
    set(out, "config", std::move(config));
    set(out, "actors", listValue(std::move(actors)));
    set(out, "nodes", listValue(std::move(nodes)));
    return out;
  }
  // Tells the caller that the action belongs elsewhere, since null is also a valid answer of the
  // actions above.
  handled = false;
  return Value();
}

}  // namespace molvek::workflow
