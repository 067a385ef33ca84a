// The strict parser and the building blocks that the typed decoders share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/legacyjson/value.h"

namespace molvek::legacyjson {

inline constexpr int recursionLimit = 128;
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// One parse over one input, which it reads in place. Used by one thread; after the first error
// it is discarded.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  // Lone surrogate escapes (\ud800 alone, \udc00) become U+FFFD instead of an error, as the
  // browser writes them for text that holds one.
  void ReplaceLoneSurrogates() { replace_lone_surrogates_ = true; }

  // Skips whitespace; anything else left is "trailing characters".
  ErrorPtr End();
  ErrorPtr parseValue(Value* out);
  // One value handed to a builder as it is read (String, Number, Bool, Null, and Array or
  // Object giving the builder of a container); parseValue is the builder of a Value.
  template <class Builder>
  ErrorPtr walkValue(Builder& b);
  // Skips space, tab, line feed and carriage return; returns the next byte or -1 at the end.
  int parseWhitespace();
  // The rest of true, false or null after the first letter was consumed.
  ErrorPtr parseIdent(std::string_view rest);
  // A number whose first byte (after any minus sign) is at the current place.
  ErrorPtr parseInteger(bool positive, Number* out);
  // A string body after the opening quote.
  ErrorPtr parseStr(std::string* out);
  // Skips one complete value without building it and without a depth limit.
  ErrorPtr IgnoreValue();
  ErrorPtr hasNextElement(bool* first, bool* has);
  ErrorPtr hasNextKey(bool* first, bool* has);
  ErrorPtr parseObjectColon();
  ErrorPtr endSeq();
  ErrorPtr endMap();

  ErrorPtr errCode(std::string msg) const;  // at the current position
  ErrorPtr peekErr(std::string msg) const;  // as if the byte under examination were consumed
  static ErrorPtr Custom(std::string msg);  // positionless
  // Gives a positionless error the current position; others pass unchanged.
  ErrorPtr fixPosition(ErrorPtr err) const;

  // Entering a container spends depth budget; the opening bracket must be at the current place.
  ErrorPtr enterContainer();
  void leaveContainer() { ++remaining_; }

  int peek() const { return index_ < data_.size() ? static_cast<unsigned char>(data_[index_]) : -1; }
  void eat() { ++index_; }
  size_t index() const { return index_; }

 private:
  ErrorPtr errorAt(std::string msg, size_t p) const;
  ErrorPtr parseNumber(bool positive, uint64_t significand, Number* out);
  ErrorPtr parseLongInteger(bool positive, uint64_t significand, Number* out);
  ErrorPtr parseDecimal(bool positive, uint64_t significand, int32_t exponent, Number* out);
  ErrorPtr parseExponent(bool positive, uint64_t significand, int32_t exponent, Number* out);
  ErrorPtr f64FromParts(bool positive, uint64_t significand, int32_t exponent, Number* out);
  ErrorPtr parseEscape(std::string* out);
  ErrorPtr decodeHexEscape(uint16_t* out);
  template <class Builder>
  ErrorPtr walkSeq(Builder& b);
  template <class Builder>
  ErrorPtr walkMap(Builder& b);
  ErrorPtr ignoreStr();
  ErrorPtr ignoreNumber();

  std::string_view data_;
  size_t index_ = 0;
  int remaining_ = recursionLimit;
  bool replace_lone_surrogates_ = false;
};

inline Decoder NewDecoder(std::string_view data) { return Decoder(data); }

// One value and nothing after it but whitespace; on error the value is Null.
ErrorPtr Parse(std::string_view input, Value* out);
// The same with lone surrogate escapes read as U+FFFD.
ErrorPtr ParseReplacingLoneSurrogates(std::string_view input, Value* out);

// The compact form of a text that is only passed on.
struct Compact {
  std::string text;  // empty once over
  size_t size = 0;   // of the whole form, counted on past the limit
  bool over = false;
};
// Marshal of what Parse reads, with Parse's errors at the same places, written as the text is
// read instead of built as a Value: what it holds stays near the form's own size, however many
// values the text has. Past limit bytes (0: none) the form is only measured.
ErrorPtr Reencode(std::string_view input, size_t limit, Compact* out, bool replace_lone_surrogates = false);

}  // namespace molvek::legacyjson
