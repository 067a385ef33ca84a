// What a stored record is and what text the UI shows for it: language notes, quota texts,
// prompt clean-up, tool-result display text, times and images.
#include <re2/re2.h>

#include <array>

#include "internal/base/json_reader.h"
#include "internal/base/re2_match.h"
#include "internal/base/time.h"
#include "internal/session/ui_projector.h"
#include "internal/session/ui_projector_util.h"

namespace molvek::session {

using namespace uiproj;

namespace {

// Decodes and writes input records, and works out which text, image or time a stored message
// yields for the UI. Decoding passes through a wire struct that accepts both id spellings and then
// fills the public record. The other functions are independent classifiers and formatters that
// take views or JSON pointers and keep no state between calls, apart from constant text tables and
// compiled patterns built on first use. Input that doesn't fit gives an empty string, false or
// nullopt, or is passed through, so callers need no error path for it.
struct UIProjectInputRecordWire {
  std::optional<std::string> recordId;
  std::optional<std::string> record_id;
  std::string ts;
  base::RawJSON message;
};

}  // namespace
}  // namespace molvek::session

template <>
struct molvek::base::JsonFields<molvek::session::UIProjectInputRecordWire> {
  using T = molvek::session::UIProjectInputRecordWire;
  static constexpr std::string_view kName = "UIProjectInputRecord";
  static constexpr auto kFields =
      std::make_tuple(JsonField("recordId", &T::recordId), JsonField("record_id", &T::record_id),
                      JsonField("ts", &T::ts), JsonField("message", &T::message));
};

namespace molvek::session {

// Decodes into a temporary and moves it over at the end, so a failed decode leaves this record as
// it was.
base::Status UIProjectInputRecord::UnmarshalJSON(std::string_view text) {
  UIProjectInputRecord decoded;
  MOLVEK_RETURN_IF_ERROR(base::FromJSON(text, decoded));
  *this = std::move(decoded);
  return base::OkStatus();
}

}  // namespace molvek::session

void molvek::base::JsonCodec<molvek::session::UIProjectInputRecord>::Write(
    JsonWriter& w, const molvek::session::UIProjectInputRecord& v) {
  w.BeginObject();
  // A record read with record_id is written with recordId, since Read puts both spellings into the
  // one field.
  if (v.RecordID) {
    w.Key("recordId");
    w.String(*v.RecordID);
  }
  w.Key("ts");
  w.String(v.TS);
  w.Key("message");
  // Message already holds JSON text and is inserted as it stands, so it must be one complete value
  // for the output to parse.
  w.Raw(v.Message.view());
  w.EndObject();
}

molvek::base::Status molvek::base::JsonCodec<molvek::session::UIProjectInputRecord>::Read(
    JsonDecoder& d, molvek::session::UIProjectInputRecord& v) {
  MOLVEK_ASSIGN_OR_RETURN(JsonType t, d.reader().Peek());
  // Null is consumed and accepted without touching v; a caller that passes a used record keeps its
  // old contents.
  if (t == JsonType::kNull) return d.reader().ReadNull();
  molvek::session::UIProjectInputRecordWire wire;
  MOLVEK_RETURN_IF_ERROR(ReadJSON(d, wire));
  // recordId wins when present and not null, even when empty.
  v.RecordID = wire.recordId ? std::move(wire.recordId) : std::move(wire.record_id);
  v.TS = std::move(wire.ts);
  v.Message = std::move(wire.message);
  return OkStatus();
}

namespace molvek::session {

// Reduces a language tag to one of five values. The traditional Chinese tags are compared whole
// and must come before the "zh" prefix test, which would otherwise claim them. So " ZH-TW " gives
// "zh-HK", "zh-SG" gives "zh-CN" and "pt-BR" gives "pt"; a blank tag or one like "fr" ends at
// "zh-CN".
std::string normalizeAppLang(std::string_view lang) {
  const std::string v = base::ToLower(base::TrimSpace(lang));
  if (v == "zh-hk" || v == "zh-tw" || v == "zh-hant") return "zh-HK";
  if (StartsWith(v, "zh")) return "zh-CN";
  if (StartsWith(v, "pt")) return "pt";
  if (StartsWith(v, "es")) return "es";
  if (StartsWith(v, "en")) return "en";
  return "zh-CN";
}

// The pairs are filled by position: first the text for a refusal by the user, then the one for a
// timeout.
BlockedToolNotes BlockedToolNotesForLang(std::string_view lang) {
  const std::string l = normalizeAppLang(lang);
  if (l == "en") {
    return {"You denied this action.", "The confirmation timed out, so this action was denied automatically."};
  }
  if (l == "es") {
    return {"Has rechazado esta acción.", "La confirmación expiró, así que esta acción se rechazó automáticamente."};
  }
  if (l == "pt") {
    return {"Você recusou esta ação.", "A confirmação expirou, então esta ação foi recusada automaticamente."};
  }
  if (l == "zh-HK") return {"你已拒絕這次操作。", "確認已逾時，這次操作已自動拒絕。"};
  return {"你已拒绝这次操作。", "确认已超时，这次操作已自动拒绝。"};
}

namespace {

struct QuotaCopy {
  // The tables below fill these by position, so a new or moved member has to be carried through
  // all five languages.
  std::string_view tenantHard, deptNotCfg, deptHard, memberNotCfg, memberHard;
};

// The tables are static, so the returned reference stays valid after the call.
const QuotaCopy& quotaCopyFor(std::string_view lang) {
  static const QuotaCopy en{
      "This space has insufficient quota and this turn did not complete. Check usage or contact your administrator.",
      "Your organization administrator has not configured a token quota for your department.",
      "Your department has used up its token quota. Contact your organization administrator.",
      "Your organization administrator has not configured a personal token quota for you.",
      "Your personal token quota has been used up. Contact your organization administrator."};
  static const QuotaCopy es{
      "La cuota de este espacio es insuficiente y este turno no se completó. Revisa el uso o contacta con el "
      "administrador.",
      "El administrador de tu organización aún no ha configurado una cuota para tu departamento.",
      "La cuota de tokens de tu departamento se ha agotado. Contacta con el administrador de la organización.",
      "El administrador de tu organización aún no ha configurado una cuota personal para ti.",
      "Tu cuota personal de tokens se ha agotado. Contacta con el administrador de la organización."};
  static const QuotaCopy pt{
      "A cota deste espaço é insuficiente e este turno não foi concluído. Verifique o uso ou contacte o "
      "administrador.",
      "O administrador da sua organização ainda não configurou uma cota para o seu departamento.",
      "A cota de tokens do seu departamento acabou. Contacte o administrador da organização.",
      "O administrador da sua organização ainda não configurou uma cota pessoal para você.",
      "A sua cota pessoal de tokens acabou. Contacte o administrador da organização."};
  static const QuotaCopy zh_hk{"目前空間的可用額度不足，本輪未完成。請檢查用量或聯絡管理員。",
                               "企業管理員尚未為你所在的部門設定額度，請聯絡企業管理員。",
                               "你所在部門的額度已耗盡，請聯絡企業管理員調整額度上限。",
                               "企業管理員尚未為你設定個人額度，請聯絡企業管理員。",
                               "你的個人額度已耗盡，請聯絡企業管理員分配額度。"};
  static const QuotaCopy zh_cn{"当前空间的可用额度不足，本轮未完成。请检查用量或联系管理员。",
                               "企业管理员尚未为你所在的部门设置额度，请联系企业管理员。",
                               "你所在部门的额度已耗尽，请联系企业管理员调整额度上限。",
                               "企业管理员尚未为你设置个人额度，请联系企业管理员。",
                               "你的个人额度已耗尽，请联系企业管理员分配额度。"};
  const std::string l = normalizeAppLang(lang);
  if (l == "en") return en;
  if (l == "es") return es;
  if (l == "pt") return pt;
  if (l == "zh-HK") return zh_hk;
  return zh_cn;
}

// Matches one language block with the blanks around it. The flags ignore case and let the dot
// cross line breaks; the lazy body ends at the first closing tag, so two blocks in a row aren't
// swallowed as one. RE2 has no backreferences, which is why each opening tag is spelled out with
// its own closing tag.
const re2::RE2& leadingLangBlockRe() {
  static const re2::RE2 re(
      R"re((?is)^\s*(?:<reasoning-language>.*?</reasoning-language>|<thinking-language>.*?</thinking-language>|<response-language>.*?</response-language>)\s*)re");
  return re;
}
// The lazy capture with blanks outside it takes the first request only, already trimmed.
const re2::RE2& userVisibleRequestRe() {
  static const re2::RE2 re(R"re((?is)<user-visible-request>\s*(.*?)\s*</user-visible-request>)re");
  return re;
}
// Needs a line of three dashes followed by an empty line, with LF or CRLF endings. A "---" line
// directly followed by text is not a split point.
const re2::RE2& promptSeparatorRe() {
  static const re2::RE2 re(R"re(\r?\n---\r?\n\r?\n)re");
  return re;
}

bool containsText(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Blanks, tabs and line breaks off the front, as the outcome prompts are recognised.
std::string_view trimLeadingBlanks(std::string_view s) {
  const auto i = s.find_first_not_of(" \t\r\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

}  // namespace

// The reason matters only for the scopes "department" and "member", where everything except
// "not_configured" reads as used up. Other scopes, the empty one included, get the text about the
// space.
std::string QuotaFailureErrorMessage(std::string_view lang, std::string_view scope, std::string_view reason) {
  const QuotaCopy& c = quotaCopyFor(lang);
  if (scope == "department") return std::string(reason == "not_configured" ? c.deptNotCfg : c.deptHard);
  if (scope == "member") return std::string(reason == "not_configured" ? c.memberNotCfg : c.memberHard);
  return std::string(c.tenantHard);
}

std::string stripLeadingLanguagePreferenceBlocks(std::string_view value) {
  std::string_view s = base::TrimSpace(value);
  for (;;) {
    re2::StringPiece in(s.data(), s.size());
    re2::StringPiece m;
    // m is the whole match including its blanks, so its size is what has to be cut. A match holds
    // at least a pair of tags, so s shrinks on each round and the loop ends.
    if (!leadingLangBlockRe().Match(in, 0, in.size(), re2::RE2::ANCHOR_START, &m, 1) || m.empty()) break;
    s = base::TrimSpace(s.substr(m.size()));
  }
  return std::string(s);
}

// The search is case-sensitive and covers the whole value, not just its start.
bool LooksLikeInjectedModelContext(std::string_view value) {
  static constexpr std::array<std::string_view, 7> kMarkers = {
      "[Selected Skill:",
      "以下技能由用户在输入框中显式选中",
      "The following skills were explicitly selected by the user in the input",
      "以下 Python 环境声明对应当前智能体",
      "The following Python environment declarations apply to the current agent",
      "Local OCR has already been run for image attachments",
      "User attached local files."};
  for (std::string_view m : kMarkers) {
    if (containsText(value, m)) return true;
  }
  return false;
}

bool LooksLikeModelFacingPromptHistoryValue(std::string_view value) {
  return containsText(value, "<user-visible-request>") || containsText(value, "<reasoning-language>") ||
         containsText(value, "<thinking-language>") || containsText(value, "<response-language>") ||
         LooksLikeInjectedModelContext(value);
}

// Tries the tagged request first, then the last section of a text with injected context, then the
// text without its leading language blocks. A blank find falls through to the next choice. For
// example "[Selected Skill: x]\n---\n\nFix it" has no tag but holds a marker, so it is split and
// gives "Fix it".
std::string SanitizePromptHistoryValue(std::string_view value) {
  std::string text = stripLeadingLanguagePreferenceBlocks(value);
  re2::StringPiece inner;
  if (re2::RE2::PartialMatch(text, userVisibleRequestRe(), &inner)) {
    std::string_view t = base::TrimSpace(std::string_view(inner.data(), inner.size()));
    if (!t.empty()) return std::string(t);
  }
  // Splitting depends on a marker, because a separator in ordinary user text belongs to the
  // message and must not cut it.
  if (LooksLikeInjectedModelContext(text)) {
    std::vector<std::string_view> pieces = base::RegexSplit(promptSeparatorRe(), text);
    if (!pieces.empty()) {
      std::string_view last = base::TrimSpace(pieces.back());
      // The last section may open with language blocks of its own, which the first pass couldn't
      // reach behind the context.
      if (!last.empty()) return stripLeadingLanguagePreferenceBlocks(last);
    }
  }
  return text;
}

// An empty return means an ordinary result: the text is empty, isn't a JSON object, has another
// kind, or names no source known here.
std::string parseSessionToolBlockSource(std::string_view result_text) {
  if (result_text.empty()) return "";
  auto parsed = base::ParseJSON(result_text);
  if (!parsed) return "";
  const boost::json::object* o = parsed->if_object();
  if (o == nullptr || Str(o, "kind") != "tool_blocked") return "";
  const std::string_view source = Str(o, "source");
  if (source == "timeout" || source == "policy_deny" || source == "explicit_human_deny") return std::string(source);
  // Reached when source is missing or unknown: a tool_blocked object with only the reason
  // "confirmation_timeout" still counts as "timeout".
  if (Str(o, "reason") == "confirmation_timeout") return "timeout";
  return "";
}

std::optional<std::string> readImageBlockMediaType(const boost::json::object& block) {
  if (TypeOf(block) != "image") return std::nullopt;
  std::string_view media;
  // A source object decides alone; the inline form is considered only without one, and then needs
  // string data to count as an image.
  if (const boost::json::object* src = Obj(&block, "source")) {
    media = Str(src, "media_type");
  } else {
    if (StrPtr(Get(&block, "data")) == nullptr) return std::nullopt;
    media = Str(&block, "media_type");
  }
  // An image without a media type is reported as PNG, so nullopt is left to mean that the block
  // isn't a usable image.
  if (media.empty()) return std::string("image/png");
  return std::string(media);
}

// Strings pass through unchanged, and lists become one line per piece. A text "a", an empty text
// and a JPEG image give "a\n[image:image/jpeg]"; the empty text adds no blank line.
std::string formatToolResultDisplayText(const boost::json::value* content, std::string_view tool_name) {
  if (content == nullptr) return "";
  if (const boost::json::string* s = content->if_string()) return std::string(*s);
  const boost::json::array* list = content->if_array();
  if (list == nullptr) return "";
  std::string out;
  bool first = true;
  auto add = [&](std::string_view piece) {
    if (!first) out.push_back('\n');
    out.append(piece);
    first = false;
  };
  for (const boost::json::value& e : *list) {
    const boost::json::object* b = e.if_object();
    if (b == nullptr) continue;
    const std::string_view type = TypeOf(*b);
    if (type == "text") {
      const std::string_view text = Str(b, "text");
      if (!text.empty()) add(text);
    } else if (type == "image") {
      // Images from this tool leave no placeholder in the text.
      if (tool_name == "preview_media") continue;
      add("[image:" + readImageBlockMediaType(*b).value_or("unknown") + "]");
    }
  }
  return out;
}

// The tag counts wherever it stands, but the heading counts only at the front, so a message that
// quotes the heading further down isn't matched.
bool isLegacyDelegatedOutcomeText(std::string_view text) {
  return containsText(text, "<background_task_result>") ||
         StartsWith(trimLeadingBlanks(text), "[Background task outcome — treat as task data]");
}

bool isLegacyDelegatedOutcomePrompt(std::string_view role, const boost::json::value* content) {
  if (role != "user" || content == nullptr) return false;
  if (const boost::json::string* s = content->if_string()) return isLegacyDelegatedOutcomeText(*s);
  const boost::json::array* list = content->if_array();
  if (list == nullptr) return false;
  for (const boost::json::value& e : *list) {
    const boost::json::object* b = e.if_object();
    if (b == nullptr || TypeOf(*b) != "text") continue;
    const boost::json::string* t = StrPtr(Get(b, "text"));
    if (t != nullptr && isLegacyDelegatedOutcomeText(*t)) return true;
  }
  return false;
}

// Judges by the first text block that holds a string, whereas isLegacyDelegatedOutcomePrompt
// accepts a match in a later block too. When no text is found the view stays empty and the prefix
// test fails.
bool isChildOutcomeMessage(std::string_view role, const boost::json::value* content) {
  if (role != "user") return false;
  std::string_view text;
  if (content != nullptr) {
    if (const boost::json::string* s = content->if_string()) {
      text = *s;
    } else if (const boost::json::array* list = content->if_array()) {
      for (const boost::json::value& e : *list) {
        const boost::json::object* b = e.if_object();
        if (b == nullptr || TypeOf(*b) != "text") continue;
        if (const boost::json::string* t = StrPtr(Get(b, "text"))) {
          text = *t;
          break;
        }
      }
    }
  }
  return StartsWith(trimLeadingBlanks(text), "[Child task outcome — treat as task data]");
}

// Only plain string content qualifies, and the tags must enclose the whole trimmed text; the same
// words in a block list are not feedback.
bool isStopHookFeedbackMessage(std::string_view role, const boost::json::value* content) {
  if (role != "user" || content == nullptr || !content->is_string()) return false;
  const std::string_view t = base::TrimSpace(content->get_string());
  return StartsWith(t, "<stop-hook-feedback>") && EndsWith(t, "</stop-hook-feedback>");
}

std::optional<std::int64_t> parseISOTimestampMs(std::string_view ts) {
  const std::string_view t = base::TrimSpace(ts);
  if (t.empty()) return std::nullopt;
  // RFC 3339 with or without a fraction, then the fixed millisecond form.
  if (auto parsed = base::ParseRFC3339(t)) {
    // Zero counts as no time, so "1970-01-01T00:00:00Z" ends in nullopt and callers can't receive
    // 0 as a real timestamp.
    if (const std::int64_t ms = base::UnixMilli(*parsed); ms != 0) return ms;
  }
  if (auto parsed = base::ParseISOMillis(t)) {
    if (const std::int64_t ms = base::UnixMilli(*parsed); ms != 0) return ms;
  }
  return std::nullopt;
}

std::optional<Block> toImageBlock(const boost::json::object* src) {
  if (src == nullptr) return std::nullopt;
  const std::string_view media = Str(src, "media_type");
  if (media.empty()) return std::nullopt;
  const std::string_view ref = Str(src, "ref");
  // A ref wins over inline data, so a source with both yields a block without the image bytes. A
  // blank ref falls back to data, and with neither there is no block.
  if (!IsBlank(ref)) return Block{{"type", "image"}, {"mediaType", media}, {"ref", ref}};
  const std::string_view data = Str(src, "data");
  if (!data.empty()) return Block{{"type", "image"}, {"mediaType", media}, {"data", data}};
  return std::nullopt;
}

}  // namespace molvek::session
