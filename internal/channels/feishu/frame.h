// The frames of the Feishu/Lark long connection: one protocol-buffers message ("pbbp2") per
// WebSocket message, encoded and decoded by hand for exactly these two messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::channels::feishu {

struct Header {
  std::string Key;    // field 1
  std::string Value;  // field 2
  friend bool operator==(const Header&, const Header&) = default;
};

struct Frame {
  std::uint64_t SeqID = 0;   // field 1
  std::uint64_t LogID = 0;   // field 2
  std::int32_t Service = 0;  // field 3
  std::int32_t Method = 0;   // field 4: 0 control frame, 1 data frame
  std::vector<Header> Headers;  // field 5, repeated
  std::string PayloadEncoding;  // field 6
  std::string PayloadType;      // field 7
  std::string Payload;          // field 8
  std::string LogIDNew;         // field 9
  // Set by decoding when field 8 was present, also when it was empty; not compared.
  bool HasPayload = false;
  friend bool operator==(const Frame& a, const Frame& b);

  // The value of the first header with this key; empty when there is none.
  std::string_view HeaderValue(std::string_view key) const;
};

// The encoded bytes; empty for an all-empty frame. Never fails.
std::string MarshalFrame(const Frame& frame);
// A new frame owning copies of every string, or a "pbbp2: " error.
base::Result<Frame> UnmarshalFrame(std::string_view data);
// One embedded header message.
base::Result<Header> unmarshalHeader(std::string_view data);

}  // namespace molvek::channels::feishu
