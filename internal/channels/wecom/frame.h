// The JSON frames of the WeCom AI-bot long connection and the pure functions that read
// callback bodies, split long replies and build channel references.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace molvek::channels::wecom {

inline constexpr std::string_view kCmdSubscribe = "aibot_subscribe";
inline constexpr std::string_view kCmdSendMsg = "aibot_send_msg";
inline constexpr std::string_view kCmdRespondMsg = "aibot_respond_msg";
inline constexpr std::string_view kCmdPing = "ping";
inline constexpr std::string_view kCmdMsgCallback = "aibot_msg_callback";
inline constexpr std::string_view kCmdCallback = "aibot_callback";
inline constexpr std::string_view kCmdEventCallback = "aibot_event_callback";

inline constexpr int kMaxChunkRunes = 4000;
inline constexpr std::size_t kReplyTableLimit = 1000;

struct FrameHeaders {
  std::string ReqID;
};

struct Frame {
  std::string Cmd;
  std::optional<FrameHeaders> Headers;
  std::optional<boost::json::object> Body;
  std::optional<std::int64_t> ErrCode;
  std::string ErrMsg;

  // The trimmed "req_id", or empty text without headers.
  std::string ReqID() const;
  std::int64_t ErrCodeValue() const { return ErrCode.value_or(0); }
};

// The wire form: keys in field order, body keys (at every depth) in byte order, empty
// fields left out.
base::Result<std::string> EncodeFrame(const Frame& frame);
// A frame from one text or binary message; anything not of the frame's shape is an error.
base::Result<Frame> DecodeFrame(std::string_view payload);

bool IsCallbackCommand(std::string_view cmd);

// 2*n lower-case hex digits from the cryptographic source, or the clock in hex when it fails.
std::string randomID(std::size_t n_bytes);

// "%s failed: %s" with the trimmed errmsg, or "errcode=%d" when there is none.
base::Status assertFrameSuccess(const Frame& frame, std::string_view op);
std::string extractResponseMessageID(const Frame& frame);

// Text of a JSON value the way ids arrive: strings as they are, numbers in whole decimal.
std::string asString(const boost::json::value* value);

struct MediaRef {
  std::string Kind;
  std::string URL;
  std::string Base64Data;
  std::string AESKey;
  std::string Filename;
};

std::string ExtractMessageText(const boost::json::object& body);
std::vector<MediaRef> CollectMediaRefs(const boost::json::object& body);
// Splits at paragraph, then line breaks into chunks of at most max_runes code points.
std::vector<std::string> ChunkMarkdown(std::string_view content, int max_runes);

std::string toChannelRef(std::string_view conversation_key);
std::string extractChatIDFromRef(std::string_view ref);
std::string resolveConversationKey(std::string_view chat_id, std::string_view sender_id, std::string_view chat_type);

// A text map that forgets its oldest keys beyond its limit.
class boundedMap {
 public:
  explicit boundedMap(std::size_t limit) : limit_(limit) {}
  std::string Get(const std::string& key) const;
  void Set(const std::string& key, std::string value);
  void Clear();
  std::size_t Size() const { return items_.size(); }

 private:
  std::size_t limit_;
  std::unordered_map<std::string, std::string> items_;
  std::deque<std::string> order_;
};

// Which callback req_id a reply answers: by message id, else the chat's latest.
struct replyTables {
  boundedMap replyReqIDs{kReplyTableLimit};
  boundedMap lastChatReqIDs{kReplyTableLimit};

  std::string lookupReplyReqID(std::string_view message_id, std::string_view chat_id) const;
  void Clear() {
    replyReqIDs.Clear();
    lastChatReqIDs.Clear();
  }
};

}  // namespace molvek::channels::wecom
