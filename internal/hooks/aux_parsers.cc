#include "internal/hooks/aux_parsers.h"

#include <re2/re2.h>

#include "internal/base/utf8.h"
#include "internal/hooks/extract_text.h"
#include "internal/hooks/script_value.h"

namespace molvek::hooks {

namespace {

std::string_view jsTrim(std::string_view s) { return trimRunesIf(s, isJSSpace); }

// Keeps the first n code points, followed by an ellipsis when the text was longer.
std::string cutWithEllipsis(std::string_view s, std::size_t n) {
  std::string_view rest = s;
  std::size_t count = 0;
  while (!rest.empty() && count < n) {
    rest.remove_prefix(base::DecodeRune(rest).width);
    ++count;
  }
  if (rest.empty()) return std::string(s);
  return std::string(s.substr(0, s.size() - rest.size())) + "\u2026";
}

void quote(std::string& out, std::string_view s, std::size_t max_units) {
  std::u16string u = toUTF16(s);
  if (u.size() > max_units) u.resize(max_units);
  jsQuote(out, u);
}

// A labelled line such as "**RECAP:** text"; none without the label and a colon.
std::optional<std::string> extractField(std::string_view line, std::string_view name) {
  std::string_view s = jsTrim(line);
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!(r.rune == '#' || r.rune == '*' || r.rune == '_' || isJSSpace(r.rune))) break;
    s.remove_prefix(r.width);
  }
  if (s.size() < name.size()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != name[i]) return std::nullopt;
  }
  s.remove_prefix(name.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!(r.rune == '*' || r.rune == '_' || isJSSpace(r.rune))) break;
    s.remove_prefix(r.width);
  }
  if (s.starts_with(":")) {
    s.remove_prefix(1);
  } else if (s.starts_with("\uFF1A")) {
    s.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  return std::string(trimRunesIf(s, [](char32_t r) {
    return r == '_' || r == '*' || r == '"' || r == 0x201C || r == 0x201D || isJSSpace(r);
  }));
}

bool isNoneWord(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((s[i] | 0x20) != "none"[i]) return false;
  }
  return true;
}

// The last n code points.
std::string_view lastRunes(std::string_view s, std::size_t n) {
  std::size_t total = countChars(s);
  while (total > n && !s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    --total;
  }
  return s;
}

struct toolCall {
  jsValue name;
  std::optional<std::string> input;
};
struct toolResult {
  jsValue name;
  std::string text;
  bool isError = false;
};
struct recapRecord {
  jsValue role;
  std::string text;
  std::vector<toolCall> toolCalls;
  std::vector<toolResult> toolResults;
  bool isRole(std::string_view r) const { return role.AsString() && *role.AsString() == r; }
};

base::Result<jsValue> member(const jsValue& v, std::string_view name) {
  if (v.IsNull() || v.IsUndefined()) return base::Unexpected(errJSException());
  if (const jsObject* o = v.AsObject()) return o->get(name);
  return jsValue(jsUndefined{});
}

std::optional<std::string> mapKey(const jsValue& v) {
  if (v.IsNull()) return "null";
  if (v.IsUndefined()) return "undefined";
  if (const bool* b = v.AsBool()) return std::string(*b ? "b:true" : "b:false");
  if (v.AsNumber()) return "n:" + jsToString(v);
  if (v.AsString() || v.AsCodeUnits()) return "s:" + jsToString(v);
  return std::nullopt;
}

const RE2& userVisiblePattern() {
  static const RE2 re(R"((?is)<user-visible-request>[\t\n\f\r ]*(.*?)[\t\n\f\r ]*</user-visible-request>)");
  return re;
}

base::Result<std::string> userVisibleText(const jsValue& text) {
  const std::string s = jsToString(text);
  std::string inner;
  if (RE2::PartialMatch(s, userVisiblePattern(), &inner)) return std::string(jsTrim(inner));
  if (const std::string* str = text.AsString()) return std::string(jsTrim(*str));
  return base::Unexpected(errJSException());
}

base::Result<std::vector<recapRecord>> messagesToRecapRecords(const jsValue& doc) {
  const jsArray* msgs = doc.AsArray();
  if (msgs == nullptr) return base::Unexpected(errJSException());
  std::map<std::string, jsValue> names;
  std::vector<recapRecord> out;
  for (const jsValue& m : *msgs) {
    recapRecord r;
    MOLVEK_ASSIGN_OR_RETURN(r.role, member(m, "role"));
    MOLVEK_ASSIGN_OR_RETURN(jsValue content, member(m, "content"));
    auto append = [&r](std::string_view t) {
      if (!r.text.empty()) r.text += '\n';
      r.text += t;
    };
    if (r.isRole("user")) {
      std::vector<jsValue> blocks;
      if (const jsArray* a = content.AsArray()) {
        blocks = *a;
      } else if (content.AsString()) {
        jsObject b;
        b.set("type", jsValue("text"));
        b.set("text", content);
        blocks.emplace_back(std::move(b));
      }
      for (const jsValue& b : blocks) {
        MOLVEK_ASSIGN_OR_RETURN(jsValue type, member(b, "type"));
        const std::string* t = type.AsString();
        if (t && *t == "text") {
          MOLVEK_ASSIGN_OR_RETURN(jsValue text, member(b, "text"));
          MOLVEK_ASSIGN_OR_RETURN(std::string visible, userVisibleText(text));
          if (!visible.empty()) append(visible);
        } else if (t && *t == "tool_result") {
          MOLVEK_ASSIGN_OR_RETURN(jsValue c, member(b, "content"));
          MOLVEK_ASSIGN_OR_RETURN(jsValue err, member(b, "is_error"));
          MOLVEK_ASSIGN_OR_RETURN(jsValue id, member(b, "tool_use_id"));
          toolResult res{.name = jsValue("tool"), .text = c.AsString() ? *c.AsString() : "",
                         .isError = err.AsBool() && *err.AsBool()};
          if (std::optional<std::string> key = mapKey(id)) {
            auto it = names.find(*key);
            if (it != names.end() && !it->second.IsNull() && !it->second.IsUndefined()) res.name = it->second;
          }
          r.toolResults.push_back(std::move(res));
        }
      }
    } else {
      if (!content.AsArray() && !content.AsString() && !content.AsCodeUnits()) {
        return base::Unexpected(errJSException());
      }
      if (const jsArray* blocks = content.AsArray()) {
        for (const jsValue& b : *blocks) {
          MOLVEK_ASSIGN_OR_RETURN(jsValue type, member(b, "type"));
          const std::string* t = type.AsString();
          if (t && *t == "text") {
            MOLVEK_ASSIGN_OR_RETURN(jsValue text, member(b, "text"));
            append(jsToString(text));
          } else if (t && *t == "tool_use") {
            MOLVEK_ASSIGN_OR_RETURN(jsValue id, member(b, "id"));
            MOLVEK_ASSIGN_OR_RETURN(jsValue name, member(b, "name"));
            MOLVEK_ASSIGN_OR_RETURN(jsValue input, member(b, "input"));
            if (std::optional<std::string> key = mapKey(id)) names[*key] = name;
            toolCall call{.name = name};
            if (auto [text, present] = jsStringify(input); present) call.input = std::move(text);
            r.toolCalls.push_back(std::move(call));
          }
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::pair<std::string, std::size_t>> buildRecapTranscript(const std::vector<recapRecord>& records) {
  std::vector<std::size_t> users;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].isRole("user") && !jsTrim(records[i].text).empty()) users.push_back(i);
  }
  if (users.empty()) return std::pair{std::string(), std::size_t{0}};
  std::vector<std::string> head;
  if (users.size() >= 2) {
    head.push_back("Opening request: " + cutWithEllipsis(records[users.front()].text, 600));
    const std::size_t middle = users.size() - 2;
    for (std::size_t k = 1 + (middle > 4 ? middle - 4 : 0); k + 1 < users.size(); ++k) {
      head.push_back("Earlier request: " + cutWithEllipsis(records[users[k]].text, 300));
    }
  }
  std::vector<std::string> tail;
  for (std::size_t i = users.back(); i < records.size(); ++i) {
    const recapRecord& r = records[i];
    if (r.isRole("user") && !r.text.empty()) tail.push_back("user: " + cutWithEllipsis(r.text, 1200));
    if (r.isRole("assistant")) {
      if (!r.text.empty()) tail.push_back("assistant: " + cutWithEllipsis(r.text, 1200));
      for (const toolCall& c : r.toolCalls) {
        if (!c.input) return base::Unexpected(errJSException());
        tail.push_back("[tool " + jsToString(c.name) + " " + cutWithEllipsis(*c.input, 200) + "]");
      }
    }
    for (const toolResult& t : r.toolResults) {
      tail.push_back(std::string(t.isError ? "[error " : "[result ") + jsToString(t.name) + ": " +
                     cutWithEllipsis(t.text, 400) + "]");
    }
  }
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += lines[i];
    }
    return out;
  };
  const std::string header = join(head);
  std::string body = join(tail);
  const long budget = 12000 - static_cast<long>(countChars(header));
  if (budget > 0 && countChars(body) > static_cast<std::size_t>(budget)) {
    body = "\u2026" + std::string(lastRunes(body, static_cast<std::size_t>(budget)));
  }
  std::string transcript = head.empty() ? "Latest turn:\n" + body : header + "\n\nLatest turn:\n" + body;
  return std::pair{std::move(transcript), users.size()};
}

std::string languageHint(const std::vector<recapRecord>& records) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (!it->isRole("user") || it->text.empty()) continue;
    bool han = false;
    std::string_view s = it->text;
    while (!s.empty()) {
      base::DecodedRune r = base::DecodeRune(s);
      s.remove_prefix(r.width);
      if (r.rune >= 0x3040 && r.rune <= 0x30FF) return "\n\nWrite both lines in Japanese.";
      if (r.rune >= 0xAC00 && r.rune <= 0xD7AF) return "\n\nWrite both lines in Korean.";
      han = han || (r.rune >= 0x4E00 && r.rune <= 0x9FFF) || (r.rune >= 0x3400 && r.rune <= 0x4DBF);
    }
    return han ? "\n\nWrite both lines in Chinese, in the script the user writes." : "";
  }
  return "";
}

base::Result<preparedInputs> prepareRecapInputs(std::string_view messages_json) {
  auto fail = [](const base::Error& e) { return base::Unexpected("auxiliary action processor: " + e.Message()); };
  base::Result<jsValue> doc = jsParse(messages_json);
  if (!doc) return fail(doc.error());
  base::Result<std::vector<recapRecord>> records = messagesToRecapRecords(*doc);
  if (!records) return fail(records.error());
  base::Result<std::pair<std::string, std::size_t>> t = buildRecapTranscript(*records);
  if (!t) return fail(t.error());
  preparedInputs p;
  p.inputs["transcript"] = "Transcript (data):\n" + t->first + languageHint(*records);
  p.skip = t->second < 3;
  return p;
}

std::string parseRecapOutput(std::string_view raw) {
  const std::string_view text = jsTrim(raw);
  std::optional<std::string> recap, next;
  std::string_view rest = text;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (auto v = extractField(line, "RECAP")) {
      recap = std::move(v);
    } else if (auto n = extractField(line, "NEXT")) {
      next = std::move(n);
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  std::string r, n;
  if (!recap && !next) {
    r = jsCollapseSpace(text);
  } else {
    r = recap.value_or("");
    n = next.value_or("");
  }
  if (isNoneWord(n) || n == "\u65E0") n.clear();
  std::string out = "{\"text\":";
  jsQuote(out, toUTF16(cutWithEllipsis(r, 400)));
  out += ",\"next\":";
  jsQuote(out, toUTF16(cutWithEllipsis(n, 200)));
  out += '}';
  return out;
}

std::string normalizeExpertSuggestions(std::string_view raw) {
  std::string text(jsTrim(raw));
  if (text.empty() || text.front() != '{') {
    const std::size_t a = text.find('{');
    const std::size_t b = text.rfind('}');
    text = (a == std::string::npos || b == std::string::npos || b < a) ? "" : text.substr(a, b - a + 1);
  }
  if (text.empty()) return "[]";
  base::Result<jsValue> v = jsParse(text);
  if (!v || !v->AsObject()) return "[]";
  const jsValue items = v->AsObject()->get("items");
  if (!items.AsArray()) return "[]";
  std::string out = "[";
  int kept = 0;
  for (const jsValue& item : *items.AsArray()) {
    const jsObject* o = item.AsObject();
    if (o == nullptr) continue;
    const jsValue l = o->get("label"), p = o->get("prompt");
    const std::string label(l.AsString() ? jsTrim(*l.AsString()) : "");
    const std::string prompt(p.AsString() ? jsTrim(*p.AsString()) : "");
    if (label.empty() || prompt.empty()) continue;
    if (kept) out += ',';
    out += "{\"label\":";
    quote(out, label, 24);
    out += ",\"prompt\":";
    quote(out, prompt, 240);
    out += '}';
    if (++kept == 6) break;
  }
  out += ']';
  return out;
}

}  // namespace

base::Result<preparedInputs> prepareInputs(std::string_view parser, const std::map<std::string, std::string>& inputs) {
  preparedInputs p{.inputs = inputs};
  if (parser == "expert-suggestions") {
    auto orDefault = [&p](const std::string& key, const char* fallback) {
      auto it = p.inputs.find(key);
      if (it == p.inputs.end() || it->second.empty()) p.inputs[key] = fallback;
    };
    orDefault("category_name", "Unknown");
    orDefault("description", "None");
    orDefault("instruction", "None");
    std::u16string units = toUTF16(p.inputs["instruction"]);
    if (units.size() > 1200) {
      units.resize(1200);
      if (units.back() >= 0xD800 && units.back() <= 0xDBFF) {
        return base::Unexpected("lone leading surrogate in hex escape");
      }
      std::string cut;
      for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
          c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        base::AppendRune(cut, c);
      }
      p.inputs["instruction"] = std::move(cut);
    }
  } else if (parser == "session-recap" && inputs.contains("messages_json")) {
    MOLVEK_ASSIGN_OR_RETURN(p, prepareRecapInputs(inputs.at("messages_json")));
  }
  return p;
}

std::string parseOutput(std::string_view parser, std::string_view raw) {
  if (parser == "session-recap") return parseRecapOutput(raw);
  if (parser == "expert-suggestions") return normalizeExpertSuggestions(raw);
  return jsStringify(jsValue(std::string(raw))).first;
}

std::string titleFallback(const modelAction& action, const std::map<std::string, std::string>& inputs) {
  auto it = inputs.find(action.Fallback.Input);
  const std::string collapsed = jsCollapseSpace(it == inputs.end() ? "" : it->second);
  return std::string(jsTrim(truncateGraphemes(jsTrim(collapsed), action.Fallback.MaxChars)));
}

}  // namespace molvek::hooks
