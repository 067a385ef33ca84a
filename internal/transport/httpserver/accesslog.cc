#include "internal/transport/httpserver/accesslog.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/strings.h"

namespace molvek::transport::httpserver {
namespace {

// The record itself is the value, so that a request makes one node for it.
const base::ContextKey<reqInfo> kReqInfoKey;

bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool allZeros(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

}  // namespace

reqInfo* infoFrom(const base::Context& ctx) {
  // Made mutable by withInfo: the handlers fill it in.
  return const_cast<reqInfo*>(ctx.Value(kReqInfoKey));
}

base::Context withInfo(const base::Context& ctx, std::shared_ptr<reqInfo> info) {
  return base::WithValueImpl(ctx, &kReqInfoKey, std::move(info));
}

void statusRecorder::WriteHeader(int code) {
  if (status_ == 0) status_ = code;
  w_.WriteHeader(code);
}

base::Status statusRecorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  auto st = w_.Write(data);
  if (st) bytes_ += static_cast<std::int64_t>(data.size());
  return st;
}

struct statusRecorder::streamEnd {
  std::mutex mu;
  bool ended = false;
  std::int64_t bytes = 0;  // of the whole response once ended
  std::function<void(std::int64_t)> fn;

  // Whichever comes second, the end of the stream or fn, runs fn.
  void end(std::int64_t n) {
    std::function<void(std::int64_t)> run;
    {
      std::lock_guard lock(mu);
      ended = true;
      bytes = n;
      run = std::move(fn);
    }
    if (run) run(n);
  }
};

namespace {

// A stream that counts the bytes it gives the loop and reports them when it goes.
class countedStream final : public base::LoopStream {
 public:
  countedStream(std::shared_ptr<base::LoopStream> inner, std::shared_ptr<statusRecorder::streamEnd> end,
                std::int64_t before)
      : inner_(std::move(inner)), end_(std::move(end)), bytes_(before) {}
  ~countedStream() override {
    inner_.reset();  // its subscription goes before the line is written
    end_->end(bytes_);
  }
  void Attach(std::function<void()> wake) override { inner_->Attach(std::move(wake)); }
  Fill Pull(std::string& out, std::size_t budget, bool beat) override {
    const std::size_t had = out.size();
    const Fill fill = inner_->Pull(out, budget, beat);
    bytes_ += static_cast<std::int64_t>(out.size() - had);
    return fill;
  }

 private:
  std::shared_ptr<base::LoopStream> inner_;
  std::shared_ptr<statusRecorder::streamEnd> end_;
  std::int64_t bytes_;
};

}  // namespace

base::Status statusRecorder::StreamOnLoop(std::shared_ptr<base::LoopStream> stream, std::chrono::nanoseconds heartbeat) {
  if (status_ == 0) status_ = 200;
  auto end = std::make_shared<streamEnd>();
  auto st = w_.StreamOnLoop(std::make_shared<countedStream>(std::move(stream), end, bytes_), heartbeat);
  if (st) stream_ = std::move(end);
  return st;
}

bool statusRecorder::afterStream(std::function<void(std::int64_t bytes)> fn) {
  if (!stream_) return false;
  std::int64_t n = 0;
  {
    std::lock_guard lock(stream_->mu);
    if (!stream_->ended) {
      stream_->fn = std::move(fn);
      return true;
    }
    n = stream_->bytes;
  }
  fn(n);
  return true;
}

std::string_view newRequestID(requestIDBuf& buf) {
  // Random bytes are drawn for many ids at a time: one draw costs as much as a request, and
  // 128 ids take 1 KiB a thread that answers requests.
  constexpr std::size_t kIDBytes = std::tuple_size_v<requestIDBuf> / 2;
  thread_local std::string pool;
  thread_local std::size_t used = 0;
  if (used + kIDBytes > pool.size()) {
    if (auto bytes = base::RandomBytes(kIDBytes * 128)) {
      pool = std::move(*bytes);
      used = 0;
    }
  }
  if (used + kIDBytes <= pool.size()) {
    base::HexLowerInto(buf.data(), std::string_view(pool).substr(used, kIDBytes));
    used += kIDBytes;
    return {buf.data(), buf.size()};
  }
  const std::string made = base::NewID("r", 16).substr(2);
  const std::size_t n = std::min(made.size(), buf.size());
  std::copy_n(made.data(), n, buf.data());
  return {buf.data(), n};
}

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::optional<traceContext> parseTraceparent(std::string_view text) {
  text = base::TrimSpace(text);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; parts.size() < 4;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 4) return std::nullopt;
  if (parts[0].size() != 2 || parts[0] == "ff" || parts[1].size() != 32 || parts[2].size() != 16 ||
      parts[3].size() != 2) {
    return std::nullopt;
  }
  for (auto p : parts) {
    if (!lowerHex(p)) return std::nullopt;
  }
  if (allZeros(parts[1]) || allZeros(parts[2])) return std::nullopt;
  return traceContext{std::string(parts[1]), std::string(parts[2])};
}

}  // namespace molvek::transport::httpserver
