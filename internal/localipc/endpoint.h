// The local socket through which the program talks to a service process on the same machine.
// This package only names the socket, tells whether it exists and removes it; the service
// process creates it and the program's client connects to it.
//
//   Endpoint e = New(settings_dir, "cu-" + std::to_string(pid) + "-1");   // <dir>/cu-42-1.sock
//   start_daemon(e.Addr());
//   while (!e.Ready()) wait();
//   if (auto st = e.Verify(); !st) refuse(st.error());                    // before connecting
//   e.Cleanup();
//
// Without a folder the socket goes to an owner-only folder: $XDG_RUNTIME_DIR, else a 0700
// folder "molvek-ipc-<uid>" of the fallback folder (the data directory), else of $TMPDIR or
// /tmp; a shared temporary folder would let another user put a socket there first.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace molvek::localipc {

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::string addr) : addr_(std::move(addr)) {}

  const std::string& Addr() const { return addr_; }
  // A file system entry exists at the path.
  bool Ready() const;
  // Removes the entry; failures are ignored.
  void Cleanup() const;
  // The entry is a socket owned by this user in a folder that no other user can write to.
  base::Status Verify() const;

 private:
  std::string addr_;
};

// fallback_dir: where the owner-only folder goes when there is no folder and no
// XDG_RUNTIME_DIR (the data directory; empty: $TMPDIR or /tmp).
Endpoint New(std::string_view folder, std::string_view name, std::string_view fallback_dir = {});

}  // namespace molvek::localipc
