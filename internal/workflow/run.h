// What one execution shares between its receiving loop, its operation tasks and its actors:
// the writer and request table of the worker, and the actor state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/workflow/manager.h"

namespace molvek::workflow {

class workerRPC {
 public:
  // io bounds every write: teardown cancels it, so a worker that stops reading cannot hold a
  // sender for ever.
  workerRPC(base::PipeWriter* in, base::Context io) : stdin_(in), io_(std::move(io)) {}
  base::Status send(const Value& v);
  base::Result<Value> submit(const base::Context& ctx, const Value& instance, const Value& value);
  void resolve(const std::string& id, Value v);
  std::size_t pendingCount();
  // Closes the worker's standard input; every later send fails.
  void close();

 private:
  std::mutex mu_;
  base::PipeWriter* stdin_;
  base::Context io_;
  bool broken_ = false;
  std::map<std::string, std::shared_ptr<base::Chan<Value>>, std::less<>> pending_;
};

struct actorRun {
  Manager* m = nullptr;
  std::string owner;
  const execParams* p = nullptr;
  std::string dir;
  workerRPC* rpc = nullptr;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<base::Chan<char>>, std::less<>> locks;
  std::map<std::string, base::CancelFunc, std::less<>> asks;

  std::pair<base::Context, std::function<void()>> begin(const base::Context& ctx, const Value& instance);
  void cancelAsk(const Value& instance);
  base::Result<Value> ask(const base::Context& ctx, const Value& data);
  std::shared_ptr<base::Chan<char>> lockFor(const std::string& session);
};

// The snake_case form of an end reason ("MaxTurns" -> "max_turns").
std::string snakeCase(std::string_view s);
// The last assistant text of a run result's messages.
std::string lastAssistantText(const Value& messages);

}  // namespace molvek::workflow
