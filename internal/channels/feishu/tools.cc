/*
 * Gives a bot three Feishu tools, for listing chats, finding people and sending messages, plus the
 * prompt section that explains them. Each tool pairs a Spec, holding the JSON schema shown to the
 * model, with an Execute that parses the call, reaches the bot's adapter through the pool and
 * answers in JSON. Missing permissions come back as ordinary results with permission_denied and a
 * hint, while other API failures become error results or, in the people search, a warning. A send
 * with intent 'ask' also stores a pending confirmation tied to the session.
 */
#include "internal/channels/feishu/tools.h"

#include <boost/json.hpp>

#include <algorithm>
#include <map>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strconv.h"
#include "internal/base/strings.h"
#include "internal/bot/bindings.h"

namespace molvek::channels::feishu::wire {

// Holds the raw arguments; trimming, defaults and checks are left to sendTool::Execute.
struct SendParams {
  std::string target_type, target_id, text, msg_type;
  std::vector<std::string> mentions;
  std::string intent, confirm_summary;
};
// Shared by the chat list and the people search; the chat list reads only query.
struct QueryParams {
  std::string query, chat_id;
};

}  // namespace molvek::channels::feishu::wire

namespace ftw = molvek::channels::feishu::wire;
// The specialization has to sit in a namespace that encloses molvek::base, so it stands outside
// the feishu namespaces, and it must come before the first FromJSON on the type.
template <>
struct molvek::base::JsonFields<ftw::SendParams> {
  using T = ftw::SendParams;
  static constexpr std::string_view kName = "feishuSendParams";
  // These keys must match the property names in sendTool::Spec, or an argument the model sends
  // would not reach its field.
  static constexpr auto kFields = std::make_tuple(
      JsonField("target_type", &T::target_type), JsonField("target_id", &T::target_id), JsonField("text", &T::text),
      JsonField("msg_type", &T::msg_type), JsonField("mentions", &T::mentions), JsonField("intent", &T::intent),
      JsonField("confirm_summary", &T::confirm_summary));
};
template <>
struct molvek::base::JsonFields<ftw::QueryParams> {
  using T = ftw::QueryParams;
  static constexpr std::string_view kName = "feishuQueryParams";
  static constexpr auto kFields = std::make_tuple(JsonField("query", &T::query), JsonField("chat_id", &T::chat_id));
};

namespace molvek::channels::feishu {
namespace {

namespace json = boost::json;

constexpr std::string_view kNotConnected =
    "Feishu adapter is not connected for this Bot. Please connect Feishu in Bot Settings first.";
// Says that the app lacks `im:chat:readonly`, how to enable it, and that a chat_id can be given
// directly instead.
constexpr std::string_view kListChatsHint =
    "缺少飞书应用权限 `im:chat:readonly`（获取群组信息），无法自动拉取群列表。请在飞书开放平台为该应用开启 "
    "`im:chat:readonly` 权限并发布版本后重试，或直接提供目标 chat_id。";
// Says that group members could not be read and that the result falls back to locally known
// contacts and the owner.
constexpr std::string_view kMembersHint =
    "缺少飞书应用权限 `im:chat:readonly`（获取群成员），已降级返回本地已交互联系人与 owner_open_id。如需自动查询群成员，"
    "请在飞书开放平台开启 `im:chat:readonly` 权限。";
// Says that the permission to send messages as the bot is missing.
constexpr std::string_view kSendHint = "缺少飞书发消息权限（im:message:send_as_bot），请检查飞书开放平台应用权限配置。";
constexpr std::size_t kSummaryRunes = 120;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Compact JSON with sorted keys and <, > and & escaped.
tools::ToolResult jsonToolResult(const json::object& obj) {
  auto text = base::MarshalJSONValue(obj, base::JsonWriteOptions{.escape_html = true, .sort_keys = true});
  if (!text) return tools::ErrorResult(text.error().Message());
  return tools::TextResult(std::move(*text));
}

// Goes through text, so the struct's own JSON field mapping decides the keys. A failure at either
// step gives null.
template <class T>
json::value AsJSON(const T& v) {
  auto text = base::ToJSON(v);
  if (!text) return nullptr;
  auto parsed = base::ParseJSON(*text);
  return parsed ? std::move(*parsed) : json::value(nullptr);
}

// Empty both when the bot has no Feishu config and when the owner is blank.
std::string OwnerOpenID(const bot::Bot& b) { return b.Feishu ? Trimmed(b.Feishu->OwnerOpenID) : std::string(); }

// The bot's adapter and its API client, or the failure result.
struct Access {
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<APIClient> api;
  // When this is set, api is null, so callers must return it before using the client.
  std::optional<tools::ToolResult> failure;
};
// Fails in two stages: no adapter for the bot, or an adapter that cannot supply a client, in which
// case its reason is appended.
Access AdapterAccess(const BotToolsDeps& d) {
  Access a;
  a.adapter = d.Pool ? d.Pool->Adapter(d.Bot.ID) : nullptr;
  if (!a.adapter) {
    a.failure = tools::ErrorResult(std::string(kNotConnected));
    return a;
  }
  auto api = a.adapter->APIClient();
  if (!api) {
    a.failure = tools::ErrorResult("Feishu adapter is not connected for this Bot: " + api.error().Message());
    return a;
  }
  a.api = *api;
  return a;
}

// Cuts UTF-8 text to max code points without splitting one. "héllo" with max 2 passes h and é,
// stops at byte 3 and gives "hé…"; text of exactly max code points comes back unchanged.
std::string CutRunes(const std::string& s, std::size_t max) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx and belong to a code point already counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == max) return s.substr(0, i) + "…";
    ++runes;
  }
  return s;
}

// additionalProperties is false, so the schema admits no arguments beyond props. The required key
// is left out when no names are given.
json::object Schema(std::initializer_list<std::pair<std::string_view, json::value>> props,
                    std::initializer_list<std::string_view> required = {}) {
  json::object properties;
  for (const auto& [k, v] : props) properties[k] = v;
  json::object s{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
  if (required.size() > 0) {
    json::array req;
    for (std::string_view r : required) req.push_back(json::string(r));
    s["required"] = req;
  }
  return s;
}

// The enum key appears only when choices are given.
json::object Str(std::string_view description, std::initializer_list<std::string_view> choices = {}) {
  json::object p{{"type", "string"}, {"description", description}};
  if (choices.size() > 0) {
    json::array e;
    for (std::string_view c : choices) e.push_back(json::string(c));
    p["enum"] = e;
  }
  return p;
}

// A schema that cannot be serialized becomes an empty object, so the tool is still offered.
tools::ToolSpec MakeSpec(std::string_view name, std::string_view description, const json::object& schema) {
  auto text = base::MarshalJSONValue(schema);
  return tools::ToolSpec{.Name = std::string(name),
                         .Description = std::string(description),
                         .InputSchema = base::RawJSON(text ? *text : std::string("{}"))};
}

}  // namespace

// Returns an empty string for a null bot or one without Feishu credentials, so such bots get no
// section. The connection state changes only the status word; the tools are described either way.
std::string PromptSection(const bot::Bot* b, bool connected) {
  if (b == nullptr || !b->Feishu || !bot::HasFeishuCredentials(&*b->Feishu)) return {};
  const bot::FeishuConfig& f = *b->Feishu;
  // Whatever is not "lark", ignoring case and outer spaces, is shown as "feishu", including a
  // blank domain.
  const std::string domain = base::EqualFold(base::TrimSpace(f.Domain), "lark") ? "lark" : "feishu";
  std::string out = "<feishu>\n";
  out += "You are bound to a dedicated " + domain + " app (status: " + (connected ? "connected" : "disconnected") +
         ").\n";
  if (const std::string owner = Trimmed(f.OwnerOpenID); !owner.empty()) {
    // The id is quoted so that the model can copy it into a call as it stands.
    out += "Owner open_id: " + owner + " (you can DM the owner directly with target_type=\"user\", target_id=" +
           base::Quote(owner) + ").\n";
  }
  out += "Available Feishu tools:\n";
  out += "- `feishu_list_chats`: list group chats you have joined.\n";
  out += "- `feishu_find_people`: look up people (open_id & name) in a specific group chat, cached contacts, and "
         "owner_open_id.\n";
  out += "- `feishu_send`: send a message to a group (`target_type=\"chat\"`) or direct message "
         "(`target_type=\"user\"`), optionally @mentioning people by `mentions` (list of open_id).\n";
  out += "Human-in-the-loop workflow: when you need someone's confirmation or answer on Feishu before continuing, "
         "call `feishu_send` with `intent=\"ask\"` and a concise `confirm_summary`. Do NOT poll in a loop; finish "
         "your turn and explain that you are waiting for their Feishu reply. When they reply on Feishu, this "
         "conversation will automatically wake up and resume.\n";
  out += "If a Feishu API returns `permission_denied: true`, explain the missing Feishu app permission "
         "(`im:chat:readonly`) clearly to the user.\n";
  out += "</feishu>";
  return out;
}

tools::ToolSpec listChatsTool::Spec() const {
  return MakeSpec("feishu_list_chats",
                  "List Feishu/Lark group chats that this Bot has joined (returns chat_id, name, description, "
                  "chat_mode).",
                  Schema({{"query", Str("Optional case-insensitive filter matched against chat name or description.")}}));
}

// The query is matched here, after the fetch, as a case-insensitive substring of the name,
// description or chat id.
tools::ExecuteResult listChatsTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  // The parse result below is ignored: the query is optional, and empty input simply means no
  // filter.
  wire::QueryParams p;
  (void)base::FromJSON(call.Input.view(), p, base::MessageParseBound(call.Input.view().size()));
  const std::string query = base::ToLower(base::TrimSpace(p.query));
  Access a = AdapterAccess(deps_);
  if (a.failure) return *a.failure;
  auto chats = a.api->ListChats(ctx, 50);
  if (!chats) {
    // A missing permission is answered as a normal result with an empty list, so the model can
    // read the hint and explain it to the user.
    if (IsPermissionDenied(chats.error())) {
      return jsonToolResult({{"chats", json::array()},
                             {"total", 0},
                             {"permission_denied", true},
                             {"hint", kListChatsHint},
                             {"error", chats.error().Message()}});
    }
    return tools::ErrorResult("feishu_list_chats failed: " + chats.error().Message());
  }
  json::array kept;
  for (const ChatSummary& c : *chats) {
    if (!query.empty() && base::ToLower(c.Name).find(query) == std::string::npos &&
        base::ToLower(c.Description).find(query) == std::string::npos &&
        base::ToLower(c.ChatID).find(query) == std::string::npos) {
      continue;
    }
    kept.push_back(AsJSON(c));
  }
  // Taken before the array is moved into the result; afterwards its size would be 0.
  const auto total = static_cast<std::int64_t>(kept.size());
  return jsonToolResult({{"chats", std::move(kept)}, {"total", total}});
}

tools::ToolSpec findPeopleTool::Spec() const {
  return MakeSpec("feishu_find_people",
                  "Find Feishu/Lark people (open_id and display name) by checking a group's members, local observed "
                  "contacts, and the Bot's owner_open_id.",
                  Schema({{"chat_id", Str("Optional Feishu group chat_id (oc_xxx) to fetch members from.")},
                          {"query", Str("Optional case-insensitive name or open_id filter.")}}));
}

// Merges group members, cached contacts and the configured owner into one entry per open_id.
// Without an adapter it still returns the owner, so a missing connection is at most a warning
// here.
tools::ExecuteResult findPeopleTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  wire::QueryParams p;
  (void)base::FromJSON(call.Input.view(), p, base::MessageParseBound(call.Input.view().size()));
  const std::string chat_id = Trimmed(p.chat_id);
  const std::string query = base::ToLower(base::TrimSpace(p.query));
  const std::string owner = OwnerOpenID(deps_.Bot);
  struct Person {
    std::string OpenID, Name, Source, P2PChatID;
    bool IsOwner = false;
    std::vector<std::string> ChatIDs;
  };
  std::vector<Person> people;
  // Maps an open_id to its position in people. Positions stay valid when the vector grows, where
  // pointers would not.
  std::map<std::string, std::size_t> index;
  // The first source to report an id sets Source. Later ones only fill a blank name or private
  // chat and add new chat ids, so the order of the calls below decides which source wins.
  auto add = [&](std::string_view raw_id, std::string_view source, std::string_view name, std::string_view p2p,
                 const std::vector<std::string>& chats) {
    const std::string id = Trimmed(raw_id);
    if (id.empty()) return;
    auto [it, fresh] = index.try_emplace(id, people.size());
    // An empty owner matches no one, because blank ids have already been turned away.
    if (fresh) people.push_back({.OpenID = id, .Source = std::string(source), .IsOwner = id == owner});
    Person& person = people[it->second];
    if (const std::string n = Trimmed(name); !n.empty() && person.Name.empty()) person.Name = n;
    if (const std::string c = Trimmed(p2p); !c.empty() && person.P2PChatID.empty()) person.P2PChatID = c;
    for (const std::string& c : chats) {
      if (!c.empty() && std::find(person.ChatIDs.begin(), person.ChatIDs.end(), c) == person.ChatIDs.end()) {
        person.ChatIDs.push_back(c);
      }
    }
  };
  auto adapter = deps_.Pool ? deps_.Pool->Adapter(deps_.Bot.ID) : nullptr;
  std::string warning, hint;
  bool denied = false;
  if (!chat_id.empty()) {
    if (adapter) {
      auto members = adapter->GetChatMembersCached(ctx, chat_id, false);
      if (members) {
        // Members go first: someone who is also in the contact cache keeps "chat_member" as source
        // and gains the cached chats.
        for (const ChatMember& m : *members) add(m.OpenID, "chat_member", m.Name, "", {chat_id});
      } else {
        // The search goes on after a failed lookup; only a permission failure adds the flag and
        // hint, while the message becomes a warning in both cases.
        if (IsPermissionDenied(members.error())) {
          denied = true;
          hint = kMembersHint;
        }
        warning = members.error().Message();
      }
    } else {
      warning = "Feishu adapter is not connected";
    }
  }
  if (adapter) {
    for (const ContactEntry& c : adapter->LookupContacts()) add(c.OpenID, "contact_cache", c.Name, c.P2PChatID, c.ChatIDs);
  }
  // Added last, so an owner already found keeps the earlier source and this call matters only for
  // one not seen yet.
  if (!owner.empty()) add(owner, "owner", "", "", {});
  std::vector<Person> kept;
  for (Person& person : people) {
    // The query "owner" also matches the owner by role, even if neither name nor id contains the
    // word.
    if (query.empty() || base::ToLower(person.Name).find(query) != std::string::npos ||
        base::ToLower(person.OpenID).find(query) != std::string::npos || (query == "owner" && person.IsOwner)) {
      kept.push_back(std::move(person));
    }
  }
  // Puts the owner first, then sorts by name without case, exact name and open_id. Ids are unique
  // in the list, so the order is fully determined; people without a name come before named ones.
  std::sort(kept.begin(), kept.end(), [](const Person& x, const Person& y) {
    if (x.IsOwner != y.IsOwner) return x.IsOwner;
    const std::string a = base::ToLower(x.Name), b = base::ToLower(y.Name);
    if (a != b) return a < b;
    if (x.Name != y.Name) return x.Name < y.Name;
    return x.OpenID < y.OpenID;
  });
  json::array list;
  for (const Person& person : kept) {
    // Optional keys are written only when they hold something, so a missing name means unknown.
    json::object o{{"open_id", person.OpenID}, {"source", person.Source}};
    if (!person.Name.empty()) o["name"] = person.Name;
    if (person.IsOwner) o["is_owner"] = true;
    if (!person.P2PChatID.empty()) o["p2p_chat_id"] = person.P2PChatID;
    if (!person.ChatIDs.empty()) {
      json::array chats;
      for (const std::string& c : person.ChatIDs) chats.push_back(json::string(c));
      o["chat_ids"] = std::move(chats);
    }
    list.push_back(std::move(o));
  }
  // Read before the move below empties the list.
  const auto total = static_cast<std::int64_t>(list.size());
  json::object out{{"people", std::move(list)}, {"total", total}};
  if (!owner.empty()) out["owner_open_id"] = owner;
  if (denied) {
    out["permission_denied"] = true;
    out["hint"] = hint;
  }
  if (!warning.empty()) out["warning"] = warning;
  return jsonToolResult(out);
}

// Only target_id and text are required; Execute supplies defaults for the other arguments.
tools::ToolSpec sendTool::Spec() const {
  json::object mentions{{"type", "array"},
                        {"items", json::object{{"type", "string"}}},
                        {"description", "Optional list of user open_ids (ou_xxx) to @mention in the message."}};
  return MakeSpec(
      "feishu_send",
      "Send a Feishu/Lark message to a group chat or directly to a user by open_id. Supports @mentions and "
      "intent='ask' to register a human-in-the-loop confirmation that automatically resumes this Bot session when "
      "the person replies.",
      Schema({{"target_type", Str("Target kind: 'chat' for a Feishu group chat_id (oc_xxx) or 'user' for a direct "
                                  "message by open_id (ou_xxx).",
                                  {"chat", "user"})},
              {"target_id", Str("Destination chat_id (oc_xxx) when target_type='chat', ('current' = the Feishu chat "
                                "of this channel conversation), or open_id (ou_xxx, or 'owner') when "
                                "target_type='user'.")},
              {"text", Str("Message body text (Markdown supported when msg_type='interactive').")},
              {"msg_type",
               Str("Optional message format: 'interactive' (Markdown card, default) or 'text'.", {"interactive", "text"})},
              {"mentions", mentions},
              {"intent", Str("'notify' (default) sends a one-way notification; 'ask' registers a pending confirmation "
                             "so the person's reply automatically wakes up and resumes this Bot conversation.",
                             {"notify", "ask"})},
              {"confirm_summary", Str("Short summary of what confirmation/input you are waiting for (recommended when "
                                      "intent='ask').")}},
             {"target_id", "text"}));
}

// Works in a fixed order: check the arguments, resolve the shorthands 'current' and 'owner', send,
// and only then register the confirmation. Argument errors therefore return before the adapter is
// touched.
tools::ExecuteResult sendTool::Execute(const base::Context& ctx, const tools::ToolCall& call) {
  wire::SendParams p;
  // Unlike in the other two tools, a parse failure ends the call, since a half-read message must
  // not be sent.
  if (auto st = base::FromJSON(call.Input.view(), p, base::MessageParseBound(call.Input.view().size())); !st) {
    return tools::ErrorResult("invalid feishu_send params: " + st.error().Message());
  }
  std::string target_id = Trimmed(p.target_id);
  const std::string text = Trimmed(p.text);
  if (target_id.empty() || text.empty()) return tools::ErrorResult("feishu_send requires target_id and text");
  std::string intent = base::ToLower(base::TrimSpace(p.intent));
  if (intent.empty()) intent = "notify";
  const bool ask = intent == "ask";
  const std::string session = Trimmed(deps_.SessionID);
  // Tested before sending: otherwise someone would be asked a question whose answer has no session
  // to resume.
  if (ask && session.empty()) {
    return tools::ErrorResult(
        "feishu_send intent='ask' needs a session to resume; this run has none, so no message was sent");
  }
  std::string type_raw = p.target_type;
  // Replaces the shorthand with the chat this conversation runs in. Outside a channel conversation
  // there is no such chat, so the call fails.
  if (base::EqualFold(target_id, "current")) {
    target_id = Trimmed(deps_.ChannelChatID);
    if (target_id.empty()) {
      return tools::ErrorResult(
          "target_id='current' is only available inside a Feishu channel conversation; specify an explicit chat_id");
    }
    // Fills in the type only if the caller left it blank.
    if (base::TrimSpace(type_raw).empty()) type_raw = "chat";
  }
  std::string target_type = base::ToLower(base::TrimSpace(type_raw));
  if (target_type.empty()) {
    // Guesses the type from the id: "ou_abc" and "Owner" give user, while "oc_abc" or anything
    // else gives chat.
    target_type = base::EqualFold(target_id, "owner") || target_id.starts_with("ou_") ? "user" : "chat";
  }
  if (target_type != "chat" && target_type != "user") return tools::ErrorResult("target_type must be 'chat' or 'user'");
  const std::string owner = OwnerOpenID(deps_.Bot);
  if (target_type == "user" && base::EqualFold(target_id, "owner")) {
    if (owner.empty()) {
      return tools::ErrorResult("owner_open_id is not configured for this Bot; please specify an explicit open_id");
    }
    target_id = owner;
  }
  Access a = AdapterAccess(deps_);
  if (a.failure) return *a.failure;
  std::vector<MentionTarget> mentions;
  // People whose reply is awaited, each listed once; mentions, by contrast, keeps repeated ids.
  std::vector<std::string> targets;
  auto add_target = [&](const std::string& id) {
    if (std::find(targets.begin(), targets.end(), id) == targets.end()) targets.push_back(id);
  };
  for (const std::string& raw : p.mentions) {
    std::string id = Trimmed(raw);
    if (id.empty()) continue;
    if (base::EqualFold(id, "owner") && deps_.Bot.Feishu) id = owner;
    // Needed a second time because "owner" has just become empty if no owner is configured; that
    // mention is dropped.
    if (id.empty()) continue;
    mentions.push_back({.OpenID = id, .Name = a.adapter->LookupContactName(id)});
    add_target(id);
  }
  // The receiver of a direct message is a target too. A chat id is not a person, so a group
  // message without mentions leaves the list empty.
  if (target_type == "user") add_target(target_id);
  std::string msg_type = base::ToLower(base::TrimSpace(p.msg_type));
  if (msg_type.empty()) msg_type = "interactive";
  std::string content;
  // Only "text" selects plain text. Any other value is sent as a card, and msg_type is reset so
  // that the request and the result name the format really used.
  if (msg_type == "text") {
    content = "{\"text\":" + base::QuoteJSON(FormatTextWithMentions(text, mentions)) + "}";
  } else {
    msg_type = "interactive";
    content = BuildInteractiveCardJSON(FormatCardMarkdownWithMentions(text, mentions));
  }
  // The receive id type must agree with the kind of target_id, as the same parameter carries
  // either a chat_id or an open_id.
  auto sent = a.api->SendMessageWithReceiveIDType(ctx, target_type == "chat" ? "chat_id" : "open_id", target_id,
                                                  msg_type, content);
  if (!sent) {
    if (IsPermissionDenied(sent.error())) {
      return jsonToolResult(
          {{"ok", false}, {"permission_denied", true}, {"hint", kSendHint}, {"error", sent.error().Message()}});
    }
    return tools::ErrorResult("feishu_send failed: " + sent.error().Message());
  }
  json::object out{{"ok", true},          {"message_id", *sent},   {"target_type", target_type},
                   {"target_id", target_id}, {"msg_type", msg_type}, {"intent", intent}};
  // Runs after a successful send because the record needs the message id. The result is ok even if
  // nothing is stored; pending_registered and confirm_id then stay absent.
  if (ask && deps_.Pending != nullptr) {
    std::string summary = Trimmed(p.confirm_summary);
    // Without a summary the message text stands in. Either is cut to 120 code points, so one of
    // 130 keeps its first 120 and gains an ellipsis.
    if (summary.empty()) summary = text;
    PendingConfirm rec{.BotID = deps_.Bot.ID,
                       .SessionID = session,
                       .ChatID = target_type == "chat" ? target_id : std::string(),
                       .ChatType = target_type == "chat" ? "group" : "p2p",
                       .MessageID = *sent,
                       .TargetOpenIDs = targets,
                       .Summary = CutRunes(summary, kSummaryRunes)};
    if (auto stored = deps_.Pending->Add(rec)) {
      out["confirm_id"] = stored->ID;
      out["pending_registered"] = true;
      json::array ids;
      // Reports the ids from the stored record rather than the local list, so the model sees what
      // was registered.
      for (const std::string& id : stored->TargetOpenIDs) ids.push_back(json::string(id));
      out["target_open_ids"] = std::move(ids);
      out["expires_at"] = stored->ExpiresAt;
    }
  }
  return jsonToolResult(out);
}

// Builds new tool objects on each call, all three from the same deps.
std::vector<tools::ToolPtr> NewBotTools(const BotToolsDeps& deps) {
  return {std::make_shared<listChatsTool>(deps), std::make_shared<findPeopleTool>(deps),
          std::make_shared<sendTool>(deps)};
}

}  // namespace molvek::channels::feishu
