// The host commands through the dispatcher with a recording application, in
// a HOME of the test's own; the probe and the removal's teardown against the
// loopback host ("box").
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/page_commands/hosts/host_commands/commands.hpp"
#include "agents-plugin/providers/claude/history_retention/retention.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/value.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"

namespace host_commands_commands_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

workspace::Host make_host(std::string id, std::string alias) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = std::move(alias);
  h.label = h.alias;
  return h;
}

workspace::Project project_with_agent_on(std::string host_id) {
  workspace::Project p;
  p.id = "p1";
  p.name = "p1";
  p.path = "/srv/p1";
  workspace::Agent a;
  a.id = "a1";
  a.label = "a1";
  a.host_id = std::move(host_id);
  p.agents.push_back(std::move(a));
  return p;
}

struct World {
  testing_support::OwnHome home;
  testing_support::EnvGuard xdg{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  World() { app.manage(state); }

  void seed(std::vector<workspace::Host> hosts, std::vector<workspace::Project> projects = {}) {
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard.has_value());
    guard->workspace().hosts = std::move(hosts);
    guard->workspace().projects = std::move(projects);
    ASSERT_TRUE(store::save(*guard).has_value());
  }
  std::string call(std::string_view command, std::string args = "{}") {
    auto c = testing_support::make_call("plugin:agents|" + std::string(command), std::move(args));
    if (!gui::dispatch(app, c.invocation)) return "<not dispatched>";
    const auto answer = c.box->wait(120s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  // The stored file's bytes.
  std::string stored() const {
    std::ifstream in(home.path() / ".config/vantory/agents/agents.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<workspace::Host> hosts() const { return state->store().workspace.lock()->hosts; }
  std::size_t changed_events() const {
    std::size_t n = 0;
    for (const auto& e : app.emitted()) n += e.event == "agents:workspace-changed";
    return n;
  }
};

json::Value parse(const std::string& text) { return boost::json::parse(text); }

TEST(HostAdd, AliasAndLabelRules) {
  // alias given, label given (none: absent), the stored alias and label or the refusal.
  const std::string empty = "error: host alias cannot be empty";
  const std::string shape = "error: host alias cannot start with '-' or contain whitespace or ':'";
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string, std::string>> cases = {
      {"  web1  ", std::nullopt, "web1", "web1"},
      {"web2", "   ", "web2", "web2"},
      {"web3", "  Office box ", "web3", "Office box"},
      {"\xE3\x80\x80web4\t", std::nullopt, "web4", "web4"},  // U+3000 and a tab around
      {"Web1", std::nullopt, "Web1", "Web1"},                // case differs: another alias
      {"", std::nullopt, empty, ""},
      {" \t\xE3\x80\x80 ", std::nullopt, empty, ""},
      {"-oProxyCommand=x", std::nullopt, shape, ""},
      {"a b", std::nullopt, shape, ""},
      {"a\tb", std::nullopt, shape, ""},
      {"host:22", std::nullopt, shape, ""},
      {"a\xE3\x80\x80" "b", std::nullopt, shape, ""},
      {"a\xC2\xA0" "b", std::nullopt, shape, ""},
  };
  World w;
  w.seed({});
  for (const auto& [alias, label, want_alias, want_label] : cases) {
    boost::json::object args{{"alias", alias}};
    if (label) args["label"] = *label;
    const std::string answer = w.call("host_add", boost::json::serialize(args));
    if (want_alias.starts_with("error: ")) {
      EXPECT_EQ(answer, want_alias) << alias;
      continue;
    }
    ASSERT_FALSE(answer.starts_with("error")) << alias << ": " << answer;
    const auto v = parse(answer).as_object();
    EXPECT_EQ(v.at("alias").as_string(), want_alias);
    EXPECT_EQ(v.at("label").as_string(), want_label);
    EXPECT_EQ(v.at("id").as_string().size(), 8u);
    EXPECT_GT(v.at("createdAt").to_number<std::int64_t>(), 1700000000);
    EXPECT_EQ(v.at("provisioned"), false);
  }
  const auto hosts = w.hosts();
  ASSERT_EQ(hosts.size(), 5u);
  EXPECT_EQ(hosts.back().alias, "Web1");
  // The answer of host_list is the stored list in order.
  const auto list = parse(w.call("host_list")).as_array();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].at("alias").as_string(), "web1");
  EXPECT_EQ(list[4].at("id").as_string(), hosts[4].id);

  // A duplicate leaves the stored file as it was.
  const std::string before = w.stored();
  EXPECT_EQ(w.call("host_add", R"({"alias":" web1 ","label":"again"})"),
            "error: a host with this alias is already registered");
  EXPECT_EQ(w.stored(), before);
  EXPECT_EQ(w.changed_events(), 0u);
}

TEST(HostAdd, IdIsDrawnAgainOnAClash) {
  const std::vector<workspace::Host> hosts = {make_host("deadbeef", "a"), make_host("cafef00d", "b")};
  std::vector<std::string> draws = {"deadbeef-0000-4000-8000-000000000000", "cafef00d-0000-4000-8000-000000000000",
                                    "0123abcd-0000-4000-8000-000000000000"};
  std::size_t next = 0;
  EXPECT_EQ(host_commands::new_host_id(hosts, [&] { return draws[next++]; }), "0123abcd");
  EXPECT_EQ(next, 3u);
  const std::string fresh = host_commands::new_host_id(hosts);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fresh.size(), 8u);
}

TEST(HostRemove, RefusedWhileAnAgentNamesTheHost) {
  World w;
  w.seed({make_host("h1", "box1")}, {project_with_agent_on("h1")});
  const std::string before = w.stored();
  EXPECT_EQ(w.call("host_remove", R"({"hostId":"h1"})"),
            "error: host has agents attached to it; remove or reassign them first");
  EXPECT_EQ(w.stored(), before);
  EXPECT_EQ(w.hosts().size(), 1u);
  // An id no host has, even one an agent names.
  w.seed({make_host("h1", "box1")}, {project_with_agent_on("ghost")});
  EXPECT_EQ(w.call("host_remove", R"({"hostId":"ghost"})"), "error: host not found");
  EXPECT_EQ(w.changed_events(), 0u);
}

class HostsOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  // Whether a master answers at the socket.
  static bool alive(const fs::path& control) {
    return remote_test::run_program({"ssh", "-O", "check", "-o", "ControlPath=" + control.string(), "box"}).code == 0;
  }
  remote_test::LoopbackSshd sshd_;
};

TEST_F(HostsOnLoopback, RemovalTearsDownClientForwardAndMaster) {
  World w;
  workspace::Host box = make_host("h1", "box");
  box.remote_base_root = (sshd_.home() / ".vantory").string();
  w.seed({box, make_host("h2", "box")});
  auto conn = transport::host_conn(box);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  transport::ensure_host_master(w.state->masters, *conn);
  ASSERT_TRUE(alive(conn->control_path));
  // The engine socket's forward, as the host's client keeps it.
  const fs::path local = w.home.path() / "corrald-h1.sock";
  const auto transport = transport::Transport::ssh(conn->alias, conn->control_path);
  const std::string remote = (sshd_.home() / ".vantory/runtime/corrald.sock").string();
  ASSERT_TRUE(transport.socket_forward_control(transport::Transport::ForwardOp::Forward, local, remote).has_value());
  ASSERT_TRUE(fs::exists(local));
  auto client = corrald_client::CorraldClient::create(corrald_client::Endpoint::remote("h1", local.string()));
  {
    std::lock_guard lock(w.state->host_clients_mutex);
    w.state->host_clients["h1"] = client;
  }
  testing_support::LogCapture logs;
  EXPECT_EQ(w.call("host_remove", R"({"hostId":"h1"})"), "null");
  EXPECT_TRUE(client->stopped.load());
  EXPECT_TRUE(w.state->host_clients.empty());
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(alive(conn->control_path));
  EXPECT_TRUE(w.state->masters.masters.empty());
  EXPECT_EQ(w.changed_events(), 1u);
  EXPECT_EQ(logs.matching("host.removed"), (std::vector<std::string>{"[vantory] INFO host.removed host_id=h1"}));
  ASSERT_EQ(w.hosts().size(), 1u);
  EXPECT_EQ(w.hosts()[0].id, "h2");

  // A host without a client only loses its master.
  auto conn2 = transport::host_conn(w.hosts()[0]);
  ASSERT_TRUE(conn2.has_value());
  transport::ensure_host_master(w.state->masters, *conn2);
  ASSERT_TRUE(alive(conn2->control_path));
  EXPECT_EQ(w.call("host_remove", R"({"hostId":"h2"})"), "null");
  EXPECT_FALSE(alive(conn2->control_path));
  EXPECT_TRUE(w.hosts().empty());
  EXPECT_EQ(w.changed_events(), 2u);
}

// A master that an ssh call opened by itself (the probe's, ControlPersist
// ten minutes, never in the table) goes with the host's removal, and one
// left at a stored host's control path goes at the application's exit.
TEST_F(HostsOnLoopback, MastersNotInTheTableGoWithTheHostAndAtExit) {
  World w;
  w.seed({make_host("h1", "box")});
  auto conn = transport::host_conn(w.hosts()[0]);
  ASSERT_TRUE(conn.has_value()) << conn.error();
  ASSERT_FALSE(w.call("host_probe", R"({"hostId":"h1"})").starts_with("error"));
  ASSERT_TRUE(alive(conn->control_path)) << "the probe's master persists";
  ASSERT_TRUE(w.state->masters.masters.empty());
  testing_support::LogCapture logs;
  EXPECT_EQ(w.call("host_remove", R"({"hostId":"h1"})"), "null");
  EXPECT_FALSE(alive(conn->control_path));
  EXPECT_EQ(logs.matching("host.master_reaped"),
            (std::vector<std::string>{"[vantory] INFO host.master_reaped host_id=h1"}));

  w.seed({make_host("h2", "box"), make_host("h3", "box")});
  ASSERT_FALSE(w.call("host_probe", R"({"hostId":"h2"})").starts_with("error"));
  ASSERT_TRUE(alive(conn->control_path));
  host_links::reap_all_host_masters(*w.state);
  EXPECT_FALSE(alive(conn->control_path));
  EXPECT_EQ(logs.matching("host.masters_reaped"),
            (std::vector<std::string>{"[vantory] INFO host.masters_reaped count=1"}))
      << "two hosts on one socket: one exit";
}

TEST_F(HostsOnLoopback, ProbeStoresWhatItLearnt) {
  World w;
  workspace::Host box = make_host("h1", "box");
  box.remote_codex_path = "/old/codex";
  box.codex_authed = true;
  w.seed({box, make_host("h2", "no-such-host.invalid")});
  EXPECT_EQ(w.call("host_probe", R"({"hostId":"nope"})"), "error: host not found");

  testing_support::LogCapture logs;
  const std::string answer = w.call("host_probe", R"({"hostId":"h1"})");
  ASSERT_FALSE(answer.starts_with("error")) << answer;
  const auto v = parse(answer).as_object();
  std::vector<std::string> keys;
  for (const auto& m : v) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"reachable", "os", "arch", "home", "gitPath", "nodePath", "tmuxPath",
                                            "tmuxVersion", "moshPath", "claudePath", "musePath", "codexPath",
                                            "codexAuthed", "githubReachable", "tmuxBelowFloor", "historyRetention",
                                            "historyDaemon"}));
  EXPECT_EQ(v.at("reachable"), true);
  EXPECT_EQ(v.at("home").as_string(), sshd_.home().string());
  EXPECT_EQ(v.at("historyDaemon").as_string(), "unknown");
  const auto stored = w.hosts()[0];
  EXPECT_EQ(stored.remote_base_root, (sshd_.home() / ".vantory").string());
  EXPECT_EQ(stored.os, v.at("os").as_string().c_str());
  EXPECT_EQ(stored.remote_codex_path, std::nullopt);  // none found there
  EXPECT_TRUE(stored.codex_authed);                   // never cleared by a probe
  EXPECT_EQ(w.changed_events(), 1u);
  EXPECT_EQ(logs.matching("host.codex_probe"),
            (std::vector<std::string>{"[vantory] INFO host.codex_probe host_id=h1 path=none source=probe"}));
  EXPECT_EQ(logs.matching("host.probed").size(), 1u);
  EXPECT_NE(logs.matching("host.probed")[0].find("reachable=true cowfs=absent dur_ms="), std::string::npos);

  // Equal paths: saved, nothing emitted.
  EXPECT_FALSE(w.call("host_probe", R"({"hostId":"h1"})").starts_with("error"));
  EXPECT_EQ(w.changed_events(), 1u);

  // Muse appears on the login shell's PATH there: one event, one line with
  // the path shortened against the home.
  fs::create_directories(sshd_.home() / ".local/bin");
  std::ofstream(sshd_.home() / ".local/bin/muse") << "#!/bin/sh\nexit 0\n";
  fs::permissions(sshd_.home() / ".local/bin/muse", fs::perms::owner_all);
  std::ofstream(sshd_.home() / ".bash_profile", std::ios::app) << "PATH=\"$HOME/.local/bin:$PATH\"\n";
  const auto with_muse = parse(w.call("host_probe", R"({"hostId":"h1"})")).as_object();
  EXPECT_EQ(with_muse.at("musePath").as_string(), (sshd_.home() / ".local/bin/muse").string());
  EXPECT_EQ(w.hosts()[0].remote_muse_path, (sshd_.home() / ".local/bin/muse").string());
  EXPECT_EQ(w.changed_events(), 2u);
  EXPECT_EQ(logs.matching("host.muse_probe"),
            (std::vector<std::string>{"[vantory] INFO host.muse_probe host_id=h1 path=~/.local/bin/muse source=probe"}));

  // ssh cannot reach the host: reachable false, nothing stored or emitted.
  const std::string before = w.stored();
  const auto unreachable = parse(w.call("host_probe", R"({"hostId":"h2"})")).as_object();
  EXPECT_EQ(unreachable.at("reachable"), false);
  EXPECT_TRUE(unreachable.at("os").is_null());
  EXPECT_EQ(w.stored(), before);
  EXPECT_EQ(w.changed_events(), 2u);
}

TEST(HostHistory, StatusPerHost) {
  World w;
  EXPECT_EQ(w.call("host_history_status"), "{}");
  w.seed({make_host("zz", "b"), make_host("aa", "a")});
  history_retention::record_retention("zz", history_retention::HistoryRetention::unparseable);
  // A client that never connected has no welcome.
  auto client = corrald_client::CorraldClient::create(corrald_client::Endpoint::remote("aa", "/nonexistent.sock"));
  client->features.set({"history"});
  {
    std::lock_guard lock(w.state->host_clients_mutex);
    w.state->host_clients["aa"] = client;
  }
  EXPECT_EQ(w.call("host_history_status"),
            R"({"aa":{"historyRetention":"unknown","historyDaemon":"unknown"},)"
            R"("zz":{"historyRetention":"unparseable","historyDaemon":"unknown"}})");
  using host::HistoryDaemon;
  EXPECT_EQ(host::history_daemon_of(std::nullopt), HistoryDaemon::unknown);
  EXPECT_EQ(host::history_daemon_of(std::vector<std::string>{"agents", "history"}), HistoryDaemon::supported);
  EXPECT_EQ(host::history_daemon_of(std::vector<std::string>{"agents"}), HistoryDaemon::too_old);
  EXPECT_EQ(host::history_daemon_of(std::vector<std::string>{}), HistoryDaemon::too_old);
}

TEST(HostProbeApply, PathsBaseRootAndFlags) {
  workspace::Host h;
  host::ProbeReport r;
  r.home = "/";
  r.muse_path = "/usr/bin/muse";
  EXPECT_EQ(host::apply_probe_to_host(h, r), std::make_pair(true, false));
  EXPECT_EQ(h.remote_base_root, "/.vantory");
  r.home = "/home/u";
  r.codex_authed = true;
  EXPECT_EQ(host::apply_probe_to_host(h, r), std::make_pair(false, false));
  EXPECT_EQ(h.remote_base_root, "/home/u/.vantory");
  EXPECT_TRUE(h.codex_authed);
  r.home.reset();
  r.muse_path.reset();
  r.codex_authed = false;
  EXPECT_EQ(host::apply_probe_to_host(h, r), std::make_pair(true, false));
  EXPECT_EQ(h.remote_base_root, "/home/u/.vantory");  // no home: kept
  EXPECT_TRUE(h.codex_authed);
}

TEST(HostAliases, ListFromTheConfigurationAndWindowsSideRefusals) {
  World w;
  fs::create_directories(w.home.path() / ".ssh");
  std::ofstream(w.home.path() / ".ssh/config") << "Host alpha beta\nHost *\n";
  EXPECT_EQ(w.call("host_ssh_aliases"), R"(["alpha","beta"])");
  EXPECT_EQ(w.call("ssh_import_windows_scan"), "error: notWindows");
  EXPECT_EQ(w.call("host_distro_key", R"({"generate":true})"), "error: notWindows");
  EXPECT_EQ(w.call("ssh_import_windows", R"({"keys":[{"copy":true,"name":"id_ed25519","x":1},["id_rsa",false]]})"),
            "error: notWindows");
  // Malformed keys: the reader's message, before anything else.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"keys":[{"name":"a"}]})", "missing field `copy`"},
      {R"({"keys":[{"name":"a","copy":true,"name":"b"}]})", "duplicate field `name`"},
      {R"({"keys":[["a"]]})", "invalid length 1, expected struct ImportKey with 2 elements"},
      {R"({"keys":[["a",true,1]]})", "invalid length 3, expected struct ImportKey with 2 elements"},
      {R"({"keys":[{"name":1,"copy":true}]})", "invalid type: integer `1`, expected a string"},
      {R"({"keys":"x"})", "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& [args, reason] : bad) {
    const std::string answer = w.call("ssh_import_windows", args);
    EXPECT_TRUE(answer.starts_with("error: ")) << args;
    EXPECT_NE(answer.find(reason), std::string::npos) << args << " -> " << answer;
    EXPECT_EQ(answer.find("notWindows"), std::string::npos) << args;
  }
}

}  // namespace

}  // namespace host_commands_commands_test
