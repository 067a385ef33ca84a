/*
 * Offers the board store to an agent as six tools that list and create boards and upsert, move,
 * delete or comment on cards. NewBoardTools trims the run's options, picks one store and hands
 * both to six BoardTool objects, which differ just in their Op. Execute decodes the call's JSON
 * into that operation's input struct, calls the store with a scope taken from the options, and
 * answers through StoreAnswer. A process-wide store, guarded by a lock, is reused when the data
 * directory matches. A separate check reads the environment and the config file to tell whether
 * boards are turned off.
 */
#include "internal/board/tools.h"

#include <cstdlib>
#include <shared_mutex>

#include "internal/base/file_confined.h"
#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"
#include "internal/config/toml_file.h"
#include "internal/findings/tools.h"

namespace molvek::board {
namespace {

// Guards the pointer g_store, not the store behind it. Readers take it shared; setting and
// clearing take it exclusively.
std::shared_mutex g_mu;
std::shared_ptr<Store> g_store;

constexpr std::size_t kMaxConfigBytes = 16 << 20;

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// ensure_default is optional because leaving it out means true, which a plain bool starting at
// false could not express.
struct ListInput {
  std::string board_id;
  std::optional<bool> ensure_default;
};
struct CreateInput {
  std::string title, prefix;
};
// One struct serves both create and update. The optionals keep an omitted property apart from an
// empty one, which an update needs; card_id and key are plain because blank and absent mean the
// same there.
struct UpsertInput {
  std::string board_id, card_id, key;
  std::optional<std::string> title, description, status;
  std::optional<std::int64_t> order;
  std::optional<std::string> assignee_bot_id, assignee_bot_name, sub_agent_child_id, child_session_id, run_id;
  std::optional<std::vector<Artifact>> artifacts;
  std::optional<std::vector<std::string>> labels, tags;
  std::optional<std::string> source_plan_step;
};
struct MoveInput {
  std::string board_id, card_id, key, status;
  std::optional<std::int64_t> order;
};
struct CardRefInput {
  std::string board_id, card_id, key;
};
struct CommentInput {
  std::string board_id, card_id, key, content, author_kind, author_label, bot_id;
  std::vector<std::string> plan_draft;
};

}  // namespace
}  // namespace molvek::board

// A template of molvek::base cannot be specialized from inside molvek::board, so the namespace is
// closed here and reopened below. The input structs can still be named, as their unnamed namespace
// belongs to this same source file.
template <>
struct molvek::base::JsonFields<molvek::board::ListInput> {
  using I = molvek::board::ListInput;
  static constexpr std::string_view kName = "listInput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("board_id", &I::board_id), JsonField("ensure_default", &I::ensure_default));
};
template <>
struct molvek::base::JsonFields<molvek::board::CreateInput> {
  using I = molvek::board::CreateInput;
  static constexpr std::string_view kName = "createInput";
  static constexpr auto kFields = std::make_tuple(JsonField("title", &I::title), JsonField("prefix", &I::prefix));
};
template <>
struct molvek::base::JsonFields<molvek::board::UpsertInput> {
  using I = molvek::board::UpsertInput;
  static constexpr std::string_view kName = "upsertInput";
  // These names and the property names in Schema describe the same input in two places, and
  // nothing here checks one against the other, so a property that is added or renamed has to
  // change in both.
  static constexpr auto kFields = std::make_tuple(
      JsonField("board_id", &I::board_id), JsonField("card_id", &I::card_id), JsonField("key", &I::key),
      JsonField("title", &I::title), JsonField("description", &I::description), JsonField("status", &I::status),
      JsonField("order", &I::order), JsonField("assignee_bot_id", &I::assignee_bot_id),
      JsonField("assignee_bot_name", &I::assignee_bot_name), JsonField("sub_agent_child_id", &I::sub_agent_child_id),
      JsonField("child_session_id", &I::child_session_id), JsonField("run_id", &I::run_id),
      JsonField("artifacts", &I::artifacts), JsonField("labels", &I::labels), JsonField("tags", &I::tags),
      JsonField("source_plan_step", &I::source_plan_step));
};
template <>
struct molvek::base::JsonFields<molvek::board::MoveInput> {
  using I = molvek::board::MoveInput;
  static constexpr std::string_view kName = "moveInput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("board_id", &I::board_id), JsonField("card_id", &I::card_id), JsonField("key", &I::key),
                      JsonField("status", &I::status), JsonField("order", &I::order));
};
template <>
struct molvek::base::JsonFields<molvek::board::CardRefInput> {
  using I = molvek::board::CardRefInput;
  static constexpr std::string_view kName = "cardRefInput";
  static constexpr auto kFields =
      std::make_tuple(JsonField("board_id", &I::board_id), JsonField("card_id", &I::card_id), JsonField("key", &I::key));
};
template <>
struct molvek::base::JsonFields<molvek::board::CommentInput> {
  using I = molvek::board::CommentInput;
  static constexpr std::string_view kName = "commentInput";
  static constexpr auto kFields = std::make_tuple(
      JsonField("board_id", &I::board_id), JsonField("card_id", &I::card_id), JsonField("key", &I::key),
      JsonField("content", &I::content), JsonField("author_kind", &I::author_kind),
      JsonField("author_label", &I::author_label), JsonField("bot_id", &I::bot_id),
      JsonField("plan_draft", &I::plan_draft));
};

namespace molvek::board {
namespace {

using findings::StoreAnswer;

// A new operation needs a case in Schema, Spec and Execute, and an entry in the list in
// NewBoardTools.
enum class Op { kList, kCreate, kUpsert, kMove, kDelete, kComment };

constexpr std::string_view kStatusEnum = R"("enum":["for_review","in_progress","queued","done","canceled"])";
// Three comma-separated properties with no enclosing braces and no comma at the end, so text that
// follows has to begin with one.
constexpr std::string_view kRefProps =
    R"("board_id":{"type":"string","description":"Board id; omitted means the scope's default board."},"card_id":{"type":"string","description":"Card id."},"key":{"type":"string","description":"Short card key such as QX-3, used when card_id is empty."})";

std::string Schema(Op op) {
  const std::string refs(kRefProps);
  const std::string status = std::string(R"("status":{"type":"string",)") + std::string(kStatusEnum) + "}";
  switch (op) {
    case Op::kList:
      return R"({"type":"object","properties":{"board_id":{"type":"string","description":"A board to fetch; omitted lists the scope's boards."},"ensure_default":{"type":"boolean","description":"Make the scope's default board when missing (default true)."}}})";
    case Op::kCreate:
      return R"({"type":"object","properties":{"title":{"type":"string"},"prefix":{"type":"string","description":"2 to 6 upper-case characters for card keys."}},"required":["title"]})";
    // There is no "required" list here: an update may send just a reference and the changed field,
    // while a create sends no reference.
    case Op::kUpsert:
      return R"({"type":"object","properties":{)" + refs +
             R"(,"title":{"type":"string"},"description":{"type":"string"},)" + status +
             R"(,"order":{"type":"integer","description":"0-based position in the column."},"assignee_bot_id":{"type":"string"},"assignee_bot_name":{"type":"string"},"sub_agent_child_id":{"type":"string"},"child_session_id":{"type":"string"},"run_id":{"type":"string"},"artifacts":{"type":"array","items":{"type":"object","properties":{"kind":{"type":"string"},"label":{"type":"string"},"ref":{"type":"string"}},"required":["label","ref"]}},"labels":{"type":"array","items":{"type":"string"}},"tags":{"type":"array","items":{"type":"string"},"description":"At most 12 tags of 32 characters."},"source_plan_step":{"type":"string"}}})";
    case Op::kMove:
      return R"({"type":"object","properties":{)" + refs + "," + status +
             R"(,"order":{"type":"integer","description":"0-based position in the column."}},"required":["status"]})";
    case Op::kDelete:
      return R"({"type":"object","properties":{)" + refs + "}}";
    case Op::kComment:
      return R"({"type":"object","properties":{)" + refs +
             R"(,"content":{"type":"string"},"author_kind":{"type":"string","enum":["ai_discovery","human"],"description":"Default ai_discovery."},"author_label":{"type":"string"},"bot_id":{"type":"string","description":"Defaults to the run's bot."},"plan_draft":{"type":"array","items":{"type":"string"},"description":"1 to 8 short steps of a proposed plan."}},"required":["content"]})";
  }
  return "{}";
}

// One instance, held as const by the six tools, so they act on the same store with the same scope.
struct Shared {
  tools::BoardToolOptions options;
  std::shared_ptr<Store> store;
  ScopeQuery Query() const {
    // A bot's run keeps to its own scope: boards of other scopes are not found by id.
    return ScopeQuery{.BotID = options.BotID,
                      .Workspace = options.Workspace,
                      .SessionID = options.SessionID,
                      .ScopeOnly = !options.BotID.empty()};
  }
};

// card_id wins over key, and a blank card_id counts as absent: " " with "QX-3" gives "QX-3". One
// string is enough because the store accepts an id or a key in the same parameter. Both blank
// gives an empty string.
std::string CardRef(const std::string& card_id, const std::string& key) {
  std::string ref = Trim(card_id);
  return ref.empty() ? Trim(key) : ref;
}

class BoardTool : public tools::Tool {
 public:
  BoardTool(Op op, std::shared_ptr<const Shared> shared) : op_(op), shared_(std::move(shared)) {}

  bool Builtin() const override { return true; }
  tools::ToolSpec Spec() const override {
    tools::ToolSpec s;
    s.Tags = {"board", "kanban"};
    switch (op_) {
      case Op::kList:
        s.Name = "board_list";
        s.Description = "List the task boards of this scope, or fetch one board with its cards by board_id.";
        break;
      case Op::kCreate:
        s.Name = "board_create";
        s.Description = "Create a task board in this scope.";
        break;
      case Op::kUpsert:
        s.Name = "board_upsert_card";
        s.Description =
            "Create a card, or update the card named by card_id or its short key (such as QX-3). An omitted board "
            "means the scope's default board.";
        break;
      case Op::kMove:
        s.Name = "board_move_card";
        s.Description =
            "Move a card, named by card_id or its short key, to a status column and optionally a position. An "
            "omitted board means the scope's default board.";
        break;
      case Op::kDelete:
        s.Name = "board_delete_card";
        s.Description = "Delete a card named by card_id or its short key. An omitted board means the scope's default board.";
        break;
      case Op::kComment:
        s.Name = "board_add_comment";
        s.Description =
            "Comment on a card named by card_id or its short key, for example with a discovery or a proposed plan. "
            "An omitted board means the scope's default board.";
        break;
    }
    s.InputSchema = base::RawJSON(Schema(op_));
    s.Write = op_ != Op::kList;
    s.SideEffect = std::string(op_ == Op::kList ? tools::kSideEffectReadOnly : tools::kSideEffectWrite);
    return s;
  }

  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    Store& store = *shared_->store;
    const ScopeQuery q = shared_->Query();
    const std::string name = Spec().Name;
    // Turns a decoding failure into a tool answer that names the tool, beginning for instance with
    // "invalid board_move_card input:".
    auto bad = [&name](const base::Error& e) {
      return tools::ErrorResult(base::Sprintf("invalid %s input: %v", name, e));
    };
    const std::string_view input = call.Input.view();
    switch (op_) {
      case Op::kList: {
        ListInput in;
        // A list call needs no arguments: empty input skips the parser and leaves the defaults,
        // which list the scope's boards and make the default one if it is missing.
        if (!input.empty()) {
          if (auto st = base::FromJSON(input, in, base::MessageParseBound(input.size())); !st) return bad(st.error());
        }
        if (const std::string id = Trim(in.board_id); !id.empty()) return StoreAnswer(store.GetBoard(ctx, q, id));
        return StoreAnswer(store.List(ctx, q, in.ensure_default.value_or(true)));
      }
      case Op::kCreate: {
        auto in = base::FromMessageJSON<CreateInput>(input);
        if (!in) return bad(in.error());
        return StoreAnswer(store.CreateBoard(ctx, {.Query = q, .Title = in->title, .Prefix = in->prefix}));
      }
      case Op::kUpsert: {
        auto in = base::FromMessageJSON<UpsertInput>(input);
        if (!in) return bad(in.error());
        const std::string ref = CardRef(in->card_id, in->key);
        // The reference decides between update and create: {"key":"QX-3","status":"done"} updates
        // that card, {"title":"Ship"} creates one. A reference that matches no card is an error
        // from UpdateCard and does not fall through to a create, so a mistyped key adds no card.
        if (!ref.empty()) {
          return StoreAnswer(store.UpdateCard(ctx, q, in->board_id, ref,
                                         {.Title = in->title,
                                          .Description = in->description,
                                          .Status = in->status,
                                          .Order = in->order,
                                          .AssigneeBotID = in->assignee_bot_id,
                                          .AssigneeBotName = in->assignee_bot_name,
                                          .SubAgentChildID = in->sub_agent_child_id,
                                          .ChildSessionID = in->child_session_id,
                                          .RunID = in->run_id,
                                          .Artifacts = in->artifacts,
                                          .Labels = in->labels,
                                          .Tags = in->tags,
                                          .SourcePlanStep = in->source_plan_step}));
        }
        // A new card has no earlier values to keep, so omitted fields become empty ones. Order
        // stays optional because 0 is a real position, the top, while unset means the end of the
        // column.
        return StoreAnswer(store.CreateCard(ctx, q, in->board_id,
                                       {.Title = in->title.value_or(""),
                                        .Description = in->description.value_or(""),
                                        .Status = in->status.value_or(""),
                                        .Order = in->order,
                                        .AssigneeBotID = in->assignee_bot_id.value_or(""),
                                        .AssigneeBotName = in->assignee_bot_name.value_or(""),
                                        .SubAgentChildID = in->sub_agent_child_id.value_or(""),
                                        .ChildSessionID = in->child_session_id.value_or(""),
                                        .RunID = in->run_id.value_or(""),
                                        .Artifacts = in->artifacts.value_or(std::vector<Artifact>{}),
                                        .Labels = in->labels.value_or(std::vector<std::string>{}),
                                        .Tags = in->tags.value_or(std::vector<std::string>{}),
                                        .SourcePlanStep = in->source_plan_step.value_or("")}));
      }
      case Op::kMove: {
        auto in = base::FromMessageJSON<MoveInput>(input);
        if (!in) return bad(in.error());
        // A blank reference is passed on, and the store refuses it with "card id is required".
        return StoreAnswer(store.MoveCard(ctx, q, in->board_id, CardRef(in->card_id, in->key),
                                     {.Status = in->status, .Order = in->order}));
      }
      case Op::kDelete: {
        auto in = base::FromMessageJSON<CardRefInput>(input);
        if (!in) return bad(in.error());
        return StoreAnswer(store.DeleteCard(ctx, q, in->board_id, CardRef(in->card_id, in->key)));
      }
      case Op::kComment: {
        auto in = base::FromMessageJSON<CommentInput>(input);
        if (!in) return bad(in.error());
        const std::string ref = CardRef(in->card_id, in->key);
        // Checked before the default board is resolved, so a call that names no card does not
        // create a board as a side effect.
        if (ref.empty()) return tools::ErrorResult("invalid board or card id: card_id or key is required");
        std::string board_id = Trim(in->board_id);
        if (board_id.empty()) {
          auto def = store.EnsureDefault(ctx, q);
          if (!def) return tools::ErrorResult(def.error().Message());
          board_id = def->first.ID;
        }
        std::string kind = Trim(in->author_kind);
        if (kind.empty()) kind = "ai_discovery";
        std::string bot = Trim(in->bot_id);
        // bot_id is just recorded with the comment. The scope comes from q, built from the run's
        // own options, so naming another bot here does not change which boards can be reached.
        if (bot.empty()) bot = shared_->options.BotID;
        // The scope is passed along just for a bot's run, which limits the lookup to that scope's
        // folder. For a run without a bot the pointer is null, and a board of another scope may be
        // found by its id.
        return StoreAnswer(store.AddComment(ctx, board_id, ref,
                                       {.AuthorKind = kind,
                                        .AuthorLabel = in->author_label,
                                        .BotID = bot,
                                        .Content = in->content,
                                        .PlanDraft = in->plan_draft},
                                       q.ScopeOnly ? &q : nullptr));
      }
    }
    return tools::ErrorResult("unknown board tool");
  }

 private:

  Op op_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace

// Null is accepted and leaves no store set. Tools already built keep the store they resolved; a
// change here affects later NewBoardTools calls.
void SetGlobalBoardStore(std::shared_ptr<Store> store) {
  std::unique_lock lock(g_mu);
  g_store = std::move(store);
}

// Clears the global just when it is still the given store. If A was set and then replaced by B, an
// owner that shuts down A leaves B in place. A null argument does nothing.
void ClearGlobalBoardStoreIf(const std::shared_ptr<Store>& store) {
  std::unique_lock lock(g_mu);
  if (store && g_store == store) g_store.reset();
}

// Returns a copy of the pointer, so the store stays alive for the caller even if the global is
// cleared right after.
std::shared_ptr<Store> getGlobalBoardStore() {
  std::shared_lock lock(g_mu);
  return g_store;
}

// Boards count as enabled unless they are turned off explicitly. The environment variable comes
// first and can only disable them; without a truthy value there, the config file decides. A file
// that cannot be read or decoded leaves boards enabled.
bool IsBoardCapabilityDisabled(const std::string& data_dir, const std::string& config_path) {
  if (const char* env = std::getenv("MOLVEK_DISABLE_BOARD"); env != nullptr && base::IsTruthy(env)) return true;
  // The path is picked in order: config_path, then config.toml under data_dir, then the default
  // path. A blank config_path with data_dir "/data" gives "/data/config.toml".
  std::string path = Trim(config_path);
  if (path.empty() && !Trim(data_dir).empty()) path = base::Join(Trim(data_dir), "config.toml");
  if (path.empty()) path = config::DefaultConfigPath();
  if (path.empty()) return false;
  // Only a regular file is read: a pipe named here would hold the run up.
  auto bytes = base::ReadCallerFile(path, kMaxConfigBytes);
  if (!bytes) return false;
  auto cfg = config::DecodeAppConfigTOML(*bytes);
  if (!cfg) return false;
  auto it = cfg->Plugins.State.find("capability:kanban_board");
  // There may be no entry, an entry with Enabled unset, or one with a value. Just an explicit
  // false disables boards.
  return it != cfg->Plugins.State.end() && it->second.Enabled.has_value() && !*it->second.Enabled;
}

std::shared_ptr<Store> resolveBoardStore(const tools::BoardToolOptions& options) {
  // A store given in the options goes before the global one. The cast is not checked at run time,
  // so options.Store has to point to a Store.
  if (options.Store) return std::static_pointer_cast<Store>(options.Store);
  const std::string dir = Trim(options.DataDir);
  if (auto global = getGlobalBoardStore()) {
    // The global store is reused when no directory is asked for or when both are the same after
    // cleaning, so "/data/" matches "/data". A store made below is given no change observer, so
    // reuse is also what lets an observer on the global store see the changes these tools make.
    if (dir.empty() || base::Clean(dir) == base::Clean(global->DataDir())) return global;
  }
  std::vector<StoreOption> opts;
  if (options.BotResolver) {
    opts.push_back(WithBotWorkspaceResolver(std::make_shared<BotWorkspaceResolverFunc>(options.BotResolver)));
  }
  return NewStore(dir.empty() ? base::Dir(config::DefaultConfigPath()) : dir, opts);
}

std::vector<tools::ToolPtr> NewBoardTools(const tools::BoardToolOptions& options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->options.Workspace = Trim(options.Workspace);
  // Blanks matter here because Shared::Query confines the run to a bot's scope whenever BotID is
  // not empty: untrimmed, an id of " " would count as a bot.
  shared->options.BotID = Trim(options.BotID);
  shared->options.SessionID = Trim(options.SessionID);
  shared->store = resolveBoardStore(shared->options);
  std::shared_ptr<const Shared> s = shared;
  std::vector<tools::ToolPtr> out;
  for (Op op : {Op::kList, Op::kCreate, Op::kUpsert, Op::kMove, Op::kDelete, Op::kComment}) {
    out.push_back(std::make_shared<BoardTool>(op, s));
  }
  return out;
}

}  // namespace molvek::board
