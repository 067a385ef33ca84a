// The field-table macro of the bot package's JSON records (see json_record.h).
#pragma once

#include "internal/base/json_record.h"

#define MOLVEK_BOT_FIELDS(Type, ...)                              \
  template <>                                                     \
  struct molvek::base::JsonFields<molvek::bot::Type> {            \
    using T = molvek::bot::Type;                                  \
    static constexpr std::string_view kName = #Type;              \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };
