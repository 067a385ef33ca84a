/*
 * Keeps the event frames of one run in little memory and gives them back by sequence number.
 * Append packs runs of plain text deltas into shared segments and stores other frames as they are;
 * At finds the block and rebuilds a delta from its segment. Packing is allowed just where the
 * rebuilt frame equals the one appended, which plainDeltaText checks. Frames must arrive with Seq
 * counting up from 1 without gaps, because At derives positions from it. Nothing here takes a
 * lock.
 */
#include "internal/chat/frame_backlog.h"

#include <algorithm>
#include <limits>

#include "internal/base/json_writer.h"

namespace molvek::chat {
namespace {

// The delta's text when the frame is nothing more than its name, its text and its time.
const std::string* plainDeltaText(const EventFrame& f, std::string_view run_id) {
  if (f.RunID != run_id || !f.OwnerID.empty() || !f.Normalized || f.Normalized->Type != f.Event) return nullptr;
  const std::string& text = f.Normalized->Text;
  // Keeps a delta that opens a new segment within the 32-bit offsets, since fitsOpenSegment does
  // not vet it.
  if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) return nullptr;
  // Comparing whole events rejects a frame with any other field set, which At could not restore.
  if (!(*f.Normalized == NormalizedEvent{.Type = f.Event, .Text = text})) return nullptr;
  // At makes the raw data anew by quoting the text, so different escaping or spacing must not be
  // packed.
  if (f.RawData.view() != base::QuoteJSON(text)) return nullptr;
  return &text;
}

}  // namespace

namespace {

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must start at the first byte of a varint; it leaves the position just after it.
std::uint64_t getVarint(std::string_view in, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(in[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

// A delta's length and time gap as one varint: the gap above four bits of the length, the
// length's own varint after it when it does not fit them. Most deltas are a few bytes long,
// so a frame costs one varint rather than two.
constexpr std::uint64_t kLenBits = 4, kLenInline = (1u << kLenBits) - 1;
constexpr std::uint64_t kMaxGap = std::uint64_t{1} << (64 - kLenBits);

// Length 5 with gap 1000 gives 16005, two bytes. Length 20 with gap 0 gives 15, then 5. Exactly 15
// still needs a second varint of 0, because the reader takes 15 as a sign that one follows.
void putCode(std::string& out, std::uint64_t len, std::uint64_t gap) {
  putVarint(out, gap << kLenBits | std::min(len, kLenInline));
  if (len >= kLenInline) putVarint(out, len - kLenInline);
}

void getCode(std::string_view in, std::size_t& at, std::size_t& len, std::uint64_t& gap) {
  const std::uint64_t v = getVarint(in, at);
  gap = v >> kLenBits;
  len = v & kLenInline;
  if (len == kLenInline) len += getVarint(in, at);
}

std::int64_t nanosSince(base::SysTime t, base::SysTime since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - since).count();
}

}  // namespace

// Needs a frame that plainDeltaText has accepted, as it reads Normalized unchecked. Gaps are
// stored unsigned, so a clock that steps back also starts a new segment.
bool FrameBacklog::fitsOpenSegment(const EventFrame& f) const {
  if (blocks_.empty() || !blocks_.back().deltas) return false;
  const Deltas& d = *blocks_.back().deltas;
  if (d.count >= kSegmentFrames || d.event != f.Event || d.session_id != f.SessionID) return false;
  if (d.text.size() + f.Normalized->Text.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::int64_t ts = nanosSince(f.Timestamp.Time, d.first_ts);
  // A clock that leaps decades ahead starts a segment rather than overflow the gap's code.
  return ts >= d.last_ts_ns && static_cast<std::uint64_t>(ts - d.last_ts_ns) < kMaxGap;
}

// Gives back spare capacity. It acts on the last block, so it must run before a new block is
// pushed.
void FrameBacklog::closeOpenSegment() {
  if (blocks_.empty() || !blocks_.back().deltas) return;
  Deltas& d = *blocks_.back().deltas;
  d.text.shrink_to_fit();
  d.codes.shrink_to_fit();
  d.checkpoints.shrink_to_fit();
}

void FrameBacklog::Append(const FramePtr& frame) {
  ++size_;
  const std::string* text = plainDeltaText(*frame, run_id_);
  if (text == nullptr) {
    closeOpenSegment();
    blocks_.push_back({.first_seq = frame->Seq, .frame = frame, .deltas = nullptr});
    return;
  }
  if (!fitsOpenSegment(*frame)) {
    closeOpenSegment();
    auto d = std::make_unique<Deltas>();
    d->event = frame->Event;
    d->session_id = frame->SessionID;
    d->first_ts = frame->Timestamp.Time;
    blocks_.push_back({.first_seq = frame->Seq, .frame = nullptr, .deltas = std::move(d)});
  }
  Deltas& d = *blocks_.back().deltas;
  const std::int64_t ts = nanosSince(frame->Timestamp.Time, d.first_ts);
  // Taken before the frame is added, so it holds the offsets where this frame starts and the time
  // of the one before it.
  if (d.count % kCheckpoint == 0) {
    d.checkpoints.push_back({.text = static_cast<std::uint32_t>(d.text.size()),
                             .codes = static_cast<std::uint32_t>(d.codes.size()),
                             .ts_ns = d.last_ts_ns});
  }
  d.text += *text;
  putCode(d.codes, text->size(), static_cast<std::uint64_t>(ts - d.last_ts_ns));
  d.last_ts_ns = ts;
  ++d.count;
}

FramePtr FrameBacklog::At(std::uint64_t seq) const {
  if (seq == 0 || seq > size_) return nullptr;
  // Finds the first block that starts after seq; the block before it holds the frame.
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), seq,
                             [](std::uint64_t s, const Block& b) { return s < b.first_seq; });
  const Block& b = *std::prev(it);
  if (b.frame) return b.frame;
  const Deltas& d = *b.deltas;
  const std::size_t i = seq - b.first_seq;
  const Checkpoint& c = d.checkpoints[i / kCheckpoint];
  std::size_t text_at = c.text, code_at = c.codes;
  std::int64_t ts = c.ts_ns;
  std::size_t len = 0;
  // Decodes forward from the checkpoint and stops before adding the wanted frame's own length. For
  // "ab", "c", "def" the third lookup ends at offset 3 with length 3.
  for (std::size_t k = i / kCheckpoint * kCheckpoint;; ++k) {
    std::uint64_t gap = 0;
    getCode(d.codes, code_at, len, gap);
    ts += static_cast<std::int64_t>(gap);
    if (k == i) break;
    text_at += len;
  }
  std::string text = d.text.substr(text_at, len);
  auto f = std::make_shared<EventFrame>();
  f->Seq = seq;
  f->RunID = run_id_;
  f->SessionID = d.session_id;
  f->Event = d.event;
  // The text is quoted here before the next line moves it away.
  f->RawData = base::RawJSON(base::QuoteJSON(text));
  f->Normalized = NormalizedEvent{.Type = d.event, .Text = std::move(text)};
  f->Timestamp = {d.first_ts + std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ts))};
  return f;
}

}  // namespace molvek::chat
