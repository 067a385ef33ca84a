/*
 * Implements copy-on-write lists of JSON chat messages, and the helpers that read or rewrite the
 * text, tool calls and tool results in them. A list is a shared vector of shared messages; the
 * editor replaces first the vector and then single messages before touching them, so lists handed
 * out earlier keep their content. The readers treat a member of the wrong type as missing. Helpers
 * that change a list work through an editor and finish with Share(). The codec at the end keeps an
 * absent list apart from an empty one.
 */
#include "internal/chat/message.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/chat/normalize.h"

namespace molvek::chat {

namespace json = boost::json;

MessageList MessageList::Empty() { return MessageList(std::make_shared<Items>()); }

MessageList MessageList::From(std::vector<Message> messages) {
  auto items = std::make_shared<Items>();
  items->reserve(messages.size());
  for (Message& m : messages) items->push_back(std::make_shared<Message>(std::move(m)));
  return MessageList(std::move(items));
}

MessageList MessageList::FromArray(const json::array& messages) {
  auto items = std::make_shared<Items>();
  items->reserve(messages.size());
  for (const json::value& v : messages) {
    if (const json::object* o = v.if_object()) items->push_back(std::make_shared<Message>(*o));
  }
  return MessageList(std::move(items));
}

// The result is present even when this list is absent, so a caller that must keep absence has to
// test for it first, as buildInputMessages does.
MessageList MessageList::Tail(std::size_t from) const {
  auto items = std::make_shared<Items>();
  if (items_ != nullptr && from < items_->size()) items->assign(items_->begin() + from, items_->end());
  return MessageList(std::move(items));
}

std::vector<Message> MessageList::ToVector() const {
  std::vector<Message> out;
  out.reserve(size());
  for (const Message& m : *this) out.push_back(m);
  return out;
}

json::array MessageList::ToArray() const {
  json::array out;
  out.reserve(size());
  for (const Message& m : *this) out.emplace_back(m);
  return out;
}

// Compares the pointers, not the JSON. An index past the end or an absent list gives false instead
// of reading out of range.
bool MessageList::SharesMessage(std::size_t i, const MessageList& other, std::size_t j) const {
  return items_ != nullptr && other.items_ != nullptr && i < items_->size() && j < other.items_->size() &&
         (*items_)[i] == (*other.items_)[j];
}

bool operator==(const MessageList& a, const MessageList& b) {
  if (a.absent() || b.absent()) return a.absent() == b.absent();
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Two lists derived from one another mostly hold the same objects, so the pointer test spares
    // the deep comparison for those.
    if (!a.SharesMessage(i, b, i) && a[i] != b[i]) return false;
  }
  return true;
}

// The incoming list may have other holders, so it counts as shared from the start. Moving gen_ on
// makes the old stamps in owned_ stale; their number is put right by the next Own().
void MessageListEditor::Assign(MessageList list) {
  list_ = std::move(list);
  shared_ = true;
  ++gen_;
}

// Const for callers, yet it changes the mutable bookkeeping: shared_ forces the next change to
// copy the vector, and the new gen_ forces a copy of each message edited after that.
MessageList MessageListEditor::Share() const {
  shared_ = true;
  ++gen_;
  return list_;
}

// Makes the vector private before a change. Example: an editor on three messages starts with gen_
// 1; Own() copies the three pointers, sets gen_ to 2 and fills owned_ with zeros. Edit(1) then
// copies message 1 and stamps it 2, and a second Edit(1) changes that copy in place. A zero stamp
// can't match, since gen_ starts at 1.
void MessageListEditor::Own() {
  // A copy of the handle made through current() counts as a reader too.
  if (!shared_ && list_.items_ != nullptr && list_.items_.use_count() == 1) return;
  list_.items_ = list_.items_ == nullptr ? std::make_shared<MessageList::Items>()
                                         : std::make_shared<MessageList::Items>(*list_.items_);
  shared_ = false;
  // Needed even though Share() moves gen_ too: a copy taken through current() doesn't, and after
  // this copy its vector points at the same messages.
  ++gen_;
  owned_.resize(list_.items_->size());
}

// Needs i below size(). The reference is good for changes only until the list is next handed out;
// after that, call Edit again.
Message& MessageListEditor::Edit(std::size_t i) {
  Own();
  std::shared_ptr<Message>& item = (*list_.items_)[i];
  // The stamp alone isn't enough. current().Tail(0) builds another vector over the same messages
  // without raising the count on this one, so only the count on the message shows that it is seen
  // elsewhere.
  if (owned_[i] != gen_ || item.use_count() != 1) {
    item = std::make_shared<Message>(*item);
    owned_[i] = gen_;
  }
  return *item;
}

// Swaps the pointer and leaves the old message alone, so other lists holding it are unaffected and
// nothing is copied from it.
void MessageListEditor::Set(std::size_t i, Message m) {
  Own();
  (*list_.items_)[i] = std::make_shared<Message>(std::move(m));
  owned_[i] = gen_;
}

void MessageListEditor::Append(Message m) {
  Own();
  list_.items_->push_back(std::make_shared<Message>(std::move(m)));
  // Read gen_ only after Own(), which may have moved it. owned_ must grow and shrink together with
  // the vector, as Edit indexes both.
  owned_.push_back(gen_);
}

// The list must not be empty.
void MessageListEditor::RemoveLast() {
  Own();
  list_.items_->pop_back();
  owned_.pop_back();
}

// The view points into o, so it ends when that member is changed or destroyed. A missing member,
// one of another type and an empty string look the same here.
std::string_view stringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  const json::string& s = v->get_string();
  return {s.data(), s.size()};
}

bool hasRole(const Message& m, std::string_view role) {
  const json::value* v = m.if_contains("role");
  return v != nullptr && v->is_string() && v->get_string() == role;
}
bool isAssistant(const Message& m) { return hasRole(m, "assistant"); }
bool isUser(const Message& m) { return hasRole(m, "user"); }

std::string_view blockType(const json::object& block) { return stringField(block, "type"); }

const json::array* contentList(const Message& m) {
  const json::value* content = m.if_contains("content");
  return content == nullptr ? nullptr : content->if_array();
}

std::vector<ContentBlock> messageBlocks(const Message& message) {
  std::vector<ContentBlock> out;
  const json::value* content = message.if_contains("content");
  if (content == nullptr) return out;
  if (content->is_string()) {
    out.push_back(textBlock(content->get_string()));
  } else if (const json::array* list = content->if_array()) {
    out = objectElements(*list);
  }
  return out;
}

std::vector<json::object> objectElements(const json::array& list) {
  std::vector<json::object> out;
  out.reserve(list.size());
  for (const json::value& e : list) {
    if (const json::object* o = e.if_object()) out.push_back(*o);
  }
  return out;
}

json::array blocksArray(std::vector<ContentBlock> blocks) {
  json::array out;
  out.reserve(blocks.size());
  for (ContentBlock& b : blocks) out.emplace_back(std::move(b));
  return out;
}

// Ids come in block order with duplicates kept; blocks without a usable id are skipped.
std::vector<std::string> assistantToolUseIDs(const Message& message) {
  std::vector<std::string> ids;
  const json::array* list = isAssistant(message) ? contentList(message) : nullptr;
  if (list == nullptr) return ids;
  for (const json::value& e : *list) {
    const json::object* b = e.if_object();
    if (b == nullptr || blockType(*b) != "tool_use") continue;
    std::string_view id = stringField(*b, "id");
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

IDSet collectToolResultIDs(const MessageList& messages) {
  IDSet ids;
  forEachToolResultBlock(messages, [&](const json::object& b) {
    const std::string_view id = stringField(b, "tool_use_id");
    if (!id.empty()) ids.emplace(id);
    // False keeps the walk going, so results from the whole list are gathered.
    return false;
  });
  return ids;
}

// Text blocks are joined with no separator: "ab" and "cd" give "abcd".
std::string assistantVisibleText(const Message& message) {
  std::string out;
  const json::value* content = message.if_contains("content");
  if (content == nullptr) return out;
  if (content->is_string()) return std::string(content->get_string());
  if (const json::array* list = content->if_array()) {
    for (const json::value& e : *list) {
      const json::object* b = e.if_object();
      if (b != nullptr && blockType(*b) == "text") out += stringField(*b, "text");
    }
  }
  return out;
}

std::string trailingAssistantText(const MessageList& messages) {
  if (messages.empty() || !isAssistant(messages.back())) return {};
  return std::string(base::TrimSpace(assistantVisibleText(messages.back())));
}

bool isToolResultOnlyUserMessage(const Message& message) {
  const json::array* list = isUser(message) ? contentList(message) : nullptr;
  if (list == nullptr) return false;
  bool any = false;
  for (const json::value& e : *list) {
    const json::object* b = e.if_object();
    if (b == nullptr) continue;
    if (blockType(*b) != "tool_result") return false;
    any = true;
  }
  // A list without object elements is not a tool-result message, so an empty user message is never
  // taken as the place to add results.
  return any;
}

std::string toolResultContentText(const json::value* content) {
  if (content != nullptr && content->is_string()) return std::string(content->get_string());
  std::string out;
  for (const ContentBlock& b : parseContentBlocks(content)) {
    if (blockType(b) == "text") out += stringField(b, "text");
  }
  return out;
}

// The first match in list order wins. An empty return means either no match or a result without
// text.
std::string findRecordedToolResultText(const MessageList& messages, std::string_view tool_use_id) {
  std::string text;
  forEachToolResultBlock(messages, [&](const json::object& b) {
    const json::value* id = b.if_contains("tool_use_id");
    if (id == nullptr || !id->is_string() || id->get_string() != tool_use_id) return false;
    text = toolResultContentText(b.if_contains("content"));
    return true;
  });
  return text;
}

namespace {
bool hasNonSpace(const json::object& b, std::string_view key) {
  const json::value* v = b.if_contains(key);
  if (v == nullptr || !v->is_string()) return false;
  const json::string& s = v->get_string();
  return !base::TrimSpace(std::string_view(s.data(), s.size())).empty();
}
}  // namespace

// One block is enough. Text and thinking must hold more than white space, while an image, tool_use
// or provider_state block counts by its type alone.
bool assistantContentIsPersistable(const std::vector<ContentBlock>& blocks) {
  for (const ContentBlock& b : blocks) {
    const std::string_view t = blockType(b);
    if (t == "text" && hasNonSpace(b, "text")) return true;
    if (t == "thinking" && hasNonSpace(b, "thinking")) return true;
    if (t == "image" || t == "tool_use" || t == "provider_state") return true;
  }
  return false;
}

// Drops the trailing assistant's tool calls that are named in ids or have no result anywhere in
// the list. Example: with text "Hi" and an unanswered call, the text stays and a stop_reason of
// "tool_use" becomes null; with the call alone, the whole message goes.
MessageList StripDanglingToolUsesFromTrailingAssistant(const MessageList& messages, const IDSet& ids) {
  if (messages.empty() || !isAssistant(messages.back())) return messages;
  const IDSet satisfied = collectToolResultIDs(messages);
  std::vector<ContentBlock> kept;
  bool removed = false;
  bool tool_use_left = false;
  // The blocks are copies, so moving them out below leaves the shared message intact.
  for (ContentBlock& b : messageBlocks(messages.back())) {
    if (blockType(b) == "tool_use") {
      const std::string_view id = stringField(b, "id");
      // A call with an empty id is dropped too, because collectToolResultIDs never stores one.
      if (ids.contains(id) || !satisfied.contains(id)) {
        removed = true;
        continue;
      }
      tool_use_left = true;
    }
    kept.push_back(std::move(b));
  }
  // The persistable test below applies only after a removal; an untouched message stays even if it
  // is blank.
  if (!removed) return messages;
  MessageListEditor e(messages);
  if (!assistantContentIsPersistable(kept)) {
    e.RemoveLast();
    return e.Share();
  }
  Message& last = e.Edit(e.size() - 1);
  last["content"] = blocksArray(std::move(kept));
  if (!tool_use_left && stringField(last, "stop_reason") == "tool_use") last["stop_reason"] = nullptr;
  return e.Share();
}

MessageList buildInputMessages(const MessageList& seed, const std::optional<std::string>& user_message) {
  // Tail(0) gives a new vector over the same messages; the absent case is split off because Tail
  // would make it present.
  if (!user_message) return seed.absent() ? MessageList() : seed.Tail(0);
  MessageListEditor e(seed.absent() ? MessageList::Empty() : seed);
  e.Append(Message{{"role", "user"}, {"content", *user_message}});
  return e.Share();
}

Message newAssistantMessage(json::array content) {
  return Message{{"stop_reason", nullptr}, {"role", "assistant"}, {"content", std::move(content)}};
}

json::object textBlock(std::string_view text) { return json::object{{"type", "text"}, {"text", text}}; }

// Keeps one block per id in the trailing message. If it holds results a and b, a new b takes the
// second place and c is added third. Any other trailing message leads to a new user message.
void appendToolResultMessage(MessageListEditor& messages, std::string_view tool_use_id, json::value content,
                             std::optional<bool> is_error) {
  json::object block{{"type", "tool_result"}, {"tool_use_id", tool_use_id}, {"content", std::move(content)}};
  // The key is left out when no flag was given, which stays distinct from an explicit false.
  if (is_error) block["is_error"] = *is_error;
  if (!messages.empty() && isToolResultOnlyUserMessage(messages.current().back())) {
    Message& last = messages.Edit(messages.size() - 1);
    std::vector<ContentBlock> blocks = messageBlocks(last);
    auto same = std::find_if(blocks.begin(), blocks.end(), [&](const ContentBlock& b) {
      const json::value* id = b.if_contains("tool_use_id");
      return id != nullptr && id->is_string() && id->get_string() == tool_use_id;
    });
    if (same != blocks.end()) {
      *same = std::move(block);
    } else {
      blocks.push_back(std::move(block));
    }
    last["content"] = blocksArray(std::move(blocks));
    return;
  }
  json::array list;
  list.emplace_back(std::move(block));
  messages.Append(Message{{"role", "user"}, {"content", std::move(list)}});
}

MessageList appendToolResultMessage(const MessageList& messages, std::string_view tool_use_id, json::value content,
                                    std::optional<bool> is_error) {
  MessageListEditor e(messages);
  appendToolResultMessage(e, tool_use_id, std::move(content), is_error);
  return e.Share();
}

namespace {
// Four ASCII characters only; trimRightSpace covers the wider Unicode set.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Steps back by whole runes, so a multi-byte space goes in one piece. An error rune of width 1
// marks a malformed byte, which ends the trimming and is kept.
std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeLastRune(s);
    if (!base::IsSpace(r.rune) || (r.rune == base::kRuneError && r.width == 1)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

}  // namespace molvek::chat

namespace molvek::base {

void JsonCodec<chat::MessageList>::Write(JsonWriter& w, const chat::MessageList& v) {
  if (v.absent()) {
    w.Null();
    return;
  }
  // Must stay in scope until the loop is done, since it governs the key order of the messages
  // written there.
  JsonWriter::SortKeysScope sorted(w);
  w.BeginArray();
  for (const chat::Message& m : v) w.Value(m);
  w.EndArray();
}

// The optional tells a missing list from an empty one. v is assigned only after a successful
// decode, so an error leaves it as it was.
Status JsonCodec<chat::MessageList>::Read(JsonDecoder& d, chat::MessageList& v) {
  std::optional<std::vector<boost::json::object>> items;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, items));
  v = items ? chat::MessageList::From(std::move(*items)) : chat::MessageList();
  return OkStatus();
}

}  // namespace molvek::base
