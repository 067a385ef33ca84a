// The joined text of a recognition reply line, read without a JSON parser: the tests and the
// benchmark compare it with the text drawn.
#pragma once

#include <string>

namespace molvek_ocr::testing {

// The reply's "text" member, its escapes undone (line feeds, quotes and backslashes are all the
// drawn texts hold); empty when the reply holds none.
inline std::string ReplyText(const std::string& reply) {
  const std::string key = R"("runtime":"opencv-dnn-cpu","text":")";
  std::size_t at = reply.find(key);
  if (at == std::string::npos) return "";
  std::string text;
  for (at += key.size(); at < reply.size() && reply[at] != '"'; ++at) {
    if (reply[at] != '\\' || at + 1 >= reply.size()) {
      text += reply[at];
      continue;
    }
    const char c = reply[++at];
    text += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return text;
}

}  // namespace molvek_ocr::testing
