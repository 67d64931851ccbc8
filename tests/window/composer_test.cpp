// The composer's slash commands and attached files in the window, through
// WebDriver and the real `vantory`: "/" lists the commands of the project's
// `.claude/commands` folder, Enter picks one; a file attached with the
// Attach control reaches the agent's working tree through the real engine
// byte for byte and is named in the message `claude` (fake_claude) reads;
// a file over the engine's limit is refused and the agent stays connected;
// "@" then "rea" offers README.md; a value changed in the Claude Code
// settings view lands in the user's ~/.claude/settings.json.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::composer_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::slurp;

// kStep bounds nearly all the waits on the page below. The two 90-second limits are used just
// once, in begin(), where open_first_agent takes them beside kStep.
const Millis kEngineReady{90000};
const Millis kStep{30000};
const Millis kOpen{90000};

// 32 * 1024 * 1024, that is 32 MiB. The refusal test sends this many bytes plus one and looks for
// the same number spelled out in the page's message, so the constant and that text have to change
// together.
constexpr std::size_t kUploadLimit = 33554432;

// The first file named `name` below `root`, if any.
std::optional<fs::path> ct_find(const fs::path& root, const std::string& name) {
  // With the error_code overloads a missing root or a failed step ends the walk and gives nullopt
  // instead of throwing out of the test.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The parent folder's name has to match too: the tests keep the file they attach directly
    // under place_, which is also searched, and a match on the file name alone could return that
    // source and compare it with itself.
    if (it->path().filename() == name && it->path().parent_path().filename() == "vantory-pasted-images") return it->path();
  }
  return std::nullopt;
}

// Fills n bytes with a repeatable pattern that takes in all 256 byte values, zero and newline
// among them, so a copy treated as text would show. Byte 0 is 0, byte 1 is 131, byte 2 is 262 &
// 0xFF = 6. The i / 251 term keeps the pattern from repeating every 256 bytes: at i = 251 the
// product gives 113 and the term makes it 114. A block lost or swapped with its neighbour
// therefore changes the content.
std::string ct_pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return out;
}

// Shared ground for the tests: one temporary folder holds the repository, the files to attach and
// the fake's record. begin() has to succeed before attach() or type_and_send(), since both use
// window_ without checking it; each test therefore starts with ASSERT_TRUE(begin()).
class ComposerTest : public WindowTest {
 protected:
  // A project whose repository holds .claude/commands/deploy.md, its first
  // agent opened; the fake records what the engine gives it.
  ::testing::AssertionResult begin(std::map<std::string, std::string> claude_env = {{"FAKE_CLAUDE_REPLY", "noted"}}) {
    folder_ = make_repository(place_.path());
    fs::create_directories(folder_ / ".claude" / "commands");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // git adds it. The description line is what the slash list is later expected to show after the
    // command's name.
    std::ofstream(folder_ / ".claude" / "commands" / "deploy.md")
        << "---\ndescription: Deploy the shop to staging\n---\nDeploy $ARGUMENTS\n";
    std::ofstream(folder_ / "README.md") << "# The shop\n";
    // The commands run in order and stop at the first failure. The push relies on make_repository
    // having left a remote "origin" and a branch "main".
    if (!sh_ok(git_in(folder_) + "add .claude README.md") || !sh_ok(git_in(folder_) + "commit -q -m commands") ||
        !sh_ok(git_in(folder_) + "push -q origin main")) {
      return ::testing::AssertionFailure() << "the command could not be committed";
    }
    Options options;
    // Added to whatever map the test passed, so recorded() has its file in each test. A test's own
    // map replaces the default one whole, the "noted" reply included. This has to be set before
    // start(), which receives the environment.
    claude_env["FAKE_CLAUDE_RECORD"] = record().string();
    options.claude_env = std::move(claude_env);
    Window* w = start(options);
    if (w == nullptr) return ::testing::AssertionFailure() << "the window did not open";
    auto agent = open_first_agent(*w, folder_, kEngineReady, kStep, kOpen);
    if (!agent) return ::testing::AssertionFailure() << agent.error();
    agent_ = *agent;
    return ::testing::AssertionSuccess();
  }
  // Chooses `file` in the Attach control's file picker.
  webdriver::Result<void> attach(const fs::path& file) {
    // Sending a path as keys to a file input is how WebDriver chooses a file. Success means that
    // the path was handed over, not that the upload ended or was accepted: the oversized file
    // passes here as well. Callers wait for the chip or the composer's state afterwards.
    webdriver::Session& page = window_->page();
    auto picker = page.find("#attach-file");
    if (!picker) return std::unexpected(picker.error());
    return page.send_keys(*picker, file.string());
  }
  // Clicks first because the Enter at the end goes to whichever element has the focus. The first
  // failing step is returned and the rest are skipped. Success says that the keys were delivered;
  // whether the agent got the message is seen through recorded().
  webdriver::Result<void> type_and_send(std::string_view text) {
    webdriver::Session& page = window_->page();
    auto input = page.find("#composer-input");
    if (!input) return std::unexpected(input.error());
    if (auto clicked = page.click(*input); !clicked) return clicked;
    if (auto typed = page.send_keys(*input, text); !typed) return typed;
    return page.press({keys::kEnter});
  }
  // False while the record does not exist yet, so it can be polled from the start. It searches the
  // whole record, earlier messages included, so a needle should be text that no earlier message of
  // the test contains.
  bool recorded(std::string_view needle) const {
    std::error_code ec;
    return fs::exists(record(), ec) && slurp(record()).find(needle) != std::string::npos;
  }

  fs::path record() const { return place_.path() / "claude-stdin.jsonl"; }

  testing_support::TempDir place_{"vantory-composer"};
  fs::path folder_;
  std::string agent_;
};

TEST_F(ComposerTest, SlashListsTheProjectsCommandsWithTheirDescriptionAndEnterPicksOne) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "/"));
  auto listed = page.wait_for_text("#slash-list li[data-name=\"deploy\"]", "/deploy — Deploy the shop to staging", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\nlist: \"" << content_of(page, "#slash-list") << "\"\n"
                      << window_->log();
  // Typed after the "/" already there, so the input holds "/dep" and the list has to keep deploy
  // for that prefix.
  ASSERT_TRUE(page.send_keys(*input, "dep"));
  ASSERT_TRUE(page.wait_for("#slash-list li[data-name=\"deploy\"]", kStep));
  ASSERT_TRUE(page.press({keys::kEnter}));
  // The pick completes "/dep" to "/deploy " with a space at the end, ready for arguments. The
  // value is polled because the page may update after the key press has returned.
  auto picked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto value = page.property(*input, "value");
        if (!value) return std::unexpected(value.error());
        return value->is_string() && value->as_string() == "/deploy ";
      },
      kStep, "the input holding \"/deploy \"");
  ASSERT_TRUE(picked) << picked.error().describe();
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#slash-list"); }, kStep,
                                "the list closed after the pick");
  EXPECT_TRUE(closed) << closed.error().describe() << "\nlist: \"" << content_of(page, "#slash-list") << "\"";
  EXPECT_FALSE(recorded("/deploy")) << "Enter picked the command and sent nothing";
}

TEST_F(ComposerTest, AnAttachedFileReachesTheAgentsTreeByteForByteAndOneOverTheLimitIsRefused) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  const fs::path one = place_.path() / "one-mib.bin";
  const std::string bytes = ct_pattern(1 << 20);
  testing_support::spill(one, bytes);
  auto attached = attach(one);
  ASSERT_TRUE(attached) << attached.error().describe();
  // The "stored" state is awaited before the disk is searched; looking earlier could find no file
  // or half of one.
  auto stored = page.wait_for("#composer-files .file-chip[data-state=\"stored\"]", kStep);
  ASSERT_TRUE(stored) << stored.error().describe() << "\nstate: \"" << content_of(page, "#composer-state") << "\"\n"
                      << window_->log();
  std::optional<fs::path> landed = ct_find(window_->home(), "one-mib.bin");
  if (!landed) landed = ct_find(place_.path(), "one-mib.bin");
  ASSERT_TRUE(landed) << "no one-mib.bin in a pasted-images folder";
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 1 MiB each, as
  // EXPECT_EQ would.
  EXPECT_TRUE(slurp(*landed) == bytes) << "the stored file differs";

  ASSERT_TRUE(type_and_send("look at this"));
  auto named = page.wait_until([&]() -> webdriver::Result<bool> { return recorded("Attached file: " + landed->string()); },
                               kStep, "the message naming the stored file");
  EXPECT_TRUE(named) << named.error().describe() << "\n" << slurp(record());
  // the chips go with the message, at the page's next draw
  auto cleared = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#composer-files"); },
                                 kStep, "the file chips gone");
  EXPECT_TRUE(cleared) << cleared.error().describe();

  // One byte over the engine's limit: refused, and the agent still answers.
  const fs::path big = place_.path() / "too-big.bin";
  // 33554433 bytes, the smallest size that is over the limit.
  testing_support::spill(big, std::string(kUploadLimit + 1, 'z'));
  ASSERT_TRUE(attach(big));
  auto refused = page.wait_for_text("#composer-state", "upload exceeds 33554432 bytes", Millis{120000});
  ASSERT_TRUE(refused) << refused.error().describe() << "\nstate: \"" << content_of(page, "#composer-state") << "\"";
  EXPECT_FALSE(ct_find(window_->home(), "too-big.bin"));
  EXPECT_EQ(attribute_of(page, "#engine-badge", "data-kind"), "ready");
  // The badge alone could be out of date; a second message arriving in the record shows that the
  // connection still carries traffic.
  ASSERT_TRUE(type_and_send("still there?"));
  auto answered = page.wait_until([&]() -> webdriver::Result<bool> { return recorded("still there?"); }, kStep,
                                  "the next message reaching the agent");
  EXPECT_TRUE(answered) << answered.error().describe();
}

// The composer is drawn at every piece of a streaming reply: a chip's × held
// down across those draws and let go is still the button it was, and the
// chip goes at that first click.
TEST_F(ComposerTest, AnAttachedFilesChipGoesAtTheFirstClickWhileAReplyStreams) {
  std::string story;
  // Pieces are 25 characters up to number 9 and 26 after that, so the loop stops after 24 of them,
  // at 614 characters.
  for (int i = 0; story.size() < 600; ++i) story += "Part " + std::to_string(i) + " of a long answer. ";
  ASSERT_TRUE(begin({{"FAKE_CLAUDE_REPLY", story}, {"FAKE_CLAUDE_STREAM_MS", "50"}, {"FAKE_CLAUDE_STREAM_CHUNK", "3"}}));
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(type_and_send("tell me a long story"));
  // Joins the text of all the assistant entries. A failed script gives an empty string, which the
  // wait below takes as "nothing yet".
  const auto reply = [&] {
    auto got = page.execute("const r = [...document.querySelectorAll('#conversation-rows .entry.assistant .text')];"
                            " return r.map((t) => t.textContent).join('');");
    return got && got->is_string() ? std::string(got->as_string()) : std::string();
  };
  auto streaming = page.wait_until([&]() -> webdriver::Result<bool> { return !reply().empty(); }, kStep,
                                   "the reply streaming");
  ASSERT_TRUE(streaming) << streaming.error().describe() << "\n" << window_->log();

  const fs::path note = place_.path() / "note.txt";
  testing_support::spill(note, "a note\n");
  ASSERT_TRUE(attach(note));
  auto chip = page.wait_for("#composer-files .file-chip[data-state=\"stored\"] button", kStep);
  ASSERT_TRUE(chip) << chip.error().describe() << "\nstate: \"" << content_of(page, "#composer-state") << "\"";
  const std::string before = reply();
  // Once the reply has ended there would be no more draws during the press, and the test would
  // prove nothing.
  ASSERT_LT(before.size(), story.size()) << "the reply ended before the chip was pressed";
  // The element found before the press is used throughout. If a draw replaced the button, the
  // handle would no longer point at the one on the page.
  ASSERT_TRUE(page.held_click(*chip, Millis{400}));
  // Read before the wait for the chip, so that the growth measured belongs to the press and not to
  // the time spent waiting.
  const std::string after = reply();
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto left = page.execute("return document.querySelectorAll('#composer-files .file-chip').length;");
        return left && left->is_number() && left->to_number<double>() == 0;
      },
      Millis{3000}, "the chip gone at the first click");
  EXPECT_TRUE(gone) << gone.error().describe();
  // the reply grew while the button was down: the composer was drawn meanwhile
  EXPECT_GT(after.size(), before.size());
}

TEST_F(ComposerTest, AnAtThenReaOffersTheReadmeAndPickingItNamesIt) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  // Lower-case "rea" has to find README.md, so the match ignores case. The words before "@" check
  // that the pick replaces just the mention: "see @rea" becomes "see @README.md ".
  ASSERT_TRUE(page.send_keys(*input, "see @rea"));
  auto offered = page.wait_for_text("#mention-list li[data-path=\"README.md\"]", "README.md", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\nlist: \"" << content_of(page, "#mention-list") << "\"\n"
                       << window_->log();
  auto row = page.find("#mention-list li[data-path=\"README.md\"]");
  ASSERT_TRUE(row);
  ASSERT_TRUE(page.click(*row));
  auto picked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto value = page.property(*input, "value");
        if (!value) return std::unexpected(value.error());
        return value->is_string() && value->as_string() == "see @README.md ";
      },
      kStep, "the input naming README.md");
  EXPECT_TRUE(picked) << picked.error().describe();
  EXPECT_FALSE(recorded("README")) << "the pick sent nothing";
}

TEST_F(ComposerTest, ASettingChangedInTheSettingsViewIsInTheUsersClaudeSettings) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto summary = page.find("#claude-settings summary");
  ASSERT_TRUE(summary);
  ASSERT_TRUE(page.click(*summary));
  auto field = page.wait_for("#claude-settings-rows input[name=\"outputStyle\"]", kStep);
  ASSERT_TRUE(field) << field.error().describe() << "\nrows: \"" << content_of(page, "#claude-settings-rows") << "\"\n"
                     << window_->log();
  ASSERT_TRUE(page.click(*field));
  ASSERT_TRUE(page.send_keys(*field, "Explanatory"));
  ASSERT_TRUE(page.press({keys::kTab}));  // the field's change goes out when it loses the focus
  const fs::path settings = window_->home() / ".claude" / "settings.json";
  // The file may not exist until the first save, so both its presence and its content are polled.
  // The needle includes the quotes, so it matches the complete JSON string and not part of a
  // longer one.
  auto written = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        std::error_code ec;
        return fs::exists(settings, ec) && slurp(settings).find("\"Explanatory\"") != std::string::npos;
      },
      kStep, "outputStyle in ~/.claude/settings.json");
  EXPECT_TRUE(written) << written.error().describe() << "\n" << content_of(page, "#claude-settings-note") << "\n"
                       << window_->log();
  auto shown = page.wait_for_text("#claude-settings-note", "Saved", kStep);
  EXPECT_TRUE(shown) << shown.error().describe();
}

}  // namespace
}  // namespace window_test::composer_test
