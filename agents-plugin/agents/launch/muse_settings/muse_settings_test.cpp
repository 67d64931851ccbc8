// The application's Muse settings over the plug-in's state: an agent on this
// computer reads and writes the settings file of the test's HOME and probes
// this computer's Muse; an agent on a loopback SSH host those of the host,
// through the host's shell. Both Muses are fake_muse.
#include "agents-plugin/agents/launch/muse_settings/muse_settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace muse_settings_test {

namespace fs = std::filesystem;
using Read = std::expected<std::optional<std::string>, std::string>;

const std::string kFakeMuse = VANTORY_FAKE_MUSE;

workspace::Agent ms_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = workspace::AgentKind::muse;
  a.host_id = std::move(host);
  return a;
}

TEST(AppMuseSettings, SeedsTheSettingsOfTheAgentsBox) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const testing_support::OwnHome home;
  const testing_support::EnvGuard no_xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const testing_support::EnvGuard no_data(testing_support::EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  testing_support::RecordingApp app;
  const std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  // This computer's Muse in ~/.local/bin; the host's a program that runs
  // fake_muse (whose auto-review works by default).
  fs::create_directories(home.path() / ".local" / "bin");
  fs::create_symlink(kFakeMuse, home.path() / ".local" / "bin" / "muse");
  const fs::path host_muse = sshd.home() / "bin" / "muse";
  fs::create_directories(host_muse.parent_path());
  testing_support::spill(host_muse, "#!/bin/sh\nexec '" + kFakeMuse + "' \"$@\"\n");
  ::chmod(host_muse.c_str(), 0755);

  {
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "p1";
    p.agents = {ms_agent("here"), ms_agent("there", "h1"), ms_agent("lost", "gone")};
    ws->projects = {p};
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_muse_path = host_muse.string();
    ws->hosts = {h};
  }
  const auto snapshot = [](std::string id) {
    gui::AgentSnapshot s;
    s.agent.id = std::move(id);
    return s;
  };
  gui::AppMuseSettings muse;

  const gui::MuseTarget lost = muse.target_for(*state, snapshot("lost"));
  EXPECT_EQ(lost.kind, gui::MuseTarget::Kind::failed);
  EXPECT_EQ(lost.error, "host not found");
  EXPECT_EQ(muse.read_profile(lost), std::unexpected(std::string("host not found")));

  const gui::MuseTarget here = muse.target_for(*state, snapshot("here"));
  ASSERT_EQ(here.kind, gui::MuseTarget::Kind::local);
  EXPECT_EQ(muse.read_profile(here), Read(std::nullopt));
  ASSERT_TRUE(muse.write_profile(here, ":read-only"));
  EXPECT_EQ(muse.read_profile(here), Read(":read-only"));
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "muse" / "settings.json"));
  EXPECT_TRUE(muse.auto_review(here));
  EXPECT_EQ(state->muse_auto_review_cache.find("local", "muse 0.9.0"), std::optional<bool>(true));

  const gui::MuseTarget there = muse.target_for(*state, snapshot("there"));
  ASSERT_EQ(there.kind, gui::MuseTarget::Kind::box);
  EXPECT_EQ(there.muse_path, std::optional<std::string>(host_muse.string()));
  EXPECT_EQ(muse.read_profile(there), Read(std::nullopt));
  testing_support::LogCapture log;
  ASSERT_TRUE(muse.write_profile(there, ":ask-me"));
  EXPECT_EQ(log.matching("INFO muse_box.write_profile host_id=h1 outcome=written").size(), 1u);
  EXPECT_EQ(muse.read_profile(there), Read(":ask-me"));
  EXPECT_TRUE(fs::exists(sshd.home() / ".config" / "muse" / "settings.json"));
  // The host's own settings are untouched by the local ones and back.
  EXPECT_EQ(muse.read_profile(here), Read(":read-only"));
  EXPECT_TRUE(muse.auto_review(there));
  EXPECT_EQ(state->muse_auto_review_cache.find("h1", "muse 0.9.0"), std::optional<bool>(true));

  // A profile outside the four is refused before anything is written.
  EXPECT_EQ(muse.write_profile(there, ":mine"), std::unexpected(std::string("harnessInvalidValue")));
  EXPECT_EQ(muse.read_profile(there), Read(":ask-me"));

  // The host's read takes a settings file of the whole size limit, with the
  // line that announces it; one byte more is too large.
  const fs::path host_settings = sshd.home() / ".config" / "muse" / "settings.json";
  const std::string head = R"({"permissions":{"default_profile":":ask-me"},"pad":")";
  const std::string tail = "\"}";
  const std::size_t limit = muse_config::kMaxSettingsBytes;
  testing_support::spill(host_settings, head + std::string(limit - head.size() - tail.size(), 'x') + tail);
  ASSERT_EQ(fs::file_size(host_settings), limit);
  EXPECT_EQ(muse.read_profile(there), Read(":ask-me"));
  fs::resize_file(host_settings, limit + 1);
  EXPECT_EQ(muse.read_profile(there), Read(std::unexpected(std::string("museSettingsTooLarge"))));
}

}  // namespace muse_settings_test
