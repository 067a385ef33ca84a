// Journal commits, snapshots and events.
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// A missing argument reads as null instead of failing, so callers can chain get() on the result
// and report the error themselves. The result is a reference into args and lives no longer than
// args does.
const Value& arg(const Value& args, std::size_t i) {
  if (!args.isArray() || i >= args.array().size()) return nullValue();
  return args.array()[i];
}

// A JSON number without point or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> optionalI64(const Value& v) {
  std::int64_t i = 0;
  if (asI64(v, i)) return i;
  return std::nullopt;
}

// The table and row (siteId and ordinal) a putNode or putActor writes, when its record names one.
std::optional<std::pair<std::string, std::string>> putRow(const Value& op) {
  // A put with a missing or malformed siteId or ordinal names no row here and gets no error. It
  // stays marked for writing, and journalOp rejects it with the proper message.
  const Value& method = get(op, "method");
  if (!method.isString() || (method.string() != "putNode" && method.string() != "putActor")) return std::nullopt;
  const Value& record = arg(get(op, "args"), 0);
  const Value& site = get(record, "siteId");
  std::int64_t ordinal = 0;
  if (!site.isString() || !asI64(get(record, "ordinal"), ordinal)) return std::nullopt;
  // The method stands for the table, since each of the two puts writes its own. The row key for
  // site "read" and ordinal 3 is "read@3"; the ordinal is plain digits after the last @, so an @
  // in the siteId cannot make two rows look alike.
  return std::pair{method.string(), site.string() + "@" + std::to_string(ordinal)};
}

Value listValue(std::vector<Value> items) {
  return Value(Array(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
}

}  // namespace

// Adds one event and returns it in the same shape that events() lists. journal_commit reads the
// sequence and the event type back out of this value.
base::Result<Value> appendEvent(txn& t, std::string_view run_id, const Value& event) {
  const std::int64_t now = nowMillis();
  const std::string rid = sqlText(run_id);
  // The next number is worked out and stored in one statement. MAX over no rows is NULL, so
  // COALESCE gives -1 and the first event of a run gets 0; after events 0 to 4 the next one is 5.
  MOLVEK_ASSIGN_OR_RETURN(
      ResultSet r,
      t.rows("INSERT INTO workflow_event(run_id,sequence,event_json,time_created) SELECT " + rid +
             ",COALESCE(MAX(sequence),-1)+1," + sqlText(toJSON(event)) + "," + sqlInt(now) +
             " FROM workflow_event WHERE run_id=" + rid + " RETURNING sequence;"));
  if (r.size() != 1) return base::Unexpected("Query returned no rows");
  Value out(Object{});
  set(out, "sequence", r[0]["sequence"]);
  set(out, "event", clone(event));
  set(out, "timeCreated", num(now));
  return out;
}

// Lists a run's events in order, strictly after the given sequence. With no start it uses -1,
// which lets event 0 through.
base::Result<Value> events(txn& t, std::string_view run_id, std::optional<std::int64_t> after,
                           std::optional<std::int64_t> limit) {
  std::int64_t lim = limit.value_or(-1);
  // SQLite takes a negative LIMIT as no limit. That suits an absent limit, but a caller's own
  // negative number must not open the whole list, so it becomes 0 rows.
  if (limit && lim < 0) lim = 0;
  MOLVEK_ASSIGN_OR_RETURN(ResultSet r, t.rows("SELECT sequence, event_json, time_created FROM workflow_event WHERE run_id=" +
                                              sqlText(run_id) + " AND sequence>" + sqlInt(after.value_or(-1)) +
                                              " ORDER BY sequence LIMIT " + sqlInt(lim)));
  Array out;
  out.reserve(r.size());
  for (Row& row : r) {
    Value e(Object{});
    set(e, "sequence", std::move(row["sequence"]));
    // One event that does not parse fails the whole call, so a listing never has a silent gap.
    auto ev = parseOptional(row["event_json"]);
    if (!ev) return base::Unexpected(ev.error());
    set(e, "event", std::move(*ev));
    set(e, "timeCreated", std::move(row["time_created"]));
    out.push_back(std::move(e));
  }
  return Value(std::move(out));
}

// Applies one journal method and returns null, except for appendEvent, which returns the stored
// event. With write_row false a put leaves out just its INSERT: the checks and the clearing of the
// effect row still run, so a superseded put behaves like a written one in all other ways.
base::Result<Value> journalOp(txn& t, std::string_view run_id, const Value& op, bool write_row) {
  const Value& method_v = get(op, "method");
  if (!method_v.isString()) return base::Unexpected("method required");
  const std::string& method = method_v.string();
  const Value& args = get(op, "args");
  const std::string rid = sqlText(run_id);
  if (method == "putNode" || method == "putActor") {
    const Value& record = arg(args, 0);
    const Value& record_run = get(record, "runId");
    // The run is named both by the caller and inside the record, and the two must agree, or a
    // record could be filed under the wrong run.
    if (!record_run.isString() || record_run.string() != run_id) return base::Unexpected("journal run scope mismatch");
    const Value& site = get(record, "siteId");
    if (!site.isString()) return base::Unexpected("siteId required");
    std::int64_t ordinal = 0;
    if (!asI64(get(record, "ordinal"), ordinal)) return base::Unexpected("ordinal required");
    const std::string table = method == "putNode" ? "workflow_node" : "workflow_actor";
    if (write_row) {
      // On conflict just the JSON changes. The row keeps its id, and the snapshot lists nodes and
      // actors by id, so an updated step keeps its place.
      MOLVEK_RETURN_IF_ERROR(t.exec("INSERT INTO " + table + "(run_id,site_id,ordinal,record_json) VALUES(" + rid + "," +
                                    sqlText(site.string()) + "," + sqlInt(ordinal) + "," + sqlText(toJSON(record)) +
                                    ") ON CONFLICT(run_id,site_id,ordinal) DO UPDATE SET record_json=excluded.record_json;"));
    }
    const Value& status = get(record, "status");
    // A step whose outcome the journal now holds, done or failed, leaves no effect in doubt.
    if (method == "putNode" && status.isString() && (status.string() == "completed" || status.string() == "failed")) {
      // The effect row is found by comparing JSON text, so this object must hold exactly these two
      // members and serialize the same way as the stored instance_json.
      Value instance(Object{});
      set(instance, "siteId", clone(site));
      set(instance, "ordinal", clone(get(record, "ordinal")));
      MOLVEK_RETURN_IF_ERROR(t.exec("DELETE FROM workflow_effect WHERE run_id=" + rid + " AND instance_json=" +
                                    sqlText(toJSON(instance)) + ";"));
    }
    return Value();
  }
  if (method == "createRun") {
    const Value& record = arg(args, 0);
    const Value& record_run = get(record, "runId");
    if (!record_run.isString() || record_run.string() != run_id) return base::Unexpected("journal run scope mismatch");
    // The run row must already exist with an empty record. The condition on NULL makes creation a
    // one-time step: a second createRun changes 0 rows and fails, as does one for a run without a
    // row.
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t n, t.changes("UPDATE workflow_run SET record_json=" + sqlText(toJSON(record)) +
                                                      " WHERE run_id=" + rid + " AND record_json IS NULL"));
    if (n != 1) return base::Unexpected("journal run already exists or missing");
    return Value();
  }
  // The methods from here on carry the run id as their first argument instead of inside a record.
  const Value& first = arg(args, 0);
  if (!first.isString() || first.string() != run_id) return base::Unexpected("journal run scope mismatch");
  // Returns before the record is loaded, so an event can be added without reading or rewriting the
  // run record.
  if (method == "appendEvent") return appendEvent(t, run_id, arg(args, 1));
  // The remaining methods load the record, change it in memory and write it back whole at the end.
  MOLVEK_ASSIGN_OR_RETURN(Value record, t.getJSON(recordSQL(run_id)));
  if (record.isNull()) return base::Unexpected("unknown journal run");
  if (method == "updateRunCaps") {
    set(record, "caps", clone(arg(args, 1)));
  } else if (method == "updateRunUsage") {
    set(record, "spentTokens", clone(arg(args, 1)));
  } else if (method == "updateRunStatus") {
    if (!record.isObject()) return base::Unexpected("invalid journal run");
    const Value& status = arg(args, 1);
    set(record, "status", clone(status));
    // The details of an earlier outcome go first, so a run that failed and then completed does not
    // keep its old failure.
    del(record, {"failure", "stopReason", "supersededBy"});
    // A run that is pending or running again loses its result too. With any other status the old
    // result stays unless the details bring a new one.
    if (status.isString() && (status.string() == "pending" || status.string() == "running")) {
      del(record, {"result"});
    } else if (const Value& details = arg(args, 2); details.isObject()) {
      // Just these four keys are copied from the details; others are ignored.
      for (std::string_view key : {"failure", "stopReason", "supersededBy", "result"}) {
        if (has(details, key)) set(record, key, clone(get(details, key)));
      }
    }
  } else {
    return base::Unexpected(base::Errorf("unsupported journal operation: %s", method));
  }
  MOLVEK_RETURN_IF_ERROR(t.exec("UPDATE workflow_run SET record_json=" + sqlText(toJSON(record)) + " WHERE run_id=" + rid + ";"));
  return Value();
}

// Runs one of three actions inside the caller's transaction. handled is set to false for any other
// action, which tells that case apart from an action that returns null.
base::Result<Value> journalOperation(txn& t, std::string_view action, const Value& data, bool& handled) {
  handled = true;
  const std::string run_id = runIdOf(data);
  const std::string rid = sqlText(run_id);
  if (action == "journal_commit") {
    const Value& ops = get(data, "ops");
    if (!ops.isArray()) return base::Unexpected("journal operations required");
    // A put whose next put into the same table is of the same row is not written: that one
    // writes it, the batch ends the same (rows keep their order of first insertion), and a
    // read's running and completed node cost one write.
    const Array& list = ops.array();
    // Everything is written unless the backward pass below finds it superseded, so ops that are
    // not puts are unaffected.
    std::vector<bool> write(list.size(), true);
    std::map<std::string, std::string> next_put;  // table to the row of its next put
    // Walks from the end so that next_put already holds the following put of the same table. The
    // decrement sits in the condition, so the body sees size-1 down to 0 and an empty list is
    // skipped.
    for (std::size_t i = list.size(); i-- > 0;) {
      const auto row = putRow(list[i]);
      if (!row) continue;
      auto [it, fresh] = next_put.try_emplace(row->first, row->second);
      if (!fresh) {
        // For puts of rows A, A, B the first A is skipped. For A, B, A all three are written:
        // dropping the first A would insert B ahead of it and change the order of the rows.
        write[i] = it->second != row->second;
        it->second = row->second;
      }
    }
    // Keeps the result of the final op alone. The view update below depends on it, so an event
    // that should move the view has to come last in the batch.
    Value last;
    for (std::size_t i = 0; i < list.size(); ++i) {
      MOLVEK_ASSIGN_OR_RETURN(last, journalOp(t, run_id, list[i], write[i]));
    }
    if (has(data, "view")) {
      Value view = clone(get(data, "view"));
      std::uint64_t seq = 0;
      // Sequences start at 0, so the count is one more than the last number: sequence 7 means 8
      // events. When the last op was not an appendEvent there is no sequence, and the view keeps
      // the count it came with.
      if (asU64(get(last, "sequence"), seq)) set(view, "events", json64(seq + 1));
      const Value& type = get(last, {"event", "type"});
      if (type.isString() && type.string() == "run-settled") {
        // Once the run has settled, its status, result preview, error and stop reason come from
        // the stored record, read after the ops above changed it, and override what the caller's
        // view says.
        MOLVEK_ASSIGN_OR_RETURN(Value record, t.getJSON(recordSQL(run_id)));
        if (record.isNull()) return base::Unexpected("unknown journal run");
        set(view, "status", clone(get(record, "status")));
        if (has(record, "result")) set(view, "resultPreview", takeChars(toJSON(get(record, "result")), 4000));
        if (has(record, "failure")) set(view, "error", clone(get(record, "failure")));
        if (has(record, "stopReason")) set(view, "stopReason", clone(get(record, "stopReason")));
        MOLVEK_RETURN_IF_ERROR(settleView(t, run_id, view));
      }
      MOLVEK_RETURN_IF_ERROR(saveView(t, run_id, view));
    }
    return last;
  }
  if (action == "snapshot") {
    MOLVEK_ASSIGN_OR_RETURN(Value run, t.getJSON(recordSQL(run_id)));
    MOLVEK_ASSIGN_OR_RETURN(auto actors, t.listJSON("SELECT record_json FROM workflow_actor WHERE run_id=" + rid + " ORDER BY id"));
    MOLVEK_ASSIGN_OR_RETURN(auto nodes, t.listJSON("SELECT record_json FROM workflow_node WHERE run_id=" + rid + " ORDER BY id"));
    // Both bounds are left open, so the snapshot holds every event of the run.
    MOLVEK_ASSIGN_OR_RETURN(Value evs, events(t, run_id, std::nullopt, std::nullopt));
    Value out(Object{});
    set(out, "run", std::move(run));
    set(out, "actors", listValue(std::move(actors)));
    set(out, "nodes", listValue(std::move(nodes)));
    set(out, "events", std::move(evs));
    return out;
  }
  if (action == "events") {
    // A bound that is not an integer counts as absent: a limit sent as the string "10" gives the
    // unlimited list.
    return events(t, run_id, optionalI64(get(data, "after_sequence")), optionalI64(get(data, "limit")));
  }
  handled = false;
  return Value();
}

}  // namespace molvek::workflow
