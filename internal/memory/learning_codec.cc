/*
 * Takes the text that the header's templates encode and parses, re-sorts or hashes it, so the
 * dynamic value, sorted form and digest of a record all start from the same declared-order bytes.
 */
#include "internal/memory/learning_codec.h"

#include "internal/memory/js.h"

namespace molvek::memory {

namespace rs_detail {

bool keyed(std::string_view key) { return !key.empty() && key != "-"; }

std::string recordName(std::string_view type_name) {
  std::string name = "struct ";
  name += type_name;
  // 7 is the length of "struct ", so memoryCandidate becomes "struct MemoryCandidate"; the size
  // check covers an empty type name.
  const std::size_t first = 7;
  if (name.size() > first && name[first] >= 'a' && name[first] <= 'z') name[first] = static_cast<char>(name[first] - 32);
  return name;
}

}  // namespace rs_detail

base::Result<legacycodec::Any> rsValueOfText(std::string_view encoded) { return legacycodec::Parse(encoded); }

base::Result<std::string> rsSortedOfText(std::string_view encoded) {
  MOLVEK_ASSIGN_OR_RETURN(legacycodec::Any v, legacycodec::Parse(encoded));
  return legacycodec::ToString(v);
}

std::string rsDigestOfText(std::string_view encoded) { return sha256Hex(encoded); }

// The decoder holds target by reference, so target must outlive it.
legacycodec::Decoder rsFloat(double& target) {
  return [&target](const legacycodec::Any& v) -> base::Status {
    const legacycodec::Number* n = v.AsNumber();
    if (n == nullptr) return std::unexpected(legacycodec::TypeErr(v, "f64"));
    const legacycodec::NumberClass c = legacycodec::ClassifyNumber(n->text);
    switch (c.kind) {
      // Integers are accepted too: 5 reads as 5.0, and values above 2^53 may round.
      case legacycodec::NumKind::kUnsigned: target = static_cast<double>(c.u); break;
      case legacycodec::NumKind::kSigned: target = static_cast<double>(c.i); break;
      case legacycodec::NumKind::kFloat: target = legacycodec::ParseFloat(n->text); break;
    }
    return base::OkStatus();
  };
}

legacycodec::Decoder rsIgnore() {
  return [](const legacycodec::Any&) -> base::Status { return base::OkStatus(); };
}

}  // namespace molvek::memory
