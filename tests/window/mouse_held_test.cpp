// The left button over the running window, as the page hears it: a press
// and the drag after it tell the page true once, the release false once;
// moving the pointer with the button up tells it nothing.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/process.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::mouse_held_test {
namespace {

using namespace std::chrono_literals;

// Notes every `agents://mouse-held` the page hears, as JSON.
constexpr const char* kHearMouseHeld = R"(
  window.mouseHeld = [];
  return window.vantory.listen('agents://mouse-held',
                               (e) => window.mouseHeld.push(JSON.stringify(e.payload))).then(() => true);
)";

bool xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0; }

// The X window id of the visible window titled "Vantory", empty when none.
std::string main_window_id() {
  std::string out;
  if (FILE* p = ::popen("xdotool search --onlyvisible --name '^Vantory$' 2>/dev/null | head -n 1", "r")) {
    std::array<char, 64> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class MouseHeldWindowTest : public WindowTest {};

TEST_F(MouseHeldWindowTest, APressAndItsDragAreHeldOnceAndTheReleaseOnce) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", 90s)) << window->log();
  auto heard = page.execute(kHearMouseHeld);
  ASSERT_TRUE(heard) << heard.error().describe();
  std::string id;
  ASSERT_TRUE(testing_support::eventually([&] { return !(id = main_window_id()).empty(); }, 30s)) << "no window";
  const auto at = [&](int x, int y) {
    return xdotool("mousemove --window " + id + " --sync " + std::to_string(x) + " " + std::to_string(y));
  };
  // never where the pointer already is: --sync would wait
  ASSERT_TRUE(xdotool("mousemove --window " + id + " 301 203"));
  ASSERT_TRUE(at(320, 220));
  ASSERT_TRUE(at(340, 240));
  ASSERT_TRUE(xdotool("mousedown 1"));
  ASSERT_TRUE(at(360, 250));
  ASSERT_TRUE(at(380, 260));
  ASSERT_TRUE(xdotool("mouseup 1"));
  ASSERT_TRUE(at(400, 270));
  ASSERT_TRUE(at(420, 280));

  const auto held = [&]() -> std::string {
    auto v = page.execute("return window.mouseHeld.join(',');");
    return v && v->is_string() ? std::string(v->as_string()) : std::string("?");
  };
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return held() == "true,false"; }, 10s,
                              "the press and the release heard"))
      << held() << "\n" << window->log();
  // the pointer's travel with the button up says nothing more
  ASSERT_TRUE(at(450, 300));
  ASSERT_TRUE(at(470, 310));
  EXPECT_EQ(page.execute("return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(1))));")
                .has_value(),
            true);
  EXPECT_EQ(held(), "true,false");
}

}  // namespace
}  // namespace window_test::mouse_held_test
