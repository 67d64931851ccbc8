// Upkeep of projects and agents as a person does it in the window: a project
// renamed from the side list, an agent removed after the window has named
// what it would lose, a project removed with the one file only its agent's
// clone held kept in the project folder, a file never offered again and
// offered once more when its pattern is removed, a removal refused because
// the agent wrote work after the dialog said nothing would be lost, a project
// whose folder was moved found again with Find or Locate, projects and agents moved
// and an agent marked important, the Disk part's figures and orphan clones
// (one refused for a file written while its question was open, its process
// ended as the question said), a pending baseline whose ticked file Apply
// keeps, a process holding a clone stopped from the removal dialog, and a
// clone folder that cannot be deleted said to be kept; each checked against
// what the application keeps on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::maintenance_test {
namespace {

using testing_support::git_in;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;

struct Waits {
  Millis engine_ready{90000};  // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};          // a command's answer shown
  Millis clone{90000};         // the eager clone of a new agent finished
  Millis walk{60000};          // the disk walk of a clone reported
};
const Waits kWaits;

std::string head_of(const fs::path& repository) { return sh_out(git_in(repository) + "rev-parse HEAD"); }

fs::path workspace_file(const Window& window) { return window.home() / ".config/vantory/apps/agents/agents.json"; }

// The project records of agents.json.
std::vector<json::Object> stored_projects(const Window& window) {
  std::vector<json::Object> out;
  const auto doc = json::parse_value(slurp(workspace_file(window)));
  const json::Object* root = doc ? doc->if_object() : nullptr;
  const json::Value* projects = root ? root->if_contains("projects") : nullptr;
  if (projects == nullptr || !projects->is_array()) return out;
  for (const json::Value& p : projects->as_array()) {
    if (p.is_object()) out.push_back(p.as_object());
  }
  return out;
}

std::string string_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

std::vector<json::Object> agents_of(const json::Object& project) {
  std::vector<json::Object> out;
  const json::Value* agents = project.if_contains("agents");
  if (agents == nullptr || !agents->is_array()) return out;
  for (const json::Value& a : agents->as_array()) {
    if (a.is_object()) out.push_back(a.as_object());
  }
  return out;
}

std::vector<std::string> agent_ids(webdriver::Session& page) {
  return strings_in_page(page, "return [...document.querySelectorAll('#projects button.agent')].map((b) => b.dataset.agent);");
}

// A project added as a person adds it, with its first agent's clone at the
// folder's HEAD: the project's id, the agent's id and its clone.
struct Added {
  std::string project_id;
  std::string agent_id;
  fs::path clone;
};

std::optional<Added> add_project(Window& window, const fs::path& folder) {
  webdriver::Session& page = window.page();
  const std::string head = head_of(folder);
  EXPECT_TRUE(type_project(page, folder.string()));
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).size() == 1; }, kWaits.step,
                                "the project's first agent listed");
  if (!listed) {
    ADD_FAILURE() << listed.error().describe() << "\n" << text_of(page, "#project-add-error") << "\n" << window.log();
    return std::nullopt;
  }
  Added added{attribute_of(page, "li.project", "data-project"), agent_ids(page).at(0), {}};
  for (const json::Object& p : stored_projects(window)) {
    for (const json::Object& a : agents_of(p)) {
      if (string_in(a, "id") == added.agent_id) added.clone = string_in(a, "clonePath");
    }
  }
  if (added.project_id.empty() || added.clone.empty()) {
    ADD_FAILURE() << slurp(workspace_file(window));
    return std::nullopt;
  }
  auto cloned = page.wait_until([&]() -> webdriver::Result<bool> { return head_of(added.clone) == head; },
                                kWaits.clone, "the agent's clone at the folder's HEAD");
  if (!cloned) {
    ADD_FAILURE() << cloned.error().describe() << "\n" << window.log();
    return std::nullopt;
  }
  return added;
}

// Waits for the ask dialog with `title`: its text (title, lines and files).
std::optional<std::string> wait_question(Window& window, const std::string& title) {
  webdriver::Session& page = window.page();
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#ask-dialog") && content_of(page, "#ask-title") == title; },
      kWaits.step, "the question \"" + title + "\"");
  if (!shown) {
    ADD_FAILURE() << shown.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window.log();
    return std::nullopt;
  }
  return content_of(page, "#ask-dialog");
}

// Waits for the removal dialog with `title` once its assessment answered:
// its text.
std::optional<std::string> wait_removal(Window& window, const std::string& title) {
  webdriver::Session& page = window.page();
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#removal-dialog") && content_of(page, "#removal-title") == title &&
               content_of(page, "#removal-lines").find("Checking what it would lose") == std::string::npos &&
               attribute_of(page, "#removal-confirm", "aria-disabled") != "true";
      },
      kWaits.step, "the removal dialog \"" + title + "\" with its assessment");
  if (!shown) {
    ADD_FAILURE() << shown.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window.log();
    return std::nullopt;
  }
  return content_of(page, "#removal-dialog");
}

// Types `text` into the question's field, emptied first, and confirms.
webdriver::Result<void> answer_with(webdriver::Session& page, std::string_view text) {
  auto field = page.find("#ask-input");
  if (!field) return std::unexpected(field.error());
  if (auto cleared = page.clear(*field); !cleared) return cleared;
  if (auto typed = page.send_keys(*field, text); !typed) return typed;
  return click_in_list(page, "#ask-confirm");
}

// A window with the engine ready and a repository (make_repository, in a
// temporary folder named after `place`) added as a project.
class UpkeepTest : public WindowTest {
 protected:
  // The project's folder is `shop` in the place, or in its folder `under`;
  // `prepare_folder` is given the project folder before it is added.
  std::optional<Added> start_with_project(const std::string& place, Options options = {},
                                          const std::function<void(const fs::path&)>& prepare_folder = {},
                                          const std::string& under = "") {
    place_.emplace(place);
    folder_ = make_repository(under.empty() ? place_->path() : place_->path() / under);
    if (prepare_folder) prepare_folder(folder_);
    Window* window = start(std::move(options));
    if (window == nullptr) return std::nullopt;
    auto ready = wait_for_badge(window->page(), "ready", kWaits.engine_ready);
    if (!ready) {
      ADD_FAILURE() << ready.error().describe() << "\n" << window->log();
      return std::nullopt;
    }
    return add_project(*window, folder_);
  }

  fs::path place() const { return place_->path(); }

  // Quits, marks the agents' baselines pending in agents.json (with the
  // `.env` fingerprint given, when one is), starts again and waits for
  // `agent_id`'s remove button. Answers the page, or none after a failure.
  webdriver::Session* reopen_with_pending_baseline(const std::string& agent_id,
                                                   const std::string& env_fingerprint = "") {
    if (!window_->quit().has_value()) {
      ADD_FAILURE() << window_->log();
      return nullptr;
    }
    const std::string text = slurp(workspace_file(*window_));
    std::string pending =
        std::regex_replace(text, std::regex(R"("baselinePending":\s*false)"), R"("baselinePending": true)");
    if (!env_fingerprint.empty()) {
      pending = std::regex_replace(pending, std::regex(R"("baselineFingerprint":\s*\{\})"),
                                   R"("baselineFingerprint": {".env": )" + env_fingerprint + "}");
    }
    if (pending.find(R"("baselinePending": true)") == std::string::npos ||
        pending.find(env_fingerprint) == std::string::npos) {
      ADD_FAILURE() << text;
      return nullptr;
    }
    std::ofstream(workspace_file(*window_), std::ios::trunc) << pending;
    auto opened = window_->open();
    if (!opened) {
      ADD_FAILURE() << opened.error().describe() << "\n" << window_->log();
      return nullptr;
    }
    webdriver::Session& page = window_->page();
    auto listed = page.wait_for("#agent-remove-" + agent_id, kWaits.step);
    if (!listed) {
      ADD_FAILURE() << listed.error().describe() << "\n" << window_->log();
      return nullptr;
    }
    return &page;
  }

  std::optional<testing_support::TempDir> place_;
  fs::path folder_;  // the project's folder, as added
};

TEST_F(UpkeepTest, AProjectRenamedInTheSideListHasItsNewFolderOnDiskAndInTheWorkspace) {
  const auto added = start_with_project("vantory-upkeep-rename");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();

  ASSERT_TRUE(click_in_list(page, "#project-rename-" + added->project_id));
  ASSERT_TRUE(wait_question(*window_, "Rename the project shop"));
  // the field starts with the project's name
  auto field = page.find("#ask-input");
  ASSERT_TRUE(field);
  EXPECT_EQ(json::compact(page.property(*field, "value").value_or(json::Value(nullptr))), R"("shop")");
  ASSERT_TRUE(answer_with(page, "store"));

  const fs::path renamed = place() / "store";
  auto shown = page.wait_until([&]() -> webdriver::Result<bool> { return content_of(page, ".project-name") == "store"; },
                               kWaits.step, "the project listed under its new name");
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_TRUE(fs::is_directory(renamed / ".git")) << sh_out("ls -la " + sh_quote(place()));
  EXPECT_FALSE(fs::exists(folder_));
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), renamed.string());
  const auto projects = stored_projects(*window_);
  ASSERT_EQ(projects.size(), 1u) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(projects[0], "path"), renamed.string());
  EXPECT_EQ(string_in(projects[0], "name"), "store");
  EXPECT_EQ(agents_of(projects[0]).size(), 1u);
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});
  EXPECT_FALSE(displayed(page, "#project-error-" + added->project_id)) << text_of(page, "#projects");
}

TEST_F(UpkeepTest, AnAgentWithAnUncommittedFileAsksBeforeItsRemovalAndItsCloneIsGoneAfter) {
  const auto added = start_with_project("vantory-upkeep-remove");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  std::ofstream(added->clone / "draft-notes.txt") << "not committed anywhere\n";
  std::ofstream(added->clone / "README", std::ios::app) << "edited, not committed\n";

  // declined: the agent and its clone stay
  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("draft-notes.txt"), std::string::npos) << *asked;
  // the changed tracked file is named, not only said to be there
  EXPECT_NE(asked->find("It has changes that are not committed: README."), std::string::npos) << *asked;
  EXPECT_NE(asked->find("Only here"), std::string::npos) << *asked;
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");
  ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#removal-dialog"); },
                                kWaits.step, "the question closed");
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});
  EXPECT_TRUE(fs::exists(added->clone / "draft-notes.txt"));

  // confirmed: the agent leaves the list, agents.json and the disk
  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("draft-notes.txt"), std::string::npos) << *asked;
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  auto gone = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).empty(); }, kWaits.step,
                              "the agent gone from the list");
  ASSERT_TRUE(gone) << gone.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
  const auto projects = stored_projects(*window_);
  ASSERT_EQ(projects.size(), 1u) << slurp(workspace_file(*window_));
  EXPECT_TRUE(agents_of(projects[0]).empty()) << slurp(workspace_file(*window_));
  EXPECT_TRUE(fs::exists(folder_ / "README"));  // the project folder stays
  EXPECT_FALSE(fs::exists(folder_ / "draft-notes.txt"));  // not ticked: not kept
  EXPECT_FALSE(displayed(page, "#agent-error-" + added->agent_id));
  EXPECT_FALSE(displayed(page, "#removal-dialog"));
}

// A project whose pushed .gitignore leaves out notes.txt.
void ignore_notes(const fs::path& folder) {
  std::ofstream(folder / ".gitignore") << "notes.txt\n";
  EXPECT_TRUE(testing_support::sh_ok(git_in(folder) + "add .gitignore") &&
              testing_support::sh_ok(git_in(folder) + "commit -q -m ignore") &&
              testing_support::sh_ok(git_in(folder) + "push -q origin main"));
}

// The agent's only work is a file git ignores: the project's dialog names it
// all the same, and ticked it is copied into the project folder before the
// clone goes.
TEST_F(UpkeepTest, AProjectWhoseAgentOnlyMadeAnIgnoredFileKeepsItWhenTickedAndItsCloneGoes) {
  const auto added = start_with_project("vantory-upkeep-keep", {}, ignore_notes);
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  std::ofstream(added->clone / "notes.txt") << "what the agent found\n";

  ASSERT_TRUE(click_in_list(page, "#project-remove-" + added->project_id));
  auto asked = wait_removal(*window_, "Remove the project shop?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("agent 1: notes.txt"), std::string::npos) << *asked;
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");
  const std::string tick = "#removal-files input[data-file=\"notes.txt\"]";
  ASSERT_TRUE(click_in_list(page, tick));
  auto ticked = page.wait_until([&]() -> webdriver::Result<bool> { return content_of(page, "#removal-confirm") == "Remove"; },
                                kWaits.step, "Remove once the file is ticked");
  ASSERT_TRUE(ticked) << ticked.error().describe() << "\n" << text_of(page, "#removal-dialog");
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));

  // the dialog stays to say which files went into the project folder
  auto said = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !displayed(page, "li.project") && displayed(page, "#removal-done"); },
      kWaits.step, "the project gone and the kept files said");
  ASSERT_TRUE(said) << said.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#removal-done"),
            "Removed.1 file went into the project folder " + folder_.string() + ": agent 1: notes.txt.");
  ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#removal-dialog"); },
                                kWaits.step, "the dialog closed");
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_EQ(slurp(folder_ / "notes.txt"), "what the agent found\n");
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
  EXPECT_TRUE(stored_projects(*window_).empty()) << slurp(workspace_file(*window_));
}

// Never offer this again on the one file only the agent's clone holds: the
// pattern is kept in the project's record and the removal no longer offers
// the file; Remove on the pattern in the project's list of such files takes
// it out of the record and the removal offers the file again. The clone is
// never touched.
TEST_F(UpkeepTest, AFileNeverOfferedAgainIsLeftOutOfTheRemovalUntilItsPatternIsRemovedFromTheProject) {
  const auto added = start_with_project("vantory-upkeep-ignore", {}, ignore_notes);
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  std::ofstream(added->clone / "notes.txt") << "what the agent found\n";
  const std::string offered = "#removal-files li[data-file=\"notes.txt\"]";
  const std::string list = "#ignored-" + added->project_id;
  // the project's patterns as agents.json keeps them
  const auto stored_patterns = [&]() {
    std::vector<std::string> out;
    const auto projects = stored_projects(*window_);
    const json::Value* globs = projects.size() == 1 ? projects[0].if_contains("promoteIgnoreGlobs") : nullptr;
    if (globs == nullptr || !globs->is_array()) return out;
    for (const json::Value& g : globs->as_array()) out.emplace_back(g.is_string() ? g.as_string() : "?");
    return out;
  };
  const auto close_dialog = [&]() {
    ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
    auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#removal-dialog"); },
                                  kWaits.step, "the removal dialog closed");
    ASSERT_TRUE(closed) << closed.error().describe();
  };

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  ASSERT_TRUE(displayed(page, offered)) << *asked;
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");
  ASSERT_TRUE(click_in_list(page, offered + " button[data-action=\"removal-ignore\"]"));

  // the dialog asks again and no longer offers the file
  auto left_out = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#removal-dialog") && !displayed(page, offered) &&
               content_of(page, "#removal-lines").find("nothing would be lost") != std::string::npos &&
               attribute_of(page, "#removal-confirm", "aria-disabled") != "true";
      },
      kWaits.step, "the removal asked again without the file");
  ASSERT_TRUE(left_out) << left_out.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove");
  EXPECT_FALSE(displayed(page, "#removal-error")) << text_of(page, "#removal-error");
  EXPECT_EQ(stored_patterns(), std::vector<std::string>{"notes.txt"}) << slurp(workspace_file(*window_));
  close_dialog();

  // opened anew, the removal still leaves it out
  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_FALSE(displayed(page, offered)) << *asked;
  EXPECT_NE(asked->find("nothing would be lost"), std::string::npos) << *asked;
  close_dialog();

  // the project's list of such files names it; Remove offers it again
  auto listed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, list + " > summary"); }, kWaits.step,
      "the project's list of files never offered");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#projects");
  EXPECT_EQ(content_of(page, list + " > summary"), "Never offered when removing: 1");
  ASSERT_TRUE(click_in_list(page, list + " > summary"));
  const std::string unignore = list + " li.ignored-pattern[data-pattern=\"notes.txt\"] button[data-action=\"project-unignore\"]";
  auto opened = page.wait_until([&]() -> webdriver::Result<bool> { return displayed(page, unignore); }, kWaits.step,
                                "the pattern shown with Remove");
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << text_of(page, "#projects");
  EXPECT_EQ(content_of(page, unignore), "Remove");
  ASSERT_TRUE(click_in_list(page, unignore));
  auto unlisted = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, list, "id").empty() && stored_patterns().empty(); },
      kWaits.step, "the pattern gone from the project's list and agents.json");
  ASSERT_TRUE(unlisted) << unlisted.error().describe() << "\n" << text_of(page, "#projects") << "\n"
                        << slurp(workspace_file(*window_));
  EXPECT_FALSE(displayed(page, "#project-error-" + added->project_id)) << text_of(page, "#projects");

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(displayed(page, offered)) << *asked;
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");
  close_dialog();

  EXPECT_EQ(slurp(added->clone / "notes.txt"), "what the agent found\n");
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});
}

// The dialog said nothing would be lost; the agent writes a file before
// Remove is clicked. Remove is refused in words in the dialog, which now
// names the file, and the clone is intact.
TEST_F(UpkeepTest, WorkWrittenAfterTheDialogSaidNothingWouldBeLostRefusesRemove) {
  const auto added = start_with_project("vantory-upkeep-changed");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("nothing would be lost"), std::string::npos) << *asked;
  ASSERT_EQ(content_of(page, "#removal-confirm"), "Remove") << *asked;
  std::ofstream(added->clone / "later.txt") << "written while the dialog was open\n";
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));

  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return attribute_of(page, "#removal-error", "data-code") == "workChanged" &&
               content_of(page, "#removal-files").find("later.txt") != std::string::npos;
      },
      kWaits.step, "the refusal said and the new file named");
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#removal-error"),
            "Not removed: it wrote new work after this was checked. What it would lose now is below.");
  // nothing is left waiting, and Remove now says what it loses
  EXPECT_EQ(attribute_of(page, "#removal-confirm", "aria-busy"), "false");
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");
  EXPECT_EQ(slurp(added->clone / "later.txt"), "written while the dialog was open\n");
  EXPECT_EQ(head_of(added->clone), head_of(folder_));
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});
  ASSERT_EQ(stored_projects(*window_).size(), 1u);
  EXPECT_EQ(agents_of(stored_projects(*window_)[0]).size(), 1u);
}

// A process the person left working in the clone: the dialog names it, the
// removal is refused for it and lists it as using the folder, Stop ends it,
// and Remove then goes on.
TEST_F(UpkeepTest, AProcessHoldingTheCloneIsListedStoppedFromTheDialogAndTheRemovalGoesOn) {
  const auto added = start_with_project("vantory-upkeep-holder");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  holders_test::Spawned holder(added->clone, {"sleep", "600"});
  const std::string pid = std::to_string(holder.pid());
  const fs::path clone = fs::canonical(added->clone);
  auto settled = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        std::error_code ec;
        return fs::read_symlink("/proc/" + pid + "/cwd", ec) == clone &&
               slurp("/proc/" + pid + "/cmdline").starts_with("sleep");
      },
      kWaits.step, "the holder working in the clone");
  ASSERT_TRUE(settled) << settled.error().describe();

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(content_of(page, "#removal-processes").find("sleep (600), pid " + pid), std::string::npos) << *asked;
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  const std::string pick = "#removal-holder-" + pid;
  auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return displayed(page, pick); }, kWaits.step,
                                "the process listed as using the folder");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_NE(content_of(page, "#removal-holders").find(pid + " sleep 600"), std::string::npos);
  EXPECT_FALSE(content_of(page, "#removal-error").empty());
  EXPECT_TRUE(fs::exists(added->clone / "README"));
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});

  ASSERT_TRUE(click_in_list(page, pick));
  auto armed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#removal-stop", "aria-disabled") != "true"; },
      kWaits.step, "Stop once the process is ticked");
  ASSERT_TRUE(armed) << armed.error().describe() << "\n" << text_of(page, "#removal-dialog");
  ASSERT_TRUE(click_in_list(page, "#removal-stop"));
  auto stopped = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#removal-stopped") == "Stopped 1 process; none is left using the folder.";
      },
      kWaits.step, "the stop said");
  ASSERT_TRUE(stopped) << stopped.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  auto ended = page.wait_until([&]() -> webdriver::Result<bool> { return holder.ended(); }, kWaits.step, "the holder ended");
  EXPECT_TRUE(ended) << ended.error().describe();

  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_ids(page).empty() && !displayed(page, "#removal-dialog"); },
      kWaits.step, "the agent gone and the dialog closed");
  ASSERT_TRUE(gone) << gone.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
}

// A clone holding a file that cannot be deleted: the agent goes, and the
// dialog says its folder was kept and why instead of closing as if all went.
TEST_F(UpkeepTest, ACloneFolderThatCannotBeDeletedIsSaidToBeKept) {
  const auto added = start_with_project("vantory-upkeep-kept");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  struct Unlock {
    fs::path dir;
    ~Unlock() { (void)testing_support::sh_ok("chattr -R -i " + sh_quote(dir) + " >/dev/null 2>&1"); }
  } unlock{added->clone.parent_path()};
  std::ofstream(added->clone / "locked.txt") << "x\n";
  ASSERT_TRUE(testing_support::sh_ok("chattr +i " + sh_quote(added->clone / "locked.txt"))) << "chattr +i needs root";

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  auto said = page.wait_until([&]() -> webdriver::Result<bool> { return displayed(page, "#removal-done"); }, kWaits.step,
                              "the kept folder said");
  ASSERT_TRUE(said) << said.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  const std::string done = content_of(page, "#removal-done");
  EXPECT_NE(done.find("Removed. Its folder " + added->clone.string() + " was kept: "), std::string::npos) << done;
  EXPECT_NE(done.find("deleting it was interrupted; the next cleanup finishes it"), std::string::npos) << done;
  EXPECT_EQ(content_of(page, "#removal-cancel"), "Close");
  EXPECT_FALSE(displayed(page, "#removal-confirm"));
  auto gone = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).empty(); }, kWaits.step,
                              "the agent gone from the list");
  EXPECT_TRUE(gone) << gone.error().describe();
  ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#removal-dialog"); },
                                kWaits.step, "the dialog closed");
  EXPECT_TRUE(closed) << closed.error().describe();
}

// An agent whose seeded baseline files are pending: the dialog offers Apply
// baseline and close and Discard. Apply, with the project's .env edited by
// the person since the seeding, writes nothing over it and names the
// collision; Discard then removes the agent and its clone.
TEST_F(UpkeepTest, APendingBaselineIsAppliedWithItsCollisionNamedOrDiscarded) {
  const auto added = start_with_project("vantory-upkeep-baseline", {}, [](const fs::path& folder) {
    std::ofstream(folder / ".gitignore") << ".env\n";
    EXPECT_TRUE(testing_support::sh_ok(git_in(folder) + "add .gitignore") &&
                testing_support::sh_ok(git_in(folder) + "commit -q -m ignore") &&
                testing_support::sh_ok(git_in(folder) + "push -q origin main"));
    std::ofstream(folder / ".env") << "A=1\n";
  });
  ASSERT_TRUE(added);
  // the .env as seeded into the clone, its fingerprint the agent's baseline
  std::ofstream(added->clone / ".env") << "A=1\n";
  const std::string fingerprint = std::to_string(agents::clone::bytes_fingerprint("A=1\n"));
  std::ofstream(added->clone / ".env", std::ios::trunc) << "A=agent\n";  // the agent changed its copy
  std::ofstream(folder_ / ".env", std::ios::trunc) << "A=person\n";      // and the person the project's

  webdriver::Session* reopened = reopen_with_pending_baseline(added->agent_id, fingerprint);
  ASSERT_NE(reopened, nullptr);
  webdriver::Session& page = *reopened;

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#removal-baseline") && attribute_of(page, "#removal-apply", "aria-disabled") != "true" &&
               attribute_of(page, "#removal-discard", "aria-disabled") != "true" &&
               content_of(page, "#removal-lines").find("Checking what it would lose") == std::string::npos;
      },
      kWaits.step, "Apply baseline and close and Discard offered");
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#removal-apply"), "Apply baseline and close");
  EXPECT_FALSE(displayed(page, "#removal-confirm"));

  ASSERT_TRUE(click_in_list(page, "#removal-apply"));
  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "#removal-error", "data-code") == "promotionIncomplete"; },
      kWaits.step, "the collision said");
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_NE(content_of(page, "#removal-error").find(".env (the project folder's copy changed too, so neither was written over)"),
            std::string::npos)
      << content_of(page, "#removal-error");
  EXPECT_EQ(slurp(folder_ / ".env"), "A=person\n");
  EXPECT_EQ(slurp(added->clone / ".env"), "A=agent\n");
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});

  ASSERT_TRUE(click_in_list(page, "#removal-discard"));
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_ids(page).empty() && !displayed(page, "#removal-dialog"); },
      kWaits.step, "the agent discarded and the dialog closed");
  ASSERT_TRUE(gone) << gone.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
  EXPECT_EQ(slurp(folder_ / ".env"), "A=person\n");
}

// An agent whose baseline is pending, with a changed .env, an ignored
// notes/plan.md and a commit it never pushed: the dialog offers the plan a
// tick and names the commit, and Apply says it loses work even with the plan
// ticked. Applied, the plan reaches the project folder byte for byte beside
// the .env, and the dialog says where it went.
TEST_F(UpkeepTest, APendingBaselineOffersTicksAndApplySaysWhatItLoses) {
  const auto added = start_with_project("vantory-upkeep-baseline-ticks", {}, [](const fs::path& folder) {
    std::ofstream(folder / ".gitignore") << ".env\nnotes/\n";
    EXPECT_TRUE(testing_support::sh_ok(git_in(folder) + "add .gitignore") &&
                testing_support::sh_ok(git_in(folder) + "commit -q -m ignore") &&
                testing_support::sh_ok(git_in(folder) + "push -q origin main"));
    std::ofstream(folder / ".env") << "A=1\n";
  });
  ASSERT_TRUE(added);
  const std::string fingerprint = std::to_string(agents::clone::bytes_fingerprint("A=1\n"));
  std::ofstream(added->clone / ".env", std::ios::trunc) << "A=agent\n";  // the agent changed its seeded copy
  const std::string plan("# Plan\r\n1. caf\xc3\xa9 \xff\x00\n", 19);
  fs::create_directories(added->clone / "notes");
  std::ofstream(added->clone / "notes/plan.md", std::ios::binary) << plan;
  std::ofstream(added->clone / "work.txt") << "committed, never pushed\n";
  ASSERT_TRUE(testing_support::sh_ok(git_in(added->clone) + "add work.txt") &&
              testing_support::sh_ok(git_in(added->clone) + "commit -q -m work"));

  webdriver::Session* reopened = reopen_with_pending_baseline(added->agent_id, fingerprint);
  ASSERT_NE(reopened, nullptr);
  webdriver::Session& page = *reopened;

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  const std::string plan_box = "#removal-files li[data-file=\"notes/plan.md\"] input";
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, plan_box) && attribute_of(page, "#removal-apply", "aria-disabled") != "true" &&
               content_of(page, "#removal-lines").find("Checking what it would lose") == std::string::npos;
      },
      kWaits.step, "the plan offered a tick with Apply baseline and close");
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_NE(content_of(page, "#removal-lines").find("It has commits that are not pushed."), std::string::npos)
      << content_of(page, "#removal-lines");
  EXPECT_NE(content_of(page, "#removal-files li[data-file=\".env\"]").find("Apply baseline and close copies it back"),
            std::string::npos)
      << content_of(page, "#removal-files");

  ASSERT_TRUE(click_in_list(page, plan_box));
  auto ticked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto box = page.find(plan_box);
        if (!box) return std::unexpected(box.error());
        return json::compact(page.property(*box, "checked").value_or(json::Value(nullptr))) == "true";
      },
      kWaits.step, "the plan ticked");
  ASSERT_TRUE(ticked) << ticked.error().describe();
  // the commit goes with the clone, ticks or not
  EXPECT_EQ(content_of(page, "#removal-apply"), "Apply baseline, close and lose it");
  EXPECT_EQ(attribute_of(page, "#removal-apply", "data-lossy"), "true");
  EXPECT_EQ(content_of(page, "#removal-discard"), "Discard and lose it");

  ASSERT_TRUE(click_in_list(page, "#removal-apply"));
  auto said = page.wait_until([&]() -> webdriver::Result<bool> { return displayed(page, "#removal-done"); }, kWaits.step,
                              "the kept file said");
  ASSERT_TRUE(said) << said.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_NE(content_of(page, "#removal-done").find("1 file went into the project folder " + folder_.string() +
                                                   ": notes/plan.md."),
            std::string::npos)
      << content_of(page, "#removal-done");
  EXPECT_EQ(slurp(folder_ / "notes/plan.md"), plan);
  EXPECT_EQ(slurp(folder_ / ".env"), "A=agent\n");
  auto gone = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).empty(); }, kWaits.step,
                              "the agent gone from the list");
  EXPECT_TRUE(gone) << gone.error().describe();
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
}

// An agent whose baseline is pending and whose .env is a link to a file of
// its clone: Apply copies no link back, so the dialog gives the .env no
// "copies it back" and Apply says it loses it, even with the link's file
// ticked; Apply then goes through (the removal's second look counts the same
// files) and the ticked file reaches the project folder.
TEST_F(UpkeepTest, APendingBaselineWithALinkedEnvSaysApplyLosesItAndApplies) {
  const auto added = start_with_project("vantory-upkeep-baseline-link", {}, [](const fs::path& folder) {
    std::ofstream(folder / ".gitignore") << ".env\nenv.real\n";
    EXPECT_TRUE(testing_support::sh_ok(git_in(folder) + "add .gitignore") &&
                testing_support::sh_ok(git_in(folder) + "commit -q -m ignore") &&
                testing_support::sh_ok(git_in(folder) + "push -q origin main"));
  });
  ASSERT_TRUE(added);
  std::ofstream(added->clone / "env.real") << "A=agent\n";
  fs::remove(added->clone / ".env");
  fs::create_symlink("env.real", added->clone / ".env");

  webdriver::Session* reopened = reopen_with_pending_baseline(added->agent_id);
  ASSERT_NE(reopened, nullptr);
  webdriver::Session& page = *reopened;

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  const std::string real_box = "#removal-files li[data-file=\"env.real\"] input";
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, real_box) && displayed(page, "#removal-files li[data-file=\".env\"]") &&
               attribute_of(page, "#removal-apply", "aria-disabled") != "true" &&
               content_of(page, "#removal-lines").find("Checking what it would lose") == std::string::npos;
      },
      kWaits.step, "the link and its file offered with Apply baseline and close");
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#removal-files li[data-file=\".env\"]").find("copies it back"), std::string::npos)
      << content_of(page, "#removal-files");

  ASSERT_TRUE(click_in_list(page, real_box));
  auto ticked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto box = page.find(real_box);
        if (!box) return std::unexpected(box.error());
        return json::compact(page.property(*box, "checked").value_or(json::Value(nullptr))) == "true";
      },
      kWaits.step, "the link's file ticked");
  ASSERT_TRUE(ticked) << ticked.error().describe();
  EXPECT_EQ(content_of(page, "#removal-apply"), "Apply baseline, close and lose it");

  ASSERT_TRUE(click_in_list(page, "#removal-apply"));
  auto gone = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).empty(); }, kWaits.step,
                              "the agent gone from the list");
  ASSERT_TRUE(gone) << gone.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(slurp(folder_ / "env.real"), "A=agent\n");
  EXPECT_FALSE(fs::exists(folder_ / ".env"));
  auto deleted = page.wait_until([&]() -> webdriver::Result<bool> { return !fs::exists(added->clone); }, kWaits.step,
                                 "the agent's clone deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\n" << window_->log();
}

// A file both the agent and the person changed since the clone was made is
// named as a collision with no tick: Remove says it loses it, and the
// person's copy in the project folder stays as it is.
TEST_F(UpkeepTest, AFileThePersonChangedTooIsACollisionWithNoTickAndTheirCopyStays) {
  const auto added = start_with_project("vantory-upkeep-collision", {}, [](const fs::path& folder) {
    std::ofstream(folder / ".gitignore") << ".env\n";
    EXPECT_TRUE(testing_support::sh_ok(git_in(folder) + "add .gitignore") &&
                testing_support::sh_ok(git_in(folder) + "commit -q -m ignore") &&
                testing_support::sh_ok(git_in(folder) + "push -q origin main"));
    std::ofstream(folder / ".env") << "A=1\n";
  });
  ASSERT_TRUE(added);
  const std::string fingerprint = std::to_string(agents::clone::bytes_fingerprint("A=1\n"));
  std::ofstream(added->clone / ".env", std::ios::trunc) << "A=agent\n";  // the agent changed its copy
  std::ofstream(folder_ / ".env", std::ios::trunc) << "A=person\n";      // and the person the project's

  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  {
    const std::string text = slurp(workspace_file(*window_));
    const std::string seeded = std::regex_replace(text, std::regex(R"("baselineFingerprint":\s*\{\})"),
                                                  R"("baselineFingerprint": {".env": )" + fingerprint + "}");
    ASSERT_NE(seeded.find(fingerprint), std::string::npos) << text;
    std::ofstream(workspace_file(*window_), std::ios::trunc) << seeded;
  }
  auto opened = window_->open();
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  webdriver::Session& page = window_->page();
  auto listed = page.wait_for("#agent-remove-" + added->agent_id, kWaits.step);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window_->log();

  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_removal(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  const std::string row = "#removal-files li[data-file=\".env\"]";
  EXPECT_EQ(attribute_of(page, row, "data-collision"), "true") << *asked;
  EXPECT_FALSE(displayed(page, row + " input")) << *asked;
  EXPECT_NE(content_of(page, row).find("the project folder's copy changed too: it cannot be kept from here"),
            std::string::npos)
      << content_of(page, row);
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Remove and lose it");

  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_ids(page).empty() && !displayed(page, "#removal-dialog"); },
      kWaits.step, "the agent removed and the dialog closed");
  ASSERT_TRUE(gone) << gone.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window_->log();
  EXPECT_EQ(slurp(folder_ / ".env"), "A=person\n");
}

TEST_F(UpkeepTest, AProjectFolderMovedAwayOffersLocateAndATypedPathBringsItsAgentsBack) {
  const auto added = start_with_project("vantory-upkeep-locate");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();

  // moved where no search next to the old place finds it, while the program is not running
  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  const fs::path moved = place() / "elsewhere" / "shop";
  fs::create_directories(moved.parent_path());
  ASSERT_TRUE(testing_support::sh_ok("mv " + sh_quote(folder_) + " " + sh_quote(moved)));
  auto opened = window_->open();
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();

  const std::string locate = "#project-locate-" + added->project_id;
  auto offered = page.wait_for(locate, kWaits.step);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#project-missing-" + added->project_id), "Its folder is missing: " + folder_.string());
  EXPECT_TRUE(agent_ids(page).empty()) << text_of(page, "#projects");

  ASSERT_TRUE(click_in_list(page, locate));
  ASSERT_TRUE(wait_question(*window_, "Locate the folder of shop"));
  ASSERT_TRUE(answer_with(page, moved.string()));
  auto back = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_ids(page) == std::vector<std::string>{added->agent_id}; }, kWaits.step,
      "the project's agent listed again");
  ASSERT_TRUE(back) << back.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, locate), "");
  EXPECT_EQ(content_of(page, "#project-missing-" + added->project_id), "");
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), moved.string());
  // kept: the next run lists the project at its new place, its agent with it
  // (the workspace now lives in the engine's store, which the restart cut over to)
  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  opened = window_->open();
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  auto again = page.wait_for("#agent-" + added->agent_id, kWaits.step);
  ASSERT_TRUE(again) << again.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), moved.string());
  EXPECT_EQ(content_of(page, locate), "");
}

TEST_F(UpkeepTest, TheDiskPartListsTheAgentsBytesAndRemovesAnOrphanClone) {
  // a clone no agent owns, left by a project removed long ago
  Options options;
  options.prepare = [](const fs::path& home) {
    const fs::path stray = home / ".vantory/projects/p-gone/a-stray";
    fs::create_directories(stray);
    std::ofstream(stray / "left.txt") << "left behind\n";
  };
  const auto added = start_with_project("vantory-upkeep-disk", options);
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  const fs::path stray = window_->home() / ".vantory/projects/p-gone/a-stray";

  ASSERT_TRUE(wait_side_loaded(page, kWaits.step)) << text_of(page, "#providers");
  ASSERT_TRUE(click_in_list(page, "#disk-title"));
  const std::string row = "#disk-" + added->agent_id;
  auto figures = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row).find(" in caches") != std::string::npos; }, kWaits.walk,
      "the agent's bytes listed");
  ASSERT_TRUE(figures) << figures.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window_->log();
  // (with Reclaim caches when the figures put anything in its caches)
  const std::regex shown_bytes(R"(agent 1 · shop[0-9.]+ (B|KiB|MiB) of its own · [0-9.]+ (B|KiB|MiB) in caches(Reclaim caches)?)");
  EXPECT_TRUE(std::regex_match(content_of(page, row), shown_bytes)) << content_of(page, row);

  const std::string orphan = "li.orphan[data-path=\"" + stray.string() + "\"]";
  auto listed = page.wait_for(orphan, kWaits.step);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, orphan + " .orphan-name"), "a-stray");
  ASSERT_TRUE(click_in_list(page, orphan + " button[data-action=\"orphan-remove\"]"));
  ASSERT_TRUE(wait_question(*window_, "Delete the clone a-stray?"));
  ASSERT_TRUE(click_in_list(page, "#ask-confirm"));
  auto removed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, orphan).empty() && !fs::exists(stray); }, kWaits.step,
      "the orphan clone deleted and gone from the list");
  ASSERT_TRUE(removed) << removed.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window_->log();
  EXPECT_FALSE(displayed(page, "#disk-error")) << text_of(page, "#disk-error");
  EXPECT_TRUE(fs::exists(added->clone));  // the agent's own clone stays
}

// An orphan clone whose work is all pushed, a process working in it: its
// question names the process and says nothing would be lost. A file written
// while the question is open refuses the deletion in words and is asked
// again with the file named, the process ended as the question said; the
// folder and the file stay.
TEST_F(UpkeepTest, AnOrphanCloneWrittenInWhileItsQuestionIsOpenIsKeptAndItsProcessEnded) {
  Options options;
  options.prepare = [](const fs::path& home) {
    const fs::path origin = home / "stray-origin.git";
    const fs::path stray = home / ".vantory/projects/p-gone/a-stray";
    fs::create_directories(stray.parent_path());
    EXPECT_TRUE(testing_support::sh_ok(std::string(testing_support::kGit) + " init -q --bare " + sh_quote(origin)) &&
                testing_support::sh_ok(std::string(testing_support::kGit) + " clone -q " + sh_quote(origin) + " " +
                                       sh_quote(stray) + " 2>/dev/null"));
    std::ofstream(stray / "README") << "pushed\n";
    EXPECT_TRUE(testing_support::sh_ok(git_in(stray) + "add README") &&
                testing_support::sh_ok(git_in(stray) + "commit -q -m pushed") &&
                testing_support::sh_ok(git_in(stray) + "push -q origin HEAD 2>/dev/null"));
  };
  const auto added = start_with_project("vantory-upkeep-orphan", options);
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  const fs::path stray = window_->home() / ".vantory/projects/p-gone/a-stray";
  holders_test::Spawned worker(stray, {"sleep", "600"});

  ASSERT_TRUE(wait_side_loaded(page, kWaits.step)) << text_of(page, "#providers");
  ASSERT_TRUE(click_in_list(page, "#disk-title"));
  const std::string orphan = "li.orphan[data-path=\"" + stray.string() + "\"]";
  auto listed = page.wait_for(orphan, kWaits.step);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window_->log();
  ASSERT_TRUE(click_in_list(page, orphan + " button[data-action=\"orphan-remove\"]"));
  auto asked = wait_question(*window_, "Delete the clone a-stray?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("Removing it ends 1 process working in its clone."), std::string::npos) << *asked;
  EXPECT_EQ(content_of(page, "#ask-confirm"), "Delete") << *asked;

  std::ofstream(stray / "later.txt") << "written while the question was open\n";
  ASSERT_TRUE(click_in_list(page, "#ask-confirm"));
  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#ask-dialog") &&
               content_of(page, "#ask-dialog").find("Not deleted: something was written in it after this was checked.") !=
                   std::string::npos;
      },
      kWaits.step, "the refusal said and the question asked again");
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << text_of(page, "#ask-dialog") << "\n" << window_->log();
  EXPECT_NE(content_of(page, "#ask-dialog").find("Only here: 1 file"), std::string::npos) << text_of(page, "#ask-dialog");
  EXPECT_EQ(content_of(page, "#ask-confirm"), "Delete and lose it");
  auto ended = page.wait_until([&]() -> webdriver::Result<bool> { return worker.ended(); }, kWaits.step,
                               "the process the question named ended");
  EXPECT_TRUE(ended) << ended.error().describe() << "\n" << window_->log();

  ASSERT_TRUE(click_in_list(page, "#ask-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#ask-dialog"); },
                                kWaits.step, "the question closed");
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_EQ(slurp(stray / "later.txt"), "written while the question was open\n");
  EXPECT_TRUE(displayed(page, orphan)) << text_of(page, "#disk");
  EXPECT_FALSE(displayed(page, "#disk-error")) << text_of(page, "#disk-error");
}

// Find looks next to the old place by the folder's identity. The folder
// leaves with its parent, so the search finds nothing and says so; it comes
// back next to where it was under another name in a parent made anew, which
// the background watch only looks at on its next check, and Find gives its
// new path at once.
TEST_F(UpkeepTest, AProjectFolderRenamedOutsideIsFoundByFindAndAgentsJsonHasItsNewPath) {
  const auto added = start_with_project("vantory-upkeep-find", {}, {}, "dir");
  ASSERT_TRUE(added);
  webdriver::Session& page = window_->page();
  const fs::path parent = place() / "dir";
  ASSERT_TRUE(testing_support::sh_ok("mv " + sh_quote(parent) + " " + sh_quote(place() / "away")));

  const std::string find = "#project-find-" + added->project_id;
  auto offered = page.wait_for(find, kWaits.step);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  // Find comes before Locate
  EXPECT_EQ(strings_in_page(page, "return [...document.querySelectorAll('li.project .row-actions button')]"
                                  ".map((b) => b.dataset.action).slice(0, 2);"),
            (std::vector<std::string>{"project-find", "project-locate"}));
  ASSERT_TRUE(click_in_list(page, find));
  const std::string report = "#find-report-" + added->project_id;
  auto none = page.wait_for_text(report, "No moved folder of shop was found in " + parent.string() + ". Locate it by its path.",
                                 kWaits.step);
  ASSERT_TRUE(none) << none.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();

  // back beside its old place, renamed
  const fs::path staging = place() / "staging";
  fs::create_directories(staging);
  ASSERT_TRUE(testing_support::sh_ok("mv " + sh_quote(place() / "away" / "shop") + " " + sh_quote(staging / "shop-renamed") +
                                     " && mv " + sh_quote(staging) + " " + sh_quote(parent)));
  const fs::path renamed = parent / "shop-renamed";
  ASSERT_TRUE(click_in_list(page, find));
  auto back = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_ids(page) == std::vector<std::string>{added->agent_id}; }, kWaits.step,
      "the project's agent listed again");
  ASSERT_TRUE(back) << back.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(attribute_of(page, ".project-name", "title"), renamed.string());
  EXPECT_EQ(content_of(page, ".project-name"), "shop-renamed");
  EXPECT_EQ(content_of(page, report), "");
  EXPECT_EQ(content_of(page, find), "");
  const auto projects = stored_projects(*window_);
  ASSERT_EQ(projects.size(), 1u) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(projects[0], "path"), renamed.string()) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(projects[0], "name"), "shop-renamed");
  EXPECT_EQ(agents_of(projects[0]).size(), 1u);
  // the click's heal, or the watch's if its check came first
  const std::string log = window_->log();
  EXPECT_TRUE(log.find("project.healed project_id=" + added->project_id + " evidence=") != std::string::npos) << log;
}

// The projects and each project's agents as the side list shows them, in order.
std::vector<std::string> rows_in_order(webdriver::Session& page) {
  return strings_in_page(page, R"(
    return [...document.querySelectorAll('#projects li.project')].map((p) => p.dataset.project + ':' +
      [...p.querySelectorAll('button.agent')].map((b) => b.dataset.agent + (
        document.getElementById('agent-important-' + b.dataset.agent).getAttribute('aria-pressed') === 'true' ? '*' : ''))
        .join(','));)");
}

const json::Object* agent_in(const std::vector<json::Object>& projects, const std::string& id, std::vector<json::Object>& keep) {
  for (const json::Object& p : projects) {
    for (json::Object& a : agents_of(p)) {
      if (string_in(a, "id") == id) {
        keep.push_back(std::move(a));
        return &keep.back();
      }
    }
  }
  return nullptr;
}

TEST_F(UpkeepTest, AProjectMovedUpAndAnAgentMarkedImportantKeepTheirPlaceAndMarkAfterARestart) {
  const auto one = start_with_project("vantory-upkeep-order", {}, {}, "one");
  ASSERT_TRUE(one);
  webdriver::Session& page = window_->page();
  // a second project (listed first, as a new project is) with a second agent
  const fs::path two_folder = make_repository(place() / "two");
  ASSERT_TRUE(type_project(page, two_folder.string()));
  auto two_listed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return strings_in_page(page,
          "return [...document.querySelectorAll('#projects li.project')].map((p) => p.dataset.project);").size() == 2; },
      kWaits.step, "the second project listed");
  ASSERT_TRUE(two_listed) << two_listed.error().describe() << "\n" << window_->log();
  const std::string two = attribute_of(page, "li.project", "data-project");
  ASSERT_NE(two, one->project_id);
  ASSERT_TRUE(click_in_list(page, "#add-agent-" + two));
  auto second = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).size() == 3; }, kWaits.step,
                                "the second project's second agent listed");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << window_->log();
  const auto before = rows_in_order(page);
  ASSERT_EQ(before.size(), 2u);
  // the newest agent first: "<two>:<newest>,<first>"
  const std::string two_agents = before[0].substr(two.size() + 1);
  const std::string newest = two_agents.substr(0, two_agents.find(','));
  const std::string first = two_agents.substr(two_agents.find(',') + 1);
  ASSERT_EQ(before, (std::vector<std::string>{two + ":" + newest + "," + first, one->project_id + ":" + one->agent_id}));

  // the first project moved up; the older agent marked important goes before the newer
  ASSERT_TRUE(click_in_list(page, "#project-up-" + one->project_id));
  // the rows move once the reorder has answered: the next click waits for it, or it lands where they were
  auto up = page.wait_until(
      [&]() -> webdriver::Result<bool> { return attribute_of(page, "li.project", "data-project") == one->project_id; },
      kWaits.step, "the first project moved up");
  ASSERT_TRUE(up) << up.error().describe() << "\n" << lines(rows_in_order(page)) << "\n" << window_->log();
  ASSERT_TRUE(click_in_list(page, "#agent-important-" + first));
  const std::vector<std::string> want{one->project_id + ":" + one->agent_id, two + ":" + first + "*," + newest};
  auto shown = page.wait_until([&]() -> webdriver::Result<bool> { return rows_in_order(page) == want; }, kWaits.step,
                               "the project moved up and the agent marked important");
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << lines(rows_in_order(page)) << "\n" << text_of(page, "#projects")
                     << "\n" << window_->log();
  // the important agent does not move below the others, the other does not pass it
  EXPECT_FALSE(enabled(page, "#agent-down-" + first));
  EXPECT_FALSE(enabled(page, "#agent-up-" + newest));
  EXPECT_FALSE(enabled(page, "#project-up-" + one->project_id));
  EXPECT_TRUE(enabled(page, "#project-down-" + one->project_id));

  // agents.json (the workspace's file until the restart cuts over to the engine's store)
  const auto stored = stored_projects(*window_);
  ASSERT_EQ(stored.size(), 2u) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(stored[0], "id"), one->project_id) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(stored[1], "id"), two);
  std::vector<json::Object> keep;
  keep.reserve(2);
  const json::Object* marked = agent_in(stored, first, keep);
  ASSERT_NE(marked, nullptr);
  const json::Value* important = marked->if_contains("important");
  EXPECT_TRUE(important && important->is_bool() && important->as_bool()) << slurp(workspace_file(*window_));

  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  auto opened = window_->open();
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window_->log();
  auto again = page.wait_until([&]() -> webdriver::Result<bool> { return rows_in_order(page) == want; }, kWaits.step,
                               "the same order and mark after the restart");
  ASSERT_TRUE(again) << again.error().describe() << "\n" << lines(rows_in_order(page)) << "\n" << window_->log();

  // unmarked, it keeps the place the mark gave it; moved down, it goes under the newer one
  ASSERT_TRUE(click_in_list(page, "#agent-important-" + first));
  const std::vector<std::string> unmarked{one->project_id + ":" + one->agent_id, two + ":" + first + "," + newest};
  auto kept = page.wait_until([&]() -> webdriver::Result<bool> { return rows_in_order(page) == unmarked; }, kWaits.step,
                              "the mark gone, the place kept");
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << lines(rows_in_order(page)) << "\n" << window_->log();
  ASSERT_TRUE(click_in_list(page, "#agent-down-" + first));
  const std::vector<std::string> moved{one->project_id + ":" + one->agent_id, two + ":" + newest + "," + first};
  auto down = page.wait_until([&]() -> webdriver::Result<bool> { return rows_in_order(page) == moved; }, kWaits.step,
                              "the agent moved down");
  ASSERT_TRUE(down) << down.error().describe() << "\n" << lines(rows_in_order(page)) << "\n" << window_->log();
  // as the workspace keeps it: loaded again, the order stays
  auto reloaded = page.execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.vantory.invoke('plugin:agents|workspace_load', {}).then((w) => done(JSON.stringify("
      "w.projects.map((p) => p.id + ':' + p.agents.map((a) => a.id + '=' + a.order).join(',')))), (e) => done(String(e)));");
  ASSERT_TRUE(reloaded) << reloaded.error().describe();
  EXPECT_NE(json::compact(*reloaded).find(newest + "=2"), std::string::npos) << json::compact(*reloaded);
  EXPECT_NE(json::compact(*reloaded).find(first + "=1"), std::string::npos) << json::compact(*reloaded);
}

}  // namespace
}  // namespace window_test::maintenance_test
