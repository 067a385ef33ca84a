#include "internal/transport/stdio/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/base/chan.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/protocol/envelope.h"

namespace molvek::transport::stdio {
namespace {

base::Error ErrnoError(std::string_view op, int err) {
  return base::Error(base::Sprintf("%s: %s", op, std::strerror(err)));
}

// Waits until fd is ready for `events` or the wake descriptor becomes readable; false on wake.
bool WaitReady(int fd, short events, int wake_fd) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(fds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the read or write report the problem
    if (n == 2 && fds[1].revents != 0) return false;
    return true;
  }
}

// One item of the read queue: a whole line, a line that was too long, or the end of input.
struct ReadItem {
  std::string line;
  bool too_long = false;
  bool end = false;
};

// The request's sink: its events carry the request's id.
class Sink final : public engine::StreamSink, public engine::AfterResponseSink {
 public:
  Sink(std::optional<std::string> id, LineWriter& writer) : id_(std::move(id)), writer_(writer), lines_(id_) {}

  base::Status SendEvent(std::string_view event, const base::RawJSON& data) override {
    // The stream's own thread encodes with the kept head; an event from another thread at the
    // same moment (a tool's update) encodes its line on its own.
    std::unique_lock lock(lines_mu_, std::try_to_lock);
    if (!lock.owns_lock()) {
      auto line = protocol::EncodeEventLine(id_, event, data);
      if (!line) return base::Unexpected(line.error());
      return writer_.Write(*line, false);
    }
    auto line = lines_.Encode(event, data);
    if (!line) return base::Unexpected(line.error());
    return writer_.Write(*line, false);
  }
  base::Status SendRawEventLine(std::string_view line) override {
    return writer_.Write(protocol::TextLine(line), false);
  }
  void AfterResponse(std::function<void()> fn) override {
    std::lock_guard lock(after_mu_);
    after_.push_back(std::move(fn));
  }
  void RunAfter() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(after_mu_);
      fns.swap(after_);
    }
    for (auto& fn : fns) {
      if (fn) fn();
    }
  }

 private:
  std::optional<std::string> id_;
  LineWriter& writer_;
  std::mutex lines_mu_;
  protocol::EventLineEncoder lines_;  // guarded by lines_mu_
  std::mutex after_mu_;
  std::vector<std::function<void()>> after_;
};

// Reads lines from fd into the queue until end of input, a read error or a wake-up.
class Reader {
 public:
  Reader(int fd, std::size_t max_line, base::Chan<ReadItem>& out) : fd_(fd), max_line_(max_line), out_(out) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_r_ = p[0];
      wake_w_ = p[1];
    }
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
    try {
      thread_ = std::jthread([this] { Run(); });
    } catch (...) {
      Stop();
      throw;
    }
  }
  ~Reader() { Stop(); }

  // Ends a read that is still waiting for input and joins the thread.
  void Stop() {
    cancel_();
    if (wake_w_ >= 0) {
      const char b = 1;
      (void)!::write(wake_w_, &b, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
    wake_r_ = wake_w_ = -1;
  }

 private:
  bool Put(ReadItem item) { return out_.Send(ctx_, std::move(item)).has_value(); }

  void Run() {
    std::vector<char> buf(kIOBufferSize);
    std::string pending;
    bool overflow = false;
    for (;;) {
      if (!WaitReady(fd_, POLLIN, wake_r_)) break;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A last line without a line break comes before the end.
        if (overflow) {
          if (!Put({.too_long = true})) break;
        } else if (!pending.empty()) {
          if (!Put({.line = std::move(pending)})) break;
        }
        (void)Put({.end = true});
        break;
      }
      std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
      bool stopped = false;
      while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        const std::string_view segment = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(segment.size());
        if (!overflow) {
          if (pending.size() + segment.size() > max_line_ + 1) {
            overflow = true;
            std::string().swap(pending);
          } else {
            pending.append(segment);
          }
        }
        if (nl == std::string_view::npos) break;
        ReadItem item;
        if (overflow) {
          item.too_long = true;
        } else {
          item.line = std::move(pending);
        }
        pending.clear();
        overflow = false;
        if (!Put(std::move(item))) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
    }
    out_.Close();
  }

  int fd_;
  std::size_t max_line_;
  base::Chan<ReadItem>& out_;
  int wake_r_ = -1;
  int wake_w_ = -1;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;  // last: started once the members above are ready
};

// A bounded pool: a request runs on an idle thread, on a new one while fewer than the cap
// run, else waits in a queue bounded by count and bytes. The thread that queues waits while
// the queue is full, so a flood of input is held in the pipe instead of in threads.
class Workers {
 public:
  Workers(std::size_t max_threads, std::size_t max_queued, std::size_t max_queued_bytes)
      : max_threads_(max_threads), max_queued_(max_queued), max_queued_bytes_(max_queued_bytes) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Close(); }

  // Queues fn (bytes: what it holds), waiting for room until ctx ends. Fails when ctx ended
  // first, when the pool is closed, or when no thread runs and none can be started.
  base::Status Go(const base::Context& ctx, std::function<void()> fn, std::size_t bytes) {
    base::Subscription sub = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      room_.notify_all();
    });
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || ctx.Cancelled() || HasRoom(bytes); });
    if (closed_) return base::Unexpected("request pool closed");
    if (!HasRoom(bytes)) return base::Unexpected(ctx.Err().value_or(base::Error("context canceled")));
    queue_.push_back({std::move(fn), bytes});
    queued_bytes_ += bytes;
    ++in_flight_;
    if (idle_ >= queue_.size()) {
      work_.notify_one();
      return {};
    }
    if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::exception& ex) {
        // Running threads take the request in turn; with none it cannot run.
        if (threads_.empty()) {
          queued_bytes_ -= bytes;
          queue_.pop_back();
          --in_flight_;
          return base::Unexpected(base::Sprintf("cannot start a request task: %s", ex.what()));
        }
      }
    }
    return {};
  }
  // True once no request is in flight; false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    base::Subscription sub = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      idle_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return in_flight_ == 0 || ctx.Cancelled(); });
    return in_flight_ == 0;
  }
  // True once no request is in flight; false when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_until(lock, deadline, [&] { return in_flight_ == 0; });
  }
  // Whether a request is still queued or running.
  bool Busy() {
    std::lock_guard lock(mu_);
    return in_flight_ > 0;
  }
  // Refuses new requests; idle threads end and busy ones end once the queue is empty.
  void Stop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    work_.notify_all();
    room_.notify_all();
  }
  // Lets the queued and running requests finish, then joins every thread.
  void Close() {
    Stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  struct Item {
    std::function<void()> fn;
    std::size_t bytes = 0;
  };

  // A queue that is empty always takes one item, however large.
  bool HasRoom(std::size_t bytes) const {
    return queue_.empty() || (queue_.size() < max_queued_ && queued_bytes_ + bytes <= max_queued_bytes_);
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty() || closed_; });
      --idle_;
      if (queue_.empty()) return;  // closed
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.bytes;
      room_.notify_one();
      lock.unlock();
      try {
        item.fn();
      } catch (...) {
        // A request task answers its own failures; nothing may end the thread.
      }
      item.fn = nullptr;
      lock.lock();
      if (--in_flight_ == 0) idle_cv_.notify_all();
    }
  }

  const std::size_t max_threads_;
  const std::size_t max_queued_;
  const std::size_t max_queued_bytes_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::condition_variable idle_cv_;
  std::deque<Item> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t idle_ = 0;
  std::size_t in_flight_ = 0;  // queued and running
  bool closed_ = false;
  std::vector<std::jthread> threads_;  // grows only from Go, under mu_; joined by Close
};

// Requests that a Serve gave up on: their threads are left to end with the process (or after
// their request), so what they use is kept here, never destroyed.
struct Abandoned {
  std::mutex mu;
  std::vector<std::unique_ptr<Workers>> workers;
  std::vector<std::shared_ptr<LineWriter>> writers;
};

Abandoned& AbandonedState() {
  static Abandoned* state = new Abandoned();  // outlives every thread it holds
  return *state;
}

void Abandon(std::unique_ptr<Workers> workers, std::shared_ptr<LineWriter> writer) {
  workers->Stop();
  Abandoned& a = AbandonedState();
  std::lock_guard lock(a.mu);
  a.workers.push_back(std::move(workers));
  a.writers.push_back(std::move(writer));
}

// The string id of a line the request parser refused, so that its error answer carries it;
// nullopt when the line is no object or its id is not a string.
// Read without building the line's document: a refused line may be 64 MiB of small numbers.
std::optional<std::string> RequestIDOf(std::string_view line) {
  base::JsonReader r(line);
  auto type = r.Peek();
  if (!type || *type != base::JsonType::kObject || !r.BeginObject()) return std::nullopt;
  std::optional<std::string> id;
  std::string_view key;
  for (;;) {
    base::Result<bool> more = r.NextKey(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    const bool is_id = key == "id";
    if (is_id && r.Peek().value_or(base::JsonType::kNull) == base::JsonType::kString) {
      std::string s;
      if (!r.ReadString(s)) return std::nullopt;
      id = std::move(s);
    } else {
      if (!r.SkipValue()) return std::nullopt;
      if (is_id) id.reset();  // the last member of a name counts
    }
  }
  if (!r.Finish()) return std::nullopt;
  return id;
}

void WriteErrorLine(LineWriter& writer, std::int64_t code, std::string message,
                    std::optional<std::string> id = std::nullopt) {
  if (auto line = protocol::MarshalLine(protocol::ErrorResponse(std::move(id), code, std::move(message)))) {
    (void)writer.WriteLine(*line);
  }
}

// Answers and cancellations, which running requests may be waiting for: they have a pool of
// their own, so that they never wait behind the queue of ordinary requests.
bool IsControlMethod(std::string_view method) {
  return method == "request.cancel" || method == "agent.cancel" || method == "tool.update" ||
         method.ends_with(".respond");
}

// Closes the engine within the grace; without a timer for that (none could be started), it is
// closed without one.
void CloseEngine(engine::Engine& eng, std::chrono::nanoseconds grace) {
  std::optional<std::pair<base::Context, base::CancelFunc>> bounded;
  try {
    bounded = base::WithTimeout(base::Background(), grace);
  } catch (const std::exception&) {
  }
  (void)eng.Close(bounded ? bounded->first : base::Background());
  if (bounded) bounded->second();
}

// Queues the request's reply, to go out at once; waiting for its write would hold this thread
// (and the requests queued behind it) on the pipe's reader.
void WriteReply(LineWriter& writer, const protocol::Response& reply) {
  if (auto line = protocol::EncodeResponseLine(reply)) (void)writer.Write(*line, false, true);
}

// One request task: dispatch, the terminal reply, then what the handler asked to follow it.
// A failure (an exception, a thread or memory that could not be had) is answered as the
// request's internal error, so that every request gets its reply.
void RunRequest(engine::Engine& eng, LineWriter& writer, const protocol::Request& req, const base::Context& ctx) {
  Sink sink(req.ID, writer);
  char failure[256] = {};  // no allocation: the failure may be the want of memory
  try {
    engine::DispatchOutcome out = eng.Dispatch(ctx, req, &sink);
    if (!out.NoTerminalResponse) WriteReply(writer, out.Response);
  } catch (const std::exception& ex) {
    std::snprintf(failure, sizeof failure, "%s", ex.what());
  }
  if (failure[0] != '\0') {
    try {
      WriteReply(writer, protocol::ErrorResponse(req.ID, protocol::ErrInternal,
                                                 base::Sprintf("internal error in %s: %s", req.Method, failure)));
    } catch (const std::exception&) {
      // Nothing more can be done for this request.
    }
  }
  try {
    sink.RunAfter();
  } catch (const std::exception&) {
  }
}

}  // namespace

bool RequestsAbandoned() {
  Abandoned& a = AbandonedState();
  std::lock_guard lock(a.mu);
  for (const auto& w : a.workers) {
    if (w->Busy()) return true;
  }
  return false;
}

bool JoinAbandonedRequests(const base::Context& ctx) {
  Abandoned& a = AbandonedState();
  std::lock_guard lock(a.mu);
  for (auto it = a.workers.begin(); it != a.workers.end();) {
    if (!(*it)->Wait(ctx)) return false;
    (*it)->Close();
    it = a.workers.erase(it);
  }
  a.writers.clear();
  return true;
}

namespace {

constexpr std::size_t kMaxPieces = 4;

// Writes every piece (at most kMaxPieces), in order, through short writes and a non-blocking
// descriptor. It allocates nothing, so that a process short of memory still writes its lines.
base::Status WriteAllV(int fd, std::span<const std::string_view> pieces) {
  std::array<iovec, kMaxPieces> iov{};
  std::size_t used = 0;
  for (auto p : pieces.first(std::min(pieces.size(), kMaxPieces))) {
    if (!p.empty()) iov[used++] = {const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < used) {
    const int count = static_cast<int>(used - first);
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      WaitReady(fd, POLLOUT, -1);
      continue;
    }
    if (n < 0) return base::Unexpected(ErrnoError("write stdout", errno));
    auto left = static_cast<std::size_t>(n);
    while (first < used && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd), thread_([this] { Run(); }) {}

LineWriter::~LineWriter() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

base::Status LineWriter::Failure() const {
  if (failed_) return base::Unexpected(*failed_);
  return {};
}

void LineWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (!queued_.empty() && !busy_); });
    if (busy_ || queued_.empty()) {
      if (queued_.empty() && !busy_) return;  // stopping, nothing left
      cv_.wait(lock, [&] { return !busy_; });
      continue;
    }
    // Each write wakes the reader (and each wake-up of this thread costs a switch), so a
    // short queue waits a moment for the lines that follow it.
    if (queued_.size() < kBatchBytes && !stopping_ && waiting_ == 0 && !prompt_) {
      cv_.wait_for(lock, kLinger,
                   [&] { return queued_.size() >= kBatchBytes || stopping_ || waiting_ > 0 || prompt_; });
      if (busy_ || queued_.empty()) continue;  // a long line's caller took the queue meanwhile
    }
    busy_ = true;
    prompt_ = false;
    spare_.swap(queued_);
    lock.unlock();
    const std::string_view piece = spare_;
    base::Status st = WriteAllV(fd_, std::span(&piece, 1));
    lock.lock();
    if (st) {
      written_end_ += spare_.size();
    } else if (!failed_) {
      failed_ = st.error();
    }
    spare_.clear();
    if (spare_.capacity() > 2 * kMaxQueuedBytes) std::string().swap(spare_);
    busy_ = false;
    cv_.notify_all();
  }
}

base::Status LineWriter::Write(const protocol::LinePieces& line, bool wait, bool prompt) {
  const std::size_t n = line.size();
  std::unique_lock lock(mu_);
  MOLVEK_RETURN_IF_ERROR(Failure());
  if (n <= kIOBufferSize) {
    cv_.wait(lock, [&] { return queued_.size() + n <= kMaxQueuedBytes || failed_; });
    MOLVEK_RETURN_IF_ERROR(Failure());
    const std::size_t before = queued_.size();
    queued_.append(line.head).append(line.body);
    if (line.lent != nullptr) queued_.append(line.lent->Joined());
    queued_.append(line.tail);
    queued_end_ += n;
    const std::uint64_t end = queued_end_;
    // Only the writer waits for lines: it is told when the queue stops being empty, when it
    // fills a batch and when a caller waits.
    const bool batch = before < kBatchBytes && queued_.size() >= kBatchBytes;
    if (wait) ++waiting_;
    const bool hurry = prompt && !prompt_;
    if (prompt) prompt_ = true;
    if (before == 0 || batch || wait || hurry) cv_.notify_all();
    if (!wait) return {};
    cv_.wait(lock, [&] { return written_end_ >= end || failed_; });
    --waiting_;
    return written_end_ >= end ? base::Status{} : Failure();
  }
  // Long: the descriptor is taken over and the queue goes first, so the order holds.
  cv_.wait(lock, [&] { return !busy_ || failed_; });
  MOLVEK_RETURN_IF_ERROR(Failure());
  busy_ = true;
  std::string before;
  before.swap(queued_);
  lock.unlock();
  base::Status st = writeLong(before, line);
  lock.lock();
  busy_ = false;
  if (st) {
    written_end_ += before.size() + n;
    queued_end_ += n;
  } else if (!failed_) {
    failed_ = st.error();
  }
  cv_.notify_all();
  return st;
}

base::Status LineWriter::writeLong(std::string_view before, const protocol::LinePieces& line) {
  if (line.lent == nullptr) {
    const std::string_view pieces[] = {before, line.head, line.body, line.tail};
    return WriteAllV(fd_, pieces);
  }
  // A lent body is read out through one buffer: the line is never whole in memory.
  const std::string_view pieces[] = {before, line.head, line.body};
  MOLVEK_RETURN_IF_ERROR(WriteAllV(fd_, pieces));
  std::string buf(std::size_t{256} << 10, '\0');
  base::LentJSON::Reader r(*line.lent);
  while (const std::size_t n = r.Read(buf.data(), buf.size())) {
    const std::string_view piece(buf.data(), n);
    MOLVEK_RETURN_IF_ERROR(WriteAllV(fd_, std::span(&piece, 1)));
  }
  const std::string_view tail = line.tail;
  return WriteAllV(fd_, std::span(&tail, 1));
}

base::Status LineWriter::WriteLine(std::string_view line) { return Write(protocol::TextLine(line), true); }

base::Status LineWriter::Flush() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return (queued_.empty() && !busy_) || failed_; });
  --waiting_;
  return Failure();
}

std::chrono::nanoseconds DurationFromEnvMs(const char* name, std::chrono::nanoseconds fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty() || text.size() > 18) return fallback;
  std::int64_t ms = 0;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    if (text[0] == '-') return fallback;
    i = 1;
    if (text.size() == 1) return fallback;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return fallback;
    ms = ms * 10 + (text[i] - '0');
  }
  if (ms <= 0) return fallback;
  return std::chrono::milliseconds(ms);
}

bool IsHTTPOnlyBotEvent(std::string_view line) {
  base::JsonReader r(line);
  if (!r.BeginObject()) return false;
  std::string event;
  bool found = false;
  for (;;) {
    std::string_view key;
    auto more = r.NextKey(key);
    if (!more) return false;
    if (!*more) break;
    if (base::EqualFold(key, "event")) {
      auto t = r.Peek();
      if (!t) return false;
      if (*t == base::JsonType::kNull) {
        if (!r.ReadNull()) return false;
        continue;
      }
      if (!r.ReadString(event)) return false;
      found = true;
    } else if (!r.SkipValue()) {
      return false;
    }
  }
  if (!r.Finish() || !found) return false;
  return event == "bot.changed" || event == "bot.wecom.status" || event == "bot.feishu.status" ||
         event == "whatsapp.status.changed";
}

base::Status Serve(const base::Context& ctx, Options options) {
  if (options.Engine == nullptr) return base::Unexpected("stdio server requires non-nil Engine");
  engine::Engine& eng = *options.Engine;
  const int in_fd = options.Stdin >= 0 ? options.Stdin : STDIN_FILENO;
  const int out_fd = options.Stdout >= 0 ? options.Stdout : STDOUT_FILENO;
  const std::size_t max_line = options.MaxLineBytes > 0 ? options.MaxLineBytes : kDefaultMaxLineBytes;
  const auto drain_timeout = options.RequestDrainTimeout.count() > 0
                                 ? options.RequestDrainTimeout
                                 : DurationFromEnvMs("MOLVEK_STDIO_REQUEST_DRAIN_TIMEOUT_MS", kDefaultRequestDrainTimeout);
  const auto grace_timeout =
      options.CancellationGraceTimeout.count() > 0
          ? options.CancellationGraceTimeout
          : DurationFromEnvMs("MOLVEK_STDIO_CANCELLATION_GRACE_TIMEOUT_MS", kDefaultCancellationGraceTimeout);

  // A thread that cannot be started at all refuses the whole loop; the engine is closed still.
  auto refuse = [&](const std::exception& ex) -> base::Status {
    CloseEngine(eng, grace_timeout);
    return base::Unexpected(base::Sprintf("stdio: cannot start: %s", ex.what()));
  };

  // Shared with the request threads, which may outlive this call.
  std::shared_ptr<LineWriter> writer_ptr;
  try {
    writer_ptr = std::make_shared<LineWriter>(out_fd);
  } catch (const std::exception& ex) {
    return refuse(ex);
  }
  LineWriter& writer = *writer_ptr;

  engine::EventSubscription sub = eng.SubscribeProcessEvents(kEventQueueSize);
  std::jthread pump;
  try {
    pump = std::jthread([&writer, events = sub.Events] {
      for (;;) {
        auto line = events->Recv(base::Background());
        if (!line) return;
        if (!IsHTTPOnlyBotEvent(**line)) (void)writer.Write(protocol::TextLine(**line), false);
      }
    });
  } catch (const std::exception& ex) {
    sub.Unsubscribe();
    return refuse(ex);
  }

  auto [req_ctx, cancel_requests] = base::WithCancel(ctx);
  auto requests_ptr = std::make_unique<Workers>(kMaxRequestWorkers, kRequestQueueSize, kRequestQueueBytes);
  auto control_ptr = std::make_unique<Workers>(kMaxControlWorkers, kRequestQueueSize, kRequestQueueBytes);
  Workers& requests = *requests_ptr;
  Workers& control = *control_ptr;
  base::Chan<ReadItem> read_queue(kReadQueueSize);
  std::optional<Reader> reader;
  try {
    reader.emplace(in_fd, max_line, read_queue);
  } catch (const std::exception& ex) {
    sub.Unsubscribe();
    pump.join();
    return refuse(ex);
  }

  for (;;) {
    auto item = read_queue.Recv(ctx);
    if (!item) break;  // the context ended, or the reader is done
    if (item->too_long) {
      WriteErrorLine(writer, protocol::ErrInvalidParams,
                     base::Sprintf("invalid JSON: request line longer than %d bytes", max_line));
    } else if (!item->line.empty()) {
      const std::string_view trimmed = base::TrimSpace(item->line);
      if (!trimmed.empty()) {
        auto parsed = protocol::ParseRequest(trimmed);
        if (!parsed) {
          WriteErrorLine(writer, protocol::ErrInvalidParams,
                         protocol::RefusedRequestText(item->line, parsed.error(), "line"),
                         RequestIDOf(trimmed));
        } else if (eng.InlineMethod(parsed->Method) != nullptr) {
          // Cheap and never blocking: answered here, with no hand-over to a worker.
          RunRequest(eng, writer, *parsed, req_ctx);
        } else {
          auto req = std::make_shared<protocol::Request>(std::move(*parsed));
          Workers& pool = IsControlMethod(req->Method) ? control : requests;
          auto queued = pool.Go(
              ctx, [&eng, writer_ptr, req, rctx = req_ctx] { RunRequest(eng, *writer_ptr, *req, rctx); },
              item->line.size());
          if (!queued && !ctx.Cancelled()) {
            WriteReply(writer, protocol::ErrorResponse(req->ID, protocol::ErrInternal,
                                                       base::Sprintf("internal error in %s: %v", req->Method,
                                                                     queued.error())));
          }
        }
      }
    }
    if (item->end) break;
  }

  // The waits of the shutdown keep their own deadlines, so that they need no timer thread of a
  // context, which a process out of threads or memory could not start.
  auto wait_all = [&](std::chrono::nanoseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    return requests.WaitUntil(deadline) && control.WaitUntil(deadline);
  };
  if (ctx.Cancelled()) {
    cancel_requests();
    CloseEngine(eng, grace_timeout);
    (void)wait_all(grace_timeout);
  } else {
    if (!wait_all(drain_timeout)) {
      cancel_requests();
      (void)wait_all(grace_timeout);
    }
    CloseEngine(eng, grace_timeout);
  }
  sub.Unsubscribe();
  pump.join();
  (void)writer.Flush();
  cancel_requests();
  reader->Stop();
  // Requests still running after the grace are cancelled and abandoned: one stuck in a call
  // that ignores its context must not keep the process alive.
  for (auto* pool : {&requests_ptr, &control_ptr}) {
    if ((*pool)->Busy()) {
      Abandon(std::move(*pool), writer_ptr);
    } else {
      (*pool)->Close();
    }
  }
  return {};
}

}  // namespace molvek::transport::stdio
