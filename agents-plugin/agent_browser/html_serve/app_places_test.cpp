// The HTML server over the plug-in's state: an agent's folder is its
// snapshot's working directory, an agent's host its record's.
#include "agents-plugin/agent_browser/html_serve/app_places.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace html_app_places_test {
namespace {

namespace fs = std::filesystem;

// Follows a local agent from grant to file bytes, then checks that a failed host lookup and a
// failed agent lookup each reach the caller as their own error text.
TEST(HtmlServeApp, AgentsAreFoundInThePlugInsState) {
  testing_support::OwnHome home;
  testing_support::TempDir dir{"vantory-html-app"};
  const fs::path project = dir.path() / "project";
  fs::create_directories(project / "site");
  std::ofstream(project / "site/index.html") << "<p>hi</p>";
  testing_support::RecordingApp app;
  auto state = agents_plugin::AppState::make(app);
  {
    workspace::Agent here;
    here.id = "a1";
    // Works in the project's own folder, so "site/index.html" is found below `project`.
    here.in_place = true;
    workspace::Agent away;
    away.id = "r1";
    away.clone_path = "/srv/clone";
    // No host with this id is set up, so the agent itself is found and the refusal comes from the
    // host lookup.
    away.host_id = "h-gone";
    workspace::Project p;
    p.id = "p1";
    p.path = project.string();
    p.agents = {here, away};
    // The lock lasts for this statement only, so it is free again when the server's lookups read
    // the workspace.
    state->store().workspace.lock()->projects = {p};
  }
  html_serve::HtmlServer server(html_serve::app_agent_places(*state));
  testing_support::LogCapture log;
  const auto url = server.serve_html("p1", "a1", "site/index.html");
  ASSERT_TRUE(url) << url.error();
  EXPECT_TRUE(url->ends_with("/site/index.html")) << *url;
  const std::string token = url->substr(url->find('/', 7) + 1, 32);
  const auto fetched = server.fetch_granted(token, "site/index.html");
  // Two separate results: whether the token was granted, and whether the file could be read.
  ASSERT_TRUE(fetched && fetched->bytes);
  EXPECT_EQ(*fetched->bytes, "<p>hi</p>");
  EXPECT_EQ(server.serve_html("p1", "r1", "index.html"), std::unexpected(std::string("hostUnknown")));
  EXPECT_EQ(log.matching("html_serve.grant agent=r1 remote=true outcome=refused reason=hostUnknown").size(), 1u);
  EXPECT_EQ(server.serve_html("p1", "a9", "index.html"), std::unexpected(std::string("agent not found")));
}

}  // namespace
}  // namespace html_app_places_test
