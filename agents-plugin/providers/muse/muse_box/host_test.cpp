// Muse on a loopback SSH host: the settings write script byte for byte and
// its change check, the default-profile write (the lock held, a host without
// flock nor perl, answers it cannot read, a file edited meanwhile), the
// auto-review probe with fake_muse as the host's Muse, and the journal probe.
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/muse/muse_box/box.hpp"
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"
#include "agents-plugin/providers/muse/muse_box/scripts.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/history/muse_journal.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"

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
  // The host's settings folder afresh, with `bytes` as its settings file.
  void put_settings(const std::optional<std::string>& bytes) {
    fs::remove_all(dir());
    if (!bytes) return;
    fs::create_directories(dir());
    testing_support::spill(settings(), *bytes);
  }
  std::expected<std::string, std::string> run(const std::string& script, const std::string& alias = "box") {
    return shell_of(sshd_.transport(alias)).run(script, kWriteDeadline);
  }

  remote_test::LoopbackSshd sshd_;
};

// The host's shell, with something done on the host after a given run
// (counting from 1) answered.
class EditingShell final : public BoxShell {
 public:
  EditingShell(HostShell host, std::function<void(int run)> after) : host_(std::move(host)), after_(std::move(after)) {}
  std::expected<std::string, std::string> run(std::string_view script,
                                              std::chrono::milliseconds deadline) const override {
    auto out = host_.run(script, deadline);
    after_(++runs_);
    return out;
  }
  transport::PtyCommand pty_command(const std::vector<std::string>& argv) const override {
    return host_.pty_command(argv);
  }
  int runs() const { return runs_; }

 private:
  HostShell host_;
  std::function<void(int)> after_;
  mutable std::atomic<int> runs_{0};
};

std::string profile_doc(const std::string& profile) {
  return muse_config::serialise(
      boost::json::parse(R"({"schema_version":1,"permissions":{"schema_version":1,"default_profile":")" + profile +
                         R"("}})"));
}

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
    put_settings(c.on_host);
    if (c.on_host) ::chmod(settings().c_str(), 0640);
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

TEST_F(MuseBoxHost, TheDefaultProfileIsWrittenUnderTheHostsLock) {
  using Answer = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    const char* what;
    std::optional<std::string> on_host;
    std::optional<std::string> profile;
    Answer answer;
    std::optional<std::string> after;  // none: the file is as it was
  };
  const auto prior = [](std::string p) { return Answer(std::optional<std::string>(std::move(p))); };
  const auto refused = [](std::string code) { return Answer(std::unexpected(std::move(code))); };
  const Case cases[] = {
      {"a missing file", std::nullopt, ":read-only", std::optional<std::string>(), profile_doc(":read-only")},
      {"over a profile, the user's keys kept in order",
       R"({"theme":"dark","permissions":{"default_profile":":ask-me","x":[1]}})", ":auto-review", prior(":ask-me"),
       "{\n  \"theme\": \"dark\",\n  \"permissions\": {\n    \"default_profile\": \":auto-review\",\n    \"x\": [\n      "
       "1\n    ],\n    \"schema_version\": 1\n  },\n  \"schema_version\": 1\n}\n"},
      {"cleared", R"({"permissions":{"default_profile":":unrestricted"}})", std::nullopt, prior(":unrestricted"),
       "{\n  \"permissions\": {\n    \"schema_version\": 1\n  },\n  \"schema_version\": 1\n}\n"},
      {"a profile of no id", std::nullopt, ":mine", refused("harnessInvalidValue"), std::nullopt},
      {"a newer schema", R"({"schema_version":2})", ":ask-me", refused("museSettingsSchema"), std::nullopt},
      {"not JSON", "{", ":ask-me", refused("museSettingsCorrupt"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_settings(c.on_host);
    testing_support::LogCapture log;
    const HostShell shell = shell_of(sshd_.transport());
    EXPECT_EQ(RemoteMuse(shell, "h1", "muse").write_profile(c.profile), c.answer);
    if (c.after) {
      EXPECT_EQ(testing_support::slurp(settings()), *c.after);
      EXPECT_EQ(log.matching("INFO muse_box.write_profile host_id=h1 outcome=written").size(), 1u);
    } else {
      EXPECT_EQ(fs::exists(settings()), c.on_host.has_value());
      if (c.on_host) {
        EXPECT_EQ(testing_support::slurp(settings()), *c.on_host);
      }
      EXPECT_TRUE(log.matching("muse_box.write_profile").empty());
    }
  }

  // Another holder of the lock: the host waits 2 s for it, then answers busy.
  fs::remove_all(dir());
  fs::create_directories(dir());
  testing_support::FlockHolder holder(dir() / ".settings.json.lock");
  ASSERT_TRUE(holder.held());
  const HostShell box = shell_of(sshd_.transport());
  EXPECT_EQ(RemoteMuse(box, "h1", "muse").write_profile(":ask-me"), refused("museSettingsBusy"));
  EXPECT_FALSE(fs::exists(settings()));
  // A box without flock (nor perl) writes without the lock.
  const HostShell nolock = shell_of(sshd_.transport("box-nolock"));
  EXPECT_EQ(RemoteMuse(nolock, "h2", "muse").write_profile(":ask-me"), Answer(std::optional<std::string>()));
  EXPECT_EQ(testing_support::slurp(settings()), profile_doc(":ask-me"));
}

TEST_F(MuseBoxHost, AnswersThatCannotBeReadRefuseTheWrite) {
  const HostShell shell = shell_of(sshd_.transport());
  const RemoteMuse muse(shell, "h1", "muse");
  // The write cannot make the settings folder: no marker comes back.
  fs::create_directories(sshd_.home() / ".config");
  testing_support::spill(dir(), "");
  EXPECT_EQ(muse.write_profile(":ask-me"), std::unexpected(std::string("configWriteFailed:remote")));
  fs::remove(dir());
  // A folder where the file should be is too large for a host's read.
  fs::create_directories(settings());
  EXPECT_EQ(muse.write_profile(":ask-me"), std::unexpected(std::string("museSettingsTooLarge")));
  fs::remove_all(dir());
  // A login script that talks first spoils the read's answer.
  testing_support::spill(sshd_.home() / ".bashrc", "echo 'Welcome to the box'\n");
  EXPECT_EQ(muse.write_profile(":ask-me"), std::unexpected(std::string("museSettingsUnreadable")));
  fs::remove(sshd_.home() / ".bashrc");
  EXPECT_FALSE(fs::exists(settings()));
  // An unreachable host answers the shell's error.
  const HostShell down = shell_of(sshd_.transport("box-down"));
  EXPECT_EQ(RemoteMuse(down, "h1", "muse").write_profile(":ask-me"),
            std::unexpected(std::string("host is unreachable over SSH")));
}

TEST_F(MuseBoxHost, AFileEditedBetweenTheReadAndTheWriteIsReadAgainOnce) {
  put_settings(R"({"a":1})");
  // Edited right after the first read: the second attempt writes on top of the edit.
  const EditingShell once(shell_of(sshd_.transport()), [&](int run) {
    if (run == 1) testing_support::spill(settings(), R"({"a":2,"permissions":{"default_profile":":read-only"}})");
  });
  using Answer = std::expected<std::optional<std::string>, std::string>;
  EXPECT_EQ(RemoteMuse(once, "h1", "muse").write_profile(":ask-me"), Answer(":read-only"));
  EXPECT_EQ(once.runs(), 4);
  EXPECT_EQ(testing_support::slurp(settings()),
            "{\n  \"a\": 2,\n  \"permissions\": {\n    \"default_profile\": \":ask-me\",\n    \"schema_version\": "
            "1\n  },\n  \"schema_version\": 1\n}\n");

  // Edited after every read: busy after the second attempt, the edit kept.
  int edits = 0;
  const EditingShell always(shell_of(sshd_.transport()), [&](int run) {
    if (run % 2 == 1) testing_support::spill(settings(), "{\"edit\":" + std::to_string(++edits) + "}");
  });
  EXPECT_EQ(RemoteMuse(always, "h1", "muse").write_profile(":ask-me"),
            std::unexpected(std::string("museSettingsBusy")));
  EXPECT_EQ(always.runs(), 4);
  EXPECT_EQ(testing_support::slurp(settings()), "{\"edit\":2}");

  // A file made after it was read as missing counts as a change.
  fs::remove_all(dir());
  const EditingShell created(shell_of(sshd_.transport()), [&](int run) {
    if (run == 1) {
      fs::create_directories(dir());
      testing_support::spill(settings(), "{}");
    }
  });
  EXPECT_EQ(RemoteMuse(created, "h1", "muse").write_profile(":ask-me"), Answer(std::optional<std::string>()));
  EXPECT_EQ(created.runs(), 4);
}

class MuseBoxProbe : public MuseBoxHost {
 protected:
  // The host's Muse: a program that records its starts and runs fake_muse
  // with `env` (the host's sessions get none of the test's environment).
  void muse(const std::string& env) {
    fs::create_directories(program().parent_path());
    testing_support::spill(program(), "#!/bin/sh\n" + env + "export FAKE_MUSE_CALLS='" + calls().string() +
                                          "' FAKE_MUSE_RECORD='" + record().string() + "'\nexec '" + kFakeMuse +
                                          "' \"$@\"\n");
    ::chmod(program().c_str(), 0755);
    std::error_code ec;
    fs::remove(calls(), ec);
    fs::remove(record(), ec);
  }
  fs::path program() const { return sshd_.home() / "opt" / "muse it" / "muse"; }
  fs::path calls() const { return sshd_.scratch() / "calls"; }
  fs::path record() const { return sshd_.scratch() / "record"; }
  std::size_t starts() const {
    const std::string text = testing_support::slurp(calls());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

TEST_F(MuseBoxProbe, AutoReviewVerdictsAreKeptPerHostAndVersion) {
  struct Case {
    const char* what;
    std::string probe;  // FAKE_MUSE_PROBE
    bool answer;
    const char* verdict;  // logged; none: nothing logged
    std::optional<bool> kept;
  };
  // fake_muse answers "available" only when the probe set up its private
  // settings (":auto-review") and its workspace.
  const Case cases[] = {
      {"a session", "available", true, "available", true},
      {"no reviewer", "unavailable", false, "unavailable", false},
      {"another error", "error", false, "none", std::nullopt},
      {"an answer that is no JSON", "garbage", false, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    muse("export FAKE_MUSE_PROBE=" + c.probe + "\n");
    muse_permission::VerdictCache cache;
    testing_support::LogCapture log;
    const HostShell shell = shell_of(sshd_.transport());
    const RemoteMuse remote(shell, "h1", program().string());
    EXPECT_EQ(remote.auto_review(cache), c.answer);
    EXPECT_EQ(starts(), 2u);
    const auto lines = log.matching("muse_permission.auto_review_probe");
    if (c.verdict) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string("INFO muse_permission.auto_review_probe host_id=h1 verdict=") + c.verdict),
                std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_EQ(cache.find("h1", "muse 0.9.0"), c.kept);
    // A kept verdict answers with the version query alone; another is probed again.
    EXPECT_EQ(remote.auto_review(cache), c.answer);
    EXPECT_EQ(starts(), c.kept ? 3u : 4u);
  }

  // The probe's Muse: the echo provider in the probe's own workspace, fed
  // the three messages.
  const std::string started = testing_support::slurp(calls());
  const std::size_t serve = started.find(R"({"args":["serve","--provider","echo","--no-session-log"],"cwd":")");
  ASSERT_NE(serve, std::string::npos) << started;
  const std::string line = started.substr(serve, started.find('\n', serve) - serve);
  EXPECT_TRUE(line.ends_with(R"(/ws","env":{"MUSE_NO_AUTO_UPDATE":"1"}})")) << line;
  const std::string fed = testing_support::slurp(record());
  EXPECT_EQ(fed.rfind(std::string(muse_permission::kProbeInitialize) + "\n" +
                          std::string(muse_permission::kProbeInitialized) + "\n" +
                          R"({"jsonrpc":"2.0","id":"probe-start","method":"session/start","params":{"commandId":"01a10000-0000-7000-8000-000000000001","workspaceRoot":")",
                      0),
            0u)
      << fed;

  // A Muse that names no version is never probed.
  muse("export FAKE_MUSE_VERSION_MODE=empty\n");
  muse_permission::VerdictCache cache;
  testing_support::LogCapture log;
  const HostShell shell = shell_of(sshd_.transport());
  EXPECT_FALSE(RemoteMuse(shell, "h1", program().string()).auto_review(cache));
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(log.matching("auto_review_probe").empty());
  // Nor is one on a host that cannot be reached.
  const HostShell down = shell_of(sshd_.transport("box-down"));
  EXPECT_FALSE(RemoteMuse(down, "h1", program().string()).auto_review(cache));
}

TEST_F(MuseBoxHost, TheJournalProbeFindsTheLatestCommitOnTheHost) {
  const std::string session = "01900000-0000-7000-8000-000000000abc";
  const auto candidates = muse_journal::session_journal_candidates(session);
  ASSERT_TRUE(candidates);
  const fs::path root = sshd_.home() / ".local" / "share" / "muse";
  const HostShell shell = shell_of(sshd_.transport());
  using Answer = std::expected<std::optional<muse_permission::Committed>, std::string>;
  EXPECT_EQ(muse_journal_probe_remote(shell, session), Answer(std::nullopt));

  // The day before's journal (the first candidate is a folder): the highest
  // epoch wins, the later line on a tie, across a stray binary byte.
  const auto commit = [](int epoch, const char* id) {
    return fmt::format(R"({{"payload_type":"runtime.session.permission_profile_committed","payload":{{"permission_epoch":{},"source":{{"kind":"user","id":"{}"}}}}}})",
                       epoch, id);
  };
  fs::create_directories(root / candidates->at(0));
  fs::create_directories((root / candidates->at(1)).parent_path());
  testing_support::spill(root / candidates->at(1), commit(9, ":ask-me") + "\n{\"x\":\"" + std::string(1, '\0') +
                                                      "\"}\n" + commit(9, ":read-only") + "\n" +
                                                      commit(7, ":unrestricted") + "\n");
  EXPECT_EQ(muse_journal_probe_remote(shell, session),
            Answer(muse_permission::Committed{"user", ":read-only", 9}));

  // A journal without commits, an id that names no journal, a host that
  // cannot be asked.
  testing_support::spill(root / candidates->at(1), "{\"x\":1}\n");
  EXPECT_EQ(muse_journal_probe_remote(shell, session), Answer(std::nullopt));
  EXPECT_EQ(muse_journal_probe_remote(shell, "../../etc"), Answer(std::nullopt));
  const HostShell down = shell_of(sshd_.transport("box-down"));
  EXPECT_EQ(muse_journal_probe_remote(down, session), std::unexpected(std::string("journalUnreadable")));
}

}  // namespace muse_box_host_test
