/*
 * Turns incoming message payloads into plain text and media references, decides whether a group
 * message is admitted, and builds outgoing mention tags and card JSON. ParseMessageContent
 * dispatches on the message type and hands rich posts to parsePostContent; malformed or
 * unsupported input gives an empty result, not an error. Admission normalizes the policy first,
 * then compares sets of trimmed identifiers. Both mention formatters share MentionTags for
 * deduplication and WithTags for placing the tags before the body. No state is kept between calls.
 */
#include "internal/channels/feishu/content.h"

#include <boost/json.hpp>

#include "internal/base/json_reader.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"

namespace molvek::channels::feishu {
namespace {

namespace json = boost::json;

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// A missing key and a non-string value both read as empty. The view points into o, so o must
// outlive it.
std::string_view StrMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Matches are exact and case-sensitive, and an empty set on either side gives false.
bool Intersects(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  for (const std::string& s : a) {
    if (b.contains(s)) return true;
  }
  return false;
}

// A parsed JSON object, or none for text that is not one.
std::optional<json::object> ParseObject(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// With no tags the input comes back untouched, outer spaces included; with tags the body is
// trimmed, and a blank body leaves no trailing space.
std::string WithTags(std::string_view input, const std::vector<std::string>& tags) {
  if (tags.empty()) return std::string(input);
  std::string out = base::JoinStrings(tags, " ");
  const std::string_view body = base::TrimSpace(input);
  if (!body.empty()) {
    out += ' ';
    out += body;
  }
  return out;
}

// Tags keep the order in which ids first appear. Ids are compared after trimming, and the first
// entry for an id also decides the displayed name; a blank name falls back to the id.
template <class Tag>
std::vector<std::string> MentionTags(const std::vector<MentionTarget>& mentions, Tag tag) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> used;
  for (const MentionTarget& m : mentions) {
    std::string id = Trimmed(m.OpenID);
    if (id.empty() || !used.insert(id).second) continue;
    std::string name = Trimmed(m.Name);
    tags.push_back(tag(id, name.empty() ? id : name));
  }
  return tags;
}

}  // namespace

// Text that matches none of the four listed names becomes "open", so a new policy must be added
// here before AllowGroupMessage can see it.
GroupPolicy NormalizeGroupPolicy(std::string_view raw) {
  std::string p = base::ToLower(base::TrimSpace(raw));
  if (p == "disabled" || p == "allowlist" || p == "blacklist" || p == "admin_only") return p;
  return "open";
}

std::unordered_set<std::string> identitySet(const std::vector<std::string>& values) {
  std::unordered_set<std::string> out;
  for (const std::string& v : values) {
    std::string t = Trimmed(v);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// The order of the checks sets precedence: "disabled" refuses admins too, while an admin passes
// "allowlist" and "blacklist" whatever those lists hold. For example, a sender who is both blocked
// and an admin is admitted under "blacklist".
bool AllowGroupMessage(std::string_view policy, const SenderIdentity& sender, const std::vector<std::string>& allowed,
                       const std::vector<std::string>& blocked, const std::vector<std::string>& admins) {
  const GroupPolicy p = NormalizeGroupPolicy(policy);
  if (p == "disabled") return false;
  if (p == "open") return true;
  const auto ids = identitySet({sender.OpenID, sender.UnionID, sender.UserID});
  const auto admin_ids = identitySet(admins);
  if (!ids.empty() && !admin_ids.empty() && Intersects(ids, admin_ids)) return true;
  if (p == "admin_only") return false;
  // A sender without any usable id is refused even under "blacklist", where an empty id set would
  // otherwise count as not blocked.
  if (ids.empty()) return false;
  if (p == "allowlist") return Intersects(ids, identitySet(allowed));
  return !Intersects(ids, identitySet(blocked));  // "blacklist"
}

// Either the open id or the name is enough. Ids must match exactly, names ignore case, and a blank
// bot id or name switches off its own test so that it cannot match a mention with that field
// empty.
bool IsBotMentioned(const std::vector<Mention>& mentions, std::string_view bot_open_id, std::string_view bot_name) {
  const std::string_view id = base::TrimSpace(bot_open_id);
  const std::string_view name = base::TrimSpace(bot_name);
  for (const Mention& m : mentions) {
    if (!id.empty() && base::TrimSpace(m.ID.OpenID) == id) return true;
    if (!name.empty() && base::EqualFold(base::TrimSpace(m.Name), name)) return true;
  }
  return false;
}

// Each mention makes one pass over the result of the previous one. Only the outer spaces are
// trimmed, so " @_user_1 hi @_user_1 there " becomes "hi  there" with both inner spaces kept.
std::string StripMentions(std::string_view text, const std::vector<Mention>& mentions) {
  std::string out(text);
  for (const Mention& m : mentions) {
    const std::string_view key = base::TrimSpace(m.Key);
    // An empty key would be found at pos without moving it forward, and the loop below would not
    // end.
    if (key.empty()) continue;
    std::string next;
    next.reserve(out.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(key, pos)) != std::string::npos; pos = hit + key.size()) {
      next.append(out, pos, hit - pos);
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return Trimmed(out);
}

ParsedContent ParseMessageContent(std::string_view message_type, std::string_view content) {
  const std::string type = base::ToLower(base::TrimSpace(message_type));
  const std::string_view body = base::TrimSpace(content);
  ParsedContent out;
  if (body.empty()) return out;
  if (type == "text") {
    auto v = base::ParseJSON(body);
    if (!v) {
      // Text that is not JSON is taken as the message itself; valid JSON that is not an object
      // gives empty text.
      out.Text = std::string(body);
    } else if (v->is_object()) {
      out.Text = Trimmed(StrMember(v->get_object(), "text"));
    }
    return out;
  }
  if (type == "post") return parsePostContent(body);
  const bool image = type == "image";
  if (image || type == "file" || type == "audio" || type == "media") {
    auto obj = ParseObject(body);
    if (!obj) return out;
    std::string key = Trimmed(StrMember(*obj, image ? "image_key" : "file_key"));
    if (key.empty()) return out;
    // Audio and media are reported as "file", and only "image" keeps its own kind.
    MediaRef ref{.Kind = image ? "image" : "file", .FileKey = std::move(key), .ResourceType = image ? "image" : "file"};
    if (!image) ref.FileName = Trimmed(StrMember(*obj, "file_name"));
    out.MediaRefs.push_back(std::move(ref));
  }
  return out;
}

ParsedContent parsePostContent(std::string_view raw) {
  ParsedContent out;
  auto obj = ParseObject(raw);
  if (!obj) return out;
  // body points into obj, which lives until the return. It stays on the outer object when no
  // locale matches, so a title there is still read.
  const json::object* body = &*obj;
  if (!obj->contains("content")) {
    // The first locale holding an object wins, in this order: with "zh_cn" a string and "ja_jp" an
    // object, "ja_jp" is used.
    for (std::string_view locale : {"zh_cn", "en_us", "ja_jp"}) {
      const json::value* v = obj->if_contains(locale);
      if (v != nullptr && v->is_object()) {
        body = &v->get_object();
        break;
      }
    }
  }
  std::vector<std::string> lines;
  const std::string title = Trimmed(StrMember(*body, "title"));
  if (!title.empty()) lines.push_back(title);
  const json::value* content = body->if_contains("content");
  if (content != nullptr && content->is_array()) {
    for (const json::value& para : content->get_array()) {
      if (!para.is_array()) continue;
      std::string line;
      for (const json::value& el : para.get_array()) {
        if (!el.is_object()) continue;
        const json::object& e = el.get_object();
        const std::string_view tag = StrMember(e, "tag");
        if (tag == "text" || tag == "a") {
          // Pieces are joined untrimmed, so "a " followed by "link" gives "a link".
          line += StrMember(e, "text");
        } else if (tag == "at") {
          const std::string_view user = StrMember(e, "user_name");
          if (!user.empty()) {
            line += '@';
            line += user;
          }
        } else if (tag == "img") {
          std::string key = Trimmed(StrMember(e, "image_key"));
          if (!key.empty()) out.MediaRefs.push_back({.Kind = "image", .FileKey = std::move(key), .ResourceType = "image"});
        }
      }
      std::string t = Trimmed(line);
      // A paragraph with only an image adds its reference but no blank line.
      if (!t.empty()) lines.push_back(std::move(t));
    }
  }
  out.Text = Trimmed(base::JoinStrings(lines, "\n"));
  return out;
}

std::string FormatTextWithMentions(std::string_view text, const std::vector<MentionTarget>& mentions) {
  return WithTags(text, MentionTags(mentions, [](const std::string& id, const std::string& name) {
                    return "<at user_id=\"" + id + "\">" + name + "</at>";
                  }));
}

std::string FormatCardMarkdownWithMentions(std::string_view markdown, const std::vector<MentionTarget>& mentions) {
  return WithTags(markdown, MentionTags(mentions, [](const std::string& id, const std::string&) {
                    return "<at id=" + id + "></at>";
                  }));
}

std::string BuildInteractiveCardJSON(std::string_view markdown) {
  std::string out = R"({"config":{"wide_screen_mode":true},"elements":[{"content":)";
  // The literal above stops after the colon because this call writes the quotes as well as the
  // escaped text.
  base::AppendJSONString(out, markdown);
  out += R"(,"tag":"markdown"}]})";
  return out;
}

}  // namespace molvek::channels::feishu
