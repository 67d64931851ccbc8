// An agent's box from the stored records, and the reading of the host
// scripts' answers.
#include "agents-plugin/providers/muse/muse_box/box.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "agents-plugin/providers/muse/muse_box/scripts.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"

namespace muse_box_test {

namespace fs = std::filesystem;
using namespace muse_box;

// An agent record of the Muse kind. Without `host` it names none, the case that resolves to Local.
workspace::Agent bx_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.kind = workspace::AgentKind::muse;
  a.host_id = std::move(host);
  return a;
}

// Two projects, so a lookup has to search past the first. "full" sits on a host with both optional
// fields set, "bare" on one with neither, and "orphan" names a host id that no record carries.
workspace::Workspace bx_workspace() {
  workspace::Workspace ws;
  workspace::Project p0;
  p0.id = "p0";
  p0.agents = {bx_agent("a0")};
  workspace::Project p1;
  p1.id = "p1";
  p1.agents = {bx_agent("local"), bx_agent("full", "h1"), bx_agent("bare", "h2"), bx_agent("orphan", "gone")};
  ws.projects = {p0, p1};
  workspace::Host h1;
  h1.id = "h1";
  h1.alias = "box-one";
  // The final "/" matters: the joined clone path must still come out with single slashes.
  h1.remote_base_root = "/home/me/.vantory/";
  h1.remote_muse_path = "/home/me/.local/bin/muse";
  workspace::Host h2;
  h2.id = "h2";
  // The space has to be escaped in the socket's file name, as "=20" (its hex code), while "@"
  // stays as it is.
  h2.alias = "me@box two";
  ws.hosts = {h1, h2};
  return ws;
}

TEST(MuseBoxTarget, ResolvesFromTheStoredRecords) {
  const testing_support::OwnHome home;
  store::WorkspaceCell cell(bx_workspace());
  const fs::path sockets = home.path() / ".vantory" / "ssh";

  EXPECT_EQ(target_for(cell, "nobody"), Target(Local{}));
  EXPECT_EQ(target_for(cell, "local"), Target(Local{}));
  EXPECT_EQ(target_for(cell, "orphan"), std::unexpected(std::string("host not found")));

  // The clone on the host joins the base root without a doubled "/".
  EXPECT_EQ(target_for(cell, "full"),
            Target(Remote{"h1", "/home/me/.local/bin/muse", "/home/me/.vantory/clones/p1/full",
                          HostShell("box-one", sockets / "box-one.sock")}));
  // No base root: no clone; no Muse path recorded: none.
  EXPECT_EQ(target_for(cell, "bare"),
            Target(Remote{"h2", std::nullopt, std::nullopt, HostShell("me@box two", sockets / "me@box=20two.sock")}));
  // The test never makes this folder itself; resolving a host has to leave it in place for the
  // control socket.
  EXPECT_TRUE(fs::is_directory(sockets));

  // The host assignment is read at every call.
  cell.lock()->projects[1].agents[0].host_id = "h2";
  // Asserted first because the next line dereferences the result, which is undefined when it holds
  // an error.
  ASSERT_TRUE(target_for(cell, "local"));
  EXPECT_TRUE(std::holds_alternative<Remote>(*target_for(cell, "local")));

  // Without a HOME there is no socket path.
  const testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EXPECT_EQ(target_for(cell, "full"), std::unexpected(std::string("HOME environment variable is not set")));
  // "a0" is asked because "local" was moved to h2 above. An agent without a host needs no socket
  // path, so it resolves even without HOME.
  EXPECT_EQ(target_for(cell, "a0"), Target(Local{}));
}

// The tag gains a "_" for as long as the text contains it anywhere, even inside a line. The last
// case holds the tag with none, one and two underscores, so three are needed; "VY_MUSE_NE" is one
// letter short and changes nothing.
TEST(MuseBoxScripts, HeredocTagsGrowPastTheText) {
  struct Case {
    std::string_view text;
    std::string_view tag;
  };
  const Case cases[] = {
      {"", "VY_MUSE_NEW"},
      {R"({"a":"VY_MUSE_NE"})", "VY_MUSE_NEW"},
      {R"({"a":"VY_MUSE_NEW"})", "VY_MUSE_NEW_"},
      {"VY_MUSE_NEW\nVY_MUSE_NEW_\nx VY_MUSE_NEW__y", "VY_MUSE_NEW___"},
  };
  for (const Case& c : cases) EXPECT_EQ(heredoc_tag("VY_MUSE_NEW", c.text), c.tag) << c.text;
}

TEST(MuseBoxScripts, AnswersAreReadByTheirMarkers) {
  EXPECT_EQ(write_marker("VY_WRITTEN\n"), WriteMarker::written);
  // Earlier lines are skipped, and blanks and the carriage return around the marker are dropped.
  EXPECT_EQ(write_marker("motd\n  VY_BUSY \r\n"), WriteMarker::busy);
  EXPECT_EQ(write_marker("VY_CHANGED"), WriteMarker::changed);
  // Only the last line counts.
  EXPECT_EQ(write_marker("VY_WRITTEN\nmv: cannot move\n"), WriteMarker::none);
  EXPECT_EQ(write_marker(""), WriteMarker::none);
  // The marker has to be the whole line, not just its start.
  EXPECT_EQ(write_marker("VY_WRITTEN_\n"), WriteMarker::none);

  EXPECT_EQ(version_text("  muse 0.9.0 \r\nsecond\n"), "muse 0.9.0");
  EXPECT_EQ(version_text("muse 1.0"), "muse 1.0");
  // An empty first line gives no version, even with one below it; auto_review then stops before
  // probing.
  EXPECT_EQ(version_text("\nmuse 1.0\n"), "");

  // The first line with the probe-start id wins, without its carriage return; the noise, the other
  // id and the later duplicate are passed over.
  EXPECT_EQ(probe_answer_line("noise\n{\"id\":\"probe-init\"}\n{\"id\":\"probe-start\",\"x\":1}\r\n"
                              "{\"id\":\"probe-start\"}"),
            std::optional<std::string_view>("{\"id\":\"probe-start\",\"x\":1}"));
  EXPECT_EQ(probe_answer_line("VY_NO_PROBE\n"), std::nullopt);
  EXPECT_EQ(probe_answer_line("id: probe-start\n"), std::nullopt);

  // Text before the marker is dropped, a blank line within the journal stays as an empty entry,
  // and the last line needs no newline.
  const JournalAnswer journal = read_journal_answer("welcome\nVY_JOURNAL\n{\"a\":1}\r\n\n{\"b\":2}");
  EXPECT_EQ(journal.kind, JournalAnswer::Kind::journal);
  EXPECT_EQ(journal.lines, (std::vector<std::string_view>{"{\"a\":1}", "", "{\"b\":2}"}));
  EXPECT_EQ(read_journal_answer("VY_NO_JOURNAL\n").kind, JournalAnswer::Kind::no_journal);
  EXPECT_EQ(read_journal_answer("VY_JOURNAL\n").lines.size(), 0u);
  // Without either marker the answer is unreadable, so a failed shell does not pass for a session
  // without a journal.
  EXPECT_EQ(read_journal_answer("").kind, JournalAnswer::Kind::unreadable);
  EXPECT_EQ(read_journal_answer("bash: line 1: r: unbound variable\n").kind, JournalAnswer::Kind::unreadable);
}

}  // namespace muse_box_test
