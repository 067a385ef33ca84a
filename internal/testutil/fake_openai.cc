/*
 * Builds scripted server-sent event streams in the two OpenAI wire formats and serves them from a
 * loopback server. Each builder call formats JSON and appends steps to a list; Reply turns the
 * list into an HTTP answer and Wire into text, and neither changes the builder. Steps go out in
 * call order and nothing is added for the caller, so a script must name its own opening, finish
 * and [DONE]. The Responses builder also keeps a running sequence number and the finished items,
 * which its later response objects repeat. FakeOpenAI ties the replies to the two POST routes.
 */
#include "internal/testutil/fake_openai.h"

#include "internal/base/format.h"
#include "internal/base/http_sse_writer.h"
#include "internal/base/json_writer.h"

namespace molvek::testutil {
namespace {

// The result brings its own quotation marks, so the format strings below put a bare %s where a
// JSON string belongs.
std::string Q(std::string_view s) { return base::QuoteJSON(s); }

// Gives the full text that done events repeat after the pieces: {"Hel", "lo"} becomes "Hello".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// The items are JSON already and are not quoted again. No items gives "[]", one gives "[a]", two
// give "[a,b]".
std::string JoinItems(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out + "]";
}

}  // namespace

// --- Chat Completions ---

OpenAIChatStream::OpenAIChatStream(std::string_view model, std::string_view id) : model_(model), id_(id) {}

// The extra text lands right behind the choices array, so it must start with its own comma, as in
// ,"usage":null, or be empty.
std::string OpenAIChatStream::Chunk(std::string_view choices, std::string_view extra) const {
  return base::Sprintf(
      R"({"id":%s,"object":"chat.completion.chunk","created":1700000000,"model":%s,"system_fingerprint":"fp_fake",)"
      R"("choices":%s%s})",
      Q(id_), Q(model_), choices, extra);
}

OpenAIChatStream& OpenAIChatStream::Raw(std::string data) {
  // The event type stays empty, since chat chunks have no event name. Every data chunk of this
  // builder passes through here.
  steps_.push_back(Step{.data = std::move(data)});
  return *this;
}

OpenAIChatStream& OpenAIChatStream::Delta(std::string delta_json, std::string_view finish_reason) {
  // An unfinished chunk needs the bare word null; a reason such as stop must be a quoted string.
  const std::string finish = finish_reason.empty() ? "null" : Q(finish_reason);
  // Ordinary chunks carry a null usage; only the chunk made by Usage holds the counts.
  return Raw(Chunk(base::Sprintf(R"([{"index":0,"delta":%s,"logprobs":null,"finish_reason":%s}])", delta_json, finish),
                   R"(,"usage":null)"));
}

OpenAIChatStream& OpenAIChatStream::Role() {
  return Delta(R"({"role":"assistant","content":"","refusal":null})");
}

OpenAIChatStream& OpenAIChatStream::Text(const std::vector<std::string>& deltas) {
  // One chunk per piece, so the caller decides where the text is split. An empty list adds no
  // chunk.
  for (const std::string& d : deltas) Delta(base::Sprintf(R"({"content":%s})", Q(d)));
  return *this;
}

OpenAIChatStream& OpenAIChatStream::Reasoning(const std::vector<std::string>& deltas, bool use_reasoning_key) {
  // The same text can come under either key, which lets a test cover readers of both spellings.
  const char* key = use_reasoning_key ? "reasoning" : "reasoning_content";
  for (const std::string& d : deltas) Delta(base::Sprintf(R"({"content":null,"%s":%s})", key, Q(d)));
  return *this;
}

OpenAIChatStream& OpenAIChatStream::ToolCall(int index, std::string_view id, std::string_view name,
                                             const std::vector<std::string>& arguments) {
  // Only this fragment carries the id and the name. A reader has to remember them by index, and
  // starts from empty arguments to which the later pieces are added.
  Delta(base::Sprintf(
      R"({"content":null,"tool_calls":[{"index":%d,"id":%s,"type":"function","function":{"name":%s,"arguments":""}}]})",
      index, Q(id), Q(name)));
  for (const std::string& a : arguments) {
    // The pieces are quoted as string content and need not be valid JSON alone: {"a": and 1} go
    // out as two fragments and make sense only when joined.
    Delta(base::Sprintf(R"({"tool_calls":[{"index":%d,"function":{"arguments":%s}}]})", index, Q(a)));
  }
  return *this;
}

// The reason travels with an empty delta, so this chunk adds no content.
OpenAIChatStream& OpenAIChatStream::Finish(std::string_view reason) { return Delta("{}", reason); }

OpenAIChatStream& OpenAIChatStream::Usage(std::uint32_t prompt, std::uint32_t completion,
                                          std::optional<std::uint32_t> cached,
                                          std::optional<std::uint32_t> reasoning) {
  // The object is left open here so that the optional details can be appended before the closing
  // brace. Usage(10, 2) gives a total of 12.
  std::string usage = base::Sprintf(R"({"prompt_tokens":%d,"completion_tokens":%d,"total_tokens":%d)", prompt,
                                    completion, prompt + completion);
  // The test is for presence and not for a value above zero: a cached count of 0 still writes the
  // details, while no count leaves the key out.
  if (cached) usage += base::Sprintf(R"(,"prompt_tokens_details":{"cached_tokens":%d,"audio_tokens":0})", *cached);
  if (reasoning) {
    usage += base::Sprintf(R"(,"completion_tokens_details":{"reasoning_tokens":%d,"audio_tokens":0})", *reasoning);
  }
  usage += '}';
  // The choices array is empty here, so a reader that takes the first choice without looking fails
  // on this chunk.
  return Raw(Chunk("[]", R"(,"usage":)" + usage));
}

OpenAIChatStream& OpenAIChatStream::Error(std::string_view message) {
  // Sent without the usual chunk envelope, so there is no id, model or choices for a reader to
  // rely on.
  return Raw(base::Sprintf(R"({"error":{"message":%s,"type":"server_error","param":null,"code":null}})", Q(message)));
}

// This marker is plain text and not JSON, so a reader must compare it before parsing.
OpenAIChatStream& OpenAIChatStream::Done() { return Raw("[DONE]"); }

OpenAIChatStream& OpenAIChatStream::Stall(base::Signal release) {
  // The step carries no data, only the flag and the signal. Its place in the list decides which
  // events come before the pause and which after.
  Step s;
  s.stall = true;
  s.release = std::move(release);
  steps_.push_back(std::move(s));
  return *this;
}

OpenAIChatStream& OpenAIChatStream::Abort() {
  Step s;
  s.abort = true;
  steps_.push_back(std::move(s));
  return *this;
}

FakeReply OpenAIChatStream::Reply() const {
  // The steps are only read, so one builder can give several replies, and Wire can be compared
  // with what a client received.
  return SseStepsReply(steps_, "x-request-id", "req_fake_chat");
}

std::string OpenAIChatStream::Wire() const {
  return SseStepsWire(steps_);
}

// --- Responses ---

OpenAIResponsesStream::OpenAIResponsesStream(std::string_view model, std::string_view id) : model_(model), id_(id) {}

// Lists the items finished at the moment of the call, so the helpers that close a response belong
// after the item helpers. The extra text is inserted behind a comma and must hold at least one
// member, without a comma of its own.
std::string OpenAIResponsesStream::Response(std::string_view status, std::string_view extra) const {
  return base::Sprintf(
      R"({"id":%s,"object":"response","created_at":1700000000,"status":%s,"model":%s,"output":%s,%s})", Q(id_),
      Q(status), Q(model_), JoinItems(done_items_), extra);
}

OpenAIResponsesStream& OpenAIResponsesStream::Event(std::string type, std::string data) {
  // Appends the event untouched: the sequence number neither advances nor gets written in, so a
  // caller adding a numbered event by hand must choose the number.
  steps_.push_back(Step{std::move(type), std::move(data)});
  return *this;
}

OpenAIResponsesStream& OpenAIResponsesStream::Created() {
  const std::string extra = R"("error":null,"incomplete_details":null,"usage":null)";
  // Each helper takes one number per event it adds. On a new builder these two events get 0 and 1,
  // and the next item starts at 2.
  Event("response.created",
        base::Sprintf(R"({"type":"response.created","sequence_number":%d,"response":%s})", seq_++,
                      Response("in_progress", extra)));
  return Event("response.in_progress",
               base::Sprintf(R"({"type":"response.in_progress","sequence_number":%d,"response":%s})", seq_++,
                             Response("in_progress", extra)));
}

OpenAIResponsesStream& OpenAIResponsesStream::Text(int output_index, const std::vector<std::string>& deltas,
                                                   std::string_view item_id) {
  // Without an id one is made from the position, so output index 0 gives msg_0. All events of the
  // item must carry the same id, as a reader links them by it.
  const std::string id = item_id.empty() ? base::Sprintf("msg_%d", output_index) : std::string(item_id);
  const std::string text = Join(deltas);
  Event("response.output_item.added",
        base::Sprintf(R"({"type":"response.output_item.added","sequence_number":%d,"output_index":%d,)"
                      R"("item":{"id":%s,"type":"message","status":"in_progress","content":[],"role":"assistant"}})",
                      seq_++, output_index, Q(id)));
  Event("response.content_part.added",
        base::Sprintf(R"({"type":"response.content_part.added","sequence_number":%d,"item_id":%s,"output_index":%d,)"
                      R"("content_index":0,"part":{"type":"output_text","annotations":[],"text":""}})",
                      seq_++, Q(id), output_index));
  // One delta event per piece. With no pieces the item still opens and closes, with empty text.
  for (const std::string& d : deltas) {
    Event("response.output_text.delta",
          base::Sprintf(R"({"type":"response.output_text.delta","sequence_number":%d,"item_id":%s,"output_index":%d,)"
                        R"("content_index":0,"delta":%s,"logprobs":[]})",
                        seq_++, Q(id), output_index, Q(d)));
  }
  Event("response.output_text.done",
        base::Sprintf(R"({"type":"response.output_text.done","sequence_number":%d,"item_id":%s,"output_index":%d,)"
                      R"("content_index":0,"text":%s,"logprobs":[]})",
                      seq_++, Q(id), output_index, Q(text)));
  // Built once and used in both the part's done event and the finished item, so the two cannot
  // differ.
  const std::string part = base::Sprintf(R"({"type":"output_text","annotations":[],"text":%s})", Q(text));
  Event("response.content_part.done",
        base::Sprintf(R"({"type":"response.content_part.done","sequence_number":%d,"item_id":%s,"output_index":%d,)"
                      R"("content_index":0,"part":%s})",
                      seq_++, Q(id), output_index, part));
  const std::string item = base::Sprintf(
      R"({"id":%s,"type":"message","status":"completed","content":[%s],"role":"assistant"})", Q(id), part);
  // Kept for the closing response object. The order there is the order of the calls, whatever
  // output_index says.
  done_items_.push_back(item);
  return Event("response.output_item.done",
               base::Sprintf(R"({"type":"response.output_item.done","sequence_number":%d,"output_index":%d,"item":%s})",
                             seq_++, output_index, item));
}

OpenAIResponsesStream& OpenAIResponsesStream::Reasoning(int output_index, const std::vector<std::string>& deltas,
                                                        std::string_view item_id) {
  // The prefix differs from that of messages, so default ids stay distinct even when two kinds of
  // item use the same index.
  const std::string id = item_id.empty() ? base::Sprintf("rs_%d", output_index) : std::string(item_id);
  const std::string text = Join(deltas);
  Event("response.output_item.added",
        base::Sprintf(R"({"type":"response.output_item.added","sequence_number":%d,"output_index":%d,)"
                      R"("item":{"id":%s,"type":"reasoning","summary":[]}})",
                      seq_++, output_index, Q(id)));
  Event("response.reasoning_summary_part.added",
        base::Sprintf(R"({"type":"response.reasoning_summary_part.added","sequence_number":%d,"item_id":%s,)"
                      R"("output_index":%d,"summary_index":0,"part":{"type":"summary_text","text":""}})",
                      seq_++, Q(id), output_index));
  // The pieces belong to summary 0, the only part this item has.
  for (const std::string& d : deltas) {
    Event("response.reasoning_summary_text.delta",
          base::Sprintf(R"({"type":"response.reasoning_summary_text.delta","sequence_number":%d,"item_id":%s,)"
                        R"("output_index":%d,"summary_index":0,"delta":%s})",
                        seq_++, Q(id), output_index, Q(d)));
  }
  Event("response.reasoning_summary_text.done",
        base::Sprintf(R"({"type":"response.reasoning_summary_text.done","sequence_number":%d,"item_id":%s,)"
                      R"("output_index":%d,"summary_index":0,"text":%s})",
                      seq_++, Q(id), output_index, Q(text)));
  const std::string part = base::Sprintf(R"({"type":"summary_text","text":%s})", Q(text));
  Event("response.reasoning_summary_part.done",
        base::Sprintf(R"({"type":"response.reasoning_summary_part.done","sequence_number":%d,"item_id":%s,)"
                      R"("output_index":%d,"summary_index":0,"part":%s})",
                      seq_++, Q(id), output_index, part));
  const std::string item = base::Sprintf(R"({"id":%s,"type":"reasoning","summary":[%s]})", Q(id), part);
  // The finished item goes into the later response objects just as the done event below shows it.
  done_items_.push_back(item);
  return Event("response.output_item.done",
               base::Sprintf(R"({"type":"response.output_item.done","sequence_number":%d,"output_index":%d,"item":%s})",
                             seq_++, output_index, item));
}

OpenAIResponsesStream& OpenAIResponsesStream::FunctionCall(int output_index, std::string_view call_id,
                                                           std::string_view name,
                                                           const std::vector<std::string>& arguments,
                                                           std::string_view item_id) {
  // The item has two ids: this one links its delta and done events, while call_id appears only
  // inside the item objects.
  const std::string id = item_id.empty() ? base::Sprintf("fc_%d", output_index) : std::string(item_id);
  // The joined arguments are sent as a JSON string and not as a nested object, so a reader has to
  // parse them a second time.
  const std::string args = Join(arguments);
  Event("response.output_item.added",
        base::Sprintf(R"({"type":"response.output_item.added","sequence_number":%d,"output_index":%d,)"
                      R"("item":{"id":%s,"type":"function_call","status":"in_progress","arguments":"",)"
                      R"("call_id":%s,"name":%s}})",
                      seq_++, output_index, Q(id), Q(call_id), Q(name)));
  // These events carry neither name nor call_id; a reader must have kept both from the added
  // event.
  for (const std::string& a : arguments) {
    Event("response.function_call_arguments.delta",
          base::Sprintf(R"({"type":"response.function_call_arguments.delta","sequence_number":%d,"item_id":%s,)"
                        R"("output_index":%d,"delta":%s})",
                        seq_++, Q(id), output_index, Q(a)));
  }
  Event("response.function_call_arguments.done",
        base::Sprintf(R"({"type":"response.function_call_arguments.done","sequence_number":%d,"item_id":%s,)"
                      R"("output_index":%d,"arguments":%s})",
                      seq_++, Q(id), output_index, Q(args)));
  // Repeats name and call_id beside the full arguments, so the finished item can be read without
  // the earlier events.
  const std::string item =
      base::Sprintf(R"({"id":%s,"type":"function_call","status":"completed","arguments":%s,"call_id":%s,"name":%s})",
                    Q(id), Q(args), Q(call_id), Q(name));
  done_items_.push_back(item);
  return Event("response.output_item.done",
               base::Sprintf(R"({"type":"response.output_item.done","sequence_number":%d,"output_index":%d,"item":%s})",
                             seq_++, output_index, item));
}

OpenAIResponsesStream& OpenAIResponsesStream::Completed(std::uint32_t input_tokens, std::uint32_t output_tokens,
                                                        std::optional<std::uint32_t> cached,
                                                        std::optional<std::uint32_t> reasoning) {
  // Counts that were not given are written as 0, whereas the chat builder leaves their details
  // out. Completed(10, 2) reports 0 cached, 0 reasoning and 12 in total.
  const std::string usage = base::Sprintf(
      R"("error":null,"incomplete_details":null,)"
      R"("usage":{"input_tokens":%d,"input_tokens_details":{"cached_tokens":%d},)"
      R"("output_tokens":%d,"output_tokens_details":{"reasoning_tokens":%d},"total_tokens":%d})",
      input_tokens, cached.value_or(0), output_tokens, reasoning.value_or(0), input_tokens + output_tokens);
  // Advancing the number and building the response happen in one argument list, whose order C++
  // does not fix. That does no harm because Response does not read the number.
  return Event("response.completed",
               base::Sprintf(R"({"type":"response.completed","sequence_number":%d,"response":%s})", seq_++,
                             Response("completed", usage)));
}

OpenAIResponsesStream& OpenAIResponsesStream::Incomplete(std::string_view reason) {
  // The usage is null here, so a reader must cope with a closing event that has no token counts.
  const std::string extra = base::Sprintf(R"("error":null,"incomplete_details":{"reason":%s},"usage":null)", Q(reason));
  return Event("response.incomplete",
               base::Sprintf(R"({"type":"response.incomplete","sequence_number":%d,"response":%s})", seq_++,
                             Response("incomplete", extra)));
}

OpenAIResponsesStream& OpenAIResponsesStream::Failed(std::string_view code, std::string_view message) {
  // Items finished before the failure still appear in the output of the failed response.
  const std::string extra = base::Sprintf(R"("error":{"code":%s,"message":%s},"incomplete_details":null,"usage":null)",
                                          Q(code), Q(message));
  return Event("response.failed", base::Sprintf(R"({"type":"response.failed","sequence_number":%d,"response":%s})",
                                                seq_++, Response("failed", extra)));
}

OpenAIResponsesStream& OpenAIResponsesStream::Error(std::string_view code, std::string_view message) {
  // Unlike Failed, this holds no response object, so neither the response id nor the finished
  // items are repeated.
  return Event("error", base::Sprintf(R"({"type":"error","sequence_number":%d,"error":{"type":"server_error",)"
                                      R"("code":%s,"message":%s,"param":null}})",
                                      seq_++, Q(code), Q(message)));
}

// The empty type marks an event without a name, and no sequence number is used up.
OpenAIResponsesStream& OpenAIResponsesStream::Done() { return Event("", "[DONE]"); }

OpenAIResponsesStream& OpenAIResponsesStream::Stall(base::Signal release) {
  Step s;
  s.stall = true;
  s.release = std::move(release);
  steps_.push_back(std::move(s));
  return *this;
}

OpenAIResponsesStream& OpenAIResponsesStream::Abort() {
  // Only the flag is set. Like a stall, the abort takes effect through its position among the
  // other steps.
  Step s;
  s.abort = true;
  steps_.push_back(std::move(s));
  return *this;
}

FakeReply OpenAIResponsesStream::Reply() const {
  // The request id differs from the chat stream's, so a test can tell from it which endpoint
  // answered.
  return SseStepsReply(steps_, "x-request-id", "req_fake_resp");
}

std::string OpenAIResponsesStream::Wire() const {
  return SseStepsWire(steps_);
}

// --- Errors and the server ---

FakeReply OpenAIErrorReply(int status, std::string_view type, std::string_view message, std::string_view code) {
  // An empty code becomes a bare null and not an empty string, so a reader sees "no code".
  FakeReply r = FakeReply::Json(
      status, base::Sprintf(R"({"error":{"message":%s,"type":%s,"param":null,"code":%s}})", Q(message), Q(type),
                            code.empty() ? std::string("null") : Q(code)));
  r.Header("x-request-id", "req_fake_err");
  return r;
}

FakeReply OpenAIRateLimited(std::string_view retry_after_seconds, std::string_view retry_after_ms) {
  FakeReply r = OpenAIErrorReply(429, "requests", "Rate limit reached for requests", "rate_limit_exceeded");
  // An empty argument leaves the header out, which lets a test send either header alone, both or
  // neither.
  if (!retry_after_seconds.empty()) r.Header("retry-after", std::string(retry_after_seconds));
  if (!retry_after_ms.empty()) r.Header("retry-after-ms", std::string(retry_after_ms));
  return r;
}

// Only the Responses route gets a default answer; a test that uses chat has to set its own reply.
FakeOpenAI::FakeOpenAI() { SetResponsesUnsupported(404); }

// The route key is the method and the full path, so it has to agree with the /v1 that BaseURL puts
// in front.
void FakeOpenAI::SetChatReply(FakeReply reply) { server_.Reply("POST /v1/chat/completions", std::move(reply)); }

void FakeOpenAI::SetChatReplies(std::vector<FakeReply> replies) {
  server_.ReplySequence("POST /v1/chat/completions", std::move(replies));
}

void FakeOpenAI::SetResponsesReply(FakeReply reply) { server_.Reply("POST /v1/responses", std::move(reply)); }

void FakeOpenAI::SetResponsesReplies(std::vector<FakeReply> replies) {
  server_.ReplySequence("POST /v1/responses", std::move(replies));
}

void FakeOpenAI::SetResponsesUnsupported(int status) {
  switch (status) {
    case 404:
      // The body is plain text, so a client that expects a JSON error object here must manage
      // without one.
      SetResponsesReply(FakeReply::Text(404, "404 page not found\n"));
      break;
    case 405:
      SetResponsesReply(OpenAIErrorReply(405, "invalid_request_error", "Method Not Allowed"));
      break;
    case 501:
      SetResponsesReply(OpenAIErrorReply(501, "not_implemented", "Not Implemented"));
      break;
    default:
      // Also takes statuses that are not about a missing protocol: 500 gives a JSON error whose
      // message is "unsupported".
      SetResponsesReply(OpenAIErrorReply(status, "server_error", "unsupported"));
      break;
  }
}

std::vector<CapturedRequest> FakeOpenAI::RequestsTo(std::string_view path) const {
  std::vector<CapturedRequest> out;
  for (CapturedRequest& r : server_.Requests()) {
    // The whole path must match, so "/v1" does not find a request to "/v1/responses". Matches keep
    // the order in which the server lists them.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace molvek::testutil
