/*
 * Pins down the contents of the built command table, the gate's decisions on it and the test for
 * local page URLs. The tests share one table, built from the same manifests function the
 * application code provides, and only read it, so their order does not matter. The totals are
 * exact numbers: admitting or dropping a command means changing them here too. The gate cases
 * cover names, windows and origins, and check the verdict, the number of grants and the error text
 * separately.
 */
#include "app/context/authority.hpp"

#include <gtest/gtest.h>

#include <set>

#include "app/context/permissions.hpp"

namespace authority_test {

using app_context::Authority;
using app_context::Origin;

// Built on first use and kept until the program ends. Returning the same object each time matters
// for the test that compares grant addresses.
const Authority& table() {
  static const Authority authority = Authority::build(app_context::plugin_manifests());
  return authority;
}

// The gate decides by the flag; the URL would count only for a grant with a remote pattern, and
// this table has none.
const Origin kLocal{true, "vantory://localhost/"};
const Origin kRemote{false, "https://example.com/"};

TEST(Authority, HoldsTheAdmittedCommandsWithOneLocalMainWindowGrantEach) {
  const auto& allowed = table().allowed();
  // 196 agents commands and 106 shell commands, each under its own key.
  EXPECT_EQ(allowed.size(), 302u);
  std::size_t grants = 0;
  for (const auto& [key, list] : allowed) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    EXPECT_FALSE(list.empty()) << key;
    grants += list.size();
    for (const auto& grant : list) {
      EXPECT_TRUE(grant.local) << key;
      EXPECT_FALSE(grant.remote_url) << key;
      // ASSERT, not EXPECT, because front() on the next line needs an element.
      ASSERT_EQ(grant.windows.size(), 1u) << key;
      EXPECT_EQ(grant.windows.front().pattern(), "main") << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.scope_id) << key;
    }
  }
  // One more than the number of keys; the surplus grant is the second one of the dialog's
  // "message", checked next.
  EXPECT_EQ(grants, 303u);
  EXPECT_EQ(allowed.at("plugin:dialog|message").size(), 2u);
  EXPECT_TRUE(table().denied().empty());
  EXPECT_TRUE(table().command_scopes().empty());
  EXPECT_FALSE(table().desktop_shell_checked());

  // Every agents command, and no other agents key.
  std::set<std::string> agents;
  // Strips the prefix from the agents keys to get bare command names for the comparison with the
  // source list.
  for (const auto& [key, list] : allowed) {
    if (key.starts_with("plugin:agents|")) agents.insert(key.substr(std::string_view("plugin:agents|").size()));
  }
  const auto commands = app_context::agents_commands();
  // Sets hide duplicates, but a command listed twice would still show: it would add a second grant
  // under its key and break the total of 303.
  EXPECT_EQ(agents, std::set<std::string>(commands.begin(), commands.end()));

  // Module sizes: 196 agents and 106 of the shell's own.
  std::size_t shell = 0;
  for (const auto& module : app_context::shell_module_commands()) shell += module.commands.size();
  // Together with the 302 keys and the set comparison above, this leaves 196 for the agents
  // commands.
  EXPECT_EQ(shell, 106u);
}

// The patterns are compared as JSON text and in order, so a change in spacing or sequence in the
// scope fails here even if its meaning stays the same.
TEST(Authority, OnlyTheOpenerHasAGlobalScope) {
  const auto& scopes = table().global_scopes();
  ASSERT_EQ(scopes.size(), 1u);
  const auto* opener = table().global_scope("opener");
  ASSERT_NE(opener, nullptr);
  EXPECT_EQ(opener->allow, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                     R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  EXPECT_TRUE(opener->deny.empty());
  // A module that has grants but no global scope yields null, so callers must check before they
  // use the result.
  EXPECT_EQ(table().global_scope("dialog"), nullptr);
}

// The names come out of the map in sorted order, not in the order they were added; "window"
// precedes "window-state" because a prefix sorts first.
TEST(Authority, CarriesTheSixteenManifests) {
  std::vector<std::string> names;
  for (const auto& [name, manifest] : table().manifests()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"agents", "app", "clipboard-manager", "core", "dialog", "event", "image",
                                             "menu", "opener", "path", "resources", "tray", "updater", "webview",
                                             "window", "window-state"}));
  EXPECT_EQ(table().manifests().at("agents").permissions.size(), 392u);
  EXPECT_TRUE(table().manifests().at("core").permissions.empty());
  EXPECT_TRUE(table().manifests().at("updater").permissions.empty());
  // Each module's manifest allows what the table admits of it.
  for (const auto& module : app_context::shell_module_commands()) {
    // at() throws for a module without a manifest, which fails the test as well.
    const auto& permissions = table().manifests().at(std::string(module.module)).permissions;
    for (std::string_view command : module.commands) {
      auto it = permissions.find(app_context::allow_identifier(command));
      ASSERT_NE(it, permissions.end()) << module.module << "|" << command;
      // The permission must allow this one command and nothing besides.
      EXPECT_EQ(it->second.allow, std::vector<std::string>{std::string(command)});
    }
  }
}

// `grants` is checked apart from `admitted` because the two do not imply each other: the shell's
// own commands are admitted with no grants.
TEST(Gate, AdmitsAndRefusesByNameWindowAndOrigin) {
  struct Case {
    std::string_view name;
    std::string_view window;
    std::string_view webview;
    bool local;
    bool admitted;
    std::size_t grants;
  };
  // The window label must match the pattern "main" as a whole and in the same case, so "Main",
  // "main2" and the empty label are refused. The webview column changes no result, as the grants
  // name no webviews. A command missing from the lists, such as "plugin:window|hide", is refused
  // even from the main window.
  const Case cases[] = {
      {"plugin:agents|workspace_load", "main", "main", true, true, 1},
      // Any webview of the main window qualifies.
      {"plugin:agents|workspace_load", "main", "browser-7", true, true, 1},
      {"plugin:agents|workspace_load", "other", "other", true, false, 0},
      {"plugin:agents|workspace_load", "Main", "Main", true, false, 0},
      {"plugin:agents|workspace_load", "main2", "main2", true, false, 0},
      {"plugin:agents|workspace_load", "", "", true, false, 0},
      // The exact key only: case and trailing space matter.
      {"plugin:agents|GUI_SEND", "main", "main", true, false, 0},
      {"plugin:agents|gui_send ", "main", "main", true, false, 0},
      {"plugin:Agents|gui_send", "main", "main", true, false, 0},
      {"plugin:agents|gui_send", "main", "main", true, true, 1},
      {"plugin:agents", "main", "main", true, false, 0},
      {"plugin:", "main", "main", true, false, 0},
      // Shell operations the interface does not need.
      {"plugin:window|set_title", "main", "main", true, false, 0},
      {"plugin:window|hide", "main", "main", true, false, 0},
      {"plugin:webview|create_webview", "main", "main", true, false, 0},
      {"plugin:dialog|save", "main", "main", true, false, 0},
      {"plugin:clipboard-manager|write_image", "main", "main", true, false, 0},
      {"plugin:clipboard-manager|write_html", "main", "main", true, false, 0},
      {"plugin:opener|open_path", "main", "main", true, false, 0},
      {"plugin:updater|check", "main", "main", true, false, 0},
      {"plugin:window-state|save_window_state", "main", "main", true, false, 0},
      {"plugin:window|start_dragging", "main", "main", true, true, 1},
      {"plugin:dialog|message", "main", "main", true, true, 2},
      {"plugin:opener|open_url", "main", "main", true, true, 1},
      {"plugin:app|shell_version", "main", "main", true, true, 1},
      // A remote page can invoke nothing, not even the shell's own commands.
      {"plugin:agents|gui_send", "main", "main", false, false, 0},
      {"plugin:window|show", "main", "main", false, false, 0},
      {"log_event", "main", "main", false, false, 0},
      // The shell's own commands: admitted from local pages of any window, without a look-up.
      {"log_event", "main", "main", true, true, 0},
      {"log_event", "other", "anything", true, true, 0},
      {"shell_reveal_window", "Main", "x", true, true, 0},
  };
  for (const Case& c : cases) {
    const Origin origin = c.local ? kLocal : kRemote;
    auto verdict = app_context::gate(table(), c.name, c.window, c.webview, origin);
    // Names the failing case in the output, as the checks below do not mention it themselves.
    SCOPED_TRACE(testing::Message() << c.name << " from " << c.window << (c.local ? " (local)" : " (remote)"));
    EXPECT_EQ(verdict.admitted, c.admitted);
    EXPECT_EQ(verdict.grants.size(), c.grants);
    if (c.admitted) {
      EXPECT_EQ(verdict.error, "");
    } else {
      // The message repeats the name exactly as invoked, including the trailing space of
      // "plugin:agents|gui_send ".
      EXPECT_EQ(verdict.error, "Command " + std::string(c.name) + " not allowed by ACL");
    }
  }
}

TEST(Gate, SplitsTheNameIntoModuleAndCommand) {
  auto plugin = app_context::gate(table(), "plugin:clipboard-manager|read_text", "main", "main", kLocal);
  EXPECT_TRUE(plugin.admitted);
  EXPECT_EQ(plugin.module, "clipboard-manager");
  EXPECT_EQ(plugin.command, "read_text");
  // The first bar splits; the rest belongs to the command.
  auto bars = app_context::gate(table(), "plugin:agents|a|b", "main", "main", kLocal);
  // This call is refused, since no such key exists, but the verdict still carries the split parts.
  EXPECT_EQ(bars.module, "agents");
  EXPECT_EQ(bars.command, "a|b");
  auto shell = app_context::gate(table(), "log_event", "main", "main", kLocal);
  EXPECT_EQ(shell.module, "");
  EXPECT_EQ(shell.command, "log_event");
  // The grants are the table's own, in order.
  auto message = app_context::gate(table(), "plugin:dialog|message", "main", "main", kLocal);
  // Taken from the same shared table the gate searched, so the addresses can be compared.
  const auto& grants = table().allowed().at("plugin:dialog|message");
  ASSERT_EQ(message.grants.size(), 2u);
  // Compares addresses, not contents: the verdict must point at the table's grants and not at
  // copies, and the two equal grants must come in table order.
  EXPECT_EQ(message.grants[0], &grants[0]);
  EXPECT_EQ(message.grants[1], &grants[1]);
}

// Each URL has two expected answers, one for a build without development mode and one for a build
// with it. Only the development server's addresses differ between the two.
TEST(LocalUrl, OwnSchemeAnywhereDevelopmentServerOnlyInADevelopmentBuild) {
  struct Case {
    std::string_view url;
    bool release;
    bool development;
  };
  const Case cases[] = {
      {"vantory://localhost/", true, true},
      {"vantory://localhost/index.html", true, true},
      {"vantory://localhost/deep/route?x=1#y", true, true},
      {"VANTORY://localhost/", true, true},
      {"vantory://other-host/", true, true},  // a registered scheme, whatever its host
      {"http://localhost:1422/", false, true},
      {"http://localhost:1422/index.html", false, true},
      {"HTTP://LOCALHOST:1422/", false, true},
      {"http://localhost:1423/", false, false},
      {"http://localhost/", false, false},
      {"https://localhost:1422/", false, false},
      {"http://127.0.0.1:1422/", false, false},
      {"http://localhost.example.com:1422/", false, false},
      {"https://example.com/", false, false},
      {"http://127.0.0.1:8080/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"vantory-evil://localhost/", false, false},
      {"", false, false},
      {"not a url", false, false},
      {"vantory://local host/", false, false},  // unparsable: remote
      {"http://[::1/", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_context::is_local_url(c.url, false), c.release) << c.url;
    EXPECT_EQ(app_context::is_local_url(c.url, true), c.development) << c.url;
    // The one-argument form uses the build's own flag, so this line expects the release answer and
    // would fail for the development URLs if the tests were built in development mode.
    EXPECT_EQ(app_context::is_local_url(c.url), c.release) << c.url;  // this build is not a development build
  }
}

}  // namespace authority_test
