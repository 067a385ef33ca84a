/*
 * Keeps long strings out of the JSON text and puts them back, quoted and escaped, as the text is
 * read. Lend records where each placeholder stands, and Reader walks the text and that list
 * together, escaping one bounded piece at a time. Joined and ForEachPiece are both loops over a
 * Reader. The list stays in text order because Lend only appends, and Reader relies on that order.
 */
#include "internal/base/json_lent.h"

#include <algorithm>
#include <cstring>

#include "internal/base/json_writer.h"

namespace molvek::base {
namespace {

constexpr std::size_t kPieceBytes = std::size_t{16} << 10;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to end a piece of s cut near n: before a byte that begins a rune, so that each rune is
// escaped whole; past three bytes that continue one, no rune of valid width reaches further.
std::size_t cutAt(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  // Stopping above zero keeps every cut at least one byte long, so Read always advances. If n
  // falls on the second byte of a two-byte rune, the cut is n - 1.
  for (std::size_t back = 0; back < 4 && n - back > 0; ++back) {
    if (!continues(s[n - back])) return n - back;
  }
  return n;
}

}  // namespace

void LentJSON::Lend(std::string_view value, bool escape_html) {
  lent_.push_back({text.size(), value, escape_html});
  text.append("\"\"");
  // The two quotes are already counted in text. For a"b the escaped form with quotes is 6 bytes,
  // so 4 are added here.
  lent_bytes_ += JSONStringSize(value, escape_html) - 2;
}

void LentJSON::truncate(std::size_t text_size, std::size_t lent_count) {
  // Each entry gives back exactly what Lend added for it, so size() stays right; the value is
  // measured again and must still be alive.
  while (lent_.size() > lent_count) {
    lent_bytes_ -= JSONStringSize(lent_.back().value, lent_.back().escape_html) - 2;
    lent_.pop_back();
  }
  text.resize(text_size);
}

std::string LentJSON::Joined() const {
  std::string out(size(), '\0');
  Reader r(*this);
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t n = r.Read(out.data() + at, out.size() - at);
    if (n == 0) break;
    at += n;
  }
  out.resize(at);
  return out;
}

Status LentJSON::ForEachPiece(const std::function<Status(std::string_view)>& write) const {
  // An empty text makes an empty buffer, the first Read returns 0 and write is never called.
  std::string buf(std::min(size(), std::size_t{64} << 10), '\0');
  Reader r(*this);
  while (const std::size_t n = r.Read(buf.data(), buf.size())) MOLVEK_RETURN_IF_ERROR(write(std::string_view(buf.data(), n)));
  return OkStatus();
}

std::size_t LentJSON::Reader::Read(char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // Escaped bytes left from an earlier round or call go out first; pos_ may already be past
    // their placeholder.
    if (piece_at_ < piece_.size()) {
      const std::size_t k = std::min(n - done, piece_.size() - piece_at_);
      std::memcpy(buf + done, piece_.data() + piece_at_, k);
      piece_at_ += k;
      done += k;
      continue;
    }
    const bool at_lent = next_ < t_.lent_.size() && pos_ == t_.lent_[next_].at;
    if (!at_lent) {
      // Plain text is copied only up to the next placeholder, or to the end of text when none is
      // left.
      const std::size_t end = next_ < t_.lent_.size() ? t_.lent_[next_].at : t_.text.size();
      if (pos_ >= end) break;
      const std::size_t k = std::min(n - done, end - pos_);
      std::memcpy(buf + done, t_.text.data() + pos_, k);
      pos_ += k;
      done += k;
      continue;
    }
    const lent& l = t_.lent_[next_];
    // Escaping goes through piece_ because the escaped bytes may not fit in what is left of buf;
    // the next round copies them out.
    piece_.clear();
    piece_at_ = 0;
    if (!opened_) {
      piece_.push_back('"');
      opened_ = true;
    }
    if (from_ < l.value.size()) {
      const std::string_view rest = l.value.substr(from_);
      const std::size_t k = cutAt(rest, kPieceBytes);
      AppendJSONStringChars(piece_, rest.substr(0, k), l.escape_html);
      from_ += k;
    }
    // Also reached at once for the last piece, so the closing quote travels with it.
    if (from_ == l.value.size()) {
      piece_.push_back('"');
      // Steps over the two quotes of the placeholder, whose place the quotes in piece_ have taken.
      pos_ = l.at + 2;
      ++next_;
      from_ = 0;
      opened_ = false;
    }
  }
  return done;
}

void LentJSON::Reader::Rewind() {
  next_ = pos_ = from_ = piece_at_ = 0;
  piece_.clear();
  opened_ = false;
}

}  // namespace molvek::base
