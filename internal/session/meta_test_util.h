// JSON objects for the meta store's tests: built from text and written with sorted keys.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "internal/base/json_reader.h"
#include "internal/base/json_record.h"

namespace molvek::session::testing {

inline boost::json::object Obj(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

inline std::string Encode(const boost::json::object& o) {
  auto s = base::ToJSON(o, base::JsonWriteOptions{.sort_keys = true});
  return s ? *s : "<error>";
}

}  // namespace molvek::session::testing
