/*
 * Runs Serve on a thread over two pipes and checks the lines that come back, then tests LineWriter
 * and the small helpers directly. The fixture owns the engine, the pipes and the serving thread;
 * the methods it registers block, stream or throw, and signals shared with the test decide when
 * they go on. A test sends request lines, reads output with Next, and ends Serve by closing the
 * input or cancelling its context. Where order matters, a test first waits for a signal or a line
 * that proves the request has started, so the outcome does not hang on thread timing.
 */
#include "internal/transport/stdio/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/process.h"

namespace molvek::transport::stdio {
namespace {

using ::testing::HasSubstr;

// Serve on a thread over two pipes, with the test on the other ends as the desktop host.
class StdioServer {
 public:
  // The thread starts last: Serve must find both pipes open and the test methods registered before
  // it reads a first request.
  explicit StdioServer(Options extra = {}) {
    // Index 0 is a pipe's read end and index 1 its write end, so the server gets in[0] and out[1].
    // O_CLOEXEC keeps a child process from holding a copy of in[1], which would keep the server
    // from seeing end of input.
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = std::make_unique<base::PipeWriter>(in[1]);
    from_server_ = std::make_unique<base::PipeReader>(out[0]);
    server_in_ = in[0];
    server_out_ = out[1];
    eng_ = engine::New({.Mode = "stateless"});
    RegisterTestMethods();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    extra.Engine = eng_.get();
    extra.Stdin = server_in_;
    extra.Stdout = server_out_;
    // extra is captured by copy because the parameter is gone once the constructor returns.
    // status_ is stored before done_ closes, so a test reads it after WaitDone without a lock.
    thread_ = std::jthread([this, extra] {
      status_ = Serve(ctx_, extra);
      done_.Close();
    });
  }
  // Opens each gate a handler may be blocked on, then joins. The server's descriptors are closed
  // after the join because Serve uses them until it returns. Tests may have closed the input or a
  // signal already, so closing twice has to be harmless.
  ~StdioServer() {
    CloseInput();
    ticks_done_.Close();
    release_.Close();
    unstick_->second.Close();
    thread_.join();
    ::close(server_in_);
    ::close(server_out_);
  }

  // Adds no line break, so one call can carry many lines, or a line without its end.
  void Send(std::string_view line) { ASSERT_TRUE(to_server_->Write(base::Background(), line)); }
  void CloseInput() { to_server_->Close(); }
  void Signal() { cancel_(); }
  // The next output line, without its line break.
  std::string Next() {
    // One read can bring several lines or a part of one. For "a\nb\nc" the first call returns a
    // and the second b, while c stays in buf_ until its line break arrives.
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      auto n = from_server_->Read(base::Background(), chunk);
      // A failed read and the end of output both give this marker, which cannot equal a JSON line.
      if (!n || *n == 0) return "<eof>";
      buf_.append(chunk, *n);
    }
  }
  void WaitDone() { done_.Wait(); }
  bool Done() const { return done_.IsClosed(); }
  base::Status status() const { return status_; }
  engine::Engine& eng() { return *eng_; }
  base::Signal& release() { return release_; }
  base::Signal& held() { return held_; }
  base::Signal& stuck() { return unstick_->first; }
  base::Signal& unstick() { return unstick_->second; }
  base::Signal& ticks_done() { return ticks_done_; }

 private:
  void RegisterTestMethods() {
    // Waits for release() or its context.
    eng_->Register({.Name = "hold", .Cancellable = true, .Handler = [this](const base::Context& ctx, const protocol::Request& req, engine::StreamSink&) {
                      // Tells the test that the request is in flight; ending input or sending a
                      // cancel before that would test something else.
                      held_.Close();
                      // Cancellation closes the same signal that a test would, so one Wait serves
                      // both ways out. All holds of a fixture share release_, hence one cancelled
                      // hold frees the others.
                      base::Subscription s = ctx.OnCancel([this] { release_.Close(); });
                      release_.Wait();
                      // The wait does not tell what ended it, so the context is asked afterwards.
                      return protocol::OKResponse(req.ID, ctx.Cancelled() ? std::string("cancelled") : std::string("released"));
                    }});
    eng_->Register({.Name = "stream", .Streaming = true, .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                      EXPECT_TRUE(sink.SendEvent("text_delta", *engine::EncodeEventValue(std::string("<b>"))));
                      // A raw line goes out with its own null id, not the request's, and its CR LF
                      // ends up as the single line break of the output.
                      EXPECT_TRUE(sink.SendRawEventLine("{\"id\":null,\"event\":\"raw\"}\r\n"));
                      if (auto* after = dynamic_cast<engine::AfterResponseSink*>(&sink)) {
                        // The callback runs once the handler has returned, and it keeps a
                        // reference to the sink, so the sink has to outlive the handler call.
                        after->AfterResponse([&sink] { (void)sink.SendEvent("after", base::RawJSON()); });
                      }
                      return protocol::OKResponse(req.ID, std::string("end"));
                    }});
    // Ignores its context: only unstick() ends it.
    eng_->Register({.Name = "stuck", .Cancellable = true, .Handler = [unstick = unstick_](const base::Context&, const protocol::Request& req, engine::StreamSink&) {
                      unstick->first.Close();
                      unstick->second.Wait();
                      return protocol::OKResponse(req.ID, std::string("unstuck"));
                    }});
    // Streams a tick now and then until ticks_done() closes.
    eng_->Register({.Name = "ticks", .Streaming = true, .Handler = [done = ticks_done_](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                      // The tick comes before the check, so at least one is sent even if the
                      // signal is closed already. WaitFor both sets the pace and ends the loop.
                      // The captured copy of the signal must share its state with ticks_done_,
                      // which is the one the test closes.
                      do {
                        (void)sink.SendEvent("tick", base::RawJSON());
                      } while (!done.WaitFor(std::chrono::milliseconds(1)));
                      return protocol::OKResponse(req.ID, std::string("ticked"));
                    }});
    // Events from several threads at once, each thread its own name and data forms.
    eng_->Register({.Name = "fanout", .Streaming = true, .Handler = [](const base::Context&, const protocol::Request& req, engine::StreamSink& sink) {
                      std::vector<std::jthread> threads;
                      for (int t = 0; t < 4; ++t) {
                        threads.emplace_back([&sink, t] {
                          // Three forms of data: a string, an array with spaces that must come out
                          // compacted, and an empty value that leaves the data member out.
                          const base::RawJSON data[] = {base::RawJSON(base::Sprintf(R"("t%d")", t)),
                                                        base::RawJSON(" [ 1 ] "), base::RawJSON()};
                          for (int i = 0; i < 300; ++i) {
                            EXPECT_TRUE(sink.SendEvent(base::Sprintf("e%d", t), data[i % 3]));
                          }
                        });
                      }
                      // Destroying the jthreads joins them, so all events are sent before the
                      // reply and no thread uses the sink after the handler returns.
                      threads.clear();
                      return protocol::OKResponse(req.ID, std::string("fanned"));
                    }});
    // The exception has to become an error reply for this request and must not end the serving
    // loop.
    eng_->Register({.Name = "boom", .Handler = [](const base::Context&, const protocol::Request&, engine::StreamSink&) -> protocol::Response {
                      throw std::logic_error("bad state");
                    }});
  }

  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<base::PipeWriter> to_server_;
  std::unique_ptr<base::PipeReader> from_server_;
  int server_in_ = -1;
  int server_out_ = -1;
  std::string buf_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Signal release_, held_, done_, ticks_done_;
  // Entered, and the way out; shared so that it outlives a request the server abandoned.
  std::shared_ptr<std::pair<base::Signal, base::Signal>> unstick_ =
      std::make_shared<std::pair<base::Signal, base::Signal>>();
  base::Status status_;
  std::jthread thread_;
};

// A line that is not JSON is answered with the parser's words and the place it stopped: the
// byte of the line as sent, and at most twenty bytes either side, escaped, whole characters.
TEST(StdioServeTest, RefusedLineNamesItsPlace) {
  // Longer than the excerpt may be: the 20 bytes from byte 24 on are the control byte and 19 of
  // these x.
  const std::string tail(5000, 'x');
  // Places count from zero and include leading blanks. In the first case the o of nothing is byte
  // 36, so the excerpt starts at byte 16, the d of method. The line that ends too early reports
  // its own length, 16.
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {R"({"id":"1","method":"ping","params":nothing})",
       R"(invalid JSON: invalid character 'o' in literal null (expecting 'u') (at byte 36 of the line, near \"d\\\":\\\"ping\\\",\\\"params\\\":nothing}\"))"},
      {"  \t{\"method\": tru}", R"(invalid JSON: invalid character '}' in literal true (expecting 'e') (at byte 17 of the line, near \"  \\t{\\\"method\\\": tru}\"))"},
      {"{\"a\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\" \x01" + tail,
       R"(invalid JSON: invalid character '\\x01' after object key:value pair (at byte 24 of the line, near \":\\\"éééééééé\\\" \\x01xxxxxxxxxxxxxxxxxxx\"))"},
      {R"({"method":"ping")", R"(invalid JSON: unexpected end of JSON input (at byte 16 of the line, near \"{\\\"method\\\":\\\"ping\\\"\"))"},
  };
  StdioServer s({.MaxLineBytes = 1 << 20});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    s.Send(c.line + "\n");
    // The expected message is already written in its JSON-escaped form, so it is joined in as it
    // is.
    EXPECT_EQ(s.Next(), R"({"id":null,"error":{"code":-2,"message":")" + c.message + R"("}})");
  }
  s.CloseInput();
  s.WaitDone();
}

TEST(StdioServeTest, BadInputNeverStopsTheLoop) {
  StdioServer s({.MaxLineBytes = 1024});
  // Five lines: an empty one, a blank one, an object without a method, plain text, and one above
  // the 1024-byte limit. The first two get no reply, so the first line read below already answers
  // {}.
  s.Send("\n   \r\n{}\nnot json\n" + std::string(5000, 'x') + "\n");
  s.Send(R"({"id":"b","method":"boom"})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  EXPECT_THAT(s.Next(), ::testing::StartsWith(R"({"id":null,"error":{"code":-2,"message":"invalid JSON: invalid character)"));
  EXPECT_EQ(s.Next(), R"({"id":null,"error":{"code":-2,"message":"invalid JSON: request line longer than 1024 bytes"}})");
  EXPECT_EQ(s.Next(), R"({"id":"b","error":{"code":-3,"message":"internal error in boom: bad state"}})");
  // A refused line that carries a string id is answered with it.
  s.Send(R"({"id":"c","params":{}})" "\n" R"({"id":"d","method":7})" "\n" R"({"id":5})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":"c","error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  EXPECT_THAT(s.Next(), ::testing::StartsWith(R"({"id":"d","error":{"code":-2,)"));
  EXPECT_EQ(s.Next(), R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  // The id is read without building the line's document: the last member of the name counts,
  // and ids inside other members are not the line's.
  s.Send(R"({"id":"e","id":"f"})" "\n" R"({"id":"g","id":5})" "\n" R"({"params":[0,0,{"id":"h"}],"id":"i"})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":"f","error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  // The last id is a number, so the reply carries null and does not fall back to the earlier "g".
  EXPECT_EQ(s.Next(), R"({"id":null,"error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  EXPECT_EQ(s.Next(), R"({"id":"i","error":{"code":-2,"message":"invalid JSON: missing required string field: method"}})");
  s.Send(R"({"id":"u","method":"no.such"})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":"u","error":{"code":-1,"message":"unknown method: no.such"}})");
  // The ping has no line break yet and is not complete until the input closes, so the refusal of
  // the numeric id is sure to come first.
  s.Send(R"({"id":7,"method":"ping"})" "\n" R"({"id":"p","method":"ping"})");
  EXPECT_THAT(s.Next(), HasSubstr("invalid JSON: invalid request id"));
  s.CloseInput();  // the last line has no line break
  EXPECT_EQ(s.Next(), R"({"id":"p","result":"pong"})");
  s.WaitDone();
  // Refused lines and a throwing handler are answered on the wire and leave Serve's own result a
  // success.
  EXPECT_TRUE(s.status());
}

TEST(StdioServeTest, RepliesInFinishingOrderAndCancellation) {
  StdioServer s;
  s.Send(R"({"id":"h","method":"hold"})" "\n");
  // The hold must be running before the stream request is sent: the stream then overtakes it, and
  // the later cancel has a target.
  s.held().Wait();
  s.Send(R"({"id":"s","method":"stream"})" "\n");
  // Within one request the order is fixed: its events, its reply, then what was registered to
  // follow the reply.
  EXPECT_EQ(s.Next(), R"({"id":"s","event":"text_delta","data":"\u003cb\u003e"})");
  EXPECT_EQ(s.Next(), R"({"id":null,"event":"raw"})");
  EXPECT_EQ(s.Next(), R"({"id":"s","result":"end"})");
  EXPECT_EQ(s.Next(), R"({"id":"s","event":"after"})");
  s.Send(R"({"id":"c","method":"request.cancel","params":{"target_id":"h"}})" "\n");
  // The two replies come from different threads, so either may be first.
  std::vector<std::string> lines = {s.Next(), s.Next()};
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(R"({"id":"c","result":"cancelled"})",
                                                     R"({"id":"h","result":"cancelled"})"));
}

// Linux lists one entry per thread of the process in this directory, so the count includes the
// test's own threads.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A flood of piped requests runs on a bounded pool: every request is answered, the process's
// thread count stays bounded, and a streaming request's events go on among the replies.
TEST(StdioServeTest, EventsFromManyThreadsKeepTheirLines) {
  StdioServer s;
  s.Send(R"({"id":"f","method":"fanout"})" "\n");
  std::map<std::string, int> seen;
  std::string line;
  while ((line = s.Next()) != R"({"id":"f","result":"fanned"})") {
    ASSERT_NE(line, "<eof>");
    ++seen[line];
  }
  // Four threads times three data forms make 12 distinct lines. A torn or mixed line would add a
  // thirteenth.
  ASSERT_EQ(seen.size(), 12u);
  for (int t = 0; t < 4; ++t) {
    const std::string head = base::Sprintf(R"({"id":"f","event":"e%d")", t);
    // Each thread sends 300 events and cycles through three forms, which makes 100 of each.
    EXPECT_EQ(seen[head + base::Sprintf(R"(,"data":"t%d"})", t)], 100);
    EXPECT_EQ(seen[head + R"(,"data":[1]})"], 100);
    EXPECT_EQ(seen[head + "}"], 100);
  }
}

TEST(StdioServeTest, AFloodOfRequestsRunsOnABoundedPool) {
  constexpr int kRequests = 10000;
  StdioServer s;
  s.Send(R"({"id":"t","method":"ticks"})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":"t","event":"tick"})");
  // Taken after the first tick, when Serve and the worker running ticks already exist.
  const std::size_t before = ThreadCount();
  // Feeding needs a thread of its own. The server stops reading while its queue is full, and if
  // nobody read the replies meanwhile, both pipes could fill and each side would wait for the
  // other.
  std::jthread feeder([&s] {
    std::string batch;
    for (int i = 0; i < kRequests; ++i) {
      batch += base::Sprintf(R"({"id":"p%d","method":"ping"})" "\n", i);
      // A request line is about 31 bytes, so a batch holds some 1,900 requests; the Send after the
      // loop delivers the remainder.
      if (batch.size() > 60000) {
        s.Send(batch);
        batch.clear();
      }
    }
    s.Send(batch);
  });
  int pongs = 0, ticks_among = 0, ticks_pending = 0;
  std::size_t most = before;
  while (pongs < kRequests) {
    const std::string line = s.Next();
    ASSERT_NE(line, "<eof>");
    if (line == R"({"id":"t","event":"tick"})") {
      ++ticks_pending;
      continue;
    }
    ASSERT_THAT(line, ::testing::MatchesRegex(R"(\{"id":"p[0-9]+","result":"pong"\})"));
    // Sampled once per 1000 replies, since each count walks a directory.
    if (++pongs % 1000 == 0) most = std::max(most, ThreadCount());
    // Ticks count once a reply follows them and more replies are still due. After tick, tick, pong
    // the sum grows by 2; ticks seen just before the last pong add nothing, so the sum proves that
    // events went out during the flood.
    ticks_among += pongs < kRequests ? std::exchange(ticks_pending, 0) : 0;
  }
  feeder.join();
  // The baseline already holds the worker that runs ticks, which leaves room in this bound for the
  // feeder thread.
  EXPECT_LE(most, before + kMaxRequestWorkers + kMaxControlWorkers);
  EXPECT_GT(ticks_among, 0);
  s.ticks_done().Close();
  std::string last;
  while ((last = s.Next()) == R"({"id":"t","event":"tick"})") {
  }
  EXPECT_EQ(last, R"({"id":"t","result":"ticked"})");
}

// A request waiting for an answer does not hold that answer up, however many requests wait
// in the queue ahead of it.
TEST(StdioServeTest, CancellationsPassAFullQueue) {
  StdioServer s;
  std::string lines;
  // 64 + 1024 = 1088 holds take up the request workers and fill the queue, so the cancel can be
  // answered only by way of the control pool.
  for (std::size_t i = 0; i < kMaxRequestWorkers + kRequestQueueSize; ++i) {
    lines += base::Sprintf(R"({"id":"h%d","method":"hold"})" "\n", i);
  }
  s.Send(lines);
  s.held().Wait();
  s.Send(R"({"id":"c","method":"request.cancel","params":{"target_id":"h0"}})" "\n");
  // The cancelled hold lets every other hold go too; the answer to the cancel is among them.
  std::string line;
  // At most 1089 lines can come, one per hold and one for the cancel; the bound ends the loop even
  // if the answer is missing.
  for (std::size_t i = 0; i <= kMaxRequestWorkers + kRequestQueueSize && line.find(R"("id":"c")") == std::string::npos; ++i) {
    line = s.Next();
  }
  EXPECT_EQ(line, R"({"id":"c","result":"cancelled"})");
}

TEST(StdioServeTest, ForwardsProcessEventsButNotHTTPOnlyOnes) {
  StdioServer s;
  s.Send(R"({"id":"p","method":"ping"})" "\n");
  EXPECT_EQ(s.Next(), R"({"id":"p","result":"pong"})");  // subscribed by now
  // The event to be left out is published first, so if it were forwarded, Next would return it in
  // place of the second one.
  ASSERT_TRUE(s.eng().PublishEvent("bot.changed", std::string("x")));
  ASSERT_TRUE(s.eng().PublishEvent("bot.slack.status", std::string("y")));
  EXPECT_EQ(s.Next(), R"({"id":null,"event":"bot.slack.status","data":"y"})");
}

TEST(StdioServeTest, EndOfInputDrainsRequestsInFlight) {
  StdioServer s;
  s.Send(R"({"id":"h","method":"hold"})" "\n");
  s.held().Wait();
  s.CloseInput();
  // The hold is still waiting, so Serve must be in its drain period, 15 s by default.
  EXPECT_FALSE(s.Done());
  s.release().Close();
  EXPECT_EQ(s.Next(), R"({"id":"h","result":"released"})");
  s.WaitDone();
}

TEST(StdioServeTest, DrainTimeOutCancelsTheRest) {
  StdioServer s({.RequestDrainTimeout = std::chrono::milliseconds(1)});
  s.Send(R"({"id":"h","method":"hold"})" "\n");
  s.held().Wait();
  s.CloseInput();
  // Nobody closes release() here, so the reply can come only after the drain time-out has
  // cancelled the request.
  EXPECT_EQ(s.Next(), R"({"id":"h","result":"cancelled"})");
  s.WaitDone();
}

TEST(StdioServeTest, SignalCancelsAtOnce) {
  StdioServer s;
  s.Send(R"({"id":"h","method":"hold"})" "\n");
  s.held().Wait();
  // The input stays open, which shows that the end of the context alone stops Serve.
  s.Signal();
  EXPECT_EQ(s.Next(), R"({"id":"h","result":"cancelled"})");
  s.WaitDone();
  EXPECT_TRUE(s.status());
  // The engine was closed: background work is refused.
  EXPECT_FALSE(s.eng().GoBackground([](const base::Context&) {}));
}

// A request stuck in a call that ignores its context is abandoned after the grace time-out,
// at the end of input and on a signal alike; what it writes later is still a whole line.
TEST(StdioServeTest, ARequestStuckPastTheGraceIsAbandoned) {
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "signal" : "end of input");
    StdioServer s({.RequestDrainTimeout = std::chrono::milliseconds(1),
                   .CancellationGraceTimeout = std::chrono::milliseconds(1)});
    s.Send(R"({"id":"x","method":"stuck"})" "\n");
    // The handler must have been entered, or the request could be cancelled before it gets stuck.
    s.stuck().Wait();
    if (signal) {
      s.Signal();
    } else {
      s.CloseInput();
    }
    s.WaitDone();
    EXPECT_TRUE(s.status());
    EXPECT_TRUE(RequestsAbandoned());
    s.unstick().Close();
    // The fixture still holds the server's output descriptor open, so the late reply has somewhere
    // to go.
    EXPECT_EQ(s.Next(), R"({"id":"x","result":"unstuck"})");
    // The abandoned request may still use the engine, so it is joined before the fixture is
    // destroyed. The next round also needs RequestsAbandoned to start out false.
    EXPECT_TRUE(JoinAbandonedRequests(base::Background()));
    EXPECT_FALSE(RequestsAbandoned());
  }
}

TEST(StdioServeTest, RequiresAnEngine) {
  EXPECT_EQ(Serve(base::Background(), {}).error().Message(), "stdio server requires non-nil Engine");
}

TEST(StdioServeTest, DurationFromEnvMs) {
  const auto fallback = std::chrono::seconds(15);
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {{"2500", std::chrono::milliseconds(2500)}, {" 7 ", std::chrono::milliseconds(7)},
               {"0", fallback}, {"-5", fallback}, {"abc", fallback}, {"", fallback}, {"1.5", fallback}};
  for (const Case& c : cases) {
    ::setenv("MOLVEK_TEST_DURATION_MS", c.value, 1);
    EXPECT_EQ(DurationFromEnvMs("MOLVEK_TEST_DURATION_MS", fallback), c.want) << c.value;
  }
  ::unsetenv("MOLVEK_TEST_DURATION_MS");
  EXPECT_EQ(DurationFromEnvMs("MOLVEK_TEST_DURATION_MS", fallback), fallback);
}

TEST(StdioServeTest, HTTPOnlyBotEvents) {
  EXPECT_TRUE(IsHTTPOnlyBotEvent(R"({"id":null,"event":"bot.changed","data":{}})"));
  EXPECT_TRUE(IsHTTPOnlyBotEvent(R"({"event":"whatsapp.status.changed"})"));
  EXPECT_TRUE(IsHTTPOnlyBotEvent(R"({"event":"bot.feishu.status"})"));
  EXPECT_TRUE(IsHTTPOnlyBotEvent(R"({"event":"bot.wecom.status"})"));
  EXPECT_FALSE(IsHTTPOnlyBotEvent(R"({"event":"bot.slack.status"})"));
  // Sharing a prefix with a listed name is not enough; the whole name has to match.
  EXPECT_FALSE(IsHTTPOnlyBotEvent(R"({"event":"whatsapp.qr"})"));
  // The name matches but the object is not closed, so the line does not count as an event.
  EXPECT_FALSE(IsHTTPOnlyBotEvent(R"({"event":"bot.changed")"));
  EXPECT_FALSE(IsHTTPOnlyBotEvent("not json"));
}

// Lines from many threads, short ones queued and long ones written by their callers, come out
// whole and in each thread's order.
TEST(LineWriterTest, ConcurrentLinesStayWholeAndOrdered) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string got;
  // A pipe holds a limited amount, so without a reader running alongside, the writers would block.
  // The loop ends when read returns 0, after p[1] is closed.
  std::jthread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  constexpr int kThreads = 4, kLines = 3000;
  // Just above the limit for queued lines, so these lines take the path where the caller writes
  // them itself.
  const std::string long_tail(kIOBufferSize + 100, 'x');
  {
    LineWriter writer(p[1]);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Indexes 7, 507 and so on up to 2507 are long: six per thread, set among queued short
          // lines.
          const std::string text = base::Sprintf("%d %d ", t, i) + (i % 500 == 7 ? long_tail : "short");
          const protocol::EncodedLine line = protocol::TextLine(text);
          // Every third line waits until it is written, so waiting and non-waiting callers are
          // mixed.
          ASSERT_TRUE(writer.Write(line, i % 3 == 0));
        }
      });
    }
    // Joins the threads, so the Flush that follows covers all of their lines.
    threads.clear();
    ASSERT_TRUE(writer.Flush());
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0, lines = 0;
  while (start < got.size()) {
    const std::size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(got.data() + start, nl - start);
    int t = -1, i = -1;
    // sscanf needs a terminated string, which a view into got is not, hence the copy.
    ASSERT_EQ(std::sscanf(std::string(line).c_str(), "%d %d ", &t, &i), 2) << line.substr(0, 40);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each thread's numbers must run 0, 1, 2 and so on; how the threads interleave does not
    // matter.
    EXPECT_EQ(i, next[t]++);
    // The text starts after the second space: in "2 507 xxx" the spaces are at 1 and 5, so it
    // begins at 6.
    const std::string_view rest = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    EXPECT_EQ(rest, i % 500 == 7 ? std::string_view(long_tail) : std::string_view("short"));
    start = nl + 1;
    ++lines;
  }
  // The check on order cannot notice lines missing at a thread's end; the total of 12000 does.
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(LineWriterTest, AFailedWriteFailsWhatFollows) {
  // The descriptor is open for reading only, so each write to it fails.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    LineWriter writer(fd);
    (void)writer.Write(protocol::TextLine("queued"), false);
    // The queued line was accepted before it was written, so Flush is where its failure must show.
    auto flushed = writer.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_THAT(flushed.error().Message(), HasSubstr("write stdout: "));
    EXPECT_FALSE(writer.WriteLine("after"));
    // Above kIOBufferSize, so this checks that the direct path reports the earlier failure as
    // well.
    EXPECT_FALSE(writer.Write(protocol::TextLine(std::string(kIOBufferSize * 2, 'y')), true));
  }
  ::close(fd);
}

}  // namespace
}  // namespace molvek::transport::stdio
