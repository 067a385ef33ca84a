/*
 * Puts structured questions to the user and blocks the asking tool call until an answer arrives or
 * the wait is broken off. The tool parses the model's input, registers a pending request with the
 * broker, announces it and then waits on that request's one-slot queue. The respond handler
 * reaches the same broker from the client side: it checks the answers against the stored
 * questions, removes the request and posts the response to the queue. The broker's mutex guards
 * the pending map and the order list, which have to change together. Errors travel as code
 * strings, where an empty code means success.
 */
#include "internal/tools/collab/clarification.h"

#include <set>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/scope_exit.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/tools/approval_wait.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/mailbox.h"

namespace molvek::tools {
namespace {

// These strings leave the process as they are: the tool returns the parse codes as its error text
// and the handlers send theirs as the error message. Some serve both directions; the question id
// code, for instance, covers a bad id in the model's question and in the client's answer.
constexpr std::string_view kCodeQuestions = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTIONS";
constexpr std::string_view kCodeQuestion = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION";
constexpr std::string_view kCodeOptions = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTIONS";
constexpr std::string_view kCodeOption = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION";
constexpr std::string_view kCodeOptionLabel = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION_LABEL";
constexpr std::string_view kCodeOptionDescription = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_OPTION_DESCRIPTION";
constexpr std::string_view kCodeQuestionID = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_QUESTION_ID";
constexpr std::string_view kCodeHeader = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_HEADER";
constexpr std::string_view kCodeText = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_TEXT";
constexpr std::string_view kCodeDuplicateID = "AI_DUPLICATE_STRUCTURED_USER_CLARIFICATION_QUESTION_ID";
constexpr std::string_view kCodeAnswers = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWERS";
constexpr std::string_view kCodeAnswer = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_ANSWER";
constexpr std::string_view kCodeSelection = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_SELECTION";
constexpr std::string_view kCodeCustomText = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_CUSTOM_TEXT";
constexpr std::string_view kCodeUnknownQuestionID = "AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_QUESTION_ID";
constexpr std::string_view kCodeResponse = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_RESPONSE";
constexpr std::string_view kCodeRequestID = "AI_INVALID_STRUCTURED_USER_CLARIFICATION_REQUEST_ID";
constexpr std::string_view kCodeUnknownRequestID = "AI_UNKNOWN_STRUCTURED_USER_CLARIFICATION_REQUEST_ID";
constexpr std::string_view kCodeSessionID = "AI_INVALID_SESSION_ID";

// What the update callback receives, as JSON text, when a question is opened; kind tells it apart
// from the answer text below.
struct requestAnnouncement {
  std::string kind;
  ClarificationRequest request;
};

// What the model gets back as the tool's result once the user has answered.
struct answerText {
  std::string kind;
  std::string request_id;
  std::vector<ClarificationAnswer> answers;
};

// The pointer leads into the map and is valid only as long as the map is left alone; null means
// the key is missing.
const JSONValue* member(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Null for a missing member and for one that is no string alike, so callers report both with one
// code.
const std::string* stringMember(const JSONMap& m, std::string_view key) {
  const JSONValue* v = member(m, key);
  return v == nullptr ? nullptr : v->AsString();
}

// The member as a decoded list; none when it is missing or no list.
std::optional<JSONList> listMember(const std::map<std::string, std::string, std::less<>>& m, std::string_view key) {
  auto it = m.find(key);
  // The map holds each member's raw JSON text. The first character is enough to turn away objects,
  // strings and numbers before anything is decoded.
  if (it == m.end() || !base::TrimSpace(it->second).starts_with('[')) return std::nullopt;
  auto v = DecodeJSONValue(it->second);
  if (!v || !v->IsList()) return std::nullopt;
  return std::move(*v->AsList());
}

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A literal null counts as no parameters, but an empty object does not: it goes on to the member
// checks.
bool emptyParams(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  return t.empty() || t == "null";
}

}  // namespace
}  // namespace molvek::tools

// The specialisation belongs to a template in molvek::base, so namespace tools has to be closed
// around it. It must also come before the first LegacyJSON call on the type, which needs the field
// table.
template <>
struct molvek::base::JsonFields<molvek::tools::requestAnnouncement> {
  using T = molvek::tools::requestAnnouncement;
  static constexpr std::string_view kName = "requestAnnouncement";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::kind), JsonField("request", &T::request));
};

template <>
struct molvek::base::JsonFields<molvek::tools::answerText> {
  using T = molvek::tools::answerText;
  static constexpr std::string_view kName = "answerText";
  static constexpr auto kFields = std::make_tuple(JsonField("kind", &T::kind), JsonField("request_id", &T::request_id),
                                                  JsonField("answers", &T::answers));
};

namespace molvek::tools {

// Works in two passes: the first checks the shape of every question and copies it, the second
// checks the contents. A wrong type in the second question is therefore reported ahead of a blank
// id in the first. Within one question the options are looked at before id, header and text, and
// the first failure ends the parse with its code and no questions.
parsedClarificationQuestions parseClarificationQuestions(std::string_view input) {
  auto fail = [](std::string_view code) { return parsedClarificationQuestions{.code = std::string(code)}; };
  auto top = JSONObject(input);
  std::optional<JSONList> list = top ? listMember(*top, "questions") : std::nullopt;
  // Input that is no object, a missing or non-list "questions" and an empty list all end in the
  // same code.
  if (!list || list->empty()) return fail(kCodeQuestions);

  parsedClarificationQuestions out;
  for (const JSONValue& item : *list) {
    const JSONMap* q = item.AsMap();
    if (q == nullptr) return fail(kCodeQuestion);
    const JSONValue* options_v = member(*q, "options");
    const JSONList* options = options_v != nullptr ? options_v->AsList() : nullptr;
    // Two to four options are accepted; one or five refuse the whole input, as do missing options.
    if (options == nullptr || options->size() < 2 || options->size() > 4) return fail(kCodeOptions);
    ClarificationQuestion parsed;
    for (const JSONValue& o : *options) {
      const JSONMap* opt = o.AsMap();
      if (opt == nullptr) return fail(kCodeOption);
      const std::string* label = stringMember(*opt, "label");
      if (label == nullptr) return fail(kCodeOptionLabel);
      const std::string* description = stringMember(*opt, "description");
      if (description == nullptr) return fail(kCodeOptionDescription);
      parsed.Options.push_back({.Label = *label, .Description = *description});
    }
    const std::string* id = stringMember(*q, "id");
    if (id == nullptr) return fail(kCodeQuestionID);
    const std::string* header = stringMember(*q, "header");
    if (header == nullptr) return fail(kCodeHeader);
    const std::string* question = stringMember(*q, "question");
    if (question == nullptr) return fail(kCodeText);
    const JSONValue* multi = member(*q, "multiSelect");
    parsed.ID = *id;
    parsed.Header = *header;
    parsed.Question = *question;
    // The flag is optional and lenient: a value that is no boolean, such as "yes", counts as false
    // instead of refusing the question.
    parsed.MultiSelect = multi != nullptr && multi->AsBool() != nullptr && *multi->AsBool();
    // Set for every parsed question and not read from the input, so the model cannot turn free
    // text off.
    parsed.AllowCustomInput = true;
    out.questions.push_back(std::move(parsed));
  }

  // The set holds views into out.questions, so the vector must not change while this loop runs.
  std::set<std::string_view> seen;
  for (const ClarificationQuestion& q : out.questions) {
    if (isBlank(q.ID)) return fail(kCodeQuestionID);
    // The header limit is in bytes, so a character that takes three bytes in UTF-8 uses up three
    // of them.
    if (isBlank(q.Header) || q.Header.size() > kClarificationMaxHeaderBytes) return fail(kCodeHeader);
    if (isBlank(q.Question)) return fail(kCodeText);
    // Ids are compared as given, without trimming: "a" and " a" count as two different questions.
    // Unique ids are what lets an answer be matched to exactly one question later.
    if (!seen.insert(q.ID).second) return fail(kCodeDuplicateID);
  }
  return out;
}

// First copies the answers while checking their types, then holds each one against the questions
// that were asked. The caller passes the raw JSON text of the list; an empty text stands for a
// missing member and fails as a bad list. On success the answers keep the order in which the
// client sent them, not the order of the questions.
normalizedClarificationAnswers normalizeClarificationAnswers(std::string_view raw_answers,
                                                            const std::vector<ClarificationQuestion>& questions) {
  auto fail = [](std::string_view code) { return normalizedClarificationAnswers{.code = std::string(code)}; };
  std::optional<JSONList> list;
  // Without a leading bracket the list stays unset and the count check below refuses it, so
  // nothing needs decoding here.
  if (base::TrimSpace(raw_answers).starts_with('[')) {
    if (auto v = DecodeJSONValue(raw_answers); v && v->IsList()) list = std::move(*v->AsList());
  }
  // The count is checked before any element is decoded further, so an answer list longer
  // than the request costs no more than its parse.
  if (!list || list->size() != questions.size()) return fail(kCodeAnswers);

  normalizedClarificationAnswers out;
  for (const JSONValue& item : *list) {
    const JSONMap* a = item.AsMap();
    if (a == nullptr) return fail(kCodeAnswer);
    const JSONValue* selected_v = member(*a, "selected");
    const JSONList* selected = selected_v != nullptr ? selected_v->AsList() : nullptr;
    if (selected == nullptr) return fail(kCodeSelection);
    ClarificationAnswer answer;
    for (const JSONValue& s : *selected) {
      const std::string* label = s.AsString();
      if (label == nullptr) return fail(kCodeSelection);
      answer.Selected.push_back(*label);
    }
    const std::string* id = stringMember(*a, "id");
    if (id == nullptr) return fail(kCodeQuestionID);
    answer.ID = *id;
    // The member may be left out, but when it is there it must be a string with visible text; an
    // empty string is refused, not read as "no custom text".
    if (const JSONValue* custom = member(*a, "customText")) {
      const std::string* text = custom->AsString();
      if (text == nullptr || isBlank(*text)) return fail(kCodeCustomText);
      // Only the free text is trimmed. Selected labels stay as sent, because they have to equal an
      // offered label exactly.
      answer.CustomText = std::string(base::TrimSpace(*text));
    }
    out.answers.push_back(std::move(answer));
  }

  std::set<std::string_view> used;
  for (const ClarificationAnswer& a : out.answers) {
    // With the counts equal, no id used twice and each id known, every question has exactly one
    // answer; dropping one of these checks would let a question go unanswered unnoticed.
    if (!used.insert(a.ID).second) return fail(kCodeDuplicateID);
    const ClarificationQuestion* q = nullptr;
    for (const ClarificationQuestion& candidate : questions) {
      if (candidate.ID == a.ID) {
        q = &candidate;
        break;
      }
    }
    if (q == nullptr) return fail(kCodeUnknownQuestionID);
    if (a.CustomText && !q->AllowCustomInput) return fail(kCodeCustomText);
    // Free text counts as one more choice. On a single-select question one label alone gives 1 and
    // passes, one label plus custom text gives 2 and is refused, and an answer with neither gives
    // 0 and is refused even for multi-select.
    const std::size_t choices = a.Selected.size() + (a.CustomText ? 1 : 0);
    if (choices == 0 || (choices > 1 && !q->MultiSelect)) return fail(kCodeSelection);
    for (const std::string& label : a.Selected) {
      bool known = false;
      // Labels must match an offered option to the byte, including case and blanks.
      for (const ClarificationOption& o : q->Options) known = known || o.Label == label;
      if (!known) return fail(kCodeSelection);
    }
  }
  return out;
}

// --- ClarificationBroker ---

ClarificationBroker::began ClarificationBroker::begin(std::optional<std::string> session_id,
                                                      std::vector<ClarificationQuestion> questions,
                                                      std::string principal) {
  // The request is put together before the lock is taken, so other callers wait only for the two
  // insertions.
  began b;
  b.request = ClarificationRequest{.RequestID = NewUUIDv4(),
                                   .SessionID = std::move(session_id),
                                   .Questions = std::move(questions),
                                   .CreatedAt = static_cast<std::uint64_t>(base::UnixMilli(base::SystemClock().Now()))};
  // The queue is shared by the map entry and the waiting tool call. The entry can thus be removed
  // before the response is posted without taking the queue from the waiter.
  b.replies = std::make_shared<replyQueue>(1);
  std::lock_guard lock(mu_);
  // The position is stored in the entry so that removeLocked can erase the id without a search.
  // This relies on positions in order_ staying valid while other ids are added and removed.
  auto pos = order_.insert(order_.end(), b.request.RequestID);
  pending_.emplace(b.request.RequestID, pendingClarification{.request = b.request,
                                                             .replies = b.replies,
                                                             .principal = std::move(principal),
                                                             .order_pos = pos});
  return b;
}

// The caller must hold mu_. The order list goes first because its position is read from the map
// entry, which the second erase destroys.
void ClarificationBroker::removeLocked(std::map<std::string, pendingClarification, std::less<>>::iterator it) {
  order_.erase(it->second.order_pos);
  pending_.erase(it);
}

// Finding nothing is a normal case, since Respond may already have removed the request; the call
// then does nothing.
void ClarificationBroker::abort(const std::string& request_id) {
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(request_id); it != pending_.end()) removeLocked(it);
}

// Called from the client's side to settle one request. An unknown id is reported before any fault
// in the answers. A refused answer leaves the request pending, so the client can correct it and
// send it again; only an accepted one removes the entry and wakes the tool.
ClarificationBroker::respondResult ClarificationBroker::Respond(std::string_view params, std::string_view principal) {
  auto fail = [](std::string_view code) { return respondResult{.Code = std::string(code)}; };
  auto members = JSONObject(params);
  if (!members) return fail(kCodeResponse);
  auto id_raw = members->find("requestId");
  std::optional<std::string> request_id = id_raw != members->end() ? RawString(id_raw->second) : std::nullopt;
  if (!request_id) return fail(kCodeRequestID);
  auto answers_raw = members->find("answers");
  // The view points into members, which lives until the function returns. A missing list becomes
  // an empty text and is refused by the answer check, after the lookup of the request.
  const std::string_view answers = answers_raw != members->end() ? std::string_view(answers_raw->second) : "";

  // Held from the lookup to the removal, so of two responses to the same request only one can be
  // accepted; the other finds the id gone.
  std::lock_guard lock(mu_);
  auto it = pending_.find(*request_id);
  // Another principal's request is not there for this caller, exactly like an unknown id.
  if (it == pending_.end() || !SamePrincipal(it->second.principal, principal)) return fail(kCodeUnknownRequestID);
  normalizedClarificationAnswers checked = normalizeClarificationAnswers(answers, it->second.request.Questions);
  if (!checked.code.empty()) return fail(checked.code);
  // Copied out before the removal, which destroys the entry together with its own reference to the
  // queue.
  std::shared_ptr<replyQueue> replies = it->second.replies;
  removeLocked(it);
  // Never waits: a request takes at most one response and its queue has room for one.
  (void)replies->TrySend(ClarificationResponse{.RequestID = *request_id, .Answers = checked.answers});
  // The queue was given a copy of the answers, so the originals can be moved into the result here.
  return respondResult{.RequestID = std::move(*request_id), .Answers = std::move(checked.answers)};
}

std::vector<ClarificationRequest> ClarificationBroker::ListPending(const std::optional<std::string>& session_id,
                                                                   std::string_view principal) const {
  std::vector<ClarificationRequest> out;
  std::lock_guard lock(mu_);
  // Goes by order_ because the map is sorted by the generated ids, which say nothing about age;
  // the result lists the oldest request first.
  for (const std::string& id : order_) {
    // The lookup needs no check for a miss: both containers are changed together under mu_, so
    // each listed id has its entry.
    const pendingClarification& p = pending_.find(id)->second;
    if (!SamePrincipal(p.principal, principal)) continue;
    // With a filter, a request that belongs to no session is left out; without one, the caller
    // sees its requests from every session.
    if (session_id && (!p.request.SessionID || *p.request.SessionID != *session_id)) continue;
    out.push_back(p.request);
  }
  return out;
}

// Counts the requests of all principals, unlike ListPending, so the number can be higher than what
// one caller can list.
std::size_t ClarificationBroker::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::shared_ptr<ClarificationBroker> NewClarificationBroker() { return std::make_shared<ClarificationBroker>(); }

// Created once on the first call, which the language makes thread-safe, and shared by the whole
// process. The tool and the handlers have to use the same broker, or an answer never finds its
// request.
const std::shared_ptr<ClarificationBroker>& SharedClarificationBroker() {
  static const std::shared_ptr<ClarificationBroker> broker = NewClarificationBroker();
  return broker;
}

// --- AskUserQuestionTool ---

namespace {

// Tells the model what to send. The parser checks the option count and the required members by
// itself, so a change to the two-to-four range has to be made in both places.
constexpr std::string_view kAskSchema =
    R"({"type":"object","properties":{"questions":{"type":"array","minItems":1,"maxItems":1,"items":{"type":"object",)"
    R"("properties":{"id":{"type":"string"},"header":{"type":"string"},"question":{"type":"string"},)"
    R"("multiSelect":{"type":"boolean"},"options":{"type":"array","minItems":2,"maxItems":4,"items":{"type":"object",)"
    R"("properties":{"label":{"type":"string"},"description":{"type":"string"}},"required":["label","description"]}}},)"
    R"("required":["id","header","question","options"]}}},"required":["questions"]})";

// One instance serves one session, or none. It holds no request state itself; what is pending
// lives in the broker, and each Execute call keeps its own queue.
class AskUserQuestionTool : public Tool {
 public:
  AskUserQuestionTool(std::shared_ptr<ClarificationBroker> broker, std::optional<std::string> session_id,
                      UpdateCallback on_update)
      : broker_(std::move(broker)), sessionID_(std::move(session_id)), onUpdate_(std::move(on_update)) {}

  ToolSpec Spec() const override { return AskUserQuestionSpec(); }

  // Blocks the calling thread until the user answers or the wait ends. Input that does not parse
  // returns its code at once, without a request being opened or announced.
  ExecuteResult Execute(const base::Context& ctx, const ToolCall& call) override {
    parsedClarificationQuestions parsed = parseClarificationQuestions(call.Input.view());
    if (!parsed.code.empty()) return ErrorResult(parsed.code);
    // Registered before it is announced, because a client may respond as soon as it sees the
    // announcement and must then find the request. The principal taken from the context decides
    // who may list and answer it.
    ClarificationBroker::began b =
        broker_->begin(sessionID_, std::move(parsed.questions), CallbackScopeFrom(ctx).Principal);

    ToolResult announcement = TextResult(LegacyJSON(
        requestAnnouncement{.kind = "structured_user_clarification_request", .request = b.request}));
    // A callback given at construction wins over the one in the context, and only one of them is
    // called. With neither, the request still waits and can be found through the pending list.
    if (onUpdate_) {
      onUpdate_(announcement);
    } else if (const UpdateCallback* update = UpdateCallbackFrom(ctx); update != nullptr && *update) {
      (*update)(announcement);
    }

    ApprovalWaitTracker* tracker = ApprovalWaitTrackerFrom(ctx);
    const std::function<void()> end_wait = BeginWait(tracker);
    // Ends the wait on every way out, including an exception. It refers to end_wait, which is
    // declared before it and therefore outlives it.
    base::ScopeExit ender([&end_wait] { end_wait(); });

    // Declared outside the block so that the drainable wait is already gone when the result is
    // handled.
    std::expected<ClarificationResponse, base::ChanStatus> got;
    {
      const DrainableWait wait(ctx, tracker);
      // Waits on the derived context, not on ctx itself, so that a drain can end the receive while
      // the call's own context is still live.
      got = b.replies->Recv(wait.ctx());
    }
    if (got) {
      return TextResult(LegacyJSON(answerText{.kind = "structured_user_clarification_answer",
                                              .request_id = got->RequestID,
                                              .answers = std::move(got->Answers)}));
    }
    // Without this the request would stay in the pending list and could be answered although
    // nobody waits any more.
    broker_->abort(b.request.RequestID);
    // If the call's own context was not cancelled, the drain ended the wait, and the tracker is
    // told so. The model gets the same error text in both cases.
    if (!ctx.Cancelled()) MarkDrainInterrupted(tracker);
    return ErrorResult(std::string(kClarificationAborted));
  }

 private:
  std::shared_ptr<ClarificationBroker> broker_;
  // Passed on with every request; when it is unset, a listing filtered by session does not show
  // these requests.
  std::optional<std::string> sessionID_;
  // May be empty, in which case the callback from the context is tried.
  UpdateCallback onUpdate_;
};

}  // namespace

// The description, snippet and guidelines are prompt text for the model. Nothing here enforces
// them; the rules that are enforced sit in the question parser.
ToolSpec AskUserQuestionSpec() {
  return ToolSpec{
      .Name = std::string(kAskUserQuestionToolName),
      .Description =
          "Ask the user concise, structured single-select questions only when missing input would materially change "
          "the correct next step, the implementation path, product behaviour, UI direction, an external side effect "
          "or the risk level. Never ask about saving, updating or forgetting memory.",
      .InputSchema = base::RawJSON(std::string(kAskSchema)),
      .Write = false,
      .SideEffect = std::string(kSideEffectReadOnly),
      .Deferred = false,
      .Tags = {},
      .PromptSnippet = "Use ask_user_question sparingly, for key decisions where missing user input would materially "
                       "change the path and a safe, low-risk assumption is not enough.",
      .PromptGuidelines = {
          "Continue autonomously on routine, low-risk details only when the goal and scope are clear.",
          "Use ask_user_question only in interactive sessions, for key planning or execution decisions that would "
          "otherwise block correctness or change the path.",
          "Do not use it for routine confirmation, status updates or facts you can discover from local context.",
          "When the user must confirm or choose before the work can proceed correctly, call ask_user_question instead "
          "of asking in plain text.",
          "When the user asks you to call, test or use ask_user_question, make a real call instead of describing or "
          "simulating one.",
          "Never simulate ask_user_question with plain text, Markdown, artifact output or HTML.",
          "Ask one structured question per request.",
          "After ask_user_question returns, continue from the answer and show visible progress.",
          "A later material decision may call ask_user_question again instead of a text-only selector.",
          "Offer two to four mutually exclusive options, preferably two or three.",
          "Clarify ambiguous goals, scope, audience or deliverables before choosing a direction; assume only routine, "
          "reversible details.",
          "Use the context you already have, do not repeat answered questions, gather independent facts first and wait "
          "for the answer before acting on it.",
          "The client adds custom input by itself: offer no \"Other\" option, and treat a custom text as the user's "
          "answer rather than a predefined choice.",
          "Write in the user's language, keep headers short and make every option meaningful.",
          "Put the recommended option first when one path is clearly safer or more practical.",
      }};
}

ToolPtr NewAskUserQuestionTool(std::shared_ptr<ClarificationBroker> broker, std::optional<std::string> session_id,
                               UpdateCallback on_update) {
  return std::make_shared<AskUserQuestionTool>(std::move(broker), std::move(session_id), std::move(on_update));
}

// --- methods ---

protocol::Response HandleClarificationRespond(const base::Context& ctx, ClarificationBroker& broker,
                                              const protocol::Request& req) {
  if (emptyParams(req.Params.view())) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, "missing params");
  ClarificationBroker::respondResult r = broker.Respond(req.Params.view(), CallbackScopeFrom(ctx).Principal);
  // The broker's code becomes the error message as it is, so a client can tell the cases apart
  // although they share one protocol error.
  if (!r.Code.empty()) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::move(r.Code));
  // Answers with the normalised form, so the client sees what was handed to the tool, for example
  // custom text without the blanks around it.
  return protocol::OKResponse(req.ID, ClarificationResponse{.RequestID = std::move(r.RequestID),
                                                            .Answers = std::move(r.Answers)});
}

protocol::Response HandleClarificationListPending(const base::Context& ctx, const ClarificationBroker& broker,
                                                  const protocol::Request& req) {
  std::optional<std::string> filter;
  // Parameters are optional here, unlike in the respond handler: without them the filter stays
  // unset and all requests of the caller are listed.
  if (!emptyParams(req.Params.view())) {
    auto members = JSONObject(req.Params.view());
    if (!members) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::string(kCodeSessionID));
    // A null sessionId means the same as a missing one. Other values must be strings; a number is
    // refused instead of being ignored, which would have listed every session.
    if (auto it = members->find("sessionId"); it != members->end() && base::TrimSpace(it->second) != "null") {
      filter = RawString(it->second);
      if (!filter) return protocol::ErrorResponse(req.ID, protocol::ErrInvalidParams, std::string(kCodeSessionID));
    }
  }
  return protocol::OKResponse(req.ID, broker.ListPending(filter, CallbackScopeFrom(ctx).Principal));
}

}  // namespace molvek::tools
