/*
 * Folds one execution's events, one at a time, into a JSON view that carries counters, actor
 * states, the current action, phases, evidence and a log tail. The class remembers which node
 * instances were dispatched or settled and which actor owns each ask, and project joins that
 * memory with what the view already holds. Instances and actors are matched by text keys, so a
 * restored node record and a live event must yield the same key for the same thing. An event type
 * without a branch changes only the event counter.
 */
#include "internal/workflow/projection.h"

#include "internal/base/format.h"

namespace molvek::workflow {
namespace {

constexpr std::size_t kMaxTail = 10;

Value action(std::string name, const Value& instance) {
  Value a(Object{});
  set(a, "name", std::move(name));
  set(a, "at", timestamp());
  set(a, "instance", clone(instance));
  return a;
}

// One item goes in and at most one comes out, so a list within kMaxTail stays within it; the
// oldest item is dropped first.
void appendCapped(Value& list, Value item) {
  list.array().push_back(std::move(item));
  if (list.array().size() > kMaxTail) list.array().erase(list.array().begin());
}

}  // namespace

// toJSON writes members in sorted order, so the order in which an event lists siteId and ordinal
// does not matter; a further member would make another key.
std::string instanceKey(const Value& instance) { return toJSON(instance); }

// Site "s12" with ordinal 0 gives "s12@0". The ordinal goes through toJSON, so a missing one reads
// "null" and a text one keeps its quotes.
std::string actorKey(const Value& actor) {
  return base::Sprintf("%s@%s", str(get(actor, "siteId")), toJSON(get(actor, "ordinal")));
}

Value* findActor(Value& view, std::string_view key) {
  if (!view.isObject()) return nullptr;
  const auto it = view.object().find("actors");
  if (it == view.object().end() || !it->second.isArray()) return nullptr;
  for (Value& a : it->second.array()) {
    if (isText(get(a, "actorId"), key)) return &a;
  }
  return nullptr;
}

// Only the links from asks to actors come back. observed and settled start empty, so the step
// counts start over with the events that follow.
projection restoreProjection(const Value& snapshot) {
  projection p;
  const Value& nodes = get(snapshot, "nodes");
  if (nodes.isArray()) {
    for (const Value& n : nodes.array()) p.observeNode(n);
  }
  return p;
}

void projection::observeNode(const Value& node) {
  if (!isText(get(node, "kind"), "ask")) return;
  // Holds just the two members an event's instance carries; anything more would make a key that
  // project never finds.
  Value inst(Object{});
  set(inst, "siteId", clone(get(node, "siteId")));
  set(inst, "ordinal", clone(get(node, "ordinal")));
  Value owner(Object{});
  set(owner, "siteId", clone(get(node, "actorSiteId")));
  set(owner, "ordinal", clone(get(node, "actorOrdinal")));
  actors[instanceKey(inst)] = actorKey(owner);
}

void projection::counts(Value& view) const {
  set(view, "observedSteps", num(static_cast<std::int64_t>(observed.size())));
  set(view, "settledSteps", num(static_cast<std::int64_t>(settled.size())));
}

void projection::project(Value& view, const Value& event) {
  if (!view.isObject()) view = Value(Object{});
  set(view, "events", Value(u64Or0(get(view, "events")) + 1));
  const std::string type = str(get(event, "type"));
  const Value& instance = get(event, "instance");
  const std::string key = instanceKey(instance);
  const auto link = actors.find(key);

  if (type == "node-dispatched") {
    // A repeated dispatch of one instance must not raise its actor's asks a second time.
    if (!observed.contains(key)) {
      observed.insert(key);
      const Value& actor = get(event, "actor");
      if (!actor.isNull()) {
        const std::string akey = actorKey(actor);
        actors[key] = akey;
        if (Value* entry = findActor(view, akey)) {
          set(*entry, "asks", Value(u64Or0(get(*entry, "asks")) + 1));
          set(*entry, "status", "running");
        }
      }
    }
    // A node dispatched again is open once more, so the settled count can go down.
    settled.erase(key);
    counts(view);
  } else if (type == "node-settled") {
    // After a restore a node can settle with no dispatch seen here; adding it to both sets keeps
    // settled within observed.
    observed.insert(key);
    settled.insert(key);
    if (equal(get(get(view, "currentAction"), "instance"), instance)) {
      set(view, "currentAction", Value());
    }
    counts(view);
    if (link != actors.end()) {
      const std::string akey = link->second;
      if (Value* entry = findActor(view, akey)) {
        if (entry->isObject()) {
          for (std::string_view m : {"modelWait", "currentAction"}) {
            if (has(*entry, m) && equal(get(get(*entry, m), "instance"), instance)) del(*entry, {m});
          }
        }
        // Recounted from the sets instead of incremented, so a repeated settle leaves the number
        // as it was.
        std::int64_t asks = 0;
        bool active = false;
        for (const auto& [inst, owner] : actors) {
          if (owner != akey || !observed.contains(inst)) continue;
          ++asks;
          active = active || !settled.contains(inst);
        }
        set(*entry, "asks", num(asks));
        const Value& outcome = get(event, "outcome");
        // An ask still open outranks the outcome. Once none is open, the outcome of the ask
        // settling now decides: a failure followed by a final "ok" ends as completed.
        std::string status = "completed";
        if (active) status = "running";
        else if (isText(outcome, "failed")) status = "errored";
        else if (isText(outcome, "cancelled")) status = "stopped";
        set(*entry, "status", status);
      }
    }
  } else if (type == "node-waiting" || type == "node-executing") {
    // A waiting or executing event that arrives after the settle must not bring back a wait that
    // nothing would clear.
    if (settled.contains(key) || link == actors.end()) return;
    Value* entry = findActor(view, link->second);
    if (entry == nullptr) return;
    if (type == "node-waiting") {
      if (isText(get(event, "cause"), "backoff")) {
        Value wait(Object{});
        set(wait, "instance", clone(instance));
        for (std::string_view m : {"reason", "attempt", "delayMs"}) set(wait, m, clone(get(event, m)));
        set(*entry, "modelWait", std::move(wait));
      }
    } else if (has(*entry, "modelWait") && equal(get(get(*entry, "modelWait"), "instance"), instance)) {
      del(*entry, {"modelWait"});
    }
  } else if (type == "node-progress") {
    const Value& tool_name = get(event, {"lastTool", "name"});
    // Stays null when the event names no tool, and that null is what the actor's currentAction is
    // then set to below.
    Value act;
    if (tool_name.isString()) {
      act = action(takeChars(tool_name.string(), 64), instance);
      set(view, "lastAction", act);
      set(view, "currentAction", clone(act));
    } else if (equal(get(get(view, "currentAction"), "instance"), instance)) {
      set(view, "currentAction", Value());
    }
    if (link != actors.end()) {
      const auto it = view.object().find("actors");
      if (it != view.object().end() && it->second.isArray()) {
        for (Value& a : it->second.array()) {
          if (isText(get(a, "actorId"), link->second)) set(a, "currentAction", clone(act));
        }
      }
    }
  } else if (type == "world-progress") {
    Value act = action(str(get(event, "operation")), instance);
    set(view, "lastAction", act);
    set(view, "currentAction", clone(act));
  } else if (type == "actor-created") {
    const auto it = view.object().find("actors");
    // Entries are added only to an existing array, and a second creation of the same actor leaves
    // the first entry, its name and its counts alone.
    if (it == view.object().end() || !it->second.isArray()) return;
    const std::string akey = actorKey(get(event, "actor"));
    if (findActor(view, akey) != nullptr) return;
    Value entry(Object{});
    set(entry, "actorId", akey);
    set(entry, "name", clone(get(event, "name")));
    set(entry, "status", "waiting");
    set(entry, "asks", num(0));
    it->second.array().push_back(std::move(entry));
  } else if (type == "phase-entered") {
    const Value& name_v = get(event, "name");
    const std::string name = name_v.isString() ? name_v.string() : "";
    const std::uint64_t ordinal = u64Or0(get(event, "ordinal"));
    if (!get(view, "phaseVisits").isObject()) set(view, "phaseVisits", Value(Object{}));
    Value& visits = view.object()["phaseVisits"];
    // Ordinals of one name must rise to count: after 1 and 3, a late 2 changes neither the visits
    // nor the current phase. A missing ordinal reads as 0 and is never recorded.
    if (u64Or0(get(visits, name)) < ordinal) {
      set(visits, name, Value(ordinal));
      set(view, "currentPhase", clone(name_v));
    }
  } else if (type == "usage-updated") {
    set(view, "spentTokens", clone(get(event, "spentTokens")));
  } else if (type == "route-prepared") {
    set(view, "route", clone(get(event, "preview")));
  } else if (type == "report") {
    if (!get(view, "evidence").isArray()) set(view, "evidence", Value(Array{}));
    Value& evidence = view.object()["evidence"];
    const Value& item = get(event, "item");
    const std::string text = item.isString() ? item.string() : toJSON(item);
    // The instance key is the entry's id, so a repeated report is ignored as long as the first is
    // still in the list.
    for (const Value& e : evidence.array()) {
      if (isText(get(e, "id"), key)) return;
    }
    Value entry(Object{});
    set(entry, "id", key);
    set(entry, "text", takeChars(text, 4000));
    set(entry, "at", timestamp());
    appendCapped(evidence, std::move(entry));
  } else if (type == "log" || type == "node-retrying") {
    // Unlike evidence, a missing logTail is not created. A log message that is not text still adds
    // an empty line.
    const auto it = view.object().find("logTail");
    if (it == view.object().end() || !it->second.isArray()) return;
    std::string line = type == "log" ? str(get(event, "message"))
                                     : base::Sprintf("子任务正在恢复（第 %s 次）", toJSON(get(event, "attempt")));
    appendCapped(it->second, Value(takeChars(line, 400)));
  }
}

}  // namespace molvek::workflow
