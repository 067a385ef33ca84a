/*
 * Records that a key was seen by writing through a reference the returned decoder keeps, so the
 * target must outlive it.
 */
#include "internal/prompt/codec.h"

namespace molvek::prompt {

Decoder decPresent(presentValue& target) {
  return [&target](const Any& v) -> base::Status {
    target.Set = true;
    target.Value = v;
    return base::OkStatus();
  };
}

}  // namespace molvek::prompt
