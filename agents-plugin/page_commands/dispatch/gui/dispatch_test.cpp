// The dispatcher: the 196 names with their arms, exact matching, when each
// arm answers, and the rows the modules give it.
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/page_commands/dispatch/gui/modules.hpp"
#include "app/context/permissions.hpp"
#include "testing/recording_app.hpp"

namespace gui_dispatch_test {

namespace dispatch_test {

using testing_support::make_call;
using testing_support::RecordingApp;

// The command table as the page knows it: area, arm (I inline, S sync, A
// async) and the names, typed from the table the page is written against.
struct Group {
  // Not read by the tests, just a label for the person reading the list: an area may fill several
  // rows, one for each arm or set of commands.
  const char* area;
  char arm;
  // Command names parted by white space, without the "plugin:agents|" prefix; fixture() splits
  // them.
  const char* names;
};
// Written by hand and not derived from command_table(), so that a slip in the dispatcher's table
// shows up as a difference. A new command needs its name here as well as in that table and in the
// permission list.
const Group kGroups[] = {
    {"inline", 'I', "agent_add agent_reorder gui_mcp project_set_default_browser_profile task_start"},
    {"send", 'S', "gui_control_response gui_interrupt gui_upload"},
    {"send", 'A', "gui_send gui_spawn gui_workflow_cancel"},
    {"subscribe", 'S', "gui_local_commands gui_observe gui_session_title gui_subscribe gui_unsubscribe"},
    {"subscribe", 'A', "gui_await_settled gui_hydrate gui_take_thread"},
    {"agent settings", 'A', "gui_set_harness gui_set_model gui_set_permission_mode gui_set_target"},
    {"surface", 'S', "gui_capabilities gui_harness_models gui_reopen_as_gui gui_switch_to_terminal"},
    {"shell", 'A', "gui_open_shell gui_prewarm_shell gui_reattach_shell gui_run_command gui_show_command"},
    {"command runs", 'S', "gui_ack_command gui_cancel_command gui_list_commands"},
    {"claude config", 'A', "gui_claude_config gui_claude_config_apply gui_claude_config_schema"},
    {"provider config", 'S', "gui_muse_config gui_muse_config_set"},
    {"provider config", 'A', "gui_codex_config gui_codex_config_set gui_login_expiry gui_muse_permission_state"},
    {"conversation tools", 'S', "gui_branch gui_open_html gui_workflow_script"},
    {"conversation tools", 'A', "gui_allow_media gui_list_files gui_paths_exist gui_read_attachment gui_reveal_path gui_serve_html"},
    {"terminal state", 'A', "firstrun_log restart_gate_reply state_ack state_interrupt state_poll titlebar_caption_rect"},
    {"engine", 'S', "gui_corrald_status gui_corrald_update"},
    {"engine", 'A', "gui_mod_statuses ui_state_load ui_state_patch"},
    {"quota", 'S', "gui_quota"},
    {"engine keeper", 'A', "gui_corrald_update_now gui_engine_keeper_stop gui_engine_status"},
    {"workspace", 'S', "agent_add_remote agent_defaults_get agent_defaults_set agent_set_important disk_usage_list orphan_clones_list path_is_git_repo project_reorder task_add task_assign_project task_remove task_reorder task_update workspace_compat"},
    // git init and the walk of a history: off the call thread that serves every sync command.
    {"workspace", 'A', "git_init project_add"},
    {"workspace", 'A', "agent_close_assessment agent_folder_holders agent_reclaim_caches agent_remove agent_rename agent_resolve_baseline agent_stop_folder_holders distro_status orphan_clone_remove orphan_close_assessment project_add_promote_ignore project_close_assessment project_heal project_merge_into project_relocate project_remove project_remove_promote_ignore project_rename project_sync_to_origin workspace_load"},
    {"providers", 'S', "claude_cli_status claude_cli_sync effort_defaults_get harness_cli_sync local_claude_setup_status"},
    {"providers", 'A', "claude_login_begin claude_login_cancel claude_login_submit codex_login_begin codex_login_cancel muse_login_begin muse_login_cancel muse_login_submit provider_install provider_login_begin provider_login_cancel provider_login_submit provider_sign_out provider_status"},
    {"terminals", 'S', "agent_detach agent_focus capture_split_ratio claude_set_theme pty_is_alive resize_pty subscribe_pty unsubscribe_pty write_to_pty"},
    {"terminals", 'A', "agent_attach agent_probe_session agent_restart capture_pane split_terminal"},
    {"hosts", 'S', "host_add host_list host_remove"},
    {"hosts", 'A', "claude_subset_sync distro_claude_login_begin distro_claude_login_status distro_create distro_git_setup distro_presence distro_remove firstrun_arm_runonce firstrun_restart_now host_claude_ready host_connect host_distro_key host_history_status host_login host_login_begin host_login_cancel host_login_submit host_login_verify host_probe host_provision host_ssh_aliases host_tailnet_status ssh_import_windows ssh_import_windows_scan wsl_enable_begin"},
    {"browser", 'S', "browser_download_unblock browser_fullscreen_flag browser_history browser_load_state browser_profile_add browser_profile_rename browser_profiles_list browser_reload browser_set_bounds browser_stop browser_tabs_snapshot browser_tabs_sync gui_set_browser_profile"},
    {"browser", 'A', "browser_close_all browser_download_progress browser_open browser_profile_remove browser_unload browser_unload_orphan"},
    {"attachments", 'S', "attachment_paths_existing delete_task_images read_task_image save_task_image"},
    {"attachments", 'A', "attach_dropped_image history_query history_reopen read_attachment_thumbnail read_dropped_image save_remote_clipboard_image stat_dropped_file upload_remote_paste_file"},
};

// Flattens kGroups into name to arm letter by reading white-space separated words, so "git_init
// project_add" under 'A' gives two entries, each with 'A'. A name typed in two groups makes
// emplace report false, which fails the running test and prints the name; the first arm is the one
// kept.
std::map<std::string, char> fixture() {
  std::map<std::string, char> out;
  for (const Group& g : kGroups) {
    std::istringstream in(g.names);
    for (std::string name; in >> name;) EXPECT_TRUE(out.emplace(name, g.arm).second) << name;
  }
  return out;
}

// Turns the dispatcher's arm into the letter kGroups uses. The switch has no default, and a value
// outside it yields '?', which equals none of the letters in kGroups and so fails the comparison.
char arm_letter(gui::ArmKind arm) {
  switch (arm) {
    case gui::ArmKind::inline_arm: return 'I';
    case gui::ArmKind::sync: return 'S';
    case gui::ArmKind::async: return 'A';
  }
  return '?';
}

// Holds three lists together: the typed groups, the dispatcher's table and the permission list. A
// command added to or dropped from just one of them fails here.
TEST(Dispatch, TheTableIsThePagesTableAndThePermissionList) {
  const auto want = fixture();
  // Pins the number of commands, so adding or removing one means changing this figure too.
  EXPECT_EQ(want.size(), 196u);
  std::map<std::string, char> got;
  for (const auto& row : gui::command_table()) got.emplace(std::string(row.name), arm_letter(row.arm));
  // Comparing maps checks each name together with its arm; the order of the rows in the table
  // plays no part.
  EXPECT_EQ(got, want);
  // The permission list carries names without arms, so this second comparison is made on plain
  // sets of names.
  std::set<std::string> listed;
  for (std::string_view name : app_context::agents_commands()) listed.emplace(name);
  std::set<std::string> names;
  for (const auto& [name, arm] : want) names.insert(name);
  EXPECT_EQ(listed, names);
}

// Checks the rows at their source, module by module, before they are joined with the table: the
// name has to be known, the arm has to agree, and the handler has to sit in the member that arm
// uses.
TEST(Dispatch, EveryModuleRowNamesACommandWithItsArm) {
  const auto want = fixture();
  for (const auto& module : gui::module_rows()) {
    for (const auto& row : module) {
      const auto it = want.find(std::string(row.name));
      // An assert and not an expect, because the next check dereferences the iterator.
      ASSERT_NE(it, want.end()) << row.name;
      EXPECT_EQ(it->second, arm_letter(row.arm)) << row.name;
      // Inline and sync rows both keep their handler in the sync member; async rows alone use the
      // async one.
      EXPECT_TRUE(row.arm == gui::ArmKind::async ? row.async != nullptr : row.sync != nullptr) << row.name;
    }
  }
}

// Dispatches every command while the runtime is blocked. An answer seen at that point must have
// been given on this thread, before dispatch returned; the async ones are gathered and waited for
// once the runtime is let go.
TEST(Dispatch, SyncArmsAnswerBeforeDispatchReturnsAsyncOnesLater) {
  RecordingApp app;
  // Hold the runtime so that no async task can run before dispatch returns.
  std::promise<void> release;
  // Shared so that the posted task can hold its own copy. If an assert leaves the test early, the
  // promise's destructor makes the future ready as well, so the blocked task still ends before the
  // app, declared first, is destroyed.
  std::shared_future<void> released = release.get_future().share();
  // Set by the posted task once it runs. The loop after the post waits for it, since merely
  // queuing the task would not prove that the runtime is already held at the first dispatch.
  std::atomic<bool> holding{false};
  boost::asio::post(app.runtime(), [&holding, released] {
    holding = true;
    released.wait();
  });
  while (!holding.load()) std::this_thread::yield();
  std::vector<testing_support::Call> pending;
  for (const auto& [name, arm] : fixture()) {
    // The empty object names no argument. The test counts answers and does not look at what they
    // say, so a refusal is as good as a result.
    auto call = make_call("plugin:agents|" + name, "{}");
    ASSERT_TRUE(gui::dispatch(app, call.invocation)) << name;
    if (arm == 'A') {
      EXPECT_TRUE(call.box->answers().empty()) << name;
      // Kept alive past the loop, because its answer can come only after the release below.
      pending.push_back(std::move(call));
    } else {
      // Exactly one: this catches a handler that answers twice as well as one that stays silent.
      EXPECT_EQ(call.box->answers().size(), 1u) << name;
    }
  }
  // Must follow the whole loop: released earlier, an async command could answer before its check
  // for an empty list.
  release.set_value();
  for (auto& call : pending) {
    const auto answer = call.box->wait();
    ASSERT_TRUE(answer) << call.invocation.command;
  }
}

// Tries both lookups with near misses: find_command has to return null, and dispatch has to return
// false and leave the invocation open for someone else to answer.
TEST(Dispatch, OnlyExactNamesMatch) {
  EXPECT_NE(gui::find_command("gui_mcp"), nullptr);
  EXPECT_NE(gui::find_command("project_set_default_browser_profile"), nullptr);
  // Other case, a space at either end, one letter too few or too many, and the empty name. The
  // lengths matter too: "abcdef" has 6 letters where the shortest name, gui_mcp, has 7, and the
  // long one has 36 where the longest name has 35.
  for (const char* name : {"GUI_SEND", "gui_send ", " gui_send", "gui_sen", "gui_sendx", "abcdef",
                           "project_set_default_browser_profilex", "", "gui_Send"}) {
    EXPECT_EQ(gui::find_command(name), nullptr) << name;
    RecordingApp app;
    auto call = make_call(std::string("plugin:agents|") + name, "{}");
    EXPECT_FALSE(gui::dispatch(app, call.invocation)) << name;
    EXPECT_TRUE(call.box->answers().empty()) << name;
    EXPECT_TRUE(call.invocation.resolver.pending()) << "left untouched: " << name;
  }
}

}  // namespace dispatch_test

// Every command of the table has its handler in this build: none is left to
// answer "notBuilt".
TEST(Dispatch, EveryCommandHasItsHandler) {
  // Gathers all the names before comparing, so a single failure lists every command without a
  // handler and not just the first.
  std::vector<std::string> missing;
  for (const auto& row : gui::command_table()) {
    const bool built = row.arm == gui::ArmKind::async ? row.async != nullptr : row.sync != nullptr;
    if (!built) missing.emplace_back(row.name);
  }
  EXPECT_EQ(missing, std::vector<std::string>{});
}

}  // namespace gui_dispatch_test
