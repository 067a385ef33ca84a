// What a bot with a Feishu binding gets in each run: a prompt section and three model tools
// (listing its group chats, finding people, sending, with "ask" registering a pending
// confirmation that the person's reply answers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/bot/record.h"
#include "internal/channels/feishu/pending.h"
#include "internal/channels/feishu/pool.h"
#include "internal/tools/tool.h"

namespace molvek::channels::feishu {

struct BotToolsDeps {
  bot::Bot Bot;
  std::string SessionID;
  std::string ChannelChatID;
  std::shared_ptr<feishu::Pool> Pool;
  PendingConfirmStore* Pending = nullptr;
};

// Empty when the bot has no Feishu app id and secret.
std::string PromptSection(const bot::Bot* bot, bool connected);

class listChatsTool final : public tools::Tool {
 public:
  explicit listChatsTool(BotToolsDeps deps) : deps_(std::move(deps)) {}
  tools::ToolSpec Spec() const override;
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;

 private:
  BotToolsDeps deps_;
};

class findPeopleTool final : public tools::Tool {
 public:
  explicit findPeopleTool(BotToolsDeps deps) : deps_(std::move(deps)) {}
  tools::ToolSpec Spec() const override;
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;

 private:
  BotToolsDeps deps_;
};

class sendTool final : public tools::Tool {
 public:
  explicit sendTool(BotToolsDeps deps) : deps_(std::move(deps)) {}
  tools::ToolSpec Spec() const override;
  tools::ExecuteResult Execute(const base::Context& ctx, const tools::ToolCall& call) override;

 private:
  BotToolsDeps deps_;
};

// The three tools sharing one set of dependencies.
std::vector<tools::ToolPtr> NewBotTools(const BotToolsDeps& deps);

}  // namespace molvek::channels::feishu
