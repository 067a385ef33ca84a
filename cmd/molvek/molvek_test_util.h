// The molvek program as a child process, for the tests of its front ends.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/http_common.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/json_writer.h"
#include "internal/base/process.h"
#include "internal/testutil/fake_anthropic.h"
#include "internal/testutil/temp_dir.h"

namespace molvek::cli {

// The next line of what read delivers (a count of bytes, 0 at the end) without its line break;
// "<eof>" at the end. buf keeps what came after the line.
template <class ReadFn>
std::string NextLineFrom(std::string& buf, ReadFn read) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    char chunk[8192];
    const std::size_t n = read(std::span<char>(chunk));
    if (n == 0) return "<eof>";
    buf.append(chunk, n);
  }
}

class Child {
 public:
  // wrapper: a command line that the program's own is appended to and that runs it.
  Child(std::vector<std::string> args, std::vector<std::string> env = {}, bool pipe_stdin = true,
        std::vector<std::string> wrapper = {}) {
    base::SpawnOptions o;
    o.argv = std::move(wrapper);
    o.argv.push_back(MOLVEK_BINARY);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = {"HOME=" + home_.Path(),    "MOLVEK_LOG_FILE=off",   "QUENLO_MODE=",       "QUENLO_DATA_DIR=",
                   "MOLVEK_LOCK_FILE=",       "MOLVEK_HTTP_ADDR=",     "MOLVEK_HTTP_TOKEN=", "MOLVEK_HTTP_TOKENS=",
                   "MOLVEK_HTTP_TOKEN_FILE=", "MOLVEK_HTTP_FALLBACK=", "MOLVEK_WATCH_STDIN="};
    o.extra_env.insert(o.extra_env.end(), env.begin(), env.end());
    o.std_in = pipe_stdin ? base::Stdio::Pipe() : base::Stdio::Null();
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Pipe();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    proc_.emplace(std::move(*p));
  }
  void Send(std::string_view line) { ASSERT_TRUE(proc_->Stdin()->Write(base::Background(), std::string(line) + "\n")); }
  void CloseStdin() { proc_->Stdin()->Close(); }
  std::string Next() { return NextLine(*proc_->Stdout(), buf_); }
  // The next line, or "<eof>" once ctx ends first: a bound on a whole exchange, so a reply that
  // never comes fails the test instead of holding it.
  std::string Next(const base::Context& ctx) { return NextLine(*proc_->Stdout(), buf_, ctx); }
  // The next line of standard error, "<eof>" at its end.
  std::string NextErr() { return NextLine(*proc_->Stderr(), err_); }
  std::string Stderr() { return err_ + *proc_->Stderr()->ReadAll(base::Background(), 1 << 20); }
  std::string Stdout() { return buf_ + *proc_->Stdout()->ReadAll(base::Background(), 1 << 20); }
  bool Signal(int sig) { return proc_->Signal(sig).has_value(); }
  int Pid() const { return proc_->Pid(); }
  // To its whole process group, as a shell's job control or a supervisor sends it.
  bool SignalGroup(int sig) { return proc_->SignalGroup(sig).has_value(); }
  base::ExitStatus Wait() { return *proc_->Wait(base::Background()); }

 private:
  template <class Pipe>
  static std::string NextLine(Pipe& pipe, std::string& buf, const base::Context& ctx = base::Background()) {
    return NextLineFrom(buf, [&](std::span<char> chunk) -> std::size_t {
      auto n = pipe.Read(ctx, chunk);
      return n ? *n : 0;
    });
  }
  testutil::TempDir home_;
  std::optional<base::Process> proc_;
  std::string buf_;
  std::string err_;
};

// Reads a started `molvek auth login` up to its paste prompt; the state and the loopback
// callback address it shows ("" and a bad address when it ended first).
inline std::pair<std::string, std::string> LoginPrompt(Child& login) {
  std::string seen;
  // The paste prompt has no line break; the tip line just before it has.
  while (seen.find("ssh -L ") == std::string::npos) {
    const std::string line = login.NextErr();
    if (line == "<eof>") break;
    seen += line + "\n";
  }
  const auto s = seen.find("state=");
  const std::string state = s == std::string::npos ? "" : seen.substr(s + 6, 43);
  const auto p = seen.find("ssh -L ");
  const std::string port = p == std::string::npos ? "" : seen.substr(p + 7, seen.find(':', p) - p - 7);
  return {state, "http://127.0.0.1:" + port};
}

// Signs the account of data_dir in to the gateway at gateway_url through a real `molvek auth
// login`, pasting the callback of the gateway's "good-code"; env must carry the vault key the
// later children use.
inline void SignInThroughCLI(const std::string& data_dir, const std::string& gateway_url,
                             const std::vector<std::string>& env) {
  Child login({"--data-dir", data_dir, "auth", "login", "--base-url", gateway_url, "--no-tenant-prompt"}, env);
  const auto [state, callback] = LoginPrompt(login);
  ASSERT_EQ(state.size(), 43u);
  login.Send(callback + "/auth/callback?code=good-code&state=" + state + "&baseUrl=" + base::QueryEscape(gateway_url));
  login.CloseStdin();
  ASSERT_EQ(login.Wait().code, 0) << login.Stderr();
}

// Runs tmux on its own server socket with a home of its own and no configuration; its output
// (standard error included). A failing command fails the test.
inline std::string RunTmux(const std::string& socket, const std::string& home, const std::vector<std::string>& args) {
  base::SpawnOptions o;
  o.argv = {"tmux", "-L", socket, "-f", "/dev/null"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = {"TMUX=", "HOME=" + home, "TERM=xterm"};
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::SameAsStdout();
  auto p = base::Spawn(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  if (!p) return "";
  auto out = p->Stdout()->ReadAll(base::Background(), 1 << 20);
  auto st = p->Wait(base::Background());
  EXPECT_TRUE(st && st->Success()) << ::testing::PrintToString(args) << ": " << out.value_or("");
  return out.value_or("");
}

inline boost::json::object Obj(std::string_view line) {
  auto v = base::ParseJSON(line);
  EXPECT_TRUE(v && v->is_object()) << line;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

inline std::string Str(const boost::json::value* v) { return v && v->is_string() ? std::string(v->as_string()) : ""; }

inline std::string AgentRunLine(std::string_view id, const testutil::FakeAnthropic& api, std::string_view session_id,
                                std::string_view message, std::string_view extra = {}) {
  return base::Sprintf(
      R"({"id":%s,"method":"agent.run","params":{"session_id":%s,"message":%s,%s"provider":{"base_url":%s,"api_key":"test-key","model":"claude-test-1","api_protocol":"anthropic_messages"}}})",
      base::QuoteJSON(id), base::QuoteJSON(session_id), base::QuoteJSON(message), extra,
      base::QuoteJSON(api.BaseURL()));
}

// A model turn that calls one tool, and one that ends the run with "done".
inline testutil::FakeReply ToolCallReply(std::string_view id, std::string_view name, std::string_view input) {
  return testutil::AnthropicToolCallReply(id, name, input);
}

// Reads until the response of `id`, allowing every permission question on the way; the
// number of questions asked.
inline int AllowPermissionsUntil(Child& c, std::string_view id, std::string& response) {
  int asked = 0;
  for (std::string line = c.Next(); line != "<eof>"; line = c.Next()) {
    auto o = Obj(line);
    if (Str(o.if_contains("event")) == "permission_request") {
      ++asked;
      c.Send(base::Sprintf(R"({"id":"p%d","method":"permission.respond","params":{"request_id":%s,"decision":"allow","scope":"once"}})",
                           asked, base::QuoteJSON(Str(o.at("data").as_object().if_contains("request_id")))));
      continue;
    }
    if (Str(o.if_contains("id")) == id && !o.contains("event")) {
      response = line;
      return asked;
    }
  }
  return asked;
}

// Every line up to the answer of `id` (or up to the first line holding stop_at), answering each
// permission question on the way: allowed, unless the question holds deny_at. What was read
// so far once ctx ends first.
inline std::string RunLines(Child& c, std::string_view id, const base::Context& ctx = base::Background(),
                              std::string_view stop_at = {}, std::string_view deny_at = {}) {
  std::string lines;
  int asked = 0;
  for (std::string line = c.Next(ctx); line != "<eof>"; line = c.Next(ctx)) {
    lines += line + "\n";
    auto o = Obj(line);
    if (Str(o.if_contains("event")) == "permission_request") {
      ++asked;
      const bool deny = !deny_at.empty() && line.find(deny_at) != std::string::npos;
      c.Send(base::Sprintf(R"({"id":"p%d","method":"permission.respond","params":{"request_id":%s,"decision":"%s","scope":"once"}})",
                           asked, base::QuoteJSON(Str(o.at("data").as_object().if_contains("request_id"))),
                           deny ? "deny" : "allow"));
    }
    if (!stop_at.empty() && line.find(stop_at) != std::string::npos) break;
    if (Str(o.if_contains("id")) == id && !o.contains("event")) break;
  }
  return lines;
}

// The tool result the model was given for a call, as it travelled in the next model request.
inline std::string ToolResultOf(const testutil::CapturedRequest& req, std::string_view tool_use_id) {
  auto body = Obj(req.body);
  for (const auto& m : body.at("messages").as_array()) {
    const auto& content = m.at("content");
    if (!content.is_array()) continue;
    for (const auto& block : content.as_array()) {
      const auto& b = block.as_object();
      if (Str(b.if_contains("type")) == "tool_result" && Str(b.if_contains("tool_use_id")) == tool_use_id) {
        return *base::ToJSON(b.at("content"));
      }
    }
  }
  return "";
}

inline testutil::FakeReply DoneReply() {
  return testutil::AnthropicStream().MessageStart().Text(0, {"done"}).MessageDelta("end_turn", 4).MessageStop().Reply();
}

}  // namespace molvek::cli
