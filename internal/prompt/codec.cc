#include "internal/prompt/codec.h"

#include <limits>
#include <memory>

#include "internal/base/format.h"
#include "internal/legacycodec/describe.h"
#include "internal/legacycodec/number.h"

namespace molvek::prompt {
namespace {

std::string pluralElements(std::size_t n) {
  if (n == 1) return "1 element";
  return std::to_string(n) + " elements";
}

}  // namespace

Field required(std::string name, Decoder dec) { return Field{std::move(name), false, false, std::move(dec)}; }

Field option(std::string name, Decoder dec) { return Field{std::move(name), true, false, std::move(dec)}; }

Field withDefault(std::string name, Decoder dec) { return Field{std::move(name), true, true, std::move(dec)}; }

Decoder decOptBool(std::optional<bool>& target) {
  return [&target](const Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    const bool* b = v.AsBool();
    if (b == nullptr) return std::unexpected(legacycodec::TypeErr(v, "a boolean"));
    target = *b;
    return base::OkStatus();
  };
}

Decoder decInt64(std::int64_t& target) {
  return [&target](const Any& v) -> base::Status {
    const legacycodec::Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(legacycodec::TypeErr(v, "i64"));
    const legacycodec::NumberClass c = legacycodec::ClassifyNumber(n->text);
    switch (c.kind) {
      case legacycodec::NumKind::kSigned:
        target = c.i;
        return base::OkStatus();
      case legacycodec::NumKind::kUnsigned:
        if (c.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(base::Errorf("invalid value: integer `%d`, expected i64", c.u));
        }
        target = static_cast<std::int64_t>(c.u);
        return base::OkStatus();
      case legacycodec::NumKind::kFloat:
        break;
    }
    return std::unexpected(legacycodec::TypeErr(v, "i64"));
  };
}

Decoder decOptFloat(std::optional<double>& target) {
  return [&target](const Any& v) -> base::Status {
    if (v.IsNull()) {
      target.reset();
      return base::OkStatus();
    }
    const legacycodec::Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(legacycodec::TypeErr(v, "f64"));
    const legacycodec::NumberClass c = legacycodec::ClassifyNumber(n->text);
    switch (c.kind) {
      case legacycodec::NumKind::kUnsigned: target = static_cast<double>(c.u); break;
      case legacycodec::NumKind::kSigned: target = static_cast<double>(c.i); break;
      case legacycodec::NumKind::kFloat: target = c.f; break;
    }
    return base::OkStatus();
  };
}

Decoder decAny(Any& target) {
  return [&target](const Any& v) -> base::Status {
    target = v;
    return base::OkStatus();
  };
}

Decoder decPresent(presentValue& target) {
  return [&target](const Any& v) -> base::Status {
    target.Set = true;
    target.Value = v;
    return base::OkStatus();
  };
}

base::Status decodeStruct(const Any& v, std::string_view kind, bool deny, bool allow_seq,
                          const std::vector<Field>& fields) {
  const legacycodec::List* list = v.AsList();
  if (list == nullptr) return legacycodec::DecodeStruct(v, kind, deny, fields);
  if (!allow_seq) return std::unexpected(legacycodec::TypeErr(v, kind));
  if (list->size() <= fields.size()) return legacycodec::DecodeStruct(v, kind, deny, fields);
  // Longer than the record: every field has its element, so an error after all of them
  // decoded is the length check's own, and it becomes the typed error.
  std::size_t decoded = 0;
  std::vector<Field> counted;
  counted.reserve(fields.size());
  for (const Field& f : fields) {
    counted.push_back(Field{f.Name, f.Optional, f.Default, [&decoded, &f](const Any& e) -> base::Status {
                              MOLVEK_RETURN_IF_ERROR(f.Dec(e));
                              ++decoded;
                              return base::OkStatus();
                            }});
  }
  base::Status st = legacycodec::DecodeStruct(v, kind, deny, counted);
  if (st || decoded < fields.size()) return st;
  auto detail = std::make_shared<seqExtraError>();
  detail->total = list->size();
  detail->consumed = fields.size();
  return std::unexpected(st.error().WithDetail(std::move(detail)));
}

base::Error asBuffered(const base::Error& err) {
  const seqExtraError* extra = base::As<seqExtraError>(err);
  if (extra == nullptr) return err;
  return base::Errorf("invalid length %d, expected %s in sequence", extra->total, pluralElements(extra->consumed));
}

base::Status decodeAdjacent(const Any& v, std::string_view enum_name, std::string_view tag_key,
                            std::string_view content_key, const std::vector<std::string_view>& variants,
                            const ContentDecoder& content) {
  if (const legacycodec::Object* o = v.AsObject()) {
    std::optional<std::size_t> variant;
    const Any* met = nullptr;
    // Members are held in byte order of their keys.
    for (const auto& [key, val] : *o) {
      if (key == tag_key) {
        MOLVEK_ASSIGN_OR_RETURN(std::size_t i, legacycodec::DecodeVariant(val, variants));
        variant = i;
        if (met != nullptr) {
          if (base::Status st = content(i, *met, false); !st) return std::unexpected(asBuffered(st.error()));
        }
      } else if (key == content_key) {
        if (variant) {
          if (base::Status st = content(*variant, val, false); !st) return std::unexpected(asBuffered(st.error()));
        }
        met = &val;
      }
    }
    if (!variant) return std::unexpected(base::Errorf("missing field `%s`", tag_key));
    if (met == nullptr) return std::unexpected(base::Errorf("missing field `%s`", content_key));
    return base::OkStatus();
  }
  if (const legacycodec::List* list = v.AsList()) {
    if (list->empty()) {
      return std::unexpected(base::Errorf("invalid length 0, expected adjacently tagged enum %s", enum_name));
    }
    MOLVEK_ASSIGN_OR_RETURN(std::size_t i, legacycodec::DecodeVariant((*list)[0], variants));
    if (list->size() == 1) {
      return std::unexpected(base::Errorf("invalid length 1, expected adjacently tagged enum %s", enum_name));
    }
    MOLVEK_RETURN_IF_ERROR(content(i, (*list)[1], true));
    if (list->size() > 2) {
      return std::unexpected(base::Errorf("invalid length %d, expected fewer elements in array", list->size()));
    }
    return base::OkStatus();
  }
  return std::unexpected(legacycodec::TypeErr(v, "adjacently tagged enum " + std::string(enum_name)));
}

}  // namespace molvek::prompt
