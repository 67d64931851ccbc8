// The conversation's tools in the window, through WebDriver and the real
// `vantory`: a reply naming out.html, a file of the agent's clone, shows it
// as a link whose "Open in the agent's browser" shows that page in the
// agent's Browser pane; a PNG and a HEIC photo dropped on the composer (the
// shell's drop event with their paths) go with the next message, the PNG as
// it is and the photo as a JPEG (converted once), each once: as the file
// stored in the agent's tree that the message names; a reply naming a video
// of the clone plays it under the conversation's head with its Play button.
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/history_and_disk/heic/fixtures.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using testing_support::git_in;
using testing_support::sh_ok;
using testing_support::slurp;

const Millis kEngineReady{90000};
const Millis kStep{30000};
const Millis kOpen{90000};

// The first stored upload named `name` below `root`, if any.
std::optional<fs::path> cv_stored(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name && it->path().parent_path().filename() == "vantory-pasted-images") return it->path();
  }
  return std::nullopt;
}

class ConversationToolsTest : public WindowTest {
 protected:
  // A project whose repository holds out.html and `files` (relative path,
  // bytes), its first agent opened; the fake answers every message with
  // `reply` and records what it reads.
  ::testing::AssertionResult begin(const std::string& reply,
                                   const std::vector<std::pair<std::string, std::string>>& files = {}) {
    folder_ = make_repository(place_.path());
    std::ofstream(folder_ / "out.html") << "<!doctype html><title>The agent's page</title><p>made by the agent</p>\n";
    for (const auto& [rel, bytes] : files) {
      fs::create_directories((folder_ / rel).parent_path());
      testing_support::spill(folder_ / rel, bytes);
    }
    if (!sh_ok(git_in(folder_) + "add -A") || !sh_ok(git_in(folder_) + "commit -q -m page") ||
        !sh_ok(git_in(folder_) + "push -q origin main")) {
      return ::testing::AssertionFailure() << "the page could not be committed";
    }
    Options options;
    options.claude_env = {{"FAKE_CLAUDE_RECORD", record().string()}, {"FAKE_CLAUDE_REPLY", reply}};
    Window* w = start(options);
    if (w == nullptr) return ::testing::AssertionFailure() << "the window did not open";
    auto agent = open_first_agent(*w, folder_, kEngineReady, kStep, kOpen);
    if (!agent) return ::testing::AssertionFailure() << agent.error();
    agent_ = *agent;
    return ::testing::AssertionSuccess();
  }
  webdriver::Result<void> type_and_send(std::string_view text) {
    webdriver::Session& page = window_->page();
    auto input = page.find("#composer-input");
    if (!input) return std::unexpected(input.error());
    if (auto clicked = page.click(*input); !clicked) return clicked;
    if (auto typed = page.send_keys(*input, text); !typed) return typed;
    return page.press({keys::kEnter});
  }
  bool recorded(std::string_view needle) const {
    std::error_code ec;
    return fs::exists(record(), ec) && slurp(record()).find(needle) != std::string::npos;
  }
  fs::path record() const { return place_.path() / "claude-stdin.jsonl"; }

  testing_support::TempDir place_{"vantory-conv-tools"};
  fs::path folder_;
  std::string agent_;
};

TEST_F(ConversationToolsTest, AReplyNamingAPageOfTheCloneOpensItInTheAgentsBrowser) {
  ASSERT_TRUE(begin("I wrote out.html for you."));
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(type_and_send("make a page"));
  const std::string browse = "#conversation-rows .path-link[data-path=\"out.html\"] button[data-action=\"path-browse\"]";
  auto linked = page.wait_for(browse, kStep);
  ASSERT_TRUE(linked) << linked.error().describe() << "\nrows: \"" << content_of(page, "#conversation-rows") << "\"\n"
                      << window_->log();
  // a word that names no file of the tree stays text
  EXPECT_FALSE(page.find("#conversation-rows .path-link[data-path=\"you\"]"));
  ASSERT_TRUE(page.click(*linked));
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return text_of(page, "#browser-tabs [aria-selected=\"true\"]") == "The agent's page";
      },
      kStep, "the agent's browser showing out.html");
  EXPECT_TRUE(shown) << shown.error().describe() << "\ntab: \"" << text_of(page, "#browser-tabs [aria-selected=\"true\"]")
                     << "\"\nerror: \"" << content_of(page, "#conversation-tools-error") << "\"\n"
                     << window_->log();
  auto address = page.execute("return document.getElementById('browser-address').value;");
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->is_string() && address->as_string().starts_with("http://127.0.0.1:") &&
              address->as_string().ends_with("/out.html"))
      << (address->is_string() ? address->as_string() : "");
}

TEST_F(ConversationToolsTest, APngAndAHeicPhotoDroppedOnTheComposerGoWithTheMessageTheHeicAsJpeg) {
  ASSERT_TRUE(begin("noted"));
  webdriver::Session& page = window_->page();
  const fs::path png = place_.path() / "shot.png";
  {
    image::Rgba px{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 200)};
    auto bytes = image::encode_rgba_png(px.pixels, px.width, px.height);
    ASSERT_TRUE(bytes);
    testing_support::spill(png, std::string(bytes->begin(), bytes->end()));
  }
  const fs::path heic = place_.path() / "IMG_0042.HEIC";
  auto made = heic_fixtures::write_heic(heic, 64, 48);
  ASSERT_TRUE(made) << made.error();

  // the shell's drop event, as it reports a drop on the composer
  const std::string drop =
      "const r = document.getElementById('composer-input').getBoundingClientRect();"
      "window.vantory.invoke('plugin:event|emit', {event: 'vantory://drag-drop', payload: {paths: [arguments[0], arguments[1]],"
      " position: {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}}});"
      "return true;";
  ASSERT_TRUE(page.execute(drop, json::Array{json::Value(png.string()), json::Value(heic.string())}));
  auto stored = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto both = page.execute(
            "return document.querySelectorAll('#composer-files .file-chip[data-state=\"stored\"]').length === 2;");
        if (!both) return std::unexpected(both.error());
        return both->is_bool() && both->as_bool();
      },
      kStep, "both dropped files stored");
  ASSERT_TRUE(stored) << stored.error().describe() << "\nfiles: \"" << content_of(page, "#composer-files")
                      << "\"\nstate: \"" << content_of(page, "#composer-state") << "\"\n"
                      << window_->log();
  std::optional<fs::path> stored_png = cv_stored(window_->home(), "shot.png");
  std::optional<fs::path> stored_jpg = cv_stored(window_->home(), "IMG_0042.jpg");
  ASSERT_TRUE(stored_png && stored_jpg) << "the dropped files are not among the agent's uploads";
  EXPECT_TRUE(slurp(*stored_png) == slurp(png)) << "the PNG changed on its way";
  EXPECT_TRUE(slurp(*stored_jpg).starts_with("\xFF\xD8\xFF")) << "the photo is not a JPEG";
  EXPECT_FALSE(cv_stored(window_->home(), "IMG_0042.HEIC"));

  ASSERT_TRUE(type_and_send("look at these"));
  auto sent = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return recorded("look at these") && recorded("Attached file: " + stored_png->string()) &&
               recorded("Attached file: " + stored_jpg->string());
      },
      kStep, "the message naming both images");
  EXPECT_TRUE(sent) << sent.error().describe() << "\n" << (fs::exists(record()) ? slurp(record()) : "");
  // each image goes once: no second copy of it inline
  EXPECT_FALSE(recorded(R"("media_type":"image/)")) << slurp(record());
}

// The video (3 s of a bouncing ball, 64x48, VP9 in MP4, its index at the
// end) was made once with GStreamer's tools:
//   gst-launch-1.0 videotestsrc num-buffers=30 pattern=ball !
//     video/x-raw,width=64,height=48,framerate=10/1,format=I420 ! vp9enc deadline=1 !
//     capssetter join=true caps="video/x-vp9,chroma-format=(string)4:2:0,bit-depth-luma=(uint)8,bit-depth-chroma=(uint)8" !
//     mp4mux ! filesink location=ball.mp4
// Playing it needs only what WebKitGTK depends on (qtdemux, vpxdec).
TEST_F(ConversationToolsTest, AReplyNamingAVideoOfTheClonePlaysItWithPlay) {
  ASSERT_TRUE(begin("I recorded demo/ball.mp4 for you.", {{"demo/ball.mp4", slurp(fs::path(VANTORY_TEST_VIDEO))}}));
  webdriver::Session& page = window_->page();
  ASSERT_TRUE(type_and_send("record a clip"));
  const std::string play = "#conversation-rows .path-link[data-path=\"demo/ball.mp4\"] button[data-action=\"path-play\"]";
  auto linked = page.wait_for(play, kStep);
  ASSERT_TRUE(linked) << linked.error().describe() << "\nrows: \"" << content_of(page, "#conversation-rows") << "\"\n"
                      << window_->log();
  ASSERT_TRUE(page.click(*linked));
  const std::string look =
      "const v = document.querySelector('#conversation-media video');"
      "return v ? {t: v.currentTime, error: v.error ? v.error.code : 0, src: v.src} : null;";
  json::Value seen;
  auto playing = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page.execute(look);
        if (!got) return std::unexpected(got.error());
        seen = *got;
        return got->is_object() && got->as_object().at("t").is_number() && got->as_object().at("t").to_number<double>() > 0.3;
      },
      kStep, "the video's time advancing");
  EXPECT_TRUE(playing) << playing.error().describe() << "\nvideo: " << boost::json::serialize(seen) << "\nerror: \""
                       << content_of(page, "#conversation-tools-error") << "\"\n"
                       << window_->log();
  ASSERT_TRUE(seen.is_object());
  const json::Value src = seen.as_object().at("src");
  EXPECT_TRUE(src.is_string() && src.as_string().starts_with("http://127.0.0.1:") &&
              src.as_string().ends_with("/demo/ball.mp4"))
      << boost::json::serialize(src);
}

}  // namespace
}  // namespace window_test
