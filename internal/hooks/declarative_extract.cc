#include "internal/hooks/declarative_extract.h"

#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/json_writer.h"
#include "internal/base/strings.h"
#include "internal/hooks/action_runner.h"
#include "internal/hooks/extract_text.h"
#include "internal/hooks/script_value.h"
#include "internal/legacycodec/decode.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/write.h"

namespace molvek::hooks {

namespace lc = legacycodec;

namespace {

constexpr std::uint64_t kMaxChars = 65536;

lc::Decoder text(std::string& t) { return optText(t); }
lc::Decoder flag(bool& t) { return optFlag(t); }

lc::Decoder u64(std::uint64_t& t) {
  return [&t](const lc::Any& v) -> base::Status {
    std::optional<std::uint64_t> n;
    MOLVEK_RETURN_IF_ERROR(lc::OptUint(n, "u64", lc::kU64Max)(v));
    t = n.value_or(0);
    return base::OkStatus();
  };
}

lc::Decoder strings(std::vector<std::string>& t) {
  return [&t](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    return lc::Vec(t, [](std::string& s) { return lc::String(s); })(v);
  };
}

base::Status decodeField(const lc::Any& v, lineKVField& f, bool foldCase) {
  return lc::DecodeStruct(v, "struct LineKVField", true,
                          {lc::Option("key", text(f.Key)), lc::Option("output_key", text(f.OutputKey)),
                           lc::Option("max_chars", u64(f.MaxChars)), lc::Option("none_values", strings(f.NoneValues)),
                           lc::Option("default", text(f.Default)),
                           lc::Option("strip_markdown", lc::decOptBool(f.StripMarkdown))},
                          false, foldCase);
}

base::Status decodeLineKV(const lc::Any& v, lineKVExtract& kv, bool foldCase) {
  lc::Decoder fields = [&kv, foldCase](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    return lc::Vec(kv.Fields, [foldCase](lineKVField& f) {
      return lc::Decoder([&f, foldCase](const lc::Any& e) { return decodeField(e, f, foldCase); });
    })(v);
  };
  return lc::DecodeStruct(v, "struct LineKVExtract", true,
                          {lc::Option("keys", strings(kv.Keys)), lc::Option("fields", fields),
                           lc::Option("primary_key", text(kv.PrimaryKey)),
                           lc::Option("case_sensitive", flag(kv.CaseSensitive)),
                           lc::Option("preserve_key_case", flag(kv.PreserveKeyCase)),
                           lc::Option("fallback_to_full_text_key", text(kv.FallbackToFullTextTo))},
                          false, foldCase);
}

void writeStandard(std::string& out, const lc::Any& v, bool doubles) {
  if (v.IsNull()) {
    out += "null";
  } else if (const bool* b = v.AsBool()) {
    out += *b ? "true" : "false";
  } else if (const lc::Number* n = v.AsNumber()) {
    if (!doubles) {
      out += n->text;
    } else {
      const double d = std::strtod(n->text.c_str(), nullptr);
      out += (d == 0 && std::signbit(d)) ? "-0" : jsNumberString(d);
    }
  } else if (const std::string* s = v.AsString()) {
    base::AppendJSONString(out, *s, true);
  } else if (const lc::List* l = v.AsList()) {
    out += '[';
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ',';
      writeStandard(out, (*l)[i], doubles);
    }
    out += ']';
  } else if (const lc::Object* o = v.AsObject()) {
    out += '{';
    bool first = true;
    for (const auto& [k, m] : *o) {
      if (!first) out += ',';
      first = false;
      base::AppendJSONString(out, k, true);
      out += ':';
      writeStandard(out, m, doubles);
    }
    out += '}';
  } else if (const lc::Ordered* o = v.AsOrdered()) {
    out += '{';
    for (std::size_t i = 0; i < o->size(); ++i) {
      if (i) out += ',';
      base::AppendJSONString(out, (*o)[i].Key, true);
      out += ':';
      writeStandard(out, (*o)[i].Val, doubles);
    }
    out += '}';
  }
}

}  // namespace

std::string standardJSON(const lc::Any& v, bool numbers_as_doubles) {
  std::string out;
  writeStandard(out, v, numbers_as_doubles);
  return out;
}

std::vector<lineKVField> lineKVExtract::normalizedFields() const {
  std::vector<lineKVField> out;
  auto key = [this](const std::string& k) { return PreserveKeyCase ? k : base::ToLower(k); };
  if (!Fields.empty()) {
    for (lineKVField f : Fields) {
      if (f.OutputKey.empty()) f.OutputKey = key(f.Key);
      out.push_back(std::move(f));
    }
    return out;
  }
  for (const std::string& k : Keys) out.push_back(lineKVField{.Key = k, .OutputKey = key(k)});
  return out;
}

base::Result<declarativeExtract> decodeExtract(const lc::Any& v, bool foldCase) {
  declarativeExtract e;
  std::optional<std::int64_t> group;
  lc::Decoder groupDec = [&group](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    std::int64_t g = 0;
    MOLVEK_RETURN_IF_ERROR(lc::decInt64(g)(v));
    group = g;
    return base::OkStatus();
  };
  lc::Decoder lineKV = [&e, foldCase](const lc::Any& v) -> base::Status {
    if (v.IsNull()) return base::OkStatus();
    lineKVExtract kv;
    MOLVEK_RETURN_IF_ERROR(decodeLineKV(v, kv, foldCase));
    e.LineKV = std::move(kv);
    return base::OkStatus();
  };
  MOLVEK_RETURN_IF_ERROR(lc::DecodeStruct(
      v, "struct DeclarativeExtract", true,
      {lc::Option("type", text(e.Type)), lc::Option("json_field", text(e.JSONField)),
       lc::Option("json_path", text(e.JSONPath)), lc::Option("regex", text(e.Regex)),
       lc::Option("regex_group", groupDec), lc::Option("regex_group_name", text(e.RegexGroupName)),
       lc::Option("line_kv", lineKV), lc::Option("strip_markdown", lc::decOptBool(e.StripMarkdown)),
       lc::Option("first_nonempty_line", lc::decOptBool(e.FirstNonemptyLine)),
       lc::Option("strip_prefix", lc::OptString(e.StripPrefix)), lc::Option("max_chars", u64(e.MaxChars)),
       lc::Option("default", text(e.Default)), lc::Option("allow_raw_fallback", flag(e.AllowRawFallback)),
       lc::Option("as_json", flag(e.AsJSON))},
      false, foldCase));
  e.RegexGroup = group;
  return e;
}

base::Result<std::string> declarativeExtract::effectiveType() const {
  const std::string t = base::ToLower(base::TrimSpace(Type));
  if (t.empty()) {
    std::vector<std::string> found;
    if (!JSONField.empty()) found.push_back("json_field");
    if (!JSONPath.empty()) found.push_back("json_path");
    if (!Regex.empty()) found.push_back("regex");
    if (LineKV) found.push_back("line_kv");
    if (found.empty()) return std::string("text");
    if (found.size() == 1) return found.front();
    return base::Unexpected(base::Sprintf(
        "output.extract specifies multiple extractors (%s); set output.extract.type or use one extractor",
        base::JoinStrings(found, ", ")));
  }
  for (std::string_view known : {"json", "text", "regex", "line_kv", "json_path", "json_field"}) {
    if (t == known) return t;
  }
  return base::Unexpected(base::Sprintf("unsupported output.extract.type %q", Type));
}

base::Status declarativeExtract::validate() {
  MOLVEK_ASSIGN_OR_RETURN(std::string type, effectiveType());
  if (MaxChars > kMaxChars) return base::Unexpected(base::Sprintf("output.extract.max_chars must be <= %d", kMaxChars));
  if (StripPrefix && StripPrefix->size() > 64) return base::Unexpected("output.extract.strip_prefix must be <= 64 bytes");
  if (type == "regex") {
    if (Regex.empty() || Regex.size() > 1024) {
      return base::Unexpected(base::Sprintf("output.extract.regex must be 1..%d characters", 1024));
    }
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(Regex, opts);
    if (!re->ok()) return base::Unexpected("invalid output.extract.regex: " + re->error());
    const int groups = re->NumberOfCapturingGroups();
    if (RegexGroup && (*RegexGroup < 0 || *RegexGroup > groups)) {
      return base::Unexpected(
          base::Sprintf("output.extract.regex_group %d out of range [0..%d]", *RegexGroup, groups));
    }
    if (!RegexGroupName.empty() && !re->NamedCapturingGroups().contains(RegexGroupName)) {
      return base::Unexpected(base::Sprintf("output.extract.regex_group_name %q not found in regex", RegexGroupName));
    }
    compiledRe = std::move(re);
  } else if (type == "line_kv") {
    if (!LineKV) return base::Unexpected("output.extract.line_kv is required when type is line_kv");
    const std::vector<lineKVField> fields = LineKV->normalizedFields();
    if (fields.empty()) return base::Unexpected("output.extract.line_kv requires at least one key or field");
    if (fields.size() > 32) return base::Unexpected("output.extract.line_kv supports at most 32 fields");
    for (const lineKVField& f : fields) {
      if (base::TrimSpace(f.Key).empty() || f.Key.size() > 64) {
        return base::Unexpected("output.extract.line_kv key must be 1..64 characters");
      }
      if (f.MaxChars > kMaxChars) {
        return base::Unexpected(
            base::Sprintf("output.extract.line_kv field %q max_chars exceeds %d", f.Key, kMaxChars));
      }
    }
  } else if (type == "json_path") {
    base::Result<std::vector<jsonPathSegment>> steps = parseJSONPath(JSONPath);
    if (!steps) return base::Unexpected("invalid output.extract.json_path: " + steps.error().Message());
    pathSegments = std::move(*steps);
  } else if (type == "json_field") {
    if (base::TrimSpace(JSONField).empty() || JSONField.size() > 64) {
      return base::Unexpected("output.extract.json_field must be 1..64 characters");
    }
  }
  return base::OkStatus();
}

std::optional<std::pair<lc::Any, std::string>> decodeStrictJSON(std::string_view text) {
  if (!base::CompactJSON(text)) return std::nullopt;
  base::Result<lc::Any> v = lc::Parse(text);
  if (!v) return std::nullopt;
  std::string enc = standardJSON(*v);
  return std::pair{std::move(*v), std::move(enc)};
}

std::optional<std::pair<lc::Any, std::string>> findAndParseJSON(std::string_view raw) {
  const std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  if (auto strict = decodeStrictJSON(text)) return strict;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    if (base::Result<lc::Any> v = lc::Parse(text.substr(i))) {
      std::string enc = standardJSON(*v);
      return std::pair{std::move(*v), std::move(enc)};
    }
  }
  return std::nullopt;
}

extractResult formatExtractedJSONValue(const lc::Any& v) {
  if (const std::string* s = v.AsString()) return {*s, std::nullopt, true};
  if (const lc::Number* n = v.AsNumber()) return {n->text, n->text, true};
  if (const bool* b = v.AsBool()) return {*b ? "true" : "false", *b ? "true" : "false", true};
  std::string enc = standardJSON(v);
  return {enc, enc, true};
}

extractResult extractJSONBlock(std::string_view text) {
  auto found = findAndParseJSON(text);
  if (!found) return {};
  return {found->second, found->second, true};
}

extractResult extractJSONField(std::string_view text, std::string_view field) {
  if (auto found = findAndParseJSON(text); found && found->first.AsObject()) {
    const lc::Any* m = found->first.AsObject()->Find(field);
    if (m == nullptr || m->IsNull()) return {};
    return formatExtractedJSONValue(*m);
  }
  if (std::optional<std::string> s = jsonStringField(text, field)) return {*s, std::nullopt, true};
  return {};
}

extractResult extractJSONPath(std::string_view text, const std::vector<jsonPathSegment>& path) {
  if (path.empty()) return {};
  auto found = findAndParseJSON(text);
  if (!found) return {};
  const lc::Any* cur = &found->first;
  for (const jsonPathSegment& s : path) {
    if (s.isIndex) {
      const lc::List* l = cur->AsList();
      if (l == nullptr || s.index >= l->size()) return {};
      cur = &(*l)[s.index];
    } else {
      const lc::Object* o = cur->AsObject();
      cur = o ? o->Find(s.key) : nullptr;
      if (cur == nullptr) return {};
    }
  }
  if (cur->IsNull()) return {};
  return formatExtractedJSONValue(*cur);
}

extractResult extractRegex(std::string_view text, const declarativeExtract& e) {
  std::shared_ptr<const RE2> re = e.compiledRe;
  if (!re) {
    RE2::Options opts;
    opts.set_log_errors(false);
    re = std::make_shared<const RE2>(e.Regex, opts);
    if (!re->ok()) return {};
  }
  const int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m.data(),
                 static_cast<int>(m.size()))) {
    return {};
  }
  extractResult r;
  const std::map<int, std::string>& names = re->CapturingGroupNames();
  if (!names.empty()) {
    lc::Object named;
    for (const auto& [index, name] : names) named.Set(name, lc::Any(std::string(m[index].data() ? m[index].data() : "", m[index].size())));
    r.parsed = standardJSON(lc::Any(std::move(named)));
  }
  int pick = groups > 0 ? 1 : 0;
  if (!e.RegexGroupName.empty()) {
    auto it = re->NamedCapturingGroups().find(e.RegexGroupName);
    if (it == re->NamedCapturingGroups().end()) return r;
    pick = it->second;
  } else if (e.RegexGroup) {
    if (*e.RegexGroup < 0 || *e.RegexGroup > groups) return r;
    pick = static_cast<int>(*e.RegexGroup);
  }
  r.value = std::string(m[pick].data() ? m[pick].data() : "", m[pick].size());
  r.found = true;
  return r;
}

extractResult extractLineKV(std::string_view text, const lineKVExtract& kv) {
  const std::vector<lineKVField> fields = kv.normalizedFields();
  if (fields.empty()) return {};
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::map<std::string, std::string> stored;
  bool matched = false;
  std::string_view rest = lf;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    for (const lineKVField& f : fields) {
      if (std::optional<std::string> v = extractDeclarativeLineField(line, f.Key, kv.CaseSensitive)) {
        stored[f.OutputKey] = std::move(*v);
        matched = true;
        break;
      }
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  if (!matched && !kv.FallbackToFullTextTo.empty()) {
    std::string whole = base::JoinStrings(base::Fields(lf), " ");
    if (!whole.empty()) {
      stored[kv.FallbackToFullTextTo] = std::move(whole);
      matched = true;
    }
  }
  lc::Ordered pairs;
  for (const lineKVField& f : fields) {
    std::string v(base::TrimSpace(stored[f.OutputKey]));
    if (f.StripMarkdown.value_or(false)) {
      std::string_view s = v;
      while (!s.empty() && (s.front() == '#' || s.front() == '*' || s.front() == '-')) s.remove_prefix(1);
      v = std::string(base::TrimSpace(s));
    }
    if (!v.empty() && matchesNoneValue(v, f.NoneValues)) v.clear();
    if (v.empty()) v = f.Default;
    if (f.MaxChars != 0) v = truncateChars(v, f.MaxChars);
    stored[f.OutputKey] = v;
    pairs.push_back(lc::KV{f.OutputKey, lc::Any(v)});
  }
  extractResult r;
  if (matched) {
    r.parsed = lc::ToString(lc::Any(std::move(pairs)));
  }
  const std::string& primary = kv.PrimaryKey.empty() ? fields.front().OutputKey : kv.PrimaryKey;
  r.value = stored[primary];
  if (r.value.empty()) {
    for (const lineKVField& f : fields) {
      if (!stored[f.OutputKey].empty()) {
        r.value = stored[f.OutputKey];
        break;
      }
    }
  }
  r.found = matched;
  return r;
}

std::string extractDefaultText(const modelAction& action) {
  if (!action.Output.Extract) return "";
  base::Result<declarativeExtract> e = decodeExtract(*action.Output.Extract, action.isInline);
  return e ? e->Default : "";
}

extractResult runDeclarativeExtract(const modelAction& action, std::string_view answer) {
  if (!action.Output.Extract) return {cleanOutput(action, answer), std::nullopt, true};
  base::Result<declarativeExtract> e = decodeExtract(*action.Output.Extract, action.isInline);
  if (!e) return {};
  (void)e->validate();
  return runDeclarativeExtract(action, *e, answer);
}

extractResult runDeclarativeExtract(const modelAction& action, const declarativeExtract& e, std::string_view answer) {
  const modelOutput& o = action.Output;
  const bool stripMd = e.StripMarkdown.value_or(o.StripMarkdown);
  const bool firstLine = e.FirstNonemptyLine.value_or(o.FirstNonemptyLine);
  const std::string prefix = e.StripPrefix.value_or(o.StripPrefix);
  const std::uint64_t max = e.MaxChars != 0 ? e.MaxChars : o.MaxChars;
  std::string cleaned(base::TrimSpace(answer));
  if (stripMd) cleaned = stripMarkdownFences(cleaned);
  base::Result<std::string> type = e.effectiveType();
  if (!type) return {};
  extractResult x;
  if (*type == "text") {
    x = {cleaned, std::nullopt, !cleaned.empty()};
  } else if (*type == "json") {
    x = extractJSONBlock(cleaned);
  } else if (*type == "json_field") {
    x = extractJSONField(cleaned, e.JSONField);
  } else if (*type == "json_path") {
    if (e.pathSegments) {
      x = extractJSONPath(cleaned, *e.pathSegments);
    } else if (auto steps = parseJSONPath(e.JSONPath)) {
      x = extractJSONPath(cleaned, *steps);
    }
  } else if (*type == "regex") {
    x = extractRegex(cleaned, e);
  } else if (*type == "line_kv" && e.LineKV) {
    x = extractLineKV(cleaned, *e.LineKV);
  }
  if (!x.found) {
    if (!e.AllowRawFallback || cleaned.empty()) return {"", x.parsed, false};
    x.value = cleaned;
  }
  std::string value =
      applyPostTransforms(x.value, firstLine, prefix, stripMd && *type != "json" && *type != "line_kv", max);
  if (e.AsJSON && !x.parsed && !value.empty()) x.parsed = standardJSON(lc::Any(value));
  const bool found = !value.empty();
  return {std::move(value), std::move(x.parsed), found};
}

}  // namespace molvek::hooks
