// agent.compact: compacts a stored session outside any run. The older part of the history
// after the previous checkpoint is summarised with the model (the previous summary carried on),
// the recent part is kept, and a version 2 checkpoint is saved so that later runs send the
// summary in place of the covered messages.
//
//   CompactDeps deps{.Store = NewManagerCompactStore(mgr), .DataDir = dir,
//                    .ResolveSystemPrompt = ResolveSystemPromptFromParams};
//   protocol::Response resp = HandleCompact(ctx, deps, req);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/assembly/params.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/compaction/budget.h"
#include "internal/protocol/envelope.h"
#include "internal/provider/stream.h"
#include "internal/session/compaction.h"
#include "internal/session/manager.h"

namespace molvek::assembly {

// The session store as compaction on request uses it.
class CompactSessionStore {
 public:
  virtual ~CompactSessionStore() = default;
  // The covered-through record id and the hash of the first covered records.
  virtual base::Result<session::Checkpoint> CompactionCheckpoint(const base::Context& ctx, std::string_view session_id,
                                                                 std::int64_t covered,
                                                                 const protocol::Request& req) = 0;
  virtual protocol::Response HandleLoad(const base::Context& ctx, const protocol::Request& req) = 0;
  virtual protocol::Response HandleLoadCompaction(const base::Context& ctx, const protocol::Request& req) = 0;
  virtual protocol::Response HandleSaveCompaction(const base::Context& ctx, const protocol::Request& req) = 0;
};

std::shared_ptr<CompactSessionStore> NewManagerCompactStore(std::shared_ptr<session::Manager> manager);

// The request's params are decoded once, as a run's are (DecodeRunParamMap), and every reader
// below, check or action, reads that one map.
//
// (parameters, data directory) to the system prompt text.
using SystemPromptResolver = std::function<std::string(const RawParamMap& params, const std::string& data_dir)>;

struct CompactDeps {
  std::shared_ptr<CompactSessionStore> Store;  // none: -3 "session store unavailable"
  std::string DataDir;
  std::shared_ptr<provider::Streamer> Streamer;  // none: the default driver
  SystemPromptResolver ResolveSystemPrompt;      // none: no system prompt
  // Refuses the caller's folders and configuration path before anything is read (-2); given
  // the request's params as sent and as decoded.
  std::function<base::Status(const base::RawJSON& params, const RawParamMap& raw)> CheckPaths;
};

protocol::Response HandleCompact(const base::Context& ctx, const CompactDeps& deps, const protocol::Request& req);

// `system_prompt` as text, else as an object read by parseSystemPrompt, else the configured
// prompt (`config_path`, else the data directory's file), else the built-in identity prompt.
std::string ResolveSystemPromptFromParams(const RawParamMap& params, const std::string& data_dir);

// `config_path`, when given, must name a file inside the data directory (links resolved);
// else "params.config_path is outside the data folder: <path>".
base::Status checkCompactConfigPath(const RawParamMap& params, std::string_view data_dir);

// Building blocks.
base::Result<std::uint32_t> parseContextWindow(const RawParamMap& params);
base::Result<compaction::ResolvedBudget> resolveCompactionBudget(const RawParamMap& params, std::uint32_t context_window,
                                                                 const std::string& data_dir);

}  // namespace molvek::assembly
