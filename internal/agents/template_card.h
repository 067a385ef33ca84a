// Template cards: the short localised summary of an agent made from a template (what it is
// responsible for, what it does on its own, what it connects to, where its boundary lies),
// from an installed package or straight from a store archive before anything is installed.
//
//   TemplateCard card = localizedTemplateCard(meta, spec, message);   // spec names localised
//   auto preview = PreviewStoreTemplateCard(zip_path, sha256_hex, "zh-CN");
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "internal/agents/template.h"
#include "internal/base/error.h"

namespace molvek::agents {

using TemplateCard = bot::TemplateCard;
// (message key, fallback text) -> the text to show.
using MessageFunc = std::function<std::string(std::string_view key, std::string_view fallback)>;

inline constexpr std::size_t kMaxCardFileBytes = 1048576;

TemplateCard localizedTemplateCard(const boost::json::object& document, TemplateSpec& spec,
                                   const MessageFunc& message);

// The card of the package inside a store zip archive, checked against its SHA-256 digest
// (an empty digest skips the check) and localised for language.
base::Result<TemplateCard> PreviewStoreTemplateCard(std::string_view archive_path, std::string_view expected_sha256,
                                                    std::string_view language);

}  // namespace molvek::agents
