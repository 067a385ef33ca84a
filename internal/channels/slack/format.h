// Slack's side of message text: the agent's Markdown turned into Slack mrkdwn before it is
// posted, and the channel policy that decides whether a channel message may reach the bot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace molvek::channels::slack {

// One of "open", "mention", "allowlist", "blacklist", "admin_only", "disabled".
using GroupPolicy = std::string;
inline constexpr std::string_view kGroupPolicyOpen = "open";
inline constexpr std::string_view kGroupPolicyMention = "mention";
inline constexpr std::string_view kGroupPolicyAllowlist = "allowlist";
inline constexpr std::string_view kGroupPolicyBlacklist = "blacklist";
inline constexpr std::string_view kGroupPolicyAdminOnly = "admin_only";
inline constexpr std::string_view kGroupPolicyDisabled = "disabled";

// Code (fenced blocks and inline spans) stays untouched; headings become bold lines, links and
// images Slack links, double-marker bold and strike-through Slack's single markers.
std::string MarkdownToMrkdwn(std::string_view markdown);

// The trimmed, lower-cased policy word when it is a known one, "mention" otherwise.
GroupPolicy NormalizeGroupPolicy(std::string_view raw);

// An empty list allows every channel; otherwise the trimmed id must stand in it.
bool AllowChannel(std::string_view channel_id, const std::vector<std::string>& allowed_channels);

// A blocked sender is refused under every policy, admins included.
bool AllowGroupMessage(std::string_view policy, std::string_view sender_user_id,
                       const std::vector<std::string>& allowed_users,
                       const std::vector<std::string>& blocked_users,
                       const std::vector<std::string>& admins);

}  // namespace molvek::channels::slack
