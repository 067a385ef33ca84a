/*
 * Offers the findings store as four tools: note, list, handle and resolve. NewFindingsTools trims
 * the options once and shares the copy among the tools; each call then picks a store, decodes its
 * JSON input and builds a request from it. Workspace and bot come from the options and never from
 * the input, so a caller cannot choose another scope. The store is picked from the options, the
 * process-wide store or a new one, and that choice is made again at every call. Failures in
 * decoding come back as error results.
 */
#include "internal/findings/tools.h"

#include <shared_mutex>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"

namespace molvek::findings {
namespace {

// Guards the pointer g_store, not the store behind it, which has its own lock. Many tool calls can
// read the pointer at once; only setting it is exclusive.
std::shared_mutex g_mu;
std::shared_ptr<Store> g_store;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Holds no workspace, bot or session, because those are filled in from the options.
struct NoteInput {
  std::string kind, title, where, evidence, why_not_now, body;
};
struct HandleInput {
  std::vector<std::string> files;
  std::string status, handling_session_id;
};
struct ResolveInput {
  std::vector<std::string> files;
  std::string status;
};

}  // namespace
}  // namespace molvek::findings

// The specialisations must come before the first FromJSON call on these types and cannot stand
// inside molvek::findings, so the namespaces are closed here and opened again below.
template <>
struct molvek::base::JsonFields<molvek::findings::NoteInput> {
  using I = molvek::findings::NoteInput;
  static constexpr std::string_view kName = "noteInput";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &I::kind), JsonField("title", &I::title),
                                                  JsonField("where", &I::where), JsonField("evidence", &I::evidence),
                                                  JsonField("why_not_now", &I::why_not_now),
                                                  JsonField("body", &I::body));
};
template <>
struct molvek::base::JsonFields<molvek::findings::HandleInput> {
  using I = molvek::findings::HandleInput;
  static constexpr std::string_view kName = "handleInput";
  static constexpr auto kFields = std::make_tuple(JsonField("files", &I::files), JsonField("status", &I::status),
                                                  JsonField("handling_session_id", &I::handling_session_id));
};
template <>
struct molvek::base::JsonFields<molvek::findings::ResolveInput> {
  using I = molvek::findings::ResolveInput;
  static constexpr std::string_view kName = "resolveInput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("files", &I::files), JsonField("status", &I::status));
};

namespace molvek::findings {
namespace {

enum class Op { kNote, kList, kHandle, kResolve };

// Property names must match the JsonFields table of the input type, and the kinds listed must
// match those that Note accepts. Nothing ties them together at compile time.
constexpr std::string_view kNoteSchema =
    R"({"type":"object","properties":{"kind":{"type":"string","enum":["smell","assumption","question","idea"],"description":"What was noticed: a code smell, an assumption, an open question or an idea."},"title":{"type":"string","description":"One-line summary."},"where":{"type":"string","description":"A file path, symbol or location the finding is about."},"evidence":{"type":"string","description":"What was observed."},"why_not_now":{"type":"string","description":"Why it is not dealt with now."},"body":{"type":"string","description":"Extra markdown."}},"required":["kind","title"]})";
constexpr std::string_view kListSchema = R"({"type":"object","properties":{}})";
constexpr std::string_view kHandleSchema =
    R"({"type":"object","properties":{"files":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Finding file names ending in .md."},"status":{"type":"string","enum":["handling","open"]},"handling_session_id":{"type":"string","description":"The session handling the findings; defaults to the current session when the status is handling."}},"required":["files","status"]})";
constexpr std::string_view kResolveSchema =
    R"({"type":"object","properties":{"files":{"type":"array","items":{"type":"string"},"minItems":1,"description":"Finding file names ending in .md."},"status":{"type":"string","enum":["done","wontfix"]}},"required":["files","status"]})";

// One const copy of the options for all four tools, kept alive by whichever of them lives longest.
struct Shared {
  tools::FindingsToolOptions options;
};

class FindingsTool : public tools::Tool {
 public:
  FindingsTool(Op op, std::shared_ptr<const Shared> shared) : op_(op), shared_(std::move(shared)) {}

  bool Builtin() const override { return true; }
  tools::ToolSpec Spec() const override {
    tools::ToolSpec s;
    s.Tags = {"findings"};
    switch (op_) {
      case Op::kNote:
        s.Name = "findings_note";
        s.Description =
            "Record an out-of-scope finding (a smell, an assumption, a question or an idea) noticed while working, "
            "or merge it into the open finding of the same kind at the same place; then return to the main task.";
        s.InputSchema = base::RawJSON(kNoteSchema);
        break;
      case Op::kList:
        s.Name = "findings_list";
        s.Description = "List the active findings (open, handling, stale) of this scope with their counts.";
        s.InputSchema = base::RawJSON(kListSchema);
        break;
      case Op::kHandle:
        s.Name = "findings_handle";
        s.Description = "Mark findings as being handled by a session, or set them back to open.";
        s.InputSchema = base::RawJSON(kHandleSchema);
        break;
      case Op::kResolve:
        s.Name = "findings_resolve";
        s.Description = "Archive findings into the done folder with the status done or wontfix.";
        s.InputSchema = base::RawJSON(kResolveSchema);
        break;
    }
    // Write and SideEffect state the same fact in two forms, so a new read-only operation has to
    // be added to both conditions.
    s.Write = op_ != Op::kList;
    s.SideEffect = std::string(op_ == Op::kList ? tools::kSideEffectReadOnly : tools::kSideEffectWrite);
    return s;
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    const tools::FindingsToolOptions& o = shared_->options;
    // Looked up per call rather than in the constructor, so a global store set after the tools
    // were built is still used.
    std::shared_ptr<Store> store = resolveFindingsStore(o);
    const std::string name = Spec().Name;
    // Captures name by reference, which works because the lambda is used only within this call.
    auto bad_input = [&name](const base::Error& e) {
      return tools::ErrorResult(base::Sprintf("invalid %s input: %v", name, e));
    };
    switch (op_) {
      case Op::kNote: {
        auto in = base::FromJSON<NoteInput>(call.Input.view());
        if (!in) return bad_input(in.error());
        // Kind and title are passed on unchecked; Note validates them and its error becomes the
        // answer.
        return StoreAnswer(store->Note(ctx, NoteRequest{.Workspace = o.Workspace,
                                                   .BotID = o.BotID,
                                                   .SourceSessionID = o.SessionID,
                                                   .Kind = in->kind,
                                                   .Title = in->title,
                                                   .Where = in->where,
                                                   .Evidence = in->evidence,
                                                   .WhyNotNow = in->why_not_now,
                                                   .Body = in->body}));
      }
      case Op::kList:
        return StoreAnswer(store->List(ctx, o.Workspace, o.BotID));
      case Op::kHandle: {
        auto in = base::FromJSON<HandleInput>(call.Input.view());
        if (!in) return bad_input(in.error());
        // Normalised here because the default session below depends on it: " Handling " has to
        // count as handling. The error message quotes the text as it was given.
        const std::string status = base::ToLower(base::TrimSpace(in->status));
        if (status != "handling" && status != "open") {
          return tools::ErrorResult(base::Sprintf("invalid status %q (expected handling or open)", in->status));
        }
        std::string session = Trim(in->handling_session_id);
        // Falls back to the current session for handling only, since open needs none. If the
        // options have no session either, the value stays empty and Handle rejects the request.
        if (session.empty() && status == "handling") session = o.SessionID;
        return StoreAnswer(store->Handle(ctx, HandleRequest{.Workspace = o.Workspace,
                                                       .BotID = o.BotID,
                                                       .Files = in->files,
                                                       .Status = status,
                                                       .HandlingSessionID = session}));
      }
      case Op::kResolve: {
        auto in = base::FromJSON<ResolveInput>(call.Input.view());
        if (!in) return bad_input(in.error());
        // The status goes through as given, because Resolve trims and lowers it itself: " WontFix
        // " is accepted.
        return StoreAnswer(store->Resolve(
            ctx, ResolveRequest{.Workspace = o.Workspace, .BotID = o.BotID, .Files = in->files, .Status = in->status}));
      }
    }
    // Reached only if op_ holds a value outside the enumerators; it also gives the function a
    // return after the switch.
    return tools::ErrorResult("unknown findings tool");
  }

 private:

  Op op_;
  std::shared_ptr<const Shared> shared_;
};

std::string DefaultDataDir() { return base::Dir(config::DefaultConfigPath()); }

}  // namespace

void SetGlobalFindingsStore(std::shared_ptr<Store> store) {
  std::unique_lock lock(g_mu);
  g_store = std::move(store);
}

// Returns a copy of the pointer, so the store stays alive for the caller even if another one is
// set meanwhile.
std::shared_ptr<Store> getGlobalFindingsStore() {
  std::shared_lock lock(g_mu);
  return g_store;
}

// Precedence: a store in the options, then the global one if it fits, then a new one. The global
// store fits when no bot resolver is given and the folder is blank or the same as its own.
std::shared_ptr<Store> resolveFindingsStore(const tools::FindingsToolOptions& options) {
  // The cast is not checked at run time, so whoever fills options.Store must put a Store there.
  if (options.Store) return std::static_pointer_cast<Store>(options.Store);
  std::string dir = Trim(options.DataDir);
  std::shared_ptr<Store> global = getGlobalFindingsStore();
  const bool has_resolver = options.BotResolver != nullptr;
  if (dir.empty()) {
    if (!global) {
      dir = DefaultDataDir();
    } else if (!has_resolver) {
      return global;
    } else {
      // A resolver is fixed when a store is built, so the global store cannot take this one. A new
      // store over the same folder does, and it shares the lock with the global one.
      dir = global->DataDir().empty() ? DefaultDataDir() : global->DataDir();
    }
  } else if (global && !has_resolver && base::Clean(dir) == base::Clean(global->DataDir())) {
    // Both paths are cleaned first, so "/d/" and "/d" count as one folder.
    return global;
  }
  std::vector<StoreOption> opts;
  if (has_resolver) {
    // The lambda keeps its own copy of the resolver pointer, because the options are only a
    // reference here and the store may outlive them.
    opts.push_back(WithBotWorkspaceResolver(std::make_shared<BotWorkspaceResolverFunc>(
        [r = options.BotResolver](const base::Context& c, std::string_view bot) { return r->PinnedWorkspacePath(c, bot); })));
  }
  if (global) {
    // The new store takes over the global one's default workspace root, read at each use. The weak
    // pointer avoids keeping a replaced global store alive; once that is gone the root is empty.
    opts.push_back(WithDefaultWorkspaceRoot([weak = std::weak_ptr<Store>(global)] {
      auto g = weak.lock();
      return g ? g->DefaultWorkspaceRoot() : std::string();
    }));
  }
  return NewStore(dir, opts);
}

// Trimming once here lets Execute use these fields directly and treat a blank session as empty.
// DataDir is left as it is, because resolveFindingsStore trims it.
std::vector<tools::ToolPtr> NewFindingsTools(const tools::FindingsToolOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->options.Workspace = Trim(options.Workspace);
  shared->options.BotID = Trim(options.BotID);
  shared->options.SessionID = Trim(options.SessionID);
  std::shared_ptr<const Shared> s = shared;
  return {std::make_shared<FindingsTool>(Op::kNote, s), std::make_shared<FindingsTool>(Op::kList, s),
          std::make_shared<FindingsTool>(Op::kHandle, s), std::make_shared<FindingsTool>(Op::kResolve, s)};
}

}  // namespace molvek::findings
