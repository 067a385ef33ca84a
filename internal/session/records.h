// Session records, the one validator of messages entering or leaving a session log, the two
// JSON writers of session files and the subsystem's identifiers and time texts.
//
//   auto msg = ValidateAndNormalizeMessage(R"({"role":"user","content":"hi","id":"x"})", true);
//   // *msg == {"content":"hi","role":"user"}
//   StoredSessionRecord rec{.record_id = NewUUIDv4(), .ts = NowISO(), .message = RawJSON(*msg)};
//   std::string line = *MarshalJSONNoEscape(rec) + "\n";
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"
#include "internal/base/time.h"
#include "internal/session/json_util.h"

namespace molvek::session {

using base::RawJSON;

// One message of a session as loaders return it.
struct SessionRecord {
  std::optional<std::string> record_id;  // left out when absent
  std::string ts;
  RawJSON message;
};

// One line of a session log as stored.
struct StoredSessionRecord {
  RawJSON delivery;                      // left out when empty; only on the record that carries it
  std::optional<std::string> record_id;  // left out when absent
  std::string ts;
  RawJSON message;
};

// The normalised, compact form of a message, or the validator's error. With dehydrate (a
// message about to be stored) an inline image that also names a ref loses its bytes; without
// it (a stored message read back) "file_ref" sources become "ref".
base::Result<std::string> ValidateAndNormalizeMessage(std::string_view raw, bool dehydrate);
// The same, appended to out (on error out holds part of it).
base::Status AppendValidatedMessage(std::string_view raw, bool dehydrate, std::string& out);
// A value of the normalised form left where it lies in the text it was read from: in the
// written text, kLongValueStandIn at offset `at` takes its place.
struct LongValue {
  std::size_t at = 0;
  std::string_view bytes;
};
// A value at least this long that the normalised form holds as it was read is let through.
inline constexpr std::size_t kLongValueBytes = std::size_t{64} << 10;
// A JSON value of its own, so that the text with the stand-ins checks as the whole form would.
inline constexpr std::string_view kLongValueStandIn = "\"\"";
// AppendValidatedMessage with each long value that the normalised form copies as it was read
// (a long text, id or image's data) left out of out: long_values tells, in order, where each
// stands and its bytes (views of raw), so that a writer of the form holds the message only once.
base::Status AppendValidatedMessage(std::string_view raw, bool dehydrate, std::string& out,
                                    std::vector<LongValue>& long_values);

// How deep a message's tree must be expanded for the validator (the message at depth 0):
// content, blocks, tool result contents, their blocks and image sources.
inline constexpr int kMessageTreeDepth = 5;
// Members of a message whose values are kept as arbitrary JSON (tool inputs, provider state):
// read as their bytes, never node by node.
inline constexpr std::string_view kMessageRawKeys[] = {"input", "data"};

// ValidateAndNormalizeMessage for the message at node msg of a parsed tree (expanded to
// kMessageTreeDepth below it), appending the normalised form to out; on error out holds
// part of it.
base::Status AppendNormalizedMessage(const detail::ViewTree& tree, std::size_t msg, bool dehydrate,
                                     std::string& out);
// How the inline data of a message's base64 images is written: as stored, as the image's ref
// where it has one (dehydrate), or left out ("data":"", for a reader that puts a note in the
// image's place and need not copy its megabytes).
enum class ImageData { kAsStored, kDehydrated, kLeftOut };
base::Status AppendNormalizedMessage(const detail::ViewTree& tree, std::size_t msg, ImageData images,
                                     std::string& out);

// Numbers keep their literal text, keys come out sorted, nested images are dehydrated (or
// their "file_ref" sources renamed); for tool inputs and provider state.
base::Result<std::string> NormalizeArbitraryJSON(std::string_view raw, bool dehydrate);
// The same, appended to out (on error out holds part of it).
base::Status AppendNormalizedArbitraryJSON(std::string& out, std::string_view raw, bool dehydrate);
// What NormalizeArbitraryJSON may hold for a text of text_size bytes, its output aside; past it
// the text is refused with the error of a parse refused for its memory. Every value up to
// 8 MiB fits, whatever its shape.
std::size_t ArbitraryJSONBound(std::size_t text_size);

// A generic JSON value written compactly with sorted keys and literal numbers.
base::Result<std::string> MarshalArbitraryCompact(std::string_view raw);

std::string NewUUIDv4();
// UTC, exactly three fraction digits and "Z" ("2025-06-01T08:30:00.125Z").
std::string NowISO(const base::Clock& clock = base::SystemClock());
// UTC with "+00:00" and 0, 3, 6 or 9 fraction digits as the time needs.
std::string FormatRFC3339UTC(base::SysTime t);

// Compact JSON without HTML escaping and without a final line break.
template <class T>
base::Result<std::string> MarshalJSONNoEscape(const T& v) {
  return base::ToJSON(v);
}
// Two-space indentation, one blank after each colon, no HTML escaping, no final line break.
template <class T>
base::Result<std::string> MarshalPrettyJSONNoEscape(const T& v) {
  return base::ToPrettyJSON(v);
}

// True when the text, trimmed of white space, is empty or exactly null.
bool IsNullJSON(std::string_view raw);

}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::SessionRecord> {
  using T = molvek::session::SessionRecord;
  static constexpr std::string_view kName = "SessionRecord";
  static constexpr auto kFields =
      std::make_tuple(JsonField("record_id", &T::record_id, kOmitEmpty), JsonField("ts", &T::ts),
                      JsonField("message", &T::message));
};

template <>
struct molvek::base::JsonFields<molvek::session::StoredSessionRecord> {
  using T = molvek::session::StoredSessionRecord;
  static constexpr std::string_view kName = "StoredSessionRecord";
  static constexpr auto kFields =
      std::make_tuple(JsonField("delivery", &T::delivery, kOmitEmpty), JsonField("record_id", &T::record_id, kOmitEmpty),
                      JsonField("ts", &T::ts), JsonField("message", &T::message));
};
