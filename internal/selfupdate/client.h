// The manager's HTTP clients: a template's settings, a whole-request time-out, redirects
// followed by hand (at most ten requests) and the feed's credentials kept from every URL
// that is not of the configured feed's origin.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/selfupdate/manager.h"

namespace molvek::selfupdate {

// An answer whose body is read from `stream`; the time-out runs until it is destroyed.
struct guardedResponse {
  ~guardedResponse();
  std::unique_ptr<base::HttpStream> stream;
  std::string url;  // of the last request of the chain
  base::Context ctx;
  base::CancelFunc cancel;
};

class guardedClient {
 public:
  guardedClient(std::shared_ptr<const HTTPClientTemplate> tmpl, std::chrono::milliseconds wanted,
                std::string feed_url, std::string auth_header);

  // GET url with headers (plus the feed's header when url is of its origin), following
  // redirects. A status outside 3xx-with-Location ends the chain and is the answer.
  base::Result<std::unique_ptr<guardedResponse>> Get(const base::Context& ctx, const std::string& url,
                                                     base::HttpHeaders headers, bool identity_encoding = false) const;
  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  std::shared_ptr<const HTTPClientTemplate> tmpl_;
  std::chrono::milliseconds timeout_;
  std::string feed_url_;
  std::optional<std::pair<std::string, std::string>> auth_;
};

// Threads the manager owns: the loop and the scheduled restarts. The destructor stops the
// loop (its context is cancelled) and joins everything.
struct Manager::background {
  std::mutex mu;
  std::vector<std::jthread> threads;
  base::CancelFunc stop_loop;
};

// Local time in RFC 3339 with whole seconds and the zone offset.
std::string nowRFC3339();

// A probe file ".molvek-writecheck-*" can be made in dir (and is removed at once).
bool isDirWritable(const std::string& dir);

}  // namespace molvek::selfupdate
