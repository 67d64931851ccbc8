// The profile and download commands through the dispatcher, over the
// plug-in's state in a HOME of the test's own, with the recording host:
// listing, adding and renaming profiles, removing one with its store folder,
// its views and popups and every reference to it.
#include "agents-plugin/page_commands/content/browser_commands/profile_commands.hpp"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/profiles.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "agents-plugin/page_commands/content/browser_commands/test_world.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/dirs.hpp"

namespace profile_commands_test {

// The world with two more gui agents, a2 and a3.
struct ProfileWorld : browser_commands_testing::BrowserWorld {
  // The base constructor has already put p1 with a1 in the workspace and released the lock, so the
  // new agents land at indexes 1 and 2 behind a1. The removal test reads them by those indexes.
  explicit ProfileWorld(bool isolated = true) : BrowserWorld(isolated) {
    auto ws = state->store().workspace.lock();
    for (std::string id : {"a2", "a3"}) {
      workspace::Agent a;
      a.id = id;
      a.ui_mode = workspace::UiMode::gui;
      ws->projects[0].agents.push_back(a);
    }
  }
  // Counts since the app was made, not since the last call, so a test compares it with a known
  // total or with a count it took earlier.
  std::size_t changes() { return events("agents:workspace-changed").size(); }
  // The id of an added profile, from its answer {"id":"<8 hex>","name":...}.
  static std::string id_of(const std::string& answer) { return answer.substr(10, 8); }
};

TEST(BrowserProfileCommands, ListAddAndRename) {
  ProfileWorld w;
  EXPECT_EQ(w.call("browser_profiles_list", "{}"), R"(ok [{"id":"default","name":"Default"}])");
  const std::string added = w.call("browser_profile_add", R"({"name":"  Work  "})");
  // Checked with ASSERT before the id is cut out: `ok {"id":"` is 10 characters, so the id sits at
  // 10 to 17, and on an answer shorter than 10 substr would throw.
  ASSERT_EQ(added.size(), std::string(R"(ok {"id":"01234567","name":"Work"})").size()) << added;
  const std::string id = ProfileWorld::id_of(added);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(added, R"(ok {"id":")" + id + R"(","name":"Work"})");
  EXPECT_EQ(w.changes(), 1u);
  // Names are compared trimmed and without regard to case: "work" meets the stored "Work", and "
  // DEFAULT" meets the built-in profile's name.
  for (std::string taken : {"work", "Default", " DEFAULT"}) {
    EXPECT_EQ(w.call("browser_profile_add", R"({"name":")" + taken + R"("})"), "err profileNameTaken") << taken;
  }
  // Three blanks pass as a non-empty argument but trim to nothing.
  EXPECT_EQ(w.call("browser_profile_add", R"({"name":"   "})"), "err profileNameEmpty");
  EXPECT_EQ(w.call("browser_profile_add", R"({"name":")" + std::string(41, 'x') + R"("})"), "err profileNameTooLong");
  EXPECT_EQ(w.call("browser_profiles_list", "{}"),
            R"(ok [{"id":"default","name":"Default"},{"id":")" + id + R"(","name":"Work"}])");

  // The taken check has to leave out the profile being renamed, or "WORK" would collide with its
  // own "Work".
  EXPECT_EQ(w.call("browser_profile_rename", R"({"id":")" + id + R"(","name":"WORK"})"),
            R"(ok {"id":")" + id + R"(","name":"WORK"})") << "its own name in another case";
  EXPECT_EQ(w.call("browser_profile_rename", R"({"id":"default","name":"Fine"})"), "err profileIsDefault");
  EXPECT_EQ(w.call("browser_profile_rename", R"({"id":"nope0000","name":"Fine"})"), "err profileUnknown");
  // One event for the add and one for the rename; the refused calls in between sent none.
  EXPECT_EQ(w.changes(), 2u);
  auto ws = w.state->store().workspace.lock();
  // The list shows two profiles but the workspace stores one: the default profile is answered
  // without a record of its own.
  ASSERT_EQ(ws->browser_profiles.size(), 1u);
  EXPECT_EQ(ws->browser_profiles[0].name, "WORK");
}

TEST(BrowserProfileCommands, WithoutIsolatedStoresNoProfileIsAdded) {
  ProfileWorld w(false);
  testing_support::LogCapture log;
  // The empty name would otherwise earn profileNameEmpty, so this answer shows that the check for
  // isolated stores comes before the checks of the name.
  EXPECT_EQ(w.call("browser_profile_add", R"({"name":""})"), "err profilesUnsupported");
  EXPECT_EQ(log.matching("INFO browser.profile_add outcome=refused reason=profilesUnsupported").size(), 1u);
  EXPECT_EQ(w.call("browser_profiles_list", "{}"), R"(ok [{"id":"default","name":"Default"}])");
}

TEST(BrowserProfileCommands, RemovalWipesTheStoreClosesViewsAndPopupsAndClearsReferences) {
  ProfileWorld w;
  const std::string id = ProfileWorld::id_of(w.call("browser_profile_add", R"({"name":"Work"})"));
  // Setting the project's default pins a1, which had no choice of its own, to "default". The
  // project is thus the first reference to the new profile, and a1 is none.
  ASSERT_EQ(w.call("project_set_default_browser_profile", R"({"projectId":"p1","profileId":")" + id + R"("})").substr(0, 2), "ok");
  for (std::string agent : {"a2", "a3"}) {
    ASSERT_EQ(w.call("gui_set_browser_profile", R"({"projectId":"p1","agentId":")" + agent + R"(","profileId":")" + id +
                                                    R"("})").substr(0, 2),
              "ok");
  }
  // a view of a2 on the profile, a popup of it, and its store's folder
  ASSERT_EQ(w.call("browser_open",
                   R"({"projectId":"p1","agentId":"a2","tabId":"t1","url":"https://example.com/","bounds":{"x":0,"y":0,"width":100,"height":100},"navigate":false})"),
            "ok null");
  browser::ViewSetup popup;
  popup.label = "popup-41";
  // The popup needs both steps: the host holds the view, and the remembered entry ties its label
  // to the profile, which is how the removal can find it.
  ASSERT_TRUE(w.host->create(popup));
  browser::remember_popup("popup-41", id);
  auto root = kit::data_dir_path(w.state->dirs());
  ASSERT_TRUE(root);
  const auto dir = browser::profile_store_dir(*root, id);
  // Nested folders, so the wipe has to be recursive to pass.
  std::filesystem::create_directories(dir / "data" / "cookies");
  // Taken after the setup, whose own changes may have sent events.
  const std::size_t before = w.changes();

  EXPECT_EQ(w.call("browser_profile_remove", R"({"id":"default"})"), "err profileIsDefault");
  EXPECT_EQ(w.call("browser_profile_remove", R"({"id":"nope0000"})"), "err profileUnknown");
  EXPECT_EQ(w.changes(), before) << "refusals tell the page nothing";

  testing_support::LogCapture log;
  EXPECT_EQ(w.call("browser_profile_remove", R"({"id":")" + id + R"("})"), R"(ok {"storeWiped":true})");
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The two views are a2's tab and the popup; the three references are the project's default and
  // the choices of a2 and a3.
  EXPECT_EQ(log.matching("INFO browser.profile_removed id=" + id + " store=removed views_closed=2 refs_cleared=3").size(), 1u);
  EXPECT_FALSE(w.host->exists("browser-a2-t1"));
  EXPECT_FALSE(w.host->exists("popup-41"));
  EXPECT_TRUE(browser::popup_entries().empty());
  // A single event covers the whole removal, although three references were cleared.
  EXPECT_EQ(w.changes(), before + 1);
  {
    // The inner block gives the workspace lock back before the next command needs the store.
    auto ws = w.state->store().workspace.lock();
    EXPECT_TRUE(ws->browser_profiles.empty());
    EXPECT_FALSE(ws->projects[0].default_browser_profile_id);
    EXPECT_EQ(ws->projects[0].agents[0].browser_profile_id, "default");  // pinned when the default changed
    EXPECT_EQ(ws->projects[0].agents[1].browser_profile_id, "default");
    EXPECT_EQ(ws->projects[0].agents[2].browser_profile_id, "default");
  }
  EXPECT_EQ(w.call("browser_profile_remove", R"({"id":")" + id + R"("})"), "err profileUnknown");
  // The block outlives the profile's record, which is already gone from the workspace here.
  EXPECT_TRUE(browser::profile_blocked(w.browser->state, id)) << "no view opens on it again in this run";
}

TEST(BrowserProfileCommands, DownloadRowsAnswer) {
  ProfileWorld w;
  EXPECT_EQ(w.call("browser_download_progress", R"({"path":"/tmp/not-a-download"})"), "ok 0");
  EXPECT_EQ(w.call("browser_download_unblock", R"({"agentId":"a1","blockId":"0123456789abcdef0123456789abcdef"})"),
            "err unknownBlock");
  // Without blockId the call fails on its arguments, so just the error prefix is checked and not
  // the wording.
  EXPECT_EQ(w.call("browser_download_unblock", R"({"agentId":"a1"})").substr(0, 4), "err ");
}

}  // namespace profile_commands_test
