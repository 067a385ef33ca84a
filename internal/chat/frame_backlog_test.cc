/*
 * Checks that a backlog gives back frames equal to those appended, and null for numbers outside
 * its range. The test builds one list of frames, numbered from 1 by their place in the list, that
 * mixes plain deltas with frames differing in a single point. It appends the whole list first and
 * then reads it back, so early frames are decoded after later ones have been stored.
 */
#include "internal/chat/frame_backlog.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/json_writer.h"

namespace molvek::chat {
namespace {

using namespace std::chrono_literals;

// Builds a delta that qualifies for compact storage: no owner, a normalised event of type and text
// alone, and raw data that is the text as a JSON string. Cases below then break one of these
// conditions at a time.
FramePtr Delta(std::uint64_t seq, std::string text, base::SysTime ts, std::string event = "text_delta") {
  auto f = std::make_shared<EventFrame>();
  f->Seq = seq;
  f->RunID = "chat-run-with-a-long-identifier";
  f->SessionID = "session-1";
  f->Event = event;
  // Quoted before the next line moves text away.
  f->RawData = base::RawJSON(base::QuoteJSON(text));
  f->Normalized = NormalizedEvent{.Type = event, .Text = std::move(text)};
  f->Timestamp = {ts};
  return f;
}

void ExpectSameFrame(const EventFrame& got, const EventFrame& want) {
  EXPECT_EQ(got.Seq, want.Seq);
  EXPECT_EQ(got.RunID, want.RunID);
  EXPECT_EQ(got.SessionID, want.SessionID);
  EXPECT_EQ(got.Event, want.Event);
  EXPECT_EQ(got.OwnerID, want.OwnerID);
  EXPECT_EQ(got.Normalized, want.Normalized);
  EXPECT_EQ(got.RawData.view(), want.RawData.view());
  EXPECT_EQ(got.Timestamp, want.Timestamp);
}

// Every frame comes back exactly as it went in, whether it was kept compactly or whole: deltas
// across segment ends, long pauses and session changes, and frames that only look like deltas.
TEST(FrameBacklog, FramesComeBackExactly) {
  const base::SysTime t0 = std::chrono::system_clock::now();
  std::vector<FramePtr> in;
  auto add = [&](FramePtr f) { in.push_back(std::move(f)); };
  base::SysTime t = t0;
  // At 4096 frames a segment, 5000 deltas cross one segment end. The gap grows from 1000 to 5999
  // ns, so a time decoded from the wrong position would not match.
  for (int i = 0; i < 5000; ++i) {  // more than one segment
    t += std::chrono::nanoseconds(1000 + i);
    add(Delta(in.size() + 1, i % 7 == 0 ? "\"<q>\"\n\u2028\xff" : "tok ", t));
  }
  add(Delta(in.size() + 1, "after a pause", t += 10s));
  add(Delta(in.size() + 1, "", t += 1ns));
  add(Delta(in.size() + 1, "think", t, "thinking_delta"));
  {
    auto f = Delta(in.size() + 1, "owned", t);
    // The frame was created non-const by make_shared, so changing it through the cast is allowed.
    std::const_pointer_cast<EventFrame>(f)->OwnerID = "child-1";
    add(f);
  }
  {
    auto f = Delta(in.size() + 1, "raw differs", t);
    std::const_pointer_cast<EventFrame>(f)->RawData = base::RawJSON(R"({"text":"raw differs"})");
    add(f);
  }
  {
    auto f = Delta(in.size() + 1, "more fields", t);
    std::const_pointer_cast<EventFrame>(f)->Normalized->Turn = 2;
    add(f);
  }
  {
    auto f = Delta(in.size() + 1, "no event", t);
    std::const_pointer_cast<EventFrame>(f)->Normalized.reset();
    add(f);
  }
  {
    auto f = Delta(in.size() + 1, "new session", t);
    std::const_pointer_cast<EventFrame>(f)->SessionID = "session-2";
    add(f);
  }
  add(Delta(in.size() + 1, "earlier clock", t - 1s));
  add(Delta(in.size() + 1, "tok ", t));
  // Lengths at and past what fits beside the time gap, and a clock leaping decades ahead.
  add(Delta(in.size() + 1, std::string(14, 'a'), t += 1ns));
  add(Delta(in.size() + 1, std::string(15, 'b'), t += 1ns));
  add(Delta(in.size() + 1, std::string(300, 'c'), t += 1ns));
  // Fifty years of 365 days are about 1.58e18 ns, which still fits a signed 64-bit count.
  add(Delta(in.size() + 1, "leap", t += std::chrono::hours(24 * 365 * 50)));
  add(Delta(in.size() + 1, "after the leap", t += 1ns));

  FrameBacklog backlog(in.front()->RunID);
  for (const FramePtr& f : in) backlog.Append(f);
  ASSERT_EQ(backlog.Size(), in.size());
  for (const FramePtr& f : in) {
    SCOPED_TRACE(f->Seq);
    FramePtr got = backlog.At(f->Seq);
    ASSERT_NE(got, nullptr);
    ExpectSameFrame(*got, *f);
  }
  EXPECT_EQ(backlog.At(0), nullptr);
  EXPECT_EQ(backlog.At(in.size() + 1), nullptr);
}

}  // namespace
}  // namespace molvek::chat
