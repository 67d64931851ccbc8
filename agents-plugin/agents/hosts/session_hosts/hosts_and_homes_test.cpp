// Host lookups over the plug-in's in-memory workspace, the bare homes in a
// HOME of the test's own, and the HTML target and header helpers against
// real folders.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace hosts_and_homes_test {

namespace fs = std::filesystem;

// A workspace with one reachable host and one without an alias. The home is declared first, so it
// is in place before the state is made and is torn down after it.
struct HhWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);

  HhWorld() {
    workspace::Host box;
    box.id = "h1";
    box.alias = "box";
    box.remote_claude_path = "/opt/claude";
    workspace::Host bare;
    bare.id = "h2";  // no alias: not reached over SSH
    // The temporary lock lasts until the end of this statement, so it is free again before a test
    // calls a lookup that takes it.
    state->store().workspace.lock()->hosts = {box, bare};
  }
};

// Covers both lookups on the same record: they must agree on alias and socket, though one returns
// the socket as a path and the other as a string.
TEST(HostLookups, RemoteHostAndEndpoint) {
  HhWorld w;
  const fs::path socket = w.home.path() / ".vantory" / "ssh" / "box.sock";
  auto remote = gui::remote_host(*w.state, "h1");
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->ssh_target, "box");
  EXPECT_EQ(remote->control_path, socket);
  EXPECT_EQ(remote->remote_claude_path, "/opt/claude");
  EXPECT_TRUE(fs::is_directory(socket.parent_path()));  // made after the lookup

  auto endpoint = gui::host_for_agent(*w.state, "h1");
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->ssh_target, "box");
  EXPECT_EQ(endpoint->control_path, socket.string());

  // The same missing host is worded differently by the two lookups.
  EXPECT_EQ(gui::remote_host(*w.state, "nope").error(), "host is unreachable over SSH");
  EXPECT_EQ(gui::host_for_agent(*w.state, "nope").error(), "hostUnknown");
  // The record of h2 exists, but its empty alias gives the same error as an unknown id.
  EXPECT_EQ(gui::host_for_agent(*w.state, "h2").error(), "hostUnknown");
}

// Checks that a socket folder that cannot be made ends the lookup with the transport's own text,
// not with the text for a missing host.
TEST(HostLookups, ControlSocketFailureIsTheError) {
  HhWorld w;
  // A plain file takes the place of the parent folder, so creating "ssh" below it has to fail.
  testing_support::spill(w.home.path() / ".vantory", "a file where the ssh folder goes");
  auto remote = gui::remote_host(*w.state, "h1");
  ASSERT_FALSE(remote);
  // Matches a fragment only, which leaves the rest of the message free to vary.
  EXPECT_NE(remote.error().find("create ControlMaster socket dir"), std::string::npos) << remote.error();
}

// Runs both homes through creation, reuse and failure.
TEST(BareHomes, CreatedOnDemandOrNone) {
  testing_support::OwnHome home;
  const kit::AppHandle app;
  auto agents = kit::app_private_dir_path(app, "agents");
  ASSERT_TRUE(agents);
  // Both functions have the same signature, so one loop can call either through a pointer, paired
  // with the folder name it should give.
  for (auto [make, name] : {std::pair{&gui::bare_config_dir, "bare-claude"}, std::pair{&gui::bare_codex_dir, "bare-codex"}}) {
    std::optional<fs::path> dir = make(app);
    ASSERT_TRUE(dir) << name;
    EXPECT_EQ(*dir, *agents / name);
    EXPECT_TRUE(fs::is_directory(*dir));
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;  // a credentials folder: never readable by others
    EXPECT_EQ(make(app), dir);  // an existing home is fine
  }
  struct stat parent {};
  ASSERT_EQ(::stat(agents->c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 0777, 0700u);  // the missing parents too
  // With a file in place of "agents", mkdir reports EEXIST for that piece and then fails for the
  // home below it, so both functions give none.
  fs::remove_all(*agents);
  testing_support::spill(*agents, "not a folder");
  EXPECT_EQ(gui::bare_config_dir(app), std::nullopt);
  EXPECT_EQ(gui::bare_codex_dir(app), std::nullopt);
}

// Holds both separators, mixed case, bare suffixes, a trailing slash and a suffix that is not
// last.
TEST(HtmlName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"index.html", true},  {"Index.HTML", true},        {"a.htm", true},     {"dir/page.HTM", true},
      {"C:\\x\\y.html", true}, {".html", false},          {".HTM", false},     {"x.html/", false},
      {"page.txt", false},   {"html", false},             {"a.html.bak", false}, {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(gui::is_html_name(path), want) << path;
}

// Every case gives either the canonical path or an error word, for files inside the root, beside
// it and reached through links.
TEST(HtmlTarget, InsideTheRootOnly) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "agent";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "folder.html");
  // The name starts with the root's own name, so a plain string prefix test would wrongly take its
  // files for files of the root.
  fs::create_directories(dir.path() / "agent-other");
  testing_support::spill(root / "index.html", "<p>");
  testing_support::spill(root / "sub" / "Page.HTM", "<p>");
  testing_support::spill(root / "notes.txt", "x");
  testing_support::spill(dir.path() / "agent-other" / "x.html", "<p>");
  testing_support::spill(dir.path() / "outside.html", "<p>");
  // Both links lie inside the root, and only their targets differ: this one leads out and is
  // refused, while "alias.html" resolves to index.html and is accepted.
  fs::create_symlink(dir.path() / "outside.html", root / "link.html");
  fs::create_symlink(root / "index.html", root / "alias.html");
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from the resolved root.
  const fs::path real_root = fs::canonical(root);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  index.html \n", (real_root / "index.html").string()},
      {"sub/../sub/Page.HTM", (real_root / "sub" / "Page.HTM").string()},
      {(root / "index.html").string(), (real_root / "index.html").string()},
      {"alias.html", (real_root / "index.html").string()},
      {"../agent-other/x.html", "outsideAgentFolder"},  // a sibling sharing the root's name prefix
      {"../outside.html", "outsideAgentFolder"},
      {"link.html", "outsideAgentFolder"},
      {(dir.path() / "outside.html").string(), "outsideAgentFolder"},
      {"folder.html", "fileNotFound"},
      {"missing.html", "fileNotFound"},
      {"   ", "fileNotFound"},
      {"notes.txt", "notAnHtmlFile"},
  };
  for (const auto& [asked, want] : cases) {
    auto got = gui::resolve_html_target(root, asked);
    // Folds path and error into one string, so a single table can hold both kinds of outcome.
    EXPECT_EQ(got ? got->string() : got.error(), want) << asked;
  }
  // A .txt is refused before the file system is asked: even a missing root.
  EXPECT_EQ(gui::resolve_html_target(dir.path() / "gone", "a.txt").error(), "notAnHtmlFile");
  // With the same missing root, an HTML name passes the name test and fails only when the root is
  // resolved.
  EXPECT_EQ(gui::resolve_html_target(dir.path() / "gone", "a.html").error(), "fileNotFound");
}

// Covers escapes in both cases, cut or wrong escapes, bytes that decode to invalid UTF-8, and raw
// characters that are not allowed.
TEST(DecodedHeader, Table) {
  const std::string bad = "X-Name header is not valid percent-encoded UTF-8";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"caf%C3%A9.png", "café.png"},
      {"caf%c3%a9.png", "café.png"},
      {"a+b%20c", "a+b c"},
      {"tab\there", "tab\there"},
      {"", ""},
      {"a%2", bad},
      {"a%", bad},
      {"a%zz", bad},
      {"%FF", bad},
      {"caf\xC3\xA9", "X-Name header is not ASCII"},
      {"line\nbreak", "X-Name header is not ASCII"},
  };
  for (const auto& [value, want] : cases) {
    // The header is stored as "x-name" and asked for as "X-Name", so each row also relies on the
    // case-insensitive match. The error texts use the spelling asked for.
    const std::vector<std::pair<std::string, std::string>> headers = {{"Other", "x"}, {"x-name", value}};
    auto got = gui::decoded_header(headers, "X-Name");
    EXPECT_EQ(got ? *got : got.error(), want) << value;
  }
  const std::vector<std::pair<std::string, std::string>> none = {{"Other", "x"}};
  EXPECT_EQ(gui::decoded_header(none, "X-Name").error(), "missing X-Name header");
}

}  // namespace hosts_and_homes_test
