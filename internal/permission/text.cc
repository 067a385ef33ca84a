/*
 * Returns valid UTF-8 unchanged, otherwise a view into the caller's storage, which must outlive
 * it.
 */
#include "internal/permission/text.h"

#include "internal/base/utf8.h"

namespace molvek::permission {

std::string_view RepairUTF8(std::string_view s, std::string& storage) {
  if (base::ValidUTF8(s)) return s;
  storage = base::ReplaceInvalidUTF8(s);
  return storage;
}

}  // namespace molvek::permission
