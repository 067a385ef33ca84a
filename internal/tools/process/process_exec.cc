// Execution of one process-tool request and the result made from what the child printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/file.h"
#include "internal/base/launch.h"
#include "internal/base/path.h"
#include "internal/base/program_trust.h"
#include "internal/base/process.h"
#include "internal/base/signal.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/commandline/reader.h"
#include "internal/tools/legacy_compat.h"
#include "internal/tools/mailbox.h"
#include "internal/tools/process/process_tool.h"
#include "internal/tools/tool_policy.h"

// Declared at global scope because inside the namespace it would name a different variable,
// molvek::tools::environ. childEnviron walks this table directly, so no other thread may change
// the environment with setenv or putenv meanwhile.
extern char** environ;

namespace molvek::tools {
namespace {

using namespace std::chrono_literals;

// How long output held open by descendants is still read after the child exits.
constexpr auto kOutputDrain = 2s;
// How long a signalled group may take to end before SIGKILL.
constexpr auto kTerminateGrace = 500ms;

// The structured side of a result. finalizeProcessOutput puts the start of each stream here, while
// the visible text keeps the end, so a command that prints a lot can be seen from both sides.
struct ProcessCapture {
  // The suffix keeps these two members clear of stdout and stderr, which are macros of the C
  // library; the JSON names leave it out.
  std::string stdout_text;
  std::string stderr_text;
  // Empty when a signal ended the child; zero is a real exit code and must not stand for that.
  std::optional<int> exit_code;
  bool truncated = false;
  std::uint64_t stdout_dropped_bytes = 0;
  std::uint64_t stderr_dropped_bytes = 0;
  std::int64_t descendants_killed = 0;
};

struct ProcessCaptureDetails {
  ProcessCapture process_capture;
};

}  // namespace
}  // namespace molvek::tools

// A specialization has to sit outside the anonymous namespace, so that one is closed before and
// opened again after. Its types can still be named through molvek::tools in this file.
template <>
struct molvek::base::JsonFields<molvek::tools::ProcessCapture> {
  using T = molvek::tools::ProcessCapture;
  static constexpr std::string_view kName = "processCapture";
  // Strings and order here are the form that readers of the details see. A member can be renamed
  // freely, its string cannot.
  static constexpr auto kFields = std::make_tuple(
      JsonField("stdout", &T::stdout_text), JsonField("stderr", &T::stderr_text),
      JsonField("exit_code", &T::exit_code), JsonField("truncated", &T::truncated),
      JsonField("stdout_dropped_bytes", &T::stdout_dropped_bytes, kOmitEmpty),
      JsonField("stderr_dropped_bytes", &T::stderr_dropped_bytes, kOmitEmpty),
      JsonField("descendants_killed", &T::descendants_killed, kOmitEmpty));
};

template <>
struct molvek::base::JsonFields<molvek::tools::ProcessCaptureDetails> {
  using T = molvek::tools::ProcessCaptureDetails;
  static constexpr std::string_view kName = "processCaptureDetails";
  static constexpr auto kFields = std::make_tuple(JsonField("process_capture", &T::process_capture));
};

namespace molvek::tools {
namespace {

// UTF-8 continuation bytes look like 10xxxxxx: in "é", C3 A9, only A9 matches. Both cutters below
// use this to avoid splitting a character.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// At most max bytes from the start, the cut moved back to the start of a character.
std::string CutHead(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[cut] is the first byte to be dropped; if it continues a character, the cut lies inside one.
  // With max 2, "aé" (61 C3 A9) has A9 at index 2, so the cut moves back to 1 and "a" remains.
  std::size_t cut = max;
  while (cut > 0 && IsContinuation(s[cut])) --cut;
  s.resize(cut);
  return s;
}

// The last 100 pieces and 30000 bytes of text, which ends the whole output of total_pieces
// pieces.
std::string TruncateTail(std::string_view text, std::uint64_t total_pieces) {
  std::size_t start = 0;
  std::size_t seen = 0;
  // Walks back from the end; the newline that completes the count belongs to the piece before it,
  // so the kept text starts just after. With a limit of 2, "a\nb\n" stops at the first newline and
  // keeps "b\n", which is "b" and an empty last piece.
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++seen == kProcessTextMaxLines) {
      start = i + 1;
      break;
    }
  }
  std::string_view kept = text.substr(start);
  if (kept.size() > kProcessTextMaxBytes) {
    // Here the cut moves forward, dropping the rest of a split character, so the kept part never
    // exceeds the byte limit.
    std::size_t cut = kept.size() - kProcessTextMaxBytes;
    while (cut < kept.size() && IsContinuation(kept[cut])) ++cut;
    kept.remove_prefix(cut);
  }
  if (total_pieces <= kProcessTextMaxLines) return std::string(kept);
  // The count comes from total_pieces because text may hold only the end of the output: 250 pieces
  // with a limit of 100 report 150 lines truncated.
  return base::Sprintf("[... %d lines truncated ...]\n", total_pieces - kProcessTextMaxLines) + std::string(kept);
}

// Runs on a reader thread of its own and returns at end of file, on a read error or when ctx is
// cancelled. The three look alike to the caller, which learns only that reading is over.
void Pump(const base::Context& ctx, base::PipeReader* reader, StreamCapture& capture) {
  if (reader == nullptr) return;
  // A larger pipe lets a fast writer run ahead of this reader with fewer switches.
  (void)::fcntl(reader->Fd(), F_SETPIPE_SZ, 1 << 20);
  std::string buf(1 << 18, '\0');
  while (true) {
    auto n = reader->Read(ctx, std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) return;
    capture.Write(std::string_view(buf.data(), *n));
  }
}

std::chrono::nanoseconds LimitOf(double seconds) {
  // Far beyond any call, and safe to add to the clock.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  // The cap is 3153600000 seconds, or about 3.15e18 ns, which fits a signed 64-bit count with room
  // to add the current clock. Without it a huge limit would overflow the cast. 0.25 seconds become
  // 250000000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds) * 1e9));
}

// Ends a child that ran out of time or was cancelled: a polite signal first, a short grace, then
// force. The kill follows even if the child itself has ended, since other members of its group may
// have ignored SIGTERM.
void TerminateProcessGroup(base::Process& p) {
  (void)p.SignalGroup(SIGTERM);
  // Built on Background because the context of the call may already be cancelled, which would
  // leave no grace at all.
  auto [grace, stop] = base::WithTimeout(base::Background(), kTerminateGrace);
  (void)p.Wait(grace);
  stop();
  (void)p.KillGroup();
  (void)p.SweepDescendants();
}

std::string ScratchDir(const processContext& pc) {
  return base::Join(pc.workspace.empty() ? pc.cwd : pc.workspace, ".orvy-scratch");
}

// Seconds left of a limit that began at start, never below zero.
double SecondsLeft(double timeout, std::chrono::steady_clock::time_point start) {
  // Uses the steady clock, so a change of the system time does not move the limit. With a limit of
  // 10 and 3 seconds spent, 7 remain; with 12 spent, 0.
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return std::max(0.0, timeout - spent);
}

// Takes a command that ExecuteInner has already rewritten and checked, resolves what to run,
// decides between sandbox and host, and hands it to spawnAndCapture. Refusals on the way come back
// as error results, before anything is started by that last step.
ToolResult ExecuteOnce(const base::Context& ctx, processInvocation kind, const std::string& program,
                       const std::vector<std::string>& args, const runProcessRequest& req,
                       const ProcessToolRuntime& runtime) {
  // The call's time limit covers the wait for a prepared Python runtime as well.
  const auto start = std::chrono::steady_clock::now();
  auto [resolve_ctx, stop_resolving] = base::WithTimeout(ctx, LimitOf(req.timeout));
  auto target = resolveProcessTarget(resolve_ctx, kind, program, args, req.pc, *runtime.python);
  // Tells the call's own limit from a cancelled caller: only the first is reported as a timeout,
  // with the limit as the caller gave it.
  const bool timed_out = resolve_ctx.Cancelled() && !ctx.Cancelled();
  stop_resolving();
  if (!target) {
    if (timed_out) return ErrorResult("Command timed out after " + base::FormatFloat(req.timeout, 'f', -1) + "s");
    return ErrorResult(target.error().Message());
  }
  if (base::Status st = validatePythonProcessTarget(target->program, req.pc.cwd); !st) {
    return ErrorResult(st.error().Message());
  }
  if (auto refused = validateRunProcessSandboxPolicy(req.profile, req.policy)) return ErrorResult(*refused);
  // spawnAndCapture needs this value only to choose the failure hint; the confinement itself works
  // from req.policy.
  const std::string network = effectiveNetworkPolicy(req.profile, req.policy);
  std::optional<base::Place> where;
  if (usesOSSandbox(req.profile, req.policy)) {
    // What the sandbox tells of an earlier command goes only to a run of the same owner.
    processContext pc = req.pc;
    pc.principal = CallbackScopeFrom(ctx).Principal;
    pc.askAfterRun = AfterRunAskFrom(ctx);
    where = base::Place::Sandbox(LaunchSandbox(runtime.sandbox, req.policy, std::move(pc), req.sessionID));
  } else {
    where = base::Place::Host(base::HostReason::kUnconfinedCommand);
  }
  if (!where->InSandbox() && req.policy.mode != kSandboxFullAccess) {
    // Outside a sandbox only full access lets a call steer how programs load, or hand the program
    // it starts a variable the program table says that program runs as code.
    std::vector<std::string> words{target->program};
    words.insert(words.end(), target->args.begin(), target->args.end());
    std::erase_if(target->env, [&](const envPair& p) {
      return isLoaderEnvKey(p.key) || commandline::EnvironmentRunsCode(words, p.key, p.value);
    });
  }
  // Passes only the time that resolving has left. With a limit of 10 seconds and 4 spent on a
  // Python runtime, the command gets 6.
  ToolResult result = spawnAndCapture(ctx, *where, target->program, target->args, SecondsLeft(req.timeout, start),
                                      req.pc.cwd, target->env, network);
  // The inner message names the shortened limit, 6 in that case, so it is replaced by one that
  // names the 10 the caller set. The match is on the text, so the wording here and in
  // captureLaunched has to change together.
  if (IsError(result) && AsText(result).starts_with("Command timed out after ")) {
    result = ErrorResult("Command timed out after " + base::FormatFloat(req.timeout, 'f', -1) + "s");
  }
  return result;
}

// Checks the shape of the request and, for direct programs, rewrites and screens it before
// ExecuteOnce runs it. A shell request skips the rewriting: its single argument is the whole
// command string.
ToolResult ExecuteInner(const base::Context& ctx, const runProcessRequest& req, const ProcessToolRuntime& runtime) {
  std::string program = req.program;
  std::vector<std::string> args = req.args;
  std::string note;
  if (req.kind == processInvocation::kShell) {
    if (args.size() != 1) {
      return ErrorResult("run_shell requires command: string and does not accept program, args, or mode.");
    }
    if (base::TrimSpace(args[0]).empty()) return ErrorResult("run_shell requires a non-empty command string");
  } else {
    if (base::TrimSpace(program).empty()) {
      return ErrorResult(
          "run_process requires a non-empty program parameter. Example: program='git', args=['status']. Do not "
          "include the program name in args.");
    }
    bunRewrite bun = rewriteDirectCommandToBun(program, args, [&] { return runtime.python->resolveBundledProgram("bun"); });
    // Kept aside until the command has run, then put before its result so that the reader learns
    // of the rewrite.
    note = std::move(bun.note);
    // Each rewrite takes the output of the one before, so their order matters, and the inline
    // Python check below sees the rewritten words instead of those in the request.
    std::tie(program, args) = rewriteDirectPipLikeCommand(std::move(bun.program), std::move(bun.args));
    std::tie(program, args) = rewriteDirectUVRunPythonCommand(std::move(program), std::move(args));
    std::tie(program, args) = rewriteDirectUVPythonScriptCommand(std::move(program), std::move(args));
    // Wrappers such as env, nohup or timeout, runners, and a shell they start are seen through:
    // inline Python anywhere, and a started shell's script that runs Python at all.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // The callback runs on the commands found within the words and the first true answer blocks
    // the call. For a shell, the script it was given is taken out and examined too; a shell
    // without one gives nullopt and does not block.
    const bool blocked = commandline::AnyCommandOfWords(words, [&](const commandline::commandView& c) {
      if (UsesInlinePython(c)) return true;
      if (c.at == 0 && c.depth == 0) return false;  // a shell as the program itself is refused below
      const std::optional<std::string> script =
          isShellInterpreter(c.program) ? commandline::ShellScript(c.words, c.at) : std::nullopt;
      return script && runtime.python->shellCommandHasBlockedPython(*script);
    });
    if (blocked) {
      return ErrorResult(inlinePythonRecoveryMessage(
          "run_process blocks inline Python code. Write the code to a .py file, then run that script with "
          "program='python'.",
          req.pc.cwd));
    }
    args = normalizedRunProcessArgs(program, std::move(args));
  }
  // Policy is settled before ExecuteOnce resolves the target, so a refused request does not wait
  // for a Python runtime.
  if (auto refused = validateRunProcessSandboxPolicy(req.profile, req.policy)) return ErrorResult(*refused);
  ToolResult result = ExecuteOnce(ctx, req.kind, program, args, req, runtime);
  if (!note.empty()) result = prependNote(std::move(result), note);
  return result;
}

}  // namespace

// ---- capture

void StreamCapture::Write(std::string_view data) {
  // Both totals are counted before anything is stored, so finalizeProcessOutput can report lines
  // and bytes that are no longer held.
  total_ += data.size();
  newlines_ += static_cast<std::uint64_t>(std::count(data.begin(), data.end(), '\n'));
  if (head_.size() < kHeadBytes) {
    const std::size_t take = std::min(kHeadBytes - head_.size(), data.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (data.empty()) return;
    ring_.assign(head_, head_.size() - kTailBytes, kTailBytes);
    ring_pos_ = 0;
  }
  if (data.size() >= kTailBytes) {
    ring_.assign(data.substr(data.size() - kTailBytes));
    ring_pos_ = 0;
    return;
  }
  const std::size_t first = std::min(kTailBytes - ring_pos_, data.size());
  std::memcpy(ring_.data() + ring_pos_, data.data(), first);
  std::memcpy(ring_.data(), data.data() + first, data.size() - first);
  ring_pos_ = (ring_pos_ + data.size()) % kTailBytes;
}

std::string StreamCapture::Tail(std::size_t n) const {
  // While the ring is empty the tail comes from the head. Asking for more than it holds returns
  // all of it: "abc" with n 10 gives "abc".
  if (ring_.empty()) {
    n = std::min(n, head_.size());
    return head_.substr(head_.size() - n);
  }
  n = std::min(n, kTailBytes);
  // The oldest byte sits at ring_pos_.
  const std::size_t start = (ring_pos_ + kTailBytes - n) % kTailBytes;
  if (start + n <= kTailBytes) return ring_.substr(start, n);
  return ring_.substr(start) + ring_.substr(0, n - (kTailBytes - start));
}

std::string decodeProcessOutput(std::string_view bytes) {
  // Valid text, the common case, is returned as it is without decoding each character.
  if (base::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  bool in_bad_run = false;
  while (!bytes.empty()) {
    const base::DecodedRune r = base::DecodeRune(bytes);
    // Width 1 marks a byte that does not decode; a replacement character really present in the
    // output is 3 bytes wide and is copied. A run of bad bytes yields a single mark, so "a", FF,
    // FE, "b" becomes "a", U+FFFD, "b".
    if (r.rune == base::kRuneError && r.width == 1) {
      if (!in_bad_run) base::AppendRune(out, base::kRuneError);
      in_bad_run = true;
    } else {
      out.append(bytes.substr(0, r.width));
      in_bad_run = false;
    }
    bytes.remove_prefix(r.width);
  }
  return out;
}

std::string truncateProcessOutput(std::string_view text) {
  // Pieces are what newlines separate, so "a\nb\n" has 3, the last one empty. StreamCapture's
  // newline count plus one follows the same rule.
  const std::uint64_t pieces = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (pieces <= kProcessTextMaxLines && text.size() <= kProcessTextMaxBytes) return std::string(text);
  return TruncateTail(text, pieces);
}

std::string sandboxNetworkFailureHint(std::string_view output, std::string_view network) {
  // The advice is about the proxy-only sandbox network, so other policies get none. The needles
  // below are in lower case and are compared with lowered output.
  if (network != kNetworkProxy) return {};
  const std::string lower = base::ToLower(output);
  auto any = [&](std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return lower.find(n) != std::string::npos; });
  };
  // Tested before the name and route failures: output that matches both has reached TLS, and being
  // told to change the protocol would mislead.
  if (any({"certificate_verify_failed", "unable to get local issuer certificate", "self signed certificate",
           "certificate verify failed"})) {
    return "[Network] TLS was reached, but certificate verification failed. Check CA trust or TLS-inspecting proxy "
           "configuration; this is not a sandbox egress block.";
  }
  if (any({"getaddrinfo", "gaierror", "name or service not known", "nodename nor servname",
           "temporary failure in name resolution", "network is unreachable", "no route to host"})) {
    return "[Network] Sandbox network policy is proxy-only. Do not retry direct sockets. HTTP(S)-proxy-aware clients "
           "can use HTTP_PROXY, HTTPS_PROXY, or ALL_PROXY. For raw TCP protocols such as Python socket or imaplib, "
           "read MOLVEK_NETWORK_PROXY_URL and use HTTP CONNECT or a proxy-aware library. If the script cannot be "
           "adapted, report that this protocol is unsupported in the current sandbox instead of claiming the "
           "internet is down.";
  }
  return {};
}

// Makes the one result of a finished child. Text shows the end of the joined output plus notes on
// how it ended; the details hold the start of each stream. success is separate from exit_code,
// since captureLaunched also fails a run whose output never closed.
ToolResult finalizeProcessOutput(const StreamCapture& out, const StreamCapture& err, std::optional<int> exit_code,
                                 bool success, std::string_view network, int descendantsKilled) {
  constexpr std::size_t kTail = StreamCapture::kTailBytes;
  const std::uint64_t total = out.Total() + err.Total();
  // The streams are joined with nothing between them and so share one piece at the seam: "a\nb"
  // and "c\n" give "a", "bc" and an empty one, 3 in all.
  const std::uint64_t pieces = out.Newlines() + err.Newlines() + 1;
  // The end of stdout followed by stderr; the whole of both when they are small.
  std::string raw_tail;
  // When stderr alone fills the window, stdout gives nothing to the text. Otherwise stderr is kept
  // whole and stdout gets the room left: in a window of 10 with 4 bytes of stderr, its last 6.
  if (err.Total() >= kTail) {
    raw_tail = err.Tail(kTail);
  } else {
    raw_tail = out.Tail(kTail - static_cast<std::size_t>(err.Total()));
    raw_tail += err.Tail(kTail);
  }
  const std::string decoded = decodeProcessOutput(raw_tail);
  // When the window holds everything, the decoded text can be counted afresh. If not, the lines
  // before it are gone and TruncateTail needs the count taken while reading.
  const bool whole = total <= kTail;
  std::string text = whole ? truncateProcessOutput(decoded) : TruncateTail(decoded, pieces);

  const std::string out_head = decodeProcessOutput(out.Head());
  const std::string err_head = decodeProcessOutput(err.Head());
  if (!exit_code) {
    text += "\n[Process killed by signal]";
  } else if (*exit_code != 0) {
    text += base::Sprintf("\n[Exit code: %d]", *exit_code);
  }
  if (descendantsKilled > 0) {
    text += base::Sprintf("\n[%d background process%s left by the command killed at its end]", descendantsKilled,
                          descendantsKilled == 1 ? "" : "es");
  }
  if (!success) {
    // An early error message may have scrolled out of the tail, so the heads are searched as well
    // once the output is larger than the window.
    std::string hint = sandboxNetworkFailureHint(whole ? decoded : out_head + err_head + decoded, network);
    if (!hint.empty()) text += "\n" + hint;
  }
  // Tested after the notes were added, so it applies only when there is neither output nor a
  // remark on exit code, signal or killed processes.
  if (text.empty()) text = "(no output)";

  ToolResult result =
      success ? TextResult(std::move(text)) : ProcessExitResult({ToolContent{.Type = "text", .Text = std::move(text)}}, exit_code);
  ProcessCapture capture{.stdout_text = CutHead(out_head, kProcessCaptureMaxBytes),
                         .stderr_text = CutHead(err_head, kProcessCaptureMaxBytes),
                         .exit_code = exit_code,
                         .descendants_killed = descendantsKilled};
  // Two ways to lose bytes: the decoded head is longer than the capture allows, or the stream went
  // on past the head.
  capture.truncated = out_head.size() > kProcessCaptureMaxBytes || err_head.size() > kProcessCaptureMaxBytes ||
                      out.Total() > out.Head().size() || err.Total() > err.Head().size();
  if (capture.truncated) {
    // Decoding can lengthen text, as one bad byte becomes a 3-byte mark. The min keeps the
    // unsigned difference from wrapping: 10 raw bytes shown as 12 give 0 dropped.
    capture.stdout_dropped_bytes = out.Total() - std::min<std::uint64_t>(out.Total(), capture.stdout_text.size());
    capture.stderr_dropped_bytes = err.Total() - std::min<std::uint64_t>(err.Total(), capture.stderr_text.size());
  }
  return result.WithDetails(ProcessCaptureDetails{std::move(capture)});
}

// The note joins the first text block, so the number and order of blocks stay the same; a result
// without text gets a new block at the front.
ToolResult prependNote(ToolResult result, std::string_view note) {
  for (ToolContent& c : result.Content) {
    if (c.Type == "text") {
      c.Text = std::string(note) + "\n\n" + c.Text;
      return result;
    }
  }
  result.Content.insert(result.Content.begin(), ToolContent{.Type = "text", .Text = std::string(note)});
  return result;
}

// ---- lookup and environment

std::string searchPathOf(const std::vector<envPair>& env) {
  // Searched from the back so that the last of several PATH entries wins, as it does when
  // childEnviron applies them in order. Without an entry this process's own PATH counts, and an
  // unset one is empty.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->key == "PATH") return it->value;
  }
  const char* own = std::getenv("PATH");
  return own == nullptr ? "" : own;
}

// A bare name is looked up on the PATH, an absolute path is returned as it stands, and other names
// holding a slash or backslash are joined to cwd. The last two are not checked for existence, so a
// missing file shows only at the start of the child.
base::Result<std::string> lookPathIn(std::string_view program, std::string_view cwd, const std::vector<envPair>& env) {
  if (program.find_first_of("/\\") == std::string_view::npos) {
    // The one PATH lookup of every child: a match only below wherever this process happens to
    // run (an empty or relative entry) is no match.
    auto found = base::LookPathIn(program, searchPathOf(env));
    if (!found) return base::Unexpected(base::Error("No such file or directory (os error 2)"));
    return *found;
  }
  if (program.starts_with('/')) return std::string(program);
  return base::Join(cwd, program);
}

std::vector<std::string> childEnviron(const std::vector<envPair>& env) {
  std::vector<std::string> out;
  // The user's environment reaches the command; this program's own settings, which carry its
  // secrets, do not, in the sandbox or outside it.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Only the name before "=" is judged; an entry without "=" is judged whole.
    if (!base::IsHostSetting(entry.substr(0, entry.find('=')))) out.emplace_back(entry);
  }
  for (const envPair& p : env) {
    // The "=" belongs to the prefix so that PATH does not match an entry such as PATH_INFO. A
    // match is replaced in place, so a later pair with the same key overrides an earlier one.
    const std::string prefix = p.key + "=";
    auto it = std::find_if(out.begin(), out.end(), [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (it != out.end()) {
      *it = prefix + p.value;
    } else {
      out.push_back(prefix + p.value);
    }
  }
  return out;
}

// Names variables that change how the loader, the C library or a shell behaves before the
// program's own code has its say. ExecuteOnce drops them from a call's additions when the command
// runs unconfined without full access.
bool isLoaderEnvKey(std::string_view key) {
  static constexpr std::string_view kExact[] = {
      "GCONV_PATH", "LOCPATH",   "NLSPATH", "GLIBC_TUNABLES", "HOSTALIASES", "RESOLV_HOST_CONF", "BASH_ENV", "ENV",
      "PS4",        "SHELLOPTS", "BASHOPTS", "IFS",           "CDPATH",      "PROMPT_COMMAND",   "TMPPREFIX", "ZDOTDIR"};
  // Families are matched by prefix, so LD_PRELOAD is caught by LD_. The names above need an exact
  // match: ENV is caught, ENVIRONMENT is not.
  static constexpr std::string_view kPrefixes[] = {"LD_", "MALLOC_", "DYLD_", "BASH_FUNC_"};
  if (std::find(std::begin(kExact), std::end(kExact), key) != std::end(kExact)) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view p) { return key.starts_with(p); });
}

// ---- policy

std::optional<std::string> validateRunProcessSandboxPolicy(std::string_view profile, const processSandboxPolicy& policy) {
  // Direct network needs both the local profile and full access; either one alone is refused.
  if (policy.network == kNetworkDirect && !(profile == kProfileLocal && policy.mode == kSandboxFullAccess)) {
    return "networkPolicy.mode=direct is only supported for danger-full-access local execution; other sandbox modes "
           "require networkPolicy.mode=disabled or proxy";
  }
  // Full access is the absence of a sandbox, so a profile other than local cannot have it. The
  // local profile may still use the narrower modes, with the network disabled or proxied.
  if (profile != kProfileLocal && policy.mode == kSandboxFullAccess) {
    return "executionProfile=" + std::string(profile) +
           " requires sandboxMode to be read-only, workspace-contained, or workspace-write. Use danger-full-access "
           "only for unsandboxed local execution.";
  }
  return std::nullopt;
}

std::string effectiveNetworkPolicy(std::string_view profile, const processSandboxPolicy& policy) {
  // Without a sandbox nothing enforces the requested network mode, so the value reports what the
  // command really has. A local run that asks for proxy counts as direct and therefore gets no
  // proxy hint.
  if (profile == kProfileLocal || policy.mode == kSandboxFullAccess) return std::string(kNetworkDirect);
  return policy.network;
}

bool usesOSSandbox(std::string_view profile, const processSandboxPolicy& policy) {
  // For a policy that passed validateRunProcessSandboxPolicy the profile alone decides, because
  // full access outside the local profile was refused there.
  return profile != kProfileLocal && policy.mode != kSandboxFullAccess;
}

// ---- execution

ToolResult executeRunProcess(const base::Context& ctx, const runProcessRequest& req, const ProcessToolRuntime& runtime) {
  // A copy, so that missing parts can be filled in without touching the caller's runtime; the
  // steps below use python and sandbox without testing for null.
  ProcessToolRuntime rt = runtime;
  if (!rt.python) rt.python = NoManagedPythonRuntime();
  if (!rt.sandbox) rt.sandbox = UnavailableCommandSandbox();
  ToolResult result = ExecuteInner(ctx, req, rt);
  // The advice below speaks of sandbox limits, so a success, a local run or one with full access
  // is returned unchanged.
  if (!IsError(result) || req.profile == kProfileLocal || req.policy.mode == kSandboxFullAccess) return result;
  const std::string lower = base::ToLower(AsText(result));
  // Denials are recognised by the words of the output, in lower case, because the exit code does
  // not tell why a command failed.
  if (lower.find("operation not permitted") == std::string::npos && lower.find("permission denied") == std::string::npos &&
      lower.find("access is denied") == std::string::npos && lower.find("read-only file system") == std::string::npos) {
    return result;
  }
  const std::string recovery =
      req.policy.mode == kSandboxReadOnly
          ? std::string("This session is read-only. Do not retry writes without explicit authorization.")
          : "For temporary file output, create a task subdirectory under " + ScratchDir(req.pc) +
                " in the original workspace and write there instead of Desktop or global /tmp. Do not retry the same "
                "denied destination or weaken the sandbox.";
  return prependNote(std::move(result),
                     "ACCESS_DENIED: The operating system or sandbox denied this operation; the original error below "
                     "identifies the affected resource. " +
                         recovery);
}

namespace {

std::vector<std::string> envStrings(const std::vector<envPair>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const envPair& p : env) out.push_back(p.key + "=" + p.value);
  return out;
}

std::vector<envPair> envPairs(const std::vector<std::string>& env) {
  std::vector<envPair> out;
  out.reserve(env.size());
  for (const std::string& kv : env) {
    // Splits at the first "=", so "A=b=c" gives key A and value "b=c". An entry without "="
    // becomes a key with an empty value, which envStrings writes back as "A=".
    const std::size_t eq = kv.find('=');
    out.push_back({kv.substr(0, eq), eq == std::string::npos ? std::string() : kv.substr(eq + 1)});
  }
  return out;
}

// Waits for the started child under the time limit and makes the result of what it printed.
ToolResult captureLaunched(const base::Context& ctx, base::Process& p, double timeout, std::string_view network);

// Adapts a CommandSandbox to base::Launch: Confine turns the program and options into the
// sandbox's wrapped command. It holds the policy and context of one call, so it is made anew for
// each launch instead of being shared.
class commandLaunchSandbox final : public base::Confinement {
 public:
  commandLaunchSandbox(std::shared_ptr<CommandSandbox> sandbox, processSandboxPolicy policy, processContext pc,
                       std::string session)
      : sandbox_(std::move(sandbox)), policy_(std::move(policy)), pc_(std::move(pc)), session_(std::move(session)) {}

  base::Result<base::Confined> Confine(const base::Program& program, const base::SpawnOptions& o) const override {
    // Inside, the program is named as the call named it: the sandbox's own view finds it.
    resolvedTarget target{.program = o.argv.empty() ? program.Path() : o.argv[0]};
    if (o.argv.size() > 1) target.args.assign(o.argv.begin() + 1, o.argv.end());
    // Confine is const, so the environment flag is set on a copy and the stored context stays as
    // it was given.
    processContext pc = pc_;
    // A filled o.env is the complete environment, while extra_env holds only additions. The flag
    // tells the sandbox which of the two it was handed.
    if (o.env) {
      pc.wholeEnvironment = true;
      target.env = envPairs(*o.env);
    } else {
      target.env = envPairs(o.extra_env);
    }
    MOLVEK_ASSIGN_OR_RETURN(sandboxedCommand w, sandbox_->wrapOSSandbox(target, policy_, pc, session_));
    // A whole environment is passed on exactly as the sandbox returned it; otherwise its pairs are
    // laid over this process's filtered one. w.program is copied here because argv[0] needs it
    // again below.
    base::Confined c{.program = w.program,
                     .env = w.wholeEnvironment ? envStrings(w.env) : childEnviron(w.env),
                     .cleanup = std::move(w.cleanup),
                     .note = std::move(w.note),
                     .ends_descendants = w.endsDescendants,
                     .pass_files = std::move(w.passed)};
    c.argv.push_back(w.program);
    c.argv.insert(c.argv.end(), w.args.begin(), w.args.end());
    return c;
  }

 private:
  std::shared_ptr<CommandSandbox> sandbox_;
  processSandboxPolicy policy_;
  processContext pc_;
  std::string session_;
};

}  // namespace

std::shared_ptr<const base::Confinement> LaunchSandbox(std::shared_ptr<CommandSandbox> sandbox,
                                                       processSandboxPolicy policy, processContext pc,
                                                       std::string sessionID) {
  if (!sandbox) sandbox = UnavailableCommandSandbox();
  return std::make_shared<commandLaunchSandbox>(std::move(sandbox), std::move(policy), std::move(pc),
                                                std::move(sessionID));
}

// The error is plain text that spawnAndCapture puts after "Error: ". env matters because a PATH
// set for the call decides where a bare name is found, and cwd is handed over for the lookup as
// well.
std::expected<base::Program, std::string> findCallProgram(std::string_view program, std::string_view cwd,
                                                          const std::vector<envPair>& env) {
  // The run's own command: found as its shell would find it, the venv it activated included;
  // never in a folder another user could have put a program in.
  auto found = base::Program::Find(program, base::CommandSearchPath(searchPathOf(env)), cwd);
  if (found) return std::move(*found);
  // A program that is not there fails as it would outside; one the program rule refuses says so.
  if (base::Is(found.error(), base::ErrExecNotFound()) || base::IsNotExist(found.error())) {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  }
  return std::unexpected(found.error().Message());
}

ToolResult spawnAndCapture(const base::Context& ctx, std::string_view program, const std::vector<std::string>& args,
                           double timeout, std::string_view cwd, const std::vector<envPair>& env,
                           std::string_view network, spawnMode mode) {
  return spawnAndCapture(ctx, base::Place::Host(base::HostReason::kUnconfinedCommand), program, args, timeout, cwd,
                         env, network, mode);
}

ToolResult spawnAndCapture(const base::Context& ctx, const base::Place& where, std::string_view program,
                           const std::vector<std::string>& args, double timeout, std::string_view cwd,
                           const std::vector<envPair>& env, std::string_view network, spawnMode mode) {
  auto found = findCallProgram(program, cwd, env);
  if (!found) return ErrorResult("Error: " + found.error());
  base::SpawnOptions o;
  o.argv.reserve(args.size() + 1);
  // argv[0] is the name the call used, while found is the file to start. Programs that act by
  // their own name depend on it, and Confine passes that same name to the sandbox.
  o.argv.emplace_back(program);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Three cases: a complete environment is used untouched, a sandboxed child gets only the
  // additions, and a host child gets the filtered environment with a PATH made for it.
  if (mode.wholeEnvironment) {
    o.env = envStrings(env);
  } else if (where.InSandbox()) {
    o.extra_env = envStrings(env);  // the sandbox lays them over this program's own
  } else {
    o.env = childEnviron(env);
    // What the command starts by name is looked up where the program was: never in a folder
    // another user could have put a program in.
    const std::string trusted = "PATH=" + base::CommandSearchPath(searchPathOf(env));
    // Removes each PATH entry before adding the new one, so the child cannot pick up a second,
    // different value.
    std::erase_if(*o.env, [](const std::string& kv) { return kv.starts_with("PATH="); });
    o.env->push_back(trusted);
  }
  o.dir = std::string(cwd);
  // Input is the null device, so a command that reads from standard input sees end of file instead
  // of waiting for the time limit.
  o.std_in = base::Stdio::Null();
  o.std_out = base::Stdio::Pipe();
  o.std_err = base::Stdio::Pipe();
  // The group is what SignalGroup and KillGroup act on later; it also keeps those signals away
  // from this process.
  o.new_process_group = true;
  // Descendants that leave the group (setsid, double forks, daemons) end with the call too.
  o.reap_descendants = mode.reapDescendants;
  o.pass_fds = std::move(mode.passFds);
  auto launched = base::Launch(*found, where, std::move(o));
  if (!launched) {
    if (where.InSandbox()) return ErrorResult(launched.error().Message());
    return ErrorResult("Error: " + LegacyIOError(launched.error()));
  }
  ToolResult answer = captureLaunched(ctx, launched->process, timeout, network);
  // The sandbox's end step (its sweep) runs once the child is gone; what it undid leads the result.
  if (std::string note = launched->Finish(); !note.empty()) answer = prependNote(std::move(answer), note);
  return answer;
}

namespace {

// Two threads fill the captures while this one waits for the child. If the wait fails, the group
// is ended first and the readers are joined after; if the child exits, its output is drained for a
// while, what it left running is killed, and the readers are joined before the captures are read.
ToolResult captureLaunched(const base::Context& ctx, base::Process& p, double timeout, std::string_view network) {
  StreamCapture out_cap;
  StreamCapture err_cap;
  // Detached from ctx on purpose of order: cancelling the call must first end the child, and only
  // finish_readers stops the reading.
  auto [read_ctx, stop_reading] = base::WithCancel(base::Background());
  base::Signal out_done;
  base::Signal err_done;
  // One thread for each pipe, because reading them in turn could deadlock: a child blocked on a
  // full stderr never closes stdout. The signal closes after the last write, which lets the drain
  // wait for it with a deadline, as join cannot.
  std::jthread out_reader([&, rc = read_ctx] {
    Pump(rc, p.Stdout(), out_cap);
    out_done.Close();
  });
  std::jthread err_reader([&, rc = read_ctx] {
    Pump(rc, p.Stderr(), err_cap);
    err_done.Close();
  });
  // Cancelling first wakes a reader whose pipe some process still holds open; join would otherwise
  // hang on it. StreamCapture::Write takes no lock, so the captures may be read only after both
  // joins.
  auto finish_readers = [&] {
    stop_reading();
    out_reader.join();
    err_reader.join();
  };

  auto [wait_ctx, stop_timer] = base::WithTimeout(ctx, LimitOf(timeout));
  auto status = p.Wait(wait_ctx);
  stop_timer();
  if (!status) {
    // Taken before the termination, which can last for the whole grace period, so a cancellation
    // that arrives meanwhile is not named as the cause.
    const bool cancelled = ctx.Cancelled();
    TerminateProcessGroup(p);
    finish_readers();
    if (cancelled) return ErrorResult("Command cancelled");
    if (wait_ctx.Cancelled()) return ErrorResult("Command timed out after " + base::FormatFloat(timeout, 'f', -1) + "s");
    return ErrorResult("Error: " + LegacyIOError(status.error()));
  }

  const auto drain_deadline = std::chrono::steady_clock::now() + kOutputDrain;
  // Both streams share one deadline, so the wait is 2 seconds in all, not for each. A command like
  // "sleep 100 &" can exit with 0 while the sleep holds stdout open; drained is then false.
  const bool drained = out_done.WaitUntil(drain_deadline) && err_done.WaitUntil(drain_deadline);
  // Background children of the command end with its call, wherever they went.
  (void)p.KillGroup();
  // This count, not the kill of the group, feeds the note on background processes in the result.
  const int killed = p.SweepDescendants();
  finish_readers();

  std::optional<int> code;
  // Stays empty after a death by signal, which finalizeProcessOutput shows as killed instead of
  // giving a code.
  if (status->Exited()) code = status->code;
  // Output that had to be cut off makes the run a failure even when the exit code is 0, since what
  // was captured may be incomplete.
  return finalizeProcessOutput(out_cap, err_cap, code, status->Success() && drained, network, killed);
}

}  // namespace

}  // namespace molvek::tools
