/*
 * Reads, repairs and patches the Feishu, WeCom and WhatsApp settings, which the configuration
 * holds as raw JSON text. Reading is lenient: the Normalize functions build a typed record, pass
 * over members of the wrong type and set NeedsPersist when the stored text should be rewritten.
 * Patching is strict: the Apply functions take a copy of a record and stop at the first bad member
 * with a code of its own. The functions at the end join both to the Store and normalize the text
 * again inside the update callback, so that a change builds on what is stored at that moment.
 */
#include "internal/config/channels.h"

#include <boost/json/value.hpp>

#include "internal/base/format.h"
#include "internal/base/json_reader.h"
#include "internal/base/strings.h"
#include "internal/config/store.h"

namespace molvek::config {

namespace bj = boost::json;

namespace {

// The stored text as an object, or nullptr for empty text, null and anything that is not one.
std::optional<bj::object> StoredObject(std::string_view raw) {
  // Trimming first makes text of only white space count as unset.
  const std::string_view s = TrimSpace(raw);
  if (s.empty() || s == "null") return std::nullopt;
  auto v = base::ParseJSON(s);
  // Text that does not parse is handled like unset text: the normalizers return their default
  // record without asking for a rewrite, so damaged text is not replaced merely by reading it.
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

const bj::value* Member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

// A missing key or a value of another type leaves out as it was, so the default already in the
// record stands. TakeBool and TakeTrimmed work the same way.
void TakeString(const bj::object& o, std::string_view key, std::string& out) {
  if (const bj::value* v = Member(o, key); v && v->is_string()) out = std::string(v->as_string());
}
void TakeBool(const bj::object& o, std::string_view key, bool& out) {
  if (const bj::value* v = Member(o, key); v && v->is_bool()) out = v->as_bool();
}
void TakeTrimmed(const bj::object& o, std::string_view key, std::string& out) {
  // The trimmed view points into a temporary string that lives until the end of this statement, so
  // it has to be copied within the same expression.
  if (const bj::value* v = Member(o, key); v && v->is_string()) out = std::string(TrimSpace(std::string(v->as_string())));
}
// The string elements of an array, in order; anything else gives an empty list.
std::vector<std::string> StringElements(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = Member(o, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const bj::value& e : v->as_array()) {
    // Elements of other types are skipped without asking for a rewrite: ["a", 1, "b"] gives a and
    // b.
    if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}
// Returns whether the stored text needs rewriting. A missing member needs none and leaves out
// untouched, while a present one replaces out entirely.
bool TakeBindings(const bj::object& o, ConversationBindings& out) {
  const bj::value* v = Member(o, "conversations");
  if (v == nullptr) return false;
  auto n = NormalizeConversationBindings(*v);
  out = std::move(n.Record);
  return n.NeedsPersist;
}

// Strict patch members, looked up exactly.
class PatchMembers {
 public:
  // The map holds each member's value as undecoded JSON text, so a value is parsed only when one
  // of the readers below asks for it.
  explicit PatchMembers(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  // Null means that the patch does not mention the member, which is different from a member whose
  // text is null. The pointer leads into this object's map and is valid only as long as the object
  // lives.
  const std::string* Find(std::string_view name) const {
    auto it = m_.find(std::string(name));
    return it == m_.end() ? nullptr : &it->second;
  }
  // An unmentioned member leaves out alone and succeeds; this is what makes a patch partial. The
  // other readers follow the same rule.
  Status String(std::string_view name, std::string_view code, std::string& out, bool trim = false) const {
    if (const std::string* v = Find(name)) {
      MOLVEK_ASSIGN_OR_RETURN(std::string s, parseStrictString(*v, code));
      out = trim ? std::string(TrimSpace(s)) : std::move(s);
    }
    return {};
  }
  Status Bool(std::string_view name, std::string_view code, bool& out) const {
    if (const std::string* v = Find(name)) {
      MOLVEK_ASSIGN_OR_RETURN(out, parseStrictBool(*v, code));
    }
    return {};
  }
  Status List(std::string_view name, std::string_view code, std::vector<std::string>& out) const {
    if (const std::string* v = Find(name)) {
      MOLVEK_ASSIGN_OR_RETURN(out, parseStrictStringSlice(*v, code));
    }
    return {};
  }
  // A given conversations member replaces the whole map instead of being merged into it, so
  // bindings the patch does not repeat are gone. The first code is for the member as a whole, the
  // second for a single entry.
  Status Bindings(std::string_view obj_code, std::string_view binding_code, ConversationBindings& out) const {
    if (const std::string* v = Find("conversations")) {
      MOLVEK_ASSIGN_OR_RETURN(out, parseConversationBindingsPatch(*v, obj_code, binding_code));
    }
    return {};
  }
  Status Word(std::string_view name, std::string_view code, bool (*allowed)(std::string_view), std::string& out) const {
    if (const std::string* v = Find(name)) {
      auto s = parseStrictString(*v, code);
      // The parse result is tested first because it may only be dereferenced on success. A value
      // that is no string and a word outside the allowed set end in the same error, and out is
      // assigned only after both tests.
      if (!s || !allowed(*s)) return base::Unexpected(NewChannelError(std::string(code)));
      out = std::move(*s);
    }
    return {};
  }

 private:
  std::map<std::string, std::string> m_;
};

// A patch whose outer object cannot be decoded is refused here, before any member is looked at.
Result<PatchMembers> ReadPatch(std::string_view patch, std::string_view code) {
  MOLVEK_ASSIGN_OR_RETURN(auto m, decodeObjectMap(patch, code));
  return PatchMembers(std::move(m));
}

// Covers three of the five sections in ChannelsConfig; FiveG and Weixin cannot be reached by name
// through these functions.
enum class Channel { kFeishu, kWeCom, kWhatsApp };

// Names match exactly, so "Feishu" with a capital letter is unknown.
std::optional<Channel> ChannelNamed(std::string_view name) {
  if (name == "feishu") return Channel::kFeishu;
  if (name == "wecom") return Channel::kWeCom;
  if (name == "whatsapp") return Channel::kWhatsApp;
  return std::nullopt;
}

Error UnknownChannel(std::string_view name) { return base::Errorf("unknown channel: %s", name); }

// Gives a writable reference into c, through which the update callbacks replace the text. WhatsApp
// leaves the switch and is served by the last return, so every path returns something. StoredText
// and Normalize are built the same way.
base::RawJSON& ChannelText(ChannelsConfig& c, Channel ch) {
  switch (ch) {
    case Channel::kFeishu:
      return c.Feishu;
    case Channel::kWeCom:
      return c.WeCom;
    case Channel::kWhatsApp:
      break;
  }
  return c.WhatsApp;
}

// The view points into cfg, which must outlive it. A configuration without a channels section
// gives an empty view, which the normalizers treat as unset.
std::string_view StoredText(const AppConfig& cfg, Channel ch) {
  if (!cfg.Channels) return {};
  switch (ch) {
    case Channel::kFeishu:
      return cfg.Channels->Feishu.view();
    case Channel::kWeCom:
      return cfg.Channels->WeCom.view();
    case Channel::kWhatsApp:
      break;
  }
  return cfg.Channels->WhatsApp.view();
}

// Puts the channel's own record type into the shared variant and carries the rewrite flag along,
// so the callers need no branch per channel.
NormalizedChannel<ChannelRecord> Normalize(Channel ch, std::string_view raw) {
  switch (ch) {
    case Channel::kFeishu: {
      auto n = NormalizeFeishuChannel(raw);
      return {std::move(n.Record), n.NeedsPersist};
    }
    case Channel::kWeCom: {
      auto n = NormalizeWeComChannel(raw);
      return {std::move(n.Record), n.NeedsPersist};
    }
    case Channel::kWhatsApp:
      break;
  }
  auto n = NormalizeWhatsAppChannel(raw);
  return {std::move(n.Record), n.NeedsPersist};
}

Result<ChannelRecord> ApplyPatch(const ChannelRecord& current, std::string_view patch) {
  // The alternative held by current selects the patch function, and the result holds the same
  // alternative. A new record type added to the variant would fall into the last branch, so it
  // needs a branch of its own.
  return std::visit(
      [&](const auto& rec) -> Result<ChannelRecord> {
        using T = std::decay_t<decltype(rec)>;
        // The choice has to be made at compile time: each patch function takes only its own record
        // type, and a plain if would also compile the calls that do not fit.
        if constexpr (std::is_same_v<T, FeishuChannelConfig>) {
          MOLVEK_ASSIGN_OR_RETURN(auto next, ApplyFeishuPatch(rec, patch));
          return ChannelRecord(std::move(next));
        } else if constexpr (std::is_same_v<T, WeComChannelConfig>) {
          MOLVEK_ASSIGN_OR_RETURN(auto next, ApplyWeComPatch(rec, patch));
          return ChannelRecord(std::move(next));
        } else {
          MOLVEK_ASSIGN_OR_RETURN(auto next, ApplyWhatsAppPatch(rec, patch));
          return ChannelRecord(std::move(next));
        }
      },
      current);
}

// Returned by a write-back's mutation when the stored text needs no repair any more, so that
// nothing is written.
const Error& ErrNothingToRepair() {
  static const Error e("channel record needs no repair");
  return e;
}

}  // namespace

// Accepts two shapes of entry. {"k": "c1"} becomes a binding with ConversationID c1 and asks for a
// rewrite; an object is taken over member by member. Anything else is dropped, with a rewrite
// requested so that the stored text follows the record.
NormalizedChannel<ConversationBindings> NormalizeConversationBindings(const bj::value& raw) {
  NormalizedChannel<ConversationBindings> out;
  if (!raw.is_object()) return out;
  for (const auto& member : raw.as_object()) {
    const std::string key(member.key());
    const bj::value& v = member.value();
    if (v.is_object()) {
      const bj::object& o = v.as_object();
      const bj::value* id = o.if_contains("conversationId");
      // Without a non-empty string id the object names no conversation, so the entry is left out
      // of the record.
      if (id == nullptr || !id->is_string() || id->as_string().empty()) {
        out.NeedsPersist = true;
        continue;
      }
      ChannelConversationBinding b{.ConversationID = std::string(id->as_string())};
      if (const bj::value* ai = o.if_contains("aiSessionId"); ai && ai->is_string()) {
        b.AISessionID = std::string(ai->as_string());
      } else {
        // A missing or mistyped session id does not cost the entry: the binding is kept with its
        // default session id, and only the rewrite is requested.
        out.NeedsPersist = true;
      }
      out.Record[key] = std::move(b);
    } else if (v.is_string()) {
      out.Record[key] = ChannelConversationBinding{.ConversationID = std::string(v.as_string())};
      out.NeedsPersist = true;
    } else {
      out.NeedsPersist = true;
    }
  }
  return out;
}

// The strict counterpart of NormalizeConversationBindings: one bad entry refuses the whole patch
// instead of being dropped, and the result is handed over only when all entries have passed.
Result<ConversationBindings> parseConversationBindingsPatch(std::string_view raw, std::string_view obj_err,
                                                            std::string_view binding_err) {
  MOLVEK_ASSIGN_OR_RETURN(auto members, decodeObjectMap(raw, obj_err));
  ConversationBindings out;
  for (const auto& [key, value] : members) {
    // Values are still raw JSON here, so a leading quote is enough to tell the plain string shape
    // from the object shape.
    if (TrimSpace(value).starts_with('"')) {
      MOLVEK_ASSIGN_OR_RETURN(std::string id, parseStrictString(value, binding_err));
      out[key] = ChannelConversationBinding{.ConversationID = std::move(id)};
      continue;
    }
    MOLVEK_ASSIGN_OR_RETURN(auto obj, decodeObjectMap(value, binding_err));
    auto id = obj.find("conversationId");
    if (id == obj.end()) return base::Unexpected(NewChannelError(std::string(binding_err)));
    ChannelConversationBinding b;
    // An explicit null is let through and leaves ConversationID at its default, whereas leaving
    // the key out is refused above.
    if (TrimSpace(id->second) != "null") {
      MOLVEK_ASSIGN_OR_RETURN(b.ConversationID, parseStrictString(id->second, binding_err));
    }
    if (auto ai = obj.find("aiSessionId"); ai != obj.end()) {
      MOLVEK_ASSIGN_OR_RETURN(b.AISessionID, parseStrictString(ai->second, binding_err));
    }
    out[key] = std::move(b);
  }
  return out;
}

// "feishu:abc:def" gives "abc", the part between the prefix and the next colon. A reference
// without the prefix is returned trimmed but otherwise whole, so "abc:def" keeps its colon.
std::string feishuChatIDFromLegacyChannelRef(std::string_view channel_ref) {
  const std::string_view ref = TrimSpace(channel_ref);
  if (ref.empty()) return "";
  constexpr std::string_view kPrefix = "feishu:";
  if (!ref.starts_with(kPrefix)) return std::string(ref);
  std::string_view rest = ref.substr(kPrefix.size());
  if (auto colon = rest.find(':'); colon != std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(TrimSpace(rest));
}

NormalizedChannel<FeishuChannelConfig> NormalizeFeishuChannel(std::string_view raw) {
  NormalizedChannel<FeishuChannelConfig> out;
  auto o = StoredObject(raw);
  if (!o) return out;
  FeishuChannelConfig& r = out.Record;
  TakeString(*o, "appId", r.AppID);
  TakeString(*o, "appSecret", r.AppSecret);
  // A domain outside the known set is passed over, and the record keeps its default.
  if (const bj::value* v = Member(*o, "domain"); v && v->is_string() && IsFeishuDomain(std::string(v->as_string()))) {
    r.Domain = std::string(v->as_string());
  }
  // This assigns the flag rather than adding to it, so it must stay ahead of the lines below that
  // set it to true.
  out.NeedsPersist = TakeBindings(*o, r.Conversations);
  TakeBool(*o, "enabled", r.Enabled);
  TakeString(*o, "defaultAgentId", r.DefaultAgentID);
  const bj::value* policy = Member(*o, "groupPolicy");
  if (policy && policy->is_string() && IsFeishuGroupPolicy(std::string(policy->as_string()))) {
    r.GroupPolicy = std::string(policy->as_string());
  } else {
    // Without a valid stored policy the default depends on whether the channel is in use, so these
    // four members must have been read by now. {"appId": "a"} gives "open"; an object with none of
    // them set gives "allowlist".
    const bool configured = !r.AppID.empty() || !r.AppSecret.empty() || r.Enabled || !r.Conversations.empty();
    r.GroupPolicy = configured ? "open" : "allowlist";
  }
  r.AllowedUsers = StringElements(*o, "allowedUsers");
  r.BlockedUsers = StringElements(*o, "blockedUsers");
  r.Admins = StringElements(*o, "admins");
  TakeTrimmed(*o, "migrated_to_bot_id", r.MigratedToBotID);
  const bj::value* legacy = Member(*o, "defaultSendChannelRef");
  // The mere presence of defaultSendChatId shuts out the older reference, even when its value is
  // not a string; that case only asks for a rewrite.
  if (const bj::value* chat = Member(*o, "defaultSendChatId")) {
    if (chat->is_string()) {
      const std::string stored(chat->as_string());
      r.DefaultSendChatID = std::string(TrimSpace(stored));
      // Text that trimming changed is written back, so " x " is stored as "x" and the next read
      // finds nothing to do.
      if (r.DefaultSendChatID != stored) out.NeedsPersist = true;
    } else {
      out.NeedsPersist = true;
    }
  } else if (legacy && legacy->is_string()) {
    r.DefaultSendChatID = feishuChatIDFromLegacyChannelRef(std::string(legacy->as_string()));
  }
  // Any defaultSendChannelRef, whatever its type and whether or not it was used, causes a rewrite
  // from the record.
  if (legacy != nullptr) out.NeedsPersist = true;
  return out;
}

NormalizedChannel<WeComChannelConfig> NormalizeWeComChannel(std::string_view raw) {
  NormalizedChannel<WeComChannelConfig> out;
  auto o = StoredObject(raw);
  if (!o) return out;
  WeComChannelConfig& r = out.Record;
  TakeString(*o, "botId", r.BotID);
  TakeString(*o, "secret", r.Secret);
  TakeString(*o, "websocketUrl", r.WebsocketURL);
  // Only the bindings can ask for a rewrite here; in contrast to Feishu, defaultSendChannelRef is
  // a regular member and is kept as given.
  out.NeedsPersist = TakeBindings(*o, r.Conversations);
  TakeBool(*o, "enabled", r.Enabled);
  TakeString(*o, "defaultAgentId", r.DefaultAgentID);
  TakeString(*o, "defaultSendChannelRef", r.DefaultSendChannelRef);
  TakeTrimmed(*o, "migrated_to_bot_id", r.MigratedToBotID);
  return out;
}

NormalizedChannel<WhatsAppChannelConfig> NormalizeWhatsAppChannel(std::string_view raw) {
  NormalizedChannel<WhatsAppChannelConfig> out;
  auto o = StoredObject(raw);
  if (!o) return out;
  WhatsAppChannelConfig& r = out.Record;
  TakeString(*o, "conversationId", r.ConversationID);
  // As for WeCom, the bindings alone decide whether the text is rewritten.
  out.NeedsPersist = TakeBindings(*o, r.Conversations);
  TakeBool(*o, "autoReply", r.AutoReply);
  TakeBool(*o, "allowSelfChat", r.AllowSelfChat);
  TakeBool(*o, "enabled", r.Enabled);
  TakeString(*o, "defaultAgentId", r.DefaultAgentID);
  TakeString(*o, "defaultSendChannelRef", r.DefaultSendChannelRef);
  TakeTrimmed(*o, "migrated_to_bot_id", r.MigratedToBotID);
  return out;
}

// Works on a copy, so a refused patch leaves current as it was. The checks stop at the first
// failure: with both appId and enabled invalid, the caller sees FEISHU_INVALID_APP_ID. Members not
// looked up here, defaultSendChannelRef among them, have no effect.
Result<FeishuChannelConfig> ApplyFeishuPatch(const FeishuChannelConfig& current, std::string_view patch) {
  MOLVEK_ASSIGN_OR_RETURN(PatchMembers m, ReadPatch(patch, "FEISHU_INVALID_CONFIG"));
  FeishuChannelConfig r = current;
  MOLVEK_RETURN_IF_ERROR(m.String("appId", "FEISHU_INVALID_APP_ID", r.AppID));
  MOLVEK_RETURN_IF_ERROR(m.String("appSecret", "FEISHU_INVALID_APP_SECRET", r.AppSecret));
  MOLVEK_RETURN_IF_ERROR(m.Word("domain", "FEISHU_INVALID_DOMAIN", IsFeishuDomain, r.Domain));
  MOLVEK_RETURN_IF_ERROR(
      m.Bindings("FEISHU_INVALID_CONVERSATIONS", "FEISHU_INVALID_CONVERSATION_BINDING", r.Conversations));
  MOLVEK_RETURN_IF_ERROR(m.Bool("enabled", "FEISHU_INVALID_ENABLED", r.Enabled));
  MOLVEK_RETURN_IF_ERROR(m.String("defaultAgentId", "FEISHU_INVALID_DEFAULT_AGENT_ID", r.DefaultAgentID));
  // Trimmed on the way in because NormalizeFeishuChannel asks for a rewrite when this member has
  // white space at its ends.
  MOLVEK_RETURN_IF_ERROR(
      m.String("defaultSendChatId", "FEISHU_INVALID_DEFAULT_SEND_CHAT_ID", r.DefaultSendChatID, /*trim=*/true));
  MOLVEK_RETURN_IF_ERROR(m.Word("groupPolicy", "FEISHU_INVALID_GROUP_POLICY", IsFeishuGroupPolicy, r.GroupPolicy));
  MOLVEK_RETURN_IF_ERROR(m.List("allowedUsers", "FEISHU_INVALID_ALLOWED_USER", r.AllowedUsers));
  MOLVEK_RETURN_IF_ERROR(m.List("blockedUsers", "FEISHU_INVALID_BLOCKED_USER", r.BlockedUsers));
  MOLVEK_RETURN_IF_ERROR(m.List("admins", "FEISHU_INVALID_ADMIN", r.Admins));
  MOLVEK_RETURN_IF_ERROR(
      m.String("migrated_to_bot_id", "FEISHU_INVALID_MIGRATED_TO_BOT_ID", r.MigratedToBotID, /*trim=*/true));
  return r;
}

// Same pattern as ApplyFeishuPatch, with codes of its own; botId is checked first and
// migrated_to_bot_id last.
Result<WeComChannelConfig> ApplyWeComPatch(const WeComChannelConfig& current, std::string_view patch) {
  MOLVEK_ASSIGN_OR_RETURN(PatchMembers m, ReadPatch(patch, "WECOM_INVALID_CONFIG"));
  WeComChannelConfig r = current;
  MOLVEK_RETURN_IF_ERROR(m.String("botId", "WECOM_INVALID_BOT_ID", r.BotID));
  MOLVEK_RETURN_IF_ERROR(m.String("secret", "WECOM_INVALID_SECRET", r.Secret));
  MOLVEK_RETURN_IF_ERROR(m.String("websocketUrl", "WECOM_INVALID_WEBSOCKET_URL", r.WebsocketURL));
  MOLVEK_RETURN_IF_ERROR(
      m.Bindings("WECOM_INVALID_CONVERSATIONS", "WECOM_INVALID_CONVERSATION_BINDING", r.Conversations));
  MOLVEK_RETURN_IF_ERROR(m.Bool("enabled", "WECOM_INVALID_ENABLED", r.Enabled));
  MOLVEK_RETURN_IF_ERROR(m.String("defaultAgentId", "WECOM_INVALID_DEFAULT_AGENT_ID", r.DefaultAgentID));
  MOLVEK_RETURN_IF_ERROR(
      m.String("defaultSendChannelRef", "WECOM_INVALID_DEFAULT_SEND_CHANNEL_REF", r.DefaultSendChannelRef));
  MOLVEK_RETURN_IF_ERROR(
      m.String("migrated_to_bot_id", "WECOM_INVALID_MIGRATED_TO_BOT_ID", r.MigratedToBotID, /*trim=*/true));
  return r;
}

// The conversationId member and the conversations map are patched independently, so setting one
// leaves the other as it was.
Result<WhatsAppChannelConfig> ApplyWhatsAppPatch(const WhatsAppChannelConfig& current, std::string_view patch) {
  MOLVEK_ASSIGN_OR_RETURN(PatchMembers m, ReadPatch(patch, "WHATSAPP_INVALID_CONFIG"));
  WhatsAppChannelConfig r = current;
  MOLVEK_RETURN_IF_ERROR(m.String("conversationId", "WHATSAPP_INVALID_CONVERSATION_ID", r.ConversationID));
  MOLVEK_RETURN_IF_ERROR(
      m.Bindings("WHATSAPP_INVALID_CONVERSATIONS", "WHATSAPP_INVALID_CONVERSATION_BINDING", r.Conversations));
  MOLVEK_RETURN_IF_ERROR(m.Bool("autoReply", "WHATSAPP_INVALID_AUTO_REPLY", r.AutoReply));
  MOLVEK_RETURN_IF_ERROR(m.Bool("allowSelfChat", "WHATSAPP_INVALID_ALLOW_SELF_CHAT", r.AllowSelfChat));
  MOLVEK_RETURN_IF_ERROR(m.Bool("enabled", "WHATSAPP_INVALID_ENABLED", r.Enabled));
  MOLVEK_RETURN_IF_ERROR(m.String("defaultAgentId", "WHATSAPP_INVALID_DEFAULT_AGENT_ID", r.DefaultAgentID));
  MOLVEK_RETURN_IF_ERROR(
      m.String("defaultSendChannelRef", "WHATSAPP_INVALID_DEFAULT_SEND_CHANNEL_REF", r.DefaultSendChannelRef));
  return r;
}

// Each write of a channel in this code goes through here, so repaired, patched and directly stored
// records share one encoding.
Result<std::string> MarshalChannelRecord(const ChannelRecord& record) {
  return std::visit([](const auto& rec) { return base::ToJSON(rec, {.escape_html = true}); }, record);
}

Result<ChannelRecord> GetNormalizedChannel(const Store& store, std::string_view name) {
  // The configuration is loaded before the name is checked, so a load error is reported even for
  // an unknown channel. PatchChannel checks the name first.
  MOLVEK_ASSIGN_OR_RETURN(LoadedConfig loaded, store.LoadIfExists());
  const auto ch = ChannelNamed(name);
  if (!ch) return base::Unexpected(UnknownChannel(name));
  // Without a configuration file the text is empty and the caller gets the default record. The
  // repair below is skipped too, so a mere read does not create the file.
  const std::string_view stored = loaded.Exists ? StoredText(loaded.Config, *ch) : std::string_view();
  auto n = Normalize(*ch, stored);
  if (loaded.Exists && n.NeedsPersist) {
    // The repair is made from the text found under the lock, so a patch written since the
    // read above is kept; a failed repair is tried again at the next read.
    (void)store.UpdateChecked([&](AppConfig& cfg) -> Status {
      // The section is checked again because this is the configuration found by the update, which
      // may differ from the one loaded above.
      if (!cfg.Channels) cfg.Channels.emplace();
      base::RawJSON& text = ChannelText(*cfg.Channels, *ch);
      auto fresh = Normalize(*ch, text.view());
      // Someone else may have repaired the text in the meantime. Returning an error is how the
      // callback calls off the write, and the caller discards it.
      if (!fresh.NeedsPersist) return base::Unexpected(ErrNothingToRepair());
      MOLVEK_ASSIGN_OR_RETURN(std::string json, MarshalChannelRecord(fresh.Record));
      text.assign(json);
      return {};
    });
  }
  // This is the record from the first load; what the repair found or wrote is not passed back.
  return std::move(n.Record);
}

Result<ChannelRecord> PatchChannel(const Store& store, std::string_view name, std::string_view patch) {
  const auto ch = ChannelNamed(name);
  if (!ch) return base::Unexpected(UnknownChannel(name));
  // The callback can return only a Status, so the refused patch's error and the finished record
  // leave it through these two locals.
  std::optional<Error> patch_error;
  std::optional<ChannelRecord> saved;
  auto updated = store.UpdateChecked([&](AppConfig& cfg) -> Status {
    if (!cfg.Channels) cfg.Channels.emplace();
    base::RawJSON& text = ChannelText(*cfg.Channels, *ch);
    // The patch is applied to the normalized record, so one write stores the repairs together with
    // the change. Text that cannot be read as an object starts from the defaults.
    auto next = ApplyPatch(Normalize(*ch, text.view()).Record, patch);
    if (!next) {
      // A refused patch writes nothing at all.
      patch_error = next.error();
      return base::Unexpected(next.error());
    }
    MOLVEK_ASSIGN_OR_RETURN(std::string json, MarshalChannelRecord(*next));
    text.assign(json);
    saved = std::move(*next);
    return {};
  });
  // Checked ahead of the store's result so that the caller gets the patch's own error, with its
  // code, whatever the store made of the failed callback.
  if (patch_error) return base::Unexpected(*patch_error);
  if (!updated) return base::Unexpected(updated.error());
  // Reached only after a successful update, when the callback has run to its end and filled saved.
  return std::move(*saved);
}

// Replaces the channel's whole text without reading what was there. The name has to fit the type
// of record passed, since nothing here compares the two.
Status persistChannelRaw(const Store& store, std::string_view name, const ChannelRecord& value) {
  // Encoding comes before the update, so a record that cannot be encoded never reaches the store.
  MOLVEK_ASSIGN_OR_RETURN(std::string json, MarshalChannelRecord(value));
  const auto ch = ChannelNamed(name);
  auto updated = store.Update([&](AppConfig& cfg) {
    if (!cfg.Channels) cfg.Channels.emplace();
    // An unknown name is not an error at this point: the update still runs but changes no
    // channel's text.
    if (ch) ChannelText(*cfg.Channels, *ch).assign(json);
  });
  if (!updated) return base::Unexpected(updated.error());
  return {};
}

}  // namespace molvek::config
