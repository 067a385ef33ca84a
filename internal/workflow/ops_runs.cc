// Run rows, views, effects and permissions.
#include "internal/base/format.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {
namespace {

// Carries out one named action on the workflow tables inside the caller's transaction and answers
// with JSON. A chain of string comparisons in runOperation picks the action, and an unknown name
// is handed back through a flag. The JSON view in the run row is the state the actions share: its
// status decides whether a run may be settled, cancelled, asked for permission or have an effect
// resolved. A run ends by settling its view first and saving it afterwards, because settling only
// edits the view in memory. Undoing statements that ran before an error is left to the
// transaction.
bool isTerminal(const Value& status) {
  const std::string s = str(status);
  return status.isString() && (s == "completed" || s == "errored" || s == "stopped");
}

// Only pending rows change, so an approved or denied answer survives. The closing semicolon lets
// the text run alone or after another statement, as "start" does.
std::string invalidatePermissionsSQL(std::string_view run_id) {
  return "UPDATE workflow_permission SET status='invalidated' WHERE run_id=" + sqlText(run_id) +
         " AND status='pending';";
}

Value listValue(std::vector<Value> items) { return Value(Array(std::make_move_iterator(items.begin()),
                                                               std::make_move_iterator(items.end()))); }

// The user's word on an effect whose outcome the journal does not know. Confirmed, the step it
// belongs to counts as having run: a step still marked running is settled as failed with
// "EffectConfirmed", so a resume answers it from the journal (the script may catch that) and
// never runs it again; its output was never recorded, so none is made up. Discarded, the
// effect counts as not having happened, and a step still marked running runs again on resume.
// A step that already settled keeps its outcome either way.
base::Result<Value> resolveEffect(txn& t, const std::string& run_id, const Value& data) {
  // The literal is already quoted by sqlText, so it is joined into the statements below as it is.
  const std::string rid = sqlText(run_id);
  MOLVEK_ASSIGN_OR_RETURN(std::string effect_id, text(data, "effect_id"));
  MOLVEK_ASSIGN_OR_RETURN(std::string decision, text(data, "decision"));
  if (decision != "confirm" && decision != "discard") {
    return base::Unexpected("invalid effect decision: \"confirm\" or \"discard\" required");
  }
  MOLVEK_ASSIGN_OR_RETURN(Value view, t.getJSON(viewSQL(run_id)));
  if (view.isNull()) return base::Unexpected("workflow run not found");
  // A run that is still going may yet settle the step itself, so a decision is taken only when the
  // view no longer says "running".
  if (isText(get(view, "status"), "running")) return base::Unexpected("workflow already active");
  const std::string where = " WHERE run_id=" + rid + " AND effect_id=" + sqlText(effect_id);
  MOLVEK_ASSIGN_OR_RETURN(ResultSet effect, t.rows("SELECT instance_json FROM workflow_effect" + where));
  if (effect.empty()) return base::Unexpected("workflow effect not found");
  MOLVEK_ASSIGN_OR_RETURN(Value instance, parseOptional(effect[0]["instance_json"]));
  // This refers into instance, which is moved into the answer at the end, so it must not be read
  // after that.
  const Value& site = get(instance, "siteId");
  // An effect recorded without a string siteId and an integer ordinal cannot be tied to a step.
  // The step then stays null: discard still works, confirm is refused below.
  std::int64_t ordinal = 0;
  Value step;
  if (site.isString() && asI64(get(instance, "ordinal"), ordinal)) {
    const std::string node_where = " WHERE run_id=" + rid + " AND site_id=" + sqlText(site.string()) +
                                   " AND ordinal=" + sqlInt(ordinal);
    MOLVEK_ASSIGN_OR_RETURN(ResultSet node, t.rows("SELECT record_json FROM workflow_node" + node_where));
    if (!node.empty()) {
      MOLVEK_ASSIGN_OR_RETURN(Value record, parseOptional(node[0]["record_json"]));
      // Only a running step is rewritten. Discard leaves the node row alone, and so does confirm
      // on a step that has already settled.
      if (decision == "confirm" && record.isObject() && isText(get(record, "status"), "running")) {
        set(record, "status", "failed");
        set(record, "error", obj({{"code", Value("EffectConfirmed")},
                                  {"message", Value("The user confirmed that this step took effect before the run was "
                                                    "interrupted; its result was not recorded, so it is not run again.")}}));
        MOLVEK_RETURN_IF_ERROR(t.exec("UPDATE workflow_node SET record_json=" + sqlText(toJSON(record)) + node_where + ";"));
      }
      // Read after the rewrite, so a confirmed running step is reported as "failed". A record
      // without a status leaves this null, which counts as unrecorded.
      step = clone(get(record, "status"));
    }
  }
  if (step.isNull() && decision == "confirm") {
    // Without its step in the journal the resume would run the call afresh, the opposite of
    // what the user confirmed.
    return base::Unexpected(
        "WORKFLOW_EFFECT_UNRECORDED: the step of this effect was never recorded, so it cannot be kept from running "
        "again; discard the effect to let the step run again");
  }
  // The row goes only once every check has passed. A second decision on the same effect then gets
  // "workflow effect not found".
  MOLVEK_RETURN_IF_ERROR(t.exec("DELETE FROM workflow_effect" + where + ";"));
  return obj({{"decision", Value(decision)}, {"effect_id", Value(effect_id)}, {"instance", std::move(instance)},
              {"step", std::move(step)}});
}

}  // namespace

base::Status saveView(txn& t, std::string_view run_id, const Value& view) {
  // An UPDATE that matches no row is no error in SQL, so the row count is what tells that the run
  // exists. Saving an identical view still counts one row.
  MOLVEK_ASSIGN_OR_RETURN(std::int64_t n, t.changes("UPDATE workflow_run SET view_json=" + sqlText(toJSON(view)) +
                                                     " WHERE run_id=" + sqlText(run_id)));
  if (n != 1) return base::Unexpected("unknown workflow run");
  return {};
}

// Carries the run's status over to its actors, so it must be called after that status is set.
// Completed actors keep theirs, and errored ones keep theirs only if the run completed. A
// completed run turns completed, errored, running into completed, errored, completed; a stopped
// run turns the same three into completed, stopped, stopped.
void settleActorViews(Value& view) {
  if (!view.isObject()) view = Value(Object{});
  set(view, "currentAction", Value());
  // Cloned because the loop edits the same view this value is read from.
  const Value terminal = clone(get(view, "status"));
  const bool run_completed = terminal.isString() && terminal.string() == "completed";
  const auto it = view.object().find("actors");
  if (it == view.object().end() || !it->second.isArray()) return;
  for (Value& a : it->second.array()) {
    // These two are dropped even from actors that keep their status, since nobody is waiting or
    // acting once the run has ended.
    if (a.isObject()) del(a, {"modelWait", "currentAction"});
    const Value& st = get(a, "status");
    const bool completed = st.isString() && st.string() == "completed";
    const bool errored = st.isString() && st.string() == "errored";
    if (completed || (run_completed && errored)) continue;
    // An entry that is no object, such as the string "junk", is replaced by an object holding just
    // the status.
    if (!a.isObject()) a = Value(Object{});
    set(a, "status", terminal);
  }
}

// Edits the view in place and does not store it; the caller follows with saveView. The view's
// events must already hold the final event count, because the delivery id is built from it.
base::Status settleView(txn& t, std::string_view run_id, Value& view) {
  if (!isTerminal(get(view, "status"))) return base::Unexpected("invalid workflow settlement");
  if (!view.isObject()) view = Value(Object{});
  set(view, "settledAt", timestamp());
  settleActorViews(view);
  MOLVEK_RETURN_IF_ERROR(t.exec(invalidatePermissionsSQL(run_id)));
  const std::string status = str(get(view, "status"));
  const Value& origin = get(view, "originSessionId");
  // A delivery is queued only for a completed or errored run that names a session to report to. A
  // stopped run queues none.
  if ((status == "completed" || status == "errored") && origin.isString() && !origin.string().empty()) {
    const Value& events = get(view, "events");
    std::uint64_t seq = 0;
    // Needs a non-negative JSON integer: "7", 7.0 and -1 are all refused here.
    if (!asU64(events, seq)) return base::Unexpected("terminal sequence required");
    // The limit is the largest signed 64-bit integer, which is also the largest SQLite can store,
    // so the cast below cannot turn negative.
    if (seq > 9223372036854775807ull) return base::Unexpected("out of range integral type conversion attempted");
    // Run r settled at 7 events gives workflow:r:7. Settling again at the same count gives the
    // same id, and the insert then leaves the first row and its claim state untouched.
    const std::string delivery_id = base::Sprintf("workflow:%s:%d", run_id, seq);
    MOLVEK_RETURN_IF_ERROR(t.exec("INSERT INTO workflow_outbox(delivery_id,run_id,terminal_sequence,status) VALUES(" +
                                  sqlText(delivery_id) + "," + sqlText(run_id) + "," +
                                  sqlInt(static_cast<std::int64_t>(seq)) + ",'pending') ON CONFLICT DO NOTHING;"));
  }
  return {};
}

// Sets handled before looking at the action, so an error from a known action still counts as
// handled. Only falling through every comparison clears it, and the null returned then is no
// answer.
base::Result<Value> runOperation(txn& t, std::string_view action, const Value& data, bool& handled) {
  handled = true;
  // A request without a run_id does not fail here. It matches no row, so "view" answers null and
  // "save_view" reports an unknown run.
  const std::string run_id = runIdOf(data);
  const std::string rid = sqlText(run_id);
  if (action == "list") {
    // A later start updates the row instead of replacing it, so a run keeps its place in this
    // list.
    MOLVEK_ASSIGN_OR_RETURN(auto views, t.listJSON("SELECT view_json FROM workflow_run ORDER BY rowid"));
    return listValue(std::move(views));
  }
  if (action == "view") return t.getJSON(viewSQL(run_id));
  if (action == "interrupt_view") {
    // A run nobody holds: stopped as interrupted only while it still says "running".
    MOLVEK_ASSIGN_OR_RETURN(Value view, t.getJSON(viewSQL(run_id)));
    if (view.isObject() && str(get(view, "status")) == "running") {
      set(view, "status", "stopped");
      set(view, "stopReason", "interrupted");
      // Comes after the new status is set, because that status is what the actors receive. No
      // event is appended and no delivery is queued on this path.
      settleActorViews(view);
      MOLVEK_RETURN_IF_ERROR(saveView(t, run_id, view));
    }
    return view;
  }
  if (action == "cancel_draft") {
    MOLVEK_ASSIGN_OR_RETURN(Value view, t.getJSON(viewSQL(run_id)));
    // False covers both an unknown run and one that has left the draft state; nothing is written
    // in either case.
    if (!view.isObject() || str(get(view, "status")) != "draft") return Value(false);
    set(view, "status", "stopped");
    set(view, "stopReason", clone(get(data, "reason")));
    set(view, "settledAt", timestamp());
    MOLVEK_RETURN_IF_ERROR(saveView(t, run_id, view));
    return Value(true);
  }
  if (action == "prepare") {
    const Value& view = get(data, "view");
    // Reserving comes before the insert, so a run refused for its delivery root gets no row. The
    // config goes to prepared_json, and config_json stays empty until "start" fills it.
    MOLVEK_RETURN_IF_ERROR(reserveDelivery(t, view));
    MOLVEK_RETURN_IF_ERROR(t.exec("INSERT INTO workflow_run(run_id,prepared_json,view_json) VALUES(" + rid + "," +
                                  sqlText(toJSON(get(data, "config"))) + "," + sqlText(toJSON(view)) + ");"));
    return Value();
  }
  if (action == "start") {
    const Value& view = get(data, "view");
    const Value& root = get(view, "deliveryRoot");
    // Checked for existing runs too: once a root has been delivered, none of its runs may start
    // again.
    if (root.isString()) MOLVEK_RETURN_IF_ERROR(ensureDeliveryOpen(t, root.string()));
    MOLVEK_ASSIGN_OR_RETURN(std::int64_t exists,
                            t.count("SELECT EXISTS(SELECT 1 FROM workflow_run WHERE run_id=" + rid + ")"));
    const std::string config = sqlText(toJSON(get(data, "config")));
    // An existing row has made its reservation already, so only a new one reserves below. The
    // update leaves prepared_json as it was and closes permission requests left over from the
    // previous attempt.
    if (exists != 0) {
      MOLVEK_RETURN_IF_ERROR(t.exec("UPDATE workflow_run SET config_json=" + config + ",view_json=" +
                                    sqlText(toJSON(view)) + " WHERE run_id=" + rid + "; " +
                                    invalidatePermissionsSQL(run_id)));
    } else {
      MOLVEK_RETURN_IF_ERROR(reserveDelivery(t, view));
      MOLVEK_RETURN_IF_ERROR(t.exec("INSERT INTO workflow_run(run_id,config_json,view_json) VALUES(" + rid + "," +
                                    config + "," + sqlText(toJSON(view)) + ");"));
    }
    return Value();
  }
  if (action == "binding") {
    MOLVEK_ASSIGN_OR_RETURN(ResultSet r, t.rows("SELECT prepared_json, config_json FROM workflow_run WHERE run_id=" + rid));
    // An unknown run answers null, while a known run that was only prepared answers an object
    // whose config is null.
    if (r.empty()) return Value();
    MOLVEK_ASSIGN_OR_RETURN(Value prepared, parseOptional(r[0]["prepared_json"]));
    MOLVEK_ASSIGN_OR_RETURN(Value config, parseOptional(r[0]["config_json"]));
    Value out(Object{});
    set(out, "prepared", std::move(prepared));
    set(out, "config", std::move(config));
    return out;
  }
  if (action == "save_view") {
    Value view = clone(get(data, "view"));
    const Value& st = get(view, "status");
    // Any status other than "running", a missing one included, ends the wait for permissions.
    if (!(st.isString() && st.string() == "running")) MOLVEK_RETURN_IF_ERROR(t.exec(invalidatePermissionsSQL(run_id)));
    MOLVEK_RETURN_IF_ERROR(saveView(t, run_id, view));
    return view;
  }
  if (action == "finish") {
    Value view = clone(get(data, "view"));
    MOLVEK_ASSIGN_OR_RETURN(ResultSet r, t.rows(viewSQL(run_id)));
    if (r.empty()) return base::Unexpected("unknown workflow run");
    MOLVEK_ASSIGN_OR_RETURN(Value stored, parseOptional(r[0]["view_json"]));
    // The stored view decides, not the one passed in. For a run that has already ended the
    // caller's view is dropped, so a repeated finish adds no event and no delivery.
    if (isTerminal(get(stored, "status"))) {
      view = std::move(stored);
    } else {
      Value ev(Object{});
      set(ev, "type", "runtime-settled");
      set(ev, "status", clone(get(view, "status")));
      // The event must be appended before settling, because its sequence gives the count used in
      // the delivery id. A first event has sequence 0, so events becomes 1 and the id ends in 1,
      // whatever count the caller sent.
      MOLVEK_ASSIGN_OR_RETURN(Value appended, appendEvent(t, run_id, ev));
      set(view, "events", json64(u64Or0(get(appended, "sequence")) + 1));
      MOLVEK_RETURN_IF_ERROR(settleView(t, run_id, view));
    }
    const Value& st = get(view, "status");
    // Matters for the run that had already ended, where settleView was not called. On the other
    // path the requests are closed by now and this matches nothing.
    if (!(st.isString() && st.string() == "running")) MOLVEK_RETURN_IF_ERROR(t.exec(invalidatePermissionsSQL(run_id)));
    MOLVEK_RETURN_IF_ERROR(saveView(t, run_id, view));
    return view;
  }
  if (action == "effect") {
    MOLVEK_ASSIGN_OR_RETURN(std::string effect_id, text(data, "effect_id"));
    const Value& record = get(data, "record");
    // The instance gets its own column so that resolveEffect can find the step from it. A record
    // without one stores the JSON text null.
    MOLVEK_RETURN_IF_ERROR(t.exec("INSERT INTO workflow_effect(run_id,effect_id,instance_json,record_json) VALUES(" +
                                  rid + "," + sqlText(effect_id) + "," + sqlText(toJSON(get(record, "instance"))) +
                                  "," + sqlText(toJSON(record)) + ");"));
    return Value();
  }
  if (action == "effects") {
    // The order is that of the id text, not of recording: "a" comes before "b" even if it was
    // added later.
    MOLVEK_ASSIGN_OR_RETURN(auto records, t.listJSON("SELECT record_json FROM workflow_effect WHERE run_id=" + rid +
                                                     " ORDER BY effect_id"));
    return listValue(std::move(records));
  }
  if (action == "uncertain_effects") {
    MOLVEK_ASSIGN_OR_RETURN(ResultSet r, t.rows("SELECT effect_id, record_json FROM workflow_effect WHERE run_id=" + rid +
                                                " ORDER BY effect_id"));
    Array out;
    out.reserve(r.size());
    for (Row& row : r) {
      MOLVEK_ASSIGN_OR_RETURN(Value record, parseOptional(row["record_json"]));
      // The id travels beside the record, because the record need not contain it and
      // "resolve_effect" asks for it.
      out.push_back(obj({{"effect_id", std::move(row["effect_id"])}, {"record", std::move(record)}}));
    }
    return Value(std::move(out));
  }
  if (action == "resolve_effect") return resolveEffect(t, run_id, data);
  if (action == "permission") {
    MOLVEK_ASSIGN_OR_RETURN(std::string status, text(data, "status"));
    MOLVEK_ASSIGN_OR_RETURN(std::string request_id, text(data, "request_id"));
    std::int64_t n = 0;
    if (status == "pending") {
      // The running check sits inside the INSERT, so it and the write are one statement. A run
      // that is missing or not running inserts no row and answers false; a repeated request_id is
      // a constraint error instead.
      MOLVEK_ASSIGN_OR_RETURN(
          n, t.changes("INSERT INTO workflow_permission(run_id,request_id,status,record_json) SELECT " + rid + "," +
                       sqlText(request_id) + ",'pending'," + sqlText(toJSON(get(data, "record"))) +
                       " WHERE EXISTS(SELECT 1 FROM workflow_run WHERE run_id=" + rid +
                       " AND json_extract(view_json,'$.status')='running')"));
    } else {
      // Only a pending row can be answered, so the first answer wins: after "approved", a later
      // "denied" changes no row and returns false.
      MOLVEK_ASSIGN_OR_RETURN(n, t.changes("UPDATE workflow_permission SET status=" + sqlText(status) +
                                           " WHERE run_id=" + rid + " AND request_id=" + sqlText(request_id) +
                                           " AND status='pending'"));
    }
    return Value(n == 1);
  }
  if (action == "permissions") {
    MOLVEK_ASSIGN_OR_RETURN(auto records, t.listJSON("SELECT record_json FROM workflow_permission WHERE run_id=" + rid +
                                                     " AND status='pending' ORDER BY rowid"));
    return listValue(std::move(records));
  }
  handled = false;
  return Value();
}

}  // namespace molvek::workflow
