// Plugin settings: values normalised to 64-bit integers and floats, the effective settings of
// a plugin (schema defaults under stored values), and the check of a new value against the
// plugin's settings schema (a fixed subset of JSON Schema).
//
//   MOLVEK_ASSIGN_OR_RETURN(boost::json::value v, validateSettingAgainstSchema(schema, "level", raw));
//   state.Settings["level"] = v;   // stored exactly as normalised
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/base/error.h"
#include "internal/legacycodec/value.h"

namespace molvek::hooks {

// Null stays null; a number becomes an integer when written without '.', 'e' or 'E' and it
// fits, else a float ("strconv.ParseFloat: ..." when it does not convert).
base::Result<boost::json::value> normalizeJSONValueAllowNull(const legacycodec::Any& v);
// As above, but null is refused at every depth and numbers must be finite.
base::Result<boost::json::value> normalizeSettingValue(const legacycodec::Any& v);

// Defaults of the schema's properties, then every stored non-null value over them; empty when
// the schema is empty or not an object.
std::map<std::string, boost::json::value> effectiveSchemaSettings(
    const legacycodec::Any& schema, const std::map<std::string, boost::json::value>& stored);

// The normalised value, or the first failure of the check.
base::Result<boost::json::value> validateSettingAgainstSchema(const legacycodec::Any& schema, std::string_view name,
                                                              const legacycodec::Any& raw);
base::Status validateValueAgainstSchema(std::string_view path, const boost::json::value& value,
                                        const boost::json::object& schema);
base::Status validateSchemaType(std::string_view path, const boost::json::value& value,
                                const boost::json::value& type);
bool matchesJSONType(const boost::json::value& value, std::string_view type);
std::optional<double> asFloat(const boost::json::value& value);
bool jsonValuesEqual(const boost::json::value& a, const boost::json::value& b);

}  // namespace molvek::hooks
