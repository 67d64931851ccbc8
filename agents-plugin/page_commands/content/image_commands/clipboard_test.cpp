// The clipboard's image read by GTK on the main thread of a display of the
// test's own, put there by xclip, and pasted into a remote agent's clone on
// the loopback sshd.
#include "agents-plugin/page_commands/content/image_commands/clipboard.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/image/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "agents-plugin/history_and_disk/remote_paste/upload.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/display.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace image_commands_clipboard_test {

// What GTK and GLib keep for the life of the process is theirs.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer looks this function up by its plain C name, so the C linkage is needed even
  // inside a namespace. Each entry silences leaks whose stack passes through that library.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n";
}

namespace clipboard_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// xclip serving `file` as `type` on the clipboard until it is ended.
class Xclip {
 public:
  Xclip(const fs::path& file, const char* type) {
    const std::string path = file.string();
    // With -quiet xclip stays in the foreground, so the spawned pid is the process that holds the
    // selection and the one the destructor has to end.
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", path.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "xclip", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
    std::this_thread::sleep_for(300ms);  // until it owns the selection
  }
  ~Xclip() {
    // A pid of -1 must not reach kill, where it would mean every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so the selection's owner is really gone before the next one starts.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& display = testing_support::TestDisplay::shared();
    if (!display.ok()) GTEST_SKIP() << display.error();
    // GTK finds its display through the environment, so this has to come before gtk_init_check.
    display.export_to_environment();
    // SetUp runs for each test, but the static lets GTK be initialised just once in the process.
    static const bool inited = gtk_init_check(nullptr, nullptr);
    if (!inited) GTEST_SKIP() << "GTK could not open the display";
    if (::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "no xclip";
  }

  // Runs `read` on another thread while this one, GTK's main thread, runs
  // the queued main-thread tasks and GTK's events.
  template <class F>
  auto on_worker(F read) {
    // If this thread simply blocked on the result, the clipboard request posted to it would never
    // run and the read would end in its ten-second timeout.
    auto result = std::async(std::launch::async, std::move(read));
    while (result.wait_for(0ms) != std::future_status::ready) {
      app.pump();
      // With FALSE an iteration does not wait for events, so this drains what is pending and then
      // lets the result be checked again.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
    return result.get();
  }

  testing_support::TempDir files{"clipboard"};
  testing_support::RecordingApp app;
};

TEST_F(ClipboardTest, AnImageOnTheClipboardBecomesAPngScaledAbove2576) {
  struct Case {
    std::uint32_t w;
    bool scaled;
    std::uint32_t out_w;
  };
  // The two widths sit on either side of the limit. For 2577 the height becomes 100 * 2576 / 2577,
  // about 99.96, which rounds back to 100, so both cases expect the same height.
  for (const auto& c : {Case{2576, false, 2576}, Case{2577, true, 2576}}) {
    const fs::path png = files.path() / ("wide-" + std::to_string(c.w) + ".png");
    const auto bytes = image_fixtures::png(c.w, 100);
    testing_support::spill(png, std::string(bytes.begin(), bytes.end()));
    // Declared inside the loop so that each xclip ends before the next takes the clipboard.
    Xclip clip(png, "image/png");
    ASSERT_TRUE(clip.started());
    auto read = on_worker([this] { return gui::read_clipboard_png(app); });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->ext, "png");
    EXPECT_EQ(read->src_w, c.w);
    EXPECT_EQ(read->src_h, 100u);
    EXPECT_EQ(read->scaled, c.scaled);
    if (!c.scaled) {
      EXPECT_EQ(read->scale_ms, 0u);
    }
    const auto header = image::read_header(read->bytes);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, c.out_w);
    EXPECT_EQ(header->height, 100u);
  }
}

TEST_F(ClipboardTest, TextOrNothingOnTheClipboardIsNoImage) {
  const fs::path text = files.path() / "words.txt";
  testing_support::spill(text, "just words");
  // Only a text target is offered, so GTK has no image to hand over and the callback gets a null
  // pixbuf.
  Xclip clip(text, "UTF8_STRING");
  ASSERT_TRUE(clip.started());
  auto read = on_worker([this] { return gui::read_clipboard_png(app); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "no image on the clipboard");
}

TEST_F(ClipboardTest, AClipboardImagePastedIntoARemoteAgentLandsInItsClone) {
  testing_support::OwnHome home;  // the paste's control socket is per HOME and alias
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  auto state = agents_plugin::AppState::make(app);
  app.manage(state);
  // The sshd runs on this machine, so the "remote" clone is an ordinary local path and the pasted
  // file can be read back directly.
  const fs::path clone = sshd.home() / "clones/a1";
  {
    // The block releases the workspace before the command needs it. The agent points to the host
    // by id "h1", and the host's alias "box" is the name ssh connects to.
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "p1";
    workspace::Agent a;
    a.id = "a1";
    a.host_id = "h1";
    a.clone_path = clone.string();
    p.agents.push_back(a);
    ws->projects.push_back(p);
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    ws->hosts.push_back(h);
  }
  const fs::path png = files.path() / "shot.png";
  const auto bytes = image_fixtures::png(30, 20);
  testing_support::spill(png, std::string(bytes.begin(), bytes.end()));
  Xclip clip(png, "image/png");
  testing_support::LogCapture log;
  auto c = testing_support::make_call("plugin:agents|save_remote_clipboard_image", R"({"agentId":"a1"})");
  ASSERT_TRUE(gui::dispatch(app, c.invocation));
  // The wait itself goes to another thread, because the command's clipboard read needs this one to
  // keep running GTK.
  auto answer = on_worker([&] { return c.box->wait(60s); });
  ASSERT_TRUE(answer);
  ASSERT_NE(answer->kind, testing_support::Answer::Kind::Error) << answer->text;
  // The answer is a JSON string, so the pattern includes its quotes; the file name is 32 hex
  // digits.
  const std::regex shape("\"" + clone.string() + "/\\.git/vantory-pasted-images/[0-9a-f]{32}\\.png\"");
  EXPECT_TRUE(std::regex_match(answer->text, shape)) << answer->text;
  const auto pasted = image::read_header(
      [&] {
        // Cuts the surrounding quotes off the JSON string to get the path.
        const std::string got = testing_support::slurp(answer->text.substr(1, answer->text.size() - 2));
        return std::vector<std::uint8_t>(got.begin(), got.end());
      }());
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->width, 30u);
  const auto lines = log.matching("INFO remote_paste.image agent_id=a1 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ext=png src_w=30 src_h=20 scaled=false profile=release clip_ms="), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(" transcode_ms=0 upload_ms="), std::string::npos) << lines[0];
  // the paste's own control master, started by the write
  if (auto target = remote_paste::resolve_remote_paste_target(*state, "a1")) {
    // Asks the background ssh connection to quit, as it could otherwise outlive the test and its
    // sshd.
    remote_test::run_program({"ssh", "-O", "exit", "-o", "ControlPath=" + target->control_path.string(), "box"});
  }
}

}  // namespace clipboard_test

}  // namespace image_commands_clipboard_test
