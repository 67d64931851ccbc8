// The side column's Providers part, driven through WebDriver: a line per
// provider from the status the plug-in reads, and Claude Code (fake_claude)
// signed in from it: the sign-in page opened through the shell's opener, a
// rejected code, the accepted one, a sign-out, and a sign-in cancelled.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/files.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::providers_part_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

const std::string kUrl =
    "https://claude.ai/oauth/authorize?code=true&client_id=fake-client&response_type=code&state=fake-state";

webdriver::Result<void> wait_text(webdriver::Session& page, const std::string& css, const std::string& want,
                                  Millis limit = Millis{30000}) {
  return page.wait_until([&]() -> webdriver::Result<bool> { return content_of(page, css) == want; }, limit,
                         css + " reading \"" + want + "\"");
}

webdriver::Result<void> wait_gone(webdriver::Session& page, const std::string& css, Millis limit = Millis{30000}) {
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto found = page.execute("return document.querySelector(arguments[0]) === null;", json::Array{json::Value(css)});
        if (!found) return std::unexpected(found.error());
        return found->is_bool() && found->as_bool();
      },
      limit, css + " gone");
}

// Types `code` into the Claude Code sign-in's field (emptied first) and clicks Submit.
webdriver::Result<void> submit_code(webdriver::Session& page, const std::string& code) {
  auto field = page.find("#provider-claude-code");
  if (!field) return std::unexpected(field.error());
  if (auto cleared = page.clear(*field); !cleared) return cleared;
  if (auto typed = page.send_keys(*field, code); !typed) return typed;
  return click_in_list(page, "#provider-claude-submit");
}

TEST_F(WindowTest, TheProvidersPartSignsClaudeCodeInAndOut) {
  Options options;
  options.prepare = put_url_recorder;
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string claude = "#provider-claude-state";

  // a line per provider: fake_claude is installed and signed out; no codex or muse here
  auto version = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, claude).ends_with(" · not signed in"); }, 60s,
      "Claude Code's status");
  ASSERT_TRUE(version) << version.error().describe() << "\n" << window->log();
  EXPECT_TRUE(content_of(page, claude).starts_with("Installed ")) << content_of(page, claude);
  ASSERT_TRUE(wait_text(page, "#provider-codex-state", "Not installed"));
  ASSERT_TRUE(wait_text(page, "#provider-muse-state", "Not installed"));
  EXPECT_TRUE(displayed(page, "#provider-codex-install"));
  EXPECT_TRUE(displayed(page, "#provider-muse-install"));
  EXPECT_TRUE(displayed(page, "#provider-claude-sign-in"));
  EXPECT_EQ(page.execute("return document.querySelector('#provider-claude-sign-out') === null;")->as_bool(), true);

  // Sign in: the address is shown and opened outside the page
  ASSERT_TRUE(click_in_list(page, "#provider-claude-sign-in"));
  ASSERT_TRUE(wait_text(page, "#provider-claude-url", kUrl)) << window->log();
  EXPECT_TRUE(displayed(page, "#provider-claude-code"));
  EXPECT_TRUE(displayed(page, "#provider-claude-cancel"));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> { return slurp(window->home() / "opened") == kUrl + "\n"; }, 30s,
      "the address opened");
  EXPECT_TRUE(opened) << opened.error().describe() << "\nopened: " << slurp(window->home() / "opened") << "\n"
                      << content_of(page, "#provider-claude-error");

  // a rejected code: its text shown, the field stays with the code
  ASSERT_TRUE(submit_code(page, "wrong"));
  ASSERT_TRUE(wait_text(page, "#provider-claude-rejected", "The code was not accepted. Paste it again."))
      << window->log();
  EXPECT_TRUE(displayed(page, "#provider-claude-code"));
  EXPECT_EQ(page.execute("return document.querySelector('#provider-claude-code').value;")->as_string(), "wrong");

  // the good code: signed in, the sign-in gone
  ASSERT_TRUE(submit_code(page, "good#fake-state"));
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, claude).ends_with(" · signed in"); }, 30s,
      "signed in"))
      << content_of(page, claude) << "\n" << window->log();
  ASSERT_TRUE(wait_gone(page, "#provider-claude-sign-in-part"));
  EXPECT_TRUE(fs::exists(window->home() / ".claude/.credentials.json"));

  // Sign out
  ASSERT_TRUE(click_in_list(page, "#provider-claude-sign-out"));
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, claude).ends_with(" · not signed in"); }, 30s,
      "signed out"));
  EXPECT_FALSE(fs::exists(window->home() / ".claude/.credentials.json"));

  // a sign-in cancelled: its part gone, Sign in offered again, still signed out
  ASSERT_TRUE(click_in_list(page, "#provider-claude-sign-in"));
  ASSERT_TRUE(wait_text(page, "#provider-claude-url", kUrl));
  ASSERT_TRUE(click_in_list(page, "#provider-claude-cancel"));
  ASSERT_TRUE(wait_gone(page, "#provider-claude-sign-in-part"));
  ASSERT_TRUE(page.wait_for("#provider-claude-sign-in", 30s));
  EXPECT_TRUE(content_of(page, claude).ends_with(" · not signed in"));
  EXPECT_EQ(page.execute("return document.querySelector('#provider-claude-error') === null;")->as_bool(), true)
      << content_of(page, "#provider-claude-error");
  EXPECT_NE(window->log().find("INFO provider.login_cancel provider=claude"), std::string::npos) << window->log();
}

// Codex and Muse as fake_codex and fake_muse: Muse's sign-in takes a pasted
// code in its field, Codex's shows its address with Cancel and no field.
TEST_F(WindowTest, TheProvidersPartSignsMuseInWithACodeAndCancelsCodex) {
  Options options;
  options.prepare = [](const fs::path& home) {
    put_url_recorder(home);
    fs::create_symlink(VANTORY_FAKE_MUSE, home / ".local/bin/muse");
    fs::create_symlink(VANTORY_FAKE_CODEX, home / ".local/bin/codex");
  };
  options.env["FAKE_MUSE_LOGIN_MODE"] = "paste";
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  ASSERT_TRUE(wait_text(page, "#provider-muse-state", "Installed · not signed in", Millis{60000})) << window->log();
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, "#provider-codex-state").ends_with(" · not signed in"); },
      30s, "Codex's status"));

  // Codex: the address and Cancel, no code field; Cancel ends it
  ASSERT_TRUE(click_in_list(page, "#provider-codex-sign-in"));
  ASSERT_TRUE(page.wait_for("#provider-codex-url", 30s)) << window->log();
  EXPECT_TRUE(content_of(page, "#provider-codex-url").starts_with("https://")) << content_of(page, "#provider-codex-url");
  EXPECT_EQ(page.execute("return document.querySelector('#provider-codex-code') === null;")->as_bool(), true);
  ASSERT_TRUE(click_in_list(page, "#provider-codex-cancel"));
  ASSERT_TRUE(wait_gone(page, "#provider-codex-sign-in-part"));
  ASSERT_TRUE(page.wait_for("#provider-codex-sign-in", 30s));

  // Muse: the address, then the code pasted into its field
  ASSERT_TRUE(click_in_list(page, "#provider-muse-sign-in"));
  ASSERT_TRUE(page.wait_for("#provider-muse-code", 30s)) << window->log();
  auto field = page.find("#provider-muse-code");
  ASSERT_TRUE(field);
  ASSERT_TRUE(page.send_keys(*field, "good-code"));
  ASSERT_TRUE(click_in_list(page, "#provider-muse-submit"));
  ASSERT_TRUE(wait_text(page, "#provider-muse-state", "Installed · signed in")) << window->log();
  ASSERT_TRUE(wait_gone(page, "#provider-muse-sign-in-part"));
  EXPECT_TRUE(fs::exists(window->home() / ".config/muse/auth.json"));
  const std::string log = window->log();
  EXPECT_NE(log.find("INFO provider.login_begin provider=muse generation="), std::string::npos) << log;
  EXPECT_NE(log.find("INFO provider.login_cancel provider=codex"), std::string::npos) << log;
}

}  // namespace
}  // namespace window_test::providers_part_test
