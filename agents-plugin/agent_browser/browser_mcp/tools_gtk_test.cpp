// The browser tools over real WebKitGTK views on a display of the test's
// own, with a loopback site: a navigation into a new hidden background tab,
// its screenshot, evaluations, and a capture of a view that paints nothing.
// This thread is GTK's main thread; the tool calls run on a worker, as the
// MCP server's workers run them.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agent_browser/browser/gtk_test_support.hpp"
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"
#include "agents-plugin/agent_browser/browser_mcp/tools.hpp"
#include "agents-plugin/history_and_disk/image/image.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/https_server.hpp"


namespace browser_mcp::ops {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPage =
    "<!doctype html><html><head><title>Blocks</title><style>html,body{margin:0;height:100%;background:#2050d0}"
    "div{width:50%;height:50%;background:#f0c000}</style></head><body><div></div></body></html>";
// Random pixels over the whole view: their PNG is larger than the limit.
constexpr std::string_view kNoisePage =
    "<!doctype html><html><head><title>Noise</title><style>html,body{margin:0;overflow:hidden}</style></head>"
    "<body><canvas id=c width=1280 height=800></canvas><script>"
    "const c = document.getElementById('c').getContext('2d'); const d = c.createImageData(1280, 800);"
    "for (let i = 0; i < d.data.length; i += 4) { const r = Math.random() * 16777216 | 0;"
    "d.data[i] = r & 255; d.data[i + 1] = (r >> 8) & 255; d.data[i + 2] = r >> 16; d.data[i + 3] = 255; }"
    "c.putImageData(d, 0, 0);</script></body></html>";
constexpr std::string_view kClearPage =
    "<!doctype html><html><head><style>html,body{background:transparent}</style></head><body></body></html>";

// 50 MB of text in one node (whose layout the page skips), and 500 console
// lines of 2,000 characters.
constexpr std::string_view kHeavyPage =
    "<!doctype html><html><head><title>Heavy</title></head><body><a href=\"/page\">first link</a>"
    "<p id=\"big\" style=\"content-visibility:hidden;contain-intrinsic-size:100px 20px\"></p>"
    "<script>document.getElementById('big').textContent = 'word '.repeat(1e7);"
    "for (let i = 0; i < 500; i++) console.log(String(i).padStart(4, '0') + 'c'.repeat(1996));</script></body></html>";

class ToolsGtkTest : public browser_test::GtkViewsTest {
 protected:
  ToolsGtkTest() : GtkViewsTest("browser-mcp-gtk") {}

  void SetUp() override {
    GtkViewsTest::SetUp();
    if (IsSkipped()) return;
    server_.route("/page", testing_support::HttpAnswer{200, std::string(kPage), {{"Content-Type", "text/html"}}});
    server_.route("/noise", testing_support::HttpAnswer{200, std::string(kNoisePage), {{"Content-Type", "text/html"}}});
    server_.route("/clear", testing_support::HttpAnswer{200, std::string(kClearPage), {{"Content-Type", "text/html"}}});
    server_.route("/heavy", testing_support::HttpAnswer{200, std::string(kHeavyPage), {{"Content-Type", "text/html"}}});

    browser::Services s;
    s.host = host_;
    s.emit = [](std::string_view, std::string) -> std::expected<void, std::string> { return {}; };
    s.agent_profiles = [](std::string_view project, std::string_view agent) {
      browser::AgentProfiles out;
      out.project_found = project == "p1";
      out.agent_found = out.project_found && agent == "a1";
      return out;
    };
    s.agent_known = [](std::string_view agent) { return agent == "a1"; };
    s.theme_dark = [] { return false; };
    s.pressure = [] { return std::optional<int>(1); };
    s.now = [] { return browser::Clock::now(); };
    browser_ = std::make_unique<browser::Browser>(std::move(s));
    ops_ = std::make_unique<AppOps>(*browser_, cursors_);
  }

  void TearDown() override {
    ops_.reset();
    browser_.reset();
    GtkViewsTest::TearDown();
  }

  // A tool call on a worker while this thread pumps; its result, how long it
  // took, and the main thread's longest turn meanwhile.
  struct Timed {
    tools::ToolResult result;
    std::chrono::steady_clock::duration took{};
    std::chrono::steady_clock::duration longest{};
  };
  Timed timed_call(std::string name, const boost::json::object& args) {
    tools::ToolCall c{ops_.get(), "a1", std::move(name), args, ++id_};
    const auto started = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { return tools::call_tool(locks_, c); });
    Timed t;
    while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      const auto before = std::chrono::steady_clock::now();
      pump();
      t.longest = std::max(t.longest, std::chrono::steady_clock::now() - before);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    t.took = std::chrono::steady_clock::now() - started;
    t.result = answer.get();
    return t;
  }

  tools::ToolResult call(std::string name, std::string_view args = "{}") {
    tools::ToolCall c{ops_.get(), "a1", std::move(name), boost::json::parse(args).as_object(), ++id_};
    return on_worker([&] { return tools::call_tool(locks_, c); });
  }
  static std::string text_of(const tools::ToolResult& r, std::size_t i = 0) {
    return std::get<tools::TextContent>(r.content.at(i)).text;
  }

  testing_support::HttpsServer server_;
  std::unique_ptr<browser::Browser> browser_;
  LogCursors cursors_;
  std::unique_ptr<AppOps> ops_;
  std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
  tools::CallLocks locks_ = [this](std::string_view) { return lock_; };
  std::int64_t id_ = 0;
};

std::string decode_base64(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    buffer = (buffer << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

TEST_F(ToolsGtkTest, ANavigatedBackgroundTabIsCapturedAndEvaluated) {
  testing_support::LogCapture log;
  tools::ToolResult r = call("browser_navigate", fmt::format(R"({{"url":"{}"}})", server_.http_url("/page")));
  ASSERT_FALSE(r.is_error) << text_of(r);
  EXPECT_TRUE(text_of(r).ends_with("host=127.0.0.1 title=\"Blocks\" status=loaded")) << text_of(r);
  const std::string tab = text_of(r).substr(15, 32);
  {
    std::lock_guard lock(browser_->state.background_mutex);
    ASSERT_TRUE(browser_->state.background);
    EXPECT_EQ(browser_->state.background->tab_id, tab);
    EXPECT_FALSE(browser_->state.live);
  }

  // the hidden background view's capture decodes and shows the page's colours
  pump_for(300ms);
  r = call("browser_screenshot", R"({"maxWidth":640})");
  ASSERT_FALSE(r.is_error) << text_of(r);
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(text_of(r, 1), fmt::format("640x400 png, tab={} host=127.0.0.1", tab));
  const std::string png = decode_base64(std::get<tools::ImageContent>(r.content[0]).data);
  auto img = image::decode_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), 1 << 22);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(std::pair(img->width, img->height), std::pair(640u, 400u));
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (static_cast<std::size_t>(y) * img->width + x) * 4;
    return std::vector<int>(img->pixels.begin() + at, img->pixels.begin() + at + 4);
  };
  EXPECT_EQ(pixel(100, 100), (std::vector<int>{0xf0, 0xc0, 0x00, 255}));
  EXPECT_EQ(pixel(500, 300), (std::vector<int>{0x20, 0x50, 0xd0, 255}));
  EXPECT_EQ(log.matching(fmt::format("INFO browser.capture agent=a1 tab={} outcome=ok layout=hidden", tab)).size(), 1u);

  // evaluations: an object, a throw, undefined, and 50,000 bytes cut before a newline
  EXPECT_EQ(text_of(call("browser_evaluate", R"j({"expression":"({a: [1, 'x']})"})j")), R"({"a":[1,"x"]})");
  r = call("browser_evaluate", R"j({"expression":"throw new Error('nope')"})j");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(text_of(r), "nope");
  r = call("browser_evaluate", R"({"expression":"undefined"})");
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(text_of(r), "");
  r = call("browser_evaluate", R"j({"expression":"Array.from({length: 5000}, (_, i) => 'line ' + String(i).padStart(4, '0')).join('\\n')"})j");
  const std::string long_text = text_of(r);
  ASSERT_TRUE(long_text.ends_with("\n(truncated=true)")) << long_text.substr(long_text.size() - 40);
  const std::string value = long_text.substr(0, long_text.size() - std::string("\n(truncated=true)").size());
  EXPECT_LE(value.size(), 20480u);
  EXPECT_GT(value.size(), 20400u);
  EXPECT_TRUE(value.ends_with("line 2047")) << value.substr(value.size() - 20);
}

TEST_F(ToolsGtkTest, AHugeEvaluationIsCutInThePageWhileTheMainThreadGoesOn) {
  tools::ToolResult r = call("browser_navigate", fmt::format(R"({{"url":"{}"}})", server_.http_url("/page")));
  ASSERT_FALSE(r.is_error) << text_of(r);
  // 300 MB of text, and a page's whole markup
  struct Case {
    const char* expression;
    std::string_view head;
  };
  const Case cases[] = {{"'x'.repeat(3e8)", "xxxxxxxx"},
                        {"document.documentElement.outerHTML + 'y'.repeat(1e8)", "<html><head><title>Blocks"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    tools::ToolCall call_args{ops_.get(), "a1", "browser_evaluate",
                              boost::json::object{{"expression", c.expression}}, ++id_};
    // the main thread's longest turn while the page works and answers
    auto [answered, took, longest] = on_worker_timed([&] { return tools::call_tool(locks_, call_args); });
    r = std::move(answered);
    ASSERT_FALSE(r.is_error) << text_of(r);
    const std::string got = text_of(r);
    EXPECT_TRUE(got.starts_with(c.head)) << got.substr(0, 60);
    EXPECT_TRUE(got.ends_with("\n(truncated=true)"));
    EXPECT_LE(got.size(), 20480u + std::string("\n(truncated=true)").size());
    // about a third of a second on a quiet machine, six seconds seen beside a
    // cache-less build; the bound only catches a call that hangs (the host
    // gives a page call up after 10 s), as a frozen window shows in the main
    // thread's turn
    std::printf("%s answered in %lld ms\n", c.expression,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 9s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(longest, 100ms) << "the main thread was held "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  }
  // the page agent's global is not in the page's world (its own holds it),
  // so the page neither finds nor replaces it
  const std::string probe = boost::json::serialize(boost::json::object{
      {"expression",
       "const names = Object.keys(window).filter((k) => k.startsWith('vantoryPageAgent_'));"
       "const own = Object.getOwnPropertyNames(window).find((k) => k.startsWith('vantoryPageAgent_'));"
       "names.length + ' ' + typeof own"}});
  r = call("browser_evaluate", probe);
  EXPECT_EQ(text_of(r), "0 undefined");
  EXPECT_EQ(text_of(call("browser_read")).find("forged"), std::string::npos);
}

// Every page call's answer is cut in the page: the outline, the hits and the
// console lines of a page with 50 MB of text come within a second, cut, and
// the main thread goes on meanwhile.
TEST_F(ToolsGtkTest, AHeavyPagesOutlineHitsAndLogsAreCutInThePage) {
  tools::ToolResult r = call("browser_navigate", fmt::format(R"({{"url":"{}"}})", server_.http_url("/heavy")));
  ASSERT_FALSE(r.is_error) << text_of(r);
  const std::string frame_end = "\n<<<end-page-content>>>";
  auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  auto check = [&](const Timed& t) {
    // within a second on a quiet machine, six seconds seen beside a cache-less
    // build; the bound only catches a call that hangs (the host gives a page
    // call up after 10 s), as a frozen window shows in the main thread's turn
    std::printf("answered in %lld ms\n", static_cast<long long>(ms(t.took)));
    EXPECT_LT(t.took, 9s) << ms(t.took) << " ms";
    EXPECT_LT(t.longest, 100ms) << "the main thread was held " << ms(t.longest) << " ms";
  };

  // the outline's first page (its lines before the long one), then the
  // long line's first 20,480 bytes from the cursor
  Timed t = timed_call("browser_read", {{"mode", "all"}});
  ASSERT_FALSE(t.result.is_error) << text_of(t.result);
  check(t);
  std::string got = text_of(t.result);
  EXPECT_NE(got.find("] link \"first link\""), std::string::npos) << got.substr(0, 300);
  const auto footer = got.find("\n-- host=127.0.0.1 title=\"Heavy\" mode=all truncated=true cursor=");
  ASSERT_NE(footer, std::string::npos) << got.substr(0, 300);
  const std::size_t cursor = std::stoul(got.substr(got.find("cursor=", footer) + 7));
  t = timed_call("browser_read", {{"mode", "all"}, {"cursor", cursor}});
  ASSERT_FALSE(t.result.is_error) << text_of(t.result);
  check(t);
  got = text_of(t.result);
  const std::string page = got.substr(got.find('\n') + 1, got.find("\n-- host=") - got.find('\n') - 1);
  EXPECT_EQ(page.size(), 20480u);
  EXPECT_NE(page.substr(0, 40).find("] text \"word word"), std::string::npos) << page.substr(0, 40);
  EXPECT_NE(got.find(fmt::format("truncated=true cursor={}\n", cursor + 20480)), std::string::npos)
      << got.substr(got.size() - 200);

  // the hit whose name is the whole text
  t = timed_call("browser_find", {{"query", "word"}});
  ASSERT_FALSE(t.result.is_error) << text_of(t.result);
  check(t);
  got = text_of(t.result);
  ASSERT_TRUE(got.ends_with("\n(truncated=true)" + frame_end)) << got.substr(got.size() - 100);
  EXPECT_LE(got.size(), 20481u + 200u);

  // a million characters of console lines: the first ten and a part of the eleventh
  t = timed_call("browser_console", {});
  ASSERT_FALSE(t.result.is_error) << text_of(t.result);
  check(t);
  got = text_of(t.result);
  ASSERT_TRUE(got.ends_with("\n(truncated=true)" + frame_end)) << got.substr(got.size() - 100);
  EXPECT_NE(got.find("[log] 0009ccc"), std::string::npos);
  EXPECT_EQ(got.find("[log] 0011"), std::string::npos);
  EXPECT_LE(got.size(), 20481u + 200u);
}

TEST_F(ToolsGtkTest, ANoisePageOverTheLimitIsHalved) {
  tools::ToolResult r = call("browser_navigate", fmt::format(R"({{"url":"{}"}})", server_.http_url("/noise")));
  ASSERT_FALSE(r.is_error) << text_of(r);
  pump_for(500ms);
  r = call("browser_screenshot");
  ASSERT_FALSE(r.is_error) << text_of(r);
  EXPECT_TRUE(text_of(r, 1).starts_with("640x400 png, tab=")) << text_of(r, 1);
  const std::string& data = std::get<tools::ImageContent>(r.content[0]).data;
  EXPECT_LE(data.size(), 4u * 1048576);
  const std::string png = decode_base64(data);
  auto img = image::decode_rgba(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), 1 << 22);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(std::pair(img->width, img->height), std::pair(640u, 400u));
}

TEST_F(ToolsGtkTest, AViewThatPaintsNothingIsAFailedCapture) {
  testing_support::LogCapture log;
  browser::ViewSetup s;
  s.label = "browser-a1-clear";
  s.url = server_.http_url("/clear");
  s.store = browser::profile_store("default");
  s.bounds = browser::kBackgroundBounds;
  s.transparent = true;
  ASSERT_TRUE(on_worker([&] { return host_->create(s); }));
  browser::ViewRecord r;
  r.agent_id = "a1";
  r.tab_id = "clear";
  r.profile_id = "default";
  r.history.current = s.url;
  r.committed = true;
  {
    std::lock_guard lock(browser_->state.background_mutex);
    browser_->state.background = r;
  }
  pump_for(1500ms);
  // WebKit does capture it: every pixel is clear
  auto raw = on_worker([&] { return host_->snapshot("browser-a1-clear"); });
  ASSERT_TRUE(raw) << raw.error();
  bool clear = true;
  for (std::size_t i = 3; i < raw->rgba.size(); i += 4) clear = clear && raw->rgba[i] == 0;
  EXPECT_TRUE(clear);
  auto shot = on_worker([&] { return ops_->screenshot("a1", "clear", 1280); });
  EXPECT_EQ(shot, std::unexpected(std::string("Screenshot failed")));
  EXPECT_EQ(log.matching("INFO browser.capture agent=a1 tab=clear outcome=failed layout=hidden").size(), 1u);
}

}  // namespace
}  // namespace browser_mcp::ops
