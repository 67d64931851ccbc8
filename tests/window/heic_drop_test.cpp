// A 48-megapixel HEIC photo dropped on the composer, through WebDriver and the
// real `vantory`: it is converted once, by the sips stand-in in a process of
// its own (each conversion makes one working folder in the program's
// temporary directory, which the test watches), so the program's resident
// memory grows by far less than the photo's decoded size; the message names
// the stored JPEG once and carries no inline copy. A truncated photo cannot
// be converted: it goes as it came, the composer says so in words, and the
// program goes on answering.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/history_and_disk/heic/fixtures.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::heic_drop_test {
namespace {

namespace keys = webdriver::keys;
using testing_support::slurp;

const Millis kEngineReady{90000};
const Millis kStep{30000};
const Millis kOpen{90000};
// the conversion's own bound is 20 s; the upload and the thumbnail follow it
const Millis kConverted{60000};

constexpr std::uint32_t kWidth = 8000;
constexpr std::uint32_t kHeight = 6000;
constexpr std::uint64_t kDecodedBytes = std::uint64_t{kWidth} * kHeight * 4;

// The first stored upload named `name` below `root`, if any.
std::optional<fs::path> hd_stored(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name && it->path().parent_path().filename() == "vantory-pasted-images") return it->path();
  }
  return std::nullopt;
}

// How often `needle` occurs in `text`.
std::size_t hd_count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"), or none.
std::optional<std::uint64_t> hd_status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // "VmRSS:   123456 kB"
    }
  }
  return std::nullopt;
}

// Sets the process's peak resident size back to its present one.
bool hd_reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.close();
  return bool(out);
}

// The conversions' working folders ("vantory-heic-<uuid>") made in a
// folder since the watch began: one a conversion.
class HeicFolders {
 public:
  explicit HeicFolders(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  HeicFolders(const HeicFolders&) = delete;
  HeicFolders& operator=(const HeicFolders&) = delete;
  ~HeicFolders() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  // The folders made since the last call.
  int made() {
    int n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_ISDIR) != 0 && e->len > 0 && std::string_view(e->name).starts_with("vantory-heic-")) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
};

class HeicDropTest : public WindowTest {
 protected:
  // A project's first agent opened; the program's temporary directory is
  // tmp() and the fake answers every message with "noted", recording what
  // it reads.
  ::testing::AssertionResult begin() {
    fs::create_directories(tmp());
    folder_ = make_repository(place_.path());
    Options options;
    options.env = {{"TMPDIR", tmp().string()}};
    // A sanitized program keeps what it frees in a quarantine of up to 256 MB,
    // which its resident size then counts: a small one here, so that size is
    // what the program holds (a program without the sanitizer ignores it).
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                  "quarantine_size_mb=16";
    options.claude_env = {{"FAKE_CLAUDE_RECORD", record().string()}, {"FAKE_CLAUDE_REPLY", "noted"}};
    Window* w = start(options);
    if (w == nullptr) return ::testing::AssertionFailure() << "the window did not open";
    auto agent = open_first_agent(*w, folder_, kEngineReady, kStep, kOpen);
    if (!agent) return ::testing::AssertionFailure() << agent.error();
    return ::testing::AssertionSuccess();
  }
  // The shell's drop event, as it reports `path` dropped on the composer.
  webdriver::Result<void> drop(const fs::path& path) {
    const std::string script =
        "const r = document.getElementById('composer-input').getBoundingClientRect();"
        "window.vantory.invoke('plugin:event|emit', {event: 'vantory://drag-drop', payload: {paths: [arguments[0]],"
        " position: {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)}}});"
        "return true;";
    auto done = window_->page().execute(script, json::Array{json::Value(path.string())});
    if (!done) return std::unexpected(done.error());
    return {};
  }
  // Waits until the composer holds one file chip, stored and named `name`
  // (the engine's word that it stored the file may come before the name the
  // command answers).
  webdriver::Result<void> wait_stored(const std::string& name, std::string_view what) {
    webdriver::Session& page = window_->page();
    return page.wait_until(
        [&]() -> webdriver::Result<bool> {
          auto one = page.execute(
              "const chips = document.querySelectorAll('#composer-files .file-chip');"
              "return chips.length === 1 && chips[0].dataset.state === 'stored' &&"
              " chips[0].textContent.startsWith(arguments[0]);",
              json::Array{json::Value(name)});
          if (!one) return std::unexpected(one.error());
          return one->is_bool() && one->as_bool();
        },
        kConverted, what);
  }
  // Once the composer takes a message (no turn running, the agent ready).
  webdriver::Result<void> type_and_send(std::string_view text) {
    webdriver::Session& page = window_->page();
    auto open = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          auto enabled = page.execute("return !document.getElementById('composer-input').disabled;");
          if (!enabled) return std::unexpected(enabled.error());
          return enabled->is_bool() && enabled->as_bool();
        },
        kStep, "the composer open");
    if (!open) return open;
    auto input = page.find("#composer-input");
    if (!input) return std::unexpected(input.error());
    if (auto clicked = page.click(*input); !clicked) return clicked;
    if (auto typed = page.send_keys(*input, text); !typed) return typed;
    return page.press({keys::kEnter});
  }
  webdriver::Result<void> wait_recorded(std::string_view needle, std::string_view what) {
    return window_->page().wait_until(
        [&]() -> webdriver::Result<bool> { return recorded().find(needle) != std::string::npos; }, kStep, what);
  }
  std::string recorded() const {
    std::error_code ec;
    return fs::exists(record(), ec) ? slurp(record()) : std::string();
  }
  std::string composer() { return "files: \"" + content_of(window_->page(), "#composer-files") + "\"\nstate: \"" +
                                  content_of(window_->page(), "#composer-state") + "\"\n"; }
  fs::path record() const { return place_.path() / "claude-stdin.jsonl"; }
  fs::path tmp() const { return place_.path() / "tmp"; }

  testing_support::TempDir place_{"vantory-heic-drop"};
  fs::path folder_;
};

TEST_F(HeicDropTest, A48MegapixelPhotoIsConvertedOnceOutsideTheProgramAndACorruptOneIsSaidInWords) {
  const fs::path photo = place_.path() / "IMG_0048.HEIC";
  auto made = heic_fixtures::write_heic(photo, kWidth, kHeight);
  ASSERT_TRUE(made) << made.error();
  // a truncated copy: its header cut short, no image to be read from it
  const fs::path corrupt = place_.path() / "IMG_0049.HEIC";
  {
    const std::string bytes = slurp(photo);
    testing_support::spill(corrupt, bytes.substr(0, bytes.size() / 2));
  }
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  const pid_t program = window_->program_pid();
  const std::string program_started = testing_support::start_time(program);
  HeicFolders folders(tmp());
  ASSERT_TRUE(folders.watching());
  (void)folders.made();

  // the photo: its peak resident size is measured from the moment of the drop
  ASSERT_TRUE(hd_reset_peak(program)) << "the program's peak resident size cannot be reset";
  const std::optional<std::uint64_t> before = hd_status_bytes(program, "VmRSS");
  ASSERT_TRUE(before);
  const auto dropped = std::chrono::steady_clock::now();
  ASSERT_TRUE(drop(photo));
  auto stored = wait_stored("IMG_0048.jpg", "the photo stored");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropped);
  ASSERT_TRUE(stored) << stored.error().describe() << "\n" << composer() << window_->log();
  const std::optional<fs::path> jpg = hd_stored(window_->home(), "IMG_0048.jpg");
  ASSERT_TRUE(jpg) << "the converted photo is not among the agent's uploads\n" << composer();
  EXPECT_TRUE(slurp(*jpg).starts_with("\xFF\xD8\xFF")) << "the photo is not a JPEG";
  EXPECT_FALSE(hd_stored(window_->home(), "IMG_0048.HEIC"));
  EXPECT_EQ(content_of(page, "#composer-state"), "");
  ASSERT_TRUE(type_and_send("look at this photo"));
  auto sent = wait_recorded("look at this photo", "the message with the photo");
  ASSERT_TRUE(sent) << sent.error().describe() << "\n" << recorded();
  const std::optional<std::uint64_t> peak = hd_status_bytes(program, "VmHWM");
  ASSERT_TRUE(peak);
  std::printf("photo stored %lld ms after the drop; resident before it %llu MiB, peak after it %llu MiB\n",
              static_cast<long long>(took.count()), static_cast<unsigned long long>(*before >> 20),
              static_cast<unsigned long long>(*peak >> 20));
  EXPECT_EQ(folders.made(), 1) << "the photo was not converted exactly once";
  // the decoded photo (192 MB) never lies in the program's memory
  EXPECT_LT(*peak - std::min(*peak, *before), kDecodedBytes / 2)
      << "resident before the drop " << *before << " bytes, peak after it " << *peak;
  const std::string message = recorded();
  EXPECT_EQ(hd_count(message, "Attached file: " + jpg->string()), 1u) << message;
  EXPECT_EQ(hd_count(message, "IMG_0048"), 1u) << message;
  EXPECT_EQ(hd_count(message, R"("media_type":"image/)"), 0u) << "the image went inline too\n" << message;

  // the truncated photo cannot be converted: it goes as it came, and the
  // composer says so
  ASSERT_TRUE(drop(corrupt));
  stored = wait_stored("IMG_0049.heic", "the truncated photo stored");
  ASSERT_TRUE(stored) << stored.error().describe() << "\n" << composer() << window_->log();
  EXPECT_EQ(folders.made(), 1) << "the truncated photo was not tried exactly once";
  const std::optional<fs::path> kept = hd_stored(window_->home(), "IMG_0049.heic");
  ASSERT_TRUE(kept) << "the truncated photo is not among the agent's uploads\n" << composer();
  EXPECT_TRUE(slurp(*kept) == slurp(corrupt)) << "the truncated photo changed on its way";
  EXPECT_EQ(content_of(page, "#composer-state"),
            "IMG_0049.HEIC: this photo could not be converted to JPEG; it goes as it came.")
      << composer();
  ASSERT_TRUE(type_and_send("and this one"));
  sent = wait_recorded("Attached file: " + kept->string(), "the message naming the truncated photo");
  EXPECT_TRUE(sent) << sent.error().describe() << "\n" << recorded();
  // the words went with the message; the program answers on
  EXPECT_EQ(content_of(page, "#composer-state").find("could not be converted"), std::string::npos) << composer();
  ASSERT_TRUE(type_and_send("still there?"));
  sent = wait_recorded("still there?", "a message after the truncated photo");
  EXPECT_TRUE(sent) << sent.error().describe() << "\n" << recorded();
  EXPECT_EQ(testing_support::start_time(program), program_started) << "the program ended";
}

}  // namespace
}  // namespace window_test::heic_drop_test
