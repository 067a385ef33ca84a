/*
 * Produces the opening assistant message of a session and stores it. The text comes from a fixed
 * table chosen by the normalised language, or from one time-limited model call whose failures fall
 * back to that table. Handoff and instructions are cut by code points before they enter a greeting
 * or prompt. Seeding wraps the text as one assistant record, writes it only when the log holds no
 * records, and then patches the conversation meta. Generation and seeding are separate steps: the
 * caller carries the text from one to the other.
 */
#include "internal/bot/greeting.h"

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/path.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/utf8.h"
#include "internal/bot/history_search.h"
#include "internal/config/prefs_values.h"
#include "internal/config/store.h"
#include "internal/provider/driver.h"
#include "internal/provider/messages.h"
#include "internal/session/manager.h"
#include "internal/session/records.h"

namespace molvek::bot {
namespace {

// The greeting texts are format strings, so a translation must keep the number and order of its
// `%s`: with_handoff takes name then summary, with_description takes name then description, and
// neither takes the name alone. primary_welcome and new_context are returned as they stand,
// without formatting.
struct LanguageTexts {
  std::string_view code;
  std::string_view prompt_name;
  std::string_view with_handoff;
  std::string_view with_description;
  std::string_view neither;
  std::string_view primary_welcome;
  std::string_view new_context;
};

// The last row answers every code the others do not name.
constexpr std::array<LanguageTexts, 5> kTexts = {{
    {"en", "English",
     "Hi! I'm %s, reporting in. I've received the handoff context (%s) and am ready to pick up right from "
     "here—what should we tackle first?",
     "Hi! I'm %s, focused on %s. I'm all set—tell me what you'd like to work on first.",
     "Hi! I'm %s and I'm ready to help. What would you like to start with?",
     "Hi! I'm your primary assistant—ready to help coordinate daily tasks and spin up specialist bots whenever "
     "you need them. I don't have a custom name yet; would you like to give me one?",
     "Your previous conversation has been archived and remains searchable anytime. A fresh context is "
     "ready—what would you like to work on next?"},
    {"es", "Spanish",
     "¡Hola! Soy %s y ya estoy listo. Recibí el contexto traspasado (%s) para continuar desde aquí. ¿Con qué "
     "empezamos primero?",
     "¡Hola! Soy %s, especializado en %s. Ya estoy preparado: cuéntame qué tarea abordamos primero.",
     "¡Hola! Soy %s y ya estoy listo para colaborar. ¿En qué trabajamos primero?",
     "¡Hola! Soy tu asistente principal: puedo ayudarte a coordinar tareas diarias y crear bots especialistas "
     "cuando los necesites. Todavía no tengo un nombre propio, ¿te gustaría ponerme uno?",
     "La conversación anterior se ha archivado y puedes buscarla en cualquier momento. El nuevo contexto está "
     "listo: ¿en qué te gustaría trabajar ahora?"},
    {"pt", "Portuguese",
     "Olá! Sou %s e acabei de chegar. Já recebi o contexto repassado (%s) para continuar daqui — por onde "
     "prefere começar?",
     "Olá! Sou %s, focado em %s. Tudo pronto por aqui — o que vamos fazer primeiro?",
     "Olá! Sou %s e já estou pronto para ajudar. Por onde começamos?",
     "Olá! Sou seu assistente principal — pronto para ajudar a coordenar tarefas do dia a dia e criar bots "
     "especialistas quando precisar. Ainda não tenho um nome próprio; gostaria de escolher um para mim?",
     "A conversa anterior foi arquivada e continua disponível para busca a qualquer momento. O novo contexto "
     "está pronto — o que vamos fazer agora?"},
    {"zh-HK", "Traditional Chinese (zh-HK)",
     "你好，我是「%s」，已正式報到！我已經接手了交接背景（%s），隨時可以從這裡接著推進，接下來想先從哪一步開始？",
     "你好，我是「%s」，專注於%s。我已經準備就緒，直接告訴我現在想處理的目標吧！",
     "你好，我是「%s」，已經準備就緒！直接告訴我接下來想一起完成的事項吧。",
     "你好！我是你的主助手，平時可以幫你處理日常任務、統籌安排，也能按需要為你組建專才小助手。對了，我現在還沒有專屬"
     "名字，要不要幫我起一個你喜歡的稱呼？",
     "上一段對話已歸檔，隨時可以透過歷史搜尋找回；新的上下文已就緒，接下來想處理什麼？"},
    {"zh-CN", "Simplified Chinese (zh-CN)",
     "你好，我是「%s」，已正式报到！我已经接手了交接背景（%s），随时可以从这里接着推进，接下来想先从哪一步开始？",
     "你好，我是「%s」，专注于%s。我已经准备就绪，直接告诉我现在想处理的目标吧！",
     "你好，我是「%s」，已经准备就绪！直接告诉我接下来想一起完成的事项吧。",
     "你好！我是你的主助手，平时可以帮你处理日常任务、统筹安排，也能按需为你组建专才小助手。对了，我还没有专属名字，"
     "要不要帮我起一个你喜欢的称呼？",
     "上一段对话已归档，随时可以通过历史搜索找回；新的上下文已就绪，接下来想处理什么？"},
}};

// Normalises before the lookup, so an unsupported code such as "fr" finds the "en" row. The
// reference points into the static table and stays valid after the call.
const LanguageTexts& textsFor(std::string_view lang) {
  const std::string code = config::NormalizeAppLanguage(lang);
  for (const auto& t : kTexts) {
    if (t.code == code) return t;
  }
  return kTexts.back();
}

// The first n code points of s.
std::string_view prefixRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Each step advances by the byte width of one decoded code point, so the cut falls between code
  // points; the size test ends the walk early when s has fewer than n.
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += base::DecodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

}  // namespace

// An unset language and an unsupported one end differently: a blank setting gives "zh-CN", while
// "fr" goes through the normaliser and gives "en".
std::string ResolveLanguage(std::string_view data_dir) {
  std::string_view dir = base::TrimSpace(data_dir);
  const std::string path = config::DefaultConfigPath(dir);
  auto loaded = config::Store(path).LoadIfExists();
  // The order of these tests matters: the result is checked before it is dereferenced, and the
  // setting is known to be present before the next line reads it.
  if (!loaded || !loaded->Exists || !loaded->Config.Language) return "zh-CN";
  std::string_view lang = base::TrimSpace(*loaded->Config.Language);
  if (lang.empty()) return "zh-CN";
  return config::NormalizeAppLanguage(lang);
}

std::string PrimaryWelcomeGreeting(std::string_view lang) { return std::string(textsFor(lang).primary_welcome); }

std::string NewContextGreeting(std::string_view lang) { return std::string(textsFor(lang).new_context); }

// The ellipsis counts towards the limit, so the result never exceeds limit code points. It can be
// shorter, because blanks before the cut are trimmed: "ab cdef" with limit 4 takes "ab ", trims it
// to "ab" and gives "ab…".
std::string truncateRunes(std::string_view text, std::size_t limit) {
  if (limit == 0) return "";
  if (base::RuneCount(text) <= limit) return std::string(text);
  // With one code point allowed, the general path below would keep none of the text and return a
  // bare ellipsis, so the first code point is kept instead.
  if (limit == 1) return std::string(prefixRunes(text, 1));
  std::string out(base::TrimSpace(prefixRunes(text, limit - 1)));
  out += "…";
  return out;
}

// Joins the first two usable lines of a handoff. "# Plan", "- Port the parser", "* • Keep
// tests", "- Third line" gives "Port the parser；Keep tests": the heading is skipped and the third
// item is not reached.
std::string summarizeHandoffSnippet(std::string_view handoff, std::size_t limit) {
  std::string_view h = base::TrimSpace(handoff);
  if (h.empty()) return "";
  std::vector<std::string> picked;
  std::size_t start = 0;
  // start may equal the size, which yields one empty last line; the following step moves it past
  // the size and ends the loop before substr could throw.
  while (start <= h.size() && picked.size() < 2) {
    std::size_t end = h.find('\n', start);
    if (end == std::string_view::npos) end = h.size();
    std::string_view line = h.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::TrimSpace(line);
    // Headings are recognised before bullet marks are removed, so a list item whose own text
    // begins with '#' is still kept.
    if (line.empty() || line.front() == '#') continue;
    // Bullet marks of a list line are not part of its text.
    while (!line.empty()) {
      if (line.front() == '-' || line.front() == '*' || line.front() == ' ') {
        line.remove_prefix(1);
      } else if (line.starts_with("•")) {
        line.remove_prefix(std::string_view("•").size());
      } else {
        break;
      }
    }
    line = base::TrimSpace(line);
    if (!line.empty()) picked.emplace_back(line);
  }
  // Whitespace is collapsed after joining, so runs inside a picked line shrink to one space as
  // well.
  std::string text = collapseWhitespace(base::JoinStrings(picked, "；"));
  // Nothing was picked, as with a handoff made only of headings: the whole text is used, and "#
  // only\n#heads" becomes "# only #heads".
  if (text.empty()) text = collapseWhitespace(h);
  return truncateRunes(text, limit);
}

// A handoff summary takes precedence over the description, and the description over the plain
// greeting. A null bot or a blank name is introduced as "Assistant", so the format strings always
// receive a name.
std::string SpecialistFallbackGreeting(const Bot* b, std::string_view handoff, std::string_view lang) {
  std::string name = b ? std::string(base::TrimSpace(b->Name)) : "";
  if (name.empty()) name = "Assistant";
  const std::string description = b ? std::string(base::TrimSpace(b->Description)) : "";
  const std::string summary = summarizeHandoffSnippet(handoff, kGreetingHandoffSummaryChars);
  const LanguageTexts& t = textsFor(lang);
  if (!summary.empty()) return base::Sprintf(t.with_handoff, name, summary);
  if (!description.empty()) return base::Sprintf(t.with_description, name, description);
  return base::Sprintf(t.neither, name);
}

GreetingPrompt BuildSpecialistGreetingPrompt(const Bot* b, std::string_view handoff, std::string_view lang) {
  std::string sys =
      "You are a newly created specialist AI assistant introducing yourself to your owner for the very first "
      "time.\n";
  // Without a bot the identity lines are left out; with one, the name line is written even when
  // blank, but a blank description or prompt adds no line.
  if (b) {
    sys += base::Sprintf("Name: %s\n", base::TrimSpace(b->Name));
    if (auto d = base::TrimSpace(b->Description); !d.empty()) sys += base::Sprintf("Role Description: %s\n", d);
    if (auto p = base::TrimSpace(b->SystemPrompt); !p.empty()) {
      sys += base::Sprintf("System Instructions: %s\n", truncateRunes(p, kGreetingInstructionsChars));
    }
  }
  if (auto h = base::TrimSpace(handoff); !h.empty()) {
    sys += "\nHandoff Context Received from Primary Bot:\n";
    // The cap applies to the trimmed handoff, so leading blanks do not use up its 1500 code
    // points.
    sys += truncateRunes(h, kGreetingHandoffChars);
    sys += "\n";
  }
  sys += "\n";
  sys += base::Sprintf(
      "Write a concise, warm onboarding greeting in %s (strictly 2-3 sentences, plain conversational text, no "
      "Markdown headings or bullet lists):\n",
      textsFor(lang).prompt_name);
  sys +=
      "1. Briefly introduce yourself and your specialty.\n"
      "2. Explicitly acknowledge the handed-off context/background you received (if provided).\n"
      "3. Invite the user to take the next collaboration step.\n"
      "Output ONLY the greeting message itself.";
  return {std::move(sys), "Please send your brief onboarding greeting now."};
}

std::string GenerateSpecialistGreeting(const base::Context& ctx, std::shared_ptr<provider::Streamer> streamer,
                                       const provider::Config& cfg, const Bot* b, std::string_view handoff,
                                       std::string_view lang) {
  // Computed first, so that every early exit and failure below has a text to return.
  std::string fallback = SpecialistFallbackGreeting(b, handoff, lang);
  if (!b || base::TrimSpace(cfg.Model).empty()) return fallback;
  if (!streamer) {
    // One non-blank value among endpoint, key and authorization is enough to try a driver; only
    // when all three are blank is the call skipped. A streamer passed in bypasses this test.
    if (base::TrimSpace(cfg.BaseURL).empty() && base::TrimSpace(cfg.APIKey).empty() &&
        base::TrimSpace(cfg.Authorization).empty()) {
      return fallback;
    }
    streamer = provider::NewDriver();
  }
  GreetingPrompt prompt = BuildSpecialistGreetingPrompt(b, handoff, lang);
  provider::StreamRequest req;
  req.Config = cfg;
  // Set on the request's own copy, after the copy is made, so the greeting's token limit replaces
  // the configured one without changing cfg.
  req.Config.MaxTokens = kGreetingMaxTokens;
  req.SystemPrompt = std::move(prompt.System);
  req.Messages.push_back(provider::NewUserTextMessage(std::move(prompt.User)));
  req.ToolChoiceNone = true;
  // The timeout is derived from the caller's context, so the call has a deadline even when that
  // context has none.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kGreetingModelTimeout);
  std::string streamed;
  auto reply = streamer->Stream(call_ctx, req, [&](const provider::StreamEvent& ev) {
    // The buffer only stands in for a final message without text, so it need not grow past
    // what a greeting of the token limit can hold.
    if (ev.Kind == provider::kEventTextDelta && !ev.Text.empty() && streamed.size() < (64u << 10)) {
      streamed += ev.Text;
    }
  });
  cancel();
  // An error discards the deltas received so far: a half-finished greeting is not used.
  if (!reply) return fallback;
  // These views point into the reply's blocks, which is why the loop binds each block by reference
  // and the join happens while reply is alive.
  std::vector<std::string_view> parts;
  for (const auto& block : reply->Content) {
    if (block.Type != "text") continue;
    if (auto t = base::TrimSpace(block.Text); !t.empty()) parts.push_back(t);
  }
  // Text blocks are trimmed one by one and blank ones dropped: " Hello ", "  ", "there " gives
  // "Hello\nthere".
  std::string text(base::TrimSpace(base::JoinStrings(parts, "\n")));
  if (text.empty()) text = std::string(base::TrimSpace(streamed));
  return text.empty() ? fallback : text;
}

// Keys are inserted in alphabetical order, and Boost.JSON objects keep insertion order. An
// encoding failure returns an empty string, which the seeder turns into an error.
std::string greetingRecordJSON(std::string_view text) {
  boost::json::object block;
  block["text"] = text;
  block["type"] = "text";
  boost::json::object rec;
  rec["content"] = boost::json::array{std::move(block)};
  rec["role"] = "assistant";
  rec["stop_reason"] = "end_turn";
  base::JsonWriteOptions options;
  options.escape_html = true;
  auto out = base::MarshalJSONValue(rec, options);
  return out ? *out : std::string();
}

base::Result<bool> SeedSessionGreetingIfEmpty(const base::Context& ctx, session::Manager* sessions,
                                              std::string_view sessions_dir, const Bot* b, std::string_view text_in) {
  if (!sessions || !b) return false;
  const std::string session_id(base::TrimSpace(b->MainSessionID));
  const std::string_view text = base::TrimSpace(text_in);
  if (session_id.empty() || text.empty()) return false;
  session::Store store = sessions->StoreForSessionsDir(sessions_dir);
  const std::string message = greetingRecordJSON(text);
  // Checked before the log is opened for change, so a text that cannot be encoded leaves the
  // session untouched.
  if (message.empty()) return base::Unexpected(base::Errorf("encode greeting: invalid text"));
  bool wrote = false;
  // The test and the write under the log's exclusive lock: appends of this process wait, and a
  // second seeder finds the first one's record.
  auto st = store.ModifyRecords(ctx, session_id, [&](std::vector<session::StoredSessionRecord>& records)
                                                     -> base::Result<bool> {
    if (!records.empty()) return false;
    records.push_back({.record_id = session::NewUUIDv4(), .ts = session::NowISO(), .message = base::RawJSON(message)});
    // Set only inside the callback, after the record is added; a successful status alone does not
    // tell a write from a log that already had records.
    wrote = true;
    return true;
  });
  if (!st) return base::Unexpected(st.error());
  // A seeder that found records stops here, so the meta keeps the preview of the greeting that was
  // written.
  if (!wrote) return false;
  if (const auto& metas = sessions->MetaStore()) {
    const std::string dir = session::ResolveSessionsDir(sessions, sessions_dir);
    // One clock reading serves both timestamps, so a new conversation starts with createdAt equal
    // to updatedAt.
    const std::int64_t now = base::UnixMilli(base::SysTime(std::chrono::system_clock::now()));
    boost::json::object patch;
    patch["bot_id"] = b->ID;
    patch["lastMessage"] = truncateRunes(collapseWhitespace(text), kGreetingPreviewChars);
    patch["updatedAt"] = now;
    // Read only to learn whether createdAt is already set; an existing value is left out of the
    // patch, and a null one counts as missing.
    auto meta = metas->Read(dir, session_id, "", false);
    bool has_created = false;
    if (meta) {
      if (auto* v = meta->Conversation.if_contains("createdAt"); v && !v->is_null()) has_created = true;
    }
    if (!has_created) patch["createdAt"] = now;
    (void)metas->UpdateConversation(dir, session_id, patch, {});
  }
  // True reports the record written to the log; the outcome of the meta patch does not change it.
  return true;
}

}  // namespace molvek::bot
