// bot__list, bot__create and bot__update.
#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/bot/memory.h"
#include "internal/bot/templates.h"
#include "internal/bot/tools.h"
#include "internal/bot/validate.h"
#include "internal/tools/manifests.h"

namespace molvek::bot {
namespace {

// One row of the bot__list answer, filled by hand from a stored bot. The system prompt and the
// channel credentials have no field here, so a row needs no pass through botForToolResult.
struct discoverableBotView {
  std::string owner_kind;
  std::string tenant_id;
  std::string id;
  std::string name;
  std::string role_kind;
  std::string description;
  bot::Capabilities capabilities;
  // Set only when the tool was built with a resolver and that resolver answered for this bot. The
  // table below marks it kOmitEmpty, unlike the configured capabilities.
  std::optional<CapabilityStatus> effective_capabilities;
  bot::WorkspaceBinding workspace_binding;
  bool named_by_user = false;
};
struct listResult {
  std::vector<discoverableBotView> bots;
  bool ok = true;
  // Counts the rows in bots, not the bots in the store: with five stored and two discoverable it
  // is 2.
  std::size_t total = 0;
};
struct createDirectResult {
  Bot bot;
  // Derived from the call's own input: true when the handoff text is more than whitespace.
  bool handoff_recorded = false;
  bool ok = true;
};
struct createTemplateResult {
  Bot bot;
  bool ok = true;
  bool opened = false;
  std::vector<std::string> warnings;
};
struct updateResult {
  Bot bot;
  bool ok = true;
};
// Travels as the text of an error result behind its code, so the model reads it as a refusal. Each
// binding appears twice, as a one-line summary to show the user and as the full record to send
// back.
struct confirmationPayload {
  std::string bot_id;
  std::string bot_name;
  std::string current_summary;
  WorkspaceBinding current_workspace_binding;
  std::string error;
  std::string message;
  std::string proposed_summary;
  WorkspaceBinding proposed_workspace_binding;
};
// The optional members tell an absent key from a given one. Execute asks the owner only about what
// was given, and the store receives an absent one as nullopt.
struct createToolInput {
  std::string Name;
  std::string Description;
  std::string SystemPrompt;
  std::string HandoffContext;
  std::optional<bot::Capabilities> Capabilities;
  std::optional<bot::WorkspaceBinding> WorkspaceBinding;
  std::optional<bool> Discoverable;
  std::string TemplateID;
  std::string WorkspacePath;
  bool CreateNew = false;
};
// An absent key stays nullopt and goes into the patch that way, while an empty string is a value:
// a description of "" for a bot stored with "Helper" counts as a change and is put to the owner.
struct updateToolInput {
  std::string ID;
  std::optional<std::string> Name;
  std::optional<bool> NamedByUser;
  std::optional<std::string> Description;
  std::optional<std::string> SystemPrompt;
  std::optional<bot::Capabilities> Capabilities;
  std::optional<bot::WorkspaceBinding> WorkspaceBinding;
  // Only gets a call past the BOT_WORKSPACE_CONFIRMATION_REQUIRED answer; the owner is still asked
  // through askOwner.
  bool ConfirmWorkspaceChange = false;
  std::optional<bool> Discoverable;

  // Decides what a specialist may send for itself. {"name":"Scout"} passes, {"id":"b2"} alone does
  // not because it renames nothing, and {"name":"Scout","description":""} does not because even an
  // empty description is a value. ID and ConfirmWorkspaceChange are left out of the test since
  // neither changes a field by itself.
  bool isRenameOnly() const {
    return (Name || NamedByUser) && !Description && !SystemPrompt && !Capabilities && !WorkspaceBinding &&
           !Discoverable;
  }
};

}  // namespace
}  // namespace molvek::bot

// The tables stand outside molvek::bot because the macro specialises a template of molvek::base,
// which needs an enclosing namespace. They come before the code that decodes or writes these
// types, as a specialisation must precede its first use. For the two input types the table is also
// the list of accepted keys: unknownMember refuses a key that has no entry here.
MOLVEK_BOT_FIELDS(discoverableBotView, JsonField("owner_kind", &T::owner_kind),
                  JsonField("tenant_id", &T::tenant_id, kOmitEmpty), JsonField("id", &T::id),
                  JsonField("name", &T::name), JsonField("role_kind", &T::role_kind),
                  JsonField("description", &T::description), JsonField("capabilities", &T::capabilities),
                  JsonField("effective_capabilities", &T::effective_capabilities, kOmitEmpty),
                  JsonField("workspace_binding", &T::workspace_binding),
                  JsonField("named_by_user", &T::named_by_user))
MOLVEK_BOT_FIELDS(listResult, JsonField("bots", &T::bots), JsonField("ok", &T::ok), JsonField("total", &T::total))
MOLVEK_BOT_FIELDS(createDirectResult, JsonField("bot", &T::bot), JsonField("handoff_recorded", &T::handoff_recorded),
                  JsonField("ok", &T::ok))
MOLVEK_BOT_FIELDS(createTemplateResult, JsonField("bot", &T::bot), JsonField("ok", &T::ok),
                  JsonField("opened", &T::opened), JsonField("warnings", &T::warnings))
MOLVEK_BOT_FIELDS(updateResult, JsonField("bot", &T::bot), JsonField("ok", &T::ok))
MOLVEK_BOT_FIELDS(confirmationPayload, JsonField("bot_id", &T::bot_id), JsonField("bot_name", &T::bot_name),
                  JsonField("current_summary", &T::current_summary),
                  JsonField("current_workspace_binding", &T::current_workspace_binding),
                  JsonField("error", &T::error), JsonField("message", &T::message),
                  JsonField("proposed_summary", &T::proposed_summary),
                  JsonField("proposed_workspace_binding", &T::proposed_workspace_binding))
MOLVEK_BOT_FIELDS(createToolInput, JsonField("name", &T::Name), JsonField("description", &T::Description),
                  JsonField("system_prompt", &T::SystemPrompt), JsonField("handoff_context", &T::HandoffContext),
                  JsonField("capabilities", &T::Capabilities), JsonField("workspace_binding", &T::WorkspaceBinding),
                  JsonField("discoverable", &T::Discoverable), JsonField("template_id", &T::TemplateID),
                  JsonField("workspace_path", &T::WorkspacePath), JsonField("create_new", &T::CreateNew))
MOLVEK_BOT_FIELDS(updateToolInput, JsonField("id", &T::ID), JsonField("name", &T::Name),
                  JsonField("named_by_user", &T::NamedByUser), JsonField("description", &T::Description),
                  JsonField("system_prompt", &T::SystemPrompt), JsonField("capabilities", &T::Capabilities),
                  JsonField("workspace_binding", &T::WorkspaceBinding),
                  JsonField("confirm_workspace_change", &T::ConfirmWorkspaceChange),
                  JsonField("discoverable", &T::Discoverable))

namespace molvek::bot {

using tools::ToolResult;

// Works on a clone, so the caller's bot keeps its credentials and only the copy shown to the model
// loses them. Every tool answer that carries a whole Bot goes through here; a new credential field
// on a channel needs its own clearing line.
Bot botForToolResult(const Bot& b) {
  Bot out = cloneBot(b);
  if (out.Feishu) out.Feishu->AppSecret.clear();
  if (out.WeCom) out.WeCom->Secret.clear();
  if (out.Slack) {
    out.Slack->AppToken.clear();
    out.Slack->BotToken.clear();
  }
  return out;
}

// Gives the confirmation payload and the owner's questions the same wording for a binding. Mode
// "pinned" with path /srv/app, extra paths /srv/a and /srv/b and a strict sandbox reads
// "mode=pinned, path=/srv/app, extra_paths=[/srv/a, /srv/b], sandbox_strict=true". The path and
// the strict flag appear only when set, but the brackets are printed even when empty.
std::string formatWorkspaceBindingSummary(const WorkspaceBinding& w) {
  std::string out = "mode=" + w.Mode;
  if (!w.Path.empty()) out += ", path=" + w.Path;
  out += ", extra_paths=[";
  for (std::size_t i = 0; i < w.ExtraPaths.size(); ++i) {
    if (i > 0) out += ", ";
    out += w.ExtraPaths[i];
  }
  out += "]";
  if (w.SandboxStrict) out += ", sandbox_strict=true";
  return out;
}

namespace {

// A binding that reaches no folder beyond the process's default workspace, which every run of
// the process may already work in.
bool reachesNoFurtherThanDefault(const WorkspaceBinding& w) {
  // Mode "none" passes whatever else the binding holds, "default" only without extra paths:
  // "default" plus /srv/data is asked about, and so is any other mode.
  return w.Mode == "none" || (w.Mode == "default" && w.ExtraPaths.empty());
}

// Strips one std::optional from a member's type. Without it unknownMember would test
// optional<Capabilities> instead of Capabilities, and the keys inside that record would go
// unchecked.
template <class T>
struct optionalOf {
  using type = T;
};
template <class T>
struct optionalOf<std::optional<T>> {
  using type = T;
};

// The first member of input that the tool's record does not take, at any depth of its records,
// keys matched as the decoder matches them ("capabilities.allow_all"); nothing when every key
// is known. A key the tool would skip must not read as a change made.
template <class T>
std::optional<std::string> unknownMember(const boost::json::value& input) {
  // A value that is not an object has no keys to report. That covers a null given for an optional
  // record, and wrong types have already been turned down by FromJSON in decodeInput.
  const auto* o = input.if_object();
  if (o == nullptr) return std::nullopt;
  for (const auto& [key, member] : *o) {
    bool known = false;
    std::optional<std::string> inner;
    // Runs over the field table at compile time as a comma fold. The !known test makes the first
    // matching field win, and the later ones are then skipped without comparing names. The exact
    // name is tried before the case-folded one.
    std::apply(
        [&](const auto&... field) {
          ((!known && (field.name == key || base::json_detail::EqualFoldKey(key, field.name))
                ? (known = true,
                   inner = [&]() -> std::optional<std::string> {
                     using U = typename optionalOf<
                         std::remove_cvref_t<decltype(std::declval<T&>().*(field.member))>>::type;
                     // Has to be if constexpr: unknownMember<U> reads JsonFields<U>, which does
                     // not exist for a plain type such as std::string, so an ordinary if would not
                     // compile.
                     if constexpr (base::JsonRecord<U>) {
                       return unknownMember<U>(member);
                     } else {
                       return std::nullopt;
                     }
                   }(),
                   0)
                : 0),
           ...);
        },
        base::JsonFields<T>::kFields);
    // An unknown key at this level is returned bare. One found deeper gets its parents put in
    // front as the recursion returns: an unknown key "foo" inside workspace_binding comes back as
    // "foo" and leaves here as "workspace_binding.foo".
    if (!known) return std::string(key);
    if (inner) return std::string(key) + "." + *inner;
  }
  return std::nullopt;
}

// The tool's input decoded, or the failure that refuses it: a key it does not know is refused
// by name rather than ignored.
template <class T>
std::optional<tools::ToolResult> decodeInput(const tools::ToolCall& call, T& in) {
  // Type and syntax errors are reported first, with the decoder's own message. The record may be
  // partly filled when this fails, so callers return the refusal at once and do not read it.
  if (auto st = base::FromJSON(call.Input.view(), in, base::MessageParseBound(call.Input.view().size())); !st) {
    return tools::ErrorResult("BOT_INVALID_INPUT: " + st.error().Message());
  }
  // The input is parsed a second time as a plain JSON value, because the decoded record no longer
  // shows which keys were skipped.
  auto v = base::ParseJSON(call.Input.view(), base::MessageParseBound(call.Input.view().size()));
  if (!v) return tools::ErrorResult("BOT_INVALID_INPUT: " + v.error().Message());
  if (auto unknown = unknownMember<T>(*v)) {
    // The claim that nothing was changed holds because both Execute methods decode before they
    // touch the store. A new caller has to keep that order.
    return tools::ErrorResult("BOT_INVALID_INPUT: unknown field " + *unknown + "; nothing was changed");
  }
  return std::nullopt;
}

// Only the user's answer gives a bot a folder or widens one: the model's own flags and outside
// text may steer a call, so the question is put through the run's approval engine, and a run
// where no one can answer is refused.
std::optional<tools::ToolResult> askOwner(const base::Context& ctx, const tools::ToolCall& call,
                                                       const std::string& question) {
  // A run without an approval callback refuses the change instead of going ahead unasked.
  if (!call.Confirm) {
    return tools::ErrorResult("BOT_PERMISSION_DENIED: no user can confirm this change in this run");
  }
  // An empty result means the owner agreed and the caller goes on. A filled one is the finished
  // answer, which the caller returns as it is.
  return call.Confirm(ctx, call.Input.view(), question);
}

class botListTool : public tools::Tool {
 public:
  botListTool(std::shared_ptr<Store> store, CapabilityResolver resolver)
      : store_(std::move(store)), resolver_(std::move(resolver)) {}
  tools::ToolSpec Spec() const override { return tools::BuiltinSpec("bot__list"); }
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall&) override {
    auto all = store_->List(ctx);
    if (!all) return tools::ErrorResult("BOT_STORE_ERROR: " + all.error().Message());
    listResult out;
    for (const Bot& b : *all) {
      // Skipped before the resolver is called, so a hidden bot costs no lookup and leaves no trace
      // in total.
      if (!b.Discoverable) continue;
      discoverableBotView v{.owner_kind = b.OwnerKind,
                            .tenant_id = b.TenantID,
                            .id = b.ID,
                            .name = b.Name,
                            .role_kind = b.RoleKind,
                            .description = b.Description,
                            .capabilities = b.Capabilities,
                            .workspace_binding = b.WorkspaceBinding,
                            .named_by_user = b.NamedByUser};
      if (resolver_) {
        // The resolver works on a clone of the bot. When it has no answer the bot is still listed,
        // just without effective_capabilities.
        if (auto st = resolver_(ctx, cloneBot(b))) {
          // A blank explanation is replaced by the standard text, so the reading model is told how
          // to take the resolved values.
          if (base::TrimSpace(st->semantics).empty()) st->semantics = std::string(kCapabilitySemantics);
          v.effective_capabilities = std::move(*st);
        }
      }
      out.bots.push_back(std::move(v));
    }
    out.total = out.bots.size();
    return jsonToolResult(out);
  }

 private:
  const std::shared_ptr<Store> store_;
  const CapabilityResolver resolver_;
};

class botCreateTool : public tools::Tool {
 public:
  botCreateTool(std::shared_ptr<Store> store, RunCallerContext caller, CreateHook hook, MemoryEntryJudge judge)
      : store_(std::move(store)), caller_(std::move(caller)), onCreate_(std::move(hook)), judge_(std::move(judge)) {}
  tools::ToolSpec Spec() const override { return tools::BuiltinSpec("bot__create"); }
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    // Refused before the input is read: a specialist or a bot-started turn never gets here.
    if (!caller_.IsOwnerInitiated() || caller_.RoleKind != "primary") {
      // Both conditions are needed: an owner's turn on a specialist is refused just like a bot's
      // turn on the primary. In a run set up by ToolsExtension, a claimed primary whose record
      // could not be loaded has become a specialist and also ends here.
      return tools::ErrorResult(
          "BOT_PERMISSION_DENIED: bot__create is only permitted during an owner-initiated primary bot turn");
    }
    createToolInput in;
    if (auto refused = decodeInput(call, in)) return *refused;
    // The trimmed text decides whether there is a handoff at all, so one of blanks only is not
    // judged, not asked about and not reported as recorded. The create hook receives this trimmed
    // form.
    const std::string handoff(base::TrimSpace(in.HandoffContext));
    // The handoff becomes the new bot's memory, which its every run follows: judged as an entry
    // bot__remember would write, and named in the question unless the owner's ordinary facts.
    std::vector<std::string> widening;
    if (!handoff.empty() && !OwnersOrdinaryFacts(judge_, handoff)) {
      widening.push_back("the long-term memory, which its later runs follow: " + ShownMemoryEntry(handoff));
    }
    // A non-blank template id selects this branch, which always returns; the direct creation
    // further down is for calls without one.
    if (!base::TrimSpace(in.TemplateID).empty()) {
      // A template's bot is pinned to the folder the call names.
      if (const std::string path(base::TrimSpace(in.WorkspacePath)); !path.empty()) {
        // Put in front of a handoff entry that may already be in the list, so that the question
        // opens with the folder.
        widening.insert(widening.begin(), "the workspace mode=pinned, path=" + path);
      }
      if (!widening.empty()) {
        // For template "research" and path /srv/app, with no handoff to name, this reads "Create a
        // bot from template research with the workspace mode=pinned, path=/srv/app?".
        const std::string question = "Create a bot from template " + std::string(base::TrimSpace(in.TemplateID)) +
                                     " with " + base::JoinStrings(widening, "; ") + "?";
        if (auto refused = askOwner(ctx, call, question)) return *refused;
      }
      auto made = CreateFromTemplate(ctx, store_.get(),
                                     {.TemplateID = in.TemplateID,
                                      .Name = in.Name,
                                      .WorkspacePath = in.WorkspacePath,
                                      .CreateNew = in.CreateNew,
                                      .HandoffContext = in.HandoffContext},
                                     {});
      if (!made) return botErrorToolResult(made.error());
      // The hook is for bots that this call really made, so a result marked Opened, or one without
      // an id, does not trigger it. It gets a clone with nothing cleared, unlike the tool's answer
      // below.
      if (onCreate_ && !made->Opened && !made->Bot.ID.empty()) onCreate_(cloneBot(made->Bot), handoff);
      return jsonToolResult(createTemplateResult{.bot = botForToolResult(made->Bot),
                                                 .opened = made->Opened,
                                                 .warnings = std::move(made->Warnings)});
    }
    // What would ask on update asks here too, against what a bot made with a name alone has:
    // its reach, its tools, what it is told and what other bots' models read of it.
    if (in.WorkspaceBinding) {
      // A malformed binding is refused before the owner is bothered. The validated form is the one
      // that gets compared and shown in the question.
      auto proposed = ValidateWorkspaceBinding(*in.WorkspaceBinding);
      if (!proposed) return botErrorToolResult(proposed.error());
      if (!reachesNoFurtherThanDefault(*proposed)) {
        widening.insert(widening.begin(), "the workspace " + formatWorkspaceBindingSummary(*proposed));
      }
    }
    // The baseline is a default-constructed record, so a call that merely spells out the defaults
    // asks nothing. If the record cannot be written as JSON, the question still goes out, with an
    // empty value in its place.
    if (in.Capabilities && !(*in.Capabilities == bot::Capabilities{})) {
      widening.push_back("the capabilities " + base::ToJSON(*in.Capabilities).value_or(""));
    }
    // Quoting as JSON keeps line breaks and quotation marks inside one string, so the owner can
    // see where the model's text begins and ends and cannot mistake it for another part of the
    // question.
    if (!in.SystemPrompt.empty()) widening.push_back("the system prompt " + base::QuoteJSON(in.SystemPrompt));
    if (!in.Description.empty()) widening.push_back("the description " + base::QuoteJSON(in.Description));
    // Only an explicit true asks; false and an absent key open the bot to no one.
    if (in.Discoverable.value_or(false)) widening.push_back("discoverable to other bots (they may ask it)");
    if (!widening.empty()) {
      // All parts share one question, for example "Create bot Scout with the system prompt "Be
      // brief"; discoverable to other bots (they may ask it)?". A refusal therefore stops the
      // whole creation.
      const std::string question =
          "Create bot " + std::string(base::TrimSpace(in.Name)) + " with " + base::JoinStrings(widening, "; ") + "?";
      if (auto refused = askOwner(ctx, call, question)) return *refused;
    }
    // The role is fixed here and createToolInput has no key for it, so this path cannot be asked
    // for a second primary. Nothing is stored before this point, which leaves every refusal above
    // without effect.
    CreateInput ci{.Name = in.Name,
                   .NamedByUser = true,
                   .Description = in.Description,
                   .SystemPrompt = in.SystemPrompt,
                   .HandoffContext = in.HandoffContext,
                   .RoleKind = "specialist",
                   .Capabilities = in.Capabilities,
                   .WorkspaceBinding = in.WorkspaceBinding,
                   .Discoverable = in.Discoverable};
    auto b = store_->Create(ctx, ci);
    if (!b) return botErrorToolResult(b.error());
    if (onCreate_) onCreate_(cloneBot(*b), handoff);
    return jsonToolResult(createDirectResult{.bot = botForToolResult(*b), .handoff_recorded = !handoff.empty()});
  }

 private:
  const std::shared_ptr<Store> store_;
  const RunCallerContext caller_;
  const CreateHook onCreate_;
  const MemoryEntryJudge judge_;
};

class botUpdateTool : public tools::Tool {
 public:
  botUpdateTool(std::shared_ptr<Store> store, RunCallerContext caller)
      : store_(std::move(store)), caller_(std::move(caller)) {}
  tools::ToolSpec Spec() const override { return tools::BuiltinSpec("bot__update"); }
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override {
    if (!caller_.IsOwnerInitiated()) {
      return tools::ErrorResult("BOT_PERMISSION_DENIED: bot__update is forbidden in non-owner or bot-triggered turns");
    }
    updateToolInput in;
    if (auto refused = decodeInput(call, in)) return *refused;
    std::string target(base::TrimSpace(in.ID));
    // A call without an id means the calling bot itself; only a run that has no bot id either is
    // turned down.
    if (target.empty()) target = caller_.BotID;
    if (target.empty()) return tools::ErrorResult("BOT_INVALID_INPUT: id is required");
    // Tested on the settled target, so it has to follow the fallback to the caller's own id.
    // Specialist b2 may send {"name":"Scout"}, with or without its own id, but is refused with id
    // b3 or with a description added.
    if (caller_.RoleKind != "primary" && (caller_.BotID.empty() || target != caller_.BotID || !in.isRenameOnly())) {
      return tools::ErrorResult(
          "BOT_PERMISSION_DENIED: specialist bots may only rename themselves during an owner-initiated turn");
    }
    // Every change that widens what the bot does, what it is told or who may reach it, gathered
    // into one question to the owner.
    std::vector<std::string> widening;
    std::optional<Bot> current_bot;
    // The stored bot is loaded only when there is something to compare. Each current_bot access
    // below depends on one of these five fields being given, so a new compared field must join
    // this condition or the optional would be dereferenced empty. A plain rename skips the read.
    if (in.WorkspaceBinding || in.SystemPrompt || in.Capabilities || in.Discoverable || in.Description) {
      auto got = store_->Get(ctx, target);
      if (!got) return botErrorToolResult(got.error());
      current_bot = std::move(*got);
    }
    if (in.WorkspaceBinding) {
      auto proposed = ValidateWorkspaceBinding(*in.WorkspaceBinding);
      if (!proposed) return botErrorToolResult(proposed.error());
      WorkspaceBinding current = current_bot->WorkspaceBinding;
      // The stored binding is brought to the same validated form as the proposed one, so two
      // spellings of one binding do not count as a change. One that no longer validates is
      // compared as stored.
      if (auto n = ValidateWorkspaceBinding(current)) current = std::move(*n);
      // The first call with a different binding stops here with both versions and writes nothing.
      // A repeat with confirm_workspace_change=true passes on to the owner's question. An
      // unchanged binding needs neither step.
      if (!(current == *proposed) && !in.ConfirmWorkspaceChange) {
        confirmationPayload p{
            .bot_id = current_bot->ID,
            .bot_name = current_bot->Name,
            .current_summary = formatWorkspaceBindingSummary(current),
            .current_workspace_binding = current,
            .error = "BOT_WORKSPACE_CONFIRMATION_REQUIRED",
            .message = "Changing workspace_binding requires explicit user confirmation. Clearly present the "
                       "current binding and the exact target primary directory and extra_paths to the user, and "
                       "only call bot__update again with confirm_workspace_change=true after the user explicitly "
                       "confirms.",
            .proposed_summary = formatWorkspaceBindingSummary(*proposed),
            .proposed_workspace_binding = *proposed};
        // If the payload cannot be written, the error still carries its code, followed by nothing.
        auto text = base::ToJSON(p, base::JsonWriteOptions{.escape_html = true, .sort_keys = true});
        return tools::ErrorResult("BOT_WORKSPACE_CONFIRMATION_REQUIRED: " + (text ? *text : std::string()));
      }
      // The model sets the flag itself, and outside text may steer it: only the user's answer
      // moves a workspace.
      if (!(current == *proposed)) {
        widening.push_back("the workspace from " + formatWorkspaceBindingSummary(current) + " to " +
                           formatWorkspaceBindingSummary(*proposed));
      }
    }
    // The model's input may be steered by any text it read: its tools, its instructions and its
    // reach are the owner's to give.
    if (in.Capabilities && !(*in.Capabilities == current_bot->Capabilities)) {
      widening.push_back("the capabilities from " + base::ToJSON(current_bot->Capabilities).value_or("") + " to " +
                         base::ToJSON(*in.Capabilities).value_or(""));
    }
    // Sending the stored prompt again is no change and asks nothing; any difference does, even a
    // shortening.
    if (in.SystemPrompt && *in.SystemPrompt != current_bot->SystemPrompt) {
      widening.push_back("the system prompt to " + base::QuoteJSON(*in.SystemPrompt));
    }
    // Other bots' models read a bot's description when they choose whom to ask.
    if (in.Description && *in.Description != current_bot->Description) {
      widening.push_back("the description to " + base::QuoteJSON(*in.Description));
    }
    // Only the step from hidden to discoverable asks. Hiding a bot, or repeating true for one
    // already discoverable, goes straight through.
    if (in.Discoverable && *in.Discoverable && !current_bot->Discoverable) {
      widening.push_back("discoverable to other bots (they may ask it)");
    }
    // A non-empty list implies that current_bot was loaded, since only comparisons against it add
    // entries. Renames leave the list empty and reach the store without a question.
    if (!widening.empty()) {
      const std::string reason =
          "Change bot " + current_bot->Name + " (" + current_bot->ID + "): " + base::JoinStrings(widening, "; ") + "?";
      // The answer covers the call as a whole: a refusal also drops parts that needed no consent,
      // such as a new name sent along.
      if (auto refused = askOwner(ctx, call, reason)) return *refused;
    }
    UpdateInput patch{.Name = in.Name,
                      .NamedByUser = in.NamedByUser,
                      .Description = in.Description,
                      .SystemPrompt = in.SystemPrompt,
                      .Capabilities = in.Capabilities,
                      .WorkspaceBinding = in.WorkspaceBinding,
                      .Discoverable = in.Discoverable};
    auto b = store_->Update(ctx, target, patch);
    if (!b) return botErrorToolResult(b.error());
    return jsonToolResult(updateResult{.bot = botForToolResult(*b)});
  }

 private:
  const std::shared_ptr<Store> store_;
  const RunCallerContext caller_;
};

}  // namespace

// With a null resolver the list shows configured capabilities only.
tools::ToolPtr NewListTool(std::shared_ptr<Store> store) { return std::make_shared<botListTool>(std::move(store), nullptr); }
tools::ToolPtr NewListToolWithResolver(std::shared_ptr<Store> store, CapabilityResolver resolver) {
  return std::make_shared<botListTool>(std::move(store), std::move(resolver));
}
// The null hook makes the onCreate_ tests in Execute fail, so creation ends with the store's work.
tools::ToolPtr NewCreateTool(std::shared_ptr<Store> store, RunCallerContext caller, MemoryEntryJudge judge) {
  return std::make_shared<botCreateTool>(std::move(store), std::move(caller), nullptr, std::move(judge));
}
tools::ToolPtr NewCreateToolWithHook(std::shared_ptr<Store> store, RunCallerContext caller, CreateHook hook,
                                     MemoryEntryJudge judge) {
  return std::make_shared<botCreateTool>(std::move(store), std::move(caller), std::move(hook), std::move(judge));
}
tools::ToolPtr NewUpdateTool(std::shared_ptr<Store> store, RunCallerContext caller) {
  return std::make_shared<botUpdateTool>(std::move(store), std::move(caller));
}

}  // namespace molvek::bot
