// config.toml to and from the configuration record.
//
//   MOLVEK_ASSIGN_OR_RETURN(AppConfig cfg, DecodeAppConfigTOML(bytes));   // ErrTOMLParse()
//   MOLVEK_ASSIGN_OR_RETURN(std::string text, EncodeAppConfigTOML(cfg));
//
// Decoding reads the document, turns the tree into JSON and reads the record from it with
// the record's own JSON rules, so the file's keys are exactly the JSON form's keys. Encoding
// writes a fixed layout (no comments, fixed key order, maps sorted), so saving the same
// record twice gives the same bytes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/app_config.h"
#include "internal/config/toml.h"

namespace molvek::config {

// The record in the file, or an error wrapping ErrTOMLParse() for any failure (bad UTF-8,
// syntax, structure, a record that refuses the file's JSON form) that says where and why.
Result<AppConfig> DecodeAppConfigTOML(std::string_view bytes);

// The text of config.toml for the record; an absent record gives "". Fails with
// ErrTOMLUnitValue() for a null in channel or hook settings, with the JSON reader's error for
// channel settings that are not JSON, and with the formatting errors of formatTOMLValue.
Result<std::string> EncodeAppConfigTOML(const AppConfig* cfg);
inline Result<std::string> EncodeAppConfigTOML(const AppConfig& cfg) { return EncodeAppConfigTOML(&cfg); }

// The channel settings as one table of trees, by channel name, blank settings left out.
Result<TomlTable> parseChannelsForTOML(const ChannelsConfig& channels);

// Appends the table at path, its scalars under one header, then its sub-tables; a table of
// sub-tables only gets no header, an empty table gets a header alone. `section` tells whether
// anything was written yet (an empty line goes before every header after the first).
Status writeDynamicTable(std::string& out, bool& section, std::span<const std::string> path, const TomlTable& t);

}  // namespace molvek::config
