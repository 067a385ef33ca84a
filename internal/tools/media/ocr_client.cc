#include "internal/tools/media/ocr_client.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "internal/base/launch.h"
#include "internal/base/chan.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"
#include "internal/base/path.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/tools/files/grep_tool.h"
#include "internal/tools/media/ocr_engine.h"
#include "internal/tools/media/ocr_page_channel.h"

namespace molvek::tools {
namespace {

constexpr std::string_view kWorkerName = "molvek-ocr-worker";
constexpr std::size_t kLineBufferStart = 65536;
constexpr std::size_t kLineBufferMax = 67108864;
// The worker reports the same version; the status record shows it before any worker answers.
constexpr std::string_view kInitialMNNVersion = ocr_engine::kInferenceVersion;
// Longer time-outs are waited as this long; the texts keep the number asked for.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 100);

// Lines from a pipe: a line feed ends one, one carriage return before it is dropped, and a last
// line without a line feed still counts. The buffer grows from 64 KiB up to 64 MiB; a longer
// line is an error.
class LineReader {
 public:
  explicit LineReader(base::PipeReader* pipe) : pipe_(pipe) { buf_.reserve(kLineBufferStart); }

  // The next line; nullopt at the end of the output.
  base::Result<std::optional<std::string>> Next(const base::Context& ctx) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::size_t end = nl;
        if (end > start_ && buf_[end - 1] == '\r') --end;
        std::string line = buf_.substr(start_, end - start_);
        start_ = scanned_ = nl + 1;
        return line;
      }
      scanned_ = buf_.size();
      if (eof_) {
        if (start_ == buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(start_);
        if (line.ends_with('\r')) line.pop_back();
        start_ = scanned_ = buf_.size();
        return line;
      }
      if (buf_.size() - start_ >= kLineBufferMax) {
        return base::Unexpected(base::Sprintf("a line of the OCR worker's answer is longer than %d MiB",
                                              static_cast<int>(kLineBufferMax >> 20)));
      }
      // Drop what was handed out before reading more, so the buffer holds one pending line.
      if (start_ > 0) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      char chunk[kLineBufferStart];
      const std::size_t want = std::min(sizeof chunk, kLineBufferMax - buf_.size());
      MOLVEK_ASSIGN_OR_RETURN(std::size_t n, pipe_->Read(ctx, std::span<char>(chunk, want)));
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, n);
      }
    }
  }

 private:
  base::PipeReader* pipe_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool eof_ = false;
};

// What a worker last wrote to its standard error, kept to tell why it ended (a library the
// loader could not find, a crash) and passed on to ours as it comes.
class StderrTail {
 public:
  static constexpr std::size_t kKept = 2048;

  explicit StderrTail(base::PipeReader* pipe) {
    if (pipe == nullptr) return;
    // Without a thread to read it the tail stays empty; the request goes on all the same.
    try {
      reader_ = std::jthread([this, pipe] { Drain(pipe); });
    } catch (const std::system_error&) {
      ended_ = true;
    }
  }
  ~StderrTail() = default;  // the thread ends with the pipe, which ends with the process

  // The last line or lines written, trimmed, once the stream has ended or a moment has passed.
  std::string Tail() {
    std::unique_lock lock(mu_);
    ended_cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return ended_ || !reader_.joinable(); });
    std::string_view t = tail_;
    if (t.size() > kKept) t.remove_prefix(t.size() - kKept);
    return std::string(base::TrimSpace(t));
  }

 private:
  void Drain(base::PipeReader* pipe) {
    char chunk[4096];
    for (;;) {
      auto n = pipe->Read(base::Background(), std::span<char>(chunk, sizeof chunk));
      if (!n || *n == 0) break;
      // The worker's own lines reach standard error as they did when it held it: the worker
      // logs as a process of its own, and a stream that cannot take them loses only those.
      (void)!::write(STDERR_FILENO, chunk, *n);
      std::lock_guard lock(mu_);
      tail_.append(chunk, *n);
      if (tail_.size() > 2 * kKept) tail_.erase(0, tail_.size() - kKept);
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    ended_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable ended_cv_;
  std::string tail_;
  bool ended_ = false;
  std::jthread reader_;
};

// One running worker process.
class OCRWorker {
 public:
  OCRWorker(base::Process proc, base::File pages, std::vector<std::string> hidden)
      : proc_(std::move(proc)),
        pages_(std::move(pages)),
        lines_(proc_.Stdout()),
        stderr_(proc_.Stderr()),
        hidden_(std::move(hidden)) {}
  OCRWorker(const OCRWorker&) = delete;
  OCRWorker& operator=(const OCRWorker&) = delete;
  // Its standard error's reader ends with the process.
  ~OCRWorker() {
    if (!Exited()) Kill();
  }

  // A folder entered the model's reach since it started: it would see it, so it is started again.
  bool ViewOutdated() const { return base::HostViewOutdated(hidden_); }

  // The process has ended (or can no longer be waited for).
  bool Exited() {
    auto st = proc_.TryWait();
    return !st || st->has_value();
  }

  // SIGKILL, then wait for the end; the process may have ended already.
  void Kill() {
    (void)proc_.Signal(SIGKILL);
    (void)proc_.Wait(base::Background());
  }

  // Hands the worker page, tagged with request n, ahead of the request that reads it.
  base::Status HandPage(int page, std::uint64_t n) {
    char tag[sizeof n];
    std::memcpy(tag, &n, sizeof n);
    ocr_pages::FdMessage m(tag, sizeof tag);
    m.Carry(page);
    while (::sendmsg(pages_.Fd(), &m.msg, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Sprintf("failed to hand the page to the OCR worker: %s", std::strerror(errno)));
    }
    return base::OkStatus();
  }

  // Writes one request line and reads lines until the reply with id n.
  base::Result<JSONValue> Send(const base::Context& ctx, const JSONMap& request, std::uint64_t n) {
    auto line = base::ToJSON(request, base::JsonWriteOptions{.escape_html = false, .sort_keys = true});
    if (!line) return base::Unexpected(base::Sprintf("failed to serialize OCR worker request: %v", line.error()));
    line->push_back('\n');
    if (auto st = proc_.Stdin()->Write(ctx, *line); !st) {
      if (ctx.Cancelled()) return base::Unexpected(st.error());
      return base::Unexpected(base::Sprintf("failed to write OCR worker request: %v", st.error()));
    }
    const std::string want_id = std::to_string(n);
    for (;;) {
      auto next = lines_.Next(ctx);
      if (!next) {
        if (ctx.Cancelled()) return base::Unexpected(next.error());
        return base::Unexpected(base::Sprintf("failed to read OCR worker response: %v", next.error()));
      }
      if (!next->has_value()) {
        const std::string why = stderr_.Tail();
        if (why.empty()) return base::Unexpected("OCR worker exited before returning a response");
        return base::Unexpected(base::Sprintf("OCR worker exited before returning a response: %s", why));
      }
      const std::string& text = **next;
      const std::size_t at = text.find(kOCRReplyMarker);
      if (at == std::string::npos) continue;

      // One value right after the marker; whatever follows it on the line is ignored.
      base::JsonReader reader(std::string_view(text).substr(at + kOCRReplyMarker.size()));
      base::JsonDecoder decoder(reader);
      JSONValue reply;
      if (!base::JsonCodec<JSONValue>::Read(decoder, reply)) continue;
      JSONMap* obj = reply.AsMap();
      if (obj == nullptr) continue;
      auto id = obj->find("id");
      if (id == obj->end() || id->second.AsNumberText() == nullptr || id->second.AsNumberText()->text != want_id) {
        continue;
      }
      if (auto err = obj->find("error"); err != obj->end() && err->second.IsString()) {
        return base::Unexpected(*err->second.AsString());
      }
      if (auto result = obj->find("result"); result != obj->end()) return std::move(result->second);
      return base::Unexpected("OCR worker response is missing result");
    }
  }

 private:
  base::Process proc_;
  base::File pages_;
  LineReader lines_;
  StderrTail stderr_;
  std::vector<std::string> hidden_;  // what it was started without
};

// The process-wide client. It is never destroyed: the worker outlives every caller and ends
// when the program's end closes its input.
struct OCRClient {
  // The action gate: a token in the queue means an action holds it.
  base::Chan<char> gate{1};

  std::mutex worker_mu;  // the current worker, and every start, send and kill of it
  std::unique_ptr<OCRWorker> worker;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> loaded{false};

  // The engine facts the worker reported; read by the status record at any time.
  std::mutex facts_mu;
  std::string mnn_version{kInitialMNNVersion};
  std::string model_type;
  std::string models_path;
  std::uint64_t model_bytes = 0;

  std::mutex bin_dir_mu;
  std::function<std::string()> bin_dir;

  void ClearFacts() {
    std::lock_guard lock(facts_mu);
    model_type.clear();
    models_path.clear();
    model_bytes = 0;
  }

  std::string BinDir() {
    std::function<std::string()> f;
    {
      std::lock_guard lock(bin_dir_mu);
      f = bin_dir;
    }
    return f ? f() : ExecutableDir();
  }
};

OCRClient& Client() {
  static OCRClient* client = new OCRClient;
  return *client;
}

// A non-negative whole number of bytes, from the worker's literal text or a native number.
std::optional<std::uint64_t> ModelBytes(const JSONValue& v) {
  const auto& s = v.storage();
  if (const auto* n = std::get_if<JSONNumber>(&s)) {
    std::int64_t out = 0;
    const char* end = n->text.data() + n->text.size();
    auto [p, ec] = std::from_chars(n->text.data(), end, out);
    if (ec != std::errc() || p != end || out < 0) return std::nullopt;
    return static_cast<std::uint64_t>(out);
  }
  if (const auto* i = std::get_if<std::int64_t>(&s)) {
    if (*i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&s)) return *u;
  if (const auto* d = std::get_if<double>(&s)) {
    if (*d < 0 || std::floor(*d) != *d || *d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

const std::string* NonEmptyString(const JSONMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  const std::string* s = it->second.AsString();
  return s != nullptr && !s->empty() ? s : nullptr;
}

// Keeps what a successful result says about the engine; missing or empty members change nothing.
void RememberOCRWorkerMeta(OCRClient& c, const JSONMap& result) {
  std::lock_guard lock(c.facts_mu);
  if (const std::string* s = NonEmptyString(result, "mnnVersion")) c.mnn_version = *s;
  if (const std::string* s = NonEmptyString(result, "modelType")) c.model_type = *s;
  if (const std::string* s = NonEmptyString(result, "modelsPath")) c.models_path = *s;
  if (auto it = result.find("modelBytes"); it != result.end()) {
    if (auto n = ModelBytes(it->second)) c.model_bytes = *n;
  }
}

base::Result<std::unique_ptr<OCRWorker>> StartOCRWorker() {
  MOLVEK_ASSIGN_OR_RETURN(std::string exe, OCRWorkerExecutable());
  base::SpawnOptions o;
  o.argv = {exe, "ocr-worker"};
  o.program = exe;
  o.std_in = base::Stdio::Pipe();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  o.new_process_group = false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Unexpected(base::Sprintf("failed to start OCR worker %s: %s", exe, std::strerror(errno)));
  }
  base::File pages(pair[0], "ocr-pages");
  const base::File theirs(pair[1], "ocr-pages");
  // The worker runs without the model's reach: a page there is handed over, never named for it
  // to open. Its end becomes the worker's descriptor 3 (ocr_pages::kPageChannelFd).
  static_assert(ocr_pages::kPageChannelFd == 3, "the first descriptor passed is the child's 3");
  o.pass_fds = {theirs.Fd()};
  auto program = base::Program::Named(o);
  if (!program) return base::Unexpected(base::Sprintf("failed to start OCR worker %s: %s", exe, LegacyIOError(program.error())));
  // molvek itself, as its OCR worker.
  auto launched = base::Launch(*program, base::Place::Host(base::HostReason::kOwnProgram), std::move(o));
  if (!launched) {
    return base::Unexpected(base::Sprintf("failed to start OCR worker %s: %s", exe, LegacyIOError(launched.error())));
  }
  base::Process* proc = &launched->process;
  if (proc->Stdin() == nullptr) return base::Unexpected("OCR worker stdin is unavailable");
  if (proc->Stdout() == nullptr) return base::Unexpected("OCR worker stdout is unavailable");
  return std::make_unique<OCRWorker>(std::move(*proc), std::move(pages), std::move(launched->hidden));
}

// One request under the worker lock; a new worker is started when there is none or it ended.
base::Result<JSONValue> OCRWorkerRequest(OCRClient& c, const base::Context& ctx, JSONMap request, int page) {
  const std::uint64_t n = c.next_id.fetch_add(1);
  request["id"] = n;
  if (page >= 0) request["descriptor"] = true;
  std::lock_guard lock(c.worker_mu);
  if (c.worker == nullptr || c.worker->Exited() || c.worker->ViewOutdated()) {
    if (c.worker != nullptr) {
      c.worker->Kill();
      c.worker.reset();
    }
    c.loaded = false;
    c.ClearFacts();
    MOLVEK_ASSIGN_OR_RETURN(c.worker, StartOCRWorker());
  }
  base::Result<JSONValue> result = base::Unexpected(std::string());
  if (auto handed = page >= 0 ? c.worker->HandPage(page, n) : base::OkStatus(); !handed) {
    result = base::Unexpected(handed.error());
  } else {
    result = c.worker->Send(ctx, request, n);
  }
  if (!result) {
    c.loaded = false;
    c.ClearFacts();
    c.worker->Kill();
    c.worker.reset();
    return result;
  }
  c.loaded = true;
  if (const JSONMap* obj = result->AsMap()) RememberOCRWorkerMeta(c, *obj);
  return result;
}

}  // namespace

base::Result<std::string> OCRWorkerExecutable() {
  if (const char* env = std::getenv(std::string(kOCRWorkerEnv).c_str()); env != nullptr && *env != '\0') {
    if (auto fi = base::Stat(env); fi && !fi->IsDir()) return std::string(env);
    return base::Unexpected(
        base::Sprintf("failed to locate OCR worker binary: MOLVEK_OCR_WORKER_EXE does not point to a file: %s", env));
  }
  if (const std::string dir = Client().BinDir(); !dir.empty()) {
    const std::string p = base::Join(dir, kWorkerName);
    if (auto fi = base::Stat(p); fi && !fi->IsDir()) return p;
  }
  return base::Unexpected(
      "failed to locate OCR worker binary: molvek-ocr-worker is not bundled next to the runtime (set "
      "MOLVEK_OCR_WORKER_EXE to override)");
}

bool OCRWorkerAvailable() { return OCRWorkerExecutable().has_value(); }

base::Result<JSONValue> RunOCRWorker(const base::Context& ctx, JSONMap request, std::chrono::seconds timeout,
                                     std::string_view label, const base::Clock& clock, int page) {
  OCRClient& c = Client();
  auto derived = base::WithCancel(ctx);
  const base::Context action_ctx = derived.first;
  const base::CancelFunc cancel = derived.second;
  std::atomic<bool> timed_out{false};
  // The timer bounds the wait for the gate and the request together.
  std::jthread timer([&clock, &timed_out, actx = action_ctx, cancel, timeout] {
    const auto wait = timeout > kLongestWait ? std::chrono::nanoseconds(kLongestWait)
                                             : std::chrono::nanoseconds(std::max(timeout, std::chrono::seconds(0)));
    if (clock.Sleep(actx, wait)) {
      timed_out = true;
      cancel(base::Error("timed out"));
    }
  });
  auto stop_timer = [&] {
    cancel();
    timer.join();
  };
  auto interrupted = [&] {
    if (timed_out) return base::Error(base::Sprintf("%s timed out after %d seconds", label, timeout.count()));
    return base::Error(base::Sprintf("%s cancelled", label));
  };

  if (!c.gate.Send(action_ctx, 1)) {
    stop_timer();
    return base::Unexpected(interrupted());
  }
  if (action_ctx.Cancelled()) {  // the gate was free, but the action ended already
    (void)c.gate.TryRecv();
    stop_timer();
    return base::Unexpected(interrupted());
  }
  // The request runs under action_ctx: a time-out or cancellation ends its write or read at
  // once, after which the request kills and forgets the worker. The gate stays held until then,
  // so no other request is written while an interrupted one is still running.
  auto result = OCRWorkerRequest(c, action_ctx, std::move(request), page);
  if (!result && action_ctx.Cancelled()) {
    c.loaded = false;
    c.ClearFacts();
    result = base::Unexpected(interrupted());
  }
  (void)c.gate.TryRecv();
  stop_timer();
  return result;
}

JSONMap OCRStatus() {
  OCRClient& c = Client();
  auto exe = OCRWorkerExecutable();
  const bool installed = exe.has_value();
  JSONMap out{
      {"installed", installed},
      {"ready", installed},
      {"modelsReady", installed},
      {"loaded", installed && c.loaded.load()},
      {"missingModels", JSONList{}},
      {"ownerId", "molvek-ocr"},
      {"engine", std::string(ocr_engine::kName)},
      {"runtime", std::string(ocr_engine::kRuntime)},
      {"ocrRsVersion", std::string(ocr_engine::kPipelineVersion)},
      {"ocrVersion", std::string(ocr_engine::kOcrVersion)},
      {"error", installed ? JSONValue(nullptr) : JSONValue(exe.error().Message())},
  };
  std::lock_guard lock(c.facts_mu);
  out["mnnVersion"] = c.mnn_version;
  if (!c.model_type.empty()) out["modelType"] = c.model_type;
  if (!c.models_path.empty()) out["modelsPath"] = c.models_path;
  if (c.model_bytes != 0) out["modelBytes"] = c.model_bytes;
  return out;
}

void SetOCRBinDirForTest(std::function<std::string()> bin_dir) {
  OCRClient& c = Client();
  std::lock_guard lock(c.bin_dir_mu);
  c.bin_dir = std::move(bin_dir);
}

void ResetOCRWorkerClientForTest() {
  OCRClient& c = Client();
  {
    std::lock_guard lock(c.worker_mu);
    if (c.worker != nullptr) {
      c.worker->Kill();
      c.worker.reset();
    }
  }
  c.next_id = 1;
  c.loaded = false;
  c.ClearFacts();
  std::lock_guard lock(c.facts_mu);
  c.mnn_version = std::string(kInitialMNNVersion);
}

}  // namespace molvek::tools
