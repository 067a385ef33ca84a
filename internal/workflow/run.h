// What one execution shares between its receiving loop, its operation tasks and its actors:
// the writer and request table of the worker, and the actor state.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/chan.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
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
  // The run's journal, open for as long as the run is.
  store* st = nullptr;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<base::Chan<char>>, std::less<>> locks;
  std::map<std::string, base::CancelFunc, std::less<>> asks;

  std::pair<base::Context, std::function<void()>> begin(const base::Context& ctx, const Value& instance);
  void cancelAsk(const Value& instance);
  base::Result<Value> ask(const base::Context& ctx, const Value& data);
  std::shared_ptr<base::Chan<char>> lockFor(const std::string& session);
};

// The sites of the checked script, as the worker reports them with the route preview: each id
// with its kind ("actor", "ask", "world", "artifact", "report") and operation. Every operation
// the worker asks for is held to it, so what the preview shows bounds what runs.
struct siteTable {
  struct site {
    std::string kind;
    std::string op;
    // A world site's arguments as its label shows them: a command's program and a word per
    // position (null where the run decides it; open when more follow that the run decides), a
    // read's arguments one by one (null where the run decides). A request must send these.
    std::string program;
    Array words;
    bool open = false;
  };
  std::map<std::string, site, std::less<>> sites;
};

// The table of a route-prepared event, refused unless the preview's actions are all its ask and
// world sites.
base::Result<siteTable> readSiteTable(const Value& event);
// Whether an operation of the worker ("ask", "world", "artifact") names a site of the table
// of the kind and operation it asks for, and a world operation the arguments its label shows;
// a command's package script is read in cwd, where one is given.
base::Status checkSite(const siteTable& t, std::string_view op, const Value& data, std::string_view cwd = {});

// One line of the worker's standard output, or how the stream ended.
struct lineResult {
  std::string line;
  std::optional<base::Error> err;  // set with the last offer
  bool eof = false;
  bool cap = false;
};

// Reads the worker's standard output a line at a time and offers each line to lines; a line
// that grows past 4 MiB is offered as the cap failure and reading stops. Closes lines.
void readStdout(const base::Context& ctx, base::PipeReader* out, base::Chan<lineResult>& lines);
// Drops trailing carriage returns and line feeds.
void stripLine(std::string& s);
// Starts the worker of a command with its standard input and output on pipes, in a group of
// its own whose descendants are reaped with it.
base::Result<base::Process> spawnWorker(const workerCmd& c, base::Stdio std_err);
// The worker script in an anonymous file sealed against every change, and the name the runtime
// opens it by (this process's descriptor, good while file is open): no folder holds it, so no
// command can rewrite it, and nothing of it outlives the process.
struct workerScriptFile {
  base::File file;
  std::string path;
};
base::Result<workerScriptFile> sealedWorkerScript();

// The snake_case form of an end reason ("MaxTurns" -> "max_turns").
std::string snakeCase(std::string_view s);
// The last assistant text of a run result's messages.
std::string lastAssistantText(const Value& messages);

}  // namespace molvek::workflow
