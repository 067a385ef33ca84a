/*
 * Takes in messages from outside clients and turns them into bindings and events. A message is
 * checked for duplicates, then either handled as a slash command or tied to its conversation,
 * announced and queued in the batcher, which later calls back with the merged batch for a second
 * event. One lock guards the statuses and the closed flag, another the subscribers, and neither is
 * held while an event is handed to the queues. The members of event payloads are added in byte
 * order of their keys, so a new one belongs at its sorted place.
 */
#include "internal/channels/manager.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <mutex>

#include "internal/base/format.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace molvek::channels {

namespace {

// The result is kept as a reference, so a clock passed in the options must outlive the manager.
const base::Clock& ClockOf(const ManagerOptions& o) { return o.Clock != nullptr ? *o.Clock : base::SystemClock(); }

// Without a data directory the path stays empty, rather than becoming a relative one under the
// working directory.
std::string BindingPath(const std::string& data_dir) {
  return data_dir.empty() ? std::string() : base::Join(data_dir, "channels", "bindings.json");
}

// A record as a JSON value, for event payloads.
template <class T>
boost::json::value ToValue(const T& v) {
  // Going through text keeps the record's own field names and omission rules. If writing or
  // parsing fails the value is null, and the event is still published.
  auto text = base::ToJSON(v);
  if (!text) return nullptr;
  boost::system::error_code ec;
  boost::json::value out = boost::json::parse(*text, ec);
  return ec ? boost::json::value(nullptr) : out;
}

// Go writes maps in byte order of their keys.
boost::json::object Sorted(const boost::json::object& o) {
  // A Boost object iterates in insertion order, so inserting the members sorted fixes the output:
  // {"b":1,"a":2} becomes {"a":2,"b":1}. Only the top level is sorted; nested objects keep their
  // order. Pointers are sorted to avoid copying the values twice.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(members.size());
  for (auto* m : members) out[m->key()] = m->value();
  return out;
}

}  // namespace

// Members are initialized in the order the class declares them, so clock_ and data_dir_ must stay
// declared ahead of the stores built from them.
Manager::Manager(ManagerOptions options)
    : clock_(ClockOf(options)),
      data_dir_(base::TrimSpace(options.DataDir)),
      media_dir_(data_dir_.empty() ? std::string() : base::Join(data_dir_, "channels", "media")),
      bindings_(BindingPath(data_dir_), clock_),
      dedup_(options.DedupTTL, clock_) {
  // Created once the other members exist, because the callback uses this and publishes through
  // them.
  batcher_ = NewMessageBatcher(
      options.BatcherConfig, [this](const base::Context&, const InboundBatch& b) { HandleFlushedBatch(b); },
      clock_);
}

Manager::~Manager() { batcher_.reset(); }

std::unique_ptr<Manager> NewManager(ManagerOptions options) { return std::make_unique<Manager>(std::move(options)); }

// Returns copies, ordered by kind because the map is.
std::vector<StatusSnapshot> Manager::ListChannels() const {
  std::shared_lock lock(mu_);
  std::vector<StatusSnapshot> out;
  out.reserve(external_.size());
  for (const auto& [kind, snap] : external_) out.push_back(snap);
  return out;
}

// Tells a blank kind (invalid input) from one that has neither reported a status nor sent an
// external message (not found).
base::Result<StatusSnapshot> Manager::Status(std::string_view raw_kind) const {
  const std::string kind = normalizeKind(raw_kind);
  if (kind.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "channel kind is required"));
  std::shared_lock lock(mu_);
  if (auto it = external_.find(kind); it != external_.end()) return it->second;
  return base::Unexpected(KindError(ErrChannelNotFound(), kind));
}

base::Result<StatusSnapshot> Manager::UpdateExternalStatus(std::string_view raw_kind, std::string_view status,
                                                           std::string_view error_text,
                                                           boost::json::object details) {
  const std::string kind = normalizeKind(raw_kind);
  if (kind.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "channel kind is required"));
  // Checked before anything is stored, so an invalid status leaves the previous snapshot in place.
  if (!IsValidStatus(status))
    return base::Unexpected(KindError(ErrInvalidInput(), base::Sprintf("invalid status %q", status)));
  StatusSnapshot snap{.Kind = kind,
                      .Status = std::string(status),
                      .Error = std::string(base::TrimSpace(error_text)),
                      .External = true,
                      .UpdatedAt = base::FormatRFC3339Nano(clock_.Now()),
                      .Details = std::move(details)};
  {
    // The new snapshot replaces the old one whole: an earlier error or details do not carry over.
    // The lock ends with this block, before the event is published.
    std::unique_lock lock(mu_);
    external_[kind] = snap;
  }
  boost::json::object data;
  // Empty details and an empty error are left out of the event.
  if (!snap.Details.empty()) data["details"] = Sorted(snap.Details);
  if (!snap.Error.empty()) data["error"] = snap.Error;
  data["external"] = true;
  data["status"] = snap.Status;
  PublishEvent(Event{.Type = std::string(kEventStatus), .Channel = kind, .Data = std::move(data)});
  return snap;
}

// Gives an error in every case and does not consult external_, so even a kind that Status reports
// is refused by Connect, Disconnect and Logout.
base::Error Manager::KindLookup(std::string_view raw_kind) const {
  const std::string kind = normalizeKind(raw_kind);
  if (kind.empty()) return KindError(ErrInvalidInput(), "channel kind is required");
  return KindError(ErrChannelNotFound(), kind);
}

base::Result<StatusSnapshot> Manager::Connect(const base::Context&, std::string_view kind, std::string_view) {
  return base::Unexpected(KindLookup(kind));
}

base::Result<StatusSnapshot> Manager::Disconnect(const base::Context&, std::string_view kind) {
  return base::Unexpected(KindLookup(kind));
}

base::Result<StatusSnapshot> Manager::Logout(const base::Context&, std::string_view kind) {
  return base::Unexpected(KindLookup(kind));
}

// The order of checks decides which error the caller sees: a blank channel first, then blank text,
// and only then the unknown channel.
base::Result<SendResult> Manager::SendText(const base::Context&, const SendRequest& req) {
  const std::string channel = normalizeKind(req.Channel);
  if (channel.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "channel is required"));
  if (base::TrimSpace(req.Text).empty()) return base::Unexpected(KindError(ErrInvalidInput(), "text is required"));
  return base::Unexpected(KindError(ErrChannelNotFound(), channel));
}

base::Result<std::pair<std::optional<boost::json::object>, bool>> Manager::TryNativeChannelSend(
    const base::Context&, const boost::json::object&) {
  return std::pair<std::optional<boost::json::object>, bool>{std::nullopt, false};
}

base::Result<std::vector<Destination>> Manager::ListDestinations(const base::Context&,
                                                                 std::string_view raw_kind) const {
  const std::string kind = normalizeKind(raw_kind);
  if (kind.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "channel kind is required"));
  // Copied out under the lock so that the binding store is read without holding mu_.
  bool known;
  {
    std::shared_lock lock(mu_);
    known = external_.contains(kind);
  }
  std::vector<ConversationBinding> bindings = bindings_.List(kind);
  // A kind counts as found through either source: a registered one without bindings gives an empty
  // list, and stored bindings are listed even before their client reports in.
  if (!known && bindings.empty()) return base::Unexpected(KindError(ErrChannelNotFound(), kind));
  const std::string prefix = kind + ":";
  std::vector<Destination> out;
  out.reserve(bindings.size());
  for (auto& b : bindings) {
    std::string_view chat = b.ChannelRef;
    // For kind "wx", the reference "wx:42" gives the chat id "42"; a reference without the prefix
    // is used whole. The view points into b and is copied before the loop moves on.
    if (chat.starts_with(prefix)) chat.remove_prefix(prefix.size());
    out.push_back(Destination{.ChatID = std::string(chat), .ChannelRef = b.ChannelRef, .DisplayName = b.Title});
  }
  return out;  // List gives the bindings sorted by reference
}

base::Result<IngestResult> Manager::IngestInbound(const base::Context&, InboundMessage msg) {
  // Normalized in place first, since the duplicate key, the bindings and the events below all use
  // these values.
  msg.ChannelKind = normalizeKind(msg.ChannelKind);
  msg.ChannelRef = std::string(base::TrimSpace(msg.ChannelRef));
  if (msg.ChannelKind.empty() || msg.ChannelRef.empty())
    return base::Unexpected(KindError(ErrInvalidInput(), "channel_kind and channel_ref are required"));
  // The key joins kind and trimmed id, so "7" from kind "wx" becomes "wx:7" and does not clash
  // with "7" from another kind. The conversation is not part of it, so ids have to be unique
  // within a kind. A message without an id skips the check.
  if (const std::string_view id = base::TrimSpace(msg.MessageID); !id.empty()) {
    if (dedup_.SeenOrAdd(msg.ChannelKind + ":" + std::string(id)))
      return IngestResult{.Accepted = false, .Deduplicated = true};
  }
  const SlashCommand cmd = ParseSlashCommand(msg.Text);
  // A command ends here: it is published at once and does not enter the batcher.
  if (!cmd.empty()) {
    ConversationBinding binding;
    bool is_new = true;
    if (cmd == "new" || cmd == "reset") {
      // Messages still waiting belong to the conversation about to be replaced, so they are
      // dropped before the reset; otherwise they could be flushed later with the old binding.
      batcher_->Clear(msg.ChannelKind, msg.ChannelRef);
      MOLVEK_ASSIGN_OR_RETURN(binding, bindings_.Reset(msg.ChannelKind, msg.ChannelRef));
    } else {
      MOLVEK_ASSIGN_OR_RETURN(EnsureResult r,
                              bindings_.Ensure(msg.ChannelKind, msg.ChannelRef, msg.Title, msg.DefaultAgentID));
      binding = std::move(r.Binding);
      // For other commands this tells whether the binding was just created; after a reset it stays
      // true.
      is_new = r.Created;
    }
    boost::json::object data;
    data["binding"] = ToValue(binding);
    data["command"] = cmd;
    data["is_new"] = is_new;
    data["message_id"] = msg.MessageID;
    if (!msg.Meta.empty()) data["meta"] = Sorted(msg.Meta);
    data["text"] = msg.Text;
    // Published before the return below moves the binding away, as the event needs its
    // ConversationID.
    PublishEvent(Event{.Type = std::string(kEventCommand),
                       .Channel = msg.ChannelKind,
                       .ChannelRef = msg.ChannelRef,
                       .ConversationID = binding.ConversationID,
                       .Data = std::move(data)});
    return IngestResult{.Accepted = true, .IsNew = is_new, .Command = cmd, .Binding = std::move(binding)};
  }
  MOLVEK_ASSIGN_OR_RETURN(EnsureResult r,
                          bindings_.Ensure(msg.ChannelKind, msg.ChannelRef, msg.Title, msg.DefaultAgentID));
  boost::json::object data;
  data["is_new"] = r.Created;
  data["media_count"] = static_cast<std::int64_t>(msg.Media.size());
  data["message_id"] = msg.MessageID;
  data["sender_id"] = msg.SenderID;
  data["text"] = msg.Text;
  // Announced before queueing, so subscribers get the single message ahead of the batch that
  // contains it.
  PublishEvent(Event{.Type = std::string(kEventIncoming),
                     .Channel = msg.ChannelKind,
                     .ChannelRef = msg.ChannelRef,
                     .ConversationID = r.Binding.ConversationID,
                     .Data = std::move(data)});
  // A closed hub batches nothing: say so instead of answering "batched" for a dropped message.
  if (!batcher_->Enqueue(msg, &r.Binding)) return base::Unexpected(KindError(ErrUnavailable(), "hub closed"));
  return IngestResult{.Accepted = true, .Batched = true, .IsNew = r.Created, .Binding = std::move(r.Binding)};
}

base::Result<IngestResult> Manager::IngestExternalMessage(const base::Context& ctx, std::string_view raw_kind,
                                                          InboundMessage msg) {
  // The kind given here overrides the one in the message.
  const std::string kind = normalizeKind(raw_kind);
  if (kind.empty()) return base::Unexpected(KindError(ErrInvalidInput(), "channel kind is required"));
  {
    std::unique_lock lock(mu_);
    // A first message is enough to register a kind as connected. A status already there is left
    // alone, so a kind reported as failing does not turn connected because a message arrived. Test
    // and insert share one exclusive lock, which keeps a concurrent status update from being
    // overwritten. No status event is published for this.
    if (!external_.contains(kind)) {
      external_[kind] = StatusSnapshot{.Kind = kind,
                                       .Status = std::string(kStatusConnected),
                                       .External = true,
                                       .UpdatedAt = base::FormatRFC3339Nano(clock_.Now())};
    }
  }
  msg.ChannelKind = kind;
  return IngestInbound(ctx, std::move(msg));
}

void Manager::ClearPendingBatch(std::string_view kind, std::string_view channel_ref) {
  // A blank kind or reference clears nothing.
  if (!batcher_ || normalizeKind(kind).empty() || base::TrimSpace(channel_ref).empty()) return;
  batcher_->Clear(kind, channel_ref);
}

// Called back by the batcher with no caller to report to, so a part that cannot be converted shows
// up as null in the event.
void Manager::HandleFlushedBatch(const InboundBatch& batch) {
  boost::json::object data;
  if (batch.Binding) data["binding"] = ToValue(*batch.Binding);
  if (!batch.Media.empty()) data["media"] = ToValue(batch.Media);
  data["media_count"] = static_cast<std::int64_t>(batch.Media.size());
  // Missing ids are written as an explicit null and media_count is written even when zero, while
  // binding, media and meta are omitted when there are none.
  if (batch.MessageIDs.empty()) {
    data["message_ids"] = nullptr;
  } else {
    data["message_ids"] = ToValue(batch.MessageIDs);
  }
  if (!batch.Meta.empty()) data["meta"] = Sorted(batch.Meta);
  data["text"] = batch.Text;
  PublishEvent(Event{.Type = std::string(kEventBatch),
                     .Channel = normalizeKind(batch.ChannelKind),
                     .ChannelRef = batch.ChannelRef,
                     .ConversationID = batch.Binding ? batch.Binding->ConversationID : std::string(),
                     .Data = std::move(data)});
}

std::pair<EventQueue, std::function<void()>> Manager::SubscribeEvents(int size) {
  auto q = std::make_shared<base::Chan<Event>>(size <= 0 ? 256 : static_cast<std::size_t>(size));
  std::uint64_t id;
  {
    std::unique_lock lock(subs_mu_);
    // Ids start at 1 and are not reused, so an old unsubscribe function cannot remove a later
    // subscriber.
    id = ++next_sub_;
    subs_[id] = q;
  }
  // The weak pointer keeps the function from holding the queue alive. It uses the manager itself,
  // though, so it must not be called after the manager is gone.
  auto unsubscribe = [this, id, weak = std::weak_ptr(q)] {
    {
      std::unique_lock lock(subs_mu_);
      // Removed first, then closed outside the lock: events published from now on no longer pick
      // up this queue.
      subs_.erase(id);
    }
    if (auto q = weak.lock()) q->Close();
  };
  return {q, unsubscribe};
}

void Manager::PublishEvent(Event ev) {
  // A time stamp set by the caller is kept.
  if (ev.Timestamp.empty()) ev.Timestamp = base::FormatRFC3339Nano(clock_.Now());
  std::vector<EventQueue> subs;
  {
    std::shared_lock lock(subs_mu_);
    subs.reserve(subs_.size());
    // Copying the shared pointers lets the sends run without the lock, and keeps each queue alive
    // even if its subscriber leaves in the meantime.
    for (const auto& [id, q] : subs_) subs.push_back(q);
  }
  // Never waits: a full queue loses this event for that subscriber only.
  for (const auto& q : subs) (void)q->TrySend(ev);
}

base::Status Manager::Close(const base::Context& ctx) {
  {
    std::unique_lock lock(mu_);
    // Only the first call does the work; a later one returns at once, possibly while the first is
    // still closing.
    if (closed_) return base::OkStatus();
    closed_ = true;
  }
  (void)batcher_->Close(ctx);
  // The batcher is closed before this point and without mu_ held, so a batch flushed up to then
  // still finds its subscribers.
  std::map<std::uint64_t, EventQueue> subs;
  {
    std::unique_lock lock(subs_mu_);
    // Taking the whole map lets the queues be closed outside the lock. Events published later find
    // no subscriber, and a late unsubscribe has nothing left to erase.
    subs.swap(subs_);
  }
  for (auto& [id, q] : subs) q->Close();
  // The batcher's own result is dropped, so closing reports success even if it ran into the
  // context's limit.
  return base::OkStatus();
}

}  // namespace molvek::channels
