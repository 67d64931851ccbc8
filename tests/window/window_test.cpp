// The application's window driven through WebDriver as a person would use
// it: the test build of the real program with its embedded page, the real
// engine under its keeper, and every process gone at the end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/window/window.hpp"

namespace window_test::window_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;

std::string joined(const json::Value& value) { return json::compact(value); }

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

webdriver::Result<json::Value> as_value(const webdriver::Result<webdriver::Element>& element) {
  if (!element) return std::unexpected(element.error());
  return element->as_arg();
}

constexpr const char* kIndex = "vantory://localhost/index.html";

// A web site of another origin on the window's loopback: every request is
// answered with a page of its own.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        (void)::recv(c, buf, sizeof buf, 0);
        ++requests_;
        static constexpr std::string_view kAnswer =
            "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
            "<!doctype html><title>away</title><p id=away>away-from-the-interface</p>";
        (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ForeignSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The interface is there and its bridge answers: the page loaded, the engine
// badge drawn, and a call to the shell comes back. "" when so, else what was
// seen.
std::string interface_answer(webdriver::Session& page, Millis wait = 10s) {
  auto answer = page.execute_async(R"(
    const done = arguments[arguments.length - 1];
    const ask = () => {
      if (!document.getElementById('engine-badge') || !window.vantory) {
        done('not ready: ' + document.readyState + ' ' + location.href);
        return;
      }
      window.vantory.invoke('shell_app_info', {}).then(() => done(''), (e) => done('refused: ' + e));
    };
    // a page still loading its modules is asked once it has them all
    if (document.readyState === 'complete') ask();
    else window.addEventListener('load', ask, { once: true });
  )",
                                   {}, wait);
  if (!answer) return answer.error().describe();
  return answer->is_string() ? std::string(answer->as_string()) : json::compact(*answer);
}

// The web processes of the program: its WebKitWebProcess children.
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (const pid_t child : testing_support::children_of(program)) {
    std::string comm = testing_support::proc_text("/proc/" + std::to_string(child) + "/comm");
    if (comm.starts_with("WebKitWebProces") && testing_support::running(static_cast<std::uint32_t>(child))) {
      out.push_back(child);
    }
  }
  return out;
}

TEST_F(WindowTest, TheWindowShowsItsPageTakesKeysAndEndsWithNothingLeftRunning) {
  // composited: the driver's own screenshot is taken below
  Options options;
  options.composited = true;
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  auto product = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto title = page.title();
        if (!title) return std::unexpected(title.error());
        return *title == "Vantory";
      },
      30s, "the page's title");
  ASSERT_TRUE(product) << product.error().describe() << "\n" << window->log();
  // the page's own word that it runs and hears the engine
  auto status = page.wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(status) << status.error().describe() << "\n" << window->log();
  EXPECT_EQ(page.url().value_or(""), "vantory://localhost/index.html");
  EXPECT_EQ(page.displayed(*status).value_or(false), true);
  // the page revealed the window itself (its call is the one logged as
  // "window.reveal"), whether or not the shell's 3 s fail-safe came first
  EXPECT_TRUE(testing_support::eventually([&] { return window->log().find("INFO window.reveal ") != std::string::npos; },
                                          30s))
      << window->log();
  // the engine came up under its keeper, and the login shell's PATH finds
  // `claude` (the fake) without an install
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return window->log().find("INFO corrald.ready ") != std::string::npos; },
      90s, "the engine ready"))
      << window->log();
  const std::string log = window->log();
  EXPECT_NE(log.find("INFO engine.keeper kind=tmux outcome=bootstrapped"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=adopted entries="), std::string::npos) << log;
  EXPECT_NE(log.find(" probe=resolvable"), std::string::npos) << log;
  EXPECT_EQ(log.find("claude not found"), std::string::npos) << log;
  // the start's steps, once, after the page drew the workspace it loaded
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return window->log().find(" INFO startup.timing ") != std::string::npos; },
      30s, "the start's timing line"))
      << window->log();
  const std::string timed = window->log();
  const std::size_t at = timed.find(" INFO startup.timing ");
  const std::string timing = timed.substr(at, timed.find('\n', at) - at);
  std::size_t last = 0;
  for (const char* step : {"main_ms=", "gtk_ms=", "window_ms=", "plugin_ms=", "setup_ms=", "shown_ms=", "answered_ms=",
                           "drawn_ms="}) {
    const std::size_t found = timing.find(std::string(" ") + step);
    EXPECT_NE(found, std::string::npos) << step << " in " << timing;
    if (found != std::string::npos && step != std::string_view("answered_ms=")) {
      EXPECT_GT(found, last) << step << " out of order in " << timing;  // the window shows before its page answers
      last = found;
    }
  }
  EXPECT_EQ(timed.find(" INFO startup.timing ", at + 1), std::string::npos) << "logged twice";

  // what the page shows once painted, kept as an artefact (and for the
  // README when asked)
  ASSERT_TRUE(page.wait_for_paint());
  auto png = page.screenshot();
  ASSERT_TRUE(png) << png.error().describe();
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(png->size(), 1000u);
  auto kept = window->keep_screenshot(test_name());
  EXPECT_TRUE(kept) << kept.error().describe();
  if (const char* readme = std::getenv("VANTORY_README_SCREENSHOT"); readme != nullptr && *readme != '\0') {
    std::ofstream(readme, std::ios::binary) << *png;
  }

  // Keys typed into a field reach the page as the user's own key presses:
  // Shift+Enter, Enter and Escape by their W3C codes.
  auto made = page.execute(R"(
    const field = document.createElement('textarea');
    field.id = 'probe';
    window.probeKeys = [];
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === 'Escape') window.probeKeys.push([e.key, e.shiftKey, e.isTrusted]);
    });
    const button = document.createElement('button');
    button.id = 'probe-button';
    button.textContent = 'Press';
    button.addEventListener('click', (e) => { button.dataset.clicks = String(Number(button.dataset.clicks || 0) + 1); });
    const off = document.createElement('button');
    off.id = 'probe-off';
    off.disabled = true;
    document.body.append(field, button, off);
    return true;
  )");
  ASSERT_TRUE(made) << made.error().describe();
  auto field = page.find("#probe");
  ASSERT_TRUE(field) << field.error().describe();
  ASSERT_TRUE(page.send_keys(*field, "hi"));
  ASSERT_TRUE(page.press({keys::kShift, keys::kEnter}));
  ASSERT_TRUE(page.send_keys(*field, "there"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  ASSERT_TRUE(page.press({keys::kEscape}));
  auto value = page.property(*field, "value");
  ASSERT_TRUE(value) << value.error().describe();
  EXPECT_EQ(joined(*value), R"("hi\nthere\n")");
  auto pressed = page.execute("return window.probeKeys;");
  ASSERT_TRUE(pressed) << pressed.error().describe();
  EXPECT_EQ(joined(*pressed), R"([["Enter",true,true],["Enter",false,true],["Escape",false,true]])");

  // a click, element state, and an asynchronous script's answer
  auto button = page.find("#probe-button");
  ASSERT_TRUE(button) << button.error().describe();
  ASSERT_TRUE(page.click(*button));
  EXPECT_EQ(page.attribute(*button, "data-clicks").value_or(std::nullopt), std::optional<std::string>("1"));
  EXPECT_EQ(page.attribute(*button, "title").value_or("?"), std::nullopt);
  EXPECT_EQ(page.enabled(*button).value_or(false), true);
  auto off = page.find("#probe-off");
  ASSERT_TRUE(off);
  EXPECT_EQ(page.enabled(*off).value_or(true), false);
  auto buttons = page.find_all("button[id^=probe]");
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->size(), 2u);
  auto later = page.execute_async("const done = arguments[arguments.length - 1]; setTimeout(() => done(arguments[0] + 1), 10);",
                                  json::Array{41});
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_EQ(joined(*later), "42");

  // refusals come back with the driver's codes
  struct Refusal {
    const char* what;
    webdriver::Result<json::Value> got;
    const char* code;
  };
  const std::vector<Refusal> refusals = {
      {"a selector that finds nothing", as_value(page.find("#nothing-here")), "no such element"},
      {"a script that throws", page.execute("throw new Error('no');"), "javascript error"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.got) << r.what;
    EXPECT_EQ(r.got.error().code, r.code) << r.what << ": " << r.got.error().describe();
  }

  // The program quits as it does at a session's end, and nothing of the
  // run is left: not the program, not the engine, not its keeper.
  const pid_t program = window->program_pid();
  const Ended ended = window->end();
  EXPECT_EQ(ended.program_status, 0) << window->log();
  std::string killed;
  for (const std::string& line : ended.killed) killed += "\n  " + line;
  EXPECT_TRUE(ended.killed.empty()) << "left running:" << killed;
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(program)));
}

// Quitting and starting the program again in the same HOME: the first run
// quits with status 0, the engine its keeper started keeps running, and the
// second run shows its page over that same engine.
TEST_F(WindowTest, AProgramStartedAgainInTheSameHomeFindsTheEngineItLeftRunning) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  // the log is appended to by each run: the n-th run's engine link is the
  // n-th "corrald.ready"
  const auto ready = [&](std::size_t runs) {
    return window->page().wait_until(
        [&]() -> webdriver::Result<bool> {
          return count_of(window->log(), "INFO corrald.ready ") == runs && window->engine_pids().size() == 1;
        },
        90s, "the engine ready");
  };
  // each start audits the agent threads once: one line in the log, and the
  // audit file in the log directory, written anew
  const fs::path audit = window->log_path().parent_path() / "thread-audit.json";
  const auto audited = [&](std::size_t runs) {
    return window->page().wait_until(
        [&]() -> webdriver::Result<bool> {
          return count_of(window->log(), "INFO audit.threads total=0 ") == runs && fs::exists(audit);
        },
        60s, "the thread audit");
  };
  auto first = window->page().wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  ASSERT_TRUE(ready(1)) << window->log();
  ASSERT_TRUE(audited(1)) << window->log();
  const std::string audit_text = testing_support::slurp(audit);
  EXPECT_NE(audit_text.find("\"agents\": []"), std::string::npos) << audit_text;
  fs::remove(audit);
  const std::vector<pid_t> engine = window->engine_pids();
  const pid_t first_program = window->program_pid();

  EXPECT_EQ(window->quit(), 0) << window->log();
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(first_program)));
  EXPECT_EQ(window->engine_pids(), engine);

  auto reopened = window->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window->driver_log();
  EXPECT_NE(window->program_pid(), first_program);
  auto second = window->page().wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(second) << second.error().describe() << "\n" << window->log();
  ASSERT_TRUE(ready(2)) << window->log();
  ASSERT_TRUE(audited(2)) << window->log();
  EXPECT_EQ(count_of(window->log(), "audit.threads"), 2u) << window->log();
  EXPECT_EQ(window->engine_pids(), engine) << window->log();

  const Ended ended = window->end();
  EXPECT_EQ(ended.program_status, 0) << window->log();
  EXPECT_TRUE(ended.killed.empty());
}

// A page that tries to leave the interface (a link, a script, a file dropped
// on the window) stays where it is: the shell refuses the navigation, logs
// its scheme and nothing more, and the interface keeps working; a drop is
// taken by the page and never opens what was dropped.
TEST_F(WindowTest, TheInterfaceStaysOnItsPageWhateverThePageTriesToOpen) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#engine-badge", 60s)) << window->log();
  ASSERT_EQ(interface_answer(page, 30s), "") << window->log();

  ForeignSite site;
  ASSERT_GT(site.port(), 0);
  const std::string foreign = "http://127.0.0.1:" + std::to_string(site.port()) + "/away?token=secret-in-url";
  // WebKit itself keeps a page from opening local files and blocked ports;
  // the shell stops a load of another origin at its start
  struct Away {
    std::string url;
    const char* refused;  // the scheme the shell logs; none when nothing came to refuse
  };
  const std::vector<Away> aways = {
      {"file:///etc/hostname", nullptr},
      {"data:text/html,<p>away-from-the-interface</p>", "data"},
      {foreign, "http"},
      {"http://127.0.0.1:1/away?token=secret-in-url", nullptr},
  };
  for (const Away& away : aways) {
    SCOPED_TRACE(away.url);
    const std::string line = std::string("WARN shell.navigation_refused webview=main scheme=") +
                             (away.refused ? away.refused : "");
    const std::size_t before = count_of(window->log(), line);
    auto asked = page.execute("location.href = arguments[0]; return true;", json::Array{json::Value(away.url)});
    EXPECT_TRUE(asked) << asked.error().describe();
    if (away.refused) {
      auto refused = page.wait_until(
          [&]() -> webdriver::Result<bool> { return count_of(window->log(), line) > before; }, 15s,
          "the navigation refused");
      EXPECT_TRUE(refused) << refused.error().describe() << "\n" << window->log();
    } else {
      std::this_thread::sleep_for(1s);  // what would have come by now
    }
    EXPECT_EQ(page.url(10s).value_or("?"), kIndex);
    EXPECT_EQ(interface_answer(page), "") << window->log();
  }
  // a link the person clicks whose page never loads (no such host): the
  // failed load's error page would take the interface's place
  for (const char* url : {"https://vantory-away.invalid/away?token=secret-in-url"}) {
    SCOPED_TRACE(url);
    const std::string line = "WARN shell.navigation_refused webview=main scheme=";
    const std::size_t before = count_of(window->log(), line);
    auto clicked = page.execute(R"(
      const a = document.createElement('a');
      a.href = arguments[0];
      a.textContent = 'away';
      document.body.append(a);
      a.click();
      a.remove();
      return true;
    )", json::Array{json::Value(std::string(url))});
    EXPECT_TRUE(clicked) << clicked.error().describe();
    auto refused = page.wait_until(
        [&]() -> webdriver::Result<bool> { return count_of(window->log(), line) > before; }, 15s,
        "the failed navigation refused");
    EXPECT_TRUE(refused) << refused.error().describe() << "\n" << window->log();
    EXPECT_EQ(page.url(10s).value_or("?"), kIndex);
    EXPECT_EQ(interface_answer(page), "") << window->log();
  }
  // a reload stays on the page's own origin and is let through
  auto reloaded = page.execute("location.reload(); return true;");
  EXPECT_TRUE(reloaded) << reloaded.error().describe();
  EXPECT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return interface_answer(page, 5s).empty(); }, 60s, "the page reloaded"))
      << window->log();
  EXPECT_EQ(page.url(10s).value_or("?"), kIndex);

  const std::string log = window->log();
  EXPECT_EQ(count_of(log, "WARN shell.navigation_refused "), 3u) << log;
  // the web page that answered went to the user's browser (the agents plug-in's guard)
  EXPECT_EQ(count_of(log, "INFO browser.stray_nav_denied host=127.0.0.1 label=main"), 1u) << log;
  for (const char* secret : {"/etc/hostname", "away-from-the-interface", "secret-in-url", "/away"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " reached the log:\n" << log;
  }

  // a drop (and the drag over the window before it) is the page's: its
  // default, opening the dropped file or link, is prevented. The reloaded
  // page installs its handlers when its scripts have run, which under load
  // can be a while after its first answer: ask until they are in place.
  std::string seen;
  auto dropped = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto got = page.execute(R"(
          const over = new DragEvent('dragover', { bubbles: true, cancelable: true });
          const drop = new DragEvent('drop', { bubbles: true, cancelable: true });
          document.body.dispatchEvent(over);
          document.body.dispatchEvent(drop);
          return [over.defaultPrevented, drop.defaultPrevented];
        )");
        if (!got) return std::unexpected(got.error());
        seen = joined(*got);
        return seen == "[true,true]";
      },
      15s, "the page's drop handlers");
  EXPECT_TRUE(dropped) << dropped.error().describe() << " (last: " << seen << ")";
}

// A web process that ends (killed here, as the out-of-memory killer would)
// takes the page with it; the shell logs it and loads the interface again,
// which comes back and runs: it calls the shell and is answered.
TEST_F(WindowTest, TheInterfaceComesBackWhenItsWebProcessIsKilled) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#engine-badge[data-kind=ready]", 60s)) << window->log();
  ASSERT_EQ(interface_answer(page, 30s), "") << window->log();
  const std::vector<pid_t> before = web_processes(window->program_pid());
  ASSERT_FALSE(before.empty()) << "no WebKitWebProcess below the program " << window->program_pid();
  // each start of the page asks the shell to reveal the window: the n-th
  // line is the n-th page that ran and was answered
  const std::size_t started = count_of(window->log(), "INFO window.reveal ");
  for (const pid_t pid : before) ::kill(pid, SIGKILL);

  EXPECT_TRUE(testing_support::eventually(
      [&] { return window->log().find("WARN shell.web_process_ended webview=main reason=crashed reload=yes") !=
                   std::string::npos; },
      30s))
      << window->log();
  EXPECT_TRUE(testing_support::eventually([&] { return count_of(window->log(), "INFO window.reveal ") > started; },
                                          60s))
      << "the page did not start again\n" << window->log();
  // The driver's session ends with the web process ("invalid session id"
  // from then on): the page's return is read from the log alone.
  const std::vector<pid_t> after = web_processes(window->program_pid());
  EXPECT_FALSE(after.empty());
  for (const pid_t pid : after) EXPECT_EQ(std::count(before.begin(), before.end(), pid), 0) << pid;
}

// The window opens within the screen's work area: the page sees its window
// no larger than the screen it has.
TEST_F(WindowTest, TheWindowFitsItsScreen) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(page.wait_for("#engine-badge", 60s)) << window->log();
  auto sizes = page.execute(
      "return [window.outerWidth, window.outerHeight, screen.availWidth, screen.availHeight, window.screenX, "
      "window.screenY, screen.availLeft || 0, screen.availTop || 0];");
  ASSERT_TRUE(sizes) << sizes.error().describe();
  const json::Array& v = sizes->as_array();
  ASSERT_EQ(v.size(), 8u) << joined(*sizes);
  const auto at = [&](std::size_t i) { return v[i].to_number<double>(); };
  EXPECT_GT(at(0), 0);
  EXPECT_GT(at(1), 0);
  EXPECT_LE(at(0), at(2)) << joined(*sizes);
  EXPECT_LE(at(1), at(3)) << joined(*sizes);
  EXPECT_GE(at(4), at(6)) << joined(*sizes);
  EXPECT_GE(at(5), at(7)) << joined(*sizes);
  EXPECT_LE(at(4) + at(0), at(6) + at(2)) << joined(*sizes);
  EXPECT_LE(at(5) + at(1), at(7) + at(3)) << joined(*sizes);
}

// The orphan sweep of the program's start: a saved image an hour and a
// minute old that nothing references or holds is deleted; one the nightly
// installation holds, and one modified a minute ago, stay.
TEST_F(WindowTest, TheStartsOrphanSweepDeletesAnOldUnheldImageAndKeepsAHeldOne) {
  const auto name = [](int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%032x.png", n);
    return std::string(buf);
  };
  fs::path root;
  Options options;
  options.prepare = [&](const fs::path& home) {
    root = home / ".config/vantory/task-attachments";
    fs::create_directories(root / ".holds");
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (const auto& [n, minutes] : {std::pair{1, 61}, std::pair{2, 61}, std::pair{3, 1}}) {
      const fs::path p = root / name(n);
      std::ofstream(p) << "png";
      const timespec times[2] = {{now - minutes * 60, 0}, {now - minutes * 60, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
    std::ofstream(root / ".holds/com.vantory.nightly.json") << "{\"paths\":[\"" << (root / name(2)).string() << "\"]}";
    // a workspace to read the references from (without one nothing is swept)
    fs::create_directories(home / ".config/vantory/apps/agents");
    std::ofstream(home / ".config/vantory/apps/agents/agents.json") << R"({"schemaVersion":1,"projects":[]})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  auto swept = window->page().wait_until(
      [&]() -> webdriver::Result<bool> {
        return window->log().find("INFO attachments.sweep_done ") != std::string::npos;
      },
      60000ms, "the orphan sweep's last line");
  ASSERT_TRUE(swept) << swept.error().describe() << "\n" << window->log();
  EXPECT_NE(window->log().find("INFO attachments.sweep_done deleted=1 too_young=1"), std::string::npos)
      << window->log();
  EXPECT_FALSE(fs::exists(root / name(1)));
  EXPECT_TRUE(fs::exists(root / name(2)));
  EXPECT_TRUE(fs::exists(root / name(3)));
  // this installation's holds were published (it holds nothing yet)
  std::ifstream own(root / ".holds/com.vantory.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "{\"paths\":[]}");
}

}  // namespace
}  // namespace window_test::window_test
