// Fixtures of the chat package's tests: JSON documents and message lists from literals.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "internal/base/json_reader.h"
#include "internal/chat/message.h"

namespace molvek::chat::fixtures {

inline boost::json::value J(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// The object elements of a JSON array literal.
inline MessageList L(std::string_view text) {
  const boost::json::value v = J(text);
  return v.is_array() ? MessageList::FromArray(v.get_array()) : MessageList();
}

}  // namespace molvek::chat::fixtures
