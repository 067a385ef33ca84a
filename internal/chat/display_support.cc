/*
 * Builds the display blocks, text and preview of a user prompt, and pairs finished turn hints with
 * the assistant messages of a history. The reduction widens the turns to the activity window,
 * aligns them with the messages, then merges each matched turn's thinking and tool blocks into the
 * message and its base blocks. The other functions rewrite message or block lists, split artifacts
 * out of text and read images and tool results. Inputs are taken by const reference and results
 * are new values, so nothing is shared between calls except compiled patterns.
 */
#include "internal/chat/display_support.h"

#include <re2/re2.h>

#include "internal/base/json_writer.h"
#include "internal/base/re2_match.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/chat/history_hints.h"
#include "internal/chat/message.h"

namespace molvek::chat {
namespace {



// Text is trimmed whichever form the content has, so the string " again " and a single text block
// "again" both give "again". stripSteerUserMessages() depends on this to compare messages with
// prompts. Several text blocks are joined with newlines, blank ones skipped, and a message that is
// not from the user gives "".
std::string getUserMessageText(const boost::json::object& m) {
  if (!isUser(m)) return {};
  if (const boost::json::value* c = m.if_contains("content"); c != nullptr && c->is_string()) {
    return std::string(base::TrimSpace(stringValue(c)));
  }
  std::string out;
  for (const ContentBlock& b : messageBlocks(m)) {
    if (blockType(b) != "text") continue;
    const std::string_view t = base::TrimSpace(stringField(b, "text"));
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out.append(t);
  }
  return std::string(base::TrimSpace(out));
}

// An explicit mediaType wins, then the extension of the name in any letter case. The path is
// consulted only when the name is empty, so name "n" with path "a.gif" falls through to the PNG
// default.
std::string imageMediaTypeOf(const boost::json::object& file) {
  if (std::string_view mt = stringField(file, "mediaType"); !mt.empty()) return std::string(mt);
  std::string name = base::ToLower(stringField(file, "name").empty() ? stringField(file, "path") : stringField(file, "name"));
  if (name.ends_with(".jpg") || name.ends_with(".jpeg")) return "image/jpeg";
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".webp")) return "image/webp";
  return "image/png";
}

// Only the turn's thinking and tool blocks reach the merged list; the rest come from the base.
boost::json::array mergeAssistantDisplayBlocks(const boost::json::array& base, const boost::json::array& streamed) {
  // Base [text, tool a] with streamed [thinking, tool a, tool b] becomes [thinking, text, tool a,
  // tool b], where tool a is the streamed version in its old place.
  boost::json::array out = base;
  bool has_thinking = false;
  for (const boost::json::value& b : out) {
    has_thinking = has_thinking || (b.is_object() && blockType(b.get_object()) == "thinking");
  }
  boost::json::array thinking;
  for (const boost::json::value& s : streamed) {
    const boost::json::object* so = s.if_object();
    if (so == nullptr) continue;
    if (blockType(*so) == "thinking") {
      // Thinking already in the base wins over the streamed blocks, which would otherwise show it
      // twice.
      if (!has_thinking) thinking.push_back(s);
      continue;
    }
    if (blockType(*so) != "tool_use") continue;
    const std::string_view id = stringField(*so, "toolUseId");
    bool replaced = false;
    for (boost::json::value& b : out) {
      const boost::json::object* bo = b.if_object();
      // An empty id matches nothing, so blocks without an id are appended and do not overwrite one
      // another.
      if (bo != nullptr && blockType(*bo) == "tool_use" && !id.empty() && stringField(*bo, "toolUseId") == id) {
        b = s;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(s);
  }
  // Inserted only after the tools are settled, in streamed order and ahead of all base blocks.
  if (!thinking.empty()) out.insert(out.begin(), thinking.begin(), thinking.end());
  return out;
}

// Puts the turn's thinking in front of the message's content. The message comes back unchanged if
// it is not from the assistant, if the thinking is blank, or if it already holds a non-blank
// thinking block. The text is inserted untrimmed; trimming serves the blank test only.
boost::json::value mergeAssistantThinkingIntoMessage(const boost::json::value& message, std::string_view thinking) {
  const boost::json::object* m = message.if_object();
  if (m == nullptr || !isAssistant(*m) || base::TrimSpace(thinking).empty()) return message;
  std::vector<ContentBlock> blocks = messageBlocks(*m);
  for (const ContentBlock& b : blocks) {
    if (blockType(b) == "thinking" && !base::TrimSpace(stringField(b, "thinking")).empty()) return message;
  }
  boost::json::array content;
  content.push_back(boost::json::object{{"type", "thinking"}, {"thinking", thinking}});
  for (ContentBlock& b : blocks) content.push_back(std::move(b));
  boost::json::object copy = *m;
  copy["content"] = std::move(content);
  return copy;
}

}  // namespace

// The view points into the value and is good only as long as that value lives and is not changed.
std::string_view stringValue(const boost::json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  const boost::json::string& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

const re2::RE2& artifactTagPattern() {
  // The lazy body stops at the first closing tag, so two artifacts in one text give two matches.
  // The flags ignore letter case, and the body may span lines.
  static const re2::RE2 re(R"((?is)<antArtifact\b([^>]*)>([\s\S]*?)</antArtifact>)");
  return re;
}

std::string artifactAttr(std::string_view attrs, std::string_view name) {
  // Double and single quotes need separate groups, of which at most one is filled by a match; the
  // return below picks whichever is not empty.
  static const re2::RE2 type_re(R"re((?i)\btype\s*=\s*(?:"([^"']*)"|'([^"']*)'))re");
  static const re2::RE2 title_re(R"re((?i)\btitle\s*=\s*(?:"([^"']*)"|'([^"']*)'))re");
  std::string dq, sq;
  if (!re2::RE2::PartialMatch(attrs, name == "type" ? type_re : title_re, &dq, &sq)) return {};
  return dq.empty() ? sq : dq;
}

std::string prettyJSONNoEscape(const boost::json::value* value) {
  if (value == nullptr) return "{}";
  base::Result<std::string> s = base::MarshalJSONValue(*value, {.escape_html = false, .pretty = true, .sort_keys = true});
  return s ? *s : "{}";
}

// Each text block is cut at its artifact tags, in order: "a", then a tag, then "c" becomes text,
// artifact, text. Pieces of plain whitespace between tags are dropped. Other blocks, and text
// without a tag, pass through as they are, even when blank.
boost::json::array expandTextBlocks(const boost::json::array& blocks) {
  boost::json::array out;
  for (const boost::json::value& v : blocks) {
    const boost::json::object* b = v.if_object();
    if (b == nullptr || blockType(*b) != "text") {
      out.push_back(v);
      continue;
    }
    const std::string_view content = stringField(*b, "content");
    std::size_t last = 0;
    auto segment = [&](std::string_view text) {
      if (base::TrimSpace(text).empty()) return;
      // The piece starts as a copy of the whole block, so its other members survive the split.
      boost::json::object copy = *b;
      copy["content"] = text;
      out.push_back(std::move(copy));
    };
    bool any = false;
    base::ForEachRegexMatch(artifactTagPattern(), content, [&](std::size_t start, std::span<const std::string_view> g) {
      any = true;
      segment(content.substr(last, start - last));
      std::string type = std::string(base::TrimSpace(artifactAttr(g[1], "type")));
      std::string title = std::string(base::TrimSpace(artifactAttr(g[1], "title")));
      out.push_back(boost::json::object{{"type", "artifact"},
                                        {"artifactType", type.empty() ? "html" : type},
                                        {"title", title.empty() ? "Artifact" : title},
                                        {"content", g[2]}});
      // Moves past the whole match, tags included. In "ab<antArtifact>x</antArtifact>c" the match
      // starts at 2 and is 28 bytes long, so last becomes 30 and the remaining segment is "c".
      last = start + g[0].size();
    });
    if (!any) {
      out.push_back(v);
      continue;
    }
    segment(content.substr(last));
  }
  return out;
}

std::string extractToolResultRawText(const boost::json::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(base::TrimSpace(stringValue(content)));
  if (!content->is_array()) return {};
  std::string out;
  // A flag is needed because out can still be empty after an item. Each object after the first
  // adds a newline, even one that is not text: " one", an image, 7 and "two " give "one\n\ntwo",
  // the number being skipped entirely.
  bool first = true;
  for (const boost::json::value& item : content->get_array()) {
    const boost::json::object* o = item.if_object();
    if (o == nullptr) continue;
    if (!first) out += '\n';
    first = false;
    if (blockType(*o) == "text") out.append(stringField(*o, "text"));
  }
  return std::string(base::TrimSpace(out));
}

// A source object takes precedence over a top-level data string, and the result fills either Ref
// or Data, not both. Data may be empty when the source has none. Without a source object or a data
// string there is no media; a missing media type becomes image/png.
std::optional<ImageBlockMedia> readImageBlockMedia(const boost::json::object& block) {
  if (blockType(block) != "image") return std::nullopt;
  ImageBlockMedia m;
  if (const boost::json::value* src = block.if_contains("source"); src != nullptr && src->is_object()) {
    const boost::json::object& s = src->get_object();
    m.MediaType = stringField(s, "media_type");
    if (m.MediaType.empty()) m.MediaType = "image/png";
    const boost::json::value* ref = s.if_contains("ref");
    if (stringField(s, "type") == "ref" && ref != nullptr && ref->is_string()) {
      m.Ref = stringValue(ref);
    } else {
      m.Data = stringField(s, "data");
    }
    return m;
  }
  if (const boost::json::value* data = block.if_contains("data"); data != nullptr && data->is_string()) {
    m.Data = stringValue(data);
    m.MediaType = stringField(block, "media_type");
    if (m.MediaType.empty()) m.MediaType = "image/png";
    return m;
  }
  return std::nullopt;
}

// Removes the markup, takes the first non-blank line, cuts it to 100 code points and then
// collapses its whitespace. The emphasis pattern removes every * and _, so snake_case comes out as
// snakecase.
std::string StripMarkdownPreview(std::string_view text) {
  if (text.empty()) return {};
  static const re2::RE2 heading(R"((?m)^[ \t]*#{1,6}[ \t]*)");
  static const re2::RE2 emphasis(R"([*_]{1,3})");
  static const re2::RE2 ticks(R"(`{1,3})");
  static const re2::RE2 link(R"(\[([^\]]*)\]\([^)]*\))");
  static const re2::RE2 rule(R"((?m)^[ \t]*-{3,}[ \t]*$)");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, heading, "");
  re2::RE2::GlobalReplace(&s, emphasis, "");
  re2::RE2::GlobalReplace(&s, ticks, "");
  re2::RE2::GlobalReplace(&s, link, "\\1");
  re2::RE2::GlobalReplace(&s, rule, "");
  std::string_view rest = base::TrimSpace(s);
  std::string_view line;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    if (!base::TrimSpace(line).empty()) break;
    line = {};
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string cut;
  std::size_t runes = 0, at = 0;
  // Counts code points but advances by bytes, so a multi-byte character is not split. "é" followed
  // by 100 letters b has 101 code points and keeps "é" and 99 of them before the dots.
  while (at < line.size() && runes < 100) {
    at += base::DecodeRune(line.substr(at)).width;
    ++runes;
  }
  cut.assign(line.substr(0, at));
  if (at < line.size()) cut += "...";
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < cut.size();) {
    const base::DecodedRune r = base::DecodeRune(std::string_view(cut).substr(i));
    if (base::IsSpace(r.rune)) {
      space = true;
    } else {
      // A run of whitespace is written as one blank only when another character follows, so
      // leading and trailing blanks vanish.
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(cut, i, r.width);
    }
    i += r.width;
  }
  return out;
}

boost::json::array stripSteerUserMessages(const boost::json::array& messages, const std::vector<std::string>& prompts) {
  // Counts how often each trimmed prompt occurs, since each occurrence removes one message,
  // earliest first. With "again" given twice, the third user message "again" stays. Blank prompts
  // are left out, so a user message without text is never taken for one.
  std::map<std::string, int, std::less<>> counts;
  for (const std::string& p : prompts) {
    const std::string_view t = base::TrimSpace(p);
    if (!t.empty()) ++counts[std::string(t)];
  }
  if (counts.empty()) return messages;
  boost::json::array out;
  for (const boost::json::value& v : messages) {
    const boost::json::object* m = v.if_object();
    if (m != nullptr && isUser(*m)) {
      auto it = counts.find(getUserMessageText(*m));
      if (it != counts.end() && it->second > 0) {
        --it->second;
        continue;
      }
    }
    out.push_back(v);
  }
  return out;
}

// References go by position: the n-th image block across all user messages gets the n-th
// reference. Images past the end of the list, or with an empty reference at their position, keep
// their source.
boost::json::array attachUserImageRefs(const boost::json::array& messages, const std::vector<std::string>& refs) {
  if (refs.empty()) return messages;
  boost::json::array out = messages;
  std::size_t pos = 0;
  for (boost::json::value& v : out) {
    boost::json::object* m = v.if_object();
    if (m == nullptr || !isUser(*m)) continue;
    boost::json::value* content = m->if_contains("content");
    if (content == nullptr || !content->is_array()) continue;
    for (boost::json::value& bv : content->get_array()) {
      boost::json::object* b = bv.if_object();
      if (b == nullptr || blockType(*b) != "image") continue;
      const std::string ref = pos < refs.size() ? refs[pos] : std::string();
      // Advances before the checks below, so an image that is already a reference still uses up
      // its position and later images stay in step.
      ++pos;
      boost::json::value* src = b->if_contains("source");
      if (src == nullptr || !src->is_object() || ref.empty() || stringField(src->get_object(), "type") == "ref") continue;
      const std::string media(stringField(src->get_object(), "media_type"));
      (*b)["source"] = boost::json::object{{"type", "ref"}, {"media_type", media}, {"ref", ref}};
    }
  }
  return out;
}

BuildUserDisplayBlocksResult BuildUserDisplayBlocks(const BuildUserDisplayBlocksRequest& req) {
  BuildUserDisplayBlocksResult out;
  for (const UserDisplayImageInput& img : req.Images) {
    boost::json::object b{{"type", "image"}, {"mediaType", img.MediaType}};
    if (!img.Ref.empty()) {
      b["ref"] = img.Ref;
    } else {
      b["data"] = img.Data;
    }
    out.DisplayBlocks.push_back(std::move(b));
  }
  for (const boost::json::value& f : req.Files) {
    const boost::json::object* fo = f.if_object();
    if (fo == nullptr) continue;
    // An image attachment becomes an image block only with a non-blank ref. Otherwise it stays a
    // file block with all its members, and only its type is overwritten.
    if (stringField(*fo, "attachmentKind") == "image" && !base::TrimSpace(stringField(*fo, "ref")).empty()) {
      out.DisplayBlocks.push_back(
          boost::json::object{{"type", "image"}, {"mediaType", imageMediaTypeOf(*fo)}, {"ref", stringField(*fo, "ref")}});
      continue;
    }
    boost::json::object copy = *fo;
    copy["type"] = "file";
    out.DisplayBlocks.push_back(std::move(copy));
  }
  std::string skills;
  for (const SelectedSkillInput& s : req.SelectedSkills) {
    if (!skills.empty()) skills += ' ';
    skills += "/" + s.Name;
  }
  // Emptiness is tested before trimming, so a display prompt of blanks still replaces the prompt
  // and then trims to nothing.
  const std::string_view prompt = base::TrimSpace(req.DisplayPrompt.empty() ? req.Prompt : req.DisplayPrompt);
  out.DisplayText = skills;
  if (!prompt.empty()) {
    if (!out.DisplayText.empty()) out.DisplayText += '\n';
    out.DisplayText.append(prompt);
  }
  if (!out.DisplayText.empty()) {
    out.DisplayBlocks.push_back(boost::json::object{{"type", "text"}, {"content", out.DisplayText}});
  }
  // The preview falls back to the prompt, not to the display prompt or the skill names.
  out.Preview = StripMarkdownPreview(req.PreviewSource.empty() ? req.Prompt : req.PreviewSource);
  return out;
}

ReduceHistoryHintsResult ReduceTurnHistoryHints(const ReduceHistoryHintsRequest& req) {
  ReduceHistoryHintsResult out;
  out.Messages = req.Messages;
  std::vector<ReducedAssistantTurnHint> turns = req.PrebuiltTurns;
  // Widens the first turn's start and the last turn's end to the activity window, on a copy of the
  // request's turns. A start of 10 with activity from 4 becomes 4. With now at 5000 and activity
  // ended at 7000 the end is 7000; an end that is already later stays. Without NowMs neither end
  // is touched.
  if (!turns.empty() && req.NowMs && (req.ActivityStartedAt || req.ActivityEndedAt)) {
    if (req.ActivityStartedAt) {
      auto& s = turns.front().StartedAt;
      s = s ? std::min(*s, *req.ActivityStartedAt) : *req.ActivityStartedAt;
    }
    const std::int64_t end = req.ActivityEndedAt ? std::max(*req.NowMs, *req.ActivityEndedAt) : *req.NowMs;
    auto& e = turns.back().EndedAt;
    if (!e || *e < end) e = end;
  }
  std::vector<AssistantHistoryTurnHintInput> inputs;
  inputs.reserve(turns.size());
  // Keeps the order of turns, because the indexes in aligned are used to look up turns below.
  for (const ReducedAssistantTurnHint& t : turns) inputs.push_back({t.MessageKey.value_or(""), t.DeclaredToolUseIDs});
  const std::vector<std::int64_t> aligned = AlignAssistantHistoryHints(MessageList::FromArray(out.Messages), inputs);

  // Counts assistant messages only; base blocks and aligned are both indexed that way, not by
  // position in Messages.
  std::size_t k = 0;
  for (boost::json::value& v : out.Messages) {
    const boost::json::object* m = v.if_object();
    if (m == nullptr || !isAssistant(*m)) continue;
    AlignedAssistantPersistHint hint;
    const boost::json::array base = k < req.AssistantBaseBlocks.size() ? req.AssistantBaseBlocks[k] : boost::json::array();
    const std::int64_t t = k < aligned.size() ? aligned[k] : -1;
    // A negative or out-of-range index means no turn matched, and the message keeps its base
    // blocks.
    if (t < 0 || static_cast<std::size_t>(t) >= turns.size()) {
      hint.DisplayBlocks = base;
    } else {
      const ReducedAssistantTurnHint& turn = turns[static_cast<std::size_t>(t)];
      // Overwrites the value that m points into, so m must not be used after this.
      v = mergeAssistantThinkingIntoMessage(v, turn.Thinking);
      hint.Matched = true;
      hint.Thinking = turn.Thinking;
      hint.MemoryCitation = turn.MemoryCitation;
      hint.StartedAt = turn.StartedAt;
      hint.EndedAt = turn.EndedAt;
      hint.DisplayBlocks = mergeAssistantDisplayBlocks(base, turn.DisplayBlocks);
    }
    // Added for unmatched messages too, so the n-th hint belongs to the n-th assistant message.
    out.AlignedAssistantHints.push_back(std::move(hint));
    ++k;
  }
  return out;
}

}  // namespace molvek::chat
