/*
 * Exercises the workspace document from its text form up to the commands that change it: parsing
 * and writing, the atomic file write, the load at startup, and the locked cycle within one process
 * and between two. The file tests work in a temporary directory, and most of them capture log
 * lines, since several outcomes differ only in what is logged. Expected documents are built with
 * `doc` and compared whole, so an unintended change to another field fails too.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell_state/settings_commands.hpp"
#include "app/shell_state/store.hpp"
#include "app/shell_state/workspace.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/temp_dir.hpp"

namespace shell_state_test {
namespace {

using shell_state::ShellWorkspace;

// Collects the log lines written while it lives.
class Lines {
 public:
  // The sink captures `this`, so the object must stay where it was built for as long as the sink
  // is installed.
  Lines() {
    previous_ = spawn_gate::install_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the sink is replaced while the mutex and the vector
  // still exist.
  ~Lines() { spawn_gate::install_log_sink(previous_); }
  // Matches any part of a line, so a test can name just the fields it cares about.
  bool has(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so that the const readers can take it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

// The stream is a temporary: the text is flushed and the file closed by the end of the statement,
// before the code under test reads it. An existing file is truncated.
void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A file that can't be opened gives an empty string, not a failure.
std::string get(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so the names are sorted to compare them with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// The parameters follow the order in which the fields are written to the file; `last` without a
// value stands for null.
ShellWorkspace doc(std::uint32_t version, std::map<std::string, bool> apps, std::optional<std::string> last,
                   bool tray) {
  ShellWorkspace d;
  d.schema_version = version;
  d.enabled_apps = std::move(apps);
  d.last_active_app = std::move(last);
  d.windows.close_to_tray = tray;
  return d;
}

TEST(ShellWorkspaceReader, Cases) {
  struct Case {
    std::string_view text;
    // No value means that the parser must refuse the text.
    std::optional<ShellWorkspace> want;
  };
  // Missing fields take defaults: version 1, no apps, no last app, tray on. Unknown fields are
  // skipped. The version must fit 32 unsigned bits, so 4294967295 passes and 4294967296 is
  // refused. A repeated app id keeps its last value, but a repeated field such as lastActiveApp is
  // refused. An array supplies the fields by position: [3,{"z":true},"z",[false]] gives version 3,
  // app z, last app z and tray off, while a fifth element is refused.
  const Case cases[] = {
      {"{}", doc(1, {}, std::nullopt, true)},
      {R"({"windows":{}})", doc(1, {}, std::nullopt, true)},
      {R"({"windows":{"closeToTray":false,"extra":[1,{"a":2}]},"other":{"x":[]}})", doc(1, {}, std::nullopt, false)},
      {R"({"schemaVersion":7})", doc(7, {}, std::nullopt, true)},
      {R"({"schemaVersion":4294967295})", doc(4294967295u, {}, std::nullopt, true)},
      {R"({"schemaVersion":-1})", std::nullopt},
      {R"({"schemaVersion":4294967296})", std::nullopt},
      {R"({"schemaVersion":1.5})", std::nullopt},
      {R"({"enabledApps":{"b":true,"a":false,"b":false}})", doc(1, {{"a", false}, {"b", false}}, std::nullopt, true)},
      {R"({"lastActiveApp":"x","lastActiveApp":"y"})", std::nullopt},
      {R"({"windows":{"closeToTray":true,"closeToTray":false}})", std::nullopt},
      {"{} x", std::nullopt},
      {"{} \t\r\n", doc(1, {}, std::nullopt, true)},
      {"[]", doc(1, {}, std::nullopt, true)},
      {R"([3,{"z":true},"z",[false]])", doc(3, {{"z", true}}, "z", false)},
      {R"([3,{},null])", doc(3, {}, std::nullopt, true)},
      {R"([1,{},null,[true],5])", std::nullopt},
      {R"({"windows":[true,false]})", std::nullopt},
      {R"({"enabledApps":{"a":1}})", std::nullopt},
      {R"({"lastActiveApp":5})", std::nullopt},
      {R"({"lastActiveApp":null})", doc(1, {}, std::nullopt, true)},
      {R"({"windows":{"closeToTray":"yes"}})", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals checks refusal and content at once; the text is printed because the
    // cases have no names.
    EXPECT_EQ(shell_state::parse_shell_workspace(c.text), c.want) << c.text;
  }
}

TEST(ShellWorkspaceWriter, WritesTheFixedLayout) {
  EXPECT_EQ(shell_state::write_shell_workspace(shell_state::built_in_defaults()),
            "{\n  \"schemaVersion\": 1,\n  \"enabledApps\": {\n    \"agents\": true\n  },\n  \"lastActiveApp\": null,\n"
            "  \"windows\": {\n    \"closeToTray\": true\n  }\n}");
  // The apps come out in key order, not in the order given here, and quotes and newlines are
  // escaped in keys and values alike.
  EXPECT_EQ(shell_state::write_shell_workspace(doc(7, {{"b", false}, {"a\"\n", true}}, "a\"\n", false)),
            "{\n  \"schemaVersion\": 7,\n  \"enabledApps\": {\n    \"a\\\"\\n\": true,\n    \"b\": false\n  },\n"
            "  \"lastActiveApp\": \"a\\\"\\n\",\n  \"windows\": {\n    \"closeToTray\": false\n  }\n}");
  // An empty app map stays on one line as {}, without an inner line break.
  EXPECT_EQ(shell_state::write_shell_workspace(doc(1, {}, std::nullopt, true)),
            "{\n  \"schemaVersion\": 1,\n  \"enabledApps\": {},\n  \"lastActiveApp\": null,\n"
            "  \"windows\": {\n    \"closeToTray\": true\n  }\n}");
  // what it writes reads back as itself
  const ShellWorkspace d = doc(9, {{"\xc3\xa9", true}, {"", false}}, "", false);
  // The last app is an empty string here, which must survive as a value distinct from null.
  EXPECT_EQ(shell_state::parse_shell_workspace(shell_state::write_shell_workspace(d)), d);
  // The same field order without white space; é is written as its UTF-8 bytes, not as an escape.
  EXPECT_EQ(shell_state::compact_json(d),
            R"({"schemaVersion":9,"enabledApps":{"":false,"é":true},"lastActiveApp":"","windows":{"closeToTray":false}})");
}

TEST(ShellWorkspaceFile, ModesAndTheStaleTemporary) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "sub" / "workspace.json";
  // Fixes the mask so that the mode of a new file is predictable: 0666 without 022 is 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(shell_state::write_shell_workspace_atomic(path, shell_state::built_in_defaults()));
  EXPECT_EQ(mode_of(path), 0644u);
  ::chmod(path.c_str(), 0600);
  // The second write creates a new file and renames it over the old one, so 0600 survives only
  // because the writer copies the mode; the mask alone would give 0644 again.
  ASSERT_TRUE(shell_state::write_shell_workspace_atomic(path, doc(2, {}, std::nullopt, true)));
  EXPECT_EQ(mode_of(path), 0600u);
  ::umask(old_mask);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"workspace.json"});

  // the next temporary name of this process, taken by a file left from a crash
  const std::string before = get(path);
  // Must be asked after the two writes above, since each of them uses up a number and changes the
  // next name.
  const std::vector<std::string> stale = {shell_state::next_temporary_path(path).string()};
  ASSERT_TRUE(stale[0].starts_with(path.string() + ".tmp." + std::to_string(::getpid()) + "."));
  put(stale[0], "stale");
  // The exclusive create meets the stale file and fails before anything is written.
  auto failed = shell_state::write_shell_workspace_atomic(path, doc(3, {}, std::nullopt, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "create shell workspace tmp");
  EXPECT_TRUE(failed.error().describe().starts_with("create shell workspace tmp: ")) << failed.error().describe();
  // Neither the stale file nor the document may change: the failed write must not unlink a
  // temporary it did not create.
  EXPECT_EQ(get(stale[0]), "stale");
  EXPECT_EQ(get(path), before);
}

TEST(ShellWorkspaceFile, StartupLoad) {
  testing_support::TempDir dir;
  Lines lines;
  EXPECT_EQ(shell_state::startup_load(dir.path(), ""), shell_state::built_in_defaults());
  EXPECT_TRUE(lines.has("[vantory] INFO shell.workspace-load apps=1 enabled=1 last_active=-"));
  // Loading defaults must not create a file, nor a lock file.
  EXPECT_TRUE(names_in(dir.path()).empty());

  // Schema version and windows are left out, so they come from the parser's defaults. The summary
  // counts two apps, one of them enabled.
  put(dir.path() / "workspace.json", R"({"enabledApps":{"a":true,"b":false},"lastActiveApp":"b"})");
  EXPECT_EQ(shell_state::startup_load(dir.path(), ""), doc(1, {{"a", true}, {"b", false}}, "b", true));
  EXPECT_TRUE(lines.has("apps=2 enabled=1 last_active=b"));

  // The first object is complete, but the trailing brace makes the whole text invalid; no part of
  // it is used.
  put(dir.path() / "workspace.json", "{\"schemaVersion\":1}{");
  EXPECT_EQ(shell_state::startup_load(dir.path(), ""), shell_state::built_in_defaults());
  EXPECT_TRUE(lines.has("[vantory] WARN shell.workspace-corrupt path=" + (dir.path() / "workspace.json").string() +
                        " \xe2\x80\x94 using defaults"));

  // not UTF-8: as if there were no file, without a word
  const std::size_t before = lines.all().size();
  put(dir.path() / "workspace.json", "{\"lastActiveApp\":\"\xff\"}");
  EXPECT_EQ(shell_state::startup_load(dir.path(), ""), shell_state::built_in_defaults());
  // Exactly one new line, the load summary, proves that no corruption warning was logged.
  ASSERT_EQ(lines.all().size(), before + 1);
  EXPECT_TRUE(lines.all().back().starts_with("[vantory] INFO shell.workspace-load"));
  // The reader used by the commands treats the same bytes as no document, so they would start from
  // memory.
  EXPECT_TRUE(std::holds_alternative<shell_state::NoDocument>(shell_state::read_shell_file(dir.path() / "workspace.json")));

  EXPECT_EQ(shell_state::startup_load(std::nullopt, "resolve app config dir"), shell_state::built_in_defaults());
  EXPECT_TRUE(lines.has("[vantory] WARN shell.workspace-path-failed err=resolve app config dir"));
}

TEST(ShellSettingsCommands, ChangesPersistAndAdoptThePeers) {
  testing_support::TempDir dir;
  Lines lines;
  // This directory does not exist yet; the first command has to create it for its lock file.
  const kit::DirResult<std::filesystem::path> data = dir.path() / "data";
  shell_state::ShellState state(shell_state::built_in_defaults());
  const auto file = dir.path() / "data" / "workspace.json";

  ASSERT_TRUE(shell_state::set_last_active_app(data, state, "notes"));
  ASSERT_TRUE(shell_state::set_app_enabled(data, state, "notes", true));
  // The agents entry comes from the built-in defaults, which served as the base while there was no
  // file.
  EXPECT_EQ(state.snapshot(), doc(1, {{"agents", true}, {"notes", true}}, "notes", true));
  ASSERT_TRUE(shell_state::set_app_enabled(data, state, "agents", false));
  EXPECT_EQ(state.snapshot().last_active_app, "notes");
  // Disabling the app that is last active also clears last_active_app; disabling agents above left
  // it at notes.
  ASSERT_TRUE(shell_state::set_app_enabled(data, state, "notes", false));
  EXPECT_EQ(state.snapshot(), doc(1, {{"agents", false}, {"notes", false}}, std::nullopt, true));
  EXPECT_EQ(shell_state::parse_shell_workspace(get(file)), state.snapshot());
  EXPECT_TRUE(lines.has("[vantory] INFO shell.app-enabled app=notes enabled=false"));
  EXPECT_TRUE(lines.has("[vantory] INFO shell.last-active app=notes"));
  // After each command file and memory are equal, so none of the re-reads may count as a peer's
  // change.
  EXPECT_FALSE(lines.has("adopted_peer_change"));

  // another instance disabled an app in the file meanwhile
  put(file, R"({"enabledApps":{"agents":false,"notes":false,"peer":false},"schemaVersion":5})");
  // The command changes only the tray flag. Version 5 and the peer entry must come from the file,
  // although this process's memory has version 1 and no such entry.
  ASSERT_TRUE(shell_state::set_close_to_tray(data, state, "main", false));
  EXPECT_TRUE(lines.has("[vantory] INFO shell.lock adopted_peer_change"));
  EXPECT_TRUE(lines.has("[vantory] INFO shell.close-to-tray enabled=false"));
  const ShellWorkspace both = doc(5, {{"agents", false}, {"notes", false}, {"peer", false}}, std::nullopt, false);
  EXPECT_EQ(state.snapshot(), both);
  // The peer's compact text has been rewritten in the fixed layout.
  EXPECT_EQ(get(file), shell_state::write_shell_workspace(both));

  // an invalid file: memory is the base and the write replaces the file
  put(file, "{oops");
  ASSERT_TRUE(shell_state::set_last_active_app(data, state, "x\ny"));
  EXPECT_TRUE(lines.has("[vantory] WARN shell.workspace-corrupt on=write \xe2\x80\x94 keeping memory"));
  EXPECT_EQ(shell_state::parse_shell_workspace(get(file))->last_active_app, "x\ny");
  // The newline becomes a space in the log, so the id can't start a log line of its own; the file
  // keeps the id unchanged, as checked above.
  EXPECT_TRUE(lines.has("[vantory] INFO shell.last-active app=x y"));
  // The lock file stays after the commands, but no temporary does.
  EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"workspace.json", "workspace.json.lock"}));
}

TEST(ShellSettingsCommands, CloseToTrayOnlyFromMain) {
  testing_support::TempDir dir;
  Lines lines;
  const kit::DirResult<std::filesystem::path> data = dir.path();
  shell_state::ShellState state(shell_state::built_in_defaults());
  // Near misses of "main" in case and length, and a label with a newline to show that the log line
  // stays in one piece.
  for (std::string_view caller : {"Main", "main2", "pop\nup"}) {
    auto refused = shell_state::set_close_to_tray(data, state, caller, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "shell_set_close_to_tray not allowed from webview '" + std::string(caller) + "': main window only");
  }
  EXPECT_TRUE(lines.has("[vantory] WARN shell.close-to-tray refused=1 caller=Main"));
  EXPECT_TRUE(lines.has("[vantory] WARN shell.close-to-tray refused=1 caller=pop up"));
  EXPECT_TRUE(names_in(dir.path()).empty());  // no lock taken, nothing written
  EXPECT_EQ(state.snapshot(), shell_state::built_in_defaults());
}

TEST(ShellSettingsCommands, AnUnreadableFileRefusesEveryCommand) {
  testing_support::TempDir dir;
  Lines lines;
  const kit::DirResult<std::filesystem::path> data = dir.path();
  // A directory in place of the file can be opened for reading but not read, which gives an error
  // other than a missing file.
  std::filesystem::create_directory(dir.path() / "workspace.json");
  shell_state::ShellState state(shell_state::built_in_defaults());
  const shell_state::Answer answers[] = {
      shell_state::set_close_to_tray(data, state, "main", false),
      shell_state::set_last_active_app(data, state, "a"),
      shell_state::set_app_enabled(data, state, "a", true),
  };
  for (const auto& a : answers) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), "workspaceUnreadable");
  }
  EXPECT_TRUE(lines.has("[vantory] WARN shell.lock refresh_failed kind=IsADirectory"));
  // The refusal comes before the store, so memory must not hold a change that the file lacks.
  EXPECT_EQ(state.snapshot(), shell_state::built_in_defaults());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "workspace.json"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "workspace.json"));

  // Without a data directory the command fails before it tries the lock, with the save error and
  // not workspaceUnreadable.
  const kit::DirResult<std::filesystem::path> unresolved =
      std::unexpected(kit::DirError{"resolve app config dir", std::nullopt});
  auto failed = shell_state::set_app_enabled(unresolved, state, "a", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to save workspace settings");
  EXPECT_TRUE(lines.has("[vantory] ERROR shell.workspace-save-failed err=resolve app config dir"));
}

TEST(ShellSettingsCommands, TwoProcessesKeepEveryChange) {
  testing_support::TempDir dir;
  const kit::DirResult<std::filesystem::path> data = dir.path();
  // The logs lie beside the temporary directory, not in it, so that the listing at the end shows
  // only the workspace files.
  const auto log_of = [&](char who) { return dir.path().parent_path() / (dir.path().filename().string() + who); };
  std::vector<pid_t> children;
  for (char who : {'a', 'b'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::ofstream log(log_of(who));
      spawn_gate::install_log_sink([&log](std::string_view line) { log << line << '\n'; });
      // each process starts from its own defaults and never sees the other's memory
      shell_state::ShellState state(shell_state::built_in_defaults());
      bool ok = true;
      for (int i = 0; i < 100; ++i) {
        // After a first failure the remaining calls are skipped, and the exit status reports it to
        // the parent.
        ok = ok && shell_state::set_app_enabled(data, state, std::string(1, who) + std::to_string(i), true).has_value();
      }
      // _exit runs no destructors, so buffered log lines would be lost without this flush.
      log.flush();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    // Both children must have ended before the file and the logs are read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto final_doc = shell_state::parse_shell_workspace(get(dir.path() / "workspace.json"));
  ASSERT_TRUE(final_doc);
  // 1 + 2 * 100 = 201: a single lost update would make the count smaller.
  EXPECT_EQ(final_doc->enabled_apps.size(), 201u);  // agents and 200 others
  for (char who : {'a', 'b'}) {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(final_doc->enabled_apps.contains(std::string(1, who) + std::to_string(i)));
  }
  // This holds even if the children run one after the other: the later one starts from defaults
  // and finds the other's apps in the file.
  EXPECT_NE((get(log_of('a')) + get(log_of('b'))).find("[vantory] INFO shell.lock adopted_peer_change"),
            std::string::npos);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"workspace.json", "workspace.json.lock"}));
  std::filesystem::remove(log_of('a'));
  std::filesystem::remove(log_of('b'));
}

}  // namespace
}  // namespace shell_state_test
