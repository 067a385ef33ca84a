#include "internal/prompt/codec.h"

#include <memory>

#include "internal/base/format.h"
#include "internal/legacycodec/describe.h"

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
