// A serve-http child with a fixed bearer token, as the tests of its routes drive it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/base/process.h"
#include "internal/base/json_writer.h"
// After json_writer.h, whose QuoteJSON it uses.
#include "cmd/molvek/molvek_test_util.h"

namespace molvek::cli {

inline constexpr std::string_view kServedToken = "tok";

// `global` options go before the command, `extra` after it, `env` is added to the child's
// environment; url is the base URL once the child listens.
struct ServedHTTP {
  explicit ServedHTTP(const testutil::TempDir& data, std::vector<std::string> extra = {},
                      std::vector<std::string> global = {}, std::vector<std::string> env = {})
      : child(Args(data, std::move(extra), std::move(global)), std::move(env)) {
    for (;;) {
      const std::string line = child.NextErr();
      if (line == "<eof>") {
        ADD_FAILURE() << "serve-http did not start";
        return;
      }
      if (line.starts_with("QUENLO_HTTP_LISTENING ")) {
        url = line.substr(std::string_view("QUENLO_HTTP_LISTENING ").size());
        return;
      }
    }
  }
  // A server started with "--disable-auth" among `extra` takes no token, as any local process
  // may call it.
  static std::vector<std::string> Args(const testutil::TempDir& data, std::vector<std::string> extra,
                                       std::vector<std::string> args) {
    const bool open = std::find(extra.begin(), extra.end(), "--disable-auth") != extra.end();
    for (std::string a : {std::string("--data-dir"), data.Path(), std::string("serve-http")}) args.push_back(std::move(a));
    if (!open) {
      args.push_back("--token");
      args.emplace_back(kServedToken);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  base::HttpRequest Request(std::string method, std::string_view path, std::string body = {},
                            std::string_view token = kServedToken) const {
    base::HttpRequest req(std::move(method), url + std::string(path), std::move(body));
    req.headers.Set("Authorization", "Bearer " + std::string(token));
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    return req;
  }
  base::HttpResponse Call(std::string method, std::string_view path, std::string body = {},
                          std::string_view token = kServedToken) const {
    auto res =
        base::SharedHttpClient().Do(base::Background(), Request(std::move(method), path, std::move(body), token));
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().Message());
    return res ? std::move(*res) : base::HttpResponse{};
  }
  std::unique_ptr<base::HttpStream> Open(std::string method, std::string_view path, std::string body = {},
                                         std::string_view token = kServedToken) const {
    auto res =
        base::SharedHttpClient().Open(base::Background(), Request(std::move(method), path, std::move(body), token));
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().Message());
    return res ? std::move(*res) : nullptr;
  }
  Child child;
  std::string url;
};

// The stream of one request line through curl on /rpc/stream of a serve-http child.
struct CurlStream {
  CurlStream(const std::string& curl, const ServedHTTP& s, const std::string& line) {
    base::SpawnOptions o;
    o.argv = {curl, "-sN", "--data-binary", "@-", "-H", "Authorization: Bearer " + std::string(kServedToken), "-H",
              "Content-Type: application/json", s.url + "/rpc/stream"};
    o.std_in = base::Stdio::Pipe();
    o.std_out = base::Stdio::Pipe();
    o.std_err = base::Stdio::Null();
    auto p = base::Spawn(o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    proc.emplace(std::move(*p));
    EXPECT_TRUE(proc->Stdin()->Write(base::Background(), line));
    proc->Stdin()->Close();
  }
  // The next line; "<eof>" at the end.
  std::string next() {
    return NextLineFrom(buf, [&](std::span<char> chunk) -> std::size_t {
      auto n = proc->Stdout()->Read(base::Background(), chunk);
      return n ? *n : 0;
    });
  }
  // The next line holding needle; "<eof>" at the end.
  std::string until(std::string_view needle) {
    for (;;) {
      std::string line = next();
      if (line == "<eof>" || line.find(needle) != std::string::npos) return line;
    }
  }
  std::string rest() { return buf + proc->Stdout()->ReadAll(base::Background(), 1 << 20).value_or(""); }
  std::optional<base::Process> proc;
  std::string buf;
};

// Reads the stream until its text holds needle; false when it ended first.
// promtool, where it is installed, accepts the metrics text without a word.
inline void ExpectPromtoolAccepts(const std::string& metrics) {
  auto promtool = base::LookPath("promtool");
  if (!promtool) return;
  base::SpawnOptions so;
  so.argv = {*promtool, "check", "metrics"};
  auto res = base::RunCommand(base::Background(), so, 1 << 20, metrics);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(res->status.Success()) << res->out << res->err;
  EXPECT_EQ(res->out + res->err, "");
}

inline bool ReadUntil(base::HttpStream& s, std::string& got, std::string_view needle) {
  while (got.find(needle) == std::string::npos) {
    auto more = s.ReadChunk(got);
    if (!more || !*more) return false;
  }
  return true;
}

}  // namespace molvek::cli
