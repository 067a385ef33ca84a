/*
 * Keeps conversation bindings in a map by normalized kind, then by trimmed chat reference, and
 * mirrors that map to one JSON file. The constructor loads the file once; after that, reads are
 * answered from memory and each save writes the whole map out again. Reads copy out under the
 * shared lock, while changes hold the exclusive lock through the save, so one store's saves never
 * overlap. A change reaches memory before disk, and an error from the save does not undo it.
 */
#include "internal/channels/binding_store.h"

#include <algorithm>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/ids.h"
#include "internal/base/own_files.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/channels/channels.h"

namespace molvek::channels {

namespace {

// A larger file is not a binding table this program wrote; it is kept aside like a corrupt one.
constexpr std::size_t kMaxFileBytes = 64u << 20;

struct BindingFile {
  // Raw JSON, so a version of another type still parses; Load never looks at the value.
  base::RawJSON Version;
  std::map<std::string, std::map<std::string, ConversationBinding>> Channels;
};

constexpr std::string_view kRequired = "kind and channel_ref are required";

}  // namespace

}  // namespace molvek::channels

// A specialization must stand in a namespace that encloses its template, and channels does not
// enclose base, so channels is closed above and reopened below.
template <>
struct molvek::base::JsonFields<molvek::channels::BindingFile> {
  using T = molvek::channels::BindingFile;
  static constexpr std::string_view kName = "bindingFile";
  static constexpr auto kFields = std::make_tuple(JsonField("version", &T::Version),
                                                  JsonField("channels", &T::Channels));
};

namespace molvek::channels {

// The clock is held by reference and must outlive the store. The path is trimmed first, so one
// made of spaces also means memory only.
BindingStore::BindingStore(std::string_view path, const base::Clock& clock)
    : path_(base::TrimSpace(path)), clock_(clock) {
  if (!path_.empty()) Load();
}

std::string BindingStore::Now() const { return base::FormatRFC3339Nano(clock_.Now()); }

// Runs from the constructor without the lock, since no other thread can reach the store yet.
void BindingStore::Load() {
  // Temporary files of saves a dead process left behind.
  const std::string prefix = base::Base(path_) + ".tmp.";
  if (auto entries = base::ReadOwnDir(base::Dir(path_))) {
    for (const auto& e : *entries) {
      // The name must fit what SaveLocked makes: for "bindings.json" the prefix has 18 characters
      // and randomHex(4) adds 8, so a file named "bindings.json.tmp.old" is left alone.
      if (e.name.starts_with(prefix) && e.name.size() == prefix.size() + 8 && !e.IsDir())
        (void)base::RemoveOwnFile(base::Join(base::Dir(path_), e.name));
    }
  }
  auto text = base::ReadOwnFile(path_, kMaxFileBytes);
  if (!text) {
    // A missing file is a normal first start. After any other error something may be there, so the
    // next save must move it aside first.
    keep_aside_ = !base::IsNotExist(text.error());
    return;
  }
  auto file = base::FromJSON<BindingFile>(*text);
  if (!file) {
    keep_aside_ = true;
    return;
  }
  for (auto& [raw_kind, entries] : file->Channels) {
    std::string kind = normalizeKind(raw_kind);
    if (kind.empty()) continue;
    std::map<std::string, ConversationBinding> refs;
    for (auto& [raw_ref, binding] : entries) {
      std::string ref(base::TrimSpace(raw_ref));
      // The map key decides the reference; the channel_ref inside the entry counts when the key is
      // blank. With neither, the entry is dropped.
      if (ref.empty()) ref = std::string(base::TrimSpace(binding.ChannelRef));
      if (ref.empty()) continue;
      binding.ChannelRef = ref;
      // Raw references that trim to the same text share a slot and the later in map order wins: "
      // r" sorts before "r", so the entry under "r" stays.
      refs[ref] = std::move(binding);
    }
    data_[kind] = std::move(refs);
  }
}

// The caller must hold mu_ exclusively: this reads data_ and may clear keep_aside_.
base::Status BindingStore::SaveLocked() {
  if (path_.empty()) return base::OkStatus();
  MOLVEK_RETURN_IF_ERROR(base::OpenOwnDir(base::Dir(path_), /*create=*/true));
  if (keep_aside_) {
    // The unreadable file may still hold the user's bindings: keep it rather than replace it.
    // Only the user's own is moved: a link or another user's file there is left as it is.
    MOLVEK_RETURN_IF_ERROR(base::CheckOwnEntryBeneath(path_));
    const std::string aside = path_ + ".corrupt-" + std::to_string(base::UnixMilli(clock_.Now()));
    // A file that has vanished meanwhile leaves nothing to keep, so that error is passed over. Any
    // other error returns with the flag still set, and the next save tries the move again before
    // it writes.
    if (auto st = base::RenameOwnFile(path_, aside); !st && !base::IsNotExist(st.error())) return st;
    keep_aside_ = false;
  }
  std::string out;
  {
    base::JsonWriter w(out, {.escape_html = true, .pretty = true});
    w.BeginObject();
    w.Key("version");
    w.Int(1);
    w.Key("channels");
    w.BeginObject();
    // Both maps iterate in key order, so equal data gives equal bytes whatever the order of the
    // changes.
    for (const auto& [kind, refs] : data_) {
      w.Key(kind);
      w.BeginObject();
      for (const auto& [ref, binding] : refs) {
        w.Key(ref);
        base::WriteJSON(w, binding);
      }
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    // Checked before the write, so a failure while building the JSON never replaces the file with
    // partial text.
    MOLVEK_RETURN_IF_ERROR(w.status());
  }
  out.push_back('\n');
  // The temporary name must keep the shape Load sweeps, prefix and 8 digits; change one and the
  // other must follow.
  return base::WriteOwnFileAtomic(
      path_, out, {.temp_name = [](std::string_view name, std::string_view) { return std::string(name) + ".tmp." + randomHex(4); }});
}

std::vector<ConversationBinding> BindingStore::List(std::string_view kind) const {
  std::vector<ConversationBinding> out;
  std::shared_lock lock(mu_);
  auto it = data_.find(normalizeKind(kind));
  if (it == data_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [ref, binding] : it->second) out.push_back(binding);
  return out;
}

std::optional<ConversationBinding> BindingStore::Get(std::string_view kind, std::string_view channel_ref) const {
  std::shared_lock lock(mu_);
  auto it = data_.find(normalizeKind(kind));
  if (it == data_.end()) return std::nullopt;
  // The reference is trimmed but keeps its case, unlike the kind: "Chat" and "chat" are two chats.
  auto b = it->second.find(std::string(base::TrimSpace(channel_ref)));
  if (b == it->second.end()) return std::nullopt;
  return b->second;
}

base::Result<ConversationBinding> BindingStore::Put(std::string_view raw_kind, ConversationBinding binding) {
  const std::string kind = normalizeKind(raw_kind);
  const std::string ref(base::TrimSpace(binding.ChannelRef));
  // Refused before the lock and before data_ is touched, so bad input changes neither memory nor
  // file.
  if (kind.empty() || ref.empty()) return base::Unexpected(KindError(ErrInvalidInput(), kRequired));
  if (base::TrimSpace(binding.ConversationID).empty()) binding.ConversationID = base::NewUUIDv4();
  binding.ChannelRef = ref;
  // Overwrites whatever time the caller put in the binding.
  binding.UpdatedAt = Now();
  std::unique_lock lock(mu_);
  // Replaces the old binding outright: fields the caller left empty become empty. If the save
  // fails the binding stays here, and the next save that succeeds writes it.
  data_[kind][ref] = binding;
  MOLVEK_RETURN_IF_ERROR(SaveLocked());
  return binding;
}

base::Result<EnsureResult> BindingStore::Ensure(std::string_view raw_kind, std::string_view channel_ref,
                                                std::string_view title, std::string_view default_agent_id) {
  const std::string kind = normalizeKind(raw_kind);
  const std::string ref(base::TrimSpace(channel_ref));
  if (kind.empty() || ref.empty()) return base::Unexpected(KindError(ErrInvalidInput(), kRequired));
  // Held from lookup to insert, so two callers asking for the same new chat cannot each create a
  // conversation.
  std::unique_lock lock(mu_);
  auto& refs = data_[kind];
  if (auto it = refs.find(ref); it != refs.end()) {
    ConversationBinding& b = it->second;
    bool filled = false;
    // A filled value is stored as given, spaces included, while a new binding below gets its title
    // and agent trimmed.
    if (!title.empty() && b.Title.empty()) {
      b.Title = std::string(title);
      filled = true;
    }
    if (!default_agent_id.empty() && b.DefaultAgentID.empty()) {
      b.DefaultAgentID = std::string(default_agent_id);
      filled = true;
    }
    // A call that fills nothing leaves the time alone and writes no file.
    if (filled) {
      b.UpdatedAt = Now();
      MOLVEK_RETURN_IF_ERROR(SaveLocked());
    }
    return EnsureResult{.Binding = b, .Created = false};
  }
  ConversationBinding b{.ChannelRef = ref,
                        .ConversationID = base::NewUUIDv4(),
                        .Title = std::string(base::TrimSpace(title)),
                        .DefaultAgentID = std::string(base::TrimSpace(default_agent_id)),
                        .UpdatedAt = Now()};
  refs[ref] = b;
  MOLVEK_RETURN_IF_ERROR(SaveLocked());
  return EnsureResult{.Binding = std::move(b), .Created = true};
}

base::Result<ConversationBinding> BindingStore::Reset(std::string_view raw_kind, std::string_view channel_ref) {
  const std::string kind = normalizeKind(raw_kind);
  const std::string ref(base::TrimSpace(channel_ref));
  if (kind.empty() || ref.empty()) return base::Unexpected(KindError(ErrInvalidInput(), kRequired));
  std::unique_lock lock(mu_);
  // Creates a blank slot for an unknown chat, so Reset also works as a create, with empty title
  // and agent.
  ConversationBinding& slot = data_[kind][ref];
  // The new value is built in full before it is assigned, so the old title and agent can still be
  // read from the slot. AISessionID is not named and so becomes empty.
  slot = ConversationBinding{.ChannelRef = ref,
                             .ConversationID = base::NewUUIDv4(),
                             .Title = slot.Title,
                             .DefaultAgentID = slot.DefaultAgentID,
                             .UpdatedAt = Now()};
  ConversationBinding out = slot;
  MOLVEK_RETURN_IF_ERROR(SaveLocked());
  return out;
}

base::Result<bool> BindingStore::Delete(std::string_view raw_kind, std::string_view channel_ref,
                                        std::string_view conversation_id) {
  const std::string kind = normalizeKind(raw_kind);
  const std::string ref(base::TrimSpace(channel_ref));
  const std::string_view conv = base::TrimSpace(conversation_id);
  if (kind.empty() || (ref.empty() && conv.empty()))
    return base::Unexpected(
        KindError(ErrInvalidInput(), "kind and either channel_ref or conversation_id are required"));
  std::unique_lock lock(mu_);
  auto kit = data_.find(kind);
  if (kit == data_.end() || kit->second.empty()) return false;
  auto& refs = kit->second;
  bool removed = false;
  if (!ref.empty()) removed = refs.erase(ref) > 0;
  // The id is tried when the reference is blank or matched nothing, so a stale reference with a
  // known id still removes a binding.
  if (!removed && !conv.empty()) {
    auto it = std::find_if(refs.begin(), refs.end(), [&](const auto& e) {
      return e.second.ConversationID == conv || e.second.AISessionID == conv;
    });
    if (it != refs.end()) {
      refs.erase(it);
      removed = true;
    }
  }
  // Nothing changed, so nothing is written. After a removal the kind's table stays even when
  // empty, and is saved as "{}".
  if (!removed) return false;
  MOLVEK_RETURN_IF_ERROR(SaveLocked());
  return true;
}

}  // namespace molvek::channels
