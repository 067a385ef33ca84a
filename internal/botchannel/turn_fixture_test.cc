// The channel-turn fixture (turn_test_util.h).
#include "internal/base/json_writer.h"
#include "internal/botchannel/turn_test_util.h"

namespace molvek::botchannel::testing {

namespace json = boost::json;

// An empty data_dir puts the data in the fixture's own temporary folder; a given one is reopened,
// which is how the kill test loads what its killed child left behind. The callbacks below capture
// this, so the destructor must let their work end before the members go.
TurnFixture::TurnFixture(std::string data_dir) : root(data_dir.empty() ? dir.Path() : std::move(data_dir)) {
  sessions = session::NewManager({.DataDir = root});
  bots = bot::NewLocalDirStore(root + "/agents");
  chat = chat::NewManager({.Executor = [this](const base::Context& ctx, std::string_view, const base::RawJSON& params,
                                              const chat::EmitFunc& emit) { return execute(ctx, params, emit); }});
  svc = std::make_shared<Service>(Deps{
      .Chat = chat,
      .Sessions = sessions,
      .Bots = bots,
      .DataDir = root,
      .ResolveProvider = [this](const base::Context&) -> std::optional<provider::Config> {
        // Read on each call, so a test can flip provider_found between turns.
        if (!provider_found) return std::nullopt;
        return provider::Config{.BaseURL = "http://127.0.0.1:1", .APIKey = "sk-test", .Model = "m"};
      },
      .ProcessEpoch = [] { return std::string("epoch-0000000000000001"); },
      .DefaultWorkspace = [] { return std::string(); },
      .Publish =
          [this](std::string_view line) {
            std::lock_guard lock(mu_);
            events_.emplace_back(line);
          },
      .GoBackground =
          [this](std::function<void(const base::Context&)> fn) {
            // The task gets the background context, which nothing cancels, so the destructor has
            // to wait for it to return.
            return tasks.Go([fn = std::move(fn)] { fn(base::Background()); });
          },
  });
}

TurnFixture::~TurnFixture() {
  // Background tasks end first because a turn among them may still start a chat run; closing chat
  // before that would change how the turn ends.
  tasks.Close();
  tasks.Wait();
  // Runs still ending use the scripts below; they finish before those go away.
  chat->Close();
  (void)chat->WaitRunsDone(base::Background());
}

void TurnFixture::Push(Script s) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(s));
}

std::shared_ptr<bot::Bot> TurnFixture::MakeBot(std::string_view name) {
  auto made = bots->Create(base::Background(), {.Name = std::string(name)});
  EXPECT_TRUE(made.has_value());
  return std::make_shared<bot::Bot>(made ? *made : bot::Bot{});
}

// A failed ASSERT leaves only this helper, and the caller goes on. The store's record is updated,
// while b keeps its old values.
void TurnFixture::Bind(const std::shared_ptr<bot::Bot>& b, const bot::UpdateInput& patch) {
  ASSERT_TRUE(bots->Update(base::Background(), b->ID, patch).has_value());
}

channelRunRequest TurnFixture::Request(const std::shared_ptr<bot::Bot>& b, std::string_view chat_id,
                                       std::string_view text, bool owner, std::string_view chat_type) {
  channelRunRequest req;
  // The padding is deliberate input: the conversation key and the source carry plain "feishu", so
  // the turn sees two spellings.
  req.Channel = " feishu ";
  req.Bot = b;
  req.ChatType = std::string(chat_type);
  req.ConversationKey = {.BotID = b->ID, .Channel = "feishu", .AccountID = "app", .ConversationID = std::string(chat_id)};
  req.Hint = {.ChatType = std::string(chat_type), .Title = "Chat " + std::string(chat_id),
              .OriginTrust = owner ? std::string(kOriginTrustedOwner) : ""};
  req.OriginTrust = owner ? std::string(kOriginTrustedOwner) : std::string(kOriginUntrustedExternal);
  // Owner stays false even for an owner's request, so these turns wait in the limiter's ordinary
  // line.
  req.OwnerInitiated = owner;
  req.DisplayText = std::string(text);
  req.ModelPrompt = "[header]\n" + std::string(text);
  // The chat id is copied into the closure, which outlives the caller's string_view.
  req.BuildSource = [chat = std::string(chat_id)](std::string_view direction, std::string_view id) {
    json::object m{{"channel", "feishu"}, {"direction", direction}, {"chatId", chat}};
    if (!id.empty()) m["messageId"] = id;
    return m;
  };
  return req;
}

std::vector<json::value> TurnFixture::Params() const {
  std::lock_guard lock(mu_);
  return params_;
}

std::vector<std::string> TurnFixture::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

chat::ExecutionOutcome TurnFixture::execute(const base::Context& ctx, const base::RawJSON& params,
                                            const chat::EmitFunc& emit) {
  Script s;
  {
    // One lock covers taking the script and recording the parameters, so Params()[i] belongs to
    // the i-th script taken. When the queue is empty the last script repeats: after pushing A and
    // B, three runs play A, B, B.
    std::lock_guard lock(mu_);
    if (!scripts_.empty()) {
      last_ = std::move(scripts_.front());
      scripts_.pop_front();
    }
    s = last_;
    auto parsed = base::ParseJSON(params.view());
    // Unparsable parameters are stored as null, keeping one entry per run.
    params_.push_back(parsed ? *parsed : json::value());
  }
  // Emitted before the gate and outside the lock, so a test can see partial text and call Params()
  // while the run is held.
  for (const std::string& d : s.Deltas) emit("text_delta", json::value(d));
  if (s.Gate) s.Gate->Wait(ctx);
  chat::ExecutionOutcome out;
  // Checked before the scripted error, so a run cancelled at its gate reports cancellation even if
  // its script has an Error.
  if (ctx.Cancelled()) {
    out.Err = base::ErrCanceled();
    return out;
  }
  if (!s.Error.empty()) {
    out.Err = base::Error(s.Error);
    out.Result.Error = s.Error;
    return out;
  }
  std::string prompt;
  if (auto parsed = base::ParseJSON(params.view()); parsed && parsed->is_object()) {
    if (const json::value* m = parsed->get_object().if_contains("message"); m && m->is_string()) prompt = m->get_string();
  }
  std::vector<chat::Message> turn{chat::Message{{"role", "user"}, {"content", prompt}}};
  // With an empty Reply the turn holds the user message alone, a run that ends without assistant
  // text.
  if (!s.Reply.empty()) {
    turn.push_back(chat::Message{{"role", "assistant"},
                                 {"content", json::array{json::object{{"type", "text"}, {"text", s.Reply}}}},
                                 {"stop_reason", "end_turn"}});
  }
  out.Result.TurnMessages = chat::MessageList::From(turn);
  out.Result.Messages = out.Result.TurnMessages;
  out.Result.HasTurnMessages = true;
  return out;
}

}  // namespace molvek::botchannel::testing
