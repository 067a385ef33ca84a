#include "internal/memory/learning_records.h"
namespace molvek::memory {}
