// A stdio front end served on a thread over two pipes, with the benchmark as the host on the
// other ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/process.h"
#include "internal/engine/engine.h"
#include "internal/transport/stdio/server.h"

namespace molvek::bench {

class StdioLoop {
 public:
  explicit StdioLoop(engine::Options options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    to_ = std::make_unique<base::PipeWriter>(in[1]);
    from_ = std::make_unique<base::PipeReader>(out[0]);
    srv_in_ = in[0];
    srv_out_ = out[1];
    eng_ = engine::New(std::move(options));
    thread_ = std::jthread([this] {
      (void)transport::stdio::Serve(base::Background(), {.Engine = eng_.get(), .Stdin = srv_in_, .Stdout = srv_out_});
    });
  }
  ~StdioLoop() {
    to_->Close();
    thread_.join();
    ::close(srv_in_);
    ::close(srv_out_);
  }
  StdioLoop(const StdioLoop&) = delete;
  StdioLoop& operator=(const StdioLoop&) = delete;

  void Send(std::string_view data) { (void)to_->Write(base::Background(), data); }
  // Reads until n complete lines have come.
  void ReadLines(int n) {
    while (n > 0) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        --n;
        continue;
      }
      Fill();
    }
  }
  // Reads lines until the one that starts with prefix (then Last()); the count of lines before it.
  int ReadUntil(std::string_view prefix) {
    int lines = 0;
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) {
        buf_.erase(0, start);
        start = 0;
        Fill();
        continue;
      }
      const bool found = std::string_view(buf_).substr(start, nl - start).starts_with(prefix);
      if (found) last_ = buf_.substr(start, nl - start);
      start = nl + 1;
      if (found) {
        buf_.erase(0, start);
        return lines;
      }
      ++lines;
    }
  }

  const std::string& Last() const { return last_; }

 private:
  void Fill() {
    char chunk[65536];
    auto got = from_->Read(base::Background(), chunk);
    if (!got || *got == 0) std::abort();
    buf_.append(chunk, *got);
  }

  std::unique_ptr<engine::Engine> eng_;
  std::unique_ptr<base::PipeWriter> to_;
  std::unique_ptr<base::PipeReader> from_;
  int srv_in_ = -1, srv_out_ = -1;
  std::string buf_;
  std::string last_;
  std::jthread thread_;
};

}  // namespace molvek::bench
