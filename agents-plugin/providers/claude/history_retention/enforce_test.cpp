// The transcript retention pass: what it makes of each kind of settings file,
// and whole passes against a loopback host (its file raised, left alone,
// created; an unparseable file untouched; an unreachable host), with the
// register's values and the log lines.
#include "agents-plugin/providers/claude/history_retention/enforce.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"

namespace enforce_test {

namespace {

namespace fs = std::filesystem;
using history_retention::HistoryRetention;
using claude_config::FileRead;

TEST(RetentionPlan, EachKindOfSettingsFile) {
  struct Case {
    FileRead file;
    std::string outcome;
    std::optional<std::string> text;  // what is written; none: nothing
  };
  const std::vector<Case> cases = {
      {FileRead::missing(), "created", "{\n  \"cleanupPeriodDays\": 36500\n}"},
      {FileRead::content("{}"), "set", "{\n  \"cleanupPeriodDays\": 36500\n}"},
      // a low or mistyped value is replaced in place; the other members keep their order
      {FileRead::content("{\"b\":1,\"cleanupPeriodDays\":30,\"a\":{\"x\":[1,2.5]}}"), "set",
       "{\n  \"b\": 1,\n  \"cleanupPeriodDays\": 36500,\n  \"a\": {\n    \"x\": [\n      1,\n      2.5\n    ]\n  }\n}"},
      {FileRead::content("{\"cleanupPeriodDays\":\"99999\",\"z\":true}"), "set",
       "{\n  \"cleanupPeriodDays\": 36500,\n  \"z\": true\n}"},
      {FileRead::content("{\"cleanupPeriodDays\":36499.9}"), "set", "{\n  \"cleanupPeriodDays\": 36500\n}"},
      {FileRead::content("{\"cleanupPeriodDays\":-40000}"), "set", "{\n  \"cleanupPeriodDays\": 36500\n}"},
      {FileRead::content("{\"cleanupPeriodDays\":null}"), "set", "{\n  \"cleanupPeriodDays\": 36500\n}"},
      {FileRead::content("{\"z\":0,\"cleanupPeriodDays\":{}}"), "set",
       "{\n  \"z\": 0,\n  \"cleanupPeriodDays\": 36500\n}"},
      // long enough already, integer or fractional
      {FileRead::content("{\"cleanupPeriodDays\":36500}"), "unchanged", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":36500.0}"), "unchanged", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":50000}"), "unchanged", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":18446744073709551615}"), "unchanged", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":1e300}"), "unchanged", std::nullopt},
      // a repeated key counts with its last value, as Claude Code reads it
      {FileRead::content("{\"cleanupPeriodDays\":30,\"cleanupPeriodDays\":40000}"), "unchanged", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":40000,\"a\":1,\"cleanupPeriodDays\":30}"), "set",
       "{\n  \"cleanupPeriodDays\": 36500,\n  \"a\": 1\n}"},
      // not a JSON object: never written
      {FileRead::content("[{\"cleanupPeriodDays\":30}]"), "unparseable", std::nullopt},
      {FileRead::content("{\"cleanupPeriodDays\":30,"), "unparseable", std::nullopt},
      {FileRead::content(""), "unparseable", std::nullopt},
      {FileRead::content("null"), "unparseable", std::nullopt},
      {FileRead::content("{} {}"), "unparseable", std::nullopt},
      // a number the reader cannot hold would be written back as something else
      {FileRead::content("{\"cleanupPeriodDays\":30,\"big\":1e400}"), "unparseable", std::nullopt},
      {FileRead::unreadable(), "ioError", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.bytes);
    const auto plan = history_retention::plan_retention(c.file);
    EXPECT_EQ(plan.outcome, c.outcome);
    EXPECT_EQ(plan.step, c.outcome == "ioError" ? "read" : "");
    EXPECT_EQ(plan.text, c.text);
  }
}

// The host's user settings file and what a pass must leave there.
struct EnHost {
  remote_test::LoopbackSshd sshd;
  fs::path claude_dir() const { return sshd.home() / ".claude"; }
  fs::path settings() const { return claude_dir() / "settings.json"; }
  fs::path lock() const { return claude_dir() / ".settings.json.lock"; }
  transport::HostConn conn(std::string id, std::string alias = "box") const {
    return {std::move(id), alias, sshd.control_dir() / (alias + ".sock")};
  }
};

ino_t en_inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(RetentionPass, EachSettingsFileOnALoopbackHost) {
  EnHost host;
  if (!host.sshd.unavailable().empty()) GTEST_SKIP() << host.sshd.unavailable();
  struct Case {
    std::string host_id;
    std::optional<std::string> before;  // the file's text; none: no file
    HistoryRetention want;
    std::string line;                  // the log line from its level on
    std::optional<std::string> after;  // the text written; none: the file is left as it was
  };
  const std::vector<Case> cases = {
      {"h-missing", std::nullopt, HistoryRetention::enforced, "INFO corrald.history_retention host=h-missing outcome=created",
       "{\n  \"cleanupPeriodDays\": 36500\n}"},
      {"h-low", "{\"model\":\"opus\",\"cleanupPeriodDays\":30,\"env\":{\"A\":\"1\"}}\n", HistoryRetention::enforced,
       "INFO corrald.history_retention host=h-low outcome=set",
       "{\n  \"model\": \"opus\",\n  \"cleanupPeriodDays\": 36500,\n  \"env\": {\n    \"A\": \"1\"\n  }\n}"},
      {"h-long", "{\"cleanupPeriodDays\": 36500.0}", HistoryRetention::enforced,
       "INFO corrald.history_retention host=h-long outcome=unchanged", std::nullopt},
      {"h-array", "[{\"cleanupPeriodDays\":30}]", HistoryRetention::unparseable,
       "WARN corrald.history_retention host=h-array outcome=unparseable", std::nullopt},
      {"h-broken", "{\"cleanupPeriodDays\":30,", HistoryRetention::unparseable,
       "WARN corrald.history_retention host=h-broken outcome=unparseable", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_id);
    fs::remove_all(host.claude_dir());
    if (c.before) {
      fs::create_directories(host.claude_dir());
      testing_support::spill(host.settings(), *c.before);
      fs::permissions(host.settings(), fs::perms(0640));
    }
    const ino_t inode = en_inode(host.settings());
    EXPECT_EQ(history_retention::retention_of(c.host_id), HistoryRetention::unknown);
    testing_support::LogCapture logs;
    EXPECT_EQ(history_retention::enforce_over_ssh(c.host_id, host.conn(c.host_id)), c.want);
    EXPECT_EQ(history_retention::retention_of(c.host_id), c.want);
    EXPECT_EQ(logs.events(), std::vector<std::string>{c.line});
    if (c.after) {
      EXPECT_EQ(testing_support::slurp(host.settings()), *c.after);
      if (c.before) {
        // the replacement keeps the file's mode
        const auto mode = fs::status(host.settings()).permissions() & fs::perms::all;
        EXPECT_EQ(mode, fs::perms(0640)) << static_cast<int>(mode);
      }
    } else {
      EXPECT_EQ(testing_support::slurp(host.settings()), c.before.value_or(""));
      EXPECT_EQ(en_inode(host.settings()), inode) << "the file was replaced";
      EXPECT_FALSE(fs::exists(host.lock())) << "a write was attempted";
    }
  }
}

TEST(RetentionPass, WhatIsNotKnownIsUnknown) {
  EnHost host;
  if (!host.sshd.unavailable().empty()) GTEST_SKIP() << host.sshd.unavailable();
  fs::create_directories(host.settings());  // not a regular file

  testing_support::LogCapture logs;
  EXPECT_EQ(history_retention::enforce_over_ssh("h-dir", host.conn("h-dir")), HistoryRetention::unknown);
  EXPECT_EQ(history_retention::enforce_over_ssh("h-down", host.conn("h-down", "box-down")), HistoryRetention::unknown);
  EXPECT_EQ(logs.events(), (std::vector<std::string>{
                               "WARN corrald.history_retention host=h-dir outcome=ioError step=read",
                               "WARN corrald.history_retention host=h-down outcome=ioError step=connect",
                           }));
  EXPECT_TRUE(fs::is_directory(host.settings()));

  // Another writer holds the file's lock past the write's wait: no retry.
  fs::remove_all(host.claude_dir());
  fs::create_directories(host.claude_dir());
  testing_support::spill(host.settings(), "{\"cleanupPeriodDays\":1}");
  {
    testing_support::FlockHolder holder(host.lock(), std::chrono::seconds(10));
    logs.take();
    EXPECT_EQ(history_retention::enforce_over_ssh("h-busy", host.conn("h-busy")), HistoryRetention::unknown);
  }
  EXPECT_EQ(logs.events(),
            std::vector<std::string>{"WARN corrald.history_retention host=h-busy outcome=ioError step=write"});
  EXPECT_EQ(testing_support::slurp(host.settings()), "{\"cleanupPeriodDays\":1}");

  // The register keeps each host's last value: a mended file is enforced next time.
  EXPECT_EQ(history_retention::retention_of("h-busy"), HistoryRetention::unknown);
  EXPECT_EQ(history_retention::enforce_over_ssh("h-busy", host.conn("h-busy")), HistoryRetention::enforced);
  EXPECT_EQ(history_retention::retention_of("h-busy"), HistoryRetention::enforced);
  EXPECT_EQ(history_retention::retention_of("h-dir"), HistoryRetention::unknown);
  EXPECT_EQ(history_retention::retention_of("h-never-seen"), HistoryRetention::unknown);
}

}  // namespace

}  // namespace enforce_test
