/*
 * Decides whether the session a finding came from can be trusted, and hands that decision to the
 * findings store as a callback. The store is built with resolvers for workspaces and source trust
 * and a hook for tainted findings, then installed globally for the tools. The trust check reads
 * the session's conversation records first and the bot's index second, and the hook writes one of
 * the marks that this check reads.
 */
#include "internal/engine/wiring/findings_wiring.h"

#include <boost/json.hpp>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/findings/tools.h"

namespace molvek::engine {
namespace {

std::string Text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

}  // namespace

std::vector<std::string> uniqueDirs(const std::vector<std::string_view>& dirs) {
  std::vector<std::string> out;
  for (std::string_view d : dirs) {
    std::string dir(base::TrimSpace(d));
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(std::move(dir));
  }
  return out;
}

bool findingSourceUntrusted(const session::Manager* sessions, const FindingBotLookups& bots,
                            const base::Context& ctx, std::string_view sessions_dir, std::string_view bot_id_in,
                            std::string_view session_in) {
  const std::string session(base::TrimSpace(session_in));
  // A note without a source session has nothing to vouch for it.
  if (session.empty()) return true;
  const std::string bot_id(base::TrimSpace(bot_id_in));
  bool known = false;
  if (sessions != nullptr) {
    // Both folders are read, and an outside mark in either decides. When sessions_dir is blank,
    // the two names collapse into one lookup.
    for (const std::string& dir : uniqueDirs({sessions_dir, ""})) {
      auto conv = sessions->LookupSessionConversation(dir, session);
      // An unreadable or empty record proves nothing, so it does not make the session known.
      if (!conv || conv->empty()) continue;
      if (Text(*conv, "session_kind") == "channel" || Text(*conv, "origin_trust") == "untrusted_external" ||
          Text(*conv, "finding_source_trust") == "untrusted_external") {
        return true;
      }
      known = true;
    }
  }
  // The index is asked even when a record was found, since it may list as a channel a session
  // whose record carries no such mark.
  if (!bot_id.empty() && bots.SessionKind) {
    if (auto kind = bots.SessionKind(ctx, bot_id, session)) {
      if (*kind == "channel") return true;
      known = true;
      if (*kind == "main") return false;
    }
  }
  return !known;
}

void onFindingTainted(const session::Manager* sessions, const findings::Entry& entry) {
  const std::string id(base::TrimSpace(entry.FindingSessionID));
  if (sessions == nullptr || id.empty()) return;
  auto conv = sessions->LookupSessionConversation("", id);
  // The ID may name a session that has since become another kind; marking that one would taint an
  // unrelated conversation.
  if (!conv || Text(*conv, "session_kind") != "finding") return;
  boost::json::object patch;
  patch["finding_source_trust"] = "untrusted_external";
  (void)sessions->PatchSessionConversation("", id, patch);
}

std::shared_ptr<findings::Store> newFindingsStore(const std::string& data_dir,
                                                  std::shared_ptr<session::Manager> sessions,
                                                  FindingBotLookups bots,
                                                  std::function<std::string()> default_workspace) {
  std::vector<findings::StoreOption> options;
  if (bots.Workspaces) options.push_back(findings::WithBotWorkspaceResolver(bots.Workspaces));
  options.push_back(findings::WithDefaultWorkspaceRoot(std::move(default_workspace)));
  // The callbacks live as long as the store, so a weak pointer keeps them from holding the session
  // manager alive. Once it is gone, lock gives null: trust then rests on the bot's index, and
  // tainting does nothing.
  std::weak_ptr<session::Manager> weak = sessions;
  options.push_back(findings::WithSourceTrustResolver(
      [weak, bots](const base::Context& ctx, std::string_view bot_id, std::string_view session_id) {
        auto s = weak.lock();
        return findingSourceUntrusted(s.get(), bots, ctx, "", bot_id, session_id);
      }));
  options.push_back(findings::WithOnTainted([weak](const findings::Entry& e) {
    auto s = weak.lock();
    onFindingTainted(s.get(), e);
  }));
  auto store = findings::NewStore(data_dir, options);
  findings::SetGlobalFindingsStore(store);
  return store;
}

}  // namespace molvek::engine
