#include "agents-plugin/base/lazy/values.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace lazy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes an executable shell script `name` into `dir` and answers its path.
std::string write_program(const fs::path& dir, std::string_view name, std::string_view body) {
  const fs::path path = dir / name;
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body;
  }
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path.string();
}

std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(InstalledLocales, ListingTable) {
  struct Case {
    std::string_view listing;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"C\nPOSIX\n\n  en_US.UTF-8  \n", {"C", "POSIX", "en_US.UTF-8"}},
      {"C\r\nC.utf8\r\nPOSIX", {"C", "C.utf8", "POSIX"}},  // CR LF lines, the last without an end
      {"", {}},
      {"\n\r\n \t \n", {}},
      // Unicode white space (U+00A0, U+3000) is trimmed too.
      {"\xc2\xa0" "de_DE.utf8\xe3\x80\x80\n", {"de_DE.utf8"}},
      // An invalid byte becomes U+FFFD; the name is kept.
      {"fr_FR\xff\n", {"fr_FR\xef\xbf\xbd"}},
      // White space inside a line is kept.
      {"a b\n", {"a b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(locale_names(c.listing), c.want) << c.listing;
}

TEST(InstalledLocales, RunTable) {
  testing_support::TempDir dir;
  struct Case {
    std::string_view name;
    std::optional<std::string_view> body;  // none: no such program
    std::vector<std::string> want;
    bool warns;
  };
  const Case cases[] = {
      {"listing", R"([ "$1" = "-a" ] || exit 7; printf 'C\nPOSIX\n\n  en_US.UTF-8  \n')",
       {"C", "POSIX", "en_US.UTF-8"}, false},
      {"failing", "printf 'C\\n'; exit 1\n", {}, true},
      {"killed", "kill -9 $$\n", {}, true},
      {"hanging", "exec sleep 30\n", {}, true},
      {"missing", std::nullopt, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program =
        c.body ? write_program(dir.path(), c.name, *c.body) : (dir.path() / c.name).string();
    testing_support::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_installed_locales(Probe{program, 500ms}), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(log.matching("WARN locale_env.enumerate outcome=unavailable").size(), c.warns ? 1u : 0u);
  }
}

TEST(InstalledLocales, TheSystemListing) {
  if (!fs::exists("/usr/bin/locale")) GTEST_SKIP() << "no locale program";
  const auto names = read_installed_locales(locale_probe());
  EXPECT_NE(std::find(names.begin(), names.end(), "POSIX"), names.end());
}

TEST(NamedProfiles, ProductMajorTable) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"13.6.1", 13},
      {"14.0", 14},
      {"15", 15},
      {"15\n", 15},
      {" 14 .2", 14},
      {"+14.1", 14},
      {"\xc2\xa0" "14\xe3\x80\x80.1", 14},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-14", std::nullopt},
      {"++14", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {".14", std::nullopt},
      {"14a.0", std::nullopt},
      {"1 4.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(product_major(c.text), c.want) << c.text;
}

TEST(NamedProfiles, RunTable) {
  testing_support::TempDir dir;
  struct Case {
    std::string_view name;
    std::optional<std::string_view> body;  // none: no such program (as on Linux)
    bool want;
  };
  const Case cases[] = {
      {"older", R"([ "$1" = "-productVersion" ] || exit 7; echo 13.6.1)", false},
      {"fourteen", R"([ "$1" = "-productVersion" ] || exit 7; echo 14.0)", true},
      {"bare", "printf 15\n", true},
      {"failing", "echo 15; exit 1\n", false},
      {"garbage", "echo Darwin\n", false},
      {"silent", "exit 0\n", false},
      {"missing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program =
        c.body ? write_program(dir.path(), c.name, *c.body) : (dir.path() / c.name).string();
    testing_support::LogCapture log;
    EXPECT_EQ(read_named_profiles_supported(Probe{program, 2s}), c.want);
    EXPECT_EQ(log.matching("WARN browser.profiles_unsupported detail=named_profiles_refused_store_not_isolated").size(),
              c.want ? 0u : 1u);
  }
}

TEST(QuotaDir, MadeBelowTheDataDirectory) {
  testing_support::OwnHome home;
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const auto dir = make_quota_dir(kit::AppHandle{});
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, home.path() / ".config" / "vantory" / "quota");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Made again: the same directory.
  EXPECT_EQ(make_quota_dir(kit::AppHandle{}), dir);

  // A file where the directory belongs: none.
  fs::remove(*dir);
  std::ofstream(*dir) << "x";
  EXPECT_EQ(make_quota_dir(kit::AppHandle{}), std::nullopt);
  // A file where the data directory belongs: none.
  fs::remove_all(home.path() / ".config" / "vantory");
  std::ofstream(home.path() / ".config" / "vantory") << "x";
  EXPECT_EQ(make_quota_dir(kit::AppHandle{}), std::nullopt);
}

TEST(BrowserUserAgent, SafariVersionText) {
  EXPECT_EQ(safari_user_agent("17.4.1"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.4.1 Safari/605.1.15");
}

// The process-wide values: eight threads that ask for each at once share one
// build of it. Stand-ins for locale and sw_vers count their runs.
TEST(ProcessValues, EightThreadsBuildEachValueOnce) {
  testing_support::TempDir bin;
  const fs::path runs = bin.path() / "runs";
  write_program(bin.path(), "locale", "echo locale >> '" + (runs).string() + "'\nprintf 'C\\nPOSIX\\n'\n");
  write_program(bin.path(), "sw_vers", "echo sw_vers >> '" + (runs).string() + "'\necho 14.2\n");
  testing_support::PathGuard path(testing_support::path_with_first(bin.path().string()));
  testing_support::OwnHome home;
  testing_support::EnvGuard xdg(testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  testing_support::LogCapture log;

  constexpr std::size_t kThreads = 8;
  struct Seen {
    const std::vector<std::string>* locales = nullptr;
    bool profiles = false;
    const std::optional<fs::path>* quota = nullptr;
    const std::optional<std::string>* agent = nullptr;
    bool warned = false;
  };
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i].locales = &installed_locales();
        seen[i].profiles = named_profiles_supported();
        seen[i].quota = &quota_dir();
        seen[i].agent = &browser_user_agent();
        seen[i].warned = warn_newer_ui_state(2, 1);
      });
    }
  }
  std::ifstream in(runs);
  const std::string lines{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(lines.find("locale\n"), std::string::npos);
  // WebKitGTK's stores are always apart: no product version is asked for
  EXPECT_EQ(lines.find("sw_vers\n"), std::string::npos);
  EXPECT_EQ(count_lines(runs), 1u) << lines;

  std::size_t warned = 0;
  for (const Seen& s : seen) {
    EXPECT_EQ(s.locales, &installed_locales());
    EXPECT_TRUE(s.profiles);
    EXPECT_EQ(s.quota, &quota_dir());
    EXPECT_EQ(s.agent, &browser_user_agent());
    warned += s.warned ? 1 : 0;
  }
  EXPECT_EQ(installed_locales(), (std::vector<std::string>{"C", "POSIX"}));
  EXPECT_EQ(quota_dir(), home.path() / ".config" / "vantory" / "quota");
  EXPECT_EQ(browser_user_agent(), std::nullopt);
  EXPECT_EQ(warned, 1u);
  EXPECT_FALSE(warn_newer_ui_state(3, 1));
  EXPECT_EQ(log.matching("WARN ui_state.newer_schema").size(), 1u);
  EXPECT_EQ(log.matching("WARN ui_state.newer_schema found=2 readable=1").size(), 1u);
  EXPECT_EQ(log.matching("profiles_unsupported").size(), 0u);
  EXPECT_EQ(log.matching("locale_env").size(), 0u);
}

}  // namespace
}  // namespace lazy
