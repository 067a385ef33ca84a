/*
 * Runs readSSEStream over in-memory, endless, blocking and real HTTP bodies and checks the frames
 * it delivers and the status it returns. MemoryBody hands out a fixed text in pieces, so the piece
 * size decides whether a line is found whole in the reader's buffer or is carried over refills.
 * ReadAll wraps the path that must succeed, while tests of stops, errors, limits and cancellation
 * call the reader directly with callbacks of their own. The cancellation tests cancel from a
 * second thread, and only after a signal that the reader has got far enough.
 */
#include "internal/provider/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/base/http_client.h"
#include "internal/provider/request_error.h"
#include "internal/testutil/http_server.h"

namespace molvek::provider {
namespace {

// A body that hands out its text in pieces of at most `piece` bytes, then ends, or fails
// with `fail` when one is given; Close makes a blocked or later Read fail.
class MemoryBody final : public SSEBody {
 public:
  // With the default piece of 7 even "data: 1\n", 8 bytes long, spans two reads and takes the
  // carried path.
  explicit MemoryBody(std::string text, std::size_t piece = 7, std::optional<base::Error> fail = std::nullopt)
      : text_(std::move(text)), piece_(piece), fail_(std::move(fail)) {}
  base::Result<std::size_t> Read(std::span<char> buf) override {
    // Checked before the text, so a read after Close fails even when bytes are left.
    if (closed_) return base::Unexpected("read on closed body");
    if (pos_ == text_.size()) {
      // Reached only once the text is used up: the reader has been given each byte before it sees
      // the failure.
      if (fail_) return base::Unexpected(*fail_);
      return std::size_t{0};
    }
    // A 16-byte text in pieces of 7 comes as 7, 7 and 2 bytes, then 0. The count must not be 0
    // while text is left, since 0 means the end of input.
    const std::size_t n = std::min({buf.size(), piece_, text_.size() - pos_});
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }
  bool closed() const { return closed_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t piece_;
  std::optional<base::Error> fail_;
  std::atomic<bool> closed_{false};
};

std::vector<sseFrame> ReadAll(std::string text, std::size_t piece = 7) {
  MemoryBody body(std::move(text), piece);
  std::vector<sseFrame> frames;
  base::Status st = readSSEStream(base::Background(), body, [&](const sseFrame& f) -> base::Result<bool> {
    // Copied, because the reader clears and refills its one frame after the callback returns.
    frames.push_back(f);
    return false;
  });
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(body.closed());
  return frames;
}

TEST(SSEReaderTest, AssemblesFramesAsTheEventStreamFormatSays) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<sseFrame> want;
  };
  // Data loses one leading space at most, so "data:  v " gives " v ", while an event name is
  // trimmed on both sides. In the last case "data:" counts as a line though it is empty, so two of
  // them give one joining line feed; "data" without its colon is no data field, so its blank line
  // finds nothing pending.
  const std::vector<Case> cases = {
      {"crlf lines", "event: a\r\ndata: 1\r\n\r\n", {{"a", "1"}}},
      {"two data lines joined", "data: x\ndata: y\n\n", {{"", "x\ny"}}},
      {"one leading space dropped", "data:v\n\ndata: v\n\ndata:  v \n\n", {{"", "v"}, {"", "v"}, {"", " v "}}},
      {"blank line with nothing pending", "\n\n\ndata: z\n\n", {{"", "z"}}},
      {"name without data", "event: ping\n\n", {{"ping", ""}}},
      {"no final blank line", "event: e\ndata: last", {{"e", "last"}}},
      {"comment inside an event", "data: a\n: keep-alive\ndata: b\n\n", {{"", "a\nb"}}},
      {"other fields ignored", "id: 7\nretry: 10\nnonsense\nevent:  n  \ndata: d\n\n", {{"n", "d"}}},
      {"name forgotten after dispatch", "event: one\ndata: 1\n\ndata: 2\n\n", {{"one", "1"}, {"", "2"}}},
      {"empty data lines keep their line feeds", "data:\n\ndata:\ndata:\n\ndata\n\n", {{"", ""}, {"", "\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time splits each CRLF and field name, 7 cuts inside lines, and 1 MiB hands
    // over the whole text in a single read.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      EXPECT_EQ(ReadAll(c.wire, piece), c.want) << "piece " << piece;
    }
  }
}

// The first size, 196625 bytes, stays below the 1 MiB at which the carried line changes how it
// grows; the other two pass it. The last has no line feed at all, so its line is taken and
// dispatched by the end of input.
TEST(SSEReaderTest, LongLineAcrossBufferRefills) {
  struct Case {
    std::size_t size;
    std::string_view head, tail;
  };
  // Past a MiB the line regrows letting go of its old pages; its text must come through whole.
  const Case cases[] = {
      {3 * kSSEBufferSize + 17, "data: ", "\n\n"},
      {(std::size_t{5} << 20) + 17, "data:", "\r\n\r\n"},
      {(std::size_t{3} << 20) + 1, "data: ", ""},  // the input ends in the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string big(c.size, 'x');
    // Markers make misplaced text show as well as lost text: offset 0 holds 'a', 4093 holds 'l'
    // and 8186 holds 'w'.
    for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
    const auto frames = ReadAll(std::string(c.head) + big + std::string(c.tail), 1 << 20);
    ASSERT_EQ(frames.size(), 1u);
    // Compared as a bool, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(frames[0].Data == big);
  }
}

// The first data line is carried and longer than kSSEBufferSize, so the frame takes over the
// line's buffer; "z" must then be appended to it, and the next two frames must start empty again.
TEST(SSEReaderTest, FramesAfterALargeOneCarryOnlyTheirOwnData) {
  const std::string big(kSSEBufferSize + 5, 'y');
  const auto frames = ReadAll("event: big\ndata: " + big + "\ndata: z\n\ndata: s\n\nevent: e\n\n", 4096);
  EXPECT_EQ(frames, (std::vector<sseFrame>{{"big", big + "\nz"}, {"", "s"}, {"e", ""}}));
}

TEST(SSEReaderTest, StopAndErrorsOfTheCallback) {
  {
    // The piece size puts all three events in the buffer at once, so the third is already read
    // when the callback stops at the second and must still not be delivered.
    MemoryBody body("data: 1\n\ndata: [DONE]\n\ndata: 3\n\n", 1 << 20);
    int calls = 0;
    base::Status st = readSSEStream(base::Background(), body, [&](const sseFrame& f) -> base::Result<bool> {
      ++calls;
      return f.Data == "[DONE]";
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(body.closed());
  }
  {
    MemoryBody body("data: 1\n\ndata: 2\n\n");
    const base::Error boom("boom");
    base::Status st =
        readSSEStream(base::Background(), body, [&](const sseFrame&) -> base::Result<bool> { return base::Unexpected(boom); });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(boom));  // unchanged, not a read error
    EXPECT_TRUE(body.closed());
  }
  // At the end of input the last event's error is returned; its stop flag no longer matters. One
  // the end cut inside its last line fails as a read of the stream; one whole but for its blank
  // line, as its reader said.
  for (const auto& [wire, read_error] : {std::pair{"data: tail", true}, std::pair{"data: tail\n", false}}) {
    SCOPED_TRACE(wire);
    // Without its line feed the text is still carried when Read returns 0; with it the line was
    // taken earlier and only the dispatch is left.
    MemoryBody body(wire);
    base::Status st = readSSEStream(base::Background(), body,
                                    [&](const sseFrame&) -> base::Result<bool> { return base::Unexpected("tail failed"); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "tail failed");
    EXPECT_EQ(IsSSEReadError(st.error()), read_error);
  }
}

TEST(SSEReaderTest, ReadFailureIsAStreamReadErrorWithTheCausesText) {
  const base::Error reset("read tcp 127.0.0.1:1->127.0.0.1:2: read: connection reset by peer");
  // The unfinished "data: par" reaches the assembler when the read fails, but the error is
  // returned before a dispatch, hence the single frame below.
  MemoryBody body("data: 1\n\ndata: par", 4, reset);
  std::vector<sseFrame> frames;
  base::Status st = readSSEStream(base::Background(), body, [&](const sseFrame& f) -> base::Result<bool> {
    frames.push_back(f);
    return false;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsSSEReadError(st.error()));
  EXPECT_EQ(st.error().Message(), reset.Message());
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_TRUE(st.error().Cause()->SameAs(reset));
  EXPECT_EQ(frames.size(), 1u);
}

TEST(SSEReaderTest, EventsPastTheLimitFail) {
  // A line that never ends must not grow without bound.
  class Endless final : public SSEBody {
   public:
    base::Result<std::size_t> Read(std::span<char> buf) override {
      // No line feed ever comes, so each full buffer goes to the carried line. With the 1 MiB
      // limit, 16 reads of 64 KiB reach it exactly and still pass; the 17th goes over.
      std::memset(buf.data(), 'a', buf.size());
      return buf.size();
    }
    // Does nothing, so the same body can serve the second call after the first has closed it.
    void Close() override {}
  } body;
  base::Status st = readSSEStream(base::Background(), body, [](const sseFrame&) -> base::Result<bool> { return false; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsSSEReadError(st.error()));
  // A model's events stop at 32 MiB; a reader with a limit of its own stops there.
  EXPECT_EQ(st.error().Message(), "server-sent event larger than 33554432 bytes");
  st = readSSEStream(
      base::Background(), body, [](const sseFrame&) -> base::Result<bool> { return false; }, 1 << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "server-sent event larger than 1048576 bytes");
}

TEST(SSEReaderTest, CancellingUnblocksAStalledNetworkRead) {
  testutil::FakeHttpServer srv;
  base::Signal release;
  srv.Reply("GET /events", testutil::FakeReply::Sse().Event("a", "1").Stall(release));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto stream = base::SharedHttpClient().Open(ctx, base::HttpRequest(srv.URL("/events")));
  ASSERT_TRUE(stream) << stream.error().Message();
  HttpStreamBody body(std::move(*stream));
  base::Signal first_seen;
  // Cancels while the reader waits for bytes that the stalled server does not send.
  std::jthread canceller([first_seen, c = cancel] {
    // Waiting for the first frame makes sure that exactly one is recorded before the cancel.
    first_seen.Wait();
    c();
  });
  std::vector<sseFrame> frames;
  base::Status st = readSSEStream(ctx, body, [&](const sseFrame& f) -> base::Result<bool> {
    frames.push_back(f);
    first_seen.Close();
    return false;
  });
  // Released only after the reader has returned, so the server going on cannot be what ended the
  // read.
  release.Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  // The closed body makes the read fail too, but the reader looks at the context first and reports
  // the cancellation.
  EXPECT_FALSE(IsSSEReadError(st.error()));
  EXPECT_EQ(frames, (std::vector<sseFrame>{{"a", "1"}}));
}

TEST(SSEReaderTest, CancelFromAnotherThreadClosesTheBody) {
  // A body whose Read blocks until Close, as a network read does.
  class Blocking final : public SSEBody {
   public:
    base::Result<std::size_t> Read(std::span<char>) override {
      std::unique_lock lock(mu_);
      // Set under the lock before the wait, so the canceller cannot act until Read has been
      // entered. A Close that comes before the wait is not lost either, as the wait tests closed_
      // first.
      reading_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_; });
      return base::Unexpected("use of closed body");
    }
    void Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    void WaitReading() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return reading_; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool reading_ = false, closed_ = false;
  } body;
  // The hour is far beyond the test's run, so the context ends by the cancel and not by its
  // deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1));
  std::jthread canceller([&, c = cancel] {
    body.WaitReading();
    c();
  });
  base::Status st = readSSEStream(ctx, body, [](const sseFrame&) -> base::Result<bool> { return false; });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
}

}  // namespace
}  // namespace molvek::provider
