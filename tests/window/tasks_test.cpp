// The Tasks part as a person uses it in the window: a task written under a
// project with an image pasted into it, refused while its title is empty,
// started with the project's agent (which opens with the task's text in its
// composer), and still there with its thumbnail after a restart; an image
// pasted into a task that is then abandoned is deleted, and one of a task
// cancelled while its Save is out stays with the task it saved; Unfiled tasks moved
// down, into a project and removed. Each checked against agents.json and the
// attachment files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::tasks_test {
namespace {

namespace keys = webdriver::keys;
using testing_support::slurp;

struct Waits {
  Millis engine_ready{90000};  // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};          // a command's answer shown
  Millis paste{3000};          // one paste's image shown (xclip may not own the selection yet)
  Millis open{90000};          // an agent's open: its clone settled, its process spawned, its history read
};
const Waits kWaits;
// Opens the task form of `where` (a project's id, or "unfiled") with its Add
// task button and waits for the dialog to be open: the title field is always
// in the page, and typing before the click's handler has opened the dialog is
// refused.
bool open_task_form(webdriver::Session& page, const std::string& where) {
  return click_in_list(page, "#task-add-" + where) && page.wait_for("#task-dialog[open] #task-title", kWaits.step);
}

fs::path workspace_file(const Window& window) { return window.home() / ".config/vantory/apps/agents/agents.json"; }

std::string string_in(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "";
}

void add_objects(const json::Value* list, std::vector<json::Object>& out) {
  if (list == nullptr || !list->is_array()) return;
  for (const json::Value& v : list->as_array()) {
    if (v.is_object()) out.push_back(v.as_object());
  }
}

// The task records of the project `project_id` in agents.json; "" for the
// workspace's own (Unfiled).
std::vector<json::Object> stored_tasks(const Window& window, const std::string& project_id) {
  std::vector<json::Object> out;
  const auto doc = json::parse_value(slurp(workspace_file(window)));
  const json::Object* root = doc ? doc->if_object() : nullptr;
  if (root == nullptr) return out;
  if (project_id.empty()) {
    add_objects(root->if_contains("tasks"), out);
    return out;
  }
  const json::Value* projects = root->if_contains("projects");
  if (projects == nullptr || !projects->is_array()) return out;
  for (const json::Value& p : projects->as_array()) {
    const json::Object* project = p.if_object();
    if (project != nullptr && string_in(*project, "id") == project_id) add_objects(project->if_contains("tasks"), out);
  }
  return out;
}

std::vector<std::string> titles(const std::vector<json::Object>& tasks) {
  std::vector<std::string> out;
  for (const json::Object& t : tasks) out.push_back(string_in(t, "title"));
  return out;
}

// The titles of the tasks `list` (a tasks section's id) shows, in order.
std::vector<std::string> titles_shown(webdriver::Session& page, const std::string& list) {
  return strings_in_page(page, "return [...document.querySelectorAll('#" + list + " li.task .task-title')].map((t) => t.textContent);");
}


// Whether the image `css` finds is shown, decoded.
bool image_shown(webdriver::Session& page, std::string_view css) {
  auto got = page.execute("const i = document.querySelector(arguments[0]);"
                          "return Boolean(i && i.complete && i.naturalWidth > 0 && i.getClientRects().length > 0);",
                          json::Array{json::Value(css)});
  return got && got->is_bool() && got->as_bool();
}

// The composer's text as the person would send it.
std::string composer_text(webdriver::Session& page) {
  auto got = page.execute("return document.getElementById('composer-input').value;");
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

class TasksTest : public WindowTest {
 protected:
  // The window with the engine ready and a repository added as a project
  // with its first agent: their ids.
  std::optional<std::pair<std::string, std::string>> start_with_project() {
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
    auto listed = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; },
                                  kWaits.step, "the project's first agent listed");
    if (!listed) {
      ADD_FAILURE() << listed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
      return std::nullopt;
    }
    return std::make_pair(attribute_of(page, "li.project", "data-project"), listed_agent_ids(page).at(0));
  }

  // The clipboard's image pasted into the task dialog's details: its file's
  // path, as the dialog's image names it.
  std::optional<fs::path> paste_image(const ClipboardImage& clipboard) {
    webdriver::Session& page = window_->page();
    if (!clipboard.started()) {
      ADD_FAILURE() << "xclip could not be started";
      return std::nullopt;
    }
    auto details = page.find("#task-details");
    if (!details || !page.click(*details)) {
      ADD_FAILURE() << "the details field cannot be clicked";
      return std::nullopt;
    }
    auto pasted = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          if (auto keys = page.press({keys::kControl, "v"}); !keys) return std::unexpected(keys.error());
          return page.wait_until([&]() -> webdriver::Result<bool> { return image_shown(page, "#task-images img"); },
                                 kWaits.paste, "the image of this paste").has_value();
        },
        kWaits.step, "the pasted image shown in the task dialog");
    if (!pasted) {
      ADD_FAILURE() << pasted.error().describe() << "\n" << text_of(page, "#task-dialog") << "\n" << window_->log();
      return std::nullopt;
    }
    return fs::path(attribute_of(page, "#task-images button[data-path]", "data-path"));
  }

  // A task added through the dialog of `where` (a project's id, or "unfiled"), as a person adds it.
  bool add_task(const std::string& where, const std::string& title) {
    webdriver::Session& page = window_->page();
    if (!open_task_form(page, where)) return false;
    auto field = page.find("#task-title");
    if (!field || !page.send_keys(*field, title) || !click_in_list(page, "#task-save")) return false;
    auto listed = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          const auto shown = titles_shown(page, "tasks-" + where);
          return !displayed(page, "#task-dialog") && std::find(shown.begin(), shown.end(), title) != shown.end();
        },
        kWaits.step, "the task " + title + " listed");
    if (!listed) ADD_FAILURE() << listed.error().describe() << "\n" << text_of(page, "#task-dialog") << "\n" << window_->log();
    return listed.has_value();
  }

  testing_support::TempDir place_{"vantory-tasks"};
  fs::path folder_;
};

TEST_F(TasksTest, ATaskWithAPastedImageStartsItsAgentWithItsTextAndKeepsItsThumbnailAfterARestart) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  const auto& [project_id, agent_id] = *added;
  webdriver::Session& page = window_->page();

  ASSERT_TRUE(open_task_form(page, project_id));
  // refused in words where the person acted, and nothing stored
  ASSERT_TRUE(click_in_list(page, "#task-save"));
  auto refused = page.wait_for_text("#task-form-error", "task title cannot be empty", kWaits.step);
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << text_of(page, "#task-dialog") << "\n" << window_->log();
  EXPECT_TRUE(displayed(page, "#task-dialog"));
  EXPECT_TRUE(stored_tasks(*window_, project_id).empty()) << slurp(workspace_file(*window_));

  auto title = page.find("#task-title");
  ASSERT_TRUE(title);
  ASSERT_TRUE(page.send_keys(*title, "Fix the login page"));
  auto details = page.find("#task-details");
  ASSERT_TRUE(details);
  ASSERT_TRUE(page.send_keys(*details, "The button does nothing."));
  const fs::path png = place_.path() / "pasted.png";
  testing_support::spill(png, std::string(kPastedPng));
  std::optional<fs::path> image;
  {
    ClipboardImage clipboard(png);
    image = paste_image(clipboard);
  }
  ASSERT_TRUE(image);
  ASSERT_TRUE(fs::is_regular_file(*image)) << *image;
  EXPECT_TRUE(slurp(*image).starts_with("\x89PNG")) << "a PNG file, whatever encoder the clipboard went through";
  ASSERT_TRUE(click_in_list(page, "#task-save"));

  const std::string row = "#tasks-" + project_id + " li.task";
  auto listed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !displayed(page, "#task-dialog") && image_shown(page, row + " .task-images img"); },
      kWaits.step, "the task listed under its project with its thumbnail");
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  const std::string task_id = attribute_of(page, row, "data-task");
  EXPECT_EQ(content_of(page, "#task-title-" + task_id), "Fix the login page");
  auto tasks = stored_tasks(*window_, project_id);
  ASSERT_EQ(tasks.size(), 1u) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(tasks[0], "id"), task_id);
  EXPECT_EQ(string_in(tasks[0], "title"), "Fix the login page");
  EXPECT_EQ(string_in(tasks[0], "details"), "The button does nothing.");
  EXPECT_EQ(string_in(tasks[0], "status"), "todo");
  EXPECT_EQ(json::compact(tasks[0].at("attachments")),
            R"([{"n":1,"path":)" + json::compact(json::Value(image->string())) + "}]");

  // Start with the project's agent
  ASSERT_TRUE(click_in_list(page, "#task-start-" + task_id));
  ASSERT_TRUE(page.wait_for("#task-pick-" + task_id + " option[value=\"" + agent_id + "\"]", kWaits.step));
  ASSERT_TRUE(click_in_list(page, "#task-pick-" + task_id + " option[value=\"" + agent_id + "\"]"));
  ASSERT_TRUE(click_in_list(page, "#task-pick-go-" + task_id));
  const std::string label = content_of(page, "#agent-" + agent_id + " .agent-label");
  auto started = page.wait_for_text("#task-state-" + task_id, "in progress · " + label, kWaits.step);
  ASSERT_TRUE(started) << started.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  const std::string want_text = "Fix the login page\n\nThe button does nothing.";
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return attribute_of(page, "#agent-" + agent_id, "aria-current") == "true" && composer_text(page) == want_text;
      },
      kWaits.open, "the agent open with the task's text in its composer");
  ASSERT_TRUE(opened) << opened.error().describe() << "\ncomposer: \"" << composer_text(page) << "\"\n"
                      << content_of(page, "#composer-state") << "\n" << window_->log();
  tasks = stored_tasks(*window_, project_id);
  ASSERT_EQ(tasks.size(), 1u) << slurp(workspace_file(*window_));
  EXPECT_EQ(string_in(tasks[0], "status"), "inprogress");
  EXPECT_EQ(string_in(tasks[0], "agentId"), agent_id);
  EXPECT_FALSE(displayed(page, "#task-error-" + task_id)) << text_of(page, "#task-error-" + task_id);

  // the next run lists it, in progress, with its thumbnail read from its file
  ASSERT_TRUE(window_->quit().has_value()) << window_->log();
  auto reopened = window_->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window_->log();
  auto again = page.wait_until(
      [&]() -> webdriver::Result<bool> { return image_shown(page, "#task-thumb-" + task_id + "-1"); }, kWaits.step,
      "the task's thumbnail after the restart");
  ASSERT_TRUE(again) << again.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(content_of(page, "#task-title-" + task_id), "Fix the login page");
  EXPECT_EQ(content_of(page, "#task-state-" + task_id), "in progress · " + label);
  EXPECT_TRUE(fs::is_regular_file(*image));
  EXPECT_FALSE(displayed(page, "#task-image-missing-" + task_id + "-1"));
}

TEST_F(TasksTest, AnImagePastedIntoAnAbandonedTaskIsDeleted) {
  Window* window = start();
  ASSERT_TRUE(window);
  webdriver::Session& page = window->page();
  // What is drawn above the Unfiled row (the engine's badge, the update
  // line, the projects) comes first: a click while it fills in lands where
  // the row was before it moved down.
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  ASSERT_TRUE(page.wait_for("#projects-empty", kWaits.step)) << window->log();
  ASSERT_TRUE(page.wait_for_text("#update-text", "Updates are off in this build.", kWaits.step)) << window->log();
  ASSERT_TRUE(page.wait_for("#task-add-unfiled", kWaits.step)) << window->log();
  ASSERT_TRUE(open_task_form(page, "unfiled"));
  auto title = page.find("#task-title");
  ASSERT_TRUE(title);
  ASSERT_TRUE(page.send_keys(*title, "Not this one"));
  const fs::path png = place_.path() / "pasted.png";
  testing_support::spill(png, std::string(kPastedPng));
  std::optional<fs::path> image;
  {
    ClipboardImage clipboard(png);
    image = paste_image(clipboard);
  }
  ASSERT_TRUE(image);
  ASSERT_TRUE(fs::is_regular_file(*image)) << *image;

  ASSERT_TRUE(click_in_list(page, "#task-cancel"));
  auto deleted = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !fs::exists(*image) && !displayed(page, "#task-dialog"); }, kWaits.step,
      "the dialog closed and the abandoned task's image deleted");
  EXPECT_TRUE(deleted) << deleted.error().describe() << "\nfile there: " << fs::exists(*image) << "\n" << window->log();
  EXPECT_FALSE(displayed(page, "#tasks-unfiled li.task")) << text_of(page, "#tasks-unfiled");
}

// Cancel while the Save is out (the workspace lock held by another process
// keeps `task_add` waiting): the save that lands keeps the pasted image its
// task names, and the task is listed with its thumbnail.
TEST_F(TasksTest, ATaskCancelledWhileItSavesKeepsTheImageItWasSavedWith) {
  Options options;
  // the save waits for the held lock, however slow the steps below it are
  options.env = {{"VANTORY_LOCK_WAIT_MS", "60000"}};
  Window* window = start(options);
  ASSERT_TRUE(window);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  ASSERT_TRUE(page.wait_for("#projects-empty", kWaits.step)) << window->log();
  ASSERT_TRUE(page.wait_for_text("#update-text", "Updates are off in this build.", kWaits.step)) << window->log();
  ASSERT_TRUE(page.wait_for("#task-add-unfiled", kWaits.step)) << window->log();
  ASSERT_TRUE(open_task_form(page, "unfiled"));
  auto title = page.find("#task-title");
  ASSERT_TRUE(title);
  ASSERT_TRUE(page.send_keys(*title, "Saved while cancelled"));
  const fs::path png = place_.path() / "pasted.png";
  testing_support::spill(png, std::string(kPastedPng));
  std::optional<fs::path> image;
  {
    ClipboardImage clipboard(png);
    image = paste_image(clipboard);
  }
  ASSERT_TRUE(image);
  ASSERT_TRUE(fs::is_regular_file(*image)) << *image;

  auto held = std::make_unique<testing_support::FlockHolder>(
      fs::path(workspace_file(*window).string() + ".lock"), std::chrono::milliseconds(60000));
  ASSERT_TRUE(held->held());
  ASSERT_TRUE(click_in_list(page, "#task-save"));
  auto saving = page.wait_for("#task-save[aria-busy=\"true\"]", kWaits.step);
  ASSERT_TRUE(saving) << saving.error().describe() << "\n" << text_of(page, "#task-dialog") << "\n" << window->log();
  ASSERT_TRUE(click_in_list(page, "#task-cancel"));
  auto closed = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#task-dialog"); },
                                kWaits.step, "the dialog closed");
  ASSERT_TRUE(closed) << closed.error().describe() << "\n" << window->log();
  held.reset();

  const std::string row = "#tasks-unfiled li.task";
  auto listed = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return image_shown(page, row + " .task-images img") || displayed(page, row + " .task-image-missing");
      },
      kWaits.step, "the saved task listed with its image");
  ASSERT_TRUE(listed) << listed.error().describe() << "\nimage file there: " << fs::exists(*image) << "\n"
                      << text_of(page, "#tasks-unfiled") << "\n" << slurp(workspace_file(*window)) << "\n"
                      << window->log();
  EXPECT_FALSE(displayed(page, row + " .task-image-missing")) << text_of(page, "#tasks-unfiled");
  EXPECT_TRUE(fs::is_regular_file(*image)) << *image;
  const auto tasks = stored_tasks(*window, "");
  ASSERT_EQ(tasks.size(), 1u) << slurp(workspace_file(*window));
  EXPECT_EQ(string_in(tasks[0], "title"), "Saved while cancelled");
  EXPECT_EQ(json::compact(tasks[0].at("attachments")),
            R"([{"n":1,"path":)" + json::compact(json::Value(image->string())) + "}]");
}

TEST_F(TasksTest, UnfiledTasksAreMovedDownIntoAProjectAndRemoved) {
  const auto added = start_with_project();
  ASSERT_TRUE(added);
  const std::string& project_id = added->first;
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(add_task("unfiled", "Write the notes"));
  ASSERT_TRUE(add_task("unfiled", "Plan the release"));
  // a new task is put first
  EXPECT_EQ(titles_shown(page, "tasks-unfiled"), (std::vector<std::string>{"Plan the release", "Write the notes"}));
  const auto ids = strings_in_page(page, "return [...document.querySelectorAll('#tasks-unfiled li.task')].map((t) => t.dataset.task);");
  ASSERT_EQ(ids.size(), 2u);
  const std::string plan = ids[0];
  const std::string notes = ids[1];

  ASSERT_TRUE(click_in_list(page, "#task-down-" + plan));
  auto moved = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return titles_shown(page, "tasks-unfiled") == std::vector<std::string>{"Write the notes", "Plan the release"};
      },
      kWaits.step, "the task moved down");
  ASSERT_TRUE(moved) << moved.error().describe() << "\n" << text_of(page, "#tasks-unfiled") << "\n" << window_->log();
  auto unfiled = stored_tasks(*window_, "");
  ASSERT_EQ(unfiled.size(), 2u) << slurp(workspace_file(*window_));
  for (const json::Object& t : unfiled) {
    EXPECT_EQ(json::compact(t.at("order")), string_in(t, "id") == notes ? "2" : "1") << json::compact(json::Value(t));
  }

  ASSERT_TRUE(click_in_list(page, "#task-move-" + plan));
  const std::string option = "#task-pick-" + plan + " option[value=\"" + project_id + "\"]";
  ASSERT_TRUE(page.wait_for(option, kWaits.step));
  ASSERT_TRUE(click_in_list(page, option));
  ASSERT_TRUE(click_in_list(page, "#task-pick-go-" + plan));
  auto filed = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return titles_shown(page, "tasks-" + project_id) == std::vector<std::string>{"Plan the release"} &&
               titles_shown(page, "tasks-unfiled") == std::vector<std::string>{"Write the notes"};
      },
      kWaits.step, "the task listed under the project");
  ASSERT_TRUE(filed) << filed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_EQ(titles(stored_tasks(*window_, project_id)), std::vector<std::string>{"Plan the release"});
  EXPECT_EQ(string_in(stored_tasks(*window_, project_id).at(0), "projectId"), project_id);
  EXPECT_EQ(titles(stored_tasks(*window_, "")), std::vector<std::string>{"Write the notes"});
  // a project's task starts with an agent; it is not moved again
  EXPECT_TRUE(displayed(page, "#task-start-" + plan));
  EXPECT_FALSE(displayed(page, "#task-move-" + plan));

  ASSERT_TRUE(click_in_list(page, "#task-remove-" + plan));
  auto asked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#ask-dialog") && content_of(page, "#ask-title") == "Remove the task Plan the release?"; },
      kWaits.step, "the removal asked");
  ASSERT_TRUE(asked) << asked.error().describe() << "\n" << text_of(page, "#ask-dialog");
  ASSERT_TRUE(click_in_list(page, "#ask-confirm"));
  auto removed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return titles_shown(page, "tasks-" + project_id).empty(); }, kWaits.step,
      "the task gone from the project");
  ASSERT_TRUE(removed) << removed.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window_->log();
  EXPECT_TRUE(stored_tasks(*window_, project_id).empty()) << slurp(workspace_file(*window_));
  EXPECT_EQ(titles(stored_tasks(*window_, "")), std::vector<std::string>{"Write the notes"});
}

}  // namespace
}  // namespace window_test::tasks_test
