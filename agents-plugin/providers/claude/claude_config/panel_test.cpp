// The panel's files, keys and values: which file wins, where each key is
// looked for, what is passed over, and this computer's read rules.
#include "agents-plugin/providers/claude/claude_config/panel.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_panel_test {
namespace {

namespace fs = std::filesystem;
using claude_config::FileRead;

// Files held in memory; any other path is missing.
class PtMapStore final : public claude_config::SettingsStore {
 public:
  std::map<std::string, FileRead, std::less<>> files;
  mutable std::vector<std::string> reads;

  FileRead read(std::string_view path) const override {
    reads.emplace_back(path);
    const auto it = files.find(path);
    return it == files.end() ? FileRead::missing() : it->second;
  }
  std::expected<void, std::string> write(std::string_view, std::string_view) override {
    return std::unexpected(std::string("unused"));
  }
  std::expected<claude_config::SettingsLock, std::string> lock(std::string_view) override {
    return std::unexpected(std::string("unused"));
  }
};

// "key=value@source" per entry, in order.
std::vector<std::string> pt_summary(const std::vector<claude_config::ConfigValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.key + "=" + boost::json::serialize(v.value) + "@" + v.source);
  return out;
}

TEST(SettingsFiles, PrecedenceOrderAndTheBareConfigFolder) {
  const claude_config::LocalFs fs_store;
  using F = claude_config::SettingsFile;
  EXPECT_EQ(claude_config::settings_files(fs_store, "/w", std::nullopt, "/h"),
            (std::vector<F>{{"/w/.claude/settings.local.json", "projectLocal"},
                            {"/w/.claude/settings.json", "project"},
                            {"/h/.claude/settings.json", "user"},
                            {"/h/.claude.json", "legacy"}}));
  EXPECT_EQ(claude_config::settings_files(fs_store, std::nullopt, "/app/bare-claude", "/h"),
            (std::vector<F>{{"/app/bare-claude/settings.json", "user"}, {"/app/bare-claude/.claude.json", "legacy"}}));
  EXPECT_EQ(claude_config::settings_paths(fs_store, "/w", std::nullopt, "/h"),
            (std::vector<std::string>{"/w/.claude/settings.local.json", "/w/.claude/settings.json",
                                      "/h/.claude/settings.json", "/h/.claude.json"}));
}

TEST(PanelKeyPaths, FixedNamesAndEverythingElseAtTheTop) {
  using P = std::vector<std::vector<std::string>>;
  EXPECT_EQ(claude_config::panel_key_paths("tips"), (P{{"spinnerTipsEnabled"}}));
  EXPECT_EQ(claude_config::panel_key_paths("chrome"), (P{{"claudeInChromeDefaultEnabled"}}));
  EXPECT_EQ(claude_config::panel_key_paths("permissionMode"), (P{{"permissions", "defaultMode"}, {"permissionMode"}}));
  EXPECT_EQ(claude_config::panel_key_paths("worktreeBaseRef"), (P{{"worktree", "baseRef"}}));
  EXPECT_EQ(claude_config::panel_key_paths("model"), (P{{"model"}}));
  EXPECT_EQ(claude_config::panel_key_paths("spinnerTipsEnabled"), (P{{"spinnerTipsEnabled"}}));
}

TEST(ReadIn, TheFirstFileWithANonNullValueWins) {
  const std::string local = "/w/.claude/settings.local.json";
  const std::string project = "/w/.claude/settings.json";
  const std::string user = "/h/.claude/settings.json";
  const std::string legacy = "/h/.claude.json";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path -> text
    std::vector<std::string> keys;
    claude_config::StoragePaths storage;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a null in a nearer file counts as absent",
       {{local, R"({"spinnerTipsEnabled":null})"}, {user, R"({"spinnerTipsEnabled":false})"}},
       {"tips"},
       {},
       {"tips=false@user"}},
      {"permissions.defaultMode before permissionMode in one file",
       {{user, R"({"permissionMode":"plan","permissions":{"defaultMode":"acceptEdits"}})"}},
       {"permissionMode"},
       {},
       {"permissionMode=\"acceptEdits\"@user"}},
      {"files first, places second",
       {{project, R"({"permissionMode":"plan"})"}, {user, R"({"permissions":{"defaultMode":"acceptEdits"}})"}},
       {"permissionMode"},
       {},
       {"permissionMode=\"plan\"@project"}},
      {"a storage path first, then the key's own name",
       {{project, R"({"x":1})"}, {user, R"({"a":{"b":2}})"}},
       {"x"},
       {{"x", {"a", "b"}}},
       {"x=1@project"}},
      {"the storage path within one file wins over the own name",
       {{user, R"({"x":1,"a":{"b":2}})"}},
       {"x"},
       {{"x", {"a", "b"}}},
       {"x=2@user"}},
      {"a storage path equal to the name: the top level only",
       {{user, R"({"a":{"x":3},"x":4})"}},
       {"x"},
       {{"x", {"x"}}},
       {"x=4@user"}},
      {"an empty storage path: the top level",
       {{user, R"({"x":5})"}},
       {"x"},
       {{"x", {}}},
       {"x=5@user"}},
      {"a fixed key ignores its storage path",
       {{user, R"({"s":{"t":true},"spinnerTipsEnabled":false})"}},
       {"tips"},
       {{"tips", {"s", "t"}}},
       {"tips=false@user"}},
      {"an array file and a file that is no JSON contribute nothing",
       {{local, R"([{"model":"a"}])"}, {project, R"({"model":"b",})"}, {legacy, R"({"model":"c"})"}},
       {"model"},
       {},
       {"model=\"c\"@legacy"}},
      {"a walk through a value that is no object finds nothing",
       {{project, R"({"worktree":"main"})"}, {user, R"({"worktree":{"baseRef":"dev"}})"}},
       {"worktreeBaseRef"},
       {},
       {"worktreeBaseRef=\"dev\"@user"}},
      {"key order, absent keys left out, values copied whole",
       {{user, R"({"model":"opus","env":{"A":"1"}})"}},
       {"missing", "env", "model", "missing"},
       {},
       {"env={\"A\":\"1\"}@user", "model=\"opus\"@user"}},
  };
  for (const Case& c : cases) {
    PtMapStore store;
    for (const auto& [path, text] : c.files) store.files.emplace(path, FileRead::content(text));
    const auto values = claude_config::read_in(store, "/w", std::nullopt, "/h", c.keys, c.storage);
    EXPECT_EQ(pt_summary(values), c.want) << c.name;
  }
}

TEST(ReadIn, UnreadableFilesAreSkippedAndKeysPastFiveHundredIgnored) {
  PtMapStore store;
  store.files.emplace("/w/.claude/settings.local.json", FileRead::unreadable());
  store.files.emplace("/h/.claude/settings.json", FileRead::content(R"({"k499":"yes","k500":"no","model":"m"})"));
  std::vector<std::string> keys;
  for (int i = 0; i < 501; ++i) keys.push_back("k" + std::to_string(i));
  const auto values = claude_config::read_in(store, "/w", std::nullopt, "/h", keys, {});
  EXPECT_EQ(pt_summary(values), std::vector<std::string>{"k499=\"yes\"@user"});
  // Each file is read once, whatever the number of keys.
  EXPECT_EQ(store.reads.size(), 4u);
  // No file at all: nothing, and no error.
  const PtMapStore empty;
  EXPECT_TRUE(claude_config::read_in(empty, std::nullopt, std::nullopt, "/h", {"model"}, {}).empty());
}

TEST(ConfigValuesJson, KeyValueSourceInThatOrder) {
  const std::vector<claude_config::ConfigValue> values = {{"tips", false, "user"},
                                                          {"env", json::Object{{"A", "1"}}, "project"}};
  EXPECT_EQ(boost::json::serialize(claude_config::config_values_json(values)),
            R"([{"key":"tips","value":false,"source":"user"},{"key":"env","value":{"A":"1"},"source":"project"}])");
}

// Creates `path` with `size` bytes (a sparse file).
void pt_sized(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(LocalFsRead, MissingUnreadableAndTheSizeLimit) {
  testing_support::TempDir dir("vantory-claude-config");
  const fs::path d = dir.path();
  testing_support::spill(d / "plain.json", "{\"a\":1}");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "plain.json", d / "link.json");
  fs::create_symlink(d / "nowhere", d / "dangling.json");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  const off_t limit = static_cast<off_t>(claude_config::kMaxLocalFile);
  pt_sized(d / "exact", limit);
  pt_sized(d / "over", limit + 1);

  const claude_config::LocalFs store;
  EXPECT_EQ(store.read((d / "plain.json").string()), FileRead::content("{\"a\":1}"));
  EXPECT_EQ(store.read((d / "link.json").string()), FileRead::content("{\"a\":1}"));
  EXPECT_EQ(store.read((d / "absent.json").string()), FileRead::missing());
  EXPECT_EQ(store.read((d / "dangling.json").string()), FileRead::missing());
  EXPECT_EQ(store.read((d / "folder").string()), FileRead::unreadable());
  EXPECT_EQ(store.read((d / "fifo").string()), FileRead::unreadable());
  const FileRead exact = store.read((d / "exact").string());
  EXPECT_EQ(exact.kind, FileRead::Kind::Content);
  EXPECT_EQ(exact.bytes.size(), claude_config::kMaxLocalFile);
  EXPECT_EQ(store.read((d / "over").string()), FileRead::unreadable());
  if (::geteuid() != 0) {
    testing_support::spill(d / "secret.json", "{}");
    fs::permissions(d / "secret.json", fs::perms::none);
    EXPECT_EQ(store.read((d / "secret.json").string()), FileRead::unreadable());
  }
}

}  // namespace
}  // namespace claude_config_panel_test
