#include "cmd/molvek/hosted_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cmd/molvek/cli.h"
#include "internal/agenthost/hosted_capabilities.h"
#include "internal/agenthost/hosted_run.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/signal.h"
#include "internal/base/strings.h"
#include "internal/engine/engine.h"

namespace molvek::cli {
namespace {

constexpr std::string_view kMarshalFailed = R"({"error":{"code":-32603,"message":"marshal failed"}})";

// Valid JSON holds "<", ">" and "&" only inside strings, so escaping the bytes escapes them
// exactly where an HTML-safe encoder would.
std::string escapeHTML(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Trims space, tab, CR and LF only; other white space is the parser's.
std::string_view trimLine(std::string_view s) {
  constexpr std::string_view kCut = " \t\r\n";
  const std::size_t b = s.find_first_not_of(kCut);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kCut) - b + 1);
}

std::string targetID(const protocol::RawJSON& params) {
  if (params.empty()) return {};
  auto v = base::ParseJSON(params.view(), base::MessageParseBound(params.view().size()));
  if (!v || !v->is_object()) return {};
  const auto* t = v->as_object().if_contains("target_id");
  return t && t->is_string() ? std::string(t->as_string()) : std::string();
}

// Reads whole lines from a descriptor. A line longer than max is dropped as it arrives and
// reported as too long, so one endless line cannot take the memory.
class lineReader {
 public:
  lineReader(int fd, std::size_t max) : fd_(fd), max_(max) {}
  struct Line {
    std::string text;
    bool too_long = false;
  };
  // nullopt at the end of input or on a read error; a last line without its LF still counts.
  std::optional<Line> next() {
    Line out;
    for (;;) {
      const std::string_view pending = std::string_view(buf_).substr(start_);
      if (const std::size_t nl = pending.find('\n', scanned_); nl != std::string_view::npos) {
        out.too_long = std::exchange(dropping_, false) || nl > max_;
        if (!out.too_long) out.text.assign(pending.substr(0, nl));
        start_ += nl + 1;
        scanned_ = 0;
        return out;
      }
      if (dropping_ || pending.size() > max_) {
        dropping_ = true;
        buf_.clear();
        start_ = scanned_ = 0;
      } else {
        scanned_ = pending.size();
      }
      if (eof_) {
        if (!dropping_ && start_ == buf_.size()) return std::nullopt;
        out.too_long = std::exchange(dropping_, false) || buf_.size() - start_ > max_;
        if (!out.too_long) out.text.assign(std::string_view(buf_).substr(start_));
        buf_.clear();
        start_ = scanned_ = 0;
        return out;
      }
      // What was handed out already goes before the next read.
      buf_.erase(0, start_);
      start_ = 0;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no LF
  bool eof_ = false;
  bool dropping_ = false;
};

}  // namespace

void lineEventSink::reset(std::string run_id) {
  std::lock_guard lock(mu_);
  runID = std::move(run_id);
}

base::Status lineEventSink::SendEvent(std::string_view event, const protocol::RawJSON& value) {
  const std::string_view data = value.empty() ? std::string_view("null") : value.view();
  if (!base::ValidJSON(data)) return base::Unexpected("event value is not valid JSON");
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = runID;
  }
  auto line = protocol::MarshalEventLine(id, event, protocol::RawJSON(escapeHTML(data)));
  if (!line) return base::Unexpected(line.error());
  return out_.WriteLine(*line);
}

std::string hostedReplyLine(const protocol::Response& resp) {
  if (!resp.Result.empty() && !base::ValidJSON(resp.Result.view())) return std::string(kMarshalFailed);
  auto line = protocol::MarshalLine(resp);
  if (!line) return std::string(kMarshalFailed);
  return escapeHTML(*line);
}

void serveHostedStdio(int in_fd, int out_fd, const hostedServices& services, std::chrono::nanoseconds drain,
                      std::size_t max_line) {
  transport::stdio::LineWriter out(out_fd);
  lineEventSink sink(out);
  auto reply = [&](const protocol::Response& resp) { (void)out.WriteLine(hostedReplyLine(resp)); };

  // One run at a time, on a task of its own, so that the lines it waits for (tool results,
  // cancels) are still read while it runs.
  std::mutex mu;
  std::string active_run_id;
  base::CancelFunc cancel_run;
  std::optional<base::Signal> run_done;
  std::jthread run_task;

  lineReader reader(in_fd, max_line);
  while (auto raw = reader.next()) {
    const std::string_view line = trimLine(raw->text);
    if (line.empty() && !raw->too_long) continue;
    auto req = raw->too_long ? base::Result<protocol::Request>(base::Unexpected("line too long"))
                             : protocol::ParseRequest(line);
    if (!req) {
      reply(protocol::ErrorResponse(std::nullopt, -32600, "invalid request"));
      continue;
    }
    const std::string& m = req->Method;
    if (m == "hosted.run") {
      if (!req->ID || req->ID->empty()) {
        reply(protocol::ErrorResponse(req->ID, -2, "run id required"));
        continue;
      }
      std::unique_lock lock(mu);
      if (!active_run_id.empty()) {
        lock.unlock();
        reply(protocol::ErrorResponse(req->ID, -2, "invalid hosted run"));
        continue;
      }
      if (run_task.joinable()) run_task.join();  // the previous run has written its reply
      active_run_id = *req->ID;
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel_run = cancel;
      run_done.emplace();
      sink.reset(*req->ID);
      run_task = std::jthread([&, ctx = ctx, r = std::move(*req)] {
        protocol::Response resp = services.Run(ctx, sink, r);
        // The run is over before its reply goes out: a host that starts the next run as soon as
        // it reads the reply must find the slot free.
        {
          std::lock_guard done(mu);
          active_run_id.clear();
        }
        reply(resp);
        run_done->Close();
      });
    } else if (m == "hosted.tool_result") {
      reply(services.ToolResult(base::Background(), *req));
    } else if (m == "hosted.capabilities") {
      reply(services.Capabilities(*req));
    } else if (m == "agent.cancel" || m == "request.cancel") {
      bool cancelled = false;
      {
        std::lock_guard lock(mu);
        const std::string target = targetID(req->Params);
        if (!active_run_id.empty() && target == active_run_id) {
          cancel_run(base::Error("cancelled by host"));
          cancelled = true;
        }
      }
      protocol::Response resp;
      resp.ID = req->ID;
      resp.Result = protocol::RawJSON(std::string(cancelled ? R"({"cancelled":true})" : R"({"cancelled":false})"));
      reply(resp);
    } else {
      reply(protocol::ErrorResponse(req->ID, -32601, "method unavailable in hosted mode"));
    }
  }
  // No more tool results can arrive: give the run its drain time, then cancel it.
  if (run_task.joinable()) {
    if (!run_done->WaitFor(drain)) {
      std::lock_guard lock(mu);
      cancel_run(base::Error("input ended"));
    }
    run_task.join();
  }
}

int runHostedStdio(const std::vector<std::string>&) {
  std::string data_dir(base::TrimSpace(Getenv("QUENLO_DATA_DIR")));
  auto eng = engine::New(
      {.Version = std::string(coreVersion), .Mode = std::string(engine::kModeStateless), .DataDir = data_dir});
  // Runs, tool results and capabilities share the engine's tool mailbox and version.
  hostedServices services{
      .Run = [&](const base::Context& ctx, lineEventSink& sink, const protocol::Request& r) {
        agenthost::EventSinkOf<lineEventSink> events(sink);
        return agenthost::HandleHostedRun(ctx, &events, {.Mailbox = eng->Mailbox()}, r);
      },
      .ToolResult = [&](const base::Context& ctx,
                        const protocol::Request& r) { return eng->Dispatch(ctx, r, nullptr).Response; },
      .Capabilities = [&](const protocol::Request& r) { return agenthost::HandleHostedCapabilities(r, eng->Version()); },
  };
  serveHostedStdio(STDIN_FILENO, STDOUT_FILENO, services);
  (void)eng->Close(base::Background());
  return 0;
}

}  // namespace molvek::cli
