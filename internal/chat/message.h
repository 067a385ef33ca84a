// Chat messages and content blocks: string-keyed JSON objects, not fixed records, kept in
// lists that share their messages instead of copying them.
//
//   MessageList seed = MessageList::From({Message{{"role", "user"}, {"content", "hi"}}});
//   MessageListEditor e(seed);                 // edits copy only what they touch
//   e.Append(Message{{"role", "assistant"}, {"content", boost::json::array()}});
//   MessageList after = e.Share();             // seed is unchanged; both share message 0
//
// A MessageList never changes after it is made: every change builds a new list, and the
// messages that did not change are shared between the old and the new one. Handing a list
// to another task, a snapshot or a caller is therefore as good as a deep copy, and costs
// one reference count. A list may be absent (written as null) or present and empty ([]).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json_record.h"

namespace molvek::chat {

using Message = boost::json::object;
using ContentBlock = boost::json::object;

class MessageList {
 public:
  // The absent list.
  MessageList() = default;
  static MessageList Empty();
  static MessageList From(std::vector<Message> messages);
  // The object elements of a JSON array, in order; other elements are skipped.
  static MessageList FromArray(const boost::json::array& messages);

  bool absent() const { return items_ == nullptr; }
  // True for the absent list too.
  bool empty() const { return items_ == nullptr || items_->empty(); }
  std::size_t size() const { return items_ == nullptr ? 0 : items_->size(); }
  const Message& operator[](std::size_t i) const { return *(*items_)[i]; }
  const Message& back() const { return *items_->back(); }

  class const_iterator {
   public:
    using value_type = Message;
    using difference_type = std::ptrdiff_t;
    using reference = const Message&;
    using pointer = const Message*;
    using iterator_category = std::forward_iterator_tag;
    const_iterator() = default;
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class MessageList;
    using Base = std::vector<std::shared_ptr<Message>>::const_iterator;
    explicit const_iterator(Base it) : it_(it) {}
    Base it_{};
  };
  const_iterator begin() const { return items_ == nullptr ? const_iterator() : const_iterator(items_->begin()); }
  const_iterator end() const { return items_ == nullptr ? const_iterator() : const_iterator(items_->end()); }

  // The messages from position `from` on (an empty list past the end), sharing them.
  MessageList Tail(std::size_t from) const;
  // Copies of the messages; an absent list gives an empty vector.
  std::vector<Message> ToVector() const;
  // A JSON array of copies; an absent list gives an empty array.
  boost::json::array ToArray() const;

  // Whether message i of both lists is the same shared object (not merely equal).
  bool SharesMessage(std::size_t i, const MessageList& other, std::size_t j) const;

  // Absent equals only absent; present lists compare message by message.
  friend bool operator==(const MessageList& a, const MessageList& b);

 private:
  friend class MessageListEditor;
  using Items = std::vector<std::shared_ptr<Message>>;
  explicit MessageList(std::shared_ptr<Items> items) : items_(std::move(items)) {}
  std::shared_ptr<Items> items_;
};

// Builds new lists from an existing one. The editor changes a message in place only while no
// list it handed out can see it: Share() marks everything as seen, and the next change copies
// the list of references (and, once, each message it touches) first. Not safe for concurrent
// use.
class MessageListEditor {
 public:
  MessageListEditor() = default;
  explicit MessageListEditor(MessageList list) : list_(std::move(list)) {}
  // A copy shares the list: both sides copy before their next change.
  MessageListEditor(const MessageListEditor& o) : list_(o.Share()) {}
  MessageListEditor& operator=(const MessageListEditor& o) {
    if (this != &o) Assign(o.Share());
    return *this;
  }
  MessageListEditor(MessageListEditor&&) = default;
  MessageListEditor& operator=(MessageListEditor&&) = default;

  // Starts over from another list, which stays as it is.
  void Assign(MessageList list);
  // The list as it is now, for reading before the next change; Share() to keep it.
  const MessageList& current() const { return list_; }
  // The list as it is now, to keep: later changes do not reach it.
  MessageList Share() const;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  // Message i, held by this editor alone, to change in place.
  Message& Edit(std::size_t i);
  void Set(std::size_t i, Message m);
  void Append(Message m);
  void RemoveLast();

 private:
  void Own();
  MessageList list_;
  mutable bool shared_ = true;  // list_.items_ may be seen by a list handed out
  // Message i is seen by no other list while owned_[i] equals gen_; handing the list out or
  // copying the references moves gen_ on, which disowns every message at once.
  mutable std::uint64_t gen_ = 1;
  std::vector<std::uint64_t> owned_;
};

// Readers of the lenient kind: a member of another type reads as empty or absent.
std::string_view stringField(const boost::json::object& o, std::string_view key);
bool hasRole(const Message& m, std::string_view role);
bool isAssistant(const Message& m);
bool isUser(const Message& m);
// The block's type when it is a string, else empty.
std::string_view blockType(const boost::json::object& block);
// The message's content when it is a list, else null.
const boost::json::array* contentList(const Message& m);
// Calls fn with every "tool_result" block of the user messages, in order, until it returns true.
template <class F>
void forEachToolResultBlock(const MessageList& messages, F&& fn) {
  for (const Message& m : messages) {
    const boost::json::array* list = isUser(m) ? contentList(m) : nullptr;
    if (list == nullptr) continue;
    for (const boost::json::value& e : *list) {
      const boost::json::object* b = e.if_object();
      if (b != nullptr && blockType(*b) == "tool_result" && fn(*b)) return;
    }
  }
}

// The message's content as blocks, each a copy: a string content gives one text block, a
// list its object elements; anything else gives none.
std::vector<ContentBlock> messageBlocks(const Message& message);
boost::json::array blocksArray(std::vector<ContentBlock> blocks);
// Copies of the object elements of a list, in order; other elements are skipped.
std::vector<boost::json::object> objectElements(const boost::json::array& list);

// Deep copies. Boost.JSON values copy deeply, and lists share immutable messages, so these are
// plain copies; they are kept as names for the places that rely on the copy.
inline Message cloneMap(const boost::json::object& o) { return o; }
inline boost::json::value cloneValue(const boost::json::value& v) { return v; }
inline MessageList cloneMessages(const MessageList& list) { return list; }

std::vector<std::string> assistantToolUseIDs(const Message& message);
std::set<std::string, std::less<>> collectToolResultIDs(const MessageList& messages);
std::string assistantVisibleText(const Message& message);
std::string trailingAssistantText(const MessageList& messages);
bool isToolResultOnlyUserMessage(const Message& message);
std::string toolResultContentText(const boost::json::value* content);
std::string findRecordedToolResultText(const MessageList& messages, std::string_view tool_use_id);
bool assistantContentIsPersistable(const std::vector<ContentBlock>& blocks);

using IDSet = std::set<std::string, std::less<>>;

MessageList StripDanglingToolUsesFromTrailingAssistant(const MessageList& messages, const IDSet& ids);
// The seed messages, then {role user, content text} when a user message is given; absent
// when there is neither.
MessageList buildInputMessages(const MessageList& seed, const std::optional<std::string>& user_message);

// A new assistant message: {stop_reason null, role assistant, content blocks}.
Message newAssistantMessage(boost::json::array content = {});
boost::json::object textBlock(std::string_view text);

// Appends {type tool_result, tool_use_id, content, is_error?} to the trailing tool-result
// message, replacing a block of the same id there, or as a new user message.
void appendToolResultMessage(MessageListEditor& messages, std::string_view tool_use_id, boost::json::value content,
                             std::optional<bool> is_error);
MessageList appendToolResultMessage(const MessageList& messages, std::string_view tool_use_id,
                                    boost::json::value content, std::optional<bool> is_error);

// Removes blank, tab, line feed and carriage return characters at the start or end.
std::string_view trimLeftBlanks(std::string_view s);
std::string_view trimRightBlanks(std::string_view s);
// Removes Unicode white space at the end.
std::string_view trimRightSpace(std::string_view s);

}  // namespace molvek::chat

namespace molvek::base {

// Absent lists are written as null; messages are written with their keys in byte order.
template <>
struct JsonCodec<chat::MessageList> {
  static void Write(JsonWriter& w, const chat::MessageList& v);
  static Status Read(JsonDecoder& d, chat::MessageList& v);
  static bool IsEmpty(const chat::MessageList& v) { return v.empty(); }
  static std::string TypeName() { return "[]chat.Message"; }
};

}  // namespace molvek::base
