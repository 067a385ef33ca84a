// The hosted worker's loop over real pipes, with hosted-run services that call a host tool,
// and the real program on the lines it answers by itself.
#include "cmd/molvek/hosted_stdio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "cmd/molvek/molvek_test_util.h"
#include "internal/base/chan.h"

namespace molvek::cli {
namespace {

using ::testing::HasSubstr;

// The loop on a thread of its own, fed and read through pipes.
class Loop {
 public:
  explicit Loop(hostedServices services, std::chrono::nanoseconds drain = std::chrono::seconds(15),
                std::size_t max_line = transport::stdio::kDefaultMaxLineBytes)
      : services_(std::move(services)) {
    // The loop reads in[0] and writes out[1]; the test keeps the opposite ends, in[1] and out[0].
    int in[2], out[2];
    // Close-on-exec keeps these ends out of programs started from this test binary. A child
    // holding a copy of a write end would keep its reader from ever seeing the end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    in_w_ = in[1];
    out_r_ = out[0];
    // The descriptors are copied into the lambda because the arrays are gone once the constructor
    // returns. The thread owns its two ends and closes them after the loop returns, and that close
    // is what lets Next() reach "<eof>".
    task_ = std::jthread([this, r = in[0], w = out[1], drain, max_line] {
      serveHostedStdio(r, w, services_, drain, max_line);
      ::close(r);
      ::close(w);
    });
  }
  // The order matters: the loop returns only at the end of its input, so joining before
  // CloseInput() would wait forever. The output's read end stays open until the thread is done, so
  // that its last lines still have a reader.
  ~Loop() {
    CloseInput();
    task_.join();
    ::close(out_r_);
  }
  // Expects the pipe to take all the bytes in one call, which holds for the short lines used here.
  void Write(std::string_view bytes) { ASSERT_EQ(::write(in_w_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void Send(std::string_view line) { Write(std::string(line) + "\n"); }
  // The exchange with -1 makes a second call do nothing. Tests close the input themselves and the
  // destructor does it again; without the exchange that would close a descriptor number that may
  // by then belong to something else.
  void CloseInput() {
    if (in_w_ >= 0) ::close(std::exchange(in_w_, -1));
  }
  std::string Next() {
    // A read error is reported as zero bytes, the same as the end of output.
    return NextLineFrom(buf_, [this](std::span<char> chunk) -> std::size_t {
      const ssize_t n = ::read(out_r_, chunk.data(), chunk.size());
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
  }

 private:
  // The loop works on a reference to this member, so it must live until task_ has been joined.
  hostedServices services_;
  int in_w_ = -1;
  int out_r_ = -1;
  std::string buf_;
  std::jthread task_;
};

// Hosted runs that ask the host for one tool and answer with what it returned; a cancelled
// run answers its cancellation.
struct ToolCallingServices {
  // Carries the raw params of a tool result from the loop's thread to the run's thread. The room
  // for four lets ToolResult hand one over without waiting for a run to take it; waiting there
  // would stop the loop from reading lines.
  base::Chan<std::string> results{4};
  hostedServices services() {
    return {
        .Run =
            [this](const base::Context& ctx, lineEventSink& sink, const protocol::Request& r) {
              // The angle brackets in the name are there to show that event data is escaped on its
              // way out.
              EXPECT_TRUE(
                  sink.SendEvent("hosted.tool_execute", protocol::RawJSON(R"({"execution_id":"x1","name":"<t>"})")));
              // Waits for a tool result or for the cancellation of ctx, whichever comes first;
              // without a value the run ends with the -3 error.
              auto got = results.Recv(ctx);
              if (!got) return protocol::ErrorResponse(r.ID, -3, "run cancelled");
              protocol::Response resp;
              resp.ID = r.ID;
              // The params are JSON already and go in unquoted, so the reply shows exactly what
              // the host sent.
              resp.Result = protocol::RawJSON(std::string(R"({"tool_output":)") + *got + "}");
              return resp;
            },
        .ToolResult =
            [this](const base::Context& ctx, const protocol::Request& r) {
              EXPECT_TRUE(results.Send(ctx, std::string(r.Params.view())));
              protocol::Response resp;
              resp.ID = r.ID;
              resp.Result = protocol::RawJSON(R"({"execution_id":"x1","ok":true})");
              return resp;
            },
        .Capabilities = [](const protocol::Request& r) { return protocol::ErrorResponse(r.ID, -1, "none"); },
    };
  }
};

TEST(HostedStdioTest, ARunReceivesItsToolResultWhileItWaits) {
  // Declared before the loop so that it is destroyed after it: the services capture its address
  // and are called from the loop's threads.
  ToolCallingServices s;
  Loop loop(s.services());
  loop.Send(R"({"id":"run1","method":"hosted.run","params":{}})");
  // Reading the event before sending more fixes the order of the lines, since the event comes from
  // the run's thread and the refusal below from the loop's.
  EXPECT_EQ(loop.Next(),
            R"({"id":"run1","event":"hosted.tool_execute","data":{"execution_id":"x1","name":"\u003ct\u003e"}})");
  // While the run waits: a second run is refused, a cancel for another id changes nothing.
  loop.Send(R"({"id":"run2","method":"hosted.run","params":{}})");
  EXPECT_EQ(loop.Next(), R"({"id":"run2","error":{"code":-2,"message":"invalid hosted run"}})");
  // run2 was refused and so never became the active run; naming it must leave run1 waiting.
  loop.Send(R"({"id":"c1","method":"agent.cancel","params":{"target_id":"run2"}})");
  EXPECT_EQ(loop.Next(), R"({"id":"c1","result":{"cancelled":false}})");
  loop.Send(R"({"id":"t1","method":"hosted.tool_result","params":{"execution_id":"x1","content":"4"}})");
  // The tool result's answer and the run's reply come from two tasks, in either order.
  std::vector<std::string> answered = {loop.Next(), loop.Next()};
  EXPECT_THAT(answered, ::testing::UnorderedElementsAre(
                            R"({"id":"t1","result":{"execution_id":"x1","ok":true}})",
                            R"({"id":"run1","result":{"tool_output":{"execution_id":"x1","content":"4"}}})"));

  // The next run may start once the reply is out, and is ended by a cancel naming it.
  loop.Send(R"({"id":"run3","method":"hosted.run","params":{}})");
  EXPECT_THAT(loop.Next(), HasSubstr(R"("id":"run3","event":"hosted.tool_execute")"));
  loop.Send(R"({"id":"c2","method":"request.cancel","params":{"target_id":"run3"}})");
  // The loop writes the cancel's answer and the run's thread writes the run's error, so these two
  // may also come in either order.
  std::vector<std::string> lines = {loop.Next(), loop.Next()};
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(R"({"id":"c2","result":{"cancelled":true}})",
                                                     R"({"id":"run3","error":{"code":-3,"message":"run cancelled"}})"));
  loop.CloseInput();
  // The output closes only after the loop has returned, so this also shows that no further line
  // was written.
  EXPECT_EQ(loop.Next(), "<eof>");
}

TEST(HostedStdioTest, EndOfInputCancelsARunThatCanNoLongerBeAnswered) {
  ToolCallingServices s;
  // No tool result is ever sent, so the drain has to run out before the run is cancelled; one
  // millisecond keeps that wait short.
  Loop loop(s.services(), std::chrono::milliseconds(1));
  loop.Send(R"({"id":"run1","method":"hosted.run","params":{}})");
  EXPECT_THAT(loop.Next(), HasSubstr(R"("event":"hosted.tool_execute")"));
  loop.CloseInput();
  // The loop joins the run after cancelling it, so the reply still goes out although the input has
  // ended.
  EXPECT_EQ(loop.Next(), R"({"id":"run1","error":{"code":-3,"message":"run cancelled"}})");
  EXPECT_EQ(loop.Next(), "<eof>");
}

TEST(HostedStdioTest, LinesTheLoopAnswersItself) {
  struct Case {
    std::string in;
    std::string out;  // empty: no output
  };
  // Method names match by exact case, so "Hosted.Run" is unknown. A numeric id fails to parse and
  // is answered with a null id, while an empty id is echoed as "". A cancel without params has an
  // empty target, which must not match the empty id that stands for no active run.
  const Case cases[] = {
      {"", ""},
      {" \t\r ", ""},
      {R"({"method":"ping"})", R"({"id":null,"error":{"code":-32601,"message":"method unavailable in hosted mode"}})"},
      {R"({"id":"a","method":"Hosted.Run"})",
       R"({"id":"a","error":{"code":-32601,"message":"method unavailable in hosted mode"}})"},
      {R"({"id":1,"method":"hosted.run"})", R"({"id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {"not json", R"({"id":null,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":"","method":"hosted.run"})", R"({"id":"","error":{"code":-2,"message":"run id required"}})"},
      {R"({"method":"hosted.run"})", R"({"id":null,"error":{"code":-2,"message":"run id required"}})"},
      {R"({"id":"c","method":"agent.cancel","params":{"target_id":"x"}})",
       R"({"id":"c","result":{"cancelled":false}})"},
      {R"({"id":"c","method":"request.cancel"})", R"({"id":"c","result":{"cancelled":false}})"},
  };
  // No case expects the code -9, so a request that wrongly got as far as Run would show up as a
  // mismatch.
  hostedServices services{
      .Run = [](const base::Context&, lineEventSink&,
                const protocol::Request& r) { return protocol::ErrorResponse(r.ID, -9, "unexpected"); },
      .ToolResult =
          [](const base::Context&, const protocol::Request& r) {
            protocol::Response resp;
            resp.ID = r.ID;
            resp.Result = protocol::RawJSON(R"({"text":"a<b & c>d"})");
            return resp;
          },
      .Capabilities =
          [](const protocol::Request& r) {
            protocol::Response resp;
            resp.ID = r.ID;
            // Broken JSON on purpose, to bring out the fixed reply for a result that does not
            // encode.
            resp.Result = protocol::RawJSON("{not json");
            return resp;
          },
  };
  Loop loop(services);
  for (const Case& k : cases) {
    loop.Send(k.in);
    // Nothing is read for a silent case. If the loop did answer one, that line would turn up as
    // the wrong reply of the next case.
    if (k.out.empty()) continue;
    EXPECT_EQ(loop.Next(), k.out) << k.in;
  }
  loop.Send(R"({"id":"t","method":"hosted.tool_result"})");
  EXPECT_EQ(loop.Next(), R"({"id":"t","result":{"text":"a\u003cb \u0026 c\u003ed"}})");
  loop.Send(R"({"id":"k","method":"hosted.capabilities"})");
  // The fixed line carries no id, so the host cannot match it to "k".
  EXPECT_EQ(loop.Next(), R"({"error":{"code":-32603,"message":"marshal failed"}})");
  // A last line without its line feed is still answered.
  loop.Write(R"({"id":"z","method":"nope"})");
  loop.CloseInput();
  EXPECT_EQ(loop.Next(), R"({"id":"z","error":{"code":-32601,"message":"method unavailable in hosted mode"}})");
  EXPECT_EQ(loop.Next(), "<eof>");
}

TEST(HostedStdioTest, ALineOverTheLimitIsRefusedWithoutBeingKept) {
  // Calling an empty std::function throws, so each line in this test has to be one that the loop
  // answers without its services.
  hostedServices services{.Run = nullptr, .ToolResult = nullptr, .Capabilities = nullptr};
  Loop loop(services, std::chrono::seconds(15), 64);
  // Written in pieces: a line split across reads is gathered whole.
  loop.Write(R"({"id":"a",)");
  // The two pieces make one line of 10 + 13 = 23 bytes, under the limit of 64.
  loop.Send(R"("method":"x"})");
  EXPECT_EQ(loop.Next(), R"({"id":"a","error":{"code":-32601,"message":"method unavailable in hosted mode"}})");
  // The limit counts the line as received, before trimming: 50 + 26 + 300 = 376 bytes are too
  // many, although the request itself has only 26. Its text is discarded, so the answer has a null
  // id and not "long".
  loop.Send(std::string(50, ' ') + R"({"id":"long","method":"x"})" + std::string(300, ' '));
  EXPECT_EQ(loop.Next(), R"({"id":null,"error":{"code":-32600,"message":"invalid request"}})");
  // Dropping stops at the line feed, so the line after an overlong one is served as usual.
  loop.Send(R"({"id":"b","method":"x"})");
  EXPECT_EQ(loop.Next(), R"({"id":"b","error":{"code":-32601,"message":"method unavailable in hosted mode"}})");
  // The same for a last line without its line feed.
  loop.Write(std::string(200, 'x'));
  loop.CloseInput();
  EXPECT_EQ(loop.Next(), R"({"id":null,"error":{"code":-32600,"message":"invalid request"}})");
  EXPECT_EQ(loop.Next(), "<eof>");
}

TEST(HostedStdioTest, TheProgramServesUntilTheEndOfInputAndIgnoresLeadingOptions) {
  testutil::TempDir data;
  // The worker takes its data folder from QUENLO_DATA_DIR, so the unusable path given as an option
  // must have no effect, not even a message on stderr.
  Child c({"--data-dir", "/nonexistent/never", "hosted-stdio"}, {"QUENLO_DATA_DIR=" + data.Path()});
  // A blank line gets no answer; the next line read belongs to "p".
  c.Send("");
  c.Send(R"({"id":"p","method":"ping"})");
  EXPECT_EQ(c.Next(), R"({"id":"p","error":{"code":-32601,"message":"method unavailable in hosted mode"}})");
  c.Send(R"({"id":"c","method":"agent.cancel"})");
  EXPECT_EQ(c.Next(), R"({"id":"c","result":{"cancelled":false}})");
  c.CloseStdin();
  EXPECT_EQ(c.Next(), "<eof>");
  EXPECT_TRUE(c.Wait().Success());
  EXPECT_EQ(c.Stderr(), "");
}

}  // namespace
}  // namespace molvek::cli
