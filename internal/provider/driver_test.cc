/*
 * Checks how the driver turns configuration into protocol, address and headers, how it finishes
 * tool calls, and which errors it reports before sending. Most tests call the free functions
 * directly with small tables or a fresh Config. The last two go through Driver::Stream with input
 * that fails early, so they need no server. The base URL test changes the process environment and
 * restores it to unset.
 */
#include "internal/provider/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/provider/request_error.h"

namespace molvek::provider {
namespace {

// Covers both ways to a protocol: blank or "auto" reads it off the address, while a name decides
// whatever the address says.
TEST(DriverTest, ResolveProtocol) {
  struct Case {
    std::string raw, base;
    std::string want;
  };
  // The address with spaces does not parse as a URL, so its row covers the fallback that tests the
  // raw text for the ending.
  const std::vector<Case> cases = {
      {"", "https://h/v1/", "openai_completions"},
      {"auto", "https://h/v1/messages", "anthropic_messages"},
      {" AUTO ", "https://h/v1/responses/", "openai_responses"},
      {"", "not a url/messages", "anthropic_messages"},
      {" Anthropic ", "https://h/v1", "anthropic_messages"},
      {"anthropic-messages", "https://h", "anthropic_messages"},
      {"Chat-Completions", "https://h", "openai_completions"},
      {"openai-compatible", "https://h", "openai_completions"},
      {"RESPONSES", "https://h", "openai_responses"},
  };
  for (const Case& c : cases) {
    auto got = ResolveProtocol(c.raw, c.base);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw << " " << c.base;
  }
  // The message has to quote the name as typed, with its capital, leading space and escaped tab,
  // not the trimmed lower-case form used for matching.
  auto bad = ResolveProtocol(" Gemini\t", "https://h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported provider api_protocol \" Gemini\\t\"");
}

TEST(DriverTest, EndpointAndBaseURL) {
  EXPECT_EQ(endpointURL("https://h/v1/", "/chat/completions"), "https://h/v1/chat/completions");
  // Both slashes come off before the ending is compared, so the suffix is not added a second time.
  EXPECT_EQ(endpointURL("https://h/v1/messages//", "/messages"), "https://h/v1/messages");
  // A query or fragment of the address stays after the driver's path.
  EXPECT_EQ(endpointURL("https://h/v1?api-version=2024-10-21", "/messages"),
            "https://h/v1/messages?api-version=2024-10-21");
  // The slash inside the query must survive: only those at the end of the path are trimmed.
  EXPECT_EQ(endpointURL("https://h/v1/?a=1&b=/x#f", "/chat/completions"), "https://h/v1/chat/completions?a=1&b=/x#f");
  EXPECT_EQ(endpointURL("https://h/v1/messages?k=v", "/messages"), "https://h/v1/messages?k=v");
  EXPECT_EQ(endpointURL("https://h#frag", "/responses"), "https://h/responses#frag");

  Config cfg;
  cfg.BaseURL = "  https://call/v1// ";
  EXPECT_EQ(*resolveBaseURL(cfg, "https://default"), "https://call/v1");
  // A blank value counts as missing, so the driver's default takes over; the lines below then
  // empty that too and reach the environment.
  cfg.BaseURL = " ";
  EXPECT_EQ(*resolveBaseURL(cfg, "https://default/"), "https://default");
  ::setenv("QUENLO_DEFAULT_LLM_BASE_URL", " https://env/ ", 1);
  EXPECT_EQ(*resolveBaseURL(cfg, ""), "https://env");
  ::unsetenv("QUENLO_DEFAULT_LLM_BASE_URL");
  // Needs all three sources empty, which is why the variable is removed just before.
  auto missing = resolveBaseURL(cfg, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "missing provider.base_url (and QUENLO_DEFAULT_LLM_BASE_URL is not set)");
}

// Runs applyCommonHeaders on a throwaway request and returns its headers, so each check starts
// without leftovers from the one before.
base::HttpHeaders HeadersOf(const Config& cfg, std::string_view protocol) {
  base::HttpRequest req("POST", "https://h/x");
  applyCommonHeaders(req, cfg, protocol);
  return req.headers;
}

TEST(DriverTest, CommonHeaders) {
  Config cfg;
  // With both credentials set, the OpenAI protocols send only the authorization, whereas the
  // Anthropic one sends each in its own header. The blanks around the values must not reach the
  // wire.
  cfg.Authorization = " tok123 ";
  cfg.APIKey = " key-1 ";
  auto openai = HeadersOf(cfg, kProtocolOpenAICompletions);
  EXPECT_EQ(openai.Get("Authorization"), "Bearer tok123");
  EXPECT_EQ(openai.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(openai.Get("Accept"), "text/event-stream");
  EXPECT_FALSE(openai.Has("x-api-key"));
  auto anth = HeadersOf(cfg, kProtocolAnthropicMessages);
  EXPECT_EQ(anth.Get("x-api-key"), "key-1");
  EXPECT_EQ(anth.Get("Authorization"), "Bearer tok123");
  EXPECT_EQ(anth.Get("anthropic-version"), "2023-06-01");

  Config key_only;
  // The scheme is recognised in any letter case and passed on unchanged, not doubled into "Bearer
  // BEARER abc".
  key_only.APIKey = "BEARER abc";
  EXPECT_EQ(HeadersOf(key_only, kProtocolOpenAIResponses).Get("Authorization"), "BEARER abc");
  key_only.APIKey = "abc";
  EXPECT_EQ(HeadersOf(key_only, kProtocolOpenAIResponses).Get("Authorization"), "Bearer abc");

  Config extra;
  // The configured version must beat the built-in one, and the entry with a blank name must be
  // dropped.
  extra.Headers = {{"anthropic-version", "2099-01-01"}, {"Authorization", "Custom x"}, {" ", "skipped"}, {"x-b", "2"}};
  auto kept = HeadersOf(extra, kProtocolAnthropicMessages);
  EXPECT_EQ(kept.Get("anthropic-version"), "2099-01-01");
  EXPECT_EQ(kept.Get("Authorization"), "Custom x");  // no credential configured
  EXPECT_EQ(kept.Get("X-B"), "2");
  // A configured authorization replaces the "Custom x" header, and its own scheme is kept because
  // it contains a space.
  extra.Authorization = "Token y z";
  EXPECT_EQ(HeadersOf(extra, kProtocolAnthropicMessages).Get("Authorization"), "Token y z");

  Config session;
  session.RequestID = " s-1 ";
  EXPECT_EQ(HeadersOf(session, kProtocolOpenAICompletions).Get("X-Molvek-Session-Id"), "proxy:s-1");
  session.RequestID = "proxy:s-2";
  EXPECT_EQ(HeadersOf(session, kProtocolOpenAICompletions).Get("X-Molvek-Session-Id"), "proxy:s-2");
  // A blank id must add no header at all, rather than a bare "proxy:".
  session.RequestID = "  ";
  EXPECT_FALSE(HeadersOf(session, kProtocolOpenAICompletions).Has("X-Molvek-Session-Id"));

  Config hosted;
  hosted.Hosted = true;
  auto h = HeadersOf(hosted, kProtocolAnthropicMessages);
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Accept"), "*/*");
  // Presence is checked apart from the value, since an empty result from Get alone might also mean
  // the header is absent.
  EXPECT_TRUE(h.Has("User-Agent"));
  EXPECT_EQ(h.Get("User-Agent"), "");
}

TEST(DriverTest, FinalizeToolCallBlock) {
  struct Case {
    std::string args;
    std::string type;
    std::string input;
  };
  // The rows run from blank through valid JSON that is no object and cut-off JSON to a real
  // object, whose keys come out sorted and without spaces.
  const std::vector<Case> cases = {
      {" \n ", "tool_use", "{}"},
      {"null", "malformed_tool_use", ""},
      {"[1]", "malformed_tool_use", ""},
      {" {\"a\":", "malformed_tool_use", ""},
      {" { \"b\" : 1, \"a\" : [ 2 ] } ", "tool_use", R"({"a":[2],"b":1})"},
  };
  for (const Case& c : cases) {
    ContentBlock b = finalizeToolCallBlock("id1", "tool", c.args);
    EXPECT_EQ(b.Type, c.type) << c.args;
    EXPECT_EQ(b.ID, "id1");
    EXPECT_EQ(b.Name, "tool");
    if (c.type == "tool_use") {
      EXPECT_EQ(b.Input.str(), c.input);
    } else {
      // Arguments is compared with the input including its outer blanks, since a malformed call
      // keeps the text as the model wrote it.
      EXPECT_EQ(b.Arguments, c.args);  // untrimmed
    }
  }
  // Empty text has its own canonical form, a schema for an object without properties, so
  // finalizeToolCallBlock cannot rely on it for blank arguments.
  EXPECT_EQ(CanonicalJSON("").str(), R"({"type":"object","properties":{}})");
}

TEST(DriverTest, StreamValidatesBeforeCalling) {
  // The constructor trims blanks around the default, and the accessor shows the trimmed form.
  auto driver = NewDriver({.DefaultBaseURL = "  https://h/v1  "});
  EXPECT_EQ(driver->default_base_url(), "https://h/v1");
  StreamRequest req;
  req.Config.Model = "  ";
  // A null callback is allowed, and the model name is checked before anything else.
  auto r = driver->Stream(base::Background(), req, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "missing provider.model");
  // With a model set and the default address in place, the protocol name is the only thing left to
  // fail.
  req.Config.Model = "m";
  req.Config.APIProtocol = "bogus";
  r = driver->Stream(base::Background(), req, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported provider api_protocol \"bogus\"");
}


TEST(DriverTest, UnparsableURLFailsWhenTheRequestIsBuilt) {
  // The error of building the request comes back as it is, not as a send failure, so a
  // headless run does not retry it.
  for (const char* protocol : {"anthropic_messages", "openai_completions", "openai_responses"}) {
    auto driver = NewDriver({});
    StreamRequest req;
    req.Config.Model = "m";
    req.Config.APIProtocol = protocol;
    // The bracket of the IPv6 host is never closed, so the address cannot be parsed.
    req.Config.BaseURL = "http://[::1";
    req.Config.Headless = true;
    auto r = driver->Stream(base::Background(), req, nullptr);
    ASSERT_FALSE(r) << protocol;
    // The slash after the host shows that the endpoint path had been added before parsing failed.
    EXPECT_TRUE(r.error().Message().starts_with("parse \"http://[::1/")) << protocol << ": " << r.error().Message();
    // A null here means the error is not a RequestError, the type this test uses to tell send
    // failures apart.
    EXPECT_EQ(base::As<RequestError>(r.error()), nullptr) << protocol;
  }
}

}  // namespace
}  // namespace molvek::provider
