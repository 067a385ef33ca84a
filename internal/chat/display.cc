/*
 * Turns chat input and agent messages into the blocks a chat view shows. One path builds a user's
 * turn from images, files, skills and prompt, plus a short preview without Markdown marks. The
 * other folds a message list into assistant blocks, writing each tool result into the earlier
 * tool_use block with the same id. Helpers read image sources and tool results from loosely shaped
 * JSON. The only state kept between calls is the compiled patterns.
 */
#include "internal/chat/display.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/chat/display_util.h"
#include "internal/session/ui_projector.h"

namespace molvek::chat {
namespace json = boost::json;
using display::Str;

namespace {

// Like the patterns below, compiled once on first use and then shared by all calls. The (?m) flag
// lets ^ match at the start of each line, not just of the text.
const RE2& reMdHeadings() {
  static const RE2 re(R"((?m)^#+\s+)");
  return re;
}
// Matches the characters wherever they stand, not only in pairs, so snake_case becomes snakecase.
const RE2& reMdEmphasis() {
  static const RE2 re(R"([*_]{1,3})");
  return re;
}
const RE2& reMdBackticks() {
  static const RE2 re("`{1,3}");
  return re;
}
// Both parts are non-greedy, so "[a](x) [b](y)" is read as two links and becomes "a b".
const RE2& reMdLinks() {
  static const RE2 re(R"(\[(.*?)\]\(.*?\))");
  return re;
}
const RE2& reMdHr() {
  static const RE2 re(R"((?m)^[-*]{3,}\s*$)");
  return re;
}
const RE2& reMultiWhitespace() {
  static const RE2 re(R"(\s+)");
  return re;
}

// The comparison is exact, so callers that want "IMAGE/PNG" accepted must lower-case it first.
bool isKnownImageMediaType(std::string_view m) {
  return m == "image/gif" || m == "image/png" || m == "image/jpeg" || m == "image/webp";
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The first n code points of s.
std::string_view firstRunes(std::string_view s, std::size_t n) {
  // Stepping by decoded width keeps the cut between characters; text shorter than n comes back
  // whole.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) i += base::DecodeRune(s.substr(i)).width;
  return s.substr(0, i);
}

}  // namespace

// Blocks come out in a fixed order: images, files, then at most one text block holding both skills
// and prompt. The preview has its own source, so the skill names added here don't appear in it.
BuildUserDisplayBlocksResult BuildUserDisplayBlocks(const BuildUserDisplayBlocksRequest& request) {
  BuildUserDisplayBlocksResult out;
  for (const UserDisplayImageInput& img : request.Images) {
    DisplayBlock b{{"type", "image"}, {"mediaType", img.MediaType}};
    // A reference takes precedence, and inline data is carried only without one.
    if (!img.Ref.empty()) {
      b["ref"] = img.Ref;
    } else {
      b["data"] = img.Data;
    }
    out.DisplayBlocks.push_back(std::move(b));
  }
  for (const json::object& file : request.Files) {
    // Only an image attachment with a non-blank ref becomes an image block; one without a ref
    // stays a file block.
    const std::string_view ref = base::TrimSpace(Str(file, "attachmentKind") == "image" ? Str(file, "ref") : "");
    if (!ref.empty()) {
      out.DisplayBlocks.push_back(
          DisplayBlock{{"type", "image"}, {"mediaType", sessionImageMediaTypeFromFile(file)}, {"ref", ref}});
      continue;
    }
    // The file's own keys are kept, but its type is overwritten so the block is recognised as a
    // file.
    DisplayBlock b = cloneMap(file);
    b["type"] = "file";
    out.DisplayBlocks.push_back(std::move(b));
  }
  // Skills "a" and "b" with the prompt "fix it" end up as "/a /b", a line break, then "fix it".
  std::string skills;
  for (std::size_t i = 0; i < request.SelectedSkills.size(); ++i) {
    if (i > 0) skills += ' ';
    skills += '/';
    skills += request.SelectedSkills[i].Name;
  }
  const std::string_view prompt =
      base::TrimSpace(!request.DisplayPrompt.empty() ? request.DisplayPrompt : request.Prompt);
  out.DisplayText = skills;
  if (!prompt.empty()) {
    if (!out.DisplayText.empty()) out.DisplayText += '\n';
    out.DisplayText += prompt;
  }
  if (!out.DisplayText.empty()) out.DisplayBlocks.push_back(DisplayBlock{{"type", "text"}, {"content", out.DisplayText}});
  out.Preview = StripMarkdownPreview(!request.PreviewSource.empty() ? request.PreviewSource : request.Prompt);
  return out;
}

// Marks are removed from the whole text before a line is chosen, so a line made only of marks
// can't become the preview.
std::string StripMarkdownPreview(std::string_view text) {
  if (text.empty()) return "";
  std::string s(text);
  RE2::GlobalReplace(&s, reMdHeadings(), "");
  RE2::GlobalReplace(&s, reMdEmphasis(), "");
  RE2::GlobalReplace(&s, reMdBackticks(), "");
  RE2::GlobalReplace(&s, reMdLinks(), "\\1");
  // Emphasis removal has already taken out every asterisk, so what this still finds are dash rules
  // such as "---".
  RE2::GlobalReplace(&s, reMdHr(), "");
  std::string_view rest = base::TrimSpace(s);
  std::string line;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view l = rest.substr(0, nl);
    if (!base::TrimSpace(l).empty()) {
      line = std::string(l);
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The limit is in code points and applies before whitespace is folded: a line of 130 is cut to
  // 100 plus "...", and folding may shorten it further.
  if (base::RuneCount(line) > 100) line = std::string(firstRunes(line, 100)) + "...";
  RE2::GlobalReplace(&line, reMultiWhitespace(), " ");
  return std::string(base::TrimSpace(line));
}

std::string sessionImageMediaTypeFromFile(const json::object& file) {
  // Lower-casing comes first because the check compares exact text.
  const std::string mime = base::ToLower(base::TrimSpace(Str(file, "mimeType")));
  if (isKnownImageMediaType(mime)) return mime;
  std::string joined;
  joined.append(Str(file, "name")).append(" ").append(Str(file, "ref")).append(" ").append(Str(file, "path"));
  joined = base::ToLower(joined);
  if (endsWith(joined, ".png")) return "image/png";
  if (endsWith(joined, ".gif")) return "image/gif";
  if (endsWith(joined, ".webp")) return "image/webp";
  return "image/jpeg";
}

// A single pass in message order: assistant messages append blocks, other messages only complete
// them. A tool result must therefore come after its tool_use to be shown.
DisplayBlockList BuildChannelDisplayBlocks(const BuildChannelDisplayBlocksRequest& request) {
  DisplayBlockList blocks;
  for (const Message& m : request.Messages) {
    const json::value* content = m.if_contains("content");
    // Plain string content makes no block; if no other message makes one either, the fallback
    // reply stands in at the end.
    if (content != nullptr && content->is_string()) continue;
    const bool assistant = isAssistant(m);
    for (const ContentBlock& cb : messageBlocks(m)) {
      const std::string_view type = blockType(cb);
      if (!assistant) {
        if (type != "tool_result") continue;
        const std::string_view id = Str(cb, "tool_use_id");
        // The first tool_use with this id takes the result and ends the search. A result without a
        // match is dropped.
        for (DisplayBlock& b : blocks) {
          if (blockType(b) != "tool_use" || Str(b, "toolUseId") != id) continue;
          b["result"] = formatToolResultDisplayText(cb.if_contains("content"), Str(b, "name"));
          // Only a boolean true marks an error; a missing flag or another type counts as done.
          const json::value* err = cb.if_contains("is_error");
          b["status"] = err != nullptr && err->is_bool() && err->get_bool() ? "error" : "done";
          break;
        }
        continue;
      }
      if (type == "text") {
        if (std::string_view t = Str(cb, "text"); !t.empty()) blocks.push_back(DisplayBlock{{"type", "text"}, {"content", t}});
      } else if (type == "thinking") {
        if (std::string_view t = Str(cb, "thinking"); !t.empty()) {
          blocks.push_back(
              DisplayBlock{{"type", "thinking"}, {"content", t}, {"collapsed", true}, {"autoCollapse", true}});
        }
      } else if (type == "tool_use") {
        // Begins as running; a matching result later changes that to done or error.
        blocks.push_back(display::ToolUseBlock(cb, "running"));
      } else if (type == "image") {
        std::optional<ImageBlockMedia> media = readImageBlockMedia(cb);
        if (!media) continue;
        // A media type outside the known four is shown as PNG rather than passed on.
        DisplayBlock b{{"type", "image"},
                       {"mediaType", isKnownImageMediaType(media->MediaType) ? media->MediaType : "image/png"}};
        if (!media->Ref.empty()) {
          b["ref"] = media->Ref;
        } else {
          b["data"] = media->Data;
        }
        blocks.push_back(std::move(b));
      }
    }
  }
  // No message is left that could bring a result. With calls t1 and t2 and a result for t1 only,
  // t1 is done and t2 becomes stopped.
  for (DisplayBlock& b : blocks) {
    if (blockType(b) == "tool_use" && Str(b, "status") == "running") b["status"] = "stopped";
  }
  if (blocks.empty() && !base::TrimSpace(request.FallbackReply).empty()) {
    blocks.push_back(DisplayBlock{{"type", "text"}, {"content", request.FallbackReply}});
  }
  return blocks;
}

// A missing, null or unwritable value gives "{}". Sorted keys make the text independent of the
// order in which members were added.
std::string prettyJSONNoEscape(const json::value* value) {
  if (value == nullptr || value->is_null()) return "{}";
  std::string out;
  base::JsonWriter w(out, base::JsonWriteOptions{.pretty = true, .sort_keys = true});
  w.Value(*value);
  if (!w.status()) return "{}";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Accepts two shapes: a nested source object, which wins when present, or data and media_type on
// the block itself.
std::optional<ImageBlockMedia> readImageBlockMedia(const json::object& block) {
  if (blockType(block) != "image") return std::nullopt;
  ImageBlockMedia media;
  if (const json::object* src = display::Obj(block, "source")) {
    media.MediaType = Str(*src, "media_type");
    if (media.MediaType.empty()) media.MediaType = "image/png";
    const json::value* ref = src->if_contains("ref");
    // Both the type and a string ref are required; otherwise the source is read as inline data.
    if (Str(*src, "type") == "ref" && ref != nullptr && ref->is_string()) {
      media.Ref = ref->get_string();
    } else {
      media.Data = Str(*src, "data");
    }
    return media;
  }
  // Without a source, a data string is the least that makes an image; lacking it, the caller skips
  // the block.
  const json::value* data = block.if_contains("data");
  if (data == nullptr || !data->is_string()) return std::nullopt;
  media.Data = data->get_string();
  media.MediaType = Str(block, "media_type");
  if (media.MediaType.empty()) media.MediaType = "image/png";
  return media;
}

// The session projection shows stored tool results; live blocks must show them alike.
std::string formatToolResultDisplayText(const json::value* content, std::string_view tool_name) {
  return session::formatToolResultDisplayText(content, tool_name);
}

// Each object in the array takes a line, even one that isn't text: text "a", an image, text "b"
// gives "a", an empty line, "b". Entries that aren't objects add nothing.
std::string extractToolResultRawText(const json::value* content) {
  if (content == nullptr) return "";
  if (content->is_string()) return std::string(base::TrimSpace(content->get_string()));
  if (!content->is_array()) return "";
  std::string out;
  bool first = true;
  for (const json::value& e : content->get_array()) {
    const json::object* o = e.if_object();
    if (o == nullptr) continue;
    if (!first) out += '\n';
    first = false;
    if (blockType(*o) == "text") out += Str(*o, "text");
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace molvek::chat
