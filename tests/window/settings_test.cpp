// The Settings part and the window's memory as a person meets them: Muse
// picked as the default provider is the one Add agent offers and the agent it
// adds is a Muse agent (agents.json); a message typed and not sent is in the
// same agent's composer after the window was closed and opened again
// (ui-state.json holds it); the engine's badge opens its details.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::settings_test {
namespace {

using testing_support::slurp;

// Longest waits for the Settings tests, split by what is awaited. The tests pass open wherever an
// agent's open must finish and step for changes to the page or to a JSON file, so a slow first
// open is not judged by the shorter limit.
struct Waits {
  Millis engine_ready{90000};  // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};          // a command's answer shown
  Millis open{90000};          // an agent's open: its clone settled, its process spawned, its history read
};
// A const object declared without an initialiser compiles because each member of Waits has a
// default value; a plain member added without one would be rejected here.
const Waits kWaits;

// Built from the window's own home, so agents.json and ui-state.json are read where the running
// application under test writes them.
fs::path agents_dir(const Window& window) { return window.home() / ".config/vantory/apps/agents"; }

// Reads and parses afresh on each call, so a wait that calls it sees the newest content. Text that
// does not parse, or whose root is not an object, gives nullopt, which the waits take as "not yet"
// and try again.
std::optional<json::Object> file_object(const fs::path& file) {
  const auto doc = json::parse_value(slurp(file));
  if (!doc || !doc->is_object()) return std::nullopt;
  // Copied out because doc ends with this call. Pointers that callers get from if_contains point
  // into the returned object, so they keep it in a named variable while using them.
  return doc->as_object();
}

// A missing key, a value of another type and a stored empty string all give "", so a caller that
// must tell these apart has to look at the object itself, as the check for the sent draft does
// with contains.
std::string string_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

// agents.json's agents of every project, in file order.
std::vector<json::Object> stored_agents(const Window& window) {
  // Anything of the wrong shape is passed over: a root without a projects array gives an empty
  // list, and a project without an agents array adds nothing. The agents are copied, so the list
  // stays valid after root is gone.
  std::vector<json::Object> out;
  const auto root = file_object(agents_dir(window) / "agents.json");
  const json::Value* projects = root ? root->if_contains("projects") : nullptr;
  if (projects == nullptr || !projects->is_array()) return out;
  for (const json::Value& p : projects->as_array()) {
    const json::Value* agents = p.is_object() ? p.as_object().if_contains("agents") : nullptr;
    if (agents == nullptr || !agents->is_array()) continue;
    for (const json::Value& a : agents->as_array())
      if (a.is_object()) out.push_back(a.as_object());
  }
  return out;
}

// Asks for the input's value because text typed into a form control is not part of the page's text
// content. A script that fails or returns no string gives "" as well.
std::string composer_text(webdriver::Session& page) {
  auto got = page.execute("return document.getElementById('composer-input').value;");
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

// Adds to WindowTest the common start of these tests: engine ready, one project, one agent. The
// tests touch window_ only after start_with_project has returned ids.
class SettingsTest : public WindowTest {
 protected:
  // The window with the engine ready and a repository added as a project
  // with its first agent: their ids.
  std::optional<std::pair<std::string, std::string>> start_with_project() {
    // ASSERT macros need a function returning void, so this one reports with ADD_FAILURE and
    // returns nullopt; the caller's ASSERT_TRUE(added) then ends the test.
    Window* window = start();
    if (window == nullptr) return std::nullopt;
    webdriver::Session& page = window->page();
    if (auto ready = wait_for_badge(page, "ready", kWaits.engine_ready); !ready) {
      ADD_FAILURE() << ready.error().describe() << "\n" << window->log();
      return std::nullopt;
    }
    folder_ = make_repository(place_.path());
    if (auto typed = type_project(page, folder_.string()); !typed) {
      ADD_FAILURE() << typed.error().describe();
      return std::nullopt;
    }
    // No click on Add agent is made here: adding the project brings its first agent by itself.
    // Waiting for exactly one id also makes the at(0) below valid.
    auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; },
                                  kWaits.step, "the project's first agent listed");
    if (!listed) {
      ADD_FAILURE() << listed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
      return std::nullopt;
    }
    // The project's id is read from the first li.project, which is the right one because this
    // start adds a single project.
    return std::make_pair(attribute_of(page, "li.project", "data-project"), listed_agent_ids(page).at(0));
  }

  // Holds the repository for the fixture's whole life, so the project's folder is still there when
  // a test quits the window and opens it again.
  testing_support::TempDir place_{"vantory-settings"};
  fs::path folder_;
};

TEST_F(SettingsTest, MusePickedAsTheDefaultProviderIsWhatAddAgentOffersAndAdds) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  // Both names refer into added rather than to copies, so added must stay alive and unchanged
  // through the test.
  const auto& [project_id, first_id] = *added;
  webdriver::Session& page = window_->page();
  // The [selected] in the selectors built on this matches the HTML attribute, which a person's
  // choice in the list does not change. Reading it therefore tells what the page itself rendered
  // as the default.
  const std::string pick = "#agent-kind-of-" + project_id;
  // The starting point: with claude offered first, muse seen later can only come from the change
  // made below.
  ASSERT_EQ(attribute_of(page, pick + " option[selected]", "value"), "claude");

  ASSERT_TRUE(wait_side_loaded(page, kWaits.step)) << text_of(page, "#providers");
  ASSERT_TRUE(click_in_list(page, "#settings-title"));
  // What is streamed after an assertion is evaluated only when it fails, so the page text and the
  // log are fetched just for the failure message.
  ASSERT_TRUE(page.wait_for("#defaults-harness", kWaits.step)) << text_of(page, "#settings") << "\n" << window_->log();
  ASSERT_TRUE(click_in_list(page, "#defaults-harness option[value=\"muse\"]"));
  // The stored setting is awaited before the page is judged, because it is what the window has to
  // go by after the restart further down.
  auto kept = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const auto root = file_object(agents_dir(*window_) / "agents.json");
        const json::Value* settings = root ? root->if_contains("settings") : nullptr;
        return settings && settings->is_object() && string_in(settings->as_object(), "harness") == "muse";
      },
      kWaits.step, "agents.json's default harness Muse");
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << slurp(agents_dir(*window_) / "agents.json") << "\n"
                    << text_of(page, "#settings") << "\n" << window_->log();
  EXPECT_FALSE(displayed(page, "#defaults-harness-error")) << text_of(page, "#defaults-harness-error");

  // Nothing in the project's own list was touched, so muse here shows that the new default reached
  // a project already on the page.
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, pick + " option[selected]", "value") == "muse"; },
      kWaits.step, "Add agent offering Muse");
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects");

  ASSERT_TRUE(click_in_list(page, "#add-agent-" + project_id));
  // The count goes from 1 to 2 when the new agent is stored. The file is awaited rather than the
  // page's list because the agent's kind is read from it next.
  auto second = page.wait_until([&]() -> webdriver::Result<bool> { return stored_agents(*window_).size() == 2; },
                                kWaits.step, "agents.json with the added agent");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  const std::vector<json::Object> agents = stored_agents(*window_);
  // Found by not being the first agent's id, so the order in the file does not matter. Capturing
  // first_id, a structured binding, in this lambda needs C++20.
  const auto added_agent = std::find_if(agents.begin(), agents.end(), [&](const json::Object& a) { return string_in(a, "id") != first_id; });
  ASSERT_NE(added_agent, agents.end());
  EXPECT_EQ(string_in(*added_agent, "kind"), "muse") << slurp(agents_dir(*window_) / "agents.json");
  const std::string added_id = string_in(*added_agent, "id");
  // The file stores the kind as "muse" while the row shows "Muse", so the two checks expect
  // different spellings.
  auto named = page.wait_for_text("#agent-kind-" + added_id, "Muse", kWaits.step);
  EXPECT_TRUE(named) << (named ? "" : named.error().describe());

  // the window opened again offers what the settings keep
  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  // The same Window is opened again, and page, taken before the quit, goes on being used; it must
  // therefore still refer to the live session after open.
  auto reopened = window_->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window_->log();
  auto again = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, pick + " option[selected]", "value") == "muse"; },
      kWaits.step, "Add agent offering Muse after the restart");
  EXPECT_TRUE(again) << again.error().describe() << "\n" << text_of(page, "#projects");
  // The reopened page has to load its side part again, so this wait is repeated before the
  // settings are clicked.
  ASSERT_TRUE(wait_side_loaded(page, kWaits.step)) << text_of(page, "#providers");
  ASSERT_TRUE(click_in_list(page, "#settings-title"));
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#defaults-harness option[selected]", "value") == "muse"; },
      kWaits.step, "the settings showing Muse");
  EXPECT_TRUE(shown) << shown.error().describe() << "\n" << text_of(page, "#settings");

  // the engine's badge opens its details: how it runs and who keeps it
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(click_in_list(page, "#engine-badge"));
  auto details = page.wait_for_text("#engine-lines li", "Engine running, kept by its tmux keeper", kWaits.step);
  EXPECT_TRUE(details) << (details ? "" : details.error().describe()) << "\n" << text_of(page, "#engine-details");
}

TEST_F(SettingsTest, ADraftTypedAndNotSentIsInTheSameAgentsComposerAfterTheWindowOpensAgain) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  const std::string agent_id = added->second;
  webdriver::Session& page = window_->page();
  auto opened = open_by_click(page, agent_id);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  // Typing starts after the open has finished, so the text goes into this agent's composer and not
  // into one still being filled.
  auto finished = wait_open_finished(page, kWaits.open);
  ASSERT_TRUE(finished) << finished.error().describe() << "\n" << window_->log();

  const std::string draft = "Look at the login page first";
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  // No Enter follows, so the text stays a draft.
  ASSERT_TRUE(page.send_keys(*input, draft));
  const fs::path state_file = agents_dir(*window_) / "ui-state.json";
  // Both entries must be in the file before the quit: activeAgentId says which agent to show again
  // and composerDrafts holds its text. Quitting earlier would test how fast the file is written,
  // not whether the draft comes back.
  auto kept = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const auto state = file_object(state_file);
        if (!state || string_in(*state, "activeAgentId") != agent_id) return false;
        const json::Value* drafts = state->if_contains("composerDrafts");
        return drafts && drafts->is_object() && string_in(drafts->as_object(), agent_id) == draft;
      },
      kWaits.step, "ui-state.json holding the open agent and its draft");
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << slurp(state_file) << "\n" << window_->log();

  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  auto reopened = window_->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window_->log();
  // No row is clicked after the reopening, so the window has to choose the agent itself. Row and
  // text are checked in one condition because either alone could belong to another agent. The
  // longer limit applies as the agent is being opened again.
  auto back = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return attribute_of(page, "#agent-" + agent_id, "aria-current") == "true" && composer_text(page) == draft;
      },
      kWaits.open, "the same agent open with the draft in its composer");
  ASSERT_TRUE(back) << back.error().describe() << "\ncomposer: \"" << composer_text(page) << "\"\n"
                    << text_of(page, "#projects") << "\n" << window_->log();

  // sent, the draft is gone from the file
  auto field = page.find("#composer-input");
  // Looked up anew, since a WebDriver element reference belongs to the page it was found in and
  // the one from before the quit no longer applies.
  ASSERT_TRUE(field);
  // The draft may show before the input accepts keys, and the wait above does not look at that, so
  // Enter is held back until the input is enabled.
  auto ready = page.wait_until([&]() -> webdriver::Result<bool> { return enabled(page, "#composer-input"); }, kWaits.open,
                               "the composer open");
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(page.send_keys(*field, webdriver::keys::kEnter));
  auto cleared = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const auto state = file_object(state_file);
        const json::Value* drafts = state ? state->if_contains("composerDrafts") : nullptr;
        // The file must have parsed, or a failed read would pass for a removed draft. No
        // composerDrafts, one that is not an object, or one without this id all count as gone; a
        // key kept with an empty string does not.
        return state && (drafts == nullptr || !drafts->is_object() || !drafts->as_object().contains(agent_id));
      },
      kWaits.step, "the sent draft gone from ui-state.json");
  EXPECT_TRUE(cleared) << cleared.error().describe() << "\n" << slurp(state_file);
}

TEST_F(SettingsTest, TextTypedAndSentJustAfterAnotherAgentsRowIsClickedStaysInTheComposerItWasTypedIn) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  const auto& [project_id, first_id] = *added;
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(click_in_list(page, "#add-agent-" + project_id));
  auto both = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 2; },
                              kWaits.step, "the second agent listed");
  ASSERT_TRUE(both) << both.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  std::string second_id;
  for (const std::string& id : listed_agent_ids(page))
    if (id != first_id) second_id = id;
  auto opened = open_by_click(page, first_id);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  auto finished = wait_open_finished(page, kWaits.open);
  ASSERT_TRUE(finished) << finished.error().describe() << "\n" << window_->log();
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  // The first half of the text. The script below appends ", typed on", so the whole reads "Half a
  // thought, typed on".
  ASSERT_TRUE(page.send_keys(*input, "Half a thought"));

  // the other agent's row clicked, then in the same moment more typed and Enter
  ASSERT_TRUE(page.execute(R"(document.getElementById('agent-' + arguments[0]).click();
const input = document.getElementById('composer-input');
input.value += ', typed on';
input.dispatchEvent(new Event('input', {bubbles: true}));
document.getElementById('composer').requestSubmit();
return true;)",
                           json::Array{json::Value(second_id)}));
  // The script's click, typing and submit ran in one go, so no promise or timer started by the
  // click could run between them. Setting value fires no event, hence the input event sent by
  // hand; requestSubmit raises the submit event, which a plain submit() would skip.
  auto switched = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#agent-" + second_id, "aria-current") == "true"; },
      kWaits.open, "the second agent open");
  ASSERT_TRUE(switched) << switched.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(wait_open_finished(page, kWaits.open));
  // Nothing was meant for the second agent, so any text here would have leaked over from the
  // first.
  EXPECT_EQ(composer_text(page), "") << "the second agent's composer holds its own draft";

  // back on the first agent: the whole text is in its composer, or it was sent there
  auto back = open_by_click(page, first_id);
  ASSERT_TRUE(back) << back.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(wait_open_finished(page, kWaits.open));
  const std::string kept = composer_text(page);
  const bool sent = text_of(page, "#conversation").find("Half a thought, typed on") != std::string::npos;
  // Two endings pass: the whole text in the composer, or the whole text in the conversation with
  // the composer empty. "Half a thought" alone fails, and so does an empty composer with nothing
  // sent, since words were lost.
  EXPECT_TRUE(kept == "Half a thought, typed on" || (sent && kept.empty()))
      << "composer: \"" << kept << "\"\n" << text_of(page, "#conversation");
}

// Three agents clicked in quick turn, the second and third within the first
// switch's close of the agent open: the last one clicked is shown, and the
// text typed in the first stays that agent's draft.
TEST_F(SettingsTest, AgentsClickedInQuickTurnShowTheLastAndKeepEachDraftWithItsAgent) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  const auto& [project_id, a_id] = *added;
  webdriver::Session& page = window_->page();
  // One agent at a time: the list must reach 2 before the next click and 3 before going on, so
  // each click is known to have added its agent.
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(click_in_list(page, "#add-agent-" + project_id));
    auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == n; },
                                  kWaits.step, "another agent listed");
    ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  }
  std::vector<std::string> others;
  for (const std::string& id : listed_agent_ids(page))
    if (id != a_id) others.push_back(id);
  // Makes the two index reads below valid; b_id and c_id refer into others, which must not change
  // after this.
  ASSERT_EQ(others.size(), 2u);
  const std::string& b_id = others[0];
  const std::string& c_id = others[1];
  auto opened = open_by_click(page, a_id);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(wait_open_finished(page, kWaits.open));
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  const std::string typed = "A's own words";
  ASSERT_TRUE(page.send_keys(*input, typed));

  // B then C, C within B's close of A
  ASSERT_TRUE(page.execute(R"(document.getElementById('agent-' + arguments[0]).click();
document.getElementById('agent-' + arguments[1]).click();
return true;)",
                           json::Array{json::Value(b_id), json::Value(c_id)}));
  // Both clicks came from one script, so C was clicked before any deferred step of B's switch
  // could run. A's text had no wait for ui-state.json first, so the switch itself has to keep it.
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#agent-" + c_id, "aria-current") == "true"; },
      kWaits.open, "C open");
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  ASSERT_TRUE(wait_open_finished(page, kWaits.open));
  // a late end of B's open would show B now
  ASSERT_TRUE(page.wait_for_paint());
  // Asked again because the wait above ended at the first moment C was current, and B's open could
  // still have taken its place afterwards.
  EXPECT_EQ(attribute_of(page, "#agent-" + c_id, "aria-current"), "true");
  EXPECT_NE(attribute_of(page, "#agent-" + b_id, "aria-current"), "true");
  EXPECT_EQ(composer_text(page), "") << "C's composer holds C's draft, none";

  auto back = open_by_click(page, a_id);
  ASSERT_TRUE(back) << back.error().describe() << "\n" << window_->log();
  ASSERT_TRUE(wait_open_finished(page, kWaits.open));
  // A's text comes back unchanged although two switches were started while it was in the composer.
  EXPECT_EQ(composer_text(page), typed);
}

}  // namespace
}  // namespace window_test::settings_test
