/*
 * Pins down how provider errors are built, classified and waited for. The first tests feed
 * headers, statuses and low-level errors to the functions that make provider errors and compare
 * the exact text, kind and cause. The later ones pass such errors, or plain ones with similar
 * wording, to the retry predicates and to RetryDelay. The link between the two halves is that the
 * wording matters: the classifiers read the messages, so a changed text can change whether a call
 * is retried. Time and, except in one loop, the random factor are fixed to keep the results exact.
 */
#include "internal/provider/retry.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/provider/request_error.h"

namespace molvek::provider {
namespace {

using std::chrono::milliseconds;

const base::SysTime kNow = base::FromUnixSeconds(1767323045);  // 2026-01-02T03:04:05Z

// The default message "x" matches no pattern, so the status alone decides the class unless a test
// passes a text of its own.
base::Error StatusError(int status, std::optional<std::uint64_t> hint = std::nullopt, std::string msg = "x") {
  RequestError re;
  re.Status = status;
  re.RetryAfterMS = hint;
  re.Msg = std::move(msg);
  return re.ToError();
}

// A usable hint comes out in milliseconds. The millisecond header wins over the plain one if it
// parses; "1.5" is no whole number, so "9" seconds becomes 9000. Dates are measured from kNow:
// 03:04:07 is 2 s later, hence 2000. A date at or before kNow gives no hint rather than 0, which
// matters because RetryDelay takes 0 as "do not wait".
TEST(RetryAfterTest, AllHeaderForms) {
  struct Case {
    const char* name;
    base::HttpHeaders headers;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"ms wins", {{"retry-after-ms", " 1500 "}, {"retry-after", "9"}}, 1500},
      {"bad ms falls through", {{"retry-after-ms", "1.5"}, {"retry-after", "9"}}, 9000},
      {"seconds", {{"Retry-After", "120"}}, 120000},
      {"imf date", {{"retry-after", "Fri, 02 Jan 2026 03:04:07 GMT"}}, 2000},
      {"rfc 850 date", {{"retry-after", "Friday, 02-Jan-26 03:04:15 GMT"}}, 10000},
      {"asctime date", {{"retry-after", "Fri Jan  2 03:05:05 2026"}}, 60000},
      {"past date", {{"retry-after", "Thu, 01 Jan 2026 00:00:00 GMT"}}, std::nullopt},
      {"now is not future", {{"retry-after", "Fri, 02 Jan 2026 03:04:05 GMT"}}, std::nullopt},
      {"neither number nor date", {{"retry-after", "soon"}}, std::nullopt},
      {"negative", {{"retry-after", "-1"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, since the compared values alone do not tell which
    // header form broke.
    EXPECT_EQ(parseRetryAfterMS(c.headers, kNow), c.want) << c.name;
  }
}

// Headless messages keep the body byte for byte, including its spaces and final newline, and show
// the hint when there is one. Plain messages trim the body and use the status text when nothing is
// left, as with the body of two spaces for 404.
TEST(HTTPErrorTest, MessagesOfHeadlessAndPlainCalls) {
  const base::HttpHeaders hint{{"retry-after-ms", "250"}};
  struct Case {
    int status;
    const char* status_text;
    base::HttpHeaders headers;
    std::string body;
    bool headless;
    std::string want;
  };
  const std::vector<Case> cases = {
      {429, "429 Too Many Requests", hint, " slow down ", true, "HTTP request failed: HTTP 429 retry-after-ms=250:  slow down "},
      {503, "503 Service Unavailable", {}, "busy\n", true, "HTTP request failed: HTTP 503: busy\n"},
      {400, "400 Bad Request", {}, "  {\"error\":1} \n", false, "provider HTTP 400: {\"error\":1}"},
      {404, "404 Not Found", {}, "  ", false, "provider HTTP 404: 404 Not Found"},
  };
  for (const Case& c : cases) {
    base::Error e = httpErrorFrom(c.status, c.status_text, c.headers, c.body, c.headless, kNow);
    EXPECT_EQ(e.Message(), c.want);
    const RequestError* re = base::As<RequestError>(e);
    // Stops the test here, because the lines below dereference the pointer.
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Kind, ErrorHTTP);
    EXPECT_EQ(re->Status, c.status);
    // An HTTP status error is the root of its chain; there is no lower error behind it.
    EXPECT_EQ(e.Cause(), nullptr);
  }
}

// Plain mode returns a send error unchanged, while headless mode replaces its text with a fixed
// wording and keeps the original as the cause. The classifiers can then still walk down to the
// real failure.
TEST(HTTPErrorTest, MapDoAndStreamErrors) {
  const base::Error send("Post \"http://127.0.0.1:1/v1/messages\": dial tcp 127.0.0.1:1: connect: connection refused");
  Config plain, headless;
  headless.Headless = true;
  EXPECT_TRUE(mapDoError(plain, "http://127.0.0.1:1/v1/messages", send).SameAs(send));
  base::Error mapped = mapDoError(headless, "http://127.0.0.1:1/v1/messages", send);
  EXPECT_EQ(mapped.Message(), "HTTP request failed: error sending request for url (http://127.0.0.1:1/v1/messages)");
  ASSERT_NE(base::As<RequestError>(mapped), nullptr);
  EXPECT_EQ(base::As<RequestError>(mapped)->Kind, ErrorTransport);
  EXPECT_TRUE(mapped.Cause()->SameAs(send));

  // The SSE wrapper marks a failure while reading the stream. Mapping is expected to look through
  // it, so the tests below compare against this inner error.
  const base::Error reset("unexpected EOF");
  const base::Error read = NewSSEReadError(reset);
  const StreamOrigin origin{.protocol = "anthropic_messages",
                            .url = "http://127.0.0.1:1/v1/messages",
                            .status = 200,
                            .content_type = R"(content type "text/event-stream")"};
  // Where the stream came from is named before what broke it; it is still a broken stream.
  base::Error named = mapStreamError(plain, read, origin);
  EXPECT_EQ(named.Message(),
            R"(reading the anthropic_messages stream of http://127.0.0.1:1/v1/messages (status 200, content type "text/event-stream"): unexpected EOF)");
  // The message ends in ": unexpected EOF", which IsBrokenStream accepts. Its "status 200" is not
  // taken for a status, since the text pattern wants "HTTP" before the digits.
  EXPECT_TRUE(IsRetryable(named));
  // An extra wrapper around the read error must not hide it: the result is still a stream error
  // whose cause is the innermost one.
  base::Error stream = mapStreamError(headless, base::Wrap(read, "outer"), origin);
  EXPECT_EQ(stream.Message(), "Stream error: request or response body error");
  EXPECT_EQ(base::As<RequestError>(stream)->Kind, ErrorStream);
  EXPECT_TRUE(stream.Cause()->SameAs(reset));
  // A cancellation stays a cancellation.
  EXPECT_TRUE(mapStreamError(headless, base::ErrCanceled(), origin).SameAs(base::ErrCanceled()));
  // Both modes must hand back the cancellation itself, or IsRetryable could no longer rule it out.
  EXPECT_TRUE(mapStreamError(plain, base::ErrCanceled(), origin).SameAs(base::ErrCanceled()));
}

// Each row gives the expected answer of both predicates, and the rows mostly guard the order of
// their checks. They disagree for 409 and 429, which only IsRetryable accepts, and for "request
// aborted (HTTP 503)", which only the local test accepts because it reads the status first. The
// row "503 whatever its text" shows that a numeric status stops the search of the message. The
// last row shows that a cancellation is found beneath transient wording.
TEST(RetryClassTest, IsRetryableAndLocalTransient) {
  struct Case {
    const char* name;
    base::Error err;
    bool retryable;
    bool local;
  };
  const std::vector<Case> cases = {
      {"501 not in table", StatusError(501), true, true},
      {"400", StatusError(400), false, false},
      {"409", StatusError(409), true, false},
      {"429", StatusError(429), true, false},
      {"503 whatever its text", StatusError(503, std::nullopt, "request aborted"), true, true},
      {"headless text 503", base::Error("HTTP request failed: HTTP 503: busy"), true, true},
      {"headless text 429", base::Error("HTTP request failed: HTTP 429: slow"), true, false},
      {"unauthorized beats timeout", base::Error("unauthorized: timeout"), false, false},
      {"aborted beats status text", base::Error("request aborted (HTTP 503)"), false, true},
      {"unexpected eof", base::Error("unexpected EOF"), true, true},
      {"bare eof", base::Error("EOF"), true, true},
      {"wrapped eof", base::Wrap(base::Error("EOF"), "read body"), true, true},
      {"ends with eof", base::Error("stream closed: reader eof"), true, true},
      {"reset by peer", base::Error("read tcp 1->2: read: connection reset by peer"), true, true},
      {"transient", base::Error("net/http: TLS handshake timeout"), true, true},
      {"other", base::Error("no idea"), false, false},
      {"cancelled", base::ErrCanceled(), false, false},
      {"wrapped cancel with transient text", base::Wrap(base::ErrCanceled(), "connection reset"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRetryable(c.err), c.retryable) << c.name;
    EXPECT_EQ(IsLocalTransientRetryable(c.err), c.local) << c.name;
  }
}

// Statuses are recognised inside the message in any case, so "HTTP 404" matches the lower-case
// marker. The single word "unsupported" and an ordinary 500 must stay false.
TEST(RetryClassTest, ResponsesUnsupported) {
  EXPECT_TRUE(IsResponsesUnsupported(base::Error("provider HTTP 404: 404 Not Found")));
  EXPECT_TRUE(IsResponsesUnsupported(base::Error("HTTP request failed: HTTP 501: x")));
  EXPECT_TRUE(IsResponsesUnsupported(base::Error("the Responses API is unsupported here")));
  EXPECT_TRUE(IsResponsesUnsupported(base::Error("convert_request_failed")));
  EXPECT_FALSE(IsResponsesUnsupported(base::Error("unsupported")));
  EXPECT_FALSE(IsResponsesUnsupported(base::Error("provider HTTP 500: boom")));
}

TEST(RetryDelayTest, HintJitterAndCap) {
  const RetryPolicy p = DefaultRetryPolicy();
  // A factor just below 1 would visibly shorten a scaled wait, so an exact 1500 ms shows that
  // hints are not jittered.
  auto top = [] { return 0.999999; };
  auto half = [] { return 0.5; };
  EXPECT_EQ(p.RetryDelay(1, StatusError(429, 1500), top), milliseconds(1500));
  EXPECT_EQ(p.RetryDelay(1, StatusError(429, 0), top), milliseconds(0));
  // Above the ceiling the hint is ignored.
  EXPECT_EQ(p.RetryDelay(1, StatusError(429, 120000), half), milliseconds(250));
  // Half of 500, 1000 and 2000 ms for attempts 1 to 3. By attempt 10 the doubling has met the 8 s
  // cap, so the result is 4000 ms.
  EXPECT_EQ(p.RetryDelay(1, base::Error("x"), half), milliseconds(250));
  EXPECT_EQ(p.RetryDelay(2, base::Error("x"), half), milliseconds(500));
  EXPECT_EQ(p.RetryDelay(3, base::Error("x"), half), milliseconds(1000));
  EXPECT_EQ(p.RetryDelay(10, base::Error("x"), half), milliseconds(4000));
  // Uses the real random source, so only the bound can be checked: a factor below 1 keeps the wait
  // under the cap.
  for (int i = 0; i < 50; ++i) EXPECT_LT(p.RetryDelay(10, base::Error("x")), std::chrono::seconds(8));
  // Doubling zero stays zero, so a policy without a base delay does not wait, however late the
  // attempt.
  RetryPolicy zero = p;
  zero.BaseDelay = std::chrono::nanoseconds(0);
  EXPECT_EQ(zero.RetryDelay(5, base::Error("x"), top), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace molvek::provider
