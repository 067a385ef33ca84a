/*
 * Decides whether a run compacts its conversation and builds the compactor for it. Settings are
 * layered: built-in defaults, then the config file, then the request's own members, and the result
 * is turned into a token budget for the context window. assembleRunCompaction uses that budget
 * with the run's tools and a summarizer, then looks for a summary stored by an earlier compaction
 * of the session. Runs with hosted_history take a separate path: they are validated more strictly,
 * get a fixed recovery hint and never ask the session store.
 */
#include "internal/assembly/assemble_compaction.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "internal/assembly/assemble.h"
#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/compaction/compact.h"
#include "internal/config/store.h"
#include "internal/kernel/kernel_compactor.h"

namespace molvek::assembly {
namespace {

struct hostedHistoryWire {
  // Optional, so that a missing version can be told from a given one; parseHostedHistoryEnabled
  // refuses both a missing version and one other than 1.
  std::optional<std::int64_t> Version;
};

struct loadCompactionParams {
  std::string ImagesDir;
  std::string SessionID;
  std::string SessionsDir;
};

struct storedCompaction {
  std::string Summary;
  std::int64_t CoveredMessageCount = 0;
};

}  // namespace
}  // namespace molvek::assembly

// A specialization has to stand in a namespace enclosing the template and come before its first
// use, so the assembly namespace is closed above and reopened after the three of them.
template <>
struct molvek::base::JsonFields<molvek::assembly::hostedHistoryWire> {
  using T = molvek::assembly::hostedHistoryWire;
  static constexpr std::string_view kName = "hostedHistoryWire";
  static constexpr auto kFields = std::make_tuple(JsonField("version", &T::Version));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::loadCompactionParams> {
  using T = molvek::assembly::loadCompactionParams;
  static constexpr std::string_view kName = "loadCompactionParams";
  static constexpr auto kFields = std::make_tuple(JsonField("images_dir", &T::ImagesDir),
                                                  JsonField("session_id", &T::SessionID),
                                                  JsonField("sessions_dir", &T::SessionsDir));
};

template <>
struct molvek::base::JsonFields<molvek::assembly::storedCompaction> {
  using T = molvek::assembly::storedCompaction;
  static constexpr std::string_view kName = "storedCompaction";
  static constexpr auto kFields = std::make_tuple(JsonField("summary", &T::Summary),
                                                  JsonField("covered_message_count", &T::CoveredMessageCount));
};

namespace molvek::assembly {
namespace {

constexpr std::string_view kHostedHistoryHint =
    "Original messages remain in conversation storage. Use conversation_read with a message id to retrieve exact "
    "text.";

// The whole text must be digits: "", "-1", "+5", " 5" and "12x" give nothing, and so does a number
// too large for 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// An absent or blank member means off, not an error. Once something is given it must decode with
// version 1: {"version":1} turns it on, {"version":2} and {} are refused.
base::Result<bool> parseHostedHistoryEnabled(const RawParamMap& raw) {
  auto it = raw.find("hosted_history");
  if (it == raw.end() || RawIsBlank(it->second.view())) return false;
  auto w = base::FromJSON<hostedHistoryWire>(base::TrimSpace(it->second.view()));
  if (w && w->Version == 1) return true;
  return std::unexpected(base::Error("CONTEXT_VERSION_UNSUPPORTED"));
}

std::optional<std::uint32_t> parsePositiveU32Field(std::string_view raw) {
  if (RawIsBlank(raw)) return std::nullopt;
  const std::string_view t = base::TrimSpace(raw);
  const auto kind = JSONKind(t);
  if (kind == base::JsonType::kNumber) {
    auto f = base::ParseJSONFloat64(t);
    // The upper bound is checked before the cast, since converting a double outside the target's
    // range is undefined. A fraction is cut off: 4096.9 becomes 4096.
    if (!f || !(*f > 0) || *f > 4294967295.0) return std::nullopt;
    return static_cast<std::uint32_t>(std::trunc(*f));
  }
  if (kind != base::JsonType::kString) return std::nullopt;
  auto s = JSONStringValue(t);
  if (!s) return std::nullopt;
  auto v = parseDecimal(*s);
  // parseDecimal works in 64 bits, so 4294967296 arrives here intact and is refused instead of
  // wrapping to 0.
  if (!v || *v == 0 || *v > 4294967295ull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint32_t> resolveModelMaxOutputTokens(const RawParamMap& raw) {
  // The limit counts just for requests that carry hosted_history; for others
  // model_max_output_tokens is ignored here, whatever its value.
  auto it = raw.find("hosted_history");
  if (it == raw.end() || RawIsBlank(it->second.view())) return std::nullopt;
  auto m = raw.find("model_max_output_tokens");
  if (m == raw.end()) return std::nullopt;
  return parsePositiveU32Field(m->second.view());
}

base::Status validateHostedHistoryRun(const RawParamMap& raw, const RunRequestWire& wire, bool hosted_history,
                                      std::size_t message_count, bool persist_session, bool compaction_enabled) {
  if (!hosted_history) return base::OkStatus();
  // Either source of an output limit is enough. This check comes first, so a request that breaks
  // several rules gets the budget error.
  if (wire.ModelMaxOutputTokens == 0 && !resolveModelMaxOutputTokens(raw)) {
    return std::unexpected(base::Error("CONTEXT_OUTPUT_BUDGET_INVALID"));
  }
  if (!wire.HostedProvider || message_count > 0 || persist_session) {
    return std::unexpected(
        base::Error("hosted_history requires hosted_provider, empty seed and persist_session=false"));
  }
  if (!compaction_enabled) return std::unexpected(base::Error("hosted_history requires compaction"));
  return base::OkStatus();
}

// Takes the number bare or as a JSON string, so 8192 and "8192" give the same result. Unlike
// parsePositiveU32Field it refuses fractions and exponents, and it reports bad input as an error
// rather than as no value.
base::Result<std::uint32_t> parseCompactionReserveTokens(std::string_view raw) {
  const base::Error invalid("compaction_reserve_tokens must be a positive u32");
  const std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return std::unexpected(invalid);
  std::string text(t);
  if (t.starts_with('"')) {
    auto s = base::FromJSON<std::string>(t);
    if (!s) return std::unexpected(invalid);
    text = std::move(*s);
  }
  auto v = parseDecimal(text);
  if (!v || *v == 0 || *v > 4294967295ull) return std::unexpected(invalid);
  return static_cast<std::uint32_t>(*v);
}

base::Result<agentCompaction> resolveAgentCompaction(const RawParamMap& raw, std::uint32_t context_window) {
  config::CompactionSettings settings;  // enabled, no reserve, no keep-recent
  settings.Enabled = true;
  if (auto it = raw.find("config_path"); it != raw.end()) {
    // The path is the JSON string decoded; only a regular file is read (a pipe or device
    // named by the caller could block or never end), and nothing is ever created.
    if (auto path = JSONStringValue(base::TrimSpace(it->second.view())); path && !base::TrimSpace(*path).empty()) {
      const std::string file(base::TrimSpace(*path));
      std::error_code ec;
      if (std::filesystem::is_regular_file(file, ec)) {
        auto loaded = config::NewStoreWithPath(file).LoadIfExists();
        // The file's settings replace the defaults as a whole, Enabled included. A file that is
        // missing or fails to load leaves the defaults in place without an error.
        if (loaded && loaded->Exists) settings = loaded->Config.Compaction;
      }
    }
  }
  if (auto it = raw.find("compaction_enabled"); it != raw.end()) {
    // Only the bare literal true enables; other values that are present, the quoted "true" and
    // null among them, turn compaction off even if the config file has it on.
    settings.Enabled = base::TrimSpace(it->second.view()) == "true";
  }
  if (auto it = raw.find("compaction_reserve_tokens"); it != raw.end() && !RawIsBlank(it->second.view())) {
    // This runs whether or not compaction is enabled, so a malformed reserve fails the request
    // even with compaction switched off.
    MOLVEK_ASSIGN_OR_RETURN(std::uint32_t reserve, parseCompactionReserveTokens(it->second.view()));
    settings.ReserveTokens = reserve;
  }
  agentCompaction out{.Enabled = settings.Enabled};
  // Without a window there is nothing to divide, so the budget keeps its default value and just
  // Enabled carries meaning.
  if (context_window == 0) return out;
  MOLVEK_ASSIGN_OR_RETURN(out.Budget,
                          compaction::ResolveBudget(context_window, settings.ReserveTokens, settings.KeepRecentTokens));
  return out;
}

// Presence alone counts: an empty array is still an explicit seed and keeps the stored summary out
// of the run.
bool hasExplicitSeedMessages(const RawParamMap& raw) { return raw.contains("messages"); }

// With "/data/s" and "s1" the path is "/data/s/s1.jsonl"; without a folder it is just "s1.jsonl".
std::string compactionRecoveryHint(std::string_view sessions_dir, std::string_view session_id, std::int64_t count) {
  std::string path = sessions_dir.empty() ? std::string(session_id) + ".jsonl"
                                          : std::string(sessions_dir) + "/" + std::string(session_id) + ".jsonl";
  return base::Sprintf(
      "The full earlier conversation that was compacted is still in the session file (%s, first %d records). If "
      "this task needs a compacted original detail, read that file to recover it. Those records are historical "
      "facts, not a new user request.",
      path, count);
}

base::Result<std::optional<kernel::RunCompaction>> assembleRunCompaction(
    const base::Context& ctx, const RawParamMap& raw, const AssembleOptions& opts, const RunRequestWire& wire,
    const std::vector<tools::ToolPtr>& tools, const provider::Config& provider_cfg, bool hosted_history) {
  using Out = std::optional<kernel::RunCompaction>;
  // An empty result means the run has no compaction; errors are kept for settings that cannot be
  // used.
  if (wire.ContextWindow == 0) return Out();
  MOLVEK_ASSIGN_OR_RETURN(agentCompaction resolved, resolveAgentCompaction(raw, wire.ContextWindow));
  if (!resolved.Enabled) return Out();

  compaction::Config cfg;
  cfg.HostedHistory = hosted_history;
  cfg.Enabled = true;
  cfg.ContextWindow = wire.ContextWindow;
  cfg.ReserveTokens = resolved.Budget.ReserveTokens;
  cfg.KeepRecentTokens = resolved.Budget.KeepRecentTokens;
  cfg.PreserveRecentTurns = compaction::defaultPreserveTurns;
  cfg.ToolResultMaxChars = compaction::defaultToolResultMax;
  cfg.ToolResultPreviewChars = compaction::defaultToolPreviewChars;
  for (const tools::ToolPtr& t : tools) {
    if (!t) continue;
    tools::ToolSchema s = tools::ToProviderSchema(t->Spec());
    cfg.ToolSchemas.push_back(
        {.Name = std::move(s.Name), .Description = std::move(s.Description), .InputSchema = std::move(s.InputSchema)});
  }
  // A copy, so the smaller output limit set for hosted history applies to the summary calls and
  // not to the run's own model calls.
  provider::Config summary_cfg = provider_cfg;
  if (hosted_history) summary_cfg.MaxTokens = 4096;
  cfg.Summarize = compaction::NewStreamerSummarizer(opts.Streamer, std::move(summary_cfg));

  kernel::RunCompaction rc;
  rc.Compactor = kernel::NewKernelCompactor(std::move(cfg));
  if (hosted_history) {
    rc.RecoveryHint = std::string(kHostedHistoryHint);
    return Out(std::move(rc));
  }
  const std::string session_id(base::TrimSpace(wire.SessionID));
  // Gives null both when there is no session store and when the store does not offer the
  // compaction interface; either way the run goes on without a stored summary.
  auto* store = dynamic_cast<compactionSessionStore*>(opts.SessionStore.get());
  if (hasExplicitSeedMessages(raw) || opts.Stateless || store == nullptr || session_id.empty()) {
    return Out(std::move(rc));
  }
  auto load_params = base::ToJSON(
      loadCompactionParams{.ImagesDir = wire.ImagesDir, .SessionID = wire.SessionID, .SessionsDir = wire.SessionsDir});
  if (!load_params) return Out(std::move(rc));
  protocol::Response resp = store->HandleLoadCompaction(
      ctx, protocol::Request{.ID = std::nullopt, .Method = "session.load-compaction",
                             .Params = RawJSON(std::move(*load_params))});
  // From here on, a failed load, a blank answer, unreadable JSON or an empty summary does not fail
  // the run: the compactor is returned without earlier data.
  if (resp.Error || RawIsBlank(resp.Result.view())) return Out(std::move(rc));
  auto stored = base::FromJSON<storedCompaction>(base::TrimSpace(resp.Result.view()));
  if (!stored || stored->Summary.empty()) return Out(std::move(rc));
  // The stored count goes into the hint, not into CoveredCount: a stored count of 12 gives
  // CoveredCount 0 and a hint that names the first 12 records. With a count of zero or less the
  // summary is used without a hint.
  rc.Data = kernel::CompactionData{.Summary = stored->Summary, .CoveredCount = 0};
  if (stored->CoveredMessageCount > 0) {
    rc.RecoveryHint = compactionRecoveryHint(wire.SessionsDir, wire.SessionID, stored->CoveredMessageCount);
  }
  return Out(std::move(rc));
}

}  // namespace molvek::assembly
