// A small W3C WebDriver client for the window's end-to-end tests: the
// WebKitWebDriver process on a loopback port of its own, a session on a
// WebKitGTK program it starts, and the calls the tests make (elements by CSS,
// their text, attributes, state, clicks and typed keys, scripts, screenshots).
//
// Contract: every call blocks the calling thread for at most the wait it is
// given; nothing here starts a thread. A Driver and the Sessions made on it
// are used from one thread at a time, and a Session does not outlive its
// Driver's process (its calls then fail with code "transport").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace webdriver {

using Millis = std::chrono::milliseconds;

// A refused or failed call. `code` is the W3C error code ("no such element",
// "javascript error", "script timeout", ...) or one of ours: "transport" (no
// answer over HTTP within the wait), "protocol" (an answer that is not the
// W3C form), "timeout" (a wait of this client ran out), "driver" (the
// driver process could not be started or ended early).
struct Error {
  std::string code;
  std::string message;
  int http_status = 0;  // 0 when no HTTP answer came

  // "<code>: <message>", for test output.
  std::string describe() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The W3C key codes as UTF-8 text, for send_keys and press. WebKitWebDriver
// keeps a modifier typed in a send_keys text down for the rest of that text,
// kNull or not: press a chord such as Shift+Enter with Session::press.
namespace keys {
inline constexpr std::string_view kNull = "\uE000";
inline constexpr std::string_view kBackspace = "\uE003";
inline constexpr std::string_view kTab = "\uE004";
inline constexpr std::string_view kEnter = "\uE007";
inline constexpr std::string_view kShift = "\uE008";
inline constexpr std::string_view kControl = "\uE009";
inline constexpr std::string_view kEscape = "\uE00C";
inline constexpr std::string_view kArrowUp = "\uE013";
inline constexpr std::string_view kArrowDown = "\uE015";
}  // namespace keys

// The WebKitWebDriver process, listening on 127.0.0.1 at a port the kernel
// chose free. It runs in a process group of its own, and so does nothing it
// starts unless that makes its own. Ended (SIGTERM, then SIGKILL to its
// group) and reaped by stop() or the destructor.
class Driver {
 public:
  struct Options {
    std::string program = "WebKitWebDriver";  // looked up on PATH
    // The whole environment of the driver, and so of the program it starts
    // ("NAME=value" each); none: this process's.
    std::optional<std::vector<std::string>> environment;
    // Where the driver's standard output and error go; empty: /dev/null.
    std::filesystem::path log;
    // How long the driver has to answer /status as ready.
    Millis ready_wait{20000};
  };

  // Starts the driver and waits until it is ready; "driver" when it could not
  // be started, ended early or did not become ready (with the log's tail).
  static Result<Driver> start(const Options& options);
  // Whether `program` is an executable on PATH (or a path to one).
  static bool available(std::string_view program = "WebKitWebDriver");

  Driver(Driver&& other) noexcept;
  Driver& operator=(Driver&& other) noexcept;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver();

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Ends the driver: SIGTERM, SIGKILL to its process group after `grace`;
  // reaps it and answers its exit status (128 + signal for a signalled one),
  // none when it was not running.
  std::optional<int> stop(Millis grace = Millis{5000});

 private:
  Driver() = default;
  pid_t pid_ = -1;            // the driver process, also its process group
  std::uint16_t port_ = 0;    // where it listens on 127.0.0.1
  std::filesystem::path log_;  // its output, for failures
};

// A reference to an element of the page, valid while the element is in it.
struct Element {
  std::string id;
  // The element as a script argument ({"element-6066-...": id}).
  json::Value as_arg() const;
};

// What the session starts: the WebKitGTK program and its arguments
// ("webkitgtk:browserOptions").
struct Browser {
  std::string binary;
  std::vector<std::string> args;
};

// One WebDriver session. Each call takes its own wait for the HTTP exchange
// (kCallWait unless given); the waits that poll take their limit and poll
// every kPollEvery for their first kPollQuickFor, when most of what a step
// changes shows, then every kPollSlowEvery: each look is a call through the
// driver that the page answers, and at 25 ms the looks of the long waits
// (an engine's start, an agent's) were a sixth of a window test's CPU.
class Session {
 public:
  static constexpr Millis kCallWait{30000};
  static constexpr Millis kPollEvery{25};
  static constexpr Millis kPollQuickFor{500};
  static constexpr Millis kPollSlowEvery{100};

  // Creates a session on the driver at `port`: the driver starts the browser
  // program, which must open its automation window within `wait`.
  static Result<Session> create(std::uint16_t port, const Browser& browser, Millis wait = Millis{60000});

  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Deletes the session when end() has not.
  ~Session();

  const std::string& id() const { return id_; }
  bool open() const { return !id_.empty(); }

  // Elements by CSS selector: the first (or "no such element"), or all.
  Result<Element> find(std::string_view css, Millis wait = kCallWait);
  Result<std::vector<Element>> find_all(std::string_view css, Millis wait = kCallWait);

  // The rendered text; an attribute (none when absent: read by a script,
  // since WebKitWebDriver answers "" for a missing one); a DOM property.
  Result<std::string> text(const Element& element, Millis wait = kCallWait);
  Result<std::optional<std::string>> attribute(const Element& element, std::string_view name, Millis wait = kCallWait);
  Result<json::Value> property(const Element& element, std::string_view name, Millis wait = kCallWait);
  Result<bool> enabled(const Element& element, Millis wait = kCallWait);
  Result<bool> displayed(const Element& element, Millis wait = kCallWait);

  // Clicks the element's centre as a pointer would (scrolled into view).
  Result<void> click(const Element& element, Millis wait = kCallWait);
  // Presses the left button on the element's centre, holds it `held` (the
  // page drawing on meanwhile) and lets it go there, as a slow hand clicks.
  Result<void> held_click(const Element& element, Millis held, Millis wait = kCallWait);
  // Focuses the element and types `text` key by key; the keys:: codes press
  // Enter, Shift, Escape and the other named keys.
  Result<void> send_keys(const Element& element, std::string_view text, Millis wait = kCallWait);
  Result<void> clear(const Element& element, Millis wait = kCallWait);
  // Presses the keys of `chord` down in order and lets them go in reverse,
  // into whatever has the focus: {kShift, kEnter} is Shift+Enter.
  Result<void> press(const std::vector<std::string_view>& chord, Millis wait = kCallWait);
  // Drags the mouse's left button from `from` to `to`, offsets in CSS
  // pixels from the element's top left corner, as a person selects text;
  // `held` (keys:: codes, Shift for one) stays down for the whole drag.
  struct Point {
    int x = 0;
    int y = 0;
  };
  Result<void> drag(const Element& element, Point from, Point to, const std::vector<std::string_view>& held = {},
                    Millis wait = kCallWait);

  // A script's body run as a function with `args` (`arguments[i]`); answers
  // what it returns. The asynchronous form answers the value the script
  // passes to its last argument, the callback; the session's script
  // time-out (set_script_timeout, 30 s unless set) bounds the wait for it.
  Result<json::Value> execute(std::string_view script, const json::Array& args = {}, Millis wait = kCallWait);
  Result<json::Value> execute_async(std::string_view script, const json::Array& args = {}, Millis wait = kCallWait);
  Result<void> set_script_timeout(Millis timeout);

  // Answers once the page has painted what it showed when called: after two
  // animation frames.
  Result<void> wait_for_paint(Millis wait = kCallWait);

  // The viewport as PNG bytes.
  Result<std::string> screenshot(Millis wait = kCallWait);

  Result<std::string> url(Millis wait = kCallWait);
  Result<std::string> title(Millis wait = kCallWait);
  // Sets the window's outer size in CSS pixels, as a person drags its edge.
  Result<void> set_window_size(int width, int height, Millis wait = kCallWait);

  // Polls `done` until it answers true (ok), answers an error other than
  // "no such element" and "stale element reference" (that error), or `limit`
  // passes ("timeout", with `what` and the last error seen).
  Result<void> wait_until(const std::function<Result<bool>()>& done, Millis limit, std::string_view what);
  // Waits until the first element that `css` finds has the text `want`;
  // "timeout" names the text last seen.
  Result<Element> wait_for_text(std::string_view css, std::string_view want, Millis limit);
  // Waits until `css` finds an element.
  Result<Element> wait_for(std::string_view css, Millis limit);

  // Deletes the session: the driver closes the browser's windows and kills
  // the program (SIGKILL: a test that wants the program's own exit asks it
  // to quit first). A session that is gone already counts as deleted: the
  // driver answers "no such window" once the window closed and "invalid
  // session id" once the program ended.
  Result<void> end(Millis wait = kCallWait);

 private:
  Session(std::uint16_t port, std::string id) : port_(port), id_(std::move(id)) {}
  // A call on this session: `method` on /session/<id><path> with `body`.
  Result<json::Value> call(std::string_view method, std::string_view path, std::string_view body, Millis wait);
  Result<json::Value> element_call(std::string_view method, const Element& element, std::string_view what,
                                   std::string_view body, Millis wait);

  std::uint16_t port_ = 0;  // the driver's
  std::string id_;          // empty once deleted
};

// One HTTP exchange with the driver at 127.0.0.1:`port` and the W3C reading
// of its answer: the "value" member, or the error it reports. `body` is sent
// as JSON for POST; GET and DELETE send none. Exposed for calls this client
// does not wrap.
Result<json::Value> command(std::uint16_t port, std::string_view method, std::string_view target,
                            std::string_view body, Millis wait);

// Decodes standard Base64 (screenshots); none for text that is not Base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace webdriver
