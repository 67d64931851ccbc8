// Upkeep of projects and agents as a person does it in the window: a project
// renamed from the side list, an agent removed after the window has named
// what it would lose, a project whose folder was moved found again with
// Locate, and the Disk part's figures and orphan clones; each checked against
// what the application keeps on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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
  std::optional<Added> start_with_project(const std::string& place, Options options = {}) {
    place_.emplace(place);
    folder_ = make_repository(place_->path());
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

  // declined: the agent and its clone stay
  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  auto asked = wait_question(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("draft-notes.txt"), std::string::npos) << *asked;
  EXPECT_NE(asked->find("Only here"), std::string::npos) << *asked;
  ASSERT_TRUE(click_in_list(page, "#ask-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#ask-dialog"); }, kWaits.step,
                                "the question closed");
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_EQ(agent_ids(page), std::vector<std::string>{added->agent_id});
  EXPECT_TRUE(fs::exists(added->clone / "draft-notes.txt"));

  // confirmed: the agent leaves the list, agents.json and the disk
  ASSERT_TRUE(click_in_list(page, "#agent-remove-" + added->agent_id));
  asked = wait_question(*window_, "Remove agent 1?");
  ASSERT_TRUE(asked);
  EXPECT_NE(asked->find("draft-notes.txt"), std::string::npos) << *asked;
  ASSERT_TRUE(click_in_list(page, "#ask-confirm"));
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
  EXPECT_FALSE(displayed(page, "#agent-error-" + added->agent_id));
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

  ASSERT_TRUE(click_in_list(page, "#disk-title"));
  const std::string row = "#disk-" + added->agent_id;
  auto figures = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row).find(" in caches") != std::string::npos; }, kWaits.walk,
      "the agent's bytes listed");
  ASSERT_TRUE(figures) << figures.error().describe() << "\n" << text_of(page, "#disk") << "\n" << window_->log();
  const std::regex shown_bytes(R"(agent 1 · shop[0-9.]+ (B|KiB|MiB) of its own · [0-9.]+ (B|KiB|MiB) in caches)");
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

}  // namespace
}  // namespace window_test::maintenance_test
