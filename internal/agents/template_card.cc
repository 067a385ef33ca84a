/*
 * Turns a parsed template spec and its metadata document into a card, passing translatable texts
 * through the caller's message function as a key with a fallback. The spec is an output too: its
 * default name and delegation description are overwritten with the resolved texts, and the card's
 * responsibility is taken from the latter. Only schema version 3 adds the bot_card notes, read
 * straight from the document.
 */
#include "internal/agents/template_card.h"

#include <boost/json.hpp>

#include "internal/base/strings.h"

namespace molvek::agents {
namespace {

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string_view StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : "";
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!base::TrimSpace(t).empty()) return Trim(t);
  }
  return "";
}

}  // namespace

TemplateCard localizedTemplateCard(const boost::json::object& document, TemplateSpec& spec,
                                   const MessageFunc& message) {
  TemplateCard card;
  spec.Appearance.DefaultName = message(spec.Appearance.DefaultNameI18nKey, spec.Appearance.DefaultName);
  spec.Delegation.Description = message(spec.Delegation.DescriptionI18nKey, spec.Delegation.Description);
  card.Boundary = message(spec.CapabilityBoundary.TextI18nKey, spec.CapabilityBoundary.Text);
  card.Responsibility = spec.Delegation.Description;
  for (const auto& r : spec.SuggestedRoutines) {
    // The id stands in for a blank title, so the fallback still names the routine.
    card.Proactive.push_back(message(r.TitleI18nKey, firstNonEmpty({r.Title, r.ID})));
  }
  for (const auto& d : spec.Dependencies) {
    if (d.Kind == "connector" || d.Kind == "plugin") card.Connections.push_back(d.ID);
  }
  if (spec.SchemaVersion == 3) {
    static const boost::json::object kEmpty;
    // A shared empty object replaces an absent bot_card, sparing the lookups below a null check.
    const boost::json::object* notes = &kEmpty;
    if (auto it = document.find("bot_card"); it != document.end() && it->value().is_object()) {
      notes = &it->value().get_object();
    }
    // Trimmed after the lookup, so " Finds things " shows as "Finds things" and a blank text adds
    // no line.
    std::string findings = Trim(message(StringMember(*notes, "findings_i18n_key"), StringMember(*notes, "findings")));
    if (!findings.empty()) card.Proactive.push_back(std::move(findings));
    std::string connections =
        Trim(message(StringMember(*notes, "connections_i18n_key"), StringMember(*notes, "connections")));
    if (!connections.empty()) card.Connections.push_back(std::move(connections));
  }
  return card;
}

}  // namespace molvek::agents
