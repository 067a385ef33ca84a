/*
 * Builds the JSON text of one route in a single pass, with the keys requested in byte order and
 * the writer's error checked once at the end.
 */
#include "internal/session/conversation_route.h"

#include "internal/base/json_writer.h"

namespace molvek::session {

base::Result<std::string> SessionConversationRoute::EncodeJSON() const {
  std::string out;
  // Sorting also reaches nested values: a latestActivity of {"z":1,"a":2} comes out as
  // {"a":2,"z":1}.
  base::JsonWriter w(out, base::JsonWriteOptions{.sort_keys = true});
  // With always set, an empty string is still written as "", as for id, lastMessage and title;
  // otherwise an empty field loses its key.
  auto str = [&](std::string_view key, const std::string& v, bool always) {
    if (!always && v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.BeginObject();
  str("bot_id", BotID, false);
  str("channel", Channel, false);
  str("channelRef", ChannelRef, false);
  w.Key("createdAt");
  w.Int(CreatedAt);
  str("id", ID, true);
  str("lastMessage", LastMessage, true);
  if (LatestActivity) {
    w.Key("latestActivity");
    w.Value(*LatestActivity);
  }
  if (HasPinnedAt) {
    w.Key("pinnedAt");
    w.Value(PinnedAt);
  }
  str("title", Title, true);
  str("titleSource", TitleSource, false);
  w.Key("updatedAt");
  w.Int(UpdatedAt);
  if (HasWorkspace) {
    w.Key("workspace");
    w.Value(Workspace);
  }
  if (!WorkspaceAliases.empty()) {
    w.Key("workspaceAliases");
    w.BeginArray();
    for (const std::string& a : WorkspaceAliases) w.String(a);
    w.EndArray();
  }
  w.EndObject();
  if (!w.ok()) return base::Unexpected(w.error());
  return out;
}

}  // namespace molvek::session
