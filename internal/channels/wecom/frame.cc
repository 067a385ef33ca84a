/*
 * Converts WeCom frames to and from JSON text, reads text, media references and ids out of
 * callback bodies, cuts long replies into chunks and maps conversation keys to channel references.
 * DecodeFrame checks the outer shape of an incoming message, but the body stays a loose JSON
 * object. The extractors therefore go through ObjectAt and asString, which turn missing or wrongly
 * typed values into null or empty text instead of errors. The one lasting state is in boundedMap;
 * replyTables holds two of them to find the req_id a reply answers.
 */
#include "internal/channels/wecom/frame.h"

#include <boost/json/parse.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "internal/base/json_reader.h"
#include "internal/base/format.h"
#include "internal/base/ids.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"

namespace molvek::channels::wecom {
namespace json = boost::json;

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// The result points into obj and must not outlive it. A missing key and a value of another kind
// both give null, so callers handle the two alike.
const json::object* ObjectAt(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

std::string TextAt(const json::object& obj, std::string_view key) { return asString(obj.if_contains(key)); }

std::string TrimmedAt(const json::object& obj, std::string_view key) { return Trimmed(TextAt(obj, key)); }

// Blank counts as missing: with msgid " " and message_id 1234567890123 the second key is used.
std::string FirstNonBlank(const json::object& obj, std::string_view a, std::string_view b) {
  std::string first = TrimmedAt(obj, a);
  return first.empty() ? TrimmedAt(obj, b) : first;
}

// Trimmed and lower-cased, so " MIXED " matches the lower-case names the callers compare with.
std::string MessageType(const json::object& obj) { return base::ToLower(TrimmedAt(obj, "msgtype")); }

const json::array* MixedItems(const json::object& body) {
  const json::object* mixed = ObjectAt(body, "mixed");
  if (mixed == nullptr) return nullptr;
  const json::value* items = mixed->if_contains("msg_item");
  return items == nullptr ? nullptr : items->if_array();
}

void AppendMedia(std::vector<MediaRef>& out, const json::object& container, std::string_view key,
                 std::string_view kind) {
  const json::object* block = ObjectAt(container, key);
  if (block == nullptr) return;
  // A block that is present but empty still adds an entry, with Kind set and the other fields
  // empty.
  out.push_back(MediaRef{
      .Kind = std::string(kind),
      .URL = TrimmedAt(*block, "url"),
      .Base64Data = TrimmedAt(*block, "base64"),
      .AESKey = FirstNonBlank(*block, "aeskey", "aes_key"),
      .Filename = FirstNonBlank(*block, "filename", "name"),
  });
}

// Messages, mixed items and quotes share this layout, so CollectMediaRefs uses it for the three.
// The order is fixed: the container's own image and file, then the file and image inside appmsg.
void CollectFromContainer(std::vector<MediaRef>& out, const json::object& container) {
  AppendMedia(out, container, "image", "image");
  AppendMedia(out, container, "file", "file");
  if (const json::object* app = ObjectAt(container, "appmsg")) {
    AppendMedia(out, *app, "file", "file");
    AppendMedia(out, *app, "image", "image");
  }
}

std::string JoinLines(const std::vector<std::string>& parts) { return Trimmed(base::JoinStrings(parts, "\n")); }

// Code points [begin, end) of runes, trimmed of white space, as UTF-8.
std::string TrimmedRunes(const std::u32string& runes, std::size_t begin, std::size_t end) {
  while (begin < end && base::IsSpace(runes[begin])) ++begin;
  while (end > begin && base::IsSpace(runes[end - 1])) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) base::AppendRune(out, runes[i]);
  return out;
}

}  // namespace

std::string Frame::ReqID() const { return Headers ? Trimmed(Headers->ReqID) : std::string(); }

base::Result<std::string> EncodeFrame(const Frame& frame) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  if (!frame.Cmd.empty()) {
    w.Key("cmd");
    w.String(frame.Cmd);
  }
  // Headers that are set but hold no ReqID still give an empty "headers" object.
  if (frame.Headers) {
    w.Key("headers");
    w.BeginObject();
    if (!frame.Headers->ReqID.empty()) {
      w.Key("req_id");
      w.String(frame.Headers->ReqID);
    }
    w.EndObject();
  }
  // An empty body object is left out just like an absent one.
  if (frame.Body && !frame.Body->empty()) {
    w.Key("body");
    // Sorting ends with this block. The outer keys are written by hand in wire order.
    base::JsonWriter::SortKeysScope sorted(w);
    w.Value(*frame.Body);
  }
  // Tests for presence, not for a nonzero value, so an errcode of 0 is written.
  if (frame.ErrCode) {
    w.Key("errcode");
    w.Int(*frame.ErrCode);
  }
  if (!frame.ErrMsg.empty()) {
    w.Key("errmsg");
    w.String(frame.ErrMsg);
  }
  w.EndObject();
  MOLVEK_RETURN_IF_ERROR(w.status());
  return out;
}

// For the known keys null counts as absent, while a value of the wrong type fails the whole frame.
// Unknown keys are ignored.
base::Result<Frame> DecodeFrame(std::string_view payload) {
  base::Result<json::value> parsed = base::ParseJSON(payload, base::MessageParseBound(payload.size()));
  if (!parsed) return base::Unexpected("wecom frame: " + parsed.error().Message());
  // obj and the pointers taken from it refer into doc, so doc has to stay in place until the
  // fields have been copied into frame.
  json::value doc = std::move(*parsed);
  const json::object* obj = doc.if_object();
  if (obj == nullptr) return base::Unexpected("wecom frame: not an object");
  Frame frame;
  auto text_field = [&](std::string_view key, std::string& dst) -> base::Status {
    const json::value* v = obj->if_contains(key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return base::Unexpected(base::Sprintf("wecom frame: %s is not text", key));
    dst = std::string(v->get_string());
    return {};
  };
  MOLVEK_RETURN_IF_ERROR(text_field("cmd", frame.Cmd));
  MOLVEK_RETURN_IF_ERROR(text_field("errmsg", frame.ErrMsg));
  if (const json::value* h = obj->if_contains("headers"); h != nullptr && !h->is_null()) {
    const json::object* headers = h->if_object();
    if (headers == nullptr) return base::Unexpected("wecom frame: headers is not an object");
    FrameHeaders fh;
    if (const json::value* r = headers->if_contains("req_id"); r != nullptr && !r->is_null()) {
      if (!r->is_string()) return base::Unexpected("wecom frame: req_id is not text");
      fh.ReqID = std::string(r->get_string());
    }
    frame.Headers = std::move(fh);
  }
  if (const json::value* b = obj->if_contains("body"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return base::Unexpected("wecom frame: body is not an object");
    frame.Body = b->get_object();
  }
  if (const json::value* e = obj->if_contains("errcode"); e != nullptr && !e->is_null()) {
    // An unsigned value is accepted if it fits int64_t. 18446744073709551615 does not, and is
    // refused instead of wrapping to -1; 1.5 and "0" end in the error branch too.
    if (e->is_int64()) {
      frame.ErrCode = e->get_int64();
    } else if (e->is_uint64() && e->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      frame.ErrCode = static_cast<std::int64_t>(e->get_uint64());
    } else {
      return base::Unexpected("wecom frame: errcode is not an integer");
    }
  }
  return frame;
}

bool IsCallbackCommand(std::string_view cmd) {
  return cmd == kCmdMsgCallback || cmd == kCmdCallback || cmd == kCmdEventCallback;
}

std::string randomID(std::size_t n_bytes) {
  // The fallback ignores n_bytes. Its length follows the clock, 16 digits for present-day
  // nanoseconds, so the result is then not tied to 2 * n_bytes characters.
  if (auto bytes = base::RandomBytes(n_bytes)) return base::HexLower(*bytes);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return base::Sprintf("%x", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// A frame without errcode passes, because ErrCodeValue reads a missing code as 0; an errmsg alone
// is no failure. Where errmsg has text, the code is left out of the error.
base::Status assertFrameSuccess(const Frame& frame, std::string_view op) {
  if (frame.ErrCodeValue() == 0) return {};
  std::string msg = Trimmed(frame.ErrMsg);
  if (msg.empty()) return base::Unexpected(base::Errorf("%s failed: errcode=%d", op, frame.ErrCodeValue()));
  return base::Unexpected(base::Errorf("%s failed: %s", op, msg));
}

// Tries msgid, then message_id, then the req_id of the headers. A value asString has no text for,
// such as a msgid of true, counts as missing.
std::string extractResponseMessageID(const Frame& frame) {
  if (frame.Body) {
    std::string id = FirstNonBlank(*frame.Body, "msgid", "message_id");
    if (!id.empty()) return id;
  }
  return frame.ReqID();
}

// Bool, null, object and array give empty text, the same as a null pointer. Strings are not
// trimmed here; TrimmedAt does that.
std::string asString(const json::value* value) {
  if (value == nullptr) return {};
  switch (value->kind()) {
    case json::kind::string:
      return std::string(value->get_string());
    case json::kind::int64:
      return std::to_string(value->get_int64());
    case json::kind::uint64:
      return std::to_string(value->get_uint64());
    case json::kind::double_: {
      // Whole-number decimal, so a large numeric id keeps every digit instead of an exponent.
      const double d = value->get_double();
      if (!std::isfinite(d)) return {};
      // The largest double has 309 digits before the point. With a sign and the terminator that
      // makes 311 characters, so the buffer holds it.
      char buf[400];
      // The fraction is rounded away, halves going to the even neighbour by default: 2.5 gives
      // "2".
      const int n = std::snprintf(buf, sizeof buf, "%.0f", d);
      return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, n) : std::string();
    }
    default:
      return {};
  }
}

std::string ExtractMessageText(const json::object& body) {
  const std::string type = MessageType(body);
  std::vector<std::string> parts;
  auto keep = [&](std::string text) {
    text = Trimmed(text);
    if (!text.empty()) parts.push_back(std::move(text));
  };
  // A mixed message takes its text from msg_item alone, in item order; a text block beside it is
  // ignored. Items that are not objects or not of type text are skipped.
  if (type == "mixed") {
    if (const json::array* items = MixedItems(body)) {
      for (const json::value& item : *items) {
        const json::object* obj = item.if_object();
        if (obj == nullptr || MessageType(*obj) != "text") continue;
        if (const json::object* text = ObjectAt(*obj, "text")) keep(TextAt(*text, "content"));
      }
    }
    return JoinLines(parts);
  }
  // Read whatever the type is. A voice message with text "t" and voice content 12 gives both, on
  // two lines.
  if (const json::object* text = ObjectAt(body, "text")) keep(TextAt(*text, "content"));
  if (type == "voice") {
    if (const json::object* voice = ObjectAt(body, "voice")) keep(TextAt(*voice, "content"));
  }
  if (type == "appmsg") {
    if (const json::object* app = ObjectAt(body, "appmsg")) keep(TextAt(*app, "title"));
  }
  return JoinLines(parts);
}

std::vector<MediaRef> CollectMediaRefs(const json::object& body) {
  std::vector<MediaRef> out;
  // The layouts exclude each other: blocks at the top level of a mixed message are not read.
  if (MessageType(body) == "mixed") {
    if (const json::array* items = MixedItems(body)) {
      for (const json::value& item : *items) {
        if (const json::object* obj = item.if_object()) CollectFromContainer(out, *obj);
      }
    }
  } else {
    CollectFromContainer(out, body);
  }
  // Quoted media comes after the message's own.
  if (const json::object* quote = ObjectAt(body, "quote")) CollectFromContainer(out, *quote);
  return out;
}

// Works on code points, so a cut cannot fall inside a UTF-8 sequence. White space around a cut is
// dropped, and a limit of zero or less means kMaxChunkRunes.
std::vector<std::string> ChunkMarkdown(std::string_view content, int max_runes) {
  content = base::TrimSpace(content);
  if (content.empty()) return {};
  const std::size_t max = max_runes <= 0 ? kMaxChunkRunes : static_cast<std::size_t>(max_runes);
  std::u32string runes;
  // A code point takes at least one byte, so the byte length is room enough.
  runes.reserve(content.size());
  for (std::string_view rest = content; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    runes.push_back(r.rune);
    rest.remove_prefix(r.width);
  }
  // Text that fits is returned as its own trimmed bytes, not re-encoded from runes.
  if (runes.size() <= max) return {std::string(content)};

  std::vector<std::string> chunks;
  auto keep = [&](std::string chunk) {
    if (!chunk.empty()) chunks.push_back(std::move(chunk));
  };
  std::size_t start = 0;
  while (start < runes.size()) {
    const std::size_t remaining = runes.size() - start;
    if (remaining <= max) {
      keep(TrimmedRunes(runes, start, runes.size()));
      break;
    }
    const char32_t* p = runes.data() + start;
    // With no line break in the upper half of the window, the cut falls hard at max.
    std::size_t cut = max;
    bool found = false;
    // Searches backwards, so the latest blank line wins, and cuts at the first of its two line
    // feeds. The lower bound keeps cut at max / 2 or above: for max 4000, i runs from 3999 to
    // 2001, and line feeds at 2999 and 3000 give cut 2999.
    for (std::size_t i = max - 1; i >= max / 2 + 1 && i >= 1; --i) {
      if (p[i] == U'\n' && p[i - 1] == U'\n') {
        cut = i - 1;
        found = true;
        break;
      }
    }
    if (!found) {
      // The same search for a single line feed, from 3999 down to 2000 for max 4000. The exit test
      // stands at the end because i is unsigned and must not be decremented below 0.
      for (std::size_t i = max - 1;; --i) {
        if (p[i] == U'\n') {
          cut = i;
          break;
        }
        if (i == max / 2 || i == 0) break;
      }
    }
    keep(TrimmedRunes(runes, start, start + cut));
    // The loop ends only if cut is at least 1. It is: content is trimmed and line breaks after a
    // cut are skipped, so p[0] is not a line feed.
    start += cut;
    while (start < runes.size() && (runes[start] == U'\n' || runes[start] == U'\r')) ++start;
  }
  return chunks;
}

// A key that has the prefix is kept, so a second call changes nothing. The test is case-sensitive:
// WECOM:dm:u1 becomes wecom:WECOM:dm:u1.
std::string toChannelRef(std::string_view conversation_key) {
  std::string_view key = base::TrimSpace(conversation_key);
  if (key.starts_with("wecom:")) return std::string(key);
  return "wecom:" + std::string(key);
}

// Strips at most one channel prefix and one kind prefix, so dm:group:x gives group:x. The final
// trim removes space after a prefix, as in "wecom:group: g1".
std::string extractChatIDFromRef(std::string_view ref) {
  std::string_view s = base::TrimSpace(ref);
  if (s.starts_with("wecom:")) s.remove_prefix(6);
  if (s.starts_with("dm:")) {
    s.remove_prefix(3);
  } else if (s.starts_with("group:")) {
    s.remove_prefix(6);
  }
  return Trimmed(s);
}

// A direct chat is keyed by its sender. A blank sender, or a type other than the exact lower-case
// "direct", falls back to chat_id.
std::string resolveConversationKey(std::string_view chat_id, std::string_view sender_id, std::string_view chat_type) {
  std::string_view sender = base::TrimSpace(sender_id);
  if (chat_type == "direct" && !sender.empty()) return std::string(sender);
  return Trimmed(chat_id);
}

// A missing key and a stored empty value look the same; lookupReplyReqID treats both as not found.
std::string boundedMap::Get(const std::string& key) const {
  auto it = items_.find(key);
  return it == items_.end() ? std::string() : it->second;
}

// Age counts from a key's first insertion. Overwriting does not push again, so order_ holds each
// key of items_ once; a duplicate there would later evict a key before its turn. With limit 1000
// and m0 to m999 stored, setting m0 again and then adding m1000 still drops m0.
void boundedMap::Set(const std::string& key, std::string value) {
  auto [it, inserted] = items_.insert_or_assign(key, std::move(value));
  if (inserted) order_.push_back(key);
  while (items_.size() > limit_ && !order_.empty()) {
    // front() is a reference into the deque, so the erase has to come before pop_front.
    items_.erase(order_.front());
    order_.pop_front();
  }
}

void boundedMap::Clear() {
  items_.clear();
  order_.clear();
}

// An id starting with "quote:" is not looked up, even if it is stored. It goes to the chat's
// latest req_id, as an unknown or evicted id does.
std::string replyTables::lookupReplyReqID(std::string_view message_id, std::string_view chat_id) const {
  std::string msg = Trimmed(message_id);
  if (!msg.empty() && !msg.starts_with("quote:")) {
    std::string found = replyReqIDs.Get(msg);
    if (!found.empty()) return found;
  }
  std::string chat = Trimmed(chat_id);
  if (!chat.empty()) return lastChatReqIDs.Get(chat);
  return {};
}

}  // namespace molvek::channels::wecom
