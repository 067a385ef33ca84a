/*
 * Turns received lines into requests and responses or events into single JSON lines. ParseRequest
 * first tries a narrow byte scan and falls back to the full decoder, which also words the errors.
 * On the way out, head and tail are built around a raw value that is borrowed when it is already
 * compact and rewritten when it is not. EventLineEncoder does the same for a run of events with
 * one id, keeping the head from call to call.
 */
#include "internal/protocol/envelope.h"

#include <algorithm>

#include "internal/base/json_reader.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/protocol/event_line.h"

namespace molvek::protocol {
namespace {

// The members a request line is decoded into; the id stays raw so that its type is checked
// after the method.
struct WireRequest {
  RawJSON id;
  std::optional<std::string> method;
  RawJSON params;
};

using base::TrimSpace;

// A string of printable ASCII with nothing escaped reads as what lies between its quotes.
bool plainString(std::string_view raw) {
  // The length test also rejects a lone quote, which would be its own front and back.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  for (char c : raw.substr(1, raw.size() - 2)) {
    // Bytes above 0x7f fail whether char is signed or not: as negative numbers they are below
    // 0x20, as positive ones above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

// The common short line, {"id":"...","method":"..."} in either order with no white space
// inside and both strings plain, read without the decoder; it yields what the decoder would.
// Any other shape (params, escapes, a repeated or other key, a null id) is left to it.
bool readPlainRequest(std::string_view text, Request& req) {
  // On false, req may already hold an id or a method, so the caller must throw it away.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  bool have_id = false;
  bool have_method = false;
  std::size_t i = 1;
  // The plain string that opens at i, its quotes left out; i is put past it.
  auto plain_at = [&](std::string_view& out) {
    if (i >= text.size() || text[i] != '"') return false;
    const std::size_t from = ++i;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') break;
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    if (i >= text.size()) return false;
    out = text.substr(from, i - from);
    ++i;
    return true;
  };
  for (;;) {
    std::string_view key;
    std::string_view value;
    if (!plain_at(key) || i >= text.size() || text[i] != ':') return false;
    ++i;
    if (!plain_at(value)) return false;
    // An empty id counts as an id, just as on the slow path. An empty method is turned away here
    // so that ParseRequest can give its own error for it.
    if (key == "id" && !have_id) {
      have_id = true;
      req.ID.emplace(value);
    } else if (key == "method" && !have_method && !value.empty()) {
      have_method = true;
      req.Method.assign(value);
    } else {
      return false;
    }
    if (i >= text.size()) return false;
    if (text[i] == '}') break;
    if (text[i] != ',') return false;
    ++i;
  }
  // i stands on the first closing brace, which must be the last byte: {"method":"a"}} passes the
  // test at the top and is refused here. The id may be missing, the method may not.
  return have_method && i + 1 == text.size();
}

}  // namespace
}  // namespace molvek::protocol

// Must stand outside molvek::protocol, because a template can be specialised only in a namespace
// that encloses it, and ahead of ParseRequest, which makes use of it.
template <>
struct molvek::base::JsonFields<molvek::protocol::WireRequest> {
  using T = molvek::protocol::WireRequest;
  static constexpr std::string_view kName = "protocol.Request";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::id), JsonField("method", &T::method),
                                                  JsonField("params", &T::params));
};

namespace molvek::protocol {

base::Result<Request> ParseRequest(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  // plain lives only within this if, so a half-filled one never reaches the slow path.
  if (Request plain; readPlainRequest(trimmed, plain)) {
    plain.RawLine = std::string(trimmed);
    return plain;
  }
  WireRequest wire;
  MOLVEK_RETURN_IF_ERROR(base::FromJSON(trimmed, wire, base::MessageParseBound(trimmed.size())));
  // Comes before the look at the id, so {"id":5} is answered with the missing method and not with
  // the invalid id.
  if (!wire.method || wire.method->empty()) return base::Unexpected("missing required string field: method");
  Request req;
  const std::string_view raw_id = TrimSpace(wire.id.view());
  // Three cases: a plain string is copied without its quotes; an absent or null id leaves ID
  // empty; anything else goes to the decoder, which resolves escapes and refuses a number such as
  // 5.
  if (plainString(raw_id)) {
    req.ID = std::string(raw_id.substr(1, raw_id.size() - 2));
  } else if (!raw_id.empty() && raw_id != "null") {
    auto id = base::FromJSON<std::string>(raw_id);
    if (!id) return base::Unexpected(base::Errorf("invalid request id: %w", id.error()));
    req.ID = std::move(*id);
  }
  req.Method = std::move(*wire.method);
  req.Params = std::move(wire.params);
  req.RawLine = std::string(trimmed);
  return req;
}

std::string RefusedRequestText(std::string_view sent, const base::Error& err, std::string_view unit) {
  std::string text = "invalid JSON: " + err.Message();
  const auto* syntax = dynamic_cast<const base::JsonSyntaxError*>(err.Detail());
  if (syntax == nullptr) return text;
  // The parser read the request without the white space around it.
  const std::string_view trimmed = TrimSpace(sent);
  // trimmed is a view into sent, so the distance between their starts is the number of bytes
  // skipped in front.
  const std::size_t skipped = static_cast<std::size_t>(trimmed.data() - sent.data());
  const std::string_view line = sent.substr(0, skipped + trimmed.size());
  constexpr std::size_t kAround = 20;
  // The parser counted from the trimmed text. With 2 bytes skipped and an offset of 30, at is 32
  // and the excerpt runs from 12 to 52, or to the end of the line if that comes first.
  const std::size_t at = std::min(skipped + syntax->offset, line.size());
  std::size_t from = at > kAround ? at - kAround : 0;
  std::size_t to = std::min(line.size(), at + kAround);
  // Whole characters only: never half of one at either cut.
  auto continuation = [&](std::size_t i) { return i < line.size() && (line[i] & 0xC0) == 0x80; };
  while (from < at && continuation(from)) ++from;
  while (to > at && continuation(to)) --to;
  text += base::Sprintf(" (at byte %d of the %s, near %s)", at, unit, base::Quote(line.substr(from, to - from)));
  return text;
}

// Result stays empty, so the encoded line has an error member and no result member.
Response ErrorResponse(std::optional<std::string> id, std::int64_t code, std::string message) {
  Response r;
  r.ID = std::move(id);
  r.Error = ErrorBody{code, std::move(message)};
  return r;
}

base::Result<std::string> MarshalEventLine(const std::optional<std::string>& id, std::string_view event,
                                           const RawJSON& data) {
  MOLVEK_ASSIGN_OR_RETURN(EncodedLine line, EncodeEventLine(id, event, data));
  std::string out = line.Joined();
  // Removes the line feed that the tail ends in. The joined string is a copy, so data need not
  // outlive it.
  out.pop_back();
  return out;
}

namespace {

void AppendID(std::string& out, const std::optional<std::string>& id) {
  if (id) {
    base::AppendJSONString(out, *id);
  } else {
    out.append("null");
  }
}

// The raw value after `head`: borrowed when it is compact already, else compacted into head.
base::Status PlaceRaw(EncodedLine& line, const RawJSON& raw) {
  // Expects head to end right where the value belongs. Exactly one of lent, body and head receives
  // the value, which is why size and Joined can simply add up the parts.
  if (const base::LentJSON* lent = raw.lent()) {
    line.lent = lent;
    return base::OkStatus();
  }
  bool compact = raw.KnownCompact();
  if (!compact) {
    // Also validates: text that is not JSON comes back as an error here, not as "not compact".
    MOLVEK_ASSIGN_OR_RETURN(compact, base::IsCompactJSON(raw.view()));
  }
  if (compact) {
    line.body = raw.view();
    return base::OkStatus();
  }
  return base::AppendCompactJSON(line.head, raw.view());
}

base::Error RawError(const base::Error& e) {
  return base::Errorf("invalid raw JSON: %w", e);
}

}  // namespace

std::string EncodedLine::Joined() const {
  std::string out;
  out.reserve(size());
  out.append(head).append(body);
  if (lent != nullptr) out.append(lent->Joined());
  out.append(tail);
  return out;
}

// An empty body is skipped, while head and tail are written in any case. write can be called
// several times for one line, so a caller sharing an output must keep other writers out until this
// returns.
base::Status EncodedLine::ForEachPiece(const std::function<base::Status(std::string_view)>& write) const {
  MOLVEK_RETURN_IF_ERROR(write(head));
  if (!body.empty()) MOLVEK_RETURN_IF_ERROR(write(body));
  if (lent != nullptr) MOLVEK_RETURN_IF_ERROR(lent->ForEachPiece(write));
  return write(tail);
}

base::Result<EncodedLine> EncodeResponseLine(const Response& response) {
  EncodedLine line;
  line.head.append("{\"id\":");
  AppendID(line.head, response.ID);
  if (!response.Result.empty()) {
    line.head.append(",\"result\":");
    if (auto st = PlaceRaw(line, response.Result); !st) return base::Unexpected(RawError(st.error()));
  }
  // Goes into the tail because the result may be borrowed and has to come between the two. Without
  // a result, the head is {"id":null and the tail brings the error and the closing brace.
  if (response.Error) {
    line.tail.append(",\"error\":");
    MOLVEK_RETURN_IF_ERROR(base::AppendJSON(line.tail, *response.Error));
  }
  line.tail.append("}\n");
  return line;
}

base::Result<EncodedLine> EncodeEventLine(const std::optional<std::string>& id, std::string_view event,
                                          const RawJSON& data) {
  EncodedLine line;
  line.head.append("{\"id\":");
  AppendID(line.head, id);
  line.head.append(",\"event\":");
  base::AppendJSONString(line.head, event);
  if (!data.empty()) {
    line.head.append(",\"data\":");
    if (auto st = PlaceRaw(line, data); !st) return base::Unexpected(RawError(st.error()));
  }
  line.tail.append("}\n");
  return line;
}

namespace {

// A string of printable ASCII without escapes (the usual delta) is valid JSON with no white
// space to leave out, which a byte scan tells without the validator.
bool PlainString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// The id is written once; id_end_ marks where the part that changes with the event name begins.
EventLineEncoder::EventLineEncoder(const std::optional<std::string>& id) {
  head_.append("{\"id\":");
  AppendID(head_, id);
  head_.append(",\"event\":");
  id_end_ = head_.size();
}

base::Result<LinePieces> EventLineEncoder::Encode(std::string_view event, const RawJSON& data) {
  static constexpr std::string_view kTail = "}\n";
  // The head is rebuilt only when the name changes, which spares a run of equal events the
  // escaping. named_ makes the first call build it even for an empty name, which would otherwise
  // equal the initial event_.
  if (!named_ || event != event_) {
    head_.resize(id_end_);
    base::AppendJSONString(head_, event);
    event_end_ = head_.size();
    head_.append(",\"data\":");
    event_.assign(event);
    named_ = true;
  }
  const std::string_view head(head_);
  // Cuts the head off before ,"data": so that the member vanishes instead of standing there
  // without a value.
  if (data.empty()) return LinePieces{head.substr(0, event_end_), {}, kTail};
  bool compact = data.KnownCompact() || PlainString(data.view());
  if (!compact) {
    auto checked = base::IsCompactJSON(data.view());
    if (!checked) return base::Unexpected(RawError(checked.error()));
    compact = *checked;
  }
  // The pieces point into head_ and data: they must be written before the next Encode, which may
  // rewrite the head, and while data is alive.
  if (compact) return LinePieces{head, data.view(), kTail};
  // Rare: data with white space in it is compacted into a line of its own.
  other_.head.assign(head);
  other_.body = {};
  other_.tail.assign(kTail);
  if (auto st = base::AppendCompactJSON(other_.head, data.view()); !st) return base::Unexpected(RawError(st.error()));
  return PiecesOf(other_);
}

EncodedLine TextLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  EncodedLine line;
  line.body = text;
  line.tail = "\n";
  return line;
}

Response OKResponse(std::optional<std::string> id) {
  Response r;
  r.ID = std::move(id);
  // The text null, not an empty value, since the encoder would leave an empty result out.
  r.Result = RawJSON("null");
  return r;
}

namespace detail {
Response OKResponseFromJSON(std::optional<std::string> id, base::Result<std::string> json, bool known_compact) {
  // A failed serialisation still produces a response with the caller's id, so the request does not
  // go unanswered.
  if (!json) {
    return ErrorResponse(std::move(id), ErrInternal,
                         base::Sprintf("failed to serialize response result: %v", json.error()));
  }
  Response r;
  r.ID = std::move(id);
  if (json->empty()) {
    r.Result = RawJSON("null");
  } else {
    // The compact mark lets PlaceRaw skip its scan and borrow the text unseen. Set on text with a
    // line feed in it, it would split the reply into two lines.
    r.Result = known_compact ? RawJSON::Compact(std::move(*json)) : RawJSON(std::move(*json));
  }
  return r;
}
}  // namespace detail

}  // namespace molvek::protocol
