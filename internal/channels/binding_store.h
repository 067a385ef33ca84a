// Conversation bindings: one chat of one channel kind tied to a conversation of the host,
// kept in memory by kind and written whole to bindings.json after every change.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json_record.h"

namespace molvek::channels {

struct ConversationBinding {
  std::string ChannelRef;
  std::string ConversationID;
  std::string AISessionID;
  std::string Title;
  std::string DefaultAgentID;
  std::string UpdatedAt;
};

struct EnsureResult {
  ConversationBinding Binding;
  bool Created = false;
};

class BindingStore {
 public:
  // An empty path keeps bindings in memory only. A file that exists but does not read or
  // parse leaves the store empty; it is moved aside to "<path>.corrupt-<unix ms>" before the
  // first save so that no save wipes it.
  explicit BindingStore(std::string_view path, const base::Clock& clock = base::SystemClock());
  BindingStore(const BindingStore&) = delete;
  BindingStore& operator=(const BindingStore&) = delete;

  const std::string& Path() const { return path_; }

  // Copies of the kind's bindings sorted by ChannelRef.
  std::vector<ConversationBinding> List(std::string_view kind) const;
  std::optional<ConversationBinding> Get(std::string_view kind, std::string_view channel_ref) const;
  // Stores a whole binding; a blank conversation id gets a new one.
  base::Result<ConversationBinding> Put(std::string_view kind, ConversationBinding binding);
  // Finds or creates the chat's binding; fills an empty title or default agent, never
  // replaces one.
  base::Result<EnsureResult> Ensure(std::string_view kind, std::string_view channel_ref, std::string_view title,
                                    std::string_view default_agent_id);
  // Gives the chat a new conversation (title and default agent kept, agent session dropped).
  base::Result<ConversationBinding> Reset(std::string_view kind, std::string_view channel_ref);
  // Removes the binding of the reference, else the first whose conversation id or agent
  // session id equals conversation_id.
  base::Result<bool> Delete(std::string_view kind, std::string_view channel_ref, std::string_view conversation_id);

 private:
  using Table = std::map<std::string, std::map<std::string, ConversationBinding>>;
  void Load();
  base::Status SaveLocked();
  std::string Now() const;

  std::string path_;
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  Table data_;
  bool keep_aside_ = false;  // the file on disk did not load: move it aside before a save
};

}  // namespace molvek::channels

template <>
struct molvek::base::JsonFields<molvek::channels::ConversationBinding> {
  using T = molvek::channels::ConversationBinding;
  static constexpr std::string_view kName = "ConversationBinding";
  static constexpr auto kFields = std::make_tuple(
      JsonField("channel_ref", &T::ChannelRef), JsonField("conversation_id", &T::ConversationID),
      JsonField("ai_session_id", &T::AISessionID, kOmitEmpty), JsonField("title", &T::Title, kOmitEmpty),
      JsonField("default_agent_id", &T::DefaultAgentID, kOmitEmpty),
      JsonField("updated_at", &T::UpdatedAt, kOmitEmpty));
};
