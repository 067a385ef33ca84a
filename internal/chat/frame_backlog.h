// The frames of one chat run as kept for replay. A long reply is mostly text deltas, and a
// frame costs far more than its text, so a delta frame that can be made again exactly from
// its text (no owner, the normalised event nothing but its type and text, the raw data the
// text as a JSON string) is kept as that text and a time offset in a segment of such deltas;
// every other frame is kept as it is. Frames come back equal to what went in.
//
//   FrameBacklog b("chat-1");
//   b.Append(frame);                      // numbered from 1 without gaps
//   FramePtr f = b.At(7);                 // the 7th frame, made again when it was a delta
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/chat/manager.h"

namespace molvek::chat {

class FrameBacklog {
 public:
  explicit FrameBacklog(std::string run_id) : run_id_(std::move(run_id)) {}

  // The frame's Seq must be Size() + 1.
  void Append(const FramePtr& frame);
  std::uint64_t Size() const { return size_; }
  // Frame seq (1 to Size()).
  FramePtr At(std::uint64_t seq) const;

 private:
  // Consecutive delta frames of one event name and session id, their times never going back:
  // the texts one after the other, and per frame a varint of its text's length and one of the
  // nanoseconds since the frame before; every kCheckpoint frames, where decoding can start.
  struct Checkpoint {
    std::uint32_t text = 0;   // offset in text
    std::uint32_t codes = 0;  // offset in codes
    std::int64_t ts_ns = 0;   // the frame's time after first_ts
  };
  struct Deltas {
    std::string event;
    std::string session_id;
    base::SysTime first_ts;
    std::string text;
    std::string codes;
    std::vector<Checkpoint> checkpoints;
    std::uint32_t count = 0;
    std::int64_t last_ts_ns = 0;
  };
  struct Block {
    std::uint64_t first_seq = 0;
    FramePtr frame;                   // a frame kept as it is, or
    std::unique_ptr<Deltas> deltas;   // a segment of deltas
  };
  static constexpr std::uint32_t kSegmentFrames = 4096;
  static constexpr std::uint32_t kCheckpoint = 64;

  // Whether the open segment takes the delta.
  bool fitsOpenSegment(const EventFrame& f) const;
  void closeOpenSegment();

  std::string run_id_;
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
};

}  // namespace molvek::chat
