// The host scripts on a loopback SSH host: the settings write byte for byte
// and its change check, the journal probe and the auto-review probe with
// fake_muse as the host's Muse.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/muse_box/box.hpp"
#include "agents-plugin/providers/muse_box/scripts.hpp"
#include "testing/files.hpp"

namespace muse_box_host_test {

namespace fs = std::filesystem;
using namespace muse_box;

const std::string kFakeMuse = VANTORY_FAKE_MUSE;

muse_box::HostShell shell_of(const transport::Transport& t) {
  const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
  return muse_box::HostShell(ssh.alias, ssh.control_path);
}

class MuseBoxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  fs::path dir() const { return sshd_.home() / ".config" / "muse"; }
  fs::path settings() const { return dir() / "settings.json"; }
  std::expected<std::string, std::string> run(const std::string& script, const std::string& alias = "box") {
    return shell_of(sshd_.transport(alias)).run(script, kWriteDeadline);
  }

  remote_test::LoopbackSshd sshd_;
};

TEST_F(MuseBoxHost, TheWriteReplacesExactlyTheFileItRead) {
  struct Case {
    const char* what;
    std::optional<std::string> on_host;  // the file before the write
    std::optional<std::string> read;     // what the write was built on
    std::string bytes;
    std::string_view marker;
    std::string after;
  };
  const std::string doc = "{\n  \"schema_version\": 1\n}\n";
  const Case cases[] = {
      {"absent, written", std::nullopt, std::nullopt, doc, kWritten, doc},
      {"unchanged, replaced", "{}", "{}", doc, kWritten, doc},
      {"texts holding the delimiters and no final newline", "{\"a\":\"\nVY_MUSE_OLD\n\"}\n",
       "{\"a\":\"\nVY_MUSE_OLD\n\"}\n", "{\"b\":\"\nVY_MUSE_NEW\nVY_MUSE_NEW_\n\"}", kWritten,
       "{\"b\":\"\nVY_MUSE_NEW\nVY_MUSE_NEW_\n\"}"},
      {"edited after the read", "{\"edited\":true}", "{}", doc, kChanged, "{\"edited\":true}"},
      {"one byte more than read", "{} ", "{}", doc, kChanged, "{} "},
      {"created after it was read as missing", "{}", std::nullopt, doc, kChanged, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir());
    if (c.on_host) {
      fs::create_directories(dir());
      testing_support::spill(settings(), *c.on_host);
      ::chmod(settings().c_str(), 0640);
    }
    const auto out = run(write_script(c.read, c.bytes));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, std::string(c.marker) + "\n");
    EXPECT_EQ(testing_support::slurp(settings()), c.after);
    // The replacement keeps the old file's mode; nothing is left beside it.
    if (c.on_host) {
      struct stat st {};
      ASSERT_EQ(::stat(settings().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_TRUE(fs::exists(dir() / ".settings.json.lock"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++entries;
    EXPECT_EQ(entries, 2u);
  }

  // A failure before the rename answers no marker and leaves no file.
  fs::remove_all(sshd_.home() / ".config");
  fs::create_directories(sshd_.home() / ".config");
  testing_support::spill(dir(), "not a folder");
  const auto out = run(write_script(std::nullopt, doc));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(write_marker(*out), WriteMarker::none);
  EXPECT_EQ(testing_support::slurp(dir()), "not a folder");
}

TEST_F(MuseBoxHost, TheJournalProbePrintsTheCommitLinesOfTheFirstJournal) {
  const fs::path root = sshd_.home() / ".local" / "share" / "muse";
  const std::vector<std::string> candidates{"sessions/a/session.jsonl", "sessions/b/session.jsonl"};
  auto out = run(journal_script(candidates));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "VY_NO_JOURNAL\n");

  // The second candidate is the file: only its commit lines come back, a
  // stray binary byte included.
  fs::create_directories(root / "sessions" / "b");
  fs::create_directories(root / "sessions" / "a" / "session.jsonl");  // a folder is no journal
  testing_support::spill(root / "sessions" / "b" / "session.jsonl",
                         "{\"x\":1}\n{\"permission_profile_committed\":1}\n{\"y\":\"" + std::string(1, '\0') +
                             "\"}\n{\"payload_type\":\"runtime.session.permission_profile_committed\"}");
  out = run(journal_script(candidates));
  ASSERT_TRUE(out) << out.error();
  const JournalAnswer answer = read_journal_answer(*out);
  EXPECT_EQ(answer.kind, JournalAnswer::Kind::journal);
  EXPECT_EQ(answer.lines, (std::vector<std::string_view>{
                              "{\"permission_profile_committed\":1}",
                              "{\"payload_type\":\"runtime.session.permission_profile_committed\"}"}));
}

}  // namespace muse_box_host_test
