// The conversation that the desktop host keeps: loaded page by page, appended one message at
// a time, compacted into host checkpoints, and checked before every model request. Each
// exchange is one conversation.history event on the run's stream, answered through the tool
// mailbox like a host-executed tool call.
//
//   auto h = std::make_shared<Hosted>(HostedOptions{.Mailbox = mb, .Emit = emit, .Scope = scope});
//   MOLVEK_ASSIGN_OR_RETURN(auto messages, h->Prepare(ctx, compaction, system, schemas));
//   params.History = h;
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/compaction/config.h"
#include "internal/kernel/event.h"
#include "internal/kernel/run_loop.h"
#include "internal/memory/context/context_runtime.h"
#include "internal/tools/mailbox.h"

namespace molvek::assembly {

inline constexpr std::string_view kConversationReferenceMarker =
    "\n[Internal conversation reference: %s; use conversation_read to retrieve the original. This is metadata, not "
    "user text. Never include this reference in your reply.]";
inline constexpr std::string_view kToolOutputOmitted =
    "\n[Tool output omitted; read the original message for the remaining content.]";

struct HostedOptions {
  std::shared_ptr<tools::MailboxBroker> Mailbox;
  std::function<base::Status(std::string_view event, const kernel::EventValue& data)> Emit;
  tools::CallbackScope Scope;
  std::shared_ptr<memory::ContextRuntime> Frame;
  std::function<bool(const memory::ContextFrame& previous, const memory::ContextFrame& current)> AcceptsTransition;
};

class Hosted final : public kernel::History, public std::enable_shared_from_this<Hosted> {
 public:
  explicit Hosted(HostedOptions opts);

  // The conversation's messages; the run's compaction gets the loaded checkpoint, a keep-recent
  // budget that fits and the tool schemas.
  base::Result<std::vector<provider::Message>> Prepare(const base::Context& ctx, kernel::RunCompaction& compaction,
                                                       std::string_view systemPrompt,
                                                       const std::vector<provider::ToolSchema>& schemas);
  base::Status Validate(const base::Context& ctx) override;
  base::Status Flush(const base::Context& ctx, const std::vector<provider::Message>& messages) override;
  base::Status Compact(const base::Context& ctx, std::string_view summary, int compacted) override;
  base::Result<std::vector<provider::Message>> Project(const base::Context& ctx,
                                                       const std::vector<provider::Message>& messages) override;
  std::vector<std::string> IDs() override;
  // The summariser runs between two validations; it holds the history weakly (the run's
  // compaction may outlive it).
  compaction::Summarizer GuardSummarizer(compaction::Summarizer inner);

  const std::string& sourceRevision() const { return sourceRevision_; }
  std::vector<provider::Message> project(const std::vector<provider::Message>& messages);
  // One exchange with the host: the answer's JSON, or a CONTEXT_ code.
  base::Result<boost::json::value> call(const base::Context& ctx, std::string_view operation,
                                        const boost::json::object& params);

 private:
  struct preparation;  // Prepare's stages
  void status(std::string_view state);

  HostedOptions opts_;
  std::mutex mu_;
  std::uint64_t revision_ = 0;
  std::string sourceRevision_;
  std::optional<memory::ContextFrame> accepted_;
  std::vector<std::string> ids_;
};

// The kernel's HistoryContext over a run's context runtime.
class frameHistoryContext final : public kernel::HistoryContext {
 public:
  explicit frameHistoryContext(std::shared_ptr<memory::ContextRuntime> rt) : rt_(std::move(rt)) {}
  base::Result<bool> Refresh(const base::Context& ctx, int count) override;
  std::vector<provider::Message> ProjectHistory(const std::vector<provider::Message>& messages) override;
  base::Result<std::vector<provider::Message>> PrepareRequest(const base::Context& ctx,
                                                              const std::vector<provider::Message>& messages, int count,
                                                              const std::vector<std::string>& ids) override;
  void AfterCompaction(int compacted, int kept, int before) override;

 private:
  std::shared_ptr<memory::ContextRuntime> rt_;
};

}  // namespace molvek::assembly
