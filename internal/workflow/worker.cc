// The worker process of one run: its command and environment, the line protocol's readers and
// writer, the receiving loop that routes journal requests and operations, and execute, which
// checks, launches, tears down and settles a run.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/launch.h"
#include "internal/base/model_reach.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/task_group.h"
#include "internal/lockfile/lockfile.h"
#include "internal/workflow/programs.h"
#include "internal/workflow/projection.h"
#include "internal/workflow/run.h"
#include "internal/workflow/store.h"

extern char** environ;

namespace molvek::workflow {
namespace {

constexpr std::size_t kLineCap = 4194304;
constexpr std::size_t kStderrCap = 16384;
constexpr std::size_t kMaxScript = 262144;
constexpr std::string_view kWorkerExited = "workflow worker exited before settlement";

std::unexpected<base::Error> fail(std::string text) { return base::Unexpected(std::move(text)); }


}  // namespace

void readStdout(const base::Context& ctx, base::PipeReader* out, base::Chan<lineResult>& lines) {
  std::string pending;
  std::vector<char> buf(64 * 1024);
  auto offer = [&](lineResult r) { return !ctx.Cancelled() && lines.Send(ctx, std::move(r)).has_value(); };
  while (true) {
    auto n = out->Read(ctx, buf);
    if (!n || *n == 0) {
      lineResult r;
      r.line = std::move(pending);
      if (n) {
        r.eof = true;
      } else {
        r.err = n.error();
      }
      (void)offer(std::move(r));
      break;
    }
    std::string_view chunk(buf.data(), *n);
    bool stop = false;
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      pending.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      // A line that outgrows the cap (its line ending not counted) is not buffered further.
      std::size_t body = pending.size();
      while (body > 0 && (pending[body - 1] == '\n' || pending[body - 1] == '\r')) --body;
      if (body > kLineCap) {
        lineResult r;
        r.cap = true;
        (void)offer(std::move(r));
        stop = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      lineResult r;
      r.line = std::move(pending);
      pending.clear();
      if (!offer(std::move(r))) {
        stop = true;
        break;
      }
    }
    if (stop) break;
  }
  lines.Close();
}

namespace {

// Collects the first lines of standard error (about 16 KiB) and drops the rest.
void collectStderr(const base::Context& ctx, base::PipeReader* err, base::Chan<std::string>& out) {
  std::string text;
  std::string line;
  std::vector<char> buf(4096);
  auto flush = [&] {
    if (text.size() < kStderrCap) {
      stripLine(line);
      text += line;
      text += "\n";
    }
    line.clear();
  };
  while (true) {
    auto n = err->Read(ctx, buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (text.size() < kStderrCap && line.size() < kStderrCap) line.append(chunk);
        break;
      }
      if (text.size() < kStderrCap && line.size() < kStderrCap) line.append(chunk.substr(0, nl));
      flush();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty()) flush();
  (void)out.TrySend(std::move(text));
}

bool nonNegativeInt(const Value& v, std::uint64_t& out) {
  if (!v.isNumber()) return false;
  const std::string& t = v.numberText();
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  return asU64(v, out);
}

Value eventPayload(const Value& type, const Value& view) {
  Value ev(Object{});
  set(ev, "event", obj({{"type", type}}));
  set(ev, "view", clone(view));
  return ev;
}



bool isPublishing(const Value& ops) {
  if (!ops.isArray()) return false;
  for (const Value& op : ops.array()) {
    const Value& args = get(op, "args");
    const std::string method = str(get(op, "method"));
    const Value& a0 = args.isArray() && !args.array().empty() ? args.array()[0] : nullValue();
    const Value& a1 = args.isArray() && args.array().size() > 1 ? args.array()[1] : nullValue();
    if (method == "updateRunStatus" && isText(a1, "completed")) return true;
    if (method == "putNode" && a0.isObject() && isText(get(a0, "kind"), "artifact") &&
        isText(get(a0, "status"), "completed")) {
      return true;
    }
  }
  return false;
}

}  // namespace

void stripLine(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

base::Result<workerScriptFile> sealedWorkerScript() {
  const int fd = ::memfd_create("worker.cjs", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(ioErrno(errno));
  workerScriptFile out{base::File(fd, "worker.cjs"), base::Sprintf("/proc/%d/fd/%d", ::getpid(), fd)};
  if (auto w = out.file.WriteAll(workerScript()); !w) return fail(ioErr(w.error()));
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return fail(ioErrno(errno));
  return out;
}

std::vector<std::string> workerEnvironment(const std::vector<std::string>& host_env) {
  std::vector<std::string> out;
  for (const std::string& kv : host_env) {
    const std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    if (key == "PATH" || key == "HOME" || key == "TMPDIR" || key == "LANG" || key == "TZ" || key.starts_with("LC_")) {
      out.push_back(kv);
    }
  }
  out.emplace_back("ELECTRON_RUN_AS_NODE=1");
  return out;
}

workerCmd workerCommand(std::string_view runtime, std::string_view entry, std::string_view cwd) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  workerCmd c;
  c.program = std::string(runtime);
  // The script's name is a descriptor's, taken as it stands: its link leads to no file.
  c.argv = {std::string(runtime), "--preserve-symlinks-main", std::string(entry)};
  c.env = workerEnvironment(env);
  c.dir = std::string(cwd);
  return c;
}

base::Result<base::Process> spawnWorker(const workerCmd& c, base::Stdio std_err) {
  base::SpawnOptions so;
  so.argv = c.argv;
  so.env = c.env;
  so.dir = c.dir;
  // The runtime, found by name or named, and whatever it looks up run from folders no other
  // user could have put a program in and the model cannot write.
  std::string search_path;
  for (std::string& kv : *so.env) {
    if (kv.starts_with("PATH=")) kv = "PATH=" + (search_path = base::TrustedSearchPath(std::string_view(kv).substr(5)));
  }
  MOLVEK_ASSIGN_OR_RETURN(base::Program runtime, base::Program::Find(c.program, search_path, c.dir));
  so.std_in = base::Stdio::Pipe();
  so.std_out = base::Stdio::Pipe();
  so.std_err = std::move(std_err);
  so.reap_descendants = true;
  // This program's own worker script on the runtime the request names: it reads the run's
  // folder as data and runs nothing of it (its commands run in the sandbox), so it sees it.
  MOLVEK_ASSIGN_OR_RETURN(base::Launched l,
                          base::Launch(runtime, base::Place::HostSeeingReach(base::HostReason::kOwnProgram), std::move(so)));
  return std::move(l.process);
}

base::Status workerRPC::send(const Value& v) {
  std::lock_guard lock(mu_);
  if (broken_) return fail("channel closed");
  std::string line = toJSON(v);
  line += "\n";
  if (auto w = stdin_->Write(io_, line); !w) {
    broken_ = true;
    return fail(ioErr(w.error()));
  }
  return {};
}

base::Result<Value> workerRPC::submit(const base::Context& ctx, const Value& instance, const Value& value) {
  const std::string id = "submit-" + newUUID();
  auto ch = std::make_shared<base::Chan<Value>>(1);
  {
    std::lock_guard lock(mu_);
    pending_.emplace(id, ch);
  }
  Value data = obj({{"instance", instance}, {"value", value}});
  Value msg(Object{});
  set(msg, "data", std::move(data));
  set(msg, "id", id);
  set(msg, "op", "submit");
  if (auto st = send(msg); !st) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return std::unexpected(st.error());
  }
  auto got = ch->Recv(ctx);
  if (got) return std::move(*got);
  std::lock_guard lock(mu_);
  pending_.erase(id);
  return fail("workflow cancelled");
}

void workerRPC::resolve(const std::string& id, Value v) {
  std::shared_ptr<base::Chan<Value>> ch;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    ch = it->second;
    pending_.erase(it);
  }
  (void)ch->TrySend(std::move(v));
}

void workerRPC::close() {
  std::lock_guard lock(mu_);
  broken_ = true;
  stdin_->Close();
}

std::size_t workerRPC::pendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

base::Result<Value> Manager::journal(const base::Context& ctx, std::string_view op, const execParams& p,
                                     const std::string& dir, store& st, const Value& data, projection& proj,
                                     Value& view) {
  if (op == "journal-events") return st.call("events", data);
  if (op == "journal-snapshot") return st.call("snapshot", obj({{"run_id", Value(p.RunID)}}));
  Value copy = clone(data);
  const Value& ops = get(copy, "ops");
  std::optional<base::File> guard;
  if (p.DeliveryFrom && isPublishing(ops)) {
    MOLVEK_ASSIGN_OR_RETURN(base::File g, deliveryGuard(ctx, st, dir));
    guard.emplace(std::move(g));
  }
  if (ops.isArray()) {
    for (const Value& o : ops.array()) {
      const std::string method = str(get(o, "method"));
      const Value& args = get(o, "args");
      const std::size_t n = args.isArray() ? args.array().size() : 0;
      if (method == "putNode") proj.observeNode(n > 0 ? args.array()[0] : nullValue());
      if (method == "appendEvent") proj.project(view, n > 1 ? args.array()[1] : nullValue());
    }
  }
  if (!copy.isObject()) copy = Value(Object{});
  set(copy, "view", clone(view));
  auto res = st.call("journal_commit", copy);
  if (!res) return res;
  // The in-memory view stays the stored one, so that announcing an event needs no read of the
  // store: the store counts the committed events, and a settlement changes the view there.
  std::uint64_t seq = 0;
  if (asU64(get(*res, "sequence"), seq)) set(view, "events", json64(seq + 1));
  if (isText(get(*res, {"event", "type"}), "run-settled")) {
    MOLVEK_ASSIGN_OR_RETURN(view, st.call("view", obj({{"run_id", Value(p.RunID)}})));
  }
  return res;
}

namespace {

constexpr std::size_t kPreviewActions = 64;
constexpr std::size_t kMaxSites = 100000;

std::unexpected<base::Error> refuse(std::string_view what) {
  return fail("WORKFLOW_SITE_REFUSED: the workflow worker asked for " + std::string(what) +
              ", which the checked script does not have");
}

// The types of the arguments a read operation takes, in order ('s' a text, 'n' a number), and
// how many of them must be given.
struct readArgs {
  std::string_view types;
  std::size_t required;
};
std::optional<readArgs> readArguments(std::string_view op) {
  if (op == "glob" || op == "read") return readArgs{"s", 1};
  if (op == "git-changed-files") return readArgs{"s", 0};
  if (op == "grep") return readArgs{"ss", 1};
  if (op == "git-diff") return readArgs{"ss", 0};
  if (op == "git-status") return readArgs{"", 0};
  if (op == "git-log") return readArgs{"n", 0};
  return std::nullopt;
}

bool readWorldShape(const Value& site, siteTable::site& out) {
  const Value& words = get(site, "words");
  const Value& open = get(site, "open");
  if (!words.isArray() || !(open.isNull() || open.isBool())) return false;
  out.open = open.isBool() && open.asBool();
  out.words = clone(words).array();
  if (out.op == "run") {
    const Value& program = get(site, "program");
    if (!program.isString()) return false;
    out.program = program.string();
    for (const Value& w : out.words) {
      if (!w.isString() && !w.isNull()) return false;
    }
    return true;
  }
  const auto shape = readArguments(out.op);
  if (!shape || out.open || out.words.size() > shape->types.size()) return false;
  for (const Value& w : out.words) {
    if (!w.isNull() && !w.isString() && !w.isNumber()) return false;
  }
  return true;
}

// A world request's arguments held to its site, by the rule the worker's supervisor holds them
// to: a command's words as many as its label shows (or more where it ends open), each literal
// word in its place, each word the run decides where its program, read as the table of known
// programs shows, takes plain data, and of its options nothing but its time limit; a read's
// arguments in place, one the run decides of the operation's type (left out only where it may
// be), and no git argument that starts with "-".
base::Status checkWorldShape(const siteTable::site& s, const Value& args, std::string_view site_id, std::string_view cwd) {
  auto refused = [&] { return refuse(base::Sprintf("arguments at site %q that its label does not show", site_id)); };
  if (!args.isArray()) return refused();
  const Array& a = args.array();
  if (s.op == "run") {
    if (a.empty() || a.size() > 3 || !a[0].isString() || a[0].string() != s.program) return refused();
    const Value& words = a.size() > 1 ? a[1] : nullValue();
    if (!words.isNull()) {
      if (!words.isArray()) return refused();
      const Array& w = words.array();
      if (w.size() < s.words.size() || (!s.open && w.size() != s.words.size())) return refused();
      std::vector<commandWord> read;
      read.reserve(w.size());
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (!w[i].isString()) return refused();
        const Value& shown = i < s.words.size() ? s.words[i] : nullValue();
        if (!shown.isNull() && !equal(w[i], shown)) return refused();
        read.push_back({w[i].string(), shown.isNull()});
      }
      const runFolder folder = runFolderAt(std::string(cwd));
      if (const auto r = readCommand(s.program, read, cwd.empty() ? nullptr : &folder)) {
        if (r->option) return fail("WORKFLOW_ARGUMENT_REFUSED: a command word decided at run time may not start with \"-\" (" + r->why + ")");
        return fail("WORKFLOW_ARGUMENT_REFUSED: a command word decided at run time stands where its program takes more than plain data: " + r->why);
      }
    } else if (!s.words.empty()) {
      return refused();
    }
    const Value& options = a.size() > 2 ? a[2] : nullValue();
    if (options.isNull()) return {};
    if (!options.isObject()) return refused();
    for (const auto& [k, v] : options.object()) {
      if (k != "timeoutMs" || !(v.isNull() || v.isNumber())) return refused();
    }
    return {};
  }
  const auto shape = readArguments(s.op);
  if (!shape || a.size() != s.words.size() || a.size() > shape->types.size()) return refused();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!s.words[i].isNull()) {
      if (!equal(a[i], s.words[i])) return refused();
    } else if (!(a[i].isNull() && i >= shape->required) && !(shape->types[i] == 's' ? a[i].isString() : a[i].isNumber())) {
      return refused();
    }
    // A git operation's words reach git's command line, where one that starts with "-" is an
    // option of git (`--output=<file>` writes anywhere).
    if (s.op.starts_with("git-") && a[i].isString() && a[i].string().starts_with("-")) {
      return fail("WORKFLOW_ARGUMENT_REFUSED: a git argument may not start with \"-\"");
    }
  }
  return {};
}

}  // namespace

base::Result<siteTable> readSiteTable(const Value& event) {
  const Value& sites = get(event, "sites");
  const Value& actions = get(get(event, "preview"), "actions");
  if (!sites.isObject() || !actions.isArray()) return fail("workflow route has no site table");
  if (sites.object().size() > kMaxSites) return fail("workflow site table too large");
  siteTable t;
  std::size_t listed = 0;
  for (const auto& [id, site] : sites.object()) {
    const std::string kind = str(get(site, "kind"));
    if (kind != "actor" && kind != "ask" && kind != "world" && kind != "artifact" && kind != "report") {
      return fail("workflow site table names an unknown kind");
    }
    const Value& op = get(site, "op");
    if ((kind == "world" || kind == "artifact") != op.isString()) return fail("workflow site table is malformed");
    if (kind == "ask" || kind == "world") ++listed;
    siteTable::site entry{kind, op.isString() ? op.string() : ""};
    if (kind == "world" && !readWorldShape(site, entry)) return fail("workflow site table is malformed");
    t.sites.emplace(id, std::move(entry));
  }
  // The preview lists every ask and world site: the table must be what it was made from, and
  // no site may lie past the list the reviewer saw.
  if (listed > kPreviewActions || actions.array().size() != listed) {
    return fail("workflow site table does not match its preview");
  }
  for (const Value& a : actions.array()) {
    auto it = t.sites.find(str(get(a, "id")));
    const std::string kind = str(get(a, "kind"));
    if (it == t.sites.end() || it->second.kind != (kind == "world-read" ? "world" : kind)) {
      return fail("workflow site table does not match its preview");
    }
  }
  return t;
}

base::Status checkSite(const siteTable& t, std::string_view op, const Value& data, std::string_view cwd) {
  const bool artifact = op == "artifact";
  const Value& id = artifact ? get(data, "siteId") : get(get(data, "instance"), "siteId");
  const std::string site_id = id.isString() ? takeChars(id.string(), 80) : "";
  auto it = id.isString() ? t.sites.find(id.string()) : t.sites.end();
  const std::string kind = op == "ask" ? "ask" : op == "world" ? "world" : artifact ? "artifact" : "";
  if (kind.empty()) return refuse(base::Sprintf("the operation %q", takeChars(op, 40)));
  if (it == t.sites.end() || it->second.kind != kind) {
    return refuse(base::Sprintf("%s at site %q", kind, site_id));
  }
  if (kind == "ask") return {};
  const Value& wanted = get(data, "op");
  const bool preset = it->second.op == "chart" || it->second.op == "table" || it->second.op == "metrics" ||
                      it->second.op == "board";
  if (!wanted.isString() || wanted.string() != it->second.op || preset) {
    return refuse(base::Sprintf("operation %q at site %q", takeChars(str(wanted), 40), site_id));
  }
  if (kind == "world") return checkWorldShape(it->second, get(data, "args"), site_id, cwd);
  return {};
}

namespace {

// A command word the run decides that names a device, a FIFO or a socket would have its program
// read without end: a word that names anything there must name a regular file or a folder.
base::Status checkDataWords(const siteTable& t, const Value& data, std::string_view cwd) {
  auto it = t.sites.find(str(get(get(data, "instance"), "siteId")));
  const Value& args = get(data, "args");
  const Value& argv = args.isArray() && args.array().size() > 1 ? args.array()[1] : nullValue();
  if (it == t.sites.end() || !argv.isArray()) return {};
  const Array& w = argv.array();
  for (std::size_t i = 0; i < w.size(); ++i) {
    if ((i < it->second.words.size() && !it->second.words[i].isNull()) || !w[i].isString()) continue;
    const std::string& text = w[i].string();
    const std::string path = text.starts_with("/") ? text : std::string(cwd) + "/" + text;
    struct stat st {};
    if (text.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    return fail("WORKFLOW_ARGUMENT_REFUSED: a command word decided at run time names what is not a regular file or a folder");
  }
  // What a list among them names (sha256sum -c) is held to the same rule.
  const Value& program = args.array()[0];
  std::vector<std::string> texts;
  for (const Value& v : w) texts.push_back(v.isString() ? v.string() : std::string());
  if (program.isString()) {
    if (auto why = listedFileRefusal(program.string(), texts, cwd)) return fail(*why);
  }
  return {};
}

}  // namespace

base::Result<Value> Manager::workerOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                             const std::string& dir, actorRun& actors, const siteTable& sites,
                                             std::string_view op, const Value& data) {
  MOLVEK_RETURN_IF_ERROR(checkSite(sites, op, data, p.Cwd));
  if (op == "world" && isText(get(data, "op"), "run")) MOLVEK_RETURN_IF_ERROR(checkDataWords(sites, data, p.Cwd));
  const bool recovery = p.DeliveryFrom.has_value();
  if (recovery && (op == "ask" || (op == "world" && isText(get(data, "op"), "run")))) {
    return fail("WORKFLOW_DELIVERY_OPERATION_FORBIDDEN: recovery only observes files and publishes artifacts");
  }
  if (op == "ask") return actors.ask(ctx, data);
  if (op != "world" && op != "artifact") return fail(base::Sprintf("unknown workflow operation %s", op));
  if (actors.st == nullptr) return fail("workflow journal not open");
  if (op == "world") return worldOperation(ctx, owner, p, *actors.st, data);
  return artifactOperation(ctx, owner, p, *actors.st, dir, data);
}

base::Result<Value> Manager::worldOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                            store& st, const Value& data) {
  const std::string world_op = str(get(data, "op"));
  if (p.NativeHostOps) {
    nativeRead r = NativeWorldRead(p.Cwd, world_op, get(data, "args"));
    if (r.handled) return std::move(r.value);
  }
  Value copy = clone(data);
  const std::string session = "wf-world-" + p.RunID;
  if (policy_) {
    const Value& origin = get(p.AgentParams, "session_id");
    MOLVEK_RETURN_IF_ERROR(policy_->InheritSessionPolicy(origin.isString() ? origin.string() : "", session, p.Cwd));
  }
  if (!copy.isObject()) copy = Value(Object{});
  set(copy, "session_id", session);
  // A command is recorded as an effect before it runs: a resume after a crash sees it.
  if (world_op == "run") {
    Value record = obj({{"instance", get(data, "instance")}, {"operation", copy}});
    MOLVEK_RETURN_IF_ERROR(
        st.call("effect", obj({{"effect_id", Value(newUUID())}, {"record", record}, {"run_id", Value(p.RunID)}})));
    // Run by this host, it starts in the run's sandbox and nowhere else.
    if (p.NativeHostOps && launch_command) {
      return NativeWorldRun(ctx, launch_command, p.Cwd, session, get(data, "args"));
    }
  }
  return hostJSON(ctx, owner, "__workflow_world", copy);
}

base::Result<Value> Manager::artifactOperation(const base::Context& ctx, std::string_view owner, const execParams& p,
                                               store& st, const std::string& dir, const Value& data) {
  std::optional<base::File> guard;
  if (p.DeliveryFrom) {
    MOLVEK_ASSIGN_OR_RETURN(base::File g, deliveryGuard(ctx, st, dir));
    guard.emplace(std::move(g));
  }
  if (p.NativeHostOps) return NativeArtifactPublish(st.folder(), p.StateDir, p.RunID, p.Cwd, data);
  return hostJSON(ctx, owner, "__workflow_artifact", data);
}

namespace {

// The state the receiving loop works on.
struct loopState {
  Manager* m;
  std::string owner;
  const execParams* p;
  std::string dir;
  std::string key;
  store* st;
  workerRPC* rpc;
  actorRun* actors;
  projection* proj;
  Value* view;
  EventSink* sink;
  base::TaskGroup* group;
  base::Chan<lineResult>* lines;
  // Set by the route the worker reports before its first operation; until then none is allowed.
  std::shared_ptr<const siteTable> sites = std::make_shared<siteTable>();
  bool routed = false;
};

// The message that starts the script in the worker.
Value startMessage(const execParams& p) {
  Value start(Object{});
  Value data(Object{});
  set(data, "args", clone(p.Args));
  set(data, "completion_policy", p.CompletionPolicy);
  set(data, "cwd", p.Cwd);
  set(data, "delivery_from", p.DeliveryFrom ? Value(*p.DeliveryFrom) : Value());
  set(data, "max_concurrency", p.MaxConcurrency ? num(*p.MaxConcurrency) : num(4));
  set(data, "name", p.Name ? Value(*p.Name) : Value());
  set(data, "origin_context", clone(get(p.AgentParams, "workflow_origin")));
  set(data, "origin_session_id", clone(get(p.AgentParams, "session_id")));
  set(data, "run_id", p.RunID);
  set(data, "script", p.Script);
  set(start, "data", std::move(data));
  set(start, "op", "start");
  return start;
}

// The worker's next message. A run that ended meanwhile sets `stopped` and gives the run's
// outcome in its place.
base::Result<Value> readMessage(const base::Context& run_ctx, loopState& s, bool& stopped) {
  auto got = s.lines->Recv(run_ctx);
  // The end of the run wins over a line that raced with it (the reader's own failure once
  // the context ended among them).
  if (run_ctx.Cancelled()) {
    (void)s.rpc->send(obj({{"op", Value("cancel")}}));
    stopped = true;
    return obj({{"reason", Value(s.m->decidedStopReason(s.key))}, {"status", Value("stopped")}});
  }
  if (!got) return fail(std::string(kWorkerExited));
  lineResult r = std::move(*got);
  if (r.cap) return fail("workflow worker output cap exceeded");
  if (r.line.empty() && (r.eof || r.err)) {
    if (r.err) return fail(ioErr(*r.err));
    return fail(std::string(kWorkerExited));
  }
  std::string line = std::move(r.line);
  stripLine(line);
  if (line.size() > kLineCap) return fail("workflow worker output cap exceeded");
  return parseValue(line);
}

// A workflow event: the route it reports first, then each committed event published. Fails
// when the route comes twice or an event was not committed.
base::Status onWorkflowEvent(loopState& s, const Value& msg, const Value& d) {
  const Value& seq = get(msg, "sequence");
  if (seq.isNull() && isText(get(d, "type"), "route-prepared")) {
    if (s.routed) return fail("workflow route prepared twice");
    MOLVEK_ASSIGN_OR_RETURN(siteTable table, readSiteTable(d));
    s.sites = std::make_shared<const siteTable>(std::move(table));
    s.routed = true;
    set(*s.view, "route", clone(get(d, "preview")));
    MOLVEK_RETURN_IF_ERROR(s.st->call("save_view", obj({{"run_id", Value(s.p->RunID)}, {"view", *s.view}})));
  }
  // The in-memory view is the stored one (see journal): its count is the committed one.
  std::uint64_t n = 0;
  if (nonNegativeInt(seq, n)) {
    std::uint64_t events = 0;
    if (!asU64(get(*s.view, "events"), events) || events != n + 1) return fail("workflow event was not committed");
  }
  Value payload = eventPayload(get(d, "type"), *s.view);
  s.m->publishEvent("workflow.event", payload);
  sendEventLine(s.sink, s.owner, "workflow.event", payload);
  return {};
}

// An event message: the run's outcome when it ends the run, else nothing.
std::optional<base::Result<Value>> onEvent(loopState& s, const Value& msg, const std::string& e) {
  const Value& d = get(msg, "data");
  if (e == "fatal") {
    const Value& message = get(d, "message");
    return fail(message.isString() ? message.string() : "worker failed");
  }
  if (e == "settled") return clone(d);
  if (e == "diagnostics") return obj({{"diagnostics", d}});
  if (e == "cancel-ask") s.actors->cancelAsk(get(d, "instance"));
  if (e == "workflow") {
    if (base::Status st = onWorkflowEvent(s, msg, d); !st) return std::unexpected(st.error());
  }
  return std::nullopt;
}

// A journal operation, answered in order; its failure ends the run after the reply.
base::Status onJournal(const base::Context& run_ctx, loopState& s, const std::string& name, const Value& id,
                       const Value& d) {
  if (!isText(get(d, "run_id"), s.p->RunID)) return fail("journal scope mismatch");
  auto res = s.m->journal(run_ctx, name, *s.p, s.dir, *s.st, d, *s.proj, *s.view);
  Value reply(Object{});
  set(reply, "id", clone(id));
  if (res) {
    set(reply, "value", std::move(*res));
    return s.rpc->send(reply);
  }
  set(reply, "error", res.error().Message());
  MOLVEK_RETURN_IF_ERROR(s.rpc->send(reply));
  return std::unexpected(res.error());
}

// Any other operation runs on the run's task group and replies when done; an ask holds its
// actor until then.
void startOperation(const base::Context& run_ctx, loopState& s, const std::string& name, const Value& id,
                    const Value& d) {
  base::Context op_ctx = run_ctx;
  std::function<void()> release = [] {};
  if (name == "ask") {
    auto [c, fin] = s.actors->begin(run_ctx, get(d, "instance"));
    op_ctx = c;
    release = fin;
  }
  Value req_id = clone(id);
  Value req_data = clone(d);
  Manager* m = s.m;
  const execParams* pp = s.p;
  std::string dir = s.dir;
  std::string owner = s.owner;
  workerRPC* rpc = s.rpc;
  actorRun* actors = s.actors;
  std::shared_ptr<const siteTable> sites = s.sites;
  const bool started = s.group->Go([=] {
    auto res = m->workerOperation(op_ctx, owner, *pp, dir, *actors, *sites, name, req_data);
    Value reply(Object{});
    set(reply, "id", req_id);
    if (res) {
      set(reply, "value", std::move(*res));
    } else {
      set(reply, "error", res.error().Message());
    }
    (void)rpc->send(reply);
    release();
  });
  if (!started) release();
}

base::Result<Value> receive(const base::Context& run_ctx, loopState& s) {
  MOLVEK_RETURN_IF_ERROR(s.rpc->send(startMessage(*s.p)));
  while (true) {
    bool stopped = false;
    MOLVEK_ASSIGN_OR_RETURN(Value msg, readMessage(run_ctx, s, stopped));
    if (stopped) return msg;
    if (const Value& event = get(msg, "event"); event.isString()) {
      if (auto outcome = onEvent(s, msg, event.string())) return std::move(*outcome);
      continue;
    }
    const Value& op = get(msg, "op");
    const Value& id = get(msg, "id");
    if (!op.isString()) {
      if (id.isString()) s.rpc->resolve(id.string(), clone(get(msg, "value")));
      continue;
    }
    const std::string& name = op.string();
    const Value& d = get(msg, "data");
    if (name == "journal-snapshot" || name == "journal-commit" || name == "journal-events") {
      MOLVEK_RETURN_IF_ERROR(onJournal(run_ctx, s, name, id, d));
      continue;
    }
    startOperation(run_ctx, s, name, id, d);
  }
}

}  // namespace

// Opens run.lock in the run folder as nothing but a regular file and takes it, waiting out a
// view reader that probes it for a moment.
base::Result<base::File> openRunFile(store& st, std::string_view run_id, std::string_view name, bool create) {
  auto file = st.folder().OpenFileNoLinks(std::string(run_id) + "/" + std::string(name),
                                          O_RDWR | O_NONBLOCK | (create ? O_CREAT : 0), 0666);
  if (!file) return fail(ioErr(file.error()));
  struct stat info {};
  if (::fstat(file->Fd(), &info) != 0) return fail(ioErrno(errno));
  if (!S_ISREG(info.st_mode)) return fail(ioErrno(EINVAL));
  return std::move(*file);
}

base::Result<base::File> lockRun(const base::Context& ctx, store& st, std::string_view run_id,
                                 std::chrono::milliseconds retry) {
  MOLVEK_ASSIGN_OR_RETURN(base::File lock, openRunLock(st, run_id, true));
  const auto deadline = std::chrono::steady_clock::now() + retry;
  while (!lockfile::TryLockExclusive(lock)) {
    if (std::chrono::steady_clock::now() >= deadline) return fail("workflow already active in another runtime");
    if (ctx.SleepFor(std::chrono::milliseconds(10))) return fail("workflow already active in another runtime");
  }
  return lock;
}

namespace {

// A resume needs the stored configuration and no uncertain effect; a new run needs none stored
// and, when it was prepared, the reviewed one.
// A run's stored configuration, with who started it when a principal did.
Value configOf(const execParams& p, std::string_view principal) {
  Value config = p.savedConfig();
  if (!principal.empty() && config.isObject()) set(config, "principal", std::string(principal));
  return config;
}

Value withoutPrincipal(const Value& config) {
  Value copy = clone(config);
  if (copy.isObject()) del(copy, {"principal"});
  return copy;
}

base::Status checkBinding(store& st, const execParams& p, const Value& run_id, std::string_view principal) {
  MOLVEK_ASSIGN_OR_RETURN(Value binding, st.call("binding", run_id));
  if (p.Resume) {
    // Another principal's run is not there for this caller.
    const Value& owner = get(get(binding, "config"), "principal");
    if (owner.isString() && !owner.string().empty() && owner.string() != principal) {
      return fail("workflow run not found");
    }
    if (!equal(withoutPrincipal(get(binding, "config")), p.savedConfig())) {
      return fail("WORKFLOW_SCOPE_CHANGED: script, input or capabilities changed; create a new run");
    }
    MOLVEK_ASSIGN_OR_RETURN(Value effects, st.call("effects", run_id));
    if (!effects.isArray() || !effects.array().empty()) {
      return fail("WORKFLOW_EFFECT_UNCERTAIN: inspect the interrupted side effect before resuming");
    }
    return {};
  }
  if (!get(binding, "config").isNull()) return fail("workflow run already exists; use resume");
  const Value& prepared = get(binding, "prepared");
  if (!prepared.isNull() && !equal(prepared, p.preparedConfig())) {
    return fail("WORKFLOW_PREVIEW_CHANGED: prepare and review the changed workflow first");
  }
  return {};
}

// The view an execution starts from: the stored one (a draft or an earlier attempt) or a new
// one, running, without the marks of a settlement.
Value startingView(Value view, const execParams& p, const std::optional<std::string>& root) {
  if (view.isNull()) {
    view = Value(Object{});
    set(view, "runId", p.RunID);
    set(view, "name", p.Name ? Value(*p.Name) : Value());
    set(view, "status", "running");
    set(view, "originSessionId", clone(get(p.AgentParams, "session_id")));
    set(view, "originContext", clone(get(p.AgentParams, "workflow_origin")));
    set(view, "workspaceCwd", p.Cwd);
    set(view, "startedAt", timestamp());
    set(view, "actors", Value(Array{}));
    set(view, "logTail", Value(Array{}));
    for (std::string_view k : {"spentTokens", "settledSteps", "observedSteps", "events"}) set(view, k, num(0));
  }
  if (root) {
    set(view, "deliveryRoot", *root);
    set(view, "deliveryFrom", p.DeliveryFrom ? Value(*p.DeliveryFrom) : Value());
  }
  set(view, "status", "running");
  del(view, {"settledAt", "stopReason", "error", "resultPreview"});
  return view;
}

// The worker process of one execution with its readers, its writer and the tasks of its
// operations; teardown stops all of them and answers what the worker wrote on standard error.
class workerSession {
 public:
  workerSession(Manager* m, std::string_view owner, const execParams& p, const std::string& key,
                base::Process proc, base::CancelFunc cancel_run, const base::Context& run_ctx)
      : proc_(std::move(proc)), cancel_run_(std::move(cancel_run)), rpc_(proc_.Stdin(), io_ctx_) {
    err_reader_ = std::jthread([this, c = err_ctx_] { collectStderr(c, proc_.Stderr(), stderr_text_); });
    out_reader_ = std::jthread([this, c = run_ctx] { readStdout(c, proc_.Stdout(), lines_); });
    actors_.m = m;
    actors_.owner = std::string(owner);
    actors_.p = &p;
    actors_.dir = key;
    actors_.rpc = &rpc_;
  }
  workerSession(const workerSession&) = delete;
  workerSession& operator=(const workerSession&) = delete;
  ~workerSession() { (void)teardown(); }

  // How the worker process ended, once torn down.
  std::string exitText() const {
    if (!exit_) return "its end unknown";
    if (exit_->signal != 0) {
      if (const char* name = ::sigabbrev_np(exit_->signal)) return base::Sprintf("ended by signal SIG%s", name);
      return base::Sprintf("ended by signal %d", exit_->signal);
    }
    return base::Sprintf("exit code %d", exit_->code);
  }
  workerRPC& rpc() { return rpc_; }
  actorRun& actors() { return actors_; }
  base::TaskGroup& group() { return group_; }
  base::Chan<lineResult>& lines() { return lines_; }

  std::string teardown() {
    if (torn_) return stderr_;
    torn_ = true;
    cancel_run_();
    auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    (void)group_.Wait(wait_ctx);
    cancel_wait();
    cancel_io_();
    rpc_.close();
    (void)proc_.KillGroup();
    if (auto st = proc_.Wait(base::Background())) exit_ = *st;
    (void)proc_.SweepDescendants();
    out_reader_.join();
    // The collector ends at the end of the stream; a descendant that kept the pipe open was
    // swept above, and a bounded wait covers anything else.
    auto [e_ctx, cancel_e] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    auto text = stderr_text_.Recv(e_ctx);
    cancel_e();
    cancel_err_();
    err_reader_.join();
    group_.Close();
    group_.Wait();
    stderr_ = text ? *text : std::string();
    return stderr_;
  }

 private:
  base::Process proc_;
  base::CancelFunc cancel_run_;
  std::pair<base::Context, base::CancelFunc> io_ = base::WithCancel(base::Background());
  std::pair<base::Context, base::CancelFunc> err_ = base::WithCancel(base::Background());
  base::Context& io_ctx_ = io_.first;
  base::CancelFunc& cancel_io_ = io_.second;
  base::Context& err_ctx_ = err_.first;
  base::CancelFunc& cancel_err_ = err_.second;
  base::Chan<lineResult> lines_{1};
  base::Chan<std::string> stderr_text_{1};
  workerRPC rpc_;
  actorRun actors_;
  base::TaskGroup group_;
  std::jthread err_reader_;
  std::jthread out_reader_;
  bool torn_ = false;
  std::string stderr_;
  std::optional<base::ExitStatus> exit_;
};

// The settlement of an execution whose receiving loop ended with outcome: the worker's own, or
// what the journal committed when the loop failed after a terminal status; otherwise the
// error text with the worker's standard error.
base::Result<std::pair<Value, std::optional<std::string>>> settlementOf(store& st, const Value& run_id,
                                                                      base::Result<Value> outcome,
                                                                      const std::string& stderr_text) {
  if (outcome) return std::pair{std::move(*outcome), std::optional<std::string>()};
  MOLVEK_ASSIGN_OR_RETURN(Value committed, st.call("view", run_id));
  const std::string status = str(get(committed, "status"));
  if (status != "errored" && status != "stopped" && status != "completed") {
    // What the worker wrote to its standard error follows, when it wrote anything.
    std::string text = outcome.error().Message();
    if (!stderr_text.empty()) text += ": " + stderr_text;
    return std::pair{Value(), std::optional<std::string>(std::move(text))};
  }
  MOLVEK_ASSIGN_OR_RETURN(Value snap, st.call("snapshot", run_id));
  Value settlement(Object{});
  set(settlement, "artifact", clone(get(get(snap, "run"), "result")));
  set(settlement, "error", clone(get(committed, "error")));
  set(settlement, "reason", clone(get(committed, "stopReason")));
  set(settlement, "status", status);
  return std::pair{std::move(settlement), std::optional<std::string>()};
}

// The view stored at the end: the settlement's status, reason, error and result, or the
// worker's failure.
void settleView(Value& view, const Value& settlement, const std::optional<std::string>& settle_error) {
  set(view, "settledAt", timestamp());
  if (settle_error) {
    set(view, "status", "errored");
    set(view, "error", obj({{"code", Value("DriverError")}, {"message", Value(*settle_error)}}));
    return;
  }
  set(view, "status", clone(get(settlement, "status")));
  if (settlement.isObject() && has(settlement, "diagnostics")) set(view, "status", "errored");
  set(view, "resultPreview", takeChars(toJSON(get(settlement, "artifact")), 4000));
  if (!get(settlement, "reason").isNull()) set(view, "stopReason", clone(get(settlement, "reason")));
  if (!get(settlement, "error").isNull()) set(view, "error", clone(get(settlement, "error")));
}

}  // namespace

base::Result<Value> Manager::execute(const base::Context& ctx, std::string_view owner, const execParams& params,
                                     EventSink* sink) {
  // Checks. The journal is opened beneath the state folder as it was judged, and every use of
  // it in the run goes through that one handle: a folder renamed or swapped meanwhile gets none
  // of its files.
  execParams p = params;
  MOLVEK_RETURN_IF_ERROR(validateSnapshot(p.Snapshot));
  if (p.Script.size() > kMaxScript || base::TrimSpace(p.Script).empty()) return fail("invalid workflow script size");
  if (p.MaxConcurrency && (*p.MaxConcurrency < 1 || *p.MaxConcurrency > 16)) {
    return fail("workflow concurrency must be 1..16");
  }
  MOLVEK_ASSIGN_OR_RETURN(std::string dir, runDir(p.value()));
  MOLVEK_ASSIGN_OR_RETURN(auto st, stateStore(p.StateDir, p.Cwd, true));
  MOLVEK_ASSIGN_OR_RETURN(std::optional<std::string> root, deliveryBind(*st, p));

  // The run: its folder, its registration and its lock, then its stored binding and view.
  MOLVEK_RETURN_IF_ERROR(ownRunFolder(*st, p.RunID));
  const std::string key = canonicalRunKey(*st, p.RunID);
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  MOLVEK_RETURN_IF_ERROR(registerRun(key, cancel_run, run_ctx));
  base::ScopeExit release_guard([this, key, cancel = cancel_run] {
    cancel();
    releaseRun(key);
  });
  MOLVEK_ASSIGN_OR_RETURN(base::File lock, lockRun(ctx, *st, p.RunID, lock_retry));
  const Value run_id = obj({{"run_id", Value(p.RunID)}});
  const std::string principal = principalOf(ctx);
  MOLVEK_RETURN_IF_ERROR(checkBinding(*st, p, run_id, principal));
  MOLVEK_ASSIGN_OR_RETURN(Value stored, st->call("view", run_id));
  if (isText(get(stored, "status"), "completed")) return fail("workflow already completed; create a new run");
  Value view = startingView(std::move(stored), p, root);
  MOLVEK_RETURN_IF_ERROR(
      st->call("start", obj({{"config", configOf(p, principal)}, {"run_id", Value(p.RunID)}, {"view", view}})));

  // Launch. The worker script is an anonymous sealed file, held until the run has ended.
  MOLVEK_ASSIGN_OR_RETURN(workerScriptFile script, sealedWorkerScript());
  auto proc = spawnWorker(workerCommand(p.NodeExecutable, script.path, p.Cwd), base::Stdio::Pipe());
  if (!proc) return fail("workflow worker unavailable: " + ioErr(proc.error()));
  // The run's commands write in its folder (each asked for by the worker, answered below): it is
  // the model's from now on, kept with the run's journal.
  base::AddModelWriteRoot(p.Cwd, base::Join(p.StateDir, "workflow.sqlite"));
  auto session = std::make_unique<workerSession>(this, owner, p, key, std::move(*proc), cancel_run, run_ctx);
  session->actors().st = st.get();
  MOLVEK_ASSIGN_OR_RETURN(Value snap, st->call("snapshot", run_id));
  projection proj = restoreProjection(snap);
  set(view, "actors", Value(Array{}));
  set(view, "logTail", Value(Array{}));
  set(view, "currentAction", Value());
  set(view, "observedSteps", num(0));
  set(view, "settledSteps", num(0));

  // The run itself, then teardown.
  loopState ls{this,         std::string(owner), &p,    dir,  key,  st.get(), &session->rpc(), &session->actors(),
               &proj,        &view,              sink, &session->group(), &session->lines()};
  base::Result<Value> outcome = receive(run_ctx, ls);
  const std::string stderr_collected = session->teardown();
  // A worker that ended without settling: the message says how it ended.
  if (!outcome && outcome.error().Message() == kWorkerExited) {
    outcome = fail(base::Sprintf("%s (%s)", kWorkerExited, session->exitText()));
  }

  // Settlement.
  MOLVEK_ASSIGN_OR_RETURN(auto settled, settlementOf(*st, run_id, std::move(outcome), stderr_collected));
  auto& [settlement, settle_error] = settled;
  settleView(view, settlement, settle_error);
  MOLVEK_RETURN_IF_ERROR(st->call("finish", obj({{"run_id", Value(p.RunID)}, {"view", view}})));
  MOLVEK_ASSIGN_OR_RETURN(Value final_view, readView(*st, dir));
  st->close();
  Value payload = eventPayload(Value("run-settled"), final_view);
  publishEvent("workflow.event", payload);
  sendEventLine(sink, owner, "workflow.event", payload);
  if (settle_error) return fail(*settle_error);
  Value result(Object{});
  set(result, "settlement", std::move(settlement));
  set(result, "view", std::move(final_view));
  return result;
}

}  // namespace molvek::workflow
