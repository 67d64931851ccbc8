// The dropped and pasted image commands through the dispatcher: answers and
// their errors in order, the upload handed to the engine, and remote pastes
// written into a clone on the loopback sshd.
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/history_and_disk/image/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "agents-plugin/history_and_disk/remote_paste/upload.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace dropped_test {

namespace fs = std::filesystem;
namespace fx = image_fixtures;
using namespace std::chrono_literals;

struct DropWorld {
  // a HOME of its own: the control sockets of pastes are per HOME and alias
  testing_support::OwnHome home;
  testing_support::TempDir files{"dropped"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  std::shared_ptr<session_test::TestSessions> sessions = std::make_shared<session_test::TestSessions>();

  DropWorld() {
    app.manage(state);
    state->services.sessions = sessions;
  }

  std::string call(const std::string& command, const std::string& args) {
    auto c = testing_support::make_call("plugin:agents|" + command, args);
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    const auto answer = c.box->wait(60s);
    if (!answer) return "<no answer>";
    return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
  }
  std::string put(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const fs::path p = files.path() / name;
    testing_support::spill(p, std::string(bytes.begin(), bytes.end()));
    return p.string();
  }
  static std::string arg(const std::string& path) { return "{\"localPath\":\"" + path + "\"}"; }
};

std::vector<std::uint8_t> dt_array(const json::Value& v) {
  std::vector<std::uint8_t> out;
  for (const auto& b : v.as_array()) out.push_back(static_cast<std::uint8_t>(b.to_number<int>()));
  return out;
}

TEST(DroppedImageCommands, StatAndReadAnswerTheFileOrTheirErrors) {
  DropWorld w;
  const auto png = fx::png(20, 10);
  const std::string photo = w.put("photo.JPG", fx::jpeg(30, 20));
  const std::string shot = w.put("shot.png", png);
  fs::create_directory(w.files.path() / "folder");

  EXPECT_EQ(w.call("stat_dropped_file", DropWorld::arg(shot)), "{\"size\":" + std::to_string(png.size()) + ",\"isDir\":false}");
  EXPECT_EQ(w.call("stat_dropped_file", DropWorld::arg((w.files.path() / "folder").string())), R"({"size":0,"isDir":true})");
  EXPECT_EQ(w.call("stat_dropped_file", DropWorld::arg((w.files.path() / "none").string())),
            "error: cannot stat dropped file: No such file or directory");

  const auto read = json::parse_value(w.call("read_dropped_image", DropWorld::arg(shot)));
  ASSERT_TRUE(read && read->is_object());
  EXPECT_EQ(dt_array(read->as_object().at("bytes")), png);
  EXPECT_EQ(read->as_object().at("filename").as_string(), "shot.png");
  const auto jpg = json::parse_value(w.call("read_dropped_image", DropWorld::arg(photo)));
  ASSERT_TRUE(jpg && jpg->is_object());
  EXPECT_EQ(jpg->as_object().at("filename").as_string(), "photo.jpg");

  for (const char* name : {"scan.tif", ".png", "photo."}) {
    EXPECT_EQ(w.call("read_dropped_image", DropWorld::arg((w.files.path() / name).string())),
              "error: dropped file is not a supported image")
        << name;
  }
  EXPECT_EQ(w.call("read_dropped_image", DropWorld::arg((w.files.path() / "gone.png").string())),
            "error: cannot stat dropped file: No such file or directory");
}

TEST(DroppedImageCommands, ThumbnailsAndTheirSizeLimit) {
  DropWorld w;
  const std::string big = w.put("big.png", fx::png(4000, 3000));
  const auto thumb = json::parse_value(w.call("read_attachment_thumbnail", DropWorld::arg(big)));
  ASSERT_TRUE(thumb && thumb->is_array());
  const auto header = image::read_header(dt_array(*thumb));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 384u);
  EXPECT_EQ(header->height, 288u);

  const fs::path over = w.files.path() / "over.png";
  std::ofstream(over).close();
  fs::resize_file(over, 26'214'401);
  EXPECT_EQ(w.call("read_attachment_thumbnail", DropWorld::arg(over.string())),
            "error: image exceeds the remote-paste size limit");
  EXPECT_EQ(w.call("read_attachment_thumbnail", DropWorld::arg((w.files.path() / "none.png").string())),
            "error: cannot stat attachment: No such file or directory");
  EXPECT_EQ(w.call("read_attachment_thumbnail", DropWorld::arg((w.files.path() / "a.txt").string())),
            "error: dropped file is not a supported image");
}

TEST(DroppedImageCommands, AttachHandsThePreparedImageToTheEngine) {
  DropWorld w;
  const auto png = fx::png(500, 300);
  const std::string shot = w.put("shot.png", png);
  const std::string args = "{\"agentId\":\"a1\",\"localPath\":\"" + shot + "\",\"uploadId\":\"up-1\"}";
  const auto answer = json::parse_value(w.call("attach_dropped_image", args));
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_EQ(answer->as_object().at("filename").as_string(), "shot.png");
  const auto header = image::read_header(dt_array(answer->as_object().at("thumbnail")));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->width, 384u);
  EXPECT_EQ(w.sessions->calls(),
            std::vector<std::string>{"upload a1 shot.png bytes=" + std::to_string(png.size()) + " id=up-1"});

  EXPECT_EQ(w.call("attach_dropped_image", "{\"agentId\":\"a1\",\"localPath\":\"" + shot + "\",\"uploadId\":\"a b\"}"),
            "error: not a valid upload id");
  EXPECT_EQ(w.call("attach_dropped_image", "{\"agentId\":\"a1\",\"localPath\":\"x.tif\",\"uploadId\":\"u\"}"),
            "error: dropped file is not a supported image");
  w.sessions->fail = "agent not running";
  EXPECT_EQ(w.call("attach_dropped_image", args), "error: agent not running");
  EXPECT_EQ(w.sessions->calls().size(), 2u);
}

// A project with a local agent, a remote agent without a clone, a remote
// agent whose host record is gone, and one with its clone on the sshd box.
struct PasteWorld : DropWorld {
  remote_test::LoopbackSshd sshd;
  fs::path clone = sshd.home() / "clones/a1";
  testing_support::LogCapture log;

  PasteWorld() {
    auto ws = state->store().workspace.lock();
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = "/nonexistent/p1";
    auto agent = [](std::string id, std::optional<std::string> host, std::optional<std::string> clone) {
      workspace::Agent a;
      a.id = std::move(id);
      a.host_id = std::move(host);
      a.clone_path = std::move(clone);
      return a;
    };
    p.agents = {agent("local", std::nullopt, "/tmp/x"), agent("fresh", "h1", std::nullopt),
                agent("orphan", "h-gone", "/x"), agent("a1", "h1", clone.string() + "/")};
    ws->projects.push_back(std::move(p));
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    ws->hosts.push_back(std::move(h));
  }
  ~PasteWorld() {
    // the paste's own control master, started by the first write
    if (auto target = remote_paste::resolve_remote_paste_target(*state, "a1")) {
      remote_test::run_program({"ssh", "-O", "exit", "-o", "ControlPath=" + target->control_path.string(), "box"});
    }
  }
};

TEST(RemotePasteCommands, APastedFileLandsInTheCloneUnderAFreshName) {
  PasteWorld w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  const auto png = fx::png(40, 30);
  const std::string shot = w.put("shot.PNG", png);
  const std::string args = "{\"agentId\":\"a1\",\"localPath\":\"" + shot + "\"}";
  const std::string first = w.call("upload_remote_paste_file", args);
  const std::string second = w.call("upload_remote_paste_file", args);
  const std::regex shape("\"" + w.clone.string() + "/\\.git/vantory-pasted-images/[0-9a-f]{32}\\.png\"");
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_TRUE(std::regex_match(second, shape)) << second;
  EXPECT_NE(first, second);
  for (const auto& answer : {first, second}) {
    const fs::path remote = answer.substr(1, answer.size() - 2);
    EXPECT_EQ(testing_support::slurp(remote), std::string(png.begin(), png.end()));
    EXPECT_EQ(fs::status(remote).permissions() & fs::perms::all, fs::perms(0644));
  }
  const auto lines = w.log.matching("INFO remote_paste.image agent_id=a1 bytes=" + std::to_string(png.size()) +
                                    " ext=png src_w=40 src_h=30 scaled=false profile=release clip_ms=0 scale_ms=0 "
                                    "encode_ms=0 transcode_ms=0 upload_ms=");
  EXPECT_EQ(lines.size(), 2u);
}

TEST(RemotePasteCommands, TargetsAndImagesAreCheckedBeforeTheHostIsContacted) {
  PasteWorld w;
  const std::string shot = w.put("shot.png", fx::png(4, 4));
  const std::pair<const char*, const char*> cases[] = {
      {"local", "image paste target is not a remote agent"},
      {"fresh", "remote agent has no on-box clone yet"},
      {"orphan", "host not found for remote agent"},
      {"nobody", "agent not attached"},
  };
  for (const auto& [agent, error] : cases) {
    EXPECT_EQ(w.call("upload_remote_paste_file", std::string("{\"agentId\":\"") + agent + "\",\"localPath\":\"" + shot + "\"}"),
              std::string("error: ") + error)
        << agent;
  }
  EXPECT_EQ(w.call("upload_remote_paste_file", "{\"agentId\":\"a1\",\"localPath\":\"/x/scan.tif\"}"),
            "error: dropped file is not a supported image");

  image::PreparedImage empty;
  EXPECT_EQ(remote_paste::remote_paste_upload(*w.state, "a1", empty).error(), "no image data to paste");
  image::PreparedImage huge;
  huge.bytes.resize(26'214'401);
  EXPECT_EQ(remote_paste::remote_paste_upload(*w.state, "a1", huge).error(), "image exceeds the remote-paste size limit");
  EXPECT_TRUE(w.log.matching("remote_paste.image").empty());
  EXPECT_FALSE(fs::exists(w.clone));
}

TEST(RemotePasteCommands, ACutStreamIsAnError) {
  PasteWorld w;
  if (!w.sshd.unavailable().empty()) GTEST_SKIP() << w.sshd.unavailable();
  // the session's `cat` stops after five bytes
  const fs::path fake_bin = w.sshd.scratch() / "early-cat";
  fs::create_directories(fake_bin);
  testing_support::spill_executable(fake_bin / "cat", "#!/bin/sh\nhead -c 5\nexit 0\n");
  testing_support::spill(w.sshd.home() / ".bashrc", "export PATH='" + fake_bin.string() + "':$PATH\n");
  image::PreparedImage image;
  image.bytes.assign(std::size_t{1} << 20, 7);
  image.ext = "png";
  EXPECT_EQ(remote_paste::remote_paste_upload(*w.state, "a1", image).error(), "failed streaming file content over ssh");
  EXPECT_TRUE(w.log.matching("remote_paste.image").empty());
}

}  // namespace dropped_test
