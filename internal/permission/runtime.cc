/*
 * Carries a tool call from the model's raw JSON to a run, a refusal or a question. The closure
 * from Gate() decodes the input, pins a `write` or `edit` target, takes a verdict from Policy and
 * passes it to authorize, which may ask through Broker and store the answer as a grant. Only after
 * that is the adjusted input encoded again, so the tool receives what was judged. Reading and
 * listing tools also carry a judge from openedJudge, which rules on files at the moment they are
 * opened. Copies of a Runtime share one engine, broker and denial tracker, so a grant made in one
 * call is seen by later ones.
 */
#include "internal/permission/runtime.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <set>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/permission/builtin_rules.h"
#include "internal/permission/classify.h"
#include "internal/permission/command_analysis.h"
#include "internal/permission/grants.h"
#include "internal/permission/path_match.h"
#include "internal/permission/session_decision.h"
#include "internal/permission/subject.h"
#include "internal/tools/files/asked_files.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/input_keys.h"
#include "internal/tools/process/process_tool.h"

namespace molvek::permission {
namespace {

// Decides both who gets PrepareCommandParams' changes and whose `cwd` authorize checks; a tool
// with another name gets neither.
bool isCommandTool(std::string_view tool) { return tool == "run_process" || tool == "run_shell"; }

// A missing member and one of another type both read as empty, so a `sandbox_mode` of 5 compares
// as no mode at all.
std::string textOr(const ToolInput& input, std::string_view key) {
  if (const boost::json::value* v = input.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

// The raw JSON of a member, "null" when absent.
std::string rawMember(const ToolInput& input, std::string_view key) {
  const boost::json::value* v = input.if_contains(key);
  if (!v) return "null";
  // A value that cannot be encoded reads like an absent one, so the directory checks that take
  // this text have one form for "not given".
  return base::MarshalJSONValue(*v).value_or("null");
}

// Expects the verdict's own decision, not the one authorize raises to "ask" for a directory. The
// danger case is tested first, so a dangerous command in an outside directory gets the danger
// prompt rather than the directory one.
PromptOptions chooseOptions(std::string_view decision, const ToolInput& input, bool dir_needs_approval) {
  if (decision == kDecisionConfirmDanger) {
    const std::string profile = textOr(input, "execution_profile");
    const std::string mode = textOr(input, "sandbox_mode");
    // Both halves are needed for the milder prompt: a protected profile with `sandbox_mode`
    // "workspace-write" is confirmed at "standard" with no countdown set, while the same profile
    // with no mode given falls through to "high" and 10 seconds.
    const bool protected_profile = isProtectedProfile(profile);
    const bool bounded_mode = mode == kSandboxReadOnly || mode == kSandboxWorkspaceContained ||
                              mode == kSandboxWorkspaceWrite;
    if (protected_profile && bounded_mode) return {.RiskLevel = "high", .ConfirmationLevel = "standard"};
    return {.RiskLevel = "high", .ConfirmationLevel = "high", .CountdownSeconds = 10};
  }
  // GrantSubject makes authorize resolve the permission class for the directory instead of for the
  // command's own subject.
  if (dir_needs_approval) {
    return {.RiskLevel = "high",
            .ConfirmationLevel = "standard",
            .AllowSessionScope = true,
            .GrantSubject = "execution_directory"};
  }
  return {.RiskLevel = "standard", .ConfirmationLevel = "standard", .AllowSessionScope = true};
}

// Two absent bindings are the same and an absent one differs from a present one. The `!a` test
// also keeps the dereference from touching an empty optional.
bool sameBinding(const std::optional<Binding>& a, const std::optional<Binding>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || equal(*a, *b);
}

// Writes v with sorted keys; a number whose literal at the same place of `original` reads as
// the same value is written as that literal.
void writeLiteral(base::JsonWriter& w, const boost::json::value& v, std::string_view original);

// Reads `original` once to map each key to its raw text, then writes the members of obj. The map
// holds views into `original`, which must outlive the call. If `original` stops parsing midway,
// the members found so far still serve and the rest are written by value.
void writeObject(base::JsonWriter& w, const boost::json::object& obj, std::string_view original) {
  std::map<std::string, std::string_view, std::less<>> raw_members;
  if (!original.empty()) {
    base::JsonReader r(original);
    if (r.BeginObject()) {
      std::string_view key;
      for (;;) {
        auto more = r.NextKey(key);
        if (!more || !*more) break;
        std::string k(key);
        auto raw = r.SkipValue();
        if (!raw) break;
        raw_members[k] = *raw;  // the last of duplicate keys is the decoded one
      }
    }
  }
  // Sorting pointers leaves the caller's object in its own order and copies no values. Keys
  // compare by bytes, so "B" comes before "a".
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(obj.size());
  for (const auto& kv : obj) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  w.BeginObject();
  for (const auto* kv : members) {
    w.Key(kv->key());
    auto it = raw_members.find(std::string_view(kv->key()));
    // A member the gate added has no raw text and gets an empty view, which passes down so that
    // everything nested in it is written by value too.
    writeLiteral(w, kv->value(), it == raw_members.end() ? std::string_view() : it->second);
  }
  w.EndObject();
}

// Walks the value and its raw text side by side. The value decides what is written; the raw text
// can only supply the spelling of a number, so a mismatch between the two costs a literal and not
// correctness.
void writeLiteral(base::JsonWriter& w, const boost::json::value& v, std::string_view original) {
  switch (v.kind()) {
    case boost::json::kind::object:
      writeObject(w, v.get_object(), original);
      return;
    case boost::json::kind::array: {
      // Elements pair up by index. If the array was changed the pairs may slip, which the equality
      // test on numbers catches: with raw [1.5, 2] and value [2], the literal 1.5 does not equal 2
      // and the value is written instead.
      std::vector<std::string_view> raw_elems;
      if (!original.empty()) {
        base::JsonReader r(original);
        if (r.BeginArray()) {
          for (;;) {
            auto more = r.NextElement();
            if (!more || !*more) break;
            auto raw = r.SkipValue();
            if (!raw) break;
            raw_elems.push_back(*raw);
          }
        }
      }
      const boost::json::array& arr = v.get_array();
      w.BeginArray();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        writeLiteral(w, arr[i], i < raw_elems.size() ? raw_elems[i] : std::string_view());
      }
      w.EndArray();
      return;
    }
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      // The first character is checked because a replaced member may have had a string or object
      // in this place. The emptiness test must come first, since original[0] needs a character.
      if (!original.empty() && (original[0] == '-' || (original[0] >= '0' && original[0] <= '9'))) {
        // Parsing the literal again proves it still stands for v. An untouched 1.50 is written as
        // 1.50 and keeps its zero; a number that was changed since decoding fails the comparison
        // and is written from v.
        if (auto parsed = base::ParseJSON(original); parsed && *parsed == v) {
          w.Number(original);
          return;
        }
      }
      w.Value(v);
      return;
    default:
      w.Value(v);
  }
}

// A run a bot channel started answers to the chat, where nobody can answer an approval.
bool isChannelRun(const std::map<std::string, base::RawJSON>& params) {
  // Anything present other than false or null counts as a channel run, so {}, "" and 0 all do.
  // Trimming lets a padded " null " count as absent.
  auto it = params.find("channel_turn");
  return it != params.end() && base::TrimSpace(it->second.view()) != "false" &&
         base::TrimSpace(it->second.view()) != "null";
}

}  // namespace

// The three parts are shared pointers because Gate() copies the Runtime into its closure; policy
// changes and grants made through one copy must show in the others.
Runtime NewRuntime(Emitter emit, std::chrono::nanoseconds timeout) {
  return Runtime{
      .Policy = std::make_shared<Engine>(
          Settings{std::string(kApprovalOnRequest), std::string(kSandboxWorkspaceWrite), "proxy"}),
      .Broker = std::make_shared<permission::Broker>(std::move(emit), timeout),
      .Denials = std::make_shared<DenialTracker>(),
  };
}

// On failure the map is empty, not partly filled. Gate still judges that empty input, and the flag
// tells it to leave the call's raw input as it came instead of encoding an empty object over it.
std::pair<ToolInput, bool> decodeParams(std::string_view raw) {
  base::JsonReader r(raw);
  boost::json::value v;
  if (!r.ReadValue(v) || !v.is_object()) return {ToolInput(), false};
  return {std::move(v.get_object()), true};
}

base::Result<std::string> encodeParams(const ToolInput& input, std::string_view original) {
  // The first value of the original only; what follows it was ignored when decoding.
  std::string_view first;
  // If the original does not scan, `first` stays empty and the numbers are written by value; that
  // alone is no error. Only a failure of the writer is returned.
  base::JsonReader r(original);
  if (auto skipped = r.SkipValue()) first = *skipped;
  std::string out;
  base::JsonWriter w(out, {.sort_keys = true});
  writeObject(w, input, first);
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

void PrepareCommandParams(std::string_view tool, ToolInput& input,
                          const std::map<std::string, base::RawJSON>& run_params) {
  if (!isCommandTool(tool)) return;
  // The erasing comes before the early returns below, so a run with no trusted roots, or with a
  // malformed list, still loses the control keys the model sent.
  for (std::string_view key : tools::userSandboxControlKeys) input.erase(key);
  auto it = run_params.find("trusted_python_project_roots");
  if (it == run_params.end()) return;
  auto parsed = base::ParseJSON(it->second.view());
  if (!parsed || !parsed->is_array()) return;
  boost::json::array roots;
  std::set<std::string, std::less<>> seen;
  // Keeps the first of each trimmed root in its original order and skips what is not a string:
  // ["/a", " /a ", "", 5] becomes ["/a"].
  for (const boost::json::value& m : parsed->get_array()) {
    if (!m.is_string()) continue;
    std::string root(base::TrimSpace(std::string_view(m.get_string())));
    if (root.empty() || !seen.insert(root).second) continue;
    roots.emplace_back(root);
  }
  // With no usable root the key is not written at all, rather than set to an empty list.
  if (!roots.empty()) input["trusted_python_project_roots"] = std::move(roots);
}

// `policy` picks the source, which appears in the message, in the JSON and in the result's own
// fields; these must agree on whether a person or the policy refused. `code` gives the finer
// cause. `reason` is placed before a full stop in the message, so it reads best without one of its
// own.
tools::ToolResult blockedResult(bool policy, std::string_view code, std::string_view reason) {
  const std::string source(policy ? "policy_deny" : "explicit_human_deny");
  std::string text;
  base::JsonWriter w(text, {.escape_html = true});
  w.BeginObject();
  w.Key("code");
  w.String(code);
  w.Key("kind");
  w.String("tool_blocked");
  w.Key("message");
  w.String("Tool call blocked by " + source + ": " + std::string(reason) +
           ". Do not retry the same action or attempt to bypass it with another tool.");
  w.Key("reason");
  w.String(reason);
  w.Key("source");
  w.String(source);
  w.EndObject();
  return tools::PolicyBlockedResult(std::move(text), source, std::string(reason));
}

// Asked separates a question that was put and got no answer from one that could not be put. The
// original reason follows in brackets, so the model still learns what needed approval.
tools::ToolResult unansweredResult(const Outcome& outcome, std::string_view reason) {
  const std::string why = outcome.Asked ? "Nobody answered the approval request" : "No one could be asked for approval";
  return blockedResult(true, kCodeApprovalUnanswered, why + " (" + std::string(reason) + ")");
}

// Opens a handle on the target beneath its root, so that the check and the later write share one
// resolved place. Only the parent directory is resolved through links; the last name is kept as
// written because it may not exist yet or may itself be a link. On success the caller must close
// the handle, which Gate does on leaving.
base::Result<std::shared_ptr<tools::WorkspaceMutation>> pinFileMutation(const snapshot& snap,
                                                                        std::string_view workspace,
                                                                        std::string_view working_dir,
                                                                        std::string_view path,
                                                                        const std::vector<std::string>& extra_roots) {
  // A bound session brings its canonical root along. Otherwise the root is resolved here, and a
  // workspace that cannot be resolved fails the whole call.
  std::string root = snap.canonicalWorkspace;
  if (root.empty()) {
    MOLVEK_ASSIGN_OR_RETURN(root, EvalSymlinks(tools::ResolvePath(workspace, working_dir)));
  }
  const std::string target = tools::ResolvePath(path, working_dir);
  const std::size_t slash = target.find_last_of('/');
  // "/w/a/b.txt" splits into "/w/a" and "b.txt". For "/x" the slash is at 0 and the substring
  // would be empty, so the parent is given as "/".
  const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
  const std::string leaf = target.substr(slash + 1);
  std::optional<std::string> canonical_parent = canonicalizeExistingAncestor(parent);
  if (!canonical_parent) return std::unexpected(base::Error("cannot resolve destination directory"));
  std::string joined = *canonical_parent;
  // The parent may be "/" itself, which already ends in a slash; adding another would give "//x".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += leaf;
  // A target in another folder the run may work in is pinned beneath that folder; a session
  // bound to its workspace stays confined to it.
  if (snap.canonicalWorkspace.empty()) root = rootHolding(joined, root, extra_roots);
  MOLVEK_ASSIGN_OR_RETURN(std::shared_ptr<tools::WorkspaceMutation> m, tools::OpenWorkspaceMutation(root, joined));
  // A dangling link resolves to nothing, so the handle cannot vouch for it: the write would make
  // its target, and the target is judged by where the link points.
  const tools::ConfinedDir& dir = m->Root();
  // Lstat sees the link itself while Stat follows it, so a link for which only Lstat succeeds
  // points at nothing.
  if (auto info = dir.Lstat(m->Name()); info && info->IsSymlink() && !dir.Stat(m->Name())) {
    std::error_code ec;
    const std::string link = std::filesystem::read_symlink(joined, ec).string();
    // Relative link text is resolved from the real parent: "../out/x" read from a link in "/w"
    // means "/out/x", which lies outside "/w" and is refused. As the target does not exist, its
    // nearest existing ancestor is what gets resolved.
    const std::string points_to = resolveAbsFrom(*canonical_parent, link);
    const std::optional<std::string> real = canonicalizeExistingAncestor(points_to);
    // A link that cannot be read or resolved is treated like one that points outside. The handle
    // is already open here and must be closed before the error return.
    if (ec || link.empty() || !real || !pathIsInsideBoundary(*real, root)) {
      (void)m->Close();
      return std::unexpected(base::Error("target is outside the bound workspace"));
    }
  }
  return m;
}

// The order inside matters: the command's control keys are dropped and the file path is pinned
// before the verdict, so the policy judges final values; authorize may change the input again, so
// encoding waits for it. The closure holds its own copy of the Runtime and does not depend on this
// object's lifetime.
tools::ExecuteGate Runtime::Gate() const {
  return [rt = *this](const base::Context& ctx, const tools::ExecEnv& env, tools::Tool& tool,
                      const tools::ToolCall& in_call) -> tools::ExecuteResult {
    // Input whose keys the checks below and the tool would read apart is refused before either.
    if (std::string bad = tools::InputKeySpellingError(tool.Spec(), in_call.Input.view()); !bad.empty()) {
      return tools::ErrorResult(std::move(bad));
    }
    const std::string name = tool.Spec().Name;
    auto [input, is_object] = decodeParams(in_call.Input.view());
    PrepareCommandParams(name, input, env.Params);
    // One snapshot serves the pinning, the verdict and the judge, so a settings change during the
    // call cannot make them disagree with each other.
    const snapshot snap = rt.Policy->snapshot(env.SessionID);
    // The bound workspace wins, then the run's own, then the working directory; the later ones are
    // used only when those before them are empty.
    std::string workspace = snap.canonicalWorkspace;
    if (workspace.empty()) workspace = env.Workspace;
    if (workspace.empty()) workspace = env.CWD;
    // The run's other folders count as workspace only for a session not bound to its own.
    static const std::vector<std::string> kNoRoots;
    const std::vector<std::string>& extra_roots = snap.canonicalWorkspace.empty() ? env.ExtraWorkspaceRoots : kNoRoots;

    tools::ToolCall call = in_call;
    // Copies only: a call that outlives its time limit may still ask after the gate returned.
    call.Confirm = [rt, name, session = env.SessionID, channel_run = isChannelRun(env.Params)](
                       const base::Context& c, std::string_view shown, std::string_view reason) {
      return rt.confirmEveryTime(c, name, decodeParams(shown).first, session, channel_run, reason);
    };
    // Such a tool gets its original input and no policy verdict; call.Confirm, set just above, is
    // its way to put a question.
    if (tools::AsksItsOwnQuestion(name)) return tool.Execute(ctx, call);
    std::shared_ptr<tools::WorkspaceMutation> pinned;
    // Set before the pinning so that every return below, a refusal as well as a finished run,
    // closes the handle. It fires after Execute has returned, so the tool can use the handle
    // throughout.
    base::ScopeExit close_pinned([&pinned] {
      if (pinned) (void)pinned->Close();
    });
    const std::string& mode = snap.settings.SandboxMode;
    // Only the two modes that confine writes to a workspace pin the path; in other modes the
    // policy judges the path as the model gave it.
    if ((name == "write" || name == "edit") && (mode == kSandboxWorkspaceWrite || mode == kSandboxWorkspaceContained)) {
      std::string target = textOr(input, "file_path");
      if (base::TrimSpace(target).empty()) return tools::ErrorResult("Missing required parameter: file_path");
      auto mutation = pinFileMutation(snap, workspace, env.CWD, target, extra_roots);
      // The pinning error itself is dropped, and the model is told the boundary rule of the mode
      // instead.
      if (!mutation) return blockedResult(true, "TOOL_POLICY_DENIED", fileBoundaryReason(mode, "writes"));
      pinned = *mutation;
      call.Mutation = pinned;
      // Replaces the model's path with the resolved one, so the verdict, the prompt and the tool
      // all speak of the same file.
      input["file_path"] = pinned->Path();
    }

    const Result verdict =
        rt.Policy->evaluateForSession(name, input, env.SessionID, workspace, env.CWD, snap, extra_roots);
    if (auto refused =
            rt.authorize(ctx, name, input, env.SessionID, workspace, env.CWD, verdict, extra_roots, tool.Builtin())) {
      return *refused;
    }
    // Must follow authorize, which may replace the input or add `authorized_execution_cwd`. Input
    // that was no object is passed on unchanged.
    if (is_object) {
      auto encoded = encodeParams(input, in_call.Input.view());
      if (!encoded) return tools::ErrorResult(encoded.error().Message());
      call.Input = base::RawJSON(std::move(*encoded));
    }
    const std::string subject = PolicySubject(name, input);
    if (verdict.HiddenFiles) {
      // The command's sandbox hides what `read` asks for, but the files its line named and the
      // user let it read.
      auto hidden = std::make_shared<tools::askedFiles>(*verdict.HiddenFiles);
      auto shown = [&](const std::string& f) {
        // The binary search relies on ShownFiles being sorted.
        return std::binary_search(verdict.ShownFiles.begin(), verdict.ShownFiles.end(), f);
      };
      std::erase_if(hidden->files, shown);
      std::erase_if(hidden->folders, shown);
      hidden->shownVariables = verdict.ShownVariables;
      return tool.Execute(tools::WithHiddenFiles(ctx, std::move(hidden)), call);
    }
    // Tools that neither read content nor list files need no judge for what they open.
    if (!contentSubjects.contains(subject) && !listingSubjects.contains(subject)) return tool.Execute(ctx, call);
    // The judge skips its question when the approval policy is "never" or the file lies beneath
    // the root the verdict approved; a hazard marked as a program folder is refused even then.
    const base::Context judged =
        tools::WithOpenedJudge(ctx, rt.openedJudge(name, input, env, workspace, extra_roots,
                                                   snap.settings.ApprovalPolicy == kApprovalNever,
                                                   verdict.CredentialRoot));
    // The search reads the files the check listed, without listing them again.
    return tool.Execute(verdict.GrepFiles ? tools::WithGrepListing(judged, verdict.GrepFiles) : judged, call);
  };
}

std::shared_ptr<const tools::OpenedJudge> Runtime::openedJudge(const std::string& tool, const ToolInput& input,
                                                               const tools::ExecEnv& env, std::string_view workspace,
                                                               const std::vector<std::string>& extra_roots,
                                                               bool auto_approve,
                                                               std::optional<std::string> approved) const {
  // The program's folders are read once here, so the files of one call are judged against the same
  // list even if it changes meanwhile.
  auto [hidden, open] = Policy->ProgramFoldersNow();
  auto rule = std::make_shared<const placeRule>(placeRoots(canonicalPath(workspace, env.CWD), extra_roots),
                                                programFolders{std::move(hidden), std::move(open)}, env.CWD);
  // Without an approved root this is false for every path.
  auto approved_at = [approved](const std::string& real) {
    return approved && pathIsInsideBoundary(real, *approved);
  };
  auto judge = std::make_shared<tools::OpenedJudge>();
  // One answer covers the rest of the call, as one question does for the call as a whole; a
  // search judging files on several threads asks once, the others waiting for that answer.
  struct answer {
    // `yes` is atomic so that threads can pass without the lock once the user agreed; `no` is
    // touched only while holding `mu`.
    std::mutex mu;
    std::atomic<bool> yes{false};
    std::optional<tools::ToolResult> no;
  };
  // The lambda is copied into the judge, so the answer sits behind a shared pointer; otherwise
  // each copy would keep its own and ask again.
  auto given = std::make_shared<answer>();
  auto settle = [rt = *this, tool, input, session = env.SessionID, channel_run = isChannelRun(env.Params),
                 approved_at, auto_approve, given](const base::Context& c, const std::string& real,
                                                   const std::optional<contentHazard>& h)
      -> std::optional<tools::ToolResult> {
    if (!h) return std::nullopt;
    // Tested before any approval, so neither auto_approve, an approved root nor an earlier yes
    // opens a program folder.
    if (h->programFolder) return blockedResult(true, "TOOL_POLICY_DENIED", h->reason);
    if (auto_approve || approved_at(real) || given->yes.load()) return std::nullopt;
    std::lock_guard lock(given->mu);
    // Checked again because another thread may have got its yes while this one waited for the
    // lock.
    if (given->yes.load()) return std::nullopt;
    if (given->no) return given->no;
    // The lock is held while the user decides, which is what makes the other threads wait. A
    // refusal is stored and handed to them as it is, so one "no" also settles the rest of the
    // call.
    if (auto refused = rt.confirmEveryTime(c, tool, input, session, channel_run, h->reason)) {
      given->no = refused;
      return refused;
    }
    given->yes.store(true);
    return std::nullopt;
  };
  judge->Admit = [rule, settle](const base::Context& c, const std::string& real, int fd,
                                const struct stat* known) { return settle(c, real, rule->judge(real, fd, known)); };
  // Only reports and never asks. It looks at neither auto_approve nor an earlier yes, so a place
  // can be guarded here and still be let in by Admit.
  judge->Guarded = [rule, approved_at](const std::string& real) {
    const std::optional<contentHazard> h = rule->judge(real);
    return h && (h->programFolder || !approved_at(real));
  };
  return judge;
}

// Works from cheap answers to costly ones: deny and allow verdicts first, then grants already
// held, then the unattended refusal, and only then a question. The approved paths leave through
// `run`, which records an outside directory in the input.
std::optional<tools::ToolResult> Runtime::authorize(const base::Context& ctx, std::string_view tool,
                                                    ToolInput& input, const std::string& session_id,
                                                    std::string_view workspace, std::string_view working_dir,
                                                    const Result& verdict,
                                                    const std::vector<std::string>& extra_roots,
                                                    bool builtin) const {
  const std::string exec_workspace(workspace.empty() ? working_dir : workspace);
  // Done before anything reads the input, so the directory check, the prompt and the grants all
  // see the policy's version.
  if (verdict.UpdatedInput) input = *verdict.UpdatedInput;
  // Taken before the question, since the user may rebind the session while it is open; it is
  // compared again after the answer.
  const std::optional<Binding> binding_before = Policy->SessionBinding(session_id);

  std::string external_dir;
  if (isCommandTool(tool)) {
    auto dir = tools::RequestedCommandCWD(rawMember(input, "cwd"), working_dir);
    if (!dir) return tools::ErrorResult(dir.error().Message());
    if (!tools::CommandCWDWithinRoots(*dir, exec_workspace, rawMember(input, "trusted_python_project_roots"),
                                      extra_roots)) {
      external_dir = *dir;
    }
  }
  // An outside directory needs no question of its own under full access or when this session was
  // already granted it.
  const bool dir_needs_approval = !external_dir.empty() &&
                                  textOr(input, "sandbox_mode") != kSandboxDangerFullAccess &&
                                  !Policy->ExecutionDirectoryIsGranted(session_id, external_dir);
  std::string reason = verdict.Reason.empty() ? std::string(kDefaultPromptReason) : verdict.Reason;
  if (dir_needs_approval) {
    // With prompts disabled the question could not be put, so the call is blocked here with advice
    // rather than sent to the broker.
    if (textOr(input, "approval_policy") == kApprovalNever) {
      return blockedResult(true, "TOOL_CWD_NOT_AUTHORIZED",
                           "The external execution directory is not authorized and approval prompts are disabled. "
                           "Choose it as the session workspace or enable execution approval.");
    }
    reason += "\nAllow execution/read access in external directory " + external_dir +
              "? This does not extend the sandbox write boundary (workspace: " + exec_workspace + ").";
  }
  std::string decision = verdict.Decision;
  // Only an allow is raised to ask; a deny or a danger confirmation stays as strict as it was.
  // verdict.Decision keeps the policy's own answer for chooseOptions and for the grants below.
  if (decision == kDecisionAllow && dir_needs_approval) decision = kDecisionAsk;

  // The directory is recorded even when no question was needed, for example under full access.
  auto run = [&]() -> std::optional<tools::ToolResult> {
    if (!external_dir.empty()) input["authorized_execution_cwd"] = external_dir;
    return std::nullopt;
  };
  if (decision == kDecisionDeny) return blockedResult(true, "TOOL_POLICY_DENIED", reason);
  if (decision == kDecisionAllow) return run();

  PromptOptions options = chooseOptions(verdict.Decision, input, dir_needs_approval);
  // A session approval needs a session to hold it: without one the answer counts once, and the
  // question offers no session scope.
  const bool has_session = !base::TrimSpace(session_id).empty();
  if (!has_session) options.AllowSessionScope = false;
  // The question shows the resolved outside directory, while `input` keeps the `cwd` the model
  // wrote.
  ToolInput prompt_input = input;
  if (!external_dir.empty()) prompt_input["cwd"] = external_dir;

  const bool desktop = Policy->DesktopPolicyEnabled();
  std::string permission_class;
  permission::AuthScope scope;
  std::optional<PermissionRisk> risk;
  if (desktop) {
    const std::string grant_subject =
        options.GrantSubject.empty() ? PolicySubject(tool, prompt_input) : options.GrantSubject;
    permission_class = ResolvePermissionClass(tool, grant_subject, "");
    const bool high_confirmation = options.ConfirmationLevel == "high";
    // A foreign tool of a trusted built-in's name asks as any tool does.
    if (builtin && IsTrustedBuiltinPermissionTool(tool) && options.RiskLevel == "standard" && !high_confirmation &&
        permission_class.empty()) {
      return run();
    }
    std::string classify_workspace = exec_workspace;
    // The risk is judged against the workspace the session is bound to, when there is one, and
    // otherwise against the one the call runs in.
    if (binding_before && binding_before->CanonicalWorkspace && !binding_before->CanonicalWorkspace->empty()) {
      classify_workspace = *binding_before->CanonicalWorkspace;
    }
    risk = ClassifyPermissionRisk({.Tool = std::string(tool),
                                   .Params = prompt_input,
                                   .WorkspaceRoot = classify_workspace,
                                   .RiskLevel = options.RiskLevel,
                                   .ConfirmationLevel = options.ConfirmationLevel});
    const bool every_time = MustConfirmEveryTime(*risk);
    scope = Policy->AuthScope();
    const bool low = risk->Risk == kRiskLow;
    // A scoped grant answers for a low risk only, and needs both a session and a user to look it
    // up by.
    if (!session_id.empty() && !scope.UserID.empty() && low && Policy->HasScoped(scope, session_id, *risk)) {
      return run();
    }
    // A class grant covers a wider set of calls, so it counts only at standard risk and is passed
    // over for anything that must be confirmed every time.
    if (options.RiskLevel == "standard" && !high_confirmation && !every_time && options.AllowSessionScope &&
        !session_id.empty() && !permission_class.empty() && !scope.UserID.empty() &&
        Policy->HasClass(scope, session_id, permission_class)) {
      return run();
    }
    // Keeps the earlier setting, because the next statement overwrites it and SessionScopeWithheld
    // must tell "withheld for this category" from "not on offer to begin with".
    const bool allowed = options.AllowSessionScope;
    // A directory approval is high risk and would lose its session scope by the first test; the
    // second one keeps it.
    options.AllowSessionScope = allowed && !high_confirmation && !every_time &&
                                (options.RiskLevel == "standard" || IsExecutionDirectoryPermission(tool, grant_subject));
    options.PermissionClass = permission_class;
    if (every_time && allowed && !high_confirmation) options.SessionScopeWithheld = AlwaysConfirmCategory(*risk);
    if (!session_id.empty() && !scope.UserID.empty() && low) {
      options.ScopedPermission = ScopedPermissionWire{std::string(kRiskLow), risk->Kind, risk->Scope};
    }
    options.RiskClassification = *risk;
  }

  // Placed after the grant checks, so an unattended run can still use what was granted before;
  // only a call that would need a new question is refused.
  if (Policy->SessionUnattended(session_id)) {
    return blockedResult(true, "TOOL_UNATTENDED_APPROVAL",
                         "An unattended run cannot ask for approval (" + reason + ")");
  }
  const Outcome outcome = Broker->Request(ctx, tool, prompt_input, reason, session_id, options);
  if (outcome.Decision != kDecisionAllow) {
    if (desktop) {
      // Whatever is not an allow, a timeout or an unanswered question included, ends the session's
      // scoped grants, so later calls ask again.
      Policy->RevokeScopedSession(session_id);
      // Nobody's refusal is not remembered as a person's.
      if (Denials && !outcome.Unanswered()) {
        Denials->Remember(session_id, outcome.TimedOut ? "timeout" : "explicit_human_deny",
                          SummarizePermissionAction(tool, &prompt_input));
      }
    }
    // Separates the two refusals by source: silence is reported as the policy's, a person's answer
    // as explicit_human_deny.
    if (outcome.Unanswered()) return unansweredResult(outcome, reason);
    return blockedResult(false, "TOOL_HUMAN_DENIED", reason);
  }
  if (!external_dir.empty()) {
    // The approval was given for a directory outside the workspace as it was then. If the session
    // has since been bound elsewhere, the answer no longer fits and the call must start over.
    if (!sameBinding(binding_before, Policy->SessionBinding(session_id))) {
      return blockedResult(true, "TOOL_CWD_POLICY_CHANGED",
                           "Session workspace changed while waiting for directory approval; retry in the current "
                           "session.");
    }
  }
  // Follows any allowing answer to a low risk, whatever its scope; the session scope below governs
  // the directory, class and subject grants.
  if (desktop && risk && risk->Risk == kRiskLow && !session_id.empty() && !scope.UserID.empty()) {
    Policy->GrantScoped(scope, session_id, *risk);
  }
  if (outcome.Scope == kScopeSession) {
    // Stores the directory and not the command, so another command there skips the directory
    // question but is still judged for itself.
    if (dir_needs_approval && options.AllowSessionScope) {
      Policy->GrantSessionForCurrentPolicy(session_id, "execution_directory", external_dir);
    } else if (verdict.Decision == kDecisionAsk && !dir_needs_approval && options.AllowSessionScope) {
      if (desktop && !permission_class.empty() && !scope.UserID.empty()) {
        Policy->GrantClass(scope, session_id, permission_class);
      }
      Policy->GrantSessionForCurrentPolicy(session_id, PolicySubject(tool, input),
                                           SessionGrantPattern(tool, input, working_dir));
    }
  }
  return run();
}

// Returns nothing when the user agrees and a blocked result otherwise. Both the tools' own Confirm
// and the judge of opened files come through here.
std::optional<tools::ToolResult> Runtime::confirmEveryTime(const base::Context& ctx, std::string_view tool,
                                                           const ToolInput& input, const std::string& session_id,
                                                           bool channel_run, std::string_view reason) const {
  if (!Broker || !Policy) return blockedResult(true, "TOOL_APPROVAL_UNANSWERED", "no one could be asked for approval");
  // Checked before the broker is called, so no question is published that nobody could answer.
  if (channel_run || Policy->SessionUnattended(session_id)) {
    return blockedResult(true, "TOOL_UNATTENDED_APPROVAL",
                         "An unattended run cannot ask for approval (" + std::string(reason) + ")");
  }
  const PromptOptions options{.RiskLevel = "high", .ConfirmationLevel = "high", .CountdownSeconds = 10};
  const Outcome outcome = Broker->Request(ctx, tool, input, reason, session_id, options);
  // The outcome's scope is not looked at, so an answer counts for this one question only.
  if (outcome.Decision == kDecisionAllow) return std::nullopt;
  if (outcome.Unanswered()) return unansweredResult(outcome, reason);
  return blockedResult(false, "TOOL_HUMAN_DENIED", reason);
}

}  // namespace molvek::permission
