/*
 * Checks the host calls against a fake caller that returns a preset reply and records what it was
 * asked. A test sets the reply, makes the call, then looks at both the result and the last
 * recorded call, so the JSON sent is pinned down as well as the reading of the answer.
 */
#include "internal/memory/context/context_host.h"

#include <gtest/gtest.h>

namespace molvek::memory {
namespace {

struct Call {
  std::string owner, method, params;
};

// The same reply is returned until a test replaces it, and calls grows over the whole test, so
// back() is the latest request.
class FakeCaller : public HostCaller {
 public:
  session::HostCallResult reply;
  std::vector<Call> calls;
  session::HostCallResult CallHostTool(const base::Context&, std::string_view owner, std::string_view method,
                                       const base::RawJSON& params) override {
    calls.push_back({std::string(owner), std::string(method), params.str()});
    return reply;
  }
};

// An empty result means success or an error with an empty message; where that matters, the test
// also checks the result itself.
std::string errorOf(const auto& r) { return r ? "" : r.error().Message(); }

TEST(ContextHost, ReadsAndWritesThroughTheHost) {
  FakeCaller host;
  struct Row {
    std::string text;
    bool failed;
    // The "=" keeps a text that was found but empty apart from one that was not found.
    std::string want;  // "=" + text when found, "-" when not found, else the error
  };
  // Valid JSON that is no object reads as not found, while trailing characters or an empty reply
  // are invalid. Failed replies keep their spaces, unless they are blank.
  const Row rows[] = {
      {R"({"text":"lineage"})", false, "=lineage"},
      {R"( {"text":""} )", false, "="},
      {R"({"text":null})", false, "-"},
      {R"({})", false, "-"},
      {R"([1])", false, "-"},
      {R"("text")", false, "-"},
      {R"({"text":5})", false, "CONTEXT_HOST_INVALID_RESPONSE"},
      {R"({"text":"a"} x)", false, "CONTEXT_HOST_INVALID_RESPONSE"},
      {"", false, "CONTEXT_HOST_INVALID_RESPONSE"},
      {"  denied  ", true, "  denied  "},
      {"Tool execution cancelled", true, "Tool execution cancelled"},
      {"   ", true, "CONTEXT_HOST_UNAVAILABLE"},
  };
  for (const Row& r : rows) {
    host.reply = {.Text = r.text, .Failed = r.failed, .Err = std::nullopt};
    auto got = hostReadContext(base::Background(), &host, "runs/x.json", std::nullopt);
    std::string seen = got ? (*got ? "=" + **got : "-") : got.error().Message();
    EXPECT_EQ(seen, r.want) << r.text;
  }
  EXPECT_EQ(host.calls.back().owner, "memory.store");
  EXPECT_EQ(host.calls.back().method, "memory.store.context_read");
  EXPECT_EQ(host.calls.back().params, R"({"key":"runs/x.json","scope_binding":null})");
  EXPECT_EQ(errorOf(hostReadContext(base::Background(), nullptr, "k", std::nullopt)), "CONTEXT_HOST_UNAVAILABLE");

  const std::pair<std::string, std::string> writes[] = {
      {R"({"ok":true})", ""},
      {R"({"ok":1})", "CONTEXT_HOST_INVALID_RESPONSE"},
      {R"({"ok":false})", "CONTEXT_HOST_INVALID_RESPONSE"},
      {R"(true)", "CONTEXT_HOST_INVALID_RESPONSE"},
  };
  for (const auto& [text, want] : writes) {
    host.reply = {.Text = text, .Failed = false, .Err = std::nullopt};
    // The text holds a slash, angle brackets and a quote; in the recorded parameters just the
    // quote is escaped.
    EXPECT_EQ(errorOf(hostWriteContext(base::Background(), &host, "sessions/s.json", "</x>\"", std::string("sc"))), want)
        << text;
  }
  EXPECT_EQ(host.calls.back().method, "memory.store.context_write");
  EXPECT_EQ(host.calls.back().params, R"({"key":"sessions/s.json","text":"</x>\"","scope_binding":"sc"})");
}

TEST(ContextHost, KnowledgeAndTheMemorySwitch) {
  FakeCaller host;
  host.reply = {.Text = " not json ", .Failed = false, .Err = std::nullopt};
  auto got = hostKnowledgeFetch(base::Background(), &host, "req-1", jsParse(R"({"source":"compiled_wiki"})").value());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, " not json ");
  EXPECT_EQ(host.calls.back().owner, "req-1");
  EXPECT_EQ(host.calls.back().method, "context.knowledge.fetch");
  EXPECT_EQ(host.calls.back().params, R"({"source":"compiled_wiki"})");
  host.reply = {.Text = "", .Failed = true, .Err = std::nullopt};
  // A failed reply with empty text gives an error whose message is empty, which errorOf cannot
  // tell from success. The EXPECT_FALSE that follows settles it.
  EXPECT_EQ(errorOf(hostKnowledgeFetch(base::Background(), &host, "req-1", jsValue())), "");
  EXPECT_FALSE(hostKnowledgeFetch(base::Background(), &host, "req-1", jsValue()));
  // Both Failed and Err are set: the fixed code wins, and neither "x" nor the call's own message
  // comes through.
  host.reply = {.Text = "x", .Failed = true, .Err = base::Error("broker closed")};
  EXPECT_EQ(errorOf(hostKnowledgeFetch(base::Background(), &host, "req-1", jsValue())), "source_unavailable");
  EXPECT_EQ(errorOf(hostKnowledgeFetch(base::Background(), nullptr, "req-1", jsValue())), "source_unavailable");

  const std::pair<std::string, bool> answers[] = {{"true", true}, {"True", false}, {" true", false}, {"false", false}, {"1", false}};
  for (const auto& [text, want] : answers) {
    host.reply = {.Text = text, .Failed = false, .Err = std::nullopt};
    auto on = hostMemoryEnabled(base::Background(), &host, "req-2", "scope-a");
    ASSERT_TRUE(on);
    EXPECT_EQ(*on, want) << text;
  }
  EXPECT_EQ(host.calls.back().params, R"({"scope_binding":"scope-a"})");
  // A failed reply is an error even though its text reads "true".
  host.reply = {.Text = "true", .Failed = true, .Err = std::nullopt};
  EXPECT_EQ(errorOf(hostMemoryEnabled(base::Background(), &host, "req-2", "s")), "source_unavailable");
  EXPECT_EQ(errorOf(hostMemoryEnabled(base::Background(), nullptr, "req-2", "s")), "source_unavailable");
}

}  // namespace
}  // namespace molvek::memory
