// The image commands through the dispatcher over the plug-in's state in a
// HOME of the test's own: arguments, answers and the holds file they leave.
#include "agents-plugin/page_commands/content/image_commands/commands.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"

namespace image_commands_test {

namespace fs = std::filesystem;

struct ImageWorld {
  store_testing::Home home;
  testing_support::EnvGuard xdg_data{testing_support::EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path root = home.path() / ".config/vantory/task-attachments";

  ImageWorld() { app.manage(state); }

  // "ok <json>" or "err <text>" (sync: answered before dispatch returns).
  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation));
    const auto answers = c.box->answers();
    EXPECT_EQ(answers.size(), 1u) << command;
    if (answers.empty()) return "<none>";
    const auto& a = answers.front();
    return (a.kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + a.text;
  }
};

TEST(TaskImageCommands, SaveReadExistingAndDeleteOneImage) {
  ImageWorld w;
  const std::string saved = w.call("save_task_image", R"({"bytes":[137,80,78,71,0,255]})");
  ASSERT_TRUE(saved.starts_with("ok \"")) << saved;
  const std::string path = saved.substr(4, saved.size() - 5);
  EXPECT_EQ(fs::path(path).parent_path(), w.root);
  EXPECT_EQ(w.call("read_task_image", "{\"path\":\"" + path + "\"}"), "ok [137,80,78,71,0,255]");
  EXPECT_NE(testing_support::slurp(w.root / ".holds/com.vantory.json").find(path), std::string::npos);

  const std::string missing = (w.root / "gone.png").string();
  EXPECT_EQ(w.call("attachment_paths_existing", "{\"paths\":[\"" + missing + "\",\"" + path + "\"]}"),
            "ok [\"" + path + "\"]");
  EXPECT_EQ(w.call("delete_task_images", "{\"paths\":[\"" + path + "\"]}"), "ok null");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(testing_support::slurp(w.root / ".holds/com.vantory.json"), R"({"paths":[]})");
  EXPECT_EQ(w.call("read_task_image", "{\"path\":\"" + path + "\"}"), "err attachment I/O failed");
  EXPECT_EQ(w.call("read_task_image", R"({"path":"/etc/hostname"})"),
            "err attachment path is outside the attachments dir");
}

TEST(TaskImageCommands, ArgumentsAreCheckedBeforeAnythingIsWritten) {
  ImageWorld w;
  for (const char* bad : {R"({})", R"({"bytes":[256]})", R"({"bytes":[-1]})", R"({"bytes":"abc"})",
                          R"({"bytes":[1.5]})"}) {
    const std::string answer = w.call("save_task_image", bad);
    EXPECT_TRUE(answer.starts_with("err invalid args `bytes` for command `save_task_image`")) << bad << ": " << answer;
  }
  EXPECT_FALSE(fs::exists(w.root));
  EXPECT_TRUE(w.call("delete_task_images", R"({"paths":"x"})").starts_with("err invalid args `paths`"));
  EXPECT_EQ(w.call("save_task_image", R"({"bytes":[]})").substr(0, 4), "ok \"");
}

}  // namespace image_commands_test
