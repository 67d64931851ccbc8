// An agent's removal ends what the browser MCP server kept for it: through
// the removal's teardown (the application's thread host with the plug-in's
// routines), its token is refused on the real listener (127.0.0.1:3028 in a
// network namespace of the test's own), its call lock and registration file
// go, and the listener retires with the last agent on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/agents/state/session_services/browser_mcp_server.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/thread_host_routines.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/own_home.hpp"
#include "testing/own_tmpdir.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace browser_close_test {

namespace {

// One POST of an empty MCP request to /mcp/<agent> with `token`: the status
// line, or empty when no connection was made.
std::string status_of(std::string_view agent, std::string_view token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3028);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    const std::string req = fmt::format(
        "POST /mcp/{} HTTP/1.1\r\nHost: 127.0.0.1:3028\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        agent, token, body.size(), body);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

TEST(BrowserMcpAgentClose, ARemovedAgentsTokenLockAndFileGoAndTheListenerRetiresWithTheLastAgent) {
  const auto refused = testing_support::in_own_netns([] {
    testing_support::OwnHome home;
    const testing_support::OwnTmpdir tmpdir;  // the registration files' folder goes there
    testing_support::RecordingApp app;
    const auto state = agents_plugin::AppState::make(app);
    ASSERT_TRUE(app.manage(state));
    state->services.browser_mcp = agents_plugin::app_browser_mcp(app, *state);
    state->services.thread_host = agents_plugin::app_thread_host_routines(app, *state);
    const std::shared_ptr<gui::BrowserMcpServer> server = state->services.browser_mcp;

    // two local agents launched as the launch does it: a listener place, a
    // token the engine's fresh spawn settles, a registration file
    const std::string t1(32, 'a'), t2(32, 'b');
    std::filesystem::path file1, file2;
    for (const auto& [agent, token, file] : {std::tuple{"a1", &t1, &file1}, std::tuple{"a2", &t2, &file2}}) {
      ASSERT_TRUE(server->ensure_listener(agent));
      server->note_spawn_token(agent, *token);
      server->adopt_spawn_token(agent, false, std::nullopt);
      auto written = gui::write_browser_mcp_config(agent, "{}");
      ASSERT_TRUE(written) << written.error().context;
      *file = *written;
    }
    auto written = gui::write_browser_mcp_config("a1-b", "{}");  // an agent whose id starts like a1's
    ASSERT_TRUE(written);
    EXPECT_EQ(status_of("a1", t1), "HTTP/1.1 200 OK");
    const auto lock_before = state->browser.transition_lock("a1");

    testing_support::LogCapture log;
    thread_gate::AppThreadHost host(*state);
    thread_gate::ThreadFacts facts;
    facts.project_id = "p1";
    facts.agent_id = "a1";
    ASSERT_TRUE(host.teardown_rest(facts));

    EXPECT_EQ(status_of("a1", t1), "HTTP/1.1 401 Unauthorized") << "no token is held for a1";
    EXPECT_EQ(status_of("a2", t1), "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(status_of("a2", t2), "HTTP/1.1 200 OK") << "a2 keeps the listener";
    EXPECT_NE(state->browser.transition_lock("a1"), lock_before) << "a1's call lock was dropped";
    EXPECT_FALSE(std::filesystem::exists(file1));
    EXPECT_TRUE(std::filesystem::exists(file2));
    EXPECT_TRUE(std::filesystem::exists(*written));
    EXPECT_TRUE(log.matching("outcome=retired").empty());

    thread_gate::ThreadFacts second = facts;
    second.agent_id = "a2";
    ASSERT_TRUE(host.teardown_rest(second));
    EXPECT_EQ(log.matching("INFO browser.mcp.listen port=3028 outcome=retired agent=a2").size(), 1u);
    EXPECT_EQ(status_of("a2", t2), "") << "the listener is closed";
    EXPECT_FALSE(std::filesystem::exists(file2));
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The plug-in's navigation hook as the shell asks it: the interface's own
// pages and other web views pass; a web page of the main window is refused
// and handed to the user's browser (a stand-in xdg-open that notes it),
// any other scheme refused with its line.
TEST(MainWindowNavigation, AWebLinkLeavingTheInterfaceOpensInTheUsersBrowser) {
  testing_support::TempDir bin{"nav-opener"};
  const std::filesystem::path opened = bin.path() / "opened";
  {
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  testing_support::PathGuard path(testing_support::path_with_first(bin.path().string()));
  testing_support::RecordingApp app;
  const api::Plugin plugin = agents_plugin::init();
  ASSERT_TRUE(plugin.navigation);
  testing_support::LogCapture log;
  EXPECT_TRUE(plugin.navigation(app, "main", "vantory://localhost/index.html"));
  EXPECT_TRUE(plugin.navigation(app, "browser-a1-t1", "https://example.com/"));
  EXPECT_FALSE(plugin.navigation(app, "main", "https://docs.example.com/guide?x=1"));
  EXPECT_FALSE(plugin.navigation(app, "main", "mailto:someone@example.com"));
  const auto read = [&] {
    std::ifstream in(opened);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(testing_support::eventually([&] { return !read().empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(read(), "https://docs.example.com/guide?x=1\n");
  EXPECT_EQ(log.matching("INFO browser.stray_nav_denied host=docs.example.com label=main").size(), 1u);
  const auto other = log.matching("INFO browser.stray_nav_denied label=main scheme=");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].find("mailto"), std::string::npos) << other[0];
}

}  // namespace

}  // namespace browser_close_test
