// A stdio server's listing connection kept for the server's tool calls, so that a server slow to
// start is not started again for each call made after its listing in this process.
//
//   KeepHeldConnections();  // an engine's life: connections are held only while a keeper lives
//   ... holdListingConnection(spec, std::move(conn));      // on the thread that started the server
//   startHeldConnection(spec);   // a caller whose listing was shared gets a process of its own
//   heldLease lease = borrowHeldConnection(ctx, spec, cancel);  // in a call; empty when none waits
//   returnHeldConnection(std::move(lease), answered);
//
// A server's process lives as long as the thread that started it, so that thread holds the
// connection and lends it to one call at a time. The thread lets it go (closing it, its threads
// joined) after kHeldConnectionIdle without a call, when kMaxHeldConnections newer ones are held
// or a new one finds the process past the held connections' thread or memory budget, when a call
// did not give it back whole, when a later listing of the same server holds its own, when a call
// finds that a folder entered the model's reach after its server started on the host (the call
// then waits for a process started without it, as after an idle end), or when the
// last keeper goes: the last release returns only once every held connection is closed, a call
// that had one cancelled first, and ends the starts still under way and the listings still
// waiting for a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "internal/base/context.h"
#include "internal/mcp/connect.h"
#include "internal/mcp/spec.h"

namespace molvek::mcp {

inline constexpr std::chrono::seconds kHeldConnectionIdle{60};
// The most connections held at once: each keeps a server's process and its threads, so a run
// in workspace after workspace keeps only the servers it used last (the least recently used is
// closed first, one a call has never).
inline constexpr std::size_t kMaxHeldConnections = 8;
// Past either figure of the process, no connection is newly held and the held ones are closed,
// least recently used first, until it is back under them: the process has more work than
// servers kept warm for speed can be allowed to crowd.
inline constexpr std::int64_t kHeldThreadBudget = 256;
inline constexpr std::uint64_t kHeldMemoryBudget = std::uint64_t{1} << 30;

// Each keep is released once; the last release closes every held connection before it returns.
void KeepHeldConnections();
void ReleaseHeldConnections();

// A keep for a scope.
class HeldConnectionsKeeper {
 public:
  HeldConnectionsKeeper() { KeepHeldConnections(); }
  ~HeldConnectionsKeeper() { Release(); }
  HeldConnectionsKeeper(const HeldConnectionsKeeper&) = delete;
  HeldConnectionsKeeper& operator=(const HeldConnectionsKeeper&) = delete;
  void Release() {
    if (std::exchange(held_, false)) ReleaseHeldConnections();
  }

 private:
  bool held_ = true;
};

class heldSlot;
struct heldLease {
  std::shared_ptr<heldSlot> slot;
  connection conn;
  explicit operator bool() const { return slot != nullptr; }
};

// Whether the caller of spec (its HeldFor) should start a connection to be held: a keeper lives,
// the server is a stdio one, the caller has none held or starting, and fewer than
// kMaxHeldConnections are starting for anyone. True marks one starting
// until holdListingConnection is called for it.
bool reserveHeldStart(const ServerSpec& spec);
// Blocks the listing's thread while the connection is held; closes it at once when no keeper
// lives or the server is not a stdio one. Ends the caller's start marked by reserveHeldStart,
// whatever it hands over (an empty connection: the start failed).
void holdListingConnection(const ServerSpec& spec, connection conn);
// For a caller whose listing came from another caller's (the listing is shared, a process is
// not) or whose held connection ended: starts the server in the background and holds it for
// the caller's calls, unless reserveHeldStart says no.
void startHeldConnection(const ServerSpec& spec);
// The server's waiting connection, waiting (within ctx) for one the caller's listing or
// startHeldConnection is still starting; `cancel` ends the borrowing call when the keepers go.
heldLease borrowHeldConnection(const base::Context& ctx, const ServerSpec& spec, base::CancelFunc cancel);
// An answered call gives the connection back; any other closes it.
void returnHeldConnection(heldLease lease, bool answered);
std::size_t heldConnectionCount();
// Ends every held connection no call has, as their idle minute would (for tests).
void endIdleHeldConnections();

}  // namespace molvek::mcp
