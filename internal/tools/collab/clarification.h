// Structured clarification questions: the ask_user_question tool puts multiple-choice
// questions to the user and waits, inside the same call, for the answer that the client sends
// with structured_clarification.respond. One process-wide broker holds the open requests.
//
//   ToolPtr ask = NewAskUserQuestionTool(SharedClarificationBroker(), "s1");
//   ask->Execute(ctx, call);   // announces {"kind":"structured_user_clarification_request",...}
//                              // through the call's update callback, then waits
//   // meanwhile: structured_clarification.respond {"requestId":"...","answers":[...]}
//
// A request remembers the principal of the run that asked it: only that principal lists it
// and answers it; for every other caller it does not exist.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/json_record.h"
#include "internal/protocol/envelope.h"
#include "internal/tools/tool.h"

namespace molvek::tools {

inline constexpr std::string_view kAskUserQuestionToolName = "ask_user_question";
inline constexpr std::string_view kClarificationRespondMethod = "structured_clarification.respond";
inline constexpr std::string_view kClarificationListPendingMethod = "structured_clarification.list_pending";
inline constexpr std::string_view kClarificationAborted = "STRUCTURED_USER_CLARIFICATION_ABORTED";
inline constexpr std::size_t kClarificationMaxHeaderBytes = 60;

struct ClarificationOption {
  std::string Label;
  std::string Description;
};

struct ClarificationQuestion {
  std::string ID;
  std::string Header;
  std::string Question;
  std::vector<ClarificationOption> Options;
  bool MultiSelect = false;
  bool AllowCustomInput = true;
};

struct ClarificationRequest {
  std::string RequestID;
  std::optional<std::string> SessionID;
  std::vector<ClarificationQuestion> Questions;
  std::uint64_t CreatedAt = 0;
};

struct ClarificationAnswer {
  std::string ID;
  std::vector<std::string> Selected;
  std::optional<std::string> CustomText;
};

struct ClarificationResponse {
  std::string RequestID;
  std::vector<ClarificationAnswer> Answers;
};

// The questions of a tool input, or the error code of its first fault.
struct parsedClarificationQuestions {
  std::vector<ClarificationQuestion> questions;
  std::string code;
};
parsedClarificationQuestions parseClarificationQuestions(std::string_view input);

// The answers checked against the request's questions, or the code of the first fault.
struct normalizedClarificationAnswers {
  std::vector<ClarificationAnswer> answers;
  std::string code;
};
normalizedClarificationAnswers normalizeClarificationAnswers(std::string_view raw_answers,
                                                            const std::vector<ClarificationQuestion>& questions);

class ClarificationBroker {
 public:
  using replyQueue = base::Chan<ClarificationResponse>;

  struct began {
    ClarificationRequest request;
    std::shared_ptr<replyQueue> replies;
  };
  struct respondResult {
    std::string RequestID;
    std::vector<ClarificationAnswer> Answers;
    std::string Code;  // empty on success
  };

  // Registers a new request asked under principal.
  began begin(std::optional<std::string> session_id, std::vector<ClarificationQuestion> questions,
              std::string principal);
  // Withdraws a pending request; nothing when it is not pending.
  void abort(const std::string& request_id);
  // Answers a pending request of principal; an invalid answer leaves it pending.
  respondResult Respond(std::string_view params, std::string_view principal);
  // Copies of principal's pending requests in creation order, of one session when a filter is
  // given.
  std::vector<ClarificationRequest> ListPending(const std::optional<std::string>& session_id,
                                                std::string_view principal) const;
  std::size_t PendingCount() const;

 private:
  struct pendingClarification {
    ClarificationRequest request;
    std::shared_ptr<replyQueue> replies;
    std::string principal;
    std::list<std::string>::iterator order_pos;
  };
  void removeLocked(std::map<std::string, pendingClarification, std::less<>>::iterator it);

  mutable std::mutex mu_;
  std::map<std::string, pendingClarification, std::less<>> pending_;
  std::list<std::string> order_;
};

std::shared_ptr<ClarificationBroker> NewClarificationBroker();
// The process-wide broker; made on first use and kept until the process ends.
const std::shared_ptr<ClarificationBroker>& SharedClarificationBroker();

// The tool; on_update, when set, receives the announcement instead of the context's update
// callback.
ToolPtr NewAskUserQuestionTool(std::shared_ptr<ClarificationBroker> broker, std::optional<std::string> session_id,
                               UpdateCallback on_update = nullptr);
ToolSpec AskUserQuestionSpec();

// The two methods, answered for the principal of ctx's callback scope.
protocol::Response HandleClarificationRespond(const base::Context& ctx, ClarificationBroker& broker,
                                              const protocol::Request& req);
protocol::Response HandleClarificationListPending(const base::Context& ctx, const ClarificationBroker& broker,
                                                  const protocol::Request& req);

}  // namespace molvek::tools

template <>
struct molvek::base::JsonFields<molvek::tools::ClarificationOption> {
  using T = molvek::tools::ClarificationOption;
  static constexpr std::string_view kName = "ClarificationOption";
  static constexpr auto kFields =
      std::make_tuple(JsonField("label", &T::Label), JsonField("description", &T::Description));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ClarificationQuestion> {
  using T = molvek::tools::ClarificationQuestion;
  static constexpr std::string_view kName = "ClarificationQuestion";
  static constexpr auto kFields =
      std::make_tuple(JsonField("id", &T::ID), JsonField("header", &T::Header), JsonField("question", &T::Question),
                      JsonField("options", &T::Options), JsonField("multiSelect", &T::MultiSelect),
                      JsonField("allowCustomInput", &T::AllowCustomInput));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ClarificationRequest> {
  using T = molvek::tools::ClarificationRequest;
  static constexpr std::string_view kName = "ClarificationRequest";
  static constexpr auto kFields =
      std::make_tuple(JsonField("requestId", &T::RequestID), JsonField("sessionId", &T::SessionID),
                      JsonField("questions", &T::Questions), JsonField("createdAt", &T::CreatedAt));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ClarificationAnswer> {
  using T = molvek::tools::ClarificationAnswer;
  static constexpr std::string_view kName = "ClarificationAnswer";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::ID), JsonField("selected", &T::Selected),
                                                  JsonField("customText", &T::CustomText, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ClarificationResponse> {
  using T = molvek::tools::ClarificationResponse;
  static constexpr std::string_view kName = "ClarificationResponse";
  static constexpr auto kFields =
      std::make_tuple(JsonField("requestId", &T::RequestID), JsonField("answers", &T::Answers));
};
