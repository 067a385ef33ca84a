// The primitives under the launcher, called around it.
#include "internal/base/process.h"

bool plantedBaseSpawn(const molvek::base::SpawnOptions& o) {
  auto p = molvek::base::Spawn(o);
  auto r = molvek::base::RunCommand(molvek::base::Background(), o, 1);
  return p.has_value() && r.has_value();
}
