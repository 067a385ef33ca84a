/*
 * Encodes and decodes Frame in the protocol buffers wire format by hand. MarshalFrame writes
 * fields 1 to 9 in ascending order and leaves out zero numbers and empty strings. UnmarshalFrame
 * loops over tags, splits each into field number and wire type, and passes field 5 to
 * unmarshalHeader. Unknown fields are stepped over by wire type, while malformed input returns an
 * error and no partial frame. ReadVarint and ReadLength move the shared position and keep it
 * within the input, which the size subtractions rely on.
 */
#include "internal/channels/feishu/frame.h"

#include <limits>

#include "internal/base/format.h"

namespace molvek::channels::feishu {
namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 is 2.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a base-128 varint at pos; false for one that is truncated, longer than ten bytes or
// overflows 64 bits (a tenth byte above 1).
bool ReadVarint(std::string_view in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const auto b = static_cast<std::uint8_t>(in[pos++]);
    // Nine bytes carry 63 bits, so the tenth has room for one more.
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The tag is a single byte, (field << 3) | 2, which works for field numbers up to 15: 0x42 is
// field 8.
void AppendBytesField(std::string& out, char tag, std::string_view s) {
  out.push_back(tag);
  AppendVarint(out, s.size());
  out.append(s);
}

// The length of a length-delimited field that fits the remaining input, else false.
bool ReadLength(std::string_view in, std::size_t& pos, std::uint64_t& n, bool& length_ok) {
  // length_ok tells the two failures apart: false for a bad varint, true for a length that runs
  // past the input.
  length_ok = ReadVarint(in, pos, n);
  if (!length_ok) return false;
  // Comparing with the bytes left, instead of adding n to pos, avoids overflow with a huge n.
  return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && n <= in.size() - pos;
}

}  // namespace

// HasPayload is not compared, so a frame decoded from a zero-length payload equals one without the
// field.
bool operator==(const Frame& a, const Frame& b) {
  return a.SeqID == b.SeqID && a.LogID == b.LogID && a.Service == b.Service && a.Method == b.Method &&
         a.Headers == b.Headers && a.PayloadEncoding == b.PayloadEncoding && a.PayloadType == b.PayloadType &&
         a.Payload == b.Payload && a.LogIDNew == b.LogIDNew;
}

// The first header wins when a key repeats. A missing key and an empty value look the same, and
// the view is valid only while the frame's headers stay unchanged.
std::string_view Frame::HeaderValue(std::string_view key) const {
  for (const Header& h : Headers) {
    if (h.Key == key) return h.Value;
  }
  return {};
}

std::string MarshalFrame(const Frame& f) {
  // An estimate to limit reallocation; the string still grows if it falls short.
  std::size_t size = f.PayloadEncoding.size() + f.PayloadType.size() + f.Payload.size() + f.LogIDNew.size() + 64;
  for (const Header& h : f.Headers) size += h.Key.size() + h.Value.size() + 16;
  std::string out;
  out.reserve(size);
  if (f.SeqID != 0) {
    out.push_back(0x08);
    AppendVarint(out, f.SeqID);
  }
  if (f.LogID != 0) {
    out.push_back(0x10);
    AppendVarint(out, f.LogID);
  }
  // Negative 32-bit values are sign-extended to 64 bits, as protocol buffers write int32.
  if (f.Service != 0) {
    out.push_back(0x18);
    AppendVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.Service)));
  }
  if (f.Method != 0) {
    out.push_back(0x20);
    AppendVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(f.Method)));
  }
  for (const Header& h : f.Headers) {
    // The embedded message's length goes first: its size is known from the two strings.
    std::size_t inner = 0;
    auto varint_len = [&](std::uint64_t v) {
      std::size_t n = 1;
      while (v >= 0x80) {
        v >>= 7;
        ++n;
      }
      return n;
    };
    // These sizes must mirror the writes below, skipped empty strings included. Key "type" and
    // value "ping" give 6 + 6 = 12, so the header is written as 0x2A 0x0C and then twelve bytes.
    if (!h.Key.empty()) inner += 1 + varint_len(h.Key.size()) + h.Key.size();
    if (!h.Value.empty()) inner += 1 + varint_len(h.Value.size()) + h.Value.size();
    // Written even for a header with both strings empty, as 0x2A 0x00, so the number of headers
    // survives a round trip.
    out.push_back(0x2A);
    AppendVarint(out, inner);
    if (!h.Key.empty()) AppendBytesField(out, 0x0A, h.Key);
    if (!h.Value.empty()) AppendBytesField(out, 0x12, h.Value);
  }
  if (!f.PayloadEncoding.empty()) AppendBytesField(out, 0x32, f.PayloadEncoding);
  if (!f.PayloadType.empty()) AppendBytesField(out, 0x3A, f.PayloadType);
  if (!f.Payload.empty()) AppendBytesField(out, 0x42, f.Payload);
  if (!f.LogIDNew.empty()) AppendBytesField(out, 0x4A, f.LogIDNew);
  return out;
}

// Decodes the inside of one field 5 entry. Empty input is valid and gives an empty header; a
// repeated key or value overwrites the earlier one.
base::Result<Header> unmarshalHeader(std::string_view in) {
  Header h;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return base::Unexpected("pbbp2: invalid header tag");
    // The low three bits are the wire type and the rest the field number: 0x12 is 18, so field 2
    // with wire type 2.
    const std::uint64_t field = key >> 3;
    const unsigned wire = static_cast<unsigned>(key & 7);
    switch (wire) {
      case 0: {
        std::uint64_t v = 0;
        if (!ReadVarint(in, pos, v)) return base::Unexpected("pbbp2: invalid header varint");
        break;
      }
      case 1:
        // No header field uses this type, but its eight bytes must be stepped over for the next
        // tag to be read correctly.
        if (in.size() - pos < 8) return base::Unexpected("pbbp2: truncated header fixed64");
        pos += 8;
        break;
      case 2: {
        std::uint64_t n = 0;
        bool length_ok = false;
        if (!ReadLength(in, pos, n, length_ok)) return base::Unexpected("pbbp2: truncated header string");
        const std::string_view s = in.substr(pos, n);
        pos += n;
        if (field == 1) h.Key.assign(s);
        if (field == 2) h.Value.assign(s);
        break;
      }
      case 5:
        if (in.size() - pos < 4) return base::Unexpected("pbbp2: truncated header fixed32");
        pos += 4;
        break;
      default:
        return base::Unexpected(base::Sprintf("pbbp2: unsupported header wire type %d", wire));
    }
  }
  return h;
}

// Fields may come in any order. Repeated scalars and strings keep the last value, while headers
// accumulate in input order. Empty input gives a default frame.
base::Result<Frame> UnmarshalFrame(std::string_view in) {
  Frame f;
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0;
    if (!ReadVarint(in, pos, key)) return base::Unexpected("pbbp2: invalid varint tag");
    const std::uint64_t field = key >> 3;
    const unsigned wire = static_cast<unsigned>(key & 7);
    switch (wire) {
      case 0: {
        std::uint64_t v = 0;
        if (!ReadVarint(in, pos, v)) return base::Unexpected(base::Sprintf("pbbp2: invalid varint for field %d", field));
        if (field == 1) f.SeqID = v;
        if (field == 2) f.LogID = v;
        // Keeping the low 32 bits undoes the sign extension: -1 arrives as ten bytes with all 64
        // bits set and becomes -1 again.
        if (field == 3) f.Service = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        if (field == 4) f.Method = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        break;
      }
      case 1:
        if (in.size() - pos < 8) return base::Unexpected("pbbp2: truncated 64-bit field");
        pos += 8;
        break;
      case 2: {
        std::uint64_t n = 0;
        bool length_ok = false;
        if (!ReadLength(in, pos, n, length_ok)) {
          if (!length_ok) return base::Unexpected(base::Sprintf("pbbp2: invalid length varint for field %d", field));
          return base::Unexpected(base::Sprintf("pbbp2: truncated bytes for field %d", field));
        }
        const std::string_view s = in.substr(pos, n);
        pos += n;
        switch (field) {
          case 5: {
            auto h = unmarshalHeader(s);
            // One bad header rejects the whole frame with the header's own error.
            if (!h) return base::Unexpected(h.error());
            f.Headers.push_back(std::move(*h));
            break;
          }
          case 6: f.PayloadEncoding.assign(s); break;
          case 7: f.PayloadType.assign(s); break;
          case 8:
            f.Payload.assign(s);
            // Records that the field was present, which an empty Payload alone cannot show.
            f.HasPayload = true;
            break;
          case 9: f.LogIDNew.assign(s); break;
          default: break;
        }
        break;
      }
      case 5:
        if (in.size() - pos < 4) return base::Unexpected("pbbp2: truncated 32-bit field");
        pos += 4;
        break;
      default:
        // Wire types 3 and 4, the group markers, end up here along with the undefined 6 and 7;
        // none has a length to skip by.
        return base::Unexpected(base::Sprintf("pbbp2: unsupported wire type %d", wire));
    }
  }
  return f;
}

}  // namespace molvek::channels::feishu
