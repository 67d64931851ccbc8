/*
 * Checks how the relay gives an agent its browser MCP configuration: the exact JSON of the two
 * forms, the URL segment and file name derived from an agent id, and the files that reach the
 * disk. The form tests compare the text builders with literals. The write tests set a port, socket
 * or directory on a BrowserRelay, ask for a grant, and then look at the file, its mode bits, the
 * extended argv and the captured log. The settings must come before the grant, because form and
 * directory are chosen from them at that moment.
 */
#include "engine/relays/mcp_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace browser_relay {
namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using testing_support::TempDir;

// Opens in binary mode so that comparisons are byte for byte; a file that cannot be opened reads
// as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. A failed
// stat gives 0, which can equal neither 0600 nor 0700, so an absent path fails the mode checks.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(McpConfigForms, AreByteExact) {
  // The token appears only as a reference to an environment variable, to be expanded by whoever
  // loads the file. Member order counts too, since whole strings are compared.
  EXPECT_EQ(mcp_config_http(41234, "a7"),
            R"({"mcpServers":{"vantory-browser":{"type":"http","url":"http://127.0.0.1:41234/mcp/a7",)"
            R"("headers":{"Authorization":"Bearer ${VANTORY_BROWSER_MCP_TOKEN}"}}}})");
  EXPECT_EQ(mcp_config_bridge("/opt/v/corrald", "/srv/e/run/engine.sock", "a7"),
            R"({"mcpServers":{"vantory-browser":{"command":"/opt/v/corrald","args":["mcp-bridge","--socket",)"
            R"("/srv/e/run/engine.sock","--path","/mcp/a7"],"env":{"VANTORY_BROWSER_MCP_TOKEN":)"
            R"("${VANTORY_BROWSER_MCP_TOKEN}"}}}})");
  // JSON string escaping of what the paths may hold.
  EXPECT_NE(mcp_config_bridge("/opt/\"v\"\\c", "/s", "a").find(R"("command":"/opt/\"v\"\\c")"), std::string::npos);
}

// An agent id reaches its own endpoint whatever it holds, and gets a file
// name of its own; ordinary ids are left as they are.
TEST(McpConfigForms, AgentIdInUrlPathAndFileName) {
  // segment is the id as it stands in the URL path, and file_prefix is the start of the file name,
  // before the hex part.
  struct Case {
    std::string id, segment, file_prefix;
  };
  // The two columns follow different rules. In "x/y z" the slash (0x2F) and the space (0x20)
  // become %2F and %20 in the URL, but a plain "_" each in the file name. The dots of ".." stay in
  // the URL and turn into "__" in the file name, so that name cannot point to a parent directory.
  const std::vector<Case> cases = {
      {"a7", "a7", "a7-"},
      {"agent-1.b_c~d", "agent-1.b_c~d", "agent-1_b_c_d-"},
      {"x/y z", "x%2Fy%20z", "x_y_z-"},
      {"a?b#c%d", "a%3Fb%23c%25d", "a_b_c_d-"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9", "_t_-"},  // "été": one "_" per character
      {"..", "..", "__-"},
  };
  // A fixed hex part makes the whole name predictable: "a7" gives "a7-", 32 times "f", then
  // ".json".
  const std::string hex(32, 'f');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(encode_agent_segment(c.id), c.segment);
    EXPECT_EQ(config_file_name(c.id, hex), c.file_prefix + hex + ".json");
    // The searched text includes the closing quote, so the match fails if anything follows the
    // segment.
    EXPECT_NE(mcp_config_http(1, c.id).find("\"url\":\"http://127.0.0.1:1/mcp/" + c.segment + "\""), std::string::npos);
    EXPECT_NE(mcp_config_bridge("/e", "/s", c.id).find("\"--path\",\"/mcp/" + c.segment + "\""), std::string::npos);
  }
}

TEST(McpConfigForms, DeletedMarkIsCut) {
  EXPECT_EQ(without_deleted_mark("/opt/v/corrald (deleted)"), "/opt/v/corrald");
  EXPECT_EQ(without_deleted_mark("/opt/v/corrald"), "/opt/v/corrald");
  // The mark is cut only with its leading space; without the space it counts as part of the file
  // name.
  EXPECT_EQ(without_deleted_mark("/opt/v/corrald(deleted)"), "/opt/v/corrald(deleted)");
  const auto exe = own_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe)) << *exe;
}

TEST(McpConfigWrite, HttpFormInPrivateDirWithoutToken) {
  TempDir tmp;
  BrowserRelay config;
  set_config_dir(config, tmp.path() / "engine" / "browser-mcp");
  set_port(config, 41234);
  // The file text compared below still holds port 41234, which shows that the second call changed
  // nothing.
  set_port(config, 5);  // recorded once
  std::vector<std::string> argv = {"claude", "-p"};
  LogCapture log;
  const std::optional<Grant> grant = grant_for_spawn(config, "a7", argv);
  ASSERT_TRUE(grant);

  EXPECT_TRUE(std::regex_match(grant->token, std::regex("[0-9a-f]{32}"))) << grant->token;
  EXPECT_EQ(grant->config_file.parent_path(), tmp.path() / "engine" / "browser-mcp");
  EXPECT_TRUE(std::regex_match(grant->config_file.filename().string(), std::regex("a7-[0-9a-f]{32}\\.json")));
  // The grant appends exactly two arguments and leaves those already present in place and in
  // order.
  EXPECT_EQ(argv, (std::vector<std::string>{"claude", "-p", "--mcp-config", grant->config_file.string()}));
  const std::string text = read_file(grant->config_file);
  EXPECT_EQ(text, mcp_config_http(41234, "a7"));
  // The file must not hold the secret itself; the token travels in the Grant, apart from the file.
  EXPECT_EQ(text.find(grant->token), std::string::npos);
  EXPECT_EQ(mode_of(grant->config_file), 0600u);
  EXPECT_EQ(mode_of(grant->config_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "engine"), 0700u);  // missing parents too
  // A grant that succeeds writes no browser_relay_token line; the failure test below expects one
  // for each refused grant.
  EXPECT_TRUE(log.matching("browser_relay_token").empty());

  // A second grant of the same agent: another token, another file.
  const std::optional<Grant> second = grant_for_spawn(config, "a7", argv);
  ASSERT_TRUE(second);
  EXPECT_NE(second->token, grant->token);
  EXPECT_NE(second->config_file, grant->config_file);
  // The first file outlives the second grant, so a process started with it can still load it.
  EXPECT_TRUE(fs::exists(grant->config_file));

  remove_config_file(grant->config_file);
  remove_config_file(grant->config_file);  // already gone: ignored
  EXPECT_FALSE(fs::exists(grant->config_file));
}

TEST(McpConfigWrite, ExistingDirIsMadePrivate) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "browser-mcp";
  // The mode is set by an explicit chmod after creation, because the mode a new directory gets
  // depends on the umask.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  BrowserRelay config;
  set_config_dir(config, dir);
  set_port(config, 1);
  ASSERT_TRUE(std::holds_alternative<Grant>(write_mcp_config(config, "a")));
  EXPECT_EQ(mode_of(dir), 0700u);
}

// Files go beside the socket even when the engine directory was set first;
// a relative socket path is written in its absolute form.
TEST(McpConfigWrite, BridgeFormBesideSocket) {
  TempDir tmp;
  struct Case {
    std::string name;
    bool relative;
  };
  for (const Case& c : {Case{"absolute", false}, Case{"relative", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path run = tmp.path() / c.name / "run";
    fs::create_directories(run);
    BrowserRelay config;
        set_config_dir(config, tmp.path() / c.name / "engine" / "browser-mcp");
    // The working directory is put back right after set_socket. Were the relative path resolved
    // any later, it would be joined to the old directory and the config_target check would fail.
    const fs::path cwd = fs::current_path();
    if (c.relative) {
      fs::current_path(run);
      set_socket(config, "engine.sock");
      fs::current_path(cwd);
    } else {
      set_socket(config, run / "engine.sock");
    }
    ASSERT_EQ(config.config_target().socket, run / "engine.sock");

    std::vector<std::string> argv;
    const std::optional<Grant> grant = grant_for_spawn(config, "a7", argv);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->config_file.parent_path(), run / "browser-mcp");
    EXPECT_EQ(mode_of(run / "browser-mcp"), 0700u);
    EXPECT_EQ(read_file(grant->config_file), mcp_config_bridge(own_executable()->string(), (run / "engine.sock").string(), "a7"));
    // The engine directory set earlier is not even created once the socket decides where the files
    // go.
    EXPECT_FALSE(fs::exists(tmp.path() / c.name / "engine"));
  }
}

TEST(McpConfigWrite, PortWinsOverSocketAndRealExecutableIsUsed) {
  TempDir tmp;
  BrowserRelay config;
  set_socket(config, tmp.path() / "e.sock");
  std::vector<std::string> argv;
  const std::optional<Grant> bridge = grant_for_spawn(config, "b", argv);
  ASSERT_TRUE(bridge);
  const std::string text = read_file(bridge->config_file);
  EXPECT_NE(text.find("\"command\":\"" + own_executable()->string() + "\""), std::string::npos) << text;
  // The socket is still set here, so the next grant shows that a port takes over even when it
  // comes second.
  set_port(config, 9);
  const std::optional<Grant> http = grant_for_spawn(config, "b", argv);
  ASSERT_TRUE(http);
  EXPECT_EQ(read_file(http->config_file), mcp_config_http(9, "b"));
}

TEST(McpConfigWrite, TemporaryDirectoryIsMadeOnceInTmpdir) {
  TempDir tmp;
  // No config directory is set in this test, so the relay has to make one under TMPDIR.
  const EnvGuard tmpdir(EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string());
  BrowserRelay config;
  set_port(config, 41234);
  std::set<fs::path> dirs;
  for (int i = 0; i < 3; ++i) {
    const WriteOutcome outcome = write_mcp_config(config, "a" + std::to_string(i));
    ASSERT_TRUE(std::holds_alternative<Grant>(outcome));
    dirs.insert(std::get<Grant>(outcome).config_file.parent_path());
  }
  // Three writes for three different agents collapse to one parent path, so the directory was made
  // once and then reused.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs.begin()->parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(dirs.begin()->filename().string(), std::regex("browser-mcp-[0-9a-f]{32}")));
  EXPECT_EQ(mode_of(*dirs.begin()), 0700u);
  // Another engine process makes a directory of its own.
  BrowserRelay other;
  set_port(other, 1);
  const WriteOutcome elsewhere = write_mcp_config(other, "a");
  ASSERT_TRUE(std::holds_alternative<Grant>(elsewhere));
  EXPECT_NE(std::get<Grant>(elsewhere).config_file.parent_path(), *dirs.begin());
}

TEST(McpConfigWrite, FailuresLeaveTheSpawnWithoutRelay) {
  TempDir tmp;
  LogCapture log;
  std::vector<std::string> argv = {"claude"};

  // With neither port nor socket there is nothing to point a client at, and the configured
  // directory must not be created either.
  BrowserRelay none;
  set_config_dir(none, tmp.path() / "unused");
  EXPECT_TRUE(std::holds_alternative<NoListener>(write_mcp_config(none, "a7")));
  EXPECT_FALSE(grant_for_spawn(none, "a7", argv));
  EXPECT_FALSE(fs::exists(tmp.path() / "unused"));

  struct Case {
    std::string name;
    fs::path dir;
    std::string description;
  };
  // A regular file in the place of a parent directory makes creating the directory below it fail,
  // also for root.
  std::ofstream(tmp.path() / "plain") << "x";
  std::vector<Case> cases = {{"underFile", tmp.path() / "plain" / "browser-mcp", "not a directory"}};
  // Root is not held back by permission bits, so the read-only case would succeed there and is
  // left out.
  if (::geteuid() != 0) {
    fs::create_directory(tmp.path() / "locked");
    ::chmod((tmp.path() / "locked").c_str(), 0500);
    cases.push_back({"readOnly", tmp.path() / "locked" / "browser-mcp", "permission denied"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserRelay config;
    set_port(config, 1);
    set_config_dir(config, c.dir);
    EXPECT_FALSE(grant_for_spawn(config, "a7", argv));
  }
  // A refused grant must not leave a half-added option behind, so argv is the same after all the
  // failures.
  EXPECT_EQ(argv, std::vector<std::string>{"claude"});
  const std::vector<std::string> events = log.events();
  // One event comes from the grant without a listener and one from each case: three in all, or two
  // as root. The direct write_mcp_config call adds none, so the logging belongs to
  // grant_for_spawn.
  ASSERT_EQ(events.size(), 1 + cases.size());
  EXPECT_EQ(events[0], "INFO corrald.browser_relay_token agent=a7 outcome=unavailable reason=noListener");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[1 + i], "WARN corrald.browser_relay_token agent=a7 outcome=unavailable reason=configUnwritable "
                             "err=" + cases[i].description);
  }
  ::chmod((tmp.path() / "locked").c_str(), 0700);
}

}  // namespace
}  // namespace browser_relay
