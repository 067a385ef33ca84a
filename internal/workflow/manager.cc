// The workflow method table, the registry of active runs, view reads with dead-run detection,
// the generic store operations, host calls on behalf of a run and the in-process event
// subscribers.
#include "internal/workflow/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/file_confined.h"
#include "internal/base/model_reach.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/lockfile/lockfile.h"
#include "internal/workflow/store.h"

namespace molvek::workflow {

// A method listed here also needs its own branch in dispatch, which compares the name itself and
// does not look at this table, so an addition or a rename has to be made in both.
const std::vector<MethodEntry> Methods = {
    {"workflow.capabilities", false},  {"workflow.list", false},
    {"workflow.get", false},           {"workflow.validate", true},
    {"workflow.prepare", true},        {"workflow.execute", true},
    {"workflow.cancel", false},        {"workflow.permission", false},
    {"workflow.flowback.drive", true}, {"workflow.outbox.claim", false},
    {"workflow.outbox.heartbeat", false}, {"workflow.outbox.receipt", false},
    {"workflow.outbox.dispatch", false}, {"workflow.effects", false},
    {"workflow.effects.resolve", false},
};

// The adjacent raw strings join into one JSON object. dispatch parses it for each capabilities
// request, so an edit must keep the commas and braces valid across the pieces.
const std::string_view kCapabilities =
    R"({"compiled_preview":true,"durable_journal":true,"runtime_owned":true,"schema_version":1,)"
    R"("sqlite_storage":true,"typescript_worker":true,"workflow_completion_policy":1,)"
    R"("workflow_delivery_recovery":1})";

// Same object as kCapabilities plus http_api, native_artifact_publish and native_world_read; a
// flag common to both has to be changed in both texts.
const std::string_view kCapabilitiesHTTP =
    R"({"compiled_preview":true,"durable_journal":true,"http_api":true,"native_artifact_publish":true,)"
    R"("native_world_read":true,"runtime_owned":true,"schema_version":1,"sqlite_storage":true,)"
    R"("typescript_worker":true,"workflow_completion_policy":1,"workflow_delivery_recovery":1})";

namespace {

// The trailing dot is part of the prefix, so cutting it from "workflow.outbox.claim" leaves
// exactly "claim", the name the store is called with.
constexpr std::string_view kOutboxPrefix = "workflow.outbox.";

// The returned std::unexpected converts to a Result of whatever type the caller answers, which is
// why one helper serves them all.
std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }

constexpr std::string_view kStateOutside = "invalid state_dir: a state folder is made only inside the data folder";
constexpr std::string_view kStateNotOwn =
    "invalid state_dir: a link, or something other than a folder, stands in its path";

// Device and inode are compared together because an inode number is unique only within one file
// system.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One text for a missing journal, a missing run and a run bound to another principal, so the
// answer does not tell a caller which of these it met.
constexpr std::string_view kRunNotFound = "workflow run not found";

constexpr std::string_view kStateOthers =
    "invalid state_dir: a folder in its path belongs to another user or others may write in it";

// The state folder beneath root, walked one folder at a time through no link at all and, with
// create, each missing piece made in the folder just opened, so nothing is made past a planted
// link; without create a missing piece answers nullopt and nothing is made. The path as the
// request gave it must then lead to the folder walked, which is answered held open.
base::Result<std::optional<base::ConfinedDir>> stateFolderBeneath(const std::string& root, const std::string& clean,
                                                                  std::string_view given, bool create) {
  // Whoever may write above the root could rename the folder and put theirs in its place.
  if (auto place = base::CheckFolderPlace(root); !place) return fail("invalid state_dir: " + place.error().Message());
  auto top = base::ConfinedDir::Open(root);
  if (!top) return fail(ioErr(top.error()));
  // The root too: whoever owns it, or may write in it without the sticky bit, could do the same.
  struct stat root_info {};
  // The checks read the opened descriptor and not the path again, so what is judged is the very
  // folder the walk starts from.
  if (::fstat(top->Fd(), &root_info) != 0) return fail(ioErrno(errno));
  // The root may belong to this user or to the superuser, and a sticky bit excuses write access by
  // others: a root-owned folder with mode 1777 passes, while one owned by a third user is refused
  // whatever its mode.
  if ((root_info.st_uid != ::geteuid() && root_info.st_uid != 0) ||
      (base::OthersMayWrite(root_info, top->Fd()) && (root_info.st_mode & S_ISVTX) == 0)) {
    return fail(std::string(kStateOthers));
  }
  auto rel = base::Rel(root, clean);
  if (!rel) return fail(std::string(kStateOutside));
  base::ConfinedDir cur = std::move(*top);
  // Each turn cuts one name off the front: "a/b" gives name "a" with rest "b", then name "b" with
  // rest empty, which ends the loop. A relative path of "." starts out empty, so the root itself
  // is the folder walked. rest is a view into *rel, which must outlive the loop.
  for (std::string_view rest = *rel == "." ? "" : std::string_view(*rel); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    auto next = cur.OpenDirNoLinks(name);
    // Only a missing entry may be created or answered as nullopt. Any other failure to open falls
    // through to the refusal below, so an unexpected entry is not taken for an absent one.
    if (!next && base::ErrnoOf(next.error()) == ENOENT) {
      if (!create) return std::optional<base::ConfinedDir>();
      // EEXIST is no failure here: another process may have made the folder since the open above.
      // The second open and the checks after it judge that folder like any other.
      if (::mkdirat(cur.Fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(ioErrno(errno));
      next = cur.OpenDirNoLinks(name);
    }
    if (!next) return fail(std::string(kStateNotOwn));
    // Another user who owns a piece, or may write in it, could swap what lies below it.
    struct stat info {};
    if (::fstat(next->Fd(), &info) != 0) return fail(ioErrno(errno));
    // Stricter than for the root: each piece must be this user's own, superuser ownership is not
    // enough and a sticky bit is no excuse.
    if (info.st_uid != ::geteuid() || base::OthersMayWrite(info, next->Fd())) return fail(std::string(kStateOthers));
    // Moving next into cur makes the folder just checked the parent for the following open, so the
    // walk does not return to a path from the top.
    cur = std::move(*next);
  }
  struct stat walked {}, named {};
  if (::fstat(cur.Fd(), &walked) != 0) return fail(ioErrno(errno));
  // stat follows links, unlike the walk. If the path as given leads through a link to another
  // folder, device or inode differ and the request is refused, although the cleaned text looked
  // right.
  if (::stat(std::string(given).c_str(), &named) != 0 || !sameFile(named, walked)) return fail(std::string(kStateNotOwn));
  return std::optional<base::ConfinedDir>(std::move(cur));
}

// A journal that exists outside the data folder, which a request that makes no run may read and
// answer: judged as a run's state folder is where it is made. No one but this user or root owns
// a link on the way or a folder above it, nor may write in one unless its sticky bit keeps them
// to their own entries; the folder is this user's and no one else may write in it; its journal
// is a regular file of this user's, reached through no link. So no other user can swap the
// folder or anything in it, now or while a run uses it, and the path as given and as cleaned
// (the form run folders are found by) lead to it. Answered held open.
base::Result<base::ConfinedDir> journalElsewhere(const std::string& clean, std::string_view given) {
  if (auto place = base::CheckFolderPlace(clean); !place) return fail("invalid state_dir: " + place.error().Message());
  // A path that cannot be resolved gets the same answer as one outside the data folder.
  auto real = base::EvalSymlinks(clean);
  if (!real) return fail(std::string(kStateOutside));
  // Links are resolved first and the result is then opened without following any, so a link put
  // into the resolved path in between makes the open fail and is not followed.
  auto dir = base::ConfinedDir::OpenNoLinks(*real);
  if (!dir) return fail(std::string(kStateNotOwn));
  struct stat folder {}, journal {}, named {};
  if (::fstat(dir->Fd(), &folder) != 0) return fail(ioErrno(errno));
  // From here on everything is judged through the held descriptor: its type, its owner and who
  // else may write in it.
  if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || base::OthersMayWrite(folder, dir->Fd())) {
    return fail(std::string(kStateOthers));
  }
  // AT_SYMLINK_NOFOLLOW makes a link named workflow.sqlite show up as a link and fail the regular
  // file test, even when its target is a good journal. A folder without a journal is refused here
  // too.
  if (::fstatat(dir->Fd(), "workflow.sqlite", &journal, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(journal.st_mode)) {
    return fail(std::string(kStateOutside));
  }
  if (journal.st_uid != ::geteuid()) return fail(std::string(kStateOthers));
  // Compares the raw text of the request with the folder opened from the cleaned and resolved
  // path; both must end at the same inode.
  if (::stat(std::string(given).c_str(), &named) != 0 || !sameFile(named, folder)) return fail(std::string(kStateNotOwn));
  return std::move(*dir);
}

// The folder of the model's reach (the run's workspace among it) where a state folder would
// lie open to the run's commands; none when the data folder lies between them, as the sandbox
// hides the data folder wherever it lies.
std::optional<std::string> writableByCommands(const std::string& clean, std::string_view workspace,
                                              const std::string& data_dir) {
  const base::ModelReach reach = base::ModelReach::Now(workspace);
  // A root that is hidden does not end the search, since a later root may still expose the folder.
  // The first one that does is returned for the error text.
  for (const std::string& root : reach.Roots()) {
    if (!base::FolderWithin(clean, root)) continue;
    // With root /w, data folder /w/data and state in /w/data/flow the state counts as hidden. With
    // a root inside the data folder, say /w/data/flow, it does not, because the data folder does
    // not lie between them. The last term excludes a root that is the data folder itself.
    const bool hidden = data_dir.starts_with("/") && base::FolderWithin(clean, data_dir) &&
                        base::FolderWithin(data_dir, root) && !base::FolderWithin(root, data_dir);
    if (!hidden) return root;
  }
  return std::nullopt;
}

}  // namespace

// The order of refusals matters: first the text of the path, then the reserved folders, then the
// reach of commands, and only then is the disk walked and, with makes_runs, anything created. An
// empty optional comes back only when makes_runs is false and a folder beneath the data folder is
// missing.
base::Result<std::optional<base::ConfinedDir>> Manager::checkStateDir(std::string_view state_dir,
                                                                      std::string_view workspace,
                                                                      bool makes_runs) const {
  // Named the plain way only: a ".." could follow a link the lexical check never sees, and the
  // system would read a NUL as the end of the path.
  if (state_dir.find('\0') != std::string_view::npos || ("/" + std::string(state_dir) + "/").find("/../") != std::string::npos) {
    // The slashes added at both ends let one search find ".." at the start, in the middle or at
    // the end: "/a/.." becomes "//a/../" and matches, while a folder named "a..b" does not.
    return fail("invalid state_dir: it must name its folder without \"..\" and without NUL");
  }
  // With ".." already refused, cleaning can only drop things like doubled slashes and "." and
  // cannot step up to another folder.
  const std::string clean = base::Clean(state_dir);
  // The data folder's own files and the sessions beside them are not a journal's to share.
  if (data_dir.starts_with("/")) {
    // The data folder may be reached through a link, so both its cleaned and its resolved spelling
    // are compared; the second is added only when it differs.
    std::vector<std::string> roots{base::Clean(data_dir)};
    if (auto real = base::EvalSymlinks(data_dir); real && *real != roots[0]) roots.push_back(*real);
    for (const std::string& root : roots) {
      if (clean == root || clean == root + "/sessions") {
        return fail("invalid state_dir: the data folder itself and its sessions folder hold no workflow state");
      }
    }
  }
  // Where a command of a run could write, a journal could be cut short under the run and a
  // published artifact rewritten: no state is kept or read there.
  if (auto root = writableByCommands(clean, workspace, data_dir)) {
    return fail("invalid state_dir: " + base::InModelReachText("it", *root) +
                "; workflow state is kept where no command writes, inside the data folder");
  }
  if (data_dir.starts_with("/")) {
    std::vector<std::string> roots{base::Clean(data_dir)};
    if (auto real = base::EvalSymlinks(data_dir); real && *real != roots[0]) roots.push_back(*real);
    for (const std::string& root : roots) {
      // PathWithin takes the outer folder first, the other way round from FolderWithin above. The
      // first root that contains the path decides, and an error from its walk is final.
      if (base::PathWithin(root, clean)) return stateFolderBeneath(root, clean, state_dir, makes_runs);
    }
  }
  // Outside the data folder only an existing journal may be opened, and only for a request that
  // makes no run. One that makes runs ends at the refusal below.
  if (!makes_runs) {
    MOLVEK_ASSIGN_OR_RETURN(base::ConfinedDir held, journalElsewhere(clean, state_dir));
    return std::optional<base::ConfinedDir>(std::move(held));
  }
  return fail(std::string(kStateOutside));
}

// Callers have three outcomes to tell apart: an error, a null pointer when there is no state to
// open, and an open store. The null must be tested before use; it lets a read say "nothing here"
// without creating a folder.
base::Result<std::unique_ptr<store>> Manager::stateStore(std::string_view state_dir, std::string_view workspace,
                                                         bool makes_runs) const {
  if (!state_dir.starts_with("/")) return fail("absolute state_dir required");
  MOLVEK_ASSIGN_OR_RETURN(std::optional<base::ConfinedDir> folder, checkStateDir(state_dir, workspace, makes_runs));
  if (!folder) return std::unique_ptr<store>();
  // The store is opened from the folder held open by the checks and not from the path, so it
  // cannot end up in a folder other than the one judged.
  return openStore(*folder, makes_runs);
}

// Only the placement of the folder is judged here. A missing or relative state_dir passes as
// success, and run_id is not looked at, so this does not replace runDir. Nothing is created, as
// makes_runs is false.
base::Status Manager::checkScope(const Value& params) const {
  const Value& sd = get(params, "state_dir");
  if (!sd.isString() || !sd.string().starts_with("/")) return {};
  MOLVEK_RETURN_IF_ERROR(checkStateDir(sd.string(), "", false));
  return {};
}

// runDir goes first, so a malformed state_dir or run_id is refused before the disk is touched.
// Success may still carry a null st, which each caller has to test.
base::Result<scopedRun> Manager::scopedRunStore(const Value& params) const {
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, runDir(params));
  MOLVEK_ASSIGN_OR_RETURN(auto st, stateStore(str(get(params, "state_dir")), "", false));
  return scopedRun{std::move(dir), std::move(st)};
}

// The result always ends in the run id, and other methods rely on that when they take it back with
// base::Base(dir). The UUID check also keeps slashes and dots out of the joined path. For
// "/d/flow/" and a UUID the doubled slash is cleaned away.
base::Result<std::string> runDir(const Value& params) {
  const Value& sd = get(params, "state_dir");
  const Value& rid = get(params, "run_id");
  if (!sd.isString()) return fail("state_dir required");
  if (!rid.isString()) return fail("run_id required");
  if (!sd.string().starts_with("/") || !validUUID(rid.string())) {
    return fail("absolute state_dir and UUID run_id required");
  }
  return base::Clean(sd.string() + "/" + rid.string());
}

// active_ is looked up by this text, so every place that registers or stops a run must build its
// key here. It uses the key of the store and not the state_dir text of the request.
std::string canonicalRunKey(const store& st, std::string_view run_id) {
  return st.key() + "/" + std::string(run_id);
}

// With fresh an existing folder is an error; without it the folder is taken over after the same
// checks. The caller receives the folder held open and owns the descriptor.
base::Result<base::ConfinedDir> ownFolderIn(const base::ConfinedDir& parent, std::string_view name,
                                            std::string_view what, bool fresh) {
  const std::string n(name);
  if (::mkdirat(parent.Fd(), n.c_str(), 0700) != 0 && (fresh || errno != EEXIST)) return fail(ioErrno(errno));
  auto opened = parent.OpenFileNoLinks(n, O_RDONLY | O_DIRECTORY);
  if (!opened) {
    const int err = base::ErrnoOf(opened.error());
    // O_DIRECTORY makes a plain file fail with ENOTDIR, and a link met by the open gives ELOOP.
    // Those two get a message with the folder's role, other errors keep their system text.
    if (err == ELOOP || err == ENOTDIR) return fail(base::Sprintf("%s is a link or not a folder", what));
    return fail(ioErrno(err));
  }
  struct stat info {};
  if (::fstat(opened->Fd(), &info) != 0) return fail(ioErrno(errno));
  if (info.st_uid != ::geteuid()) return fail(base::Sprintf("%s belongs to another user", what));
  // The mode given to mkdirat is cut by the umask and does not touch a folder that was there
  // before, so it is set again. This comes after the owner check and on the descriptor, so it
  // applies to the folder just judged.
  if (::fchmod(opened->Fd(), 0700) != 0) return fail(ioErrno(errno));
  // Release hands the descriptor over to the ConfinedDir; otherwise opened would close it on
  // return.
  return base::ConfinedDir(opened->Release(), base::Join(parent.Name(), n));
}

// Makes or checks the folder and drops the handle at once; callers only learn whether it is fit
// for use.
base::Status ownRunFolder(store& st, std::string_view run_id, bool fresh) {
  MOLVEK_RETURN_IF_ERROR(ownFolderIn(st.folder(), run_id, "workflow run folder", fresh));
  return {};
}

protocol::Response Manager::Handle(const base::Context& ctx, EventSink* sink, const protocol::Request& req) {
  Value params;
  bool has_params = false;
  if (!req.Params.empty()) {
    // Parameters that do not parse are treated as absent: params stays null and has_params false,
    // and the method refuses them in its own words.
    if (auto v = parseValue(req.Params.view())) {
      params = std::move(*v);
      has_params = true;
    }
  }
  // Refusals count as bad parameters unless dispatch changes the code, so a new branch must mark
  // its store and host failures itself.
  std::int64_t code = protocol::ErrInvalidParams;
  auto out = dispatch(ctx, sink, req, params, has_params, code);
  if (!out) return protocol::ErrorResponse(req.ID, code, out.error().Message());
  protocol::Response r;
  r.ID = req.ID;
  r.Result = base::RawJSON(toJSON(*out));
  return r;
}

base::Result<Value> Manager::dispatch(const base::Context& ctx, EventSink* sink, const protocol::Request& req,
                                      const Value& params, bool has_params, std::int64_t& code) {
  const std::string& m = req.Method;
  const std::string owner = req.ID.value_or("");
  // Wraps a result so that a failure is reported as an internal error; a success passes through
  // and leaves code alone.
  auto internal = [&](auto r) {
    if (!r) code = protocol::ErrInternal;
    return r;
  };
  if (m == "workflow.capabilities") return parseValue(kCapabilities);
  const std::string principal = principalOf(ctx);
  if (m == "workflow.list") {
    const Value& sd = get(params, "state_dir");
    if (!sd.isString() || !sd.string().starts_with("/")) return fail("absolute state_dir required");
    return internal(listViews(sd.string(), principal));
  }
  if (m == "workflow.get") {
    MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(params));
    if (!run.st) return fail(std::string(kRunNotFound));
    MOLVEK_ASSIGN_OR_RETURN(Value view, readView(*run.st, run.dir));
    // The view is already read but leaves only after this check; for another principal the answer
    // is the not found text.
    MOLVEK_RETURN_IF_ERROR(ownedBy(*run.st, run.dir, principal));
    return view;
  }
  if (m == "workflow.validate" || m == "workflow.prepare") {
    // Both callbacks have the same shape and share one branch. An unset one is answered as an
    // error, because calling an empty function would throw.
    auto& fn = m == "workflow.validate" ? validate_fn : prepare_fn;
    if (!fn) return fail("workflow script checker unavailable");
    return fn(ctx, params);
  }
  if (m == "workflow.execute") {
    if (!has_params || !caller_) return fail("invalid workflow parameters or unavailable host adapter");
    auto p = parseExecParams(params);
    if (!p) return fail("invalid workflow parameters or unavailable host adapter");
    return internal(execute(ctx, owner, *p, sink));
  }
  if (m == "workflow.cancel") {
    // Called only for its verdict, so that a malformed scope gets this one message in place of
    // runDir's own.
    if (!runDir(params)) return fail("invalid workflow scope");
    MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(params));
    // No journal there: no run to stop, and nothing is made to say so.
    if (!run.st) return Value(false);
    MOLVEK_RETURN_IF_ERROR(ownedBy(*run.st, run.dir, principal));
    const Value& reason = get(params, "reason");
    const bool start_timeout = reason.isString() && reason.string() == "start_timeout";
    // A run active in this process is stopped through its context. Only when none is registered
    // under the key does the request go on to the store, where a draft may be cancelled.
    if (requestStop(canonicalRunKey(*run.st, base::Base(run.dir)), start_timeout ? "interrupted" : "")) return Value(true);
    MOLVEK_ASSIGN_OR_RETURN(bool done, internal(cancelDraft(*run.st, params)));
    return Value(done);
  }
  if (m == "workflow.permission" || m == "workflow.effects" || m == "workflow.effects.resolve") {
    MOLVEK_ASSIGN_OR_RETURN(scopedRun run, internal(scopedRunStore(params)));
    if (!run.st) return internal(base::Result<Value>(fail(std::string(kRunNotFound))));
    MOLVEK_RETURN_IF_ERROR(runOwnedBy(run, principal));
    if (m == "workflow.permission") return internal(storeAction(run, "permission", params));
    if (m == "workflow.effects") return internal(uncertainEffects(run));
    return internal(resolveEffect(run, params));
  }
  if (m == "workflow.flowback.drive") {
    // Starts out as a failure, so missing parameters or a missing caller end in the same refusal
    // as parameters that do not parse.
    base::Result<flowbackParams> p = fail("");
    if (has_params && caller_) p = parseFlowbackParams(params);
    if (!p) return fail("invalid flowback parameters or unavailable host adapter");
    // Must stay above the change of code: a bad state_dir is the caller's error, while what
    // follows is reported as internal.
    MOLVEK_RETURN_IF_ERROR(checkScope(params));
    code = protocol::ErrInternal;
    if (!flowback_fn) return fail("workflow flowback unavailable");
    MOLVEK_RETURN_IF_ERROR(flowback_fn(ctx, owner, *p, sink));
    return Value();
  }
  if (m.starts_with(kOutboxPrefix)) {
    const std::string action = m.substr(kOutboxPrefix.size());
    // Only these names are passed on. Without the list, a client could reach any store operation,
    // such as cancel_draft, by putting the outbox prefix before its name.
    if (action == "claim" || action == "heartbeat" || action == "receipt" || action == "dispatch") {
      MOLVEK_ASSIGN_OR_RETURN(scopedRun run, internal(scopedRunStore(params)));
      if (!run.st) return internal(base::Result<Value>(fail(std::string(kRunNotFound))));
      return internal(storeAction(run, action, params));
    }
  }
  return fail("unknown workflow method");
}

// An empty owner is sent as a null id and not as an empty string. A missing sink or a failed send
// is ignored, so event delivery cannot fail the run.
void sendEventLine(EventSink* sink, std::string_view owner, std::string_view event, const Value& data) {
  if (!sink) return;
  Value line(Object{});
  set(line, "data", clone(data));
  set(line, "event", event);
  set(line, "id", owner.empty() ? Value() : Value(owner));
  (void)sink->SendRawEventLine(toJSON(line));
}

// The look-up and the insertion share one lock, so of two starts with the same key exactly one
// succeeds. The entry stays until releaseRun, and until then each further start is refused.
base::Status Manager::registerRun(const std::string& key, base::CancelFunc cancel, base::Context ctx) {
  std::lock_guard lock(mu_);
  if (active_.contains(key)) return fail("workflow already active");
  active_.emplace(key, activeRun{std::move(ctx), std::move(cancel), ""});
  return {};
}

// Removes the stop reason along with the entry, so decidedStopReason has to be asked before this.
// An unknown key is no error.
void Manager::releaseRun(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
}

// True means that the run is registered here, not that this call stopped it. The first stop
// decides the reason; a later one finds the context cancelled and leaves it as it is.
bool Manager::requestStop(const std::string& key, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  if (it == active_.end()) return false;
  if (!it->second.ctx.Cancelled()) {
    // The reason is stored before cancel and under the same lock, so code woken by the
    // cancellation that asks decidedStopReason sees it.
    it->second.stopReason = std::string(reason);
    it->second.cancel();
  }
  return true;
}

std::string Manager::decidedStopReason(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = active_.find(key);
  // An empty reason and an unknown key both read as "user", which is why callers pass "" for an
  // ordinary stop.
  if (it == active_.end() || it->second.stopReason.empty()) return "user";
  return it->second.stopReason;
}

// Reading can change the store: a run that says "running" while its lock is free is saved as
// interrupted first, and the view returned is the one after that change.
base::Result<Value> Manager::readView(store& st, const std::string& dir) {
  const std::string run_id = base::Base(dir);
  Value id(Object{});
  set(id, "run_id", run_id);
  MOLVEK_ASSIGN_OR_RETURN(Value view, st.call("view", id));
  if (view.isNull()) return fail(std::string(kRunNotFound));
  if (str(get(view, "status")) == "running" && get(view, "status").isString()) {
    MOLVEK_ASSIGN_OR_RETURN(base::File lf, openRunLock(st, run_id, false));
    // Getting the lock shows that no worker holds the run. lf lives to the end of this block, so
    // the lock is still held while interrupt_view runs. If it is not obtained, the run is alive
    // and its view stays as read.
    if (lockfile::TryLockExclusive(lf)) {
      // Nobody owns the run. The store changes it only while it still says "running", in the
      // transaction that saves it: a run that settled meanwhile keeps its status.
      MOLVEK_ASSIGN_OR_RETURN(view, st.call("interrupt_view", id));
    }
  }
  // Outbox and permissions are read after the possible interruption, so they match the status in
  // the view.
  MOLVEK_ASSIGN_OR_RETURN(Value flow, st.call("outbox", id));
  set(view, "flowBack", std::move(flow));
  MOLVEK_ASSIGN_OR_RETURN(Value perms, st.call("permissions", id));
  set(view, "pendingPermissions", std::move(perms));
  if (str(get(view, "status")) == "errored") {
    if (auto offer = deliveryDescribe(st, dir)) set(view, "deliveryRecovery", std::move(*offer));
  }
  return view;
}

base::Status Manager::ownedBy(store& st, const std::string& dir, std::string_view principal) {
  auto binding = st.call("binding", obj({{"run_id", Value(base::Base(dir))}}));
  if (!binding) return {};  // the operation meets the same failure and names it
  // A run with no principal recorded, or an empty one, is open to every caller; otherwise the name
  // must match exactly.
  const Value& owner = get(get(*binding, "config"), "principal");
  if (owner.isString() && !owner.string().empty() && owner.string() != principal) return fail(std::string(kRunNotFound));
  return {};
}

base::Status Manager::runOwnedBy(scopedRun& run, std::string_view principal) {
  // The view is thrown away, but reading it first has already marked a dead run as interrupted
  // before the operation looks at it.
  if (auto view = readView(*run.st, run.dir); !view) return {};  // the operation refuses it with its own words
  return ownedBy(*run.st, run.dir, principal);
}

base::Result<Value> Manager::listViews(const std::string& state_dir, std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(auto st, stateStore(state_dir, "", false));
  // No state folder, or none with a journal: an empty store, and nothing is made.
  if (!st) return Value(Array{});
  MOLVEK_ASSIGN_OR_RETURN(Value list, st->call("list", Value(Object{})));
  Array out;
  if (list.isArray()) {
    out.reserve(list.array().size());
    for (const Value& v : list.array()) {
      const Value& rid = get(v, "runId");
      // An entry without a text id fails the whole list, as does a view that cannot be read below;
      // only runs of other principals are left out silently.
      if (!rid.isString()) return fail("invalid workflow run");
      const std::string dir = base::Clean(state_dir + "/" + rid.string());
      // Checked before readView, so listing does not read or change the runs of somebody else.
      if (!ownedBy(*st, dir, principal)) continue;
      MOLVEK_ASSIGN_OR_RETURN(Value view, readView(*st, dir));
      out.push_back(std::move(view));
    }
  }
  return Value(std::move(out));
}

// Only a permission request with status "pending" needs a running run, judged by readView so that
// a dead one no longer counts. Other statuses and the outbox actions go straight to the store.
base::Result<Value> Manager::storeAction(scopedRun& run, std::string_view action, const Value& params) {
  if (action == "permission" && str(get(params, "status")) == "pending" && get(params, "status").isString()) {
    MOLVEK_ASSIGN_OR_RETURN(Value view, readView(*run.st, run.dir));
    if (str(get(view, "status")) != "running") return fail("WORKFLOW_PERMISSION_STALE");
  }
  return run.st->call(action, params);
}

base::Result<bool> Manager::cancelDraft(store& st, const Value& params) {
  const Value& reason = get(params, "reason");
  // "start_timeout" is stored as "interrupted", "superseded" as itself, and anything else, also a
  // missing or non-text reason, as "user".
  std::string stop = "user";
  if (reason.isString() && reason.string() == "start_timeout") stop = "interrupted";
  if (reason.isString() && reason.string() == "superseded") stop = "superseded";
  Value data(Object{});
  set(data, "run_id", clone(get(params, "run_id")));
  set(data, "reason", stop);
  // One transaction reads and changes the draft, so a draft that an execute started meanwhile
  // is left running.
  MOLVEK_ASSIGN_OR_RETURN(Value done, st.call("cancel_draft", data));
  // An answer that is not a boolean counts as "nothing cancelled".
  return done.isBool() && done.asBool();
}

base::Result<Value> Manager::uncertainEffects(scopedRun& run) {
  // The view is not used; reading it settles a dead run first and gives the error for a run that
  // does not exist.
  if (auto view = readView(*run.st, run.dir); !view) return std::unexpected(view.error());
  return run.st->call("uncertain_effects", obj({{"run_id", Value(base::Base(run.dir))}}));
}

base::Result<Value> Manager::resolveEffect(scopedRun& run, const Value& params) {
  // A dead run is marked stopped first; a live one, here or in another runtime, is left alone,
  // and the lock keeps any worker from starting it until the decision is stored.
  MOLVEK_ASSIGN_OR_RETURN(Value view, readView(*run.st, run.dir));
  const std::string key = canonicalRunKey(*run.st, base::Base(run.dir));
  {
    // mu_ covers only the look-up and is free again before the store is called, so a slow store
    // does not hold up starts and stops.
    std::lock_guard lock(mu_);
    if (active_.contains(key)) return fail("workflow already active");
  }
  // readView would have changed the status of a dead run, so "running" here means that a worker
  // still holds its lock.
  if (isText(get(view, "status"), "running")) return fail("workflow already active");
  MOLVEK_ASSIGN_OR_RETURN(base::File lock,
                          lockRun(base::Background(), *run.st, base::Base(run.dir), std::chrono::milliseconds(0)));
  // lock is a named local and lives through this return, so the decision is stored before any
  // worker can take the run.
  return run.st->call("resolve_effect", obj({{"run_id", Value(base::Base(run.dir))},
                                             {"effect_id", clone(get(params, "effect_id"))},
                                             {"decision", clone(get(params, "decision"))}}));
}

base::Result<Value> Manager::hostJSON(const base::Context& ctx, std::string_view owner, std::string_view tool,
                                      const Value& value) {
  if (!caller_) return fail("host RPC broker unavailable");
  HostAnswer a = caller_->CallHostTool(ctx, owner, tool, toJSON(value));
  // A host tool's own error text becomes the error here; only a successful answer is parsed as
  // JSON.
  if (a.is_error) return fail(a.text);
  auto v = parseValue(a.text);
  if (!v) return fail("invalid host adapter response: " + v.error().Message());
  return v;
}

// A buffer of zero or less becomes 128. The subscription stays in subs_ until the returned
// function is called; calling it again finds no entry and does nothing.
std::pair<EventQueue, std::function<void()>> Manager::SubscribeEvents(int buffer) {
  auto sub = std::make_shared<eventSub>();
  sub->ch = std::make_shared<base::Chan<Event>>(buffer > 0 ? static_cast<std::size_t>(buffer) : 128);
  std::uint64_t id = 0;
  {
    std::unique_lock lock(subs_mu_);
    id = ++next_sub_;
    subs_.emplace(id, sub);
  }
  // A weak pointer keeps a forgotten unsubscribe function from holding the manager alive; keep
  // pins the manager for the length of one call.
  std::weak_ptr<Manager> self = weak_from_this();
  Manager* raw = this;
  auto unsubscribe = [self, raw, id] {
    std::shared_ptr<Manager> keep = self.lock();
    Manager* m = keep ? keep.get() : raw;
    std::shared_ptr<eventSub> s;
    {
      std::unique_lock lock(m->subs_mu_);
      auto it = m->subs_.find(id);
      if (it == m->subs_.end()) return;
      s = it->second;
      m->subs_.erase(it);
    }
    // subs_mu_ is already released, so the two locks are not held together. Taking s->mu
    // exclusively waits for publishers that hold it shared, so the channel is not closed between
    // their test of closed and their send.
    std::unique_lock lock(s->mu);
    if (!s->closed) {
      s->closed = true;
      s->ch->Close();
    }
  };
  return {sub->ch, unsubscribe};
}

void Manager::publishEvent(std::string_view name, const Value& value) {
  Event ev{std::string(name), toJSON(value)};
  // The list is copied under the lock and the events are sent without it, so publishing does not
  // block a subscribe. The shared pointers keep a subscriber alive that is removed meanwhile, and
  // its closed flag then skips it.
  std::vector<std::shared_ptr<eventSub>> subs;
  {
    std::shared_lock lock(subs_mu_);
    subs.reserve(subs_.size());
    for (auto& [_, s] : subs_) subs.push_back(s);
  }
  for (auto& s : subs) {
    std::shared_lock lock(s->mu);
    // The result is ignored on purpose of not waiting: a subscriber whose buffer is full misses
    // this event, and the others still get it.
    if (!s->closed) (void)s->ch->TrySend(ev);
  }
}

// Works on a clone, so the view passed in keeps its real status. A flowBack of status "claimed" is
// shown as "pending", other statuses stay, and a null flowBack is removed altogether. A value that
// is not an object comes back unchanged.
Value Manager::DecorateViewForUI(const Value& view) {
  Value copy = clone(view);
  if (!copy.isObject()) return view;
  auto it = copy.object().find("flowBack");
  if (it != copy.object().end() && !it->second.isNull()) {
    if (it->second.isObject() && str(get(it->second, "status")) == "claimed") set(it->second, "status", "pending");
    return copy;
  }
  del(copy, {"flowBack"});
  return copy;
}

base::Result<std::string> Manager::ListViewsHTTP(std::string_view state_dir, bool decorate,
                                                 std::string_view principal) {
  const std::string sd(base::TrimSpace(state_dir));
  if (!sd.starts_with("/")) return fail("absolute state_dir required");
  MOLVEK_ASSIGN_OR_RETURN(Value list, listViews(sd, principal));
  if (decorate) {
    // listViews answers an array in every successful case, also for a missing store, so array() is
    // valid here.
    for (Value& v : list.array()) v = DecorateViewForUI(v);
  }
  return toJSON(list);
}

namespace {
// Builds the same object a protocol request would carry, so the HTTP calls pass through the same
// checks in scopedRunStore. Surrounding blanks are trimmed here and not there.
Value scopeParams(std::string_view state_dir, std::string_view run_id) {
  Value p(Object{});
  set(p, "state_dir", std::string(base::TrimSpace(state_dir)));
  set(p, "run_id", std::string(base::TrimSpace(run_id)));
  return p;
}
}  // namespace

base::Result<std::string> Manager::GetViewHTTP(std::string_view state_dir, std::string_view run_id, bool decorate,
                                               std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(scopeParams(state_dir, run_id)));
  if (!run.st) return fail(std::string(kRunNotFound));
  MOLVEK_ASSIGN_OR_RETURN(Value view, readView(*run.st, run.dir));
  MOLVEK_RETURN_IF_ERROR(ownedBy(*run.st, run.dir, principal));
  return toJSON(decorate ? DecorateViewForUI(view) : view);
}

// Follows the order of workflow.cancel: no journal, then ownership, then a live run here, then a
// draft in the store. The texts "true" and "false" are themselves valid JSON, like the other
// answers.
base::Result<std::string> Manager::CancelHTTP(std::string_view state_dir, std::string_view run_id,
                                              std::string_view reason, std::string_view principal) {
  Value p = scopeParams(state_dir, run_id);
  const std::string r(base::TrimSpace(reason));
  // An empty reason is left out of the parameters, and cancelDraft then falls back to "user".
  if (!r.empty()) set(p, "reason", r);
  MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(p));
  if (!run.st) return std::string("false");
  MOLVEK_RETURN_IF_ERROR(ownedBy(*run.st, run.dir, principal));
  if (requestStop(canonicalRunKey(*run.st, base::Base(run.dir)), r == "start_timeout" ? "interrupted" : "")) return std::string("true");
  MOLVEK_ASSIGN_OR_RETURN(bool done, cancelDraft(*run.st, p));
  return std::string(done ? "true" : "false");
}

base::Result<std::string> Manager::PermissionHTTP(std::string_view body, std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(Value p, parseValue(body));
  MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(p));
  if (!run.st) return fail(std::string(kRunNotFound));
  // A run that cannot be read passes this check and is left to the operation below to refuse.
  MOLVEK_RETURN_IF_ERROR(runOwnedBy(run, principal));
  MOLVEK_ASSIGN_OR_RETURN(Value out, storeAction(run, "permission", p));
  return toJSON(out);
}

base::Result<std::string> Manager::EffectsHTTP(std::string_view state_dir, std::string_view run_id,
                                               std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(scopeParams(state_dir, run_id)));
  if (!run.st) return fail(std::string(kRunNotFound));
  MOLVEK_RETURN_IF_ERROR(runOwnedBy(run, principal));
  MOLVEK_ASSIGN_OR_RETURN(Value out, uncertainEffects(run));
  return toJSON(out);
}

base::Result<std::string> Manager::ResolveEffectHTTP(std::string_view body, std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(Value p, parseValue(body));
  MOLVEK_ASSIGN_OR_RETURN(scopedRun run, scopedRunStore(p));
  if (!run.st) return fail(std::string(kRunNotFound));
  // Ownership is settled before resolveEffect takes the run's lock, so another principal's request
  // does not hold up the run.
  MOLVEK_RETURN_IF_ERROR(runOwnedBy(run, principal));
  MOLVEK_ASSIGN_OR_RETURN(Value out, resolveEffect(run, p));
  return toJSON(out);
}

base::Result<std::string> Manager::ValidateHTTP(const base::Context& ctx, std::string_view body) {
  MOLVEK_ASSIGN_OR_RETURN(Value p, parseValue(body));
  // The body is parsed first, so malformed JSON is reported as such even when no checker is set.
  if (!validate_fn) return fail("workflow script checker unavailable");
  MOLVEK_ASSIGN_OR_RETURN(Value out, validate_fn(ctx, p));
  return toJSON(out);
}

base::Result<std::string> Manager::PrepareHTTP(const base::Context& ctx, std::string_view body) {
  MOLVEK_ASSIGN_OR_RETURN(Value p, parseValue(body));
  if (!prepare_fn) return fail("workflow script checker unavailable");
  MOLVEK_ASSIGN_OR_RETURN(Value out, prepare_fn(ctx, p));
  // Only a result with a view is announced; a prepare that answers without one still returns its
  // result but publishes nothing.
  if (has(out, "view")) {
    Value ev(Object{});
    set(ev, "view", clone(get(out, "view")));
    Value type(Object{});
    set(type, "type", "draft-prepared");
    set(ev, "event", std::move(type));
    // Subscribers get {"view": ..., "event": {"type": "draft-prepared"}} under the name
    // "workflow.event". The view is a clone, so out is still whole for the answer below.
    publishEvent("workflow.event", ev);
  }
  return toJSON(out);
}

}  // namespace molvek::workflow
