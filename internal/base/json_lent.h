// A JSON text whose long strings are lent rather than copied: the text holds an empty string
// in the place of each, and each is written quoted and escaped there when the whole is read
// out, so that a reply or a request body carrying a long string of the conversation is never
// built beside it:
//
//   LentJSON body;
//   MOLVEK_RETURN_IF_ERROR(AppendJSON(body, wire));  // the strings codecs write as stable are lent
//   LentJSON::Reader r(body);
//   while (std::size_t n = r.Read(buf, sizeof buf)) send(buf, n);
//
// The strings lent must outlive the text; `keep` can own what holds them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace molvek::base {

class LentJSON {
 public:
  // Shorter strings are copied: a piece of their own would cost more than the copy.
  static constexpr std::size_t kLendAtLeast = std::size_t{64} << 10;

  std::string text;  // valid JSON, each lent string standing in it as ""
  std::shared_ptr<const void> keep;

  // The whole text's length as it is read out.
  std::size_t size() const { return text.size() + lent_bytes_; }
  bool lends() const { return !lent_.empty(); }
  std::string Joined() const;
  // How many strings are lent, and the text cut back to what it was when it lent that many
  // and text was that long (a writer's failure).
  std::size_t lent_count() const { return lent_.size(); }
  void truncate(std::size_t text_size, std::size_t lent_count);
  // Hands write the whole text in order, in pieces of at most 64 KiB; stops at write's first
  // error.
  Status ForEachPiece(const std::function<Status(std::string_view)>& write) const;

  // Reads the whole text out in order, as often as rewound.
  class Reader {
   public:
    explicit Reader(const LentJSON& text) : t_(text) {}
    // Copies the next bytes into buf: their count, 0 at the end.
    std::size_t Read(char* buf, std::size_t n);
    void Rewind();

   private:
    const LentJSON& t_;
    std::size_t next_ = 0;  // the next lent string
    std::size_t pos_ = 0;   // in t_.text
    std::size_t from_ = 0;  // the next byte of the lent string to escape
    std::string piece_;     // its escaped bytes not yet read
    std::size_t piece_at_ = 0;
    bool opened_ = false;   // its opening quote is in piece_ or read
  };

 private:
  friend class JsonWriter;
  struct lent {
    std::size_t at;  // the place of its "" in text
    std::string_view value;
    bool escape_html;
  };
  // Appends "" to text, standing for value.
  void Lend(std::string_view value, bool escape_html);

  std::vector<lent> lent_;
  std::size_t lent_bytes_ = 0;  // what the lent strings add to text when read out
};

}  // namespace molvek::base
