/*
 * Holds the generated manifest against the command list it comes from. The tests cover the
 * permission map, the spelling of the names, the derived identifiers and the order of the default
 * set. Counts and lengths are written as plain numbers on purpose of comparison, so adding or
 * removing a command means changing them here too.
 */
#include "app/context/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace permissions_test {

using app_context::agents_commands;
using app_context::agents_manifest;

// Walks the map once, sorting the commands found into allowed and denied, then compares both with
// the full set of names. Together with the size check this rules out missing and surplus entries.
TEST(AgentsManifest, HoldsAnAllowAndADenyPermissionForEachCommandAndNothingElse) {
  const auto commands = agents_commands();
  ASSERT_EQ(commands.size(), 196u);
  // A set drops repeats, so a smaller size than the list's reveals a duplicate.
  const std::set<std::string> names(commands.begin(), commands.end());
  EXPECT_EQ(names.size(), 196u) << "a command is listed twice";

  const auto manifest = agents_manifest();
  // Two permissions for each of 196 commands make 392.
  ASSERT_EQ(manifest.permissions.size(), 392u);
  std::set<std::string> allowed, denied;
  std::size_t index = 0;
  for (const auto& [key, permission] : manifest.permissions) {
    EXPECT_EQ(key, permission.identifier);
    // Ordered by bytes: every allow- entry before every deny- entry.
    const bool allow = key.starts_with("allow-");
    // Positions 0 to 195 must be allow entries and 196 to 391 deny entries.
    EXPECT_EQ(allow, index < 196) << key;
    EXPECT_TRUE(allow || key.starts_with("deny-")) << key;
    // Picks the list that fits the kind, so the same checks serve both: one command in its own
    // list, none in the other.
    const auto& own = allow ? permission.allow : permission.deny;
    const auto& other = allow ? permission.deny : permission.allow;
    // Must stop the test on failure, because front() on an empty list is undefined.
    ASSERT_EQ(own.size(), 1u) << key;
    EXPECT_TRUE(other.empty()) << key;
    (allow ? allowed : denied).insert(own.front());
    EXPECT_EQ(key, allow ? app_context::allow_identifier(own.front()) : app_context::deny_identifier(own.front()));
    ++index;
  }
  EXPECT_EQ(allowed, names);
  EXPECT_EQ(denied, names);
  EXPECT_TRUE(manifest.sets.empty());
  EXPECT_FALSE(manifest.has_global_scope_schema);
}

TEST(AgentsManifest, CommandNamesAreShortLowerCaseWords) {
  // The shortest length starts above any name's length and the longest at zero, so the first
  // command replaces both.
  std::size_t shortest = 100, longest = 0;
  for (std::string_view command : agents_commands()) {
    // Digits, capitals and dashes all fail here. A dash matters most, since it could make two
    // commands share an identifier.
    EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << command;
    shortest = std::min(shortest, command.size());
    longest = std::max(longest, command.size());
  }
  EXPECT_EQ(shortest, 7u);   // gui_mcp
  EXPECT_EQ(longest, 35u);   // project_set_default_browser_profile
}

TEST(AgentsManifest, IdentifiersReplaceEveryUnderscore) {
  struct Case {
    std::string_view command, allow, deny;
  };
  const Case cases[] = {
      {"gui_mcp", "allow-gui-mcp", "deny-gui-mcp"},
      {"project_set_default_browser_profile", "allow-project-set-default-browser-profile",
       "deny-project-set-default-browser-profile"},
      {"gui_allow_media", "allow-gui-allow-media", "deny-gui-allow-media"},
      {"path_is_git_repo", "allow-path-is-git-repo", "deny-path-is-git-repo"},
      {"agent_add", "allow-agent-add", "deny-agent-add"},
  };
  const auto manifest = agents_manifest();
  for (const Case& c : cases) {
    EXPECT_EQ(app_context::allow_identifier(c.command), c.allow);
    EXPECT_EQ(app_context::deny_identifier(c.command), c.deny);
    // The map's transparent comparison lets a string view be looked up without building a string.
    auto allow = manifest.permissions.find(c.allow);
    auto deny = manifest.permissions.find(c.deny);
    ASSERT_NE(allow, manifest.permissions.end()) << c.allow;
    ASSERT_NE(deny, manifest.permissions.end()) << c.deny;
    EXPECT_EQ(allow->second.allow, std::vector<std::string>{std::string(c.command)});
    EXPECT_TRUE(allow->second.deny.empty());
    EXPECT_EQ(deny->second.deny, std::vector<std::string>{std::string(c.command)});
    EXPECT_TRUE(deny->second.allow.empty());
  }
  // The prefixes are 6 and 5 characters long and a replacement keeps the length, so 7 becomes 13
  // or 12, and 35 becomes 41.
  EXPECT_EQ(app_context::allow_identifier("gui_mcp").size(), 13u);
  EXPECT_EQ(app_context::deny_identifier("gui_mcp").size(), 12u);
  EXPECT_EQ(app_context::allow_identifier("project_set_default_browser_profile").size(), 41u);
}

// Compares position by position with the command list, so a swapped pair fails even though the
// contents agree.
TEST(AgentsManifest, DefaultSetListsEveryAllowPermissionOnceInCommandOrder) {
  const auto manifest = agents_manifest();
  ASSERT_TRUE(manifest.default_set);
  const auto& defaults = *manifest.default_set;
  EXPECT_EQ(defaults.identifier, "default");
  EXPECT_EQ(defaults.description, "");
  // Ends the test on a wrong size, which keeps the indexing below within the list.
  ASSERT_EQ(defaults.permissions.size(), 196u);
  EXPECT_EQ(defaults.permissions.front(), "allow-workspace-load");
  EXPECT_EQ(defaults.permissions.back(), "allow-firstrun-log");
  const auto commands = agents_commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(defaults.permissions[i], app_context::allow_identifier(commands[i]));
  }
  const std::set<std::string> unique(defaults.permissions.begin(), defaults.permissions.end());
  EXPECT_EQ(unique.size(), defaults.permissions.size());
  // Only the leading word tells the kind: allow-gui-allow-media is in, deny-gui-allow-media is not.
  EXPECT_TRUE(unique.contains("allow-gui-allow-media"));
  EXPECT_FALSE(unique.contains("deny-gui-allow-media"));
  for (const std::string& id : defaults.permissions) EXPECT_TRUE(id.starts_with("allow-")) << id;
}

}  // namespace permissions_test
