// The template specification of an agent package that serves as a bot template, read from
// its metadata document: versions 1 and 2 leniently, version 3 strictly (no workspace paths,
// no path-like tokens, no secret-named keys inside its blocks).
//
//   auto spec = ParseTemplateSpec(meta);   // a CodedError "path: detail" on failure
//   if (spec && spec->SchemaVersion == 3) ...
#pragma once

#include <boost/json/object.hpp>
#include <array>
#include <string_view>

#include "internal/base/error.h"
#include "internal/bot/templates.h"

namespace molvek::agents {

using TemplateSpec = bot::TemplateSpec;
using TemplateDependency = bot::TemplateDependency;
using TemplateToolPolicy = bot::TemplateToolPolicy;
using TemplateCapabilityBoundary = bot::TemplateCapabilityBoundary;
using TemplateAppearance = bot::TemplateAppearance;
using TemplateDelegation = bot::TemplateDelegation;
using TemplateRoutine = bot::TemplateRoutine;

inline constexpr std::array<std::string_view, 4> TemplateAvatarShapes = {"bean-note", "dogear", "rounded",
                                                                         "bookmark"};
inline constexpr std::array<std::string_view, 8> TemplateAvatarPalettes = {
    "butter", "mint", "sky", "peach", "lavender", "apricot", "slate", "charcoal-lime"};
inline constexpr std::array<std::string_view, 10> templateSecretKeys = {
    "secret",       "secrets",  "api_key",    "apikey",      "token",
    "access_token", "password", "credential", "credentials", "private_key"};

base::Result<TemplateSpec> ParseTemplateSpec(const boost::json::object& document);

// Whether a token reads as a local path: "/", "~", "./", "../" or a drive letter with a
// separator at its start.
bool looksLikeLocalPath(std::string_view value);
// A refused key (any letter case) anywhere inside value fails at its path.
base::Status rejectSecretKeys(std::string_view path, const boost::json::value& value);

}  // namespace molvek::agents
