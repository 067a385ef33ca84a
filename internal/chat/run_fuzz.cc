// A chat run's event intake and finalisation on arbitrary event streams, one event a line:
// its name, a blank, its data as JSON. Nothing may crash, a transcript handed out must never
// change afterwards, and the outcome must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_reader.h"
#include "internal/chat/tracker.h"
#include "internal/chat/turn_state.h"

namespace {

using namespace molvek;  // NOLINT

// Aborts on failure because the fuzzer reports a crash, not a return value.
std::string Encode(const chat::MessageList& list) {
  auto out = base::ToJSON(list);
  if (!out) std::abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte supplies the flags but stays in the input, where it is also the first character
  // of the first event name. An "a" is 97, or 64 + 32 + 1: user stopped, end reason "aborted" and
  // aborted steps.
  const std::uint8_t flags = size > 0 ? data[0] : 0;
  chat::Tracker tracker = chat::NewTracker(
      chat::MessageList::From({chat::Message{{"role", "user"}, {"content", "seed"}},
                               chat::Message{{"role", "assistant"}, {"content", "ok"}}}),
      "go");
  chat::TurnEventState state;
  std::vector<std::pair<chat::MessageList, std::string>> shown;
  while (!in.empty()) {
    const std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const std::size_t sp = line.find(' ');
    const std::string_view event = line.substr(0, sp);
    // A line without a blank is an event whose data is null.
    base::Result<boost::json::value> value =
        base::ParseJSON(sp == std::string_view::npos ? std::string_view("null") : line.substr(sp + 1));
    // The line has already been taken off the input, so skipping it cannot loop forever.
    if (!value) continue;
    const std::optional<chat::NormalizedEvent> ev = chat::NormalizeWireEvent(event, *value);
    if (ev && !base::ToJSON(*ev)) std::abort();
    tracker.ApplyEvent(ev);
    // The returned state feeds the next event, and its flags go into FinalizeRun below.
    state = chat::StepTurnEvent({.Event = event, .Data = &*value, .State = state, .Aborted = (flags & 1) != 0,
                                 .EmptyFallbackReply = "(empty)", .Normalized = &ev})
                .State;
    // Eight snapshots at most, since each is encoded again at the end.
    if (shown.size() < 8) {
      chat::MessageList list = tracker.Messages();
      // Encoded before the list is moved away.
      std::string text = Encode(list);
      shown.emplace_back(std::move(list), std::move(text));
    }
  }
  // The flags vary independently, so contradictory inputs occur too, such as HasTurnMessages with
  // an empty list. When 16 and 32 are both set, "error" wins.
  chat::FinalizeOutcome out = tracker.FinalizeRun({
      .Messages = (flags & 2) != 0 ? tracker.Messages() : chat::MessageList(),
      .TurnMessages = (flags & 4) != 0 ? tracker.Messages().Tail(2) : chat::MessageList(),
      .HasTurnMessages = (flags & 8) != 0,
      .EndReason = (flags & 16) != 0 ? "error" : ((flags & 32) != 0 ? "aborted" : "completed"),
      .UserStopped = (flags & 64) != 0,
      .ExecutorFailed = (flags & 128) != 0,
      .ProviderIncompleteOutputRetained = state.ProviderIncompleteOutputRetained,
      .PartialRecoveryBlocked = state.PartialRecoveryBlocked,
      .SawTextContinuation = state.SawTextContinuation,
      .Notices = {.EmptyFallback = "(empty)", .StoppedReply = "stopped"},
  });
  if (!base::ToJSON(out)) std::abort();
  // Checked after FinalizeRun, so a change made by it is caught as well as one made by a later
  // event.
  for (const auto& [list, text] : shown) {
    if (Encode(list) != text) std::abort();
  }
  return 0;
}
