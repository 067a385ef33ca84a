#include "internal/permission/denials.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <thread>
#include <vector>

#include "internal/base/json_record.h"
#include "internal/testutil/fake_clock.h"

namespace molvek::permission {
namespace {

boost::json::object In(std::string_view json) { return boost::json::parse(json).as_object(); }

std::string Summary(std::string_view tool, std::string_view json) {
  const boost::json::object input = In(json);
  return SummarizePermissionAction(tool, &input);
}

TEST(ActionSummaryTest, WhitespaceAndLength) {
  EXPECT_EQ(compactWhitespace(" \t a \n\u3000 b\u00a0c  "), "a b c");
  EXPECT_EQ(limitActionSummary(" \n "), "this action");
  const std::string exact(240, 'x');
  EXPECT_EQ(limitActionSummary(exact), exact);
  EXPECT_EQ(limitActionSummary(exact + "y"), exact + "...");
  // Characters, not bytes: 241 two-byte letters are cut after 240 of them.
  std::string wide;
  for (int i = 0; i < 241; ++i) wide += "é";
  EXPECT_EQ(limitActionSummary(wide), wide.substr(0, 480) + "...");

  EXPECT_EQ(JoinToolAndSummary(" run_shell ", "  ls   -la "), "run_shell: ls -la");
  EXPECT_EQ(JoinToolAndSummary(" ", " ls "), "ls");
  EXPECT_EQ(JoinToolAndSummary("read", ""), "read");
  EXPECT_EQ(JoinToolAndSummary("", ""), "this action");
  EXPECT_EQ(JoinToolAndSummary("t", std::string(300, 'z')), "t: " + std::string(237, 'z') + "...");
}

TEST(ActionSummaryTest, RedactURLForAudit) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {" HTTPS://user:pw@Example.com/a/b?token=1&x=2#frag ", "https://Example.com/a/b?[REDACTED]#[REDACTED]"},
      {"http://example.com/p?q=1", "http://example.com/p?[REDACTED]"},
      {"http://example.com/p#top", "http://example.com/p#[REDACTED]"},
      {"http://me@example.com:8080/", "http://example.com:8080/"},
      {"https://example.com", "https://example.com"},
      {"ftp://example.com/file", ""},
      {"file:///etc/passwd", ""},
      {"https:///nohost", ""},
      {"example.com/path", ""},
      {"http://exa mple.com/", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURLForAudit(c.in), c.want) << c.in;
}

TEST(ActionSummaryTest, TheMostTellingInputValue) {
  EXPECT_EQ(Summary("run_shell", R"({"command":"  git   status  ","path":"/x"})"), "run_shell: git status");
  // Keys are tried in their fixed order; blanks and values that are not text are skipped.
  EXPECT_EQ(Summary("t", R"({"script":"s.sh","query":"q","cmd":"  ","command":7})"), "t: q");
  EXPECT_EQ(Summary("web_fetch", R"({"url":"https://u:p@x.io/a?t=1"})"), "web_fetch: https://x.io/a?[REDACTED]");
  // An address that is not http(s), or does not parse, is shown compacted.
  EXPECT_EQ(Summary("web_fetch", R"({"url":" ftp://x.io/a   b "})"), "web_fetch: ftp://x.io/a b");
  EXPECT_EQ(Summary("run_process", R"({"program":"python3","args":["-m",1,"http.server",null,"8000"]})"),
            "run_process: python3 -m http.server 8000");
  EXPECT_EQ(Summary("run_process", R"({"program":"ls","args":"-la"})"), "run_process: ls");
  EXPECT_EQ(Summary("run_process", R"({"program":"  "})"), "run_process");
  EXPECT_EQ(Summary("", "{}"), "this action");
  EXPECT_EQ(SummarizePermissionAction("update_plan", nullptr), "update_plan");
}

TEST(ActionSummaryTest, CredentialsInCommandsAreMasked) {
  struct Case {
    std::string_view command, want;
  };
  const Case cases[] = {
      {R"(curl -H "Authorization: Bearer abc.def" https://x.io)",
       R"(curl -H "Authorization: Bearer [REDACTED]" https://x.io)"},
      {"OPENAI_API_KEY=sk-abcdef123456 python app.py", "OPENAI_API_KEY=sk-[REDACTED] python app.py"},
      {"curl -u alice:s3cret https://x.io", "curl -u [REDACTED] https://x.io"},
      {"curl -ualice:s3cret https://x.io", "curl -u[REDACTED] https://x.io"},
      {"curl --user=alice:s3cret https://x.io", "curl --user=[REDACTED] https://x.io"},
      {"curl --user 'alice:s3 cret' https://x.io", "curl --user [REDACTED] https://x.io"},
      {"curl -U proxy:pw -x http://p:3128 https://x.io", "curl -U [REDACTED] -x http://p:3128 https://x.io"},
      {"git clone https://bob:ghp_token@github.com/o/r.git", "git clone https://[REDACTED]@github.com/o/r.git"},
      {"curl 'https://x.io/a?access_token=abc&page=2&api_key=k'",
       "curl 'https://x.io/a?access_token=[REDACTED]&page=2&api_key=[REDACTED]'"},
      // Nothing secret: unchanged.
      {"sort -u names.txt", "sort -u names.txt"},
      {"curl -u alice https://x.io/?page=2", "curl -u alice https://x.io/?page=2"},
      {"python -u script.py", "python -u script.py"},
  };
  for (const Case& c : cases) {
    boost::json::object input{{"command", c.command}};
    EXPECT_EQ(SummarizePermissionAction("run_shell", &input), "run_shell: " + std::string(c.want)) << c.command;
  }
  boost::json::object program{{"program", "curl"},
                              {"args", boost::json::array{"-H", "authorization: bearer tok", "-u", "a:b", "x"}}};
  EXPECT_EQ(SummarizePermissionAction("run_process", &program),
            "run_process: curl -H authorization: Bearer [REDACTED] -u [REDACTED] x");
  // A credential in an address that is shown as it is.
  EXPECT_EQ(Summary("web_fetch", R"({"url":"ftp://me:pw@x.io/f"})"), "web_fetch: ftp://[REDACTED]@x.io/f");
}

TEST(DenialTrackerTest, LatestRefusalPerSession) {
  testutil::FakeClock clock;
  DenialTracker t(clock);
  EXPECT_FALSE(t.Peek("s1").has_value());
  EXPECT_FALSE(t.Peek("").has_value());

  // A refusal without a session is seen by every session without one of its own.
  t.Remember(" ", "timeout", "  ");
  auto d = t.Peek("s1");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(base::ToJSON(*d).value(),
            R"({"session_id":"","source":"timeout","action":"this action","recorded_at":"2026-01-02T03:04:05Z"})");
  EXPECT_FALSE(t.Peek(" ").has_value());

  clock.Advance(std::chrono::nanoseconds(1'500'000));
  t.Remember(" s1 ", "explicit_human_deny", " run_shell: ls ");
  d = t.Peek("s1");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (RememberedDenial{"s1", "explicit_human_deny", "run_shell: ls", "2026-01-02T03:04:05.0015Z"}));
  // The latest refusal belongs to s1 now: s2 sees nothing.
  EXPECT_FALSE(t.Peek("s2").has_value());

  t.Remember("s2", "timeout", "b");
  EXPECT_EQ(t.Peek("s2")->action, "b");
  t.Consume("s2");
  EXPECT_FALSE(t.Peek("s2").has_value());
  EXPECT_EQ(t.Peek("s1")->action, "run_shell: ls");

  // Consuming with no session forgets every refusal.
  t.Remember("", "timeout", "anon");
  t.Consume(" ");
  EXPECT_FALSE(t.Peek("s1").has_value());
  EXPECT_FALSE(t.Peek("s3").has_value());
}

TEST(DenialTrackerTest, StoppedSessionsRecordNothingUntilTheNextTurn) {
  DenialTracker t;
  t.Remember("s1", "timeout", "a");
  t.Remember("", "timeout", "anon");
  t.MarkStopped(" s1 ");
  EXPECT_TRUE(t.IsStopped("s1"));
  EXPECT_FALSE(t.IsStopped(""));
  EXPECT_FALSE(t.Peek("s1").has_value());
  // The session-less refusal was the latest one and went with the stop.
  EXPECT_FALSE(t.Peek("s2").has_value());

  t.Remember("s1", "timeout", "b");
  EXPECT_FALSE(t.Peek("s1").has_value());
  t.Consume("");
  EXPECT_TRUE(t.IsStopped("s1"));  // consuming keeps stopped marks
  t.BeginTurn("s1");
  EXPECT_FALSE(t.IsStopped("s1"));
  EXPECT_FALSE(t.Peek("s1").has_value());  // what came while stopped was not kept
  t.Remember("s1", "timeout", "c");
  EXPECT_EQ(t.Peek("s1")->action, "c");
  t.MarkStopped("");
  t.BeginTurn("");
  EXPECT_EQ(t.Peek("s1")->action, "c");
}

TEST(DeniedPayloadTest, ExactForms) {
  const boost::json::object input{{"command", "rm -rf <build> && echo \u2028done"}};
  HostDeniedPayload p = BuildHostPermissionDeniedPayload("timeout", "run_shell", &input);
  EXPECT_EQ(
      base::ToJSON(p).value(),
      R"({"content":[{"type":"text","text":"{\"action\":\"run_shell: rm -rf \\u003cbuild\\u003e \\u0026\\u0026 echo done\",)"
      R"(\"code\":\"TOOL_POLICY_DENIED\",\"kind\":\"tool_blocked\",\"message\":\"The confirmation request timed out and )"
      R"(was not approved. Action: run_shell: rm -rf \\u003cbuild\\u003e \\u0026\\u0026 echo done. This action timed out )"
      R"(and was denied automatically. Do not retry this tool call. Tell the user which action timed out, and that they )"
      R"(can re-run it, allow it when asked, or change the permission mode.\",\"reason\":\"confirmation_timeout\",)"
      R"(\"retryable\":false,\"source\":\"timeout\",\"terminal\":true}"}],)"
      R"("outcome":{"kind":"policy_blocked","source":"timeout","reason":"confirmation_timeout"},"is_error":true})");

  p = BuildHostPermissionDeniedPayload("explicit_human_deny", "read", nullptr);
  ASSERT_EQ(p.content.size(), 1u);
  EXPECT_EQ(p.content[0].text,
            R"({"action":"read","code":"TOOL_POLICY_DENIED","kind":"tool_blocked","message":"The user denied this )"
            R"(tool call. Action: read. Do not retry this tool call. Tell the user which action they denied, and that )"
            R"(they can re-run it, allow it when asked, or change the permission mode.","reason":"user_denied",)"
            R"("retryable":false,"source":"explicit_human_deny","terminal":true})");
  EXPECT_EQ(base::ToJSON(p.outcome).value(),
            R"({"kind":"policy_blocked","source":"explicit_human_deny","reason":"user_denied"})");
  EXPECT_TRUE(p.is_error);

  // Any source but a time-out is the user's refusal.
  EXPECT_EQ(base::ToJSON(BuildHostPermissionDeniedPayload("whatever", "read", nullptr)).value(),
            base::ToJSON(p).value());
}

}  // namespace
}  // namespace molvek::permission

namespace molvek::permission {
namespace {

TEST(DenialTrackerTest, ConcurrentUse) {
  DenialTracker t;
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < 6; ++n) {
      threads.emplace_back([&t, n] {
        const std::string session = "s" + std::to_string(n % 3);
        for (int i = 0; i < 300; ++i) {
          t.Remember(i % 7 ? session : "", "timeout", "a");
          if (auto d = t.Peek(session)) {
            EXPECT_EQ(d->action, "a");
          }
          if (i % 11 == 0) t.MarkStopped(session);
          if (i % 13 == 0) t.BeginTurn(session);
          if (i % 17 == 0) t.Consume(i % 2 ? session : "");
          (void)t.IsStopped(session);
        }
      });
    }
  }
  for (const char* s : {"s0", "s1", "s2"}) t.BeginTurn(s);
  t.Remember("s0", "timeout", "last");
  EXPECT_EQ(t.Peek("s0")->action, "last");
}

}  // namespace
}  // namespace molvek::permission
