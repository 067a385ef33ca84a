/*
 * Builds the hook that gives a newly created bot its first message. The hook settles which session
 * manager to use when it is built, and each call then starts one background task that picks the
 * text, seeds the main session and announces the result. The tasks share one constant set of
 * dependencies.
 */
#include "internal/assembly/bot_greeting.h"

#include <utility>

#include "internal/base/strings.h"
#include "internal/base/task_group.h"
#include "internal/bot/greeting.h"
#include "internal/bot/store.h"

namespace molvek::assembly {
namespace {

// Greetings of callers that gave no group of their own; joined when the process ends.
const std::shared_ptr<base::TaskGroup>& processGreetingTasks() {
  static const auto group = std::make_shared<base::TaskGroup>();
  return group;
}

struct greetingDeps {
  std::string data_dir;
  std::shared_ptr<provider::Streamer> streamer;
  std::shared_ptr<bot::Store> bots;
  std::shared_ptr<session::Manager> sessions;
  std::string sessions_dir;
  provider::Config provider;
};

// A greeting of spaces counts as none, so the model is asked. The notice follows a successful
// write into an empty session, so a failed write or a taken session ends quietly.
void greet(const base::Context& ctx, const greetingDeps& d, const bot::Bot& b, std::string_view handoff) {
  if (ctx.Cancelled()) return;
  const std::string lang = bot::ResolveLanguage(d.data_dir);
  std::string text(base::TrimSpace(b.Greeting));
  if (text.empty()) text = bot::GenerateSpecialistGreeting(ctx, d.streamer, d.provider, &b, handoff, lang);
  auto wrote = bot::SeedSessionGreetingIfEmpty(ctx, d.sessions.get(), d.sessions_dir, &b, text);
  if (!wrote || !*wrote) return;
  // A store that cannot notify still gets the greeting written; just the notice is left out.
  if (auto* notifier = dynamic_cast<bot::eventNotifier*>(d.bots.get())) {
    notifier->NotifyEvent({.BotID = b.ID, .Action = "greeting_ready"}, b);
  }
}

}  // namespace

bot::CreateHook buildBotCreateGreetingHook(const AssembleOptions& opts, const provider::Config& provider_cfg,
                                           std::string_view sessions_dir) {
  if (opts.Stateless || !opts.BotStore) return nullptr;
  std::shared_ptr<session::Manager> sessions;
  // The manager behind the run's session store comes first, and a new one over the data directory
  // is the fallback.
  if (auto* p = dynamic_cast<sessionManagerProvider*>(opts.SessionStore.get())) sessions = p->SessionManager();
  if (!sessions) {
    std::string_view dir = base::TrimSpace(opts.DataDir);
    if (dir.empty()) return nullptr;
    sessions = session::NewManager({.DataDir = std::string(dir)});
  }
  // The task holds its own references, so the stores it writes stay while it runs.
  auto deps = std::make_shared<const greetingDeps>(greetingDeps{.data_dir = opts.DataDir,
                                                                .streamer = opts.Streamer,
                                                                .bots = opts.BotStore,
                                                                .sessions = std::move(sessions),
                                                                .sessions_dir = std::string(sessions_dir),
                                                                .provider = provider_cfg});
  auto go_background = opts.GoBackground;
  std::shared_ptr<base::TaskGroup> group = opts.LateToolCalls ? opts.LateToolCalls : processGreetingTasks();
  return [deps, go_background, group](const bot::Bot& created, std::string_view handoff_in) {
    if (base::TrimSpace(created.MainSessionID).empty()) return;
    // The bot and the handoff text are copied, because the caller's references may be gone when
    // the task runs.
    auto task = [deps, b = created, handoff = std::string(handoff_in)](const base::Context& ctx) {
      greet(ctx, *deps, b, handoff);
    };
    // The options' runner passes its own context, while the group's task gets a background
    // context.
    if (go_background) {
      (void)go_background(std::move(task));
      return;
    }
    (void)group->Go([task = std::move(task)] { task(base::Background()); });
  };
}

}  // namespace molvek::assembly
