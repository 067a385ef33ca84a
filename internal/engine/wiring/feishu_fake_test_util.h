// The Feishu platform fake of the Feishu adapter's tests, for tests elsewhere: its script
// lives in that package's testdata.
#pragma once

#pragma push_macro("MOLVEK_TESTDATA_DIR")
#undef MOLVEK_TESTDATA_DIR
#define MOLVEK_TESTDATA_DIR MOLVEK_SOURCE_DIR "/internal/channels/feishu/testdata"
#include "internal/channels/feishu/fake_platform_test_util.h"
#pragma pop_macro("MOLVEK_TESTDATA_DIR")
