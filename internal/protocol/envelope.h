// The JSON-lines envelope every front end and method handler speaks: one request, response or
// event per line. Lines are compact JSON without HTML escaping; the transport adds the line
// break.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"

namespace molvek::protocol {

using base::RawJSON;

// Error codes of ErrorBody.
inline constexpr std::int64_t ErrUnknownMethod = -1;  // no handler for the method
inline constexpr std::int64_t ErrInvalidParams = -2;  // invalid parameters, malformed request, protocol misuse
inline constexpr std::int64_t ErrInternal = -3;       // a valid request failed while being carried out
inline constexpr std::int64_t ErrConflict = -4;       // conflicts with the current state

struct Request {
  std::optional<std::string> ID;  // written as null when absent
  std::string Method;
  RawJSON Params;                 // byte for byte as received; left out when empty
  std::string RawLine;            // the trimmed line as received; never serialised
};

struct ErrorBody {
  std::int64_t Code = 0;
  std::string Message;
};

struct Response {
  std::optional<std::string> ID;
  RawJSON Result;                  // left out when empty; a success without value holds null
  std::optional<ErrorBody> Error;  // left out when absent
};

struct Event {
  std::optional<std::string> ID;
  std::string Event;
  RawJSON Data;         // left out when empty
  std::string RawLine;  // a ready-made line; never serialised
};

// Parses one received line. Errors: the JSON decoder's own for a line that is not an object or
// whose method is not a string; "missing required string field: method"; "invalid request id:
// %w" for an id that is neither a string nor null.
base::Result<Request> ParseRequest(std::string_view line);

// The answer's words for a request that ParseRequest refused with err: "invalid JSON: " and
// the parser's words, then, for the request's own syntax errors, where the parser stopped: the
// byte of `sent` as it came (white space around the request counted) and the few bytes
// around it, quoted, so that a request far too long to echo is still findable. `unit` names
// what was sent: "line", "body".
std::string RefusedRequestText(std::string_view sent, const base::Error& err, std::string_view unit);

// A failure response.
Response ErrorResponse(std::optional<std::string> id, std::int64_t code, std::string message);

namespace detail {
// known_compact: json is the compact output of ToJSON.
Response OKResponseFromJSON(std::optional<std::string> id, base::Result<std::string> json, bool known_compact = false);
}  // namespace detail

// A success around value, serialised with HTML escaping on; a value that cannot be serialised
// gives an error response -3 "failed to serialize response result: %v".
template <class T>
Response OKResponse(std::optional<std::string> id, const T& value) {
  return detail::OKResponseFromJSON(std::move(id), base::ToJSON(value, base::JsonWriteOptions{.escape_html = true}),
                                    true);
}
// A success without a value: its result is null.
Response OKResponse(std::optional<std::string> id);

// The compact JSON text of value with no trailing line break (HTML escaping off).
template <class T>
base::Result<std::string> MarshalLine(const T& value) {
  auto line = base::ToJSON(value);
  if (!line) return line;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return line;
}

// The line of an event with that id (null when absent), name and data (left out when empty).
base::Result<std::string> MarshalEventLine(const std::optional<std::string>& id, std::string_view event,
                                           const RawJSON& data);

// A line as it is written: head, body, tail, the tail ending in the line feed. The body is
// borrowed from the value the line was made of (a reply's result, an event's data) when that
// is already compact, so that a large value is never copied into a line of its own; it must
// outlive the line.
// A body lent long strings (`lent`, in place of `body`) is read out piece by piece.
struct EncodedLine {
  std::string head;
  std::string_view body;
  const base::LentJSON* lent = nullptr;
  std::string tail;
  std::size_t size() const { return head.size() + body.size() + (lent != nullptr ? lent->size() : 0) + tail.size(); }
  // The whole line in one string (for callers that keep it).
  std::string Joined() const;
  // Hands write the line's pieces in order; stops at write's first error.
  base::Status ForEachPiece(const std::function<base::Status(std::string_view)>& write) const;
};

// The same bytes as MarshalLine(response) and a line feed.
base::Result<EncodedLine> EncodeResponseLine(const Response& response);
// The same bytes as MarshalEventLine and a line feed.
base::Result<EncodedLine> EncodeEventLine(const std::optional<std::string>& id, std::string_view event,
                                          const RawJSON& data);
// A ready-made line: its trailing CR and LF bytes cut, one LF added; the text is borrowed.
EncodedLine TextLine(std::string_view line);

}  // namespace molvek::protocol

template <>
struct molvek::base::JsonFields<molvek::protocol::Request> {
  using T = molvek::protocol::Request;
  static constexpr std::string_view kName = "Request";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::ID), JsonField("method", &T::Method),
                                                  JsonField("params", &T::Params, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::protocol::ErrorBody> {
  using T = molvek::protocol::ErrorBody;
  static constexpr std::string_view kName = "ErrorBody";
  static constexpr auto kFields = std::make_tuple(JsonField("code", &T::Code), JsonField("message", &T::Message));
};

template <>
struct molvek::base::JsonFields<molvek::protocol::Response> {
  using T = molvek::protocol::Response;
  static constexpr std::string_view kName = "Response";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::ID), JsonField("result", &T::Result, kOmitEmpty),
                                                  JsonField("error", &T::Error, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::protocol::Event> {
  using T = molvek::protocol::Event;
  static constexpr std::string_view kName = "Event";
  static constexpr auto kFields = std::make_tuple(JsonField("id", &T::ID), JsonField("event", &T::Event),
                                                  JsonField("data", &T::Data, kOmitEmpty));
};
