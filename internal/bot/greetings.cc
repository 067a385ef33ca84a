/*
 * Chooses the text of a bot's opening message and stores it as a session's first record. The
 * language is resolved from the configuration, pick selects the wording from a constant table, and
 * the specialist variant is formatted with the bot's name and either a shortened handoff or the
 * description. SeedSessionGreetingIfEmpty then loads the session's records, appends the message as
 * one JSON line and updates the conversation meta, in that order. Nothing is kept here between
 * calls: the tables are constants and sessions are reached through the manager.
 */
#include "internal/bot/greetings.h"

#include <boost/json/object.hpp>

#include <vector>

#include "internal/base/format.h"
#include "internal/base/json_record.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/bot/history_search.h"
#include "internal/config/prefs_values.h"
#include "internal/config/store.h"
#include "internal/session/manager.h"
#include "internal/session/meta_store.h"

namespace molvek::bot {
namespace {

// The row of a five-language table: en, es, pt, zh-HK, zh-CN (also anything else).
struct langTexts {
  std::string_view en, es, pt, zhHK, zhCN;
};

// Normalises lang itself, so callers may pass a raw tag. The returned view points at a string
// literal of the table and stays valid after the call.
std::string_view pick(const langTexts& t, std::string_view lang) {
  const std::string code = config::NormalizeAppLanguage(lang);
  if (code == "en") return t.en;
  if (code == "es") return t.es;
  if (code == "pt") return t.pt;
  if (code == "zh-HK") return t.zhHK;
  return t.zhCN;
}

constexpr langTexts kPrimaryWelcome = {
    "Hi! I'm your primary assistant—ready to help coordinate daily tasks and spin up specialist bots whenever you "
    "need them. I don't have a custom name yet; would you like to give me one?",
    "¡Hola! Soy tu asistente principal: puedo ayudarte a coordinar tareas diarias y crear bots especialistas cuando "
    "los necesites. Todavía no tengo un nombre propio, ¿te gustaría ponerme uno?",
    "Olá! Sou seu assistente principal — pronto para ajudar a coordenar tarefas do dia a dia e criar bots "
    "especialistas quando precisar. Ainda não tenho um nome próprio; gostaria de escolher um para mim?",
    "你好！我是你的主助手，平時可以幫你處理日常任務、統籌安排，也能按需要為你組建專才小助手。對了，我現在還沒有專屬名字，要不要幫我起一個你喜歡的稱呼？",
    "你好！我是你的主助手，平时可以帮你处理日常任务、统筹安排，也能按需为你组建专才小助手。对了，我还没有专属名字，要不要帮我起一个你喜欢的称呼？",
};

constexpr langTexts kNewContext = {
    "Your previous conversation has been archived and remains searchable anytime. A fresh context is ready—what "
    "would you like to work on next?",
    "La conversación anterior se ha archivado y puedes buscarla en cualquier momento. El nuevo contexto está listo: "
    "¿en qué te gustaría trabajar ahora?",
    "A conversa anterior foi arquivada e continua disponível para busca a qualquer momento. O novo contexto está "
    "pronto — o que vamos fazer agora?",
    "上一段對話已歸檔，隨時可以透過歷史搜尋找回；新的上下文已就緒，接下來想處理什麼？",
    "上一段对话已归档，随时可以通过历史搜索找回；新的上下文已就绪，接下来想处理什么？",
};

// Both %s are filled by position, the name first and the handoff summary second. A translation
// that swapped them would print the summary where the name belongs.
constexpr langTexts kWithHandoff = {
    "Hi! I'm %s, reporting in. I've received the handoff context (%s) and am ready to pick up right from "
    "here—what should we tackle first?",
    "¡Hola! Soy %s y ya estoy listo. Recibí el contexto traspasado (%s) para continuar desde aquí. ¿Con qué "
    "empezamos primero?",
    "Olá! Sou %s e acabei de chegar. Já recebi o contexto repassado (%s) para continuar daqui — por onde prefere "
    "começar?",
    "你好，我是「%s」，已正式報到！我已經接手了交接背景（%s），隨時可以從這裡接著推進，接下來想先從哪一步開始？",
    "你好，我是「%s」，已正式报到！我已经接手了交接背景（%s），随时可以从这里接着推进，接下来想先从哪一步开始？",
};
// The placeholders are the name, then the description. Used only when the handoff yields no
// summary.
constexpr langTexts kWithDescription = {
    "Hi! I'm %s, focused on %s. I'm all set—tell me what you'd like to work on first.",
    "¡Hola! Soy %s, especializado en %s. Ya estoy preparado: cuéntame qué tarea abordamos primero.",
    "Olá! Sou %s, focado em %s. Tudo pronto por aqui — o que vamos fazer primeiro?",
    "你好，我是「%s」，專注於%s。我已經準備就緒，直接告訴我現在想處理的目標吧！",
    "你好，我是「%s」，专注于%s。我已经准备就绪，直接告诉我现在想处理的目标吧！",
};
// One placeholder, the name: SpecialistFallbackGreeting passes no second argument with this table.
constexpr langTexts kNeither = {
    "Hi! I'm %s and I'm ready to help. What would you like to start with?",
    "¡Hola! Soy %s y ya estoy listo para colaborar. ¿En qué trabajamos primero?",
    "Olá! Sou %s e já estou pronto para ajudar. Por onde começamos?",
    "你好，我是「%s」，已經準備就緒！直接告訴我接下來想一起完成的事項吧。",
    "你好，我是「%s」，已经准备就绪！直接告诉我接下来想一起完成的事项吧。",
};

// The first n code points of s.
std::string_view runePrefix(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Advancing by decoded width keeps a multi-byte character whole: for "héllo" and n = 2 the
  // widths 1 and 2 give a 3-byte prefix. An n past the end gives the whole text.
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

}  // namespace

// The fallbacks differ: no usable setting gives "zh-CN", while a language outside the five goes
// through NormalizeAppLanguage, which turns "fr" into "en".
std::string ResolveLanguage(std::string_view data_dir) {
  const std::string_view dir = base::TrimSpace(data_dir);
  const std::string path = dir.empty() ? config::DefaultConfigPath() : std::string(dir) + "/config.toml";
  auto loaded = config::Store(path).LoadIfExists();
  // A file that cannot be parsed shows up here as a failed load and is treated like a missing one,
  // so the caller gets a language and not an error.
  if (!loaded || !loaded->Exists || !loaded->Config.Language) return "zh-CN";
  const std::string_view lang = base::TrimSpace(*loaded->Config.Language);
  if (lang.empty()) return "zh-CN";
  return config::NormalizeAppLanguage(lang);
}

std::string PrimaryWelcomeGreeting(std::string_view lang) { return std::string(pick(kPrimaryWelcome, lang)); }
std::string NewContextGreeting(std::string_view lang) { return std::string(pick(kNewContext, lang)); }

// The limit counts code points and includes the ellipsis: "héllo" with 3 keeps "hé" and adds "…".
// White space at the cut is trimmed, so the result can be shorter than the limit. Text that
// already fits is returned unchanged, outer white space included.
std::string truncateRunes(std::string_view text, std::int64_t limit) {
  if (limit <= 0) return "";
  const auto n = static_cast<std::size_t>(limit);
  if (base::RuneCount(text) <= n) return std::string(text);
  // With room for a single code point the ellipsis would take all of it, so the first character is
  // returned bare.
  if (n == 1) return std::string(runePrefix(text, 1));
  return std::string(base::TrimSpace(runePrefix(text, n - 1))) + "…";
}

// Joins at most the first two lines that carry text, without headings or bullet marks, and cuts
// the result to limit code points. With a positive limit it is empty only for a blank handoff,
// which SpecialistFallbackGreeting relies on to choose its wording.
std::string summarizeHandoffSnippet(std::string_view handoff, std::size_t limit) {
  const std::string_view h = base::TrimSpace(handoff);
  if (h.empty()) return "";
  std::vector<std::string> picked;
  std::string_view rest = h;
  while (picked.size() < 2 && !rest.empty()) {
    // CR LF ends a line like LF: the CR is white space that trimming drops.
    const std::size_t nl = rest.find('\n');
    // On the last line nl is npos: substr then takes all that remains, and rest becomes empty,
    // which ends the loop.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    // Marks are stripped repeatedly, so "- * item" becomes "item". A divider such as "---" is used
    // up entirely and then not picked.
    for (;;) {
      if (line.starts_with("-") || line.starts_with("*") || line.starts_with(" ")) {
        line.remove_prefix(1);
      } else if (line.starts_with("•")) {
        // The bullet takes several bytes in UTF-8; removing just one would leave a broken
        // character at the start of the line.
        line.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    line = base::TrimSpace(line);
    if (!line.empty()) picked.emplace_back(line);
  }
  std::string out = collapseWhitespace(base::JoinStrings(picked, "；"));
  // Nothing was picked when the handoff holds only headings and marks. The whole text serves
  // instead, so "# Plan" yields "# Plan".
  if (out.empty()) out = collapseWhitespace(h);
  if (base::RuneCount(out) <= limit) return out;
  return truncateRunes(out, static_cast<std::int64_t>(limit));
}

// A null bot is allowed and greets as "Assistant", as does a blank name. The handoff wins over the
// description, so a bot with both mentions only the summary.
std::string SpecialistFallbackGreeting(const Bot* b, std::string_view handoff, std::string_view lang) {
  std::string name = b ? std::string(base::TrimSpace(b->Name)) : "";
  if (name.empty()) name = "Assistant";
  const std::string description = b ? std::string(base::TrimSpace(b->Description)) : "";
  const std::string summary = summarizeHandoffSnippet(handoff, 110);
  if (!summary.empty()) return base::Sprintf(pick(kWithHandoff, lang), name, summary);
  if (!description.empty()) return base::Sprintf(pick(kWithDescription, lang), name, description);
  return base::Sprintf(pick(kNeither, lang), name);
}

namespace {
struct greetingBlock {
  std::string text;
  std::string type = "text";
};
// Has the role and the text block that extractSearchableMessageText accepts, so a seeded greeting
// is in a form that history search can read.
struct greetingRecord {
  std::vector<greetingBlock> content;
  std::string role = "assistant";
  std::string stop_reason = "end_turn";
};
}  // namespace
}  // namespace molvek::bot

MOLVEK_BOT_FIELDS(greetingBlock, JsonField("text", &T::text), JsonField("type", &T::type))
MOLVEK_BOT_FIELDS(greetingRecord, JsonField("content", &T::content), JsonField("role", &T::role),
                  JsonField("stop_reason", &T::stop_reason))

namespace molvek::bot {

base::Result<bool> SeedSessionGreetingIfEmpty(const base::Context& ctx, const session::Manager* mgr,
                                              std::string_view sessions_dir, const Bot* b, std::string_view text) {
  if (mgr == nullptr || b == nullptr) return false;
  const std::string_view sid = base::TrimSpace(b->MainSessionID);
  const std::string_view t = base::TrimSpace(text);
  if (sid.empty() || t.empty()) return false;
  auto store = mgr->StoreForSessionsDir(sessions_dir);
  // Only a successful load with at least one record stops the greeting; a load error falls through
  // to the append.
  if (auto records = store.LoadUIRecords(ctx, sid, 0); records && !records->empty()) return false;
  greetingRecord rec;
  rec.content.push_back({std::string(t)});
  MOLVEK_ASSIGN_OR_RETURN(std::string line, base::ToJSON(rec, base::JsonWriteOptions{.escape_html = true}));
  // The record is written before the meta, so a failed append returns without leaving a
  // lastMessage for a message that was not stored.
  if (auto appended = store.Append(ctx, sid, line); !appended) return base::Unexpected(appended.error());
  if (const auto& metas = mgr->MetaStore()) {
    const std::string dir = mgr->ResolveSessionsDir(sessions_dir);
    const std::int64_t now = base::UnixMilli(std::chrono::system_clock::now());
    boost::json::object patch{{"bot_id", b->ID}, {"lastMessage", truncateRunes(collapseWhitespace(t), 160)},
                              {"updatedAt", now}};
    auto meta = metas->Read(dir, sid, "", false);
    const auto* created = meta ? meta->Conversation.if_contains("createdAt") : nullptr;
    // createdAt is set only when the meta cannot be read or holds no value for it, so an existing
    // conversation keeps its start time. created points into meta, which has to outlive this test.
    if (created == nullptr || created->is_null()) patch["createdAt"] = now;
    (void)metas->UpdateConversation(dir, sid, patch, {});
  }
  // True reports the append alone; the outcome of the meta update is discarded.
  return true;
}

}  // namespace molvek::bot
